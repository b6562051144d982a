#include "engine/server/session_stats.h"

#include <cerrno>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/storage_errors.h"
#include "engine/storage/storage_transaction.h"
#include "platform/clock.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krsdServerEngine";

thread_local TkrSessionStats* tCurrentStats = nullptr;

// CPU time of a thread's clock in 100-ns units.
uint64_t ThreadCycles(clockid_t aClock) {
    timespec ts{};
    if (::clock_gettime(aClock, &ts) != 0) return 0;
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec)) / 100;
}

// The calling thread's CPU-time clock as other threads name it; it does not change while the thread lives.
clockid_t OwnThreadClock() {
    thread_local clockid_t tClock{};
    thread_local bool tKnown = false;
    if (!tKnown) {
        const int error = ::pthread_getcpuclockid(::pthread_self(), &tClock);
        if (error != 0) {
            errno = error;
            krRaiseLastOSError(u"TkrSessionStats.Enter", 0);
        }
        tKnown = true;
    }
    return tClock;
}

}  // namespace

// The process-wide list of records, newest first; it owns them.
struct SessionStatsList {
    std::mutex Lock;
    TkrSessionStats* Head = nullptr;
    int32_t NextNumber = 0;

    ~SessionStatsList() {
        while (Head != nullptr) delete std::exchange(Head, Head->assNext);
    }
    static SessionStatsList& Instance() {
        static SessionStatsList list;
        return list;
    }
};

// ---- TkrSessionStats ----

TkrSessionStats::TkrSessionStats(std::u16string_view aUserName, std::u16string_view aConnectedFrom)
    : assStarted(os::Now()), assUserName(aUserName), assConnectedFrom(aConnectedFrom) {}

TkrSessionStats* TkrSessionStats::Create(std::u16string_view aUserName, std::u16string_view aConnectedFrom) {
    auto* stats = new TkrSessionStats(aUserName, aConnectedFrom);
    SessionStatsList& list = SessionStatsList::Instance();
    std::lock_guard guard(list.Lock);
    stats->assSessionNumber = list.NextNumber++;
    stats->assNext = list.Head;
    list.Head = stats;
    return stats;
}

TkrSessionStats* TkrSessionStats::Current() noexcept { return tCurrentStats; }

TkrSessionStats* TkrSessionStats::Head() {
    SessionStatsList& list = SessionStatsList::Instance();
    std::lock_guard guard(list.Lock);
    return list.Head;
}

void TkrSessionStats::Enter() {
    {
        std::lock_guard guard(assLock);
        if (assClosed != 0) return;
        if (assThreadInside) krAssertionFailure(kUnit, __LINE__);
        assCurrentThread = OwnThreadClock();
        assThreadInside = true;
        // The thread reads its own clock by the shorter name; both name the one counter.
        assEnterThreadCycle = ThreadCycles(CLOCK_THREAD_CPUTIME_ID);
        assEnterTime = os::PerformanceCounter();
        ++assCounters[sscCalls];
    }
    tCurrentStats = this;
    krSetCurrentSessionCounterSink(this);
}

void TkrSessionStats::ForgetThread() noexcept {
    if (tCurrentStats == this) {
        tCurrentStats = nullptr;
        krSetCurrentSessionCounterSink(nullptr);
    }
}

void TkrSessionStats::AccumulateVisit(bool aRestart, bool aByThreadInside) {
    const int64_t now = os::PerformanceCounter();
    const uint64_t cycles = ThreadCycles(aByThreadInside ? CLOCK_THREAD_CPUTIME_ID : assCurrentThread);
    assCounters[sscTime] += now - assEnterTime;
    assCounters[sscCycles] += static_cast<int64_t>(cycles - assEnterThreadCycle);
    if (aRestart) {
        assEnterTime = now;
        assEnterThreadCycle = cycles;
    } else {
        assEnterTime = 0;
        assEnterThreadCycle = 0;
        assThreadInside = false;
    }
}

void TkrSessionStats::Leave() {
    const bool inside = tCurrentStats == this;
    ForgetThread();
    std::lock_guard guard(assLock);
    if (assClosed != 0) return;
    if (assThreadInside) AccumulateVisit(false, inside);
}

void TkrSessionStats::Close() {
    const bool inside = tCurrentStats == this;
    ForgetThread();
    std::lock_guard guard(assLock);
    if (assClosed != 0) return;
    if (assThreadInside) AccumulateVisit(false, inside);
    assClosed = os::Now();
}

