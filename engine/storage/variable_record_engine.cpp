/*
 * Stores fixed-length records as variable-size heap items: a flags byte, then the compressed
 * record, or the raw one when compression yields nothing. A reference number names a record's home
 * item; when an update no longer fits there, the content goes to a moved item and the home item
 * becomes a forward, so the reference stays valid. Writes go through Encode, reads through Decode,
 * which follows at most one forward. One header section holds the record count and the ends of the
 * data block chain, which the heap engine maintains through the header handler. Walks follow that
 * chain and skip moved items; recovery reads lone blocks and skips forwards instead.
 */
#include "engine/storage/variable_record_engine.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_header.h"
#include "platform/format.h"

namespace kr {

namespace {

// Header section fields.
constexpr uint32_t kRecordCount = 0;
// Block number 0 means none: both ends are 0 while the chain is empty, and a 0 link marks the end
// of the chain in its direction.
constexpr uint32_t kFirstBlock = 4;
constexpr uint32_t kLastBlock = 8;
constexpr uint32_t kFirstManagement = 12;
// Data block links.
constexpr uint32_t kNext = 16;
constexpr uint32_t kPrev = 20;

// A forwarding item is the flags byte and the 64-bit reference of the moved item.
constexpr uint32_t kForwardSize = 9;
// With the flags byte a stored record takes at least 10 bytes, so its item can be cut down to a
// 9-byte forward in place, however full its block is.
constexpr uint32_t kMinimumPayload = 9;

// The reference is stored as two 32-bit halves, the low one at offset 1 and the high one at offset
// 5: halves 7 and 5 give 0x0000000500000007. UpdateRecord writes them in the same order.
int64_t ForwardTarget(const uint8_t* aItem) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(krGetU32(aItem, 1)) |
                                static_cast<uint64_t>(krGetU32(aItem, 5)) << 32);
}

}  // namespace

// ---- header handler ----

TkrVariableRecordHeapHeaderHandler::TkrVariableRecordHeapHeaderHandler(TkrVariableRecordEngine& aEngine,
                                                                       uint16_t aHeaderSection)
    : rhhhEngine(aEngine), rhhhHeaderSection(aHeaderSection) {}

// The same section also carries the engine's record count at offset 0, so the handler must keep to
// its own fields from offset 4 on.
uint8_t* TkrVariableRecordHeapHeaderHandler::Section(TkrBaseFileHeaderAccess& aHeader) const {
    return static_cast<uint8_t*>(aHeader.Header) + rhhhHeaderSection;
}

// Appends the block at the end of the chain. With 3 and 7 chained, adding 9 sets 9's previous link
// to 7, 7's next link to 9 and the last block to 9; in an empty chain the new block becomes first
// and last. The caller must pass a header it may write.
void TkrVariableRecordHeapHeaderHandler::BlockAdded(TkrBaseTransaction* aTrans,
                                                    TkrBaseFileHeaderAccess& aHeader, uint8_t* aBlock) {
    const TkrBlockNumber number = krBlockNumberOf(aBlock);
    const TkrBlockNumber last = krGetU32(Section(aHeader), kLastBlock);
    krPutU32(aBlock, kNext, 0);
    krPutU32(aBlock, kPrev, last);
    if (last != 0) {
        TkrHeldBlock previous = hhhEngine->ReadBlockHeap(aTrans, last, true);
        // Checked before the link is overwritten: a last block that already has a successor means
        // that header and chain disagree, and appending would cut off the blocks behind it.
        if (krGetU32(previous.Get(), kNext) != 0)
            rhhhEngine.RaiseBlock(DBIERR_FILECORRUPT, u"The last heap data block has a successor", last);
        krPutU32(previous.Get(), kNext, number);
    } else {
        krPutU32(Section(aHeader), kFirstBlock, number);
    }
    krPutU32(Section(aHeader), kLastBlock, number);
}

