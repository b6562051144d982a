#pragma once
// The engine heap's address space, in two levels below the block managers (heap_blocks.h).
//
// Regions: the address space from 4 GB to 4 TB is 1,023 regions of 4 GB at fixed addresses (region n
// starts at n x 4 GB); a region is reserved as a whole when first needed and stays reserved. Region 0
// is the low area below 4 GB, whose chunks are reserved one by one wherever the address space allows.
// Chunks: each region holds 1,024 chunks of 4 MB, committed and decommitted one by one; chunk 0 of
// region 0 is never used. All bookkeeping is in two-level bitmaps changed by compare-and-swap, so
// taking and giving back chunks takes no lock. Five low chunks stay reserved as an emergency reserve
// for low requests.
//
// Where the fixed regions cannot be had at all (a sanitizer's shadow memory occupies them), ordinary
// requests are served from low chunks as well.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/foundation/heap_bitmap.h"
#include "engine/foundation/interlocked.h"

namespace kr::heap {

inline constexpr int kRegions = 1024;
inline constexpr int kChunksPerRegion = 1024;
inline constexpr uintptr_t kChunkShift = 22;
inline constexpr uintptr_t kChunkSize = uintptr_t{1} << kChunkShift;  // 4 MB
inline constexpr uintptr_t kRegionShift = 32;
inline constexpr int kEmergencyChunks = 5;

inline uintptr_t ChunkAddress(int aRegion, int aChunk) {
    return ((static_cast<uintptr_t>(aRegion) << 10) + static_cast<uintptr_t>(aChunk)) << kChunkShift;
}
inline int RegionOf(uintptr_t aAddress) { return static_cast<int>(aAddress >> kRegionShift); }
inline int ChunkOf(uintptr_t aAddress) { return static_cast<int>((aAddress >> kChunkShift) & 1023); }

// Committed pages for bookkeeping that lives as long as the heap; nullptr when the system refuses.
void* krAllocateUnfreeable(std::size_t aSize);

// Called when regions or chunks run out, before giving up; a no-op until the heap is installed.
using TkrEmergencyCleanup = void (*)();
void krSetEmergencyCleanup(TkrEmergencyCleanup aRoutine);

// Brings up the region and chunk managers (probe of the address space, the emergency reserve). Safe to
// call more than once; only the first call acts.
void krChunksInit();

// --- Regions ----------------------------------------------------------------------------------------

// Address of a newly reserved region, or 0.
uintptr_t krRegionAcquire(bool aPhysical);
bool krRegionIsPhysical(int aRegion);
void krRegionCleanUp();
// False when no region above 0 could be had at start-up: ordinary requests then use low chunks.
bool krHighRegionsUsable();

// --- Chunks -----------------------------------------------------------------------------------------

// A committed 4 MB chunk (low: in region 0), or 0.
uintptr_t krChunkAllocateCommitted(bool aLow);
uintptr_t krChunkAllocateCommittedEmpty(bool aLow);
uintptr_t krChunkAllocateCommittedEmergency();
// False unless aAddress is a non-zero multiple of 4 MB that is not already committed-free.
bool krChunkDisposeCommitted(uintptr_t aAddress);
// Gives back every committed-free chunk: decommitted in regions above 0, released in region 0.
void krChunkCleanUpCommitted();
void krChunkCleanUp();

// --- Readers of listed blocks -----------------------------------------------------------------------

// A pop from a lock-free list reads the first entry's link before its compare-and-swap shows that the
// entry was still listed; by then another thread may have taken that entry and given its memory back.
// Pops of lists whose entries lie in chunks (the pools' blocks) therefore run inside a reader scope, and
// a chunk is decommitted or released only after every reader scope begun before has ended.
// A scope counts itself in one of several slots (threads of one arena share a slot), so that readers
// on different processors do not contend for one counter.
class TkrChunkReaderScope {
  public:
    explicit TkrChunkReaderScope(uint32_t aSlot) noexcept;
    ~TkrChunkReaderScope();
    TkrChunkReaderScope(const TkrChunkReaderScope&) = delete;
    TkrChunkReaderScope& operator=(const TkrChunkReaderScope&) = delete;

  private:
    std::atomic<int64_t>* crsCount;
};
// Returns once every reader scope that had begun when it was called has ended (later ones do not
// hold it up).
void krChunkWaitForReaders();

// Head of the list of emergency slots whose chunk has been handed out.
TkrListHead* krChunkEmergencyCommittedHead();
TkrListHead* krChunkEmergencyPhysicalHead();

// Momentary views for statistics and tests.
bool krChunkIsAvailable(int aRegion, int aChunk);
bool krChunkIsCommittedFree(int aRegion, int aChunk);
bool krRegionHasAvailableChunks(int aRegion);

}  // namespace kr::heap
