/*
 * Decides, records and releases the locks that cursors hold on one container's content: a counted
 * write lock, counted read locks, record locks by number, and the transaction that owns the
 * content. Each public method works under tlcGate, while the Decide, Drop, CollectBlockers and
 * LocksChanged helpers expect the caller to hold it already. A request that is refused but may
 * wait joins a FIFO of TkrWaitingLockRequest objects and the process-wide wait graph, then sleeps
 * on its event. Whoever changes the locks runs LocksChanged, which decides for the sleepers,
 * records their grants and wakes them. The read and record lists must stay sorted, since lookups
 * are binary searches.
 */
#include "engine/storage/table_lock_container.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/lock_failure_reason.h"
#include "engine/storage/storage_transaction.h"
#include "platform/format.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krsrTableLocks";

// std::less gives a total order even for pointers to unrelated objects, which the built-in < does
// not promise. The sorted read lock list and its binary search depend on that.
bool CursorBefore(const TkrLockingCursor* aLeft, const TkrLockingCursor* aRight) noexcept {
    return std::less<const TkrLockingCursor*>{}(aLeft, aRight);
}

// Graph keys are made from a TkrLockingSession pointer and nothing else, because RequestLock casts
// a key from the graph straight back to that type. The address of another base of the same object
// could differ.
const void* SessionKey(const TkrLockingSession* aSession) noexcept { return aSession; }

// Adds a session once (the lists stay short: the sessions in one request's way).
void AddBlocker(std::vector<const void*>& aBlockers, const TkrLockingSession* aSession) {
    // A cursor without a session still blocks the request, but nobody can be named for it, so no
    // cycle can be found through it.
    if (aSession == nullptr) return;
    const void* key = SessionKey(aSession);
    if (std::find(aBlockers.begin(), aBlockers.end(), key) == aBlockers.end()) aBlockers.push_back(key);
}

// Reports the cursor as an object when its dynamic type is also a TkrObject, otherwise as a bare
// address. A null cursor takes the second way and is written as a null address.
void AddCursorValue(IkrExceptionDataContainer& aContainer, const TkrLockingCursor* aCursor) {
    if (const auto* object = dynamic_cast<const TkrObject*>(aCursor))
        aContainer.AddValue(u"Cursor", object);
    else
        aContainer.AddValue(u"Cursor", static_cast<const void*>(aCursor));
}

std::u16string IndexName(std::size_t aIndex) {
    std::u16string name(u"[");
    name += os::IntToStr(static_cast<int64_t>(aIndex));
    name += u']';
    return name;
}

}  // namespace

uint32_t krLockDeadlockErrorCode(TkrLockResult aResult) noexcept {
    return aResult == lrConflictDeadlock ? uint32_t{DBIERR_DEADLOCK} : 0;
}

// The enum value is the index, so the names must stay in the enum's order. A value past the end
// gives an empty view.
std::u16string_view krLockRequestTypeName(TkrLockRequestType aType) noexcept {
    static constexpr std::u16string_view kNames[] = {u"lrtRecordLock", u"lrtReadLock", u"lrtWriteLock"};
    return aType < std::size(kNames) ? kNames[aType] : std::u16string_view();
}

// Indexed by the enum value like the request type names: a new result needs its name at the same
// position, or every later name shifts.
std::u16string_view krLockResultName(TkrLockResult aResult) noexcept {
    static constexpr std::u16string_view kNames[] = {
        u"lrGrantedNew",
        u"lrGrantedExisting",
        u"lrConflictUnknown",
        u"lrConflictCursorWriteLock",
        u"lrConflictCursorReadLockSingle",
        u"lrConflictCursorReadLockMultiple",
        u"lrConflictCursorRecordLockSingle",
        u"lrConflictCursorRecordLockMultiple",
        u"lrConflictTransaction",
        u"lrConflictDeadlock",
    };
    return aResult < std::size(kNames) ? kNames[aResult] : std::u16string_view();
}

// --- Waiting requests ---------------------------------------------------------------------------------

