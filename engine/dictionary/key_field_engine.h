#pragma once
// Key-field engines: one object per key field of a composite key. It decides, once and at
// construction, how the field's bytes become key bytes, how two key fields (or two record fields)
// compare, in which direction, under which collation, and where nulls go; afterwards every call is a
// direct call of the routine chosen then, free of type tests, conversions and heap allocation.
//
// Key-field layouts (little-endian; 8-bit key text is in the compare code page):
//   ShortString  one length byte L, then up to KeyLength - 1 characters
//   NullString   8-bit text ended by a zero byte within KeyLength bytes (the last byte is always zero)
//   WideString   UTF-16 text ended by a zero unit within KeyLength / 2 units (the last unit always zero)
//   other types  the field's native bytes (see value_conversion.h), cut to KeyLength
//
// Order. Every compare answers -1, 0 or +1 and raises on failure. Text compares by the collation of the
// key field's locale and comparison flags, or by code (bytes or UTF-16 units, optionally with a-z
// folded to A-Z) where no locale applies. Single, Double, DateTime, Interval and Extended values order
// totally: -inf < numbers < +inf < NaN, all NaNs equal, -0 equal to +0. A descending key field reverses
// the value order; where nulls go is the composite key's business (InvertNull, FilterNull,
// FilterNonNull are read there).
//
// Partial compares (ByteArray and the three string types) take a length in characters (bytes for byte
// arrays) and compare only that many; krPartialLengthOfFirst and krPartialLengthOfSecond stand for the
// length of the first or the second key's text.
//
// Derived engines, chosen by the key field's engine name: "NumbersOnly" keeps only the digits of a
// text; "DateOnly", "DateOnlyWeek", "DateOnlyMonth" and "DateOnlyYear" cut a DateTime to its day, the
// Monday of its week, the first of its month or of its year. They compare records through the keys
// they build, so that the order of records and of the index never disagree.
//
// Engines are immutable after construction and safe to share between threads.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/field_types.h"
#include "engine/foundation/exceptions.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrKeyFieldDescriptor;
class TkrLocaleDescriptor;
class TkrCompositeKeyFieldEngine;

KR_DECLARE_EXCEPTION(EkrCompositeKeyFieldEngineException, EkrBaseException);

// Reserved partial lengths: the length of the first key's text, of the second key's text.
inline constexpr int32_t krPartialLengthOfFirst = 0x7FFFFFFE;
inline constexpr int32_t krPartialLengthOfSecond = 0x7FFFFFFD;

// The routines an engine chooses at construction (bound to the engine they run on).
using TkrKeyFieldCompare = int (*)(const TkrCompositeKeyFieldEngine& aEngine, const uint8_t* a,
                                   const uint8_t* b);
using TkrKeyFieldPartialCompare = int (*)(const TkrCompositeKeyFieldEngine& aEngine, const uint8_t* a,
                                          const uint8_t* b, int32_t aPartialLen);
using TkrKeyFieldBuild = void (*)(const TkrCompositeKeyFieldEngine& aEngine, const uint8_t* aField,
                                  uint8_t* aKey);

// A registered key-field engine class: its name as the class is known, its parent, the field types it
// accepts and its constructor.
struct TkrKeyFieldEngineClass {
    std::u16string_view Name;
    const TkrKeyFieldEngineClass* Parent;
    bool (*SupportsFieldType)(TkrFieldType aType);
    std::unique_ptr<TkrCompositeKeyFieldEngine> (*Create)(const TkrKeyFieldDescriptor& aDescriptor);

    bool InheritsFrom(const TkrKeyFieldEngineClass& aClass) const noexcept;
};

class TkrCompositeKeyFieldEngine : public TkrObject, public IkrFieldDescriptor {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    virtual const TkrKeyFieldEngineClass& ClassType() const noexcept { return ClassInfo; }

    // Chooses every routine for the key field. A BLOB field raises 12289 "FieldType \"%s\" not
    // supported by TkrCompositeKeyFieldEngine"; a code page the platform does not know raises 11047.
    explicit TkrCompositeKeyFieldEngine(const TkrKeyFieldDescriptor& aDescriptor);
    ~TkrCompositeKeyFieldEngine() override;

    // --- Registry (process-wide, names without regard to case, guarded by a lock) ---
    // Adds aName for aClass; a name already present raises EStringListError.
    static void Register(std::u16string_view aName, const TkrKeyFieldEngineClass& aClass);
    // Removes every name whose class is aClass or derives from it.
    static void Unregister(const TkrKeyFieldEngineClass& aClass);
    // The names in sorted order joined by commas; a name that is empty or holds a blank, a comma or a
    // double quote is written in double quotes.
    static std::u16string RegisteredEngines();
    // The engine the descriptor's KeyFieldEngine names; an unknown name raises 15503
    // "CompositeKeyFieldEngine \"%s\" is not registered".
    static std::unique_ptr<TkrCompositeKeyFieldEngine> CreateEngine(const TkrKeyFieldDescriptor& aDescriptor);
    // The same look-up, then a trial construction: raises what creating the engine would raise.
    static void CheckValidBase(const TkrKeyFieldDescriptor& aDescriptor);
    // False when the name is not registered.
    static bool CheckSupportsFieldType(std::u16string_view aEngineName, TkrFieldType aType);
    static bool SupportsFieldType(TkrFieldType aType) noexcept;

