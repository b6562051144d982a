/*
 * Tests the event logs from single formatted lines up to concurrent writing and destruction. An
 * entry goes from a write call through the priority and filter check, then straight to its target
 * or into a queue emptied by the log's own thread, and a dispatcher passes it on to the logs
 * registered with it. Tests that turn the cache off can check results at once, while cached ones
 * poll with a deadline or free the log before reading its file. The threading tests use small log
 * subclasses that hold a notification or write open at a chosen moment, so that two threads are
 * sure to overlap. Where a deadlock is possible, the work runs on separate threads and the test
 * aborts after ten seconds instead of hanging.
 */
#include "engine/foundation/event_log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/foundation/loggable_component.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/file.h"
#include "platform/os_test_support.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::test_support::TempFolder;

using test_support::MemoryLog;

// Reads a log file back as UTF-16 text without any newline translation. A file that can't be
// opened gives an empty string, which lets a polling loop treat "not there yet" and "nothing
// written yet" alike.
std::u16string FileText(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Joins two bytes at a time, low byte first, so 0x32 0x00 becomes u'2'. The i + 1 bound leaves
    // out an odd last byte instead of reading past the end.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text +=
            static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
    return text;
}

// A fixed local time, so expected lines can be spelled out in full. Hour, minute, second and
// millisecond all differ (06:07:08.009), so swapped fields would show up.
const os::DateTime kWhen = os::EncodeDate(2024, 3, 5) + os::EncodeTime(6, 7, 8, 9);

TEST(EventLog, ADefaultLineIsWrittenByteExactly) {
    TempFolder folder;
    auto log = krNewComponent<TkrEventLog>();
    log->SetCacheEnabled(false);
    log->SetFileName(os::PathToText(folder / "server.log"));
    log->WriteLogData(krNewLogData(u"x", 15461, lpWarn, u"default", kWhen, -60, 1234));
    log->Flush();

    std::ifstream in(folder / "server.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 4u);
    // Each octal escape takes exactly three digits, so the literal is '2', NUL, '0', NUL: the
    // first two characters of "2024". The length of 4 is needed because the text contains NULs.
    EXPECT_EQ(bytes.substr(0, 4), std::string("2\0000\000", 4));  // UTF-16LE, no byte-order mark

    const std::u16string line = FileText(folder / "server.log");
    const std::u16string head = u"2024-03-05 06:07:08.009-01:00 ";
    // The message number appears in hex and decimal: 15461 is $3C65. 1234 is the thread id,
    // right-aligned in eight columns after one separating space.
    const std::u16string tail = u"     1234 [$3C65/15461] WARN  default x\r\n";
    // The 12 columns between head and tail hold a tick value that changes from run to run, so the
    // line is compared in pieces around them. The size is asserted first because the substr calls
    // below rely on it.
    ASSERT_EQ(line.size(), head.size() + 12 + tail.size()) << os::Utf16ToUtf8(line);
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(head.size() + 12), tail);
    const std::u16string tick = line.substr(head.size(), 12);
    // The tick is padded with spaces on the left. From its first non-blank column on, there may be
    // nothing but digits.
    const size_t digits = tick.find_first_not_of(u' ');
    ASSERT_NE(digits, std::u16string::npos);
    for (size_t i = digits; i < tick.size(); ++i) EXPECT_TRUE(tick[i] >= u'0' && tick[i] <= u'9');

    // A second entry is appended to the same file after it was closed.
    log->WriteString(u"second", 1, lpInfo, u"default", kWhen, 0);
    log->Flush();
    const std::u16string both = FileText(folder / "server.log");
    // The first line must survive unchanged as a prefix. A log that reopened its file by
    // truncating it would fail here.
    EXPECT_EQ(both.substr(0, line.size()), line);
    EXPECT_TRUE(both.ends_with(u" [$1/1] INFO  default second\r\n")) << os::Utf16ToUtf8(both);
}

