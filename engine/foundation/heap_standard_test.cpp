#include "engine/foundation/heap_standard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/command_line.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/heap_bitmap.h"
#include "engine/foundation/heap_blocks.h"
#include "engine/foundation/heap_chunks.h"
#include "engine/foundation/heap_large.h"
#include "engine/foundation/heap_pools.h"
#include "platform/exceptions.h"

// These tests call the standard heap's table directly, so they exercise it in every build (sanitizer
// builds install the checked heap as the process heap).
namespace kr {
namespace {

using namespace heap;

const TkrMemoryManagerTable& Std() { return krStandardHeapTable(); }

bool IsAligned(const void* aP, uintptr_t aAlignment) {
    return (reinterpret_cast<uintptr_t>(aP) & (aAlignment - 1)) == 0;
}

// The whole pages from aFrom (rounded up) to aEnd, and how many of them are resident.
struct PageCount {
    int pages = 0;
    int resident = 0;
};
PageCount CountPages(uintptr_t aFrom, uintptr_t aEnd) {
    PageCount count;
    for (uintptr_t page = (aFrom + 4095) & ~uintptr_t{4095}; page + 4096 <= aEnd; page += 4096) {
        unsigned char v = 0;
        EXPECT_EQ(mincore(reinterpret_cast<void*>(page), 4096, &v), 0);
        ++count.pages;
        count.resident += v & 1;
    }
    return count;
}

TEST(HeapSizeClasses, ClassOfSizeAtTheBoundaries) {
    const struct {
        std::size_t size;
        int itemSize;  // 0: served by a large block
    } cases[] = {{1, 8},       {8, 8},         {9, 16},        {17, 32},       {64, 64},     {65, 96},
                 {96, 96},     {97, 128},      {1024, 1024},   {1025, 1280},   {3840, 3840}, {3841, 4064},
                 {4065, 4352}, {21825, 32736}, {32735, 32736}, {32736, 32736}, {32737, 0},   {0, 0}};
    for (const auto& c : cases) {
        const int cls = krSizeClassOf(c.size);
        if (c.itemSize == 0) {
            EXPECT_EQ(cls, -1) << c.size;
            continue;
        }
        {
            ASSERT_GE(cls, 0) << c.size;
            EXPECT_EQ(static_cast<int>(krSizeClassSizes[cls]), c.itemSize) << c.size;
        }
    }
    // Every class boundary above 64 is a multiple of 32, so the 32-byte lookup table is exact.
    for (int i = 0; i < kSizeClasses; ++i)
        if (krSizeClassSizes[i] > 64) {
            EXPECT_EQ(krSizeClassSizes[i] % 32, 0u);
        }
}

TEST(HeapSizeClasses, PoolGeometry) {
    const struct {
        uint32_t requested, item, header, items;
    } cases[] = {{8, 8, 1072, 8057}, {4, 4, 2096, 15859}, {100, 112, 128, 583}, {32736, 32736, 64, 1}};
    for (const auto& c : cases) {
        const TkrPoolGeometry g = krPoolGeometry(c.requested);
        EXPECT_EQ(g.itemSize, c.item) << c.requested;
        EXPECT_EQ(g.headerSize, c.header) << c.requested;
        EXPECT_EQ(g.itemsPerBlock, c.items) << c.requested;
        EXPECT_LE(g.headerSize + g.itemsPerBlock * g.itemSize, 65535u);
    }
}

TEST(HeapBitmap, TwoLevelOperations) {
    TkrBitmap b;
    krBitmapClear(b);
    EXPECT_EQ(krBitmapFindMSB(b), -1);
    EXPECT_TRUE(krBitmapSet(b, 3));
    EXPECT_TRUE(krBitmapSet(b, 700));
    EXPECT_FALSE(krBitmapSet(b, 700));
    EXPECT_EQ(krBitmapFindMSB(b), 700);
    EXPECT_EQ(krBitmapResetLowest(b), 3);
    bool emptied = true;
    EXPECT_EQ(krBitmapResetMSBCascade(b, emptied), 700);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(krBitmapResetMSB(b), -1);
    bool filled = false;
    EXPECT_TRUE(krBitmapSetCascade(b, 1023, filled));
    EXPECT_TRUE(filled);
    EXPECT_TRUE(krBitmapSetCascade(b, 0, filled));
    EXPECT_FALSE(filled);
    // The "full" summary follows words that become all ones.
    for (int i = 32; i < 64; ++i) krBitmapSet(b, i);
    EXPECT_EQ(b.words[1], 2u);
    TkrBitmap target;
    krBitmapClear(target);
    krBitmapMoveOr(b, target);
    EXPECT_TRUE(krBitmapIsEmpty(b));
    EXPECT_EQ(target.words[1], 2u);
    EXPECT_EQ(krBitmapFindMSB(target), 1023);
    EXPECT_TRUE(krBitmapComplement(target, 1023));
    EXPECT_EQ(krBitmapFindMSB(target), 63);
}

TEST(StandardHeap, RequestsGoToTheirClassOrToLargeBlocks) {
    const struct {
        std::size_t size;
        int itemSize;
    } cases[] = {{1, 8}, {65, 96}, {3841, 4064}, {32735, 32736}};
    for (const auto& c : cases) {
        void* p = Std().GetMem(c.size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, c.size);
        EXPECT_EQ(static_cast<int>(krSizeClassSizes[krPoolClassOfItem(p)]), c.itemSize) << c.size;
        EXPECT_EQ(Std().FreeMem(p), 0);
    }
    void* large = Std().GetMem(32736);
    ASSERT_NE(large, nullptr);
    EXPECT_TRUE(IsAligned(large, 65536));
    const TkrLargeBlockRecord* record = krLargeBlockRecord(large);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, 32736u);
    EXPECT_EQ(record->base, reinterpret_cast<uint64_t>(large));
    std::memset(large, 1, 32736);
    EXPECT_EQ(Std().FreeMem(large), 0);
    EXPECT_EQ(krLargeBlockRecord(large), nullptr);
}

TEST(StandardHeap, ForeignAndStalePointersAreRefused) {
    // A pool item and an item of the blocks the larger classes share (where 256 bytes in is where another
    // item could start).
    const struct {
        std::size_t size;
        std::size_t inside[2];
    } cases[] = {{100, {8, 16}}, {3000, {16, 256}}};
    for (const auto& c : cases) {
        char* p = static_cast<char*>(Std().GetMem(c.size));
        for (std::size_t offset : c.inside)
            EXPECT_EQ(Std().FreeMem(p + offset), 1) << c.size << "+" << offset;
        EXPECT_EQ(Std().FreeMem(p), 0);
        EXPECT_EQ(Std().FreeMem(p), 1) << c.size;  // second free
    }
    int onStack = 0;
    EXPECT_EQ(Std().FreeMem(&onStack), 1);
    std::vector<char> fromElsewhere(64);
    EXPECT_EQ(Std().FreeMem(fromElsewhere.data()), 1);
    void* large = Std().GetMem(100000);
    EXPECT_EQ(Std().FreeMem(static_cast<char*>(large) + 65536), 1);
    EXPECT_EQ(Std().FreeMem(large), 0);
    EXPECT_EQ(Std().FreeMem(large), 1);
    EXPECT_THROW(Std().ReallocMem(&onStack, 10), os::EInvalidPointer);
    EXPECT_THROW(Std().ReallocMem(large, 10), os::EInvalidPointer);
}

TEST(StandardHeap, PoolItemResizeKeepsSlackAndShrinksOnlyBelowAThirtySecond) {
    char* p = static_cast<char*>(Std().GetMem(100));
    EXPECT_EQ(krSizeClassSizes[krPoolClassOfItem(p)], 128u);
    std::memset(p, 7, 100);
    EXPECT_EQ(Std().ReallocMem(p, 120), p);
    char* grown = static_cast<char*>(Std().ReallocMem(p, 129));  // asks for 516 bytes
    EXPECT_EQ(krSizeClassSizes[krPoolClassOfItem(grown)], 544u);
    EXPECT_EQ(grown[99], 7);
    EXPECT_EQ(Std().ReallocMem(grown, 18), grown);                 // 18 x 32 > 544
    char* small = static_cast<char*>(Std().ReallocMem(grown, 4));  // 4 x 32 <= 544
    EXPECT_EQ(krSizeClassSizes[krPoolClassOfItem(small)], 8u);
    EXPECT_EQ(small[3], 7);
    EXPECT_EQ(Std().FreeMem(small), 0);
}

TEST(StandardHeap, LargeBlocksGrowInTheirReservation) {
    char* p = static_cast<char*>(Std().GetMem(100000));
    for (int i = 0; i < 100000; i += 4096) p[i] = static_cast<char>(i / 4096);
    EXPECT_EQ(Std().ReallocMem(p, 100100), p);  // 25 pages either way
    EXPECT_EQ(krLargeBlockRecord(p)->size, 100100u);
    char* q = static_cast<char*>(Std().ReallocMem(p, 200000));
    const TkrLargeBlockRecord* r = krLargeBlockRecord(q);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->section, 0u);
    EXPECT_EQ(r->mappedUnits, 4u);
    EXPECT_EQ(r->sectionUnits, 8u);
    EXPECT_EQ(r->resizeCount, 1u);
    for (int i = 0; i < 100000; i += 4096) ASSERT_EQ(q[i], static_cast<char>(i / 4096));
    EXPECT_EQ(Std().ReallocMem(q, 250000), q);  // within the 4 units: pages committed in place
    EXPECT_EQ(Std().ReallocMem(q, 500000), q);  // 8 units: the reservation grows the view
    r = krLargeBlockRecord(q);
    EXPECT_EQ(r->mappedUnits, 8u);
    std::memset(q, 3, 500000);
    EXPECT_EQ(krLargeBlockRecord(q)->size, 500000u);
    char* moved = static_cast<char*>(Std().ReallocMem(q, 600000));  // beyond 8 units: moves
    EXPECT_EQ(moved[499999], 3);
    char* shrunk = static_cast<char*>(Std().ReallocMem(moved, 40000));  // under an eighth: moves
    EXPECT_EQ(shrunk[39999], 3);
    EXPECT_EQ(Std().FreeMem(shrunk), 0);
}

