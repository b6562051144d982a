#pragma once
// Key engines turn a record into the key of one index and order keys (and records) by that index's key
// definition. The index engine of an open table makes one per index with CreateFor and every cursor of
// the table uses it at once: an engine keeps no state between calls, and each caller brings its own key
// buffers (AllocKey / FreeKey, or memory of its own of KeyLength bytes).
//
// Keys are byte buffers of KeyLength bytes whose layout each engine defines. Compares answer -1, 0 or
// +1. Comparing two built keys takes no memory and converts nothing, so that an index may call it
// millions of times; CompareRecord builds both keys first.
//
// The engine also serves as the fields source of a key buffer, so that key filters read the fields of
// a key as they read those of a record.
//
// Engines are found by class name: the key descriptor's class name with "Descriptor" replaced by
// "Engine" (TkrCompKeyDescriptor -> TkrCompKeyEngine), looked up without regard to case.
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/heap.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrBaseKeyDescriptor;
class TkrBaseFilterEngine;
class IkrExceptionDataContainer;
class TkrBaseKeyEngine;

KR_DECLARE_EXCEPTION(EkrBaseKeyEngineException, EkrBaseException);

// The class of a key engine: its constructor, the check of a descriptor it would be made for and
// whether its index can be rebuilt from the records alone.
struct TkrKeyEngineClass : TkrDescriptorClassOf<TkrBaseKeyEngine, const TkrBaseKeyDescriptor&> {
    void (*CheckValid)(const TkrBaseKeyDescriptor& aDescriptor);
    bool (*SupportsReindex)();
};

// The form of keys that are one plain integer, so that an index can order them without calling the
// engine: the value is Width bytes (1, 2, 4 or 8; little-endian, Signed or not) at ValueOffset, in
// reverse order unless Ascend; where NullByte is not -1, bit 0 of that byte marks a null key, which sorts
// before every value (NullOrder -1) or after them (+1). Width 0: the keys have no such form.
// A Float form's value is an IEEE single (Width 4) or double (8) in the total order of the field compare:
// -inf < numbers < +inf < NaN, every NaN equal, -0 equal to +0.
struct TkrIntegerKeyForm {
    using Ordinal = unsigned __int128;

    int32_t NullByte = -1;
    int32_t ValueOffset = 0;
    uint8_t Width = 0;
    bool Signed = false;
    bool Ascend = true;
    int8_t NullOrder = -1;
    bool Float = false;

    // The rank of a floating value as an unsigned integer of the order above.
    template <class T>
    static uint64_t FloatRank(T aValue) noexcept {
        using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
        constexpr Bits kInfinity = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
        Bits bits = std::bit_cast<Bits>(aValue);
        const Bits magnitude = bits & ~kSign;
        if (magnitude > kInfinity) return ~uint64_t{0};  // NaN, after +inf
        if (magnitude == 0) bits = 0;                    // -0 as +0
        // Negative values reversed below the positive ones, without a branch.
        return bits ^ (static_cast<Bits>(Bits{0} - (bits >> (sizeof(Bits) * 8 - 1))) | kSign);
    }
    // A number for the key whose order is the engine's CompareKey order; T is the integer type of Width
    // and Signed (float or double for a Float form).
    template <class T>
    Ordinal OrdinalOf(const uint8_t* aKey) const noexcept {
        uint64_t value;
        if constexpr (std::is_floating_point_v<T>)
            value = FloatRank(krLoadLE<T>(aKey + ValueOffset));
        else if constexpr (std::is_signed_v<T>)
            value = static_cast<uint64_t>(static_cast<int64_t>(krLoadLE<T>(aKey + ValueOffset))) ^
                    (uint64_t{1} << 63);
        else
            value = krLoadLE<T>(aKey + ValueOffset);
        if (!Ascend) value = ~value;
        if (NullByte >= 0 && (aKey[NullByte] & 1) != 0) return Ordinal{NullOrder < 0 ? 0u : 2u} << 64;
        return (Ordinal{1} << 64) | value;
    }
    // aVisit's answer for a value of the type of Width, Signed and Float; a default answer for Width 0.
    template <class F>
    auto WithIntegerType(F&& aVisit) const {
        switch (Width) {
            case 1:
                return Signed ? aVisit(int8_t{}) : aVisit(uint8_t{});
            case 2:
                return Signed ? aVisit(int16_t{}) : aVisit(uint16_t{});
            case 4:
                return Float ? aVisit(float{}) : Signed ? aVisit(int32_t{}) : aVisit(uint32_t{});
            case 8:
                return Float ? aVisit(double{}) : Signed ? aVisit(int64_t{}) : aVisit(uint64_t{});
            default:
                return decltype(aVisit(int8_t{})){};
        }
    }
    // The same for any width (0 for a form of Width 0).
    Ordinal OrdinalOf(const uint8_t* aKey) const noexcept {
        return WithIntegerType([&](auto aType) { return OrdinalOf<decltype(aType)>(aKey); });
    }
};

