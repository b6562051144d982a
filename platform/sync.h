#pragma once
// Synchronisation primitives of the platform layer: a recursive mutex with a spin count, manual- and
// auto-reset events with timed waits and a wait for any of several events, and counting semaphores.
// All timed waits run on the monotonic clock; INFINITE waits without limit.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

namespace kr::os {

// Tells the processor that the thread is spinning on a lock word.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Sleeps while the 32-bit word holds value, until WakeOneOnAddress wakes it (it may also return early): the
// kernel's wait on a word, for a lock that spins on its own before it sleeps (std::atomic's wait spins and
// yields the processor first).
void WaitOnAddress(const std::atomic<uint32_t>& word, uint32_t value) noexcept;
// Wakes one thread that sleeps on word.
void WakeOneOnAddress(std::atomic<uint32_t>& word) noexcept;

// Time-out value that means "wait without limit".
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Outcome of a wait. Unscoped so that both `wrSignaled` and `WaitResult::wrSignaled` read naturally.
enum WaitResult : uint8_t { wrSignaled, wrTimeout, wrError };

// WaitForAny's answer when no event became signalled in time.
inline constexpr int kWaitAnyTimeout = -1;

// A recursive mutual-exclusion lock, like a critical section. A thread may lock it again while it holds
// it and must unlock it as often. With a spin count, Lock first retries TryLock that many times (with a
// processor pause between tries) before it blocks. Satisfies Lockable, so std::lock_guard works.
class Mutex {
  public:
    explicit Mutex(uint32_t spin_count = 0) noexcept : spin_count_(spin_count) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() {
        if (!mutex_.try_lock()) LockContended();
    }
    bool TryLock() noexcept { return mutex_.try_lock(); }
    void Unlock() noexcept { mutex_.unlock(); }

    uint32_t SpinCount() const noexcept { return spin_count_; }
    void SetSpinCount(uint32_t spin_count) noexcept { spin_count_ = spin_count; }

    void lock() { Lock(); }
    bool try_lock() noexcept { return TryLock(); }
    void unlock() noexcept { Unlock(); }

  private:
    void LockContended();

    std::recursive_mutex mutex_;
    uint32_t spin_count_;
};

namespace detail {
struct AnyWaiter;
}

// An event object. A manual-reset event stays signalled until Reset and releases every waiter; an
// auto-reset event releases exactly one waiter (a WaitFor or a WaitForAny) and clears itself as that
// waiter returns.
class Event {
  public:
    Event(bool manual_reset, bool initial_state);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits until the event is signalled or timeout_ms milliseconds have passed (0 only tests the
    // state, INFINITE waits without limit). A successful wait on an auto-reset event clears it.
    WaitResult WaitFor(uint32_t timeout_ms);

    bool ManualReset() const noexcept { return manual_reset_; }
    // Current state, for diagnostics and tests; it may change as soon as it is read.
    bool IsSet() const;

  private:
    friend struct detail::AnyWaiter;

    // Takes the signal when set (clearing an auto-reset event). Caller holds mutex_.
    bool ConsumeLocked() noexcept {
        if (!signaled_) return false;
        if (!manual_reset_) signaled_ = false;
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<detail::AnyWaiter*> any_waiters_;  // threads inside WaitForAny on this event
    const bool manual_reset_;
    bool signaled_;
};

// Waits until one of `events` is signalled and answers its index (the lowest index when several are),
// or kWaitAnyTimeout after timeout_ms milliseconds (0 only tests, INFINITE waits without limit). Only the
// event whose index is returned is consumed when it is auto-reset. Raises EOSError (EINVAL) for an
// empty list or a null entry.
int WaitForAny(std::span<Event* const> events, uint32_t timeout_ms);
int WaitForAny(std::initializer_list<Event*> events, uint32_t timeout_ms);

// A counting semaphore with a maximum count.
class Semaphore {
  public:
    // Raises EOSError (EINVAL) unless 0 <= initial_count <= maximum_count and maximum_count > 0.
    Semaphore(int32_t initial_count, int32_t maximum_count);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds release_count and answers the count before. Raises EOSError (EINVAL) for a count below 1 and
    // (EOVERFLOW) when the maximum would be exceeded; the count is then unchanged.
    int32_t Release(int32_t release_count = 1);
    // Waits until the count is above 0 and takes one, or times out (0 only tests, INFINITE no limit).
    WaitResult WaitFor(uint32_t timeout_ms);

    int32_t Count() const;
    int32_t MaximumCount() const noexcept { return maximum_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable available_;
    int32_t count_;
    const int32_t maximum_;
};

}  // namespace kr::os
