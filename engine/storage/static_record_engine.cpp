#include "engine/storage/static_record_engine.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/read_ahead.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"
#include "platform/format.h"

namespace kr {

namespace {

constexpr TkrBlockSignature kDataSignature{{'K', 'R', 'D', 'H'}};

// Data block fields.
constexpr uint32_t kNext = 16;
constexpr uint32_t kPrev = 20;
constexpr uint32_t kNextFree = 24;
constexpr uint32_t kFirstFreeSlot = 28;
constexpr uint32_t kUsedCount = 30;
constexpr uint32_t kBitmap = 32;

// Header section fields.
constexpr uint32_t kRecordCount = 0;
constexpr uint32_t kFirstBlock = 4;
constexpr uint32_t kLastBlock = 8;
constexpr uint32_t kFreeSlots = 12;
constexpr uint32_t kFirstFreeBlock = 16;

constexpr std::u16string_view kBadDataBlock = u"Block just read from file is not a valid data block";
constexpr std::u16string_view kDeleted = u"Record has been deleted, cannot read/delete/update it";

}  // namespace

TkrStaticRecordGeometry krStaticRecordGeometry(uint32_t aUsableBlockSize, uint16_t aRecordLength) noexcept {
    TkrStaticRecordGeometry g{};
    const uint32_t l = aRecordLength;
    if (l == 0 || aUsableBlockSize < 33) return g;
    const uint32_t r = ((aUsableBlockSize - 32) * 8) / (l * 8 + 1);
    g.RecsPerBlock = static_cast<uint16_t>(r);
    if (g.RecsPerBlock == 0) return g;
    g.InUseArraySize = static_cast<uint16_t>((g.RecsPerBlock + 7) / 8);
    uint16_t s = static_cast<uint16_t>(static_cast<uint16_t>(aUsableBlockSize - g.InUseArraySize - 32) /
                                       g.RecsPerBlock);
    for (uint32_t bit = 0; bit < 16; ++bit) {
        const uint16_t cleared = static_cast<uint16_t>(s & ~(1u << bit));
        if (cleared < l) break;
        s = cleared;
    }
    g.SlotLength = s;
    g.FirstRecordOffset = static_cast<uint16_t>(aUsableBlockSize - static_cast<uint32_t>(s) * g.RecsPerBlock);
    return g;
}

// The engine's header section, read and changed through one header access.
class TkrStaticRecordEngine::Header {
  public:
    Header(TkrStaticRecordEngine& aEngine, TkrBaseTransaction* aTrans, bool aMarkDirty)
        : hEngine(aEngine),
          hTrans(aMarkDirty ? aTrans : nullptr),
          hSection{
              1, {aEngine.reHeaderSection, 0}, {aEngine.reHeaderSection + uint32_t{krHeaderSectionSize}, 0}},
          hAccess(*aEngine.breDataFile, aTrans, aMarkDirty, SectionAlone(aEngine) ? &hSection : nullptr) {}
    // For a change of the file's header beyond the section (a new block).
    TkrBaseFileHeaderAccess& AccessToChange() {
        if (hTrans != nullptr) hTrans->DeclareHeldChange(hAccess->bfhaRelease, hAccess->Header, nullptr);
        return *hAccess;
    }
    uint32_t Get(uint32_t aField) const { return krGetU32(Section(), aField); }
    void Set(uint32_t aField, uint32_t aValue) { krPutU32(Section(), aField, aValue); }
    void Add(uint32_t aField, int32_t aDelta) { Set(aField, Get(aField) + static_cast<uint32_t>(aDelta)); }
    // 8961 when the free slot count and the first free block disagree.
    void CheckInvariant() const {
        if ((Get(kFreeSlots) == 0) != (Get(kFirstFreeBlock) == 0))
            throw EkrStaticRecordEngineException(DBIERR_HEADERCORRUPT);
    }

