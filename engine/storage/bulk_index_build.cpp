/*
 * Turns the keys of existing records into a finished index tree. InsertKey of the bulk builder
 * fills the last key container and opens another once that one is full, so one unlocked, finished
 * container after another piles up. Finalize groups the containers into runs, merges until at most
 * two runs are left and only then creates the tree builder, which plans its node counts from the
 * final key total. Entries then stream through TkrTreeBuilder::InsertKey, and each closed leaf
 * hands a separator to the internal levels. Entry pointers reach into locked scratch blocks and
 * are good only until the container is unlocked or freed.
 */
#include "engine/storage/bulk_index_build.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"

namespace kr {

namespace {

[[noreturn]] void Assertion(int aLine) { krAssertionFailure(u"krseBulkIndexBuild", aLine); }

// Sorts aOrder (indices of entries) with aLess: a quicksort with an explicit stack, the median of the
// first, middle and last entry as pivot, and insertion sort for short ranges. Every index stays inside its
// range whatever the comparison answers.
template <class TLess>
void SortOrder(std::vector<uint32_t>& aOrder, TLess&& aLess) {
    // A range is partitioned while it spans more than 16 entries; an empty aOrder gives hi = -1,
    // skips both loops and returns at the empty stack.
    constexpr int64_t kShort = 16;
    uint32_t* a = aOrder.data();
    std::vector<std::pair<int64_t, int64_t>> stack;
    int64_t lo = 0;
    int64_t hi = static_cast<int64_t>(aOrder.size()) - 1;
    for (;;) {
        while (hi - lo >= kShort) {
            const int64_t mid = lo + (hi - lo) / 2;
            // Picks the pivot by value, so later swaps cannot change it. For 7, 3, 5 the first
            // test gives x = 3 and y = 7, then 5 < 7 makes y = 5, and 5 is the median.
            uint32_t x = a[lo], y = a[mid], z = a[hi];
            if (aLess(y, x)) std::swap(x, y);
            if (aLess(z, y)) {
                y = z;
                if (aLess(y, x)) y = x;
            }
            const uint32_t pivot = y;
            int64_t i = lo - 1;
            int64_t j = hi + 1;
            for (;;) {
                // The bounds i < hi and j > lo stop the scans even if no entry halts them. Entries
                // equal to the pivot stop both scans and are swapped, which keeps the parts
                // balanced when many are equal.
                do ++i;
                while (i < hi && aLess(a[i], pivot));
                do --j;
                while (j > lo && aLess(pivot, a[j]));
                if (i >= j) break;
                std::swap(a[i], a[j]);
            }
            // Both parts must be shorter than the range. With j left at hi the left part would be
            // the whole range again and the loop would not end.
            if (j >= hi) j = hi - 1;
            // The larger side waits on the stack; the smaller goes on at once.
            if (j - lo > hi - j - 1) {
                stack.emplace_back(lo, j);
                lo = j + 1;
            } else {
                stack.emplace_back(j + 1, hi);
                hi = j;
            }
        }
        // Insertion sort finishes the short range; a strict aLess stops the shift at an equal
        // entry, and k > lo keeps it inside the range.
        for (int64_t i = lo + 1; i <= hi; ++i) {
            const uint32_t v = a[i];
            int64_t k = i;
            for (; k > lo && aLess(v, a[k - 1]); --k) a[k] = a[k - 1];
            a[k] = v;
        }
        if (stack.empty()) return;
        std::tie(lo, hi) = stack.back();
        stack.pop_back();
    }
}

}  // namespace

std::unique_ptr<TkrBaseBulkBuilder> TkrStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(
    TkrBaseTransaction* aTransaction) {
    // Passes no entry limit, so the default of 0 applies and containers hold as many entries as
    // fit.
    return std::make_unique<TkrStaticKeyBstarTreeIndexBulkBuilder>(aTransaction, this);
}

// ---- key containers ----

TkrKeyContainer::TkrKeyContainer(TkrStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer)
    : kcBulkIndexer(aBulkIndexer),
      kcScratchHandle(aBulkIndexer->BufferManager()->CreateScratchBlock(krbs4M)) {
    // The destructor does not run for an object whose constructor throws, so a failed lock has to
    // free the scratch block here.
    try {
        Lock();
    } catch (...) {
        aBulkIndexer->BufferManager()->FreeScratchBlock(kcScratchHandle);
        throw;
    }
}

TkrKeyContainer::~TkrKeyContainer() {
    // An exception leaving a destructor would end the program, so failures stop here. The block is
    // unlocked before it is freed, as happens when a merge is abandoned halfway.
    try {
        if (Locked()) Unlock();
        kcBulkIndexer->BufferManager()->FreeScratchBlock(kcScratchHandle);
    } catch (...) {
        // The scratch block goes with the buffer manager at the latest.
    }
}

void TkrKeyContainer::Lock() {
    if (Locked()) Assertion(__LINE__);
    // The address is fetched anew at each lock and not kept across an unlock, because an unlocked
    // block may be moved out of memory.
    kcScratchPointer =
        static_cast<uint8_t*>(kcBulkIndexer->BufferManager()->LockScratchBlock(kcScratchHandle));
    kcCurrentPointer = kcScratchPointer;
}

void TkrKeyContainer::Unlock() {
    // The pointer is cleared before the buffer manager is called, so Locked() is already false if
    // that call throws and the destructor does not unlock a second time.
    uint8_t* block = std::exchange(kcScratchPointer, nullptr);
    kcCurrentPointer = nullptr;
    kcBulkIndexer->BufferManager()->UnlockScratchBlock(kcScratchHandle, block);
}

bool TkrKeyContainer::Full() const noexcept { return kcKeyCount >= kcBulkIndexer->KeysPerContainer(); }

uint32_t TkrKeyContainer::InsertKey(const int64_t* aRefNr, const uint8_t* aRecord) {
    if (!Locked() || Full()) Assertion(__LINE__);
    const int32_t size = kcBulkIndexer->KeyLength();
    uint8_t* slot = kcScratchPointer + static_cast<size_t>(kcKeyCount) * static_cast<size_t>(size);
    // The key is built directly in the next free slot. As kcKeyCount moves on only at the end, a
    // filtered or failed key leaves bytes that the next key overwrites.
    const uint32_t result = kcBulkIndexer->IndexEngine()->KeyEngine().BuildKey(aRecord, slot, *aRefNr, false);
    if (result == 1) return 0;
    if (result != 0) return result;
    // The RefNr must be stored before the comparison below counts the entry as complete; it sits
    // at the end of the slot, away from the key at its start.
    krStoreLE<int64_t>(slot + size - 8, *aRefNr);
    // One comparison with the entry before tells whether the container still needs its sort.
    if (kcInOrder && kcKeyCount > 0) {
        const uint8_t* previous = slot - size;
        const int c = kcBulkIndexer->IndexEngine()->KeyEngine().CompareKey(previous, slot);
        if (c == 0) {
            kcEqualKeys = true;
            if (TkrStaticKeyBstarTreeIndexBulkBuilder::EntryRefNr(previous, size) > *aRefNr)
                kcInOrder = false;
        } else if (c > 0) {
            kcInOrder = false;
        }
    }
    ++kcKeyCount;
    return 0;
}

// Copies the whole slot, key and RefNr, without comparing; the merge has already settled the order
// and raised for duplicates.
void TkrKeyContainer::InsertMergedKey(const uint8_t* aEntry) {
    if (!Locked() || Full()) Assertion(__LINE__);
    const auto size = static_cast<size_t>(kcBulkIndexer->KeyLength());
    std::memcpy(kcScratchPointer + static_cast<size_t>(kcKeyCount) * size, aEntry, size);
    ++kcKeyCount;
}

// Callers read Current() before the first Next(), so the container must hold at least one entry.
bool TkrKeyContainer::Next() noexcept {
    kcCurrentPointer += kcBulkIndexer->KeyLength();
    return kcCurrentPointer < kcScratchPointer + static_cast<size_t>(kcKeyCount) *
                                                     static_cast<size_t>(kcBulkIndexer->KeyLength());
}

void TkrKeyContainer::Sort() {
    const auto size = static_cast<size_t>(kcBulkIndexer->KeyLength());
    uint8_t* base = kcScratchPointer;
    std::vector<uint32_t> order(static_cast<size_t>(kcKeyCount));
    std::iota(order.begin(), order.end(), 0u);
    // OrderEntries does not raise, so the sort runs to its end and duplicates are reported
    // afterwards, by position. Sorting indices moves four bytes per swap instead of a whole slot.
    SortOrder(order, [&](uint32_t aLeft, uint32_t aRight) {
        return kcBulkIndexer->OrderEntries(base + aLeft * size, base + aRight * size) < 0;
    });
    // Position p receives entry order[p]: follow each cycle with one spare slot.
    std::vector<uint8_t> spare(size);
    // With order 2, 0, 1: entry 0 goes to the spare, slot 0 takes entry 2, slot 2 takes entry 1,
    // and slot 1 takes the spare. Setting order[q] = q marks a slot as done, so later values of p
    // skip it.
    for (uint32_t p = 0; p < order.size(); ++p) {
        if (order[p] == p) continue;
        std::memcpy(spare.data(), base + p * size, size);
        uint32_t q = p;
        for (;;) {
            const uint32_t from = order[q];
            order[q] = q;
            if (from == p) {
                std::memcpy(base + q * size, spare.data(), size);
                break;
            }
            std::memcpy(base + q * size, base + from * size, size);
            q = from;
        }
    }
    CheckNeighbours();
}

void TkrKeyContainer::CheckNeighbours() const {
    // Neighbours in order are where duplicates meet.
    const auto size = static_cast<size_t>(kcBulkIndexer->KeyLength());
    const uint8_t* base = kcScratchPointer;
    // Called only for the exception it may throw; the returned order is not needed. Fewer than two
    // entries give no pair to check.
    for (int32_t i = 1; i < kcKeyCount; ++i)
        kcBulkIndexer->CompareEntries(base + (i - 1) * size, base + static_cast<size_t>(i) * size);
}

// A container with entries must still be locked here, as they are read from the scratch block. An
// empty one is only unlocked and keeps FirstKey and LastKey without content, so it must not be
// compared.
void TkrKeyContainer::Finish() {
    if (kcKeyCount > 0) {
        // Entries that arrived in order are what the sort would make of them; without equal keys among
        // them none can be a duplicate.
        if (MustSort() && kcKeyCount > 1) {
            if (!kcInOrder)
                Sort();
            else if (kcEqualKeys)
                CheckNeighbours();
        }
        const auto size = static_cast<size_t>(kcBulkIndexer->KeyLength());
        // These copies let Finalize order and group containers without locking their blocks again.
        kcFirstKey.assign(kcScratchPointer, kcScratchPointer + size);
        const uint8_t* last = kcScratchPointer + static_cast<size_t>(kcKeyCount - 1) * size;
        kcLastKey.assign(last, last + size);
    }
    if (Locked()) Unlock();
}

// ---- tree builder ----

TkrTreeBuilder::TkrTreeBuilder(TkrStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer,
                               TkrBaseTransaction* aTransaction)
    : tbBulkIndexer(aBulkIndexer),
      tbIndexEngine(aBulkIndexer->IndexEngine()),
      tbIndexHeaderAccess(tbIndexEngine->CreateHeaderAccess(aTransaction, true, true, 0, 0)),
      tbSeparator(tbIndexEngine->ieNodeKeyLength) {
    const auto mi = static_cast<int32_t>(tbIndexEngine->ieMaxInternalNodeKeyCount);
    const auto ml = static_cast<int32_t>(tbIndexEngine->ieMaxLeafNodeKeyCount);
    // A capacity of 10 gives 8 keys per node. The lower bound is applied last and wins for tiny
    // nodes: a capacity of 2 gives 1, which is raised to 2.
    tbInternalNodeKeyCount = mi * 4 / 5;
    if (tbInternalNodeKeyCount >= mi) tbInternalNodeKeyCount = mi - 1;
    if (tbInternalNodeKeyCount <= mi / 2) tbInternalNodeKeyCount = mi / 2 + 1;
    tbLeafNodeKeyCount = ml * 4 / 5;
    if (tbLeafNodeKeyCount >= ml) tbLeafNodeKeyCount = ml - 1;
    if (tbLeafNodeKeyCount < ml / 2) tbLeafNodeKeyCount = ml / 2 + 1;
    // With room for 10 keys and 8 to place, the first goes to slot 1, leaving slots 0 and 9 free.
    tbLeafNodeFirstKey = (ml - tbLeafNodeKeyCount) / 2;
    tbTotalKeys = aBulkIndexer->TotalKeyCount();
    const auto tl = static_cast<uint64_t>(tbLeafNodeKeyCount);
    const auto ti = static_cast<uint64_t>(tbInternalNodeKeyCount);
    // Rounded up: 1000 keys at 80 per leaf need 13 leaves.
    tbTotalLeafNodes = (tbTotalKeys + tl - 1) / tl;
    // The internal levels: above n nodes, (n + TI) / (TI + 1) nodes holding the n - b keys between them.
    for (uint64_t n = tbTotalLeafNodes; n > 1;) {
        const uint64_t b = (n + ti) / (ti + 1);
        Level& level = tbCurrentInternal.emplace_back();
        level.tbciTotalNodes = b;
        level.tbciTotalKeys = n - b;
        n = b;
    }
}

TkrTreeBuilder::~TkrTreeBuilder() = default;

void TkrTreeBuilder::InsertKey(const uint8_t* aEntry) {
    TkrStaticKeyBstarTreeIndexEngine& engine = *tbIndexEngine;
    // A leaf closes when full or when the leaves so far hold their share of the keys.
    const bool close =
        tbCurrentLeafNode && (tbCurrentLeafCount >= tbLeafNodeKeyCount ||
                              tbCurrentLeafKeys * tbTotalLeafNodes >= tbCurrentLeafNodes * tbTotalKeys);
    if (!tbCurrentLeafNode || close) {
        if (tbCurrentLeafNodes >= tbTotalLeafNodes) Assertion(__LINE__);
        // The new leaf is created while the old one is still held, because each must receive the
        // other's block number.
        TkrHeldBlock next;
        const TkrBlockNumber block = engine.CreateNode(*tbIndexHeaderAccess, krixn::KindLeaf, next);
        krPutU16(next.Bytes(), krixn::First, static_cast<uint16_t>(tbLeafNodeFirstKey));
        ++tbCurrentLeafNodes;
        if (close) {
            uint8_t* leaf = tbCurrentLeafNode.Bytes();
            // The separator is the last entry of the closing leaf. It is copied to tbSeparator so
            // that the leaf can be released before the internal levels are changed.
            engine.CopyLeafToSeparator(leaf, tbLeafNodeFirstKey + tbCurrentLeafCount - 1, tbSeparator.data());
            krPutU32(leaf, krixn::Next, block);
            krPutU32(next.Bytes(), krixn::Prev, tbCurrentLeafBlock);
            tbCurrentLeafNode.Reset();
            AddSeparator(0, tbCurrentLeafBlock, tbSeparator.data(), block);
        }
        tbCurrentLeafNode = std::move(next);
        tbCurrentLeafBlock = block;
        tbCurrentLeafCount = 0;
    }
    uint8_t* leaf = tbCurrentLeafNode.Bytes();
    engine.WriteLeafEntry(
        leaf, tbLeafNodeFirstKey + tbCurrentLeafCount, aEntry,
        TkrStaticKeyBstarTreeIndexBulkBuilder::EntryRefNr(aEntry, tbBulkIndexer->KeyLength()));
    ++tbCurrentLeafCount;
    krPutU16(leaf, krixn::Count, static_cast<uint16_t>(tbCurrentLeafCount));
    ++tbCurrentLeafKeys;
}

// Places the border between two neighbouring nodes of the level below. The separator either
// becomes a key of the current node or, if that node closes, moves up a level while aRight starts
// a new node.
void TkrTreeBuilder::AddSeparator(size_t aLevel, TkrBlockNumber aLeft, const uint8_t* aSeparator,
                                  TkrBlockNumber aRight) {
    if (aLevel >= tbCurrentInternal.size()) Assertion(__LINE__);
    TkrStaticKeyBstarTreeIndexEngine& engine = *tbIndexEngine;
    Level& level = tbCurrentInternal[aLevel];
    // A node closes when full or when its level's nodes so far hold more than their share of the keys.
    const bool close =
        level.tbciNode && (level.tbciNodeKeys >= tbInternalNodeKeyCount ||
                           level.tbciKeys * level.tbciTotalNodes > level.tbciNodes * level.tbciTotalKeys);
    if (close) {
        // The closing node's last child must be the left neighbour of this border; otherwise the
        // borders did not arrive from left to right.
        if (engine.Child(level.tbciNode.Bytes(), level.tbciNodeKeys) != aLeft) Assertion(__LINE__);
        level.tbciPrev = level.tbciBlock;
        level.tbciNode.Reset();
    }
    if (!level.tbciNode) {
        if (level.tbciNodes >= level.tbciTotalNodes) Assertion(__LINE__);
        level.tbciBlock = engine.CreateNode(*tbIndexHeaderAccess, krixn::KindInternal, level.tbciNode);
        level.tbciNodeKeys = tbInternalNodeFirstKey;
        ++level.tbciNodes;
    }
    uint8_t* node = level.tbciNode.Bytes();
    if (close) {
        engine.SetChild(node, 0, aRight);
        // The separator is not stored here, so tbciKeys stays unchanged; this is why a level holds
        // n - b keys and not n - 1. The reference to level stays good through the recursion
        // because the vector does not grow after the constructor.
        AddSeparator(aLevel + 1, level.tbciPrev, aSeparator, level.tbciBlock);
        return;
    }
    // Key c lies between child c and child c + 1. The left child is already in place from the
    // border before, except in the first node of a level, where it is set now.
    const int32_t c = level.tbciNodeKeys;
    if (c == 0)
        engine.SetChild(node, 0, aLeft);
    else if (engine.Child(node, c) != aLeft)
        Assertion(__LINE__);
    std::memcpy(engine.InternalKey(node, c), aSeparator, engine.ieNodeKeyLength);
    engine.SetChild(node, c + 1, aRight);
    level.tbciNodeKeys = c + 1;
    krPutU16(node, krixn::Count, static_cast<uint16_t>(c + 1));
    ++level.tbciKeys;
}

void TkrTreeBuilder::Finalize() {
    // The plan and the entries must agree exactly before the header is changed: a count that
    // differs would leave a level without its planned nodes or keys.
    if (tbCurrentLeafNodes != tbTotalLeafNodes || tbCurrentLeafKeys != tbTotalKeys) Assertion(__LINE__);
    TkrBlockNumber root = tbCurrentLeafBlock;
    // Levels run from the bottom up, so root ends as the block of the topmost one, or stays the
    // leaf if there are no levels.
    for (const Level& level : tbCurrentInternal) {
        if (level.tbciNodes != level.tbciTotalNodes || level.tbciKeys != level.tbciTotalKeys)
            Assertion(__LINE__);
        root = level.tbciBlock;
    }
    tbIndexHeaderAccess->SetIndexRoot(root);
    tbIndexHeaderAccess->SetIndexKeyCount(static_cast<uint32_t>(tbTotalKeys));
    tbCurrentLeafNode.Reset();
    for (Level& level : tbCurrentInternal) level.tbciNode.Reset();
}

// ---- the bulk builder ----

TkrStaticKeyBstarTreeIndexBulkBuilder::TkrStaticKeyBstarTreeIndexBulkBuilder(
    TkrBaseTransaction* aTransaction, TkrStaticKeyBstarTreeIndexEngine* aIndexEngine,
    int32_t aKeysPerContainer)
    : TkrBaseIndexBulkBuilder(aTransaction, aIndexEngine),
      bsibbBufferManager(aTransaction != nullptr ? aTransaction->TransBufferManager() : nullptr),
      bsibbIndexEngine(aIndexEngine),
      bsibbKeyLength((aIndexEngine->KeyEngine().KeyLength() + 23) & ~15) {
    if (bsibbBufferManager == nullptr) Assertion(__LINE__);
    bsibbKeysPerContainer = static_cast<int32_t>(ContainerBytes / static_cast<uint32_t>(bsibbKeyLength));
    // The argument can only lower the limit; a larger value than fits the block is ignored.
    if (aKeysPerContainer > 0 && aKeysPerContainer < bsibbKeysPerContainer)
        bsibbKeysPerContainer = aKeysPerContainer;
}

TkrStaticKeyBstarTreeIndexBulkBuilder::~TkrStaticKeyBstarTreeIndexBulkBuilder() {
    // Containers free their blocks through this builder's BufferManager(), so they are destroyed
    // while the builder's fields are still alive.
    bsibbTreeBuilder.reset();
    bsibbContainers.clear();
}

int64_t TkrStaticKeyBstarTreeIndexBulkBuilder::EntryRefNr(const uint8_t* aEntry, int32_t aSlotSize) noexcept {
    return krLoadLE<int64_t>(aEntry + aSlotSize - 8);
}

int TkrStaticKeyBstarTreeIndexBulkBuilder::OrderEntries(const uint8_t* aEntry1,
                                                        const uint8_t* aEntry2) const {
    const int c = bsibbIndexEngine->KeyEngine().CompareKey(aEntry1, aEntry2);
    if (c != 0) return c;
    const int64_t r1 = EntryRefNr(aEntry1, bsibbKeyLength);
    const int64_t r2 = EntryRefNr(aEntry2, bsibbKeyLength);
    // Two comparisons instead of a subtraction, which could overflow for 64-bit values; 5 and 9
    // give 0 - 1 = -1.
    return (r1 > r2) - (r1 < r2);
}

int TkrStaticKeyBstarTreeIndexBulkBuilder::CompareEntries(const uint8_t* aEntry1,
                                                          const uint8_t* aEntry2) const {
    // A sort may compare an element with itself, and that must not be taken for a duplicate.
    if (aEntry1 == aEntry2) return 0;
    const TkrBaseKeyEngine& keys = bsibbIndexEngine->KeyEngine();
    const int c = keys.CompareKey(aEntry1, aEntry2);
    if (c != 0) return c;
    // Reached only with equal keys. A unique index raises at once; where only nulls may repeat, it
    // raises if neither key has one; what is left is ordered by RefNr, and the same RefNr raises
    // too. The entry passed second is the one named in the error.
    if (!bsibbIndexEngine->Dups()) RaiseDuplicate(aEntry2);
    if (bsibbIndexEngine->DupsNullOnly() && !keys.KeyContainsNulls(aEntry1) &&
        !keys.KeyContainsNulls(aEntry2))
        RaiseDuplicate(aEntry2);
    const int64_t r1 = EntryRefNr(aEntry1, bsibbKeyLength);
    const int64_t r2 = EntryRefNr(aEntry2, bsibbKeyLength);
    if (r1 == r2) RaiseDuplicate(aEntry2);
    return r1 < r2 ? -1 : 1;
}

void TkrStaticKeyBstarTreeIndexBulkBuilder::RaiseDuplicate(const uint8_t* aEntry) const {
    throw EkrBaseBulkBuilder(
        bsibbIndexEngine->GetKeyError(etBulkCreate, aEntry, EntryRefNr(aEntry, bsibbKeyLength)));
}

uint32_t TkrStaticKeyBstarTreeIndexBulkBuilder::InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                                                          TkrBaseTransaction*) {
    if (bsibbContainers.empty()) {
        bsibbContainers.push_back(std::make_unique<TkrKeyContainer>(this));
    } else if (bsibbContainers.back()->Full()) {
        // Finishing happens when the next key arrives, which leaves only the head locked. It may
        // sort and check the full container, so a duplicate can raise from InsertKey, before
        // Finalize is called.
        bsibbContainers.back()->Finish();
        bsibbContainers.push_back(std::make_unique<TkrKeyContainer>(this));
    }
    TkrKeyContainer& head = *bsibbContainers.back();
    const int32_t before = head.KeyCount();
    const uint32_t result = head.InsertKey(aRefNr, aRecord);
    // The result is 0 for a filtered record as well, so the count goes by what was stored. It has
    // to be exact, because the tree builder plans its nodes from it.
    if (head.KeyCount() > before) ++bsibbTotalKeyCount;
    return result;
}

