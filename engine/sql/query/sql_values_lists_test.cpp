// The USING columns, the aggregate list's record-read question and the ORDER BY column scope.
#include "engine/sql/query/sql_values_lists.h"

#include <gtest/gtest.h>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/query/sql_grouping.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_select_rewrites.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/stream.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Takes one USING list through printing, name lookup, a write and read back through a stream, and
// cloning; both copies must equal the original.
TEST(UsingListTest, ColumnsPrintCompareAndReadBackFromAStream) {
    krRegisterSqlValueListNodeClasses();
    std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(u"SELECT a FROM t");
    TkrSqlNode* owner = &compiled->Block();
    TkrSqlUsingList columns(owner);
    for (const char16_t* name : {u"id", u"Name"}) {
        auto item = std::make_unique<TkrSqlUsingItem>(owner);
        item->SetColumnNameStr(name);
        columns.Add(std::move(item));
    }
    // The two blanks before Name are expected: the list joins its items with ", " and each item
    // prints a blank of its own in front of its name.
    EXPECT_EQ(columns.ToString(), u" id,  Name");
    EXPECT_TRUE(columns.ReferencesFieldName(u"NAME"));
    // The table name is ignored, so a made-up one still matches on the column.
    EXPECT_TRUE(columns.RefersTo(u"any table", u"ID"));
    // A name must match as a whole; the prefix "nam" of "Name" does not count.
    EXPECT_FALSE(columns.ReferencesFieldName(u"nam"));
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(columns);
    os::BytesStream input(stream.Bytes().data(), stream.Bytes().size());
    TkrSqlPSMReader reader(input);
    std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(owner);
    EXPECT_EQ(loaded->ClassName(), u"TkrSqlUsingList");
    EXPECT_TRUE(loaded->Equals(columns));
    EXPECT_EQ(loaded->ToString(), columns.ToString());
    EXPECT_TRUE(CloneNodeAs(columns, owner)->Equals(columns));
}

TEST(AggregateListTest, CountsOfTheFirstGroupColumnNeedNoRecords) {
    // COUNT(G) needs records because its letters differ from the grouping column g, and COUNT(h)
    // because h is the second grouping column. The last case has no GROUP BY, which alone is
    // enough to need them.
    struct Case {
        std::u16string_view Text;
        bool NeedsRecords;
    } cases[] = {
        {u"SELECT g, COUNT(*) FROM t GROUP BY g", false},
        {u"SELECT g, COUNT(g), COUNT(*) FROM t GROUP BY g, h", false},
        {u"SELECT g, COUNT(G) FROM t GROUP BY g", true},
        {u"SELECT g, COUNT(h) FROM t GROUP BY g, h", true},
        {u"SELECT g, SUM(g) FROM t GROUP BY g", true},
        {u"SELECT g, COUNT(g + 1) FROM t GROUP BY g", true},
        {u"SELECT g, COUNT(DISTINCT g) FROM t GROUP BY g", true},
        {u"SELECT COUNT(*) FROM t", true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(c.Text);
        auto& select = static_cast<TkrSqlSELECT&>(*compiled->Block().Statement(0));
        // The list does not own its aggregates; they stay with the statement in compiled, which is
        // declared earlier and so outlives the list.
        TkrSqlAggregateList list(&select);
        for (TkrSqlAggregate* aggregate : TkrSqlSelectGrouping::CollectAggregates(select))
            list.AddUnowned(*aggregate);
        EXPECT_EQ(list.NeedToReadRecords(select), c.NeedsRecords) << os::Utf16ToUtf8(c.Text);
    }
}

// "A" repeats "a" without regard to case and takes no position of its own, so "c" lands at 2 and
// not at 3.
TEST(ColumnScopeTest, FirstPositionStaysAndAMissingNameRaisesWhenItMustExist) {
    TkrSqlColumnScope scope;
    for (const char16_t* name : {u"a", u"B", u"A", u"c"}) scope.AddColumn(name);
    EXPECT_EQ(scope.FindColumn(u"b", false), 1);
    EXPECT_EQ(scope.FindColumn(u"a", true), 0);
    EXPECT_EQ(scope.FindColumn(u"c", false), 2);
    EXPECT_EQ(scope.FindColumn(u"x", false), -1);
    EXPECT_EQ(RaisedMessage([&] { scope.FindColumn(u"x", true); }), u"Unknown column in ORDER BY clause:x");
}

}  // namespace
}  // namespace kr
