#pragma once
// The B*-tree index engine ("kr1xDefault"): a B-tree of fixed-size "KRIH" node blocks over fixed-length
// keys, whose leaves are chained both ways and whose leaf entries carry the record's RefNr.
//
// Node block (little-endian, offsets from the block start; U is the file's usable block size):
//   0  "KRIH"   4 block number   8 LSN   16 change counter (u64; +1 on every fetch for change)
//   24 previous leaf   28 next leaf (4294967295: none; leaves only)
//   32 first used slot F (u16)   34 key count C (u16)   36 kind (1 internal, 2 leaf, 0 indices header)
//   37 low byte of the index number   40.. slots
// Sizes from the key length K of the key engine: D = K (rounded up to a multiple of 4 above 32); keys carry
// their RefNr in internal nodes exactly when duplicates are allowed and the key is not the RefNr itself:
// N = D (+ 8 then). Leaf pairs PL = D (+ 8 unless the key is the RefNr), internal pairs PI = N + 4;
// ML = (U - 40) / PL leaf slots, MI = (U - 44) / PI internal keys. Leaf slot i is at 40 + i * PL (key, then
// RefNr at + D); the valid keys are slots F .. F + C - 1, ascending, so that a leaf grows at both ends.
// Internal pointer j (0 .. C) is at 40 + j * PI, key j (0 .. C - 1) at 44 + j * PI; child j holds the
// keys after key j - 1 up to key j, which is a copy of the greatest key of that child when it was set.
// Keys order by the key engine's full compare and equal keys by RefNr (signed 64 bits).
//
// Every node read is checked: a block number outside the file raises 15409, a block that is not an index
// node 15424, a node whose counts do not fit its block or whose kind is wrong for its place in the tree
// 8962, and a descent or leaf walk that runs longer than the file has blocks (a cycle) 8962: a damaged
// index ends in an error, never in a crash or an endless walk.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "engine/dictionary/native_bytes.h"
#include "engine/storage/index_engine.h"

namespace kr {

struct TkrBlockChangeRanges;

KR_DECLARE_EXCEPTION(EkrStaticKeyBstarTreeIndexEngineException, EkrBaseIndexEngineException);

struct TkrIntegerKeyForm;

inline constexpr TkrBlockSignature krSignatureKRIH{{'K', 'R', 'I', 'H'}};

// Offsets of the node header.
namespace krixn {
inline constexpr uint32_t Number = 4;
inline constexpr uint32_t Counter = 16;
inline constexpr uint32_t Prev = 24;
inline constexpr uint32_t Next = 28;
inline constexpr uint32_t First = 32;
inline constexpr uint32_t Count = 34;
inline constexpr uint32_t Kind = 36;
inline constexpr uint32_t IndexByte = 37;
inline constexpr uint32_t Slots = 40;
inline constexpr uint8_t KindHeader = 0;
inline constexpr uint8_t KindInternal = 1;
inline constexpr uint8_t KindLeaf = 2;
}  // namespace krixn

// Reads an index block: 15409 for a block number outside the file, 15424 unless it is a "KRIH" block
// naming itself; a fetch for change adds 1 to its change counter. The caller releases it (aHeld). With the
// pair sizes of an index's leaves and internal nodes (not 0), the node's used slots are loaded at once.
void krReadIndexNode(TkrBlockAccess* aFile, TkrBaseTransaction* aTransaction,
                     TkrBaseFileHeaderAccess* aFileHeader, int32_t aID, bool aForChange,
                     TkrBlockNumber aBlockNum, TkrHeldBlock& aHeld, uint32_t aLeafPair = 0,
                     uint32_t aInternalPair = 0);

class TkrStaticKeyBstarTreeIndexEngine;

class TkrStaticKeyBstarTreeIndexPath : public TkrBaseIndexPath {
  public:
    using TkrBaseIndexPath::TkrBaseIndexPath;
    void AssignPath(const TkrBaseIndexPath& aSource) override;
    void Clear() override;

