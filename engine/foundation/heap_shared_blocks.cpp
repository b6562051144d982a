#include "engine/foundation/heap_shared_blocks.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "engine/foundation/heap.h"
#include "engine/foundation/heap_blocks.h"
#include "engine/foundation/heap_chunks.h"
#include "engine/foundation/heap_pools.h"
#include "engine/foundation/heap_spin_lock.h"
#include "platform/virtual_memory.h"

namespace kr::heap {

namespace {

constexpr uintptr_t kBlockSize = kPoolBlockSize;
constexpr uintptr_t kPage = 4096;
constexpr int kBlockTypeIndex = 4;  // 64 KB blocks

uint32_t gArenaCount = 0;
uint8_t gStepsOf[kSizeClasses];  // steps of an item of each shared class in the blocks of its kind

template <class Arena>
inline bool IsArenaOf(const Arena* aArenas, const void* aOwner) {
    return aArenas != nullptr && aOwner >= aArenas && aOwner < aArenas + gArenaCount;
}

// Blocks cut in steps of kStep bytes for the classes kFirst .. kLast. Everything that changes a block
// runs under its arena's lock; the start bits and classes are also read without it, to check an item.
template <uint32_t kStep, int kFirst, int kLast>
class SharedKind {
  public:
    static constexpr uint32_t kSteps = kBlockSize / kStep;
    static constexpr uint32_t kWords = kSteps / 64;

    struct Arena;
    // The header at the start of each block. The owner lies where a pool block keeps its pool, so that a
    // block's kind shows in one word.
    struct Block {
        Block* next;   // 0: the arena's blocks, oldest first
        Arena* owner;  // 8
        uint32_t freeSteps;
        uint32_t touched;  // steps below this have been handed out since their pages were last given back
        uint32_t longest;  // no run of free steps is longer than this (or 64, when it is longer)
        uint32_t spare;
        void* pending;  // items given back by threads of other arenas, linked through their first word
        uint8_t startOf[kSteps];  // 1 + the class of the item that is out and starts at the step, else 0
        uint64_t used[kWords];    // a bit per step in use (the header's steps always)
    };
    static_assert(offsetof(Block, owner) == 8 && offsetof(Block, startOf) == kSharedStartsOffset);
    static constexpr uint32_t kHeaderSteps = (sizeof(Block) + kStep - 1) / kStep;

    struct alignas(64) Arena {
        TkrSpinLock lock;
        Block* first;
        Block* last;
    };

    static void Init(uint32_t aArenas) {
        for (int c = kFirst; c <= kLast; ++c)
            gStepsOf[c] = static_cast<uint8_t>((krSizeClassSizes[c] + kStep - 1) / kStep);
        // Committed and zero-filled by the system, which is how an arena starts; its page comes into
        // memory with the arena's first use.
        auto* arenas = static_cast<Arena*>(krAllocateUnfreeable(sizeof(Arena) * aArenas));
        if (arenas == nullptr) detail::RaiseOutOfMemory();
        __atomic_store_n(&sArenas, arenas, __ATOMIC_RELEASE);
    }

    static bool IsOwner(const void* aOwner) {
        return IsArenaOf(__atomic_load_n(&sArenas, __ATOMIC_ACQUIRE), aOwner);
    }

    static bool Owns(uintptr_t aBlock) {
        return IsArenaOf(__atomic_load_n(&sArenas, __ATOMIC_ACQUIRE),
                         __atomic_load_n(&reinterpret_cast<Block*>(aBlock)->owner, __ATOMIC_ACQUIRE));
    }

