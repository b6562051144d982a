#include "engine/dictionary/field_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "engine/dictionary/core_descriptor_test_fixture.h"

namespace kr {
namespace {

using namespace testing;

struct SetupCase {
    TkrFieldType Type;
    int32_t Units, DecPl;
    bool Required;
    int32_t ExpUnits, ExpDecPl, ExpLength;
    bool ExpRequired;
};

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
        int32_t units = c.Units, decPl = c.DecPl, length = -1;
        bool required = c.Required;
        krSetupFieldType(c.Type, units, decPl, required, length);
        SCOPED_TRACE(std::string(krFieldTypeShortName(c.Type).begin(), krFieldTypeShortName(c.Type).end()) +
                     " units " + std::to_string(c.Units) + " decimals " + std::to_string(c.DecPl));
        EXPECT_EQ(units, c.ExpUnits);
        EXPECT_EQ(decPl, c.ExpDecPl);
        EXPECT_EQ(length, c.ExpLength);
        EXPECT_EQ(required, c.ExpRequired);
    }
}

TEST(FieldTypes, SetupOfUnknownTypeLeavesEverything) {
    int32_t units = 7, decPl = 3, length = 99;
    bool required = true;
    krSetupFieldType(31, units, decPl, required, length);
    EXPECT_EQ(units, 7);
    EXPECT_EQ(decPl, 3);
    EXPECT_EQ(length, 99);
    EXPECT_TRUE(required);
}

TEST(FieldTypes, NamesAndValueNames) {
    EXPECT_EQ(krFieldTypeNames[krtBoolean], u"Boolean");
    EXPECT_EQ(krFieldTypeNames[krtWideChar], u"Wide Char");
    EXPECT_EQ(krFieldTypeNames[krtFmtBCD], u"Formatted BCD");
    EXPECT_EQ(krFieldTypeValueNames[krtBlobWideMemo], u"krtBlobWideMemo");
    EXPECT_EQ(krFieldTypeShortName(krtInt32), u"Int32");
    EXPECT_EQ(krFieldTypeShortName(krtShortString), u"ShortString");
    std::set<std::u16string_view> valueNames(std::begin(krFieldTypeValueNames),
                                             std::end(krFieldTypeValueNames));
    EXPECT_EQ(valueNames.size(), 31u);
    for (int t = 0; t < krFieldTypeCount; ++t) {
        TkrFieldType found;
        ASSERT_TRUE(krFieldTypeFromValueName(krFieldTypeValueNames[t], found));
        EXPECT_EQ(found, t);
    }
    TkrFieldType found;
    EXPECT_FALSE(krFieldTypeFromValueName(u"krtint32", found));  // written exactly, compared exactly
    EXPECT_FALSE(krFieldTypeFromValueName(u"krtVarChar", found));
}

TEST(FieldTypes, SqlNameMap) {
    EXPECT_EQ(FieldDataTypesMapSQL(u"decimal"), krtBCD);
    EXPECT_EQ(FieldDataTypesMapSQL(u"national character varying"), krtWideString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"NATIONAL CHARACTER"), krtWideString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"Character Varying"), krtNullString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"character"), krtNullString);
    EXPECT_EQ(FieldDataTypesMapSQL(u"Double Precision"), krtDouble);
    EXPECT_EQ(FieldDataTypesMapSQL(u""), krtInterval);
    EXPECT_EQ(ErrorCodeOf([] { FieldDataTypesMapSQL(u"NUMERIC"); }), 8712u);
    EXPECT_EQ(ErrorCodeOf([] { FieldDataTypesMapSQL(u"DECIMAL "); }), 8712u);
    // Every primary name maps back to its own type except DECIMAL, which BCD claims first.
    std::set<std::u16string> distinct;
    for (int t = 0; t < krFieldTypeCount; ++t) {
        distinct.insert(std::u16string(krFieldTypeSqlNames[t].Primary));
        distinct.insert(std::u16string(krFieldTypeSqlNames[t].Secondary));
        if (t != krtFmtBCD) {
            EXPECT_EQ(FieldDataTypesMapSQL(krFieldTypeSqlNames[t].Primary), t);
        }
    }
    EXPECT_EQ(distinct.size(), 32u);  // 31 distinct names and the empty one
}

TEST(FieldTypes, ParamTypeKeywords) {
    EXPECT_EQ(krStrToParamType(u"inout"), krptInputOutput);
    EXPECT_EQ(krStrToParamType(u"In"), krptInput);
    EXPECT_EQ(krStrToParamType(u"RESULT"), krptResult);
    EXPECT_EQ(krStrToParamType(u""), krptUnknown);
    EXPECT_EQ(krStrToParamType(u"BOTH"), krptUnknown);
}

TEST(FieldTypes, Relations) {
    // Same storage: symmetric, the diagonal and exactly four groups.
    int related = 0;
    for (int a = 0; a < krFieldTypeCount; ++a)
        for (int b = 0; b < krFieldTypeCount; ++b) {
            EXPECT_EQ(krFieldTypeSameStorage[a * 31 + b], krFieldTypeSameStorage[b * 31 + a]);
            related += krFieldTypeSameStorage[a * 31 + b];
        }
    EXPECT_EQ(related, 31 + 6 + 6 + 2 + 12);
    EXPECT_TRUE(krFieldTypesSameStorage(krtAutoInc, krtRecRev));
    EXPECT_TRUE(krFieldTypesSameStorage(krtFmtBCD, krtCurrency));
    EXPECT_FALSE(krFieldTypesSameStorage(krtInt32, krtWord32));

    EXPECT_TRUE(krFieldTypesCompatible(krtNullString, krtWideChar));
    EXPECT_FALSE(krFieldTypesCompatible(krtWideChar, krtNullString));
    EXPECT_TRUE(krFieldTypesCompatible(krtInterval, krtDateTime));
    EXPECT_FALSE(krFieldTypesCompatible(krtDateTime, krtInterval));
    EXPECT_TRUE(krFieldTypesCompatible(krtFmtBCD, krtByte));
    EXPECT_FALSE(krFieldTypesCompatible(krtBlobMemo, krtBlob));

    EXPECT_EQ(krFieldTypesCombined(krtDate, krtTime), krtDateTime);
    EXPECT_EQ(krFieldTypesCombined(krtInt8, krtWord32), krtInt64);
    EXPECT_EQ(krFieldTypesCombined(krtByte, krtAutoInc), krtWord32);
    EXPECT_EQ(krFieldTypesCombined(krtSingle, krtBCD), krtDouble);
    for (int b = 0; b < krFieldTypeCount; ++b) EXPECT_EQ(krFieldTypeCombined[krtGuid * 31 + b], krtGuid);
}

}  // namespace
}  // namespace kr
