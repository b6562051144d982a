#include "server/app/server_manager.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/home_folder.h"
#include "engine/foundation/ini_configuration.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/state_component.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/alias_handler.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/engine_interface.h"
#include "engine/server/system_database.h"
#include "engine/transport/transport_base.h"
#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "server/app/configuration_store.h"

namespace kr {

namespace {

// Sorted by display name like every iteration list, but a second component with an equal display name
// is kept: entries are told apart by identity.
class TkrModuleList : public TkrIterationList {
  public:
    bool ilShouldAdd(TkrComponent* aComponent) override {
        // The objects of the sessions are no modules, nor is anything reached only through them.
        return dynamic_cast<TkrAbstractTimeoutObject*>(aComponent) == nullptr &&
               dynamic_cast<TkrAbstractTaskInfo*>(aComponent) == nullptr;
    }

  protected:
    int8_t slCompare(void* aItem1, void* aItem2) const override {
        const int8_t byName = TkrIterationList::slCompare(aItem1, aItem2);
        if (byName != 0 || aItem1 == aItem2) return byName;
        return std::less<void*>()(aItem1, aItem2) ? -1 : 1;
    }
};

std::unique_ptr<TkrIterationList> NewModuleList() { return std::make_unique<TkrModuleList>(); }

bool SameFileName(const std::u16string& a, const std::u16string& b) {
    return std::filesystem::path(os::Utf16ToUtf8(a)).lexically_normal() ==
           std::filesystem::path(os::Utf16ToUtf8(b)).lexically_normal();
}

}  // namespace

std::u16string krExceptionText(std::exception_ptr aError) {
    try {
        std::rethrow_exception(aError);
    } catch (const EkrBaseException& e) {
        return e.GetErrorString();
    } catch (const os::Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return os::Utf8ToUtf16(e.what());
    } catch (...) {
        return u"unknown error";
    }
}

std::u16string krModuleSettingsName(const TkrComponent& aComponent) {
    std::u16string name = const_cast<TkrComponent&>(aComponent).Name();
    if (name.empty()) name = std::u16string(aComponent.ClassName());
    return name;
}

TkrBaseServer::TkrBaseServer(os::Component* aOwner) : TkrComponent(aOwner) {
    std::filesystem::path home = krResolveHomeFolder(u"KorvidDB4/krServer");
    std::filesystem::path program = os::ProgramPath().filename();
    program.replace_extension(".krdbworksettings");
    bsSettingsFileName = os::PathToText(home / program);
    bsServerConfig = std::make_unique<TkrDBServerConfiguration>(u"");
}

TkrBaseServer::~TkrBaseServer() {
    krSecureWipe(bsPassword);
    bsServerConfig.reset();
}

std::unique_ptr<TkrIterationList> TkrBaseServer::Modules() {
    if (bsServerEngine == nullptr) return std::make_unique<TkrModuleList>();
    return bsServerEngine->IterateDependentsEx({u"TkrSession", u"TkrDatabase", u"TkrCursor"}, NewModuleList);
}

bool TkrBaseServer::SecureServer() { return bsServerEngine != nullptr && bsIsSecure; }

void TkrBaseServer::bsReportError(TkrComponent* aModule, const std::u16string& aMessage,
                                  int32_t& aErrorCount) {
    if (bsOnError && aErrorCount == 0) bsOnError(aModule, aMessage);
    ++aErrorCount;
}

void TkrBaseServer::bsFailModule(TkrStateComponent* aModule, std::exception_ptr aError,
                                 int32_t& aErrorCount) {
    const std::u16string message = krExceptionText(aError);
    try {
        aModule->SetEnabled(true);
        aModule->SetState(krsInactive);
        bsReportError(aModule, message, aErrorCount);
    } catch (...) {
        // The module stays as it is; the walk goes on.
    }
}

void TkrBaseServer::bsWalk(bool aActive) {
    auto modules = Modules();
    int32_t errors = 0;
    for (int32_t i = 0; i < modules->Count(); ++i) {
        auto* module = dynamic_cast<TkrStateComponent*>(modules->Component(i));
        if (module == nullptr || !module->Enabled()) continue;
        try {
            module->SetActive(aActive);
        } catch (...) {
            bsFailModule(module, std::current_exception(), errors);
        }
    }
}

void TkrBaseServer::ActivateAll() { bsWalk(true); }

void TkrBaseServer::DeActivateAll() { bsWalk(false); }

void TkrBaseServer::StopStartedModules() {
    auto modules = Modules();
    for (int32_t i = 0; i < modules->Count(); ++i)
        if (auto* module = dynamic_cast<TkrStateComponent*>(modules->Component(i));
            module && module->Enabled())
            module->SetSavedActive(module->Active() ? 1 : 0);
    bsWalk(false);
}

void TkrBaseServer::StartStoppedModules() {
    auto modules = Modules();
    int32_t errors = 0;
    for (int32_t i = 0; i < modules->Count(); ++i) {
        auto* module = dynamic_cast<TkrStateComponent*>(modules->Component(i));
        if (module == nullptr || !module->Enabled()) continue;
        try {
            module->SwitchToSavedActive();
        } catch (...) {
            try {
                module->SetActive(false);
            } catch (...) {
                bsFailModule(module, std::current_exception(), errors);
            }
        }
    }
}

bool TkrBaseServer::HasSettings(const std::u16string& aFileName) {
    (void)aFileName;
    std::unique_ptr<TkrSystemDatabase> database;
    return krOpenSystemDatabase(database) && database->TableExists(krSystemSettingsTableName);
}

void TkrBaseServer::LoadSettings(const std::u16string& aFileName, TkrComponent* aComponent) {
    (void)aComponent;
    if (bsServerEngine == nullptr) return;
    struct LoadingFlag {
        bool& flag;
        explicit LoadingFlag(bool& aFlag) : flag(aFlag) { flag = true; }
        ~LoadingFlag() { flag = false; }
    } loading(FLoading);

    const bool tableCreated = bsServerConfig->EnsureStorage();
    const std::filesystem::path path(os::Utf16ToUtf8(aFileName));
    bool binary = false;
    std::vector<char> bytes;
    if (std::filesystem::exists(path)) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw EkrBaseException(
                u"Can't open old work settings file. Please delete it and restart the server.");
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            throw EkrBaseException(
                u"Can't open old work settings file. Please delete it and restart the server.");
        binary = !bytes.empty() && static_cast<unsigned char>(bytes[0]) < 10;
    }

