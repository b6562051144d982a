#pragma once
// Record engines: the records of one table in one of the table's files, each named by a 64-bit record
// reference number (RefNr) that it keeps for life; 0 means no record. This header states the contract
// every record engine meets; static_record_engine.h (fixed slots) and variable_record_engine.h (heap
// items, usually compressed) implement it.
//
// Every operation runs in the caller's storage transaction (none: the committed state) and gives back
// every block it fetched before it returns, also when it fails. Scans check the thread's deadline every
// 1000 records and at every change of block. The aData argument of the iterating operations points at a
// record pointer: nullptr hands out nothing besides the iterator's own argument; *aData nullptr on entry
// is set to each record as the engine holds it (valid until the iterator returns); a buffer in *aData
// receives a copy of each record.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrBaseRecordDescriptor;
class TkrBaseTableDescriptor;
class TkrBaseFilterEngine;
class TkrBaseTransaction;

KR_DECLARE_EXCEPTION(EkrBaseRecordEngineException, EkrBaseSubEngineException);

// Hands a stored record to a caller that may change it in place; 0 or an error code.
using TkrGetRecordCallback = uint32_t (*)(void* aCookie, uint8_t* aRecord);

// The block access objects of a table's files, by file number.
using TkrRecordFiles = std::span<TkrBlockAccess* const>;

// What a walk that reads records by number one after another (along an index) keeps from one read to the
// next, for the record engine to use: the block of the record read last, read again for a record of the
// same block while it is still the image the cache would hand out, and a buffer for records that are
// decoded rather than read where they lie. Each walk has its own (an iterator may start another walk).
struct TkrRecordWalk {
    TkrHeldBlock Block;
    std::vector<uint8_t> Buffer;
};

class TkrBaseRecordEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseRecordEngine, const TkrBaseRecordDescriptor*, TkrRecordFiles,
                                      TkrBaseTransaction*>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // The engine the table's record descriptor names, constructed over the table's files (aTrans given
    // when the table file is being created). 15503 "Unknown Record engine" for a name nobody registered.
    static std::unique_ptr<TkrBaseRecordEngine> CreateEngine(const TkrBaseRecordDescriptor* aDescriptor,
                                                             TkrRecordFiles aFiles,
                                                             TkrBaseTransaction* aTrans);
    // The class check of a table: runs the named engine's descriptor check (which may raise the record
    // file's block size so that a record fits).
    static void CheckValidTable(TkrBaseTableDescriptor& aTable);
    static std::unique_ptr<TkrBaseRecordEngine> CreateEngine(TkrBaseTableDescriptor& aTable,
                                                             TkrRecordFiles aFiles,
                                                             TkrBaseTransaction* aTrans);

    // The data file is aFiles[FileNumber]; L comes from the table's fields.
    TkrBaseRecordEngine(const TkrBaseRecordDescriptor* aDescriptor, TkrRecordFiles aFiles);

    // Stores a record of L bytes; answers its new RefNr.
    virtual void AddRecord(TkrBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aData) = 0;
    // Stores aCount records, the first at aData and each next aStride bytes on, as that many AddRecord
    // calls would, their RefNrs into aRefNrs (an engine may hold its header and the block it fills
    // from one record to the next).
    virtual void AddRecords(TkrBaseTransaction* aTrans, const uint8_t* aData, size_t aStride, size_t aCount,
                            int64_t* aRefNrs) {
        for (size_t i = 0; i < aCount; ++i) AddRecord(aTrans, aRefNrs[i], aData + i * aStride);
    }
    virtual void DeleteRecord(TkrBaseTransaction* aTrans, int64_t aRefNr) = 0;
    // The next (previous) record in the engine's scan order after aFromRefNr (0: from the start or the
    // end); aRefNr 0 when there is none. The record is copied into aData when given. aWalk (may be
    // nullptr): the run of steps the step belongs to.
    void ReadNextRecord(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aData,
                        TkrRecordWalk* aWalk = nullptr) {
        ReadStep(aTrans, aFromRefNr, aRefNr, aData, false, aWalk);
    }
    void ReadPrevRecord(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aData,
                        TkrRecordWalk* aWalk = nullptr) {
        ReadStep(aTrans, aFromRefNr, aRefNr, aData, true, aWalk);
    }
    // Up to aMax records after aFromRefNr in forward scan order (0: from the start), as that many
    // ReadNextRecord calls would read them: the i-th copied to aData + i * aStride, its RefNr into
    // aRefNrs[i]. Answers how many were read (fewer than aMax only at the end). An engine may read the
    // records of a block at once.
    virtual size_t ReadNextRecords(TkrBaseTransaction* aTrans, int64_t aFromRefNr, uint8_t* aData,
                                   size_t aStride, int64_t* aRefNrs, size_t aMax) {
        size_t count = 0;
        for (int64_t from = aFromRefNr; count < aMax; from = aRefNrs[count++]) {
            ReadNextRecord(aTrans, from, aRefNrs[count], aData + count * aStride);
            if (aRefNrs[count] == 0) break;
        }
        return count;
    }
    // Copies the record into aData; with aData nullptr only checks that it exists.
    virtual void ReadRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData) = 0;
    // ReadRecord as one read of aWalk; the base reads as ReadRecord.
    virtual void ReadRecordInWalk(TkrBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aData,
                                  TkrRecordWalk& aWalk) {
        (void)aWalk;
        ReadRecord(aTrans, aRefNr, aData);
    }
    // Starts loading the cached memory of records about to be read, each as far as its depth says (1: the
    // block table's entry of its block, 2: also the cache's object of the block, 3: also the block's image,
    // 4: also the record's bytes); nothing in the base. A hint: numbers are not checked, nothing is raised.
    virtual void PrefetchRecords(const int64_t* aRefNrs, const uint8_t* aDepths,
                                 size_t aCount) const noexcept {
        (void)aRefNrs;
        (void)aDepths;
        (void)aCount;
    }
    // aOldRecord, when given, receives the record as it was; the RefNr stays.
    virtual void UpdateRecord(TkrBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                              uint8_t* aOldRecord) = 0;
    virtual void GetRecordCount(TkrBaseTransaction* aTrans, uint32_t& aCount) = 0;
    // Calls aIterator for every record the filter accepts (an inactive filter counts as none); rirStop
    // returns at once with aRefNr on that record, else aRefNr ends 0.
    virtual void Iterate(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                         TkrRecordIterator aIterator, void* aCookie, TkrBaseFilterEngine* aFilter) {
        IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, false);
    }
    virtual void IterateBackward(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                 TkrRecordIterator aIterator, void* aCookie, TkrBaseFilterEngine* aFilter) {
        IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, true);
    }
    // Position (from 1) of a record among the records the filter accepts: 0, 8706 beyond the records,
    // 8709 for a record refused by the filter (or missing).
    virtual uint32_t RecNoGet(TkrBaseTransaction* aTrans, int64_t aRefNr, TkrBaseFilterEngine* aFilter,
                              uint32_t& aRecNo, bool aFlipOrder) = 0;
    // The record at a position: 0 with its RefNr, or 8706 with aRefNr 0.
    virtual uint32_t RecNoSet(TkrBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                              TkrBaseFilterEngine* aFilter, bool aFlipOrder) = 0;
    uint32_t RecNoGetBackward(TkrBaseTransaction* aTrans, int64_t aRefNr, TkrBaseFilterEngine* aFilter,
                              uint32_t& aRecNo) {
        return RecNoGet(aTrans, aRefNr, aFilter, aRecNo, true);
    }
    uint32_t RecNoSetBackward(TkrBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                              TkrBaseFilterEngine* aFilter) {
        return RecNoSet(aTrans, aRecNo, aRefNr, aFilter, true);
    }
    // The owner ID of the engine's blocks, for recovery.
    virtual int32_t GetRecoverID() = 0;
    // The records of one raw block image (any block: others deliver nothing), with aRefNr 0.
    virtual TkrRecordIteratorResult RecoverIterate(const uint8_t* aBlock, TkrBlockNumber aBlockNumber,
                                                   uint8_t** aData, TkrRecordIterator aIterator,
                                                   void* aCookie) = 0;
    // Calls aIterator for one record when the filter accepts it. aWalk (may be nullptr) is the walk the
    // read belongs to.
    virtual TkrRecordIteratorResult ReadRecordForIterate(TkrBaseTransaction* aTrans, int64_t aRefNr,
                                                         uint8_t** aData, TkrRecordIterator aIterator,
                                                         void* aCookie, TkrBaseFilterEngine* aFilter,
                                                         TkrRecordWalk* aWalk) = 0;
    // Hands every record, in place, to aCallback; a non-zero answer raises that code.
    virtual void ReplaceAllRecords(TkrBaseTransaction* aTrans, TkrGetRecordCallback aCallback,
                                   void* aCookie) = 0;
    // The transaction is rolling back.
    virtual void Rollback(TkrBaseTransaction* aTrans);

    int32_t ID() const noexcept { return bseID; }
    uint16_t RecordLength() const noexcept { return breRecordLength; }
    TkrBlockAccess* DataFile() const noexcept { return breDataFile; }
    // A scratch buffer of one record.
    uint8_t* TempRecBuf() noexcept { return breTempRecBuf.data(); }

  protected:
    // The two directions of ReadNextRecord / ReadPrevRecord and of Iterate / IterateBackward.
    virtual void ReadStep(TkrBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aData,
                          bool aBackward, TkrRecordWalk* aWalk) = 0;
    virtual void IterateDir(TkrBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                            TkrRecordIterator aIterator, void* aCookie, TkrBaseFilterEngine* aFilter,
                            bool aBackward) = 0;
    // Raises the block size of the table's record file to the smallest one whose usable size holds the
    // record length plus aOverhead bytes; false when not even 64 KB does.
    static bool FitRecordFileBlockSize(TkrBaseTableDescriptor& aTable, int32_t aOverhead);
    // An inactive filter counts as none.
    static TkrBaseFilterEngine* ActiveFilter(TkrBaseFilterEngine* aFilter);
    // "[<file>, block <n>]" and "[<file>, ref <n>]" texts of the engine's errors.
    [[noreturn]] void RaiseBlock(uint32_t aCode, std::u16string_view aText, TkrBlockNumber aBlock) const;
    [[noreturn]] void RaiseRef(uint32_t aCode, std::u16string_view aText, int64_t aRefNr) const;
    // 15409 unless aBlock is a block of the file in the transaction. Inline: a walk along an index checks
    // the block of every record it reads.
    void CheckBlockNumber(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock) const {
        if (!breDataFile->ValidBlock(aBlock, aTrans)) [[unlikely]]
            RaiseBadBlockNumber(aBlock);
    }
    [[noreturn]] void RaiseBadBlockNumber(TkrBlockNumber aBlock) const;
    // Creates the engine's header section (new table: zeroed) or finds it.
    uint16_t RegisterSection(TkrBaseTransaction* aTrans, uint8_t aSize, bool aClear);
    // One more block along a chain of aSteps blocks so far: 8962 once the walk passes the file's block
    // count, so that a damaged chain that loops ends in an error instead of an endless walk.
    void CheckChainStep(uint32_t& aSteps, TkrBlockNumber aBlock) const;
    // Raises the engine's own exception class.
    [[noreturn]] virtual void RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                          EkrBaseException::FormatArgs aArgs) const;

    TkrBlockAccess* breDataFile = nullptr;
    uint16_t breRecordLength = 0;
    std::string breHeaderSectionName;
    std::vector<uint8_t> breTempRecBuf;
};

// Registers the record, heap, block heap and record compression kinds and their engines ("kr1xDefault" and
// "Static", "Variable", "Null", "Smart"); the storage registration runs it once.
void krRegisterRecordSubEngines();

// Record numbers.
inline constexpr TkrBlockNumber krRefNrBlock(int64_t aRefNr) noexcept {
    return static_cast<TkrBlockNumber>(static_cast<uint64_t>(aRefNr) >> 32);
}
inline constexpr uint32_t krRefNrSlot(int64_t aRefNr) noexcept { return static_cast<uint32_t>(aRefNr); }
inline constexpr int64_t krMakeRefNr(TkrBlockNumber aBlock, uint32_t aSlot) noexcept {
    return static_cast<int64_t>((static_cast<uint64_t>(aBlock) << 32) | aSlot);
}

}  // namespace kr
