/*
 * Carries out the public operations of a server-side cursor as thin frames around its sbc
 * primitives. A typical call sets the thread's deadline from the cursor's time-out, takes the
 * session lock, enters the content lock where needed, and then runs the primitive. The cursor owns
 * an adapter and a fields source that refer back to it; default values, validations and filters
 * reach records and BLOBs through these. Free functions and small helper types handle read-only
 * state, filter time limits, lock failure messages and packing records into a batch stream. The
 * descriptor-dependent parts are set up in AfterConstruction and released in PrepareDestroy.
 */
#include "engine/server/server_base_cursor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_value_engines.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/field_types.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/cursor_fields_source.h"
#include "engine/server/server_tasks.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/lock_failure_reason.h"
#include "platform/string_list.h"

namespace kr {

// Result has a usable code from the start, so setting IsReadOnly directly, as the cursor's
// constructor does for omReadOnly, is enough for Error to answer DBIERR_TABLEREADONLY without a
// message.
TkrCursorReadOnlyState::TkrCursorReadOnlyState() : Result(DBIERR_TABLEREADONLY) {}

// Replaces whatever reason was there before. A caller that wants to keep the first reason has to
// test IsReadOnly itself, as CheckDictionaryVersion does.
void TkrCursorReadOnlyState::Mark(uint32_t aResult, std::u16string_view aMessage) {
    IsReadOnly = true;
    Result = aResult;
    Message.assign(aMessage);
}

// Version 1 makes the table read-only with DBIERR_TABLELEVEL, while version 2 leaves it writable.
// A state that is already read-only keeps its own code and message.
void TkrCursorReadOnlyState::CheckDictionaryVersion(int32_t aVersion) {
    if (!IsReadOnly && aVersion < 2)
        Mark(DBIERR_TABLELEVEL, u"Table format outdated. Table must be packed to enable write access");
}

// Does not look at IsReadOnly: it answers a failure code on a writable cursor too, so callers test
// the flag first. With a message the code goes through krSetMessage, which attaches the text to
// it.
uint32_t TkrCursorReadOnlyState::Error() const {
    if (!Message.empty()) return EkrBaseException::krSetMessage(Result, Message);
    return Result;
}

// Returns whether the name is one of the three insert options, not whether the bits changed. The
// name and the value are both compared without regard to case.
bool krInsertOptionChanged(TkrInsertOptions& aOptions, std::u16string_view aName,
                           std::u16string_view aValue) {
    static constexpr struct {
        std::u16string_view Name;
        TkrInsertOption Option;
    } kOptions[] = {{u"INSERT_OPTIONS_SETDEFAULT", ioSetDefault},
                    {u"INSERT_OPTIONS_SETAUTOINC", ioSetAutoInc},
                    {u"INSERT_OPTIONS_VALIDATE", ioValidate}};
    for (const auto& entry : kOptions) {
        if (!os::CaseFoldEquals(aName, entry.Name)) continue;
        const auto bit = static_cast<TkrInsertOptions>(1u << entry.Option);
        // Any value other than "True" clears the option: "False", "1" and an empty value all
        // switch it off.
        if (os::CaseFoldEquals(aValue, u"True"))
            aOptions |= bit;
        else
            aOptions &= static_cast<TkrInsertOptions>(~bit);
        return true;
    }
    return false;
}

// Starts the clock for one filtered walk. The limit is the smaller of the filter's own time-out
// and what the thread has left: with Timeout 5000 and 3000 left, ftbUntil lies 3000 ticks ahead. A
// Timeout of 0 sets no filter limit at all. To be paired with End for the same key filter, because
// the engine is given pointers to this object and to the caller's result variable.
void TkrFilterTimeBudget::Begin(uint32_t* aResult, TkrBaseFilterEngine* aKeyFilter) {
    ftbUntil = 0;
    if (Timeout != 0) {
        uint32_t budget = Timeout;
        const uint32_t left = krThreadTimeLeft();
        // A remaining time of 0 is read as "the thread has no deadline". Taking it as a budget
        // would expire the filter at once.
        if (left != 0 && left < budget) budget = left;
        ftbUntil = krDeadlineTicks() + budget;
    }
    if (aKeyFilter != nullptr) {
        // The key filter needs both a limit to check and a place to report to. If either is
        // missing, its callback is cleared, so that nothing from an earlier walk stays in force.
        if (ftbUntil != 0 && aResult != nullptr) {
            aKeyFilter->kfCheckTimeOut = TkrFilterCheckTimeOut{&TkrFilterTimeBudget::CheckCallback, this};
            aKeyFilter->kfResult = aResult;
        } else {
            aKeyFilter->kfCheckTimeOut = {};
            aKeyFilter->kfResult = nullptr;
        }
    }
}

// Tests two independent limits and writes aResult only when one is exceeded. The filter's own
// limit is suspended while ftbLock is above 0; the thread's general deadline is tested regardless.
// The comparison is strict, so a check made exactly at ftbUntil still passes.
bool TkrFilterTimeBudget::Check(uint32_t& aResult) const {
    if (ftbLock <= 0 && ftbUntil != 0 && krDeadlineTicks() > ftbUntil) {
        aResult = DBIERR_KR_FILTERTIMEOUT;
        return true;
    }
    // With a deadline set, a remaining time of 1 is what counts as expired. A value of 0 could not
    // signal that, since Begin takes it to mean no deadline.
    if (krThreadDeadline() != 0 && krThreadTimeLeft() == 1) {
        aResult = DBIERR_KR_GENERALTIMEOUT;
        return true;
    }
    return false;
}

// The context is the budget that Begin registered as `this`, so that object must stay in place
// until End has cleared the callback.
bool TkrFilterTimeBudget::CheckCallback(void* aContext, uint32_t& aResult) {
    return static_cast<const TkrFilterTimeBudget*>(aContext)->Check(aResult);
}

// Takes the pointers to this budget and to the caller's result variable out of the key filter,
// which may live longer than both. Clearing ftbUntil leaves Check with the thread's deadline
// alone.
void TkrFilterTimeBudget::End(TkrBaseFilterEngine* aKeyFilter) {
    ftbUntil = 0;
    if (aKeyFilter != nullptr) {
        aKeyFilter->kfCheckTimeOut = {};
        aKeyFilter->kfResult = nullptr;
    }
}

// Builds the message as marker, then the recorded reason if there is one, then the table name,
// both as readable text and as custom info. The reason is used up by the call: it is cleared so
// that a later failure does not report the conflict of an earlier one.
uint32_t krLockFailureError(TkrLockFailureReason& aReason, uint32_t aCode, std::u16string_view aTableName) {
    std::u16string text(krcOrgMessageMarker());
    if (aReason.Count() > 0) {
        text += u"\r\r";
        text += aReason.Text();
        // A conflict within the same session replaces the caller's code. The flag has to be read
        // before Clear below.
        if (aReason.SameSession) aCode = DBIERR_RECGROUPCONFLICT;
        aReason.Clear();
    }
    text += u"\r\rTableName: ";
    text += aTableName;
    text += kreCustomInfo(u"TableName", aTableName);
    return EkrBaseException::krSetMessage(aCode, text);
}

namespace {

// The BLOB types whose contents travel inside a batch. Fields of another BLOB type are dropped
// from the list in krRecordGetBatch, so their record value stays as the source delivered it.
bool IsBatchBlob(TkrFieldType aType) {
    return aType == krtBlob || aType == krtBlobMemo || aType == krtBlobGraphic || aType == krtBlobWideMemo;
}

// Overwrites four bytes that are already part of the stream, in the machine's byte order and
// without moving the stream's position. aAt + 4 must not exceed the stream's size, since nothing
// grows here.
void PutU32(TkrMemoryStream& aStream, int64_t aAt, uint32_t aValue) {
    std::memcpy(static_cast<uint8_t*>(aStream.Memory()) + aAt, &aValue, sizeof aValue);
}

}  // namespace

// Fills the stream with an 8-byte header (status, record count) followed by one entry per record:
// a 4-byte length, the record, the bookmark if requested, then the BLOBs, with a 4-byte length in
// front of the bytes of each. In the record, a BLOB field holds the stream offset of its length
// prefix instead of the BLOB number. For a first record of 40 bytes with a 5-byte BLOB, the record
// starts at 12, the field receives 52, the entry length is 40 + 4 + 5 = 49, and the entry ends at
// 61.
uint32_t krRecordGetBatch(IkrRecordBatchSource& aSource, const TkrFieldsDescriptor& aFields,
                          int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions, TkrMemoryStream& aStream,
                          int32_t aMaxRecords, bool aForward, uint32_t aBookmarkSize) {
    const bool withBookmarks = (aOptions & (1u << gboBookmarks)) != 0;
    std::vector<int32_t> blobFields;
    if ((aOptions & (1u << gboBlobs)) != 0 && aFields.HasBlobFields(&blobFields)) {
        std::erase_if(blobFields,
                      [&](int32_t aField) { return !IsBatchBlob(aFields.FieldDescriptor(aField).Type()); });
    }
    // The cutoff is tested before an entry starts, so the last entry may pass it. With a cutoff of
    // 100 and 40-byte records the stream grows 8, 52, 96, 140: the third record still begins at
    // 96. A cutoff of 8 or less, negative ones included, yields just the header, because the
    // header alone already reaches it.
    const int64_t cutoff = aCutoffSize < 0 ? 0 : aCutoffSize;
    // A stream read into batch after batch keeps its memory; what a batch leaves unwritten is zero, as in a
    // new stream.
    aStream.SetSize(0);
    aStream.SetPosition(0);
    // INT32_MAX stands for "no size limit" and must not be taken as a size to reserve; the default
    // capacity is used instead. Other large cutoffs are capped as well, and the stream grows as
    // records arrive.
    const int64_t wanted = aCutoffSize == INT32_MAX ? krBatchDefaultCapacity : cutoff;
    aStream.SetCapacity(static_cast<int32_t>(std::min<int64_t>(wanted, krBatchMaxPreallocation)));
    // Room for status and count, which are known only after the loop and are patched in there.
    const uint32_t zero[2] = {0, 0};
    aStream.Write(zero, sizeof zero);
    const auto recordLength = static_cast<uint32_t>(aFields.RecordLength());
    const uint32_t baseLength = recordLength + (withBookmarks ? aBookmarkSize : 0);
    uint32_t status = 0;
    uint32_t count = 0;
    std::vector<uint8_t> blob;
    while (status == 0 && aStream.Size() < cutoff &&
           (aMaxRecords < 1 || count < static_cast<uint32_t>(aMaxRecords))) {
        // Remembered for two uses: the final entry length is written here once the BLOBs are in,
        // and the stream is cut back to this point if the entry fails.
        const int64_t lengthAt = aStream.Size();
        aStream.Write(&baseLength, sizeof baseLength);
        const int64_t recordAt = aStream.Size();
        aStream.SetSize(recordAt + baseLength);
        // The address is worked out anew on each use. Writing BLOBs can move the stream's memory,
        // and a pointer kept across such a write would dangle.
        auto record = [&] { return static_cast<uint8_t*>(aStream.Memory()) + recordAt; };
        std::memset(record(), 0, baseLength);
        // A code other than 0, such as the one for the end of the table, skips the BLOB loop,
        // removes the entry just begun and ends the batch.
        status = aSource.BatchRecord(aForward, record());
        if (status == 0 && withBookmarks)
            status = aSource.BatchBookmark(record() + recordLength, aBookmarkSize);
        uint32_t entryLength = baseLength;
        for (size_t i = 0; status == 0 && i < blobFields.size(); ++i) {
            const int32_t field = blobFields[i];
            bool isNull = true;
            int64_t blobNr = 0;
            // A null field carries no BLOB number to follow, so it is passed over and stays null
            // in the entry.
            aFields.GetRecordField(field, record(), isNull, &blobNr);
            if (isNull) continue;
            uint32_t length = 0;
            // On failure the length is set to 0 so that no read is attempted; the code kept in
            // status then ends the BLOB loop and discards the whole entry.
            if (const uint32_t code = aSource.BatchBlobLength(field, blobNr, length)) {
                status = code;
                length = 0;
            }
            // An empty BLOB is sent as a null field and adds nothing to the stream.
            if (length == 0) {
                aFields.SetRecordFieldNull(field, record(), true);
                continue;
            }
            // The offset is taken before the length prefix is written, because the record's field
            // has to point at the prefix, not at the data behind it.
            const int64_t blobAt = aStream.Size();
            blob.resize(length);
            const uint32_t code = aSource.BatchBlobRead(field, blobNr, length, blob.data());
            if (code != 0) {
                // An unreadable BLOB ends the batch with its code: sent as null, a client would write the
                // null back over data that exists.
                status = code;
                break;
            }
            // Moved to the end so that the BLOB lands behind the record and any earlier BLOBs of
            // the entry instead of over them.
            aStream.SetPosition(aStream.Size());
            aStream.Write(&length, sizeof length);
            aStream.Write(blob.data(), length);
            // This replaces the BLOB number in the batch's copy of the record. blobNr was read out
            // beforehand, and both values are 64 bits wide.
            aFields.SetRecordField(field, record(), &blobAt);
            entryLength += sizeof(uint32_t) + length;
        }
        if (status != 0) {
            // The batch ends right behind the last complete entry.
            aStream.SetSize(lengthAt);
            break;
        }
        // The length counts everything behind the prefix itself: the record, the bookmark, and
        // each BLOB with its own 4-byte prefix.
        PutU32(aStream, lengthAt, entryLength);
        aStream.SetPosition(aStream.Size());
        ++count;
    }
    PutU32(aStream, 0, status);
    PutU32(aStream, 4, count);
    aStream.SetPosition(0);
    // A return of 0 does not mean that the walk can go on: the code that ended it is in the first
    // header word and must be read there. Just a filter time-out without a single record is
    // returned directly. The same time-out after three records returns 0, with the time-out in the
    // header and a count of 3.
    return status == DBIERR_KR_FILTERTIMEOUT && count == 0 ? status : 0;
}

// --- The server base cursor ----------------------------------------------------------------------------

// The fields source of record filters: the table's fields, with BLOB fields read through the cursor.
class TkrCursorFieldsSource final : public TkrForwardingFieldsSource {
  public:
    explicit TkrCursorFieldsSource(TkrServerBaseCursor& aCursor)
        : TkrForwardingFieldsSource(&aCursor), cfsCursor(aCursor) {}

