// The VALUES rows, USING columns, the aggregate list's record-read question, the ORDER BY column scope and
// the argument holder: text, determinism, merging, streams and copies.
#include "engine/sql/query/sql_values_lists.h"

#include <gtest/gtest.h>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/query/sql_grouping.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/stream.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class ValueListTest : public ::testing::Test {
  protected:
    ValueListTest() {
        krRegisterSqlValueListNodeClasses();
        Compiled = krCompileSql(u"SELECT 7, 'x' || 'y' FROM t");
        Select = static_cast<TkrSqlSELECT*>(Compiled->Block().Statement(0));
    }
    // A clone of the value of selection aIndex.
    std::unique_ptr<TkrSqlSimpleExpression> Value(int32_t aIndex, TkrSqlNode* aParent) {
        return CloneNodeAs(*krSelectionValue(Select->Selection(aIndex)->Expression()), aParent);
    }
    // COUNT(*), whose value changes from row to row.
    std::unique_ptr<TkrSqlSimpleExpression> Changing(TkrSqlNode* aParent) {
        auto expression = std::make_unique<TkrSqlSimpleExpression>(aParent);
        auto term = std::make_unique<TkrSqlTerm>(expression.get());
        auto factor = std::make_unique<TkrSqlFacAgg>(term.get());
        factor->SetAggregate(std::make_unique<TkrSqlAggregate>(factor.get()));
        term->AddFactor(std::move(factor));
        expression->AddTerm(std::move(term));
        return expression;
    }
    std::unique_ptr<TkrSqlValueItem> Item(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                          bool aDefault = false) {
        auto item = std::make_unique<TkrSqlValueItem>(&Compiled->Block());
        item->SetDefault(aDefault);
        if (aValue) aValue->SetOwner(item.get());
        item->SetSimplex(std::move(aValue));
        return item;
    }
    std::unique_ptr<TkrSqlValueList> Row(std::vector<std::unique_ptr<TkrSqlValueItem>> aItems) {
        auto row = std::make_unique<TkrSqlValueList>(&Compiled->Block());
        for (auto& item : aItems) row->Add(std::move(item));
        return row;
    }
    std::unique_ptr<TkrSqlCompiledText> Compiled;
    TkrSqlSELECT* Select;
};

TEST_F(ValueListTest, RowsPrintTheirItemsAndLineBreaks) {
    std::vector<std::unique_ptr<TkrSqlValueItem>> first;
    first.push_back(Item(Value(0, &Compiled->Block())));
    first.push_back(Item(nullptr, true));
    first.push_back(Item(nullptr));
    std::vector<std::unique_ptr<TkrSqlValueItem>> second;
    second.push_back(Item(Value(1, &Compiled->Block())));
    TkrSqlValueListList rows(&Compiled->Block());
    rows.Add(Row(std::move(first)));
    rows.Add(Row(std::move(second)));
    const std::u16string seven = Value(0, &Compiled->Block())->ToString();
    const std::u16string xy = Value(1, &Compiled->Block())->ToString();
    EXPECT_EQ(rows.ToString(), u"VALUES (" + seven + u", DEFAULT , NULL )," + u"\r\n(" + xy + u")");
    EXPECT_TRUE(rows.IsDeterministic());
    // NULL and DEFAULT have no type, size 1 and no decimals.
    TkrSqlValueItem& null = *rows.Row(0)->Item(2);
    EXPECT_EQ(RaisedMessage([&] { null.GetType(nullptr); }), u"undefined");
    EXPECT_EQ(null.GetSize(nullptr), 1);
    EXPECT_EQ(null.GetDecimals(nullptr), 0);
    EXPECT_TRUE(null.IsNull());
    EXPECT_TRUE(rows.Row(0)->Item(1)->IsNull());
}

TEST_F(ValueListTest, AChangingValueMakesItsRowAndListNonDeterministic) {
    std::vector<std::unique_ptr<TkrSqlValueItem>> items;
    items.push_back(Item(Value(0, &Compiled->Block())));
    items.push_back(Item(Changing(&Compiled->Block())));
    TkrSqlValueListList rows(&Compiled->Block());
    std::vector<std::unique_ptr<TkrSqlValueItem>> plain;
    plain.push_back(Item(Value(0, &Compiled->Block())));
    rows.Add(Row(std::move(plain)));
    EXPECT_TRUE(rows.IsDeterministic());
    auto changing = Row(std::move(items));
    EXPECT_FALSE(changing->IsDeterministic());
    rows.Add(std::move(changing));
    EXPECT_FALSE(rows.IsDeterministic());
    // A copy of a row keeps its items and what they make of it.
    auto copy = CloneNodeAs(*rows.Row(1), &Compiled->Block());
    EXPECT_EQ(copy->Count(), 2);
    EXPECT_FALSE(copy->IsDeterministic());
    EXPECT_TRUE(copy->Equals(*rows.Row(1)));
}

TEST_F(ValueListTest, MergeMovesTheRowsOver) {
    TkrSqlValueListList into(&Compiled->Block()), from(&Compiled->Block());
    for (TkrSqlValueListList* list : {&into, &from, &from}) {
        std::vector<std::unique_ptr<TkrSqlValueItem>> items;
        items.push_back(Item(Value(list == &into ? 0 : 1, &Compiled->Block())));
        list->Add(Row(std::move(items)));
    }
    TkrSqlNode* moved = from.GetItem(0);
    into.Merge(from);
    EXPECT_EQ(into.Count(), 3);
    EXPECT_EQ(from.Count(), 0);
    EXPECT_EQ(into.GetItem(1), moved);
}

TEST_F(ValueListTest, ItemsAndUsingColumnsReadBackFromAStream) {
    TkrSqlValueList row(&Compiled->Block());
    row.Add(Item(Value(1, &Compiled->Block())));
    row.Add(Item(nullptr, true));
    TkrSqlUsingList columns(&Compiled->Block());
    for (const char16_t* name : {u"id", u"Name"}) {
        auto item = std::make_unique<TkrSqlUsingItem>(&Compiled->Block());
        item->SetColumnNameStr(name);
        columns.Add(std::move(item));
    }
    EXPECT_EQ(columns.ToString(), u" id,  Name");
    EXPECT_TRUE(columns.ReferencesFieldName(u"NAME"));
    EXPECT_FALSE(columns.ReferencesFieldName(u"nam"));
    for (const TkrSqlNode* node : std::initializer_list<const TkrSqlNode*>{&row, &columns}) {
        os::BytesStream stream;
        TkrSqlPSMWriter writer(stream);
        writer.WriteNode(*node);
        os::BytesStream input(stream.Bytes().data(), stream.Bytes().size());
        TkrSqlPSMReader reader(input);
        std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(&Compiled->Block());
        EXPECT_EQ(loaded->ClassName(), node->ClassName());
        EXPECT_TRUE(loaded->Equals(*node));
        EXPECT_EQ(loaded->ToString(), node->ToString());
    }
}

TEST(AggregateListTest, CountsOfTheFirstGroupColumnNeedNoRecords) {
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
        TkrSqlAggregateList list(&select);
        for (TkrSqlAggregate* aggregate : TkrSqlSelectGrouping::CollectAggregates(select))
            list.AddUnowned(*aggregate);
        EXPECT_EQ(list.NeedToReadRecords(select), c.NeedsRecords) << os::Utf16ToUtf8(c.Text);
    }
}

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
