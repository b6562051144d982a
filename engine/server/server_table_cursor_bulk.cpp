// The table cursor's operations on many records or on the table's structure: batch insert, copy into
// another table, delete all, sort, add and drop index, duplicate, and record counts (directly or as a
// background task).
//
// Insert-batch stream (little-endian): 4 bytes the cursor does not read, the entry count N (32-bit
// signed), then per entry its length L (32-bit signed) and L bytes: the record image (the table's record
// length), then the entry's BLOB blocks, each a 32-bit length n and n bytes. A non-null BLOB field of
// the image holds the 64-bit stream offset of its block's length; a block of length 0 makes the field
// null. The whole stream is checked before the first record is inserted: a count, length or offset that
// does not fit the stream, a BLOB block outside its own entry or an entry shorter than a record answers
// 9986 and changes nothing.
#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_value_engines.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/server/table_tasks.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/deadline.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/merge_sort.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/table_lock_container.h"

namespace kr {

namespace {

// The sort engine still had records after all records of the table were replaced.
constexpr uint32_t krSortRecordsLeft = ERRBASE_KORVID + 0xA0;

// Every how many records a batch insert and a delete all check the thread's deadline.
constexpr uint32_t kBatchDeadlineStep = 100;
constexpr uint32_t kDeleteDeadlineStep = 500;
// The most records a batch insert or a copy hands to the record engine at once.
constexpr size_t kRecordRun = 100;

// The most the entry list of a batch reserves at once; it grows as entries are found.
constexpr size_t kBatchMaxPreallocation = 16 * 1024 * 1024;

// One entry of an insert batch: where its record image starts and where the entry ends.
struct TkrBatchEntry {
    int64_t Record;
    int64_t End;
};

int32_t ReadI32(const uint8_t* aAt) {
    int32_t value;
    std::memcpy(&value, aAt, sizeof value);
    return value;
}

// The BLOB field's stored value (an offset in a batch, a BLOB number in a record).
int64_t BlobValue(const TkrFieldsDescriptor& aFields, int32_t aField, const uint8_t* aRecord, bool& aIsNull) {
    int64_t value = 0;
    aFields.GetRecordField(aField, aRecord, aIsNull, &value);
    return value;
}

uint32_t BadBatch(std::u16string_view aWhat, int64_t aAt) {
    return EkrBaseException::krSetMessage(DBIERR_INVALIDPARAM, u"Invalid record batch: %s at offset %d",
                                          {aWhat, aAt});
}

// Checks a whole insert-batch stream against the record layout and fills aEntries.
uint32_t CheckInsertBatch(const uint8_t* aData, int64_t aSize, const TkrFieldsDescriptor& aFields,
                          const std::vector<int32_t>& aBlobFields, std::vector<TkrBatchEntry>& aEntries) {
    aEntries.clear();
    if (aData == nullptr || aSize < 8) return BadBatch(u"no entry count", 4);
    const int32_t count = ReadI32(aData + 4);
    const int64_t recordLength = aFields.RecordLength();
    if (count < 0) return BadBatch(u"negative entry count", 4);
    // Every entry needs at least its length and a record: a count beyond that cannot be right.
    if (count > (aSize - 8) / (4 + recordLength)) return BadBatch(u"entry count beyond the stream", 4);
    aEntries.reserve(
        std::min<size_t>(static_cast<size_t>(count), kBatchMaxPreallocation / sizeof(TkrBatchEntry)));
    int64_t at = 8;
    for (int32_t i = 0; i < count; ++i) {
        if (aSize - at < 4) return BadBatch(u"missing entry length", at);
        const int64_t length = ReadI32(aData + at);
        const int64_t record = at + 4;
        if (length < recordLength) return BadBatch(u"entry shorter than a record", at);
        if (length > aSize - record) return BadBatch(u"entry beyond the stream", at);
        const int64_t end = record + length;
        for (const int32_t field : aBlobFields) {
            bool isNull = true;
            const int64_t offset = BlobValue(aFields, field, aData + record, isNull);
            if (isNull) continue;
            // The block lies after the record image, inside its own entry.
            if (offset < record + recordLength || offset > end - 4)
                return BadBatch(u"BLOB offset outside its entry", record);
            const int64_t blobLength = ReadI32(aData + offset);
            if (blobLength < 0 || blobLength > end - offset - 4)
                return BadBatch(u"BLOB length beyond its entry", offset);
        }
        aEntries.push_back({record, end});
        at = end;
    }
    return 0;
}

// The table descriptor of aTable inside aDictionary (a copy of its root's dictionary).
TkrBaseTableDescriptor& TableIn(TkrDataDictionary& aDictionary, TkrServerBaseTable& aTable) {
    if (aTable.Root() == &aTable) return aDictionary;
    const std::u16string full = aTable.FullName();
    const size_t rootLength = aTable.Root()->Name().size();
    return aDictionary.GetChild(std::u16string_view(full).substr(std::min(full.size(), rootLength + 1)));
}

// The root's dictionary writable for the duration (read-only again at the end) under the root's content
// portal, so that no reader outside a transaction sees the table's structure change halfway.
class TkrStructureChange {
  public:
    explicit TkrStructureChange(TkrServerRootTable& aRoot) : scRoot(aRoot) {
        scRoot.srtDictionaryChanging();
        scRoot.srtContentPortal.BeginWrite();
        scRoot.Dictionary().ForceOffReadOnly();
    }
    ~TkrStructureChange() {
        scRoot.Dictionary().ForceOnReadOnly();
        scRoot.srtContentPortal.EndWrite();
    }
    TkrStructureChange(const TkrStructureChange&) = delete;
    TkrStructureChange& operator=(const TkrStructureChange&) = delete;

