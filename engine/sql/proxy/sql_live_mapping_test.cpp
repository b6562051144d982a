#include "engine/sql/proxy/sql_live_mapping.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/dictionary/field_descriptors.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// A live result (x, a, c) over table T (a, b): x shows b, a shows a, c is computed as a * 10.
class SqlLiveMappingTest : public ProxyFixture {
  protected:
    SqlLiveMappingTest() {
        Create(u"T", {{u"a", krtInt32}, {u"b", krtWideString, 10}});
        Handler.InternalCursorProxy = Open(u"T");
        Handler.ExternalCursorProxy = Proxy->CreateTemporaryTableWithoutIndex(
            nullptr, *Defs({{u"x", krtWideString, 10}, {u"a", krtInt32}, {u"c", krtInt32}}));
        Handler.ExternalToInternalMap = {1, 0, -1};
        Handler.InternalToExternalMap = {1, 0};
        Handler.fExprEvaluator.resize(3);
        Handler.fExprEvaluator[2] = [this](const uint8_t*) {
            if (FailCalculation) throw EkrInternalSQLException(u"Division by 0.");
            // The table proxy reads the record being mapped.
            return os::Variant(Internal().FieldNC(0)->GetValue().AsInt32() * 10);
        };
    }
    TkrSqlTableProxy& Internal() { return *Handler.InternalCursorProxy; }
    TkrSqlTableProxy& External() { return *Handler.ExternalCursorProxy; }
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
    bool FailCalculation = false;
};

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
    std::vector<uint8_t> written = tableRecord;
    ASSERT_EQ(Handler.MapRecordIn(resultRecord.data(), written.data()), 0u);
    EXPECT_EQ(RowOf(Internal(), written), "8,eight");
}

TEST_F(SqlLiveMappingTest, AFailedMappingPutsTheBuffersBackAndAnswersTheCode) {
    uint8_t* internalOwn = Internal().RecordBuffer();
    uint8_t* externalOwn = External().RecordBuffer();
    Internal().NullRecord();
    Internal().FieldC(0)->SetValue(os::Variant(int32_t{1}));
    std::vector<uint8_t> tableRecord = Record(Internal());
    std::vector<uint8_t> resultRecord = Record(External());
    FailCalculation = true;
    const uint32_t code = Handler.MapRecordOut(tableRecord.data(), resultRecord.data());
    EXPECT_NE(code, 0u);
    EXPECT_EQ(Internal().RecordBuffer(), internalOwn);
    EXPECT_EQ(External().RecordBuffer(), externalOwn);

    // Writing in passes a failure on, and puts the buffers back as well.
    External().SetRecordBuffer(resultRecord.data());
    External().FieldC(0)->SetValue(os::Variant(u"abc"));
    External().SetRecordBuffer(nullptr);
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

TEST_F(SqlSetMappingCursorTest, TheViewShowsTheListedColumnsAndKeepsTheIndexOrder) {
    auto table = Open(u"T");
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
    EXPECT_EQ(Rows(*Open(u"T")).size(), 2u);
}

TEST_F(SqlSetMappingCursorTest, WhatTheViewCannotShowIsRefused) {
    EXPECT_EQ(RaisedMessage([&] {
                  Open(u"T")->SetMappingCursor(nullptr, u"", *Columns({u"a", u"nosuch"}));
              }),
              u"Column nosuch not found in table");
    EXPECT_EQ(RaisedCode([&] { Open(u"T")->SetMappingCursor(nullptr, u"a > 1", *Columns({u"a"})); }), 10756u);
    std::unique_ptr<os::StringList> computed = Columns({u"a"});
    int expression = 0;
    computed->AddObject(u"twice", &expression);
    EXPECT_EQ(RaisedCode([&] { Open(u"T")->SetMappingCursor(nullptr, u"", *computed); }), 10756u);
}

}  // namespace
}  // namespace kr
