#pragma once
// The static record engine ("kr1xDefault", "Static"): every record occupies one fixed-size slot of a
// "KRDH" data block; RefNr = block number << 32 | slot (1-based). A bitmap per block tells which slots are
// in use; the data blocks form a doubly linked list in physical order; the free slots of a block form a
// chain inside the block (the slot freed last is reused first); the blocks with a free slot form a chain
// headed in the engine's 20-byte header section. Data blocks are never given back to the file.
//
// Header section: record count, first data block, last data block, free slot count, first free block
// (u32 each; 0 = none). Data block: "KRDH", number, LSN, next (16), previous (20), next free block (24),
// first free slot (28, u16, 0 = full), used count (30, u16), bitmap at 32 (I bytes), slot s at
// F + (s - 1) * S. A free slot holds the next free slot of its block in its first 4 bytes.
//
// Everything read from a block is checked before use: bad links, counts or slot numbers raise 8962 (or
// the codes of the contract) naming the file and block, and chains that loop end in 8962.
#include <algorithm>
#include <cstdint>

#include "engine/storage/record_engine.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrStaticRecordEngineException, EkrBaseRecordEngineException);

// Slots per block R, bitmap bytes I, slot length S and offset of slot 1 F for usable block size U and
// record length L, in the format's own 16-bit arithmetic. R is 0 when not even one record fits.
struct TkrStaticRecordGeometry {
    uint16_t RecsPerBlock;
    uint16_t InUseArraySize;
    uint16_t SlotLength;
    uint16_t FirstRecordOffset;
};
TkrStaticRecordGeometry krStaticRecordGeometry(uint32_t aUsableBlockSize, uint16_t aRecordLength) noexcept;

