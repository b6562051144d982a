/*
 * Turns log calls into reference-counted entries and carries them to a file or on to other logs. A
 * write call builds an entry, WriteLogData checks enabling and the filter under the log lock, and
 * a handler either stores the entry on the calling thread or queues it for a dispatch thread. Both
 * ways end in clDoLogData, which formats the entry under the storage lock and passes the text to
 * clWriteText; a dispatcher overrides that step and gives the entry to its attached logs instead.
 * A handler is shut down with the log lock held but not the storage lock, because delivering its
 * entries takes the storage lock. A log that ends leaves its dispatcher first, then drains its
 * handler, and closes its stream last.
 */
#include "engine/foundation/event_log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "platform/clock.h"
#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/file_stream.h"
#include "platform/format.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr std::u16string_view kEventLogUnit = u"krEventLog";

// Holds a log's storage lock, taken after its log lock.
using StorageGuard = std::lock_guard<TkrPadlock>;

}  // namespace

// --- TkrLogData -------------------------------------------------------------------------------------

TkrLogData::TkrLogData(std::u16string aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                       std::u16string aCategory, os::DateTime aWhen, int32_t aWhenBias, uint32_t aThreadID)
    : ldMsgNumber(aMsgNumber),
      ldMsg(std::move(aMsg)),
      ldCategory(std::move(aCategory)),
      ldPriority(aPriority),
      ldWhen(aWhen != 0 ? aWhen : os::Now()),
      ldWhenBias(aWhenBias),
      ldThreadID(aThreadID != 0 ? aThreadID : static_cast<uint32_t>(os::CurrentThreadId())) {}

