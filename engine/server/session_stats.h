#pragma once
// The session lock and the session statistics.
//
// Every session owns one TkrSimpleLock, shared by all objects of the session through IkrSimpleLock. It
// admits one thread at a time (re-entrant for that thread), carries the session's failed and permanently
// failed states, lets another thread cancel the operation in progress (through the holder thread's cancel
// flag, which its next deadline check honours), and runs the session's cleanup exactly once when the
// session has failed permanently and the last holder leaves.
//
// The cleanup frees the session's objects, its tasks among them. A thread that runs a task must therefore
// not run it in the middle of the task's work: it would free the task under its own feet and wait for
// itself. Such a thread keeps the cleanup it meets in a TkrDeferredSessionCleanup and runs it once the
// work is over.
//
// While a thread holds a session's lock, the session's TkrSessionStats record counts calls, time and
// thread CPU time, and the storage layer adds blocks and transactions to it (session_counters.h).
// Records stay in a process-wide list, newest first, for the life of the process.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/storage/session_counters.h"
#include "platform/date_time.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kr {

using TkrSessionStatsCounters = std::array<int64_t, krSessionStatsCounterCount>;

class TkrSessionStats : public TkrObject, public TkrSessionCounterSink {
  public:
    // Takes the next session number and joins the process-wide list; the list owns the record.
    static TkrSessionStats* Create(std::u16string_view aUserName, std::u16string_view aConnectedFrom);

    // A thread enters the session: counts a call and starts the time of this visit; the record becomes
    // the thread's current one. Nothing once closed.
    virtual void Enter();
    // The thread leaves: the time and CPU time of the visit are added.
    virtual void Leave();
    // Ends the record (a thread still inside is counted out first).
    virtual void Close();
    // The counters, with a visit in progress brought up to date and sscTime in milliseconds.
    TkrSessionStatsCounters Update();

    void AddCount(TkrSessionStatsCounter aCounter, int64_t aCount) override;

    // The calling thread's current record, or nullptr.
    static TkrSessionStats* Current() noexcept;
    // The newest record of the process.
    static TkrSessionStats* Head();
    // Adds aCount to that counter of the thread's current record; nothing when the thread has none.
    static void Count(TkrSessionStatsCounter aCounter, int64_t aCount) {
        krCountSessionStat(aCounter, aCount);
    }

    TkrSessionStats* Next() const noexcept { return assNext; }
    int32_t SessionNumber() const noexcept { return assSessionNumber; }
    os::DateTime Started() const noexcept { return assStarted; }
    // The closing time as the last Update saw it (0 while open).
    os::DateTime Closed() const noexcept { return assExtClosed; }
    const std::u16string& UserName() const noexcept { return assUserName; }
    const std::u16string& ConnectedFrom() const noexcept { return assConnectedFrom; }

  protected:
    TkrSessionStats(std::u16string_view aUserName, std::u16string_view aConnectedFrom);

  private:
    friend struct SessionStatsList;

    // Adds the visit so far to sscTime and sscCycles (under assLock); aByThreadInside when the calling
    // thread is the one inside.
    void AccumulateVisit(bool aRestart, bool aByThreadInside);
    void ForgetThread() noexcept;

    TkrPadlock assLock;
    TkrSessionStats* assNext = nullptr;
    int32_t assSessionNumber = 0;
    os::DateTime assStarted = 0;
    os::DateTime assClosed = 0;
    std::u16string assUserName;
    std::u16string assConnectedFrom;
    bool assThreadInside = false;
    clockid_t assCurrentThread{};  // CPU-time clock of the thread inside
    int64_t assEnterTime = 0;
    uint64_t assEnterThreadCycle = 0;
    TkrSessionStatsCounters assCounters{};
    os::DateTime assExtClosed = 0;
    TkrSessionStatsCounters assExtCounters{};
};

// "Processing cancelled. Operation may have partially or fully succeeded"
inline constexpr std::u16string_view krPartialSuccessCancelledText =
    u"Processing cancelled. Operation may have partially or fully succeeded";

struct TkrExceptionHookInfo;

class IkrSimpleLock : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{D2727E91-E0DC-4558-B857-2FC0EDE88ED9}");
    virtual void Lock() = 0;
    // aResult is the operation's result code; a cancelled operation that reported success gets 15461.
    virtual void Unlock(uint32_t& aResult) = 0;
    virtual void Failed(bool aPermanent, bool aWait) = 0;
    virtual void SetFailedCleanupDone() = 0;
    virtual bool IsFailedPermanent() = 0;
    // Whether the calling thread is inside (holds the lock).
    virtual bool HeldByCaller() = 0;

  protected:
    ~IkrSimpleLock() = default;
};

class TkrSimpleLock final : public TkrInterfacedObject, public IkrSimpleLock {
    friend class TkrDeferredSessionCleanup;

  public:
    using CleanupEvent = std::function<void(TkrSimpleLock* aSender)>;

