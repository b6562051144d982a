// Tests of the table locks a server transaction takes directly (the database's own operations do).
#include "engine/server/server_transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/server/bulk_test_support.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/server_tasks.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using namespace kr::test_bulk;

class TransactionLockTest : public BulkFixture {
  protected:
    TkrServerRootTable* Table(std::u16string_view aName) {
        Build(aName);
        return Open(aName)->Root();
    }
    // A transaction of a session of its own (locks of one session do not wait for each other).
    std::unique_ptr<TkrServerTransaction> NewTransaction(bool aSnapshot = false) {
        return std::make_unique<TkrServerTransaction>(Engine->BufferManager(), NewSession(), aSnapshot, false,
                                                      false);
    }
    // A database of a session of its own on the folder, whose context waits at most 200 ms.
    TkrAbstractDatabase* NewDatabase() {
        TkrAbstractDatabase* db = nullptr;
        EXPECT_EQ(
            NewSession()->DatabaseOpen(db, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 200),
            0u);
        return db;
    }
    // The context of a database of a session of its own (see NewDatabase).
    TkrServerTransContext* NewContext() {
        TkrAbstractDatabase* db = NewDatabase();
        return db != nullptr ? static_cast<TkrServerTransContext*>(db->TransContext()) : nullptr;
    }
    // Another session's transaction takes aTable exclusively at once.
    void ExpectTableFree(TkrServerRootTable* aTable) {
        auto other = NewTransaction();
        krSetThreadDeadline(200);
        EXPECT_EQ(other->LockTable(aTable, true), 0u);
        other->Commit();
    }
    static bool UpgradePending(TkrServerRootTable* aRoot) {
        std::lock_guard guard(aRoot->srtTransLinksPadlock);
        return aRoot->srtTransLinksPendingUpgrade != nullptr;
    }
    static bool LinkPending(TkrServerRootTable* aRoot) {
        std::lock_guard guard(aRoot->srtTransLinksPadlock);
        return aRoot->srtTransLinksPendingHead != nullptr;
    }
    // A thread whose aWaiter asks for aTable exclusively within aDeadline milliseconds (aCode its answer,
    // then aLocked), once it waits.
    static std::thread StartWaiting(TkrServerRootTable* aTable, TkrServerTransaction& aWaiter,
                                    uint32_t aDeadline, uint32_t& aCode, std::atomic<bool>& aLocked) {
        std::thread thread([aTable, &aWaiter, aDeadline, &aCode, &aLocked] {
            krSetThreadDeadline(aDeadline);
            aCode = aWaiter.LockTable(aTable, true);
            aLocked = true;
        });
        for (int i = 0; i < 500 && !LinkPending(aTable); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return thread;
    }
};

// A transaction waiting for a table is woken once the granting thread has let go of the table's padlock,
// so that it never wakes only to wait for that padlock (each handover between writers would otherwise cost
// one more wake-up); the grant itself is decided under the padlock.
TEST_F(TransactionLockTest, AGrantedWaiterIsWokenOnceThePadlockIsFree) {
    TkrServerRootTable* t = Table(u"T");
    auto holder = NewTransaction();
    auto waiter = NewTransaction();
    ASSERT_EQ(holder->LockTable(t, true), 0u);
    std::atomic<bool> locked{false};
    uint32_t code = 1;
    std::thread thread = StartWaiting(t, *waiter, 10000, code, locked);
    {
        // What the holder's commit does under the padlock: its link leaves the table, the next is granted.
        std::lock_guard guard(t->srtTransLinksPadlock);
        TkrServerTransactionLevelTableLink* held = holder->FindLink(t);
        ASSERT_NE(held, nullptr);
        held->ttlRemoveFromTable();
        t->srtProcessPendingLinks();
        EXPECT_TRUE(waiter->FindLink(t)->Granted());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(locked.load());
    }
    t->srtSignalDecided();
    for (int i = 0; i < 500 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(locked.load());
    thread.join();
    EXPECT_EQ(code, 0u);
    holder->Commit();
    waiter->Commit();
    EXPECT_TRUE(waiter->Finished());
}

// A waiter whose time runs out while its grant's wake-up is still queued takes the wake-up back and has the
// table: the grant stands, and no signal reaches its link after it is given up (the next wait of the
// session's event would otherwise wake for nothing).
TEST_F(TransactionLockTest, AWaiterTimedOutAfterItsGrantTakesTheQueuedSignalBack) {
    TkrServerRootTable* t = Table(u"T");
    auto holder = NewTransaction();
    auto waiter = NewTransaction();
    ASSERT_EQ(holder->LockTable(t, true), 0u);
    std::atomic<bool> locked{false};
    uint32_t code = 1;
    std::thread thread = StartWaiting(t, *waiter, 300, code, locked);
    {
        std::lock_guard guard(t->srtTransLinksPadlock);
        holder->FindLink(t)->ttlRemoveFromTable();
        t->srtProcessPendingLinks();
        // The waiter's time runs out meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_FALSE(locked.load());
    }
    // Nobody sends the signal: the waiter finds it queued once the padlock is free.
    for (int i = 0; i < 500 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    thread.join();
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(waiter->FindLink(t)->Granted());
    {
        std::lock_guard guard(t->srtTransLinksPadlock);
        EXPECT_EQ(t->srtSignalsOwed, nullptr);
    }
    t->srtSignalDecided();
    holder->Commit();
    waiter->Commit();
    EXPECT_TRUE(waiter->Finished());
}

// A session's waits share one event: the second wait of a transaction waits on the event its first left
// (while another session's wait has taken an event in between), and that event holds no signal of the
// first wait, so the second times out at its own deadline rather than at once.
TEST_F(TransactionLockTest, ASessionsWaitsReuseTheirEventWithoutAStaleSignal) {
    TkrServerRootTable* t = Table(u"T");
    auto holder = NewTransaction();
    auto waiter = NewTransaction();
    auto other = NewTransaction();
    auto waitingEvent = [&](TkrServerTransaction& aTransaction) -> TkrEventHandle {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(t->srtTransLinksPadlock);
                TkrServerTransactionLevelTableLink* link = aTransaction.FindLink(t);
                if (link != nullptr && link->ttlEvent) return link->ttlEvent->Handle();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    };
    ASSERT_EQ(holder->LockTable(t, true), 0u);
    uint32_t first = 1;
    std::thread firstWait([&] {
        krSetThreadDeadline(10000);
        first = waiter->LockTable(t, true);
    });
    const TkrEventHandle firstEvent = waitingEvent(*waiter);
    ASSERT_NE(firstEvent, nullptr);
    holder->Commit();
    firstWait.join();
    ASSERT_EQ(first, 0u);
    waiter->Commit();

    auto holder2 = NewTransaction();
    ASSERT_EQ(holder2->LockTable(t, true), 0u);
    uint32_t others = 1;
    std::thread otherWait([&] {
        krSetThreadDeadline(10000);
        others = other->LockTable(t, true);
    });
    ASSERT_NE(waitingEvent(*other), nullptr);
    // The same transaction again, as its context restarts it for the session's next one.
    ASSERT_TRUE(waiter->stRestart(false, false));
    uint32_t second = 0;
    std::chrono::steady_clock::duration waited{};
    std::thread secondWait([&] {
        krSetThreadDeadline(300);
        const auto start = std::chrono::steady_clock::now();
        second = waiter->LockTable(t, true);
        waited = std::chrono::steady_clock::now() - start;
    });
    EXPECT_EQ(waitingEvent(*waiter), firstEvent);
    secondWait.join();
    EXPECT_EQ(second, DBIERR_LOCKTIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    holder2->Commit();
    otherWait.join();
    EXPECT_EQ(others, 0u);
    other->Commit();
    waiter->Rollback();
}

// A commit of more tables than it keeps in place ends every table's commit and lets every lock go: another
// thread's transaction then takes and commits each of them.
TEST_F(TransactionLockTest, ACommitOfManyTablesLetsEveryTableGo) {
    std::vector<TkrServerRootTable*> tables;
    for (const char16_t* name : {u"T1", u"T2", u"T3", u"T4", u"T5", u"T6"}) tables.push_back(Table(name));
    auto writer = NewTransaction();
    for (TkrServerRootTable* t : tables) ASSERT_EQ(writer->LockTable(t, true), 0u);
    writer->Commit();
    EXPECT_TRUE(writer->Finished());
    auto next = NewTransaction();
    std::atomic<bool> done{false};
    std::vector<uint32_t> codes;
    std::thread other([&] {
        krSetThreadDeadline(2000);
        for (TkrServerRootTable* t : tables) codes.push_back(next->LockTable(t, true));
        next->Commit();
        done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load());
    other.join();
    EXPECT_EQ(codes, std::vector<uint32_t>(tables.size(), 0u));
}

// Two transactions read a table, then both want to write it: the second upgrade would wait for the
// first, which waits for it. The second is the victim: its levels are rolled back, the first gets the
// table, and the victim answers 10255 to every further lock until its owner ends it.
TEST_F(TransactionLockTest, TheSecondUpgradeIsTheDeadlocksVictim) {
    TkrServerRootTable* t = Table(u"T");
    TkrServerRootTable* u = Table(u"U");
    auto first = NewTransaction();
    auto second = NewTransaction();
    ASSERT_EQ(first->LockTable(t, false), 0u);
    ASSERT_EQ(second->LockTable(t, false), 0u);
    uint32_t upgraded = 1;
    std::thread waiter([&] {
        krSetThreadDeadline(10000);
        upgraded = first->LockTable(t, true);
    });
    for (int i = 0; i < 500 && !UpgradePending(t); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(second->LockTable(t, true), DBIERR_DEADLOCK);
    waiter.join();
    EXPECT_EQ(upgraded, 0u);
    EXPECT_TRUE(second->Finished());
    EXPECT_EQ(second->LockTable(t, false), DBIERR_DEADLOCK);
    EXPECT_EQ(second->LockTable(u, true), DBIERR_DEADLOCK);
    first->Commit();
    EXPECT_TRUE(first->Finished());
}

TEST_F(TransactionLockTest, ALockIsRefusedToATransactionThatCannotGoOn) {
    TkrServerRootTable* t = Table(u"T");
    // A deadlocked level answers 10255, a corrupted one 15443; neither takes the table.
    struct Case {
        void (TkrBaseTransaction::*Mark)();
        uint32_t Expected;
    } const cases[] = {{&TkrBaseTransaction::MarkDeadlock, DBIERR_DEADLOCK},
                       {&TkrBaseTransaction::MarkCorrupted, DBIERR_KR_CORRUPTTRANS}};
    for (const Case& c : cases) {
        auto transaction = NewTransaction();
        ((*transaction).*c.Mark)();
        EXPECT_EQ(transaction->LockTable(t, true), c.Expected);
        EXPECT_EQ(transaction->FindLink(t), nullptr);
        transaction->Rollback();
    }
    // A snapshot reads only.
    auto snapshot = NewTransaction(true);
    EXPECT_EQ(snapshot->LockTable(t, false), 0u);
    EXPECT_EQ(snapshot->LockTable(t, true), DBIERR_TABLEREADONLY);
    snapshot->Rollback();
    // The table is free for a writer.
    auto writer = NewTransaction();
    EXPECT_EQ(writer->LockTable(t, true), 0u);
    writer->Commit();
}

// A writer that names its tables when it starts holds them exclusively from the start: another session's
// transaction cannot read them until the commit, and the writer's own changes need no upgrade.
TEST_F(TransactionLockTest, AStartWithCursorsTakesTheirTablesExclusively) {
    TkrServerTransContext* context = static_cast<TkrServerTransContext*>(Db->TransContext());
    TkrServerRootTable* t = Table(u"T");
    TkrServerRootTable* u = Table(u"U");
    TkrServerTableCursor* onT = Open(u"T");
    TkrServerTableCursor* onU = Open(u"U");
    TkrAbstractCursor* const cursors[] = {onT, onU};
    ASSERT_EQ(context->TransactionStartWith(false, false, cursors), 0u);
    int32_t level = -1;
    EXPECT_EQ(context->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    for (TkrServerRootTable* table : {t, u}) {
        TkrServerTransactionLevelTableLink* link = context->Transaction()->FindLink(table);
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->Granted());
        EXPECT_TRUE(link->ttlExclusive);
    }
    auto other = NewTransaction();
    krSetThreadDeadline(100);
    EXPECT_EQ(other->LockTable(t, false), DBIERR_LOCKTIMEOUT);
    Insert(onT, 1, 3);
    EXPECT_EQ(context->TransactionCommit(), 0u);
    EXPECT_EQ(other->LockTable(t, false), 0u);
    other->Commit();
    EXPECT_EQ(RecordCount(onT), 2u);

    // In a snapshot the tables are read: the links are the snapshot's shared ones.
    ASSERT_EQ(context->TransactionStartWith(false, true, cursors), 0u);
    TkrServerTransactionLevelTableLink* link = context->Transaction()->FindLink(t);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->ttlSnapshot);
    EXPECT_FALSE(link->ttlExclusive);
    EXPECT_EQ(context->TransactionCommit(), 0u);
}

// A start that cannot take its tables starts nothing: a cursor of another context (or none) is refused
// before the start, and a table another transaction holds ends the new level when the wait runs out,
// leaving the levels below it as they were.
TEST_F(TransactionLockTest, AStartWithCursorsThatFailsLeavesNoLevel) {
    TkrServerRootTable* t = Table(u"T");
    TkrServerTableCursor* foreign = Open(u"T");
    TkrAbstractDatabase* db = NewDatabase();
    ASSERT_NE(db, nullptr);
    TkrServerTableCursor* cursor = Open(u"T", static_cast<TkrServerDatabase*>(db));
    TkrAbstractTransContext* context = db->TransContext();
    int32_t level = -1;

    TkrAbstractCursor* const refused[][1] = {{foreign}, {nullptr}};
    for (const auto& cursors : refused) {
        EXPECT_EQ(context->TransactionStartWith(false, false, cursors), DBIERR_INVALIDHNDL);
        EXPECT_EQ(context->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
    }

    auto holder = NewTransaction();
    ASSERT_EQ(holder->LockTable(t, true), 0u);
    TkrAbstractCursor* const cursors[] = {cursor};
    EXPECT_EQ(context->TransactionStartWith(false, false, cursors), DBIERR_LOCKTIMEOUT);
    EXPECT_EQ(context->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
    ASSERT_EQ(context->TransactionStart(false, false), 0u);
    EXPECT_EQ(context->TransactionStartWith(false, false, cursors), DBIERR_LOCKTIMEOUT);
    EXPECT_EQ(context->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(static_cast<TkrServerTransContext*>(context)->Transaction()->FindLink(t), nullptr);
    holder->Commit();
    EXPECT_EQ(context->TransactionStartWith(false, false, cursors), 0u);
    EXPECT_EQ(context->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(context->TransactionCommit(), 0u);
    EXPECT_EQ(context->TransactionCommit(), 0u);
}

// A context makes one transaction after another in the same place, nested levels and forced rollbacks
// among them: each ends whole, leaving no level and no table taken behind.
TEST_F(TransactionLockTest, AContextsTransactionsOneAfterAnotherLeaveNothingBehind) {
    TkrServerRootTable* t = Table(u"T");
    TkrServerRootTable* u = Table(u"U");
    TkrAbstractDatabase* db = NewDatabase();
    ASSERT_NE(db, nullptr);
    auto* context = static_cast<TkrServerTransContext*>(db->TransContext());
    enum End { kCommit, kRollback, kForce };
    const struct {
        bool Nested;
        End How;
    } rounds[] = {{false, kCommit}, {false, kRollback}, {true, kCommit},  {true, kRollback},
                  {true, kForce},   {false, kForce},    {false, kCommit}, {true, kRollback}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(testing::Message() << "nested " << round.Nested << ", end " << round.How);
        ASSERT_EQ(context->TransactionStart(false, false), 0u);
        ASSERT_EQ(context->Transaction()->LockTable(t, true), 0u);
        int levels = 1;
        if (round.Nested) {
            ASSERT_EQ(context->TransactionStart(false, false), 0u);
            ASSERT_EQ(context->Transaction()->LockTable(u, true), 0u);
            ++levels;
        }
        for (int i = 0; i < levels && round.How != kForce; ++i)
            ASSERT_EQ(round.How == kCommit ? context->TransactionCommit() : context->TransactionRollback(),
                      0u);
        if (round.How == kForce) context->atcForceRollback();
        int32_t level = -1;
        EXPECT_EQ(context->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
        EXPECT_EQ(context->Transaction(), nullptr);
        // Another transaction takes both tables at once.
        auto other = NewTransaction();
        krSetThreadDeadline(200);
        EXPECT_EQ(other->LockTable(t, true), 0u);
        EXPECT_EQ(other->LockTable(u, true), 0u);
        other->Commit();
    }
}

// What a context's next transaction looks like, whatever the last one did: the same as one just built
// (the context keeps its ended transaction for the next one).
TEST_F(TransactionLockTest, EveryTransactionOfAContextStartsAsANewOne) {
    TkrServerRootTable* t = Table(u"T");
    TkrAbstractDatabase* db = NewDatabase();
    ASSERT_NE(db, nullptr);
    auto* context = static_cast<TkrServerTransContext*>(db->TransContext());
    // Each round's transaction leaves some state behind before it ends; the next one must not see it (a
    // snapshot first: it cannot be kept for the next one).
    const struct {
        const char* Name;
        bool Snapshot;
        bool FailSafe;
        void (*Dirty)(TkrServerTransContext*, TkrServerRootTable*);
    } rounds[] = {
        {"is a snapshot", true, false,
         [](TkrServerTransContext* c, TkrServerRootTable* r) {
             EXPECT_EQ(c->Transaction()->LockTable(r, false), 0u);
         }},
        {"locks a table", false, false,
         [](TkrServerTransContext* c, TkrServerRootTable* r) {
             EXPECT_EQ(c->Transaction()->LockTable(r, true), 0u);
         }},
        {"is corrupted", false, false,
         [](TkrServerTransContext* c, TkrServerRootTable*) { c->Transaction()->MarkCorrupted(); }},
        {"failed", false, false,
         [](TkrServerTransContext* c, TkrServerRootTable*) { c->Transaction()->Failed(); }},
        {"asks to be fail-safe", false, true, [](TkrServerTransContext*, TkrServerRootTable*) {}},
        {"nests no more, forced and aside", false, false,
         [](TkrServerTransContext* c, TkrServerRootTable*) {
             TkrServerTransaction* open = c->Transaction();
             open->MarkNoMoreNested();
             open->stForceNested.store(2);
             open->stTablesHearLevels = true;
             EXPECT_EQ(krAsideChangeDepth(open, true), 1);
         }},
        {"is the last", false, false, [](TkrServerTransContext*, TkrServerRootTable*) {}},
    };
    TkrLSN lastLSN = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.Name);
        ASSERT_EQ(context->TransactionStart(round.FailSafe, round.Snapshot), 0u);
        TkrServerTransaction* open = context->Transaction();
        ASSERT_NE(open, nullptr);
        EXPECT_GT(open->LSN(), lastLSN);
        lastLSN = open->LSN();
        EXPECT_EQ(open->IsSnapshot(), round.Snapshot);
        EXPECT_EQ(open->FailSafeRequested(), round.FailSafe);
        EXPECT_EQ(open->CheckState(), 0u);
        ASSERT_NE(open->CurrentLevel(), nullptr);
        EXPECT_EQ(open->CurrentLevel()->Level(), 0);
        EXPECT_EQ(open->CurrentLevel()->State(), 0u);
        EXPECT_EQ(open->stForceNested.load(), 0);
        EXPECT_EQ(open->stAsideDepth, 0);
        EXPECT_FALSE(open->stTablesHearLevels);
        EXPECT_EQ(open->stTableLinks.Count(), 0);
        EXPECT_EQ(open->Journal(), nullptr);
        EXPECT_EQ(open->Session(), db->Session());
        round.Dirty(context, t);
        context->TransactionRollback();
        ASSERT_EQ(context->Transaction(), nullptr);
        // What the round took is free again.
        auto other = NewTransaction();
        krSetThreadDeadline(200);
        EXPECT_EQ(other->LockTable(t, true), 0u);
        other->Commit();
    }
}

// A context that fails (as its session's cleanup fails it, on the thread that may touch it) rolls back the
// transaction it holds, and refuses every start afterwards, also when it kept its last transaction for the
// next one.
TEST_F(TransactionLockTest, AFailedContextRefusesEveryStart) {
    TkrServerRootTable* t = Table(u"T");
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open transaction" : "ended transaction");
        TkrServerTransContext* context = NewContext();
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(context->TransactionStart(false, false), 0u);
        ASSERT_EQ(context->Transaction()->LockTable(t, true), 0u);
        if (!open) {
            ASSERT_EQ(context->TransactionRollback(), 0u);
        }
        context->Failed();
        EXPECT_EQ(context->Transaction(), nullptr);
        EXPECT_EQ(context->TransactionStart(false, false), DBIERR_KR_CORRUPTTRANS);
        EXPECT_EQ(context->Transaction(), nullptr);
        ExpectTableFree(t);
    }
}

// Fails its context while a start is under way, once armed: after the start's first look at the context's
// state. The notification runs on the thread inside, the one that may fail the context.
class FailingExtender : public TkrBaseEngineExtender {
  public:
    explicit FailingExtender(TkrServerTransContext* aContext)
        : TkrBaseEngineExtender(nullptr, aContext, krEngineActionBit(eaTransactionStart)),
          fContext(aContext) {}
    uint32_t Notify(TkrEngineAction, bool aBefore, TkrNotifyArgs) override {
        if (Armed && aBefore) {
            Armed = false;
            fContext->Failed();
        }
        return 0;
    }
    bool Armed = false;

  private:
    TkrServerTransContext* fContext;
};

// A context failed while a start is under way: the start is refused and leaves no transaction open,
// whether it builds a new transaction, restarts the one the context kept, or nests in the open one (which
// the failure rolled back, with its table).
TEST_F(TransactionLockTest, AStartDuringWhichTheContextFailsIsRefused) {
    TkrServerRootTable* t = Table(u"T");
    enum Before { kNothing, kKept, kOpen };
    for (const Before before : {kNothing, kKept, kOpen}) {
        SCOPED_TRACE(before == kNothing ? "new transaction"
                     : before == kKept  ? "kept transaction"
                                        : "nested");
        TkrServerTransContext* context = NewContext();
        ASSERT_NE(context, nullptr);
        auto* extender = new FailingExtender(context);
        if (before != kNothing) {
            ASSERT_EQ(context->TransactionStart(false, false), 0u);
            ASSERT_EQ(context->Transaction()->LockTable(t, true), 0u);
        }
        if (before == kKept) {
            ASSERT_EQ(context->TransactionRollback(), 0u);
        }
        extender->Armed = true;
        EXPECT_EQ(context->TransactionStart(false, false), DBIERR_KR_CORRUPTTRANS);
        EXPECT_FALSE(extender->Armed);
        EXPECT_EQ(context->Transaction(), nullptr);
        EXPECT_EQ(context->TransactionStart(false, false), DBIERR_KR_CORRUPTTRANS);
        ExpectTableFree(t);
    }
}

// A session is killed while its thread is inside: another thread's Close of the session's context or
// database frees nothing (it is answered as a call on a dead session is), so the thread inside keeps its
// transaction whole and rolls it back itself; its leaving runs the session's cleanup.
TEST_F(TransactionLockTest, AKilledSessionsObjectsStayWhileItsThreadIsInside) {
    TkrServerRootTable* t = Table(u"T");
    for (const bool database : {false, true}) {
        SCOPED_TRACE(database ? "database closed" : "context closed");
        TkrAbstractDatabase* db = NewDatabase();
        ASSERT_NE(db, nullptr);
        auto* context = static_cast<TkrServerTransContext*>(db->TransContext());
        ASSERT_EQ(context->TransactionStart(false, false), 0u);
        ASSERT_EQ(context->TransactionStart(false, false), 0u);
        ASSERT_EQ(context->Transaction()->LockTable(t, true), 0u);
        TkrAbstractSession* session = db->Session();
        IkrSimpleLock* lock = db->SessionLock();
        lock->Lock();
        session->Failed(true);
        uint32_t closed = 0;
        std::thread([&] { closed = database ? db->Close() : context->Close(); }).join();
        EXPECT_EQ(closed, uint32_t{DBIERR_INVALIDHNDL});
        // The owner's own rollbacks, level by level, over a transaction nobody else touched.
        ASSERT_NE(context->Transaction(), nullptr);
        EXPECT_EQ(context->Transaction()->TransLevel()->Level(), 1);
        EXPECT_EQ(context->stcTransactionRollback(), 0u);
        ASSERT_NE(context->Transaction(), nullptr);
        EXPECT_EQ(context->stcTransactionRollback(), 0u);
        EXPECT_EQ(context->Transaction(), nullptr);
        uint32_t result = 0;
        lock->Unlock(result);
        ExpectTableFree(t);
        EXPECT_EQ(session->DatabaseCount(), 0);
    }
}

// Kills its session from another thread the first time the cursor announces a read.
class SessionKiller : public TkrBaseEngineExtender {
  public:
    SessionKiller(TkrExtendableServerObject* aObject, TkrAbstractSession* aSession)
        : TkrBaseEngineExtender(nullptr, aObject, krEngineActionBit(eaRecordGet)), fSession(aSession) {}
    uint32_t Notify(TkrEngineAction, bool, TkrNotifyArgs) override {
        if (!fKilled) {
            fKilled = true;
            std::thread([this] { fSession->Failed(true); }).join();
        }
        return 0;
    }

  private:
    TkrAbstractSession* fSession;
    bool fKilled = false;
};

// A session killed while its thread is inside a step of a walk (either way): the step still answers with
// its record, and its leaving runs the cleanup, which frees the cursor and its database under the step's
// own frame.
TEST_F(TransactionLockTest, ASessionKilledInsideAStepIsCleanedUpAsTheStepLeaves) {
    ASSERT_NE(Filled(20), nullptr);
    for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "prior" : "next");
        TkrAbstractDatabase* db = NewDatabase();
        ASSERT_NE(db, nullptr);
        TkrAbstractSession* session = db->Session();
        TkrServerTableCursor* cursor = Open(u"T", static_cast<TkrServerDatabase*>(db));
        ASSERT_NE(cursor, nullptr);
        new SessionKiller(cursor, session);  // the cursor owns it
        ASSERT_EQ(backward ? cursor->SetToEnd() : cursor->SetToBegin(), 0u);
        Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
        const uint32_t code = backward ? cursor->RecordGetPrior(krltNoLock, record.data())
                                       : cursor->RecordGetNext(krltNoLock, record.data());
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(KOf(record.data()), backward ? 19 : 0);
        EXPECT_EQ(session->DatabaseCount(), 0);
    }
}

// What a ParkedTransactionTask saw of its own transaction once it left its long step.
struct ParkedTaskOutcome {
    std::atomic<bool> Parked{false};
    std::atomic<bool> Release{false};
    std::atomic<int32_t> LevelAfterStep{-1};
    std::atomic<uint32_t> Rollback{~0u};
    std::atomic<bool> NoneLeft{false};
};

// A task that works inside a transaction of its session's context without the session lock (as a
// rebuild does), and stays in one long step that does not look at its cancellation until released.
class ParkedTransactionTask : public TkrServerTaskInfo {
  public:
    ParkedTransactionTask(TkrServerTransContext* aContext, TkrServerRootTable* aTable,
                          ParkedTaskOutcome& aOutcome)
        : TkrServerTaskInfo(aContext->Session(), 1, 0),
          fContext(aContext),
          fTable(aTable),
          fOutcome(aOutcome) {}
    void Execute() override {
        ttExecuteStarted();
        if (fContext->stcTransactionStart(false, false, false, false, false) == 0 &&
            fContext->Transaction()->LockTable(fTable, true) == 0) {
            fOutcome.Parked = true;
            while (!fOutcome.Release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            TkrServerTransaction* open = fContext->Transaction();
            fOutcome.LevelAfterStep =
                open != nullptr && open->TransLevel() != nullptr ? open->TransLevel()->Level() : -2;
            fOutcome.Rollback = fContext->stcTransactionRollback();
            fOutcome.NoneLeft = fContext->Transaction() == nullptr;
        }
        ttExecuteFinished(0, 0, DBIERR_UPDATEABORT);
    }

  private:
    TkrServerTransContext* fContext;
    TkrServerRootTable* fTable;
    ParkedTaskOutcome& fOutcome;
};

// A session is killed while a task of its works inside a transaction and outlasts the cleanup's wait: the
// cleanup leaves the session's contexts to the task, whose own rollback finds its transaction whole and
// ends it, and the task's end finishes the cleanup (the task and the database go, the table is free).
TEST_F(TransactionLockTest, AKilledSessionsCleanupLeavesARunningTasksTransactionToTheTask) {
    TkrServerRootTable* t = Table(u"T");
    TkrAbstractDatabase* db = NewDatabase();
    ASSERT_NE(db, nullptr);
    auto* context = static_cast<TkrServerTransContext*>(db->TransContext());
    TkrAbstractSession* session = db->Session();
    ParkedTaskOutcome outcome;
    auto* task = krNewServerObject<ParkedTransactionTask>(context, t, outcome);
    task->StartThread();
    for (int i = 0; i < 500 && !outcome.Parked.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(outcome.Parked.load());

    // Nobody holds the session: its cleanup runs here, asks the task to end, and gives up waiting.
    session->Failed(true);
    EXPECT_FALSE(session->CleanedUp());
    EXPECT_EQ(session->DatabaseCount(), 1);

    outcome.Release = true;
    for (int i = 0; i < 500 && !session->CleanedUp(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(session->CleanedUp());
    EXPECT_EQ(outcome.LevelAfterStep.load(), 0);
    EXPECT_EQ(outcome.Rollback.load(), 0u);
    EXPECT_TRUE(outcome.NoneLeft.load());
    EXPECT_EQ(session->TaskInfoCount(), 0);
    EXPECT_EQ(session->DatabaseCount(), 0);
    ExpectTableFree(t);
}

}  // namespace
}  // namespace kr
