// The cursor family (0x301 to 0x3FF): positioning, bookmarks, record numbers, single records with their
// read-back in multipart replies, locks, auto-increment values, indexes, keys and ranges, duplicate,
// password change and the members of every family.
//
// Record buffers: the cursor reads and writes its whole record (the table's record length). A request
// whose RecordSize is not 0 but smaller than that is refused with 9986 before the cursor is called, so
// the cursor never writes past the reply buffer nor reads past the request.
#include <cstring>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/foundation/errors.h"
#include "engine/remoting/family_members.h"

namespace kr {

namespace {

using H = TkrServerCommandHandler;
using Cursor = TkrAbstractCursor;

// Ids for the extra parts of multipart replies. They equal the ids under which GetBookmark,
// RecordGet and SetToBegin are registered below, so a part is labelled like the answer to the
// separate request it replaces; change them only together with the table.
inline constexpr TkrMsgID kBookmarkMsg = 0x311;
inline constexpr TkrMsgID kRecordGetMsg = 0x321;
inline constexpr TkrMsgID kSetToBeginMsg = 0x301;

// For the log only. The routines refuse lock types above krltWriteLock before they ask for a name,
// so the bounds test just keeps the array access valid for any byte.
std::u16string LockTypeName(uint8_t aType) {
    static const char16_t* const kNames[] = {u"krltNoLock", u"krltReadLock", u"krltWriteLock"};
    return aType < 3 ? std::u16string(kNames[aType]) : std::u16string(u"?");
}

using CursorLog = TkrObjectLog<krCursorFamily>;

// Refuses (9986) a record size the cursor's record does not fit in.
void CheckRecordSize(Cursor& aCursor, uint32_t aRecordSize) {
    // Size 0 means that the client wants no record back, and the reading routines then pass
    // nullptr to the cursor. With a record length of 120, a size of 100 is refused while 120 and
    // 200 pass. The length is known only from the cursor, so this runs inside the cursor step and
    // not while the body is parsed.
    if (aRecordSize == 0) return;
    const int32_t length = aCursor.acGetTableDescriptor()->FieldsDescriptor().RecordLength();
    if (length < 0 || aRecordSize < static_cast<uint32_t>(length)) krBadRequestBody();
}

// A multipart reply: parts of [uint32 id, uint32 length incl. 12, uint32 code, data] in one buffer.
class MultipartReply {
  public:
    // The buffer gets its full size here and is not grown later, so pointers returned by Open stay
    // valid while further parts are added. aCapacity must therefore cover the data of all parts
    // plus 12 bytes of header for each.
    explicit MultipartReply(size_t aCapacity) : fBytes(aCapacity, 0) {}
    // Room for a part of aDataLength bytes (zeroed); the header is written by Close.
    uint8_t* Open(size_t aDataLength) {
        // Only one part is open at a time: the next Open overwrites the start and length that
        // Close needs. Parts of 100 and 16 bytes have their headers at 0 and 112 and their data at
        // 12 and 124, which makes 140 bytes in use.
        fPartStart = fUsed;
        fPartLength = aDataLength;
        fUsed += 12 + aDataLength;
        return fBytes.data() + fPartStart + 12;
    }
    // Writes the open part's header; the data of a failed step is zeroed.
    void Close(TkrMsgID aMsgID, uint32_t aCode) {
        uint8_t* part = fBytes.data() + fPartStart;
        krPutLE32(part, aMsgID);
        krPutLE32(part + 4, static_cast<uint32_t>(12 + fPartLength));
        krPutLE32(part + 8, aCode);
        // A failed call may have filled the data partly. The part keeps its announced length, so a
        // reader that steps from header to header still finds the next one.
        if (aCode != 0) std::memset(part + 12, 0, fPartLength);
    }
    // The envelope itself goes out with code 0; success or failure of a step is found only in the
    // code of its part.
    void Send() { TkrBaseTransport::Reply(krMultipartMsgID, 0, fBytes.data(), static_cast<uint32_t>(fUsed)); }
    static constexpr TkrMsgID krMultipartMsgID = 255;

  private:
    std::vector<uint8_t> fBytes;
    size_t fUsed = 0, fPartStart = 0, fPartLength = 0;
};

// --- Positioning, bookmarks, record numbers ---

template <uint32_t (Cursor::*Operation)()>
void Simple(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName) {
    // The body is read before the log object exists, so a short body raises before anything is
    // logged or a cursor is looked up. The operation is a template argument, which lets one
    // routine serve all parameterless cursor calls.
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, aName, aMessage, id);
    // krCallCursor hands back one code for both outcomes, the failed lookup of the id and the
    // result of the lambda, so the reply needs no separate branch.
    krReplyEmpty(aMessage,
                 krCallCursor(aMessage, log, id, [](Cursor& aCursor) { return (aCursor.*Operation)(); }));
}

// The message table takes plain functions of handler and message; these wrappers bind the cursor
// method and the logged name to that signature.
void SetToBegin(H& h, const TkrDataMessage& m) { Simple<&Cursor::SetToBegin>(h, m, u"CursorSetToBegin"); }
void SetToEnd(H& h, const TkrDataMessage& m) { Simple<&Cursor::SetToEnd>(h, m, u"CursorSetToEnd"); }
void RangeReset(H& h, const TkrDataMessage& m) { Simple<&Cursor::RangeReset>(h, m, u"CursorRangeReset"); }

void SetToCursor(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0), sourceID = body.U32(4);
    CursorLog log(aHandler, u"CursorSetToCursor", aMessage, id);
    log.Hex(u"SourceID", sourceID);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     // The source is looked up in the session of the request, so a cursor id of
                     // another session is not accepted. When the lookup fails its code becomes the
                     // result and the target cursor is not called.
                     Cursor* source = nullptr;
                     const uint32_t found =
                         TkrAbstractServerObject::LookupByID(aMessage.dmSessionID, sourceID, source);
                     return found != 0 ? found : aCursor.SetToCursor(source);
                 }));
}