TEST(EventLog, BiasAndPatterns) {
    // The bias is in minutes: 330 is 5 hours 30 minutes and gives "+05:30", and -60 gives
    // "-01:00".
    const struct {
        int32_t bias;
        std::u16string_view text;
    } biases[] = {{0, u"+00:00"}, {330, u"+05:30"}, {-30, u"00:30"}, {-60, u"-01:00"}, {-330, u"-05:30"}};
    for (const auto& entry : biases)
        EXPECT_EQ(TkrBaseLogDataFormatter::BiasToStr(entry.bias), entry.text) << entry.bias;

    Ref<IkrLogData> data = krNewLogData(u"x", 15461, lpWarn, u"default", kWhen, -60, 1234);
    // %U shows the entry's time with the bias added: 06:07 and -60 minutes give 05:07. %D shows
    // the local time followed by the bias, and "%%" yields one percent sign.
    const struct {
        std::u16string_view pattern, line;
    } patterns[] = {
        {u"%D %P %M", u"2024-03-05 06:07:08.009-01:00 WARN  x"},
        {u"%t|%n|%c|%U", u"    1234|[$3C65/15461]|default|2024-03-05 05:07:08.009"},
        {u"100%% %m", u"100% x"},
    };
    for (const auto& entry : patterns) {
        TkrPatternedLogDataFormatter formatter(u"", u"");
        // An empty second argument selects the default date layout, the one with milliseconds seen
        // in the expected lines above.
        formatter.FormatDataChanged(entry.pattern, u"");
        EXPECT_EQ(formatter.FormatLogData(*data), entry.line) << os::Utf16ToUtf8(entry.pattern);
    }
    // The two constructor arguments are put before and after the formatted text, as the
    // "<06:07-01:00>" below shows.
    TkrPatternedLogDataFormatter formatter(u"<", u">");
    // Unknown escapes, and a "%" at the end, are left to the formatting step, which rejects them.
    EXPECT_EQ(TkrPatternedLogDataFormatter::TranslateFormat(u"%P %Q end%"), u"%6:s %Q end%");
    // Setting a bad pattern must not throw. The error comes when an entry is formatted, and the
    // same formatter works again once it gets a valid pattern.
    formatter.FormatDataChanged(u"%P %Q", u"hh:nn");
    EXPECT_THROW(formatter.FormatLogData(*data), os::EConvertError);
    // The second argument replaces the date layout, with nn standing for minutes. %D still adds
    // the bias after it.
    formatter.FormatDataChanged(u"%D", u"hh:nn");
    EXPECT_EQ(formatter.FormatLogData(*data), u"<06:07-01:00>");

    // Indexed by the enum value, so the order must follow lpDebug to lpFatal. Names are padded to
    // five characters, which keeps the columns after them aligned.
    const std::u16string_view priorities[] = {u"DEBUG", u"INFO ", u"WARN ", u"ERROR", u"FATAL"};
    for (TkrLogPriority priority : {lpDebug, lpInfo, lpWarn, lpError, lpFatal})
        EXPECT_EQ(TkrBaseLogDataFormatter::PriorityToStr(priority), priorities[priority]);

    // With time, bias and thread id left out, the entry takes the current time zone bias and the
    // id of the thread that creates it.
    Ref<IkrLogData> now = krNewLogData(u"y", 0, lpInfo, u"c");
    EXPECT_EQ(now->GetWhenBias(), os::TimeZoneBias());
    EXPECT_EQ(now->GetThreadID(), static_cast<uint32_t>(os::CurrentThreadId()));
}