    // A filter reads a BLOB inside the cursor operation that evaluates it: that operation's deadline
    // stays in force (the BLOB operations would set one of their own from the cursor's time-out).
    os::Variant GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const override {
        // Hold and release must balance on both ways out, hence the second release in the handler;
        // the exception itself passes on unchanged.
        krHoldThreadDeadline();
        try {
            os::Variant value = cfsCursor.GetFieldAsVariantSelf(aBuffer, aField);
            krReleaseDeadlineHold();
            return value;
        } catch (...) {
            krReleaseDeadlineHold();
            throw;
        }
    }
    bool BlobsSupported() const override { return true; }

  protected:
    // Asked for on each call instead of being kept, because this object is created in the cursor's
    // constructor, before the table descriptor is available.
    const IkrFieldsSource* Target() const override {
        return &cfsCursor.acGetTableDescriptor()->FieldsDescriptor();
    }

  private:
    TkrServerBaseCursor& cfsCursor;
};

// The cursor as the dictionary's engines see it. Reads and positioning go through the cursor's public
// operations (the session lock is re-entrant for the thread that holds it); BLOB and auto-increment work
// through its primitives, since the engines run inside the cursor's own operations.
class TkrServerCursorAdapter final : public TkrCursor {
  public:
    // Keeps a plain reference. The cursor owns its adapter, so the reference is valid for as long
    // as the adapter exists.
    explicit TkrServerCursorAdapter(TkrServerBaseCursor& aCursor) : scaCursor(aCursor) {}