TEST(StandardHeap, LowMemoryLiesBelowFourGigabytes) {
    std::vector<void*> blocks;
    for (std::size_t size : {1, 100, 5000, 32735}) {
        void* p = Std().GetLowMem(size);
        ASSERT_NE(p, nullptr);
        EXPECT_LT(reinterpret_cast<uintptr_t>(p) + size, uint64_t{1} << 32);
        std::memset(p, 1, size);
        blocks.push_back(p);
    }
    EXPECT_EQ(Std().GetLowMem(32736), nullptr);
    // Items of the two sets wait in caches of their own: a low request never gets an ordinary item back.
    for (std::size_t size : {16, 100, 5000}) {
        std::vector<void*> ordinary;
        for (int i = 0; i < 40; ++i) ordinary.push_back(Std().GetMem(size));
        for (void* p : ordinary) ASSERT_EQ(Std().FreeMem(p), 0);
        for (int i = 0; i < 80; ++i) {
            void* p = Std().GetLowMem(size);
            ASSERT_NE(p, nullptr);
            ASSERT_LT(reinterpret_cast<uintptr_t>(p) + size, uint64_t{1} << 32) << size;
            ASSERT_EQ(std::count(ordinary.begin(), ordinary.end(), p), 0) << size;
            std::memset(p, 2, size);
            ASSERT_EQ(Std().FreeMem(p), 0);
        }
    }
    void* grown = Std().ReallocMem(blocks[0], 2000);  // stays in the low set
    EXPECT_LT(reinterpret_cast<uintptr_t>(grown), uint64_t{1} << 32);
    blocks[0] = grown;
    for (void* p : blocks) EXPECT_EQ(Std().FreeMem(p), 0);
}

