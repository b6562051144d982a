#pragma once
// Engine extenders and monitors, and the abstract security monitor with its interfaces.
//
// An engine monitor is a component attached to a server engine (as a dependent). While it is Started the
// engine tells it about every new extendable server object, and it may attach extenders to the object.
// The object tells its extenders before and after each engine action; a non-zero answer before an action
// vetoes it. An extender lives until its object is destroyed (the object frees its extenders), its
// monitor stops (the monitor frees the extenders it made) or its creator frees it.
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/foundation/padlock.h"
#include "engine/foundation/persistent.h"
#include "engine/foundation/state_component.h"
#include "engine/server/engine_actions.h"

namespace kr {

class TkrBaseEngineMonitor;
class TkrBaseServerEngine;
class TkrExtendableServerObject;

class TkrBaseEngineExtender : public TkrLifetimeTrackedPersistent {
    KR_OS_CLASS(TkrBaseEngineExtender, TkrLifetimeTrackedPersistent)

  public:
    // aActions: the actions the extender wants (0: all 42). Links itself into the monitor's list (when
    // there is a monitor) and into the object's chain.
    TkrBaseEngineExtender(TkrBaseEngineMonitor* aMonitor, TkrExtendableServerObject* aExtendableObject,
                          TkrEngineActions aActions = 0);
    // Unlinks from the object's chain and from the monitor's list.
    ~TkrBaseEngineExtender() override;

    TkrBaseEngineMonitor* Monitor() const noexcept { return beeMonitor; }
    TkrExtendableServerObject* ExtendableObject() const noexcept { return beeExtendableObject; }
    TkrEngineActions Actions() const noexcept { return beeActions; }

    virtual os::HRESULT beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                          Ref<IInterface>& aInterface);
    // The extender's answer to an action (before: non-zero vetoes).
    virtual uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) = 0;
    virtual void PrepareDestroy() {}
    // "Monitor" and "ExtendableObject".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  private:
    friend class TkrExtendableServerObject;
    friend class TkrBaseEngineMonitor;

    TkrBaseEngineMonitor* beeMonitor;
    TkrBaseEngineExtender* beeMonitorNext = nullptr;
    TkrBaseEngineExtender* beeMonitorPrev = nullptr;
    TkrExtendableServerObject* beeExtendableObject;
    TkrBaseEngineExtender* beeExtendableObjectNext = nullptr;
    TkrBaseEngineExtender* beeExtendableObjectPrev = nullptr;
    TkrEngineActions beeActions;
};

class TkrBaseEngineMonitor : public TkrStateComponent {
    KR_OS_CLASS(TkrBaseEngineMonitor, TkrStateComponent)

  public:
    explicit TkrBaseEngineMonitor(os::Component* aOwner);
    ~TkrBaseEngineMonitor() override;
    void BeforeDestruction() override;

    TkrBaseServerEngine* ServerEngine() const noexcept { return bemServerEngine; }
    void SetServerEngine(TkrBaseServerEngine* aValue) { bemSetServerEngine(aValue); }

    // Refused unless inactive; moves the monitor's dependency from the old engine to the new one.
    virtual void bemSetServerEngine(TkrBaseServerEngine* aValue);
    virtual void ServerEngineStarting() {}
    virtual void ServerEngineStopped() {}
    virtual void ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) {
        (void)aExtendableObject;
    }
    virtual void ExtendableObjectDestroyed(TkrExtendableServerObject* aExtendableObject) {
        (void)aExtendableObject;
    }

    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    // Follows the engine; tells ServerEngineStarting / ServerEngineStopped around its transitions.
    void scDependentStateChange(TkrStateComponent* aSender, bool aBefore, TkrState aOldState,
                                TkrState aNewState) override;
    bool scIsStateParent(TkrComponent* aComponent) override;

    int32_t ExtenderCount();

  protected:
    // Frees every extender the monitor made (which detaches them from their objects).
    void scStopping() override;

  private:
    friend class TkrBaseEngineExtender;

    TkrBaseServerEngine* bemServerEngine = nullptr;
    TkrPadlock bemExtendersLock{true};
    TkrBaseEngineExtender* bemExtendersHead = nullptr;
    TkrBaseEngineExtender* bemExtendersTail = nullptr;
};

// --- Security interfaces ---

class IkrLoggedInUser31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6BF2AC76-CB7F-4051-B770-73AF46CA627F}");
    virtual std::u16string GetUserName() = 0;
    virtual bool GetIsUser() = 0;
    virtual bool GetIsAdmin() = 0;
    virtual bool GetHasReadAccess() = 0;
    virtual bool GetHasWriteAccess() = 0;
    virtual void ChangePassword(const std::u16string& aPassword) = 0;

  protected:
    ~IkrLoggedInUser31000() = default;
};

