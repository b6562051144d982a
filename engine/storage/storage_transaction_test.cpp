#include "engine/storage/storage_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/block_file.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_file_test_support.h"

namespace kr {
namespace {

using test::TableFileFixture;
using test::TestTransaction;

class StorageTransactionTest : public TableFileFixture {
  protected:
    // A new table with one block (pattern 1); answers the block's number.
    TkrBlockNumber TableWithOneBlock(const char* aName, TkrBaseFile*& aFile) {
        aFile = CreateTable(aName);
        return AppendBlocks(aFile, 1, 1)[0];
    }
    // A new table with one block (pattern 1) that aSnapshot has read; answers the block's number.
    TkrBlockNumber TableSeenBySnapshot(const char* aName, TkrBaseFile*& aFile, TestTransaction& aSnapshot) {
        const TkrBlockNumber n = TableWithOneBlock(aName, aFile);
        EXPECT_TRUE(BlockHasPattern(aFile, n, 1, &aSnapshot));
        return n;
    }
    // Writes the pattern of aSeed into block aNumber for aTransaction.
    void Write(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aNumber, uint32_t aSeed) {
        TkrHeldBlock b;
        b.PointerSlot() = Bm->GetBlock(aFile, aTransaction, aNumber, true, b.ReleaseSlot());
        test::FormatBlock(b.Get(), aNumber, aFile->fiBlockSizeBytes, aSeed);
    }
    static int CopyCount(const TkrReadOnlyBlock* aBlock) {
        int count = 0;
        for (const TkrModifiedBlock* c = aBlock->robBlockListTail; c != nullptr; c = c->mbPrev) ++count;
        return count;
    }
};

// The map of a transaction's blocks against a plain ordered set: entries that share a home slot and wrap
// around the end of the table stay findable when others between them go, blocks of the same number in two
// files are told apart, a block found last and then erased (or moved by an erase) is not found from where
// it was, and an emptied map takes files again.
TEST(TransBlockMapTest, FindsWhatWasInsertedAndNothingThatWasErased) {
    TkrBufferManager bm(std::filesystem::temp_directory_path());
    auto first = TkrBaseFile::Alloc(true, "map.kr1", &bm);
    auto second = TkrBaseFile::Alloc(true, "map.kr2", &bm);
    std::vector<std::unique_ptr<TkrReadOnlyBlock>> blocks;
    for (TkrBlockNumber n = 1; n <= 300; ++n) {
        blocks.push_back(std::make_unique<TkrReadOnlyBlock>(&bm, first.get(), n, true));
        blocks.push_back(std::make_unique<TkrReadOnlyBlock>(&bm, second.get(), n, true));
    }
    TkrTransBlockMap map;
    std::set<const TkrReadOnlyBlock*> expected;
    std::mt19937 random(5);
    for (int step = 0; step < 20000; ++step) {
        TkrReadOnlyBlock* block = blocks[random() % blocks.size()].get();
        // Each step looks the block up first, so that the map's last-found slot is the one that changes.
        ASSERT_EQ(expected.count(block) != 0 ? block : nullptr, map.Find(block->robFile, block->robBlockNum));
        if (expected.count(block) != 0) {
            map.Erase(block);
            expected.erase(block);
        } else {
            map.Reserve(block->robFile);
            map.Insert(block);
            expected.insert(block);
        }
        ASSERT_EQ(expected.count(block) != 0 ? block : nullptr, map.Find(block->robFile, block->robBlockNum));
        const TkrReadOnlyBlock* other = blocks[random() % blocks.size()].get();
        ASSERT_EQ(expected.count(other) != 0 ? other : nullptr, map.Find(other->robFile, other->robBlockNum));
        if (step % 97 == 0) {
            for (const auto& b : blocks)
                ASSERT_EQ(expected.count(b.get()) != 0 ? b.get() : nullptr,
                          map.Find(b->robFile, b->robBlockNum))
                    << b->robBlockNum;
        }
    }
    EXPECT_EQ(expected.size(), map.Count());
    EXPECT_EQ(nullptr, map.Find(nullptr, 1));
    // Emptied, the map forgets its files and takes them again.
    for (const TkrReadOnlyBlock* b : expected) map.Erase(b);
    EXPECT_EQ(0u, map.Count());
    TkrReadOnlyBlock* again = blocks[1].get();  // block 1 of the second file
    map.Reserve(again->robFile);
    map.Insert(again);
    EXPECT_EQ(again, map.Find(second.get(), 1));
    EXPECT_EQ(nullptr, map.Find(first.get(), 1));
}

// Blocks 1 to aCount of each of aFiles, made into aBlocks and entered into aMap in turn.
void FillMap(TkrBufferManager& aBm, std::initializer_list<TkrBaseFile*> aFiles, TkrBlockNumber aCount,
             std::vector<std::unique_ptr<TkrReadOnlyBlock>>& aBlocks, TkrTransBlockMap& aMap) {
    for (TkrBlockNumber n = 1; n <= aCount; ++n) {
        for (TkrBaseFile* file : aFiles) {
            aBlocks.push_back(std::make_unique<TkrReadOnlyBlock>(&aBm, file, n, true));
            aMap.Reserve(file);
            aMap.Insert(aBlocks.back().get());
        }
    }
}

// A map that grows from a small table into tables of pages of their own (whose old pages go back step by
// step while the entries move) keeps every entry of both files findable, and an erase in the large table
// keeps the others; cleared, it holds no memory.
// 5000 blocks a file end in a table of mapped pages; 20000 in one of several megabytes, on huge pages.
TEST(TransBlockMapTest, GrowsIntoLargeTablesWithEveryEntry) {
    for (const uint32_t perFile : {5000u, 20000u}) {
        SCOPED_TRACE(perFile);
        TkrBufferManager bm(std::filesystem::temp_directory_path());
        auto first = TkrBaseFile::Alloc(true, "grow.kr1", &bm);
        auto second = TkrBaseFile::Alloc(true, "grow.kr2", &bm);
        std::vector<std::unique_ptr<TkrReadOnlyBlock>> blocks;
        TkrTransBlockMap map;
        FillMap(bm, {first.get(), second.get()}, perFile, blocks, map);
        ASSERT_EQ(blocks.size(), map.Count());
        for (const auto& b : blocks)
            ASSERT_EQ(b.get(), map.Find(b->robFile, b->robBlockNum)) << b->robBlockNum;
        for (size_t i = 0; i < blocks.size(); i += 3) map.Erase(blocks[i].get());
        for (size_t i = 0; i < blocks.size(); ++i) {
            const TkrReadOnlyBlock* b = blocks[i].get();
            ASSERT_EQ(i % 3 == 0 ? nullptr : b, map.Find(b->robFile, b->robBlockNum)) << i;
        }
        map.Clear();
        EXPECT_FALSE(map.HoldsMemory());
        EXPECT_EQ(nullptr, map.Find(first.get(), 2));
    }
}

// Refilled from a list (as a commit or rollback that took most blocks at once leaves it), the map holds the
// list's blocks alone, wherever the dropped ones had pushed them, and takes new ones after; refilled from
// no list, it is empty and forgets its files.
TEST(TransBlockMapTest, RefillKeepsTheListedBlocksAlone) {
    TkrBufferManager bm(std::filesystem::temp_directory_path());
    auto first = TkrBaseFile::Alloc(true, "refill.kr1", &bm);
    auto second = TkrBaseFile::Alloc(true, "refill.kr2", &bm);
    std::vector<std::unique_ptr<TkrReadOnlyBlock>> blocks;
    TkrTransBlockMap map;
    FillMap(bm, {first.get(), second.get()}, 400, blocks, map);
    ASSERT_TRUE(map.RefillPays());
    // Every seventh block stays, linked as a transaction's block list links them.
    TkrReadOnlyBlock* head = nullptr;
    for (size_t i = blocks.size(); i-- > 0;) {
        if (i % 7 != 0) continue;
        blocks[i]->robTransNext = head;
        head = blocks[i].get();
    }
    map.Refill(head);
    EXPECT_EQ((blocks.size() + 6) / 7, map.Count());
    for (size_t i = 0; i < blocks.size(); ++i) {
        const TkrReadOnlyBlock* b = blocks[i].get();
        ASSERT_EQ(i % 7 == 0 ? b : nullptr, map.Find(b->robFile, b->robBlockNum)) << i;
    }
    map.Reserve(blocks[1]->robFile);
    map.Insert(blocks[1].get());
    EXPECT_EQ(blocks[1].get(), map.Find(second.get(), 1));
    for (const auto& b : blocks) b->robTransNext = nullptr;
    map.Refill(nullptr);
    EXPECT_EQ(0u, map.Count());
    EXPECT_EQ(nullptr, map.Find(first.get(), 1));
    EXPECT_FALSE(map.RefillPays());
    // Emptied, it knows no file: a block of one it took before needs a Reserve again, and gets it.
    map.Reserve(blocks[2]->robFile);
    map.Insert(blocks[2].get());
    EXPECT_EQ(blocks[2].get(), map.Find(first.get(), 2));
}

// A block changed at level 0 and again at level 2 keeps its one copy: level 2 changes it in place and keeps
// the copy's image, which its commit hands to level 1 (which has none) and level 1's commit drops (the copy
// is level 0's own). The images go with the levels; others see the committed image throughout.
TEST_F(StorageTransactionTest, NestedCommitsHandTheImagesOfOuterCopiesOutward) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("nested.kr1", file);
    TestTransaction t(Bm.get());
    Write(file, &t, n, 2);  // level 0
    t.StartNested(false);
    t.StartNested(false);
    Write(file, &t, n, 3);  // level 2
    TkrReadOnlyBlock* block = file->LookupBlock(n);
    ASSERT_EQ(1, CopyCount(block));
    TkrModifiedBlock* copy = block->robBlockListTail;
    ASSERT_NE(nullptr, copy->mbLevelImages);
    EXPECT_EQ(2, copy->mbLevelImages->tliLevel->tlLevel);

