#include "engine/foundation/heap_pools.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/heap_blocks.h"
#include "engine/foundation/heap_chunks.h"
#include "engine/foundation/heap_shared_blocks.h"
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
constexpr uintptr_t kPageSize = 4096;

struct SizeClassPool;

// The header at the start of each 64 KB pool block.
struct PoolBlock {
    TkrListEntry entry;     // 0: the pool's block lists
    SizeClassPool* owner;   // 8
    TkrListHead freeItems;  // 16
    int32_t count;          // 32: items out of the block (in use or in a thread's cache)
    int32_t detached;       // 36: 1 while the block, having become full, is on no list
    uint16_t arena;         // 40: the arena whose lists the block goes back to
    uint16_t spare;         // 42: first of the sorted spare items (index + 1), 0 when there are none
    uint32_t carved;        // 44: items handed out at least once; the pages above are untouched
    uint64_t bitmap[1];     // 48: a bit per item, set while the item is out of the block
};
static_assert(offsetof(PoolBlock, count) == 32 && offsetof(PoolBlock, bitmap) == 48);

// Threads are spread over arenas; a block that has free items waits on the lists of the arena that
// last took items from it, so that the items of one block circulate among few threads. There are as
// many arenas as processors the process may run on (up to 64): two threads that take items from the
// blocks of one arena at the same time slow each other down, and more threads than processors cannot
// all allocate at once.
constexpr uint32_t kArenas = 64;
uint32_t gArenaCount = 1;  // arenas in use, set at start

struct alignas(64) ArenaLists {
    TkrListHead partial[2];  // blocks that have free items; `current` selects the one in use
    int32_t current;
    int32_t holders;   // threads that are taking a block off the arena's list or have one in hand
    PoolBlock* fresh;  // a block with uncarved items and none free: carved only when no list has free items
};
// How often a thread that finds its arena's list empty while another thread holds the arena's block
// waits for it before it takes a new block.
constexpr uint32_t kHolderWaits = 64;

// A size-class pool. Pools are never freed while the heap runs. The fields every allocation reads come
// first, on a cache line that nothing writes after start.
struct alignas(64) SizeClassPool {
    uint32_t headerSize;
    uint32_t itemSize;
    uint32_t itemsPerBlock;
    uint32_t reciprocal;  // offset * reciprocal >> 32 == offset / itemSize for offsets below 64 KB
    int32_t classIndex;
    bool low;
    alignas(64) TkrListHead freeBlocks;  // blocks whose items are all free, waiting to be given back
    int32_t needCleanup;                 // a block became completely free
    int32_t needTrim;                    // items came back to blocks since the last cleanup
};

// The 122 pools live in one committed region kept for the life of the heap.
SizeClassPool* gPools = nullptr;  // [set * kSizeClasses + class]
// The lists of every pool in every arena, [arena][set * kSizeClasses + class], so that an arena's lists
// lie together and those of arenas no thread uses are never touched.
ArenaLists* gArenaLists = nullptr;
uint8_t gSmallTable[9];     // class of sizes 8k + 8 (k = 0..8)
uint8_t gLargeTable[1023];  // class of sizes 32(k + 1)
std::once_flag gInitOnce;
TkrHeapCounters gCounters;
const TkrBlockType* gBlockType = nullptr;  // the 64 KB block type
uint64_t gTagKey = 0;                      // see TagOf

[[noreturn]] void Corrupt() { detail::RaiseInvalidPointer(); }

inline ArenaLists& ArenaOf(const SizeClassPool& aPool, uint32_t aArena) {
    return gArenaLists[aArena * 2 * kSizeClasses + static_cast<uint32_t>(&aPool - gPools)];
}

inline TkrListHead& CurrentPartial(SizeClassPool& aPool, uint32_t aArena) {
    ArenaLists& arena = ArenaOf(aPool, aArena);
    return arena.partial[__atomic_load_n(&arena.current, __ATOMIC_ACQUIRE)];
}

// A block with free items from the arena's lists: the current one, else the other, which the cleanup may
// be moving to the current one just then.
inline PoolBlock* PopPartial(SizeClassPool& aPool, uint32_t aArena) {
    ArenaLists& arena = ArenaOf(aPool, aArena);
    TkrChunkReaderScope reader(aArena);  // the blocks lie in chunks that the cleanup may give back
    const int32_t current = __atomic_load_n(&arena.current, __ATOMIC_ACQUIRE);
    TkrListEntry* entry = LockedPopEntrySList(arena.partial[current]);
    if (entry == nullptr) entry = LockedPopEntrySList(arena.partial[1 - current]);
    return reinterpret_cast<PoolBlock*>(entry);
}

inline bool IsPool(const SizeClassPool* aPool) {
    return aPool >= gPools && aPool < gPools + 2 * kSizeClasses;
}

// --- Items --------------------------------------------------------------------------------------------

// The most items a block holds (8,057 items of 8 bytes), as 64-bit words of bits.
constexpr uint32_t kMarkWords = 126;
// A block's spare chain keeps its first item as index + 1 in 16 bits.
static_assert(kMarkWords * 64 < 0xFFFF);

// The item's index in its block, or -1 when aOffset is not the start of an item.
inline int ItemIndex(const SizeClassPool& aPool, uintptr_t aOffset) {
    if (aOffset < aPool.headerSize) return -1;
    const uintptr_t relative = aOffset - aPool.headerSize;
    const auto index = static_cast<uint32_t>((relative * aPool.reciprocal) >> 32);
    if (index >= aPool.itemsPerBlock || index * aPool.itemSize != relative) return -1;
    return static_cast<int>(index);
}

