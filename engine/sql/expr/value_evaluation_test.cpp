// Comparisons, arithmetic and CASE evaluated row by row over columns of different integer widths, a
// double and NULLs: the answers are those of the values themselves, overflow is still an error, a CASE
// evaluates only the branch it takes, and no value of one row or one execution shows in the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/query/select_test_support.h"

namespace kr::test_select {
namespace {

class ValueEvaluationTest : public SelectTest {
  protected:
    // k | s (Int16) | i (Int32) | l (Int64) | d (Double)
    void Fill() {
        Create(u"v",
               {{u"k", krtInt32}, {u"s", krtInt16}, {u"i", krtInt32}, {u"l", krtInt64}, {u"d", krtDouble}});
        auto table = Open(u"v");
        const Variant null = Variant::Null();
        Insert(*table, {Variant(1), Variant(1), Variant(1), Variant(2LL), Variant(1.5)});
        Insert(*table, {Variant(2), Variant(-5), Variant(70000), Variant(70001LL), Variant(69999.9)});
        Insert(*table, {Variant(3), null, Variant(3), Variant(3LL), Variant(3.0)});
        Insert(*table, {Variant(4), Variant(7), null, Variant(-9223372036854775807LL), null});
    }
    std::vector<std::string> Where(const std::u16string& aCondition) {
        std::vector<std::string> keys;
        for (const std::string& row : RunRows(u"SELECT k FROM v WHERE " + aCondition + u" ORDER BY k"))
            keys.push_back(row);
        return keys;
    }
};

TEST_F(ValueEvaluationTest, ComparisonsAnswerAsTheValuesDo) {
    Fill();
    struct Case {
        const char16_t* Condition;
        std::vector<std::string> Keys;
    };
    const Case cases[] = {
        {u"s < i", {"2"}},           // Int16 against Int32, NULL on either side unknown
        {u"l = i + 1", {"1", "2"}},  // Int64 against a sum
        {u"i * 2 >= l", {"1", "2", "3"}},
        {u"l - i <> s", {"2"}},
        {u"NOT (s >= i)", {"2"}},
        {u"d > i", {"1"}},  // a double against an integer: no integer shortcut
        {u"d = l - i + 0.5", {"1"}},
        {u"i = 1.5", {}},
        {u"l - 1 < s", {"4"}},  // down to the smallest Int64 without overflow
        {u"s = i OR l = 3", {"1", "3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Where(c.Condition), c.Keys) << os::Utf16ToUtf8(c.Condition);
}

TEST_F(ValueEvaluationTest, IntegerArithmeticStillOverflows) {
    Fill();
    EXPECT_EQ(RunRows(u"SELECT k, s + i, l * 2, i - l, s * i FROM v WHERE k < 4 ORDER BY k"),
              (std::vector<std::string>{"1,2,4,-1,1", "2,69995,140002,-1,-350000", "3,<null>,6,0,<null>"}));
    EXPECT_EQ(RunRows(u"SELECT l - 1, s + l FROM v WHERE k = 4"),
              (std::vector<std::string>{"-9223372036854775808,-9223372036854775800"}));
    for (const char16_t* overflow : {u"SELECT l - 2 FROM v WHERE k = 4", u"SELECT l * l FROM v WHERE k = 4",
                                     u"SELECT -l - l FROM v WHERE k = 4"})
        EXPECT_NE(Error(overflow).find("overflow"), std::string::npos) << os::Utf16ToUtf8(overflow);
}

TEST_F(ValueEvaluationTest, CaseEvaluatesOnlyTheBranchItTakes) {
    Fill();
    // 100 / (i - 1) divides by zero on the first row, whose WHEN comes first.
    EXPECT_EQ(RunRows(u"SELECT k, CASE WHEN i IS NULL THEN 0 WHEN i = 1 THEN 1 ELSE 100 / (i - 1) END FROM v "
                      u"ORDER BY k"),
              (std::vector<std::string>{"1,1", "2,0", "3,50", "4,0"}));
    // The simple form: equality across widths, a NULL operand takes no WHEN, no ELSE gives NULL.
    EXPECT_EQ(RunRows(u"SELECT k, CASE s WHEN 1 THEN 'one' WHEN -5 THEN 'minus' END, "
                      u"CASE l WHEN i + 1 THEN 'next' WHEN 10 / (i - 1) THEN 'x' ELSE 'other' END FROM v "
                      u"ORDER BY k"),
              (std::vector<std::string>{"1,one,next", "2,minus,next", "3,<null>,other", "4,<null>,other"}));
    // Integers of different widths match by value, an integer matches an equal double, NULL matches
    // nothing.
    EXPECT_EQ(
        RunRows(u"SELECT k, CASE i WHEN l - 1 THEN 'a' WHEN 3 THEN 'b' ELSE 'c' END, CASE s WHEN 1.0 "
                u"THEN 'one' WHEN 7 THEN 'seven' END, CASE l WHEN -9223372036854775807 THEN 'min' WHEN i "
                u"THEN 'same' END FROM v ORDER BY k"),
        (std::vector<std::string>{"1,a,one,<null>", "2,a,<null>,<null>", "3,b,<null>,same",
                                  "4,c,seven,min"}));
    EXPECT_NE(Error(u"SELECT CASE WHEN k = 3 THEN 1 / (i - 3) ELSE 0 END FROM v").find("Division by 0"),
              std::string::npos);
}

TEST_F(ValueEvaluationTest, EachExecutionReadsTheRowsAsTheyAreNow) {
    Fill();
    const std::u16string query =
        u"SELECT k, CASE WHEN s < i THEN s + i ELSE l END, i * 3 FROM v WHERE l > i OR s > 0 ORDER BY k";
    EXPECT_EQ(RunRows(query),
              (std::vector<std::string>{"1,2,3", "2,69995,210000", "4,-9223372036854775807,<null>"}));
    Run(u"UPDATE v SET s = s + 10, i = i - 1");
    // Compiled anew, then the same compiled text executed once more.
    for (int run = 0; run < 2; ++run) {
        auto result = run == 0 ? Run(query) : RunAgain();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Rows(*result), (std::vector<std::string>{"1,2,0", "2,70004,209997", "3,3,6",
                                                           "4,-9223372036854775807,<null>"}))
            << "run " << run;
    }
}

// Each result column is read into the same value row after row: a number, a text or NULL of one row must
// not show through in the next, whatever kind the previous row left there.
TEST_F(ValueEvaluationTest, ResultsReadIntoTheSameValueRowAfterRow) {
    Fill();
    EXPECT_EQ(
        RunRows(u"SELECT k, COALESCE(s, i) * 2 - 1, -NULLIF(i, 3), CASE WHEN k = 2 THEN l ELSE i + 1 END, "
                u"-COALESCE(s, l), CASE WHEN s IS NULL THEN 'none' WHEN s < 0 THEN 'negative' END, "
                u"COALESCE(CASE WHEN s < 0 THEN 'negative' END, 'n') || 'x' FROM v ORDER BY k"),
        (std::vector<std::string>{"1,1,-1,2,-1,<null>,nx", "2,-11,-70000,70001,5,negative,negativex",
                                  "3,5,<null>,4,-3,none,nx", "4,13,<null>,<null>,-7,<null>,nx"}));
}

// A parenthesised expression reads through its condition layers into the caller's value: a number, a
// text longer or shorter than the row before, NULL, a unary minus over it, and a comparison taken as a
// value.
TEST_F(ValueEvaluationTest, ParenthesisedExpressionsReadAsTheirValues) {
    Fill();
    EXPECT_EQ(RunRows(u"SELECT k, -(s + i), (i) * 2, -((l)), (CASE WHEN k = 2 THEN 'negative' WHEN k = 3 "
                      u"THEN 'n' END) || '.', (s < i) FROM v ORDER BY k"),
              (std::vector<std::string>{"1,-2,2,-2,<null>,False", "2,-69995,140000,-70001,negative.,True",
                                        "3,<null>,6,-3,n.,<null>",
                                        "4,<null>,<null>,9223372036854775807,<null>,<null>"}));
}

}  // namespace
}  // namespace kr::test_select