TEST(StandardHeap, BlockTypesRefuseDoubleAndMisdirectedReleases) {
    for (int i = 0; i < 6; ++i) {
        void* block = Std().BlockPoolAllocate(Std().BlockPools[i], false);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(IsAligned(block, krBlockPoolSizes[i]));
        std::memset(block, 0x33, krBlockPoolSizes[i]);
        const int other = i == 0 ? 1 : 0;
        EXPECT_FALSE(Std().BlockPoolDispose(Std().BlockPools[other], block));
        EXPECT_TRUE(Std().BlockPoolDispose(Std().BlockPools[i], block));
        EXPECT_FALSE(Std().BlockPoolDispose(Std().BlockPools[i], block));
    }
    TkrMapableBlockHandle handle = Std().MappingBlockAllocate(2, false);
    EXPECT_EQ(Std().MappingBlockMap(handle), static_cast<void*>(handle));
    EXPECT_TRUE(Std().MappingBlockDispose(handle));
    EXPECT_FALSE(Std().MappingBlockDispose(handle));
}

// The flags the system shows for the mapping that holds aAddress ("hg": huge-page advice, "nh": none).
std::string VmFlagsOf(const void* aAddress) {
    const auto address = reinterpret_cast<uintptr_t>(aAddress);
    std::ifstream maps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') > line.find('-'))
            inside = from <= address && address < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8);
    }
    return {};
}
bool HasHugePageAdvice(const void* aAddress) { return VmFlagsOf(aAddress).find(" hg") != std::string::npos; }

// The cache's blocks (mapping blocks) come from chunks with huge-page advice, so that filling the cache
// takes one page fault per 2 MB; a chunk gives the advice up when its blocks have gone and the cleanup
// took it back, so that other memory it serves later is not gathered into huge pages.
TEST(StandardHeap, MappingBlocksHaveHugePagesUntilTheirChunkGoesBack) {
    krStartHeapCleanupThread();
    Std().ForceCleanup();
    std::vector<TkrMapableBlockHandle> handles;
    const void* huge = nullptr;
    // Earlier tests may have left chunks with free blocks of the type: the blocks fill those first.
    for (int i = 0; i < 8192 && huge == nullptr; ++i) {
        handles.push_back(Std().MappingBlockAllocate(0, false));
        ASSERT_NE(handles.back(), nullptr);
        if (i % 256 == 255 && HasHugePageAdvice(handles.back())) huge = handles.back();
    }
    ASSERT_NE(huge, nullptr);
    std::memset(const_cast<void*>(huge), 0x44, 4096);
    for (TkrMapableBlockHandle handle : handles) EXPECT_TRUE(Std().MappingBlockDispose(handle));
    Std().ForceCleanup();
    Std().ForceCleanup();
    EXPECT_FALSE(HasHugePageAdvice(huge)) << VmFlagsOf(huge);
    // Ordinary blocks of the type from a fresh chunk have no advice.
    std::vector<void*> blocks;
    for (int i = 0; i < 2048; ++i) blocks.push_back(Std().BlockPoolAllocate(Std().BlockPools[0], false));
    for (void* block : blocks) {
        EXPECT_FALSE(HasHugePageAdvice(block));
        EXPECT_TRUE(Std().BlockPoolDispose(Std().BlockPools[0], block));
    }
}

// A fresh chunk for memory used whole (the cache's blocks) is made ahead on the cleanup thread, its pages
// in, so that the allocation that needs one does not wait for the system to clear them; a forced cleanup
// gives a chunk made ahead back, pages and all.
TEST(StandardHeap, FreshChunksOfMappingBlocksAreMadeAheadWithTheirPagesIn) {
    krStartHeapCleanupThread();
    const auto resident = [](TkrMapableBlockHandle aHandle) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(aHandle);
        return CountPages(at, at + kChunkSize).resident == static_cast<int>(kChunkSize / 4096);
    };
    // Mapping blocks of 4 MB (a chunk each) until one comes with its pages in, waiting a little between them
    // for the thread; answers whether one did. The blocks go back after.
    const auto madeAhead = [&] {
        std::vector<TkrMapableBlockHandle> handles;
        bool found = false;
        for (int i = 0; i < 100 && !found; ++i) {
            handles.push_back(Std().MappingBlockAllocate(5, false));
            if (handles.back() == nullptr) break;
            found = i > 0 && resident(handles.back());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (TkrMapableBlockHandle handle : handles) {
            if (handle != nullptr) {
                EXPECT_TRUE(Std().MappingBlockDispose(handle));
            }
        }
        return found;
    };
    EXPECT_TRUE(madeAhead());
    // The chunk made ahead after the last block went back with the forced cleanup.
    Std().ForceCleanup();
    TkrMapableBlockHandle fresh = Std().MappingBlockAllocate(5, false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(resident(fresh));
    EXPECT_TRUE(Std().MappingBlockDispose(fresh));

    // A forked child has no cleanup thread: its allocations take fresh chunks themselves, and asking the
    // parent's thread (whose waits it inherited) for one hangs nothing.
    const pid_t child = ::fork();
    if (child == 0) {
        bool fine = true;
        for (int i = 0; i < 3 && fine; ++i) {
            TkrMapableBlockHandle handle = Std().MappingBlockAllocate(5, false);
            fine = handle != nullptr && Std().MappingBlockDispose(handle);
        }
        ::_exit(fine ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Std().ForceCleanup();
}

// Blocks that stay free give their pages back at the cleanup while their chunk stays in use (the cache's
// pages, which come and go one by one); blocks in use keep theirs and their contents, and a block given
// back serves the next allocation as any other.
TEST(StandardHeap, CleanupReleasesThePagesOfFreeBlocksInAChunkInUse) {
    krStartHeapCleanupThread();
    for (int type : {0, 2}) {
        SCOPED_TRACE(type);
        const std::size_t size = krBlockPoolSizes[type];
        std::vector<unsigned char*> blocks(1536);
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = static_cast<unsigned char*>(Std().BlockPoolAllocate(Std().BlockPools[type], false));
            ASSERT_NE(blocks[i], nullptr);
            std::memset(blocks[i], static_cast<int>(i % 251) + 1, size);
        }
        // Every other block goes, and a run of 100.
        auto freed = [](size_t i) { return i % 2 == 1 || (i >= 300 && i < 400); };
        for (size_t i = 0; i < blocks.size(); ++i)
            if (freed(i)) {
                EXPECT_TRUE(Std().BlockPoolDispose(Std().BlockPools[type], blocks[i]));
            }
        Std().ForceCleanup();
        int stillResident = 0, keptGone = 0, damaged = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const auto from = reinterpret_cast<uintptr_t>(blocks[i]);
            const PageCount pages = CountPages(from, from + size);
            if (freed(i)) {
                stillResident += pages.resident;
            } else {
                keptGone += pages.pages - pages.resident;
                if (blocks[i][0] != i % 251 + 1 || blocks[i][size - 1] != i % 251 + 1) ++damaged;
            }
        }
        EXPECT_EQ(0, stillResident);
        EXPECT_EQ(0, keptGone);
        EXPECT_EQ(0, damaged);
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (freed(i)) {
                blocks[i] =
                    static_cast<unsigned char*>(Std().BlockPoolAllocate(Std().BlockPools[type], false));
                ASSERT_NE(blocks[i], nullptr);
                std::memset(blocks[i], 7, size);
            }
        }
        for (unsigned char* p : blocks) EXPECT_TRUE(Std().BlockPoolDispose(Std().BlockPools[type], p));
    }
}