    // --- The chosen routines ---
    // Two key fields (pointers to this key field's bytes inside two keys).
    int CompareKey(const uint8_t* a, const uint8_t* b) const { return ckfeCompareKey(*this, a, b); }
    bool HasPartialCompareKey() const noexcept { return ckfePartialCompareKey != nullptr; }
    // The first aPartialLen characters; the full compare for types without a partial form.
    int PartialCompareKey(const uint8_t* a, const uint8_t* b, int32_t aPartialLen) const {
        return ckfePartialCompareKey != nullptr ? ckfePartialCompareKey(*this, a, b, aPartialLen)
                                                : ckfeCompareKey(*this, a, b);
    }
    // Two record fields (pointers to the field inside two record buffers), in key order.
    int CompareFieldDirect(const uint8_t* a, const uint8_t* b) const {
        return ckfeCompareFieldDirect(*this, a, b);
    }
    int PartialCompareFieldDirect(const uint8_t* a, const uint8_t* b, int32_t aPartialLen) const;
    // Writes this key field (KeyLength bytes at aKey) from the record field at aField.
    void BuildKey(const uint8_t* aField, uint8_t* aKey) const { ckfeBuildKey(*this, aField, aKey); }
    // The key field's value.
    os::Variant KeyAsVariant(const uint8_t* aKey) const;
    // The key field is one plain integer compared by value (CompareKey orders its KeyLength bytes as a
    // little-endian integer, reversed when descending): its width in bytes (1, 2, 4 or 8); 0 otherwise.
    uint8_t IntegerWidth() const noexcept { return ckfeIntegerWidth; }
    bool IntegerSigned() const noexcept { return ckfeIntegerSigned; }
    // The key field is one IEEE float (CompareKey orders its KeyLength bytes as a little-endian single or
    // double, -0 equal to +0 and NaN last, reversed when descending): its width in bytes (4 or 8); 0
    // otherwise.
    uint8_t FloatWidth() const noexcept { return ckfeFloatWidth; }

    // --- State fixed at construction ---
    const std::u16string& FieldName() const noexcept { return ckfeFieldName; }
    TkrFieldType FieldType() const noexcept { return ckfeFieldType; }
    int32_t FieldOffset() const noexcept { return ckfeFieldOffset; }
    int32_t FieldNumber() const noexcept { return ckfeFieldNumber; }
    int32_t FieldLength() const noexcept { return ckfeFieldLength; }
    int32_t KeyLength() const noexcept { return ckfeKeyLength; }
    int32_t KeyChars() const noexcept { return ckfeKeyChars; }
    int32_t KeyUnits() const noexcept { return ckfeKeyUnits; }
    int32_t BuildKeyLength() const noexcept { return ckfeBuildKeyLength; }
    bool Ascend() const noexcept { return ckfeAscend; }
    uint32_t Locale() const noexcept { return ckfeLocale; }
    uint32_t CompareFlags() const noexcept { return ckfeCompareFlags; }
    bool UseByteOrder() const noexcept { return ckfeUseByteOrder; }
    uint16_t StorageCodepage() const noexcept { return ckfeStorageCodepage; }
    uint16_t CompareCodepage() const noexcept { return ckfeCompareCodepage; }
    // The locale sorts differently now than when the table's keys were built.
    bool NLSVersionChanged() const noexcept { return ckfeNLSVersionChanged; }

    // Null placement and filtering, read by the composite key engines.
    bool InvertNull = false;
    bool FilterNull = false;
    bool FilterNonNull = false;
    // The key bytes are the field bytes unchanged (no conversion, truncation or derived processing).
    bool KeySameAsRecordFormat = true;

    // IkrFieldDescriptor: 8-bit text in a key is in the compare code page.
    std::u16string_view GetFieldName() const override { return ckfeFieldName; }
    TkrFieldType GetFieldType() const override { return ckfeFieldType; }
    int32_t GetFieldUnits() const override { return ckfeKeyUnits; }
    int32_t GetFieldDecPl() const override { return ckfeFieldDecPl; }
    TkrLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() const override { return ckfeLocaleDescriptor; }
    uint16_t ldiGetUsedStorageCodePage() const override { return ckfeCompareCodepage; }

