#pragma once
// The engine heap: every engine object and buffer is allocated through the heap operation table
// (TkrMemoryManagerTable). The table is installed on first use: the standard engine heap
// (heap_standard.h: size-class pools, large blocks, block types over regions and chunks, a cleanup
// thread), or in AddressSanitizer builds the checked heap over the system allocator (checked_heap.h). The
// modules of one process share one heap, and diagnostics hooks may wrap it (heap_sharing.h).
//
// Failures: allocations raise kr::os::EOutOfMemory; giving back a pointer the heap does not recognise
// (a foreign pointer, a block freed twice, a block given to the wrong block type) raises
// kr::os::EInvalidPointer. The variable forms take the pointer out of the variable with one atomic
// exchange first, so that of two threads freeing one variable exactly one frees the block, and they
// leave nullptr behind on failure.
//
// Engine objects come from this heap through their classes' own operator new; the programs' global
// operator new and delete stay with the C library's allocator. On the heap benchmark
// (bench/heap_bench.cpp) the engine heap allocates and frees about as fast as the C library or faster,
// but where each thread keeps items of many sizes at once its peak resident memory is 1.1 to 1.2 times
// the C library's (the classes up to 1,024 bytes keep pages of their own), so it does not take over the
// rest of the programs' allocations.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kr {

struct TkrListHead;

// Heap status record, filled from the heap's four counters; the other fields stay 0.
struct TkrHeapStatus {
    uint64_t TotalAddrSpace = 0;
    uint64_t TotalUncommitted = 0;
    uint64_t TotalCommitted = 0;
    uint64_t TotalAllocated = 0;
    uint64_t TotalFree = 0;
    uint64_t FreeSmall = 0;
    uint64_t FreeBig = 0;
    uint64_t Unused = 0;
    uint64_t Overhead = 0;
    uint32_t HeapErrorCode = 0;
};

// A committed block type: blocks of one size (4 KB .. 4 MB), aligned to that size. The objects are the
// heap implementation's; this class only names their operations.
class TkrBlockPoolCommitted {
  public:
    // A block of the type's size; aLow asks for an address below 4 GB. Raises out of memory.
    void* Alloc(bool aLow = false);
    // Takes the block out of aP; a block that does not belong to this type raises invalid pointer.
    void Dispose(void*& aP);

  protected:
    TkrBlockPoolCommitted() = default;
    ~TkrBlockPoolCommitted() = default;
};

// Block sizes of BlockPools[0..5].
inline constexpr std::size_t krBlockPoolSizes[6] = {4096, 8192, 16384, 32768, 65536, 4194304};

// A block that may be unaddressable until it is mapped. Opaque.
struct TkrMapableBlock;
using TkrMapableBlockHandle = TkrMapableBlock*;
inline constexpr int krMappingBlockRun = 256;

