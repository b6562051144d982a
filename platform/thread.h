#pragma once
// A thin thread wrapper over std::thread: starts a body, names the thread, knows its kernel thread id and
// sets a best-effort scheduling priority. A Thread is always joined (by Join or by its destructor); it
// is never detached.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace kr::os {

// Kernel thread id (gettid), as shown by ps and debuggers.
using ThreadId = int32_t;

// Thread priorities in the range of the original platform: -15 idle, -2 lowest, -1 below normal,
// 0 normal, 1 above normal, 2 highest, 15 time critical.
inline constexpr int kThreadPriorityIdle = -15;
inline constexpr int kThreadPriorityLowest = -2;
inline constexpr int kThreadPriorityBelowNormal = -1;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr int kThreadPriorityTimeCritical = 15;

ThreadId CurrentThreadId() noexcept;

// Names the calling thread; the name is cut to 15 bytes (at a character boundary), the kernel's limit.
void SetCurrentThreadName(std::u16string_view name) noexcept;

// Maps a priority (-15..15, clamped) to the thread's nice value. Best effort: answers false when the
// system refuses. A lowering is made only when the thread could be raised back to its present priority
// afterwards, so that a temporary reduction never becomes permanent.
bool SetThreadPriority(ThreadId thread, int priority) noexcept;
// The thread's priority mapped back from its nice value (0 when it cannot be read).
int GetThreadPriority(ThreadId thread) noexcept;
// Pure mappings, exposed for tests and diagnostics.
int PriorityToNice(int priority) noexcept;
int NiceToPriority(int nice) noexcept;

// Suspends the calling thread for ms milliseconds (0 gives up the rest of the time slice).
void Sleep(uint32_t ms) noexcept;
void Yield() noexcept;

class Thread {
  public:
    Thread() noexcept = default;
    // Starts at once; see Start.
    explicit Thread(std::function<void()> body, std::u16string_view name = {});
    // Joins.
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other);  // joins the thread this one held
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts a thread running `body`, named `name`, and returns once the new thread's id is known. An
    // exception that leaves `body` is kept (see Failure) instead of ending the process. Raises EOSError
    // when this object already has a thread or the thread cannot be created.
    void Start(std::function<void()> body, std::u16string_view name = {});
    bool Joinable() const noexcept { return thread_.joinable(); }
    // Waits for the thread to end. Does nothing when there is no thread; raises EOSError (EDEADLK) when
    // called from the thread itself.
    void Join();
    // Kernel id of the thread (0 before Start); stays readable after the thread ended.
    ThreadId Id() const noexcept { return id_; }
    bool SetPriority(int priority) noexcept { return id_ != 0 && SetThreadPriority(id_, priority); }
    // The exception that ended the body, once joined; null when the body returned normally.
    std::exception_ptr Failure() const noexcept { return state_ ? state_->failure : nullptr; }

  private:
    // What the running thread writes; on the heap so that moving the Thread object is safe.
    struct State {
        std::exception_ptr failure;
    };

    std::thread thread_;
    ThreadId id_ = 0;
    std::unique_ptr<State> state_;
};

}  // namespace kr::os
