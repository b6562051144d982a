// Tests of the table cursor's bulk operations: batch insert (and hostile batch streams), copy, delete
// all, sort, add and drop index, duplicate and record counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <set>

#include "engine/server/bulk_test_support.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/server_tasks.h"
#include "engine/server/table_tasks.h"
#include "engine/storage/deadline.h"
#include "platform/format.h"

namespace kr {
namespace {

using namespace kr::test_bulk;

// The BLOB content of record k of the large batch: k % 97 bytes (none for k % 97 == 0) of a pattern.
Bytes PatternBlob(int32_t aK) {
    Bytes bytes(static_cast<size_t>(aK % 97));
    // Takes the low byte of k * 31 + i: record 100 gets three bytes, 28, 29 and 30. Record 197 has
    // three bytes too but starts at 219 (6107 modulo 256), so a BLOB that ended up with the wrong
    // record shows when contents are compared.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(aK * 31 + static_cast<int32_t>(i));
    return bytes;
}

// Field B holds the BLOB's number as a 64-bit value, read here from the raw record bytes. The
// result means something only when aIsNull comes back false; the start value 0 merely keeps it
// defined.
int64_t BlobNumber(const TkrServerTableCursor* aCursor, const Bytes& aRecord, bool& aIsNull) {
    int64_t number = 0;
    aCursor->Table()->FieldsDescriptor()->GetRecordField(kFieldB, aRecord.data(), aIsNull, &number);
    return number;
}

// Adds the loading of a table in scrambled order, which the copy tests need to tell the table's
// own order from that of an index.
class BulkTest : public BulkFixture {
  protected:
    // K = 0 .. aCount - 1 named "s<K>", without BLOBs, in one batch in the order of a shuffle of aSeed.
    static void InsertShuffled(TkrServerTableCursor* aCursor, int32_t aCount, unsigned aSeed) {
        std::vector<int32_t> ks(static_cast<size_t>(aCount));
        std::iota(ks.begin(), ks.end(), 0);
        // The fixed seed repeats the order from run to run with the same standard library, but how
        // std::shuffle uses it is up to the library. Tests therefore compare with keys read back
        // or sorted, not with a written-out order.
        std::shuffle(ks.begin(), ks.end(), std::mt19937(aSeed));
        BatchWriter writer = Writer(aCursor);
        // The name repeats K ("s17" for 17), so a record found by its key can be checked for
        // having brought its other fields along.
        for (const int32_t k : ks) writer.Add(Record(aCursor, k, u"s" + os::IntToStr(k)), {});
        auto stream = writer.Stream();
        // A fatal assertion leaves only this helper: the calling test goes on, and its own checks
        // then run on a table without these records.
        ASSERT_EQ(aCursor->RecordInsertBatch(*stream), 0u);
    }
};

// Sends the whole load as one batch, restarts, and walks the table along ByK, computing what each
// record must hold from its K alone. Nothing read before the restart is used in the comparison.
TEST_F(BulkTest, AHundredThousandRecordsWithBlobsByBatchSurviveARestart) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    BatchWriter writer = Writer(cursor);
    constexpr int32_t kCount = 100000;
    for (int32_t k = 0; k < kCount; ++k) {
        // Record 0 mod 97 sends a block of length 0 (a null field); every 1000th record sends none.
        std::optional<Bytes> blob;
        // An optional without a value sends no block (k = 1, 1001, 2001 and so on), while an empty
        // PatternBlob (k = 0, 97, 194) sends a block of length 0. The reading loop below expects a
        // null field for both.
        if (k % 1000 != 1) blob = PatternBlob(k);
        writer.Add(Record(cursor, k, u"n" + std::u16string(1, static_cast<char16_t>(u'a' + k % 26))), {blob});
    }
    auto stream = writer.Stream();
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u) << os::Utf16ToUtf8(LastMessage());
    // The caller's stream is left as it was sent.
    EXPECT_EQ(0, std::memcmp(stream->Memory(), writer.Data().data(), writer.Data().size()));

    Restart();
    cursor = Open(u"T");
    // Along ByK the keys must come as 0, 1, 2 and so on, so one running counter finds a lost,
    // doubled or misplaced record at the first K that differs.
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    int32_t expected = 0;
    std::set<int64_t> blobNumbers;
    while (cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
        ASSERT_EQ(Field(cursor, record, kFieldK).AsInt32(), expected);
        ASSERT_EQ(Field(cursor, record, kFieldName).AsString(),
                  u"n" + std::u16string(1, static_cast<char16_t>(u'a' + expected % 26)));
        bool isNull = true;
        const int64_t blobNr = BlobNumber(cursor, record, isNull);
        const Bytes blob = PatternBlob(expected);
        if (expected % 1000 == 1 || blob.empty()) {
            ASSERT_TRUE(isNull) << expected;
        } else {
            ASSERT_FALSE(isNull) << expected;
            ASSERT_TRUE(blobNumbers.insert(blobNr).second) << "two records share a BLOB";
            ASSERT_EQ(ReadBlob(cursor, blobNr), blob) << expected;
        }
        ++expected;
    }
    // The loop ends at the first code other than 0, whatever it is. A read error half way through
    // would look like the end of the table, and only this count tells the two apart.
    EXPECT_EQ(expected, kCount);
}