TkrWaitingLockRequest::TkrWaitingLockRequest(TkrTableLockContainer* aContainer, TkrLockRequestType aType,
                                             TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                             int64_t aRefNr)
    : wlrContainer(aContainer),
      wlrType(aType),
      wlrCursor(aCursor),
      wlrRefNr(aType == lrtRecordLock ? aRefNr : 0),
      wlrTrans(aTrans) {
    // Appends at the tail, which keeps the FIFO in arrival order for LocksChanged. The constructor
    // takes no lock itself, so the caller must hold the container's gate.
    wlrPrev = aContainer->tlcWaitingTail;
    if (wlrPrev != nullptr)
        wlrPrev->wlrNext = this;
    else
        aContainer->tlcWaitingHead = this;
    aContainer->tlcWaitingTail = this;
}

// Leaves the graph and unlinks from any position in the list, since requests end in any order. It
// rewrites its neighbours' links, so the gate must be held here as well.
TkrWaitingLockRequest::~TkrWaitingLockRequest() {
    TkrLockWaitGraph::Process().Leave(wlrWait);
    if (wlrPrev != nullptr) {
        wlrPrev->wlrNext = wlrNext;
    } else {
        // A request without a predecessor has to be the head; anything else means the list's links
        // are damaged.
        if (wlrContainer->tlcWaitingHead != this) krAssertionFailure(kUnit, __LINE__);
        wlrContainer->tlcWaitingHead = wlrNext;
    }
    if (wlrNext != nullptr) {
        wlrNext->wlrPrev = wlrPrev;
    } else {
        if (wlrContainer->tlcWaitingTail != this) krAssertionFailure(kUnit, __LINE__);
        wlrContainer->tlcWaitingTail = wlrPrev;
    }
}

void TkrWaitingLockRequest::GetExceptionData(IkrExceptionDataContainer& aContainer, bool /*aFlag*/) {
    aContainer.AddValue(u"Type", krLockRequestTypeName(wlrType));
    AddCursorValue(aContainer, wlrCursor);
    // The other request types carry no record number; the constructor stored 0 for them.
    if (wlrType == lrtRecordLock) aContainer.AddValue(u"RefNr", wlrRefNr);
}

// --- The container --------------------------------------------------------------------------------------

TkrTableLockContainer::TkrTableLockContainer() = default;

// Each waiting request points back to its container and unlinks itself there when destroyed, so
// none may outlive the container.
TkrTableLockContainer::~TkrTableLockContainer() {
    if (tlcWaitingHead != nullptr) krAssertionFailure(kUnit, __LINE__);
}

// The grant is counted per cursor, so each granted call needs a ReleaseWriteLock of its own. With
// aConditional set, a refusal comes back at once instead of waiting.
TkrLockResult TkrTableLockContainer::GetWriteLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                                  bool aConditional, TkrLockFailureReason* aReason) {
    return RequestLock(lrtWriteLock, aTrans, aCursor, 0, aConditional, aReason);
}

// Counted per cursor like the write lock. A cursor that holds record locks itself is refused too,
// and as that conflict is with its own session, the request does not wait.
TkrLockResult TkrTableLockContainer::GetReadLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                                 bool aConditional, TkrLockFailureReason* aReason) {
    return RequestLock(lrtReadLock, aTrans, aCursor, 0, aConditional, aReason);
}

// Record locks are not counted: asking again for a number the cursor already holds gives
// lrGrantedExisting, and a single ReleaseRecordLock frees it.
TkrLockResult TkrTableLockContainer::GetRecordLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                                   int64_t aRefNr, bool aConditional,
                                                   TkrLockFailureReason* aReason) {
    {
        // A lock granted at once (every change's guard lock) needs none of the waiting machinery; a
        // refusal is decided again there.
        std::lock_guard gate(tlcGate);
        TkrLockingCursor* conflict = nullptr;
        const TkrLockResult result = DecideRecordLock(aTrans, aCursor, aRefNr, conflict);
        if (!krIsLockConflict(result)) {
            // A new lock can put another session in the way of requests that wait already, so
            // their blockers have to be collected again.
            if (result == lrGrantedNew) LocksChanged();
            return result;
        }
    }
    // The gate was left at the end of the block above because RequestLock takes it itself. Locks
    // may change in between, which is why the refusal is not passed on but decided afresh.
    return RequestLock(lrtRecordLock, aTrans, aCursor, aRefNr, aConditional, aReason);
}

// Set and cleared together with tlcTrans. It can be null while a transaction owns the content,
// when that transaction's owner is no TkrLockingSession; the conflict is then reported with an
// unknown session.
TkrLockingSession* TkrTableLockContainer::SessionOfOwner() const { return tlcTransSession; }