void TkrStaticKeyBstarTreeIndexBulkBuilder::Emit(const uint8_t* aEntry, Run* aOutput) {
    if (aOutput == nullptr) {
        bsibbTreeBuilder->InsertKey(aEntry);
        return;
    }
    // The output container is opened only when an entry is waiting for it, so merged runs hold no
    // empty container. The full one is finished first, which unlocks it.
    if (aOutput->empty() || aOutput->back()->Full()) {
        if (!aOutput->empty()) aOutput->back()->Finish();
        aOutput->push_back(std::make_unique<TkrPreSortedKeyContainer>(this));
    }
    aOutput->back()->InsertMergedKey(aEntry);
}

// Both runs must have at least one container and no empty ones. Runs 1, 4 and 2, 3 emit 1, 2, 3;
// the second run is then at its end and the 4 follows without a comparison.
void TkrStaticKeyBstarTreeIndexBulkBuilder::MergeRuns(Run& aFirst, Run& aSecond, Run* aOutput) {
    size_t first = 0;
    size_t second = 0;
    // Steps a chain on; a container read to its end is freed and the next one locked. False at the end.
    const auto advance = [](Run& aRun, size_t& aAt) {
        if (aRun[aAt]->Next()) return true;
        aRun[aAt].reset();
        if (++aAt == aRun.size()) return false;
        aRun[aAt]->Lock();
        return true;
    };
    aFirst[0]->Lock();
    aSecond[0]->Lock();
    Run* rest;
    size_t* restAt;
    for (;;) {
        const uint8_t* e1 = aFirst[first]->Current();
        const uint8_t* e2 = aSecond[second]->Current();
        // Besides choosing the smaller entry, this finds duplicates that lie in different runs,
        // which the checks inside the containers cannot see.
        if (CompareEntries(e1, e2) > 0) {
            Emit(e2, aOutput);
            if (!advance(aSecond, second)) {
                rest = &aFirst;
                restAt = &first;
                break;
            }
        } else {
            Emit(e1, aOutput);
            if (!advance(aFirst, first)) {
                rest = &aSecond;
                restAt = &second;
                break;
            }
        }
    }
    // The remaining run still stands on an entry that was compared but not emitted, so the loop
    // emits before it steps.
    do Emit((*rest)[*restAt]->Current(), aOutput);
    while (advance(*rest, *restAt));
    if (aOutput != nullptr && !aOutput->empty()) aOutput->back()->Finish();
    aFirst.clear();
    aSecond.clear();
}