    static uint32_t Take(uint32_t aArena, int aClass, uint32_t aWant, void*& aChain) {
        Arena& arena = sArenas[aArena % gArenaCount];
        const uint32_t steps = gStepsOf[aClass];
        void* head = nullptr;
        void** tail = &head;
        uint32_t taken = 0;
        {
            std::lock_guard guard(arena.lock);
            for (Block* block = arena.first; block != nullptr && taken < aWant; block = block->next) {
                if (__atomic_load_n(&block->pending, __ATOMIC_RELAXED) != nullptr) TakeInPending(block);
                taken += TakeFromBlock(block, aClass, steps, aWant - taken, tail);
            }
        }
        if (taken == 0) {
            // A new block is had outside the lock: when memory runs short, the block manager calls for a
            // cleanup, which takes the arenas' locks.
            Block* block = NewBlock(arena);
            if (block == nullptr) return 0;
            std::lock_guard guard(arena.lock);
            taken = TakeFromBlock(block, aClass, steps, aWant, tail);
            if (arena.last != nullptr)
                arena.last->next = block;
            else
                __atomic_store_n(&arena.first, block, __ATOMIC_RELAXED);  // the cleanup peeks at it unlocked
            arena.last = block;
        }
        *tail = nullptr;
        aChain = head;
        return taken;
    }

    static int ClassOf(uintptr_t aP) {
        const auto* block = reinterpret_cast<const Block*>(aP & ~(kBlockSize - 1));
        const int step = StepOfItem(block, aP);
        return step < 0 ? -1 : block->startOf[step] - 1;
    }

    static bool GiveBack(void* aFirst, uint32_t aCount, uint32_t aArena) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(aFirst);
        auto* block = reinterpret_cast<Block*>(address & ~(kBlockSize - 1));
        Arena* arena = __atomic_load_n(&block->owner, __ATOMIC_ACQUIRE);
        Arena* arenas = __atomic_load_n(&sArenas, __ATOMIC_ACQUIRE);
        if (!IsArenaOf(arenas, arena)) return false;
        if (aArena != kSharedNoArena && arena != &arenas[aArena % gArenaCount]) {
            // Another arena's block: the items wait on the block, checked now, until a thread of its
            // arena or the cleanup looks at the block, so that threads do not meet on another arena's lock.
            void* last = aFirst;
            for (uint32_t i = 0;; ++i) {
                const uintptr_t p = reinterpret_cast<uintptr_t>(last);
                if ((p & ~(kBlockSize - 1)) != reinterpret_cast<uintptr_t>(block) || StepOfItem(block, p) < 0)
                    return false;
                if (i + 1 == aCount) break;
                last = *static_cast<void**>(last);
            }
            void* head = __atomic_load_n(&block->pending, __ATOMIC_RELAXED);
            do {
                *static_cast<void**>(last) = head;
            } while (!__atomic_compare_exchange_n(&block->pending, &head, aFirst, true, __ATOMIC_RELEASE,
                                                  __ATOMIC_RELAXED));
            return true;
        }
        std::lock_guard guard(arena->lock);
        if (__atomic_load_n(&block->owner, __ATOMIC_ACQUIRE) != arena) return false;  // given back meanwhile
        return GiveBackLocked(block, aFirst, aCount);
    }

  private:
    // Gives back aCount items of aBlock, chained through their first word (the arena's lock held).
    static bool GiveBackLocked(Block* aBlock, void* aFirst, uint32_t aCount) {
        Block* block = aBlock;
        void* item = aFirst;
        for (uint32_t i = 0; i < aCount; ++i) {
            void* next = *static_cast<void**>(item);
            const uintptr_t p = reinterpret_cast<uintptr_t>(item);
            if ((p & ~(kBlockSize - 1)) != reinterpret_cast<uintptr_t>(block)) return false;
            const int at = StepOfItem(block, p);
            if (at < 0) return false;
            const auto step = static_cast<uint32_t>(at);
            const uint32_t steps = gStepsOf[block->startOf[step] - 1];
            __atomic_store_n(&block->startOf[step], 0, __ATOMIC_RELEASE);
            ChangeRange(block->used, step, steps, false);
            block->freeSteps += steps;
            // The run of free steps the item joins bounds the longest run anew (up to 64, more than any
            // item takes).
            if (block->longest < 64) {
                const uint32_t below = FreeBelow(block->used, step, 64);
                const uint32_t merged =
                    std::min<uint32_t>(64, below + FreeFrom(block->used, step, 64 - below));
                block->longest = std::max(block->longest, merged);
            }
            item = next;
        }
        return true;
    }

