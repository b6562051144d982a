#include "engine/storage/block_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/sanitizer_build.h"
#include "engine/storage/deadline.h"
#include "engine/storage/journal.h"
#include "engine/storage/table_file_test_support.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace kr {
namespace {

using test::TableFileFixture;
using test::TestTransaction;

// Statistics rows that stand alike with and without physical-memory support.
const std::vector<std::u16string> kTransactionRows{
    u"Transactions Commited",          u"Transactions Commited Nested", u"Transactions Rolledback",
    u"Transactions Rolledback Nested", u"Transactions Deadlocked",      u"Transactions Corrupted"};
const std::vector<std::u16string> kTemporaryStorageRows{
    u"Temporary Storage Total Size", u"Temporary Storage Used Size", u"Temporary Storage Total Written",
    u"Temporary Storage Total Read"};

std::vector<std::u16string> Rows(std::initializer_list<std::vector<std::u16string>> aParts) {
    std::vector<std::u16string> rows;
    for (const auto& part : aParts) rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

class BlockCacheTest : public TableFileFixture {
  protected:
    ~BlockCacheTest() override { TkrBufferManager::SetMemoryStatusSource(nullptr); }

    // Writes aCount new blocks with the pattern of aSeed in aTransaction (uncommitted) and answers them.
    std::vector<TkrBlockNumber> WriteNewBlocks(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                               uint32_t aCount, uint32_t aSeed) {
        TkrBlockAccess access(aFile, nullptr, u"", 0);
        auto header = access.HeaderAccess(aTransaction, true);
        std::vector<TkrBlockNumber> numbers;
        for (uint32_t i = 0; i < aCount; ++i) {
            TkrHeldBlock block;
            block.PointerSlot() = header->GetNewBlock(aTransaction, 1, block.ReleaseSlot());
            const TkrBlockNumber number = krBlockNumberOf(block.Get());
            test::FormatBlock(block.Get(), number, aFile->fiBlockSizeBytes, aSeed);
            numbers.push_back(number);
        }
        return numbers;
    }
};

TEST_F(BlockCacheTest, BudgetsFollowMaxRAMAndPhysicalMemory) {
    TkrBufferManager::SetMemoryStatusSource(&test::EightGigabytes);
    Bm->SetMaxRAM(10);
    EXPECT_EQ(10, Bm->MaxRAM());
    EXPECT_EQ(1280, Bm->TargetPages(cbsMapped, 0));
    EXPECT_EQ(1280, Bm->TargetPages(cbsMapped, 1));
    EXPECT_EQ(0, Bm->TargetPages(cbsAllocated, 0));
    Bm->SetMaxRAM(100000);
    EXPECT_EQ(6553, Bm->MaxRAM());  // 80% of the physical memory
    EXPECT_EQ(6553 * 128, Bm->TargetPages(cbsMapped, 0));
}

TEST_F(BlockCacheTest, AvailableRAMLeavesTheUnusedBudgetAndAReserve) {
    TkrBufferManager::SetMemoryStatusSource(&test::EightGigabytes);
    Bm->SetMaxRAM(10);
    ASSERT_EQ(0, Bm->ResidentPages(cbsMapped));
    EXPECT_EQ((6ll << 30) - 2560 * 4096 - 33554432, Bm->AvailableRAM());
}

TEST_F(BlockCacheTest, StatisticsCarryTheirCaptions) {
    std::vector<std::u16string> captions;
    TkrBufferManager::GetStatsCaptions(captions);
    const std::vector<std::u16string> expected =
        Rows({{u"AWE Edition", u"Block Cache Available", u"Block Cache Used", u"Block Cache Miss",
               u"Block Cache Hit ", u"Block Cache Eviction "},
              kTransactionRows,
              {u"Blocks Read", u"Blocks Written"},
              kTemporaryStorageRows});
    EXPECT_EQ(expected, captions);
    std::vector<std::u16string> statics;
    TkrBufferManager::GetStatsValuesStatic(statics);
    ASSERT_EQ(expected.size(), statics.size());
    EXPECT_EQ(u"No", statics[0]);
    EXPECT_EQ(u"0 kbyte", statics[1]);
    EXPECT_EQ(u"0", statics[3]);

    // One miss and two hits on one block, one commit.
    TkrBaseFile* file = CreateTable("stats.kr1");
    AppendBlocks(file, 1, 3);
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("stats.kr1", file));
    const int64_t hitsBefore = Bm->HitCount(cbsMapped);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(BlockHasPattern(file, 1, 3));
    std::vector<std::u16string> values;
    Bm->GetStatsValues(values);
    ASSERT_EQ(expected.size(), values.size());
    EXPECT_EQ(u"No", values[0]);
    EXPECT_EQ(u"10240 kbyte", values[1]);  // MaxRAM 10: 2 x 1280 pages
    EXPECT_EQ(u"8 kbyte", values[2]);      // blocks 0 and 1
    EXPECT_EQ(u"2", values[3]);            // blocks 0 and 1 read from the file
    EXPECT_EQ(hitsBefore + 2, Bm->HitCount(cbsMapped));
    EXPECT_EQ(u"2", values[6]);  // commits of CreateTable and AppendBlocks
    EXPECT_EQ(u"0 kbyte", values[14]);
}

// The transaction counters stand under their own captions (misspellings included), and the block
// counters under theirs.
TEST_F(BlockCacheTest, StatisticsValuesStandUnderTheirCaptions) {
    TkrBaseFile* file = CreateTable("counts.kr1");  // commit 1
    AppendBlocks(file, 1, 1);                       // commit 2
    {
        TestTransaction t(Bm.get());
        for (int i = 0; i < 4; ++i) {
            t.StartNested(false);
            t.Commit();  // nested commits 1 to 4
        }
        t.Commit();  // commit 3
    }
    {
        TestTransaction t(Bm.get());
        for (int i = 0; i < 6; ++i) {
            t.StartNested(false);
            t.Rollback();  // nested rollbacks 1 to 6
        }
        t.Rollback();  // rollback 1
    }
    {
        TestTransaction t(Bm.get());
        t.MarkNoMoreNested();
        t.StartNested(false);
        t.Rollback();  // a counted nesting rolled back: corrupted 1
        t.Rollback();  // rollback 2
    }
    {
        TestTransaction t(Bm.get());
        for (int i = 0; i < 2; ++i) {
            t.StartNested(false);
            TkrBaseTransactionLevel* level = t.TransLevel();
            level->MarkDeadlock();  // deadlocked 1 and 2
            t.RollbackDeadlockedTo(level);
        }
        t.Rollback();  // rollback 3
    }
    for (int i = 0; i < 2; ++i) {
        TestTransaction t(Bm.get());
        t.Rollback();  // rollbacks 4 and 5
    }
    std::vector<std::u16string> captions, values;
    TkrBufferManager::GetStatsCaptions(captions);
    Bm->GetStatsValues(values);
    ASSERT_EQ(captions.size(), values.size());
    auto valueOf = [&](std::u16string_view aCaption) {
        for (size_t i = 0; i < captions.size(); ++i)
            if (captions[i] == aCaption) return values[i];
        return std::u16string(u"<missing>");
    };
    const std::pair<std::u16string_view, std::u16string> expected[] = {
        {u"Transactions Commited", u"3"},
        {u"Transactions Commited Nested", u"4"},
        {u"Transactions Rolledback", u"5"},
        {u"Transactions Rolledback Nested", u"6"},
        {u"Transactions Deadlocked", u"2"},
        {u"Transactions Corrupted", u"1"},
        {u"Blocks Read", u"0"},
        {u"Blocks Written", u"3"},  // block 0, then block 1 and block 0 again
    };
    for (const auto& [caption, value] : expected)
        EXPECT_EQ(value, valueOf(caption)) << os::Utf16ToUtf8(std::u16string(caption));
}

// Copies of a transaction larger than MaxRAM spill to the temporary storage and come back unchanged,
// before and after the commit.
TEST_F(BlockCacheTest, SpillsUnderSmallMaxRAMAndReadsBackIdenticalBlocks) {
    Bm->SetMaxRAM(1);  // 128 pages a side
    Bm->SetTempStoreSize(1);
    TkrBaseFile* file = CreateTable("spill.kr1");
    std::vector<TkrBlockNumber> numbers;
    {
        TestTransaction t(Bm.get());
        numbers = WriteNewBlocks(file, &t, 1000, 7);
        EXPECT_GT(Bm->TempStore()->InUse(), 0);
        EXPECT_LE(Bm->ResidentPages(cbsMapped), 2 * 128 + 1);
        for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 7, &t)) << n;
        t.Commit();
    }
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 7)) << n;
    CloseTable(file);
    EXPECT_EQ(0, Bm->TempStore()->InUse());
    ASSERT_EQ(0u, OpenTable("spill.kr1", file));
    EXPECT_EQ(1001u, file->fiUsedBlocks);
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 7)) << n;
    EXPECT_LE(Bm->ResidentPages(cbsMapped), 2 * 128);
}

// A transaction larger than the budget touches its file's header and heap management for every new block:
// the pass that makes room spills the new blocks that nobody uses again, not those in use, which therefore
// never come back from the temporary storage, and the budget holds all along. Blocks in use stop being
// spared once nothing else can go: a transaction that only rewrites its own few blocks, more of them than
// the budget holds, still keeps within it.
TEST_F(BlockCacheTest, AGrowingTransactionKeepsTheBlocksItUsesInMemoryWithinItsBudget) {
    Bm->SetMaxRAM(1);  // 128 pages a side
    Bm->SetTempStoreSize(64);
    TkrBaseFile* file = CreateTable("hot.kr1");
    TestTransaction t(Bm.get());
    const long long readBefore = test::TempStoreReadKB(*Bm);
    for (int step = 0; step < 4000; ++step) {
        WriteNewBlocks(file, &t, 1, 9);
        ASSERT_LE(Bm->ResidentPages(cbsMapped), 2 * 128 + 1) << step;
    }
    EXPECT_GT(Bm->TempStore()->InUse(), 3000 * 4096);
    EXPECT_EQ(readBefore, test::TempStoreReadKB(*Bm));
    // Every block in use again and again: they take turns in memory, within the budget.
    const std::vector<TkrBlockNumber> some = {1, 500, 1000, 1500, 2000, 2500, 3000, 3500, 3999};
    for (int round = 0; round < 3; ++round)
        for (TkrBlockNumber first : some)
            for (TkrBlockNumber n = first; n < first + 64 && n <= 4000; ++n) {
                ASSERT_TRUE(BlockHasPattern(file, n, 9, &t)) << n;
                ASSERT_LE(Bm->ResidentPages(cbsMapped), 2 * 128 + 1) << n;
            }
    t.Commit();
    for (TkrBlockNumber n = 1; n <= 4000; n += 37) ASSERT_TRUE(BlockHasPattern(file, n, 9)) << n;
}

