// The SELECT as a tree: the rewrite of a SELECT without FROM items and the questions about the tables
// and columns it names, asked of compiled statements.
#include "engine/sql/query/sql_select_rewrites.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sql/expr/conditions.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {
namespace {

using namespace kr::test_select;

class SelectTreeTest : public SelectTest {
  protected:
    TkrSqlSELECT& Compile(std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        return static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0));
    }
};

TEST_F(SelectTreeTest, ASelectWithoutFromItemsReadsTheDummyTable) {
    TkrSqlSELECT select(nullptr);
    EXPECT_TRUE(select.Simplify(nullptr));
    ASSERT_EQ(select.TableRefCount(), 1);
    EXPECT_EQ(os::Utf16ToUtf8(select.ToString()), "SELECT * FROM #dummy");
    EXPECT_FALSE(select.Simplify(nullptr)) << "the step is made once";
}

// The rows of aText as compiled, and after the compiled text was simplified until nothing changed; the
// simplified SELECT's text goes to aSimplified.
struct Flattening {
    std::vector<std::string> Before;
    std::vector<std::string> After;
    std::string Text;
};

// A text and the rows it must give.
struct RowsCase {
    const char16_t* Text;
    std::vector<std::string> Rows;
};

class InFlatteningTest : public SelectTreeTest {
  protected:
    Flattening Flatten(std::u16string_view aText) {
        Flattening result;
        result.Before = RunRows(aText);
        Compiled = krCompileSql(aText);
        TkrSqlBlock& block = Compiled->Block();
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        for (int i = 0; i < 20 && block.Simplify(&context); ++i) {
        }
        result.Text = os::Utf16ToUtf8(block.Statement(0)->ToString());
        auto rows = RunAgain();
        result.After = rows ? Rows(*rows) : std::vector<std::string>{"(no cursor)"};
        return result;
    }
};

TEST_F(InFlatteningTest, AnInSubqueryBecomesAJoinWithTheSameRows) {
    FillT(6);
    FillU();  // u.a: 2, 4, 4
    const RowsCase cases[] = {
        // Once each although u holds 4 twice.
        {u"SELECT x.a, x.b FROM t x WHERE x.a IN (SELECT a FROM u)", {"2,2", "4,1"}},
        {u"SELECT x.a FROM t x WHERE x.s = 's0' AND x.a IN (SELECT a FROM u WHERE u.a = x.a)", {"2", "4"}},
        {u"SELECT x.a FROM t x WHERE x.b IN (SELECT v.a FROM u v WHERE x.b = v.a)", {"2", "5"}},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        const Flattening run = Flatten(c.Text);
        EXPECT_EQ(run.Before, c.Rows);
        EXPECT_EQ(run.After, c.Rows);
        EXPECT_NE(run.Text.find("(SELECT DISTINCT"), std::string::npos) << run.Text;
        EXPECT_NE(run.Text.find("AS flattened_in_table_1 WHERE"), std::string::npos) << run.Text;
        EXPECT_EQ(run.Text.find(" IN "), std::string::npos) << run.Text;
    }
}

TEST_F(InFlatteningTest, OtherFormsKeepTheirSubquery) {
    FillT(6);
    FillU();
    const char16_t* texts[] = {
        u"SELECT x.a FROM t x WHERE x.a NOT IN (SELECT a FROM u)",
        u"SELECT x.a FROM t x WHERE NOT x.a IN (SELECT a FROM u)",
        u"SELECT a FROM t x WHERE x.a IN (SELECT a FROM u)",  // a selection without the alias
        u"SELECT t.a FROM t WHERE t.a IN (SELECT a FROM u)",  // no alias
        u"SELECT x.a FROM t x WHERE x.a IN (SELECT a FROM u) OR x.b = 0",
        u"SELECT x.a FROM t x WHERE x.a IN (SELECT TOP 1 a FROM u)",
        // The sub-query selects another column than the one correlated: joining on the correlated one
        // would answer another question.
        u"SELECT x.a FROM t x WHERE x.a IN (SELECT c FROM u WHERE u.a = x.a)",
        u"SELECT x.a FROM t x WHERE x.a IN (SELECT a FROM u WHERE u.a > x.a)",
    };
    for (const char16_t* text : texts) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        const Flattening run = Flatten(text);
        EXPECT_EQ(run.Text.find("flattened_in_table_"), std::string::npos) << run.Text;
        EXPECT_EQ(run.After, run.Before);
    }
}

