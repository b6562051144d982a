/*
 * Routes the engine's memory requests through one table of functions, which is chosen on first use
 * and can be exchanged later. The wrappers add what callers rely on: a size below 1 allocates
 * nothing, and failures reported by the table become exceptions. Since a block is released through
 * the table current at that moment, the table must not change to one that cannot take back blocks
 * still in use.
 */
#include "engine/foundation/heap.h"

#include <cstring>

#include "engine/foundation/checked_heap.h"
#include "engine/foundation/heap_sharing.h"
#include "engine/foundation/heap_standard.h"
#include "engine/foundation/sanitizer_build.h"
#include "platform/exceptions.h"

namespace kr {

namespace detail {

// nullptr until the first use or installation; the table itself is only read through this pointer.
std::atomic<const TkrMemoryManagerTable*> gHeapTable{nullptr};

// Sanitizer builds keep the checked heap over the system allocator, so that the sanitizer sees every
// engine allocation (AddressSanitizer its bounds and lifetime, ThreadSanitizer a block handed from one
// thread to the next through free and allocate); all other builds use the standard engine heap.
#if !KR_UNDER_SANITIZER
// The standard heap, with the hooks when a hook library is there; the heap of another module of the
// process instead when one has published its table in the shared heap record (aOwn false then).
const TkrMemoryManagerTable& ProcessHeapTable(bool& aOwn) {
    const TkrMemoryManagerTable* own = &krStandardHeapTable();
    TkrHeapHooks hooks{};
    // The hooked table is built around the standard one, so it is this wrapped table that is
    // offered to other modules below.
    if (krLoadHeapHooks(hooks)) own = &krHookedHeapTable(*own, hooks);
    aOwn = true;
    if (uint8_t* record = krFindSharedHeapRecord()) {
        const TkrMemoryManagerTable* shared = krJoinSharedHeapRecord(record, own);
        if (shared != own) {
            aOwn = false;
            if (shared->HeapAddRef != nullptr) shared->HeapAddRef();
            return *shared;
        }
    }
    return *own;
}
#endif

// Several threads may get here at once. The static initialisation runs once while the others wait,
// and the exchange succeeds only if no table is in place yet, so just one caller can start the
// cleanup thread. The answer is loaded again at the end because a different table may have been
// installed meanwhile.
const TkrMemoryManagerTable& InstallDefaultHeapTable() {
#if KR_UNDER_SANITIZER
    static const TkrMemoryManagerTable& table = krCheckedHeapTable();
#else
    // Static and declared before the table, whose initialiser writes it; callers that did not run
    // the initialiser read the same answer.
    static bool ownHeap = true;
    static const TkrMemoryManagerTable& table = ProcessHeapTable(ownHeap);
#endif
    const TkrMemoryManagerTable* expected = nullptr;
    const bool installed = gHeapTable.compare_exchange_strong(expected, &table, std::memory_order_acq_rel);
#if !KR_UNDER_SANITIZER
    // Started once the table is published: starting a thread may itself allocate. A module that uses
    // another module's heap leaves its cleanup to that module.
    if (installed && ownHeap) krStartHeapCleanupThread();
#else
    (void)installed;
#endif
    return *gHeapTable.load(std::memory_order_acquire);
}

void RaiseOutOfMemory() { throw os::EOutOfMemory(u"Out of memory"); }
void RaiseInvalidPointer() { throw os::EInvalidPointer(u"Invalid pointer operation"); }

}  // namespace detail

using detail::RaiseInvalidPointer;
using detail::RaiseOutOfMemory;

// Answers the table replaced, which lets the caller forward to it or put it back.
const TkrMemoryManagerTable* krInstallHeapTable(const TkrMemoryManagerTable* aTable) {
    krHeapTable();  // the default is in place, so the answer is never nullptr
    return detail::gHeapTable.exchange(aTable, std::memory_order_acq_rel);
}

void* krGetMem(std::ptrdiff_t aSize) {
    // Nothing to allocate is not a failure: nullptr comes back without an exception. krGetZeroMem
    // tests for exactly this case, since running out of memory has already thrown.
    if (aSize < 1) return nullptr;
    void* p = krHeapTable().GetMem(static_cast<std::size_t>(aSize));
    if (p == nullptr) RaiseOutOfMemory();
    return p;
}

void* krGetZeroMem(std::ptrdiff_t aSize) {
    void* p = krGetMem(aSize);
    if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(aSize));
    return p;
}

void* krAllocFromBaseHeap(std::ptrdiff_t aSize) {
    if (aSize < 1) return nullptr;
    // The entry is optional; a table without low memory is treated as having run out of it.
    const auto getLowMem = krHeapTable().GetLowMem;
    void* p = getLowMem != nullptr ? getLowMem(static_cast<std::size_t>(aSize)) : nullptr;
    if (p == nullptr) RaiseOutOfMemory();
    return p;
}

void krFreeMemDirect(void* aP) {
    // FreeMem and PoolDispose report success as 0, whereas the dispose and unmap entries for
    // blocks report it as true.
    if (aP != nullptr && krHeapTable().FreeMem(aP) != 0) RaiseInvalidPointer();
}

// Covers the whole life of a block: nullptr with a positive size allocates, a size below 1 frees,
// and the rest resizes, where the block may move and aP is updated.
void krReallocMemRaw(void*& aP, std::ptrdiff_t aSize) {
    if (aP == nullptr) {
        if (aSize > 0) aP = krGetMem(aSize);
        return;
    }
    if (aSize < 1) {
        krFreeMem(aP);
        return;
    }
    void* p = krHeapTable().ReallocMem(aP, static_cast<std::size_t>(aSize));
    aP = p;
    if (p == nullptr) RaiseOutOfMemory();
}

