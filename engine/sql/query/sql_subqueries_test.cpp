// Sub-queries from SQL text: scalar values, EXISTS, IN, ALL and ANY, UNIQUE and MATCH, correlated or not,
// and the three-valued answers of the quantified comparisons whatever the order of the sub-query's rows.
#include "engine/sql/query/sql_subqueries.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sql/query/select_test_support.h"
#include "engine/sql/query/sql_grouping.h"
#include "engine/sql/query/sql_select.h"

namespace kr {
namespace {

using namespace kr::test_select;

class SubqueryTest : public SelectTest {
  protected:
    SubqueryTest() {
        FillT(6);
        FillU();
        // n and m hold 1, NULL and 5 in the two orders.
        for (const char16_t* name : {u"n", u"m"}) Create(name, {{u"x", krtInt32}});
        auto n = Open(u"n");
        for (const Variant& x : {Variant(1), Variant::Null(), Variant(5)}) Insert(*n, {x});
        auto m = Open(u"m");
        for (const Variant& x : {Variant(5), Variant::Null(), Variant(1)}) Insert(*m, {x});
    }
    // "T", "F" or "U": the truth of aCondition, seen through WHERE and WHERE NOT over one row.
    std::string Truth(std::u16string_view aCondition) {
        const std::u16string condition(aCondition);
        const bool isTrue = RunRows(u"SELECT a FROM t WHERE a = 1 AND (" + condition + u")").size() == 1;
        const bool isFalse = RunRows(u"SELECT a FROM t WHERE a = 1 AND NOT (" + condition + u")").size() == 1;
        return isTrue ? (isFalse ? "both" : "T") : (isFalse ? "F" : "U");
    }
};

TEST_F(SubqueryTest, QuantifiedComparisonsFollowKleeneWhateverTheRowOrder) {
    struct Case {
        std::u16string_view Condition;
        const char* Truth;
    } cases[] = {
        {u"3 > ALL (SELECT x FROM n)", "F"},
        {u"3 > ALL (SELECT x FROM m)", "F"},
        {u"6 > ALL (SELECT x FROM n)", "U"},
        {u"0 < ALL (SELECT x FROM m WHERE x IS NOT NULL)", "T"},
        {u"3 > ALL (SELECT x FROM n WHERE x > 9)", "T"},
        {u"3 = ANY (SELECT x FROM n)", "U"},
        {u"3 = ANY (SELECT x FROM m)", "U"},
        {u"5 = ANY (SELECT x FROM n)", "T"},
        {u"5 = SOME (SELECT x FROM m)", "T"},
        {u"0 > ANY (SELECT x FROM n WHERE x > 0)", "F"},
        {u"3 = ANY (SELECT x FROM n WHERE x > 9)", "F"},
        {u"NULL = ANY (SELECT x FROM n)", "U"},
        {u"2 <> ALL (SELECT x FROM m WHERE x IS NOT NULL)", "T"},
        {u"a < ANY (SELECT a FROM u WHERE u.a > t.a)", "T"},
    };
    for (const Case& c : cases) EXPECT_EQ(Truth(c.Condition), c.Truth) << os::Utf16ToUtf8(c.Condition);
}

TEST_F(SubqueryTest, InAndExistsCorrelatedOrNot) {
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a IN (SELECT a FROM u)"), (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a NOT IN (SELECT a FROM u)"),
              (std::vector<std::string>{"1", "3", "5", "6"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a IN (SELECT x FROM n)"), (std::vector<std::string>{"1", "5"}));
    EXPECT_TRUE(RunRows(u"SELECT a FROM t WHERE a NOT IN (SELECT x FROM n)").empty())
        << "a NULL row leaves every non-member unknown";
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a NOT IN (SELECT x FROM n WHERE x > 9)").size(), 6u);
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)"),
              (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE NOT EXISTS (SELECT c FROM u WHERE u.a = t.a)"),
              (std::vector<std::string>{"1", "3", "5", "6"}));
    // b is a column of the outer query only; the outer query joins two tables, so the correlated
    // condition must wait until t is positioned.
    EXPECT_EQ(
        RunRows(u"SELECT u.c, t.a FROM u, t WHERE t.a < 3 AND EXISTS (SELECT * FROM n WHERE x = b + 3)"),
        (std::vector<std::string>{"20,2", "40,2", "41,2"}));
    EXPECT_EQ(
        os::Utf16ToUtf8(RaisedMessage([&] { Run(u"SELECT a FROM t WHERE a IN (SELECT a, c FROM u)"); })),
        "Error in IN clause: Single-column query expected");
}

// A result that every outer row shares is looked up by value: integers of any width meet by their number,
// a tested value of another kind is compared as a variant, and a count stops where MATCH UNIQUE asks.
TEST_F(SubqueryTest, ASharedInResultMatchesValuesWhateverTheirKind) {
    // v holds 4 and 2^32 + 4 as Int64, 4, 4 and NULL as Int16, and 2.5 as a double.
    Create(u"v", {{u"big", krtInt64}, {u"small", krtInt16}, {u"dbl", krtDouble}});
    auto v = Open(u"v");
    Insert(*v, {Variant(int64_t{4}), Variant(int16_t{4}), Variant(2.5)});
    Insert(*v, {Variant(int64_t{4294967300}), Variant(int16_t{4}), Variant::Null()});
    Insert(*v, {Variant::Null(), Variant::Null(), Variant(2.5)});
    struct Case {
        std::u16string_view Condition;
        const char* Truth;
    } const cases[] = {
        {u"4 IN (SELECT big FROM v)", "T"},
        {u"4 IN (SELECT small FROM v)", "T"},
        {u"4.0 IN (SELECT small FROM v)", "T"},
        {u"4.5 IN (SELECT small FROM v)", "U"},  // no equal value, a NULL
        {u"4 IN (SELECT small FROM v WHERE small IS NOT NULL)", "T"},
        {u"5 IN (SELECT small FROM v WHERE small IS NOT NULL)", "F"},
        {u"4294967300 IN (SELECT big FROM v)", "T"},
        {u"4294967300 IN (SELECT small FROM v)", "U"},
        {u"(SELECT MAX(small) FROM v) IN (SELECT big FROM v WHERE big IS NOT NULL)", "T"},
        {u"4 MATCH UNIQUE (SELECT big FROM v)", "T"},
        {u"4 MATCH UNIQUE (SELECT small FROM v)", "F"},
        {u"2.5 MATCH UNIQUE (SELECT dbl FROM v)", "F"},
        {u"2.5 IN (SELECT small FROM v WHERE small IS NOT NULL)", "F"},
    };
    for (const Case& c : cases) EXPECT_EQ(Truth(c.Condition), c.Truth) << os::Utf16ToUtf8(c.Condition);
    // The rows of t meet the Int16 values by number.
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a IN (SELECT small FROM v)"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a NOT IN (SELECT small FROM v WHERE small > 0)"),
              (std::vector<std::string>{"1", "2", "3", "5", "6"}));
}