// The blocks a transaction holds keep their bookkeeping in memory, spilled or not, and every block in memory
// or in the temporary storage keeps its objects: the mapped level's targets leave room for both (down to a
// quarter of the budget), so that pages and bookkeeping together hold the budget; the room of the
// transaction's blocks and of its images in the temporary storage comes back when its levels end, rolled back
// or committed, and an empty cache has the whole budget for its pages.
TEST_F(BlockCacheTest, TheMappedBudgetLeavesRoomForTheBookkeepingOfATransactionsBlocks) {
    Bm->SetTempStoreSize(64);
    struct Case {
        int32_t BudgetMB;
        uint32_t Blocks;
        bool Floor;  // the bookkeeping passes three quarters of the budget
    };
    for (const Case c : {Case{4, 4096, false}, Case{1, 2048, true}}) {
        SCOPED_TRACE(c.BudgetMB);
        Bm->SetMaxRAM(c.BudgetMB);
        const int64_t budgetPages = int64_t{c.BudgetMB} * 256;
        auto targets = [&] { return Bm->TargetPages(cbsMapped, 0) + Bm->TargetPages(cbsMapped, 1); };
        // What the room should be, from what the cache shows: the transactions' blocks, the bytes its
        // temporary storage holds and its mapped pages.
        auto room = [&] {
            const int64_t bytes = Bm->TransBlocks() * krTransBlockBookkeepingBytes +
                                  Bm->TempStore()->InUse() / 4096 * krStoredPageObjectBytes +
                                  int64_t{Bm->ResidentPages(cbsMapped)} * krResidentPageObjectBytes;
            return std::min(bytes / 4096, budgetPages * 3 / 4);
        };
        Bm->bmRemoveExcessBlocks(true, true);
        ASSERT_EQ(0, Bm->ResidentPages(cbsMapped));
        ASSERT_EQ(budgetPages, targets());
        TkrBaseFile* file = CreateTable(("room" + std::to_string(c.BudgetMB) + ".kr1").c_str());
        {
            TestTransaction t(Bm.get());
            for (uint32_t written = 0; written < c.Blocks; written += 256) {
                WriteNewBlocks(file, &t, 256, 5);
                // Published in steps of 256 blocks.
                ASSERT_LE(std::abs(Bm->TransBlocks() - int64_t{t.BlockCount()}), 256);
                EXPECT_NEAR(budgetPages - room(), targets(), 2);
                // Within a step's room: the next block handed out trims what a step's publication cut
                // (give or take the few pages a slower build still has on their way out).
                ASSERT_LE(Bm->ResidentPages(cbsMapped),
                          targets() + 4 + 256 * krTransBlockBookkeepingBytes / 4096);
            }
            EXPECT_GT(Bm->TempStore()->InUse(), 0);
            if (c.Floor) {
                EXPECT_NEAR(budgetPages / 4, targets(), 2);
            }
            // A nested level's blocks count while it lasts.
            const int64_t before = Bm->TransBlocks();
            t.StartNested(false);
            WriteNewBlocks(file, &t, 512, 6);
            EXPECT_GE(Bm->TransBlocks(), before + 256);
            t.RollbackInnermost();
            EXPECT_LE(std::abs(Bm->TransBlocks() - before), 256);
            t.Commit();
            EXPECT_EQ(0, Bm->TransBlocks());
            EXPECT_EQ(0, Bm->TempStore()->InUse());
            EXPECT_NEAR(budgetPages - room(), targets(), 2);
            // The committed blocks that stay keep the room of their objects; once they are out, the pages
            // have the whole budget again.
            Bm->SetMaxRAM(0);
            Bm->bmRemoveExcessBlocks(true, true);
            Bm->SetMaxRAM(c.BudgetMB);
            EXPECT_EQ(0, Bm->ResidentPages(cbsMapped));
            EXPECT_EQ(budgetPages, targets());
        }
        {
            TestTransaction t(Bm.get());
            WriteNewBlocks(file, &t, 600, 7);
            EXPECT_GT(Bm->TransBlocks(), 0);
            t.Rollback();
            EXPECT_EQ(0, Bm->TransBlocks());
        }
        CloseTable(file);
    }
}

// Whether the resident size says anything of the engine's memory: a sanitizer's shadow memory and
// quarantine of freed memory grow it in their own measure.
constexpr bool kResidentSizeMeasurable = !krUnderSanitizer;

// A line of /proc/self/status in kilobytes (VmRSS: resident now, VmHWM: the peak).
int64_t StatusKB(const char* aField) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    int64_t kb = -1;
    const size_t length = std::strlen(aField);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, aField, length) == 0 && line[length] == ':') {
            kb = std::atoll(line + length + 1);
            break;
        }
    std::fclose(status);
    return kb;
}

// A fail-safe transaction many times larger than the cache budget holds the budget, its commit included:
// the copies beyond it go to the temporary storage, the journal and the flush read them from there, and the
// process grows by the budget, not by the transaction's size; once written, the blocks leave the temporary
// storage. Each block kept in the temporary storage keeps its bookkeeping in memory: its objects (the
// committed block's 192 bytes, the copy's 160 and its memory's 64, each a size class of the engine heap),
// its place in the file's block table and its entry in the transaction's block map (32 bytes in a table at
// most half full), at most 560 bytes; each page in memory keeps the objects of its block too. The cache
// leaves room for all of it in its budget, down to a quarter of it: pages and bookkeeping together hold the
// budget, and the engine heap gives the pages the cache let go of back to the system, also from chunks it
// still uses, once they stay free from one cleanup round to the next. The transaction writes in steps
// between which the cleanup runs, as it does every second during a long transaction.
TEST_F(BlockCacheTest, AFailSafeTransactionLargerThanItsBudgetHoldsItsResidentSize) {
    constexpr int64_t kBookkeepingBytes = 560;
    struct Case {
        int32_t BudgetMB;
        uint32_t Blocks;
        int64_t LimitKB;  // of the peak's growth
    };
    const Case cases[] = {
        // 256 MB of 4 KB copies whose bookkeeping (35 MB) passes the budget: a quarter of the budget for
        // pages (2 MB) and the bookkeeping, with a margin of 2 MB.
        {8, 65536, 2 * 1024 + 65536 * kBookkeepingBytes / 1024 + 2 * 1024},
        // 192 MB of copies whose bookkeeping (26 MB) takes half of the budget (48 MB): the budget holds,
        // with a margin of 2 MB for the block map's old table while it grows (2 MB) and what the engine heap
        // keeps of objects freed meanwhile.
        {48, 49152, 48 * 1024 + 2 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.BudgetMB);
        Bm->SetMaxRAM(c.BudgetMB);
        Bm->SetTempStoreSize(1024);
        const std::string name = "large" + std::to_string(c.BudgetMB);
        TkrBaseFile* file = CreateTable((name + ".kr1").c_str());
        const std::filesystem::path journal = Folder / (name + ".n$2").c_str();
        // Blocks of another file that stay in use meanwhile, read between the transaction's steps: their
        // pages lie among the copies' pages, so that the chunks of the engine heap that held copies stay in
        // use (as an index's upper levels do).
        TkrBaseFile* hot = CreateTable((name + "hot.kr1").c_str());
        const uint32_t hotBlocks = c.Blocks / 4096 * 128;
        Committed([&](TkrBaseTransaction* aTrans) { WriteNewBlocks(hot, aTrans, hotBlocks, 4); });
        // The engine heap's free pages of earlier tests go first; the peak starts again from the resident
        // size now.
        krForceCleanup();
        if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
        const int64_t before = StatusKB("VmRSS");
        std::vector<TkrBlockNumber> numbers;
        numbers.reserve(c.Blocks);
        {
            TestTransaction t(Bm.get());
            t.SetJournal(std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(journal)));
            for (uint32_t i = 0; i < c.Blocks / 4096; ++i) {
                for (int part = 0; part < 4; ++part) {
                    const auto more = WriteNewBlocks(file, &t, 1024, 3);
                    numbers.insert(numbers.end(), more.begin(), more.end());
                    for (TkrBlockNumber n = 1; n <= (i * 4 + part + 1) * 32; ++n)
                        ASSERT_TRUE(BlockHasPattern(hot, n, 4));
                }
                krForceCleanup();
            }
            EXPECT_GT(Bm->TempStore()->InUse(), 0);
            t.Commit();
        }
        const int64_t growth = StatusKB("VmHWM") - before;
        std::fprintf(stderr, "peak growth %ld kB for %u kB of copies and a budget of %d MB\n",
                     static_cast<long>(growth), c.Blocks * 4, c.BudgetMB);
        if (kResidentSizeMeasurable) {
            EXPECT_LE(growth, c.LimitKB);
        }
        EXPECT_FALSE(std::filesystem::exists(journal));
        // Written, the blocks leave the temporary storage (the file holds them).
        EXPECT_EQ(0, Bm->TempStore()->InUse());
        ASSERT_EQ(c.Blocks, numbers.size());
        EXPECT_EQ(1u, numbers.front());
        EXPECT_EQ(c.Blocks, numbers.back());
        // The commit is in the file, every block whole.
        file = Reopen(file, (name + ".kr1").c_str());
        EXPECT_EQ(c.Blocks + 1, file->fiUsedBlocks);
        for (TkrBlockNumber n = 1; n <= c.Blocks; n += 97) ASSERT_TRUE(BlockHasPattern(file, n, 3)) << n;
        EXPECT_TRUE(BlockHasPattern(file, c.Blocks, 3));
        CloseTable(file);
        CloseTable(hot);
    }
}

// The commit of a transaction larger than the cache reads each copy in the temporary storage at most twice
// (the journal that checks it, or the commit's own check, and the flush), and a copy there that is not an
// image of its block fails the commit before any file or journal keeps anything of it, whatever journal
// the transaction has.
TEST_F(BlockCacheTest, SpilledCopiesAreReadTwiceAtCommitAndABadOneFailsItBeforeAnyWrite) {
    enum Journal { kNone, kAfterImages, kBeforeImages };
    for (const Journal kind : {kNone, kAfterImages, kBeforeImages}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Bm->SetMaxRAM(1);
        Bm->SetTempStoreSize(16);
        const std::filesystem::path journal = Folder / "1.n$2";
        const auto attach = [&](TestTransaction& aTransaction) {
            const std::u16string name = os::PathToText(journal);
            if (kind == kAfterImages)
                aTransaction.SetJournal(std::make_unique<Tkr1xCommitJournalEngine>(name));
            if (kind == kBeforeImages)
                aTransaction.SetJournal(std::make_unique<Tkr1xRollbackJournalEngine>(name));
        };
        const auto totalReadKB = [&] { return test::TempStoreReadKB(*Bm); };
        const std::string name = "spill" + std::to_string(static_cast<int>(kind)) + ".kr1";
        TkrBaseFile* file = CreateTable(name.c_str());
        {
            // The first block's copy carries another block's number; the blocks after it push it out to
            // the temporary storage.
            TestTransaction t(Bm.get());
            attach(t);
            TkrBlockNumber bad = 0;
            {
                TkrBlockAccess access(file, nullptr, u"", 0);
                auto header = access.HeaderAccess(&t, true);
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(&t, 1, block.ReleaseSlot());
                bad = krBlockNumberOf(block.Get());
                test::FormatBlock(block.Get(), bad + 1, file->fiBlockSizeBytes, 5);
            }
            WriteNewBlocks(file, &t, 1200, 5);
            {
                TkrBufferManagerLock guard(*Bm);
                ASSERT_EQ(cbsStored, file->LookupBlock(bad)->robBlockListTail->MemoryLevel());
            }
            EXPECT_THROW(t.Commit(), EkrBaseException);
            t.Rollback();
        }
        EXPECT_FALSE(std::filesystem::exists(journal));
        file = Reopen(file, name.c_str());
        EXPECT_EQ(1u, file->fiUsedBlocks);
        std::vector<TkrBlockNumber> numbers;
        {
            TestTransaction t(Bm.get());
            attach(t);
            numbers = WriteNewBlocks(file, &t, 1200, 6);
            const int64_t storedKB = Bm->TempStore()->InUse() / 1024;
            ASSERT_GT(storedKB, 1000);
            const long long readBefore = totalReadKB();
            t.Commit();
            EXPECT_LE(totalReadKB() - readBefore, 2 * storedKB);
        }
        file = Reopen(file, name.c_str());
        EXPECT_EQ(1201u, file->fiUsedBlocks);
        for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 6)) << n;
        CloseTable(file);
    }
}