void GetBookmark(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0), size = body.U32(4);
    // The size is a 32-bit number chosen by the client; it is limited before the vector below is
    // allocated, otherwise one small request could ask for up to 4 GB.
    if (size > krMaxBookmarkSize) krBadRequestBody();
    CursorLog log(aHandler, u"CursorGetBookmark", aMessage, id);
    log.Int(u"BMSize", size);
    std::vector<uint8_t> bookmark(size, 0);
    // The code alone cannot tell an unknown cursor from a cursor that failed. The first gets an
    // empty body, the second a zeroed body of the requested size, and this flag, set once the
    // lambda runs, separates them.
    bool found = false;
    const uint32_t result = krCursorStep(
        aMessage, log, id,
        [&](Cursor& aCursor) {
            found = true;
            return aCursor.GetBookmark(bookmark.data(), size);
        },
        [&](Cursor& aCursor) { log.Bookmark(bookmark.data(), size, &aCursor); });
    if (!found) return krReplyEmpty(aMessage, result);
    // Whatever a failed call left in the buffer is wiped before the buffer is sent.
    if (result != 0) std::fill(bookmark.begin(), bookmark.end(), 0);
    TkrBaseTransport::Reply(aMessage.dmMsg, result, bookmark.data(), size);
}

void CompareBookmarks(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[1] = {};
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const int32_t size = body.Int();
    // One size field covers both bookmarks. The two declarators are evaluated from left to right,
    // which matches their order in the body; passing both Block calls as arguments of one function
    // would lose that order.
    std::vector<uint8_t> first = body.Block(size), second = body.Block(size);
    CursorLog log(aHandler, u"CursorCompareBookmarks", aMessage, id);
    log.Int(u"BMSize", size);
    TkrValueRelationship relation = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        // Dumped inside the call because decoding needs the live cursor, and before the comparison
        // so that the inputs are in the log even if it fails.
        log.Bookmark(first.data(), size, &aCursor);
        log.Bookmark(second.data(), size, &aCursor);
        return aCursor.CompareBookmarks(first.data(), second.data(), static_cast<uint32_t>(size), relation);
    });
    if (result == 0) {
        // The relation travels as one byte, so a value of -1 goes out as 255 and the receiver has
        // to read the byte as signed.
        reply[0] = static_cast<uint8_t>(relation);
        log.ResultInt(u"CompRslt", relation);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void SetToBookmark(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const int32_t size = body.Int();
    std::vector<uint8_t> bookmark = body.Block(size);
    CursorLog log(aHandler, u"CursorSetToBookmark", aMessage, id);
    log.Int(u"BMSize", size);
    // The dump comes before the move, so the log shows which bookmark was asked for even when the
    // cursor rejects it.
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     log.Bookmark(bookmark.data(), size, &aCursor);
                     return aCursor.SetToBookmark(bookmark.data(), static_cast<uint32_t>(size));
                 }));
}

void RecNoGet(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    const TkrFixedBody body(aMessage, 5);
    const uint32_t id = body.U32(0);
    const bool flip = body.Bool(4);
    CursorLog log(aHandler, u"CursorRecNoGet", aMessage, id);
    uint32_t recNo = 0;
    const uint32_t result =
        krCallCursor(aMessage, log, id, [&](Cursor& aCursor) { return aCursor.RecNoGet(recNo, flip); });
    // The reply stays four zero bytes when the call fails. Its length does not depend on the
    // outcome, and a value the cursor may have set before failing does not reach the client.
    if (result == 0) {
        krPutLE32(reply, recNo);
        log.ResultInt(u"RecNo", recNo);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void RecNoSet(H& aHandler, const TkrDataMessage& aMessage) {
    // The nine bytes are the cursor id (0 to 3), the record number (4 to 7) and the flip flag (8).
    const TkrFixedBody body(aMessage, 9);
    const uint32_t id = body.U32(0), recNo = body.U32(4);
    const bool flip = body.Bool(8);
    CursorLog log(aHandler, u"CursorRecNoSet", aMessage, id);
    log.Int(u"RecNo", recNo);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id,
                                        [&](Cursor& aCursor) { return aCursor.RecNoSet(recNo, flip); }));
}

// --- Single records ---