class IkrModifyUser31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{36B7586D-FE19-4F89-B658-8DC3B616DEFA}");
    virtual void AddTablePassword(const std::u16string& aAlias, const std::u16string& aTable,
                                  const std::u16string& aPassword) = 0;
    virtual void RemoveTablePassword(const std::u16string& aAlias, const std::u16string& aTable,
                                     const std::u16string& aPassword) = 0;
    virtual void RemoveAllTablePasswords() = 0;
    virtual bool GetIsAdmin() = 0;
    virtual bool GetHasReadAccess() = 0;
    virtual void SetHasReadAccess(bool aValue) = 0;
    virtual bool GetHasWriteAccess() = 0;
    virtual void SetHasWriteAccess(bool aValue) = 0;

  protected:
    ~IkrModifyUser31000() = default;
};

class IkrLoggedInAdministrator31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{D8E30E37-4A36-4979-A7A7-9B3DFB1849C4}");
    virtual void UserList(os::StringList& aList) = 0;
    virtual void AdminList(os::StringList& aList) = 0;
    virtual bool UserExists(const std::u16string& aUserName) = 0;
    virtual void AddUser(const std::u16string& aUserName, const std::u16string& aPassword, bool aAsAdmin,
                         bool aReadAccess, bool aWriteAccess) = 0;
    virtual void RemoveUser(const std::u16string& aUserName) = 0;
    virtual Ref<IkrModifyUser31000> ModifyUser(const std::u16string& aUserName) = 0;
    virtual void GrantAdminKey(const std::u16string& aUserName) = 0;
    virtual void RevokeAdminKey(const std::u16string& aUserName) = 0;
    virtual void SetUserDisabled(const std::u16string& aUserName, bool aDisabled) = 0;
    virtual void SetUserPassword(const std::u16string& aUserName, const std::u16string& aPassword) = 0;

  protected:
    ~IkrLoggedInAdministrator31000() = default;
};

class IkrAbstractSecurityMonitorComponentInfo31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{1A809D8E-B96D-4680-925C-401D9734AB2D}");
    virtual Ref<IkrLoggedInUser31000> LogIn(const std::u16string& aUserName,
                                            const std::u16string& aPassword) = 0;

  protected:
    ~IkrAbstractSecurityMonitorComponentInfo31000() = default;
};

// The class id under which a session's security extender answers IkrSecurityExtender31000 (asked through the
// session's "<Extenders>").
inline constexpr os::Guid CLSID_krSecurityExtender =
    os::GuidLiteral("{AB65C05B-90BA-44BC-8D73-09132DE3D55B}");

class IkrSecurityExtender31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{13666417-78F9-48A0-9B10-0694185F91AA}");
    virtual Ref<IkrAbstractSecurityMonitorComponentInfo31000> GetSecurityMonitor() = 0;
    virtual Ref<IkrLoggedInUser31000> GetLoggedInUser() = 0;

  protected:
    ~IkrSecurityExtender31000() = default;
};

class IkrAbstractDatabase31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{41BDEED6-5BC3-4599-9212-15DEDBCD55C0}");
    virtual void GetTablesNeedingPack(os::StringList& aList) = 0;

  protected:
    ~IkrAbstractDatabase31000() = default;
};

KR_DECLARE_EXCEPTION(EkrAbstractSecurityMonitorException, EkrStateComponentException);

class TkrAbstractSecurityMonitor : public TkrBaseEngineMonitor {
    KR_OS_CLASS(TkrAbstractSecurityMonitor, TkrBaseEngineMonitor)

  public:
    using TkrBaseEngineMonitor::TkrBaseEngineMonitor;

    virtual bool IsAdmin(const std::u16string& aUserName, const std::u16string& aPassword) = 0;
    virtual bool IsUser(const std::u16string& aUserName, const std::u16string& aPassword) = 0;
    virtual bool HasUsers() = 0;
    virtual bool HasAdmins() = 0;
    virtual Ref<IkrLoggedInUser31000> LogIn(const std::u16string& aUserName,
                                            const std::u16string& aPassword) = 0;

    Ref<IInterface> krcCreateComponentInfo() override;
    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrAbstractSecurityMonitorException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrAbstractSecurityMonitorException>();
    }
    bool UIStateVisible() override { return false; }
};

// The information object of a security monitor: answers LogIn through the monitor.
class TkrAbstractSecurityMonitorComponentInfo : public TkrStateComponentInfo,
                                                public IkrAbstractSecurityMonitorComponentInfo31000 {
  public:
    explicit TkrAbstractSecurityMonitorComponentInfo(TkrAbstractSecurityMonitor* aMonitor)
        : TkrStateComponentInfo(aMonitor) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    Ref<IkrLoggedInUser31000> LogIn(const std::u16string& aUserName,
                                    const std::u16string& aPassword) override;

  protected:
    ~TkrAbstractSecurityMonitorComponentInfo() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;
};

}  // namespace kr