    t.Commit();  // level 2: the image moves to level 1, which has none
    ASSERT_EQ(copy, block->robBlockListTail);
    ASSERT_NE(nullptr, copy->mbLevelImages);
    EXPECT_EQ(1, copy->mbLevelImages->tliLevel->tlLevel);
    EXPECT_EQ(nullptr, copy->mbLevelImages->tliCopyPrev);
    t.Commit();  // level 1: dropped, the copy is level 0's
    EXPECT_EQ(nullptr, copy->mbLevelImages);
    EXPECT_TRUE(BlockHasPattern(file, n, 3, &t));
    EXPECT_TRUE(BlockHasPattern(file, n, 1));  // others still see the committed image
    t.Commit();
    EXPECT_TRUE(t.Finished);
    EXPECT_EQ(nullptr, block->Trans());
    EXPECT_EQ(0, CopyCount(block));
    EXPECT_EQ(2, Bm->bmTransNestedCommitCount.load());
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("nested.kr1", file));
    EXPECT_TRUE(BlockHasPattern(file, n, 3));
}

// Once the images of a transaction take their most memory, a level makes copies of its own as the levels
// always could; its rollback takes back both kinds of change, its commit keeps both.
TEST_F(StorageTransactionTest, LevelsMakeCopiesOfTheirOwnOnceTheImagesAreSpent) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber first = TableWithOneBlock("spent.kr1", file);
    const uint32_t count = TkrBaseTransaction::kLevelImageBytes / file->fiBlockSizeBytes + 8;
    std::vector<TkrBlockNumber> blocks = AppendBlocks(file, count - 1, 1);
    blocks.insert(blocks.begin(), first);
    TestTransaction t(Bm.get());
    for (TkrBlockNumber n : blocks) Write(file, &t, n, 2);
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        t.StartNested(false);
        for (TkrBlockNumber n : blocks) Write(file, &t, n, 3);
        int own = 0;
        for (TkrBlockNumber n : blocks) own += CopyCount(file->LookupBlock(n)) - 1;
        EXPECT_GE(own, 8);
        EXPECT_LT(own, static_cast<int>(count));
        if (commit)
            t.Commit();
        else
            t.Rollback();
        for (TkrBlockNumber n : blocks) {
            ASSERT_EQ(1, CopyCount(file->LookupBlock(n))) << n;
            ASSERT_TRUE(BlockHasPattern(file, n, commit ? 3 : 2, &t)) << n;
        }
    }
    t.Commit();
    EXPECT_TRUE(t.Finished);
}

// The free images of one block size give their room to images of another size once the images' memory is
// spent: a level that changes 16 KB blocks after an earlier level left only 4 KB images keeps images of
// them (no copies of its own), and its rollback restores them while the 4 KB blocks keep the earlier
// level's change.
TEST_F(StorageTransactionTest, FreeImagesOfOneSizeMakeRoomForAnother) {
    TkrBaseFile* small = CreateTable("small.kr1");
    TkrBaseFile* large = CreateTable("large.kr1", krbs16k);
    const std::vector<TkrBlockNumber> smallBlocks =
        AppendBlocks(small, TkrBaseTransaction::kLevelImageBytes / small->fiBlockSizeBytes, 1);
    const std::vector<TkrBlockNumber> largeBlocks = AppendBlocks(large, 4, 1);
    TestTransaction t(Bm.get());
    for (TkrBlockNumber n : smallBlocks) Write(small, &t, n, 2);
    for (TkrBlockNumber n : largeBlocks) Write(large, &t, n, 2);
    t.StartNested(false);
    for (TkrBlockNumber n : smallBlocks) Write(small, &t, n, 3);
    for (TkrBlockNumber n : smallBlocks) ASSERT_EQ(1, CopyCount(small->LookupBlock(n))) << n;
    t.Commit();  // the images go back to the free ones, all of 4 KB
    t.StartNested(false);
    for (TkrBlockNumber n : largeBlocks) Write(large, &t, n, 4);
    for (TkrBlockNumber n : largeBlocks) {
        EXPECT_EQ(1, CopyCount(large->LookupBlock(n))) << n;
        EXPECT_TRUE(BlockHasPattern(large, n, 4, &t)) << n;
    }
    t.Rollback();
    for (TkrBlockNumber n : largeBlocks) EXPECT_TRUE(BlockHasPattern(large, n, 2, &t)) << n;
    for (TkrBlockNumber n : smallBlocks) ASSERT_TRUE(BlockHasPattern(small, n, 3, &t)) << n;
    t.Commit();
    EXPECT_TRUE(t.Finished);
    for (TkrBlockNumber n : largeBlocks) EXPECT_TRUE(BlockHasPattern(large, n, 2)) << n;
}

