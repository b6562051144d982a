// Tests of the shared cursor state: read-only answers, insert options, the filter time budget, lock
// conflict messages and the batch fetch stream.
#include "engine/server/server_base_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/bulk_test_support.h"
#include "engine/storage/deadline.h"
#include "engine/storage/lock_failure_reason.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {
namespace {

// Before any version check the state is not read-only, yet Error() already answers the plain
// table-read-only code. Version 2 leaves the state as it was. Version 1 sets IsReadOnly and also
// switches the code Error() gives to DBIERR_TABLELEVEL, so the order of the checks matters here.
TEST(ServerBaseCursor, ReadOnlyStateAnswersItsResultAndOutdatedDictionariesRefuseChanges) {
    TkrCursorReadOnlyState state;
    EXPECT_EQ(state.Error(), DBIERR_TABLEREADONLY);
    state.CheckDictionaryVersion(2);
    EXPECT_FALSE(state.IsReadOnly);
    state.CheckDictionaryVersion(1);
    EXPECT_TRUE(state.IsReadOnly);
    EXPECT_EQ(state.Error(), DBIERR_TABLELEVEL);
    EXPECT_EQ(state.Error(), 12040u);
}

TEST(ServerBaseCursor, InsertOptionsFollowTheirOptionNames) {
    // Starts with all three option bits set, so each step below shows exactly which bit a name and
    // value change. The return value tells whether the name was recognised, and names match
    // without regard to case.
    TkrInsertOptions options = krAllInsertOptions;
    EXPECT_TRUE(krInsertOptionChanged(options, u"insert_options_validate", u"false"));
    EXPECT_EQ(options, (1u << ioSetDefault) | (1u << ioSetAutoInc));
    // Only a value spelling "true" in some case switches an option on. "yes" therefore clears the
    // auto-increment bit, which leaves just ioSetDefault.
    EXPECT_TRUE(krInsertOptionChanged(options, u"INSERT_OPTIONS_SETAUTOINC", u"yes"));
    EXPECT_EQ(options, 1u << ioSetDefault);
    EXPECT_TRUE(krInsertOptionChanged(options, u"INSERT_OPTIONS_VALIDATE", u"TRUE"));
    EXPECT_EQ(options, (1u << ioSetDefault) | (1u << ioValidate));
    EXPECT_FALSE(krInsertOptionChanged(options, u"OTHER", u"True"));
}

// The clock is shared by the tests of this file and is not set back between them, so they rely on
// differences between ticks and not on absolute values.
uint64_t gTicks = 1000;
uint64_t FakeTicks() noexcept { return gTicks; }

TEST(ServerBaseCursor, FilterBudgetEndsWith15444AndCanBeSuspended) {
    // The tick source is process-wide state; the previous one is kept and put back at the end so
    // that later tests see the normal clock.
    const TkrTickSource old = krSetDeadlineTickSource(&FakeTicks);
    krSetThreadDeadline(0, true);
    TkrFilterTimeBudget budget;
    uint32_t result = 0;
    budget.Begin(&result, nullptr);
    EXPECT_FALSE(budget.Check(result));
    // No Timeout was set, so this steps past the limit a newly made budget carries. The ticks pass
    // before Disable, which lets the two checks below show that suspending hides an expiry without
    // restarting the budget.
    gTicks += 501;
    budget.Disable();
    EXPECT_FALSE(budget.Check(result));
    budget.Enable();
    EXPECT_TRUE(budget.Check(result));
    EXPECT_EQ(result, DBIERR_KR_FILTERTIMEOUT);
    // Once ended, the budget reports nothing, although its time had run out and no new Begin took
    // place.
    budget.End(nullptr);
    result = 0;
    EXPECT_FALSE(budget.Check(result));
    // A Timeout of 0 means no limit: even 100000 further ticks do not expire the budget.
    budget.Timeout = 0;
    budget.Begin(&result, nullptr);
    gTicks += 100000;
    EXPECT_FALSE(budget.Check(result));
    budget.End(nullptr);
    krSetDeadlineTickSource(old);
}

TEST(ServerBaseCursor, LockFailureOfTheOwnSessionBecomes10254WithReasonsAndTableName) {
    TkrLockFailureReason reason;
    reason.Add(u"Record 7 locked by session 3");
    reason.SameSession = true;
    // SameSession is what turns the passed DBIERR_LOCKED into the group conflict code. The call
    // also empties the reason, so one collected here cannot leak into a later failure.
    EXPECT_EQ(krLockFailureError(reason, DBIERR_LOCKED, u"Orders"), DBIERR_RECGROUPCONFLICT);
    EXPECT_EQ(reason.Count(), 0);
    // With no reason collected, the code handed in comes back unchanged.
    TkrLockFailureReason none;
    EXPECT_EQ(krLockFailureError(none, DBIERR_LOCKED, u"Orders"), DBIERR_LOCKED);
}

// Records (Id Int32, Data BLOB) with BLOB contents by number; 0 = null BLOB.
class FakeBatchSource : public IkrRecordBatchSource {
  public:
    explicit FakeBatchSource(TkrFieldsDescriptor& aFields) : Fields(aFields) {}
    uint32_t BatchRecord(bool aForward, uint8_t* aRecord) override {
        // A backward step or the end of the rows answers EndCode without moving Next, so repeated
        // calls at the end give the same code.
        if (!aForward || Next >= static_cast<int32_t>(Rows.size())) return EndCode;
        Fields.InitRecord(aRecord);
        Fields.SetFieldByIndexAsVariant(aRecord, 0, os::Variant(int32_t(Next)));
        // The record receives the BLOB number itself, not the content; for 0 the field is left as
        // InitRecord made it, which reads as null.
        if (Rows[static_cast<size_t>(Next)] != 0)
            Fields.SetRecordField(1, aRecord, &Rows[static_cast<size_t>(Next)]);
        ++Next;
        return 0;
    }
    uint32_t BatchBookmark(uint8_t* aBookmark, uint32_t aSize) override {
        // BatchRecord has already advanced Next when the bookmark is taken, so row 0 gets bytes of
        // 0xB1, row 1 gets 0xB2 and so on.
        std::memset(aBookmark, 0xB0 + Next, aSize);
        return 0;
    }
    uint32_t BatchBlobLength(int32_t, int64_t aBlobNr, uint32_t& aLength) override {
        aLength = static_cast<uint32_t>(Blobs[aBlobNr].size());
        return 0;
    }
    uint32_t BatchBlobRead(int32_t, int64_t aBlobNr, uint32_t aLength, uint8_t* aData) override {
        // Only the read fails for this number; its length is still answered, so the failure
        // arrives when the entry is already being built.
        if (aBlobNr == Unreadable) return DBIERR_READERR;
        std::memcpy(aData, Blobs[aBlobNr].data(), aLength);
        return 0;
    }
    TkrFieldsDescriptor& Fields;
    std::vector<int64_t> Rows;
    std::map<int64_t, std::string> Blobs;
    int64_t Unreadable = -1;
    // Position of the next row. It carries over from one batch to the next, so a test that wants
    // to start again must set it back.
    int32_t Next = 0;
    uint32_t EndCode = DBIERR_EOF;
};

class BatchFixture : public ::testing::Test {
  protected:
    BatchFixture() {
        Dict.FieldsDescriptor().AddField(u"Id", u"", krtInt32, 0, 0, false);
        Dict.FieldsDescriptor().AddField(u"Data", u"", krtBlob, 0, 0, false);
    }
    TkrFieldsDescriptor& Fields() { return Dict.FieldsDescriptor(); }
    // Copies the four bytes because stream positions need not be aligned. There is no bounds
    // check: the caller must pass a position with four bytes left behind it.
    uint32_t U32(int64_t aAt) const {
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(Stream.Memory()) + aAt, 4);
        return v;
    }
    TkrDataDictionary Dict;
    TkrMemoryStream Stream;
};