    // --- Helpers of the routines (public so that the routine tables can reach them) ---
    // The UTF-16 form of 8-bit key text in the compare code page, into aOut.
    void DecodeCompareText(const uint8_t* aText, size_t aLength, std::u16string& aOut) const;
    bool CompareIsMBCS() const noexcept { return ckfeCompareMBCS; }

  protected:
    // Derived engines replace the builder; records then compare through built keys.
    void ReplaceBuildKey(TkrKeyFieldBuild aBuild) noexcept;

  private:
    void ChooseCompare();
    void ChooseBuildKey();

    std::u16string ckfeFieldName;
    TkrFieldType ckfeFieldType = krtBoolean;
    int32_t ckfeFieldDecPl = 0;
    int32_t ckfeFieldLength = 0;
    int32_t ckfeFieldOffset = 0;
    int32_t ckfeFieldNumber = 0;
    int32_t ckfeKeyChars = 0;
    int32_t ckfeKeyLength = 0;
    int32_t ckfeBuildKeyLength = 0;
    int32_t ckfeKeyUnits = 0;
    int32_t ckfeFieldUnits = 0;
    uint32_t ckfeLocale = 0;
    uint32_t ckfeCompareFlags = 0;
    bool ckfeUseByteOrder = true;
    bool ckfeAscend = true;
    bool ckfeIgnoreCase = false;
    bool ckfeGuidAsText = false;
    bool ckfeTruncated = false;
    bool ckfeConvert = false;
    bool ckfeStorageMBCS = false;
    bool ckfeCompareMBCS = false;
    bool ckfeNLSVersionChanged = false;
    TkrLocaleDescriptor* ckfeLocaleDescriptor = nullptr;
    uint16_t ckfeStorageCodepage = 0;
    uint16_t ckfeCompareCodepage = 0;
    // UTF-16 of every byte of a single-byte compare code page (unused for multi-byte ones).
    std::array<char16_t, 256> ckfeCompareTable{};

    uint8_t ckfeIntegerWidth = 0;
    bool ckfeIntegerSigned = false;
    uint8_t ckfeFloatWidth = 0;
    TkrKeyFieldCompare ckfeCompareKey = nullptr;
    TkrKeyFieldPartialCompare ckfePartialCompareKey = nullptr;
    TkrKeyFieldCompare ckfeCompareFieldDirect = nullptr;
    TkrKeyFieldPartialCompare ckfePartialCompareFieldDirect = nullptr;
    TkrKeyFieldBuild ckfeBuildKey = nullptr;
};

// Keeps only the digits 0-9 of a text field.
class TkrNumbersOnlyCKFE : public TkrCompositeKeyFieldEngine {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrNumbersOnlyCKFE(const TkrKeyFieldDescriptor& aDescriptor);
    static bool SupportsFieldType(TkrFieldType aType) noexcept;
};

// A DateTime cut to midnight of its day. Other field types fail with "Assertion failure".
class TkrDateOnlyCKFE : public TkrCompositeKeyFieldEngine {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrDateOnlyCKFE(const TkrKeyFieldDescriptor& aDescriptor);
    static bool SupportsFieldType(TkrFieldType aType) noexcept;
};

// A DateTime cut to its day, which Process then moves (day 1 = 0001-01-01); the time is always 0.
class TkrDateOnlyProcessCKFE : public TkrCompositeKeyFieldEngine {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrDateOnlyProcessCKFE(const TkrKeyFieldDescriptor& aDescriptor);
    // The day number the key keeps for aDay (unchanged here).
    virtual int64_t Process(int64_t aDay) const noexcept { return aDay; }
};

// The Monday of the week (days before 0001-01-08 become day 1).
class TkrDateOnlyWeekCKFE : public TkrDateOnlyProcessCKFE {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    using TkrDateOnlyProcessCKFE::TkrDateOnlyProcessCKFE;
    int64_t Process(int64_t aDay) const noexcept override;
};

// The first day of the month.
class TkrDateOnlyMonthCKFE : public TkrDateOnlyProcessCKFE {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    using TkrDateOnlyProcessCKFE::TkrDateOnlyProcessCKFE;
    int64_t Process(int64_t aDay) const noexcept override;
};

// 1 January of the year.
class TkrDateOnlyYearCKFE : public TkrDateOnlyProcessCKFE {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    using TkrDateOnlyProcessCKFE::TkrDateOnlyProcessCKFE;
    int64_t Process(int64_t aDay) const noexcept override;
};

// Day numbers (0001-01-01 = 1) of the proleptic Gregorian calendar.
int64_t krDayNumberFromDate(int64_t aYear, int aMonth, int aDay) noexcept;
void krDateFromDayNumber(int64_t aDayNumber, int64_t& aYear, int& aMonth, int& aDay) noexcept;

}  // namespace kr
