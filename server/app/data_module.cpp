#include "server/app/data_module.h"

#include "engine/foundation/event_log.h"
#include "engine/foundation/system_event_log.h"
#include "engine/remoting/command_handler.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_engine.h"
#include "engine/transport/tcp_transport.h"
#include "platform/file.h"
#include "server/app/server_manager.h"
#include "server/app/server_settings.h"

namespace kr {

TdmServer::TdmServer(const std::filesystem::path& aDataFolder) {
    fServerEngine = krNewComponent<TkrServerEngine>();
    fServerEngine->SetName(u"ServerEngine");
    fServerEngine->krcSetDisplayName(u"Server Engine");
    fServerEngine->SetServerName(u"KorvidDB");
    fServerEngine->SetTableExtension(u"kr1");
    fServerEngine->SetDataFolder(os::PathToText(aDataFolder));

    fServer = krNewComponent<TkrServerManager>();
    fServer->SetName(u"Server");
    fServer->SetAutoSaveConfig(true);
    fServer->SetLoginTries(3);
    fServer->SetMaxUserCount(-1);
    fServer->SetServerEngine(fServerEngine.get());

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
    fTCPIPv4Transport->SetCommandHandler(fCommandHandler.get());

    fSecurityMonitor = krNewComponent<TkrSecurityMonitor>();
    fSecurityMonitor->SetName(u"SecurityMonitor");
    fSecurityMonitor->krcSetDisplayName(u"Users");
    fSecurityMonitor->SetMaxSessionCount(-1);
    fSecurityMonitor->SetAlwaysLoginAdmins(false);
    fSecurityMonitor->SetServerEngine(fServerEngine.get());

    fEventLogDispatcher = krNewComponent<TkrEventLogDispatcher>();
    fEventLogDispatcher->SetName(u"EventLogDispatcher");
    fEventLogDispatcher->krcSetDisplayName(u"Event Log Controller");
    fEventLogDispatcher->SetDisplayCategory(u"Diagnostics");
    fEventLogDispatcher->blSetEnabled(true);

    fFileEventLog = krNewComponent<TkrEventLog>();
    fFileEventLog->SetName(u"FileEventLog");
    fFileEventLog->krcSetDisplayName(u"File Event Log");
    fFileEventLog->SetDisplayCategory(u"Diagnostics");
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
    fWinEventLog->SetPrioritiesToLog(krLogPriority(lpInfo) | krLogPriority(lpWarn) | krLogPriority(lpError) | krLogPriority(lpFatal));
    fWinEventLog->SetDefaultMsgPriority(lpWarn);
    fWinEventLog->SetDefaultCategory(u"Database");
    fWinEventLog->SetSourceName(u"Quorrel Systems KorvidDB");
    fWinEventLog->SetUseMessageNumbers(false);
    fWinEventLog->blSetEnabled(true);

    fServerSettings = krNewComponent<TkrServerSettings>();
    fServerSettings->SetServerEngine(fServerEngine.get());
    fServerSettings->SetOnChanged([this](TkrComponent&) { ServerSettingChanged(); });

    fServerEngine->SetEventLog(fEventLogDispatcher.get());
    fCommandHandler->SetEventLog(fEventLogDispatcher.get());
    fTCPIPv4Transport->SetEventLog(fEventLogDispatcher.get());
    fSecurityMonitor->SetEventLog(fEventLogDispatcher.get());
    // The logs are modules too: their settings (the file log's file name) are kept with the others.
    fEventLogDispatcher->krcAddDependingOn(fServerEngine.get());

    fServerEngine->SetOnStateChanged([this](TkrComponent&) { ServerEngineStateChanged(); });
}

TdmServer::~TdmServer() {
    fTCPIPv4Transport.reset();
    fCommandHandler.reset();
    fSecurityMonitor.reset();
    fServerSettings.reset();
    fServer.reset();
    fServerEngine.reset();
    fWinEventLog.reset();
    fFileEventLog.reset();
    fEventLogDispatcher.reset();
}

std::vector<TkrBaseTransport*> TdmServer::Transports() const { return {fTCPIPv4Transport.get()}; }

void TdmServer::ServerEngineStateChanged() {
    const TkrState state = fServerEngine->State();
    if (state == krsInactive || state == krsStopped) return;
    const std::u16string name = fServerEngine->ServerNameSetting();
    for (TkrBaseTransport* transport : Transports()) {
        if (transport->ServerName() == name) continue;
        if (transport->Active()) {
            transport->SetActive(false);
            transport->SetServerName(name);
            transport->SetActive(true);
        } else {
            transport->SetServerName(name);
        }
    }
}

void TdmServer::ServerSettingChanged() { fServer->SetAutoSaveConfig(fServerSettings->AutosaveConfig()); }

}  // namespace kr