TEST_F(SubqueryTest, UniqueAndMatchAreNeverUnknown) {
    // w holds two NULLs and two rows that differ only in case.
    Create(u"w", {{u"x", krtInt32}, {u"s", krtNullString, 4}});
    auto w = Open(u"w");
    for (const Variant& x : {Variant::Null(), Variant::Null()}) Insert(*w, {x, Variant(u"a")});
    Insert(*w, {Variant(7), Variant(u"A")});
    struct Case {
        std::u16string_view Condition;
        const char* Truth;
    } cases[] = {
        {u"UNIQUE (SELECT a FROM u)", "F"},
        {u"UNIQUE (SELECT a, c FROM u)", "T"},
        {u"UNIQUE (SELECT a FROM u WHERE a > 9)", "T"},
        {u"UNIQUE (SELECT x FROM w)", "T"},  // rows with a NULL are never duplicates
        {u"UNIQUE (SELECT s FROM w)", "F"},
        {u"UNIQUE (SELECT s FROM w WHERE x = 7 OR s = 'a' AND x IS NULL)", "F"},
        {u"UNIQUE (SELECT x, s FROM w)", "T"},
        // Queries with set operations: INTERSECT ALL keeps both 4s, INTERSECT and UNION one of each.
        {u"UNIQUE (SELECT a FROM u INTERSECT ALL SELECT a FROM u)", "F"},
        {u"UNIQUE (SELECT a FROM u INTERSECT SELECT a FROM u)", "T"},
        {u"UNIQUE (SELECT a FROM u UNION SELECT a FROM u)", "T"},
        {u"UNIQUE (SELECT x FROM n UNION ALL SELECT x FROM m WHERE x IS NULL)", "T"},
        {u"UNIQUE (SELECT x FROM n UNION ALL SELECT x FROM m)", "F"},
        {u"UNIQUE (SELECT x FROM n EXCEPT SELECT x FROM m WHERE x = 5)", "T"},
        {u"5 MATCH (SELECT x FROM n)", "T"},
        {u"3 MATCH (SELECT x FROM n)", "F"},                              // a NULL row leaves no doubt
        {u"(SELECT x FROM n WHERE x > 9) MATCH (SELECT x FROM n)", "T"},  // a NULL value
        {u"4 MATCH (SELECT a FROM u)", "T"},
        {u"4 MATCH UNIQUE (SELECT a FROM u)", "F"},
        {u"2 MATCH UNIQUE FULL (SELECT a FROM u)", "T"},
        {u"2 MATCH PARTIAL (SELECT a FROM u WHERE a > 9)", "F"},
    };
    for (const Case& c : cases) EXPECT_EQ(Truth(c.Condition), c.Truth) << os::Utf16ToUtf8(c.Condition);
    // Correlated: the sub-query follows the outer row.
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE NOT UNIQUE (SELECT u.a FROM u WHERE u.a = t.a)"),
              (std::vector<std::string>{"4"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE NOT UNIQUE (SELECT u.a FROM u WHERE u.a = t.a INTERSECT ALL "
                      u"SELECT a FROM u)"),
              (std::vector<std::string>{"4"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a MATCH UNIQUE (SELECT a FROM u)"),
              (std::vector<std::string>{"2"}));
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE a MATCH (SELECT a, c FROM u)"),
              "Error in statement: Single-column sub-query expected");
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE s MATCH (SELECT a FROM u)"),
              "Type mismatch (krtInt32 <> krtNullString) when comparing [ t.s MATCH(SELECT a FROM u)]");
}

TEST_F(SubqueryTest, ScalarSubqueries) {
    EXPECT_EQ(RunRows(u"SELECT a, (SELECT c FROM u WHERE u.a = t.a) AS c FROM t WHERE a <= 3"),
              (std::vector<std::string>{"1,<null>", "2,20", "3,<null>"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a = (SELECT c - 18 FROM u WHERE c = 20)"),
              (std::vector<std::string>{"2"}));
    const std::string twoRows =
        os::Utf16ToUtf8(RaisedMessage([&] { Run(u"SELECT (SELECT c FROM u WHERE a = 4) FROM t"); }));
    EXPECT_EQ(twoRows.rfind("Scalar sub-query expected:\"SELECT", 0), 0u) << twoRows;
    EXPECT_NE(twoRows.find("\". First two row values in sub-query result were: (40),(41)"), std::string::npos)
        << twoRows;
    const std::string withNull = os::Utf16ToUtf8(
        RaisedMessage([&] { Run(u"SELECT a FROM t WHERE a = (SELECT x FROM n WHERE x < 5 OR x IS NULL)"); }));
    EXPECT_NE(withNull.find("were: (1),(<null>)"), std::string::npos) << withNull;
    EXPECT_EQ(os::Utf16ToUtf8(RaisedMessage([&] {
                  Run(u"SELECT (SELECT a, c FROM u WHERE c = 20) FROM t");
              })).rfind("Single-value query expected:\"SELECT", 0),
              0u);
}

// An aggregated sub-query without GROUP BY, ORDER BY and TOP gives its one row without a result table
// being written. Its values must be those a stored result gives: ORDER BY 1 keeps the same query on the
// path that stores its row, and both must agree for every outer row.
TEST_F(SubqueryTest, AnAggregatedScalarSubqueryGivesTheValuesOfAStoredResult) {
    struct Case {
        std::u16string_view Item;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"(SELECT COUNT(*) FROM u WHERE u.a = t.a)", {"1,0", "2,1", "3,0", "4,2", "5,0", "6,0"}},
        {u"(SELECT SUM(c) FROM u WHERE u.a = t.a)",
         {"1,<null>", "2,20", "3,<null>", "4,81", "5,<null>", "6,<null>"}},
        {u"(SELECT AVG(c) + t.a FROM u WHERE u.a >= t.a)",
         {"1,34", "2,35", "3,43", "4,44", "5,<null>", "6,<null>"}},
        {u"(SELECT MIN(c) FROM u WHERE u.a = t.a HAVING COUNT(*) > 1)",
         {"1,<null>", "2,<null>", "3,<null>", "4,40", "5,<null>", "6,<null>"}},
        {u"(SELECT COUNT(DISTINCT i.b) FROM t AS i WHERE i.a < t.a)",
         {"1,0", "2,1", "3,2", "4,3", "5,3", "6,3"}},
        {u"(SELECT MAX(i.s) FROM t AS i WHERE i.b = t.b AND i.a <> t.a)", {}},
        {u"(SELECT COALESCE(MIN(i.s), 'none') FROM t AS i WHERE i.a > t.a + 3)", {}},
        {u"(SELECT CAST(SUM(c) AS DOUBLE PRECISION) / 3 FROM u WHERE u.a <= t.a)", {}},
        {u"(SELECT MAX(c) FROM u WHERE u.a = t.a AND c > 40)", {}},
        {u"(SELECT CASE WHEN COUNT(*) > 0 THEN 'oak' ELSE 'cedar' END FROM u WHERE u.a = t.a)", {}},
        {u"(SELECT AVG(c) FROM u WHERE u.a = t.a + 10)",
         {"1,<null>", "2,<null>", "3,<null>", "4,<null>", "5,<null>", "6,<null>"}},
        // The value's kind shows in the outer query's arithmetic: a Double divides without truncation.
        {u"(SELECT CASE WHEN COUNT(*) > 0 THEN 1 ELSE 0.5 END FROM u WHERE u.a = t.a) / 2", {}},
        {u"(SELECT CAST(COUNT(*) AS DOUBLE PRECISION) FROM u WHERE u.a = t.a) / 4", {}},
        // Kinds the result's field converts: NULL for some outer rows, a converted value for others.
        {u"(SELECT CAST(MAX(c) AS SMALLINT) FROM u WHERE u.a = t.a) / 3", {}},
        {u"(SELECT CAST(MAX(c) AS SMALLINT) FROM u WHERE u.a = t.a OR u.c = t.a * 10) / 3", {}},
        {u"(SELECT CAST(SUM(c) AS NUMERIC(8, 2)) / 3 FROM u WHERE u.a <= t.a)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Item));
        const std::u16string item(c.Item);
        const size_t close = item.rfind(u')');
        const std::u16string stored = item.substr(0, close) + u" ORDER BY 1" + item.substr(close);
        const std::vector<std::string> rows = RunRows(u"SELECT a, " + item + u" FROM t");
        EXPECT_EQ(rows, RunRows(u"SELECT a, " + stored + u" FROM t"));
        if (!c.Rows.empty()) {
            EXPECT_EQ(rows, c.Rows);
        }
    }
    const std::string twoColumns = Error(u"SELECT (SELECT MAX(c), MIN(c) FROM u WHERE u.a = t.a) FROM t");
    EXPECT_EQ(twoColumns.rfind("Single-value query expected:\"SELECT", 0), 0u) << twoColumns;
    // Without a row (HAVING false) there is no value to refuse: NULL, as from an empty stored result.
    EXPECT_EQ(RunRows(u"SELECT (SELECT MAX(c), MIN(c) FROM u HAVING COUNT(*) > 5) FROM t WHERE a = 1"),
              (std::vector<std::string>{"<null>"}));
    // Read through an index key range (u.a = t.a), or by a scan once a run found no key range (u.c).
    Run(u"CREATE INDEX u_a ON u (a)");
    for (std::u16string_view item : {u"(SELECT SUM(c) FROM u WHERE u.a = t.a)",
                                     u"(SELECT MAX(a) FROM u WHERE u.c > t.a * 8 OR u.a = t.a)"}) {
        const std::u16string text(item);
        EXPECT_EQ(RunRows(u"SELECT a, " + text + u" FROM t"),
                  RunRows(u"SELECT a, " + text.substr(0, text.size() - 1) + u" ORDER BY 1) FROM t"));
    }
    // A new execution reads the rows added since.
    EXPECT_EQ(RunRows(u"SELECT a, (SELECT SUM(c) FROM u) FROM t WHERE a = 1"),
              (std::vector<std::string>{"1,101"}));
    Insert(*Open(u"u"), {Variant(6), Variant(60)});
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), (std::vector<std::string>{"1,161"}));
}

// EXISTS over a plain query reads up to the first row and writes no result table; it must answer as the
// stored result does (ORDER BY keeps the query on that path), including the errors of that first row.
TEST_F(SubqueryTest, ExistsReadsUpToTheFirstRow) {
    for (std::u16string_view condition :
         {u"EXISTS (SELECT * FROM u WHERE u.a = t.a)", u"NOT EXISTS (SELECT c FROM u WHERE u.c > t.a * 10)",
          u"EXISTS (SELECT * FROM u WHERE 1 = 0)",
          u"EXISTS (SELECT * FROM u, n WHERE u.a = t.a AND n.x = t.b)",
          u"EXISTS (SELECT * FROM (SELECT a FROM u WHERE c > 20) d WHERE d.a = t.a)"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(condition));
        const std::u16string text = u"SELECT a FROM t WHERE " + std::u16string(condition);
        const std::u16string stored = text.substr(0, text.size() - 1) + u" ORDER BY 1)";
        EXPECT_EQ(RunRows(text), RunRows(stored));
    }
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u, n WHERE u.a = t.a AND n.x = t.b)"),
              (std::vector<std::string>{"4"}));
    const std::u16string failing =
        u"SELECT a FROM t WHERE EXISTS (SELECT c / (u.a - 2) FROM u WHERE u.a = t.a)";
    EXPECT_EQ(Error(failing), Error(failing.substr(0, failing.size() - 1) + u" ORDER BY 1)"));
    EXPECT_EQ(Error(failing).rfind("Division by 0.", 0), 0u) << Error(failing);
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a + 1)"),
              (std::vector<std::string>{"1", "3"}));
    Insert(*Open(u"u"), {Variant(6), Variant(60)});
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), (std::vector<std::string>{"1", "3", "5"}));
}