    TkrBlockNumber bpipPage = 0;
    int32_t bpipItem = 0;
    uint64_t bpipIdentCounter = 0;
    TkrLSN bpipLSN = 0;
    // Leaves entered one after the other by NextKey (or PrevKey, bpipChainBackward) since the path was
    // last placed: a walk that enters more leaves than the file has blocks goes round a damaged chain.
    uint32_t bpipChainLeaves = 0;
    bool bpipChainBackward = false;
    // The leaf image (page, change counter, LSN) whose last key in a walk's direction (bpipBoundBackward)
    // was compared with the range bound named bpipBoundStamp (0: none), and whether it lay within: then
    // every key the path stands on in that image does (StepBeyondBound).
    uint64_t bpipBoundStamp = 0;
    TkrBlockNumber bpipBoundPage = 0;
    uint64_t bpipBoundCounter = 0;
    TkrLSN bpipBoundLSN = 0;
    bool bpipBoundBackward = false;
    bool bpipBoundLeafWithin = false;
    void ForgetBoundLeaf() noexcept { bpipBoundStamp = 0; }
    // Within a caller's run of steps, the leaf the path stands in, held from one step to the next while the
    // cache would hand out the same image (TkrBufferManager::HeldImageCurrent), and the indices header block
    // the searches and steps read (TkrBaseIndexHeaderAccess::KeepHeaderIn) and the root node a search
    // starts from.
    void KeepBlockBetweenSteps(bool aKeep) override {
        bpipKeepLeaf = aKeep;
        if (!aKeep) {
            bpipLeaf.Reset();
            bpipHeader.Reset();
            bpipRoot.Reset();
        }
    }
    TkrHeldBlock* KeptHeader() noexcept { return bpipKeepLeaf ? &bpipHeader : nullptr; }
    bool bpipKeepLeaf = false;
    TkrHeldBlock bpipLeaf;
    TkrHeldBlock bpipHeader;
    TkrHeldBlock bpipRoot;
};

class TkrStaticKeyBstarTreeIndexEngine : public TkrBaseIndexEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // The deepest tree a descent follows.
    static constexpr int32_t kMaxLevels = 32;

    TkrStaticKeyBstarTreeIndexEngine(TkrBaseIndicesEngine* aIndicesEngine, TkrIndexDescriptor* aDescriptor);
    ~TkrStaticKeyBstarTreeIndexEngine() override;

    // The descriptor check: the key engine's check, then the size check (four keys in an internal node,
    // three in a leaf), raising the index file's block size as needed; 15494 when not even 64 KB does.
    static void CheckValidDescriptor(TkrDictionaryItem& aDescriptor);

    uint16_t NodeKeyLength() const noexcept { return ieNodeKeyLength; }
    uint16_t DescKeyLength() const noexcept { return ieDescKeyLength; }
    uint32_t MaxLeafNodeKeyCount() const noexcept { return ieMaxLeafNodeKeyCount; }
    uint32_t MaxInternalNodeKeyCount() const noexcept { return ieMaxInternalNodeKeyCount; }
    uint32_t SizeOfLeafNodeKeyPair() const noexcept { return ieSizeOfLeafNodeKeyPair; }
    uint32_t SizeOfInternalNodeKeyPair() const noexcept { return ieSizeOfInternalNodeKeyPair; }
    bool AddKeyRefsToKeys() const noexcept { return ieAddKeyRefsToKeys; }