TkrSessionStatsCounters TkrSessionStats::Update() {
    std::lock_guard guard(assLock);
    if (assThreadInside) AccumulateVisit(true, tCurrentStats == this);
    assExtClosed = assClosed;
    assExtCounters = assCounters;
    // sscTime is kept in performance-counter ticks.
    assExtCounters[sscTime] = assCounters[sscTime] / (os::PerformanceFrequency() / 1000);
    return assExtCounters;
}

void TkrSessionStats::AddCount(TkrSessionStatsCounter aCounter, int64_t aCount) {
    std::lock_guard guard(assLock);
    assCounters[aCounter] += aCount;
}

// ---- TkrSimpleLock ----

TkrSimpleLock::TkrSimpleLock(CleanupEvent aFailedCleanup, TkrSessionStats* aStats)
    : slStats(aStats), slFailedCleanup(std::move(aFailedCleanup)) {}

TkrSimpleLock::~TkrSimpleLock() {
    if (slStats != nullptr) std::exchange(slStats, nullptr)->Close();
    // Nobody may be inside a session whose lock goes (a programming error; nothing to undo here).
}

IInterface* TkrSimpleLock::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrSimpleLock::IID) return static_cast<IkrSimpleLock*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

void TkrSimpleLock::AcquireSpin() {
    int32_t expected = 0;
    while (!slFailedSpinlock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        os::Sleep(1);
    }
}

void TkrSimpleLock::ReleaseSpin() {
    // Nobody else writes the spin lock while it is held: a check and a release store do.
    if (slFailedSpinlock.load(std::memory_order_relaxed) != 1) RaiseReentered();
    slFailedSpinlock.store(0, std::memory_order_release);
}

bool TkrSimpleLock::TakeFailed() noexcept {
    // The exchange only when there is something to take: a failed state seen by the load is taken by
    // the exchange (or by a racing taker, then the exchange finds false as well).
    return slFailed.load() && slFailed.exchange(false);
}

void TkrSimpleLock::RaiseReentered() {
    krSetExceptionHookInfo(slExceptionHookInfo);
    throw EkrServerException(DBIERR_REENTERED);
}

bool TkrSimpleLock::RunCleanup() noexcept {
    // One exchange claims the cleanup: of all the threads that see the session dead, one runs it.
    if (slFailedCleanedup.exchange(true)) return false;
    if (TkrDeferredSessionCleanup* deferred = TkrDeferredSessionCleanup::Current()) {
        try {
            deferred->dscLocks.emplace_back(this);
            return true;
        } catch (...) {
            // Out of memory: run it here after all.
        }
    }
    RunClaimedCleanup();
    return true;
}

void TkrSimpleLock::RunClaimedCleanup() noexcept {
    try {
        if (slFailedCleanup) slFailedCleanup(this);
    } catch (...) {
        // The session is dead either way; its cleanup's failure has nobody left to report to.
    }
}

// ---- TkrDeferredSessionCleanup ----

namespace {
thread_local TkrDeferredSessionCleanup* tDeferredCleanup = nullptr;
}  // namespace

TkrDeferredSessionCleanup::TkrDeferredSessionCleanup() noexcept : dscOuter(tDeferredCleanup) {
    tDeferredCleanup = this;
}

TkrDeferredSessionCleanup::~TkrDeferredSessionCleanup() {
    Run();
    tDeferredCleanup = dscOuter;
}

TkrDeferredSessionCleanup* TkrDeferredSessionCleanup::Current() noexcept { return tDeferredCleanup; }

void TkrDeferredSessionCleanup::Run() noexcept {
    // The scope stays installed while it runs: a cleanup that ends another session's hold on this thread
    // adds to the list, and the loop takes that in as well.
    for (size_t i = 0; i < dscLocks.size(); ++i) {
        Ref<TkrSimpleLock> lock = std::move(dscLocks[i]);
        lock->RunClaimedCleanup();
    }
    dscLocks.clear();
}

void TkrSimpleLock::CleanupIfAbandoned() noexcept {
    // Called after every release of the owner. Failed publishes the permanent state before it looks for
    // a holder, and a holder publishes its release before it looks for the permanent state, so at least
    // one of the two sees the other and claims the cleanup.
    if (slFailedPermanent.load() && slLockingThread.load() == 0 && !slFailedCleanedup.load()) RunCleanup();
}

