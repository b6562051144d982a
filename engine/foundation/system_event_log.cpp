/*
 * Writes the entries of a cached event log to the system log, one line per entry. clDoLogData
 * keeps the current entry in a thread-local pointer while the base class handles it, and
 * clWriteText reads priority, category and number from that pointer. welReportEvent then builds
 * the line and hands it to the system log, or drops it while no source is registered. The setters
 * for name, source and enabling refresh the registration under the log's lock.
 */
#include "engine/foundation/system_event_log.h"

#include "platform/system_log.h"
#include "platform/text.h"

namespace kr {

namespace {

// The category names of the data server's message table, with their numbers.
constexpr std::u16string_view kCategoryNames[] = {
    u"ServerEngine", u"SQLEngine", u"SubEngine", u"Optimizer", u"Transport", u"Winsock", u"NamedPipes",
    u"Security",     u"PlugIn",    u"Monitor",   u"Extender",  u"Resource",  u"Database"};

// Only A to Z change, so "Transport" and "TRANSPORT" both become the key "transport"; other
// characters stay as they are. The map's keys and each looked-up name must both pass through here,
// or a lookup misses.
std::u16string Lower(std::u16string_view aText) {
    std::u16string lower(aText);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return lower;
}

// The entry being formatted on this thread, so that clWriteText reports it with its own priority,
// category and number.
thread_local IkrLogData* tEntry = nullptr;

}  // namespace

// Errors and fatal entries take the default branch, as does a value outside the enumeration, so an
// unexpected priority is reported as an error rather than played down.
int krEventTypeIndexOfPriority(TkrLogPriority aPriority) noexcept {
    switch (aPriority) {
        case lpDebug:
        case lpInfo:
            return 3;
        case lpWarn:
            return 2;
        default:
            return 1;
    }
}

// Indexes 0, 3 and 4, and numbers outside the table, fall through to information.
int krSyslogLevelOfEventType(int aTypeIndex) noexcept {
    switch (aTypeIndex) {
        case 1:
        case 5:
            return os::kSyslogError;
        case 2:
            return os::kSyslogWarning;
        default:
            return os::kSyslogInformation;
    }
}

TkrWinEventLog::TkrWinEventLog(os::Component* aOwner) : TkrCachedEventLog(aOwner) {
    SetPrioritiesToLog(krLogPriority(lpWarn) | krLogPriority(lpError) | krLogPriority(lpFatal));
    // Numbers start at 1, so index 0 becomes 1 and index 12 becomes 13. That leaves 0 free to mean
    // that a category has no number.
    for (std::size_t i = 0; i < std::size(kCategoryNames); ++i)
        welCategories.emplace(Lower(kCategoryNames[i]), static_cast<int32_t>(i + 1));
    // Must follow the loop: on an empty map operator[] would insert the default category with
    // number 0, and emplace would not replace it afterwards.
    welDefaultCategoryNum = welCategories[Lower(welDefaultCategory)];
    welRegister();
}

// Shuts the log down here rather than leaving it to the base destructor, because by then virtual
// calls no longer reach this class's clWriteText and welReportEvent.
TkrWinEventLog::~TkrWinEventLog() {
    try {
        LogLock lock(*this);
        clShutdownHandler();
    } catch (...) {
        // A destructor cannot report; Free delivers and reports.
    }
}

void TkrWinEventLog::SetName(std::u16string aValue) {
    TkrCachedEventLog::SetName(std::move(aValue));
    LogLock lock(*this);
    welRegister();
}

// Disabling a log that is being destroyed keeps its registration, since welReportEvent drops
// everything once welRegistered is false and the shutdown may still have entries to write.
void TkrWinEventLog::blSetEnabled(bool aValue) {
    TkrCachedEventLog::blSetEnabled(aValue);
    LogLock lock(*this);
    if (aValue)
        welRegister();
    else if ((ComponentState() & os::csDestroying) == 0)
        welDeregister();
}

// Works out the registration from the current settings, so repeated calls do no harm. An empty
// source name leaves the log unregistered even when it is enabled. Apart from the constructor,
// callers hold the log's lock.
void TkrWinEventLog::welRegister() {
    welRegistryNeedsUpdate = false;
    auto found = welCategories.find(Lower(welDefaultCategory));
    welDefaultCategoryNum = found != welCategories.end() ? found->second : 0;
    welRegistered = blEnabled && !welSourceName.empty();
}

void TkrWinEventLog::welDeregister() { welRegistered = false; }

bool TkrWinEventLog::Registered() {
    LogLock lock(*this);
    return welRegistered;
}

std::u16string TkrWinEventLog::DefaultCategory() {
    LogLock lock(*this);
    return welDefaultCategory;
}

// An unknown name is kept as given but gets number 0, and entries that fall back to it go out
// without a bracketed category.
void TkrWinEventLog::SetDefaultCategory(std::u16string aValue) {
    LogLock lock(*this);
    welDefaultCategory = std::move(aValue);
    auto found = welCategories.find(Lower(welDefaultCategory));
    welDefaultCategoryNum = found != welCategories.end() ? found->second : 0;
}

int32_t TkrWinEventLog::DefaultCategoryNum() {
    LogLock lock(*this);
    return welDefaultCategoryNum;
}

std::u16string TkrWinEventLog::SourceName() {
    LogLock lock(*this);
    return welSourceName;
}

void TkrWinEventLog::SetSourceName(std::u16string aValue) {
    LogLock lock(*this);
    if (aValue == welSourceName) return;
    welSourceName = std::move(aValue);
    welRegister();
}

std::u16string TkrWinEventLog::ResourceDllFileName() {
    LogLock lock(*this);
    return welResourceDllFileName;
}

void TkrWinEventLog::SetResourceDllFileName(std::u16string aValue) {
    LogLock lock(*this);
    if (aValue == welResourceDllFileName) return;
    welResourceDllFileName = std::move(aValue);
    welRegister();
}

void TkrWinEventLog::GetCategories(std::map<std::u16string, int32_t>& aCategories) {
    LogLock lock(*this);
    aCategories = welCategories;
}

// The pointer owns nothing; the caller's reference keeps the entry alive during the call. Being
// per thread, it lets several threads log without seeing each other's entry.
void TkrWinEventLog::clDoLogData(const Ref<IkrLogData>& aLogData) {
    tEntry = aLogData.get();
    try {
        TkrCachedEventLog::clDoLogData(aLogData);
    } catch (...) {
        // Cleared on the failure path too, otherwise a later clWriteText on this thread could read
        // an entry that no longer exists.
        tEntry = nullptr;
        throw;
    }
    tEntry = nullptr;
}

// Text that arrives outside clDoLogData has no entry, so it goes out with the default priority and
// category and without a number.
void TkrWinEventLog::clWriteText(std::u16string_view aText) {
    if (IkrLogData* entry = tEntry) {
        auto found = welCategories.find(Lower(entry->GetCategory()));
        const int32_t category = found != welCategories.end() ? found->second : welDefaultCategoryNum;
        welReportEvent(krEventTypeIndexOfPriority(entry->GetPriority()), category,
                       welUseMessageNumbers ? entry->GetMsgNumber() : 0, aText);
        return;
    }
    welReportEvent(krEventTypeIndexOfPriority(welDefaultMsgPriority), welDefaultCategoryNum, 0, aText);
}

void TkrWinEventLog::welReportEvent(int aTypeIndex, int32_t aCategory, uint32_t aEventID,
                                    std::u16string_view aText) {
    // The length limit applies to the message before line ends are trimmed and before the prefix
    // is added. A message of 40,000 characters in category 13 thus gives 31,839 characters plus
    // the 11 of "[Database] ".
    std::string ident;
    {
        // The lock covers only the check and the copy of the source name; converting and writing
        // the text happen after it is released by this scope.
        LogLock lock(*this);
        if (!welRegistered) return;
        ident = os::Utf16ToUtf8(welSourceName);
    }
    // One line: the formatter's line end goes, a NUL would end the text early and becomes a space.
    std::u16string_view text = aText.substr(0, krMaxEventText);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.remove_suffix(1);
    std::u16string line;
    // A number outside 1 to 13 adds no prefix, which also guards the array index. Category 5 with
    // event number 77 gives "[Transport] (77) " before the text.
    if (aCategory >= 1 && aCategory <= static_cast<int32_t>(std::size(kCategoryNames)))
        line += u"[" + std::u16string(kCategoryNames[aCategory - 1]) + u"] ";
    if (aEventID != 0) line += u"(" + os::Utf8ToUtf16(std::to_string(aEventID)) + u") ";
    for (char16_t c : text) line += c == 0 ? u' ' : c;
    os::SystemLog().Write(ident, krSyslogLevelOfEventType(aTypeIndex), os::Utf16ToUtf8(line));
}

void krLogToWindowsEventLog(std::u16string_view aSourceName, std::u16string_view aMessage, uint32_t aNumber,
                            TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen,
                            int32_t aWhenBias) {
    auto log = krNewComponent<TkrWinEventLog>();
    log->SetSourceName(std::u16string(aSourceName));
    // The constructor lets only warnings and worse pass, so without this an lpInfo message would
    // be dropped.
    log->SetPrioritiesToLog(krAllLogPriorities);
    log->WriteString(aMessage, aNumber, aPriority, aCategory, aWhen, aWhenBias);
}

}  // namespace kr
