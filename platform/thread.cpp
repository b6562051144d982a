#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace kr::os {

namespace {
// The calling thread's identifier once asked for, 0 before. Locks ask for it at every entry, so it is a plain
// word of the thread's static storage: no initialisation check and no call to find the thread's storage.
__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadId tCurrentThreadId = 0;
}  // namespace

ThreadId CurrentThreadId() noexcept {
    if (tCurrentThreadId == 0) [[unlikely]]
        tCurrentThreadId = static_cast<ThreadId>(gettid());
    return tCurrentThreadId;
}

void SetCurrentThreadName(std::u16string_view name) noexcept {
    try {
        std::string utf8 = Utf16ToUtf8(name);
        constexpr size_t kMaxNameBytes = 15;
        if (utf8.size() > kMaxNameBytes) {
            size_t cut = kMaxNameBytes;
            while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
                --cut;  // not mid-character
            utf8.resize(cut);
        }
        pthread_setname_np(pthread_self(), utf8.c_str());
    } catch (...) {
        // A name is only a debugging aid; out of memory here is not worth failing the caller.
    }
}

int PriorityToNice(int priority) noexcept {
    if (priority <= kThreadPriorityIdle) return 19;
    if (priority >= kThreadPriorityTimeCritical) return -20;
    return std::clamp(-5 * priority, -20, 19);
}

int NiceToPriority(int nice) noexcept {
    if (nice >= 19) return kThreadPriorityIdle;
    if (nice <= -20) return kThreadPriorityTimeCritical;
    return static_cast<int>(std::lround(-nice / 5.0));
}

namespace {

// Whether this process may set a thread's nice value down to `nice` (raise its priority to it).
bool MayRaiseTo(int nice) noexcept {
    if (geteuid() == 0) return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    return 20 - nice <= static_cast<long long>(limit.rlim_cur);
}

}  // namespace

bool SetThreadPriority(ThreadId thread, int priority) noexcept {
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (current == -1 && errno != 0) return false;
    const int target = PriorityToNice(priority);
    if (target == current) return true;
    if (target > current && !MayRaiseTo(current)) return false;  // could not be undone
    return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), target) == 0;
}

int GetThreadPriority(ThreadId thread) noexcept {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (nice == -1 && errno != 0) return kThreadPriorityNormal;
    return NiceToPriority(nice);
}

void Sleep(uint32_t ms) noexcept {
    if (ms == 0) {
        sched_yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Yield() noexcept { sched_yield(); }

Thread::Thread(std::function<void()> body, std::u16string_view name) { Start(std::move(body), name); }

Thread::~Thread() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // A thread that destroys its own Thread object cannot join itself; std::thread would end the
    // process, which is the right answer to that programming error.
}

Thread::Thread(Thread&& other) noexcept
    : thread_(std::move(other.thread_)), id_(other.id_), state_(std::move(other.state_)) {
    other.id_ = 0;
}

Thread& Thread::operator=(Thread&& other) {
    if (this != &other) {
        Join();
        thread_ = std::move(other.thread_);
        id_ = other.id_;
        state_ = std::move(other.state_);
        other.id_ = 0;
    }
    return *this;
}

void Thread::Start(std::function<void()> body, std::u16string_view name) {
    if (thread_.joinable()) RaiseOSError(EBUSY, u"Thread.Start: the thread is already running");
    auto state = std::make_unique<State>();
    Event started(true, false);
    ThreadId id = 0;
    try {
        thread_ = std::thread([shared = state.get(), run = std::move(body),
                               thread_name = std::u16string(name), &started, &id]() mutable {
            if (!thread_name.empty()) SetCurrentThreadName(thread_name);
            id = CurrentThreadId();
            started.Set();  // last touch of the starter's locals
            try {
                run();
            } catch (...) {
                shared->failure = std::current_exception();
            }
        });
    } catch (const std::system_error& e) {
        RaiseOSError(e.code().value(), u"Thread.Start");
    }
    started.WaitFor(INFINITE);
    id_ = id;
    state_ = std::move(state);
}

void Thread::Join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) RaiseOSError(EDEADLK, u"Thread.Join");
    thread_.join();
}

}  // namespace kr::os
