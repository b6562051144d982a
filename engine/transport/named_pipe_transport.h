#pragma once
// TkrNamedPipeTransport: the pooled transport over local pipes on one machine. A pipe is a local
// message socket (platform/local_socket.h) named after the port and the server name below the run
// folder; frames travel in parts of at most 65504 bytes, bhParts counting them. The socket and its
// folders are owner-only (group-accessible when AccessGroup names a group), and the server refuses a
// peer whose credentials do not pass the same rule. A server name "name@host" reaches only this
// machine: another host answers 11278.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/transport/pooled_transport.h"
#include "platform/local_socket.h"
#include "platform/thread.h"

namespace kr {

inline constexpr uint32_t krPipePartSize = 65504;
// The largest discovery datagram read or written.
inline constexpr size_t krPipeDiscoveryDatagramMax = 420;

class TkrNamedPipeTransport;

// Answers discovery requests at <port folder>/Server while a listening transport with
// RespondToBroadcasts runs: a request names the client's reply socket (in the port folder's "Client"
// folder, nowhere else); the answer is the server name, "@" and the computer name, the server GUID text
// and the engine version, each ended by a zero byte.
class TkrNamedPipeBroadcastListener {
  public:
    explicit TkrNamedPipeBroadcastListener(TkrNamedPipeTransport* aTransport);
    ~TkrNamedPipeBroadcastListener();

  private:
    void Run();
    [[maybe_unused]] TkrNamedPipeTransport* npblTransport;
    int npblHandle = -1;
    std::filesystem::path npblPath;
    std::string npblAnswer;
    std::atomic<bool> npblTerminated{false};
    os::Thread npblThread;
};

class TkrNamedPipeTransport : public TkrBasePooledTransport {
    KR_OS_CLASS(TkrNamedPipeTransport, TkrBasePooledTransport)
  public:
    explicit TkrNamedPipeTransport(os::Component* aOwner);
    ~TkrNamedPipeTransport() override;

    std::u16string GetName() override { return u"NamedPipe"; }
    static std::u16string ProtocolName() { return u"np"; }
    // Exactly the local computer name.
    void GetBoundAddresses(os::StringList& aList) override;
    // Asks the servers of this port on this machine every aInterval ms; each answer reaches aHandler as
    // "name@computer". An answer that is not well formed is dropped.
    Ref<IkrActiveBroadcast> BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                           uint32_t aInterval) override;
    // The folder of this port's pipes and discovery sockets.
    std::filesystem::path PortFolder() const;
    os::LocalAccess Access() const { return nptpAccess(); }

    // The folder below which pipes live (empty: the default run folder); only while inactive.
    std::u16string RunFolder() const { return nptpRunFolder; }
    void SetRunFolder(const std::u16string& aValue);
    // The group whose members may use the pipes besides the owner (empty: owner only); only while
    // inactive.
    std::u16string AccessGroup() const { return nptpAccessGroup; }
    void SetAccessGroup(const std::u16string& aValue);
    // The socket path of the pipe of aServerName (this transport's server name when empty).
    std::filesystem::path PipePath(const std::u16string& aServerName = {}) const;

    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override;
    std::u16string btGetConnectionsName() override { return u"NamedPipes"; }
    void scInitializing() override;
    void scStarting() override;
    void scStopping() override;

  private:
    os::LocalAccess nptpAccess() const;
    void nptpListen();
    void nptpStopListening() noexcept;

    std::u16string nptpRunFolder;
    std::u16string nptpAccessGroup;
    int nptpListenHandle = -1;
    std::filesystem::path nptpListenPath;
    std::atomic<bool> nptpTerminated{false};
    os::Thread nptpListenThread;
    std::unique_ptr<TkrNamedPipeBroadcastListener> nptpBroadcastListener;
};

}  // namespace kr