  private:
    TkrServerRootTable& scRoot;
};

// Runs aWork under aCursor's exclusive content lock in the transaction level of a bulk change: a nested
// level of its own when the cursor asks for nested transactions, when no transaction runs or when the
// running one forces nesting (its later levels stay nestable when the cursor asks for nested
// transactions); else directly in the running transaction, which a failure marks corrupted. With
// aGuardLock the cursor's guard record lock keeps table locks of other cursors away meanwhile.
template <class Work>
uint32_t RunBulkChange(TkrServerTableCursor& aCursor, bool aGuardLock, Work&& aWork) {
    uint32_t code = aCursor.sbcCheckTransactionState();
    if (code != 0) return code;
    TkrServerTransContext* context = aCursor.TransContext();
    TkrServerTransaction* running = context->Transaction();
    const bool nested =
        aCursor.sbcUseNestedTransaction || running == nullptr || running->stForceNested.load() > 0;
    bool started = false;
    if (nested) {
        code = context->stcTransactionStart(false, false, false, !aCursor.sbcUseNestedTransaction, false);
        if (code != 0) return code;
        started = true;
    }
    TkrServerTableCursor::TkrWriteGuard guard;
    code = aCursor.stcGuardBegin(guard, aGuardLock, false);
    if (code == 0) {
        try {
            code = aWork();
        } catch (...) {
            code = aCursor.asoConvertException(std::current_exception());
        }
    }
    if (started) {
        if (code == 0) code = context->stcTransactionCommit();
        if (code != 0) context->stcTransactionRollback();
    } else if (code != 0) {
        context->stcTransactionMarkCorrupted();
    }
    return aCursor.stcGuardEnd(guard, code);
}

}  // namespace

// --- batch insert -----------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::sbcRecordInsertBatch(TkrCustomMemoryStream& aStream) {
    TkrFieldsDescriptor& fields = *stcTable->FieldsDescriptor();
    const std::vector<int32_t>& blobFields = stcTable->BlobFields();
    std::vector<TkrBatchEntry> entries;
    const auto* data = static_cast<const uint8_t*>(aStream.Memory());
    if (const uint32_t code = CheckInsertBatch(data, aStream.Size(), fields, blobFields, entries))
        return code;
    const auto recordLength = static_cast<size_t>(fields.RecordLength());
    return RunBulkChange(*this, true, [&]() -> uint32_t {
        TkrBaseTransaction* trans = GetActiveTrans();
        TkrBaseBlobEngine* blobs = stcTable->BlobEngine();
        TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
        const int32_t autoIncField = stcTable->AutoIncField();
        // Records without BLOBs that nobody watches go to the record engine a run at a time; else one by
        // one, each stored and indexed before the next is prepared.
        const bool inRuns =
            blobFields.empty() && !stcRefIntEngine && !krHasEngineAction(ExtendersActions(), eaRecordInsert);
        const size_t run = inRuns ? std::min<size_t>(entries.size(), kRecordRun) : 1;
        const size_t stride = recordLength + 8;
        // The records are changed (BLOB numbers, defaults, auto-increment) in copies, never in the stream.
        std::vector<uint8_t> records(stride * std::max<size_t>(run, 1));
        std::vector<int64_t> refNrs(std::max<size_t>(run, 1));
        std::vector<TkrIndexAppendHint> hints(inRuns && indices != nullptr && !stcFulltextEngine
                                                  ? static_cast<size_t>(indices->IndexCount())
                                                  : 0);
        uint32_t remaining = static_cast<uint32_t>(entries.size());
        for (size_t first = 0; first < entries.size(); first += run) {
            const size_t count = std::min(run, entries.size() - first);
            for (size_t i = 0; i < count; ++i) {
                uint8_t* const rec = records.data() + i * stride;
                std::memcpy(rec, data + entries[first + i].Record, recordLength);
                for (const int32_t field : blobFields) {
                    bool isNull = true;
                    const int64_t offset = BlobValue(fields, field, rec, isNull);
                    if (isNull) continue;
                    const auto length = static_cast<uint32_t>(ReadI32(data + offset));
                    if (length == 0 || blobs == nullptr) {
                        fields.SetRecordFieldNull(field, rec, true);
                        continue;
                    }
                    int64_t blobNr = 0;
                    blobs->AddBlob(trans, blobNr);
                    blobs->Write(trans, blobNr, 0, length, data + offset + 4);
                    fields.SetRecordField(field, rec, &blobNr);
                }
                if ((sbcInsertOptions & (1u << ioSetDefault)) != 0 && sbcDefaultValueHandler)
                    sbcDefaultValueHandler->SetDefaultValuesInsert(rec);
                if ((sbcInsertOptions & (1u << ioSetAutoInc)) != 0 && autoIncField >= 0 &&
                    stcTable->AutoIncEngine()) {
                    bool isNull = true;
                    uint32_t value = 0;
                    fields.GetRecordField(autoIncField, rec, isNull, &value);
                    if (isNull || value == 0) {
                        value = stcTable->AutoIncEngine()->NextAutoIncValue(trans);
                        fields.SetRecordField(autoIncField, rec, &value);
                    }
                }
                if (stcBlobHandler != nullptr)
                    if (const uint32_t code = stcBlobHandler->BeforeInsert(trans, rec)) return code;
                refNrs[i] = 0;
                const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(rec),
                                             static_cast<void*>(&refNrs[i])};
                if (const uint32_t code = stcNotifyExtenders(eaRecordInsert, true, args)) return code;
                stcTable->sbtInitRecRev(rec);
                if ((sbcInsertOptions & (1u << ioValidate)) != 0 && sbcValidationsHandler)
                    sbcValidationsHandler->ValidateRecord(nullptr, rec);
            }
            stcTable->RecordEngine()->AddRecords(trans, records.data(), stride, count, refNrs.data());
            // The keys of one run go in one after the other with nothing else in between: each index may
            // keep where the key before went (keys in order skip the descent from the root).
            for (TkrIndexAppendHint& hint : hints) hint = TkrIndexAppendHint{};
            // With hints nothing but the key inserts runs between the records (no full-text index, nobody
            // told of them, as the checks before the run found): the indices engine may hold what its
            // indexes share for the whole run. Should anybody come to be told, the hold ends first.
            struct RunHold {
                TkrBaseIndicesEngine* Indices = nullptr;
                void End() noexcept {
                    if (Indices != nullptr) std::exchange(Indices, nullptr)->EndKeyRow();
                }
                ~RunHold() { End(); }
            } hold;
            if (!hints.empty()) {
                indices->BeginKeyRow(trans);
                hold.Indices = indices;
            }
            for (size_t i = 0; i < count; ++i) {
                uint8_t* const rec = records.data() + i * stride;
                const int64_t refNr = refNrs[i];
                if (indices != nullptr)
                    if (const uint32_t code = hints.empty() ? indices->InsertKeys(trans, refNr, rec, nullptr)
                                                            : indices->InsertKeys(trans, refNr, rec, hints))
                        return code;
                if (stcFulltextEngine)
                    if (const uint32_t code = stcFulltextEngine->UpdateIndex(trans, nullptr, 0, rec, refNr))
                        return code;
                if (stcRefIntEngine || krHasEngineAction(ExtendersActions(), eaRecordInsert)) hold.End();
                const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(rec),
                                             static_cast<void*>(&refNrs[i])};
                if (const uint32_t code = stcNotifyExtenders(eaRecordInsert, false, args)) return code;
                if (--remaining % kBatchDeadlineStep == 0) krCheckThreadDeadline();
            }
        }
        return 0;
    });
}

