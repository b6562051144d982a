/*
 * Sorts fixed-length records by one index key, in memory while they fit the buffer and through
 * merged runs once they do not. Put fills buffer slots and spills them with WriteRun when the
 * buffer can grow no further. The first Peek calls StartGetting, which ends putting and chooses
 * between walking the sorted slot numbers and merging runs. Get, Iterate and IterateSameKey share
 * one read position through Peek and Advance, so each goes on where the last one stopped. A record
 * pointer from Peek has to be used before Advance, which may overwrite or free the memory behind
 * it.
 */
#include "engine/storage/merge_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krsrMergeSort";

// A run as blocks of a temporary storage. Records never straddle blocks; the block being written and the
// block being read are the only ones in memory, and reading gives each block back to the storage.
class TkrTempStorageRunTable : public TkrSortRunTable {
  public:
    TkrTempStorageRunTable(TkrBaseTempStorage& aStorage, uint32_t aRecLen)
        : rtStorage(aStorage), rtRecLen(aRecLen) {
        constexpr uint32_t k64K = 65536, k4M = 4194304;
        // Zero has to be refused before the division below. Records of 100 bytes go 655 to a 64 KB
        // block, with 36 bytes left unused at its end; records of 65537 bytes no longer fit such a
        // block and go 63 to a 4 MB one.
        if (aRecLen == 0 || aRecLen > k4M)
            throw EkrMergeSortEngineException(DBIERR_INVALIDPARAM, u"Records of %d bytes cannot be sorted",
                                              {static_cast<int64_t>(aRecLen)});
        rtBlockSize = aRecLen <= k64K ? krbs64k : krbs4M;
        rtBlockBytes = aRecLen <= k64K ? k64K : k4M;
        rtPerBlock = rtBlockBytes / aRecLen;
    }

    ~TkrTempStorageRunTable() override {
        // Blocks not read yet go back to the storage. A failure here can only mean a storage already
        // broken; its file is deleted with it, so nothing is lost by going on.
        for (size_t i = rtNextBlock; i < rtBlocks.size(); ++i) {
            try {
                rtStorage.ReleaseBlock(rtBlocks[i], rtBlockSize);
            } catch (const EkrBaseException&) {
            }
        }
    }

    // The block is allocated with the first record and written as soon as it is full, so after a
    // successful call rtInBlock is below rtPerBlock and the next record has room.
    uint32_t RecordInsert(const uint8_t* aData) override {
        if (!rtWriting) krAssertionFailure(kUnit, __LINE__);
        return Guarded([&] {
            if (!rtBlock) rtBlock = std::make_unique<uint8_t[]>(rtBlockBytes);
            std::memcpy(rtBlock.get() + static_cast<size_t>(rtInBlock) * rtRecLen, aData, rtRecLen);
            ++rtCount;
            if (++rtInBlock == rtPerBlock) Flush();
        });
    }

