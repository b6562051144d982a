#include "engine/storage/table_lock_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/cache_test_support.h"
#include "engine/storage/deadline.h"
#include "engine/storage/lock_failure_reason.h"
#include "engine/storage/storage_transaction.h"

namespace kr {
namespace {

using namespace std::chrono_literals;

// A session that describes itself with one line.
class FakeSession : public TkrObject, public TkrLockingSession {
  public:
    explicit FakeSession(std::u16string aName) : fName(std::move(aName)) {}
    void GetUserInfo(os::StringList& aStrings) override { aStrings.Add(u"Username: " + fName); }

  private:
    std::u16string fName;
};

class FakeCursor : public TkrObject, public TkrLockingCursor {
  public:
    explicit FakeCursor(TkrLockingSession* aSession) : fSession(aSession) {}
    TkrLockingSession* LockingSession() const override { return fSession; }

  private:
    TkrLockingSession* fSession;
};

class OwnedTransaction : public TkrBaseTransaction {
  public:
    OwnedTransaction(TkrBufferManager* aBm, TkrObject* aSession)
        : TkrBaseTransaction(aBm, aSession, false, false) {}
    void Commit() override { CommitInnermost(); }
    void Rollback() override { RollbackInnermost(); }
};

// Runs aBody on a thread of its own under the given deadline (0: no limit) and answers its result.
template <class F>
auto OnThread(uint32_t aDeadline, F aBody) {
    return std::async(std::launch::async, [aDeadline, aBody]() mutable {
        krSetThreadDeadline(aDeadline);
        return aBody();
    });
}

// Polls until aCondition holds; false after 5 s.
template <class F>
bool WaitUntil(F aCondition) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class TableLockContainerTest : public ::testing::Test {
  protected:
    TableLockContainerTest() {
        krSetThreadDeadline(0);
        Bm = std::make_unique<TkrBufferManager>(Folder.Path());
    }
    ~TableLockContainerTest() override {
        Transactions.clear();
        Bm.reset();
    }

    OwnedTransaction* Transaction(TkrObject* aSession) {
        Transactions.push_back(std::make_unique<OwnedTransaction>(Bm.get(), aSession));
        return Transactions.back().get();
    }

    test::TempFolder Folder;
    std::unique_ptr<TkrBufferManager> Bm;
    std::vector<std::unique_ptr<OwnedTransaction>> Transactions;
    TkrTableLockContainer Locks;
    FakeSession S1{u"one"}, S2{u"two"}, S3{u"three"};
    FakeCursor A{&S1}, A2{&S1}, B{&S2}, C{&S3};
};

// The decisions, step by step on one container (every request conditional, so none waits).
TEST_F(TableLockContainerTest, DecisionsFollowTheLockRules) {
    enum Op { Write, Read, Record, RelWrite, RelRead, RelRecord, ClearTable, ClearRecords };
    struct Step {
        Op op;
        FakeCursor* cursor;
        int64_t refNr;
        int expected;  // lock result, or 1/0 for a release
    };
    FakeCursor* a = &A;
    FakeCursor* b = &B;
    FakeCursor* c = &C;
    const Step steps[] = {
        {Read, a, 0, lrGrantedNew},
        {Read, a, 0, lrGrantedExisting},
        {Write, a, 0, lrGrantedNew},  // its own read lock is no conflict
        {Write, a, 0, lrGrantedExisting},
        {Read, b, 0, lrConflictCursorWriteLock},
        {Record, b, 5, lrConflictCursorWriteLock},
        {RelWrite, a, 0, 1},
        {Write, b, 0, lrConflictCursorWriteLock},  // taken twice, released once: still held
        {ClearTable, a, 0, 0},                     // drops the write lock and both read grants
        {RelRead, a, 0, 0},
        {Read, b, 0, lrGrantedNew},
        {Read, c, 0, lrGrantedNew},
        {Write, a, 0, lrConflictCursorReadLockMultiple},
        {Record, a, 5, lrConflictCursorReadLockMultiple},
        {RelRead, c, 0, 1},
        {Write, a, 0, lrConflictCursorReadLockSingle},
        {Record, b, 5, lrConflictCursorReadLockSingle},  // its own read lock conflicts with record locks
        {RelRead, b, 0, 1},
        {Record, a, 5, lrGrantedNew},
        {Record, a, 5, lrGrantedExisting},
        {Record, b, 5, lrConflictCursorRecordLockSingle},
        {Record, b, -7, lrGrantedNew},                     // numbers compare signed
        {Read, a, 0, lrConflictCursorRecordLockMultiple},  // its own record lock too
        {Write, c, 0, lrConflictCursorRecordLockMultiple},
        {RelRecord, b, 5, 0},  // not its lock: false, nothing changes
        {Record, c, 5, lrConflictCursorRecordLockSingle},
        {ClearRecords, b, 0, 0},
        {Write, a, 0, lrGrantedNew},  // the write holder may keep record locks
        {Record, a, 6, lrGrantedNew},
        {Read, a, 0, lrConflictCursorRecordLockMultiple},
        {RelRecord, a, 5, 1},
        {RelRecord, a, 6, 1},
        {Read, a, 0, lrGrantedNew},  // the write holder may take read locks
        {Record, c, 9, lrConflictCursorWriteLock},
    };
    int i = 0;
    for (const Step& s : steps) {
        int got = 0;
        switch (s.op) {
            case Write:
                got = Locks.GetWriteLock(nullptr, s.cursor, true, nullptr);
                break;
            case Read:
                got = Locks.GetReadLock(nullptr, s.cursor, true, nullptr);
                break;
            case Record:
                got = Locks.GetRecordLock(nullptr, s.cursor, s.refNr, true, nullptr);
                break;
            case RelWrite:
                got = Locks.ReleaseWriteLock(s.cursor);
                break;
            case RelRead:
                got = Locks.ReleaseReadLock(s.cursor);
                break;
            case RelRecord:
                got = Locks.ReleaseRecordLock(s.cursor, s.refNr, nullptr);
                break;
            case ClearTable:
                Locks.ClearCursorLocks(s.cursor);
                break;
            case ClearRecords:
                Locks.ClearRecordLocks(s.cursor);
                break;
        }
        EXPECT_EQ(got, s.expected) << "step " << i;
        ++i;
    }
    EXPECT_EQ(Locks.IsWriteLocked(&A), lpYesByUs);
    EXPECT_EQ(Locks.IsWriteLocked(&B), lpYesByAnother);
    EXPECT_EQ(Locks.IsReadLocked(&A), lpYesByUs);
    EXPECT_EQ(Locks.IsReadLocked(&B), lpYesByAnother);
    EXPECT_EQ(Locks.IsRecordLocked(&B, -7), lpNotAtAll);
    Locks.ClearAllLocks(&A);
    EXPECT_EQ(Locks.IsWriteLocked(&B), lpNotAtAll);
    EXPECT_EQ(Locks.IsReadLocked(&B), lpNotAtAll);
}

// Conflicts within one session fail at once, also for requests that may wait without limit, and say so.
TEST_F(TableLockContainerTest, SameSessionConflictsFailAtOnceWithTheirReason) {
    struct Case {
        bool readFirst;  // A2 holds a read lock and A asks for a record lock, or the other way round
        TkrLockResult expected;
        std::u16string firstLine;
    } cases[] = {
        {true, lrConflictCursorReadLockSingle,
         u"The requested content record lock could not be granted due to a read lock conflict."
         u"<[--!LockError.Type=content!--]><[--!LockError.Request=lrtRecordLock!--]>"
         u"<[--!LockError.Result=lrConflictCursorReadLockSingle!--]>"},
        {false, lrConflictCursorRecordLockSingle,
         u"The requested content read lock could not be granted due to a record lock conflict."
         u"<[--!LockError.Type=content!--]><[--!LockError.Request=lrtReadLock!--]>"
         u"<[--!LockError.Result=lrConflictCursorRecordLockSingle!--]>"},
    };
    for (const Case& c : cases) {
        TkrLockFailureReason reason;
        const auto start = std::chrono::steady_clock::now();
        TkrLockResult result;
        if (c.readFirst) {
            ASSERT_EQ(Locks.GetReadLock(nullptr, &A2, false, nullptr), lrGrantedNew);
            result = Locks.GetRecordLock(nullptr, &A, 1, false, &reason);
        } else {
            ASSERT_EQ(Locks.GetRecordLock(nullptr, &A2, 1, false, nullptr), lrGrantedNew);
            result = Locks.GetReadLock(nullptr, &A, false, &reason);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(reason.SameSession);
        EXPECT_EQ(reason.Text(), c.firstLine + u"\r\n\r\n<[--!LockError.SameSession=1!--]>\r\n");
        Locks.ClearAllLocks(&A2);
    }
}

TEST_F(TableLockContainerTest, ReasonNamesTheOtherSessionOrAnUnknownOne) {
    FakeCursor orphan(nullptr);
    ASSERT_EQ(Locks.GetReadLock(nullptr, &B, true, nullptr), lrGrantedNew);
    ASSERT_EQ(Locks.GetReadLock(nullptr, &C, true, nullptr), lrGrantedNew);
    TkrLockFailureReason reason;
    reason.SameSession = true;
    EXPECT_EQ(Locks.GetWriteLock(nullptr, &A, true, &reason), lrConflictCursorReadLockMultiple);
    EXPECT_FALSE(reason.SameSession);
    const std::u16string expected =
        u"The requested content write lock could not be granted due to multiple read "
        u"lock conflicts.<[--!LockError.Type=content!--]>"
        u"<[--!LockError.Request=lrtWriteLock!--]>"
        u"<[--!LockError.Result=lrConflictCursorReadLockMultiple!--]>\r\n\r\n"
        u"The conflict occurred with the following session:\r\nUsername: ";
    const bool firstIsB =
        std::less<const void*>{}(static_cast<TkrLockingCursor*>(&B), static_cast<TkrLockingCursor*>(&C));
    EXPECT_EQ(reason.Text(), expected + (firstIsB ? u"two" : u"three") + u"\r\n");

    Locks.ClearAllLocks(&B);
    Locks.ClearAllLocks(&C);
    ASSERT_EQ(Locks.GetWriteLock(nullptr, &orphan, true, nullptr), lrGrantedNew);
    EXPECT_EQ(Locks.GetRecordLock(nullptr, &A, 3, true, &reason), lrConflictCursorWriteLock);
    EXPECT_EQ(reason.Count(), 3);
    EXPECT_EQ(reason[2],
              u"The conflict occurred with an unknown session.<[--!LockError.UnknownSession=1!--]>");
    // Without a limit, a conflict with a cursor of no session waits; 5 ms or less left does not.
    krSetThreadDeadline(5);
    EXPECT_EQ(Locks.GetRecordLock(nullptr, &A, 3, false, nullptr), lrConflictCursorWriteLock);
    krSetThreadDeadline(0);
}

// With 5 ms or less left a conflicting request answers at once instead of waiting; with more it waits.
TEST_F(TableLockContainerTest, FiveMillisecondsOrLessLeftReturnsAtOnce) {
    static std::atomic<uint64_t> now{1000000};
    const TkrTickSource old = krSetDeadlineTickSource([]() noexcept { return now.load(); });
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &B, 1, false, nullptr), lrGrantedNew);
    for (uint32_t left : {1u, 5u}) {
        krSetThreadDeadline(left);  // the clock stands still: always exactly this much left
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(Locks.GetRecordLock(nullptr, &A, 1, false, nullptr), lrConflictCursorRecordLockSingle);
        // 200 waits of 1 to 5 ms would take 200 ms or more.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms) << left;
    }
    // With more left the request waits and is granted when the holder lets go.
    krSetThreadDeadline(3000);
    auto waiter = OnThread(0, [&] {
        krSetThreadDeadline(3000);
        return Locks.GetRecordLock(nullptr, &A, 1, false, nullptr);
    });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 1; }));
    EXPECT_TRUE(Locks.ReleaseRecordLock(&B, 1, nullptr));
    EXPECT_EQ(waiter.get(), lrGrantedNew);
    krSetDeadlineTickSource(old);
    krSetThreadDeadline(0);
}

