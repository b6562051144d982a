// ORDER BY from SQL text: columns and numbers, directions and NULL placement, case and locale, order
// columns the selection does not deliver, the order an index delivers, the errors, and the stored and
// text forms of a query with GROUP BY, HAVING and ORDER BY.
#include "engine/sql/query/sql_order_by.h"

#include <gtest/gtest.h>

#include "engine/sql/expr/conditions.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/stream.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

// o(n INT, s VARCHAR(8)) with a NULL in each column.
class OrderByTest : public SelectTest {
  protected:
    void FillO() {
        Create(u"o", {{u"n", krtInt32}, {u"s", krtNullString, 8}});
        auto o = Open(u"o");
        const Variant null = Variant::Null();
        for (auto [n, s] : std::vector<std::pair<Variant, Variant>>{{Variant(3), Variant(u"b")},
                                                                    {null, Variant(u"C")},
                                                                    {Variant(1), Variant(u"a")},
                                                                    {Variant(2), null},
                                                                    {Variant(4), Variant(u"B")}})
            Insert(*o, {n, s});
    }
    // The visible columns of the rows of aText.
    std::vector<std::string> Visible(std::u16string_view aText) {
        auto result = Run(aText);
        std::vector<std::string> rows;
        for (bool more = result->First(); more; more = result->Next()) {
            std::string row;
            for (int32_t i = 0, shown = 0; i < result->FieldCount(); ++i) {
                if (result->FieldC(i)->IsHidden()) continue;
                const Variant value = result->FieldC(i)->GetValue();
                row += (shown++ > 0 ? "," : "") +
                       (value.IsEmptyOrNull() ? std::string("<null>") : os::Utf16ToUtf8(value.AsString()));
            }
            rows.push_back(row);
        }
        return rows;
    }
    // The plan lines of aText run with logging.
    std::vector<std::u16string> Logged(std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        Compiled->Block().SetLogging(true);
        (void)RunAgain();
        return Compiled->Block().LogList()->Lines();
    }
    static bool Contains(const std::vector<std::u16string>& aLines, std::u16string_view aText) {
        for (const std::u16string& line : aLines)
            if (line.find(aText) != std::u16string::npos) return true;
        return false;
    }
};