// The read calls on the temporary storage files, counted by a fault hook that fails nothing.
std::atomic<int> gTempStoreReads{0};
os::FileFault CountTempStoreReads(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                                  size_t) {
    if (aOperation == os::FileOperation::Read &&
        aPath.filename().string().starts_with("KorvidDB_TemporaryStorage_"))
        ++gTempStoreReads;
    return {};
}

// The commit checks the spilled copies in the order they lie in the temporary storage, not in the order
// of its blocks (the cache spills from several lists at once), so that the check reads them in runs.
TEST_F(BlockCacheTest, TheCommitChecksSpilledCopiesInTheOrderTheyLie) {
    Bm->SetMaxRAM(1);
    Bm->SetTempStoreSize(16);
    TkrBaseFile* file = CreateTable("order.kr1");
    std::vector<TkrBlockNumber> numbers;
    {
        TestTransaction t(Bm.get());
        numbers = WriteNewBlocks(file, &t, 1200, 8);
        const int64_t stored = Bm->TempStore()->InUse() / file->fiBlockSizeBytes;
        ASSERT_GT(stored, 600);
        const os::FileFaultHook previous = os::SetFileFaultHook(&CountTempStoreReads);
        gTempStoreReads = 0;
        t.Commit();
        os::SetFileFaultHook(previous);
        // Both reads of each copy (the check and the flush) come from runs of the file: in the order of
        // the blocks, they took a read call for every three or four copies here.
        EXPECT_LE(gTempStoreReads.load(), stored / 4);
    }
    file = Reopen(file, "order.kr1");
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 8)) << n;
    CloseTable(file);
}

// Changing the temporary storage while blocks lie in it keeps them readable.
TEST_F(BlockCacheTest, StoredBlocksSurviveAChangeOfTemporaryStorage) {
    Bm->SetMaxRAM(1);
    Bm->SetTempStoreSize(1);
    TkrBaseFile* file = CreateTable("swap.kr1");
    TestTransaction t(Bm.get());
    const auto numbers = WriteNewBlocks(file, &t, 600, 4);
    ASSERT_GT(Bm->TempStore()->InUse(), 0);
    Bm->SetTempStoreSize(0);
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 4, &t)) << n;
    t.Rollback();
}

// A temporary storage that runs out of disk space (here: a file-size limit of 9 MB, so that it holds two
// 4 MB chunks) leaves the copies it cannot take in memory: a transaction larger than memory and the storage
// together goes on, reads of another table work, and a commit of that table reaches its file.
TEST_F(BlockCacheTest, FullTemporaryStorageNeitherBreaksReadersNorCommits) {
    Bm->SetMaxRAM(1);
    Bm->SetTempStoreSize(1);
    TkrBaseFile* big = CreateTable("big.kr1");
    TkrBaseFile* other = CreateTable("other.kr1");
    const auto otherBlocks = AppendBlocks(other, 20, 5);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 0;
        try {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{9u << 20, 9u << 20};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(9);
            TestTransaction t(Bm.get());
            WriteNewBlocks(big, &t, 3000, 7);  // 12 MB of copies
            if (Bm->TempStore()->Size() > (8 << 20)) code = 2;
            for (TkrBlockNumber n : otherBlocks)
                if (!BlockHasPattern(other, n, 5)) code = 3;
            std::vector<TkrBlockNumber> added;
            {
                TestTransaction u(Bm.get());
                added = WriteNewBlocks(other, &u, 3, 6);
                u.Commit();
            }
            for (TkrBlockNumber n : added)
                if (!BlockHasPattern(other, n, 6)) code = 4;
            t.Rollback();
            if (added != std::vector<TkrBlockNumber>{21, 22, 23}) code = 5;
        } catch (const EkrBaseException& e) {
            code = e.GetErrorCode() == 0 ? 7 : 8;
        } catch (...) {
            code = 10;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The child's commit is in the file.
    CloseTable(other);
    ASSERT_EQ(0u, OpenTable("other.kr1", other));
    EXPECT_EQ(24u, other->fiUsedBlocks);
    for (TkrBlockNumber n : {21u, 22u, 23u}) EXPECT_TRUE(BlockHasPattern(other, n, 6)) << n;
}

TEST_F(BlockCacheTest, ReferencedBlocksAreNeverEvicted) {
    TkrBaseFile* file = CreateTable("refs.kr1");
    const auto numbers = AppendBlocks(file, 40, 2);
    TkrHeldBlock held;
    held.PointerSlot() = Bm->GetBlock(file, nullptr, numbers[0], false, held.ReleaseSlot());
    TkrReadOnlyBlock* block = file->LookupBlock(numbers[0]);
    ASSERT_NE(nullptr, block);
    Bm->SetMaxRAM(0);  // everything is in excess
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_EQ(block, file->LookupBlock(numbers[0]));
    EXPECT_TRUE(test::HasPattern(held.Get(), numbers[0], file->fiBlockSizeBytes, 2));
    EXPECT_EQ(nullptr, file->LookupBlock(numbers[1]));  // unreferenced blocks went
    held.Reset();
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_EQ(nullptr, file->LookupBlock(numbers[0]));
    EXPECT_TRUE(BlockHasPattern(file, numbers[0], 2));  // read again from the file
}

// The memory of blocks that left the cache, kept by the shards for their next misses.
int SparesKept(TkrBufferManager& aBm) {
    int count = 0;
    for (int i = 0; i < krCacheShardCount; ++i)
        for (const TkrCacheShard::Spares& spares : aBm.Shard(i).csSpares) count += spares.Count;
    return count;
}

bool gReserveShort = false;
bool ReserveShort() { return gReserveShort; }

// A transaction's end within the budget passes over nothing: the cache keeps its blocks and the shards
// their spare memory. A short physical reserve still forces the pass of a commit and of a rollback, even
// of an empty transaction: the blocks nobody holds go.
TEST_F(BlockCacheTest, ATransactionsEndPassesWhenAnEmergencyForcesIt) {
    TkrMemoryManagerTable table(krHeapTable());
    table.PhysicalReserveHook = &ReserveShort;
    const TkrMemoryManagerTable* old = krInstallHeapTable(&table);
    struct Restore {
        const TkrMemoryManagerTable* Old;
        ~Restore() {
            gReserveShort = false;
            krInstallHeapTable(Old);
        }
    } restore{old};
    TkrBaseFile* file = CreateTable("ends.kr1");
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        AppendBlocks(file, 64, 1);
        {
            TestTransaction t(Bm.get());
            WriteNewBlocks(file, &t, 64, 2);
            t.Rollback();  // the copies go, their memory stays with the shards
        }
        const int kept = SparesKept(*Bm);
        const int32_t resident = Bm->ResidentPages(cbsMapped);
        ASSERT_GT(kept, 0);
        ASSERT_GE(resident, 64);
        {
            TestTransaction t(Bm.get());
            commit ? t.Commit() : t.Rollback();
        }
        EXPECT_EQ(kept, SparesKept(*Bm));
        EXPECT_EQ(resident, Bm->ResidentPages(cbsMapped));
        gReserveShort = true;
        {
            TestTransaction t(Bm.get());
            commit ? t.Commit() : t.Rollback();
        }
        EXPECT_LT(Bm->ResidentPages(cbsMapped), 8);
        gReserveShort = false;
    }
}

// Eight readers over a table four times the budget: the mapped pages stay within 10 % of the budget the
// whole time, with hits that take no lock among the reads; the memory that the shards keep for their next
// misses, outside the budget, stays within 1 MB.
TEST_F(BlockCacheTest, BudgetHoldsUnderEightReaders) {
    TkrBaseFile* file = CreateTable("budget.kr1");
    const auto numbers = AppendBlocks(file, 8191, 3);
    Bm->SetMaxRAM(8);  // 2048 mapped pages
    Bm->bmRemoveExcessBlocks(true, true);
    const int32_t budget = Bm->TargetPages(cbsMapped, 0) + Bm->TargetPages(cbsMapped, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            krSetThreadDeadline(0, true);
            std::mt19937 random(static_cast<unsigned>(r + 1));
            while (!stop.load(std::memory_order_relaxed)) {
                // Three reads in four hit a quarter of the table, which fits the budget.
                const bool hot = random() % 4 != 0;
                const TkrBlockNumber n = numbers[random() % (hot ? numbers.size() / 4 : numbers.size())];
                if (!BlockHasPattern(file, n, 3)) ++wrong;
            }
        });
    }
    int32_t most = 0;
    const uint64_t end = os::TickCount64() + 1500;
    while (os::TickCount64() < end) {
        os::Sleep(5);
        Bm->Lock();
        most = std::max(most, Bm->ResidentPages(cbsMapped));
        Bm->Unlock();
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_LE(most, budget + budget / 10);
    EXPECT_LE(SparesKept(*Bm), 256);
}

// A pass stopped only by blocks that readers hold is no failed pass: the next unforced pass frees them as
// soon as they are given back.
TEST_F(BlockCacheTest, PassesStoppedByHeldBlocksAreNotRateLimited) {
    TkrBaseFile* file = CreateTable("rate.kr1");
    const auto numbers = AppendBlocks(file, 3, 2);
    std::vector<std::unique_ptr<TkrHeldBlock>> held;
    for (TkrBlockNumber n : numbers) {
        held.push_back(std::make_unique<TkrHeldBlock>());
        held.back()->PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.back()->ReleaseSlot());
    }
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(false, false);  // only held blocks are left
    EXPECT_EQ(3, Bm->ResidentPages(cbsMapped));
    held.clear();
    Bm->bmRemoveExcessBlocks(false, false);
    EXPECT_EQ(0, Bm->ResidentPages(cbsMapped));
}

