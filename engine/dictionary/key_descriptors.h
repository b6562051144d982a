#pragma once
// Index and key descriptors. An index descriptor names an index, the storage engine that keeps it, the
// file that holds it, which duplicate keys it accepts and its key descriptor. A key is either the
// record's reference number (the sequential-access index) or a composite of key fields, each naming a
// field of the table and how it orders in the key: direction, null placement, case, locale, a shortened
// length and an optional key-field engine. Key fields and index descriptors follow the field and file
// lists through their change notifications, and refuse the removal of a field or file they use.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/locale_descriptor.h"

namespace kr {

class TkrBaseFilterDescriptor;
class TkrBaseTableDescriptor;
class TkrFieldDescriptor;
class TkrFileDescriptor;
class TkrCompKeyDescriptor;

// Where nulls sort in a key, or that keys with (or without) nulls are left out of the index.
enum TkrNullBehaviour : uint8_t { nbTop, nbBottom, nbAsAscend, nbFilterNull, nbFilterNonNull };
// The value names, as the stream writes them ("nbTop" ...).
extern const std::u16string_view krNullBehaviourNames[5];

// Duplicate keys an index accepts: none; only keys with a null part (none when the key cannot contain
// nulls); all.
enum TkrIndexDups : uint8_t { idNone, idNull, idAll };

// The field number of a key field that works on the field it belongs to in the tree (validations).
inline constexpr int32_t krRelatedFieldNumber = std::numeric_limits<int32_t>::min();

// --- Key descriptors ------------------------------------------------------------------------------------

class TkrBaseKeyDescriptor : public TkrDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseKeyDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    ~TkrBaseKeyDescriptor() override;

    // The filter kept with the key, or nullptr.
    const TkrBaseFilterDescriptor* Filter() const noexcept { return bkdFilter.get(); }
    void SetFilter(std::unique_ptr<TkrBaseFilterDescriptor> aFilter);

    // The key length in bytes.
    uint32_t KeyLen() const { return bkdGetKeyLen(); }
    virtual uint32_t bkdGetKeyLen() const = 0;
    virtual bool IsValidFor(const TkrBaseTableDescriptor& aTable) const;
    virtual bool CanContainNulls() const { return true; }

    // Same class and equal filters (compared by their stream form).
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseKeyDescriptor(TkrDescriptorOwner* aParent);

  private:
    std::unique_ptr<TkrBaseFilterDescriptor> bkdFilter;
};

// The record reference number (8 bytes, never null).
class TkrRefKeyDescriptor : public TkrBaseKeyDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrRefKeyDescriptor(TkrDescriptorOwner* aParent);

    uint32_t bkdGetKeyLen() const override { return 8; }
    bool CanContainNulls() const override { return false; }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// --- Key fields -----------------------------------------------------------------------------------------

class TkrKeyFieldDescriptor : public TkrLocalizedDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrKeyFieldDescriptor, TkrDescriptorOwner*, int32_t>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // aFieldNumber: the field's number in the table, or krRelatedFieldNumber.
    TkrKeyFieldDescriptor(TkrDescriptorOwner* aParent, int32_t aFieldNumber);
    ~TkrKeyFieldDescriptor() override;

    int32_t FieldNumber() const noexcept { return kfdFieldNumber; }
    void SetFieldNumber(int32_t aValue);
    // The field the key field works on, or nullptr.
    TkrFieldDescriptor* Field() const;
    const std::u16string& Desc() const noexcept { return kfdDesc; }
    void SetDesc(std::u16string_view aValue);
    // A registered key-field engine that builds this part of the key; empty: chosen by field type.
    const std::u16string& KeyFieldEngine() const noexcept { return kfdKeyFieldEngine; }
    void SetKeyFieldEngine(std::u16string_view aValue);
    bool Ascend() const noexcept { return kfdAscend; }
    void SetAscend(bool aValue);
    int32_t OverrideLengthBytes() const noexcept { return kfdOverrideLengthBytes; }
    void SetOverrideLengthBytes(int32_t aValue);
    int32_t OverrideLengthChars() const noexcept { return kfdOverrideLengthChars; }
    void SetOverrideLengthChars(int32_t aValue);
    TkrNullBehaviour NullBehaviour() const noexcept { return kfdNullBehaviour; }
    void SetNullBehaviour(TkrNullBehaviour aValue);

    // Characters of a string field kept in the key (0 for other types).
    int32_t KeyChars() const;
    // Bytes of this part of the key.
    int32_t KeyLength() const;

    virtual bool CanContainNulls() const;
    virtual bool IsValidFor(const TkrBaseTableDescriptor& aTable) const;

    // The used locale of the field (when there is one), else the one above.
    TkrLocaleDescriptor* ldiGetUsedLocaleDescriptor() const override;
    // A text key whose locale sorts differently now than when the keys were built.
    bool diRequiresPack() const override;
    void diFieldChangeNotify(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    // The composite key above forgets its key length.
    void ResetOwnerKeyLen() const noexcept;
    TkrFieldDescriptor* FieldAt(int32_t aNumber) const;

    int32_t kfdFieldNumber;
    std::u16string kfdDesc;
    std::u16string kfdKeyFieldEngine;
    bool kfdAscend = true;
    int32_t kfdOverrideLengthBytes = 0;
    int32_t kfdOverrideLengthChars = 0;
    TkrNullBehaviour kfdNullBehaviour = nbTop;
};

// Text compared with or without regard to case.
class TkrTextKeyFieldDescriptor : public TkrKeyFieldDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrTextKeyFieldDescriptor(TkrDescriptorOwner* aParent, int32_t aFieldNumber);

    bool IgnoreCase() const noexcept { return tkfIgnoreCase; }
    void SetIgnoreCase(bool aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    bool tkfIgnoreCase = false;
};