    TkrBaseTableDescriptor& ecTableDescriptor() override { return *scaCursor.acGetTableDescriptor(); }
    std::u16string ecFullName() override { return scaCursor.acGetFullName(); }
    std::u16string ecUserName() override {
        // A cursor without a session yields an empty user name.
        return scaCursor.Session() != nullptr ? scaCursor.Session()->UserName() : std::u16string();
    }
    uint32_t sbcBlobGetLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override {
        return scaCursor.sbcBlobGetLength(aField, aBlobNr, aLength, aReadOrg);
    }
    // Appends to aData and leaves what is already there. On failure aData is unchanged, because
    // the bytes first go to a stream of their own.
    uint32_t sbcBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aOffset, uint32_t aLength,
                         std::vector<uint8_t>& aData, bool aReadOrg) override {
        TkrMemoryStream stream;
        const uint32_t code = scaCursor.sbcBlobRead(aField, aBlobNr, aOffset, aLength, stream, aReadOrg);
        if (code == 0) {
            const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
            aData.insert(aData.end(), bytes, bytes + stream.Size());
        }
        return code;
    }
    uint32_t sbcBlobCreate(int32_t aField, int64_t& aBlobNr) override {
        return scaCursor.sbcBlobCreate(aField, aBlobNr);
    }
    uint32_t sbcBlobWrite(int32_t aField, int64_t aBlobNr, uint32_t aOffset, uint32_t aLength,
                          const uint8_t* aData) override {
        return scaCursor.sbcBlobWrite(aField, aBlobNr, aOffset, aLength, aData);
    }
    uint32_t sbcBlobDelete(int32_t aField, int64_t aBlobNr) override {
        return scaCursor.sbcBlobDelete(aField, aBlobNr);
    }
    uint32_t sbcBlobCopyPrim(IkrEngineCursor& aSourceCursor, int32_t aSourceField, int64_t aSourceBlobNr,
                             int32_t aTargetField, int64_t& aTargetBlobNr, uint32_t aMaxLength) override {
        // Copying needs the server cursor behind the source. A source that is not such an adapter
        // is refused before anything is copied.
        auto* source = dynamic_cast<TkrServerCursorAdapter*>(&aSourceCursor);
        if (source == nullptr) return DBIERR_INVALIDHNDL;
        return scaCursor.sbcBlobCopyPrim(&source->scaCursor, aSourceField, aSourceBlobNr, aTargetField,
                                         aTargetBlobNr, aMaxLength);
    }
    uint32_t sbcAutoIncGet() override { return scaCursor.sbcAutoIncGet(); }
    uint32_t sbcAutoIncSetDirect(uint32_t aValue) override { return scaCursor.sbcAutoIncSetDirect(aValue); }
    TkrSqlAbstractCursor* ecSqlCursor() override { return &scaCursor; }

    void RequestNestedTransactions() override { scaCursor.RequestNestedTransactions(); }
    std::u16string sbcGetRootName() override { return scaCursor.sbcGetRootName(); }
    // Hands the engines a second, writable cursor on the same table. aCursor is emptied first, so
    // it holds nothing after a failure.
    uint32_t riDuplicate(TkrRefIntegrityCursorPtr& aCursor) override {
        aCursor.reset();
        TkrAbstractCursor* cursor = nullptr;
        const uint32_t code = scaCursor.Duplicate(omReadWrite, cursor);
        return Adopt(code, cursor, aCursor);
    }
    // Opens another table in the same database, shared and writable, with this cursor's time-out.
    // As in riDuplicate, aCursor is empty unless the result is 0.
    uint32_t riCursorOpen(std::u16string_view aTableName, TkrRefIntegrityCursorPtr& aCursor) override {
        aCursor.reset();
        TkrAbstractCursor* cursor = nullptr;
        const uint32_t code = scaCursor.Database()->CursorOpen(cursor, aTableName, {}, omReadWrite, smShared,
                                                               scaCursor.Timeout(), true);
        return Adopt(code, cursor, aCursor);
    }
    uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) override {
        return scaCursor.SwitchToIndex(aIndexName, aIndexID, aPosnOnRec);
    }
    uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, uint8_t* aKeyData1,
                      bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                      uint8_t* aKeyData2, bool aKeyIncl2) override {
        return scaCursor.RangeSet(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1, aFieldCount2,
                                  aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2);
    }
    uint32_t CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, uint8_t* aKeyData1,
                         bool aDirectKey2, uint8_t* aKeyData2, int8_t& aResult) override {
        return scaCursor.CompareKeys(aFieldCount, aPartialLen, aDirectKey1, aKeyData1, aDirectKey2, aKeyData2,
                                     aResult);
    }
    uint32_t SetToBegin() override { return scaCursor.SetToBegin(); }
    uint32_t RecordGet(TkrLockType aLockType, uint8_t* aData) override {
        return scaCursor.RecordGet(aLockType, aData);
    }
    uint32_t RecordGetNext(TkrLockType aLockType, uint8_t* aData) override {
        return scaCursor.RecordGetNext(aLockType, aData);
    }
    uint32_t RecordModify(uint8_t* aData, bool aReleaseLock) override {
        return scaCursor.RecordModify(aData, aReleaseLock);
    }
    uint32_t RecordLockRelease(bool aAllLocks) override { return scaCursor.RecordLockRelease(aAllLocks); }
    uint32_t DeleteRecords() override { return scaCursor.DeleteRecords(); }
    uint32_t GetBookmark(uint8_t* aBookmark, uint32_t aSize) override {
        return scaCursor.GetBookmark(aBookmark, aSize);
    }
    uint32_t SetToBookmark(uint8_t* aBookmark, uint32_t aSize) override {
        return scaCursor.SetToBookmark(aBookmark, aSize);
    }
    // Answers false when the cursor has no default value handler, so the caller can tell that the
    // field was left alone.
    bool sacSetDefault(uint8_t* aRecord, int32_t aField) override {
        TkrDefaultValueHandler* handler = scaCursor.DefaultValueHandler();
        return handler != nullptr && handler->SetDefaultValue(aRecord, aField);
    }
    void TransactionCorrupted() override { scaCursor.Database()->TransactionCorrupted(); }
    void sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) override {
        scaCursor.sbcSetOnRequestClose(std::move(aHandler));
    }
    // Frees the cursor, and the cursor owns this adapter, so neither may be used after the call.
    void riFree() noexcept override { scaCursor.Free(); }

  private:
    // A cursor opened for the engines is handed out as its own adapter; one of another kind is refused.
    static uint32_t Adopt(uint32_t aCode, TkrAbstractCursor* aCursor, TkrRefIntegrityCursorPtr& aResult) {
        // Takes over the cursor in all cases: on failure or a wrong kind it is freed here, so the
        // callers have nothing to clean up.
        if (aCode != 0) {
            if (aCursor != nullptr) aCursor->Free();
            return aCode;
        }
        // The cast also yields null for a null cursor, which is why the branch below tests aCursor
        // again before freeing it. A success code without a cursor therefore becomes
        // DBIERR_INVALIDHNDL.
        auto* server = dynamic_cast<TkrServerBaseCursor*>(aCursor);
        if (server == nullptr) {
            if (aCursor != nullptr) aCursor->Free();
            return DBIERR_INVALIDHNDL;
        }
        // What is handed out is the adapter inside the cursor. The cursor stays alive behind it
        // until riFree is called.
        aResult.reset(server->sbcEngineCursor());
        return 0;
    }

    TkrServerBaseCursor& scaCursor;
};

