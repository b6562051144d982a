/*
 * Turns fatal signals and reported C++ exceptions into text reports appended to a rotating log
 * file. The hook's constructor claims gHook, fills gPrepared while allocation is still possible
 * and installs the handlers last, because they read that data. SignalHandler and Log then follow
 * the same path: enter the gate, decide on the fatal flag, build the text in the shared gText,
 * hand it to WriteReport and leave the gate. The gate is what keeps two threads from mixing their
 * text in gText. The destructor undoes the setup in reverse and waits for a running report before
 * it clears gHook.
 */
#include "engine/foundation/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string_view>
#include <typeinfo>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/interlocked.h"
#include "platform/exceptions.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// --- What the signal handler needs, prepared when the hook is created ------------------------------

constexpr int kPathMax = 4096;
// The position in this list is also the index into gPrepared.previous, so a saved action belongs
// to the signal at the same place. Install, Uninstall and the end of SignalHandler rely on that
// pairing.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// A loaded module's executable range, so that a report can give each raw address as the module's file
// name and the offset from its load address (what addr2line or a debugger takes with that file).
struct ModuleRange {
    // Half open: ModuleOf accepts start and refuses end, so adjoining segments cannot both claim
    // an address.
    uintptr_t start, end;  // an executable segment
    uintptr_t base;        // the module's load address
    // Zero-terminated and cut to 95 characters by Prepare, because EndReport passes it to Ascii,
    // which reads up to the zero.
    char name[96];         // the file name, without its folder
};
// Counts executable segments, not modules, since a module takes one entry for each such segment.
// Segments beyond the limit are not recorded, and their addresses appear in the call stack without
// a module name.
constexpr int kModuleRanges = 96;

// Fixed arrays rather than strings, so that reading them in the signal handler needs no
// allocation. Prepare writes everything but previous, which Install fills as it replaces each
// action.
struct Prepared {
    char paths[5][kPathMax];
    ModuleRange modules[kModuleRanges];
    int moduleCount;
    char16_t fileInfo[2048];  // the file-information group, lines ready
    std::size_t fileInfoLength;
    long utcOffset;  // seconds east of UTC when the hook was created
    struct sigaction previous[kSignalCount];
};
Prepared gPrepared;
std::atomic<TkrExceptionHook*> gHook{nullptr};
// Holder of the report gate: the kernel id of the reporting thread, 0 when free.
std::atomic<int> gGate{0};
// The handler needs a stack of its own for the case where the thread has used up its normal one,
// as there would be no room left there for the handler's frame. Large locals in the handler's call
// path have to fit in these 64 KiB.
alignas(16) char gAlternateStack[64 * 1024];

// Log searches messages for this wording once the fatal flag is set and drops those that contain
// it, so changing the text also changes which exceptions are left out of the log.
constexpr std::u16string_view kFatalText =
    u"A fatal error has occurred. Server operations are suspended until the server is restarted. Check "
    u"exception log at server for further information";

// One row for a code: the text printed after it, and whether a signal mapped to that code sets the
// process-wide fatal flag. A code without a row is printed bare and leaves the flag alone.
struct CodeText {
    uint32_t code;
    const char* text;
    bool fatal;
};
// Searched by equality, so the order of rows carries no meaning, but each code should stay unique:
// the search in SignalHandler does not stop at the first match, and a later duplicate would win.
const CodeText kCodes[] = {
    {0x80000002,
     "EXCEPTION_DATATYPE_MISALIGNMENT - The thread tried to read or write data that is misaligned on "
     "hardware that does not provide alignment. For example, 16-bit values must be aligned on 2-byte "
     "boundaries; 32-bit values on 4-byte boundaries, and so on.",
     false},
    {0x80000003, "EXCEPTION_BREAKPOINT - A breakpoint was encountered.", false},
    {0x80000004,
     "EXCEPTION_SINGLE_STEP - A trace trap or other single-instruction mechanism signaled that one "
     "instruction has been executed.",
     false},
    {0xC0000005,
     "EXCEPTION_ACCESS_VIOLATION - The thread tried to read from or write to a virtual address for which it "
     "does not have the appropriate access.",
     true},
    {0xC0000006,
     "EXCEPTION_IN_PAGE_ERROR - The thread tried to access a page that was not present, and the system was "
     "unable to load the page. For example, this exception might occur if a network connection is lost while "
     "running a program over the network.",
     true},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION - The thread tried to execute an invalid instruction.", true},
    {0xC0000025,
     "EXCEPTION_NONCONTINUABLE_EXCEPTION - The thread tried to continue execution after a noncontinuable "
     "exception occurred.",
     false},
    {0xC0000026,
     "EXCEPTION_INVALID_DISPOSITION - An exception handler returned an invalid disposition to the exception "
     "dispatcher. Programmers using a high-level language such as C should never encounter this exception.",
     true},
    {0xC000008C,
     "EXCEPTION_ARRAY_BOUNDS_EXCEEDED - The thread tried to access an array element that is out of bounds "
     "and the underlying hardware supports bounds checking.",
     false},
    {0xC000008D,
     "EXCEPTION_FLT_DENORMAL_OPERAND - One of the operands in a floating-point operation is denormal. A "
     "denormal value is one that is too small to represent as a standard floating-point value.",
     false},
    {0xC000008E,
     "EXCEPTION_FLT_DIVIDE_BY_ZERO - The thread tried to divide a floating-point value by a floating-point "
     "divisor of zero.",
     false},
    {0xC000008F,
     "EXCEPTION_FLT_INEXACT_RESULT - The result of a floating-point operation cannot be represented exactly "
     "as a decimal fraction.",
     false},
    {0xC0000090,
     "EXCEPTION_FLT_INVALID_OPERATION - This exception represents any floating-point exception not included "
     "in this list.",
     false},
    {0xC0000091,
     "EXCEPTION_FLT_OVERFLOW - The exponent of a floating-point operation is greater than the magnitude "
     "allowed by the corresponding type.",
     false},
    {0xC0000092,
     "EXCEPTION_FLT_STACK_CHECK - The stack overflowed or underflowed as the result of a floating-point "
     "operation.",
     false},
    {0xC0000093,
     "EXCEPTION_FLT_UNDERFLOW - The exponent of a floating-point operation is less than the magnitude "
     "allowed by the corresponding type.",
     false},
    {0xC0000094,
     "EXCEPTION_INT_DIVIDE_BY_ZERO - The thread tried to divide an integer value by an integer divisor of "
     "zero.",
     false},
    {0xC0000095,
     "EXCEPTION_INT_OVERFLOW - The result of an integer operation caused a carry out of the most significant "
     "bit of the result.",
     false},
    {0xC0000096,
     "EXCEPTION_PRIV_INSTRUCTION - The thread tried to execute an instruction whose operation is not allowed "
     "in the current machine mode.",
     true},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW - The thread used up its stack.", true},
};

