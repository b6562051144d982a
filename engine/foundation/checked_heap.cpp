#include "engine/foundation/checked_heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/foundation/heap_spin_lock.h"
#include "engine/foundation/interlocked.h"
#include "platform/virtual_memory.h"

namespace kr {

namespace {

static_assert(alignof(std::max_align_t) >= 16, "general blocks must be 16-byte aligned");
static_assert(os::kZeroBlockSize == krEmptyBlockSize);

// --- Counters ---------------------------------------------------------------------------------------

std::atomic<uint64_t> gAllocated{0};  // bytes handed out and not given back
std::atomic<uint64_t> gCommitted{0};  // bytes taken from the system
std::atomic<uint64_t> gOverhead{0};   // bytes of the side table

void CountTaken(uint64_t aAllocated, uint64_t aCommitted) {
    gAllocated.fetch_add(aAllocated, std::memory_order_relaxed);
    gCommitted.fetch_add(aCommitted, std::memory_order_relaxed);
}
void CountGiven(uint64_t aAllocated, uint64_t aCommitted) {
    gAllocated.fetch_sub(aAllocated, std::memory_order_relaxed);
    gCommitted.fetch_sub(aCommitted, std::memory_order_relaxed);
}

int32_t gSecureFree = 0;

void WipeIfSecure(void* aBlock, std::size_t aSize) {
    if (__atomic_load_n(&gSecureFree, __ATOMIC_RELAXED) != 0) std::memset(aBlock, 0, aSize);
}

// --- Side table of live blocks ----------------------------------------------------------------------

enum BlockKind : uint8_t {
    kGeneral = 0,
    kLow = 1,
    kBlockType0 = 2,  // block type i is kBlockType0 + i
};
constexpr uint32_t KindBit(unsigned aKind) { return 1u << aKind; }
constexpr uint32_t kAnyBlockType = 0x3Fu << kBlockType0;

struct Slot {
    uintptr_t address;  // 0: empty
    uint64_t info;      // size << 8 | kind
};

using SpinLock = heap::TkrSpinLock;

// Open addressing with linear probing, split into shards that lock independently.
class LiveBlocks {
  public:
    bool Insert(uintptr_t aAddress, unsigned aKind, std::size_t aSize) {
        const uint64_t hash = Hash(aAddress);
        Shard& shard = fShards[hash >> (64 - kShardBits)];
        std::lock_guard guard(shard.lock);
        if ((shard.count + 1) * 10 > shard.capacity * 6 && !Grow(shard)) return false;
        std::size_t i = hash & (shard.capacity - 1);
        while (shard.slots[i].address != 0) i = (i + 1) & (shard.capacity - 1);
        shard.slots[i] = Slot{aAddress, (static_cast<uint64_t>(aSize) << 8) | aKind};
        ++shard.count;
        return true;
    }

    // Removes the block when it is listed with one of the accepted kinds; answers its kind and size.
    bool Take(uintptr_t aAddress, uint32_t aAcceptedKinds, unsigned& aKind, std::size_t& aSize) {
        const uint64_t hash = Hash(aAddress);
        Shard& shard = fShards[hash >> (64 - kShardBits)];
        std::lock_guard guard(shard.lock);
        if (shard.capacity == 0) return false;
        const std::size_t mask = shard.capacity - 1;
        std::size_t i = hash & mask;
        for (; shard.slots[i].address != aAddress; i = (i + 1) & mask)
            if (shard.slots[i].address == 0) return false;
        aKind = static_cast<unsigned>(shard.slots[i].info & 0xFF);
        aSize = static_cast<std::size_t>(shard.slots[i].info >> 8);
        if ((KindBit(aKind) & aAcceptedKinds) == 0) return false;
        // Backward-shift deletion keeps every probe chain unbroken.
        for (std::size_t j = i;;) {
            j = (j + 1) & mask;
            if (shard.slots[j].address == 0) break;
            const std::size_t home = Hash(shard.slots[j].address) & mask;
            if (((j - home) & mask) >= ((j - i) & mask)) {
                shard.slots[i] = shard.slots[j];
                i = j;
            }
        }
        shard.slots[i].address = 0;
        --shard.count;
        return true;
    }

  private:
    static constexpr unsigned kShardBits = 6;

    struct alignas(64) Shard {
        SpinLock lock;
        Slot* slots = nullptr;
        std::size_t capacity = 0;  // a power of two
        std::size_t count = 0;
    };

    static uint64_t Hash(uintptr_t aAddress) {
        uint64_t h = (aAddress >> 4) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 31);
    }

    static bool Grow(Shard& aShard) {
        const std::size_t capacity = aShard.capacity == 0 ? 256 : aShard.capacity * 2;
        auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        if (slots == nullptr) return false;
        for (std::size_t k = 0; k < aShard.capacity; ++k) {
            const Slot& slot = aShard.slots[k];
            if (slot.address == 0) continue;
            std::size_t i = Hash(slot.address) & (capacity - 1);
            while (slots[i].address != 0) i = (i + 1) & (capacity - 1);
            slots[i] = slot;
        }
        const uint64_t oldBytes = aShard.capacity * sizeof(Slot), newBytes = capacity * sizeof(Slot);
        std::free(aShard.slots);
        aShard.slots = slots;
        aShard.capacity = capacity;
        gOverhead.fetch_add(newBytes - oldBytes, std::memory_order_relaxed);
        gCommitted.fetch_add(newBytes - oldBytes, std::memory_order_relaxed);
        return true;
    }

