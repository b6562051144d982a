// Tests of the table locks a server transaction takes directly (the database's own operations do).
#include "engine/server/server_transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/server/bulk_test_support.h"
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
    static bool UpgradePending(TkrServerRootTable* aRoot) {
        std::lock_guard guard(aRoot->srtTransLinksPadlock);
        return aRoot->srtTransLinksPendingUpgrade != nullptr;
    }
};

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

}  // namespace
}  // namespace kr
