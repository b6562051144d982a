/*
 * Moves frames over connected sockets for the server and client ends of a pooled transport. A part
 * size of 0 means a byte stream; any other value means a message socket whose parts are checked
 * against the frame header. The server end is driven by the reactor: Start registers the socket,
 * IoCompleted reads until nothing is waiting and arms the watch again, and ConnectionLost does the
 * teardown once. The client end reads with blocking calls, one whole frame at a time. Both ends
 * write through krWriteFrame, and a broken connection or malformed frame surfaces as an
 * EkrBaseException with DBIERR_SERVERCOMMLOST.
 */
#include "engine/transport/stream_connections.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "platform/local_socket.h"

namespace kr {

namespace {

[[noreturn]] void Lost(const char16_t* aWhat) { throw EkrBaseException(DBIERR_SERVERCOMMLOST, aWhat); }

// Blocks until exactly aLength bytes have arrived, since recv may return fewer: a request for 24
// bytes can be met by 10 and then 14. A length of 0 returns without touching the socket or the
// pointer. After a throw, the bytes already taken are gone, so the stream is no longer at a frame
// boundary and the connection cannot be used further.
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

// Reads one frame whole: header into aHeader, the rest into aPayload (at most aMaxPayload bytes). A
// message socket (aPartSize not 0) delivers it in checked parts.
void ReceiveFrame(int aFd, uint32_t aPartSize, uint64_t aMaxPayload, TkrBaseHeader& aHeader,
                  std::vector<uint8_t>& aPayload) {
    // clear() keeps the capacity, so one very large frame would pin its memory for as long as the
    // buffer lives. Swapping with an empty vector gives it back; ordinary buffers are kept for
    // reuse.
    if (aPayload.capacity() > krPooledFrameSize) std::vector<uint8_t>().swap(aPayload);
    aPayload.clear();
    if (aPartSize == 0) {
        uint8_t header[krHeaderSize];
        ReceiveAll(aFd, header, krHeaderSize);
        aHeader = krDecodeHeader(header);
        // The short length is tested first because the subtraction is unsigned and would wrap to a
        // huge value.
        if (aHeader.bhLength < krHeaderSize || aHeader.bhLength - uint64_t{krHeaderSize} > aMaxPayload)
            Lost(u"Frame length out of bounds");
        // The buffer grows with what arrives, never ahead of it by more than one block.
        const uint64_t total = aHeader.bhLength - uint64_t{krHeaderSize};
        while (aPayload.size() < total) {
            const size_t at = aPayload.size();
            const size_t step = static_cast<size_t>(std::min<uint64_t>(total - at, krPooledFrameSize));
            aPayload.resize(at + step);
            ReceiveAll(aFd, aPayload.data() + at, step);
        }
        return;
    }
    // The checker lives for this call only, which works because each call consumes one complete
    // frame, from its first part to its last.
    TkrFramePartChecker checker(aPartSize);
    std::vector<uint8_t> part(aPartSize);
    bool first = true;
    do {
        const int64_t n = os::LocalReceivePart(aFd, part.data(), part.size(), true);
        if (n <= 0) Lost(u"Connection closed while reading a frame");
        // Must come before the header is decoded: for a first part it guarantees that a full
        // header is present and that bhLength is not below krHeaderSize, so neither the decoding
        // nor the subtractions below can run out of range.
        checker.Check(part.data(), static_cast<size_t>(n));
        const uint8_t* data = part.data();
        size_t length = static_cast<size_t>(n);
        if (first) {
            aHeader = krDecodeHeader(part.data());
            if (aHeader.bhLength - uint64_t{krHeaderSize} > aMaxPayload) Lost(u"Frame length out of bounds");
            data += krHeaderSize;
            length -= krHeaderSize;
            first = false;
        }
        // Only the first part carries a header, so later parts are appended whole.
        aPayload.insert(aPayload.end(), data, data + length);
    } while (checker.InFrame());
}

}  // namespace

// Hands the answer to a request to its callback: anything but a reply is lost communication; the error
// text travels into the thread's last converted exception; a compressed reply is expanded.
void krHandReply(TkrBasePooledTransport& aTransport, const TkrBaseHeader& aHeader,
                 const std::vector<uint8_t>& aPayload, TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    // The callback still runs, with the error and no data, so the requester is not left waiting.
    if (aHeader.bhMsgType != krMsgReply) {
        aTransport.btDoCallBack(aReplyCallback, aHeader.bhMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0,
                                aReplyCookie, 0);
        return;
    }
    const uint8_t* data = aPayload.data();
    uint64_t length = aPayload.size();
    // The flag counts only from header version 1 on. The text block precedes the reply data; data
    // and length then go on to the reply handling as krReadErrorTextBlock leaves them. A block
    // that cannot be read throws instead of calling back.
    if (aHeader.bhVersion >= 1 && (aHeader.bhFlags & mhfErrorMessage) != 0) {
        if (!krReadErrorTextBlock(aHeader.bhErrorCode, data, length,
                                  (aHeader.bhFlags & mhfErrorMessageIsUnicode) != 0))
            Lost(u"Malformed error text");
    } else {
        // Clears the thread's stored exception, so the text of an earlier failed request is not
        // taken for part of this reply.
        EkrBaseException::SetLastConvertedException(0, {});
    }
    aTransport.btHandleCompressedReply(aHeader, data, length, aReplyCallback, aReplyCookie);
}

// Follows a frame by counting down its remaining bytes; 0 means the next part must begin a new
// frame with a header. After a throw the count may stand in the middle of a frame, so the caller
// has to give up the connection. The part size must not be 0, as it is used as a divisor.
void TkrFramePartChecker::Check(const uint8_t* aPart, size_t aLength) {
    if (fpcRemaining == 0) {
        if (aLength < krHeaderSize) Lost(u"Frame part shorter than a header");
        const TkrBaseHeader header = krDecodeHeader(aPart);
        if (header.bhLength < krHeaderSize) Lost(u"Frame shorter than its header");
        // The part count must be the length divided by the part size, rounded up. With parts of
        // 1000 bytes, a frame of 2500 gives (2500 + 999) / 1000 = 3. The sum is taken in 64 bits
        // so that a length near the 32-bit limit does not wrap.
        if (header.bhParts != (uint64_t{header.bhLength} + fpcPartSize - 1) / fpcPartSize)
            Lost(u"Frame parts do not match its length");
        fpcRemaining = header.bhLength;
    }
    // Every part but the last must be full: the 2500-byte frame has to arrive as 1000, 1000 and
    // 500. This also rejects a first part longer than the frame it announces.
    if (aLength != std::min<uint64_t>(fpcRemaining, fpcPartSize)) Lost(u"Frame part of the wrong length");
    fpcRemaining -= aLength;
}

// Fills in everything except bhLength and bhParts, which depend on the size of the error text and
// are left to the caller. aErrorText is replaced, not appended to, and must be sent between header
// and payload.
TkrBaseHeader krOutgoingHeader(uint8_t aVersion, TkrTransportID aTransportID, TkrSessionID aSessionID,
                               int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                               uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                               std::vector<uint8_t>& aErrorText) {
    TkrBaseHeader h;
    h.bhTransportID = aTransportID;
    h.bhSessionID = aSessionID;
    h.bhVersion = aVersion;
    h.bhThreadPriority = static_cast<int8_t>(aThreadPriority);
    h.bhMsgID = aMsgID;
    // The header field holds 16 bits, but the error text is looked up with the full code.
    h.bhErrorCode = static_cast<uint16_t>(aErrorCode);
    h.bhMsgType = aMsgType;
    h.bhCompressType = aCompressType;
    h.bhUncompressedSize = aUncompressedSize;
    aErrorText.clear();
    krTakeErrorTextBlock(aVersion, aErrorCode, aErrorText, h.bhFlags);
    return h;
}

void krWriteFrame(int aFd, uint8_t aVersion, TkrTransportID aTransportID, TkrSessionID aSessionID,
                  int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                  uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                  uint32_t aBufferSize, uint32_t aPartSize) {
    std::vector<uint8_t> text;
    TkrBaseHeader h = krOutgoingHeader(aVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                                       aErrorCode, aCompressType, aUncompressedSize, text);
    const uint64_t length = uint64_t{krHeaderSize} + text.size() + aBufferSize;
    // The 32-bit length field covers header, error text and payload together. The check comes
    // before the first byte is sent, so an oversized request fails without harming the connection.
    if (length > 0xFFFFFFFFu) throw EkrBaseException(DBIERR_INVALIDPARAM);
    h.bhLength = static_cast<uint32_t>(length);
    if (aPartSize != 0) h.bhParts = static_cast<uint32_t>((length + aPartSize - 1) / aPartSize);
    uint8_t header[krHeaderSize];
    krEncodeHeader(h, header);
    // The three pieces go out as one gather list, which spares copying the payload behind the
    // header. The const_cast is needed only because iovec has no const form; sending just reads
    // the data.
    iovec parts[3] = {
        {header, krHeaderSize}, {text.data(), text.size()}, {const_cast<void*>(aBuffer), aBufferSize}};
    if (aPartSize != 0) {
        if (!os::LocalSendParts(aFd, parts, 3, aPartSize)) Lost(u"Connection closed while writing a frame");
        return;
    }
    int first = 0;
    const int count = 3;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the process.
        const ssize_t n = ::sendmsg(aFd, &message, MSG_NOSIGNAL);
        // Besides a closed peer, this catches a send that ran into the socket's send timeout. Part
        // of the frame may be out already, so only an interrupted call is retried.
        if (n < 0) {
            if (errno == EINTR) continue;
            Lost(u"Connection closed while writing a frame");
        }
        // A stream may accept only part of the data. With pieces of 10, 0 and 100 bytes and 40
        // sent, the loop steps over the first two and 30 bytes remain, so the third piece
        // continues at offset 30 with 70 left. Empty pieces are skipped because 0 >= 0 holds.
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
                                                     std::u16string aRemoteAddress, uint32_t aPartSize)
    : TkrBaseServerConnection(aTransport),
      sscFd(aFd),
      sscPartSize(aPartSize),
      sscParts(aPartSize),
      sscRemoteAddress(std::move(aRemoteAddress)),
      sscReader(aTransport->MaxMessageSize()) {
    // A peer that stops reading cannot hold a server thread in a write for ever.
    timeval limit{30, 0};
    // A send blocked for 30 s fails, and krWriteFrame reports that as a lost connection.
    setsockopt(sscFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    // Lets TCP find out about a peer that vanished without closing, even while no frames are being
    // exchanged.
    setsockopt(sscFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Registers the socket only after construction is complete, because the reactor may report on it
// at once. If Start throws, it has already freed the connection, so the caller gets no pointer to
// clean up.
TkrStreamServerConnection* TkrStreamServerConnection::Accept(TkrBasePooledTransport* aTransport, int aFd,
                                                             std::u16string aRemoteAddress,
                                                             uint32_t aPartSize) {
    auto* connection = new TkrStreamServerConnection(aTransport, aFd, std::move(aRemoteAddress), aPartSize);
    connection->Start();
    return connection;
}

void TkrStreamServerConnection::Start() {
    // Set before Watch, since the first completion can arrive before Watch returns and IoCompleted
    // arms the watch again only while this flag is true. Set later, that first completion could
    // leave the socket unwatched for good.
    sscWatched.store(true);
    try {
        Transport()->Reactor()->Watch(sscFd, ConnectionID());
    } catch (...) {
        // Nothing was registered, so the destructor must not ask the reactor to forget this
        // socket.
        sscWatched.store(false);
        Free();
        throw;
    }
}

TkrStreamServerConnection::~TkrStreamServerConnection() {
    // The exchange makes sure that either this or ConnectionLost calls Forget, not both. It must
    // precede the close, after which the system may give the same descriptor number to another
    // socket.
    if (sscWatched.exchange(false)) Transport()->Reactor()->Forget(sscFd);
    ::close(sscFd);
}

void TkrStreamServerConnection::DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                        int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                                        uint32_t aErrorCode, uint8_t aCompressType,
                                        uint32_t aUncompressedSize, const void* aBuffer,
                                        uint32_t aBufferSize) {
    // A frame can take several sends, so without the lock two threads answering on this connection
    // could interleave their bytes.
    std::lock_guard guard(sscWriteLock);
    krWriteFrame(sscFd, BoundMsgVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                 aErrorCode, aCompressType, aUncompressedSize, aBuffer, aBufferSize, sscPartSize);
}

// Returns how many payload bytes were stored. A payload larger than the buffer is cut, but the
// whole frame is still taken off the socket so that the next read starts at a header.
uint32_t TkrStreamServerConnection::Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) {
    if (sscPartSize != 0) {
        std::vector<uint8_t> payload;
        ReceiveFrame(sscFd, sscPartSize, Transport()->MaxMessageSize(), aHeader, payload);
        const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(payload.size(), aBufferSize));
        if (kept > 0) std::memcpy(aBuffer, payload.data(), kept);
        return kept;
    }
    uint8_t header[krHeaderSize];
    ReceiveAll(sscFd, header, krHeaderSize);
    aHeader = krDecodeHeader(header);
    // Without this check the unsigned subtraction below would wrap and the loop would try to drain
    // an enormous remainder.
    if (aHeader.bhLength < krHeaderSize) Lost(u"Frame shorter than its header");
    uint64_t rest = aHeader.bhLength - uint64_t{krHeaderSize};
    const uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(rest, aBufferSize));
    ReceiveAll(sscFd, static_cast<uint8_t*>(aBuffer), kept);
    rest -= kept;
    // Reads and discards what did not fit: a payload of 10000 bytes with a buffer of 1000 leaves
    // 9000, dropped in steps of 4096, 4096 and 808.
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
    TkrBaseHeader h;
    std::vector<uint8_t> payload;
    ReceiveFrame(sscFd, sscPartSize, Transport()->MaxMessageSize(), h, payload);
    krHandReply(*Transport(), h, payload, aReplyCallback, aReplyCookie);
}

