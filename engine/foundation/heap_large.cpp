/*
 * Serves heap requests too big for the pools from address space reserved in 64 KB units, with 4 KB
 * pages committed as needed. Every live block has a record inside its own last page in use and an
 * entry in a radix map, and Register and Unregister change both the map and the shared counters.
 * Frees and resizes first look the pointer up in that map, then work on a copy of the record,
 * because the record moves or vanishes with the block's pages. Freed plain blocks may pass through
 * a small locked store, from which allocation takes them before it reserves new space and which
 * the cleanup empties. The map itself is read and changed without a lock.
 */
#include "engine/foundation/heap_large.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/heap_pools.h"
#include "engine/foundation/heap_spin_lock.h"
#include "platform/virtual_memory.h"

namespace kr::heap {

namespace {

constexpr uint64_t kUnit = 65536;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kRecordSize = sizeof(TkrLargeBlockRecord);

// --- The map: one level per byte of (address div 65,536), most significant first -----------------------

constexpr int kAddressBits = 47;             // user addresses of x86-64
constexpr int kKeyBits = kAddressBits - 16;  // 31
constexpr int kLevels = (kKeyBits + 7) / 8;  // 4
using Node = std::atomic<void*>[256];        // 2,048 bytes
static_assert(sizeof(Node) == 2048);

// The root is static and its nodes come from the pools (2,048 bytes each), so adding a map entry
// never allocates a large block in turn.
constinit Node gRoot{};

// Level 0 takes the highest byte: key 0x12345678 gives 0x12 at level 0 and 0x78 at level 3. With
// 31 key bits, level 0 uses only the first 128 slots of the root.
inline unsigned KeyByte(uint64_t aKey, int aLevel) {
    return static_cast<unsigned>(aKey >> (8 * (kLevels - 1 - aLevel))) & 255;
}

// Stores the record for a key, or clears the entry when aRecord is null. False means that the key
// is out of range or that a node could not be allocated. Nodes once linked are never freed or
// replaced, which is what lets other threads walk the map without a lock.
bool SetLargeMemoryBlockInfo(uint64_t aKey, TkrLargeBlockRecord* aRecord) {
    // KeyByte drops higher bits, so without this test an address beyond the range would share the
    // entry of a lower one.
    if ((aKey >> kKeyBits) != 0) return false;
    std::atomic<void*>* node = gRoot;
    for (int level = 0; level < kLevels - 1; ++level) {
        std::atomic<void*>& slot = node[KeyByte(aKey, level)];
        void* next = slot.load(std::memory_order_acquire);
        if (next == nullptr) {
            // Clearing a key whose path does not exist has nothing to do, so no node is made for
            // it.
            if (aRecord == nullptr) return true;
            void* fresh = krPoolGetMem(sizeof(Node));
            if (fresh == nullptr) return false;
            // The node must be zeroed before the exchange publishes it, since readers take any
            // non-null slot for a pointer.
            std::memset(fresh, 0, sizeof(Node));
            // On failure the exchange leaves the winner's node in next, so the walk goes on
            // through that one.
            if (slot.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) {
                next = fresh;
            } else {
                krPoolFreeMem(fresh);  // another thread added the node first
            }
        }
        node = static_cast<std::atomic<void*>*>(next);
    }
    node[KeyByte(aKey, kLevels - 1)].store(aRecord, std::memory_order_release);
    return true;
}

// Lock-free lookup; the acquire loads pair with the release stores above, so that a reader who
// sees a pointer also sees what was written behind it. A missing node at any level means no block.
TkrLargeBlockRecord* GetLargeMemoryBlockInfo(uint64_t aKey) {
    if ((aKey >> kKeyBits) != 0) return nullptr;
    std::atomic<void*>* node = gRoot;
    for (int level = 0; level < kLevels - 1; ++level) {
        void* next = node[KeyByte(aKey, level)].load(std::memory_order_acquire);
        if (next == nullptr) return nullptr;
        node = static_cast<std::atomic<void*>*>(next);
    }
    return static_cast<TkrLargeBlockRecord*>(
        node[KeyByte(aKey, kLevels - 1)].load(std::memory_order_acquire));
}

inline uint64_t KeyOf(uint64_t aBase) { return aBase >> 16; }
// Both roundings include the 64 bytes of the record. A request of 100,000 bytes needs 100,064,
// which gives 2 units and 25 pages.
inline uint64_t UnitsFor(uint64_t aSize) { return (aSize + kRecordSize + kUnit - 1) / kUnit; }
inline uint64_t PagesFor(uint64_t aSize) { return (aSize + kRecordSize + kPage - 1) / kPage; }

// Puts the record in the last 64 bytes of the pages in use, which must be committed already. With
// 25 pages in use it starts at base + 102,336. Changing pagesInUse therefore moves the record, and
// the map must be given the new address.
TkrLargeBlockRecord* WriteRecord(const TkrLargeBlockRecord& aRecord) {
    auto* record =
        reinterpret_cast<TkrLargeBlockRecord*>(aRecord.base + aRecord.pagesInUse * kPage - kRecordSize);
    *record = aRecord;
    return record;
}

void Count(const TkrLargeBlockRecord& aRecord, bool aAdd) {
    TkrHeapCounters& c = krHeapCounters();
    // Reserved counts the mapped units, not the whole section, so the head room of a resizable
    // block does not show in the counters.
    const uint64_t reserved = aRecord.mappedUnits * kUnit, committed = aRecord.pagesCommitted * kPage;
    if (aAdd) {
        c.reserved.fetch_add(reserved, std::memory_order_relaxed);
        c.committed.fetch_add(committed, std::memory_order_relaxed);
        c.allocated.fetch_add(aRecord.size, std::memory_order_relaxed);
    } else {
        c.reserved.fetch_sub(reserved, std::memory_order_relaxed);
        c.committed.fetch_sub(committed, std::memory_order_relaxed);
        c.allocated.fetch_sub(aRecord.size, std::memory_order_relaxed);
    }
}

// The counters change only after the map has accepted the record; on false they are untouched, and
// the callers have only the mapping to deal with.
bool Register(const TkrLargeBlockRecord& aRecord) {
    TkrLargeBlockRecord* record = WriteRecord(aRecord);
    if (!SetLargeMemoryBlockInfo(KeyOf(aRecord.base), record)) return false;
    Count(aRecord, true);
    return true;
}

// Expects the values that were registered: it subtracts exactly what Count added, so callers must
// call it before they change their copy of the record.
void Unregister(const TkrLargeBlockRecord& aRecord) {
    SetLargeMemoryBlockInfo(KeyOf(aRecord.base), nullptr);
    Count(aRecord, false);
}

// --- Plain blocks kept for reuse ------------------------------------------------------------------------

constexpr int kKeptMax = 8;
constexpr uint64_t kKeptBlockMax = 8 << 20;
constexpr uint64_t kKeptTotalMax = 32 << 20;

struct Kept {
    uint64_t base = 0;
    uint64_t units = 0;
    uint64_t pagesCommitted = 0;
    // Value of fTick when the block was put in.
    uint64_t tick = 0;
};

class KeptBlocks {
  public:
    // Matches the exact number of units, so that a reused block has the same reservation as a new
    // one would have; its committed pages may be fewer or more than the request needs.
    bool Take(uint64_t aUnits, Kept& aBlock) {
        std::lock_guard guard(fLock);
        for (int i = fCount - 1; i >= 0; --i)
            if (fBlocks[i].units == aUnits) {
                aBlock = fBlocks[i];
                fBlocks[i] = fBlocks[--fCount];
                fTotal -= aBlock.pagesCommitted * kPage;
                return true;
            }
        return false;
    }

