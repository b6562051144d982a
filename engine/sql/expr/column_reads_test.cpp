// Column values as the per-row paths read them: integers compared and added straight from the record
// (BETWEEN, comparisons, SUM and AVG), and texts read into the variants the nodes keep from row to row
// (LIKE, SIMILAR TO, SUBSTRING, UPPER, MIN). Every answer is checked against the values themselves, over
// rows that mix NULLs, extremes of each type, and texts longer and shorter than the row before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/dictionary/value_conversion.h"
#include "engine/sql/expr/direct_column.h"
#include "engine/sql/query/select_test_support.h"

namespace kr::test_select {
namespace {

using Value = std::optional<int64_t>;

// One integer column per type, and the values of its rows (nullopt: NULL).
struct IntegerColumn {
    std::u16string Name;
    TkrFieldType Type;
    std::vector<Value> Values;
};

const std::vector<IntegerColumn>& IntegerColumns() {
    static const std::vector<IntegerColumn> columns = {
        {u"b", krtByte, {0, 255, std::nullopt, 7, 128, 1}},
        {u"i8", krtInt8, {-128, 127, -1, std::nullopt, 0, 5}},
        {u"w", krtWord16, {65535, 0, 32768, 40000, std::nullopt, 3}},
        {u"s", krtInt16, {-32768, 32767, std::nullopt, -5, 0, 300}},
        {u"i",
         krtInt32,
         {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, -7, std::nullopt,
          1000}},
        {u"l",
         krtInt64,
         {std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max(),
          (int64_t{1} << 53) + 1, -((int64_t{1} << 53) + 1), 0, std::nullopt}},
        // Word32 above 2^31 reads as a Double: the comparisons take the general path for it.
        {u"u", krtWord32, {0, 4294967295LL, 2147483648LL, std::nullopt, 2147483647LL, 9}},
    };
    return columns;
}

class ColumnReadsTest : public SelectTest {
  protected:
    void FillIntegers() {
        std::vector<Column> columns = {{u"k", krtInt32}};
        for (const IntegerColumn& c : IntegerColumns()) columns.push_back({c.Name, c.Type});
        Create(u"n", columns);
        auto table = Open(u"n");
        for (size_t row = 0; row < IntegerColumns()[0].Values.size(); ++row) {
            std::vector<Variant> values = {Variant(static_cast<int32_t>(row))};
            for (const IntegerColumn& c : IntegerColumns())
                values.push_back(c.Values[row] ? Variant(static_cast<long long>(*c.Values[row]))
                                               : Variant::Null());
            Insert(*table, values);
        }
    }
    // The keys of the rows whose value passes aTest, in key order.
    static std::vector<std::string> Keys(const IntegerColumn& aColumn,
                                         const std::function<bool(int64_t)>& aTest) {
        std::vector<std::string> keys;
        for (size_t row = 0; row < aColumn.Values.size(); ++row)
            if (aColumn.Values[row] && aTest(*aColumn.Values[row])) keys.push_back(std::to_string(row));
        return keys;
    }
    std::vector<std::string> Select(const std::u16string& aWhere) {
        return RunRows(u"SELECT k FROM n WHERE " + aWhere + u" ORDER BY k");
    }
};

std::u16string Text(int64_t aValue) {
    const std::string text = std::to_string(aValue);
    return std::u16string(text.begin(), text.end());
}

TEST_F(ColumnReadsTest, IntegerComparisonsAnswerAsTheValuesDo) {
    FillIntegers();
    for (const IntegerColumn& c : IntegerColumns()) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name));
        // Bounds around the column's own values, so that each operator meets equal, lower and higher
        // values.
        for (const Value& v : c.Values) {
            if (!v) continue;
            const int64_t x = *v;
            const std::u16string lit = Text(x);
            struct Case {
                std::u16string Op;
                std::function<bool(int64_t)> Test;
            };
            const Case cases[] = {
                {u" = ", [x](int64_t a) { return a == x; }}, {u" <> ", [x](int64_t a) { return a != x; }},
                {u" < ", [x](int64_t a) { return a < x; }},  {u" <= ", [x](int64_t a) { return a <= x; }},
                {u" > ", [x](int64_t a) { return a > x; }},  {u" >= ", [x](int64_t a) { return a >= x; }},
            };
            for (const Case& k : cases)
                EXPECT_EQ(Select(c.Name + k.Op + lit), Keys(c, k.Test))
                    << os::Utf16ToUtf8(c.Name + k.Op + lit);
            const std::u16string between = c.Name + u" BETWEEN 0 AND " + lit;
            EXPECT_EQ(Select(between), Keys(c, [x](int64_t a) { return a >= 0 && a <= x; }))
                << os::Utf16ToUtf8(between);
            const std::u16string notBetween = c.Name + u" NOT BETWEEN " + lit + u" AND 300";
            EXPECT_EQ(Select(notBetween), Keys(c, [x](int64_t a) { return !(a >= x && a <= 300); }))
                << os::Utf16ToUtf8(notBetween);
            // NOT over the predicate: a NULL stays out either way.
            const std::u16string negated = u"NOT (" + c.Name + u" BETWEEN " + lit + u" AND " + lit + u")";
            EXPECT_EQ(Select(negated), Keys(c, [x](int64_t a) { return a != x; }))
                << os::Utf16ToUtf8(negated);
            // IN over a list of integers, one with NULL (UNKNOWN where nothing matches, for NOT IN too),
            // and one with a fraction (compared as values, not as integers).
            const std::vector<std::pair<std::u16string, std::function<bool(int64_t)>>> inCases = {
                {u" IN (7, " + lit + u", -1)", [x](int64_t a) { return a == 7 || a == x || a == -1; }},
                {u" NOT IN (0, " + lit + u")", [x](int64_t a) { return a != 0 && a != x; }},
                {u" IN (CAST(NULL AS INTEGER), " + lit + u")", [x](int64_t a) { return a == x; }},
                {u" NOT IN (" + lit + u", CAST(NULL AS INTEGER))", [](int64_t) { return false; }},
                {u" IN (0.5, " + lit + u")", [x](int64_t a) { return a == x; }},
            };
            for (const auto& [predicate, test] : inCases)
                EXPECT_EQ(Select(c.Name + predicate), Keys(c, test)) << os::Utf16ToUtf8(c.Name + predicate);
        }
    }
}

