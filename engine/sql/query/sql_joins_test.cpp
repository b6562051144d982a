// Joined tables in FROM, from SQL text: the join kinds, the output columns of ON, USING and NATURAL,
// qualified references into a join, the errors, the outer join that WHERE makes inner, and the text and
// stream forms.
#include "engine/sql/query/sql_joins.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sql/query/select_test_support.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/stream.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

using Texts = std::vector<std::string>;

// a(id, name, x): (1, a1, 10), (2, a2, 20), (3, a3, 30); b(id, name, y): (2, b2, 5), (4, b4, 7), (2, b2x, 6);
// c(id, z): (2, 1), (4, 2).
class JoinTest : public SelectTest {
  protected:
    JoinTest() {
        Create(u"a", {{u"id", krtInt32}, {u"name", krtNullString, 8}, {u"x", krtInt32}});
        Create(u"b", {{u"id", krtInt32}, {u"name", krtNullString, 8}, {u"y", krtInt32}});
        Create(u"c", {{u"id", krtInt32}, {u"z", krtInt32}});
        auto a = Open(u"a");
        for (int i = 1; i <= 3; ++i)
            Insert(*a, {Variant(i), Variant(u"a" + os::IntToStr(i)), Variant(i * 10)});
        auto b = Open(u"b");
        Insert(*b, {Variant(2), Variant(u"b2"), Variant(5)});
        Insert(*b, {Variant(4), Variant(u"b4"), Variant(7)});
        Insert(*b, {Variant(2), Variant(u"b2x"), Variant(6)});
        auto c = Open(u"c");
        Insert(*c, {Variant(2), Variant(1)});
        Insert(*c, {Variant(4), Variant(2)});
    }
    Texts Sorted(std::u16string_view aText) {
        Texts rows = RunRows(aText);
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The text simplified as preparing a statement does, then run.
    Texts SimplifiedRows(std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        while (Compiled->Block().Simplify(&context)) {
        }
        auto result = RunAgain();
        Texts rows = result ? Rows(*result) : Texts{"(no cursor)"};
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    TkrSqlSELECT& Select() { return static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0)); }
    TkrSqlJoinTableExp& FirstJoin() {
        return static_cast<TkrSqlJoinTableExp&>(*Select().TableRef(0)->TableExp());
    }
    // The FROM items after simplification: "join" for a joined table, else the item's name.
    Texts Items() {
        Texts items;
        for (int32_t i = 0; i < Select().TableRefCount(); ++i) {
            TkrSqlTableRef& item = *Select().TableRef(i);
            items.push_back(krIsJoinedTable(item) ? "join" : os::Utf16ToUtf8(item.Label()));
        }
        return items;
    }
};