// x IN (correlated query) is answered from the query's rows without writing a result table; it must
// answer as the stored result does (ORDER BY keeps the query on that path), NULLs and errors included.
TEST_F(SubqueryTest, CorrelatedInComparesTheRowsAsStoredOnes) {
    for (std::u16string_view condition : {
             u"a IN (SELECT x FROM n WHERE x <= t.a)",
             u"a NOT IN (SELECT x FROM n WHERE x <= t.a OR x IS NULL)",
             u"b + 1 IN (SELECT x FROM n WHERE x IS NULL OR x < t.a)",
             u"NULLIF(a, 2) IN (SELECT u.a FROM u WHERE u.c > t.a)",
             u"NULLIF(a, 2) NOT IN (SELECT u.a FROM u WHERE u.c > t.a * 8)",
             u"s IN (SELECT i.s FROM t AS i WHERE i.a = t.a + 2)",
             u"a IN (SELECT u.a FROM u WHERE u.a = t.a AND 1 = 0)",
         }) {
        SCOPED_TRACE(os::Utf16ToUtf8(condition));
        const std::u16string text = u"SELECT a FROM t WHERE " + std::u16string(condition);
        const std::u16string stored = text.substr(0, text.size() - 1) + u" ORDER BY 1)";
        EXPECT_EQ(RunRows(text), RunRows(stored));
        EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE NOT (" + std::u16string(condition) + u")"),
                  RunRows(u"SELECT a FROM t WHERE NOT (" + stored.substr(22) + u")"));
    }
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a NOT IN (SELECT x FROM n WHERE x <= t.a OR x IS NULL)"),
              std::vector<std::string>{});
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a IN (SELECT x FROM n WHERE x <= t.a)"),
              (std::vector<std::string>{"1", "5"}));
    // A later row that fails fails the query, though an earlier one matched.
    const std::u16string failing =
        u"SELECT a FROM t WHERE 20 IN (SELECT CASE WHEN u.a = 2 THEN 20 ELSE c / (u.a - 4) END FROM u "
        u"WHERE u.a <= t.a)";
    EXPECT_EQ(Error(failing), Error(failing.substr(0, failing.size() - 1) + u" ORDER BY 1)"));
    EXPECT_EQ(Error(failing).rfind("Division by 0.", 0), 0u) << Error(failing);
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE a IN (SELECT a, c FROM u WHERE u.a = t.a)"),
              "Error in IN clause: Single-column query expected");
}