// Unlinks the block by joining its neighbours; where a neighbour is absent, the header's end takes
// its place. Removing 7 from 3, 7, 9 links 3 and 9 to each other; removing the only block sets
// both ends to 0. The block's own links are only read.
void TkrVariableRecordHeapHeaderHandler::BlockRemoved(TkrBaseTransaction* aTrans,
                                                      TkrBaseFileHeaderAccess& aHeader, uint8_t* aBlock) {
    const TkrBlockNumber next = krGetU32(aBlock, kNext);
    const TkrBlockNumber prev = krGetU32(aBlock, kPrev);
    if (prev != 0) {
        TkrHeldBlock held = hhhEngine->ReadBlockHeap(aTrans, prev, true);
        krPutU32(held.Get(), kNext, next);
    } else {
        krPutU32(Section(aHeader), kFirstBlock, next);
    }
    if (next != 0) {
        TkrHeldBlock held = hhhEngine->ReadBlockHeap(aTrans, next, true);
        krPutU32(held.Get(), kPrev, prev);
    } else {
        krPutU32(Section(aHeader), kLastBlock, prev);
    }
}

uint32_t TkrVariableRecordHeapHeaderHandler::GetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader) {
    return krGetU32(Section(aHeader), kFirstManagement);
}

void TkrVariableRecordHeapHeaderHandler::SetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader,
                                                                 uint32_t aBlockNumber) {
    krPutU32(Section(aHeader), kFirstManagement, aBlockNumber);
}

// ---- engine ----

namespace {
// Adapts the check to the signature the class record wants; the cast is unchecked, so the item
// must be a table descriptor.
void CheckDescriptor(TkrDictionaryItem& aTable) {
    TkrVariableRecordEngine::CheckValidDescriptor(static_cast<TkrBaseTableDescriptor&>(aTable));
}
}  // namespace

const TkrBaseRecordEngine::Class TkrVariableRecordEngine::ClassInfo{
    {u"TkrVariableRecordEngine", &TkrBaseRecordEngine::ClassInfo, &TkrBaseRecordEngine::GetList, nullptr,
     &CheckDescriptor},
    &Class::Make<TkrVariableRecordEngine>};

TkrVariableRecordEngine::TkrVariableRecordEngine(const TkrBaseRecordDescriptor* aDescriptor,
                                                 TkrRecordFiles aFiles, TkrBaseTransaction* aTrans)
    : TkrBaseRecordEngine(aDescriptor, aFiles) {
    // Scratch space for one compressed record, up to 8 bytes longer than the record itself, a
    // limit Decode enforces too. The floor of 9 bytes leaves room for Encode's padding byte at
    // index 8.
    reRecordBuffer.assign(std::max<size_t>(breRecordLength + 8u, 9u), 0);
    // Zero bytes that bring a short raw record up to the minimum payload: a 4-byte record gets 5.
    // It stays empty from 9 bytes on, which is how Encode tells whether to set the padded flag.
    if (breRecordLength < kMinimumPayload) reRawPadding.assign(kMinimumPayload - breRecordLength, 0);
    const auto* heapRecord = dynamic_cast<const TkrHeapRecordDescriptor*>(aDescriptor);
    if (heapRecord == nullptr)
        throw EkrVariableRecordEngineException(DBIERR_INVALIDDESC, u"TkrHeapRecordDescriptor is required");
    if (heapRecord->HeapDescriptor() == nullptr)
        throw EkrVariableRecordEngineException(DBIERR_INVALIDDESC, u"A HeapDescriptor is required");
    // Registered only after the descriptor checks, so a refused descriptor claims no section, and
    // before the heap engine, whose header handler needs the section's offset.
    reHeaderSection = RegisterSection(aTrans, krHeaderSectionSize, true);
    reHeapEngine = TkrBaseHeapEngine::CreateEngine(
        heapRecord->HeapDescriptor(), breDataFile,
        std::make_unique<TkrVariableRecordHeapHeaderHandler>(*this, reHeaderSection));
    reCompressionEngine = TkrBaseRecordCompressionEngine::CreateEngine(
        heapRecord->RecordCompressionDescriptor(), bseTableVersion);
}

