/*
 * Checks the event log against a sink that records what would reach the system log. One test
 * follows the mapping from priority to event type to level, one sends entries through a live log,
 * and one uses the one-shot function. The sink must outlive the log under test, since a log may
 * still write while it ends.
 */
#include "engine/foundation/system_event_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/system_log.h"

namespace kr {
namespace {

// Takes the system log's place for the test's life.
class CapturedSystemLog : public os::SystemLogSink {
  public:
    struct Entry {
        std::string ident;
        int level;
        std::string message;
    };
    // Keeps the sink it replaces so that the destructor can put it back; nested captures must
    // therefore end in reverse order.
    CapturedSystemLog() { fPrevious = os::SetSystemLogSink(this); }
    ~CapturedSystemLog() override { os::SetSystemLogSink(fPrevious); }
    void Write(std::string_view aIdent, int aLevel, std::string_view aMessage) override {
        std::lock_guard guard(fLock);
        // The arguments are views, so the entry takes its own copies of ident and message.
        fEntries.push_back({std::string(aIdent), aLevel, std::string(aMessage)});
    }
    // Returns a copy made under the lock, so a test can examine it while writers go on adding
    // entries.
    std::vector<Entry> Entries() {
        std::lock_guard guard(fLock);
        return fEntries;
    }

  private:
    std::mutex fLock;
    std::vector<Entry> fEntries;
    os::SystemLogSink* fPrevious = nullptr;
};

// Follows each priority through both functions and the table: lpWarn gives index 2, event type 2
// and the warning level, while lpInfo gives index 3 but event type 4.
TEST(SystemEventLog, PrioritiesMapToEventTypesAndSyslogLevels) {
    const struct {
        TkrLogPriority priority;
        int typeIndex;
        uint16_t eventType;
        int level;
    } cases[] = {{lpDebug, 3, 4, os::kSyslogInformation},
                 {lpInfo, 3, 4, os::kSyslogInformation},
                 {lpWarn, 2, 2, os::kSyslogWarning},
                 {lpError, 1, 1, os::kSyslogError},
                 {lpFatal, 1, 1, os::kSyslogError}};
    for (const auto& c : cases) {
        const int index = krEventTypeIndexOfPriority(c.priority);
        EXPECT_EQ(index, c.typeIndex) << int(c.priority);
        EXPECT_EQ(krEventTypes[index], c.eventType) << int(c.priority);
        EXPECT_EQ(krSyslogLevelOfEventType(index), c.level) << int(c.priority);
    }
}

TEST(SystemEventLog, EntriesGoOutUnderTheSourceWithTheirCategory) {
    // Declared before the log, so it is destroyed after it and still receives anything the log
    // writes while ending.
    CapturedSystemLog captured;
    auto log = krNewComponent<TkrWinEventLog>();
    // Without the cache each entry is written at once, so the entries can be read while the log
    // still exists. The bare "%M" format keeps the message free of additions, which allows exact
    // comparison.
    log->SetCacheEnabled(false);
    log->SetFormatString(u"%M");
    EXPECT_TRUE(log->Registered());
    EXPECT_FALSE(log->RegistryNeedsUpdate());
    EXPECT_EQ(log->DefaultCategoryNum(), 13);
    std::map<std::u16string, int32_t> categories;
    log->GetCategories(categories);
    EXPECT_EQ(categories.size(), 13u);
    EXPECT_EQ(categories[u"serverengine"], 1);
    EXPECT_EQ(categories[u"transport"], 5);

    log->WriteString(u"not passed", 1, lpInfo, u"Transport", 0, BIAS_UNSPECIFIED);
    log->WriteString(u"disk nearly full", 2, lpWarn, u"transport", 0, BIAS_UNSPECIFIED);
    // An unknown category falls back to the default, number 13, and so appears as "[Database]".
    log->WriteString(u"table damaged", 3, lpFatal, u"no such category", 0, BIAS_UNSPECIFIED);
    log->SetUseMessageNumbers(true);
    // The number appears only from here on; the earlier entries carried 2 and 3 but were written
    // with message numbers switched off.
    log->WriteString(u"numbered", 77, lpError, u"Security", 0, BIAS_UNSPECIFIED);
    log->SetSourceName(u"OtherSource");
    log->WriteString(std::u16string(40000, u'x'), 0, lpError, u"Database", 0, BIAS_UNSPECIFIED);
    log->SetEnabled(false);
    EXPECT_FALSE(log->Registered());
    log->WriteString(u"disabled", 0, lpError, u"Database", 0, BIAS_UNSPECIFIED);

    const auto entries = captured.Entries();
    // Six entries were offered. The information entry fails the priority filter and the last one
    // meets a disabled log, which leaves four.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].ident, "KorvidDB");
    EXPECT_EQ(entries[0].level, os::kSyslogWarning);
    EXPECT_EQ(entries[0].message, "[Transport] disk nearly full");
    EXPECT_EQ(entries[1].level, os::kSyslogError);
    EXPECT_EQ(entries[1].message, "[Database] table damaged");
    EXPECT_EQ(entries[2].message, "[Security] (77) numbered");
    EXPECT_EQ(entries[3].ident, "OtherSource");
    EXPECT_EQ(entries[3].message, "[Database] " + std::string(TkrWinEventLog::krMaxEventText, 'x'));
}

// The function returns only after its own log has ended, so the entry is already there when the
// sink is read.
TEST(SystemEventLog, OneShotEntryIsWrittenWhenItsLogEnds) {
    CapturedSystemLog captured;
    krLogToWindowsEventLog(u"KorvidDB-second", u"A second server instance was refused", 0, lpInfo,
                           u"ServerEngine");
    const auto entries = captured.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ident, "KorvidDB-second");
    EXPECT_EQ(entries[0].level, os::kSyslogInformation);
    // This log keeps its default format, which may surround the message with other text, so the
    // test searches for the parts instead of comparing the whole line.
    EXPECT_NE(entries[0].message.find("[ServerEngine] "), std::string::npos);
    EXPECT_NE(entries[0].message.find("A second server instance was refused"), std::string::npos);
}

}  // namespace
}  // namespace kr