// --- batch read of a result table ------------------------------------------------------------------------

namespace {

// The most record bytes a batch read of a result table takes from the record engine at once.
constexpr size_t kResultReadBytes = 64 * 1024;

// The records of an unnamed result table in storage order, for one batch (which holds the content lock
// throughout): the record engine reads them a run at a time, each data block once, and each is handed on as
// a step of sbcRecordGetNext would hand it: the cursor moves onto it and its read is announced. Records read
// beyond the batch's end are dropped: the next batch reads them again from the cursor's place.
class TkrResultTableBatchSource final : public TkrCursorBatchSource {
  public:
    // Runs of at most aRun records; the first is short (a result of a row or two reads no more), each next
    // one twice as long.
    TkrResultTableBatchSource(TkrServerTableCursor& aCursor, size_t aRun)
        : TkrCursorBatchSource(aCursor),
          rbsCursor(aCursor),
          rbsLength(static_cast<size_t>(aCursor.RecordLength())),
          rbsMaxRun(aRun),
          rbsRun(std::min<size_t>(aRun, 4)) {}

    uint32_t BatchRecord(bool aForward, uint8_t* aRecord) override {
        if (!aForward) return TkrCursorBatchSource::BatchRecord(aForward, aRecord);
        TkrBaseIndexPath& path = rbsCursor.IndexPath();
        if (rbsNext == rbsCount) {
            if (path.IsEof()) return DBIERR_EOF;
            try {
                if (rbsRefNrs.size() < rbsRun) {
                    rbsRecords = std::make_unique_for_overwrite<uint8_t[]>(rbsRun * rbsLength);
                    rbsRefNrs.resize(rbsRun);
                }
                const int64_t from = path.IsBof() ? 0 : path.RefNr;
                rbsCount = rbsCursor.Table()->RecordEngine()->ReadNextRecords(
                    rbsCursor.GetActiveTrans(), from, rbsRecords.get(), rbsLength, rbsRefNrs.data(), rbsRun);
                rbsRun = std::min(rbsMaxRun, 2 * rbsRun);
            } catch (...) {
                rbsCount = 0;
                return rbsCursor.asoConvertException(std::current_exception());
            }
            rbsNext = 0;
            if (rbsCount == 0) {
                path.SetToEof();
                return DBIERR_EOF;
            }
        }
        const int64_t refNr = rbsRefNrs[rbsNext];
        std::memcpy(aRecord, rbsRecords.get() + rbsNext * rbsLength, rbsLength);
        ++rbsNext;
        path.SetToRecord(nullptr, refNr);
        const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(aRecord), refNr};
        rbsCursor.stcNotifyExtenders(eaRecordGet, false, args);
        return 0;
    }

  private:
    TkrServerTableCursor& rbsCursor;
    const size_t rbsLength;
    const size_t rbsMaxRun;
    size_t rbsRun;
    std::unique_ptr<uint8_t[]> rbsRecords;
    std::vector<int64_t> rbsRefNrs;
    size_t rbsCount = 0;
    size_t rbsNext = 0;
};

}  // namespace

uint32_t TkrServerTableCursor::sbcRecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                                                 TkrMemoryStream& aStream, int32_t aMaxRecords,
                                                 bool aForward) {
    // Only a result table read forward in storage order, unfiltered; everything else steps record by record.
    if (!aForward || sbcIsWriteOnly || stcTable != Root() || Root()->TableScope() != tsTempUnnamed ||
        stcIndexEngine != nullptr || ActiveFilter() != nullptr || ActiveKeyFilter() != nullptr)
        return TkrServerBaseCursor::sbcRecordGetBatch(aCutoffSize, aOptions, aStream, aMaxRecords, aForward);
    // No more records than the batch can take: each entry holds at least its length and its record.
    const size_t length = std::max<size_t>(static_cast<size_t>(RecordLength()), 1);
    size_t run = std::max<size_t>(kResultReadBytes / length, 1);
    if (aCutoffSize >= 0) run = std::min<size_t>(run, static_cast<size_t>(aCutoffSize) / (length + 4) + 1);
    if (aMaxRecords > 0) run = std::min<size_t>(run, static_cast<size_t>(aMaxRecords));
    TkrResultTableBatchSource source(*this, run);
    return sbcRecordGetBatchFrom(source, aCutoffSize, aOptions, aStream, aMaxRecords, aForward);
}

