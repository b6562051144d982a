#pragma once
// The engine heap's size-class pools: requests up to 32,735 bytes are served from 61 size classes, each
// a pool of equal items carved from 64 KB blocks of the committed block manager; a second set of the
// same 61 pools serves low memory (below 4 GB). A block is aligned to 64 KB, so an item finds its block
// and pool by masking; the block header's bitmap (a bit per item, set while the item is out of its block)
// catches a second free, a foreign pointer or an address inside an item at once. The classes of 1,280 to
// 4,352 bytes of the ordinary set take their items from blocks they share instead (heap_shared_blocks.h),
// with the same checks, so that the room one of them gives back serves the others at once.
//
// Every thread keeps a small cache (up to 8 KB or 256 items a class) of free items per class of each set
// in front of the pools (the low set's 8-byte class excepted: it goes to its blocks directly), so that the
// common allocation and release touch neither a shared list nor a block's header: an item's bit is set when
// it leaves its block and cleared when it goes back, so it stays set while the item waits in a cache, where
// the item's second word holds a tag that gives a second release away (8-byte items have no second word:
// theirs clear their bit in the cache). Only two releases of one item on two threads at the same moment can
// both pass. A full cache gives half of its items back to their blocks, in chains of items of one block. A
// thread's cache goes back to the pools when the thread ends (or on krHeapFlushThreadCache). Items held in
// caches count as allocated and keep their blocks; a thread adds its changes of the allocated-bytes counter
// in steps of 1 MB (all of them when its cache is flushed).
//
// Threads are spread over arenas (one per processor, up to 64): a block with free items waits on the lists
// of the arena that last took items from it, and a thread takes a new block before one of another arena, so
// that the items of a block circulate among few threads and their cache lines stay with them; a thread that
// finds its arena's list empty while another thread has the arena's block in hand waits a moment for it
// rather than touching a new block. A block hands out its free items lowest address first: the items given
// back to it are sorted once into a spare chain that later refills take from the front of, so that a refill
// costs the items it takes. Fresh items are carved in address order only when no block of the arena has
// free ones, so that the pages a pool touches follow the most items it had out at once. The cleanup gives
// back the pages of a run of free items at the end of a block in use, and all pages of a block whose items
// are all free.
//
// Counters (krHeapCounters): reserved address space, committed memory, allocated bytes and committed
// overhead, changed by atomic add and subtract only.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/foundation/interlocked.h"

namespace kr::heap {

inline constexpr int kSizeClasses = 61;
inline constexpr std::size_t kLargestPoolRequest = 32735;  // larger requests get large blocks
inline constexpr std::size_t kLargestItem = 32736;
inline constexpr uintptr_t kPoolBlockSize = 65536;

// The item size of each class, 8 .. 32,736.
extern const uint32_t krSizeClassSizes[kSizeClasses];
// The class serving a request of aSize bytes (1..32,736): the smallest class whose item size is at
// least aSize; -1 outside that range.
int krSizeClassOf(std::size_t aSize);

// Geometry of a pool of aItemSize-byte items in 64 KB blocks.
struct TkrPoolGeometry {
    uint32_t itemSize;
    uint32_t headerSize;
    uint32_t itemsPerBlock;
};
// The item size is aItemSize for 4 and 8, else rounded up to 16; the header is 48 bytes plus a bitmap
// bit per item, rounded up to 16; items fill the rest of 65,535 bytes. 0 items: an assertion failure.
TkrPoolGeometry krPoolGeometry(uint32_t aItemSize);

struct TkrHeapCounters {
    std::atomic<uint64_t> reserved{0};
    std::atomic<uint64_t> committed{0};
    std::atomic<uint64_t> allocated{0};
    std::atomic<uint64_t> overhead{0};
};
TkrHeapCounters& krHeapCounters();

// When non-zero, freed pool items and large blocks are zero-filled.
extern int32_t gSecureFree;

// Brings up the block manager and the 122 pools (once).
void krPoolsInit();

// Allocation entries of the heap table.
void* krPoolGetMem(std::size_t aSize);     // 1..32,735 from the ordinary set
void* krPoolGetLowMem(std::size_t aSize);  // 1..32,735 from the low set; nullptr above
// Gives back an item; 0 on success, 1 when it is not a live item of this heap.
int krPoolFreeMem(void* aP);
// The item size and set of a live item, or 0 when aP is not one.
uint32_t krPoolItemSize(void* aP, bool& aLow);
// Answers whether aP lies in a 64 KB block of a pool (its liveness is not checked).
bool krIsPoolAddress(uintptr_t aP);

// One cleanup pass over all pools (the cleanup thread, every tick).
void krMemoryPoolCleanup();
// Gives the calling thread's cached items back to their pools.
void krHeapFlushThreadCache();

// Momentary views for tests: the class and block of a live item.
int krPoolClassOfItem(void* aP);

}  // namespace kr::heap
