#pragma once
// The engine's component base. Every configurable part of the engine is a TkrComponent: a component of
// the platform's component model with
// - a 32-bit component identifier, resolved through the registry of live objects (an identifier from
//   outside is never turned into an address);
// - a display name, category and version text;
// - dependents: components connected both ways that are told when this one is destroyed or changes
//   state, with iteration over and broadcasts to everything connected;
// - raising helpers that wrap every error in an exception naming the component;
// - settings: a list of named settings (GetConfigSettings), loading and saving through a configuration
//   store, and a binary settings stream;
// - statistics as captions and values, and an information object for remote administration.
//
// Life: components are engine objects on the engine heap. End one with Free (TkrComponentOwned does),
// which runs BeforeDestruction while the whole object exists (dependents are told, state components
// walk down to Inactive) and then destroys it; owned components are freed the same way by their owner.
// Deleting a component directly skips BeforeDestruction's work in the derived classes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/assertions.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/lists.h"
#include "engine/foundation/objects.h"
#include "platform/component.h"
#include "platform/string_list.h"

namespace kr {

class TkrComponent;
class TkrIterationList;
class TkrBaseSettings;
class TkrBaseComponentConfiguration;
class TkrReader;
class TkrWriter;

// --- Notifications ----------------------------------------------------------------------------------

enum TkrNotifyOp : uint8_t {
    krn_Destroy = 1,
    krn_ConnectionLost = 2,
    krn_OwnerChanged = 3,
    krn_StateChanging = 4,
    krn_StateChanged = 5,
    krn_Iterate = 6,
    krn_Release = 7,
    krn_Broadcast = 9,
};

// A time-zone bias still to be computed (event logs).
inline constexpr int32_t BIAS_UNSPECIFIED = 0x0FFFFFFF;
// The default log category.
inline constexpr std::u16string_view csDefault = u"default";

// Process-wide switches of what components put into exception data: their address ("SelfPtr"; off by
// default, since exception data travels to peers) and their statistics ("Stats"; on by default).
extern std::atomic<bool> krExceptionDataWithAddresses;
extern std::atomic<bool> krExceptionDataWithStats;

// --- Component exceptions ---------------------------------------------------------------------------

// An engine exception that names the component it was raised for:
// "KorvidDB: <name>: <text> [$<hex>/<dec>]" or "KorvidDB: <name>: <text> [no error code]".
class EkrComponentException : public EkrBaseException {
  public:
    using FormatArgs = EkrBaseException::FormatArgs;

    // The code alone (its text, or the thread's last converted text for that code).
    EkrComponentException(const TkrComponent* aComponent, uint32_t aErrorCode);
    EkrComponentException(const TkrComponent* aComponent, uint32_t aErrorCode, std::u16string_view aAltMsg);
    EkrComponentException(const TkrComponent* aComponent, uint32_t aErrorCode, std::u16string_view aAltMsg,
                          FormatArgs aArgs);
    EkrComponentException(const TkrComponent* aComponent, std::u16string_view aMsg);
    EkrComponentException(const TkrComponent* aComponent, std::u16string_view aMsg, FormatArgs aArgs);

    const char* ClassName() const noexcept override { return "EkrComponentException"; }
    // The name text the message carries.
    const std::u16string& ComponentName() const noexcept { return ceComponentName; }

    // "<nil pointer>" for no component, its name, or "<unnamed <class> instance>".
    static std::u16string ceGetComponentName(const TkrComponent* aComponent);

  private:
    void ceCompose(const TkrComponent* aComponent, bool aHasCode, uint32_t aErrorCode,
                   const std::u16string* aText);

