#pragma once
// The locks of one open table, arbitrated between the cursors of all sessions: the write lock (exclusive,
// counted, one cursor), read locks (shared, counted per cursor) and record locks (one cursor per record
// reference number). The container also records which storage transaction changes the table's content
// (the content owner, set when a transaction releases a record lock it used); other transactions are
// held off until EndTransaction.
//
// A request that cannot be granted at once waits, within the calling thread's deadline, on an event in
// a FIFO of waiting requests; whenever the locks change, the waiting requests that can now be granted
// are granted in arrival order, under the gate, and then woken. A lock freed for a waiter is its
// waiter's before anyone else can ask for it, so none sleeps while it could go on and a newcomer (such
// as the session just refused as a deadlock, retrying) cannot take it back before the waiter runs. A new
// request is decided at once and waits only when it conflicts. A request that can never succeed by
// waiting fails at once: a conditional one, one in conflict with a cursor of its own session, one with
// 5 ms or less left, and one without a time limit whose wait would close a cycle of sessions waiting for
// each other (lrConflictDeadlock, which the caller answers with 10255). Waits under a deadline keep
// their deadline. Lock failures are results, not exceptions; a failed request can leave a readable
// reason.
//
// Lock order: a container's gate comes before the process's wait graph and before the sessions whose
// descriptions go into reasons; it is never held while a request waits.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/events.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/padlock.h"
#include "engine/storage/deadline.h"
#include "engine/storage/lock_failure_reason.h"
#include "engine/storage/lock_wait_graph.h"

namespace kr {

class TkrBaseTransaction;
class TkrTableLockContainer;

// What the lock container needs of a session (the server engine's sessions implement it): sessions are
// compared by identity, and a session describes itself in conflict reasons. A storage transaction's
// owning session counts as a session when its object implements this.
class TkrLockingSession {
  public:
    // Appends the lines that describe the session (connect time, user, client address).
    virtual void GetUserInfo(os::StringList& aStrings) = 0;
    // The same for a conflict reason that aAsking's client reads (a session may tell only some sessions
    // who it is); all of them by default.
    virtual void GetUserInfoAskedBy(os::StringList& aStrings, TkrLockingSession* aAsking) {
        (void)aAsking;
        GetUserInfo(aStrings);
    }

  protected:
    ~TkrLockingSession() = default;
};

// What the lock container needs of a cursor: locks are keyed by the cursor's identity, and a cursor
// knows its session.
class TkrLockingCursor {
  public:
    // The cursor's session; nullptr when it has none.
    virtual TkrLockingSession* LockingSession() const = 0;

  protected:
    ~TkrLockingCursor() = default;
};

// Every result from lrConflictUnknown on is a refusal.
constexpr bool krIsLockConflict(TkrLockResult aResult) noexcept { return aResult >= lrConflictUnknown; }
// The error code a caller answers for a refusal that is a deadlock (10255); 0 for other results.
uint32_t krLockDeadlockErrorCode(TkrLockResult aResult) noexcept;

// Enumeration names, as reasons and exception data show them ("lrtRecordLock", "lrConflictTransaction").
std::u16string_view krLockRequestTypeName(TkrLockRequestType aType) noexcept;
std::u16string_view krLockResultName(TkrLockResult aResult) noexcept;

// A cursor's read lock and how often it was granted.
struct TkrCursorLock {
    TkrLockingCursor* clCursor;
    int32_t clCount;
};

// A record lock.
struct TkrRecordLock {
    TkrLockingCursor* rlCursor;
    int64_t rlRefNr;
};

// A request that waits; lives only during one Get...Lock call, linked into its container's FIFO from
// creation (at the tail) to destruction. Created and destroyed under the container's gate.
class TkrWaitingLockRequest : public TkrObject, public IkrExceptionData {
  public:
    TkrWaitingLockRequest(TkrTableLockContainer* aContainer, TkrLockRequestType aType,
                          TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor, int64_t aRefNr);
    ~TkrWaitingLockRequest() override;

    // One entry: "Type", "Cursor" and, for record requests, "RefNr".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    TkrTableLockContainer* wlrContainer;
    TkrLockRequestType wlrType;
    TkrLockingCursor* wlrCursor;
    int64_t wlrRefNr;
    TkrWaitingLockRequest* wlrPrev = nullptr;
    TkrWaitingLockRequest* wlrNext = nullptr;
    TkrEvent wlrEvent;
    // The request's transaction (its conflicts with the content owner are re-checked while it waits).
    TkrBaseTransaction* wlrTrans;
    // lrConflictUnknown while the request waits; the grant once the container has handed it over (the
    // request then no longer waits in the wait graph, and its thread takes the result when back).
    TkrLockResult wlrGrant = lrConflictUnknown;
    // Not handed its grant yet.
    bool Waits() const noexcept { return krIsLockConflict(wlrGrant); }
    // The request in the process's wait graph.
    TkrLockWait wlrWait;
};

class TkrTableLockContainer : public TkrObject, public IkrExceptionData {
  public:
    TkrTableLockContainer();
    // No request may wait any more.
    ~TkrTableLockContainer() override;

