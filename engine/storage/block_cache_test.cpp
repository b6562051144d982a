#include "engine/storage/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/cache_test_support.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace kr {
namespace {

using test::CacheFixture;
using test::Held;
using test::TestTransaction;

class BlockCacheTest : public CacheFixture {
  protected:
    ~BlockCacheTest() override { TkrBufferManager::SetMemoryStatusSource(nullptr); }

    // Writes aCount new blocks with the pattern of aSeed in aTransaction (uncommitted) and answers them.
    std::vector<TkrBlockNumber> WriteNewBlocks(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                               uint32_t aCount, uint32_t aSeed) {
        TkrBlockAccess access(aFile, nullptr, u"", 0);
        auto header = access.HeaderAccess(aTransaction, true);
        std::vector<TkrBlockNumber> numbers;
        for (uint32_t i = 0; i < aCount; ++i) {
            Held block;
            block.Block = header->GetNewBlock(aTransaction, 1, block.Release);
            const TkrBlockNumber number = krBlockNumberOf(block.Block);
            test::FormatBlock(block.Block, number, aFile->fiBlockSizeBytes, aSeed);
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
    const std::vector<std::u16string> expected{u"AWE Edition",
                                               u"Block Cache Available",
                                               u"Block Cache Used",
                                               u"Block Cache Miss",
                                               u"Block Cache Hit ",
                                               u"Block Cache Eviction ",
                                               u"Transactions Commited",
                                               u"Transactions Commited Nested",
                                               u"Transactions Rolledback",
                                               u"Transactions Rolledback Nested",
                                               u"Transactions Deadlocked",
                                               u"Transactions Corrupted",
                                               u"Blocks Read",
                                               u"Blocks Written",
                                               u"Temporary Storage Total Size",
                                               u"Temporary Storage Used Size",
                                               u"Temporary Storage Total Written",
                                               u"Temporary Storage Total Read"};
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

TEST_F(BlockCacheTest, ReferencedBlocksAreNeverEvicted) {
    TkrBaseFile* file = CreateTable("refs.kr1");
    const auto numbers = AppendBlocks(file, 40, 2);
    Held held;
    held.Block = Bm->GetBlock(file, nullptr, numbers[0], false, held.Release);
    TkrReadOnlyBlock* block = file->LookupBlock(numbers[0]);
    ASSERT_NE(nullptr, block);
    Bm->SetMaxRAM(0);  // everything is in excess
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_EQ(block, file->LookupBlock(numbers[0]));
    EXPECT_TRUE(test::HasPattern(held.Block, numbers[0], file->fiBlockSizeBytes, 2));
    EXPECT_EQ(nullptr, file->LookupBlock(numbers[1]));  // unreferenced blocks went
    held.Reset();
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_EQ(nullptr, file->LookupBlock(numbers[0]));
    EXPECT_TRUE(BlockHasPattern(file, numbers[0], 2));  // read again from the file
}

// A pass that could free nothing is not repeated unforced within a second; a forced one runs.
TEST_F(BlockCacheTest, UnforcedPassesAreRateLimitedAfterAFruitlessOne) {
    TkrBaseFile* file = CreateTable("rate.kr1");
    const auto numbers = AppendBlocks(file, 3, 2);
    std::vector<std::unique_ptr<Held>> held;
    for (TkrBlockNumber n : numbers) {
        held.push_back(std::make_unique<Held>());
        held.back()->Block = Bm->GetBlock(file, nullptr, n, false, held.back()->Release);
    }
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(false, false);  // only held blocks (and block 0) are left
    const int32_t resident = Bm->ResidentPages(cbsMapped);
    held.clear();
    Bm->bmRemoveExcessBlocks(false, false);
    EXPECT_EQ(resident, Bm->ResidentPages(cbsMapped));
    Bm->bmRemoveExcessBlocks(true, false);
    EXPECT_EQ(0, Bm->ResidentPages(cbsMapped));
}

// A file whose reads wait at a gate and then fail.
class GatedFile : public TkrPositionalPosixFile {
  public:
    void ReadBlock(TkrReadOnlyBlock* aBlock) override {
        if (Gate.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("gate");
        ++Reads;
        TkrPositionalPosixFile::ReadBlock(aBlock);
    }
    std::shared_future<void> Gate;
    std::atomic<int> Reads{0};
};

TEST_F(BlockCacheTest, FailedReadLeavesNoBlockBehindAndWakesWaiters) {
    TkrBaseFile* table = CreateTable("gated.kr1");
    CloseTable(table);
    auto owned = std::make_unique<GatedFile>();
    GatedFile* file = owned.get();
    file->fiName = Folder / "gated.kr1";
    file->fiPath = Folder.Path() / "";
    file->fiBufMgr = Bm.get();
    std::promise<void> gate;
    file->Gate = gate.get_future().share();
    gate.set_value();  // the header reads straight through
    file->OpenFile(omReadWrite, smShared, false, false);
    Files.push_back(std::move(owned));
    {
        Held header;
        bool readOnly = false;
        ASSERT_EQ(0u, Bm->AddFile(file, nullptr, {}, false, header.Release, header.Block, readOnly));
    }
    std::promise<void> gate2;
    file->Gate = gate2.get_future().share();
    file->Reads = 0;
    const int32_t inUse = Bm->InUseCount();

    // Block 9 lies beyond the end of the file: its read fails.
    auto read = [&] {
        try {
            Held b;
            b.Block = Bm->GetBlock(file, nullptr, 9, false, b.Release);
            return 0u;
        } catch (const EkrBaseException& e) {
            return e.GetErrorCode();
        }
    };
    auto first = std::async(std::launch::async, read);
    // Wait until the first reader is inside its read, then start a second one that must wait for it.
    for (int i = 0; i < 1000 && file->LookupBlock(9) == nullptr; ++i) os::Sleep(1);
    auto second = std::async(std::launch::async, read);
    for (int i = 0; i < 1000; ++i) {
        Bm->Lock();
        TkrReadOnlyBlock* block = file->LookupBlock(9);
        const bool waiting = block != nullptr && block->robWaiting > 0;
        Bm->Unlock();
        if (waiting) break;
        os::Sleep(1);
    }
    gate2.set_value();
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10)));
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(DBIERR_READERR, first.get());
    EXPECT_EQ(DBIERR_READERR, second.get());
    EXPECT_EQ(2, file->Reads.load());
    EXPECT_EQ(nullptr, file->LookupBlock(9));
    EXPECT_EQ(inUse, Bm->InUseCount());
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

// Readers on several threads take hits without the lock while another thread keeps evicting: every
// image they get is the right block, whole.
TEST_F(BlockCacheTest, LockFreeHitsStayCorrectUnderConcurrentEviction) {
    TkrBaseFile* file = CreateTable("race.kr1");
    const auto numbers = AppendBlocks(file, 200, 6);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int64_t> reads{0};
    auto reader = [&](unsigned aSeed) {
        std::mt19937 random(aSeed);
        while (!stop.load()) {
            const TkrBlockNumber n = numbers[random() % numbers.size()];
            Held b;
            b.Block = Bm->GetBlock(file, nullptr, n, false, b.Release);
            if (!test::HasPattern(b.Block, n, file->fiBlockSizeBytes, 6)) ++bad;
            ++reads;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back(reader, i + 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int round = 0;
    while (std::chrono::steady_clock::now() < end) {
        Bm->SetMaxRAM(++round % 2 == 0 ? 0 : 10);
        Bm->bmRemoveExcessBlocks(true, true);
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(reads.load(), 1000);
    EXPECT_GT(Bm->HitCount(cbsMapped), 0);
    EXPECT_GT(Bm->EvictCount(cbsMapped), 0);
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

}  // namespace
}  // namespace kr
