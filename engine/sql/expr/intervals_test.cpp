/*
 * Tests interval literals by building nodes in code and applying them to dates, without parsing
 * any SQL. The helper sets text, fields and sign, and the text is first read when an interval is
 * applied or type-matched, so the syntax tests catch their errors there. Expected dates are day
 * numbers with the time as a fraction. The parameter test changes the statement's value list
 * between calls on one node, and the storage test pins the byte layout.
 */
#include "engine/sql/expr/intervals.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sql/expr/expr_test_support.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

class IntervalTest : public test_expr::ExprFixture {
  protected:
    TkrSqlIntervalLiteral& Interval(std::u16string_view aText, TkrSqlIntervalDef aStart,
                                    TkrSqlIntervalDef aEnd = iUnspec, bool aNegated = false) {
        // The vector holds pointers, so a returned reference stays valid when a later call makes
        // the vector grow.
        Nodes.push_back(std::make_unique<TkrSqlIntervalLiteral>(&Statement));
        auto& lit = *Nodes.back();
        lit.SetValueStr(aText);
        lit.SetStartDef(aStart);
        lit.SetEndDef(aEnd);
        lit.SetNegated(aNegated);
        return lit;
    }
    // Builds a day number plus a fraction of a day: 03:04 is 184 minutes, so it adds 184/1440,
    // about 0.1278.
    static double At(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
        return os::EncodeDate(y, m, d) + os::EncodeTime(h, n, s, ms);
    }
    std::vector<std::unique_ptr<TkrSqlIntervalLiteral>> Nodes;
};

TEST_F(IntervalTest, FormsAndCalendarArithmetic) {
    struct Case {
        std::u16string text;
        TkrSqlIntervalDef start, end;
        bool subtract;
        double from, expected;
    };
    // The first and third cases land on days that do not exist: January 31 plus one month becomes
    // February 29 in leap year 2024, and February 29 minus one year becomes February 28, 2023. The
    // 23:00 case carries past midnight. The '1.005' case tells a decimal fraction from a
    // millisecond count, as it must give 5 ms.
    const Case cases[] = {
        {u"'1'", iMonth, iUnspec, false, At(2024, 1, 31), At(2024, 2, 29)},
        {u"'1'", iDay, iUnspec, false, At(2024, 1, 31), At(2024, 2, 1)},
        {u"'1'", iYear, iUnspec, true, At(2024, 2, 29), At(2023, 2, 28)},
        {u"'1-2'", iYear, iMonth, false, At(2024, 1, 15), At(2025, 3, 15)},
        {u"'2 03:04'", iDay, iMinute, false, At(2024, 1, 1), At(2024, 1, 3, 3, 4)},
        {u"'2 3'", iDay, iHour, false, At(2024, 1, 1), At(2024, 1, 3, 3)},
        {u"'1 02:03:04.5'", iDay, iSecond, false, At(2024, 1, 1), At(2024, 1, 2, 2, 3, 4, 500)},
        {u"'1:30'", iHour, iMinute, false, At(2024, 1, 1, 23), At(2024, 1, 2, 0, 30)},
        {u"'1:02:03'", iHour, iSecond, true, At(2024, 1, 1, 1, 2, 3), At(2024, 1, 1)},
        {u"'90'", iMinute, iUnspec, false, At(2024, 1, 1), At(2024, 1, 1, 1, 30)},
        {u"'1:15.25'", iMinute, iSecond, false, At(2024, 1, 1), At(2024, 1, 1, 0, 1, 15, 250)},
        {u"'1.5'", iSecond, iUnspec, false, At(2024, 1, 1), At(2024, 1, 1, 0, 0, 1, 500)},
        {u"'1.005'", iSecond, iUnspec, false, At(2024, 1, 1), At(2024, 1, 1, 0, 0, 1, 5)},
        {u"' 7 '", iDay, iUnspec, false, At(2024, 1, 1), At(2024, 1, 8)},
    };
    for (const Case& c : cases) {
        auto& lit = Interval(c.text, c.start, c.end);
        const double result =
            c.subtract ? lit.SubtractIntervalFrom(&Context, c.from) : lit.AddIntervalTo(&Context, c.from);
        // The tolerance of 1e-9 day is about 0.09 ms, so rounding in the sums passes while an
        // error of one millisecond still fails.
        EXPECT_NEAR(result, c.expected, 1e-9) << std::string(c.text.begin(), c.text.end());
    }
    // A negated interval subtracts on every application and never changes.
    auto& minusDay = Interval(u"'1'", iDay, iUnspec, true);
    // Three rounds on one node would show a sign or count that was changed by applying it; each
    // must give January 9.
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(minusDay.AddIntervalTo(&Context, At(2024, 1, 10)), At(2024, 1, 9));
    EXPECT_EQ(minusDay.ToString(), u" INTERVAL - '1' DAY");
    EXPECT_EQ(Interval(u"'1-2'", iYear, iMonth).ToString(), u" INTERVAL '1-2' YEAR TO MONTH");
}

