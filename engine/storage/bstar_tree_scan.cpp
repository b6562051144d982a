// Range scans, record numbers and range estimates of the B*-tree index engine: walks along the leaf chain.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/deadline.h"
#include "engine/storage/read_ahead.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"

namespace kr {

namespace {
// The keys of a node occupy the slots from First up to, but not including, First + Count. With
// First 4 and Count 3 they are slots 4, 5 and 6, and NodeEnd gives 7; in an empty node both
// functions give the same slot.
int32_t NodeFirst(const uint8_t* aNode) { return krGetU16(aNode, krixn::First); }
int32_t NodeEnd(const uint8_t* aNode) {
    return krGetU16(aNode, krixn::First) + krGetU16(aNode, krixn::Count);
}

// Holds the transaction's lock for a walk.
class TransactionLock {
  public:
    // A null transaction is accepted and simply takes no lock, so callers need no branch of their
    // own. Copying is deleted because a copy would unlock a second time.
    explicit TransactionLock(TkrBaseTransaction* aTransaction) : fTransaction(aTransaction) {
        if (fTransaction != nullptr) fTransaction->Lock();
    }
    ~TransactionLock() {
        if (fTransaction != nullptr) fTransaction->Unlock();
    }
    TransactionLock(const TransactionLock&) = delete;
    TransactionLock& operator=(const TransactionLock&) = delete;