// The request loop. Decides under the gate; a refusal that may end by waiting waits on the request's
// event for the thread's remaining time and decides again. The request's entry in the FIFO and in the
// wait graph lives from its first wait to the end of the call.
TkrLockResult TkrTableLockContainer::RequestLock(TkrLockRequestType aType, TkrBaseTransaction* aTrans,
                                                 TkrLockingCursor* aCursor, int64_t aRefNr, bool aConditional,
                                                 TkrLockFailureReason* aReason) {
    // The cursor's session matters only to a refusal: a grant does not ask for it.
    TkrLockingSession* session = nullptr;
    std::unique_lock gate(tlcGate);
    // Destroyed before the gate is left (declared after it), also when an exception passes.
    std::unique_ptr<TkrWaitingLockRequest> request;
    for (;;) {
        TkrLockingCursor* conflict = nullptr;
        // A request handed its grant while it waited takes it, also when its wait ran out meanwhile.
        const bool handedOver = request != nullptr && !request->Waits();
        // LocksChanged has already entered a handed-over grant in the lock state. Deciding again
        // would count it twice: a write lock would go from 1 to 2, and the holder's one release
        // would leave it at 1, still held.
        TkrLockResult result =
            handedOver ? request->wlrGrant : Decide(aType, aTrans, aCursor, aRefNr, conflict);
        const bool granted = !krIsLockConflict(result);
        TkrLockingSession* conflictSession = nullptr;
        if (!granted) {
            if (session == nullptr) session = aCursor->LockingSession();
            conflictSession = result == lrConflictTransaction ? SessionOfOwner()
                              : conflict != nullptr           ? conflict->LockingSession()
                                                              : nullptr;
            // A conflict with one's own session never ends by waiting.
            if (conflictSession != nullptr && conflictSession == session) aConditional = true;
            // From here on aConditional means that this call must not wait any more. Each branch
            // below that sets it without going round the loop again drops through to the final
            // return with the current result.
            if (!aConditional) {
                const uint32_t left = krThreadTimeLeft();  // 0: no limit
                // With 1 to 5 left a wait is not worth starting and the refusal is final. With 6
                // left the request waits up to 6, and 0 has to be kept apart because it stands for
                // no limit.
                if (left >= 1 && left <= 5) {
                    aConditional = true;
                } else {
                    // Created on the first wait only; later rounds reuse it, so the request keeps
                    // its place in the FIFO.
                    if (!request)
                        request =
                            std::make_unique<TkrWaitingLockRequest>(this, aType, aTrans, aCursor, aRefNr);
                    // Without a session there is no key for the graph. Such a request can still
                    // wait, but it takes no part in deadlock detection.
                    if (session != nullptr) {
                        std::vector<const void*> blockers;
                        // Collected anew in each round, since other sessions may hold the locks by
                        // now. The return value is not needed: the refusal was decided under this
                        // same hold of the gate.
                        CollectBlockers(aType, aTrans, aCursor, aRefNr, blockers);
                        // Only a wait without a limit can last for ever; waits under a deadline keep it.
                        const void* cycle = TkrLockWaitGraph::Process().Update(request->wlrWait, session,
                                                                               blockers, left == 0);
                        // Waiting would close a circle of sessions that wait for each other, so
                        // this request gives up and the others go on waiting. The session the
                        // graph returned replaces the one found before, and the reason text will
                        // name it.
                        if (cycle != nullptr) {
                            result = lrConflictDeadlock;
                            conflictSession =
                                const_cast<TkrLockingSession*>(static_cast<const TkrLockingSession*>(cycle));
                            aConditional = true;
                        }
                    }
                    if (!aConditional) {
                        // Nobody could release a lock or hand over a grant while this thread kept
                        // the gate. The request stays linked during the wait, so LocksChanged can
                        // reach it.
                        gate.unlock();
                        bool signalled = false;
                        try {
                            signalled = request->wlrEvent.WaitForQuietly(left) == krWaitObject0;
                        } catch (...) {
                            // A failed wait counts as one that ran out.
                        }
                        gate.lock();
                        // The time ran out without a grant: the next round decides one last time
                        // and does not wait again. If a grant arrived between the end of the wait
                        // and gate.lock(), Waits() is already false and the next round takes it.
                        if (!signalled && request->Waits()) aConditional = true;
                        continue;
                    }
                }
            }
        }
        // Granted, or refused for good. A waiter leaving the queue holds nobody up (grants do not wait for
        // their turn to be passed on); a new holder changes what the waiting requests wait for, and a
        // grant handed over was followed by that update already.
        request.reset();
        // Must come after the request has left the queue. Otherwise LocksChanged would find it
        // still waiting and decide for it a second time, counting its lock twice.
        if (result == lrGrantedNew && !handedOver) LocksChanged();
        if (!granted && aReason != nullptr) FillReason(*aReason, aType, result, aCursor, conflictSession);
        return result;
    }
}

