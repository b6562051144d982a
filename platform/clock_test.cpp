/*
 * Checks the millisecond tick and the high-resolution counter against a real sleep, against each
 * other and against their own earlier readings.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kr::os {
namespace {

TEST(ClockTest, TickCountAdvancesWithSleepAndAgreesWithCounter) {
    const uint64_t tick_before = TickCount64();
    const int64_t counter_before = PerformanceCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t ticks = TickCount64() - tick_before;
    const int64_t counted_ms = (PerformanceCounter() - counter_before) * 1000 / PerformanceFrequency();
    EXPECT_GE(ticks, 29u);  // the tick truncates to whole milliseconds at both ends
    // The upper bound is loose because a sleep may overrun on a busy machine.
    EXPECT_LT(ticks, 1000u);
    EXPECT_GE(counted_ms, 30);
    // Truncation and the short gaps between the paired reads account for the small difference
    // allowed here.
    EXPECT_LE(counted_ms - static_cast<int64_t>(ticks), 2);
}

TEST(ClockTest, TickCountIsTheLowHalfOfTickCount64) {
    const uint64_t before = TickCount64();
    // The 32-bit reading lies between two 64-bit ones, so its distance from the first cannot
    // exceed theirs.
    const uint32_t low = TickCount();
    const uint64_t after = TickCount64();
    // Unsigned differences keep this right across a wrap of the low half.
    EXPECT_LE(low - static_cast<uint32_t>(before), static_cast<uint32_t>(after - before));
}

TEST(ClockTest, NeverGoesBackwards) {
    uint64_t last = TickCount64();
    int64_t last_counter = PerformanceCounter();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = TickCount64();
        const int64_t counter = PerformanceCounter();
        // Back-to-back readings may be equal, so only a decrease fails.
        ASSERT_GE(now, last);
        ASSERT_GE(counter, last_counter);
        last = now;
        last_counter = counter;
    }
}

}  // namespace
}  // namespace kr::os