TEST_F(BatchFixture, StreamCarriesStatusCountRecordsBookmarksAndBlobs) {
    FakeBatchSource source(Fields());
    // The rows cover the four cases in turn: a filled BLOB, a null one, an empty one and one whose
    // read fails.
    source.Rows = {5, 0, 6, 7};
    source.Blobs = {{5, "hello"}, {6, ""}, {7, "xyz"}};
    source.Unreadable = 7;
    const TkrRecordGetBatchExOptions options = (1u << gboBlobs) | (1u << gboBookmarks);
    // The record limit of 0 means unlimited, and the last argument is the bookmark size. The call
    // answers 0 although a BLOB fails, because three records were gathered; the failure is found
    // in the stream's first word.
    ASSERT_EQ(krRecordGetBatch(source, Fields(), INT32_MAX, options, Stream, 0, true, 4), 0u);
    EXPECT_GE(Stream.Capacity(), krBatchDefaultCapacity);
    // The unreadable BLOB of the fourth record ends the batch with its code.
    EXPECT_EQ(U32(0), DBIERR_READERR);
    ASSERT_EQ(U32(4), 3u);
    const auto recLen = static_cast<uint32_t>(Fields().RecordLength());
    // Entries start behind the two header words, status and record count. Each is a 4-byte length,
    // the record, its bookmark and then any BLOB data as length and bytes.
    int64_t at = 8;
    for (int32_t row = 0; row < 3; ++row) {
        const uint32_t entry = U32(at);
        const uint8_t* record = static_cast<const uint8_t*>(Stream.Memory()) + at + 4;
        EXPECT_EQ(Fields().GetFieldByIndexAsVariant(record, 0).AsInt64(), row);
        EXPECT_EQ(record[recLen], 0xB0 + row + 1);
        bool isNull = true;
        int64_t blobAt = 0;
        Fields().GetRecordField(1, record, isNull, &blobAt);
        if (row == 0) {
            // The field holds the stream position of the BLOB's length.
            ASSERT_FALSE(isNull);
            // Record, 4 bytes of bookmark, 4 bytes of BLOB length and the 5 bytes of "hello". The
            // entry length does not count its own 4 bytes.
            EXPECT_EQ(entry, recLen + 4 + 4 + 5);
            EXPECT_EQ(U32(blobAt), 5u);
            EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(Stream.Memory()) + blobAt + 4, "hello", 5), 0);
        } else {
            // Null and empty BLOBs arrive as null fields.
            EXPECT_TRUE(isNull) << row;
            EXPECT_EQ(entry, recLen + 4) << row;
        }
        // Adds the 4 bytes of the length word, which the entry value leaves out.
        at += 4 + entry;
    }
    // The batch ends right behind the last complete entry.
    EXPECT_EQ(at, Stream.Size());
    // Without the unreadable BLOB the table's end ends it.
    source.Unreadable = -1;
    // The first batch ran to the last row, so the source must be rewound or the second batch would
    // find nothing.
    source.Next = 0;
    ASSERT_EQ(krRecordGetBatch(source, Fields(), INT32_MAX, options, Stream, 0, true, 4), 0u);
    EXPECT_EQ(U32(0), DBIERR_EOF);
    EXPECT_EQ(U32(4), 4u);
}