    auto modules = Modules();
    if (binary) {
        TkrMemoryStream stream;
        stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        stream.SetPosition(0);
        TkrReader reader(stream);
        modules->LoadSettingsFromStream(reader);
    } else {
        std::unique_ptr<TkrINIServerConfiguration> ini;
        TkrBaseServerConfiguration* store = bsServerConfig.get();
        if (!SameFileName(aFileName, bsSettingsFileName) || tableCreated) {
            ini = std::make_unique<TkrINIServerConfiguration>(aFileName);
            store = ini.get();
        }
        {
            auto config = store->GetComponentConfiguration(bsServerEngine->Name());
            bsServerEngine->DoLoadConfig(*config);
            bsServerName = config->GetString(u"ServerName", u"");
            const int32_t options = config->GetInteger(u"OptionsCount", 0);
            bsIsSecure = false;
            for (int32_t i = 1; i <= options; ++i)
                if (config->GetString(u"Options" + os::Utf8ToUtf16(std::to_string(i)), u"") == u"seoIsSecure")
                    bsIsSecure = true;
        }
        for (int32_t i = 0; i < modules->Count(); ++i) {
            TkrComponent* module = modules->Component(i);
            auto config = store->GetComponentConfiguration(krModuleSettingsName(*module));
            try {
                module->DoLoadConfig(*config);
            } catch (...) {
                throw EkrBaseException(
                    u"Error loading " + module->krcGetDisplayName() +
                    u" settings. Please delete the settings file and restart the server\r\r" +
                    krExceptionText(std::current_exception()));
            }
        }
    }
    for (int32_t i = 0; i < modules->Count(); ++i) {
        auto* module = dynamic_cast<TkrStateComponent*>(modules->Component(i));
        if (module == nullptr) continue;
        try {
            if (auto* transport = dynamic_cast<TkrBaseTransport*>(module))
                transport->SetServerName(bsServerName);
            module->SwitchToSavedActive();
        } catch (...) {
            try {
                module->SetEnabled(true);
                module->SetState(krsInactive);
            } catch (...) {
            }
        }
    }
}