// Not a mere query: a grant is entered in the lock state before it returns, so call it once per
// grant. A refusal changes only aConflict, which stays null when the content's owner is the
// obstacle.
TkrLockResult TkrTableLockContainer::Decide(TkrLockRequestType aType, TkrBaseTransaction* aTrans,
                                            TkrLockingCursor* aCursor, int64_t aRefNr,
                                            TkrLockingCursor*& aConflict) {
    switch (aType) {
        case lrtWriteLock:
            return DecideWriteLock(aTrans, aCursor, aConflict);
        case lrtReadLock:
            return DecideReadLock(aTrans, aCursor, aConflict);
        default:
            return DecideRecordLock(aTrans, aCursor, aRefNr, aConflict);
    }
}

// Checks the content's owner first, then the write lock, other cursors' read locks and other
// cursors' record locks. The cursor's own read and record locks do not matter, so it can move up
// to a write lock while holding them.
TkrLockResult TkrTableLockContainer::DecideWriteLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                                     TkrLockingCursor*& aConflict) {
    if (OwnedByOther(aTrans)) return lrConflictTransaction;
    if (tlcWriteLockPresent > 0) {
        if (tlcWriteLockCursor == aCursor) {
            ++tlcWriteLockPresent;
            return lrGrantedExisting;
        }
        aConflict = tlcWriteLockCursor;
        return lrConflictCursorWriteLock;
    }
    // The cursor's own read lock is no conflict.
    int others = 0;
    // Two foreign locks are enough to tell single from multiple, so the scan stops there. With
    // three foreign readers it ends at the second, returns the multiple result and names the first
    // as the conflict.
    for (const TkrCursorLock& lock : tlcReadLockList) {
        if (lock.clCursor == aCursor) continue;
        if (others++ == 0) aConflict = lock.clCursor;
        if (others > 1) break;
    }
    if (others > 0) return others == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple;
    // The count is still 0 here, as any foreign read lock has returned above. It counts locks, not
    // cursors: two records locked by the same other cursor already give the multiple result.
    for (const TkrRecordLock& lock : tlcRecordLockList) {
        if (lock.rlCursor == aCursor) continue;
        if (others++ == 0) aConflict = lock.rlCursor;
        if (others > 1) break;
    }
    if (others > 0)
        return others == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple;
    tlcWriteLockPresent = 1;
    tlcWriteLockCursor = aCursor;
    return lrGrantedNew;
}

TkrLockResult TkrTableLockContainer::DecideReadLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                                    TkrLockingCursor*& aConflict) {
    if (OwnedByOther(aTrans)) return lrConflictTransaction;
    // Record locks of any cursor, the requester's own among them.
    if (!tlcRecordLockList.empty()) {
        // The list is sorted by record number, so the cursor named is the one holding the lowest
        // locked number.
        aConflict = tlcRecordLockList.front().rlCursor;
        return tlcRecordLockList.size() == 1 ? lrConflictCursorRecordLockSingle
                                             : lrConflictCursorRecordLockMultiple;
    }
    // The requester's own write lock is let through, so one cursor can hold both table locks at a
    // time.
    if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor) {
        aConflict = tlcWriteLockCursor;
        return lrConflictCursorWriteLock;
    }
    auto it = FindReadLock(aCursor);
    if (it != tlcReadLockList.end() && it->clCursor == aCursor) {
        ++it->clCount;
        return lrGrantedExisting;
    }
    // The search position is also the insertion point that keeps the list sorted.
    tlcReadLockList.insert(it, TkrCursorLock{aCursor, 1});
    return lrGrantedNew;
}

