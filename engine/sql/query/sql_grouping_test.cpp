// Grouped and aggregated SELECTs from SQL text: groups and their aggregates, HAVING, the selection
// checks, the COUNT(*) and MIN/MAX shortcuts and their records read, and grouping under a collation.
#include "engine/sql/query/sql_grouping.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/query/select_test_support.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

// g(k INT, v INT, s VARCHAR(8)) with NULLs among the group values.
class GroupingTest : public SelectTest {
  protected:
    void FillG() {
        Create(u"g", {{u"k", krtInt32}, {u"v", krtInt32}, {u"s", krtNullString, 8}});
        auto g = Open(u"g");
        const Variant null = Variant::Null();
        for (auto [k, v, s] :
             std::vector<std::tuple<Variant, Variant, Variant>>{{Variant(2), Variant(5), Variant(u"b")},
                                                                {null, Variant(1), Variant(u"a")},
                                                                {Variant(1), Variant(10), Variant(u"a")},
                                                                {Variant(2), Variant(7), null},
                                                                {null, Variant(2), Variant(u"b")},
                                                                {Variant(1), null, Variant(u"a")},
                                                                {Variant(2), Variant(3), Variant(u"b")}})
            Insert(*g, {k, v, s});
    }
    // h(k INT) with the rows 2 and 5: a column named as the group column of g.
    void FillH() {
        Create(u"h", {{u"k", krtInt32}});
        auto h = Open(u"h");
        for (int k : {2, 5}) Insert(*h, {Variant(k)});
    }
};

