/*
 * Implements lists whose head, a pointer plus a sequence, is replaced as one 16-byte value. Each
 * list operation reads the head, builds the next one and tries Cas; a failed try delivers the
 * current head, from which the loop starts over. Atomic bit operations and a per-thread version
 * number stand beside the lists and share no state with them.
 */
#include "engine/foundation/interlocked.h"

#include <cstring>

namespace kr {

namespace {

using Raw = unsigned __int128;

// Copies the bits instead of casting the value, which keeps clear of aliasing trouble. Both head
// types fill their 16 bytes without padding, so comparing the raw numbers compares exactly the
// fields.
template <class Head>
Raw ToRaw(const Head& aHead) {
    Raw raw;
    std::memcpy(&raw, &aHead, sizeof raw);
    return raw;
}

template <class Head>
Head FromRaw(Raw aRaw) {
    Head head;
    std::memcpy(&head, &aRaw, sizeof head);
    return head;
}

// A momentary view of the head. The two halves are read separately; a torn view only makes the next
// compare-and-swap fail, which then hands back a consistent head.
template <class Head>
Head ReadHead(Head& aHead) {
    Head head;
    uint64_t halves[2];
    auto* words = reinterpret_cast<uint64_t*>(&aHead);
    halves[0] = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
    halves[1] = __atomic_load_n(&words[1], __ATOMIC_ACQUIRE);
    std::memcpy(&head, halves, sizeof head);
    return head;
}

// One 16-byte compare-and-swap (cmpxchg16b, full barrier). On failure aExpected receives the head.
template <class Head>
bool Cas(Head& aHead, const Head& aNew, Head& aExpected) {
    const Raw expected = ToRaw(aExpected);
    const Raw old = __sync_val_compare_and_swap(reinterpret_cast<Raw*>(&aHead), expected, ToRaw(aNew));
    if (old == expected) return true;
    aExpected = FromRaw<Head>(old);
    return false;
}

// Entries are read by poppers while another thread may be relinking them; the read is atomic so
// that such a stale read is well defined (its compare-and-swap then fails on the sequence).
inline TkrListEntry* NextOf(TkrListEntry* aEntry) {
    return __atomic_load_n(&aEntry->leNext, __ATOMIC_RELAXED);
}
inline void SetNext(TkrListEntry* aEntry, TkrListEntry* aNext) {
    __atomic_store_n(&aEntry->leNext, aNext, __ATOMIC_RELAXED);
}

// Zero means that the thread has set no version; each new thread starts that way.
thread_local int32_t tCurrentThreadKrVersion = 0;

}  // namespace

// These are plain stores, so a head must be set up before other threads can reach it.
void InitSListHead(TkrListHead& aHead) {
    aHead.lhFirst = nullptr;
    aHead.lhSequence = 0;
}

void InitSListHead(TkrCountedListHead& aHead) {
    aHead.lhFirst = nullptr;
    aHead.lhSequence = 0;
    aHead.lhCount = 0;
}

bool LockedCompareExchange(TkrListHead& aHead, const TkrListHead& aNew, TkrListHead& aExpected) {
    return Cas(aHead, aNew, aExpected);
}

bool LockedCompareExchange(TkrCountedListHead& aHead, const TkrCountedListHead& aNew,
                           TkrCountedListHead& aExpected) {
    return Cas(aHead, aNew, aExpected);
}

void LockedPushEntriesSList(TkrListHead& aHead, TkrListEntry* aFirst, TkrListEntry* aLast) {
    TkrListHead current = ReadHead(aHead);
    for (;;) {
        // Linked again on every try, because a failed Cas brings a new first entry. It must come
        // before the Cas, which makes the chain visible to other threads.
        SetNext(aLast, current.lhFirst);
        if (Cas(aHead, TkrListHead{aFirst, current.lhSequence + 1}, current)) return;
    }
}

void LockedPushEntrySList(TkrListHead& aHead, TkrListEntry* aEntry) {
    LockedPushEntriesSList(aHead, aEntry, aEntry);
}

TkrListEntry* LockedPopEntrySList(TkrListHead& aHead) {
    TkrListHead current = ReadHead(aHead);
    for (;;) {
        if (current.lhFirst == nullptr) return nullptr;
        // A successful Cas leaves current untouched, so it still names the entry taken. That
        // entry's leNext is not cleared.
        if (Cas(aHead, TkrListHead{NextOf(current.lhFirst), current.lhSequence + 1}, current))
            return current.lhFirst;
    }
}

TkrListEntry* LockedFlushSList(TkrListHead& aHead) {
    TkrListHead current = ReadHead(aHead);
    for (;;) {
        if (current.lhFirst == nullptr) return nullptr;
        // The chain keeps its links, with the entry pushed last at the front.
        if (Cas(aHead, TkrListHead{nullptr, current.lhSequence + 1}, current)) return current.lhFirst;
    }
}

TkrListEntry* LockedPopEntryCountedSList(TkrCountedListHead& aHead, uint32_t aMinimum) {
    TkrCountedListHead current = ReadHead(aHead);
    for (;;) {
        // With aMinimum 2, a count of 3 lets one entry go and a count of 2 lets none.
        if (current.lhFirst == nullptr || current.lhCount <= aMinimum) return nullptr;
        const TkrCountedListHead next{NextOf(current.lhFirst), current.lhSequence + 1, current.lhCount - 1};
        if (Cas(aHead, next, current)) return current.lhFirst;
    }
}

uint32_t LockedPushEntryBoundedSList(TkrCountedListHead& aHead, TkrListEntry* aEntry, uint32_t aMaximum) {
    TkrCountedListHead current = ReadHead(aHead);
    for (;;) {
        // Added in 64 bits, since a full 32-bit count would wrap to 0 and pass the test. An
        // aMaximum of 0 refuses every push.
        if (static_cast<uint64_t>(current.lhCount) + 1 > aMaximum) return 0;
        SetNext(aEntry, current.lhFirst);
        const TkrCountedListHead next{aEntry, current.lhSequence + 1, current.lhCount + 1};
        // The new count is at least 1, which leaves 0 free to mean refused.
        if (Cas(aHead, next, current)) return next.lhCount;
    }
}

bool LockedSetBit(uint64_t* aBits, std::size_t aBit) {
    // Bit 70 lies in word 70 >> 6 = 1 under the mask 1 << (70 & 63) = 1 << 6. The previous value
    // tells a caller whether its own call changed the bit.
    const uint64_t mask = uint64_t{1} << (aBit & 63);
    return (__atomic_fetch_or(&aBits[aBit >> 6], mask, __ATOMIC_ACQ_REL) & mask) != 0;
}

bool LockedClearBit(uint64_t* aBits, std::size_t aBit) {
    const uint64_t mask = uint64_t{1} << (aBit & 63);
    return (__atomic_fetch_and(&aBits[aBit >> 6], ~mask, __ATOMIC_ACQ_REL) & mask) != 0;
}

int32_t krGetCurrentThreadKrVersion() {
    return tCurrentThreadKrVersion != 0 ? tCurrentThreadKrVersion : krVersionNumber;
}

int32_t krGetCurrentThreadKrMinVersion() {
    const int32_t version = krGetCurrentThreadKrVersion();
    // A thread version above krVersionNumber is capped: 50000 against 45015 answers 45015.
    return version < krVersionNumber ? version : krVersionNumber;
}

void krSetCurrentThreadKrVersion(int32_t aVersion) { tCurrentThreadKrVersion = aVersion; }

}  // namespace kr
