// The remote cursor's BLOBs and table streams.
#include <cstring>

#include "engine/client/remote_cursor.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"

namespace kr {

namespace {

// Shared by the calls below that address an existing BLOB, so their requests start alike: field
// number first, then the 64-bit BLOB number. Callers append their own arguments after these two,
// and the order is part of the request format.
void WriteBlobName(TkrWriter& aWriter, int32_t aFieldNo, int64_t aBlobNr) {
    aWriter.WriteInteger(aFieldNo);
    aWriter.WriteInteger(aBlobNr);
}

// Reads exactly 8 bytes, low half first: 01 00 00 00 02 00 00 00 gives 0x0000000200000001. Each
// half is widened to 64 bits before use, because shifting a 32-bit value by 32 would be undefined.
int64_t Le64(const uint8_t* aBytes) {
    return static_cast<int64_t>(uint64_t{krGetLE32(aBytes)} | uint64_t{krGetLE32(aBytes + 4)} << 32);
}

}  // namespace

uint32_t TkrRemoteCursor::BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) {
    // Cleared up front so that a failed call leaves 0 and not the caller's old number.
    aBlobNr = 0;
    uint8_t reply[8];
    const uint32_t result = rcLink.TypedExact(
        this, Timeout(), 0x891, [&](TkrWriter& w) { w.WriteInteger(aFieldNo); }, reply, 8);
    // The reply buffer is uninitialised until the request succeeds, so it is decoded only on
    // result 0.
    if (result == 0) aBlobNr = Le64(reply);
    return result;
}

uint32_t TkrRemoteCursor::BlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName, int64_t& aBlobNr) {
    aBlobNr = 0;
    uint8_t reply[8];
    const uint32_t result = rcLink.TypedExact(
        this, Timeout(), 0x892,
        [&](TkrWriter& w) {
            // Only the name travels; this method neither opens nor reads the file.
            w.WriteInteger(aFieldNo);
            w.WriteString(aFileName);
        },
        reply, 8);
    if (result == 0) aBlobNr = Le64(reply);
    return result;
}

uint32_t TkrRemoteCursor::BlobDelete(int32_t aFieldNo, int64_t aBlobNr) {
    return rcLink.Typed(
        this, Timeout(), 0x893, [&](TkrWriter& w) { WriteBlobName(w, aFieldNo, aBlobNr); }, nullptr);
}

uint32_t TkrRemoteCursor::BlobFree(int32_t aFieldNo, int64_t aBlobNr) {
    return rcLink.Typed(
        this, Timeout(), 0x894, [&](TkrWriter& w) { WriteBlobName(w, aFieldNo, aBlobNr); }, nullptr);
}

// Appends nothing on failure and writes at the stream's current position without rewinding or
// resizing it, unlike TableStreamRead. A reply shorter than aLen counts as success, so the caller
// learns the real count from the stream.
uint32_t TkrRemoteCursor::BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                   os::Stream& aStream, bool aReadOrg) {
    TkrReplyBytes reply;
    const uint32_t result = rcLink.TypedRaw(
        this, Timeout(), 0x895,
        [&](TkrWriter& w) {
            WriteBlobName(w, aFieldNo, aBlobNr);
            w.WriteInteger(static_cast<int32_t>(aOffset));
            w.WriteInteger(static_cast<int32_t>(aLen));
            w.WriteBoolean(aReadOrg);
        },
        &reply);
    if (result != 0) return result;
    // The server reads no more than was asked.
    if (reply.size() > aLen) return DBIERR_KR_INCOMPATSTREAM;
    // An empty reply still returns 0 and leaves the stream untouched.
    if (!reply.empty()) aStream.WriteBuffer(reply.data(), static_cast<int64_t>(reply.size()));
    return 0;
}

uint32_t TkrRemoteCursor::BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                    const void* aBlob) {
    // A null buffer is accepted only together with length 0.
    if (aBlob == nullptr && aLen > 0) return DBIERR_INVALIDPARAM;
    // The length is sent and passed to Write as a signed 32-bit value; 0x80000000 would turn
    // negative there.
    if (aLen > 0x7FFFFFFF) return DBIERR_INVALIDPARAM;
    return rcLink.Typed(
        this, Timeout(), 0x896,
        [&](TkrWriter& w) {
            WriteBlobName(w, aFieldNo, aBlobNr);
            w.WriteInteger(static_cast<int32_t>(aOffset));
            w.WriteInteger(static_cast<int32_t>(aLen));
            w.Write(aBlob, static_cast<int32_t>(aLen));
        },
        nullptr);
}

