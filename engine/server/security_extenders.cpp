/*
 * Checks engine actions against the rights of the user a session logged in as, and spreads that
 * user over the session's objects. The session's extender logs in while it is constructed; when a
 * child is announced through eaChildCreate, another extender with the same user object is attached
 * to it, so one login serves the whole tree. Notify is the entry point: it answers 0 to let an
 * action pass or an error code to refuse it, deciding from rights read once at construction. A
 * client may also ask an extender for an object that shows the user and the monitor; the two point
 * at each other without owning, and whichever goes first clears the other's pointer.
 */
#include "engine/server/security_extenders.h"

#include <string>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_interface.h"
#include "engine/server/logged_in_user.h"
#include "engine/server/root_table.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/session_origin.h"

namespace kr {

// The object a client reaches through a session's "<Extenders>": the logged-in user and the monitor.
class TkrSecurityExtenderInterface : public TkrInterfacedObject,
                                     public IkrSecurityExtender31000,
                                     public IkrSecurityExtenderInternal {
  public:
    // Takes its own references to the user and to the monitor's information object, so both stay
    // readable after the extender is gone. Without a monitor, or when its object lacks the
    // interface, seiMonitor stays empty.
    explicit TkrSecurityExtenderInterface(TkrSecurityExtenderBase* aExtender)
        : TkrInterfacedObject(false), seiExtender(aExtender), seiLoggedInUser(aExtender->sebLoggedInUser) {
        if (TkrSecurityMonitor* monitor = aExtender->SecurityMonitor()) {
            Ref<IInterface> info = monitor->krcCreateComponentInfo();
            IInterface* found = nullptr;
            if (info &&
                info->QueryInterface(IkrAbstractSecurityMonitorComponentInfo31000::IID, &found) >= 0 &&
                found != nullptr) {
                seiMonitor = Ref<IkrAbstractSecurityMonitorComponentInfo31000>(
                    static_cast<IkrAbstractSecurityMonitorComponentInfo31000*>(found));
                // The Ref holds a reference of its own by now; this gives back the one
                // QueryInterface added, which would otherwise keep the object alive for good.
                found->Release();
            }
        }
    }

    // Both interface bases bring in IInterface's methods, so they are overridden once here and
    // passed on to the one reference count in TkrInterfacedObject.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    Ref<IkrAbstractSecurityMonitorComponentInfo31000> GetSecurityMonitor() override { return seiMonitor; }
    Ref<IkrLoggedInUser31000> GetLoggedInUser() override { return seiLoggedInUser; }
    void Detach() override {
        // Keeps the object alive until the call returns, even if the last client lets go
        // meanwhile.
        Ref<IInterface> self(static_cast<IkrSecurityExtender31000*>(this));
        if (seiExtender != nullptr) seiExtender->sebInterface = nullptr;
        seiExtender = nullptr;
    }

  protected:
    // When the clients let go first, the extender's pointer is cleared, so its next
    // beeCreateInstance makes a new object instead of using this destroyed one.
    ~TkrSecurityExtenderInterface() override {
        if (seiExtender != nullptr) seiExtender->sebInterface = nullptr;
    }
    // IInterface is a base twice over, so one path has to be chosen: a query for it gives the
    // IkrSecurityExtender31000 part each time, which keeps the object's identity stable.
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IkrSecurityExtender31000::IID || aIID == IInterface::IID)
            return static_cast<IkrSecurityExtender31000*>(this);
        if (aIID == IkrSecurityExtenderInternal::IID) return static_cast<IkrSecurityExtenderInternal*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

  private:
    // Not owned, and null after Detach; test it before use.
    TkrSecurityExtenderBase* seiExtender;
    Ref<IkrLoggedInUser31000> seiLoggedInUser;
    Ref<IkrAbstractSecurityMonitorComponentInfo31000> seiMonitor;
};

