/*
 * Checks the field type tables and functions against expected values written out by hand, so that
 * a change to a table has to be made here as well. The set-up rules run from a list of requests
 * and results, and the names are tested both as literals and by looking them up again. The
 * relations are compared over all 31 * 31 pairs, with the compatible one rebuilt from groups and
 * the combined one parsed from text rows. The tests share no state and can run in any order.
 */
#include "engine/dictionary/field_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"

namespace kr {
namespace {

using namespace testing;

// One call of krSetupFieldType: the first four values are the request, the last four the result.
// Cases are filled by position, so the field order must match the rows. In the results the length
// comes before the required flag.
struct SetupCase {
    TkrFieldType Type;
    int32_t Units, DecPl;
    bool Required;
    int32_t ExpUnits, ExpDecPl, ExpLength;
    bool ExpRequired;
};

// The cases sit on the edges of the rules: below, inside and above the unit range, decimals out of
// range, and units not greater than the decimals. For krtBCD with 19 and 2, the limit is 2 + 16,
// hence 18 units.
TEST(FieldTypes, SetupFieldRules) {
    const SetupCase cases[] = {
        {krtBoolean, 7, 3, true, 0, 0, 1, true},
        {krtChar, 9, 9, false, 1, 0, 1, false},
        {krtWideChar, 0, 0, false, 1, 0, 2, false},
        {krtByte, 7, 1, false, 3, 0, 1, false},
        {krtByte, 2, 0, false, 2, 0, 1, false},
        {krtWord16, 0, 0, false, 5, 0, 2, false},
        {krtWord32, 11, 0, false, 10, 0, 4, false},
        {krtInt8, -1, 0, false, 3, 0, 1, false},
        {krtInt16, 4, 0, false, 4, 0, 2, false},
        {krtInt32, 10, 2, false, 10, 0, 4, false},
        {krtInt64, 0, 0, false, 20, 0, 8, false},
        {krtAutoInc, 3, 3, true, 10, 0, 4, false},
        {krtRecRev, 3, 3, true, 10, 0, 4, false},
        {krtSingle, 7, 2, false, 7, 2, 4, false},
        {krtDouble, -5, 99, false, -5, 99, 8, false},
        {krtExtended, 0, 0, false, 0, 0, 10, false},
        {krtCurrency, 0, 9, false, 20, 4, 8, false},
        {krtCurrency, 3, 4, false, 5, 4, 8, false},
        {krtCurrency, 12, 2, false, 12, 2, 8, false},
        {krtBCD, 19, 2, false, 18, 2, 8, false},
        {krtBCD, 2, 2, false, 3, 2, 8, false},
        {krtDate, 5, 5, false, 0, 0, 4, false},
        {krtTime, 5, 5, false, 0, 0, 4, false},
        {krtDateTime, 5, 5, false, 0, 0, 8, false},
        {krtInterval, 5, 5, false, 0, 0, 8, false},
        {krtBlob, 5, 5, true, 0, 0, 8, true},
        {krtBlobWideMemo, 1, 1, false, 0, 0, 8, false},
        {krtByteArray, 33, 4, false, 33, 0, 33, false},
        {krtShortString, 300, 0, false, 255, 0, 256, false},
        {krtShortString, 300, 5, false, 255, 255, 256, false},
        {krtNullString, 40, 0, false, 40, 0, 41, false},
        {krtNullString, 10, 3, false, 10, 10, 11, false},
        {krtNullString, 10, -2, false, 10, -2, 11, false},
        {krtWideString, 20, 1, false, 20, 20, 42, false},
        // Lengths beyond 32 bits stay at the largest one instead of wrapping round to negative ones.
        {krtWideString, 1 << 30, 0, false, 1 << 30, 0, INT32_MAX, false},
        {krtNullString, INT32_MAX, 0, false, INT32_MAX, 0, INT32_MAX, false},
        {krtGuid, 3, 3, false, 0, 0, 16, false},
        {krtFmtBCD, 10, 70, false, 64, 63, 34, false},
        {krtFmtBCD, 100, 2, false, 64, 2, 34, false},
        {krtFmtBCD, 5, 5, false, 6, 5, 5, false},
        {krtFmtBCD, 9, -3, false, 9, 0, 7, false},
    };
    for (const SetupCase& c : cases) {
        // The length starts at -1, which no case expects, so a rule that forgot to set it would
        // show up. Copies are used because the call changes its arguments and the trace still
        // prints the request.
        int32_t units = c.Units, decPl = c.DecPl, length = -1;
        bool required = c.Required;
        krSetupFieldType(c.Type, units, decPl, required, length);
        // begin() and end() come from two separate calls, which works because both views point
        // into the same static name. Copying char16_t to char keeps the text intact, as the names
        // are plain ASCII.
        SCOPED_TRACE(std::string(krFieldTypeShortName(c.Type).begin(), krFieldTypeShortName(c.Type).end()) +
                     " units " + std::to_string(c.Units) + " decimals " + std::to_string(c.DecPl));
        EXPECT_EQ(units, c.ExpUnits);
        EXPECT_EQ(decPl, c.ExpDecPl);
        EXPECT_EQ(length, c.ExpLength);
        EXPECT_EQ(required, c.ExpRequired);
    }
}

// 31 is the first number past the last ordinal, so it tests the upper edge of the range check. The
// starting values differ from each other, so a write to any of them would be noticed.
TEST(FieldTypes, SetupOfUnknownTypeLeavesEverything) {
    int32_t units = 7, decPl = 3, length = 99;
    bool required = true;
    krSetupFieldType(31, units, decPl, required, length);
    EXPECT_EQ(units, 7);
    EXPECT_EQ(decPl, 3);
    EXPECT_EQ(length, 99);
    EXPECT_TRUE(required);
}

// Samples the display names, then checks that value names lead back to their types.
TEST(FieldTypes, NamesAndValueNames) {
    EXPECT_EQ(krFieldTypeNames[krtBoolean], u"Boolean");
    EXPECT_EQ(krFieldTypeNames[krtWideChar], u"Wide Char");
    EXPECT_EQ(krFieldTypeNames[krtFmtBCD], u"Formatted BCD");
    EXPECT_EQ(krFieldTypeValueNames[krtBlobWideMemo], u"krtBlobWideMemo");
    EXPECT_EQ(krFieldTypeShortName(krtInt32), u"Int32");
    EXPECT_EQ(krFieldTypeShortName(krtShortString), u"ShortString");
    // The set drops duplicates, so 31 entries prove the names distinct. A repeated name would make
    // the lookup stop at the earlier type.
    std::set<std::u16string_view> valueNames(std::begin(krFieldTypeValueNames),
                                             std::end(krFieldTypeValueNames));
    EXPECT_EQ(valueNames.size(), 31u);
    for (int t = 0; t < krFieldTypeCount; ++t) {
        TkrFieldType found;
        // ASSERT rather than EXPECT, because found has no value when the lookup fails and must not
        // be read on the next line.
        ASSERT_TRUE(krFieldTypeFromValueName(krFieldTypeValueNames[t], found));
        EXPECT_EQ(found, t);
    }
    TkrFieldType found;
    // Wrong letter case is refused here, unlike in the SQL name lookup, which ignores it.
    EXPECT_FALSE(krFieldTypeFromValueName(u"krtint32", found));  // written exactly, compared exactly
    EXPECT_FALSE(krFieldTypeFromValueName(u"krtVarChar", found));
}

// Ordinals are written as numbers beside the enumerators, so reordering the enum and its tables
// together, which would keep them consistent with each other, still fails.
TEST(FieldTypes, OrdinalsAndNamesOfAllTypes) {
    struct Row {
        TkrFieldType Type;
        int Ordinal;
        std::u16string_view Display, Primary, Secondary;
    };
    const Row rows[] = {
        {krtBoolean, 0, u"Boolean", u"BOOLEAN", u"BOOLEAN"},
        {krtChar, 1, u"Char", u"SINGLECHAR", u"SINGLECHAR"},
        {krtWideChar, 2, u"Wide Char", u"NSINGLECHAR", u"NSINGLECHAR"},
        {krtByte, 3, u"Byte", u"BYTE", u"BYTE"},
        {krtWord16, 4, u"Word16", u"WORD", u"WORD"},
        {krtWord32, 5, u"Word32", u"DWORD", u"DWORD"},
        {krtInt8, 6, u"Int8", u"SHORTINT", u"SHORTINT"},
        {krtInt16, 7, u"Int16", u"SMALLINT", u"SMALLINT"},
        {krtInt32, 8, u"Int32", u"INTEGER", u"INTEGER"},
        {krtInt64, 9, u"Int64", u"BIGINT", u"BIGINT"},
        {krtAutoInc, 10, u"AutoInc", u"AUTOINC", u"AUTOINC"},
        {krtSingle, 11, u"Single", u"FLOAT", u"FLOAT"},
        {krtDouble, 12, u"Double", u"DOUBLE PRECISION", u"DOUBLE PRECISION"},
        {krtExtended, 13, u"Extended", u"EXTENDED", u"EXTENDED"},
        {krtCurrency, 14, u"Currency", u"MONEY", u"MONEY"},
        {krtDate, 15, u"Date", u"DATE", u"DATE"},
        {krtTime, 16, u"Time", u"TIME", u"TIME"},
        {krtDateTime, 17, u"DateTime", u"TIMESTAMP", u"TIMESTAMP"},
        {krtInterval, 18, u"Interval", u"", u""},
        {krtBlob, 19, u"BLOB", u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT"},
        {krtBlobMemo, 20, u"BLOB Memo", u"CHARACTER LARGE OBJECT", u"CHARACTER LARGE OBJECT"},
        {krtBlobGraphic, 21, u"BLOB Graphic", u"IMAGE", u"IMAGE"},
        {krtByteArray, 22, u"Byte Array", u"BYTEARRAY", u"BYTEARRAY"},
        {krtShortString, 23, u"ShortString", u"SHORTSTRING", u"SHORTSTRING"},
        {krtNullString, 24, u"NullString", u"CHARACTER", u"CHARACTER VARYING"},
        {krtWideString, 25, u"WideString", u"NATIONAL CHARACTER", u"NATIONAL CHARACTER VARYING"},
        {krtRecRev, 26, u"RecRev", u"RECREV", u"RECREV"},
        {krtGuid, 27, u"GUID", u"GUID", u"GUID"},
        {krtBCD, 28, u"BCD", u"DECIMAL", u"DECIMAL"},
        {krtBlobWideMemo, 29, u"BLOB Wide Memo", u"NATIONAL CHARACTER LARGE OBJECT",
         u"NATIONAL CHARACTER LARGE OBJECT"},
        {krtFmtBCD, 30, u"Formatted BCD", u"DECIMAL", u"DECIMAL"},
    };
    // Pins the one-byte size of the enum, which its uint8_t base gives.
    static_assert(sizeof(TkrFieldType) == 1);
    // A type added to the enum and the count without a row here stops the test at this point.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(krFieldTypeCount));
    for (const Row& r : rows) {
        // Later lines index the tables with r.Type, so this check shows that the index is also the
        // expected number.
        EXPECT_EQ(static_cast<int>(r.Type), r.Ordinal);
        EXPECT_EQ(krFieldTypeNames[r.Type], r.Display) << r.Ordinal;
        EXPECT_EQ(krFieldTypeSqlNames[r.Type].Primary, r.Primary) << r.Ordinal;
        EXPECT_EQ(krFieldTypeSqlNames[r.Type].Secondary, r.Secondary) << r.Ordinal;
    }
}

// Covers primary and secondary names in mixed case, the shared name, the empty name and two
// unknown ones.
TEST(FieldTypes, SqlNameMap) {
    // Both krtBCD and krtFmtBCD carry this name; the scan reaches ordinal 28 before 30.
    EXPECT_EQ(FieldDataTypesMapSQL(u"decimal"), krtBCD);
    EXPECT_EQ(FieldDataTypesMapSQL(u"national character varying"), krtWideString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"NATIONAL CHARACTER"), krtWideString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"Character Varying"), krtNullString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"character"), krtNullString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"Double Precision"), krtDouble);
    // Empty text is a valid name here: it equals the empty names of krtInterval, so nothing is
    // raised.
    EXPECT_EQ(FieldDataTypesMapSQL(u""), krtInterval);
    EXPECT_EQ(ErrorCodeOf([] { FieldDataTypesMapSQL(u"NUMERIC"); }), 8712u);
    // The trailing blank makes it a different name, as the lookup does not trim.
    EXPECT_EQ(ErrorCodeOf([] { FieldDataTypesMapSQL(u"DECIMAL "); }), 8712u);
    // Every primary name maps back to its own type except DECIMAL, which BCD claims first.
    std::set<std::u16string> distinct;
    for (int t = 0; t < krFieldTypeCount; ++t) {
        // Copies of both names of a type go into the set, which therefore counts how many
        // different names the table holds.
        distinct.insert(std::u16string(krFieldTypeSqlNames[t].Primary));
        distinct.insert(std::u16string(krFieldTypeSqlNames[t].Secondary));
        // krtFmtBCD is left out because its name leads to krtBCD.
        if (t != krtFmtBCD) {
            EXPECT_EQ(FieldDataTypesMapSQL(krFieldTypeSqlNames[t].Primary), t);
        }
    }
    // Thirty types have a non-empty primary name, and DECIMAL counts once for two of them, leaving
    // 29. The two VARYING secondaries make 31, and the empty name 32.
    EXPECT_EQ(distinct.size(), 32u);  // 31 distinct names and the empty one
}

