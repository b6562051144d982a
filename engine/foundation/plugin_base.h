#pragma once
// Three small foundations:
// - the plug-in bases: TkrBasePlugin, and TkrBasePluginEngine, whose remote variant sends its requests
//   through a session that offers IkrSessionRequests and follows that session's state (the session
//   starts before the engine, the engine stops before the session); the server side of a plug-in is a
//   plug-in command handler of the transports (TkrBasePluginCommandHandler);
// - class registries by name for families of pluggable engines and descriptors (aliases allowed,
//   names compared ignoring case);
// - the list of notifiers that a session tells when it is disconnected.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/foundation/memory_stream.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/persistent.h"
#include "engine/foundation/session_requests.h"
#include "engine/foundation/state_component.h"
#include "engine/foundation/typed_values.h"

namespace kr {

// --- Plug-ins ---------------------------------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrPluginException, EkrStateComponentException);
KR_DECLARE_EXCEPTION(EkrPluginEngineException, EkrPluginException);

// The server side of a plug-in (a component attached to the server's command handler); the transports
// define it.
class TkrBasePluginCommandHandler;

// The common ancestor of plug-in engines and plug-ins.
class TkrBasePlugin : public TkrStateComponent {
    KR_OS_CLASS(TkrBasePlugin, TkrStateComponent)

  public:
    using TkrStateComponent::TkrStateComponent;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrPluginException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrPluginException>();
    }
};

class TkrBasePluginEngine : public TkrBasePlugin {
    KR_OS_CLASS(TkrBasePluginEngine, TkrBasePlugin)

  public:
    // Time-out 0; display category "Plugins".
    explicit TkrBasePluginEngine(os::Component* aOwner);

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrPluginEngineException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrPluginEngineException>();
    }

    // Engines that send their requests to a server answer true.
    virtual bool bpeIsRemote() const { return false; }

    TkrStateComponent* Session() const noexcept { return bpeSession; }
    // Only remote engines have a session (an internal assertion); an active engine refuses the change.
    void bpeSetSession(TkrStateComponent* aSession);
    uint32_t Timeout() const noexcept { return bpeTimeout; }
    void SetTimeout(uint32_t aTimeout) noexcept { bpeTimeout = aTimeout; }

    // Sends a request through the session (remote engines only: an internal assertion) and answers its
    // result code unchanged; 11278 without a session that offers IkrSessionRequests.
    uint32_t bpeProcessRequest(TkrMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen,
                               void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType,
                               int32_t aThreadPriority);
    // The request stream's bytes as the request; the reply into aReply (nullptr: none wanted).
    uint32_t bpeProcessStreamedRequest(TkrMsgID aMsgID, TkrMemoryStream& aRequest, os::Stream* aReply);
    // A request writer whose send routine is bpeProcessStreamedRequest; the caller frees it.
    std::unique_ptr<TkrRequestWriter> CreateRequest();

    // The session's destruction deactivates the engine and clears the session.
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    // A remote engine follows its session.
    bool scIsStateParent(TkrComponent* aComponent) override;

  protected:
    // A remote engine needs a session that offers IkrSessionRequests.
    void scInitializing() override;

  private:
    IkrSessionRequests* SessionRequests() const;

    TkrStateComponent* bpeSession = nullptr;
    uint32_t bpeTimeout = 0;
};

// --- Registries of engine and descriptor classes ----------------------------------------------------

// One family's registry: (name, class) sorted by name without regard to case, no name twice; it exists
// while it holds an entry.
using TkrClassRegistry = std::unique_ptr<os::StringList>;

namespace detail {
// Adds (aName or the class name, aClass); a name already present raises the string list's duplicate
// error and leaves the registry as it was.
void RegisterClassIn(TkrClassRegistry& aRegistry, const os::ClassInfo& aClass, std::u16string_view aName);
// Removes every entry of aClass (all its names); frees the registry when it is left empty.
void UnregisterClassIn(TkrClassRegistry& aRegistry, const os::ClassInfo& aClass) noexcept;
const os::ClassInfo* FindClassIn(const TkrClassRegistry& aRegistry, std::u16string_view aName);
// Clears aList, then copies the entries in name order (without aliases: only names equal to their
// class's name).
void GetClassesIn(const TkrClassRegistry& aRegistry, os::StringList& aList, bool aIncludeAliases);
[[noreturn]] void MissingFamilyRegistry(std::u16string_view aUnit);
}  // namespace detail

// Registration by family, shared by engines and descriptors: each family's root class declares
//   static TkrClassRegistry& GetList();
// answering a registry variable of its own; the classes of the family then share it.
class TkrRegisterableClasses {
  public:
    // Registers T in its family under aName (empty: the class name); a class may have several names.
    template <class T>
    static void Register(std::u16string_view aName = {}) {
        detail::RegisterClassIn(T::GetList(), T::StaticClass(), aName);
    }
    // Removes every name of T.
    template <class T>
    static void Unregister() noexcept {
        detail::UnregisterClassIn(T::GetList(), T::StaticClass());
    }

