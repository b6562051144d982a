#pragma once
// Event logs: the log entry, the common log machinery (enabling, priority filter, entries formatted by a
// pattern, delivery at once or through a cached dispatch thread, hex dumps of data blocks), the
// dispatcher that hands entries on to several logs, and the file log with rotation.
//
// File format: every entry is one line of UTF-16LE text ending in CR LF, no byte-order mark. The default
// line: local time and bias, tick count, thread id, number in hexadecimal and decimal, priority,
// category and message ("%0:s%1:s %3:12d %4:8d [$%5:x/%5:d] %6:s %7:s %8:s").
//
// Locks: a log's own lock (the write side of its dependents lock) comes first, its storage lock
// second. Writers never wait for the disk when the log is cached: entries go into in-memory queues that
// a thread of the log writes once a second.
//
// End logs with Free (TkrComponentOwned): BeforeDestruction writes what is queued and closes the file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/loggable_component.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/thread_queue.h"
#include "engine/foundation/threads.h"
#include "platform/stream.h"

namespace kr {

class TkrBaseEventLogDispatcher;
class TkrCustomLog;

// --- Entries ----------------------------------------------------------------------------------------

class TkrLogData : public TkrInterfacedObject, public IkrLogData {
  public:
    // aWhen 0: now; aThreadID 0: the calling thread.
    TkrLogData(std::u16string aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority, std::u16string aCategory,
               os::DateTime aWhen = 0, int32_t aWhenBias = BIAS_UNSPECIFIED, uint32_t aThreadID = 0);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    uint32_t GetMsgNumber() override { return ldMsgNumber; }
    std::u16string GetMsg() override { return ldMsg; }
    std::u16string GetCategory() override { return ldCategory; }
    TkrLogPriority GetPriority() override { return ldPriority; }
    os::DateTime GetWhen() override { return ldWhen; }
    // Computed once from the system's time zone when it was left unspecified.
    int32_t GetWhenBias() override;
    // GetWhen + bias / 1440 days.
    os::DateTime GetUTCWhen() override;
    uint32_t GetThreadID() override { return ldThreadID; }

  protected:
    ~TkrLogData() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    uint32_t ldMsgNumber;
    std::u16string ldMsg;
    std::u16string ldCategory;
    TkrLogPriority ldPriority;
    os::DateTime ldWhen;
    std::atomic<int32_t> ldWhenBias;
    uint32_t ldThreadID;
};

Ref<IkrLogData> krNewLogData(std::u16string aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                             std::u16string aCategory, os::DateTime aWhen = 0,
                             int32_t aWhenBias = BIAS_UNSPECIFIED, uint32_t aThreadID = 0);

// --- Formatters -------------------------------------------------------------------------------------

class TkrBaseLogDataFormatter {
  public:
    TkrBaseLogDataFormatter(std::u16string aPrefix, std::u16string aSuffix)
        : bldfPrefix(std::move(aPrefix)), bldfSuffix(std::move(aSuffix)) {}
    virtual ~TkrBaseLogDataFormatter() = default;

    virtual const std::u16string& DateFormatString() const = 0;
    virtual const std::u16string& TranslatedFormatString() const = 0;
    virtual void FormatDataChanged(std::u16string_view aFormatString, std::u16string_view aDateFormatString) {
        (void)aFormatString;
        (void)aDateFormatString;
    }
    // Prefix + the pattern formatted with the entry's nine values + suffix.
    virtual std::u16string FormatLogData(IkrLogData& aLogData);

    // "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL".
    static std::u16string_view PriorityToStr(TkrLogPriority aPriority) noexcept;
    // The bias text: hours and minutes, "+" in front when the bias is 0 or more ("-01:00", "00:30").
    static std::u16string BiasToStr(int32_t aBias);

  private:
    std::u16string bldfPrefix;
    std::u16string bldfSuffix;
};

inline constexpr std::u16string_view krDefaultLogFormat =
    u"%0:s%1:s %3:12d %4:8d [$%5:x/%5:d] %6:s %7:s %8:s";
inline constexpr std::u16string_view krDefaultLogDateFormat = u"yyyy-mm-dd hh:nn:ss.zzz";

class TkrPatternedLogDataFormatter : public TkrBaseLogDataFormatter {
  public:
    using TkrBaseLogDataFormatter::TkrBaseLogDataFormatter;