  private:
    TkrBaseTransaction* fTransaction;
};

// Turns an inactive filter into null, so the walks below need only a null test to know whether
// they filter.
TkrBaseFilterEngine* Active(TkrBaseFilterEngine* aFilter) {
    return aFilter != nullptr && aFilter->Active() ? aFilter : nullptr;
}

// Scans end only by a complete walk or the deadline.
TkrBaseFilterEngine* ScanKeyFilter(TkrBaseFilterEngine* aKeyFilter) {
    aKeyFilter = Active(aKeyFilter);
    // This changes the caller's own filter object, not a copy.
    if (aKeyFilter != nullptr) aKeyFilter->kfCheckTimeOut = {};
    return aKeyFilter;
}

// Serves PassesFilters: the cookie is a uint32_t counter, and the record itself is not looked at
// because only the fact of the call matters.
TkrRecordIteratorResult CountRecord(void* aCookie, int64_t, const uint8_t*) {
    ++*static_cast<uint32_t*>(aCookie);
    return rirContinue;
}

// A walk that hands out a copy of each record in the caller's buffer.
struct CopyingStep {
    // Buffer belongs to the caller and must have room for Length bytes. Iterator and Cookie are
    // the caller's own, wrapped here because CopyRecord takes the place of the iterator handed to
    // the record engine.
    uint8_t* Buffer;
    size_t Length;
    TkrRecordIterator Iterator;
    void* Cookie;
};
// The caller's iterator sees its own buffer instead of the engine's record memory. Its result is
// passed back unchanged, so a request to stop still ends the walk.
TkrRecordIteratorResult CopyRecord(void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
    auto* step = static_cast<CopyingStep*>(aCookie);
    std::memcpy(step->Buffer, aRecord, step->Length);
    return step->Iterator(step->Cookie, aRefNr, step->Buffer);
}

// Keys a walk moves on between two read-aheads of the records named by the keys ahead in its leaf.
constexpr size_t kReadAheadWindow = 8;
// The product is also the size of the arrays in the read-ahead step of IterateDir, so one plan
// cannot name more records than krMaxBlockTouches.
static_assert(krReadAheadWindows * kReadAheadWindow <= krMaxBlockTouches);

// One level of a descent from the root. In a leaf, Slot is the slot of the key; in an inner node
// it is the child that was followed, and First is 0.
struct RouteEntry {
    TkrBlockNumber Block;
    int32_t First;
    int32_t Count;
    int32_t Slot;
};
}  // namespace

// Moves the path to the next key in walking direction and returns false once there is none. The
// caller keeps aLeaf and aSteps for the whole walk: aLeaf spares a read for each step inside one
// leaf, and aSteps, which must start at 0, adds up the changes of leaf.
bool TkrStaticKeyBstarTreeIndexEngine::Advance(TkrBaseIndexHeaderAccess& aHeader,
                                               TkrStaticKeyBstarTreeIndexPath& aPath, bool aBackward,
                                               TkrHeldBlock& aLeaf, uint32_t& aSteps) {
    // Already beyond the last key in this direction; repeated calls stay here.
    if (aPath.Position == (aBackward ? ippBof : ippEof)) return false;
    // Starting from outside the keys, the walk opens the outermost leaf and puts the path on the
    // crack at the near side of its first key in walking direction, so that StepSlot below still
    // has that key to deliver.
    if (aPath.Position == (aBackward ? ippEof : ippBof)) {
        if (aHeader.IndexRoot() == krNoBlock) return false;
        const TkrBlockNumber page = EdgeLeaf(aHeader, aBackward, aLeaf);
        SetPathNode(aPath, page, aLeaf.Bytes());
        aPath.bpipItem = aBackward ? NodeEnd(aLeaf.Bytes()) - 1 : NodeFirst(aLeaf.Bytes());
        aPath.Position = aBackward ? ippOnCrackAfter : ippOnCrackBefore;
    } else if (!aLeaf) {
        if (aPath.Position != ippOnCrackBefore && aPath.Position != ippOnCrackAfter &&
            aPath.Position != ippOnKey)
            krAssertionFailure(u"krseBstarTree", __LINE__);
        // The path names a place but no leaf is held yet, as after a range search. The page is
        // read and the path set to it again, which the shortcut for steps inside the held leaf
        // relies on.
        ReadNode(aHeader, false, aPath.bpipPage, aLeaf, krixn::KindLeaf);
        SetPathNode(aPath, aPath.bpipPage, aLeaf.Bytes());
    }
    const uint8_t* node = aLeaf.Bytes();
    const int32_t f = NodeFirst(node);
    const int32_t end = NodeEnd(node);
    int32_t item = StepSlot(aPath, f, end, aBackward);
    // The path already names the held leaf (its page, counter and LSN): a step inside it sets only the
    // slot and key.
    if (item >= f && item < end) {
        SetPathItem(aPath, node, item);
        return true;
    }
    // The step left the leaf, so the walk follows the sibling link. Without a sibling the path is
    // set beyond the end, and the next call returns false at once.
    const TkrBlockNumber other = krGetU32(node, aBackward ? krixn::Prev : krixn::Next);
    if (other == krNoBlock) {
        if (aBackward)
            aPath.SetToBof();
        else
            aPath.SetToEof();
        return false;
    }
    // Sibling links that form a circle would keep the walk going without end; the count of leaf
    // changes against StepLimit turns that into an error.
    if (++aSteps > StepLimit(aHeader.Transaction()))
        RaiseCorruptNode(other, u"a leaf chain that runs in a circle");
    // The deadline is tested once per change of leaf, not once per key.
    krCheckThreadDeadline();
    // From here on node belongs to the leaf just left, so the lines below take the bytes from
    // aLeaf again.
    ReadNode(aHeader, false, other, aLeaf, krixn::KindLeaf);
    item = aBackward ? NodeEnd(aLeaf.Bytes()) - 1 : NodeFirst(aLeaf.Bytes());
    SetPathToSlot(aPath, other, aLeaf.Bytes(), item);
    return true;
}

// Finds the outermost key that still lies inside one bound. For keys 10, 20, 30 and bound 20, the
// lower bound lands on 20, or on 30 when exclusive; the upper bound lands on 20, or on 10 when
// exclusive. Callers must check both the result and the position, since the path may end outside
// the keys.
bool TkrStaticKeyBstarTreeIndexEngine::SearchRangeEnd(TkrBaseIndexHeaderAccess& aHeader,
                                                      const TkrRangeInfo& aRange, bool aUpper,
                                                      TkrStaticKeyBstarTreeIndexPath& aPath) {
    const TkrSearchKeyAction action = aUpper ? (aRange.riExclusive ? skaSmaller : skaSmallerEqual)
                                             : (aRange.riExclusive ? skaGreater : skaGreaterEqual);
    // The field count and partial length of the bound apply to this one search; the header is set
    // back to 0, 0 so that later searches through it compare whole keys.
    aHeader.SetCompareDate(aRange.riFieldCount, aRange.riPartitial);
    const bool found = SearchFromRoot(aHeader, aRange.riKey, 0, aPath, action, nullptr);
    aHeader.SetCompareDate(0, 0);
    return found;
}

// The key filter goes first because it needs only the key in the path, while the record filter
// costs a record read. The callers make sure that a record engine exists when aFilter is set.
bool TkrStaticKeyBstarTreeIndexEngine::PassesFilters(TkrBaseTransaction* aTransaction,
                                                     TkrStaticKeyBstarTreeIndexPath& aPath,
                                                     TkrBaseFilterEngine* aFilter,
                                                     TkrBaseFilterEngine* aKeyFilter) {
    if (aKeyFilter != nullptr && !aKeyFilter->MatchesBuffer(aPath.Key)) return false;
    if (aFilter == nullptr) return true;
    uint32_t counted = 0;
    uint8_t* record = nullptr;
    // The record engine applies the filter and calls CountRecord for a record that passes, so a
    // counter still at 0 means the record was rejected.
    ieRecordEngine->ReadRecordForIterate(aTransaction, aPath.RefNr, &record, &CountRecord, &counted, aFilter,
                                         nullptr);
    return counted != 0;
}

void TkrStaticKeyBstarTreeIndexEngine::Iterate(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                                               uint8_t** aRecord, TkrKeyIterator aKeyIterator,
                                               TkrRecordIterator aRecordIterator, void* aCookie,
                                               const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                                               TkrBaseFilterEngine* aFilter,
                                               TkrBaseFilterEngine* aKeyFilter) {
    IterateDir(aTransaction, aPath, aRecord, aKeyIterator, aRecordIterator, aCookie, aRangeStart, aRangeEnd,
               aFilter, aKeyFilter, false);
}

void TkrStaticKeyBstarTreeIndexEngine::IterateBackward(
    TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, uint8_t** aRecord, TkrKeyIterator aKeyIterator,
    TkrRecordIterator aRecordIterator, void* aCookie, const TkrRangeInfo& aRangeStart,
    const TkrRangeInfo& aRangeEnd, TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter) {
    IterateDir(aTransaction, aPath, aRecord, aKeyIterator, aRecordIterator, aCookie, aRangeStart, aRangeEnd,
               aFilter, aKeyFilter, true);
}

// Both directions share this walk. Near and far mean the ends in walking direction: going
// backward, the near end is the upper bound. When a callback stops the walk the path stays on that
// key; otherwise it ends beyond the range, at Eof going forward and at Bof going backward.
void TkrStaticKeyBstarTreeIndexEngine::IterateDir(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                                                  uint8_t** aRecord, TkrKeyIterator aKeyIterator,
                                                  TkrRecordIterator aRecordIterator, void* aCookie,
                                                  const TkrRangeInfo& aRangeStart,
                                                  const TkrRangeInfo& aRangeEnd, TkrBaseFilterEngine* aFilter,
                                                  TkrBaseFilterEngine* aKeyFilter, bool aBackward) {
    const char16_t* name = aBackward ? u"IterateBackward" : u"Iterate";
    if (ieRecordEngine == nullptr)
        throw EkrStaticKeyBstarTreeIndexEngineException(DBIERR_NOTSUPPORTED, u"%s requires a RecordEngine",
                                                        {std::u16string_view(name)});
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    aFilter = Active(aFilter);
    aKeyFilter = ScanKeyFilter(aKeyFilter);
    // Declared before the header scope, so the header is released first and the transaction is
    // unlocked last. The lock is held while the callbacks run.
    TransactionLock lock(aTransaction);
    TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0);
    const auto finish = [&] {
        if (aBackward)
            path.SetToBof();
        else
            path.SetToEof();
    };
    if (header->IndexRoot() == krNoBlock) return finish();
    // The far end is searched first and remembered; the walk starts at the near end.
    const TkrRangeInfo& nearEnd = aBackward ? aRangeEnd : aRangeStart;
    const TkrRangeInfo& farEnd = aBackward ? aRangeStart : aRangeEnd;
    TkrBlockNumber stopPage = 0;
    int32_t stopItem = 0;
    int64_t stopRef = 0;
    // No key on the inner side of the far bound means an empty range. Otherwise the place of the
    // last key to deliver is saved, because the search for the near end reuses the same path.
    if (farEnd.riValid) {
        if (!SearchRangeEnd(*header, farEnd, !aBackward, path) ||
            path.Position == (aBackward ? ippEof : ippBof))
            return finish();
        stopPage = path.bpipPage;
        stopItem = path.bpipItem;
        stopRef = path.RefNr;
    }
    if (nearEnd.riValid) {
        if (!SearchRangeEnd(*header, nearEnd, aBackward, path) ||
            path.Position == (aBackward ? ippBof : ippEof))
            return finish();
        // Both searches can succeed on an empty range. With keys 10 and 40 and the range 20 to 30,
        // the far end lands on 10 and the near end on 40. The walk would start behind its stop key
        // and run on to the end of the chain, so it is refused here.
        if (farEnd.riValid && krKeyBeyondBound(*bieKeyEngine, farEnd, aBackward, path.Key)) return finish();
        // The path stands on the first key of the range. Moving it to the crack on the near side
        // makes the first Advance deliver this key instead of the one after it.
        if (aBackward)
            path.SetToCrackAfter();
        else
            path.SetToCrackBefore();
    } else if (aBackward) {
        path.SetToEof();
    } else {
        path.SetToBof();
    }
    TkrHeldBlock leaf;
    // Keys in a row often name records of one block: the walk reads them without fetching it again.
    TkrRecordWalk walk;
    // A non-null *aRecord asks for copies, and the buffer must hold RecordLength() bytes. The key
    // iterator still gets aCookie directly; only the record step goes through the wrapper.
    const bool copying = aRecord != nullptr && *aRecord != nullptr;
    CopyingStep copy{copying ? *aRecord : nullptr, ieRecordEngine->RecordLength(), aRecordIterator, aCookie};
    const TkrRecordIterator step = copying ? &CopyRecord : aRecordIterator;
    void* const stepCookie = copying ? static_cast<void*>(&copy) : aCookie;
    // The records of the keys ahead in the leaf start to load a window at a time (read_ahead.h): keys that
    // do not follow the table's order name another block nearly every time. A block named again right
    // after itself needs nothing more.
    size_t readAheadLeft = 0;
    // Runs before each record read, so keys dropped by the key filter or skipped by the key
    // iterator do not use up the countdown. When it reaches 0, the record numbers after the
    // current slot are collected, up to the edge of the held leaf, and the planner sets the next
    // countdown.
    const auto readAhead = [&] {
        if (readAheadLeft > 0) {
            --readAheadLeft;
            return;
        }
        constexpr size_t want = krReadAheadWindows * kReadAheadWindow;
        int64_t refNrs[want];
        uint8_t depths[want];
        const uint8_t* node = leaf.Bytes();
        const int32_t first = NodeFirst(node), end = NodeEnd(node), direction = aBackward ? -1 : 1;
        size_t known = 0;
        for (int32_t slot = path.bpipItem + direction; known < want && slot >= first && slot < end;
             slot += direction)
            refNrs[known++] = LeafRef(node, slot);
        const size_t count = krPlanReadAhead<kReadAheadWindow>(refNrs, depths, known, path.RefNr,
                                                               known == want, readAheadLeft);
        if (count > 0) ieRecordEngine->PrefetchRecords(refNrs, depths, count);
    };
    uint32_t steps = 0;
    while (Advance(*header, path, aBackward, leaf, steps)) {
        // A key the filter rejects must still reach the stop test below; going straight to the
        // next key would let the walk run past a rejected stop key.
        if (aKeyFilter == nullptr || aKeyFilter->MatchesBuffer(path.Key)) {
            bool skip = false;
            if (aKeyIterator != nullptr) {
                const TkrKeyIteratorResult r = aKeyIterator(aCookie, path.RefNr, path.Key);
                if (r == kirStop) return;
                skip = r == kirSkipKey;
            }
            if (!skip && aRecordIterator != nullptr) {
                readAhead();
                uint8_t* record = nullptr;
                // The record filter is applied inside this call. The shared walk object carries
                // the block from one read to the next.
                if (ieRecordEngine->ReadRecordForIterate(aTransaction, path.RefNr, &record, step, stepCookie,
                                                         aFilter, &walk) == rirStop)
                    return;
            }
        }
        // Tested after the key was handed out, so the stop key belongs to the range. Going forward
        // it is recognised by page and slot, going backward by its record number.
        const bool atStop = aBackward ? (farEnd.riValid && path.RefNr == stopRef)
                                      : (path.bpipPage == stopPage && path.bpipItem == stopItem);
        if (atStop) return finish();
    }
    finish();
}

