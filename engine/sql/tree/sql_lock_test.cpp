#include "engine/sql/tree/sql_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

// What a call on another thread raised ("" when nothing).
template <class F>
std::u16string OnOtherThread(F&& aCall) {
    std::u16string raised;
    std::thread other([&] {
        try {
            aCall();
        } catch (const EAssertionFailed& e) {
            raised = e.Message();
        }
    });
    other.join();
    return raised;
}

class TkrTestLockNode : public TkrSqlLockNode {
    KR_SQL_NODE_CLASS(TkrTestLockNode, TkrSqlLockNode)
    using TkrSqlLockNode::TkrSqlLockNode;

  protected:
    TkrTestLockNode(TkrSqlNode* aParent, StatementTag aTag) : TkrSqlLockNode(aParent, aTag) {}

  public:
    bool Equals(const TkrSqlNode&) const override { return false; }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u""; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

// Stands for the SELECT statement, which shares its use lock with the nodes below it.
class TkrSqlSELECT : public TkrTestLockNode {
    KR_SQL_NODE_CLASS(TkrSqlSELECT, TkrTestLockNode)
    explicit TkrSqlSELECT(TkrSqlNode* aParent) : TkrTestLockNode(aParent, StatementTag{}) {}
};

TEST(SqlUseLock, OneThreadAtATime) {
    test::TkrTestStatement root(nullptr);
    TkrTestLockNode node(&root);
    IkrSqlLockContainer& lock = node.LockContainer();
    EXPECT_THROW(lock.slcEndUse(), EAssertionFailed);  // never begun: no padlock yet
    node.snBeginUse();
    node.snBeginUse();  // re-entrant for the holder
    EXPECT_EQ(lock.UseCount(), 2);
    EXPECT_EQ(OnOtherThread([&] { node.snBeginUse(); }),
              u"slcBeginUse called by a different thread on an already in use lock container");
    EXPECT_EQ(lock.UseCount(), 2);  // the refused thread left the count as it was
    EXPECT_EQ(OnOtherThread([&] { node.snEndUse(); }), u"slcEndUse called by a different thread");
    EXPECT_FALSE(OnOtherThread([&] { EXPECT_FALSE(lock.CanOwnerBeFreed()); }).size());
    EXPECT_TRUE(lock.CanOwnerBeFreed());
    node.snEndUse();
    EXPECT_EQ(OnOtherThread([&] { node.snBeginUse(); }),
              u"slcBeginUse called by a different thread on an already in use lock container");  // held once
    node.snEndUse();
    EXPECT_EQ(lock.UseCount(), 0);
    // Free again: another thread may use it now, one after the other.
    EXPECT_EQ(OnOtherThread([&] {
                  TkrSqlUseGuard guard(node);
                  EXPECT_EQ(lock.UseCount(), 1);
              }),
              u"");
    EXPECT_EQ(lock.UseCount(), 0);
    EXPECT_THROW(node.snEndUse(), EAssertionFailed);  // more ends than begins
}

// Threads that take turns with one container: every use that is granted runs alone, with the count of its
// own begins, and the container is free again after the last end.
TEST(SqlUseLock, TurnsOfManyThreadsKeepTheCount) {
    test::TkrTestStatement root(nullptr);
    TkrTestLockNode node(&root);
    IkrSqlLockContainer& lock = node.LockContainer();
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> granted{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                try {
                    node.snBeginUse();
                } catch (const EAssertionFailed&) {
                    continue;  // held by another thread just then
                }
                node.snBeginUse();  // re-entry by the holder
                if (inside.fetch_add(1) != 0 || lock.UseCount() != 2) wrong = true;
                inside.fetch_sub(1);
                node.snEndUse();
                if (lock.UseCount() != 1) wrong = true;
                node.snEndUse();
                granted.fetch_add(1);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_GT(granted.load(), 0);
    EXPECT_EQ(lock.UseCount(), 0);
    EXPECT_TRUE(lock.CanOwnerBeFreed());
    TkrSqlUseGuard guard(node);  // free for this thread too
    EXPECT_EQ(lock.UseCount(), 1);
}

// A use begun under an exclusive hold of the node's owner (as a statement's session lock is) claims the
// container as any use does: other threads are refused while it is open, and threads that take turns with
// the hold (the mutex stands for the session lock) each find it free.
TEST(SqlUseLock, AHeldUseIsAUseToEveryOtherThread) {
    test::TkrTestStatement root(nullptr);
    TkrTestLockNode node(&root);
    IkrSqlLockContainer& lock = node.LockContainer();
    const std::u16string refused =
        u"slcBeginUse called by a different thread on an already in use lock container";
    node.snBeginHeldUse();
    node.snBeginUse();  // re-entry by the holder
    EXPECT_EQ(lock.UseCount(), 2);
    EXPECT_EQ(OnOtherThread([&] { node.snBeginUse(); }), refused);
    EXPECT_EQ(OnOtherThread([&] { node.snBeginHeldUse(); }), refused);
    EXPECT_EQ(lock.UseCount(), 2);
    node.snEndUse();
    node.snEndUse();
    // Released: another thread's use, held or not, is granted now.
    EXPECT_EQ(OnOtherThread([&] {
                  TkrSqlUseGuard use(node, true);
                  TkrSqlUseGuard again(node);
                  EXPECT_EQ(lock.UseCount(), 2);
              }),
              u"");
    EXPECT_EQ(lock.UseCount(), 0);
    node.snBeginUse();
    EXPECT_EQ(OnOtherThread([&] { node.snBeginHeldUse(); }), refused);
    node.snEndUse();

    test::TkrTestStatement otherRoot(nullptr);
    TkrTestLockNode turns(&otherRoot);
    std::mutex hold;
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard guard(hold);
                try {
                    TkrSqlUseGuard use(turns, true);
                    TkrSqlUseGuard again(turns);
                    if (turns.LockContainer().UseCount() != 2) wrong = true;
                } catch (const EAssertionFailed&) {
                    wrong = true;
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(turns.LockContainer().UseCount(), 0);
}

TEST(SqlUseLock, NodesOfOneQueryShareTheLock) {
    test::TkrTestStatement root(nullptr);
    TkrTestLockNode first(&root), second(&root);
    EXPECT_NE(&first.LockContainer(), &second.LockContainer());  // top-level statements: their own
    TkrSqlSELECT outer(&root);
    TkrTestLockNode inOuter(&outer);
    TkrSqlSELECT nested(&inOuter);
    EXPECT_EQ(&inOuter.LockContainer(), &outer.LockContainer());
    EXPECT_EQ(&nested.LockContainer(), &outer.LockContainer());

    // Assign hands the assigning node's container to the source.
    TkrTestLockNode copy(&root);
    copy.Assign(first);
    EXPECT_EQ(&first.LockContainer(), &copy.LockContainer());
}

// A thread keeps the container of a node that went for its next new node: it must come back as a new one
// (never used, free for any thread), and a container another node still holds must never come back.
TEST(SqlUseLock, AContainerComesBackOnlyUnusedAndUnshared) {
    test::TkrTestStatement root(nullptr);
    auto used = std::make_unique<TkrTestLockNode>(&root);
    used->snBeginUse();
    used->snBeginUse();
    used->snEndUse();
    used->snEndUse();
    used.reset();
    TkrTestLockNode next(&root);
    IkrSqlLockContainer& lock = next.LockContainer();
    EXPECT_EQ(lock.UseCount(), 0);
    EXPECT_THROW(lock.slcEndUse(), EAssertionFailed);  // never begun
    EXPECT_EQ(OnOtherThread([&] { TkrSqlUseGuard guard(next); }), u"");

    // The maker goes while another node holds its container: the next node gets one of its own, so that
    // the holder's use on another thread does not refuse it.
    auto maker = std::make_unique<TkrTestLockNode>(&root);
    TkrTestLockNode holder(&root);
    maker->Assign(holder);
    IkrSqlLockContainer* shared = &holder.LockContainer();
    maker.reset();
    TkrTestLockNode fresh(&root);
    EXPECT_NE(&fresh.LockContainer(), shared);
    TkrSqlUseGuard here(fresh);
    EXPECT_EQ(OnOtherThread([&] { TkrSqlUseGuard guard(holder); }), u"");
}

}  // namespace
}  // namespace kr