// Reads a record into part 1 and, when aBookmarkSize is not 0, the bookmark into part 2 (multipart);
// aRead(cursor, record buffer or nullptr) is the read. With aDumps the log shows what was read.
template <class Read>
void RecordWithBookmark(const TkrDataMessage& aMessage, TkrRequestLog& aLog, uint32_t aID,
                        uint32_t aRecordSize, uint32_t aBookmarkSize, bool aDumps, Read&& aRead) {
    if (aBookmarkSize > krMaxBookmarkSize) krBadRequestBody();
    // 24 is the room for two part headers. With a record of 100 bytes and a bookmark of 16 the
    // buffer has 140 bytes: part 1 fills 0 to 111 and part 2 fills 112 to 139.
    MultipartReply reply(aRecordSize + aBookmarkSize + 24);
    // The record is read straight into its place in the multipart buffer, even when no bookmark is
    // wanted. In that case just the data behind the header is sent and the header is never
    // written.
    uint8_t* record = reply.Open(aRecordSize);
    const uint32_t result = krCursorStep(
        aMessage, aLog, aID,
        [&](Cursor& aCursor) {
            // Must come before the read: the cursor writes its whole record, whatever size the
            // client announced.
            CheckRecordSize(aCursor, aRecordSize);
            return aRead(aCursor, aRecordSize != 0 ? record : nullptr);
        },
        [&](Cursor& aCursor) {
            if (aDumps) aLog.Record(record, aRecordSize, &aCursor);
        });
    // A failed read is answered as a plain reply with an empty body, even if a bookmark was
    // requested, so a client has to be ready for both forms.
    if (result != 0) return krReplyEmpty(aMessage, result);
    if (aBookmarkSize == 0) return TkrBaseTransport::Reply(aMessage.dmMsg, 0, record, aRecordSize);
    reply.Close(aMessage.dmMsg, 0);
    aLog.Note(u"CursorGetBookmark (multipart)");
    uint8_t* bookmark = reply.Open(aBookmarkSize);
    // The cursor is looked up again by its id for this second step. It has to follow the read,
    // since the bookmark describes the position the read has moved to.
    const uint32_t bookmarkResult = krCursorStep(
        aMessage, aLog, aID, [&](Cursor& aCursor) { return aCursor.GetBookmark(bookmark, aBookmarkSize); },
        [&](Cursor& aCursor) {
            if (aDumps) aLog.Bookmark(bookmark, aBookmarkSize, &aCursor);
        });
    // A bookmark that fails only marks its own part; the record in part 1 has been read and is
    // still delivered with code 0.
    reply.Close(kBookmarkMsg, bookmarkResult);
    reply.Send();
}

template <uint32_t (Cursor::*Operation)(TkrLockType, PkrByteArray)>
void RecordGetAny(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName) {
    const TkrFixedBody body(aMessage, 9);
    const uint32_t id = body.U32(0);
    const uint8_t lockType = body.U8(4);
    // 16-bit sizes, low byte first: the bytes 0x2C and 0x01 give 300. Neither size can therefore
    // exceed 65535, which bounds the buffer allocated for the reply.
    const uint32_t recordSize = body.U8(5) | uint32_t{body.U8(6)} << 8;
    const uint32_t bookmarkSize = body.U8(7) | uint32_t{body.U8(8)} << 8;
    // Checked while it is still a plain byte, before the value is cast to the enumeration and
    // handed to the cursor.
    if (lockType > krltWriteLock) krBadRequestBody();
    CursorLog log(aHandler, aName, aMessage, id);
    log.Str(u"LockType", LockTypeName(lockType));
    log.Int(u"RecordSize", recordSize);
    log.Int(u"BookmkSize", bookmarkSize);
    RecordWithBookmark(aMessage, log, id, recordSize, bookmarkSize, true,
                       [&](Cursor& aCursor, uint8_t* aRecord) {
                           return (aCursor.*Operation)(static_cast<TkrLockType>(lockType), aRecord);
                       });
}

void RecordGet(H& h, const TkrDataMessage& m) { RecordGetAny<&Cursor::RecordGet>(h, m, u"CursorRecordGet"); }
void RecordGetNext(H& h, const TkrDataMessage& m) {
    RecordGetAny<&Cursor::RecordGetNext>(h, m, u"CursorRecordGetNext");
}
void RecordGetPrior(H& h, const TkrDataMessage& m) {
    RecordGetAny<&Cursor::RecordGetPrior>(h, m, u"CursorRecordGetPrior");
}