    uint32_t SetToBegin() override {
        if (!rtWriting) {
            // WriteRun and MergePass have already ended writing when OpenMerge calls this again,
            // so a repeated call has to succeed as long as no block has been read.
            if (rtNextBlock == 0 && rtPos == 0) return 0;
            return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"A sort run is read only once");
        }
        // Flush writes the last, partly filled block and leaves rtInBlock at 0, which makes the
        // first RecordGetNext see a used-up block and load block 0.
        return Guarded([&] {
            if (rtInBlock > 0) Flush();
            rtBlock.reset();
            rtWriting = false;
        });
    }

    uint32_t RecordGetNext(const uint8_t*& aRecord) override {
        aRecord = nullptr;
        if (rtWriting) krAssertionFailure(kUnit, __LINE__);
        if (rtPos >= rtInBlock) {
            if (rtNextBlock >= rtBlocks.size()) {
                rtBlock.reset();
                return DBIERR_EOF;
            }
            const uint32_t code = Guarded([&] {
                if (!rtBlock) rtBlock = std::make_unique<uint8_t[]>(rtBlockBytes);
                // Blocks before the last one are full, so the number of earlier records follows
                // from the block number. With 655 records per block and 1500 in all, the three
                // blocks yield 655, 655 and 1500 - 1310 = 190.
                const uint64_t before = static_cast<uint64_t>(rtNextBlock) * rtPerBlock;
                rtStorage.ReadBlock(rtBlocks[rtNextBlock], rtBlockSize, rtBlock.get());
                // Moves on only after ReadBlock has succeeded. The destructor releases blocks from
                // rtNextBlock on, so a block that was read is not released a second time.
                ++rtNextBlock;
                rtInBlock = static_cast<uint32_t>(std::min<uint64_t>(rtPerBlock, rtCount - before));
                rtPos = 0;
            });
            if (code != 0) return code;
        }
        aRecord = rtBlock.get() + static_cast<size_t>(rtPos++) * rtRecLen;
        return 0;
    }

    uint64_t RecordCount() const override { return rtCount; }

  private:
    // Turns an engine exception into its error code, because runs report failures by return value;
    // other exceptions pass through.
    template <class F>
    static uint32_t Guarded(F&& aWork) {
        try {
            aWork();
            return 0;
        } catch (const EkrBaseException& e) {
            return e.GetErrorCode();
        }
    }
    void Flush() {
        rtBlocks.push_back(rtStorage.WriteBlock(rtBlock.get(), rtBlockSize));
        rtInBlock = 0;
    }

    TkrBaseTempStorage& rtStorage;
    uint32_t rtRecLen;
    TkrBlockSizeAll rtBlockSize = krbs64k;
    uint32_t rtBlockBytes = 0;
    uint32_t rtPerBlock = 0;
    std::vector<TkrBlockTmpNum> rtBlocks;
    std::unique_ptr<uint8_t[]> rtBlock;
    size_t rtNextBlock = 0;  // the next block to read
    uint32_t rtInBlock = 0;  // records in rtBlock
    uint32_t rtPos = 0;      // the next record of rtBlock to hand out
    uint64_t rtCount = 0;
    bool rtWriting = true;
};

}  // namespace

// --- TkrTempStorageSortRunSpace -------------------------------------------------------------------------

TkrTempStorageSortRunSpace::TkrTempStorageSortRunSpace(std::filesystem::path aDir)
    : tssDir(std::move(aDir)) {}

TkrTempStorageSortRunSpace::~TkrTempStorageSortRunSpace() = default;

std::unique_ptr<TkrSortRunTable> TkrTempStorageSortRunSpace::CreateRunTable(const TkrDataDictionary&,
                                                                            uint32_t aRecLen, uint32_t) {
    if (!tssStorage) tssStorage = krDefaultTempStorageClass()->Create(tssDir);
    return std::make_unique<TkrTempStorageRunTable>(*tssStorage, aRecLen);
}

// --- TkrBaseSortEngine ----------------------------------------------------------------------------------

TkrBaseSortEngine::TkrBaseSortEngine(TkrSortRunSpace& aRuns, const TkrDataDictionary& aDict,
                                     const TkrIndexDescriptor& aIndexDesc)
    : bsRuns(aRuns) {
    bsDict.AssignFieldsForRecords(aDict);
    bsDict.AddIndicesDescriptor().AddIndex(aIndexDesc);
    bsDict.MakeReadOnly();
    bsDictNoIdx.AssignFieldsForRecords(aDict);
    bsDictNoIdx.MakeReadOnly();
    // Built from the index held in bsDict, not from aIndexDesc, so the steps that fill bsDict have
    // to come first.
    bsKeyEngine = TkrBaseKeyEngine::CreateFor(bsDict.IndicesDescriptor()->IndexDescriptor(0).KeyDescriptor());
    bsRecLen = static_cast<uint32_t>(bsDict.FieldsDescriptor().RecordLength());
    // Rounds up to a multiple of 16: 100 becomes 112, and 112 stays 112.
    bsRecLenBuf = (bsRecLen + 15) & ~15u;
}

TkrBaseSortEngine::~TkrBaseSortEngine() = default;

// --- TkrMergeSortEngine ---------------------------------------------------------------------------------