// --- copy -------------------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::sbcCopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                              int32_t aMaxTransSize, bool aCheckValFields) {
    auto* dest = dynamic_cast<TkrServerTableCursor*>(aDestCursor);
    if (dest == nullptr) return DBIERR_INVALIDHNDL;
    if (dest->SessionLock() != SessionLock()) return DBIERR_NOTSAMESESSION;
    if (dest->stcTable == stcTable) return DBIERR_KR_SAMETABLE;
    TkrFieldsDescriptor& fields = *stcTable->FieldsDescriptor();
    std::vector<int32_t> blobFields;
    if (!dest->stcTable->FieldsDescriptor()->HasSameFields(fields, &blobFields))
        return DBIERR_KR_INCOMPATDICT;
    if (dest->IsReadOnly()) return dest->sbcReadOnlyError();
    if (const uint32_t code = dest->sbcCheckTransactionState()) return code;
    if (dest->Root()->Dictionary().Version() == 1) return DBIERR_TABLELEVEL;

    const std::unique_ptr<TkrBaseIndexPath> sourcePosition = stcIndexPath->Duplicate();
    const std::unique_ptr<TkrBaseIndexPath> destPosition = dest->stcIndexPath->Duplicate();
    TkrServerTransContext* destContext = dest->TransContext();
    TkrWriteGuard guard;
    uint32_t code = dest->stcGuardBegin(guard, true, true);
    bool sourceLocked = false;
    bool sourceInTransaction = false;
    if (code == 0) {
        sourceInTransaction = GetActiveTrans() != nullptr;
        code = sbcBeginContentLock(false, false);
        sourceLocked = code == 0;
    }
    sbcSetToBegin();
    sbcDisableFilterTimeout();
    if (code == 0) {
        try {
            TkrServerBaseTable& target = *dest->stcTable;
            TkrBaseAutoIncEngine* autoInc = target.AutoIncField() >= 0 ? target.AutoIncEngine() : nullptr;
            const int32_t autoIncField = target.AutoIncField();
            TkrBaseTransaction* trans = dest->GetActiveTrans();
            uint32_t largest = autoInc != nullptr ? autoInc->ReadAutoIncValue(trans) : 0;
            const std::u16string sourceName = stcTable->FullName();
            // Into an empty table in one transaction the keys go in bulk, after the last record.
            std::unique_ptr<TkrBaseBulkBuilder> bulk;
            if (aMaxTransSize <= 0 && dest->stcMayBuildKeysInBulk(trans))
                code = dest->stcCreateBulkBuilder(bulk);
            // Records without BLOBs that nobody watches go to the record engine a run at a time.
            const bool inRuns = aMaxTransSize <= 0 && blobFields.empty() && !dest->stcRefIntEngine &&
                                !krHasEngineAction(dest->ExtendersActions(), eaRecordInsert);
            const size_t run = inRuns ? kRecordRun : 1;
            const size_t stride = static_cast<size_t>(fields.RecordLength()) + 8;
            std::vector<uint8_t> records(stride * run);
            std::vector<int64_t> refNrs(run);
            size_t pending = 0;
            // Stores the pending records, then indexes them one by one.
            const auto store = [&]() -> uint32_t {
                const size_t count = std::exchange(pending, 0);
                target.RecordEngine()->AddRecords(trans, records.data(), stride, count, refNrs.data());
                for (size_t i = 0; i < count; ++i) {
                    uint8_t* const rec = records.data() + i * stride;
                    uint32_t result = 0;
                    if (bulk) {
                        if ((result = bulk->InsertKey(&refNrs[i], rec, trans)) == 1) result = 0;
                    } else if (TkrBaseIndicesEngine* indices = target.IndicesEngine()) {
                        result = indices->InsertKeys(trans, refNrs[i], rec, nullptr);
                    }
                    if (result == 0 && dest->stcFulltextEngine)
                        result = dest->stcFulltextEngine->UpdateIndex(trans, nullptr, 0, rec, refNrs[i]);
                    const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(rec),
                                                 static_cast<void*>(&refNrs[i])};
                    if (result == 0) result = dest->stcNotifyExtenders(eaRecordInsert, false, args);
                    if (result != 0) return result;
                    if (autoInc != nullptr) {
                        bool isNull = true;
                        uint32_t value = 0;
                        fields.GetRecordField(autoIncField, rec, isNull, &value);
                        if (!isNull) largest = std::max(largest, value);
                    }
                }
                return 0;
            };
            // Takes the record read into the pending slot: its BLOBs, the extenders' word, and the store
            // of the run once it is full.
            const auto take = [&]() -> uint32_t {
                uint8_t* const rec = records.data() + pending * stride;
                if (aCheckValFields && dest->sbcValidationsHandler)
                    dest->sbcValidationsHandler->ValidateRecord(nullptr, rec);
                for (const int32_t field : blobFields) {
                    bool isNull = true;
                    const int64_t blobNr = BlobValue(fields, field, rec, isNull);
                    if (isNull) continue;
                    int64_t newNr = 0;
                    if (aBlobCopyMode == krbcmNoCopy) {
                        fields.SetRecordFieldNull(field, rec, true);
                        continue;
                    }
                    if (aBlobCopyMode == krbcmCopyFull) {
                        if (const uint32_t result =
                                dest->sbcBlobCopyPrim(this, field, blobNr, field, newNr, UINT32_MAX))
                            return result;
                    } else if (target.BlobEngine() != nullptr) {
                        target.BlobEngine()->AddBlobLink(trans, sourceName, blobNr, newNr);
                    } else {
                        fields.SetRecordFieldNull(field, rec, true);
                        continue;
                    }
                    fields.SetRecordField(field, rec, &newNr);
                }
                refNrs[pending] = 0;
                const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(rec),
                                             static_cast<void*>(&refNrs[pending])};
                if (const uint32_t result = dest->stcNotifyExtenders(eaRecordInsert, true, args))
                    return result;
                target.sbtInitRecRev(rec);
                if (++pending < run) return 0;
                if (const uint32_t result = store()) return result;
                if (aMaxTransSize > 0 &&
                    trans->TransLevel()->BlockCount() > static_cast<uint32_t>(aMaxTransSize)) {
                    // Split: the work so far is committed and a new transaction goes on.
                    if (autoInc != nullptr) autoInc->SetAutoIncValue(trans, largest);
                    guard.StartedTrans = false;
                    if (const uint32_t result = destContext->stcTransactionCommit()) {
                        destContext->stcTransactionRollback();
                        return result;
                    }
                    if (const uint32_t result =
                            destContext->stcTransactionStart(false, false, false, true, false)) {
                        // Nothing is open any more: the context must not pretend otherwise.
                        destContext->stcTransactionMarkCorrupted();
                        return result;
                    }
                    guard.StartedTrans = true;
                    trans = dest->GetActiveTrans();
                    if (const uint32_t result = dest->sbcBeginContentLock(true, false)) return result;
                    if (autoInc != nullptr) largest = std::max(largest, autoInc->ReadAutoIncValue(trans));
                }
                return 0;
            };
            // Unfiltered, in one transaction and without BLOBs, the records come through one walk of the
            // table (a block at a time in its own order, or along the active index within its range), in
            // the order the steps below would read them, and each is announced as a step announces it.
            // The steps position the cursor anew for every record.
            if (code == 0 && inRuns && ActiveFilter() == nullptr && ActiveKeyFilter() == nullptr) {
                auto visit = [&](int64_t aRefNr, const uint8_t* aRecord) {
                    uint8_t* const rec = records.data() + pending * stride;
                    std::memcpy(rec, aRecord, static_cast<size_t>(fields.RecordLength()));
                    const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(rec),
                                                 aRefNr};
                    stcNotifyExtenders(eaRecordGet, false, args);
                    return (code = take()) == 0;
                };
                using Visit = decltype(visit);
                sbcIterate(
                    nullptr, nullptr,
                    [](void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
                        return (*static_cast<Visit*>(aCookie))(aRefNr, aRecord) ? rirContinue : rirStop;
                    },
                    false, &visit);
                if (code == 0) code = DBIERR_EOF;
            }
            while (code == 0 && (code = sbcRecordGetNext(krltNoLock, records.data() + pending * stride)) == 0)
                code = take();
            if (code == DBIERR_EOF) code = pending > 0 ? store() : 0;
            if (code == 0 && bulk) code = bulk->Finalize(trans);
            if (code == 0 && autoInc != nullptr) autoInc->SetAutoIncValue(trans, largest);
        } catch (...) {
            code = asoConvertException(std::current_exception());
        }
    }
    // The source's portal (taken outside a transaction) goes before the destination commits.
    if (sourceLocked && !sourceInTransaction) sbcEndContentLock();
    code = dest->stcGuardEnd(guard, code);
    sbcEnableFilterTimeout();
    stcIndexPath->AssignPath(*sourcePosition);
    dest->stcIndexPath->AssignPath(*destPosition);
    return code;
}

