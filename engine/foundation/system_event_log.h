#pragma once
// The system event log: a cached event log whose storage is the system log (syslog, platform/
// system_log.h). Enabling the log registers its source, and the registration is the ident under which
// entries go out; each entry becomes one system-log entry whose level follows the entry's priority
// (debug and information: LOG_INFO, warning: LOG_WARNING, error and fatal: LOG_ERR) and whose text starts
// with the entry's category name in brackets. The category numbers are those of the data server's
// message table ("ServerEngine" 1 .. "Database" 13); an unknown category is reported as the default one.
// A text is cut to 31,839 characters.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/foundation/event_log.h"

namespace kr {

enum TkrWinEventLogType { elApplication, elSecurity, elSystem };

// Event-type table: index 0 success (0), 1 error (1), 2 warning (2), 3 information (4), 4 audit success
// (8), 5 audit failure (16).
inline constexpr uint16_t krEventTypes[6] = {0, 1, 2, 4, 8, 16};
// The event-type index of a priority (3, 2 or 1).
int krEventTypeIndexOfPriority(TkrLogPriority aPriority) noexcept;
// The syslog level of an event-type index.
int krSyslogLevelOfEventType(int aTypeIndex) noexcept;

class TkrWinEventLog : public TkrCachedEventLog {
    KR_OS_CLASS(TkrWinEventLog, TkrCachedEventLog)

  public:
    // Warnings, errors and fatal entries pass; source "KorvidDB", default category "Database".
    explicit TkrWinEventLog(os::Component* aOwner);
    ~TkrWinEventLog() override;

    void SetName(std::u16string aValue) override;
    void blSetEnabled(bool aValue) override;
    void clWriteText(std::u16string_view aText) override;
    void clDoLogData(const Ref<IkrLogData>& aLogData) override;

    TkrLogPriority DefaultMsgPriority() const noexcept { return welDefaultMsgPriority; }
    void SetDefaultMsgPriority(TkrLogPriority aValue) noexcept { welDefaultMsgPriority = aValue; }
    std::u16string DefaultCategory();
    void SetDefaultCategory(std::u16string aValue);
    int32_t DefaultCategoryNum();
    std::u16string SourceName();
    // A new name re-registers the log under it.
    void SetSourceName(std::u16string aValue);
    std::u16string ResourceDllFileName();
    void SetResourceDllFileName(std::u16string aValue);
    bool UseMessageNumbers() const noexcept { return welUseMessageNumbers; }
    void SetUseMessageNumbers(bool aValue) noexcept { welUseMessageNumbers = aValue; }
    // Always false: registering with the system log cannot fail.
    bool RegistryNeedsUpdate() const noexcept { return welRegistryNeedsUpdate; }
    // Whether the source is registered (the log is enabled and has reported its ident).
    bool Registered();
    // The category names, lower-case, each with its number.
    void GetCategories(std::map<std::u16string, int32_t>& aCategories);

    // Reports one entry: event-type index, category number, event identifier and text.
    virtual void welReportEvent(int aTypeIndex, int32_t aCategory, uint32_t aEventID,
                                std::u16string_view aText);

    static constexpr std::size_t krMaxEventText = 31839;

  private:
    void welRegister();
    void welDeregister();

    bool welRegistered = false;
    TkrLogPriority welDefaultMsgPriority = lpError;
    std::u16string welDefaultCategory = u"Database";
    int32_t welDefaultCategoryNum = 0;
    std::u16string welSourceName = u"KorvidDB";
    bool welRegistryNeedsUpdate = false;
    std::u16string welResourceDllFileName;
    std::map<std::u16string, int32_t> welCategories;
    // Kept as a setting only: the system log here has no separate application and system logs.
    [[maybe_unused]] TkrWinEventLogType welWinEventLogType = elApplication;
    bool welUseMessageNumbers = false;
};

// Writes one entry under aSourceName with a log of its own, which ends at once (writing the entry).
void krLogToWindowsEventLog(std::u16string_view aSourceName, std::u16string_view aMessage, uint32_t aNumber,
                            TkrLogPriority aPriority, std::u16string_view aCategory, os::DateTime aWhen = 0,
                            int32_t aWhenBias = BIAS_UNSPECIFIED);

}  // namespace kr