// Each damaged batch meets a table holding just K 1000. A refusal must leave that record alone in
// the table, which shows both that no entry slipped in and that nothing old was lost.
TEST_F(BulkTest, HostileBatchStreamsAreRefusedWithNothingChanged) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    // The bounds are half open: this inserts K 1000 only.
    Insert(cursor, 1000, 1001);
    const auto recordLength = static_cast<int32_t>(cursor->RecordLength());
    // A valid batch of two entries with BLOBs, each mutated below.
    BatchWriter writer = Writer(cursor);
    writer.Add(Record(cursor, 1, u"a"), {Bytes{1, 2, 3}});
    writer.Add(Record(cursor, 2, u"b"), {Bytes(40, 7)});
    const Bytes good = writer.Data();
    // Offsets into the stream: the count stands at 4, the first entry at 8, and each entry is a
    // 4-byte length, the record and its blocks, a block being a 4-byte length and its bytes. With
    // a record of 50 bytes, firstLength is 57, the second entry's length stands at 69 and the
    // first block's length at 62.
    const int32_t firstLength = 4 + 3 + recordLength;  // record, then a block of 3 bytes
    const size_t second = 8 + 4 + static_cast<size_t>(firstLength);
    const int32_t blobOffset = 8 + 4 + recordLength;  // the first entry's block
    // Copies byte by byte because the position need not be a multiple of 4: the 3-byte BLOB of the
    // first entry shifts what follows it.
    auto put32 = [](Bytes& aBytes, size_t aAt, int32_t aValue) {
        std::memcpy(aBytes.data() + aAt, &aValue, 4);
    };
    // aEntry is the position of the entry's length, so its record starts 4 bytes on. BLOB offsets
    // count from the start of the stream, not of the entry: the 12 used below is the first byte of
    // the first record (8 + 4).
    auto blobField = [&](Bytes& aBytes, size_t aEntry, int64_t aValue) {
        cursor->Table()->FieldsDescriptor()->SetRecordField(kFieldB, aBytes.data() + aEntry + 4, &aValue);
    };
    // Mutate changes a copy of the valid batch in one place, or cuts it short, so that a refusal
    // can be put down to the damage What names.
    struct Case {
        const char* What;
        std::function<void(Bytes&)> Mutate;
    } const cases[] = {
        {"shorter than its count", [](Bytes& b) { b.resize(6); }},
        {"negative count", [&](Bytes& b) { put32(b, 4, -1); }},
        {"huge count", [&](Bytes& b) { put32(b, 4, INT32_MAX); }},
        {"one entry more than sent", [&](Bytes& b) { put32(b, 4, 3); }},
        {"negative entry length", [&](Bytes& b) { put32(b, second, -5); }},
        {"entry length past the stream", [&](Bytes& b) { put32(b, second, INT32_MAX); }},
        {"entry shorter than a record", [&](Bytes& b) { put32(b, 8, recordLength - 1); }},
        {"BLOB offset inside the record", [&](Bytes& b) { blobField(b, 8, 12); }},
        {"BLOB offset in the next entry",
         [&](Bytes& b) { blobField(b, 8, static_cast<int64_t>(second) + 8); }},
        {"BLOB offset past the stream", [&](Bytes& b) { blobField(b, 8, int64_t{1} << 40); }},
        {"negative BLOB offset", [&](Bytes& b) { blobField(b, 8, -4); }},
        {"negative BLOB length", [&](Bytes& b) { put32(b, static_cast<size_t>(blobOffset), -1); }},
        {"BLOB length past its entry", [&](Bytes& b) { put32(b, static_cast<size_t>(blobOffset), 4); }},
        {"BLOB length past the stream",
         [&](Bytes& b) { put32(b, static_cast<size_t>(blobOffset), INT32_MAX); }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case; otherwise the damage of earlier cases would pile up and hide
        // which check refused the batch.
        Bytes bytes = good;
        c.Mutate(bytes);
        auto stream = BatchWriter::StreamOf(bytes);
        EXPECT_EQ(cursor->RecordInsertBatch(*stream), DBIERR_INVALIDPARAM) << c.What;
        EXPECT_EQ(Keys(cursor), std::vector<int32_t>{1000}) << c.What;
    }
    // Random damage anywhere ends in 0 or a clear code, never in a crash.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = good;
        // Flips three single bits. Two of them may hit the same bit and cancel out, but an odd
        // number of flips cannot cancel completely, so at least one bit of the batch differs from
        // the valid one.
        for (int flips = 0; flips < 3; ++flips)
            bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        auto stream = BatchWriter::StreamOf(bytes);
        const uint32_t code = cursor->RecordInsertBatch(*stream);
        // All entries or none.
        int32_t sent = 0;
        // The count is read from the damaged bytes, since a flip may have hit it and the expected
        // result follows what was sent. An untouched count of 2 gives 3 keys on success; one
        // flipped to 0 gives 1. On an error code the single key 1000 must remain.
        std::memcpy(&sent, bytes.data() + 4, 4);
        EXPECT_EQ(Keys(cursor).size(), code == 0 ? 1u + static_cast<size_t>(sent) : 1u)
            << round << " " << code;
        // Brings the table back to the single record 1000, whether the round inserted entries or
        // not, because the expected size above starts from 1 in each round.
        ASSERT_EQ(cursor->DeleteRecords(), 0u);
        Insert(cursor, 1000, 1001);
    }
    // The stream unharmed still goes in.
    auto stream = BatchWriter::StreamOf(good);
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u);
    // Sorted before comparing, since the check is about which keys are there and not about the
    // order in which the cursor meets them.
    std::vector<int32_t> keys = Keys(cursor);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 1000}));
}

TEST_F(BulkTest, AFailingRecordEndsTheBatchWithNoneOfItsRecords) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    Insert(cursor, 5000, 5001);
    // A batch with a count of zero is a success that does nothing, not an invalid stream.
    BatchWriter empty = Writer(cursor);
    auto none = empty.Stream();
    EXPECT_EQ(cursor->RecordInsertBatch(*none), 0u);

    BatchWriter writer = Writer(cursor);
    // Entry 299 repeats the K 5000 already in the table. The 299 entries before it are fine by
    // themselves and must be taken back with it, their BLOBs included in the batch; the 100 after
    // it must not go in either.
    for (int32_t k = 0; k < 400; ++k) writer.Add(Record(cursor, k == 299 ? 5000 : k, u"x"), {Bytes{1}});
    auto stream = writer.Stream();
    EXPECT_EQ(cursor->RecordInsertBatch(*stream), DBIERR_KEYVIOL);
    EXPECT_EQ(Keys(cursor), std::vector<int32_t>{5000});
    // The record count is checked beside the keys because the two are obtained differently: a
    // rollback that removed the records but left the count raised would pass the check above.
    EXPECT_EQ(RecordCount(cursor), 1u);
}

// The same promise as for batches with BLOBs, on a table without a BLOB field, where records are
// inserted several at a time. A duplicate in the middle of a run must undo that run and the runs
// before it.
TEST_F(BulkTest, RecordsWithoutBlobsGoInRunsAndAFailingOneStillEndsTheBatch) {
    Build(u"T", {.Blob = false});
    TkrServerTableCursor* cursor = Open(u"T");
    Insert(cursor, 5000, 5001);
    // 450 records are several runs, the last one short; the 300th is a duplicate.
    BatchWriter failing = Writer(cursor);
    for (int32_t k = 0; k < 450; ++k) failing.Add(Record(cursor, k == 299 ? 5000 : k, u"x"), {});
    auto stream = failing.Stream();
    EXPECT_EQ(cursor->RecordInsertBatch(*stream), DBIERR_KEYVIOL);
    EXPECT_EQ(Keys(cursor), std::vector<int32_t>{5000});
    EXPECT_EQ(RecordCount(cursor), 1u);

    BatchWriter writer = Writer(cursor);
    // Sent from 449 down to 0, the opposite of the order expected along ByK. The index must
    // therefore have sorted the keys itself, and each name must still belong to its K.
    for (int32_t k = 449; k >= 0; --k) writer.Add(Record(cursor, k, u"n" + os::IntToStr(k)), {});
    stream = writer.Stream();
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u) << os::Utf16ToUtf8(LastMessage());
    // The expected keys are 0 to 449 followed by 5000, which was there before both batches and
    // must outlive the failed one as well as the good one.
    std::vector<int32_t> expected(450);
    std::iota(expected.begin(), expected.end(), 0);
    expected.push_back(5000);
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    EXPECT_EQ(Keys(cursor), expected);
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    // Looks up single keys, the first and last of the batch and two neighbours inside it, to see
    // that each key leads to its own record and not to another one of the same run.
    for (const int32_t k : {0, 99, 100, 449}) {
        ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, Record(cursor, k).data(), record.data(), true, true),
                  0u);
        EXPECT_EQ(Field(cursor, record, kFieldName).AsString(), u"n" + os::IntToStr(k));
    }
}

