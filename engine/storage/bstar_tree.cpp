/*
 * Keeps one index as a tree in blocks of the index file: internal nodes hold separators and child
 * numbers, leaves hold keys with their RefNrs and are chained both ways. A search descends from
 * the root named in the index header to a leaf, records the place in a path and walks on from
 * there along the chain. Each fetch for change raises the node's counter, by which a path later
 * sees whether its leaf is still as it was. Inserts split full nodes upward and deletes borrow or
 * merge upward, keeping root, page count and key count in the header in step. Tree tails, prepared
 * routes and kept blocks only shorten the way: they are checked before use, and the descent from
 * the root remains the fallback.
 */
#include "engine/storage/bstar_tree.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <typeinfo>

#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"

namespace kr {

using namespace krixn;

namespace {
[[noreturn]] void Assertion(int aLine) { krAssertionFailure(u"krseBstarTree", aLine); }

uint16_t NodeFirst(const uint8_t* aNode) { return krGetU16(aNode, krixn::First); }
uint16_t NodeCount(const uint8_t* aNode) { return krGetU16(aNode, krixn::Count); }
void SetFirst(uint8_t* aNode, int32_t aValue) {
    krPutU16(aNode, krixn::First, static_cast<uint16_t>(aValue));
}
void SetCount(uint8_t* aNode, int32_t aValue) {
    krPutU16(aNode, krixn::Count, static_cast<uint16_t>(aValue));
}
uint64_t NodeCounter(const uint8_t* aNode) { return krLoadLE<uint64_t>(aNode + krixn::Counter); }

// Gives a value from 0 to 65534. Each thread has its own generator, seeded from the clock and the
// generator's address, so no lock is needed and two threads starting at the same moment still
// differ.
uint16_t SeedRandom() {
    thread_local std::minstd_rand generator(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                              reinterpret_cast<uintptr_t>(&generator)));
    return static_cast<uint16_t>(generator() % 65535u);
}

// Tells a search by action on which side to go on after an equal slot. skaGreater belongs here
// although it wants a later key: it lands on the first equal one, and SearchFromRoot then steps
// forward over the equals. skaSmaller does the same from the right.
bool ActionGoesLeft(TkrSearchKeyAction aAction) {
    return aAction == skaEqualFirst || aAction == skaGreaterEqual || aAction == skaGreater;
}
bool ActionGoesRight(TkrSearchKeyAction aAction) {
    return aAction == skaEqualLast || aAction == skaSmallerEqual || aAction == skaSmaller;
}
// Used when no equal key exists: these actions then take the next key in their direction. The
// skaEqual actions are in neither of the two groups, so their search stays on the crack and
// reports false.
bool ActionForward(TkrSearchKeyAction aAction) {
    return aAction == skaGreaterEqual || aAction == skaGreater || aAction == skaAnyGreaterEqual ||
           aAction == skaAnyGreater;
}
bool ActionBackward(TkrSearchKeyAction aAction) {
    return aAction == skaSmallerEqual || aAction == skaSmaller || aAction == skaAnySmallerEqual ||
           aAction == skaAnySmaller;
}

void CheckDescriptorHook(TkrDictionaryItem& aDescriptor) {
    TkrStaticKeyBstarTreeIndexEngine::CheckValidDescriptor(aDescriptor);
}

// Whether aHeld, a block aTransaction fetched for change, is still what a new fetch for change would hand
// out: the memory of the block's newest copy, which belongs to the transaction's innermost level (so that
// a change needs no before-image first). A copy of a later level, a discarded or moved copy answers false.
// The copies and their levels change only on the transaction's own thread, as the fetch finds them.
bool HeldCopyServes(const TkrHeldBlock& aHeld, const TkrBaseTransaction* aTransaction) {
    const TkrReadOnlyBlock* own = aHeld ? aHeld.Release().Owner() : nullptr;
    if (own == nullptr || aTransaction == nullptr || own->Trans() != aTransaction) return false;
    const TkrModifiedBlock* copy = own->robBlockListTail;
    const TkrCacheBlock* image = aHeld.Release().Image();
    return copy != nullptr && !copy->mbDiscarded && copy->mbTransLevel == aTransaction->TransLevel() &&
           image != nullptr && copy->boFastImage.load(std::memory_order_acquire) == image &&
           image->cbBlock == aHeld.Get();
}

// Starts loading the lines of bytes aFrom .. aTo - 1 of aBlock, a request per 64-byte line: where the
// cores' adjacent-line prefetch is off (as on the AMD machines we measure on) a request per 128-byte pair
// leaves every other line to a miss of the search. Four requests a step: the loop's own count and test
// would cost more than the requests.
void PrefetchLines(const uint8_t* aBlock, uint32_t aFrom, uint32_t aTo) noexcept {
    uint32_t line = aFrom & ~63u;
    // All four requests of a step must start below aTo. For bytes 100 to 399 the first step asks
    // for the lines at 64, 128, 192 and 256, then 320 + 192 is past the end and the last loop adds
    // 320 and 384.
    for (; line + 192 < aTo; line += 256) {
        __builtin_prefetch(aBlock + line);
        __builtin_prefetch(aBlock + line + 64);
        __builtin_prefetch(aBlock + line + 128);
        __builtin_prefetch(aBlock + line + 192);
    }
    for (; line < aTo; line += 64) __builtin_prefetch(aBlock + line);
    // g++ counts a prefetch as no effect: without this, it finds the function free of effects, and a call
    // that answers nothing goes.
    asm volatile("" : : "r"(aBlock));
}

// Serials start at 1 and are not given twice in a process, so a tree tail that a transaction
// remembers for one engine cannot be taken for another's, even when a later engine is built at the
// same address.
uint64_t NextTreeSerial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Keys of up to 32 bytes are stored at their own length, longer ones are padded to a multiple of
// 4: 10 stays 10, 33 becomes 36. CheckValidDescriptor and the constructor both use this, so that
// their size limits agree.
uint16_t DescLength(uint32_t aKeyLength) {
    return static_cast<uint16_t>(aKeyLength > 32 ? (aKeyLength + 3) / 4 * 4 : aKeyLength);
}
}  // namespace

void krReadIndexNode(TkrBlockAccess* aFile, TkrBaseTransaction* aTransaction,
                     TkrBaseFileHeaderAccess* aFileHeader, int32_t aID, bool aForChange,
                     TkrBlockNumber aBlockNum, TkrHeldBlock& aHeld, uint32_t aLeafPair,
                     uint32_t aInternalPair) {
    // The block held so far is let go before the next fetch, so a descent holds one node at a
    // time. It also means that pointers into the old node end here.
    aHeld.Reset();
    // The number is checked against the file header the caller already has, or else as the
    // transaction sees the file. Block 0 is refused in either case.
    const bool valid = aFileHeader != nullptr ? aFile->ValidBlock(aBlockNum, aFileHeader)
                                              : aFile->ValidBlock(aBlockNum, aTransaction);
    if (!valid || aBlockNum == 0)
        throw EkrBaseIndexEngineException(
            DBIERR_KR_BADBLOCKNR,
            u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
            {aFile->fiName(), static_cast<int64_t>(aBlockNum)});
    // The buffer manager's block, then the file format's check of its owner (as TkrBlockAccess::GetBlock
    // does). In between, the owner at the block's end and the node's used slots start to load, so that
    // the check and the search that follows wait for one load rather than for one after the other. The
    // counts are not checked yet: the range is only kept inside the block.
    TkrBaseFile* file = aFile->_File();
    aHeld.PointerSlot() =
        file->fiBufMgr->GetBlock(file, aTransaction, aBlockNum, aForChange, aHeld.ReleaseSlot());
    const uint8_t* block = aHeld.Bytes();
    const uint32_t size = file->fiBlockSizeBytes;
    __builtin_prefetch(block + size);
    if (aLeafPair != 0) {
        const bool leaf = block[krixn::Kind] == krixn::KindLeaf;
        const uint32_t pair = leaf ? aLeafPair : aInternalPair;
        const uint32_t first = leaf ? NodeFirst(block) : 0;
        const uint32_t from = krixn::Slots + first * pair;
        // The extra 4 bytes cover the first child pointer of an internal node, and for a leaf they
        // only lengthen the range a little. The minimum matters because a damaged count could
        // otherwise push the range far past the block.
        const uint32_t to = std::min(size, krixn::Slots + 4 + (first + NodeCount(block)) * pair);
        PrefetchLines(block, from, to);
    }
    if (file->fiHeaderAccessFactory) {
        try {
            file->fiHeaderAccessFactory->VerifyID(block, aBlockNum, aID);
        } catch (...) {
            // The caller's handle must not keep a block that failed its check, so it is emptied
            // before the error goes on.
            aHeld.Reset();
            throw;
        }
    }
    if (!krHasSignature(block, krSignatureKRIH) || krGetU32(block, krixn::Number) != aBlockNum) {
        aHeld.Reset();
        throw EkrBaseIndexEngineException(
            DBIERR_KR_BADINXBLOCK, u"Block just read from file is not a valid index block [%s, block %d]",
            {aFile->fiName(), static_cast<int64_t>(aBlockNum)});
    }
    // Every fetch for change through here raises the counter, whether or not the caller then
    // changes the node. Paths compare this counter with the one they noted, so a change that did
    // not raise it would leave them trusting slots that have moved.
    if (aForChange) krStoreLE<uint64_t>(aHeld.Bytes() + krixn::Counter, NodeCounter(block) + 1);
}

// ---- paths ----

void TkrStaticKeyBstarTreeIndexPath::AssignPath(const TkrBaseIndexPath& aSource) {
    TkrBaseIndexPath::AssignPath(aSource);
    if (const auto* source = dynamic_cast<const TkrStaticKeyBstarTreeIndexPath*>(&aSource)) {
        bpipPage = source->bpipPage;
        bpipItem = source->bpipItem;
        bpipIdentCounter = source->bpipIdentCounter;
        bpipLSN = source->bpipLSN;
        bpipChainLeaves = source->bpipChainLeaves;
        bpipChainBackward = source->bpipChainBackward;
    }
    // The copy takes the place but not the held leaf, and what was known about a range bound is
    // forgotten, since it described the path's former leaf. The next step fetches the leaf again
    // by its number.
    ForgetBoundLeaf();
    bpipLeaf.Reset();
}

// Takes the path off the tree and lets its leaf go. The kept root is left alone here:
// SearchFromRoot clears the path first and then still wants to use that root.
void TkrStaticKeyBstarTreeIndexPath::Clear() {
    TkrBaseIndexPath::Clear();
    bpipPage = 0;
    bpipItem = 0;
    bpipIdentCounter = 0;
    bpipLSN = 0;
    bpipChainLeaves = 0;
    bpipChainBackward = false;
    ForgetBoundLeaf();
    bpipLeaf.Reset();
}

// ---- engine ----

const TkrBaseIndexEngine::Class TkrStaticKeyBstarTreeIndexEngine::ClassInfo{
    {u"TkrStaticKeyBstarTreeIndexEngine", &TkrBaseIndexEngine::ClassInfo, &TkrBaseIndexEngine::GetList,
     nullptr, &CheckDescriptorHook},
    &TkrBaseIndexEngine::Class::Make<TkrStaticKeyBstarTreeIndexEngine>};

// Computes the same sizes as the constructor before an index exists, and raises the file's block
// size until a node can hold at least three leaf entries and four separators. For a 10-byte key
// with duplicates, leaf entries take 18 bytes and internal pairs 22, so the block needs max(44 +
// 88, 40 + 54) = 132 usable bytes.
void TkrStaticKeyBstarTreeIndexEngine::CheckValidDescriptor(TkrDictionaryItem& aDescriptor) {
    auto& index = static_cast<TkrIndexDescriptor&>(aDescriptor);
    TkrBaseKeyEngine::CheckValidBaseFromDescriptor(index.KeyDescriptor());
    const TkrBaseKeyDescriptor& key = index.KeyDescriptor();
    const bool refs = dynamic_cast<const TkrRefKeyDescriptor*>(&key) != nullptr;
    const uint32_t d = DescLength(key.KeyLen());
    const bool dups = index.Dups() == idAll || (index.Dups() == idNull && key.CanContainNulls());
    // Separators carry the RefNr only where equal keys may occur and the key is not itself a
    // RefNr. Leaf entries carry it whenever the key is not one.
    const uint32_t n = d + (dups && !refs ? 8 : 0);
    const uint32_t pl = d + (refs ? 0 : 8);
    const uint32_t pi = n + 4;
    const int32_t required = static_cast<int32_t>(std::max(44 + 4 * pi, 40 + 3 * pl));
    TkrFileDescriptor* file = index.IndexFile();
    if (file == nullptr) return;
    // The loop starts at the size already set, so a block size is never made smaller. The new size
    // stays in the file descriptor, which is how the caller gets it.
    for (int code = file->BlockSize(); code <= krbs64k; ++code) {
        file->SetBlockSize(static_cast<TkrBlockSize>(code));
        if (file->UsableBlockSize() >= required) return;
    }
    throw EkrStaticKeyBstarTreeIndexEngineException(DBIERR_KR_MAXKEYSIZE,
                                                    u"Maximum key size has been exceeded. Index: #%d %s",
                                                    {index.Number(), index.Name()});
}

TkrStaticKeyBstarTreeIndexEngine::~TkrStaticKeyBstarTreeIndexEngine() = default;

std::unique_ptr<TkrBaseIndexPath> TkrStaticKeyBstarTreeIndexEngine::CreateIndexPath() {
    return std::make_unique<TkrStaticKeyBstarTreeIndexPath>(this);
}

void TkrStaticKeyBstarTreeIndexEngine::NotOwnPath() { Assertion(__LINE__); }

// Without RefNrs in the separators this gives 0 for every slot, so that comparisons by RefNr have
// no effect there.
int64_t TkrStaticKeyBstarTreeIndexEngine::InternalRef(const uint8_t* aNode, int32_t aSlot) const noexcept {
    return ieAddKeyRefsToKeys ? krLoadLE<int64_t>(aNode + InternalKeyOffset(aSlot) + ieRefOffset) : 0;
}

// Child i lies just before key i and holds the keys up to and including key i. A node with c keys
// has children 0 to c, so aSlot may be one more than the last key slot.
TkrBlockNumber TkrStaticKeyBstarTreeIndexEngine::Child(const uint8_t* aNode, int32_t aSlot) const noexcept {
    return krGetU32(aNode, kTreePointersAt + static_cast<uint32_t>(aSlot) * ieSizeOfInternalNodeKeyPair);
}

void TkrStaticKeyBstarTreeIndexEngine::SetChild(uint8_t* aNode, int32_t aSlot,
                                                TkrBlockNumber aBlock) const noexcept {
    krPutU32(aNode, kTreePointersAt + static_cast<uint32_t>(aSlot) * ieSizeOfInternalNodeKeyPair, aBlock);
}

void TkrStaticKeyBstarTreeIndexEngine::RaiseCorruptNode(TkrBlockNumber aBlockNum,
                                                        const char16_t* aWhat) const {
    throw EkrStaticKeyBstarTreeIndexEngineException(
        DBIERR_FILECORRUPT, u"Index \"%s\": %s [%s, block %d]",
        {bieIndexName, std::u16string_view(aWhat), bieIndexFile->fiName(), static_cast<int64_t>(aBlockNum)});
}