    const std::u16string& DateFormatString() const override { return pldfDateFormatString; }
    const std::u16string& TranslatedFormatString() const override { return pldfTranslatedFormatString; }
    // Translates the escapes %C %D %M %N %P %T %U (either case); an empty pattern is the default one,
    // an empty date format "yyyy-mm-dd hh:nn:ss.zzz".
    void FormatDataChanged(std::u16string_view aFormatString, std::u16string_view aDateFormatString) override;

    static std::u16string TranslateFormat(std::u16string_view aFormatString);

  private:
    std::u16string pldfTranslatedFormatString{krDefaultLogFormat};
    std::u16string pldfDateFormatString{krDefaultLogDateFormat};
};

// --- Handlers ---------------------------------------------------------------------------------------

class TkrBaseLogDataHandler {
  public:
    explicit TkrBaseLogDataHandler(TkrCustomLog* aLogger) : bldhLogger(aLogger) {}
    virtual ~TkrBaseLogDataHandler() = default;
    TkrBaseLogDataHandler(const TkrBaseLogDataHandler&) = delete;
    TkrBaseLogDataHandler& operator=(const TkrBaseLogDataHandler&) = delete;

    virtual void DoLogData(const Ref<IkrLogData>& aLogData) = 0;
    virtual void Flush() {}
    // Delivers what the handler still holds (the log is whole); the handler is freed afterwards.
    virtual void Shutdown() {}

  protected:
    TkrCustomLog* bldhLogger;
};

// Writes at once, on the calling thread.
class TkrDirectLogDataHandler : public TkrBaseLogDataHandler {
  public:
    using TkrBaseLogDataHandler::TkrBaseLogDataHandler;
    void DoLogData(const Ref<IkrLogData>& aLogData) override;
};

class TkrLogDataQueue : public TkrQueue {
  public:
    void Lock() { ldqLock.Lock(); }
    void UnLock() { ldqLock.Unlock(); }

  private:
    TkrPadlock ldqLock{true};
};

class TkrLogQueueItem : public TkrQueueItem {
  public:
    TkrLogQueueItem(TkrQueue* aQueue, Ref<IkrLogData> aLogData)
        : TkrQueueItem(aQueue), lqiLogData(std::move(aLogData)) {}
    Ref<IkrLogData> lqiLogData;
};

class TkrLogDispatchThread : public TkrTimerThread {
  public:
    using TkrDispatchMethod = std::function<void()>;

    // aOnDispatch is required (an internal assertion).
    TkrLogDispatchThread(TkrDispatchMethod aOnDispatch, uint32_t aInterval,
                         TkrThreadPriority aThreadPriority);
    ~TkrLogDispatchThread() override;

  protected:
    void DoTimer() override { FOnDispatch(); }
    // A log that cannot write reports it on the standard error stream and tries again at the next tick.
    void DoHandleException(os::Exception& aException) override;

  private:
    TkrDispatchMethod FOnDispatch;
};

// Hands entries to two queues, one receiving while the dispatch thread writes the other, every second.
class TkrCachedLogDataHandler : public TkrBaseLogDataHandler {
  public:
    static constexpr uint32_t krLogDispatchInterval = 1000;

    explicit TkrCachedLogDataHandler(TkrCustomLog* aLogger);
    // Stops the dispatch thread; entries still queued are dropped unless Shutdown ran.
    ~TkrCachedLogDataHandler() override;

    void DoLogData(const Ref<IkrLogData>& aLogData) override;
    // The next cycle drains both queues.
    void Flush() override { cldhFlushOnCycle.store(true, std::memory_order_release); }
    // Stops the dispatch thread and writes every queued entry on the calling thread.
    void Shutdown() override;

  private:
    void Cycle();

    TkrPadlock cldhPadlock{true};
    int cldhLoggingQueue = 0;  // which queue receives entries
    TkrLogDataQueue cldhDataQueues[2];
    TkrOwned<TkrLogDispatchThread> cldhCycleThread;
    std::atomic<bool> cldhFlushOnCycle{false};
};

// --- Logs -------------------------------------------------------------------------------------------

class TkrCustomLog : public TkrBaseLog {
    KR_OS_CLASS(TkrCustomLog, TkrBaseLog)

  public:
    using TkrLogDataFilterEvent = std::function<void(IkrLogData& aLogData, bool& aFiltered)>;

