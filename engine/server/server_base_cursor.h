#pragma once
// What every cursor of the local server engine shares, independent of the table it runs on: the
// read-only state with its answer, the insert options and their option names, the time budget of a
// filtered scan, the message of a lock conflict, and the batch fetch that fills a client's record stream.
// The table cursor holds one of each and runs its primitives through them.
//
// Batch stream layout (all integers little-endian, 32-bit unless stated):
//   status (0, or the code that ended the batch: 8706 at the end, 15444 after a filter time-out),
//   record count, then per record: entry length, the record, the bookmark (with bookmarks), and with
//   BLOBs for each included BLOB a length n and n bytes; the record's BLOB field then holds the 64-bit
//   stream position of that length. A BLOB of length 0 or one that cannot be read is sent as null.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/server/root_table.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/storage/lock_failure_reason.h"

namespace kr {

class TkrBaseFilterEngine;
class TkrFieldsDescriptor;
class TkrLockFailureReason;
class TkrMemoryStream;

// Changes refused on a read-only cursor answer Result (10763 "Table is read only." at first), with
// Message recorded for it on the thread when one is set.
struct TkrCursorReadOnlyState {
    bool IsReadOnly = false;
    uint32_t Result;
    std::u16string Message;

    TkrCursorReadOnlyState();
    // Switches read-only on for good with the given answer.
    void Mark(uint32_t aResult, std::u16string_view aMessage);
    // A dictionary below version 2 cannot be written: 12040 with the pack request.
    void CheckDictionaryVersion(int32_t aVersion);
    uint32_t Error() const;
};

inline constexpr TkrInsertOptions krAllInsertOptions =
    (1u << ioSetDefault) | (1u << ioSetAutoInc) | (1u << ioValidate);

// For "INSERT_OPTIONS_SETDEFAULT", "INSERT_OPTIONS_SETAUTOINC" and "INSERT_OPTIONS_VALIDATE" (any
// case): sets the option for "True" (any case) and clears it for any other value; false for other names.
bool krInsertOptionChanged(TkrInsertOptions& aOptions, std::u16string_view aName, std::u16string_view aValue);

// The time budget of one filtered scan. Begin starts it (Timeout ms, never past the thread's deadline),
// Check answers true when the scan must stop and sets the result (15444 when the budget is spent, 15461
// past the thread's deadline); a key filter receives the check so that an index scan stops as well.
class TkrFilterTimeBudget {
  public:
    uint32_t Timeout = 500;  // ms; 0: no budget

    void Begin(uint32_t* aResult, TkrBaseFilterEngine* aKeyFilter);
    bool Check(uint32_t& aResult) const;
    void End(TkrBaseFilterEngine* aKeyFilter);
    // Scans that must see every record (copy, delete, count) suspend the budget.
    void Disable() noexcept { ++ftbLock; }
    void Enable() noexcept { --ftbLock; }
    bool Running() const noexcept { return ftbUntil != 0; }

  private:
    static bool CheckCallback(void* aContext, uint32_t& aResult);

    uint64_t ftbUntil = 0;
    int32_t ftbLock = 0;
};

// Records the text of a lock conflict for aCode on the thread and answers the code: the collected
// reasons (cleared afterwards; a conflict with the own session turns the code into 10254), then
// "TableName: " and the table's name, with TableName as custom information.
uint32_t krLockFailureError(TkrLockFailureReason& aReason, uint32_t aCode, std::u16string_view aTableName);

// The reading side of a batch fetch: the cursor's own primitives.
class IkrRecordBatchSource {
  public:
    // The next (or prior) record into aRecord, without lock.
    virtual uint32_t BatchRecord(bool aForward, uint8_t* aRecord) = 0;
    virtual uint32_t BatchBookmark(uint8_t* aBookmark, uint32_t aSize) = 0;
    virtual uint32_t BatchBlobLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength) = 0;
    // Exactly aLength bytes into aData; 9217 when fewer arrive.
    virtual uint32_t BatchBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aLength, uint8_t* aData) = 0;

  protected:
    ~IkrRecordBatchSource() = default;
};