TEST_F(BatchFixture, LimitsCutoffAndFilterTimeouts) {
    FakeBatchSource source(Fields());
    source.Rows.assign(10, 0);
    ASSERT_EQ(krRecordGetBatch(source, Fields(), INT32_MAX, 0, Stream, 3, true, 0), 0u);
    // Status 0 means the batch stopped at the limit of 3 and not because the source ended.
    EXPECT_EQ(U32(0), 0u);
    EXPECT_EQ(U32(4), 3u);
    // The size is checked before each record: one record always goes beyond a tiny cutoff.
    ASSERT_EQ(krRecordGetBatch(source, Fields(), 9, 0, Stream, 0, true, 0), 0u);
    // The header's 8 bytes are below the cutoff of 9, so one record is admitted; with it the
    // stream is past 9 and the next check stops the batch.
    EXPECT_EQ(U32(4), 1u);
    // A huge cutoff preallocates at most 16 MB.
    ASSERT_EQ(krRecordGetBatch(source, Fields(), INT32_MAX - 1, 0, Stream, 1, true, 0), 0u);
    EXPECT_LE(Stream.Capacity(), krBatchMaxPreallocation);
    // A filter time-out with records answers 0 and reports it in the stream; without any it is answered.
    source.EndCode = DBIERR_KR_FILTERTIMEOUT;
    // Leaves rows 8 and 9 of the ten, so two records come before the time-out. The call after that
    // starts at the end and gets none.
    source.Next = 8;
    ASSERT_EQ(krRecordGetBatch(source, Fields(), INT32_MAX, 0, Stream, 0, true, 0), 0u);
    EXPECT_EQ(U32(0), DBIERR_KR_FILTERTIMEOUT);
    EXPECT_EQ(U32(4), 2u);
    EXPECT_EQ(krRecordGetBatch(source, Fields(), INT32_MAX, 0, Stream, 0, true, 0), DBIERR_KR_FILTERTIMEOUT);
    EXPECT_EQ(U32(4), 0u);
    EXPECT_EQ(Stream.Size(), 8) << "the header alone";
}

