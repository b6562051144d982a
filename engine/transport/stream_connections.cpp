#include "engine/transport/stream_connections.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"

namespace kr {

namespace {

[[noreturn]] void Lost(const char16_t* aWhat) { throw EkrBaseException(DBIERR_SERVERCOMMLOST, aWhat); }

void ReceiveAll(int aFd, uint8_t* aData, size_t aLength) {
    while (aLength > 0) {
        const ssize_t n = ::recv(aFd, aData, aLength, 0);
        if (n > 0) {
            aData += n;
            aLength -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            Lost(u"Connection closed while reading a frame");
        }
    }
}

// Hands the answer to a request to its callback: anything but a reply is lost communication; the error
// text travels into the thread's last converted exception; a compressed reply is expanded.
void HandReply(TkrBasePooledTransport& aTransport, const TkrBaseHeader& aHeader,
               const std::vector<uint8_t>& aPayload, TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    if (aHeader.bhMsgType != krMsgReply) {
        aTransport.btDoCallBack(aReplyCallback, aHeader.bhMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0,
                                aReplyCookie, 0);
        return;
    }
    const uint8_t* data = aPayload.data();
    uint64_t length = aPayload.size();
    if (aHeader.bhVersion >= 1 && (aHeader.bhFlags & mhfErrorMessage) != 0) {
        if (!krReadErrorTextBlock(aHeader.bhErrorCode, data, length,
                                  (aHeader.bhFlags & mhfErrorMessageIsUnicode) != 0))
            Lost(u"Malformed error text");
    } else {
        EkrBaseException::SetLastConvertedException(0, {});
    }
    aTransport.btHandleCompressedReply(aHeader, data, length, aReplyCallback, aReplyCookie);
}

}  // namespace

void krWriteFrame(int aFd, uint8_t aVersion, TkrTransportID aTransportID, TkrSessionID aSessionID,
                  int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                  uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                  uint32_t aBufferSize) {
    TkrBaseHeader h;
    h.bhTransportID = aTransportID;
    h.bhSessionID = aSessionID;
    h.bhVersion = aVersion;
    h.bhThreadPriority = static_cast<int8_t>(aThreadPriority);
    h.bhMsgID = aMsgID;
    h.bhErrorCode = static_cast<uint16_t>(aErrorCode);
    h.bhMsgType = aMsgType;
    h.bhCompressType = aCompressType;
    h.bhUncompressedSize = aUncompressedSize;
    std::vector<uint8_t> text;
    krTakeErrorTextBlock(aVersion, aErrorCode, text, h.bhFlags);
    const uint64_t length = uint64_t{krHeaderSize} + text.size() + aBufferSize;
    if (length > 0xFFFFFFFFu) throw EkrBaseException(DBIERR_INVALIDPARAM);
    h.bhLength = static_cast<uint32_t>(length);
    uint8_t header[krHeaderSize];
    krEncodeHeader(h, header);
    iovec parts[3] = {
        {header, krHeaderSize}, {text.data(), text.size()}, {const_cast<void*>(aBuffer), aBufferSize}};
    int first = 0;
    const int count = 3;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t n = ::sendmsg(aFd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            Lost(u"Connection closed while writing a frame");
        }
        size_t sent = static_cast<size_t>(n);
        while (first < count && sent >= parts[first].iov_len) sent -= parts[first++].iov_len;
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }
}

// ---- Server connection ----

TkrStreamServerConnection::TkrStreamServerConnection(TkrBasePooledTransport* aTransport, int aFd,
                                                     std::u16string aRemoteAddress)
    : TkrBaseServerConnection(aTransport),
      sscFd(aFd),
      sscRemoteAddress(std::move(aRemoteAddress)),
      sscReader(aTransport->MaxMessageSize()) {
    // A peer that stops reading cannot hold a server thread in a write for ever.
    timeval limit{30, 0};
    setsockopt(sscFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    setsockopt(sscFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

TkrStreamServerConnection* TkrStreamServerConnection::Accept(TkrBasePooledTransport* aTransport, int aFd,
                                                             std::u16string aRemoteAddress) {
    auto* connection = new TkrStreamServerConnection(aTransport, aFd, std::move(aRemoteAddress));
    connection->Start();
    return connection;
}

void TkrStreamServerConnection::Start() {
    sscWatched.store(true);
    try {
        Transport()->Reactor()->Watch(sscFd, ConnectionID());
    } catch (...) {
        sscWatched.store(false);
        Free();
        throw;
    }
}

TkrStreamServerConnection::~TkrStreamServerConnection() {
    if (sscWatched.exchange(false)) Transport()->Reactor()->Forget(sscFd);
    ::close(sscFd);
}

void TkrStreamServerConnection::DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                        int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                                        uint32_t aErrorCode, uint8_t aCompressType,
                                        uint32_t aUncompressedSize, const void* aBuffer,
                                        uint32_t aBufferSize) {
    std::lock_guard guard(sscWriteLock);
    krWriteFrame(sscFd, BoundMsgVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                 aErrorCode, aCompressType, aUncompressedSize, aBuffer, aBufferSize);
}

uint32_t TkrStreamServerConnection::Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) {
    uint8_t header[krHeaderSize];
    ReceiveAll(sscFd, header, krHeaderSize);
    aHeader = krDecodeHeader(header);
    if (aHeader.bhLength < krHeaderSize) Lost(u"Frame shorter than its header");
    uint64_t rest = aHeader.bhLength - uint64_t{krHeaderSize};
    const uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(rest, aBufferSize));
    ReceiveAll(sscFd, static_cast<uint8_t*>(aBuffer), kept);
    rest -= kept;
    uint8_t drop[4096];
    while (rest > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rest, sizeof drop));
        ReceiveAll(sscFd, drop, n);
        rest -= n;
    }
    return kept;
}