// Blocks taken and given back on other threads while the cleanup gives the pages of free blocks back:
// no block in use loses a byte (a page given back while its block is in use reads as zeros).
TEST(StandardHeap, BlocksInUseKeepTheirPagesWhileTheCleanupReleasesFreeOnes) {
    krStartHeapCleanupThread();
    TkrBlockPoolCommitted* pool = Std().BlockPools[0];
    // Chunks with free blocks that stay free.
    std::vector<void*> base(2048);
    for (void*& p : base) p = Std().BlockPoolAllocate(pool, false);
    for (size_t i = 1; i < base.size(); i += 2) Std().BlockPoolDispose(pool, base[i]);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto worker = [&](int aSelf) {
        std::vector<unsigned char*> held(64);
        std::vector<unsigned char> marks(held.size());
        for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            for (size_t i = round % 2; i < held.size(); i += 2) {
                if (held[i] != nullptr) {
                    if (held[i][0] != marks[i] || held[i][4095] != marks[i]) ++bad;
                    if (!Std().BlockPoolDispose(pool, held[i])) ++bad;
                }
                held[i] = static_cast<unsigned char*>(Std().BlockPoolAllocate(pool, false));
                marks[i] = static_cast<unsigned char>(aSelf * 64 + round + 1) | 1;
                std::memset(held[i], marks[i], 4096);
            }
            std::this_thread::yield();
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i][0] != marks[i] || held[i][4095] != marks[i]) ++bad;
            Std().BlockPoolDispose(pool, held[i]);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < until) Std().ForceCleanup();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (size_t i = 0; i < base.size(); i += 2) Std().BlockPoolDispose(pool, base[i]);
}

