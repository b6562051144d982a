// Tests of the table cursor's table access: index switch, ranges, key reads, bookmarks and record changes
// through the transactions of a local engine.
#include "engine/server/server_table_access.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "engine/server/server_transaction.h"
#include "engine/server/table_batch_source.h"
#include "engine/storage/record_engine.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace kr::test_local;

// Every test starts with an empty table T of two Int64 fields, K and V, and an access switched to
// the index on K. The tests give V a value that tells which record was read, or one that does not
// matter.
class AccessFixture : public EngineFixture {
  protected:
    // The steps use EXPECT throughout because gtest's ASSERT macros return from the function they
    // stand in, which a constructor does not allow.
    AccessFixture() {
        Start();
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Engine->SessionOpen(session, u"u", u"", u"here", 5000), 0u);
        Session = session;
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(
            session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
            0u);
        Db = static_cast<TkrServerDatabase*>(database);
        auto dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
        dictionary->FieldsDescriptor().AddField(u"V", u"", krtInt64, 0, 0, false);
        // The tests count on this index refusing a second record with the same K: an insert or
        // modify that repeats a key must answer DBIERR_KEYVIOL.
        TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        EXPECT_EQ(Db->TableBuild(false, u"T", {}, dictionary.get(), tsPersistent, false), 0u);
        bool readOnly = false;
        EXPECT_EQ(Db->sdGetTable(Table, u"T", {}, false, readOnly, false), 0u);
        Context = static_cast<TkrServerTransContext*>(Db->TransContext());
        // The default index id is -1, so the access begins in storage order until the switch below
        // moves it to the index.
        Access = std::make_unique<TkrServerTableAccess>(Table, Context);
        EXPECT_EQ(Access->SwitchToIndex(u"ByK", 0, false), 0u);
    }
    ~AccessFixture() override {
        // The access goes first because it keeps raw pointers to the table and the transaction
        // context, which were reached through the session.
        Access.reset();
        Session->Free();
    }
    // Serves as a whole record for inserts and as the source of search keys. The index takes just
    // K from it, so Record(4, 0) finds the stored record (4, 40).
    std::vector<uint8_t> Record(int64_t aK, int64_t aV) const {
        const TkrFieldsDescriptor* fields = Table->FieldsDescriptor();
        std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()));
        fields->InitRecord(record.data());
        fields->SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aK));
        fields->SetFieldByIndexAsVariant(record.data(), 1, os::Variant(aV));
        return record;
    }
    int64_t Field(const std::vector<uint8_t>& aRecord, int32_t aField) const {
        return Table->FieldsDescriptor()->GetFieldByIndexAsVariant(aRecord.data(), aField).AsInt64();
    }
    // The K values read forward from the current position.
    std::vector<int64_t> ReadForward() {
        // The loop ends at the first nonzero code and drops it, so a test that must know the walk
        // ended with DBIERR_EOF asks for one more record.
        std::vector<int64_t> keys;
        std::vector<uint8_t> buffer(static_cast<size_t>(Access->RecordLength()));
        while (Access->RecordGetNext(buffer) == 0) keys.push_back(Field(buffer, 0));
        return keys;
    }

    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Db = nullptr;
    TkrServerBaseTable* Table = nullptr;
    TkrServerTransContext* Context = nullptr;
    std::unique_ptr<TkrServerTableAccess> Access;
};