// Fetches a node and checks it before anyone indexes into it. aKind 0 accepts a leaf or an
// internal node. With aSearched false the slots are not loaded ahead, for callers that look at one
// key only.
void TkrStaticKeyBstarTreeIndexEngine::ReadNode(TkrBaseTransaction* aTransaction, bool aForChange,
                                                TkrBlockNumber aBlockNum, TkrHeldBlock& aHeld, uint8_t aKind,
                                                bool aSearched) {
    krReadIndexNode(bieIndexFile, aTransaction, nullptr, bseID, aForChange, aBlockNum, aHeld,
                    aSearched ? ieSizeOfLeafNodeKeyPair : 0, ieSizeOfInternalNodeKeyPair);
    CheckNode(aBlockNum, aHeld, aKind);
}

// Uses a block kept from an earlier search when it is still the same node and the image a new
// fetch would give, and otherwise replaces it by a normal read. The counts are checked again even
// for a kept block, because a transaction's own copy changes in place.
void TkrStaticKeyBstarTreeIndexEngine::ReadKeptNode(TkrBaseIndexHeaderAccess& aHeader,
                                                    TkrBlockNumber aBlockNum, TkrHeldBlock& aKept) {
    TkrBaseFile* file = bieIndexFile->_File();
    if (aKept && krGetU32(aKept.Bytes(), krixn::Number) == aBlockNum &&
        file->fiBufMgr->HeldImageCurrent(file, aHeader.Transaction(), aBlockNum, aKept) &&
        krHasSignature(aKept.Bytes(), krSignatureKRIH)) {
        CheckNode(aBlockNum, aKept, 0);
        return;
    }
    aKept.Reset();
    ReadNode(aHeader, false, aBlockNum, aKept);
}

// Makes the counts fit to compute offsets with. Leaf entries may start at any slot as long as
// first + count stays within the maximum, while an internal node always starts at slot 0. A node
// without keys is an error even for the root, since an emptied tree has no root at all.
void TkrStaticKeyBstarTreeIndexEngine::CheckNode(TkrBlockNumber aBlockNum, TkrHeldBlock& aHeld,
                                                 uint8_t aKind) {
    const uint8_t* node = aHeld.Bytes();
    const uint8_t kind = node[Kind];
    const uint32_t f = NodeFirst(node);
    const uint32_t c = NodeCount(node);
    const char16_t* fault = nullptr;
    if (kind != KindLeaf && kind != KindInternal)
        fault = u"not a node of the tree";
    else if (aKind != 0 && kind != aKind)
        fault = u"a node of the wrong kind for its place in the tree";
    else if (c == 0)
        fault = u"a node without keys";
    else if (kind == KindLeaf && f + c > ieMaxLeafNodeKeyCount)
        fault = u"leaf counts past the node";
    else if (kind == KindInternal && (f != 0 || c > ieMaxInternalNodeKeyCount))
        fault = u"internal node counts past the node";
    if (fault != nullptr) {
        // The node is released before the error is raised, so a caller that catches it does not
        // hold the bad node.
        aHeld.Reset();
        RaiseCorruptNode(aBlockNum, fault);
    }
}

// A chain or tree cannot have more nodes than the file has blocks, so a walk that reaches this
// number must have come back to a node it visited before.
uint32_t TkrStaticKeyBstarTreeIndexEngine::StepLimit(TkrBaseTransaction* aTransaction) const {
    return bieIndexFile->VisibleBlocks(aTransaction) + 1;
}

// Counts the leaves a walk has entered in one direction. The count lives in the path because each
// key step is a call of its own, and a loop in the chain would otherwise never end. It starts
// again when the walk starts from an edge or turns round.
void TkrStaticKeyBstarTreeIndexEngine::CountChainStep(TkrBaseIndexHeaderAccess& aHeader,
                                                      TkrStaticKeyBstarTreeIndexPath& aPath,
                                                      TkrBlockNumber aBefore, bool aFromEdge,
                                                      bool aBackward) const {
    if (aFromEdge || aPath.bpipChainBackward != aBackward) {
        aPath.bpipChainLeaves = 0;
        aPath.bpipChainBackward = aBackward;
    }
    if (aPath.bpipPage != aBefore && ++aPath.bpipChainLeaves >= StepLimit(aHeader.Transaction()))
        RaiseCorruptNode(aPath.bpipPage, u"a leaf chain that comes back to itself");
}

// Takes a new block and gives it an empty node header without neighbours. The caller writes the
// slots, the count and the links, and puts the node into the tree.
TkrBlockNumber TkrStaticKeyBstarTreeIndexEngine::CreateNode(TkrBaseIndexHeaderAccess& aHeader, uint8_t aKind,
                                                            TkrHeldBlock& aHeld) {
    aHeld.Reset();
    aHeld.PointerSlot() = aHeader.FileHeader().GetNewBlock(aHeader.Transaction(), bseID, aHeld.ReleaseSlot());
    uint8_t* node = aHeld.Bytes();
    const TkrBlockNumber number = krBlockNumberOf(node);
    krPutSignature(node, krSignatureKRIH);
    // Clears the header from the counter on. The internal nodes InsertKey builds rely on this: it
    // sets their count but not their first slot, which must be 0.
    std::memset(node + Counter, 0, 40 - Counter);
    const TkrLSN lsn = aHeader.Transaction() != nullptr ? aHeader.Transaction()->LSN() : 0;
    // The lower 32 bits of the counter start at 0 and count changes, the upper 32 mix LSN bits
    // with a random value. When a block is freed and used again for another node, a path that
    // remembers the old one sees a different upper half and does not take the new node for a later
    // state of its leaf.
    const uint64_t seed =
        (static_cast<uint64_t>(lsn & 0xFFFF) << 32) | (static_cast<uint64_t>(SeedRandom()) << 48);
    krStoreLE<uint64_t>(node + Counter, seed);
    krPutU32(node, Prev, krNoBlock);
    krPutU32(node, Next, krNoBlock);
    node[Kind] = aKind;
    node[IndexByte] = static_cast<uint8_t>(bieIndexNumber);
    aHeader.SetIndexPageCount(aHeader.IndexPageCount() + 1);
    return number;
}

// Only releases the block. The page count is the caller's job: RemoveSlot subtracts each freed
// node, and DeleteAllKeys sets the count to 0 at the start.
void TkrStaticKeyBstarTreeIndexEngine::FreeNode(TkrBaseIndexHeaderAccess& aHeader, TkrHeldBlock& aHeld) {
    aHeader.FileHeader().DeleteBlock(aHeader.Transaction(), aHeld.Get());
    aHeld.Reset();
}

// ---- searches ----

namespace {
// Compares the searched key with node keys through the key engine: whole keys, or under a field count
// and partial length.
struct EngineProbe {
    const TkrBaseKeyEngine& Keys;
    const uint8_t* Key;
    int32_t FieldCount;
    int32_t PartialLen;
    bool Whole;
    // The result is positive when the searched key sorts after the node's key, which sends the
    // search to the right.
    int operator()(const uint8_t* aNodeKey) const {
        return Whole ? Keys.CompareKey(Key, aNodeKey)
                     : Keys.CompareKey(Key, aNodeKey, FieldCount, PartialLen);
    }
    bool IsNull(const uint8_t* aNodeKey) const { return Keys.KeyContainsNulls(aNodeKey); }
};

// The same for keys of one integer of type T: the searched key's ordinal is taken once.
template <class T>
struct IntegerProbe {
    TkrIntegerKeyForm Form;
    TkrIntegerKeyForm::Ordinal Key;
    IntegerProbe(const TkrIntegerKeyForm& aForm, const uint8_t* aKey)
        : Form(aForm), Key(aForm.OrdinalOf<T>(aKey)) {}
    int operator()(const uint8_t* aNodeKey) const {
        const TkrIntegerKeyForm::Ordinal other = Form.OrdinalOf<T>(aNodeKey);
        return (Key > other) - (Key < other);
    }
    // A negative NullByte means that keys of this form have no null flag, so none of them is null.
    bool IsNull(const uint8_t* aNodeKey) const {
        return Form.NullByte >= 0 && (aNodeKey[Form.NullByte] & 1) != 0;
    }
};

}  // namespace