    Shard fShards[1u << kShardBits];
};

// Constant-initialised and trivially destructible: usable from the first static constructor to the
// last static destructor of the process.
constinit LiveBlocks gLive{};
LiveBlocks& Live() { return gLive; }

// --- Low memory (below 4 GB) ------------------------------------------------------------------------

// Size classes of powers of two from 32 to 32,768 bytes, carved from 1 MB chunks mapped below 4 GB.
// Chunks are kept for the life of the process; freed blocks go onto their class's free list.
class LowArena {
  public:
    void* Alloc(std::size_t aSize) {
        const unsigned cls = ClassOf(aSize);
        std::lock_guard guard(fLock);
        if (void* p = fFree[cls]) {
            fFree[cls] = *static_cast<void**>(p);
            return p;
        }
        const std::size_t size = std::size_t{32} << cls;
        if (static_cast<std::size_t>(fEnd - fCursor) < size && !NewChunk()) return nullptr;
        void* p = fCursor;
        fCursor += size;
        return p;
    }

    void Free(void* aBlock, std::size_t aSize) {
        const unsigned cls = ClassOf(aSize);
        std::lock_guard guard(fLock);
        *static_cast<void**>(aBlock) = fFree[cls];
        fFree[cls] = aBlock;
    }

  private:
    static constexpr std::size_t kChunkSize = 1 << 20;

    static unsigned ClassOf(std::size_t aSize) {
        unsigned cls = 0;
        while ((std::size_t{32} << cls) < aSize) ++cls;
        return cls;
    }

    bool NewChunk() {
        void* chunk = os::Reserve(kChunkSize, /*below_4gb=*/true);
        if (chunk == nullptr) return false;
        if (!os::Commit(chunk, kChunkSize)) {
            os::Release(chunk, kChunkSize);
            return false;
        }
        gCommitted.fetch_add(kChunkSize, std::memory_order_relaxed);
        fCursor = static_cast<char*>(chunk);
        fEnd = fCursor + kChunkSize;
        return true;
    }