  private:
    // A header fetched for change is declared to change in the engine's section alone, when the fetch
    // takes that block and no other (the header block is known, or it is the file's block 0).
    static bool SectionAlone(const TkrStaticRecordEngine& aEngine) {
        const TkrBlockAccess* file = aEngine.breDataFile;
        return file->HeaderBlock() != 0 || file->ID() == 0;
    }
    uint8_t* Section() const { return static_cast<uint8_t*>(hAccess->Header) + hEngine.reHeaderSection; }
    TkrStaticRecordEngine& hEngine;
    TkrBaseTransaction* hTrans;  // of a header fetched for change
    const TkrBlockChangeRanges hSection;
    TkrFileHeaderScope hAccess;
};

namespace {
void CheckDescriptor(TkrDictionaryItem& aTable) {
    TkrStaticRecordEngine::CheckValidDescriptor(static_cast<TkrBaseTableDescriptor&>(aTable));
}
}  // namespace

const TkrBaseRecordEngine::Class TkrStaticRecordEngine::ClassInfo{
    {u"TkrStaticRecordEngine", &TkrBaseRecordEngine::ClassInfo, &TkrBaseRecordEngine::GetList, nullptr,
     &CheckDescriptor},
    &Class::Make<TkrStaticRecordEngine>};

TkrStaticRecordEngine::TkrStaticRecordEngine(const TkrBaseRecordDescriptor* aDescriptor,
                                             TkrRecordFiles aFiles, TkrBaseTransaction* aTrans)
    : TkrBaseRecordEngine(aDescriptor, aFiles) {
    const auto* dictionary =
        const_cast<TkrBaseRecordDescriptor*>(aDescriptor)->FindParent<TkrDataDictionary>();
    reFileIsV1 = dictionary != nullptr && dictionary->HeaderSignature() == krHeaderSignatureOld;
    reGeometry = krStaticRecordGeometry(breDataFile->fiBlockSizeBytes(), breRecordLength);
    if (reGeometry.RecsPerBlock == 0 || reGeometry.FirstRecordOffset < reGeometry.InUseArraySize + kBitmap)
        throw EkrStaticRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
    reHeaderSection = RegisterSection(aTrans, krHeaderSectionSize, true);
}

void TkrStaticRecordEngine::CheckValidDescriptor(TkrBaseTableDescriptor& aTable) {
    // A block head of 32 bytes and one bit of the bitmap besides the record.
    if (!FitRecordFileBlockSize(aTable, 33)) throw EkrStaticRecordEngineException(DBIERR_KR_MAXRECORDSIZE);
}

void TkrStaticRecordEngine::RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                        EkrBaseException::FormatArgs aArgs) const {
    throw EkrStaticRecordEngineException(aCode, aText, aArgs);
}

static_assert(kBitmap == 32, "SlotInUse and NextUsedSlot read the bitmap at byte 32");

TkrHeldBlock TkrStaticRecordEngine::FetchDataBlock(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                                   bool aMarkDirty) const {
    CheckBlockNumber(aTrans, aBlock);
    return FetchCheckedDataBlock(aTrans, aBlock, aMarkDirty);
}

TkrHeldBlock TkrStaticRecordEngine::FetchCheckedDataBlock(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                                          bool aMarkDirty) const {
    TkrHeldBlock held;
    FetchCheckedDataBlockInto(aTrans, aBlock, aMarkDirty, held);
    return held;
}

inline void TkrStaticRecordEngine::FetchCheckedDataBlockInto(TkrBaseTransaction* aTrans,
                                                             TkrBlockNumber aBlock, bool aMarkDirty,
                                                             TkrHeldBlock& aHeld) const {
    aHeld.PointerSlot() = breDataFile->GetBlock(aTrans, aBlock, bseID, aMarkDirty, aHeld.ReleaseSlot());
    const uint8_t* b = aHeld.Bytes();
    if (!krHasSignature(b, kDataSignature) || krGetU32(b, 4) != aBlock ||
        krGetU16(b, kUsedCount) > reGeometry.RecsPerBlock ||
        krGetU16(b, kFirstFreeSlot) > reGeometry.RecsPerBlock) [[unlikely]]
        RaiseBadDataBlock(aHeld, aBlock);
}

