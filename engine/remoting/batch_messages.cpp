// Cursor batches, copies, filter switches and record counts (0x362 to 0x365, 0x36B to 0x36D, 0x381 to
// 0x386, 0x3D1 to 0x3D4), and the BLOB messages in both forms (0x391 to 0x39A, 0x891 to 0x89A).
#include <cstring>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/remoting/family_members.h"
#include "platform/codepage.h"

namespace kr {

namespace {

using H = TkrServerCommandHandler;
using Cursor = TkrAbstractCursor;
using CursorLog = TkrObjectLog<krCursorFamily>;

// --- Batches ---

void GetBatch(H& aHandler, const TkrDataMessage& aMessage, int32_t aCutoff, int32_t aMaxRecords,
              uint8_t aOptions, uint32_t aID, std::u16string_view aName) {
    // krBadRequestBody must not return: here and in the other handlers the code behind such a
    // check uses the value as valid. The check also comes before the log is opened and the cursor
    // is called.
    if (aCutoff < 0) krBadRequestBody();
    CursorLog log(aHandler, aName, aMessage, aID);
    TkrMemoryStream stream;
    // The lambda receives the cursor for the id, and its return value is the code that goes into
    // the reply. The stream is captured by reference and read after the call, so it must be
    // declared outside the lambda.
    const uint32_t result = krCallCursor(aMessage, log, aID, [&](Cursor& aCursor) {
        return aCursor.RecordGetBatch(aCutoff, aOptions, stream, aMaxRecords, (aOptions & 4) == 0);
    });
    // The stream is sent along with a nonzero result too, so whatever the cursor had written
    // before it returned a code still reaches the client. StreamRead differs: it drops the data on
    // failure.
    TkrBaseTransport::Reply(aMessage.dmMsg, result, stream.Memory(), static_cast<uint32_t>(stream.Size32()));
}

void RecordGetBatch(H& aHandler, const TkrDataMessage& aMessage) {
    // Body layout: cursor id at 0, cutoff at 4, options at 8, which makes 9 bytes.
    const TkrFixedBody body(aMessage, 9);
    // This form has no field for the maximum number of records, so -1 is passed in its place.
    GetBatch(aHandler, aMessage, body.I32(4), -1, body.U8(8), body.U32(0), u"CursorRecordGetBatch");
}

void RecordGetBatch2(H& aHandler, const TkrDataMessage& aMessage) {
    // The record maximum sits at 8 in this form and pushes the options byte to 12, hence 13 bytes.
    const TkrFixedBody body(aMessage, 13);
    GetBatch(aHandler, aMessage, body.I32(4), body.I32(8), body.U8(12), body.U32(0),
             u"CursorRecordGetBatch2");
}

// Checks the insert batch's layout against the body: the count against the bytes left, each entry's
// length against the rest of the body and against the cursor's record length.
void CheckInsertBatch(const TkrFixedBody& aBody, Cursor& aCursor) {
    const uint32_t count = aBody.U32(4);
    const auto record =
        static_cast<uint32_t>(aCursor.acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    // The subtraction cannot wrap, since the caller has asked for a body of at least 8 bytes. Each
    // entry takes at least the 4 bytes of its length, so a body of 20 bytes can hold no more than
    // (20 - 8) / 4 = 3 entries. This bounds the loop before it starts.
    if (count > (aBody.Size() - 8) / 4) krBadRequestBody();
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = aBody.U32(at);
        // An entry shorter than one record of this cursor is refused; a longer one is accepted as
        // long as it fits in the body.
        if (length < record) krBadRequestBody();
        aBody.Require(at + 4, length);
        // Steps over the length field and the entry's bytes. With two entries of 10 bytes the
        // lengths are read at 8 and 22, and the walk ends at 36. The sum is formed in size_t and
        // not in 32 bits.
        at += 4 + size_t{length};
    }
}

void RecordInsertBatch(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, u"CursorRecordInsertBatch", aMessage, id);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     // The check has to run inside the callback because it needs the cursor's
                     // record length, and it must come before the insert, which is handed the same
                     // bytes.
                     CheckInsertBatch(body, aCursor);
                     // The stream covers the body from its first byte, so the cursor id and the
                     // count are still in front of the entries.
                     TkrStaticMemoryStream stream(aMessage.dmData, static_cast<int32_t>(body.Size()));
                     return aCursor.RecordInsertBatch(stream);
                 }));
}