// A file whose reads wait at a gate; the first Failures of them fail then, as a failing device would.
class GatedFile : public TkrPositionalPosixFile {
  public:
    void ReadBlock(TkrReadOnlyBlock* aBlock) override {
        ++Entered;
        if (Gate.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("gate");
        if (Failures.fetch_sub(1) > 0) krRaiseError(DBIERR_READERR);
        TkrPositionalPosixFile::ReadBlock(aBlock);
    }
    std::shared_future<void> Gate;
    std::atomic<int> Entered{0};
    std::atomic<int> Failures{0};
};

// Many readers miss one block at once and the read, made once for all of them, fails: every one of them
// gets that failure, no part of the block stays in the cache, and the next reader reads again. The read
// fails past the end of the file (it fails again then) and, injected, inside it (the next read succeeds).
TEST_F(BlockCacheTest, ReadersOfABlockWhoseReadFailsAllGetTheFailureAndTheNextReadsAgain) {
    TkrBaseFile* table = CreateTable("gated.kr1");
    const auto numbers = AppendBlocks(table, 20, 5);
    CloseTable(table);
    auto owned = std::make_unique<GatedFile>();
    GatedFile* file = owned.get();
    file->fiName = Folder / "gated.kr1";
    file->fiPath = Folder.Path() / "";
    file->fiBufMgr = Bm.get();
    std::promise<void> open;
    file->Gate = open.get_future().share();
    open.set_value();  // the header reads straight through
    file->OpenFile(omReadWrite, smShared, false, false);
    Files.push_back(std::move(owned));
    {
        TkrHeldBlock header;
        bool readOnly = false;
        ASSERT_EQ(
            0u, Bm->AddFile(file, nullptr, {}, false, header.ReleaseSlot(), header.PointerSlot(), readOnly));
    }
    const int32_t inUse = Bm->InUseCount();
    constexpr int kReaders = 6;
    const struct {
        TkrBlockNumber Number;
        int Injected;  // failures injected (0: the read fails past the end of the file)
        bool NextSucceeds;
    } cases[] = {{numbers.back() + 40, 0, false}, {numbers[7], 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Number);
        std::promise<void> gate;
        file->Gate = gate.get_future().share();
        file->Entered = 0;
        file->Failures = c.Injected;
        auto read = [&] {
            try {
                TkrHeldBlock b;
                b.PointerSlot() = Bm->GetBlock(file, nullptr, c.Number, false, b.ReleaseSlot());
                return 0u;
            } catch (const EkrBaseException& e) {
                return e.GetErrorCode();
            }
        };
        std::vector<std::future<uint32_t>> readers;
        readers.push_back(std::async(std::launch::async, read));
        // The first reader is inside its read before the others miss the block and wait for it.
        for (int i = 0; i < 1000 && file->Entered.load() == 0; ++i) os::Sleep(1);
        for (int r = 1; r < kReaders; ++r) readers.push_back(std::async(std::launch::async, read));
        for (int i = 0; i < 2000; ++i) {
            Bm->Lock();
            TkrReadOnlyBlock* block = file->LookupBlock(c.Number);
            const bool waiting = block != nullptr && block->robWaiting == kReaders - 1;
            Bm->Unlock();
            if (waiting) break;
            os::Sleep(1);
        }
        gate.set_value();
        for (auto& reader : readers) {
            ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(10)));
            EXPECT_EQ(DBIERR_READERR, reader.get());
        }
        EXPECT_EQ(1, file->Entered.load());
        EXPECT_EQ(nullptr, file->LookupBlock(c.Number));
        EXPECT_EQ(inUse, Bm->InUseCount());
        // The next reader reads again.
        EXPECT_EQ(c.NextSucceeds ? 0u : DBIERR_READERR, read());
        EXPECT_EQ(2, file->Entered.load());
        if (c.NextSucceeds) {
            EXPECT_TRUE(BlockHasPattern(file, c.Number, 5));
        }
    }
}

// Loads race the eviction passes under a budget that keeps nothing: eight readers miss a few dozen blocks
// over and over (often the same block at once) while a thread forces passes over the whole cache. Every
// image handed out is whole, a block held by a reader is never read into a second image (a second fetch
// hands out the same memory), and once every image is given back nothing stays in memory.
TEST_F(BlockCacheTest, LoadsRacingEvictionUnderATinyBudgetHandOutWholeBlocksOnly) {
    TkrBaseFile* file = CreateTable("race.kr1");
    const auto numbers = AppendBlocks(file, 48, 7);
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(true, true);
    const int32_t residentBefore = Bm->ResidentPages(cbsMapped);
    const int32_t inUseBefore = Bm->InUseCount();
    constexpr int kReads = krUnderSanitizer ? 400 : 4000;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, copies{0};
    std::thread evictor([&] {
        while (!stop.load(std::memory_order_relaxed)) Bm->bmRemoveExcessBlocks(true, true);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random(static_cast<unsigned>(r + 11));
            for (int i = 0; i < kReads; ++i) {
                const TkrBlockNumber n = numbers[random() % numbers.size()];
                TkrHeldBlock held;
                held.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.ReleaseSlot());
                if (!test::HasPattern(held.Get(), n, file->fiBlockSizeBytes, 7)) ++wrong;
                TkrHeldBlock again;
                again.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, again.ReleaseSlot());
                if (again.Get() != held.Get()) ++copies;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    stop = true;
    evictor.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, copies.load());
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_EQ(residentBefore, Bm->ResidentPages(cbsMapped));
    EXPECT_EQ(inUseBefore, Bm->InUseCount());
}

// The walks over the whole cache (statistics, block count, a new temporary storage) go through the files
// that have blocks in it: they reach the blocks of every such file, a file joins again when it comes back
// after its removal, and a file object that goes without being removed (its blocks evicted) leaves them.
TEST_F(BlockCacheTest, WalksOverTheCacheReachTheFilesWithBlocksInIt) {
    TkrBaseFile* kept = CreateTable("kept.kr1");
    TkrBaseFile* dropped = CreateTable("dropped.kr1");
    const auto keptNumbers = AppendBlocks(kept, 20, 3);
    const auto droppedNumbers = AppendBlocks(dropped, 20, 4);
    for (TkrBlockNumber n : keptNumbers) ASSERT_TRUE(BlockHasPattern(kept, n, 3));
    for (TkrBlockNumber n : droppedNumbers) ASSERT_TRUE(BlockHasPattern(dropped, n, 4));
    ASSERT_GE(kept->CachedBlockCount(), 21);
    EXPECT_EQ(kept->CachedBlockCount() + dropped->CachedBlockCount(), Bm->InUseCount());

    // Every block of the file dropped below leaves the cache; the object goes without RemoveFile.
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(true, true);
    Bm->SetMaxRAM(10);
    ASSERT_EQ(0, dropped->CachedBlockCount());
    for (auto it = Files.begin(); it != Files.end(); ++it)
        if (it->get() == dropped) {
            dropped->CloseFile();
            Files.erase(it);
            break;
        }
    for (TkrBlockNumber n : keptNumbers) ASSERT_TRUE(BlockHasPattern(kept, n, 3));
    EXPECT_EQ(kept->CachedBlockCount(), Bm->InUseCount());
    const int64_t hits = Bm->HitCount(cbsMapped);
    for (TkrBlockNumber n : keptNumbers) ASSERT_TRUE(BlockHasPattern(kept, n, 3));
    EXPECT_GE(Bm->HitCount(cbsMapped), hits + static_cast<int64_t>(keptNumbers.size()));
    Bm->SetTempStoreSize(1);
    EXPECT_EQ(Bm->TempStore(), kept->fiTempStore);

    // Removed and read again: the file is walked again.
    Bm->RemoveFile(kept);
    EXPECT_EQ(0, Bm->InUseCount());
    TkrHeldBlock header;
    bool readOnly = false;
    ASSERT_EQ(0u,
              Bm->AddFile(kept, nullptr, {}, false, header.ReleaseSlot(), header.PointerSlot(), readOnly));
    for (TkrBlockNumber n : keptNumbers) ASSERT_TRUE(BlockHasPattern(kept, n, 3));
    EXPECT_EQ(kept->CachedBlockCount(), Bm->InUseCount());
    EXPECT_GE(Bm->InUseCount(), 21);
}

// The whole lock taken again by its holder is let go only with its last hold; a full release and the
// reacquiring keep the holds the thread had, nested ones included.
TEST_F(BlockCacheTest, NestedHoldsOfTheWholeLockEndWithTheLast) {
    // Whether another thread could take a block shard now.
    auto freeForOthers = [&] {
        return std::async(std::launch::async,
                          [&] {
                              TkrCacheShard& shard = Bm->Shard(krCacheShardCount - 1);
                              if (!Bm->TryLockShardAlone(shard)) return false;
                              Bm->UnlockShard(shard);
                              return true;
                          })
            .get();
    };
    Bm->Lock();
    Bm->Lock();
    Bm->Lock();
    EXPECT_TRUE(Bm->HoldsAll());
    const TkrLockHolds holds = Bm->ReleaseLockFully(Bm->Shard(1));
    EXPECT_FALSE(Bm->HoldsAll());
    EXPECT_TRUE(freeForOthers());
    Bm->ReacquireLock(holds);
    EXPECT_TRUE(Bm->HoldsAll());
    for (int hold = 3; hold > 1; --hold) {
        Bm->Unlock();
        EXPECT_TRUE(Bm->HoldsAll()) << hold;
        EXPECT_FALSE(freeForOthers()) << hold;
    }
    Bm->Unlock();
    EXPECT_FALSE(Bm->HoldsAll());
    EXPECT_TRUE(freeForOthers());
}

TEST_F(BlockCacheTest, ScratchBlocksCountTheirLocks) {
    const TkrScratchBlockHandle handle = Bm->CreateScratchBlock(krbs4M);
    void* p1 = Bm->LockScratchBlock(handle);
    void* p2 = Bm->LockScratchBlock(handle);
    EXPECT_EQ(p1, p2);
    std::memset(p1, 0x5A, 4194304);
    Bm->UnlockScratchBlock(handle, p1);
    EXPECT_FALSE(handle.sbhScratchBlock->CacheBlock()->cbWriteProtected);
    int other = 0;
    EXPECT_THROW(Bm->UnlockScratchBlock(handle, &other), EAssertionFailed);
    Bm->UnlockScratchBlock(handle, p2);
    EXPECT_TRUE(handle.sbhScratchBlock->CacheBlock()->cbWriteProtected);
    EXPECT_THROW(Bm->UnlockScratchBlock(handle, p2), EAssertionFailed);
    TkrScratchBlockHandle stale = handle;
    stale.sbhID += 1;
    EXPECT_THROW(Bm->LockScratchBlock(stale), EAssertionFailed);
    Bm->FreeScratchBlock(handle);
}