TEST_F(TableLockContainerTest, WaitersAreGrantedInArrivalOrderAndAWaitEndsAtItsDeadline) {
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &A, 1, false, nullptr), lrGrantedNew);
    auto first = OnThread(0, [&] { return Locks.GetRecordLock(nullptr, &B, 1, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 1; }));
    auto second = OnThread(0, [&] { return Locks.GetRecordLock(nullptr, &C, 1, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 2; }));
    EXPECT_TRUE(Locks.ReleaseRecordLock(&A, 1, nullptr));
    // The lock is the first waiter's from the release on: only the second still waits, even while the
    // first one's thread has not taken its grant yet.
    EXPECT_EQ(Locks.WaitingCount(), 1);
    EXPECT_EQ(first.get(), lrGrantedNew);
    EXPECT_EQ(Locks.IsRecordLocked(&B, 1), lpYesByUs);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(Locks.ReleaseRecordLock(&B, 1, nullptr));
    EXPECT_EQ(second.get(), lrGrantedNew);

    // Under a deadline the wait ends with the conflict, its reason filled.
    auto timed = OnThread(100, [&] {
        TkrLockFailureReason reason;
        const auto start = std::chrono::steady_clock::now();
        const TkrLockResult result = Locks.GetWriteLock(nullptr, &A, false, &reason);
        return std::make_tuple(result, std::chrono::steady_clock::now() - start, reason.Count());
    });
    const auto [result, took, lines] = timed.get();
    EXPECT_EQ(result, lrConflictCursorRecordLockSingle);
    EXPECT_GE(took, 80ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(lines, 4);
    EXPECT_EQ(Locks.WaitingCount(), 0);
}