// "inout" and "In" together show that whole keywords are compared, not beginnings.
TEST(FieldTypes, ParamTypeKeywords) {
    EXPECT_EQ(krStrToParamType(u"inout"), krptInputOutput);
    EXPECT_EQ(krStrToParamType(u"In"), krptInput);
    EXPECT_EQ(krStrToParamType(u"RESULT"), krptResult);
    // This matches the empty entry 0, while the next word matches none; both ways end in
    // krptUnknown.
    EXPECT_EQ(krStrToParamType(u""), krptUnknown);
    EXPECT_EQ(krStrToParamType(u"BOTH"), krptUnknown);
}

// Checks symmetry and size for same storage, each pair for the other two relations, and then some
// named pairs through the inline accessors.
TEST(FieldTypes, Relations) {
    // Same storage: symmetric, the diagonal and exactly four groups.
    int related = 0;
    for (int a = 0; a < krFieldTypeCount; ++a)
        for (int b = 0; b < krFieldTypeCount; ++b) {
            // Visits each pair in both orders, so one differing element is reported twice. The sum
            // on the next line works as a count because the elements are 0 or 1.
            EXPECT_EQ(krFieldTypeSameStorage[a * 31 + b], krFieldTypeSameStorage[b * 31 + a]);
            related += krFieldTypeSameStorage[a * 31 + b];
        }
    // The diagonal gives 31, and a group of n types adds n * (n - 1) pairs: 6 and 6 for the two
    // groups of three, 2 for the pair and 12 for the four blobs, 57 in all.
    EXPECT_EQ(related, 31 + 6 + 6 + 2 + 12);
    EXPECT_TRUE(krFieldTypesSameStorage(krtAutoInc, krtRecRev));
    EXPECT_TRUE(krFieldTypesSameStorage(krtFmtBCD, krtCurrency));
    // Equal size is not enough: both types take 4 bytes but are not in one group.
    EXPECT_FALSE(krFieldTypesSameStorage(krtInt32, krtWord32));

    // The pairs up to krtInterval are tested in both directions to show that the relation is not
    // symmetric: text takes a wide character, but not the other way round.
    EXPECT_TRUE(krFieldTypesCompatible(krtNullString, krtWideChar));
    EXPECT_FALSE(krFieldTypesCompatible(krtWideChar, krtNullString));
    EXPECT_TRUE(krFieldTypesCompatible(krtInterval, krtDateTime));
    EXPECT_FALSE(krFieldTypesCompatible(krtDateTime, krtInterval));
    EXPECT_TRUE(krFieldTypesCompatible(krtFmtBCD, krtByte));
    // Blobs share storage, yet the memo types join with text and not with krtBlob.
    EXPECT_FALSE(krFieldTypesCompatible(krtBlobMemo, krtBlob));

    // Every row of the compatibility relation, by the groups of types that join each other.
    const std::vector<TkrFieldType> text{krtChar,       krtWideChar,   krtBlobMemo,    krtShortString,
                                         krtNullString, krtWideString, krtBlobWideMemo};
    // Used both as the list of rows and as the list of values each of those rows accepts.
    const std::vector<TkrFieldType> numbers{krtByte,     krtWord16,   krtWord32,  krtInt8,   krtInt16,
                                            krtInt32,    krtInt64,    krtAutoInc, krtSingle, krtDouble,
                                            krtExtended, krtCurrency, krtRecRev,  krtBCD,    krtFmtBCD};
    // Starts with an empty list per type. A type left out below would expect to accept nothing and
    // fail on its own diagonal element, so the groups have to cover all 31 types.
    std::vector<std::vector<TkrFieldType>> accepts(krFieldTypeCount);
    // These accept themselves alone. krtWideChar belongs here as a row, although it is also a
    // value in the text list.
    for (TkrFieldType t : {krtBoolean, krtWideChar, krtDate, krtTime, krtDateTime, krtByteArray, krtGuid})
        accepts[t] = {t};
    for (TkrFieldType t :
         {krtChar, krtBlobMemo, krtShortString, krtNullString, krtWideString, krtBlobWideMemo})
        accepts[t] = text;
    for (TkrFieldType t : numbers) accepts[t] = numbers;
    // Holds two values, whereas krtDateTime above holds just itself.
    accepts[krtInterval] = {krtDateTime, krtInterval};
    accepts[krtBlob] = accepts[krtBlobGraphic] = {krtBlob, krtBlobGraphic};
    for (int a = 0; a < krFieldTypeCount; ++a)
        for (int b = 0; b < krFieldTypeCount; ++b) {
            // Built from membership in the row's list, so missing and surplus entries in the
            // relation are both caught.
            const bool expected = std::find(accepts[a].begin(), accepts[a].end(), b) != accepts[a].end();
            EXPECT_EQ(krFieldTypesCompatible(static_cast<TkrFieldType>(a), static_cast<TkrFieldType>(b)),
                      expected)
                << a << " " << b;
        }

    // The combined relation row by row: the elements for b = 0 .. 30.
    const char* const combined[krFieldTypeCount] = {
        "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "2 2 2 4 5 9 9 9 9 9 9 11 12 13 14 15 16 17 18 19 20 20 22 23 24 25 26 27 28 29 30",
        "3 3 2 4 4 5 7 7 8 9 5 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "4 4 2 4 4 5 8 8 8 9 5 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "5 5 5 5 5 5 9 9 9 9 5 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "8 8 8 8 8 9 6 7 8 9 9 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "8 8 8 8 8 9 7 7 8 9 9 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "8 8 8 8 8 9 8 8 8 9 9 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "9 9 9 9 9 9 9 9 9 9 9 12 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "5 5 5 5 5 5 9 9 9 9 5 12 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "11 11 11 11 11 11 11 11 11 11 11 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 12 29 12",
        "12 12 12 12 12 12 12 12 12 12 12 12 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 12 29 12",
        "13 13 13 13 13 13 13 13 13 13 13 13 13 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 13 29 13",
        "14 14 14 14 14 14 14 14 14 14 14 14 14 14 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "15 15 15 15 15 15 15 15 15 15 15 15 12 13 14 15 17 17 15 19 20 21 22 23 24 25 26 27 28 29 30",
        "16 16 16 16 16 16 16 16 16 16 16 16 12 13 14 17 16 17 16 19 20 21 22 23 24 25 26 27 28 29 30",
        "17 17 17 17 17 17 17 17 17 17 17 17 12 13 14 17 17 17 17 19 20 21 22 23 24 25 26 27 28 29 30",
        "18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 18 27 28 18 30",
        "19 19 19 19 19 19 19 19 19 19 19 19 19 19 19 19 19 19 19 19 20 21 22 19 19 19 19 19 19 29 19",
        "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 29 20",
        "21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21 21",
        "22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22",
        "23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 19 20 21 22 23 24 25 23 23 23 29 23",
        "24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 20 20 21 24 24 25 24 24 24 29 24",
        "25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 29 29 21 22 25 25 25 25 25 29 25",
        "5 5 5 5 5 5 9 9 9 9 9 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27 27",
        "28 28 28 28 28 28 28 28 28 28 28 12 12 13 28 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30",
        "29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29 29",
        "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 15 16 17 18 19 20 21 22 23 24 25 26 27 30 29 30",
    };
    // The row is the column's type and b the joining value's type, and the order counts: a krtByte
    // column with a krtInt8 value gives 7 (krtInt16), the reverse 8 (krtInt32).
    for (int a = 0; a < krFieldTypeCount; ++a) {
        std::istringstream row(combined[a]);
        for (int b = 0; b < krFieldTypeCount; ++b) {
            // If a row has too few numbers, the read fails at its end and leaves -1, which no
            // unsigned element equals.
            int element = -1;
            row >> element;
            EXPECT_EQ(krFieldTypeCombined[a * 31 + b], element) << a << " " << b;
        }
    }
    // Goes through the accessor to check its argument order and its cast back to the enum: row 15,
    // column 16 holds 17, which is krtDateTime.
    EXPECT_EQ(krFieldTypesCombined(krtDate, krtTime), krtDateTime);
    // Row 6, column 5 holds 9: a signed and an unsigned type meet in a wider signed one.
    EXPECT_EQ(krFieldTypesCombined(krtInt8, krtWord32), krtInt64);
    EXPECT_EQ(krFieldTypesCombined(krtByte, krtAutoInc), krtWord32);
    // Neither operand's type results here: row 11, column 28 holds 12.
    EXPECT_EQ(krFieldTypesCombined(krtSingle, krtBCD), krtDouble);
    // A krtGuid column keeps its type whatever value joins it, so its whole row is 27.
    for (int b = 0; b < krFieldTypeCount; ++b) EXPECT_EQ(krFieldTypeCombined[krtGuid * 31 + b], krtGuid);
}

}  // namespace
}  // namespace kr
