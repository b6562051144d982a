#include "engine/foundation/loggable_component.h"

#include "engine/foundation/component_info.h"

namespace kr {

// --- TkrBaseLog -------------------------------------------------------------------------------------

bool TkrBaseLog::Enabled() {
    LogLock lock(*this);
    return blEnabled;
}

void TkrBaseLog::blSetEnabled(bool aValue) {
    LogLock lock(*this);
    blEnabled = aValue;
}

// --- TkrLoggableComponent ---------------------------------------------------------------------------

Ref<IInterface> TkrLoggableComponent::krcCreateComponentInfo() {
    Ref<TkrLoggableComponentInfo> info = krMakeRef<TkrLoggableComponentInfo>(this);
    return Ref<IInterface>(static_cast<IkrComponentInfo31000*>(info.get()));
}

void TkrLoggableComponent::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrRegisterableComponent::krcNotification(aSender, aOp, aParam);
    if (aOp == krn_Destroy && aSender != nullptr && aSender == lcEventLog) lcEventLog = nullptr;
}

void TkrLoggableComponent::lcSetEventLog(TkrBaseLog* aLog) {
    if (aLog == lcEventLog) return;
    krcRemoveDependingOn(lcEventLog);
    lcEventLog = aLog;
    krcAddDependingOn(aLog);
}

void TkrLoggableComponent::lcLog(std::u16string_view aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                                 std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) {
    if (lcActive()) lcEventLog->WriteString(aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TkrLoggableComponent::lcLog(std::u16string_view aMsg, FormatArgs aArgs, uint32_t aMsgNumber,
                                 TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                                 int32_t aWhenBias) {
    if (lcActive()) lcEventLog->WriteString(aMsg, aArgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TkrLoggableComponent::lcLog(std::u16string_view aMsg, const void* aData, int32_t aDataLen,
                                 uint32_t aMsgNumber, TkrLogPriority aPriority, std::u16string_view aCategory,
                                 os::DateTime aWhen, int32_t aWhenBias) {
    if (lcActive())
        lcEventLog->WriteBlock(aMsg, aData, aDataLen, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TkrLoggableComponent::lcLogs(const os::StringList& aMsgs, uint32_t aMsgNumber, TkrLogPriority aPriority,
                                  std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) {
    if (lcActive()) lcEventLog->WriteStrings(aMsgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

}  // namespace kr