namespace {

// The table scope a table action carries at aPosition (1-based), or -1 when it carries none.
int ScopeArgument(TkrNotifyArgs aArgs, size_t aPosition) {
    // With three arguments, position 4 does not exist and the answer is -1.
    if (aArgs.size() < aPosition) return -1;
    // The scope travels as a pointer; an argument of another type or a null pointer counts as no
    // scope.
    const auto* pointer = std::get_if<void*>(&aArgs[aPosition - 1]);
    if (pointer == nullptr || *pointer == nullptr) return -1;
    return static_cast<int>(*static_cast<const TkrTableScope*>(*pointer));
}

}  // namespace

// ---- TkrSecurityExtenderBase ----

TkrSecurityExtenderBase::TkrSecurityExtenderBase(TkrSecurityMonitor* aMonitor,
                                                 TkrExtendableServerObject* aExtendableObject,
                                                 Ref<IkrLoggedInUser31000> aLoggedInUser)
    : TkrBaseEngineExtender(aMonitor, aExtendableObject), sebLoggedInUser(std::move(aLoggedInUser)) {
    // Each right is combined with sebIsUser, so after a failed login all four flags are false
    // whatever else the user object reports. Without a user object they keep their defaults, also
    // false.
    if (sebLoggedInUser) {
        sebIsUser = sebLoggedInUser->GetIsUser();
        sebAdmin = sebIsUser && sebLoggedInUser->GetIsAdmin();
        sebRead = sebIsUser && sebLoggedInUser->GetHasReadAccess();
        sebWrite = sebIsUser && sebLoggedInUser->GetHasWriteAccess();
    }
}

TkrSecurityExtenderBase::~TkrSecurityExtenderBase() {
    // Clients may hold the interface object longer than this extender lives, so its pointer back
    // has to be cleared here.
    if (sebInterface != nullptr) sebInterface->Detach();
}

// Null when there is no monitor or it is of another type.
TkrSecurityMonitor* TkrSecurityExtenderBase::SecurityMonitor() const noexcept {
    return dynamic_cast<TkrSecurityMonitor*>(Monitor());
}

os::HRESULT TkrSecurityExtenderBase::beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                       const os::Guid& aIID, Ref<IInterface>& aInterface) {
    (void)aOuter;
    aInterface = nullptr;
    if (aClassID != CLSID_krSecurityExtender) return os::E_NOINTERFACE;
    // This Ref holds the object during the query. If the query fails on a new object, the Ref's
    // release ends it and its destructor sets sebInterface back to null.
    Ref<TkrSecurityExtenderInterface> object;
    if (sebInterface == nullptr) {
        object = krMakeRef<TkrSecurityExtenderInterface>(this);
        sebInterface = object.get();
    } else {
        object = Ref<TkrSecurityExtenderInterface>(sebInterface);
    }
    IInterface* found = nullptr;
    const os::HRESULT result = object->QueryInterface(aIID, &found);
    if (result >= 0 && found != nullptr) {
        aInterface = Ref<IInterface>(found);
        found->Release();
    }
    // The extender keeps no reference: the object lives as long as its clients hold it, and forgets the
    // extender (Detach) when the extender goes first.
    return result;
}

// The child comes as the first argument, either as a TkrObject or as an os::Persistent pointer.
// Another argument type, or an object that cannot be extended, gets no extender.
void TkrSecurityExtenderBase::sebChildCreated(TkrNotifyArgs aArgs) {
    if (aArgs.empty()) return;
    TkrExtendableServerObject* child = nullptr;
    if (const auto* object = std::get_if<TkrObject*>(&aArgs[0]))
        child = dynamic_cast<TkrExtendableServerObject*>(*object);
    else if (const auto* persistent = std::get_if<os::Persistent*>(&aArgs[0]))
        child = dynamic_cast<TkrExtendableServerObject*>(*persistent);
    if (child == nullptr) return;
    // Result sets and unnamed temporary tables are the engine's own work tables: nothing to check there.
    if (auto* cursor = dynamic_cast<TkrServerBaseCursor*>(child)) {
        if (cursor->IsResultSet() || cursor->IsUnnamed()) return;
        if (auto* table = dynamic_cast<TkrServerTableCursor*>(cursor))
            if (table->Root() != nullptr && table->Root()->TableScope() == tsTempUnnamed) return;
    }
    // The child's extender reads its flags from the same user object, and its own eaChildCreate
    // carries the user one level further down.
    new TkrSecurityExtenderBase(SecurityMonitor(), child, sebLoggedInUser);  // owned by the child and monitor
}

