#pragma once
// Blocks shared by the size classes of 1,280 to 4,352 bytes. In a program that uses many sizes, the items
// of each of these classes are few, so that a block of their own per class holds pages for each class's
// highest count at once; here the items of all these classes are cut from the same 64 KB blocks, in steps
// of 256 bytes, lowest address first, and the room one class gives back serves the next request of any
// other class at once. Each arena of the pools has its blocks and a lock of its own.
//
// A block's header (its first 512 bytes) holds a bit per 256-byte step that is in use, a bit per step
// where an item starts and the class of that item. An item is out of its block from the moment it is taken
// until it is given back, also while it waits in a thread's cache (the pools tell those apart).
#include <cstdint>

namespace kr::heap {

inline constexpr int kFirstSharedClass = 35;  // 1,280 bytes
inline constexpr int kLastSharedClass = 47;   // 4,352 bytes
inline bool krIsSharedClass(int aClass) { return aClass >= kFirstSharedClass && aClass <= kLastSharedClass; }

// Sets up the arenas (once, at the pools' start).
void krSharedBlocksInit(uint32_t aArenas);
// Takes up to aWant items of class aClass from arena aArena into a chain linked through their first word;
// answers how many (0: no memory could be had).
uint32_t krSharedTake(uint32_t aArena, int aClass, uint32_t aWant, void*& aChain);
// Answers whether the 64 KB block at aBlock is a shared block.
bool krIsSharedBlock(uintptr_t aBlock);
// The class of the item that starts at aP and is out of its shared block; -1 when there is none.
int krSharedClassOf(uintptr_t aP);
// Gives back aCount items of one shared block, chained through their first word; every one must be out
// of the block. Answers false (and gives back none after the first that is not) otherwise.
bool krSharedGiveBack(void* aFirst, uint32_t aCount);
// The cleanup: gives back blocks whose items are all free, and the free pages at the end of the others.
void krSharedCleanup();

}  // namespace kr::heap