TEST(StandardHeap, ItemsFreedOnOtherThreadsStayIntact) {
    constexpr int kThreads = 8, kRounds = 20000;
    struct Mailbox {
        std::mutex lock;
        std::vector<std::pair<unsigned char*, std::size_t>> items;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<int> bad{0};
    auto body = [&](int aSelf) {
        uint32_t seed = 12345u + static_cast<uint32_t>(aSelf);
        for (int round = 0; round < kRounds; ++round) {
            seed = seed * 1103515245u + 12345u;
            // A quarter of 16 to 4,096 bytes, an eighth of the 8-byte class (whose cached items are
            // marked apart), the rest 32 to 256 bytes.
            const uint32_t pick = (seed >> 8) % 8;
            const std::size_t size = pick < 2    ? 16 + (seed >> 12) % 4081
                                     : pick == 2 ? 1 + (seed >> 12) % 8
                                                 : 32 + (seed >> 12) % 225;
            auto* p = static_cast<unsigned char*>(Std().GetMem(size));
            if (p == nullptr) {
                ++bad;
                continue;
            }
            std::memset(p, static_cast<int>(size & 0xFF), size);
            Mailbox& box = boxes[(aSelf + 1 + round % (kThreads - 1)) % kThreads];
            {
                std::lock_guard guard(box.lock);
                box.items.emplace_back(p, size);
            }
            std::vector<std::pair<unsigned char*, std::size_t>> mine;
            {
                std::lock_guard guard(boxes[aSelf].lock);
                mine.swap(boxes[aSelf].items);
            }
            for (auto [item, itemSize] : mine) {
                if (item[0] != (itemSize & 0xFF) || item[itemSize - 1] != (itemSize & 0xFF)) ++bad;
                if (Std().FreeMem(item) != 0) ++bad;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& t : threads) t.join();
    for (auto& box : boxes)
        for (auto [item, itemSize] : box.items) EXPECT_EQ(Std().FreeMem(item), 0);
    EXPECT_EQ(bad.load(), 0);
}

TEST(StandardHeap, CleanupGivesMemoryBackToTheSystem) {
    krStartHeapCleanupThread();
    const uint64_t ticks = krHeapCleanupTicks();
    // 32 MB of 256-byte items, allocated and freed on a thread that then ends. The status is taken while
    // the items live: the cleanup thread may give memory back as soon as they are freed.
    TkrHeapStatus full;
    std::thread([&] {
        std::vector<void*> items(131072);
        for (auto& p : items) {
            p = Std().GetMem(256);
            std::memset(p, 1, 256);
        }
        Std().GetHeapStatus(full);
        for (auto p : items) Std().FreeMem(p);
    }).join();
    Std().ForceCleanup();
    TkrHeapStatus after;
    Std().GetHeapStatus(after);
    EXPECT_GE(full.TotalCommitted, after.TotalCommitted + (30u << 20));
    // The cleanup thread also runs by itself, every 500 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (krHeapCleanupTicks() < ticks + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(krHeapCleanupTicks(), ticks + 3);
}

// The items of aFreed that lie in other blocks than aKeep's and aLive's have their pages released;
// aKeep's stay.
void CheckFreedPagesReleased(const std::vector<unsigned char*>& aFreed, void* aKeep,
                             const std::vector<void*>& aLive) {
    auto resident = [](const void* aP) {
        unsigned char v = 0;
        void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(aP) & ~uintptr_t{4095});
        return mincore(page, 4096, &v) == 0 && (v & 1) != 0;
    };
    auto blockOf = [](const void* aP) { return reinterpret_cast<uintptr_t>(aP) & ~(kPoolBlockSize - 1); };
    std::set<uintptr_t> inUse{blockOf(aKeep)};
    for (const void* p : aLive) inUse.insert(blockOf(p));
    int checked = 0, stillResident = 0;
    for (auto p : aFreed) {
        if (inUse.count(blockOf(p)) != 0) continue;
        ++checked;
        if (resident(p + 768)) ++stillResident;
    }
    EXPECT_GT(checked, 300);
    EXPECT_EQ(stillResident, 0);
    EXPECT_TRUE(resident(aKeep));
    EXPECT_EQ(Std().FreeMem(aKeep), 0);
}

// Blocks given back by the cleanup return their pages at once, also while their chunk stays in use. Items
// freed on a thread of another arena wait on their block until the cleanup takes them in.
//
// The classes of this size share their blocks, and blocks that earlier tests left partly in use (a
// machine with few processors has few arenas, so all threads meet in them) would take some of the items
// and keep their pages: fillers, allocated first on the same thread and kept meanwhile, take up that
// room, so that the items fill blocks of their own.
TEST(StandardHeap, CleanupReleasesThePagesOfFreedBlocks) {
    krStartHeapCleanupThread();
    for (bool onAnotherThread : {false, true}) {
        SCOPED_TRACE(onAnotherThread ? "freed on another thread" : "freed where allocated");
        void* keep = nullptr;
        std::vector<void*> fillers(2000);
        std::vector<unsigned char*> freed(400);
        std::thread([&] {
            for (auto& p : fillers) p = Std().GetMem(1536);
            for (auto& p : freed) {
                p = static_cast<unsigned char*>(Std().GetMem(1536));
                std::memset(p, 1, 1536);
            }
            keep = Std().GetMem(1536);  // the last block stays in use
            if (!onAnotherThread)
                for (auto p : freed) Std().FreeMem(p);
        }).join();
        if (onAnotherThread)
            std::thread([&] {
                Std().FreeMem(Std().GetMem(1536));  // the thread has a cache and an arena of its own
                for (auto p : freed) EXPECT_EQ(Std().FreeMem(p), 0);
                EXPECT_EQ(Std().FreeMem(freed[7]), 1);  // waiting in this thread's cache
            }).join();
        EXPECT_EQ(Std().FreeMem(freed[5]), 1);  // waiting on its block or back in it
        Std().ForceCleanup();
        CheckFreedPagesReleased(freed, keep, fillers);
        for (void* p : fillers) EXPECT_EQ(Std().FreeMem(p), 0);
    }
}

// A thread taking a block off a pool's list reads the block before it knows the block was still listed:
// chunks are given back only after such reads that began before have ended.
TEST(StandardHeap, ChunksAreGivenBackOnlyAfterTheReadersOfListedBlocks) {
    std::atomic<bool> waited{false};
    std::optional<TkrChunkReaderScope> reader;
    reader.emplace(3u);
    std::thread waiter([&] {
        krChunkWaitForReaders();
        waited.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waited.load());
    reader.reset();
    waiter.join();
    EXPECT_TRUE(waited.load());
    // Without readers the wait returns at once, and readers may come and go while blocks are taken and
    // given back and chunks cleaned up.
    krChunkWaitForReaders();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            std::vector<void*> items;
            for (int i = 0; i < 2000; ++i) items.push_back(Std().GetMem(96 + (i % 7) * 256));
            for (void* p : items) EXPECT_EQ(Std().FreeMem(p), 0);
        }
    });
    for (int i = 0; i < 50; ++i) Std().ForceCleanup();
    stop.store(true);
    churn.join();
}

// The classes of 1,280 to 4,352 bytes share their blocks: items of any mix of them never overlap, and
// the room one class gives back serves another class without new memory.
TEST(StandardHeap, LargerClassesShareTheirBlocks) {
    Std().ForceCleanup();  // no empty blocks left over from earlier tests
    std::thread([] {
        struct Item {
            unsigned char* p;
            std::size_t size;
        };
        std::vector<Item> items;
        uint32_t seed = 99;
        auto take = [&](int aCount) {
            for (int i = 0; i < aCount; ++i) {
                seed = seed * 1103515245u + 12345u;
                const std::size_t size = 1025 + (seed >> 8) % (4352 - 1024);
                auto* p = static_cast<unsigned char*>(Std().GetMem(size));
                ASSERT_NE(p, nullptr);
                std::memset(p, static_cast<int>(items.size() & 0xFF), size);
                items.push_back({p, size});
            }
        };
        take(600);
        for (std::size_t i = 0; i < items.size(); i += 3) {
            ASSERT_EQ(Std().FreeMem(items[i].p), 0);
            items[i].p = nullptr;
        }
        take(200);
        std::vector<std::pair<uintptr_t, uintptr_t>> spans;  // start, end of the class's item
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].p == nullptr) continue;
            const int cls = krPoolClassOfItem(items[i].p);
            ASSERT_EQ(cls, krSizeClassOf(items[i].size));
            const auto start = reinterpret_cast<uintptr_t>(items[i].p);
            spans.emplace_back(start, start + krSizeClassSizes[cls]);
            EXPECT_EQ(items[i].p[0], i & 0xFF);
            EXPECT_EQ(items[i].p[items[i].size - 1], i & 0xFF);
        }
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
        for (auto& item : items) {
            if (item.p == nullptr) continue;
            EXPECT_EQ(Std().FreeMem(item.p), 0);
        }

        // 60 items of 4,064 bytes, freed; 150 of 1,280 take their room.
        std::vector<void*> big(60), small(150);
        for (auto& p : big) std::memset(p = Std().GetMem(4000), 1, 4000);
        const uint64_t committed = krHeapCounters().committed.load();
        for (void* p : big) ASSERT_EQ(Std().FreeMem(p), 0);
        krHeapFlushThreadCache();
        for (auto& p : small) std::memset(p = Std().GetMem(1200), 2, 1200);
        EXPECT_LE(krHeapCounters().committed.load(), committed);
        for (void* p : small) EXPECT_EQ(Std().FreeMem(p), 0);
    }).join();
}