// Called by Notify before an action, and only for a user whose login succeeded. Actions not listed
// in the switch are allowed.
uint32_t TkrSecurityExtenderBase::sebCheck(TkrEngineAction aAction, TkrNotifyArgs aArgs) {
    constexpr uint32_t kRefused = DBIERR_NOTSUFFTABLERIGHTS;
    // Temporary tables of the database are open to users who may read and write; a scope the engine does
    // not know counts as persistent.
    auto tableAction = [&](size_t aScopePosition) -> uint32_t {
        // An administrator passes without the scope being read. For others, tsTempDatabase passes
        // with both read and write, while tsPersistent, tsTempGlobal or a missing scope (-1)
        // matches neither temporary value and is refused.
        if (sebAdmin) return 0;
        const int scope = ScopeArgument(aArgs, aScopePosition);
        const bool temporary = scope == tsTempDatabase || scope == tsTempUnnamed;
        return temporary && sebRead && sebWrite ? 0 : kRefused;
    };
    switch (aAction) {
        case eaAliasAdd:
        case eaAliasDelete:
        case eaAliasModify:
        case eaTableRecover:
            return sebAdmin ? 0 : kRefused;
        case eaTransactionStart: {
            // The second argument decides: {false, true} is a snapshot and needs no write right,
            // {false, false} does. If it is missing or not a bool, the start counts as an ordinary
            // one.
            const bool snapshot =
                aArgs.size() >= 2 && std::holds_alternative<bool>(aArgs[1]) && std::get<bool>(aArgs[1]);
            return snapshot || sebWrite ? 0 : kRefused;
        }
        case eaTransactionCommit:
        case eaRecordInsert:
        case eaRecordModify:
        case eaRecordDelete:
            return sebWrite ? 0 : kRefused;
        // The number passed to tableAction is the scope's place among the action's arguments:
        // fourth for a build, second for a delete (after the name), third for a rename (after both
        // names). It must match what the engine sends, because the pointer found there is read as
        // a scope.
        case eaTableBuild:
        case eaTableRestructure:
        case eaTableAddIndex:
        case eaTableDropIndex:
            return tableAction(4);
        case eaTablePack:
        case eaTableDelete:
        case eaTableEmpty:
            return tableAction(2);
        case eaTableRebuildIndex:
        case eaTableRename:
            return tableAction(3);
        default:
            return 0;
    }
}

uint32_t TkrSecurityExtenderBase::Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) {
    TkrExtendableServerObject* object = ExtendableObject();
    if (object != nullptr && object->IgnoreSecurity()) return 0;
    // Handled before the login test, so the children of a session whose login failed get an
    // extender too and refuse their actions in turn.
    if (aAction == eaChildCreate) {
        sebChildCreated(aArgs);
        return 0;
    }
    // A session whose login failed has no rights (a secure engine never lets it open).
    if (!sebIsUser)
        return aBefore && aAction != eaDestroy && aAction != eaChildDestroy ? DBIERR_INVALIDUSRPASS : 0;
    if (aAction == eaCreate) {
        // A cursor enforces the record rights itself: without write it refuses every change, without read
        // it reads no records.
        if (auto* cursor = dynamic_cast<TkrServerBaseCursor*>(object)) {
            if (!sebWrite) cursor->MarkReadOnly(DBIERR_NOTSUFFTABLERIGHTS);
            if (!sebRead) cursor->SetWriteOnly(true);
        }
        return 0;
    }
    return aBefore ? sebCheck(aAction, aArgs) : 0;
}

// ---- TkrSecurityExtenderSession ----