// A level keeps only the ranges its changes declare of a copy that the enclosing level owns: rolled back,
// it leaves the copy byte for byte as it was, whatever followed the declared change in the level (more
// ranges than an image keeps, a change that declares nothing, a discard, an inner level that changed other
// bytes and committed into it); committed, every change stays.
TEST_F(StorageTransactionTest, ALevelThatDeclaredItsRangesRollsBackExactly) {
    enum Then { tNothing, tOutOfOrder, tManyRanges, tUndeclared, tDiscard, tInnerLevel };
    const struct {
        const char* Name;
        Then What;
    } cases[] = {{"declared only", tNothing},
                 {"ranges before, after and between held ones, touching them", tOutOfOrder},
                 {"more ranges than an image keeps", tManyRanges},
                 {"a change that declares nothing", tUndeclared},
                 {"a discard", tDiscard},
                 {"a committed inner level", tInnerLevel}};
    for (const auto& c : cases) {
        for (const bool commit : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (commit ? ", committed" : ", rolled back"));
            TkrBaseFile* file = nullptr;
            const TkrBlockNumber n = TableWithOneBlock("declared.kr1", file);
            const uint32_t size = file->fiBlockSizeBytes;
            TestTransaction t(Bm.get());
            Write(file, &t, n, 2);  // level 0 owns the copy
            const auto read = [&] {
                TkrHeldBlock b;
                b.PointerSlot() = Bm->GetBlock(file, &t, n, false, b.ReleaseSlot());
                return std::vector<uint8_t>(b.Bytes(), b.Bytes() + size);
            };
            // Writes aValue into [aFrom, aTo), declared as that range.
            const auto change = [&](uint32_t aFrom, uint32_t aTo, uint8_t aValue) {
                const TkrBlockChangeRanges ranges{1, {aFrom, 0}, {aTo, 0}};
                const TkrDeclaredBlockChange declared(&t, ranges);
                TkrHeldBlock b;
                b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                std::memset(b.Bytes() + aFrom, aValue, aTo - aFrom);
            };
            const std::vector<uint8_t> before = read();
            t.StartNested(false);
            change(100, 200, 0xA1);
            change(150, 260, 0xA2);  // overlaps the first range
            std::vector<uint8_t> expected = before;
            std::memset(expected.data() + 100, 0xA1, 50);
            std::memset(expected.data() + 150, 0xA2, 110);
            switch (c.What) {
                case tNothing:
                    break;
                case tOutOfOrder:
                    change(300, 310, 0xD1);
                    change(20, 30, 0xD2);
                    change(260, 300, 0xD3);
                    std::memset(expected.data() + 300, 0xD1, 10);
                    std::memset(expected.data() + 20, 0xD2, 10);
                    std::memset(expected.data() + 260, 0xD3, 40);
                    break;
                case tManyRanges:
                    for (uint32_t i = 0; i < 2 * TkrLevelImage::kMaxRanges; ++i) {
                        change(400 + 40 * i, 410 + 40 * i, 0xB0);
                        std::memset(expected.data() + 400 + 40 * i, 0xB0, 10);
                    }
                    break;
                case tUndeclared: {
                    TkrHeldBlock b;
                    b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                    std::memset(b.Bytes() + 1000, 0xC0, 2000);
                    std::memset(expected.data() + 1000, 0xC0, 2000);
                    break;
                }
                case tDiscard:
                    Bm->DiscardBlock(file, n, &t);
                    expected.assign(size, 0);
                    break;
                case tInnerLevel:
                    t.StartNested(false);
                    Write(file, &t, n, 7);
                    t.Commit();
                    expected = read();
                    break;
            }
            if (c.What != tDiscard) {
                EXPECT_EQ(expected, read());
            }
            if (commit)
                t.Commit();
            else
                t.Rollback();
            if (c.What != tDiscard || !commit) {
                EXPECT_EQ(commit ? expected : before, read());
            }
            EXPECT_EQ(1, CopyCount(file->LookupBlock(n)));
            t.Rollback();
            EXPECT_TRUE(t.Finished);
            CloseTable(file);
            std::filesystem::remove(Folder / "declared.kr1");
        }
    }
}

// The copy of a few bytes behind a level image: every length up to 64 at every offset within a word's
// reach lands exactly, and nothing around it changes.
TEST(LevelImageCopyTest, CopiesEveryFewBytesExactlyAtEveryOffset) {
    std::vector<uint8_t> source(160);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t length = 1; length <= 64; ++length) {
        for (uint32_t offset = 0; offset < 64; ++offset) {
            std::vector<uint8_t> target(source.size(), 0xEE);
            krCopyFewBytes(target.data() + offset + 8, source.data() + offset + 8, length);
            std::vector<uint8_t> expected(source.size(), 0xEE);
            std::copy_n(source.begin() + offset + 8, length, expected.begin() + offset + 8);
            ASSERT_EQ(expected, target) << "length " << length << " at " << offset;
        }
    }
}

// Nested levels that change a block in declared ranges of 1 to 64 bytes (each past, right after, over or
// before earlier ones) end in every order of commits and rollbacks: after each end the block is what the
// test's own copy of that level says (past the header), whether level 0 or the first nested level owns the
// block's copy.
TEST_F(StorageTransactionTest, NestedLevelsOfSmallDeclaredChangesEndInEveryOrderExactly) {
    constexpr int kDepth = 3;
    // The header (the block's number and LSN) is the transaction's: a new copy takes its LSN.
    constexpr uint32_t kHeader = krBlockHeaderLSNOffset + 8;
    const auto Data = [](const std::vector<uint8_t>& aBlock) {
        return std::vector<uint8_t>(aBlock.begin() + kHeader, aBlock.end());
    };
    for (const bool outerOwns : {true, false}) {
        for (uint32_t ends = 0; ends < (1u << kDepth); ++ends) {  // bit k set: level k + 1 commits
            SCOPED_TRACE(std::string(outerOwns ? "level 0" : "level 1") + " owns the copy, ends " +
                         std::to_string(ends));
            TkrBaseFile* file = nullptr;
            const TkrBlockNumber n = TableWithOneBlock("small.kr1", file);
            const uint32_t size = file->fiBlockSizeBytes;
            TestTransaction t(Bm.get());
            const auto read = [&] {
                TkrHeldBlock b;
                b.PointerSlot() = Bm->GetBlock(file, &t, n, false, b.ReleaseSlot());
                return std::vector<uint8_t>(b.Bytes(), b.Bytes() + size);
            };
            std::mt19937 random(ends * 2 + outerOwns);
            std::vector<std::vector<uint8_t>> model;  // the block as each level found it
            if (outerOwns) Write(file, &t, n, 2);
            std::vector<uint8_t> now = read();
            for (int level = 1; level <= kDepth; ++level) {
                t.StartNested(false);
                model.push_back(now);
                uint32_t from = 64 + random() % 64, to = from;
                for (int change = 0; change < 12; ++change) {
                    const uint32_t length = 1 + random() % 64;
                    switch (random() % 4) {
                        case 0:  // past the last
                            from = to + 1 + random() % 40;
                            break;
                        case 1:  // right after the last
                            from = to;
                            break;
                        case 2:  // over the last
                            from = from + random() % (to - from + 1);
                            break;
                        default:  // anywhere, mostly before
                            from = kHeader + random() % (size - kHeader - 64);
                    }
                    if (from + length > size) from = size - length;
                    to = from + length;
                    const TkrBlockChangeRanges ranges{1, {from, 0}, {to, 0}};
                    const TkrDeclaredBlockChange declared(&t, ranges);
                    TkrHeldBlock b;
                    b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                    for (uint32_t i = from; i < to; ++i) {
                        b.Bytes()[i] = static_cast<uint8_t>(random());
                        now[i] = b.Bytes()[i];
                    }
                }
                ASSERT_EQ(Data(now), Data(read()));
            }
            for (int level = kDepth; level >= 1; --level) {
                if ((ends >> (level - 1)) & 1u) {
                    t.Commit();
                } else {
                    t.Rollback();
                    now = model.back();
                }
                model.pop_back();
                ASSERT_EQ(Data(now), Data(read())) << "after level " << level << " ended";
            }
            t.Rollback();
            EXPECT_TRUE(t.Finished);
            CloseTable(file);
            std::filesystem::remove(Folder / "small.kr1");
        }
    }
}

