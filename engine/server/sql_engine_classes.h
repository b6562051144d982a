#pragma once
// The abstract classes through which the SQL engine works on server databases and cursors, so that it
// depends on this interface only: TkrSqlAbstractDatabase (result sets, rebuild and restructure for the
// SQL layer, dictionary iteration, table locking), TkrSqlAbstractCursor (direct record, key, range, BLOB
// and iteration primitives without the per-call checks of the public operations) and
// TkrSqlAbstractTaskInfo (a task that runs a body). The request-close handler lets the owner of an SQL
// cursor be asked to let go of it.
#include <functional>

#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/server/engine_interface.h"

namespace kr {

class TkrSqlAbstractCursor;

using TkrDictionaryIterator = TkrIteratorResult (*)(void* aCookie, std::u16string_view aTableName,
                                                    TkrDataDictionary* aDictionary, uint32_t aErrorCode);

class TkrSqlAbstractTaskInfo : public TkrAbstractTaskInfo {
    KR_OS_CLASS(TkrSqlAbstractTaskInfo, TkrAbstractTaskInfo)

  public:
    using TkrAbstractTaskInfo::TkrAbstractTaskInfo;
    // The task's work.
    virtual void Execute() = 0;

  protected:
    ~TkrSqlAbstractTaskInfo() override = default;
};

class TkrSqlAbstractDatabase : public TkrAbstractDatabase {
    KR_OS_CLASS(TkrSqlAbstractDatabase, TkrAbstractDatabase)

  public:
    using TkrAbstractDatabase::TkrAbstractDatabase;

    std::u16string Alias() { return sadGetAlias(); }
    uint32_t LastAutoInc() const noexcept { return sadLastAutoInc.load(); }
    void SetLastAutoInc(uint32_t aValue) noexcept { sadLastAutoInc.store(aValue); }
    TkrOpenMode OpenMode() const noexcept { return sdOpenMode; }
    TkrShareMode ShareMode() const noexcept { return sdShareMode; }
    // The database whose SQL catalog this one uses; nullptr: its own.
    TkrSqlAbstractDatabase* MasterDatabase() const noexcept { return sadMasterDatabase; }
    void SetMasterDatabase(TkrSqlAbstractDatabase* aValue) noexcept { sadMasterDatabase = aValue; }
    // The SQL catalog's stamp of the last time its tables were found (or made) and opened on this
    // database; 0: never. The catalog alone gives it meaning.
    uint64_t CatalogOpenedStamp() const noexcept {
        return sadCatalogOpenedStamp.load(std::memory_order_acquire);
    }
    void SetCatalogOpenedStamp(uint64_t aValue) noexcept {
        sadCatalogOpenedStamp.store(aValue, std::memory_order_release);
    }

    virtual std::u16string sadGetAlias() { return {}; }
    virtual uint32_t sdTableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                         std::u16string_view aIndexName, int32_t aIndexID,
                                         TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t sdTableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TkrDataDictionary* aDictionary,
                                        TkrBaseTableMapperDescriptor* aMapperDesc,
                                        TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual TkrSqlAbstractCursor* sadCreateResultSet(TkrDataDictionary* aDictionary, uint32_t aTimeout) = 0;
    // A result set whose dictionary aDescribe writes in place into the new table's own fresh dictionary
    // (no description is copied); what aDescribe raises reaches the caller unchanged. The fresh
    // dictionary has the sequential index only when aSequentialIndex.
    virtual TkrSqlAbstractCursor* sadCreateResultSet(const std::function<void(TkrDataDictionary&)>& aDescribe,
                                                     uint32_t aTimeout, bool aSequentialIndex) = 0;
    virtual TkrIteratorResult sdIterateDictionaries(TkrDictionaryIterator aIterator, bool aAllowSystem,
                                                    bool aIgnoreError, void* aCookie) = 0;
    virtual void sadLockTables() = 0;
    virtual void sadUnlockTables() = 0;

  protected:
    ~TkrSqlAbstractDatabase() override = default;