TEST_F(JoinTest, EveryJoinKindGivesItsRows) {
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        {u"SELECT a.id, b.name FROM a JOIN b ON a.id = b.id", {"2,b2", "2,b2x"}},
        {u"SELECT a.id, b.name FROM a INNER JOIN b ON b.id = a.id AND b.y > 5", {"2,b2x"}},
        {u"SELECT a.id, b.name FROM a LEFT JOIN b ON a.id = b.id", {"1,<null>", "2,b2", "2,b2x", "3,<null>"}},
        {u"SELECT a.id, b.id FROM a RIGHT OUTER JOIN b ON a.id = b.id", {"2,2", "2,2", "<null>,4"}},
        {u"SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id",
         {"1,<null>", "2,2", "2,2", "3,<null>", "<null>,4"}},
        // A condition on the preserved side decides the match, not the row.
        {u"SELECT a.id, b.name FROM a LEFT JOIN b ON a.id = b.id AND a.x = 10",
         {"1,<null>", "2,<null>", "3,<null>"}},
        {u"SELECT a.id, c.z FROM a NATURAL JOIN c", {"2,1"}},
        {u"SELECT a.x, b.y, c.z FROM a JOIN b ON a.id = b.id JOIN c ON c.id = b.id", {"20,5,1", "20,6,1"}},
        {u"SELECT b.y, c.z FROM a RIGHT JOIN b ON a.id = b.id LEFT JOIN c ON c.id = b.id AND c.z = 2",
         {"5,<null>", "6,<null>", "7,2"}},
        {u"SELECT j.x FROM (a JOIN c ON a.id = c.id) AS j WHERE j.x > 0", {"20"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Sorted(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
    EXPECT_EQ(RunRows(u"SELECT a.id, b.id FROM a CROSS JOIN b").size(), 9u);
}

TEST_F(JoinTest, OutputColumnsOfUsingOnAndNatural) {
    // USING: one coalesced id, the right side's other clashes numbered.
    auto result = Run(u"SELECT * FROM a LEFT JOIN b USING (id)");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(*result), (Texts{"id", "name", "x", "name_2", "y"}));
    EXPECT_EQ(Sorted(u"SELECT * FROM a FULL JOIN b USING (id)"),
              (Texts{"1,a1,10,<null>,<null>", "2,a2,20,b2,5", "2,a2,20,b2x,6", "3,a3,30,<null>,<null>",
                     "4,<null>,<null>,b4,7"}))
        << "id is the COALESCE of both sides";
    EXPECT_EQ(Sorted(u"SELECT id, name_2 FROM a RIGHT JOIN b USING (id)"), (Texts{"2,b2", "2,b2x", "4,b4"}));
    EXPECT_EQ(Error(u"SELECT b.id FROM a LEFT JOIN b USING (id)"),
              "Qualified selection reference of field used in using clause is not allowed (b.id)!");
    const std::string inWhere = Error(u"SELECT name FROM a JOIN b USING (id) WHERE a.id > 1");
    EXPECT_NE(inWhere, "(nothing raised)");
    EXPECT_EQ(inWhere.find("Qualified selection reference"), std::string::npos) << inWhere;
    // ON: the right side's clashes are qualified with its name.
    result = Run(u"SELECT * FROM a JOIN b ON a.id = b.id");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(*result), (Texts{"id", "name", "x", "b.id", "b.name", "y"}));
    EXPECT_EQ(Sorted(u"SELECT a.name, b.name FROM a JOIN b ON a.id = b.id"), (Texts{"a2,b2", "a2,b2x"}));
    EXPECT_EQ(Sorted(u"SELECT b.* FROM a JOIN b ON a.id = b.id WHERE b.y = 5"), (Texts{"2,b2,5"}));
    // NATURAL: the common columns once, first.
    result = Run(u"SELECT * FROM b NATURAL JOIN a");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(*result), (Texts{"id", "name", "y", "x"}));
    EXPECT_EQ(Sorted(u"SELECT * FROM a NATURAL JOIN c"), (Texts{"2,a2,20,1"}));
}

TEST_F(JoinTest, ClauseAndReferenceErrors) {
    const std::string noAliases = Error(u"SELECT * FROM a JOIN a ON a.id = a.id");
    EXPECT_EQ(noAliases.rfind("Error in statement: Ambiguous table reference:a", 0), 0u) << noAliases;
    EXPECT_EQ(Sorted(u"SELECT p.id FROM a AS p JOIN a AS q ON p.id = q.id - 1"), (Texts{"1", "2"}));
    EXPECT_EQ(Error(u"SELECT * FROM a JOIN b").rfind("Error in statement: ON or USING clause expected", 0),
              0u);
    EXPECT_EQ(Error(u"SELECT * FROM a NATURAL JOIN c ON a.id = c.id")
                  .rfind("Error in statement: ON clause on natural joins not allowed", 0),
              0u);
    EXPECT_EQ(Error(u"SELECT * FROM a JOIN b ON 1"),
              "An ON condition of a JOIN must be an expression of Boolean type: \"1\"");
    const std::string ambiguous = Error(u"SELECT * FROM a JOIN b ON id = 2");
    EXPECT_EQ(ambiguous.rfind("Ambiguous column reference: Field \"id\" - member of (a(", 0), 0u)
        << ambiguous;
    EXPECT_NE(Error(u"SELECT * FROM a JOIN b USING (y)"), "(nothing raised)");
    const std::string selection = Error(u"SELECT x, name FROM a JOIN b ON a.id = b.id");
    EXPECT_EQ(selection.rfind(
                  "Ambiguous column reference in selection list: Field \"name\" in (name) - TableRef1: a - "
                  "TableRef2: b - at line 1, pos 11",
                  0),
              0u)
        << selection;
    EXPECT_EQ(Sorted(u"SELECT name FROM a JOIN b USING (id)"), (Texts{"a2", "a2"})) << "USING names no clash";
}

