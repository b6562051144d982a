#pragma once
// Heaps: variable-sized items (segments) in the data blocks of one table file, each named by a 64-bit heap
// reference (data block number << 32 | segment number; 0 = none). A heap chooses the block for a new
// segment, creates and frees data blocks ("KRHD") and keeps track of the room in each; inside a block it
// relies on a block heap (block_heap.h). Its owner (the variable record engine, the segmented BLOB engine)
// gives it a header handler that keeps the heap's anchor in the owner's header section and may chain the
// data blocks for the owner's scans.
//
// The cached heap ("kr1xDefault") records every data block with at least 40 bytes free in a chain of
// "KRHM" management blocks (next link at 16, entry count at 20, entries of u32 block number and u16 free
// space from 22) and keeps a copy of them in memory, looked up by block number and by most free space.
// An allocation looks at one candidate only, the block with the most free space, else it makes a new
// block; a block whose last segment goes is freed at once, and so is an emptied last management block.
//
// Lack of room is no error: the allocations answer 0 and the owner reports it. Damaged blocks and
// management chains (bad numbers, counts, signatures, loops) raise 15409, 15416 or 8962 naming the file
// and block. A rollback of the transaction that made the last change drops the memory copy, which is
// read again at the next use.
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/storage/block_heap.h"
#include "engine/storage/buffer_manager_file.h"

namespace kr {

class TkrBaseHeapDescriptor;
class TkrBaseHeapEngine;
class TkrBaseTransaction;
struct TkrBlockChangeRanges;

KR_DECLARE_EXCEPTION(EkrBaseHeapEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrCachedHeapEngineException, EkrBaseHeapEngineException);

// Heap references.
inline constexpr int64_t krMakeHeapRef(uint32_t aBlock, uint32_t aSegment) noexcept {
    return static_cast<int64_t>((static_cast<uint64_t>(aBlock) << 32) | aSegment);
}
inline constexpr uint32_t krHeapRefBlock(int64_t aRef) noexcept {
    return static_cast<uint32_t>(static_cast<uint64_t>(aRef) >> 32);
}
inline constexpr uint32_t krHeapRefSegment(int64_t aRef) noexcept { return static_cast<uint32_t>(aRef); }

// A piece of a segment's content: Size bytes from Data (nullptr: the bytes are reserved, or, when a
// segment is resized, kept from the old segment).
struct TkrHeapPiece {
    const void* Data;
    uint32_t Size;
};

// The owner's side of a heap: where the anchor lives and what happens when data blocks come and go.
class TkrHeapHeaderHandler : public TkrObject {
  public:
    // A data block was just formatted (the header is held for change).
    virtual void BlockAdded(TkrBaseTransaction* aTrans, TkrBaseFileHeaderAccess& aHeader,
                            uint8_t* aBlock) = 0;
    // A data block is about to be freed.
    virtual void BlockRemoved(TkrBaseTransaction* aTrans, TkrBaseFileHeaderAccess& aHeader,
                              uint8_t* aBlock) = 0;
    // Whether BlockAdded changes neither the header nor the block: a data block may then be made outside
    // the cache (AllocNewBlockOutsideCache).
    virtual bool BlockAddedChangesNothing() const noexcept { return false; }
    // Bytes at the start of each data block before the block heap area.
    virtual uint16_t BlockHeaderSize() { return 16; }
    virtual uint32_t GetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader) = 0;
    virtual void SetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader, uint32_t aBlockNumber) = 0;

    TkrBaseHeapEngine* hhhEngine = nullptr;
};

class TkrBaseHeapEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseHeapEngine, const TkrBaseHeapDescriptor*, TkrBlockAccess*,
                                      std::unique_ptr<TkrHeapHeaderHandler>&&>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    // The heap kind's check of a descriptor: a block heap descriptor is required (10004) and checked.
    static void CheckValidDescriptor(TkrDictionaryItem& aDescriptor);

    // The heap engine the descriptor names ("kr1xDefault": the cached heap), owning aHandler; nullptr
    // without descriptor; 15503 "Unknown Heap engine" for a name nobody registered.
    static std::unique_ptr<TkrBaseHeapEngine> CreateEngine(const TkrBaseHeapDescriptor* aDescriptor,
                                                           TkrBlockAccess* aDataFile,
                                                           std::unique_ptr<TkrHeapHeaderHandler> aHandler);
    // The heap and block heap engine names must be known; 10004 without block heap descriptor.
    static void CheckValidBaseFromDescriptor(const TkrBaseHeapDescriptor* aDescriptor);

    TkrBaseHeapEngine(const TkrBaseHeapDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                      std::unique_ptr<TkrHeapHeaderHandler> aHandler);

    TkrBaseBlockHeapEngine& BlockHeapEngine() const noexcept { return *bheBlockHeapEngine; }
    TkrBlockAccess* DataFile() const noexcept { return bheDataFile; }
    int32_t ID() const noexcept { return bseID; }
    virtual TkrBlockSignature SigDataBlock() const = 0;

    // One segment holding the pieces one after another: its reference, or 0 when the total is 0 or above
    // the block heap's MaxSegmentSize.
    virtual int64_t AllocSegment(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces) = 0;
    // A segment of up to the pieces' total and at least aMinSize bytes; unless aNoSplit it may grant less.
    // The size granted (aHeaderSize plus whole aItemSize items) goes to aSize. 0 when no block can take
    // even aMinSize.
    virtual int64_t AllocSegmentEx(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces,
                                   uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize,
                                   uint16_t aItemSize, bool aNoSplit) = 0;
    // Resizes segment aSegment of the held block aBlock in the same way, in place when the block allows,
    // else moved to another block (the old one freed); nullptr pieces keep the old bytes at their place.
    virtual int64_t ReAllocSegmentEx(TkrBaseTransaction* aTrans, uint8_t* aBlock, uint32_t aSegment,
                                     std::span<const TkrHeapPiece> aPieces, uint16_t aMinSize,
                                     uint16_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                                     bool aNoSplit) = 0;
    // A new data block appended to the file holding one segment of aSize bytes (the pieces), made straight
    // in the file's in-place store rather than in the cache, for a large write of aTrans
    // (TkrBaseTransaction::btInPlaceBlocks): its reference, or 0 when this does not apply (the ordinary
    // allocation serves then). The base answers 0. aHeader keeps the file's header access for the
    // caller's next such block (one access for a run of whole ones); it is let go when the block keeps
    // room enough to be recorded, and the caller lets it go before it allocates anything else of the file.
    virtual int64_t AllocNewBlockOutsideCache(TkrBaseTransaction*, std::span<const TkrHeapPiece>, uint16_t,
                                              std::unique_ptr<TkrBaseFileHeaderAccess>& /*aHeader*/) {
        return 0;
    }
    // Grows segment aRef, of aOldSize bytes starting with byte aFirst, by up to aLen bytes of aBytes (as
    // many as an empty block's largest segment takes), where its block lies outside the cache
    // (TkrBufferManager::ChangeInPlaceBlock): the new size, or 0 with nothing changed when this does not
    // apply (not such a block, another segment, no room in place). The base answers 0.
    virtual uint16_t AppendOutsideCache(TkrBaseTransaction*, int64_t /*aRef*/, uint16_t /*aOldSize*/,
                                        uint8_t /*aFirst*/, const void*, uint32_t /*aLen*/) {
        return 0;
    }
    // The segment's data and size in its block, which aBlock holds (for change when aMarkDirty).
    virtual uint8_t* GetSegment(TkrBaseTransaction* aTrans, int64_t aHeapRef, bool aMarkDirty,
                                uint16_t& aSegmentSize, TkrHeldBlock& aBlock) = 0;
    // A data block of the heap, checked.
    virtual TkrHeldBlock ReadBlockHeap(TkrBaseTransaction* aTrans, TkrBlockNumber aBlockNumber,
                                       bool aMarkDirty) = 0;
    virtual void Rollback(TkrBaseTransaction* aTrans) = 0;

  protected:
    // "... [<file>, block <n>]".
    [[noreturn]] void RaiseBlock(uint32_t aCode, std::u16string_view aText, TkrBlockNumber aBlock) const;

    std::unique_ptr<TkrBaseBlockHeapEngine> bheBlockHeapEngine;
    TkrBlockAccess* bheDataFile;
    std::unique_ptr<TkrHeapHeaderHandler> bheHeaderHandler;
};

