#include "engine/server/session_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/storage_errors.h"
#include "engine/storage/storage_transaction.h"

namespace kr {
namespace {

// A session lock with a statistics record and a cleanup that counts its runs.
class SessionLockTest : public ::testing::Test {
  protected:
    SessionLockTest() {
        krFatalException.store(false);
        Stats = TkrSessionStats::Create(u"alice", u"10.0.0.1");
        Lock = krMakeRef<TkrSimpleLock>(
            [this](TkrSimpleLock* aSender) {
                ++Cleanups;
                CleanupThread = std::this_thread::get_id();
                aSender->SetFailedCleanupDone();
            },
            Stats);
        krSetThreadDeadline(0, true);
    }
    ~SessionLockTest() override { krFatalException.store(false); }

    // Runs aBody on another thread and answers the error code it raised (0 for none).
    static uint32_t OnOtherThread(const std::function<void()>& aBody) {
        auto result = std::async(std::launch::async, [&] {
            try {
                aBody();
                return 0u;
            } catch (const EkrBaseException& e) {
                return e.GetErrorCode();
            }
        });
        EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
        return result.get();
    }

    TkrSessionStats* Stats;
    Ref<TkrSimpleLock> Lock;
    std::atomic<int> Cleanups{0};
    std::thread::id CleanupThread;
};

TEST_F(SessionLockTest, SecondThreadIsRefusedAtOnce) {
    Lock->Lock();
    Lock->Lock();  // re-entrant for the holder
    EXPECT_EQ(2, Lock->LockCount());
    EXPECT_EQ(DBIERR_REENTERED, OnOtherThread([&] { Lock->Lock(); }));
    uint32_t result = 0;
    Lock->Unlock(result);
    Lock->Unlock(result);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(0, Lock->LockingThread());
    EXPECT_EQ(0u, OnOtherThread([&] {
                  Lock->Lock();
                  uint32_t r = 0;
                  Lock->Unlock(r);
              }));
}

// Cancelling from another thread: the holder's next deadline check raises, its Unlock reports the
// cancellation for an operation that reported success, and the next call runs normally.
TEST_F(SessionLockTest, CancelReachesTheHolderThroughItsDeadlineCheck) {
    Lock->Lock();
    EXPECT_NO_THROW(krCheckThreadDeadline());
    std::thread([&] { Lock->Failed(false, false); }).join();
    try {
        krCheckThreadDeadline();
        FAIL() << "no exception";
    } catch (const EkrServerException& e) {
        EXPECT_EQ(DBIERR_KR_GENERALTIMEOUT, e.GetErrorCode());
        EXPECT_EQ(u"Processing cancelled", e.GetErrorString());
    }
    uint32_t result = 0;
    Lock->Unlock(result);
    EXPECT_EQ(DBIERR_KR_GENERALTIMEOUT, result);
    EXPECT_EQ(krPartialSuccessCancelledText, EkrBaseException(result).GetErrorString());
    EXPECT_NO_THROW(krCheckThreadDeadline());  // the thread's own flag is back
    Lock->Lock();
    Lock->Unlock(result);
}

TEST_F(SessionLockTest, CancelWhileIdleRefusesExactlyOneCall) {
    Lock->Failed(false, false);
    try {
        Lock->Lock();
        FAIL() << "no exception";
    } catch (const EkrServerException& e) {
        EXPECT_EQ(DBIERR_KR_GENERALTIMEOUT, e.GetErrorCode());
    }
    EXPECT_EQ(0, Lock->LockingThread());
    Lock->Lock();
    uint32_t result = 0;
    Lock->Unlock(result);
    EXPECT_EQ(0u, result);
}

TEST_F(SessionLockTest, PermanentFailureWithNobodyInsideCleansUpAtOnce) {
    Lock->Failed(true, true);
    EXPECT_EQ(1, Cleanups.load());
    EXPECT_EQ(std::this_thread::get_id(), CleanupThread);
    EXPECT_TRUE(Lock->IsFailedPermanent());
    try {
        Lock->Lock();
        FAIL() << "no exception";
    } catch (const EkrServerException& e) {
        EXPECT_EQ(DBIERR_INVALIDHNDL, e.GetErrorCode());
        EXPECT_EQ(u"This session has been marked as permanently failed", e.GetErrorString());
    }
    Lock->Failed(true, false);
    EXPECT_EQ(1, Cleanups.load());
}

TEST_F(SessionLockTest, PermanentFailureWithAHolderCleansUpWhenItLeaves) {
    std::promise<void> inside;
    std::promise<void> leave;
    std::thread holder([&] {
        Lock->Lock();
        inside.set_value();
        leave.get_future().wait();
        uint32_t result = 0;
        Lock->Unlock(result);
    });
    inside.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] { Lock->Failed(true, true); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
    EXPECT_EQ(0, Cleanups.load());
    leave.set_value();
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    holder.join();
    EXPECT_EQ(1, Cleanups.load());
}

TEST_F(SessionLockTest, FatalErrorSuspendsEverySession) {
    krFatalException.store(true);
    try {
        Lock->Lock();
        FAIL() << "no exception";
    } catch (const EkrServerException& e) {
        EXPECT_EQ(DBIERR_KR_CORRUPTTRANS, e.GetErrorCode());
        EXPECT_EQ(krFatalErrorSuspendedText, e.GetErrorString());
    }
}

// The thread inside a session counts into the session's record; outside, counting does nothing.
TEST_F(SessionLockTest, StatisticsCountWhileInside) {
    TkrSessionStats::Count(sscBlocksRead, 5);
    EXPECT_EQ(0, Stats->Update()[sscBlocksRead]);
    Lock->Lock();
    EXPECT_EQ(Stats, TkrSessionStats::Current());
    TkrSessionStats::Count(sscBlocksRead, 5);
    krCountSessionStat(sscTransCommit, 1);  // how storage counts
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const TkrSessionStatsCounters running = Stats->Update();
    EXPECT_GE(running[sscTime], 25);  // the visit in progress is included
    uint32_t result = 0;
    Lock->Unlock(result);
    EXPECT_EQ(nullptr, TkrSessionStats::Current());
    TkrSessionStats::Count(sscBlocksRead, 5);
    const TkrSessionStatsCounters counters = Stats->Update();
    EXPECT_EQ(1, counters[sscCalls]);
    EXPECT_EQ(5, counters[sscBlocksRead]);
    EXPECT_EQ(1, counters[sscTransCommit]);
    EXPECT_GE(counters[sscTime], running[sscTime]);
    EXPECT_GE(counters[sscCycles], 0);
    EXPECT_EQ(0, Stats->Closed());
}

// CPU time of the thread while inside, in 100-ns units: what the visits burn counts (also as seen by
// another thread during a visit), what the thread burns between visits does not.
TEST_F(SessionLockTest, CpuTimeCountsOnlyTheVisits) {
    const auto cpu = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec) / 100;
    };
    const auto burn = [&](int64_t aUnits) {
        const int64_t end = cpu() + aUnits;
        while (cpu() < end) {
        }
    };
    constexpr int64_t kBurn = 400000;  // 40 ms
    uint32_t result = 0;
    const int64_t before1 = cpu();
    Lock->Lock();
    burn(kBurn);
    int64_t seenOutside = 0;
    EXPECT_EQ(0u, OnOtherThread([&] { seenOutside = Stats->Update()[sscCycles]; }));
    Lock->Unlock(result);
    const int64_t visit1 = cpu() - before1;
    EXPECT_GE(seenOutside, kBurn);