template <class TProbe>
TkrStaticKeyBstarTreeIndexEngine::SearchResult TkrStaticKeyBstarTreeIndexEngine::SearchSlots(
    const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch, int64_t aRefNr, TkrSearchKeyAction aAction,
    const TProbe& aProbe) const {
    // Slots are absolute, counted from the node's slot 0 and not from its first used one. When
    // nothing equal is found the result is the first slot that sorts after the key, or one past
    // the last. In a leaf that is where the key would go, in an internal node it is the child to
    // descend to.
    const int32_t f = aLeaf ? NodeFirst(aNode) : 0;
    int32_t low = f;
    int32_t high = f + NodeCount(aNode) - 1;
    int32_t remembered = -1;
    // Slot i's key is at keys + i * stride, its RefNr (where one is read) at refOffset after the key.
    const uint8_t* keys = aNode + (aLeaf ? Slots : Slots + 4);
    const size_t stride = aLeaf ? ieSizeOfLeafNodeKeyPair : ieSizeOfInternalNodeKeyPair;
    const bool refs = aLeaf || ieAddKeyRefsToKeys;
    const size_t refOffset = aLeaf && bieKeysAreRefs ? 0 : ieDescKeyLength;
    const bool wantRef = aSearch == nsKeyRef || aSearch == nsNullDups;
    while (low <= high) {
        const int32_t mid = (low + high) / 2;
        const uint8_t* nodeKey = keys + static_cast<size_t>(mid) * stride;
        int c = aProbe(nodeKey);
        // Under nsNullDups the RefNr breaks ties only between null keys, so a second null entry
        // counts as a new key while a second equal value counts as found. Under nsKeyRef it breaks
        // every tie.
        if (c == 0 && wantRef && (aSearch == nsKeyRef || aProbe.IsNull(nodeKey))) {
            const int64_t nodeRef = refs ? krLoadLE<int64_t>(nodeKey + refOffset) : 0;
            c = (aRefNr > nodeRef) - (aRefNr < nodeRef);
        }
        if (c == 0) {
            // Searches other than by action stop at the first hit. By action the hit is remembered
            // and the search goes on to the outermost equal: with 10, 20, 20, 30 in slots 2 to 5
            // and skaEqualFirst for 20, it probes slot 3, then slot 2, and returns 3.
            if (aSearch != nsAction) return {true, mid};
            remembered = mid;
            if (ActionGoesLeft(aAction))
                high = mid - 1;
            else if (ActionGoesRight(aAction))
                low = mid + 1;
            else
                return {true, mid};
        } else if (c < 0) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    if (remembered >= 0) return {true, remembered};
    return {false, low};
}

template <class T>
TkrStaticKeyBstarTreeIndexEngine::SearchResult TkrStaticKeyBstarTreeIndexEngine::SearchIntegerNode(
    const TkrStaticKeyBstarTreeIndexEngine& aEngine, const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch,
    const uint8_t* aKey, int64_t aRefNr, TkrSearchKeyAction aAction) {
    // Gives the same slots as SearchSlots with an integer probe. The searched key's ordinal is
    // taken once, and the node's keys are compared as numbers without calling the key engine.
    const TkrIntegerKeyForm form = *aEngine.ieIntegerForm;
    const bool goesRight = aSearch == nsAction && ActionGoesRight(aAction);
    // Actions that stop at any equal key keep the probe order of the binary search.
    if (aSearch == nsAction && !goesRight && !ActionGoesLeft(aAction))
        return aEngine.SearchSlots(aNode, aLeaf, aSearch, aRefNr, aAction, IntegerProbe<T>(form, aKey));
    // The first slot that does not sort before the key (goesRight: that sorts after it), by halving steps
    // that choose without branches: the node's slots are loaded already (krReadIndexNode), and a
    // mispredicted branch costs more than the compares. Where at most one slot compares equal, as in every
    // search but those by action, that slot is the one the probes of SearchSlots find; by action it is
    // the first (the last) of the equal slots, as there.
    using Ordinal = TkrIntegerKeyForm::Ordinal;
    const Ordinal key = form.OrdinalOf<T>(aKey);
    const int32_t f = aLeaf ? NodeFirst(aNode) : 0;
    const int32_t c = NodeCount(aNode);
    const uint8_t* keys = aNode + (aLeaf ? Slots : Slots + 4);
    const size_t stride = aLeaf ? aEngine.ieSizeOfLeafNodeKeyPair : aEngine.ieSizeOfInternalNodeKeyPair;
    const bool refs = aLeaf || aEngine.ieAddKeyRefsToKeys;
    const size_t refOffset = aLeaf && aEngine.bieKeysAreRefs ? 0 : aEngine.ieDescKeyLength;
    const bool byRef = aSearch == nsKeyRef;
    const bool byNullRef = aSearch == nsNullDups;
    const auto slotAt = [&](int32_t aSlot) { return keys + static_cast<size_t>(aSlot) * stride; };
    const auto ordinalAt = [&](int32_t aSlot) { return form.OrdinalOf<T>(slotAt(aSlot)); };
    // -1, 0, +1: the slot sorts before, with or after the searched key.
    const auto order = [&](int32_t aSlot) {
        const uint8_t* slot = slotAt(aSlot);
        const Ordinal other = form.OrdinalOf<T>(slot);
        int r = (other > key) - (other < key);
        // A null key's ordinal has no value bits: its rank (the upper half) is not 1.
        if (r == 0 && (byRef || (byNullRef && (other >> 64) != 1))) {
            const int64_t ref = refs ? krLoadLE<int64_t>(slot + refOffset) : 0;
            r = (ref > aRefNr) - (ref < aRefNr);
        }
        return r;
    };
    // The halving steps with aBefore(slot): the slot lies before the result.
    const auto bound = [&](auto aBefore) {
        // The result always lies in low .. low + n. With 10, 20, 20, 30 in slots 2 to 5 and a
        // search for the first 20: slot 3 is not before it, so low stays 2 with n = 2; slot 2 is,
        // so low becomes 3 with n = 1; slot 3 is not, and 3 is returned.
        int32_t low = f;
        int32_t n = c;
        while (n > 1) {
            const int32_t half = n / 2;
            low = aBefore(low + half - 1) ? low + half : low;
            n -= half;
        }
        return n == 1 && aBefore(low) ? low + 1 : low;
    };
    int32_t low;
    if (byRef || byNullRef)
        low = bound([&](int32_t aSlot) { return order(aSlot) < 0; });
    else if (goesRight)
        low = bound([&](int32_t aSlot) { return ordinalAt(aSlot) <= key; });
    else
        low = bound([&](int32_t aSlot) { return ordinalAt(aSlot) < key; });
    if (goesRight) {
        // The bound is one past the last slot not greater than the key, so an equal key can only
        // be the slot before it. The test against f keeps the lookup from reading ahead of the
        // first used slot.
        if (low > f && order(low - 1) == 0) return {true, low - 1};
        return {false, low};
    }
    // The bound may be one past the last slot, where there is no key to compare: the range test
    // has to come first.
    return {low < f + c && order(low) == 0, low};
}

// Defined after SearchIntegerNode: clang instantiates the template only where its definition is seen.
TkrStaticKeyBstarTreeIndexEngine::TkrStaticKeyBstarTreeIndexEngine(TkrBaseIndicesEngine* aIndicesEngine,
                                                                   TkrIndexDescriptor* aDescriptor)
    : TkrBaseIndexEngine(aIndicesEngine, aDescriptor),
      ieRecordEngine(aIndicesEngine->RecordEngine()),
      ieTreeSerial(NextTreeSerial()) {
    // All offsets in the nodes follow from these lengths. Separators carry the RefNr when
    // duplicates are possible, because equal keys could not otherwise be told apart on the way
    // down.
    ieKeyLength = bieKeyEngine->KeyLength();
    ieDescKeyLength = DescLength(ieKeyLength);
    ieAddKeyRefsToKeys = bieDups && !bieKeysAreRefs;
    ieNodeKeyLength = static_cast<uint16_t>(ieDescKeyLength + (ieAddKeyRefsToKeys ? 8 : 0));
    ieSizeOfLeafNodeKeyPair = ieDescKeyLength + (bieKeysAreRefs ? 0 : 8);
    ieSizeOfInternalNodeKeyPair = ieNodeKeyLength + 4u;
    const uint32_t usable = bieIndexFile->fiBlockSizeBytes();
    // At least three leaf entries and four separators must fit, so that splitting a full node
    // leaves two usable halves.
    if (usable < 44 + 4 * ieSizeOfInternalNodeKeyPair || usable < 40 + 3 * ieSizeOfLeafNodeKeyPair)
        throw EkrStaticKeyBstarTreeIndexEngineException(DBIERR_KR_MAXKEYSIZE,
                                                        u"Maximum key size has been exceeded. Index: #%d %s",
                                                        {bieIndexNumber, bieIndexName});
    // The 40 bytes are the node header, and the further 4 are the first child pointer of an
    // internal node. With 4092 usable bytes, a 10-byte key and duplicates, a leaf takes (4092 -
    // 40) / 18 = 225 entries and an internal node (4092 - 44) / 22 = 184 keys.
    ieMaxLeafNodeKeyCount = (usable - 40) / ieSizeOfLeafNodeKeyPair;
    ieMaxInternalNodeKeyCount = (usable - 44) / ieSizeOfInternalNodeKeyPair;
    // Where the key is itself the RefNr, it is read from the start of the slot.
    ieRefOffset = bieKeysAreRefs ? 0 : ieDescKeyLength;
    ieTempInsertKey.assign(ieNodeKeyLength, 0);
    const TkrIntegerKeyForm form = bieKeyEngine->IntegerKeyForm();
    const int32_t keyLength = bieKeyEngine->KeyLength();
    // The integer search reads its value and null byte straight from the slot, so it is only used
    // when both lie inside the key.
    if (form.Width != 0 && form.ValueOffset >= 0 && form.ValueOffset + form.Width <= keyLength &&
        form.NullByte < keyLength) {
        ieIntegerForm = std::make_unique<const TkrIntegerKeyForm>(form);
        // The integer type is picked once, here. Each node search then goes through one function
        // pointer instead of deciding the type again.
        ieIntegerSearch = form.WithIntegerType(
            [](auto aType) -> IntegerSearch { return &SearchIntegerNode<decltype(aType)>; });
    }
}

// The one entry to searching a node: it uses the integer search where it gives the same answer and
// the key engine's comparison for everything else, such as a partial length.
TkrStaticKeyBstarTreeIndexEngine::SearchResult TkrStaticKeyBstarTreeIndexEngine::SearchNode(
    const uint8_t* aNode, bool aLeaf, TkrNodeSearch aSearch, const uint8_t* aKey, int64_t aRefNr,
    int32_t aFieldCount, int32_t aPartialLen, TkrSearchKeyAction aAction) const {
    const bool whole = aSearch == nsKeyRef || aSearch == nsKeyOnly || aSearch == nsNullDups;
    // A key of one integer compares whole under any field count and without a partial length.
    if (ieIntegerSearch != nullptr && (whole || (aFieldCount >= 0 && aPartialLen == 0)))
        return ieIntegerSearch(*this, aNode, aLeaf, aSearch, aKey, aRefNr, aAction);
    return SearchSlots(aNode, aLeaf, aSearch, aRefNr, aAction,
                       EngineProbe{*bieKeyEngine, aKey, aFieldCount, aPartialLen, whole});
}

// Notes which state of the leaf the path's slot belongs to. It must run after the last change of
// the leaf, or the path looks outdated at once.
void TkrStaticKeyBstarTreeIndexEngine::SetPathNode(TkrStaticKeyBstarTreeIndexPath& aPath,
                                                   TkrBlockNumber aPage, const uint8_t* aLeaf) const {
    aPath.bpipPage = aPage;
    aPath.bpipIdentCounter = NodeCounter(aLeaf);
    aPath.bpipLSN = krBlockLSN(aLeaf);
}

void TkrStaticKeyBstarTreeIndexEngine::SetPathToSlot(TkrStaticKeyBstarTreeIndexPath& aPath,
                                                     TkrBlockNumber aPage, const uint8_t* aLeaf,
                                                     int32_t aSlot) const {
    SetPathNode(aPath, aPage, aLeaf);
    SetPathItem(aPath, aLeaf, aSlot);
}

// A key the filter rejects is passed on to the time-out callback, if there is one. When that
// answers true the walk stops at this key as if it matched, so a filter that rejects nearly
// everything does not hold the caller until the end of the index.
bool TkrStaticKeyBstarTreeIndexEngine::FilterAccepts(TkrBaseFilterEngine& aKeyFilter, const uint8_t* aKey) {
    if (aKeyFilter.MatchesBuffer(aKey)) return true;
    if (aKeyFilter.kfCheckTimeOut) {
        uint32_t scratch = 0;
        return aKeyFilter.kfCheckTimeOut(aKeyFilter.kfResult != nullptr ? *aKeyFilter.kfResult : scratch);
    }
    return false;
}

// Follows the first or the last child down to a leaf and leaves that leaf in aLeaf. The tree must
// have a root. The depth limit ends a descent through nodes that point back at each other.
TkrBlockNumber TkrStaticKeyBstarTreeIndexEngine::EdgeLeaf(TkrBaseIndexHeaderAccess& aHeader, bool aLast,
                                                          TkrHeldBlock& aLeaf) {
    TkrBlockNumber block = aHeader.IndexRoot();
    for (int32_t depth = 0;; ++depth) {
        if (depth > kMaxLevels) RaiseCorruptNode(block, u"a descent deeper than any tree");
        ReadNode(aHeader, false, block, aLeaf);
        const uint8_t* node = aLeaf.Bytes();
        if (node[Kind] == KindLeaf) return block;
        // A node with n keys has n + 1 children, so the last child's index is the key count
        // itself.
        block = Child(node, aLast ? NodeCount(node) : 0);
    }
}

// Moves the path to the next key the filter accepts and returns false when there is none. With
// aLeaf the caller gets the leaf the walk ended in and can keep it for the next step. Without it
// the leaf is released on return.
bool TkrStaticKeyBstarTreeIndexEngine::StepForward(TkrBaseIndexHeaderAccess& aHeader,
                                                   TkrStaticKeyBstarTreeIndexPath& aPath,
                                                   TkrBaseFilterEngine* aKeyFilter, TkrHeldBlock* aLeaf) {
    TkrHeldBlock own;
    TkrHeldBlock& leaf = aLeaf != nullptr ? *aLeaf : own;
    uint32_t steps = 0;
    while (Advance(aHeader, aPath, false, leaf, steps))
        if (KeyFilterAccepts(aKeyFilter, aPath.Key)) return true;
    return false;
}

bool TkrStaticKeyBstarTreeIndexEngine::StepBackward(TkrBaseIndexHeaderAccess& aHeader,
                                                    TkrStaticKeyBstarTreeIndexPath& aPath,
                                                    TkrBaseFilterEngine* aKeyFilter, TkrHeldBlock* aLeaf) {
    TkrHeldBlock own;
    TkrHeldBlock& leaf = aLeaf != nullptr ? *aLeaf : own;
    uint32_t steps = 0;
    while (Advance(aHeader, aPath, true, leaf, steps))
        if (KeyFilterAccepts(aKeyFilter, aPath.Key)) return true;
    return false;
}

bool TkrStaticKeyBstarTreeIndexEngine::SearchFromRoot(TkrBaseIndexHeaderAccess& aHeader, const uint8_t* aKey,
                                                      int64_t aRefNr, TkrStaticKeyBstarTreeIndexPath& aPath,
                                                      TkrSearchKeyAction aAction,
                                                      TkrBaseFilterEngine* aKeyFilter) {
    // Field count and partial length come from the header scope the caller opened, not from
    // arguments. ValidatePath relies on this when it switches them off for its own search.
    const int32_t fieldCount = aHeader.FieldCount();
    const int32_t partial = aHeader.PartialLen();
    // With a RefNr given and whole keys compared, key and RefNr name one entry. Where several
    // entries may compare equal, the action decides which one is wanted. What remains, a whole key
    // in an index without duplicates, has at most one match, so the default may stop at the first
    // hit.
    TkrNodeSearch search = nsPartial;
    if (ieAddKeyRefsToKeys && aRefNr != 0 && fieldCount == 0 && partial == 0)
        search = nsKeyRef;
    else if (bieDups || partial != 0 || (fieldCount != 0 && fieldCount != bieMaxFieldCount))
        search = nsAction;
    aPath.Clear();
    TkrBlockNumber block = aHeader.IndexRoot();
    if (block == krNoBlock) return false;
    TkrHeldBlock held;
    // A path that keeps its blocks between steps keeps the root between searches too.
    TkrHeldBlock* root = aPath.bpipKeepLeaf ? &aPath.bpipRoot : nullptr;
    const uint8_t* node = nullptr;
    for (int32_t depth = 0;; ++depth) {
        if (depth > kMaxLevels) RaiseCorruptNode(block, u"a descent deeper than any tree");
        if (depth == 0 && root != nullptr) {
            ReadKeptNode(aHeader, block, *root);
            node = root->Bytes();
        } else {
            ReadNode(aHeader, false, block, held);
            node = held.Bytes();
        }
        if (node[Kind] == KindLeaf) break;
        const SearchResult r = SearchNode(node, false, search, aKey, aRefNr, fieldCount, partial, aAction);
        // The slot fits as the child number whether or not a separator was equal, because a key
        // equal to separator i belongs to child i.
        block = Child(node, r.Slot);
    }
    const uint8_t* leaf = node;
    SetPathNode(aPath, block, leaf);
    const SearchResult r = SearchNode(leaf, true, search, aKey, aRefNr, fieldCount, partial, aAction);
    aPath.bpipItem = r.Slot;
    if (r.Found) {
        SetPathToSlot(aPath, block, leaf, r.Slot);
        // The walks below fetch leaves of their own, so this one is no longer held while they run.
        held.Reset();
        const bool anyAction =
            aAction == skaAnyEqual || aAction == skaAnyGreaterEqual || aAction == skaAnySmallerEqual;
        // A whole key of an index without duplicates is found once: without a key filter to pass, the walk
        // over its equals and back ends where it started.
        const bool onlyEqual =
            !bieDups && partial == 0 && fieldCount == bieMaxFieldCount && aKeyFilter == nullptr;
        // Decides whether the hit may be one of several equals or is not the wanted key itself. A
        // search by key and RefNr has its one entry and needs no walk unless the action asks for a
        // greater or smaller key.
        const bool stepAway = aAction == skaGreater || aAction == skaSmaller ||
                              (bieDups && search != nsKeyRef) ||
                              ((fieldCount != 0 || partial != 0) && !onlyEqual);
        if (stepAway && !anyAction) {
            const bool backward =
                aAction == skaEqualFirst || aAction == skaGreaterEqual || aAction == skaSmaller;
            // Walks until a key differs, because the equals can run on into the next leaf: if the
            // last separator equal to 20 is (20, 5), the descent takes the child before it, while
            // (20, 6) starts the leaf after it. The walk runs without the filter so that it meets
            // every equal key.
            for (;;) {
                const bool moved =
                    backward ? StepBackward(aHeader, aPath, nullptr) : StepForward(aHeader, aPath, nullptr);
                if (!moved || bieKeyEngine->CompareKey(aPath.Key, aKey, fieldCount, partial) != 0) break;
            }
            // The walk has gone one key too far, or off the end of the index. One step back lands
            // on the first or last equal key, now with the filter applied.
            if (aAction == skaEqualFirst || aAction == skaGreaterEqual)
                StepForward(aHeader, aPath, aKeyFilter);
            else if (aAction == skaEqualLast || aAction == skaSmallerEqual)
                StepBackward(aHeader, aPath, aKeyFilter);
        }
        return true;
    }
    const int32_t f = NodeFirst(leaf);
    const int32_t end = f + NodeCount(leaf);
    int32_t slot = r.Slot;
    // A crack is the place between two keys where the searched one would be. It is noted as before
    // the first greater key, or as after the leaf's last key when all of them are smaller.
    if (slot < end) {
        aPath.Position = ippOnCrackBefore;
    } else {
        slot = end - 1;
        aPath.Position = ippOnCrackAfter;
    }
    // SetPathToSlot overwrites the position, so the crack is saved before the call and put back
    // after it.
    const TkrIndexPathPosition position = aPath.Position;
    SetPathToSlot(aPath, block, leaf, slot);
    aPath.Position = position;
    held.Reset();
    // From a crack the directed actions step onto a neighbouring key, crossing to the next leaf if
    // need be. The skaEqual actions leave the path on the crack, and the method returns false.
    if (ActionForward(aAction))
        StepForward(aHeader, aPath, aKeyFilter);
    else if (ActionBackward(aAction))
        StepBackward(aHeader, aPath, aKeyFilter);
    return !aPath.IsOnCrack();
}

// Opens the index header with the field count and partial length of this search and hands over to
// SearchFromRoot. An inactive filter is treated as none.
bool TkrStaticKeyBstarTreeIndexEngine::FindKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey,
                                               int32_t aFieldCount, int32_t aPartialLen, int64_t aRefNr,
                                               TkrBaseIndexPath& aPath, TkrSearchKeyAction aAction,
                                               TkrBaseFilterEngine* aKeyFilter) {
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    if (aKeyFilter != nullptr && !aKeyFilter->Active()) aKeyFilter = nullptr;
    TkrIndexHeaderScope header(*this, aTransaction, false, false, aFieldCount, aPartialLen,
                               path.KeptHeader());
    // In an empty index the actions that look forward or backward count as successful and put the
    // path at the end they were heading for. Only the others report that nothing was found.
    if (header->IndexRoot() == krNoBlock) {
        if (ActionForward(aAction)) {
            path.SetToEof();
            return true;
        }
        if (ActionBackward(aAction)) {
            path.SetToBof();
            return true;
        }
        path.Clear();
        return false;
    }
    try {
        return SearchFromRoot(*header, aKey, aRefNr, path, aAction, aKeyFilter);
    } catch (...) {
        // After an error the path stands at one end of the index and not at a half-finished place,
        // so that a later step does not go on from a slot that was never checked.
        if (aAction == skaGreaterEqual || aAction == skaGreater || aAction == skaEqualLast ||
            aAction == skaAnyGreaterEqual || aAction == skaAnyGreater)
            path.SetToEof();
        else
            path.SetToBof();
        throw;
    }
}

// Tries the cheap way first, a step within the path's own leaf that does not open the index
// header. Only if that fails does StepOverLeaves open the header, check the path and follow the
// chain. PrevKey mirrors this.
bool TkrStaticKeyBstarTreeIndexEngine::NextKey(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                                               TkrBaseFilterEngine* aKeyFilter) {
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    if (path.Position == ippEof) return false;
    if (aKeyFilter != nullptr && !aKeyFilter->Active()) aKeyFilter = nullptr;
    try {
        if (StepInLeaf(aTransaction, path, false, aKeyFilter)) return true;
    } catch (...) {
        // A caller that steps on after the error then finds itself at the end and stops, where
        // otherwise it could meet the same bad node again and again.
        path.SetToEof();
        throw;
    }
    // StepInLeaf may have moved the path over keys the filter rejected before the leaf ran out, so
    // the walk goes on from there and does not look at those keys twice.
    return StepOverLeaves(aTransaction, path, false, aKeyFilter);
}