// A text key field whose stream repeats its own locale (inline for peers below 20000).
class TkrExtTextKeyFieldDescriptor : public TkrTextKeyFieldDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrExtTextKeyFieldDescriptor(TkrDescriptorOwner* aParent, int32_t aFieldNumber);

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// --- Composite keys -------------------------------------------------------------------------------------

// Key fields in order, with one null-flag bit per key field in front of them.
class TkrCompKeyDescriptor : public TkrBaseKeyDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrCompKeyDescriptor(TkrDescriptorOwner* aParent);
    ~TkrCompKeyDescriptor() override;

    int32_t KeyFieldCount() const noexcept { return static_cast<int32_t>(ckdKeyFields.size()); }
    TkrKeyFieldDescriptor& KeyFields(int32_t aIndex) const { return *ckdKeyFields.at(aIndex); }

    // Appends (or inserts at 0 .. KeyFieldCount, else 9999) a key field of aClass (default
    // ckdGetKeyFieldDescriptorClass). The name forms take the number from the table's fields (-1 for an
    // unknown name; 8712 without fields).
    virtual TkrKeyFieldDescriptor& Add(int32_t aFieldNumber,
                                       const TkrKeyFieldDescriptor::Class* aClass = nullptr);
    TkrKeyFieldDescriptor& Add(std::u16string_view aFieldName,
                               const TkrKeyFieldDescriptor::Class* aClass = nullptr);
    virtual TkrKeyFieldDescriptor& Insert(int32_t aInx, int32_t aFieldNumber,
                                          const TkrKeyFieldDescriptor::Class* aClass = nullptr);
    TkrKeyFieldDescriptor& Insert(int32_t aInx, std::u16string_view aFieldName,
                                  const TkrKeyFieldDescriptor::Class* aClass = nullptr);
    void Move(int32_t aFrom, int32_t aTo);
    void Delete(int32_t aInx);
    void Clear();
    virtual const TkrKeyFieldDescriptor::Class& ckdGetKeyFieldDescriptorClass() const noexcept;

    // Forgets the computed key length (key-field changes call it).
    void ResetKeyLen() const noexcept { ckdKeyLen.store(-1, std::memory_order_relaxed); }

    uint32_t bkdGetKeyLen() const override;
    bool IsValidFor(const TkrBaseTableDescriptor& aTable) const override;
    bool CanContainNulls() const override;

    void diActivateCaching() override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    // Bytes of the null flags in front of the key fields.
    virtual int32_t NullFlagsLength() const noexcept { return (KeyFieldCount() + 7) / 8; }

  private:
    int32_t FieldNumberOf(std::u16string_view aFieldName);
    void CheckPosition(int32_t aInx, int32_t aLast) const;

    std::vector<std::unique_ptr<TkrKeyFieldDescriptor>> ckdKeyFields;
    // The computed key length, -1 while unknown; computed when caching starts, so that a shared
    // read-only dictionary never writes it.
    mutable std::atomic<int32_t> ckdKeyLen{-1};
};

// Key fields without null flags: every field must be required.
class TkrNoNullCompKeyDescriptor : public TkrCompKeyDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrNoNullCompKeyDescriptor(TkrDescriptorOwner* aParent);

    void CheckValid(bool aForBuild) override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    int32_t NullFlagsLength() const noexcept override { return 0; }
};

// --- Index descriptors ----------------------------------------------------------------------------------

class TkrIndexDescriptor : public TkrDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrIndexDescriptor, TkrDescriptorOwner*, std::u16string_view, int32_t,
                                       const TkrBaseKeyDescriptor::Class*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The name must be a valid identifier (10022); the key is a new one of aKeyClass (default
    // TkrCompKeyDescriptor).
    TkrIndexDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName, int32_t aFileNumber,
                       const TkrBaseKeyDescriptor::Class* aKeyClass);
    ~TkrIndexDescriptor() override;

    // An index without a table, and the form it travels in.
    static std::unique_ptr<TkrIndexDescriptor> CreateStandalone(
        int32_t aNumber, std::u16string_view aName, int32_t aFileNumber,
        const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr, const Class* aClass = nullptr);
    static std::unique_ptr<TkrIndexDescriptor> CreateStandaloneFromReader(TkrReader& aReader);
    void SaveStandalone(TkrWriter& aWriter, int32_t aVersion) const;

    const std::u16string& Name() const noexcept { return idName; }
    int32_t Number() const noexcept { return idNumber; }
    int32_t FileNumber() const noexcept { return idFileNumber; }
    // With a files descriptor in the dictionary the number must lie in 0 .. FileCount - 1 (9999).
    void SetFileNumber(int32_t aValue);
    // The file at FileNumber, or nullptr without a files descriptor.
    TkrFileDescriptor* IndexFile() const;
    TkrBaseKeyDescriptor& KeyDescriptor() const noexcept { return *idKeyDescriptor; }
    const std::u16string& Desc() const noexcept { return idDesc; }
    void SetDesc(std::u16string_view aValue);
    const std::u16string& IndexEngine() const noexcept { return idIndexEngine; }
    void SetIndexEngine(std::u16string_view aValue);
    TkrIndexDups Dups() const noexcept { return idDups; }
    void SetDups(TkrIndexDups aValue);

    virtual bool IsValidFor(const TkrBaseTableDescriptor& aTable) const;

    void diFileChangeNotify(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    friend class TkrBaseIndicesDescriptor;

    std::u16string idName;
    std::u16string idIndexEngine;
    std::u16string idDesc;
    int32_t idFileNumber;
    std::unique_ptr<TkrBaseKeyDescriptor> idKeyDescriptor;
    TkrIndexDups idDups = idNone;
    int32_t idNumber = 0;
};

}  // namespace kr