void TkrStaticRecordEngine::RaiseBadDataBlock(TkrHeldBlock& aHeld, TkrBlockNumber aBlock) const {
    const uint8_t* b = aHeld.Bytes();
    const bool notData = !krHasSignature(b, kDataSignature) || krGetU32(b, 4) != aBlock;
    // A block that fails its checks is given back at once: a walk must not find it held at its next step.
    aHeld.Reset();
    if (notData) RaiseBlock(DBIERR_KR_BADDATABLOCK, kBadDataBlock, aBlock);
    RaiseBlock(DBIERR_FILECORRUPT, u"Data block has a slot count out of range", aBlock);
}

void TkrStaticRecordEngine::CheckRefNr(TkrBaseTransaction* aTrans, int64_t aRefNr) const {
    CheckBlockNumber(aTrans, krRefNrBlock(aRefNr));
    CheckSlotNumber(aRefNr);
}

TkrHeldBlock TkrStaticRecordEngine::FetchRecordBlock(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                                     bool aMarkDirty, bool aMustBeUsed) const {
    TkrHeldBlock held;
    FetchRecordBlockInto(aTrans, aRefNr, aMarkDirty, held);
    if (aMustBeUsed) CheckSlotUsed(held.Bytes(), aRefNr);
    return held;
}

inline void TkrStaticRecordEngine::FetchRecordBlockInto(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                                        bool aMarkDirty, TkrHeldBlock& aHeld) const {
    const TkrBlockNumber block = krRefNrBlock(aRefNr);
    CheckBlockNumber(aTrans, block);
    CheckSlotNumber(aRefNr);
    FetchCheckedDataBlockInto(aTrans, block, aMarkDirty, aHeld);
}

void TkrStaticRecordEngine::CheckSlotNumber(int64_t aRefNr) const {
    const uint32_t slot = krRefNrSlot(aRefNr);
    if (slot == 0 || slot > reGeometry.RecsPerBlock)
        RaiseRef(DBIERR_KR_BADREFNR, u"Number is not a valid KorvidDB record reference number", aRefNr);
}

void TkrStaticRecordEngine::CheckSlotUsed(const uint8_t* aBlock, int64_t aRefNr) const {
    if (!SlotInUse(aBlock, krRefNrSlot(aRefNr))) RaiseRef(DBIERR_RECDELETED, kDeleted, aRefNr);
}

TkrHeldBlock TkrStaticRecordEngine::NewDataBlock(TkrBaseTransaction* aTrans,
                                                 TkrBaseFileHeaderAccess& aHeader) {
    TkrHeldBlock held;
    held.PointerSlot() = aHeader.GetNewBlock(aTrans, bseID, held.ReleaseSlot());
    uint8_t* b = held.Bytes();
    const TkrBlockNumber number = krBlockNumberOf(b);
    krPutSignature(b, kDataSignature);
    std::memset(b + kNext, 0, breDataFile->fiBlockSizeBytes() - kNext);
    auto* section = static_cast<uint8_t*>(aHeader.Header) + reHeaderSection;
    const TkrBlockNumber previous = krGetU32(section, kLastBlock);
    krPutU32(section, kLastBlock, number);
    krPutU32(b, kPrev, previous);
    if (previous != 0) {
        TkrHeldBlock prev = FetchDataBlock(aTrans, previous, true);
        if (krGetU32(prev.Bytes(), kNext) != 0)
            RaiseBlock(DBIERR_FILECORRUPT, u"The last data block has a successor", previous);
        krPutU32(prev.Bytes(), kNext, number);
    } else {
        if (krGetU32(section, kFirstBlock) != 0) throw EkrStaticRecordEngineException(DBIERR_HEADERCORRUPT);
        krPutU32(section, kFirstBlock, number);
    }
    krPutU32(section, kFirstFreeBlock, number);
    krPutU16(b, kFirstFreeSlot, 1);
    const uint32_t r = reGeometry.RecsPerBlock;
    for (uint32_t s = 1; s <= r; ++s) krPutU32(Slot(b, s), 0, s < r ? s + 1 : 0);
    krPutU32(section, kFreeSlots, krGetU32(section, kFreeSlots) + r);
    return held;
}