uint32_t TkrStaticKeyBstarTreeIndexBulkBuilder::Finalize(TkrBaseTransaction* aTransaction) {
    try {
        if (bsibbContainers.empty()) return 0;
        bsibbContainers.back()->Finish();
        // Only the last container can be empty, when no key was stored after it was opened. It is
        // dropped because the steps below read the first and last entry of each container.
        if (bsibbContainers.back()->KeyCount() == 0) bsibbContainers.pop_back();
        if (bsibbContainers.empty()) return 0;

        // The containers by first entry (creation order among equals, which cannot occur without a raise).
        std::vector<size_t> order(bsibbContainers.size());
        std::iota(order.begin(), order.end(), size_t{0});
        // Indices are sorted, not the containers themselves; equal first entries of two containers
        // may raise out of the comparison.
        std::stable_sort(order.begin(), order.end(), [&](size_t aLeft, size_t aRight) {
            return CompareEntries(bsibbContainers[aLeft]->FirstKey(), bsibbContainers[aRight]->FirstKey()) <
                   0;
        });
        Run remaining;
        for (size_t i : order) remaining.push_back(std::move(bsibbContainers[i]));
        bsibbContainers.clear();

        // Runs: containers whose key ranges follow one another.
        std::vector<Run> runs;
        while (!remaining.empty()) {
            Run run;
            Run rest;
            run.push_back(std::move(remaining.front()));
            // Ranges 1-5, 3-9, 6-8, 10-12 give the run 1-5, 6-8, 10-12, and 3-9 waits in rest for
            // the next round. As rest keeps the order by first entry, each round can start from
            // its front.
            for (size_t i = 1; i < remaining.size(); ++i) {
                if (CompareEntries(remaining[i]->FirstKey(), run.back()->LastKey()) > 0)
                    run.push_back(std::move(remaining[i]));
                else
                    rest.push_back(std::move(remaining[i]));
            }
            runs.push_back(std::move(run));
            remaining = std::move(rest);
        }
        // Longest first; equally long by first entry. The shortest two merge first.
        const auto before = [&](const Run& aLeft, const Run& aRight) {
            if (aLeft.size() != aRight.size()) return aLeft.size() > aRight.size();
            return CompareEntries(aLeft.front()->FirstKey(), aRight.front()->FirstKey()) < 0;
        };
        std::stable_sort(runs.begin(), runs.end(), before);
        // Full containers in runs of 5, 3, 2 and 1 merge as 2 + 1 = 3, then 3 + 3 = 6, leaving 6
        // and 5. Merging short runs first copies fewer entries, and the last two need no
        // intermediate containers at all.
        while (runs.size() > 2) {
            Run second = std::move(runs.back());
            runs.pop_back();
            Run first = std::move(runs.back());
            runs.pop_back();
            Run merged;
            MergeRuns(first, second, &merged);
            // Inserting at the sorted place keeps the two shortest runs at the back for the next
            // round.
            const auto at =
                std::find_if(runs.begin(), runs.end(), [&](const Run& aRun) { return before(merged, aRun); });
            runs.insert(at, std::move(merged));
        }

        bsibbTreeBuilder = std::make_unique<TkrTreeBuilder>(this, aTransaction);
        if (runs.size() == 1) {
            // The borders between these containers were compared when the run was formed, so the
            // entries can be streamed as they are, and each block is freed once read.
            for (auto& container : runs[0]) {
                container->Lock();
                do bsibbTreeBuilder->InsertKey(container->Current());
                while (container->Next());
                container.reset();
            }
        } else {
            MergeRuns(runs[0], runs[1], nullptr);
        }
        bsibbTreeBuilder->Finalize();
        bsibbTreeBuilder.reset();
        return 0;
    } catch (...) {
        // The local runs are already destroyed by the time control gets here. Resetting the tree
        // builder lets go of its held nodes and header access before the exception goes on to the
        // caller.
        bsibbTreeBuilder.reset();
        bsibbContainers.clear();
        throw;
    }
}

}  // namespace kr
