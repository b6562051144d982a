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
    // Waits for writes under way to the dying log, then forgets it.
    if (aOp == krn_Destroy && aSender != nullptr && aSender == EventLog())
        lcExchangeLog(static_cast<TkrBaseLog*>(aSender), nullptr);
}

void TkrLoggableComponent::lcExchangeLog(TkrBaseLog* aExpected, TkrBaseLog* aLog) {
    lcLogPortal->BeginWrite();
    lcEventLog.compare_exchange_strong(aExpected, aLog, std::memory_order_acq_rel);
    lcLogPortal->EndWrite();
}

void TkrLoggableComponent::lcSetEventLog(TkrBaseLog* aLog) {
    TkrBaseLog* old = EventLog();
    if (aLog == old) return;
    krcRemoveDependingOn(old);
    lcExchangeLog(old, aLog);
    krcAddDependingOn(aLog);
}

template <class Write>
void TkrLoggableComponent::lcWithLog(Write&& aWrite) {
    if (!lcGetLogEnabled() || EventLog() == nullptr) return;
    lcLogPortal->BeginRead();
    struct EndRead {
        TkrInternalReadWritePortal& portal;
        ~EndRead() { portal.EndRead(); }
    } endRead{*lcLogPortal};
    if (TkrBaseLog* log = EventLog()) aWrite(*log);
}

void TkrLoggableComponent::lcLog(std::u16string_view aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                                 std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) {
    lcWithLog([&](TkrBaseLog& aLog) {
        aLog.WriteString(aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
    });
}

void TkrLoggableComponent::lcLog(std::u16string_view aMsg, FormatArgs aArgs, uint32_t aMsgNumber,
                                 TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                                 int32_t aWhenBias) {
    lcWithLog([&](TkrBaseLog& aLog) {
        aLog.WriteString(aMsg, aArgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
    });
}

void TkrLoggableComponent::lcLog(std::u16string_view aMsg, const void* aData, int32_t aDataLen,
                                 uint32_t aMsgNumber, TkrLogPriority aPriority, std::u16string_view aCategory,
                                 os::DateTime aWhen, int32_t aWhenBias) {
    lcWithLog([&](TkrBaseLog& aLog) {
        aLog.WriteBlock(aMsg, aData, aDataLen, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
    });
}

void TkrLoggableComponent::lcLogs(const os::StringList& aMsgs, uint32_t aMsgNumber, TkrLogPriority aPriority,
                                  std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) {
    lcWithLog([&](TkrBaseLog& aLog) {
        aLog.WriteStrings(aMsgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
    });
}

}  // namespace kr