// --- Building the text without allocating (usable in a signal handler) ---------------------------

class ReportText {
  public:
    void Clear() { fLength = 0; }
    // The cast to unsigned char matters where plain char is signed: byte 0xE9 must become the unit
    // 0x00E9, and without the cast it would be sign-extended to 0xFFE9.
    ReportText& Ascii(const char* aText) {
        while (*aText != 0 && fLength < kCapacity) fBuffer[fLength++] = static_cast<unsigned char>(*aText++);
        return *this;
    }
    ReportText& Text(std::u16string_view aText) {
        for (char16_t c : aText)
            if (fLength < kCapacity) fBuffer[fLength++] = c;
        return *this;
    }
    // Prints exactly aDigits digits, highest first, and drops anything above them: Hex(0x1A2B, 8)
    // gives $00001A2B, while Hex(0x12345, 4) gives $2345. Callers therefore choose the width by
    // the size of the field.
    ReportText& Hex(uint64_t aValue, int aDigits) {
        Ascii("$");
        for (int i = aDigits - 1; i >= 0; --i) Char("0123456789ABCDEF"[(aValue >> (4 * i)) & 15]);
        return *this;
    }
    // Collects digits from the lowest up and then emits them backwards, padding with zeros up to
    // aMinDigits: Dec(45, 3) gives 045 and Dec(-5, 2) gives -05. The do loop makes zero print as
    // one digit. aMinDigits must not exceed the 24 places of the local array.
    ReportText& Dec(int64_t aValue, int aMinDigits = 1) {
        char digits[24];
        int n = 0;
        // Negating the smallest int64_t directly would overflow. Adding 1 first keeps the negation
        // in range, and the missing 1 is put back in unsigned arithmetic: for -5 this is -(-4) =
        // 4, then 5.
        uint64_t v = aValue < 0 ? static_cast<uint64_t>(-(aValue + 1)) + 1 : static_cast<uint64_t>(aValue);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 || n < aMinDigits);
        if (aValue < 0) Char('-');
        while (n > 0) Char(digits[--n]);
        return *this;
    }
    ReportText& Char(char aChar) {
        if (fLength < kCapacity) fBuffer[fLength++] = static_cast<unsigned char>(aChar);
        return *this;
    }
    ReportText& Line() { return Ascii("\r\n"); }
    ReportText& Repeat(char aChar, int aCount) {
        while (aCount-- > 0) Char(aChar);
        return *this;
    }
    const char16_t* Data() const { return fBuffer; }
    std::size_t Length() const { return fLength; }

  private:
    // Counted in UTF-16 units, not bytes. Every append checks it, so text that does not fit is
    // dropped, and an overlong report is written cut short rather than failing.
    static constexpr std::size_t kCapacity = 65536;
    char16_t fBuffer[kCapacity];
    std::size_t fLength = 0;
};
// One static buffer shared by all reports; touch it only while holding the gate. It takes 65536 *
// 2 = 131072 bytes, twice the size of gAlternateStack, so it cannot become a local of the handler.
ReportText gText;

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

