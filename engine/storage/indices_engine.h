#pragma once
// The simple indices engine ("kr1xDefault"), the indices engine of every table. It keeps, per index, the
// key length the index was built with, its root block, its page count and its key count in one indices
// header block per table file, found through a 4-byte header section of that file's block 0 (named by the
// indices descriptor, "Indices" for the main one; 4294967295 while the file has no header block).
//
// Indices header block: a "KRIH" block of node kind 0 (offset 36) owned by the indices engine's ID; from
// offset 40 four arrays indexed by index number 0 .. 255 (little-endian):
//   40    key length (u16)      552   key count (u32)
//   1576  root block (u32; 4294967295 for an empty index)      2600  page count (u32)
//
// Opening a table (no transaction) checks every index: a missing header block or a key length other than
// the key engine's raises 8961 "Corrupt table/index header.": such an index must be rebuilt.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/index_engine.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSimpleIndicesEngineException, EkrBaseIndicesEngineException);

namespace krinx {
inline constexpr uint32_t KeyLen = 40;
inline constexpr uint32_t KeyCount = 552;
inline constexpr uint32_t Root = 1576;
inline constexpr uint32_t PageCount = 2600;
inline constexpr uint32_t HeaderEnd = 3624;
inline constexpr int32_t Entries = 256;
}  // namespace krinx

class TkrSimpleIndicesEngine : public TkrBaseIndicesEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // With a transaction the bookkeeping is created (a new table, or indexes built anew), without one the
    // existing bookkeeping is opened and checked.
    TkrSimpleIndicesEngine(TkrBaseIndicesDescriptor* aDescriptor, TkrIndexFiles aFiles,
                           TkrBaseRecordEngine* aRecordEngine, TkrBaseTransaction* aTransaction,
                           bool aAddToExisting);

    void IndexAdded(TkrBaseTransaction* aTransaction, int32_t aIndexNumber) override;
    void IndexRemoved(TkrBaseTransaction* aTransaction, int32_t aIndexNumber) override;
    std::unique_ptr<TkrBaseIndexHeaderAccess> CreateHeaderAccess(TkrBaseTransaction* aTransaction,
                                                                 TkrBaseIndexEngine* aIndex,
                                                                 bool aFileMarkDirty, bool aIndexMarkDirty,
                                                                 int32_t aFieldCount,
                                                                 int32_t aPartialLen) override;
    TkrBaseIndexHeaderAccess* PlaceHeaderAccess(void* aRoom, size_t aSize, TkrBaseTransaction* aTransaction,
                                                TkrBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                bool aIndexMarkDirty, int32_t aFieldCount,
                                                int32_t aPartialLen) override;

    // The offset of the header section in block 0 of index aIndex's file.
    uint16_t HeaderSection(int32_t aIndex) const { return ineHeaderSection.at(static_cast<size_t>(aIndex)); }
    // The indices header block of index aIndex's file as last read from its section (4294967295: not known),
    // so that a header access reaches it without fetching block 0. A header access checks the block it
    // finds there and falls back to the section when it is not that file's header block any more.
    TkrBlockNumber KnownHeaderBlock(int32_t aIndex) const noexcept {
        return ineHeaderBlock[static_cast<size_t>(aIndex)].load(std::memory_order_relaxed);
    }
    void SetKnownHeaderBlock(int32_t aIndex, TkrBlockNumber aBlock) noexcept {
        ineHeaderBlock[static_cast<size_t>(aIndex)].store(aBlock, std::memory_order_relaxed);
    }

    // Holds the first index's header block for change between the two (when it is found where the engine
    // remembers it; else nothing is held and each access fetches as always). The pairs nest: the rows of a
    // run share the run's hold.
    void BeginKeyRow(TkrBaseTransaction* aTransaction) override;
    void EndKeyRow() noexcept override;
    // The bytes of the header block held for aTransaction's record when it is block aBlock of aFile, else
    // nullptr. Other threads (other transactions) only compare the transaction.
    uint8_t* RowHeader(const TkrBaseTransaction* aTransaction, const TkrBlockAccess* aFile,
                       TkrBlockNumber aBlock) const noexcept {
        if (aTransaction == nullptr || ineRowHeaderTrans.load(std::memory_order_acquire) != aTransaction)
            return nullptr;
        return aFile == ineRowHeaderFile && aBlock == ineRowHeaderBlock ? ineRowHeader.Bytes() : nullptr;
    }
    // The row's fetch of the block declared its change counter and the key counts of the indexes that
    // fit: a header access that writes other bytes of it ([aFrom, aTo)) declares them first.
    void DeclareRowHeaderChange(TkrBaseTransaction* aTransaction, uint32_t aFrom,
                                uint32_t aTo) const noexcept;

  private:
    void CheckIndex(int32_t aIndex);
    void ForgetHeaderBlocks() noexcept;

    std::vector<uint16_t> ineHeaderSection;
    std::unique_ptr<std::atomic<TkrBlockNumber>[]> ineHeaderBlock;
    // The header block held between BeginKeyRow and EndKeyRow, of the transaction named (nullptr: none).
    TkrHeldBlock ineRowHeader;
    const TkrBlockAccess* ineRowHeaderFile = nullptr;
    TkrBlockNumber ineRowHeaderBlock = krNoBlock;
    std::atomic<const TkrBaseTransaction*> ineRowHeaderTrans{nullptr};
    int32_t ineRowHeaderNesting = 0;  // BeginKeyRow calls not yet ended while a block is held
};

class TkrSimpleIndicesHeaderAccess : public TkrBaseIndexHeaderAccess {
  public:
    TkrSimpleIndicesHeaderAccess(TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndex,
                                 bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                 int32_t aPartialLen);
    ~TkrSimpleIndicesHeaderAccess() override;

    // The indices header block (read on first use; 8961 when the file has none).
    uint8_t* InxHeader();

    TkrBlockNumber IndexRoot() override;
    void SetIndexRoot(TkrBlockNumber aValue) override;
    uint32_t IndexPageCount() override;
    void SetIndexPageCount(uint32_t aValue) override;
    uint32_t IndexKeyCount() override;
    void SetIndexKeyCount(uint32_t aValue) override;
    TkrLSN IndexLSN() override;

  private:
    // The header block to write aWidth bytes of at aOffset.
    uint8_t* InxHeaderToChange(uint32_t aOffset, uint32_t aWidth);
    // The header block through the block number its engine remembers; false when that is unknown or stale.
    bool ReadKnownHeaderBlock();
    uint32_t Slot(uint32_t aArray, uint32_t aWidth) const noexcept {
        return aArray + aWidth * static_cast<uint32_t>(bhaIndex->IndexNumber());
    }

    uint16_t haHeaderSection;
    TkrHeldBlock haInxBlock;
    uint8_t* haRowHeader =
        nullptr;  // the engine's held block for the record, when used in place of haInxBlock
    uint8_t* haKeptHeader = nullptr;  // the caller's kept block (KeepHeaderIn), when used in its place
};

}  // namespace kr
