#include "engine/foundation/state_component.h"

#include <cmath>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/system_hooks.h"
#include "engine/foundation/typed_values.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr std::u16string_view kStateUnit = u"krStateComponent";

constexpr TkrState kNextStep[4][4] = {
    /* Inactive    */ {krsInactive, krsUnsupported, krsStopped, krsStopped},
    /* Unsupported */ {krsUnsupported, krsUnsupported, krsUnsupported, krsUnsupported},
    /* Stopped     */ {krsInactive, krsInactive, krsStopped, krsStarted},
    /* Started     */ {krsStopped, krsStopped, krsStopped, krsStarted},
};

constexpr TkrStateTransition kTransition[4][4] = {
    /* Inactive    */ {krstNone, krstNone, krstInitializing, krstInvalid},
    /* Unsupported */ {krstInvalid, krstNone, krstInvalid, krstInvalid},
    /* Stopped     */ {krstDeactivating, krstInvalid, krstNone, krstStarting},
    /* Started     */ {krstInvalid, krstInvalid, krstStopping, krstNone},
};

bool ValidState(TkrState aState) noexcept { return aState <= krsStarted; }

}  // namespace

std::u16string_view krMapStateToString(TkrState aState) noexcept {
    static constexpr std::u16string_view kNames[] = {u"Inactive", u"Unsupported", u"Stopped", u"Started"};
    return ValidState(aState) ? kNames[aState] : std::u16string_view();
}

std::u16string_view krMapStateTransitionToString(TkrStateTransition aTransition) noexcept {
    static constexpr std::u16string_view kNames[] = {u"None",     u"Initializing", u"Deactivating",
                                                     u"Starting", u"Stopping",     u"Invalid"};
    return aTransition <= krstInvalid ? kNames[aTransition] : std::u16string_view();
}

TkrState krNextStateStep(TkrState aCurrent, TkrState aTarget) noexcept {
    return ValidState(aCurrent) && ValidState(aTarget) ? kNextStep[aCurrent][aTarget] : aCurrent;
}

TkrStateTransition krStateTransitionOf(TkrState aCurrent, TkrState aNext) noexcept {
    return ValidState(aCurrent) && ValidState(aNext) ? kTransition[aCurrent][aNext] : krstInvalid;
}

bool krIsUpwardTransition(TkrStateTransition aTransition) noexcept {
    return aTransition == krstInitializing || aTransition == krstStarting;
}

// --- TkrStateComponentInfo --------------------------------------------------------------------------

TkrStateComponentInfo::TkrStateComponentInfo(TkrStateComponent* aComponent)
    : TkrLoggableComponentInfo(aComponent) {}

IInterface* TkrStateComponentInfo::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrStateComponentInfo31000::IID) return static_cast<IkrStateComponentInfo31000*>(this);
    return TkrLoggableComponentInfo::ioFindInterface(aIID);
}

TkrState TkrStateComponentInfo::GetState() {
    return WithComponent(krsInactive,
                         [](TkrComponent& c) { return static_cast<TkrStateComponent&>(c).State(); });
}

// --- TkrStateComponent ------------------------------------------------------------------------------

TkrStateComponent::TkrStateComponent(os::Component* aOwner) : TkrLoggableComponent(aOwner) {}

TkrStateComponent::~TkrStateComponent() {
    try {
        Close();
    } catch (...) {
        // Walking down to Inactive swallows every error of its steps; nothing else can fail here.
    }
}

void TkrStateComponent::BeforeDestruction() {
    Close();
    TkrLoggableComponent::BeforeDestruction();
}

Ref<IInterface> TkrStateComponent::krcCreateComponentInfo() {
    Ref<TkrStateComponentInfo> info = krMakeRef<TkrStateComponentInfo>(this);
    return Ref<IInterface>(static_cast<IkrComponentInfo31000*>(info.get()));
}

void TkrStateComponent::scSetActive(bool aValue) {
    if (aValue)
        scSetState(krsStarted);
    else if (State() != krsUnsupported)
        scSetState(krsInactive);
}

void TkrStateComponent::scSetEnabled(bool aValue) {
    if (aValue == Enabled()) return;
    if (!aValue) scSetActive(false);
    scEnabled.store(aValue, std::memory_order_release);
}

void TkrStateComponent::scSetActiveDesigntime(bool aValue) {
    // There is no design mode here: the value is only kept.
    scActiveDesigntime = aValue;
}

void TkrStateComponent::scSetActiveRuntime(bool aValue) {
    scActiveRuntime = aValue;
    if ((ComponentState() & (os::csDesigning | os::csLoading)) != 0) return;
    try {
        scSetActive(aValue);
    } catch (...) {
        scActiveRuntime = scGetActive();
        throw;
    }
    scActiveRuntime = scGetActive();
}

