/*
 * Allocates variable-sized segments in the data blocks of a table file and tracks which blocks
 * still have room. Management blocks, chained from the file header, record a data block number and
 * its room per entry; the first use loads them into memory, where a map finds an entry by block
 * number and a binary max-heap ranks entries by room. An allocation takes the top-ranked block or
 * a new one and lets the block heap carve out the segment. The block heap then reports the block's
 * new state through its change event, which updates tables and management blocks together. That
 * event carries no transaction, so heCurrentTrans must be set before the block heap changes
 * anything.
 */
#include "engine/storage/cached_heap.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"
#include "platform/format.h"

namespace kr {

namespace {

constexpr TkrBlockSignature kDataSignature{{'K', 'R', 'H', 'D'}};
constexpr TkrBlockSignature kManagementSignature{{'K', 'R', 'H', 'M'}};
// Layout of a management block behind its first 16 bytes: the next block's number in 16 to 19, the
// entry count in 20 and 21, then entries of a 4-byte block number and a 2-byte room. Entry 2 thus
// starts at 22 + 6 * 2 = 34 and has its room at 38.
constexpr uint32_t kMgmtNext = 16;
constexpr uint32_t kMgmtCount = 20;
constexpr uint32_t kMgmtEntries = 22;
constexpr uint32_t kEntrySize = 6;

// Pieces without data count as well, since they reserve space in the segment.
uint32_t TotalSize(std::span<const TkrHeapPiece> aPieces) noexcept {
    uint32_t total = 0;
    for (const TkrHeapPiece& p : aPieces) total += p.Size;
    return total;
}

}  // namespace

// ---- base ----

namespace {
TkrSubEngineRegistry gHeapEngines;

void CheckHeapDescriptor(TkrDictionaryItem& aDescriptor) {
    TkrBaseHeapEngine::CheckValidDescriptor(aDescriptor);
}

std::unique_ptr<TkrBaseHeapEngine> MakeCachedHeap(const TkrBaseHeapDescriptor* aDescriptor,
                                                  TkrBlockAccess* aDataFile,
                                                  std::unique_ptr<TkrHeapHeaderHandler>&& aHandler) {
    return std::make_unique<TkrCachedHeapEngine>(aDescriptor, aDataFile, std::move(aHandler));
}
}  // namespace

// The base class has no Create function, so a descriptor that names it passes the lookup but can't
// yield an engine; CreateEngine treats that like an unknown name.
const TkrBaseHeapEngine::Class TkrBaseHeapEngine::ClassInfo{
    {u"TkrBaseHeapEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseHeapEngine::GetList, nullptr,
     &CheckHeapDescriptor},
    nullptr};
const TkrBaseHeapEngine::Class TkrCachedHeapEngine::ClassInfo{
    {u"TkrCachedHeapEngine", &TkrBaseHeapEngine::ClassInfo, &TkrBaseHeapEngine::GetList, nullptr,
     &CheckHeapDescriptor},
    &MakeCachedHeap};

TkrSubEngineRegistry* TkrBaseHeapEngine::GetList() { return &gHeapEngines; }

// A null descriptor gives a null engine rather than an error. The handler is handed on to the
// engine built, which owns it from then on.
std::unique_ptr<TkrBaseHeapEngine> TkrBaseHeapEngine::CreateEngine(
    const TkrBaseHeapDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
    std::unique_ptr<TkrHeapHeaderHandler> aHandler) {
    if (aDescriptor == nullptr) return nullptr;
    // The downcast holds only while the classes found through this ClassInfo are Class objects, so
    // a heap engine must register with a Class and not with a bare TkrSubEngineClass.
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(aDescriptor->HeapEngine()));
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseHeapEngineException>(u"Heap", aDescriptor->HeapEngine());
    return cls->Create(aDescriptor, aDataFile, std::move(aHandler));
}

// The heap itself demands just a block heap descriptor; what that one contains is checked by the
// block heap's own classes.
void TkrBaseHeapEngine::CheckValidDescriptor(TkrDictionaryItem& aDescriptor) {
    const auto& heap = static_cast<const TkrBaseHeapDescriptor&>(aDescriptor);
    if (heap.BlockHeapDescriptor() == nullptr)
        throw EkrBaseHeapEngineException(DBIERR_INVALIDDESC, u"A block heap descriptor is required");
    TkrBaseBlockHeapEngine::CheckValidBaseFromDescriptor(heap.BlockHeapDescriptor());
}

// Looks up the engine class that the descriptor names and runs that class's check, which may
// differ from the one above. Null passes, as there is nothing to check.
void TkrBaseHeapEngine::CheckValidBaseFromDescriptor(const TkrBaseHeapDescriptor* aDescriptor) {
    if (aDescriptor == nullptr) return;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor->HeapEngine());
    if (cls == nullptr) krRaiseUnknownEngine<EkrBaseHeapEngineException>(u"Heap", aDescriptor->HeapEngine());
    if (cls->CheckValidDescriptor != nullptr)
        cls->CheckValidDescriptor(*const_cast<TkrBaseHeapDescriptor*>(aDescriptor));
}

TkrBaseHeapEngine::TkrBaseHeapEngine(const TkrBaseHeapDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                                     std::unique_ptr<TkrHeapHeaderHandler> aHandler)
    : bheDataFile(aDataFile), bheHeaderHandler(std::move(aHandler)) {
    if (bheDataFile == nullptr || !bheHeaderHandler) krAssertionFailure(u"krseHeap", __LINE__);
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
    bseTableVersion = aDataFile->_File()->fiKorvidVersion;
    // The handler belongs to this engine and gets a pointer back to it, so the pointer is good for
    // as long as the engine keeps the handler.
    bheHeaderHandler->hhhEngine = this;
    bheBlockHeapEngine = TkrBaseBlockHeapEngine::CreateEngine(
        aDescriptor != nullptr ? aDescriptor->BlockHeapDescriptor() : nullptr, aDataFile->fiBlockSizeBytes(),
        bheHeaderHandler->BlockHeaderSize(), bseTableVersion);
}

// Doesn't return: callers rely on the throw and carry on below the call as if the condition had
// been ruled out.
void TkrBaseHeapEngine::RaiseBlock(uint32_t aCode, std::u16string_view aText, TkrBlockNumber aBlock) const {
    const std::u16string name = bheDataFile->fiName();
    throw EkrCachedHeapEngineException(aCode, std::u16string(aText) + u" [%s, block %d]", {name, aBlock});
}

// ---- cached heap ----