// An aggregated query goes without its implicit transaction only when its rows come in one pass over
// one table (that table's lock covers the pass): a second OR term reads the table again, and a nested
// query or a second table reads other passes, which only the transaction keeps consistent with the
// first while other sessions write. No single-session result shows the difference, so the decision is
// asked directly.
TEST_F(SubqueryTest, AnAggregateGoesWithoutTransactionOnlyWhenItReadsInOnePass) {
    struct Case {
        std::u16string_view Query;
        bool OnePass;
    } cases[] = {
        {u"SELECT MAX(c) FROM u WHERE u.a = 2 AND u.c > 1", true},
        {u"SELECT COUNT(*) FROM u", true},
        {u"SELECT MAX(c) FROM u WHERE u.a = 2 OR u.c > 30", false},
        {u"SELECT MAX(u.c) FROM u, t WHERE u.a = t.a", false},
        {u"SELECT MAX(c) FROM u WHERE u.a IN (SELECT a FROM t)", false},
        {u"SELECT MAX(c) + (SELECT MIN(a) FROM t) FROM u", false},
        {u"SELECT MAX(c) FROM u HAVING COUNT(*) > (SELECT COUNT(*) FROM t)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Query));
        Run(c.Query);
        auto& select = static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0));
        EXPECT_EQ(TkrSqlSelectGrouping::ReadsInOnePass(select), c.OnePass);
    }
}