void TkrStreamServerConnection::bscWatchIdle() {
    if (sscWatched.load()) Transport()->Reactor()->Rearm(sscFd, ConnectionID());
}

// For an ordinary connection this only shuts the socket down. The reactor then reports it, the
// read finds the end of the stream, and IoCompleted does the teardown through ConnectionLost.
void TkrStreamServerConnection::ForceDisconnect() {
    if (IsCallback()) {
        // No completion will come for an idle callback connection: it is lost here.
        ConnectionLost();
        return;
    }
    ::shutdown(sscFd, SHUT_RDWR);
}

void TkrStreamServerConnection::ConnectionLost() {
    // Several threads can discover the loss at the same time; the exchange lets the first one
    // through and turns later calls into no-ops.
    if (bscClosing.exchange(1) != 0) return;
    // Forgotten before the shutdown, so that the shutdown does not raise one more completion for a
    // connection being torn down.
    if (sscWatched.exchange(false)) Transport()->Reactor()->Forget(sscFd);
    ::shutdown(sscFd, SHUT_RDWR);
    TkrBaseServerConnection::ConnectionLost();
    // Must stay last: it can drop the final reference and destroy the object, so neither this
    // method nor its callers may touch members afterwards.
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
        // MSG_PEEK leaves the byte in the socket for a borrower waiting for its answer, and
        // MSG_DONTWAIT keeps the reactor's thread from blocking if that borrower has already read
        // it.
        const ssize_t n = ::recv(sscFd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        // 0 is an orderly close. The excluded errors mean only that nothing can be read right now,
        // so the connection stays.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ConnectionLost();
        return;
    }
    if (sscPartSize != 0) {
        if (!ReadParts()) ConnectionLost();
        return;
    }
    try {
        // Reads until the socket is empty before arming the watch again. The callback state is
        // tested on each pass because handling a message can change it.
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
                    // The payload belongs to the reader, so it may move to the next frame only
                    // after btMessageReceived has returned.
                    sscReader.NextFrame();
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // ConnectionLost clears the flag when it unregisters the socket, so a connection
                // closed by another thread in the meantime is not armed again.
                if (sscWatched.load()) Transport()->Reactor()->Rearm(sscFd, ConnectionID());
                return;
            }
            break;  // closed by the peer, or failed
        }
    } catch (...) {
        // A frame the connection must not take, or one that failed: the connection goes.
    }
    // Reached when the peer closed, when recv failed, and when a frame was refused or its handling
    // threw.
    ConnectionLost();
}

