/*
 * Exercises the exception hook end to end by writing real report files into a temporary folder and
 * reading them back as bytes or narrowed text. The fixture gives each test its own folder and
 * resets the process-wide fatal flag around it, because the hook and the flag are shared state
 * that would leak between tests. The crash case runs in a forked child, since a real fault ends
 * the process; the other cases call LogException directly. One last test needs no files and checks
 * classification and redaction alone.
 */
#include "engine/foundation/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/sanitizer_build.h"
#include "platform/exceptions.h"
#include "platform/system_info.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

// A store through a null pointer that the sanitizers leave to the hardware, so that the fault reaches
// the hook as it would in a release build.
__attribute__((noinline, no_sanitize("address", "undefined"))) void StoreThroughNull(int* aNil) {
    // The inner volatile keeps the store from being dropped, and the outer one makes the compiler
    // reload the pointer, so it cannot assume a null target and replace the store with something
    // else.
    volatile int* volatile target = aNil;
    *target = 1;
}

class CrashReportTest : public ::testing::Test {
  protected:
    // The process id and the test name together keep parallel test processes apart. A process id
    // can recur, so leftovers of an earlier run are deleted before the test starts.
    void SetUp() override {
        fFolder =
            fs::temp_directory_path() / ("crash_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(fFolder);
        krFatalException.store(false);
    }
    void TearDown() override {
        krFatalException.store(false);
        fs::remove_all(fFolder);
    }

    // The file's bytes, and its text with the UTF-16LE code units narrowed (the reports are ASCII here).
    static std::string Bytes(const fs::path& aFile) {
        std::ifstream in(aFile, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string Text(const fs::path& aFile) {
        const std::string bytes = Bytes(aFile);
        std::string text;
        // Starts at 2 to step over the byte order mark, then takes the low byte of each pair: FF
        // FE 41 00 gives "A". A nonzero high byte becomes '?', an odd last byte is dropped, and an
        // empty or absent file gives an empty string.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] == 0 ? bytes[i] : '?';
        return text;
    }

    fs::path fFolder;
};

TEST_F(CrashReportTest, NullDereferenceInAChildWritesTheReport) {
    if (krUnderSanitizer) GTEST_SKIP() << "the sanitizer keeps SIGSEGV for its own report";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child builds its own hook, so the parent process never has one installed here. The pipe
    // carries the report's path across, as the parent has no hook to ask for it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        TkrExceptionHook hook(fFolder);
        const std::string name = hook.FileName(0).string();
        // Exit codes 2 and 3 tell a failed pipe write from a store that did not fault; the parent
        // prints the status in both cases. _exit leaves without running the test framework's exit
        // handlers in the child.
        if (write(fds[1], name.c_str(), name.size()) != static_cast<ssize_t>(name.size())) _exit(2);
        close(fds[1]);
        StoreThroughNull(nullptr);
        _exit(3);
    }
    // The parent must drop its own write end before reading. While any write end stays open, read
    // blocks instead of returning 0, and the loop below would not end.
    close(fds[1]);
    char buffer[4096];
    std::string name;
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        name.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The hook must write its report and still let the process die of the original signal, so that
    // a parent or supervisor sees a crash and not a normal exit.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
    // Owner read and write only, because a report can hold queries and user names.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = Bytes(name);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    const std::string text = Text(name);
    // The parts are listed in the order they must appear. Of the two information values, 1 marks a
    // write access and 0 is the address written to, which matches the store through null.
    const std::string expected[] = {
        " *** Server started *** \r\nTime: [",
        "\r\nExceptionInfo: $",
        "\r\n  ExceptionRecord: $",
        "\r\n    ExceptionCode: $C0000005 = EXCEPTION_ACCESS_VIOLATION - The thread tried to read from or "
        "write to "
        "a virtual address for which it does not have the appropriate access.\r\n",
        "\r\n    ExceptionInformation[0]: $0000000000000001\r\n",
        "\r\n    ExceptionInformation[1]: $0000000000000000\r\n",
        "\r\n  ContextRecord:\r\n    ContextFlags: $00010007\r\n",
        "\r\n    R8:  $",
        "\r\n    Rip: $",
        "\r\n    EFlags: $",
        "\r\nException: nil!\r\n",
        "\r\nThreadID: ",
        "\r\nProcessID: " + std::to_string(child) + "\r\n",
        "\r\nVersion: 4.5015\r\nAWE Enabled: False\r\n",
        "\r\n" + std::string(62, '-') + "\r\nCallstack (Raw):\r\n  [$",
        "\r\n" + std::string(62, '=') +
            "\r\n\r\n *****************************************\r\n"
            " *** Fatal Exception Flag has been set ***\r\n "
            "*****************************************\r\n\r\n",
    };
    std::size_t at = 0;
    for (const std::string& part : expected) {
        const std::size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n---\n" << text;
        // A part's closing line break is left unconsumed, because the next part may begin with
        // that same break. For "\r\nException: nil!\r\n", 19 characters long, the search resumes
        // at found + 17, where "\r\nThreadID: " can match.
        at = found + part.size() - (part.size() > 2 && part.compare(part.size() - 2, 2, "\r\n") == 0 ? 2 : 0);
    }
    EXPECT_EQ(text.rfind("Exception Flag"), text.find("Exception Flag"));  // one report
    // Frames name their module and the offset from its load address, for symbolising the report offline.
    EXPECT_NE(text.find("] " + os::ProgramPath().filename().string() + "+$"), std::string::npos) << text;
    EXPECT_NE(text.find("] libc.so.6+$"), std::string::npos) << text;
}

TEST_F(CrashReportTest, EngineExceptionsSetTheFatalFlagOnceAndHidePasswords) {
    TkrExceptionHook hook(fFolder);
    EXPECT_TRUE(krHasExceptionHook.load());
    TkrExceptionHookInfo info;
    info.ehiUserName = u"alice";
    info.ehiSessionID = 42;
    info.ehiQuery = u"ALTER USER alice PASSWORD 'hunter2'";
    // The address of a local is handed over, so the call with nullptr further down has to come
    // before info goes out of scope.
    krSetExceptionHookInfo(&info);

    hook.LogException(os::EConvertError(u"not a number"));  // not fatal
    EXPECT_FALSE(krFatalException.load());
    hook.LogException(os::EInvalidPointer(u"Invalid pointer operation, PWD=hunter2"));
    EXPECT_TRUE(krFatalException.load());
    // This class is fatal too, but the flag is already up, so the report gets the suspended line
    // in place of a second banner.
    hook.LogException(os::EOutOfMemory(u"Out of memory"));
    krSetExceptionHookInfo(nullptr);
    // Skipped: ignored classes, and texts of the suspension once the flag is set.
    hook.LogException(os::EAbort(u"Operation aborted"));
    hook.LogException(
        os::EConvertError(u"A fatal error has occurred. Server operations are suspended until the "
                          u"server is restarted. Check exception log at server for further information"));
    // Stays true although the last two calls wrote nothing: a skipped exception does not clear the
    // state.
    EXPECT_TRUE(hook.ExceptionLogged());

    const std::string text = Text(hook.FileName(0));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("Query: [redacted: the text carries a password]\r\n"), std::string::npos);
    EXPECT_NE(text.find("Message: [redacted: the text carries a password]\r\n"), std::string::npos);
    EXPECT_NE(text.find("UserName: alice\r\n"), std::string::npos);
    EXPECT_NE(text.find("SessionID: 42\r\n"), std::string::npos);
    // Three reports share the file, yet the start line stands at offset 0 and nowhere else.
    EXPECT_EQ(text.find(" *** Server started *** "), 0u);
    EXPECT_EQ(text.find(" *** Server started *** ", 1), std::string::npos);
    EXPECT_NE(text.find("ExceptionInfo: nil\r\nException: EConvertError\r\nMessage: not a number\r\n"),
              std::string::npos);
    // The banner once, for the report that set the flag; the next one says the server is suspended.
    const std::size_t banner = text.find("*** Fatal Exception Flag has been set ***");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_EQ(text.find("*** Fatal Exception Flag has been set ***", banner + 1), std::string::npos);
    EXPECT_NE(text.find("Exception: EOutOfMemory\r\nServer suspended: true\r\n", banner), std::string::npos);
    EXPECT_EQ(text.find("EAbort"), std::string::npos);
    EXPECT_EQ(text.find("A fatal error has occurred"), std::string::npos);
}

TEST_F(CrashReportTest, OnExceptionMaySkipAReport) {
    TkrExceptionHook hook(fFolder);
    hook.SetOnException(
        [](const std::exception*, const void*, bool, bool& aWriteToLog) { aWriteToLog = false; });
    hook.LogException(os::EConvertError(u"x"));
    // A vetoed report leaves no trace: the logged state stays false and the file is not even
    // created, which also shows that constructing the hook does not create it.
    EXPECT_FALSE(hook.ExceptionLogged());
    EXPECT_FALSE(fs::exists(hook.FileName(0)));
    // The first hook is still alive here, and a second one in the same process is refused with an
    // exception.
    EXPECT_THROW(TkrExceptionHook second(fFolder), os::Exception);
}

TEST_F(CrashReportTest, AFullFileMovesToIndexOne) {
    TkrExceptionHook hook(fFolder);
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before the resize. SetUp removed the folder, so these writes depend on the
        // hook's constructor having made it.
        std::ofstream(hook.FileName(4)) << "oldest";
        std::ofstream(hook.FileName(0)) << "x";
    }
    // One byte above the limit is enough to rotate at the next report.
    fs::resize_file(hook.FileName(0), TkrExceptionHook::krRotationSize + 1);
    hook.LogException(os::EConvertError(u"after rotation"));
    EXPECT_EQ(fs::file_size(hook.FileName(1)), TkrExceptionHook::krRotationSize + 1);
    // Index 4 is dropped even though indexes 2 and 3 are empty, so rotation does not look for a
    // gap first.
    EXPECT_FALSE(fs::exists(hook.FileName(4)));
    const std::string bytes = Bytes(hook.FileName(0));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_NE(Text(hook.FileName(0)).find("Message: after rotation"), std::string::npos);
}

TEST(CrashReports, FatalClassesAndRedaction) {
    EXPECT_TRUE(krIsFatalException(os::EInvalidPointer(u"x")));
    EXPECT_TRUE(krIsFatalException(os::EOutOfMemory(u"x")));
    EXPECT_FALSE(krIsFatalException(os::EConvertError(u"x")));
    EXPECT_FALSE(krIsFatalException(std::runtime_error("x")));
    EXPECT_EQ(krRedactPasswords(u"SELECT 1"), u"SELECT 1");
    // The keyword matches in any of the letter cases tried, and the whole text is replaced, not
    // just the quoted value.
    EXPECT_EQ(krRedactPasswords(u"create user u Password 'p'"), krRedactedText);
}

}  // namespace
}  // namespace kr
