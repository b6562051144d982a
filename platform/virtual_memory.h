#pragma once
// Address-space management in the manner of the original platform: reserve a range without memory
// behind it, commit pages inside it (they read as zero the first time), decommit them (their memory
// goes back to the system and they read as zero when committed again) and release the range. Failures
// answer nullptr or false, as the heap that calls these treats them as out of memory.
#include <cstddef>
#include <cstdint>

namespace kr::os {

// Size of a memory page (4096 on x86-64).
size_t PageSize() noexcept;
// Alignment and rounding unit of reservations: 64 KB, as on the original platform.
inline constexpr size_t kAllocationGranularity = 64 * 1024;
inline constexpr size_t AllocationGranularity() noexcept { return kAllocationGranularity; }

// Reserves `size` bytes (rounded up to whole pages) of address space aligned to `alignment` (a power
// of two; at least the allocation granularity is used). With below_4gb the whole range lies below
// 4 GB. Answers nullptr when no such range is available.
void* Reserve(size_t size, bool below_4gb = false, size_t alignment = kAllocationGranularity) noexcept;
// Reserves exactly [address, address + size); nullptr when any part of it is in use or unaligned.
void* ReserveAt(void* address, size_t size) noexcept;
// Makes the pages covering [address, address + size) readable and writable; contents already there
// stay. Answers false when the system refuses (for example out of memory).
bool Commit(void* address, size_t size) noexcept;
// Gives the memory of the pages back and makes them inaccessible; the range stays reserved.
bool Decommit(void* address, size_t size) noexcept;
// Tells the system that the contents of the committed pages covering [address, address + size) are no
// longer needed: their memory goes back at once and they read as zero afterwards, still committed.
bool Reset(void* address, size_t size) noexcept;
// Asks the system to back the committed range with huge pages (2 MB on x86-64) where it can, or, with
// false, with ordinary pages only. Answers false when the system does not take the advice; the memory is
// the same either way, only the number of page faults that first touch it differs.
bool AdviseHugePages(void* address, size_t size, bool huge) noexcept;
// Backs the committed pages covering [address, address + size) with memory now, in one call, as their
// first writes would one page fault at a time; contents already there stay. For memory about to be
// written whole. Answers false when the system does not do it: the pages then come at their first touch.
bool Populate(void* address, size_t size) noexcept;
// Ends a reservation (or any part of one) made by Reserve or ReserveAt.
bool Release(void* address, size_t size) noexcept;

// A 64 KB block of zeros that may be read but never written; the same block for the whole process.
inline constexpr size_t kZeroBlockSize = 64 * 1024;
const void* ZeroBlock() noexcept;

// Reads the process's map of address space once and marks in aTaken[i] (aCount entries) whether any
// mapping overlaps [aBase + i * aUnit, aBase + (i + 1) * aUnit); addresses the system never maps (below
// its lowest mapping address) count as taken. Answers false when the map cannot be read or when a limit
// on the address space would refuse reservations the map shows free: the caller then has to try each
// range. Allocates nothing, so the heap may call it before it is up.
bool MarkMappedRanges(uintptr_t aBase, size_t aUnit, bool* aTaken, size_t aCount) noexcept;

namespace detail {
// The way below 4 GB when the kernel's low window is full or missing; exposed for tests.
void* ReserveBelow4GBBySearch(size_t size, size_t alignment) noexcept;
}  // namespace detail

}  // namespace kr::os
