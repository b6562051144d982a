#pragma once
// The padlock: the engine's short mutual-exclusion lock (a re-entrant critical section). A thread may
// lock a padlock it already holds and must unlock it as often as it locked it.
#include <cstdint>

#include "engine/foundation/objects.h"
#include "platform/sync.h"

namespace kr {

class TkrPadlock : public TkrObject {
  public:
    // Spin count of padlocks created fast: a waiting thread spins this often before it sleeps.
    static constexpr uint32_t krFastLockSpinCount = 4000;

    explicit TkrPadlock(bool aFastLock = false) : plCritSect(aFastLock ? krFastLockSpinCount : 0) {}

    void Lock() { plCritSect.Lock(); }
    void Unlock() noexcept { plCritSect.Unlock(); }
    // Enters without waiting; true when entered (always for the thread that holds it).
    bool TryLock() noexcept { return plCritSect.TryLock(); }

    // For std::lock_guard and std::unique_lock.
    void lock() { Lock(); }
    void unlock() noexcept { Unlock(); }
    bool try_lock() noexcept { return TryLock(); }

    // For padlocks created on first use: when aPadlock is nullptr, creates one, locks it and stores it
    // by compare-and-swap; a thread that lost the race frees its own. Returns holding the padlock that
    // is in aPadlock, and answers it: while other threads may still be creating, the variable is only
    // touched atomically, so the caller unlocks through the answer rather than by reading it again.
    static TkrPadlock& CreateAndLock(TkrPadlock*& aPadlock, bool aFastLock);

    uint32_t SpinCount() const noexcept { return plCritSect.SpinCount(); }

  private:
    os::Mutex plCritSect;
};

}  // namespace kr
