#pragma once
// Monotonic clocks: the millisecond tick count used for deadlines and log times, and a high-resolution
// counter for timing. Neither follows changes of the wall-clock time.
#include <cstdint>

namespace kr::os {

// Milliseconds since an arbitrary fixed point (boot), from the monotonic clock; never goes backwards.
uint64_t TickCount64() noexcept;
// The low 32 bits of TickCount64; wraps after about 49.7 days.
inline uint32_t TickCount() noexcept { return static_cast<uint32_t>(TickCount64()); }

// A high-resolution monotonic counter and the number of its units per second, for measuring intervals.
int64_t PerformanceCounter() noexcept;
inline constexpr int64_t PerformanceFrequency() noexcept { return 1000000000; }

}  // namespace kr::os