// A result table read in batches gives the bytes that stepping record by record gives (the batch source of
// the base cursor, run on a second cursor of the same table), and leaves the cursor where those steps leave
// it: over gaps and empty blocks, with bookmarks and BLOBs, for cut-offs and maxima that end batches inside
// and at the ends of blocks, and with records added and deleted between batches.
TEST_F(BulkTest, AResultTableReadInBatchesGivesTheBytesOfTheRecordByRecordSteps) {
    TableLayout layout;
    layout.Indexed = false;
    // Both cursors belong to the test and are given back with Free at its end, the second one
    // before the cursor it was opened on.
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(Db->sadCreateResultSet(Dictionary(layout).get(), 0));
    ASSERT_NE(cursor, nullptr);
    TkrServerTableCursor* stepped = TkrServerTableCursor::OpenOnResultSet(*cursor);
    BatchWriter writer = Writer(cursor);
    for (int32_t k = 0; k < 700; ++k) {
        std::optional<Bytes> blob;
        // Two records out of three have no BLOB. Record 0 gets an empty one, so missing, empty and
        // filled BLOBs all take part in the comparison.
        if (k % 3 == 0) blob = PatternBlob(k);
        writer.Add(Record(cursor, k, u"r" + std::u16string(1, static_cast<char16_t>(u'a' + k % 26))), {blob});
    }
    ASSERT_EQ(cursor->RecordInsertBatch(*writer.Stream()), 0u) << os::Utf16ToUtf8(LastMessage());
    // Gaps: every fifth record, and a run long enough to empty whole blocks.
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    while (cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
        const int32_t k = KOf(record.data());
        // Record 204 meets both conditions, as do 49 others, which the sum at the end of the test
        // has to allow for. The deletes happen during the walk, so RecordGetNext must go on from
        // the place of a record that is gone.
        if (k % 5 == 4 || (k >= 200 && k < 450)) {
            ASSERT_EQ(cursor->RecordDelete(record.data()), 0u);
        }
    }
    // Produces one batch in either of two ways with the same arguments and returns its bytes. The
    // plain way is RecordGetBatch; the stepped way runs the base cursor's source, which has to be
    // built and used between the begin and the end of the content lock.
    const auto batch = [](TkrServerTableCursor* aCursor, bool aStepped, int32_t aCutoff, uint8_t aOptions,
                          int32_t aMax) {
        TkrMemoryStream stream;
        uint32_t code = 0;
        if (!aStepped) {
            code = aCursor->RecordGetBatch(aCutoff, aOptions, stream, aMax, true);
        } else {
            // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
            // this lambda returns the bytes.
            EXPECT_EQ(aCursor->sbcBeginContentLock(false, false), 0u);
            TkrCursorBatchSource source(*aCursor);
            code = aCursor->sbcRecordGetBatchFrom(source, aCutoff, aOptions, stream, aMax, true);
            aCursor->sbcEndContentLock();
        }
        EXPECT_EQ(code, 0u);
        // The bytes are copied out since the stream is a local object and its memory goes with it.
        const auto* memory = static_cast<const uint8_t*>(stream.Memory());
        return Bytes(memory, memory + stream.Size());
    };
    // The option constants are bit numbers, so each is shifted into place before they are
    // combined. withBlobs contains the bookmark bit as well.
    const uint8_t withBookmarks = 1u << gboBookmarks, withBlobs = (1u << gboBlobs) | withBookmarks;
    // Each row reads the whole table from its beginning, batch after batch. The rows differ in
    // what ends a batch, the cut-off or the maximum of records, and in what is stored beside the
    // records.
    struct Case {
        int32_t Cutoff;
        uint8_t Options;
        int32_t Max;
    } const cases[] = {
        {INT32_MAX, 0, 0}, {INT32_MAX, withBlobs, 0},     {9, withBookmarks, 0}, {300, withBlobs, 0},
        {4096, 0, 7},      {INT32_MAX, withBookmarks, 1}, {INT32_MAX, 0, 100}};
    // New keys start at 1000, clear of the 0 to 699 of the first load, and run on from case to
    // case: 1000 to 1002, then 1003 to 1005.
    int32_t added = 1000;
    for (const Case& c : cases) {
        const std::string what =
            std::to_string(c.Cutoff) + "/" + std::to_string(c.Options) + "/" + std::to_string(c.Max);
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        ASSERT_EQ(stepped->SetToBegin(), 0u);
        uint32_t status = 0;
        // The two cursors must get exactly the same calls in the same order. A step or batch made
        // on one of them alone would shift it, and the later rounds would differ for that reason
        // only.
        for (int round = 0; status == 0; ++round) {
            const Bytes ours = batch(cursor, false, c.Cutoff, c.Options, c.Max);
            ASSERT_EQ(ours, batch(stepped, true, c.Cutoff, c.Options, c.Max)) << what << " round " << round;
            ASSERT_GE(ours.size(), 8u);
            // The first four bytes of a batch are its status: 0 as long as more may follow,
            // DBIERR_EOF in the batch that reached the end. The call itself returns 0 in both
            // cases, so the loop has to look into the bytes.
            std::memcpy(&status, ours.data(), 4);
            if (round % 4 == 1) {
                // A step between batches goes on from where the batch left the cursor, on both.
                Bytes next(record.size()), expected(record.size());
                const uint32_t code = cursor->RecordGetNext(krltNoLock, next.data());
                // At the end of the table both steps must fail with the same code, and then there
                // is no record to compare.
                ASSERT_EQ(code, stepped->RecordGetNext(krltNoLock, expected.data())) << what;
                if (code == 0) {
                    // Compares the record itself only; the buffers are 8 bytes longer than that,
                    // and the two need not agree there.
                    ASSERT_EQ(0, std::memcmp(next.data(), expected.data(), cursor->RecordLength()));
                }
            }
            // Reached only by cases that need at least three batches. The insert goes through one
            // cursor, but the records are in the table both cursors share, so the following
            // batches of both have to agree on them.
            if (round == 2) {
                // Records added after the batch's place and one deleted behind it are seen (or not) by
                // the next batch as by the next steps.
                Insert(cursor, added, added + 3);
                added += 3;
            }
        }
        EXPECT_EQ(status, DBIERR_EOF) << what;
        // After the end both stand past the last record.
        Bytes last(record.size()), expected(record.size());
        // Stepping back from behind the last record must give the last record. A cursor left
        // standing on it, or before it, would give an earlier one.
        ASSERT_EQ(cursor->RecordGetPrior(krltNoLock, last.data()), 0u);
        ASSERT_EQ(stepped->RecordGetPrior(krltNoLock, expected.data()), 0u);
        EXPECT_EQ(KOf(last.data()), KOf(expected.data())) << what;
    }
    // Everything was read, the records added between batches included.
    const std::vector<int32_t> keys = Keys(cursor);
    // 700 records less 140 with k % 5 == 4, less 200 more from the run 200 to 449 (250, of which
    // 50 are among the 140), leaves 360. The inserted threes come on top.
    EXPECT_EQ(keys.size(), 700u - 140u - 200u + static_cast<size_t>(added - 1000));
    // Makes sure that at least one case was long enough to insert between batches; without it the
    // test could pass with that part skipped.
    EXPECT_GT(added, 1000);
    stepped->Free();
    cursor->Free();
}