TEST_F(GroupingTest, GroupsAggregateTheirRows) {
    FillG();
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        // The NULL keys form one group of their own.
        {u"SELECT k, COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v) FROM g GROUP BY k ORDER BY k",
         {"<null>,2,2,3,1,2", "1,2,1,10,10,10", "2,3,3,15,3,7"}},
        {u"SELECT k, AVG(v) FROM g GROUP BY k ORDER BY 1", {"<null>,1", "1,10", "2,5"}},
        {u"SELECT s, AVG(v) FROM g WHERE v IS NULL OR v = 7 GROUP BY s ORDER BY 1", {"<null>,7", "a,<null>"}},
        {u"SELECT s, k, COUNT(*) FROM g GROUP BY s, k ORDER BY s, k",
         {"<null>,2,1", "a,<null>,1", "a,1,2", "b,<null>,1", "b,2,2"}},
        {u"SELECT k, COUNT(DISTINCT s) FROM g GROUP BY k ORDER BY k", {"<null>,2", "1,1", "2,1"}},
        {u"SELECT k, COUNT(*) FROM g GROUP BY k HAVING COUNT(*) > 2", {"2,3"}},
        {u"SELECT k, SUM(v) FROM g GROUP BY k HAVING k >= 1 AND SUM(v) < 12", {"1,10"}},
        // NULLs stay at the top in both directions unless NULLS LAST says otherwise.
        {u"SELECT k * 10 AS t, MAX(v) - MIN(v) AS r FROM g WHERE v > 1 GROUP BY k ORDER BY t DESC",
         {"<null>,0", "20,4", "10,0"}},
        {u"SELECT k, COUNT(*) FROM g WHERE 1 = 0 GROUP BY k", {}},
        // In WHERE a sub-query sees single rows: any column of them will do.
        {u"SELECT k, COUNT(*) FROM g WHERE EXISTS (SELECT * FROM g x WHERE x.v = g.v + 1) GROUP BY k",
         {"<null>,2"}},
        {u"SELECT TOP 1 k, COUNT(*) FROM g GROUP BY k ORDER BY 2 DESC, 1", {"2,3"}},
        // Expressions over group columns and aggregates.
        {u"SELECT k + 1, COUNT(*) + k FROM g GROUP BY k ORDER BY 1", {"<null>,<null>", "2,3", "3,5"}},
        {u"SELECT CASE WHEN k > 1 THEN 'hi' ELSE 'lo' END, SUM(v) FROM g GROUP BY k ORDER BY 2",
         {"lo,3", "lo,10", "hi,15"}},
        {u"SELECT k FROM g GROUP BY k HAVING ABS(SUM(v) - 12) < 4 AND k + 1 > 0 ORDER BY k", {"1", "2"}},
        // A correlated sub-query sees each group's values.
        {u"SELECT k, (SELECT COUNT(*) FROM g x WHERE x.k = g.k) AS n FROM g GROUP BY k ORDER BY k",
         {"<null>,0", "1,2", "2,3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(GroupingTest, AggregatesWithoutGroupingGiveOneRow) {
    FillG();
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT COUNT(*), COUNT(k), SUM(v), MIN(s), MAX(s) FROM g", {"7,5,28,a,b"}},
        {u"SELECT COUNT(*) + 1 AS n, MAX(v) * 2 FROM g WHERE k = 2", {"4,14"}},
        // A WHERE that holds for no row still gives the row; HAVING false gives none.
        {u"SELECT COUNT(*), SUM(v), AVG(v) FROM g WHERE 1 = 0", {"0,<null>,<null>"}},
        // The average of no values is unknown for integers too, in a group as without one.
        {u"SELECT AVG(v) FROM g WHERE k = 1 AND v IS NULL", {"<null>"}},
        {u"SELECT COUNT(*) FROM g HAVING COUNT(*) > 100", {}},
        {u"SELECT MAX(v) FROM g WHERE k = 1", {"10"}},
        {u"SELECT ABS(SUM(v) - 100), -MAX(v) FROM g", {"72,-10"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

// Number columns feed COUNT, SUM, AVG, MIN and MAX from their stored bytes, the same expression times 1
// through values: both must answer alike for every column type, grouped and not, with NULLs skipped.
TEST_F(GroupingTest, NumberColumnsAggregateAsTheirValues) {
    Create(u"n", {{u"k", krtInt32},
                  {u"i8", krtInt8},
                  {u"b8", krtByte},
                  {u"w", krtWord16},
                  {u"s", krtInt16},
                  {u"i", krtInt32},
                  {u"l", krtInt64},
                  {u"r", krtSingle},
                  {u"d", krtDouble},
                  {u"u", krtWord32}});
    auto n = Open(u"n");
    const Variant null = Variant::Null();
    const auto row = [&](int k, int small, int64_t large, double real) {
        Insert(*n, {Variant(k), Variant(-small), Variant(small), Variant(small * 300), Variant(-small * 300),
                    Variant(small * 70000), Variant::FromInt64(large), Variant(real), Variant(real / 3),
                    Variant::FromInt64(int64_t{small} * 30000000)});
    };
    row(1, 5, int64_t{1} << 40, 1.5);
    row(1, 100, -(int64_t{1} << 41), -2.25);
    row(2, 7, 3, 0.5);
    Insert(*n, {Variant(2), null, null, null, null, null, null, null, null, null});
    row(2, 1, -5, 8.0);
    Insert(*n, {Variant(3), null, null, null, null, null, null, null, null, null});
    for (const char16_t* column : {u"i8", u"b8", u"w", u"s", u"i", u"l", u"r", u"d", u"u"}) {
        const std::u16string c(column), e = u"(" + c + u" * 1)";
        const auto items = [](const std::u16string& x) {
            return u"COUNT(" + x + u"), SUM(" + x + u"), AVG(" + x + u"), MIN(" + x + u"), MAX(" + x + u")";
        };
        SCOPED_TRACE(os::Utf16ToUtf8(c));
        const std::vector<std::string> grouped =
            RunRows(u"SELECT k, " + items(c) + u" FROM n GROUP BY k ORDER BY k");
        EXPECT_EQ(grouped, RunRows(u"SELECT k, " + items(e) + u" FROM n GROUP BY k ORDER BY k"));
        ASSERT_EQ(grouped.size(), 3u);
        EXPECT_EQ(grouped[2], "3,0,<null>,<null>,<null>,<null>");
        EXPECT_EQ(RunRows(u"SELECT " + items(c) + u" FROM n"), RunRows(u"SELECT " + items(e) + u" FROM n"));
    }
    EXPECT_EQ(RunRows(u"SELECT SUM(i), MIN(l), MAX(d) FROM n WHERE k = 1"),
              (std::vector<std::string>{"7350000,-2199023255552,0.5"}));
    for (int i = 0; i < 2; ++i)
        Insert(*n,
               {Variant(4), null, null, null, null, null, Variant::FromInt64(INT64_MAX), null, null, null});
    EXPECT_EQ(Error(u"SELECT SUM(l) FROM n"), "Arithmetic overflow");
    EXPECT_EQ(Error(u"SELECT k, SUM(l) FROM n GROUP BY k"), "Arithmetic overflow");
}

TEST_F(GroupingTest, CountOfATableReadsNoRecord) {
    FillG();
    int32_t read = -1;
    auto result = Run(u"SELECT COUNT(*) FROM g", &read);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(*result), (std::vector<std::string>{"COUNT()"}));
    EXPECT_EQ(result->FieldC(0)->GetType(), krtInt64);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"7"}));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) AS n FROM g"), (std::vector<std::string>{"7"}));
    // With WHERE the rows are read and counted.
    result = Run(u"SELECT COUNT(*) FROM g WHERE v > 4", &read);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"3"}));
    EXPECT_EQ(read, 7);
}