bool TkrStaticKeyBstarTreeIndexEngine::PrevKey(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                                               TkrBaseFilterEngine* aKeyFilter) {
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    if (path.Position == ippBof) return false;
    if (aKeyFilter != nullptr && !aKeyFilter->Active()) aKeyFilter = nullptr;
    try {
        if (StepInLeaf(aTransaction, path, true, aKeyFilter)) return true;
    } catch (...) {
        path.SetToBof();
        throw;
    }
    return StepOverLeaves(aTransaction, path, true, aKeyFilter);
}

bool TkrStaticKeyBstarTreeIndexEngine::StepOverLeaves(TkrBaseTransaction* aTransaction,
                                                      TkrStaticKeyBstarTreeIndexPath& aPath, bool aBackward,
                                                      TkrBaseFilterEngine* aKeyFilter) {
    const auto toEnd = [&aPath, aBackward] {
        if (aBackward)
            aPath.SetToBof();
        else
            aPath.SetToEof();
    };
    try {
        TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0, aPath.KeptHeader());
        TkrHeldBlock leaf;
        // Taken before the position is changed below. A walk that starts at an edge is a new one,
        // so its count of visited leaves must start at 0.
        const bool fromEdge = aPath.Position == ippUnknown || aPath.Position == (aBackward ? ippEof : ippBof);
        if (aPath.Position == ippUnknown) {
            if (aBackward)
                aPath.SetToEof();
            else
                aPath.SetToBof();
        } else {
            // The stored slot may be outdated, so the path is brought to its current place first.
            // If the remembered leaf still serves it arrives in leaf, and the step need not fetch
            // it again.
            ValidatePath(*header, aPath, &leaf);
        }
        const TkrBlockNumber before = aPath.bpipPage;
        if (aBackward ? StepBackward(*header, aPath, aKeyFilter, &leaf)
                      : StepForward(*header, aPath, aKeyFilter, &leaf)) {
            CountChainStep(*header, aPath, before, fromEdge, aBackward);
            // Hands the leaf to the path, so that StepInLeaf can serve the following keys from it
            // without a fetch.
            if (aPath.bpipKeepLeaf) aPath.bpipLeaf = std::move(leaf);
            return true;
        }
    } catch (...) {
        toEnd();
        throw;
    }
    toEnd();
    return false;
}

// Tells whether the walk has passed the end of its range. It compares the leaf's outermost key
// once and remembers the answer for that leaf image: with an upper bound of 50 and a leaf ending
// in 40, the other keys of the leaf need no comparison. If the leaf ends in 60, each key is
// compared. aBoundStamp names the bound, and 0 turns the shortcut off.
bool TkrStaticKeyBstarTreeIndexEngine::StepBeyondBound(TkrBaseIndexPath& aPath, bool aBackward,
                                                       const TkrRangeInfo& aBound, uint64_t aBoundStamp) {
    TkrStaticKeyBstarTreeIndexPath& path = OwnPath(aPath);
    // The keys of a leaf image run in key order, so that the one the path stands on lies no further than
    // the image's last key in the walk's direction.
    const bool known = aBoundStamp != 0 && path.bpipBoundStamp == aBoundStamp && path.IsOnKey() &&
                       path.bpipBoundBackward == aBackward && path.bpipBoundPage == path.bpipPage &&
                       path.bpipBoundCounter == path.bpipIdentCounter && path.bpipBoundLSN == path.bpipLSN;
    if (known && path.bpipBoundLeafWithin) return false;
    if (krKeyBeyondBound(*bieKeyEngine, aBound, aBackward, path.Key)) return true;
    if (known || aBoundStamp == 0 || !path.IsOnKey()) return false;
    // Only the leaf a run of steps holds is looked at: the image the path's key came from.
    const TkrHeldBlock& leaf = path.bpipLeaf;
    if (!path.bpipKeepLeaf || !leaf || !IsPathLeaf(leaf.Bytes(), path) || !PathIsCurrent(leaf.Bytes(), path))
        return false;
    const uint8_t* node = leaf.Bytes();
    const int32_t edge = aBackward ? NodeFirst(node) : NodeFirst(node) + NodeCount(node) - 1;
    // The answer is stored together with everything it depends on: bound, direction, page, counter
    // and LSN. If one of them differs later, it does not count. A negative answer is kept too, so
    // the leaf's edge is not compared again at each key.
    path.bpipBoundStamp = aBoundStamp;
    path.bpipBoundBackward = aBackward;
    path.bpipBoundPage = path.bpipPage;
    path.bpipBoundCounter = path.bpipIdentCounter;
    path.bpipBoundLSN = path.bpipLSN;
    path.bpipBoundLeafWithin = !krKeyBeyondBound(*bieKeyEngine, aBound, aBackward, LeafKey(node, edge));
    return false;
}

// Copies the RefNrs that follow the path's key in the direction of the walk, nearest first, so
// that their records can be fetched ahead. It stays within the current leaf, moves nothing and may
// return fewer than aMax, or 0 for any doubt.
size_t TkrStaticKeyBstarTreeIndexEngine::UpcomingRefNrs(TkrBaseTransaction* aTransaction,
                                                        const TkrBaseIndexPath& aPath, bool aBackward,
                                                        int64_t* aRefNrs, size_t aMax) noexcept {
    // Only exactly this path type of this very engine is taken, since the cast below would not
    // check it.
    if (typeid(aPath) != typeid(TkrStaticKeyBstarTreeIndexPath) || aPath.IndexEngine() != this) return 0;
    const auto& path = static_cast<const TkrStaticKeyBstarTreeIndexPath&>(aPath);
    if (!path.IsOnKey()) return 0;
    try {
        // The leaf a run of steps holds serves while it is the image a fetch would hand out (the step that
        // just moved the path checked it).
        TkrHeldBlock own;
        const TkrHeldBlock* leaf = &own;
        TkrBaseFile* file = bieIndexFile->_File();
        const TkrHeldBlock& held = path.bpipLeaf;
        if (path.bpipKeepLeaf && held && krGetU32(held.Bytes(), krixn::Number) == path.bpipPage &&
            file->fiBufMgr->HeldImageCurrent(file, aTransaction, path.bpipPage, held.Release()) &&
            IsPathLeaf(held.Bytes(), path))
            leaf = &held;
        else if (!FetchPathLeaf(aTransaction, path, own))
            return 0;
        if (!PathIsCurrent(leaf->Bytes(), path)) return 0;
        const uint8_t* node = leaf->Bytes();
        const int64_t first = NodeFirst(node);
        const int64_t end = first + NodeCount(node);
        const int64_t from = path.bpipItem + (aBackward ? -1 : 1);
        if (from < first || from >= end) return 0;
        // With used slots 2 to 5 and the path on 4, a forward walk has one entry left (slot 5) and
        // a backward walk has two (3, then 2).
        const size_t count =
            std::min<size_t>(aMax, static_cast<size_t>(aBackward ? from - first + 1 : end - from));
        // The pairs lie ieSizeOfLeafNodeKeyPair bytes apart.
        const uint8_t* at = node + LeafKeyOffset(static_cast<int32_t>(from)) + ieRefOffset;
        const ptrdiff_t stride = aBackward ? -static_cast<ptrdiff_t>(ieSizeOfLeafNodeKeyPair)
                                           : static_cast<ptrdiff_t>(ieSizeOfLeafNodeKeyPair);
        for (size_t i = 0; i < count; ++i, at += stride) aRefNrs[i] = krLoadLE<int64_t>(at);
        return count;
    } catch (...) {
        return 0;  // only a hint: the walk itself meets whatever went wrong
    }
}

void TkrStaticKeyBstarTreeIndexEngine::GetKeyCount(TkrBaseTransaction* aTransaction, uint32_t& aCount) {
    aCount = TkrIndexHeaderScope(*this, aTransaction, false, false, 0, 0)->IndexKeyCount();
}

void TkrStaticKeyBstarTreeIndexEngine::ValidateIndexPath(TkrBaseTransaction* aTransaction,
                                                         TkrBaseIndexPath& aPath) {
    TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0);
    ValidatePath(*header, OwnPath(aPath));
}

// Brings a remembered place up to date after the tree may have changed, trying the cheapest way
// first: the leaf is unchanged, or the key is found again in the changed leaf, or the search
// starts from the root. If the key is gone, the path ends on a crack where it was, marked Deleted,
// so that the next step still finds the right neighbour.
void TkrStaticKeyBstarTreeIndexEngine::ValidatePath(TkrBaseIndexHeaderAccess& aHeader,
                                                    TkrStaticKeyBstarTreeIndexPath& aPath,
                                                    TkrHeldBlock* aKeepLeaf) {
    if (aPath.Position != ippOnCrackBefore && aPath.Position != ippOnCrackAfter && aPath.Position != ippOnKey)
        return;
    if (aPath.RefNr == 0) Assertion(__LINE__);
    TkrBaseTransaction* transaction = aHeader.Transaction();
    // A path may know its RefNr without having the key. The key is then rebuilt from the record,
    // because every search below needs it.
    if (!aPath.KeyValid && ieRecordEngine != nullptr) {
        ieRecordEngine->ReadRecord(transaction, aPath.RefNr, ieRecordEngine->TempRecBuf());
        const uint32_t built =
            bieKeyEngine->BuildKey(ieRecordEngine->TempRecBuf(), aPath.Key, aPath.RefNr, true);
        if (built != 0) throw EkrStaticKeyBstarTreeIndexEngineException(built);
        aPath.KeyValid = true;
    }
    // The leaf the path remembers.
    if (TkrHeldBlock held; FetchPathLeaf(transaction, aPath, held)) {
        const uint8_t* node = held.Bytes();
        const uint32_t f = NodeFirst(node);
        const uint32_t c = NodeCount(node);
        const uint64_t counter = NodeCounter(node);
        if (PathIsCurrent(node, aPath)) {
            if (aKeepLeaf != nullptr) *aKeepLeaf = std::move(held);
            return;
        }
        // An equal upper half means that this is still the same node, and a greater lower half
        // that it has changed since. The entry may have moved to another slot, so the leaf is
        // searched again.
        if (aPath.KeyValid && (counter >> 32) == (aPath.bpipIdentCounter >> 32) &&
            (counter & 0xFFFFFFFFu) > (aPath.bpipIdentCounter & 0xFFFFFFFFu)) {
            const SearchResult r = SearchNode(node, true, ieAddKeyRefsToKeys ? nsKeyRef : nsKeyOnly,
                                              aPath.Key, aPath.RefNr, 0, 0, skaEqualFirst);
            if (r.Found && LeafRef(node, r.Slot) == aPath.RefNr) {
                // SetPathToSlot would put the path on the key, but it may have stood on a crack or
                // been marked Deleted. Both are kept.
                const TkrIndexPathPosition position = aPath.Position;
                const bool deleted = aPath.Deleted;
                SetPathToSlot(aPath, aPath.bpipPage, node, r.Slot);
                aPath.Position = position;
                aPath.Deleted = deleted;
                if (aKeepLeaf != nullptr) *aKeepLeaf = std::move(held);
                return;
            }
            // Trusted only when the gap lies inside the leaf, with keys on both sides. At either
            // edge the key may have gone to a neighbouring leaf by a split, a borrow or a merge,
            // and only the search from the root can tell.
            if (!r.Found && r.Slot > static_cast<int32_t>(f) && r.Slot < static_cast<int32_t>(f + c) - 1) {
                SetPathNode(aPath, aPath.bpipPage, node);
                aPath.Deleted = true;
                // After a crack the path's slot is the key before the gap, otherwise it is the key
                // behind it. A path that stood on the vanished key becomes a crack before its
                // successor, so the next step forward returns that successor.
                if (aPath.Position == ippOnCrackAfter) {
                    aPath.bpipItem = r.Slot - 1;
                } else {
                    aPath.bpipItem = r.Slot;
                    if (aPath.Position == ippOnKey) aPath.Position = ippOnCrackBefore;
                }
                if (aKeepLeaf != nullptr) *aKeepLeaf = std::move(held);
                return;
            }
        }
    }
    // From the root.
    if (aHeader.IndexRoot() == krNoBlock) {
        aPath.SetToBof();
        return;
    }
    if (!aPath.KeyValid) {
        aPath.Clear();
        return;
    }
    const TkrIndexPathPosition position = aPath.Position;
    const bool deleted = aPath.Deleted;
    const int64_t refNr = aPath.RefNr;
    // SearchFromRoot clears the path, and the key with it, so the search needs a copy.
    std::vector<uint8_t> key(aPath.Key, aPath.Key + bieKeyEngine->KeyLength());
    const int32_t fieldCount = aHeader.FieldCount();
    const int32_t partial = aHeader.PartialLen();
    // The entry is looked for by its whole key and RefNr, whatever shorter comparison the caller's
    // header is set to. The old settings are put back after the search.
    aHeader.SetCompareDate(0, 0);
    const bool found = SearchFromRoot(aHeader, key.data(), refNr, aPath, skaEqualFirst, nullptr) &&
                       aPath.Position == ippOnKey && aPath.RefNr == refNr;
    aHeader.SetCompareDate(fieldCount, partial);
    bool nowDeleted = deleted;
    if (found) {
        aPath.Position = position;
    } else {
        nowDeleted = true;
        // The search may have left the path on the other side of the gap. One step turns it into
        // the kind of crack it was before: a crack after the last key of a leaf becomes a crack
        // before the first key of the next leaf.
        if (position == ippOnCrackBefore &&
            (aPath.Position == ippOnCrackAfter || aPath.Position == ippOnKey)) {
            if (StepForward(aHeader, aPath, nullptr)) aPath.Position = ippOnCrackBefore;
        } else if (position == ippOnCrackAfter &&
                   (aPath.Position == ippOnCrackBefore || aPath.Position == ippOnKey)) {
            if (StepBackward(aHeader, aPath, nullptr)) aPath.Position = ippOnCrackAfter;
        } else if (aPath.Position == ippOnKey) {
            aPath.Position = ippOnCrackBefore;
        }
    }
    // The path keeps its own key and RefNr and does not take over those of the neighbour it now
    // points at. The next validation then searches for the same place again.
    if (nowDeleted && (aPath.IsOnCrack() || aPath.IsOnKey())) {
        aPath.Deleted = true;
        aPath.RefNr = refNr;
        bieKeyEngine->CopyKey(key.data(), aPath.Key);
        aPath.KeyValid = true;
    }
}

// Reads the remembered block without the errors of ReadNode, because the block may have become
// something else in the meantime, which is no fault of the tree. On false, aHeld may still hold
// the fetched block, and callers must not use it as the leaf.
bool TkrStaticKeyBstarTreeIndexEngine::FetchPathLeaf(TkrBaseTransaction* aTransaction,
                                                     const TkrStaticKeyBstarTreeIndexPath& aPath,
                                                     TkrHeldBlock& aHeld) {
    if (aPath.bpipPage == 0 || !bieIndexFile->ValidBlock(aPath.bpipPage, aTransaction)) return false;
    aHeld.PointerSlot() = bieIndexFile->GetBlock(aTransaction, aPath.bpipPage, 0, false, aHeld.ReleaseSlot());
    return IsPathLeaf(aHeld.Bytes(), aPath);
}