void TkrSimpleLock::Lock() {
    if (krFatalException.load()) throw EkrServerException(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText);
    if (slFailedPermanent.load())
        throw EkrServerException(DBIERR_INVALIDHNDL, u"This session has been marked as permanently failed");
    if (TakeFailed()) throw EkrServerException(DBIERR_KR_GENERALTIMEOUT, u"Processing cancelled");

    const os::ThreadId self = os::CurrentThreadId();
    os::ThreadId holder = 0;
    if (!slLockingThread.compare_exchange_strong(holder, self)) {
        if (holder != self) RaiseReentered();
        if (slLockCount.load() <= 0) krAssertionFailure(kUnit, __LINE__);
    } else if (slLockCount.load(std::memory_order_relaxed) != 0) {
        krAssertionFailure(kUnit, __LINE__);
    }
    // Only the holder changes the count, so a load and a store do.
    const int32_t count = slLockCount.load(std::memory_order_relaxed) + 1;
    slLockCount.store(count, std::memory_order_relaxed);
    if (count > 1) {
        krSetExceptionHookInfo(slExceptionHookInfo);
        return;
    }

    // First entry: the session takes over the thread's cancel flag.
    AcquireSpin();
    if (std::atomic<bool>* flag = krThreadCancelFlag()) {
        // Under the spin lock: its release store publishes these to the next thread that takes it.
        slFailedOrg = flag->load(std::memory_order_relaxed);
        flag->store(slFailed.load(), std::memory_order_relaxed);
        slFailedFlag = flag;
    }
    ReleaseSpin();
    const bool permanent = slFailedPermanent.load();
    if (permanent || TakeFailed()) {
        // The hold is given back before the refusal, so callers never Unlock after a failed Lock.
        AcquireSpin();
        if (slFailedFlag != nullptr) slFailedFlag->store(slFailedOrg, std::memory_order_relaxed);
        slFailedFlag = nullptr;
        ReleaseSpin();
        slLockCount.store(0);
        slLockingThread.store(0);
        CleanupIfAbandoned();
        if (permanent)
            throw EkrServerException(DBIERR_INVALIDHNDL,
                                     u"This session has been marked as permanently failed");
        throw EkrServerException(DBIERR_KR_GENERALTIMEOUT, u"Processing cancelled");
    }
    if (slStats != nullptr) slStats->Enter();
    krSetExceptionHookInfo(slExceptionHookInfo);
}

void TkrSimpleLock::Unlock(uint32_t& aResult) {
    const os::ThreadId self = os::CurrentThreadId();
    if (slLockingThread.load() != self) RaiseReentered();
    const int32_t count = slLockCount.load(std::memory_order_relaxed) - 1;
    slLockCount.store(count, std::memory_order_relaxed);
    if (count > 0) return;

    if (slStats != nullptr) slStats->Leave();
    AcquireSpin();
    if (slFailedFlag != nullptr) slFailedFlag->store(slFailedOrg, std::memory_order_relaxed);
    slFailedFlag = nullptr;
    if (slFailedPermanent.load() && !slFailedCleanedup.load()) {
        ReleaseSpin();
        RunCleanup();
        AcquireSpin();
    } else if (TakeFailed() && aResult == 0) {
        aResult = EkrBaseException::krSetMessage(DBIERR_KR_GENERALTIMEOUT, krPartialSuccessCancelledText);
    }
    const bool spinReleased = slFailedSpinlock.load(std::memory_order_relaxed) == 1;
    if (spinReleased) slFailedSpinlock.store(0, std::memory_order_release);
    os::ThreadId holder = self;
    const bool ownerReleased = slLockingThread.compare_exchange_strong(holder, 0);
    if (ownerReleased) CleanupIfAbandoned();
    if (!spinReleased || !ownerReleased) RaiseReentered();
    krSetExceptionHookInfo(nullptr);
}

void TkrSimpleLock::Failed(bool aPermanent, bool aWait) {
    if (aPermanent) slFailedPermanent.store(true);
    const bool permanent = slFailedPermanent.load();
    if (!slFailed.load() || (permanent && !slFailedCleanedup.load())) {
        AcquireSpin();
        slFailed.store(true);
        // The holder's next deadline check raises "Processing cancelled".
        if (slFailedFlag != nullptr) slFailedFlag->store(true);
        ReleaseSpin();
        // Nobody inside: the cleanup runs here; else the holder runs it when it leaves.
        if (permanent) CleanupIfAbandoned();
    }
    if (aPermanent && aWait) slFailedCleanupDone.WaitFor(60000);
}

bool TkrSimpleLock::WaitForCleanup(uint32_t aMilliseconds) {
    return slFailedCleanupDone.WaitFor(aMilliseconds) == os::wrSignaled;
}

}  // namespace kr