void SleepMs(long aMs) {
    timespec ts{aMs / 1000, (aMs % 1000) * 1000000};
    // nanosleep stores the unslept remainder back into ts when a signal interrupts it, so the loop
    // goes on with what is left instead of starting the full wait again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Serialises whole reports; false when this thread already holds it (a fault while reporting) or it
// stayed taken for about two seconds.
bool EnterGate() {
    const int self = ThreadId();
    for (int i = 0; i < 2000; ++i) {
        // Reset on every round, because a failed compare_exchange_strong overwrites it with the
        // current holder's id. That same side effect supplies the value for the test against self
        // below.
        int expected = 0;
        if (gGate.compare_exchange_strong(expected, self)) return true;
        // Waiting here could never succeed: the holder is this very thread, interrupted in the
        // middle of a report, and it cannot release the gate until this call returns.
        if (expected == self) return false;
        SleepMs(1);
    }
    return false;
}
// Stores 0 without checking the holder, so call it only after EnterGate has returned true;
// otherwise it would free a gate that another thread holds.
void LeaveGate() { gGate.store(0); }

// Date and time from seconds since 1970 (with the hook's UTC offset), without the C library's time zone
// code: days to civil date.
void CivilTime(int64_t aSeconds, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMinute, int& aSecond) {
    int64_t days = aSeconds / 86400, rest = aSeconds % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative rest. For -1 second,
    // days is 0 and rest is -1; this turns them into day -1 and second 86399, which is 23:59:59 of
    // the day before.
    if (rest < 0) rest += 86400, --days;
    aHour = static_cast<int>(rest / 3600);
    aMinute = static_cast<int>(rest / 60 % 60);
    aSecond = static_cast<int>(rest % 60);
    // Moves day 0 from 1970-01-01 to March 1 of year 0. With years starting in March the leap day
    // is the last day of the year, so the month formula below needs no leap-year case.
    days += 719468;
    // Splits the days into 400-year cycles of 146097 days, rounding down for negative counts too.
    // Day 0 of 1970 is 719468 here, which gives era 4 and doe 135080.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // The year within the cycle, with leap days taken out before dividing by 365. For doe 135080
    // this is (135080 - 92 + 3 - 0) / 365 = 369, and doy below becomes 306.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. For doy 306 it is 1532 / 153 = 10, so the day is 306 - 306 +
    // 1 = 1 and the month is 10 - 9 = 1, January.
    const int64_t mp = (5 * doy + 2) / 153;
    aDay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    aMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year that began the calendar year before, so
    // they get 1 added: 369 + 1600 + 1 = 1970.
    aYear = static_cast<int>(yoe + era * 400 + (aMonth <= 2 ? 1 : 0));
}

// Folds only A to Z, independent of any locale, so "EAbort" equals "eabort" while accented letters
// must match exactly. That is enough for class names and the fixed English messages it is compared
// with.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Tries every start position that leaves room for aPart: with a text of 5 units and a part of 3, i
// runs from 0 to 2. An empty part is found in any text.
bool ContainsIgnoringCase(std::u16string_view aText, std::u16string_view aPart) {
    if (aPart.size() > aText.size()) return false;
    for (std::size_t i = 0; i + aPart.size() <= aText.size(); ++i)
        if (EqualsIgnoringCase(aText.substr(i, aPart.size()), aPart)) return true;
    return false;
}

bool MentionsPassword(std::u16string_view aText) { return krMentionsPassword(aText); }

// Replaces the whole text, not just the matching words, when a password is mentioned. Text that
// originates from clients, statements or exception messages should go into a report through here
// rather than through Text.
ReportText& SafeText(ReportText& aOut, std::u16string_view aText) {
    return MentionsPassword(aText) ? aOut.Text(krRedactedText) : aOut.Text(aText);
}

// Lines 1 and 2.
void BeginReport(ReportText& aOut, TkrExceptionHook& aHook) {
    // Printed until a report has been written successfully, not just attempted, since the flag is
    // set only after WriteReport returns true. If the first report fails to reach the file, the
    // next one carries the line again.
    if (!aHook.ExceptionLogged()) aOut.Ascii(" *** Server started *** ").Line();
    timespec now{}, tick{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_MONOTONIC, &tick);
    int y, mo, d, h, mi, s;
    CivilTime(now.tv_sec + gPrepared.utcOffset, y, mo, d, h, mi, s);
    // Milliseconds of the monotonic clock, which setting the system time does not move, so the
    // distance between two reports can be read from it. 12 s and 345678901 ns print as 12345.
    aOut.Ascii("Time: [").Dec(tick.tv_sec * 1000 + tick.tv_nsec / 1000000).Ascii("] ");
    aOut.Dec(y, 4).Char('-').Dec(mo, 2).Char('-').Dec(d, 2).Char(' ').Dec(h, 2).Char(':').Dec(mi, 2);
    aOut.Char(':').Dec(s, 2).Char('.').Dec(now.tv_nsec / 1000000, 3).Line();
}

// Lines 7 to 12 and the separator.
void MiddleOfReport(ReportText& aOut) {
    aOut.Text(std::u16string_view(gPrepared.fileInfo, gPrepared.fileInfoLength));
    aOut.Ascii("ThreadID: ").Dec(ThreadId()).Line();
    aOut.Ascii("ProcessID: ").Dec(getpid()).Line();
    // The number holds the major part above four decimal digits, and the minor part keeps its
    // leading zeros: 120045 prints as 12.0045.
    aOut.Ascii("Version: ").Dec(krVersionNumber / 10000).Char('.').Dec(krVersionNumber % 10000, 4).Line();
    aOut.Ascii(krPhysicalMemoryPossible() ? "AWE Enabled: True" : "AWE Enabled: False").Line();
    // Details of the work in progress are optional: without current hook information the whole
    // group is left out, and within it a field that is empty, or a session id of 0, gets no line.
    if (const TkrExceptionHookInfo* info = krCurrentHookInfo()) {
        if (!info->ehiClient.empty()) SafeText(aOut.Ascii("Client: "), info->ehiClient).Line();
        if (info->ehiSessionID != 0) aOut.Ascii("SessionID: ").Dec(info->ehiSessionID).Line();
        if (!info->ehiUserName.empty()) SafeText(aOut.Ascii("UserName: "), info->ehiUserName).Line();
        if (!info->ehiConnectedFrom.empty())
            SafeText(aOut.Ascii("Connected From: "), info->ehiConnectedFrom).Line();
        if (!info->ehiQuery.empty()) SafeText(aOut.Ascii("Query: "), info->ehiQuery).Line();
    }
    aOut.Repeat('-', 62).Line();
}

// The module range holding aAddress, or nullptr (a module loaded after the hook was created).
const ModuleRange* ModuleOf(uintptr_t aAddress) {
    for (int i = 0; i < gPrepared.moduleCount; ++i)
        if (aAddress >= gPrepared.modules[i].start && aAddress < gPrepared.modules[i].end)
            return &gPrepared.modules[i];
    return nullptr;
}

// Closes the report. aSetFatal must be true only for the report whose own SetFatal call succeeded,
// so that the banner marks the failure that suspended the server and not later ones.
void EndReport(ReportText& aOut, void* const* aFrames, int aFrameCount, bool aSetFatal) {
    if (aFrameCount > 0) {
        aOut.Ascii("Callstack (Raw):").Line();
        for (int i = 0; i < aFrameCount; ++i) {
            const auto address = reinterpret_cast<uintptr_t>(aFrames[i]);
            aOut.Ascii("  [").Hex(address, 16).Ascii("]");
            if (const ModuleRange* module = ModuleOf(address))
                aOut.Ascii(" ").Ascii(module->name).Ascii("+").Hex(address - module->base, 8);
            aOut.Line();
        }
    }
    aOut.Repeat('=', 62).Line().Line();
    if (aSetFatal) {
        aOut.Ascii(" *****************************************").Line();
        aOut.Ascii(" *** Fatal Exception Flag has been set ***").Line();
        aOut.Ascii(" *****************************************").Line().Line();
    }
}

// Rotation and append; a failed attempt waits a random 0 to 99 ms, at most 100 attempts.
bool WriteReport(const ReportText& aText) {
    // Seeded from the thread id so that two writers which collide tend to draw different waits and
    // do not keep meeting at the same moment.
    uint32_t seed = static_cast<uint32_t>(ThreadId()) * 2654435761u;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt > 0) {
            seed = seed * 1103515245u + 12345u;
            // Uses the upper 16 bits modulo 100: a seed of 0x002A0000 gives 42 ms. The first
            // attempt does not wait at all.
            SleepMs((seed >> 16) % 100);
        }
        struct stat st;
        // Only the size before this report counts, so a file may grow past the limit by the report
        // that crosses it; the move happens at the next one. A missing file makes stat fail and
        // skips the rotation.
        if (stat(gPrepared.paths[0], &st) == 0 &&
            static_cast<uint64_t>(st.st_size) > TkrExceptionHook::krRotationSize) {
            bool ok = true;
            // Goes from the oldest to the newest, so each name is vacated before the next file
            // moves into it: 3 to 4, 2 to 3, 1 to 2, 0 to 1. In ascending order the current file
            // would be carried along from name to name. ENOENT is accepted because the older files
            // need not exist yet.
            for (int i = 4; i >= 1; --i) {
                if (unlink(gPrepared.paths[i]) != 0 && errno != ENOENT) ok = false;
                if (rename(gPrepared.paths[i - 1], gPrepared.paths[i]) != 0 && errno != ENOENT) ok = false;
            }
            if (!ok) continue;
        }
        // After a rotation the name is free, so O_CREAT makes a new empty file. O_APPEND puts each
        // write at the current end, even if another process has extended the file meanwhile.
        const int fd = open(gPrepared.paths[0], O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // Zero start and length cover the whole file, including what is appended later. Such a
        // record lock works between processes; threads of this process are kept apart by the gate
        // instead.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK does not block. A lock held by another process fails at once and leads to the
        // random wait of the next attempt, so the number of attempts stays bounded.
        if (fcntl(fd, F_SETLK, &lock) != 0) {
            close(fd);
            continue;
        }
        bool ok = true;
        // write may accept only part of the data, so this advances by what was taken and repeats
        // until nothing is left. An interruption is retried; any other error, or a result of 0,
        // ends the loop and makes the attempt count as failed.
        auto put = [&](const void* aData, std::size_t aBytes) {
            const char* p = static_cast<const char*>(aData);
            while (ok && aBytes > 0) {
                const ssize_t n = write(fd, p, aBytes);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    ok = false;
                else
                    p += n, aBytes -= static_cast<std::size_t>(n);
            }
        };
        // Offset 0 at the end means the file is empty, so the byte order mark is written once,
        // before any text. Testing this under the lock keeps two processes from both seeing an
        // empty file and both writing the mark.
        if (lseek(fd, 0, SEEK_END) == 0) {
            const unsigned char bom[2] = {0xFF, 0xFE};
            put(bom, 2);
        }
        // UTF-16LE: the buffer's code units are little-endian on this machine.
        put(aText.Data(), aText.Length() * sizeof(char16_t));
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &lock);
        close(fd);
        if (ok) return true;
    }
    return false;
}

