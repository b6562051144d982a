#pragma once
// The cursor of the local server engine on one table of a table file set (the root table or a nested
// table). Every cursor a session opens on a stored or temporary table, every result-set cursor and every
// cursor of the background tasks is one of these. The base cursor supplies the public operations as a frame;
// this class supplies the primitives over the table's sub-engines, its lock container and the content lock.
//
// The implementation is split by concern:
//   server_table_cursor.cpp          creation, destruction, index switch, ranges, positioning, reads,
//                                    record numbers, keys, iteration, record-lock queries, options
//   server_table_cursor_lock.cpp     content lock, transaction state, write guard, table locks
//   server_table_cursor_changes.cpp  insert, modify, delete, auto-increment, password, field rename,
//                                    BLOB operations, table streams
//   server_table_cursor_bulk.cpp     batch insert, batch read of result tables, copy, delete all, sort,
//                                    add and drop index, duplicate, record counts
//
// Codes: 8705 at the beginning, 8706 at the end, 8708 deleted, 8709 no current record, 8710 not found,
// 9990 wrong cursor class, 9997 unknown index, 10020 another table, 10241 record locked, 10245 file locked,
// 10249 lock time-out, 10255 deadlock, 10257 no transaction, 10760 another session, 10763 read only,
// 10764 no index, 12040 higher table level required.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/server/server_base_cursor.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/read_ahead.h"
#include "engine/storage/table_lock_container.h"

namespace kr {

class TkrServerBaseTable;
class TkrServerRootTable;
class TkrServerTransactionLevelTableLink;
class TkrServerTransaction;
class TkrBaseIndexEngine;
class TkrBaseIndexPath;
class TkrBaseBlobHandler;
class TkrBaseFulltextCursorEngine;
class TkrBaseRefIntegrityEngine;
class TkrIndexDescriptor;
class TkrServerTableCursor;
class TkrKeyFieldsSource;
struct TkrRecordWalk;

// The cursor is also what the table's lock container keys its locks by (TkrLockingCursor).
class TkrServerTableCursor final : public TkrServerBaseCursor, public TkrLockingCursor {
    KR_OS_CLASS(TkrServerTableCursor, TkrServerBaseCursor)

  public:
    // A cursor on aTable, positioned at the beginning of the default index (or in storage order).
    TkrServerTableCursor(TkrServerDatabase* aDatabase, TkrServerBaseTable* aTable, uint32_t aTimeout,
                         TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aBlobCache);
    // A cursor on a new unnamed temporary table built from aDictionary (freed with its last cursor).
    static TkrServerTableCursor* CreateResultSet(TkrServerDatabase* aDatabase, TkrDataDictionary* aDictionary,
                                                 uint32_t aTimeout);
    // The same with the table's own dictionary described in place by aDescribe: nothing is copied. What
    // aDescribe raises reaches the caller as it was raised. The dictionary aDescribe starts from has the
    // sequential index only when aSequentialIndex.
    static TkrServerTableCursor* CreateResultSet(TkrServerDatabase* aDatabase,
                                                 const std::function<void(TkrDataDictionary&)>& aDescribe,
                                                 uint32_t aTimeout, bool aSequentialIndex = true);
    // Another cursor on the unnamed temporary table of aCursor (the same rows), positioned at its beginning;
    // the table still lives as long as its last cursor.
    static TkrServerTableCursor* OpenOnResultSet(TkrServerTableCursor& aCursor);
    void PrepareDestroy() override;

    TkrServerBaseTable* Table() const noexcept { return stcTable; }
    TkrServerRootTable* Root() const noexcept;
    TkrBaseIndexEngine* IndexEngine() const noexcept { return stcIndexEngine; }
    TkrBaseIndexPath& IndexPath() const noexcept { return *stcIndexPath; }
    const TkrRangeInfo& RangeStart() const noexcept { return stcRangeStart; }
    const TkrRangeInfo& RangeEnd() const noexcept { return stcRangeEnd; }
    TkrShareMode ShareMode() const noexcept { return stcShareMode; }
    int64_t SelfRefNr() const noexcept { return stcSelfRefNr; }
    // nullptr for a table without BLOBs until a BLOB operation needs its handler.
    TkrBaseBlobHandler* BlobHandler() const noexcept { return stcBlobHandler; }
    int32_t RecordLength() const noexcept;
    // The granted table link of the running transaction the cursor last worked under (nullptr outside a
    // transaction; looked up again by every content lock, since links end with their levels).
    TkrServerTransactionLevelTableLink* TransLink() const noexcept { return stcTransLink; }
    // The session of the cursor's database, as the lock container compares sessions.
    TkrLockingSession* LockingSession() const override;
    // Flags the cursor as a result set of the SQL layer.
    void SetResultSet(bool aValue) noexcept { sbcIsResultSet = aValue; }

