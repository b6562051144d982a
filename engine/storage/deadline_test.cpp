#include "engine/storage/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/foundation/assertions.h"
#include "engine/foundation/breath_callback.h"
#include "engine/foundation/deadline_hooks.h"
#include "engine/foundation/errors.h"
#include "platform/thread.h"

namespace kr {
namespace {

std::atomic<uint64_t> gFakeNow{0};
uint64_t FakeTicks() noexcept { return gFakeNow.load(); }

// Every test runs on a thread of its own (fresh deadline state) under a clock the test moves by hand.
class DeadlineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gFakeNow = 100000;
        fOldSource = krSetDeadlineTickSource(&FakeTicks);
    }
    void TearDown() override { krSetDeadlineTickSource(fOldSource); }
    template <class TBody>
    static void OnFreshThread(TBody&& aBody) {
        std::thread thread(std::forward<TBody>(aBody));
        thread.join();
    }
    TkrTickSource fOldSource = nullptr;
};

// The code and message of the exception krCheckThreadDeadline raises, or 0 when it passes.
uint32_t CheckCode(std::u16string* aMessage = nullptr) {
    try {
        krCheckThreadDeadline();
        return 0;
    } catch (const EkrServerException& e) {
        if (aMessage != nullptr) *aMessage = e.Message();
        return e.GetErrorCode();
    }
}

TEST_F(DeadlineTest, NeverSetCountsAsPassedAndZeroMeansNoLimit) {
    OnFreshThread([] {
        std::u16string message;
        EXPECT_EQ(CheckCode(&message), DBIERR_KR_GENERALTIMEOUT);
        EXPECT_EQ(message,
                  u"KorvidDB: The operation could not be completed in the allotted time. [$3C65/15461]");
        EXPECT_EQ(krThreadDeadline(), 0u);
        EXPECT_EQ(krThreadTimeLeft(), 0u);  // lock waits read a deadline never set as no limit

        krSetThreadDeadline(0);
        EXPECT_EQ(krThreadDeadline(), 0xFFFFFFFFu);
        EXPECT_EQ(krThreadTimeLeft(), 0u);
        // No limit stays no limit however far the 64-bit clock runs, past 2^32 ms too.
        for (uint64_t now : {uint64_t{0xFFFFFFFF}, uint64_t{0x100000000}, uint64_t{0x7FFFFFFFFFFF}}) {
            gFakeNow = now;
            EXPECT_EQ(CheckCode(), 0u) << now;
            EXPECT_EQ(krThreadTimeLeft(), 0u);
        }
    });
}

TEST_F(DeadlineTest, TenMillisecondsLeftPassNineRaise) {
    OnFreshThread([] {
        krSetThreadDeadline(20);  // deadline at 100020
        EXPECT_EQ(krThreadDeadline(), 100020u);
        struct Case {
            uint64_t now;
            uint32_t code, left;
        } cases[] = {
            {100000, 0, 20},
            {100010, 0, 10},
            {100011, DBIERR_KR_GENERALTIMEOUT, 9},
            {100019, DBIERR_KR_GENERALTIMEOUT, 1},
            {100020, DBIERR_KR_GENERALTIMEOUT, 1},  // at the deadline: 1, never "no limit"
            {100500, DBIERR_KR_GENERALTIMEOUT, 1},
        };
        for (const auto& c : cases) {
            gFakeNow = c.now;
            EXPECT_EQ(CheckCode(), c.code) << c.now;
            EXPECT_EQ(krThreadTimeLeft(), c.left) << c.now;
        }
        // A real deadline whose low 32 bits look like the old sentinel is still a time.
        gFakeNow = 0xFFFFFFFFull - 100;
        krSetThreadDeadline(100);
        EXPECT_EQ(krThreadDeadline(), 0xFFFFFFFFu);
        EXPECT_EQ(krThreadTimeLeft(), 100u);
        gFakeNow = 0xFFFFFFFFull + 5;
        EXPECT_EQ(CheckCode(), DBIERR_KR_GENERALTIMEOUT);
    });
}

TEST_F(DeadlineTest, HoldKeepsTheOuterDeadlineUnlessForced) {
    OnFreshThread([] {
        krSetThreadDeadline(100);
        krHoldThreadDeadline();
        krHoldThreadDeadline();
        krSetThreadDeadline(5000);
        EXPECT_EQ(krThreadTimeLeft(), 100u);
        krSetThreadDeadline(5000, true);
        EXPECT_EQ(krThreadTimeLeft(), 5000u);
        krReleaseDeadlineHold();
        krSetThreadDeadline(7);
        EXPECT_EQ(krThreadTimeLeft(), 5000u);  // one hold remains
        krReleaseDeadlineHold();
        krSetThreadDeadline(7);
        EXPECT_EQ(krThreadTimeLeft(), 7u);
        EXPECT_THROW(krReleaseDeadlineHold(), EAssertionFailed);
    });
}

TEST_F(DeadlineTest, EngineWideHooksReachThisThreadsDeadline) {
    OnFreshThread([] {
        EXPECT_EQ(krHookCancelFlag(), krThreadCancelFlag());
        krSetThreadDeadline(100);
        krHookHoldDeadline();
        krSetThreadDeadline(5000);
        EXPECT_EQ(krThreadTimeLeft(), 100u);  // held through the hook
        krHookReleaseDeadlineHold();
        krSetThreadDeadline(5000);
        EXPECT_EQ(krThreadTimeLeft(), 5000u);
    });
}