// Two integer columns of a row compared with each other: every pair of widths (Word32, which can read
// as a Double, among them) under each operator answers as the values do, a NULL on either side keeping
// the row out.
TEST_F(ColumnReadsTest, IntegerColumnsComparedWithEachOther) {
    FillIntegers();
    struct Case {
        std::u16string Op;
        bool (*Test)(int64_t, int64_t);
    };
    const Case cases[] = {
        {u" = ", [](int64_t a, int64_t b) { return a == b; }},
        {u" <> ", [](int64_t a, int64_t b) { return a != b; }},
        {u" < ", [](int64_t a, int64_t b) { return a < b; }},
        {u" <= ", [](int64_t a, int64_t b) { return a <= b; }},
        {u" > ", [](int64_t a, int64_t b) { return a > b; }},
        {u" >= ", [](int64_t a, int64_t b) { return a >= b; }},
    };
    for (const IntegerColumn& left : IntegerColumns())
        for (const IntegerColumn& right : IntegerColumns())
            for (const Case& k : cases) {
                std::vector<std::string> expected;
                for (size_t row = 0; row < left.Values.size(); ++row)
                    if (left.Values[row] && right.Values[row] &&
                        k.Test(*left.Values[row], *right.Values[row]))
                        expected.push_back(std::to_string(row));
                const std::u16string where = left.Name + k.Op + right.Name;
                EXPECT_EQ(Select(where), expected) << os::Utf16ToUtf8(where);
            }
}