class TkrStaticRecordEngine : public TkrBaseRecordEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    inline static constexpr uint8_t krHeaderSectionSize = 20;

    // aTrans given: the table file is new and the header section is created (zeroed); else it is found.
    TkrStaticRecordEngine(const TkrBaseRecordDescriptor* aDescriptor, TkrRecordFiles aFiles,
                          TkrBaseTransaction* aTrans);

    // The smallest block size whose usable size holds L + 33 bytes; the record file's block size is
    // raised to it (15495 when even 64 KB is too small).
    static void CheckValidDescriptor(TkrBaseTableDescriptor& aTable);

    void AddRecord(TkrBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aData) override;
    void AddRecords(TkrBaseTransaction* aTrans, const uint8_t* aData, size_t aStride, size_t aCount,
                    int64_t* aRefNrs) override;
    void DeleteRecord(TkrBaseTransaction* aTrans, int64_t aRefNr) override;
    // Each data block once, its records taken in slot order.
    size_t ReadNextRecords(TkrBaseTransaction* aTrans, int64_t aFromRefNr, uint8_t* aData, size_t aStride,
                           int64_t* aRefNrs, size_t aMax) override;
    void ReadRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData) override;
    void ReadRecordInWalk(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData,
                          TkrRecordWalk& aWalk) override;
    void PrefetchRecords(const int64_t* aRefNrs, const uint8_t* aDepths,
                         size_t aCount) const noexcept override;
    void UpdateRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                      uint8_t* aOldRecord) override;
    void GetRecordCount(TkrBaseTransaction* aTrans, uint32_t& aCount) override;
    uint32_t RecNoGet(TkrBaseTransaction* aTrans, int64_t aRefNr, TkrBaseFilterEngine* aFilter,
                      uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(TkrBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                      TkrBaseFilterEngine* aFilter, bool aFlipOrder) override;
    // 0 for a file of the older header layout, else the engine's ID.
    int32_t GetRecoverID() override;
    TkrRecordIteratorResult RecoverIterate(const uint8_t* aBlock, TkrBlockNumber aBlockNumber,
                                           uint8_t** aData, TkrRecordIterator aIterator,
                                           void* aCookie) override;
    TkrRecordIteratorResult ReadRecordForIterate(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t** aData,
                                                 TkrRecordIterator aIterator, void* aCookie,
                                                 TkrBaseFilterEngine* aFilter, TkrRecordWalk* aWalk) override;
    void ReplaceAllRecords(TkrBaseTransaction* aTrans, TkrGetRecordCallback aCallback,
                           void* aCookie) override;

    const TkrStaticRecordGeometry& Geometry() const noexcept { return reGeometry; }
    uint16_t HeaderSection() const noexcept { return reHeaderSection; }

  protected:
    void ReadStep(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aData,
                  bool aBackward, TkrRecordWalk* aWalk) override;
    void IterateDir(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData, TkrRecordIterator aIterator,
                    void* aCookie, TkrBaseFilterEngine* aFilter, bool aBackward) override;
    [[noreturn]] void RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                  EkrBaseException::FormatArgs aArgs) const override;

  private:
    class Header;
    // Visits the data blocks in physical order (backward: reverse) until aVisit answers false; answers
    // whether the walk reached the end.
    template <class F>
    bool WalkBlocks(TkrBaseTransaction* aTrans, bool aBackward, F&& aVisit);
    // The data block, checked ("KRDH", its number, used count and first free slot within R).
    TkrHeldBlock FetchDataBlock(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock, bool aMarkDirty) const;
    // FetchDataBlock of a block whose number the caller checked.
    TkrHeldBlock FetchCheckedDataBlock(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                       bool aMarkDirty) const;
    // The same into aHeld, which holds nothing; a block that fails the checks is not kept there. Inlined,
    // as FetchRecordBlockInto and ReadRecordBlock are: a walk along an index fetches a block at nearly every
    // record, and the layers cost more than the checks.
    [[gnu::always_inline]] void FetchCheckedDataBlockInto(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                                          bool aMarkDirty, TkrHeldBlock& aHeld) const;
    // Gives back the block aHeld holds, which failed FetchCheckedDataBlockInto's checks, and raises.
    [[noreturn]] void RaiseBadDataBlock(TkrHeldBlock& aHeld, TkrBlockNumber aBlock) const;
    // The RefNr's block with the slot checked (15409, 15412; 8708 when the slot is free and aMustBeUsed).
    TkrHeldBlock FetchRecordBlock(TkrBaseTransaction* aTrans, int64_t aRefNr, bool aMarkDirty,
                                  bool aMustBeUsed) const;
    // FetchRecordBlock without the slot's use checked, into aHeld, which holds nothing.
    [[gnu::always_inline]] void FetchRecordBlockInto(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                                     bool aMarkDirty, TkrHeldBlock& aHeld) const;
    // 15409 for a block outside the file, 15412 for a slot beyond R.
    void CheckRefNr(TkrBaseTransaction* aTrans, int64_t aRefNr) const;
    // The RefNr's block as FetchRecordBlock(aTrans, aRefNr, false, aMustBeUsed) hands it out, into aHeld; the
    // block aHeld holds is kept when it is the RefNr's block and still the image a fetch would hand out.
    [[gnu::always_inline]] void ReadRecordBlock(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                                TkrHeldBlock& aHeld, bool aMustBeUsed = true) const;
    // 15412 for a slot number beyond R (or 0); 8708 when the RefNr's slot in aBlock is free.
    void CheckSlotNumber(int64_t aRefNr) const;
    void CheckSlotUsed(const uint8_t* aBlock, int64_t aRefNr) const;
    // The slot's bit in the block's bitmap (at byte 32) and its bytes.
    bool SlotInUse(const uint8_t* aBlock, uint32_t aSlot) const noexcept {
        const uint32_t bit = aSlot - 1;
        return (aBlock[32 + (bit >> 3)] & (1u << (bit & 7))) != 0;
    }
    uint8_t* Slot(uint8_t* aBlock, uint32_t aSlot) const noexcept {
        return aBlock + reGeometry.FirstRecordOffset + (aSlot - 1) * uint32_t{reGeometry.SlotLength};
    }
    TkrHeldBlock NewDataBlock(TkrBaseTransaction* aTrans, TkrBaseFileHeaderAccess& aHeader);
    // Stores a record in the first free slot of the first free block, aHeld (held over from the record
    // before when it still is that block, else fetched or made); answers its RefNr.
    int64_t PlaceRecord(TkrBaseTransaction* aTrans, Header& aHeader, TkrHeldBlock& aHeld,
                        const uint8_t* aData);
    void CheckHeader(const uint8_t* aSection) const;
    // The next slot in use from aSlot on (backward: down), or 0. Here, so that the walks over a block's
    // slots take it inline.
    uint32_t NextUsedSlot(const uint8_t* aBlock, uint32_t aSlot, bool aBackward) const noexcept {
        const uint32_t r = reGeometry.RecsPerBlock;
        if (!aBackward) {
            for (uint32_t s = aSlot; s >= 1 && s <= r;) {
                const uint32_t bit = s - 1;
                const uint8_t byte = static_cast<uint8_t>(aBlock[32 + (bit >> 3)] >> (bit & 7));
                if (byte == 0) {  // nothing more in this byte
                    s = (bit | 7) + 2;
                    continue;
                }
                s += static_cast<uint32_t>(__builtin_ctz(byte));
                return s <= r ? s : 0;
            }
            return 0;
        }
        for (uint32_t s = std::min(aSlot, r); s >= 1; --s)
            if (SlotInUse(aBlock, s)) return s;
        return 0;
    }

    uint16_t reHeaderSection = 0;
    TkrStaticRecordGeometry reGeometry{};
    bool reFileIsV1 = false;
};

}  // namespace kr