// A negated column is a value, not the column: joining on the column would answer rows whose value is
// in the sub-query's (x.a = 2 for -x.a IN (2, 4, 4)).
TEST_F(InFlatteningTest, ANegatedColumnKeepsItsSubquery) {
    FillT(6);
    FillU();  // u.a: 2, 4, 4
    const RowsCase cases[] = {
        {u"SELECT x.a FROM t x WHERE -x.a IN (SELECT a FROM u)", {}},
        {u"SELECT x.a FROM t x WHERE -(x.a) IN (SELECT a FROM u)", {}},
        {u"SELECT x.a FROM t x WHERE x.a IN (SELECT -a FROM u)", {}},
        {u"SELECT x.a FROM t x WHERE -x.a IN (SELECT -a FROM u)", {"2", "4"}},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        const Flattening run = Flatten(c.Text);
        EXPECT_EQ(run.Text.find("flattened_in_table_"), std::string::npos) << run.Text;
        EXPECT_EQ(run.Before, c.Rows);
        EXPECT_EQ(run.After, c.Rows);
    }
}

TEST_F(InFlatteningTest, ACorrelatedExistsBecomesAnIn) {
    FillT(6);
    FillU();  // u.a: 2, 4, 4
    struct Case {
        const char16_t* Text;
        std::vector<std::string> Rows;
        const char* Form;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
         {"2", "4"},
         "SELECT a FROM t WHERE t.a IN (SELECT DISTINCT a FROM u)"},
        {u"SELECT a FROM t WHERE b = 1 AND EXISTS (SELECT c FROM u v WHERE t.b = v.a)",
         {},
         "AND  t.b IN (SELECT DISTINCT a FROM u AS v)"},
        // Qualified by the alias, the IN then becomes a join.
        {u"SELECT x.a FROM t x WHERE EXISTS (SELECT * FROM u WHERE x.b = a)",
         {"2", "5"},
         "flattened_in_table_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        const Flattening run = Flatten(c.Text);
        EXPECT_EQ(run.Before, c.Rows);
        EXPECT_EQ(run.After, c.Rows);
        EXPECT_NE(run.Text.find(c.Form), std::string::npos) << run.Text;
        EXPECT_EQ(run.Text.find("EXISTS"), std::string::npos) << run.Text;
    }
    for (const char16_t* text : {u"SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.a = t.a)",
                                 u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a > t.a)",
                                 u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a) OR b = 0",
                                 u"SELECT a FROM t WHERE EXISTS (SELECT TOP 0 * FROM u WHERE u.a = t.a)"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        const Flattening run = Flatten(text);
        EXPECT_NE(run.Text.find("EXISTS"), std::string::npos) << run.Text;
        EXPECT_EQ(run.After, run.Before);
    }
}

TEST_F(InFlatteningTest, NullsGiveTheSameRowsAfterTheRewrites) {
    FillT(6);
    FillU();
    Insert(*Open(u"t"), {Variant::Null(), Variant::Null(), Variant::Null()});
    Insert(*Open(u"u"), {Variant::Null(), Variant(99)});
    Insert(*Open(u"u"), {Variant(5), Variant::Null()});
    for (const char16_t* text : {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT a FROM u)",
                                 u"SELECT x.a FROM t x WHERE x.a IN (SELECT a FROM u WHERE x.a = u.a)",
                                 u"SELECT a, b FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.b)",
                                 u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE t.a = u.a)"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        const Flattening run = Flatten(text);
        EXPECT_NE(run.Text.find("SELECT DISTINCT"), std::string::npos) << "rewritten: " << run.Text;
        EXPECT_EQ(run.Text.find("EXISTS"), std::string::npos) << run.Text;
        EXPECT_FALSE(run.Before.empty());
        EXPECT_EQ(run.After, run.Before);
    }
}