uint32_t TkrRemoteCursor::BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) {
    return rcLink.Typed(
        this, Timeout(), 0x897,
        [&](TkrWriter& w) {
            WriteBlobName(w, aFieldNo, aBlobNr);
            w.WriteInteger(static_cast<int32_t>(aBlobLength));
        },
        nullptr);
}

uint32_t TkrRemoteCursor::BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) {
    aLength = 0;
    uint8_t reply[4];
    const uint32_t result = rcLink.TypedExact(
        this, Timeout(), 0x89A,
        [&](TkrWriter& w) {
            WriteBlobName(w, aFieldNo, aBlobNr);
            w.WriteBoolean(aReadOrg);
        },
        reply, 4);
    if (result == 0) aLength = krGetLE32(reply);
    return result;
}

// Answered on the client without a request. aModified is false here whatever the BLOB's state, so
// only the returned error is meaningful.
uint32_t TkrRemoteCursor::BlobModified(int32_t, int64_t, bool& aModified) {
    aModified = false;
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                          u"BlobModified is not supported by TkrRemoteCursor");
}

// --- Table streams ---

uint32_t TkrRemoteCursor::TableStreamGetList(os::StringList& aStreams) {
    // Emptied before the request, so names from an earlier call don't survive a failure.
    aStreams.Clear();
    TkrReplyBytes reply;
    const uint32_t result = rcLink.Bytes(this, Timeout(), 0x3A7, TkrByteRecord().U32(rcLink.ID), &reply);
    if (result != 0) return result;
    // Names are parsed into a local list first and copied over only when the whole reply was read;
    // a malformed reply therefore never yields a partial list.
    os::StringList names;
    const uint32_t read = krReadTypedReply(reply, [&](TkrReader& r) { krReadStringListReply(r, names); });
    if (read == 0)
        for (int i = 0; i < names.Count(); ++i) aStreams.Add(names[i]);
    return read;
}

// Sends the whole stream from its start, whatever its position on entry, and buffers all of it in
// memory first.
uint32_t TkrRemoteCursor::TableStreamWrite(std::u16string_view aName, os::Stream& aStream) {
    const int64_t size = aStream.Size();
    // Checked before the allocation and the narrowing casts below, which rely on the size fitting
    // a signed 32-bit integer.
    if (size < 0 || size > 0x7FFFFFFF) return DBIERR_INVALIDPARAM;
    std::vector<uint8_t> content(static_cast<size_t>(size));
    aStream.SetPosition(0);
    if (size > 0) aStream.ReadBuffer(content.data(), size);
    return rcLink.Typed(
        this, Timeout(), 0x3A2,
        [&](TkrWriter& w) {
            w.WriteString(aName);
            w.WriteInteger(static_cast<int32_t>(size));
            w.Write(content.data(), static_cast<int32_t>(size));
        },
        nullptr);
}

uint32_t TkrRemoteCursor::TableStreamRead(std::u16string_view aName, os::Stream& aStream) {
    // The target is emptied before the request is made: if that fails, its former content is
    // already gone.
    aStream.SetPosition(0);
    aStream.SetSize(0);
    TkrReplyBytes reply;
    const uint32_t result = rcLink.TypedRaw(
        this, Timeout(), 0x3A6, [&](TkrWriter& w) { w.WriteString(aName); }, &reply);
    if (result != 0) return result;
    if (!reply.empty()) aStream.WriteBuffer(reply.data(), static_cast<int64_t>(reply.size()));
    // Rewound so that the caller can read the content from the start at once.
    aStream.SetPosition(0);
    return 0;
}

uint32_t TkrRemoteCursor::TableStreamDelete(std::u16string_view aName) {
    return rcLink.Typed(
        this, Timeout(), 0x3A5, [&](TkrWriter& w) { w.WriteString(aName); }, nullptr);
}

}  // namespace kr