namespace {

// Runs one public operation: the thread's deadline from the cursor's time-out, then the session lock
// around aBody; exceptions become result codes.
template <class Body>
uint32_t Framed(TkrServerBaseCursor& aCursor, Body&& aBody) {
    // The deadline is set before the lock is requested, so time spent waiting for the session lock
    // counts against the cursor's time-out.
    krSetThreadDeadline(aCursor.Timeout());
    return aCursor.atoLocked(std::forward<Body>(aBody));
}

// The same for the operations whose exceptions reach the caller (after the session lock is released).
template <class Body>
uint32_t FramedPassing(TkrServerBaseCursor& aCursor, Body&& aBody) {
    krSetThreadDeadline(aCursor.Timeout());
    return aCursor.atoLockedPassing(std::forward<Body>(aBody));
}

// FramedPassing for the steps of a walk, whose bodies keep the cursor (and so its session lock) alive.
template <class Body>
uint32_t FramedStep(TkrServerBaseCursor& aCursor, Body&& aBody) {
    krSetThreadDeadline(aCursor.Timeout());
    return aCursor.atoLockedPassingKept(std::forward<Body>(aBody));
}

// aBody between sbcBeginContentLock(false, false) and sbcEndContentLock; the lock's refusal is the answer.
template <class Body>
uint32_t InContentLock(TkrServerBaseCursor& aCursor, Body&& aBody) {
    // A refused lock returns before `end` exists, so sbcEndContentLock runs exactly when the lock
    // was obtained. The destructor also covers a body that throws.
    if (const uint32_t code = aCursor.sbcBeginContentLock(false, false)) return code;
    struct End {
        TkrServerBaseCursor& Cursor;
        ~End() { Cursor.sbcEndContentLock(); }
    } end{aCursor};
    return aBody();
}

}  // namespace

// Steps with the primitives, because the batch already runs inside the session lock under one
// deadline. The public RecordGetNext would set a new deadline for each record, and the batch as a
// whole would lose its limit.
uint32_t TkrCursorBatchSource::BatchRecord(bool aForward, uint8_t* aRecord) {
    return aForward ? cbsCursor.sbcRecordGetNext(krltNoLock, aRecord)
                    : cbsCursor.sbcRecordGetPrior(krltNoLock, aRecord);
}

uint32_t TkrCursorBatchSource::BatchBookmark(uint8_t* aBookmark, uint32_t aSize) {
    return cbsCursor.sbcGetBookmark(aBookmark, aSize);
}

// The length is cleared first, so a failed call does not leave the length of an earlier BLOB
// behind.
uint32_t TkrCursorBatchSource::BatchBlobLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength) {
    aLength = 0;
    return cbsCursor.sbcBlobGetLength(aField, aBlobNr, aLength, false);
}

// aData must have room for aLength bytes. It is written only after a complete read.
uint32_t TkrCursorBatchSource::BatchBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aLength,
                                             uint8_t* aData) {
    // The stream's constructor takes a signed 32-bit capacity, so a larger length is clamped; this
    // sets the starting size, not the amount read.
    TkrMemoryStream stream(static_cast<int32_t>(std::min<uint32_t>(aLength, INT32_MAX)));
    if (const uint32_t code = cbsCursor.sbcBlobRead(aField, aBlobNr, 0, aLength, stream, false)) return code;
    // A short read is turned into an error. Otherwise krRecordGetBatch, which reuses its buffer
    // from one BLOB to the next, would send bytes that are not part of this BLOB.
    if (stream.Size() != static_cast<int64_t>(aLength)) return DBIERR_READERR;
    std::memcpy(aData, stream.Memory(), aLength);
    return 0;
}

// The fields source and the adapter just store a reference to the cursor here. Nothing may ask for
// the table descriptor yet, since the derived part is not constructed.
TkrServerBaseCursor::TkrServerBaseCursor(TkrAbstractDatabase* aDatabase, uint32_t aTimeout,
                                         TkrOpenMode aOpenMode)
    : TkrSqlAbstractCursor(aDatabase, aTimeout),
      sbcOpenMode(aOpenMode),
      sbcOwnFieldsSource(std::make_unique<TkrCursorFieldsSource>(*this)),
      sbcAdapter(std::make_unique<TkrServerCursorAdapter>(*this)) {
    if (aOpenMode == omReadOnly) sbcReadOnly.IsReadOnly = true;
}

TkrServerBaseCursor::~TkrServerBaseCursor() { sbcFreeTaskInfo(); }

// Called from PrepareDestroy and again from the destructor. The pointer is cleared after the first
// call, so the second does nothing. Exceptions are swallowed because both this function and the
// destructor must not throw.
void TkrServerBaseCursor::sbcFreeTaskInfo() noexcept {
    if (sbcTaskInfo != nullptr) {
        try {
            sbcTaskInfo->Free();
        } catch (...) {
        }
        sbcTaskInfo = nullptr;
    }
}

// The second phase of construction, in which virtual calls reach the derived cursor. A recovery
// open gets neither default values nor validations, but it still goes through the dictionary check
// and the positioning.
void TkrServerBaseCursor::AfterConstruction() {
    // The table descriptor is known only now (the derived cursor is complete).
    if (!krThreadRecoveryOpen()) {
        const TkrFieldsDescriptor& fields = acGetTableDescriptor()->FieldsDescriptor();
        // These handlers are created for aaServer. The one for aaClient is created later, on the
        // first RecordBufferClear.
        sbcDefaultValueHandler = TkrDefaultValueHandler::CreateFor(fields, aaServer, sbcEngineCursor());
        sbcValidationsHandler = TkrValidationsHandler::CreateFor(fields, aaServer, sbcEngineCursor());
    }
    TkrSqlAbstractCursor::AfterConstruction();
    if (!sbcReadOnly.IsReadOnly) {
        // Asked only while the cursor is writable, so omReadOnly keeps its own code. Without a
        // dictionary there is no version to judge and the cursor stays writable.
        if (TkrDataDictionary* dictionary = ac_GetDictionary())
            sbcReadOnly.CheckDictionaryVersion(dictionary->Version());
    }
    // The primitive is called directly, without the deadline and session lock that the public
    // SetToBegin would add.
    sbcSetToBegin();
}

// Filters and handlers were created on the fields source and the adapter, which refer to this
// cursor. They are released here, while the cursor is still complete, and before the base class
// takes its own part down.
void TkrServerBaseCursor::PrepareDestroy() {
    sbcFreeTaskInfo();
    sbcFilter.reset();
    sbcKeyFilter.reset();
    sbcDefaultValueHandler.reset();
    sbcValidationsHandler.reset();
    TkrSqlAbstractCursor::PrepareDestroy();
}

TkrCursor* TkrServerBaseCursor::sbcEngineCursor() const noexcept { return sbcAdapter.get(); }

IkrFieldsSource* TkrServerBaseCursor::sbcFieldsSource() const noexcept { return sbcOwnFieldsSource.get(); }

// Remembers the last context seen along with its cast, so the dynamic_cast runs again only when
// the database reports a different pointer. A context of another kind yields null, and that answer
// is remembered too.
TkrServerTransContext* TkrServerBaseCursor::TransContext() const noexcept {
    TkrAbstractTransContext* current = Database()->TransContext();
    if (current != sbcTransContextSeen) {
        sbcTransContextSeen = current;
        sbcTransContext = dynamic_cast<TkrServerTransContext*>(current);
    }
    return sbcTransContext;
}

// Null means either that there is no server transaction context or that the context has no
// transaction.
TkrBaseTransaction* TkrServerBaseCursor::GetActiveTrans() const {
    TkrServerTransContext* context = TransContext();
    return context != nullptr ? context->Transaction() : nullptr;
}

// Answers null both for a missing filter and for one that is switched off, so callers have a
// single test to make.
TkrBaseFilterEngine* TkrServerBaseCursor::ActiveFilter() const {
    return sbcFilter && sbcFilter->Active() ? sbcFilter.get() : nullptr;
}

TkrBaseFilterEngine* TkrServerBaseCursor::ActiveKeyFilter() const {
    return sbcKeyFilter && sbcKeyFilter->Active() ? sbcKeyFilter.get() : nullptr;
}

