#pragma once
// Who waits for whom: the process-wide graph of lock waits between sessions, across every table lock
// container. Each waiting lock request is one wait of its session, with the sessions whose locks are in
// its way (its blockers). A session waits for a blocker when any of its waits names it. A wait that is
// about to begin closes a cycle when one of its blockers waits, directly or through other sessions, for
// the wait's own session (a session blocked by itself is a cycle of one): nobody in it can move again.
//
// Sessions are identities only (never dereferenced). The graph's padlock is a leaf: containers update
// their waits while holding their own gate, and the graph never calls out.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/foundation/padlock.h"

namespace kr {

class TkrLockWaitGraph;

// One wait of a session; embedded in a waiting lock request, entered and left by its container.
class TkrLockWait {
  public:
    TkrLockWait() = default;
    TkrLockWait(const TkrLockWait&) = delete;
    TkrLockWait& operator=(const TkrLockWait&) = delete;

    bool Entered() const noexcept { return lwEntered; }

  private:
    friend class TkrLockWaitGraph;
    const void* lwSession = nullptr;
    std::vector<const void*> lwBlockers;
    TkrLockWait* lwPrevOfSession = nullptr;
    TkrLockWait* lwNextOfSession = nullptr;
    bool lwEntered = false;
};

class TkrLockWaitGraph {
  public:
    // The graph every lock container of the process shares.
    static TkrLockWaitGraph& Process();

    // Enters aWait as a wait of aSession (once; later calls keep the session) and makes aBlockers its
    // blockers (taken over by swapping; duplicates allowed). With aCheck, answers the blocker through
    // which the wait closes a cycle, or nullptr; the wait stays entered either way.
    const void* Update(TkrLockWait& aWait, const void* aSession, std::vector<const void*>& aBlockers,
                       bool aCheck);
    // Takes aWait out of the graph (nothing when it is not entered).
    void Leave(TkrLockWait& aWait);

    // Sessions that wait at present (diagnostics and tests).
    int32_t WaitingSessionCount();

  private:
    const void* FindCycle(const TkrLockWait& aWait);

    TkrPadlock lwgLock{true};
    // The first wait of every waiting session.
    std::unordered_map<const void*, TkrLockWait*> lwgWaitsBySession;
};

}  // namespace kr