// A qualified name finds its table however deep the joins nest on either side; a column its table
// lacks (c has z, a has not) and a name no item bears are errors.
TEST_F(JoinTest, QualifiedReferencesIntoNestedJoins) {
    EXPECT_EQ(Sorted(u"SELECT a.name, c.z FROM a JOIN b ON a.id = b.id JOIN c ON c.id = a.id "
                     u"JOIN a AS d ON d.id = b.id"),
              (Texts{"a2,1", "a2,1"}));
    EXPECT_EQ(Sorted(u"SELECT p.x FROM c JOIN (a AS p JOIN b ON p.id = b.id) ON c.id = b.id"),
              (Texts{"20", "20"}));
    EXPECT_NE(Error(u"SELECT * FROM a JOIN b ON a.id = b.id JOIN c ON a.z = c.id"), "(nothing raised)");
    EXPECT_NE(Error(u"SELECT * FROM a JOIN b ON a.id = b.id JOIN c ON e.id = c.id"), "(nothing raised)");
}

// The join's rows carry every column kind as the tables hold it, NULLs, trailing blanks, empty and
// wide texts too, on the matched side, the NULL-supplied side and through a USING column of both.
TEST_F(JoinTest, JoinedRowsKeepEveryColumnKind) {
    for (const char16_t* name : {u"p", u"q"}) {
        Create(name, {{u"k", krtInt32},
                      {u"i8", krtInt8},
                      {u"l", krtInt64},
                      {u"r", krtSingle},
                      {u"d", krtDouble},
                      {u"t", krtNullString, 8},
                      {u"w", krtWideString, 8}});
    }
    const Variant null = Variant::Null();
    auto p = Open(u"p");
    Insert(*p, {Variant(1), Variant(-5), Variant::FromInt64(int64_t{1} << 40), Variant(1.5), Variant(-2.25),
                Variant(u"ab  "), Variant(u"\u00e9t\u00e9")});
    Insert(*p, {Variant(2), null, null, null, null, Variant(u""), null});
    Insert(*p, {Variant(3), Variant(7), Variant::FromInt64(-3), Variant(0.5), Variant(1e300), null,
                Variant(u" x")});
    auto q = Open(u"q");
    Insert(*q, {Variant(2), Variant(9), Variant::FromInt64(-(int64_t{1} << 41)), Variant(-8.0),
                Variant(0.125), Variant(u"cd "), Variant(u"")});
    Insert(*q, {Variant(4), null, null, null, null, null, Variant(u"\u4e2d")});
    for (const char16_t* column : {u"i8", u"l", u"r", u"d", u"t", u"w"}) {
        const std::u16string c(column);
        SCOPED_TRACE(os::Utf16ToUtf8(c));
        const Texts ofP = RunRows(u"SELECT k, " + c + u" FROM p ORDER BY k");
        const Texts ofQ = RunRows(u"SELECT k, " + c + u" FROM q ORDER BY k");
        ASSERT_EQ(ofP.size(), 3u);
        ASSERT_EQ(ofQ.size(), 2u);
        EXPECT_EQ(RunRows(u"SELECT p.k, p." + c + u" FROM p LEFT JOIN q ON q.k = p.k ORDER BY 1"), ofP);
        EXPECT_EQ(RunRows(u"SELECT q.k, q." + c + u" FROM p RIGHT JOIN q ON q.k = p.k ORDER BY 1"), ofQ);
        EXPECT_EQ(RunRows(u"SELECT p.k, q." + c + u" FROM p LEFT JOIN q ON q.k = p.k WHERE p.k = 2"),
                  Texts{ofQ[0]});
        const Texts unmatched = RunRows(u"SELECT p.k, q." + c +
                                        u" FROM p LEFT JOIN q ON q.k = p.k "
                                        u"WHERE p.k <> 2 ORDER BY 1");
        EXPECT_EQ(unmatched, (Texts{"1,<null>", "3,<null>"}));
    }
    EXPECT_EQ(RunRows(u"SELECT k FROM p FULL JOIN q USING (k) ORDER BY k"), (Texts{"1", "2", "3", "4"}));
}