// --- Public operations ---

uint32_t TkrServerBaseCursor::SetToBegin() {
    return Framed(*this, [&] {
        // The primitive has no result of its own. It can fail only by an exception, which
        // atoLocked turns into the operation's result code.
        sbcSetToBegin();
        return 0u;
    });
}

uint32_t TkrServerBaseCursor::SetToEnd() {
    return Framed(*this, [&] {
        sbcSetToEnd();
        return 0u;
    });
}

uint32_t TkrServerBaseCursor::SetToCursor(TkrAbstractCursor* aCursor) {
    // Positioning a cursor on itself is done already and needs neither lock nor deadline.
    if (aCursor == this) return 0;
    return Framed(*this, [&] { return sbcSetToCursor(aCursor); });
}

// Both filters are optional and exist for this one search; they do not join the filters set on the
// cursor. The first reads record fields, the second key fields, so they are built on different
// sources. Building them inside the frame turns a bad descriptor's exception into a result code.
uint32_t TkrServerBaseCursor::SetToFilter(TkrBaseFilterDescriptor* aFilter,
                                          TkrBaseFilterDescriptor* aKeyFilter, bool aForward) {
    return Framed(*this, [&] {
        std::unique_ptr<TkrBaseFilterEngine> filter;
        std::unique_ptr<TkrBaseFilterEngine> keyFilter;
        if (aFilter != nullptr) {
            filter = TkrBaseFilterEngine::CreateFor(*aFilter, sbcFieldsSource());
            filter->SetActive(true);
        }
        if (aKeyFilter != nullptr) {
            keyFilter = TkrBaseFilterEngine::CreateFor(*aKeyFilter, sbcGetKeyFieldsSource());
            keyFilter->SetActive(true);
        }
        return sbcSetToFilter(filter.get(), keyFilter.get(), aForward);
    });
}

uint32_t TkrServerBaseCursor::GetBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    return Framed(*this, [&] { return sbcGetBookmark(aBookmark, aSize); });
}

uint32_t TkrServerBaseCursor::CompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2,
                                               uint32_t aSize, TkrValueRelationship& aCompResult) {
    return Framed(*this, [&] { return sbcCompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult); });
}

uint32_t TkrServerBaseCursor::SetToBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    return Framed(*this, [&] { return sbcSetToBookmark(aBookmark, aSize); });
}

uint32_t TkrServerBaseCursor::BookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize,
                                                os::Variant& aVariant) {
    // Emptied before the frame, so a failure to obtain the lock also leaves no old value in the
    // result.
    aVariant = os::Variant();
    return Framed(*this, [&] { return sbcBookmarkAsVariant(aBookmark, aSize, aVariant); });
}

uint32_t TkrServerBaseCursor::RecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
    // The session lock is the outer one and the content lock the inner one; the other operations
    // here that use both take them in the same order.
    return Framed(*this,
                  [&] { return InContentLock(*this, [&] { return sbcRecNoGet(aRecNo, aFlipOrder); }); });
}

uint32_t TkrServerBaseCursor::RecNoSet(uint32_t aRecNo, bool aFlipOrder) {
    return Framed(*this,
                  [&] { return InContentLock(*this, [&] { return sbcRecNoSet(aRecNo, aFlipOrder); }); });
}

uint32_t TkrServerBaseCursor::RecordGet(TkrLockType aLockType, PkrByteArray aData) {
    return FramedPassing(*this, [&] { return sbcRecordGet(aLockType, aData); });
}

uint32_t TkrServerBaseCursor::RecordGetNext(TkrLockType aLockType, PkrByteArray aData) {
    return FramedStep(*this, [&] { return sbcRecordGetNext(aLockType, aData); });
}

uint32_t TkrServerBaseCursor::RecordGetPrior(TkrLockType aLockType, PkrByteArray aData) {
    return FramedStep(*this, [&] { return sbcRecordGetPrior(aLockType, aData); });
}

uint32_t TkrServerBaseCursor::RecordInsert(TkrLockType aLockType, PkrByteArray aData) {
    // Uses the options kept on the cursor, which esoOptionChanged updates, so a changed option
    // applies from the next insert on.
    return FramedPassing(*this, [&] { return sbcRecordInsert(aLockType, sbcInsertOptions, aData); });
}

uint32_t TkrServerBaseCursor::RecordModify(PkrByteArray aData, bool aReleaseLock) {
    return FramedPassing(*this, [&] { return sbcRecordModify(aData, aReleaseLock); });
}

uint32_t TkrServerBaseCursor::RecordDelete(PkrByteArray aData) {
    return FramedPassing(*this, [&] { return sbcRecordDelete(aData); });
}

uint32_t TkrServerBaseCursor::RecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) {
    // Preset so that the caller does not read a stale answer when the operation fails.
    aLockPresent = lpNotAtAll;
    return Framed(*this, [&] { return sbcRecordIsLocked(aLockType, aLockPresent); });
}

uint32_t TkrServerBaseCursor::RecordLockRelease(bool aAllLocks) {
    return Framed(*this, [&] { return sbcRecordLockRelease(aAllLocks); });
}

uint32_t TkrServerBaseCursor::AutoIncGet(uint32_t& aValue) {
    return Framed(*this, [&] {
        return InContentLock(*this, [&] {
            aValue = sbcAutoIncGet();
            return 0u;
        });
    });
}

uint32_t TkrServerBaseCursor::AutoIncSet(uint32_t aValue) {
    // The refusal comes before the frame, so a read-only cursor answers without waiting for the
    // session lock and without touching the thread's deadline. The other operations that begin
    // with this test work the same way.
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcAutoIncSet(aValue); });
}

// The id is 0 until an engine was added. No engine should be addressed by 0 in FilterRemove, where
// that value clears the whole set. Nothing here switches the new engine on; that is the job of
// FilterActivate.
uint32_t TkrServerBaseCursor::FilterAddCustom(TkrBaseFilterDescriptor* aFilter, TkrFilterID& aFilterID) {
    aFilterID = 0;
    return Framed(*this, [&]() -> uint32_t {
        if (aFilter == nullptr) return DBIERR_INVALIDPARAM;
        sbcFilterAddCustom(TkrBaseFilterEngine::CreateFor(*aFilter, sbcFieldsSource()), aFilterID);
        return 0;
    });
}

// Takes the lock without setting a deadline. The new time-out is read by the next Begin, so a walk
// whose clock is already running keeps its limit. A value of 0 removes the filter limit.
uint32_t TkrServerBaseCursor::FilterSetTimeout(uint32_t aTimeout) {
    return atoLocked([&] {
        sbcFilterBudget.Timeout = aTimeout;
        return 0u;
    });
}

uint32_t TkrServerBaseCursor::FilterActivate(TkrFilterID aFilterID) {
    return Framed(*this,
                  [&] { return sbcFilter ? sbcFilter->ActivateFilter(aFilterID) : DBIERR_NOSUCHFILTER; });
}

uint32_t TkrServerBaseCursor::FilterDeactivate(TkrFilterID aFilterID) {
    return Framed(*this,
                  [&] { return sbcFilter ? sbcFilter->DeactivateFilter(aFilterID) : DBIERR_NOSUCHFILTER; });
}

namespace {

// Id 0 frees every filter of the variable; another id the engine of that id (10050 when there is none).
uint32_t RemoveFilterFrom(std::unique_ptr<TkrBaseFilterEngine>& aFilter, TkrFilterID aFilterID) {
    // Clearing everything succeeds even when no filter is set, while removing a particular id from
    // an empty variable is an error.
    if (aFilterID == 0) {
        aFilter.reset();
        return 0;
    }
    if (!aFilter) return DBIERR_NOSUCHFILTER;
    // The owning variable is passed along with the id, so the engine called here may no longer be
    // the one in aFilter afterwards.
    return aFilter->RemoveFilter(aFilterID, aFilter);
}

}  // namespace

