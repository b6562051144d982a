#pragma once
// The request plumbing of the remote objects (private to the folder).
//
// A request is either a byte record (packed little-endian fields) or a typed stream (values of the
// foundation's writer, the object's id first). A reply is checked before anything of it is used: a byte
// reply must have exactly the length the request expects, a typed reply must read whole with nothing
// left over; anything else answers 15498 "Incompatible stream" and leaves the caller's outputs as they
// were set before the request.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/client/remote_server_engine.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/transport/wire_bytes.h"

namespace kr {

// A packed request record.
class TkrByteRecord {
  public:
    TkrByteRecord& U8(uint8_t aValue) {
        fBytes.push_back(static_cast<char>(aValue));
        return *this;
    }
    TkrByteRecord& Flag(bool aValue) { return U8(aValue ? 0xFF : 0); }
    TkrByteRecord& Bool(bool aValue) { return U8(aValue ? 1 : 0); }
    TkrByteRecord& U16(uint32_t aValue) {
        return U8(static_cast<uint8_t>(aValue)).U8(static_cast<uint8_t>(aValue >> 8));
    }
    TkrByteRecord& U32(uint32_t aValue) {
        uint8_t b[4];
        krPutLE32(b, aValue);
        fBytes.append(reinterpret_cast<const char*>(b), 4);
        return *this;
    }
    TkrByteRecord& I32(int32_t aValue) { return U32(static_cast<uint32_t>(aValue)); }
    TkrByteRecord& I64(int64_t aValue) {
        return U32(static_cast<uint32_t>(aValue))
            .U32(static_cast<uint32_t>(static_cast<uint64_t>(aValue) >> 32));
    }
    TkrByteRecord& Bytes(const void* aData, size_t aLength) {
        if (aLength > 0) fBytes.append(static_cast<const char*>(aData), aLength);
        return *this;
    }
    const void* Data() const noexcept { return fBytes.data(); }
    uint32_t Size() const noexcept { return static_cast<uint32_t>(fBytes.size()); }
    // Overwrites one byte already written.
    void PutU8(size_t aOffset, uint8_t aValue) { fBytes[aOffset] = static_cast<char>(aValue); }

  private:
    std::string fBytes;
};

// Reads a typed reply whole with aRead(reader): 15498 for a read failure or bytes left over.
template <class Read>
uint32_t krReadTypedReply(const TkrReplyBytes& aReply, Read&& aRead) {
    try {
        TkrStaticMemoryStream stream(const_cast<uint8_t*>(aReply.data()),
                                     static_cast<int32_t>(aReply.size()));
        TkrReader reader(stream);
        aRead(reader);
        if (reader.Position() != static_cast<int64_t>(aReply.size())) return DBIERR_KR_INCOMPATSTREAM;
        return 0;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return DBIERR_KR_INCOMPATSTREAM;
    }
}

// The request plumbing an object of a session carries: the session, the server's id of the object, the
// priority of its requests and the server's protocol version.
class TkrRemoteLink {
  public:
    TkrRemoteLink(TkrRemoteSession* aSession, uint32_t aID)
        : Session(aSession),
          ID(aID),
          Priority(static_cast<int8_t>(aSession->RemoteThreadPriority())),
          ServerVersion(aSession->ServerVersion()) {}