IInterface* TkrLogData::ioFindInterface(const os::Guid& aIID) noexcept {
    // The cast picks the IkrLogData base subobject, so the pointer handed out fits the interface
    // that was asked for.
    if (aIID == IkrLogData::IID) return static_cast<IkrLogData*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

// The bias is looked up late, so an entry that is never formatted costs no time zone query. The
// field is atomic because one entry can be read by several logs on different threads; two threads
// that both find it unset each query the system and store their result.
int32_t TkrLogData::GetWhenBias() {
    int32_t bias = ldWhenBias.load(std::memory_order_acquire);
    if (bias == BIAS_UNSPECIFIED) {
        bias = os::TimeZoneBias();
        ldWhenBias.store(bias, std::memory_order_release);
    }
    return bias;
}

// The bias is in minutes and is added to local time, with 1440 minutes to the day. With a bias of
// -60, an entry made at 12:00 local time gives 11:00 UTC.
os::DateTime TkrLogData::GetUTCWhen() { return ldWhen + static_cast<double>(GetWhenBias()) / 1440.0; }

Ref<IkrLogData> krNewLogData(std::u16string aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                             std::u16string aCategory, os::DateTime aWhen, int32_t aWhenBias,
                             uint32_t aThreadID) {
    // This local reference keeps the entry alive until the returned reference has been built from
    // the raw pointer.
    Ref<TkrLogData> data = krMakeRef<TkrLogData>(std::move(aMsg), aMsgNumber, aPriority, std::move(aCategory),
                                                 aWhen, aWhenBias, aThreadID);
    return Ref<IkrLogData>(data.get());
}

// --- Formatters -------------------------------------------------------------------------------------

std::u16string_view TkrBaseLogDataFormatter::PriorityToStr(TkrLogPriority aPriority) noexcept {
    static constexpr std::u16string_view kTexts[] = {u"DEBUG", u"INFO ", u"WARN ", u"ERROR", u"FATAL"};
    // The priority is used directly as an index, so the table has to stay in the order of the
    // priority values. All texts, and the blanks for a value beyond lpFatal, are five characters
    // wide to keep the columns of a log aligned.
    return aPriority <= lpFatal ? kTexts[aPriority] : std::u16string_view(u"     ");
}

std::u16string TkrBaseLogDataFormatter::BiasToStr(int32_t aBias) {
    // The remainder has the sign of the bias, so only the hours may carry a minus sign. A bias of
    // 90 splits into 1 and 30 and gives "+01:30"; -90 splits into -1 and -30 and gives "-01:30".
    std::u16string text = os::Format(u"%0:2.2d:%1:2.2d", {aBias / 60, std::abs(aBias % 60)});
    if (aBias >= 0) text.insert(text.begin(), u'+');
    return text;
}

std::u16string TkrBaseLogDataFormatter::FormatLogData(IkrLogData& aLogData) {
    const os::FormatSettings& settings = os::DefaultFormatSettings();
    const std::u16string& dateFormat = DateFormatString();
    const std::u16string when = os::FormatDateTime(dateFormat, aLogData.GetWhen(), settings);
    const std::u16string bias = BiasToStr(aLogData.GetWhenBias());
    const std::u16string utc = os::FormatDateTime(dateFormat, aLogData.GetUTCWhen(), settings);
    const std::u16string category = aLogData.GetCategory();
    const std::u16string message = aLogData.GetMsg();
    // The position in this array is the argument index used by krDefaultLogFormat and kEscapes, so
    // a value that is moved or inserted here must be renumbered there too. The tick count at index
    // 3 is read while formatting, so for a cached log it tells when the entry was delivered, not
    // when it was logged.
    const std::array<os::FormatArg, 9> values{
        os::FormatArg(when),
        os::FormatArg(bias),
        os::FormatArg(utc),
        os::FormatArg(os::TickCount()),
        os::FormatArg(aLogData.GetThreadID()),
        os::FormatArg(aLogData.GetMsgNumber()),
        os::FormatArg(PriorityToStr(aLogData.GetPriority())),
        os::FormatArg(category),
        os::FormatArg(message),
    };
    std::u16string text(bldfPrefix);
    os::FormatTo(text, settings, TranslatedFormatString(), values);
    text += bldfSuffix;
    return text;
}

namespace {

// The escapes of a log pattern and what they stand for in the formatting pattern.
struct Escape {
    // Upper case only, because TranslateFormat folds the pattern's letter to upper case before it
    // searches the table.
    char16_t letter;
    std::u16string_view pattern;
};
// D expands to two values, the local time and its bias. The tick count, index 3, has no letter of
// its own.
constexpr Escape kEscapes[] = {{u'C', u"%7:s"}, {u'D', u"%0:s%1:s"}, {u'M', u"%8:s"}, {u'N', u"[$%5:x/%5:d]"},
                               {u'P', u"%6:s"}, {u'T', u"%4:8d"},    {u'U', u"%2:s"}};

}  // namespace

// Scans the pattern once and replaces each known escape with its indexed placeholder. "%D %m"
// becomes "%0:s%1:s %8:s".
std::u16string TkrPatternedLogDataFormatter::TranslateFormat(std::u16string_view aFormatString) {
    if (aFormatString.empty()) return std::u16string(krDefaultLogFormat);
    std::u16string result;
    result.reserve(aFormatString.size() * 2);
    for (size_t i = 0; i < aFormatString.size(); ++i) {
        const char16_t c = aFormatString[i];
        // A percent sign at the very end has no letter after it and is copied as it stands; the
        // test also keeps the read of the next character inside the text.
        if (c != u'%' || i + 1 == aFormatString.size()) {
            result += c;
            continue;
        }
        // The character after the percent sign is consumed together with it. In "%%D" the two
        // percent signs therefore form one pair and the D stays plain text instead of being taken
        // for an escape.
        const char16_t escape = aFormatString[++i];
        const char16_t upper = escape >= u'a' && escape <= u'z' ? static_cast<char16_t>(escape - 32) : escape;
        const auto* found = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                         [upper](const Escape& aEntry) { return aEntry.letter == upper; });
        if (found != std::end(kEscapes)) {
            result += found->pattern;
        } else {
            // Unknown escapes pass through unchanged, so a pattern can also hold a placeholder in
            // the formatter's own notation: "%3:12d" comes out as it went in and selects the tick
            // count.
            result += u'%';
            result += escape;
        }
    }
    return result;
}

void TkrPatternedLogDataFormatter::FormatDataChanged(std::u16string_view aFormatString,
                                                     std::u16string_view aDateFormatString) {
    pldfTranslatedFormatString = TranslateFormat(aFormatString);
    pldfDateFormatString = aDateFormatString.empty() ? std::u16string(krDefaultLogDateFormat)
                                                     : std::u16string(aDateFormatString);
}

// --- Handlers ---------------------------------------------------------------------------------------

void TkrDirectLogDataHandler::DoLogData(const Ref<IkrLogData>& aLogData) {
    bldhLogger->clDoLogData(aLogData);
}

TkrLogDispatchThread::TkrLogDispatchThread(TkrDispatchMethod aOnDispatch, uint32_t aInterval,
                                           TkrThreadPriority aThreadPriority)
    : TkrTimerThread(aInterval, aThreadPriority), FOnDispatch(std::move(aOnDispatch)) {
    if (!FOnDispatch) krAssertionFailure(kEventLogUnit, __LINE__);
}