class TkrBaseKeyEngine : public TkrObject, public IkrFieldsSource {
  public:
    using Class = TkrKeyEngineClass;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }

    ~TkrBaseKeyEngine() override;

    // The engine of the descriptor's class; raises 15503 "Unknown Key engine: \"<name>\"" when no engine
    // class is registered under the name looked for.
    static std::unique_ptr<TkrBaseKeyEngine> CreateFor(const TkrBaseKeyDescriptor& aDescriptor);
    // The same answering 15503 (with its message left as the thread's pending text) instead of raising;
    // 0 and the engine on success. Failures of the engine's own construction still raise.
    static uint32_t TryCreateFor(const TkrBaseKeyDescriptor& aDescriptor,
                                 std::unique_ptr<TkrBaseKeyEngine>& aEngine);
    // Finds the class as CreateFor does and lets it check the descriptor.
    static void CheckValidBaseFromDescriptor(const TkrBaseKeyDescriptor& aDescriptor);
    // Whether an index of this engine can be rebuilt from the records alone.
    virtual bool SupportsReindex() const { return ClassType().SupportsReindex(); }
    // The registry of key engine classes.
    static TkrDescriptorRegistry& GetList();

    const TkrBaseKeyDescriptor& KeyDescriptor() const noexcept { return *bkeKeyDescriptor; }
    uint16_t KeyLength() const noexcept { return bkeKeyLength; }
    // The index filter (whole records it rejects get no key), or nullptr.
    TkrBaseFilterEngine* Filter() const noexcept { return bkeFilter.get(); }
    // A text key field compares under a collation whose version differs from the one the index was built
    // under: the index must be rebuilt before its order can be trusted.
    bool NLSVersionChanged() const noexcept { return bkeNLSVersionChanged; }
    bool ContainsExtended() const noexcept { return bkeContainsExtended; }
    int32_t FieldsOffset() const { return GetFieldsOffset(); }
    int32_t MaxFieldCount() const { return GetFieldCount(); }
    // Offset of key field aIndex in the key; -1 where the engine has no fixed place for it.
    virtual int32_t GetKeyFieldOffset(int32_t aIndex) const;

    // A cleared key from the engine's pool; FreeKey gives it back and clears the variable.
    uint8_t* AllocKey() const;
    void FreeKey(uint8_t*& aKey) const;
    void CopyKey(const uint8_t* aFrom, uint8_t* aTo) const;
    virtual void ClearKey(uint8_t* aKey) const = 0;
    // 0 key built; 1 the record does not belong to the index (filtered out); 9986 no record given.
    virtual uint32_t BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr,
                              bool aIgnoreFilter) const = 0;
    // aFieldCount 0 with aPartialLen 0 compares whole keys; see the engines for the partial forms.
    virtual int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                           int32_t aPartialLen) const = 0;
    virtual int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const;
    // Builds both keys (the index filter ignored; a build error raises) and compares them.
    virtual int CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2,
                              int64_t aRefNr2, int32_t aFieldCount, int32_t aPartialLen) const;
    int CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2,
                      int64_t aRefNr2) const {
        return CompareRecord(aRecord1, aRefNr1, aRecord2, aRefNr2, 0, 0);
    }
    int CompareRecord(const uint8_t* aRecord1, const uint8_t* aRecord2) const {
        return CompareRecord(aRecord1, 0, aRecord2, 0, 0, 0);
    }
    // The value of key field aField; -1: all fields (one value, or an array of them).
    virtual os::Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) const = 0;
    // "NULL, 'ab''c'": the values of the key, text quoted; never raises (empty on failure).
    std::u16string KeyAsString(const uint8_t* aKey) const;
    // One named value per key field (named "Field<n>" beyond the known fields); failures are swallowed.
    void KeyAsExceptionData(const uint8_t* aKey, IkrExceptionDataContainer& aContainer) const;
    virtual bool KeyContainsNulls(const uint8_t* aKey) const;
    // The integer form of the engine's keys (Width 0 unless every key is one plain integer).
    virtual TkrIntegerKeyForm IntegerKeyForm() const noexcept { return {}; }
    // "KeyLength", the fields with their types and the filter.
    virtual void GetExceptionData(IkrExceptionDataContainer& aContainer) const;

    // IkrFieldsSource
    os::Variant GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const override;
    bool BlobsSupported() const override { return false; }
    TkrAbstractCursor* GetCursor() const override { return nullptr; }

  protected:
    // Keeps the descriptor (which must outlive the engine), takes the key length, the pool and the index
    // filter. aKeyLength overrides the descriptor's key length when not negative.
    explicit TkrBaseKeyEngine(const TkrBaseKeyDescriptor& aDescriptor, int32_t aKeyLength = -1);

    // Whether the index filter (when there is one) lets the record in.
    bool bkeRecordPasses(const uint8_t* aRecord) const;

    bool bkeNLSVersionChanged = false;
    bool bkeContainsExtended = false;

  private:
    const TkrBaseKeyDescriptor* bkeKeyDescriptor;
    uint16_t bkeKeyLength;
    TkrMemoryPool bkeMemoryPool;
    std::unique_ptr<TkrBaseFilterEngine> bkeFilter;
};

}  // namespace kr