TEST_F(GroupingTest, CorrelatedCountPerRow) {
    FillT(4);
    FillU();
    EXPECT_EQ(RunRows(u"SELECT a, (SELECT COUNT(*) FROM u x WHERE x.a = t.a) AS n FROM t"),
              (std::vector<std::string>{"1,0", "2,1", "3,0", "4,2"}));
    // The group values of a join come from either table.
    EXPECT_EQ(RunRows(u"SELECT t.b, MAX(u.c), COUNT(*) FROM t, u WHERE t.a = u.a GROUP BY t.b ORDER BY 1"),
              (std::vector<std::string>{"1,41,2", "2,20,1"}));
}

TEST_F(GroupingTest, MinAndMaxReadThroughAnIndex) {
    FillG();
    Open(u"g")->AddIndex(u"ix_v", idAll, false, {TkrIndexFieldDef(1, false, false, 0, 0, nbTop)}, u"");
    int32_t read = -1;
    // The index holds the NULL first: MIN passes over it, MAX reads backwards and stops at once.
    auto result = Run(u"SELECT MAX(v) FROM g", &read);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"10"}));
    EXPECT_EQ(read, 1);
    result = Run(u"SELECT MIN(v) FROM g", &read);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"1"}));
    EXPECT_EQ(read, 2);
    // Without an index on the column every row is read.
    result = Run(u"SELECT MAX(k) FROM g", &read);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"2"}));
    EXPECT_EQ(read, 7);
}

TEST_F(GroupingTest, SelectionAndGroupingErrors) {
    FillG();
    struct Case {
        std::u16string_view Text;
        std::string Message;
    } cases[] = {
        {u"SELECT k FROM g GROUP BY k, k", "Duplicate Group by item: k"},
        {u"SELECT k, v FROM g GROUP BY k",
         "Error in statement: Column references must either be in aggregate functions or grouped on: \"v\""},
        {u"SELECT v, COUNT(*) FROM g",
         "Error in statement: Column references must either be in aggregate functions or grouped on: \"v\""},
        // Column references inside expressions, functions and CASE are checked too.
        {u"SELECT k + v FROM g GROUP BY k",
         "Error in statement: Column references must either be in aggregate functions or grouped on: \"k +  "
         "v\""},
        {u"SELECT k, ABS(v) FROM g GROUP BY k",
         "Error in statement: Column references must either be in aggregate functions or grouped on: "
         "\"ABS(v)\""},
        {u"SELECT CASE WHEN k > 1 THEN v ELSE 0 END FROM g GROUP BY k",
         "Error in statement: Column references must either be in aggregate functions or grouped on: "
         "\"CASE  WHEN  k > 1 THEN  v ELSE  0 END\""},
        {u"SELECT v + COUNT(*) FROM g",
         "Error in statement: Column references must either be in aggregate functions or grouped on: \"v +  "
         "COUNT(*)\""},
        {u"SELECT -v, MAX(v) FROM g",
         "Error in statement: Column references must either be in aggregate functions or grouped on: \"-  "
         "v\""},
        {u"SELECT COUNT(*) FROM g HAVING v > 1",
         "The column reference \"v\" must either appear in the grouping list or in an aggregate expression"},
        {u"SELECT COUNT(*) FROM g HAVING ABS(v) + 1 > 1",
         "The column reference \"v\" must either appear in the grouping list or in an aggregate expression"},
        {u"SELECT k FROM g GROUP BY k HAVING SUM(v) > 1 AND (k = 1 OR s = 'a')",
         "The column reference \"s\" must either appear in the grouping list or in an aggregate expression"},
        {u"SELECT k FROM g GROUP BY x.k",
         "Grouping field \"x.k\" references a table that is not valid in this context."},
        {u"SELECT SUM(s) FROM g",
         "The SUM aggregate function requires a numeric expression as its argument."},
        {u"SELECT k, AVG(s) FROM g GROUP BY k",
         "The AVG aggregate function requires a numeric expression as its argument."},
        {u"SELECT k, (SELECT COUNT(*) FROM g x WHERE x.v = g.v) FROM g GROUP BY k",
         "Correlated column referenced must appear in the grouping list:g.v  at line 1, pos 51"},
    };
    for (const Case& c : cases) EXPECT_EQ(Error(c.Text), c.Message) << os::Utf16ToUtf8(c.Text);
}