// Sets the fatal flag when it was not set; answers whether this call set it.
bool SetFatal() {
    bool expected = false;
    return krFatalException.compare_exchange_strong(expected, true);
}

// --- Signals ---------------------------------------------------------------------------------------

uint32_t CodeOfSignal(int aSignal, const siginfo_t* aInfo, const ucontext_t* aContext) {
    switch (aSignal) {
        case SIGSEGV: {
            const auto address = reinterpret_cast<uintptr_t>(aInfo->si_addr);
            const auto sp = static_cast<uintptr_t>(aContext->uc_mcontext.gregs[REG_RSP]);
            // Treats a fault within 64 KiB of the stack pointer, on either side, as a stack
            // overflow. A push 8 bytes below rsp qualifies, while a null pointer does not. Adding
            // 65536 on each side instead of subtracting the two avoids unsigned wraparound when
            // the address is the lower one.
            if (address != 0 && address + 65536 > sp && address < sp + 65536) return 0xC00000FD;
            return 0xC0000005;
        }
        case SIGBUS:
            return aInfo->si_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGILL:
            // The || binds tighter than the ?:, so either of the two privilege codes selects the
            // first result.
            return aInfo->si_code == ILL_PRVOPC || aInfo->si_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (aInfo->si_code) {
                case FPE_INTDIV:
                    return 0xC0000094;
                case FPE_INTOVF:
                    return 0xC0000095;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTSUB:
                    return 0xC000008C;
                default:
                    return 0xC0000090;
            }
        default:
            // This code has no row in kCodes, so an abort is reported with the bare code and does
            // not set the fatal flag.
            return 0x40000015;  // the process aborts itself
    }
}