// The same comparison between the rows of two tables (a join, and a correlated sub-query that compares an
// inner column with an outer one) reads each side from its own table's current record.
TEST_F(ColumnReadsTest, IntegerColumnsOfTwoTablesComparedWithEachOther) {
    FillIntegers();
    Create(u"m", {{u"j", krtInt16}, {u"v", krtInt64}});
    auto table = Open(u"m");
    for (const auto& [j, v] : std::vector<std::pair<int32_t, Variant>>{
             {1, Variant(7)}, {2, Variant::Null()}, {3, Variant(1000)}, {4, Variant(-7)}, {5, Variant(0)}})
        Insert(*table, {Variant(j), v});
    table.reset();
    EXPECT_EQ(RunRows(u"SELECT n.k, m.j FROM n JOIN m ON m.v = n.i ORDER BY n.k, m.j"),
              (std::vector<std::string>{"2,5", "3,4", "5,3"}));
    EXPECT_EQ(RunRows(u"SELECT n.k, m.j FROM n JOIN m ON n.b > m.v AND m.v >= n.s ORDER BY n.k, m.j"),
              (std::vector<std::string>{"0,4", "3,5", "4,1", "4,5"}));
    EXPECT_EQ(RunRows(u"SELECT k, (SELECT COUNT(*) FROM m WHERE m.v < n.i) FROM n ORDER BY k"),
              (std::vector<std::string>{"0,0", "1,4", "2,1", "3,0", "4,0", "5,3"}));
}