// Preallocation of a batch: the cutoff, 512 KB when there is none, never more than 16 MB (the stream
// grows on demand beyond it).
inline constexpr int32_t krBatchDefaultCapacity = 0x80000;
inline constexpr int32_t krBatchMaxPreallocation = 16 * 1024 * 1024;

// Fills aStream with records from aSource (layout above). A maximum below 1 means no limit. Answers 0
// unless a filter time-out ended the batch before its first record (15444).
uint32_t krRecordGetBatch(IkrRecordBatchSource& aSource, const TkrFieldsDescriptor& aFields,
                          int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions, TkrMemoryStream& aStream,
                          int32_t aMaxRecords, bool aForward, uint32_t aBookmarkSize);

class TkrServerBaseCursor;

// The records of a batch over a cursor's primitives (inside the content lock of RecordGetBatch): each
// through sbcRecordGetNext or sbcRecordGetPrior without lock, bookmarks and BLOBs through the cursor.
class TkrCursorBatchSource : public IkrRecordBatchSource {
  public:
    explicit TkrCursorBatchSource(TkrServerBaseCursor& aCursor) : cbsCursor(aCursor) {}
    virtual ~TkrCursorBatchSource() = default;

    uint32_t BatchRecord(bool aForward, uint8_t* aRecord) override;
    uint32_t BatchBookmark(uint8_t* aBookmark, uint32_t aSize) override;
    uint32_t BatchBlobLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength) override;
    uint32_t BatchBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aLength, uint8_t* aData) override;

  protected:
    TkrServerBaseCursor& cbsCursor;
};

// --- The server base cursor ----------------------------------------------------------------------------

class TkrServerTransContext;
class TkrServerDatabase;
class TkrServerTaskInfo;
class TkrDefaultValueHandler;
class TkrValidationsHandler;
class TkrBaseTransaction;
class IkrFieldsSource;
class TkrCursor;
class TkrCursorFieldsSource;
class TkrServerCursorAdapter;

// The one-off filters of SetToFilter, handed as the cookie to the iteration callbacks.
struct TkrSetToFilterCookie {
    TkrBaseFilterEngine* Filter = nullptr;
    TkrBaseFilterEngine* KeyFilter = nullptr;
};

// The common base of the local server engine's cursors (the table cursor and the mapping cursor). Every
// public cursor operation runs one frame around an internal primitive (the sbc/sac operations):
//   1. a changing operation marked read-only-checked answers the read-only error at once;
//   2. the thread's deadline is set to the cursor's time-out;
//   3. the session's simple lock is taken;
//   4. the primitive runs, for some operations inside sbcBeginContentLock(false, false) .. EndContentLock;
//   5. exceptions become result codes (for the operations that convert them);
//   6. the simple lock is released with the result, which a cancellation may replace.
// A derived cursor supplies the primitives only. The base owns what all server cursors share: the read-only
// state, the insert options, the default-value and validation handlers, the record and key filters with
// their time budget, the record buffer, the bound task, and the request-close protocol.
class TkrServerBaseCursor : public TkrSqlAbstractCursor {
    KR_OS_CLASS(TkrServerBaseCursor, TkrSqlAbstractCursor)

  public:
    // aDatabase must have a server transaction context. omReadOnly makes the cursor read-only (10763).
    TkrServerBaseCursor(TkrAbstractDatabase* aDatabase, uint32_t aTimeout, TkrOpenMode aOpenMode);
    // Inherited step; a dictionary below version 2 makes the cursor read-only (12040); then SetToBegin.
    void AfterConstruction() override;
    // Frees the task, the filters, the server default-value and the validations handler.
    void PrepareDestroy() override;