// Insert and modify: the change, then three parts (the change, the record as stored, its bookmark).
void RecordChange(H& aHandler, const TkrDataMessage& aMessage, bool aInsert) {
    // Tagged values have no offsets, so the order of the reads is the layout of the message:
    // cursor id, lock type or release flag, record size, record, bookmark size.
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    int32_t lockType = 0;
    bool releaseLock = false;
    // The second field depends on the message: insert sends a lock type as an integer, modify
    // sends a flag. Reading the wrong kind would fail on its tag.
    if (aInsert)
        lockType = body.Int();
    else
        releaseLock = body.Bool();
    const int32_t recordSize = body.Int();
    std::vector<uint8_t> record = body.Block(recordSize);
    const int32_t bookmarkSize = body.Int();
    // The sign of bookmarkSize is tested before the cast, since a negative number would turn into
    // a huge unsigned one. Record size 0 is refused here because CheckRecordSize lets it pass, and
    // a change cannot do without a record.
    if (lockType < krltNoLock || lockType > krltWriteLock || bookmarkSize < 0 ||
        static_cast<uint32_t>(bookmarkSize) > krMaxBookmarkSize || recordSize == 0)
        krBadRequestBody();
    CursorLog log(aHandler, aInsert ? u"CursorRecordInsert" : u"CursorRecordModify", aMessage, id);
    if (aInsert)
        log.Str(u"LockType", LockTypeName(static_cast<uint8_t>(lockType)));
    else
        log.Bool(u"ReleaseLck", releaseLock);
    log.Int(u"RecSize", recordSize);
    log.Int(u"BMSize", bookmarkSize);
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        log.Record(record.data(), recordSize, &aCursor);
        // Protects both directions: the cursor reads a whole record from the request now and
        // writes a whole one into the read-back buffer of the same size later.
        CheckRecordSize(aCursor, static_cast<uint32_t>(recordSize));
        return aInsert ? aCursor.RecordInsert(static_cast<TkrLockType>(lockType), record.data())
                       : aCursor.RecordModify(record.data(), releaseLock);
    });
    // Only a failed change gives an empty plain reply. From here on the change has been made, so
    // later failures are reported in their parts and do not turn the whole request into an error.
    if (result != 0) return krReplyEmpty(aMessage, result);
    // 36 is the room for three headers. A record of 100 bytes and a bookmark of 16 give 152 bytes,
    // with the headers at 0, 12 and 124.
    MultipartReply reply(static_cast<size_t>(recordSize) + static_cast<size_t>(bookmarkSize) + 36);
    // The part of the change itself has no data, just its header with code 0, and is therefore 12
    // bytes long.
    reply.Open(0);
    reply.Close(aMessage.dmMsg, 0);
    log.Note(u"CursorRecordGet (multipart)");
    uint8_t* stored = reply.Open(static_cast<size_t>(recordSize));
    // The record is read back from the cursor instead of echoing the request, so the client gets
    // what the table now holds. krltNoLock keeps this extra read from asking for a lock the client
    // did not request.
    const uint32_t readResult = krCursorStep(
        aMessage, log, id, [&](Cursor& aCursor) { return aCursor.RecordGet(krltNoLock, stored); },
        [&](Cursor& aCursor) { log.Record(stored, recordSize, &aCursor); });
    reply.Close(kRecordGetMsg, readResult);
    log.Note(u"CursorGetBookmark (multipart)");
    uint8_t* bookmark = reply.Open(static_cast<size_t>(bookmarkSize));
    const uint32_t bookmarkResult = krCursorStep(
        aMessage, log, id,
        [&](Cursor& aCursor) { return aCursor.GetBookmark(bookmark, static_cast<uint32_t>(bookmarkSize)); },
        [&](Cursor& aCursor) { log.Bookmark(bookmark, bookmarkSize, &aCursor); });
    reply.Close(kBookmarkMsg, bookmarkResult);
    reply.Send();
}

void RecordInsert(H& h, const TkrDataMessage& m) { RecordChange(h, m, true); }
void RecordModify(H& h, const TkrDataMessage& m) { RecordChange(h, m, false); }

void RecordDelete(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 6);
    const uint32_t id = body.U32(0);
    // Low byte first, as in the record reads. The 16-bit field limits the buffer below to 65535
    // bytes.
    const uint32_t recordSize = body.U8(4) | uint32_t{body.U8(5)} << 8;
    CursorLog log(aHandler, u"CursorRecordDelete", aMessage, id);
    log.Int(u"RecordSize", recordSize);
    std::vector<uint8_t> record(recordSize, 0);
    // Same distinction as in GetBookmark: an empty body for an unknown cursor, a zeroed one of
    // recordSize bytes for a delete that failed.
    bool found = false;
    const uint32_t result = krCursorStep(
        aMessage, log, id,
        [&](Cursor& aCursor) {
            found = true;
            CheckRecordSize(aCursor, recordSize);
            // nullptr tells the cursor that the deleted record is not wanted; otherwise the buffer
            // is filled with it and becomes the reply.
            return aCursor.RecordDelete(recordSize != 0 ? record.data() : nullptr);
        },
        [&](Cursor& aCursor) {
            if (recordSize != 0) log.Record(record.data(), recordSize, &aCursor);
        });
    if (!found) return krReplyEmpty(aMessage, result);
    if (result != 0) std::fill(record.begin(), record.end(), 0);
    TkrBaseTransport::Reply(aMessage.dmMsg, result, record.data(), recordSize);
}

// --- Locks and auto-increment values ---