TEST_F(StorageTransactionTest, NestedRollbackRestoresTheOuterLevel) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("rollback.kr1", file);
    TestTransaction t(Bm.get());
    Write(file, &t, n, 2);
    t.StartNested(false);
    Write(file, &t, n, 3);
    TkrHeldBlock fresh;
    fresh.PointerSlot() =
        Bm->AddBlock(file, &t, 40, fresh.ReleaseSlot());  // a new block first made at level 1
    test::FormatBlock(fresh.Get(), 40, file->fiBlockSizeBytes, 3);
    fresh.Reset();
    ASSERT_NE(nullptr, file->LookupBlock(40));
    t.Rollback();
    EXPECT_EQ(nullptr, file->LookupBlock(40));
    EXPECT_TRUE(BlockHasPattern(file, n, 2, &t));
    EXPECT_EQ(1, Bm->bmTransNestedRollbackCount.load());
    t.Rollback();
    EXPECT_TRUE(t.Finished);
    EXPECT_TRUE(BlockHasPattern(file, n, 1));
    EXPECT_EQ(nullptr, file->LookupBlock(n)->Trans());
}

// Levels nested three deep over a block that level 0 changed: the innermost level commits into the middle
// one, whose rollback then takes back what both changed; the block read at every step is what the levels
// still open wrote, also on the lock-free path that a second write of one level takes.
TEST_F(StorageTransactionTest, ARolledBackLevelTakesBackWhatItsCommittedInnerLevelsChanged) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("undo.kr1", file);
    const TkrBlockNumber m = AppendBlocks(file, 1, 1)[0];
    TestTransaction t(Bm.get());
    Write(file, &t, n, 2);  // level 0
    t.StartNested(false);   // level 1: the client's
    Write(file, &t, m, 3);
    t.StartNested(false);  // level 2: a change of its own
    for (uint32_t seed : {4u, 5u}) Write(file, &t, n, seed);
    Write(file, &t, m, 6);
    t.Commit();
    EXPECT_TRUE(BlockHasPattern(file, n, 5, &t));
    EXPECT_TRUE(BlockHasPattern(file, m, 6, &t));
    t.StartNested(false);  // level 2 again, committed into level 1 as well
    Write(file, &t, n, 7);
    t.Commit();
    t.Rollback();  // level 1
    EXPECT_EQ(0u, t.CheckState());
    EXPECT_TRUE(BlockHasPattern(file, n, 2, &t));
    EXPECT_TRUE(BlockHasPattern(file, m, 1, &t));
    EXPECT_EQ(1, CopyCount(file->LookupBlock(n)));
    Write(file, &t, m, 8);
    t.Commit();
    EXPECT_TRUE(t.Finished);
    EXPECT_TRUE(BlockHasPattern(file, n, 2));
    EXPECT_TRUE(BlockHasPattern(file, m, 8));
}

// A nested level that made the transaction's only copy of the header (a new block) and is rolled back
// leaves the transaction seeing the committed used-block count again: the block is past the end.
TEST_F(StorageTransactionTest, NestedRollbackOfTheOnlyHeaderCopyRestoresTheUsedBlocks) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("used.kr1", file);
    ASSERT_EQ(2u, file->fiUsedBlocks);
    TkrBlockAccess access(file, nullptr, u"", 0);
    TestTransaction t(Bm.get());
    Write(file, &t, n, 2);  // the file joins at level 0, its header is not changed there
    t.StartNested(false);
    {
        auto header = access.HeaderAccess(&t, true);
        TkrHeldBlock fresh;
        fresh.PointerSlot() = header->GetNewBlock(&t, 1, fresh.ReleaseSlot());
    }
    EXPECT_TRUE(access.ValidBlock(2, &t));
    t.Rollback();
    EXPECT_FALSE(access.ValidBlock(2, &t));
    EXPECT_EQ(2u, file->fiTransUsedBlocks);
    t.Rollback();
}

// Rolling back a counted nesting cannot undo its changes: the level is corrupted and its commit refused.
TEST_F(StorageTransactionTest, RollbackOfCountedNestingCorruptsTheLevel) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("counted.kr1", file);
    TestTransaction t(Bm.get());
    t.MarkNoMoreNested();
    t.StartNested(false);
    EXPECT_TRUE(t.Nested());
    EXPECT_EQ(1, t.TransLevel()->tlNestingCount);
    Write(file, &t, n, 5);
    t.Rollback();  // only the count goes down
    EXPECT_FALSE(t.Nested());
    EXPECT_EQ(DBIERR_KR_CORRUPTTRANS, t.CheckState());
    EXPECT_EQ(1, Bm->bmTransCorruptedCount);
    try {
        t.Commit();
        FAIL() << "no exception";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(DBIERR_KR_CORRUPTTRANS, e.GetErrorCode());
        EXPECT_EQ(
            u"The transaction was corrupt due to an earlier failure. No commit took place. You need to "
            u"rollback this transaction.",
            e.GetProcessedErrorString());
    }
    t.Rollback();
    EXPECT_TRUE(t.Finished);
    EXPECT_TRUE(BlockHasPattern(file, n, 1));
}

TEST_F(StorageTransactionTest, DeadlockedLevelsRollBackToTheMarkedOne) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("deadlock.kr1", file);
    TestTransaction t(Bm.get());
    Write(file, &t, n, 2);
    t.StartNested(false);
    TkrBaseTransactionLevel* marked = t.TransLevel();
    Write(file, &t, n, 3);
    t.StartNested(false);
    Write(file, &t, n, 4);
    marked->MarkDeadlock();
    EXPECT_EQ(DBIERR_DEADLOCK, t.CheckState());
    EXPECT_FALSE(t.RollbackDeadlockedTo(marked));
    EXPECT_EQ(0, t.TransLevel()->tlLevel);
    EXPECT_EQ(0u, t.CheckState());
    EXPECT_TRUE(BlockHasPattern(file, n, 2, &t));
    t.Commit();
    EXPECT_TRUE(BlockHasPattern(file, n, 2));
}

