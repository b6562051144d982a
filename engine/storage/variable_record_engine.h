#pragma once
// The variable record engine ("Variable"): each record is one item of a heap (cached_heap.h), usually
// compressed (record_compression.h), so that it takes only as many bytes as its compressed form. The RefNr
// is the heap reference of the record's primary item. A record that outgrows its block moves to another
// block and leaves a 9-byte forwarding item behind, so its RefNr never changes.
//
// Item: a flags byte and a payload. Flags: 1 moved item (the data of a record whose RefNr names a
// forwarding item; scans skip it), 2 raw (the payload is the record's L bytes), 4 forwarding (the payload
// is the u64 heap reference of the moved item), 8 padded (the payload was padded to 9 bytes; for a
// compressed payload its last byte holds the number of padding bytes). Every item is at least 10 bytes, so
// that it can always shrink in place into a forwarding item.
//
// Header section (24 bytes): record count, first and last data block, first management block of the heap,
// 8 unused bytes. Data blocks ("KRHD", 24-byte header) carry next (16) and previous (20) links in order
// of creation; scans follow them and take items in ascending segment number.
//
// A record whose item does not fit one heap segment is refused with 15495 before anything changes; the
// class check admits only record lengths whose uncompressed item fits. Damaged items (bad flags, sizes,
// forwarding chains) raise 8962 naming the file and block.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/cached_heap.h"
#include "engine/storage/record_compression.h"
#include "engine/storage/record_engine.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrVariableRecordEngineException, EkrBaseRecordEngineException);

class TkrVariableRecordEngine;

// Chains the heap's data blocks and keeps its anchor in the engine's header section.
class TkrVariableRecordHeapHeaderHandler : public TkrHeapHeaderHandler {
  public:
    TkrVariableRecordHeapHeaderHandler(TkrVariableRecordEngine& aEngine, uint16_t aHeaderSection);
    void BlockAdded(TkrBaseTransaction* aTrans, TkrBaseFileHeaderAccess& aHeader, uint8_t* aBlock) override;
    void BlockRemoved(TkrBaseTransaction* aTrans, TkrBaseFileHeaderAccess& aHeader, uint8_t* aBlock) override;
    uint16_t BlockHeaderSize() override { return 24; }
    uint32_t GetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader) override;
    void SetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader, uint32_t aBlockNumber) override;

  private:
    uint8_t* Section(TkrBaseFileHeaderAccess& aHeader) const;
    TkrVariableRecordEngine& rhhhEngine;
    uint16_t rhhhHeaderSection;
};

class TkrVariableRecordEngine : public TkrBaseRecordEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    inline static constexpr uint8_t krHeaderSectionSize = 24;
    // Item flags.
    inline static constexpr uint8_t krItemMoved = 1;
    inline static constexpr uint8_t krItemRaw = 2;
    inline static constexpr uint8_t krItemForward = 4;
    inline static constexpr uint8_t krItemPadded = 8;

    // The descriptor must be a TkrHeapRecordDescriptor (10004); aTrans given for a new table file.
    TkrVariableRecordEngine(const TkrBaseRecordDescriptor* aDescriptor, TkrRecordFiles aFiles,
                            TkrBaseTransaction* aTrans);
    ~TkrVariableRecordEngine() override;

    // The heap record descriptor with a heap descriptor (10004), known engine names, and the smallest block
    // size whose usable size holds an uncompressed item (15495 when even 64 KB is too small).
    static void CheckValidDescriptor(TkrBaseTableDescriptor& aTable);

    void AddRecord(TkrBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aData) override;
    void DeleteRecord(TkrBaseTransaction* aTrans, int64_t aRefNr) override;
    void ReadRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData) override;
    void UpdateRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                      uint8_t* aOldRecord) override;
    void GetRecordCount(TkrBaseTransaction* aTrans, uint32_t& aCount) override;
    uint32_t RecNoGet(TkrBaseTransaction* aTrans, int64_t aRefNr, TkrBaseFilterEngine* aFilter,
                      uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(TkrBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                      TkrBaseFilterEngine* aFilter, bool aFlipOrder) override;
    // The heap's ID: the owner ID of its blocks.
    int32_t GetRecoverID() override;
    TkrRecordIteratorResult RecoverIterate(const uint8_t* aBlock, TkrBlockNumber aBlockNumber,
                                           uint8_t** aData, TkrRecordIterator aIterator,
                                           void* aCookie) override;
    TkrRecordIteratorResult ReadRecordForIterate(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t** aData,
                                                 TkrRecordIterator aIterator, void* aCookie,
                                                 TkrBaseFilterEngine* aFilter, TkrRecordWalk* aWalk) override;
    // Raises 12289.
    void ReplaceAllRecords(TkrBaseTransaction* aTrans, TkrGetRecordCallback aCallback,
                           void* aCookie) override;
    void Rollback(TkrBaseTransaction* aTrans) override;

    TkrBaseHeapEngine& HeapEngine() const noexcept { return *reHeapEngine; }
    uint16_t HeaderSection() const noexcept { return reHeaderSection; }

  protected:
    void ReadStep(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aData,
                  bool aBackward, TkrRecordWalk* aWalk) override;
    void IterateDir(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData, TkrRecordIterator aIterator,
                    void* aCookie, TkrBaseFilterEngine* aFilter, bool aBackward) override;
    [[noreturn]] void RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                  EkrBaseException::FormatArgs aArgs) const override;

  private:
    friend class TkrVariableRecordHeapHeaderHandler;
    struct Encoded {
        uint8_t Flags;
        TkrHeapPiece Pieces[2];
        uint32_t Size;  // payload bytes
    };
    // Compressed (padded to 9) or raw (padded when L < 9); 15495 when the item cannot fit a segment.
    Encoded Encode(const uint8_t* aData);
    void WritePayload(uint8_t* aItem, const Encoded& aEncoded) const;
    // Decodes an item (following a forwarding item) into aTarget.
    void Decode(TkrBaseTransaction* aTrans, const uint8_t* aItem, uint16_t aSize, TkrBlockNumber aBlock,
                uint8_t* aTarget, bool aMayForward);
    void FreeChain(TkrBaseTransaction* aTrans, int64_t aRef, bool aMayForward);
    uint32_t ReadCount(TkrBaseTransaction* aTrans);
    void AddCount(TkrBaseTransaction* aTrans, int32_t aDelta);
    // Visits the primary items in scan order (from the start or the end); aVisit answers false to stop.
    template <class F>
    void WalkItems(TkrBaseTransaction* aTrans, bool aBackward, F&& aVisit);

    uint16_t reHeaderSection = 0;
    std::vector<uint8_t> reRecordBuffer;  // L + 8 bytes: the compressed form
    std::vector<uint8_t> reRawPadding;    // 9 - L bytes when L < 9
    std::unique_ptr<TkrBaseHeapEngine> reHeapEngine;
    std::unique_ptr<TkrBaseRecordCompressionEngine> reCompressionEngine;
};

}  // namespace kr
