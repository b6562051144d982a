#pragma once
// The mapping cursor: another server cursor (the inner cursor) shown in a different record layout (the
// outer layout). A mapping handler, supplied by whoever builds the cursor, defines the outer layout and
// maps records and field numbers both ways; the SQL layer's live result sets use it to show a result's
// columns (calculated ones included) over the fields of a base table.
//
// - Records leaving the cursor are mapped out of the inner layout (MapRecordOut), records entering it are
//   mapped in (MapRecordIn). An insert starts from a fresh inner record, so inner fields without an outer
//   counterpart are null; a modification starts from the stored inner record, so they keep their values.
//   Outer defaults and validations run before the mapping; the inner cursor applies its own as well.
// - Filters placed on the mapping cursor judge mapped records: a watching filter engine on the inner
//   cursor maps each inner record out and asks whatever engine the mapping cursor's filter variable holds
//   at that moment. Key filters are watched the same way (keys have one layout on both sides).
// - Index: an index can be shown when it has no index filter and is a reference key or a composite key
//   whose fields all have outer counterparts. When the inner cursor runs on none (or on one that cannot
//   be shown), it is switched to the first that can: a reference key, else the default index, else any
//   (an index the table refuses to switch to is passed over; with none left: no index). That index becomes
//   the outer table's only index, number 0; its bookmarks are the inner ones with the index number (and
//   hash) changed. Without such an index the cursor reports the inner's negative index number and
//   bookmarks pass straight through. Other indices cannot be selected; keys, ranges, copies, duplicates and
//   batch inserts are refused with 12289 "%s is not supported by %s".
// - BLOB operations take outer field numbers; each is checked (9999 "Invalid field number: %d" for one
//   outside the outer fields or without inner counterpart) and translated. A BLOB copied into this cursor
//   is always a new BLOB, also when it comes from the inner cursor: two records never share one BLOB.
// - Everything else (positioning, counts, locks, auto-increment, table streams, transactions) is the inner
//   cursor's.
//
// The mapping cursor owns the inner cursor and the handler; both go when the cursor is prepared for
// destruction. Used like any server cursor: one request at a time under the session lock; only setting
// the request-close handler may come from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/filter_descriptors.h"
#include "engine/foundation/padlock.h"
#include "engine/server/server_base_cursor.h"

namespace kr {

class TkrDataDictionary;
class TkrBaseTableDescriptor;
class TkrBaseKeyEngine;
class TkrBookmarkHandler;
class TkrServerMappingCursor;

KR_DECLARE_EXCEPTION(EkrMappingFilterEngine, EkrBaseFilterEngineException);

// Defines the outer layout and maps between it and the inner cursor's. Owned by the mapping cursor.
class TkrBaseMappingHandler : public TkrObject {
  public:
    // aDictionary describes the outer layout; aTableDescriptor is the table of it that the cursor shows
    // (nullptr: the dictionary's root table). The mapping cursor gives that table the inner index it
    // shows, so the dictionary must not be read-only yet.
    explicit TkrBaseMappingHandler(std::unique_ptr<TkrDataDictionary> aDictionary,
                                   TkrBaseTableDescriptor* aTableDescriptor = nullptr);
    ~TkrBaseMappingHandler() override;

    TkrDataDictionary* Dictionary() const noexcept { return bmhDictionary.get(); }
    TkrBaseTableDescriptor* TableDescriptor() const noexcept { return bmhTableDescriptor; }
    TkrServerMappingCursor* MappingCursor() const noexcept { return bmhMappingCursor; }

    // Called once when the mapping cursor is complete.
    virtual void Initialize(TkrServerMappingCursor* aMappingCursor) { bmhMappingCursor = aMappingCursor; }
    // Outer field number to inner field number, and back; -1: no counterpart.
    virtual int32_t MapFieldNoIn(int32_t aFieldNo) = 0;
    virtual int32_t MapFieldNoOut(int32_t aFieldNo) = 0;
    // Fills the inner record aTarget from the outer record aSource, and the other way round; 0 or an error
    // code (its message left for the thread).
    virtual uint32_t MapRecordIn(const uint8_t* aSource, uint8_t* aTarget) = 0;
    virtual uint32_t MapRecordOut(const uint8_t* aSource, uint8_t* aTarget) = 0;

