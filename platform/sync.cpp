#include "platform/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/exceptions.h"

namespace kr::os {

namespace {

// The end of a wait, fixed when the wait starts so that repeated waits (spurious wake-ups, lost races
// for an auto-reset event) never stretch the time-out.
class Deadline {
  public:
    explicit Deadline(uint32_t timeout_ms)
        : infinite_(timeout_ms == INFINITE),
          at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : timeout_ms)) {}

    // Waits on `cv` until `ready()` holds or the deadline passes; answers ready().
    template <class Ready>
    bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) const {
        if (infinite_) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_until(lock, at_, ready);
    }

  private:
    bool infinite_;
    std::chrono::steady_clock::time_point at_;
};

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");

void WaitOnAddress(const std::atomic<uint32_t>& word, uint32_t value) noexcept {
    // An interruption or a changed word ends the wait early; the caller looks at the word again.
    ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
              nullptr, 0);
}

void WakeOneOnAddress(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Mutex::LockContended() {
    for (uint32_t i = 0; i < spin_count_; ++i) {
        CpuRelax();
        if (mutex_.try_lock()) return;
    }
    mutex_.lock();
}

namespace detail {

// One thread inside WaitForAny. It registers with every event it waits on; Set on any of them marks it
// notified under the event's lock, so the waiter cannot go away meanwhile.
struct AnyWaiter {
    explicit AnyWaiter(std::span<Event* const> waited) : events(waited) {}
    ~AnyWaiter() {
        for (size_t i = 0; i < registered; ++i) {
            Event& event = *events[i];
            std::lock_guard guard(event.mutex_);
            // One entry per registration, so a list naming an event twice unregisters twice.
            auto it = std::find(event.any_waiters_.begin(), event.any_waiters_.end(), this);
            if (it != event.any_waiters_.end()) event.any_waiters_.erase(it);
        }
    }
    AnyWaiter(const AnyWaiter&) = delete;
    AnyWaiter& operator=(const AnyWaiter&) = delete;

    void Notify() {
        std::lock_guard guard(mutex);
        notified = true;
        cv.notify_one();
    }

    // Takes the first signalled event and answers its index, or kWaitAnyTimeout. While `registered`
    // is below the number of events, also registers with each event tested, so that no Set after the
    // test goes unnoticed.
    int Scan() {
        for (size_t i = 0; i < events.size(); ++i) {
            Event& event = *events[i];
            std::lock_guard guard(event.mutex_);
            if (event.ConsumeLocked()) return static_cast<int>(i);
            if (i == registered) {
                event.any_waiters_.push_back(this);
                ++registered;
            }
        }
        return kWaitAnyTimeout;
    }

    std::span<Event* const> events;
    size_t registered = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
};

}  // namespace detail

Event::Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), signaled_(initial_state) {}

Event::~Event() = default;

void Event::Set() {
    // Notifications go out under the lock: a waiter may destroy the event as soon as it sees it set.
    std::lock_guard guard(mutex_);
    signaled_ = true;
    for (detail::AnyWaiter* waiter : any_waiters_) waiter->Notify();
    if (manual_reset_) {
        changed_.notify_all();
    } else {
        changed_.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard guard(mutex_);
    signaled_ = false;
}

bool Event::IsSet() const {
    std::lock_guard guard(mutex_);
    return signaled_;
}

WaitResult Event::WaitFor(uint32_t timeout_ms) {
    try {
        std::unique_lock lock(mutex_);
        if (!ConsumeLocked()) {
            if (timeout_ms == 0) return wrTimeout;
            if (!Deadline(timeout_ms).Wait(changed_, lock, [this] { return signaled_; })) return wrTimeout;
            ConsumeLocked();
        }
        return wrSignaled;
    } catch (const std::system_error&) {
        return wrError;
    }
}

int WaitForAny(std::span<Event* const> events, uint32_t timeout_ms) {
    if (events.empty() || std::find(events.begin(), events.end(), nullptr) != events.end()) {
        RaiseOSError(EINVAL, u"WaitForAny");
    }
    const Deadline deadline(timeout_ms);
    detail::AnyWaiter waiter(events);
    for (;;) {
        const int index = waiter.Scan();
        if (index != kWaitAnyTimeout) return index;
        std::unique_lock lock(waiter.mutex);
        if (!deadline.Wait(waiter.cv, lock, [&waiter] { return waiter.notified; })) return kWaitAnyTimeout;
        waiter.notified = false;  // cleared before the next scan: a Set after it notifies again
    }
}

int WaitForAny(std::initializer_list<Event*> events, uint32_t timeout_ms) {
    return WaitForAny(std::span<Event* const>(events.begin(), events.size()), timeout_ms);
}

Semaphore::Semaphore(int32_t initial_count, int32_t maximum_count)
    : count_(initial_count), maximum_(maximum_count) {
    if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
        RaiseOSError(EINVAL, u"Semaphore");
    }
}

int32_t Semaphore::Release(int32_t release_count) {
    std::lock_guard guard(mutex_);
    if (release_count < 1) RaiseOSError(EINVAL, u"Semaphore.Release");
    if (release_count > maximum_ - count_) RaiseOSError(EOVERFLOW, u"Semaphore.Release");
    const int32_t previous = count_;
    count_ += release_count;
    if (release_count == 1) {
        available_.notify_one();
    } else {
        available_.notify_all();
    }
    return previous;
}

WaitResult Semaphore::WaitFor(uint32_t timeout_ms) {
    try {
        std::unique_lock lock(mutex_);
        if (count_ == 0) {
            if (timeout_ms == 0) return wrTimeout;
            if (!Deadline(timeout_ms).Wait(available_, lock, [this] { return count_ > 0; })) return wrTimeout;
        }
        --count_;
        return wrSignaled;
    } catch (const std::system_error&) {
        return wrError;
    }
}

int32_t Semaphore::Count() const {
    std::lock_guard guard(mutex_);
    return count_;
}

}  // namespace kr::os