    // The limits apply to committed bytes, not to address space. False leaves the block with the
    // caller, who must release it.
    bool Put(const Kept& aBlock) {
        const uint64_t bytes = aBlock.pagesCommitted * kPage;
        if (bytes > kKeptBlockMax) return false;
        std::lock_guard guard(fLock);
        if (fCount == kKeptMax || fTotal + bytes > kKeptTotalMax) return false;
        fBlocks[fCount] = aBlock;
        fBlocks[fCount++].tick = fTick;
        fTotal += bytes;
        return true;
    }

    // Takes out the blocks kept since before the previous tick (all of them with aAll).
    int TakeStale(bool aAll, Kept (&aOut)[kKeptMax]) {
        std::lock_guard guard(fLock);
        int n = 0;
        // Going downwards makes the removal safe to combine with the walk: the last block moves
        // into slot i, and it has been looked at already.
        for (int i = fCount - 1; i >= 0; --i)
            if (aAll || fBlocks[i].tick < fTick) {
                aOut[n++] = fBlocks[i];
                fTotal -= fBlocks[i].pagesCommitted * kPage;
                fBlocks[i] = fBlocks[--fCount];
            }
        // A block put in at tick 5 survives the cleanup that runs at tick 5 and is taken by the
        // one at tick 6.
        ++fTick;
        return n;
    }