TEST_F(InFlatteningTest, ImpliedComparisonsJoinOnlyWhereTheTruthAloneCounts) {
    FillT(4);
    FillU();
    Insert(*Open(u"u"), {Variant::Null(), Variant(50)});
    const auto sorted = [](std::vector<std::string> aRows) {
        std::sort(aRows.begin(), aRows.end());
        return aRows;
    };
    // A WHERE keeps a row on its truth alone, so what its equalities imply may join the term.
    const Flattening kept = Flatten(u"SELECT t.a, u.c FROM t, u WHERE t.a = u.a AND u.a = 4");
    EXPECT_NE(kept.Text.find("t.a = 4"), std::string::npos) << kept.Text;
    EXPECT_EQ(sorted(kept.After), (std::vector<std::string>{"4,40", "4,41"}));
    EXPECT_EQ(Flatten(u"SELECT t.a FROM t, u WHERE t.a = u.a AND u.a <> 4").Text.find("t.a <> 4"),
              std::string::npos);
    // Under NOT the row of u with a NULL makes the conjunction unknown, and NOT keeps it unknown; an
    // implied t.a = 4 would make it false for t.a <> 4 and let those rows through.
    const Flattening negated = Flatten(u"SELECT t.a, u.c FROM t, u WHERE NOT (t.a = u.a AND u.a = 4)");
    EXPECT_EQ(negated.Text.find("t.a = 4"), std::string::npos) << negated.Text;
    EXPECT_EQ(sorted(negated.After), (std::vector<std::string>{"1,20", "1,40", "1,41", "2,20", "2,40", "2,41",
                                                               "3,20", "3,40", "3,41", "4,20"}));
}

// What a chain of equalities and a bound imply joins the term once each (a comparison and its mirror
// are two), in the order the chain leads to them, however many ways lead there.
TEST_F(InFlatteningTest, ImpliedComparisonsJoinOnceEach) {
    FillT(4);
    FillU();
    const Flattening chain =
        Flatten(u"SELECT t.a, u.c FROM t, u WHERE t.a = u.a AND u.a = t.b AND t.b = u.c AND u.c > 2");
    EXPECT_NE(
        chain.Text.find("u.c > 2 AND  t.a = t.b AND  u.a = u.c AND  t.b = t.a AND  t.b > 2 AND  u.c = u.a "
                        "AND  u.c = t.a AND  t.a > 2 AND  u.a > 2"),
        std::string::npos)
        << chain.Text;
    EXPECT_EQ(chain.After, chain.Before);
}

// A pass that finds nothing to imply is not made again while the term stands as it was; a column renamed
// or a factor added between passes is seen, and what it implies joins the term.
TEST_F(InFlatteningTest, ImpliedComparisonsFollowChangesBetweenPasses) {
    FillT(4);
    FillU();
    for (const bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "a column renamed" : "a factor added");
        Compiled = krCompileSql(u"SELECT t.a FROM t, u WHERE t.a = u.a AND t.b > 2");
        TkrSqlBlock& block = Compiled->Block();
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        auto& select = static_cast<TkrSqlSELECT&>(*block.Statement(0));
        const auto settle = [&] {
            for (int i = 0; i < 20 && select.Simplify(&context); ++i) {
            }
            EXPECT_FALSE(select.Simplify(&context));
            return os::Utf16ToUtf8(select.ToString());
        };
        const std::string settled = settle();
        EXPECT_EQ(settled.find("u.a > 2"), std::string::npos) << settled;
        TkrSqlCondTerm& term = *select.CondExpWhere()->CondTerm(0);
        std::unique_ptr<TkrSqlCompiledText> other = krCompileSql(u"SELECT u.a FROM u WHERE u.a < 9");
        if (rename) {
            term.Traverse(
                [](TkrSqlNode& aNode, void*) {
                    if (!aNode.Is<TkrSqlFieldRef>()) return;
                    auto& column = static_cast<TkrSqlFieldRef&>(aNode);
                    if (column.FieldNameView() == u"b") column.SetFieldNameStr(u"a");
                },
                nullptr, true);
        } else {
            const TkrSqlCondFactor& added = *static_cast<TkrSqlSELECT&>(*other->Block().Statement(0))
                                                 .CondExpWhere()
                                                 ->CondTerm(0)
                                                 ->CondFactor(0);
            term.AddCondFactor(std::unique_ptr<TkrSqlCondFactor>(
                static_cast<TkrSqlCondFactor*>(added.Clone(&term).release())));
        }
        const std::string changed = settle();
        EXPECT_NE(changed.find(rename ? "u.a > 2" : "t.a < 9"), std::string::npos) << changed;
        auto rows = RunAgain();
        ASSERT_NE(rows, nullptr);
        const std::vector<std::string> expected =
            rename ? std::vector<std::string>{"4", "4"} : std::vector<std::string>{};
        EXPECT_EQ(Rows(*rows), expected);
    }
}