// Besides identity it tests the counts, so that a caller may index the slots after a true answer.
// The index number is compared because a freed block can come back as a node of another index.
bool TkrStaticKeyBstarTreeIndexEngine::IsPathLeaf(
    const uint8_t* aNode, const TkrStaticKeyBstarTreeIndexPath& aPath) const noexcept {
    const uint32_t f = NodeFirst(aNode);
    const uint32_t c = NodeCount(aNode);
    return krHasSignature(aNode, krSignatureKRIH) && krGetU32(aNode, krixn::Number) == aPath.bpipPage &&
           aNode[Kind] == KindLeaf && aNode[IndexByte] == static_cast<uint8_t>(bieIndexNumber) && c > 0 &&
           f + c <= ieMaxLeafNodeKeyCount;
}

// Steps without opening the index header. False is no error and does not mean the end: the path
// has no key, its leaf has changed or the leaf has no further key in this direction. The caller
// then goes on with StepOverLeaves.
bool TkrStaticKeyBstarTreeIndexEngine::StepInLeaf(TkrBaseTransaction* aTransaction,
                                                  TkrStaticKeyBstarTreeIndexPath& aPath, bool aBackward,
                                                  TkrBaseFilterEngine* aKeyFilter) {
    if (!aPath.KeyValid || aPath.RefNr == 0 || !(aPath.IsOnKey() || aPath.IsOnCrack())) return false;
    TkrHeldBlock own;
    TkrHeldBlock& leaf = aPath.bpipKeepLeaf ? aPath.bpipLeaf : own;
    // A leaf held from the step before serves while it is the image a fetch would hand out; its contents
    // are checked again all the same (the transaction's own copy changes in place).
    TkrBaseFile* file = bieIndexFile->_File();
    const bool held = leaf && krGetU32(leaf.Bytes(), krixn::Number) == aPath.bpipPage &&
                      file->fiBufMgr->HeldImageCurrent(file, aTransaction, aPath.bpipPage, leaf);
    if (held) {
        if (!IsPathLeaf(leaf.Bytes(), aPath)) return false;
    } else {
        leaf.Reset();
        if (!FetchPathLeaf(aTransaction, aPath, leaf)) return false;
    }
    if (!PathIsCurrent(leaf.Bytes(), aPath)) return false;
    const uint8_t* node = leaf.Bytes();
    const int32_t f = NodeFirst(node);
    const int32_t end = f + NodeCount(node);
    for (;;) {
        // The first slot outside the used range ends the loop and leaves the path on the last key
        // looked at, from where the walk over the leaves continues.
        const int32_t slot = StepSlot(aPath, f, end, aBackward);
        if (slot < f || slot >= end) return false;
        // Page, change counter and LSN are the path's already.
        SetPathItem(aPath, node, slot);
        if (KeyFilterAccepts(aKeyFilter, aPath.Key)) return true;
    }
}

// ---- updates ----

void TkrStaticKeyBstarTreeIndexEngine::MoveLeafSlots(uint8_t* aLeaf, int32_t aFrom, int32_t aCount,
                                                     int32_t aTo) const {
    // Source and target may overlap, since both lie in the same leaf, hence memmove. Counts of 0
    // come up when an entry goes to either end of the leaf.
    if (aCount <= 0 || aFrom == aTo) return;
    std::memmove(LeafKey(aLeaf, aTo), LeafKey(aLeaf, aFrom),
                 static_cast<size_t>(aCount) * ieSizeOfLeafNodeKeyPair);
}

void TkrStaticKeyBstarTreeIndexEngine::MoveLeafSlots(uint8_t* aTo, int32_t aToSlot, const uint8_t* aFrom,
                                                     int32_t aFromSlot, int32_t aCount) const {
    // Here the slots go from one node to another, so they cannot overlap. First and count of both
    // nodes are left to the caller.
    if (aCount <= 0) return;
    std::memcpy(LeafKey(aTo, aToSlot), LeafKey(aFrom, aFromSlot),
                static_cast<size_t>(aCount) * ieSizeOfLeafNodeKeyPair);
}

void TkrStaticKeyBstarTreeIndexEngine::WriteLeafEntry(uint8_t* aLeaf, int32_t aSlot, const uint8_t* aKey,
                                                      int64_t aRefNr) const {
    uint8_t* slot = LeafKey(aLeaf, aSlot);
    bieKeyEngine->CopyKey(aKey, slot);
    // A 33-byte key takes 36 bytes in the slot. The 3 bytes of padding are cleared so that no old
    // contents of the slot stay behind.
    if (ieDescKeyLength > bieKeyEngine->KeyLength())
        std::memset(slot + bieKeyEngine->KeyLength(), 0, ieDescKeyLength - bieKeyEngine->KeyLength());
    if (!bieKeysAreRefs) krStoreLE<int64_t>(slot + ieDescKeyLength, aRefNr);
}

// One copy is enough because a leaf slot starts like a separator: the key, then the RefNr. With a
// 10-byte key it takes 18 bytes where separators carry the RefNr and 10 where they do not.
void TkrStaticKeyBstarTreeIndexEngine::CopyLeafToSeparator(const uint8_t* aLeaf, int32_t aSlot,
                                                           uint8_t* aTo) const {
    std::memcpy(aTo, LeafKey(aLeaf, aSlot), ieNodeKeyLength);
}

// Puts an entry before slot aSlot of a leaf that has room for it. It moves the shorter side of the
// entries where it can and centres them again when that side has no free slot left. aSlot runs
// from the first used slot to one past the last.
void TkrStaticKeyBstarTreeIndexEngine::PlaceInLeaf(uint8_t* aLeaf, int32_t aSlot, const uint8_t* aKey,
                                                   int64_t aRefNr, TkrBlockNumber aPage,
                                                   TkrStaticKeyBstarTreeIndexPath* aPath) const {
    const int32_t ml = static_cast<int32_t>(ieMaxLeafNodeKeyCount);
    int32_t f = NodeFirst(aLeaf);
    const int32_t c = NodeCount(aLeaf);
    int32_t p = aSlot;
    if (p > f + c / 2) {
        if (f + c >= ml) {
            // The entries have reached the last slot, so they are centred again. With room for 10,
            // slots 4 to 9 used and a new entry for slot 9: slots 4 to 8 go to 1 to 5, slot 9 goes
            // to 7 and the new entry gets 6. The lower part must go first, because the rest lands
            // on slots it leaves.
            const int32_t f2 = (ml - c - 1) / 2;
            if (f2 >= f) Assertion(__LINE__);
            MoveLeafSlots(aLeaf, f, p - f, f2);
            if (f - f2 != 1) MoveLeafSlots(aLeaf, p, ml - p, f2 + (p - f) + 1);
            p = p + f2 - f;
            f = f2;
        } else if (p < f + c) {
            MoveLeafSlots(aLeaf, p, f + c - p, p + 1);
        }
    } else if (f > 0) {
        // The lower part moves down by one, so the new entry takes the slot just before aSlot.
        MoveLeafSlots(aLeaf, f, p - f, f - 1);
        --p;
        --f;
    } else {
        // No slot is free in front, so both parts move up to centre the entries. With room for 10,
        // six entries from slot 0 and a new one for slot 2: slots 2 to 5 go to 4 to 7, then 0 and
        // 1 go to 1 and 2, and the new entry gets 3. The upper part must go first, or the lower
        // one would overwrite slot 2.
        const int32_t f2 = (ml - c - 1) / 2;
        MoveLeafSlots(aLeaf, p, c - p, p + f2 + 1);
        MoveLeafSlots(aLeaf, 0, p, f2);
        p += f2;
        f = f2;
    }
    WriteLeafEntry(aLeaf, p, aKey, aRefNr);
    // The slots are already written here, and the counts may only be stored if they stay within
    // the node.
    if (f + c + 1 > ml) Assertion(__LINE__);
    SetFirst(aLeaf, f);
    SetCount(aLeaf, c + 1);
    if (aPath != nullptr) SetPathToSlot(*aPath, aPage, aLeaf, p);
}

bool TkrStaticKeyBstarTreeIndexEngine::PlaceInLeafRanges(const uint8_t* aLeaf, int32_t aSlot,
                                                         TkrBlockChangeRanges& aRanges) const {
    // The cases of PlaceInLeaf.
    const int32_t ml = static_cast<int32_t>(ieMaxLeafNodeKeyCount);
    // Must follow the branches of PlaceInLeaf exactly: a byte changed there and not named here
    // would be missing from what a nested level keeps. Where the entries are centred again, nearly
    // all of them may move and the answer is false.
    const int32_t f = NodeFirst(aLeaf);
    const int32_t c = NodeCount(aLeaf);
    int32_t from = 0, to = 0;  // slots
    if (aSlot > f + c / 2) {
        if (f + c >= ml) return false;
        from = aSlot;
        to = f + c + 1;
    } else if (f > 0) {
        from = f - 1;
        to = aSlot;
    } else {
        return false;
    }
    // The node header always changes, as it holds first, count and counter. The second range
    // covers the moved slots and the new one: with first 3 and 6 entries, an insert at slot 8
    // changes slots 8 and 9, one at slot 4 changes slots 2 and 3.
    aRanges.Count = 2;
    aRanges.From[0] = 0;
    aRanges.To[0] = Slots;
    aRanges.From[1] = static_cast<uint32_t>(LeafKey(aLeaf, from) - aLeaf);
    aRanges.To[1] = static_cast<uint32_t>(LeafKey(aLeaf, to - 1) - aLeaf) + ieSizeOfLeafNodeKeyPair;
    return true;
}

// Goes down from aRoot to the leaf for the key and notes each node passed and the child taken,
// which InsertKey needs to carry a split upward. aDepth is both input and output, so a descent can
// go on from a node below the root. The node at aChangeDepth is fetched for change.
TkrBlockNumber TkrStaticKeyBstarTreeIndexEngine::DescendToLeaf(TkrBaseTransaction* aTransaction,
                                                               TkrBlockNumber aRoot, const uint8_t* aKey,
                                                               int64_t aRefNr, TkrHeldBlock& aHeld,
                                                               TkrBlockNumber* aBlocks, int32_t* aPositions,
                                                               int32_t& aDepth, int32_t aChangeDepth,
                                                               bool* aLeafForChange, int32_t aStopDepth) {
    TkrBlockNumber block = aRoot;
    const TkrNodeSearch internal = InternalSearch();
    for (;;) {
        // Returns the number of the node at this depth without fetching it. PrepareInsertKey uses
        // this to learn the leaf's number and have it loaded ahead.
        if (aDepth == aStopDepth) {
            aHeld.Reset();
            return block;
        }
        const bool forChange = aDepth == aChangeDepth;
        ReadNode(aTransaction, forChange, block, aHeld);
        const uint8_t* node = aHeld.Bytes();
        if (node[Kind] == KindLeaf) {
            if (aLeafForChange != nullptr) *aLeafForChange = forChange;
            return block;
        }
        // Tested before the route is written, because blocks and positions have room for
        // kMaxLevels entries.
        if (aDepth >= kMaxLevels) RaiseCorruptNode(block, u"a descent deeper than any tree");
        const SearchResult r = SearchNode(node, false, internal, aKey, aRefNr, 0, 0, skaEqualFirst);
        aBlocks[aDepth] = block;
        aPositions[aDepth] = r.Slot;
        ++aDepth;
        const TkrBlockNumber child = Child(node, r.Slot);
        if (child == block) RaiseCorruptNode(block, u"a node that points at itself");
        block = child;
    }
}

bool TkrStaticKeyBstarTreeIndexEngine::GoesAfterLeaf(const uint8_t* aLeaf, const uint8_t* aKey,
                                                     int64_t aRefNr) const {
    const int32_t end = NodeFirst(aLeaf) + NodeCount(aLeaf);
    // A key greater than the leaf's last one goes after it and equals none of the leaf's: that one
    // comparison answers what the search of the leaf would (an equal key is left to the search, which
    // knows the index's rules for duplicates).
    if (NodeCount(aLeaf) != 0 && bieKeyEngine->CompareKey(aKey, LeafKey(aLeaf, end - 1)) > 0) return true;
    const SearchResult r = SearchNode(aLeaf, true, DuplicateSearch(), aKey, aRefNr, 0, 0, skaEqualFirst);
    return !r.Found && r.Slot == end;
}

TkrBlockNumber TkrStaticKeyBstarTreeIndexEngine::TailLeafFor(TkrBaseIndexHeaderAccess& aHeader,
                                                             TkrBaseTransaction* aTransaction,
                                                             const uint8_t* aKey, int64_t aRefNr,
                                                             TkrHeldBlock& aHeld) {
    const TkrBaseTransaction::TkrTreeTail* tail =
        aTransaction != nullptr ? aTransaction->TreeTail(ieTreeSerial) : nullptr;
    if (tail == nullptr) return krNoBlock;
    // A copy is needed, since the next call removes the entry the pointer refers to.
    const TkrBaseTransaction::TkrTreeTail known = *tail;
    // The insert sets the tail again when its key goes at the end: whatever does not match forgets it.
    aTransaction->ForgetTreeTail(ieTreeSerial);
    if (aHeader.IndexRoot() != known.Root || !bieIndexFile->ValidBlock(known.Leaf, aTransaction))
        return krNoBlock;
    try {
        // Only the leaf's last key is compared as a rule: the rest of the leaf need not load. The fetch for
        // change raises its counter by one.
        ReadNode(aHeader, true, known.Leaf, aHeld, KindLeaf, false);
    } catch (const EkrBaseException&) {
        // Not a leaf any more (the descent reports what is wrong with the tree, if anything is).
        aHeld.Reset();
        return krNoBlock;
    }
    const uint8_t* leaf = aHeld.Bytes();
    const int32_t count = NodeCount(leaf);
    // The counter rises with every change of the leaf (also its split, the move of its keys and its
    // release): the leaf is still the tree's last one, as it was when the tail was set.
    if (NodeCounter(leaf) != known.Counter + 1 || krGetU32(leaf, Next) != krNoBlock ||
        leaf[IndexByte] != static_cast<uint8_t>(bieIndexNumber) || count == 0 ||
        count >= static_cast<int32_t>(ieMaxLeafNodeKeyCount)) {
        aHeld.Reset();
        return krNoBlock;
    }
    // The leaf is the tree's last one: a key after its keys goes after every key of the tree.
    if (!GoesAfterLeaf(leaf, aKey, aRefNr)) {
        aHeld.Reset();
        return krNoBlock;
    }
    return known.Leaf;
}

// Remembers where a leaf's image lies in memory and which slots it uses, so that PrefetchLeafSpot
// can load them before the block is looked up. The table is indexed by the low bits of the block
// number, and a later leaf with the same bits replaces the entry.
void TkrStaticKeyBstarTreeIndexEngine::NoteLeafSpot(TkrBlockNumber aBlock, const uint8_t* aLeaf,
                                                    uint32_t aPages) noexcept {
    // Twice the tree's pages, so that most leaves have an entry of their own: 32 bytes a page of the tree,
    // under 1 % of the memory its nodes take in the cache. Without the memory for a larger table the old
    // one serves on.
    const uint64_t wanted = std::min<uint64_t>(uint64_t{aPages} * 2, kLeafSpotsMax);
    if (wanted > uint64_t{ieLeafSpotMask} + 1) {
        // The size is a power of two, so that size - 1 serves as the mask: 100 pages ask for 200
        // entries and get 256. A new table starts out without the old one's entries, which costs
        // only missed prefetches.
        uint32_t size = 64;
        while (size < wanted) size *= 2;
        if (auto spots = std::unique_ptr<TkrLeafSpot[]>(new (std::nothrow) TkrLeafSpot[size])) {
            ieLeafSpots = std::move(spots);
            ieLeafSpotMask = size - 1;
        }
    }
    if (ieLeafSpotMask == 0) return;
    TkrLeafSpot& spot = ieLeafSpots[aBlock & ieLeafSpotMask];
    // Block number, first slot and count share one 64-bit word, so a reader gets all three from
    // the same write. The address is stored separately and may belong to another leaf, which does
    // no harm to a prefetch.
    spot.Place.store(uint64_t{aBlock} | uint64_t{NodeFirst(aLeaf)} << 32 | uint64_t{NodeCount(aLeaf)} << 48,
                     std::memory_order_relaxed);
    spot.Bytes.store(aLeaf, std::memory_order_relaxed);
}