TEST_F(SubqueryTest, AnUncorrelatedResultIsBuiltAgainForTheNextExecution) {
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a IN (SELECT a FROM u)"), (std::vector<std::string>{"2", "4"}));
    Insert(*Open(u"u"), {Variant(6), Variant(60)});
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), (std::vector<std::string>{"2", "4", "6"}));
}

// A derived table inside a correlated sub-query is built once for the execution when its rows cannot
// differ between outer rows; one that reads the outer row or a nondeterministic function is built for
// each outer row. A new execution builds it again and sees the rows added since.
TEST_F(SubqueryTest, ADerivedTableKeepsItsRowsOnlyWhenTheyCannotDiffer) {
    const auto derived = [&]() -> TkrSqlTableRef* {
        TkrSqlTableRef* found = nullptr;
        Compiled->Block().Statement(0)->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (aNode.Is<TkrSqlTableRef>() && static_cast<TkrSqlTableRef&>(aNode).TableExp() != nullptr)
                    found = static_cast<TkrSqlTableRef*>(&aNode);
            },
            nullptr, true);
        return found;
    };
    struct Case {
        std::u16string_view Query;
        std::vector<std::string> Rows;
        bool Kept;
    } cases[] = {
        {u"SELECT a, (SELECT COUNT(*) FROM (SELECT a FROM u) d WHERE d.a = t.a) FROM t",
         {"1,0", "2,1", "3,0", "4,2", "5,0", "6,0"},
         true},
        {u"SELECT a, (SELECT MAX(d.c) FROM (SELECT c FROM u WHERE u.a = t.a) d) FROM t",
         {"1,<null>", "2,20", "3,<null>", "4,41", "5,<null>", "6,<null>"},
         false},
        {u"SELECT a, (SELECT COUNT(*) FROM (SELECT a FROM u WHERE RAND() >= 0) d WHERE d.a = t.a) FROM t",
         {"1,0", "2,1", "3,0", "4,2", "5,0", "6,0"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Query));
        EXPECT_EQ(RunRows(c.Query), c.Rows);
        TkrSqlTableRef* table = derived();
        ASSERT_NE(table, nullptr);
        if (c.Kept) {
            EXPECT_GE(table->DerivedBuilds(), 1);
            EXPECT_LE(table->DerivedBuilds(), 2);  // binding may build it before the outer rows' execution
        } else {
            EXPECT_GE(table->DerivedBuilds(), 6);
        }
    }

    // A statement that writes may change the rows between outer rows: built for each row.
    Run(u"UPDATE t SET b = (SELECT COUNT(*) FROM (SELECT a FROM u) d WHERE d.a = t.a)");
    EXPECT_GE(derived()->DerivedBuilds(), 6);
    EXPECT_EQ(RunRows(u"SELECT a, b FROM t"),
              (std::vector<std::string>{"1,0", "2,1", "3,0", "4,2", "5,0", "6,0"}));

    Run(cases[0].Query);
    const int32_t first = derived()->DerivedBuilds();
    Insert(*Open(u"u"), {Variant(6), Variant(60)});
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), (std::vector<std::string>{"1,0", "2,1", "3,0", "4,2", "5,0", "6,1"}));
    EXPECT_GT(derived()->DerivedBuilds(), first);
    EXPECT_LE(derived()->DerivedBuilds(), 2 * first);
}