// A shared block in use gives back the pages above its highest item at the next cleanup, and never one
// under an item that is out.
TEST(StandardHeap, CleanupReleasesTheFreeEndOfASharedBlock) {
    krStartHeapCleanupThread();
    Std().ForceCleanup();
    constexpr std::size_t kSize = 4000;  // 4,096 bytes of a shared block
    std::vector<unsigned char*> items(15);
    unsigned char* keep = nullptr;
    std::thread([&] {
        for (auto& p : items) {
            p = static_cast<unsigned char*>(Std().GetMem(kSize));
            std::memset(p, 1, kSize);
        }
        // The block that holds most of them; the lowest of those stays.
        auto blockOf = [](const void* aP) { return reinterpret_cast<uintptr_t>(aP) & ~(kPoolBlockSize - 1); };
        std::map<uintptr_t, int> perBlock;
        for (auto p : items) ++perBlock[blockOf(p)];
        const uintptr_t block = std::max_element(perBlock.begin(), perBlock.end(), [](auto& a, auto& b) {
                                    return a.second < b.second;
                                })->first;
        for (auto p : items)
            if (blockOf(p) == block && (keep == nullptr || p < keep)) keep = p;
        for (auto p : items)
            if (p != keep) Std().FreeMem(p);
    }).join();
    Std().ForceCleanup();
    // Items of other tests may be out in the same block: the pages above the highest item out, up to the
    // end of the freed ones, must have gone back. The items out are found by asking the heap at every
    // 256-byte step, as no public view of a block shows them.
    const uintptr_t block = reinterpret_cast<uintptr_t>(keep) & ~(kPoolBlockSize - 1);
    uintptr_t top = 0, end = 0;
    for (uintptr_t at = block + 512; at < block + kPoolBlockSize; at += 256) {
        const int cls = krPoolClassOfItem(reinterpret_cast<void*>(at));
        if (cls >= 0) top = std::max<uintptr_t>(top, at + krSizeClassSizes[cls]);
    }
    for (auto p : items)
        if ((reinterpret_cast<uintptr_t>(p) & ~(kPoolBlockSize - 1)) == block)
            end = std::max(end, reinterpret_cast<uintptr_t>(p) + 4096);
    EXPECT_GE(top, reinterpret_cast<uintptr_t>(keep) + kSize);
    const PageCount above = CountPages(top, end);
    EXPECT_GE(above.pages, 2);
    EXPECT_EQ(above.resident, 0);
    EXPECT_EQ(keep[0], 1);
    EXPECT_EQ(keep[kSize - 1], 1);
    EXPECT_EQ(Std().FreeMem(keep), 0);
}

// Items given back to their blocks are used again before fresh ones are carved, so that the pages a class
// touches follow the most items it had out at once.
TEST(StandardHeap, FreedItemsAreUsedAgainBeforeFreshOnes) {
    std::thread([] {
        constexpr std::size_t kSize = 7000;  // 7,264-byte items, 9 a block: the 40 items fill five blocks
        std::vector<void*> items(40);
        for (auto& p : items) p = Std().GetMem(kSize);
        std::set<void*> freed;
        for (std::size_t i = 1; i < items.size(); i += 2) {
            freed.insert(items[i]);
            ASSERT_EQ(Std().FreeMem(items[i]), 0);
        }
        krHeapFlushThreadCache();  // back in their blocks
        std::set<void*> again;
        for (std::size_t i = 1; i < items.size(); i += 2) again.insert(items[i] = Std().GetMem(kSize));
        EXPECT_EQ(again, freed);
        for (void* p : items) EXPECT_EQ(Std().FreeMem(p), 0);
    }).join();
}

// The items given back to their blocks come out again each once, lowest address first within a block,
// over the many refills a class's cache takes them in: those sorted by one refill and those given back
// while that sorted rest waits for the next. Every tenth item stays out, so that no block empties and the
// cleanup cannot give one back meanwhile.
TEST(StandardHeap, RefillsHandOutEachFreedItemOnceLowestFirst) {
    for (const std::size_t size : {440, 1000, 9000}) {  // 146, 63 and 7 items a block
        std::thread([size] {
            const TkrPoolGeometry geometry = krPoolGeometry(krSizeClassSizes[krSizeClassOf(size)]);
            const std::size_t count = geometry.itemsPerBlock * 3;
            std::vector<void*> items(count);
            for (auto& p : items) p = Std().GetMem(size);
            std::vector<void*> freed;
            for (std::size_t i = 0; i < count; ++i)
                if (i % 10 != 0) freed.push_back(items[i]);
            std::mt19937 random(static_cast<uint32_t>(size));
            std::shuffle(freed.begin(), freed.end(), random);
            for (void* p : freed) ASSERT_EQ(Std().FreeMem(p), 0);
            krHeapFlushThreadCache();
            std::vector<void*> again(freed.size());
            std::map<uintptr_t, uintptr_t> lastOfBlock;
            for (auto& p : again) {
                p = Std().GetMem(size);
                const uintptr_t address = reinterpret_cast<uintptr_t>(p);
                uintptr_t& last = lastOfBlock[address & ~(kPoolBlockSize - 1)];
                EXPECT_GT(address, last) << size;
                last = address;
            }
            EXPECT_EQ(std::set<void*>(again.begin(), again.end()),
                      std::set<void*>(freed.begin(), freed.end()))
                << size;
            // Half of them back while the blocks hold sorted rests, and out again.
            std::shuffle(again.begin(), again.end(), random);
            const std::set<void*> half(again.begin() + static_cast<std::ptrdiff_t>(again.size() / 2),
                                       again.end());
            for (void* p : half) ASSERT_EQ(Std().FreeMem(p), 0);
            krHeapFlushThreadCache();
            std::set<void*> taken;
            for (std::size_t i = 0; i < half.size(); ++i) taken.insert(Std().GetMem(size));
            EXPECT_EQ(taken, half) << size;
            for (void* p : taken) EXPECT_EQ(Std().FreeMem(p), 0);
            for (std::size_t i = 0; i < again.size() / 2; ++i) EXPECT_EQ(Std().FreeMem(again[i]), 0);
            for (std::size_t i = 0; i < count; i += 10) EXPECT_EQ(Std().FreeMem(items[i]), 0);
        }).join();
    }
}

