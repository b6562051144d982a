#pragma once
// TkrSharedMemoryTransport: the pooled transport over shared-memory channels on one machine
// (engine/transport/shared_memory_channel.h). A listening transport owns the listen channel of its port
// and server name, created exclusively: a second listener of the same port and name fails to start. A
// client creates its reply channel (a generated name with a random part), writes that name into the
// listen channel under the channel's writer lock, and reads from its reply channel the name of the
// request channel the server made for it. From then on requests go through the request channel and
// replies through the reply channel, in parts of 65,536 bytes. Every object is owner-only, so only
// processes of the same user reach a server. A killed peer breaks the connection within one wait
// slice. With RespondToBroadcasts the server is listed in the dictionary of its port.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/transport/pooled_transport.h"
#include "engine/transport/shared_memory_channel.h"
#include "platform/thread.h"

namespace kr {

class TkrSharedMemoryTransport;

class TkrSharedMemoryServerConnection : public TkrBaseServerConnection {
  public:
    // Opens the client's reply channel aReplyName, creates the request channel and sends its name.
    TkrSharedMemoryServerConnection(TkrSharedMemoryTransport* aTransport, const std::string& aReplyName);
    ~TkrSharedMemoryServerConnection() override;
    // Queues the serving of the connection on a server thread.
    void Start();

    std::u16string bcGetRemoteAddress() const override;
    void DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                 TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                 uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) override;
    uint32_t Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) override;
    void Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void ForceDisconnect() override;
    void ConnectionLost() override;
    // Serves the connection: reads and dispatches frames until it becomes a callback connection or
    // breaks.
    void IoCompleted(uintptr_t aBytes, uint32_t aError) override;
    void SetLoggedIn() override { smscLoggedIn.store(true); }

  private:
    uint64_t smscLimit() const;
    std::unique_ptr<TkrSharedMemoryChannel> smscReply;    // written by the server
    std::unique_ptr<TkrSharedMemoryChannel> smscRequest;  // read by the server
    std::atomic<bool> smscLoggedIn{false};
    std::mutex smscWriteLock;
    std::vector<uint8_t> smscPayload;
};

class TkrSharedMemoryTransport : public TkrBasePooledTransport {
    KR_OS_CLASS(TkrSharedMemoryTransport, TkrBasePooledTransport)
  public:
    explicit TkrSharedMemoryTransport(os::Component* aOwner);
    ~TkrSharedMemoryTransport() override;

    std::u16string GetName() override { return u"SharedMemory"; }
    static std::u16string ProtocolName() { return u"sm"; }
    // The live servers of this port on this machine (the dictionary).
    void GetServerNames(os::StringList& aList, uint32_t aTimeout) override;
    // Reports every live server of this port to aHandler at once and again every aInterval ms.
    Ref<IkrActiveBroadcast> BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                           uint32_t aInterval) override;

    // "Global" objects are one per machine, "Local" ones one per user; only while inactive.
    os::SharedScope TransportScope() const noexcept { return smtpScope; }
    void SetTransportScope(os::SharedScope aValue);
    // The group whose members may use the sections besides the owner (empty: owner only); only while
    // inactive. An unknown group fails the start.
    std::u16string AccessGroup() const { return smtpAccessGroup; }
    void SetAccessGroup(const std::u16string& aValue);
    // The id of AccessGroup as the transport started (nothing: owner only).
    std::optional<gid_t> AccessGroupID() const noexcept { return smtpGroup; }

    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override;
    std::u16string btGetConnectionsName() override { return u"SharedMemory Sections"; }
    void scInitializing() override;
    void scStarting() override;
    void scStopping() override;

  private:
    void smtpListen();
    void smtpStopListening() noexcept;

    os::SharedScope smtpScope = os::SharedScope::Global;
    std::u16string smtpAccessGroup;
    std::optional<gid_t> smtpGroup;
    std::unique_ptr<TkrSharedMemoryChannel> smtpListenChannel;
    std::unique_ptr<TkrSharedMemoryDictionary> smtpDictionary;
    std::atomic<bool> smtpTerminated{false};
    os::Thread smtpListenThread;
};

}  // namespace kr