inline TkrListEntry* ItemAt(const SizeClassPool& aPool, uintptr_t aBlock, uint32_t aIndex) {
    return reinterpret_cast<TkrListEntry*>(aBlock + aPool.headerSize + uintptr_t{aIndex} * aPool.itemSize);
}

// An item's bit stays set while the item waits in a thread's cache, so that the common allocation and
// release write nothing in the block's header. A second release of an item that waits in a cache is
// recognised by its second word instead, which holds the item's tag there (the first word links the
// cache); an item handed out has the word cleared. The 8-byte items have no second word: theirs clear
// their bit in the cache, as in the block.
inline uint64_t TagOf(const void* aItem) { return gTagKey ^ reinterpret_cast<uintptr_t>(aItem); }
inline uint64_t& TagWord(void* aItem) { return static_cast<uint64_t*>(aItem)[1]; }
inline bool HasTag(const SizeClassPool& aPool) { return aPool.itemSize >= 16; }

// Marks the items of aMask in word aWord out of the block (their bits must have been clear), or back in
// it (they must have been set); a bit in the wrong state is a damaged heap.
inline void SetBits(PoolBlock* aBlock, uint32_t aWord, uint64_t aMask) {
    if ((__atomic_fetch_or(&aBlock->bitmap[aWord], aMask, __ATOMIC_ACQ_REL) & aMask) != 0) Corrupt();
}
inline void ClearBits(PoolBlock* aBlock, uint32_t aWord, uint64_t aMask) {
    if ((__atomic_fetch_and(&aBlock->bitmap[aWord], ~aMask, __ATOMIC_ACQ_REL) & aMask) != aMask) Corrupt();
}
inline bool ClearBit(PoolBlock* aBlock, uint32_t aIndex) {
    const uint64_t mask = uint64_t{1} << (aIndex & 63);
    return (__atomic_fetch_and(&aBlock->bitmap[aIndex >> 6], ~mask, __ATOMIC_ACQ_REL) & mask) != 0;
}

// Sets (aSet) or clears the bits of items of one block given in any order, with one atomic change for
// each run of items that share a word.
class BitBatch {
  public:
    BitBatch(PoolBlock* aBlock, bool aSet) : fBlock(aBlock), fSet(aSet) {}
    ~BitBatch() { Flush(); }
    void Add(uint32_t aIndex) {
        const uint32_t word = aIndex >> 6;
        if (word != fWord) Flush();
        fWord = word;
        fMask |= uint64_t{1} << (aIndex & 63);
    }
    void Flush() {
        if (fMask == 0) return;
        if (fSet)
            SetBits(fBlock, fWord, fMask);
        else
            ClearBits(fBlock, fWord, fMask);
        fMask = 0;
    }

  private:
    PoolBlock* fBlock;
    bool fSet;
    uint32_t fWord = 0;
    uint64_t fMask = 0;
};

// --- Blocks -------------------------------------------------------------------------------------------

PoolBlock* AllocBlock(SizeClassPool& aPool) {
    const uintptr_t address =
        krCommittedBlockAllocateByType(krCommittedBlockType(kBlockTypeIndex), aPool.low);
    if (address == 0) return nullptr;
    auto* block = reinterpret_cast<PoolBlock*>(address);
    gCounters.reserved.fetch_add(kPoolBlockSize, std::memory_order_relaxed);
    gCounters.committed.fetch_add(kPoolBlockSize, std::memory_order_relaxed);
    gCounters.overhead.fetch_add(aPool.headerSize, std::memory_order_relaxed);
    // Items are carved in address order when first needed, so that the pages of a block are touched
    // only as far as it is used. The list fields are set by atomic stores: a thread that read this block
    // from a list before it was given back may still look at them (its compare-and-swap then fails).
    __atomic_store_n(&block->entry.leNext, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&block->freeItems.lhFirst, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&block->freeItems.lhSequence, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&block->count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&block->detached, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&block->arena, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&block->spare, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&block->carved, 0, __ATOMIC_RELAXED);
    std::memset(block->bitmap, 0, aPool.headerSize - offsetof(PoolBlock, bitmap));
    __atomic_store_n(&block->owner, &aPool, __ATOMIC_RELEASE);
    return block;
}

// Runs on the cleanup thread only: the block's pages go back to the system at once, so that memory
// freed after a burst does not stay resident until its whole chunk is free.
void DisposeBlock(SizeClassPool& aPool, PoolBlock* aBlock) {
    __atomic_store_n(&aBlock->owner, nullptr, __ATOMIC_RELEASE);
    const uint32_t touched =
        aPool.headerSize + __atomic_load_n(&aBlock->carved, __ATOMIC_ACQUIRE) * aPool.itemSize;
    if (touched > kPageSize) os::Reset(aBlock, kPoolBlockSize);
    gCounters.overhead.fetch_sub(aPool.headerSize, std::memory_order_relaxed);
    gCounters.committed.fetch_sub(kPoolBlockSize, std::memory_order_relaxed);
    gCounters.reserved.fetch_sub(kPoolBlockSize, std::memory_order_relaxed);
    krCommittedBlockDisposeByType(krCommittedBlockType(kBlockTypeIndex), reinterpret_cast<uintptr_t>(aBlock));
}