class TkrCachedHeapEngine : public TkrBaseHeapEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    inline static constexpr uint16_t krCutoffSize = 40;

    TkrCachedHeapEngine(const TkrBaseHeapDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                        std::unique_ptr<TkrHeapHeaderHandler> aHandler);
    ~TkrCachedHeapEngine() override;

    TkrBlockSignature SigDataBlock() const override;
    int64_t AllocSegment(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces) override;
    int64_t AllocSegmentEx(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces,
                           uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                           bool aNoSplit) override;
    int64_t ReAllocSegmentEx(TkrBaseTransaction* aTrans, uint8_t* aBlock, uint32_t aSegment,
                             std::span<const TkrHeapPiece> aPieces, uint16_t aMinSize, uint16_t& aSize,
                             uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) override;
    int64_t AllocNewBlockOutsideCache(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces,
                                      uint16_t aSize,
                                      std::unique_ptr<TkrBaseFileHeaderAccess>& aHeader) override;
    uint16_t AppendOutsideCache(TkrBaseTransaction* aTrans, int64_t aRef, uint16_t aOldSize, uint8_t aFirst,
                                const void* aBytes, uint32_t aLen) override;
    uint8_t* GetSegment(TkrBaseTransaction* aTrans, int64_t aHeapRef, bool aMarkDirty, uint16_t& aSegmentSize,
                        TkrHeldBlock& aBlock) override;
    TkrHeldBlock ReadBlockHeap(TkrBaseTransaction* aTrans, TkrBlockNumber aBlockNumber,
                               bool aMarkDirty) override;
    void Rollback(TkrBaseTransaction* aTrans) override;

    // Entries per management block: (U - 22) / 6.
    uint16_t MaxEntries() const noexcept { return heMaxEntries; }
    // The recorded free space of a data block, or -1 when it is not recorded (loads the tables).
    int32_t RecordedFreeSpace(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock);
    // The management chain as held in memory (loads it).
    std::vector<TkrBlockNumber> ManagementBlocks(TkrBaseTransaction* aTrans);

  private:
    struct Entry {
        TkrBlockNumber Block;
        uint16_t FreeSpace;
    };
    struct ManagementBlock {
        TkrBlockNumber Number;
        std::vector<Entry> Entries;
    };
    struct Location {
        uint32_t Management;
        uint32_t Index;
        uint32_t Rank;  // place in heRanked
    };
    // An entry of the free-space index: a max-heap on (free space, block number) whose items point at
    // their block's Location (stable in the map) and keep its Rank current, so that a change of one
    // block's free space moves it in place without any allocation.
    struct Ranked {
        uint16_t FreeSpace;
        TkrBlockNumber Block;
        Location* Where;
    };

    static void OnBlockHeapChanged(void* aContext, uint8_t* aBlock, uint16_t aSegmentCount,
                                   uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace);
    void BlockHeapChanged(uint8_t* aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                          uint16_t aRecoverableSpace);
    // Block aNumber holds aSegmentCount segments and aFree bytes of room now: its management entry follows
    // (aBlock, its bytes, is freed when it holds none).
    void RoomChanged(TkrBlockNumber aNumber, uint16_t aSegmentCount, uint32_t aFree, uint8_t* aBlock);
    // The same for a block changed outside the cache, once the store's lock is let go; aHeader (the
    // caller's header access) is let go first where the management blocks change.
    void RecordOutsideChange(TkrBaseTransaction* aTrans, TkrBlockNumber aNumber, uint16_t aSegmentCount,
                             uint32_t aFree, std::unique_ptr<TkrBaseFileHeaderAccess>& aHeader);
    void EnsureLoaded(TkrBaseTransaction* aTrans);
    void Unload() noexcept;
    TkrHeldBlock FetchOwnBlock(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock, bool aMarkDirty,
                               const TkrBlockSignature& aSignature);
    // Data block aBlock for a change by an allocation of aSegmentSize bytes and the write of the new
    // segment's bytes: a nested level keeps only the ranges the block heap names for it.
    TkrHeldBlock FetchForAlloc(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock, uint16_t aSegmentSize);
    // Management block aBlock for a change of aRanges alone (declared for a nested level).
    TkrHeldBlock FetchManagementForChange(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock,
                                          const TkrBlockChangeRanges& aRanges);
    TkrHeldBlock NewDataBlock(TkrBaseTransaction* aTrans);
    void FreeDataBlock(TkrBaseTransaction* aTrans, uint8_t* aBlock);
    uint32_t NewManagementBlock(TkrBaseTransaction* aTrans);
    void FreeTrailingManagementBlocks(TkrBaseTransaction* aTrans);
    void RecomputeFirstNonFull() noexcept;
    // The block with the most free space (ties: the higher number), or nullptr when none is recorded.
    const Entry* Best() const noexcept;
    void RankAdd(uint16_t aFreeSpace, TkrBlockNumber aBlock, Location& aWhere);
    void RankChange(Location& aWhere, uint16_t aFreeSpace) noexcept;
    void RankRemove(const Location& aWhere) noexcept;
    void RankSiftUp(uint32_t aAt) noexcept;
    void RankSiftDown(uint32_t aAt) noexcept;
    // Chooses the block (the one with most free space unless aExcluded, else a new one), allocates a segment
    // of aHeaderSize plus whole items up to aWanted bytes, and copies the pieces; 0 when nothing fits.
    int64_t PlaceSegment(TkrBaseTransaction* aTrans, uint32_t aWanted, uint16_t aMinSize, bool aNoSplit,
                         uint16_t aHeaderSize, uint16_t aItemSize, TkrBlockNumber aExcluded,
                         std::span<const TkrHeapPiece> aPieces, const uint8_t* aOld, uint32_t aOldSize,
                         uint16_t& aSize);
    void Copy(uint8_t* aTarget, uint32_t aSize, std::span<const TkrHeapPiece> aPieces, const uint8_t* aOld,
              uint32_t aOldSize);

    uint16_t heMaxEntries;
    bool heManagmentBlocksLoaded = false;
    std::vector<ManagementBlock> heManagmentBlocks;
    uint32_t heFirstNonFullIndex = UINT32_MAX;
    std::unordered_map<TkrBlockNumber, Location> heByBlockNumber;
    std::vector<Ranked> heRanked;
    TkrBaseTransaction* heCurrentTrans = nullptr;
};

}  // namespace kr
