#pragma once
// Block heaps: variable-sized pieces of data (segments) inside one block buffer, each named by a small
// segment number that stays valid while the segment lives, even when the block is compacted. A block heap
// does no input or output: its caller fetches the block, hands the buffer in and marks it dirty.
//
// The non-fragmenting block heap ("kr1xDefault") keeps a directory of chunk offsets at the end of the
// usable block and the chunks packed from the front (after the caller's header of h bytes and the live
// count). Freed space is only counted (the recoverable space) and reclaimed by compacting the block when
// an allocation needs it. Layout, all words unsigned 16-bit little-endian, H = (h + 7) & ~3, B = usable
// block size, N = directory entries:
//   H - 4        live segment count          B - 8 - 2N  free chunk pointer (0 = none)
//   H ...        chunks (length word + data, B - 6 - 2s  entry of segment s (s = 1 .. N)
//                each on a multiple of 4)    B - 6       recoverable space
//                                            B - 4       first free directory entry (0 = none)
//                                            B - 2       N
// Entry low bits: 00 live (chunk offset), 01 deleted (hole not yet reclaimed), 10 free entry (next free
// entry << 2), 11 never written.
//
// Every reader checks what it takes from the block: a damaged directory, count or chunk gives
// EkrNonfragmentingBlockHeapEngineException 8962 naming the block, never a read outside the buffer.
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrBaseBlockHeapDescriptor;
struct TkrBlockChangeRanges;

KR_DECLARE_EXCEPTION(EkrBaseBlockHeapEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrNonfragmentingBlockHeapEngineException, EkrBaseBlockHeapEngineException);

// Fired after every change of a block: the live segment count, the free chunk's size word (0 when there is
// none) and the recoverable space as the engine reports it.
using TkrBlockHeapChangedEvent = void (*)(void* aContext, uint8_t* aBlock, uint16_t aSegmentCount,
                                          uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace);

class TkrBaseBlockHeapEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseBlockHeapEngine, const TkrBaseBlockHeapDescriptor*, uint32_t,
                                      uint16_t, int32_t>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // The engine registered under the descriptor's BlockHeapEngine name ("kr1xDefault" without descriptor);
    // 15503 "Unknown BlockHeap engine" for a name nobody registered.
    static std::unique_ptr<TkrBaseBlockHeapEngine> CreateEngine(const TkrBaseBlockHeapDescriptor* aDescriptor,
                                                                uint32_t aBlockSize, uint16_t aHeaderSize,
                                                                int32_t aTableVersion);
    // Nothing without descriptor; 15503 for an unknown name, else the class's own check.
    static void CheckValidBaseFromDescriptor(const TkrBaseBlockHeapDescriptor* aDescriptor);

    // aBlockSize: B, the bytes of the block the engine manages; aHeaderSize: h, the caller's header.
    TkrBaseBlockHeapEngine(const TkrBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                           uint16_t aHeaderSize, int32_t aTableVersion);

    uint32_t BlockSize() const noexcept { return bbheBlockSize; }
    uint16_t HeaderSize() const noexcept { return bbheHeaderSize; }
    // The largest segment an empty block can hold.
    uint16_t MaxSegmentSize() const noexcept { return bbheMaxSegmentSize; }
    void SetOnChanged(TkrBlockHeapChangedEvent aEvent, void* aContext) noexcept {
        bbheOnChanged = aEvent;
        bbheOnChangedContext = aContext;
    }

    // Formats an empty block (fires no event).
    virtual void InitBlock(uint8_t* aBlock) = 0;
    // A new segment of aSegmentSize bytes: its data and number, or nullptr (number 0) when the block cannot
    // hold it even after compaction.
    virtual uint8_t* AllocSegment(uint8_t* aBlock, uint16_t aSegmentSize, uint32_t& aSegment) = 0;
    // Resizes a live segment keeping number and data (up to the smaller size); nullptr when it cannot fit.
    virtual uint8_t* ReAllocSegment(uint8_t* aBlock, uint16_t aNewSegmentSize, uint32_t aSegment) = 0;
    virtual void FreeSegment(uint8_t* aBlock, uint32_t aSegment) = 0;
    // Data and size of a live segment (15492 for a bad number, 15493 for a deleted segment).
    virtual uint8_t* GetSegment(uint8_t* aBlock, uint32_t aSegment, uint16_t& aSegmentSize) = 0;
    // The same without raising, for a reader that leaves a block it cannot take to the ordinary fetch:
    // nullptr where GetSegment raises (a bad number, a deleted segment, a damaged block).
    virtual uint8_t* FindSegment(uint8_t* aBlock, uint32_t aSegment, uint16_t& aSegmentSize) noexcept;
    // The next live segment after aSegment (0: before the first), nullptr when there is none.
    virtual uint8_t* GetNextSegment(uint8_t* aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) = 0;
    // The previous live segment before aSegment (N + 1 or more: after the last), nullptr when none.
    virtual uint8_t* GetPrevSegment(uint8_t* aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) = 0;
    // Bytes an allocation could get in this block.
    virtual uint16_t GetFreespace(const uint8_t* aBlock) = 0;
    // The bytes of aBlock that AllocSegment(aSegmentSize) changes, the new segment's bytes among them, in
    // at most 3 ranges (a superset): false when it may change any byte (it would compact the block).
    virtual bool AllocRanges(const uint8_t* aBlock, uint16_t aSegmentSize, TkrBlockChangeRanges& aRanges);
    // The same for ReAllocSegment(aBlock, aNewSegmentSize, aSegment), with the resized segment's bytes.
    virtual bool ReAllocRanges(const uint8_t* aBlock, uint16_t aNewSegmentSize, uint32_t aSegment,
                               TkrBlockChangeRanges& aRanges);

  protected:
    virtual void DoChanged(uint8_t* aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                           uint16_t aRecoverableSpace);

    uint32_t bbheBlockSize;
    uint16_t bbheHeaderSize;
    uint16_t bbheMaxSegmentSize = 0;
    TkrBlockHeapChangedEvent bbheOnChanged = nullptr;
    void* bbheOnChangedContext = nullptr;
};

