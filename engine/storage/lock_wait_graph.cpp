#include "engine/storage/lock_wait_graph.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "engine/foundation/assertions.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsrLockWaitGraph";
}

TkrLockWaitGraph& TkrLockWaitGraph::Process() {
    static TkrLockWaitGraph graph;
    return graph;
}

const void* TkrLockWaitGraph::Update(TkrLockWait& aWait, const void* aSession,
                                     std::vector<const void*>& aBlockers, bool aCheck) {
    std::lock_guard guard(lwgLock);
    if (!aWait.lwEntered) {
        if (aSession == nullptr) krAssertionFailure(kUnit, __LINE__);
        aWait.lwSession = aSession;
        // A session's waits form a list headed in the map; the new wait goes first.
        TkrLockWait*& first = lwgWaitsBySession[aSession];
        aWait.lwPrevOfSession = nullptr;
        aWait.lwNextOfSession = first;
        if (first != nullptr) first->lwPrevOfSession = &aWait;
        first = &aWait;
        aWait.lwEntered = true;
    }
    aWait.lwBlockers.swap(aBlockers);
    return aCheck ? FindCycle(aWait) : nullptr;
}

void TkrLockWaitGraph::Leave(TkrLockWait& aWait) {
    std::lock_guard guard(lwgLock);
    if (!aWait.lwEntered) return;
    if (aWait.lwNextOfSession != nullptr) aWait.lwNextOfSession->lwPrevOfSession = aWait.lwPrevOfSession;
    if (aWait.lwPrevOfSession != nullptr) {
        aWait.lwPrevOfSession->lwNextOfSession = aWait.lwNextOfSession;
    } else {
        auto it = lwgWaitsBySession.find(aWait.lwSession);
        if (it == lwgWaitsBySession.end() || it->second != &aWait) krAssertionFailure(kUnit, __LINE__);
        if (aWait.lwNextOfSession != nullptr)
            it->second = aWait.lwNextOfSession;
        else
            lwgWaitsBySession.erase(it);
    }
    aWait.lwPrevOfSession = aWait.lwNextOfSession = nullptr;
    aWait.lwBlockers.clear();
    aWait.lwEntered = false;
}

int32_t TkrLockWaitGraph::WaitingSessionCount() {
    std::lock_guard guard(lwgLock);
    return static_cast<int32_t>(lwgWaitsBySession.size());
}

// Depth-first over sessions from the wait's blockers; each step follows every wait of a session to its
// blockers. Every item remembers the blocker it started from, which is the answer when the walk reaches
// the wait's own session.
const void* TkrLockWaitGraph::FindCycle(const TkrLockWait& aWait) {
    struct Step {
        const void* session;
        const void* root;
    };
    std::vector<Step> stack;
    stack.reserve(aWait.lwBlockers.size() + 8);
    for (const void* blocker : aWait.lwBlockers) stack.push_back({blocker, blocker});
    std::unordered_set<const void*> visited;
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        if (step.session == aWait.lwSession) return step.root;
        if (!visited.insert(step.session).second) continue;
        auto it = lwgWaitsBySession.find(step.session);
        if (it == lwgWaitsBySession.end()) continue;  // not waiting: it can still release
        for (const TkrLockWait* wait = it->second; wait != nullptr; wait = wait->lwNextOfSession)
            for (const void* blocker : wait->lwBlockers) stack.push_back({blocker, step.root});
    }
    return nullptr;
}

}  // namespace kr