template <uint32_t (Cursor::*Operation)(TkrLockType, TkrLockPresent&)>
void IsLocked(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName) {
    uint8_t reply[1] = {};
    const TkrFixedBody body(aMessage, 5);
    const uint32_t id = body.U32(0);
    const uint8_t lockType = body.U8(4);
    if (lockType > krltWriteLock) krBadRequestBody();
    CursorLog log(aHandler, aName, aMessage, id);
    log.Str(u"LockType", LockTypeName(lockType));
    // Starts as lpNotAtAll, but the value is used only after success; on failure the byte in the
    // reply stays 0 and the error code has to be looked at first.
    TkrLockPresent present = lpNotAtAll;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        return (aCursor.*Operation)(static_cast<TkrLockType>(lockType), present);
    });
    if (result == 0) {
        reply[0] = present;
        static const char16_t* const kNames[] = {u"lpNotAtAll", u"lpYesByUs", u"lpYesByAnother"};
        // The byte is sent as the cursor gave it; only the logged name falls back to a question
        // mark for a value outside the three known ones.
        log.ResultStr(u"LockPrsnt", present < 3 ? kNames[present] : u"?");
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void RecordIsLocked(H& h, const TkrDataMessage& m) {
    IsLocked<&Cursor::RecordIsLocked>(h, m, u"CursorRecordIsLocked");
}
void TableIsLocked(H& h, const TkrDataMessage& m) {
    IsLocked<&Cursor::TableIsLocked>(h, m, u"CursorTableIsLocked");
}

void RecordLockRelease(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 5);
    const uint32_t id = body.U32(0);
    const bool all = body.Bool(4);
    CursorLog log(aHandler, u"CursorRecordLockRelease", aMessage, id);
    log.Bool(u"AllLocks", all);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id,
                                        [&](Cursor& aCursor) { return aCursor.RecordLockRelease(all); }));
}

void TableLockAcquire(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 5);
    const uint32_t id = body.U32(0);
    const uint8_t lockType = body.U8(4);
    if (lockType > krltWriteLock) krBadRequestBody();
    CursorLog log(aHandler, u"CursorTableLockAcquire", aMessage, id);
    log.Str(u"LockType", LockTypeName(lockType));
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     return aCursor.TableLockAcquire(static_cast<TkrLockType>(lockType));
                 }));
}

void TableLockRelease(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 6);
    const uint32_t id = body.U32(0);
    const uint8_t lockType = body.U8(4);
    const bool all = body.Bool(5);
    // Tested after all fields are read and before the log is opened, so a refused request leaves
    // no header block and does not reach the cursor.
    if (lockType > krltWriteLock) krBadRequestBody();
    CursorLog log(aHandler, u"CursorTableLockRelease", aMessage, id);
    log.Str(u"LockType", LockTypeName(lockType));
    log.Bool(u"AllLocks", all);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     return aCursor.TableLockRelease(static_cast<TkrLockType>(lockType), all);
                 }));
}

void AutoIncGet(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, u"CursorAutoIncGet", aMessage, id);
    uint32_t value = 0;
    const uint32_t result =
        krCallCursor(aMessage, log, id, [&](Cursor& aCursor) { return aCursor.AutoIncGet(value); });
    // Value and log line are written only on success. A failed call is answered with four zero
    // bytes, which must not be taken for an auto-increment value of 0.
    if (result == 0) {
        krPutLE32(reply, value);
        log.ResultInt(u"AutoInc", value);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void AutoIncSet(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0), value = body.U32(4);
    CursorLog log(aHandler, u"CursorAutoIncSet", aMessage, id);
    log.Int(u"AutoInc", value);
    krReplyEmpty(aMessage,
                 krCallCursor(aMessage, log, id, [&](Cursor& aCursor) { return aCursor.AutoIncSet(value); }));
}

// --- Indexes, keys, ranges ---

uint32_t SwitchIndex(Cursor& aCursor, const std::u16string& aName, int32_t aIndexID, bool aPosnOnRec,
                     int32_t& aNewID) {
    // The index may be chosen by name or by id, so the id is asked from the cursor after the
    // switch instead of being copied from the request. GetIndexID is called only if the switch
    // succeeded, and the first failing step supplies the code.
    uint32_t result = aCursor.SwitchToIndex(aName, aIndexID, aPosnOnRec);
    if (result == 0) result = aCursor.GetIndexID(aNewID);
    return result;
}

void SwitchToIndex(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    // 265 bytes: cursor id at 0, the name as a short string field of 256 bytes at 4, index id at
    // 260 and the flag at 264.
    const TkrFixedBody body(aMessage, 265);
    const uint32_t id = body.U32(0);
    const std::u16string name = body.SStr(4);
    const int32_t indexID = body.I32(260);
    const bool posnOnRec = body.Bool(264);
    CursorLog log(aHandler, u"CursorSwitchToIndex", aMessage, id);
    log.Str(u"IndexName", name);
    log.Int(u"IndexID", indexID);
    log.Bool(u"PosnOnRec", posnOnRec);
    int32_t newID = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        return SwitchIndex(aCursor, name, indexID, posnOnRec, newID);
    });
    if (result == 0) {
        krPutLE32(reply, static_cast<uint32_t>(newID));
        log.ResultInt(u"IndexID", newID);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void SwitchToIndex3(H& aHandler, const TkrDataMessage& aMessage) {
    // Same operation as SwitchToIndex with a tagged body, so the name is not tied to the 256-byte
    // field and the new id goes back as a tagged integer.
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str();
    const int32_t indexID = body.Int();
    const bool posnOnRec = body.Bool();
    CursorLog log(aHandler, u"CursorSwitchToIndex3", aMessage, id);
    log.Str(u"IndexName", name);
    log.Int(u"IndexID", indexID);
    log.Bool(u"PosnOnRec", posnOnRec);
    int32_t newID = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        return SwitchIndex(aCursor, name, indexID, posnOnRec, newID);
    });
    if (result == 0) log.ResultInt(u"IndexID", newID);
    krReplyStream(aMessage, result, [&](TkrWriter& aWriter) { aWriter.WriteInteger(newID); });
}