namespace {

// Runs while the base class is still being constructed, so it is a free function that works from
// its parameters alone.
Ref<IkrLoggedInUser31000> LogInSession(TkrSecurityMonitor* aMonitor, TkrAbstractSession* aSession) {
    // A built-in account that keeps the design's password logs in from this host only: from elsewhere the
    // login fails as a wrong password does.
    const bool refused =
        krIsBuiltInDefaultPassword(aSession->UserName(), aSession->Password()) && !krIsLocalSession(aSession);
    // A user object comes back whether the login succeeds or not; the caller learns the outcome
    // from GetIsUser.
    Ref<TkrLoggedInUser> user = krMakeRef<TkrLoggedInUser>(
        *aMonitor, aSession->UserName(),
        refused ? std::u16string_view() : std::u16string_view(aSession->Password()), std::vector<uint8_t>());
    return Ref<IkrLoggedInUser31000>(static_cast<IkrLoggedInUser31000*>(user.get()));
}

}  // namespace

TkrSecurityExtenderSession::TkrSecurityExtenderSession(TkrSecurityMonitor* aMonitor,
                                                       TkrAbstractSession* aSession)
    : TkrSecurityExtenderBase(aMonitor, aSession, LogInSession(aMonitor, aSession)), sesSession(aSession) {
    aSession->SetAuthenticated(LoggedInUser() != nullptr && LoggedInUser()->GetIsUser());
    // The login in the base initializer reads this password, so it may be wiped only now.
    aSession->asWipePassword();
    aMonitor->smSessionChecked(aSession, true);
}

TkrSecurityExtenderSession::~TkrSecurityExtenderSession() {
    if (TkrSecurityMonitor* monitor = SecurityMonitor()) {
        monitor->smSessionChecked(sesSession, false);
        // A session turned away at the limit never took a place; releasing one for it would give
        // away another session's.
        if (sesPlaceReserved) monitor->smReleaseSessionPlace();
    }
}

uint32_t TkrSecurityExtenderSession::sesReservePlace() {
    TkrSecurityMonitor* monitor = SecurityMonitor();
    // The flag makes a repeated call harmless: one session takes one place at most.
    if (monitor == nullptr || sesPlaceReserved) return 0;
    IkrLoggedInUser31000* user = LoggedInUser();
    // False only for a logged-in administrator while AlwaysLoginAdmins is on. That session still
    // takes a place: with a limit of 2 and two sessions open, it comes in as the third.
    const bool limited =
        !(user != nullptr && user->GetIsUser() && user->GetIsAdmin() && monitor->AlwaysLoginAdmins());
    if (!monitor->smReserveSessionPlace(limited)) {
        // The constructor set this from the login alone; a session without a place must not stay
        // authenticated.
        sesSession->SetAuthenticated(false);
        return DBIERR_CLIENTSLIMIT;
    }
    sesPlaceReserved = true;
    return 0;
}

uint32_t TkrSecurityExtenderSession::Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) {
    TkrExtendableServerObject* object = ExtendableObject();
    if (object != nullptr && object->IgnoreSecurity()) return 0;
    if (aAction == eaCreate) return sesReservePlace();
    if (aAction == eaBuildPasswords) {
        // The arguments are the alias, the table and a pointer to the caller's vector, to which
        // the passwords are added. If one is missing, null or of another type, the vector is left
        // alone and the answer is 0.
        if (aArgs.size() < 3) return 0;
        const auto* alias = std::get_if<std::u16string_view>(&aArgs[0]);
        const auto* table = std::get_if<std::u16string_view>(&aArgs[1]);
        const auto* list = std::get_if<void*>(&aArgs[2]);
        if (alias == nullptr || table == nullptr || list == nullptr || *list == nullptr) return 0;
        IInterface* found = nullptr;
        if (LoggedInUser() == nullptr ||
            LoggedInUser()->QueryInterface(IkrLoggedInUserInternal::IID, &found) < 0 || found == nullptr)
            return 0;
        Ref<IkrLoggedInUserInternal> internal(static_cast<IkrLoggedInUserInternal*>(found));
        found->Release();
        return internal->GetTablePasswords(*alias, *table, *static_cast<std::vector<std::u16string>*>(*list));
    }
    return TkrSecurityExtenderBase::Notify(aAction, aBefore, aArgs);
}

}  // namespace kr
