/*
 * Tests the static record engine against real table files: slot geometry, which RefNr a new record
 * gets, scans, record positions, nested rollback, and the errors for bad references and damaged
 * blocks. The fixture creates or reopens a table, builds an engine on it, and offers small helpers
 * that add a record of one repeated byte or collect RefNrs from a scan. The tests work out
 * expected RefNrs by hand from the slots per block, which is 40 for the usual 100-byte record in a
 * 4 KB block. Changes run inside a transaction the test ends itself, while reads of committed data
 * pass a null transaction.
 */
#include "engine/storage/static_record_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/record_test_support.h"

namespace kr::test {
namespace {

// Slot 1 starts where the slots end flush with the usable size, so F + R * S gives that size in
// the cases that fit: 60 + 4 * 1008 = 4092 and 132 + 654 * 100 = 65532. The 32 fixed bytes and at
// least one bitmap byte must come out of the block too, so 4059 is the longest record for 4092 and
// 4060 gives zeros throughout.
TEST(StaticRecordGeometry, FollowsTheFormatsArithmetic) {
    struct Case {
        uint32_t Usable;
        uint16_t Length, R, I, S, F;
    };
    for (const Case& c : {Case{4092, 1000, 4, 1, 1008, 60}, Case{4092, 100, 40, 5, 100, 92},
                          Case{4092, 4059, 1, 1, 4059, 33}, Case{4092, 4060, 0, 0, 0, 0},
                          Case{65532, 100, 654, 82, 100, 132}, Case{65532, 65499, 1, 1, 65499, 33}}) {
        const TkrStaticRecordGeometry g = krStaticRecordGeometry(c.Usable, c.Length);
        EXPECT_EQ(c.R, g.RecsPerBlock) << c.Usable << "/" << c.Length;
        EXPECT_EQ(c.I, g.InUseArraySize) << c.Length;
        EXPECT_EQ(c.S, g.SlotLength) << c.Length;
        EXPECT_EQ(c.F, g.FirstRecordOffset) << c.Length;
        if (g.RecsPerBlock != 0) {
            // The bitmap starts at byte 32, so a smaller offset would let slot 1 overlap its last
            // bytes. For 654 slots it takes 82 bytes and ends at 114, below the offset of 132.
            EXPECT_GE(g.FirstRecordOffset, 32 + g.InUseArraySize);
        }
    }
}

// Iterator callback that gathers the RefNrs in the order they are visited; the cookie is the
// object itself.
struct Collected {
    std::vector<int64_t> RefNrs;
    int StopAt = 0;
    static TkrRecordIteratorResult On(void* aCookie, int64_t aRefNr, const uint8_t*) {
        auto* c = static_cast<Collected*>(aCookie);
        c->RefNrs.push_back(aRefNr);
        // The size is at least 1 here, so a StopAt of 0 never matches and the scan runs to its
        // end.
        return static_cast<int>(c->RefNrs.size()) == c->StopAt ? rirStop : rirContinue;
    }
};

// Holds one table, its dictionary and the engine under test. The engine is built from the
// dictionary's record descriptor and the file's block access, so it has to go before the file is
// closed.
class StaticRecordEngineTest : public RecordFileFixture {
  protected:
    // A table whose records are 100 bytes long (96 data bytes and the bitmap).
    void Open(bool aCreate, TkrBlockSize aSize = krbs4k, int32_t aDataBytes = 96) {
        // Only creation builds the dictionary. Opening an existing table reuses the one from the
        // earlier create, so Open(false) needs an Open(true) before it in the same test.
        if (aCreate) {
            Dictionary = DictionaryWithRecordBytes(aDataBytes);
            File = CreateTable("t.kr1", aSize);
        } else {
            ASSERT_EQ(0u, OpenTable("t.kr1", File));
        }
        FileList = {Access(File)};
        TestTransaction t(Bm.get());
        // The transaction tells the engine that the file is new and its header section must be
        // made; null makes it look for the existing one.
        Engine = std::make_unique<TkrStaticRecordEngine>(Dictionary->RecordDescriptor(), FileList,
                                                         aCreate ? &t : nullptr);
        t.Commit();
    }
    // Drops the engine before its file, then builds a fresh one, so that what the following reads
    // see comes from the table and not from the old engine's fields.
    void Reopen() {
        Engine.reset();
        CloseTable(File);
        Open(false);
    }
    std::vector<uint8_t> Record(uint8_t aFill) const {
        return std::vector<uint8_t>(Engine->RecordLength(), aFill);
    }
    // Fills the whole record with aFill, its first byte included, which is what lets the filter
    // tests select records by the order they were added. Callers that pass a running number wrap
    // at 256.
    int64_t Add(TkrBaseTransaction* aTrans, uint8_t aFill) {
        int64_t ref = 0;
        Engine->AddRecord(aTrans, ref, Record(aFill).data());
        return ref;
    }
    // Collects the RefNrs of a full scan, or of the first aStopAt records. A nonzero aStopAt needs
    // at least that many records in the table, because the check below expects the scan to have
    // stopped on the last one collected.
    std::vector<int64_t> Scan(TkrBaseTransaction* aTrans, bool aBackward = false, int aStopAt = 0) {
        Collected c;
        c.StopAt = aStopAt;
        // Starts at a value that is neither 0 nor a real RefNr, so a scan that leaves it unset
        // fails the checks below.
        int64_t ref = -1;
        if (aBackward)
            Engine->IterateBackward(aTrans, ref, nullptr, &Collected::On, &c, nullptr);
        else
            Engine->Iterate(aTrans, ref, nullptr, &Collected::On, &c, nullptr);
        // A stopped iteration leaves the RefNr it stopped at, and one that ran out of records
        // leaves 0.
        if (aStopAt != 0)
            EXPECT_EQ(c.RefNrs.back(), ref);
        else
            EXPECT_EQ(0, ref);
        return c.RefNrs;
    }

