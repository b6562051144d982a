#include "engine/sql/proxy/sql_live_mapping.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