TEST_F(JoinTest, WhereOnTheNullSuppliedSideMakesTheJoinInner) {
    EXPECT_EQ(SimplifiedRows(u"SELECT a.id, b.y FROM a LEFT JOIN b ON a.id = b.id WHERE b.y = 5"),
              (Texts{"2,5"}));
    // Made inner, the join then hands its tables to the query.
    EXPECT_EQ(Items(), (Texts{"a", "b"}));
    EXPECT_EQ(SimplifiedRows(u"SELECT a.id, b.y FROM a LEFT JOIN b ON a.id = b.id WHERE b.y = 5 OR a.x = 10"),
              (Texts{"1,<null>", "2,5"}));
    EXPECT_EQ(FirstJoin().FJoinType, jtLeftOuter);
    EXPECT_EQ(SimplifiedRows(u"SELECT a.id, b.y FROM a RIGHT JOIN b ON a.id = b.id WHERE a.x = 20"),
              (Texts{"2,5", "2,6"}));
    EXPECT_EQ(Items(), (Texts{"a", "b"}));
}

// Inner joins with ON (and CROSS joins) hand their tables to the query, the ON conditions joining WHERE,
// only where nothing can tell the difference: the rows match those of the join as written, whether or
// not it was rewritten.
TEST_F(JoinTest, InnerJoinsBecomeItemsOfTheQueryWhereNothingTellsTheDifference) {
    struct Case {
        std::u16string_view Text;
        Texts Items;
    } cases[] = {
        {u"SELECT a.id, c.z FROM a JOIN b ON b.id = a.id JOIN c ON c.id = b.id WHERE b.y > 5",
         {"a", "b", "c"}},
        {u"SELECT a.id, b.name FROM c JOIN (a JOIN b ON a.id = b.id AND b.y < 7) ON c.id = a.id",
         {"c", "a", "b"}},
        {u"SELECT x.id, y.id FROM a x CROSS JOIN a y JOIN c ON c.id = y.id", {"x", "y", "c"}},
        {u"SELECT a.id, b.y FROM a JOIN b ON a.id = b.id, c WHERE c.z = 2", {"a", "b", "c"}},
        {u"SELECT a.id, ABS(b.y - 6) FROM a JOIN b ON a.id = b.id", {"a", "b"}},
        {u"SELECT COUNT(*) FROM a JOIN b ON a.id = b.id", {"a", "b"}},
        {u"SELECT a.id, b.y FROM a JOIN b ON a.id = b.id WHERE a.x IN (SELECT c.z * 10 FROM c WHERE c.id > "
         u"b.y - 5)",
         {"a", "b"}},
        // Kept: an unqualified column or a star (the join's own columns answer them), an OR in ON or WHERE,
        // an outer join, USING, the same name twice, a derived table.
        {u"SELECT id, b.y FROM a JOIN c ON a.id = c.id JOIN b ON b.id = c.id", {"join"}},
        {u"SELECT * FROM a JOIN c ON a.id = c.id", {"join"}},
        {u"SELECT a.id FROM a JOIN b ON a.id = b.id OR b.y = 7", {"join"}},
        {u"SELECT a.id FROM a JOIN b ON a.id = b.id WHERE b.y = 5 OR b.y = 7", {"join"}},
        {u"SELECT a.id, c.z FROM a JOIN b ON a.id = b.id LEFT JOIN c ON c.id = b.id", {"join"}},
        {u"SELECT a.id, c.z FROM a JOIN c USING (id)", {"join"}},
        {u"SELECT a.id FROM a JOIN b ON a.id = b.id JOIN a ON a.x = b.y", {"join"}},
        {u"SELECT a.id, d.z FROM a JOIN (SELECT c.id, c.z FROM c) d ON d.id = a.id", {"join"}},
    };
    for (const Case& test : cases) {
        const std::string text = os::Utf16ToUtf8(test.Text);
        Texts expected;
        try {
            expected = Sorted(test.Text);
        } catch (const std::exception&) {
            // The join as written is refused: so is the simplified text, and the join stays.
            EXPECT_ANY_THROW(SimplifiedRows(test.Text)) << text;
            EXPECT_EQ(Items(), test.Items) << text;
            continue;
        }
        EXPECT_EQ(SimplifiedRows(test.Text), expected) << text;
        EXPECT_EQ(Items(), test.Items) << text;
    }
}

