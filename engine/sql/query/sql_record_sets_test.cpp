#include "engine/sql/query/sql_record_sets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace kr {
namespace {

std::set<int64_t> Contents(const TkrSqlRefNrSet& aSet) {
    std::set<int64_t> contents;
    aSet.Iterate([&](int64_t aRefNr, void*) { EXPECT_TRUE(contents.insert(aRefNr).second); }, nullptr);
    return contents;
}

TEST(RefNrSet, AddIgnoresDuplicatesAndSharesBucketsByRemainder) {
    TkrSqlRefNrSet set;
    for (int64_t refNr : {0, 16381, 16381, 5, 0, 32762}) set.Add(refNr);
    EXPECT_EQ(Contents(set), (std::set<int64_t>{0, 5, 16381, 32762}));
    EXPECT_EQ(TkrSqlRefNrSet::BucketOf(0), TkrSqlRefNrSet::BucketOf(16381));
    EXPECT_TRUE(set.Exists(16381));
    EXPECT_FALSE(set.Exists(16382));
    // The newest entry of a bucket comes first.
    std::vector<int64_t> order;
    set.Iterate([&](int64_t aRefNr, void*) { order.push_back(aRefNr); }, nullptr);
    EXPECT_EQ(order, (std::vector<int64_t>{32762, 16381, 0, 5}));
}

TEST(RefNrSet, IntersectionDifferenceAndUnion) {
    auto make = [](std::initializer_list<int64_t> aRefNrs, TkrSqlRefNrSet& aSet) {
        for (int64_t refNr : aRefNrs) aSet.Add(refNr);
    };
    TkrSqlRefNrSet b;
    make({2, 3, 16383, 99999}, b);

    TkrSqlRefNrSet intersection;
    make({1, 2, 3, 16382, 16383}, intersection);
    intersection.Intersect(b, false);
    EXPECT_EQ(Contents(intersection), (std::set<int64_t>{2, 3, 16383}));

    TkrSqlRefNrSet difference;
    make({1, 2, 3, 16382, 16383}, difference);
    const size_t pages = difference.Pool().PageCount();
    difference.Intersect(b, true);
    EXPECT_EQ(Contents(difference), (std::set<int64_t>{1, 16382}));
    EXPECT_EQ(difference.Pool().PageCount(), pages);  // removed entries keep their memory

    difference.Add(b);
    EXPECT_EQ(Contents(difference), (std::set<int64_t>{1, 2, 3, 16382, 16383, 99999}));
    difference.Clear();
    EXPECT_EQ(difference.Count(), 0);
    EXPECT_FALSE(difference.Exists(1));
}

TEST(RefNrPool, The1025thEntryStartsASecondPage) {
    TkrSqlRefNrPool pool;
    EXPECT_EQ(pool.PageCount(), 0u);
    PRefPoolEntry first = pool.Alloc();
    PRefPoolEntry last = first;
    for (int i = 1; i < 1024; ++i) last = pool.Alloc();
    EXPECT_EQ(pool.PageCount(), 1u);
    EXPECT_EQ(last, first + 1023);  // one page holds the first 1024 entries side by side
    PRefPoolEntry next = pool.Alloc();
    EXPECT_EQ(pool.PageCount(), 2u);
    // The new page is an allocation of its own; the allocator may place it anywhere, even right
    // after the first page, but never inside it.
    EXPECT_TRUE(next < first || next >= first + 1024);
}

TEST(PoolManager, ItemSizesRoundToDivideAPage) {
    struct Case {
        uint32_t itemSize, internal, page;
    } cases[] = {
        {24, 32, 4096}, {100, 128, 4096}, {4096, 4096, 4096}, {4097, 8192, 8192}, {3000, 4096, 4096}};
    for (const Case& c : cases) {
        TkrSqlPoolManager pool(c.itemSize, 10);
        EXPECT_EQ(pool.InternalItemSize(), c.internal) << c.itemSize;
        EXPECT_EQ(pool.PageSize(), c.page) << c.itemSize;
    }
}

TEST(PoolManager, HandsOutItemsUntilThePageAtTheTopWouldBeNeeded) {
    // A small pool (on the heap) and a large one (reserved address space) end alike: at the last whole page.
    const struct {
        uint64_t Items, Reserved;
        int HandedOut;
    } cases[] = {{1000, 32000, 1024}, {4000, 128000, 4096}};
    for (const auto& c : cases) {
        TkrSqlPoolManager pool(24, c.Items);
        ASSERT_NE(pool.Root(), nullptr);
        EXPECT_EQ(pool.ReservedSize(), c.Reserved);
        char* previous = nullptr;
        for (int i = 0; i < c.HandedOut; ++i) {
            char* item = static_cast<char*>(pool.Alloc());
            ASSERT_NE(item, nullptr) << i;
            if (previous != nullptr) {
                EXPECT_EQ(item - previous, 32);
            }
            // Committed memory reads as zero and is writable.
            for (int b = 0; b < 32; ++b) ASSERT_EQ(item[b], 0);
            std::memset(item, 0xAB, 32);
            previous = item;
        }
        EXPECT_EQ(pool.Alloc(), nullptr) << c.Items;
        EXPECT_EQ(pool.Alloc(), nullptr) << c.Items;
    }
}

TEST(PoolManager, NoReservationAnswersNothing) {
    TkrSqlPoolManager empty(24, 0);
    EXPECT_EQ(empty.Root(), nullptr);
    EXPECT_EQ(empty.Alloc(), nullptr);
    // A product past 32 bits is not cut down to a small range: 2^28 items of 32 bytes is 8 GiB.
    TkrSqlPoolManager large(24, uint64_t(1) << 28);
    if (large.Root() != nullptr) {
        EXPECT_EQ(large.ReservedSize(), uint64_t(1) << 33);
    }
    // One whose size does not fit in 64 bits reserves nothing.
    TkrSqlPoolManager huge(4096, UINT64_MAX / 1024);
    EXPECT_EQ(huge.Root(), nullptr);
    EXPECT_EQ(huge.Alloc(), nullptr);
}

}  // namespace
}  // namespace kr