// --- delete all -------------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::sbcDeleteRecords() { return stcDeleteAll(false); }

uint32_t TkrServerTableCursor::stcDeleteAll(bool aFromTheEnd) {
    if (IsWriteOnly()) return 0;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (aFromTheEnd)
        sbcSetToEnd();
    else
        sbcSetToBegin();
    sbcDisableFilterTimeout();
    const uint32_t result = RunBulkChange(*this, false, [&] { return stcDeleteAllIn(aFromTheEnd); });
    sbcEnableFilterTimeout();
    return result;
}

uint32_t TkrServerTableCursor::stcDeleteAllIn(bool aFromTheEnd) {
    {
        TkrBaseTransaction* trans = GetActiveTrans();
        TkrTableLockContainer& locks = stcTable->Locks();
        TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
        std::vector<uint8_t> record(static_cast<size_t>(RecordLength()) + 8);
        uint8_t* const rec = record.data();
        uint32_t count = 0;
        uint32_t code;
        while ((code = aFromTheEnd ? sbcRecordGetPrior(krltNoLock, rec)
                                   : sbcRecordGetNext(krltNoLock, rec)) == 0) {
            if (++count % kDeleteDeadlineStep == 1) krCheckThreadDeadline();
            int64_t refNr = stcIndexPath->RefNr;
            const TkrLockResult lock = locks.GetRecordLock(trans, this, refNr, false, &sbcLockFailureReason);
            if (krIsLockConflict(lock)) return sbcLockFailureError(DBIERR_LOCKED);
            // A lock this delete took goes with the record, also when a step raises.
            struct Release {
                TkrTableLockContainer& Locks;
                TkrServerTableCursor* Cursor;
                int64_t RefNr;
                TkrBaseTransaction* Trans;
                bool New;
                ~Release() {
                    if (New) Locks.ReleaseRecordLock(Cursor, RefNr, Trans);
                }
            } release{locks, this, refNr, trans, lock == lrGrantedNew};
            const TkrNotifyArg args[] = {static_cast<void*>(rec), static_cast<void*>(&refNr)};
            code = stcNotifyExtenders(eaRecordDelete, true, args);
            if (code == 0 && indices != nullptr)
                code = indices->DeleteKeys(trans, refNr, rec, stcIndexPath.get());
            if (code == 0 && stcFulltextEngine)
                code = stcFulltextEngine->UpdateIndex(trans, rec, refNr, nullptr, 0);
            if (code == 0) {
                stcTable->RecordEngine()->DeleteRecord(trans, refNr);
                if (stcIndexEngine == nullptr) stcIndexPath->SetToDeleted();
                // Past the deletion the table cannot go back: a failure corrupts the transaction.
                code = stcNotifyExtenders(eaRecordDelete, false, args);
                if (code == 0 && stcBlobHandler != nullptr) code = stcBlobHandler->AfterDelete(trans, rec);
                if (code != 0) TransContext()->stcTransactionMarkCorrupted();
            }
            if (code != 0) return code;
        }
        return code == (aFromTheEnd ? DBIERR_BOF : DBIERR_EOF) ? 0 : code;
    }
}

// --- plain records of a result table ----------------------------------------------------------------------

bool TkrServerTableCursor::stcTakesPlainRecords() {
    const TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
    return !IsReadOnly() && !IsWriteOnly() && stcTable == Root() && Root()->TableScope() == tsTempUnnamed &&
           (indices == nullptr || indices->IndexCount() == 0) && stcIndexEngine == nullptr &&
           stcTable->BlobFields().empty() && stcTable->AutoIncField() < 0 && !sbcDefaultValueHandler &&
           !sbcValidationsHandler && !stcRefIntEngine && !stcFulltextEngine &&
           !krHasEngineAction(ExtendersActions(), eaRecordInsert) &&
           !krHasEngineAction(ExtendersActions(), eaRecordDelete);
}

uint32_t TkrServerTableCursor::stcStorePlainRecords(uint8_t* aData, size_t aStride, size_t aCount,
                                                    bool aEmptyFirst) {
    if (!stcTakesPlainRecords()) return DBIERR_NA;
    if (aEmptyFirst) {
        sbcSetToEnd();
        sbcDisableFilterTimeout();
    }
    // A table only this cursor sees is written over in place: its first records take the new images, the
    // ones past the new count go from the last back and the rest is added, so that it reads back in the
    // order written, as after emptying it, without a record deleted and added again for each row.
    const bool overwrite = aEmptyFirst && Root()->CursorCount() == 1;
    const uint32_t result = RunBulkChange(*this, true, [&]() -> uint32_t {
        if (aEmptyFirst && !overwrite)
            if (const uint32_t code = stcDeleteAllIn(true)) return code;
        TkrBaseTransaction* trans = GetActiveTrans();
        TkrBaseRecordEngine* records = stcTable->RecordEngine();
        for (size_t i = 0; i < aCount; ++i) stcTable->sbtInitRecRev(aData + i * aStride);
        size_t kept = 0;
        if (overwrite) {
            std::vector<int64_t> held;
            for (int64_t from = 0, refNr = 0;; from = refNr) {
                records->ReadNextRecord(trans, from, refNr, nullptr);
                if (refNr == 0) break;
                held.push_back(refNr);
                if (held.size() % kDeleteDeadlineStep == 0) krCheckThreadDeadline();
            }
            kept = std::min(held.size(), aCount);
            for (size_t i = 0; i < kept; ++i)
                records->UpdateRecord(trans, held[i], aData + i * aStride, nullptr);
            for (size_t i = held.size(); i > kept; --i) records->DeleteRecord(trans, held[i - 1]);
            sbcSetToBegin();  // where emptying from the last record back leaves it
        }
        if (aCount == kept) return 0;
        std::vector<int64_t> refNrs(std::min(aCount - kept, kRecordRun));
        for (size_t first = kept; first < aCount; first += kRecordRun) {
            const size_t count = std::min(kRecordRun, aCount - first);
            records->AddRecords(trans, aData + first * aStride, aStride, count, refNrs.data());
            krCheckThreadDeadline();
        }
        return 0;
    });
    if (aEmptyFirst) sbcEnableFilterTimeout();
    return result;
}