uint32_t TkrStaticKeyBstarTreeIndexEngine::RecNoGet(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                                                    const TkrRangeInfo& aRangeStart,
                                                    const TkrRangeInfo& aRangeEnd,
                                                    TkrBaseFilterEngine* aFilter,
                                                    TkrBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                                                    bool aFlipOrder) {
    // The flipped order is just the walk in the other direction: record number 1 is then the last
    // key of the range.
    return RecNoGetDir(aTransaction, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo, aFlipOrder);
}

// Gives the 1-based number of the path's key by walking a second path from the near end of the
// range until it meets the first. aRecNo stays 0 whenever an error is returned.
uint32_t TkrStaticKeyBstarTreeIndexEngine::RecNoGetDir(
    TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, const TkrRangeInfo& aRangeStart,
    const TkrRangeInfo& aRangeEnd, TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
    uint32_t& aRecNo, bool aBackward) {
    aRecNo = 0;
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    aFilter = Active(aFilter);
    aKeyFilter = ScanKeyFilter(aKeyFilter);
    if (aFilter != nullptr && ieRecordEngine == nullptr)
        throw EkrStaticKeyBstarTreeIndexEngineException(DBIERR_NOTSUPPORTED,
                                                        u"%s requires a RecordEngine if a filter is active",
                                                        {std::u16string_view(u"RecNoGet")});
    TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0);
    // The walk below recognises the key by page and slot, so the path must be brought up to date
    // before anything is compared with it.
    ValidatePath(*header, path);
    uint32_t result = path.CheckCurrentState();
    if (result == 0 && !path.KeyValid) result = DBIERR_NOCURRREC;
    if (result != 0) return result;
    // A key outside the range has no number: before the start gives BOF and behind the end gives
    // EOF, whatever the direction of the count.
    if (aRangeStart.riValid && krKeyBeyondBound(*bieKeyEngine, aRangeStart, true, path.Key))
        return DBIERR_BOF;
    if (aRangeEnd.riValid && krKeyBeyondBound(*bieKeyEngine, aRangeEnd, false, path.Key)) return DBIERR_EOF;
    const TkrRangeInfo& nearEnd = aBackward ? aRangeEnd : aRangeStart;
    TkrStaticKeyBstarTreeIndexPath walker(this);
    if (aBackward)
        walker.SetToEof();
    else
        walker.SetToBof();
    if (nearEnd.riValid) {
        if (!SearchRangeEnd(*header, nearEnd, aBackward, walker)) return aBackward ? DBIERR_BOF : DBIERR_EOF;
        if (walker.Position == (aBackward ? ippBof : ippEof)) return 0;
        if (aBackward)
            walker.SetToCrackAfter();
        else
            walker.SetToCrackBefore();
    }
    TkrHeldBlock leaf;
    uint32_t steps = 0;
    uint32_t count = 0;
    // With a filter every key has to be tested on its own; without one the slots of a leaf can be
    // counted by subtraction.
    const bool filtered = aFilter != nullptr || aKeyFilter != nullptr;
    while (Advance(*header, walker, aBackward, leaf, steps)) {
        const bool atPath = walker.bpipPage == path.bpipPage && walker.bpipItem == path.bpipItem;
        if (filtered) {
            // The path's own key is counted only if it passes. If it does not, the result is the
            // number of passing keys before it.
            if (PassesFilters(aTransaction, walker, aFilter, aKeyFilter)) ++count;
            if (atPath) break;
            continue;
        }
        // Whole leaves at once.
        const uint8_t* node = leaf.Bytes();
        const int32_t item = walker.bpipItem;
        if (walker.bpipPage == path.bpipPage) {
            // Both paths are in the same leaf and both ends count: going forward from slot 3 to
            // slot 7 gives 7 - 3 + 1 = 5.
            count += static_cast<uint32_t>(aBackward ? item - path.bpipItem + 1 : path.bpipItem - item + 1);
            break;
        }
        // The path lies in a later leaf, so the rest of this one counts whole: slot 3 of a leaf
        // with slots 0 to 9 gives 10 - 3 = 7.
        count += static_cast<uint32_t>(aBackward ? item - NodeFirst(node) + 1 : NodeEnd(node) - item);
        // Jumping to the last slot in walking direction makes the next Advance change leaf. The
        // walker's key is not refreshed, which is enough because the unfiltered count uses only
        // page and slot.
        walker.bpipItem = aBackward ? NodeFirst(node) : NodeEnd(node) - 1;
        walker.Position = ippOnKey;
    }
    aRecNo = count;
    return 0;
}