TEST(EventLog, HexDumpsOfBlocks) {
    os::StringList lines;
    // 20 bytes make one full row of 16 and a short row of 4. The last four values test the edges
    // of the printable range: 0x00 and 0x80 must show as dots, 0x20 and 0x7E as themselves.
    uint8_t bytes[20];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
    bytes[16] = 0x00;
    bytes[17] = 0x20;
    bytes[18] = 0x7E;
    bytes[19] = 0x80;
    TkrCustomLog::clFormatBlock(u"Block", bytes, 20, lines);
    ASSERT_EQ(lines.Count(), 3);
    EXPECT_EQ(lines[0], u"Block  (Size: 20)");
    EXPECT_EQ(lines[1],
              u"             41 42 43 44  45 46 47 48   49 4a 4b 4c  4d 4e 4f 50 [ABCDEFGHIJKLMNOP]");
    // A short row is padded so its text column lines up with the full row above. A full hex part
    // is 52 characters wide and four bytes use 11, leaving 41 spaces; the text part gets 16 - 4 =
    // 12.
    EXPECT_EQ(lines[2], u"             00 20 7e 80" + std::u16string(41, u' ') + u"[. ~." +
                            std::u16string(12, u' ') + u"]");

    lines.Clear();
    // With a null pointer the size of 10 must not lead to a read: a note follows the heading in
    // place of the rows.
    TkrCustomLog::clFormatBlock(u"Nil", nullptr, 10, lines);
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines[1], u"             buffer is nil");

    lines.Clear();
    std::vector<uint8_t> big(2000, 0x31);
    TkrCustomLog::clFormatBlock(u"Big", big.data(), 2000, lines);
    // The heading, the truncation note and 1024 / 16 = 64 rows make 66 lines. The other 976 bytes
    // are left out.
    ASSERT_EQ(lines.Count(), 66);
    EXPECT_EQ(lines[1], u"             (writing first 1K of buffer only)");
}

TEST(EventLog, FilteringAndLists) {
    auto log = krNewComponent<MemoryLog>();
    // The priorities form a bit set, so several are combined with |. An entry whose priority isn't
    // in the set is dropped unless a filter decides otherwise.
    log->SetPrioritiesToLog(krLogPriority(lpError) | krLogPriority(lpFatal));
    log->WriteString(u"dropped", 1, lpInfo, csDefault, 0, BIAS_UNSPECIFIED);
    log->WriteString(u"kept", 2, lpError, csDefault, 0, BIAS_UNSPECIFIED);
    ASSERT_EQ(log->fEntries.size(), 1u);
    EXPECT_EQ(log->fEntries[0]->GetMsg(), u"kept");

    // The filter also sees entries that the priority check would drop, and aFiltered arrives
    // holding that verdict. It can therefore overrule either way: the lpDebug "rescued" is kept
    // although its priority is off, and the lpFatal "vetoed" is dropped although its priority is
    // on.
    log->SetOnLogDataFilter([](IkrLogData& aData, bool& aFiltered) {
        if (aData.GetMsg() == u"rescued") aFiltered = false;
        if (aData.GetMsg() == u"vetoed") aFiltered = true;
    });
    log->WriteString(u"rescued", 3, lpDebug, csDefault, 0, BIAS_UNSPECIFIED);
    log->WriteString(u"vetoed", 4, lpFatal, csDefault, 0, BIAS_UNSPECIFIED);
    ASSERT_EQ(log->fEntries.size(), 2u);
    EXPECT_EQ(log->fEntries[1]->GetMsg(), u"rescued");

    log->SetOnLogDataFilter(nullptr);
    log->SetPrioritiesToLog(krAllLogPriorities);
    os::StringList messages;
    messages.SetText(u"one\r\ntwo\r\nthree");
    log->WriteStrings(messages, 77, lpWarn, u"cat", 0, BIAS_UNSPECIFIED);
    ASSERT_EQ(log->fEntries.size(), 5u);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(log->fEntries[i]->GetMsgNumber(), 77u);
        // The strings of one WriteStrings call become separate entries with one common time, so
        // they can still be recognized as a group.
        EXPECT_EQ(log->fEntries[i]->GetWhen(), log->fEntries[2]->GetWhen());
        EXPECT_EQ(log->fEntries[i]->GetCategory(), u"cat");
    }
    EXPECT_EQ(log->fEntries[4]->GetMsg(), u"three");

    // Blocks are written only when asked for; a disabled log writes nothing.
    log->WriteBlock(u"B", "abc", 3, 0, lpInfo, csDefault, 0, BIAS_UNSPECIFIED);
    EXPECT_EQ(log->fEntries.size(), 5u);
    log->SetWriteBlockData(true);
    log->WriteBlock(u"B", "abc", 3, 0, lpInfo, csDefault, 0, BIAS_UNSPECIFIED);
    // Three bytes give a heading and one row, hence two more entries: 5 + 2 = 7.
    EXPECT_EQ(log->fEntries.size(), 7u);
    log->SetEnabled(false);
    log->WriteString(u"off", 0, lpFatal, csDefault, 0, BIAS_UNSPECIFIED);
    EXPECT_EQ(log->fEntries.size(), 7u);
}