    // Takes in the items threads of other arenas gave back to aBlock (the arena's lock held).
    static void TakeInPending(Block* aBlock) {
        void* chain = __atomic_exchange_n(&aBlock->pending, nullptr, __ATOMIC_ACQUIRE);
        uint32_t count = 0;
        for (void* p = chain; p != nullptr; p = *static_cast<void**>(p)) ++count;
        if (count > 0 && !GiveBackLocked(aBlock, chain, count)) detail::RaiseInvalidPointer();
    }

  public:
    static void Cleanup() {
        Arena* arenas = __atomic_load_n(&sArenas, __ATOMIC_ACQUIRE);
        if (arenas == nullptr) return;
        for (uint32_t a = 0; a < gArenaCount; ++a) {
            Arena& arena = arenas[a];
            // Arenas no thread has used are only looked at, so that their pages stay untouched.
            if (__atomic_load_n(&arena.first, __ATOMIC_RELAXED) == nullptr) continue;
            std::lock_guard guard(arena.lock);
            Block* previous = nullptr;
            for (Block* block = arena.first; block != nullptr;) {
                Block* next = block->next;
                TakeInPending(block);
                if (block->freeSteps == kSteps - kHeaderSteps) {
                    if (previous != nullptr)
                        previous->next = next;
                    else
                        __atomic_store_n(&arena.first, next, __ATOMIC_RELAXED);
                    if (arena.last == block) arena.last = previous;
                    DisposeBlock(block);
                } else {
                    TrimBlock(block);
                    previous = block;
                }
                block = next;
            }
        }
    }

  private:
    static inline Arena* sArenas = nullptr;

    // The bits of steps aFrom .. aFrom + aCount - 1 set (aSet) or cleared in aBits.
    static void ChangeRange(uint64_t (&aBits)[kWords], uint32_t aFrom, uint32_t aCount, bool aSet) {
        while (aCount > 0) {
            const uint32_t w = aFrom >> 6, bit = aFrom & 63, n = std::min(aCount, 64 - bit);
            const uint64_t mask = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << bit;
            aBits[w] = aSet ? aBits[w] | mask : aBits[w] & ~mask;
            aFrom += n;
            aCount -= n;
        }
    }

    // The lowest step from aFrom on where aCount (1..64) free steps follow each other, or -1. In each word,
    // lowest first: a run that lies within the word (a bit of `run` that survives starts `length` free steps;
    // the length grows by doubling and then by the rest of aCount), else one that starts with the free steps
    // at its top and goes on into the next word.
    static int FindRun(const uint64_t (&aUsed)[kWords], uint32_t aCount, uint32_t aFrom) {
        for (uint32_t w = aFrom >> 6; w < kWords; ++w) {
            const uint64_t free = ~aUsed[w] & (w == aFrom >> 6 ? ~uint64_t{0} << (aFrom & 63) : ~uint64_t{0});
            if (free == 0) continue;
            uint64_t run = free;
            uint32_t length = 1;
            for (; length * 2 <= aCount && length < 64; length *= 2) run &= run >> length;
            // Runs of `length` starting at s and at s + (aCount - length) cover s .. s + aCount - 1.
            if (length < aCount) run &= run >> (aCount - length);
            if (run != 0) return static_cast<int>(w * 64 + __builtin_ctzll(run));
            const uint32_t top = aUsed[w] == 0 ? 64 : static_cast<uint32_t>(__builtin_clzll(aUsed[w]));
            if (top == 0 || w + 1 == kWords) continue;
            const uint32_t next =
                aUsed[w + 1] == 0 ? 64 : static_cast<uint32_t>(__builtin_ctzll(aUsed[w + 1]));
            if (top + next >= aCount) return static_cast<int>(w * 64 + 64 - top);
        }
        return -1;
    }

