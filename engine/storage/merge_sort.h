#pragma once
// Sort engines: records of one table layout are put in one by one and taken out in the order of one index
// definition, for building indexes and for sorted result sets. A sort engine serves one thread.
//
// TkrBaseSortEngine keeps what every sort engine needs: the run space (where sorted runs go when the
// records do not fit in memory), a copy of the dictionary whose only index is the sort index, a copy
// without indexes (the layout of the runs), the key engine of the sort index and the record length
// (bsRecLen, and bsRecLenBuf: bsRecLen rounded up to a multiple of 16, the size of one buffer slot).
//
// TkrMergeSortEngine sorts up to 1 MB of records in memory (1048576 div bsRecLenBuf records). Putting one
// more record first sorts the buffer and writes it out as a run; when reading starts, the buffer is sorted
// and either handed out directly (no runs) or written as the last run, after which the oldest five runs
// are merged into a new run at the end of the list until at most five remain, and those five are merged
// as records are read. Sorting moves 32-bit slot numbers, never records, and compares records with the
// key engine's CompareRecord; records with equal keys come out in no particular order within one
// in-memory run, and across runs the earlier run's record first. Sorting and merging check the thread's
// deadline (every 100 partition steps, every 1000 records merged) and raise its timeout error.
//
// Runs live in a TkrSortRunSpace: TkrTempStorageSortRunSpace keeps them as 64 KB blocks of a temporary
// storage file that it makes in its folder on first need; reading a run gives its blocks back as it goes.
//
// Results: Put answers 0 or the error of writing a run; Get answers 0 or 8706 ("At end of table.") when no
// record is left or none was ever put. Errors of the runs while merging raise EkrMergeSortEngineException
// with the run's code. Put after reading started is an internal error (assertion).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/data_layer_types.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/foundation/objects.h"
#include "engine/storage/storage_errors.h"
#include "engine/storage/temporary_storage.h"

namespace kr {

class TkrIndexDescriptor;

KR_DECLARE_EXCEPTION(EkrBaseSortEngineException, EkrServerException);
KR_DECLARE_EXCEPTION(EkrMergeSortEngineException, EkrBaseSortEngineException);

// One sorted run: records appended in order, then read once from the start.
class TkrSortRunTable {
  public:
    virtual ~TkrSortRunTable() = default;
    // Appends one record; 0 or an error code.
    virtual uint32_t RecordInsert(const uint8_t* aData) = 0;
    // Ends writing (the first call) and moves before the first record; 0 or an error code.
    virtual uint32_t SetToBegin() = 0;
    // Moves to the next record: 0 with aRecord pointing at it until the next call, or 8706 after the last.
    virtual uint32_t RecordGetNext(const uint8_t*& aRecord) = 0;
    virtual uint64_t RecordCount() const = 0;
};

// Where a sort keeps its runs.
class TkrSortRunSpace {
  public:
    virtual ~TkrSortRunSpace() = default;
    // A new empty run of the layout aDictNoIdx, records of aRecLen bytes, usable for aTimeout ms (0: no
    // limit). Raises when no run can be made.
    virtual std::unique_ptr<TkrSortRunTable> CreateRunTable(const TkrDataDictionary& aDictNoIdx,
                                                            uint32_t aRecLen, uint32_t aTimeout) = 0;
};

// Runs in one temporary storage of the default temporary storage class, made in aDir on first need and
// deleted with the space. The space must outlive its runs; like its storage it serves one thread.
class TkrTempStorageSortRunSpace : public TkrSortRunSpace {
  public:
    explicit TkrTempStorageSortRunSpace(std::filesystem::path aDir);
    ~TkrTempStorageSortRunSpace() override;

    std::unique_ptr<TkrSortRunTable> CreateRunTable(const TkrDataDictionary& aDictNoIdx, uint32_t aRecLen,
                                                    uint32_t aTimeout) override;
    // The storage, or nullptr before the first run.
    TkrBaseTempStorage* Storage() const noexcept { return tssStorage.get(); }

  private:
    std::filesystem::path tssDir;
    std::unique_ptr<TkrBaseTempStorage> tssStorage;
};

enum TkrSortState : uint8_t { krspEmpty = 0, krspPutting = 1, krspGetting = 2 };

class TkrBaseSortEngine : public TkrObject {
  public:
    // aRuns outlives the engine; aDict and aIndexDesc are copied.
    TkrBaseSortEngine(TkrSortRunSpace& aRuns, const TkrDataDictionary& aDict,
                      const TkrIndexDescriptor& aIndexDesc);
    ~TkrBaseSortEngine() override;

    // The next record in key order copied into aRecord (bsRecLen bytes; nullptr skips it); 0 or 8706.
    virtual uint32_t Get(uint8_t* aRecord) = 0;
    // Puts a copy of the record (bsRecLen bytes); 0 or the error of writing a run.
    virtual uint32_t Put(const uint8_t* aRecord) = 0;
    // Hands every remaining record in order to aIterator(aCookie, 0, record). aData (may be nullptr):
    // when *aData is a buffer at the call, each record is copied there; when it is nullptr, it is set to
    // point at each record in turn. aKeyChanged (may be nullptr) is set for each record to whether its key
    // differs from the previous record's. rirStop ends the walk (that record is consumed) and answers
    // false; otherwise the answer is whether a record was handed out.
    virtual bool Iterate(uint8_t** aData, bool* aKeyChanged, TkrRecordIterator aIterator, void* aCookie) = 0;
    // As Iterate, but stops, without consuming it, at the first record whose key differs from the first
    // record this call handed out.
    virtual bool IterateSameKey(uint8_t** aData, TkrRecordIterator aIterator, void* aCookie) = 0;