// A read that misses takes only its block's shard: it goes through while another thread holds a
// different shard. A thread that holds one block shard alone may not take the whole lock (it would take
// the shards out of order).
TEST_F(BlockCacheTest, AMissTakesOnlyItsBlocksShard) {
    TkrBaseFile* file = CreateTable("shards.kr1");
    const auto numbers = AppendBlocks(file, 64, 3);
    TkrCacheShard& held = Bm->ShardFor(file, numbers[0]);
    TkrBlockNumber other = 0;
    for (TkrBlockNumber n : numbers)
        if (&Bm->ShardFor(file, n) != &held) other = n;
    ASSERT_NE(0u, other);
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(true, true);
    Bm->SetMaxRAM(10);
    ASSERT_EQ(nullptr, file->LookupBlock(other));

    std::promise<void> holding, release;
    std::thread holder([&] {
        TkrCacheShardLock guard(*Bm, held);
        EXPECT_THROW(Bm->Lock(), EAssertionFailed);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return BlockHasPattern(file, other, 3); });
    const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(read.get());
}

// A change inside a transaction to a file it has joined takes only its block's shard, as a read does: it
// goes through while another thread holds a different shard, for a block the transaction changed before
// and for one it changes first now. So do the commit and the rollback of a nested level over such blocks
// (block by block, each under its shard), after which the transaction sees what the commit kept and not
// what the rollback dropped.
TEST_F(BlockCacheTest, AChangeInATransactionAndTheEndOfANestedLevelTakeOnlyTheirBlocksShards) {
    TkrBaseFile* file = CreateTable("txshards.kr1");
    const auto numbers = AppendBlocks(file, 64, 3);
    TkrCacheShard& held = Bm->ShardFor(file, numbers[0]);
    std::vector<TkrBlockNumber> others;
    for (TkrBlockNumber n : numbers)
        if (&Bm->ShardFor(file, n) != &held && others.size() < 2) others.push_back(n);
    ASSERT_EQ(2u, others.size());
    TestTransaction t(Bm.get());
    auto change = [&](TkrBlockNumber aNumber, uint32_t aSeed) {
        TkrHeldBlock b;
        b.PointerSlot() = Bm->GetBlock(file, &t, aNumber, true, b.ReleaseSlot());
        test::FormatBlock(b.Get(), aNumber, file->fiBlockSizeBytes, aSeed);
    };
    change(numbers[0], 4);  // joins the file (under the whole lock)
    change(others[0], 4);

    std::promise<void> holding, release;
    std::thread holder([&] {
        TkrCacheShardLock guard(*Bm, held);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    const auto sees = [&](uint32_t aSeed) {
        return BlockHasPattern(file, others[0], aSeed, &t) && BlockHasPattern(file, others[1], aSeed, &t);
    };
    auto work = std::async(std::launch::async, [&] {
        change(others[0], 5);  // its own block again
        change(others[1], 5);  // a block it had not changed
        bool seen = sees(5);
        t.StartNested(false);
        change(others[0], 6);
        change(others[1], 6);
        t.Commit();
        seen = seen && sees(6);
        t.StartNested(false);
        change(others[0], 7);
        change(others[1], 7);
        t.Rollback();
        return seen && sees(6);
    });
    const bool done = work.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(work.get());
    EXPECT_FALSE(t.Nested());
    EXPECT_TRUE(BlockHasPattern(file, others[1], 3));  // others still see the committed image
    t.Commit();
    EXPECT_TRUE(BlockHasPattern(file, others[1], 6));
    EXPECT_TRUE(BlockHasPattern(file, numbers[0], 4));
}

// Transactions on several threads change blocks of their own files (under their shards, and their own
// mapped copies without a lock) while a small budget spills their copies to the temporary storage from
// other threads' passes and readers miss on a shared table all the while: every transaction reads back
// what it wrote, and what a nested level over the same blocks kept (committed, block by block under the
// blocks' shards) or gave back (rolled back), commits it, and the readers only ever see whole committed
// blocks. The block table of the shared table fills and empties its containers from every shard at once.
// Run under ThreadSanitizer as well.
TEST_F(BlockCacheTest, TransactionsAndMissesOnManyThreadsKeepEveryBlockWhole) {
    TkrBaseFile* shared = CreateTable("shared.kr1");
    const auto sharedBlocks = AppendBlocks(shared, 1500, 7);
    constexpr int kWriters = 3;
    constexpr int kReaders = 4;
    std::vector<TkrBaseFile*> files;
    std::vector<std::vector<TkrBlockNumber>> blocks;
    for (int w = 0; w < kWriters; ++w) {
        files.push_back(CreateTable(("own" + std::to_string(w) + ".kr1").c_str()));
        blocks.push_back(AppendBlocks(files.back(), 120, 1));
    }
    Bm->SetMaxRAM(1);  // 256 pages: the copies and the shared table do not fit
    Bm->SetTempStoreSize(1);
    Bm->bmRemoveExcessBlocks(true, true);
    const int64_t evictionsBefore = Bm->EvictCount(cbsMapped);
    std::atomic<int> wrong{0};
    std::atomic<bool> spilled{false};
    std::atomic<bool> writing{true};
    auto writer = [&](int aWriter) {
        krSetThreadDeadline(0, true);
        TkrBaseFile* file = files[static_cast<size_t>(aWriter)];
        const auto& mine = blocks[static_cast<size_t>(aWriter)];
        for (uint32_t round = 2; round < 6; ++round) {
            TestTransaction t(Bm.get());
            for (int pass = 0; pass < 2; ++pass) {
                for (TkrBlockNumber n : mine) {
                    TkrHeldBlock b;
                    b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                    test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, round);
                }
            }
            if (Bm->TempStore()->InUse() > 0) spilled = true;
            t.StartNested(false);
            for (TkrBlockNumber n : mine) {
                TkrHeldBlock b;
                b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, round + 10);
            }
            const bool keep = round % 2 == 0;
            if (keep)
                t.Commit();
            else
                t.Rollback();
            const uint32_t expected = keep ? round + 10 : round;
            for (TkrBlockNumber n : mine)
                if (!BlockHasPattern(file, n, expected, &t)) ++wrong;
            t.Commit();
            for (TkrBlockNumber n : mine)
                if (!BlockHasPattern(file, n, expected)) ++wrong;
        }
    };
    auto reader = [&](unsigned aSeed) {
        krSetThreadDeadline(0, true);
        std::mt19937 random(aSeed);
        do {
            for (int i = 0; i < 200; ++i)
                if (!BlockHasPattern(shared, sharedBlocks[random() % sharedBlocks.size()], 7)) ++wrong;
        } while (writing.load());
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader, static_cast<unsigned>(r + 1));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
    for (auto& t : writers) t.join();
    writing = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(Bm->EvictCount(cbsMapped), evictionsBefore);
    EXPECT_TRUE(spilled.load());
    // Evicting everything leaves the shared table's block table empty, containers and all. A block that
    // is only busy at that moment (still being loaded on a loaded machine) goes at a later pass.
    Bm->SetMaxRAM(0);
    for (int pass = 0; pass < 500; ++pass) {
        Bm->bmRemoveExcessBlocks(true, true);
        if (shared->CachedBlockCount() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(nullptr, shared->fiBlockContainerList);
    EXPECT_EQ(0, shared->CachedBlockCount());
}

// The shard lock excludes: threads that count under it, some of them long enough for the others to
// sleep, lose no count.
TEST_F(BlockCacheTest, ShardLockExcludesSpinnersAndSleepers) {
    TkrCacheShard& shard = Bm->Shard(3);
    int64_t counter = 0;
    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                TkrCacheShardLock guard(*Bm, shard);
                const int64_t seen = counter;
                if (r % 500 == i) std::this_thread::sleep_for(std::chrono::microseconds(200));
                counter = seen + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(int64_t{kThreads} * kRounds, counter);
}

// Readers on several threads take hits without the lock while another thread keeps evicting: every
// image they get is the right block, whole.
TEST_F(BlockCacheTest, LockFreeHitsStayCorrectUnderConcurrentEviction) {
    TkrBaseFile* file = CreateTable("race.kr1");
    const auto numbers = AppendBlocks(file, 200, 6);
    // Bound by a count of reads, not by time: a slow build (ThreadSanitizer) reads as much, only slower.
    constexpr int kReadsPerThread = 500;
    constexpr unsigned kThreads = 4;
    std::atomic<int> bad{0};
    std::atomic<unsigned> done{0};
    std::atomic<int64_t> reads{0};
    std::atomic<int> rounds{0};
    std::atomic<bool> mappedHit{false};
    // Each reader reads its share, and goes on until the cache has been emptied and refilled a few times
    // and a read was served by a mapped block, however the threads are scheduled (on one processor a
    // reader's whole share can fall between two evictions).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto reader = [&](unsigned aSeed) {
        std::mt19937 random(aSeed);
        for (int i = 0; i < kReadsPerThread || ((rounds.load() < 4 || !mappedHit.load()) &&
                                                std::chrono::steady_clock::now() < deadline);
             ++i) {
            const TkrBlockNumber n = numbers[random() % numbers.size()];
            TkrHeldBlock b;
            b.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, b.ReleaseSlot());
            if (!test::HasPattern(b.Get(), n, file->fiBlockSizeBytes, 6)) ++bad;
            ++reads;
        }
        ++done;
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back(reader, i + 1);
    // The cache is emptied and refilled while any reader is still at work.
    int round = 0;
    int64_t readsWhileEvicting = 0;
    while (done.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
        const int64_t before = reads.load();
        Bm->SetMaxRAM(++round % 2 == 0 ? 0 : 10);
        Bm->bmRemoveExcessBlocks(true, true);
        readsWhileEvicting += reads.load() - before;
        rounds.store(round);
        if (round % 16 == 0 && !mappedHit.load()) mappedHit.store(Bm->HitCount(cbsMapped) > 0);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GE(reads.load(), int64_t{kReadsPerThread} * kThreads);
    EXPECT_GE(round, 4);
    EXPECT_GT(readsWhileEvicting, 0);
    EXPECT_GT(Bm->HitCount(cbsMapped), 0);
    EXPECT_GT(Bm->EvictCount(cbsMapped), 0);
}

// Lock-free readers (with and without transactions of their own, and snapshot readers on the locked path)
// while another thread commits other blocks of the same file, keeps snapshot images for them, makes new
// blocks far away and rolls them back (their objects and block-table containers retired), and the main
// thread keeps evicting. Run under ThreadSanitizer as well: nothing here may race.
TEST_F(BlockCacheTest, LockFreeHitsStayCorrectWhileTheFileChangesAround) {
    TkrBaseFile* file = CreateTable("churn.kr1");
    const auto numbers = AppendBlocks(file, 120, 6);
    const std::vector<TkrBlockNumber> readSet(numbers.begin(), numbers.begin() + 100);
    const std::vector<TkrBlockNumber> writeSet(numbers.begin() + 100, numbers.end());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int64_t> reads{0}, commits{0};
    auto reader = [&](unsigned aSeed) {
        std::mt19937 random(aSeed);
        TestTransaction own(Bm.get());  // reads the committed images like anyone else
        while (!stop.load()) {
            const TkrBlockNumber n = readSet[random() % readSet.size()];
            if (random() % 64 == 0) {
                TestTransaction snapshot(Bm.get(), true);
                for (int i = 0; i < 4; ++i) {
                    const TkrBlockNumber m = readSet[random() % readSet.size()];
                    if (!BlockHasPattern(file, m, 6, &snapshot)) ++bad;
                }
                snapshot.Rollback();
            }
            TkrHeldBlock b;
            b.PointerSlot() =
                Bm->GetBlock(file, random() % 2 == 0 ? nullptr : &own, n, false, b.ReleaseSlot());
            if (!test::HasPattern(b.Get(), n, file->fiBlockSizeBytes, 6)) ++bad;
            ++reads;
        }
        own.Rollback();
    };
    auto writer = [&] {
        uint32_t seed = 7;
        TkrBlockNumber far = 70000;
        while (!stop.load()) {
            {
                TestTransaction t(Bm.get());
                for (TkrBlockNumber n : writeSet) {
                    TkrHeldBlock b;
                    b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                    test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, seed);
                }
                t.Commit();
                ++commits;
            }
            {
                TestTransaction t(Bm.get());
                for (int i = 0; i < 40; ++i, far += 97) {
                    TkrHeldBlock b;
                    b.PointerSlot() = Bm->AddBlock(file, &t, far, b.ReleaseSlot());
                    test::FormatBlock(b.Get(), far, file->fiBlockSizeBytes, seed);
                }
                t.Rollback();
            }
            ++seed;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back(reader, i + 11);
    threads.emplace_back(writer);
    // Half a second, longer on a slow or small machine (or under a sanitizer) until the readers and the
    // writer have done enough to show something.
    const auto start = std::chrono::steady_clock::now();
    auto goOn = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < std::chrono::milliseconds(500) ||
               ((reads.load() <= 1000 || commits.load() == 0) && spent < std::chrono::seconds(30));
    };
    int round = 0;
    while (goOn()) {
        Bm->SetMaxRAM(++round % 2 == 0 ? 0 : 10);
        Bm->bmRemoveExcessBlocks(true, true);
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(reads.load(), 1000);
    EXPECT_GT(commits.load(), 0);
    for (TkrBlockNumber n : readSet) ASSERT_TRUE(BlockHasPattern(file, n, 6)) << n;
}

// A transaction on a write-through file that outgrows memory commits to the file on the spot instead of
// spilling; inside a nested level the commit waits until the transaction is back at level 0.
TEST_F(BlockCacheTest, WriteThroughFileCommitsInsteadOfSpilling) {
    Bm->SetMaxRAM(1);
    TkrBaseFile* file = CreateTable("wt.kr1");
    file->fiAttributes |= krFileAttr(krfaTransWriteThrough);
    const int64_t commits = Bm->bmTransCommitCount;
    std::vector<TkrBlockNumber> numbers;
    {
        TestTransaction t(Bm.get());
        numbers = WriteNewBlocks(file, &t, 600, 3);
        EXPECT_GT(Bm->bmTransCommitCount, commits);  // committed while the transaction went on
        EXPECT_GT(Bm->BlocksWritten(), 100);
        EXPECT_LE(Bm->ResidentPages(cbsMapped), 2 * 128 + 1);
        for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 3, &t)) << n;
        t.Commit();
    }
    {
        TestTransaction t(Bm.get());
        t.StartNested(false);
        const auto more = WriteNewBlocks(file, &t, 400, 4);
        EXPECT_TRUE(t.btWriteThroughCommit);
        const int64_t before = Bm->bmTransCommitCount;
        t.Commit();  // back at level 0: the due write-through commit runs
        EXPECT_FALSE(t.btWriteThroughCommit);
        EXPECT_EQ(before + 1, Bm->bmTransCommitCount);
        t.Commit();
        numbers.insert(numbers.end(), more.begin(), more.end());
    }
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("wt.kr1", file));
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_TRUE(BlockHasPattern(file, numbers[i], i < 600 ? 3 : 4)) << i;
}