    // How many free steps follow each other from aFrom on, up to aMost.
    static uint32_t FreeFrom(const uint64_t (&aUsed)[kWords], uint32_t aFrom, uint32_t aMost) {
        uint32_t n = 0;
        while (n < aMost && aFrom + n < kSteps) {
            const uint32_t at = aFrom + n;
            const uint64_t used = aUsed[at >> 6] >> (at & 63);
            if (used != 0) return std::min(aMost, n + static_cast<uint32_t>(__builtin_ctzll(used)));
            n += 64 - (at & 63);
        }
        return std::min(aMost, n);
    }

    // How many free steps follow each other downwards from the one below aTo, up to aMost.
    static uint32_t FreeBelow(const uint64_t (&aUsed)[kWords], uint32_t aTo, uint32_t aMost) {
        uint32_t n = 0;
        while (n < aMost && aTo > n) {
            const uint32_t at = aTo - n - 1;  // the next step down
            const uint64_t used = aUsed[at >> 6] << (63 - (at & 63));
            if (used != 0) return std::min(aMost, n + static_cast<uint32_t>(__builtin_clzll(used)));
            n += (at & 63) + 1;
        }
        return std::min(aMost, n);
    }

    static Block* NewBlock(Arena& aArena) {
        const uintptr_t address =
            krCommittedBlockAllocateByType(krCommittedBlockType(kBlockTypeIndex), false);
        if (address == 0) return nullptr;
        TkrHeapCounters& counters = krHeapCounters();
        counters.reserved.fetch_add(kBlockSize, std::memory_order_relaxed);
        counters.committed.fetch_add(kBlockSize, std::memory_order_relaxed);
        counters.overhead.fetch_add(kHeaderSteps * kStep, std::memory_order_relaxed);
        auto* block = reinterpret_cast<Block*>(address);
        block->next = nullptr;
        block->freeSteps = kSteps - kHeaderSteps;
        block->touched = kHeaderSteps;
        block->longest = 64;
        __atomic_store_n(&block->pending, nullptr, __ATOMIC_RELAXED);
        for (uint32_t w = 0; w < kWords; ++w) block->used[w] = 0;
        for (uint32_t i = 0; i < kSteps; ++i) __atomic_store_n(&block->startOf[i], 0, __ATOMIC_RELAXED);
        ChangeRange(block->used, 0, kHeaderSteps, true);
        __atomic_store_n(&block->owner, &aArena, __ATOMIC_RELEASE);
        return block;
    }

    // Gives a block whose items are all free back to the block manager, with its pages (the arena's
    // lock held).
    static void DisposeBlock(Block* aBlock) {
        __atomic_store_n(&aBlock->owner, nullptr, __ATOMIC_RELEASE);
        if (aBlock->touched * kStep > kPage) os::Reset(aBlock, kBlockSize);
        TkrHeapCounters& counters = krHeapCounters();
        counters.overhead.fetch_sub(kHeaderSteps * kStep, std::memory_order_relaxed);
        counters.committed.fetch_sub(kBlockSize, std::memory_order_relaxed);
        counters.reserved.fetch_sub(kBlockSize, std::memory_order_relaxed);
        krCommittedBlockDisposeByType(krCommittedBlockType(kBlockTypeIndex),
                                      reinterpret_cast<uintptr_t>(aBlock));
    }