void GetIndexID(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[4] = {};
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, u"CursorGetIndexID", aMessage, id);
    int32_t indexID = 0;
    const uint32_t result =
        krCallCursor(aMessage, log, id, [&](Cursor& aCursor) { return aCursor.GetIndexID(indexID); });
    if (result == 0) {
        krPutLE32(reply, static_cast<uint32_t>(indexID));
        log.ResultInt(u"IndexID", indexID);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// A key of aLength bytes at aOffset (nullptr for none); a negative or overlong length is refused.
const uint8_t* KeyAt(const TkrFixedBody& aBody, size_t aOffset, int32_t aLength) {
    // The sign has to be tested before the cast to size_t, which would turn -1 into the largest
    // possible length.
    if (aLength < 0) krBadRequestBody();
    // The pointer refers to the request body itself, so it is valid only as long as the message;
    // PaddedKey makes the copy that is given to the cursor.
    const uint8_t* key = aBody.Bytes(aOffset, static_cast<size_t>(aLength));
    return aLength > 0 ? key : nullptr;
}

// A key that runs from aOffset to the end of the body: its bytes copied, since the cursor reads a whole
// key of the index's length (a short tail is padded with zeros up to the record or key length).
std::vector<uint8_t> KeyTail(const TkrFixedBody& aBody, size_t aOffset, Cursor& aCursor) {
    // aOffset must not be beyond the end of the body, or the subtraction wraps around. The callers
    // ensure this by requiring at least that many bytes (14 and 19) when they construct the body.
    const size_t length = aBody.Size() - aOffset;
    const auto record =
        static_cast<size_t>(aCursor.acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    // The longer of the two sizes wins: with a record length of 100, a tail of 6 bytes gives a
    // buffer of 108 with zeros from byte 6 on, and a tail of 150 gives 150. The result is never
    // empty, so the cursor gets a valid pointer even if the request ends right at aOffset.
    std::vector<uint8_t> key(std::max(length, record + 8), 0);
    std::memcpy(key.data(), aBody.Bytes(aOffset, length), length);
    return key;
}

void SetToKey(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 14);
    const uint32_t id = body.U32(0);
    const int32_t fieldCount = body.I32(4), partialLen = body.I32(8);
    const uint8_t action = body.U8(12);
    const bool direct = body.Bool(13);
    if (action > skaAnySmaller) krBadRequestBody();
    CursorLog log(aHandler, u"CursorSetToKey", aMessage, id);
    log.Int(u"Action", action);
    log.Int(u"FldCount", fieldCount);
    log.Int(u"PartLen", partialLen);
    log.Bool(u"DirectKey", direct);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     // Built inside the call because the padding depends on the record length of
                     // the cursor. The vector lives until the lambda returns, which covers the
                     // whole cursor call.
                     std::vector<uint8_t> key = KeyTail(body, 14, aCursor);
                     return aCursor.SetToKey(static_cast<TkrSearchKeyAction>(action), fieldCount, partialLen,
                                             direct, key.data());
                 }));
}

void RecordGetForKey(H& aHandler, const TkrDataMessage& aMessage) {
    // 19 bytes come before the key: id, field count and partial length (0 to 11), two flags (12,
    // 13), two 16-bit sizes (14 to 17) and the direct flag (18). The key takes whatever follows
    // and has no length field.
    const TkrFixedBody body(aMessage, 19);
    const uint32_t id = body.U32(0);
    const int32_t fieldCount = body.I32(4), partialLen = body.I32(8);
    const bool matchFirst = body.Bool(12), firstCall = body.Bool(13);
    const uint32_t recordSize = body.U8(14) | uint32_t{body.U8(15)} << 8;
    const uint32_t bookmarkSize = body.U8(16) | uint32_t{body.U8(17)} << 8;
    const bool direct = body.Bool(18);
    CursorLog log(aHandler, u"CursorRecordGetForKey", aMessage, id);
    log.Int(u"FldCount", fieldCount);
    log.Int(u"PartLen", partialLen);
    log.Bool(u"MatchFirst", matchFirst);
    log.Bool(u"FirstCall", firstCall);
    log.Int(u"RecordSize", recordSize);
    log.Int(u"BookmkSize", bookmarkSize);
    log.Bool(u"DirectKey", direct);
    // Dumps are switched off with false, so the log names the sizes and the outcome but not the
    // contents of record and bookmark. The size checks and the multipart form are those of the
    // other record reads.
    RecordWithBookmark(aMessage, log, id, recordSize, bookmarkSize, false,
                       [&](Cursor& aCursor, uint8_t* aRecord) {
                           std::vector<uint8_t> key = KeyTail(body, 19, aCursor);
                           return aCursor.RecordGetForKey(fieldCount, partialLen, direct, key.data(), aRecord,
                                                          matchFirst, firstCall);
                       });
}