// A snapshot transaction keeps seeing the image it first saw; one that starts after the commit sees the
// new one.
TEST_F(StorageTransactionTest, SnapshotKeepsTheOldImage) {
    TkrBaseFile* file = nullptr;
    TestTransaction snapshot(Bm.get(), true);
    const TkrBlockNumber n = TableSeenBySnapshot("snap.kr1", file, snapshot);
    {
        TestTransaction t(Bm.get());
        Write(file, &t, n, 2);
        t.Commit();
    }
    EXPECT_TRUE(BlockHasPattern(file, n, 1, &snapshot));
    EXPECT_TRUE(BlockHasPattern(file, n, 2));
    {
        TestTransaction later(Bm.get(), true);
        EXPECT_TRUE(BlockHasPattern(file, n, 2, &later));
        later.Rollback();
    }
    TkrReadOnlyBlock* block = file->LookupBlock(n);
    ASSERT_NE(nullptr, block->SnapShotBlockHead());
    snapshot.Rollback();
}

// Pointers to the committed image held across a commit that keeps an old image for a snapshot
// transaction go on reading the image they were handed, the snapshot transaction's own as well as
// anyone else's; the old image goes with the snapshot transaction, but its memory outlives it while such a
// pointer is out.
TEST_F(StorageTransactionTest, PointersHeldAcrossASnapshotCommitKeepTheirImage) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("held.kr1", file);
    int32_t images = 0;  // old images of the file's blocks alive
    file->fiSnapshotBlockCount = &images;
    TkrHeldBlock held;
    held.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.ReleaseSlot());
    {
        TestTransaction snapshot(Bm.get(), true);
        TkrHeldBlock seen;
        seen.PointerSlot() = Bm->GetBlock(file, &snapshot, n, false, seen.ReleaseSlot());
        {
            TestTransaction t(Bm.get());
            Write(file, &t, n, 2);
            t.Commit();
        }
        EXPECT_EQ(2, images);  // block n and block 0, which carries the commit's LSN
        EXPECT_TRUE(test::HasPattern(seen.Get(), n, file->fiBlockSizeBytes, 1));
        EXPECT_TRUE(BlockHasPattern(file, n, 1, &snapshot));
        EXPECT_TRUE(BlockHasPattern(file, n, 2));
        seen.Reset();
        snapshot.Rollback();
    }
    EXPECT_EQ(0, images);
    AppendBlocks(file, 8, 3);  // new memory, where freed memory would be reused
    EXPECT_TRUE(test::HasPattern(held.Get(), n, file->fiBlockSizeBytes, 1));
    held.Reset();
    Bm->SetMaxRAM(0);
    Bm->bmRemoveExcessBlocks(true, true);
    EXPECT_EQ(0, images);
    EXPECT_TRUE(BlockHasPattern(file, n, 2));
    file->fiSnapshotBlockCount = nullptr;
}

// A block whose contents a commit dropped while a snapshot transaction keeps its old image counts as new
// again; changing it and rolling back leaves the object (and the old image) in the cache.
TEST_F(StorageTransactionTest, DiscardedBlockWithAnOldImageSurvivesARollback) {
    TkrBaseFile* file = nullptr;
    TestTransaction snapshot(Bm.get(), true);
    const TkrBlockNumber n = TableSeenBySnapshot("discard.kr1", file, snapshot);
    {
        TestTransaction t(Bm.get());
        Bm->DiscardBlock(file, n, &t);
        t.Commit();
    }
    {
        TestTransaction t(Bm.get());
        Write(file, &t, n, 5);
        t.Rollback();
    }
    EXPECT_TRUE(BlockHasPattern(file, n, 1, &snapshot));
    snapshot.Rollback();
}

// A block queued for writing by one commit and dropped by another commit before the first is flushed
// has nothing to write: both flushes go through, and the block reads as new (zeros) until it is written
// again. A change to it rolled back meanwhile leaves it queued.
TEST_F(StorageTransactionTest, QueuedBlockDroppedByALaterCommitFlushesWithoutIt) {
    TkrBaseFile* file = CreateTable("requeue.kr1");
    const TkrBlockNumber n = AppendBlocks(file, 2, 1)[0];
    const int64_t written = Bm->BlocksWritten();
    TestTransaction first(Bm.get());
    Write(file, &first, n, 2);
    EXPECT_TRUE(first.CommitInnermost([&] {
        TestTransaction second(Bm.get());
        Bm->DiscardBlock(file, n, &second);
        EXPECT_TRUE(second.CommitInnermost([&] {
            TestTransaction third(Bm.get());
            Write(file, &third, n, 4);
            third.Rollback();
        }));
    }));
    EXPECT_EQ(written + 1, Bm->BlocksWritten());  // the shared queue once: block 0, block n not at all
    TkrHeldBlock b;
    b.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, b.ReleaseSlot());
    EXPECT_EQ(0, krBlockNumberOf(b.Get()));
    b.Reset();
    {
        TestTransaction t(Bm.get());
        Write(file, &t, n, 3);
        t.Commit();
    }
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("requeue.kr1", file));
    EXPECT_TRUE(BlockHasPattern(file, n, 3));
    EXPECT_TRUE(BlockHasPattern(file, n + 1, 1));
}

// A file whose block reads fail while Fail is set, and whose preparation for a flush fails while
// FailPrepare is set.
class FailingReadFile : public TkrPositionalPosixFile {
  public:
    void ReadBlock(TkrReadOnlyBlock* aBlock) override {
        if (Fail.load()) throw EkrBasePosixFileException(DBIERR_READERR);
        TkrPositionalPosixFile::ReadBlock(aBlock);
    }
    void PrepareFlushFile() override {
        if (FailPrepare) throw EkrBasePosixFileException(DBIERR_WRITEERR);
        TkrPositionalPosixFile::PrepareFlushFile();
    }
    std::atomic<bool> Fail{false};
    bool FailPrepare = false;
};

class CommitFaultTest : public StorageTransactionTest {
  protected:
    // Opens an existing table through a FailingReadFile.
    FailingReadFile* OpenFailing(const char* aName) {
        auto owned = std::make_unique<FailingReadFile>();
        FailingReadFile* file = owned.get();
        file->fiName = Folder / aName;
        file->fiPath = Folder.Path() / "";
        file->fiBufMgr = Bm.get();
        file->OpenFile(omReadWrite, smShared, false, false);
        Files.push_back(std::move(owned));
        TkrHeldBlock header;
        bool readOnly = false;
        EXPECT_EQ(
            0u, Bm->AddFile(file, nullptr, {}, false, header.ReleaseSlot(), header.PointerSlot(), readOnly));
        return file;
    }
    // Drops the committed images that nobody holds.
    void DropCommittedImages() {
        const int32_t maxRAM = Bm->MaxRAM();
        Bm->SetMaxRAM(0);
        Bm->bmRemoveExcessBlocks(true, true);
        Bm->SetMaxRAM(maxRAM);
    }
};