TkrCachedHeapEngine::TkrCachedHeapEngine(const TkrBaseHeapDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                                         std::unique_ptr<TkrHeapHeaderHandler> aHandler)
    : TkrBaseHeapEngine(aDescriptor, aDataFile, std::move(aHandler)),
      heMaxEntries(static_cast<uint16_t>((aDataFile->fiBlockSizeBytes() - kMgmtEntries) / kEntrySize)) {
    // From here on, changes the block heap reports arrive in RoomChanged, which keeps the tables
    // and management blocks in step.
    bheBlockHeapEngine->SetOnChanged(&TkrCachedHeapEngine::OnBlockHeapChanged, this);
}

TkrCachedHeapEngine::~TkrCachedHeapEngine() = default;

TkrBlockSignature TkrCachedHeapEngine::SigDataBlock() const { return kDataSignature; }

// Drops the in-memory tables only; the blocks in the file stay as they are and EnsureLoaded reads
// them again on the next use. The map and the ranking must go together, because ranked items point
// into the map.
void TkrCachedHeapEngine::Unload() noexcept {
    heManagmentBlocks.clear();
    heByBlockNumber.clear();
    heRanked.clear();
    heFirstNonFullIndex = UINT32_MAX;
    heManagmentBlocksLoaded = false;
}

// The tables may hold changes that the transaction is undoing in the blocks, so they are dropped
// and read anew. A rollback of a transaction other than the last one recorded leaves them in
// place.
void TkrCachedHeapEngine::Rollback(TkrBaseTransaction* aTrans) {
    if (aTrans == heCurrentTrans) Unload();
}

// The one way in which this engine reads its existing blocks: the number is checked before the
// read, and the signature and the number stored in the block after it. A wrong reference therefore
// raises an error before any heap code interprets the bytes as a data or management block.
TkrHeldBlock TkrCachedHeapEngine::FetchOwnBlock(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                                bool aMarkDirty, const TkrBlockSignature& aSignature) {
    if (!bheDataFile->ValidBlock(aBlock, aTrans))
        RaiseBlock(DBIERR_KR_BADBLOCKNR, u"Block number is either < 0, or >= number of blocks in file",
                   aBlock);
    TkrHeldBlock held;
    held.PointerSlot() = bheDataFile->GetBlock(aTrans, aBlock, bseID, aMarkDirty, held.ReleaseSlot());
    if (!krHasSignature(held.Get(), aSignature) || krBlockNumberOf(held.Get()) != aBlock)
        RaiseBlock(DBIERR_KR_BADHEAPBLOCK, u"Block just read from file is not a valid heap block", aBlock);
    return held;
}

// Fetches a data block for an allocation of aSegmentSize bytes. Outside a nested level a plain
// dirty fetch is enough; within one, the byte ranges about to change are declared to the
// transaction.
TkrHeldBlock TkrCachedHeapEngine::FetchForAlloc(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                                uint16_t aSegmentSize) {
    if (aTrans == nullptr || !aTrans->InNestedLevel())
        return FetchOwnBlock(aTrans, aBlock, true, kDataSignature);
    // Fetched declaring nothing: the ranges are known once the block is seen, and declared before any
    // byte of it changes.
    TkrHeldBlock held;
    {
        // The inner scope ends the empty declaration before the real ranges are declared below.
        const TkrBlockChangeRanges nothing{};
        const TkrDeclaredBlockChange declared(aTrans, nothing);
        held = FetchOwnBlock(aTrans, aBlock, true, kDataSignature);
    }
    TkrBlockChangeRanges ranges;
    const bool known = bheBlockHeapEngine->AllocRanges(held.Bytes(), aSegmentSize, ranges);
    // A null pointer is passed when the block heap can't name the ranges in advance. This has to
    // come before AllocSegment touches the block.
    aTrans->DeclareHeldChange(held, known ? &ranges : nullptr);
    return held;
}

TkrHeldBlock TkrCachedHeapEngine::FetchManagementForChange(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                                           const TkrBlockChangeRanges& aRanges) {
    // The declaration must be alive during the fetch, so the object stays in scope until the
    // return expression has been evaluated. Outside a nested level it gets a null transaction.
    const TkrDeclaredBlockChange declared(aTrans != nullptr && aTrans->InNestedLevel() ? aTrans : nullptr,
                                          aRanges);
    return FetchOwnBlock(aTrans, aBlock, true, kManagementSignature);
}

TkrHeldBlock TkrCachedHeapEngine::ReadBlockHeap(TkrBaseTransaction* aTrans, TkrBlockNumber aBlockNumber,
                                                bool aMarkDirty) {
    return FetchOwnBlock(aTrans, aBlockNumber, aMarkDirty, kDataSignature);
}

// Linear scan for the first management block with a spare entry; UINT32_MAX stands for none found.
void TkrCachedHeapEngine::RecomputeFirstNonFull() noexcept {
    heFirstNonFullIndex = UINT32_MAX;
    for (uint32_t i = 0; i < heManagmentBlocks.size(); ++i)
        if (heManagmentBlocks[i].Entries.size() < heMaxEntries) {
            heFirstNonFullIndex = i;
            return;
        }
}

// Reads the management chain once and builds the block list, the map and the ranking from it. It
// either completes or leaves the tables empty and throws, so that no later call works with half a
// chain. Methods that use the tables call it first.
void TkrCachedHeapEngine::EnsureLoaded(TkrBaseTransaction* aTrans) {
    if (heManagmentBlocksLoaded) return;
    Unload();
    try {
        std::unique_ptr<TkrBaseFileHeaderAccess> header = bheDataFile->HeaderAccess(aTrans, false);
        TkrBlockNumber block = bheHeaderHandler->GetFirstManagementBlock(*header);
        // Header access is given up before the chain is walked; only the first block number is
        // needed from it.
        header.reset();
        const TkrBaseFile* file = bheDataFile->_File();
        const uint32_t limit = file->ChainStepLimit();
        while (block != 0) {
            // A chain that points back into itself would never reach 0, so the number of blocks
            // read is capped at the file's step limit.
            if (heManagmentBlocks.size() >= limit)
                RaiseBlock(DBIERR_FILECORRUPT, u"The heap management chain loops", block);
            TkrHeldBlock held = FetchOwnBlock(aTrans, block, false, kManagementSignature);
            const uint8_t* b = held.Bytes();
            const uint32_t count = krGetU16(b, kMgmtCount);
            // Checked before the entries are read, because a larger count would lead past the end
            // of the block.
            if (count > heMaxEntries)
                RaiseBlock(DBIERR_FILECORRUPT, u"Heap management block has too many entries", block);
            ManagementBlock m{block, {}};
            m.Entries.reserve(count);
            // The position this block will take when it is pushed after its entries; the locations
            // stored in the map refer to it already.
            const auto index = static_cast<uint32_t>(heManagmentBlocks.size());
            for (uint32_t i = 0; i < count; ++i) {
                const Entry e{krGetU32(b, kMgmtEntries + kEntrySize * i),
                              krGetU16(b, kMgmtEntries + kEntrySize * i + 4)};
                // The rank of 0 is a placeholder that RankAdd replaces. A failed emplace means the
                // block number was seen before, in this or an earlier management block; two
                // entries for one block would let its room be counted twice.
                const auto placed = heByBlockNumber.emplace(e.Block, Location{index, i, 0});
                if (e.Block == 0 || !placed.second)
                    RaiseBlock(DBIERR_FILECORRUPT, u"Heap management block records a data block twice",
                               block);
                RankAdd(e.FreeSpace, e.Block, placed.first->second);
                m.Entries.push_back(e);
            }
            heManagmentBlocks.push_back(std::move(m));
            block = krGetU32(b, kMgmtNext);
        }
    } catch (...) {
        Unload();
        throw;
    }
    RecomputeFirstNonFull();
    heManagmentBlocksLoaded = true;
}