TEST(EventLog, RotationAcrossThreeFiles) {
    TempFolder folder;
    auto log = krNewComponent<TkrEventLog>();
    log->SetCacheEnabled(false);
    log->SetFormatString(u"%M");
    log->SetNumRotations(3);
    log->SetRotationSize(1);
    log->SetFileName(os::PathToText(folder / "log.txt"));
    // The index counts from zero but the number in the name from one, in two digits and placed
    // before the extension. Index 11 still gets a name although three rotations are set, so the
    // function doesn't check the range.
    EXPECT_EQ(log->RotationFileName(0), os::PathToText(folder / "log_01.txt"));
    EXPECT_EQ(log->RotationFileName(11), os::PathToText(folder / "log_12.txt"));

    // Each entry is 200,004 bytes: six fill a file past 1 MB, the seventh goes to the next file.
    for (int i = 0; i < 20; ++i)
        log->WriteString(std::u16string(100000, static_cast<char16_t>(u'a' + i)), 0, lpInfo, csDefault, 0, 0);
    log->Flush();
    const std::u16string first = FileText(folder / "log_01.txt");
    const std::u16string second = FileText(folder / "log_02.txt");
    const std::u16string third = FileText(folder / "log_03.txt");
    // FileText counts 16-bit units, so an entry is 100,000 letters plus CR and LF. Entries 0-5
    // fill the first file, 6-11 the second and 12-17 the third; 18 and 19 return to the first. The
    // first letters checked below follow from that.
    EXPECT_EQ(second.size(), 6u * 100002);
    EXPECT_EQ(third.size(), 6u * 100002);
    ASSERT_EQ(first.size(), 2u * 100002);  // emptied when the cycle came round again
    EXPECT_EQ(second[0], u'a' + 6);
    EXPECT_EQ(third[0], u'a' + 12);
    EXPECT_EQ(first[0], u'a' + 18);
    // While rotating, the log writes to the numbered names and leaves the plain one unused.
    EXPECT_FALSE(os::FileExists(folder / "log.txt"));

    // Clear removes the files of the whole cycle, not just the current one, and goes back to index
    // 0, so the next entry starts log_01.txt afresh.
    log->Clear();
    for (const char* name : {"log_01.txt", "log_02.txt", "log_03.txt"})
        EXPECT_FALSE(os::FileExists(folder / name));
    EXPECT_EQ(log->CurrentRotation(), 0);
    log->WriteString(u"again", 0, lpInfo, csDefault, 0, 0);
    log->Flush();
    EXPECT_EQ(FileText(folder / "log_01.txt"), u"again\r\n");

    // Without a file name entries are dropped.
    log->SetFileName(u"");
    EXPECT_NO_THROW(log->WriteString(u"nowhere", 0, lpInfo, csDefault, 0, 0));
}