// Many columns made equal: each is made equal to the first, and the bound reaches every column, with no
// equality between every pair; the rows stay those of the text as written. A column written in other
// letter cases is one column.
TEST_F(InFlatteningTest, ImpliedComparisonsOfManyEqualColumnsGoThroughTheFirst) {
    FillT(4);
    for (const bool mixedCase : {false, true}) {
        SCOPED_TRACE(mixedCase ? "mixed case" : "lower case");
        std::u16string from, where;
        for (int i = 1; i <= 20; ++i) {
            const std::u16string alias = u"x" + os::Utf8ToUtf16(std::to_string(i));
            from += (i == 1 ? u"t " : u", t ") + alias;
            const bool upper = mixedCase && i % 2 == 1;
            if (i > 1)
                where += (upper ? u"X" : u"x") + os::Utf8ToUtf16(std::to_string(i - 1)) +
                         (upper ? u".A = " : u".a = ") + alias + u".a AND ";
        }
        const Flattening run =
            Flatten(u"SELECT x1.a, x20.b FROM " + from + u" WHERE " + where + u"x20.a > 2");
        EXPECT_EQ(run.Before, (std::vector<std::string>{"3,0", "4,1"}));
        EXPECT_EQ(run.After, run.Before);
        for (const char* implied : {"x3.a = x1.a", "x20.a = x1.a", "x1.a > 2", "x11.a > 2"})
            EXPECT_NE(run.Text.find(implied), std::string::npos) << implied << " in " << run.Text;
        for (const char* pairwise : {"x20.a = x2.a", "x1.a = x20.a", "x5.a = x3.a"})
            EXPECT_EQ(run.Text.find(pairwise), std::string::npos) << pairwise << " in " << run.Text;
    }
}

// Among many factors each copy (equal, with the same text) goes and the first stays, also of factors that
// compare no lone columns; a factor equal but for the letter case of a name stays, as it did among few.
TEST_F(InFlatteningTest, CopiesAmongManyFactorsGoOnceEach) {
    FillT(6);
    const std::u16string factors =
        u"x.a >= 0 AND x.b < 9 AND x.s LIKE 's%' AND x.a + 1 > 0 AND x.a <> 7 AND X.A <> 7 AND x.b <> x.a";
    const Flattening run = Flatten(u"SELECT x.a FROM t x WHERE " + factors + u" AND " + factors + u" AND " +
                                   factors + u" AND x.a > 0");
    EXPECT_EQ(run.After, run.Before);
    EXPECT_FALSE(run.Before.empty());
    const auto count = [&](const std::string& aText) {
        size_t n = 0;
        for (size_t at = run.Text.find(aText); at != std::string::npos; at = run.Text.find(aText, at + 1))
            ++n;
        return n;
    };
    for (const char* once :
         {"x.a >= 0", "x.b < 9", "LIKE", "x.a +  1 > 0", "x.a <> 7", "X.A <> 7", "x.b <> x.a", "x.a > 0"})
        EXPECT_EQ(count(once), 1u) << once << " in " << run.Text;
}