TEST_F(ColumnReadsTest, IntegerRangesAtTheLimits) {
    FillIntegers();
    const IntegerColumn& l = IntegerColumns()[5];
    ASSERT_EQ(l.Type, krtInt64);
    const auto all = [](int64_t) { return true; };
    EXPECT_EQ(Select(u"l BETWEEN -9223372036854775807 AND 9223372036854775807"), Keys(l, all));
    EXPECT_EQ(Select(u"l NOT BETWEEN 9223372036854775807 AND -9223372036854775807"), Keys(l, all));
    EXPECT_EQ(Select(u"l BETWEEN 5 AND 4"), std::vector<std::string>{});
    EXPECT_EQ(Select(u"l BETWEEN 9223372036854775807 AND 9223372036854775807"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(Select(u"l NOT BETWEEN -9223372036854775807 AND 0"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(ColumnReadsTest, IntegerComparisonsFollowTheRowsOfEachRun) {
    FillIntegers();
    EXPECT_EQ(Select(u"i BETWEEN -10 AND 10"), (std::vector<std::string>{"2", "3"}));
    // The statement run again over changed rows reads the new values, NULL included.
    auto table = Open(u"n");
    ASSERT_TRUE(table->First());
    table->FieldByName(u"i")->SetValue(Variant(5));
    ASSERT_EQ(table->Update(), 0u);
    ASSERT_TRUE(table->Next());
    ASSERT_TRUE(table->Next());
    table->FieldByName(u"i")->SetValue(Variant::Null());
    ASSERT_EQ(table->Update(), 0u);
    table.reset();
    EXPECT_EQ(Rows(*RunAgain()), (std::vector<std::string>{"0", "3"}));
    EXPECT_EQ(Select(u"i IN (5, 1000, 0)"), (std::vector<std::string>{"0", "5"}));
    table = Open(u"n");
    ASSERT_TRUE(table->First());
    table->FieldByName(u"i")->SetValue(Variant::Null());
    ASSERT_EQ(table->Update(), 0u);
    ASSERT_TRUE(table->Last());
    table->FieldByName(u"i")->SetValue(Variant(3));
    ASSERT_EQ(table->Update(), 0u);
    table.reset();
    EXPECT_EQ(Rows(*RunAgain()), (std::vector<std::string>{}));
}

// FLOAT and DOUBLE columns compared with a number are read straight from the record: each answer is the
// one the values give, and the one the same comparison gives through the variants (the column under a
// double unary minus), NULLs, NaN, signed zeros and values inside the equality tolerance included.
TEST_F(ColumnReadsTest, FloatComparisonsAnswerAsTheVariantsDo) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::optional<double>> values = {std::nullopt, -0.0,  0.0,  0.5, 12499.5, 12500,
                                                       12500.25,     -1e30, 1e30, nan, 3e-11,   2};
    Create(u"f", {{u"k", krtInt32}, {u"sg", krtSingle}, {u"db", krtDouble}});
    auto table = Open(u"f");
    for (size_t row = 0; row < values.size(); ++row) {
        const Variant value = values[row] ? Variant(*values[row]) : Variant::Null();
        Insert(*table, {Variant(static_cast<int32_t>(row)), value, value});
    }
    table.reset();
    const auto select = [this](const std::u16string& aWhere) {
        return RunRows(u"SELECT k FROM f WHERE " + aWhere + u" ORDER BY k");
    };
    struct Case {
        std::u16string Op;
        bool (*Test)(double, double);
    };
    const Case cases[] = {
        {u" = ", [](double a, double b) { return a == b; }},
        {u" <> ", [](double a, double b) { return a != b; }},
        {u" < ", [](double a, double b) { return a < b; }},
        {u" <= ", [](double a, double b) { return a <= b; }},
        {u" > ", [](double a, double b) { return a > b; }},
        {u" >= ", [](double a, double b) { return a >= b; }},
    };
    const std::vector<std::pair<std::u16string, double>> literals = {
        {u"12500", 12500}, {u"0", 0},         {u"-0.0", 0}, {u"12500.25", 12500.25},
        {u"0.5", 0.5},     {u"-1E30", -1e30}, {u"2", 2},    {u"1E-11", 1e-11}};
    for (const std::u16string column : {u"sg", u"db"}) {
        for (const auto& [literal, number] : literals) {
            for (const Case& c : cases) {
                const std::u16string direct = column + c.Op + literal;
                SCOPED_TRACE(os::Utf16ToUtf8(direct));
                const std::vector<std::string> rows = select(direct);
                EXPECT_EQ(rows, select(u"-(-" + column + u")" + c.Op + literal));
                // NaN and the values within the tolerance of the literal answer by the rules of its kind
                // (the comparison above); every other value answers as the numbers do.
                for (size_t row = 0; row < values.size(); ++row) {
                    if (!values[row] || std::isnan(*values[row]) || std::fabs(*values[row] - number) < 1e-9)
                        continue;
                    const double stored = column == u"sg" ? static_cast<float>(*values[row]) : *values[row];
                    const bool listed =
                        std::find(rows.begin(), rows.end(), std::to_string(row)) != rows.end();
                    EXPECT_EQ(listed, c.Test(stored, number)) << "row " << row;
                }
                EXPECT_EQ(std::find(rows.begin(), rows.end(), "0"), rows.end());  // NULL: UNKNOWN
            }
        }
    }
    // BETWEEN with Double and integer bounds, empty ranges and NOT: as through the variants, and as the
    // numbers give it away from NaN and the tolerance.
    const std::vector<std::tuple<std::u16string, double, double>> ranges = {
        {u"0 AND 12500", 0, 12500}, {u"-0.0 AND 0.5", 0, 0.5},  {u"0.5 AND 12500.25", 0.5, 12500.25},
        {u"-1E30 AND 2", -1e30, 2}, {u"12500 AND 0", 12500, 0}, {u"1E-11 AND 1E30", 1e-11, 1e30}};
    for (const std::u16string column : {u"sg", u"db"}) {
        for (const auto& [range, low, high] : ranges) {
            for (const std::u16string negation : {u" ", u" NOT "}) {
                const std::u16string direct = column + negation + u"BETWEEN " + range;
                SCOPED_TRACE(os::Utf16ToUtf8(direct));
                const std::vector<std::string> rows = select(direct);
                EXPECT_EQ(rows, select(u"-(-" + column + u")" + negation + u"BETWEEN " + range));
                for (size_t row = 1; row < values.size(); ++row) {
                    const double stored = column == u"sg" ? static_cast<float>(*values[row]) : *values[row];
                    if (std::isnan(stored) || std::fabs(stored - low) < 1e-9 ||
                        std::fabs(stored - high) < 1e-9)
                        continue;
                    const bool listed =
                        std::find(rows.begin(), rows.end(), std::to_string(row)) != rows.end();
                    EXPECT_EQ(listed, (stored >= low && stored <= high) == (negation == u" "))
                        << "row " << row;
                }
                EXPECT_EQ(std::find(rows.begin(), rows.end(), "0"), rows.end());
            }
        }
    }
    // A run again after the rows changed reads the new values.
    EXPECT_EQ(select(u"db < 0.5"), (std::vector<std::string>{"1", "2", "7", "10"}));
    table = Open(u"f");
    ASSERT_TRUE(table->First());
    table->FieldByName(u"db")->SetValue(Variant(0.25));
    ASSERT_EQ(table->Update(), 0u);
    ASSERT_TRUE(table->Next());
    table->FieldByName(u"db")->SetValue(Variant::Null());
    ASSERT_EQ(table->Update(), 0u);
    table.reset();
    EXPECT_EQ(Rows(*RunAgain()), (std::vector<std::string>{"0", "2", "7", "10"}));
}

// Built-in calls over number columns read each row's stored number as the column's value.
TEST_F(ColumnReadsTest, BuiltinCallsReadEachNumberType) {
    FillIntegers();
    for (const IntegerColumn& c : IntegerColumns()) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name));
        std::vector<std::string> expected;
        for (size_t row = 0; row < c.Values.size(); ++row) {
            const Value& v = c.Values[row];
            // (ABS is left out: its result has the column's type, which cannot hold ABS(-128) and the like.)
            expected.push_back(std::to_string(row) + "," +
                               (v ? std::to_string(*v % 7) + "," + std::to_string(*v) : "<null>,<null>"));
        }
        EXPECT_EQ(RunRows(u"SELECT k, MOD(" + c.Name + u", 7), TOSTRING(" + c.Name + u") FROM n ORDER BY k"),
                  expected);
    }
    Create(u"f", {{u"k", krtInt32}, {u"sg", krtSingle}, {u"db", krtDouble}});
    auto table = Open(u"f");
    Insert(*table, {Variant(1), Variant(-2.5), Variant(-1e300)});
    Insert(*table, {Variant(2), Variant::Null(), Variant(0.125)});
    table.reset();
    EXPECT_EQ(RunRows(u"SELECT k, ABS(sg), ABS(db), CEILING(sg) FROM f ORDER BY k"),
              (std::vector<std::string>{"1,2.5,1E300,-2", "2,<null>,0.125,<null>"}));
}

TEST_F(ColumnReadsTest, SumAndCountOfEachIntegerType) {
    FillIntegers();
    for (const IntegerColumn& c : IntegerColumns()) {
        if (c.Type == krtInt64) continue;  // the sum of its extremes overflows (tested with the counters)
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name));
        int64_t sum = 0, count = 0;
        for (const Value& v : c.Values)
            if (v) sum += *v, ++count;
        const std::vector<std::string> rows =
            RunRows(u"SELECT SUM(" + c.Name + u"), COUNT(" + c.Name + u") FROM n");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], std::to_string(sum) + "," + std::to_string(count));
    }
}

