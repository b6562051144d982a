/*
 * Tests re-entry, failed entry from a second thread, and the race in which two threads create one
 * padlock.
 */
#include "engine/foundation/padlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace kr {
namespace {

TEST(Padlock, ReentrantAndTryLock) {
    TkrPadlock lock(true);
    EXPECT_EQ(lock.SpinCount(), 4000u);
    EXPECT_EQ(TkrPadlock(false).SpinCount(), 0u);
    lock.Lock();
    EXPECT_TRUE(lock.TryLock());  // the holder enters again
    // Starts as the opposite of the expected value, so the check fails if the thread stores
    // nothing.
    bool otherEntered = true;
    std::thread([&] { otherEntered = lock.TryLock(); }).join();
    EXPECT_FALSE(otherEntered);
    lock.Unlock();
    // Two entries need two unlocks before another thread can get in.
    lock.Unlock();
    std::thread([&] {
        otherEntered = lock.TryLock();
        if (otherEntered) lock.Unlock();
    }).join();
    EXPECT_TRUE(otherEntered);
}

TEST(Padlock, CreateAndLockLeavesOnePadlock) {
    for (int round = 0; round < 200; ++round) {
        TkrPadlock* shared = nullptr;
        std::atomic<int> inside{0}, overlaps{0};
        // Releases both threads together, to make them meet in the creation race.
        std::barrier start(2);
        TkrPadlock* heldBy[2] = {};
        auto body = [&](int aThread) {
            start.arrive_and_wait();
            // Unlocked through the answer: the other thread may still be swapping the variable.
            TkrPadlock& held = TkrPadlock::CreateAndLock(shared, true);
            heldBy[aThread] = &held;
            // fetch_add returns the count before it: 0 for a thread alone inside, 1 when the other
            // is there too.
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            inside.fetch_sub(1);
            held.Unlock();
        };
        std::thread a(body, 0), b(body, 1);
        a.join();
        b.join();
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(heldBy[0], shared);
        EXPECT_EQ(heldBy[1], shared);
        EXPECT_EQ(overlaps, 0);
        krFreeAndNil(shared);
    }
}

}  // namespace
}  // namespace kr