void Registers(ReportText& aOut, const ucontext_t* aContext) {
    const greg_t* r = aContext->uc_mcontext.gregs;
    // One 64-bit slot packs the segment registers in 16-bit fields, with cs lowest, then gs, then
    // fs; the shifts below take them apart. Es and Ds have no slot in the context and are printed
    // as 0.
    const uint64_t csgsfs = static_cast<uint64_t>(r[REG_CSGSFS]);
    aOut.Ascii("  ContextRecord:").Line();
    aOut.Ascii("    ContextFlags: ").Hex(0x10007, 8).Line();
    aOut.Ascii("    SegGs: ").Hex((csgsfs >> 16) & 0xFFFF, 4).Line();
    aOut.Ascii("    SegFs: ").Hex((csgsfs >> 32) & 0xFFFF, 4).Line();
    aOut.Ascii("    SegEs: ").Hex(0, 4).Line();
    aOut.Ascii("    SegDs: ").Hex(0, 4).Line();
    const struct {
        const char* name;
        int reg;
    } integer[] = {{"    Rax: ", REG_RAX}, {"    Rbx: ", REG_RBX}, {"    Rcx: ", REG_RCX},
                   {"    Rdx: ", REG_RDX}, {"    Rsi: ", REG_RSI}, {"    Rdi: ", REG_RDI},
                   {"    R8:  ", REG_R8},  {"    R9:  ", REG_R9},  {"    R10: ", REG_R10},
                   {"    R11: ", REG_R11}, {"    R12: ", REG_R12}, {"    R13: ", REG_R13},
                   {"    R14: ", REG_R14}, {"    R15: ", REG_R15}};
    for (const auto& reg : integer) aOut.Ascii(reg.name).Hex(static_cast<uint64_t>(r[reg.reg]), 16).Line();
    aOut.Ascii("    Rbp: ").Hex(static_cast<uint64_t>(r[REG_RBP]), 16).Line();
    aOut.Ascii("    Rip: ").Hex(static_cast<uint64_t>(r[REG_RIP]), 16).Line();
    aOut.Ascii("    SegCs: ").Hex(csgsfs & 0xFFFF, 4).Line();
    aOut.Ascii("    EFlags: ").Hex(static_cast<uint64_t>(r[REG_EFL]) & 0xFFFFFFFF, 8).Line();
    aOut.Ascii("    Rsp: ").Hex(static_cast<uint64_t>(r[REG_RSP]), 16).Line();
    aOut.Ascii("    SegSs: ").Hex((csgsfs >> 48) & 0xFFFF, 4).Line();
}