// The entry with the most room, or null if no block has an entry. The pointer goes into a vector
// that RoomChanged alters, so it must not be used after the block heap has changed a block.
const TkrCachedHeapEngine::Entry* TkrCachedHeapEngine::Best() const noexcept {
    if (heRanked.empty()) return nullptr;
    const Location& at = *heRanked.front().Where;
    return &heManagmentBlocks[at.Management].Entries[at.Index];
}

namespace {
// Orders by room, and by block number where the room is equal: {100, block 5} ranks below {100,
// block 9}. Block numbers are unique in the tables, so no two items tie and the choice of block
// doesn't depend on the order of insertion.
template <typename T>
bool RanksBelow(const T& aLeft, const T& aRight) noexcept {
    return aLeft.FreeSpace < aRight.FreeSpace ||
           (aLeft.FreeSpace == aRight.FreeSpace && aLeft.Block < aRight.Block);
}
}  // namespace

// Moves the item at aAt towards the top until its parent no longer ranks below it. With rooms 50,
// 30, 40 and a new 45 at index 3, the parent at (3 - 1) / 2 = 1 holds 30 and moves down to 3; the
// next parent, 50, stays, and 45 lands at 1.
void TkrCachedHeapEngine::RankSiftUp(uint32_t aAt) noexcept {
    const Ranked item = heRanked[aAt];
    while (aAt > 0) {
        const uint32_t parent = (aAt - 1) / 2;
        if (!RanksBelow(heRanked[parent], item)) break;
        heRanked[aAt] = heRanked[parent];
        // Each moved item's Location must learn its new index, or RankChange and RankRemove would
        // later act on another block's item.
        heRanked[aAt].Where->Rank = aAt;
        aAt = parent;
    }
    heRanked[aAt] = item;
    item.Where->Rank = aAt;
}

// Moves the item towards the leaves, each time lifting the higher-ranked child. With rooms 10, 45,
// 40, 30 the 10 at the top gives way to 45, then to 30, which leaves 45, 30, 40, 10.
void TkrCachedHeapEngine::RankSiftDown(uint32_t aAt) noexcept {
    const Ranked item = heRanked[aAt];
    const auto size = static_cast<uint32_t>(heRanked.size());
    for (;;) {
        uint32_t child = 2 * aAt + 1;
        if (child >= size) break;
        // The larger of the two children has to go up, since it becomes the parent of the other
        // one.
        if (child + 1 < size && RanksBelow(heRanked[child], heRanked[child + 1])) ++child;
        if (!RanksBelow(item, heRanked[child])) break;
        heRanked[aAt] = heRanked[child];
        heRanked[aAt].Where->Rank = aAt;
        aAt = child;
    }
    heRanked[aAt] = item;
    // Written even if the item hasn't moved: RankAdd and RankRemove count on the sift to set the
    // rank of the item they have just put in place.
    item.Where->Rank = aAt;
}

// The ranking keeps the address of aWhere, so it must be the value stored in the map and must not
// move while other entries are added or removed.
void TkrCachedHeapEngine::RankAdd(uint16_t aFreeSpace, TkrBlockNumber aBlock, Location& aWhere) {
    heRanked.push_back({aFreeSpace, aBlock, &aWhere});
    RankSiftUp(static_cast<uint32_t>(heRanked.size() - 1));
}

// More room can only raise an item and less can only lower it, so one direction is enough. With
// equal room the downward pass finds no higher child and leaves the item where it is.
void TkrCachedHeapEngine::RankChange(Location& aWhere, uint16_t aFreeSpace) noexcept {
    Ranked& item = heRanked[aWhere.Rank];
    const uint16_t old = item.FreeSpace;
    item.FreeSpace = aFreeSpace;
    if (aFreeSpace > old)
        RankSiftUp(aWhere.Rank);
    else
        RankSiftDown(aWhere.Rank);
}

// Fills the gap with the last item. It must run while aWhere is still in the map, as the rank is
// read from it.
void TkrCachedHeapEngine::RankRemove(const Location& aWhere) noexcept {
    const uint32_t at = aWhere.Rank;
    const auto last = static_cast<uint32_t>(heRanked.size() - 1);
    if (at != last) {
        heRanked[at] = heRanked[last];
        heRanked.pop_back();
        // The last item may come from another branch and outrank its new parent. With rooms 100,
        // 50, 90, 40, 45, 80, 85, removing the 40 at index 3 puts 85 below 50, so it has to go up;
        // otherwise it can only go down.
        if (at > 0 && RanksBelow(heRanked[(at - 1) / 2], heRanked[at]))
            RankSiftUp(at);
        else
            RankSiftDown(at);
    } else {
        heRanked.pop_back();
    }
}

// Gives -1 for a block without an entry, which covers both a block that isn't in this heap and one
// whose room is below krCutoffSize.
int32_t TkrCachedHeapEngine::RecordedFreeSpace(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock) {
    EnsureLoaded(aTrans);
    auto it = heByBlockNumber.find(aBlock);
    return it == heByBlockNumber.end()
               ? -1
               : heManagmentBlocks[it->second.Management].Entries[it->second.Index].FreeSpace;
}