uint32_t TkrStaticKeyBstarTreeIndexEngine::RecNoSet(TkrBaseTransaction* aTransaction, uint32_t aRecNo,
                                                    TkrBaseIndexPath& aPath, const TkrRangeInfo& aRangeStart,
                                                    const TkrRangeInfo& aRangeEnd,
                                                    TkrBaseFilterEngine* aFilter,
                                                    TkrBaseFilterEngine* aKeyFilter, bool aFlipOrder) {
    return RecNoSetDir(aTransaction, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aFlipOrder);
}

// The reverse of RecNoGetDir: moves the path to the key with the given 1-based number. A number
// behind the range leaves the path at Eof going forward or Bof going backward and returns the
// matching code; number 0 gives BOF in both directions.
uint32_t TkrStaticKeyBstarTreeIndexEngine::RecNoSetDir(TkrBaseTransaction* aTransaction, uint32_t aRecNo,
                                                       TkrBaseIndexPath& aPath,
                                                       const TkrRangeInfo& aRangeStart,
                                                       const TkrRangeInfo& aRangeEnd,
                                                       TkrBaseFilterEngine* aFilter,
                                                       TkrBaseFilterEngine* aKeyFilter, bool aBackward) {
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    const uint32_t beyond = aBackward ? DBIERR_BOF : DBIERR_EOF;
    const auto toBeyond = [&] {
        if (aBackward)
            path.SetToBof();
        else
            path.SetToEof();
        return beyond;
    };
    if (aRecNo == 0) {
        path.SetToBof();
        return DBIERR_BOF;
    }
    aFilter = Active(aFilter);
    aKeyFilter = ScanKeyFilter(aKeyFilter);
    if (aFilter != nullptr && ieRecordEngine == nullptr)
        throw EkrStaticKeyBstarTreeIndexEngineException(DBIERR_NOTSUPPORTED,
                                                        u"%s requires a RecordEngine if a filter is active",
                                                        {std::u16string_view(u"RecNoSet")});
    TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0);
    if (header->IndexRoot() == krNoBlock) return toBeyond();
    try {
        const TkrRangeInfo& nearEnd = aBackward ? aRangeEnd : aRangeStart;
        const TkrRangeInfo& farEnd = aBackward ? aRangeStart : aRangeEnd;
        TkrBlockNumber stopPage = 0;
        // Slot -1 belongs to no key, so without a far end the key-by-key stop test does not hold.
        int32_t stopItem = -1;
        if (farEnd.riValid) {
            if (!SearchRangeEnd(*header, farEnd, !aBackward, path) ||
                path.Position == (aBackward ? ippEof : ippBof))
                return toBeyond();
            stopPage = path.bpipPage;
            stopItem = path.bpipItem;
        }
        if (aBackward)
            path.SetToEof();
        else
            path.SetToBof();
        if (nearEnd.riValid) {
            if (!SearchRangeEnd(*header, nearEnd, aBackward, path)) return toBeyond();
            if (path.Position == (aBackward ? ippBof : ippEof)) return toBeyond();
            if (aBackward)
                path.SetToCrackAfter();
            else
                path.SetToCrackBefore();
        }
        TkrHeldBlock leaf;
        uint32_t steps = 0;
        uint32_t remaining = aRecNo;
        const bool filtered = aFilter != nullptr || aKeyFilter != nullptr;
        while (Advance(*header, path, aBackward, leaf, steps)) {
            const bool atStop = path.bpipPage == stopPage && path.bpipItem == stopItem;
            if (filtered) {
                // The count is checked before the stop test, so the stop key itself can still be
                // the answer.
                if (PassesFilters(aTransaction, path, aFilter, aKeyFilter) && --remaining == 0) break;
                if (atStop) return toBeyond();
                continue;
            }
            const uint8_t* node = leaf.Bytes();
            const int32_t item = path.bpipItem;
            const int32_t available = aBackward ? item - NodeFirst(node) + 1 : NodeEnd(node) - item;
            // Takes as many keys as are wanted or left in the leaf. For number 25 and leaves with
            // slots 0 to 9, the first two leaves take 10 each and leave 15, then 5; the third
            // takes 5 and the target is slot 4.
            const int32_t n =
                static_cast<int32_t>(std::min<uint32_t>(remaining, static_cast<uint32_t>(available)));
            const int32_t target = aBackward ? item - n + 1 : item + n - 1;
            remaining -= static_cast<uint32_t>(n);
            // The target lies in the leaf of the stop key but behind it: with stop slot 3 and
            // target slot 4 the number is outside the range, while stop slot 4 would still do.
            if (path.bpipPage == stopPage && (aBackward ? stopItem > target : stopItem < target))
                return toBeyond();
            if (remaining == 0) {
                // The leaf was skipped over by arithmetic, so key and record number have to be
                // loaded for the target slot now.
                SetPathToSlot(path, path.bpipPage, node, target);
                break;
            }
            // This leaf held the end of the range and was used up before the number was reached.
            if (path.bpipPage == stopPage) return toBeyond();
            path.bpipItem = aBackward ? NodeFirst(node) : NodeEnd(node) - 1;
            path.Position = ippOnKey;
        }
        if (remaining != 0) return toBeyond();
        return path.CheckCurrentState();
    } catch (...) {
        // The path was moved during the walk and may be left half set, so it goes to a defined
        // place before the error is passed on.
        path.SetToBof();
        throw;
    }
}