TEST_F(DeadlineTest, CancellationFromAnotherThreadWinsOverNoLimit) {
    std::atomic<std::atomic<bool>*> flag{nullptr};
    std::atomic<bool> cancelled{false};
    std::u16string message;
    uint32_t code = 0, left = 0;
    std::thread worker([&] {
        krSetThreadDeadline(0);
        flag = krThreadCancelFlag();
        while (!cancelled) std::this_thread::yield();
        code = CheckCode(&message);
        left = krThreadTimeLeft();
    });
    while (flag.load() == nullptr) std::this_thread::yield();
    flag.load()->store(true);
    cancelled = true;
    worker.join();
    EXPECT_EQ(code, DBIERR_KR_GENERALTIMEOUT);
    EXPECT_EQ(message, u"KorvidDB: Processing cancelled [$3C65/15461]");
    EXPECT_EQ(left, 1u);
}

TEST_F(DeadlineTest, BreathCallbackRunsAtMostOncePerSecondOfChecking) {
    OnFreshThread([] {
        int calls = 0;
        krBeginBreathCallback({[](void* aCalls) { ++*static_cast<int*>(aCalls); }, &calls});
        krSetThreadDeadline(0);
        krCheckThreadDeadline();  // the first check: the last breath lies far back
        EXPECT_EQ(calls, 1);
        for (int i = 0; i < 10; ++i) {
            gFakeNow += 100;
            krCheckThreadDeadline();
        }
        EXPECT_EQ(calls, 1);  // 1000 ms have passed, not more
        gFakeNow += 1;
        krCheckThreadDeadline();
        EXPECT_EQ(calls, 2);
        gFakeNow -= 5000;  // a clock that went back restarts the interval
        krCheckThreadDeadline();
        gFakeNow += 1000;
        krCheckThreadDeadline();
        EXPECT_EQ(calls, 2);
        krEndBreathCallback();
    });
}

std::atomic<int> gTickReads{0};
uint64_t CountedTicks() noexcept {
    ++gTickReads;
    return gFakeNow.load();
}

// The unlimited check of a thread without breath callback or pending reduction reads no clock; a limit,
// a callback or a reduction bring the clock back, and the limit still ends the work.
TEST_F(DeadlineTest, UnlimitedChecksReadTheClockOnlyWhenSomethingDependsOnIt) {
    krSetDeadlineTickSource(&CountedTicks);
    OnFreshThread([] {
        krSetThreadDeadline(0);
        gTickReads = 0;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(CheckCode(), 0u);
        EXPECT_EQ(gTickReads.load(), 0);

        int calls = 0;
        krBeginBreathCallback({[](void* aCalls) { ++*static_cast<int*>(aCalls); }, &calls});
        EXPECT_EQ(CheckCode(), 0u);
        EXPECT_EQ(calls, 1);
        krEndBreathCallback();

        krEnterPriorityReduction(50, os::kThreadPriorityLowest);
        gTickReads = 0;
        EXPECT_EQ(CheckCode(), 0u);
        EXPECT_GT(gTickReads.load(), 0);
        krLeavePriorityReduction();

        krSetThreadDeadline(20);
        EXPECT_EQ(CheckCode(), 0u);
        gFakeNow += 15;
        EXPECT_EQ(CheckCode(), DBIERR_KR_GENERALTIMEOUT);
    });
}

TEST_F(DeadlineTest, NestedPriorityBracketsArmOnceAndRestoreAtTheOuterEnd) {
    OnFreshThread([] {
        const os::ThreadId self = os::CurrentThreadId();
        const int normal = os::GetThreadPriority(self);
        krSetThreadDeadline(0);
        krEnterPriorityReduction(50, os::kThreadPriorityLowest);
        krEnterPriorityReduction(1, os::kThreadPriorityIdle);  // inner bracket: ignored
        gFakeNow += 20;
        krCheckThreadDeadline();
        EXPECT_EQ(os::GetThreadPriority(self), normal);  // not due yet
        gFakeNow += 40;
        krCheckThreadDeadline();
        EXPECT_EQ(os::GetThreadPriority(self), os::kThreadPriorityLowest);
        krLeavePriorityReduction();
        EXPECT_EQ(os::GetThreadPriority(self), os::kThreadPriorityLowest);
        krLeavePriorityReduction();
        EXPECT_EQ(os::GetThreadPriority(self), normal);

        // A bracket that never came due restores nothing; 0 ms arms nothing.
        krEnterPriorityReduction(0, os::kThreadPriorityIdle);
        gFakeNow += 100000;
        krCheckThreadDeadline();
        EXPECT_EQ(os::GetThreadPriority(self), normal);
        krLeavePriorityReduction();
        EXPECT_EQ(os::GetThreadPriority(self), normal);
    });
}

// An execution's frame is a deadline hold and a priority bracket at once: inside it a deadline set
// unforced is ignored and the reduction comes due; leaving it restores the priority and ends the hold,
// and a leave without an enter is an assertion failure.
TEST_F(DeadlineTest, AnExecutionFrameHoldsTheDeadlineAndArmsTheReduction) {
    OnFreshThread([] {
        const os::ThreadId self = os::CurrentThreadId();
        const int normal = os::GetThreadPriority(self);
        krSetThreadDeadline(1000);
        krEnterHeldExecution(50, os::kThreadPriorityLowest);
        krSetThreadDeadline(5);
        EXPECT_EQ(krThreadTimeLeft(), 1000u);
        gFakeNow += 60;
        krCheckThreadDeadline();
        EXPECT_EQ(os::GetThreadPriority(self), os::kThreadPriorityLowest);
        krLeaveHeldExecution();
        EXPECT_EQ(os::GetThreadPriority(self), normal);
        krSetThreadDeadline(5);
        EXPECT_EQ(krThreadTimeLeft(), 5u);
        EXPECT_THROW(krLeaveHeldExecution(), EAssertionFailed);
    });
}

}  // namespace
}  // namespace kr