void Copy(H& aHandler, const TkrDataMessage& aMessage, bool aEx) {
    // Body layout: source cursor id at 0, destination cursor id at 4, mode at 8, transaction size
    // at 9. The extended form adds the check flag at 13, hence 14 bytes instead of 13.
    const TkrFixedBody body(aMessage, aEx ? 14 : 13);
    const uint32_t id = body.U32(0), destID = body.U32(4);
    const uint8_t mode = body.U8(8);
    const int32_t maxTrans = body.I32(9);
    const bool check = aEx ? body.Bool(13) : true;
    // krbcmCreateLink is the highest mode accepted. The test is made on the raw byte, before it is
    // cast to the enumeration below.
    if (mode > krbcmCreateLink) krBadRequestBody();
    CursorLog log(aHandler, u"CursorCopyRecords", aMessage, id);
    log.Hex(u"DestCurID", destID);
    log.Int(u"MaxTransSz", maxTrans);
    // Both forms log under the same name; this entry is what tells the extended one apart.
    if (aEx) log.Bool(u"ChkValFld", check);
    krReplyEmpty(
        aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
            Cursor* dest = nullptr;
            // The destination is looked up with the session id of the message. A failed lookup
            // returns its code as the result of the whole call, so the client sees it and no copy
            // is started with a null destination.
            const uint32_t found = TkrAbstractServerObject::LookupByID(aMessage.dmSessionID, destID, dest);
            if (found != 0) return found;
            // The check flag reaches the cursor only in the extended form; the true set for the
            // plain form is not passed on.
            return aEx ? aCursor.CopyRecordsEx(dest, static_cast<TkrBlobCopyMode>(mode), maxTrans, check)
                       : aCursor.CopyRecords(dest, static_cast<TkrBlobCopyMode>(mode), maxTrans);
        }));
}

void CopyRecords(H& h, const TkrDataMessage& m) { Copy(h, m, false); }
void CopyRecordsEx(H& h, const TkrDataMessage& m) { Copy(h, m, true); }

void DeleteRecords(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, u"CursorDeleteRecords", aMessage, id);
    krReplyEmpty(aMessage,
                 krCallCursor(aMessage, log, id, [](Cursor& aCursor) { return aCursor.DeleteRecords(); }));
}

// --- Filter switches ---

template <uint32_t (Cursor::*Operation)(uint32_t)>
void FilterCall(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName,
                std::u16string_view aLabel) {
    // The filter and key filter switches share this body: a cursor id and one 32-bit value. The
    // cursor method is a template argument, so the handlers below only choose the method, the log
    // name and the label.
    const TkrFixedBody body(aMessage, 8);
    const uint32_t id = body.U32(0), value = body.U32(4);
    CursorLog log(aHandler, aName, aMessage, id);
    // The label also selects the format: a timeout is logged as a decimal number, any other value
    // in hexadecimal. A new caller with another label gets hexadecimal.
    if (aLabel == u"Timeout")
        log.Int(aLabel, value);
    else
        log.Hex(aLabel, value);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id,
                                        [&](Cursor& aCursor) { return (aCursor.*Operation)(value); }));
}

void FilterSetTimeout(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::FilterSetTimeout>(h, m, u"CursorFilterSetTimeout", u"Timeout");
}
void FilterActivate(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::FilterActivate>(h, m, u"CursorFilterActivate", u"FilterID");
}
void FilterDeactivate(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::FilterDeactivate>(h, m, u"CursorFilterDeactivate", u"FilterID");
}
void FilterRemove(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::FilterRemove>(h, m, u"CursorFilterRemove", u"FilterID");
}
void KeyFilterActivate(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::KeyFilterActivate>(h, m, u"CursorKeyFilterActivate", u"KeyFltrID");
}
void KeyFilterDeactivate(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::KeyFilterDeactivate>(h, m, u"CursorKeyFilterDeactivate", u"KeyFltrID");
}
void KeyFilterRemove(H& h, const TkrDataMessage& m) {
    FilterCall<&Cursor::KeyFilterRemove>(h, m, u"CursorKeyFilterRemove", u"KeyFltrID");
}

// --- Filter descriptors from a raw stream ---

// Builds the descriptor that follows the cursor id; 0 and the descriptor, else its code. aStream stays
// at the first byte behind the descriptor.
uint32_t ReadDescriptor(TkrStaticMemoryStream& aStream,
                        std::unique_ptr<TkrBaseFilterDescriptor>& aDescriptor) {
    // The stream starts at the beginning of the body, so the 4 bytes of the cursor id have to be
    // skipped first.
    aStream.SetPosition(4);
    return TkrBaseFilterDescriptor::CreateFromStream(aStream, aDescriptor);
}

