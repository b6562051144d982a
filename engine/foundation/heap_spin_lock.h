#pragma once
// A lock for critical sections of a few instructions (inside the heaps, which cannot use locks that
// allocate, and the object registry): spins, then yields. Constant-initialised and trivially destructible.
#include <sched.h>

#include <atomic>

namespace kr::heap {

class TkrSpinLock {
  public:
    void lock() {
        for (int spins = 0; fLocked.exchange(true, std::memory_order_acquire);)
            while (fLocked.load(std::memory_order_relaxed)) {
                if (++spins > 64) sched_yield();
                __builtin_ia32_pause();
            }
    }
    void unlock() { fLocked.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> fLocked{false};
};

}  // namespace kr::heap