// The message-socket counterpart of the loop in IoCompleted. True means the connection stays,
// either drained and armed again or now a callback connection; false leaves the teardown to the
// caller.
bool TkrStreamServerConnection::ReadParts() {
    try {
        // Sized on the first read and reused afterwards, so stream connections never pay for this
        // buffer.
        if (sscPart.size() != sscPartSize) sscPart.resize(sscPartSize);
        for (;;) {
            if (IsCallback()) return true;
            const int64_t n = os::LocalReceivePart(sscFd, sscPart.data(), sscPart.size(), false);
            // -2 stands for no part waiting at the moment, as opposed to the other non-positive
            // results, which end the connection.
            if (n == -2) {
                if (sscWatched.load()) Transport()->Reactor()->Rearm(sscFd, ConnectionID());
                return true;
            }
            if (n <= 0) return false;  // closed by the peer, failed, or a part longer than allowed
            // Checked before it is fed, so a part of the wrong length never reaches the reader
            // that assembles the frame.
            sscParts.Check(sscPart.data(), static_cast<size_t>(n));
            sscReader.Feed(sscPart.data(), static_cast<size_t>(n), [this](TkrFrameReader& aReader) {
                TkrBaseHeader header = aReader.Header();
                Transport()->btMessageReceived(this, header, aReader.Payload(), aReader.PayloadLength());
            });
        }
    } catch (...) {
        // A frame or part the connection must not take: the connection goes.
        return false;
    }
}