TkrVariableRecordEngine::~TkrVariableRecordEngine() = default;

void TkrVariableRecordEngine::CheckValidDescriptor(TkrBaseTableDescriptor& aTable) {
    auto* record = dynamic_cast<TkrHeapRecordDescriptor*>(aTable.RecordDescriptor());
    if (record == nullptr)
        throw EkrVariableRecordEngineException(
            DBIERR_INVALIDDESC, u"Record descriptor must be a TkrHeapRecordDescriptor is required");
    if (record->HeapDescriptor() == nullptr)
        throw EkrVariableRecordEngineException(DBIERR_INVALIDDESC, u"A HeapDescriptor is required");
    TkrBaseHeapEngine::CheckValidBaseFromDescriptor(record->HeapDescriptor());
    TkrBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(record->RecordCompressionDescriptor());
    // An uncompressed item (flags byte and L bytes) must fit one segment: MaxSegmentSize = U - 40.
    if (!FitRecordFileBlockSize(aTable, 41)) throw EkrVariableRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
}

void TkrVariableRecordEngine::RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                          EkrBaseException::FormatArgs aArgs) const {
    throw EkrVariableRecordEngineException(aCode, aText, aArgs);
}

// Prepares the payload without copying it into the heap. The pieces point into reRecordBuffer,
// aData or reRawPadding, so the result holds only until the next Encode and while the caller keeps
// aData unchanged.
TkrVariableRecordEngine::Encoded TkrVariableRecordEngine::Encode(const uint8_t* aData) {
    Encoded e{};
    // A result of 0 means that the record is to be stored raw.
    uint32_t c = reCompressionEngine->CompressRecord(aData, reRecordBuffer.data());
    if (c > 0) {
        if (c < kMinimumPayload) {
            e.Flags = krItemPadded;
            // The ninth payload byte says how many bytes are not data, itself included. Five
            // compressed bytes give 9 - 5 = 4 there; bytes 5 to 7 keep whatever the buffer held,
            // since Decode cuts them off.
            reRecordBuffer[kMinimumPayload - 1] = static_cast<uint8_t>(kMinimumPayload - c);
            c = kMinimumPayload;
        }
        e.Pieces[0] = {reRecordBuffer.data(), c};
        e.Size = c;
    } else {
        e.Flags = reRawPadding.empty() ? krItemRaw : krItemRaw | krItemPadded;
        e.Pieces[0] = {aData, breRecordLength};
        e.Pieces[1] = {reRawPadding.data(), static_cast<uint32_t>(reRawPadding.size())};
        e.Size = breRecordLength + static_cast<uint32_t>(reRawPadding.size());
    }
    // The flags byte counts towards the segment limit. Throwing here lets callers fail before they
    // have changed anything in the heap.
    if (1 + e.Size > reHeapEngine->BlockHeapEngine().MaxSegmentSize())
        throw EkrVariableRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
    return e;
}

// aItem must have room for 1 + aEncoded.Size bytes. Empty pieces are skipped because their data
// pointer may be null.
void TkrVariableRecordEngine::WritePayload(uint8_t* aItem, const Encoded& aEncoded) const {
    aItem[0] = aEncoded.Flags;
    uint32_t at = 1;
    for (const TkrHeapPiece& p : aEncoded.Pieces) {
        if (p.Size != 0) std::memcpy(aItem + at, p.Data, p.Size);
        at += p.Size;
    }
}