int64_t TkrStaticRecordEngine::PlaceRecord(TkrBaseTransaction* aTrans, Header& aHeader, TkrHeldBlock& aHeld,
                                           const uint8_t* aData) {
    aHeader.CheckInvariant();
    const TkrBlockNumber firstFree = aHeader.Get(kFirstFreeBlock);
    // A record placed in a block that has a free slot changes the block's head and bitmap and the slot
    // alone: declared, so that a nested level keeps only those bytes of a block an enclosing level holds.
    if (!aHeld || firstFree == 0 || krBlockNumberOf(aHeld.Bytes()) != firstFree) {
        // A new block links the last one, which may be the one held: it goes first.
        aHeld.Reset();
        if (firstFree != 0) {
            const TkrBlockChangeRanges head{1, {0, 0}, {reGeometry.FirstRecordOffset, 0}};
            const TkrDeclaredBlockChange declared(aTrans, head);
            aHeld = FetchDataBlock(aTrans, firstFree, true);
        } else {
            aHeld = NewDataBlock(aTrans, aHeader.AccessToChange());
        }
    }
    uint8_t* b = aHeld.Bytes();
    const TkrBlockNumber number = krBlockNumberOf(b);
    const uint32_t slot = krGetU16(b, kFirstFreeSlot);
    if (slot == 0 || SlotInUse(b, slot))
        RaiseBlock(DBIERR_FILECORRUPT, u"The free slot chain of the data block is broken", number);
    if (aTrans != nullptr) {
        // The slot joins what the level declared of the block (the head when it was fetched).
        const uint32_t from = static_cast<uint32_t>(Slot(b, slot) - b);
        const TkrBlockChangeRanges record{
            2, {0, from}, {reGeometry.FirstRecordOffset, from + breRecordLength}};
        aTrans->DeclareHeldChange(aHeld, &record);
    }
    const uint16_t next = static_cast<uint16_t>(krGetU32(Slot(b, slot), 0));
    if (next > reGeometry.RecsPerBlock)
        RaiseBlock(DBIERR_FILECORRUPT, u"The free slot chain of the data block is broken", number);
    krPutU16(b, kFirstFreeSlot, next);
    if (next == 0) {
        aHeader.Set(kFirstFreeBlock, krGetU32(b, kNextFree));
        krPutU32(b, kNextFree, 0);
    }
    std::memcpy(Slot(b, slot), aData, breRecordLength);
    b[kBitmap + ((slot - 1) >> 3)] |= static_cast<uint8_t>(1u << ((slot - 1) & 7));
    krPutU16(b, kUsedCount, static_cast<uint16_t>(krGetU16(b, kUsedCount) + 1));
    aHeader.Add(kRecordCount, 1);
    aHeader.Add(kFreeSlots, -1);
    aHeader.CheckInvariant();
    return krMakeRefNr(number, slot);
}

void TkrStaticRecordEngine::AddRecord(TkrBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aData) {
    Header header(*this, aTrans, true);
    TkrHeldBlock held;
    aRefNr = PlaceRecord(aTrans, header, held, aData);
}

void TkrStaticRecordEngine::AddRecords(TkrBaseTransaction* aTrans, const uint8_t* aData, size_t aStride,
                                       size_t aCount, int64_t* aRefNrs) {
    if (aCount == 0) return;
    Header header(*this, aTrans, true);
    TkrHeldBlock held;
    for (size_t i = 0; i < aCount; ++i) aRefNrs[i] = PlaceRecord(aTrans, header, held, aData + i * aStride);
}

