#include "engine/storage/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/storage/table_file_test_support.h"

namespace kr {
namespace {

// The plan of one read-ahead of 2 * 2 known records: runs in one block ask once, by the place of their
// first record (the nearer window its bytes, the farther its block table's entries); a walk whose records
// all lie in the block about to be read waits until it is past them.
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
         {ref(2, 1), ref(3, 1), ref(4, 1), ref(5, 1)},
         true,
         {ref(2, 1), ref(3, 1), ref(4, 1), ref(5, 1)},
         {tdBytes, tdBytes, tdTableEntry, tdTableEntry},
         kWindow - 1},
        {"runs of one block, the first in the block about to be read",
         {ref(1, 2), ref(4, 1), ref(1, 9), ref(1, 10)},
         true,
         {ref(4, 1), ref(1, 9)},
         {tdBytes, tdTableEntry},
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

// A walk through a leaf planned from a list filled a few read-aheads at a time plans at every key what the
// planner plans from the keys known there, up to the leaf's end; a step to a key the list does not hold
// next empties it.
TEST(ReadAheadListTest, PlansAsThePlannerFromTheKeysKnownAtEachStep) {
    constexpr size_t kWindow = 2;
    using List = TkrReadAheadList<kWindow>;
    // Runs of one block of several lengths, blocks named again later, more keys than two fills hold.
    std::vector<int64_t> leaf;
    for (uint32_t i = 0; i < 45; ++i) leaf.push_back(krMakeRefNr(2 + (i * i) % 7 + i / 9, i + 1));
    const auto upcoming = [&](size_t aFrom, size_t aMax) {
        const size_t end = std::min(leaf.size(), aFrom + aMax);
        return std::vector<int64_t>(leaf.begin() + static_cast<ptrdiff_t>(aFrom),
                                    leaf.begin() + static_cast<ptrdiff_t>(end));
    };
    List list;
    size_t fills = 0;
    for (size_t at = 0; at < leaf.size(); ++at) {
        SCOPED_TRACE(at);
        // The walk is at leaf[at]: the keys after it are known.
        const bool onList = at > 0 && list.Step(leaf[at]);
        if (!onList || !list.Covers()) {
            const std::vector<int64_t> keys = upcoming(at + 1, List::Capacity);
            list.Fill(keys.data(), keys.size(), leaf[at], keys.size() < List::Capacity);
            ++fills;
        }
        std::vector<int64_t> expectedRefNrs = upcoming(at + 1, List::Ahead);
        std::vector<uint8_t> expectedDepths(List::Ahead);
        size_t expectedBefore = 0;
        const size_t expected =
            krPlanReadAhead<kWindow>(expectedRefNrs.data(), expectedDepths.data(), expectedRefNrs.size(),
                                     leaf[at], expectedRefNrs.size() == List::Ahead, expectedBefore);
        int64_t refNrs[List::Ahead];
        uint8_t depths[List::Ahead];
        size_t before = 99;
        const size_t count = list.Plan(refNrs, depths, before);
        ASSERT_EQ(count, expected);
        EXPECT_EQ(std::vector<int64_t>(refNrs, refNrs + count),
                  std::vector<int64_t>(expectedRefNrs.begin(),
                                       expectedRefNrs.begin() + static_cast<ptrdiff_t>(count)));
        EXPECT_EQ(std::vector<uint8_t>(depths, depths + count),
                  std::vector<uint8_t>(expectedDepths.begin(),
                                       expectedDepths.begin() + static_cast<ptrdiff_t>(count)));
        EXPECT_EQ(before, expectedBefore);
    }
    // Each fill served for several keys: the index was not looked at again for every read-ahead.
    EXPECT_LT(fills, leaf.size() / List::Ahead + 2);

    const std::vector<int64_t> keys = upcoming(1, List::Capacity);
    list.Fill(keys.data(), keys.size(), leaf[0], false);
    EXPECT_TRUE(list.Step(leaf[1]));
    EXPECT_FALSE(list.Step(leaf[3]));  // a key passed over: the walk is not where the list thinks
    EXPECT_FALSE(list.Covers());
    EXPECT_FALSE(list.Step(leaf[4]));
}

// The loads of cached blocks at every depth, mixed with touches of blocks outside the table, missing from
// it, without a published image and of block 0, more of them than one call looks at and offsets past the
// block: nothing is read wrongly, nothing changes, and the blocks read after hold what they held.
class PrefetchCachedBlocksTest : public test::TableFileFixture {};

TEST_F(PrefetchCachedBlocksTest, LoadsOnlyWhatIsCachedAndChangesNothing) {
    TkrBaseFile* file = CreateTable("table.kr1");
    const std::vector<TkrBlockNumber> numbers = AppendBlocks(file, 40, 5);
    // Half the blocks read once after the commit (their images published), half not read since.
    for (size_t i = 0; i < numbers.size(); i += 2) ASSERT_TRUE(BlockHasPattern(file, numbers[i], 5));
    const uint32_t bytes = file->fiBlockSizeBytes;
    std::vector<TkrBlockTouch> touches;
    const TkrBlockNumber strays[] = {0, numbers.back() + 1, numbers.back() + 300, 0x00FF0000, 0x7F000001};
    for (size_t i = 0; touches.size() < krMaxBlockTouches + 8; ++i) {
        const TkrTouchDepth depth = i % 2 == 0 ? tdTableEntry : tdBytes;
        const TkrBlockNumber block = i % 3 == 2 ? strays[i % std::size(strays)] : numbers[i % numbers.size()];
        const uint32_t offset = i % 5 == 4 ? bytes + 100 : static_cast<uint32_t>(i * 97) % bytes;
        touches.push_back({block, offset, depth});
    }
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, touches.size()}) {
        SCOPED_TRACE(count);
        krPrefetchCachedBlocks(*file, touches.data(), count, 300);
        krPrefetchCachedBlocks(*file, touches.data() + touches.size() - count, count, bytes * 2);
    }
    for (TkrBlockNumber number : numbers) EXPECT_TRUE(BlockHasPattern(file, number, 5)) << number;
}

}  // namespace
}  // namespace kr
