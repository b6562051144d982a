#pragma once
// The server manager: drives every module of the data server at once. The modules are the server engine
// and every component reachable through its dependents (sessions, databases, cursors, statements and
// tasks excluded), each once, sorted by display name; two modules with one display name are both kept.
//
// - ActivateAll / DeActivateAll walk the enabled state components; a module that fails ends Inactive,
//   OnError hears of the first failure of the walk only, and the walk goes on.
// - StopStartedModules remembers which were active and deactivates them; StartStoppedModules brings
//   exactly those back.
// - LoadSettings reads every module's settings from the configuration store (SettingsFileName), from an
//   INI file (any other name, and on the first run, when the table has just been made) or from a binary
//   settings file of an older version (first byte below 10), then switches each module to its saved
//   Active.
// - SaveSettings writes one module's or all modules' settings to the store, or all of them to an INI
//   export (any other file name, replaced whole). A failed write is reported: OnError hears of it and
//   SaveSettings raises once every module has been tried.
// - CheckLogin / Authenticate log the administrator in through the security monitor.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/component.h"

namespace kr {

class TkrBaseServerEngine;
class TkrDBServerConfiguration;
class TkrAbstractSecurityMonitor;
class TkrStateComponent;

class TkrBaseServer : public TkrComponent {
    KR_OS_CLASS(TkrBaseServer, TkrComponent)

  public:
    using TkrLoginCallback =
        std::function<void(TkrBaseServer& aSender, std::u16string& aUserName, std::u16string& aPassword)>;
    using TNotifyErrorEvent = std::function<void(TkrComponent* aSender, const std::u16string& anError)>;

    explicit TkrBaseServer(os::Component* aOwner);
    ~TkrBaseServer() override;

    bool Loading() const noexcept { return FLoading; }
    int32_t LoginTries() const noexcept { return bsLoginTries; }
    void SetLoginTries(int32_t aValue) noexcept { bsLoginTries = aValue; }
    int32_t MaxUserCount() const noexcept { return bsMaxUserCount; }
    void SetMaxUserCount(int32_t aValue) noexcept { bsMaxUserCount = aValue; }
    bool AutoSaveConfig() const noexcept { return bsAutoSaveConfig; }
    void SetAutoSaveConfig(bool aValue) noexcept { bsAutoSaveConfig = aValue; }
    const std::u16string& SettingsFileName() const noexcept { return bsSettingsFileName; }
    void SetSettingsFileName(std::u16string aValue) { bsSettingsFileName = std::move(aValue); }
    const std::u16string& Username() const noexcept { return bsUserName; }
    void SetUsername(std::u16string aValue) { bsUserName = std::move(aValue); }
    // Wiped after every login attempt.
    const std::u16string& Password() const noexcept { return bsPassword; }
    void SetPassword(std::u16string aValue) { bsPassword = std::move(aValue); }
    const std::u16string& ServerName() const noexcept { return bsServerName; }
    void SetOnError(TNotifyErrorEvent aHandler) { bsOnError = std::move(aHandler); }
    void SetOnShowLogin(TkrLoginCallback aHandler) { bsOnShowLogin = std::move(aHandler); }
    void SetOnLoginError(TkrNotifyEvent aHandler) { bsOnLoginError = std::move(aHandler); }
    TkrDBServerConfiguration& ServerConfiguration() const noexcept { return *bsServerConfig; }
    TkrBaseServerEngine* ServerEngineLink() const noexcept { return bsServerEngine; }
    TkrComponent* SqlEngineLink() const noexcept { return bsSQLEngine; }

    // The modules in list order (nothing without a server engine); the caller owns the list.
    std::unique_ptr<TkrIterationList> Modules();

    virtual bool SecureServer();
    virtual bool CheckLogin(bool aForce);
    virtual void ActivateAll();
    virtual void DeActivateAll();
    virtual void StartStoppedModules();
    virtual void StopStartedModules();
    // aComponent: one module, or nullptr for all (an export takes all only).
    virtual void SaveSettings(const std::u16string& aFileName, TkrComponent* aComponent);
    virtual void LoadSettings(const std::u16string& aFileName, TkrComponent* aComponent);
    // True when the settings table exists.
    virtual bool HasSettings(const std::u16string& aFileName);

    void ClearAllStats();
    bool Authenticate(int32_t aTries, bool aForce);
    bool IsServerActive();
    // The last module in list order that is a security monitor.
    TkrAbstractSecurityMonitor* SecurityMonitor();

    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;

  protected:
    TkrBaseServerEngine* bsServerEngine = nullptr;
    TkrComponent* bsSQLEngine = nullptr;

  private:
    // Sets Active of every enabled state component; a failing one goes through bsFailModule.
    void bsWalk(bool aActive);
    // The failure step: the module ends enabled and Inactive, OnError hears of the walk's first failure.
    void bsFailModule(TkrStateComponent* aModule, std::exception_ptr aError, int32_t& aErrorCount);
    void bsReportError(TkrComponent* aModule, const std::u16string& aMessage, int32_t& aErrorCount);

    bool FLoading = false;
    bool bsIsSecure = false;
    std::u16string bsServerName;
    int32_t bsLoginTries = 3;
    TkrNotifyEvent bsOnLoginError;
    TNotifyErrorEvent bsOnError;
    std::unique_ptr<TkrDBServerConfiguration> bsServerConfig;
    TkrLoginCallback bsOnShowLogin;
    std::u16string bsUserName;
    int32_t bsMaxUserCount = -1;
    std::u16string bsPassword;
    bool bsAutoSaveConfig = true;
    std::u16string bsSettingsFileName;
};

class TkrServerManager : public TkrBaseServer {
    KR_OS_CLASS(TkrServerManager, TkrBaseServer)

  public:
    using TkrBaseServer::TkrBaseServer;

    TkrBaseServerEngine* ServerEngine() const noexcept { return bsServerEngine; }
    void SetServerEngine(TkrBaseServerEngine* aEngine);
    TkrComponent* SQLEngine() const noexcept { return bsSQLEngine; }
    void SetSQLEngine(TkrComponent* aEngine);
};

// The message of an exception of any kind, for reports.
std::u16string krExceptionText(std::exception_ptr aError);

// The module name a component's settings are kept under: its Name, or its class name when unnamed.
std::u16string krModuleSettingsName(const TkrComponent& aComponent);

}  // namespace kr