TkrLockResult TkrTableLockContainer::DecideRecordLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                                      int64_t aRefNr, TkrLockingCursor*& aConflict) {
    if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor) {
        aConflict = tlcWriteLockCursor;
        return lrConflictCursorWriteLock;
    }
    // Read locks of any cursor, the requester's own among them.
    if (!tlcReadLockList.empty()) {
        aConflict = tlcReadLockList.front().clCursor;
        return tlcReadLockList.size() == 1 ? lrConflictCursorReadLockSingle
                                           : lrConflictCursorReadLockMultiple;
    }
    auto it = FindRecordLock(aRefNr);
    if (it != tlcRecordLockList.end() && it->rlRefNr == aRefNr) {
        // Answered before the content's owner is looked at, so a cursor keeps a record it holds
        // even while another transaction owns the content.
        if (it->rlCursor == aCursor) return lrGrantedExisting;
        aConflict = it->rlCursor;
        return lrConflictCursorRecordLockSingle;
    }
    if (OwnedByOther(aTrans)) return lrConflictTransaction;
    tlcRecordLockList.insert(it, TkrRecordLock{aCursor, aRefNr});
    return lrGrantedNew;
}

// Mirrors the decisions: a request is blocked exactly when its decision would refuse it, and its
// blockers are every session whose lock (or content ownership) would have to go before it is granted.
bool TkrTableLockContainer::CollectBlockers(TkrLockRequestType aType, TkrBaseTransaction* aTrans,
                                            TkrLockingCursor* aCursor, int64_t aRefNr,
                                            std::vector<const void*>& aBlockers) const {
    // The caller's vector is reused from request to request and must not carry over the previous
    // one's sessions.
    aBlockers.clear();
    bool blocked = false;
    // The flag is kept apart from the list because a lock whose cursor has no session blocks
    // without adding an entry.
    auto block = [&](const TkrLockingSession* aSession) {
        blocked = true;
        AddBlocker(aBlockers, aSession);
    };
    const bool writeByOther = tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor;
    switch (aType) {
        case lrtWriteLock:
            if (OwnedByOther(aTrans)) block(SessionOfOwner());
            if (writeByOther) block(tlcWriteLockCursor->LockingSession());
            for (const TkrCursorLock& lock : tlcReadLockList)
                if (lock.clCursor != aCursor) block(lock.clCursor->LockingSession());
            for (const TkrRecordLock& lock : tlcRecordLockList)
                if (lock.rlCursor != aCursor) block(lock.rlCursor->LockingSession());
            break;
        case lrtReadLock:
            if (OwnedByOther(aTrans)) block(SessionOfOwner());
            for (const TkrRecordLock& lock : tlcRecordLockList) block(lock.rlCursor->LockingSession());
            if (writeByOther) block(tlcWriteLockCursor->LockingSession());
            break;
        case lrtRecordLock: {
            if (writeByOther) block(tlcWriteLockCursor->LockingSession());
            for (const TkrCursorLock& lock : tlcReadLockList) block(lock.clCursor->LockingSession());
            // The same search as FindRecordLock, which is not const and so cannot be called from
            // here.
            auto it =
                std::lower_bound(tlcRecordLockList.begin(), tlcRecordLockList.end(), aRefNr,
                                 [](const TkrRecordLock& aLock, int64_t aNr) { return aLock.rlRefNr < aNr; });
            const bool held = it != tlcRecordLockList.end() && it->rlRefNr == aRefNr;
            // Both obstacles are listed where the decision names just the first. If B holds number
            // 7 and a third session's transaction owns the content, a request for 7 is blocked by
            // both sessions, though DecideRecordLock reports B alone.
            if (held && it->rlCursor != aCursor) block(it->rlCursor->LockingSession());
            // Once the number is free, the content owner is in the way too.
            if (!(held && it->rlCursor == aCursor) && OwnedByOther(aTrans)) block(SessionOfOwner());
            break;
        }
    }
    return blocked;
}

