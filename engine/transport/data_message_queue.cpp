/*
 * Keeps received messages in a doubly linked list behind a sentinel node and unpacks multipart
 * messages on the way out. Push copies the payload into a new message and links it at the tail.
 * Pop first replaces a multipart message at the front by its parts, then unlinks the first node
 * and hands its message to the caller. The tail pointer refers to the sentinel whenever the list
 * is empty, which spares Push a special case.
 */
#include "engine/transport/data_message_queue.h"

#include <cstring>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/heap.h"
#include "engine/transport/wire_bytes.h"

namespace kr {

namespace {

// A length of zero or less allocates nothing and leaves dmData null and dmDataLen 0, whatever
// aData points to.
TkrQueuedMessagePtr MakeMessage(const void* aSource, TkrMsgID aMsg, TkrSessionID aSessionID, uint32_t aError,
                                const void* aData, std::ptrdiff_t aDataLen) {
    auto message = std::make_unique<TkrQueuedMessage>();
    message->Msg.dmMsg = aMsg;
    message->Msg.dmSource = aSource;
    message->Msg.dmSessionID = aSessionID;
    message->Msg.dmErrorCode = aError;
    if (aDataLen > 0) {
        message->Msg.dmData = krGetMem(aDataLen);
        std::memcpy(message->Msg.dmData, aData, static_cast<size_t>(aDataLen));
        message->Msg.dmDataLen = aDataLen;
    }
    return message;
}

}  // namespace

TkrQueuedMessage::~TkrQueuedMessage() {
    if (Msg.dmData != nullptr) krFreeMemDirect(Msg.dmData);
}

TkrDataMessageQueue::TkrDataMessageQueue() = default;

// Uses dmqPop and not Pop, so multipart messages are freed unsplit and a malformed one cannot
// raise an exception from the destructor.
TkrDataMessageQueue::~TkrDataMessageQueue() {
    while (!Empty()) dmqPop();
}

void TkrDataMessageQueue::Push(const void* aSource, TkrMsgID aMsg, TkrSessionID aSessionID, uint32_t aTimeOut,
                               uint32_t aError, const void* aData, std::ptrdiff_t aDataLen) {
    (void)aTimeOut;
    auto node = std::make_unique<Node>();
    // The message is built while the node is still owned by a unique_ptr; if an allocation throws
    // here, the node is freed and the list is unchanged.
    node->dmnMsg = MakeMessage(aSource, aMsg, aSessionID, aError, aData, aDataLen);
    Node* raw = node.release();
    raw->dmnPrev = dmqTail;
    dmqTail->dmnNext = raw;
    dmqTail = raw;
}

// The list must not be empty: the first node is used without a check, so callers test Empty()
// beforehand.
TkrQueuedMessagePtr TkrDataMessageQueue::dmqPop() {
    Node* first = dmqHead.dmnNext;
    dmqHead.dmnNext = first->dmnNext;
    if (first->dmnNext != nullptr) first->dmnNext->dmnPrev = &dmqHead;
    // When the last node leaves, the tail goes back to the sentinel; otherwise the next Push would
    // write through a deleted node.
    if (dmqTail == first) dmqTail = &dmqHead;
    TkrQueuedMessagePtr message = std::move(first->dmnMsg);
    delete first;
    return message;
}

TkrQueuedMessagePtr TkrDataMessageQueue::Pop() {
    // A multipart message of no parts leaves nothing in its place.
    while (!Empty() && dmqHead.dmnNext->dmnMsg->Msg.dmMsg == krMultipartMessageID) dmqSplitMultiPartMessage();
    return Empty() ? nullptr : dmqPop();
}

void TkrDataMessageQueue::dmqSplitMultiPartMessage() {
    // Taken off the list before parsing, so a throw below frees the whole message and leaves those
    // behind it in place.
    TkrQueuedMessagePtr whole = dmqPop();
    const TkrDataMessage& m = whole->Msg;
    const auto* data = static_cast<const uint8_t*>(m.dmData);
    const uint64_t length = m.dmDataLen > 0 ? static_cast<uint64_t>(m.dmDataLen) : 0;
    // Parts are made first and linked only when the payload was read whole.
    std::vector<std::unique_ptr<Node>> parts;
    uint64_t at = 0;
    while (at < length) {
        if (length - at < krSubMessageHeaderSize)
            throw EkrBaseException(DBIERR_SERVERCOMMLOST, u"Multipart reply cut short inside a part header");
        const uint32_t id = krGetLE32(data + at);
        const uint32_t partLength = krGetLE32(data + at + 4);
        const uint32_t error = krGetLE32(data + at + 8);
        // The lower bound makes at advance by at least 12 per round, so the loop ends. Comparing
        // with length - at, which is positive here, avoids a sum that could wrap.
        if (partLength < krSubMessageHeaderSize || partLength > length - at)
            throw EkrBaseException(DBIERR_SERVERCOMMLOST,
                                   u"Multipart reply with a part of %d bytes out of bounds",
                                   {static_cast<int64_t>(partLength)});
        auto node = std::make_unique<Node>();
        node->dmnMsg = MakeMessage(m.dmSource, id, m.dmSessionID, error, data + at + krSubMessageHeaderSize,
                                   partLength - krSubMessageHeaderSize);
        parts.push_back(std::move(node));
        at += partLength;
        // Bytes behind a failed first part are neither read nor checked. An error in a later part
        // does not stop the split.
        if (parts.size() == 1 && error != 0) break;
    }
    // In part order ahead of everything queued behind the multipart message.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        // Going backwards and linking each part at the front restores their order: with X queued
        // and parts A and B, the list becomes B X, then A B X.
        Node* raw = it->release();
        raw->dmnNext = dmqHead.dmnNext;
        raw->dmnPrev = &dmqHead;
        if (raw->dmnNext != nullptr)
            raw->dmnNext->dmnPrev = raw;
        else
            dmqTail = raw;
        dmqHead.dmnNext = raw;
    }
}

// The caller provides aDataLen + 12 bytes of room. The returned address is where the next part
// starts, so calls can be chained: a part with 3 data bytes moves it on by 15.
uint8_t* krWriteSubMessage(uint8_t* aDest, TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData,
                           uint32_t aDataLen) {
    krPutLE32(aDest, aMsgID);
    krPutLE32(aDest + 4, aDataLen + krSubMessageHeaderSize);
    krPutLE32(aDest + 8, aErrorCode);
    uint8_t* body = aDest + krSubMessageHeaderSize;
    if (aData == nullptr)
        std::memset(body, 0, aDataLen);
    else if (aData != body)
        std::memmove(body, aData, aDataLen);
    return body + aDataLen;
}

}  // namespace kr