// Binding a text before it runs (as preparing a statement does) reads no rows of a derived table: each
// execution builds them once and sees the rows written after the binding. Errors of its rows come when
// it runs, as every other query's do; a wrong column is still refused by the binding.
TEST_F(SubqueryTest, BindingBeforeTheRunReadsNoDerivedRows) {
    const auto bind = [&](std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().BindDatabase(Proxy.get(), nullptr);
    };
    const auto derived = [&] {
        std::vector<TkrSqlTableRef*> found;
        Compiled->Block().Statement(0)->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (aNode.Is<TkrSqlTableRef>() && static_cast<TkrSqlTableRef&>(aNode).TableExp() != nullptr)
                    found.push_back(static_cast<TkrSqlTableRef*>(&aNode));
            },
            nullptr, true);
        return found;
    };
    bind(u"SELECT d.a, d.n FROM (SELECT a, COUNT(*) AS n FROM (SELECT a FROM u) e GROUP BY a) d");
    ASSERT_EQ(derived().size(), 2u);
    for (TkrSqlTableRef* table : derived()) EXPECT_EQ(table->DerivedBuilds(), 0);
    Insert(*Open(u"u"), {Variant(6), Variant(60)});
    EXPECT_EQ(Rows(*RunAgain()), (std::vector<std::string>{"2,1", "4,2", "6,1"}));
    for (TkrSqlTableRef* table : derived()) EXPECT_EQ(table->DerivedBuilds(), 1);
    EXPECT_EQ(Rows(*RunAgain()), (std::vector<std::string>{"2,1", "4,2", "6,1"}));
    for (TkrSqlTableRef* table : derived()) EXPECT_EQ(table->DerivedBuilds(), 2);

    // The aggregate over no rows would divide by zero; over the rows of u it does not.
    bind(u"SELECT q FROM (SELECT 100 / COUNT(*) AS q FROM u) d");
    EXPECT_EQ(Rows(*RunAgain()), (std::vector<std::string>{"25"}));
    // A row that fails fails the execution, not the binding.
    EXPECT_EQ(RaisedMessage([&] { bind(u"SELECT q FROM (SELECT c / (a - 4) AS q FROM u) d"); }),
              u"(nothing raised)");
    EXPECT_EQ(RaisedMessage([&] { RunAgain(); }), u"Division by 0.\rOperand source: ( a -  4)");
    EXPECT_EQ(RaisedMessage([&] { bind(u"SELECT q FROM (SELECT nosuch AS q FROM u) d"); }),
              u"Error in statement: Unable to resolve the identifier \"nosuch\" at line 1, pos 23");
}

