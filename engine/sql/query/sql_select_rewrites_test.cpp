// The SELECT as a tree: the rewrite of a SELECT without FROM items and the questions about the tables
// and columns it names, asked of compiled statements.
#include "engine/sql/query/sql_select_rewrites.h"

#include <gtest/gtest.h>

#include "engine/sql/query/select_test_support.h"
#include "engine/sql/query/sql_select.h"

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