TkrLogDispatchThread::~TkrLogDispatchThread() {
    // Stopped here, while DoTimer of this class and the FOnDispatch it calls still exist; the base
    // destructor would run after both are gone.
    if (krtRunning()) TkrTimerThread::krtStop();
}

// Writes to the standard error stream rather than to a log, since the exception comes from a log's
// own delivery. The whole line is built first and written in one call.
void TkrLogDispatchThread::DoHandleException(os::Exception& aException) {
    const std::string text = "Event log: " + std::string(aException.ClassName()) + ": " +
                             os::Utf16ToUtf8(aException.Message()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

TkrCachedLogDataHandler::TkrCachedLogDataHandler(TkrCustomLog* aLogger)
    : TkrBaseLogDataHandler(aLogger),
      cldhCycleThread(krNewThread<TkrLogDispatchThread>([this] { Cycle(); }, krLogDispatchInterval,
                                                        os::kThreadPriorityNormal)) {}

// The thread runs Cycle on this handler, so it has to end before any other member goes. Left to
// member order, cldhFlushOnCycle, declared after the thread, would be destroyed while the thread
// could still read it.
TkrCachedLogDataHandler::~TkrCachedLogDataHandler() { cldhCycleThread.reset(); }

void TkrCachedLogDataHandler::DoLogData(const Ref<IkrLogData>& aLogData) {
    TkrLogDataQueue* queue;
    {
        // The queue is chosen and locked under the same lock that Cycle holds to swap queues. If
        // the queue were locked after this block, Cycle could swap and drain it in between, and
        // the entry would land in the queue that is no longer receiving.
        std::lock_guard guard(cldhPadlock);
        queue = &cldhDataQueues[cldhLoggingQueue];
        queue->Lock();
    }
    // Adding an item can throw, for instance when memory runs out. The queue must be unlocked even
    // then, or the next Cycle would wait on it without end.
    try {
        queue->Emplace<TkrLogQueueItem>(aLogData);
    } catch (...) {
        queue->UnLock();
        throw;
    }
    queue->UnLock();
}

// Swaps the queues, then drains the one that was receiving. Writers fill the other queue
// meanwhile, so a slow disk does not hold them up.
void TkrCachedLogDataHandler::Cycle() {
    do {
        TkrLogDataQueue* picked;
        {
            std::lock_guard guard(cldhPadlock);
            picked = &cldhDataQueues[cldhLoggingQueue];
            cldhLoggingQueue ^= 1;
            // Waits for a writer that chose this queue before the swap and is still adding its
            // entry. Later writers already see the other index.
            picked->Lock();
        }
        // Unlocks the queue at the end of each pass, also when a delivery throws. Entries not yet
        // dequeued then stay in the queue for a later pass.
        struct Unlock {
            TkrLogDataQueue* queue;
            ~Unlock() { queue->UnLock(); }
        } unlock{picked};
        while (std::unique_ptr<TkrQueueItem> item = picked->Dequeue())
            bldhLogger->clDoLogData(static_cast<TkrLogQueueItem&>(*item).lqiLogData);
    } while (cldhFlushOnCycle.exchange(false, std::memory_order_acq_rel));
}

// The thread is ended first so that Cycle never runs on two threads at once. With the flag set,
// Cycle makes two passes: the first drains the receiving queue, swaps included, and the second
// drains the other one, which may still hold entries from a delivery that threw.
void TkrCachedLogDataHandler::Shutdown() {
    cldhCycleThread.reset();
    cldhFlushOnCycle.store(true, std::memory_order_release);
    Cycle();
}

// --- TkrCustomLog -----------------------------------------------------------------------------------

TkrCustomLog::TkrCustomLog(os::Component* aOwner) : TkrBaseLog(aOwner) { blEnabled = true; }

TkrCustomLog::~TkrCustomLog() {
    // Normally gone since BeforeDestruction; a handler left here is dropped without writing, as the
    // classes that would store its entries have already been destroyed.
    clLogDataHandler.reset();
}

void TkrCustomLog::BeforeDestruction() {
    // Off the dispatcher first, holding no lock of this log: the dispatcher hands entries on while it
    // holds its list of logs and then takes the log's lock, so leaving it later, from inside this log's
    // destroy notification (which holds that lock), could deadlock with a delivery under way.
    SetEventDispatcher(nullptr);
    Flush();
    {
        LogLock lock(*this);
        clShutdownHandler();
    }
    TkrBaseLog::BeforeDestruction();
}

void TkrCustomLog::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBaseLog::krcNotification(aSender, aOp, aParam);
    if (aOp != krn_Destroy || aSender == nullptr) return;
    // Forgets a dispatcher that is being destroyed. The exchange succeeds only if that dispatcher
    // is still the current one, so one set meanwhile by another thread is not overwritten.
    TkrBaseEventLogDispatcher* dispatcher = EventDispatcher();
    if (dispatcher != nullptr && static_cast<TkrComponent*>(dispatcher) == aSender)
        clEventDispatcher.compare_exchange_strong(dispatcher, nullptr, std::memory_order_acq_rel);
}

std::u16string TkrCustomLog::FormatString() {
    LogLock lock(*this);
    return clFormatString;
}

void TkrCustomLog::SetFormatString(std::u16string aValue) {
    LogLock lock(*this);
    // The patterns are changed under both locks because they are read under either: the getter
    // holds the log lock, while clDoLogData builds the formatter on the dispatch thread holding
    // only the storage lock.
    StorageGuard storage(clStorageLock);
    if (aValue == clFormatString) return;
    clFormatString = std::move(aValue);
    // Dropped here and rebuilt by the next clDoLogData. Entries already queued are not formatted
    // yet, so they come out in the new pattern.
    clLogDataFormatter.reset();
}

std::u16string TkrCustomLog::DateFormatString() {
    LogLock lock(*this);
    return clDateFormatString;
}

void TkrCustomLog::SetDateFormatString(std::u16string aValue) {
    LogLock lock(*this);
    StorageGuard storage(clStorageLock);
    if (aValue == clDateFormatString) return;
    clDateFormatString = std::move(aValue);
    clLogDataFormatter.reset();
}

void TkrCustomLog::SetOnLogDataFilter(TkrLogDataFilterEvent aHandler) {
    LogLock lock(*this);
    clOnLogDataFilter = std::move(aHandler);
}

void TkrCustomLog::SetEventDispatcher(TkrBaseEventLogDispatcher* aDispatcher) {
    TkrBaseEventLogDispatcher* old = EventDispatcher();
    if (aDispatcher == old) return;
    // The dependency is what brings this log the dispatcher's destroy notification, so it follows
    // the dispatcher pointer: given up for the old one, taken up for the new one after AddLogger.
    krcRemoveDependingOn(old);
    if (old != nullptr) old->RemoveLogger(this);
    clEventDispatcher.store(aDispatcher, std::memory_order_release);
    if (aDispatcher != nullptr) aDispatcher->AddLogger(this);
    krcAddDependingOn(aDispatcher);
}

void TkrCustomLog::blSetEnabled(bool aValue) {
    LogLock lock(*this);
    if (aValue == blEnabled) return;
    blEnabled = aValue;
    // Delivers what the old handler holds, also when the log is being disabled; the next accepted
    // entry makes a new handler. The storage lock is not held here, because the delivery takes it.
    clShutdownHandler();
}

void TkrCustomLog::Clear() {
    LogLock lock(*this);
    StorageGuard storage(clStorageLock);
    clClearStorage();
}

// For a cached log this only asks the next cycle to drain both queues; the entries may not be
// written yet when the call returns.
void TkrCustomLog::Flush() {
    LogLock lock(*this);
    StorageGuard storage(clStorageLock);
    clFlushStorage();
}

void TkrCustomLog::clFlushStorage() {
    if (clLogDataHandler) clLogDataHandler->Flush();
}

TkrBaseLogDataHandler& TkrCustomLog::clGetLogDataHandler() {
    if (!clLogDataHandler) clLogDataHandler = clCreateLogDataHandler();
    return *clLogDataHandler;
}

void TkrCustomLog::clShutdownHandler() {
    // Moved out before Shutdown, so that the handler is freed and the log is left without one even
    // if delivering the remaining entries throws.
    std::unique_ptr<TkrBaseLogDataHandler> handler = std::move(clLogDataHandler);
    if (handler) handler->Shutdown();
}

std::unique_ptr<TkrBaseLogDataHandler> TkrCustomLog::clCreateLogDataHandler() {
    return std::make_unique<TkrDirectLogDataHandler>(this);
}

std::unique_ptr<TkrBaseLogDataFormatter> TkrCustomLog::clCreateLogDataFormatter() {
    // The suffix ends every entry with a line break; clWriteText adds none itself.
    auto formatter = std::make_unique<TkrPatternedLogDataFormatter>(std::u16string(), u"\r\n");
    formatter->FormatDataChanged(clFormatString, clDateFormatString);
    return formatter;
}

bool TkrCustomLog::clIsFiltered(IkrLogData& aLogData) {
    // The filter event runs for every entry that gets this far, including those the priority mask
    // rejects, and may change the result in either direction.
    bool filtered = (PrioritiesToLog() & krLogPriority(aLogData.GetPriority())) == 0;
    if (clOnLogDataFilter) clOnLogDataFilter(aLogData, filtered);
    return filtered;
}

void TkrCustomLog::clDoLogData(const Ref<IkrLogData>& aLogData) {
    StorageGuard storage(clStorageLock);
    // Made on first use and again after a pattern change. clWriteText runs under the same lock, so
    // entries delivered on different threads do not mix.
    if (!clLogDataFormatter) clLogDataFormatter = clCreateLogDataFormatter();
    clWriteText(clLogDataFormatter->FormatLogData(*aLogData));
}

void TkrCustomLog::WriteLogData(const Ref<IkrLogData>& aLogData) {
    if (!aLogData) return;
    LogLock lock(*this);
    // This test under the lock decides. The Enabled checks in WriteString, WriteStrings and
    // WriteBlock only save the work of building entries for a disabled log.
    if (blEnabled && !clIsFiltered(*aLogData)) clGetLogDataHandler().DoLogData(aLogData);
}

void TkrCustomLog::WriteStrings(const os::StringList& aMsgs, uint32_t aMsgNumber, TkrLogPriority aPriority,
                                std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) {
    if (!Enabled()) return;
    if (aWhen == 0) aWhen = os::Now();  // one time for every entry of the list
    // Each entry takes the log lock on its own, so entries of other threads may appear between the
    // lines of one list.
    for (int i = 0; i < aMsgs.Count(); ++i)
        WriteLogData(
            krNewLogData(aMsgs[i], aMsgNumber, aPriority, std::u16string(aCategory), aWhen, aWhenBias));
}

void TkrCustomLog::WriteString(std::u16string_view aMsg, uint32_t aMsgNumber, TkrLogPriority aPriority,
                               std::u16string_view aCategory, os::DateTime aWhen, int32_t aWhenBias) {
    if (!Enabled()) return;
    WriteLogData(krNewLogData(std::u16string(aMsg), aMsgNumber, aPriority, std::u16string(aCategory), aWhen,
                              aWhenBias));
}

void TkrCustomLog::WriteString(std::u16string_view aMsg, FormatArgs aArgs, uint32_t aMsgNumber,
                               TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                               int32_t aWhenBias) {
    WriteString(krFormatText(aMsg, aArgs), aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TkrCustomLog::WriteBlock(std::u16string_view S, const void* aBuf, int32_t aBufLen, uint32_t aMsgNumber,
                              TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                              int32_t aWhenBias) {
    if (!Enabled() || !WriteBlockData()) return;
    os::StringList lines;
    clFormatBlock(S, aBuf, aBufLen, lines);
    WriteStrings(lines, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TkrCustomLog::clFormatBlock(std::u16string_view S, const void* aBuf, int32_t aBufLen,
                                 os::StringList& aLines) {
    // Start columns of the 16 hex pairs, with one extra blank after every fourth byte. The last
    // pair ends at column 50, which leaves column 51 blank before the bracket at 52.
    static constexpr int kHexPositions[16] = {0, 3, 6, 9, 13, 16, 19, 22, 27, 30, 33, 36, 40, 43, 46, 49};
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    static constexpr std::u16string_view kIndent = u"             ";
    aLines.Add(os::Format(u"%s  (Size: %d)", {S, aBufLen}));
    // The title line with the size as passed in is already written. A length of zero or less gets
    // the same text as a null buffer.
    if (aBufLen <= 0 || aBuf == nullptr) {
        aLines.Add(std::u16string(kIndent) + u"buffer is nil");
        return;
    }
    int32_t length = aBufLen;
    // At most 64 lines of 16 bytes follow, while the title still shows the full size.
    if (length > 1024) {
        aLines.Add(std::u16string(kIndent) + u"(writing first 1K of buffer only)");
        length = 1024;
    }
    const auto* bytes = static_cast<const uint8_t*>(aBuf);
    for (int32_t offset = 0; offset < length; offset += 16) {
        // The row starts out blank at full width, so a short last row keeps its closing bracket in
        // column 69. A block of 20 bytes gives two rows, the second with 4 bytes filled in.
        std::u16string field(70, u' ');
        field[52] = u'[';
        field[69] = u']';
        for (int32_t j = 0; j < 16 && offset + j < length; ++j) {
            const uint8_t byte = bytes[offset + j];
            field[kHexPositions[j]] = kHex[byte >> 4];
            field[kHexPositions[j] + 1] = kHex[byte & 0x0F];
            // The text column shows bytes 32 to 127 as characters and all others as a dot. Byte
            // 0x41 at j = 4 puts "41" at columns 13 and 14 and "A" at column 57.
            field[53 + j] = byte < 32 || byte >= 128 ? u'.' : static_cast<char16_t>(byte);
        }
        aLines.Add(std::u16string(kIndent) + field);
    }
}

// --- TkrCachedEventLog ------------------------------------------------------------------------------

bool TkrCachedEventLog::CacheEnabled() {
    LogLock lock(*this);
    return celCache;
}

void TkrCachedEventLog::SetCacheEnabled(bool aValue) {
    LogLock lock(*this);
    if (aValue == celCache) return;
    celCache = aValue;
    // The handler kind is chosen only when a handler is made, so the old one is drained and freed
    // here and the next entry picks the kind that fits the new value.
    clShutdownHandler();
}

std::unique_ptr<TkrBaseLogDataHandler> TkrCachedEventLog::clCreateLogDataHandler() {
    if (celCache) return std::make_unique<TkrCachedLogDataHandler>(this);
    return TkrCustomLog::clCreateLogDataHandler();
}

// --- Dispatchers ------------------------------------------------------------------------------------

TkrBaseEventLogDispatcher::TkrBaseEventLogDispatcher(os::Component* aOwner)
    : TkrCachedEventLog(aOwner), beldLoggers(std::make_unique<TkrListPadlock>(new TkrList())) {}

void TkrBaseEventLogDispatcher::AddLogger(TkrCustomLog* aLogger) {
    if (aLogger == nullptr) return;
    TkrWriteableList& list = beldLoggers->BeginWrite();
    if (list.IndexOf(aLogger) < 0) list.Add(aLogger);
    beldLoggers->EndWrite();
    aLogger->clEventDispatcher.store(this, std::memory_order_release);
}

void TkrBaseEventLogDispatcher::RemoveLogger(TkrCustomLog* aLogger) {
    if (aLogger == nullptr) return;
    // The exchange needs a variable it can overwrite on failure. It clears the log's pointer only
    // while this is still its dispatcher.
    TkrBaseEventLogDispatcher* self = this;
    if (beldLoggers->Remove(aLogger))
        aLogger->clEventDispatcher.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int32_t TkrBaseEventLogDispatcher::LoggerCount() { return beldLoggers->Count(); }

void TkrBaseEventLogDispatcher::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrCachedEventLog::krcNotification(aSender, aOp, aParam);
    // Drops a destroyed log from the list, so that ForEachLogger does not reach it through a
    // dangling pointer.
    if (aOp == krn_Destroy && aSender != nullptr) beldLoggers->Remove(aSender);
}

TkrEventLogDispatcher::~TkrEventLogDispatcher() {
    try {
        LogLock lock(*this);
        // Done here and not left to the base class, because queued entries are delivered through
        // the virtual clDoLogData, which still resolves to this class only while this destructor
        // runs.
        clShutdownHandler();
    } catch (...) {
        // A destructor cannot report; BeforeDestruction (Free) delivers and reports.
    }
}

template <class Body>
void TkrEventLogDispatcher::ForEachLogger(Body&& aBody) {
    // The read side is held for the whole loop, so a log cannot leave the list while it is in use.
    // For the same reason aBody must not add or remove logs of this dispatcher, which needs the
    // write side.
    const TkrBaseList& list = beldLoggers->BeginRead();
    try {
        for (int32_t i = 0; i < list.Count(); ++i) aBody(*static_cast<TkrCustomLog*>(list.Items(i)));
    } catch (...) {
        beldLoggers->EndRead();
        throw;
    }
    beldLoggers->EndRead();
}

// Never reached by the normal path, since clDoLogData below replaces the inherited one that
// formats and stores; it exists because the base declares it pure virtual.
void TkrEventLogDispatcher::clWriteText(std::u16string_view) {
    throw EAssertionFailed(u"Should never get here...should dispatch instead");
}

// Hands the same entry object to each log without taking this log's storage lock. Nothing is
// formatted here; each log applies its own pattern.
void TkrEventLogDispatcher::clDoLogData(const Ref<IkrLogData>& aLogData) {
    ForEachLogger([&](TkrCustomLog& aLog) { aLog.WriteLogData(aLogData); });
}

void TkrEventLogDispatcher::clFlushStorage() {
    TkrBaseEventLogDispatcher::clFlushStorage();
    ForEachLogger([](TkrCustomLog& aLog) { aLog.Flush(); });
}

void TkrEventLogDispatcher::clClearStorage() {
    ForEachLogger([](TkrCustomLog& aLog) { aLog.Clear(); });
}

// --- File logs --------------------------------------------------------------------------------------

void TkrStreamEventLog::clWriteText(std::u16string_view aText) {
    // Asked for before anything is written, since this call may rotate to the next file. An entry
    // is therefore never split across two files.
    os::Stream* stream = selGetStream();
    if (aText.empty() || stream == nullptr) return;
    const int64_t bytes = static_cast<int64_t>(aText.size() * sizeof(char16_t));
    if constexpr (std::endian::native == std::endian::little) {
        stream->WriteBuffer(aText.data(), bytes);
    } else {
        // On a big-endian machine the two bytes of each unit are swapped in a copy, so that the
        // file has the same byte order everywhere.
        std::u16string swapped(aText);
        for (char16_t& unit : swapped) unit = static_cast<char16_t>((unit << 8) | (unit >> 8));
        stream->WriteBuffer(swapped.data(), bytes);
    }
    // Counts bytes, not characters: an entry of 100 code units adds 200. It is added after the
    // write, so a write that throws is not counted.
    selStreamSize.fetch_add(bytes, std::memory_order_relaxed);
}

void TkrStreamEventLog::selCloseStream() {
    selPersistStream.reset();
    selStreamSize.store(0, std::memory_order_relaxed);
}

void TkrStreamEventLog::clFlushStorage() {
    TkrCachedEventLog::clFlushStorage();
    // The next entry opens the file again and continues at its end.
    selCloseStream();
}

void TkrStreamEventLog::BeforeDestruction() {
    // The inherited step comes first because it delivers the queued entries, and that may open the
    // stream again. Closing before it would leave the stream open.
    TkrCachedEventLog::BeforeDestruction();
    StorageGuard storage(StorageLock());
    selCloseStream();
}

TkrEventLog::~TkrEventLog() {
    try {
        LogLock lock(*this);
        // Writing queued entries needs selGetStream and the file name of this class, both gone by
        // the time a base destructor runs.
        clShutdownHandler();
    } catch (...) {
        // A destructor cannot report; BeforeDestruction (Free) delivers and reports.
    }
    selCloseStream();
}

std::u16string TkrEventLog::FileName() {
    LogLock lock(*this);
    return elFileName;
}

void TkrEventLog::SetFileName(std::u16string aValue) {
    LogLock lock(*this);
    StorageGuard storage(StorageLock());
    if (aValue == elFileName) return;
    // Closes the file under the old name before the name changes. Entries still in the queue are
    // delivered later and so go to the new file.
    clFlushStorage();
    elFileName = std::move(aValue);
}

std::u16string TkrEventLog::RotationFileName(int32_t aRotation) const {
    if (NumRotations() <= 0 || elFileName.empty()) return elFileName;
    const size_t separator = elFileName.find_last_of(u"/\\");
    const size_t dot = elFileName.rfind(u'.');
    // A dot counts only in the last part of the path. "logs.d/app" has no extension, and rotation
    // index 1 gives "logs.d/app_02".
    const bool hasExtension =
        dot != std::u16string::npos && (separator == std::u16string::npos || dot > separator);
    const std::u16string_view extension =
        hasExtension ? std::u16string_view(elFileName).substr(dot) : std::u16string_view();
    const std::u16string_view stem =
        hasExtension ? std::u16string_view(elFileName).substr(0, dot) : std::u16string_view(elFileName);
    // File numbers start at 1 while indexes start at 0: "logs/app.log" with index 0 becomes
    // "logs/app_01.log".
    return std::u16string(stem) + os::Format(u"_%0:2.2d%1:s", {aRotation + 1, extension});
}

os::Stream* TkrEventLog::selGetStream() {
    bool rotation = false;
    const int32_t rotations = NumRotations();
    // The size is checked before an entry is written, so a file can pass the limit by its last
    // entry. The limit is in units of 1048576 bytes; the default of 32 gives 33554432 bytes.
    if (rotations > 0 && selPersistStream && StreamSize() > RotationSize() * 1048576) {
        // Goes round the files: with three rotations the index runs 0, 1, 2 and then 0 again.
        selCurrentRotation.store((CurrentRotation() + 1) % rotations, std::memory_order_relaxed);
        selCloseStream();
        rotation = true;
    }
    if (selPersistStream || elFileName.empty()) return selPersistStream.get();
    const std::filesystem::path path = os::PathFromText(RotationFileName(CurrentRotation()));
    // A file reached by rotating is emptied even if it exists, since it holds the oldest entries
    // of the round. In all other cases an existing file is kept and continued.
    const os::FileCreation creation =
        rotation || !os::FileExists(path) ? os::fcCreateAlways : os::fcOpenExisting;
    auto stream = std::make_unique<os::FileStream>(path, os::faWrite, creation, os::fsDenyNone);
    // Seeking to the end sets the position for appending and also yields the present size, so
    // content from earlier runs counts towards the rotation limit.
    selStreamSize.store(stream->Seek(0, os::SeekOrigin::End), std::memory_order_relaxed);
    selPersistStream = std::move(stream);
    return selPersistStream.get();
}

void TkrEventLog::clClearStorage() {
    // Closed first so that the log does not hold open a file it is about to delete.
    selCloseStream();
    if (elFileName.empty()) return;
    const int32_t rotations = NumRotations();
    // Without rotation RotationFileName gives the plain name for any index, so one pass is enough.
    const int32_t files = rotations > 0 ? rotations : 1;
    for (int32_t i = files - 1; i >= 0; --i) {
        const std::filesystem::path path = os::PathFromText(RotationFileName(i));
        if (os::FileExists(path)) os::DeleteFile(path);
    }
    selCurrentRotation.store(0, std::memory_order_relaxed);
}

void TkrEventLog::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrStreamEventLog::GetConfigSettings(aSettings);
    aSettings.Add(u"FileName", os::Variant(u""), krstString, u"FileName");
    aSettings.Add(u"MaxSize", os::Variant(u""), krstInteger, u"MaxSize");
}

void TkrEventLog::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrStreamEventLog::LoadConfig(aConfig);
    // The present name is passed as the fallback for a configuration that has no such value.
    SetFileName(aConfig.GetString(u"FileName", FileName()));
    // An empty stored size (the setting's default text) keeps the present size.
    const std::u16string maxSize = aConfig.GetString(u"MaxSize", os::IntToStr(MaxSize()));
    if (!maxSize.empty()) SetMaxSize(os::Variant(maxSize).AsInt32());
}

void TkrEventLog::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrStreamEventLog::SaveConfig(aConfig);
    aConfig.SetValue(u"FileName", os::Variant(FileName()));
    aConfig.SetValue(u"MaxSize", os::Variant(MaxSize()));
}

void TkrEventLog::LoadSettingsFromStream(TkrReader& aReader) {
    TkrStreamEventLog::LoadSettingsFromStream(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) krcError(DBIERR_KR_INCOMPATSTREAM);
    // Version 1 has one more integer before the file name. It is read and dropped so that the
    // reader stands at the name.
    if (version == 1) aReader.ReadInteger();
    SetFileName(aReader.ReadString());
}

void TkrEventLog::SaveSettingsToStream(TkrWriter& aWriter) {
    // The order of writes must match the reads in LoadSettingsFromStream: inherited part, version,
    // file name. MaxSize is not part of the stream; it is kept through SaveConfig.
    TkrStreamEventLog::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{2});
    aWriter.WriteString(FileName());
}

// --- Registration -----------------------------------------------------------------------------------

namespace {

// The constructor of the global object below registers both log classes before main code uses them
// by class, and its destructor removes them in reverse order.
struct EventLogRegistration {
    EventLogRegistration() {
        TkrRegisterableComponent::rcRegister<TkrEventLog>();
        TkrRegisterableComponent::rcRegister<TkrEventLogDispatcher>();
    }
    ~EventLogRegistration() {
        TkrRegisterableComponent::rcUnregister(TkrEventLogDispatcher::StaticClass());
        TkrRegisterableComponent::rcUnregister(TkrEventLog::StaticClass());
    }
} gEventLogRegistration;

}  // namespace

}  // namespace kr
