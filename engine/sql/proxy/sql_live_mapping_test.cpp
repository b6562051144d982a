/*
 * Checks the live mapping at two levels. The first fixture fills a handler's maps, proxies and
 * calculator by hand and maps single records in both directions, including calls that fail
 * halfway. The second lets SetMappingCursor build the handler from column names, an optional
 * filter and bound expressions, then reads and inserts rows through the resulting view. Both
 * compare rows as comma-separated text, in the field order of the proxy being read.
 */
#include "engine/sql/proxy/sql_live_mapping.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/dictionary/field_descriptors.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/query/sql_column_calculator.h"
#include "engine/sql/stmt/sql_filter_check.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// A live result (x, a, c) over table T (a, b): x shows b, a shows a, c is computed as a * 10.
class SqlLiveMappingTest : public ProxyFixture {
  protected:
    // The table proxy has to be open before Calculate runs, because the calculator is built on
    // that proxy's field descriptors.
    SqlLiveMappingTest() {
        Create(u"T", {{u"a", krtInt32}, {u"b", krtWideString, 10}});
        Handler.InternalCursorProxy = Open(u"T");
        Handler.ExternalCursorProxy = Proxy->CreateTemporaryTableWithoutIndex(
            nullptr, *Defs({{u"x", krtWideString, 10}, {u"a", krtInt32}, {u"c", krtInt32}}));
        // Result column 0 (x) shows table field 1 (b), column 1 (a) shows field 0, and column 2
        // (c) is computed. The inverse map below has one entry per table field, so it has two
        // entries and no -1.
        Handler.ExternalToInternalMap = {1, 0, -1};
        Handler.InternalToExternalMap = {1, 0};
        Handler.fExprEvaluator.resize(3);
        Calculate(u"a * 10");
    }
    // Replaces the calculator of column c. The names in aText are the table's, not the result's.
    void Calculate(std::u16string_view aText) {
        Handler.fExprEvaluator[2] =
            std::make_unique<TkrSqlColumnCalculator>(Internal().FieldsDescriptor(), nullptr, aText);
    }
    TkrSqlTableProxy& Internal() { return *Handler.InternalCursorProxy; }
    TkrSqlTableProxy& External() { return *Handler.ExternalCursorProxy; }
    // Copies the record out, so that a mapping works on memory apart from the proxy's own buffer.
    static std::vector<uint8_t> Record(TkrSqlTableProxy& aTable) {
        return std::vector<uint8_t>(aTable.RecordBuffer(), aTable.RecordBuffer() + aTable.RecordLen() + 8);
    }
    // The row of aRecord as aTable's fields see it.
    static std::string RowOf(TkrSqlTableProxy& aTable, std::vector<uint8_t>& aRecord) {
        aTable.SetRecordBuffer(aRecord.data());
        std::string row = Row(aTable);
        aTable.SetRecordBuffer(nullptr);
        return row;
    }

    TkrSqlLiveCursorMappingHandler Handler;
};

// Follows one row out and back. The table record (7, "seven") becomes "seven,7,70", the last value
// being 7 * 10; the edited result row (eight, 8, -1) then returns as "8,eight", and the -1 goes
// nowhere.
TEST_F(SqlLiveMappingTest, TableRecordsShowAsResultRowsAndBack) {
    EXPECT_EQ(Handler.MapFieldNoIn(0), 1);
    EXPECT_EQ(Handler.MapFieldNoIn(2), -1) << "a computed column has no table field";
    EXPECT_EQ(Handler.MapFieldNoOut(1), 0);

    Internal().NullRecord();
    Internal().FieldC(0)->SetValue(os::Variant(int32_t{7}));
    Internal().FieldC(1)->SetValue(os::Variant(u"seven"));
    std::vector<uint8_t> tableRecord = Record(Internal());
    External().NullRecord();
    std::vector<uint8_t> resultRecord = Record(External());
    ASSERT_EQ(Handler.MapRecordOut(tableRecord.data(), resultRecord.data()), 0u);
    EXPECT_EQ(RowOf(External(), resultRecord), "seven,7,70");

    // The client changes the row, computed column included: the table takes the plain columns only.
    External().SetRecordBuffer(resultRecord.data());
    External().FieldC(0)->SetValue(os::Variant(u"eight"));
    External().FieldC(1)->SetValue(os::Variant(int32_t{8}));
    External().FieldC(2)->SetValue(os::Variant(int32_t{-1}));
    External().SetRecordBuffer(nullptr);
    // Starts from the old table record, so the new values in it can have come from MapRecordIn
    // alone.
    std::vector<uint8_t> written = tableRecord;
    ASSERT_EQ(Handler.MapRecordIn(resultRecord.data(), written.data()), 0u);
    EXPECT_EQ(RowOf(Internal(), written), "8,eight");
}