// Copies one range of a source three times, once per BLOB mode, and then checks the source's
// position and that a full copy stands on its own.
TEST_F(BulkTest, CopyTakesTheSourceRangeAndHandlesBlobsAsAsked) {
    Build(u"S");
    Build(u"D1");
    Build(u"D2");
    Build(u"D3");
    TkrServerTableCursor* source = Open(u"S");
    BatchWriter writer = Writer(source);
    // PatternBlob(k + 1) instead of PatternBlob(k): record 0 would otherwise have an empty BLOB.
    // Here the sizes run from 1 to 50, so a null field in a copy can only come from the copying.
    for (int32_t k = 0; k < 50; ++k) writer.Add(Record(source, k, u"s"), {PatternBlob(k + 1)});
    auto stream = writer.Stream();
    ASSERT_EQ(source->RecordInsertBatch(*stream), 0u);
    SetRange(source, 10, 19);
    // Puts the source in the middle of its range, just before K 15. The copy must neither begin
    // there (it has to bring all of 10 to 19) nor leave the cursor elsewhere, which is checked
    // after the three copies.
    ASSERT_EQ(source->SetToKey(skaGreaterEqual, 1, 0, false, Record(source, 15).data()), 0u);

    struct Case {
        std::u16string Table;
        TkrBlobCopyMode Mode;
    } const cases[] = {{u"D1", krbcmNoCopy}, {u"D2", krbcmCopyFull}, {u"D3", krbcmCreateLink}};
    for (const Case& c : cases) {
        TkrServerTableCursor* dest = Open(c.Table);
        ASSERT_EQ(source->CopyRecords(dest, c.Mode, 0), 0u) << os::Utf16ToUtf8(LastMessage());
        std::vector<int32_t> expected(10);
        std::iota(expected.begin(), expected.end(), 10);
        ASSERT_EQ(dest->SwitchToIndex(u"ByK", 0, false), 0u);
        EXPECT_EQ(Keys(dest), expected);
        Bytes record(static_cast<size_t>(dest->RecordLength()) + 8);
        std::set<int64_t> numbers;
        ASSERT_EQ(dest->SetToBegin(), 0u);
        while (dest->RecordGetNext(krltNoLock, record.data()) == 0) {
            bool isNull = true;
            const int64_t blobNr = BlobNumber(dest, record, isNull);
            const int32_t k = Field(dest, record, kFieldK).AsInt32();
            if (c.Mode == krbcmNoCopy) {
                EXPECT_TRUE(isNull);
                continue;
            }
            ASSERT_FALSE(isNull);
            // No two records of the copy may carry the same BLOB number. For linked BLOBs this and
            // the field not being null are what is checked; contents are compared for the full
            // copy only.
            EXPECT_TRUE(numbers.insert(blobNr).second);
            if (c.Mode == krbcmCopyFull) {
                EXPECT_EQ(ReadBlob(dest, blobNr), PatternBlob(k + 1)) << k;
            }
        }
    }
    // The source stands where it stood, inside its range.
    Bytes record(static_cast<size_t>(source->RecordLength()) + 8);
    ASSERT_EQ(source->RecordGetNext(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(source, record, kFieldK).AsInt32(), 15);

    // A full copy is a copy: a change of a copied BLOB leaves the source's as it was.
    TkrServerTableCursor* copy = Open(u"D2");
    ASSERT_EQ(copy->RecordGetNext(krltNoLock, record.data()), 0u);
    bool isNull = true;
    const int64_t copied = BlobNumber(copy, record, isNull);
    // K is taken from the record found, since the new cursor has not been switched to ByK and its
    // first record is not assumed to be K 10.
    const int32_t k = Field(copy, record, kFieldK).AsInt32();
    ASSERT_EQ(copy->TransContext()->TransactionStart(false, false), 0u);
    // Overwrites the first byte with 90. For K 10 that byte was 85 (11 * 31 = 341, modulo 256),
    // and none of the copied records starts with 90, so the write is a real change, which would
    // show in the source if the two shared the BLOB.
    ASSERT_EQ(copy->BlobWrite(kFieldB, copied, 0, 1, "Z"), 0u);
    ASSERT_EQ(copy->TransContext()->TransactionCommit(), 0u);
    // Lifts the range 10 to 19 so that the lookup by key works on the whole source table.
    ASSERT_EQ(source->RangeReset(), 0u);
    ASSERT_EQ(source->RecordGetForKey(1, 0, false, Record(source, k).data(), record.data(), true, true), 0u);
    EXPECT_EQ(ReadBlob(source, BlobNumber(source, record, isNull)), PatternBlob(k + 1));
}

// Counts the records a cursor announces as read; asked to, cancels the thread's work at the first.
class ReadCounter : public TkrBaseEngineExtender {
  public:
    // Attaches itself to aObject through the base class and asks for the record reading action
    // only. The tests create it with new and do not delete it.
    explicit ReadCounter(TkrExtendableServerObject* aObject, bool aCancel = false)
        : TkrBaseEngineExtender(nullptr, aObject, krEngineActionBit(eaRecordGet)), fCancel(aCancel) {}
    uint32_t Notify(TkrEngineAction, bool, TkrNotifyArgs) override {
        // Counts before it compares, so the flag is set at the first record and not again later.
        // The flag outlives the call that was cancelled; the test has to clear it. Returning 0
        // lets the read go on, so it is the flag that ends the work and not this notification.
        if (++Reads == 1 && fCancel) krThreadCancelFlag()->store(true);
        return 0;
    }
    size_t Reads = 0;

  private:
    const bool fCancel;
};

TEST_F(BulkTest, CopyInTheTablesOwnOrderTakesEveryRecordOnceInThatOrder) {
    // K in shuffled order over many blocks, every third record deleted again; no index.
    Build(u"S", {.Indexed = false, .Blob = false});
    TkrServerTableCursor* source = Open(u"S");
    InsertShuffled(source, 5000, 7);
    Bytes record(static_cast<size_t>(source->RecordLength()) + 8);
    ASSERT_EQ(source->SetToBegin(), 0u);
    // i counts the records met, not their K. Positions 0, 3, 6 up to 4998 are deleted, which is
    // 1667 records and leaves 3333. The null argument deletes the record the cursor stands on.
    for (int32_t i = 0; source->RecordGetNext(krltNoLock, record.data()) == 0; ++i)
        if (i % 3 == 0) {
            ASSERT_EQ(source->RecordDelete(nullptr), 0u);
        }
    // Without an index this is the table's own order with the gaps left by the deletes, the
    // reference for the copies below.
    const std::vector<int32_t> kept = Keys(source);
    ASSERT_EQ(kept.size(), 5000u - 1667u);
    std::vector<int32_t> even;
    // copy_if keeps the sequence, so this is the order a filtered copy has to give, not a sorted
    // list of even keys.
    std::copy_if(kept.begin(), kept.end(), std::back_inserter(even), [](int32_t k) { return k % 2 == 0; });

    // Attached only after the keys were read; the reads of Keys on this cursor would otherwise be
    // in the count that is compared with one copy.
    auto* reads = new ReadCounter(source);  // the cursor owns it
    Build(u"D", {.Indexed = false, .Blob = false});
    TkrServerTableCursor* dest = Open(u"D");
    ASSERT_EQ(source->CopyRecords(dest, krbcmCopyFull, 0), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(reads->Reads, kept.size()) << "every record read is announced";
    EXPECT_EQ(Keys(dest), kept);
    ASSERT_EQ(dest->SetToBegin(), 0u);
    ASSERT_EQ(dest->RecordGetNext(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(dest, record, kFieldName).AsString(), u"s" + os::IntToStr(kept[0]));

    // A filtered source gives what it passes, in the same order.
    AddParityFilter(source, true);
    Build(u"E", {.Indexed = false, .Blob = false});
    TkrServerTableCursor* filtered = Open(u"E");
    ASSERT_EQ(source->CopyRecords(filtered, krbcmCopyFull, 0), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Keys(filtered), even);

    // A copy cancelled while it reads ends with the cancel and leaves its destination empty.
    Build(u"F", {.Indexed = false, .Blob = false});
    TkrServerTableCursor* cancelled = Open(u"F");
    // A new cursor on the same table, because the first one now has the parity filter and its own
    // counter attached.
    TkrServerTableCursor* whole = Open(u"S");
    auto* canceller = new ReadCounter(whole, true);
    const uint32_t code = whole->CopyRecords(cancelled, krbcmCopyFull, 0);
    // Cleared before anything is checked: the flag belongs to the thread that also runs the rest
    // of the tests, and the count below would otherwise run under a set cancel flag.
    krThreadCancelFlag()->store(false);
    EXPECT_EQ(code, 15461u);
    // Fewer reads than records show that the copy stopped on its way. How many more it reads after
    // the flag is set is left open.
    EXPECT_LT(canceller->Reads, kept.size());
    EXPECT_EQ(RecordCount(cancelled), 0u);
}

// A source with an active index is read along it in one walk: the copy takes the index's order within
// its range, announces every record read and leaves the source where it stood.
TEST_F(BulkTest, CopyAlongTheActiveIndexTakesItsOrderWithinTheRange) {
    Build(u"S", {.Blob = false});
    TkrServerTableCursor* source = Open(u"S");
    InsertShuffled(source, 3000, 3);
    SetRange(source, 100, 2099);
    // Stands before K 700, inside the range but away from its start at 100, so that a copy
    // starting from the cursor's place would lack 600 records.
    ASSERT_EQ(source->SetToKey(skaGreaterEqual, 1, 0, false, Record(source, 700).data()), 0u);

    auto* reads = new ReadCounter(source);  // the cursor owns it
    // The destination has no index, so its keys read back in the order in which the copy wrote
    // them. With an index the order of the walk could not be seen.
    Build(u"D", {.Indexed = false, .Blob = false});
    TkrServerTableCursor* dest = Open(u"D");
    ASSERT_EQ(source->CopyRecords(dest, krbcmCopyFull, 0), 0u) << os::Utf16ToUtf8(LastMessage());
    std::vector<int32_t> expected(2000);
    std::iota(expected.begin(), expected.end(), 100);
    EXPECT_EQ(Keys(dest), expected) << "in the index's order, the table's own order is shuffled";
    EXPECT_EQ(reads->Reads, expected.size()) << "every record read is announced";
    Bytes record(static_cast<size_t>(source->RecordLength()) + 8);
    ASSERT_EQ(dest->SetToBegin(), 0u);
    ASSERT_EQ(dest->RecordGetNext(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(dest, record, kFieldName).AsString(), u"s100");
    ASSERT_EQ(source->RecordGetNext(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(source, record, kFieldK).AsInt32(), 700) << "the source stands where it stood";
}

// Three refusals with three different codes: a second cursor on the source's own table, a
// destination opened under another session, and a destination of another layout.
TEST_F(BulkTest, CopyRefusesTheSameTableAnotherSessionAndOtherFields) {
    Build(u"S");
    Build(u"D", {.UniqueK = true, .AutoInc = true});
    TkrServerTableCursor* source = Open(u"S");
    Insert(source, 0, 3);
    TkrServerTableCursor* sameTable = Open(u"S");
    EXPECT_EQ(source->CopyRecords(sameTable, krbcmCopyFull, 0), DBIERR_KR_SAMETABLE);
    TkrServerDatabase* otherDb = OpenDatabase(NewSession());
    Build(u"E");
    TkrServerTableCursor* elsewhere = Open(u"E", otherDb);
    EXPECT_EQ(source->CopyRecords(elsewhere, krbcmCopyFull, 0), DBIERR_NOTSAMESESSION);
    EXPECT_EQ(source->CopyRecords(Open(u"D"), krbcmCopyFull, 0), DBIERR_KR_INCOMPATDICT);
    // The refused copy must not have written the records it could have read before it noticed the
    // difference.
    EXPECT_EQ(Keys(Open(u"D")), std::vector<int32_t>{});
}

TEST_F(BulkTest, CopyKeepsTheLargestAutoIncrementValueAndSplitsTransactions) {
    Build(u"S", {.AutoInc = true});
    Build(u"D", {.AutoInc = true});
    TkrServerTableCursor* source = Open(u"S");
    TkrServerTableCursor* dest = Open(u"D");
    // A value above the 1 to 5 the first copy brings. The copy must raise the destination's
    // counter where its records go higher and must not pull it down to theirs.
    ASSERT_EQ(dest->AutoIncSet(10), 0u);
    auto insertWithAutoInc = [&](int32_t aK, uint32_t aAutoInc) {
        Bytes record = Record(source, aK, u"a");
        // Writes the auto-increment field itself, so the test decides the values and they do not
        // depend on the source's counter.
        source->Table()->FieldsDescriptor()->SetRecordField(kFieldA, record.data(), &aAutoInc);
        ASSERT_EQ(source->RecordInsert(krltNoLock, record.data()), 0u);
    };
    for (int32_t k = 0; k < 5; ++k) insertWithAutoInc(k, static_cast<uint32_t>(k + 1));
    ASSERT_EQ(source->CopyRecords(dest, krbcmCopyFull, 0), 0u);
    uint32_t value = 0;
    ASSERT_EQ(dest->AutoIncGet(value), 0u);
    EXPECT_EQ(value, 10u);

    // Emptied so that the second copy brings only the new records; the five old ones would be in
    // the destination twice.
    ASSERT_EQ(source->DeleteRecords(), 0u);
    for (int32_t k = 100; k < 120; ++k) insertWithAutoInc(k, static_cast<uint32_t>(k - 95));  // up to 24
    insertWithAutoInc(200, 25);
    // A transaction of at most one block: the copy commits after every record.
    ASSERT_EQ(source->CopyRecordsEx(dest, krbcmCopyFull, 1, true), 0u);
    ASSERT_EQ(dest->AutoIncGet(value), 0u);
    EXPECT_EQ(value, 25u);
    // 5 records from the first copy and 21 from the second (20 from the loop and K 200). The
    // commits between records must neither lose one nor take one twice.
    EXPECT_EQ(RecordCount(dest), 26u);
}

TEST_F(BulkTest, CopyIntoAnEmptyTableBuildsItsIndexInBulkAndRefusesDuplicatesAsBefore) {
    // K of 20,000 records in shuffled order (many leaves), K 7 twice; tables with a BLOB field take
    // their records one by one, those without in runs.
    std::vector<int32_t> ks(20000);
    std::iota(ks.begin(), ks.end(), 0);
    std::shuffle(ks.begin(), ks.end(), std::mt19937(55));
    // The second 7 is the last record sent, so a unique index in the destination meets the
    // duplicate only after up to 20,000 good keys.
    ks.push_back(7);
    std::vector<int32_t> sorted = ks;
    std::sort(sorted.begin(), sorted.end());

    // The four combinations of a unique or plain index and a table with or without a BLOB field;
    // Code is what the copy must return, also when it is repeated.
    struct Case {
        const char16_t* Table;
        bool UniqueK;
        bool Blob;
        uint32_t Code;
    } const cases[] = {{u"D1", false, true, 0u},
                       {u"D2", true, true, DBIERR_KEYVIOL},
                       {u"D3", false, false, 0u},
                       {u"D4", true, false, DBIERR_KEYVIOL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Table));
        const std::u16string sourceName = std::u16string(u"S") + c.Table;
        // The source's index is not unique, or it could not hold K 7 twice. That the destination's
        // may be unique is no reason to refuse the copy as incompatible; the keys decide.
        Build(sourceName, {.UniqueK = false, .Blob = c.Blob});
        TkrServerTableCursor* source = Open(sourceName);
        BatchWriter writer = Writer(source);
        for (const int32_t k : ks) writer.Add(Record(source, k, u"s" + os::IntToStr(k)), {});
        auto stream = writer.Stream();
        ASSERT_EQ(source->RecordInsertBatch(*stream), 0u);

        Build(c.Table, {.UniqueK = c.UniqueK, .Blob = c.Blob});
        TkrServerTableCursor* dest = Open(c.Table);
        // A copy rolled back with the transaction around it leaves an empty table and an empty index.
        ASSERT_EQ(dest->TransContext()->TransactionStart(false, false), 0u);
        ASSERT_EQ(source->CopyRecords(dest, krbcmCopyFull, 0), c.Code) << os::Utf16ToUtf8(LastMessage());
        ASSERT_EQ(dest->TransContext()->TransactionRollback(), 0u);
        ASSERT_EQ(RecordCount(dest), 0u);
        ASSERT_EQ(dest->SwitchToIndex(u"ByK", 0, false), 0u);
        ASSERT_EQ(Keys(dest), std::vector<int32_t>{});
        // The same copy again into the table just rolled back. It must behave as on a new one,
        // which fails if the first attempt left index pages or a record count behind.
        ASSERT_EQ(source->CopyRecords(dest, krbcmCopyFull, 0), c.Code) << os::Utf16ToUtf8(LastMessage());
        if (c.Code != 0) {
            EXPECT_EQ(LastMessage().find(u"BulkCreate"), std::u16string::npos)
                << "a unique index takes its keys one by one and reports the insert: "
                << os::Utf16ToUtf8(LastMessage());
            EXPECT_EQ(RecordCount(dest), 0u);
            EXPECT_EQ(Keys(dest), std::vector<int32_t>{});
            continue;
        }
        ASSERT_EQ(dest->SwitchToIndex(u"ByK", 0, false), 0u);
        EXPECT_EQ(Keys(dest), sorted);
        Bytes found(static_cast<size_t>(dest->RecordLength()) + 8);
        for (const int32_t k : {0, 12345, 19999}) {
            ASSERT_EQ(dest->RecordGetForKey(1, 0, false, Record(dest, k).data(), found.data(), true, true),
                      0u);
            EXPECT_EQ(Field(dest, found, kFieldName).AsString(), u"s" + os::IntToStr(k));
        }

        // A second copy finds the table filled: its keys go in one by one among the others.
        ASSERT_EQ(source->CopyRecords(dest, krbcmCopyFull, 0), 0u);
        std::vector<int32_t> twice;
        // Each key stands twice in a row, and 7 four times, as the source already has two of it.
        for (const int32_t k : sorted) twice.insert(twice.end(), {k, k});
        EXPECT_EQ(Keys(dest), twice);
        EXPECT_EQ(RecordCount(dest), 2 * ks.size());
    }
}

TEST_F(BulkTest, DeleteAllTakesTheRangeAndLeavesLockedRecordsAlone) {
    // K 0 to 29; the range delete takes the 10 keys 10 to 19 and must leave the 20 outside it, in
    // the index as well as in the record count.
    TkrServerTableCursor* cursor = Filled(30);
    SetRange(cursor, 10, 19);
    ASSERT_EQ(cursor->DeleteRecords(), 0u);
    ASSERT_EQ(cursor->RangeReset(), 0u);
    EXPECT_EQ(Keys(cursor).size(), 20u);
    EXPECT_EQ(RecordCount(cursor), 20u);

    // Another cursor of the session holds record 25: the whole delete is refused at once.
    TkrServerTableCursor* other = Open(u"T");
    ASSERT_EQ(other->SwitchToIndex(u"ByK", 0, false), 0u);
    Bytes record(static_cast<size_t>(other->RecordLength()) + 8);
    // The lookup places the cursor on record 25; the following RecordGet then locks the record it
    // stands on.
    ASSERT_EQ(other->RecordGetForKey(1, 0, false, Record(other, 25).data(), record.data(), true, true), 0u);
    ASSERT_EQ(other->RecordGet(krltWriteLock, record.data()), 0u);
    EXPECT_EQ(cursor->DeleteRecords(), DBIERR_RECGROUPCONFLICT);
    // No record may be gone after the refusal, not even those before 25 that nobody holds.
    EXPECT_EQ(RecordCount(cursor), 20u);
    ASSERT_EQ(other->RecordLockRelease(true), 0u);
    ASSERT_EQ(cursor->DeleteRecords(), 0u);
    EXPECT_EQ(RecordCount(cursor), 0u);
}

TEST_F(BulkTest, SortOrdersTheRecordsOfAnIndexlessTable) {
    Build(u"T", {.Indexed = false});
    TkrServerTableCursor* cursor = Open(u"T");
    std::vector<int32_t> keys(3000);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
    BatchWriter writer = Writer(cursor);
    // The BLOB is the low byte of K. It is not unique over 3000 records (0 and 256 share it), but
    // it is among the first five, which are the ones checked.
    for (int32_t k : keys) writer.Add(Record(cursor, k, u"s"), {Bytes{static_cast<uint8_t>(k)}});
    auto stream = writer.Stream();
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u);

    // The sort order is described by an index in a dictionary of its own, which is not added to
    // the table; its key names the field K. In spite of the index's name the result expected below
    // is ascending.
    TkrDataDictionary sortSpec;
    TkrIndexDescriptor& byK = sortSpec.IndicesDescriptor()->AddIndex(u"Desc", 0, idAll, u"");
    sortSpec.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    static_cast<TkrCompKeyDescriptor&>(byK.KeyDescriptor()).Add(u"K");
    ASSERT_EQ(cursor->stcSortRecords(byK), 0u) << os::Utf16ToUtf8(LastMessage());
    std::vector<int32_t> sorted(3000);
    std::iota(sorted.begin(), sorted.end(), 0);
    EXPECT_EQ(Keys(cursor), sorted);
    // Each record kept its own BLOB.
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    for (int32_t k = 0; k < 5; ++k) {
        ASSERT_EQ(cursor->RecordGetNext(krltNoLock, record.data()), 0u);
        bool isNull = true;
        EXPECT_EQ(ReadBlob(cursor, BlobNumber(cursor, record, isNull)), Bytes{static_cast<uint8_t>(k)});
    }

    // A table with indexes refuses the sort, even for a valid description and without any record
    // in it.
    Build(u"I");
    EXPECT_EQ(Open(u"I")->stcSortRecords(byK), DBIERR_NOTSUPPORTED);
}

int32_t IndexNumber(const TkrServerTableCursor* aCursor, std::u16string_view aName) {
    return aCursor->Table()->TableDescriptor()->GetIndexFromName(aName);
}

// An index on Name named aName (unique when aUnique).
const TkrIndexDescriptor& NameIndex(TkrDataDictionary& aHolder, std::u16string_view aName, bool aUnique) {
    // The fields are added on the first call only, so the same holder can take several indexes.
    // The result refers into aHolder, which must live as long as the descriptor is used.
    if (aHolder.FieldsDescriptor().FieldCount() == 0) {
        aHolder.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
        aHolder.FieldsDescriptor().AddField(u"Name", u"", krtShortString, 20, 0, false);
    }
    // idNone allows no duplicate keys and makes the index unique, idAll allows them.
    TkrIndexDescriptor& index =
        aHolder.IndicesDescriptor()->AddIndex(aName, 0, aUnique ? idNone : idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"Name");
    return index;
}

// The even K share ten names, "evena", "evenc" up to "evens", and the odd ones are all called
// "odd". So the key repeats often, which the unique index must refuse and the plain one must hold.
TEST_F(BulkTest, AddedIndexesHoldTheExistingRecordsAndAFailedOneLeavesNoTrace) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    BatchWriter writer = Writer(cursor);
    for (int32_t k = 0; k < 200; ++k)
        writer.Add(
            Record(cursor, k,
                   k % 2 == 0 ? u"even" + std::u16string(1, static_cast<char16_t>(u'a' + k % 20)) : u"odd"),
            {});
    auto stream = writer.Stream();
    ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u);
    const int32_t before = cursor->Table()->IndicesEngine()->IndexCount();
    TkrDataDictionary holder;
    // "odd" a hundred times: a unique index cannot be built.
    EXPECT_EQ(cursor->stcAddIndex(NameIndex(holder, u"ByNameUnique", true), true), DBIERR_KEYVIOL);
    // The failure comes from the existing records, after work on the index may have begun, so both
    // the engine's list and the table's description are checked for remains of it.
    EXPECT_EQ(cursor->Table()->IndicesEngine()->IndexCount(), before);
    EXPECT_EQ(cursor->Table()->TableDescriptor()->GetIndexFromName(u"ByNameUnique"), -1);
    Insert(cursor, 1000, 1001);  // every index still takes keys

    TkrDataDictionary holder2;
    const TkrIndexDescriptor& byName = NameIndex(holder2, u"ByName", false);
    ASSERT_EQ(cursor->stcAddIndex(byName, true), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(cursor->stcAddIndex(byName, false), DBIERR_INDEXEXISTS);
    // A key on field 9 of a table of three fields.
    TkrDataDictionary holder3;
    for (int i = 0; i < 10; ++i)
        holder3.FieldsDescriptor().AddField(u"F" + os::IntToStr(i), u"", krtInt32, 0, 0, false);
    TkrIndexDescriptor& elsewhere = holder3.IndicesDescriptor()->AddIndex(u"ByF9", 0, idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(elsewhere.KeyDescriptor()).Add(u"F9");
    EXPECT_EQ(cursor->stcAddIndex(elsewhere, false), DBIERR_INVALIDIDXDESC);
    // The cursor stays on its index; a new one starts on the new default.
    int32_t id = 0;
    // The new index became the table's default with the second argument of stcAddIndex, but a
    // cursor already open must not be moved by that.
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    EXPECT_NE(id, IndexNumber(cursor, u"ByName"));
    Restart();
    cursor = Open(u"T");
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    EXPECT_EQ(id, IndexNumber(cursor, u"ByName"));
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    std::u16string last;
    uint32_t count = 0;
    while (cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
        const std::u16string name = Field(cursor, record, kFieldName).AsString();
        // Names may repeat, so the order along the new index is checked as not falling. Together
        // with the count below it shows that the index holds all 200 batch records and the one
        // inserted later.
        EXPECT_LE(last, name);
        last = name;
        ++count;
    }
    EXPECT_EQ(count, 201u);
}

TEST_F(BulkTest, AddIndexStopsAtTheIndexLimit) {
    TkrServerTableCursor* cursor = Filled(3);
    TkrDataDictionary holder;
    holder.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    // Starts from the indexes the table already has and fills up to the limit, so the test does
    // not depend on how many that is. All new ones have the same key and differ in name only,
    // which is allowed.
    int32_t count = cursor->Table()->IndicesEngine()->IndexCount();
    for (int32_t i = 0; count < krMaxIndexCount; ++i, ++count) {
        TkrIndexDescriptor& index =
            holder.IndicesDescriptor()->AddIndex(u"I" + os::IntToStr(i), 0, idAll, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        ASSERT_EQ(cursor->stcAddIndex(index, false), 0u) << i << os::Utf16ToUtf8(LastMessage());
    }
    TkrIndexDescriptor& extra = holder.IndicesDescriptor()->AddIndex(u"Extra", 0, idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(extra.KeyDescriptor()).Add(u"K");
    EXPECT_EQ(cursor->stcAddIndex(extra, false), DBIERR_INDEXLIMIT);
    EXPECT_EQ(cursor->Table()->IndicesEngine()->IndexCount(), krMaxIndexCount);
}

// Goes from the refusals, through dropping ByK while the cursor stands on it, to a table without
// indexes, and checks that this state is also what a restart finds.
TEST_F(BulkTest, DroppingTheLastIndexLeavesTheCursorWithoutIndex) {
    Build(u"N", {.Indexed = false});
    EXPECT_EQ(Open(u"N")->stcDropIndex({}, 0), DBIERR_NOTINDEXED);

    TkrServerTableCursor* cursor = Filled(10);
    EXPECT_EQ(cursor->stcDropIndex(u"Nope", 0), DBIERR_NOSUCHINDEX);
    // With an empty name the number chooses the index. A bad number on an indexed table has
    // another code than a table without indexes above.
    EXPECT_EQ(cursor->stcDropIndex({}, 7), DBIERR_NOSUCHINDEX);
    // Another cursor standing on ByK keeps it.
    TkrServerTableCursor* other = Open(u"T");
    ASSERT_EQ(other->SwitchToIndex(u"ByK", 0, false), 0u);
    EXPECT_EQ(cursor->stcDropIndex(u"ByK", 0), DBIERR_KR_DICT_OBJINUSE);
    // Number -1 with an empty name takes the cursor off its index, and with that ByK is no longer
    // in use by it.
    ASSERT_EQ(other->SwitchToIndex({}, -1, false), 0u);

    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    ASSERT_EQ(cursor->stcDropIndex(u"ByK", 0), 0u) << os::Utf16ToUtf8(LastMessage());
    int32_t id = 0;
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    EXPECT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), DBIERR_NOSUCHINDEX);
    const int32_t remaining = cursor->Table()->TableDescriptor()->IndicesDescriptor()->IndexCount();
    // From the highest number down, so that dropping one index does not renumber those still to be
    // dropped. The last round takes the last index, after which both the engine and the descriptor
    // list are null and must not be called through.
    for (int32_t i = remaining - 1; i >= 0; --i) ASSERT_EQ(cursor->stcDropIndex({}, i), 0u);
    EXPECT_EQ(cursor->Table()->IndicesEngine(), nullptr);
    EXPECT_EQ(cursor->Table()->TableDescriptor()->IndicesDescriptor(), nullptr);
    ASSERT_EQ(cursor->GetIndexID(id), 0u);
    // -1 is the id of a cursor without index; it goes on reading the records in the table's own
    // order.
    EXPECT_EQ(id, -1);
    EXPECT_EQ(Keys(cursor).size(), 10u);

    Restart();
    cursor = Open(u"T");
    EXPECT_EQ(cursor->Table()->IndicesEngine(), nullptr);
    EXPECT_EQ(Keys(cursor).size(), 10u);
}

// The duplicate takes over the index and the filter, but neither the range 5 to 9 nor the
// position: it gives the even keys from 0 to 18.
TEST_F(BulkTest, ADuplicateStartsAtTheBeginningOfTheSameIndexWithTheFilter) {
    TkrServerTableCursor* cursor = Filled(20);
    SetRange(cursor, 5, 9);
    AddParityFilter(cursor, true);
    ASSERT_EQ(NextK(cursor), 6);

    TkrAbstractCursor* duplicate = nullptr;
    ASSERT_EQ(cursor->Duplicate(omReadWrite, duplicate), 0u) << os::Utf16ToUtf8(LastMessage());
    auto* copy = dynamic_cast<TkrServerTableCursor*>(duplicate);
    ASSERT_NE(copy, nullptr);
    // Two different start values, so the comparison below cannot pass by both being left as they
    // were.
    int32_t id = -1, originalId = -2;
    ASSERT_EQ(copy->GetIndexID(id), 0u);
    ASSERT_EQ(cursor->GetIndexID(originalId), 0u);
    EXPECT_EQ(id, originalId);
    std::vector<int32_t> evens;
    // NextK gives a negative number when there is no further record, which ends the loop.
    for (int32_t k = NextK(copy); k >= 0; k = NextK(copy)) evens.push_back(k);
    EXPECT_EQ(evens, (std::vector<int32_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
    // The original goes on where it stood.
    EXPECT_EQ(NextK(cursor), 8);
}

// Of 40 records 20 lie in the range 10 to 29, and 10 of those are even. The options differ in
// which of these limits they apply.
TEST_F(BulkTest, RecordCountsFollowTheOptionRangeAndFilters) {
    TkrServerTableCursor* cursor = Filled(40);
    SetRange(cursor, 10, 29);
    AddParityFilter(cursor, true);
    ASSERT_EQ(NextK(cursor), 10);

    struct Case {
        TkrRecordCountOption Option;
        bool Estimate;
        uint32_t Expected;
    } const cases[] = {
        {rcoTotalRecordCount, false, 40},       {rcoTotalKeyCount, false, 40},
        {rcoRangedKeyCount, false, 20},         {rcoServerFilteredKeyCount, false, 10},
        {rcoClientFilteredKeyCount, false, 10},
    };
    for (const Case& c : cases) {
        uint32_t count = 0;
        ASSERT_EQ(cursor->GetRecordCountEx(c.Option, count, c.Estimate), 0u) << c.Option;
        EXPECT_EQ(count, c.Expected) << c.Option;
    }
    uint32_t estimate = 0;
    ASSERT_EQ(cursor->GetRecordCountEx(rcoRangedKeyCount, estimate, true), 0u);
    // An estimate need not be 20; only that it is not zero is required.
    EXPECT_GT(estimate, 0u);
    // The counts leave the cursor where it was.
    EXPECT_EQ(NextK(cursor), 12);

    // Write-only cursors count nothing.
    cursor->SetWriteOnly(true);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t count = 1;
    ASSERT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(BulkTest, AsyncCountsAreFinishedAtOnceOrCountedByATask) {
    TkrServerTableCursor* cursor = Filled(300);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor->GetRecordCountExAsync(rcoTotalRecordCount, task), 0u);
    // The total is known without reading records, so the task handed out is one that is already
    // finished and carries the result.
    ASSERT_NE(dynamic_cast<TkrServerDoNothingTaskInfo*>(task), nullptr);
    TkrTaskStatus status = WaitForTask(task);
    EXPECT_TRUE(status.tsFinished);
    EXPECT_EQ(status.tsRecsRead, 300u);
    EXPECT_EQ(task->Close(), 0u);

    AddParityFilter(cursor, true);
    const int32_t first = NextK(cursor);
    ASSERT_EQ(cursor->GetRecordCountExAsync(rcoServerFilteredKeyCount, task), 0u);
    // A filtered count has to read the records, so here a real task must do it. The kind of task
    // is checked because the result alone would not tell the two ways apart.
    ASSERT_EQ(dynamic_cast<TkrServerDoNothingTaskInfo*>(task), nullptr);
    status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsRecsRead, 150u);
    EXPECT_EQ(status.tsPercentDone, 50u);
    // The session is free again and the cursor goes on where it was.
    EXPECT_EQ(NextK(cursor), first + 2);
    EXPECT_EQ(task->Close(), 0u);
}

// A finished count replaced by the cursor's next one stays with the session after the cursor is gone:
// it must not keep the cursor (its end would read the freed cursor).
TEST_F(BulkTest, AFinishedCountLetsGoOfTheCursorItWasReplacedOn) {
    TkrServerTableCursor* cursor = Filled(40);
    AddParityFilter(cursor, true);
    TkrAbstractTaskInfo* first = nullptr;
    ASSERT_EQ(cursor->GetRecordCountExAsync(rcoServerFilteredKeyCount, first), 0u);
    auto* firstCount = dynamic_cast<TkrServerGetRecCountTaskInfo*>(first);
    ASSERT_NE(firstCount, nullptr);
    EXPECT_EQ(WaitForTask(first).tsRecsRead, 20u);
    // The finished task still refers to the cursor as long as no other count has been started on
    // it. This is the state the second count has to end.
    EXPECT_EQ(firstCount->Cursor(), cursor);
    TkrAbstractTaskInfo* second = nullptr;
    ASSERT_EQ(cursor->GetRecordCountExAsync(rcoServerFilteredKeyCount, second), 0u);
    EXPECT_EQ(WaitForTask(second).tsRecsRead, 20u);
    EXPECT_EQ(firstCount->Cursor(), nullptr);
    // The cursor is closed while the first task still exists. Waiting for that task and closing it
    // afterwards must work from the task's own data.
    ASSERT_EQ(cursor->Close(), 0u);
    TkrTaskStatus status = WaitForTask(first);
    EXPECT_TRUE(status.tsFinished);
    EXPECT_EQ(first->Close(), 0u);
}

}  // namespace
}  // namespace kr