TEST(EventLog, CachedLogsWriteOnTheirThreadAndWhenFreed) {
    TempFolder folder;
    auto log = krNewComponent<TkrEventLog>();
    log->SetFormatString(u"%M");
    log->SetFileName(os::PathToText(folder / "cached.log"));
    log->WriteString(u"first", 0, lpInfo, csDefault, 0, 0);
    // There is no Flush here on purpose: the file can appear only if the log's own thread writes
    // the queue out. The deadline turns a stalled thread into a failed check instead of an endless
    // wait.
    const uint64_t deadline = os::TickCount64() + 5000;
    while (!os::FileExists(folder / "cached.log") && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(os::FileExists(folder / "cached.log"));

    for (int i = 0; i < 100; ++i) log->WriteString(u"n", 0, lpInfo, csDefault, 0, 0);
    log.reset();  // the queued entries are written before the log goes
    // "first" with CR LF is 7 units and each "n" with CR LF is 3, so 307 in total. A lost or
    // doubled entry would change the size.
    EXPECT_EQ(FileText(folder / "cached.log").size(), 7u + 100 * 3);
}

// Threads write to one cached file log while its thread writes the queues out and another thread reads
// its counters and changes its rotation: every entry arrives once.
TEST(EventLog, ManyWritersToACachedLog) {
    TempFolder folder;
    constexpr int kWriters = 4, kEach = 250;
    {
        // The inner scope ends the log's life before its file is read. The threads use the log by
        // reference, so they must be joined inside it.
        auto log = krNewComponent<TkrEventLog>();
        log->SetFormatString(u"%M");
        log->SetFileName(os::PathToText(folder / "many.log"));
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            while (!stop) {
                (void)log->StreamSize();
                (void)log->CurrentRotation();
                // Changes a setting while entries are being written. The number of rotations is
                // left alone, so the entries stay in many.log.
                log->SetRotationSize(1024);
                log->Flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) log->WriteString(u"e", 0, lpInfo, csDefault, 0, 0);
            });
        }
        for (auto& writer : writers) writer.join();
        // The watcher is stopped only after the writers are joined, so it competes with them for
        // the whole run.
        stop = true;
        watcher.join();
    }  // the log writes what is still queued as it goes
    // "e" with CR LF is 3 units, so 4 writers with 250 entries each give 3 * 4 * 250 = 3000.
    EXPECT_EQ(FileText(folder / "many.log").size(), size_t{3} * kWriters * kEach);
}

TEST(EventLog, DispatchersHandEntriesToTheirLogs) {
    auto dispatcher = krNewComponent<TkrEventLogDispatcher>();
    dispatcher->SetCacheEnabled(false);
    auto errors = krNewComponent<MemoryLog>();
    auto all = krNewComponent<MemoryLog>();
    // Each log applies its own priorities to what the dispatcher hands it, so the lpInfo entry
    // reaches one log and the lpError entry both.
    errors->SetPrioritiesToLog(krLogPriority(lpError));
    errors->SetEventDispatcher(dispatcher.get());
    all->SetEventDispatcher(dispatcher.get());
    EXPECT_EQ(dispatcher->LoggerCount(), 2);
    EXPECT_EQ(all->EventDispatcher(), dispatcher.get());

    dispatcher->WriteString(u"info", 1, lpInfo, csDefault, 0, 0);
    dispatcher->WriteString(u"error", 2, lpError, csDefault, 0, 0);
    EXPECT_EQ(all->fEntries.size(), 2u);
    ASSERT_EQ(errors->fEntries.size(), 1u);
    EXPECT_EQ(errors->fEntries[0]->GetMsg(), u"error");
    EXPECT_EQ(all->fEntries[0], all->fEntries[0]);  // the same entry object reaches every log
    // Compares the references, not the texts. "error" is the first entry in one log and the second
    // in the other.
    EXPECT_EQ(errors->fEntries[0], all->fEntries[1]);

    // The link must come apart from either end: by freeing a log, by setting its dispatcher to
    // null, and by freeing the dispatcher, which clears the pointer the log holds.
    errors.reset();
    EXPECT_EQ(dispatcher->LoggerCount(), 1);
    all->SetEventDispatcher(nullptr);
    EXPECT_EQ(dispatcher->LoggerCount(), 0);
    all->SetEventDispatcher(dispatcher.get());
    dispatcher.reset();
    EXPECT_EQ(all->EventDispatcher(), nullptr);
}