void SetToFilter(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, u"CursorSetToFilter", aMessage, id);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     TkrStaticMemoryStream stream(aMessage.dmData, static_cast<int32_t>(body.Size()));
                     std::unique_ptr<TkrBaseFilterDescriptor> descriptor;
                     const uint32_t built = ReadDescriptor(stream, descriptor);
                     // The code of a descriptor that could not be built becomes the result of the
                     // call, and the cursor's filter is not touched.
                     if (built != 0) return built;
                     // The descriptor has no fixed size here, so the stream position after reading
                     // it is the only way to find the byte that may follow.
                     const auto at = static_cast<size_t>(stream.Position());
                     // The direction byte is optional and its absence means forward. After a
                     // descriptor of 20 bytes the position is 24: a body of 24 bytes gives true,
                     // while in one of 25 bytes the byte at 24 decides, with 0 for backward.
                     const bool forward = at >= body.Size() || body.U8(at) != 0;
                     // The cursor gets a plain pointer; the descriptor remains owned by this
                     // callback and is destroyed when it ends.
                     return aCursor.SetToFilter(descriptor.get(), nullptr, forward);
                 }));
}

// Common part of the two requests that add a filter from a descriptor. The id type is a template
// parameter because the cursor methods return the new id through a reference to their own id type.
template <class Id, uint32_t (Cursor::*Operation)(TkrBaseFilterDescriptor*, Id&)>
void AddCustom(H& aHandler, const TkrDataMessage& aMessage, std::u16string_view aName,
               std::u16string_view aLabel) {
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, aName, aMessage, id);
    Id filterID = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        TkrStaticMemoryStream stream(aMessage.dmData, static_cast<int32_t>(body.Size()));
        std::unique_ptr<TkrBaseFilterDescriptor> descriptor;
        const uint32_t built = ReadDescriptor(stream, descriptor);
        // The cursor method runs only with a descriptor that was built; otherwise the build code
        // is the result and filterID stays 0.
        return built != 0 ? built : (aCursor.*Operation)(descriptor.get(), filterID);
    });
    if (result == 0) log.ResultHex(aLabel, filterID);
    // The reply has 4 bytes in either case: the new filter id on success, zeros when the result is
    // not 0.
    uint8_t reply[4] = {};
    if (result == 0) krPutLE32(reply, filterID);
    TkrBaseTransport::Reply(aMessage.dmMsg, result, reply, sizeof reply);
}

void FilterAddCustom(H& h, const TkrDataMessage& m) {
    AddCustom<TkrFilterID, &Cursor::FilterAddCustom>(h, m, u"CursorFilterAddCustom", u"FilterID");
}
void KeyFilterAddCustom(H& h, const TkrDataMessage& m) {
    AddCustom<TkrKeyFilterID, &Cursor::KeyFilterAddCustom>(h, m, u"CursorKeyFilterAddCustom", u"KeyFltrID");
}

// --- Table streams ---

void StreamList(H& aHandler, const TkrDataMessage& aMessage, bool aTagged) {
    // Both list requests have the same fixed body. The tagged flag changes the log name and the
    // form of the reply, not the way the request is read.
    const TkrFixedBody body(aMessage, 4);
    const uint32_t id = body.U32(0);
    CursorLog log(aHandler, aTagged ? u"CursorTableStreamGetList3" : u"CursorTableStreamGetList", aMessage,
                  id);
    os::StringList names;
    const uint32_t result =
        krCallCursor(aMessage, log, id, [&](Cursor& aCursor) { return aCursor.TableStreamGetList(names); });
    if (aTagged) {
        krReplyStream(aMessage, result, [&](TkrWriter& aWriter) {
            // The names stand between a list begin and a list end without a count, so a reader has
            // to go on until the end mark.
            aWriter.WriteListBegin();
            for (int i = 0; i < names.Count(); ++i) aWriter.WriteString(names[i]);
            aWriter.WriteListEnd();
        });
        return;
    }
    std::string text;
    // Every name is followed by a line break, the last one too: the names a and b give 6 bytes.
    // The names pass through the ANSI code page, so characters it cannot hold are lost in this
    // form. On failure the text stays empty and is sent with the code.
    if (result == 0)
        for (int i = 0; i < names.Count(); ++i) text += os::Utf16ToCodePage(names[i], os::CP_ACP) + "\r\n";
    TkrBaseTransport::Reply(aMessage.dmMsg, result, text.data(), static_cast<uint32_t>(text.size()));
}

void TableStreamGetList(H& h, const TkrDataMessage& m) { StreamList(h, m, false); }
void TableStreamGetList3(H& h, const TkrDataMessage& m) { StreamList(h, m, true); }

