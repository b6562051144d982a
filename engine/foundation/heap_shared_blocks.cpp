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
constexpr uintptr_t kStep = 256;
constexpr uint32_t kSteps = kBlockSize / kStep;  // 256
constexpr uint32_t kHeaderSteps = 2;             // the header's 512 bytes
constexpr uint32_t kWords = kSteps / 64;
constexpr uintptr_t kPage = 4096;
constexpr int kBlockTypeIndex = 4;  // 64 KB blocks

struct SharedArena;

// The header at the start of each shared block. The owner lies where a pool block keeps its pool, so that
// a block's kind shows in one word.
struct SharedBlock {
    SharedBlock* next;   // 0: the arena's blocks, oldest first
    SharedArena* owner;  // 8
    uint32_t freeSteps;  // 16
    uint32_t touched;    // 20: steps below this have been handed out since their pages were last given back
    uint32_t longest;    // 24: no run of free steps is longer than this
    uint32_t spare;      // 28
    uint64_t used[kWords];    // 32: a bit per step in use (the header's steps always)
    uint64_t starts[kWords];  // 64: a bit per step where an item that is out starts
    uint8_t classOf[kSteps];  // 96: the class of the item that starts at the step
};
static_assert(offsetof(SharedBlock, owner) == 8 && sizeof(SharedBlock) <= kHeaderSteps * kStep);

struct alignas(64) SharedArena {
    TkrSpinLock lock;
    SharedBlock* first;
    SharedBlock* last;
};

SharedArena* gArenas = nullptr;
uint32_t gArenaCount = 0;
uint8_t gStepsOf[kSizeClasses];  // steps of an item of each shared class

inline bool IsArena(const SharedArena* aArena) {
    return gArenas != nullptr && aArena >= gArenas && aArena < gArenas + gArenaCount;
}

// The bits of steps aFrom .. aFrom + aCount - 1 set (aSet) or cleared in aBits.
void ChangeRange(uint64_t (&aBits)[kWords], uint32_t aFrom, uint32_t aCount, bool aSet) {
    while (aCount > 0) {
        const uint32_t w = aFrom >> 6, bit = aFrom & 63, n = std::min(aCount, 64 - bit);
        const uint64_t mask = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << bit;
        aBits[w] = aSet ? aBits[w] | mask : aBits[w] & ~mask;
        aFrom += n;
        aCount -= n;
    }
}

// aBits &= aBits shifted down by aShift steps (1..63), with zeros (steps in use) coming in at the top.
inline void AndShifted(uint64_t (&aBits)[kWords], const uint64_t (&aFrom)[kWords], uint32_t aShift) {
    for (uint32_t w = 0; w < kWords; ++w)
        aBits[w] &= (aFrom[w] >> aShift) | (w + 1 < kWords ? aFrom[w + 1] << (64 - aShift) : 0);
}

// The lowest step where aCount (1..63) free steps follow each other, or -1. A bit of `run` that survives
// starts `length` free steps; the length grows by doubling and then by the rest of aCount.
int FindRun(const uint64_t (&aUsed)[kWords], uint32_t aCount) {
    uint64_t run[kWords];
    for (uint32_t w = 0; w < kWords; ++w) run[w] = ~aUsed[w];
    uint32_t length = 1;
    while (length * 2 <= aCount) {
        uint64_t copy[kWords];
        std::copy(run, run + kWords, copy);
        AndShifted(run, copy, length);
        length *= 2;
    }
    // Runs of `length` starting at s and at s + (aCount - length) cover s .. s + aCount - 1.
    if (length < aCount) {
        uint64_t copy[kWords];
        std::copy(run, run + kWords, copy);
        AndShifted(run, copy, aCount - length);
    }
    for (uint32_t w = 0; w < kWords; ++w)
        if (run[w] != 0) return static_cast<int>(w * 64 + __builtin_ctzll(run[w]));
    return -1;
}