// Estimates the size of a range from two descents instead of a walk over its leaves. The result is
// exact when both ends share a leaf, and otherwise a share of the header's key count. An empty
// tree or range gives 0 without an error.
uint32_t TkrStaticKeyBstarTreeIndexEngine::EstimateRecordCount(TkrBaseTransaction* aTransaction,
                                                               const TkrRangeInfo& aRangeStart,
                                                               const TkrRangeInfo& aRangeEnd,
                                                               uint32_t& aCount, bool aFlipOrder) {
    aCount = 0;
    const TkrRangeInfo& start = aFlipOrder ? aRangeEnd : aRangeStart;
    const TkrRangeInfo& end = aFlipOrder ? aRangeStart : aRangeEnd;
    TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0);
    if (header->IndexRoot() == krNoBlock) return 0;
    TkrStaticKeyBstarTreeIndexPath first(this);
    TkrStaticKeyBstarTreeIndexPath last(this);
    if (start.riValid) {
        // A failed search puts the path outside the keys, so the IsOnKey test below answers 0.
        if (!SearchRangeEnd(*header, start, false, first)) first.SetToEof();
    } else {
        first.SetToBof();
        StepForward(*header, first, nullptr);
    }
    if (end.riValid) {
        if (!SearchRangeEnd(*header, end, true, last)) last.SetToBof();
    } else {
        last.SetToEof();
        StepBackward(*header, last, nullptr);
    }
    if (!first.IsOnKey() || !last.IsOnKey()) return 0;
    if (first.bpipPage == last.bpipPage) {
        // Slots 3 to 7 give 5 keys. A start behind the end would give a negative number, which
        // becomes 0.
        aCount = static_cast<uint32_t>(std::max(last.bpipItem - first.bpipItem + 1, 0));
        return 0;
    }
    // Different leaves have no slots to compare, so the order comes from the keys, and from the
    // record numbers where the keys are equal. A start behind the end is an empty range.
    int order = bieKeyEngine->CompareKey(first.Key, last.Key);
    if (order == 0) order = (first.RefNr > last.RefNr) - (first.RefNr < last.RefNr);
    if (order > 0) return 0;
    // The two routes from the root.
    const auto route = [&](TkrStaticKeyBstarTreeIndexPath& aPath) {
        std::vector<RouteEntry> entries;
        TkrBlockNumber block = header->IndexRoot();
        TkrHeldBlock held;
        for (;;) {
            // Child links that lead back up would keep the descent going, so the depth is bounded.
            if (entries.size() > 32) RaiseCorruptNode(block, u"a descent deeper than any tree");
            ReadNode(*header, false, block, held);
            const uint8_t* node = held.Bytes();
            const int32_t count = krGetU16(node, krixn::Count);
            if (node[krixn::Kind] == krixn::KindLeaf) {
                entries.push_back({block, NodeFirst(node), count, aPath.bpipItem});
                return entries;
            }
            const SearchResult r =
                SearchNode(node, false, InternalSearch(), aPath.Key, aPath.RefNr, 0, 0, skaEqualFirst);
            entries.push_back({block, 0, count, r.Slot});
            block = Child(node, r.Slot);
        }
    };
    const std::vector<RouteEntry> s = route(first);
    const std::vector<RouteEntry> e = route(last);
    const double k = header->IndexKeyCount();
    const double p = header->IndexPageCount();
    const double ml = ieMaxLeafNodeKeyCount;
    const double mi = ieMaxInternalNodeKeyCount;
    const size_t levels = std::min(s.size(), e.size());
    // Index of the leaf level, with the root as level 0. Below, a is the number of children of the
    // root, one more than its keys.
    const int32_t d = static_cast<int32_t>(levels) - 1;
    const double a = s[0].Count + 1;
    // f is the average fill of a node, from 0 to 1, used to guess how many keys hang below one
    // slot.
    double f = 1;
    bool settled = true;
    if (d == 0) {
        f = k / ml;
    } else if (d == 1) {
        // Every page but the root is a leaf. With 350 keys, 6 pages and room for 100 keys in a
        // leaf, f is 350 / 500 = 0.7.
        f = p > 1 ? k / ((p - 1) * ml) : 1;
    } else if (d == 2) {
        // Root and the a inner nodes below it are taken off the page count; the rest are leaves.
        f = p - a - 1 > 0 ? k / ((p - a - 1) * ml) : 1;
    } else {
        // Fixed point for the inner fill; bounded, and the simple proportion when it does not settle.
        double fill = 0.5;
        double g = 0;
        double h = 0;
        settled = false;
        for (int round = 0; round < 100 && !settled; ++round) {
            double t = a + 1;
            g = a + 1;
            for (int32_t i = 0; i < d - 2; ++i) {
                g = fill * (mi + 1) * g;
                t += g;
            }
            // The pages left after the estimated inner ones are taken as leaves. Their number per
            // child of the root, spread evenly over d - 1 levels, gives a new fill. The max keeps
            // the base of the power positive.
            h = std::pow(std::max(p - t, 1.0) / a, 1.0 / (d - 1)) / (mi + 1);
            if (std::fabs(fill - h) < 0.0001) settled = true;
            fill = h;
        }
        const double denominator = ml * g * h * (mi + 1);
        if (settled && std::isfinite(denominator) && denominator > 0) f = k / denominator;
    }
    // Without a usable value the nodes are counted as full.
    if (!settled || !std::isfinite(f) || f <= 0) f = 1;
    double inside = 2;
    double outside = 0;
    double w = 1;
    // Goes from the leaves up to the root. w is the number of keys that one slot of the level
    // stands for: 1 in a leaf, ml * f one level higher, then mi * f times more for each further
    // level.
    for (int32_t level = d; level >= 0; --level) {
        const RouteEntry& sl = s[static_cast<size_t>(level)];
        const RouteEntry& el = e[static_cast<size_t>(level)];
        // An inner node has one child more than it has keys, so its right edge lies one slot
        // further.
        const double plus = level < d ? 1 : 0;
        // While the routes share a node, the slots between them count. Once they part, it is the
        // right rest of the start node plus the left part of the end node. Above the last common
        // node both slots are equal and add nothing.
        if (sl.Block == el.Block)
            inside += (el.Slot - sl.Slot) * w;
        else
            inside += (sl.First + sl.Count - sl.Slot) * w + (el.Slot - el.First + plus) * w;
        outside += (sl.Slot - sl.First + plus) * w + (el.First + el.Count - el.Slot) * w;
        w = level == d ? ml * f : w * mi * f;
    }
    // Only the share matters, scaled to the real key count. Take 70 keys per leaf, start slot 60,
    // end slot 10, and root slots 1 and 3 with 4 keys in the root: inside is 2 + 10 + 10 + 140 =
    // 162 and outside 120 + 210 = 330. For 350 keys that gives 162 * 350 / 492, cut to 115.
    const double estimate = inside + outside > 0 ? inside * k / (inside + outside) : 0;
    aCount = estimate >= k ? static_cast<uint32_t>(k) : static_cast<uint32_t>(std::max(estimate, 0.0));
    return 0;
}

}  // namespace kr