void TableStreamWrite(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str();
    const int32_t size = body.Int();
    // The size comes from the client, so it is compared with the bytes left in the body before
    // anything is copied. A negative size is refused as well.
    if (size < 0 || size > body.Left()) krBadRequestBody();
    TkrMemoryStream data;
    // The raw data follows the tagged values directly. The reader's position points at it only
    // after the id, name and size have been read, so this line must stay behind them.
    data.Write(static_cast<const uint8_t*>(aMessage.dmData) + body.Reader().Position(), size);
    // Writing leaves the position at the end; without this step the cursor would be given a stream
    // with nothing left to read.
    data.SetPosition(0);
    CursorLog log(aHandler, u"CursorTableStreamWrite", aMessage, id);
    log.Str(u"Name", name);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
                     return aCursor.TableStreamWrite(name, data);
                 }));
}

void StreamRead(H& aHandler, const TkrDataMessage& aMessage, uint32_t aID, const std::u16string& aName,
                std::u16string_view aLogName) {
    CursorLog log(aHandler, aLogName, aMessage, aID);
    log.Str(u"Name", aName);
    TkrMemoryStream data;
    const uint32_t result = krCallCursor(
        aMessage, log, aID, [&](Cursor& aCursor) { return aCursor.TableStreamRead(aName, data); });
    // Data read before a failure is dropped, and the client gets the code with an empty reply.
    if (result != 0) return krReplyEmpty(aMessage, result);
    TkrBaseTransport::Reply(aMessage.dmMsg, 0, data.Memory(), static_cast<uint32_t>(data.Size32()));
}

void StreamDelete(H& aHandler, const TkrDataMessage& aMessage, uint32_t aID, const std::u16string& aName,
                  std::u16string_view aLogName) {
    CursorLog log(aHandler, aLogName, aMessage, aID);
    log.Str(u"Name", aName);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, aID,
                                        [&](Cursor& aCursor) { return aCursor.TableStreamDelete(aName); }));
}

void TableStreamRead(H& h, const TkrDataMessage& m) {
    // Fixed form: the cursor id, then the name as a short string field of constant size at 4. The
    // tagged form below leads to the same StreamRead.
    const TkrFixedBody body(m, 4 + krShortStringSize);
    StreamRead(h, m, body.U32(0), body.SStr(4), u"CursorTableStreamRead");
}
void TableStreamDelete(H& h, const TkrDataMessage& m) {
    const TkrFixedBody body(m, 4 + krShortStringSize);
    StreamDelete(h, m, body.U32(0), body.SStr(4), u"CursorTableStreamDelete");
}
void TableStreamRead3(H& h, const TkrDataMessage& m) {
    TkrTaggedBody body(m);
    // Tagged values must be read in the order in which they were sent. They go into locals first
    // because the order in which function arguments are evaluated is not fixed, so two reads
    // inside one call could be swapped.
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str();
    StreamRead(h, m, id, name, u"CursorTableStreamRead3");
}
void TableStreamDelete3(H& h, const TkrDataMessage& m) {
    TkrTaggedBody body(m);
    const auto id = static_cast<uint32_t>(body.Int());
    const std::u16string name = body.Str();
    StreamDelete(h, m, id, name, u"CursorTableStreamDelete3");
}

// --- Record counts ---

void ReplyNumber(const TkrDataMessage& aMessage, uint32_t aResult, uint32_t aValue) {
    // The reply is 4 bytes long whatever the result. A failure sends zeros even if the caller's
    // value was already set.
    uint8_t reply[4] = {};
    if (aResult == 0) krPutLE32(reply, aValue);
    TkrBaseTransport::Reply(aMessage.dmMsg, aResult, reply, sizeof reply);
}

void Count(H& aHandler, const TkrDataMessage& aMessage, bool aEx) {
    const TkrFixedBody body(aMessage, aEx ? 5 : 4);
    const uint32_t id = body.U32(0);
    // The extended form packs two things into one byte: the low seven bits are the option and the
    // top bit asks for an estimate. A byte of 0x81 gives option 1 with estimate true. The plain
    // form sends no option and takes the highest accepted one, which passes the check below but is
    // not handed to the cursor.
    const uint8_t option = aEx ? static_cast<uint8_t>(body.U8(4) & 0x7F) : uint8_t{rcoClientFilteredKeyCount};
    const bool estimate = aEx && (body.U8(4) & 0x80) != 0;
    // Tested after the estimate bit is masked off, so that a request for an estimate is not
    // refused because of its top bit.
    if (option > rcoClientFilteredKeyCount) krBadRequestBody();
    CursorLog log(aHandler, aEx ? u"CursorGetRecordCountEx" : u"CursorGetRecordCount", aMessage, id);
    if (aEx) {
        log.Int(u"Option", option);
        log.Bool(u"Estimate", estimate);
    }
    uint32_t count = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        // The plain form passes false for the estimate.
        return aEx ? aCursor.GetRecordCountEx(static_cast<TkrRecordCountOption>(option), count, estimate)
                   : aCursor.GetRecordCount(count, false);
    });
    if (result == 0) log.ResultInt(u"RecCount", count);
    ReplyNumber(aMessage, result, count);
}

