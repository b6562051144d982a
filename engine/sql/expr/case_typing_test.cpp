/*
 * Checks the typing and equality rules directly on type codes, shapes and variants, without
 * building any SQL expression. The expected values pin down results that depend on argument order,
 * so a change to the type table or to a fold shows up here.
 */
#include "engine/sql/expr/case_typing.h"

#include <gtest/gtest.h>

#include "engine/sql/expr/expr_test_support.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

TEST(CaseTyping, ResultTypesCombineInWrittenOrder) {
    struct Case {
        std::vector<TkrFieldType> results;
        TkrFieldType type;
    };
    // The empty list checks the Boolean default, and the three dates make the fold run twice.
    // Int64 then Single expects Double, not Single, as the table has it.
    const Case cases[] = {
        {{}, krtBoolean},
        {{krtByte, krtByte}, krtWord16},
        {{krtInt8, krtByte}, krtInt32},
        {{krtInt64, krtSingle}, krtDouble},
        {{krtSingle, krtBCD}, krtDouble},
        {{krtBCD, krtCurrency}, krtBCD},
        {{krtCurrency, krtRecRev}, krtRecRev},
        {{krtChar, krtWideChar}, krtWideChar},
        {{krtWideString, krtBlobMemo}, krtBlobWideMemo},
        {{krtNullString, krtShortString}, krtNullString},
        {{krtInterval, krtDateTime}, krtInterval},
        {{krtBlob, krtBlobGraphic}, krtBlobGraphic},
        {{krtBlobGraphic, krtBlob}, krtBlobGraphic},
        {{krtDate, krtDate, krtDate}, krtDate},
    };
    for (const Case& c : cases) EXPECT_EQ(krCaseResultType(c.results), c.type) << c.results.size();
    const std::u16string mismatch = u"Error: Type mismatch between cases in CASE statement";
    // Several pairs are accepted pairs turned round: Char then WideChar and Interval then DateTime
    // combine, but not the reverse.
    for (const std::vector<TkrFieldType>& refused :
         std::vector<std::vector<TkrFieldType>>{{krtChar, krtInt32},
                                                {krtInt32, krtChar},
                                                {krtWideChar, krtChar},
                                                {krtDateTime, krtInterval},
                                                {krtDate, krtDateTime},
                                                {krtBoolean, krtInt8},
                                                {krtGuid, krtNullString}})
        EXPECT_EQ(ErrorOf([&] { krCaseResultType(refused); }), mismatch);
}

// Size and decimals are merged separately from the type: 4 and 10 give size 10, 0 and 2 give 2
// decimals.
TEST(CaseTyping, CoalesceShape) {
    TkrSqlTypeShape s = krCoalesceShape({{krtInt32, 4, 0}, {krtFmtBCD, 10, 2}}, false);
    EXPECT_EQ(s.Type, krtFmtBCD);
    EXPECT_EQ(s.Size, 10);
    EXPECT_EQ(s.Decimals, 2);
    s = krCoalesceShape({{krtNullString, 5, 0}, {krtWideString, 20, 0}}, false);
    EXPECT_EQ(s.Type, krtWideString);
    EXPECT_EQ(s.Size, 20);
    // A number followed by a text takes the text's type.
    EXPECT_EQ(krCoalesceShape({{krtInt32, 4, 0}, {krtNullString, 10, 0}}, false).Type, krtNullString);
    // Under strict types the change to Double replaces 20 and 4 by 8 and 0; merging would have
    // kept the larger figures.
    s = krCoalesceShape({{krtFmtBCD, 20, 4}, {krtDouble, 8, 0}}, true);  // strict: the argument's shape
    EXPECT_EQ(s.Type, krtDouble);
    EXPECT_EQ(s.Size, 8);
    EXPECT_EQ(s.Decimals, 0);
    EXPECT_EQ(krCoalesceShape({}, false).Type, krtBoolean);
}

// The numeric pairs take different paths: Int32 with Double goes through the general comparison,
// Int16 with Int64 through the integer shortcut.
TEST(CaseTyping, SqlEqualityMatchesNoNull) {
    EXPECT_FALSE(krSqlValuesEqual(Variant::Null(), Variant::Null()));
    EXPECT_FALSE(krSqlValuesEqual(Variant::Null(), Variant::FromInt32(1)));
    EXPECT_TRUE(krSqlValuesEqual(Variant::FromInt32(3), Variant::FromDouble(3.0)));
    EXPECT_TRUE(krSqlValuesEqual(Variant::FromInt16(3), Variant::FromInt64(3)));
    EXPECT_FALSE(krSqlValuesEqual(Variant::FromString(u"a"), Variant::FromString(u"A")));
    EXPECT_TRUE(krSqlValuesEqual(Variant::FromString(u"ab"), Variant::FromString(u"ab")));
    // A text that is no number must give false here, not an exception.
    EXPECT_FALSE(krSqlValuesEqual(Variant::FromString(u"abc"), Variant::FromInt32(3)));
}

}  // namespace
}  // namespace kr
