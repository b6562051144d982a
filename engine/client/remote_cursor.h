#pragma once
// The remote cursor: the client-side half of a server cursor (an open table or a statement's result),
// addressed by its server id. It keeps the table's dictionary (record length, bookmark and key lengths)
// and no table data.
//
// A fetch asks the server for the record (only when the caller gives a buffer) and for the position's
// bookmark, which comes back as a second reply part and stays queued for this cursor: a GetBookmark right
// after the fetch costs no round trip. An insert or modify brings back the stored record and its bookmark
// the same way, so the following RecordGet and GetBookmark are answered from the queue. Any other request
// of the session drops what is queued.
//
// Bookmarks are compared, checked and shown as values on the client, by a bookmark handler over a key
// engine of the current index (sequential access always has one); an index without a usable key engine
// (none registered, or keys built under another collation version) leaves that to the server.
//
// Filters go to the server first; one it cannot take (a callback, say) is evaluated by the client: while
// such a local filter is active every fetch brings the record, rejected records are skipped (their locks
// released) until one passes or the filter time-out (500 ms by default) ends the scan with 15444, record
// counts are made by the client, and the operations the server would run over unfiltered records
// (record numbers, batches, copies, bulk deletes, count tasks) answer 12289. Key filters the server cannot
// take are refused.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client/remote_requests.h"
#include "engine/server/engine_interface.h"

namespace kr {

class TkrRemoteDatabase;
class TkrIndexDescriptor;
class TkrBaseKeyEngine;
class TkrBookmarkHandler;
class TkrBaseFilterEngine;
class TkrRemoteFieldsSource;

// The index of a table whose number (the id cursors report) is aIndexID, or nullptr.
TkrIndexDescriptor* krIndexByNumber(const TkrBaseTableDescriptor& aTable, int32_t aIndexID);
// The size of a bookmark on that index: 24, plus its key length for an index.
uint32_t krBookmarkSizeFor(const TkrBaseTableDescriptor& aTable, int32_t aIndexID);

class TkrRemoteCursor : public TkrAbstractCursor {
    KR_OS_CLASS(TkrRemoteCursor, TkrAbstractCursor)

  public:
    // Takes aDictionary once construction succeeded.
    TkrRemoteCursor(TkrRemoteDatabase* aDatabase, uint32_t aTimeout, uint32_t aCursorID, int32_t aIndexID,
                    std::unique_ptr<TkrDataDictionary>& aDictionary, std::u16string_view aTableName);

    const TkrRemoteLink& Link() const noexcept { return rcLink; }
    int32_t RecordLength() const noexcept { return rcRecordLength; }

    TkrBaseID asoGetRemoteID() override { return rcLink.ID; }
    TkrServerThreadPriority asoGetRemoteThreadPriority() override { return rcLink.Priority; }
    void asoSetRemoteThreadPriority(TkrServerThreadPriority aValue) override {
        rcLink.Priority = static_cast<int8_t>(aValue);
    }
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void atoSetTimeout(uint32_t aValue) override;
    uint32_t OptionClear(std::u16string_view aName) override;
    uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    uint32_t OptionGet(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionGetEffective(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionList(os::StringList& aList) override;
    uint32_t OptionListEffective(os::StringList& aList) override;

    TkrDataDictionary* ac_GetDictionary() override { return rcDictionary.get(); }
    TkrBaseTableDescriptor* acGetTableDescriptor() override { return rcTableDescriptor; }
    std::u16string acGetFullName() override { return rcTableName; }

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
    uint32_t RecNoSupported() override;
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
    uint32_t GetRecordCountExAsync(TkrRecordCountOption aOption, TkrAbstractTaskInfo*& aTaskInfo) override;

  protected:
    ~TkrRemoteCursor() override;

    // Positions on the first (aForward) or last record that aFilter, evaluated by the client, passes.
    uint32_t SetToFilterLocal(TkrBaseFilterDescriptor* aFilter, TkrBaseFilterDescriptor* aKeyFilter,
                              bool aForward);

  private:
    TkrRemoteDatabase* rcDatabase() const;
    // An active filter that the client evaluates.
    bool rcLocalFilterActive() const;
    // 12289 "<operation> is not supported by TkrRemoteCursor when a local filter is active".
    static uint32_t rcNotWithLocalFilter(std::u16string_view aOperation);
    // Adds aEngine to aSlot: the engine, or a hub of the engines.
    static void rcJoin(std::unique_ptr<TkrBaseFilterEngine>& aSlot,
                       std::unique_ptr<TkrBaseFilterEngine> aEngine);
    // Where a fetch puts the record: aData, or aScratch when a local filter needs a record the caller
    // does not want (nullptr: no record is fetched).
    uint8_t* rcRecordTarget(PkrByteArray aData, std::vector<uint8_t>& aScratch) const;
    // Whether a record just fetched passes the local filter; a rejected record's lock is released.
    bool rcPasses(const uint8_t* aRecord, TkrLockType aLockType);
    uint32_t rcBookmarkSize() const;
    // The length a key argument travels with: the index key length for a direct key, else the record
    // length (the key is then a record buffer); 0 for none.
    uint32_t rcKeyLength(bool aDirectKey, const void* aKeyData) const;
    // One fetch (0x321 .. 0x323): the record when aData is given, its bookmark queued behind it.
    uint32_t rcFetch(TkrMsgID aMsgID, TkrLockType aLockType, PkrByteArray aData);
    // A record change (0x331, 0x332) with the typed head aHead.
    template <class Head>
    uint32_t rcChange(TkrMsgID aMsgID, PkrByteArray aData, Head&& aHead);
    uint32_t rcLockPresent(TkrMsgID aMsgID, TkrLockType aLockType, TkrLockPresent& aLockPresent);
    uint32_t rcAddFilter(TkrMsgID aMsgID, TkrBaseFilterDescriptor* aFilter, uint32_t& aID);
    uint32_t rcFilterCall(TkrMsgID aMsgID, uint32_t aValue);
    uint32_t rcCopy(TkrMsgID aMsgID, TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                    int32_t aMaxTransSize, const bool* aCheckValFields);
    uint32_t rcTask(TkrMsgID aMsgID, const TkrByteRecord& aRequest, TkrAbstractTaskInfo*& aTaskInfo);

    // The bookmark handler of the current index, or nullptr.
    const TkrBookmarkHandler* rcBookmarkHandler() const;
    void rcCreateBookmarkHandlers();

    TkrRemoteLink rcLink;
    int32_t rcIndexID;
    std::unique_ptr<TkrDataDictionary> rcDictionary;
    std::u16string rcTableName;
    TkrBaseTableDescriptor* rcTableDescriptor = nullptr;
    int32_t rcRecordLength = 0;
    uint32_t rcFilterTimeout = 500;
    // One slot per index of the descriptor (in its order), empty where no key engine is usable.
    std::vector<std::unique_ptr<TkrBaseKeyEngine>> rcKeyEngines;
    std::vector<std::unique_ptr<TkrBookmarkHandler>> rcBookmarkHandlers;
    std::unique_ptr<TkrRemoteFieldsSource> rcFieldsSource;
    std::unique_ptr<TkrBaseFilterEngine> rcFilter;
    std::unique_ptr<TkrBaseFilterEngine> rcKeyFilter;
};

}  // namespace kr