// Changing again a block of a write-through file whose copy the innermost level holds takes the block's
// shard alone: it is the same copy, a nested level still keeps its image of it, and the commits on the spot
// keep every change.
TEST_F(BlockCacheTest, WriteThroughChangesOfTheLevelsOwnCopyKeepEveryLevelExact) {
    Bm->SetMaxRAM(1);
    TkrBaseFile* file = CreateTable("wtown.kr1");
    file->fiAttributes |= krFileAttr(krfaTransWriteThrough);
    const uint32_t usable = file->fiBlockSizeBytes;
    TkrBlockAccess access(file, nullptr, u"", 0);
    const auto change = [&](TkrBaseTransaction* aTrans, TkrBlockNumber aNumber, uint32_t aSeed) {
        TkrHeldBlock first;
        first.PointerSlot() = access.GetBlock(aTrans, aNumber, 1, true, first.ReleaseSlot());
        test::FormatBlock(first.Get(), aNumber, usable, aSeed);
        TkrHeldBlock again;
        again.PointerSlot() = access.GetBlock(aTrans, aNumber, 1, true, again.ReleaseSlot());
        EXPECT_EQ(first.Get(), again.Get());
    };
    std::vector<TkrBlockNumber> numbers;
    {
        TestTransaction t(Bm.get());
        numbers = WriteNewBlocks(file, &t, 600, 3);
        const int64_t commits = Bm->bmTransCommitCount;
        for (TkrBlockNumber n : numbers) change(&t, n, 5);
        EXPECT_GT(Bm->bmTransCommitCount, commits);  // the changes outgrew memory and committed meanwhile
        t.StartNested(false);
        change(&t, numbers[0], 6);
        change(&t, numbers[599], 6);
        EXPECT_TRUE(BlockHasPattern(file, numbers[599], 6, &t));
        t.Rollback();
        for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 5, &t)) << n;
        t.Commit();
    }
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("wtown.kr1", file));
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 5)) << n;
}

// A heap that offers physical memory: mapping blocks keep their memory while unmapped, and a run of 256
// maps as one contiguous range (a copy, put back into the blocks when the range is unmapped).
class PhysicalMemoryHeap {
  public:
    PhysicalMemoryHeap() : fTable(krHeapTable()) {
        fTable.PhysicalMemorySupported = -1;
        fTable.PhysicalMemoryAvailable = -1;
        fTable.MapBlockRun = &MapRun;
        fTable.UnmapBlockRun = &UnmapRun;
        fOld = krInstallHeapTable(&fTable);
    }
    ~PhysicalMemoryHeap() { krInstallHeapTable(fOld); }

  private:
    static constexpr size_t kBlock = 4096;
    static void* MapRun(const TkrMapableBlockHandle* aHandles) {
        auto* run = static_cast<uint8_t*>(std::malloc(krMappingBlockRun * kBlock));
        for (int i = 0; i < krMappingBlockRun; ++i) std::memcpy(run + i * kBlock, aHandles[i], kBlock);
        return run;
    }
    static bool UnmapRun(const TkrMapableBlockHandle* aHandles, void* aAddress) {
        auto* run = static_cast<uint8_t*>(aAddress);
        for (int i = 0; i < krMappingBlockRun; ++i) std::memcpy(aHandles[i], run + i * kBlock, kBlock);
        std::free(run);
        return true;
    }
    TkrMemoryManagerTable fTable;
    const TkrMemoryManagerTable* fOld;
};

// 8 GB of physical memory but only 16 MB of address space for the cache: 2 MB mapped, the rest of MaxRAM
// at the allocated level.
bool SmallAddressSpace(TkrCacheMemoryStatus& aStatus) {
    test::EightGigabytes(aStatus);
    aStatus.TotalVirtual = 1036ull << 20;
    return true;
}

class PhysicalMemoryTest : public BlockCacheTest {
  protected:
    PhysicalMemoryTest() {
        TkrBufferManager::SetMemoryStatusSource(&SmallAddressSpace);
        Bm->SetMaxRAM(10);
    }
    PhysicalMemoryHeap Heap;
};

TEST_F(PhysicalMemoryTest, ColdCacheLoadsRunsOfBlocksWithOneRead) {
    EXPECT_EQ(2 * 256, Bm->TargetPages(cbsMapped, 0) + Bm->TargetPages(cbsMapped, 1));
    EXPECT_EQ(8 * 256, Bm->TargetPages(cbsAllocated, 0) + Bm->TargetPages(cbsAllocated, 1));
    TkrBaseFile* file = CreateTable("bulk.kr1");
    const auto numbers = AppendBlocks(file, 600, 5);
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("bulk.kr1", file));
    EXPECT_EQ(1, Bm->bmBulkBlockLoad);  // block 0 came with blocks 1 to 255
    EXPECT_NE(nullptr, file->LookupBlock(255));
    EXPECT_EQ(nullptr, file->LookupBlock(256));
    EXPECT_EQ(256, Bm->BlocksRead());
    for (TkrBlockNumber n = 1; n < 256; ++n) ASSERT_TRUE(BlockHasPattern(file, n, 5)) << n;
    EXPECT_EQ(1, Bm->bmBulkBlockLoad);
    EXPECT_EQ(256, Bm->BlocksRead());

    // A group with 65 blocks cached is read block by block; one with 64 still in one run.
    // (A recent address-space emergency keeps the cache from turning cold again meanwhile.)
    Bm->bmCacheIsCold = false;
    Bm->bmChunkEmergency = os::TickCount64();
    for (TkrBlockNumber n = 256; n < 256 + 65; ++n) ASSERT_TRUE(BlockHasPattern(file, n, 5));
    for (TkrBlockNumber n = 512; n < 512 + 64; ++n) ASSERT_TRUE(BlockHasPattern(file, n, 5));
    EXPECT_FALSE(Bm->bmCacheIsCold);
    Bm->bmCacheIsCold = true;
    Bm->bmChunkEmergency = 0;
    ASSERT_TRUE(BlockHasPattern(file, 400, 5));
    EXPECT_EQ(1, Bm->bmBulkBlockLoad);
    ASSERT_TRUE(BlockHasPattern(file, 590, 5));
    EXPECT_EQ(2, Bm->bmBulkBlockLoad);
    EXPECT_NE(nullptr, file->LookupBlock(600));
    EXPECT_EQ(nullptr, file->LookupBlock(700));  // beyond the end of the file: not kept
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 5)) << n;

    std::vector<std::u16string> captions;
    std::vector<std::u16string> values;
    TkrBufferManager::GetStatsCaptions(captions);
    Bm->GetStatsValues(values);
    ASSERT_EQ(captions.size(), values.size());
    EXPECT_EQ(u"AWE Edition", captions[0]);
    EXPECT_EQ(u"Yes, Active", values[0]);
    EXPECT_EQ(u"Block Cache Allocated Available", captions[1]);
    EXPECT_EQ(u"8192 kbyte", values[1]);
    EXPECT_EQ(u"Block Cache Mapped Available", captions[3]);
    EXPECT_EQ(u"Bulk Block Loads", captions[19]);
    EXPECT_EQ(u"2", values[19]);
}