// Checks an item and restores its record into aTarget, which needs breRecordLength bytes. With a
// null aTarget it only checks: size and flags, and for a forward that its target is not a forward
// as well. aMayForward is false for an item reached through a forward, which bounds the recursion
// to one step.
void TkrVariableRecordEngine::Decode(TkrBaseTransaction* aTrans, const uint8_t* aItem, uint16_t aSize,
                                     TkrBlockNumber aBlock, uint8_t* aTarget, bool aMayForward) {
    const uint8_t flags = aSize > 0 ? aItem[0] : 0xFF;
    // The smallest size let through here is 9, that of a forward; items with a payload must pass
    // the stricter test for 10 bytes further down. Flags use the low four bits only, and an empty
    // item gets 0xFF so that it is refused as well.
    if (aSize < 1 + kMinimumPayload - 1 || flags > 15)
        RaiseBlock(DBIERR_FILECORRUPT, u"Record item has a bad size or flags", aBlock);
    if ((flags & krItemForward) != 0) {
        if (!aMayForward || aSize != kForwardSize)
            RaiseBlock(DBIERR_FILECORRUPT, u"Record item forwards to another forwarding item", aBlock);
        const int64_t target = ForwardTarget(aItem);
        TkrHeldBlock held;
        uint16_t size = 0;
        const uint8_t* item = reHeapEngine->GetSegment(aTrans, target, false, size, held);
        if (aTarget != nullptr || (size > 0 && (item[0] & krItemForward) != 0))
            Decode(aTrans, item, size, krHeapRefBlock(target), aTarget != nullptr ? aTarget : nullptr, false);
        return;
    }
    if (aSize < 1 + kMinimumPayload)
        RaiseBlock(DBIERR_FILECORRUPT, u"Record item has a bad size or flags", aBlock);
    if (aTarget == nullptr) return;
    if ((flags & krItemRaw) != 0) {
        // Tested before the copy so that it cannot read past the item. The item may be longer than
        // the record, as a padded raw one is; the surplus is ignored.
        if (aSize < 1u + breRecordLength)
            RaiseBlock(DBIERR_FILECORRUPT, u"Raw record item is too short", aBlock);
        std::memcpy(aTarget, aItem + 1, breRecordLength);
        return;
    }
    uint32_t length = aSize - 1u;
    if ((flags & krItemPadded) != 0) {
        const uint8_t padding = aItem[aSize - 1];
        // Encode pads a compressed record only up to exactly 9 bytes, so any other length is
        // corrupt. The count must be 1 to 8: a stored 4 leaves 9 - 4 = 5 bytes to decompress.
        if (length != kMinimumPayload || padding == 0 || padding >= kMinimumPayload)
            RaiseBlock(DBIERR_FILECORRUPT, u"Record item has a bad padding", aBlock);
        length -= padding;
    }
    if (length > breRecordLength + 8u)
        RaiseBlock(DBIERR_FILECORRUPT, u"Compressed record item is too long", aBlock);
    reCompressionEngine->DecompressRecord(aItem + 1, static_cast<uint16_t>(length), aTarget);
}

uint32_t TkrVariableRecordEngine::ReadCount(TkrBaseTransaction* aTrans) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = breDataFile->HeaderAccess(aTrans, false);
    return krGetU32(static_cast<uint8_t*>(header->Header) + reHeaderSection, kRecordCount);
}

void TkrVariableRecordEngine::AddCount(TkrBaseTransaction* aTrans, int32_t aDelta) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = breDataFile->HeaderAccess(aTrans, true);
    uint8_t* section = static_cast<uint8_t*>(header->Header) + reHeaderSection;
    // Unsigned arithmetic wraps, so a delta of -1 adds 0xFFFFFFFF: a count of 5 becomes 4.
    krPutU32(section, kRecordCount, krGetU32(section, kRecordCount) + static_cast<uint32_t>(aDelta));
}

// aRefNr stays 0 when anything throws, and the count changes only once the item is stored. The
// first piece is the flags byte inside e, so e must live through the allocation.
void TkrVariableRecordEngine::AddRecord(TkrBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aData) {
    aRefNr = 0;
    const Encoded e = Encode(aData);
    const TkrHeapPiece pieces[3] = {{&e.Flags, 1}, e.Pieces[0], e.Pieces[1]};
    const int64_t ref = reHeapEngine->AllocSegment(aTrans, pieces);
    if (ref == 0) throw EkrVariableRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
    AddCount(aTrans, 1);
    aRefNr = ref;
}