TEST_F(AccessFixture, InsertsAreReadInKeyOrderWithinRangesAndByKey) {
    // The keys go in out of order, so reading 1 to 5 shows the order of the index and not the
    // order of storing.
    for (int64_t k : {5, 1, 4, 2, 3}) ASSERT_EQ(Access->RecordInsert(Record(k, k * 10)), 0u);
    Access->SetToBegin();
    EXPECT_EQ(ReadForward(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Access->RecordGetNext({}), DBIERR_EOF);

    // Storage order sees all five; an unknown index is refused and leaves the index as it was.
    ASSERT_EQ(Access->SwitchToIndex({}, -1, false), 0u);
    // Only the number of records is compared, because storage order promises nothing about the
    // order of K.
    EXPECT_EQ(ReadForward().size(), 5u);
    // A given name decides over the id: 0 would be a valid id, yet the unknown name makes the call
    // fail. In the next call 99 lies beyond the last index.
    EXPECT_EQ(Access->SwitchToIndex(u"Nope", 0, false), DBIERR_NOSUCHINDEX);
    EXPECT_EQ(Access->SwitchToIndex({}, 99, false), DBIERR_NOSUCHINDEX);
    EXPECT_EQ(Access->IndexID(), -1);
    ASSERT_EQ(Access->SwitchToIndex(u"byk", 0, false), 0u);
    EXPECT_GE(Access->IndexID(), 0);

    // The start bound is included and the end bound is not, so of the keys 1 to 5 the range from 2
    // to 4 leaves 2 and 3.
    const auto low = Record(2, 0), high = Record(4, 0);
    ASSERT_EQ(Access->RangeSet(1, 0, false, low, true, 1, 0, false, high, false), 0u);
    EXPECT_EQ(ReadForward(), (std::vector<int64_t>{2, 3}));

    Access->RangeReset();
    std::vector<uint8_t> buffer(static_cast<size_t>(Access->RecordLength()));
    ASSERT_EQ(Access->RecordGetForKey(1, 0, false, Record(4, 0), buffer, true, true), 0u);
    EXPECT_EQ(Field(buffer, 1), 40);
    // No key reaches 9. The exact searches report the miss, while skaGreaterEqual answers 0 and
    // leaves the position at the end, where the next read gives DBIERR_EOF.
    EXPECT_EQ(Access->RecordGetForKey(1, 0, false, Record(9, 0), buffer, true, true), DBIERR_RECNOTFOUND);
    EXPECT_EQ(Access->SetToKey(skaEqualFirst, 1, 0, false, Record(9, 0)), DBIERR_RECNOTFOUND);
    EXPECT_EQ(Access->SetToKey(skaGreaterEqual, 1, 0, false, Record(9, 0)), 0u);
    EXPECT_EQ(Access->RecordGetNext({}), DBIERR_EOF);
    // The search stops just before the key it finds, so 3 itself is the first record of the
    // forward read.
    ASSERT_EQ(Access->SetToKey(skaGreaterEqual, 1, 0, false, Record(3, 0)), 0u);
    EXPECT_EQ(ReadForward(), (std::vector<int64_t>{3, 4, 5}));
}

TEST_F(AccessFixture, BadRequestLengthsAreRefusedWithNothingChanged) {
    ASSERT_EQ(Access->RecordInsert(Record(1, 1)), 0u);
    // Three bytes cannot hold even one Int64 value, so one buffer serves as a bad record, a bad
    // direct key and a bad bookmark.
    const std::vector<uint8_t> shortRecord(3, 0xFF);
    EXPECT_EQ(Access->RecordInsert(shortRecord), DBIERR_INVALIDPARAM);
    EXPECT_EQ(Access->SetToKey(skaEqualFirst, 1, 0, false, shortRecord), DBIERR_INVALIDPARAM);
    EXPECT_EQ(Access->SetToKey(skaEqualFirst, 1, 0, true, shortRecord), DBIERR_INVALIDPARAM);
    // The key of this index has one field, so both 99 here and -1 in the range below lie outside
    // the field counts it accepts.
    EXPECT_EQ(Access->SetToKey(skaEqualFirst, 99, 0, false, Record(1, 0)), DBIERR_INVALIDPARAM);
    EXPECT_EQ(Access->RangeSet(-1, 0, false, Record(1, 0), true, 0, 0, false, {}, true), DBIERR_INVALIDPARAM);
    EXPECT_EQ(Access->SetToBookmark(shortRecord), DBIERR_INVALIDPARAM);
    uint32_t count = 0;
    // A null transaction counts the committed state. The one good insert is in it because it ran
    // in a transaction of its own.
    Table->RecordEngine()->GetRecordCount(nullptr, count);
    EXPECT_EQ(count, 1u);
}

TEST_F(AccessFixture, BookmarksReturnToTheirRecordAndRefuseDeletedOnes) {
    for (int64_t k : {1, 2, 3}) ASSERT_EQ(Access->RecordInsert(Record(k, 0)), 0u);
    // The search stops before the record; the step that follows makes it the current one, and the
    // bookmark is taken there.
    ASSERT_EQ(Access->SetToKey(skaEqualFirst, 1, 0, false, Record(2, 0)), 0u);
    ASSERT_EQ(Access->RecordGetNext({}), 0u);
    std::vector<uint8_t> bookmark(static_cast<size_t>(Access->BookmarkSize()));
    ASSERT_EQ(Access->GetBookmark(bookmark), 0u);
    // Moving away first makes sure that reading K = 2 again is the work of the bookmark.
    Access->SetToEnd();
    ASSERT_EQ(Access->SetToBookmark(bookmark), 0u);
    std::vector<uint8_t> buffer(static_cast<size_t>(Access->RecordLength()));
    ASSERT_EQ(Access->RecordGet(buffer), 0u);
    EXPECT_EQ(Field(buffer, 0), 2);

    ASSERT_EQ(Access->RecordDelete(), 0u);
    EXPECT_EQ(Access->SetToBookmark(bookmark), DBIERR_RECDELETED);
    Access->SetToBegin();
    EXPECT_EQ(ReadForward(), (std::vector<int64_t>{1, 3}));
}

TEST_F(AccessFixture, AKeyViolationRollsBackOnlyItsOwnLevelAndLeavesNoOrphanKey) {
    ASSERT_EQ(Access->RecordInsert(Record(1, 10)), 0u);
    ASSERT_EQ(Db->TransactionStart(false, false), 0u);
    ASSERT_EQ(Access->RecordInsert(Record(2, 20)), 0u);
    // This repeats K = 1 inside the caller's transaction. Just this insert is undone: 2 before it
    // and 3 after it are committed, which gives the count of 3 below.
    EXPECT_EQ(Access->RecordInsert(Record(1, 99)), DBIERR_KEYVIOL);
    // The caller's transaction goes on and commits the good insert.
    ASSERT_EQ(Access->RecordInsert(Record(3, 30)), 0u);
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    uint32_t count = 0;
    Table->RecordEngine()->GetRecordCount(nullptr, count);
    EXPECT_EQ(count, 3u);
    Access->SetToBegin();
    EXPECT_EQ(ReadForward(), (std::vector<int64_t>{1, 2, 3}));

    // A modify onto an existing key is refused and leaves record and keys whole.
    ASSERT_EQ(Access->SetToKey(skaEqualFirst, 1, 0, false, Record(3, 0)), 0u);
    ASSERT_EQ(Access->RecordGetNext({}), 0u);
    // The refused change leaves the position on record 3, so the next modify works on that same
    // record and turns 3 into 7.
    EXPECT_EQ(Access->RecordModify(Record(2, 0)), DBIERR_KEYVIOL);
    ASSERT_EQ(Access->RecordModify(Record(7, 70)), 0u);
    Access->SetToBegin();
    EXPECT_EQ(ReadForward(), (std::vector<int64_t>{1, 2, 7}));
}

TEST_F(AccessFixture, BatchFetchDeliversTheRangeInKeyOrderWithBookmarks) {
    for (int64_t k : {4, 1, 3, 2, 5}) ASSERT_EQ(Access->RecordInsert(Record(k, k * 10)), 0u);
    ASSERT_EQ(Access->RangeSet(1, 0, false, Record(2, 0), true, 1, 0, false, Record(4, 0), true), 0u);
    TkrTableBatchSource source(*Access, nullptr);
    TkrMemoryStream stream;
    const auto bookmarkSize = static_cast<uint32_t>(Access->BookmarkSize());
    ASSERT_EQ(krRecordGetBatch(source, *Table->FieldsDescriptor(), INT32_MAX, 1u << gboBookmarks, stream, 0,
                               true, bookmarkSize),
              0u);
    const uint8_t* base = static_cast<const uint8_t*>(stream.Memory());
    uint32_t status = 0, count = 0;
    std::memcpy(&status, base, 4);
    std::memcpy(&count, base + 4, 4);
    // The stream begins with a 4-byte status and a 4-byte record count. The status is DBIERR_EOF
    // because the range ran out after 2, 3 and 4, before the size limit was reached.
    EXPECT_EQ(status, DBIERR_EOF);
    ASSERT_EQ(count, 3u);
    const size_t entry = static_cast<size_t>(Access->RecordLength()) + bookmarkSize;
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry is a 4-byte length followed by the record and its bookmark, so entry 1 starts
        // at 8 + (4 + entry). The stored length does not count its own four bytes.
        const uint8_t* at = base + 8 + i * (4 + entry);
        uint32_t length = 0;
        std::memcpy(&length, at, 4);
        EXPECT_EQ(length, entry);
        std::vector<uint8_t> record(at + 4, at + 4 + Access->RecordLength());
        EXPECT_EQ(Field(record, 0), 2 + int64_t(i));
        // The bookmark leads back to the record.
        ASSERT_EQ(Access->SetToBookmark({at + 4 + Access->RecordLength(), bookmarkSize}), 0u);
        std::vector<uint8_t> back(record.size());
        ASSERT_EQ(Access->RecordGet(back), 0u);
        EXPECT_EQ(Field(back, 0), 2 + int64_t(i));
    }
}

}  // namespace
}  // namespace kr
