#pragma once
// Connections of the pooled transport over a connected stream socket (a TCP socket, or one end of a
// socketpair): frames go out as one gather write; a server connection reads what its socket has on
// every readiness completion and takes it apart with a frame reader (the 64 KiB pooled block, larger
// frames only after a login and never above MaxMessageSize); a client connection reads frames whole
// with blocking reads and keep-alive, so a request waits as long as its connection lives.
#include <atomic>
#include <string>
#include <vector>

#include "engine/transport/message_frame.h"
#include "engine/transport/pooled_transport.h"

namespace kr {

// The header of an outgoing frame (bhLength and bhParts still unset) and, in aErrorText, the error-text
// block the frame rules give it.
TkrBaseHeader krOutgoingHeader(uint8_t aVersion, TkrTransportID aTransportID, TkrSessionID aSessionID,
                               int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                               uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                               std::vector<uint8_t>& aErrorText);

// Writes one frame on aFd (header version aVersion, with the error-text block the frame rules give);
// a failed or short write raises 11276. With a part size (a message socket) the frame's bytes go out as
// messages of at most aPartSize bytes and bhParts counts them; only the first carries the header.
void krWriteFrame(int aFd, uint8_t aVersion, TkrTransportID aTransportID, TkrSessionID aSessionID,
                  int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                  uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                  uint32_t aBufferSize, uint32_t aPartSize = 0);

// Checks the parts of frames read from a message socket: the first part holds the header and announces
// bhParts = bhLength / part size rounded up; every part but the last is full, the last holds the rest.
// Anything else raises 11276 (the connection goes).
class TkrFramePartChecker {
  public:
    explicit TkrFramePartChecker(uint32_t aPartSize) : fpcPartSize(aPartSize) {}
    void Check(const uint8_t* aPart, size_t aLength);
    bool InFrame() const noexcept { return fpcRemaining > 0; }

  private:
    uint32_t fpcPartSize;
    uint64_t fpcRemaining = 0;
};

// Hands the answer to a request to its callback: anything but a reply is lost communication; the error
// text travels into the thread's last converted exception; a compressed reply is expanded.
void krHandReply(TkrBasePooledTransport& aTransport, const TkrBaseHeader& aHeader,
                 const std::vector<uint8_t>& aPayload, TkrReplyCallback aReplyCallback, void* aReplyCookie);

class TkrStreamServerConnection : public TkrBaseServerConnection {
  public:
    // Takes over aFd (a connected stream socket); Start watches it for frames.
    // With a part size, aFd is a message socket whose frames travel in parts.
    TkrStreamServerConnection(TkrBasePooledTransport* aTransport, int aFd, std::u16string aRemoteAddress,
                              uint32_t aPartSize = 0);
    // Creates the connection and starts watching its socket; answers the connection.
    static TkrStreamServerConnection* Accept(TkrBasePooledTransport* aTransport, int aFd,
                                             std::u16string aRemoteAddress, uint32_t aPartSize = 0);
    ~TkrStreamServerConnection() override;
    // Starts watching the socket: a completion may reach the connection from now on (call it once the
    // connection is whole; a failure frees the connection and raises).
    void Start();

    std::u16string bcGetRemoteAddress() const override { return sscRemoteAddress; }
    void DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                 TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                 uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) override;
    uint32_t Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) override;
    void Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void ForceDisconnect() override;
    void ConnectionLost() override;
    void IoCompleted(uintptr_t aBytes, uint32_t aError) override;
    void SetLoggedIn() override { sscReader.SetLargeFramesAllowed(true); }
    void bscWatchIdle() override;

  private:
    // Reads the parts the socket has (message sockets); false when the connection is lost.
    bool ReadParts();

    int sscFd;
    uint32_t sscPartSize;
    std::vector<uint8_t> sscPart;
    TkrFramePartChecker sscParts;
    std::u16string sscRemoteAddress;
    TkrFrameReader sscReader;
    TkrPadlock sscWriteLock;
    std::atomic<bool> sscWatched{false};
};

class TkrStreamClientConnection : public TkrBaseClientConnection {
  public:
    // Takes over aFd, a stream socket connected to the server (a message socket with a part size).
    TkrStreamClientConnection(TkrBasePooledTransport* aTransport, int aFd, uint32_t aPartSize = 0);
    ~TkrStreamClientConnection() override;

    void DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                 TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                 uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) override;
    uint32_t Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) override;
    void Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void ReadMessage() override;
    void ForceDisconnect() override;

  private:
    // Reads one frame whole (bounded by MaxMessageSize) into cscPayload.
    void ReadFrame(TkrBaseHeader& aHeader);
    int cscFd;
    uint32_t cscPartSize;
    // Kept from frame to frame (a connection reads one frame at a time); a buffer grown for a frame
    // above 64 KiB goes with it.
    std::vector<uint8_t> cscPayload;
};

}  // namespace kr