// Frees an item and, if it is a forward, its moved item first, while the target can still be read
// from the held block. The record count is left to the caller, because UpdateRecord frees a moved
// item without losing a record.
void TkrVariableRecordEngine::FreeChain(TkrBaseTransaction* aTrans, int64_t aRef, bool aMayForward) {
    TkrHeldBlock held;
    uint16_t size = 0;
    const uint8_t* item = reHeapEngine->GetSegment(aTrans, aRef, true, size, held);
    if (size > 0 && (item[0] & krItemForward) != 0) {
        if (!aMayForward || size != kForwardSize)
            RaiseBlock(DBIERR_FILECORRUPT, u"Record item forwards to another forwarding item",
                       krHeapRefBlock(aRef));
        FreeChain(aTrans, ForwardTarget(item), false);
    }
    reHeapEngine->BlockHeapEngine().FreeSegment(held.Bytes(), krHeapRefSegment(aRef));
}

void TkrVariableRecordEngine::DeleteRecord(TkrBaseTransaction* aTrans, int64_t aRefNr) {
    FreeChain(aTrans, aRefNr, true);
    AddCount(aTrans, -1);
}

void TkrVariableRecordEngine::ReadRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData) {
    TkrHeldBlock held;
    uint16_t size = 0;
    const uint8_t* item = reHeapEngine->GetSegment(aTrans, aRefNr, false, size, held);
    Decode(aTrans, item, size, krHeapRefBlock(aRefNr), aData, true);
}

// Replaces the record's content while aRefNr and the record count stay the same. The old version
// is decoded before the new one is encoded, so aOldRecord and aNewRecord must not share a buffer.
void TkrVariableRecordEngine::UpdateRecord(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                           const uint8_t* aNewRecord, uint8_t* aOldRecord) {
    TkrBaseBlockHeapEngine& blockHeap = reHeapEngine->BlockHeapEngine();
    const uint32_t segment = krHeapRefSegment(aRefNr);
    const TkrBlockNumber block = krHeapRefBlock(aRefNr);
    TkrHeldBlock held;
    uint16_t size = 0;
    const uint8_t* item = reHeapEngine->GetSegment(aTrans, aRefNr, true, size, held);
    // A moved item has no reference number of its own to the outside; it is changed only through
    // its home item.
    if (size == 0 || (item[0] & krItemMoved) != 0) throw EkrVariableRecordEngineException(DBIERR_KR_BADREFNR);
    if (aOldRecord != nullptr) Decode(aTrans, item, size, block, aOldRecord, true);
    // Encoded before anything is freed, so a record that is too large is refused with the old
    // items still in place.
    const Encoded e = Encode(aNewRecord);
    // The old moved item goes in any case: the new content either returns to the home item or gets
    // a fresh moved item. That keeps a chain from growing beyond one forward.
    if ((item[0] & krItemForward) != 0) FreeChain(aTrans, ForwardTarget(item), false);
    if (uint8_t* resized =
            blockHeap.ReAllocSegment(held.Bytes(), static_cast<uint16_t>(1 + e.Size), segment)) {
        WritePayload(resized, e);
        return;
    }
    // The payload is unchanged; only the flag is added, by which walks later skip this item and
    // recovery still finds its record.
    Encoded moved = e;
    moved.Flags |= krItemMoved;
    const TkrHeapPiece pieces[3] = {{&moved.Flags, 1}, moved.Pieces[0], moved.Pieces[1]};
    const int64_t target = reHeapEngine->AllocSegment(aTrans, pieces);
    if (target == 0) throw EkrVariableRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
    // The home item has at least 9 bytes by now, as a forward or a full item, so this never has to
    // grow it; a failure therefore means a damaged block.
    uint8_t* forward = blockHeap.ReAllocSegment(held.Bytes(), kForwardSize, segment);
    if (forward == nullptr)
        RaiseBlock(DBIERR_FILECORRUPT, u"A record item cannot shrink to a forwarding item", block);
    forward[0] = krItemForward;
    krPutU32(forward, 1, static_cast<uint32_t>(target));
    krPutU32(forward, 5, static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32));
}