// Texts of different lengths row after row: each row's answer is its own text's.
class TextReadsTest : public SelectTest {
  protected:
    const std::vector<std::optional<std::u16string>> kTexts = {u"a rather long text of a row",
                                                               u"ab",
                                                               std::nullopt,
                                                               u"y",
                                                               u"abcdefghijk",
                                                               u"abc",
                                                               u"x",
                                                               std::nullopt,
                                                               u"second long text of the table"};
    // The table fTable, made anew under the next name.
    void FillTexts(TkrFieldType aType, int32_t aUnits, int32_t aDecimals) {
        fTable = u"x" + std::u16string(1, static_cast<char16_t>(u'0' + fTables++));
        Create(fTable, {{u"k", krtInt32}, {u"t", aType, aUnits, aDecimals}});
        auto table = Open(fTable);
        for (size_t row = 0; row < kTexts.size(); ++row)
            Insert(*table, {Variant(static_cast<int32_t>(row)),
                            kTexts[row] ? Variant(*kTexts[row]) : Variant::Null()});
    }
    // The column's value of each row as SELECT gives it, through aExpression.
    std::vector<std::string> Values(const std::u16string& aExpression) {
        return RunRows(u"SELECT k, " + aExpression + u" FROM " + fTable + u" ORDER BY k");
    }
    std::vector<std::string> Where(const std::u16string& aCondition) {
        return RunRows(u"SELECT k FROM " + fTable + u" WHERE " + aCondition + u" ORDER BY k");
    }
    template <class Make>
    std::vector<std::string> Expected(Make aMake) {
        std::vector<std::string> rows;
        for (size_t row = 0; row < kTexts.size(); ++row)
            rows.push_back(std::to_string(row) + "," + (kTexts[row] ? aMake(*kTexts[row]) : "<null>"));
        return rows;
    }
    std::vector<std::string> Keys(const std::function<bool(const std::u16string&)>& aTest) {
        std::vector<std::string> keys;
        for (size_t row = 0; row < kTexts.size(); ++row)
            if (kTexts[row] && aTest(*kTexts[row])) keys.push_back(std::to_string(row));
        return keys;
    }
    std::u16string fTable;
    int fTables = 0;
};