// A join's result is a table of its own: a condition that names a table inside it (p.v) reads that
// table's row and is decided only once the row is there, not with the row the result stood on before.
TEST_F(JoinTest, AConditionOnAJoinedResultIsDecidedWithItsRow) {
    Create(u"p", {{u"k", krtInt32}, {u"v", krtInt32}});
    Create(u"q", {{u"k", krtInt32}});
    Create(u"r", {{u"w", krtInt32}});
    auto p = Open(u"p");
    for (auto [k, v] : {std::pair{1, 13}, {2, 9}, {3, 5}}) Insert(*p, {Variant(k), Variant(v)});
    auto q = Open(u"q");
    for (int k : {3, 2, 1}) Insert(*q, {Variant(k)});
    auto r = Open(u"r");
    for (int w : {11, 7}) Insert(*r, {Variant(w)});
    const Texts rows{"5,11", "5,7", "9,11"};
    const char16_t* texts[] = {
        u"SELECT p.v, r.w FROM p JOIN q ON q.k = p.k JOIN r ON r.w >= p.v",
        u"SELECT p.v, r.w FROM p JOIN q ON p.k = q.k JOIN r ON p.v <= r.w",
        u"SELECT p.v, r.w FROM q JOIN p ON q.k = p.k JOIN r ON r.w > p.v AND r.w < 20",
        u"SELECT p.v, r.w FROM r JOIN (p JOIN q ON q.k = p.k) ON r.w >= p.v",
        u"SELECT p.v, r.w FROM p JOIN q ON q.k = p.k JOIN r ON r.w >= p.v WHERE q.k > 0",
    };
    for (const char16_t* text : texts) EXPECT_EQ(Sorted(text), rows) << os::Utf16ToUtf8(text);
}

