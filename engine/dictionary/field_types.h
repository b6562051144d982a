#pragma once
// The 31 field types of the engine and everything tied to each type: display names, SQL names, value
// names (as written in the dictionary stream), the set-up rules for units, decimals and length, and the
// three type relations (same storage, compatible, combined) that the dictionary and the SQL layer read.
#include <array>
#include <cstdint>
#include <string_view>

namespace kr {

// Ordinals are stored, compared and used as array indices: never reorder.
enum TkrFieldType : uint8_t {
    krtBoolean,
    krtChar,
    krtWideChar,
    krtByte,
    krtWord16,
    krtWord32,
    krtInt8,
    krtInt16,
    krtInt32,
    krtInt64,
    krtAutoInc,
    krtSingle,
    krtDouble,
    krtExtended,
    krtCurrency,
    krtDate,
    krtTime,
    krtDateTime,
    krtInterval,
    krtBlob,
    krtBlobMemo,
    krtBlobGraphic,
    krtByteArray,
    krtShortString,
    krtNullString,
    krtWideString,
    krtRecRev,
    krtGuid,
    krtBCD,
    krtBlobWideMemo,
    krtFmtBCD,
};

inline constexpr int krFieldTypeCount = 31;

constexpr bool krIsValidFieldType(int aType) noexcept { return aType >= 0 && aType < krFieldTypeCount; }

// A set of field types as a 32-bit mask: bit n stands for the type with ordinal n.
using TkrFieldTypes = uint32_t;

constexpr TkrFieldTypes krFieldTypeBit(TkrFieldType aType) noexcept { return TkrFieldTypes{1} << aType; }
constexpr bool krFieldTypeIn(TkrFieldType aType, TkrFieldTypes aSet) noexcept {
    return (aSet & krFieldTypeBit(aType)) != 0;
}

// Type groups other modules name.
inline constexpr TkrFieldTypes krBlobFieldTypes = krFieldTypeBit(krtBlob) | krFieldTypeBit(krtBlobMemo) |
                                                  krFieldTypeBit(krtBlobGraphic) |
                                                  krFieldTypeBit(krtBlobWideMemo);
inline constexpr TkrFieldTypes krStringFieldTypes =
    krFieldTypeBit(krtShortString) | krFieldTypeBit(krtNullString) | krFieldTypeBit(krtWideString);
// Types whose units show in a field's text form.
inline constexpr TkrFieldTypes krSizedFieldTypes =
    krStringFieldTypes | krFieldTypeBit(krtByteArray) | krFieldTypeBit(krtFmtBCD);

constexpr bool krIsBlobFieldType(TkrFieldType aType) noexcept {
    return krFieldTypeIn(aType, krBlobFieldTypes);
}

// Display names ("Boolean" ... "Formatted BCD"), indexed by ordinal.
extern const std::u16string_view krFieldTypeNames[krFieldTypeCount];

// Primary and secondary SQL names, indexed by ordinal; krtInterval has two empty names.
struct TkrFieldTypeSqlName {
    std::u16string_view Primary;
    std::u16string_view Secondary;
};
extern const TkrFieldTypeSqlName krFieldTypeSqlNames[krFieldTypeCount];

// Value names ("krtBoolean" ... "krtFmtBCD"): the form in which the dictionary stream names a type.
extern const std::u16string_view krFieldTypeValueNames[krFieldTypeCount];

// The value name without its "krt" prefix ("Int32", "ShortString"), used in a field's text form.
std::u16string_view krFieldTypeShortName(TkrFieldType aType) noexcept;

// Finds a type by its value name (exact comparison, as written). False when the name is not one of the 31.
bool krFieldTypeFromValueName(std::u16string_view aName, TkrFieldType& aType) noexcept;

// The type whose SQL name equals aName without regard to letter case. Raises 8712 ("Could not find
// object.") for an unknown name. "DECIMAL" gives krtBCD, the empty name krtInterval.
TkrFieldType FieldDataTypesMapSQL(std::u16string_view aName);

// Applies the set-up rules of the type table to a requested units and decimals value: normalises units
// and decimals, computes the length in bytes and clears aRequired for krtAutoInc and krtRecRev. A type
// outside 0..30 leaves everything as requested.
void krSetupFieldType(int aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                      int32_t& aLength) noexcept;

// The three 31 x 31 relations, row-major: element [a * 31 + b].
// Same storage: a value stored as type a is stored exactly as type b (symmetric).
using TkrFieldTypeRelation = std::array<uint8_t, krFieldTypeCount * krFieldTypeCount>;
extern const TkrFieldTypeRelation krFieldTypeSameStorage;
// Compatible: a value of type b can join values of type a (not symmetric).
extern const TkrFieldTypeRelation krFieldTypeCompatible;
// Combined: the type that results when a value of type b joins a column of type a.
extern const TkrFieldTypeRelation krFieldTypeCombined;

constexpr int krFieldTypePair(TkrFieldType aRow, TkrFieldType aColumn) noexcept {
    return aRow * krFieldTypeCount + aColumn;
}
inline bool krFieldTypesSameStorage(TkrFieldType a, TkrFieldType b) noexcept {
    return krFieldTypeSameStorage[krFieldTypePair(a, b)] != 0;
}
inline bool krFieldTypesCompatible(TkrFieldType aColumn, TkrFieldType aValue) noexcept {
    return krFieldTypeCompatible[krFieldTypePair(aColumn, aValue)] != 0;
}
inline TkrFieldType krFieldTypesCombined(TkrFieldType aColumn, TkrFieldType aValue) noexcept {
    return static_cast<TkrFieldType>(krFieldTypeCombined[krFieldTypePair(aColumn, aValue)]);
}

// Parameter types of stored routines and statements, with their SQL keywords.
enum TkrParamType : uint8_t { krptUnknown, krptInput, krptOutput, krptInputOutput, krptResult };
extern const std::u16string_view krParamTypeNames[5];  // "", "IN", "OUT", "INOUT", "RESULT"

// The first keyword equal to aName without regard to ASCII case; krptUnknown when none matches.
TkrParamType krStrToParamType(std::u16string_view aName) noexcept;

}  // namespace kr