  protected:
    std::unique_ptr<TkrDataDictionary> bmhDictionary;
    TkrBaseTableDescriptor* bmhTableDescriptor;
    TkrServerMappingCursor* bmhMappingCursor = nullptr;
};

// A filter engine on the inner cursor that stands for a filter of the mapping cursor. It watches a filter
// variable (or holds one engine for a single scan) and answers what that engine answers; with a mapping
// cursor, each inner record is mapped out first. It is active exactly when the watched engine is, and its
// own activation is ignored: the mapping cursor's filter operations decide.
class TkrMappingFilterEngine : public TkrBaseFilterEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // Watches aFilter, which must outlive the engine (nullptr: nothing). aMappingCursor nullptr: buffers are
    // passed unmapped (index keys).
    TkrMappingFilterEngine(TkrServerMappingCursor* aMappingCursor,
                           const std::unique_ptr<TkrBaseFilterEngine>* aFilter);
    // Stands for aFilter (not owned) during one scan.
    TkrMappingFilterEngine(TkrServerMappingCursor& aMappingCursor, TkrBaseFilterEngine* aFilter);

    TkrBaseFilterEngine* Watched() const noexcept { return mfFilter != nullptr ? mfFilter->get() : mfFixed; }

    bool bfGetActive() const override;
    void bfSetActive(bool) override {}
    // A copy serves another cursor (one the inner cursor duplicates), which the mapping cursor's filters do
    // not concern: an engine that watches nothing, never active, passing everything.
    std::unique_ptr<TkrBaseFilterEngine> Duplicate(IkrFieldsSource* aFieldsSource) const override;
    // Raises EkrMappingFilterEngine 12289 "CreateDescriptor is not supported by TkrMappingFilterEngine".
    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override;
    // True without an active watched engine; otherwise its answer for the (mapped) buffer. A record that
    // cannot be mapped raises EkrMappingFilterEngine with the handler's code.
    bool MatchesBuffer(const uint8_t* aBuffer) override;
    bool IsEvalLocal() const override;
    bool IsEvalRemote() const override;

  private:
    TkrServerMappingCursor* mfMappingCursor;
    const std::unique_ptr<TkrBaseFilterEngine>* mfFilter = nullptr;
    TkrBaseFilterEngine* mfFixed = nullptr;
    std::vector<uint8_t> mfTempRecord;
};

class TkrServerMappingCursor : public TkrServerBaseCursor {
    KR_OS_CLASS(TkrServerMappingCursor, TkrServerBaseCursor)

  public:
    // The mapping cursor over aCursor with aMapper; both become owned (also when construction fails).
    // Raises when the outer layout cannot show the inner index (its key length differs).
    TkrServerMappingCursor(TkrServerBaseCursor* aCursor, std::unique_ptr<TkrBaseMappingHandler> aMapper);
    // The inherited step, then Initialize of the handler.
    void AfterConstruction() override;
    // The inherited step, then the handler and the inner cursor go.
    void PrepareDestroy() override;

    TkrServerBaseCursor* InnerCursor() const noexcept { return smcCursor; }
    TkrBaseMappingHandler* MappingHandler() const noexcept { return smcMappingHandler.get(); }
    int32_t InnerIndexID() const noexcept { return smcInnerIndexID; }
    int32_t OuterRecordLength() const noexcept { return smcOuterRecordLength; }