// Copies a key given with its length (none for 0) into a buffer the cursor may read a whole key from.
std::vector<uint8_t> PaddedKey(const uint8_t* aKey, int32_t aLength, Cursor& aCursor) {
    // An empty vector stands for no key, and the callers turn it into nullptr. That keeps a
    // missing key apart from a key of zeros, which KeyTail cannot do.
    if (aKey == nullptr) return {};
    const auto record =
        static_cast<size_t>(aCursor.acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    std::vector<uint8_t> key(std::max(static_cast<size_t>(aLength), record + 8), 0);
    std::memcpy(key.data(), aKey, static_cast<size_t>(aLength));
    return key;
}

void RangeSet(H& aHandler, const TkrDataMessage& aMessage) {
    // The id is followed by two descriptors of 14 bytes at 4 and 18 (field count, partial length,
    // key length, inclusive flag, direct flag), then by the bytes of both keys.
    const TkrFixedBody body(aMessage, 32);
    const uint32_t id = body.U32(0);
    const int32_t fieldCount1 = body.I32(4), partialLen1 = body.I32(8), keyLen1 = body.I32(12);
    const bool incl1 = body.Bool(16), direct1 = body.Bool(17);
    const int32_t fieldCount2 = body.I32(18), partialLen2 = body.I32(22), keyLen2 = body.I32(26);
    const bool incl2 = body.Bool(30), direct2 = body.Bool(31);
    const uint8_t* key1 = KeyAt(body, 32, keyLen1);
    // The second key starts where the first ends: with keyLen1 = 10 it is at 42. The KeyAt call
    // above has already refused a negative keyLen1, so the cast is well defined; keep the two
    // lines in this order.
    const uint8_t* key2 = KeyAt(body, 32 + static_cast<size_t>(keyLen1), keyLen2);
    CursorLog log(aHandler, u"CursorRangeSet", aMessage, id);
    log.Int(u"FldCount1", fieldCount1);
    log.Int(u"PartLen1", partialLen1);
    log.Int(u"KeyLen1", keyLen1);
    log.Bool(u"KeyIncl1", incl1);
    log.Bool(u"DirectKey1", direct1);
    log.Int(u"FldCount2", fieldCount2);
    log.Int(u"PartLen2", partialLen2);
    log.Int(u"KeyLen2", keyLen2);
    log.Bool(u"KeyIncl2", incl2);
    log.Bool(u"DirectKey2", direct2);
    // Two headers of 12 bytes and no data. Unlike the record routines this one sends the multipart
    // form even when the range could not be set.
    MultipartReply reply(24);
    bool found = false;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        found = true;
        // Both copies are made here because the padding needs the cursor, and they have to outlive
        // the RangeSet call that receives their pointers.
        std::vector<uint8_t> start = PaddedKey(key1, keyLen1, aCursor),
                             end = PaddedKey(key2, keyLen2, aCursor);
        return aCursor.RangeSet(fieldCount1, partialLen1, direct1, start.empty() ? nullptr : start.data(),
                                incl1, fieldCount2, partialLen2, direct2, end.empty() ? nullptr : end.data(),
                                incl2);
    });
    reply.Open(0);
    reply.Close(aMessage.dmMsg, result);
    // If the cursor was not found, both parts carry the lookup error. If it was found, SetToBegin
    // runs even after a failed RangeSet, and the second part reports its own code.
    uint32_t begin = result;
    if (found) {
        log.Note(u"CursorSetToBegin (multipart)");
        begin = krCursorStep(
            aMessage, log, id, [](Cursor& aCursor) { return aCursor.SetToBegin(); }, [](Cursor&) {});
    }
    reply.Open(0);
    reply.Close(kSetToBeginMsg, begin);
    reply.Send();
}

void CompareKeys(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[1] = {};
    // The 22 bytes are id, field count, partial length and first key length (0 to 15), first
    // direct flag (16), second key length (17 to 20) and second direct flag (21); the keys follow
    // directly. Field count and partial length apply to both keys.
    const TkrFixedBody body(aMessage, 22);
    const uint32_t id = body.U32(0);
    const int32_t fieldCount = body.I32(4), partialLen = body.I32(8), keyLen1 = body.I32(12);
    const bool direct1 = body.Bool(16);
    const int32_t keyLen2 = body.I32(17);
    const bool direct2 = body.Bool(21);
    const uint8_t* key1 = KeyAt(body, 22, keyLen1);
    const uint8_t* key2 = KeyAt(body, 22 + static_cast<size_t>(keyLen1), keyLen2);
    CursorLog log(aHandler, u"CursorCompareKeys", aMessage, id);
    log.Int(u"FldCount", fieldCount);
    log.Int(u"PartLen", partialLen);
    log.Int(u"KeyLen1", keyLen1);
    log.Bool(u"DirectKey1", direct1);
    log.Int(u"KeyLen2", keyLen2);
    log.Bool(u"DirectKey2", direct2);
    TkrValueRelationship relation = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        std::vector<uint8_t> first = PaddedKey(key1, keyLen1, aCursor),
                             second = PaddedKey(key2, keyLen2, aCursor);
        return aCursor.CompareKeys(fieldCount, partialLen, direct1, first.empty() ? nullptr : first.data(),
                                   direct2, second.empty() ? nullptr : second.data(), relation);
    });
    // On failure the byte stays 0, which is also a possible relation, so the client has to check
    // the error code before using it.
    if (result == 0) reply[0] = static_cast<uint8_t>(relation);
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