  protected:
    template <class Family>
    static const os::ClassInfo* FindIn(std::u16string_view aName) {
        return detail::FindClassIn(Family::GetList(), aName);
    }
    template <class Family>
    static void ListIn(os::StringList& aList, bool aIncludeAliases) {
        detail::GetClassesIn(Family::GetList(), aList, aIncludeAliases);
    }
};

class TkrBaseRegisterableEngine : public TkrPersistent, public TkrRegisterableClasses {
    KR_OS_CLASS(TkrBaseRegisterableEngine, TkrPersistent)

  public:
    // A family that forgot to declare its own registry violates an internal assertion.
    static TkrClassRegistry& GetList() { detail::MissingFamilyRegistry(u"krRegisterableEngine"); }

    // The class registered in Family's registry under aName; nullptr when unknown.
    template <class Family>
    static const os::ClassInfo* FindEngineClass(std::u16string_view aName) {
        return FindIn<Family>(aName);
    }
    template <class Family>
    static void GetRegisteredEngines(os::StringList& aList, bool aIncludeAliases) {
        ListIn<Family>(aList, aIncludeAliases);
    }
};

KR_DECLARE_EXCEPTION(EkrBaseRegisterableEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseRegisterableDescriptorException, EkrBaseException);

class TkrBaseRegisterableDescriptor : public TkrLifetimeTrackedPersistent, public TkrRegisterableClasses {
    KR_OS_CLASS(TkrBaseRegisterableDescriptor, TkrLifetimeTrackedPersistent)

  public:
    static TkrClassRegistry& GetList() { detail::MissingFamilyRegistry(u"krRegisterableDescriptor"); }

    template <class Family>
    static const os::ClassInfo* FindDescriptorClass(std::u16string_view aName) {
        return FindIn<Family>(aName);
    }
    template <class Family>
    static void GetRegisteredDescriptors(os::StringList& aList, bool aIncludeAliases) {
        ListIn<Family>(aList, aIncludeAliases);
    }
};

// --- Session notifications --------------------------------------------------------------------------

class IkrSessionNotifier : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{6E1F0B3A-2C4D-4E85-9A7B-1D3C5E7F9A20}");
    virtual void Disconnected() = 0;

  protected:
    ~IkrSessionNotifier() = default;
};

// One registration: the notifications object and the registration's own number (never reused, so an
// identifier of a removed registration never matches another one). All zero is the null identifier.
struct TkrNotifierID {
    uint64_t Notifications = 0;
    uint64_t Item = 0;
    bool IsNull() const noexcept { return Notifications == 0 && Item == 0; }
    friend bool operator==(const TkrNotifierID&, const TkrNotifierID&) = default;
};
static_assert(sizeof(TkrNotifierID) == 16);

class IkrSessionNotifications : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{B0A4D6E8-3F51-4C27-8E9D-7A2B4C6D8E13}");
    // nullptr registers nothing and answers the null identifier.
    virtual TkrNotifierID AddNotifier(const Ref<IkrSessionNotifier>& aNotifier) = 0;
    // An identifier of another object, or of a registration already removed, is ignored.
    virtual void RemoveNotifier(const TkrNotifierID& aID) = 0;

  protected:
    ~IkrSessionNotifications() = default;
};

class TkrSessionNotifierItem;

// Aggregated into a session, for which it answers interface queries.
class TkrSessionNotifications : public TkrAggregatableObject, public IkrSessionNotifications {
  public:
    explicit TkrSessionNotifications(IInterface* aController) : TkrAggregatableObject(aController) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrAggregatableObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrAggregatableObject::AddRef(); }
    int32_t Release() noexcept override { return TkrAggregatableObject::Release(); }

    TkrNotifierID AddNotifier(const Ref<IkrSessionNotifier>& aNotifier) override;
    void RemoveNotifier(const TkrNotifierID& aID) override;
    // Tells every notifier, in the order of registration, each once (an error of one is swallowed), and
    // ends every registration. Notifiers are called without the lock held.
    void Disconnected();
    int32_t Count();

  protected:
    // Runs Disconnected first.
    ~TkrSessionNotifications() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    friend class TkrSessionNotifierItem;

    void Append(TkrSessionNotifierItem* aItem);
    // Caller holds snPadlock.
    void Unlink(TkrSessionNotifierItem* aItem) noexcept;

    TkrPadlock snPadlock{true};
    TkrSessionNotifierItem* snHead = nullptr;
    TkrSessionNotifierItem* snTail = nullptr;
    std::unordered_map<uint64_t, TkrSessionNotifierItem*> snLive;  // registrations by number
    uint64_t snNextItem = 1;
};

}  // namespace kr