SharedBlock* NewBlock(SharedArena& aArena) {
    const uintptr_t address = krCommittedBlockAllocateByType(krCommittedBlockType(kBlockTypeIndex), false);
    if (address == 0) return nullptr;
    TkrHeapCounters& counters = krHeapCounters();
    counters.reserved.fetch_add(kBlockSize, std::memory_order_relaxed);
    counters.committed.fetch_add(kBlockSize, std::memory_order_relaxed);
    counters.overhead.fetch_add(kHeaderSteps * kStep, std::memory_order_relaxed);
    auto* block = reinterpret_cast<SharedBlock*>(address);
    block->next = nullptr;
    block->freeSteps = kSteps - kHeaderSteps;
    block->touched = kHeaderSteps;
    block->longest = kSteps;
    for (uint32_t w = 0; w < kWords; ++w) {
        block->used[w] = 0;
        __atomic_store_n(&block->starts[w], 0, __ATOMIC_RELAXED);
    }
    ChangeRange(block->used, 0, kHeaderSteps, true);
    __atomic_store_n(&block->owner, &aArena, __ATOMIC_RELEASE);
    return block;
}

// Gives a block whose items are all free back to the block manager, with its pages (the arena's lock held).
void DisposeBlock(SharedBlock* aBlock) {
    __atomic_store_n(&aBlock->owner, nullptr, __ATOMIC_RELEASE);
    if (aBlock->touched * kStep > kPage) os::Reset(aBlock, kBlockSize);
    TkrHeapCounters& counters = krHeapCounters();
    counters.overhead.fetch_sub(kHeaderSteps * kStep, std::memory_order_relaxed);
    counters.committed.fetch_sub(kBlockSize, std::memory_order_relaxed);
    counters.reserved.fetch_sub(kBlockSize, std::memory_order_relaxed);
    krCommittedBlockDisposeByType(krCommittedBlockType(kBlockTypeIndex), reinterpret_cast<uintptr_t>(aBlock));
}

// Takes up to aWant items of aSteps steps from a block (the arena's lock held), appending them at *aTail.
uint32_t TakeFromBlock(SharedBlock* aBlock, int aClass, uint32_t aSteps, uint32_t aWant, void**& aTail) {
    uint32_t taken = 0;
    while (taken < aWant && aBlock->freeSteps >= aSteps && aBlock->longest >= aSteps) {
        const int at = FindRun(aBlock->used, aSteps);
        if (at < 0) {
            aBlock->longest = aSteps - 1;  // until steps come back
            break;
        }
        const auto step = static_cast<uint32_t>(at);
        ChangeRange(aBlock->used, step, aSteps, true);
        __atomic_store_n(&aBlock->classOf[step], static_cast<uint8_t>(aClass), __ATOMIC_RELAXED);
        __atomic_fetch_or(&aBlock->starts[step >> 6], uint64_t{1} << (step & 63), __ATOMIC_RELEASE);
        aBlock->freeSteps -= aSteps;
        aBlock->touched = std::max(aBlock->touched, step + aSteps);
        auto* item = reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(aBlock) + step * kStep);
        *aTail = item;
        aTail = item;
        ++taken;
    }
    return taken;
}

// The step of an item that is out of aBlock and starts at aP, or -1.
int StepOfItem(const SharedBlock* aBlock, uintptr_t aP) {
    const uintptr_t offset = aP - reinterpret_cast<uintptr_t>(aBlock);
    if (offset % kStep != 0 || offset < kHeaderSteps * kStep || offset >= kBlockSize) return -1;
    const auto step = static_cast<uint32_t>(offset / kStep);
    if ((__atomic_load_n(&aBlock->starts[step >> 6], __ATOMIC_ACQUIRE) & (uint64_t{1} << (step & 63))) == 0)
        return -1;
    if (!krIsSharedClass(__atomic_load_n(&aBlock->classOf[step], __ATOMIC_RELAXED))) return -1;
    return static_cast<int>(step);
}

}  // namespace

void krSharedBlocksInit(uint32_t aArenas) {
    for (int c = kFirstSharedClass; c <= kLastSharedClass; ++c)
        gStepsOf[c] = static_cast<uint8_t>((krSizeClassSizes[c] + kStep - 1) / kStep);
    // Committed and zero-filled by the system, which is how an arena starts; its page comes into memory
    // with the arena's first use.
    auto* arenas = static_cast<SharedArena*>(krAllocateUnfreeable(sizeof(SharedArena) * aArenas));
    if (arenas == nullptr) detail::RaiseOutOfMemory();
    gArenaCount = aArenas;
    __atomic_store_n(&gArenas, arenas, __ATOMIC_RELEASE);
}

