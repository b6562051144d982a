#pragma once
// The TCP/IPv4 transport: the pooled transport over TCP sockets. Listening, it accepts connections on
// every listen address at Port (one listen thread each) and serves them as stream connections on the
// readiness reactor; a connection that binds no client transport within Timeout is closed, and
// MaxConnections caps how many are open. Sending, it connects to the server its server name gives
// (an address, a host name, or "name@address" as discovery reports it). With RespondToBroadcasts it
// answers discovery requests, and BeginBroadcast finds servers by UDP broadcast.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/transport/pooled_transport.h"
#include "engine/transport/server_discovery.h"
#include "platform/thread.h"

namespace kr {

class TkrWinsockTransport;

// The process-wide use count of the socket layer (its start-up and clean-up are no-ops here; the count
// keeps the users' pairing checkable).
void krWinsockStartup();
void krWinsockCleanup();
int32_t krWinsockUseCount();

// Asked before an accepted socket becomes a connection; counts only while active.
class TkrBaseConnectionFilter {
  public:
    virtual ~TkrBaseConnectionFilter() = default;
    virtual bool cfActive() const { return true; }
    virtual bool cfAcceptConnection(TkrWinsockTransport& aTransport, const sockaddr_in& aLocal,
                                    const sockaddr_in& aRemote) = 0;
};

// One listening socket and the thread that accepts on it.
class TkrWinsockServerListenThread {
  public:
    // Sets the socket up before it returns; a failure (a port in use) raises here.
    TkrWinsockServerListenThread(TkrWinsockTransport* aTransport, const std::u16string& aAddress);
    ~TkrWinsockServerListenThread();
    void Shutdown() noexcept;

  private:
    void Run();
    TkrWinsockTransport* wssltTransport;
    int wssltHandle;
    std::atomic<bool> wssltTerminated{false};
    os::Thread wssltThread;
};

// Discovery datagrams.
inline constexpr std::string_view krDiscoveryRequest = "Korvid/krWinsock/Client";
inline constexpr std::string_view krDiscoveryAnswerPrefix = "Korvid/krWinsock/Server:";
// Received datagrams are cut at this many bytes and always end with a zero byte.
inline constexpr size_t krDiscoveryDatagramMax = 420;

// A UDP socket and the thread that receives on it until shut down.
class TkrWinsockBaseBroadcastThread {
  public:
    virtual ~TkrWinsockBaseBroadcastThread();
    void Shutdown() noexcept;

  protected:
    explicit TkrWinsockBaseBroadcastThread(TkrWinsockTransport* aTransport) : wsbbtTransport(aTransport) {}
    // Binds aAddress at aPort and starts receiving (a set-up failure raises here).
    void wsbbtStart(const std::u16string& aAddress, uint16_t aPort, std::u16string_view aClassName);
    // One datagram: aLength bytes, followed by at least one zero byte.
    virtual void wsbbtMsgRecv(const char* aData, size_t aLength, const sockaddr_in& aSender) = 0;
    TkrWinsockTransport* wsbbtTransport;
    int wsbbtHandle = -1;

  private:
    void Run();
    std::atomic<bool> wsbbtTerminated{false};
    os::Thread wsbbtThread;
};

// Answers discovery requests on one listen address of a started server.
class TkrWinsockServerBroadcastThread : public TkrWinsockBaseBroadcastThread {
  public:
    TkrWinsockServerBroadcastThread(TkrWinsockTransport* aTransport, const std::u16string& aAddress);
    ~TkrWinsockServerBroadcastThread() override;

  protected:
    void wsbbtMsgRecv(const char* aData, size_t aLength, const sockaddr_in& aSender) override;

  private:
    std::string wssbtAnswer;
};

// Takes the servers' answers at Port + 1 and hands them to a reply handler.
class TkrWinsockBroadcastListenThread : public TkrWinsockBaseBroadcastThread {
  public:
    TkrWinsockBroadcastListenThread(TkrWinsockTransport* aTransport, Ref<IkrBroadcastReplyHandler> aHandler);
    ~TkrWinsockBroadcastListenThread() override;
    // The reply an answer datagram makes: nothing for one that is not a well-formed answer.
    static Ref<IkrBroadcastReply> ParseAnswer(const char* aData, size_t aLength, const sockaddr_in& aSender);

  protected:
    void wsbbtMsgRecv(const char* aData, size_t aLength, const sockaddr_in& aSender) override;

