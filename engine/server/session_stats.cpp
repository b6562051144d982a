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

os::ThreadId TkrSimpleLock::AcquireSpin() {
    os::ThreadId word = slOwner.load(std::memory_order_relaxed);
    for (;;) {
        if ((word & kHandoverBit) != 0) {
            os::Sleep(1);
            word = slOwner.load(std::memory_order_relaxed);
        } else if (slOwner.compare_exchange_weak(word, word | kHandoverBit, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return word;
        }
    }
}

void TkrSimpleLock::ReleaseSpin(os::ThreadId aWord) {
    // Nobody else writes the word while the bit is set: a check and a release store do.
    if (slOwner.load(std::memory_order_relaxed) != (aWord | kHandoverBit)) RaiseReentered();
    slOwner.store(aWord, std::memory_order_release);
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
    ResumeCleanup();
    return true;
}

void TkrSimpleLock::ResumeCleanup() noexcept {
    if (TkrDeferredSessionCleanup* deferred = TkrDeferredSessionCleanup::Current()) {
        try {
            deferred->dscLocks.emplace_back(this);
            return;
        } catch (...) {
            // Out of memory: run it here after all.
        }
    }
    RunClaimedCleanup();
}

void TkrSimpleLock::RunClaimedCleanup() noexcept {
    // The cleanup frees the session's objects and with them their references to this lock.
    const Ref<TkrSimpleLock> keepAlive(this);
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
    // Called after every release of the owner. Failed publishes the permanent state before it sets the
    // handover bit, and a holder looks for that state with the bit set and releases the session in the
    // store that clears it: either the holder's handover follows Failed's and sees the state, or Failed's
    // follows the release and finds nobody inside; one of the two claims the cleanup.
    if (slFailedPermanent.load() && (slOwner.load() & ~kHandoverBit) == 0 && !slFailedCleanedup.load())
        RunCleanup();
}

void TkrSimpleLock::Reenter() {
    // Only the holder changes the count, so a load and a store do.
    const int32_t count = slLockCount.load(std::memory_order_relaxed);
    if (count <= 0) krAssertionFailure(kUnit, __LINE__);
    slLockCount.store(count + 1, std::memory_order_relaxed);
    krSetExceptionHookInfo(slExceptionHookInfo);
}

void TkrSimpleLock::Lock() {
    krRaiseIfSuspended();
    if (slFailedPermanent.load())
        throw EkrServerException(DBIERR_INVALIDHNDL, u"This session has been marked as permanently failed");
    if (TakeFailed()) throw EkrServerException(DBIERR_KR_GENERALTIMEOUT, u"Processing cancelled");

    const os::ThreadId self = os::CurrentThreadId();
    // Only the holder stores its own id in the owner word: a thread that reads its id there holds the
    // session, and re-enters without a locked step.
    os::ThreadId holder = slOwner.load(std::memory_order_relaxed);
    if ((holder & ~kHandoverBit) == self) {
        Reenter();
        return;
    }
    // The first entry takes the session and the cancel flag's handover in one step.
    holder = 0;
    while (!slOwner.compare_exchange_weak(holder, self | kHandoverBit, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        const os::ThreadId inside = holder & ~kHandoverBit;
        if (inside == self) {
            Reenter();
            return;
        }
        if (inside != 0) RaiseReentered();
        // Nobody inside: Failed() of another thread has the handover for a moment.
        if (holder != 0) os::Sleep(1);
        holder = 0;
    }
    if (slLockCount.load(std::memory_order_relaxed) != 0) {
        ReleaseSpin(self);
        krAssertionFailure(kUnit, __LINE__);
    }
    slLockCount.store(1, std::memory_order_relaxed);

    // The session takes over the thread's cancel flag.
    if (std::atomic<bool>* flag = krThreadCancelFlag()) {
        // Under the handover bit: its release store publishes these to the next thread that sets it.
        slFailedOrg = flag->load(std::memory_order_relaxed);
        flag->store(slFailed.load(), std::memory_order_relaxed);
        slFailedFlag = flag;
    }
    ReleaseSpin(self);
    const bool permanent = slFailedPermanent.load();
    if (permanent || TakeFailed()) {
        // The hold is given back before the refusal, so callers never Unlock after a failed Lock.
        AcquireSpin();
        if (slFailedFlag != nullptr) slFailedFlag->store(slFailedOrg, std::memory_order_relaxed);
        slFailedFlag = nullptr;
        slLockCount.store(0, std::memory_order_relaxed);
        // The session and the handover go back in one store.
        slOwner.store(0);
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
    if ((slOwner.load() & ~kHandoverBit) != self) RaiseReentered();
    const int32_t count = slLockCount.load(std::memory_order_relaxed) - 1;
    slLockCount.store(count, std::memory_order_relaxed);
    if (count > 0) return;

    if (slStats != nullptr) slStats->Leave();
    // Kept while a cleanup run here frees the session's objects: the caller may hold the lock by a plain
    // pointer (see the header).
    Ref<TkrSimpleLock> keepAlive;
    AcquireSpin();
    if (slFailedFlag != nullptr) slFailedFlag->store(slFailedOrg, std::memory_order_relaxed);
    slFailedFlag = nullptr;
    if (slFailedPermanent.load() && !slFailedCleanedup.load()) {
        keepAlive = Ref<TkrSimpleLock>(this);
        ReleaseSpin(self);
        RunCleanup();
        AcquireSpin();
    } else if (TakeFailed() && aResult == 0) {
        aResult = EkrBaseException::krSetMessage(DBIERR_KR_GENERALTIMEOUT, krPartialSuccessCancelledText);
    }
    const os::ThreadId word = slOwner.load(std::memory_order_relaxed);
    if (word != (self | kHandoverBit)) {
        slOwner.store(word & ~kHandoverBit, std::memory_order_release);
        RaiseReentered();
    }
    krSetExceptionHookInfo(nullptr);
    // The session and the handover go back in one release store: nobody else writes the word while the
    // bit is set. Failed() of another thread publishes its states before it sets the bit, and looks for
    // a holder after it: either it came first and this thread saw its states above (and ran the cleanup),
    // or it finds the session released and runs the cleanup itself. Nothing of the lock is touched after
    // the store: from then on a cleanup on another thread may free it.
    slOwner.store(0, std::memory_order_release);
}

void TkrSimpleLock::Failed(bool aPermanent, bool aWait) {
    if (aPermanent) slFailedPermanent.store(true);
    const bool permanent = slFailedPermanent.load();
    if (!slFailed.load() || (permanent && !slFailedCleanedup.load())) {
        const os::ThreadId holder = AcquireSpin();
        slFailed.store(true);
        // The holder's next deadline check raises "Processing cancelled".
        if (slFailedFlag != nullptr) slFailedFlag->store(true);
        ReleaseSpin(holder);
        // Nobody inside: the cleanup runs here; else the holder runs it when it leaves.
        if (permanent) CleanupIfAbandoned();
    }
    if (aPermanent && aWait) slFailedCleanupDone.WaitFor(60000);
}

bool TkrSimpleLock::WaitForCleanup(uint32_t aMilliseconds) {
    return slFailedCleanupDone.WaitFor(aMilliseconds) == os::wrSignaled;
}

}  // namespace kr