// Only prefetches through the remembered address and never reads from it. A prefetch does not
// fault, so the leaf's image may have moved or gone since the entry was written.
void TkrStaticKeyBstarTreeIndexEngine::PrefetchLeafSpot(TkrBlockNumber aBlock) const noexcept {
    if (ieLeafSpotMask == 0) return;
    const TkrLeafSpot& spot = ieLeafSpots[aBlock & ieLeafSpotMask];
    const uint64_t place = spot.Place.load(std::memory_order_relaxed);
    const uint8_t* leaf = spot.Bytes.load(std::memory_order_relaxed);
    // Blocks that differ only in the upper bits share an entry, so the number has to match.
    if (static_cast<TkrBlockNumber>(place) != aBlock || leaf == nullptr) return;
    // The node's header, its owner at the block's end (which the fetch checks) and its used slots as they
    // were.
    const uint32_t first = static_cast<uint16_t>(place >> 32);
    const uint32_t end = first + static_cast<uint16_t>(place >> 48);
    __builtin_prefetch(leaf);
    __builtin_prefetch(leaf + bieIndexFile->_File()->fiBlockSizeBytes);
    PrefetchLines(leaf, Slots + first * ieSizeOfLeafNodeKeyPair, Slots + end * ieSizeOfLeafNodeKeyPair);
}

// Lets a caller with several keys or indexes start loads early. Stage 0 finds the leaf's number
// and asks for its place in the block map, any other stage follows up with the leaf itself. The
// key is recognised by its address, so its bytes must stay unchanged until InsertKey runs. The
// insert works the same without any preparation.
bool TkrStaticKeyBstarTreeIndexEngine::PrepareInsertKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey,
                                                        int64_t aRefNr, int32_t aStage) {
    TkrBaseFile* file = bieIndexFile->_File();
    if (aStage != 0) {
        if (iePrepared.Trans == aTransaction && iePrepared.Key == aKey) {
            aTransaction->PrefetchOwnBlock(file, iePrepared.Node, true);
            PrefetchLeafSpot(iePrepared.Node);
        }
        return false;
    }
    // A prepared route with a transaction counts as valid. It is invalidated first, so that no
    // early return leaves the route of another key in force.
    iePrepared.Trans = nullptr;
    const int32_t leafDepth = ieInsertLeafDepth.load(std::memory_order_relaxed);
    // A tree of one node has nothing to look ahead at; a tail the transaction knows takes the key at once.
    if (aTransaction == nullptr || leafDepth < 1 || aTransaction->TreeTail(ieTreeSerial) != nullptr)
        return false;
    const TkrBlockNumber root = ieRootSeen.load(std::memory_order_relaxed);
    if (root == krNoBlock) return false;
    try {
        TkrHeldBlock held;
        int32_t depth = 0;
        const TkrBlockNumber node = DescendToLeaf(aTransaction, root, aKey, aRefNr, held, iePrepared.Blocks,
                                                  iePrepared.Positions, depth, -1, nullptr, leafDepth);
        // A leaf above that depth: the tree is shallower now, and the insert's descent finds it.
        if (depth != leafDepth) return false;
        iePrepared.Key = aKey;
        iePrepared.RefNr = aRefNr;
        iePrepared.Root = root;
        iePrepared.Node = node;
        iePrepared.Depth = depth;
        // Set last, when all the rest of the route is in place.
        iePrepared.Trans = aTransaction;
    } catch (const EkrBaseException&) {
        iePrepared.Trans = nullptr;
        return false;
    }
    aTransaction->PrefetchOwnBlock(file, iePrepared.Node, false);
    // The leaf's entry in the table of leaf spots comes in with the block map's slot; stage 1 follows it.
    if (ieLeafSpotMask != 0) __builtin_prefetch(&ieLeafSpots[iePrepared.Node & ieLeafSpotMask]);
    return true;
}

// Finds the leaf by the transaction's tree tail, by a prepared route or from the root, refuses
// duplicates as the index demands, and puts the entry in. A full leaf is split, and the split goes
// up the remembered route as far as nodes are full. False means that the entry exists already.
bool TkrStaticKeyBstarTreeIndexEngine::InsertKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey,
                                                 int64_t aRefNr, TkrBaseIndexPath* aPath) {
    TkrStaticKeyBstarTreeIndexPath* path =
        aPath != nullptr && aPath->IndexEngine() == this ? &OwnPath(*aPath) : nullptr;
    // The route PrepareInsertKey found for this very key serves this insert alone.
    const bool prepared = iePrepared.Trans != nullptr && iePrepared.Trans == aTransaction &&
                          iePrepared.Key == aKey && iePrepared.RefNr == aRefNr;
    // Used up at once, because this insert may change the nodes the route runs through.
    iePrepared.Trans = nullptr;
    TkrIndexHeaderScope header(*this, aTransaction, true, true, 0, 0);
    const int32_t ml = static_cast<int32_t>(ieMaxLeafNodeKeyCount);
    const int32_t mi = static_cast<int32_t>(ieMaxInternalNodeKeyCount);
    const TkrBlockNumber root = header->IndexRoot();
    ieRootSeen.store(root, std::memory_order_relaxed);
    if (root == krNoBlock) {
        TkrHeldBlock leaf;
        const TkrBlockNumber block = CreateNode(*header, KindLeaf, leaf);
        header->SetIndexRoot(block);
        // The first entry goes to the middle of the leaf (slot 112 of 225), so that smaller and
        // greater keys both find free slots next to it.
        const int32_t f = ml / 2;
        WriteLeafEntry(leaf.Bytes(), f, aKey, aRefNr);
        SetFirst(leaf.Bytes(), f);
        SetCount(leaf.Bytes(), 1);
        header->SetIndexKeyCount(1);
        if (path != nullptr) SetPathToSlot(*path, block, leaf.Bytes(), f);
        return true;
    }
    // Descend, remembering the route.
    TkrBlockNumber blocks[kMaxLevels];
    int32_t positions[kMaxLevels];
    int32_t depth = 0;
    TkrHeldBlock held;
    // The leaf is fetched for change on the way down when it lies where the last insert found its leaf
    // (the tree's depth changes only when its root splits or goes); elsewhere a second fetch takes it for
    // change. A node fetched for change and left as it was only has its change counter raised, which
    // tells paths on it to check their place again (and the rollback of a failed insert's level takes
    // even that back).
    // In a nested level the node fetched for change on the way down is declared to change in its header
    // alone (its change counter), and the leaf's slots the new entry takes are declared once they are
    // known: the level then keeps only those bytes of a leaf that an enclosing level changed.
    const bool declare = aTransaction != nullptr && aTransaction->TransLevel() != nullptr &&
                         aTransaction->TransLevel()->tlPrev != nullptr;
    bool leafForChange = false;
    // A key past the tree's last one, as every key of a run of growing keys is, goes where the
    // transaction's last such key went, while that leaf is still the tree's last one and has room.
    const TkrBlockChangeRanges nodeHeader{1, {0, 0}, {Slots, 0}};
    TkrBlockNumber block;
    {
        const TkrDeclaredBlockChange counterOnly(declare ? aTransaction : nullptr, nodeHeader);
        block = TailLeafFor(*header, aTransaction, aKey, aRefNr, held);
    }
    const uint8_t* leafNode = held.Bytes();
    SearchResult r{false, 0};
    if (block != krNoBlock) {
        leafForChange = true;
        // TailLeafFor has already shown that the key sorts after the whole leaf, so the slot is
        // known and no search for duplicates is needed.
        r.Slot = NodeFirst(leafNode) + NodeCount(leafNode);
    } else {
        // The inner nodes of a prepared route are as the preparation read them (only this tree's own
        // inserts change them): the descent goes on from the node it stopped at.
        TkrBlockNumber start = root;
        if (prepared && iePrepared.Root == root) {
            depth = iePrepared.Depth;
            std::copy_n(iePrepared.Blocks, depth, blocks);
            std::copy_n(iePrepared.Positions, depth, positions);
            start = iePrepared.Node;
        }
        {
            const TkrDeclaredBlockChange counterOnly(declare ? aTransaction : nullptr, nodeHeader);
            block = DescendToLeaf(aTransaction, start, aKey, aRefNr, held, blocks, positions, depth,
                                  ieInsertLeafDepth.load(std::memory_order_relaxed), &leafForChange);
        }
        ieInsertLeafDepth.store(depth, std::memory_order_relaxed);
        // Duplicates.
        leafNode = held.Bytes();
        // Without RefNrs in the separators each key may occur once, so an equal key is enough to
        // refuse the insert.
        if (!ieAddKeyRefsToKeys) {
            r = SearchNode(leafNode, true, nsKeyOnly, aKey, aRefNr, 0, 0, skaEqualFirst);
            if (r.Found) return false;
        } else if (bieDupsNullOnly) {
            r = SearchNode(leafNode, true, nsNullDups, aKey, aRefNr, 0, 0, skaEqualFirst);
            if (r.Found) return false;
            const int32_t f = NodeFirst(leafNode);
            const int32_t end = f + NodeCount(leafNode);
            // The tree is ordered by key and RefNr, so an equal value with another RefNr may lie
            // in the next leaf. That is possible only when the new entry would go to an edge of
            // this one: for (20, 7) at the end of a leaf, the next leaf may start with (20, 9).
            // Null keys may repeat and skip the check.
            TkrBlockNumber neighbour = krNoBlock;
            if (r.Slot == f) neighbour = krGetU32(leafNode, Prev);
            if (r.Slot == end) neighbour = krGetU32(leafNode, Next);
            if (neighbour != krNoBlock && !bieKeyEngine->KeyContainsNulls(aKey)) {
                TkrHeldBlock other;
                ReadNode(*header, false, neighbour, other, KindLeaf);
                if (SearchNode(other.Bytes(), true, nsNullDups, aKey, aRefNr, 0, 0, skaEqualFirst).Found)
                    return false;
            }
        } else {
            // Equal keys are allowed here, and only the same key with the same RefNr is refused.
            r = SearchNode(leafNode, true, nsKeyRef, aKey, aRefNr, 0, 0, skaEqualFirst);
            if (r.Found) return false;
        }
    }
    int32_t p = r.Slot;
    TkrBlockChangeRanges ranges;
    // The ranges have to be worked out from the leaf as it is before the change. A full leaf is
    // split, which changes too much to name.
    const bool narrow = declare && NodeCount(leafNode) < ml && PlaceInLeafRanges(leafNode, p, ranges);
    if (!leafForChange) {
        // The leaf was only read so far. It is released and fetched again for change, at the same
        // number and with the slot already found.
        held.Reset();
        if (narrow) {
            const TkrDeclaredBlockChange declared(aTransaction, ranges);
            ReadNode(*header, true, block, held, KindLeaf);
        } else {
            ReadNode(*header, true, block, held, KindLeaf);
        }
    } else if (declare) {
        aTransaction->DeclareHeldChange(held, narrow ? &ranges : nullptr);
    }
    uint8_t* leaf = held.Bytes();
    if (NodeCount(leaf) < ml) {
        // The key goes after every key of the tree: the next key of a growing run goes here too.
        const bool atEnd = p == NodeFirst(leaf) + NodeCount(leaf) && krGetU32(leaf, Next) == krNoBlock;
        // The test for the end is made before this call, because the call changes the first slot
        // and the count that p was compared with.
        PlaceInLeaf(leaf, p, aKey, aRefNr, block, path);
        header->SetIndexKeyCount(header->IndexKeyCount() + 1);
        if (prepared) NoteLeafSpot(block, leaf, header->IndexPageCount());
        // The counter is taken after the change, so that it describes the leaf as it now is. The
        // next insert expects it to be exactly one higher after its own fetch for change.
        if (atEnd && aTransaction != nullptr)
            aTransaction->SetTreeTail({ieTreeSerial, root, block, NodeCounter(leaf)});
        return true;
    }
    // The split may give the tree another last leaf.
    if (aTransaction != nullptr) aTransaction->ForgetTreeTail(ieTreeSerial);
    // Split the leaf.
    if (NodeFirst(leaf) != 0) Assertion(__LINE__);
    TkrHeldBlock right;
    const TkrBlockNumber rightBlock = CreateNode(*header, KindLeaf, right);
    uint8_t* fresh = right.Bytes();
    // Shares the entries so that both leaves are at least half full once the new one is in. With
    // 225 entries and p = 200 the left keeps 113 and the right gets 112, then 113. With p = 50 the
    // left keeps 112, then 113, and the right gets 113.
    int32_t c = ml / 2;
    if (p > c && (ml & 1) != 0) ++c;
    // Leaves free slots in front of the new leaf's entries, so that later inserts at either end
    // move little.
    const int32_t s = c / 2;
    MoveLeafSlots(fresh, s, leaf, c, ml - c);
    SetFirst(fresh, s);
    SetCount(fresh, ml - c);
    SetCount(leaf, c);
    const TkrBlockNumber after = krGetU32(leaf, Next);
    krPutU32(fresh, Next, after);
    krPutU32(fresh, Prev, block);
    krPutU32(leaf, Next, rightBlock);
    // The leaf behind the new one must point back at it, or a backward walk would skip the new
    // leaf.
    if (after != krNoBlock) {
        TkrHeldBlock following;
        ReadNode(*header, true, after, following, KindLeaf);
        krPutU32(following.Bytes(), Prev, rightBlock);
    }
    // A key exactly at the cut may go to either side and takes the one that has fewer entries, the
    // right one when both are equal.
    if (p > c || (p == c && c >= ml - c))
        PlaceInLeaf(fresh, p - c + s, aKey, aRefNr, rightBlock, path);
    else
        PlaceInLeaf(leaf, p, aKey, aRefNr, block, path);
    if (NodeCount(leaf) < (ml + 1) / 2 || NodeCount(fresh) < (ml + 1) / 2) Assertion(__LINE__);
    // The separator is the left leaf's greatest entry. The left half keeps its block number, so
    // the parent's pointer to it stays valid and only the separator and the right half have to be
    // added.
    CopyLeafToSeparator(leaf, NodeFirst(leaf) + NodeCount(leaf) - 1, ieTempInsertKey.data());
    ieTempInsertBlock = block;
    TkrBlockNumber rightNode = rightBlock;
    held.Reset();
    right.Reset();
    // Carry the separator up.
    std::vector<uint8_t> scratch;
    const uint32_t pi = ieSizeOfInternalNodeKeyPair;
    for (int32_t level = depth - 1;; --level) {
        // The root itself was split. A new root with one separator and two children goes on top,
        // which is the only way the tree grows in height.
        if (level < 0) {
            TkrHeldBlock top;
            const TkrBlockNumber topBlock = CreateNode(*header, KindInternal, top);
            SetChild(top.Bytes(), 0, ieTempInsertBlock);
            std::memcpy(InternalKey(top.Bytes(), 0), ieTempInsertKey.data(), ieNodeKeyLength);
            SetChild(top.Bytes(), 1, rightNode);
            SetCount(top.Bytes(), 1);
            header->SetIndexRoot(topBlock);
            break;
        }
        TkrHeldBlock parentHeld;
        ReadNode(*header, true, blocks[level], parentHeld, KindInternal);
        uint8_t* parent = parentHeld.Bytes();
        const int32_t j = positions[level];
        const int32_t pc = NodeCount(parent);
        if (pc < mi) {
            // A pair is a key and the child after it. If child A at position 0 was split into A
            // and B, the children A, C with key k become A, B, C with keys s, k: the pairs from j
            // on move up by one, and s and B go into the gap.
            std::memmove(parent + 44 + (j + 1) * pi, parent + 44 + j * pi, static_cast<size_t>(pc - j) * pi);
            std::memcpy(InternalKey(parent, j), ieTempInsertKey.data(), ieNodeKeyLength);
            SetChild(parent, j + 1, rightNode);
            SetCount(parent, pc + 1);
            break;
        }
        // Split the internal node.
        scratch.assign(44 + static_cast<size_t>(mi + 1) * pi + 4, 0);
        std::memcpy(scratch.data() + 40, parent + 40, 4 + static_cast<size_t>(mi) * pi);
        std::memmove(scratch.data() + 44 + (j + 1) * pi, scratch.data() + 44 + j * pi,
                     static_cast<size_t>(mi - j) * pi);
        std::memcpy(InternalKey(scratch.data(), j), ieTempInsertKey.data(), ieNodeKeyLength);
        SetChild(scratch.data(), j + 1, rightNode);
        // The middle key moves up and stays in neither half: with room for 184 keys, the 185
        // become 92 on the left, 92 on the right and one for the parent. Its child pointer becomes
        // the first child of the right half.
        const int32_t half = mi / 2;
        TkrHeldBlock sibling;
        const TkrBlockNumber siblingBlock = CreateNode(*header, KindInternal, sibling);
        std::memcpy(parent + 40, scratch.data() + 40, 4 + static_cast<size_t>(half) * pi);
        SetCount(parent, half);
        std::memcpy(ieTempInsertKey.data(), InternalKey(scratch.data(), half), ieNodeKeyLength);
        std::memcpy(sibling.Bytes() + 40, scratch.data() + 40 + (half + 1) * pi,
                    4 + static_cast<size_t>(mi - half) * pi);
        SetCount(sibling.Bytes(), mi - half);
        // The next round needs the left half's number only if this node was the root.
        ieTempInsertBlock = blocks[level];
        rightNode = siblingBlock;
    }
    header->SetIndexKeyCount(header->IndexKeyCount() + 1);
    if (path != nullptr && !path->KeyValid) Assertion(__LINE__);
    return true;
}

