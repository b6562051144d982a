#include "engine/foundation/heap_pools.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/heap_blocks.h"
#include "engine/foundation/heap_chunks.h"
#include "platform/exceptions.h"
#include "platform/virtual_memory.h"

namespace kr::heap {

const uint32_t krSizeClassSizes[kSizeClasses] = {
    8,    16,   32,   48,   64,   96,   128,  160,  192,   224,   256,   288,   320,  352,  384,  416,
    448,  480,  512,  544,  576,  608,  640,  672,  704,   736,   768,   800,   832,  864,  896,  928,
    960,  992,  1024, 1280, 1536, 1792, 2048, 2304, 2560,  2816,  3072,  3328,  3584, 3840, 4064, 4352,
    4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736};

int32_t gSecureFree = 0;

namespace {

constexpr uintptr_t kBlockMask = ~(kPoolBlockSize - 1);
constexpr int kBlockTypeIndex = 4;  // 64 KB blocks

struct SizeClassPool;

// The header at the start of each 64 KB pool block.
struct PoolBlock {
    TkrListEntry entry;     // 0: the pool's block lists
    SizeClassPool* owner;   // 8
    TkrListHead freeItems;  // 16
    int32_t count;          // 32: items out of the block (in use or in a thread's cache)
    int32_t detached;       // 36: 1 while the block, having become full, is on no list
    uint32_t arena;         // 40: the arena whose lists the block goes back to
    uint32_t carved;        // 44: items handed out at least once; the pages above are untouched
    uint64_t bitmap[1];     // 48: a bit per item, set while the item is in use
};
static_assert(offsetof(PoolBlock, count) == 32 && offsetof(PoolBlock, bitmap) == 48);

// Threads are spread over arenas; a block that has free items waits on the lists of the arena that
// last took items from it, so that the items of one block circulate among few threads.
constexpr uint32_t kArenas = 4;

struct alignas(64) ArenaLists {
    TkrListHead partial[2];  // blocks that have free items; `current` selects the one in use
    int32_t current;
    int32_t holders;  // threads that are taking a block off the arena's list or have one in hand
};
// How often a thread that finds its arena's list empty while another thread holds the arena's block
// waits for it before it takes a new block.
constexpr uint32_t kHolderWaits = 64;

// A size-class pool. Pools are never freed while the heap runs. The fields every allocation reads come
// first, on a cache line that nothing writes after start, apart from the lists that threads change.
struct alignas(64) SizeClassPool {
    uint32_t headerSize;
    uint32_t itemSize;
    uint32_t itemsPerBlock;
    uint32_t reciprocal;  // offset * reciprocal >> 32 == offset / itemSize for offsets below 64 KB
    int32_t classIndex;
    bool low;
    alignas(64) TkrListHead freeBlocks;  // blocks whose items are all free, waiting to be given back
    int32_t needCleanup;
    ArenaLists arenas[kArenas];
};

// The 122 pools live in one committed region kept for the life of the heap.
SizeClassPool* gPools = nullptr;  // [set * kSizeClasses + class]
uint8_t gSmallTable[9];           // class of sizes 8k + 8 (k = 0..8)
uint8_t gLargeTable[1023];        // class of sizes 32(k + 1)
std::once_flag gInitOnce;
TkrHeapCounters gCounters;

[[noreturn]] void Corrupt() { detail::RaiseInvalidPointer(); }

inline TkrListHead& CurrentPartial(SizeClassPool& aPool, uint32_t aArena) {
    ArenaLists& arena = aPool.arenas[aArena];
    return arena.partial[__atomic_load_n(&arena.current, __ATOMIC_ACQUIRE)];
}

inline bool IsPool(const SizeClassPool* aPool) {
    return aPool >= gPools && aPool < gPools + 2 * kSizeClasses;
}

// --- Blocks -----------------------------------------------------------------------------------------

PoolBlock* AllocBlock(SizeClassPool& aPool) {
    const uintptr_t address =
        krCommittedBlockAllocateByType(krCommittedBlockType(kBlockTypeIndex), aPool.low);
    if (address == 0) return nullptr;
    auto* block = reinterpret_cast<PoolBlock*>(address);
    gCounters.reserved.fetch_add(kPoolBlockSize, std::memory_order_relaxed);
    gCounters.committed.fetch_add(kPoolBlockSize, std::memory_order_relaxed);
    gCounters.overhead.fetch_add(aPool.headerSize, std::memory_order_relaxed);
    // Items are carved in address order when first needed, so that the pages of a block are touched
    // only as far as it is used.
    std::memset(block, 0, aPool.headerSize);
    __atomic_store_n(&block->owner, &aPool, __ATOMIC_RELEASE);
    return block;
}

// Runs on the cleanup thread only: the block's pages go back to the system at once, so that memory
// freed after a burst does not stay resident until its whole chunk is free.
void DisposeBlock(SizeClassPool& aPool, PoolBlock* aBlock) {
    __atomic_store_n(&aBlock->owner, nullptr, __ATOMIC_RELEASE);
    const uint32_t touched =
        aPool.headerSize + __atomic_load_n(&aBlock->carved, __ATOMIC_ACQUIRE) * aPool.itemSize;
    if (touched > 4096) os::Reset(aBlock, kPoolBlockSize);
    gCounters.overhead.fetch_sub(aPool.headerSize, std::memory_order_relaxed);
    gCounters.committed.fetch_sub(kPoolBlockSize, std::memory_order_relaxed);
    gCounters.reserved.fetch_sub(kPoolBlockSize, std::memory_order_relaxed);
    krCommittedBlockDisposeByType(krCommittedBlockType(kBlockTypeIndex), reinterpret_cast<uintptr_t>(aBlock));
}

// The item's index in its block, or -1 when aOffset is not the start of an item.
inline int ItemIndex(const SizeClassPool& aPool, uintptr_t aOffset) {
    if (aOffset < aPool.headerSize) return -1;
    const uintptr_t relative = aOffset - aPool.headerSize;
    const auto index = static_cast<uint32_t>((relative * aPool.reciprocal) >> 32);
    if (index >= aPool.itemsPerBlock || index * aPool.itemSize != relative) return -1;
    return static_cast<int>(index);
}

// --- Taking items out of the pool and giving them back ------------------------------------------------

// Takes up to aWant items out of the pool into a chain (linked through their first word); answers how
// many. 0 means no memory could be had. The caller counts them as allocated.
uint32_t TakeItems(SizeClassPool& aPool, uint32_t aArena, uint32_t aWant, void*& aChain) {
    aChain = nullptr;
    ArenaLists& arena = aPool.arenas[aArena];
    uint32_t waits = 0;
    for (;;) {
        // The holders count is raised before the pop, so that a thread finding the list empty knows
        // whether another one has the arena's block in hand and will put it back in a moment.
        __atomic_add_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
        auto* block = reinterpret_cast<PoolBlock*>(LockedPopEntrySList(CurrentPartial(aPool, aArena)));
        if (block == nullptr) {
            const int32_t others = __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
            if (others > 0 && waits < kHolderWaits) {
                // Waiting for that block costs less than touching the pages of a new one.
                ++waits;
                for (uint32_t n = 0; n < 16 && PeekFirstEntrySList(CurrentPartial(aPool, aArena)) == nullptr;
                     ++n)
                    __builtin_ia32_pause();
                continue;
            }
        } else if (__atomic_load_n(&block->count, __ATOMIC_ACQUIRE) == 0) {
            // All of its items were freed meanwhile: it waits for the cleanup on the free-block list.
            LockedPushEntrySList(aPool.freeBlocks, &block->entry);
            __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
            continue;
        }
        const bool held = block != nullptr;
        if (block == nullptr) block = reinterpret_cast<PoolBlock*>(LockedPopEntrySList(aPool.freeBlocks));
        if (block == nullptr) block = AllocBlock(aPool);
        // Without a new block, blocks with free items on other arenas' lists serve.
        for (uint32_t i = 1; block == nullptr && i < kArenas; ++i)
            block = reinterpret_cast<PoolBlock*>(
                LockedPopEntrySList(CurrentPartial(aPool, (aArena + i) % kArenas)));
        if (block == nullptr) return 0;
        if (__atomic_load_n(&block->owner, __ATOMIC_ACQUIRE) != &aPool) Corrupt();
        __atomic_store_n(&block->arena, aArena, __ATOMIC_RELAXED);
        // The block is this thread's until it is pushed back: take its whole free list at once, keep
        // what is wanted and give the rest back as one chain.
        uint32_t taken = 0;
        void* chain = nullptr;
        TkrListEntry* item = LockedFlushSList(block->freeItems);
        const uintptr_t blockAddress = reinterpret_cast<uintptr_t>(block);
        while (item != nullptr && taken < aWant) {
            const uintptr_t address = reinterpret_cast<uintptr_t>(item);
            if ((address & kBlockMask) != blockAddress || ItemIndex(aPool, address - blockAddress) < 0)
                Corrupt();
            TkrListEntry* next = item->leNext;
            item->leNext = static_cast<TkrListEntry*>(chain);
            chain = item;
            item = next;
            ++taken;
        }
        const uint32_t carved = __atomic_load_n(&block->carved, __ATOMIC_ACQUIRE);
        uint32_t next = carved;
        for (; taken < aWant && next < aPool.itemsPerBlock; ++next, ++taken) {
            auto* fresh =
                reinterpret_cast<TkrListEntry*>(blockAddress + aPool.headerSize + next * aPool.itemSize);
            fresh->leNext = static_cast<TkrListEntry*>(chain);
            chain = fresh;
        }
        if (next != carved) __atomic_store_n(&block->carved, next, __ATOMIC_RELEASE);
        const bool uncarved = next < aPool.itemsPerBlock;
        if (item != nullptr) {
            TkrListEntry* tail = item;
            for (uint32_t n = 0; tail->leNext != nullptr; ++n) {
                if (n > aPool.itemsPerBlock) Corrupt();  // a cycle: the list is damaged
                tail = tail->leNext;
            }
            LockedPushEntriesSList(block->freeItems, item, tail);
        }
        if (taken > 0) __atomic_add_fetch(&block->count, static_cast<int32_t>(taken), __ATOMIC_ACQ_REL);
        if (uncarved || PeekFirstEntrySList(block->freeItems) != nullptr) {
            LockedPushEntrySList(CurrentPartial(aPool, aArena), &block->entry);
        } else {
            // Full: it leaves the lists until one of its items comes back.
            int32_t expected = 0;
            if (!__atomic_compare_exchange_n(&block->detached, &expected, 1, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                Corrupt();
            expected = 1;
            if (PeekFirstEntrySList(block->freeItems) != nullptr &&
                __atomic_compare_exchange_n(&block->detached, &expected, 0, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                LockedPushEntrySList(CurrentPartial(aPool, aArena), &block->entry);
        }
        if (held) __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
        if (taken > 0) {
            aChain = chain;
            return taken;
        }
    }
}

// Gives back a chain of aCount items of one block (linked through their first word) that have been
// validated and whose bitmap bits are clear already.
void ReturnItems(SizeClassPool& aPool, PoolBlock* aBlock, void* aFirst, void* aLast, int32_t aCount) {
    LockedPushEntriesSList(aBlock->freeItems, static_cast<TkrListEntry*>(aFirst),
                           static_cast<TkrListEntry*>(aLast));
    if (__atomic_sub_fetch(&aBlock->count, aCount, __ATOMIC_ACQ_REL) == 0 &&
        __atomic_load_n(&aPool.needCleanup, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&aPool.needCleanup, 1, __ATOMIC_RELEASE);
    int32_t expected = 1;
    if (__atomic_load_n(&aBlock->detached, __ATOMIC_ACQUIRE) == 1 &&
        __atomic_compare_exchange_n(&aBlock->detached, &expected, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        LockedPushEntrySList(
            CurrentPartial(aPool, __atomic_load_n(&aBlock->arena, __ATOMIC_RELAXED) % kArenas),
            &aBlock->entry);
}

void ReturnItem(SizeClassPool& aPool, PoolBlock* aBlock, void* aItem) {
    ReturnItems(aPool, aBlock, aItem, aItem, 1);
}

// Atomic bit changes on a block's bitmap; each answers the bit's previous value.
inline bool SetBit(uint64_t* aBits, std::size_t aBit) {
    const uint64_t mask = uint64_t{1} << (aBit & 63);
    return (__atomic_fetch_or(&aBits[aBit >> 6], mask, __ATOMIC_ACQ_REL) & mask) != 0;
}
inline bool ClearBit(uint64_t* aBits, std::size_t aBit) {
    const uint64_t mask = uint64_t{1} << (aBit & 63);
    return (__atomic_fetch_and(&aBits[aBit >> 6], ~mask, __ATOMIC_ACQ_REL) & mask) != 0;
}

// Marks an item handed out: its bit, set atomically, must have been clear.
inline void MarkInUse(SizeClassPool& aPool, void* aItem) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(aItem);
    auto* block = reinterpret_cast<PoolBlock*>(address & kBlockMask);
    const int index = ItemIndex(aPool, address & ~kBlockMask);
    if (__atomic_load_n(&block->owner, __ATOMIC_ACQUIRE) != &aPool || index < 0 ||
        SetBit(block->bitmap, static_cast<std::size_t>(index)))
        Corrupt();
}

// Finds the pool and block of a live item and clears its bit; nullptr when aP is not one.
SizeClassPool* Unmark(void* aP, PoolBlock*& aBlock) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(aP);
    const uintptr_t blockAddress = address & kBlockMask;
    const TkrBlockHeader* header = krBlockHeaderOf(blockAddress);
    if (header == nullptr ||
        __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE) != krCommittedBlockType(kBlockTypeIndex))
        return nullptr;
    auto* block = reinterpret_cast<PoolBlock*>(blockAddress);
    SizeClassPool* pool = __atomic_load_n(&block->owner, __ATOMIC_ACQUIRE);
    if (!IsPool(pool)) return nullptr;
    const int index = ItemIndex(*pool, address - blockAddress);
    if (index < 0 || !ClearBit(block->bitmap, static_cast<std::size_t>(index))) return nullptr;
    aBlock = block;
    return pool;
}

void* TakeOne(SizeClassPool& aPool) {
    void* item;
    if (TakeItems(aPool, 0, 1, item) == 0) return nullptr;
    gCounters.allocated.fetch_add(aPool.itemSize, std::memory_order_relaxed);
    MarkInUse(aPool, item);
    return item;
}

// --- Thread caches ------------------------------------------------------------------------------------

struct CacheBin {
    void* head;
    uint32_t count;
};

struct ThreadCache {
    CacheBin bins[kSizeClasses];
    int64_t allocatedDelta;  // not yet added to the allocated-bytes counter
    uint32_t arena;
    int32_t state;  // 0 not yet used, 1 in use, 2 ended (the thread is ending: no caching)
};

// The thread's changes of the allocated-bytes counter reach the shared counter in steps of this size,
// so that threads do not contend on it.
constexpr int64_t kCounterStep = 1 << 20;

constexpr uint32_t kCacheBytes = 8192;
constexpr uint32_t kCacheMaxItems = 32;
constexpr uint32_t kCacheMinItems = 2;

uint32_t gCacheLimit[kSizeClasses];
std::atomic<uint32_t> gNextArena{0};

__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadCache tCache{};

void CountAllocated(int64_t aBytes) {
    tCache.allocatedDelta += aBytes;
    if (tCache.allocatedDelta >= kCounterStep || tCache.allocatedDelta <= -kCounterStep ||
        tCache.state != 1) {
        gCounters.allocated.fetch_add(static_cast<uint64_t>(tCache.allocatedDelta),
                                      std::memory_order_relaxed);
        tCache.allocatedDelta = 0;
    }
}

void FlushBin(int aClass, uint32_t aKeep) {
    CacheBin& bin = tCache.bins[aClass];
    SizeClassPool& pool = gPools[aClass];
    uint32_t given = 0;
    // Items of one block that follow each other go back as one chain.
    while (bin.count > aKeep) {
        void* first = bin.head;
        const uintptr_t block = reinterpret_cast<uintptr_t>(first) & kBlockMask;
        void* last = first;
        int32_t run = 1;
        --bin.count;
        void* next = *static_cast<void**>(first);
        while (bin.count > aKeep && next != nullptr &&
               (reinterpret_cast<uintptr_t>(next) & kBlockMask) == block) {
            last = next;
            next = *static_cast<void**>(next);
            --bin.count;
            ++run;
        }
        bin.head = next;
        ReturnItems(pool, reinterpret_cast<PoolBlock*>(block), first, last, run);
        given += static_cast<uint32_t>(run);
    }
    if (given > 0) CountAllocated(-static_cast<int64_t>(given) * pool.itemSize);
}

void FlushAll() {
    for (int c = 0; c < kSizeClasses; ++c) FlushBin(c, 0);
    gCounters.allocated.fetch_add(static_cast<uint64_t>(tCache.allocatedDelta), std::memory_order_relaxed);
    tCache.allocatedDelta = 0;
}

// Ends the thread's cache when the thread ends.
struct CacheReaper {
    ~CacheReaper() {
        FlushAll();
        tCache.state = 2;
    }
    void Touch() {}
};
thread_local CacheReaper tReaper;

__attribute__((noinline)) void* RefillAndTake(int aClass) {
    SizeClassPool& pool = gPools[aClass];
    if (tCache.state != 1) {
        if (tCache.state == 2) return TakeOne(pool);
        tCache.state = 1;
        tCache.arena = gNextArena.fetch_add(1, std::memory_order_relaxed) % kArenas;
        tReaper.Touch();  // registers the flush at thread end
    }
    void* chain;
    const uint32_t taken = TakeItems(pool, tCache.arena, gCacheLimit[aClass] / 2 + 1, chain);
    if (taken == 0) return nullptr;
    CountAllocated(static_cast<int64_t>(taken) * pool.itemSize);
    void* item = chain;
    CacheBin& bin = tCache.bins[aClass];
    bin.head = *static_cast<void**>(item);
    bin.count = taken - 1;
    MarkInUse(pool, item);
    return item;
}

// --- Start ----------------------------------------------------------------------------------------

void Init() {
    krBlockManagerInit();
    const std::size_t bytes = sizeof(SizeClassPool) * 2 * kSizeClasses;
    gPools = static_cast<SizeClassPool*>(krAllocateUnfreeable(bytes));
    if (gPools == nullptr) detail::RaiseOutOfMemory();
    mlock(gPools, bytes);  // best effort: the pools stay in memory
    for (int set = 0; set < 2; ++set)
        for (int c = 0; c < kSizeClasses; ++c) {
            SizeClassPool& pool = gPools[set * kSizeClasses + c];
            const TkrPoolGeometry geometry = krPoolGeometry(krSizeClassSizes[c]);
            for (ArenaLists& arena : pool.arenas) {
                InitSListHead(arena.partial[0]);
                InitSListHead(arena.partial[1]);
                arena.current = 0;
                arena.holders = 0;
            }
            InitSListHead(pool.freeBlocks);
            pool.itemSize = geometry.itemSize;
            pool.headerSize = geometry.headerSize;
            pool.itemsPerBlock = geometry.itemsPerBlock;
            pool.reciprocal = static_cast<uint32_t>((uint64_t{1} << 32) / geometry.itemSize + 1);
            pool.classIndex = c;
            pool.low = set == 1;
        }
    for (int c = 0; c < kSizeClasses; ++c) {
        const uint32_t items = kCacheBytes / krSizeClassSizes[c];
        gCacheLimit[c] = items < kCacheMinItems   ? kCacheMinItems
                         : items > kCacheMaxItems ? kCacheMaxItems
                                                  : items;
    }
    for (int k = 0; k < 9; ++k) gSmallTable[k] = static_cast<uint8_t>(krSizeClassOf(8 * k + 8));
    for (int k = 0; k < 1023; ++k) gLargeTable[k] = static_cast<uint8_t>(krSizeClassOf(32 * (k + 1)));
}

inline int ClassOf(std::size_t aSize) {
    return aSize <= 64 ? gSmallTable[(aSize - 1) >> 3] : gLargeTable[(aSize - 1) >> 5];
}

// Pool cleanup: gives back blocks whose items are all free.
void InternalCleanup(SizeClassPool& aPool) {
    if (__atomic_exchange_n(&aPool.needCleanup, 0, __ATOMIC_ACQ_REL) != 0) {
        for (ArenaLists& arena : aPool.arenas) {
            const int32_t from = __atomic_load_n(&arena.current, __ATOMIC_ACQUIRE);
            bool switched = false;
            while (auto* block = reinterpret_cast<PoolBlock*>(LockedPopEntrySList(arena.partial[from]))) {
                if (__atomic_load_n(&block->count, __ATOMIC_ACQUIRE) == 0) {
                    DisposeBlock(aPool, block);
                    continue;
                }
                LockedPushEntrySList(arena.partial[1 - from], &block->entry);
                if (!switched) {
                    __atomic_store_n(&arena.current, 1 - from, __ATOMIC_RELEASE);
                    switched = true;
                }
            }
        }
    }
    TkrListEntry* entry = LockedFlushSList(aPool.freeBlocks);
    while (entry != nullptr) {
        auto* block = reinterpret_cast<PoolBlock*>(entry);
        entry = entry->leNext;
        if (__atomic_load_n(&block->count, __ATOMIC_ACQUIRE) != 0) {
            // Items were taken from it after it was listed: it belongs on a partial list again.
            LockedPushEntrySList(CurrentPartial(aPool, block->arena % kArenas), &block->entry);
            continue;
        }
        DisposeBlock(aPool, block);
    }
}

}  // namespace

int krSizeClassOf(std::size_t aSize) {
    if (aSize < 1 || aSize > kLargestItem) return -1;
    int lo = 0, hi = kSizeClasses - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (krSizeClassSizes[mid] >= aSize)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

TkrPoolGeometry krPoolGeometry(uint32_t aItemSize) {
    const uint32_t item = (aItemSize == 4 || aItemSize == 8) ? aItemSize : (aItemSize + 15) & ~15u;
    uint32_t items = (65535 - 48) / item;
    const uint32_t header = ((items + 7) / 8 + 63) / 16 * 16;
    items = (65535 - header) / item;
    if (items == 0) krAssertionFailure(u"krmmItemManager", 666);
    return {item, header, items};
}

TkrHeapCounters& krHeapCounters() { return gCounters; }

void krPoolsInit() { std::call_once(gInitOnce, Init); }

void* krPoolGetMem(std::size_t aSize) {
    const int c = ClassOf(aSize);
    CacheBin& bin = tCache.bins[c];
    void* item = bin.head;
    if (__builtin_expect(item != nullptr, 1)) {
        bin.head = *static_cast<void**>(item);
        --bin.count;
        MarkInUse(gPools[c], item);
        return item;
    }
    return RefillAndTake(c);
}

void* krPoolGetLowMem(std::size_t aSize) {
    if (aSize < 1 || aSize > kLargestPoolRequest) return nullptr;
    return TakeOne(gPools[kSizeClasses + ClassOf(aSize)]);
}

int krPoolFreeMem(void* aP) {
    PoolBlock* block;
    SizeClassPool* pool = Unmark(aP, block);
    if (pool == nullptr) return 1;
    if (__atomic_load_n(&gSecureFree, __ATOMIC_RELAXED) != 0) std::memset(aP, 0, pool->itemSize);
    if (!pool->low && tCache.state == 1) {
        CacheBin& bin = tCache.bins[pool->classIndex];
        *static_cast<void**>(aP) = bin.head;
        bin.head = aP;
        if (++bin.count > gCacheLimit[pool->classIndex])
            FlushBin(pool->classIndex, gCacheLimit[pool->classIndex] / 2);
        return 0;
    }
    ReturnItem(*pool, block, aP);
    gCounters.allocated.fetch_sub(pool->itemSize, std::memory_order_relaxed);
    return 0;
}

uint32_t krPoolItemSize(void* aP, bool& aLow) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(aP);
    const uintptr_t blockAddress = address & kBlockMask;
    const TkrBlockHeader* header = krBlockHeaderOf(blockAddress);
    if (header == nullptr ||
        __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE) != krCommittedBlockType(kBlockTypeIndex))
        return 0;
    auto* block = reinterpret_cast<PoolBlock*>(blockAddress);
    SizeClassPool* pool = __atomic_load_n(&block->owner, __ATOMIC_ACQUIRE);
    if (!IsPool(pool)) return 0;
    const int index = ItemIndex(*pool, address - blockAddress);
    if (index < 0 || !TestBit(block->bitmap, static_cast<std::size_t>(index))) return 0;
    aLow = pool->low;
    return pool->itemSize;
}

bool krIsPoolAddress(uintptr_t aP) {
    const TkrBlockHeader* header = krBlockHeaderOf(aP & kBlockMask);
    return header != nullptr &&
           __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE) == krCommittedBlockType(kBlockTypeIndex);
}

int krPoolClassOfItem(void* aP) {
    bool low;
    const uint32_t size = krPoolItemSize(aP, low);
    return size == 0 ? -1 : krSizeClassOf(size);
}

void krMemoryPoolCleanup() {
    if (gPools == nullptr) return;
    for (int i = 0; i < 2 * kSizeClasses; ++i) InternalCleanup(gPools[i]);
}

void krHeapFlushThreadCache() {
    if (tCache.state == 1) FlushAll();
}

}  // namespace kr::heap