// A request that could go on is woken even when the request ahead of it still has to wait.
TEST_F(TableLockContainerTest, AGrantableWaiterBehindABlockedOneIsWoken) {
    FakeSession s4(u"four");
    FakeCursor d(&s4);
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &C, 1, false, nullptr), lrGrantedNew);
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &d, 5, false, nullptr), lrGrantedNew);
    auto writer = OnThread(0, [&] { return Locks.GetWriteLock(nullptr, &A, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 1; }));
    auto recorder = OnThread(0, [&] { return Locks.GetRecordLock(nullptr, &B, 5, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 2; }));
    EXPECT_TRUE(Locks.ReleaseRecordLock(&d, 5, nullptr));
    ASSERT_EQ(recorder.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(recorder.get(), lrGrantedNew);
    EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
    Locks.ClearAllLocks(&C);
    Locks.ClearAllLocks(&B);
    EXPECT_EQ(writer.get(), lrGrantedNew);
}

TEST_F(TableLockContainerTest, AReleasingTransactionOwnsTheContentUntilItEnds) {
    OwnedTransaction* t1 = Transaction(&S1);
    OwnedTransaction* t2 = Transaction(&S2);
    ASSERT_EQ(Locks.GetRecordLock(t1, &A, 1, false, nullptr), lrGrantedNew);
    ASSERT_EQ(Locks.GetRecordLock(t2, &B, 2, false, nullptr), lrGrantedNew);
    EXPECT_TRUE(Locks.ReleaseRecordLock(&A, 1, t1));
    EXPECT_EQ(Locks.ContentOwner(), t1);
    TkrLockFailureReason reason;
    EXPECT_EQ(Locks.GetRecordLock(t2, &B, 3, true, &reason), lrConflictTransaction);
    EXPECT_EQ(reason[2], u"The conflict occurred with the following session:");
    EXPECT_EQ(reason[3], u"Username: one");
    EXPECT_EQ(Locks.GetRecordLock(t2, &B, 2, true, nullptr), lrGrantedExisting);  // held before
    EXPECT_EQ(Locks.GetRecordLock(nullptr, &C, 3, true, nullptr), lrConflictTransaction);
    EXPECT_EQ(Locks.GetWriteLock(t2, &B, true, nullptr), lrConflictTransaction);
    EXPECT_EQ(Locks.GetRecordLock(t1, &A, 3, true, nullptr), lrGrantedNew);
    // The owner's own session, through another cursor and no transaction: fails at once.
    EXPECT_EQ(Locks.GetReadLock(nullptr, &A2, false, &reason), lrConflictTransaction);
    EXPECT_TRUE(reason.SameSession);

    // A waiting request of another transaction goes on when the owner ends.
    EXPECT_TRUE(Locks.ReleaseRecordLock(&A, 3, nullptr));
    auto waiter = OnThread(0, [&] { return Locks.GetRecordLock(t2, &B, 4, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 1; }));
    Locks.EndTransaction(t2);  // not the owner: nothing changes
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    Locks.EndTransaction(t1);
    EXPECT_EQ(waiter.get(), lrGrantedNew);
    EXPECT_EQ(Locks.ContentOwner(), nullptr);

    // A transaction whose level is deadlocked or corrupted does not become the owner.
    t2->MarkDeadlock();
    EXPECT_TRUE(Locks.ReleaseRecordLock(&B, 4, t2));
    EXPECT_EQ(Locks.ContentOwner(), nullptr);
}