// --- sort -------------------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::stcSortRecords(const TkrIndexDescriptor& aIndexDescriptor) {
    // Records change places under their reference numbers: keys of an index would point at other records.
    if (stcIndexEngine != nullptr ||
        (stcTable->IndicesEngine() != nullptr && stcTable->IndicesEngine()->IndexCount() > 0))
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                              u"Only the records of a table without indexes can be sorted");
    TkrServerTransContext* context = TransContext();
    uint32_t code = 0;
    try {
        TkrServerRootTable& root = *Root();
        TkrDataDictionary fieldsOnly;
        const TkrDataDictionary* layout = &root.Dictionary();
        if (stcTable != &root) {
            fieldsOnly.AssignOnlyFields(*stcTable->TableDescriptor());
            layout = &fieldsOnly;
        }
        TkrServerEngine* engine = root.Engine();
        const std::filesystem::path tempDir = engine != nullptr && engine->BufferManager() != nullptr
                                                  ? engine->BufferManager()->TempDir()
                                                  : std::filesystem::temp_directory_path();
        TkrTempStorageSortRunSpace runs(tempDir);
        std::unique_ptr<TkrBaseSortEngine> sorter =
            krDefaultSortEngineClass()->Create(runs, *layout, aIndexDescriptor);

        code = context->stcTransactionStart(false, false, root.TableScope() != tsPersistent, true, false);
        if (code != 0) return code;
        try {
            uint8_t* record = nullptr;
            sbcIterate(
                &record, nullptr,
                [](void* aCookie, int64_t, const uint8_t* aRecord) {
                    if (const uint32_t put = static_cast<TkrBaseSortEngine*>(aCookie)->Put(aRecord))
                        throw EkrBaseException(put);
                    return rirContinue;
                },
                false, sorter.get());
            code = context->stcTransactionCommit();
        } catch (...) {
            code = asoConvertException(std::current_exception());
        }
        if (code != 0) {
            context->stcTransactionRollback();
            return code;
        }

        code = context->stcTransactionStart(false, false, false, true, false);
        if (code != 0) return code;
        try {
            code = sbcBeginContentLock(true, false);
            if (code == 0) {
                stcTable->RecordEngine()->ReplaceAllRecords(
                    GetActiveTrans(),
                    [](void* aCookie, uint8_t* aRecord) {
                        return static_cast<TkrBaseSortEngine*>(aCookie)->Get(aRecord);
                    },
                    sorter.get());
                if (sorter->Get(nullptr) != DBIERR_EOF) code = krSortRecordsLeft;
            }
            if (code == 0) code = context->stcTransactionCommit();
        } catch (...) {
            code = asoConvertException(std::current_exception());
        }
        if (code != 0) {
            context->stcTransactionRollback();
            return code;
        }
        sbcSetToBegin();
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    return code;
}

// --- add and drop index -----------------------------------------------------------------------------------

namespace {

// Tells the database that the table's structure changed.
void StructureChanged(TkrServerTableCursor& aCursor) {
    const TkrTableScope scope = aCursor.Root()->TableScope();
    if (scope >= tsTempUnnamed) return;
    if (auto* database = dynamic_cast<TkrServerDatabase*>(aCursor.Database()))
        database->sdStructureChanged(scope < tsTempDatabase);
}

}  // namespace

uint32_t TkrServerTableCursor::stcAddIndex(const TkrIndexDescriptor& aIndexDescriptor, bool aIsNewDefault) {
    if (const uint32_t code = sbcCheckTransactionState()) return code;
    TkrServerRootTable& root = *Root();
    TkrServerDataDict& dictionary = root.Dictionary();
    TkrBaseTableDescriptor& table = *stcTable->TableDescriptor();
    if (dictionary.Version() < 3) return DBIERR_TABLELEVEL;
    if (!table.IsIndexDescValid(aIndexDescriptor)) return DBIERR_INVALIDIDXDESC;
    if (table.IndicesDescriptor() != nullptr) {
        if (table.IndicesDescriptor()->GetIndexFromName(aIndexDescriptor.Name()) >= 0)
            return DBIERR_INDEXEXISTS;
        if (table.IndicesDescriptor()->IndexCount() >= krMaxIndexCount) return DBIERR_INDEXLIMIT;
        // Opened without its indexes (for recovery): a new engine would start them all anew.
        if (stcTable->IndicesEngine() == nullptr && table.IndicesDescriptor()->IndexCount() > 0)
            return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                                  u"The indexes of the table are not open");
    }
    TkrServerTransContext* context = TransContext();
    uint32_t code = context->stcTransactionStart(false, false, false, true, false);
    if (code != 0) return code;

    const bool hadIndices = table.IndicesDescriptor() != nullptr;
    const int32_t oldDefault = hadIndices ? table.IndicesDescriptor()->DefaultIndex() : -1;
    int32_t number = -1;
    bool changed = false, engineCreated = false, engineAdded = false;
    auto addTo = [&](TkrBaseTableDescriptor& aTable) {
        TkrMainIndicesDescriptor& indices = aTable.EnsureIndicesDescriptor();
        indices.AddIndex(aIndexDescriptor);
        number = indices.IndexCount() - 1;
        if (aIsNewDefault) indices.SetDefaultIndex(number);
    };
    try {
        code = sbcBeginContentLock(true, false);
        if (code == 0) {
            TkrBaseTransaction* trans = GetActiveTrans();
            // The file's dictionary first: its failure leaves the table in memory as it was.
            TkrServerDataDict next;
            next.Assign(dictionary);
            addTo(TableIn(next, *stcTable));
            root.srtStoreDictionary(trans);
            next.WriteToFile(*root.StreamEngine(), trans, krNewTableDictionaryVersion);
            {
                TkrStructureChange change(root);
                changed = true;
                addTo(table);
                root.srtSyncMaxID();
                if (stcTable->IndicesEngine() == nullptr) {
                    stcTable->sbtCreateIndicesEngine(trans);
                    engineCreated = true;
                } else {
                    stcTable->IndicesEngine()->AddIndex(trans, number);
                    engineAdded = true;
                }
            }
            // The keys of the existing records, sorted and written bottom-up.
            TkrBaseIndexEngine& index = stcTable->IndicesEngine()->Indices(number);
            std::unique_ptr<TkrBaseBulkBuilder> builder = index.CreateBulkBuilder(trans);
            struct Step {
                TkrBaseBulkBuilder* Builder;
                TkrBaseTransaction* Trans;
                uint32_t Code;
            } step{builder.get(), trans, 0};
            int64_t refNr = 0;
            uint8_t* record = nullptr;
            stcTable->RecordEngine()->Iterate(
                trans, refNr, &record,
                [](void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
                    auto& s = *static_cast<Step*>(aCookie);
                    s.Code = s.Builder->InsertKey(&aRefNr, aRecord, s.Trans);
                    if (s.Code == 1) s.Code = 0;
                    return s.Code == 0 ? rirContinue : rirStop;
                },
                &step, nullptr);
            code = step.Code;
            if (code == 0) code = builder->Finalize(trans);
        }
        if (code == 0) code = context->stcTransactionCommit();
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    if (code == 0) {
        StructureChanged(*this);
        return 0;
    }
    if (changed) {
        // Back to the table as it was before the index, then the level's rollback undoes the blocks.
        try {
            TkrStructureChange change(root);
            if (engineCreated) stcTable->sbtFreeIndicesEngine();
            table.IndicesDescriptor()->RemoveIndex(number);
            if (engineAdded) stcTable->IndicesEngine()->RemoveIndex(GetActiveTrans(), number);
            if (!hadIndices)
                table.RemoveIndicesDescriptor();
            else
                table.IndicesDescriptor()->SetDefaultIndex(oldDefault);
        } catch (...) {
            asoConvertException(std::current_exception());
        }
    }
    context->stcTransactionRollback();
    return code;
}