// The heap operation table. Positions are fixed (8 bytes an entry); an entry a heap does not offer is 0.
struct TkrMemoryManagerTable {
    void* (*GetMem)(std::size_t aSize);                                    // 0: block or nullptr
    int (*FreeMem)(void* aBlock);                                          // 8: 0 on success
    void* (*ReallocMem)(void* aBlock, std::size_t aSize);                  // 16: block or nullptr
    uintptr_t (*GetPool)(std::size_t aItemSize);                           // 24: pool handle
    std::size_t (*GetAllocSize)(void* aBlock);                             // 32
    void (*GetHeapStatus)(TkrHeapStatus& aStatus);                         // 40
    TkrBlockPoolCommitted* BlockPools[6];                                  // 48: 4 KB .. 4 MB
    const void* EmptyBlock;                                                // 96: 64 KB, read-only zeros
    TkrBlockPoolCommitted* BlockPoolsPhysical[6];                          // 104
    void* (*BlockPoolAllocate)(TkrBlockPoolCommitted* aType, bool aLow);   // 152
    bool (*BlockPoolDispose)(TkrBlockPoolCommitted* aType, void* aBlock);  // 160
    void* (*PhysicalBlockPoolAllocate)(TkrBlockPoolCommitted* aType, bool aLow);   // 168
    bool (*PhysicalBlockPoolDispose)(TkrBlockPoolCommitted* aType, void* aBlock);  // 176
    void* (*PoolAllocate)(uintptr_t aPool);                                        // 184: block or nullptr
    int (*PoolDispose)(uintptr_t aPool, void* aBlock);                             // 192: 0 on success
    int32_t PhysicalMemoryAvailable;                                               // 200: 0 no, -1 yes
    int32_t PhysicalMemorySupported;                                               // 204: 0 no, -1 yes
    TkrMapableBlockHandle (*MappingBlockAllocate)(int aSizeIndex, bool aLow);      // 208
    bool (*MappingBlockDispose)(TkrMapableBlockHandle aHandle);                    // 216
    void* (*MappingBlockMap)(TkrMapableBlockHandle aHandle);                       // 224
    bool (*MappingBlockUnmap)(TkrMapableBlockHandle aHandle, void* aAddress);      // 232
    void* NotUsed240[4];                                                           // 240
    void (*HeapAddRef)();                                                          // 272
    void (*HeapRelease)();                                                         // 280
    void* (*MapBlockRun)(const TkrMapableBlockHandle* aHandles);                   // 288: 256 handles
    bool (*UnmapBlockRun)(const TkrMapableBlockHandle* aHandles, void* aAddress);  // 296
    void (*ForceCleanup)();                                                        // 304
    TkrListHead* ChunkEmergencyCommitted;                                          // 312
    TkrListHead* ChunkEmergencyPhysical;                                           // 320
    bool (*PhysicalReserveHook)();                                                 // 328
    int32_t* SecureFree;                    // 336: when non-zero, freed blocks are zero-filled first
    const char* Description;                // 344
    void* (*GetLowMem)(std::size_t aSize);  // 352
    void* NotUsed360;                       // 360
};
static_assert(offsetof(TkrMemoryManagerTable, BlockPools) == 48);
static_assert(offsetof(TkrMemoryManagerTable, BlockPoolAllocate) == 152);
static_assert(offsetof(TkrMemoryManagerTable, PhysicalMemoryAvailable) == 200);
static_assert(offsetof(TkrMemoryManagerTable, MappingBlockAllocate) == 208);
static_assert(offsetof(TkrMemoryManagerTable, HeapAddRef) == 272);
static_assert(offsetof(TkrMemoryManagerTable, SecureFree) == 336);
static_assert(offsetof(TkrMemoryManagerTable, GetLowMem) == 352);
static_assert(sizeof(TkrMemoryManagerTable) == 368);

namespace detail {
extern std::atomic<const TkrMemoryManagerTable*> gHeapTable;
const TkrMemoryManagerTable& InstallDefaultHeapTable();
[[noreturn]] void RaiseOutOfMemory();
[[noreturn]] void RaiseInvalidPointer();
}  // namespace detail

// The table in use (installed on first use).
inline const TkrMemoryManagerTable& krHeapTable() {
    const TkrMemoryManagerTable* table = detail::gHeapTable.load(std::memory_order_acquire);
    return table != nullptr ? *table : detail::InstallDefaultHeapTable();
}
// Installs another table (heap start-up, tests) and answers the one before. The table must outlive its
// use, and blocks must go back to the table they came from.
const TkrMemoryManagerTable* krInstallHeapTable(const TkrMemoryManagerTable* aTable);

// --- General blocks ---------------------------------------------------------------------------------

// Size below 1 gives nullptr without error.
void* krGetMem(std::ptrdiff_t aSize);
// krGetMem followed by zero-filling.
void* krGetZeroMem(std::ptrdiff_t aSize);
// Low memory: an address below 4 GB. Size below 1 gives nullptr; the standard heap serves up to 32,735
// bytes, a larger size raises out of memory.
void* krAllocFromBaseHeap(std::ptrdiff_t aSize);
// Frees aP when it is not nullptr; a block the heap does not recognise raises invalid pointer.
void krFreeMemDirect(void* aP);
// Resizes *aP (see the variable forms below).
void krReallocMemRaw(void*& aP, std::ptrdiff_t aSize);

// aP receives the block (nullptr for a size below 1); out of memory leaves nullptr in aP.
template <class T>
void krGetMem(T*& aP, std::ptrdiff_t aSize) {
    aP = nullptr;
    aP = static_cast<T*>(krGetMem(aSize));
}