void CountAsync(H& aHandler, const TkrDataMessage& aMessage, bool aEx) {
    const TkrFixedBody body(aMessage, aEx ? 5 : 4);
    const uint32_t id = body.U32(0);
    // The whole byte is the option here. It has no estimate bit, so the mask used in Count must
    // not be copied to this place.
    const uint8_t option = aEx ? body.U8(4) : uint8_t{rcoClientFilteredKeyCount};
    if (option > rcoClientFilteredKeyCount) krBadRequestBody();
    CursorLog log(aHandler, aEx ? u"CursorGetRecordCountExAsync" : u"CursorGetRecordCountAsync", aMessage,
                  id);
    uint32_t taskID = 0;
    const uint32_t result = krCallCursor(aMessage, log, id, [&](Cursor& aCursor) {
        TkrAbstractTaskInfo* task = nullptr;
        const uint32_t code =
            aEx ? aCursor.GetRecordCountExAsync(static_cast<TkrRecordCountOption>(option), task)
                : aCursor.GetRecordCountAsync(task);
        // The cursor may leave the task null, and then the id stays 0. The remote id is taken
        // inside the callback, where the task pointer is in scope, and only that number leaves it.
        if (task != nullptr) taskID = task->RemoteID();
        return code;
    });
    // A success without a task is not logged with an id, but the reply still carries 0, which
    // tells the client that there is no task to follow.
    if (result == 0 && taskID != 0) log.ResultHex(u"TaskID", taskID);
    ReplyNumber(aMessage, result, taskID);
}

void GetRecordCount(H& h, const TkrDataMessage& m) { Count(h, m, false); }
void GetRecordCountEx(H& h, const TkrDataMessage& m) { Count(h, m, true); }
void GetRecordCountAsync(H& h, const TkrDataMessage& m) { CountAsync(h, m, false); }
void GetRecordCountExAsync(H& h, const TkrDataMessage& m) { CountAsync(h, m, true); }

// --- BLOBs ---

// The BLOB addressed by a request: the cursor, the field number (-1 in the first form) and the number.
struct BlobRequest {
    uint32_t ID = 0;
    int32_t FieldNo = -1;
    int64_t BlobNr = 0;
};

// The BLOB number takes 8 bytes from 4 on, so the extra fields of a fixed request start at 12. The
// callers' offsets rely on this.
BlobRequest FixedBlob(const TkrFixedBody& aBody) { return {aBody.U32(0), -1, aBody.I64(4)}; }

// Reads the first three values and leaves the body at the fourth. Callers with further fields,
// such as an offset or a length, must call this before they read them.
BlobRequest TaggedBlob(TkrTaggedBody& aBody) {
    BlobRequest request;
    request.ID = static_cast<uint32_t>(aBody.Int());
    request.FieldNo = aBody.Int();
    request.BlobNr = aBody.Int64();
    return request;
}

void BlobLog(CursorLog& aLog, const BlobRequest& aRequest) {
    aLog.Int(u"FieldNo", aRequest.FieldNo);
    aLog.Int(u"BlobNr", aRequest.BlobNr);
}

void ReplyBlobNr(const TkrDataMessage& aMessage, uint32_t aResult, int64_t aBlobNr) {
    // BLOB numbers are 64 bits wide, so this reply has 8 bytes where ReplyNumber has 4. It is all
    // zeros on failure.
    uint8_t reply[8] = {};
    if (aResult == 0) krPutLE64(reply, static_cast<uint64_t>(aBlobNr));
    TkrBaseTransport::Reply(aMessage.dmMsg, aResult, reply, sizeof reply);
}

// Serves the four create requests. A null file pointer selects a plain BLOB, any other pointer a
// file BLOB; an empty file name still counts as a file. The pointer refers to a local of the
// handler and is used only during this call.
void Create(H& aHandler, const TkrDataMessage& aMessage, uint32_t aID, int32_t aFieldNo,
            const std::u16string* aFile, std::u16string_view aName) {
    CursorLog log(aHandler, aName, aMessage, aID);
    log.Int(u"FieldNo", aFieldNo);
    if (aFile != nullptr) log.Str(u"FileName", *aFile);
    int64_t blobNr = 0;
    const uint32_t result = krCallCursor(aMessage, log, aID, [&](Cursor& aCursor) {
        return aFile != nullptr ? aCursor.BlobCreateFile(aFieldNo, *aFile, blobNr)
                                : aCursor.BlobCreate(aFieldNo, blobNr);
    });
    ReplyBlobNr(aMessage, result, blobNr);
}

void BlobCreate(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4);
    // The fixed form has no field number, so -1 is passed, the same value that FixedBlob uses.
    Create(aHandler, aMessage, body.U32(0), -1, nullptr, u"CursorBlobCreate");
}

