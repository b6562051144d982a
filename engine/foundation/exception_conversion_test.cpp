/*
 * Checks which code, text, log entry and crash report come out of a conversion. Exceptions are
 * thrown and captured by a helper, converted, and the result is read back from the thread's last
 * converted slot or from a log kept in memory. That slot, the converter list and the fatal flag
 * outlive a single test, so the tests that register a converter or raise the flag put things back
 * at the end.
 */
#include "engine/foundation/exception_conversion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/foundation/crash_report.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/event_log.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/interlocked.h"
#include "platform/exceptions.h"

namespace kr {
namespace {

using test_support::MemoryLog;

// Throws a copy typed as E and returns a pointer to it; the pointer keeps the exception alive
// after the handler has ended.
template <class E>
std::exception_ptr Caught(E aException) {
    try {
        throw aException;
    } catch (...) {
        return std::current_exception();
    }
}

// Reads the slot that the latest conversion on this thread has filled, and leaves out the code.
std::u16string LastText() {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    return text;
}

// Gives an exception with both a message and one custom info, so the converted text must carry the
// two together.
EkrBaseException WithDetail(uint32_t aCode) {
    EkrBaseException e(aCode, u"Row is locked");
    e.GetCustomInfos().SetValue(u"A", u"1");
    return e;
}

// Follows engine exceptions through Classify: with a detail, with a code alone, without a code,
// and for an older peer.
TEST(ConvertException, EngineExceptions) {
    auto log = krNewComponent<MemoryLog>();
    EXPECT_EQ(ConvertException(Caught(WithDetail(10255)), log.get()), 10255u);
    EXPECT_EQ(LastText(), u"Row is locked<[--!A=1!--]>");
    // Stops the test here if no entry was logged, since the lines below index the first one.
    ASSERT_EQ(log->fEntries.size(), 1u);
    EXPECT_EQ(log->fEntries[0]->GetPriority(), lpInfo);  // a lock conflict
    EXPECT_EQ(log->fEntries[0]->GetMsgNumber(), 10255u);
    EXPECT_EQ(log->fEntries[0]->GetCategory(), u"default");
    EXPECT_EQ(log->fEntries[0]->GetMsg(), u"Exception Cvt: " + WithDetail(10255).Message());

    // Created from its code alone: the code, no text.
    EXPECT_EQ(ConvertException(Caught(EkrBaseException(uint32_t{10255}))), 10255u);
    EXPECT_EQ(LastText(), u"");

    // Without a code: 15520 and the message.
    const EkrBaseException plain(u"Something odd");
    EXPECT_EQ(ConvertException(Caught(plain), log.get()), 15520u);
    EXPECT_EQ(LastText(), plain.Message());
    EXPECT_EQ(log->fEntries.back()->GetPriority(), lpError);

    // An older peer reads the older block form.
    EXPECT_EQ(ConvertException(Caught(WithDetail(10255)), nullptr, nullptr, 41199), 10255u);
    EXPECT_EQ(LastText(), u"Row is locked<[--!\u00FEA=1\u00FE!--]>");

    // The text travels on with the next engine exception of that code on this thread.
    ConvertException(Caught(WithDetail(10255)));
    // Built from the code alone, yet it picks up the text left by the conversion above and splits
    // it again into the message and the custom info A.
    const EkrBaseException again(uint32_t{10255});
    EXPECT_EQ(again.GetErrorString(), u"Row is locked");
    EXPECT_EQ(again.CustomInfos().Values(u"A"), u"1");
}

// Covers exceptions from outside the engine, which Classify sorts into three codes: 11047 for
// system errors, 9473 for lack of memory and 15521 for the rest.
TEST(ConvertException, ForeignExceptions) {
    auto log = krNewComponent<MemoryLog>();
    EXPECT_EQ(ConvertException(Caught(std::runtime_error("boom")), log.get()), 15521u);
    EXPECT_EQ(LastText(),
              u"Unexpected exception object raised: [std::runtime_error] boom"
              u"<[--!Exception.Class=std::runtime_error!--]><[--!Exception.Message=boom!--]>");
    EXPECT_EQ(log->fEntries.back()->GetPriority(), lpError);
    EXPECT_EQ(log->fEntries.back()->GetMsg(), u"Exception Cvt: boom");

    // The platform exception appears under its own class name, not under a demangled C++ name, but
    // still counts as foreign.
    EXPECT_EQ(ConvertException(Caught(os::EConvertError(u"bad"))), 15521u);
    EXPECT_EQ(LastText(),
              u"Unexpected exception object raised: [EConvertError] bad"
              u"<[--!Exception.Class=EConvertError!--]><[--!Exception.Message=bad!--]>");

    // The system's error number, 2 here, survives only as the OSError info, because the code
    // itself becomes 11047.
    EXPECT_EQ(ConvertException(Caught(os::EOSError(2, u"No such file"))), 11047u);
    EXPECT_EQ(LastText(),
              u"No such file<[--!OSError=2!--]><[--!Exception.Class=EOSError!--]>"
              u"<[--!Exception.Message=No such file!--]>");
    EXPECT_EQ(krConvertedExceptionPriority(11047), lpFatal);

    EXPECT_EQ(ConvertException(Caught(std::bad_alloc())), 9473u);
    EXPECT_EQ(LastText(), u"");
    // An int has no class name or message to read, so this goes through the catch-all handlers.
    EXPECT_EQ(ConvertException(Caught(42)), 15521u);
}

// Has at least one row for each priority; the printed code tells which row failed.
TEST(ConvertException, Priorities) {
    const struct {
        uint32_t code;
        TkrLogPriority priority;
    } table[] = {{DBIERR_OSUNKNOWN, lpFatal},
                 {DBIERR_HEADERCORRUPT, lpError},
                 {DBIERR_SERVERVERSION, lpError},
                 {15520, lpError},
                 {15521, lpError},
                 {15522, lpError},
                 {DBIERR_LOCKED, lpInfo},
                 {15461, lpInfo},
                 {15507, lpInfo},
                 {DBIERR_KR_INCOMPATSTREAM, lpWarn},
                 {DBIERR_SERVERNOTFOUND, lpWarn}};
    for (const auto& entry : table)
        EXPECT_EQ(krConvertedExceptionPriority(entry.code), entry.priority) << entry.code;
}

// A sender that describes itself with a given number of values.
class Sender : public IkrExceptionData {
  public:
    // With 0 values the sender takes part but contributes nothing, which must leave the text
    // untouched.
    explicit Sender(int aValues) : fValues(aValues) {}
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool) override {
        for (int i = 0; i < fValues; ++i) aContainer.AddValue(u"Table", u"Orders");
    }