// A WHERE factor that compares a column of one joined table with a fixed value restricts that table's
// rows while the join reads them (through an index range where its values are key values), and never on
// a side an outer join pads, here or in a join around it. The joins compare ranges, so that they run as
// nested loops over keys: b is read through its index on y, c through its index on id.
TEST_F(JoinTest, WhereFiltersOfOneTableRestrictItsRowsInTheJoin) {
    Open(u"a", somWriteExclusive)
        ->AddIndex(u"ix_ax", idAll, false, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
    Open(u"b", somWriteExclusive)
        ->AddIndex(u"ix_by", idAll, false, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
    Open(u"c", somWriteExclusive)
        ->AddIndex(u"ix_cid", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    const std::u16string join =
        u"SELECT a.id, b.name FROM a JOIN b ON b.y >= a.x / 10 AND b.y <= a.x / 10 + 3";
    struct Case {
        std::u16string Text;
        Texts Rows;
    } cases[] = {
        {join, {"2,b2", "3,b2", "3,b2x"}},
        {join + u" WHERE a.x > 20", {"3,b2", "3,b2x"}},
        // 25.5 is no key value of the integer index: the filter is tested per row.
        {join + u" WHERE a.x < 20.5", {"2,b2"}},
        {join + u" WHERE a.x > 19.5", {"2,b2", "3,b2", "3,b2x"}},
        {join + u" WHERE a.x <= 30 AND a.x >= 20.5", {"3,b2", "3,b2x"}},
        {join + u" WHERE b.name = 'b2x'", {"3,b2x"}},
        // A factor that reads the other table too is no filter of a's rows.
        {join + u" WHERE a.x <> (-b.y * (a.x * a.x))", {"2,b2", "3,b2", "3,b2x"}},
        // A factor of every OR term filters; one of a single term does not.
        {join + u" WHERE a.x > 20 AND (b.y = 5 OR b.y = 6)", {"3,b2", "3,b2x"}},
        {join + u" WHERE a.x > 20 OR b.y = 5", {"2,b2", "3,b2", "3,b2x"}},
        // The padded side keeps its rows for the padding.
        {u"SELECT a.id, b.name FROM a LEFT JOIN b ON b.y >= a.x / 10 AND b.y <= a.x / 10 + 3 "
         u"WHERE b.name IS NULL",
         {"1,<null>"}},
        {u"SELECT a.id, b.name FROM b RIGHT JOIN a ON b.y >= a.x / 10 AND b.y <= a.x / 10 + 3 "
         u"WHERE b.name IS NULL AND a.x < 30",
         {"1,<null>"}},
        {u"SELECT a.id, c.z FROM a LEFT JOIN (b JOIN c ON c.id >= b.id AND c.id <= b.id) "
         u"ON b.y >= a.x / 10 AND b.y <= a.x / 10 + 3 WHERE c.z IS NULL",
         {"1,<null>"}},
        {u"SELECT a.id, c.z FROM a LEFT JOIN (b JOIN c ON c.id >= b.id AND c.id <= b.id) "
         u"ON b.y >= a.x / 10 AND b.y <= a.x / 10 + 3 WHERE b.name IS NULL",
         {"1,<null>"}},
        {u"SELECT a.id, c.z FROM a LEFT JOIN (b JOIN c ON c.id >= b.id AND c.id <= b.id) "
         u"ON b.y >= a.x / 10 AND b.y <= a.x / 10 + 3 WHERE a.x = 30",
         {"3,1", "3,1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Sorted(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
    // A factor comparing with an outer query's column is left to the WHERE.
    EXPECT_EQ(Sorted(u"SELECT c.id FROM c WHERE EXISTS (" + join + u" WHERE a.id = c.id)"), (Texts{"2"}));
    // The filter reads fewer records than the same test written as an expression.
    int32_t filtered = 0, unfiltered = 0;
    EXPECT_EQ(Rows(*Run(join + u" WHERE a.x > 20", &filtered)).size(), 2u);
    EXPECT_EQ(Rows(*Run(join + u" WHERE a.x + 0 > 20", &unfiltered)).size(), 2u);
    EXPECT_LT(filtered, unfiltered);
}

// Of two tables that could each be read through the other's key, the one that its WHERE filters read
// through an index range drives.
TEST_F(JoinTest, ATableItsFiltersReadThroughARangeDrives) {
    Open(u"a", somWriteExclusive)
        ->AddIndex(u"ix_ax", idAll, false, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
    for (const char16_t* table : {u"a", u"b"})
        Open(table, somWriteExclusive)
            ->AddIndex(std::u16string(u"ix_id_") + table, idAll, false,
                       {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    for (const char16_t* where : {u"a.x >= 20", u"a.x + 0 >= 20"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(where));
        Compiled = krCompileSql(u"SELECT a.id, b.name FROM a JOIN b ON b.id >= a.id AND b.id <= a.id WHERE " +
                                std::u16string(where));
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        Compiled->Block().SetLogging(true);
        Compiled->Block().SetVerboseLogging(true);
        Texts rows = Rows(*RunAgain());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, (Texts{"2,b2", "2,b2x"}));
        bool byFilter = false, aDepth = false, bDepth = false;
        const bool filtered = std::u16string_view(where) == u"a.x >= 20";
        for (const std::u16string& line : Compiled->Block().LogList()->Lines()) {
            byFilter = byFilter || line.find(u"a chosen based on filter") != std::u16string::npos;
            // The plan says how many key fields each table's range was given.
            aDepth = aDepth ||
                     line.find(filtered ? u"a has 1 filters" : u"a has 0 filters") != std::u16string::npos;
            bDepth = bDepth || line.find(u"b has 0 filters") != std::u16string::npos;
        }
        // An expression is no filter of a's rows.
        EXPECT_EQ(byFilter, filtered);
        EXPECT_TRUE(aDepth);
        EXPECT_TRUE(bDepth);
    }
}

// A join inside a correlated sub-query is built once for the execution, not once for each outer row; a
// new execution builds it again and sees the rows added since.
TEST_F(JoinTest, AJoinKeepsItsRowsWhileTheExecutionGoesOn) {
    auto a = Open(u"a");
    for (int i = 4; i <= 10; ++i) Insert(*a, {Variant(i), Variant(u"a" + os::IntToStr(i)), Variant(i * 10)});
    const auto expected = [](int aLow, int aHigh) {
        Texts rows;
        for (int i = 1; i <= 10; ++i)
            rows.push_back(std::to_string(i) + "," + std::to_string(i <= 2 ? aLow : aHigh));
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    EXPECT_EQ(
        Sorted(u"SELECT a.id, (SELECT COUNT(*) FROM b JOIN c ON b.id = c.id WHERE b.y > a.x - 20) FROM a"),
        expected(3, 0));
    TkrSqlJoinTableExp* join = nullptr;
    Compiled->Block().Statement(0)->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlJoinTableExp>()) join = static_cast<TkrSqlJoinTableExp*>(&aNode);
        },
        nullptr, true);
    ASSERT_NE(join, nullptr);
    const int32_t first = join->ResultBuilds();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 2);  // binding may build it before the outer rows' execution starts
    auto b = Open(u"b");
    Insert(*b, {Variant(4), Variant(u"b4y"), Variant(100)});
    b.reset();
    auto result = RunAgain();
    Texts rows = Rows(*result);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected(4, 1));
    EXPECT_GT(join->ResultBuilds(), first);
    EXPECT_LE(join->ResultBuilds(), 2 * first);
}

// Binding a text before it runs (as preparing a statement does) reads no join rows: each execution
// builds them once, nested joins too (the first into the empty table the binding made, the next ones
// anew), and sees the rows written after the binding. A wrong name in ON is
// still refused by the binding.
TEST_F(JoinTest, BindingBeforeTheRunReadsNoJoinRows) {
    const auto bind = [&](std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().BindDatabase(Proxy.get(), nullptr);
    };
    bind(u"SELECT a.id, b.name, c.z FROM a JOIN b ON a.id = b.id JOIN c ON b.id = c.id");
    std::vector<TkrSqlJoinTableExp*> joins;
    Compiled->Block().Statement(0)->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlJoinTableExp>()) joins.push_back(static_cast<TkrSqlJoinTableExp*>(&aNode));
        },
        nullptr, true);
    ASSERT_EQ(joins.size(), 2u);
    for (TkrSqlJoinTableExp* join : joins) EXPECT_EQ(join->ResultBuilds(), 0);
    Insert(*Open(u"c"), {Variant(2), Variant(9)});
    const auto run = [&] {
        Texts rows = Rows(*RunAgain());
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    EXPECT_EQ(run(), (Texts{"2,b2,1", "2,b2,9", "2,b2x,1", "2,b2x,9"}));
    for (TkrSqlJoinTableExp* join : joins) EXPECT_EQ(join->ResultBuilds(), 1);
    Insert(*Open(u"a"), {Variant(4), Variant(u"a4"), Variant(40)});
    EXPECT_EQ(run(), (Texts{"2,b2,1", "2,b2,9", "2,b2x,1", "2,b2x,9", "4,b4,2"}));
    for (TkrSqlJoinTableExp* join : joins) EXPECT_EQ(join->ResultBuilds(), 2);

    EXPECT_EQ(RaisedMessage([&] { bind(u"SELECT a.id FROM a JOIN c ON a.id = c.nosuch"); }),
              u"Error in statement: Unable to resolve the identifier \"c\".\"nosuch\" at line 1, pos 39");
}

// A prepared join holds its tables open between executions; a table wanted alone (deleted here) asks the
// join to close it, and the idle join lets go.
TEST_F(JoinTest, AnIdleJoinLetsGoOfATableThatIsAskedToClose) {
    EXPECT_EQ(Sorted(u"SELECT a.id, c.z FROM a JOIN c ON a.id = c.id"), Texts{"2,1"});
    EXPECT_EQ(Proxy->DeleteTableEx(u"c"), 0u);
}

TEST_F(JoinTest, TextAndStreamForms) {
    Run(u"SELECT b.y FROM a NATURAL LEFT JOIN c CROSS JOIN b RIGHT JOIN c AS d USING (id)");
    auto& select = static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0));
    EXPECT_EQ(os::Utf16ToUtf8(select.TableRef(0)->TableExp()->ToString()),
              " ( ( a NATURAL LEFT OUTER JOIN c) CROSS JOIN  b) RIGHT OUTER JOIN c AS d USING (id)");
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(select);
    os::BytesStream input(stream.Bytes().data(), stream.Bytes().size());
    TkrSqlPSMReader reader(input);
    const std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(&Compiled->Block());
    EXPECT_TRUE(loaded->Equals(select));
    EXPECT_EQ(loaded->ToString(), select.ToString());
}

}  // namespace
}  // namespace kr
