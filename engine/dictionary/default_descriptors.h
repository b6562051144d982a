#pragma once
// Default values of fields. A field descriptor may own one default-value descriptor: a constant kept with
// the dictionary (in the field's native form), the current date and time, the current user's name, a new
// GUID or an empty value, and when it applies (insert, modify, over present values, server, client). The
// descriptors only describe; the default-value engines apply them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dictionary/dictionary_item.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrFieldDescriptor;
class TkrBaseDefaultValueDescriptor;

// Sides on which a default or a validation takes effect; the set is one byte, bit 0 server, bit 1 client.
enum TkrApplyAt : uint8_t { aaServer, aaClient };
using TkrApplyAtSet = uint8_t;
constexpr TkrApplyAtSet krApplyAtBit(TkrApplyAt a) noexcept { return TkrApplyAtSet(1u << a); }
inline constexpr TkrApplyAtSet krApplyAtBoth = (1u << aaServer) | (1u << aaClient);

using TkrDefaultValueDescriptorClass =
    TkrDescriptorClassOf<TkrBaseDefaultValueDescriptor, TkrDescriptorOwner*>;

class TkrBaseDefaultValueDescriptor : public TkrDictionaryItem {
  public:
    using Class = TkrDefaultValueDescriptorClass;
    // The base class has no registry of its own use: the family registry holds the five classes below.
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    ~TkrBaseDefaultValueDescriptor() override;

    // The field types for which the class may not be used (bit n = type n).
    virtual TkrFieldTypes GetInvalidFieldTypes() const noexcept { return bdvInvalidFieldTypes; }

    TkrApplyAtSet ApplyAt() const noexcept { return bdvApplyAt; }
    void SetApplyAt(TkrApplyAtSet aValue);
    bool ApplyOnInsert() const noexcept { return bdvApplyOnInsert; }
    void SetApplyOnInsert(bool aValue);
    bool ApplyOnModify() const noexcept { return bdvApplyOnModify; }
    void SetApplyOnModify(bool aValue);
    bool OverwriteNonNull() const noexcept { return bdvOverwriteNonNull; }
    void SetOverwriteNonNull(bool aValue);
    // True when the settings are those of a new descriptor.
    bool HasDefaultSettings() const noexcept;

    // Slot in which the default-value engines keep the engine class found for this descriptor.
    const void* CachedEngineClass() const noexcept {
        return bdvCachedEngineClass.load(std::memory_order_acquire);
    }
    void SetCachedEngineClass(const void* aClass) const noexcept {
        bdvCachedEngineClass.store(aClass, std::memory_order_release);
    }

    // The field the default belongs to.
    TkrFieldDescriptor& Field() const;

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    // aClass is the class being constructed: a field of a BLOB type refuses every default (10001).
    // aInvalidFieldTypes: the types the class refuses when checked.
    TkrBaseDefaultValueDescriptor(TkrDescriptorOwner* aParent, const TkrDescriptorClass& aClass,
                                  TkrFieldTypes aInvalidFieldTypes);

  private:
    mutable std::atomic<const void*> bdvCachedEngineClass{nullptr};
    TkrApplyAtSet bdvApplyAt = krApplyAtBoth;
    bool bdvApplyOnInsert = true;
    bool bdvApplyOnModify = false;
    bool bdvOverwriteNonNull = false;
    TkrFieldDescriptor* bdvField = nullptr;
    TkrFieldTypes bdvInvalidFieldTypes;
};

// A constant, held as the bytes it has in a record of the field; kept in step with the field's layout.
class TkrConstDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrConstDefaultValueDescriptor(TkrDescriptorOwner* aParent);

    // The value as the field reads it (converted first when the field's layout changed).
    os::Variant AsVariant() const;
    // Writes the value as the field would (empty or null gives zero bytes).
    void SetAsVariant(const os::Variant& aValue);
    // The value bytes in the field's current layout.
    std::vector<uint8_t> ValueBytes() const;

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    struct Layout {
        TkrFieldType Type;
        uint16_t CodePage;
        int32_t Units;
        int32_t DecPl;
        int32_t Length;
        bool operator==(const Layout&) const = default;
        // The bytes of a value (none for a field whose length is not positive).
        size_t Bytes() const noexcept;
    };
    Layout FieldLayout() const;
    // The value in the recorded layout. A value never set is held as no bytes and stands for zero bytes,
    // which are then made in aZeros: a default under a very long field costs nothing until it is set.
    const uint8_t* RecordedValue(std::vector<uint8_t>& aZeros) const;
    // The value bytes converted from the recorded layout to the field's current one (10002 on failure).
    std::vector<uint8_t> ConvertedToFieldLayout() const;
    // Brings the value up to date with the field: converting it, or dropping it when aConvert is false.
    void cdvVerifyType(bool aConvert);

    Layout cdvLayout;
    // Empty (all zero) or exactly cdvLayout.Bytes() long.
    std::vector<uint8_t> cdvDefaultValue;
};

class TkrCurrentDateTimeDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrCurrentDateTimeDefaultValueDescriptor(TkrDescriptorOwner* aParent);
};

class TkrCurrentUserDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrCurrentUserDefaultValueDescriptor(TkrDescriptorOwner* aParent);
};

class TkrAutoGuidDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrAutoGuidDefaultValueDescriptor(TkrDescriptorOwner* aParent);
};

class TkrEmptyDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrEmptyDefaultValueDescriptor(TkrDescriptorOwner* aParent);
};

}  // namespace kr
