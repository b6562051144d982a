#pragma once
// The committed block manager of the engine heap: blocks of 4 KB, 8 KB, 16 KB, 32 KB, 64 KB and 4 MB,
// each aligned to its size, carved from 4 MB chunks (heap_chunks.h). A chunk serves one block type at
// a time through the free-block bitmap in its header; chunks with free blocks are listed per region and
// type, regions per type, all in lock-free bitmaps. Blocks are handed out highest region, chunk and
// block first, so that low addresses stay free and whole chunks empty out; the cleanup gives chunks
// whose blocks are all free back to the chunk manager, and the pages of blocks that stayed free from one
// of its rounds to the next back to the system while their chunk stays in use.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/foundation/heap.h"
#include "engine/foundation/heap_bitmap.h"

namespace kr::heap {

// A block type (one of BlockPools[0..5]).
struct TkrBlockType final : TkrBlockPoolCommitted {
    int index;           // 0..5
    unsigned shift;      // 12, 13, 14, 15, 16, 22
    uintptr_t size;      // 1 << shift
    uintptr_t sizeMask;  // size - 1
    int words;           // bitmap words per chunk: 32, 16, 8, 4, 2, 0
    uint32_t fullMask;   // the "full" summary of a chunk whose blocks are all free
    TkrBitmap regions;   // regions with chunks that have free blocks of this type
    TkrBitmap* chunks;   // per region: chunks with free blocks of this type
};

// Header of one 4 MB chunk (280 bytes); 1,024 per region in a table made on first use of the region.
struct TkrBlockHeader {
    TkrBlockType* owner;  // the block type the chunk serves, nullptr for none
    int32_t chunk;        // chunk number within its region
    TkrBitmap bitmap;     // a set bit is a free block
    int32_t region;
    // The data words of the bitmap as the cleanup saw them at its last round (only the cleanup thread
    // reads and writes them): a block free then and now has its pages given back.
    uint32_t idle[32];
};
static_assert(sizeof(TkrBlockHeader) == 280);

// Brings up the chunk manager and the six committed block types (once).
void krBlockManagerInit();
TkrBlockType* krCommittedBlockType(int aSizeIndex);

// Per region: its table of 1,024 chunk headers, or nullptr before the region's first use (read through
// krBlockHeaderOf).
extern std::atomic<TkrBlockHeader*> gBlockHeaderTables[1024];

// The header of the chunk that holds aAddress, or nullptr when the heap has none for it.
inline TkrBlockHeader* krBlockHeaderOf(uintptr_t aAddress) {
    const uintptr_t region = aAddress >> 32;
    if (region >= 1024) return nullptr;
    TkrBlockHeader* table = gBlockHeaderTables[region].load(std::memory_order_acquire);
    return table != nullptr ? &table[(aAddress >> 22) & 1023] : nullptr;
}

// With aHugePages a chunk taken fresh for the block gets the system's huge-page advice (for memory that is
// used whole, as the block cache's: a 2 MB page then costs one page fault instead of 512). A chunk gives
// the advice up when it goes back to the chunk manager or when the cleanup gives pages of it back.
uintptr_t krCommittedBlockAllocateByType(TkrBlockType* aType, bool aLow, bool aHugePages = false);
uintptr_t krCommittedBlockAllocateBySize(int aSizeIndex, bool aLow, bool aHugePages = false);
// False when the block is not aligned to the type, its chunk is not the type's, or it is already free.
bool krCommittedBlockDisposeByType(TkrBlockType* aType, uintptr_t aBlock);
bool krCommittedBlockDisposeBySize(int aSizeIndex, uintptr_t aBlock);
// The type is taken from the chunk's owner.
bool krCommittedBlockDispose(uintptr_t aBlock);
// Gives chunks whose blocks are all free back to the chunk manager, and the pages of blocks free since the
// last call back to the system (cleanup thread).
void krCommittedBlockCleanup();

// Chunks made ahead for memory used whole. An allocation with aHugePages (and not aLow) that needs a fresh
// chunk takes the one made ahead, if any, and calls the request installed here, which has the cleanup thread
// run krPrepareHugeChunk: that makes the next chunk (advice given, pages in) unless one waits already. At
// most one chunk waits; krReleasePreparedChunk gives it back (aIdleOnly: only when it waited since the
// previous such call, so that an idle heap keeps none for long). Both run on the cleanup thread.
void krSetChunkPrepareRequest(void (*aRequest)()) noexcept;
void krPrepareHugeChunk() noexcept;
void krReleasePreparedChunk(bool aIdleOnly) noexcept;

}  // namespace kr::heap