uint32_t TkrServerTableCursor::stcDropIndex(std::u16string_view aIndexName, int32_t aIndexID) {
    if (const uint32_t code = sbcCheckTransactionState()) return code;
    TkrServerRootTable& root = *Root();
    TkrServerDataDict& dictionary = root.Dictionary();
    TkrBaseTableDescriptor& table = *stcTable->TableDescriptor();
    if (!aIndexName.empty())
        aIndexID = table.IndicesDescriptor() != nullptr
                       ? table.IndicesDescriptor()->GetIndexFromName(aIndexName)
                       : -1;
    if (dictionary.Version() < 3) return DBIERR_TABLELEVEL;
    if (table.IndicesDescriptor() == nullptr) return DBIERR_NOTINDEXED;
    if (aIndexID < 0 || aIndexID >= table.IndicesDescriptor()->IndexCount()) return DBIERR_NOSUCHINDEX;
    TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
    TkrBaseIndexEngine* dropped =
        indices != nullptr && aIndexID < indices->IndexCount() ? &indices->Indices(aIndexID) : nullptr;
    if (dropped != nullptr) {
        // Another cursor on the index would be left with an engine that is gone.
        std::lock_guard guard(stcTable->sbtCursorsPadlock);
        for (TkrSqlAbstractCursor* other : stcTable->Cursors()) {
            auto* cursor = dynamic_cast<TkrServerTableCursor*>(other);
            if (cursor != nullptr && cursor != this && cursor->stcIndexEngine == dropped)
                return EkrBaseException::krSetMessage(DBIERR_KR_DICT_OBJINUSE,
                                                      u"Index \"%s\" is in use by another cursor",
                                                      {std::u16string_view(dropped->IndexName())});
        }
    }
    TkrServerTransContext* context = TransContext();
    uint32_t code = context->stcTransactionStart(false, false, false, true, false);
    if (code != 0) return code;
    auto dropFrom = [&](TkrBaseTableDescriptor& aTable) {
        aTable.IndicesDescriptor()->RemoveIndex(aIndexID);
        if (aTable.IndicesDescriptor()->IndexCount() == 0) aTable.RemoveIndicesDescriptor();
    };
    try {
        code = sbcBeginContentLock(true, false);
        if (code == 0) code = sbcSwitchToIndex({}, -1, false);
        if (code == 0) {
            TkrBaseTransaction* trans = GetActiveTrans();
            // What can fail comes first, so that a failure leaves the table in memory as it was.
            TkrServerDataDict next;
            next.Assign(dictionary);
            dropFrom(TableIn(next, *stcTable));
            root.srtStoreDictionary(trans);
            next.WriteToFile(*root.StreamEngine(), trans, krNewTableDictionaryVersion);
            if (dropped != nullptr) dropped->DeleteAllKeys(trans);
            TkrStructureChange change(root);
            const bool last = table.IndicesDescriptor()->IndexCount() == 1;
            table.IndicesDescriptor()->RemoveIndex(aIndexID);
            if (indices != nullptr && dropped != nullptr) indices->RemoveIndex(trans, aIndexID);
            if (last) {
                stcTable->sbtFreeIndicesEngine();
                table.RemoveIndicesDescriptor();
            }
        }
        if (code == 0) code = context->stcTransactionCommit();
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    if (code != 0) {
        context->stcTransactionRollback();
        return code;
    }
    if (table.IndicesDescriptor() != nullptr)
        sbcSwitchToIndex({}, table.IndicesDescriptor()->DefaultIndex(), false);
    StructureChanged(*this);
    return 0;
}

bool TkrServerTableCursor::stcMayBuildKeysInBulk(TkrBaseTransaction* aTrans) {
    TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
    if (indices == nullptr || stcRefIntEngine || krHasEngineAction(ExtendersActions(), eaRecordInsert))
        return false;
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
        const TkrBaseIndexEngine& index = indices->Indices(i);
        if (!index.KeysAreRefs() && (!index.Dups() || index.DupsNullOnly())) return false;
    }
    uint32_t count = 1;
    stcTable->RecordEngine()->GetRecordCount(aTrans, count);
    return count == 0;
}