TEST_F(OrderByTest, OrdersByColumnsAndNumbers) {
    FillO();
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT n FROM o ORDER BY n", {"<null>", "1", "2", "3", "4"}},
        {u"SELECT n FROM o ORDER BY n DESC", {"<null>", "4", "3", "2", "1"}},
        {u"SELECT n FROM o ORDER BY n NULLS LAST", {"1", "2", "3", "4", "<null>"}},
        {u"SELECT n FROM o ORDER BY n DESC NULLS LAST", {"4", "3", "2", "1", "<null>"}},
        {u"SELECT n FROM o ORDER BY n ASC NULLS FIRST", {"<null>", "1", "2", "3", "4"}},
        {u"SELECT n FROM o ORDER BY n DESC NULLS FIRST", {"<null>", "4", "3", "2", "1"}},
        {u"SELECT n FROM o ORDER BY n NO NULLS", {"1", "2", "3", "4"}},
        {u"SELECT n FROM o ORDER BY n NULLS ONLY", {"<null>"}},
        {u"SELECT s, n FROM o ORDER BY 1 IGNORE CASE DESC NULLS LAST, 2",
         {"C,<null>", "b,3", "B,4", "a,1", "<null>,2"}},
        // Case-sensitive by default: capitals first.
        {u"SELECT s FROM o WHERE s IS NOT NULL ORDER BY s", {"B", "C", "a", "b"}},
        // IGNORE CASE does nothing to a number.
        {u"SELECT n FROM o ORDER BY n IGNORE CASE DESC NULLS LAST", {"4", "3", "2", "1", "<null>"}},
        {u"SELECT o.n AS m FROM o ORDER BY o.n DESC NULLS LAST", {"4", "3", "2", "1", "<null>"}},
        {u"SELECT TOP 2, 2 n FROM o ORDER BY n NULLS LAST", {"2", "3"}},
        {u"SELECT DISTINCT n / 2 AS h FROM o ORDER BY h DESC NULLS LAST", {"2", "1", "0", "<null>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(OrderByTest, AnOrderColumnTheSelectionLacksIsAHiddenColumn) {
    FillO();
    EXPECT_EQ(Visible(u"SELECT s FROM o ORDER BY n DESC NULLS LAST"),
              (std::vector<std::string>{"B", "b", "<null>", "a", "C"}));
    EXPECT_EQ(Visible(u"SELECT s FROM o x ORDER BY x.n NULLS LAST"),
              (std::vector<std::string>{"a", "<null>", "b", "B", "C"}));
    auto result = Run(u"SELECT s FROM o ORDER BY n");
    EXPECT_EQ(result->VisibleFieldCount(), 1);
}

TEST_F(OrderByTest, AnOrderColumnMatchesTheWholeNameAfterTheDot) {
    // "id" must not be taken for the column "T.IDX", which comes first and sorts the other way round.
    Create(u"p", {{u"id", krtInt32}, {u"idx", krtInt32}});
    auto p = Open(u"p");
    for (int i = 1; i <= 4; ++i) Insert(*p, {Variant(i), Variant(10 - i)});
    EXPECT_EQ(RunRows(u"SELECT idx AS \"T.IDX\", id FROM p ORDER BY id"),
              (std::vector<std::string>{"9,1", "8,2", "7,3", "6,4"}));
    EXPECT_EQ(RunRows(u"SELECT idx AS \"T.IDX\", id FROM p ORDER BY idx"),
              (std::vector<std::string>{"6,4", "7,3", "8,2", "9,1"}));
}

TEST_F(OrderByTest, AnIndexDeliversTheOrderOrTheResultIsSorted) {
    FillO();
    Open(u"o")->AddIndex(u"ix_n", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    const std::u16string_view sorting =
        u"No existing index that matched the ORDER BY clause was found - sorting results";
    std::vector<std::u16string> lines = Logged(u"SELECT n, s FROM o ORDER BY n");
    EXPECT_FALSE(Contains(lines, sorting));
    EXPECT_TRUE(Contains(lines, u"Match! :1: ix_n"));
    lines = Logged(u"SELECT n, s FROM o ORDER BY s");
    EXPECT_TRUE(Contains(lines, sorting));
    // NULLS LAST is not the index's NULL placement.
    EXPECT_TRUE(Contains(Logged(u"SELECT n FROM o ORDER BY n NULLS LAST"), sorting));
    // Read backwards the index has its NULLs last: that is the order of DESC NULLS LAST, while DESC
    // keeps NULLs first as a sorted result does.
    EXPECT_EQ(RunRows(u"SELECT n FROM o ORDER BY n DESC"),
              (std::vector<std::string>{"<null>", "4", "3", "2", "1"}));
    lines = Logged(u"SELECT n FROM o ORDER BY n DESC");
    EXPECT_TRUE(Contains(lines, u"Reverse match! :ix_n"));
    EXPECT_TRUE(Contains(lines, sorting));
    EXPECT_EQ(RunRows(u"SELECT n FROM o ORDER BY n DESC NULLS LAST"),
              (std::vector<std::string>{"4", "3", "2", "1", "<null>"}));
}

TEST_F(OrderByTest, AnExpressionOverAnIndexedColumnIsSortedByItsValue) {
    FillO();
    Open(u"o")->AddIndex(u"ix_n", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    // The result column of -n is named n: the index on n must not give it its order.
    EXPECT_EQ(RunRows(u"SELECT -n FROM o WHERE n IS NOT NULL ORDER BY 1"),
              (std::vector<std::string>{"-4", "-3", "-2", "-1"}));
    EXPECT_EQ(RunRows(u"SELECT n + 0 FROM o WHERE n IS NOT NULL ORDER BY 1 DESC"),
              (std::vector<std::string>{"4", "3", "2", "1"}));
}

TEST_F(OrderByTest, Errors) {
    FillO();
    struct Case {
        std::u16string_view Text;
        std::string Message;
    } cases[] = {
        {u"SELECT n FROM o ORDER BY 0", "Column index in ORDER BY out of range: 0"},
        {u"SELECT n, s FROM o ORDER BY 3", "Column index in ORDER BY out of range: 3"},
        {u"SELECT n FROM o ORDER BY x", "Error in statement: Unknown column: x at line 1, pos 26"},
        {u"SELECT n FROM o ORDER BY s COLLATE 'NoSuchCollation'", "Unknown collation:NoSuchCollation"},
        // A hidden order column would make the rows distinct on it: a value of s once for every n.
        {u"SELECT DISTINCT s FROM o ORDER BY n",
         "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
        {u"SELECT DISTINCT n FROM o x ORDER BY n, x.s",
         "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
    };
    for (const Case& c : cases) EXPECT_EQ(Error(c.Text), c.Message) << os::Utf16ToUtf8(c.Text);
    // Order columns the selection delivers, by name, qualified name or number.
    EXPECT_EQ(RunRows(u"SELECT DISTINCT n / 2 AS h, o.n FROM o WHERE n > 1 ORDER BY o.n DESC, h"),
              (std::vector<std::string>{"2,4", "1,3", "1,2"}));
}

TEST_F(OrderByTest, AGroupedOrderedQueryStoresAndPrintsItsClauses) {
    FillO();
    const std::u16string text =
        u"SELECT s, COUNT(*) AS c FROM o WHERE n > 0 GROUP BY s HAVING COUNT(*) > 0 "
        u"ORDER BY s LOCALE 1033 IGNORE NONSPACE DESC NULLS LAST, 2";
    const std::vector<std::string> rows = RunRows(text);
    EXPECT_EQ(rows, (std::vector<std::string>{"B,1", "b,1", "a,1", "<null>,1"}));
    auto& select = static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0));
    EXPECT_EQ(os::Utf16ToUtf8(select.ToString()),
              "SELECT s, COUNT(*) AS c FROM o WHERE o.n > 0 GROUP BY s HAVING COUNT(*) > 0 ORDER BY s DESC "
              "LOCALE 1033 IGNORE NON-SPACE NULLS LAST,  2");
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(select);
    os::BytesStream input(stream.Bytes().data(), stream.Bytes().size());
    TkrSqlPSMReader reader(input);
    std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(&Compiled->Block());
    ASSERT_TRUE(loaded->Is<TkrSqlSELECT>());
    EXPECT_TRUE(loaded->Equals(select));
    EXPECT_EQ(loaded->ToString(), select.ToString());
    auto copy = CloneNodeAs(static_cast<TkrSqlSELECT&>(*loaded), &Compiled->Block());
    EXPECT_TRUE(copy->Equals(select));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

TEST(OrderByColumnsTest, AQueryRefersToItsGroupOrderAndHavingColumns) {
    std::unique_ptr<TkrSqlCompiledText> compiled =
        krCompileSql(u"SELECT a FROM t GROUP BY t.b HAVING MAX(h) > 1 ORDER BY c DESC, 1");
    auto& select = static_cast<TkrSqlSELECT&>(*compiled->Block().Statement(0));
    for (const char16_t* column : {u"a", u"b", u"h", u"c"}) EXPECT_TRUE(select.RefersTo2(u"t", column));
    EXPECT_FALSE(select.RefersTo2(u"t", u"d"));
    EXPECT_FALSE(select.RefersTo2(u"x", u"b"));
}

}  // namespace
}  // namespace kr