    std::u16string ceComponentName;
};

KR_DECLARE_EXCEPTION(EkrRegisterableComponentException, EkrComponentException);
KR_DECLARE_EXCEPTION(EkrLoggableComponentException, EkrRegisterableComponentException);
KR_DECLARE_EXCEPTION(EkrBaseLogException, EkrRegisterableComponentException);

// A reference to a component exception class: raises an instance of it for a component in each of the
// constructor forms.
struct TkrComponentExceptionClass {
    using FormatArgs = EkrBaseException::FormatArgs;
    void (*RaiseCode)(const TkrComponent* aComponent, uint32_t aErrorCode);
    void (*RaiseCodeMsg)(const TkrComponent* aComponent, uint32_t aErrorCode, std::u16string_view aAltMsg);
    void (*RaiseCodeMsgArgs)(const TkrComponent* aComponent, uint32_t aErrorCode, std::u16string_view aAltMsg,
                             FormatArgs aArgs);
    void (*RaiseMsg)(const TkrComponent* aComponent, std::u16string_view aMsg);
    void (*RaiseMsgArgs)(const TkrComponent* aComponent, std::u16string_view aMsg, FormatArgs aArgs);
};

template <class E>
const TkrComponentExceptionClass& krComponentExceptionClassOf() noexcept {
    using Args = TkrComponentExceptionClass::FormatArgs;
    static const TkrComponentExceptionClass cls{
        [](const TkrComponent* c, uint32_t code) { throw E(c, code); },
        [](const TkrComponent* c, uint32_t code, std::u16string_view msg) { throw E(c, code, msg); },
        [](const TkrComponent* c, uint32_t code, std::u16string_view msg, Args args) {
            throw E(c, code, msg, args);
        },
        [](const TkrComponent* c, std::u16string_view msg) { throw E(c, msg); },
        [](const TkrComponent* c, std::u16string_view msg, Args args) { throw E(c, msg, args); },
    };
    return cls;
}

// --- Identifiers ------------------------------------------------------------------------------------

// The object behind a component identifier: registered in the registry of live objects, whose
// identifier is the component's.
class TkrComponentIDContainer : public TkrLowObject {
  public:
    explicit TkrComponentIDContainer(TkrComponent* aComponent) : cicComponent(aComponent) {}
    TkrComponent* cicComponent;
    uint32_t cicID = 0;
};

// --- Iteration and broadcasts -----------------------------------------------------------------------

// What an iteration carries from component to component.
class TkrIterationData {
  public:
    virtual ~TkrIterationData() = default;
    // The result; not owned.
    TkrIterationList* IterationList = nullptr;
    // Class names neither listed nor followed (sorted, ignoring case); empty when none.
    std::unique_ptr<TkrFastStringListIC> IgnoreIterateClasses;

    // Fills IgnoreIterateClasses with the names (none: stays empty).
    void SetIgnoredClasses(std::span<const std::u16string_view> aClassNames);
    bool Ignores(const TkrComponent& aComponent) const;
};

// A broadcast: the operation every connected component receives from the broadcaster.
class TkrBroadcastData : public TkrIterationData {
  public:
    TkrComponent* bdSender = nullptr;
    TkrNotifyOp bdNotifyOp = krn_Broadcast;
    void* bdParam = nullptr;
};

// Components sorted by display name (ignoring case, system locale). A component whose display name
// equals that of an entry already present is not added again (Add answers that entry's index).
class TkrIterationList : public TkrSortedList {
  public:
    TkrIterationList() = default;

    TkrComponent* Component(int32_t aIndex) const { return static_cast<TkrComponent*>(Items(aIndex)); }
    // Adds only when ilShouldAdd answers true; else -1.
    int32_t AddData(void* aItem, void* aData) override;
    // Subclasses filter here (a refused component is neither listed nor followed).
    virtual bool ilShouldAdd(TkrComponent* aComponent) {
        (void)aComponent;
        return true;
    }

    // The settings of every listed component with a name: integer 2, a list of (name, block size, block).
    virtual void SaveSettingsToStream(TkrWriter& aWriter);
    // Reads version 2 (unknown names skipped, missing components keep their settings) and the earlier
    // version 1; any other version raises EkrComponentException 15498.
    virtual void LoadSettingsFromStream(TkrReader& aReader);

  protected:
    int8_t slCompare(void* aItem1, void* aItem2) const override;
};

using TkrIterationListFactory = std::unique_ptr<TkrIterationList> (*)();

// --- TkrComponent -----------------------------------------------------------------------------------

class TkrComponent : public os::Component, public IkrExceptionData {
    KR_OS_CLASS(TkrComponent, os::Component)

  public:
    using TkrNotifyEvent = std::function<void(TkrComponent& aSender)>;

    explicit TkrComponent(os::Component* aOwner);
    // Tells the dependents (unless BeforeDestruction did), disconnects the information object, frees
    // the owned components with Free and forgets the identifier.
    ~TkrComponent() override;

    static void* operator new(std::size_t aSize);
    static void operator delete(void* aP) noexcept;

    // BeforeDestruction, then destruction.
    void Free();
    // Tells every dependent (krn_Destroy) and marks the lifetime monitor dead. Overrides call the
    // inherited step last.
    virtual void BeforeDestruction();

    // The component's monitor (created on first demand).
    Ref<IkrLifetimeMonitorRef> GetLifetimeMonitor();
    // The component's identifier for its whole life (created on first demand).
    uint32_t GetComponentID();
    // The live component of an identifier. An unknown identifier, one of a component that has gone or
    // one of another kind of object raises EkrBaseException 9990 (invalid handle).
    static TkrComponent* LookupByComponentID(uint32_t aID);