std::vector<TkrBlockNumber> TkrCachedHeapEngine::ManagementBlocks(TkrBaseTransaction* aTrans) {
    EnsureLoaded(aTrans);
    std::vector<TkrBlockNumber> numbers;
    for (const ManagementBlock& m : heManagmentBlocks) numbers.push_back(m.Number);
    return numbers;
}

// Makes a formatted, empty data block. It gets no management entry here by an explicit step; the
// entry comes when the block heap reports a change that leaves enough room.
TkrHeldBlock TkrCachedHeapEngine::NewDataBlock(TkrBaseTransaction* aTrans) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bheDataFile->HeaderAccess(aTrans, true);
    TkrHeldBlock held;
    held.PointerSlot() = header->GetNewBlock(aTrans, bseID, held.ReleaseSlot());
    try {
        krPutSignature(held.Get(), kDataSignature);
        const uint16_t h = bheHeaderHandler->BlockHeaderSize();
        // Clearing starts at 16 so that the bytes before it, with the signature just written,
        // survive. What follows up to the header size is the part the header handler may fill in
        // BlockAdded.
        std::memset(held.Bytes() + 16, 0, h - 16u);
        bheBlockHeapEngine->InitBlock(held.Bytes());
        bheHeaderHandler->BlockAdded(aTrans, *header, held.Bytes());
    } catch (...) {
        // Without this a failure in the setup would leave a block allocated that no structure of
        // the heap refers to.
        header->DeleteBlock(aTrans, held.Get());
        throw;
    }
    return held;
}

namespace {

// The block heap's change of a block made or changed outside the cache, kept for the heap's management
// blocks until the store's lock (a leaf) is let go: the heap's own event is off meanwhile.
struct TkrHeapChangeSeen {
    bool Seen = false;
    uint16_t SegmentCount = 0;
    uint16_t FreeSpace = 0;
    uint16_t Recoverable = 0;
    static void Record(void* aContext, uint8_t*, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                       uint16_t aRecoverableSpace) {
        auto& seen = *static_cast<TkrHeapChangeSeen*>(aContext);
        // Each report overwrites the one before, so after several changes in one callback, such as
        // InitBlock followed by AllocSegment, the last and current state remains.
        seen = {true, aSegmentCount, aFreeSpaceSize, aRecoverableSpace};
    }
    uint32_t Free() const noexcept { return uint32_t{FreeSpace} + Recoverable; }
};

// Points the block heap's change event at aSeen while it lives.
class TkrHeapChangeCapture {
  public:
    TkrHeapChangeCapture(TkrBaseBlockHeapEngine& aHeap, TkrHeapChangeSeen& aSeen,
                         TkrBlockHeapChangedEvent aOwnEvent, void* aOwner) noexcept
        : hcHeap(aHeap), hcOwnEvent(aOwnEvent), hcOwner(aOwner) {
        hcHeap.SetOnChanged(&TkrHeapChangeSeen::Record, &aSeen);
    }
    ~TkrHeapChangeCapture() { hcHeap.SetOnChanged(hcOwnEvent, hcOwner); }
    TkrHeapChangeCapture(const TkrHeapChangeCapture&) = delete;
    TkrHeapChangeCapture& operator=(const TkrHeapChangeCapture&) = delete;

  private:
    TkrBaseBlockHeapEngine& hcHeap;
    TkrBlockHeapChangedEvent hcOwnEvent;
    void* hcOwner;
};

}  // namespace

// Builds a new block that already holds the one segment, directly in the store where possible. A
// result of 0 means that nothing was allocated. aHeader is opened on demand and may still be open
// on return, which lets a caller pass it in again for the next block.
int64_t TkrCachedHeapEngine::AllocNewBlockOutsideCache(TkrBaseTransaction* aTrans,
                                                       std::span<const TkrHeapPiece> aPieces, uint16_t aSize,
                                                       std::unique_ptr<TkrBaseFileHeaderAccess>& aHeader) {
    TkrBaseFile* file = bheDataFile->baFile;
    TkrBufferManager* bm = file->fiBufMgr;
    // BlockAdded isn't called on this path, so it is open only to handlers for which that call
    // would change nothing.
    if (aSize == 0 || aSize > bheBlockHeapEngine->MaxSegmentSize() ||
        !bheHeaderHandler->BlockAddedChangesNothing() || bm->InPlaceBlocksFor(file, aTrans) == nullptr)
        return 0;
    heCurrentTrans = aTrans;
    EnsureLoaded(aTrans);
    if (!aHeader) aHeader = bheDataFile->HeaderAccess(aTrans, true);
    uint32_t ownerAt = 0;
    const TkrBlockNumber number = aHeader->AppendBlockOutsideCache(aTrans, ownerAt);
    if (number == 0) return 0;
    struct Build {
        TkrCachedHeapEngine* Engine;
        std::span<const TkrHeapPiece> Pieces;
        TkrBlockNumber Number;
        TkrLSN LSN;
        uint32_t OwnerAt;
        int32_t Owner;
        uint16_t Size;
        uint32_t Segment = 0;
        TkrHeapChangeSeen Change;
    } build{this, aPieces, number, aTrans->LSN(), ownerAt, bseID, aSize, 0, {}};
    const auto make = [](void* aContext, uint8_t* aBlock) {
        Build& b = *static_cast<Build*>(aContext);
        TkrCachedHeapEngine& engine = *b.Engine;
        const uint32_t usable = engine.bheDataFile->fiBlockSizeBytes();
        const uint32_t bytes = engine.bheDataFile->baFile->BlockBytes();
        // The header, and the block's end (its directory's neighbours, the owner ID), are cleared; the
        // block heap and the segment's bytes write the rest (a free chunk past a segment that does not fill
        // the block keeps the bytes the run held: they belong to no segment).
        const uint16_t h = engine.bheHeaderHandler->BlockHeaderSize();
        std::memset(aBlock, 0, h);
        const uint32_t tail = std::min<uint32_t>(usable, 64);
        // Clears the last 64 usable bytes and whatever lies between the usable size and the full
        // block. With 4080 usable of 4096 bytes it starts at 4016 and clears 4096 - 4016 = 80
        // bytes.
        std::memset(aBlock + usable - tail, 0, bytes - (usable - tail));
        krPutSignature(aBlock, kDataSignature);
        krPutU32(aBlock, krBlockHeaderNumberOffset, b.Number);
        krSetBlockLSN(aBlock, b.LSN);
        // An offset of 0 means there is no owner ID to write. The write must follow the clearing
        // above, which can cover this position.
        if (b.OwnerAt != 0) krPutI32(aBlock, b.OwnerAt, b.Owner);
        // Under the store's lock, which is a leaf: the block heap's change is kept, and recorded in the
        // management blocks after.
        TkrBaseBlockHeapEngine& heap = *engine.bheBlockHeapEngine;
        const TkrHeapChangeCapture capture(heap, b.Change, &TkrCachedHeapEngine::OnBlockHeapChanged, &engine);
        heap.InitBlock(aBlock);
        uint8_t* data = heap.AllocSegment(aBlock, b.Size, b.Segment);
        if (data != nullptr) engine.Copy(data, b.Size, b.Pieces, nullptr, 0);
    };
    if (!bm->BuildInPlaceBlock(file, aTrans, number, make, &build)) {
        // An object for the number still stands in the cache: the block is an ordinary new copy.
        TkrHeldBlock held;
        // The same build function fills the cached copy, so both routes give the same header,
        // segment and recorded change.
        held.PointerSlot() = bm->AddBlock(file, aTrans, number, held.ReleaseSlot());
        make(&build, held.Bytes());
    }
    // A segment number of 0 means that the allocation failed. That can't be excused by a full
    // block, since the size was checked against MaxSegmentSize and the block is new.
    if (build.Segment == 0 || !build.Change.Seen) krAssertionFailure(u"krseHeap", __LINE__);
    RecordOutsideChange(aTrans, number, build.Change.SegmentCount, build.Change.Free(), aHeader);
    return krMakeHeapRef(number, build.Segment);
}