class CursorBlobTest : public test_bulk::BulkFixture {};

// A filter that reads a BLOB field runs inside the read that evaluates it: that read's deadline stays in
// force, and a scan whose filter reads BLOBs still ends when its time is up.
TEST_F(CursorBlobTest, AFilterReadingBlobsKeepsTheReadsDeadline) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T", nullptr, omReadWrite, 1000);
    test_bulk::BatchWriter writer = Writer(cursor);
    for (int32_t k = 0; k < 20; ++k) writer.Add(Record(cursor, k), {test_bulk::Bytes(100, uint8_t(k))});
    auto stream = writer.Stream();
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u);
    // Switches the filter's own time budget off, so that only the deadline of the read can end the
    // scan below.
    ASSERT_EQ(cursor->FilterSetTimeout(0), 0u);

    struct Probe {
        TkrServerTableCursor* Cursor;
        int32_t Seen = 0;
        bool BlobsRead = true;
    } probe{cursor};
    // Each record costs 400 ms of the read's 1000 and is refused after its BLOB was read.
    constexpr auto kReadBlob = [](void* aCookie, const uint8_t* aRecord) {
        auto& p = *static_cast<Probe*>(aCookie);
        const os::Variant blob = p.Cursor->sbcFieldsSource()->GetFieldAsVariant(aRecord, test_bulk::kFieldB);
        // Stays false once a single BLOB came back with a length other than 100.
        p.BlobsRead = p.BlobsRead && blob.AsBytes().size() == 100;
        ++p.Seen;
        gTicks += 400;
        return false;
    };
    TkrFilterID filterID = 0;
    // The plus turns the lambda, which captures nothing, into a plain function pointer; its state
    // travels through the cookie, so probe must outlive the use of the filter.
    ASSERT_EQ(cursor->FilterAddCallback(&probe, +kReadBlob, filterID), 0u);
    ASSERT_EQ(cursor->FilterActivate(filterID), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);

    // The fake clock takes over at the real clock's current value, so that it does not jump when
    // the source is swapped.
    gTicks = krDeadlineTicks();
    const TkrTickSource old = krSetDeadlineTickSource(&FakeTicks);
    test_bulk::Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    const uint32_t result = cursor->RecordGetNext(krltNoLock, record.data());
    krSetDeadlineTickSource(old);
    EXPECT_EQ(result, DBIERR_KR_GENERALTIMEOUT);
    EXPECT_TRUE(probe.BlobsRead);
    // At 400 ticks a record the 1000 are exceeded after the third, since 3 * 400 = 1200. If each
    // BLOB read started a fresh deadline, the scan would go through all 20 records instead.
    EXPECT_LT(probe.Seen, 5);
}