    // The database's transaction context now (a database whose external context went gets one of its own;
    // nullptr while the database is being taken apart).
    TkrServerTransContext* TransContext() const noexcept;
    // The running transaction of the cursor's context, or nullptr.
    TkrBaseTransaction* GetActiveTrans() const;
    TkrOpenMode OpenMode() const noexcept { return sbcOpenMode; }
    bool IsReadOnly() const noexcept { return sbcReadOnly.IsReadOnly; }
    bool IsWriteOnly() const noexcept { return sbcIsWriteOnly; }
    void SetWriteOnly(bool aValue) noexcept { sbcIsWriteOnly = aValue; }
    // Read-only for good, answering aResult to every write (a user without write access).
    void MarkReadOnly(uint32_t aResult) { sbcMarkReadOnly(aResult, {}); }
    TkrInsertOptions InsertOptions() const noexcept { return sbcInsertOptions; }
    TkrBaseFilterEngine* Filter() const noexcept { return sbcFilter.get(); }
    TkrBaseFilterEngine* KeyFilter() const noexcept { return sbcKeyFilter.get(); }
    // The active filters, or nullptr.
    TkrBaseFilterEngine* ActiveFilter() const;
    TkrBaseFilterEngine* ActiveKeyFilter() const;
    TkrLockFailureReason& LockFailureReason() noexcept { return sbcLockFailureReason; }
    // Result sets of the SQL layer (unnamed: on a table made for them alone).
    bool IsResultSet() const noexcept { return sbcIsResultSet; }
    bool IsUnnamed() const noexcept { return sbcIsUnnamed; }
    // The server-side default-value handler (nullptr: none).
    TkrDefaultValueHandler* DefaultValueHandler() const noexcept { return sbcDefaultValueHandler.get(); }
    TkrValidationsHandler* ValidationsHandler() const noexcept { return sbcValidationsHandler.get(); }
    // The cursor as the dictionary's engines (defaults, validations, referential integrity, full text)
    // see it; lives as long as the cursor.
    TkrCursor* sbcEngineCursor() const noexcept;
    // The fields source of record filters: the table's fields, BLOB fields read through this cursor.
    IkrFieldsSource* sbcFieldsSource() const noexcept;