void TkrBaseServer::SaveSettings(const std::u16string& aFileName, TkrComponent* aComponent) {
    if (bsServerEngine == nullptr) return;
    bsServerConfig->EnsureStorage();
    const std::filesystem::path path(os::Utf16ToUtf8(aFileName));
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::unique_ptr<TkrINIServerConfiguration> ini;
    TkrBaseServerConfiguration* store = bsServerConfig.get();
    if (!SameFileName(aFileName, bsSettingsFileName)) {
        if (aComponent != nullptr) krAssertionFailure(u"krServerManager", __LINE__);
        std::filesystem::remove(path);
        ini = std::make_unique<TkrINIServerConfiguration>(aFileName);
        store = ini.get();
    }
    int32_t errors = 0;
    std::u16string firstError;
    auto saveOne = [&](TkrComponent& aModule) {
        const std::u16string name = krModuleSettingsName(aModule);
        try {
            auto config = store->GetComponentConfiguration(name);
            TkrSettings settings;
            aModule.GetConfigSettings(settings);
            store->EnsureComponentConfiguration(name, settings);
            aModule.SaveConfig(*config);
        } catch (...) {
            const std::u16string message = u"Error saving " + aModule.krcGetDisplayName() + u" settings: " +
                                           krExceptionText(std::current_exception());
            if (firstError.empty()) firstError = message;
            bsReportError(&aModule, message, errors);
        }
    };
    if (aComponent != nullptr) {
        saveOne(*aComponent);
    } else {
        auto modules = Modules();
        for (int32_t i = 0; i < modules->Count(); ++i) saveOne(*modules->Component(i));
        if (bsSQLEngine != nullptr) saveOne(*bsSQLEngine);
    }
    if (ini != nullptr) ini->Save();
    if (!firstError.empty()) throw EkrBaseException(firstError);
}

bool TkrBaseServer::CheckLogin(bool aForce) {
    const bool secure = aForce || SecureServer();
    TkrAbstractSecurityMonitor* monitor = SecurityMonitor();
    auto* stateMonitor = dynamic_cast<TkrStateComponent*>(monitor);
    if (monitor == nullptr || !secure || (stateMonitor != nullptr && !stateMonitor->Enabled()) ||
        !monitor->HasUsers()) {
        return bsMaxUserCount == -1 ||
               (bsServerEngine != nullptr && bsServerEngine->SessionCount() <= bsMaxUserCount);
    }
    bool result = false;
    for (int32_t i = 0; i < bsLoginTries; ++i) {
        if (bsOnShowLogin) bsOnShowLogin(*this, bsUserName, bsPassword);
        result = monitor->IsAdmin(bsUserName, bsPassword);
        krSecureWipe(bsPassword);
        bsPassword.clear();
        if (result) break;
        bsUserName.clear();
        if (bsOnLoginError) bsOnLoginError(*this);
    }
    return result;
}

bool TkrBaseServer::Authenticate(int32_t aTries, bool aForce) {
    bsLoginTries = aTries;
    return CheckLogin(aForce);
}

bool TkrBaseServer::IsServerActive() {
    if (bsServerEngine == nullptr || !bsServerEngine->Active()) return false;
    auto modules = Modules();
    for (int32_t i = 0; i < modules->Count(); ++i)
        if (auto* transport = dynamic_cast<TkrBaseTransport*>(modules->Component(i));
            transport && transport->Active())
            return true;
    return false;
}

TkrAbstractSecurityMonitor* TkrBaseServer::SecurityMonitor() {
    auto modules = Modules();
    TkrAbstractSecurityMonitor* monitor = nullptr;
    for (int32_t i = 0; i < modules->Count(); ++i)
        if (auto* found = dynamic_cast<TkrAbstractSecurityMonitor*>(modules->Component(i))) monitor = found;
    return monitor;
}

void TkrBaseServer::ClearAllStats() {
    auto modules = Modules();
    for (int32_t i = 0; i < modules->Count(); ++i) modules->Component(i)->ClearStats();
}

void TkrBaseServer::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    if (aOp == krn_Destroy) {
        if (aSender == bsServerEngine) bsServerEngine = nullptr;
        if (aSender == bsSQLEngine) bsSQLEngine = nullptr;
    } else if (aOp == krn_AliasesChanged && bsAutoSaveConfig && aSender != nullptr && aSender != this) {
        try {
            SaveSettings(bsSettingsFileName, aSender);
        } catch (...) {
            // OnError has heard of it.
        }
    }
    TkrComponent::krcNotification(aSender, aOp, aParam);
}

void TkrServerManager::SetServerEngine(TkrBaseServerEngine* aEngine) {
    if (bsServerEngine != nullptr) krcRemoveDependingOn(bsServerEngine);
    bsServerEngine = aEngine;
    if (aEngine != nullptr) krcAddDependingOn(aEngine);
}

void TkrServerManager::SetSQLEngine(TkrComponent* aEngine) {
    if (bsSQLEngine != nullptr) krcRemoveDependingOn(bsSQLEngine);
    bsSQLEngine = aEngine;
    if (aEngine != nullptr) krcAddDependingOn(aEngine);
}

}  // namespace kr
