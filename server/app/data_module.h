#pragma once
// The data module: the one container of every component of the running data server - the server
// manager, the server engine, the command handler, the TCP/IPv4 transport, the local pipe and
// shared-memory transports,
// the secured tunnel (a TCP and a pipe transport on port 17000 whose secured command handler hands the
// deciphered requests to the Blowfish/RC4 secured transport), the security monitor, the program's own
// settings and the event logs (a dispatcher with a file log and the system log). It builds and wires
// them; the server manager then loads their settings and activates them. Only the TCP/IPv4 transport
// listens on a first run: the others stay inactive until the settings activate them (the secured
// transport is also created disabled, and needs its tunnel credentials and key). The SQL engine serves the
// statements of every session: plain transports, command handler, server engine, SQL engine.
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/foundation/component.h"

namespace kr {

class TkrServerManager;
class TkrServerEngine;
class TkrSqlEngine;
class TkrServerCommandHandler;
class TkrIPv4Transport;
class TkrNamedPipeTransport;
class TkrSharedMemoryTransport;
class TkrSecuredCommandHandler;
class TkrBlowfishRC4SecuredTransport;
class TkrSecurityMonitor;
class TkrSqlTriggerMonitor;
class TkrServerSettings;
class TkrEventLog;
class TkrEventLogDispatcher;
class TkrWinEventLog;
class TkrBaseTransport;

class TdmServer {
  public:
    // aDataFolder: the folder of the server's own databases (the one data root while "DataRoots" is
    // empty).
    explicit TdmServer(const std::filesystem::path& aDataFolder);
    // Frees the components: transports first, the engine last.
    ~TdmServer();
    TdmServer(const TdmServer&) = delete;
    TdmServer& operator=(const TdmServer&) = delete;

    TkrServerManager& Server() const noexcept { return *fServer; }
    TkrServerEngine& ServerEngine() const noexcept { return *fServerEngine; }
    TkrSqlEngine& SqlEngine() const noexcept { return *fSqlEngine; }
    TkrServerCommandHandler& ServerCommandHandler() const noexcept { return *fCommandHandler; }
    TkrIPv4Transport& TCPIPv4Transport() const noexcept { return *fTCPIPv4Transport; }
    TkrNamedPipeTransport& NamedPipeTransport() const noexcept { return *fNamedPipeTransport; }
    TkrIPv4Transport& SecuredTCPTransport() const noexcept { return *fSecuredTCPTransport; }
    TkrNamedPipeTransport& SecuredPipeTransport() const noexcept { return *fSecuredPipeTransport; }
    TkrSecuredCommandHandler& SecuredCommandHandler() const noexcept { return *fSecuredCommandHandler; }
    TkrBlowfishRC4SecuredTransport& SecuredTransport() const noexcept { return *fSecuredTransport; }
    TkrSharedMemoryTransport& SharedMemoryTransport() const noexcept { return *fSharedMemoryTransport; }
    TkrSecurityMonitor& SecurityMonitor() const noexcept { return *fSecurityMonitor; }
    // Fires the stored triggers once the SQL engine has started; disabled (never activated) when the
    // program was started with the switch NOTRIGGERS.
    TkrSqlTriggerMonitor& TriggerMonitor() const noexcept { return *fTriggerMonitor; }
    TkrServerSettings& ServerSettings() const noexcept { return *fServerSettings; }
    TkrEventLogDispatcher& EventLogDispatcher() const noexcept { return *fEventLogDispatcher; }
    // The listening transports, in the order the module keeps them.
    std::vector<TkrBaseTransport*> Transports() const;
    // A first run without settings: every module is activated except the transports that only
    // settings switch on.
    void ActivateFirstRun();

    // The engine's state changed: transports whose server name differs take the engine's, an active one
    // by a restart.
    void ServerEngineStateChanged();
    void ServerSettingChanged();

  private:
    TkrComponentOwned<TkrServerEngine> fServerEngine;
    TkrComponentOwned<TkrSqlEngine> fSqlEngine;
    TkrComponentOwned<TkrServerManager> fServer;
    TkrComponentOwned<TkrServerCommandHandler> fCommandHandler;
    TkrComponentOwned<TkrIPv4Transport> fTCPIPv4Transport;
    TkrComponentOwned<TkrNamedPipeTransport> fNamedPipeTransport;
    TkrComponentOwned<TkrIPv4Transport> fSecuredTCPTransport;
    TkrComponentOwned<TkrNamedPipeTransport> fSecuredPipeTransport;
    TkrComponentOwned<TkrSecuredCommandHandler> fSecuredCommandHandler;
    TkrComponentOwned<TkrBlowfishRC4SecuredTransport> fSecuredTransport;
    TkrComponentOwned<TkrSharedMemoryTransport> fSharedMemoryTransport;
    TkrComponentOwned<TkrSecurityMonitor> fSecurityMonitor;
    TkrComponentOwned<TkrSqlTriggerMonitor> fTriggerMonitor;
    TkrComponentOwned<TkrServerSettings> fServerSettings;
    TkrComponentOwned<TkrEventLogDispatcher> fEventLogDispatcher;
    TkrComponentOwned<TkrEventLog> fFileEventLog;
    TkrComponentOwned<TkrWinEventLog> fWinEventLog;
};

}  // namespace kr