// A commit that cannot load an old image a snapshot transaction needs fails before it commits anything:
// no block of it reaches the cache or, with the next commit, the file.
TEST_F(CommitFaultTest, ReadErrorForASnapshotImageCommitsNothing) {
    TkrBaseFile* table = CreateTable("half.kr1");
    const auto numbers = AppendBlocks(table, 3, 1);
    CloseTable(table);
    FailingReadFile* file = OpenFailing("half.kr1");
    TestTransaction snapshot(Bm.get(), true);
    EXPECT_TRUE(BlockHasPattern(file, numbers[2], 1, &snapshot));  // links the file to the snapshot
    {
        TestTransaction t(Bm.get());
        for (TkrBlockNumber n : numbers) Write(file, &t, n, 2);
        DropCommittedImages();
        EXPECT_TRUE(BlockHasPattern(file, numbers[0], 1));  // the first block's image is there again
        file->Fail = true;
        test::ExpectRaises(DBIERR_READERR, u"", [&] { t.Commit(); });
        file->Fail = false;
        EXPECT_FALSE(krFatalException.load());
        for (TkrBlockNumber n : numbers) EXPECT_TRUE(BlockHasPattern(file, n, 1)) << n;
        for (TkrBlockNumber n : numbers) EXPECT_TRUE(BlockHasPattern(file, n, 2, &t)) << n;
        t.Rollback();
    }
    AppendBlocks(file, 1, 3);  // the next commit of the file
    snapshot.Rollback();
    CloseTable(file);
    TkrBaseFile* reopened = nullptr;
    ASSERT_EQ(0u, OpenTable("half.kr1", reopened));
    for (TkrBlockNumber n : numbers) EXPECT_TRUE(BlockHasPattern(reopened, n, 1)) << n;
}

// Snapshot transactions that first touch the file while commits run see each commit whole: both blocks
// of one commit, never one before and one after it.
TEST_F(CommitFaultTest, SnapshotNeverSeesHalfACommit) {
    TkrBaseFile* file = CreateTable("whole.kr1");
    const auto numbers = AppendBlocks(file, 2, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> rounds{0};
    std::thread reader([&] {
        krSetThreadDeadline(0, true);
        while (!stop.load()) {
            TestTransaction snapshot(Bm.get(), true);
            TkrHeldBlock a;
            TkrHeldBlock b;
            a.PointerSlot() = Bm->GetBlock(file, &snapshot, numbers[0], false, a.ReleaseSlot());
            b.PointerSlot() = Bm->GetBlock(file, &snapshot, numbers[1], false, b.ReleaseSlot());
            if (static_cast<uint8_t>(a.Bytes()[16] + numbers[1] - numbers[0]) != b.Bytes()[16]) ++torn;
            a.Reset();
            b.Reset();
            snapshot.Rollback();
            ++rounds;
        }
    });
    // Commits go on until the reader has read while they ran (a loaded machine may start it late).
    for (uint32_t seed = 2; seed < 300 || (rounds.load() < 3 && seed < 100000); ++seed) {
        TestTransaction t(Bm.get());
        for (TkrBlockNumber n : numbers) Write(file, &t, n, seed);
        DropCommittedImages();  // the commit must load the images the snapshot transactions need
        t.Commit();
    }
    stop = true;
    reader.join();
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(0, torn.load());
}

// Readers that hold the committed image while commits replace it keep reading one whole image.
TEST_F(CommitFaultTest, HeldImagesAreNeverOverwrittenByACommit) {
    TkrBaseFile* file = CreateTable("torn.kr1");
    const TkrBlockNumber n = AppendBlocks(file, 1, 1)[0];
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        krSetThreadDeadline(0, true);
        while (!stop.load()) {
            TkrHeldBlock held;
            held.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.ReleaseSlot());
            const uint8_t first = held.Bytes()[16];
            for (int i = 0; i < 20; ++i) {
                const uint32_t seed = first == test::PatternByte(n, 16, 1) ? 1 : 2;
                if (!test::HasPattern(held.Get(), n, file->fiBlockSizeBytes, seed)) {
                    ++torn;
                    break;
                }
            }
        }
    });
    for (uint32_t i = 0; i < 400; ++i) {
        TestTransaction t(Bm.get());
        Write(file, &t, n, 1 + i % 2);
        t.Commit();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(0, torn.load());
}

// A commit whose file cannot be prepared for the flush is rolled back in the cache although readers hold
// the images it replaced: the blocks, the header and the used-block count are as before, and the readers'
// pointers still read what they were handed.
TEST_F(CommitFaultTest, FailedCommitRollsBackUnderHeldPointers) {
    TkrBaseFile* table = CreateTable("back.kr1");
    const TkrBlockNumber n = AppendBlocks(table, 2, 1)[0];
    CloseTable(table);
    FailingReadFile* file = OpenFailing("back.kr1");
    file->FailPrepare = true;
    TkrHeldBlock header;
    header.PointerSlot() = Bm->GetBlock(file, nullptr, 0, false, header.ReleaseSlot());
    TkrHeldBlock held;
    held.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, held.ReleaseSlot());
    {
        TestTransaction t(Bm.get());
        Write(file, &t, n, 2);
        TkrBlockAccess access(file, nullptr, u"", 0);
        {
            auto headerAccess = access.HeaderAccess(&t, true);
            TkrHeldBlock fresh;
            fresh.PointerSlot() =
                headerAccess->GetNewBlock(&t, 1, fresh.ReleaseSlot());  // the file must grow
        }
        test::ExpectRaises(DBIERR_WRITEERR, u"", [&] { t.Commit(); });
        t.Rollback();
    }
    EXPECT_FALSE(krFatalException.load());
    EXPECT_EQ(3u, file->fiUsedBlocks);
    EXPECT_TRUE(BlockHasPattern(file, n, 1));
    EXPECT_TRUE(test::HasPattern(held.Get(), n, file->fiBlockSizeBytes, 1));
    TkrHeldBlock again;
    again.PointerSlot() = Bm->GetBlock(file, nullptr, 0, false, again.ReleaseSlot());
    EXPECT_EQ(3u, krGetU32(again.Get(), krhdr::UsedBlocks));
    EXPECT_EQ(3u, krGetU32(header.Get(), krhdr::UsedBlocks));
    file->FailPrepare = false;
    header.Reset();
    held.Reset();
    again.Reset();
    AppendBlocks(file, 1, 4);
    CloseTable(file);
    TkrBaseFile* reopened = nullptr;
    ASSERT_EQ(0u, OpenTable("back.kr1", reopened));
    EXPECT_EQ(4u, reopened->fiUsedBlocks);
    EXPECT_TRUE(BlockHasPattern(reopened, n, 1));
}