// For many keys in a row that mostly grow: aHint keeps the tree's last leaf between calls, so each
// key can be appended without a descent. It forgets the transaction's tail because the leaf
// changes here without the tail being updated.
bool TkrStaticKeyBstarTreeIndexEngine::InsertKeyInRun(TkrBaseTransaction* aTransaction, const uint8_t* aKey,
                                                      int64_t aRefNr, TkrIndexAppendHint& aHint) {
    if (aTransaction != nullptr) aTransaction->ForgetTreeTail(ieTreeSerial);
    if (!aHint.ihOff && AppendToLastLeaf(aTransaction, aKey, aRefNr, aHint)) return true;
    // A split (or any insert off the end) changes which leaf is last: the next key looks for it again.
    aHint.ihLeaf = krNoBlock;
    aHint.ihHeld.Reset();
    return InsertKey(aTransaction, aKey, aRefNr, nullptr);
}

// Appends the key if it sorts after all others and the last leaf has room. False means that the
// normal insert has to do it, and the key has not been placed.
bool TkrStaticKeyBstarTreeIndexEngine::AppendToLastLeaf(TkrBaseTransaction* aTransaction, const uint8_t* aKey,
                                                        int64_t aRefNr, TkrIndexAppendHint& aHint) {
    TkrIndexHeaderScope header(*this, aTransaction, true, true, 0, 0);
    if (header->IndexRoot() == krNoBlock) return false;
    const TkrNodeSearch search = DuplicateSearch();
    TkrHeldBlock held;
    TkrBlockNumber block = aHint.ihLeaf;
    if (block == krNoBlock) {
        // The last leaf from the root; it is changed only when the key goes there.
        block = EdgeLeaf(*header, true, held);
        const uint8_t* leaf = held.Bytes();
        const SearchResult r = SearchNode(leaf, true, search, aKey, aRefNr, 0, 0, skaEqualFirst);
        // The key belongs elsewhere, so the keys do not arrive in growing order. ihOff then turns
        // the attempt off for the rest of the run.
        if (r.Found || r.Slot != NodeFirst(leaf) + NodeCount(leaf)) {
            aHint.ihOff = true;
            return false;
        }
        // A full leaf is no reason to give up the run: the normal insert splits it, and the next
        // key looks for the new last leaf.
        if (krGetU32(leaf, Next) != krNoBlock || NodeCount(leaf) >= ieMaxLeafNodeKeyCount) return false;
        held.Reset();
    }
    uint8_t* leaf = nullptr;
    if (HeldCopyServes(aHint.ihHeld, aTransaction) && krGetU32(aHint.ihHeld.Bytes(), Number) == block &&
        aHint.ihHeld.Bytes()[Kind] == KindLeaf) {
        // The leaf fetched for the key before: its change counter rises as a fetch for change would
        // raise it.
        leaf = aHint.ihHeld.Bytes();
        krStoreLE<uint64_t>(leaf + Counter, NodeCounter(leaf) + 1);
    } else {
        aHint.ihHeld.Reset();
        // Only the leaf's last key is compared as a rule: the rest of the leaf need not load.
        ReadNode(*header, true, block, held, KindLeaf, false);
        leaf = held.Bytes();
    }
    const int32_t end = NodeFirst(leaf) + NodeCount(leaf);
    if (krGetU32(leaf, Next) != krNoBlock || NodeCount(leaf) >= ieMaxLeafNodeKeyCount) return false;
    if (!GoesAfterLeaf(leaf, aKey, aRefNr)) {
        aHint.ihOff = true;
        return false;
    }
    // The key sorts after every key of the last leaf, so after every key of the tree: the descent of
    // InsertKey would end here, at the same slot, and find no duplicate on the way.
    PlaceInLeaf(leaf, end, aKey, aRefNr, block, nullptr);
    header->SetIndexKeyCount(header->IndexKeyCount() + 1);
    aHint.ihLeaf = block;
    // held is empty when the leaf kept in the hint was used, and the hint must then stay as it is.
    if (held) aHint.ihHeld = std::move(held);
    return true;
}

// Nodes do not store their parent, so it is found by descending again. aSepKey must be a key that
// leads to aBlock, such as its last one. False for the root, or when the descent reaches a leaf
// without meeting aBlock.
bool TkrStaticKeyBstarTreeIndexEngine::FindParent(TkrBaseIndexHeaderAccess& aHeader, TkrBlockNumber aBlock,
                                                  const uint8_t* aSepKey, TkrBlockNumber& aParent,
                                                  int32_t& aPosition) {
    TkrBlockNumber block = aHeader.IndexRoot();
    // aSepKey has the form of a separator: the key, followed by the RefNr where separators carry
    // one.
    const int64_t ref = ieAddKeyRefsToKeys ? krLoadLE<int64_t>(aSepKey + ieDescKeyLength) : 0;
    TkrHeldBlock held;
    for (int32_t depth = 0; block != aBlock; ++depth) {
        if (depth > kMaxLevels) RaiseCorruptNode(block, u"a descent deeper than any tree");
        ReadNode(aHeader, false, block, held);
        const uint8_t* node = held.Bytes();
        if (node[Kind] == KindLeaf) return false;
        const SearchResult r = SearchNode(node, false, InternalSearch(), aSepKey, ref, 0, 0, skaEqualFirst);
        const TkrBlockNumber child = Child(node, r.Slot);
        if (child == aBlock) {
            aParent = block;
            aPosition = r.Slot;
            return true;
        }
        block = child;
    }
    return false;
}

// Removes an entry from a leaf, or a separator with the child after it from an internal node, and
// then restores the tree: the separator above, the minimum fill and, if needed, the root. A merge
// removes a separator from the parent, which repeats the same work one level up. The key count is
// left to DeleteKey.
void TkrStaticKeyBstarTreeIndexEngine::RemoveSlot(TkrBaseIndexHeaderAccess& aHeader, TkrBlockNumber aBlock,
                                                  int32_t aSlot, TkrStaticKeyBstarTreeIndexPath* aPath) {
    const int32_t ml = static_cast<int32_t>(ieMaxLeafNodeKeyCount);
    const int32_t mi = static_cast<int32_t>(ieMaxInternalNodeKeyCount);
    const uint32_t pi = ieSizeOfInternalNodeKeyPair;
    TkrHeldBlock held;
    ReadNode(aHeader, true, aBlock, held);
    uint8_t* node = held.Bytes();
    const bool leaf = node[Kind] == KindLeaf;
    int32_t f = NodeFirst(node);
    int32_t c = NodeCount(node);
    if (aSlot < f || aSlot >= f + c) Assertion(__LINE__);
    const bool wasLast = aSlot == f + c - 1;
    // Kept because the node may be empty afterwards, and finding its parent still needs a key that
    // leads to it.
    std::vector<uint8_t> removed(ieNodeKeyLength);
    if (leaf)
        CopyLeafToSeparator(node, aSlot, removed.data());
    else
        std::memcpy(removed.data(), InternalKey(node, aSlot), ieNodeKeyLength);
    int32_t pathSlot = aSlot;
    if (!wasLast) {
        if (leaf) {
            // The shorter side closes the gap. With slots 2 to 5 used and slot 3 removed, slot 2
            // moves up to 3 and the leaf starts at 3. The successor stays in slot 4, which is why
            // pathSlot goes up by one.
            if (aSlot < f + c / 2) {
                MoveLeafSlots(node, f, aSlot - f, f + 1);
                ++f;
                ++pathSlot;
            } else {
                MoveLeafSlots(node, aSlot + 1, f + c - 1 - aSlot, aSlot);
            }
        } else {
            // Moves the pairs behind the removed one down. Child aSlot stays, child aSlot + 1
            // goes, so a merge must have put its contents into the child before it.
            std::memmove(node + 44 + aSlot * pi, node + 44 + (aSlot + 1) * pi,
                         static_cast<size_t>(c - 1 - aSlot) * pi);
        }
    }
    --c;
    SetFirst(node, f);
    SetCount(node, c);
    const TkrBlockNumber root = aHeader.IndexRoot();
    // Separator repair: the leaf's greatest key changed.
    if (leaf && aBlock != root && wasLast && c > 0) {
        TkrBlockNumber parent = 0;
        int32_t j = 0;
        if (FindParent(aHeader, aBlock, removed.data(), parent, j)) {
            TkrBlockNumber at = parent;
            int32_t position = j;
            for (int32_t guard = 0;; ++guard) {
                if (guard > kMaxLevels) RaiseCorruptNode(at, u"a descent deeper than any tree");
                TkrHeldBlock ancestor;
                ReadNode(aHeader, false, at, ancestor, KindInternal);
                const int32_t ac = NodeCount(ancestor.Bytes());
                if (position < ac) {
                    // The direct parent's separator always belongs to this leaf. Further up it is
                    // only replaced when it equals the removed entry, as it may come from an older
                    // and greater key.
                    const bool direct = at == parent;
                    const uint8_t* sep = InternalKey(ancestor.Bytes(), position);
                    bool replace = direct;
                    if (!direct) {
                        int cmp = bieKeyEngine->CompareKey(sep, removed.data());
                        if (cmp == 0 && ieAddKeyRefsToKeys)
                            cmp = krLoadLE<int64_t>(sep + ieDescKeyLength) !=
                                  krLoadLE<int64_t>(removed.data() + ieDescKeyLength);
                        replace = cmp == 0;
                    }
                    if (replace) {
                        // The ancestor is read first and fetched for change only when its
                        // separator really has to be rewritten.
                        ancestor.Reset();
                        ReadNode(aHeader, true, at, ancestor, KindInternal);
                        CopyLeafToSeparator(node, f + c - 1, InternalKey(ancestor.Bytes(), position));
                    }
                    break;
                }
                if (at == root) break;
                ancestor.Reset();
                TkrBlockNumber up = 0;
                if (!FindParent(aHeader, at, removed.data(), up, position)) break;
                at = up;
            }
        }
    }
    // Leaves the path on the crack where the entry was, so that the caller can go on in either
    // direction: before the successor, or after the predecessor when the last entry went. The
    // borrow and merge steps below shift this slot along with the entries.
    if (aPath != nullptr && c > 0) {
        aPath->Deleted = true;
        SetPathNode(*aPath, aBlock, node);
        if (wasLast) {
            aPath->bpipItem = aSlot - 1;
            aPath->Position = ippOnCrackAfter;
        } else {
            aPath->bpipItem = pathSlot;
            aPath->Position = ippOnCrackBefore;
        }
    }
    const int32_t m = leaf ? ml : mi;
    // Half full is enough, counted upward: 113 of 225 entries, 92 of 184 keys.
    if (c >= (m + 1) / 2) return;
    // The root may be less than half full. An empty leaf as root means an empty tree, and an
    // internal root without keys has one child left, which becomes the root and makes the tree one
    // level lower.
    if (aBlock == root) {
        if (c > 0) return;
        if (leaf) {
            FreeNode(aHeader, held);
            aHeader.SetIndexRoot(krNoBlock);
            if (aHeader.IndexPageCount() != 1)
                RaiseCorruptNode(aBlock, u"a page count that does not match the tree");
            aHeader.SetIndexPageCount(0);
            if (aPath != nullptr) aPath->SetToBof();
        } else {
            // Must be read before the node is released.
            const TkrBlockNumber only = Child(node, 0);
            FreeNode(aHeader, held);
            aHeader.SetIndexRoot(only);
            TkrHeldBlock child;
            ReadNode(aHeader, true, only, child);
            krPutU32(child.Bytes(), Prev, krNoBlock);
            krPutU32(child.Bytes(), Next, krNoBlock);
            aHeader.SetIndexPageCount(aHeader.IndexPageCount() - 1);
        }
        return;
    }
    // Borrow from or merge with a sibling.
    std::vector<uint8_t> last(ieNodeKeyLength);
    if (c == 0)
        last = removed;
    else if (leaf)
        CopyLeafToSeparator(node, f + c - 1, last.data());
    else
        std::memcpy(last.data(), InternalKey(node, c - 1), ieNodeKeyLength);
    TkrBlockNumber parentBlock = 0;
    int32_t j = 0;
    if (!FindParent(aHeader, aBlock, last.data(), parentBlock, j))
        RaiseCorruptNode(aBlock, u"a node its parent does not point at");
    TkrHeldBlock parentHeld;
    ReadNode(aHeader, true, parentBlock, parentHeld, KindInternal);
    uint8_t* parent = parentHeld.Bytes();
    if (Child(parent, j) != aBlock) Assertion(__LINE__);
    // The left sibling is used, except for the first child, which has only a right one.
    const bool rightSibling = j == 0;
    const int32_t sib = rightSibling ? 1 : j - 1;
    if (sib > NodeCount(parent)) RaiseCorruptNode(parentBlock, u"a node with one child");
    const TkrBlockNumber siblingBlock = Child(parent, sib);
    TkrHeldBlock siblingHeld;
    ReadNode(aHeader, true, siblingBlock, siblingHeld, leaf ? KindLeaf : KindInternal);
    uint8_t* sibling = siblingHeld.Bytes();
    int32_t sf = NodeFirst(sibling);
    int32_t sc = NodeCount(sibling);
    // A leaf sibling with more than half takes part by evening out: with 150 and 112 entries, 19
    // move and both have 131. Moving only one would bring the next delete back here at once.
    if (leaf && sc > (ml + 1) / 2) {
        const int32_t e = (sc + c) / 2 - c;
        if (e <= 0) Assertion(__LINE__);
        if (!rightSibling) {
            // The borrowed entries go in front, so there must be e free slots there. If not, the
            // node's own entries move up to start at slot e, and the path's slot moves with them.
            if (f < e) {
                MoveLeafSlots(node, f, c, e);
                if (aPath != nullptr) aPath->bpipItem += e - f;
                f = e;
            }
            MoveLeafSlots(node, f - e, sibling, sf + sc - e, e);
            f -= e;
            c += e;
            sc -= e;
            CopyLeafToSeparator(sibling, sf + sc - 1, InternalKey(parent, j - 1));
        } else {
            // Here the entries are added behind, and the node's own are centred again if the space
            // at the end is too short.
            if (ml - (f + c) < e) {
                const int32_t f2 = (ml - c - e) / 2;
                MoveLeafSlots(node, f, c, f2);
                if (aPath != nullptr) aPath->bpipItem += f2 - f;
                f = f2;
            }
            MoveLeafSlots(node, f + c, sibling, sf, e);
            c += e;
            CopyLeafToSeparator(node, f + c - 1, InternalKey(parent, j));
            sf += e;
            sc -= e;
        }
        SetFirst(node, f);
        SetCount(node, c);
        SetFirst(sibling, sf);
        SetCount(sibling, sc);
        if (aPath != nullptr && c > 0) SetPathNode(*aPath, aBlock, node);
        return;
    }
    if (!leaf && sc > (mi + 1) / 2) {
        // Internal nodes borrow one key by way of the parent. From the left, the parent's
        // separator comes down as the node's first key, the sibling's last child becomes its first
        // child, and the sibling's last key goes up as the new separator. From the right it is the
        // mirror image.
        if (!rightSibling) {
            std::memmove(node + 40 + pi, node + 40, static_cast<size_t>(c) * pi + 4);
            SetChild(node, 0, Child(sibling, sc));
            std::memcpy(InternalKey(node, 0), InternalKey(parent, j - 1), ieNodeKeyLength);
            std::memcpy(InternalKey(parent, j - 1), InternalKey(sibling, sc - 1), ieNodeKeyLength);
        } else {
            SetChild(node, c + 1, Child(sibling, 0));
            std::memcpy(InternalKey(node, c), InternalKey(parent, j), ieNodeKeyLength);
            std::memcpy(InternalKey(parent, j), InternalKey(sibling, 0), ieNodeKeyLength);
            std::memmove(sibling + 40, sibling + 40 + pi, static_cast<size_t>(sc - 1) * pi + 4);
        }
        SetCount(node, c + 1);
        SetCount(sibling, sc - 1);
        return;
    }
    // Merge the right node of the pair into the left one.
    uint8_t* left = rightSibling ? node : sibling;
    uint8_t* rightNode = rightSibling ? sibling : node;
    const TkrBlockNumber leftBlock = rightSibling ? aBlock : siblingBlock;
    const int32_t rightPosition = rightSibling ? j + 1 : j;
    TkrHeldBlock& rightHeld = rightSibling ? siblingHeld : held;
    int32_t lf = NodeFirst(left);
    int32_t lc = NodeCount(left);
    const int32_t rf = NodeFirst(rightNode);
    const int32_t rc = NodeCount(rightNode);
    if (leaf) {
        if (lc + rc > ml) return;
        // Not enough free slots behind the left node's entries, so they are centred for the joint
        // count first. The pair fits: at most 112 and 113 entries for a leaf of 225.
        if (ml - (lf + lc) < rc) {
            const int32_t f2 = (ml - lc - rc) / 2;
            MoveLeafSlots(left, lf, lc, f2);
            if (aPath != nullptr && rightSibling) aPath->bpipItem += f2 - lf;
            lf = f2;
        }
        // The path's entry moves into the left leaf. It keeps its distance from the start of its
        // old entries and goes behind the left leaf's own.
        if (aPath != nullptr && !rightSibling && c > 0) aPath->bpipItem = lf + lc + (aPath->bpipItem - rf);
        MoveLeafSlots(left, lf + lc, rightNode, rf, rc);
        lc += rc;
        SetFirst(left, lf);
        SetCount(left, lc);
        // Takes the right leaf out of the chain in both directions before its block is freed.
        const TkrBlockNumber after = krGetU32(rightNode, Next);
        krPutU32(left, Next, after);
        if (after != krNoBlock) {
            TkrHeldBlock following;
            ReadNode(aHeader, true, after, following, KindLeaf);
            krPutU32(following.Bytes(), Prev, leftBlock);
        }
        if (aPath != nullptr && aPath->Position != ippBof && (c > 0 || rightSibling))
            SetPathNode(*aPath, leftBlock, left);
    } else {
        if (lc + rc + 1 > mi) return;
        // The separator comes down between the two halves, because the right node's first child
        // has no key in front of it. That is why the merged node has lc + rc + 1 keys.
        std::memcpy(InternalKey(left, lc), InternalKey(parent, rightPosition - 1), ieNodeKeyLength);
        std::memcpy(left + 40 + (lc + 1) * pi, rightNode + 40, static_cast<size_t>(rc) * pi + 4);
        SetCount(left, lc + rc + 1);
    }
    FreeNode(aHeader, rightHeld);
    aHeader.SetIndexPageCount(aHeader.IndexPageCount() - 1);
    // All nodes are let go before the step up, which fetches the parent for change again.
    held.Reset();
    siblingHeld.Reset();
    parentHeld.Reset();
    // Removes the separator between the two nodes together with the pointer to the freed one. The
    // parent may now fall below half as well, and the work goes on up to the root.
    RemoveSlot(aHeader, parentBlock, rightPosition - 1, nullptr);
}

