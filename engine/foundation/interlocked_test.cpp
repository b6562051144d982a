/*
 * Tests the lock-free lists, the bit operations and the thread version, mostly step by step on one
 * thread with exact sequences and counts. One stress test runs pushers and poppers against a
 * shared head and then checks that each entry came out exactly once. The items live in arrays or
 * vectors owned by the test, so the lists only link them and free nothing.
 */
#include "engine/foundation/interlocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kr {
namespace {

struct Item {
    TkrListEntry entry;  // first, so an entry address is the item address
    int id;
};

// Valid only while entry is the first member of Item, as the two addresses are then the same.
Item* AsItem(TkrListEntry* aEntry) { return reinterpret_cast<Item*>(aEntry); }

// The sequence counts successful changes: the push makes it 1, the pop 2, and the pop of the empty
// list leaves it at 2.
TEST(LockFreeList, EmptyPopAndFlushLeaveSequence) {
    TkrListHead head;
    InitSListHead(head);
    EXPECT_EQ(LockedPopEntrySList(head), nullptr);
    EXPECT_EQ(LockedFlushSList(head), nullptr);
    EXPECT_EQ(head.lhSequence, 0u);

    Item a{{nullptr}, 1};
    LockedPushEntrySList(head, &a.entry);
    EXPECT_EQ(head.lhSequence, 1u);
    EXPECT_EQ(LockedPopEntrySList(head), &a.entry);
    EXPECT_EQ(head.lhSequence, 2u);
    EXPECT_EQ(LockedPopEntrySList(head), nullptr);
    EXPECT_EQ(head.lhSequence, 2u);
}

TEST(LockFreeList, ChainPushAndFlushKeepOrder) {
    TkrListHead head;
    InitSListHead(head);
    Item items[4] = {{{nullptr}, 0}, {{nullptr}, 1}, {{nullptr}, 2}, {{nullptr}, 3}};
    LockedPushEntrySList(head, &items[3].entry);
    // The chain 0, 1, 2 is linked by hand, and the push joins its last entry to item 3, already in
    // the list. Pops therefore give 0, 1, 2, 3.
    items[0].entry.leNext = &items[1].entry;
    items[1].entry.leNext = &items[2].entry;
    LockedPushEntriesSList(head, &items[0].entry, &items[2].entry);
    for (int expected : {0, 1, 2, 3}) EXPECT_EQ(AsItem(LockedPopEntrySList(head))->id, expected);

    LockedPushEntrySList(head, &items[0].entry);
    LockedPushEntrySList(head, &items[1].entry);
    // Item 1 was pushed last and so heads the flushed chain, with item 0 behind it and a null link
    // at the end.
    TkrListEntry* chain = LockedFlushSList(head);
    ASSERT_EQ(chain, &items[1].entry);
    EXPECT_EQ(chain->leNext, &items[0].entry);
    EXPECT_EQ(chain->leNext->leNext, nullptr);
    EXPECT_EQ(LockedPopEntrySList(head), nullptr);
}

TEST(LockFreeList, CompareExchangeHandsBackCurrentHead) {
    TkrListHead head;
    InitSListHead(head);
    Item a{{nullptr}, 1};
    // The pointer matches the empty head and only the sequence differs, 5 against 0, which shows
    // that the sequence takes part in the comparison. The failed call writes the real head into
    // expected, so the same call then succeeds.
    TkrListHead expected{nullptr, 5};
    EXPECT_FALSE(LockedCompareExchange(head, TkrListHead{&a.entry, 6}, expected));
    EXPECT_EQ(expected.lhFirst, nullptr);
    EXPECT_EQ(expected.lhSequence, 0u);
    EXPECT_TRUE(LockedCompareExchange(head, TkrListHead{&a.entry, 6}, expected));
    EXPECT_EQ(head.lhFirst, &a.entry);
    EXPECT_EQ(head.lhSequence, 6u);
}

TEST(LockFreeList, CountedBounds) {
    TkrCountedListHead head;
    InitSListHead(head);
    Item items[4] = {};
    // The three pushes answer the counts 1, 2 and 3, which fills the list to its maximum.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(LockedPushEntryBoundedSList(head, &items[i].entry, 3), uint32_t(i + 1));
    items[3].entry.leNext = nullptr;
    EXPECT_EQ(LockedPushEntryBoundedSList(head, &items[3].entry, 3), 0u);
    EXPECT_EQ(items[3].entry.leNext, nullptr);  // refused: left unlinked
    EXPECT_EQ(head.lhCount, 3u);
    // At a count of 3, a minimum of 3 yields nothing and a minimum of 2 yields the entry pushed
    // last.
    EXPECT_EQ(LockedPopEntryCountedSList(head, 3), nullptr);
    EXPECT_EQ(LockedPopEntryCountedSList(head, 2), &items[2].entry);
    EXPECT_EQ(head.lhCount, 2u);
    EXPECT_EQ(LockedPopEntryCountedSList(head, 0), &items[1].entry);
    EXPECT_EQ(LockedPopEntryCountedSList(head, 0), &items[0].entry);
    EXPECT_EQ(LockedPopEntryCountedSList(head, 0), nullptr);
}

// Two pushers push 100,000 entries each while two poppers pop; half of what a popper takes is pushed
// back at once (so heads are reused under the other threads' feet). Nothing is lost or duplicated.
TEST(LockFreeList, ConcurrentPushPopLosesAndDuplicatesNothing) {
    constexpr int kPerPusher = 100000;
    // The vector is never resized and outlives the threads, so a popper that reads the link of an
    // entry already taken by another still reads live memory.
    std::vector<Item> items(2 * kPerPusher);
    for (int i = 0; i < 2 * kPerPusher; ++i) items[i].id = i;
    TkrListHead head;
    InitSListHead(head);
    std::atomic<int> pushersDone{0};
    // Each popper writes to its own inner vector, so the results need no lock.
    std::vector<std::vector<int>> taken(2);

    auto pusher = [&](int first) {
        for (int i = first; i < first + kPerPusher; ++i) LockedPushEntrySList(head, &items[i].entry);
        pushersDone.fetch_add(1);
    };
    auto popper = [&](std::vector<int>& out) {
        unsigned n = 0;
        for (;;) {
            TkrListEntry* e = LockedPopEntrySList(head);
            if (e == nullptr) {
                // An empty list alone is no reason to stop, since a pusher may still be at work.
                // The pushers are checked first, so once both are done only a popper can put an
                // entry back.
                if (pushersDone.load() == 2 && PeekFirstEntrySList(head) == nullptr) break;
                std::this_thread::yield();
                continue;
            }
            // Odd-numbered pops are kept and even-numbered ones pushed back. A popper that returns
            // the last entry keeps it if it pops it again next, so the loop comes to an end.
            if (++n % 2 == 0) {
                LockedPushEntrySList(head, e);
                continue;
            }
            out.push_back(AsItem(e)->id);
        }
    };
    // The starting numbers 0 and 100,000 give the pushers separate halves of items, so no entry is
    // pushed by both.
    std::thread t1(pusher, 0), t2(pusher, kPerPusher), t3(popper, std::ref(taken[0])),
        t4(popper, std::ref(taken[1]));
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    while (TkrListEntry* e = LockedPopEntrySList(head)) taken[0].push_back(AsItem(e)->id);

    std::vector<int> seen(2 * kPerPusher, 0);
    for (auto& list : taken)
        for (int id : list) ++seen[id];
    // A count of 0 would mean a lost entry, and 2 one handed out twice.
    for (int i = 0; i < 2 * kPerPusher; ++i) ASSERT_EQ(seen[i], 1) << "entry " << i;
}

TEST(BitArray, SetClearAndTest) {
    uint64_t bits[2] = {0, 0};
    // Bit 70 is bit 6 of word 1. Bit 6 of word 0 has the same mask, so the checks on bit 6 below
    // would catch a wrong word index.
    EXPECT_FALSE(LockedSetBit(bits, 70));
    EXPECT_EQ(bits[1], uint64_t{1} << 6);
    EXPECT_TRUE(LockedSetBit(bits, 70));
    EXPECT_EQ(bits[1], uint64_t{1} << 6);
    EXPECT_TRUE(TestBit(bits, 70));
    EXPECT_FALSE(TestBit(bits, 6));
    EXPECT_FALSE(LockedClearBit(bits, 6));
    EXPECT_TRUE(LockedClearBit(bits, 70));
    EXPECT_FALSE(TestBit(bits, 70));
    EXPECT_TRUE(bits[0] == 0 && bits[1] == 0);
}

TEST(ThreadProtocolVersion, DefaultsSetAndMinimum) {
    // A fresh thread starts with no version set, whatever ran before, and the values set here end
    // with it.
    std::thread([] {
        EXPECT_EQ(krGetCurrentThreadKrVersion(), 45015);
        EXPECT_EQ(krGetCurrentThreadKrMinVersion(), 45015);
        krSetCurrentThreadKrVersion(30900);
        EXPECT_EQ(krGetCurrentThreadKrVersion(), 30900);
        EXPECT_EQ(krGetCurrentThreadKrMinVersion(), 30900);
        // A version above krVersionNumber is answered as set, while the minimum stays at 45015.
        krSetCurrentThreadKrVersion(50000);
        EXPECT_EQ(krGetCurrentThreadKrVersion(), 50000);
        EXPECT_EQ(krGetCurrentThreadKrMinVersion(), 45015);
        krSetCurrentThreadKrVersion(0);
        EXPECT_EQ(krGetCurrentThreadKrVersion(), 45015);
    }).join();
}

}  // namespace
}  // namespace kr