TEST_F(StorageTransactionTest, SnapshotIdsReuseTheLowestFreeOne) {
    std::vector<std::unique_ptr<TestTransaction>> snapshots;
    for (int i = 0; i < 2; ++i) snapshots.push_back(std::make_unique<TestTransaction>(Bm.get(), true));
    EXPECT_EQ(0, snapshots[0]->btSnapshotID);
    EXPECT_EQ(1, snapshots[1]->btSnapshotID);
    snapshots[0].reset();
    snapshots[0] = std::make_unique<TestTransaction>(Bm.get(), true);
    EXPECT_EQ(0, snapshots[0]->btSnapshotID);
    for (int i = 2; i < 8; ++i) snapshots.push_back(std::make_unique<TestTransaction>(Bm.get(), true));
    EXPECT_EQ(1u, Bm->bmSnapShotFlags.size());
    snapshots.push_back(std::make_unique<TestTransaction>(Bm.get(), true));
    EXPECT_EQ(8, snapshots.back()->btSnapshotID);
    EXPECT_EQ(2u, Bm->bmSnapShotFlags.size());
    snapshots.back().reset();
    EXPECT_EQ(1u, Bm->bmSnapShotFlags.size());  // no trailing zero byte
}

// A commit that touches A and B while a snapshot transaction has seen only A links the snapshot to B
// first, so that it sees B as it was before the commit too.
TEST_F(StorageTransactionTest, CommitAcrossFilesKeepsSnapshotsConsistent) {
    TkrBaseFile* a = CreateTable("a.kr1");
    TkrBaseFile* b = CreateTable("b.kr1");
    const TkrBlockNumber na = AppendBlocks(a, 1, 1)[0];
    const TkrBlockNumber nb = AppendBlocks(b, 1, 1)[0];
    TestTransaction snapshot(Bm.get(), true);
    EXPECT_TRUE(BlockHasPattern(a, na, 1, &snapshot));
    EXPECT_FALSE(krSnapShotBit(b->fiSnapShotFlags, snapshot.btSnapshotID));
    {
        TestTransaction t(Bm.get());
        Write(a, &t, na, 2);
        Write(b, &t, nb, 2);
        t.Commit();
    }
    EXPECT_TRUE(krSnapShotBit(b->fiSnapShotFlags, snapshot.btSnapshotID));
    EXPECT_TRUE(BlockHasPattern(b, nb, 1, &snapshot));
    EXPECT_TRUE(BlockHasPattern(a, na, 1, &snapshot));
    EXPECT_TRUE(BlockHasPattern(b, nb, 2));
    snapshot.Rollback();
}

// Records the order of the journal's steps against the blocks written to the table files.
class RecordingJournal : public TkrBaseJournalEngine {
  public:
    struct Record {
        int64_t writtenAtFinalize = -1;
        int64_t writtenAtEnd = -1;
        bool kept = false;
        int added = 0;
    };
    RecordingJournal(TkrBufferManager* aBm, Record& aRecord)
        : TkrBaseJournalEngine(u"test.n$2"), fBm(aBm), fRecord(aRecord) {}
    ~RecordingJournal() override {
        fRecord.writtenAtEnd = fBm->BlocksWritten();
        fRecord.kept = KeptForRecovery();
    }
    void PrepareJournal() override {}
    void AddBlock(TkrBaseTransaction*, TkrReadOnlyBlock*) override { ++fRecord.added; }
    void FinalizeJournal() override { fRecord.writtenAtFinalize = fBm->BlocksWritten(); }

  private:
    TkrBufferManager* fBm;
    Record& fRecord;
};

TEST_F(StorageTransactionTest, FailSafeCommitJournalsBeforeWritingAndEndsAfter) {
    TkrBaseFile* file = CreateTable("journal.kr1");
    const auto numbers = AppendBlocks(file, 3, 1);
    RecordingJournal::Record record;
    const int64_t before = Bm->BlocksWritten();
    {
        TestTransaction t(Bm.get());
        t.SetJournal(std::make_unique<RecordingJournal>(Bm.get(), record));
        for (TkrBlockNumber n : numbers) Write(file, &t, n, 4);
        t.Commit();
    }
    EXPECT_EQ(4, record.added);  // the three blocks and block 0, which carries the commit's LSN
    EXPECT_EQ(before, record.writtenAtFinalize);
    EXPECT_EQ(before + 4, record.writtenAtEnd);  // three blocks and block 0
    EXPECT_FALSE(record.kept);
}

// A flush that fails after the journal was finalized suspends the engine (15443) and keeps the journal
// for the recovery at the next start.
TEST_F(StorageTransactionTest, FailedFlushSuspendsEngineAndKeepsJournal) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("broken.kr1", file);
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("broken.kr1", file, omReadOnly));
    RecordingJournal::Record record;
    {
        TestTransaction t(Bm.get());
        t.SetJournal(std::make_unique<RecordingJournal>(Bm.get(), record));
        Write(file, &t, n, 4);
        EXPECT_THROW(t.Commit(), EkrBaseFileException);
        EXPECT_TRUE(krFatalException.load());
        EXPECT_TRUE(record.kept);
        // Every later commit is refused before anything is written.
        TestTransaction next(Bm.get());
        Write(file, &next, n, 5);
        try {
            next.Commit();
            FAIL() << "no exception";
        } catch (const EkrServerException& e) {
            EXPECT_EQ(DBIERR_KR_CORRUPTTRANS, e.GetErrorCode());
            EXPECT_EQ(krFatalErrorSuspendedText, e.GetErrorString());
            EXPECT_EQ(u"KorvidDB: " + std::u16string(krFatalErrorSuspendedText) + u" [$3C53/15443]",
                      e.Message());
        }
        next.Rollback();
        t.Rollback();
    }
}