    std::unique_ptr<TkrBaseIndexPath> CreateIndexPath() override;
    void ValidateIndexPath(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath) override;
    // The bulk builder that sorts the keys and writes the tree bottom-up (bulk_index_build.h).
    std::unique_ptr<TkrBaseBulkBuilder> CreateBulkBuilder(TkrBaseTransaction* aTransaction) override;
    void DeleteAllKeys(TkrBaseTransaction* aTransaction) override;
    bool DeleteKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                   TkrBaseIndexPath* aPath) override;
    bool InsertKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                   TkrBaseIndexPath* aPath) override;
    // Stage 0 descends the inner nodes to the leaf aKey goes to (at the depth of the last insert's leaf)
    // and starts loading that leaf's block map entry and its leaf spot, stage 1 the objects that entry
    // names and the leaf's bytes where the spot saw them; InsertKey of the key then starts its descent at
    // that leaf. Nothing for a key the transaction's tail of the tree
    // may take, or when the descent fails (the insert's own then reports it).
    bool PrepareInsertKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                          int32_t aStage) override;
    void ForgetInsertKey() noexcept override { iePrepared.Trans = nullptr; }
    // A key that sorts after every key of the tree goes straight into the last leaf that the run knows,
    // without a descent from the root, while that leaf has room; the tree is the one InsertKey makes.
    bool InsertKeyInRun(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                        TkrIndexAppendHint& aHint) override;
    bool FindKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int32_t aFieldCount,
                 int32_t aPartialLen, int64_t aRefNr, TkrBaseIndexPath& aPath, TkrSearchKeyAction aAction,
                 TkrBaseFilterEngine* aKeyFilter) override;
    bool NextKey(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                 TkrBaseFilterEngine* aKeyFilter) override;
    bool PrevKey(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                 TkrBaseFilterEngine* aKeyFilter) override;
    // Compares the key only where the path's leaf has not been found within the bound as a whole: once a
    // leaf image and bound, its last key in the walk's direction.
    bool StepBeyondBound(TkrBaseIndexPath& aPath, bool aBackward, const TkrRangeInfo& aBound,
                         uint64_t aBoundStamp) override;
    size_t UpcomingRefNrs(TkrBaseTransaction* aTransaction, const TkrBaseIndexPath& aPath, bool aBackward,
                          int64_t* aRefNrs, size_t aMax) noexcept override;
    void GetKeyCount(TkrBaseTransaction* aTransaction, uint32_t& aCount) override;
    void Iterate(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, uint8_t** aRecord,
                 TkrKeyIterator aKeyIterator, TkrRecordIterator aRecordIterator, void* aCookie,
                 const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd, TkrBaseFilterEngine* aFilter,
                 TkrBaseFilterEngine* aKeyFilter) override;
    void IterateBackward(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, uint8_t** aRecord,
                         TkrKeyIterator aKeyIterator, TkrRecordIterator aRecordIterator, void* aCookie,
                         const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                         TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter) override;
    uint32_t RecNoGet(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                      const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                      TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                      bool aFlipOrder) override;
    uint32_t RecNoSet(TkrBaseTransaction* aTransaction, uint32_t aRecNo, TkrBaseIndexPath& aPath,
                      const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                      TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                      bool aFlipOrder) override;
    uint32_t EstimateRecordCount(TkrBaseTransaction* aTransaction, const TkrRangeInfo& aRangeStart,
                                 const TkrRangeInfo& aRangeEnd, uint32_t& aCount, bool aFlipOrder) override;

    // Walks the whole tree and checks its invariants (order, counts, fill, separators, leaf chain, page and
    // key counts of the header); raises 8962 naming the first fault. For tests and repair tools.
    // Fill: a node other than the root is never empty; with aHalfFull it holds at least half of its maximum
    // (rounded down), which splits and deletes keep. A bulk build may leave a last pair of nodes below half
    // (100 keys at a maximum of 101 give two leaves of 50): check such trees without aHalfFull.
    void CheckTree(TkrBaseTransaction* aTransaction, bool aHalfFull = true);

  private:
    // Writes nodes in the engine's layout.
    friend class TkrTreeBuilder;

    enum TkrNodeSearch : uint8_t { nsKeyRef, nsKeyOnly, nsPartial, nsAction, nsNullDups };
    struct SearchResult {
        bool Found;
        int32_t Slot;
    };

    // ---- nodes ----
    // A leaf's pairs start at byte 40, an internal node's keys at 44 and its child pointers at 40; the
    // reference of a pair follows its key (ieRefOffset).
    static constexpr uint32_t kLeafPairsAt = 40;
    static constexpr uint32_t kInternalKeysAt = 44;
    static constexpr uint32_t kTreePointersAt = 40;
    uint32_t LeafKeyOffset(int32_t aSlot) const noexcept {
        return kLeafPairsAt + static_cast<uint32_t>(aSlot) * ieSizeOfLeafNodeKeyPair;
    }
    uint32_t InternalKeyOffset(int32_t aSlot) const noexcept {
        return kInternalKeysAt + static_cast<uint32_t>(aSlot) * ieSizeOfInternalNodeKeyPair;
    }
    uint8_t* LeafKey(uint8_t* aNode, int32_t aSlot) const noexcept { return aNode + LeafKeyOffset(aSlot); }
    const uint8_t* LeafKey(const uint8_t* aNode, int32_t aSlot) const noexcept {
        return aNode + LeafKeyOffset(aSlot);
    }
    int64_t LeafRef(const uint8_t* aNode, int32_t aSlot) const noexcept {
        return krLoadLE<int64_t>(aNode + LeafKeyOffset(aSlot) + ieRefOffset);
    }
    uint8_t* InternalKey(uint8_t* aNode, int32_t aSlot) const noexcept {
        return aNode + InternalKeyOffset(aSlot);
    }
    const uint8_t* InternalKey(const uint8_t* aNode, int32_t aSlot) const noexcept {
        return aNode + InternalKeyOffset(aSlot);
    }
    int64_t InternalRef(const uint8_t* aNode, int32_t aSlot) const noexcept;
    TkrBlockNumber Child(const uint8_t* aNode, int32_t aSlot) const noexcept;
    void SetChild(uint8_t* aNode, int32_t aSlot, TkrBlockNumber aBlock) const noexcept;
    // Reads a node and checks its kind and counts (aKind 0: either kind). aSearched: its slots are about
    // to be searched, so they start to load at once; a caller that reads only the node's edge says false.
    void ReadNode(TkrBaseIndexHeaderAccess& aHeader, bool aForChange, TkrBlockNumber aBlockNum,
                  TkrHeldBlock& aHeld, uint8_t aKind = 0, bool aSearched = true) {
        ReadNode(aHeader.Transaction(), aForChange, aBlockNum, aHeld, aKind, aSearched);
    }
    void ReadNode(TkrBaseTransaction* aTransaction, bool aForChange, TkrBlockNumber aBlockNum,
                  TkrHeldBlock& aHeld, uint8_t aKind = 0, bool aSearched = true);
    // ReadNode (not for change) into aKept, which a caller keeps from one search to the next: a block held
    // there serves again while it is the image a fetch would hand out, its contents checked again (the
    // transaction's own copy changes in place).
    void ReadKeptNode(TkrBaseIndexHeaderAccess& aHeader, TkrBlockNumber aBlockNum, TkrHeldBlock& aKept);
    // ReadNode's checks of the kind and counts of a node it holds in aHeld.
    void CheckNode(TkrBlockNumber aBlockNum, TkrHeldBlock& aHeld, uint8_t aKind);
    [[noreturn]] void RaiseCorruptNode(TkrBlockNumber aBlockNum, const char16_t* aWhat) const;
    // A new node (leaf or internal) counted in the header's page count; held for change.
    TkrBlockNumber CreateNode(TkrBaseIndexHeaderAccess& aHeader, uint8_t aKind, TkrHeldBlock& aHeld);
    void FreeNode(TkrBaseIndexHeaderAccess& aHeader, TkrHeldBlock& aHeld);
    // Leaves and descents longer than this are cycles: the blocks of the index file that aTransaction
    // sees in use, plus one.
    uint32_t StepLimit(TkrBaseTransaction* aTransaction) const;
    // Counts a step of NextKey or PrevKey that began on aBefore (from an end of the index: aFromEdge)
    // into the path's walk; 8962 once the walk has entered more leaves than the file has blocks in use
    // (as the header's transaction sees them).
    void CountChainStep(TkrBaseIndexHeaderAccess& aHeader, TkrStaticKeyBstarTreeIndexPath& aPath,
                        TkrBlockNumber aBefore, bool aFromEdge, bool aBackward) const;

    // ---- searches ----
    SearchResult SearchNode(const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch, const uint8_t* aKey,
                            int64_t aRefNr, int32_t aFieldCount, int32_t aPartialLen,
                            TkrSearchKeyAction aAction) const;
    // The binary search over a node's slots; aProbe compares the searched key with a node key (and tells
    // whether a node key holds a null).
    template <class TProbe>
    SearchResult SearchSlots(const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch, int64_t aRefNr,
                             TkrSearchKeyAction aAction, const TProbe& aProbe) const;
    // SearchNode for keys of one integer of type T, compared through the key engine's integer form.
    template <class T>
    static SearchResult SearchIntegerNode(const TkrStaticKeyBstarTreeIndexEngine& aEngine,
                                          const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch,
                                          const uint8_t* aKey, int64_t aRefNr, TkrSearchKeyAction aAction);
    using IntegerSearch = SearchResult (*)(const TkrStaticKeyBstarTreeIndexEngine& aEngine,
                                           const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch,
                                           const uint8_t* aKey, int64_t aRefNr, TkrSearchKeyAction aAction);
    TkrNodeSearch InternalSearch() const noexcept { return ieAddKeyRefsToKeys ? nsKeyRef : nsKeyOnly; }
    // Reads the nodes from aRoot down to the leaf aKey (with aRefNr) belongs in and answers the leaf's block,
    // held in aHeld; the internal nodes passed and the slots taken are noted from aDepth on. The node at
    // depth aChangeDepth (the number of internal nodes above it) is fetched for change; aLeafForChange
    // tells whether the leaf was that node.
    // The search of InsertKey's duplicate check.
    TkrNodeSearch DuplicateSearch() const noexcept {
        return !ieAddKeyRefsToKeys ? nsKeyOnly : bieDupsNullOnly ? nsNullDups : nsKeyRef;
    }
    // Whether aKey (with aRefNr) goes after every key of aLeaf, which holds none that aKey duplicates.
    bool GoesAfterLeaf(const uint8_t* aLeaf, const uint8_t* aKey, int64_t aRefNr) const;
    // The leaf of aTransaction's tail of the tree when aKey goes at its end, held for change in aHeld (the
    // insert's only fetch of it; the caller declares the change): the leaf that a descent for aKey would
    // end at, with no key that aKey duplicates in the tree. krNoBlock when the tail is not known, not that
    // leaf any more or aKey goes elsewhere (a leaf fetched then only has its change counter raised).
    TkrBlockNumber TailLeafFor(TkrBaseIndexHeaderAccess& aHeader, TkrBaseTransaction* aTransaction,
                               const uint8_t* aKey, int64_t aRefNr, TkrHeldBlock& aHeld);
    TkrBlockNumber DescendToLeaf(TkrBaseTransaction* aTransaction, TkrBlockNumber aRoot, const uint8_t* aKey,
                                 int64_t aRefNr, TkrHeldBlock& aHeld, TkrBlockNumber* aBlocks,
                                 int32_t* aPositions, int32_t& aDepth, int32_t aChangeDepth = -1,
                                 bool* aLeafForChange = nullptr, int32_t aStopDepth = -1);
    // The core of FindKey (and of DeleteKey and path validation).
    bool SearchFromRoot(TkrBaseIndexHeaderAccess& aHeader, const uint8_t* aKey, int64_t aRefNr,
                        TkrStaticKeyBstarTreeIndexPath& aPath, TkrSearchKeyAction aAction,
                        TkrBaseFilterEngine* aKeyFilter);
    // Puts the path onto slot aSlot of a held leaf.
    void SetPathToSlot(TkrStaticKeyBstarTreeIndexPath& aPath, TkrBlockNumber aPage, const uint8_t* aLeaf,
                       int32_t aSlot) const;
    // The same on the leaf the path stands in already.
    void SetPathItem(TkrStaticKeyBstarTreeIndexPath& aPath, const uint8_t* aLeaf, int32_t aSlot) const {
        aPath.bpipItem = aSlot;
        aPath.RefNr = LeafRef(aLeaf, aSlot);
        std::memcpy(aPath.Key, LeafKey(aLeaf, aSlot), ieKeyLength);
        aPath.KeyValid = true;
        aPath.Deleted = false;
        aPath.Position = ippOnKey;
    }
    void SetPathNode(TkrStaticKeyBstarTreeIndexPath& aPath, TkrBlockNumber aPage, const uint8_t* aLeaf) const;
    // aLeaf, when given and held, is the path's leaf (fetched once by the caller).
    bool StepForward(TkrBaseIndexHeaderAccess& aHeader, TkrStaticKeyBstarTreeIndexPath& aPath,
                     TkrBaseFilterEngine* aKeyFilter, TkrHeldBlock* aLeaf = nullptr);
    bool StepBackward(TkrBaseIndexHeaderAccess& aHeader, TkrStaticKeyBstarTreeIndexPath& aPath,
                      TkrBaseFilterEngine* aKeyFilter, TkrHeldBlock* aLeaf = nullptr);
    // Descends along pointer 0 (aLast: pointer C) to the first (last) leaf; its block number.
    TkrBlockNumber EdgeLeaf(TkrBaseIndexHeaderAccess& aHeader, bool aLast, TkrHeldBlock& aLeaf);
    // InsertKeyInRun's append to the last leaf; false when the key does not go there (aHint says why).
    bool AppendToLastLeaf(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                          TkrIndexAppendHint& aHint);
    // No filter, the filter's match, or else its time-out check.
    static bool KeyFilterAccepts(TkrBaseFilterEngine* aKeyFilter, const uint8_t* aKey) {
        return aKeyFilter == nullptr || FilterAccepts(*aKeyFilter, aKey);
    }
    static bool FilterAccepts(TkrBaseFilterEngine& aKeyFilter, const uint8_t* aKey);
    // aKeepLeaf, when given, keeps the path's leaf held when the leaf alone showed the path current.
    void ValidatePath(TkrBaseIndexHeaderAccess& aHeader, TkrStaticKeyBstarTreeIndexPath& aPath,
                      TkrHeldBlock* aKeepLeaf = nullptr);
    // Fetches the block the path remembers as its leaf (not for change); false unless it is a leaf of this
    // index with keys that fit it (aHeld may then hold the block).
    bool FetchPathLeaf(TkrBaseTransaction* aTransaction, const TkrStaticKeyBstarTreeIndexPath& aPath,
                       TkrHeldBlock& aHeld);
    // Whether aNode is a leaf of this index that the path's page may stand in (checks of its header).
    bool IsPathLeaf(const uint8_t* aNode, const TkrStaticKeyBstarTreeIndexPath& aPath) const noexcept;
    // The leaf has not changed since the path was set on it.
    static bool PathIsCurrent(const uint8_t* aLeaf, const TkrStaticKeyBstarTreeIndexPath& aPath) noexcept {
        return krLoadLE<uint64_t>(aLeaf + krixn::Counter) == aPath.bpipIdentCounter &&
               krLoadLE<TkrLSN>(aLeaf + krBlockHeaderLSNOffset) == aPath.bpipLSN;
    }
    // The slot one step away from the path inside a leaf of used slots aFirst .. aEnd - 1 (outside them:
    // the step leaves the leaf); a crack on the walk's side of a slot inside the run stands on that slot.
    static int32_t StepSlot(const TkrStaticKeyBstarTreeIndexPath& aPath, int32_t aFirst, int32_t aEnd,
                            bool aBackward) noexcept {
        const int32_t item = aPath.bpipItem;
        if (aPath.Position == (aBackward ? ippOnCrackAfter : ippOnCrackBefore) && item >= aFirst &&
            item < aEnd)
            return item;
        return aBackward ? std::min(item, aEnd) - 1 : std::max(item, aFirst - 1) + 1;
    }
    // NextKey and PrevKey where the path's leaf is current and the step stays in it: no header access and
    // one block fetch. False (the path consistent, perhaps moved over keys the filter refused) when the
    // step needs the general walk.
    bool StepInLeaf(TkrBaseTransaction* aTransaction, TkrStaticKeyBstarTreeIndexPath& aPath, bool aBackward,
                    TkrBaseFilterEngine* aKeyFilter);
    // NextKey and PrevKey where StepInLeaf could not step: under the index header, from the path's leaf (or
    // an end of the index) to the next key in the walk's direction, or to the end (EOF, BOF) when there is
    // none or the walk fails. Out of line, so that a step within a leaf sets up none of its frame.
    [[gnu::noinline]] bool StepOverLeaves(TkrBaseTransaction* aTransaction,
                                          TkrStaticKeyBstarTreeIndexPath& aPath, bool aBackward,
                                          TkrBaseFilterEngine* aKeyFilter);
    // The path as one of this engine's (an assertion failure for any other). Inline: every step of a walk
    // asks, some twice.
    TkrStaticKeyBstarTreeIndexPath& OwnPath(TkrBaseIndexPath& aPath) const {
        // The exact class (the engine makes no other kind of path), which is cheaper to ask than a cast.
        if (typeid(aPath) != typeid(TkrStaticKeyBstarTreeIndexPath) || aPath.IndexEngine() != this)
            [[unlikely]]
            NotOwnPath();
        return static_cast<TkrStaticKeyBstarTreeIndexPath&>(aPath);
    }
    [[noreturn]] static void NotOwnPath();

    // ---- updates ----
    void PlaceInLeaf(uint8_t* aLeaf, int32_t aSlot, const uint8_t* aKey, int64_t aRefNr, TkrBlockNumber aPage,
                     TkrStaticKeyBstarTreeIndexPath* aPath) const;
    // The bytes PlaceInLeaf writes into a leaf that has room, when it shifts the entries of one side by a
    // slot: the node header and the slots from the new entry to the shifted side's end. False when it moves
    // the entries of both sides.
    bool PlaceInLeafRanges(const uint8_t* aLeaf, int32_t aSlot, TkrBlockChangeRanges& aRanges) const;
    void MoveLeafSlots(uint8_t* aLeaf, int32_t aFrom, int32_t aCount, int32_t aTo) const;
    void MoveLeafSlots(uint8_t* aTo, int32_t aToSlot, const uint8_t* aFrom, int32_t aFromSlot,
                       int32_t aCount) const;
    void WriteLeafEntry(uint8_t* aLeaf, int32_t aSlot, const uint8_t* aKey, int64_t aRefNr) const;
    // Copies the separator of a leaf slot (N bytes) to an internal key.
    void CopyLeafToSeparator(const uint8_t* aLeaf, int32_t aSlot, uint8_t* aTo) const;
    void RemoveSlot(TkrBaseIndexHeaderAccess& aHeader, TkrBlockNumber aBlock, int32_t aSlot,
                    TkrStaticKeyBstarTreeIndexPath* aPath);
    // The parent of aBlock found by a search from the root for a key (and RefNr); aPosition is aBlock's
    // pointer number in it. False when aBlock is the root or not found.
    bool FindParent(TkrBaseIndexHeaderAccess& aHeader, TkrBlockNumber aBlock, const uint8_t* aSepKey,
                    TkrBlockNumber& aParent, int32_t& aPosition);
    // ---- range scans ----
    // One step along the leaf chain without filter, keeping the leaf held; false (and the path at the end)
    // past the last key. A crack on the walk's side of a slot inside the run stands on that slot.
    bool Advance(TkrBaseIndexHeaderAccess& aHeader, TkrStaticKeyBstarTreeIndexPath& aPath, bool aBackward,
                 TkrHeldBlock& aLeaf, uint32_t& aSteps);
    // Searches one range end with the action for its side; false when the search fails.
    bool SearchRangeEnd(TkrBaseIndexHeaderAccess& aHeader, const TkrRangeInfo& aRange, bool aUpper,
                        TkrStaticKeyBstarTreeIndexPath& aPath);
    // The key the path stands on passes the filters (the record read through the record engine).
    bool PassesFilters(TkrBaseTransaction* aTransaction, TkrStaticKeyBstarTreeIndexPath& aPath,
                       TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter);
    void IterateDir(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, uint8_t** aRecord,
                    TkrKeyIterator aKeyIterator, TkrRecordIterator aRecordIterator, void* aCookie,
                    const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                    TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter, bool aBackward);
    uint32_t RecNoGetDir(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                         const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                         TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                         bool aBackward);
    uint32_t RecNoSetDir(TkrBaseTransaction* aTransaction, uint32_t aRecNo, TkrBaseIndexPath& aPath,
                         const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                         TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter, bool aBackward);

    TkrBaseRecordEngine* ieRecordEngine;
    uint16_t ieKeyLength;  // the key engine's
    uint16_t ieNodeKeyLength;
    uint32_t ieMaxInternalNodeKeyCount;
    uint32_t ieMaxLeafNodeKeyCount;
    bool ieAddKeyRefsToKeys;
    uint32_t ieSizeOfLeafNodeKeyPair;
    uint16_t ieDescKeyLength;
    uint32_t ieSizeOfInternalNodeKeyPair;
    uint32_t ieRefOffset;  // from a pair's key to its reference: 0 where the keys are the references
    std::vector<uint8_t> ieTempInsertKey;
    TkrBlockNumber ieTempInsertBlock = krNoBlock;
    // The depth at which the last InsertKey found its leaf: where the next one fetches for change.
    std::atomic<int32_t> ieInsertLeafDepth{-1};
    // What PrepareInsertKey found: the route from the root to the node at Depth, for the next InsertKey
    // of Key and RefNr by Trans while the root is Root. The tree's inserts run one at a time (as those of
    // ieTempInsertKey), and nothing else changes the tree between the two: a record's keys go into its
    // other indexes in between.
    struct TkrPreparedInsert {
        const TkrBaseTransaction* Trans = nullptr;  // nullptr: none
        const uint8_t* Key = nullptr;
        int64_t RefNr = 0;
        TkrBlockNumber Root = krNoBlock;
        TkrBlockNumber Node = krNoBlock;  // the node at Depth, not fetched yet
        int32_t Depth = 0;
        TkrBlockNumber Blocks[kMaxLevels] = {};
        int32_t Positions[kMaxLevels] = {};
    };
    TkrPreparedInsert iePrepared;
    // Where the leaves that took the tree's prepared inserts lay in memory, and their used slots then: a
    // table by block number (the low bits; the entry names its block) that PrepareInsertKey reads to start
    // loading the leaf of the key it prepares while the other indexes prepare theirs. Only ever prefetched,
    // never followed: the memory may hold another block by then, or none. Filled by InsertKey, sized to
    // twice the tree's pages up to kLeafSpotsMax entries and made anew empty as it grows; used by the
    // tree's inserts, which run one at a time (as iePrepared).
    struct TkrLeafSpot {
        std::atomic<uint64_t> Place{0};  // block number | first used slot << 32 | used slots << 48
        std::atomic<const uint8_t*> Bytes{nullptr};
    };
    static constexpr uint32_t kLeafSpotsMax = 32768;
    std::unique_ptr<TkrLeafSpot[]> ieLeafSpots;
    uint32_t ieLeafSpotMask = 0;  // the table's entries less one (0: no table)
    // Notes where leaf aBlock, held at aLeaf, lies, in a tree of aPages pages.
    void NoteLeafSpot(TkrBlockNumber aBlock, const uint8_t* aLeaf, uint32_t aPages) noexcept;
    // Starts loading the header, owner and used slots of leaf aBlock where the table last saw it.
    void PrefetchLeafSpot(TkrBlockNumber aBlock) const noexcept;
    // The root the last InsertKey found: where PrepareInsertKey starts without the header (the insert
    // takes a route only from the root it finds itself).
    std::atomic<TkrBlockNumber> ieRootSeen{krNoBlock};
    // The engine's own number among every engine of the process (never 0, never used again): the tree's
    // name in its transactions' tails (TkrBaseTransaction::TreeTail).
    const uint64_t ieTreeSerial;
    // Chosen once: the search of keys that are one plain integer (nullptr: every compare goes through the
    // key engine) and the key engine's integer form it reads.
    IntegerSearch ieIntegerSearch = nullptr;
    std::unique_ptr<const TkrIntegerKeyForm> ieIntegerForm;
};

}  // namespace kr