void TkrStateComponent::Loaded() {
    TkrLoggableComponent::Loaded();
    if (!scGetActive()) scSetActive(scActiveRuntime);
}

void TkrStateComponent::SwitchToSavedActive() {
    if (scSavedActive != 0) scSetActive(true);
    scSavedActive = 0;
}

void TkrStateComponent::scSetTransition(TkrStateTransition aTransition) {
    scStateTransition.store(aTransition, std::memory_order_release);
    scStateTransitionChanged(aTransition);
}

void TkrStateComponent::scRunTransition(TkrStateTransition aTransition) {
    // An upward step needs the component enabled; when its hook fails, the matching downward hook runs.
    auto upward = [this](void (TkrStateComponent::*aHook)(), void (TkrStateComponent::*aUndo)()) {
        if (!Enabled()) krcError(u"The Component is disabled.");
        try {
            (this->*aHook)();
        } catch (...) {
            (this->*aUndo)();
            throw;
        }
    };
    switch (aTransition) {
        case krstNone:
            return;
        case krstInitializing:
            return upward(&TkrStateComponent::scInitializing, &TkrStateComponent::scDeactivating);
        case krstDeactivating:
            return scDeactivating();
        case krstStarting:
            return upward(&TkrStateComponent::scStarting, &TkrStateComponent::scStopping);
        case krstStopping:
            return scStopping();
        case krstInvalid:
            krcError(u"Invalid state transition.");
    }
}

void TkrStateComponent::scSetState(TkrState aState) {
    if (aState == krsStarted && State() != krsStarted) SetLastStartError(std::u16string());
    while (State() != aState) {
        const TkrState old = State();
        const TkrState next = krNextStateStep(old, aState);
        const TkrStateTransition saved = StateTransition();
        scSetTransition(krStateTransitionOf(old, next));
        try {
            // A dependent that fails to follow raises here, and the error is handled as the step's own.
            if (next == old || !scStateChanging(old, next)) {
                scSetTransition(saved);
                return;
            }
            if (saved != krstNone) krAssertionFailure(kStateUnit, __LINE__);
            ServiceStillBusy();
            scRunTransition(StateTransition());
            if (State() != old) krAssertionFailure(kStateUnit, __LINE__);
            scState.store(next, std::memory_order_release);
            scStateChanged(old, next);
            if (next == krsStopped) scStopped();
            if (next == krsStarted) scStarted();
            scSetTransition(saved);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            scSetTransition(saved);
            if (aState == krsInactive) {
                scState.store(next, std::memory_order_release);  // becoming inactive always succeeds
                continue;
            }
            std::u16string className;
            std::u16string message;
            krExceptionClassAndMessage(error, className, message);
            if (aState == krsStarted) SetLastStartError(message);
            lcLog(os::Format(u"Error while changing state (%s -> %s): %s: %s",
                             {krMapStateToString(old), krMapStateToString(next), className, message}),
                  ConvertException(error), lpError, csDefault, 0, BIAS_UNSPECIFIED);
            try {
                scSetState(krsInactive);
            } catch (...) {
            }
            std::rethrow_exception(error);
        }
    }
}

bool TkrStateComponent::scStateChanging(TkrState aOldState, TkrState aNewState) {
    TkrStateChangeParam param{aOldState, aNewState};
    try {
        krcNotifyDependents(krn_StateChanging, &param, nullptr);
    } catch (const EkrAbortStateChange&) {
        return false;
    }
    return true;
}

void TkrStateComponent::scStateChanged(TkrState aOldState, TkrState aNewState) {
    if (ValidState(aNewState)) {
        if ((ComponentState() & os::csDesigning) != 0)
            scActiveDesigntime = aNewState == krsStarted;
        else
            scActiveRuntime = aNewState == krsStarted;
    }
    TkrStateChangeParam param{aOldState, aNewState};
    krcNotifyDependents(krn_StateChanged, &param, nullptr);
    if (scOnStateChanged) scOnStateChanged(*this);
    scStartTime.store(aNewState == krsStarted && aNewState != aOldState ? os::Now() : 0,
                      std::memory_order_release);
}

void TkrStateComponent::scStateTransitionChanged(TkrStateTransition aTransition) {
    (void)aTransition;
    if (scOnStateTransChanged) scOnStateTransChanged(*this);
}

void TkrStateComponent::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrLoggableComponent::krcNotification(aSender, aOp, aParam);
    if ((aOp != krn_StateChanging && aOp != krn_StateChanged) || aParam == nullptr) return;
    if (auto* sender = dynamic_cast<TkrStateComponent*>(aSender)) {
        const auto* param = static_cast<const TkrStateChangeParam*>(aParam);
        scDependentStateChange(sender, aOp == krn_StateChanging, param->OldState, param->NewState);
    }
}

