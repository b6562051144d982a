/*
 * Drives the table proxy's change methods against real tables and checks returned codes, raised
 * codes, record counts and stored rows. Each test creates its own table through the fixture, opens
 * a proxy on it and changes records by filling the record buffer through the field proxies before
 * calling the method under test. The buffer keeps its contents between calls, and several tests
 * rely on that to post the same key again or to update the row just read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/dictionary/field_descriptors.h"
#include "engine/server/server_session.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/proxy/sql_table_proxy.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class SqlTableProxyChangesTest : public ProxyFixture {};

TEST_F(SqlTableProxyChangesTest, BatchPostingSendsFullBatchesAndTheRestAtTheEnd) {
    Create(u"t", {{u"a", krtInt32}, {u"b", krtNullString, 20}});
    auto table = Open(u"t");
    table->BeginBatchPostMode();
    for (int i = 0; i < 1024; ++i) {
        table->Insert();
        table->FieldC(0)->SetValue(os::Variant(i));
        table->FieldC(1)->SetValue(os::Variant(u"row"));
        EXPECT_EQ(table->Post(), 0u);
        if (i == 511) {
            EXPECT_EQ(table->BatchInsertCount(), 0) << "512 records wait";
        } else if (i == 512) {
            EXPECT_EQ(table->BatchInsertCount(), 1) << "the 513th post sends the first 512";
        }
    }
    // Of the 1024 posts, the first 512 records were sent by post 513, and records 513 to 1024 fill
    // the stream exactly without being sent. Ending the mode sends them as the second batch.
    EXPECT_EQ(table->GetRecordCount(), 512u);
    table->EndBatchPostMode(false);
    EXPECT_EQ(table->BatchInsertCount(), 2);
    EXPECT_EQ(table->GetRecordCount(), 1024u);

    table->BeginBatchPostMode();
    // Ten records stay far below a full batch, so nothing has reached the cursor when the mode is
    // cancelled.
    for (int i = 0; i < 10; ++i) {
        table->Insert();
        table->Post();
    }
    table->EndBatchPostMode(true);
    EXPECT_EQ(table->GetRecordCount(), 1024u) << "a cancelled batch drops the waiting records";
    EXPECT_THROW(table->EndBatchPostMode(false), std::exception) << "batch mode is off";
}

TEST_F(SqlTableProxyChangesTest, TablesWithBlobsPostEachRecordAtOnce) {
    Create(u"t", {{u"a", krtInt32}, {u"m", krtBlobMemo}}, {0, 0, 0, 0, 0, -1});
    auto table = Open(u"t");
    table->BeginBatchPostMode();
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(1));
    table->FieldC(1)->SetValue(os::Variant(u"text"));
    EXPECT_EQ(table->Post(true), 0u);
    EXPECT_EQ(table->GetRecordCount(), 1u);
    // The buffer still holds 1 in the first column, so the next post collides on that key although
    // the memo has changed.
    table->FieldC(1)->SetValue(os::Variant::Null());
    EXPECT_EQ(table->Post(true), DBIERR_KEYVIOL);
    table->EndBatchPostMode(false);
    // The BLOB column kept the stream from being made, so FlushBatch never ran.
    EXPECT_EQ(table->BatchInsertCount(), 0);
}

TEST_F(SqlTableProxyChangesTest, PostAnswersOrRaisesKeyViolations) {
    Create(u"t", {{u"a", krtInt32}, {u"n", krtAutoInc}}, {0, 0, 0, 0, 0, -1});
    auto table = Open(u"t");
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(1));
    EXPECT_EQ(table->Post(), 0u);
    EXPECT_EQ(Proxy->LastAutoInc(), 1u);
    EXPECT_EQ(Db->LastAutoInc(), 1u);
    // The buffer is unchanged since the first post. The same collision comes back as a code here
    // and as an exception on the next line, depending on aResultChecked.
    EXPECT_EQ(table->Post(true), DBIERR_KEYVIOL);
    EXPECT_EQ(RaisedCode([&] { table->Post(false); }), DBIERR_KEYVIOL);
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(2));
    EXPECT_EQ(table->PostNoDefaults(), 0u);
    // Only growth is checked, because two refused posts lie between the inserts and the test
    // leaves open whether they used up numbers.
    EXPECT_GT(Proxy->LastAutoInc(), 1u);

    // Under this index the rows run 1, 2. Changing 1 to 7 moves that row behind 2, so Last finds
    // it; deleting it leaves the row with 2.
    table->SetIndex(u"$SQL$UNIQUE$INDEX#0");
    ASSERT_TRUE(table->First());
    table->FieldC(0)->SetValue(os::Variant(7));
    EXPECT_EQ(table->Update(), 0u);
    ASSERT_TRUE(table->Last());
    EXPECT_EQ(Row(*table).substr(0, 2), "7,");
    EXPECT_EQ(table->Delete(), 0u);
    EXPECT_EQ(table->GetRecordCount(), 1u);
    table->Empty();
    EXPECT_EQ(table->GetRecordCount(), 0u);
}

TEST_F(SqlTableProxyChangesTest, NonStrictAssignmentFollowsTheSessionOption) {
    Create(u"t", {{u"a", krtInt32}});
    auto table = Open(u"t");
    // The option is not set yet, so nothing is cached and the next call asks the session again.
    EXPECT_FALSE(table->UseNonStrictAssignment());
    ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0u);
    EXPECT_TRUE(table->UseNonStrictAssignment()) << "an absent option is asked again";
    ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"0"), 0u);
    EXPECT_TRUE(table->UseNonStrictAssignment()) << "a value read once is kept";
}

// An update that exchanges the values of two columns writes both.
TEST_F(SqlTableProxyChangesTest, AnUpdateThatSwapsTwoColumnsWritesBoth) {
    Create(u"t", {{u"a", krtInt32}, {u"b", krtInt32}});
    auto table = Open(u"t");
    Insert(*table, {os::Variant(1), os::Variant(2)});
    ASSERT_TRUE(table->First());
    // Both values are read before either is written. Reading the first column after the first
    // SetValue would give 2 again, and the row would end as 2,2.
    const os::Variant a = table->FieldC(0)->GetValue(), b = table->FieldC(1)->GetValue();
    table->FieldC(0)->SetValue(b);
    table->FieldC(1)->SetValue(a);
    EXPECT_EQ(table->Update(), 0u);
    // Read through a second proxy, so the check sees the stored record and not this table's
    // buffer.
    EXPECT_EQ(Rows(*Open(u"t")), (std::vector<std::string>{"2,1"}));
}

TEST_F(SqlTableProxyChangesTest, SwappedBuffersTakeWritesOnReadOnlyTables) {
    Create(u"t", {{u"a", krtInt32}});
    auto table = Open(u"t", somReadOnly);
    std::vector<uint8_t> row(static_cast<size_t>(table->RecordLen()) + 8);
    uint8_t* own = table->SwapRecordBuffer(row.data());
    table->FieldC(0)->SetValue(os::Variant(3));
    EXPECT_EQ(table->FieldC(0)->GetValue().AsInt32(), 3);
    EXPECT_EQ(table->SwapRecordBuffer(own), row.data());
    // The value 3 went into the swapped-in buffer; the table's own buffer still has its NULL.
    EXPECT_TRUE(table->FieldC(0)->IsNull());
}

// A fresh row is laid out in one pass; it must hold exactly the bytes that clearing the record and then
// nulling each field gave, whatever the buffer held before (here a read row and a buffer of 0xA5 bytes),
// for a layout whose NULL bits span more than one byte.
TEST_F(SqlTableProxyChangesTest, AFreshRowHasTheBytesOfClearingThenNullingEachField) {
    Create(u"t", {{u"a", krtInt32},
                  {u"b", krtNullString, 13},
                  {u"c", krtDouble},
                  {u"d", krtInt64},
                  {u"e", krtBoolean},
                  {u"f", krtWideString, 7},
                  {u"g", krtBCD, 10, 2},
                  {u"h", krtDate},
                  {u"i", krtBlobMemo},
                  {u"j", krtInt16},
                  {u"k", krtAutoInc}});
    auto table = Open(u"t");
    // Ten values for eleven columns: none is passed for the auto-increment column k.
    Insert(*table, {os::Variant(7), os::Variant(u"seven"), os::Variant(7.5), os::Variant(int64_t{1} << 40),
                    os::Variant(true), os::Variant(u"w"), os::Variant(12.25), os::Variant::Null(),
                    os::Variant::Null(), os::Variant(int16_t{3})});
    // Covers the 8 bytes after the record length as well, so a difference there fails the
    // comparison too.
    const auto bytes = [&] {
        return std::vector<uint8_t>(table->RecordBuffer(), table->RecordBuffer() + table->RecordLen() + 8);
    };
    const auto oldWay = [&] {
        table->FieldsDescriptor().InitRecord(table->RecordBuffer());
        for (int32_t i = 0; i < table->FieldCount(); ++i) table->FieldNC(i)->SetFieldToNull();
        return bytes();
    };
    for (const bool readRow : {true, false}) {
        SCOPED_TRACE(readRow ? "after reading a row" : "over 0xA5 bytes");
        // A failed ASSERT_TRUE returns from this lambda, not from the test, and it needs a
        // function that returns void.
        const auto dirty = [&] {
            if (readRow)
                ASSERT_TRUE(table->First());
            else
                std::memset(table->RecordBuffer(), 0xA5, static_cast<size_t>(table->RecordLen()) + 8);
        };
        dirty();
        const std::vector<uint8_t> expected = oldWay();
        // The buffer is dirtied again so that Insert starts from the same contents as the
        // reference did, not from the clean row the reference left behind.
        dirty();
        table->Insert();
        EXPECT_EQ(bytes(), expected);
        for (int32_t i = 0; i < table->FieldCount(); ++i) EXPECT_TRUE(table->FieldC(i)->IsNull()) << i;
    }
}

}  // namespace
}  // namespace kr