uint32_t TkrServerBaseCursor::FilterRemove(TkrFilterID aFilterID) {
    return Framed(*this, [&] { return RemoveFilterFrom(sbcFilter, aFilterID); });
}

uint32_t TkrServerBaseCursor::SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID,
                                            bool aPosnOnRec) {
    return FramedPassing(*this, [&] { return sbcSwitchToIndex(aIndexName, aIndexID, aPosnOnRec); });
}

uint32_t TkrServerBaseCursor::GetIndexID(int32_t& aIndexID) {
    return Framed(*this, [&] { return sbcGetIndexID(aIndexID); });
}

uint32_t TkrServerBaseCursor::SetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount,
                                       int32_t aPartialLen, bool aDirectKey, PkrByteArray aKeyData) {
    return Framed(*this,
                  [&] { return sbcSetToKey(aSearchAction, aFieldCount, aPartialLen, aDirectKey, aKeyData); });
}

uint32_t TkrServerBaseCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                              PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                              bool aFirstCall) {
    // A write-only cursor has nothing to find. The answer comes without the lock and leaves aData
    // as it was.
    if (sbcIsWriteOnly) return DBIERR_RECNOTFOUND;
    return Framed(*this, [&] {
        return sbcRecordGetForKey(aFieldCount, aPartialLen, aDirectKey, aKeyData, aData, aMatchFirst,
                                  aFirstCall);
    });
}

uint32_t TkrServerBaseCursor::RangeReset() {
    return Framed(*this, [&] {
        sbcRangeReset();
        return 0u;
    });
}

uint32_t TkrServerBaseCursor::RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                       PkrByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                       int32_t aPartialLen2, bool aDirectKey2, PkrByteArray aKeyData2,
                                       bool aKeyIncl2) {
    // sbcRangeSet reports failure by an exception, which the frame turns into a code. The reset
    // then runs in a frame of its own with a fresh deadline, so it can still take place after the
    // first frame ran out of time. Its own result is dropped and the caller receives the original
    // code.
    const uint32_t code = Framed(*this, [&] {
        sbcRangeSet(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1, aFieldCount2, aPartialLen2,
                    aDirectKey2, aKeyData2, aKeyIncl2);
        return 0u;
    });
    // A range that could not be set leaves the cursor without one.
    if (code != 0)
        Framed(*this, [&] {
            sbcRangeReset();
            return 0u;
        });
    return code;
}

uint32_t TkrServerBaseCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                          PkrByteArray aKeyData1, bool aDirectKey2, PkrByteArray aKeyData2,
                                          TkrValueRelationship& aResult) {
    return Framed(*this, [&] {
        return sbcCompareKeys(aFieldCount, aPartialLen, aDirectKey1, aKeyData1, aDirectKey2, aKeyData2,
                              aResult);
    });
}

uint32_t TkrServerBaseCursor::KeyFilterAddCustom(TkrBaseFilterDescriptor* aKeyFilter,
                                                 TkrKeyFilterID& aKeyFilterID) {
    aKeyFilterID = 0;
    return Framed(*this, [&]() -> uint32_t {
        // The test belongs here because sbcKeyFilterAddCustom dereferences the descriptor without
        // one.
        if (aKeyFilter == nullptr) return DBIERR_INVALIDPARAM;
        return sbcKeyFilterAddCustom(aKeyFilter, aKeyFilterID);
    });
}

uint32_t TkrServerBaseCursor::KeyFilterActivate(TkrKeyFilterID aKeyFilterID) {
    return Framed(*this, [&] {
        return sbcKeyFilter ? sbcKeyFilter->ActivateFilter(aKeyFilterID) : DBIERR_NOSUCHFILTER;
    });
}

uint32_t TkrServerBaseCursor::KeyFilterDeactivate(TkrKeyFilterID aKeyFilterID) {
    return Framed(*this, [&] { return sbcKeyFilterDeactivate(aKeyFilterID); });
}

uint32_t TkrServerBaseCursor::KeyFilterRemove(TkrKeyFilterID aKeyFilterID) {
    return Framed(*this, [&] { return RemoveFilterFrom(sbcKeyFilter, aKeyFilterID); });
}

uint32_t TkrServerBaseCursor::RecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                                             TkrMemoryStream& aStream, int32_t aMaxRecords, bool aForward) {
    return Framed(*this, [&] {
        return InContentLock(*this, [&]() -> uint32_t {
            // The read run is opened inside the content lock, and endRun is destroyed first on the
            // way out, so the run ends while the content is still locked, also when an exception
            // passes through.
            sbcBeginReadRun();
            struct EndRun {
                TkrServerBaseCursor& Cursor;
                ~EndRun() { Cursor.sbcEndReadRun(); }
            } endRun{*this};
            return sbcRecordGetBatch(aCutoffSize, aOptions, aStream, aMaxRecords, aForward);
        });
    });
}

uint32_t TkrServerBaseCursor::sbcRecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                                                TkrMemoryStream& aStream, int32_t aMaxRecords,
                                                bool aForward) {
    TkrCursorBatchSource source(*this);
    return sbcRecordGetBatchFrom(source, aCutoffSize, aOptions, aStream, aMaxRecords, aForward);
}

// Separate from sbcRecordGetBatch so that a derived cursor can supply records from a source other
// than the plain walk while the stream layout stays the same.
uint32_t TkrServerBaseCursor::sbcRecordGetBatchFrom(IkrRecordBatchSource& aSource, int32_t aCutoffSize,
                                                    TkrRecordGetBatchExOptions aOptions,
                                                    TkrMemoryStream& aStream, int32_t aMaxRecords,
                                                    bool aForward) {
    uint32_t bookmarkSize = 0;
    // The bookmark size is requested only when bookmarks are wanted. If that fails, the stream has
    // not been touched yet.
    if ((aOptions & (1u << gboBookmarks)) != 0)
        if (const uint32_t code = sbcGetBookmarkSize(bookmarkSize)) return code;
    return krRecordGetBatch(aSource, acGetTableDescriptor()->FieldsDescriptor(), aCutoffSize, aOptions,
                            aStream, aMaxRecords, aForward, bookmarkSize);
}

uint32_t TkrServerBaseCursor::RecordInsertBatch(TkrCustomMemoryStream& aStream) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return FramedPassing(*this, [&] { return sbcRecordInsertBatch(aStream); });
}

uint32_t TkrServerBaseCursor::CopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                          int32_t aMaxTransSize) {
    // The same as CopyRecordsEx with aCheckValFields switched on.
    return Framed(*this, [&] { return sbcCopyRecords(aDestCursor, aBlobCopyMode, aMaxTransSize, true); });
}

uint32_t TkrServerBaseCursor::CopyRecordsEx(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                            int32_t aMaxTransSize, bool aCheckValFields) {
    return Framed(*this,
                  [&] { return sbcCopyRecords(aDestCursor, aBlobCopyMode, aMaxTransSize, aCheckValFields); });
}

uint32_t TkrServerBaseCursor::DeleteRecords() {
    return Framed(*this, [&] { return sbcDeleteRecords(); });
}

uint32_t TkrServerBaseCursor::BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobCreate(aFieldNo, aBlobNr); });
}

uint32_t TkrServerBaseCursor::BlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                                 int64_t& aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobCreateWithData(aFieldNo, aLen, aBlob, aBlobNr); });
}

// Creating comes first because the write needs the new BLOB number. With aLen 0 nothing is written
// and aBlob is not looked at, so it may then be null.
uint32_t TkrServerBaseCursor::sbcBlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                                    int64_t& aBlobNr) {
    if (const uint32_t code = sbcBlobCreate(aFieldNo, aBlobNr)) return code;
    return aLen == 0 ? 0 : sbcBlobWrite(aFieldNo, aBlobNr, 0, aLen, aBlob);
}

uint32_t TkrServerBaseCursor::BlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName,
                                             int64_t& aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobCreateFile(aFieldNo, aFileName, aBlobNr); });
}