  private:
    int fValues;
};

// Follows the sender's data both ways: encoded into the text and written out in the log, then
// decoded by an exception built from that text.
TEST(ConvertException, TheSendersExceptionData) {
    Sender empty(0);
    EXPECT_EQ(ConvertException(Caught(EkrBaseException(uint32_t{10255})), nullptr, &empty), 10255u);
    EXPECT_EQ(LastText(), u"");

    auto log = krNewComponent<MemoryLog>();
    Sender one(1);
    EXPECT_EQ(ConvertException(Caught(EkrBaseException(uint32_t{10255})), log.get(), &one), 10255u);
    const std::u16string text = LastText();
    // The exception has only a code, so the marker for the standard message has to come before the
    // data block.
    EXPECT_TRUE(text.starts_with(u"<[!Org!]><[--!$ExceptionData$=")) << text.size();
    EXPECT_TRUE(text.ends_with(u"!--]>"));
    EXPECT_TRUE(log->fEntries.back()->GetMsg().ends_with(u"\r\nExceptionData:\r\n  Table: Orders\r\n"));

    // The receiver takes the data apart again and shows the code's own message.
    const EkrBaseException received(uint32_t{10255}, text);
    // The marker is replaced by the standard message of 10255, and the data block does not show up
    // in it.
    EXPECT_EQ(received.GetProcessedErrorString(), std::u16string(krGetErrorString(10255)));
    ASSERT_NE(received.ExceptionDataIfAny(), nullptr);
    EXPECT_EQ(received.ExceptionDataIfAny()->GetValueCount(), 1);

    // One version below the limit, the marker takes its older form with U+00FE inside.
    ConvertException(Caught(EkrBaseException(uint32_t{10255})), nullptr, &one, 41199);
    EXPECT_TRUE(LastText().starts_with(u"<[!\u00FEOrg\u00FE!>"));
}

// Claims whatever it is asked about, so it must not stay registered beyond its test.
bool ConvertEverything(const std::exception_ptr&, uint32_t& aCode, std::u16string& aText) {
    aCode = 4242;
    aText = u"converted";
    return true;
}

TEST(ConvertException, ConvertersAreAskedFirst) {
    krAddExceptionConverter(ConvertEverything);
    auto log = krNewComponent<MemoryLog>();
    EXPECT_EQ(ConvertException(Caught(std::runtime_error("x")), log.get()), 4242u);
    EXPECT_EQ(LastText(), u"converted");
    EXPECT_EQ(log->fEntries.size(), 1u);
    // A plain check instead of an ASSERT, which would leave the test early and keep the converter
    // registered for the tests that follow.
    if (!log->fEntries.empty()) {  // the exception's message, not the converter's text
        EXPECT_EQ(log->fEntries[0]->GetMsg(), u"Exception Cvt: x");
    }
    krRemoveExceptionConverter(ConvertEverything);
    // The same kind of exception gets its usual code again once the converter is gone.
    EXPECT_EQ(ConvertException(Caught(std::runtime_error("x"))), 15521u);
}

// Converted exceptions reach the crash report, which makes a write failure fatal; without a report
// hook nothing becomes fatal.
TEST(ConvertException, ReportsToTheCrashReportWhichSuspendsOnWriteFailures) {
    // The flag belongs to the whole process, so the test starts from a known value.
    krFatalException.store(false);
    // Code 9218 is the write failure; with no hook in place it is converted like any other code.
    EXPECT_EQ(ConvertException(Caught(EkrBaseException(uint32_t{9218}, u"disk gone"))), 9218u);
    EXPECT_FALSE(krFatalException.load());

    const auto folder =
        std::filesystem::temp_directory_path() / ("convert_report_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    {
        // The hook lives only in this block, so it is gone before the folder is removed.
        TkrExceptionHook hook(folder);
        EXPECT_EQ(ConvertException(Caught(EkrBaseException(uint32_t{9729}, u"Key violation"))), 9729u);
        EXPECT_TRUE(hook.ExceptionLogged());
        EXPECT_FALSE(krFatalException.load());
        EXPECT_EQ(ConvertException(Caught(EkrBaseException(uint32_t{9218}, u"disk gone"))), 9218u);
        EXPECT_TRUE(krFatalException.load());
        EXPECT_EQ(ConvertException(Caught(std::runtime_error("plain"))), 15521u);  // reported, not fatal

        std::ifstream in(hook.FileName(0), std::ios::binary);
        std::string text;
        // Dropping zero bytes turns ASCII characters stored as UTF-16 into plain text that find
        // can match.
        for (char c; in.get(c);)
            if (c != 0) text += c;
        // The brackets hold the same code twice, in hexadecimal and decimal: 0x2601 is 9729 and
        // 0x2402 is 9218.
        EXPECT_NE(text.find("Key violation [$2601/9729]"), std::string::npos);
        EXPECT_NE(text.find("disk gone [$2402/9218]"), std::string::npos);
        EXPECT_NE(text.find("*** Fatal Exception Flag has been set ***"), std::string::npos);
        EXPECT_NE(text.find("Server suspended: true"), std::string::npos);
    }
    // Left set, the flag would carry the suspended state into later tests.
    krFatalException.store(false);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kr
