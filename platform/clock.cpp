/*
 * Reads the system's monotonic clock once per call and scales that single reading to whole
 * milliseconds or to nanoseconds, so both results count from the same origin and no state is kept.
 */
#include "platform/clock.h"

#include <time.h>

namespace kr::os {

namespace {

inline timespec MonotonicNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock id on Linux
    return now;
}

}  // namespace

uint64_t TickCount64() noexcept {
    const timespec now = MonotonicNow();
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int64_t PerformanceCounter() noexcept {
    const timespec now = MonotonicNow();
    return static_cast<int64_t>(now.tv_sec) * PerformanceFrequency() + now.tv_nsec;
}

}  // namespace kr::os