// A free item whose link was overwritten after its release is caught when a refill reaches it, before
// the heap follows the link.
TEST(StandardHeapDeathTest, DamagedLinkOfAFreeItemIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        constexpr std::size_t kSize = 9000;  // 9,344-byte items, 7 a block; a refill takes 2
        std::vector<void*> items(7);
        for (auto& p : items) p = Std().GetMem(kSize);
        for (void* p : items) Std().FreeMem(p);
        krHeapFlushThreadCache();
        Std().GetMem(kSize);  // sorts the block's free items; the lowest two go out
        void* highest = *std::max_element(items.begin(), items.end());
        int onStack = 0;
        *static_cast<void**>(highest) = &onStack;  // written after its release
        try {
            for (int i = 0; i < 7; ++i) Std().GetMem(kSize);
        } catch (const os::EInvalidPointer&) {
            std::_Exit(3);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "");
}

// A block whose free items run to the end of what it has carved gives those pages back at the next
// cleanup, while the item below them stays in use.
TEST(StandardHeap, CleanupReleasesTheFreeEndOfABlockInUse) {
    krStartHeapCleanupThread();
    constexpr std::size_t kSize = 5000;  // 5,024-byte items, 13 a block
    unsigned char* keep = nullptr;
    std::vector<unsigned char*> freed;
    std::thread([&] {
        std::vector<unsigned char*> items(13);
        for (auto& p : items) {
            p = static_cast<unsigned char*>(Std().GetMem(kSize));
            std::memset(p, 1, kSize);
        }
        keep = items[0];  // handed out lowest first: the others lie above it
        for (std::size_t i = 1; i < items.size(); ++i) Std().FreeMem(items[i]);
        freed.assign(items.begin() + 1, items.end());
    }).join();
    Std().ForceCleanup();
    // The pages wholly above the kept item, up to the end of the last freed item of its block.
    const uintptr_t block = reinterpret_cast<uintptr_t>(keep) & ~(kPoolBlockSize - 1);
    uintptr_t end = 0;
    for (unsigned char* p : freed)
        if ((reinterpret_cast<uintptr_t>(p) & ~(kPoolBlockSize - 1)) == block && p > keep)
            end = std::max(end, reinterpret_cast<uintptr_t>(p) + 5024);
    const PageCount above = CountPages(reinterpret_cast<uintptr_t>(keep) + 5024, end);
    EXPECT_GE(above.pages, 8);
    EXPECT_EQ(above.resident, 0);
    EXPECT_EQ(keep[kSize - 1], 1);
    EXPECT_EQ(Std().FreeMem(keep), 0);
}

// A second release is refused wherever the item waits: in this thread's cache, in the cache of another
// thread that is still running, or back in its block. The 8-byte items mark their cached items in their
// own way, so they are among the sizes; the low set has caches of its own.
TEST(StandardHeap, SecondReleaseIsRefusedWhereverTheItemWaits) {
    struct Case {
        std::size_t size;
        bool low;
    };
    for (const Case& c : {Case{8, false}, Case{100, false}, Case{3000, false}, Case{8, true}, Case{100, true},
                          Case{3000, true}}) {
        const std::size_t size = c.size;
        SCOPED_TRACE(c.low ? "low" : "ordinary");
        auto get = [&] { return c.low ? Std().GetLowMem(size) : Std().GetMem(size); };
        void* p = get();
        ASSERT_EQ(Std().FreeMem(p), 0);
        EXPECT_EQ(Std().FreeMem(p), 1) << size;
        EXPECT_THROW(Std().ReallocMem(p, size + 1), os::EInvalidPointer) << size;

        void* q = get();
        std::mutex lock;
        std::condition_variable changed;
        int step = 0;
        std::thread other([&] {
            EXPECT_EQ(Std().FreeMem(q), 0);
            std::unique_lock guard(lock);
            step = 1;
            changed.notify_all();
            changed.wait(guard, [&] { return step == 2; });
        });
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return step == 1; });
            EXPECT_EQ(Std().FreeMem(q), 1) << size;  // in the other thread's cache
            step = 2;
            changed.notify_all();
        }
        other.join();
        EXPECT_EQ(Std().FreeMem(q), 1) << size;  // back in its block with the other thread's cache
    }
}

