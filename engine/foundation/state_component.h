#pragma once
// State components: the life cycle of every active engine part. A component walks between the states
// Inactive, Stopped and Started one step at a time (Unsupported is a dead end that only a subclass
// enters); each step runs the matching hook (scInitializing, scStarting, scStopping, scDeactivating), and
// the dependents are asked before and told after every step. A component whose state parent changes
// follows it: what a component depends on comes up before it, what depends on a component goes down
// before it. A failed start leaves the component Inactive, its message in LastStartError and a log
// entry. State changes are made on one thread at a time (start-up, administration, shut-down).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/foundation/component_info.h"
#include "engine/foundation/loggable_component.h"
#include "platform/date_time.h"

namespace kr {

enum TkrState : uint8_t { krsInactive = 0, krsUnsupported = 1, krsStopped = 2, krsStarted = 3 };
enum TkrStateTransition : uint8_t {
    krstNone = 0,
    krstInitializing = 1,
    krstDeactivating = 2,
    krstStarting = 3,
    krstStopping = 4,
    krstInvalid = 5
};

// The parameter of krn_StateChanging and krn_StateChanged.
struct TkrStateChangeParam {
    TkrState OldState;
    TkrState NewState;
};

// "Inactive", "Unsupported", "Stopped", "Started"; empty for any other value.
std::u16string_view krMapStateToString(TkrState aState) noexcept;
// "None", "Initializing", "Deactivating", "Starting", "Stopping", "Invalid"; empty for any other value.
std::u16string_view krMapStateTransitionToString(TkrStateTransition aTransition) noexcept;
// The next state on the way from aCurrent to aTarget, the transition of one step, and whether a
// transition goes up (Initializing, Starting).
TkrState krNextStateStep(TkrState aCurrent, TkrState aTarget) noexcept;
TkrStateTransition krStateTransitionOf(TkrState aCurrent, TkrState aNext) noexcept;
bool krIsUpwardTransition(TkrStateTransition aTransition) noexcept;

KR_DECLARE_EXCEPTION(EkrStateComponentException, EkrLoggableComponentException);

// Raised by a dependent while it handles krn_StateChanging, to keep the sender where it is.
class EkrAbortStateChange : public os::EAbort {
  public:
    using os::EAbort::EAbort;
    EkrAbortStateChange() : os::EAbort(u"Operation aborted") {}
    const char* ClassName() const noexcept override { return "EkrAbortStateChange"; }
};

class IkrStateComponentInfo31000 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{D3AFD042-0815-48BA-A374-259D67884963}");
    virtual TkrState GetState() = 0;

  protected:
    ~IkrStateComponentInfo31000() = default;
};

class TkrStateComponent;

class TkrStateComponentInfo : public TkrLoggableComponentInfo, public IkrStateComponentInfo31000 {
  public:
    explicit TkrStateComponentInfo(TkrStateComponent* aComponent);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    TkrState GetState() override;

  protected:
    ~TkrStateComponentInfo() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;
};

class TkrStateComponent : public TkrLoggableComponent {
    KR_OS_CLASS(TkrStateComponent, TkrLoggableComponent)

  public:
    using TkrNotifyEvent = TkrComponent::TkrNotifyEvent;