    // --- Layout and identity ---
    TkrDataDictionary* ac_GetDictionary() override;
    TkrBaseTableDescriptor* acGetTableDescriptor() override;
    std::u16string acGetFullName() override;
    std::u16string sbcGetRootName() override;
    std::u16string sbcExtractPassword() override;
    TkrIndexPathPosition sbcGetPosition() override;
    void sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) override;
    uint32_t sbcRenameField(int32_t aFieldNo, std::u16string_view aNewName) override;
    void sbcBeginReadOrgOverride() override;
    void sbcEndReadOrgOverride() override;

    // --- Index, keys and ranges ---
    uint32_t sbcSwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) override;
    uint32_t sbcGetIndexID(int32_t& aIndexID) override;
    void sbcRangeReset() override {}
    void sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PkrByteArray aKeyData1,
                     bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                     PkrByteArray aKeyData2, bool aKeyIncl2) override;
    uint32_t sbcSetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                         bool aDirectKey, PkrByteArray aKeyData) override;
    uint32_t sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                bool aFirstCall) override;
    uint32_t sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                            PkrByteArray aKeyData1, bool aDirectKey2, PkrByteArray aKeyData2,
                            TkrValueRelationship& aResult) override;
    bool sacHasKey(int32_t, const os::Variant&) override { return false; }
    // The outer key engine of the index shown; without one the inner cursor's source.
    IkrFieldsSource* sbcGetKeyFieldsSource() override;

    // --- Positioning and bookmarks ---
    void sbcSetToBegin() override;
    void sbcSetToEnd() override;
    // Another mapping cursor stands for its inner cursor.
    uint32_t sbcSetToCursor(TkrAbstractCursor* aCursor) override;
    uint32_t sbcSetToFilter(TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                            bool aForward) override;
    uint32_t sbcGetBookmarkSize(uint32_t& aSize) override;
    uint32_t sbcGetBookmark(PkrByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcCompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                                 TkrValueRelationship& aCompResult) override;
    uint32_t sbcSetToBookmark(PkrByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcBookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) override;
    uint32_t sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
    int64_t sacGetRefNr() override;
    void sacSetRefNr(int64_t aRefNr) override;

    // --- Records ---
    uint32_t sbcRecordGet(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t sbcRecordGetNext(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t sbcRecordGetPrior(TkrLockType aLockType, PkrByteArray aData) override;
    uint32_t sacGetRecordByID(int64_t aRefNr, PkrByteArray aRecordBuffer) override;
    uint32_t sbcRecordInsert(TkrLockType aLockType, TkrInsertOptions aInsertOptions,
                             PkrByteArray aData) override;
    uint32_t sbcRecordModify(PkrByteArray aData, bool aReleaseLock) override;
    uint32_t sbcRecordDelete(PkrByteArray aData) override;
    // Raises on failure, as the inner cursor does.
    void sbcIterate(PkrByteArray* aData, TkrKeyIterator aKeyIterator, TkrRecordIterator aRecIterator,
                    bool aBackward, void* aCookie) override;
    uint32_t sbcRecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) override;
    uint32_t sbcRecordLockRelease(bool aAllLocks) override;
    uint32_t sbcGetRecordCount(TkrRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountExAsync(TkrRecordCountOption aOption, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t sbcDeleteRecords() override;
    uint32_t sbcRecordInsertBatch(TkrCustomMemoryStream& aStream) override;
    uint32_t sbcCopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                            int32_t aMaxTransSize, bool aCheckValFields) override;
    uint32_t sbcDuplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor, bool aForceWrite) override;

    // --- Auto-increment, locks, transactions, password, table streams ---
    uint32_t sbcAutoIncGet() override;
    uint32_t sbcAutoIncSet(uint32_t aValue) override;
    uint32_t sbcAutoIncSetDirect(uint32_t aValue) override;
    uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) override;
    void sbcEndContentLock() override;
    uint32_t sbcCheckTransactionState() override;
    uint32_t sbcChangePassword(std::u16string_view aNewPassword) override;
    TkrLockPresent sbcTableIsLocked(TkrLockType aLockType) override;
    uint32_t sbcTableLockAcquire(TkrLockType aLockType) override;
    uint32_t sbcTableLockRelease(TkrLockType aLockType, bool aAllLocks) override;
    uint32_t sbcTableStreamGetList(os::StringList& aStreams, bool aInternal) override;
    uint32_t sbcTableStreamWrite(std::u16string_view aName, os::Stream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamRead(std::u16string_view aName, os::Stream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamDelete(std::u16string_view aName, bool aInternal) override;

    // --- BLOBs (outer field numbers) ---
    uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateLink(int32_t aFieldNo, std::u16string_view aTableName, int64_t aTableBlobNr,
                               int64_t& aBlobNr) override;
    uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    bool sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                       int64_t& aSrcTableBlobNr) override;
    uint32_t sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) override;
    uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                         os::Stream& aStream, bool aReadOrg) override;
    uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const void* aBlob) override;
    // Always a copy into a new BLOB of the translated target field, whichever cursor the source is
    // (aSourceField in the source cursor's numbering; a mapping cursor as the source stands for its inner
    // cursor).
    uint32_t sbcBlobCopyPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField, int64_t aSourceBlobNr,
                             int32_t aTargetField, int64_t& aTargetBlobNr, uint32_t aMaxLength) override;
    uint32_t sbcBlobCopyContentPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField,
                                    int64_t aSourceBlobNr, int32_t aTargetField,
                                    int64_t aTargetBlobNr) override;

    // The inner field of outer BLOB field aFieldNo (-1 stays -1): 0, or 9999 "Invalid field number: %d"
    // for a number outside the outer fields or one without inner counterpart.
    uint32_t smcMapFieldIn(int32_t aFieldNo, int32_t& aInnerField);

  protected:
    ~TkrServerMappingCursor() override;

  private:
    struct InnerCursorFree {
        void operator()(TkrServerBaseCursor* aCursor) const noexcept;
    };

    // Construction steps: the inner index to show, the outer table prepared, and the index taken over.
    void smcChooseInnerIndex();
    void smcPrepareOuterTable();
    void smcTakeOverIndex();
    // Whether the outer layout can show inner index aIndex: no index filter, and a reference key or a
    // composite key whose fields all have outer counterparts.
    bool smcIndexUsable(int32_t aIndex) const;
    // Frees what the cursor owns, what was built over the outer layout first (also after a failed
    // construction); a second call finds nothing.
    void smcFreeOwned() noexcept;
    // Reads through the inner cursor into the inner buffer (none when aData is nullptr) and maps the
    // record out into aData on success.
    template <class Read>
    uint32_t smcReadMapped(PkrByteArray aData, Read&& aRead);
    // Runs a record operation, exceptions turned into codes.
    template <class Op>
    uint32_t smcGuarded(Op&& aOp);
    // The BLOB operation aOp(inner field) for outer field aFieldNo.
    template <class Op>
    uint32_t smcOnBlobField(int32_t aFieldNo, Op&& aOp);
    uint32_t smcNotSupported(std::u16string_view aOperation);

    TkrPadlock smcPadLock;
    std::unique_ptr<TkrServerBaseCursor, InnerCursorFree> smcOwnedCursor;
    TkrServerBaseCursor* smcCursor;
    std::unique_ptr<TkrBaseMappingHandler> smcMappingHandler;
    // Set when the inner cursor goes before this one (its database frees its cursors in list order).
    std::atomic<bool> smcCursorGone{false};
    std::vector<uint8_t> smcRecordBufferInner;
    std::vector<uint8_t> smcRecordBufferOuter;
    int32_t smcOuterRecordLength = 0;
    int32_t smcInnerIndexID = -1;
    int32_t smcOuterIndexID = -1;
    std::unique_ptr<TkrBaseKeyEngine> smcKeyEngine;
    std::unique_ptr<TkrBookmarkHandler> smcBookmarkHandler;
    std::vector<uint8_t> smcBookmarkBuffer;
};

}  // namespace kr