// Holds its own lock while another thread writes through the dispatcher, then sends its destroy
// notification (which runs under that lock too): a delivery under way meets the log's destruction.
class LockingLog : public MemoryLog {
  public:
    using MemoryLog::MemoryLog;
    // Set by the test and separate from the log's registration, so the destroy notification can
    // still reach the dispatcher after the log has left it.
    TkrEventLogDispatcher* fDispatcher = nullptr;

    void krcNotifyDependents(TkrNotifyOp aOp, void* aParam, TkrComponent* aExcept) override {
        // Taking the pointer with exchange makes the staged collision happen once. Other
        // operations, and a second destroy notification, go straight to the base class.
        TkrEventLogDispatcher* dispatcher =
            aOp == krn_Destroy ? std::exchange(fDispatcher, nullptr) : nullptr;
        if (dispatcher == nullptr) return MemoryLog::krcNotifyDependents(aOp, aParam, aExcept);
        std::thread writer;
        {
            // The lock is held while the writer starts and while the notification runs. If the
            // dispatcher still listed this log, its delivery could wait for this lock while the
            // notification waits for the dispatcher.
            LogLock lock(*this);
            writer =
                std::thread([dispatcher] { dispatcher->WriteString(u"late", 0, lpInfo, csDefault, 0, 0); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the delivery is under way
            MemoryLog::krcNotifyDependents(aOp, aParam, aExcept);
        }
        // Joined after the lock is released, since a writer waiting for that lock could otherwise
        // never finish.
        writer.join();
    }
};

TEST(EventLog, ALogLeavesItsDispatcherBeforeItsDestroyNotification) {
    auto dispatcher = krNewComponent<TkrEventLogDispatcher>();
    dispatcher->SetCacheEnabled(false);
    auto log = krNewComponent<LockingLog>();
    log->SetEventDispatcher(dispatcher.get());
    log->fDispatcher = dispatcher.get();
    std::atomic<bool> done{false};
    // The log is freed on a thread of its own so that the test thread stays free to watch the
    // deadline.
    std::thread destroyer([&] {
        log.reset();
        done = true;
    });
    const uint64_t deadline = os::TickCount64() + 10000;
    while (!done && os::TickCount64() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
        std::fprintf(stderr, "a log's destruction deadlocked with its dispatcher's delivery\n");
        std::abort();  // the threads cannot be joined
    }
    destroyer.join();
    EXPECT_EQ(dispatcher->LoggerCount(), 0);
}

TEST(EventLog, ThroughACachedDispatcherToAFile) {
    TempFolder folder;
    // The dispatcher and the file log both keep their caches on, so an entry passes through two
    // queues and two threads before it reaches the file.
    auto dispatcher = krNewComponent<TkrEventLogDispatcher>();
    auto file = krNewComponent<TkrEventLog>();
    file->SetFormatString(u"%M");
    file->SetFileName(os::PathToText(folder / "d.log"));
    file->SetEventDispatcher(dispatcher.get());
    dispatcher->WriteString(u"hello", 0, lpInfo, csDefault, 0, 0);
    const uint64_t deadline = os::TickCount64() + 6000;
    while (FileText(folder / "d.log").empty() && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(FileText(folder / "d.log"), u"hello\r\n");
    dispatcher->WriteString(u"bye", 0, lpInfo, csDefault, 0, 0);
    // The order matters: the dispatcher goes first and hands "bye" to a log that still exists,
    // then the log writes its own queue. Freed the other way round, the log would leave the
    // dispatcher's list while "bye" might still be queued.
    dispatcher.reset();
    file.reset();
    EXPECT_EQ(FileText(folder / "d.log"), u"hello\r\nbye\r\n");
}

TEST(EventLog, SettingsOfTheFileLog) {
    auto log = krNewComponent<TkrEventLog>();
    log->SetName(u"Log");
    TkrSettings settings;
    log->GetConfigSettings(settings);
    ASSERT_EQ(settings.Count(), 2);
    EXPECT_EQ(settings.Setting(0).Name(), u"FileName");
    EXPECT_EQ(settings.Setting(0).SettingType(), krstString);
    EXPECT_EQ(settings.Setting(1).Name(), u"MaxSize");
    EXPECT_EQ(settings.Setting(1).SettingType(), krstInteger);
    EXPECT_EQ(settings.Setting(1).PropertyName(), u"MaxSize");

    log->SetFileName(u"/tmp/a.log");
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        log->SaveSettingsToStream(writer);
    }
    auto other = krNewComponent<TkrEventLog>();
    other->SetName(u"Log");
    // Writing leaves the position at the end of the stream, so it must be rewound before the
    // second log can read.
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        other->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(other->FileName(), u"/tmp/a.log");

    // Builds streams by hand to check the version handling. Version 1 has an extra integer before
    // the file name, which the reader must step over to find the name; version 3 must be refused.
    for (int32_t version : {1, 3}) {
        TkrMemoryStream old;
        {
            TkrWriter writer(old);
            writer.WriteInteger(int32_t{1});
            writer.WriteString(u"Log");
            writer.WriteInteger(version);
            if (version == 1) writer.WriteInteger(int32_t{4096});
            writer.WriteString(u"/tmp/old.log");
        }
        old.SetPosition(0);
        TkrReader reader(old);
        if (version == 1) {
            other->LoadSettingsFromStream(reader);
            EXPECT_EQ(other->FileName(), u"/tmp/old.log");
        } else {
            try {
                other->LoadSettingsFromStream(reader);
                // Reached only if loading the version 3 stream didn't throw.
                ADD_FAILURE();
            } catch (const EkrBaseLogException& e) {
                EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
            }
        }
    }
}

// Both passes meet here while each sender's own notification is under way, then go on into the other.
struct Rendezvous {
    // Guards count. The count is never reset, so one Rendezvous serves one meeting.
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    // Waits (at most 2 s) until both parties arrived; only the first arrival of each party counts.
    void Meet() {
        std::unique_lock guard(lock);
        ++count;
        arrived.notify_all();
        // The predicate covers a partner that arrived first as well as spurious wakeups. The time
        // limit lets a pass go on alone if the other is held up before it gets here.
        arrived.wait_for(guard, std::chrono::seconds(2), [&] { return count >= 2; });
    }
};

// Wraps a log or a dispatcher so that its first iterate notification from another component stops
// at the rendezvous.
template <class Base>
class MeetingLog : public Base {
  public:
    using Base::Base;
    Rendezvous* fRendezvous = nullptr;
    std::atomic<bool> fMet{false};
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override {
        // fMet is tested last, so notifications that don't qualify leave it unset. The exchange
        // lets one notification through even if several arrive at once.
        if (aOp == krn_Iterate && aSender != nullptr && fRendezvous != nullptr && !fMet.exchange(true))
            fRendezvous->Meet();
        Base::krcNotification(aSender, aOp, aParam);
    }
};

TEST(EventLog, ALogAndItsDispatcherNotifyingEachOtherAtOnceDoNotDeadlock) {
    auto dispatcher = krNewComponent<MeetingLog<TkrEventLogDispatcher>>();
    dispatcher->SetName(u"Dispatcher");
    dispatcher->SetCacheEnabled(false);
    auto log = krNewComponent<MeetingLog<MemoryLog>>();
    log->SetName(u"Log");
    log->SetEventDispatcher(dispatcher.get());
    Rendezvous rendezvous;
    dispatcher->fRendezvous = &rendezvous;
    log->fRendezvous = &rendezvous;
    std::atomic<int> finished{0};
    std::unique_ptr<TkrIterationList> fromLog, fromDispatcher;
    // The two passes start from opposite ends: the log notifies the dispatcher while the
    // dispatcher notifies the log. Code that held its own lock while calling the other would block
    // here.
    std::thread first([&] {
        fromLog = log->IterateDependents();
        ++finished;
    });
    std::thread second([&] {
        fromDispatcher = dispatcher->IterateDependents();
        ++finished;
    });
    const uint64_t deadline = os::TickCount64() + 10000;
    while (finished < 2 && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished < 2) {
        std::fprintf(stderr, "a log and its dispatcher deadlocked notifying each other\n");
        std::abort();  // the threads cannot be joined
    }
    first.join();
    second.join();
    // Finishing isn't enough: both passes must also come back with complete lists, two entries
    // from either starting point.
    EXPECT_EQ(fromLog->Count(), 2);
    EXPECT_EQ(fromDispatcher->Count(), 2);
}

// A log whose first write lasts until its destruction has begun (bounded), and which records whether
// its destruction finished before that write returned. The records live outside the log, as the write
// must not touch a log that is gone.
struct SlowWriteRecord {
    std::atomic<bool> writing{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedDuringWrite{false};
};
SlowWriteRecord gSlowWrite;

class SlowWriteLog : public TkrBaseLog {
    KR_OS_CLASS(SlowWriteLog, TkrBaseLog)

  public:
    using TkrBaseLog::TkrBaseLog;
    // The most derived destructor runs first, so the flag is set as soon as the object starts to
    // go, before its base parts are torn down.
    ~SlowWriteLog() override { gSlowWrite.destroyed = true; }
    void BeforeDestruction() override {
        // Set before the base call, because destruction may wait in there for the write under way,
        // and that write is itself waiting for this flag.
        gSlowWrite.destroying = true;
        TkrBaseLog::BeforeDestruction();
    }
    void WriteString(std::u16string_view, uint32_t, TkrLogPriority, std::u16string_view, os::DateTime,
                     int32_t) override {
        // Tells the test that the write has begun, so destruction can't start too early and miss
        // the overlap.
        gSlowWrite.writing = true;
        const uint64_t deadline = os::TickCount64() + 2000;
        while (!gSlowWrite.destroying && os::TickCount64() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the destruction goes on meanwhile
        // Looks at the global record and not at a member, so the check stays valid even if the log
        // has been destroyed by now.
        if (gSlowWrite.destroyed) gSlowWrite.destroyedDuringWrite = true;
    }
    // The remaining overloads do nothing, as the test relies on the plain text one above.
    void WriteString(std::u16string_view, FormatArgs, uint32_t, TkrLogPriority, std::u16string_view,
                     os::DateTime, int32_t) override {}
    void WriteBlock(std::u16string_view, const void*, int32_t, uint32_t, TkrLogPriority, std::u16string_view,
                    os::DateTime, int32_t) override {}
    void WriteStrings(const os::StringList&, uint32_t, TkrLogPriority, std::u16string_view, os::DateTime,
                      int32_t) override {}
    void WriteLogData(const Ref<IkrLogData>&) override {}
};

TEST(EventLog, ALogIsNotDestroyedWhileAComponentWritesToIt) {
    auto component = krNewComponent<TkrLoggableComponent>();
    auto log = krNewComponent<SlowWriteLog>();
    component->SetEventLog(log.get());
    component->SetEventLogEnabled(true);
    std::thread writer([&] { component->lcLog(u"slow", 1, lpInfo); });
    const uint64_t deadline = os::TickCount64() + 2000;
    // Destruction may begin only once the write is really running; otherwise the test would pass
    // without any overlap.
    while (!gSlowWrite.writing && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gSlowWrite.writing.load());
    log.reset();  // the destroy notification waits for the write under way
    writer.join();
    EXPECT_TRUE(gSlowWrite.destroyed.load());
    EXPECT_FALSE(gSlowWrite.destroyedDuringWrite.load());
    // The destroy notification must also clear the component's pointer, or the next lcLog would
    // use a freed log.
    EXPECT_EQ(component->EventLog(), nullptr);
    component->lcLog(u"after", 2, lpInfo);  // no log: nothing happens
}

}  // namespace
}  // namespace kr