// Grows a segment in place at its end and returns the new size, or 0 if nothing was changed. The
// result can be less than aOldSize + aLen, so the caller has to work out how many bytes were
// taken.
uint16_t TkrCachedHeapEngine::AppendOutsideCache(TkrBaseTransaction* aTrans, int64_t aRef, uint16_t aOldSize,
                                                 uint8_t aFirst, const void* aBytes, uint32_t aLen) {
    TkrBaseFile* file = bheDataFile->baFile;
    const uint32_t room = bheBlockHeapEngine->MaxSegmentSize();
    if (aTrans == nullptr || aOldSize == 0 || aLen == 0 || aOldSize >= room) return 0;
    struct Append {
        TkrCachedHeapEngine* Engine;
        uint32_t Segment;
        uint16_t OldSize;
        uint8_t First;
        const void* Bytes;
        uint16_t NewSize;
        bool Done = false;
        TkrHeapChangeSeen Change;
    } append{this,     krHeapRefSegment(aRef),
             aOldSize, aFirst,
             aBytes,   static_cast<uint16_t>(std::min<uint32_t>(room, uint32_t{aOldSize} + aLen)),
             false,    {}};
    const auto change = [](void* aContext, uint8_t* aBlock) {
        Append& a = *static_cast<Append*>(aContext);
        TkrCachedHeapEngine& engine = *a.Engine;
        TkrBaseBlockHeapEngine& heap = *engine.bheBlockHeapEngine;
        const TkrHeapChangeCapture capture(heap, a.Change, &TkrCachedHeapEngine::OnBlockHeapChanged, &engine);
        // Only the segment as the caller knows it; anything else is left to the ordinary path's checks.
        uint16_t size = 0;
        const uint8_t* data = heap.GetSegment(aBlock, a.Segment, size);
        // Size and first byte must both match what the caller expects; a mismatch returns with
        // Done still false, before anything in the block is changed.
        if (size != a.OldSize || data[0] != a.First) return;
        uint8_t* grown = heap.ReAllocSegment(aBlock, a.NewSize, a.Segment);
        if (grown == nullptr) return;
        std::memcpy(grown + a.OldSize, a.Bytes, a.NewSize - a.OldSize);
        a.Done = true;
    };
    heCurrentTrans = aTrans;
    EnsureLoaded(aTrans);
    const TkrBlockNumber number = krHeapRefBlock(aRef);
    // Two separate refusals: the buffer manager may not offer the block for a change in place, or
    // the callback may have run and declined.
    if (!file->fiBufMgr->ChangeInPlaceBlock(file, aTrans, number, change, &append) || !append.Done) return 0;
    if (!append.Change.Seen) krAssertionFailure(u"krseHeap", __LINE__);
    std::unique_ptr<TkrBaseFileHeaderAccess> none;
    RecordOutsideChange(aTrans, number, append.Change.SegmentCount, append.Change.Free(), none);
    return append.NewSize;
}

void TkrCachedHeapEngine::RecordOutsideChange(TkrBaseTransaction* aTrans, TkrBlockNumber aNumber,
                                              uint16_t aSegmentCount, uint32_t aFree,
                                              std::unique_ptr<TkrBaseFileHeaderAccess>& aHeader) {
    // A block made or grown outside the cache holds a segment: it is never freed here.
    if (aSegmentCount == 0) krAssertionFailure(u"krseHeap", __LINE__);
    heCurrentTrans = aTrans;
    // A block left with too little room for an entry, that had none, changes nothing in the management
    // blocks; any other change may need a new management block, which takes the header access.
    if (aFree < krCutoffSize && !heByBlockNumber.contains(aNumber)) return;
    aHeader.reset();
    // The null block pointer is allowed because RoomChanged uses it only to free a block whose
    // segment count is 0, which the assertion above rules out.
    RoomChanged(aNumber, aSegmentCount, aFree, nullptr);
}

// The handler is told first, while the block's contents are still there for it to read.
void TkrCachedHeapEngine::FreeDataBlock(TkrBaseTransaction* aTrans, uint8_t* aBlock) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bheDataFile->HeaderAccess(aTrans, true);
    bheHeaderHandler->BlockRemoved(aTrans, *header, aBlock);
    header->DeleteBlock(aTrans, aBlock);
}