// A cold cache's run load reads only blocks in use: a whole block that a transaction made outside the
// cache past them (a large write's, TkrBaseTransaction::btInPlaceBlocks) is not read in under the bytes the
// file held before the block was written. The cache's table is looked at because no reader may reach such a
// block before its commit.
TEST_F(PhysicalMemoryTest, ColdCacheRunLoadsStopAtTheUsedBlocks) {
    TkrBaseFile* file = CreateTable("past.kr1");
    AppendBlocks(file, 300, 5);
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("past.kr1", file));
    TestTransaction t(Bm.get());
    const TkrBlockNumber listed = WriteNewBlocks(file, &t, 1, 6)[0] + 1;
    ASSERT_NE(nullptr, Bm->InPlaceBlocksFor(file, &t));
    struct Block {
        TkrBlockNumber Number;
        uint32_t Usable;
    } block{listed, file->fiBlockSizeBytes};
    const auto build = [](void* aContext, uint8_t* aBlock) {
        const Block& b = *static_cast<const Block*>(aContext);
        test::FormatBlock(aBlock, b.Number, b.Usable, 7);
    };
    ASSERT_TRUE(Bm->BuildInPlaceBlock(file, &t, listed, build, &block));
    std::filesystem::resize_file(Folder / "past.kr1", file->BlockOffset(listed + 16));
    Bm->bmCacheIsCold = true;
    const int64_t loads = Bm->bmBulkBlockLoad;
    ASSERT_TRUE(BlockHasPattern(file, 260, 5));
    EXPECT_EQ(loads + 1, Bm->bmBulkBlockLoad);
    EXPECT_NE(nullptr, file->LookupBlock(300));
    EXPECT_EQ(nullptr, file->LookupBlock(listed));
    EXPECT_EQ(nullptr, file->LookupBlock(listed + 1));
    t.Rollback();
}

// With physical-memory support every row is shown, the AWE rows among them, in their fixed order.
TEST_F(PhysicalMemoryTest, StatisticsShowEveryRowInOrder) {
    const std::vector<std::u16string> expected =
        Rows({{u"AWE Edition", u"Block Cache Allocated Available", u"Block Cache Allocated Used",
               u"Block Cache Mapped Available", u"Block Cache Mapped Used", u"Block Cache Miss",
               u"Block Cache Hit Allocated", u"Block Cache Hit Allocated (Bulk Loaded)",
               u"Block Cache Hit Mapped ", u"Block Cache Eviction Mapped ", u"Block Cache Eviction Allocated",
               u"Block Cache Eviction Allocated (Bulk Loaded)"},
              kTransactionRows,
              {u"Bulk Block Loading", u"Bulk Block Loads", u"Blocks Read", u"Blocks Written"},
              kTemporaryStorageRows});
    std::vector<std::u16string> captions, statics, values;
    TkrBufferManager::GetStatsCaptions(captions);
    EXPECT_EQ(expected, captions);
    TkrBufferManager::GetStatsValuesStatic(statics);
    ASSERT_EQ(expected.size(), statics.size());
    for (size_t i = 1; i < statics.size(); ++i) {
        const bool kbyte = i <= 4 || i >= 22;
        EXPECT_EQ(i == 18 ? u"Inactive" : kbyte ? u"0 kbyte" : u"0", statics[i]) << i;
    }
    Bm->GetStatsValues(values);
    ASSERT_EQ(expected.size(), values.size());
    EXPECT_EQ(u"Yes, Active", values[0]);
    EXPECT_EQ(u"8192 kbyte", values[1]);  // MaxRAM 10: 8 MB allocated, 2 MB mapped
    EXPECT_EQ(u"2048 kbyte", values[3]);
    EXPECT_EQ(u"Active", values[18]);  // a new cache is cold
}

// Blocks pushed out of the mapped level keep their memory at the allocated level and map again without
// a read.
TEST_F(PhysicalMemoryTest, MappedBlocksMoveToTheAllocatedLevel) {
    TkrBaseFile* file = CreateTable("levels.kr1");
    const auto numbers = AppendBlocks(file, 700, 6);
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_LE(Bm->ResidentPages(cbsMapped), 2 * 256);
    EXPECT_EQ(701, Bm->ResidentPages(cbsMapped) + Bm->ResidentPages(cbsAllocated));
    const int64_t read = Bm->BlocksRead();
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 6)) << n;
    EXPECT_EQ(read, Bm->BlocksRead());
    EXPECT_GT(Bm->HitCount(cbsAllocated), 0);
}

// A read-ahead brings in the blocks of a range that are in use and not cached, in runs of at most a
// megabyte, and leaves cached blocks and blocks past those in use alone; the blocks it read serve their
// readers without another read.
TEST_F(BlockCacheTest, ReadAheadLoadsTheUncachedBlocksOfARange) {
    TkrBaseFile* file = CreateTable("ahead.kr1");
    AppendBlocks(file, 600, 8);
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("ahead.kr1", file));
    ASSERT_EQ(601u, file->fiUsedBlocks);
    ASSERT_TRUE(BlockHasPattern(file, 100, 8));
    const int64_t read = Bm->BlocksRead();
    EXPECT_EQ(299u, Bm->ReadAhead(file, 10, 300));
    EXPECT_EQ(read + 299, Bm->BlocksRead());
    for (TkrBlockNumber n = 10; n < 310; ++n) ASSERT_TRUE(BlockHasPattern(file, n, 8)) << n;
    EXPECT_EQ(read + 299, Bm->BlocksRead());
    EXPECT_EQ(nullptr, file->LookupBlock(310));
    // Only blocks in use; a single block is left to its own load.
    EXPECT_EQ(11u, Bm->ReadAhead(file, 590, 50));
    EXPECT_EQ(nullptr, file->LookupBlock(601));
    EXPECT_EQ(0u, Bm->ReadAhead(file, 308, 3));
    EXPECT_EQ(nullptr, file->LookupBlock(310));
    // No more than an eighth of the budget at a time, and nothing while the cache is well over it.
    Bm->SetMaxRAM(1);
    EXPECT_EQ(0u, Bm->ReadAhead(file, 400, 100));
    Bm->bmRemoveExcessBlocks(true, true);
    // (The budget's pages less the room of the objects of the pages in the cache.)
    const uint32_t eighth =
        static_cast<uint32_t>(Bm->TargetPages(cbsMapped, 0) + Bm->TargetPages(cbsMapped, 1)) / 8;
    EXPECT_GT(eighth, 24u);
    EXPECT_EQ(eighth, Bm->ReadAhead(file, 400, 100));
    for (TkrBlockNumber n = 400; n < 500; ++n) ASSERT_TRUE(BlockHasPattern(file, n, 8)) << n;
}

// A transaction far larger than the budget, without temporary storage to spill to: its copies cannot
// leave the cache, and the passes at its block fetches give up on them instead of walking them each time.
TEST_F(BlockCacheTest, CopiesThatCannotLeaveAreNotWalkedAtEveryFetch) {
    Bm->SetMaxRAM(1);
    TkrBaseFile* file = CreateTable("big.kr1");
    TestTransaction t(Bm.get());
    const auto numbers = WriteNewBlocks(file, &t, 1000, 4);
    EXPECT_GT(Bm->ResidentPages(cbsMapped), 1000);
    // The passes that failed were marked; one more unforced pass finds the cache as large and leaves it.
    int32_t marked = 0;
    for (int i = 1; i < krCacheShardCount; ++i)
        marked += Bm->Shard(i).csFailedAtPages[cbsMapped] != 0 ? 1 : 0;
    EXPECT_GT(marked, 0);
    const uint64_t failed = Bm->bmLastCheckFailed[cbsMapped].load();
    EXPECT_NE(0u, failed);
    for (TkrBlockNumber n : numbers) ASSERT_TRUE(BlockHasPattern(file, n, 4, &t)) << n;
    t.Commit();
    // Committed and written, the blocks can go: the pass after the commit brings the cache back.
    EXPECT_LE(Bm->ResidentPages(cbsMapped), 2 * 128 + 1);
}

// A block's entry in the file's block table hints at its published image and memory, so that a hit starts
// loading them beside the block object: the hint follows each image published, goes with the entry, and a
// hint out of date (here another block's image) never changes what a read hands out.
TEST_F(BlockCacheTest, AnEntrysImageHintFollowsItsPublishedImageAndIsNeverReadThrough) {
    TkrBaseFile* file = CreateTable("hint.kr1");
    const auto numbers = AppendBlocks(file, 2, 5);
    const TkrBlockNumber n = numbers[0];
    const TkrBlockNumber m = numbers[1];
    const uint32_t usable = file->fiBlockSizeBytes;
    auto hint = [&](TkrBlockNumber aNumber) -> TkrBlockContainer::ImageHint& {
        auto* first = file->fiBlocks[aNumber >> 24].load();
        auto* second = static_cast<TkrBlockContainer*>(first->bcBlocks[(aNumber >> 16) & 255].load());
        auto* third = static_cast<TkrBlockContainer*>(second->bcBlocks[(aNumber >> 8) & 255].load());
        return third->bcHints[aNumber & 255];
    };
    auto read = [&](TkrBlockNumber aNumber) {
        TkrHeldBlock held;
        held.PointerSlot() = Bm->GetBlock(file, nullptr, aNumber, false, held.ReleaseSlot());
        return held;
    };
    auto expectHintOn = [&](TkrBlockNumber aNumber, const TkrHeldBlock& aHeld) {
        EXPECT_EQ(aHeld.Release().Image(), hint(aNumber).Image.load());
        EXPECT_EQ(aHeld.Get(), hint(aNumber).Memory.load());
    };
    {
        const TkrHeldBlock a = read(n);
        const TkrHeldBlock b = read(m);
        expectHintOn(n, a);
        expectHintOn(m, b);
        // n's entry hints at m's image: the hit on n still hands out n's own.
        hint(n).Image.store(hint(m).Image.load());
        hint(n).Memory.store(hint(m).Memory.load());
        const TkrHeldBlock again = read(n);
        EXPECT_EQ(a.Get(), again.Get());
        EXPECT_TRUE(test::HasPattern(again.Get(), n, usable, 5));
    }
    // A commit puts new memory in: the next read publishes it, and the hint follows.
    {
        TestTransaction t(Bm.get());
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, &t, n, true, block.ReleaseSlot());
        test::FormatBlock(block.Get(), n, usable, 9);
        block.Reset();
        t.Commit();
    }
    {
        const TkrHeldBlock after = read(n);
        EXPECT_TRUE(test::HasPattern(after.Get(), n, usable, 9));
        expectHintOn(n, after);
    }
    // Out of the cache (m, held, keeps the container), n's entry hints at no memory; read again, at its new
    // image.
    const TkrHeldBlock keep = read(m);
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(true, true);
    ASSERT_EQ(nullptr, file->LookupBlock(n));
    EXPECT_EQ(nullptr, hint(n).Memory.load());
    const TkrHeldBlock back = read(n);
    EXPECT_TRUE(test::HasPattern(back.Get(), n, usable, 9));
    expectHintOn(n, back);
}

