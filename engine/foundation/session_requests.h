#pragma once
// What the foundation needs of the client side's remote session: the interface through which plug-in
// engines send their requests. The remote session implements it (its class derives from it); the
// session's own request handling (queueing, waiting, time-outs) is the client side's.
#include <cstdint>

#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/typed_values.h"

namespace kr {

// How a reply is delivered: into a stream (emptied first) or as a raw buffer.
enum TkrReplyType : int32_t {
    // aReply is a void** that receives a block allocated with krGetMem (the caller frees it with
    // krFreeMem) and aReplyLen its length.
    krrtBuffer = 0,
    // aReply is an os::Stream* (nullptr: no reply wanted); it is emptied first.
    krrtStream = 1,
};

class IkrSessionRequests : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{46D1D328-F233-4A87-A3E1-A174196EB260}");

    // Sends a request through the session's transport and waits for its reply (taking a reply already
    // queued for the same message id and source first). Answers the request's result code (0 =
    // success).
    virtual uint32_t ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                    uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen,
                                    void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType) = 0;
    // The same request sent at once, past any queue of replies: the reply goes straight into aReply.
    virtual uint32_t ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                          const void* aRequestData, int32_t aRequestDataLen, void* aReply,
                                          int32_t* aReplyLen, TkrReplyType aReplyType) = 0;
    // Sends a message that gets no reply.
    virtual void ProcessPost(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                             uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen) = 0;

  protected:
    ~IkrSessionRequests() = default;
};

}  // namespace kr
