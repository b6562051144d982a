#pragma once
// Components that write to an event log, and the abstract log they write to. The logs themselves (file
// log, dispatcher) are in event_log.h.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/component.h"
#include "engine/foundation/portal.h"
#include "platform/date_time.h"

namespace kr::os {
class StringList;
}

namespace kr {

enum TkrLogPriority : uint8_t { lpDebug = 0, lpInfo = 1, lpWarn = 2, lpError = 3, lpFatal = 4 };
// A set of priorities: bit i for priority i.
using TkrLogPriorities = uint8_t;
constexpr TkrLogPriorities krLogPriority(TkrLogPriority aPriority) noexcept {
    return static_cast<TkrLogPriorities>(1u << aPriority);
}
inline constexpr TkrLogPriorities krAllLogPriorities = 31;

// One log entry.
class IkrLogData : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{0D6B3E52-7A41-4C9F-B8E2-5F13A6C0D974}");
    virtual uint32_t GetMsgNumber() = 0;
    virtual std::u16string GetMsg() = 0;
    virtual std::u16string GetCategory() = 0;
    virtual TkrLogPriority GetPriority() = 0;
    // Local time of the entry.
    virtual os::DateTime GetWhen() = 0;
    // Minutes to add to local time to get UTC.
    virtual int32_t GetWhenBias() = 0;
    virtual os::DateTime GetUTCWhen() = 0;
    virtual uint32_t GetThreadID() = 0;

  protected:
    ~IkrLogData() = default;
};

// The abstract log. In every write operation aWhen 0 means now and aWhenBias BIAS_UNSPECIFIED means
// "compute it". The log's lock is the write side of its own dependents lock.
class TkrBaseLog : public TkrRegisterableComponent {
    KR_OS_CLASS(TkrBaseLog, TkrRegisterableComponent)

  public:
    using FormatArgs = EkrBaseException::FormatArgs;

    using TkrRegisterableComponent::TkrRegisterableComponent;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrBaseLogException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrBaseLogException>();
    }

    bool Enabled();
    void SetEnabled(bool aValue) { blSetEnabled(aValue); }

    virtual void blSetEnabled(bool aValue);
    virtual void Clear() {}
    virtual void Flush() {}
    // A block of data under the title S.
    virtual void WriteBlock(std::u16string_view S, const void* aBuf, int32_t aBufLen, uint32_t aMsgNumber,
                            TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                            int32_t aWhenBias) = 0;
    virtual void WriteString(std::u16string_view aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                             std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) = 0;
    virtual void WriteString(std::u16string_view aMsg, FormatArgs aArgs, uint32_t aMsgNumber,
                             TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                             int32_t aWhenBias) = 0;
    virtual void WriteStrings(const os::StringList& aMsgs, uint32_t aMsgNumber, TkrLogPriority aPriority,
                              std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) = 0;
    virtual void WriteLogData(const Ref<IkrLogData>& aLogData) = 0;

  protected:
    void blLockLog() { krcDependents().BeginWrite(); }
    void blUnlockLog() { krcDependents().EndWrite(); }
    // Holds the log lock for its lifetime.
    class LogLock {
      public:
        explicit LogLock(TkrBaseLog& aLog) : fLog(aLog) { fLog.blLockLog(); }
        ~LogLock() { fLog.blUnlockLog(); }
        LogLock(const LogLock&) = delete;
        LogLock& operator=(const LogLock&) = delete;

      private:
        TkrBaseLog& fLog;
    };

    bool blEnabled = false;
};

// A component that writes to an attached log. The attachment is handed over safely: every write reads
// the log under the read side of the component's log portal, and attaching, detaching, or the log's
// destroy notification change it under the write side, so a log is never left while a write to it
// through this component is under way.
class TkrLoggableComponent : public TkrRegisterableComponent {
    KR_OS_CLASS(TkrLoggableComponent, TkrRegisterableComponent)

  public:
    using FormatArgs = EkrBaseException::FormatArgs;

    using TkrRegisterableComponent::TkrRegisterableComponent;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrLoggableComponentException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrLoggableComponentException>();
    }
    Ref<IInterface> krcCreateComponentInfo() override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;

    TkrBaseLog* EventLog() const noexcept { return lcEventLog.load(std::memory_order_acquire); }
    void SetEventLog(TkrBaseLog* aLog) { lcSetEventLog(aLog); }
    bool EventLogEnabled() { return lcGetLogEnabled(); }
    void SetEventLogEnabled(bool aValue) { lcSetLogEnabled(aValue); }

    virtual bool lcGetLogEnabled() { return lcLogEnabled.load(std::memory_order_acquire); }
    // Connects to the log both ways (and disconnects the previous one).
    virtual void lcSetEventLog(TkrBaseLog* aLog);
    virtual void lcSetLogEnabled(bool aValue) { lcLogEnabled.store(aValue, std::memory_order_release); }

    // Each writes to the attached log, only while logging is enabled and a log is attached.
    virtual void lcLog(std::u16string_view aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                       std::u16string_view aCategory = csDefault, os::DateTime aWhen = 0,
                       int32_t aWhenBias = BIAS_UNSPECIFIED);
    virtual void lcLog(std::u16string_view aMsg, FormatArgs aArgs, uint32_t aMsgNumber,
                       TkrLogPriority aPriority, std::u16string_view aCategory = csDefault,
                       os::DateTime aWhen = 0, int32_t aWhenBias = BIAS_UNSPECIFIED);
    virtual void lcLog(std::u16string_view aMsg, const void* aData, int32_t aDataLen, uint32_t aMsgNumber,
                       TkrLogPriority aPriority, std::u16string_view aCategory = csDefault,
                       os::DateTime aWhen = 0, int32_t aWhenBias = BIAS_UNSPECIFIED);
    virtual void lcLogs(const os::StringList& aMsgs, uint32_t aMsgNumber, TkrLogPriority aPriority,
                        std::u16string_view aCategory = csDefault, os::DateTime aWhen = 0,
                        int32_t aWhenBias = BIAS_UNSPECIFIED);

  private:
    // Runs aWrite with the attached log while logging is enabled, under the read side of the portal.
    template <class Write>
    void lcWithLog(Write&& aWrite);
    // Replaces the attached log under the write side of the portal.
    void lcExchangeLog(TkrBaseLog* aExpected, TkrBaseLog* aLog);

    std::atomic<TkrBaseLog*> lcEventLog{nullptr};
    std::atomic<bool> lcLogEnabled{false};
    std::unique_ptr<TkrInternalReadWritePortal> lcLogPortal = std::make_unique<TkrInternalReadWritePortal>();
};

}  // namespace kr