// The free items of a block in hand (taken off the pool's lists, so that no other thread takes items
// from it; others may give items back meanwhile), sorted by address: the block's spare chain and its
// list, taken whole, give every item its bit in aMarks (aCarved items, aMarks cleared here), and the
// spare chain is left empty. Answers how many.
uint32_t CollectFreeItems(const SizeClassPool& aPool, PoolBlock* aBlock, uint32_t aCarved,
                          uint64_t (&aMarks)[kMarkWords]) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(aBlock);
    std::memset(aMarks, 0, (aCarved + 63) / 64 * sizeof(uint64_t));
    uint32_t free = 0;
    auto mark = [&](TkrListEntry* aItem) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(aItem);
        const int index = (address & kBlockMask) == base ? ItemIndex(aPool, address - base) : -1;
        if (index < 0 || static_cast<uint32_t>(index) >= aCarved) Corrupt();
        const uint64_t bit = uint64_t{1} << (index & 63);
        if ((aMarks[index >> 6] & bit) != 0) Corrupt();  // listed twice: the list is damaged
        aMarks[index >> 6] |= bit;
        ++free;
    };
    const uint32_t spare = aBlock->spare;
    aBlock->spare = 0;
    if (spare != 0)
        for (TkrListEntry* item = ItemAt(aPool, base, spare - 1); item != nullptr; item = item->leNext)
            mark(item);
    for (TkrListEntry* item = LockedFlushSList(aBlock->freeItems); item != nullptr; item = item->leNext)
        mark(item);
    return free;
}

// Makes the items marked in aMarks the block's spare chain, lowest address first. The spare chain is
// the holder's: only a thread with the block in hand reads or changes it, so that a refill takes its items
// from the front of the chain without a walk of the block's other free items.
void PutBackFreeItems(const SizeClassPool& aPool, PoolBlock* aBlock, uint32_t aCarved,
                      const uint64_t (&aMarks)[kMarkWords]) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(aBlock);
    TkrListEntry* first = nullptr;
    uint32_t firstIndex = 0;
    for (uint32_t w = (aCarved + 63) / 64; w-- > 0;)
        for (uint64_t bits = aMarks[w]; bits != 0;) {
            const int b = 63 - __builtin_clzll(bits);
            bits &= ~(uint64_t{1} << b);
            firstIndex = w * 64 + static_cast<uint32_t>(b);
            TkrListEntry* item = ItemAt(aPool, base, firstIndex);
            item->leNext = first;
            first = item;
        }
    aBlock->spare = first == nullptr ? 0 : static_cast<uint16_t>(firstIndex + 1);
}

// Takes up to aWant items out of a block in hand into aChain: the items of its spare chain first, then,
// when those do not suffice, the lowest of the free items given back to it, so that the items in use
// gather at the start of the block and its end can be given back (TrimBlock); when it has none, fresh
// ones carved in address order. The items are marked out of the block and tagged for a thread's cache.
// Each free item is sorted once on its way through the spare chain, so a refill costs what it takes,
// not what the block has free. Answers how many were taken; aLeft tells whether spare items are left.
uint32_t TakeFromBlock(SizeClassPool& aPool, PoolBlock* aBlock, uint32_t aWant, void*& aChain, bool& aLeft) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(aBlock);
    const uint32_t carved = __atomic_load_n(&aBlock->carved, __ATOMIC_RELAXED);
    TkrListEntry* head = nullptr;
    TkrListEntry** tail = &head;
    const bool tag = HasTag(aPool);
    uint32_t taken = 0;
    {
        // The spare chain: its links were checked when it was sorted, and are checked again here, so that
        // a write into a freed item is caught before the chain is followed.
        BitBatch bits(aBlock, true);
        uint32_t spare = aBlock->spare;
        while (spare != 0 && taken < aWant) {
            const uint32_t index = spare - 1;
            if (index >= carved) Corrupt();
            TkrListEntry* item = ItemAt(aPool, base, index);
            TkrListEntry* next = item->leNext;
            if (next == nullptr) {
                spare = 0;
            } else {
                const uintptr_t address = reinterpret_cast<uintptr_t>(next);
                const int nextIndex = (address & kBlockMask) == base ? ItemIndex(aPool, address - base) : -1;
                if (nextIndex <= static_cast<int>(index)) Corrupt();  // the chain rises in address order
                spare = static_cast<uint32_t>(nextIndex) + 1;
            }
            bits.Add(index);
            if (tag) TagWord(item) = TagOf(item);
            *tail = item;
            tail = &item->leNext;
            ++taken;
        }
        aBlock->spare = static_cast<uint16_t>(spare);
    }
    auto append = [&](uint32_t aIndex) {
        TkrListEntry* item = ItemAt(aPool, base, aIndex);
        if (tag) TagWord(item) = TagOf(item);
        *tail = item;
        tail = &item->leNext;
    };
    if (taken < aWant && PeekFirstEntrySList(aBlock->freeItems) != nullptr) {
        uint64_t marks[kMarkWords];
        CollectFreeItems(aPool, aBlock, carved, marks);  // the spare chain is empty here
        for (uint32_t w = 0; w < (carved + 63) / 64 && taken < aWant; ++w) {
            uint64_t mask = 0;
            for (; marks[w] != 0 && taken < aWant; ++taken) {
                const uint64_t bit = marks[w] & (~marks[w] + 1);
                marks[w] &= marks[w] - 1;
                mask |= bit;
                append(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bit)));
            }
            if (mask != 0) SetBits(aBlock, w, mask);
        }
        PutBackFreeItems(aPool, aBlock, carved, marks);
    }
    if (taken == 0) {
        // No free items: carve fresh ones. A block with a few free items gives just those, so that the
        // free items of the arena's other blocks go before fresh ones.
        BitBatch bits(aBlock, true);
        uint32_t next = carved;
        for (; taken < aWant && next < aPool.itemsPerBlock; ++next, ++taken) {
            bits.Add(next);
            append(next);
        }
        bits.Flush();
        if (next != carved) __atomic_store_n(&aBlock->carved, next, __ATOMIC_RELEASE);
    }
    *tail = nullptr;
    aChain = head;
    aLeft = aBlock->spare != 0;
    return taken;
}