TEST_F(GroupingTest, AggregatesOutsideASelectionOrHavingAreRefused) {
    FillG();
    const std::string where = "Aggregate functions are not allowed in a WHERE clause";
    struct Case {
        std::u16string_view Text;
        std::string Message;
    } cases[] = {
        {u"SELECT k FROM g WHERE SUM(v) > 1", where},
        {u"SELECT k FROM g WHERE k = 1 AND (v > 2 OR COUNT(*) > 0)", where},
        {u"SELECT COUNT(*) FROM g WHERE MAX(v) = 10 GROUP BY k", where},
        // The nested query's own WHERE is checked as well.
        {u"SELECT k FROM g WHERE v IN (SELECT v FROM g x WHERE MIN(x.v) > 1)", where},
        // An aggregate over the outer query's columns only is the outer query's, in its WHERE.
        {u"SELECT k FROM g WHERE v = (SELECT MAX(g.v) FROM g x WHERE x.k = 1)", where},
        {u"UPDATE g SET v = 1 WHERE COUNT(*) > 1", where},
        {u"DELETE FROM g WHERE k = 1 OR MAX(v) > 1", where},
        {u"UPDATE g SET v = MAX(v)", "Aggregate functions are not allowed in a SET clause"},
        {u"INSERT INTO g VALUES (COUNT(*), 1, 'a')", "Aggregate functions are not allowed in a VALUES list"},
        {u"SELECT g.k FROM g JOIN g x ON COUNT(*) > 0",
         "Aggregate functions are not allowed in an ON clause"},
        {u"SELECT g.k FROM g LEFT JOIN g x ON g.k = x.k AND SUM(x.v) > 0",
         "Aggregate functions are not allowed in an ON clause"},
        // No query to aggregate over at all.
        {u"BEGIN RETURN MAX(1) > 0; END", "Aggregate functions are not allowed outside a query"},
        {u"RETURN COUNT(*) > 0", "Aggregate functions are not allowed outside a query"},
        {u"CREATE TABLE z (a INT CHECK (a > MAX(1)))", "Aggregate functions are not allowed outside a query"},
    };
    for (const Case& c : cases) EXPECT_EQ(Error(c.Text), c.Message) << os::Utf16ToUtf8(c.Text);
    EXPECT_EQ(RunRows(u"SELECT COUNT(*), SUM(v) FROM g"), (std::vector<std::string>{"7,28"}));
    // A nested query aggregates its own rows, also when it is correlated, in WHERE, ON, SET and VALUES.
    EXPECT_EQ(RunRows(u"SELECT k, v FROM g WHERE v > (SELECT MAX(x.v) - 5 FROM g x) ORDER BY v"),
              (std::vector<std::string>{"2,7", "1,10"}));
    EXPECT_EQ(RunRows(u"SELECT k, v FROM g WHERE v = (SELECT MIN(x.v) FROM g x WHERE x.k = g.k) ORDER BY k"),
              (std::vector<std::string>{"1,10", "2,3"}));
    EXPECT_EQ(RunRows(u"SELECT k, SUM(v) FROM g WHERE v > 2 GROUP BY k HAVING COUNT(*) > 1 ORDER BY k"),
              (std::vector<std::string>{"2,15"}));
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) FROM g JOIN g x ON x.v = (SELECT MAX(y.v) FROM g y) AND g.k = x.k"),
              (std::vector<std::string>{"2"}));
    (void)Run(u"UPDATE g SET v = (SELECT MAX(x.v) + 1 FROM g x) WHERE k = (SELECT MIN(x.k) FROM g x)");
    (void)Run(u"INSERT INTO g VALUES ((SELECT COUNT(*) FROM g), 0, 'c')");
    EXPECT_EQ(Error(u"BEGIN RETURN (SELECT MAX(v) FROM g) > 0; END"), "(nothing raised)");
    EXPECT_EQ(RunRows(u"SELECT k, v FROM g WHERE k <> 2 ORDER BY k, v"),
              (std::vector<std::string>{"1,11", "1,11", "7,0"}));
}