// Builds the report while the faulting thread is stopped, then hands the signal on. When there is
// no hook, or the gate cannot be entered, the report is skipped, but restoring the previous action
// still happens, so a fault inside the reporting code ends the process instead of looping.
void SignalHandler(int aSignal, siginfo_t* aInfo, void* aContext) {
    const int savedErrno = errno;
    TkrExceptionHook* hook = gHook.load();
    if (hook != nullptr && EnterGate()) {
        const auto* context = static_cast<const ucontext_t*>(aContext);
        const uint32_t code = CodeOfSignal(aSignal, aInfo, context);
        const CodeText* known = nullptr;
        for (const CodeText& c : kCodes)
            if (c.code == code) known = &c;
        // Must be read before SetFatal on the next line. Otherwise the report that sets the flag
        // would also claim that the server had been suspended earlier.
        const bool wasFatal = krFatalException.load();
        const bool setFatal = known != nullptr && known->fatal && SetFatal();
        ReportText& out = gText;
        out.Clear();
        BeginReport(out, *hook);
        const uint64_t rip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
        out.Ascii("ExceptionInfo: ").Hex(reinterpret_cast<uint64_t>(aInfo), 16).Line();
        out.Ascii("  ExceptionRecord: ").Hex(reinterpret_cast<uint64_t>(aInfo), 16).Line();
        out.Ascii("    ExceptionCode: ").Hex(code, 8);
        if (known != nullptr) out.Ascii(" = ").Ascii(known->text);
        out.Line();
        out.Ascii("    ExceptionFlags: ").Hex(known != nullptr && known->fatal ? 1 : 0, 8).Line();
        out.Ascii("    ExceptionRecord: ").Hex(0, 16).Line();
        out.Ascii("    ExceptionAddress: ").Hex(rip, 16).Line();
        if (aSignal == SIGSEGV || aSignal == SIGBUS) {
            // Bit 1 of the x86 page-fault error code is set for a write, so an error value of 6
            // gives 1 for a write and 4 gives 0 for a read.
            const uint64_t write = (static_cast<uint64_t>(context->uc_mcontext.gregs[REG_ERR]) >> 1) & 1;
            out.Ascii("    ExceptionInformation[0]: ").Hex(write, 16).Line();
            out.Ascii("    ExceptionInformation[1]: ")
                .Hex(reinterpret_cast<uint64_t>(aInfo->si_addr), 16)
                .Line();
        }
        Registers(out, context);
        out.Ascii("Exception: nil!").Line();
        if (wasFatal) out.Ascii("Server suspended: true").Line();
        MiddleOfReport(out);
        void* frames[64];
        const int count = backtrace(frames, 64);
        EndReport(out, frames, count, setFatal);
        if (WriteReport(out)) krMarkExceptionLogged(*hook);
        LeaveGate();
    }
    // End the process as the signal would have without the hook.
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == aSignal) sigaction(aSignal, &gPrepared.previous[i], nullptr);
    errno = savedErrno;
    // A hardware fault needs no raise, because returning runs the faulting instruction again and
    // it now meets the restored action. A signal from kill or abort has no instruction to repeat.
    // The signal is blocked while its handler runs, so the raised copy is delivered once the
    // handler returns.
    if (aInfo->si_code <= 0 || aSignal == SIGABRT) raise(aSignal);  // sent, not a fault: send it again
}

// --- Preparation -------------------------------------------------------------------------------------

std::u16string UserName() {
    passwd pw{}, *result = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr)
        return os::Utf8ToUtf16(pw.pw_name);
    const char* user = std::getenv("USER");
    return user != nullptr ? os::Utf8ToUtf16(user) : std::u16string();
}

// An empty HOME counts as unset and leads to the user database; if that has no folder either,
// creating the hook fails. The full file name is kept here, so "srv.bin" gives "srv.bin_Logs",
// whereas the log files themselves use the stem "srv".
std::filesystem::path DefaultFolder(const std::filesystem::path& aProgram) {
    const char* home = std::getenv("HOME");
    std::string folder = home != nullptr ? home : "";
    if (folder.empty()) {
        passwd pw{}, *result = nullptr;
        char buffer[4096];
        if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr)
            folder = pw.pw_dir;
    }
    if (folder.empty())
        throw os::Exception(u"Could not set MyDocuments folder location. Windows said \"" +
                            os::SysErrorMessage(ENOENT) + u"\"");
    return std::filesystem::path(folder) / (aProgram.filename().string() + "_Logs");
}

// Keeps the last two decimal digits of a value that must not be negative: 7 gives 07 and 123 gives
// 23.
std::u16string TwoDigits(int aValue) {
    return std::u16string{static_cast<char16_t>(u'0' + aValue / 10 % 10),
                          static_cast<char16_t>(u'0' + aValue % 10)};
}

}  // namespace