// Call it under the gate after the lock state is complete, not between two halves of a change.
// Arrival order is not strict: with read A, write B and read C waiting on free content, A is
// granted, B is refused because of A, and C is granted past B.
void TkrTableLockContainer::LocksChanged() {
    if (tlcWaitingHead == nullptr) return;
    TkrLockWaitGraph& graph = TkrLockWaitGraph::Process();
    // Grants first, in arrival order: each one decides against the locks the earlier ones left. A
    // granted request no longer waits for anybody.
    bool anyWaiting = false;
    for (TkrWaitingLockRequest* request = tlcWaitingHead; request != nullptr; request = request->wlrNext) {
        if (!request->Waits()) continue;  // handed over, its thread not back yet
        TkrLockingCursor* conflict = nullptr;
        const TkrLockResult result =
            Decide(request->wlrType, request->wlrTrans, request->wlrCursor, request->wlrRefNr, conflict);
        if (krIsLockConflict(result)) {
            anyWaiting = true;
            continue;
        }
        request->wlrGrant = result;
        // Done now and not when the thread wakes up; until then another request could find a cycle
        // through a session that no longer waits.
        graph.Leave(request->wlrWait);
        request->wlrEvent.SignalEvent();
    }
    // Then the blockers of the requests that go on waiting, against the locks after every grant, so that
    // a later wait that closes a cycle through them finds it.
    if (!anyWaiting) return;
    for (TkrWaitingLockRequest* request = tlcWaitingHead; request != nullptr; request = request->wlrNext) {
        // Passes over the requests just granted, which have left the graph, and those without a
        // session, which were never entered.
        if (!request->wlrWait.Entered()) continue;
        CollectBlockers(request->wlrType, request->wlrTrans, request->wlrCursor, request->wlrRefNr,
                        tlcBlockers);
        graph.Update(request->wlrWait, nullptr, tlcBlockers, false);
    }
}

// Returns the place where the cursor's entry is or would be inserted. Callers have to check for
// end() and compare the cursor before they use it.
std::vector<TkrCursorLock>::iterator TkrTableLockContainer::FindReadLock(TkrLockingCursor* aCursor) {
    return std::lower_bound(tlcReadLockList.begin(), tlcReadLockList.end(), aCursor,
                            [](const TkrCursorLock& aLock, const TkrLockingCursor* aKey) {
                                return CursorBefore(aLock.clCursor, aKey);
                            });
}

// Finds the first entry not below the number, so callers must compare the number too. A number
// appears at most once, because DecideRecordLock inserts only when it is free.
std::vector<TkrRecordLock>::iterator TkrTableLockContainer::FindRecordLock(int64_t aRefNr) {
    return std::lower_bound(tlcRecordLockList.begin(), tlcRecordLockList.end(), aRefNr,
                            [](const TkrRecordLock& aLock, int64_t aNr) { return aLock.rlRefNr < aNr; });
}

// --- Releasing ------------------------------------------------------------------------------------------

bool TkrTableLockContainer::ReleaseWriteLock(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    // Returns false and changes nothing when the cursor is not the holder. After two grants the
    // first release only lowers the count to 1; the second frees the lock and lets waiting
    // requests in.
    if (tlcWriteLockPresent <= 0 || tlcWriteLockCursor != aCursor) return false;
    if (--tlcWriteLockPresent == 0) {
        tlcWriteLockCursor = nullptr;
        LocksChanged();
    }
    return true;
}

bool TkrTableLockContainer::ReleaseReadLock(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    auto it = FindReadLock(aCursor);
    if (it == tlcReadLockList.end() || it->clCursor != aCursor) return false;
    // The entry goes with its last count; until then nothing changes for the waiting requests, so
    // they are not decided again.
    if (--it->clCount <= 0) {
        tlcReadLockList.erase(it);
        LocksChanged();
    }
    return true;
}

// Releasing under a transaction also makes that transaction the content's owner, which it stays
// until EndTransaction. Without a transaction only the record lock goes.
bool TkrTableLockContainer::ReleaseRecordLock(TkrLockingCursor* aCursor, int64_t aRefNr,
                                              TkrBaseTransaction* aTrans) {
    std::lock_guard gate(tlcGate);
    bool changed = false;
    if (aTrans != nullptr) {
        const TkrBaseTransactionLevel* level = aTrans->TransLevel();
        // A transaction whose level is corrupted or deadlocked does not take the content over.
        if (level != nullptr && !level->HasState(tlsCorrupted) && !level->HasState(tlsDeadlocked)) {
            if (tlcTrans == nullptr) {
                tlcTrans = aTrans;
                tlcTransSession = dynamic_cast<TkrLockingSession*>(aTrans->OwningSession());
                changed = true;
            } else if (tlcTrans != aTrans) {
                krAssertionFailure(kUnit, __LINE__);
            }
        }
    }
    auto it = FindRecordLock(aRefNr);
    const bool held = it != tlcRecordLockList.end() && it->rlRefNr == aRefNr && it->rlCursor == aCursor;
    if (held) tlcRecordLockList.erase(it);
    // Runs once, after both the ownership and the list are updated. A request waiting for this
    // number is thus decided against the new owner and cannot slip in between.
    if (held || changed) LocksChanged();
    return held;
}