    // aStats may be nullptr (no statistics kept).
    TkrSimpleLock(CleanupEvent aFailedCleanup, TkrSessionStats* aStats);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    // Raises 15443 after a fatal error, 9990 for a dead session, 15461 once after a cancellation, and
    // 8455 (at once, no waiting) when another thread is inside.
    void Lock() override;
    // Touches nothing of the lock once the last hold is given back, and keeps the lock alive while a
    // cleanup it runs frees the session's objects: a holder that owns a reference to the lock for the
    // whole hold (a session object) may call Lock and Unlock through a plain pointer.
    void Unlock(uint32_t& aResult) override;
    // Cancels the operation in progress (or the next call); permanently: the session is dead and its
    // cleanup runs once, here when nobody is inside, else when the holder leaves. With aWait, waits up
    // to 60 seconds for the cleanup to finish.
    void Failed(bool aPermanent, bool aWait) override;
    void SetFailedCleanupDone() override { slFailedCleanupDone.Set(); }
    bool IsFailedPermanent() override { return slFailedPermanent.load(); }
    bool HeldByCaller() override { return LockingThread() == os::CurrentThreadId(); }
    // Waits up to aMilliseconds for the cleanup to finish; true when it has.
    bool WaitForCleanup(uint32_t aMilliseconds);
    // Runs the rest of a claimed cleanup that stopped to wait for a thread of the session's own (a task
    // still running): kept in the calling thread's deferral scope when there is one, else run here.
    void ResumeCleanup() noexcept;

    // What exceptions raised for the session show; installed for the thread while it is inside.
    void SetExceptionHookInfo(TkrExceptionHookInfo* aInfo) noexcept { slExceptionHookInfo = aInfo; }
    os::ThreadId LockingThread() const noexcept { return slOwner.load() & ~kHandoverBit; }
    int32_t LockCount() const noexcept { return slLockCount.load(); }

  protected:
    ~TkrSimpleLock() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    // The owner word holds the holder's thread id (0: nobody) and this bit while a thread hands the
    // cancel flag over (slFailedFlag, slFailedOrg): a holder entering or leaving, or Failed() of any
    // thread. Whoever sets the bit is the only writer of the word until it clears it again, so a holder
    // takes the session and the handover in one step, and gives both back with one store.
    static constexpr os::ThreadId kHandoverBit = os::ThreadId{1} << 30;

    // Sets the handover bit (waiting while another thread has it) and answers the owner word as it
    // was, without the bit.
    os::ThreadId AcquireSpin();
    // Clears the handover bit; aWord is the word AcquireSpin answered (or the holder it stored).
    void ReleaseSpin(os::ThreadId aWord);
    // Takes the cancelled state: true (and clears it) when the session was cancelled.
    bool TakeFailed() noexcept;
    // Claims the cleanup and runs it (exceptions swallowed), or keeps it in the thread's deferral scope;
    // false when another thread claimed it.
    bool RunCleanup() noexcept;
    // Runs the claimed cleanup (exceptions swallowed).
    void RunClaimedCleanup() noexcept;
    // Runs the cleanup when the session is dead and nobody holds it (after every release of the owner).
    void CleanupIfAbandoned() noexcept;
    [[noreturn]] void RaiseReentered();
    // Another entry of the holder: counts it.
    void Reenter();

    TkrSessionStats* slStats;
    std::atomic<os::ThreadId> slOwner{0};  // the holder's thread id, with kHandoverBit (see above)
    std::atomic<int32_t> slLockCount{0};
    std::atomic<bool>* slFailedFlag = nullptr;
    bool slFailedOrg = false;
    std::atomic<bool> slFailed{false};
    std::atomic<bool> slFailedPermanent{false};
    CleanupEvent slFailedCleanup;
    std::atomic<bool> slFailedCleanedup{false};
    os::Event slFailedCleanupDone{true, false};
    TkrExceptionHookInfo* slExceptionHookInfo = nullptr;
};

// While one lives on a thread, a session cleanup that falls to that thread (its Unlock as the last holder
// of a dead session, its Lock or Failed finding the session dead and abandoned) is claimed but kept here
// instead of run. Run (or the destructor) runs what was kept, exceptions swallowed; the thread that waits
// for the cleanup goes on waiting meanwhile. Scopes nest: the innermost collects.
class TkrDeferredSessionCleanup {
  public:
    TkrDeferredSessionCleanup() noexcept;
    ~TkrDeferredSessionCleanup();
    TkrDeferredSessionCleanup(const TkrDeferredSessionCleanup&) = delete;
    TkrDeferredSessionCleanup& operator=(const TkrDeferredSessionCleanup&) = delete;

    // Runs the kept cleanups in the order they came; they may free anything of their sessions.
    void Run() noexcept;
    bool Empty() const noexcept { return dscLocks.empty(); }

  private:
    friend class TkrSimpleLock;
    // The innermost scope of the calling thread, or nullptr.
    static TkrDeferredSessionCleanup* Current() noexcept;

    TkrDeferredSessionCleanup* dscOuter;
    std::vector<Ref<TkrSimpleLock>> dscLocks;
};

}  // namespace kr
