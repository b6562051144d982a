#include "engine/sql/expr/string_functions.h"

#include <gtest/gtest.h>

#include "platform/date_time.h"

namespace kr {
namespace {

using os::Variant;

TEST(StringFunctions, Position) {
    auto pos = [](const Variant& a, const Variant& b) { return krSqlPosition(a, b); };
    EXPECT_EQ(pos(Variant::FromString(u""), Variant::FromString(u"abc")).AsInt32(), 1);
    EXPECT_EQ(pos(Variant::FromString(u"x"), Variant::FromString(u"abc")).AsInt32(), 0);
    EXPECT_EQ(pos(Variant::FromString(u"b"), Variant::FromString(u"abc")).AsInt32(), 2);
    EXPECT_EQ(pos(Variant::FromString(u"B"), Variant::FromString(u"abc")).AsInt32(), 0);
    EXPECT_TRUE(pos(Variant::Null(), Variant::FromString(u"abc")).IsNull());
    EXPECT_TRUE(pos(Variant::FromString(u"a"), Variant::Null()).IsNull());
}

TEST(StringFunctions, SubstringForms) {
    struct Case {
        TkrSubstringSpec spec;
        const char16_t* result;
    };
    const Case cases[] = {
        {{2, dirLeft, true, 3, false, dirLeft}, u"bcd"},  // FROM 2 FOR 3
        {{0, dirLeft, true, 2, false, dirLeft}, u"a"},    // FROM 0 FOR 2
        {{-1, dirLeft, false, 0, false, dirLeft}, u"abcdef"},
        {{5, dirLeft, true, -1, false, dirLeft}, u""},         // FROM 5 FOR -1
        {{10, dirLeft, false, 0, false, dirLeft}, u""},        // FROM 10
        {{2, dirRight, false, 0, false, dirRight}, u"abcde"},  // FROM RIGHT 2
        {{2, dirRight, true, 3, false, dirRight}, u"cde"},     // FROM RIGHT 2 FOR 3
        {{2, dirRight, true, 3, false, dirLeft}, u"ef"},       // FROM RIGHT 2 FOR LEFT 3
        {{2, dirLeft, true, 4, true, dirLeft}, u"bcd"},        // FROM 2 TO 4
        {{5, dirLeft, true, 2, false, dirRight}, u"de"},       // FROM 5 FOR RIGHT 2
        {{1, dirLeft, true, 2, true, dirRight}, u"abcde"},     // FROM 1 TO RIGHT 2
        {{INT64_MAX, dirLeft, true, INT64_MAX, false, dirLeft}, u""},
        {{INT64_MIN, dirRight, true, INT64_MAX, false, dirRight}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.Start);
        EXPECT_EQ(krSubstring(u"abcdef", c.spec), c.result);
    }
}

TEST(StringFunctions, OverlayAndTrim) {
    EXPECT_EQ(krOverlay(u"abcdef", u"XY", {3, dirLeft, false, 0, false, dirLeft}), u"abXYef");
    EXPECT_EQ(krOverlay(u"abcdef", u"XY", {3, dirLeft, true, 0, false, dirLeft}), u"abXYcdef");
    EXPECT_EQ(krOverlay(u"abc", u"XY", {9, dirLeft, false, 0, false, dirLeft}), u"abcXY");
    EXPECT_EQ(krTrim(u"  a  ", u' ', ltbBoth), u"a");
    EXPECT_EQ(krTrim(u"xxaxx", u'x', ltbLeading), u"axx");
    EXPECT_EQ(krTrim(u"xxaxx", u'x', ltbTrailing), u"xxa");
    EXPECT_EQ(krTrim(u"xxxx", u'x', ltbBoth), u"");
}

TEST(StringFunctions, Extract) {
    const Variant jan1 = Variant::FromDate(os::EncodeDate(2021, 1, 1));
    EXPECT_EQ(krSqlExtract(edISOWeek, jan1).AsInt32(), 53);
    EXPECT_EQ(krSqlExtract(edISOYear, jan1).AsInt32(), 2020);
    EXPECT_EQ(krSqlExtract(edISODOW, jan1).AsInt32(), 5);  // a Friday
    EXPECT_EQ(krSqlExtract(edDOY, Variant::FromDate(os::EncodeDate(2024, 12, 31))).AsInt32(), 366);
    for (int month = 1; month <= 12; ++month)
        EXPECT_EQ(krSqlExtract(edQuarter, Variant::FromDate(os::EncodeDate(2024, month, 15))).AsInt32(),
                  (month - 1) / 3 + 1);
    EXPECT_DOUBLE_EQ(krSqlExtract(edSecond, Variant::FromDate(os::EncodeTime(10, 20, 30, 500))).AsDouble(),
                     30.5);
    // 2024-09-30 is a Monday whose Thursday is 3 October: the first week of October.
    const Variant sep30 = Variant::FromDate(os::EncodeDate(2024, 9, 30));
    EXPECT_EQ(krSqlExtract(edISOMonth, sep30).AsInt32(), 10);
    EXPECT_EQ(krSqlExtract(edISOWOM, sep30).AsInt32(), 1);
    EXPECT_EQ(krSqlExtract(edISODOM, sep30).AsInt32(), 1);
    EXPECT_TRUE(krSqlExtract(edYear, Variant::Null()).IsNull());
    EXPECT_EQ(krSqlExtract(edYear, jan1).Type(), os::varWord);
}

}  // namespace
}  // namespace kr
