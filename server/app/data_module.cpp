/*
 * Builds the database server from components, connects them, and takes them apart again. Plain
 * requests go from a transport straight to the command handler, which works on the server engine;
 * enciphered ones take a detour through the secured command handler and the secured transport to
 * the same command handler. Log events gather in one dispatcher that feeds the file log and the
 * system log. The components know each other by plain pointers, so the order of construction, of
 * connecting and of destruction matters. After construction, callbacks carry name and setting
 * changes from one component to another.
 */
#include "server/app/data_module.h"

#include "engine/foundation/command_line.h"
#include "engine/foundation/event_log.h"
#include "engine/foundation/system_event_log.h"
#include "engine/remoting/command_handler.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_engine.h"
#include "engine/sql/routines/trigger_firing.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/transport/blowfish_secured_transport.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/secured_transport.h"
#include "engine/transport/shared_memory_transport.h"
#include "engine/transport/tcp_transport.h"
#include "platform/file.h"
#include "server/app/server_manager.h"
#include "server/app/server_settings.h"

namespace kr {

TdmServer::TdmServer(const std::filesystem::path& aDataFolder) {
    // The engine comes first because most of the components below are given a pointer to it. The
    // constructor sets starting values and activates nothing directly; ActivateFirstRun is a
    // separate step.
    fServerEngine = krNewComponent<TkrServerEngine>();
    fServerEngine->SetName(u"ServerEngine");
    fServerEngine->krcSetDisplayName(u"Server Engine");
    fServerEngine->SetServerName(u"KorvidDB");
    fServerEngine->SetTableExtension(u"kr1");
    fServerEngine->SetDataFolder(os::PathToText(aDataFolder));

    fSqlEngine = krNewComponent<TkrSqlEngine>();
    fSqlEngine->SetName(u"SqlEngine");
    fSqlEngine->krcSetDisplayName(u"SQL Engine");
    fSqlEngine->SetStmtLogging(false);
    fSqlEngine->SetStmtLogTableName(u"QueryLog");
    // The engine holds this pointer from here on, which is why the destructor drops the engine
    // before the SQL engine.
    fServerEngine->SetSqlEngine(fSqlEngine.get());

    fServer = krNewComponent<TkrServerManager>();
    fServer->SetName(u"Server");
    fServer->SetAutoSaveConfig(true);
    fServer->SetLoginTries(3);
    fServer->SetMaxUserCount(-1);
    fServer->SetServerEngine(fServerEngine.get());
    fServer->SetSQLEngine(fSqlEngine.get());

    fCommandHandler = krNewComponent<TkrServerCommandHandler>();
    fCommandHandler->SetName(u"ServerCommandHandler");
    fCommandHandler->krcSetDisplayName(u"Command Handler");
    fCommandHandler->SetServerEngine(fServerEngine.get());

    fTCPIPv4Transport = krNewComponent<TkrIPv4Transport>();
    fTCPIPv4Transport->SetName(u"TCPIPv4Transport");
    fTCPIPv4Transport->krcSetDisplayName(u"TCP/IPv4 Transport");
    fTCPIPv4Transport->SetDisplayCategory(u"Transports");
    fTCPIPv4Transport->SetMode(krtmListen);
    fTCPIPv4Transport->SetCallbackThreadCount(2);
    // Only this machine reaches a server whose settings name no other address.
    fTCPIPv4Transport->SetListenAddresses({u"127.0.0.1"});
    // The plain TCP, pipe and shared memory transports share this one handler, so a request is
    // treated alike whichever way it came in.
    fTCPIPv4Transport->SetCommandHandler(fCommandHandler.get());

    fNamedPipeTransport = krNewComponent<TkrNamedPipeTransport>();
    fNamedPipeTransport->SetName(u"NamedPipeTransport");
    fNamedPipeTransport->krcSetDisplayName(u"Named Pipe Transport");
    fNamedPipeTransport->SetDisplayCategory(u"Transports");
    fNamedPipeTransport->SetMode(krtmListen);
    fNamedPipeTransport->SetRespondToBroadcasts(true);
    fNamedPipeTransport->SetCommandHandler(fCommandHandler.get());

    // The secured tunnel: requests arrive enciphered on port 17000 (TCP or pipe), the secured command
    // handler checks the tunnel login and hands them to the secured transport, which deciphers them for
    // the command handler.
    fSecuredTransport = krNewComponent<TkrBlowfishRC4SecuredTransport>();
    fSecuredTransport->SetName(u"krBlowfishRC4SecuredTransport1");
    fSecuredTransport->krcSetDisplayName(u"Blowfish/RC4 Secured Transport");
    fSecuredTransport->SetDisplayCategory(u"Transports,Secured");
    // The tunnel's inner end starts disabled. ActivateFirstRun does not list it among the modules
    // it switches, so that method leaves this flag as it finds it.
    fSecuredTransport->SetEnabled(false);
    fSecuredTransport->SetMode(krtmListen);
    // Deciphered requests end at the same handler as plain ones, so nothing behind it needs to
    // know about the tunnel.
    fSecuredTransport->SetCommandHandler(fCommandHandler.get());

    fSecuredCommandHandler = krNewComponent<TkrSecuredCommandHandler>();
    fSecuredCommandHandler->SetName(u"krSecuredCommandHandler1");
    fSecuredCommandHandler->krcSetDisplayName(u"Secured CommandHandler");
    fSecuredCommandHandler->SetSecuredTransport(fSecuredTransport.get());

    fSecuredTCPTransport = krNewComponent<TkrIPv4Transport>();
    fSecuredTCPTransport->SetName(u"krWinsockTransport1");
    fSecuredTCPTransport->krcSetDisplayName(u"TCP/IPv4 Transport (Blowfish)");
    fSecuredTCPTransport->SetDisplayCategory(u"Transports,Secured,Blowfish/RC4 Secured Transport");
    fSecuredTCPTransport->SetMode(krtmListen);
    fSecuredTCPTransport->SetRespondToBroadcasts(true);
    // Both outer transports of the tunnel take their port from the same function, so they stay on
    // one number if it changes.
    fSecuredTCPTransport->SetPort(TkrBaseSecuredTransport::DefaultTransportPort());
    fSecuredTCPTransport->SetListenAddresses({u"127.0.0.1"});
    // This link is what sends the traffic through the tunnel. Connected to fCommandHandler
    // instead, enciphered requests would reach the plain handler without being deciphered.
    fSecuredTCPTransport->SetCommandHandler(fSecuredCommandHandler.get());

    fSecuredPipeTransport = krNewComponent<TkrNamedPipeTransport>();
    fSecuredPipeTransport->SetName(u"krNamedPipeTransport1");
    fSecuredPipeTransport->krcSetDisplayName(u"Named Pipe Transport (Blowfish)");
    fSecuredPipeTransport->SetDisplayCategory(u"Transports,Secured,Blowfish/RC4 Secured Transport");
    fSecuredPipeTransport->SetMode(krtmListen);
    fSecuredPipeTransport->SetRespondToBroadcasts(true);
    fSecuredPipeTransport->SetPort(TkrBaseSecuredTransport::DefaultTransportPort());
    // As with the TCP side, the pipe must lead to the secured handler and not to the plain one.
    fSecuredPipeTransport->SetCommandHandler(fSecuredCommandHandler.get());

    fSharedMemoryTransport = krNewComponent<TkrSharedMemoryTransport>();
    fSharedMemoryTransport->SetName(u"SharedMemoryTransport");
    fSharedMemoryTransport->krcSetDisplayName(u"Shared Memory Transport");
    fSharedMemoryTransport->SetDisplayCategory(u"Transports");
    fSharedMemoryTransport->SetMode(krtmListen);
    fSharedMemoryTransport->SetRespondToBroadcasts(true);
    fSharedMemoryTransport->SetCommandHandler(fCommandHandler.get());

    fSecurityMonitor = krNewComponent<TkrSecurityMonitor>();
    fSecurityMonitor->SetName(u"SecurityMonitor");
    fSecurityMonitor->krcSetDisplayName(u"Users");
    fSecurityMonitor->SetMaxSessionCount(-1);
    fSecurityMonitor->SetAlwaysLoginAdmins(false);
    fSecurityMonitor->SetServerEngine(fServerEngine.get());

    fTriggerMonitor = krNewComponent<TkrSqlTriggerMonitor>();
    fTriggerMonitor->SetName(u"TriggerMonitor");
    fTriggerMonitor->SetServerEngine(fServerEngine.get());
    fTriggerMonitor->SetSqlEngine(fSqlEngine.get());
    // The switch is looked up once, here, while the monitor is being set up and before
    // ActivateFirstRun can start it.
    if (krFindCmdLineSwitch(u"NOTRIGGERS")) fTriggerMonitor->SetEnabled(false);

    fEventLogDispatcher = krNewComponent<TkrEventLogDispatcher>();
    fEventLogDispatcher->SetName(u"EventLogDispatcher");
    fEventLogDispatcher->krcSetDisplayName(u"Event Log Controller");
    fEventLogDispatcher->SetDisplayCategory(u"Diagnostics");
    fEventLogDispatcher->blSetEnabled(true);

    fFileEventLog = krNewComponent<TkrEventLog>();
    fFileEventLog->SetName(u"FileEventLog");
    fFileEventLog->krcSetDisplayName(u"File Event Log");
    fFileEventLog->SetDisplayCategory(u"Diagnostics");
    // The logs attach themselves to the dispatcher, and the other components know just the
    // dispatcher. Another log can therefore be added without touching the components that write
    // events.
    fFileEventLog->SetEventDispatcher(fEventLogDispatcher.get());
    fFileEventLog->SetNumRotations(0);
    fFileEventLog->SetRotationSize(32);
    fFileEventLog->SetMaxSize(0);
    fFileEventLog->blSetEnabled(true);

    fWinEventLog = krNewComponent<TkrWinEventLog>();
    fWinEventLog->SetName(u"WinEventLog");
    fWinEventLog->krcSetDisplayName(u"Windows Event Log Writer");
    fWinEventLog->SetDisplayCategory(u"Diagnostics");
    fWinEventLog->SetEventDispatcher(fEventLogDispatcher.get());
    // The priorities are joined with OR into one set, here info, warning, error and fatal. A
    // further priority has to be added to this expression to be part of the set.
    fWinEventLog->SetPrioritiesToLog(krLogPriority(lpInfo) | krLogPriority(lpWarn) | krLogPriority(lpError) |
                                     krLogPriority(lpFatal));
    fWinEventLog->SetDefaultMsgPriority(lpWarn);
    fWinEventLog->SetDefaultCategory(u"Database");
    fWinEventLog->SetSourceName(u"Quorrel Systems KorvidDB");
    fWinEventLog->SetUseMessageNumbers(false);
    fWinEventLog->blSetEnabled(true);

    fServerSettings = krNewComponent<TkrServerSettings>();
    fServerSettings->SetServerEngine(fServerEngine.get());
    // The callback captures this object. The settings component is owned by it and is released
    // before fServer, which the callback uses.
    fServerSettings->SetOnChanged([this](TkrComponent&) { ServerSettingChanged(); });

    // The dispatcher is created late, so the connections are made here in one block. A new
    // component that should write to the logs needs its own line.
    fServerEngine->SetEventLog(fEventLogDispatcher.get());
    fSqlEngine->SetEventLog(fEventLogDispatcher.get());
    fCommandHandler->SetEventLog(fEventLogDispatcher.get());
    fTCPIPv4Transport->SetEventLog(fEventLogDispatcher.get());
    fNamedPipeTransport->SetEventLog(fEventLogDispatcher.get());
    fSecuredTCPTransport->SetEventLog(fEventLogDispatcher.get());
    fSecuredPipeTransport->SetEventLog(fEventLogDispatcher.get());
    fSecuredCommandHandler->SetEventLog(fEventLogDispatcher.get());
    fSecuredTransport->SetEventLog(fEventLogDispatcher.get());
    fSharedMemoryTransport->SetEventLog(fEventLogDispatcher.get());
    fSecurityMonitor->SetEventLog(fEventLogDispatcher.get());
    // The logs are modules too: their settings (the file log's file name) are kept with the others.
    fEventLogDispatcher->krcAddDependingOn(fServerEngine.get());

    // Set last on purpose: the callback goes through Transports() and dereferences the five
    // pointers, so the transports must exist before an engine state change can reach it.
    fServerEngine->SetOnStateChanged([this](TkrComponent&) { ServerEngineStateChanged(); });
    // The secured transport is not part of Transports(), so ServerEngineStateChanged does not
    // rename it. It receives the server name here, once the settings have been loaded.
    fServerEngine->SetOnSettingsLoaded(
        [this](TkrComponent&) { fSecuredTransport->SetServerName(fServerEngine->ServerNameSetting()); });
}

// Takes the server down from the outside in. The transports go first, so that no request arrives
// at a handler that is already gone; then the handlers, the monitors, the settings and the
// manager, then the engines they point to. The dispatcher goes last because the other components
// and both logs were given a pointer to it.
TdmServer::~TdmServer() {
    fSharedMemoryTransport.reset();
    fSecuredPipeTransport.reset();
    fSecuredTCPTransport.reset();
    fNamedPipeTransport.reset();
    fTCPIPv4Transport.reset();
    fSecuredCommandHandler.reset();
    fSecuredTransport.reset();
    fCommandHandler.reset();
    fSecurityMonitor.reset();
    fTriggerMonitor.reset();
    fServerSettings.reset();
    fServer.reset();
    fServerEngine.reset();
    fSqlEngine.reset();
    fWinEventLog.reset();
    fFileEventLog.reset();
    fEventLogDispatcher.reset();
}

// Lists the transports that clients connect to. The secured transport is left out because it sits
// behind two of them and receives its requests from the secured command handler. The pointers are
// borrowed and valid while this object lives.
std::vector<TkrBaseTransport*> TdmServer::Transports() const {
    return {fTCPIPv4Transport.get(), fNamedPipeTransport.get(), fSecuredTCPTransport.get(),
            fSecuredPipeTransport.get(), fSharedMemoryTransport.get()};
}

// Runs ActivateAll while the optional modules are disabled, then restores their flags. The plain
// TCP transport is not in the list, so the server can still be reached by it if it is enabled. The
// flags are restored after a failure too, so the caller finds the same configuration either way.
void TdmServer::ActivateFirstRun() {
    const std::vector<TkrStateComponent*> optional = {
        fNamedPipeTransport.get(), fSecuredTCPTransport.get(), fSecuredPipeTransport.get(),
        fSecuredCommandHandler.get(), fSharedMemoryTransport.get()};
    std::vector<TkrStateComponent*> switched;
    for (TkrStateComponent* module : optional) {
        // Modules that were disabled beforehand are not recorded, so they stay disabled. If shared
        // memory alone was off, four modules are switched off and the same four switched on again.
        if (!module->Enabled()) continue;
        module->SetEnabled(false);
        switched.push_back(module);
    }
    try {
        fServer->ActivateAll();
    } catch (...) {
        // The flags are put back before the exception goes on to the caller.
        for (TkrStateComponent* module : switched) module->SetEnabled(true);
        throw;
    }
    for (TkrStateComponent* module : switched) module->SetEnabled(true);
}

void TdmServer::ServerEngineStateChanged() {
    const TkrState state = fServerEngine->State();
    // An engine that is inactive or stopped changes nothing. In any other state the transports are
    // brought to the engine's current name.
    if (state == krsInactive || state == krsStopped) return;
    const std::u16string name = fServerEngine->ServerNameSetting();
    for (TkrBaseTransport* transport : Transports()) {
        // The engine can change state several times under one name. Without this test a running
        // transport would be stopped and started again on each change.
        if (transport->ServerName() == name) continue;
        if (transport->Active()) {
            // A running transport is renamed while it is down: stop, set the name, start. One that
            // is not active just takes the name and stays inactive.
            transport->SetActive(false);
            transport->SetServerName(name);
            transport->SetActive(true);
        } else {
            transport->SetServerName(name);
        }
    }
}

// Runs whenever the settings component reports a change, whichever setting it was. It copies the
// autosave flag to the manager, which at worst writes the same value again, and replaces the value
// of true set in the constructor.
void TdmServer::ServerSettingChanged() { fServer->SetAutoSaveConfig(fServerSettings->AutosaveConfig()); }

}  // namespace kr
