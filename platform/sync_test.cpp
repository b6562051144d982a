/*
 * Exercises the mutex, event, semaphore and word-wait primitives, with real threads wherever
 * blocking or exclusion matters. Waits with a zero time-out probe state without blocking, while
 * sleeps give other threads time to block or to show a wake-up that should not have come. Waits
 * expected to succeed across threads mostly carry a 5000 ms bound, so that a lost wake-up ends as
 * a failed expectation instead of a hang. Elapsed times are taken from the steady clock, and
 * shared objects must outlive the threads that use them, so threads are joined before those
 * objects go.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/os_test_support.h"

namespace kr::os {
namespace {

using test_support::ExpectOSError;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t ElapsedMs(Clock::time_point since) {
    // The cast truncates: 49.9 ms counts as 49, so a lower bound of 50 fails for a wait that ends
    // even slightly early.
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(MutexTest, IsRecursiveAndExcludesOtherThreads) {
    Mutex mutex(4000);
    mutex.Lock();
    // The hold depth is now 2, so two unlocks are needed before another thread can get in.
    EXPECT_TRUE(mutex.TryLock());  // same thread again
    // Starts as true so that the check for false also proves that the thread ran and stored its
    // result.
    bool other_got_it = true;
    std::thread([&] { other_got_it = mutex.TryLock(); }).join();
    EXPECT_FALSE(other_got_it);
    mutex.Unlock();
    std::thread([&] { other_got_it = mutex.TryLock(); }).join();
    EXPECT_FALSE(other_got_it) << "still held once";
    mutex.Unlock();
    std::thread([&] {
        other_got_it = mutex.TryLock();
        // A recursive mutex belongs to the thread that locked it, so the unlock has to happen
        // here, before that thread ends and the mutex is destroyed.
        if (other_got_it) mutex.Unlock();
    }).join();
    EXPECT_TRUE(other_got_it);
}

TEST(MutexTest, SpinningAndBlockingLockersKeepCountsExact) {
    // Zero spins sends a contended Lock straight to blocking; 4000 lets it retry first. Both must
    // exclude equally well.
    for (uint32_t spin : {0u, 4000u}) {
        Mutex mutex(spin);
        // Deliberately not atomic: if two threads ever got in together, increments could be lost
        // and the sum would miss 4 * 20000 = 80000.
        int64_t counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    std::lock_guard guard(mutex);
                    ++counter;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(counter, 80000) << "spin " << spin;
    }
}

// Two zero-time waits in a row tell the kinds apart. An auto-reset event that starts set gives
// wrSignaled, then wrTimeout, because the first wait took the signal; a manual one gives
// wrSignaled twice.
TEST(EventTest, StateAfterWaitsByKindAndInitialState) {
    struct Case {
        bool manual, initial;
        WaitResult first, second;
    };
    const Case cases[] = {
        {true, true, wrSignaled, wrSignaled},  // manual stays set
        {false, true, wrSignaled, wrTimeout},  // auto clears on the wait that takes it
        {true, false, wrTimeout, wrTimeout},
        {false, false, wrTimeout, wrTimeout},
    };
    for (const Case& c : cases) {
        Event event(c.manual, c.initial);
        EXPECT_EQ(event.ManualReset(), c.manual);
        EXPECT_EQ(event.WaitFor(0), c.first) << c.manual << c.initial;
        EXPECT_EQ(event.WaitFor(0), c.second) << c.manual << c.initial;
        event.Set();
        EXPECT_EQ(event.WaitFor(0), wrSignaled);
        // After the successful wait only the manual event is still set, so the state equals the
        // kind. The Reset that follows brings both kinds to the same unsignalled end.
        EXPECT_EQ(event.IsSet(), c.manual);
        event.Reset();
        EXPECT_EQ(event.WaitFor(0), wrTimeout);
    }
}

TEST(EventTest, TimedWaitLastsAboutTheTimeout) {
    Event event(false, false);
    const auto start = Clock::now();
    EXPECT_EQ(event.WaitFor(50), wrTimeout);
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 50);
    // The upper bound is loose because a busy machine may resume the thread late; only the lower
    // bound is exact.
    EXPECT_LT(elapsed, 1000);
}

TEST(EventTest, SetFromAnotherThreadEndsAnInfiniteWait) {
    Event event(false, false);
    std::thread setter([&] {
        // The delay makes it likely that the main thread is already blocked. If Set came first,
        // the signal would stay until the wait took it, so the result is the same.
        std::this_thread::sleep_for(milliseconds(20));
        event.Set();
    });
    EXPECT_EQ(event.WaitFor(INFINITE), wrSignaled);
    setter.join();
    EXPECT_FALSE(event.IsSet());
}

// Starts `count` threads that each wait once on `event` (bounded) and count their successes.
struct Waiters {
    // The threads capture this, so the object must stay where it was built. The atomics are
    // declared after the vector but are initialised before this body runs, hence before a thread
    // can touch them.
    Waiters(Event& event, int count) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&event, this] {
                // Counted before the wait begins, so reaching count shows only that the threads
                // run, not that they are blocked; the pause at the end of the constructor covers
                // that gap.
                ++started;
                if (event.WaitFor(5000) == wrSignaled) ++woken;
            });
        }
        while (started < count) std::this_thread::yield();
        std::this_thread::sleep_for(milliseconds(50));  // let them block
    }
    ~Waiters() {
        // Declare a Waiters after its event: it is then destroyed first, and this join ends every
        // use of the event before the event goes.
        for (auto& thread : threads) thread.join();
    }
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    std::atomic<int> woken{0};
};

TEST(EventTest, AutoResetSetWakesExactlyOneWaiter) {
    Event event(false, false);
    Waiters waiters(event, 3);
    event.Set();
    // Leaves time for a second, wrongly released waiter to be counted before the check for exactly
    // one.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(waiters.woken, 1);
    EXPECT_FALSE(event.IsSet());
    // Each Set waits until the previous signal was taken. An auto-reset event holds one signal at
    // most, so two quick calls could merge into one and leave a waiter behind. The first pass
    // waits for woken to reach 2, the second for 3.
    for (int i = 0; i < 2; ++i) {
        event.Set();
        while (waiters.woken < 2 + i) std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(waiters.woken, 3);
}

TEST(EventTest, ManualResetSetWakesAllWaiters) {
    Event event(true, false);
    {
        // The inner scope ends by joining the waiters, so the state below is read after all three
        // have returned.
        Waiters waiters(event, 3);
        event.Set();
    }
    EXPECT_TRUE(event.IsSet());
}

TEST(EventTest, WaiterMayDestroyTheEventOnceSignalled) {
    // The overlap between Set and destruction depends on timing, so many rounds with a fresh event
    // give it many chances to occur.
    for (int round = 0; round < 200; ++round) {
        auto event = std::make_unique<Event>(false, false);
        // The setter gets its own copy of the pointer, because the unique_ptr is emptied while
        // that thread may still be running.
        Event* raw = event.get();
        std::thread setter([raw] { raw->Set(); });
        EXPECT_EQ(event->WaitFor(5000), wrSignaled);
        event.reset();  // Set may still be inside its notification; it must have finished touching it
        setter.join();
    }
}

// The first call takes index 1 and leaves the third event set, the second call then finds index 2,
// and the third call finds nothing.
TEST(WaitForAnyTest, AnswersLowestSignalledIndexAndConsumesOnlyThatEvent) {
    Event first(false, false), second(false, true), third(false, true);
    EXPECT_EQ(WaitForAny({&first, &second, &third}, 0), 1);
    EXPECT_FALSE(second.IsSet());
    EXPECT_TRUE(third.IsSet());
    EXPECT_EQ(WaitForAny({&first, &second, &third}, 0), 2);
    EXPECT_EQ(WaitForAny({&first, &second, &third}, 0), kWaitAnyTimeout);

    Event manual(true, true);
    EXPECT_EQ(WaitForAny({&first, &manual}, 0), 1);
    EXPECT_TRUE(manual.IsSet());
}

TEST(WaitForAnyTest, WakesOnSetFromAnotherThreadAndTimesOut) {
    Event die(true, false), items(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(30));
        items.Set();
    });
    EXPECT_EQ(WaitForAny({&die, &items}, 5000), 1);
    setter.join();
    EXPECT_FALSE(items.IsSet());

    const auto start = Clock::now();
    // Neither event is set now, since the wait above consumed items, so the call has to last the
    // full time-out.
    EXPECT_EQ(WaitForAny({&die, &items}, 50), kWaitAnyTimeout);
    EXPECT_GE(ElapsedMs(start), 50);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST(WaitForAnyTest, AutoResetSignalGoesToOneOfMixedWaiters) {
    // One plain waiter and one WaitForAny waiter share an auto-reset event; each Set releases one.
    Event shared(false, false), other(false, false);
    std::atomic<int> woken{0};
    std::thread plain([&] {
        if (shared.WaitFor(5000) == wrSignaled) ++woken;
    });
    std::thread any([&] {
        // The shared event has index 1 here; a time-out answers -1 and is not counted.
        if (WaitForAny({&other, &shared}, 5000) == 1) ++woken;
    });
    std::this_thread::sleep_for(milliseconds(50));
    // Either waiter may win this signal. The test requires only that one of them does, and the
    // second Set releases the other.
    shared.Set();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(woken, 1);
    shared.Set();
    plain.join();
    any.join();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(shared.IsSet());
}

TEST(WaitForAnyTest, SameEventTwiceAndBadArguments) {
    Event event(false, false);
    // The non-zero time-out makes the call really wait with the same event listed twice, before it
    // gives up.
    EXPECT_EQ(WaitForAny({&event, &event}, 10), kWaitAnyTimeout);
    event.Set();  // must not reach the finished waiter's registration
    EXPECT_EQ(WaitForAny({&event, &event}, 0), 0);

    // The typed empty span selects the span overload; the null entry below goes through the
    // initializer_list one.
    ExpectOSError(EINVAL, [] { WaitForAny(std::span<Event* const>{}, 0); });
    ExpectOSError(EINVAL, [&] { WaitForAny({&event, nullptr}, 0); });
}

// A wait on a word that no longer holds the value returns at once; a sleeper stays asleep while the word
// holds it and wakes when it changed and a wake-up came.
TEST(WaitOnAddressTest, SleepsWhileTheWordHoldsTheValue) {
    std::atomic<uint32_t> word{1};
    WaitOnAddress(word, 0);  // returns: the word holds 1
    std::atomic<bool> woken{false};
    std::thread sleeper([&] {
        while (word.load() == 1) WaitOnAddress(word, 1);
        woken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WakeOneOnAddress(word);  // the word still holds 1: the sleeper sleeps again
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woken.load());
    // The store must come before the wake-up. The other way round, the sleeper could wake, still
    // read 1 and sleep again with no further wake-up to come.
    word = 2;
    WakeOneOnAddress(word);
    sleeper.join();
    EXPECT_TRUE(woken.load());
}

TEST(SemaphoreTest, CountsReleasesAndWaits) {
    // The count runs 1, 0 after the wait, 2 after Release(2), then 3 at the maximum. Release
    // answers the count before it adds, hence 0 and then 2.
    Semaphore semaphore(1, 3);
    EXPECT_EQ(semaphore.MaximumCount(), 3);
    EXPECT_EQ(semaphore.WaitFor(0), wrSignaled);
    EXPECT_EQ(semaphore.WaitFor(0), wrTimeout);
    EXPECT_EQ(semaphore.Release(2), 0);
    EXPECT_EQ(semaphore.Release(), 2);
    EXPECT_EQ(semaphore.Count(), 3);
    ExpectOSError(EOVERFLOW, [&] { semaphore.Release(); });
    EXPECT_EQ(semaphore.Count(), 3) << "a refused release changes nothing";
    ExpectOSError(EINVAL, [&] { semaphore.Release(0); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(semaphore.WaitFor(0), wrSignaled);
    EXPECT_EQ(semaphore.Count(), 0);
}

TEST(SemaphoreTest, ReleaseWakesBlockedWaiterAndTimedWaitExpires) {
    Semaphore semaphore(0, 1);
    const auto start = Clock::now();
    EXPECT_EQ(semaphore.WaitFor(50), wrTimeout);
    EXPECT_GE(ElapsedMs(start), 50);
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(20));
        semaphore.Release();
    });
    EXPECT_EQ(semaphore.WaitFor(INFINITE), wrSignaled);
    releaser.join();
    // The waiter took the one unit that was released, so nothing is left over.
    EXPECT_EQ(semaphore.Count(), 0);
}

TEST(SemaphoreTest, InvalidCountsAreRefused) {
    // Each case breaks one rule: initial above maximum, negative initial, and a maximum of zero.
    ExpectOSError(EINVAL, [] { Semaphore(2, 1); });
    ExpectOSError(EINVAL, [] { Semaphore(-1, 1); });
    ExpectOSError(EINVAL, [] { Semaphore(0, 0); });
}

}  // namespace
}  // namespace kr::os