// Two sessions lock two records in opposite order without time limits: the one whose wait would close
// the cycle is refused at once with the deadlock, and the other goes on once the refused one lets go.
// The record let go is the waiter's at once, before its thread runs: the refused session retrying at
// once cannot take it back (else both run into the same cycle again and again). The records are in one
// table, or one in each of two tables.
TEST_F(TableLockContainerTest, OppositeOrderWithoutLimitsGivesOneDeadlock) {
    for (bool twoTables : {false, true}) {
        TkrTableLockContainer other;
        TkrTableLockContainer& second = twoTables ? other : Locks;
        ASSERT_EQ(Locks.GetRecordLock(nullptr, &A, 1, false, nullptr), lrGrantedNew);
        ASSERT_EQ(second.GetRecordLock(nullptr, &B, 2, false, nullptr), lrGrantedNew);
        auto waiting = OnThread(0, [&] { return second.GetRecordLock(nullptr, &A, 2, false, nullptr); });
        ASSERT_TRUE(WaitUntil([&] { return second.WaitingCount() == 1; }));
        TkrLockFailureReason reason;
        const auto start = std::chrono::steady_clock::now();
        const TkrLockResult closing = Locks.GetRecordLock(nullptr, &B, 1, false, &reason);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_EQ(closing, lrConflictDeadlock);
        EXPECT_EQ(krLockDeadlockErrorCode(closing), 10255u);
        EXPECT_EQ(reason[0],
                  u"The requested content record lock could not be granted due to a deadlock conflict."
                  u"<[--!LockError.Type=content!--]><[--!LockError.Request=lrtRecordLock!--]>"
                  u"<[--!LockError.Result=lrConflictDeadlock!--]>");
        EXPECT_EQ(reason[3], u"Username: one");
        EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
        second.ClearAllLocks(&B);  // what the refused session's rollback does
        EXPECT_EQ(second.IsRecordLocked(&A, 2), lpYesByUs);
        const TkrLockResult retry = second.GetRecordLock(nullptr, &B, 2, true, nullptr);
        EXPECT_EQ(retry, lrConflictCursorRecordLockSingle);
        if (retry == lrGrantedNew) second.ClearAllLocks(&B);
        EXPECT_EQ(waiting.get(), lrGrantedNew);
        Locks.ClearAllLocks(&A);
        second.ClearAllLocks(&A);
        EXPECT_EQ(TkrLockWaitGraph::Process().WaitingSessionCount(), 0);
    }
}