// Appends an empty management block to the chain and returns its index. The tables are extended
// only after the file side has succeeded, so a failure leaves them as they were.
uint32_t TkrCachedHeapEngine::NewManagementBlock(TkrBaseTransaction* aTrans) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bheDataFile->HeaderAccess(aTrans, true);
    TkrHeldBlock held;
    held.PointerSlot() = header->GetNewBlock(aTrans, bseID, held.ReleaseSlot());
    const TkrBlockNumber number = krBlockNumberOf(held.Get());
    try {
        krPutSignature(held.Get(), kManagementSignature);
        // Zeroing sets both the next number and the count to 0, which makes the block a valid
        // empty end of the chain.
        std::memset(held.Bytes() + 16, 0, bheDataFile->fiBlockSizeBytes() - 16u);
        if (!heManagmentBlocks.empty()) {
            const TkrBlockNumber last = heManagmentBlocks.back().Number;
            TkrHeldBlock previous = FetchOwnBlock(aTrans, last, true, kManagementSignature);
            // The tables say that this is the last block, so a successor here means that the file
            // and the tables disagree; linking over it would cut off the rest of the chain.
            if (krGetU32(previous.Get(), kMgmtNext) != 0)
                RaiseBlock(DBIERR_FILECORRUPT, u"The last heap management block has a successor", last);
            krPutU32(previous.Get(), kMgmtNext, number);
        } else {
            // Likewise, empty tables must go with an empty chain in the header, or the chain that
            // exists would be lost.
            if (bheHeaderHandler->GetFirstManagementBlock(*header) != 0)
                throw EkrCachedHeapEngineException(DBIERR_HEADERCORRUPT);
            bheHeaderHandler->SetFirstManagementBlock(*header, number);
        }
    } catch (...) {
        header->DeleteBlock(aTrans, held.Get());
        throw;
    }
    heManagmentBlocks.push_back({number, {}});
    const auto index = static_cast<uint32_t>(heManagmentBlocks.size() - 1);
    if (index < heFirstNonFullIndex) heFirstNonFullIndex = index;
    return index;
}

// Deletes empty blocks from the end of the chain only; an empty one in the middle stays linked and
// its entries can be filled again. The new end gets a next number of 0, or the header does if no
// block is left.
void TkrCachedHeapEngine::FreeTrailingManagementBlocks(TkrBaseTransaction* aTrans) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bheDataFile->HeaderAccess(aTrans, true);
    bool freed = false;
    while (!heManagmentBlocks.empty() && heManagmentBlocks.back().Entries.empty()) {
        TkrHeldBlock held =
            FetchOwnBlock(aTrans, heManagmentBlocks.back().Number, true, kManagementSignature);
        header->DeleteBlock(aTrans, held.Get());
        heManagmentBlocks.pop_back();
        freed = true;
    }
    if (freed) {
        if (!heManagmentBlocks.empty()) {
            TkrHeldBlock last =
                FetchOwnBlock(aTrans, heManagmentBlocks.back().Number, true, kManagementSignature);
            krPutU32(last.Get(), kMgmtNext, 0);
        } else {
            bheHeaderHandler->SetFirstManagementBlock(*header, 0);
        }
    }
    // The index may have pointed at a block that has just been removed.
    if (heFirstNonFullIndex != UINT32_MAX && heFirstNonFullIndex >= heManagmentBlocks.size())
        heFirstNonFullIndex = UINT32_MAX;
}

void TkrCachedHeapEngine::OnBlockHeapChanged(void* aContext, uint8_t* aBlock, uint16_t aSegmentCount,
                                             uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace) {
    static_cast<TkrCachedHeapEngine*>(aContext)->BlockHeapChanged(aBlock, aSegmentCount, aFreeSpaceSize,
                                                                  aRecoverableSpace);
}

void TkrCachedHeapEngine::BlockHeapChanged(uint8_t* aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                           uint16_t aRecoverableSpace) {
    RoomChanged(krBlockNumberOf(aBlock), aSegmentCount,
                static_cast<uint32_t>(aFreeSpaceSize) + aRecoverableSpace, aBlock);
}