// --- Duplicate, password ---

void Duplicate(H& aHandler, const TkrDataMessage& aMessage) {
    uint8_t reply[8] = {};
    const TkrFixedBody body(aMessage, 5);
    const uint32_t id = body.U32(0);
    const uint8_t openMode = body.U8(4);
    if (openMode > omNone) krBadRequestBody();
    CursorLog log(aHandler, u"CursorDuplicate", aMessage, id);
    log.Str(u"OpenMode", krOpenModeName(openMode));
    uint32_t copyID = 0;
    int32_t indexID = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        Cursor* copy = nullptr;
        uint32_t code = aCursor.Duplicate(static_cast<TkrOpenMode>(openMode), copy);
        // A successful code without a cursor is turned into an error, because the next line uses
        // the pointer and the client would otherwise get the id 0 as if it were a cursor.
        if (code == 0 && copy == nullptr) code = DBIERR_INVALIDHNDL;
        if (code == 0) code = copy->GetIndexID(indexID);
        if (code != 0 && copy != nullptr) {
            // The client never learns this cursor's id: it is closed again.
            copy->Close();
            // Cleared so that the line below does not ask a closed cursor for its id; copyID then
            // stays 0.
            copy = nullptr;
        }
        if (copy != nullptr) copyID = copy->RemoteID();
        return code;
    });
    if (result == 0) {
        // On success the reply holds the id of the new cursor in bytes 0 to 3 and the id of its
        // active index in bytes 4 to 7, which saves the client a GetIndexID request. After an
        // error all eight bytes are zero.
        krPutLE32(reply, copyID);
        krPutLE32(reply + 4, static_cast<uint32_t>(indexID));
        log.ResultHex(u"NewCurID", copyID);
        log.ResultInt(u"IndexID", indexID);
    }
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void ChangePassword(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string password = body.Str();
    // The password is deliberately absent from the log lines of this routine; do not add it when
    // extending the log.
    CursorLog log(aHandler, u"CursorChangePassword", aMessage, id);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id,
                                        [&](Cursor& aCursor) { return aCursor.ChangePassword(password); }));
}

}  // namespace

// Binds message ids to the routines above. The ids are part of the protocol with the clients, so
// an existing one cannot be moved to another routine. SwitchToIndex and SwitchToIndex3 have
// separate ids because their bodies are laid out differently.
void TkrMessageTable::AddCursorRoutines(TkrMessageTable& aTable) {
    aTable.Add(0x301, &SetToBegin);
    aTable.Add(0x302, &SetToCursor);
    aTable.Add(0x303, &SetToEnd);
    aTable.Add(0x311, &GetBookmark);
    aTable.Add(0x312, &CompareBookmarks);
    aTable.Add(0x313, &SetToBookmark);
    aTable.Add(0x316, &RecNoGet);
    aTable.Add(0x317, &RecNoSet);
    aTable.Add(0x321, &RecordGet);
    aTable.Add(0x322, &RecordGetNext);
    aTable.Add(0x323, &RecordGetPrior);
    aTable.Add(0x331, &RecordInsert);
    aTable.Add(0x332, &RecordModify);
    aTable.Add(0x333, &RecordDelete);
    aTable.Add(0x341, &RecordIsLocked);
    aTable.Add(0x342, &RecordLockRelease);
    aTable.Add(0x351, &AutoIncGet);
    aTable.Add(0x352, &AutoIncSet);
    aTable.Add(0x371, &SwitchToIndex);
    aTable.Add(0x372, &GetIndexID);
    aTable.Add(0x373, &SetToKey);
    aTable.Add(0x374, &RecordGetForKey);
    aTable.Add(0x375, &RangeReset);
    aTable.Add(0x376, &RangeSet);
    aTable.Add(0x377, &CompareKeys);
    aTable.Add(0x378, &SwitchToIndex3);
    aTable.Add(0x3B1, &TableIsLocked);
    aTable.Add(0x3B2, &TableLockAcquire);
    aTable.Add(0x3B3, &TableLockRelease);
    aTable.Add(0x3C1, &Duplicate);
    aTable.Add(0x3C2, &ChangePassword);
    // The members common to all families are instantiated for the cursor type here, with 0x300 as
    // the base of this family's ids, instead of being listed one by one.
    krAddFamilyMembers<Cursor, krCursorFamily>(aTable, 0x300);
}

}  // namespace kr