    // A byte request; aReply (nullptr: none wanted) receives the reply body.
    uint32_t Bytes(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, const TkrByteRecord& aRequest,
                   TkrReplyBytes* aReply = nullptr) const {
        return Session->rsRequest(aSource, Priority, aMsgID, aTimeout, aRequest.Data(), aRequest.Size(),
                                  aReply);
    }
    // A byte request whose successful reply must be exactly aSize bytes, copied to aOut.
    uint32_t Exact(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, const TkrByteRecord& aRequest,
                   void* aOut, size_t aSize) const {
        TkrReplyBytes reply;
        const uint32_t result = Bytes(aSource, aTimeout, aMsgID, aRequest, &reply);
        if (result != 0) return result;
        if (reply.size() != aSize) return DBIERR_KR_INCOMPATSTREAM;
        if (aSize > 0) std::memcpy(aOut, reply.data(), aSize);
        return 0;
    }
    uint32_t ExactU32(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, const TkrByteRecord& aRequest,
                      uint32_t& aValue) const {
        uint8_t b[4];
        const uint32_t result = Exact(aSource, aTimeout, aMsgID, aRequest, b, 4);
        if (result == 0) aValue = krGetLE32(b);
        return result;
    }
    // A byte request of the object's id alone.
    uint32_t IdOnly(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID) const {
        return Bytes(aSource, aTimeout, aMsgID, TkrByteRecord().U32(ID));
    }
    // A typed request: the object's id (unless aWithID is false), then aWrite(writer); aReply (nullptr:
    // none wanted) receives the raw reply body.
    template <class Write>
    uint32_t TypedRaw(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, Write&& aWrite,
                      TkrReplyBytes* aReply, bool aWithID = true) const {
        TkrMemoryStream request;
        {
            TkrWriter writer(request);
            if (aWithID) writer.WriteInteger(static_cast<int32_t>(ID));
            aWrite(writer);
            writer.FlushBuffer();
        }
        return Session->rsRequest(aSource, Priority, aMsgID, aTimeout, request.Memory(),
                                  static_cast<uint32_t>(request.Size()), aReply);
    }
    // The same with a successful reply read whole by aRead(reader) (nullptr: the reply must be empty).
    template <class Write, class Read>
    uint32_t Typed(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, Write&& aWrite, Read&& aRead,
                   bool aWithID = true) const {
        TkrReplyBytes reply;
        const uint32_t result = TypedRaw(aSource, aTimeout, aMsgID, aWrite, &reply, aWithID);
        if (result != 0) return result;
        if constexpr (std::is_same_v<std::decay_t<Read>, std::nullptr_t>) {
            return 0;
        } else {
            return krReadTypedReply(reply, aRead);
        }
    }
    // A typed request whose successful reply must be exactly aSize bytes, copied to aOut.
    template <class Write>
    uint32_t TypedExact(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, Write&& aWrite, void* aOut,
                        size_t aSize) const {
        TkrReplyBytes reply;
        const uint32_t result = TypedRaw(aSource, aTimeout, aMsgID, aWrite, &reply);
        if (result != 0) return result;
        if (reply.size() != aSize) return DBIERR_KR_INCOMPATSTREAM;
        if (aSize > 0) std::memcpy(aOut, reply.data(), aSize);
        return 0;
    }
    // The object's end: the family's Close message, every failure swallowed.
    void Close(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID) const noexcept {
        try {
            IdOnly(aSource, aTimeout, aMsgID);
        } catch (...) {
        }
    }
    // SetTimeout of the family (result ignored).
    void SetTimeout(const void* aSource, TkrMsgID aMsgID, uint32_t aValue) const {
        Bytes(aSource, aValue, aMsgID, TkrByteRecord().U32(ID).U32(aValue));
    }

    // The six option messages of a family at aHigh | 0xF3 .. 0xF8.
    uint32_t OptionClear(const void* aSource, uint32_t aTimeout, TkrMsgID aHigh,
                         std::u16string_view aName) const;
    uint32_t OptionSet(const void* aSource, uint32_t aTimeout, TkrMsgID aHigh, std::u16string_view aName,
                       std::u16string_view aValue) const;
    uint32_t OptionGet(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, std::u16string_view aName,
                       std::u16string& aValue) const;
    uint32_t OptionList(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID, os::StringList& aList) const;

    TkrRemoteSession* Session;
    uint32_t ID;
    int8_t Priority;
    int32_t ServerVersion;
};

// A string list reply: list begin, strings, list end.
void krReadStringListReply(TkrReader& aReader, os::StringList& aList);

}  // namespace kr