// Within one execution a correlated query answers the same outer values the same way: the answer is
// reused for them, never for other values (the tested value of IN included), an aggregate of an outer
// column, another execution or a statement that changes tables.
TEST_F(SubqueryTest, CorrelatedAnswersAreReusedOnlyForTheSameOuterValues) {
    const auto sorted = [&](std::u16string_view aText) {
        std::vector<std::string> rows = RunRows(aText);
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    using Rows = std::vector<std::string>;
    struct Case {
        std::u16string_view Query;
        Rows Expected;
    } const cases[] = {
        // t.b runs 1, 2, 0, 1, 2, 0.
        {u"SELECT a, (SELECT COUNT(*) FROM u WHERE u.a > t.b) FROM t",
         {"1,3", "2,2", "3,3", "4,3", "5,2", "6,3"}},
        // Same t.b, another tested value: a = 4 is in the rows that a = 1 was not.
        {u"SELECT a FROM t WHERE a IN (SELECT u.a FROM u WHERE u.c > t.b * 10)", {"4"}},
        {u"SELECT a FROM t WHERE a NOT IN (SELECT u.a FROM u WHERE u.c > t.b * 10)",
         {"1", "2", "3", "5", "6"}},
        // n.x holds 1, NULL and 5; each value meets the three rows of m, innermost or outermost.
        {u"SELECT COUNT(*) FROM m, n WHERE EXISTS (SELECT * FROM u WHERE u.a > n.x)", {"3"}},
        {u"SELECT COUNT(*) FROM n, m WHERE NOT EXISTS (SELECT * FROM u WHERE u.a > n.x)", {"6"}},
        {u"SELECT COUNT(*) FROM m, n WHERE (SELECT COUNT(*) FROM u WHERE u.a > COALESCE(n.x, 0)) = 3", {"6"}},
        // A * of the sub-query's own columns: the answers still go by t.a, not by the tested b alone
        // (a = 4 tests the b of a = 1).
        {u"SELECT a FROM t WHERE b IN (SELECT * FROM n WHERE n.x > t.a - 2)", {"1"}},
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM n WHERE n.x = t.b)", {"1", "4"}},
        // The outer group's rows, not the outer row.
        {u"SELECT b, (SELECT MAX(t.a) * 10 + COUNT(*) FROM u) FROM t GROUP BY b", {"0,63", "1,43", "2,53"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted(c.Query), c.Expected) << os::Utf16ToUtf8(c.Query);

    // A new execution reads the rows added since.
    EXPECT_EQ(sorted(u"SELECT a, (SELECT COUNT(*) FROM u WHERE u.a > t.b) FROM t"),
              (Rows{"1,3", "2,2", "3,3", "4,3", "5,2", "6,3"}));
    Insert(*Open(u"u"), {Variant(9), Variant(90)});
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    Rows rows = SelectTest::Rows(*again);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Rows{"1,4", "2,3", "3,4", "4,4", "5,3", "6,4"}));

    // An UPDATE's sub-query is answered for each row as if no other row had the same outer value: the
    // copy tc is updated with a sub-query whose outer values differ in every row.
    Create(u"tc", {{u"a", krtInt32}, {u"b", krtInt32}});
    auto copy = Open(u"tc");
    for (int a = 1; a <= 6; ++a) Insert(*copy, {Variant(a), Variant(a % 3)});
    Run(u"UPDATE t SET a = (SELECT MAX(s.a) FROM t AS s WHERE s.b = t.b) + 1");
    Run(u"UPDATE tc SET a = (SELECT MAX(s.a) FROM tc AS s WHERE s.b = tc.b AND tc.a > -1) + 1");
    EXPECT_EQ(sorted(u"SELECT b, a FROM t"), sorted(u"SELECT b, a FROM tc"));
}

}  // namespace
}  // namespace kr