// A run of free items at the end of a block's carved part gives its pages back when it spans at least
// this much; smaller runs stay, so that a block whose use goes up and down a little does not give back
// and touch the same pages again and again.
constexpr uintptr_t kTrimBytes = 2 * kPageSize;

// Runs on the cleanup thread with the block in hand: when the block's free items run to the end of its
// carved part over whole pages, that part becomes uncarved again and its pages go back to the system.
void TrimBlock(SizeClassPool& aPool, PoolBlock* aBlock) {
    const uint32_t carved = __atomic_load_n(&aBlock->carved, __ATOMIC_RELAXED);
    const int32_t out = __atomic_load_n(&aBlock->count, __ATOMIC_ACQUIRE);
    if (out >= static_cast<int32_t>(carved) ||
        (carved - static_cast<uint32_t>(out)) * aPool.itemSize < kTrimBytes)
        return;  // too few free items to give back a run of pages
    uint64_t marks[kMarkWords];
    if (CollectFreeItems(aPool, aBlock, carved, marks) == 0) return;
    // The run of free items that reaches the end of the carved part starts at `top`.
    uint32_t top = carved;
    while (top > 0) {
        const uint32_t w = (top - 1) >> 6, n = top - w * 64;
        const uint64_t missing = ~marks[w] & (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1);
        if (missing == 0) {
            top = w * 64;
            continue;
        }
        top = w * 64 + static_cast<uint32_t>(63 - __builtin_clzll(missing)) + 1;
        break;
    }
    const uintptr_t header = aPool.headerSize, itemSize = aPool.itemSize;
    const uintptr_t from = (header + top * itemSize + kPageSize - 1) & ~(kPageSize - 1);
    const uintptr_t to =
        std::min((header + carved * itemSize + kPageSize - 1) & ~(kPageSize - 1), kPoolBlockSize);
    uint32_t kept = carved;
    if (from < to && to - from >= kTrimBytes) {
        // Items that start in the pages given back become uncarved.
        kept = std::min(static_cast<uint32_t>((from - header + itemSize - 1) / itemSize), carved);
        for (uint32_t i = kept; i < carved; ++i) marks[i >> 6] &= ~(uint64_t{1} << (i & 63));
        __atomic_store_n(&aBlock->carved, kept, __ATOMIC_RELEASE);
        os::Reset(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(aBlock) + from), to - from);
    }
    PutBackFreeItems(aPool, aBlock, kept, marks);
}

// --- Taking items out of the pool and giving them back ------------------------------------------------

