#pragma once
// The transports an end-to-end run can go over (TCP, the pipe stand-in, shared memory, and the secured
// tunnel over TCP), each end made the same way for the server child and the clients of a test.
#include <filesystem>
#include <string>

#include "engine/transport/blowfish_secured_transport.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/shared_memory_transport.h"
#include "engine/transport/tcp_transport.h"

namespace kr::test_child {

enum class Kind { Tcp, Pipe, SharedMemory, Secured };

inline std::string KindName(Kind aKind) {
    switch (aKind) {
        case Kind::Tcp:
            return "Tcp";
        case Kind::Pipe:
            return "Pipe";
        case Kind::SharedMemory:
            return "SharedMemory";
        case Kind::Secured:
            return "Secured";
    }
    return "";
}

// The run folder of the pipes of a run (the parent makes it, owner-only).
inline std::filesystem::path PipeRunFolder(uint16_t aPort) {
    return std::filesystem::temp_directory_path() / ("kr-e2e-" + std::to_string(aPort));
}

// A plain transport of aKind for aPort in aMode, the server named "E2E" (a secured run's wrapped
// transport is the TCP one), messages up to 8 MiB.
inline TkrComponentOwned<TkrBasePooledTransport> NewTransport(Kind aKind, uint16_t aPort,
                                                              TkrTransportMode aMode) {
    TkrComponentOwned<TkrBasePooledTransport> transport;
    if (aKind == Kind::Tcp || aKind == Kind::Secured) {
        auto tcp = krNewComponent<TkrIPv4Transport>();
        tcp->SetServerName(aMode == krtmListen ? u"E2E" : u"E2E@127.0.0.1");
        if (aMode == krtmListen) tcp->SetListenAddresses({u"127.0.0.1"});
        transport = std::move(tcp);
    } else if (aKind == Kind::Pipe) {
        auto pipe = krNewComponent<TkrNamedPipeTransport>();
        const std::string folder = PipeRunFolder(aPort).string();
        pipe->SetRunFolder(std::u16string(folder.begin(), folder.end()));
        transport = std::move(pipe);
        transport->SetServerName(u"E2E");
    } else {
        transport = krNewComponent<TkrSharedMemoryTransport>();
        transport->SetServerName(u"E2E");
    }
    transport->SetMode(aMode);
    transport->SetPort(aPort);
    transport->SetMaxMessageSize(8u << 20);
    return transport;
}

// The tunnel login and key a secured run's two ends share.
struct TunnelSecrets {
    std::u16string UserName, Password;
    std::string Key;
};

inline void Configure(TkrBlowfishRC4SecuredTransport& aTransport, const TunnelSecrets& aSecrets) {
    aTransport.SetTunnelUserName(aSecrets.UserName);
    aTransport.SetTunnelPassword(aSecrets.Password);
    aTransport.SetKey(aSecrets.Key);
}

}  // namespace kr::test_child
