#include "engine/foundation/heap_chunks.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/virtual_memory.h"

namespace kr::heap {

namespace {

constexpr uintptr_t kRegionSize = uintptr_t{1} << kRegionShift;

void Noop() {}
std::atomic<TkrEmergencyCleanup> gEmergencyCleanup{Noop};

void EmergencyCleanup() { gEmergencyCleanup.load(std::memory_order_acquire)(); }

// --- Region manager -----------------------------------------------------------------------------------

struct Regions {
    TkrBitmap free;      // address space found available and not reserved by the heap
    TkrBitmap failed;    // a reservation attempt failed
    TkrBitmap reuse;     // reserved regions kept for reuse
    TkrBitmap physical;  // regions reserved as physical memory
    bool highUsable;
};

// --- Chunk manager ------------------------------------------------------------------------------------

struct RegionChunks {
    TkrBitmap available;      // address space usable, nothing committed
    TkrBitmap failed;         // reserving or committing failed
    TkrBitmap committedFree;  // committed, owned by no block type
    TkrBitmap physicalFree;
};

struct EmergencySlot {
    TkrListEntry entry;  // first: the slot is its own list entry
    uintptr_t chunk;
};

struct Chunks {
    RegionChunks* regions;           // kRegions entries
    TkrBitmap regionsAvailable;      // regions above 0 with available chunks
    TkrBitmap regionsCommittedFree;  // regions above 0 with committed-free chunks
    TkrBitmap regionsInUse;
    TkrListHead emptyCommittedSlots;  // slots whose chunk has been handed out
    TkrListHead emptyPhysicalSlots;
    TkrListHead reserveCommitted;  // slots holding a reserved, decommitted low chunk
    TkrListHead reservePhysical;
    EmergencySlot slots[2 * kEmergencyChunks];
};

constinit Regions gRegions{};
constinit Chunks gChunks{};
std::once_flag gInitOnce;

// Takes a region out of a higher-level map once its lower-level map is empty; then looks again, so that
// a chunk listed concurrently by another thread is not lost.
void UnlistIfEmpty(TkrBitmap& aLower, TkrBitmap& aUpper, int aRegion) {
    if (!krBitmapIsEmpty(aLower)) return;
    bool dummy;
    krBitmapResetCascade(aUpper, aRegion, dummy);
    if (!krBitmapIsEmpty(aLower)) krBitmapSet(aUpper, aRegion);
}

// Sets bit n of a lower-level map and lists it in the higher level when it was empty.
void List(TkrBitmap& aLower, int n, TkrBitmap& aUpper, int aUpperBit) {
    bool filled;
    krBitmapSetCascade(aLower, n, filled);
    if (filled || !krBitmapTest(aUpper, aUpperBit)) krBitmapSet(aUpper, aUpperBit);
}

bool ProbeRange(uintptr_t aAddress, std::size_t aSize) {
    void* p = os::ReserveAt(reinterpret_cast<void*>(aAddress), aSize);
    if (p == nullptr) return false;
    os::Release(p, aSize);
    return true;
}

// Sets in aFree the ranges 1..aCount-1 of aUnit bytes from address 0 that hold no mapping: from the
// process's map, read once, or where it cannot be trusted by reserving each range in turn.
void MarkFree(TkrBitmap& aFree, uintptr_t aUnit, int aCount) {
    bool taken[kChunksPerRegion > kRegions ? kChunksPerRegion : kRegions];
    const bool mapped = os::MarkMappedRanges(0, aUnit, taken, static_cast<size_t>(aCount));
    for (int n = aCount - 1; n >= 1; --n)
        if (mapped ? !taken[n] : ProbeRange(static_cast<uintptr_t>(n) * aUnit, aUnit)) krBitmapSet(aFree, n);
}

void Init() {
    // Regions 1..1,023: the free 4 GB ranges.
    krBitmapClear(gRegions.free);
    MarkFree(gRegions.free, kRegionSize, kRegions);
    gRegions.highUsable = !krBitmapIsEmpty(gRegions.free);

    gChunks.regions = static_cast<RegionChunks*>(krAllocateUnfreeable(sizeof(RegionChunks) * kRegions));
    // Region 0: the free 4 MB ranges above the first.
    MarkFree(gChunks.regions[0].available, kChunkSize, kChunksPerRegion);
    InitSListHead(gChunks.emptyCommittedSlots);
    InitSListHead(gChunks.emptyPhysicalSlots);
    InitSListHead(gChunks.reserveCommitted);
    InitSListHead(gChunks.reservePhysical);
    // The emergency reserve: five low chunks, reserved but holding no memory.
    for (int i = 0; i < kEmergencyChunks; ++i) {
        EmergencySlot& slot = gChunks.slots[i];
        const uintptr_t chunk = krChunkAllocateCommittedEmpty(true);
        if (chunk != 0 && os::Decommit(reinterpret_cast<void*>(chunk), kChunkSize)) {
            slot.chunk = chunk;
            LockedPushEntrySList(gChunks.reserveCommitted, &slot.entry);
        } else {
            if (chunk != 0) os::Release(reinterpret_cast<void*>(chunk), kChunkSize);
            slot.chunk = 0;
            LockedPushEntrySList(gChunks.emptyCommittedSlots, &slot.entry);
        }
    }
}

// Reserves a fresh region: the highest free one that can be reserved. Failed regions are tried again
// once, then the whole heap is cleaned once, then 0.
int RegionReserveFresh(bool aPhysical) {
    for (int round = 0;;) {
        const int n = krBitmapResetMSB(gRegions.free);
        if (n < 0) {
            if (++round == 1) {
                krBitmapMoveOr(gRegions.failed, gRegions.free);
            } else if (round == 2) {
                EmergencyCleanup();
            } else {
                return 0;
            }
            continue;
        }
        if (os::ReserveAt(reinterpret_cast<void*>(static_cast<uintptr_t>(n) * kRegionSize), kRegionSize) ==
            nullptr) {
            krBitmapSet(gRegions.failed, n);
            continue;
        }
        if (aPhysical) krBitmapSet(gRegions.physical, n);
        return n;
    }
}

// A newly reserved region whose 1,024 chunks are all available; 0 when none can be had.
int ChunkReserveRegion() {
    const uintptr_t address = krRegionAcquire(false);
    if (address == 0) return 0;
    const int r = RegionOf(address);
    RegionChunks& region = gChunks.regions[r];
    krBitmapClear(region.failed);
    krBitmapClear(region.committedFree);
    krBitmapClear(region.physicalFree);
    for (int w = 2; w < 34; ++w) __atomic_store_n(&region.available.words[w], ~0u, __ATOMIC_RELAXED);
    krBitmapRebuildLevel1(region.available);
    krBitmapSet(gChunks.regionsInUse, r);
    krBitmapSet(gChunks.regionsAvailable, r);
    return r;
}

// Reader scopes count themselves on the side of the current epoch in their slot; a wait moves the epoch
// on and waits until the side it left is empty in every slot.
constexpr uint32_t kReaderSlots = 64;
struct alignas(64) ReaderSlot {
    std::atomic<int64_t> sides[2]{};
};
std::atomic<uint64_t> gReaderEpoch{0};
ReaderSlot gReaderSlots[kReaderSlots];

}  // namespace

TkrChunkReaderScope::TkrChunkReaderScope(uint32_t aSlot) noexcept {
    ReaderSlot& slot = gReaderSlots[aSlot % kReaderSlots];
    for (;;) {
        const uint64_t epoch = gReaderEpoch.load(std::memory_order_seq_cst);
        crsCount = &slot.sides[epoch & 1];
        crsCount->fetch_add(1, std::memory_order_seq_cst);
        // Counted on the side of an epoch that was still current: a wait that begins later waits.
        if (gReaderEpoch.load(std::memory_order_seq_cst) == epoch) return;
        crsCount->fetch_sub(1, std::memory_order_release);
    }
}

TkrChunkReaderScope::~TkrChunkReaderScope() { crsCount->fetch_sub(1, std::memory_order_release); }

void krChunkWaitForReaders() {
    const uint64_t side = gReaderEpoch.fetch_add(1, std::memory_order_seq_cst) & 1;
    for (ReaderSlot& slot : gReaderSlots) {
        for (uint32_t n = 0; slot.sides[side].load(std::memory_order_acquire) != 0; ++n) {
            if (n < 64)
                __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
    }
}

void* krAllocateUnfreeable(std::size_t aSize) {
    aSize = (aSize + 4095) & ~std::size_t{4095};
    void* p = os::Reserve(aSize);
    if (p == nullptr) return nullptr;
    if (!os::Commit(p, aSize)) {
        os::Release(p, aSize);
        return nullptr;
    }
    return p;
}

void krSetEmergencyCleanup(TkrEmergencyCleanup aRoutine) {
    gEmergencyCleanup.store(aRoutine != nullptr ? aRoutine : Noop, std::memory_order_release);
}

void krChunksInit() { std::call_once(gInitOnce, Init); }

uintptr_t krRegionAcquire(bool aPhysical) {
    if (!aPhysical) {
        const int n = krBitmapResetMSB(gRegions.reuse);
        if (n > 0) return static_cast<uintptr_t>(n) * kRegionSize;
    }
    const int n = RegionReserveFresh(aPhysical);
    return n > 0 ? static_cast<uintptr_t>(n) * kRegionSize : 0;
}

bool krRegionIsPhysical(int aRegion) { return krBitmapTest(gRegions.physical, aRegion); }

void krRegionCleanUp() {
    for (int n; (n = krBitmapResetMSB(gRegions.reuse)) > 0;) {
        os::Release(reinterpret_cast<void*>(static_cast<uintptr_t>(n) * kRegionSize), kRegionSize);
        krBitmapSet(gRegions.free, n);
    }
}

bool krHighRegionsUsable() { return gRegions.highUsable; }

uintptr_t krChunkAllocateCommitted(bool aLow) {
    if (aLow || !gRegions.highUsable) {
        const int c = krBitmapResetMSB(gChunks.regions[0].committedFree);
        if (c > 0) return ChunkAddress(0, c);
    } else {
        for (int r; (r = krBitmapFindMSB(gChunks.regionsCommittedFree)) > 0;) {
            const int c = krBitmapResetMSB(gChunks.regions[r].committedFree);
            UnlistIfEmpty(gChunks.regions[r].committedFree, gChunks.regionsCommittedFree, r);
            if (c >= 0) return ChunkAddress(r, c);
        }
    }
    return krChunkAllocateCommittedEmpty(aLow);
}

uintptr_t krChunkAllocateCommittedEmpty(bool aLow) {
    const bool low = aLow || !gRegions.highUsable;
    for (int round = 0;;) {
        int r = 0, c = -1;
        if (low) {
            c = krBitmapResetMSB(gChunks.regions[0].available);
        } else {
            r = krBitmapFindMSB(gChunks.regionsAvailable);
            if (r <= 0) r = ChunkReserveRegion();
            if (r > 0) {
                c = krBitmapResetMSB(gChunks.regions[r].available);
                UnlistIfEmpty(gChunks.regions[r].available, gChunks.regionsAvailable, r);
                if (c < 0) continue;  // another thread emptied the region; choose again
            }
        }
        if (c < 0) {
            ++round;
            if (round == 1 && low) {
                krBitmapMoveOr(gChunks.regions[0].failed, gChunks.regions[0].available);
            } else if (round <= 2) {
                EmergencyCleanup();
            } else {
                return aLow ? krChunkAllocateCommittedEmergency() : 0;
            }
            continue;
        }
        const uintptr_t address = ChunkAddress(r, c);
        void* p = reinterpret_cast<void*>(address);
        if (r == 0 && os::ReserveAt(p, kChunkSize) == nullptr) {
            krBitmapSet(gChunks.regions[0].failed, c);
            continue;
        }
        if (!os::Commit(p, kChunkSize)) {
            if (r == 0) os::Release(p, kChunkSize);
            krBitmapSet(gChunks.regions[r].failed, c);
            if (r > 0 && ++round > 2) return 0;
            continue;
        }
        return address;
    }
}

uintptr_t krChunkAllocateCommittedEmergency() {
    while (TkrListEntry* entry = LockedPopEntrySList(gChunks.reserveCommitted)) {
        auto* slot = reinterpret_cast<EmergencySlot*>(entry);
        const uintptr_t chunk = slot->chunk;
        slot->chunk = 0;
        LockedPushEntrySList(gChunks.emptyCommittedSlots, &slot->entry);
        if (os::Commit(reinterpret_cast<void*>(chunk), kChunkSize)) return chunk;
        os::Release(reinterpret_cast<void*>(chunk), kChunkSize);
        krBitmapSet(gChunks.regions[0].failed, ChunkOf(chunk));
    }
    return 0;
}

bool krChunkDisposeCommitted(uintptr_t aAddress) {
    if (aAddress == 0 || (aAddress & (kChunkSize - 1)) != 0) return false;
    const int r = RegionOf(aAddress), c = ChunkOf(aAddress);
    if (r >= kRegions) return false;
    if (r == 0) {
        // A low chunk refills the emergency reserve first.
        if (TkrListEntry* entry = LockedPopEntrySList(gChunks.emptyCommittedSlots)) {
            auto* slot = reinterpret_cast<EmergencySlot*>(entry);
            krChunkWaitForReaders();
            if (os::Decommit(reinterpret_cast<void*>(aAddress), kChunkSize)) {
                slot->chunk = aAddress;
                LockedPushEntrySList(gChunks.reserveCommitted, &slot->entry);
            } else {
                os::Release(reinterpret_cast<void*>(aAddress), kChunkSize);
                LockedPushEntrySList(gChunks.emptyCommittedSlots, &slot->entry);
                krBitmapSet(gChunks.regions[0].failed, c);
            }
            return true;
        }
        return krBitmapSet(gChunks.regions[0].committedFree, c);
    }
    bool filled;
    if (!krBitmapSetCascade(gChunks.regions[r].committedFree, c, filled)) return false;
    if (filled || !krBitmapTest(gChunks.regionsCommittedFree, r))
        krBitmapSet(gChunks.regionsCommittedFree, r);
    return true;
}

void krChunkCleanUpCommitted() {
    for (int r = kRegions - 1; r >= 0; --r) {
        if (r > 0 && !krBitmapTest(gChunks.regionsCommittedFree, r)) continue;
        RegionChunks& region = gChunks.regions[r];
        bool waited = false;
        for (;;) {
            const int c = krBitmapResetMSB(region.committedFree);
            if (c < 0) break;
            void* p = reinterpret_cast<void*>(ChunkAddress(r, c));
            if (!waited) {
                krChunkWaitForReaders();
                waited = true;
            }
            if (r > 0) {
                if (!os::Decommit(p, kChunkSize)) {
                    krBitmapSet(region.failed, c);
                    continue;
                }
            } else {
                os::Release(p, kChunkSize);
            }
            if (r > 0)
                List(region.available, c, gChunks.regionsAvailable, r);
            else
                krBitmapSet(region.available, c);
        }
        if (r > 0) UnlistIfEmpty(region.committedFree, gChunks.regionsCommittedFree, r);
    }
}

void krChunkCleanUp() { krChunkCleanUpCommitted(); }

TkrListHead* krChunkEmergencyCommittedHead() { return &gChunks.emptyCommittedSlots; }
TkrListHead* krChunkEmergencyPhysicalHead() { return &gChunks.emptyPhysicalSlots; }

bool krChunkIsAvailable(int aRegion, int aChunk) {
    return krBitmapTest(gChunks.regions[aRegion].available, aChunk);
}
bool krChunkIsCommittedFree(int aRegion, int aChunk) {
    return krBitmapTest(gChunks.regions[aRegion].committedFree, aChunk);
}
bool krRegionHasAvailableChunks(int aRegion) { return krBitmapTest(gChunks.regionsAvailable, aRegion); }

}  // namespace kr::heap