// Items go back to their blocks while the cleanup gives emptied blocks back and other threads take them
// for new items at once. Under ThreadSanitizer this shows that nothing touches a block after its last
// item went back; in every build, that the items stay intact.
TEST(StandardHeap, BlocksEmptiedWhileTheCleanupGivesThemBack) {
    krStartHeapCleanupThread();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto worker = [&](int aSelf) {
        std::vector<unsigned char*> items(100);
        for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            const std::size_t size = 1300 + static_cast<std::size_t>((aSelf + round) % 4) * 256;
            const auto mark = static_cast<unsigned char>(aSelf + round);
            for (auto& p : items) {
                p = static_cast<unsigned char*>(Std().GetMem(size));
                std::memset(p, mark, size);
            }
            for (auto p : items) {
                if (p[0] != mark || p[size - 1] != mark) ++bad;
                if (Std().FreeMem(p) != 0) ++bad;
            }
            krHeapFlushThreadCache();  // the blocks' counts reach 0 here
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) Std().ForceCleanup();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(StandardHeap, StatusCountsLargeBlocks) {
    TkrHeapStatus before, during;
    Std().GetHeapStatus(before);
    void* p = Std().GetMem(1 << 20);
    Std().GetHeapStatus(during);
    EXPECT_GE(during.TotalAllocated, before.TotalAllocated + (1u << 20));
    EXPECT_GE(during.TotalAddrSpace, during.TotalCommitted);
    EXPECT_EQ(Std().FreeMem(p), 0);
    EXPECT_STREQ(Std().Description, "Standard Server (non AWE)");
    EXPECT_EQ(Std().PhysicalMemorySupported, 0);
    EXPECT_EQ(PeekFirstEntrySList(*Std().ChunkEmergencyCommitted), nullptr);
}

TEST(HeapInstallation, SharedRecordName) {
    EXPECT_EQ(krSharedHeapRecordName(0x00001A2B), "__KorvidMM6__2B1A0000");
    EXPECT_EQ(krSharedHeapRecordName(0xDEADBEEF), "__KorvidMM6__EFBEADDE");
}

// The extension library is looked for only under a plain name, in a folder and as a file that nobody
// but their owner may write.
TEST(HeapInstallation, ExtensionLibraryRules) {
    const auto folder = std::filesystem::temp_directory_path() / ("krmm_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    const auto file = folder / "krmm.so";
    std::ofstream(file) << "not a library";
    chmod(file.c_str(), 0644);
    EXPECT_EQ(krHeapExtensionPath(folder, u"krmm.so"), file);
    EXPECT_TRUE(krHeapExtensionPath(folder, u"").empty());
    EXPECT_TRUE(krHeapExtensionPath(folder, u"../krmm.so").empty());
    EXPECT_TRUE(krHeapExtensionPath(folder, u"missing.so").empty());
    EXPECT_EQ(krInitMMDll(u"krmm.so", folder), hxNotFound);  // not loadable
    chmod(file.c_str(), 0666);
    EXPECT_TRUE(krHeapExtensionPath(folder, u"krmm.so").empty());
    chmod(file.c_str(), 0644);
    chmod(folder.c_str(), 0777);
    EXPECT_TRUE(krHeapExtensionPath(folder, u"krmm.so").empty());
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(krInitMMDll(u"", folder), hxNotFound);
    EXPECT_STREQ(krHeapExtensionDescription(hxWrongVersion), "AWE not loaded (Incorrect Version Number)");
    EXPECT_STREQ(krHeapExtensionDescription(hxVersionTooLarge), "AWE not loaded (Version Buffer Too Small)");
    EXPECT_STREQ(krHeapExtensionDescription(hxNoVersion), "AWE not loaded (No Version Info Found)");
    EXPECT_EQ(krHeapExtensionDescription(hxLoaded), nullptr);
    std::filesystem::remove_all(folder);
}

// The library is looked for only when the program's setting names it, and a refused one leaves the
// standard heap's description.
TEST(HeapInstallation, ExtensionOnlyWhenTheSettingNamesIt) {
    const auto saved = krCommandLineParams();
    const auto folder = std::filesystem::temp_directory_path() / ("krmm_setting_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    std::ofstream(folder / "krmm.so") << "not a library";
    chmod((folder / "krmm.so").c_str(), 0644);
    krSetCommandLineParams({u"qdata64"});
    EXPECT_EQ(krLoadHeapExtensionFromSetting(folder), hxNotFound);
    krSetCommandLineParams({u"qdata64", u"/HeapExtension:krmm.so"});
    EXPECT_EQ(krLoadHeapExtensionFromSetting(folder), hxNotFound);  // named, but not a loadable library
    krSetCommandLineParams({u"qdata64", u"/HeapExtension:../krmm.so"});
    EXPECT_EQ(krLoadHeapExtensionFromSetting(folder), hxNotFound);
    EXPECT_STREQ(krHeapDescription(), krHeapTable().Description);
    krSetHeapDescription(krHeapExtensionDescription(hxWrongVersion));
    EXPECT_STREQ(krHeapDescription(), "AWE not loaded (Incorrect Version Number)");
    krSetHeapDescription(nullptr);
    krSetCommandLineParams(saved);
    std::filesystem::remove_all(folder);
}

// A process forked while the cleanup thread runs its rounds back to back: the child finds no pool's lock
// held by a thread it does not have, and allocates and frees from every pool at once.
TEST(StandardHeap, AForkDuringCleanupRoundsLeavesTheChildAHeapItCanUse) {
    krStartHeapCleanupThread();
    std::atomic<bool> forcing{true};
    std::thread forcer([&] {
        while (forcing.load()) Std().ForceCleanup();
    });
    int stuck = 0, failed = 0;
    for (int i = 0; i < 100 && stuck == 0; ++i) {
        // Something for the rounds to give back while the fork happens.
        std::vector<void*> held;
        for (int k = 0; k < 64; ++k) held.push_back(Std().GetMem(static_cast<size_t>(16 + 64 * k)));
        for (void* p : held) Std().FreeMem(p);
        const pid_t child = ::fork();
        if (child == 0) {
            for (int type = 0; type < 6; ++type) {
                void* block = Std().BlockPoolAllocate(Std().BlockPools[type], false);
                if (block == nullptr || !Std().BlockPoolDispose(Std().BlockPools[type], block)) ::_exit(2);
            }
            for (int k = 0; k < 64; ++k) Std().FreeMem(Std().GetMem(static_cast<size_t>(16 + 512 * k)));
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > giveUp) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ++stuck;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (stuck == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++failed;
    }
    forcing.store(false);
    forcer.join();
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kr