void TkrStreamServerConnection::Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    // The answer of the client to a request of the server, on a callback connection.
    uint8_t header[krHeaderSize];
    ReceiveAll(sscFd, header, krHeaderSize);
    TkrBaseHeader h = krDecodeHeader(header);
    if (h.bhLength < krHeaderSize || h.bhLength - uint64_t{krHeaderSize} > Transport()->MaxMessageSize())
        Lost(u"Frame length out of bounds");
    std::vector<uint8_t> payload(h.bhLength - krHeaderSize);
    ReceiveAll(sscFd, payload.data(), payload.size());
    HandReply(*Transport(), h, payload, aReplyCallback, aReplyCookie);
}

void TkrStreamServerConnection::bscWatchIdle() {
    if (sscWatched.load()) Transport()->Reactor()->Rearm(sscFd, ConnectionID());
}

void TkrStreamServerConnection::ForceDisconnect() {
    if (IsCallback()) {
        // No completion will come for an idle callback connection: it is lost here.
        ConnectionLost();
        return;
    }
    ::shutdown(sscFd, SHUT_RDWR);
}

void TkrStreamServerConnection::ConnectionLost() {
    if (bscClosing.exchange(1) != 0) return;
    if (sscWatched.exchange(false)) Transport()->Reactor()->Forget(sscFd);
    ::shutdown(sscFd, SHUT_RDWR);
    TkrBaseServerConnection::ConnectionLost();
    Release();  // the hold of the connection's I/O
}

void TkrStreamServerConnection::IoCompleted(uintptr_t aBytes, uint32_t aError) {
    (void)aBytes;
    if (aError != 0 || bscClosing.load() != 0) {
        ConnectionLost();
        return;
    }
    if (IsCallback()) {
        // An idle callback connection became readable: its peer went (or broke the protocol by
        // sending unasked). Data that answers a borrower's request is the borrower's to read.
        uint8_t probe;
        const ssize_t n = ::recv(sscFd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ConnectionLost();
        return;
    }
    try {
        for (;;) {
            // After a set-as-callback the server reads this connection only for the answers to its own
            // requests; it is watched again while it is idle.
            if (IsCallback()) return;
            const std::span<uint8_t> space = sscReader.ReceiveSpace();
            const ssize_t n = ::recv(sscFd, space.data(), space.size(), MSG_DONTWAIT);
            if (n > 0) {
                if (sscReader.Received(static_cast<size_t>(n))) {
                    TkrBaseHeader header = sscReader.Header();
                    Transport()->btMessageReceived(this, header, sscReader.Payload(),
                                                   sscReader.PayloadLength());
                    sscReader.NextFrame();
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (sscWatched.load()) Transport()->Reactor()->Rearm(sscFd, ConnectionID());
                return;
            }
            break;  // closed by the peer, or failed
        }
    } catch (...) {
        // A frame the connection must not take, or one that failed: the connection goes.
    }
    ConnectionLost();
}

// ---- Client connection ----

TkrStreamClientConnection::TkrStreamClientConnection(TkrBasePooledTransport* aTransport, int aFd)
    : TkrBaseClientConnection(aTransport), cscFd(aFd) {
    int on = 1;
    setsockopt(cscFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

TkrStreamClientConnection::~TkrStreamClientConnection() { ::close(cscFd); }

void TkrStreamClientConnection::DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                        int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                                        uint32_t aErrorCode, uint8_t aCompressType,
                                        uint32_t aUncompressedSize, const void* aBuffer,
                                        uint32_t aBufferSize) {
    krWriteFrame(cscFd, krClientHeaderVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                 aErrorCode, aCompressType, aUncompressedSize, aBuffer, aBufferSize);
}

void TkrStreamClientConnection::ReadFrame(TkrBaseHeader& aHeader) {
    uint8_t header[krHeaderSize];
    ReceiveAll(cscFd, header, krHeaderSize);
    aHeader = krDecodeHeader(header);
    if (aHeader.bhLength < krHeaderSize ||
        aHeader.bhLength - uint64_t{krHeaderSize} > Transport()->MaxMessageSize())
        Lost(u"Frame length out of bounds");
    if (cscPayload.capacity() > krPooledFrameSize) std::vector<uint8_t>().swap(cscPayload);
    // The buffer grows with what arrives, never ahead of it by more than one block.
    const uint64_t total = aHeader.bhLength - uint64_t{krHeaderSize};
    cscPayload.clear();
    while (cscPayload.size() < total) {
        const size_t at = cscPayload.size();
        const size_t step = static_cast<size_t>(std::min<uint64_t>(total - at, krPooledFrameSize));
        cscPayload.resize(at + step);
        ReceiveAll(cscFd, cscPayload.data() + at, step);
    }
}

uint32_t TkrStreamClientConnection::Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) {
    ReadFrame(aHeader);
    const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(cscPayload.size(), aBufferSize));
    if (kept > 0) std::memcpy(aBuffer, cscPayload.data(), kept);
    return kept;
}

void TkrStreamClientConnection::Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    TkrBaseHeader h;
    ReadFrame(h);
    HandReply(*Transport(), h, cscPayload, aReplyCallback, aReplyCookie);
}

void TkrStreamClientConnection::ReadMessage() {
    TkrBaseHeader h;
    ReadFrame(h);
    Transport()->btMessageReceived(this, h, cscPayload.data(), cscPayload.size());
}

void TkrStreamClientConnection::ForceDisconnect() { ::shutdown(cscFd, SHUT_RDWR); }

}  // namespace kr