// A wait under a deadline is never refused as a deadlock: it keeps its deadline.
TEST_F(TableLockContainerTest, AWaitUnderADeadlineKeepsItsDeadline) {
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &A, 1, false, nullptr), lrGrantedNew);
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &B, 2, false, nullptr), lrGrantedNew);
    auto unlimited = OnThread(0, [&] { return Locks.GetRecordLock(nullptr, &A, 2, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 1; }));
    auto bounded = OnThread(150, [&] {
        const auto start = std::chrono::steady_clock::now();
        const TkrLockResult result = Locks.GetRecordLock(nullptr, &B, 1, false, nullptr);
        return std::make_pair(result, std::chrono::steady_clock::now() - start);
    });
    const auto [result, took] = bounded.get();
    EXPECT_EQ(result, lrConflictCursorRecordLockSingle);
    EXPECT_GE(took, 120ms);
    Locks.ClearAllLocks(&B);
    EXPECT_EQ(unlimited.get(), lrGrantedNew);
}

// Many sessions take pairs of records in random order without limits across two tables. Every request
// ends (granted, or refused as a deadlock and then retried after letting go), and no record is ever held
// twice. A hang is reported by the watchdog.
TEST_F(TableLockContainerTest, RandomPairsWithoutLimitsNeverHang) {
    constexpr int kThreads = 8, kRounds = 100, kRecords = 3;
    TkrTableLockContainer tables[2];
    std::atomic<int> holders[2][kRecords] = {};
    std::atomic<int> deadlocks{0}, doubleHeld{0};
    std::mutex doneLock;
    std::condition_variable doneSignal;
    int done = 0;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<FakeSession>> sessions;
    std::vector<std::unique_ptr<FakeCursor>> cursors;
    for (int t = 0; t < kThreads; ++t) {
        sessions.push_back(std::make_unique<FakeSession>(u"s"));
        cursors.push_back(std::make_unique<FakeCursor>(sessions.back().get()));
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            krSetThreadDeadline(0);
            std::mt19937 random(static_cast<unsigned>(t + 1));
            FakeCursor* cursor = cursors[static_cast<std::size_t>(t)].get();
            for (int round = 0; round < kRounds; ++round) {
                int table[2], record[2];
                for (int k = 0; k < 2; ++k) {
                    table[k] = static_cast<int>(random() % 2);
                    record[k] = static_cast<int>(random() % kRecords);
                }
                for (;;) {
                    bool gotAll = true;
                    std::vector<std::pair<int, int>> taken;
                    for (int k = 0; k < 2 && gotAll; ++k) {
                        const TkrLockResult r =
                            tables[table[k]].GetRecordLock(nullptr, cursor, record[k], false, nullptr);
                        if (r == lrGrantedNew) {
                            if (holders[table[k]][record[k]].fetch_add(1) != 0) doubleHeld++;
                            taken.emplace_back(table[k], record[k]);
                            std::this_thread::sleep_for(20us);  // hold it while others come
                        } else if (r != lrGrantedExisting) {
                            EXPECT_EQ(r, lrConflictDeadlock);
                            deadlocks++;
                            gotAll = false;
                        }
                    }
                    for (auto [tb, rc] : taken) holders[tb][rc].fetch_sub(1);
                    for (auto& container : tables) container.ClearRecordLocks(cursor);
                    if (gotAll) break;
                    std::this_thread::yield();
                }
            }
            std::lock_guard guard(doneLock);
            ++done;
            doneSignal.notify_all();
        });
    }
    {
        std::unique_lock guard(doneLock);
        if (!doneSignal.wait_for(guard, 60s, [&] { return done == kThreads; })) {
            std::fprintf(stderr, "lock waits hang: %d of %d threads done\n", done, kThreads);
            std::abort();
        }
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(doubleHeld.load(), 0);
    EXPECT_EQ(tables[0].RecordLockCount() + tables[1].RecordLockCount(), 0);
    EXPECT_EQ(TkrLockWaitGraph::Process().WaitingSessionCount(), 0);
    EXPECT_GT(deadlocks.load(), 0);  // the rounds did run into cycles
}