void BlobCreate2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const int32_t fieldNo = body.Int();
    Create(aHandler, aMessage, id, fieldNo, nullptr, u"CursorBlobCreate2");
}

void BlobCreateFile(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 4 + krShortStringSize);
    // Copied into a named variable because its address is passed on and has to remain valid until
    // Create returns.
    const std::u16string file = body.SStr(4);
    Create(aHandler, aMessage, body.U32(0), -1, &file, u"CursorBlobCreateFile");
}

void BlobCreateFile2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const int32_t fieldNo = body.Int();
    const std::u16string file = body.Str();
    Create(aHandler, aMessage, id, fieldNo, &file, u"CursorBlobCreateFile2");
}

// Deleting and freeing take the same two arguments and return nothing but a code, so one template
// serves both in both message forms. The caller has already parsed the body into the request.
template <uint32_t (Cursor::*Operation)(int32_t, int64_t)>
void BlobCall(H& aHandler, const TkrDataMessage& aMessage, const BlobRequest& aRequest,
              std::u16string_view aName) {
    CursorLog log(aHandler, aName, aMessage, aRequest.ID);
    BlobLog(log, aRequest);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, aRequest.ID, [&](Cursor& aCursor) {
                     return (aCursor.*Operation)(aRequest.FieldNo, aRequest.BlobNr);
                 }));
}

void BlobDelete(H& h, const TkrDataMessage& m) {
    // The temporary body lives until the end of the whole statement, and FixedBlob takes its
    // values out of it, so the request does not depend on it later.
    BlobCall<&Cursor::BlobDelete>(h, m, FixedBlob(TkrFixedBody(m, 12)), u"CursorBlobDelete");
}
void BlobFree(H& h, const TkrDataMessage& m) {
    BlobCall<&Cursor::BlobFree>(h, m, FixedBlob(TkrFixedBody(m, 12)), u"CursorBlobFree");
}
void BlobDelete2(H& h, const TkrDataMessage& m) {
    // TaggedBlob moves the reader forward and takes the body by non-const reference, so a named
    // variable is needed here instead of a temporary.
    TkrTaggedBody body(m);
    BlobCall<&Cursor::BlobDelete>(h, m, TaggedBlob(body), u"CursorBlobDelete2");
}
void BlobFree2(H& h, const TkrDataMessage& m) {
    TkrTaggedBody body(m);
    BlobCall<&Cursor::BlobFree>(h, m, TaggedBlob(body), u"CursorBlobFree2");
}

// Reads at most what the BLOB holds behind aOffset, whatever aLen says: the reply buffer is sized
// from the BLOB's length, never from the client's number alone.
uint32_t ReadBlob(Cursor& aCursor, const BlobRequest& aRequest, uint32_t aOffset, uint32_t aLen,
                  bool aReadOrg, std::vector<uint8_t>& aBytes, size_t aHeader) {
    uint32_t length = 0;
    // The length is asked for with the same aReadOrg as the read below, so that the limit belongs
    // to the content that is then read.
    uint32_t result = aCursor.BlobGetLength(aRequest.FieldNo, aRequest.BlobNr, length, aReadOrg);
    if (result != 0) return result;
    // An offset at or behind the end gives 0; a plain subtraction would wrap to a huge number.
    // With a length of 100, an offset of 90 and 50 bytes asked for, 10 are available and 10 are
    // read.
    const uint32_t available = aOffset < length ? length - aOffset : 0;
    const uint32_t wanted = std::min(aLen, available);
    // aHeader bytes are kept free in front for the caller, so the reply can go out as one block
    // without moving the data. Ten bytes of data with a header of 4 make a buffer of 14.
    aBytes.assign(aHeader + wanted, 0);
    TkrStaticMemoryStream stream(aBytes.data() + aHeader, static_cast<int32_t>(wanted));
    result = aCursor.BlobRead(aRequest.FieldNo, aRequest.BlobNr, aOffset, wanted, stream, aReadOrg);
    // Cuts the buffer down to what the cursor really put into the stream. If only 6 of 10 bytes
    // came, a header of 4 leaves 10 bytes in all.
    aBytes.resize(aHeader + static_cast<size_t>(stream.Position()));
    return result;
}