    // --- Public operations (the frame) ---
    uint32_t SetToBegin() override;
    uint32_t SetToCursor(TkrAbstractCursor* aCursor) override;
    uint32_t SetToEnd() override;
    uint32_t SetToFilter(TkrBaseFilterDescriptor* aFilter, TkrBaseFilterDescriptor* aKeyFilter,
                         bool aForward) override;
    uint32_t GetBookmark(PkrByteArray aBookmark, uint32_t aSize) override;
    uint32_t CompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                              TkrValueRelationship& aCompResult) override;
    uint32_t SetToBookmark(PkrByteArray aBookmark, uint32_t aSize) override;
    uint32_t BookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) override;
    uint32_t RecNoSupported() override { return 0; }
    uint32_t RecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
    uint32_t RecordGet(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t RecordGetNext(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t RecordGetPrior(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t RecordInsert(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t RecordModify(PkrByteArray aData, bool aReleaseLock) override;
    uint32_t RecordDelete(PkrByteArray aData) override;
    uint32_t RecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) override;
    uint32_t RecordLockRelease(bool aAllLocks) override;
    uint32_t AutoIncGet(uint32_t& aValue) override;
    uint32_t AutoIncSet(uint32_t aValue) override;
    uint32_t FilterAddCustom(TkrBaseFilterDescriptor* aFilter, TkrFilterID& aFilterID) override;
    uint32_t FilterSetTimeout(uint32_t aTimeout) override;
    uint32_t FilterActivate(TkrFilterID aFilterID) override;
    uint32_t FilterDeactivate(TkrFilterID aFilterID) override;
    uint32_t FilterRemove(TkrFilterID aFilterID) override;
    uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) override;
    uint32_t GetIndexID(int32_t& aIndexID) override;
    uint32_t SetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                      bool aDirectKey, PkrByteArray aKeyData) override;
    uint32_t RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PkrByteArray aKeyData,
                             PkrByteArray aData, bool aMatchFirst, bool aFirstCall) override;
    uint32_t RangeReset() override;
    uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PkrByteArray aKeyData1,
                      bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                      PkrByteArray aKeyData2, bool aKeyIncl2) override;
    uint32_t CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, PkrByteArray aKeyData1,
                         bool aDirectKey2, PkrByteArray aKeyData2, TkrValueRelationship& aResult) override;
    uint32_t KeyFilterAddCustom(TkrBaseFilterDescriptor* aKeyFilter, TkrKeyFilterID& aKeyFilterID) override;
    uint32_t KeyFilterActivate(TkrKeyFilterID aKeyFilterID) override;
    uint32_t KeyFilterDeactivate(TkrKeyFilterID aKeyFilterID) override;
    uint32_t KeyFilterRemove(TkrKeyFilterID aKeyFilterID) override;
    uint32_t RecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                            TkrMemoryStream& aStream, int32_t aMaxRecords, bool aForward) override;
    uint32_t RecordInsertBatch(TkrCustomMemoryStream& aStream) override;
    uint32_t CopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                         int32_t aMaxTransSize) override;
    uint32_t CopyRecordsEx(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                           int32_t aMaxTransSize, bool aCheckValFields) override;
    uint32_t DeleteRecords() override;
    uint32_t BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t BlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName, int64_t& aBlobNr) override;
    uint32_t BlobDelete(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobFree(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, os::Stream& aStream,
                      bool aReadOrg) override;
    uint32_t BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aBlob) override;
    uint32_t BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    uint32_t BlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) override;
    uint32_t TableStreamGetList(os::StringList& aStreams) override;
    uint32_t TableStreamWrite(std::u16string_view aName, os::Stream& aStream) override;
    uint32_t TableStreamRead(std::u16string_view aName, os::Stream& aStream) override;
    uint32_t TableStreamDelete(std::u16string_view aName) override;
    uint32_t TableIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) override;
    uint32_t TableLockAcquire(TkrLockType aLockType) override;
    uint32_t TableLockRelease(TkrLockType aLockType, bool aAllLocks) override;
    uint32_t Duplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor) override;
    uint32_t ChangePassword(std::u16string_view aNewPassword) override;
    uint32_t GetRecordCount(uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountAsync(TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t GetRecordCountEx(TkrRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;

    // --- Overrides of the object and SQL cursor layers ---
    void esoOptionChanged(std::u16string_view aName, std::u16string_view aValue) override;
    bool esoInformMonitors() override;
    os::Variant GetFieldAsVariantSelf(const uint8_t* aData, int32_t aField) override;
    void RequestNestedTransactions() override { sbcUseNestedTransaction = true; }
    // Empty record, then the client-side insert defaults.
    void RecordBufferClear(PkrByteArray aBuffer) override;
    void sbcMarkReadonly() override { sbcReadOnly.IsReadOnly = true; }
    TkrOpenMode sacGetOpenMode() override { return sbcOpenMode; }
    void sacSetDefault(PkrByteArray aRecordBuffer, int32_t aIndex) override;
    void sacSetDefaultsInsert(PkrByteArray aRecordBuffer) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // --- Primitives added here (the derived cursor supplies them) ---
    virtual void sbcBeginReadOrgOverride() { ++sbcReadOrgOverride; }
    virtual void sbcEndReadOrgOverride() { --sbcReadOrgOverride; }
    virtual TkrServerTableStats sbcGetStats();
    virtual uint32_t sbcRenameField(int32_t aFieldNo, std::u16string_view aNewName);
    virtual uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) = 0;
    virtual void sbcEndContentLock() = 0;
    // Reads one after another inside one content lock (a batch): until the run ends, the cursor may keep
    // what a read fetched for the next (nothing in the base).
    virtual void sbcBeginReadRun() {}
    virtual void sbcEndReadRun() noexcept {}
    virtual uint32_t sbcCheckTransactionState();
    virtual uint32_t sbcSetToCursor(TkrAbstractCursor* aCursor) = 0;
    virtual uint32_t sbcSetToFilter(TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                                    bool aForward) = 0;
    // The records of RecordGetBatch, inside its frame and content lock, from aSource (the layout of
    // krRecordGetBatch). A cursor may hand its own source, which gives the same bytes and leaves the
    // cursor where the per-record steps would.
    virtual uint32_t sbcRecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                                       TkrMemoryStream& aStream, int32_t aMaxRecords, bool aForward);
    uint32_t sbcRecordGetBatchFrom(IkrRecordBatchSource& aSource, int32_t aCutoffSize,
                                   TkrRecordGetBatchExOptions aOptions, TkrMemoryStream& aStream,
                                   int32_t aMaxRecords, bool aForward);
    virtual uint32_t sbcGetBookmarkSize(uint32_t& aSize) = 0;
    virtual uint32_t sbcGetBookmark(PkrByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t sbcCompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                                         TkrValueRelationship& aCompResult) = 0;
    virtual uint32_t sbcSetToBookmark(PkrByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t sbcBookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) = 0;
    virtual uint32_t sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t sbcRecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) = 0;
    virtual uint32_t sbcRecordLockRelease(bool aAllLocks) = 0;
    virtual uint32_t sbcAutoIncSet(uint32_t aValue) = 0;
    virtual uint32_t sbcAutoIncSetDirect(uint32_t aValue) = 0;
    // A fields source over the key fields of the current index (for key filters); owned by the cursor and
    // valid as long as it lives (it follows index switches).
    virtual IkrFieldsSource* sbcGetKeyFieldsSource() = 0;
    virtual uint32_t sbcKeyFilterAddCustom(TkrBaseFilterDescriptor* aKeyFilter, TkrKeyFilterID& aKeyFilterID);
    virtual uint32_t sbcSetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                                 bool aDirectKey, PkrByteArray aKeyData) = 0;
    virtual uint32_t sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                        PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                        bool aFirstCall) = 0;
    virtual uint32_t sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                    PkrByteArray aKeyData1, bool aDirectKey2, PkrByteArray aKeyData2,
                                    TkrValueRelationship& aResult) = 0;
    virtual uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) = 0;
    // sbcBlobCreate and an sbcBlobWrite at offset 0 (a table cursor takes them as one step).
    virtual uint32_t sbcBlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                           int64_t& aBlobNr);
    virtual uint32_t sbcBlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName, int64_t& aBlobNr) = 0;
    virtual uint32_t sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) = 0;
    // A new BLOB of aTargetField holding (at most aMaxLength bytes of) the source cursor's BLOB; it is always
    // a copy, never the source's number.
    virtual uint32_t sbcBlobCopyPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField,
                                     int64_t aSourceBlobNr, int32_t aTargetField, int64_t& aTargetBlobNr,
                                     uint32_t aMaxLength) = 0;
    virtual uint32_t sbcBlobCopyContentPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField,
                                            int64_t aSourceBlobNr, int32_t aTargetField,
                                            int64_t aTargetBlobNr) = 0;
    virtual uint32_t sbcTableStreamGetList(os::StringList& aStreams, bool aInternal) = 0;
    virtual uint32_t sbcTableStreamWrite(std::u16string_view aName, os::Stream& aStream, bool aInternal) = 0;
    virtual uint32_t sbcTableStreamRead(std::u16string_view aName, os::Stream& aStream, bool aInternal) = 0;
    virtual uint32_t sbcTableStreamDelete(std::u16string_view aName, bool aInternal) = 0;
    virtual TkrLockPresent sbcTableIsLocked(TkrLockType aLockType) = 0;
    virtual uint32_t sbcTableLockAcquire(TkrLockType aLockType) = 0;
    virtual uint32_t sbcTableLockRelease(TkrLockType aLockType, bool aAllLocks) = 0;
    virtual std::u16string sbcExtractPassword() = 0;

    // --- Shared steps ---
    void sbcDisableFilterTimeout() noexcept { sbcFilterBudget.Disable(); }
    void sbcEnableFilterTimeout() noexcept { sbcFilterBudget.Enable(); }
    // Adds a filter engine (a single engine, or joined into a hub); aFilterID receives its id.
    void sbcFilterAddCustom(std::unique_ptr<TkrBaseFilterEngine> aEngine, TkrFilterID& aFilterID);
    void sbcKeyFilterAddCustomEngine(std::unique_ptr<TkrBaseFilterEngine> aEngine,
                                     TkrKeyFilterID& aKeyFilterID);
    // Id 0: every key filter.
    uint32_t sbcKeyFilterDeactivate(TkrKeyFilterID aKeyFilterID);
    void sbcFilterBeginTimeout(uint32_t* aResult) { sbcFilterBudget.Begin(aResult, ActiveKeyFilter()); }
    bool sbcFilterCheckTimeout(uint32_t& aResult) const { return sbcFilterBudget.Check(aResult); }
    void sbcFilterEndTimeout() { sbcFilterBudget.End(sbcKeyFilter.get()); }
    // Asks the request-close handler (from any thread) to let go of this cursor.
    void sbcRequestClose();
    // Iteration callbacks of sbcSetToFilter; the cookie is a pair of one-off filters.
    static TkrRecordIteratorResult sbcSetToFilterRecIterator(void* aCookie, int64_t aRefNr,
                                                             const uint8_t* aRecord);
    static TkrKeyIteratorResult sbcSetToFilterKeyIterator(void* aCookie, int64_t aRefNr, const uint8_t* aKey);
    uint32_t sbcReadOnlyError() const { return sbcReadOnly.Error(); }
    uint32_t sbcLockFailureError(uint32_t aCode);

  protected:
    ~TkrServerBaseCursor() override;
    // Frees the bound task (its exceptions are swallowed).
    void sbcFreeTaskInfo() noexcept;
    // Read-only with a result and message (the derived cursor's NLS and format refusals).
    void sbcMarkReadOnly(uint32_t aResult, std::u16string_view aMessage) {
        sbcReadOnly.Mark(aResult, aMessage);
    }

    // The context last seen on the database, and what it is as a server context.
    mutable TkrAbstractTransContext* sbcTransContextSeen = nullptr;
    mutable TkrServerTransContext* sbcTransContext = nullptr;
    TkrOpenMode sbcOpenMode;
    TkrCursorReadOnlyState sbcReadOnly;
    bool sbcIsWriteOnly = false;
    TkrLockFailureReason sbcLockFailureReason;
    TkrInsertOptions sbcInsertOptions = krAllInsertOptions;
    int32_t sbcReadOrgOverride = 0;
    std::unique_ptr<TkrDefaultValueHandler> sbcDefaultValueHandler;
    bool sbcDefaultValueHandlerClientCreated = false;
    std::unique_ptr<TkrDefaultValueHandler> sbcDefaultValueHandlerClient;
    std::unique_ptr<TkrValidationsHandler> sbcValidationsHandler;
    // Work buffer of the derived cursor (record length + 8 bytes); the derived cursor allocates it.
    PkrByteArray sbcRecordBuffer = nullptr;
    TkrServerTaskInfo* sbcTaskInfo = nullptr;
    std::unique_ptr<TkrBaseFilterEngine> sbcFilter;
    std::unique_ptr<TkrBaseFilterEngine> sbcKeyFilter;
    TkrFilterTimeBudget sbcFilterBudget;
    bool sbcIsResultSet = false;
    bool sbcIsUnnamed = false;

  private:
    // How one field of the cursor's records is read into a variant, taken from the layout once.
    struct TFieldRead {
        int32_t Offset;
        int32_t Length;
        int32_t Units;
        int32_t DecPl;
        TkrFieldType Type;
        uint16_t CodePage;
        bool Blob;
    };
    // Takes the reads of aFields' layout: again whenever the cursor meets another layout.
    void sbcMakeFieldReads(const TkrFieldsDescriptor& aFields);

    std::vector<TFieldRead> sbcReads;
    const TkrFieldsDescriptor* sbcReadsOf = nullptr;
    int32_t sbcReadsNullsAt = -1;
    std::unique_ptr<TkrCursorFieldsSource> sbcOwnFieldsSource;
    std::unique_ptr<TkrServerCursorAdapter> sbcAdapter;
};

}  // namespace kr