void TkrVariableRecordEngine::GetRecordCount(TkrBaseTransaction* aTrans, uint32_t& aCount) {
    aCount = ReadCount(aTrans);
}

template <class F>
void TkrVariableRecordEngine::WalkItems(TkrBaseTransaction* aTrans, bool aBackward, F&& aVisit) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = breDataFile->HeaderAccess(aTrans, false);
    TkrBlockNumber block = krGetU32(static_cast<uint8_t*>(header->Header) + reHeaderSection,
                                    aBackward ? kLastBlock : kFirstBlock);
    // Only the chain's end is needed, so the header is released before the walk and not held
    // through the visitors' work.
    header.reset();
    TkrBaseBlockHeapEngine& blockHeap = reHeapEngine->BlockHeapEngine();
    uint32_t steps = 0;
    uint32_t items = 0;
    while (block != 0) {
        CheckChainStep(steps, block);
        krCheckThreadDeadline();
        TkrHeldBlock held = reHeapEngine->ReadBlockHeap(aTrans, block, false);
        uint8_t* b = held.Bytes();
        // Positions before the first segment and behind the last one; the heap's step functions
        // move on from there.
        uint32_t segment = aBackward ? UINT32_MAX : 0;
        uint16_t size = 0;
        while (uint8_t* item = aBackward ? blockHeap.GetPrevSegment(b, segment, size)
                                         : blockHeap.GetNextSegment(b, segment, size)) {
            // Besides the check per block, the deadline is tested at items 2, 1002, 2002 and so
            // on, so that blocks with many items cannot delay it for long.
            if (++items % 1000 == 2) krCheckThreadDeadline();
            // Its record is visited through the forwarding home item; without this it would turn
            // up twice, once under a reference that is not its own.
            if (size > 0 && (item[0] & krItemMoved) != 0) continue;
            if (!aVisit(krMakeHeapRef(block, segment), item, size)) return;
        }
        block = krGetU32(b, aBackward ? kPrev : kNext);
    }
}

// Finds the neighbour of aFromRefNr in the given direction, or the first record of that direction
// for 0. aRefNr is 0 when there is none. A null aData moves the position without decoding.
void TkrVariableRecordEngine::ReadStep(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                       uint8_t* aData, bool aBackward, TkrRecordWalk*) {
    aRefNr = 0;
    TkrBaseBlockHeapEngine& blockHeap = reHeapEngine->BlockHeapEngine();
    TkrBlockNumber block;
    uint32_t segment;
    if (aFromRefNr == 0) {
        std::unique_ptr<TkrBaseFileHeaderAccess> header = breDataFile->HeaderAccess(aTrans, false);
        block = krGetU32(static_cast<uint8_t*>(header->Header) + reHeaderSection,
                         aBackward ? kLastBlock : kFirstBlock);
        segment = aBackward ? UINT32_MAX : 0;
    } else {
        block = krHeapRefBlock(aFromRefNr);
        segment = krHeapRefSegment(aFromRefNr);
    }
    uint32_t steps = 0;
    while (block != 0) {
        CheckChainStep(steps, block);
        TkrHeldBlock held = reHeapEngine->ReadBlockHeap(aTrans, block, false);
        uint8_t* b = held.Bytes();
        uint16_t size = 0;
        while (uint8_t* item = aBackward ? blockHeap.GetPrevSegment(b, segment, size)
                                         : blockHeap.GetNextSegment(b, segment, size)) {
            if (size > 0 && (item[0] & krItemMoved) != 0) continue;
            aRefNr = krMakeHeapRef(block, segment);
            if (aData != nullptr) Decode(aTrans, item, size, block, aData, true);
            return;
        }
        block = krGetU32(b, aBackward ? kPrev : kNext);
        // The position belonged to the block just left; the next block has to be entered from its
        // end.
        segment = aBackward ? UINT32_MAX : 0;
    }
}