void BlobRead(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 20);
    const BlobRequest request = FixedBlob(body);
    const uint32_t offset = body.U32(12), len = body.U32(16);
    CursorLog log(aHandler, u"CursorBlobRead", aMessage, request.ID);
    BlobLog(log, request);
    log.Int(u"Offset", offset);
    log.Int(u"Len", len);
    std::vector<uint8_t> bytes;
    const uint32_t result = krCallCursor(aMessage, log, request.ID, [&](Cursor& aCursor) {
        // The 4 is the room for the length that is filled in below, and false is passed for
        // aReadOrg because this form has no such field.
        return ReadBlob(aCursor, request, offset, len, false, bytes, 4);
    });
    // Must come before the length is written: when the length query fails, ReadBlob leaves the
    // buffer empty and there are no 4 bytes to write to.
    if (result != 0) return krReplyEmpty(aMessage, result);
    // The number of bytes read, without the header itself. It can be less than the client asked
    // for.
    krPutLE32(bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
    TkrBaseTransport::Reply(aMessage.dmMsg, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void BlobRead2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    // The tagged values follow in this order: the BLOB request, the offset, the length and the
    // flag for aReadOrg.
    const BlobRequest request = TaggedBlob(body);
    const auto offset = static_cast<uint32_t>(body.Int());
    const auto len = static_cast<uint32_t>(body.Int());
    const bool readOrg = body.Bool();
    CursorLog log(aHandler, u"CursorBlobRead2", aMessage, request.ID);
    BlobLog(log, request);
    log.Int(u"Offset", offset);
    log.Int(u"Len", len);
    std::vector<uint8_t> bytes;
    const uint32_t result = krCallCursor(aMessage, log, request.ID, [&](Cursor& aCursor) {
        // No header in this form: the size of the reply alone tells how many bytes were read.
        return ReadBlob(aCursor, request, offset, len, readOrg, bytes, 0);
    });
    if (result != 0) return krReplyEmpty(aMessage, result);
    TkrBaseTransport::Reply(aMessage.dmMsg, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Common end of both write requests. The bytes are passed to the cursor as they are, without a
// copy, so they have to stay valid until krReplyEmpty has returned. The log gets the offset and
// the length, not the content.
void Write(H& aHandler, const TkrDataMessage& aMessage, const BlobRequest& aRequest, uint32_t aOffset,
           uint32_t aLen, const uint8_t* aBytes, std::u16string_view aName) {
    CursorLog log(aHandler, aName, aMessage, aRequest.ID);
    BlobLog(log, aRequest);
    log.Int(u"Offset", aOffset);
    log.Int(u"Len", aLen);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, aRequest.ID, [&](Cursor& aCursor) {
                     return aCursor.BlobWrite(aRequest.FieldNo, aRequest.BlobNr, aOffset, aLen, aBytes);
                 }));
}

void BlobWrite(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 20);
    const uint32_t len = body.U32(16);
    // The data begins at 20, directly behind the length at 16. It is requested with that length,
    // so the pointer and the count given to Write come from the same number.
    Write(aHandler, aMessage, FixedBlob(body), body.U32(12), len, body.Bytes(20, len), u"CursorBlobWrite");
}

void BlobWrite2(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const BlobRequest request = TaggedBlob(body);
    const auto offset = static_cast<uint32_t>(body.Int());
    const int32_t len = body.Int();
    // Kept signed until this check, so that a negative length is refused instead of becoming a
    // huge one in the cast below.
    if (len < 0 || len > body.Left()) krBadRequestBody();
    // The position is right only once all tagged values have been read. The pointer leads into the
    // message's own data.
    const auto* bytes = static_cast<const uint8_t*>(aMessage.dmData) + body.Reader().Position();
    Write(aHandler, aMessage, request, offset, static_cast<uint32_t>(len), bytes, u"CursorBlobWrite2");
}

void Truncate(H& aHandler, const TkrDataMessage& aMessage, const BlobRequest& aRequest, uint32_t aLength,
              std::u16string_view aName) {
    CursorLog log(aHandler, aName, aMessage, aRequest.ID);
    BlobLog(log, aRequest);
    log.Int(u"BlobLength", aLength);
    krReplyEmpty(aMessage, krCallCursor(aMessage, log, aRequest.ID, [&](Cursor& aCursor) {
                     return aCursor.BlobTruncate(aRequest.FieldNo, aRequest.BlobNr, aLength);
                 }));
}

void BlobTruncate(H& h, const TkrDataMessage& m) {
    const TkrFixedBody body(m, 16);
    // The new length stands at 12, behind the id and the BLOB number, which makes a body of 16
    // bytes.
    Truncate(h, m, FixedBlob(body), body.U32(12), u"CursorBlobTruncate");
}

void BlobTruncate2(H& h, const TkrDataMessage& m) {
    TkrTaggedBody body(m);
    // Read in a statement of its own, so that the new length is surely taken from the body after
    // the three values of the request.
    const BlobRequest request = TaggedBlob(body);
    Truncate(h, m, request, static_cast<uint32_t>(body.Int()), u"CursorBlobTruncate2");
}