// Friend of the hook class, which gives these functions its private file names, event and logged
// flag. The order is Prepare, Install, then any number of Log calls, then Uninstall.
struct TkrExceptionHookAccess {
    static void Prepare(TkrExceptionHook& aHook, const std::filesystem::path& aFolder) {
        const std::filesystem::path program = os::ProgramPath();
        const std::filesystem::path folder = aFolder.empty() ? DefaultFolder(program) : aFolder;
        std::filesystem::create_directories(folder);
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        gPrepared.utcOffset = local.tm_gmtoff;
        // Taken once, so all reports of this hook go to the same set of names however long the
        // process runs. A process started in a later minute begins a new set.
        const std::u16string stamp = os::Utf8ToUtf16(std::to_string(local.tm_year + 1900)) + u"-" +
                                     TwoDigits(local.tm_mon + 1) + u"-" + TwoDigits(local.tm_mday) + u"-" +
                                     TwoDigits(local.tm_hour) + u"-" + TwoDigits(local.tm_min);
        const std::u16string computer = os::ComputerName(), user = UserName();
        std::u16string suffix;
        if (!computer.empty()) suffix += u"_" + computer;
        if (!user.empty()) suffix += u"_" + user;
        const std::u16string mode = krExceptionHookModeName();
        const std::u16string extension = mode.empty() ? u".log" : u"_" + mode + u".log";
        const std::u16string base = os::Utf8ToUtf16(program.stem().string()) + stamp + u"Exception";
        for (int i = 0; i < 5; ++i) {
            const std::u16string index = i == 0 ? u"" : os::Utf8ToUtf16(std::to_string(i));
            // The index comes right after "Exception", before computer and user, and index 0 adds
            // nothing: computer HOST and user svc give "Exception_HOST_svc.log" and
            // "Exception1_HOST_svc.log".
            aHook.ehFileNames[i] = folder / os::Utf16ToUtf8(base + index + suffix + extension);
            const std::string path = aHook.ehFileNames[i].string();
            // The copy below includes the terminating zero, so 4095 bytes is the longest path that
            // fits into 4096. A longer one stops the hook from being created rather than being cut
            // to a different file name.
            if (path.size() >= kPathMax) throw os::Exception(u"Crash report path too long");
            std::memcpy(gPrepared.paths[i], path.c_str(), path.size() + 1);
        }
        // The file-information group; a failure drops the rest of the group silently.
        std::u16string info;
        // info grows line by line, so whatever was added before an exception remains and is still
        // reported. If the very first step throws, the computer and user lines are missing as
        // well.
        try {
            info += u"Filesize: " + os::Utf8ToUtf16(std::to_string(std::filesystem::file_size(program))) +
                    u"\r\n";
            struct stat st;
            if (stat(program.c_str(), &st) != 0) throw os::Exception(u"stat");
            tm t{};
            localtime_r(&st.st_mtime, &t);
            info += u"Filedate: " + os::Utf8ToUtf16(std::to_string(t.tm_year + 1900)) + u"-" +
                    TwoDigits(t.tm_mon + 1) + u"-" + TwoDigits(t.tm_mday) + u" " + TwoDigits(t.tm_hour) +
                    u":" + TwoDigits(t.tm_min) + u":" + TwoDigits(t.tm_sec) + u"\r\n";
            info += u"Computer: " + computer + u"\r\n";
            info += u"User: " + user + u"\r\n";
        } catch (...) {
        }
        // Cut to the array's 2048 units. The length is stored separately, so no terminator is
        // needed and a full array is valid.
        gPrepared.fileInfoLength = std::min(info.size(), std::size(gPrepared.fileInfo));
        std::memcpy(gPrepared.fileInfo, info.data(), gPrepared.fileInfoLength * sizeof(char16_t));
        // The executable segments of the modules loaded now, for the offsets in the call stacks.
        gPrepared.moduleCount = 0;
        dl_iterate_phdr(
            [](dl_phdr_info* aInfo, std::size_t, void*) -> int {
                // The loader reports the main program with an empty name, so its file name is
                // taken from the program path instead.
                const char* path =
                    aInfo->dlpi_name != nullptr && aInfo->dlpi_name[0] != 0 ? aInfo->dlpi_name : nullptr;
                std::string name = path != nullptr ? std::filesystem::path(path).filename().string()
                                                   : os::ProgramPath().filename().string();
                for (int h = 0; h < aInfo->dlpi_phnum && gPrepared.moduleCount < kModuleRanges; ++h) {
                    const ElfW(Phdr)& header = aInfo->dlpi_phdr[h];
                    // Return addresses lie in code, so only loaded segments with execute
                    // permission are kept.
                    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
                    ModuleRange& range = gPrepared.modules[gPrepared.moduleCount++];
                    range.base = aInfo->dlpi_addr;
                    range.start = aInfo->dlpi_addr + header.p_vaddr;
                    range.end = range.start + header.p_memsz;
                    const std::size_t length = std::min(name.size(), sizeof range.name - 1);
                    std::memcpy(range.name, name.data(), length);
                    range.name[length] = 0;
                }
                // A nonzero result would end the iteration; 0 goes on to the next module.
                return 0;
            },
            nullptr);
        // The first stack walk may load code; do it now rather than in a handler.
        void* frames[4];
        backtrace(frames, 4);
    }