uint32_t TkrServerBaseCursor::BlobDelete(int32_t aFieldNo, int64_t aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobDelete(aFieldNo, aBlobNr); });
}

uint32_t TkrServerBaseCursor::BlobFree(int32_t aFieldNo, int64_t aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobFree(aFieldNo, aBlobNr); });
}

uint32_t TkrServerBaseCursor::BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                       os::Stream& aStream, bool aReadOrg) {
    // Reading a BLOB, its length or its modified state lets exceptions through to the caller,
    // while the BLOB operations that change data turn them into result codes.
    return FramedPassing(*this,
                         [&] { return sbcBlobRead(aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOrg); });
}

uint32_t TkrServerBaseCursor::BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                        const void* aBlob) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobWrite(aFieldNo, aBlobNr, aOffset, aLen, aBlob); });
}

uint32_t TkrServerBaseCursor::BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return Framed(*this, [&] { return sbcBlobTruncate(aFieldNo, aBlobNr, aBlobLength); });
}

uint32_t TkrServerBaseCursor::BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                            bool aReadOrg) {
    return FramedPassing(*this, [&] { return sbcBlobGetLength(aFieldNo, aBlobNr, aLength, aReadOrg); });
}

uint32_t TkrServerBaseCursor::BlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) {
    return FramedPassing(*this, [&] { return sbcBlobModified(aFieldNo, aBlobNr, aModified); });
}

uint32_t TkrServerBaseCursor::TableStreamGetList(os::StringList& aStreams) {
    return FramedPassing(*this, [&] { return sbcTableStreamGetList(aStreams, false); });
}

uint32_t TkrServerBaseCursor::TableStreamWrite(std::u16string_view aName, os::Stream& aStream) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return FramedPassing(*this, [&] { return sbcTableStreamWrite(aName, aStream, false); });
}

uint32_t TkrServerBaseCursor::TableStreamRead(std::u16string_view aName, os::Stream& aStream) {
    return FramedPassing(*this, [&] { return sbcTableStreamRead(aName, aStream, false); });
}

uint32_t TkrServerBaseCursor::TableStreamDelete(std::u16string_view aName) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return FramedPassing(*this, [&] { return sbcTableStreamDelete(aName, false); });
}

uint32_t TkrServerBaseCursor::TableIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) {
    aLockPresent = lpNotAtAll;
    return Framed(*this, [&] {
        aLockPresent = sbcTableIsLocked(aLockType);
        return 0u;
    });
}

uint32_t TkrServerBaseCursor::TableLockAcquire(TkrLockType aLockType) {
    return FramedPassing(*this, [&] { return sbcTableLockAcquire(aLockType); });
}

uint32_t TkrServerBaseCursor::TableLockRelease(TkrLockType aLockType, bool aAllLocks) {
    return FramedPassing(*this, [&] { return sbcTableLockRelease(aLockType, aAllLocks); });
}

uint32_t TkrServerBaseCursor::Duplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor) {
    // Cleared before the frame, so a failed call leaves null and not the caller's old pointer;
    // Adopt relies on this when it frees a cursor that came with an error.
    aNewCursor = nullptr;
    return FramedPassing(*this, [&] { return sbcDuplicate(aOpenMode, aNewCursor, false); });
}

uint32_t TkrServerBaseCursor::ChangePassword(std::u16string_view aNewPassword) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return FramedPassing(*this, [&] { return sbcChangePassword(aNewPassword); });
}

uint32_t TkrServerBaseCursor::GetRecordCount(uint32_t& aRecCount, bool aEstimate) {
    // Counts with rcoClientFilteredKeyCount, the same option that GetRecordCountAsync passes, so
    // both answer the same question.
    return Framed(*this, [&] { return sbcGetRecordCount(rcoClientFilteredKeyCount, aRecCount, aEstimate); });
}

uint32_t TkrServerBaseCursor::GetRecordCountAsync(TkrAbstractTaskInfo*& aTaskInfo) {
    return GetRecordCountExAsync(rcoClientFilteredKeyCount, aTaskInfo);
}

uint32_t TkrServerBaseCursor::GetRecordCountEx(TkrRecordCountOption aOption, uint32_t& aRecCount,
                                               bool aEstimate) {
    return Framed(*this, [&] { return sbcGetRecordCount(aOption, aRecCount, aEstimate); });
}

// --- Object and SQL cursor layers ---

void TkrServerBaseCursor::esoOptionChanged(std::u16string_view aName, std::u16string_view aValue) {
    // The base class sees each change first. The answer of krInsertOptionChanged is ignored,
    // because a name it does not know may belong to another layer.
    TkrSqlAbstractCursor::esoOptionChanged(aName, aValue);
    krInsertOptionChanged(sbcInsertOptions, aName, aValue);
}

// Cursors opened while the thread is in recovery stay hidden from the monitors; AfterConstruction
// uses the same test to leave out the handlers.
bool TkrServerBaseCursor::esoInformMonitors() { return !krThreadRecoveryOpen(); }

// Copies what is needed to read a field into a flat list, so GetFieldAsVariantSelf need not visit
// the descriptor for each value.
void TkrServerBaseCursor::sbcMakeFieldReads(const TkrFieldsDescriptor& aFields) {
    // Marked invalid first and valid again only after the loop. If an allocation fails halfway,
    // the next read rebuilds the list instead of using a partial one.
    sbcReadsOf = nullptr;
    sbcReads.clear();
    for (int32_t i = 0; i < aFields.FieldCount(); ++i) {
        const TkrFieldDescriptor& field = aFields.FieldDescriptor(i);
        sbcReads.push_back(TFieldRead{field.Offset(), field.Length(), field.Units(), field.DecPl(),
                                      field.Type(), field.UsedStorageCodePage(),
                                      krIsBlobFieldType(field.Type())});
    }
    sbcReadsOf = &aFields;
    sbcReadsNullsAt = aFields.LogRecLenAlign();
}

// Reads one field with the prepared list. The checks go in order: list up to date, arguments
// usable, field null, and then the value by its type.
os::Variant TkrServerBaseCursor::GetFieldAsVariantSelf(const uint8_t* aData, int32_t aField) {
    const TkrFieldsDescriptor& fields = acGetTableDescriptor()->FieldsDescriptor();
    // The address alone does not prove that the list still fits, since the same descriptor object
    // can change its fields. The aligned record length and the field count are compared too: a
    // table going from 5 to 6 fields is caught by the count even if the length stays equal.
    if (sbcReadsOf != &fields || sbcReadsNullsAt != fields.LogRecLenAlign() ||
        sbcReads.size() != static_cast<size_t>(fields.FieldCount()))
        sbcMakeFieldReads(fields);
    const std::vector<TFieldRead>& reads = sbcReads;
    // A BLOB is read through the cursor, a bad field number gets the general path's error.
    if (aData == nullptr || aField < 0 || static_cast<size_t>(aField) >= reads.size() ||
        reads[static_cast<size_t>(aField)].Blob)
        return TkrSqlAbstractCursor::GetFieldAsVariantSelf(aData, aField);
    // Tested before the value bytes are read, because what stands at the offset of a null field
    // has no meaning. The field number is known to be in range here.
    if (fields.IsRecordFieldNullFast(aField, aData)) return os::Variant::Null();
    const TFieldRead& read = reads[static_cast<size_t>(aField)];
    const uint8_t* value = aData + read.Offset;
    // The usual numbers are taken straight from their bytes.
    switch (read.Type) {
        case krtInt32:
            // The length is checked so that exactly the field's own bytes are loaded. A field of
            // this type with another length leaves the switch and takes the general conversion
            // below, and the same goes for the two cases that follow.
            if (read.Length == 4) return os::Variant::FromInt32(krLoadLE<int32_t>(value));
            break;
        case krtInt64:
            if (read.Length == 8) return os::Variant::FromInt64(krLoadLE<int64_t>(value));
            break;
        case krtDouble:
            if (read.Length == 8) return os::Variant::FromDouble(krLoadLE<double>(value));
            break;
        default:
            break;
    }
    return VariantFromNative(read.Type, read.CodePage, read.Units, read.DecPl, value, read.Length);
}