TEST_F(IntervalTest, SyntaxErrors) {
    struct Case {
        std::u16string text;
        TkrSqlIntervalDef start, end;
        std::u16string error;
    };
    const std::u16string prefix = u"Error in statement: Syntax error in interval literal";
    // A bare prefix marks a field pair that is refused as a whole, such as MONTH TO DAY or an end
    // field larger than the start. For '1:2:3' as MINUTE TO SECOND the split is at the first
    // colon, so "2:3" is reported as the bad number.
    const Case cases[] = {
        {u"'2'", iDay, iHour, prefix + u": \" \" expected."},
        {u"'2'", iYear, iMonth, prefix + u": \"-\" expected"},
        {u"'2 3'", iDay, iMinute, prefix + u": \":\" expected."},
        {u"'0:05'", iSecond, iUnspec, prefix + u"Use \".\" to specify milliseconds."},
        {u"'1'", iMonth, iDay, prefix},
        {u"'1'", iUnspec, iUnspec, prefix},
        {u"'1'", iSecond, iMinute, prefix},
        // Inner signs and stray separators are refused rather than skipped.
        {u"'-1'", iDay, iUnspec, prefix + u": invalid number \"-1\"."},
        {u"'1-2'", iYear, iUnspec, prefix + u": invalid number \"1-2\"."},
        {u"'1:2:3'", iMinute, iSecond, prefix + u": invalid number \"2:3\"."},
        {u"'99999999999'", iDay, iUnspec, prefix + u": invalid number \"99999999999\"."},
        {u"'1x'", iDay, iUnspec, u"Invalid character in interval literal:x"},
    };
    for (const Case& c : cases) {
        auto& lit = Interval(c.text, c.start, c.end);
        EXPECT_EQ(ErrorOf([&] { lit.AddIntervalTo(&Context, At(2024, 1, 1)); }), c.error)
            << std::string(c.text.begin(), c.text.end());
    }
    auto& lit = Interval(u"'1'", iDay);
    EXPECT_NE(ErrorOf([&] { lit.MatchType(&Context, krtTime); }).find(u"Type mismatch"),
              std::u16string::npos);
    // Passes simply by not throwing, since krtDateTime is an accepted type.
    lit.MatchType(&Context, krtDateTime);
}

TEST_F(IntervalTest, ParameterAmountIsReadAtEveryExecution) {
    TkrSqlParameterValues values;
    Statement.Values = &values;
    auto& lit = Interval(u"", iDay);
    // The node takes ownership of the marker, whose value then stands in for the empty text set
    // above.
    lit.SetFactor(std::make_unique<TkrSqlFacParm>(&lit));
    values.Add(Variant(u"2"), krtWideString);
    EXPECT_EQ(lit.AddIntervalTo(&Context, At(2024, 1, 1)), At(2024, 1, 3));
    // Clearing first puts the next value at index 0 again, where this marker reads. Text and
    // integer amounts must both work.
    values.Clear();
    values.Add(Variant(5), krtInt32);
    EXPECT_EQ(lit.AddIntervalTo(&Context, At(2024, 1, 1)), At(2024, 1, 6));
    values.Clear();
    values.Add(Variant::Null(), krtInt32);
    // A NULL amount leaves the date unchanged for a single-field interval.
    EXPECT_EQ(lit.AddIntervalTo(&Context, At(2024, 1, 1)), At(2024, 1, 1));
    // A copy keeps the parameter.
    const auto clone = lit.Clone(&Statement);
    auto& copy = static_cast<TkrSqlIntervalLiteral&>(*clone);
    ASSERT_NE(copy.Factor(), nullptr);
    EXPECT_EQ(copy.Factor()->ParmIndex(), 0);
    values.Clear();
    values.Add(Variant(u"1"), krtWideString);
    EXPECT_EQ(copy.AddIntervalTo(&Context, At(2024, 1, 1)), At(2024, 1, 2));
    EXPECT_EQ(ErrorOf([&] { test_expr::StreamOf(lit); }), u":-style parameter references cannot be streamed");
    // A two-field interval over a NULL parameter fails with its separator error.
    auto& hours = Interval(u"", iDay, iHour);
    hours.SetFactor(std::make_unique<TkrSqlFacParm>(&hours));
    values.Clear();
    values.Add(Variant(u"1"), krtWideString);
    values.Add(Variant::Null(), krtWideString);
    EXPECT_EQ(ErrorOf([&] { hours.AddIntervalTo(&Context, At(2024, 1, 1)); }),
              u"Error in statement: Syntax error in interval literal: \" \" expected.");
}

TEST_F(IntervalTest, StoredForm) {
    auto& lit = Interval(u"'1:30'", iHour, iMinute, true);
    const auto bytes = test_expr::StreamOf(lit);
    const auto loaded = test_expr::ReadBack(bytes, &Statement);
    // The layout is four bytes of end field (5, iMinute), four of start field (4, iHour), a
    // four-byte length of 6, the six characters of '1:30' with quotes, and one sign byte: 19 in
    // all.
    EXPECT_TRUE(loaded->Equals(lit));
    // After the frame: end field, start field, the text as a long string, the sign.
    const std::vector<uint8_t> fields = {5, 0, 0,    0,   4,   0,   0,   0,    6, 0,
                                         0, 0, '\'', '1', ':', '3', '0', '\'', 1};
    ASSERT_GE(bytes.size(), fields.size());
    // Compares the tail alone, so the frame before the fields may change size without breaking
    // this check.
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(fields.size()), bytes.end()),
              fields);
    std::vector<uint8_t> bad = bytes;
    const size_t endField = bytes.size() - fields.size();
    // Overwrites the low byte of the end field with 9, which lies beyond iSecond (6), so loading
    // must refuse it.
    std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(endField), 1, uint8_t{9});
    EXPECT_EQ(ErrorOf([&] { test_expr::ReadBack(bad, &Statement); }),
              u"Invalid field in a stored interval literal");
}

}  // namespace
}  // namespace kr