std::string Narrow(const std::u16string& aText) { return os::Utf16ToUtf8(aText); }

// A stored wide text read in place gives what the copy gives: at an even and at an odd address, filling
// its field (no zero unit) or not, empty, and with a unit whose low or high byte is zero.
TEST(WideTextOfRecord, GivesTheTextTheCopyGives) {
    const std::vector<std::u16string> texts = {u"", u"a", u"abc", u"\u0100\u4e00b", u"full"};
    for (const size_t at : {0u, 1u, 2u}) {
        for (const std::u16string& text : texts) {
            std::vector<uint8_t> bytes(at + 8 + 2, 0xEE);
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), 0);
            for (size_t i = 0; i < text.size(); ++i) {
                bytes[at + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
                bytes[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
            }
            bytes[at + 8] = 'x';  // past the field's 8 bytes: never part of the text
            std::u16string copy, scratch;
            krWideTextFromRecord(copy, bytes.data() + at, 8, 0);
            const std::u16string_view read = krWideTextOfRecord(bytes.data() + at, 8, scratch);
            EXPECT_EQ(std::u16string(read), copy) << "at " << at << ", " << Narrow(text);
            EXPECT_EQ(std::u16string(read), text.substr(0, 4));
        }
    }
}

TEST_F(TextReadsTest, EachRowReadsItsOwnText) {
    for (const TkrFieldType type : {krtNullString, krtWideString}) {
        SCOPED_TRACE(static_cast<int>(type));
        FillTexts(type, 40, 0);
        EXPECT_EQ(Values(u"UPPER(t)"), Expected([](std::u16string s) {
                      for (char16_t& c : s)
                          if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
                      return Narrow(s);
                  }));
        EXPECT_EQ(Values(u"SUBSTRING(t FROM 2 FOR 3)"), Expected([](const std::u16string& s) {
                      return Narrow(s.size() > 1 ? s.substr(1, 3) : u"");
                  }));
        EXPECT_EQ(Where(u"t LIKE 'a%'"),
                  Keys([](const std::u16string& s) { return !s.empty() && s[0] == u'a'; }));
        EXPECT_EQ(Where(u"t LIKE '%e'"),
                  Keys([](const std::u16string& s) { return !s.empty() && s.back() == u'e'; }));
        // NOT, IGNORE CASE and a floating segment on the same rows (NULL rows are neither).
        EXPECT_EQ(Where(u"t NOT LIKE '%a%'"),
                  Keys([](const std::u16string& s) { return s.find(u'a') == std::u16string::npos; }));
        EXPECT_EQ(Where(u"t LIKE '%B%C%' IGNORE CASE"), Keys([](const std::u16string& s) {
                      const size_t b = s.find(u'b');
                      return b != std::u16string::npos && s.find(u'c', b + 1) != std::u16string::npos;
                  }));
        EXPECT_EQ(Where(u"t SIMILAR TO 'b.'"), Keys([](const std::u16string& s) {
                      return s.find(u'b') != std::u16string::npos && s.find(u'b') + 1 < s.size();
                  }));
        EXPECT_EQ(RunRows(u"SELECT MIN(t), MAX(t), COUNT(DISTINCT t) FROM " + fTable),
                  (std::vector<std::string>{"a rather long text of a row,y,7"}));
    }
}

