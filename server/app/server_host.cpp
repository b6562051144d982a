#include "server/app/server_host.h"

#include <sys/stat.h>

#include <cstdio>

#include "engine/foundation/command_line.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/server_engine.h"
#include "engine/server/system_database.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/shared_memory_transport.h"
#include "engine/transport/tcp_transport.h"
#include "platform/file.h"
#include "platform/string_list.h"
#include "platform/system_info.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "server/app/data_module.h"
#include "server/app/server_manager.h"
#include "server/app/startup.h"

namespace kr {

namespace {

std::u16string Unquoted(std::u16string aText) {
    if (aText.size() >= 2 && aText.front() == u'"' && aText.back() == u'"')
        aText = aText.substr(1, aText.size() - 2);
    return aText;
}

}  // namespace

TkruiServerForm::TkruiServerForm(bool aServiceMode) : fServiceMode(aServiceMode) {
    const std::filesystem::path home = krServerHomeFolder();
    const std::filesystem::path system = home / "$SYSTEM";
    // The system tables hold the users and the settings: this account's alone.
    if (!std::filesystem::exists(system) && ::mkdir(system.c_str(), 0700) != 0 && errno != EEXIST)
        throw EkrBaseException(u"Could not create system database folder: " + os::PathToText(system));
    krSetSystemDatabaseFolder(os::PathToText(system));
    fDataModule = std::make_unique<TdmServer>(home);
    fDataModule->Server().SetOnError([this](TkrComponent* aModule, const std::u16string& aMessage) {
        ReportError(aModule != nullptr ? aModule->krcGetDisplayName() : u"Server", aMessage);
    });
    LoadSettingsStep();
}

TkruiServerForm::~TkruiServerForm() {
    if (fDataModule == nullptr) return;
    TkrServerManager& server = fDataModule->Server();
    if (server.AutoSaveConfig()) {
        try {
            server.SaveSettings(fConfigFileName, nullptr);
        } catch (...) {
            fSavedCleanly = false;
            ReportError(u"Server", krExceptionText(std::current_exception()));
        }
    }
    server.DeActivateAll();
    fDataModule.reset();
}

void TkruiServerForm::ReportError(const std::u16string& aSource, const std::u16string& aMessage) const {
    const std::string text = os::Utf16ToUtf8(aSource) + ": " + os::Utf16ToUtf8(aMessage);
    std::fprintf(stderr, "qdata64: %s\n", text.c_str());
    std::fflush(stderr);
    os::SystemLog().Write("KorvidDB", os::kSyslogError, text);
}

void TkruiServerForm::LoadSettingsStep() {
    TkrServerManager& server = fDataModule->Server();
    std::filesystem::path name = os::ProgramPath().filename();
    name.replace_extension(".krdbworksettings");
    fConfigFileName = os::PathToText(krServerHomeFolder() / name);
    const bool interactive = krFindCmdLineSwitch(u"INTERACTIVE");
    const bool hadTable = server.HasSettings(fConfigFileName);
    bool missing = !std::filesystem::exists(os::PathFromText(fConfigFileName)) && !hadTable;
    if (krFindCmdLineSwitch(u"RESET") && interactive) missing = true;
    if (missing) {
        std::filesystem::path init = os::ProgramPath();
        init.replace_extension(".init");
        if (std::filesystem::exists(init))
            server.LoadSettings(os::PathToText(init), nullptr);
        else
            fDataModule->ActivateFirstRun();
        server.SaveSettings(fConfigFileName, nullptr);
        return;
    }
    server.LoadSettings(fConfigFileName, nullptr);
    // Settings taken over from the file of an earlier version go into the table at once: a server that
    // ends without its stop step (killed, power lost) would otherwise come back from an empty table with
    // every module inactive.
    if (!hadTable) server.SaveSettings(fConfigFileName, nullptr);
    std::u16string exportFile;
    if (interactive && krFindCmdLineParam(u"WRITECONFIG", exportFile))
        server.SaveSettings(Unquoted(exportFile), nullptr);
}

std::u16string TkruiServerForm::Caption() const {
    TkrServerEngine& engine = fDataModule->ServerEngine();
    const std::u16string version = u" " + engine.krcGetVersion().substr(0, 4);
    const bool active = fDataModule->Server().IsServerActive();
    return u"KorvidDB Database Server" + version + u" [" + engine.bseGetServerName() +
           (active ? u" / Active]" : u" / Stopped]");
}

std::vector<std::string> TkruiServerForm::ListenLines() const {
    std::vector<std::string> lines;
    for (TkrNamedPipeTransport* pipe :
         {&fDataModule->NamedPipeTransport(), &fDataModule->SecuredPipeTransport()}) {
        if (!pipe->Active()) continue;
        lines.push_back(os::Utf16ToUtf8(pipe->krcGetDisplayName()) + " listening on " +
                        pipe->PipePath().string() + " (connect with server name \"" +
                        os::Utf16ToUtf8(pipe->ServerName()) + "\", port " + std::to_string(pipe->Port()) +
                        ")");
    }
    if (TkrSharedMemoryTransport& shm = fDataModule->SharedMemoryTransport(); shm.Active())
        lines.push_back(os::Utf16ToUtf8(shm.krcGetDisplayName()) + " listening on port " +
                        std::to_string(shm.Port()) + " of this machine (connect with server name \"" +
                        os::Utf16ToUtf8(shm.ServerName()) + "\")");
    TkrIPv4Transport& tcp = fDataModule->TCPIPv4Transport();
    if (!tcp.Active()) return lines;
    os::StringList addresses;
    tcp.GetBoundAddresses(addresses);
    const std::string port = std::to_string(tcp.Port());
    const std::string server = os::Utf16ToUtf8(fDataModule->ServerEngine().bseGetServerName());
    for (int32_t i = 0; i < addresses.Count(); ++i) {
        const std::string address = os::Utf16ToUtf8(addresses.Strings(i));
        lines.push_back(os::Utf16ToUtf8(tcp.krcGetDisplayName()) + " listening on " + address + ":" + port +
                        " (connect with server name \"" + server + "@" + address + "\", port " + port + ")");
    }
    return lines;
}

}  // namespace kr