    // The pages wholly above the highest step in use go back when there are two or more (the arena's lock
    // held).
    static void TrimBlock(Block* aBlock) {
        uint32_t top = kHeaderSteps;
        for (uint32_t w = kWords; w-- > 0;)
            if (aBlock->used[w] != 0) {
                top = w * 64 + static_cast<uint32_t>(63 - __builtin_clzll(aBlock->used[w])) + 1;
                break;
            }
        const uintptr_t from = (top * kStep + kPage - 1) & ~(kPage - 1);
        const uintptr_t to = (aBlock->touched * kStep + kPage - 1) & ~(kPage - 1);
        if (to > from && to - from >= 2 * kPage) {
            os::Reset(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(aBlock) + from), to - from);
            aBlock->touched = static_cast<uint32_t>(from / kStep);
        }
    }

    // Takes up to aWant items of aSteps steps from a block (the arena's lock held), appending them at
    // *aTail: the lowest run of free steps that holds one gives as many as it holds, and so on.
    static uint32_t TakeFromBlock(Block* aBlock, int aClass, uint32_t aSteps, uint32_t aWant, void**& aTail) {
        uint32_t taken = 0;
        // No run below one found holds an item: the next search goes on from its end.
        uint32_t from = 0;
        while (taken < aWant && aBlock->freeSteps >= aSteps && aBlock->longest >= aSteps && from < kSteps) {
            const int at = FindRun(aBlock->used, aSteps, from);
            if (at < 0) {
                if (from == 0) aBlock->longest = aSteps - 1;  // until steps come back
                break;
            }
            const auto first = static_cast<uint32_t>(at);
            const uint32_t count = FreeFrom(aBlock->used, first, (aWant - taken) * aSteps) / aSteps;
            ChangeRange(aBlock->used, first, count * aSteps, true);
            for (uint32_t i = 0, step = first; i < count; ++i, step += aSteps) {
                __atomic_store_n(&aBlock->startOf[step], static_cast<uint8_t>(aClass + 1), __ATOMIC_RELEASE);
                auto* item = reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(aBlock) + step * kStep);
                *aTail = item;
                aTail = item;
            }
            aBlock->freeSteps -= count * aSteps;
            from = first + count * aSteps;
            aBlock->touched = std::max(aBlock->touched, first + count * aSteps);
            taken += count;
        }
        return taken;
    }

    // The step of an item that is out of aBlock and starts at aP, or -1.
    static int StepOfItem(const Block* aBlock, uintptr_t aP) {
        const uintptr_t offset = aP - reinterpret_cast<uintptr_t>(aBlock);
        if (offset % kStep != 0 || offset < kHeaderSteps * kStep || offset >= kBlockSize) return -1;
        const auto step = static_cast<uint32_t>(offset / kStep);
        const int c = __atomic_load_n(&aBlock->startOf[step], __ATOMIC_ACQUIRE) - 1;
        return c >= kFirst && c <= kLast ? static_cast<int>(step) : -1;
    }
};

// 1,280 to 4,352 bytes in steps of 256. (Sharing the classes of 288 to 1,024 bytes too, in steps of 32,
// took peak memory a few points lower but made many threads slower than the C library's allocator: the
// template serves either.)
using LargerKind = SharedKind<256, kFirstSharedClass, kLastSharedClass>;

}  // namespace

void krSharedBlocksInit(uint32_t aArenas) {
    gArenaCount = aArenas;
    LargerKind::Init(aArenas);
}

uint32_t krSharedTake(uint32_t aArena, int aClass, uint32_t aWant, void*& aChain) {
    return LargerKind::Take(aArena, aClass, aWant, aChain);
}

int krSharedClassOf(uintptr_t aP, const void* aOwner) {
    return LargerKind::IsOwner(aOwner) ? LargerKind::ClassOf(aP) : -1;
}

bool krSharedGiveBack(void* aFirst, uint32_t aCount, uint32_t aArena) {
    const uintptr_t block = reinterpret_cast<uintptr_t>(aFirst) & ~(kBlockSize - 1);
    return LargerKind::Owns(block) && LargerKind::GiveBack(aFirst, aCount, aArena);
}

void krSharedCleanup() { LargerKind::Cleanup(); }

}  // namespace kr::heap