// Drops the locks whatever their counts, unlike the release methods. It does not wake anybody: the
// result tells the caller, who holds the gate, whether LocksChanged is due.
bool TkrTableLockContainer::DropTableLocks(TkrLockingCursor* aCursor) {
    bool dropped = false;
    if (tlcWriteLockPresent > 0 && tlcWriteLockCursor == aCursor) {
        tlcWriteLockPresent = 0;
        tlcWriteLockCursor = nullptr;
        dropped = true;
    }
    auto it = FindReadLock(aCursor);
    if (it != tlcReadLockList.end() && it->clCursor == aCursor) {
        tlcReadLockList.erase(it);
        dropped = true;
    }
    return dropped;
}

// The list is ordered by number and not by cursor, so it is scanned in full. Removing entries
// keeps the rest in order.
bool TkrTableLockContainer::DropRecordLocks(TkrLockingCursor* aCursor) {
    return std::erase_if(tlcRecordLockList,
                         [aCursor](const TkrRecordLock& aLock) { return aLock.rlCursor == aCursor; }) > 0;
}

void TkrTableLockContainer::ClearCursorLocks(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    if (DropTableLocks(aCursor)) LocksChanged();
}

void TkrTableLockContainer::ClearRecordLocks(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    if (DropRecordLocks(aCursor)) LocksChanged();
}

void TkrTableLockContainer::ClearAllLocks(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    // Both results are stored first because calling the two inside the || would skip the record
    // locks whenever a table lock was dropped.
    const bool table = DropTableLocks(aCursor);
    const bool records = DropRecordLocks(aCursor);
    if (table || records) LocksChanged();
}

void TkrTableLockContainer::EndTransaction(TkrBaseTransaction* aTrans) {
    std::lock_guard gate(tlcGate);
    // Ending a transaction that does not own the content changes nothing. The null test is needed
    // because a null argument would otherwise match the state without an owner.
    if (aTrans == nullptr || tlcTrans != aTrans) return;
    tlcTrans = nullptr;
    tlcTransSession = nullptr;
    LocksChanged();
}

// --- Queries --------------------------------------------------------------------------------------------

TkrLockPresent TkrTableLockContainer::IsWriteLocked(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    if (tlcWriteLockPresent <= 0) return lpNotAtAll;
    return tlcWriteLockCursor == aCursor ? lpYesByUs : lpYesByAnother;
}

TkrLockPresent TkrTableLockContainer::IsReadLocked(TkrLockingCursor* aCursor) {
    std::lock_guard gate(tlcGate);
    auto it = FindReadLock(aCursor);
    // The cursor's own lock takes precedence: lpYesByUs does not rule out that others read too.
    if (it != tlcReadLockList.end() && it->clCursor == aCursor) return lpYesByUs;
    return tlcReadLockList.empty() ? lpNotAtAll : lpYesByAnother;
}

TkrLockPresent TkrTableLockContainer::IsRecordLocked(TkrLockingCursor* aCursor, int64_t aRefNr) {
    std::lock_guard gate(tlcGate);
    auto it = FindRecordLock(aRefNr);
    if (it == tlcRecordLockList.end() || it->rlRefNr != aRefNr) return lpNotAtAll;
    return it->rlCursor == aCursor ? lpYesByUs : lpYesByAnother;
}

TkrBaseTransaction* TkrTableLockContainer::ContentOwner() {
    // The gate covers just the read; the owner may change as soon as this returns.
    std::lock_guard gate(tlcGate);
    return tlcTrans;
}

int32_t TkrTableLockContainer::WaitingCount() {
    std::lock_guard gate(tlcGate);
    int32_t count = 0;
    for (const TkrWaitingLockRequest* request = tlcWaitingHead; request != nullptr;
         request = request->wlrNext)
        count += request->Waits() ? 1 : 0;
    return count;
}