TEST_F(TextReadsTest, FixedLengthTextsArePaddedOnEveryRow) {
    // A padded wide text is searched as its value, not as its stored characters.
    FillTexts(krtWideString, 30, 30);
    EXPECT_EQ(Where(u"t LIKE '%c'"),
              Keys([](const std::u16string& s) { return !s.empty() && s.back() == u'c'; }));
    EXPECT_EQ(Values(u"CHAR_LENGTH(t)"), Expected([](const std::u16string&) { return std::string("30"); }));
    FillTexts(krtNullString, 30, 30);
    // The padded value of each row (30 characters), whatever length the row before had.
    EXPECT_EQ(Values(u"CHAR_LENGTH(t)"), Expected([](const std::u16string&) { return std::string("30"); }));
    EXPECT_EQ(Values(u"SUBSTRING(t FROM 2 FOR 3)"), Expected([](std::u16string s) {
                  s.resize(30, u' ');
                  return Narrow(s.substr(1, 3));
              }));
    // Trailing blanks do not count against LIKE on a padded column.
    EXPECT_EQ(Where(u"t LIKE '%c'"),
              Keys([](const std::u16string& s) { return !s.empty() && s.back() == u'c'; }));
}

}  // namespace
}  // namespace kr::test_select

namespace kr::test_select {
namespace {

// Built-in calls work out once per call site how they read each argument: a plain column is read with
// the locale of its own column; any other argument is asked for its locale on every call.
TEST_F(SelectTest, BuiltinCallsReadEachArgumentWithItsOwnLocale) {
    Run(u"CREATE TABLE c (k INTEGER, tr NVARCHAR(20) COLLATE 'Turkish', en NVARCHAR(20) COLLATE 'English "
        u"(United States)', "
        u"n INTEGER)");
    Run(u"INSERT INTO c VALUES (1, 'istanbul', 'istanbul', -3), (2, NULL, 'Iz', NULL), (3, 'Iz', NULL, 4)");
    const std::vector<std::string> expected = {
        "1,\xC4\xB0STANBUL,ISTANBUL,\xC4\xB0STANBULX,istanbul,3,2,-3",
        "2,<null>,IZ,<null>,iz,<null>,<null>,<null>",
        "3,IZ,<null>,IZX,<null>,4,5,4",
    };
    const std::u16string query =
        u"SELECT k, UPPER(tr), UPPER(en), UPPER(tr || 'x'), LOWER(en), ABS(n), ABS(n + 1), TOSTRING(n) "
        u"FROM c ORDER BY k";
    EXPECT_EQ(RunRows(query), expected);
    // The same call sites on the next execution, after the rows changed.
    Run(u"UPDATE c SET tr = 'iz', n = -n WHERE k = 3");
    Compiled = krCompileSql(query);
    Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
    Compiled->Block().SetDatabase(Proxy.get());
    for (int run = 0; run < 2; ++run) {
        auto result = RunAgain();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Rows(*result), (std::vector<std::string>{expected[0], expected[1],
                                                           "3,\xC4\xB0Z,<null>,\xC4\xB0ZX,<null>,4,3,-4"}))
            << "run " << run;
    }
}

}  // namespace
}  // namespace kr::test_select
