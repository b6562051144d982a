#pragma once
// The security extenders carry a session's logged-in user to every object of the session and check,
// before each engine action, whether that user may perform it (10498 "Insufficient table rights for
// operation." when not).
//
// The security monitor attaches a TkrSecurityExtenderSession to each new session: it logs the session in
// with the session's user name and password (then wipes the password the session holds), marks the
// session authenticated or not, reserves the session's place under the monitor's session limit (9486) and
// hands a TkrSecurityExtenderBase with the same user to each child, which does the same for its own.
//
// A session whose login failed has no rights at all: every action it attempts is refused with 10036, on
// every engine; a secure engine refuses such a session outright. Rights: admin for alias changes, table
// recovery and the table operations on persistent or global temporary tables; write for record changes,
// transactions (a snapshot start excepted) and database-local temporary tables (with read); cursors of a
// user without write are read-only, those of a user without read are write-only.
#include <atomic>
#include <cstdint>

#include "engine/server/engine_extenders.h"

namespace kr {

class TkrSecurityMonitor;
class TkrAbstractSession;
class TkrSecurityExtenderInterface;

class IkrSecurityExtenderInternal : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{C0F68C9E-3CA3-416C-BBD6-23FED8AD0F24}");
    virtual void Detach() = 0;

  protected:
    ~IkrSecurityExtenderInternal() = default;
};

class TkrSecurityExtenderBase : public TkrBaseEngineExtender {
    KR_OS_CLASS(TkrSecurityExtenderBase, TkrBaseEngineExtender)

  public:
    TkrSecurityExtenderBase(TkrSecurityMonitor* aMonitor, TkrExtendableServerObject* aExtendableObject,
                            Ref<IkrLoggedInUser31000> aLoggedInUser);
    ~TkrSecurityExtenderBase() override;

    IkrLoggedInUser31000* LoggedInUser() const noexcept { return sebLoggedInUser.get(); }
    TkrSecurityMonitor* SecurityMonitor() const noexcept;

    os::HRESULT beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                  Ref<IInterface>& aInterface) override;
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override;

  private:
    friend class TkrSecurityExtenderInterface;
    uint32_t sebCheck(TkrEngineAction aAction, TkrNotifyArgs aArgs);
    void sebChildCreated(TkrNotifyArgs aArgs);

    Ref<IkrLoggedInUser31000> sebLoggedInUser;
    // Cached at creation (the user's rights do not change during its login).
    bool sebIsUser = false;
    bool sebAdmin = false;
    bool sebRead = false;
    bool sebWrite = false;
    TkrSecurityExtenderInterface* sebInterface = nullptr;
};

class TkrSecurityExtenderSession : public TkrSecurityExtenderBase {
    KR_OS_CLASS(TkrSecurityExtenderSession, TkrSecurityExtenderBase)

  public:
    // Logs aSession in, marks it authenticated or not and wipes its password.
    TkrSecurityExtenderSession(TkrSecurityMonitor* aMonitor, TkrAbstractSession* aSession);
    // Gives back the session's place under the limit.
    ~TkrSecurityExtenderSession() override;

    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override;

  private:
    uint32_t sesReservePlace();

    TkrAbstractSession* sesSession;
    bool sesPlaceReserved = false;
};

}  // namespace kr