// A BLOB number from a client that names no BLOB of the table is bad input (10030), not a damaged file.
TEST_F(CursorBlobTest, ABlobNumberNamingNoBlobIsRefusedAsInvalid) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    test_bulk::BatchWriter writer = Writer(cursor);
    writer.Add(Record(cursor, 1), {test_bulk::Bytes(50, 7)});
    auto stream = writer.Stream();
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u);
    // Zero, a negative number and one with only its upper 32 bits in use.
    for (const int64_t bad : {int64_t{0}, int64_t{-5}, int64_t{100000} << 32}) {
        uint32_t length = 1;
        EXPECT_EQ(cursor->BlobGetLength(test_bulk::kFieldB, bad, length, false), DBIERR_INVALIDBLOBHANDLE)
            << bad;
        TkrMemoryStream content;
        EXPECT_EQ(cursor->BlobRead(test_bulk::kFieldB, bad, 0, 10, content, false), DBIERR_INVALIDBLOBHANDLE)
            << bad;
        // A refused read must leave the output stream empty.
        EXPECT_EQ(content.Size(), 0);
    }
}

// The cursor reads a field of its records as the layout gives it: every type the same variant (kind and
// value) as the fields descriptor's own reading, NULL as Null, and a field number out of range refused.
TEST_F(CursorBlobTest, FieldsReadAsVariantsAsTheirLayoutReadsThem) {
    TkrDataDictionary dictionary;
    TkrFieldsDescriptor& layout = dictionary.FieldsDescriptor();
    const struct {
        TkrFieldType Type;
        int32_t Units, Decimals;
        // The value is written to the field and expected back equal. 4000000000 is given as a
        // double because it does not fit a signed 32-bit integer.
        os::Variant Value;
    } cases[] = {
        {krtInt32, 0, 0, os::Variant(int32_t{-7})},
        {krtInt64, 0, 0, os::Variant(int64_t{1} << 40)},
        {krtDouble, 0, 0, os::Variant(2.5)},
        {krtBoolean, 0, 0, os::Variant(true)},
        {krtInt16, 0, 0, os::Variant(int32_t{-300})},
        {krtWord32, 0, 0, os::Variant(4000000000.0)},
        {krtCurrency, 0, 0, os::Variant::FromCurrency(os::Currency{123456})},
        {krtDate, 0, 0, os::Variant::FromDate(45000.0)},
        {krtNullString, 10, 0, os::Variant(u"h\u00E9")},
        {krtWideString, 6, 0, os::Variant(u"\u0436x")},
        {krtFmtBCD, 10, 2, os::Variant(12.25)},
    };
    // The field count before each addition names the field, giving F0, F1 and so on, so a field's
    // index is also the index of its case.
    for (const auto& c : cases)
        layout.AddField(u"F" + os::IntToStr(layout.FieldCount()), u"", c.Type, c.Units, c.Decimals, false);
    dictionary.RemoveIndicesDescriptor();
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(Db->sadCreateResultSet(&dictionary, 5000));
    ASSERT_NE(cursor, nullptr);
    const TkrFieldsDescriptor& fields = cursor->acGetTableDescriptor()->FieldsDescriptor();
    test_bulk::Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    fields.InitRecord(record.data());
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        // Checked just before the field is written, when the fields in front of it are already
        // filled: writing one field must not make the next one non-null.
        EXPECT_TRUE(cursor->GetFieldAsVariantSelf(record.data(), i).IsNull()) << i;
        fields.SetFieldByIndexAsVariant(record.data(), i, cases[i].Value);
    }
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        const os::Variant expected = fields.GetFieldByIndexAsVariant(record.data(), i);
        const os::Variant read = cursor->GetFieldAsVariantSelf(record.data(), i);
        EXPECT_EQ(read.Type(), expected.Type()) << i;
        EXPECT_TRUE(read == expected) << i << ": " << os::Utf16ToUtf8(read.AsString());
        EXPECT_TRUE(read == cases[i].Value) << i << ": " << os::Utf16ToUtf8(read.AsString());
    }
    // The nearest numbers outside the valid range 0 to 10 on either side.
    for (const int32_t bad : {-1, fields.FieldCount()})
        EXPECT_THROW(cursor->GetFieldAsVariantSelf(record.data(), bad), std::exception) << bad;
    // Comes last because fields refers to the cursor's own table descriptor.
    cursor->Free();
}

}  // namespace
}  // namespace kr
