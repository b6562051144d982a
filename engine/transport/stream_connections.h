#pragma once
// Connections of the pooled transport over a connected stream socket (a TCP socket, or one end of a
// socketpair): frames go out as one gather write; a server connection reads what its socket has on
// every readiness completion and takes it apart with a frame reader (the 64 KiB pooled block, larger
// frames only after a login and never above MaxMessageSize); a client connection reads frames whole
// with blocking reads and keep-alive, so a request waits as long as its connection lives.
#include <atomic>
#include <string>

#include "engine/transport/message_frame.h"
#include "engine/transport/pooled_transport.h"

namespace kr {

// Writes one frame on aFd (header version aVersion, with the error-text block the frame rules give);
// a failed or short write raises 11276.
void krWriteFrame(int aFd, uint8_t aVersion, TkrTransportID aTransportID, TkrSessionID aSessionID,
                  int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                  uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                  uint32_t aBufferSize);

class TkrStreamServerConnection : public TkrBaseServerConnection {
  public:
    // Takes over aFd (a connected stream socket); Start watches it for frames.
    TkrStreamServerConnection(TkrBasePooledTransport* aTransport, int aFd, std::u16string aRemoteAddress);
    // Creates the connection and starts watching its socket; answers the connection.
    static TkrStreamServerConnection* Accept(TkrBasePooledTransport* aTransport, int aFd,
                                             std::u16string aRemoteAddress);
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
    int sscFd;
    std::u16string sscRemoteAddress;
    TkrFrameReader sscReader;
    TkrPadlock sscWriteLock;
    std::atomic<bool> sscWatched{false};
};

class TkrStreamClientConnection : public TkrBaseClientConnection {
  public:
    // Takes over aFd, a stream socket connected to the server.
    TkrStreamClientConnection(TkrBasePooledTransport* aTransport, int aFd);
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
    // Kept from frame to frame (a connection reads one frame at a time); a buffer grown for a frame
    // above 64 KiB goes with it.
    std::vector<uint8_t> cscPayload;
};

}  // namespace kr