// Fills a cleared buffer with the client-side defaults. The base class clears first, since doing
// it later would wipe the defaults out again.
void TkrServerBaseCursor::RecordBufferClear(PkrByteArray aBuffer) {
    TkrSqlAbstractCursor::RecordBufferClear(aBuffer);
    if (aBuffer == nullptr) return;
    // A separate flag is needed because CreateFor may answer null. Testing the handler alone would
    // repeat the creation for each buffer of a table without client defaults.
    if (!sbcDefaultValueHandlerClientCreated) {
        sbcDefaultValueHandlerClientCreated = true;
        sbcDefaultValueHandlerClient = TkrDefaultValueHandler::CreateFor(
            acGetTableDescriptor()->FieldsDescriptor(), aaClient, sbcEngineCursor());
    }
    if (sbcDefaultValueHandlerClient) sbcDefaultValueHandlerClient->SetDefaultValuesInsert(aBuffer);
}

void TkrServerBaseCursor::sacSetDefault(PkrByteArray aRecordBuffer, int32_t aIndex) {
    // There is no handler on a cursor opened for recovery, nor after PrepareDestroy; the field is
    // then left unchanged.
    if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValue(aRecordBuffer, aIndex);
}

void TkrServerBaseCursor::sacSetDefaultsInsert(PkrByteArray aRecordBuffer) {
    if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesInsert(aRecordBuffer);
}

void TkrServerBaseCursor::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrSqlAbstractCursor::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"OpenMode", krOpenModeName(sbcOpenMode));
    aContainer.AddValue(u"IsReadOnly", sbcReadOnly.IsReadOnly);
    aContainer.AddValue(u"IsWriteOnly", sbcIsWriteOnly);
    aContainer.AddValue(u"IsResultSet", sbcIsResultSet);
    aContainer.AddValue(u"IsUnnamed", sbcIsUnnamed);
    aContainer.AddValue(u"UseNestedTransaction", sbcUseNestedTransaction);
    // A container is added only for a filter that exists, so its absence in the data shows that
    // none was set. Filters that are switched off are still listed.
    if (sbcFilter) sbcFilter->GetExceptionData(*aContainer.AddContainer(u"Filter"));
    if (sbcKeyFilter) sbcKeyFilter->GetExceptionData(*aContainer.AddContainer(u"KeyFilter"));
}

// --- Primitives of the base ---

TkrServerTableStats TkrServerBaseCursor::sbcGetStats() { return {}; }

// The answer of a cursor that does not override this: a result code whose message names the class,
// not an exception.
uint32_t TkrServerBaseCursor::sbcRenameField(int32_t, std::u16string_view) {
    return EkrBaseException::krSetMessage(
        DBIERR_NOTSUPPORTED, u"%s is not supported by %s",
        {std::u16string_view(u"sbcRenameField"), os::FormatArg(std::u16string(ClassName()))});
}

uint32_t TkrServerBaseCursor::sbcCheckTransactionState() {
    TkrBaseTransaction* transaction = GetActiveTrans();
    // Working outside a transaction is no error.
    if (transaction == nullptr) return 0;
    // A deadlock rolled every level back: only the client's rollback ends the transaction now.
    if (transaction->TransLevel() == nullptr) return DBIERR_DEADLOCK;
    // Reached only with a live level; the test above has to come first so that a deadlock is
    // reported as such.
    return transaction->CheckState();
}

// Builds the engine on the key's fields rather than the record's. Failure shows as an exception,
// so the code returned here is 0, and aKeyFilter must not be null.
uint32_t TkrServerBaseCursor::sbcKeyFilterAddCustom(TkrBaseFilterDescriptor* aKeyFilter,
                                                    TkrKeyFilterID& aKeyFilterID) {
    sbcKeyFilterAddCustomEngine(TkrBaseFilterEngine::CreateFor(*aKeyFilter, sbcGetKeyFieldsSource()),
                                aKeyFilterID);
    return 0;
}

namespace {

// A single engine, joined into a hub with the engines already there.
void AddFilterEngine(std::unique_ptr<TkrBaseFilterEngine>& aFilter,
                     std::unique_ptr<TkrBaseFilterEngine> aEngine, TkrFilterID& aFilterID) {
    // The id is read first, because the engine is moved away in each branch below. Adding A, B and
    // C in turn gives A alone, then a hub of A and B, then the same hub with C added.
    aFilterID = aEngine->FilterID();
    if (!aFilter) {
        aFilter = std::move(aEngine);
    } else if (auto* hub = dynamic_cast<TkrFilterEngineHub*>(aFilter.get())) {
        hub->AddFilter(std::move(aEngine));
    } else {
        // The hub is completed in a local variable before it is stored, since its constructor
        // takes the old engine out of aFilter.
        auto joined = std::make_unique<TkrFilterEngineHub>(std::move(aFilter), std::move(aEngine));
        aFilter = std::move(joined);
    }
}

}  // namespace

void TkrServerBaseCursor::sbcFilterAddCustom(std::unique_ptr<TkrBaseFilterEngine> aEngine,
                                             TkrFilterID& aFilterID) {
    AddFilterEngine(sbcFilter, std::move(aEngine), aFilterID);
}

void TkrServerBaseCursor::sbcKeyFilterAddCustomEngine(std::unique_ptr<TkrBaseFilterEngine> aEngine,
                                                      TkrKeyFilterID& aKeyFilterID) {
    AddFilterEngine(sbcKeyFilter, std::move(aEngine), aKeyFilterID);
}

uint32_t TkrServerBaseCursor::sbcKeyFilterDeactivate(TkrKeyFilterID aKeyFilterID) {
    return sbcKeyFilter ? sbcKeyFilter->DeactivateFilter(aKeyFilterID) : DBIERR_NOSUCHFILTER;
}

void TkrServerBaseCursor::sbcRequestClose() {
    // A cursor that is already being destroyed needs no further request to close.
    if (Destroying()) return;
    // This reference of its own keeps the handler alive during the call, even if the cursor is
    // freed by it and gives up the reference it holds.
    Ref<IkrRequestCloseHandler> handler = sbcGetOnRequestClose();
    if (!handler) return;
    // The handler may free this cursor: the guard tells outer watchers, and nothing is touched afterwards.
    TkrDestroyGuard guard(*this);
    handler->RequestClose(this);
}

// Stops the walk at the first record that matches. A missing cookie or a missing filter accepts
// the first record offered.
TkrRecordIteratorResult TkrServerBaseCursor::sbcSetToFilterRecIterator(void* aCookie, int64_t,
                                                                       const uint8_t* aRecord) {
    const auto* cookie = static_cast<const TkrSetToFilterCookie*>(aCookie);
    if (cookie == nullptr || cookie->Filter == nullptr || cookie->Filter->MatchesBuffer(aRecord))
        return rirStop;
    return rirContinue;
}

// Lets the walk pass over keys that the key filter rejects. It does not end the search itself;
// without a cookie or a key filter it lets each key through.
TkrKeyIteratorResult TkrServerBaseCursor::sbcSetToFilterKeyIterator(void* aCookie, int64_t,
                                                                    const uint8_t* aKey) {
    const auto* cookie = static_cast<const TkrSetToFilterCookie*>(aCookie);
    if (cookie != nullptr && cookie->KeyFilter != nullptr && !cookie->KeyFilter->MatchesBuffer(aKey))
        return kirSkipKey;
    return kirContinue;
}

// Uses the reason recorded on this cursor, which is empty afterwards, so calling this twice for
// one failure gives the second message no reason.
uint32_t TkrServerBaseCursor::sbcLockFailureError(uint32_t aCode) {
    return krLockFailureError(sbcLockFailureReason, aCode, acGetFullName());
}

}  // namespace kr