// Removes the entry with this key and RefNr and returns false when there is none. A path standing
// on the entry saves the search. It is left on a crack at the same place, so that a walk can go on
// after the delete.
bool TkrStaticKeyBstarTreeIndexEngine::DeleteKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey,
                                                 int64_t aRefNr, TkrBaseIndexPath* aPath) {
    if (aTransaction != nullptr) aTransaction->ForgetTreeTail(ieTreeSerial);
    TkrIndexHeaderScope header(*this, aTransaction, true, true, 0, 0);
    if (header->IndexRoot() == krNoBlock) return false;
    TkrStaticKeyBstarTreeIndexPath* own =
        aPath != nullptr && aPath->IndexEngine() == this ? &OwnPath(*aPath) : nullptr;
    bool found = false;
    if (own != nullptr && own->Position == ippOnKey && own->KeyValid && own->RefNr == aRefNr &&
        bieKeyEngine->CompareKey(own->Key, aKey) == 0) {
        // The tree may have changed since the path was set. If the entry is not found where the
        // path says, the search from the root decides.
        ValidatePath(*header, *own);
        found = own->Position == ippOnKey && !own->Deleted;
    }
    TkrStaticKeyBstarTreeIndexPath temporary(this);
    TkrStaticKeyBstarTreeIndexPath& path = own != nullptr ? *own : temporary;
    if (!found)
        found = SearchFromRoot(*header, aKey, aRefNr, path, skaEqualFirst, nullptr) &&
                path.Position == ippOnKey && path.RefNr == aRefNr;
    if (!found) return false;
    // Only the caller's path is carried along. The temporary one serves for finding the slot and
    // is not updated.
    RemoveSlot(*header, path.bpipPage, path.bpipItem, own);
    header->SetIndexKeyCount(header->IndexKeyCount() - 1);
    return true;
}

void TkrStaticKeyBstarTreeIndexEngine::DeleteAllKeys(TkrBaseTransaction* aTransaction) {
    if (aTransaction != nullptr) aTransaction->ForgetTreeTail(ieTreeSerial);
    TkrIndexHeaderScope header(*this, aTransaction, true, true, 0, 0);
    const TkrBlockNumber root = header->IndexRoot();
    // The header lets go of the tree before its nodes are freed, so the root has to be read first.
    header->SetIndexRoot(krNoBlock);
    header->SetIndexPageCount(0);
    if (root == krNoBlock) return;
    // Depth first with an explicit stack; a node met twice (a cycle) ends in an error.
    std::vector<TkrBlockNumber> stack{root};
    uint32_t visited = 0;
    const uint32_t limit = StepLimit(aTransaction);
    while (!stack.empty()) {
        const TkrBlockNumber block = stack.back();
        stack.pop_back();
        if (++visited > limit) RaiseCorruptNode(block, u"a tree with more nodes than the file has blocks");
        TkrHeldBlock held;
        ReadNode(*header, true, block, held);
        const uint8_t* node = held.Bytes();
        // A node's children are noted before the node is freed. They are pushed from last to
        // first, so the leftmost is taken next.
        if (node[Kind] == KindInternal)
            for (int32_t i = NodeCount(node); i >= 0; --i) stack.push_back(Child(node, i));
        FreeNode(*header, held);
    }
}

}  // namespace kr

namespace kr {

namespace {
// What the walk of CheckTree collects. The leaves are stored in key order, as the walk meets them,
// and the chain is compared with that list.
struct TreeCheck {
    uint32_t Keys = 0;
    uint32_t Pages = 0;
    int32_t LeafDepth = -1;
    std::vector<TkrBlockNumber> Leaves;
};
}  // namespace

// Reads the whole tree and raises an error at the first rule it finds broken: order within nodes,
// keys within their separators, equal leaf depth, the leaf chain in both directions and the
// header's counts. It changes nothing. aHalfFull also demands a minimum fill.
void TkrStaticKeyBstarTreeIndexEngine::CheckTree(TkrBaseTransaction* aTransaction, bool aHalfFull) {
    TkrIndexHeaderScope header(*this, aTransaction, false, false, 0, 0);
    TreeCheck check;
    const TkrBlockNumber root = header->IndexRoot();
    const TkrBaseKeyEngine& keys = *bieKeyEngine;
    // Entries compare as keys, then (where carried) by RefNr.
    const auto compare = [&](const uint8_t* aKey1, int64_t aRef1, const uint8_t* aKey2, int64_t aRef2,
                             bool aRefs) {
        const int c = keys.CompareKey(aKey1, aKey2);
        return c != 0 || !aRefs ? c : (aRef1 > aRef2) - (aRef1 < aRef2);
    };
    const bool leafRefs = bieDups && !bieKeysAreRefs;
    // Visits a subtree with the separators that enclose it. Its keys must be greater than aLow and
    // not greater than aHigh, and a null pointer means no limit on that side. The lambda gets
    // itself as an argument, because it cannot call itself by name.
    const auto walk = [&](auto& aSelf, TkrBlockNumber aBlock, int32_t aDepth, const uint8_t* aLow,
                          int64_t aLowRef, const uint8_t* aHigh, int64_t aHighRef) -> void {
        if (aDepth > kMaxLevels) RaiseCorruptNode(aBlock, u"a descent deeper than any tree");
        TkrHeldBlock held;
        ReadNode(*header, false, aBlock, held);
        const uint8_t* node = held.Bytes();
        const bool leaf = node[Kind] == KindLeaf;
        const int32_t f = NodeFirst(node);
        const int32_t c = NodeCount(node);
        ++check.Pages;
        const int32_t maxKeys =
            static_cast<int32_t>(leaf ? ieMaxLeafNodeKeyCount : ieMaxInternalNodeKeyCount);
        // The limit is rounded down, because splitting an internal node can leave it that full:
        // with room for 185 keys the left half gets 92. The root may hold less.
        if (aBlock != root && c < (aHalfFull ? maxKeys / 2 : 1))
            RaiseCorruptNode(aBlock, aHalfFull ? u"a node below half full" : u"an empty node");
        for (int32_t i = f; i < f + c; ++i) {
            const uint8_t* key = leaf ? LeafKey(node, i) : InternalKey(node, i);
            const int64_t ref = leaf ? LeafRef(node, i) : InternalRef(node, i);
            const bool refs = leaf ? leafRefs : ieAddKeyRefsToKeys;
            if (i > f) {
                const uint8_t* prev = leaf ? LeafKey(node, i - 1) : InternalKey(node, i - 1);
                const int64_t prevRef = leaf ? LeafRef(node, i - 1) : InternalRef(node, i - 1);
                if (compare(prev, prevRef, key, ref, refs) >= 0)
                    RaiseCorruptNode(aBlock, u"keys out of order");
            }
            if (aLow != nullptr && compare(key, ref, aLow, aLowRef, ieAddKeyRefsToKeys) <= 0)
                RaiseCorruptNode(aBlock, u"a key at or below the separator before it");
            if (aHigh != nullptr && compare(key, ref, aHigh, aHighRef, ieAddKeyRefsToKeys) > 0)
                RaiseCorruptNode(aBlock, u"a key above its separator");
        }
        if (leaf) {
            if (check.LeafDepth >= 0 && check.LeafDepth != aDepth)
                RaiseCorruptNode(aBlock, u"leaves at two depths");
            check.LeafDepth = aDepth;
            check.Keys += static_cast<uint32_t>(c);
            // The walk meets the leaves from left to right, so each must point back at the one
            // before it, and the first at none.
            const TkrBlockNumber expectPrev = check.Leaves.empty() ? krNoBlock : check.Leaves.back();
            if (krGetU32(node, Prev) != expectPrev) RaiseCorruptNode(aBlock, u"a leaf chain out of step");
            check.Leaves.push_back(aBlock);
            return;
        }
        // The children's limits point into this copy, so it has to live until all of them are
        // checked. The node itself is released, so the depth of the tree does not add up held
        // blocks.
        std::vector<uint8_t> copy(node, node + bieIndexFile->fiBlockSizeBytes());
        held.Reset();
        for (int32_t j = 0; j <= c; ++j) {
            const uint8_t* low = j > 0 ? InternalKey(copy.data(), j - 1) : aLow;
            const int64_t lowRef = j > 0 ? InternalRef(copy.data(), j - 1) : aLowRef;
            const uint8_t* high = j < c ? InternalKey(copy.data(), j) : aHigh;
            const int64_t highRef = j < c ? InternalRef(copy.data(), j) : aHighRef;
            aSelf(aSelf, Child(copy.data(), j), aDepth + 1, low, lowRef, high, highRef);
        }
    };
    if (root != krNoBlock) walk(walk, root, 0, nullptr, 0, nullptr, 0);
    // The forward links get a pass of their own, since the leaf that follows is not known yet when
    // the walk visits a leaf.
    for (size_t i = 0; i < check.Leaves.size(); ++i) {
        TkrHeldBlock held;
        ReadNode(*header, false, check.Leaves[i], held, KindLeaf);
        const TkrBlockNumber next = i + 1 < check.Leaves.size() ? check.Leaves[i + 1] : krNoBlock;
        if (krGetU32(held.Bytes(), Next) != next)
            RaiseCorruptNode(check.Leaves[i], u"a leaf chain out of step");
    }
    // An empty tree must have a page count of 0. The key count is compared only when there is a
    // root.
    if (check.Pages != header->IndexPageCount())
        RaiseCorruptNode(root, u"a page count that does not match the tree");
    if (root != krNoBlock && check.Keys != header->IndexKeyCount())
        RaiseCorruptNode(root, u"a key count that does not match the tree");
}

}  // namespace kr
