#include "engine/storage/read_ahead.h"

#include <gtest/gtest.h>

#include <vector>

namespace kr {
namespace {

// The plan of one read-ahead of 4 * 2 known records: runs in one block ask once, by the place of their
// first record; a walk whose records all lie in the block about to be read waits until it is past them.
TEST(ReadAheadPlanTest, EachRunOfOneBlockAsksOnceAtTheDepthOfItsPlace) {
    constexpr size_t kWindow = 2;
    const auto ref = [](TkrBlockNumber aBlock, uint32_t aSlot) { return krMakeRefNr(aBlock, aSlot); };
    struct Case {
        const char* Name;
        std::vector<int64_t> Known;
        bool Whole;
        std::vector<int64_t> Kept;
        std::vector<uint8_t> Depths;
        size_t ReadsBefore;
    };
    const Case cases[] = {
        {"every record in another block",
         {ref(2, 1), ref(3, 1), ref(4, 1), ref(5, 1), ref(6, 1), ref(7, 1), ref(8, 1), ref(9, 1)},
         true,
         {ref(2, 1), ref(3, 1), ref(4, 1), ref(5, 1), ref(6, 1), ref(7, 1), ref(8, 1), ref(9, 1)},
         {tdBytes, tdBytes, tdImage, tdImage, tdBlockObject, tdBlockObject, tdTableEntry, tdTableEntry},
         kWindow - 1},
        {"runs of one block, the first in the block about to be read",
         {ref(1, 2), ref(1, 3), ref(4, 1), ref(4, 2), ref(4, 3), ref(5, 1), ref(1, 9), ref(1, 10)},
         true,
         {ref(4, 1), ref(5, 1), ref(1, 9)},
         {tdImage, tdBlockObject, tdTableEntry},
         kWindow - 1},
        {"the end of the leaf: every depth is the bytes",
         {ref(3, 1), ref(3, 2), ref(4, 1)},
         false,
         {ref(3, 1), ref(4, 1)},
         {tdBytes, tdBytes},
         3},
        {"every record in the block about to be read", {ref(1, 2), ref(1, 3), ref(1, 4)}, false, {}, {}, 2},
        {"nothing known", {}, false, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<int64_t> refNrs = c.Known;
        std::vector<uint8_t> depths(refNrs.size() + 1, 0);
        size_t readsBefore = 99;
        const size_t count = krPlanReadAhead<kWindow>(refNrs.data(), depths.data(), refNrs.size(), ref(1, 1),
                                                      c.Whole, readsBefore);
        EXPECT_EQ(std::vector<int64_t>(refNrs.begin(), refNrs.begin() + static_cast<ptrdiff_t>(count)),
                  c.Kept);
        EXPECT_EQ(std::vector<uint8_t>(depths.begin(), depths.begin() + static_cast<ptrdiff_t>(count)),
                  c.Depths);
        EXPECT_EQ(readsBefore, c.ReadsBefore);
    }
}

}  // namespace
}  // namespace kr