void TkrStaticRecordEngine::DeleteRecord(TkrBaseTransaction* aTrans, int64_t aRefNr) {
    TkrHeldBlock held = FetchRecordBlock(aTrans, aRefNr, false, true);
    held.Reset();
    Header header(*this, aTrans, true);
    header.CheckInvariant();
    held = FetchRecordBlock(aTrans, aRefNr, true, true);
    uint8_t* b = held.Bytes();
    const uint32_t slot = krRefNrSlot(aRefNr);
    if (krGetU16(b, kFirstFreeSlot) == 0) {
        if (krGetU32(b, kNextFree) != 0)
            RaiseBlock(DBIERR_FILECORRUPT, u"A full data block is linked into the free block chain",
                       krRefNrBlock(aRefNr));
        krPutU32(b, kNextFree, header.Get(kFirstFreeBlock));
        header.Set(kFirstFreeBlock, krRefNrBlock(aRefNr));
    }
    krPutU32(Slot(b, slot), 0, krGetU16(b, kFirstFreeSlot));
    krPutU16(b, kFirstFreeSlot, static_cast<uint16_t>(slot));
    krPutU16(b, kUsedCount, static_cast<uint16_t>(krGetU16(b, kUsedCount) - 1));
    b[kBitmap + ((slot - 1) >> 3)] &= static_cast<uint8_t>(~(1u << ((slot - 1) & 7)));
    header.Add(kFreeSlots, 1);
    header.Add(kRecordCount, -1);
    header.CheckInvariant();
}

void TkrStaticRecordEngine::ReadRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData) {
    // A read of one record: its bytes start to load with the block's head, which the fetch waits for first
    // (a walk's records have their read-ahead instead).
    const uint32_t slot = krRefNrSlot(aRefNr);
    if (aData != nullptr && slot - 1 < reGeometry.RecsPerBlock)
        breDataFile->_File()->PrefetchHintedBytes(
            krRefNrBlock(aRefNr), reGeometry.FirstRecordOffset + (slot - 1) * uint32_t{reGeometry.SlotLength},
            breRecordLength);
    TkrHeldBlock held = FetchRecordBlock(aTrans, aRefNr, false, true);
    if (aData != nullptr) std::memcpy(aData, Slot(held.Bytes(), krRefNrSlot(aRefNr)), breRecordLength);
}

void TkrStaticRecordEngine::ReadRecordInWalk(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData,
                                             TkrRecordWalk& aWalk) {
    ReadRecordBlock(aTrans, aRefNr, aWalk.Block);
    if (aData != nullptr) std::memcpy(aData, Slot(aWalk.Block.Bytes(), krRefNrSlot(aRefNr)), breRecordLength);
}

void TkrStaticRecordEngine::PrefetchRecords(const int64_t* aRefNrs, const uint8_t* aDepths,
                                            size_t aCount) const noexcept {
    TkrBlockTouch touches[krMaxBlockTouches];
    aCount = std::min(aCount, krMaxBlockTouches);
    const uint32_t slots = reGeometry.RecsPerBlock;
    const uint32_t first = reGeometry.FirstRecordOffset;
    const uint32_t length = reGeometry.SlotLength;
    for (size_t i = 0; i < aCount; ++i) {
        const int64_t refNr = aRefNrs[i];
        const uint32_t slot = krRefNrSlot(refNr);
        // A number that names no slot (0 wraps past the last one) names no block: block 0 is passed over,
        // and its offset is never looked at.
        const bool valid = slot - 1 < slots;
        touches[i].btBlock = valid ? krRefNrBlock(refNr) : 0;
        touches[i].btOffset = valid ? first + (slot - 1) * length : 0;
        const uint8_t depth = aDepths[i];
        touches[i].btDepth = static_cast<TkrTouchDepth>(std::clamp<uint8_t>(depth, tdTableEntry, tdBytes));
    }
    krPrefetchCachedBlocks(*breDataFile->_File(), touches, aCount, breRecordLength);
}

void TkrStaticRecordEngine::UpdateRecord(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                         const uint8_t* aNewRecord, uint8_t* aOldRecord) {
    TkrHeldBlock held = FetchRecordBlock(aTrans, aRefNr, true, true);
    uint8_t* slot = Slot(held.Bytes(), krRefNrSlot(aRefNr));
    if (aOldRecord != nullptr) std::memcpy(aOldRecord, slot, breRecordLength);
    std::memmove(slot, aNewRecord, breRecordLength);
}

void TkrStaticRecordEngine::GetRecordCount(TkrBaseTransaction* aTrans, uint32_t& aCount) {
    aCount = Header(*this, aTrans, false).Get(kRecordCount);
}