class TkrNonfragmentingBlockHeapEngine : public TkrBaseBlockHeapEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    TkrNonfragmentingBlockHeapEngine(const TkrBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                     uint16_t aHeaderSize, int32_t aTableVersion);
    ~TkrNonfragmentingBlockHeapEngine() override;

    void InitBlock(uint8_t* aBlock) override;
    uint8_t* AllocSegment(uint8_t* aBlock, uint16_t aSegmentSize, uint32_t& aSegment) override;
    uint8_t* ReAllocSegment(uint8_t* aBlock, uint16_t aNewSegmentSize, uint32_t aSegment) override;
    void FreeSegment(uint8_t* aBlock, uint32_t aSegment) override;
    uint8_t* GetSegment(uint8_t* aBlock, uint32_t aSegment, uint16_t& aSegmentSize) override;
    uint8_t* FindSegment(uint8_t* aBlock, uint32_t aSegment, uint16_t& aSegmentSize) noexcept override;
    uint8_t* GetNextSegment(uint8_t* aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) override;
    uint8_t* GetPrevSegment(uint8_t* aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) override;
    // Free chunk size word + recoverable space - min(8, recoverable space).
    uint16_t GetFreespace(const uint8_t* aBlock) override;
    bool AllocRanges(const uint8_t* aBlock, uint16_t aSegmentSize, TkrBlockChangeRanges& aRanges) override;
    bool ReAllocRanges(const uint8_t* aBlock, uint16_t aNewSegmentSize, uint32_t aSegment,
                       TkrBlockChangeRanges& aRanges) override;

    // Packs all live chunks, giving segment aResizeSegment (0: none) the size aNewSegmentSize on the way.
    // False, with the block unchanged, when the resized segment would not fit.
    bool CompactBlock(uint8_t* aBlock, uint32_t aResizeSegment, uint16_t aNewSegmentSize);
    // Checks the block's invariants; raises 8962 on the first one broken.
    void VerifyBlock(const uint8_t* aBlock, bool aBefore);

    // H: where chunks start.
    uint16_t ChunkStart() const noexcept { return bheHeaderSize; }

  protected:
    void DoChanged(uint8_t* aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                   uint16_t aRecoverableSpace) override;

  private:
    struct Directory;
    struct Resize;
    // What a live entry's look (LiveChunk) found.
    enum class ChunkFault : uint8_t { None, BadNumber, Deleted, Damaged };
    Directory Dir(const uint8_t* aBlock) const;
    // The trailer words read into aDir, checked: what is wrong with them (nullptr: nothing).
    const char16_t* DirFault(const uint8_t* aBlock, Directory& aDir) const noexcept;
    // How ReAllocSegment resizes the live segment aSegment to aNewSegmentSize bytes.
    Resize ResizeOf(const uint8_t* aBlock, const Directory& aDir, uint16_t aNewSegmentSize,
                    uint32_t aSegment) const;
    [[noreturn]] void RaiseDamaged(const uint8_t* aBlock, std::u16string_view aWhat) const;
    // The live entry's chunk offset, after the number and state checks.
    uint16_t LiveChunk(const uint8_t* aBlock, const Directory& aDir, uint32_t aSegment, bool aFreeing) const;
    // The same checks without raising: the chunk offset in aChunk when they pass.
    ChunkFault LiveChunkFault(const uint8_t* aBlock, const Directory& aDir, uint32_t aSegment,
                              uint16_t& aChunk) const noexcept;
    void FireChanged(uint8_t* aBlock);

    uint16_t bheHeaderSize;
    std::unique_ptr<uint8_t[]> bheTempBlock;
};

}  // namespace kr