// A reader that holds a block may read it again while HeldImageCurrent says so: at every step of a
// transaction's life the answer is true exactly when a new read by the same reader is handed the pointer
// it holds, and it is known to be true where nothing changed and false once the reader's transaction changed
// the block or another transaction's commit replaced the image.
TEST_F(BlockCacheTest, AHeldImageIsCurrentExactlyWhileANewReadHandsItOutAgain) {
    TkrBaseFile* file = CreateTable("held.kr1");
    const TkrBlockNumber n = AppendBlocks(file, 2, 3)[0];
    const uint32_t usable = file->fiBlockSizeBytes;
    auto read = [&](TkrBaseTransaction* aReader) {
        TkrHeldBlock held;
        held.PointerSlot() = Bm->GetBlock(file, aReader, n, false, held.ReleaseSlot());
        return held;
    };
    auto write = [&](TkrBaseTransaction* aWriter, uint32_t aSeed) {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, aWriter, n, true, block.ReleaseSlot());
        test::FormatBlock(block.Get(), n, usable, aSeed);
    };
    // The answer for aHeld, checked against a new read.
    auto current = [&](TkrBaseTransaction* aReader, const TkrHeldBlock& aHeld) {
        const bool answer = Bm->HeldImageCurrent(file, aReader, n, aHeld.Release());
        EXPECT_EQ(answer, read(aReader).Get() == aHeld.Get());
        return answer;
    };

    TestTransaction t(Bm.get());
    TkrHeldBlock outside = read(nullptr);
    TkrHeldBlock committed = read(&t);
    EXPECT_TRUE(current(nullptr, outside));
    EXPECT_TRUE(current(&t, committed));
    write(&t, 4);  // t's first change makes its copy
    EXPECT_TRUE(current(nullptr, outside));
    EXPECT_FALSE(current(&t, committed));
    TkrHeldBlock copy = read(&t);
    EXPECT_TRUE(current(&t, copy));
    EXPECT_FALSE(current(nullptr, copy));
    write(&t, 5);  // changed again in place: the held copy shows it
    EXPECT_TRUE(current(&t, copy));
    EXPECT_TRUE(test::HasPattern(copy.Get(), n, usable, 5));
    t.StartNested(false);
    write(&t, 6);
    current(&t, copy);
    t.Rollback();  // the nested level
    current(&t, copy);
    EXPECT_TRUE(test::HasPattern(read(&t).Get(), n, usable, 5));
    {
        TestTransaction snapshot(Bm.get(), true);
        TkrHeldBlock seen = read(&snapshot);
        EXPECT_FALSE(Bm->HeldImageCurrent(file, &snapshot, n, seen.Release()));
        seen.Reset();
        snapshot.Rollback();
    }
    committed.Reset();
    copy.Reset();
    t.Commit();  // swaps new memory in under the reader outside
    EXPECT_FALSE(current(nullptr, outside));
    EXPECT_TRUE(test::HasPattern(outside.Get(), n, usable, 3));
    outside = read(nullptr);
    EXPECT_TRUE(current(nullptr, outside));
    EXPECT_TRUE(test::HasPattern(outside.Get(), n, usable, 5));
    // Another block, or nothing held, is never current.
    EXPECT_FALSE(Bm->HeldImageCurrent(file, nullptr, n + 1, outside.Release()));
    EXPECT_FALSE(Bm->HeldImageCurrent(file, nullptr, n, TkrReleaseMethod()));
}

// A held image's "current" answer is kept with it (its stamp) only while nothing the answer rests on
// changes. Each event below happens between two checks of a stamped image; the second check must answer
// as the check that looks the block up does (false for all but the nested levels' changes in place), and
// an image it calls current is the one a new read hands out.
TEST_F(BlockCacheTest, AStampedHeldImageIsLookedAtAgainAfterEveryChangeItRestsOn) {
    // The case's file, block and transaction.
    TkrBaseFile* file = nullptr;
    TkrBlockNumber n = 0;
    std::unique_ptr<TestTransaction> t;
    const auto read = [&](TkrBaseTransaction* aReader) {
        TkrHeldBlock held;
        held.PointerSlot() = Bm->GetBlock(file, aReader, n, false, held.ReleaseSlot());
        return held;
    };
    const auto write = [&](TkrBaseTransaction* aWriter, uint32_t aSeed) {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, aWriter, n, true, block.ReleaseSlot());
        test::FormatBlock(block.Get(), n, file->fiBlockSizeBytes, aSeed);
    };
    struct Case {
        const char* Name;
        // Who reads and what it holds: a reader outside or t, the committed image, or t's copy.
        enum { Outside, TCommitted, TCopy } Reader;
        std::function<void()> Event;
        bool Stale;
    };
    const std::vector<Case> cases{
        {"an eviction pass that finds the image held", Case::Outside,
         [&] {
             // First, while no other file is in the cache, and with the file's other blocks held too: the
             // pass withdraws their images and evicts none.
             TkrHeldBlock header, next;
             header.PointerSlot() = Bm->GetBlock(file, nullptr, 0, false, header.ReleaseSlot());
             next.PointerSlot() = Bm->GetBlock(file, nullptr, n + 1, false, next.ReleaseSlot());
             Bm->SetMaxRAM(0);
             Bm->bmRemoveExcessBlocks(true, true);
             Bm->SetMaxRAM(10);
         },
         true},
        {"another transaction's commit", Case::Outside,
         [&] {
             TestTransaction other(Bm.get());
             write(&other, 4);
             other.Commit();
         },
         true},
        {"the reader's first change of the block", Case::TCommitted, [&] { write(t.get(), 4); }, true},
        {"the block leaving the block table", Case::Outside, [&] { Bm->RemoveFile(file); }, true},
        {"the reader's rollback of its copy", Case::TCopy, [&] { t->Rollback(); }, true},
        {"the reader's commit of its copy", Case::TCopy, [&] { t->Commit(); }, true},
        {"the copy discarded", Case::TCopy, [&] { Bm->DiscardBlock(file, n, t.get()); }, true},
        {"the reader joining a write-through file", Case::TCopy,
         [&] {
             TkrBaseFile* other = CreateTable("stampwt.kr1");
             other->fiAttributes |= krFileAttr(krfaTransWriteThrough);
             const TkrBlockNumber m = AppendBlocks(other, 1, 3)[0];
             TkrHeldBlock block;
             block.PointerSlot() = Bm->GetBlock(other, t.get(), m, true, block.ReleaseSlot());
         },
         true},
        {"a nested level's change in place", Case::TCopy,
         [&] {
             t->StartNested(false);
             write(t.get(), 6);
         },
         false},
        {"a nested level's change rolled back", Case::TCopy,
         [&] {
             t->StartNested(false);
             write(t.get(), 6);
             t->Rollback();
         },
         false},
    };
    int fileNumber = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.Name);
        const std::string name = "stamp" + std::to_string(++fileNumber) + ".kr1";
        file = CreateTable(name.c_str());
        n = AppendBlocks(file, 2, 3)[0];
        t = std::make_unique<TestTransaction>(Bm.get());
        if (tc.Reader == Case::TCopy) write(t.get(), 5);
        TkrBaseTransaction* reader = tc.Reader == Case::Outside ? nullptr : t.get();
        TkrHeldBlock held = read(reader);
        ASSERT_TRUE(Bm->HeldImageCurrent(file, reader, n, held));
        ASSERT_NE(0, held.Stamp().Shard);
        ASSERT_TRUE(Bm->HeldImageCurrent(file, reader, n, held));
        tc.Event();
        const bool looked = Bm->HeldImageCurrent(file, reader, n, held.Release());
        EXPECT_EQ(looked, Bm->HeldImageCurrent(file, reader, n, held));
        EXPECT_EQ(!tc.Stale, looked);
        if (looked) {
            EXPECT_EQ(held.Get(), read(reader).Get());
        }
        held.Reset();
        while (!t->Finished) t->Rollback();
    }
}

// A check made while a change of the shard's images is under way answers, but keeps no stamp: the count it
// read is odd.
TEST_F(BlockCacheTest, ACheckDuringAChangeKeepsNoStamp) {
    TkrBaseFile* file = CreateTable("odd.kr1");
    const TkrBlockNumber n = AppendBlocks(file, 1, 3)[0];
    TkrHeldBlock held;
    held.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.ReleaseSlot());
    TkrCacheShard& shard = Bm->ShardFor(file, n);
    {
        TkrCacheShardLock guard(*Bm, shard);
        shard.ImagesChanging();
        EXPECT_TRUE(Bm->HeldImageCurrent(file, nullptr, n, held));
        EXPECT_EQ(0, held.Stamp().Shard);
        shard.ImagesChanged();
    }
    EXPECT_TRUE(Bm->HeldImageCurrent(file, nullptr, n, held));
    EXPECT_NE(0, held.Stamp().Shard);
}

// A reader that keeps checking a held image while another thread commits new contents of the block never
// reads contents older than a commit it knows has ended: the writer announces each commit after it, and
// whatever image the reader's check lets it keep reading carries that commit or a later one.
TEST_F(BlockCacheTest, AHeldImageIsNeverKeptPastACommitTheReaderKnowsOf) {
    TkrBaseFile* file = CreateTable("race.kr1");
    const TkrBlockNumber n = AppendBlocks(file, 1, 3)[0];
    const auto commit = [&](uint32_t aSeed) {
        TestTransaction t(Bm.get());
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, &t, n, true, block.ReleaseSlot());
        krPutU32(block.Bytes(), 16, aSeed);
        block.Reset();
        t.Commit();
    };
    commit(0);
    std::atomic<uint32_t> committed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t seed = 1; seed <= 5000; ++seed) {
            commit(seed);
            committed.store(seed, std::memory_order_release);
        }
        stop.store(true);
    });
    TkrHeldBlock held;
    uint64_t kept = 0, checks = 0;
    while (!stop.load()) {
        const uint32_t known = committed.load(std::memory_order_acquire);
        if (held && Bm->HeldImageCurrent(file, nullptr, n, held)) {
            ++kept;
        } else {
            held.Reset();
            held.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.ReleaseSlot());
        }
        ++checks;
        const uint32_t seen = krGetU32(held.Bytes(), 16);
        if (seen < known) {
            ADD_FAILURE() << "read " << seen << " after commit " << known << " ended";
            break;
        }
    }
    writer.join();
    EXPECT_GT(kept, 0u);
    EXPECT_GT(checks, kept);
}

}  // namespace
}  // namespace kr