TEST_F(GroupingTest, NestedQueriesOfTheSelectionAndHaving) {
    FillG();
    FillH();
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        // k inside the nested queries is h.k, not the group column.
        {u"SELECT k, COUNT(*) FROM g GROUP BY k HAVING EXISTS (SELECT * FROM h WHERE k = 5) ORDER BY k",
         {"<null>,2", "1,2", "2,3"}},
        {u"SELECT k FROM g GROUP BY k HAVING k IN (SELECT k FROM h WHERE k < 5)", {"2"}},
        {u"SELECT COUNT(*) FROM g HAVING EXISTS (SELECT * FROM h WHERE k = 5)", {"7"}},
        {u"SELECT COUNT(*) FROM g HAVING (SELECT COUNT(*) FROM h WHERE k = 1) > 0", {}},
        // An aggregate over columns of the outer query only is the outer query's: SUM(g.v) sums the group's
        // rows of g; the nested query gives it for its one row.
        {u"SELECT k, (SELECT SUM(g.v) FROM h WHERE h.k = 5) AS s FROM g GROUP BY k ORDER BY k",
         {"<null>,3", "1,10", "2,15"}},
        // It makes a query without GROUP BY an aggregate query of one row; MIN(h.k) stays the nested one's.
        {u"SELECT (SELECT MAX(g.v) - MIN(h.k) FROM h) AS d FROM g", {"8"}},
        {u"SELECT k FROM g GROUP BY k HAVING (SELECT COUNT(g.v) FROM h WHERE h.k = 2) > 1 ORDER BY k",
         {"<null>", "2"}},
        {u"SELECT k FROM g GROUP BY k HAVING 10 IN (SELECT MAX(g.v) FROM h)", {"1"}},
        // Ungrouped columns inside the aggregates of several items, of HAVING and of nested queries.
        {u"SELECT k, SUM(v), (SELECT MAX(g.v) FROM h WHERE h.k = 5) FROM g GROUP BY k "
         u"HAVING MIN(v) > 1 AND (SELECT SUM(g.v) FROM h WHERE h.k = 5) > 3 ORDER BY k",
         {"1,10,10", "2,15,7"}},
        // An argument with a column of the nested query is the nested query's.
        {u"SELECT v, (SELECT SUM(h.k + g.v) FROM h) FROM g WHERE k = 1 GROUP BY v ORDER BY v",
         {"<null>,<null>", "10,27"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(GroupingTest, ValuesEqualUnderTheColumnsCollationFormOneGroup) {
    // The accented forms sort apart from the plain ones under a binary order, but the column's locale
    // ignores accents: each word is one group.
    TkrLocaleDescriptor accents(nullptr);
    accents.SetLocale(1033);
    accents.SetIgnoreNonSpace(true);
    TkrSqlFieldDefList defs;
    TkrSqlFieldDefArgs args;
    args.aName = u"w";
    args.aType = krtWideString;
    args.aUnit = 10;
    defs.AddField(args, &accents);
    TkrSqlTableCreateOptions options;
    Proxy->CreateTable(nullptr, u"w", defs, {}, options, {}, {}, {});
    auto w = Open(u"w");
    for (const char16_t* word : {u"e", u"f", u"\u00e9", u"e", u"resume", u"r\u00e9sum\u00e9", u"f"})
        Insert(*w, {Variant(word)});
    const std::vector<std::string> counts = RunRows(u"SELECT COUNT(*) FROM w GROUP BY w");
    EXPECT_EQ(counts, (std::vector<std::string>{"3", "2", "2"}));
    // ORDER BY sorts under the column's locale too: the accented forms stay with the plain ones.
    const std::vector<std::string> sorted = RunRows(u"SELECT w FROM w ORDER BY w DESC");
    ASSERT_EQ(sorted.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(sorted.begin() + 2, sorted.begin() + 4),
              (std::vector<std::string>{"f", "f"}));
    for (size_t i = 4; i < 7; ++i) EXPECT_TRUE(sorted[i] == "e" || sorted[i] == "\u00e9") << sorted[i];
    // DISTINCT tells values apart: each form once, however the equal keys of its order interleave.
    Insert(*w, {Variant(u"\u00e9")});
    Insert(*w, {Variant(u"e")});
    std::vector<std::string> distinct = RunRows(u"SELECT DISTINCT w FROM w");
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(distinct, (std::vector<std::string>{"e", "f", "resume", "r\u00e9sum\u00e9", "\u00e9"}));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

class IndexWalkTest : public GroupingTest {
  protected:
    IndexWalkTest() {
        FillG();
        Open(u"g")->AddIndex(u"ix", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
        Open(u"g")->AddIndex(
            u"ix_ks", idAll, false,
            {TkrIndexFieldDef(0, false, false, 0, 0, nbTop), TkrIndexFieldDef(2, false, false, 0, 0, nbTop)},
            u"");
    }
    std::vector<std::string> RunLogged(std::u16string_view aText, int32_t& aRead) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        Compiled->Block().SetLogging(true);
        Compiled->Block().SetVerboseLogging(true);
        auto result = RunAgain(&aRead);
        Lines = Compiled->Block().LogList()->Lines();
        return Rows(*result);
    }
    bool Logged(std::u16string_view aText) const {
        for (const std::u16string& line : Lines)
            if (line.find(aText) != std::u16string::npos) return true;
        return false;
    }
    std::vector<std::u16string> Lines;
};

TEST_F(IndexWalkTest, DistinctAndCountsWalkTheKeysOfAnIndex) {
    struct Case {
        std::u16string_view Text;
        std::u16string_view Index;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT DISTINCT k FROM g", u"ix", {"<null>", "1", "2"}},
        {u"SELECT DISTINCT k FROM g ORDER BY k DESC NULLS LAST", u"ix", {"2", "1", "<null>"}},
        {u"SELECT DISTINCT k, s FROM g", u"ix_ks", {"<null>,a", "<null>,b", "1,a", "2,<null>", "2,b"}},
        {u"SELECT k, COUNT(*) FROM g GROUP BY k", u"ix", {"<null>,2", "1,2", "2,3"}},
        // COUNT of the group column counts no NULL.
        {u"SELECT k, COUNT(k), COUNT(*) AS n FROM g GROUP BY k", u"ix", {"<null>,0,2", "1,2,2", "2,3,3"}},
        {u"SELECT k, s, COUNT(*) FROM g GROUP BY k, s",
         u"ix_ks",
         {"<null>,a,1", "<null>,b,1", "1,a,2", "2,<null>,1", "2,b,2"}},
        {u"SELECT TOP 1, 2 k, COUNT(*) FROM g GROUP BY k", u"ix", {"1,2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        int32_t read = -1;
        EXPECT_EQ(RunLogged(c.Text, read), c.Rows);
        EXPECT_TRUE(Logged(u"Using index \"" + std::u16string(c.Index) + u"\" to iterate."));
        EXPECT_EQ(read, 0);
    }
    // An empty table gives no row, not an empty group.
    Create(u"e", {{u"k", krtInt32}});
    Open(u"e")->AddIndex(u"ix_e", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    int32_t read = -1;
    EXPECT_TRUE(RunLogged(u"SELECT k, COUNT(*) FROM e GROUP BY k", read).empty());
    EXPECT_TRUE(Logged(u"Using index \"ix_e\" to iterate."));
}

TEST_F(IndexWalkTest, TheWalkGivesTheOrderOfOneItemOnTheFirstKeyField) {
    Open(u"g")->AddIndex(u"ix_vd", idAll, false, {TkrIndexFieldDef(1, true, false, 0, 0, nbTop)}, u"");
    const std::u16string_view forward = u"Index walk in ORDER BY order", backward = u"Index walked backwards";
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
        std::u16string_view Walk;  // empty: the result is sorted
    } cases[] = {
        {u"SELECT DISTINCT k FROM g ORDER BY k", {"<null>", "1", "2"}, forward},
        {u"SELECT DISTINCT k FROM g ORDER BY k DESC NULLS LAST", {"2", "1", "<null>"}, backward},
        // Walked backwards the NULLs would come last: sorted.
        {u"SELECT DISTINCT k FROM g ORDER BY k DESC", {"<null>", "2", "1"}, u""},
        {u"SELECT k, COUNT(*) FROM g GROUP BY k ORDER BY 1 DESC NULLS LAST",
         {"2,3", "1,2", "<null>,2"},
         backward},
        {u"SELECT k, COUNT(*) FROM g GROUP BY k ORDER BY 2 DESC, 1", {"2,3", "<null>,2", "1,2"}, u""},
        {u"SELECT DISTINCT k, s FROM g ORDER BY k DESC NULLS LAST",
         {"2,b", "2,<null>", "1,a", "<null>,b", "<null>,a"},
         backward},
        // A descending index: forwards for DESC, backwards for ascending with NULLs last.
        {u"SELECT DISTINCT v FROM g WHERE 1 = 1 ORDER BY v DESC",
         {"<null>", "10", "7", "5", "3", "2", "1"},
         u""},
        {u"SELECT DISTINCT v FROM g ORDER BY v DESC", {"<null>", "10", "7", "5", "3", "2", "1"}, forward},
        {u"SELECT DISTINCT v FROM g ORDER BY v NULLS LAST",
         {"1", "2", "3", "5", "7", "10", "<null>"},
         backward},
        {u"SELECT DISTINCT v FROM g ORDER BY v", {"<null>", "1", "2", "3", "5", "7", "10"}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        int32_t read = -1;
        EXPECT_EQ(RunLogged(c.Text, read), c.Rows);
        EXPECT_EQ(Logged(forward), c.Walk == forward);
        EXPECT_EQ(Logged(backward), c.Walk == backward);
    }
}

TEST_F(IndexWalkTest, ADerivedTableIsGivenTheIndexToWalk) {
    const std::u16string_view creating = u"Table is temp result - creating index for grouping!";
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
        bool Walked;
    } cases[] = {
        {u"SELECT DISTINCT k FROM (SELECT k, v FROM g) d", {"<null>", "1", "2"}, true},
        {u"SELECT k, COUNT(*) FROM (SELECT k FROM g WHERE v > 2) d GROUP BY k ORDER BY k DESC",
         {"2,3", "1,1"},
         true},
        {u"SELECT DISTINCT d.k, d.v FROM (SELECT k, v FROM g WHERE k = 2) d ORDER BY 2",
         {"2,3", "2,5", "2,7"},
         true},
        // Text keys are sorted as ever.
        {u"SELECT DISTINCT s FROM (SELECT s FROM g) d", {"<null>", "a", "b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        int32_t read = -1;
        EXPECT_EQ(RunLogged(c.Text, read), c.Rows);
        EXPECT_EQ(Logged(creating), c.Walked);
        EXPECT_EQ(Logged(u"Using index \"tempdistinctindex\" to iterate."), c.Walked);
    }
    // A table of the database is never given an index.
    const int32_t indexes = Open(u"g")->IndexCount();
    int32_t read = -1;
    EXPECT_EQ(RunLogged(u"SELECT DISTINCT v FROM g", read).size(), 7u);
    EXPECT_FALSE(Logged(creating));
    EXPECT_EQ(Open(u"g")->IndexCount(), indexes);
}

TEST_F(IndexWalkTest, OtherQueriesReadTheRows) {
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT DISTINCT k FROM g WHERE v > 2", {"1", "2"}},
        {u"SELECT DISTINCT v FROM g WHERE v < 3", {"1", "2"}},
        {u"SELECT k, SUM(v) FROM g GROUP BY k", {"<null>,3", "1,10", "2,15"}},
        {u"SELECT k, COUNT(DISTINCT k) FROM g GROUP BY k", {"<null>,0", "1,1", "2,1"}},
        {u"SELECT k, COUNT(*) FROM g GROUP BY k HAVING COUNT(*) > 2", {"2,3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        int32_t read = -1;
        EXPECT_EQ(RunLogged(c.Text, read), c.Rows);
        EXPECT_FALSE(Logged(u"to iterate."));
        EXPECT_EQ(read, 7);
    }
    // Read through the index on k, the rows come in group order and are not sorted; the text column s
    // is always sorted.
    int32_t read = -1;
    EXPECT_EQ(RunLogged(u"SELECT k, SUM(v) FROM g GROUP BY k", read),
              (std::vector<std::string>{"<null>,3", "1,10", "2,15"}));
    EXPECT_TRUE(Logged(u"Rows read in group order: no sort needed"));
    EXPECT_EQ(RunLogged(u"SELECT k, s, SUM(v) FROM g GROUP BY k, s", read),
              (std::vector<std::string>{"<null>,a,1", "<null>,b,2", "1,a,10", "2,<null>,7", "2,b,8"}));
    EXPECT_FALSE(Logged(u"Rows read in group order"));
}

}  // namespace
}  // namespace kr