uint32_t TkrServerTableCursor::stcCreateBulkBuilder(std::unique_ptr<TkrBaseBulkBuilder>& aBuilder) {
    aBuilder.reset();
    if (stcTable->IndicesEngine() == nullptr) return 0;
    try {
        aBuilder = stcTable->IndicesEngine()->CreateBulkBuilder(GetActiveTrans());
        return 0;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

// --- duplicate --------------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::sbcDuplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor,
                                            bool aForceWrite) {
    aNewCursor = nullptr;
    if (!aForceWrite && sbcOpenMode == omReadOnly) aOpenMode = omReadOnly;
    auto* database = dynamic_cast<TkrServerDatabase*>(Database());
    if (database == nullptr) return DBIERR_INVALIDHNDL;
    TkrAbstractCursor* opened = nullptr;
    uint32_t code = 0;
    try {
        code = database->sdCursorOpen(opened, acGetFullName(), Root()->ExtractPassword(), Root()->ForServer(),
                                      aOpenMode, smShared, true, Timeout(), false);
        if (code == 0) {
            auto* copy = dynamic_cast<TkrServerTableCursor*>(opened);
            if (copy == nullptr) {
                code = DBIERR_INVALIDHNDL;
            } else {
                code = copy->sbcSwitchToIndex(
                    {}, stcIndexEngine != nullptr ? stcIndexEngine->IndexNumber() : -1, false);
                if (code == 0 && sbcFilter) {
                    TkrFilterID id = 0;
                    copy->sbcFilterAddCustom(sbcFilter->Duplicate(copy->sbcFieldsSource()), id);
                }
            }
        }
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    if (code != 0) {
        if (opened != nullptr) opened->Free();
        return code;
    }
    aNewCursor = opened;
    return 0;
}

// --- record counts ----------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::stcWalkCount(bool aKeepFilters, bool aTryRecNo, TkrServerTaskInfo* aTask,
                                            uint32_t aStep, uint32_t& aCount) {
    aCount = 0;
    const std::unique_ptr<TkrBaseIndexPath> position = stcIndexPath->Duplicate();
    std::unique_ptr<TkrBaseFilterEngine> filter, keyFilter;
    if (!aKeepFilters) {
        filter = std::move(sbcFilter);
        keyFilter = std::move(sbcKeyFilter);
    }
    sbcDisableFilterTimeout();
    uint32_t code = 0;
    try {
        bool counted = false;
        if (aTryRecNo) {
            // The record number of the last record, when the cursor can tell it.
            sbcSetToEnd();
            code = sbcRecordGetPrior(krltNoLock, nullptr);
            if (code == DBIERR_BOF) {
                code = 0;
                counted = true;
            } else if (code == 0) {
                uint32_t last = 0;
                if (sbcRecNoGet(last, false) == 0) {
                    aCount = last;
                    counted = true;
                }
            } else {
                counted = true;
            }
        }
        if (!counted) {
            sbcSetToBegin();
            while ((code = sbcRecordGetNext(krltNoLock, nullptr)) == 0) {
                ++aCount;
                if (aTask != nullptr && aCount % aStep == 0 && aTask->MakeSnapshot(aCount, aCount, 0)) {
                    code = DBIERR_UPDATEABORT;
                    break;
                }
            }
            if (code == DBIERR_EOF) code = 0;
        }
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    sbcEnableFilterTimeout();
    stcIndexPath->AssignPath(*position);
    if (!aKeepFilters) {
        sbcFilter = std::move(filter);
        sbcKeyFilter = std::move(keyFilter);
    }
    return code;
}

uint32_t TkrServerTableCursor::sbcGetRecordCount(TkrRecordCountOption aOption, uint32_t& aRecCount,
                                                 bool aEstimate) {
    aRecCount = 0;
    if (IsWriteOnly()) return 0;
    uint32_t code = sbcBeginContentLock(false, false);
    if (code != 0) return code;
    try {
        TkrBaseTransaction* trans = GetActiveTrans();
        const bool filtered = ActiveFilter() != nullptr || ActiveKeyFilter() != nullptr;
        const bool keepFilters = aOption > rcoRangedKeyCount;
        if (aOption == rcoTotalRecordCount || stcIndexEngine == nullptr) {
            if (aOption > rcoRangedKeyCount && filtered)
                code = stcWalkCount(keepFilters, true, nullptr, 1, aRecCount);
            else
                stcTable->RecordEngine()->GetRecordCount(trans, aRecCount);
        } else if (aOption >= rcoRangedKeyCount &&
                   (stcRangeStart.riValid || stcRangeEnd.riValid || filtered)) {
            if (aEstimate)
                code =
                    stcIndexEngine->EstimateRecordCount(trans, stcRangeStart, stcRangeEnd, aRecCount, false);
            else
                code = stcWalkCount(keepFilters, true, nullptr, 1, aRecCount);
        } else {
            stcIndexEngine->GetKeyCount(trans, aRecCount);
        }
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    sbcEndContentLock();
    return code;
}

uint32_t TkrServerTableCursor::GetRecordCountExAsync(TkrRecordCountOption aOption,
                                                     TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    try {
        krSetThreadDeadline(Timeout());
        const Ref<IkrSimpleLock> lock(SessionLock());
        if (lock) lock->Lock();
        uint32_t code = 0;
        try {
            uint32_t count = 0;
            bool walk = false;
            if (!IsWriteOnly()) {
                code = sbcBeginContentLock(false, false);
                if (code == 0) {
                    try {
                        TkrBaseTransaction* trans = GetActiveTrans();
                        const bool filtered = ActiveFilter() != nullptr || ActiveKeyFilter() != nullptr;
                        if (aOption != rcoTotalRecordCount && stcIndexEngine != nullptr) {
                            stcIndexEngine->GetKeyCount(trans, count);
                            walk = aOption > rcoTotalKeyCount &&
                                   (stcRangeStart.riValid || stcRangeEnd.riValid || filtered);
                        } else {
                            stcTable->RecordEngine()->GetRecordCount(trans, count);
                            walk = aOption > rcoRangedKeyCount && filtered;
                        }
                    } catch (...) {
                        code = asoConvertException(std::current_exception());
                    }
                    sbcEndContentLock();
                }
            }
            if (code == 0 && walk) {
                // The task counts on its own thread under the session lock, which it takes as soon as
                // this thread gives it up; made and started while this thread still holds the lock, the
                // task cannot lose its cursor in between.
                auto* task = krNewServerObject<TkrServerGetRecCountTaskInfo>(aOption, count, this);
                try {
                    task->StartThread();
                } catch (...) {
                    task->Free();
                    throw;
                }
                aTaskInfo = task;
            } else if (code == 0) {
                aTaskInfo = TkrServerDoNothingTaskInfo::CreateFinished(Session(), count);
            }
        } catch (...) {
            code = asoConvertException(std::current_exception());
        }
        if (lock) lock->Unlock(code);
        return code;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

}  // namespace kr