    std::atomic<uint32_t> sadLastAutoInc{0};
    TkrOpenMode sdOpenMode = omReadWrite;
    TkrShareMode sdShareMode = smShared;
    TkrSqlAbstractDatabase* sadMasterDatabase = nullptr;
    std::atomic<uint64_t> sadCatalogOpenedStamp{0};
};

class TkrSqlAbstractCursor : public TkrAbstractCursor {
    KR_OS_CLASS(TkrSqlAbstractCursor, TkrAbstractCursor)

  public:
    using TkrAbstractCursor::TkrAbstractCursor;

    virtual bool sacIsWrapper() { return false; }
    virtual void sbcMarkReadonly() = 0;
    virtual std::u16string sbcGetRootName() = 0;
    virtual TkrIndexPathPosition sbcGetPosition() = 0;
    // Ignored while the cursor is being destroyed; the lock is made on first use.
    virtual void sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler);
    virtual uint32_t sbcSwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) = 0;
    virtual uint32_t sbcGetIndexID(int32_t& aIndexID) = 0;
    virtual void sbcRangeReset() = 0;
    virtual void sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                             PkrByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                             int32_t aPartialLen2, bool aDirectKey2, PkrByteArray aKeyData2,
                             bool aKeyIncl2) = 0;
    virtual void sbcSetToBegin() = 0;
    virtual void sbcSetToEnd() = 0;
    virtual uint32_t sbcRecordInsertBatch(TkrCustomMemoryStream& aStream) = 0;
    virtual uint32_t sbcCopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                    int32_t aMaxTransSize, bool aCheckValFields) = 0;
    virtual uint32_t sbcDeleteRecords() = 0;
    virtual uint32_t sbcBlobCreateLink(int32_t aFieldNo, std::u16string_view aTableName, int64_t aTableBlobNr,
                                       int64_t& aBlobNr) = 0;
    virtual uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                      bool aReadOrg) = 0;
    virtual uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                 os::Stream& aStream, bool aReadOrg) = 0;
    virtual uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) = 0;
    virtual uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                  const void* aBlob) = 0;
    virtual bool sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                               int64_t& aSrcTableBlobNr) = 0;
    virtual uint32_t sbcRecordGet(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t sbcRecordGetNext(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t sbcRecordGetPrior(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t sbcRecordInsert(TkrLockType aLockType, TkrInsertOptions aInsertOptions,
                                     PkrByteArray aData) = 0;
    virtual uint32_t sbcRecordModify(PkrByteArray aData, bool aReleaseLock) = 0;
    virtual uint32_t sbcRecordDelete(PkrByteArray aData) = 0;
    virtual uint32_t sbcAutoIncGet() = 0;
    virtual uint32_t sbcGetRecordCount(TkrRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) = 0;
    virtual uint32_t sbcChangePassword(std::u16string_view aNewPassword) = 0;
    virtual uint32_t sbcDuplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor,
                                  bool aForceWrite) = 0;
    virtual void sbcIterate(PkrByteArray* aData, TkrKeyIterator aKeyIterator, TkrRecordIterator aRecIterator,
                            bool aBackward, void* aCookie) = 0;
    virtual bool sacHasKey(int32_t aIndex, const os::Variant& aValue) = 0;
    virtual TkrOpenMode sacGetOpenMode() { return omReadOnly; }
    virtual int64_t sacGetRefNr() = 0;
    virtual void sacSetRefNr(int64_t aRefNr) = 0;
    virtual void sacSetDefault(PkrByteArray aRecordBuffer, int32_t aIndex) = 0;
    virtual void sacSetDefaultsInsert(PkrByteArray aRecordBuffer) = 0;
    virtual uint32_t sacGetRecordByID(int64_t aRefNr, PkrByteArray aRecordBuffer) = 0;

    // nullptr when no handler was ever set or the cursor is being destroyed.
    Ref<IkrRequestCloseHandler> sbcGetOnRequestClose();
    bool sbcUseNestedTransaction = false;

  protected:
    // Clears the handler and drops its lock before the inherited destruction.
    ~TkrSqlAbstractCursor() override;

  private:
    std::atomic<TkrPadlock*> sbcOnRequestCloseLock{nullptr};
    Ref<IkrRequestCloseHandler> sbcOnRequestClose;
};

}  // namespace kr
