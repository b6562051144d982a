/*
 * Exercises Thread with real kernel threads: start, naming, join, move, captured exceptions and
 * refused calls, then the priority mappings and Sleep. Bodies write their observations into locals
 * of the test, which are read after Join or the destructor has ended the thread. The priority test
 * accepts either outcome, since the limits of the process decide whether a change is granted.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/exceptions.h"
#include "platform/sync.h"

namespace kr::os {
namespace {

std::string CurrentName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadTest, RunsNamedBodyAndKnowsItsKernelId) {
    std::string seen_name;
    ThreadId seen_id = 0;
    Thread thread(
        [&] {
            seen_name = CurrentName();
            seen_id = static_cast<ThreadId>(gettid());
            EXPECT_EQ(CurrentThreadId(), seen_id);
        },
        u"kr-worker");
    // Read before Join, so it shows that Start waits for the new thread to report its id.
    const ThreadId id = thread.Id();  // known as soon as Start returns
    EXPECT_NE(id, 0);
    EXPECT_NE(id, CurrentThreadId());
    thread.Join();
    EXPECT_EQ(seen_name, "kr-worker");
    EXPECT_EQ(seen_id, id);
    EXPECT_EQ(thread.Id(), id);
    EXPECT_FALSE(thread.Joinable());
    EXPECT_EQ(thread.Failure(), nullptr);
}

TEST(ThreadTest, LongNamesAreCutAtACharacterBoundary) {
    struct Case {
        std::u16string name;
        std::string expected;
    };
    const Case cases[] = {
        {u"0123456789abcdefghij", "0123456789abcde"},
        {u"abcdefghijklm\u00e9\u00e9", "abcdefghijklm\xC3\xA9"},  // é at bytes 13-14 fits, the next does not
        {u"abcdefghijklmn\u00e9", "abcdefghijklmn"},              // é would straddle byte 15
    };
    // The cut looks at byte 15: a continuation byte there moves it back. With 14 letters and é in
    // bytes 14-15, the cut falls from 15 to 14.
    for (const Case& c : cases) {
        std::string seen;
        Thread thread([&] { seen = CurrentName(); }, c.name);
        thread.Join();
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(ThreadTest, ExceptionInBodyIsKeptAndDestructorJoins) {
    Thread failing([] { throw std::runtime_error("boom"); });
    failing.Join();
    ASSERT_NE(failing.Failure(), nullptr);
    EXPECT_THROW(std::rethrow_exception(failing.Failure()), std::runtime_error);

    std::atomic<bool> finished{false};
    {
        Thread slow([&] {
            Sleep(30);
            finished = true;
        });
        // The 30 ms sleep makes it likely that the body is still running during the move. At the
        // end of the block moved is destroyed first and joins, so finished must be set by then.
        Thread moved(std::move(slow));  // the running body must not depend on the object's address
        EXPECT_FALSE(slow.Joinable());
    }
    EXPECT_TRUE(finished);
}

TEST(ThreadTest, StartTwiceAndSelfJoinAreRefused) {
    Thread thread;
    Event started(true, false);
    thread.Start([&] {
        // Start assigns its thread member while the new thread may already be running. Without
        // this wait Join could find nothing joinable and return quietly, instead of raising
        // EDEADLK.
        started.WaitFor(5000);  // until Start has stored the thread
        try {
            thread.Join();
            ADD_FAILURE() << "self join accepted";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode(), EDEADLK);
        }
    });
    try {
        // Refused before anything is changed, so the first thread can still be joined below.
        thread.Start([] {});
        ADD_FAILURE() << "second start accepted";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), EBUSY);
    }
    started.Set();
    thread.Join();
}

TEST(ThreadTest, PriorityMapsToNiceAndBack) {
    struct Case {
        int priority, nice;
    };
    const Case cases[] = {{-15, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20}};
    for (const Case& c : cases) {
        EXPECT_EQ(PriorityToNice(c.priority), c.nice) << c.priority;
        EXPECT_EQ(NiceToPriority(c.nice), c.priority) << c.nice;
    }
    EXPECT_EQ(PriorityToNice(-100), 19);
    EXPECT_EQ(PriorityToNice(100), -20);
    // -5 * -6 gives 30, clamped to 19. The way back from 19 is -15, so the mappings are inverse
    // for the listed pairs but not for each priority.
    EXPECT_EQ(PriorityToNice(-6), 19);
}

TEST(ThreadTest, PriorityChangeIsBestEffortAndReversible) {
    Thread thread([] {
        const ThreadId self = CurrentThreadId();
        const int before = GetThreadPriority(self);
        if (SetThreadPriority(self, kThreadPriorityLowest)) {
            EXPECT_EQ(GetThreadPriority(self), kThreadPriorityLowest);
            // A reduction is only made when it can be undone.
            EXPECT_TRUE(SetThreadPriority(self, before));
            EXPECT_EQ(GetThreadPriority(self), before);
        } else {
            EXPECT_EQ(GetThreadPriority(self), before) << "a refused change leaves the priority alone";
        }
    });
    thread.Join();
}

TEST(ThreadTest, SleepWaitsRoughlyTheTime) {
    const uint64_t start = TickCount64();
    Sleep(20);
    const uint64_t elapsed = TickCount64() - start;
    // The lower bound leaves a millisecond for clock granularity, the upper one is wide for a busy
    // machine.
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 1000u);
    Sleep(0);
    Yield();
}

}  // namespace
}  // namespace kr::os