template <class F>
bool TkrStaticRecordEngine::WalkBlocks(TkrBaseTransaction* aTrans, bool aBackward, F&& aVisit) {
    TkrBlockNumber block = Header(*this, aTrans, false).Get(aBackward ? kLastBlock : kFirstBlock);
    uint32_t steps = 0;
    while (block != 0) {
        CheckChainStep(steps, block);
        krCheckThreadDeadline();
        TkrHeldBlock held = FetchDataBlock(aTrans, block, false);
        if (!aVisit(held.Bytes(), block)) return false;
        block = krGetU32(held.Bytes(), aBackward ? kPrev : kNext);
    }
    return true;
}

void TkrStaticRecordEngine::ReadStep(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                     uint8_t* aData, bool aBackward, TkrRecordWalk* aWalk) {
    aRefNr = 0;
    const uint32_t r = reGeometry.RecsPerBlock;
    TkrBlockNumber block;
    uint32_t start;
    // The step from a record starts in that record's block, fetched (and checked) once; a run of steps
    // keeps the block it ends in for the next.
    TkrHeldBlock own;
    TkrHeldBlock& held = aWalk != nullptr ? aWalk->Block : own;
    if (aFromRefNr == 0) {
        held.Reset();
        block = Header(*this, aTrans, false).Get(aBackward ? kLastBlock : kFirstBlock);
        start = aBackward ? r : 1;
    } else {
        ReadRecordBlock(aTrans, aFromRefNr, held, false);
        block = krRefNrBlock(aFromRefNr);
        start = aBackward ? krRefNrSlot(aFromRefNr) - 1 : krRefNrSlot(aFromRefNr) + 1;
    }
    uint32_t steps = 0;
    while (block != 0) {
        CheckChainStep(steps, block);
        if (!held) held = FetchDataBlock(aTrans, block, false);
        uint8_t* b = held.Bytes();
        if (krGetU16(b, kUsedCount) != 0 && start >= 1) {
            if (const uint32_t slot = NextUsedSlot(b, start, aBackward); slot != 0) {
                aRefNr = krMakeRefNr(block, slot);
                if (aData != nullptr) std::memcpy(aData, Slot(b, slot), breRecordLength);
                return;
            }
        }
        block = krGetU32(b, aBackward ? kPrev : kNext);
        start = aBackward ? r : 1;
        held.Reset();
    }
}

size_t TkrStaticRecordEngine::ReadNextRecords(TkrBaseTransaction* aTrans, int64_t aFromRefNr, uint8_t* aData,
                                              size_t aStride, int64_t* aRefNrs, size_t aMax) {
    TkrBlockNumber block;
    uint32_t start = 1;
    if (aFromRefNr == 0) {
        block = Header(*this, aTrans, false).Get(kFirstBlock);
    } else {
        // The number is checked as ReadStep checks it; its block is read once, by the walk.
        CheckRefNr(aTrans, aFromRefNr);
        block = krRefNrBlock(aFromRefNr);
        start = krRefNrSlot(aFromRefNr) + 1;
    }
    size_t count = 0;
    uint32_t steps = 0;
    while (block != 0 && count < aMax) {
        CheckChainStep(steps, block);
        TkrHeldBlock held = FetchDataBlock(aTrans, block, false);
        uint8_t* b = held.Bytes();
        if (krGetU16(b, kUsedCount) != 0)
            for (uint32_t slot = NextUsedSlot(b, start, false); slot != 0 && count < aMax;
                 slot = NextUsedSlot(b, slot + 1, false)) {
                aRefNrs[count] = krMakeRefNr(block, slot);
                std::memcpy(aData + count * aStride, Slot(b, slot), breRecordLength);
                ++count;
            }
        block = krGetU32(b, kNext);
        start = 1;
    }
    return count;
}