TEST_F(StorageTransactionTest, CommitStampsItsLSNIntoBlockZero) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("lsn.kr1", file);
    TkrLSN lsn = 0;
    {
        TestTransaction t(Bm.get());
        lsn = t.LSN();
        Write(file, &t, n, 2);
        t.Commit();
    }
    TkrHeldBlock header;
    header.PointerSlot() = Bm->GetBlock(file, nullptr, 0, false, header.ReleaseSlot());
    EXPECT_EQ(lsn, krBlockLSN(header.Get()));
    TkrHeldBlock block;
    block.PointerSlot() = Bm->GetBlock(file, nullptr, n, false, block.ReleaseSlot());
    EXPECT_EQ(lsn, krBlockLSN(block.Get()));
    header.Reset();
    block.Reset();
    CloseTable(file);
    // A fresh cache that opens the file never hands out a lower LSN.
    for (auto& f : Files) Bm->RemoveFile(f.get());
    Files.clear();
    Bm = std::make_unique<TkrBufferManager>(Folder.Path());
    ASSERT_EQ(0u, OpenTable("lsn.kr1", file));
    EXPECT_EQ(lsn, Bm->CurrentLSN());
    EXPECT_EQ(lsn + 1, Bm->NextLSN());
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// A transaction that touches nothing takes its LSN, rolls back and goes without the buffer-manager lock:
// it never waits behind a thread that holds the lock, and its rollback is still counted.
TEST_F(StorageTransactionTest, ATransactionThatTouchesNothingDoesNotWaitForTheLock) {
    const int64_t rollbacks = Bm->bmTransRollbackCount.Load();
    const TkrLSN before = Bm->CurrentLSN();
    std::atomic<bool> done{false};
    Bm->Lock();
    std::thread other([&] {
        auto t = std::make_unique<TestTransaction>(Bm.get());
        t->Rollback();
        EXPECT_TRUE(t->Finished);
        t.reset();
        done = true;
    });
    for (int i = 0; i < 10000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool withoutTheLock = done;
    Bm->Unlock();
    other.join();
    EXPECT_TRUE(withoutTheLock);
    EXPECT_EQ(Bm->bmTransRollbackCount.Load(), rollbacks + 1);
    EXPECT_GT(Bm->CurrentLSN(), before);
}

// Rollbacks are counted by each thread in a slot of its own: with more threads at once than there are
// slots, and with threads that end and hand their slots to later ones, the count stays exact, and a
// reader meanwhile never sees it go back.
TEST_F(StorageTransactionTest, RollbacksOfManyThreadsAreCountedExactly) {
    const int64_t before = Bm->bmTransRollbackCount.Load();
    constexpr int kRollbacks = 20;
    auto rollBack = [this] {
        for (int i = 0; i < kRollbacks; ++i) {
            auto t = std::make_unique<TestTransaction>(Bm.get());
            t->Rollback();
        }
    };
    std::atomic<bool> running{true};
    bool neverBack = true;
    std::thread reader([&] {
        int64_t last = before;
        while (running) {
            const int64_t now = Bm->bmTransRollbackCount.Load();
            neverBack = neverBack && now >= last;
            last = now;
        }
    });
    // All alive at once, past the slots: the last ones share the common count.
    constexpr int kAtOnce = TkrThreadSlotCount::kSlots + 16;
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i)
        threads.emplace_back([&] {
            rollBack();
            ++arrived;
            while (arrived < kAtOnce) std::this_thread::yield();
        });
    for (std::thread& t : threads) t.join();
    // Then waves of threads that take the slots the first ones left.
    constexpr int kWaves = 3;
    constexpr int kPerWave = 10;
    for (int w = 0; w < kWaves; ++w) {
        threads.clear();
        for (int i = 0; i < kPerWave; ++i) threads.emplace_back(rollBack);
        for (std::thread& t : threads) t.join();
    }
    running = false;
    reader.join();
    EXPECT_TRUE(neverBack);
    EXPECT_EQ(Bm->bmTransRollbackCount.Load(), before + int64_t{kAtOnce + kWaves * kPerWave} * kRollbacks);
}

// A restart after a rollback that had nothing to take back keeps the LSN while it is still the latest one
// taken; a later LSN taken meanwhile, a commit, or a level started again without a restart (it may stamp
// the LSN) each make the restart take a new one, so no two commits ever share an LSN.
TEST_F(StorageTransactionTest, ARestartKeepsOnlyAnLSNThatNothingCarries) {
    TkrBaseFile* file = nullptr;
    const TkrBlockNumber n = TableWithOneBlock("restart.kr1", file);
    enum class Before { nothing, otherLSN, commit, levelThenWriteAndCommit };
    for (const Before before :
         {Before::nothing, Before::otherLSN, Before::commit, Before::levelThenWriteAndCommit}) {
        SCOPED_TRACE(static_cast<int>(before));
        TestTransaction t(Bm.get());
        const TkrLSN first = t.LSN();
        if (before == Before::commit) {
            t.Commit();
        } else {
            t.Rollback();
        }
        ASSERT_TRUE(t.Finished);
        if (before == Before::otherLSN) Bm->NextLSN();
        if (before == Before::levelThenWriteAndCommit) {
            t.StartNested(false);
            Write(file, &t, n, 3);
            t.Commit();
            ASSERT_TRUE(t.Finished);
            TkrHeldBlock header;
            header.PointerSlot() = Bm->GetBlock(file, nullptr, 0, false, header.ReleaseSlot());
            ASSERT_EQ(first, krBlockLSN(header.Get()));
        }
        const TkrLSN latest = Bm->CurrentLSN();
        ASSERT_TRUE(t.Restart());
        if (before == Before::nothing) {
            EXPECT_EQ(first, t.LSN());
            EXPECT_EQ(latest, Bm->CurrentLSN());
        } else {
            EXPECT_EQ(latest + 1, t.LSN());
        }
        t.Rollback();
    }
    CloseTable(file);
}

// A transaction of many blocks (whose map is emptied at once by its commit and by its rollback) ends with
// none of them, restarts, changes them again and finds its own copies, and its rollback leaves the
// committed images; a nested level's rollback in between takes back its own blocks alone.
TEST_F(StorageTransactionTest, ManyBlocksLeaveTheTransactionWhole) {
    TkrBaseFile* file = CreateTable("many.kr1");
    const std::vector<TkrBlockNumber> blocks = AppendBlocks(file, 600, 1);
    TestTransaction t(Bm.get());
    for (TkrBlockNumber n : blocks) Write(file, &t, n, 2);
    ASSERT_TRUE(t.btBlockMap.RefillPays());
    t.Commit();
    ASSERT_TRUE(t.Finished);
    EXPECT_EQ(0u, t.btBlockMap.Count());
    for (TkrBlockNumber n : blocks) ASSERT_EQ(nullptr, file->LookupBlock(n)->Trans()) << n;
    ASSERT_TRUE(t.Restart());
    for (TkrBlockNumber n : blocks) Write(file, &t, n, 3);
    t.StartNested(false);
    for (size_t i = 0; i < blocks.size(); i += 2) Write(file, &t, blocks[i], 4);
    t.Rollback();  // the nested level
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_TRUE(BlockHasPattern(file, blocks[i], 3, &t)) << i;
        ASSERT_EQ(&t, file->LookupBlock(blocks[i])->Trans()) << i;
    }
    t.Rollback();
    ASSERT_TRUE(t.Finished);
    EXPECT_EQ(0u, t.btBlockMap.Count());
    for (TkrBlockNumber n : blocks) {
        ASSERT_TRUE(BlockHasPattern(file, n, 2)) << n;
        ASSERT_EQ(nullptr, file->LookupBlock(n)->Trans()) << n;
    }
    ASSERT_TRUE(t.Restart());
    Write(file, &t, blocks[0], 5);
    EXPECT_EQ(1u, t.btBlockMap.Count());
    t.Commit();
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("many.kr1", file));
    EXPECT_TRUE(BlockHasPattern(file, blocks[0], 5));
    EXPECT_TRUE(BlockHasPattern(file, blocks[1], 2));
}

// LSNs taken by threads at once are all different and none is below what a file header raised the
// counter to.
TEST_F(StorageTransactionTest, ConcurrentTransactionsTakeDistinctLSNs) {
    Bm->SetNextLSN(Bm->CurrentLSN() + 1000);
    const TkrLSN floor = Bm->CurrentLSN();
    Bm->SetNextLSN(floor - 10);
    EXPECT_EQ(Bm->CurrentLSN(), floor) << "never lowered";
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<TkrLSN>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k) taken[i].push_back(Bm->NextLSN());
        });
    for (std::thread& t : threads) t.join();
    std::set<TkrLSN> all;
    for (const auto& list : taken) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), floor + 1);
    EXPECT_EQ(*all.rbegin(), floor + kThreads * kEach);
}

}  // namespace
}  // namespace kr