TkrMergeSortEngine::TkrMergeSortEngine(TkrSortRunSpace& aRuns, const TkrDataDictionary& aDict,
                                       const TkrIndexDescriptor& aIndexDesc)
    : TkrBaseSortEngine(aRuns, aDict, aIndexDesc) {
    // A length of 0 would also make bsRecLenBuf 0, and the divisions below would divide by it.
    if (bsRecLen == 0)
        throw EkrMergeSortEngineException(DBIERR_INVALIDPARAM, u"A record without fields cannot be sorted");
    // A record larger than the buffer still sorts, one record at a time.
    msMaxRecCount = std::max<uint32_t>(1, krBufferSize / bsRecLenBuf);
    // Most sorts are small: the buffer starts at a few pages and doubles up to its full size as records
    // come, instead of taking (and clearing) a megabyte for each sort.
    GrowBuffer(std::min(msMaxRecCount, std::max<uint32_t>(1, krInitialBufferSize / bsRecLenBuf)));
    msRecBuffer = std::make_unique<uint8_t[]>(bsRecLenBuf);
}

// Slot numbers are not carried over, since SortBuffer numbers the slots anew. msBufferRecCount
// changes last: if either allocation throws, the held records, the old count and a slot number
// array large enough for it are still in place, which lets Put carry on after std::bad_alloc.
void TkrMergeSortEngine::GrowBuffer(uint32_t aRecCount) {
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(aRecCount) * bsRecLenBuf);
    if (msRecCount > 0)
        std::memcpy(buffer.get(), msBuffer.get(), static_cast<size_t>(msRecCount) * bsRecLenBuf);
    msBuffer = std::move(buffer);
    msBufferRefs = std::make_unique_for_overwrite<uint32_t[]>(aRecCount);
    msBufferRecCount = aRecCount;
}

TkrMergeSortEngine::~TkrMergeSortEngine() = default;

void TkrMergeSortEngine::RaiseRunError(uint32_t aCode) const { throw EkrMergeSortEngineException(aCode); }

// Quicksort without recursion: the inner loop partitions the current range and goes on with one
// part, and the outer loop takes postponed parts from the stack until it is empty. A slot takes at
// least 16 bytes, so the buffer holds at most 65536 records and at most 16 ranges wait at once,
// within the 32 entries.
void TkrMergeSortEngine::SortBuffer() {
    uint32_t* const refs = msBufferRefs.get();
    for (uint32_t i = 0; i < msRecCount; ++i) refs[i] = i;
    if (msRecCount < 2) return;
    struct Range {
        int64_t Lo, Hi;
    };
    Range stack[32];
    int top = 0;
    // Signed, because hi can become -1. For two records in ascending order, i stays at 0 and j
    // comes down to 0; the step after the match then leaves i = 1 and j = -1.
    int64_t lo = 0, hi = static_cast<int64_t>(msRecCount) - 1;
    uint32_t steps = 0;
    for (;;) {
        while (hi > lo) {
            int64_t i, j;
            uint32_t pivot;
            if (hi - lo + 1 > 15) {
                // Median of three: first, middle and last in order, the median next to the last.
                const int64_t mid = lo + (hi - lo) / 2;
                if (Compare(refs[mid], refs[lo]) < 0) std::swap(refs[mid], refs[lo]);
                if (Compare(refs[hi], refs[lo]) < 0) std::swap(refs[hi], refs[lo]);
                if (Compare(refs[hi], refs[mid]) < 0) std::swap(refs[hi], refs[mid]);
                // At hi - 1 the pivot stops the upward scan, and refs[lo], which is not greater,
                // stops the downward one. The scans can therefore start at lo + 1 and hi - 2
                // without checking bounds.
                std::swap(refs[mid], refs[hi - 1]);
                pivot = refs[hi - 1];
                i = lo + 1;
                j = hi - 2;
            } else {
                pivot = refs[lo + (hi - lo) / 2];
                i = lo;
                j = hi;
            }
            const uint8_t* const p = Slot(pivot);
            const TkrBaseKeyEngine& keys = *bsKeyEngine;
            do {
                while (keys.CompareRecord(Slot(refs[i]), p) < 0) ++i;
                while (keys.CompareRecord(Slot(refs[j]), p) > 0) --j;
                // Keys equal to the pivot stop both scans, and both indexes step after a match, so
                // the loop ends even when all keys are the same.
                if (i <= j) {
                    if (i < j) std::swap(refs[i], refs[j]);
                    ++i;
                    --j;
                }
                // The count runs on across partitions, so many small ranges also reach a deadline
                // check.
                if (++steps == 100) {
                    steps = 0;
                    krCheckThreadDeadline();
                }
            } while (i <= j);
            // Push the larger part, go on with the smaller one: the stack never holds more than log2(n).
            if (j - lo > hi - i) {
                stack[top++] = {lo, j};
                lo = i;
            } else {
                stack[top++] = {i, hi};
                hi = j;
            }
        }
        if (top == 0) break;
        --top;
        lo = stack[top].Lo;
        hi = stack[top].Hi;
    }
}