void TkrVariableRecordEngine::IterateDir(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                         TkrRecordIterator aIterator, void* aCookie,
                                         TkrBaseFilterEngine* aFilter, bool aBackward) {
    aRefNr = 0;
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    std::vector<uint8_t> pool;
    uint8_t* buffer = aData != nullptr ? *aData : nullptr;
    // Three cases: the caller's buffer is used if there is one; a null *aData is lent a buffer for
    // the walk; with a null aData a buffer exists only for the filter. Without any buffer nothing
    // is decoded and the iterator gets a null record.
    if (buffer == nullptr && (aData != nullptr || filter != nullptr)) {
        pool.assign(breRecordLength, 0);
        buffer = pool.data();
        if (aData != nullptr) *aData = buffer;
    }
    bool stopped = false;
    WalkItems(aTrans, aBackward, [&](int64_t aRef, const uint8_t* aItem, uint16_t aSize) {
        if (buffer != nullptr) Decode(aTrans, aItem, aSize, krHeapRefBlock(aRef), buffer, true);
        if (filter != nullptr && !filter->MatchesBuffer(buffer)) return true;
        aRefNr = aRef;
        if (aIterator(aCookie, aRef, buffer) == rirStop) {
            stopped = true;
            return false;
        }
        return true;
    });
    // The lent buffer dies with this call, so the caller's pointer to it is taken back.
    if (!pool.empty() && aData != nullptr) *aData = nullptr;
    // Only a stop by the iterator leaves a reference; a walk that ran to its end reports 0.
    if (!stopped) aRefNr = 0;
}

// Numbers the record by walking up to it and counting those the filter accepts. If the filter
// refuses the second of five records, the fourth gets number 3, while asking for the second gives
// DBIERR_NOCURRREC with aRecNo 1. A reference the walk never meets gives DBIERR_EOF. aFlipOrder
// counts from the last record.
uint32_t TkrVariableRecordEngine::RecNoGet(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                           TkrBaseFilterEngine* aFilter, uint32_t& aRecNo, bool aFlipOrder) {
    aRecNo = 0;
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    std::vector<uint8_t> buffer(filter != nullptr ? breRecordLength : 0);
    uint32_t result = DBIERR_EOF;
    WalkItems(aTrans, aFlipOrder, [&](int64_t aRef, const uint8_t* aItem, uint16_t aSize) {
        bool accepted = true;
        if (filter != nullptr) {
            Decode(aTrans, aItem, aSize, krHeapRefBlock(aRef), buffer.data(), true);
            accepted = filter->MatchesBuffer(buffer.data());
        }
        if (accepted) ++aRecNo;
        if (aRef != aRefNr) return true;
        result = accepted ? 0 : DBIERR_NOCURRREC;
        return false;
    });
    return result;
}

uint32_t TkrVariableRecordEngine::RecNoSet(TkrBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                           TkrBaseFilterEngine* aFilter, bool aFlipOrder) {
    aRefNr = 0;
    // Record numbers start at 1; a 0 would wrap around in the countdown below.
    if (aRecNo == 0) return DBIERR_EOF;
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    std::vector<uint8_t> buffer(filter != nullptr ? breRecordLength : 0);
    uint32_t remaining = aRecNo;
    WalkItems(aTrans, aFlipOrder, [&](int64_t aRef, const uint8_t* aItem, uint16_t aSize) {
        if (filter != nullptr) {
            Decode(aTrans, aItem, aSize, krHeapRefBlock(aRef), buffer.data(), true);
            if (!filter->MatchesBuffer(buffer.data())) return true;
        }
        if (--remaining != 0) return true;
        aRefNr = aRef;
        return false;
    });
    return aRefNr != 0 ? 0 : DBIERR_EOF;
}