    // Enabled, every priority passes, blocks are not written.
    explicit TkrCustomLog(os::Component* aOwner);
    ~TkrCustomLog() override;
    // Writes what is queued (the handler is freed), then the inherited step.
    void BeforeDestruction() override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;

    std::u16string FormatString();
    void SetFormatString(std::u16string aValue);
    std::u16string DateFormatString();
    void SetDateFormatString(std::u16string aValue);
    TkrBaseEventLogDispatcher* EventDispatcher() const noexcept {
        return clEventDispatcher.load(std::memory_order_acquire);
    }
    void SetEventDispatcher(TkrBaseEventLogDispatcher* aDispatcher);
    TkrLogPriorities PrioritiesToLog() const noexcept {
        return clPrioritiesToLog.load(std::memory_order_relaxed);
    }
    void SetPrioritiesToLog(TkrLogPriorities aValue) noexcept { clPrioritiesToLog.store(aValue); }
    bool WriteBlockData() const noexcept { return clWriteBlockData.load(std::memory_order_relaxed); }
    void SetWriteBlockData(bool aValue) noexcept { clWriteBlockData.store(aValue); }
    void SetOnLogDataFilter(TkrLogDataFilterEvent aHandler);

    void blSetEnabled(bool aValue) override;
    void Clear() override;
    void Flush() override;
    void WriteBlock(std::u16string_view S, const void* aBuf, int32_t aBufLen, uint32_t aMsgNumber,
                    TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                    int32_t aWhenBias) override;
    void WriteString(std::u16string_view aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                     std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) override;
    void WriteString(std::u16string_view aMsg, FormatArgs aArgs, uint32_t aMsgNumber,
                     TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                     int32_t aWhenBias) override;
    void WriteStrings(const os::StringList& aMsgs, uint32_t aMsgNumber, TkrLogPriority aPriority,
                      std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) override;
    void WriteLogData(const Ref<IkrLogData>& aLogData) override;

    // Stores one formatted entry.
    virtual void clWriteText(std::u16string_view aText) = 0;
    // Under the storage lock: formats the entry and stores it. Handlers call it.
    virtual void clDoLogData(const Ref<IkrLogData>& aLogData);

    // The hex dump of a block: a title line, then one line per 16 bytes (at most 1024 bytes).
    static void clFormatBlock(std::u16string_view S, const void* aBuf, int32_t aBufLen,
                              os::StringList& aLines);

  protected:
    friend class TkrBaseEventLogDispatcher;

    // Made on first use, replaced whenever Enabled changes.
    virtual std::unique_ptr<TkrBaseLogDataHandler> clCreateLogDataHandler();
    virtual std::unique_ptr<TkrBaseLogDataFormatter> clCreateLogDataFormatter();
    // True when the entry's priority does not pass; OnLogDataFilter has the last word.
    virtual bool clIsFiltered(IkrLogData& aLogData);
    // The handler's Flush.
    virtual void clFlushStorage();
    virtual void clClearStorage() {}

    // Under the log lock: the handler (made when missing).
    TkrBaseLogDataHandler& clGetLogDataHandler();
    // Under the log lock: writes what the handler holds and frees it.
    void clShutdownHandler();
    TkrPadlock& StorageLock() noexcept { return clStorageLock; }

  private:
    // Written by this log and by the dispatcher (attaching, detaching, its destruction).
    std::atomic<TkrBaseEventLogDispatcher*> clEventDispatcher{nullptr};
    std::atomic<bool> clWriteBlockData{false};
    std::atomic<TkrLogPriorities> clPrioritiesToLog{krAllLogPriorities};
    TkrLogDataFilterEvent clOnLogDataFilter;
    TkrPadlock clStorageLock{true};
    std::u16string clFormatString;
    std::u16string clDateFormatString;
    std::unique_ptr<TkrBaseLogDataHandler> clLogDataHandler;
    std::unique_ptr<TkrBaseLogDataFormatter> clLogDataFormatter;  // under the storage lock
};

class TkrCachedEventLog : public TkrCustomLog {
    KR_OS_CLASS(TkrCachedEventLog, TkrCustomLog)

  public:
    using TkrCustomLog::TkrCustomLog;

    bool CacheEnabled();
    // A changed value replaces the handler (writing what the old one held).
    void SetCacheEnabled(bool aValue);

  protected:
    std::unique_ptr<TkrBaseLogDataHandler> clCreateLogDataHandler() override;