// Brings the management entry of a data block in line with its state. A block has an entry only
// while it holds a segment and has at least krCutoffSize bytes of room, so the cases are: update,
// remove, add, or nothing. A segment count of 0 also deletes the data block, for which aBlock must
// be given.
void TkrCachedHeapEngine::RoomChanged(TkrBlockNumber aNumber, uint16_t aSegmentCount, uint32_t aFree,
                                      uint8_t* aBlock) {
    TkrBaseTransaction* trans = heCurrentTrans;
    EnsureLoaded(trans);
    // An allocation changes the block with the most free space, which still heads the ranking.
    Location* where = nullptr;
    if (!heRanked.empty() && heRanked.front().Block == aNumber) {
        where = heRanked.front().Where;
    } else if (auto found = heByBlockNumber.find(aNumber); found != heByBlockNumber.end()) {
        where = &found->second;
    }
    if (where != nullptr) {
        // Copied because the map entry that where points to is erased further down, while the
        // position is still needed after that.
        const Location at = *where;
        ManagementBlock& m = heManagmentBlocks[at.Management];
        Entry& entry = m.Entries[at.Index];
        // With the room unchanged the management block needn't be fetched or dirtied. A count of 0
        // must go on regardless, as the block has to be freed.
        if (entry.FreeSpace == aFree && aSegmentCount != 0) return;
        // Only the entry's free space changes, or the count, the entry and the last one moved into it.
        const bool removes = aSegmentCount == 0 || aFree < krCutoffSize;
        const uint32_t entryAt = kMgmtEntries + kEntrySize * at.Index;
        const uint32_t lastAt = kMgmtEntries + kEntrySize * static_cast<uint32_t>(m.Entries.size() - 1);
        // The ranges must cover each byte written below. Removing entry 0 of 3 gives 20 to 22 for
        // the count, 22 to 28 for the entry and 34 to 40 for the last one.
        TkrBlockChangeRanges ranges;
        if (removes) {
            ranges.Add(kMgmtCount, kMgmtCount + 2);
            ranges.Add(entryAt, entryAt + kEntrySize);
            ranges.Add(lastAt, lastAt + kEntrySize);
        } else {
            ranges.Add(entryAt + 4, entryAt + 6);
        }
        TkrHeldBlock held = FetchManagementForChange(trans, m.Number, ranges);
        uint8_t* b = held.Bytes();
        // Compared before tables or block are altered, so a mismatch is reported with both still
        // in their earlier state.
        if (krGetU16(b, kMgmtCount) != m.Entries.size())
            RaiseBlock(DBIERR_FILECORRUPT, u"Heap management block disagrees with its table", m.Number);
        if (removes) {
            // The ranking goes first: it reads the rank from the map entry that the next line
            // destroys.
            RankRemove(*where);
            heByBlockNumber.erase(aNumber);
            const uint32_t last = static_cast<uint32_t>(m.Entries.size() - 1);
            // Entries are kept without gaps, so the last one takes the freed place, in the vector
            // and in the block alike. Removing index 0 of 3 moves entry 2 to 0 and clears bytes 34
            // to 39.
            if (at.Index != last) {
                const Entry moved = m.Entries[last];
                m.Entries[at.Index] = moved;
                std::memcpy(b + kMgmtEntries + kEntrySize * at.Index, b + kMgmtEntries + kEntrySize * last,
                            kEntrySize);
                // The moved entry's position changes but its rank doesn't, as the ranking is
                // ordered by room and block number and not by place in the management block.
                Location& movedAt = heByBlockNumber.at(moved.Block);
                movedAt.Management = at.Management;
                movedAt.Index = at.Index;
            }
            std::memset(b + kMgmtEntries + kEntrySize * last, 0, kEntrySize);
            m.Entries.pop_back();
            krPutU16(b, kMgmtCount, static_cast<uint16_t>(m.Entries.size()));
            // Let go before the calls below, which can fetch this same management block again in
            // order to delete it.
            held.Reset();
            if (aSegmentCount == 0) FreeDataBlock(trans, aBlock);
            // A block that filled up leaves its entry while the heap grows, and a new data block takes an
            // entry soon: an emptied last management block stays for it (rather than go and come back
            // with every block that fills). A freed data block gives the empty trailing ones back.
            if (aSegmentCount == 0 && heManagmentBlocks.back().Entries.empty())
                FreeTrailingManagementBlocks(trans);
            else if (at.Management < heFirstNonFullIndex)
                heFirstNonFullIndex = at.Management;
        } else {
            entry.FreeSpace = static_cast<uint16_t>(aFree);
            RankChange(*where, entry.FreeSpace);
            krPutU16(b, kMgmtEntries + kEntrySize * at.Index + 4, entry.FreeSpace);
        }
        return;
    }
    // A block with no entry, because it was too full or never had one, can still become empty and
    // must then be freed all the same.
    if (aSegmentCount == 0) {
        FreeDataBlock(trans, aBlock);
        if (!heManagmentBlocks.empty() && heManagmentBlocks.back().Entries.empty())
            FreeTrailingManagementBlocks(trans);
        return;
    }
    if (aFree < krCutoffSize) return;
    // NewManagementBlock extends heManagmentBlocks and may move its elements, so the reference to
    // the block is taken only afterwards.
    const uint32_t index =
        heFirstNonFullIndex != UINT32_MAX ? heFirstNonFullIndex : NewManagementBlock(trans);
    ManagementBlock& m = heManagmentBlocks[index];
    if (m.Entries.size() >= heMaxEntries) krAssertionFailure(u"krseHeap", __LINE__);
    // The ranking gets its space before the block is changed, so that RankAdd doesn't have to
    // allocate once the new entry has been written.
    if (heRanked.size() == heRanked.capacity()) heRanked.reserve(2 * heRanked.size() + 16);
    const uint32_t newAt = kMgmtEntries + kEntrySize * static_cast<uint32_t>(m.Entries.size());
    TkrBlockChangeRanges ranges;
    ranges.Add(kMgmtCount, kMgmtCount + 2);
    ranges.Add(newAt, newAt + kEntrySize);
    TkrHeldBlock held = FetchManagementForChange(trans, m.Number, ranges);
    uint8_t* b = held.Bytes();
    if (krGetU16(b, kMgmtCount) != m.Entries.size())
        RaiseBlock(DBIERR_FILECORRUPT, u"Heap management block disagrees with its table", m.Number);
    const auto at = static_cast<uint32_t>(m.Entries.size());
    m.Entries.push_back({aNumber, static_cast<uint16_t>(aFree)});
    krPutU32(b, kMgmtEntries + kEntrySize * at, aNumber);
    krPutU16(b, kMgmtEntries + kEntrySize * at + 4, static_cast<uint16_t>(aFree));
    krPutU16(b, kMgmtCount, static_cast<uint16_t>(at + 1));
    const auto placed = heByBlockNumber.insert_or_assign(aNumber, Location{index, at, 0});
    RankAdd(static_cast<uint16_t>(aFree), aNumber, placed.first->second);
    // The block that was just filled can't take the next entry. The scan is needed only in this
    // case; otherwise the index still names a block with a spare entry.
    if (m.Entries.size() >= heMaxEntries) RecomputeFirstNonFull();
}

// Lays the pieces end to end, cut off at aSize. A piece without data takes the old bytes from the
// same offset, or leaves the target alone. With aSize 10, 6 old bytes and pieces of 8 (no data)
// and 4, old bytes go to 0 to 5, bytes 6 and 7 stay, and 2 bytes of the second piece go to 8 and
// 9.
void TkrCachedHeapEngine::Copy(uint8_t* aTarget, uint32_t aSize, std::span<const TkrHeapPiece> aPieces,
                               const uint8_t* aOld, uint32_t aOldSize) {
    uint32_t at = 0;
    for (const TkrHeapPiece& p : aPieces) {
        if (at >= aSize) break;
        const uint32_t n = std::min(p.Size, aSize - at);
        if (p.Data != nullptr)
            std::memcpy(aTarget + at, p.Data, n);
        else if (aOld != nullptr && at < aOldSize)
            std::memcpy(aTarget + at, aOld + at, std::min(n, aOldSize - at));
        at += n;
    }
}

// Stores all pieces in one segment or returns 0, which means that the total is 0 or larger than a
// block can hold. It never splits.
int64_t TkrCachedHeapEngine::AllocSegment(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces) {
    const uint32_t total = TotalSize(aPieces);
    if (total == 0) return 0;
    heCurrentTrans = aTrans;
    EnsureLoaded(aTrans);
    TkrHeldBlock held;
    // Looking at the top entry is enough: if the block with the most room can't take the segment,
    // none with an entry can.
    if (const Entry* best = Best(); best != nullptr && best->FreeSpace >= total)
        held = FetchForAlloc(aTrans, best->Block, static_cast<uint16_t>(total));
    else if (total <= bheBlockHeapEngine->MaxSegmentSize())
        held = NewDataBlock(aTrans);
    else
        return 0;
    const TkrBlockNumber number = krBlockNumberOf(held.Get());
    uint32_t segment = 0;
    uint8_t* data = bheBlockHeapEngine->AllocSegment(held.Bytes(), static_cast<uint16_t>(total), segment);
    // The event updates the recorded room whenever the block heap reports a change, so a refusal
    // here means that entry and block contradict each other.
    if (data == nullptr)
        RaiseBlock(DBIERR_FILECORRUPT, u"Heap block has less room than its management entry says", number);
    Copy(data, total, aPieces, nullptr, 0);
    return krMakeHeapRef(number, segment);
}