    // --- Dictionary and identity ---
    TkrDataDictionary* ac_GetDictionary() override;
    TkrBaseTableDescriptor* acGetTableDescriptor() override;
    std::u16string acGetFullName() override;
    std::u16string sbcGetRootName() override;
    TkrServerTableStats sbcGetStats() override;
    std::u16string sbcExtractPassword() override;
    TkrIndexPathPosition sbcGetPosition() override;
    void sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) override;
    uint32_t esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t esoOptionListParent(os::StringList& aList) override;
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    // The referential-integrity engine first (under a held deadline), then the extenders.
    uint32_t stcNotifyExtenders(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs = {});

    // --- Index, range, positioning and reads (server_table_cursor.cpp) ---
    uint32_t sbcSwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) override;
    uint32_t sbcGetIndexID(int32_t& aIndexID) override;
    void sbcRangeReset() override;
    void sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PkrByteArray aKeyData1,
                     bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                     PkrByteArray aKeyData2, bool aKeyIncl2) override;
    // The same with the answer (the base frame resets the range on a non-zero answer).
    uint32_t stcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PkrByteArray aKeyData1,
                         bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                         PkrByteArray aKeyData2, bool aKeyIncl2);
    void sbcSetToBegin() override;
    void sbcSetToEnd() override;
    uint32_t sbcSetToBookmark(PkrByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcSetToCursor(TkrAbstractCursor* aCursor) override;
    uint32_t sbcSetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                         bool aDirectKey, PkrByteArray aKeyData) override;
    uint32_t sbcSetToFilter(TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                            bool aForward) override;
    uint32_t sbcGetBookmarkSize(uint32_t& aSize) override;
    uint32_t sbcGetBookmark(PkrByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcCompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                                 TkrValueRelationship& aCompResult) override;
    uint32_t sbcBookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) override;
    uint32_t sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
    uint32_t sbcRecordGet(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t sbcRecordGetNext(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t sbcRecordGetPrior(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                bool aFirstCall) override;
    uint32_t sacGetRecordByID(int64_t aRefNr, PkrByteArray aRecordBuffer) override;
    int64_t sacGetRefNr() override;
    void sacSetRefNr(int64_t aRefNr) override;
    bool sacHasKey(int32_t aIndex, const os::Variant& aValue) override;
    uint32_t sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                            PkrByteArray aKeyData1, bool aDirectKey2, PkrByteArray aKeyData2,
                            TkrValueRelationship& aResult) override;
    // Raises on failure.
    void sbcIterate(PkrByteArray* aData, TkrKeyIterator aKeyIterator, TkrRecordIterator aRecIterator,
                    bool aBackward, void* aCookie) override;
    uint32_t sbcRecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) override;
    uint32_t sbcRecordLockRelease(bool aAllLocks) override;
    IkrFieldsSource* sbcGetKeyFieldsSource() override;

    // --- Content lock, write guard and table locks (server_table_cursor_lock.cpp) ---
    uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) override;
    void sbcEndContentLock() override;
    void sbcBeginReadRun() override;
    void sbcEndReadRun() noexcept override;
    uint32_t sbcCheckTransactionState() override;
    TkrLockPresent sbcTableIsLocked(TkrLockType aLockType) override;
    uint32_t sbcTableLockAcquire(TkrLockType aLockType) override;
    uint32_t sbcTableLockRelease(TkrLockType aLockType, bool aAllLocks) override;
    // The write guard around one change: state check, the guard record lock on SelfRefNr (not with
    // smExclusive), a nested transaction, the exclusive content lock, aChange, commit; a failure (an
    // exception converted) rolls the nested level back and releases a newly granted guard lock. aChange
    // answers a result code.
    template <class Change>
    uint32_t stcWriteGuarded(Change&& aChange) {
        return stcGuarded(true, true, std::forward<Change>(aChange));
    }
    // The same steps without the guard record lock (record changes take their record lock instead); the
    // level is started when aNested is set (taking further levels only when the cursor asked for nested
    // transactions), otherwise the change runs in the running transaction, which the exclusive content lock
    // requires. A deadlock refused in the content lock leaves the levels the deadlock rolled back alone.
    template <class Change>
    uint32_t stcInNestedLevel(bool aNested, Change&& aChange) {
        return stcGuarded(false, aNested, std::forward<Change>(aChange));
    }

    // What the guard took, for stcGuardEnd.
    struct TkrWriteGuard {
        bool GuardLock = false;               // the guard record lock was requested
        bool GuardLockNew = false;            // ... and newly granted (released at the end)
        bool StartedTrans = false;            // the guard started a (nested) transaction still open
        TkrBaseTransaction* Trans = nullptr;  // ... in this transaction
        int32_t Depth = 0;                    // ... as this level
    };
    // Steps 1 to 4 before the change (state check, guard lock when aGuardLock, nested transaction when
    // aNested, exclusive content lock); 0 lets the change run.
    uint32_t stcGuardBegin(TkrWriteGuard& aGuard, bool aGuardLock, bool aNested);
    // Commits on aResult 0 (the commit's failure becomes the answer), rolls back otherwise, releases a
    // newly granted guard lock; answers the final result.
    uint32_t stcGuardEnd(TkrWriteGuard& aGuard, uint32_t aResult);
    // A copy of the path as it stands, for a change to restore on failure: the spare copy when it is of
    // the path's index (a change running inside this one makes its own), a new one otherwise.
    std::unique_ptr<TkrBaseIndexPath> stcSavePath();
    // Keeps the copy stcSavePath gave for the next change.
    void stcKeepSavedPath(std::unique_ptr<TkrBaseIndexPath> aSaved) noexcept {
        if (aSaved && stcIndexPath && aSaved->IndexEngine() == stcIndexPath->IndexEngine())
            stcSparePath = std::move(aSaved);
    }

    // --- Record changes, auto-increment, password, BLOBs and streams (server_table_cursor_changes.cpp) ---
    uint32_t sbcRecordInsert(TkrLockType aLockType, TkrInsertOptions aInsertOptions,
                             PkrByteArray aData) override;
    uint32_t sbcRecordModify(PkrByteArray aData, bool aReleaseLock) override;
    uint32_t sbcRecordDelete(PkrByteArray aData) override;
    uint32_t sbcAutoIncGet() override;
    uint32_t sbcAutoIncSet(uint32_t aValue) override;
    uint32_t sbcAutoIncSetDirect(uint32_t aValue) override;
    uint32_t sbcChangePassword(std::u16string_view aNewPassword) override;
    uint32_t sbcRenameField(int32_t aFieldNo, std::u16string_view aNewName) override;
    uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                   int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateLink(int32_t aFieldNo, std::u16string_view aTableName, int64_t aTableBlobNr,
                               int64_t& aBlobNr) override;
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                         os::Stream& aStream, bool aReadOrg) override;
    uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const void* aBlob) override;
    bool sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                       int64_t& aSrcTableBlobNr) override;
    uint32_t sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) override;
    uint32_t sbcBlobCopyPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField, int64_t aSourceBlobNr,
                             int32_t aTargetField, int64_t& aTargetBlobNr, uint32_t aMaxLength) override;
    uint32_t sbcBlobCopyContentPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField,
                                    int64_t aSourceBlobNr, int32_t aTargetField,
                                    int64_t aTargetBlobNr) override;
    uint32_t sbcTableStreamGetList(os::StringList& aStreams, bool aInternal) override;
    uint32_t sbcTableStreamWrite(std::u16string_view aName, os::Stream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamRead(std::u16string_view aName, os::Stream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamDelete(std::u16string_view aName, bool aInternal) override;

    // --- Bulk operations and counts (server_table_cursor_bulk.cpp) ---
    uint32_t sbcRecordInsertBatch(TkrCustomMemoryStream& aStream) override;
    // A result table read forward in storage order without filters takes its records from the record
    // engine a run at a time; everything else steps as the base does.
    uint32_t sbcRecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                               TkrMemoryStream& aStream, int32_t aMaxRecords, bool aForward) override;
    uint32_t sbcCopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                            int32_t aMaxTransSize, bool aCheckValFields) override;
    uint32_t sbcDeleteRecords() override;
    // The same from the last record back. In a table without indexes the freed slots are then taken again
    // in the order of a new table's: records added next read back in the order they were added.
    uint32_t stcDeleteRecordsFromTheEnd() { return stcDeleteAll(true); }
    // Whether the cursor's table takes plain records: an unnamed result table without indexes, BLOB or
    // auto-increment fields, defaults, validations, referential integrity, full-text indexes or watchers of
    // inserts and deletes, on a cursor that may write.
    bool stcTakesPlainRecords();
    // Stores aCount record images of such a table (aStride bytes apart; their revisions are set in place)
    // as one change, with aEmptyFirst after deleting every record it holds, from the last back (as
    // stcDeleteRecordsFromTheEnd), in that same change: all of it or, on failure, nothing. The cursor is left
    // where the deletion leaves it. A table on which no other cursor is open is emptied by writing over its
    // records in place (the table reads back the same). 10756 (not applicable) for a table that takes
    // records otherwise.
    uint32_t stcStorePlainRecords(uint8_t* aData, size_t aStride, size_t aCount, bool aEmptyFirst);
    uint32_t sbcDuplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor, bool aForceWrite) override;
    uint32_t sbcGetRecordCount(TkrRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountExAsync(TkrRecordCountOption aOption, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t stcSortRecords(const TkrIndexDescriptor& aIndexDescriptor);
    // Add and drop index change the table's index list in memory: the caller holds the table alone (the
    // database opens the cursor exclusively); a drop refuses an index that another cursor stands on.
    uint32_t stcAddIndex(const TkrIndexDescriptor& aIndexDescriptor, bool aIsNewDefault);
    uint32_t stcDropIndex(std::u16string_view aIndexName, int32_t aIndexID);
    // No builder and 0 without indices engine; else the indices engine's builder for the running
    // transaction.
    uint32_t stcCreateBulkBuilder(std::unique_ptr<TkrBaseBulkBuilder>& aBuilder);
    // Whether the keys of the records that aTrans adds may be collected and the indexes written bottom-up
    // once all records are in: the table is empty, no index can refuse a key (each may repeat, or the
    // keys are the records' own numbers), and nothing looks up the table while the records go in (no
    // referential integrity, no extender of inserts).
    bool stcMayBuildKeysInBulk(TkrBaseTransaction* aTrans);

  private:
    // Deletes every record of the active index (or of storage order), from the first or from the last.
    uint32_t stcDeleteAll(bool aFromTheEnd);
    // The same inside a change already begun, from the cursor's place (the beginning or the end).
    uint32_t stcDeleteAllIn(bool aFromTheEnd);
    friend class TkrServerGetRecCountTaskInfo;
    // Counts the records the cursor visits from its beginning, with its filters only when aKeepFilters,
    // the filter time budget suspended, and position and filters restored afterwards. aTryRecNo first
    // asks the record number of the last record. aTask, when given, gets a snapshot every aStep records
    // and ends the count with 13062 once cancelled.
    uint32_t stcWalkCount(bool aKeepFilters, bool aTryRecNo, TkrServerTaskInfo* aTask, uint32_t aStep,
                          uint32_t& aCount);

  protected:
    ~TkrServerTableCursor() override;

    template <class Change>
    uint32_t stcGuarded(bool aGuardLock, bool aNested, Change&& aChange) {
        TkrWriteGuard guard;
        uint32_t code = stcGuardBegin(guard, aGuardLock, aNested);
        if (code == 0) {
            try {
                code = aChange();
            } catch (...) {
                code = asoConvertException(std::current_exception());
            }
        }
        return stcGuardEnd(guard, code);
    }

    // -1 below the range start, 1 beyond its end, else 0 (0 without index).
    int stcKeyRangePosition(const uint8_t* aKey);
    // Whether aKey lies before the range start (aBackward) or beyond its end (false without index).
    bool stcBeyondRange(bool aBackward, const uint8_t* aKey);
    // The range position of a record's key; answers BuildKey's result (1: not in a conditional index).
    uint32_t stcRecordRangePosition(const uint8_t* aRecord, int64_t aRefNr, int& aPosition);
    bool stcKeyFilterMatch(const uint8_t* aRecord, int64_t aRefNr);
    void stcAddToTransLink();
    void stcRemoveFromTransLink();
    // The BLOB handler, the null handler made at the first need for a table without BLOBs.
    TkrBaseBlobHandler& stcBlobs();
    void stcAddToTable();
    // Unlinks from the table; an unnamed temporary table goes with its last cursor.
    void stcRemoveFromTable();
    // The search key of a key operation into aKey: checked (field count, partial length, data), then
    // copied (direct key) or built from a record; 10764 without index, 9986 for a bad argument.
    uint32_t stcMakeSearchKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                              const uint8_t* aKeyData, uint8_t* aKey);
    // The path on the record (a record scan's stop), or at the beginning or end when there is none (0).
    void stcSetToRecordOrEdge(int64_t aRefNr, bool aBackward);
    // After a positioning: a path with a valid key outside the range moves to the beginning or the end.
    void stcRangeCheck();
    // One step of next or prior: the index or record scan moves on within the range and the key filter.
    uint32_t stcStep(bool aBackward, uint8_t* aData, TkrBaseFilterEngine* aKeyFilter);
    uint32_t stcRecordGetStep(bool aBackward, TkrLockType aLockType, PkrByteArray aData);
    // Lets go of the blocks a walk by steps holds between its steps (the path's leaf, the record's block).
    void stcReleaseHeldBlocks() noexcept;
    // After an index step that reads its record: starts loading the records of the keys that come next.
    void stcReadAhead(TkrBaseTransaction* aTransaction, bool aBackward, int64_t aFromRefNr) noexcept;
    void stcFreeKeys() noexcept;
    // The content lock inside a transaction (sbcBeginContentLock with a running transaction).
    uint32_t stcLinkContentLock(TkrServerTransaction* aTransaction, bool aExclusive, bool aConditional);

    TkrServerBaseTable* stcTable = nullptr;
    TkrServerTransactionLevelTableLink* stcTransLink = nullptr;
    TkrShareMode stcShareMode;
    int64_t stcSelfRefNr = 0;
    int32_t stcInUseCount = 0;
    TkrBaseIndexEngine* stcIndexEngine = nullptr;
    std::unique_ptr<TkrBaseIndexPath> stcIndexPath;
    // A copy of the path a record change restores on failure, kept for the next change of the same index
    // so that a stream of changes allocates none; it goes whenever the path changes its index.
    std::unique_ptr<TkrBaseIndexPath> stcSparePath;
    std::unique_ptr<TkrBaseFulltextCursorEngine> stcFulltextEngine;
    std::unique_ptr<TkrBaseRefIntegrityEngine> stcRefIntEngine;
    uint8_t* stcKeyBuffer = nullptr;
    TkrRangeInfo stcRangeStart{};
    TkrRangeInfo stcRangeEnd{};
    // Names the value of the bounds above (krNewRangeStamp), new with every change of them.
    uint64_t stcRangeStamp = 0;
    // The record hooks skip a missing handler: a table without BLOBs has nothing for them to do.
    TkrBaseBlobHandler* stcBlobHandler = nullptr;
    std::unique_ptr<TkrKeyFieldsSource> stcKeyFieldsSource;
    uint8_t* stcRangeStartKey = nullptr;
    uint8_t* stcRangeEndKey = nullptr;
    bool stcInTable = false;
    // Where the filter time budget of a scan leaves its answer (also the index's key-filter checks).
    uint32_t stcScanResult = 0;
    // Read-ahead of a walk by steps: where the last step left the path, in which direction, and the steps
    // left until the next read-ahead.
    int64_t stcReadAheadRefNr = 0;
    bool stcReadAheadBackward = false;
    uint32_t stcReadAheadLeft = 0;
    // The keys ahead of the walk, looked up for several read-aheads (8 keys a window).
    TkrReadAheadList<8> stcReadAheadKeys;
    // The steps of a read run: the block of the record read last (record_engine.h).
    std::unique_ptr<TkrRecordWalk> stcReadRun;
    // Read holds of the root's content portal taken outside transactions (ended by sbcEndContentLock).
    int32_t stcPortalReads = 0;
};

}  // namespace kr
