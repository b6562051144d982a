#include "platform/completion_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace kr::os {
namespace {

TEST(CompletionQueue, FirstInFirstOutAndTakenCounts) {
    CompletionQueue queue;
    queue.Post(5, 1, 0);
    queue.Post(1, 0, 0);
    queue.Post(7, 2, 9);
    const uint64_t posted = queue.PostedCount();
    EXPECT_FALSE(queue.WaitTaken(posted, 10));
    std::vector<uintptr_t> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(queue.Get().Key);
    EXPECT_EQ(keys, (std::vector<uintptr_t>{5, 1, 7}));
    EXPECT_TRUE(queue.WaitTaken(posted, 0));

    // A packet taken apart from its count is waited for until the taker says it is done with it.
    queue.Post(9, 0, 0);
    EXPECT_EQ(queue.Take().Key, 9u);
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_FALSE(queue.WaitTaken(posted + 1, 10));
    queue.Taken();
    EXPECT_TRUE(queue.WaitTaken(posted + 1, 0));
}

TEST(CompletionQueue, WaitersWakeInOrderAcrossThreads) {
    CompletionQueue queue;
    std::atomic<int> taken{0};
    std::vector<Thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (queue.Get().Key != 1) taken.fetch_add(1);
        });
    for (int i = 0; i < 100; ++i) queue.Post(10 + i, 0, 0);
    for (int i = 0; i < 4; ++i) queue.Post(1, 0, 0);
    for (Thread& t : threads) t.Join();
    EXPECT_EQ(taken.load(), 100);
}

TEST(ReadinessReactor, PostsOncePerArmedReadiness) {
    CompletionQueue queue;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        ReadinessReactor reactor(queue);
        reactor.Watch(fds[0], 42);
        ASSERT_EQ(::write(fds[1], "a", 1), 1);
        EXPECT_EQ(queue.Get().Key, 42u);
        ASSERT_EQ(::write(fds[1], "b", 1), 1);
        EXPECT_FALSE(queue.WaitTaken(queue.PostedCount() + 1, 50)) << "one-shot until re-armed";
        EXPECT_EQ(queue.Pending(), 0u);
        reactor.Rearm(fds[0], 42);
        EXPECT_EQ(queue.Get().Key, 42u);
        reactor.Forget(fds[0]);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kr::os
