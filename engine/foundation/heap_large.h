#pragma once
// Large blocks of the engine heap: requests above 32,735 bytes get committed pages of their own,
// aligned to 64 KB. A 64-byte record at the end of the block's last page in use describes it (requested
// size, section flag, base, mapped units, section units, pages in use, pages committed, resize count),
// and a radix map from (address div 65,536) finds the record, so that a foreign or stale pointer is
// refused without touching it. A block that is resized moves into a reservation with head room (2, 4 or
// 8 times its 64 KB units), where it grows in place by committing pages; after 16 resizes it grows by
// half again each time.
//
// Plain blocks that are freed are kept for a moment (at most 8 blocks of up to 8 MB, 32 MB in all) for
// the next request of the same size; the cleanup thread gives back those that waited a full tick.
#include <cstddef>
#include <cstdint>

namespace kr::heap {

struct TkrLargeBlockRecord {
    uint64_t size;
    uint64_t section;  // 0 for a plain block
    uint64_t base;
    uint64_t mappedUnits;
    uint64_t sectionUnits;
    uint64_t pagesInUse;
    uint64_t pagesCommitted;
    uint64_t resizeCount;
};
static_assert(sizeof(TkrLargeBlockRecord) == 64);

void krLargeInit();
// A block of aSize bytes; aResizeCount above 0 gives a block with head room. nullptr on failure.
void* krGetMemLarge(std::size_t aSize, uint64_t aResizeCount);
// false when aP is not the base of a live large block.
bool krFreeMemLarge(void* aP);
// Resizes a large block (see the header comment); raises invalid pointer for a foreign pointer.
void* krReallocMemLarge(void* aP, std::size_t aNewSize);
// The record of a live large block, or nullptr.
const TkrLargeBlockRecord* krLargeBlockRecord(const void* aP);
// Gives back kept blocks that waited a full tick (aAll: every kept block).
void krLargeBlockCleanup(bool aAll);

}  // namespace kr::heap