    // The information object (created on first demand).
    Ref<IInterface> krcGetComponentInfo();
    // DisplayName, else Name, else the class name.
    std::u16string krcGetDisplayName() const;
    void krcSetDisplayName(std::u16string aValue) { krcDisplayName = std::move(aValue); }
    // The display name is kept only when set and different (ignoring case) from Name and class name.
    bool krcIsDisplayNameStored() const;
    const std::u16string& DisplayCategory() const noexcept { return krcDisplayCategory; }
    void SetDisplayCategory(std::u16string aValue) { krcDisplayCategory = std::move(aValue); }
    // "4.5015 " followed by the edition text; the setter ignores its value.
    std::u16string krcGetVersion() const;
    void krcSetVersion(std::u16string_view) {}
    void SetOnSettingsLoaded(TkrNotifyEvent aHandler) { krcOnSettingsLoaded = std::move(aHandler); }

    // Connects both ways (nothing for nullptr or while either is being destroyed) / disconnects.
    void krcAddDependingOn(TkrComponent* aComponent);
    void krcRemoveDependingOn(TkrComponent* aComponent);
    bool krcHasDependent(const TkrComponent* aComponent) const;
    int32_t krcDependentCount() const;

    // Every component reachable through dependents, each once, sorted by display name; ignored classes
    // are neither listed nor followed. The caller owns the list.
    std::unique_ptr<TkrIterationList> IterateDependents(TkrIterationListFactory aListFactory = nullptr);
    std::unique_ptr<TkrIterationList> IterateDependentsEx(
        std::initializer_list<std::u16string_view> aIgnoreClasses,
        TkrIterationListFactory aListFactory = nullptr);

    // LoadConfig, then OnSettingsLoaded.
    void DoLoadConfig(TkrBaseComponentConfiguration& aConfig);

    // --- Virtual operations ---

    // "SelfPtr" (when addresses are switched on), "ClassName", "DisplayName" (when stored),
    // "DisplayCategory" (when set), "Stats" (when statistics are switched on).
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    virtual Ref<IInterface> krcCreateComponentInfo();
    virtual const TkrComponentExceptionClass& krcExceptionClass() const {
        return krComponentExceptionClassOf<EkrComponentException>();
    }

    void krcCheck(uint32_t aErrorCode) const {
        if (aErrorCode != 0) krcError(aErrorCode);
    }
    [[noreturn]] void krcError(uint32_t aErrorCode) const {
        krcExceptionClass().RaiseCode(this, aErrorCode);
        krRaiseRoutineReturned();
    }
    [[noreturn]] void krcError(std::u16string_view aMsg) const {
        krcExceptionClass().RaiseMsg(this, aMsg);
        krRaiseRoutineReturned();
    }
    [[noreturn]] void krcError(std::u16string_view aMsg, EkrBaseException::FormatArgs aArgs) const {
        krcExceptionClass().RaiseMsgArgs(this, aMsg, aArgs);
        krRaiseRoutineReturned();
    }
    [[noreturn]] void krcError(uint32_t aErrorCode, std::u16string_view aAltMsg) const {
        krcExceptionClass().RaiseCodeMsg(this, aErrorCode, aAltMsg);
        krRaiseRoutineReturned();
    }
    [[noreturn]] void krcError(uint32_t aErrorCode, std::u16string_view aAltMsg,
                               EkrBaseException::FormatArgs aArgs) const {
        krcExceptionClass().RaiseCodeMsgArgs(this, aErrorCode, aAltMsg, aArgs);
        krRaiseRoutineReturned();
    }

    // Dependents (nullptr and the component itself are ignored).
    virtual void krcAddDependent(TkrComponent* aComponent);
    virtual void krcRemoveDependent(TkrComponent* aComponent);
    // krn_Destroy drops the mutual dependency on the sender; krn_Iterate and krn_Broadcast carry an
    // iteration on (aParam is a TkrIterationData, a TkrBroadcastData).
    virtual void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam);
    // Tells every dependent but aExcept, last first. The dependents are read under the dependents lock
    // and called outside it (so that two components notifying each other at once cannot deadlock); a
    // dependent that left the list before its turn is skipped, and one being destroyed on another thread
    // waits until the call to it has returned. The destroy notification runs once.
    virtual void krcNotifyDependents(TkrNotifyOp aOp, void* aParam, TkrComponent* aExcept);
    // Every connected component, this one included, receives aOp from this one exactly once.
    virtual void krcNotifyBroadcast(TkrNotifyOp aOp, void* aParam,
                                    std::span<const std::u16string_view> aIgnoreClasses = {});