void TkrStaticRecordEngine::IterateDir(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                       TkrRecordIterator aIterator, void* aCookie,
                                       TkrBaseFilterEngine* aFilter, bool aBackward) {
    aRefNr = 0;
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    uint8_t* buffer = aData != nullptr ? *aData : nullptr;
    const uint32_t r = reGeometry.RecsPerBlock;
    bool stopped = false;
    WalkBlocks(aTrans, aBackward, [&](uint8_t* b, TkrBlockNumber block) {
        uint32_t left = krGetU16(b, kUsedCount);
        for (uint32_t slot = NextUsedSlot(b, aBackward ? r : 1, aBackward); slot != 0 && left > 0;
             slot = NextUsedSlot(b, aBackward ? slot - 1 : slot + 1, aBackward)) {
            --left;
            if (slot % 1000 == 2) krCheckThreadDeadline();
            uint8_t* record = Slot(b, slot);
            if (filter != nullptr && !filter->MatchesBuffer(record)) continue;
            aRefNr = krMakeRefNr(block, slot);
            if (aData != nullptr) {
                if (buffer != nullptr)
                    std::memcpy(buffer, record, breRecordLength);
                else
                    *aData = record;
            }
            if (aIterator(aCookie, aRefNr, record) == rirStop) {
                stopped = true;
                return false;
            }
        }
        return true;
    });
    if (aData != nullptr && buffer == nullptr) *aData = nullptr;
    if (!stopped) aRefNr = 0;
}

uint32_t TkrStaticRecordEngine::RecNoGet(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                         TkrBaseFilterEngine* aFilter, uint32_t& aRecNo, bool aFlipOrder) {
    aRecNo = 0;
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    const TkrBlockNumber target = krRefNrBlock(aRefNr);
    const uint32_t targetSlot = krRefNrSlot(aRefNr);
    const uint32_t r = reGeometry.RecsPerBlock;
    uint32_t result = DBIERR_EOF;
    WalkBlocks(aTrans, aFlipOrder, [&](uint8_t* b, TkrBlockNumber block) {
        uint32_t left = krGetU16(b, kUsedCount);
        if (block != target && filter == nullptr) {
            aRecNo += left;
            return true;
        }
        for (uint32_t slot = NextUsedSlot(b, aFlipOrder ? r : 1, aFlipOrder); slot != 0 && left > 0;
             slot = NextUsedSlot(b, aFlipOrder ? slot - 1 : slot + 1, aFlipOrder)) {
            --left;
            const bool accepted = filter == nullptr || filter->MatchesBuffer(Slot(b, slot));
            if (accepted) ++aRecNo;
            if (block == target && slot == targetSlot) {
                result = accepted ? 0 : DBIERR_NOCURRREC;
                return false;
            }
        }
        if (block == target && !aFlipOrder) {
            result = DBIERR_NOCURRREC;
            return false;
        }
        return true;
    });
    return result;
}

uint32_t TkrStaticRecordEngine::RecNoSet(TkrBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                         TkrBaseFilterEngine* aFilter, bool aFlipOrder) {
    aRefNr = 0;
    TkrBaseFilterEngine* filter = ActiveFilter(aFilter);
    const uint32_t r = reGeometry.RecsPerBlock;
    uint32_t remaining = aRecNo;
    if (remaining == 0) return DBIERR_EOF;
    WalkBlocks(aTrans, aFlipOrder, [&](uint8_t* b, TkrBlockNumber block) {
        uint32_t left = krGetU16(b, kUsedCount);
        if (left == 0) return true;
        if (filter == nullptr && left < remaining) {
            remaining -= left;
            return true;
        }
        for (uint32_t slot = NextUsedSlot(b, aFlipOrder ? r : 1, aFlipOrder); slot != 0 && left > 0;
             slot = NextUsedSlot(b, aFlipOrder ? slot - 1 : slot + 1, aFlipOrder)) {
            --left;
            if (filter != nullptr && !filter->MatchesBuffer(Slot(b, slot))) continue;
            if (--remaining == 0) {
                aRefNr = krMakeRefNr(block, slot);
                return false;
            }
        }
        return true;
    });
    return aRefNr != 0 ? 0 : DBIERR_EOF;
}

int32_t TkrStaticRecordEngine::GetRecoverID() { return reFileIsV1 ? 0 : bseID; }