    burn(kBurn);  // between visits
    const int64_t before2 = cpu();
    Lock->Lock();
    Lock->Unlock(result);
    const int64_t visit2 = cpu() - before2;

    const TkrSessionStatsCounters counters = Stats->Update();
    EXPECT_EQ(2, counters[sscCalls]);
    EXPECT_GE(counters[sscCycles], seenOutside);
    EXPECT_LE(counters[sscCycles], visit1 + visit2);
}

// Many sessions die while a thread is leaving them, or is being refused on its way in: each dead
// session is cleaned up exactly once, whichever side sees the other last.
TEST(SessionLockRace, EveryDeadSessionIsCleanedUpExactlyOnce) {
    constexpr int kSessions = 3000;
    std::vector<std::atomic<int>> cleanups(kSessions);
    std::vector<Ref<TkrSimpleLock>> locks;
    locks.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i)
        locks.push_back(krMakeRef<TkrSimpleLock>(
            [&cleanups, i](TkrSimpleLock* aSender) {
                cleanups[i].fetch_add(1);
                aSender->SetFailedCleanupDone();
            },
            nullptr));
    // Both threads meet at each session: one enters and leaves it (twice, so that the second entry may
    // be refused), the other kills it.
    std::atomic<int> arrived{0};
    auto meet = [&](int aRound) {
        arrived.fetch_add(1);
        while (arrived.load() < 2 * (aRound + 1)) std::this_thread::yield();
    };
    std::thread user([&] {
        for (int i = 0; i < kSessions; ++i) {
            meet(i);
            for (int pass = 0; pass < 2; ++pass) {
                try {
                    locks[i]->Lock();
                } catch (const EkrBaseException&) {
                    continue;
                }
                uint32_t result = 0;
                locks[i]->Unlock(result);
            }
        }
    });
    std::thread killer([&] {
        for (int i = 0; i < kSessions; ++i) {
            meet(i);
            locks[i]->Failed(true, false);
        }
    });
    user.join();
    killer.join();
    int lost = 0;
    int twice = 0;
    for (int i = 0; i < kSessions; ++i) {
        lost += cleanups[i].load() == 0;
        twice += cleanups[i].load() > 1;
        EXPECT_EQ(0, locks[i]->LockingThread());
    }
    EXPECT_EQ(0, lost);
    EXPECT_EQ(0, twice);
}