// Takes up to aWant items out of the pool into a chain (linked through their first word), marked out of
// their block and tagged; answers how many. 0 means no memory could be had. The caller counts them as
// allocated. Free items of the arena's blocks go first; new items are carved only when none are left,
// so that the pages a pool touches follow the most items it had out at once.
uint32_t TakeItems(SizeClassPool& aPool, uint32_t aArena, uint32_t aWant, void*& aChain) {
    aChain = nullptr;
    ArenaLists& arena = ArenaOf(aPool, aArena);
    uint32_t waits = 0;
    for (;;) {
        // The holders count is raised before the pop, so that a thread finding the list empty knows
        // whether another one has the arena's block in hand and will put it back in a moment.
        __atomic_add_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
        PoolBlock* block = PopPartial(aPool, aArena);
        if (block != nullptr && __atomic_load_n(&block->count, __ATOMIC_ACQUIRE) == 0) {
            // All of its items were freed meanwhile: it waits for the cleanup on the free-block list.
            LockedPushEntrySList(aPool.freeBlocks, &block->entry);
            __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
            continue;
        }
        if (block == nullptr) block = __atomic_exchange_n(&arena.fresh, nullptr, __ATOMIC_ACQ_REL);
        if (block == nullptr) {
            const int32_t others = __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
            if (others > 0 && waits < kHolderWaits) {
                // Waiting for that block costs less than touching the pages of a new one.
                ++waits;
                for (uint32_t n = 0;
                     n < 16 && PeekFirstEntrySList(CurrentPartial(aPool, aArena)) == nullptr &&
                     __atomic_load_n(&arena.fresh, __ATOMIC_ACQUIRE) == nullptr;
                     ++n)
                    __builtin_ia32_pause();
                continue;
            }
        }
        const bool held = block != nullptr;
        if (block == nullptr) {
            TkrChunkReaderScope reader(aArena);
            block = reinterpret_cast<PoolBlock*>(LockedPopEntrySList(aPool.freeBlocks));
        }
        if (block == nullptr) block = AllocBlock(aPool);
        // Without a new block, the blocks of other arenas serve.
        for (uint32_t i = 1; block == nullptr && i < gArenaCount; ++i) {
            const uint32_t other = (aArena + i) % gArenaCount;
            block = PopPartial(aPool, other);
            if (block == nullptr)
                block = __atomic_exchange_n(&ArenaOf(aPool, other).fresh, nullptr, __ATOMIC_ACQ_REL);
        }
        if (block == nullptr) return 0;
        if (__atomic_load_n(&block->owner, __ATOMIC_ACQUIRE) != &aPool) Corrupt();
        __atomic_store_n(&block->arena, aArena, __ATOMIC_RELAXED);
        bool left;
        void* chain;
        const uint32_t taken = TakeFromBlock(aPool, block, aWant, chain, left);
        if (taken > 0) __atomic_add_fetch(&block->count, static_cast<int32_t>(taken), __ATOMIC_ACQ_REL);
        PoolBlock* none = nullptr;
        if (left || PeekFirstEntrySList(block->freeItems) != nullptr) {
            LockedPushEntrySList(CurrentPartial(aPool, aArena), &block->entry);
        } else if (__atomic_load_n(&block->carved, __ATOMIC_RELAXED) < aPool.itemsPerBlock) {
            // Only uncarved items are left: the arena's fresh block, unless it has one already.
            if (!__atomic_compare_exchange_n(&arena.fresh, &none, block, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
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
// validated and whose bits are clear already. The count goes down last: once it reaches 0 the cleanup
// may give the block back and another pool may take it at once, so nothing here touches the block
// after that.
void ReturnItems(SizeClassPool& aPool, PoolBlock* aBlock, void* aFirst, void* aLast, int32_t aCount) {
    LockedPushEntriesSList(aBlock->freeItems, static_cast<TkrListEntry*>(aFirst),
                           static_cast<TkrListEntry*>(aLast));
    int32_t expected = 1;
    if (__atomic_load_n(&aBlock->detached, __ATOMIC_ACQUIRE) == 1 &&
        __atomic_compare_exchange_n(&aBlock->detached, &expected, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        LockedPushEntrySList(
            CurrentPartial(aPool, __atomic_load_n(&aBlock->arena, __ATOMIC_RELAXED) % gArenaCount),
            &aBlock->entry);
    if (__atomic_load_n(&aPool.needTrim, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&aPool.needTrim, 1, __ATOMIC_RELAXED);
    if (__atomic_sub_fetch(&aBlock->count, aCount, __ATOMIC_ACQ_REL) == 0 &&
        __atomic_load_n(&aPool.needCleanup, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&aPool.needCleanup, 1, __ATOMIC_RELEASE);
}

// One item for a caller without a cache (low memory, a thread that is ending).
void* TakeOne(SizeClassPool& aPool) {
    void* item;
    if (!aPool.low && krIsSharedClass(aPool.classIndex)) {
        if (krSharedTake(0, aPool.classIndex, 1, item) == 0) return nullptr;
    } else if (TakeItems(aPool, 0, 1, item) == 0) {
        return nullptr;
    }
    gCounters.allocated.fetch_add(aPool.itemSize, std::memory_order_relaxed);
    if (HasTag(aPool)) TagWord(item) = 0;
    return item;
}

// The block and pool of an item handed out (its bit set, and not waiting in a cache), or nullptr when
// aP is not one: a foreign pointer, an address inside an item, or an item freed already. Inlined into the
// release, which it is most of the work of: as a call it costs a frame and the stores of its answers.
__attribute__((always_inline)) inline SizeClassPool* LiveItem(void* aP, PoolBlock*& aBlock,
                                                              uint32_t& aIndex) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(aP);
    const uintptr_t blockAddress = address & kBlockMask;
    krSharedPrefetch(address);  // its loads overlap with those of the chunk and the block
    const TkrBlockHeader* header = krBlockHeaderOf(blockAddress);
    if (header == nullptr || __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE) != gBlockType) return nullptr;
    auto* block = reinterpret_cast<PoolBlock*>(blockAddress);
    SizeClassPool* pool = __atomic_load_n(&block->owner, __ATOMIC_ACQUIRE);
    int index;
    if (IsPool(pool)) {
        index = ItemIndex(*pool, address - blockAddress);
        if (index < 0 || !TestBit(block->bitmap, static_cast<std::size_t>(index))) return nullptr;
    } else {
        // An item of the blocks the larger classes share, or no item at all.
        const int c = krSharedClassOf(address, pool);
        if (c < 0) return nullptr;
        pool = &gPools[c];
        index = 0;
    }
    if (HasTag(*pool) && TagWord(aP) == TagOf(aP)) return nullptr;  // waiting in a thread's cache
    aBlock = block;
    aIndex = static_cast<uint32_t>(index);
    return pool;
}

// --- Thread caches ------------------------------------------------------------------------------------

struct CacheBin {
    void* head;
    uint32_t count;
};

// The bins of the ordinary set come first, then those of the low set: a bin's index is its pool's.
struct ThreadCache {
    CacheBin bins[2 * kSizeClasses];
    int64_t allocatedDelta;  // not yet added to the allocated-bytes counter
    uint32_t arena;
    int32_t state;  // 0 not yet used, 1 in use, 2 ended (the thread is ending: no caching)
};

// The thread's changes of the allocated-bytes counter reach the shared counter in steps of this size,
// so that threads do not contend on it.
constexpr int64_t kCounterStep = 1 << 20;

// A class's cache holds up to 8 KB of items, at most 256 and at least 2: that bounds a thread's cache at
// 645 KB a set, 1.3 MB with both. The SQL layer allocates and frees its small nodes by the thousand; a
// refill takes half a cache from the front of one block's sorted spare items, so the small classes keep
// many items, and their refills are few and cheap per item.
constexpr uint32_t kCacheBytes = 8192;
constexpr uint32_t kCacheMaxItems = 256;
constexpr uint32_t kCacheMinItems = 2;

uint32_t gCacheLimit[2 * kSizeClasses];  // by pool, as the bins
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

void FlushBin(int aPool, uint32_t aKeep) {
    CacheBin& bin = tCache.bins[aPool];
    SizeClassPool& pool = gPools[aPool];
    const uintptr_t header = pool.headerSize;
    const bool tagged = HasTag(pool);
    const bool shared = !pool.low && krIsSharedClass(pool.classIndex);
    uint32_t given = 0;
    // Items of one block that follow each other go back as one chain, their bits cleared first (the
    // 8-byte items have theirs clear in the cache already).
    while (bin.count > aKeep) {
        void* first = bin.head;
        const uintptr_t blockAddress = reinterpret_cast<uintptr_t>(first) & kBlockMask;
        auto* block = reinterpret_cast<PoolBlock*>(blockAddress);
        void* last = first;
        int32_t run = 0;
        {
            BitBatch bits(block, false);
            for (void* item = first;;) {
                if (tagged && !shared)
                    bits.Add(static_cast<uint32_t>(
                        ((reinterpret_cast<uintptr_t>(item) - blockAddress - header) * pool.reciprocal) >>
                        32));
                last = item;
                ++run;
                --bin.count;
                item = *static_cast<void**>(item);
                if (bin.count <= aKeep || item == nullptr ||
                    (reinterpret_cast<uintptr_t>(item) & kBlockMask) != blockAddress) {
                    bin.head = item;
                    break;
                }
            }
        }
        if (!shared)
            ReturnItems(pool, block, first, last, run);
        else if (!krSharedGiveBack(first, static_cast<uint32_t>(run), tCache.arena))
            Corrupt();
        given += static_cast<uint32_t>(run);
    }
    if (given > 0) CountAllocated(-static_cast<int64_t>(given) * pool.itemSize);
}

void FlushAll() {
    for (int p = 0; p < 2 * kSizeClasses; ++p) FlushBin(p, 0);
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

// aPool is the pool's index (set * kSizeClasses + class); the 8-byte class of the low set has no cache.
__attribute__((noinline)) void* RefillAndTake(int aPool) {
    SizeClassPool& pool = gPools[aPool];
    const int aClass = pool.classIndex;
    if (tCache.state != 1) {
        if (tCache.state == 2) return TakeOne(pool);
        tCache.state = 1;
        tCache.arena = gNextArena.fetch_add(1, std::memory_order_relaxed) % gArenaCount;
        tReaper.Touch();  // registers the flush at thread end
    }
    void* chain;
    const uint32_t want = gCacheLimit[aPool] / 2 + 1;
    uint32_t taken;
    if (!pool.low && krIsSharedClass(aClass)) {
        taken = krSharedTake(tCache.arena, aClass, want, chain);
        // They wait in the cache tagged, as the items of the pools' own blocks do.
        for (void* p = chain; p != nullptr; p = *static_cast<void**>(p)) TagWord(p) = TagOf(p);
    } else {
        taken = TakeItems(pool, tCache.arena, want, chain);
    }
    if (taken == 0) return nullptr;
    CountAllocated(static_cast<int64_t>(taken) * pool.itemSize);
    void* item = chain;
    void* rest = *static_cast<void**>(item);
    if (HasTag(pool)) {
        TagWord(item) = 0;
    } else {
        // The 8-byte items wait in the cache with their bits clear.
        for (void* p = rest; p != nullptr; p = *static_cast<void**>(p)) {
            const uintptr_t address = reinterpret_cast<uintptr_t>(p);
            const int index = ItemIndex(pool, address & ~kBlockMask);
            if (index < 0 || !ClearBit(reinterpret_cast<PoolBlock*>(address & kBlockMask), index)) Corrupt();
        }
    }
    CacheBin& bin = tCache.bins[aPool];
    bin.head = rest;
    bin.count = taken - 1;
    return item;
}

// --- Start --------------------------------------------------------------------------------------------

// Processors the process may run on, at least 1. The mask is read with the system call itself: the heap
// starts in every process, and so it touches no more of the C library than its memory calls do.
uint32_t ProcessorsOfProcess() {
    uint64_t mask[16] = {};  // 1,024 processors
    const long bytes = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
    if (bytes < 0 && errno == EINVAL) return 1024;  // more processors than the mask holds
    uint32_t count = 0;
    for (long i = 0; i < bytes / static_cast<long>(sizeof mask[0]); ++i)
        for (uint64_t bits = mask[i]; bits != 0; bits &= bits - 1) ++count;  // no helper library call
    return count > 0 ? count : 1;
}

std::once_flag gLowInitOnce;
std::atomic<bool> gLowReady{false};

// Sets the geometry of the 61 pools of one set.
void InitSet(bool aLow) {
    for (int c = 0; c < kSizeClasses; ++c) {
        SizeClassPool& pool = gPools[(aLow ? kSizeClasses : 0) + c];
        const TkrPoolGeometry geometry = krPoolGeometry(krSizeClassSizes[c]);
        if (geometry.itemsPerBlock > kMarkWords * 64) krAssertionFailure(u"krmmItemManager", 666);
        pool.itemSize = geometry.itemSize;
        pool.headerSize = geometry.headerSize;
        pool.itemsPerBlock = geometry.itemsPerBlock;
        pool.reciprocal = static_cast<uint32_t>((uint64_t{1} << 32) / geometry.itemSize + 1);
        pool.classIndex = c;
        pool.low = aLow;
    }
    if (aLow) gLowReady.store(true, std::memory_order_release);
}

void Init() {
    krBlockManagerInit();
    gBlockType = krCommittedBlockType(kBlockTypeIndex);
    if (getrandom(&gTagKey, sizeof gTagKey, 0) != sizeof gTagKey)
        gTagKey = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                  0x9E3779B97F4A7C15ull;
    gTagKey |= 1;  // never 0, so that a zeroed item is no tagged one
    // Committed, not locked, and zero-filled by the system, which is how the lists start: the pages of
    // the pools come into memory as their classes are used, those of the low set only with the first
    // low request.
    gPools = static_cast<SizeClassPool*>(krAllocateUnfreeable(sizeof(SizeClassPool) * 2 * kSizeClasses));
    if (gPools == nullptr) detail::RaiseOutOfMemory();
    InitSet(false);
    gArenaCount = std::min(ProcessorsOfProcess(), kArenas);
    gArenaLists =
        static_cast<ArenaLists*>(krAllocateUnfreeable(sizeof(ArenaLists) * 2 * kSizeClasses * gArenaCount));
    if (gArenaLists == nullptr) detail::RaiseOutOfMemory();
    krSharedBlocksInit(gArenaCount);
    for (int c = 0; c < kSizeClasses; ++c) {
        const uint32_t items = kCacheBytes / krSizeClassSizes[c];
        gCacheLimit[c] = items < kCacheMinItems   ? kCacheMinItems
                         : items > kCacheMaxItems ? kCacheMaxItems
                                                  : items;
        gCacheLimit[kSizeClasses + c] = gCacheLimit[c];
    }
    for (int k = 0; k < 9; ++k) gSmallTable[k] = static_cast<uint8_t>(krSizeClassOf(8 * k + 8));
    for (int k = 0; k < 1023; ++k) gLargeTable[k] = static_cast<uint8_t>(krSizeClassOf(32 * (k + 1)));
}

inline int ClassOf(std::size_t aSize) {
    return aSize <= 64 ? gSmallTable[(aSize - 1) >> 3] : gLargeTable[(aSize - 1) >> 5];
}

// Pool cleanup: gives back blocks whose items are all free, and the unused ends of blocks that had
// items given back since the last pass. The cleanup counts as a holder of the arena while it has a
// block in hand, so that an allocating thread waits a moment for that block instead of taking a new one.
void InternalCleanup(SizeClassPool& aPool) {
    const bool emptied = __atomic_exchange_n(&aPool.needCleanup, 0, __ATOMIC_ACQ_REL) != 0;
    const bool returned = __atomic_exchange_n(&aPool.needTrim, 0, __ATOMIC_ACQ_REL) != 0;
    if (emptied || returned) {
        for (uint32_t a = 0; a < gArenaCount; ++a) {
            ArenaLists& arena = ArenaOf(aPool, a);
            // The lists of an arena no thread has used are only looked at, so that their pages stay
            // untouched.
            if (PeekFirstEntrySList(arena.partial[0]) == nullptr &&
                PeekFirstEntrySList(arena.partial[1]) == nullptr &&
                __atomic_load_n(&arena.fresh, __ATOMIC_ACQUIRE) == nullptr)
                continue;
            const int32_t from = __atomic_load_n(&arena.current, __ATOMIC_ACQUIRE);
            bool switched = false;
            for (;;) {
                __atomic_add_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
                PoolBlock* block;
                {
                    TkrChunkReaderScope reader(a);
                    block = reinterpret_cast<PoolBlock*>(LockedPopEntrySList(arena.partial[from]));
                }
                if (block == nullptr) {
                    __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
                    break;
                }
                if (__atomic_load_n(&block->count, __ATOMIC_ACQUIRE) == 0) {
                    DisposeBlock(aPool, block);
                } else {
                    TrimBlock(aPool, block);
                    LockedPushEntrySList(arena.partial[1 - from], &block->entry);
                    if (!switched) {
                        __atomic_store_n(&arena.current, 1 - from, __ATOMIC_RELEASE);
                        switched = true;
                    }
                }
                __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
            }
            __atomic_add_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
            if (auto* block = __atomic_exchange_n(&arena.fresh, nullptr, __ATOMIC_ACQ_REL)) {
                PoolBlock* none = nullptr;
                if (__atomic_load_n(&block->count, __ATOMIC_ACQUIRE) == 0) {
                    DisposeBlock(aPool, block);
                } else {
                    TrimBlock(aPool, block);
                    if (!__atomic_compare_exchange_n(&arena.fresh, &none, block, false, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_ACQUIRE))
                        LockedPushEntrySList(CurrentPartial(aPool, a), &block->entry);
                }
            }
            __atomic_sub_fetch(&arena.holders, 1, __ATOMIC_ACQ_REL);
        }
    }
    TkrListEntry* entry = LockedFlushSList(aPool.freeBlocks);
    while (entry != nullptr) {
        auto* block = reinterpret_cast<PoolBlock*>(entry);
        entry = entry->leNext;
        if (__atomic_load_n(&block->count, __ATOMIC_ACQUIRE) != 0) {
            // Items were taken from it after it was listed: it belongs on a partial list again.
            LockedPushEntrySList(CurrentPartial(aPool, block->arena % gArenaCount), &block->entry);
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
        if (__builtin_expect(c != 0, 1)) {
            TagWord(item) = 0;
        } else {
            const uintptr_t address = reinterpret_cast<uintptr_t>(item);
            const int index = ItemIndex(gPools[0], address & ~kBlockMask);
            if (index < 0) Corrupt();
            SetBits(reinterpret_cast<PoolBlock*>(address & kBlockMask), static_cast<uint32_t>(index) >> 6,
                    uint64_t{1} << (index & 63));
        }
        return item;
    }
    return RefillAndTake(c);
}

void* krPoolGetLowMem(std::size_t aSize) {
    if (aSize < 1 || aSize > kLargestPoolRequest) return nullptr;
    if (!gLowReady.load(std::memory_order_acquire)) std::call_once(gLowInitOnce, InitSet, true);
    const int c = ClassOf(aSize);
    // The low set's 8-byte items have no second word for the cache's tag: they come from their blocks.
    if (__builtin_expect(c == 0, 0)) return TakeOne(gPools[kSizeClasses]);
    CacheBin& bin = tCache.bins[kSizeClasses + c];
    void* item = bin.head;
    if (__builtin_expect(item != nullptr, 1)) {
        bin.head = *static_cast<void**>(item);
        --bin.count;
        TagWord(item) = 0;
        return item;
    }
    return RefillAndTake(kSizeClasses + c);
}

namespace {

// Puts a released item in front of the thread's cache of its pool (set * kSizeClasses + class); a full
// cache gives half back.
inline void CacheItem(int aPool, void* aP) {
    CacheBin& bin = tCache.bins[aPool];
    *static_cast<void**>(aP) = bin.head;
    bin.head = aP;
    if (++bin.count > gCacheLimit[aPool]) FlushBin(aPool, gCacheLimit[aPool] / 2);
}

// The release of an item that does not go to the thread's cache as a tagged item: the 8-byte classes and
// a thread without a cache.
__attribute__((noinline)) int FreeUncommon(SizeClassPool* aPool, PoolBlock* aBlock, uint32_t aIndex,
                                           void* aP) {
    const int c = aPool->classIndex;
    if (!aPool->low && tCache.state == 1) {
        if (!ClearBit(aBlock, aIndex)) return 1;  // another thread freed it at the same moment
        CacheItem(c, aP);
        return 0;
    }
    if (!aPool->low && krIsSharedClass(c)) {
        if (!krSharedGiveBack(aP, 1, kSharedNoArena)) return 1;  // another thread freed it at the same moment
    } else {
        if (!ClearBit(aBlock, aIndex)) return 1;  // another thread freed it at the same moment
        ReturnItems(*aPool, aBlock, aP, aP, 1);
    }
    gCounters.allocated.fetch_sub(aPool->itemSize, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int krPoolFreeMem(void* aP) {
    PoolBlock* block;
    uint32_t index;
    SizeClassPool* pool = LiveItem(aP, block, index);
    if (pool == nullptr) return 1;
    if (__atomic_load_n(&gSecureFree, __ATOMIC_RELAXED) != 0) std::memset(aP, 0, pool->itemSize);
    const int c = pool->classIndex;
    // The common release: the item waits tagged in the thread's cache of its pool.
    if (__builtin_expect(tCache.state == 1 && c != 0, 1)) {
        TagWord(aP) = TagOf(aP);
        CacheItem(static_cast<int>(pool - gPools), aP);
        return 0;
    }
    return FreeUncommon(pool, block, index, aP);
}

uint32_t krPoolItemSize(void* aP, bool& aLow) {
    PoolBlock* block;
    uint32_t index;
    const SizeClassPool* pool = LiveItem(aP, block, index);
    if (pool == nullptr) return 0;
    aLow = pool->low;
    return pool->itemSize;
}

bool krIsPoolAddress(uintptr_t aP) {
    const TkrBlockHeader* header = krBlockHeaderOf(aP & kBlockMask);
    return header != nullptr && __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE) == gBlockType;
}

int krPoolClassOfItem(void* aP) {
    bool low;
    const uint32_t size = krPoolItemSize(aP, low);
    return size == 0 ? -1 : krSizeClassOf(size);
}

void krMemoryPoolCleanup() {
    if (gPools == nullptr) return;
    const int pools = gLowReady.load(std::memory_order_acquire) ? 2 * kSizeClasses : kSizeClasses;
    for (int i = 0; i < pools; ++i) InternalCleanup(gPools[i]);
    krSharedCleanup();
}

void krHeapFlushThreadCache() {
    if (tCache.state == 1) FlushAll();
}

}  // namespace kr::heap