    static void Install() {
        stack_t stack{};
        stack.ss_sp = gAlternateStack;
        stack.ss_size = sizeof gAlternateStack;
        sigaltstack(&stack, nullptr);
        // SA_SIGINFO delivers the fault address and registers that the report prints. The empty
        // mask leaves the other signals deliverable during the handler, so a different fault while
        // reporting enters it again, finds the gate held by its own thread and moves straight on
        // to the previous action.
        struct sigaction action {};
        action.sa_sigaction = SignalHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &gPrepared.previous[i]);
    }

    static void Uninstall() {
        for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &gPrepared.previous[i], nullptr);
    }

    // Filters first and takes the gate only for a report that will be written. Every early return
    // comes before SetFatal, so an exception that is skipped here does not suspend the server.
    static void Log(TkrExceptionHook& aHook, const std::exception& aException) {
        const auto* engine = dynamic_cast<const os::Exception*>(&aException);
        const std::u16string className = engine != nullptr ? os::Utf8ToUtf16(engine->ClassName())
                                                           : os::Utf8ToUtf16(typeid(aException).name());
        bool writeToLog = true;
        // The event runs before the ignore lists, so it also sees exceptions that are not logged
        // afterwards, and before the gate, so a slow event does not hold up other threads'
        // reports.
        if (aHook.ehExceptionEvent) aHook.ehExceptionEvent(&aException, nullptr, false, writeToLog);
        if (!writeToLog) return;
        for (std::u16string_view skipped :
             {u"EkrSharedMemoryDisconnected", u"EwbSkipLoad", u"EkrSqlSignalException", u"EDelayedCall"})
            if (EqualsIgnoringCase(className, skipped)) return;
        const bool wasFatal = krFatalException.load();
        if (engine != nullptr) {
            const std::u16string& message = engine->Message();
            // With the flag set, refused operations can raise the fatal text over and over.
            // Dropping those messages keeps the log to the failures that caused the state.
            // "Operation aborted" is skipped only together with the class EAbort.
            if (EqualsIgnoringCase(message, u"External exception 406D1388") ||
                (EqualsIgnoringCase(message, u"Operation aborted") &&
                 EqualsIgnoringCase(className, u"EAbort")) ||
                (wasFatal && ContainsIgnoringCase(message, kFatalText)))
                return;
        }
        if (!EnterGate()) return;
        // SetFatal stands last because it has an effect: it may run only when the exception is
        // fatal. If another thread sets the flag between the load above and this call, SetFatal
        // returns false and this report gets no banner.
        const bool setFatal = !wasFatal && krIsFatalException(aException) && SetFatal();
        ReportText& out = gText;
        out.Clear();
        BeginReport(out, aHook);
        out.Ascii("ExceptionInfo: nil").Line();
        out.Ascii("Exception: ").Text(className).Line();
        if (wasFatal) out.Ascii("Server suspended: true").Line();
        if (engine != nullptr) SafeText(out.Ascii("Message: "), engine->Message()).Line();
        MiddleOfReport(out);
        void* frames[64];
        const int count = backtrace(frames, 64);
        EndReport(out, frames, count, setFatal);
        if (WriteReport(out)) aHook.ehExceptionLogged.store(true);
        LeaveGate();
    }
};

// Claims gHook before any other work, so a second hook fails without touching the data of the
// first. If Prepare throws, the claim is given back and a later attempt can succeed.
TkrExceptionHook::TkrExceptionHook(const std::filesystem::path& aFolder) {
    TkrExceptionHook* expected = nullptr;
    if (!gHook.compare_exchange_strong(expected, this))
        throw os::Exception(u"The exception hook exists already");
    try {
        TkrExceptionHookAccess::Prepare(*this, aFolder);
    } catch (...) {
        gHook.store(nullptr);
        throw;
    }
    // Comes after Prepare because a signal may arrive as soon as the first handler is in place,
    // and the handler reads the prepared paths and modules.
    TkrExceptionHookAccess::Install();
    krHasExceptionHook.store(true);
}

TkrExceptionHook::~TkrExceptionHook() {
    krHasExceptionHook.store(false);
    TkrExceptionHookAccess::Uninstall();
    // EnterGate gives up after about two seconds, so it is repeated until a report in progress has
    // finished. That report still uses the hook object, for instance to mark it as logged.
    while (!EnterGate()) {
    }
    gHook.store(nullptr);
    LeaveGate();
}

void TkrExceptionHook::LogException(const std::exception& aException) {
    TkrExceptionHookAccess::Log(*this, aException);
}

void krMarkExceptionLogged(TkrExceptionHook& aHook) noexcept { aHook.ehExceptionLogged.store(true); }

TkrExceptionHook* krExceptionHook() { return gHook.load(); }

void krReportException(const std::exception& aException) {
    // Loads the pointer once, so the test and the call use the same value.
    if (TkrExceptionHook* hook = gHook.load()) hook->LogException(aException);
}

// An engine exception is judged by class name first. One whose name is not listed still goes on to
// the error-code test, so either criterion is enough. An exception that is neither an
// os::Exception nor an IkrException is not fatal.
bool krIsFatalException(const std::exception& aException) {
    if (const auto* engine = dynamic_cast<const os::Exception*>(&aException)) {
        const std::u16string name = os::Utf8ToUtf16(engine->ClassName());
        for (std::u16string_view fatal :
             {u"EOutOfMemory", u"EInvalidPointer", u"EAccessViolation", u"EPrivilege", u"EStackOverflow",
              u"EAssertionFailed", u"EAbstractError"})
            if (EqualsIgnoringCase(name, fatal)) return true;
    }
    if (const auto* coded = dynamic_cast<const IkrException*>(&aException))
        return coded->GetErrorCode() == 9218;
    return false;
}

}  // namespace kr