int32_t TkrVariableRecordEngine::GetRecoverID() { return reHeapEngine->ID(); }

// Salvages the records of one block without a transaction or the chain. Blocks with another
// signature or a block number that does not match are passed over.
TkrRecordIteratorResult TkrVariableRecordEngine::RecoverIterate(const uint8_t* aBlock,
                                                                TkrBlockNumber aBlockNumber, uint8_t** aData,
                                                                TkrRecordIterator aIterator, void* aCookie) {
    if (aBlock == nullptr || !krHasSignature(aBlock, reHeapEngine->SigDataBlock()) ||
        krBlockNumberOf(aBlock) != aBlockNumber)
        return rirContinue;
    std::vector<uint8_t> pool;
    uint8_t* buffer = aData != nullptr ? *aData : nullptr;
    if (buffer == nullptr) {
        pool.assign(breRecordLength, 0);
        buffer = pool.data();
        if (aData != nullptr) *aData = buffer;
    }
    TkrBaseBlockHeapEngine& blockHeap = reHeapEngine->BlockHeapEngine();
    auto* b = const_cast<uint8_t*>(aBlock);
    uint32_t segment = 0;
    uint16_t size = 0;
    TkrRecordIteratorResult result = rirContinue;
    while (uint8_t* item = blockHeap.GetNextSegment(b, segment, size)) {
        // An item this short cannot hold a record, so the rest of the block is given up.
        if (size < 2) break;
        // The opposite choice to WalkItems: the content is taken where it lies, from moved items
        // too, so no other block is needed and a record is not delivered twice.
        if ((item[0] & krItemForward) != 0) continue;
        Decode(nullptr, item, size, aBlockNumber, buffer, false);
        // The reference is 0 because a moved item does not tell which home item points to it.
        if (aIterator(aCookie, 0, buffer) == rirStop) {
            result = rirStop;
            break;
        }
    }
    if (!pool.empty() && aData != nullptr) *aData = nullptr;
    return result;
}

TkrRecordIteratorResult TkrVariableRecordEngine::ReadRecordForIterate(
    TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t** aData, TkrRecordIterator aIterator, void* aCookie,
    TkrBaseFilterEngine* aFilter, TkrRecordWalk* aWalk) {
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    // A walk decodes every record into its one buffer.
    std::vector<uint8_t> own;
    std::vector<uint8_t>& pool = aWalk != nullptr ? aWalk->Buffer : own;
    uint8_t* record = nullptr;
    if (aData != nullptr || filter != nullptr) {
        pool.resize(breRecordLength);
        record = pool.data();
    }
    // With a null record this still fetches the item and checks it.
    ReadRecord(aTrans, aRefNr, record);
    if (filter != nullptr && !filter->MatchesBuffer(record)) return rirContinue;
    // Unlike in IterateDir, a buffer passed in *aData is not used: the pointer is set for the
    // iterator's call only and is null afterwards.
    if (aData != nullptr) *aData = record;
    const TkrRecordIteratorResult result = aIterator(aCookie, aRefNr, record);
    if (aData != nullptr) *aData = nullptr;
    return result;
}

void TkrVariableRecordEngine::ReplaceAllRecords(TkrBaseTransaction*, TkrGetRecordCallback, void*) {
    throw EkrVariableRecordEngineException(DBIERR_NOTSUPPORTED,
                                           u"ReplaceAllRecords is not supported by TkrVariableRecordEngine");
}

// Only the heap engine is told; ReadCount takes the record count from the file header each time,
// so there is no copy of it here to reset.
void TkrVariableRecordEngine::Rollback(TkrBaseTransaction* aTrans) { reHeapEngine->Rollback(aTrans); }

}  // namespace kr