  private:
    Ref<IkrBroadcastReplyHandler> wsbltHandler;
};

// Broadcasts the request from one local address every interval while not suspended.
class TkrWinsockBroadcastSenderThread {
  public:
    TkrWinsockBroadcastSenderThread(TkrWinsockTransport* aTransport, const std::u16string& aAddress,
                                    uint32_t aInterval);
    ~TkrWinsockBroadcastSenderThread();
    void SuspendSending();
    void ResumeSending();

  private:
    void Run();
    TkrWinsockTransport* wsbstTransport;
    uint32_t wsbstInterval;
    int wsbstHandle = -1;
    std::mutex wsbstLock;
    std::condition_variable wsbstChanged;
    int32_t wsbstSuspendCount = 0;
    bool wsbstTerminated = false;
    os::Thread wsbstThread;
};

class TkrWinsockActiveBroadcast : public TkrInterfacedObject, public IkrActiveBroadcast {
  public:
    TkrWinsockActiveBroadcast(TkrWinsockTransport* aTransport, const Ref<IkrBroadcastReplyHandler>& aHandler,
                              uint32_t aInterval);
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    void Suspend() override;
    void Resume() override;
    void Stop() override;

  protected:
    ~TkrWinsockActiveBroadcast() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    std::mutex wsabLock;
    std::vector<std::unique_ptr<TkrWinsockBroadcastSenderThread>> wsabBroadcastSenderThreads;
    std::unique_ptr<TkrWinsockBroadcastListenThread> wsabBroadcastListenThread;
};

class TkrWinsockTransport : public TkrBasePooledTransport {
    KR_OS_CLASS(TkrWinsockTransport, TkrBasePooledTransport)
  public:
    explicit TkrWinsockTransport(os::Component* aOwner);
    ~TkrWinsockTransport() override;

    std::u16string GetName() override { return u"Winsock TCP/IPv4"; }
    static std::u16string ProtocolName() { return u"ipv4"; }

    int32_t ListenThreadPriority() const noexcept { return wstListenThreadPriority; }
    void SetListenThreadPriority(int32_t aValue) { wstListenThreadPriority = aValue; }
    int32_t BroadcastThreadPriority() const noexcept { return wstBroadcastThreadPriority; }
    void SetBroadcastThreadPriority(int32_t aValue) { wstBroadcastThreadPriority = aValue; }
    const std::vector<std::u16string>& ListenAddresses() const noexcept { return wstListenAddresses; }
    void SetListenAddresses(std::vector<std::u16string> aList) { wstListenAddresses = std::move(aList); }
    // Entries separated by commas.
    void SetListenAddressesText(std::u16string_view aText);
    std::u16string ListenAddressesText() const;
    // Open connections above this are refused (closed at once).
    uint32_t MaxConnections() const noexcept { return wstMaxConnections.load(); }
    void SetMaxConnections(uint32_t aValue) noexcept { wstMaxConnections.store(aValue); }
    // The transport must be inactive to change it; the caller keeps it alive while assigned.
    void SetConnectionFilter(TkrBaseConnectionFilter* aFilter);

    virtual bool wstAcceptConnection(const sockaddr_in& aLocal, const sockaddr_in& aRemote);
    // An accepted socket: refused and closed, or served.
    void wstNewConnection(int aFd, const sockaddr_in& aLocal, const sockaddr_in& aRemote);
    // Closes the connections that bound no client transport within Timeout.
    void wstCloseUnboundConnections();

    void GetBoundAddresses(os::StringList& aList) override;
    Ref<IkrActiveBroadcast> BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                           uint32_t aInterval) override;

    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override;
    std::u16string btGetConnectionsName() override { return u"Sockets"; }
    void scInitializing() override;
    void scDeactivating() override;
    void scStarting() override;
    void scStopping() override;

  private:
    bool wstWinsockInitialized = false;
    void wstStopListening() noexcept;
    int32_t wstListenThreadPriority;
    int32_t wstBroadcastThreadPriority;
    std::vector<std::unique_ptr<TkrWinsockServerListenThread>> wstListenThreads;
    std::vector<std::unique_ptr<TkrWinsockServerBroadcastThread>> wstBroadcastThreads;
    TkrBaseConnectionFilter* wstConnectionFilter = nullptr;
    std::vector<std::u16string> wstListenAddresses;
    std::vector<std::u16string> wstListenAddresses_;
    std::atomic<uint32_t> wstMaxConnections{4096};
};

class TkrIPv4Transport : public TkrWinsockTransport {
    KR_OS_CLASS(TkrIPv4Transport, TkrWinsockTransport)
  public:
    using TkrWinsockTransport::TkrWinsockTransport;
    static std::u16string ProtocolName() { return u"ipv4"; }
};

}  // namespace kr