    uint32_t RecLen() const noexcept { return bsRecLen; }
    uint32_t RecLenBuf() const noexcept { return bsRecLenBuf; }
    const TkrBaseKeyEngine& KeyEngine() const noexcept { return *bsKeyEngine; }
    const TkrDataDictionary& Dict() const noexcept { return bsDict; }
    const TkrDataDictionary& DictNoIdx() const noexcept { return bsDictNoIdx; }

  protected:
    TkrSortRunSpace& bsRuns;
    TkrDataDictionary bsDict;
    TkrDataDictionary bsDictNoIdx;
    std::unique_ptr<TkrBaseKeyEngine> bsKeyEngine;
    uint32_t bsRecLen = 0;
    uint32_t bsRecLenBuf = 0;
};

class TkrMergeSortEngine : public TkrBaseSortEngine {
  public:
    static constexpr uint32_t krBufferSize = 1048576;
    static constexpr uint32_t krInitialBufferSize = 16384;
    static constexpr uint16_t krMergeFanIn = 5;

    TkrMergeSortEngine(TkrSortRunSpace& aRuns, const TkrDataDictionary& aDict,
                       const TkrIndexDescriptor& aIndexDesc);
    ~TkrMergeSortEngine() override;

    uint32_t Get(uint8_t* aRecord) override;
    uint32_t Put(const uint8_t* aRecord) override;
    bool Iterate(uint8_t** aData, bool* aKeyChanged, TkrRecordIterator aIterator, void* aCookie) override;
    bool IterateSameKey(uint8_t** aData, TkrRecordIterator aIterator, void* aCookie) override;

    TkrSortState State() const noexcept { return msState; }
    // Records the buffer holds.
    uint32_t MaxRecCount() const noexcept { return msMaxRecCount; }
    uint32_t TotalCount() const noexcept { return msTotalCount; }
    // Runs in the list (those being merged included).
    size_t RunCount() const noexcept { return msCursorList.size(); }

  private:
    const uint8_t* Slot(uint32_t aSlot) const noexcept {
        return msBuffer.get() + static_cast<size_t>(aSlot) * bsRecLenBuf;
    }
    int Compare(uint32_t aSlot1, uint32_t aSlot2) const {
        return bsKeyEngine->CompareRecord(Slot(aSlot1), Slot(aSlot2));
    }
    // Makes room for aRecCount records (at most msMaxRecCount), keeping those the buffer holds.
    void GrowBuffer(uint32_t aRecCount);
    // Sorts msBufferRefs[0 .. msRecCount - 1] by the records they name.
    void SortBuffer();
    // Sorts the buffer, writes it as a run at the end of the list and empties the buffer.
    uint32_t WriteRun();
    // The first read: sorts, spills and merges down to the final merge. False: nothing to read.
    bool StartGetting();
    // Opens the merge of the oldest min(5, runs) runs.
    void OpenMerge();
    // The next record of the open merge (nullptr at its end), not consumed.
    const uint8_t* MergePeek();
    // Consumes the record MergePeek answered.
    void MergeAdvance();
    // Merges the oldest five runs into a new run at the end of the list.
    void MergePass();
    // The next record in order (nullptr when none is left), not consumed; and consuming it.
    const uint8_t* Peek();
    void Advance();
    // Copies the record into aTarget (or points *aData at it), calls the iterator and consumes the record.
    TkrRecordIteratorResult HandOut(const uint8_t* aRecord, uint8_t* aTarget, uint8_t** aData,
                                    TkrRecordIterator aIterator, void* aCookie);
    [[noreturn]] void RaiseRunError(uint32_t aCode) const;

    std::unique_ptr<uint8_t[]> msBuffer;
    std::unique_ptr<uint32_t[]> msBufferRefs;
    // Oldest first.
    std::vector<std::unique_ptr<TkrSortRunTable>> msCursorList;
    uint32_t msMaxRecCount = 0;
    uint32_t msBufferRecCount = 0;  // records the buffer has room for now
    // The runs being merged (the first msMergeCursorCount entries) and the record each stands on.
    TkrSortRunTable* msMergeCursor[krMergeFanIn] = {};
    const uint8_t* msMergeRecord[krMergeFanIn] = {};
    uint16_t msMergeCursorCount = 0;
    int32_t msMergeWinner = -1;  // the cursor whose record MergePeek answered, -1 when not known
    std::unique_ptr<uint8_t[]> msRecBuffer;
    uint32_t msRecCount = 0;
    uint32_t msRunIndex = 0;
    uint32_t msTotalCount = 0;
    TkrSortState msState = krspEmpty;
    bool msFromRuns = false;
};

// The class of a sort engine.
struct TkrSortEngineClass {
    std::u16string_view ClassName;
    std::unique_ptr<TkrBaseSortEngine> (*Create)(TkrSortRunSpace& aRuns, const TkrDataDictionary& aDict,
                                                 const TkrIndexDescriptor& aIndexDesc);
};
using TkrBaseSortEngineClass = const TkrSortEngineClass*;

TkrBaseSortEngineClass krMergeSortEngineClass();
// The class made for sorting: the merge sort unless another one was set.
TkrBaseSortEngineClass krDefaultSortEngineClass();
// Sets the default class (nullptr restores the merge sort).
void krSetDefaultSortEngineClass(TkrBaseSortEngineClass aClass);

}  // namespace kr