    // aCursor is required; aTrans may be nullptr (no transaction); aReason, when given, is filled for a
    // refused request.
    TkrLockResult GetWriteLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor, bool aConditional,
                               TkrLockFailureReason* aReason);
    TkrLockResult GetReadLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor, bool aConditional,
                              TkrLockFailureReason* aReason);
    TkrLockResult GetRecordLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor, int64_t aRefNr,
                                bool aConditional, TkrLockFailureReason* aReason);

    // Undo one grant of the cursor; true when the cursor held the lock.
    bool ReleaseWriteLock(TkrLockingCursor* aCursor);
    bool ReleaseReadLock(TkrLockingCursor* aCursor);
    // With a transaction whose current level is neither corrupted nor deadlocked, that transaction
    // becomes the content owner when there is none (another owner is an internal error). Then removes
    // the cursor's lock on aRefNr; true when it held it.
    bool ReleaseRecordLock(TkrLockingCursor* aCursor, int64_t aRefNr, TkrBaseTransaction* aTrans);

    // A read lock held by other cursors only gives lpYesByAnother.
    TkrLockPresent IsWriteLocked(TkrLockingCursor* aCursor);
    TkrLockPresent IsReadLocked(TkrLockingCursor* aCursor);
    TkrLockPresent IsRecordLocked(TkrLockingCursor* aCursor, int64_t aRefNr);

    // Drops the cursor's read and write lock entirely, whatever their counts.
    void ClearCursorLocks(TkrLockingCursor* aCursor);
    // Drops every record lock of the cursor.
    void ClearRecordLocks(TkrLockingCursor* aCursor);
    void ClearAllLocks(TkrLockingCursor* aCursor);
    // When aTrans owns the table's content: clears the owner. A transaction that may own it calls this
    // before it ends (the container keeps its address only to compare it).
    void EndTransaction(TkrBaseTransaction* aTrans);

    // "ActiveLocks" (table and record locks) and "WaitingLockRequest" (one entry per waiting request).
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // Diagnostics.
    TkrBaseTransaction* ContentOwner();
    int32_t WaitingCount();
    int32_t RecordLockCount();

  private:
    friend class TkrWaitingLockRequest;

    TkrLockResult RequestLock(TkrLockRequestType aType, TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                              int64_t aRefNr, bool aConditional, TkrLockFailureReason* aReason);
    // The decisions; each grants when it can and otherwise names the conflicting cursor (if any).
    TkrLockResult Decide(TkrLockRequestType aType, TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                         int64_t aRefNr, TkrLockingCursor*& aConflict);
    TkrLockResult DecideWriteLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                  TkrLockingCursor*& aConflict);
    TkrLockResult DecideReadLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                                 TkrLockingCursor*& aConflict);
    TkrLockResult DecideRecordLock(TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor, int64_t aRefNr,
                                   TkrLockingCursor*& aConflict);
    // Whether a request could be granted now; when not, the sessions whose locks are in its way.
    bool CollectBlockers(TkrLockRequestType aType, TkrBaseTransaction* aTrans, TkrLockingCursor* aCursor,
                         int64_t aRefNr, std::vector<const void*>& aBlockers) const;
    // After the locks changed: grants, in arrival order, every waiting request that can now be granted
    // and wakes it, then brings the blockers of the requests still waiting up to date.
    void LocksChanged();
    bool OwnedByOther(TkrBaseTransaction* aTrans) const noexcept {
        return tlcTrans != nullptr && tlcTrans != aTrans;
    }
    std::vector<TkrCursorLock>::iterator FindReadLock(TkrLockingCursor* aCursor);
    std::vector<TkrRecordLock>::iterator FindRecordLock(int64_t aRefNr);
    bool DropTableLocks(TkrLockingCursor* aCursor);
    bool DropRecordLocks(TkrLockingCursor* aCursor);
    void FillReason(TkrLockFailureReason& aReason, TkrLockRequestType aType, TkrLockResult aResult,
                    TkrLockingCursor* aCursor, TkrLockingSession* aConflictSession);
    TkrLockingSession* SessionOfOwner() const;

    // Plain (no spin): under contention by many threads spinning costs more than it saves.
    TkrPadlock tlcGate{false};
    // The content owner; its session is taken when it becomes the owner, so that a refusal names it
    // without reading the transaction, which only its own thread may use.
    TkrBaseTransaction* tlcTrans = nullptr;
    TkrLockingSession* tlcTransSession = nullptr;
    TkrWaitingLockRequest* tlcWaitingHead = nullptr;
    TkrWaitingLockRequest* tlcWaitingTail = nullptr;
    int32_t tlcWriteLockPresent = 0;
    TkrLockingCursor* tlcWriteLockCursor = nullptr;
    // Sorted by cursor identity, one entry per cursor.
    std::vector<TkrCursorLock> tlcReadLockList;
    // Sorted by reference number (signed), one entry per number.
    std::vector<TkrRecordLock> tlcRecordLockList;
    // Scratch list of LocksChanged.
    std::vector<const void*> tlcBlockers;
};

}  // namespace kr
