#pragma once
// Blocks shared by the size classes of 1,280 to 4,352 bytes. In a program that uses many sizes, the items
// of each of these classes are few, so that blocks of their own per class would hold pages for each
// class's highest count at once; here the items of these classes are cut from blocks they share, lowest
// address first, and the room one class gives back serves the next request of any other class at once.
// The 64 KB blocks are cut in steps of 256 bytes. Each arena of the pools has its blocks and a lock for
// them.
//
// A block's header holds a bit per step that is in use and, for each step where an item starts, the class
// of that item. An item is out of its block from the moment it is taken until it is given back, also
// while it waits in a thread's cache (the pools tell those apart).
#include <cstdint>

namespace kr::heap {

inline constexpr int kFirstSharedClass = 35;  // 1,280 bytes
inline constexpr int kLastSharedClass = 47;   // 4,352 bytes
inline bool krIsSharedClass(int aClass) { return aClass >= kFirstSharedClass && aClass <= kLastSharedClass; }

// Where in a shared block the byte of each step that tells the class of an item starting there lies.
inline constexpr uintptr_t kSharedStartsOffset = 40;
// Asks the processor for the header byte that tells whether aP starts an item of a shared block, so that a
// check that follows need not wait for it. Any address may be given: nothing is read.
inline void krSharedPrefetch(uintptr_t aP) {
    const uintptr_t block = aP & ~uintptr_t{65535}, offset = aP & 65535;
    __builtin_prefetch(reinterpret_cast<const void*>(block + kSharedStartsOffset + (offset >> 8)));
}

// Sets up the arenas (once, at the pools' start).
void krSharedBlocksInit(uint32_t aArenas);
// Takes up to aWant items of class aClass from arena aArena into a chain linked through their first word;
// answers how many (0: no memory could be had).
uint32_t krSharedTake(uint32_t aArena, int aClass, uint32_t aWant, void*& aChain);
// The class of the item that starts at aP and is out of its shared block, whose owner word (the second
// word of every 64 KB block of the pools) reads aOwner; -1 when there is none.
int krSharedClassOf(uintptr_t aP, const void* aOwner);
// Gives back aCount items of one shared block, chained through their first word; every one must be out
// of the block. Answers false (and gives back none after the first that is not) otherwise. A thread that
// gives back items from its cache names its arena: items of another arena's block then wait on the block
// (still out of it) until that arena takes them in, without its lock. Other callers give kSharedNoArena.
inline constexpr uint32_t kSharedNoArena = ~uint32_t{0};
bool krSharedGiveBack(void* aFirst, uint32_t aCount, uint32_t aArena);
// The cleanup: gives back blocks whose items are all free, and the free pages at the end of the others.
void krSharedCleanup();

}  // namespace kr::heap