// Places a segment of up to aWanted bytes and reports the size it got in aSize, which can be
// smaller; the caller has to store the rest elsewhere. Sizes are cut to a header plus whole items.
// Callers set heCurrentTrans and load the tables first.
int64_t TkrCachedHeapEngine::PlaceSegment(TkrBaseTransaction* aTrans, uint32_t aWanted, uint16_t aMinSize,
                                          bool aNoSplit, uint16_t aHeaderSize, uint16_t aItemSize,
                                          TkrBlockNumber aExcluded, std::span<const TkrHeapPiece> aPieces,
                                          const uint8_t* aOld, uint32_t aOldSize, uint16_t& aSize) {
    const uint32_t max = bheBlockHeapEngine->MaxSegmentSize();
    auto sizeFor = [&](uint32_t aBytes) {
        // Rounds down to whole items: with a header of 8 and items of 10, 45 bytes become 8 + 10 *
        // 3 = 38.
        return aHeaderSize + aItemSize * ((aBytes - aHeaderSize) / aItemSize);
    };
    TkrHeldBlock held;
    if (const Entry* best = Best();
        best != nullptr && aWanted <= max && best->Block != aExcluded && best->FreeSpace >= aMinSize) {
        // Accepts a part if splitting is allowed: with 208 bytes wanted, 95 free, a header of 8
        // and items of 10, aWanted becomes 95 and the segment 88. With aNoSplit the same case goes
        // to a new block.
        if (best->FreeSpace < aWanted && !aNoSplit) aWanted = best->FreeSpace;
        if (best->FreeSpace >= aWanted)
            held = FetchForAlloc(aTrans, best->Block, static_cast<uint16_t>(sizeFor(aWanted)));
    }
    if (!held && max >= aMinSize) {
        held = NewDataBlock(aTrans);
        // The limit of a single block applies even with aNoSplit, so a request above it is still
        // cut.
        aWanted = std::min(aWanted, max);
    }
    if (!held) return 0;
    const uint32_t size = sizeFor(aWanted);
    const TkrBlockNumber number = krBlockNumberOf(held.Get());
    uint32_t segment = 0;
    uint8_t* data = bheBlockHeapEngine->AllocSegment(held.Bytes(), static_cast<uint16_t>(size), segment);
    if (data == nullptr)
        RaiseBlock(DBIERR_FILECORRUPT, u"Heap block has less room than its management entry says", number);
    aSize = static_cast<uint16_t>(size);
    Copy(data, size, aPieces, aOld, aOldSize);
    return krMakeHeapRef(number, segment);
}

int64_t TkrCachedHeapEngine::AllocSegmentEx(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces,
                                            uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize,
                                            uint16_t aItemSize, bool aNoSplit) {
    aSize = 0;
    // The minimum has to hold the header and one item, or the rounding in PlaceSegment could yield
    // a segment without items.
    if (aItemSize == 0 || aMinSize < aHeaderSize + aItemSize) krAssertionFailure(u"krseHeap", __LINE__);
    heCurrentTrans = aTrans;
    EnsureLoaded(aTrans);
    return PlaceSegment(aTrans, std::max<uint32_t>(TotalSize(aPieces), aMinSize), aMinSize, aNoSplit,
                        aHeaderSize, aItemSize, 0, aPieces, nullptr, 0, aSize);
}

// Resizes a segment, in its block if that works, otherwise by moving it, and returns its
// reference, which may be new. On 0 the old segment is left as it was.
int64_t TkrCachedHeapEngine::ReAllocSegmentEx(TkrBaseTransaction* aTrans, uint8_t* aBlock, uint32_t aSegment,
                                              std::span<const TkrHeapPiece> aPieces, uint16_t aMinSize,
                                              uint16_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                                              bool aNoSplit) {
    aSize = 0;
    const uint32_t wanted = std::max<uint32_t>(TotalSize(aPieces), aMinSize);
    // The wanted size must be a header plus whole items, so that rounding takes bytes off only
    // where a limit forces it to.
    if (aItemSize == 0 || wanted < aHeaderSize || (wanted - aHeaderSize) % aItemSize != 0)
        krAssertionFailure(u"krseHeap", __LINE__);
    heCurrentTrans = aTrans;
    EnsureLoaded(aTrans);
    const TkrBlockNumber oldNumber = krBlockNumberOf(aBlock);
    // In place first; pieces without data keep their bytes where they are.
    const uint32_t inPlace = std::min<uint32_t>(wanted, bheBlockHeapEngine->MaxSegmentSize());
    // With a limit of 4000, a header of 8, items of 10 and 5008 wanted, this gives 8 + 10 * 399 =
    // 3998. aSize tells the caller that less than the whole was stored.
    const uint32_t size = aHeaderSize + aItemSize * ((inPlace - aHeaderSize) / aItemSize);
    if (uint8_t* data = bheBlockHeapEngine->ReAllocSegment(aBlock, static_cast<uint16_t>(size), aSegment)) {
        aSize = static_cast<uint16_t>(size);
        Copy(data, size, aPieces, nullptr, 0);
        return krMakeHeapRef(oldNumber, aSegment);
    }
    // Elsewhere (never in the old block, whose compaction would move the old bytes); the old one goes.
    uint16_t oldSize = 0;
    const uint8_t* old = bheBlockHeapEngine->GetSegment(aBlock, aSegment, oldSize);
    const int64_t ref = PlaceSegment(aTrans, wanted, aMinSize, aNoSplit, aHeaderSize, aItemSize, oldNumber,
                                     aPieces, old, oldSize, aSize);
    // Freed only after the copy, because pieces without data are filled from the old bytes. If
    // this was the block's last segment, a reported count of 0 makes RoomChanged delete aBlock
    // too.
    if (ref != 0) bheBlockHeapEngine->FreeSegment(aBlock, aSegment);
    return ref;
}

// The pointer returned goes into the block that aBlock holds, so the caller must keep aBlock for
// as long as it uses the segment.
uint8_t* TkrCachedHeapEngine::GetSegment(TkrBaseTransaction* aTrans, int64_t aHeapRef, bool aMarkDirty,
                                         uint16_t& aSegmentSize, TkrHeldBlock& aBlock) {
    aSegmentSize = 0;
    aBlock = ReadBlockHeap(aTrans, krHeapRefBlock(aHeapRef), aMarkDirty);
    // A caller that asks for a dirty block may change it through the block heap later, and the
    // event then takes its transaction from here. Plain reads leave the recorded transaction
    // alone, which Rollback compares against.
    if (aMarkDirty) heCurrentTrans = aTrans;
    try {
        return bheBlockHeapEngine->GetSegment(aBlock.Bytes(), krHeapRefSegment(aHeapRef), aSegmentSize);
    } catch (...) {
        // On failure the caller gets no block to hold, so nothing stays pinned through its aBlock.
        aBlock.Reset();
        throw;
    }
}

}  // namespace kr