  private:
    bool celCache = true;
};

// --- Dispatchers ------------------------------------------------------------------------------------

class TkrBaseEventLogDispatcher : public TkrCachedEventLog {
    KR_OS_CLASS(TkrBaseEventLogDispatcher, TkrCachedEventLog)

  public:
    explicit TkrBaseEventLogDispatcher(os::Component* aOwner);

    // Appends the log (once) and makes this its dispatcher / removes it.
    void AddLogger(TkrCustomLog* aLogger);
    void RemoveLogger(TkrCustomLog* aLogger);
    int32_t LoggerCount();
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;

  protected:
    std::unique_ptr<TkrListPadlock> beldLoggers;
};

// Passes every entry to each attached log, which applies its own enabling, filter and delivery.
class TkrEventLogDispatcher : public TkrBaseEventLogDispatcher {
    KR_OS_CLASS(TkrEventLogDispatcher, TkrBaseEventLogDispatcher)

  public:
    using TkrBaseEventLogDispatcher::TkrBaseEventLogDispatcher;
    ~TkrEventLogDispatcher() override;

    void clWriteText(std::u16string_view aText) override;
    void clDoLogData(const Ref<IkrLogData>& aLogData) override;

  protected:
    void clFlushStorage() override;
    void clClearStorage() override;

  private:
    template <class Body>
    void ForEachLogger(Body&& aBody);
};

// --- File logs --------------------------------------------------------------------------------------

class TkrStreamEventLog : public TkrCachedEventLog {
    KR_OS_CLASS(TkrStreamEventLog, TkrCachedEventLog)

  public:
    using TkrCachedEventLog::TkrCachedEventLog;

    // Writes the text's UTF-16 code units, little-endian, at the stream's position.
    void clWriteText(std::u16string_view aText) override;
    // Writes what is queued, then closes the stream.
    void BeforeDestruction() override;

    // The rotation settings are read by the log's dispatch thread; the two counters are changed there
    // (under the storage lock) and may be read from anywhere as momentary values.
    int64_t RotationSize() const noexcept { return selRotationSize.load(std::memory_order_relaxed); }
    void SetRotationSize(int64_t aMegabytes) noexcept {
        selRotationSize.store(aMegabytes, std::memory_order_relaxed);
    }
    int32_t NumRotations() const noexcept { return selNumRotations.load(std::memory_order_relaxed); }
    void SetNumRotations(int32_t aValue) noexcept {
        selNumRotations.store(aValue, std::memory_order_relaxed);
    }
    int32_t CurrentRotation() const noexcept { return selCurrentRotation.load(std::memory_order_relaxed); }
    int64_t StreamSize() const noexcept { return selStreamSize.load(std::memory_order_relaxed); }

  protected:
    // The open stream (opening or rotating it as needed); nullptr drops the entry.
    virtual os::Stream* selGetStream() = 0;
    // The inherited flush, then the stream is closed.
    void clFlushStorage() override;
    void selCloseStream();

    std::unique_ptr<os::Stream> selPersistStream;
    std::atomic<int64_t> selStreamSize{0};
    std::atomic<int64_t> selRotationSize{32};
    std::atomic<int32_t> selNumRotations{0};
    std::atomic<int32_t> selCurrentRotation{0};
};

class TkrEventLog : public TkrStreamEventLog {
    KR_OS_CLASS(TkrEventLog, TkrStreamEventLog)

  public:
    using TkrStreamEventLog::TkrStreamEventLog;
    ~TkrEventLog() override;

    std::u16string FileName();
    // A new name closes the present file; the next entry opens the new one.
    virtual void SetFileName(std::u16string aValue);
    int32_t MaxSize() const noexcept { return REMOVEMaxSize; }
    void SetMaxSize(int32_t aValue) noexcept { REMOVEMaxSize = aValue; }

    // The file of rotation index aRotation: FileName without rotation, else "<name>_<nn><ext>".
    std::u16string RotationFileName(int32_t aRotation) const;

    // "FileName" (string) and "MaxSize" (integer).
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    // After the component header: integer 2 and the file name (version 1 is read too).
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;

  protected:
    os::Stream* selGetStream() override;
    // Closes the stream and deletes the log's files (every rotation file).
    void clClearStorage() override;

  private:
    std::u16string elFileName;
    int32_t REMOVEMaxSize = 0;
};

}  // namespace kr