TkrRecordIteratorResult TkrStaticRecordEngine::RecoverIterate(const uint8_t* aBlock,
                                                              TkrBlockNumber aBlockNumber, uint8_t** aData,
                                                              TkrRecordIterator aIterator, void* aCookie) {
    if (aBlock == nullptr || !krHasSignature(aBlock, kDataSignature) || krGetU32(aBlock, 4) != aBlockNumber)
        return rirContinue;
    auto* b = const_cast<uint8_t*>(aBlock);
    uint8_t* buffer = aData != nullptr ? *aData : nullptr;
    uint32_t left = krGetU16(b, kUsedCount);
    for (uint32_t slot = NextUsedSlot(b, 1, false); slot != 0 && left > 0;
         slot = NextUsedSlot(b, slot + 1, false)) {
        --left;
        if (slot % 1000 == 2) krCheckThreadDeadline();
        uint8_t* record = Slot(b, slot);
        if (aData != nullptr) {
            if (buffer != nullptr)
                std::memcpy(buffer, record, breRecordLength);
            else
                *aData = record;
        }
        if (aIterator(aCookie, 0, record) == rirStop) return rirStop;
    }
    return rirContinue;
}

inline void TkrStaticRecordEngine::ReadRecordBlock(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                                   TkrHeldBlock& aHeld, bool aMustBeUsed) const {
    const TkrBlockNumber block = krRefNrBlock(aRefNr);
    const uint32_t slot = krRefNrSlot(aRefNr);
    if (aHeld && krGetU32(aHeld.Bytes(), 4) == block &&
        breDataFile->_File()->fiBufMgr->HeldImageCurrent(breDataFile->_File(), aTrans, block, aHeld)) {
        // The block passed its checks when it was fetched, and its image is the one a fetch hands out.
        if (slot == 0 || slot > reGeometry.RecsPerBlock) CheckSlotNumber(aRefNr);
    } else {
        // Fetched straight into aHeld: a walk over records of many blocks comes here at nearly every step.
        aHeld.Reset();
        FetchRecordBlockInto(aTrans, aRefNr, false, aHeld);
    }
    if (aMustBeUsed && !SlotInUse(aHeld.Bytes(), slot)) CheckSlotUsed(aHeld.Bytes(), aRefNr);
}

TkrRecordIteratorResult TkrStaticRecordEngine::ReadRecordForIterate(
    TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t** aData, TkrRecordIterator aIterator, void* aCookie,
    TkrBaseFilterEngine* aFilter, TkrRecordWalk* aWalk) {
    TkrHeldBlock own;
    TkrHeldBlock& held = aWalk != nullptr ? aWalk->Block : own;
    ReadRecordBlock(aTrans, aRefNr, held);
    uint8_t* record = Slot(held.Bytes(), krRefNrSlot(aRefNr));
    if (aFilter != nullptr && aFilter->Active() && !aFilter->MatchesBuffer(record)) return rirContinue;
    if (aData != nullptr) *aData = record;
    return aIterator(aCookie, aRefNr, record);
}

void TkrStaticRecordEngine::ReplaceAllRecords(TkrBaseTransaction* aTrans, TkrGetRecordCallback aCallback,
                                              void* aCookie) {
    Header header(*this, aTrans, true);
    TkrBlockNumber block = header.Get(kFirstBlock);
    uint32_t steps = 0;
    while (block != 0) {
        CheckChainStep(steps, block);
        krCheckThreadDeadline();
        TkrHeldBlock held = FetchDataBlock(aTrans, block, true);
        uint8_t* b = held.Bytes();
        uint32_t left = krGetU16(b, kUsedCount);
        for (uint32_t slot = NextUsedSlot(b, 1, false); slot != 0 && left > 0;
             slot = NextUsedSlot(b, slot + 1, false)) {
            --left;
            if (slot % 1000 == 2) krCheckThreadDeadline();
            if (const uint32_t code = aCallback(aCookie, Slot(b, slot)); code != 0)
                throw EkrStaticRecordEngineException(code);
        }
        block = krGetU32(b, kNext);
    }
}

}  // namespace kr