// A query whose selected items, derived table and WHERE all simplify, some of them more than once: each
// part is simplified until it answers no change before the next, and the query as a whole comes after
// them; the simplified text is pinned, and the rows stay those of the text as written.
TEST_F(InFlatteningTest, EveryPartOfAQuerySimplifiesToThePinnedText) {
    FillT(6);
    FillU();
    const struct {
        const char16_t* Text;
        const char* Simplified;
    } cases[] = {
        {u"SELECT CASE WHEN 1 = 1 THEN x.a ELSE x.b END, x.b FROM t x "
         u"WHERE x.a BETWEEN 1 AND 5 AND (x.b > 0 AND NOT x.a > 4)",
         "SELECT CASE  WHEN  1 = 1 THEN  x.a ELSE  x.b END, x.b FROM t AS x WHERE x.b > 0 AND  x.a <= 4 AND  "
         "x.a >= 1 AND  x.a <= 5"},
        {u"SELECT x.a FROM t x WHERE (x.a = 1 OR x.b = 2) AND NOT (x.s <> 's0')",
         "SELECT x.a FROM t AS x WHERE x.a = 1 AND  x.s ='s0' OR  x.b = 2 AND  x.s ='s0'"},
        {u"SELECT d.a, d.b FROM (SELECT x.a, x.b FROM t x WHERE x.a BETWEEN 1 AND 5) d "
         u"WHERE NOT d.a < 2 AND d.a BETWEEN 2 AND 4",
         "SELECT d.a, d.b FROM (SELECT x.a, x.b FROM t AS x WHERE x.a >= 1 AND  x.a <= 5) AS d WHERE d.a >= "
         "2 AND  d.a <= 4"},
        {u"SELECT COALESCE(NULL, x.b), x.a FROM t x "
         u"WHERE x.b BETWEEN 0 AND 9 AND EXISTS (SELECT * FROM u WHERE u.a = x.a)",
         "SELECT COALESCE(NULL,  x.b), x.a FROM t AS x WHERE x.b >= 0 AND  x.b <= 9 AND  x.a IN (SELECT "
         "DISTINCT a FROM u)"},
        {u"SELECT t.a, u.c FROM t, u WHERE NOT (t.a <> u.a) AND u.a BETWEEN 3 AND 4",
         "SELECT t.a, u.c FROM t, u WHERE t.a = u.a AND  u.a >= 3 AND  u.a <= 4 AND  t.a >= 3 AND  t.a <= 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        const Flattening run = Flatten(c.Text);
        EXPECT_EQ(run.Text, c.Simplified);
        EXPECT_FALSE(run.Before.empty());
        EXPECT_EQ(run.After, run.Before);
    }
}

TEST_F(SelectTreeTest, TablesANodeRefersTo) {
    struct Case {
        const char16_t* Text;
        const char16_t* Table;
        bool Refers;
    };
    const Case cases[] = {
        {u"SELECT * FROM t", u"T", true},
        {u"SELECT * FROM t", u"u", false},
        {u"SELECT * FROM t x WHERE x.a = 1", u"x", false},  // an alias is local to the query
        {u"SELECT * FROM t x WHERE x.a = 1", u"t", true},
        {u"SELECT a INTO t2 FROM t", u"t2", true},
        {u"SELECT a FROM t WHERE u.c = 1", u"u", true},
        {u"SELECT a FROM t WHERE b IN (SELECT c FROM u)", u"u", true},
        {u"SELECT (SELECT MAX(c) FROM u) AS m FROM t", u"u", true},
        {u"SELECT * FROM (SELECT a FROM u) AS d", u"u", true},
        {u"SELECT * FROM (SELECT a FROM u) AS d", u"t", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compile(c.Text).RefersTo(c.Table), c.Refers)
            << os::Utf16ToUtf8(c.Text) << " / " << os::Utf16ToUtf8(c.Table);
}

TEST_F(SelectTreeTest, ColumnsANodeRefersTo) {
    struct Case {
        const char16_t* Text;
        const char16_t* Table;
        const char16_t* Column;
        bool Refers;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE s = 'x'", u"t", u"S", true},
        {u"SELECT a FROM t WHERE s = 'x'", u"t", u"c", false},
        {u"SELECT a FROM t", u"u", u"a", true},  // no qualifier: any table's column a
        {u"SELECT t.a FROM t", u"u", u"a", false},
        {u"SELECT * FROM (SELECT c FROM u) AS d", u"u", u"c", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compile(c.Text).RefersTo2(c.Table, c.Column), c.Refers) << os::Utf16ToUtf8(c.Text);
}

TEST_F(SelectTreeTest, TemporaryTablesAndQualifiedColumns) {
    EXPECT_TRUE(Compile(u"SELECT * FROM #work").RefersToTemp());
    EXPECT_TRUE(Compile(u"SELECT * FROM (SELECT * FROM #work) AS w").RefersToTemp());
    EXPECT_FALSE(Compile(u"SELECT * FROM #tables").RefersToTemp()) << "a meta table";
    EXPECT_FALSE(Compile(u"SELECT * FROM t").RefersToTemp());

    std::vector<std::u16string> columns;
    EXPECT_TRUE(
        Compile(u"SELECT x.a, y.c FROM t x, u y WHERE x.b = 1").AllColumnReferencesQualified(u"X", columns));
    EXPECT_EQ(columns, (std::vector<std::u16string>{u"a", u"b"}));
    columns.clear();
    EXPECT_FALSE(Compile(u"SELECT x.a FROM t x WHERE b = 1").AllColumnReferencesQualified(u"x", columns));
    EXPECT_FALSE(TkrSqlSELECT(nullptr).AllColumnReferencesQualified(u"x", columns)) << "no selection";
}

}  // namespace
}  // namespace kr