    SpinLock fLock;
    void* fFree[11] = {};
    char* fCursor = nullptr;
    char* fEnd = nullptr;
};

constinit LowArena gLow{};
LowArena& Low() { return gLow; }

// --- Table entries ----------------------------------------------------------------------------------

void* GetMem(std::size_t aSize) {
    if (aSize == 0) return nullptr;
    void* p = std::malloc(aSize);
    if (p == nullptr) return nullptr;
    if (!Live().Insert(reinterpret_cast<uintptr_t>(p), kGeneral, aSize)) {
        std::free(p);
        return nullptr;
    }
    CountTaken(aSize, aSize);
    return p;
}

void* GetLowMem(std::size_t aSize) {
    if (aSize == 0 || aSize > krLowMemoryLimit) return nullptr;
    void* p = Low().Alloc(aSize);
    if (p == nullptr) return nullptr;
    if (!Live().Insert(reinterpret_cast<uintptr_t>(p), kLow, aSize)) {
        Low().Free(p, aSize);
        return nullptr;
    }
    gAllocated.fetch_add(aSize, std::memory_order_relaxed);
    return p;
}

// Gives back a block whose entry was already taken out of the side table.
void Release(void* aBlock, unsigned aKind, std::size_t aSize) {
    WipeIfSecure(aBlock, aSize);
    if (aKind == kLow) {
        Low().Free(aBlock, aSize);
        gAllocated.fetch_sub(aSize, std::memory_order_relaxed);
        return;
    }
    std::free(aBlock);
    CountGiven(aSize, aSize);
}

int FreeMem(void* aBlock) {
    unsigned kind;
    std::size_t size;
    if (!Live().Take(reinterpret_cast<uintptr_t>(aBlock), KindBit(kGeneral) | KindBit(kLow), kind, size))
        return 1;
    Release(aBlock, kind, size);
    return 0;
}

// A block the heap does not know raises invalid pointer here: a nil answer would read as out of memory.
void* ReallocMem(void* aBlock, std::size_t aSize) {
    unsigned kind;
    std::size_t size;
    if (!Live().Take(reinterpret_cast<uintptr_t>(aBlock), KindBit(kGeneral) | KindBit(kLow), kind, size))
        detail::RaiseInvalidPointer();
    if (kind == kLow) {
        void* p = GetLowMem(aSize);
        if (p != nullptr) std::memcpy(p, aBlock, size < aSize ? size : aSize);
        Release(aBlock, kind, size);
        return p;
    }
    void* p = std::realloc(aBlock, aSize);
    if (p == nullptr) {
        Release(aBlock, kind, size);
        return nullptr;
    }
    CountGiven(size, size);
    if (!Live().Insert(reinterpret_cast<uintptr_t>(p), kGeneral, aSize)) {
        std::free(p);
        return nullptr;
    }
    CountTaken(aSize, aSize);
    return p;
}

uintptr_t GetPool(std::size_t aItemSize) { return (aItemSize + 7) & ~std::size_t{7}; }
std::size_t GetAllocSize(void*) { return 0; }

void GetHeapStatus(TkrHeapStatus& aStatus) {
    aStatus = TkrHeapStatus{};
    const uint64_t committed = gCommitted.load(std::memory_order_relaxed);
    aStatus.TotalAddrSpace = committed;  // the checked heap reserves nothing beyond what it commits
    aStatus.TotalCommitted = committed;
    aStatus.TotalAllocated = gAllocated.load(std::memory_order_relaxed);
    aStatus.Overhead = gOverhead.load(std::memory_order_relaxed);
}

struct BlockType final : TkrBlockPoolCommitted {
    explicit BlockType(unsigned aIndex) : index(aIndex) {}
    const unsigned index;
};

BlockType gBlockTypes[6] = {BlockType(0), BlockType(1), BlockType(2),
                            BlockType(3), BlockType(4), BlockType(5)};

void* AllocBlock(unsigned aIndex) {
    const std::size_t size = krBlockPoolSizes[aIndex];
    void* p = std::aligned_alloc(size, size);
    if (p == nullptr) return nullptr;
    if (!Live().Insert(reinterpret_cast<uintptr_t>(p), kBlockType0 + aIndex, size)) {
        std::free(p);
        return nullptr;
    }
    CountTaken(size, size);
    return p;
}

bool DisposeBlock(void* aBlock, uint32_t aAcceptedKinds) {
    unsigned kind;
    std::size_t size;
    if (!Live().Take(reinterpret_cast<uintptr_t>(aBlock), aAcceptedKinds, kind, size)) return false;
    Release(aBlock, kind, size);
    return true;
}

// Low block-pool blocks are not offered: every caller asks for ordinary addresses.
void* BlockPoolAllocate(TkrBlockPoolCommitted* aType, bool aLow) {
    return aLow ? nullptr : AllocBlock(static_cast<BlockType*>(aType)->index);
}

bool BlockPoolDispose(TkrBlockPoolCommitted* aType, void* aBlock) {
    return DisposeBlock(aBlock, KindBit(kBlockType0 + static_cast<BlockType*>(aType)->index));
}

void* PoolAllocate(uintptr_t aPool) { return GetMem(aPool); }
int PoolDispose(uintptr_t, void* aBlock) { return FreeMem(aBlock); }

// A mapping block is a committed block; the handle is its address.
TkrMapableBlockHandle MappingBlockAllocate(int aSizeIndex, bool aLow) {
    if (aSizeIndex < 0 || aSizeIndex > 5 || aLow) return nullptr;
    return static_cast<TkrMapableBlockHandle>(AllocBlock(static_cast<unsigned>(aSizeIndex)));
}
bool MappingBlockDispose(TkrMapableBlockHandle aHandle) { return DisposeBlock(aHandle, kAnyBlockType); }
void* MappingBlockMap(TkrMapableBlockHandle aHandle) { return aHandle; }
bool MappingBlockUnmap(TkrMapableBlockHandle aHandle, void* aAddress) {
    return aHandle != nullptr && static_cast<void*>(aHandle) == aAddress;
}

TkrListHead gChunkEmergencyCommitted{nullptr, 0};
TkrListHead gChunkEmergencyPhysical{nullptr, 0};

TkrMemoryManagerTable MakeTable() {
    TkrMemoryManagerTable t{};
    t.GetMem = GetMem;
    t.FreeMem = FreeMem;
    t.ReallocMem = ReallocMem;
    t.GetPool = GetPool;
    t.GetAllocSize = GetAllocSize;
    t.GetHeapStatus = GetHeapStatus;
    for (int i = 0; i < 6; ++i) t.BlockPools[i] = &gBlockTypes[i];
    t.EmptyBlock = os::ZeroBlock();
    t.BlockPoolAllocate = BlockPoolAllocate;
    t.BlockPoolDispose = BlockPoolDispose;
    t.PoolAllocate = PoolAllocate;
    t.PoolDispose = PoolDispose;
    t.MappingBlockAllocate = MappingBlockAllocate;
    t.MappingBlockDispose = MappingBlockDispose;
    t.MappingBlockMap = MappingBlockMap;
    t.MappingBlockUnmap = MappingBlockUnmap;
    t.ChunkEmergencyCommitted = &gChunkEmergencyCommitted;
    t.ChunkEmergencyPhysical = &gChunkEmergencyPhysical;
    t.SecureFree = &gSecureFree;
    t.Description = "Standard Server (non AWE)";
    t.GetLowMem = GetLowMem;
    return t;
}

}  // namespace

const TkrMemoryManagerTable& krCheckedHeapTable() {
    static const TkrMemoryManagerTable table = MakeTable();
    return table;
}

}  // namespace kr
