#include "engine/foundation/thread_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace kr {
namespace {

std::atomic<int> gDestroyed{0};

class Item : public TkrThreadSafeQueueItem {
  public:
    explicit Item(int aValue) : fValue(aValue) {}
    ~Item() override { ++gDestroyed; }
    int fValue;
};

int ValueOf(const std::unique_ptr<TkrThreadSafeQueueItem>& aItem) {
    return static_cast<Item&>(*aItem).fValue;
}

std::unique_ptr<TkrQueueItemList> ListOf(std::initializer_list<int> aValues) {
    auto list = std::make_unique<TkrQueueItemList>();
    for (int value : aValues) list->Add(std::make_unique<Item>(value));
    return list;
}

TEST(ThreadSafeQueue, OneReaderTakesItemsInOrder) {
    TkrThreadSafeQueue queue;
    queue.Enqueue(std::make_unique<Item>(1));
    queue.Enqueue(ListOf({2, 3, 4}));
    queue.Enqueue(std::make_unique<Item>(5));
    for (int expected = 1; expected <= 5; ++expected) {
        auto item = queue.Dequeue(0);
        ASSERT_TRUE(item) << expected;
        EXPECT_EQ(ValueOf(item), expected);
    }
    EXPECT_FALSE(queue.Dequeue(0));
}

TEST(ThreadSafeQueue, TimeOuts) {
    TkrThreadSafeQueue queue;
    uint64_t start = os::TickCount64();
    EXPECT_FALSE(queue.Dequeue(0));
    EXPECT_LT(os::TickCount64() - start, 50u);
    start = os::TickCount64();
    EXPECT_FALSE(queue.Dequeue(100));
    const uint64_t waited = os::TickCount64() - start;
    EXPECT_GE(waited, 95u);
    EXPECT_LT(waited, 1000u);

    // An empty list is freed and leaves nothing to take.
    queue.Enqueue(std::make_unique<TkrQueueItemList>());
    EXPECT_FALSE(queue.Dequeue(0));
}

TEST(ThreadSafeQueue, TerminateWakesAReaderWaitingWithoutLimit) {
    TkrThreadSafeQueue queue;
    std::atomic<bool> returned{false};
    std::atomic<bool> gotNothing{false};
    std::thread reader([&] {
        gotNothing = queue.Dequeue(os::INFINITE) == nullptr;
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    queue.Terminate();
    reader.join();
    EXPECT_TRUE(gotNothing.load());
}

// Freeing the queue wakes the readers that wait in it, and waits for them to be out before it goes.
TEST(ThreadSafeQueue, DestructionWaitsForTheReadersItWoke) {
    for (int round = 0; round < 50; ++round) {
        auto* queue = krNew<TkrThreadSafeQueue>();
        std::atomic<int> gotNothing{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&] {
                if (queue->Dequeue(os::INFINITE) == nullptr) ++gotNothing;
            });
        }
        while (queue->ReaderCount() < 3) std::this_thread::yield();
        krFree(queue);
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(gotNothing.load(), 3);
    }
}

TEST(ThreadSafeQueue, AfterTerminateNothingIsHandedOutAndTheQueueFreesWhatItHolds) {
    gDestroyed = 0;
    {
        TkrThreadSafeQueue queue;
        queue.Enqueue(ListOf({1, 2, 3}));
        auto first = queue.Dequeue(0);  // moves 2 and 3 to the ready list
        ASSERT_TRUE(first);
        queue.Enqueue(std::make_unique<Item>(4));
        queue.Terminate();
        EXPECT_FALSE(queue.Dequeue(0));
        EXPECT_FALSE(queue.Dequeue(os::INFINITE));
        first.reset();
        EXPECT_EQ(gDestroyed.load(), 1);
    }
    EXPECT_EQ(gDestroyed.load(), 4);
}

TEST(ThreadSafeQueue, ManyWritersAndReadersLoseAndDuplicateNothing) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 5000;
    TkrThreadSafeQueue queue;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> taken(3);
    std::atomic<int> takenCount{0};
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            while (auto item = queue.Dequeue(os::INFINITE)) {
                taken[r].push_back(ValueOf(item));
                ++takenCount;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; i += 5) {
                const int base = w * kPerWriter + i;
                if (i % 10 == 0)
                    queue.Enqueue(ListOf({base, base + 1, base + 2, base + 3, base + 4}));
                else
                    for (int k = 0; k < 5; ++k) queue.Enqueue(std::make_unique<Item>(base + k));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const uint64_t deadline = os::TickCount64() + 10000;
    while (takenCount.load() < kWriters * kPerWriter && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    queue.Terminate();
    for (auto& reader : threads) reader.join();
    std::vector<int> all;
    for (auto& list : taken) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter));
    for (int i = 0; i < kWriters * kPerWriter; ++i) ASSERT_EQ(all[i], i);
}

class PlainItem : public TkrQueueItem {
  public:
    PlainItem(TkrQueue* aQueue, int aValue) : TkrQueueItem(aQueue), fValue(aValue) {}
    ~PlainItem() override { ++gDestroyed; }
    int fValue;
};

TEST(Queue, FirstInFirstOutAndItemsLeaveWhenDestroyed) {
    gDestroyed = 0;
    {
        TkrQueue queue;
        for (int i = 1; i <= 4; ++i) queue.Emplace<PlainItem>(i);
        auto first = queue.Dequeue();
        ASSERT_TRUE(first);
        EXPECT_EQ(static_cast<PlainItem&>(*first).fValue, 1);
        EXPECT_EQ(first->Queue(), nullptr);
        first.reset();
        // Destroying a queued item unlinks it.
        auto second = queue.Dequeue();
        PlainItem& third = queue.Emplace<PlainItem>(5);
        delete &third;
        EXPECT_EQ(static_cast<PlainItem&>(*queue.Dequeue()).fValue, 3);
    }
    EXPECT_EQ(gDestroyed.load(), 5);  // 1, the dequeued 2 and 3, the deleted 5 and the queued 4
}

}  // namespace
}  // namespace kr