// Takes the pointer out of aP (atomic exchange with nullptr) and frees it when it was not nullptr.
template <class T>
void krFreeMem(T*& aP) {
    T* old = std::atomic_ref<T*>(aP).exchange(nullptr);
    if (old != nullptr) krFreeMemDirect(const_cast<void*>(static_cast<const void*>(old)));
}

// With aP nullptr, a size above 0 allocates; with aP set, a size of 0 or less frees. A failed resize
// raises out of memory with the old block already given back and aP nullptr.
template <class T>
void krReallocMem(T*& aP, std::ptrdiff_t aSize) {
    void* p = aP;
    try {
        krReallocMemRaw(p, aSize);
    } catch (...) {
        aP = nullptr;
        throw;
    }
    aP = static_cast<T*>(p);
}

// --- Pool handles -----------------------------------------------------------------------------------

// A handle for items of one size. Handles are never freed.
class TkrMemoryPool {
  public:
    TkrMemoryPool() = default;
    explicit TkrMemoryPool(uintptr_t aHandle) : fHandle(aHandle) {}

    // An item, or nullptr when no memory can be had (the one allocation that does not raise).
    void* Alloc() const;
    // Atomic take-and-nil, then gives the item back; a foreign item raises invalid pointer.
    template <class T>
    void Dispose(T*& aP) const {
        DisposeDirect(std::atomic_ref<T*>(aP).exchange(nullptr));
    }
    // The same without touching a variable; nullptr is ignored.
    void DisposeDirect(void* aP) const;

    uintptr_t Handle() const { return fHandle; }

  private:
    uintptr_t fHandle = 0;
};

TkrMemoryPool krGetPool(std::size_t aSize);

// --- Block pools and the empty block ----------------------------------------------------------------

struct TkrBlockPoolArray {
    TkrBlockPoolCommitted& operator[](int aIndex) const { return *krHeapTable().BlockPools[aIndex]; }
};
// BlockPools[i], i = 0..5 for 4 KB, 8 KB, 16 KB, 32 KB, 64 KB and 4 MB.
inline constexpr TkrBlockPoolArray BlockPools{};

// A read-only 64 KB region of zeros.
inline const void* EmptyBlock() { return krHeapTable().EmptyBlock; }
inline constexpr std::size_t krEmptyBlockSize = 65536;

// --- Mapping blocks (block cache) -------------------------------------------------------------------

// Raises out of memory when the heap gives no block.
TkrMapableBlockHandle krAcquireMappingBlock(int aSizeIndex, bool aLow);
// Fills all 256 slots in order; when one acquisition fails, releases those acquired before (ignoring
// failures while releasing) and raises the error on.
void krAcquireMappingBlocks(TkrMapableBlockHandle (&aHandles)[krMappingBlockRun], int aSizeIndex);
void krReleaseMappingBlock(TkrMapableBlockHandle aHandle);                // false raises invalid pointer
void* krPinMappingBlock(TkrMapableBlockHandle aHandle);                   // nullptr raises out of memory
void krUnpinMappingBlock(TkrMapableBlockHandle aHandle, void* aAddress);  // false raises invalid pointer
// 256 blocks as one contiguous run; only offered where krPhysicalMemoryPossible is true.
void* krPinMappingBlocks(const TkrMapableBlockHandle (&aHandles)[krMappingBlockRun]);
void krUnpinMappingBlocks(const TkrMapableBlockHandle (&aHandles)[krMappingBlockRun], void* aAddress);

// --- Heap state and pressure ------------------------------------------------------------------------

TkrHeapStatus krGetHeapStatus();
bool krPhysicalMemoryReady();
bool krPhysicalMemoryPossible();
bool krRunPhysicalReserveHook();  // false when the heap has no hook
void krForceCleanup();            // nothing when the heap offers no cleanup
void krHeapAddRef();
void krHeapRelease();
// Heads of the lists of emergency slots whose chunk has been handed out; non-empty means the heap has
// drawn on its emergency reserve.
TkrListHead* krChunkEmergencyCommitted();
TkrListHead* krChunkEmergencyPhysical();
const char* krHeapDescription();
// Replaces the description this process shows for its heap (a refused extension library).
void krSetHeapDescription(const char* aDescription);

}  // namespace kr