// ---- Client connection ----

TkrStreamClientConnection::TkrStreamClientConnection(TkrBasePooledTransport* aTransport, int aFd,
                                                     uint32_t aPartSize)
    : TkrBaseClientConnection(aTransport), cscFd(aFd), cscPartSize(aPartSize) {
    int on = 1;
    setsockopt(cscFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

TkrStreamClientConnection::~TkrStreamClientConnection() { ::close(cscFd); }

// Client frames carry the constant header version, while the server end writes with the version
// bound to its connection.
void TkrStreamClientConnection::DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                        int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                                        uint32_t aErrorCode, uint8_t aCompressType,
                                        uint32_t aUncompressedSize, const void* aBuffer,
                                        uint32_t aBufferSize) {
    krWriteFrame(cscFd, krClientHeaderVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                 aErrorCode, aCompressType, aUncompressedSize, aBuffer, aBufferSize, cscPartSize);
}

// Blocks until a whole frame is in cscPayload or throws. The buffer is shared by the read methods
// below and overwritten by the next call, so pointers into it hold only until then and two threads
// must not read at once.
void TkrStreamClientConnection::ReadFrame(TkrBaseHeader& aHeader) {
    ReceiveFrame(cscFd, cscPartSize, Transport()->MaxMessageSize(), aHeader, cscPayload);
}

uint32_t TkrStreamClientConnection::Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) {
    ReadFrame(aHeader);
    // Bytes beyond the caller's buffer are dropped. They have already left the socket, so the next
    // read still begins at a header.
    const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(cscPayload.size(), aBufferSize));
    if (kept > 0) std::memcpy(aBuffer, cscPayload.data(), kept);
    return kept;
}

// Waits for one frame and handles it as the answer to a request on the calling thread; a frame
// that is not a reply reaches the callback as lost communication.
void TkrStreamClientConnection::Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    TkrBaseHeader h;
    ReadFrame(h);
    krHandReply(*Transport(), h, cscPayload, aReplyCallback, aReplyCookie);
}

// Hands the frame to the transport whatever its type, unlike the callback form of Read, which
// accepts only a reply.
void TkrStreamClientConnection::ReadMessage() {
    TkrBaseHeader h;
    ReadFrame(h);
    Transport()->btMessageReceived(this, h, cscPayload.data(), cscPayload.size());
}

// Shuts down without closing, so a thread blocked in a read wakes up and fails with lost
// communication. The descriptor stays reserved until the destructor closes it and cannot meanwhile
// be reused under that reader.
void TkrStreamClientConnection::ForceDisconnect() { ::shutdown(cscFd, SHUT_RDWR); }

}  // namespace kr
