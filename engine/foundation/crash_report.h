#pragma once
// Crash reports: a plain-text report for every failure the process meets that is not on the ignore
// lists, and the decision which failures are fatal. The first fatal report sets krFatalException
// (exceptions.h), after which the engine's checked operations refuse work with error 15443.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are caught on an alternate stack; the handler
// uses only async-signal-safe calls (everything it writes was prepared when the hook was created), writes
// the report with the fault's code, address and registers and the raw call stack, and then lets the
// signal end the process as it would have without the hook. Engine exceptions are reported through
// krReportException at the boundaries that catch them.
//
// Files: in the report folder (by default "<home>/<program file name>_Logs", created with its parents),
// "<program>yyyy-mm-dd-hh-nnException_<computer>_<user>.log" and four older ones with "Exception1" to
// "Exception4"; the extension is "_<mode>.log" when a mode name is set. UTF-16LE with FF FE at the start
// of a new file, lines ended by CR LF, created with mode 0600. A file above 50 MiB moves to index 1
// (index 4 is dropped) before the next report. A report never holds a password: a statement or message
// that mentions one is replaced by a redaction note.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/password_redaction.h"

namespace kr {

// aWriteToLog false skips the report.
using TkrExceptionHookEvent = std::function<void(const std::exception* aExceptObj, const void* aExceptAddr,
                                                 bool aOSException, bool& aWriteToLog)>;

class TkrExceptionHook {
  public:
    // Builds the folder and the five names, installs the signal handlers and sets krHasExceptionHook.
    // aFolder empty: the default folder. One hook exists per process; a second raises EInvalidOperation.
    explicit TkrExceptionHook(const std::filesystem::path& aFolder = {});
    // Restores the previous signal handlers and clears krHasExceptionHook.
    ~TkrExceptionHook();
    TkrExceptionHook(const TkrExceptionHook&) = delete;
    TkrExceptionHook& operator=(const TkrExceptionHook&) = delete;

    // The report file of index 0..4.
    const std::filesystem::path& FileName(int aIndex) const { return ehFileNames[aIndex]; }
    bool ExceptionLogged() const noexcept { return ehExceptionLogged.load(); }
    void SetOnException(TkrExceptionHookEvent aEvent) { ehExceptionEvent = std::move(aEvent); }

    // Reports an exception that a boundary caught (not an operating-system fault).
    void LogException(const std::exception& aException);

    // Size above which the current file moves to index 1 before the next report.
    static constexpr uint64_t krRotationSize = 0x3200000;

  private:
    friend struct TkrExceptionHookAccess;
    friend void krMarkExceptionLogged(TkrExceptionHook& aHook) noexcept;

    std::filesystem::path ehFileNames[5];
    TkrExceptionHookEvent ehExceptionEvent;
    std::atomic<bool> ehExceptionLogged{false};
};

// Records that a report was written (the signal handler's way in).
void krMarkExceptionLogged(TkrExceptionHook& aHook) noexcept;
// The process's hook, or nullptr.
TkrExceptionHook* krExceptionHook();
// Reports through the process's hook, which also decides whether the failure is fatal; without a hook
// (a library or test process) nothing is reported and nothing becomes fatal.
void krReportException(const std::exception& aException);
// Whether an exception of this class (or with error code 9218) is fatal.
bool krIsFatalException(const std::exception& aException);

}  // namespace kr