void Length(H& aHandler, const TkrDataMessage& aMessage, const BlobRequest& aRequest, bool aReadOrg,
            std::u16string_view aName) {
    CursorLog log(aHandler, aName, aMessage, aRequest.ID);
    BlobLog(log, aRequest);
    uint32_t length = 0;
    const uint32_t result = krCallCursor(aMessage, log, aRequest.ID, [&](Cursor& aCursor) {
        return aCursor.BlobGetLength(aRequest.FieldNo, aRequest.BlobNr, length, aReadOrg);
    });
    // The length goes out only on success, as ReplyNumber sends zeros for any other result.
    ReplyNumber(aMessage, result, length);
}

void BlobGetLength(H& h, const TkrDataMessage& m) {
    // The shortest form has no flag and passes false for aReadOrg. The extended form takes it from
    // the byte at 12, and the tagged form sends it as its fourth value.
    Length(h, m, FixedBlob(TkrFixedBody(m, 12)), false, u"CursorBlobGetLength");
}
void BlobGetLengthEx(H& h, const TkrDataMessage& m) {
    const TkrFixedBody body(m, 13);
    Length(h, m, FixedBlob(body), body.Bool(12), u"CursorBlobGetLengthEx");
}
void BlobGetLength2(H& h, const TkrDataMessage& m) {
    TkrTaggedBody body(m);
    const BlobRequest request = TaggedBlob(body);
    Length(h, m, request, body.Bool(), u"CursorBlobGetLength2");
}

}  // namespace

// Ties each message number to its handler. The number also decides how the body is parsed, so a
// handler under the wrong number would read the bytes in a layout the client did not send. For
// BLOBs a tagged form has the number of its fixed form plus 0x500: 0x391 and 0x891 both create
// one.
void TkrMessageTable::AddBatchRoutines(TkrMessageTable& aTable) {
    aTable.Add(0x304, &SetToFilter);
    aTable.Add(0x361, &FilterAddCustom);
    aTable.Add(0x36A, &KeyFilterAddCustom);
    aTable.Add(0x3A1, &TableStreamGetList);
    // Takes a tagged body although its number lies among the fixed table stream requests; it has
    // no second form here.
    aTable.Add(0x3A2, &TableStreamWrite);
    aTable.Add(0x3A3, &TableStreamRead);
    aTable.Add(0x3A4, &TableStreamDelete);
    // The tagged pair is in the opposite order to the fixed one: delete comes before read here,
    // while 0x3A3 reads and 0x3A4 deletes.
    aTable.Add(0x3A5, &TableStreamDelete3);
    aTable.Add(0x3A6, &TableStreamRead3);
    aTable.Add(0x3A7, &TableStreamGetList3);
    aTable.Add(0x362, &FilterSetTimeout);
    aTable.Add(0x363, &FilterActivate);
    aTable.Add(0x364, &FilterDeactivate);
    aTable.Add(0x365, &FilterRemove);
    aTable.Add(0x36B, &KeyFilterActivate);
    aTable.Add(0x36C, &KeyFilterDeactivate);
    aTable.Add(0x36D, &KeyFilterRemove);
    aTable.Add(0x381, &RecordGetBatch);
    aTable.Add(0x382, &RecordInsertBatch);
    aTable.Add(0x383, &CopyRecords);
    aTable.Add(0x384, &DeleteRecords);
    aTable.Add(0x385, &RecordGetBatch2);
    aTable.Add(0x386, &CopyRecordsEx);
    aTable.Add(0x3D1, &GetRecordCount);
    aTable.Add(0x3D2, &GetRecordCountAsync);
    aTable.Add(0x3D3, &GetRecordCountEx);
    aTable.Add(0x3D4, &GetRecordCountExAsync);
    aTable.Add(0x391, &BlobCreate);
    aTable.Add(0x392, &BlobCreateFile);
    aTable.Add(0x393, &BlobDelete);
    aTable.Add(0x394, &BlobFree);
    aTable.Add(0x395, &BlobRead);
    aTable.Add(0x396, &BlobWrite);
    aTable.Add(0x397, &BlobTruncate);
    aTable.Add(0x398, &BlobGetLength);
    // The tagged length request, 0x89A, pairs with this extended form and not with 0x398, since
    // both carry the flag.
    aTable.Add(0x39A, &BlobGetLengthEx);
    aTable.Add(0x891, &BlobCreate2);
    aTable.Add(0x892, &BlobCreateFile2);
    aTable.Add(0x893, &BlobDelete2);
    aTable.Add(0x894, &BlobFree2);
    aTable.Add(0x895, &BlobRead2);
    aTable.Add(0x896, &BlobWrite2);
    aTable.Add(0x897, &BlobTruncate2);
    aTable.Add(0x89A, &BlobGetLength2);
}

}  // namespace kr