    virtual void LoadConfig(TkrBaseComponentConfiguration& aConfig) { (void)aConfig; }
    virtual bool Supported() { return true; }
    // The class registered with the class library under (class name + aSuffix), for this class or the
    // nearest ancestor that has one; nullptr when none.
    virtual const os::ClassInfo* FindClassRecursive(std::u16string_view aSuffix) const;
    virtual bool UISettingsVisible() { return true; }
    virtual bool UIStatsVisible();
    // Parallel lists: value i belongs to caption i. Subclasses add theirs, then call the inherited step.
    virtual void GetStatsCaptions(os::StringList& aList) { (void)aList; }
    virtual void GetStatsValues(os::StringList& aList) { (void)aList; }
    virtual void ClearStats() {}
    virtual std::u16string GetDisplayOnlyValue(std::u16string_view aValueName);
    // Subclasses call the inherited step first, then add / handle their own settings.
    virtual void GetConfigSettings(TkrBaseSettings& aSettings) { (void)aSettings; }
    virtual void SaveConfig(TkrBaseComponentConfiguration& aConfig) { (void)aConfig; }
    // Integer 1 and the Name; reading another version or another component's name raises 15498.
    virtual void LoadSettingsFromStream(TkrReader& aReader);
    virtual void SaveSettingsToStream(TkrWriter& aWriter);
    // The information object's interface aIID for the component-information class identifier without
    // outer object; E_NOTIMPL (and nullptr) for anything else.
    virtual os::HRESULT krcCreateInstance(IInterface* aSession, const os::Guid& aClassID, IInterface* aOuter,
                                          const os::Guid& aIID, Ref<IInterface>& aInterface);

  protected:
    // True once the destroy notification has begun.
    bool krcIsDestroying() const noexcept { return krcDestroying.load(std::memory_order_acquire); }
    // The dependents lock, whose write side logs use as their own lock.
    TkrListPadlock& krcDependents() noexcept { return *krcDependentList; }

  private:
    void DisconnectComponentInfo() noexcept;

    std::atomic<IkrLifetimeMonitorObject*> krcLifetimeMonitor{nullptr};  // one reference held
    std::atomic<TkrComponentIDContainer*> krcComponentID{nullptr};
    std::atomic<IInterface*> krcComponentInfo{nullptr};  // one reference held
    TkrNotifyEvent krcOnSettingsLoaded;
    std::unique_ptr<TkrListPadlock> krcDependentList;
    std::atomic<bool> krcDestroying{false};
    std::u16string krcDisplayName;
    std::u16string krcDisplayCategory;
};

// Ends a component with Free.
struct TkrComponentDeleter {
    void operator()(TkrComponent* aComponent) const { aComponent->Free(); }
};
template <class T>
using TkrComponentOwned = std::unique_ptr<T, TkrComponentDeleter>;

// A component without owner, ended with Free.
template <class T, class... Args>
TkrComponentOwned<T> krNewComponent(Args&&... aArgs) {
    return TkrComponentOwned<T>(new T(nullptr, std::forward<Args>(aArgs)...));
}

// --- Registerable components ------------------------------------------------------------------------

// Components found again by class name: one process-wide registry, sorted and compared ignoring case,
// refusing a name twice; it exists while it holds a class.
class TkrRegisterableComponent : public TkrComponent {
    KR_OS_CLASS(TkrRegisterableComponent, TkrComponent)

  public:
    using TkrComponent::TkrComponent;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrRegisterableComponentException>();
    }

    // Registers aClass; a name already present raises the class's exception (aExceptionClass) with
    // "The class "<name>" is already registered".
    static void rcRegister(const os::ClassInfo& aClass, const TkrComponentExceptionClass& aExceptionClass);
    template <class T>
    static void rcRegister() {
        rcRegister(T::StaticClass(), T::StaticExceptionClass());
    }
    static void rcUnregister(const os::ClassInfo& aClass) noexcept;
    // Clears aList and adds (name, class) for every registered class that is aBase or derives from it.
    static void GetRegisteredClasses(const os::ClassInfo& aBase, os::StringList& aList);
    static const os::ClassInfo* FindRegisteredClass(std::u16string_view aClassName);

    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrRegisterableComponentException>();
    }
};

// The number formatted with the thousands separator of the default format settings, no decimals.
std::u16string krIntToStr(int64_t aValue);

// The engine's edition text that follows the version number.
inline constexpr std::u16string_view krEditionText = u"Release KR Edition (64-bit)";

// The class identifier krcCreateInstance answers for.
inline constexpr os::Guid CLSID_krComponentInfo = os::GuidLiteral("{9A00537F-49C8-456A-8770-E2143749D2FC}");

}  // namespace kr