// The run joins msCursorList and msRecCount drops to 0 only after the last step has succeeded.
// When a step returns an error code, the unfinished run is destroyed and the buffer still holds
// its records.
uint32_t TkrMergeSortEngine::WriteRun() {
    SortBuffer();
    std::unique_ptr<TkrSortRunTable> run;
    try {
        run = bsRuns.CreateRunTable(bsDictNoIdx, bsRecLen, krThreadTimeLeft());
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
    const uint32_t* const refs = msBufferRefs.get();
    for (uint32_t i = 0; i < msRecCount; ++i)
        if (const uint32_t code = run->RecordInsert(Slot(refs[i]))) return code;
    // Ends writing, so that a waiting run keeps no block in memory.
    if (const uint32_t code = run->SetToBegin()) return code;
    msCursorList.push_back(std::move(run));
    msRecCount = 0;
    return 0;
}

uint32_t TkrMergeSortEngine::Put(const uint8_t* aRecord) {
    if (msState == krspGetting) krAssertionFailure(kUnit, __LINE__);
    msState = krspPutting;
    // Growing comes before spilling. Records of 100 bytes take slots of 112, so the buffer starts
    // at 16384 / 112 = 146 records, doubles up to 9344 and stops at 1048576 / 112 = 9362; record
    // 9363 causes the first WriteRun.
    if (msRecCount == msBufferRecCount && msBufferRecCount < msMaxRecCount) {
        try {
            GrowBuffer(
                static_cast<uint32_t>(std::min<uint64_t>(msMaxRecCount, uint64_t{msBufferRecCount} * 2)));
        } catch (const std::bad_alloc&) {
            msMaxRecCount = msBufferRecCount;  // short of memory: runs of the buffer as it is
        }
    }
    if (msRecCount == msBufferRecCount)
        if (const uint32_t code = WriteRun()) return code;
    std::memcpy(msBuffer.get() + static_cast<size_t>(msRecCount) * bsRecLenBuf, aRecord, bsRecLen);
    ++msRecCount;
    ++msTotalCount;
    return 0;
}

bool TkrMergeSortEngine::StartGetting() {
    msState = krspGetting;
    msRunIndex = 0;
    if (msCursorList.empty()) {
        SortBuffer();
        msFromRuns = false;
        return msRecCount > 0;
    }
    msFromRuns = true;
    // What is left in the buffer becomes the newest run. Each MergePass then takes five runs off
    // the list and adds one, so 12 runs become 8 and then 4, which are merged as records are read.
    if (msRecCount > 0)
        if (const uint32_t code = WriteRun()) RaiseRunError(code);
    while (msCursorList.size() > krMergeFanIn) MergePass();
    OpenMerge();
    return true;
}

void TkrMergeSortEngine::OpenMerge() {
    msMergeCursorCount = static_cast<uint16_t>(std::min<size_t>(krMergeFanIn, msCursorList.size()));
    msMergeWinner = -1;
    for (uint16_t k = 0; k < msMergeCursorCount; ++k) {
        // A raw pointer is enough: msCursorList owns the runs, and shifting its entries does not
        // move the runs themselves. The pointer ends with the erasure of its run.
        msMergeCursor[k] = msCursorList[k].get();
        msMergeRecord[k] = nullptr;
        if (const uint32_t code = msMergeCursor[k]->SetToBegin()) RaiseRunError(code);
    }
    // Position each on its first record; an empty run leaves at once.
    for (uint16_t k = 0; k < msMergeCursorCount;) {
        const uint32_t code = msMergeCursor[k]->RecordGetNext(msMergeRecord[k]);
        if (code == 0) {
            ++k;
            continue;
        }
        if (code != DBIERR_EOF) RaiseRunError(code);
        TkrSortRunTable* const done = msMergeCursor[k];
        // k does not advance here, since the cursor moved into this place still needs its first
        // record.
        msMergeCursor[k] = msMergeCursor[msMergeCursorCount - 1];
        --msMergeCursorCount;
        std::erase_if(msCursorList, [done](const auto& aRun) { return aRun.get() == done; });
    }
}

// The choice is kept in msMergeWinner until MergeAdvance clears it, so repeated calls compare
// nothing and answer the same record.
const uint8_t* TkrMergeSortEngine::MergePeek() {
    if (msMergeWinner < 0) {
        if (msMergeCursorCount == 0) return nullptr;
        // The smallest record; on equal keys the earlier cursor.
        int32_t winner = 0;
        for (int32_t k = 1; k < msMergeCursorCount; ++k)
            if (bsKeyEngine->CompareRecord(msMergeRecord[k], msMergeRecord[winner]) < 0) winner = k;
        msMergeWinner = winner;
    }
    return msMergeRecord[msMergeWinner];
}

void TkrMergeSortEngine::MergeAdvance() {
    if (msMergeWinner < 0 && MergePeek() == nullptr) return;
    const int32_t k = msMergeWinner;
    msMergeWinner = -1;
    const uint32_t code = msMergeCursor[k]->RecordGetNext(msMergeRecord[k]);
    if (code == 0) return;
    if (code != DBIERR_EOF) RaiseRunError(code);
    // The run is used up: it leaves the list and the last merge cursor takes its place.
    TkrSortRunTable* const done = msMergeCursor[k];
    const int32_t last = msMergeCursorCount - 1;
    msMergeCursor[k] = msMergeCursor[last];
    // Unlike in OpenMerge, the last cursor already stands on a record not yet handed out, so that
    // pointer has to move along with it.
    msMergeRecord[k] = msMergeRecord[last];
    --msMergeCursorCount;
    std::erase_if(msCursorList, [done](const auto& aRun) { return aRun.get() == done; });
}

// MergeAdvance erases each source run as it is used up, so at the end of the loop they have all
// left the list. The output stays outside the list until it is complete, and an error raised on
// the way destroys it.
void TkrMergeSortEngine::MergePass() {
    OpenMerge();
    std::unique_ptr<TkrSortRunTable> output =
        bsRuns.CreateRunTable(bsDictNoIdx, bsRecLen, krThreadTimeLeft());
    uint32_t written = 0;
    while (const uint8_t* record = MergePeek()) {
        if (const uint32_t code = output->RecordInsert(record)) RaiseRunError(code);
        MergeAdvance();
        if (++written == 1000) {
            written = 0;
            krCheckThreadDeadline();
        }
    }
    if (const uint32_t code = output->SetToBegin()) RaiseRunError(code);
    msCursorList.push_back(std::move(output));
}

const uint8_t* TkrMergeSortEngine::Peek() {
    if (msState != krspGetting && !StartGetting()) return nullptr;
    if (msFromRuns) return MergePeek();
    return msRunIndex < msRecCount ? Slot(msBufferRefs[msRunIndex]) : nullptr;
}

// Has to follow a Peek that answered a record. In memory only the index moves and the consumed
// record stays in its slot, where Iterate can look back at it.
void TkrMergeSortEngine::Advance() {
    if (msFromRuns)
        MergeAdvance();
    else
        ++msRunIndex;
}

uint32_t TkrMergeSortEngine::Get(uint8_t* aRecord) {
    const uint8_t* record = Peek();
    if (record == nullptr) return DBIERR_EOF;
    if (aRecord != nullptr) std::memcpy(aRecord, record, bsRecLen);
    Advance();
    return 0;
}

// The iterator runs while the record is still valid. Advance follows whatever it answers, so a
// record at which the walk is stopped does not come up again.
TkrRecordIteratorResult TkrMergeSortEngine::HandOut(const uint8_t* aRecord, uint8_t* aTarget, uint8_t** aData,
                                                    TkrRecordIterator aIterator, void* aCookie) {
    const uint8_t* handed = aRecord;
    if (aTarget != nullptr) {
        std::memcpy(aTarget, aRecord, bsRecLen);
        handed = aTarget;
    } else if (aData != nullptr) {
        *aData = const_cast<uint8_t*>(aRecord);
    }
    const TkrRecordIteratorResult answer = aIterator != nullptr ? aIterator(aCookie, 0, handed) : rirContinue;
    Advance();
    return answer;
}

bool TkrMergeSortEngine::Iterate(uint8_t** aData, bool* aKeyChanged, TkrRecordIterator aIterator,
                                 void* aCookie) {
    // Read once, before the loop: when *aData starts as nullptr, HandOut sets it to each record,
    // and reading it again would mistake that record for the caller's buffer.
    uint8_t* const target = aData != nullptr ? *aData : nullptr;
    bool any = false;
    while (const uint8_t* record = Peek()) {
        if (aKeyChanged != nullptr) {
            // In memory the previous record is still in its slot, so no copy is needed. Keys 3, 3,
            // 5 read from the start give true, false, true.
            if (!msFromRuns) {
                *aKeyChanged =
                    msRunIndex == 0 || Compare(msBufferRefs[msRunIndex - 1], msBufferRefs[msRunIndex]) != 0;
            } else {
                // The previous record is gone with its run block: compare with the copy kept of it.
                *aKeyChanged = !any || bsKeyEngine->CompareRecord(msRecBuffer.get(), record) != 0;
                std::memcpy(msRecBuffer.get(), record, bsRecLen);
            }
        }
        any = true;
        if (HandOut(record, target, aData, aIterator, aCookie) == rirStop) return false;
    }
    return any;
}

// The first record is copied as the reference, because in a merge its memory may be gone after
// Advance. Leaving the loop before HandOut keeps the first record of the next key for the next
// call: over keys 1, 1, 2, successive calls hand out two records, then one, then none.
bool TkrMergeSortEngine::IterateSameKey(uint8_t** aData, TkrRecordIterator aIterator, void* aCookie) {
    uint8_t* const target = aData != nullptr ? *aData : nullptr;
    bool any = false;
    while (const uint8_t* record = Peek()) {
        if (!any)
            std::memcpy(msRecBuffer.get(), record, bsRecLen);
        else if (bsKeyEngine->CompareRecord(msRecBuffer.get(), record) != 0)
            break;
        any = true;
        if (HandOut(record, target, aData, aIterator, aCookie) == rirStop) return false;
    }
    return any;
}

// --- the default class ----------------------------------------------------------------------------------

namespace {

std::unique_ptr<TkrBaseSortEngine> CreateMergeSort(TkrSortRunSpace& aRuns, const TkrDataDictionary& aDict,
                                                   const TkrIndexDescriptor& aIndexDesc) {
    return std::make_unique<TkrMergeSortEngine>(aRuns, aDict, aIndexDesc);
}

const TkrSortEngineClass kMergeSortClass{u"TkrMergeSortEngine", &CreateMergeSort};
// Only the pointer is stored, so a class set here has to stay alive as long as it can be used.
std::atomic<TkrBaseSortEngineClass> gDefaultSortClass{nullptr};

}  // namespace

TkrBaseSortEngineClass krMergeSortEngineClass() { return &kMergeSortClass; }

TkrBaseSortEngineClass krDefaultSortEngineClass() {
    // Pairs with the release store in krSetDefaultSortEngineClass, so a thread that sees a new
    // pointer also sees what was written to the class before it was set. Loading once makes the
    // test and the answer use the same value.
    const TkrBaseSortEngineClass cls = gDefaultSortClass.load(std::memory_order_acquire);
    return cls != nullptr ? cls : &kMergeSortClass;
}

void krSetDefaultSortEngineClass(TkrBaseSortEngineClass aClass) {
    gDefaultSortClass.store(aClass, std::memory_order_release);
}

}  // namespace kr