    // Enabled, Inactive, no transition.
    explicit TkrStateComponent(os::Component* aOwner);
    // Walks down to Inactive (when BeforeDestruction did not).
    ~TkrStateComponent() override;
    // Close, then the inherited step.
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrStateComponentException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrStateComponentException>();
    }

    void Open() { scSetActive(true); }
    void Connect() { scSetActive(true); }
    void Close() { scSetActive(false); }

    // The state and transition may be read from any thread (momentary values); they change only on the
    // thread that changes the state.
    TkrState State() const noexcept { return scState.load(std::memory_order_acquire); }
    void SetState(TkrState aState) { scSetState(aState); }
    TkrStateTransition StateTransition() const noexcept {
        return scStateTransition.load(std::memory_order_acquire);
    }
    bool Active() { return scGetActive(); }
    void SetActive(bool aValue) { scSetActive(aValue); }
    bool Enabled() const noexcept { return scEnabled.load(std::memory_order_acquire); }
    void SetEnabled(bool aValue) { scSetEnabled(aValue); }
    bool ActiveRuntime() const noexcept { return scActiveRuntime; }
    void SetActiveRuntime(bool aValue) { scSetActiveRuntime(aValue); }
    bool ActiveDesigntime() const noexcept { return scActiveDesigntime; }
    void SetActiveDesigntime(bool aValue) { scSetActiveDesigntime(aValue); }
    uint8_t SavedActive() const noexcept { return scSavedActive; }
    void SetSavedActive(uint8_t aValue) noexcept { scSavedActive = aValue; }
    os::DateTime StartTime() const noexcept { return scStartTime.load(std::memory_order_acquire); }
    std::u16string LastStartError() const;
    void SetOnStateChanged(TkrNotifyEvent aHandler) { scOnStateChanged = std::move(aHandler); }
    void SetOnStateTransChanged(TkrNotifyEvent aHandler) { scOnStateTransChanged = std::move(aHandler); }

    // With a saved activity, starts the component; the saved activity is then cleared.
    void SwitchToSavedActive();
    // The stored activity once the component's settings are in place.
    void Loaded() override;

    // --- Overridden operations of the component ---
    Ref<IInterface> krcCreateComponentInfo() override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    // The inherited values, then "State" and "StateTransition".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    // The inherited settings, then "Active" and "EventLogEnabled" (Booleans, default "false").
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    // EventLogEnabled and the saved activity; the state is not changed here.
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    // After the inherited block: integer 1, EventLogEnabled and Active (read into the saved activity).
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;
    // "Uptime" and "Last Start Error" (when shown) before the inherited statistics.
    void GetStatsCaptions(os::StringList& aList) override;
    void GetStatsValues(os::StringList& aList) override;

    // --- The state machine ---
    virtual void scSetEnabled(bool aValue);
    virtual bool scGetActive() {
        const TkrState state = State();
        return state == krsStopped || state == krsStarted;
    }
    virtual void scSetActive(bool aValue);
    virtual void scSetActiveDesigntime(bool aValue);
    virtual void scSetActiveRuntime(bool aValue);
    // Walks to aState one step at a time (see the implementation).
    virtual void scSetState(TkrState aState);
    // Follows a dependency whose state is changing (aBefore) or has changed.
    virtual void scDependentStateChange(TkrStateComponent* aSender, bool aBefore, TkrState aOldState,
                                        TkrState aNewState);
    virtual bool scShouldFollowTransition(TkrStateComponent* aSender, bool aBefore,
                                          TkrStateTransition aTransition, TkrState aNewState);
    // True for the components whose state this one follows.
    virtual bool scIsStateParent(TkrComponent* aComponent) {
        (void)aComponent;
        return false;
    }
    // Raise EkrStateComponentException unless the component is in the state the operation needs.
    virtual void scCheckInactive();
    virtual void scCheckInactiveOrStopped();
    virtual void scCheckStarted();
    virtual bool UIStateVisible() { return true; }

    // The up time as days, a full stop and hh:mm:ss ("3.04:05:06").
    static std::u16string krFormatUpTime(os::DateTime aSince, os::DateTime aNow);

  protected:
    // Hooks of the transitions; a failure of scInitializing runs scDeactivating, a failure of
    // scStarting runs scStopping, and the error passes on.
    virtual void scInitializing() {}
    virtual void scDeactivating() {}
    virtual void scStarting() {}
    virtual void scStopping() {}
    virtual void scStarted() {}
    virtual void scStopped() {}
    // Asks the dependents (krn_StateChanging); false when one vetoed with EkrAbortStateChange.
    virtual bool scStateChanging(TkrState aOldState, TkrState aNewState);
    // Tells the dependents (krn_StateChanged) and OnStateChanged; keeps the start time.
    virtual void scStateChanged(TkrState aOldState, TkrState aNewState);
    virtual void scStateTransitionChanged(TkrStateTransition aTransition);
    virtual bool scShowUpTime() { return false; }
    virtual bool scShowLastStartErrorInStats() { return false; }
    // Sets the state without a transition: for a subclass that finds itself unable to work
    // (Unsupported) and for the way back to Inactive.
    void scForceState(TkrState aState) noexcept { scState.store(aState, std::memory_order_release); }

  private:
    // Runs the step's transition (hooks included).
    void scRunTransition(TkrStateTransition aTransition);
    void scSetTransition(TkrStateTransition aTransition);
    void SetLastStartError(std::u16string aText);

    std::atomic<os::DateTime> scStartTime{0};
    uint8_t scSavedActive = 0;
    std::atomic<bool> scEnabled{true};
    bool scActiveRuntime = false;
    bool scActiveDesigntime = false;
    std::atomic<TkrState> scState{krsInactive};
    std::atomic<TkrStateTransition> scStateTransition{krstNone};
    TkrNotifyEvent scOnStateChanged;
    TkrNotifyEvent scOnStateTransChanged;
    mutable std::mutex scLastStartErrorLock;  // the text is read by statistics on other threads
    std::u16string scLastStartError;
};

}  // namespace kr