int32_t TkrTableLockContainer::RecordLockCount() {
    std::lock_guard gate(tlcGate);
    return static_cast<int32_t>(tlcRecordLockList.size());
}

// --- Reasons and exception data -------------------------------------------------------------------------

void TkrTableLockContainer::FillReason(TkrLockFailureReason& aReason, TkrLockRequestType aType,
                                       TkrLockResult aResult, TkrLockingCursor* aCursor,
                                       TkrLockingSession* aConflictSession) {
    // The result goes through a table to its kind of conflict, and that to a word for the message.
    // RequestLock calls this for refusals only.
    const std::u16string_view conflictWord = krLockConflictNames[krLockResultConflict[aResult]];
    const bool multiple =
        aResult == lrConflictCursorReadLockMultiple || aResult == lrConflictCursorRecordLockMultiple;
    aReason.Clear();
    aReason.Add(os::Format(u"The requested content %s could not be granted due to ",
                           {krLockRequestTypeNames[aType]}) +
                os::Format(multiple ? u"multiple %s conflicts." : u"a %s conflict.", {conflictWord}) +
                kreCustomInfo(u"LockError.Type", u"content") +
                kreCustomInfo(u"LockError.Request", krLockRequestTypeName(aType)) +
                kreCustomInfo(u"LockError.Result", krLockResultName(aResult)));
    aReason.Add(u"");
    // Happens when the conflicting cursor has no session, or when the content's owner has none
    // that can be named.
    if (aConflictSession == nullptr) {
        aReason.Add(u"The conflict occurred with an unknown session." +
                    kreCustomInfo(u"LockError.UnknownSession", u"1"));
    } else if (aConflictSession == aCursor->LockingSession()) {
        // For a conflict within one session there is no other user to describe; the SameSession
        // flag tells the caller so.
        aReason.Add(kreCustomInfo(u"LockError.SameSession", u"1"));
        aReason.SameSession = true;
    } else {
        aReason.Add(u"The conflict occurred with the following session:");
        aConflictSession->GetUserInfoAskedBy(aReason, aCursor->LockingSession());
    }
}

void TkrTableLockContainer::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    std::lock_guard gate(tlcGate);
    Ref<IkrExceptionDataContainer> active = aContainer.AddContainer(u"ActiveLocks");
    Ref<IkrExceptionDataContainer> table = active->AddContainer(u"TableLocks");
    Ref<IkrExceptionDataContainer> write = table->AddContainer(u"WriteLock");
    // Written also when there is no write lock: the count is then 0 and the cursor null.
    write->AddValue(u"Count", tlcWriteLockPresent);
    AddCursorValue(*write, tlcWriteLockCursor);
    Ref<IkrExceptionDataContainer> reads = table->AddContainer(u"ReadLocks");
    for (std::size_t i = 0; i < tlcReadLockList.size(); ++i) {
        Ref<IkrExceptionDataContainer> entry = reads->AddContainer(IndexName(i));
        entry->AddValue(u"Count", tlcReadLockList[i].clCount);
        AddCursorValue(*entry, tlcReadLockList[i].clCursor);
    }
    Ref<IkrExceptionDataContainer> records = active->AddContainer(u"RecordLocks");
    for (std::size_t i = 0; i < tlcRecordLockList.size(); ++i) {
        Ref<IkrExceptionDataContainer> entry = records->AddContainer(IndexName(i));
        entry->AddValue(u"RefNr", tlcRecordLockList[i].rlRefNr);
        AddCursorValue(*entry, tlcRecordLockList[i].rlCursor);
    }
    Ref<IkrExceptionDataContainer> waiting = aContainer.AddContainer(u"WaitingLockRequest");
    // Numbers only the requests listed, so the indexes have no gaps: of three queued requests with
    // the second already granted, the first and third appear as [0] and [1].
    std::size_t i = 0;
    for (TkrWaitingLockRequest* request = tlcWaitingHead; request != nullptr; request = request->wlrNext) {
        if (!request->Waits()) continue;  // granted, its thread not back yet
        Ref<IkrExceptionDataContainer> entry = waiting->AddContainer(IndexName(i++));
        request->GetExceptionData(*entry, aFlag);
    }
}

}  // namespace kr