// With a = 0 the expression 100 / a fails in the calculator loop, after the plain columns were
// copied and while both proxies still point at the test's records.
TEST_F(SqlLiveMappingTest, AFailedMappingPutsTheBuffersBackAndAnswersTheCode) {
    // The addresses are noted first, since restoring means the very same buffers and not merely
    // equal contents.
    uint8_t* internalOwn = Internal().RecordBuffer();
    uint8_t* externalOwn = External().RecordBuffer();
    Internal().NullRecord();
    Internal().FieldC(0)->SetValue(os::Variant(int32_t{0}));
    std::vector<uint8_t> tableRecord = Record(Internal());
    std::vector<uint8_t> resultRecord = Record(External());
    Calculate(u"100 / a");
    const uint32_t code = Handler.MapRecordOut(tableRecord.data(), resultRecord.data());
    // The exact code is left open; what counts is that the failure is returned and not thrown.
    EXPECT_NE(code, 0u);
    EXPECT_EQ(Internal().RecordBuffer(), internalOwn);
    EXPECT_EQ(External().RecordBuffer(), externalOwn);

    // Writing in passes a failure on, and puts the buffers back as well.
    External().SetRecordBuffer(resultRecord.data());
    External().FieldC(0)->SetValue(os::Variant(u"abc"));
    External().SetRecordBuffer(nullptr);
    // Sends the text column x to the integer field a. With a single entry the loop covers column 0
    // alone, so this conversion is what throws.
    Handler.ExternalToInternalMap = {0};
    EXPECT_ANY_THROW(Handler.MapRecordIn(resultRecord.data(), tableRecord.data()))
        << "a text that is no number cannot go into the integer field";
    EXPECT_EQ(Internal().RecordBuffer(), internalOwn);
    EXPECT_EQ(External().RecordBuffer(), externalOwn);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_sql;

// A table proxy made the view of a live result: the result columns by name, then the active index's key
// fields the list lacks, hidden from clients; rows read through the view are the table's.
class SqlSetMappingCursorTest : public ProxyFixture {
  protected:
    // Row 2 goes in before row 1, so reading by the index on a gives another order than reading
    // without it.
    SqlSetMappingCursorTest() {
        Create(u"T", {{u"a", krtInt32}, {u"b", krtWideString, 10}, {u"c", krtInt32}},
               {1, 0, 0, 0, 0, 1, 0, -1});
        auto table = Open(u"T");
        Insert(*table, {os::Variant(2), os::Variant(u"two"), os::Variant(20)});
        Insert(*table, {os::Variant(1), os::Variant(u"one"), os::Variant(10)});
    }
    static std::unique_ptr<os::StringList> Columns(std::initializer_list<const char16_t*> aNames) {
        auto list = std::make_unique<os::StringList>();
        for (const char16_t* name : aNames) list->Add(name);
        return list;
    }
};

// Asking for B and c gives the view b, c, a: the name's case follows the table, and the key field
// a comes last. Hence column 0 shows field 1, column 1 field 2 and column 2 field 0, with {2, 0,
// 1} as the inverse.
TEST_F(SqlSetMappingCursorTest, TheViewShowsTheListedColumnsAndKeepsTheIndexOrder) {
    auto table = Open(u"T");
    // The index must be active before the view is built, as its key fields decide which hidden
    // columns are added.
    table->SetIndex(u"$SQL$INDEX#0");
    table->SetMappingCursor(nullptr, u"", *Columns({u"B", u"c"}));
    ASSERT_NE(table->MappingCursor(), nullptr);
    TkrSqlLiveCursorMappingHandler& live = *table->LiveCursorMappingHandler();
    TkrSqlTableProxy& view = *live.ExternalCursorProxy;
    ASSERT_EQ(view.FieldCount(), 3);
    EXPECT_EQ(view.FieldC(0)->Name(), u"b");
    EXPECT_EQ(view.FieldC(2)->Name(), u"a") << "the index key, added";
    EXPECT_TRUE(view.FieldC(2)->Descriptor()->NoClientAccess());
    EXPECT_FALSE(view.FieldC(0)->Descriptor()->NoClientAccess());
    EXPECT_EQ(live.ExternalToInternalMap, (std::vector<int32_t>{1, 2, 0}));
    EXPECT_EQ(live.InternalToExternalMap, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(Rows(view), (std::vector<std::string>{"one,10,1", "two,20,2"}));
    table.reset();  // frees the mapping cursor and the table's cursor with it
    // Freeing the view leaves the stored rows alone: a fresh proxy still finds both.
    EXPECT_EQ(Rows(*Open(u"T")).size(), 2u);
}

// An expression over T's fields, bound as a live result's column expression is: its columns resolve to
// the table's fields.
class BoundExpression {
  public:
    // Binding happens here, so the node can be handed out at once. The resolver answers a field's
    // number with its type and size, or -1 for an unknown name. The value callback answers null
    // for any column, as rows are not computed through it. aTable is captured by reference and
    // must outlive this object.
    BoundExpression(TkrSqlTableProxy& aTable, std::u16string_view aText)
        : fEvaluator(
              aText, nullptr, false,
              [&aTable](std::u16string_view aName, TkrFieldType& aType, int32_t& aSize, int32_t& aDec,
                        const TkrLocaleDescriptor*&) {
                  const int32_t number = aTable.FieldsDescriptor().GetFieldFromName(aName);
                  if (number < 0) return -1;
                  const TkrFieldDescriptor& field = aTable.FieldsDescriptor().FieldDescriptor(number);
                  aType = field.Type();
                  aSize = field.Units();
                  aDec = field.DecPl();
                  return number;
              },
              [](int32_t) { return os::Variant::Null(); }, std::vector<std::u16string>{aTable.Name()}) {
        fEvaluator.Bind();
    }
    // Node and Context point into fEvaluator, so they are valid no longer than this object.
    TkrSqlNode* Node() { return &fEvaluator.Condition(); }
    TkrSqlContext* Context() { return &fEvaluator.Context(); }

  private:
    TkrSqlConditionEvaluator fEvaluator;
};

// The computed column is a * 10 + c: row 2 gives 20 + 20 = 40 and row 3 gives 30 + 30 = 60. Row 1
// has c = 10 and fails the filter c >= 20.
TEST_F(SqlSetMappingCursorTest, ComputedColumnsAndTheFilterShapeTheViewAndWritesKeepToTheTable) {
    auto table = Open(u"T");
    Insert(*table, {os::Variant(3), os::Variant(u"three"), os::Variant(30)});
    BoundExpression tenfold(*table, u"a * 10 + c");
    std::unique_ptr<os::StringList> columns = Columns({u"b"});
    columns->AddObject(u"x*y", tenfold.Node());
    table->SetMappingCursor(tenfold.Context(), u"c >= 20", *columns);
    TkrSqlLiveCursorMappingHandler& live = *table->LiveCursorMappingHandler();
    TkrSqlTableProxy& view = *live.ExternalCursorProxy;
    ASSERT_EQ(view.FieldCount(), 2);
    // The asterisk of the requested name becomes an underscore in the column's name.
    EXPECT_EQ(view.FieldC(1)->Name(), u"x_y");
    EXPECT_EQ(view.FieldC(1)->Descriptor()->Type(), krtInt64) << "the arithmetic's own type";
    // No index was set, so no key column is added: b shows field 1 and the computed column has no
    // field.
    EXPECT_EQ(live.ExternalToInternalMap, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(Rows(view), (std::vector<std::string>{"two,40", "three,60"}))
        << "the row with c = 10 is filtered";

    // A row inserted through the view: the computed value never reaches the table.
    Insert(view, {os::Variant(u"four"), os::Variant(999)});
    // A separate proxy reads T without the view's filter. Fields a and c of the new row are null
    // because no view column shows them, and 999 is dropped.
    auto check = Open(u"T");
    EXPECT_EQ(Rows(*check),
              (std::vector<std::string>{"2,two,20", "1,one,10", "3,three,30", "<null>,four,<null>"}));
    EXPECT_EQ(Rows(view).size(), 2u) << "the new row does not meet the filter";
}

// Tries an unknown column, a filter that does not parse and a filter naming an unknown field.
// After all three the proxy must have no mapping cursor and still read both rows.
TEST_F(SqlSetMappingCursorTest, AViewThatCannotBeBuiltRaisesAndLeavesTheProxyAsItWas) {
    auto table = Open(u"T");
    EXPECT_EQ(RaisedMessage([&] {
                  table->SetMappingCursor(nullptr, u"", *Columns({u"a", u"nosuch"}));
              }),
              u"Column nosuch not found in table");
    EXPECT_NE(RaisedCode([&] { table->SetMappingCursor(nullptr, u"a >", *Columns({u"a"})); }), 0u)
        << "a filter that does not compile raises with the engine's code";
    EXPECT_NE(RaisedCode([&] { table->SetMappingCursor(nullptr, u"nosuch = 1", *Columns({u"a"})); }), 0u);
    EXPECT_EQ(table->MappingCursor(), nullptr);
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"2,two,20", "1,one,10"}))
        << "no filter was left behind";
    // The proxy can still be made a view.
    table->SetMappingCursor(nullptr, u"a = 1", *Columns({u"c"}));
    // The filter a = 1 keeps the row (1, one, 10), of which the view shows c.
    EXPECT_EQ(Rows(*table->LiveCursorMappingHandler()->ExternalCursorProxy), std::vector<std::string>{"10"});
}

}  // namespace
}  // namespace kr
