#include "engine/foundation/lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kr {
namespace {

void* P(uintptr_t aValue) { return reinterpret_cast<void*>(aValue); }

// A data object that counts its frees.
class Counted : public TkrObject {
  public:
    explicit Counted(int* aFreed) : fFreed(aFreed) {}
    ~Counted() override { ++*fFreed; }

  private:
    int* fFreed;
};

TEST(List, GrowthSteps) {
    TkrList list;
    std::vector<int32_t> capacities;
    for (int i = 0; i < 95; ++i) {
        list.Add(P(i + 1));
        if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));
    list.Add(P(96));
    EXPECT_EQ(list.Capacity(), 95 + 23);
}

TEST(List, IndexErrorsNameTheValue) {
    TkrList list;
    list.Add(P(1));
    list.Add(P(2));
    try {
        list.Delete(list.Count());
        FAIL();
    } catch (const os::EListError& e) {
        EXPECT_EQ(e.Message(), u"List index out of bounds (2)");
    }
    try {
        list.wlSetCapacity(1);
        FAIL();
    } catch (const os::EListError& e) {
        EXPECT_EQ(e.Message(), u"List capacity out of bounds (1)");
    }
    try {
        list.liSetCount(-1);
        FAIL();
    } catch (const os::EListError& e) {
        EXPECT_EQ(e.Message(), u"List count out of bounds (-1)");
    }
    list.Insert(list.Count(), P(3));  // Insert at Count appends
    EXPECT_EQ(list.Last(), P(3));
    EXPECT_THROW(list.Insert(5, P(4)), os::EListError);
    EXPECT_THROW(list.Exchange(0, 7), os::EListError);
}

TEST(List, GenerationMovesOnlyWithChanges) {
    TkrList list;
    for (int i = 1; i <= 4; ++i) list.Add(P(i));
    const int32_t generation = list.Generation();
    EXPECT_FALSE(list.Exchange(2, 2));
    list.liPut(1, P(2));
    EXPECT_EQ(list.Generation(), generation);
    EXPECT_TRUE(list.Exchange(0, 3));
    EXPECT_EQ(list.Generation(), generation + 1);
    EXPECT_EQ(list.First(), P(4));

    list.Move(0, 2);  // 2 3 4 1
    EXPECT_EQ(list.Items(2), P(4));
    list.liPut(1, nullptr);
    list.liSetCount(6);  // two more nil entries
    list.Pack();
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Items(0), P(2));
    EXPECT_EQ(list.Items(1), P(4));
    EXPECT_EQ(list.Items(2), P(1));
    list.Sort([](void* a, void* b) {
        return static_cast<int>(reinterpret_cast<intptr_t>(a) - reinterpret_cast<intptr_t>(b));
    });
    EXPECT_EQ(list.Items(0), P(1));
    EXPECT_EQ(list.Items(2), P(4));
}

TEST(List, DataAndOwnership) {
    int freed = 0;
    {
        TkrList owning(0, true, true);
        for (int i = 1; i <= 5; ++i) owning.AddData(P(i), krNew<Counted>(&freed));
        owning.Delete(0);
        EXPECT_EQ(freed, 1);
        TkrObject* released =
            static_cast<TkrObject*>(owning.Release(owning.Count() - 1));  // the last entry's data
        ASSERT_NE(released, nullptr);
        EXPECT_EQ(freed, 1);
        krFree(released);
        owning.liPut(0, nullptr);
        owning.Pack();  // frees the data of the removed entry
        EXPECT_EQ(freed, 3);
        EXPECT_EQ(owning.Count(), 2);
        owning.liSetCount(1);
        EXPECT_EQ(freed, 4);
        EXPECT_EQ(owning.IndexOfData(owning.DataOf(0)), 0);
    }
    EXPECT_EQ(freed, 5);  // the rest go with the list

    TkrList plain(0, false, true);  // without data nothing is owned
    EXPECT_FALSE(plain.FreeDataObjects());
    plain.AddData(P(1), P(99));
    EXPECT_EQ(plain.IndexOfData(P(99)), -1);
    EXPECT_EQ(plain.DataOf(0), nullptr);
}

TEST(List, ClearShrinksToTheInitialCapacity) {
    TkrList list(10);
    EXPECT_EQ(list.Capacity(), 10);
    for (int i = 0; i < 50; ++i) list.Add(P(i + 1));
    const int32_t generation = list.Generation();
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 10);
    EXPECT_EQ(list.Generation(), generation + 1);
    list.Clear();
    EXPECT_EQ(list.Generation(), generation + 1);
}

TEST(SortedList, UniqueOrderedAdds) {
    TkrSortedList list;
    EXPECT_EQ(list.Add(P(5)), 0);
    EXPECT_EQ(list.Add(P(3)), 0);
    EXPECT_EQ(list.Add(P(5)), 1);  // already there: its index
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.IndexOf(P(5)), 1);
    EXPECT_EQ(list.IndexOf(P(4)), -1);
    int32_t index;
    EXPECT_FALSE(list.Find(P(4), index));
    EXPECT_EQ(index, 1);
}

TEST(SortedList, SuspendedSorting) {
    TkrSortedList list;
    list.SuspendSorting();
    list.SuspendSorting();
    list.Add(P(9));
    list.Add(P(1));
    list.Add(P(9));
    EXPECT_THROW(list.IndexOf(P(1)), EkrSortedListException);
    try {
        list.Remove(P(1));
        FAIL();
    } catch (const EkrSortedListException& e) {
        EXPECT_EQ(e.Message(),
                  u"KorvidDB: Find is not supported while sorting is suspended. [no error code]");
    }
    list.ResumeSorting();  // still suspended once
    EXPECT_EQ(list.Items(0), P(9));
    list.ResumeSorting();
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Items(0), P(1));
    EXPECT_EQ(list.Items(1), P(9));
    EXPECT_EQ(list.Items(2), P(9));
}

// A sorted list with its own comparison (descending).
class Descending : public TkrSortedList {
  public:
    Descending() : TkrSortedList(0, true) {}

  protected:
    int8_t slCompare(void* a, void* b) const override { return TkrSortedList::slCompare(b, a); }
};

TEST(SortedList, ResortKeepsDataWithItemsUnderAnOwnComparison) {
    Descending list;
    list.SuspendSorting();
    for (uintptr_t i : {3, 7, 1, 9, 5, 2, 8}) list.AddData(P(i), P(i * 100));
    list.ResumeSorting();
    for (int32_t i = 0; i + 1 < list.Count(); ++i) EXPECT_GT(list.Items(i), list.Items(i + 1));
    for (int32_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(list.DataOf(i)),
                  reinterpret_cast<uintptr_t>(list.Items(i)) * 100);
}

TEST(GuardedList, ShortcutsAndReadsUnderPortal) {
    TkrListPortal portal(krNew<TkrList>());
    TkrListPadlock padlock(krNew<TkrList>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                portal.Add(P(t * 1000 + i + 1));
                padlock.Add(P(t * 1000 + i + 1));
                (void)portal.Count();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(portal.Count(), 4000);
    EXPECT_EQ(padlock.Count(), 4000);
    EXPECT_TRUE(portal.Remove(P(1)));
    EXPECT_FALSE(portal.Remove(P(1)));
    padlock.Clear();
    padlock.AddList(portal);
    EXPECT_EQ(padlock.Count(), 3999);
}

}  // namespace
}  // namespace kr
