#pragma once
// TkrDataMessageQueue: a first-in-first-out queue of received data messages, each with its own copy of
// the payload. A client session keeps one: the reply callback of its requests pushes, the session pops.
// A multipart message (id 255) is split into its parts when it reaches the front, so each part pops as a
// message of its own; a multipart payload that is cut short or whose part lengths leave its bounds is
// refused with 11276 and dropped, and the messages behind it stay queued.
//
// Multipart payload: parts of {u32 message id, u32 length including this 12-byte header, u32 error
// code, data}, one after another up to the payload's end. A first part with an error stops the split.
//
// The queue has no lock: its owner uses it from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/transport/transport_types.h"

namespace kr {

inline constexpr TkrMsgID krMultipartMessageID = 255;
inline constexpr uint32_t krSubMessageHeaderSize = 12;

// A message popped from the queue; the caller owns it and its data.
struct TkrQueuedMessage {
    TkrDataMessage Msg;
    ~TkrQueuedMessage();
};
using TkrQueuedMessagePtr = std::unique_ptr<TkrQueuedMessage>;

class TkrDataMessageQueue {
  public:
    TkrDataMessageQueue();
    ~TkrDataMessageQueue();
    TkrDataMessageQueue(const TkrDataMessageQueue&) = delete;
    TkrDataMessageQueue& operator=(const TkrDataMessageQueue&) = delete;

    // Appends a message with a copy of aData (none when aDataLen is 0); aTimeOut is not kept.
    void Push(const void* aSource, TkrMsgID aMsg, TkrSessionID aSessionID, uint32_t aTimeOut, uint32_t aError,
              const void* aData, std::ptrdiff_t aDataLen);
    // The first message, or nullptr when the queue is empty.
    TkrQueuedMessagePtr Pop();
    bool Empty() const noexcept { return dmqHead.dmnNext == nullptr; }

  private:
    struct Node {
        TkrQueuedMessagePtr dmnMsg;
        Node* dmnNext = nullptr;
        Node* dmnPrev = nullptr;
    };
    TkrQueuedMessagePtr dmqPop();
    void dmqSplitMultiPartMessage();

    Node dmqHead;  // sentinel
    Node* dmqTail = &dmqHead;
};

// Writes one part at aDest: its header (length = aDataLen + 12) and the data behind it (zero bytes when
// aData is nullptr; nothing copied when the data already lies there). Answers the address behind it.
uint8_t* krWriteSubMessage(uint8_t* aDest, TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData,
                           uint32_t aDataLen);

}  // namespace kr