void* TkrMemoryPool::Alloc() const { return krHeapTable().PoolAllocate(fHandle); }

void TkrMemoryPool::DisposeDirect(void* aP) const {
    if (aP != nullptr && krHeapTable().PoolDispose(fHandle, aP) != 0) RaiseInvalidPointer();
}

TkrMemoryPool krGetPool(std::size_t aSize) { return TkrMemoryPool(krHeapTable().GetPool(aSize)); }

void* TkrBlockPoolCommitted::Alloc(bool aLow) {
    void* p = krHeapTable().BlockPoolAllocate(this, aLow);
    if (p == nullptr) RaiseOutOfMemory();
    return p;
}

void TkrBlockPoolCommitted::Dispose(void*& aP) {
    // Taking the pointer and clearing it is one atomic step, so of two threads disposing through
    // the same variable only one gets the block and the other does nothing.
    void* old = std::atomic_ref<void*>(aP).exchange(nullptr);
    if (old != nullptr && !krHeapTable().BlockPoolDispose(this, old)) RaiseInvalidPointer();
}

TkrMapableBlockHandle krAcquireMappingBlock(int aSizeIndex, bool aLow) {
    TkrMapableBlockHandle handle = krHeapTable().MappingBlockAllocate(aSizeIndex, aLow);
    if (handle == nullptr) RaiseOutOfMemory();
    return handle;
}

void krAcquireMappingBlocks(TkrMapableBlockHandle (&aHandles)[krMappingBlockRun], int aSizeIndex) {
    // Counts completed handles, as it goes up only after the assignment. If the third request
    // throws, it is 2, and entries 0 and 1 are released and set to nullptr while the later ones
    // stay untouched.
    int acquired = 0;
    try {
        for (; acquired < krMappingBlockRun; ++acquired)
            aHandles[acquired] = krAcquireMappingBlock(aSizeIndex, false);
    } catch (...) {
        for (int i = 0; i < acquired; ++i) {
            // A failing release is swallowed so that the remaining handles are still released and
            // the caller gets the original exception from the rethrow.
            try {
                krReleaseMappingBlock(aHandles[i]);
            } catch (...) {
            }
            aHandles[i] = nullptr;
        }
        throw;
    }
}

void krReleaseMappingBlock(TkrMapableBlockHandle aHandle) {
    if (!krHeapTable().MappingBlockDispose(aHandle)) RaiseInvalidPointer();
}

void* krPinMappingBlock(TkrMapableBlockHandle aHandle) {
    void* p = krHeapTable().MappingBlockMap(aHandle);
    if (p == nullptr) RaiseOutOfMemory();
    return p;
}

void krUnpinMappingBlock(TkrMapableBlockHandle aHandle, void* aAddress) {
    if (!krHeapTable().MappingBlockUnmap(aHandle, aAddress)) RaiseInvalidPointer();
}

void* krPinMappingBlocks(const TkrMapableBlockHandle (&aHandles)[krMappingBlockRun]) {
    // Mapping a run is optional in a table; without the entry, pinning reports out of memory and
    // unpinning an invalid pointer.
    const auto map = krHeapTable().MapBlockRun;
    void* p = map != nullptr ? map(aHandles) : nullptr;
    if (p == nullptr) RaiseOutOfMemory();
    return p;
}

void krUnpinMappingBlocks(const TkrMapableBlockHandle (&aHandles)[krMappingBlockRun], void* aAddress) {
    const auto unmap = krHeapTable().UnmapBlockRun;
    if (unmap == nullptr || !unmap(aHandles, aAddress)) RaiseInvalidPointer();
}

TkrHeapStatus krGetHeapStatus() {
    TkrHeapStatus status;
    if (const auto get = krHeapTable().GetHeapStatus) get(status);
    return status;
}

bool krPhysicalMemoryReady() { return krHeapTable().PhysicalMemoryAvailable != 0; }
bool krPhysicalMemoryPossible() { return krHeapTable().PhysicalMemorySupported != 0; }

bool krRunPhysicalReserveHook() {
    const auto hook = krHeapTable().PhysicalReserveHook;
    // Without a hook the answer is false, the same as from a hook that achieved nothing.
    return hook != nullptr && hook();
}

void krForceCleanup() {
    if (const auto cleanup = krHeapTable().ForceCleanup) cleanup();
}

void krHeapAddRef() {
    if (const auto addRef = krHeapTable().HeapAddRef) addRef();
}

void krHeapRelease() {
    if (const auto release = krHeapTable().HeapRelease) release();
}

TkrListHead* krChunkEmergencyCommitted() { return krHeapTable().ChunkEmergencyCommitted; }
TkrListHead* krChunkEmergencyPhysical() { return krHeapTable().ChunkEmergencyPhysical; }
namespace {
std::atomic<const char*> gDescription{nullptr};
}  // namespace

const char* krHeapDescription() {
    const char* replaced = gDescription.load(std::memory_order_acquire);
    return replaced != nullptr ? replaced : krHeapTable().Description;
}

void krSetHeapDescription(const char* aDescription) {
    // Only the pointer is kept, so the text must stay valid for as long as the description can be
    // asked for. nullptr brings back the table's own description.
    gDescription.store(aDescription, std::memory_order_release);
}

}  // namespace kr