void TkrStateComponent::scDependentStateChange(TkrStateComponent* aSender, bool aBefore, TkrState aOldState,
                                               TkrState aNewState) {
    if (StateTransition() != krstNone) return;
    const TkrStateTransition transition = krStateTransitionOf(aOldState, aNewState);
    if (transition == krstNone || transition == krstInvalid) return;
    if (scShouldFollowTransition(aSender, aBefore, transition, aNewState)) scSetState(aNewState);
}

bool TkrStateComponent::scShouldFollowTransition(TkrStateComponent* aSender, bool aBefore,
                                                 TkrStateTransition aTransition, TkrState aNewState) {
    if (!aBefore) return false;
    const TkrState state = State();
    const TkrStateTransition mine = krStateTransitionOf(state, krNextStateStep(state, aNewState));
    if (krIsUpwardTransition(aTransition))
        return krIsUpwardTransition(mine) && aSender->scIsStateParent(this);
    return !krIsUpwardTransition(mine) && scIsStateParent(aSender);
}

void TkrStateComponent::scCheckInactive() {
    const TkrState state = State();
    if (state == krsInactive || state == krsUnsupported) return;
    krcError(u"This component must be inactive when performing this operation.");
}

void TkrStateComponent::scCheckInactiveOrStopped() {
    const TkrState state = State();
    if (state == krsInactive || state == krsUnsupported || state == krsStopped) return;
    krcError(u"This component must be inactive or stopped when performing this operation.");
}

void TkrStateComponent::scCheckStarted() {
    if (State() != krsStarted) krcError(u"This component must be started when performing this operation.");
}

void TkrStateComponent::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLoggableComponent::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"State", krMapStateToString(State()));
    aContainer.AddValue(u"StateTransition", krMapStateTransitionToString(StateTransition()));
}

void TkrStateComponent::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrLoggableComponent::GetConfigSettings(aSettings);
    aSettings.Add(u"Active", os::Variant(u"false"), krstBoolean, u"Active");
    aSettings.Add(u"EventLogEnabled", os::Variant(u"false"), krstBoolean, u"EventLogEnabled");
}

void TkrStateComponent::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrLoggableComponent::LoadConfig(aConfig);
    SetEventLogEnabled(aConfig.GetBoolean(u"EventLogEnabled", EventLogEnabled()));
    scSavedActive = static_cast<uint8_t>(aConfig.GetInteger(u"Active", scSavedActive) != 0);
}

void TkrStateComponent::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrLoggableComponent::SaveConfig(aConfig);
    aConfig.SetValue(u"EventLogEnabled", os::Variant(EventLogEnabled()));
    aConfig.SetValue(u"Active", os::Variant(scGetActive()));
}

void TkrStateComponent::LoadSettingsFromStream(TkrReader& aReader) {
    TkrLoggableComponent::LoadSettingsFromStream(aReader);
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    SetEventLogEnabled(aReader.ReadBoolean());
    scSavedActive = aReader.ReadBoolean() ? 1 : 0;
}

void TkrStateComponent::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrLoggableComponent::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteBoolean(EventLogEnabled());
    aWriter.WriteBoolean(scGetActive());
}

std::u16string TkrStateComponent::LastStartError() const {
    std::lock_guard guard(scLastStartErrorLock);
    return scLastStartError;
}

void TkrStateComponent::SetLastStartError(std::u16string aText) {
    std::lock_guard guard(scLastStartErrorLock);
    scLastStartError = std::move(aText);
}

void TkrStateComponent::GetStatsCaptions(os::StringList& aList) {
    if (scShowUpTime()) aList.Add(u"Uptime");
    if (scShowLastStartErrorInStats()) aList.Add(u"Last Start Error");
    TkrLoggableComponent::GetStatsCaptions(aList);
}

void TkrStateComponent::GetStatsValues(os::StringList& aList) {
    if (scShowUpTime()) {
        const os::DateTime since = StartTime();
        aList.Add(since == 0 ? std::u16string() : krFormatUpTime(since, os::Now()));
    }
    if (scShowLastStartErrorInStats()) aList.Add(LastStartError());
    TkrLoggableComponent::GetStatsValues(aList);
}

std::u16string TkrStateComponent::krFormatUpTime(os::DateTime aSince, os::DateTime aNow) {
    const int64_t seconds = std::max<int64_t>(0, std::llround((aNow - aSince) * 86400.0));
    return os::Format(u"%d.%.2d:%.2d:%.2d",
                      {static_cast<int64_t>(seconds / 86400), static_cast<int64_t>(seconds / 3600 % 24),
                       static_cast<int64_t>(seconds / 60 % 60), static_cast<int64_t>(seconds % 60)});
}

}  // namespace kr
