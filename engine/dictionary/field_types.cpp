/*
 * Holds the per-type tables of the 31 field types and the code that reads them: names, SQL names,
 * set-up rules and the pairwise relations. The type's ordinal links all of it, since a type is
 * looked up by using its enum value as an index, and the name searches return the index at which
 * they stop. Two of the relations are computed by small constexpr builders, while the combined one
 * is written out as a matrix. The set-up function picks a row of a private table and then applies
 * one of eight rules to the caller's values in place. The tables are const, so the functions share
 * no changing state.
 */
#include "engine/dictionary/field_types.h"

#include <array>
#include <cstdint>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/dictionary_errors.h"

namespace kr {

// Entries stand in ordinal order. The array size is fixed, so an extra entry fails to compile, but
// a left-out one compiles: later names move down one place and the last element becomes an empty
// view. A const at namespace scope would be local to this source file by default; the extern
// declaration in the header gives it external linkage.
const std::u16string_view krFieldTypeNames[krFieldTypeCount] = {
    u"Boolean",       u"Char",       u"Wide Char", u"Byte",         u"Word16",     u"Word32",
    u"Int8",          u"Int16",      u"Int32",     u"Int64",        u"AutoInc",    u"Single",
    u"Double",        u"Extended",   u"Currency",  u"Date",         u"Time",       u"DateTime",
    u"Interval",      u"BLOB",       u"BLOB Memo", u"BLOB Graphic", u"Byte Array", u"ShortString",
    u"NullString",    u"WideString", u"RecRev",    u"GUID",         u"BCD",        u"BLOB Wide Memo",
    u"Formatted BCD",
};

// Indexed by ordinal, but the row order also decides name lookups, because the search takes the
// first match. DECIMAL stands at 28 (krtBCD) and at 30 (krtFmtBCD), so a search by that name ends
// at 28. The two names of a row differ just for krtNullString and krtWideString.
const TkrFieldTypeSqlName krFieldTypeSqlNames[krFieldTypeCount] = {
    {u"BOOLEAN", u"BOOLEAN"},
    {u"SINGLECHAR", u"SINGLECHAR"},
    {u"NSINGLECHAR", u"NSINGLECHAR"},
    {u"BYTE", u"BYTE"},
    {u"WORD", u"WORD"},
    {u"DWORD", u"DWORD"},
    {u"SHORTINT", u"SHORTINT"},
    {u"SMALLINT", u"SMALLINT"},
    {u"INTEGER", u"INTEGER"},
    {u"BIGINT", u"BIGINT"},
    {u"AUTOINC", u"AUTOINC"},
    {u"FLOAT", u"FLOAT"},
    {u"DOUBLE PRECISION", u"DOUBLE PRECISION"},
    {u"EXTENDED", u"EXTENDED"},
    {u"MONEY", u"MONEY"},
    {u"DATE", u"DATE"},
    {u"TIME", u"TIME"},
    {u"TIMESTAMP", u"TIMESTAMP"},
    {u"", u""},
    {u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT"},
    {u"CHARACTER LARGE OBJECT", u"CHARACTER LARGE OBJECT"},
    {u"IMAGE", u"IMAGE"},
    {u"BYTEARRAY", u"BYTEARRAY"},
    {u"SHORTSTRING", u"SHORTSTRING"},
    {u"CHARACTER", u"CHARACTER VARYING"},
    {u"NATIONAL CHARACTER", u"NATIONAL CHARACTER VARYING"},
    {u"RECREV", u"RECREV"},
    {u"GUID", u"GUID"},
    {u"DECIMAL", u"DECIMAL"},
    {u"NATIONAL CHARACTER LARGE OBJECT", u"NATIONAL CHARACTER LARGE OBJECT"},
    {u"DECIMAL", u"DECIMAL"},
};

// Each entry must keep the three-character prefix, which krFieldTypeShortName cuts off by
// position. The spelling must also stay exact, since krFieldTypeFromValueName compares without
// folding case.
const std::u16string_view krFieldTypeValueNames[krFieldTypeCount] = {
    u"krtBoolean",    u"krtChar",        u"krtWideChar",  u"krtByte",        u"krtWord16",
    u"krtWord32",     u"krtInt8",        u"krtInt16",     u"krtInt32",       u"krtInt64",
    u"krtAutoInc",    u"krtSingle",      u"krtDouble",    u"krtExtended",    u"krtCurrency",
    u"krtDate",       u"krtTime",        u"krtDateTime",  u"krtInterval",    u"krtBlob",
    u"krtBlobMemo",   u"krtBlobGraphic", u"krtByteArray", u"krtShortString", u"krtNullString",
    u"krtWideString", u"krtRecRev",      u"krtGuid",      u"krtBCD",         u"krtBlobWideMemo",
    u"krtFmtBCD",
};

// Indexed by TkrParamType, so the order follows that enum; the empty name belongs to krptUnknown.
const std::u16string_view krParamTypeNames[5] = {u"", u"IN", u"OUT", u"INOUT", u"RESULT"};

namespace {

using Relation = TkrFieldTypeRelation;

// Marks each ordered pair of the group, both (a, b) and (b, a), as well as each member with
// itself, which keeps the relation symmetric. A group of n types sets n * n elements.
constexpr void RelateGroup(Relation& r, std::initializer_list<TkrFieldType> aGroup) {
    for (TkrFieldType a : aGroup)
        for (TkrFieldType b : aGroup) r[krFieldTypePair(a, b)] = 1;
}

// Starts from all zeros, sets the diagonal so that a type shares storage with itself, then adds
// four groups. No type is in two groups; an overlap would relate a to b and b to c without
// relating a to c.
constexpr Relation BuildSameStorage() {
    Relation r{};
    // Row t, column t: for type 2 this is element 2 * 31 + 2 = 64.
    for (int t = 0; t < krFieldTypeCount; ++t) r[t * krFieldTypeCount + t] = 1;
    // Ordinals 5, 10 and 26: nine elements, three of them already set by the diagonal.
    RelateGroup(r, {krtWord32, krtAutoInc, krtRecRev});
    RelateGroup(r, {krtCurrency, krtBCD, krtFmtBCD});
    RelateGroup(r, {krtDateTime, krtInterval});
    RelateGroup(r, {krtBlob, krtBlobMemo, krtBlobGraphic, krtBlobWideMemo});
    return r;
}

// Every row of aRows accepts every column of aColumns.
constexpr void RelateRows(Relation& r, std::initializer_list<TkrFieldType> aRows,
                          std::initializer_list<TkrFieldType> aColumns) {
    for (TkrFieldType a : aRows)
        for (TkrFieldType b : aColumns) r[krFieldTypePair(a, b)] = 1;
}

// Rows are the accepting column type and columns the joining value type, so swapping the two lists
// of a call changes its meaning. Pairs not named here stay 0, meaning not compatible; unlike the
// same-storage builder, nothing sets the diagonal beforehand, so a new type needs its own row.
constexpr Relation BuildCompatible() {
    Relation r{};
// A macro, because the list has to be spliced into a longer braced list below, which an
// initializer_list variable cannot do.
#define KR_TEXT_ROWS krtChar, krtBlobMemo, krtShortString, krtNullString, krtWideString, krtBlobWideMemo
#define KR_NUMBERS                                                                                          \
    krtByte, krtWord16, krtWord32, krtInt8, krtInt16, krtInt32, krtInt64, krtAutoInc, krtSingle, krtDouble, \
        krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD
    RelateRows(r, {krtBoolean}, {krtBoolean});
    // Six rows by seven columns: text accepts a krtWideChar value, but the next call lets
    // krtWideChar accept just itself.
    RelateRows(r, {KR_TEXT_ROWS}, {KR_TEXT_ROWS, krtWideChar});
    RelateRows(r, {krtWideChar}, {krtWideChar});
    // Fifteen by fifteen, so any number type accepts any other, whatever the loss of range or
    // precision.
    RelateRows(r, {KR_NUMBERS}, {KR_NUMBERS});
#undef KR_TEXT_ROWS
#undef KR_NUMBERS
    RelateRows(r, {krtDate}, {krtDate});
    RelateRows(r, {krtTime}, {krtTime});
    RelateRows(r, {krtDateTime}, {krtDateTime});
    // One-way: krtInterval accepts krtDateTime, while the krtDateTime row accepts itself alone.
    RelateRows(r, {krtInterval}, {krtDateTime, krtInterval});
    // The two memo blobs are missing here because they are joined with the text types instead,
    // although all four blobs share storage.
    RelateRows(r, {krtBlob, krtBlobGraphic}, {krtBlob, krtBlobGraphic});
    RelateRows(r, {krtByteArray}, {krtByteArray});
    RelateRows(r, {krtGuid}, {krtGuid});
    return r;
}

}  // namespace

// The builders are constexpr, so these tables are constant-initialised and can be read by
// initialisers that run at start-up in other source files.
const TkrFieldTypeRelation krFieldTypeSameStorage = BuildSameStorage();
const TkrFieldTypeRelation krFieldTypeCompatible = BuildCompatible();

// clang-format off
const TkrFieldTypeRelation krFieldTypeCombined = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    2, 2, 2, 4, 5, 9, 9, 9, 9, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    3, 3, 2, 4, 4, 5, 7, 7, 8, 9, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    4, 4, 2, 4, 4, 5, 8, 8, 8, 9, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    8, 8, 8, 8, 8, 9, 6, 7, 8, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    8, 8, 8, 8, 8, 9, 7, 7, 8, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    8, 8, 8, 8, 8, 9, 8, 8, 8, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 5, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 29, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 29, 12,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 13, 29, 13,
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 12, 13, 14, 15, 17, 17, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 12, 13, 14, 17, 16, 17, 16, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 12, 13, 14, 17, 17, 17, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 27, 28, 18, 30,
    19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 20, 21, 22, 19, 19, 19, 19, 19, 19, 29, 19,
    20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 29, 20,
    21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21,
    22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22,
    23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 19, 20, 21, 22, 23, 24, 25, 23, 23, 23, 29, 23,
    24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 20, 20, 21, 24, 24, 25, 24, 24, 24, 29, 24,
    25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 29, 29, 21, 22, 25, 25, 25, 25, 25, 29, 25,
    5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27,
    28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 12, 12, 13, 28, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29,
    30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 29, 30,
};
// clang-format on

std::u16string_view krFieldTypeShortName(TkrFieldType aType) noexcept {
    // The range check matters because the enum's byte can hold 31 to 255, which would index past
    // the table. The result is a view into the static name, "krtInt32" giving "Int32", so it stays
    // valid and owns nothing.
    return krIsValidFieldType(aType) ? krFieldTypeValueNames[aType].substr(3) : std::u16string_view{};
}

// A linear search whose loop index is the type. When no name matches, aType is left as the caller
// had it, so it must not be read after a false result.
bool krFieldTypeFromValueName(std::u16string_view aName, TkrFieldType& aType) noexcept {
    for (int t = 0; t < krFieldTypeCount; ++t) {
        if (krFieldTypeValueNames[t] == aName) {
            aType = static_cast<TkrFieldType>(t);
            return true;
        }
    }
    return false;
}

TkrFieldType FieldDataTypesMapSQL(std::u16string_view aName) {
    // The map holds the primary name of each type in ordinal order, each followed by its secondary name
    // unless that name is already present; the first entry of a name wins. Scanning in the same order
    // answers exactly what that map answers.
    for (int t = 0; t < krFieldTypeCount; ++t) {
        // Both names are tested before moving to the next type. An empty aName matches at ordinal
        // 18, whose names are both empty, and so does not reach the raise.
        if (krSameAsciiNames(krFieldTypeSqlNames[t].Primary, aName) ||
            krSameAsciiNames(krFieldTypeSqlNames[t].Secondary, aName))
            return static_cast<TkrFieldType>(t);
    }
    krRaiseDictionary<EkrBaseDictionaryException>(DBIERR_OBJNOTFOUND);
}

TkrParamType krStrToParamType(std::u16string_view aName) noexcept {
    // The empty name matches entry 0 and so gives krptUnknown, the same answer as the fall-through
    // for an unknown word.
    for (int p = 0; p < 5; ++p)
        if (krSameAsciiNames(krParamTypeNames[p], aName)) return static_cast<TkrParamType>(p);
    return krptUnknown;
}

namespace {

// How a type sets up its units, decimals and length.
enum class SetupRule : uint8_t {
    Fixed,      // units as in the table, decimals 0
    Digits,     // units as requested when 1 .. the table's units, else the table's; decimals 0
    Unchanged,  // units and decimals as requested (floating types)
    Bcd,        // currency and BCD: decimals 0 .. 4, units up to decimals + 16
    ByteArray,  // units as requested, decimals 0, length = units
    ShortText,  // units capped at 255; length units + 1
    Text,       // length units + 1
    WideText,   // length (units + 1) * 2
    FmtBcd,     // decimals 0 .. 63, units decimals + 1 .. 64
};

// Units and Length matter just to the rules that read them: Fixed and Digits use both, Unchanged
// and Bcd use Length alone, and the others work out their own values, so their rows hold zeros.
// Both fields are int8_t, so a table value must not exceed 127.
struct TypeSetup {
    SetupRule Rule;
    int8_t Units;
    int8_t Length;
};

// Rows follow the type ordinals. A missing last row would compile and be zero-filled, which reads
// as Fixed with 0 units and length 0.
constexpr TypeSetup kTypeSetup[krFieldTypeCount] = {
    {SetupRule::Fixed, 0, 1},      {SetupRule::Fixed, 1, 1},
    {SetupRule::Fixed, 1, 2},  // Boolean Char WideChar
    {SetupRule::Digits, 3, 1},     {SetupRule::Digits, 5, 2},
    {SetupRule::Digits, 10, 4},  // Byte Word16 Word32
    {SetupRule::Digits, 3, 1},     {SetupRule::Digits, 5, 2},
    {SetupRule::Digits, 10, 4},                                // Int8 Int16 Int32
    {SetupRule::Digits, 20, 8},    {SetupRule::Fixed, 10, 4},  // Int64 AutoInc
    {SetupRule::Unchanged, 0, 4},  {SetupRule::Unchanged, 0, 8},
    {SetupRule::Unchanged, 0, 10},  // floats
    {SetupRule::Bcd, 0, 8},         // Currency
    {SetupRule::Fixed, 0, 4},      {SetupRule::Fixed, 0, 4},
    {SetupRule::Fixed, 0, 8},  // Date Time DateTime
    {SetupRule::Fixed, 0, 8},  // Interval
    {SetupRule::Fixed, 0, 8},      {SetupRule::Fixed, 0, 8},
    {SetupRule::Fixed, 0, 8},  // Blob Memo Graphic
    {SetupRule::ByteArray, 0, 0},  {SetupRule::ShortText, 0, 0},
    {SetupRule::Text, 0, 0},  // ByteArray Short Null
    {SetupRule::WideText, 0, 0},   {SetupRule::Fixed, 10, 4},
    {SetupRule::Fixed, 0, 16},  // Wide RecRev Guid
    {SetupRule::Bcd, 0, 8},        {SetupRule::Fixed, 0, 8},
    {SetupRule::FmtBcd, 0, 0},  // BCD WideMemo FmtBCD
};

// Units + 1 characters of aCharBytes each. A length beyond 32 bits is held at the largest one (adding
// such a field to a record is refused), never wrapped round into a negative one.
constexpr int32_t TextLength(int32_t aUnits, int32_t aCharBytes) noexcept {
    // Widened before the addition, since INT32_MAX + 1 would overflow in 32 bits. For example, 20
    // units of 2 bytes give (20 + 1) * 2 = 42.
    const int64_t length = (int64_t{aUnits} + 1) * aCharBytes;
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

}  // namespace

// The references are both input and output: requested units and decimals are overwritten with the
// normalised ones, while aLength is just written. The type is an int so that an out-of-range
// number can be passed and refused.
void krSetupFieldType(int aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                      int32_t& aLength) noexcept {
    // Returns before any write, so aLength keeps whatever the caller put there.
    if (!krIsValidFieldType(aType)) return;
    // Done apart from the rules because both types share the Fixed rule with others that keep
    // aRequired as given.
    if (aType == krtAutoInc || aType == krtRecRev) aRequired = false;
    // The lambda below captures by reference and so sees aUnits as it is when called, not as
    // requested. Zero or negative decimals pass through it unchanged.
    const TypeSetup& setup = kTypeSetup[aType];
    // Decimals of a text field: a positive request makes it a fixed-length field of all its units.
    const auto textDecimals = [&] { aDecPl = aDecPl > 0 ? aUnits : aDecPl; };
    switch (setup.Rule) {
        case SetupRule::Fixed:
            aUnits = setup.Units, aDecPl = 0, aLength = setup.Length;
            break;
        case SetupRule::Digits:
            // With krtByte (3 units in the table), a request of 2 stays 2, while 7 or 0 becomes 3.
            if (aUnits < 1 || aUnits > setup.Units) aUnits = setup.Units;
            aDecPl = 0, aLength = setup.Length;
            break;
        case SetupRule::Unchanged:
            // Units and decimals are not checked at all here; -5 and 99 for krtDouble stay as they
            // are.
            aLength = setup.Length;
            break;
        case SetupRule::Bcd:
            // Decimals must be settled first because both limits on the units depend on them.
            // Anything outside 0 to 4, negatives included, becomes 4.
            aDecPl = aDecPl >= 0 && aDecPl <= 4 ? aDecPl : 4;
            // A request of 0 units and 9 decimals ends as 4 decimals and 4 + 16 = 20 units.
            if (aUnits <= 0 || aUnits > aDecPl + 16) aUnits = aDecPl + 16;
            // Keeps at least one unit more than the decimals: 3 units with 4 decimals become 5.
            if (aUnits <= aDecPl) aUnits = aDecPl + 1;
            aLength = setup.Length;
            break;
        case SetupRule::ByteArray:
            aDecPl = 0, aLength = aUnits;
            break;
        case SetupRule::ShortText:
            // The cap has to come before the shared text steps, as they copy the units into the
            // decimals and the length. 300 units with 5 decimals give 255 units, 255 decimals and
            // length 256.
            if (aUnits > 255) aUnits = 255;
            [[fallthrough]];
        case SetupRule::Text:
            textDecimals();
            aLength = TextLength(aUnits, 1);
            break;
        case SetupRule::WideText:
            textDecimals();
            aLength = TextLength(aUnits, 2);
            break;
        case SetupRule::FmtBcd:
            aDecPl = aDecPl < 0 ? 0 : (aDecPl > 63 ? 63 : aDecPl);
            // Decimals are at most 63 by now, so the raised units cannot pass 64 and the upper
            // limit is needed just in the other branch. 10 units with 70 decimals become 64 and
            // 63.
            if (aUnits <= aDecPl)
                aUnits = aDecPl + 1;
            else if (aUnits > 64)
                aUnits = 64;
            // One byte per two units, rounded up, plus 2: 9 units give 5 + 2 = 7, and 64 units
            // give 32 + 2 = 34.
            aLength = (aUnits + 1) / 2 + 2;
            break;
    }
}

}  // namespace kr