TEST_F(TableLockContainerTest, ExceptionDataShowsLocksAndWaitingRequests) {
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &A, 7, false, nullptr), lrGrantedNew);
    ASSERT_EQ(Locks.GetRecordLock(nullptr, &A, -2, false, nullptr), lrGrantedNew);
    auto waiter = OnThread(0, [&] { return Locks.GetRecordLock(nullptr, &B, 7, false, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return Locks.WaitingCount() == 1; }));
    Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"Locks", &Locks, {});
    Locks.GetExceptionData(*data, false);
    std::vector<std::u16string> lines;
    data->AddToStrings([&](const std::u16string& aLine) { lines.push_back(aLine); }, 0);
    const std::vector<std::u16string> expected = {
        u"Locks:",
        u"  ActiveLocks:",
        u"    TableLocks:",
        u"      WriteLock:",
        u"        Count: 0 ($00000000)",
        u"        Cursor: 0 ($00000000)",
        u"      ReadLocks:",
        u"    RecordLocks:",
        u"      [0]:",
        u"        RefNr: -2 ($FFFFFFFFFFFFFFFE, -1:4294967294)",
        u"        Cursor: FakeCursor",
        u"      [1]:",
        u"        RefNr: 7 ($00000007)",
        u"        Cursor: FakeCursor",
        u"  WaitingLockRequest:",
        u"    [0]:",
        u"      Type: lrtRecordLock",
        u"      Cursor: FakeCursor",
        u"      RefNr: 7 ($00000007)",
    };
    EXPECT_EQ(lines, expected);
    Locks.ClearAllLocks(&A);
    EXPECT_EQ(waiter.get(), lrGrantedNew);
}

}  // namespace
}  // namespace kr
