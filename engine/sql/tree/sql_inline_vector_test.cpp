#include "engine/sql/tree/sql_inline_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kr {
namespace {

// Counts the live elements, so that a lost or doubled destruction shows.
struct Tracked {
    static inline int Live = 0;
    std::unique_ptr<int> Value;
    explicit Tracked(int aValue) : Value(std::make_unique<int>(aValue)) { ++Live; }
    Tracked(Tracked&& aOther) noexcept : Value(std::move(aOther.Value)) { ++Live; }
    Tracked& operator=(Tracked&& aOther) noexcept {
        Value = std::move(aOther.Value);
        return *this;
    }
    ~Tracked() { --Live; }
};

std::vector<int> Values(const TkrInlineVector<Tracked, 2>& aVector) {
    std::vector<int> values;
    for (const Tracked& item : aVector) values.push_back(*item.Value);
    return values;
}

// Growth past the room inside keeps the elements in order; erasing in the middle, popping and clearing
// destroy exactly what they remove, before and after the move to the heap.
TEST(SqlInlineVector, KeepsOrderAndElementsAcrossGrowthAndErasure) {
    {
        TkrInlineVector<Tracked, 2> vector;
        EXPECT_TRUE(vector.empty());
        EXPECT_EQ(vector.capacity(), 2u);
        for (int i = 1; i <= 2; ++i) vector.emplace_back(i);
        EXPECT_EQ(vector.capacity(), 2u);
        EXPECT_EQ(Values(vector), (std::vector<int>{1, 2}));
        for (int i = 3; i <= 5; ++i) vector.push_back(Tracked(i));
        EXPECT_GE(vector.capacity(), 5u);
        EXPECT_EQ(Values(vector), (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(Tracked::Live, 5);

        vector.erase(vector.begin() + 1, vector.begin() + 3);
        EXPECT_EQ(Values(vector), (std::vector<int>{1, 4, 5}));
        EXPECT_EQ(Tracked::Live, 3);
        EXPECT_EQ(*vector.front().Value, 1);
        EXPECT_EQ(*vector.back().Value, 5);
        vector.pop_back();
        EXPECT_EQ(Values(vector), (std::vector<int>{1, 4}));
        EXPECT_EQ(*vector.at(1).Value, 4);
        EXPECT_THROW(vector.at(2), std::out_of_range);
        vector.clear();
        EXPECT_TRUE(vector.empty());
        EXPECT_EQ(Tracked::Live, 0);
        vector.emplace_back(7);
        EXPECT_EQ(Values(vector), (std::vector<int>{7}));
    }
    // The destructor frees what is left, on the heap or inside.
    EXPECT_EQ(Tracked::Live, 0);
    {
        TkrInlineVector<Tracked, 2> vector;
        vector.emplace_back(1);
    }
    EXPECT_EQ(Tracked::Live, 0);
}

// The remove-erase idiom the statement lists use, on pointers, inside and past the room inside.
TEST(SqlInlineVector, RemovesAPointerWherever) {
    int a = 0, b = 0, c = 0;
    for (int extra = 0; extra < 4; ++extra) {
        TkrInlineVector<int*, 2> vector;
        vector.push_back(&a);
        vector.push_back(&b);
        for (int i = 0; i < extra; ++i) vector.push_back(&c);
        vector.erase(std::remove(vector.begin(), vector.end(), &b), vector.end());
        ASSERT_EQ(vector.size(), static_cast<std::size_t>(1 + extra));
        EXPECT_EQ(vector[0], &a);
        EXPECT_EQ(std::count(vector.begin(), vector.end(), &c), extra);
    }
}

}  // namespace
}  // namespace kr