// The code krCheckThreadDeadline raises on the calling thread, 0 when it passes.
uint32_t DeadlineCheckCode() {
    try {
        krCheckThreadDeadline();
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// Two threads cancel a session over and over until Stop, so that one often hands the cancel flag over
// while the holder comes or goes.
struct TwoCancellers {
    Ref<TkrSimpleLock> lock =
        krMakeRef<TkrSimpleLock>([](TkrSimpleLock* aSender) { aSender->SetFailedCleanupDone(); }, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> cancels{0};
    std::thread first{[this] { Run(); }};
    std::thread second{[this] { Run(); }};

    void Run() {
        while (!done.load()) {
            lock->Failed(false, false);
            cancels.fetch_add(1);
        }
    }
    void WaitForFirstCancel() {
        while (cancels.load() == 0) std::this_thread::yield();
    }
    void Stop() {
        done.store(true);
        first.join();
        second.join();
    }
};

// The races below run until a few hundred cancellations have met the holder, or until the bound: on a
// loaded machine (or a sanitized build) the cancellers get little time, and then fewer cancellations, still
// enough to have met the holder at every step, must do.
constexpr int kCancelsWanted = 300;
constexpr int kCancelsAtLeast = 50;
constexpr auto kCancelsGiveUp = std::chrono::seconds(40);

// Cancels from another thread meet a thread that keeps entering and leaving the session: the holder is
// refused only as cancelled (never as if another thread were inside, while the canceller hands the flag
// over), every cancellation that reaches it is reported, and once it has left, its own cancel flag is
// clear (no cancellation lands on a thread that is no longer inside).
TEST(SessionLockRace, CancelsNeverOutliveTheHoldNorLookLikeAnotherHolder) {
    TwoCancellers cancellers;
    Ref<TkrSimpleLock>& lock = cancellers.lock;
    int refusedAsCancelled = 0;
    int reportedCancelled = 0;
    int otherCodes = 0;
    int flagLeftSet = 0;
    // Enough rounds for a few hundred cancellations to meet the holder, within a bound.
    const auto giveUp = std::chrono::steady_clock::now() + kCancelsGiveUp;
    for (int i = 0; i < 20000 || (refusedAsCancelled + reportedCancelled < kCancelsWanted &&
                                  std::chrono::steady_clock::now() < giveUp);
         ++i) {
        if (i == 0) cancellers.WaitForFirstCancel();
        try {
            lock->Lock();
        } catch (const EkrBaseException& e) {
            if (e.GetErrorCode() == DBIERR_KR_GENERALTIMEOUT)
                ++refusedAsCancelled;
            else
                ++otherCodes;
            flagLeftSet += krThreadCancelFlag()->load() ? 1 : 0;
            continue;
        }
        uint32_t result = DeadlineCheckCode();
        lock->Unlock(result);
        if (result == DBIERR_KR_GENERALTIMEOUT)
            ++reportedCancelled;
        else if (result != 0)
            ++otherCodes;
        flagLeftSet += krThreadCancelFlag()->load() ? 1 : 0;
    }
    cancellers.Stop();
    EXPECT_EQ(0, otherCodes);
    EXPECT_EQ(0, flagLeftSet);
    EXPECT_GE(refusedAsCancelled + reportedCancelled, kCancelsAtLeast);
    EXPECT_EQ(0, lock->LockingThread());
}

// Two cancellers meet a holder that executes: it re-enters the session it holds (as nested calls of an
// execution do) and checks its deadline inside. A re-entry is refused only as cancelled, never as if
// another thread were inside, whatever the cancellers' handovers do to the owner word meanwhile; the
// cancellation shows at a re-entry, the deadline check or the outer release, the count goes back to
// zero, and the holder's flag is clear once it is out.
TEST(SessionLockRace, TwoCancellersMeetAnExecutingHolderThatReenters) {
    TwoCancellers cancellers;
    Ref<TkrSimpleLock>& lock = cancellers.lock;
    cancellers.WaitForFirstCancel();
    int refusedReentries = 0;
    int cancelledExecutions = 0;
    int wrongCodes = 0;
    int flagLeftSet = 0;
    const auto giveUp = std::chrono::steady_clock::now() + kCancelsGiveUp;
    for (int i = 0;
         i < 20000 || (cancelledExecutions < kCancelsWanted && std::chrono::steady_clock::now() < giveUp);
         ++i) {
        try {
            lock->Lock();
        } catch (const EkrBaseException& e) {
            wrongCodes += e.GetErrorCode() == DBIERR_KR_GENERALTIMEOUT ? 0 : 1;
            flagLeftSet += krThreadCancelFlag()->load() ? 1 : 0;
            continue;
        }
        uint32_t result = 0;
        for (int nested = 0; nested < 3 && result == 0; ++nested) {
            try {
                lock->Lock();
            } catch (const EkrBaseException& e) {
                // Refused only as cancelled (the cancellation is reported here, once).
                if (e.GetErrorCode() != DBIERR_KR_GENERALTIMEOUT) ++refusedReentries;
                result = e.GetErrorCode();
                break;
            }
            uint32_t inner = DeadlineCheckCode();
            lock->Unlock(inner);
            result = inner;
        }
        lock->Unlock(result);
        if (result == DBIERR_KR_GENERALTIMEOUT)
            ++cancelledExecutions;
        else if (result != 0)
            ++wrongCodes;
        flagLeftSet += krThreadCancelFlag()->load() ? 1 : 0;
        if (lock->LockCount() != 0) ++wrongCodes;
    }
    cancellers.Stop();
    EXPECT_EQ(0, refusedReentries);
    EXPECT_EQ(0, wrongCodes);
    EXPECT_EQ(0, flagLeftSet);
    EXPECT_GE(cancelledExecutions, kCancelsAtLeast);
    EXPECT_EQ(0, lock->LockingThread());
}

// Threads fail a session while its holder gives it back. One cancellation is reported exactly once: by
// that release, or by the refusal of the holder's next entry; the holder's cancel flag is clear once it
// is out. A permanent failure from two threads is cleaned up exactly once, by the holder or by one of them.
TEST(SessionLockRace, FailuresMeetingTheHoldersReleaseCountExactlyOnce) {
    constexpr int kRounds = 1500;
    for (const bool permanent : {false, true}) {
        SCOPED_TRACE(permanent ? "permanent" : "cancel");
        std::atomic<int> cleanups{0};
        Ref<TkrSimpleLock> lock;
        std::atomic<int> arrived{0};
        auto meet = [&](int aStep) {
            arrived.fetch_add(1);
            while (arrived.load() < 3 * aStep) std::this_thread::yield();
        };
        auto fail = [&](bool aFails) {
            for (int round = 0; round < kRounds; ++round) {
                meet(3 * round + 1);
                meet(3 * round + 2);
                if (aFails) lock->Failed(permanent, false);
                meet(3 * round + 3);
            }
        };
        std::thread first(fail, true);
        std::thread second(fail, permanent);
        int wrong = 0;
        int flagLeftSet = 0;
        for (int round = 0; round < kRounds; ++round) {
            cleanups.store(0);
            lock = krMakeRef<TkrSimpleLock>(
                [&cleanups](TkrSimpleLock* aSender) {
                    cleanups.fetch_add(1);
                    aSender->SetFailedCleanupDone();
                },
                nullptr);
            lock->Lock();
            meet(3 * round + 1);
            meet(3 * round + 2);
            uint32_t result = 0;
            lock->Unlock(result);
            flagLeftSet += krThreadCancelFlag()->load() ? 1 : 0;
            meet(3 * round + 3);
            int reports = result == DBIERR_KR_GENERALTIMEOUT ? 1 : 0;
            try {
                lock->Lock();
                uint32_t again = 0;
                lock->Unlock(again);
                reports += again != 0 ? 1 : 0;
            } catch (const EkrBaseException& e) {
                reports +=
                    e.GetErrorCode() == (permanent ? DBIERR_INVALIDHNDL : DBIERR_KR_GENERALTIMEOUT) ? 1 : 0;
            }
            if (permanent)
                wrong += result == 0 && cleanups.load() == 1 ? 0 : 1;
            else
                wrong += reports == 1 && cleanups.load() == 0 ? 0 : 1;
            wrong += lock->LockingThread() == 0 ? 0 : 1;
        }
        first.join();
        second.join();
        EXPECT_EQ(0, wrong);
        EXPECT_EQ(0, flagLeftSet);
    }
}

TEST(SessionStatsList, NewestRecordFirstWithRunningNumbers) {
    TkrSessionStats* first = TkrSessionStats::Create(u"a", u"");
    TkrSessionStats* second = TkrSessionStats::Create(u"b", u"");
    EXPECT_EQ(second, TkrSessionStats::Head());
    EXPECT_EQ(first, second->Next());
    EXPECT_EQ(first->SessionNumber() + 1, second->SessionNumber());
    EXPECT_EQ(u"b", second->UserName());
    second->Close();
    second->Enter();  // a closed record ignores visits
    EXPECT_EQ(nullptr, TkrSessionStats::Current());
    EXPECT_EQ(0, second->Update()[sscCalls]);
    EXPECT_NE(0, second->Closed());
}

}  // namespace
}  // namespace kr
