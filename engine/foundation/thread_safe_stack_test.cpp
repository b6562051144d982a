/*
 * Checks the stack first on one thread, for order, count and page growth, and then with four
 * threads pushing and popping at once, where each value must come out exactly once.
 */
#include "engine/foundation/thread_safe_stack.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kr {
namespace {

void* P(uintptr_t aValue) { return reinterpret_cast<void*>(aValue); }

TEST(ThreadSafeStack, PagesAndOrder) {
    TkrThreadSafeStack stack;
    EXPECT_EQ(stack.PageCount(), 1);
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Count(), 0);
    for (uintptr_t i = 1; i <= 1000; ++i) stack.Push(P(i));
    EXPECT_EQ(stack.Count(), 1000);
    // Three pages hold 765 nodes and four hold 1,020, so 1,000 items need the fourth.
    EXPECT_EQ(stack.PageCount(), 4);  // 255 nodes a page
    for (uintptr_t i = 1000; i >= 1; --i) ASSERT_EQ(stack.Pop(), P(i));
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Count(), 0);
}

TEST(ThreadSafeStack, ConcurrentPushAndPop) {
    TkrThreadSafeStack stack;
    constexpr int kPerThread = 20000;
    std::vector<std::vector<uintptr_t>> popped(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread pushes its own range, thread 1 for example 20001 to 40000. The + 1
                // keeps 0 out, since a null item would look like an empty stack.
                stack.Push(P(uintptr_t(t) * kPerThread + i + 1));
                // Popping after every second push leaves items behind for the final drain.
                if (i % 2 == 1)
                    if (void* item = stack.Pop()) popped[t].push_back(reinterpret_cast<uintptr_t>(item));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    while (void* item = stack.Pop()) popped[0].push_back(reinterpret_cast<uintptr_t>(item));
    std::vector<int> seen(4 * kPerThread + 1, 0);
    for (auto& list : popped)
        for (uintptr_t item : list) ++seen[item];
    // A 0 here means a lost item, a 2 one that was handed out twice.
    for (int i = 1; i <= 4 * kPerThread; ++i) ASSERT_EQ(seen[i], 1) << i;
    EXPECT_EQ(stack.Count(), 0);
}

}  // namespace
}  // namespace kr