    std::unique_ptr<TkrDataDictionary> Dictionary;
    TkrBaseFile* File = nullptr;
    std::vector<TkrBlockAccess*> FileList;
    std::unique_ptr<TkrStaticRecordEngine> Engine;
};

TEST_F(StaticRecordEngineTest, HundredThousandRecordsFill2500BlocksAndSurviveReopen) {
    Open(true);
    ASSERT_EQ(100, Engine->RecordLength());
    EXPECT_EQ(40, Engine->Geometry().RecsPerBlock);
    {
        TestTransaction t(Bm.get());
        std::vector<uint8_t> record(100);
        for (uint32_t i = 0; i < 100000; ++i) {
            std::memcpy(record.data(), &i, 4);
            int64_t ref = 0;
            Engine->AddRecord(&t, ref, record.data());
            // Blocks fill one after the other and slots in ascending order, both counted from 1:
            // record 39 gets block 1, slot 40, record 40 gets block 2, slot 1, and record 99999
            // gets block 2500, slot 40.
            ASSERT_EQ(krMakeRefNr(1 + i / 40, 1 + i % 40), ref);
        }
        t.Commit();
    }
    Reopen();
    uint32_t count = 0;
    Engine->GetRecordCount(nullptr, count);
    EXPECT_EQ(100000u, count);
    struct Check {
        uint32_t Next = 0;
        std::set<TkrBlockNumber> Blocks;
        static TkrRecordIteratorResult On(void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
            auto* c = static_cast<Check*>(aCookie);
            uint32_t value;
            std::memcpy(&value, aRecord, 4);
            // A value out of sequence stops the scan, which then leaves a nonzero RefNr and fails
            // the check for 0 after it.
            if (value != c->Next++) return rirStop;
            c->Blocks.insert(krRefNrBlock(aRefNr));
            return rirContinue;
        }
    } check;
    int64_t ref = 0;
    Engine->Iterate(nullptr, ref, nullptr, &Check::On, &check, nullptr);
    EXPECT_EQ(0, ref);
    EXPECT_EQ(100000u, check.Next);
    EXPECT_EQ(2500u, check.Blocks.size());
    EXPECT_EQ(2501u, File->fiUsedBlocks);  // block 0 and the data blocks
    // Reading one by RefNr after reopening.
    std::vector<uint8_t> record(100);
    Engine->ReadRecord(nullptr, krMakeRefNr(2500, 40), record.data());
    uint32_t value;
    std::memcpy(&value, record.data(), 4);
    EXPECT_EQ(99999u, value);
}

TEST_F(StaticRecordEngineTest, SixtyFourKilobyteBlocks) {
    Open(true, krbs64k);
    EXPECT_EQ(654, Engine->Geometry().RecsPerBlock);
    EXPECT_EQ(132, Engine->Geometry().FirstRecordOffset);
    TestTransaction t(Bm.get());
    int64_t last = 0;
    for (int i = 0; i < 1000; ++i) last = Add(&t, uint8_t(i));
    // Block 1 takes 654 records, so the thousandth lands in slot 346 of block 2.
    EXPECT_EQ(krMakeRefNr(2, 1000 - 654), last);
    EXPECT_EQ(1000u, Scan(&t).size());
    t.Commit();
}

TEST_F(StaticRecordEngineTest, DeletedSlotOfAFullBlockIsTheNextOneReused) {
    Open(true);
    TestTransaction t(Bm.get());
    std::vector<int64_t> refs;
    for (int i = 0; i < 45; ++i) refs.push_back(Add(&t, uint8_t(i)));
    EXPECT_EQ(krMakeRefNr(2, 5), refs.back());
    // Block 1 is full, so this deletion puts it at the head of the chain of blocks with free
    // slots, ahead of block 2. Its slots 8 and 4 are therefore refilled, the later freed first,
    // before block 2 goes on with slot 6.
    Engine->DeleteRecord(&t, refs[7]);
    Engine->DeleteRecord(&t, refs[3]);
    EXPECT_EQ(refs[3], Add(&t, 0xA3));  // the slot freed last comes first
    EXPECT_EQ(refs[7], Add(&t, 0xA7));
    EXPECT_EQ(krMakeRefNr(2, 6), Add(&t, 0xB0));
    std::vector<uint8_t> record(100);
    Engine->ReadRecord(&t, refs[3], record.data());
    EXPECT_EQ(0xA3, record[99]);
    uint32_t count = 0;
    Engine->GetRecordCount(&t, count);
    // 45 added, 2 deleted and 3 added again.
    EXPECT_EQ(46u, count);
    t.Commit();
}

TEST_F(StaticRecordEngineTest, ARunOfRecordsTakesTheSlotsThatOneByOneWouldTake) {
    // 130 records (three full blocks of 40 and ten in a fourth), then slots freed in the first and the
    // third block: the run fills those, then the rest of the fourth block, then new blocks.
    Open(true);
    {
        TestTransaction t(Bm.get());
        std::vector<int64_t> refs;
        for (int i = 0; i < 130; ++i) refs.push_back(Add(&t, uint8_t(i)));
        // These are slot 5 of block 1 and slots 2 and 40 of block 3. Block 3 was freed from after
        // block 1, so it heads the chain, and slot 40 heads the chain inside it.
        for (const size_t i : {4u, 81u, 119u}) Engine->DeleteRecord(&t, refs[i]);
        t.Commit();
    }
    constexpr size_t kRun = 100;
    // The stride is 8 bytes longer than a record, so a run that stepped by the record length would
    // store shifted data.
    const size_t stride = static_cast<size_t>(Engine->RecordLength()) + 8;
    std::vector<uint8_t> run(stride * kRun);
    for (size_t i = 0; i < kRun; ++i) std::memset(run.data() + i * stride, 0x40 + int(i % 64), stride);
    std::vector<int64_t> oneByOne(kRun);
    {
        TestTransaction t(Bm.get());
        for (size_t i = 0; i < kRun; ++i) Engine->AddRecord(&t, oneByOne[i], run.data() + i * stride);
        // Rolling back gives the run below the same starting state. The RefNrs can only agree if
        // the blocks added here are taken back too, because the 34th record needs block 5 both
        // times.
        t.Rollback();
    }
    std::vector<int64_t> together(kRun);
    {
        TestTransaction t(Bm.get());
        Engine->AddRecords(&t, run.data(), stride, kRun, together.data());
        t.Commit();
    }
    EXPECT_EQ(together, oneByOne);
    EXPECT_EQ(together[0], krMakeRefNr(3, 40)) << "the block freed from last comes first";
    // Three records go into the freed slots and 30 into slots 11 to 40 of block 4. Of the 67 left,
    // block 5 takes 40 and block 6 takes 27.
    EXPECT_EQ(together.back(), krMakeRefNr(6, 27));
    Reopen();
    uint32_t count = 0;
    Engine->GetRecordCount(nullptr, count);
    EXPECT_EQ(127u + kRun, count);
    std::vector<uint8_t> record(Engine->RecordLength());
    for (size_t i = 0; i < kRun; ++i) {
        Engine->ReadRecord(nullptr, together[i], record.data());
        EXPECT_EQ(record,
                  std::vector<uint8_t>(run.data() + i * stride, run.data() + i * stride + record.size()))
            << i;
    }
    EXPECT_EQ(127u + kRun, Scan(nullptr).size());
}

// Records added in nested levels into blocks the transaction changed already (one at a time, and runs
// that fill a block and go on into a new one), for records that fill their slots and records shorter
// than their slots: after a level that is rolled back every block is byte for byte as it was, and the
// records of committed levels stay.
TEST_F(StaticRecordEngineTest, RolledBackLevelsLeaveEveryBlockAsItWas) {
    // 96 data bytes give a record of 100 in a slot of 100, while 996 give a record of 1000 in a
    // slot of 1008, where 8 bytes of the slot lie outside the record.
    for (const int32_t dataBytes : {96, 996}) {
        SCOPED_TRACE(dataBytes);
        // The second pass starts over with a new table, and the engine has to go before the file
        // it works on is closed.
        Engine.reset();
        if (File != nullptr) CloseTable(File);
        Open(true, krbs4k, dataBytes);
        const uint32_t perBlock = Engine->Geometry().RecsPerBlock;
        TestTransaction t(Bm.get());
        const auto blocks = [&] { return VisibleBlockBytes(File, FileList[0], &t); };
        // Level 0 fills blocks and frees a few slots in them, so that the levels place records there.
        std::vector<int64_t> refs;
        for (uint32_t i = 0; i < 6 * perBlock; ++i) refs.push_back(Add(&t, uint8_t(i)));
        for (size_t i = 1; i < refs.size(); i += 3) Engine->DeleteRecord(&t, refs[i]);
        // Indexes 1, 4, 7 and so on were deleted, which is (n + 1) / 3 of them: of 240 records 80
        // go and 160 stay.
        size_t expected = refs.size() - (refs.size() + 1) / 3;
        const size_t stride = static_cast<size_t>(Engine->RecordLength()) + 8;
        // Three records more than a block has slots, so a run cannot fit into a single block.
        std::vector<uint8_t> run(stride * (perBlock + 3), 0x5A);
        std::vector<int64_t> runRefs(perBlock + 3);
        for (int round = 0; round < 12; ++round) {
            const auto before = blocks();
            t.StartNested(false);
            size_t added = 0;
            for (int k = 0; k <= round % 3; ++k, ++added) Add(&t, uint8_t(0xC0 + round));
            if (round % 4 == 1) {
                Engine->AddRecords(&t, run.data(), stride, runRefs.size(), runRefs.data());
                added += runRefs.size();
            }
            // Even rounds undo the level and compare the blocks; odd rounds keep it and count its
            // records. With 40 slots per block, round 5 adds three single records and a run of 43,
            // so expected grows by 46.
            if (round % 2 == 0) {
                t.RollbackInnermost();
                ASSERT_EQ(before, blocks()) << round;
            } else {
                t.CommitInnermost();
                expected += added;
            }
            // Checked after both outcomes, since a rollback must also restore the record count
            // kept in the header section.
            uint32_t count = 0;
            Engine->GetRecordCount(&t, count);
            ASSERT_EQ(expected, count) << round;
        }
        EXPECT_EQ(expected, Scan(&t).size());
        t.Commit();
    }
}

TEST_F(StaticRecordEngineTest, EmptyTable) {
    Open(true);
    // A nonzero start shows that the read sets the RefNr to 0 when there is no record.
    int64_t ref = 5;
    Engine->ReadNextRecord(nullptr, 0, ref, nullptr);
    EXPECT_EQ(0, ref);
    Engine->ReadPrevRecord(nullptr, 0, ref, nullptr);
    EXPECT_EQ(0, ref);
    EXPECT_TRUE(Scan(nullptr).empty());
    uint32_t recNo = 9;
    // Having no records is reported through the return code here, not by an exception.
    EXPECT_EQ(DBIERR_EOF, Engine->RecNoGet(nullptr, krMakeRefNr(1, 1), nullptr, recNo, false));
    EXPECT_EQ(DBIERR_EOF, Engine->RecNoSet(nullptr, 1, ref, nullptr, false));
}

TEST_F(StaticRecordEngineTest, ScansStepsAndPositions) {
    Open(true);
    TestTransaction t(Bm.get());
    std::vector<int64_t> refs;
    for (int i = 0; i < 130; ++i) refs.push_back(Add(&t, uint8_t(i)));
    // Leave block 2 empty: the scans pass it.
    for (int i = 40; i < 80; ++i) Engine->DeleteRecord(&t, refs[i]);
    // Keeps refs equal to the table's contents: 90 records, with refs[39] in slot 40 of block 1
    // and refs[40] in slot 1 of block 3. Block 2 stays in the list of data blocks although it is
    // empty.
    refs.erase(refs.begin() + 40, refs.begin() + 80);
    EXPECT_EQ(refs, Scan(&t));
    EXPECT_EQ(std::vector<int64_t>(refs.rbegin(), refs.rend()), Scan(&t, true));
    EXPECT_EQ(3u, Scan(&t, false, 3).size());
    int64_t next = 0;
    Engine->ReadNextRecord(&t, refs[39], next, nullptr);
    EXPECT_EQ(refs[40], next);  // from the last record of block 1 to the first of block 3
    Engine->ReadPrevRecord(&t, refs[40], next, nullptr);
    EXPECT_EQ(refs[39], next);
    uint32_t recNo = 0;
    EXPECT_EQ(0u, Engine->RecNoGet(&t, refs[50], nullptr, recNo, false));
    // Record numbers count from 1, so index 50 is number 51; counted from the other end it is 90 -
    // 50 = 40.
    EXPECT_EQ(51u, recNo);
    EXPECT_EQ(0u, Engine->RecNoGet(&t, refs[50], nullptr, recNo, true));
    EXPECT_EQ(40u, recNo);
    int64_t ref = 0;
    EXPECT_EQ(0u, Engine->RecNoSet(&t, 51, ref, nullptr, false));
    EXPECT_EQ(refs[50], ref);
    EXPECT_EQ(0u, Engine->RecNoSetBackward(&t, 1, ref, nullptr));
    EXPECT_EQ(refs.back(), ref);
    // With 90 records the valid numbers are 1 to 90, so 91 and 0 both lie outside.
    EXPECT_EQ(DBIERR_EOF, Engine->RecNoSet(&t, 91, ref, nullptr, false));
    EXPECT_EQ(DBIERR_EOF, Engine->RecNoSet(&t, 0, ref, nullptr, false));
    // Records with a first byte of 100 or more pass (the last 30 of the table).
    FirstByteFilter filter(100);
    // The fills 100 to 129 now sit at refs[60] to refs[89]. Counting only those, refs[65] is the
    // sixth and refs[61] the second.
    EXPECT_EQ(0u, Engine->RecNoGet(&t, refs[65], &filter, recNo, false));
    EXPECT_EQ(6u, recNo);
    // The record exists but does not pass the filter, so it has no number; that has its own code,
    // distinct from running past the end.
    EXPECT_EQ(DBIERR_NOCURRREC, Engine->RecNoGet(&t, refs[0], &filter, recNo, false));
    EXPECT_EQ(0u, Engine->RecNoSet(&t, 2, ref, &filter, false));
    EXPECT_EQ(refs[61], ref);
    FirstByteFilter none(255);
    EXPECT_EQ(DBIERR_EOF, Engine->RecNoSet(&t, 1, ref, &none, false));
    EXPECT_EQ(DBIERR_NOCURRREC, Engine->RecNoGet(&t, refs[5], &none, recNo, false));
    t.Commit();
}

// A run of records read at once is what as many single steps read: across gaps and an empty block, from a
// slot freed since, up to the end; numbers naming no slot are refused as a step refuses them.
TEST_F(StaticRecordEngineTest, ARunOfReadsGivesWhatSingleStepsGive) {
    Open(true);
    TestTransaction t(Bm.get());
    std::vector<int64_t> refs;
    for (int i = 0; i < 130; ++i) refs.push_back(Add(&t, uint8_t(i)));
    for (int i = 40; i < 80; ++i) Engine->DeleteRecord(&t, refs[i]);  // block 2 empty
    // Frees every seventh record outside the empty block, among them indexes 10, 38 and 129, so
    // some of the starting points below are slots no longer in use. 76 records remain.
    for (int i = 3; i < 130; i += 7)
        if (i < 40 || i >= 80) Engine->DeleteRecord(&t, refs[i]);
    const int64_t freed = refs[10];
    const size_t length = Engine->RecordLength();
    for (const int64_t from :
         {int64_t{0}, refs[0], freed, refs[38], refs[39], refs[81], refs[128], refs[129]}) {
        // The sizes cover a single record, a short run, and a buffer larger than the 76 records,
        // so that the last one always meets the end of the table.
        for (const size_t max : {size_t{1}, size_t{5}, size_t{200}}) {
            std::vector<uint8_t> run(max * length), step(length);
            std::vector<int64_t> runRefs(max);
            const size_t count = Engine->ReadNextRecords(&t, from, run.data(), length, runRefs.data(), max);
            size_t expected = 0;
            // Replays the run with single steps, each starting from the RefNr the last one gave.
            // The loop ends when max records are matched or a step answers 0, and the run must
            // have returned just as many.
            for (int64_t at = from, next = 0; expected < max; at = next, ++expected) {
                Engine->ReadNextRecord(&t, at, next, step.data());
                if (next == 0) break;
                ASSERT_LT(expected, count) << from << "/" << max;
                EXPECT_EQ(runRefs[expected], next);
                EXPECT_EQ(0, std::memcmp(run.data() + expected * length, step.data(), length));
            }
            EXPECT_EQ(count, expected) << from << "/" << max;
        }
    }
    int64_t ref = 0;
    // Slot 0 is refused because slots count from 1, and block 9 because 130 records fill only four
    // data blocks.
    ExpectRaises(DBIERR_KR_BADREFNR, {},
                 [&] { Engine->ReadNextRecords(&t, krMakeRefNr(1, 0), nullptr, 0, &ref, 1); });
    ExpectRaises(DBIERR_KR_BADBLOCKNR, {},
                 [&] { Engine->ReadNextRecords(&t, krMakeRefNr(9, 1), nullptr, 0, &ref, 1); });
    t.Commit();
}

TEST_F(StaticRecordEngineTest, BadReferencesAreRefused) {
    Open(true);
    TestTransaction t(Bm.get());
    const int64_t ref = Add(&t, 1);
    // The next record takes the freed slot 1 again, so the table ends up with fill 2 in slot 1 and
    // a freed slot 2, both in block 1.
    Engine->DeleteRecord(&t, ref);
    Add(&t, 2);
    const int64_t deleted = Add(&t, 3);
    Engine->DeleteRecord(&t, deleted);
    std::vector<uint8_t> buffer(100);
    ExpectRaises(DBIERR_RECDELETED, {}, [&] { Engine->ReadRecord(&t, deleted, buffer.data()); });
    ExpectRaises(DBIERR_RECDELETED, {}, [&] { Engine->UpdateRecord(&t, deleted, buffer.data(), nullptr); });
    ExpectRaises(DBIERR_RECDELETED, {}, [&] { Engine->DeleteRecord(&t, deleted); });
    // Slots run from 1 to 40 and the only data block is number 1, so 0 and 41 fail as slots, and 2
    // and 0 as blocks. The null buffer is never written, because the reference is refused first.
    ExpectRaises(DBIERR_KR_BADREFNR, {}, [&] { Engine->ReadRecord(&t, krMakeRefNr(1, 0), nullptr); });
    ExpectRaises(DBIERR_KR_BADREFNR, {}, [&] { Engine->ReadRecord(&t, krMakeRefNr(1, 41), nullptr); });
    ExpectRaises(DBIERR_KR_BADBLOCKNR, {}, [&] { Engine->ReadRecord(&t, krMakeRefNr(2, 1), nullptr); });
    ExpectRaises(DBIERR_KR_BADBLOCKNR, {}, [&] { Engine->ReadRecord(&t, krMakeRefNr(0, 1), nullptr); });
    // Update keeps the RefNr and hands the old record out.
    std::vector<uint8_t> old(100);
    Engine->UpdateRecord(&t, krMakeRefNr(1, 1), Record(9).data(), old.data());
    EXPECT_EQ(2, old[0]);
    Engine->ReadRecord(&t, krMakeRefNr(1, 1), buffer.data());
    EXPECT_EQ(9, buffer[50]);
    t.Commit();
}

TEST_F(StaticRecordEngineTest, DamagedBlocksGiveEngineErrors) {
    Open(true);
    {
        TestTransaction t(Bm.get());
        for (int i = 0; i < 100; ++i) Add(&t, uint8_t(i));
        t.Commit();
    }
    // One value to write over block 1 of an otherwise sound table of three data blocks; the
    // offsets are those of the data block's header fields.
    struct Damage {
        uint32_t Offset;
        uint32_t Value;
        int Width;
    };
    // Block 1's next link to itself; a used count beyond R; a first free slot beyond R; the signature.
    for (const Damage& d :
         {Damage{16, 1, 4}, Damage{30, 41, 2}, Damage{28, 900, 2}, Damage{0, 0x48444B4B, 4}}) {
        TestTransaction t(Bm.get());
        {
            // The block is held in this inner scope only, so it is given back before the reads
            // below fetch it again.
            TkrHeldBlock block;
            block.PointerSlot() = Bm->GetBlock(File, &t, 1, true, block.ReleaseSlot());
            if (d.Width == 4)
                krPutU32(block.Get(), d.Offset, d.Value);
            else
                krPutU16(block.Get(), d.Offset, static_cast<uint16_t>(d.Value));
        }
        // The first call to meet the damage ends the attempt, so the later calls run only if the
        // scan lets it pass. Either of the two codes counts as a refusal.
        try {
            Scan(&t);
            uint32_t recNo;
            Engine->RecNoGet(&t, krMakeRefNr(3, 1), nullptr, recNo, false);
            Engine->ReadRecord(&t, krMakeRefNr(1, 1), nullptr);
            ADD_FAILURE() << "damage at " << d.Offset << " passed";
        } catch (const EkrBaseException& e) {
            EXPECT_TRUE(e.GetErrorCode() == DBIERR_FILECORRUPT || e.GetErrorCode() == DBIERR_KR_BADDATABLOCK)
                << e.GetErrorCode();
        }
        // A walk's read of a block its fetch refuses fails again at the next read: the walk does not keep
        // the block for it (the link is not among the fetch's checks). A block that is no data block and
        // one whose counts are out of range each get their own code.
        if (d.Offset != 16) {
            TkrRecordWalk walk;
            std::vector<uint8_t> buffer(100);
            const uint32_t expected = d.Offset == 0 ? DBIERR_KR_BADDATABLOCK : DBIERR_FILECORRUPT;
            for (int read = 0; read < 2; ++read) {
                try {
                    Engine->ReadRecordInWalk(&t, krMakeRefNr(1, 1), buffer.data(), walk);
                    ADD_FAILURE() << "read " << read << " of damage at " << d.Offset << " passed";
                } catch (const EkrBaseException& e) {
                    EXPECT_EQ(e.GetErrorCode(), expected) << "damage at " << d.Offset;
                }
                EXPECT_FALSE(walk.Block) << "damage at " << d.Offset;
            }
        }
        // Takes the damage back, so the next case starts from the intact block.
        t.Rollback();
    }
}

TEST_F(StaticRecordEngineTest, CancelledScansEnd) {
    Open(true);
    TestTransaction t(Bm.get());
    for (int i = 0; i < 100; ++i) Add(&t, uint8_t(i));
    // The flag stays set until it is cleared below, so both the scan and the position count meet
    // it. The full scan afterwards shows that a cancelled walk leaves the engine and the
    // transaction usable.
    krThreadCancelFlag()->store(true);
    ExpectRaises(DBIERR_KR_GENERALTIMEOUT, u"Processing cancelled", [&] { Scan(&t); });
    uint32_t recNo = 0;
    ExpectRaises(DBIERR_KR_GENERALTIMEOUT, {},
                 [&] { Engine->RecNoGet(&t, krMakeRefNr(3, 1), nullptr, recNo, false); });
    krThreadCancelFlag()->store(false);
    EXPECT_EQ(100u, Scan(&t).size());
    t.Commit();
}

TEST_F(StaticRecordEngineTest, ClassCheckRaisesTheBlockSizeOrRefusesTheRecord) {
    struct Case {
        int32_t DataBytes;
        TkrBlockSize Expected;
    };
    // The largest record of a 4 KB block leaves 33 bytes of the usable size (L = data bytes + 4).
    const int32_t usable4k = DictionaryWithRecordBytes(4)->UsableBlockSize(krbs4k);
    // With 4092 usable bytes this gives 4052 data bytes and a record of 4056, which fits with the
    // 33 bytes it must leave. Four bytes more make a record of 4060, one over the limit of 4059,
    // so the block size goes up to 8 KB.
    const int32_t largest = (usable4k - 33 - 4) & ~3;
    for (const Case& c :
         {Case{100, krbs4k}, Case{largest, krbs4k}, Case{largest + 4, krbs8k}, Case{40000, krbs64k}}) {
        auto dictionary = DictionaryWithRecordBytes(c.DataBytes);
        TkrStaticRecordEngine::CheckValidDescriptor(*dictionary);
        EXPECT_EQ(int(c.Expected), int(dictionary->FilesDescriptor().FileDescriptor(0).BlockSize()))
            << c.DataBytes;
    }
    // The record is longer than the 65499 bytes that a 64 KB block can hold, so no block size is
    // left to raise to and the check raises instead.
    auto tooLong = DictionaryWithRecordBytes(65532 - 32);
    ExpectRaises(DBIERR_KR_MAXRECORDSIZE, {}, [&] { TkrStaticRecordEngine::CheckValidDescriptor(*tooLong); });
}

}  // namespace
}  // namespace kr::test