  private:
    TkrSpinLock fLock;
    Kept fBlocks[kKeptMax];
    int fCount = 0;
    uint64_t fTotal = 0;
    uint64_t fTick = 0;
};

// Constant-initialised and trivially destructible: usable until the process ends.
constinit KeptBlocks gKept{};
KeptBlocks& Keep() { return gKept; }

void ReleaseMapping(uint64_t aBase, uint64_t aUnits) {
    os::Release(reinterpret_cast<void*>(aBase), aUnits * kUnit);
}

// Frees a block whose record is already checked.
bool FreeChecked(TkrLargeBlockRecord* aRecord) {
    // The record lies inside the block, so it is copied before the pages can be released or handed
    // to another thread.
    const TkrLargeBlockRecord record = *aRecord;
    // The entry goes before the address space does; otherwise a new block at the same base could
    // have its entry cleared by this free.
    Unregister(record);
    if (__atomic_load_n(&gSecureFree, __ATOMIC_RELAXED) != 0)
        std::memset(reinterpret_cast<void*>(record.base), 0, record.size);
    if (record.section == 0) {
        TkrHeapCounters& c = krHeapCounters();
        // While kept, its address space and pages stay counted.
        if (Keep().Put(Kept{record.base, record.mappedUnits, record.pagesCommitted, 0})) {
            c.reserved.fetch_add(record.mappedUnits * kUnit, std::memory_order_relaxed);
            c.committed.fetch_add(record.pagesCommitted * kPage, std::memory_order_relaxed);
            return true;
        }
    }
    // The whole reservation goes, including the head room beyond the mapped units.
    ReleaseMapping(record.base, record.sectionUnits);
    return true;
}

// Finds the record without reading memory at aP itself: an unaligned address or one without an
// entry, null included, gives nullptr.
TkrLargeBlockRecord* CheckedRecord(const void* aP) {
    const auto base = reinterpret_cast<uint64_t>(aP);
    if ((base & (kUnit - 1)) != 0) return nullptr;
    TkrLargeBlockRecord* record = GetLargeMemoryBlockInfo(KeyOf(base));
    return record != nullptr && record->base == base ? record : nullptr;
}

// Used when a block shrinks a lot: the resize count starts again at 0, so the new block has no
// head room.
void* AllocOrdinary(std::size_t aSize) {
    return aSize <= kLargestPoolRequest ? krPoolGetMem(aSize) : krGetMemLarge(aSize, 0);
}

}  // namespace

void krLargeInit() { Keep(); }

// A reused block still holds its old bytes unless gSecureFree had them zeroed, so callers cannot
// count on zeroed memory.
void* krGetMemLarge(std::size_t aSize, uint64_t aResizeCount) {
    uint64_t units = UnitsFor(aSize), pages = PagesFor(aSize);
    if (aResizeCount == 0) {
        Kept kept;
        if (Keep().Take(units, kept)) {
            TkrHeapCounters& c = krHeapCounters();
            // The kept block was still counted; its share comes off here because Register adds the
            // block again as a live one.
            c.reserved.fetch_sub(kept.units * kUnit, std::memory_order_relaxed);
            c.committed.fetch_sub(kept.pagesCommitted * kPage, std::memory_order_relaxed);
            if (kept.pagesCommitted < pages &&
                !os::Commit(reinterpret_cast<void*>(kept.base + kept.pagesCommitted * kPage),
                            (pages - kept.pagesCommitted) * kPage)) {
                ReleaseMapping(kept.base, kept.units);
                return nullptr;
            }
            // Surplus pages stay committed and recorded, so that later frees and counters see the
            // true number.
            const uint64_t committed = kept.pagesCommitted > pages ? kept.pagesCommitted : pages;
            if (!Register({aSize, 0, kept.base, units, units, pages, committed, 0})) {
                ReleaseMapping(kept.base, kept.units);
                return nullptr;
            }
            return reinterpret_cast<void*>(kept.base);
        }
        void* base = os::Reserve(units * kUnit);
        if (base == nullptr) return nullptr;
        const auto address = reinterpret_cast<uint64_t>(base);
        if (!os::Commit(base, pages * kPage) ||
            !Register({aSize, 0, address, units, units, pages, pages, 0})) {
            ReleaseMapping(address, units);
            return nullptr;
        }
        return base;
    }
    // For 100,000 bytes (2 units, 25 pages), resize count 1 reserves 4 units. Count 17 reserves 16
    // units, maps 3 and commits 37 pages. A unit has 16 pages, hence the bound of 16 * units.
    const uint64_t sectionUnits = units * (aResizeCount <= 4 ? 2 : aResizeCount <= 16 ? 4 : 8);
    if (aResizeCount > 16) {
        units = std::min(units + units / 2, sectionUnits);
        pages = std::min(pages + pages / 2, 16 * units);
    }
    void* base = os::Reserve(sectionUnits * kUnit);
    if (base == nullptr) return nullptr;
    const auto address = reinterpret_cast<uint64_t>(base);
    if (!os::Commit(base, pages * kPage) ||
        !Register({aSize, 1, address, units, sectionUnits, pages, pages, aResizeCount})) {
        ReleaseMapping(address, sectionUnits);
        return nullptr;
    }
    return base;
}

bool krFreeMemLarge(void* aP) {
    TkrLargeBlockRecord* record = CheckedRecord(aP);
    return record != nullptr && FreeChecked(record);
}

const TkrLargeBlockRecord* krLargeBlockRecord(const void* aP) { return CheckedRecord(aP); }

// Plain blocks keep their place only while the page count stays the same; section blocks move when
// they outgrow the reservation or shrink to under an eighth of their committed pages, and
// otherwise change in place. The address can change in either direction, so callers must use the
// result.
void* krReallocMemLarge(void* aP, std::size_t aNewSize) {
    TkrLargeBlockRecord* found = CheckedRecord(aP);
    if (found == nullptr) detail::RaiseInvalidPointer();
    TkrLargeBlockRecord record = *found;
    uint64_t pages = PagesFor(aNewSize), units = UnitsFor(aNewSize);
    void* result = aP;
    // A failed allocation leaves the old block live and unchanged, and the caller gets nullptr.
    // The old block is freed only after the copy.
    auto moveTo = [&](void* aNew, uint64_t aCopy) -> void* {
        if (aNew == nullptr) return nullptr;
        std::memcpy(aNew, aP, aCopy);
        FreeChecked(found);
        return aNew;
    };
    if (record.section == 0) {
        if (pages == record.pagesInUse) {
            // The difference is unsigned and wraps when the block shrinks: from 50,000 to 49,500
            // bytes (13 pages both times) the addition takes 500 off the counter.
            krHeapCounters().allocated.fetch_add(aNewSize - record.size, std::memory_order_relaxed);
            found->size = aNewSize;
            return aP;
        }
        const uint64_t count = record.resizeCount + 1;
        void* fresh = aNewSize < kLargestItem ? krPoolGetMem(aNewSize) : krGetMemLarge(aNewSize, count);
        result = moveTo(fresh, std::min<uint64_t>(aNewSize, record.size));
    } else if (units > record.mappedUnits) {
        const uint64_t count = record.resizeCount + 1;
        if (units > record.sectionUnits) {
            result = moveTo(krGetMemLarge(aNewSize, count), record.size);
        } else {
            // Grows within its reservation: the contents stay where they are.
            Unregister(record);
            // The extra half is cut at the reservation: 10 units become 15 in a section of 16, and
            // 12 would become 16, not 18.
            if (count > 16) units = std::min(units + units / 2, record.sectionUnits);
            const uint64_t needed = count > 16 ? std::min(pages + pages / 2, 16 * units) : pages;
            record.mappedUnits = units;
            record.resizeCount = count;
            record.size = aNewSize;
            if (record.pagesCommitted < needed) {
                if (!os::Commit(reinterpret_cast<void*>(record.base + record.pagesCommitted * kPage),
                                (needed - record.pagesCommitted) * kPage)) {
                    // The block is already out of the map at this point, so its reservation is
                    // released and the call raises instead of returning nullptr.
                    ReleaseMapping(record.base, record.sectionUnits);
                    detail::RaiseInvalidPointer();
                }
                record.pagesCommitted = needed;
                record.pagesInUse = needed;
            } else {
                record.pagesInUse = std::min(16 * units, record.pagesCommitted);
            }
            if (!Register(record)) detail::RaiseInvalidPointer();
        }
    } else if (pages * 8 < record.pagesCommitted) {
        // With 800 pages committed, a size that needs 99 pages moves (792 is below 800), while one
        // that needs 100 stays.
        result = moveTo(AllocOrdinary(aNewSize), aNewSize);
    } else if (aNewSize < record.size && units < record.mappedUnits && pages < record.pagesInUse) {
        Unregister(record);
        // Pages past the last unit still mapped are decommitted; those between the new size and
        // that unit's end are only reset and stay counted. From 10 units and 160 pages to 300,000
        // bytes (5 units, 74 pages): pages 80 to 159 are decommitted and 74 to 79 reset.
        const uint64_t viewPages = 16 * units;
        if (record.pagesCommitted > viewPages) {
            os::Decommit(reinterpret_cast<void*>(record.base + viewPages * kPage),
                         (record.pagesCommitted - viewPages) * kPage);
            record.pagesCommitted = viewPages;
        }
        if (record.pagesCommitted > pages && !os::Reset(reinterpret_cast<void*>(record.base + pages * kPage),
                                                        (record.pagesCommitted - pages) * kPage))
            detail::RaiseInvalidPointer();
        record.mappedUnits = units;
        // The record goes to the end of the mapped units, not behind the last page needed, and may
        // lie in a page just reset. It must therefore be written, by Register, after the reset.
        record.pagesInUse = std::min(viewPages, record.pagesCommitted);
        if (record.pagesCommitted < pages) krAssertionFailure(u"krmmItemManager", 2044);
        record.size = aNewSize;
        if (!Register(record)) detail::RaiseInvalidPointer();
    } else {
        // The size changes within the mapped units. A smaller size gives back no pages here and
        // leaves the record where it is; only a size that needs more pages moves it and counts as
        // a resize.
        Unregister(record);
        record.size = aNewSize;
        if (pages > record.pagesInUse) {
            record.resizeCount += 1;
            if (record.resizeCount > 16) pages = std::min(pages + pages / 2, 16 * record.mappedUnits);
            if (record.pagesCommitted < pages &&
                !os::Commit(reinterpret_cast<void*>(record.base + record.pagesCommitted * kPage),
                            (pages - record.pagesCommitted) * kPage)) {
                ReleaseMapping(record.base, record.sectionUnits);
                detail::RaiseInvalidPointer();
            }
            if (record.pagesCommitted < pages) record.pagesCommitted = pages;
            record.pagesInUse = pages;
        }
        if (!Register(record)) detail::RaiseInvalidPointer();
    }
    if (result == nullptr) return nullptr;
    // Smaller results may be pool items, which have no record to check.
    if (aNewSize > kLargestPoolRequest) {
        const TkrLargeBlockRecord* r = CheckedRecord(result);
        if (r == nullptr) krAssertionFailure(u"krmmItemManager", 2126);
        if (r->size != aNewSize) krAssertionFailure(u"krmmItemManager", 2127);
        // The record must end exactly where the pages in use end, and the next test makes sure
        // that it does not overlap the caller's bytes.
        if (r->base + r->pagesInUse * kPage != reinterpret_cast<uint64_t>(r) + kRecordSize)
            krAssertionFailure(u"krmmItemManager", 2128);
        if (reinterpret_cast<uint64_t>(r) < reinterpret_cast<uint64_t>(result) + aNewSize)
            krAssertionFailure(u"krmmItemManager", 2129);
    }
    return result;
}

void krLargeBlockCleanup(bool aAll) {
    Kept stale[kKeptMax];
    // The blocks are taken out under the lock but released after it, so that no thread spins on
    // the lock during system calls. The array holds as many blocks as the store, so it cannot
    // overflow.
    const int n = Keep().TakeStale(aAll, stale);
    TkrHeapCounters& c = krHeapCounters();
    for (int i = 0; i < n; ++i) {
        c.reserved.fetch_sub(stale[i].units * kUnit, std::memory_order_relaxed);
        c.committed.fetch_sub(stale[i].pagesCommitted * kPage, std::memory_order_relaxed);
        ReleaseMapping(stale[i].base, stale[i].units);
    }
}

}  // namespace kr::heap
