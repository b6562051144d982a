#pragma once
// Lock-free singly linked lists whose head changes by one 16-byte compare-and-swap together with a
// sequence number, atomic bit operations on bit arrays, and the per-thread protocol version.
#include <cstddef>
#include <cstdint>

#include "engine/foundation/engine_version.h"

namespace kr {

// One entry of a lock-free list, embedded at the start of whatever record is listed. The list never
// allocates. A pop reads the link of the first entry before its compare-and-swap, so an entry that may
// be freed once popped needs its pops serialised (pushes can stay lock-free); entries kept in pages that
// live as long as the list need nothing more.
struct TkrListEntry {
    TkrListEntry* leNext;
};

// The head of a lock-free list. Changed only as a whole; every successful change increments the
// sequence, so a head that was popped and pushed again between a read and a compare-and-swap differs.
struct alignas(16) TkrListHead {
    TkrListEntry* lhFirst;
    uint64_t lhSequence;
};

// The same 16 bytes with the second half split into a 32-bit sequence and a count of the entries.
struct alignas(16) TkrCountedListHead {
    TkrListEntry* lhFirst;
    uint32_t lhSequence;
    uint32_t lhCount;
};

static_assert(sizeof(TkrListHead) == 16 && sizeof(TkrCountedListHead) == 16);

void InitSListHead(TkrListHead& aHead);
void InitSListHead(TkrCountedListHead& aHead);

// 16-byte compare-and-swap of the head with aNew if it equals aExpected; on failure aExpected receives
// the current head.
bool LockedCompareExchange(TkrListHead& aHead, const TkrListHead& aNew, TkrListHead& aExpected);
bool LockedCompareExchange(TkrCountedListHead& aHead, const TkrCountedListHead& aNew,
                           TkrCountedListHead& aExpected);

void LockedPushEntrySList(TkrListHead& aHead, TkrListEntry* aEntry);
// Pushes the ready chain aFirst..aLast (linked through leNext) in one step.
void LockedPushEntriesSList(TkrListHead& aHead, TkrListEntry* aFirst, TkrListEntry* aLast);
// The entry taken, or nullptr when the list is empty (the sequence then stays unchanged).
TkrListEntry* LockedPopEntrySList(TkrListHead& aHead);
// Empties the list; answers the former first entry, through which the former chain is reached.
TkrListEntry* LockedFlushSList(TkrListHead& aHead);

// A momentary view of the first entry (nullptr: the list was empty), for threads that only look while
// others change the list; it may be out of date as soon as it is read.
inline TkrListEntry* PeekFirstEntrySList(const TkrListHead& aHead) {
    return __atomic_load_n(&aHead.lhFirst, __ATOMIC_ACQUIRE);
}
inline TkrListEntry* PeekFirstEntrySList(const TkrCountedListHead& aHead) {
    return __atomic_load_n(&aHead.lhFirst, __ATOMIC_ACQUIRE);
}

// Takes the first entry only while the count is above aMinimum; nullptr otherwise.
TkrListEntry* LockedPopEntryCountedSList(TkrCountedListHead& aHead, uint32_t aMinimum);
// Pushes only when count + 1 does not exceed aMaximum; answers the new count, or 0 when refused (the
// entry then stays unlinked).
uint32_t LockedPushEntryBoundedSList(TkrCountedListHead& aHead, TkrListEntry* aEntry, uint32_t aMaximum);

// Bit n of a bit array is bit (n mod 64) of word n div 64.
bool LockedSetBit(uint64_t* aBits, std::size_t aBit);    // answers the bit's previous value
bool LockedClearBit(uint64_t* aBits, std::size_t aBit);  // answers the bit's previous value
inline bool TestBit(const uint64_t* aBits, std::size_t aBit) {
    return (__atomic_load_n(&aBits[aBit >> 6], __ATOMIC_RELAXED) >> (aBit & 63)) & 1;
}

// The calling thread's protocol version, or krVersionNumber when the thread has none.
int32_t krGetCurrentThreadKrVersion();
// The smaller of krGetCurrentThreadKrVersion and krVersionNumber.
int32_t krGetCurrentThreadKrMinVersion();
// Stores the calling thread's version; 0 clears it.
void krSetCurrentThreadKrVersion(int32_t aVersion);

}  // namespace kr
