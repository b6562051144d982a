#include "engine/sql/expr/owned_children.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr {
namespace {

// A child that notes its destruction, so a test sees each one go exactly once and in which order.
struct Noted {
    Noted(int aId, std::vector<int>& aGone) : Id(aId), Gone(aGone) {}
    ~Noted() { Gone.push_back(Id); }
    int Id;
    std::vector<int>& Gone;
};

std::string Ids(const TkrOwnedChildren<Noted>& aList) {
    std::string text;
    for (const auto& child : aList) text += std::to_string(child->Id);
    return text;
}

TEST(OwnedChildrenTest, KeepsOrderAndOwnershipAcrossTheMoveToTheHeap) {
    std::vector<int> gone;
    {
        TkrOwnedChildren<Noted> list;
        EXPECT_TRUE(list.empty());
        list.push_back(std::make_unique<Noted>(1, gone));
        Noted* first = list.front().get();
        EXPECT_EQ(Ids(list), "1");
        for (int id = 2; id <= 9; ++id) list.push_back(std::make_unique<Noted>(id, gone));
        EXPECT_EQ(Ids(list), "123456789");
        EXPECT_EQ(list.front().get(), first);  // the child itself did not move, only its slot
        EXPECT_EQ(list.back()->Id, 9);
        EXPECT_THROW(list.at(9), std::out_of_range);
        EXPECT_TRUE(gone.empty());
    }
    EXPECT_EQ(gone, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(OwnedChildrenTest, InsertEraseAndShrinkTouchOnlyTheirChildren) {
    struct Case {
        const char* Name;
        void (*Change)(TkrOwnedChildren<Noted>&, std::vector<int>&);
        const char* After;
        std::vector<int> Gone;
    };
    const Case cases[] = {
        {"insert at the front",
         [](auto& l, auto& g) { l.insert(l.begin(), std::make_unique<Noted>(0, g)); },
         "0123",
         {}},
        {"insert in the middle",
         [](auto& l, auto& g) {
             EXPECT_EQ((*l.insert(l.begin() + 1, std::make_unique<Noted>(7, g)))->Id, 7);
         },
         "1723",
         {}},
        {"insert at the end",
         [](auto& l, auto& g) { l.insert(l.end(), std::make_unique<Noted>(4, g)); },
         "1234",
         {}},
        {"erase the first", [](auto& l, auto&) { EXPECT_EQ((*l.erase(l.begin()))->Id, 2); }, "23", {1}},
        {"erase the last",
         [](auto& l, auto&) {
             auto next = l.erase(l.begin() + 2);
             EXPECT_EQ(next, l.end());
         },
         "12",
         {3}},
        {"erase none", [](auto& l, auto&) { l.erase(l.begin() + 1, l.begin() + 1); }, "123", {}},
        {"shrink", [](auto& l, auto&) { l.resize(1); }, "1", {2, 3}},
        {"clear", [](auto& l, auto&) { l.clear(); }, "", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<int> gone;
        TkrOwnedChildren<Noted> list;
        for (int id = 1; id <= 3; ++id) list.push_back(std::make_unique<Noted>(id, gone));
        c.Change(list, gone);
        EXPECT_EQ(Ids(list), c.After);
        EXPECT_EQ(gone, c.Gone);
    }
}

TEST(OwnedChildrenTest, ASingleChildCanBeReplacedInItsInlineSlot) {
    std::vector<int> gone;
    TkrOwnedChildren<Noted> list;
    list.push_back(std::make_unique<Noted>(1, gone));
    list.insert(list.begin(), std::make_unique<Noted>(2, gone));  // the second child moves both to the heap
    list.erase(list.begin() + 1);
    list.erase(list.begin());
    EXPECT_TRUE(list.empty());
    list.push_back(std::make_unique<Noted>(3, gone));
    EXPECT_EQ(Ids(list), "3");
    EXPECT_EQ(gone, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kr