uint32_t krSharedTake(uint32_t aArena, int aClass, uint32_t aWant, void*& aChain) {
    SharedArena& arena = gArenas[aArena % gArenaCount];
    const uint32_t steps = gStepsOf[aClass];
    void* head = nullptr;
    void** tail = &head;
    uint32_t taken = 0;
    {
        std::lock_guard guard(arena.lock);
        for (SharedBlock* block = arena.first; block != nullptr && taken < aWant; block = block->next)
            taken += TakeFromBlock(block, aClass, steps, aWant - taken, tail);
    }
    if (taken == 0) {
        // A new block is had outside the lock: when memory runs short, the block manager calls for a
        // cleanup, which takes the arenas' locks.
        SharedBlock* block = NewBlock(arena);
        if (block == nullptr) return 0;
        std::lock_guard guard(arena.lock);
        taken = TakeFromBlock(block, aClass, steps, aWant, tail);
        if (arena.last != nullptr)
            arena.last->next = block;
        else
            arena.first = block;
        arena.last = block;
    }
    *tail = nullptr;
    aChain = head;
    return taken;
}

bool krIsSharedBlock(uintptr_t aBlock) {
    return IsArena(__atomic_load_n(&reinterpret_cast<SharedBlock*>(aBlock)->owner, __ATOMIC_ACQUIRE));
}

int krSharedClassOf(uintptr_t aP) {
    const auto* block = reinterpret_cast<const SharedBlock*>(aP & ~(kBlockSize - 1));
    if (!IsArena(__atomic_load_n(&block->owner, __ATOMIC_ACQUIRE))) return -1;
    const int step = StepOfItem(block, aP);
    return step < 0 ? -1 : block->classOf[step];
}

bool krSharedGiveBack(void* aFirst, uint32_t aCount) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(aFirst);
    auto* block = reinterpret_cast<SharedBlock*>(address & ~(kBlockSize - 1));
    SharedArena* arena = __atomic_load_n(&block->owner, __ATOMIC_ACQUIRE);
    if (!IsArena(arena)) return false;
    std::lock_guard guard(arena->lock);
    if (__atomic_load_n(&block->owner, __ATOMIC_ACQUIRE) != arena) return false;  // given back meanwhile
    void* item = aFirst;
    for (uint32_t i = 0; i < aCount; ++i) {
        void* next = *static_cast<void**>(item);
        const uintptr_t p = reinterpret_cast<uintptr_t>(item);
        if ((p & ~(kBlockSize - 1)) != reinterpret_cast<uintptr_t>(block)) return false;
        const int at = StepOfItem(block, p);
        if (at < 0) return false;
        const auto step = static_cast<uint32_t>(at);
        const uint32_t steps = gStepsOf[block->classOf[step]];
        __atomic_fetch_and(&block->starts[step >> 6], ~(uint64_t{1} << (step & 63)), __ATOMIC_RELEASE);
        ChangeRange(block->used, step, steps, false);
        block->freeSteps += steps;
        block->longest = kSteps;
        item = next;
    }
    return true;
}

void krSharedCleanup() {
    SharedArena* arenas = __atomic_load_n(&gArenas, __ATOMIC_ACQUIRE);
    if (arenas == nullptr) return;
    for (uint32_t a = 0; a < gArenaCount; ++a) {
        SharedArena& arena = arenas[a];
        // Arenas no thread has used are only looked at, so that their pages stay untouched.
        if (__atomic_load_n(&arena.first, __ATOMIC_RELAXED) == nullptr) continue;
        std::lock_guard guard(arena.lock);
        SharedBlock* previous = nullptr;
        for (SharedBlock* block = arena.first; block != nullptr;) {
            SharedBlock* next = block->next;
            if (block->freeSteps == kSteps - kHeaderSteps) {
                (previous != nullptr ? previous->next : arena.first) = next;
                if (arena.last == block) arena.last = previous;
                DisposeBlock(block);
                block = next;
                continue;
            }
            // The pages wholly above the highest step in use go back when there are two or more.
            uint32_t top = kHeaderSteps;
            for (uint32_t w = kWords; w-- > 0;)
                if (block->used[w] != 0) {
                    top = w * 64 + static_cast<uint32_t>(63 - __builtin_clzll(block->used[w])) + 1;
                    break;
                }
            const uintptr_t from = (top * kStep + kPage - 1) & ~(kPage - 1);
            const uintptr_t to = (block->touched * kStep + kPage - 1) & ~(kPage - 1);
            if (to > from && to - from >= 2 * kPage) {
                os::Reset(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block) + from), to - from);
                block->touched = static_cast<uint32_t>(from / kStep);
            }
            previous = block;
            block = next;
        }
    }
}

}  // namespace kr::heap
