#include "engine/storage/cached_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/record_test_support.h"

namespace kr::test {
namespace {

// Keeps the heap's anchor in an 8-byte header section of block 0 and counts the blocks that come and go.
class TestHeaderHandler : public TkrHeapHeaderHandler {
  public:
    explicit TestHeaderHandler(uint16_t aSection) : fSection(aSection) {}
    void BlockAdded(TkrBaseTransaction*, TkrBaseFileHeaderAccess&, uint8_t*) override { ++Added; }
    void BlockRemoved(TkrBaseTransaction*, TkrBaseFileHeaderAccess&, uint8_t*) override { ++Removed; }
    uint32_t GetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader) override {
        return krGetU32(aHeader.Header, fSection);
    }
    void SetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader, uint32_t aBlockNumber) override {
        krPutU32(aHeader.Header, fSection, aBlockNumber);
    }
    int Added = 0;
    int Removed = 0;

  private:
    uint16_t fSection;
};

class CachedHeapTest : public RecordFileFixture {
  protected:
    CachedHeapTest() {
        File = CreateTable("h.kr1");
        Data = Access(File);
        Committed([&](TkrBaseTransaction* t) {
            Section = Data->HeaderAccess(t, true)->RegisterHeaderSection("HeapTest", 8, true, false);
        });
        auto handler = std::make_unique<TestHeaderHandler>(Section);
        Handler = handler.get();
        Heap = std::make_unique<TkrCachedHeapEngine>(nullptr, Data, std::move(handler));
    }
    uint32_t Anchor() { return krGetU32(Data->HeaderAccess(nullptr, false)->Header, Section); }
    int64_t Alloc(TkrBaseTransaction* aTrans, uint32_t aSize, uint8_t aFill) {
        std::vector<uint8_t> bytes(aSize, aFill);
        const TkrHeapPiece piece{bytes.data(), aSize};
        return Heap->AllocSegment(aTrans, {&piece, 1});
    }
    std::vector<uint8_t> Read(TkrBaseTransaction* aTrans, int64_t aRef) {
        TkrHeldBlock held;
        uint16_t size = 0;
        const uint8_t* data = Heap->GetSegment(aTrans, aRef, false, size, held);
        return std::vector<uint8_t>(data, data + size);
    }
    void Free(TkrBaseTransaction* aTrans, int64_t aRef) {
        TkrHeldBlock held;
        uint16_t size = 0;
        Heap->GetSegment(aTrans, aRef, true, size, held);
        Heap->BlockHeapEngine().FreeSegment(held.Bytes(), krHeapRefSegment(aRef));
    }
    uint16_t Max() const { return Heap->BlockHeapEngine().MaxSegmentSize(); }

    TkrBaseFile* File = nullptr;
    TkrBlockAccess* Data = nullptr;
    uint16_t Section = 0;
    TestHeaderHandler* Handler = nullptr;
    std::unique_ptr<TkrCachedHeapEngine> Heap;
};

TEST_F(CachedHeapTest, FirstAllocationMakesADataBlockAndTheManagementChain) {
    EXPECT_EQ(4060, Max());
    EXPECT_EQ(678, Heap->MaxEntries());
    int64_t ref = 0;
    Committed([&](TkrBaseTransaction* t) { ref = Alloc(t, 100, 0xAB); });
    EXPECT_EQ(1, Handler->Added);
    const TkrBlockNumber data = krHeapRefBlock(ref);
    EXPECT_EQ(1u, krHeapRefSegment(ref));
    const uint32_t management = Anchor();
    ASSERT_NE(0u, management);
    const std::vector<uint8_t> block = BlockBytes(File, management);
    EXPECT_EQ(0, std::memcmp(block.data(), "KRHM", 4));
    EXPECT_EQ(0u, krGetU32(block.data(), 16));
    EXPECT_EQ(1, krGetU16(block.data(), 20));
    EXPECT_EQ(data, krGetU32(block.data(), 22));
    // The free chunk less the chunk of 104 bytes and the directory entry of 2.
    EXPECT_EQ(Max() - 106, krGetU16(block.data(), 26));
    EXPECT_EQ(std::vector<uint8_t>(100, 0xAB), Read(nullptr, ref));
    EXPECT_EQ(0, std::memcmp(BlockBytes(File, data).data(), "KRHD", 4));
}

TEST_F(CachedHeapTest, SizesAroundTheLargestSegment) {
    TestTransaction t(Bm.get());
    const int64_t full = Alloc(&t, Max(), 1);
    ASSERT_NE(0, full);
    EXPECT_EQ(-1, Heap->RecordedFreeSpace(&t, krHeapRefBlock(full)));  // less than 40 bytes free
    EXPECT_EQ(0, Alloc(&t, Max() + 1, 2));
    std::vector<uint8_t> bytes(Max() + 500, 3);
    const TkrHeapPiece piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
    uint16_t size = 0;
    const int64_t part = Heap->AllocSegmentEx(&t, {&piece, 1}, 20, size, 4, 8, false);
    ASSERT_NE(0, part);
    EXPECT_EQ(4 + 8 * ((Max() - 4) / 8), size);
    EXPECT_NE(krHeapRefBlock(full), krHeapRefBlock(part));
    // A block with less room than wanted (but within one block) and at least the minimum gives a partial
    // segment.
    const int64_t small = Alloc(&t, 1000, 4);
    const int32_t room = Heap->RecordedFreeSpace(&t, krHeapRefBlock(small));
    ASSERT_GT(room, 100);
    const TkrHeapPiece within{bytes.data(), 3500};
    const int64_t partial = Heap->AllocSegmentEx(&t, {&within, 1}, 20, size, 4, 8, false);
    EXPECT_EQ(krHeapRefBlock(small), krHeapRefBlock(partial));
    EXPECT_EQ(4 + 8 * ((room - 4) / 8), size);
    // With no split allowed the same request takes a new block.
    const int64_t whole = Heap->AllocSegmentEx(&t, {&within, 1}, 20, size, 4, 8, true);
    EXPECT_EQ(3500, size);
    EXPECT_NE(krHeapRefBlock(small), krHeapRefBlock(whole));
    t.Commit();
}

TEST_F(CachedHeapTest, EmptiedBlocksAndTrailingManagementBlocksGoBack) {
    TestTransaction t(Bm.get());
    auto entries = [&](TkrBlockNumber aManagement) {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(File, &t, aManagement, false, block.ReleaseSlot());
        return krGetU16(block.Get(), 20);
    };
    // Segments that leave about 100 bytes free: every one takes a block of its own, each recorded.
    std::vector<int64_t> refs;
    for (int i = 0; i < 680; ++i) refs.push_back(Alloc(&t, static_cast<uint32_t>(Max() - 100), uint8_t(i)));
    const std::vector<TkrBlockNumber> chain = Heap->ManagementBlocks(&t);
    ASSERT_EQ(2u, chain.size());
    EXPECT_EQ(chain[0], krGetU32(Data->HeaderAccess(&t, false)->Header, Section));
    EXPECT_EQ(678, entries(chain[0]));
    EXPECT_EQ(2, entries(chain[1]));
    // Freeing a block recorded in the first management block makes that one the first non-full block.
    Free(&t, refs[5]);
    EXPECT_EQ(1, Handler->Removed);
    ExpectRaises(DBIERR_KR_BADHEAPBLOCK, {}, [&] { Read(&t, refs[5]); });  // now a "DEAD" block
    const int64_t again = Alloc(&t, static_cast<uint32_t>(Max() - 100), 0xEE);
    EXPECT_EQ(678, entries(chain[0]));
    EXPECT_EQ(2, entries(chain[1]));
    // Emptying the blocks of the last management block frees it and shortens the chain.
    Free(&t, refs[678]);
    Free(&t, refs[679]);
    EXPECT_EQ(std::vector<TkrBlockNumber>{chain[0]}, Heap->ManagementBlocks(&t));
    TkrHeldBlock first;
    first.PointerSlot() = Bm->GetBlock(File, &t, chain[0], false, first.ReleaseSlot());
    EXPECT_EQ(0u, krGetU32(first.Get(), 16));
    first.Reset();
    for (size_t i = 0; i < 678; ++i)
        if (i != 5) Free(&t, refs[i]);
    Free(&t, again);
    EXPECT_TRUE(Heap->ManagementBlocks(&t).empty());
    EXPECT_EQ(681, Handler->Removed);
    t.Commit();
    EXPECT_EQ(0u, Anchor());
}

// A block that fills up leaves its management block; when that was the last entry, the emptied
// management block stays (committed so, and read again by a new engine) for the next block that comes, and
// goes back with the last data block.
TEST_F(CachedHeapTest, AnEmptiedManagementBlockStaysUntilADataBlockGoes) {
    std::vector<int64_t> refs;
    TkrBlockNumber management = 0;
    Committed([&](TkrBaseTransaction* t) {
        refs.push_back(Alloc(t, static_cast<uint32_t>(Max() - 100), 1));
        ASSERT_EQ(1u, Heap->ManagementBlocks(t).size());
        management = Heap->ManagementBlocks(t)[0];
        refs.push_back(Alloc(t, 70, 2));  // fills the block: its entry goes
        EXPECT_EQ(krHeapRefBlock(refs[0]), krHeapRefBlock(refs[1]));
        EXPECT_EQ(std::vector<TkrBlockNumber>{management}, Heap->ManagementBlocks(t));
    });
    auto handler = std::make_unique<TestHeaderHandler>(Section);
    Handler = handler.get();
    Heap = std::make_unique<TkrCachedHeapEngine>(nullptr, Data, std::move(handler));
    TestTransaction t(Bm.get());
    EXPECT_EQ(std::vector<TkrBlockNumber>{management}, Heap->ManagementBlocks(&t));
    refs.push_back(Alloc(&t, 300, 3));  // a new block, recorded in the kept management block
    EXPECT_NE(krHeapRefBlock(refs[0]), krHeapRefBlock(refs[2]));
    EXPECT_EQ(std::vector<TkrBlockNumber>{management}, Heap->ManagementBlocks(&t));
    EXPECT_EQ(std::vector<uint8_t>(70, 2), Read(&t, refs[1]));
    for (const int64_t ref : refs) Free(&t, ref);
    EXPECT_TRUE(Heap->ManagementBlocks(&t).empty());
    EXPECT_EQ(2, Handler->Removed);
    t.Commit();
    EXPECT_EQ(0u, Anchor());
}

TEST_F(CachedHeapTest, RollbackDropsTheTablesAndTheFileRestoresThem) {
    int64_t kept = 0;
    Committed([&](TkrBaseTransaction* t) { kept = Alloc(t, 200, 1); });
    {
        TestTransaction t(Bm.get());
        for (int i = 0; i < 5; ++i) Alloc(&t, 3900, 2);
        EXPECT_EQ(5u + 1, static_cast<uint32_t>(Handler->Added));
        Heap->Rollback(&t);
        t.Rollback();
    }
    TestTransaction t(Bm.get());
    // The block of the committed segment is again the best one: a small segment joins it.
    const int64_t next = Alloc(&t, 100, 3);
    EXPECT_EQ(krHeapRefBlock(kept), krHeapRefBlock(next));
    EXPECT_EQ(1u, Heap->ManagementBlocks(&t).size());
    t.Commit();
}

TEST_F(CachedHeapTest, ResizingMovesToAnotherBlockKeepingUnwrittenBytes) {
    TestTransaction t(Bm.get());
    const int64_t a = Alloc(&t, 2000, 0x11);
    Alloc(&t, 1900, 0x22);  // the rest of the block
    TkrHeldBlock held;
    uint16_t size = 0;
    Heap->GetSegment(&t, a, true, size, held);
    const std::vector<uint8_t> tail(1000, 0x33);
    const TkrHeapPiece pieces[2] = {{nullptr, 2000}, {tail.data(), 1000}};
    const int64_t moved =
        Heap->ReAllocSegmentEx(&t, held.Bytes(), krHeapRefSegment(a), pieces, 3000, size, 0, 1, true);
    held.Reset();
    ASSERT_NE(krHeapRefBlock(a), krHeapRefBlock(moved));
    EXPECT_EQ(3000, size);
    const std::vector<uint8_t> bytes = Read(&t, moved);
    ASSERT_EQ(3000u, bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(2000, 0x11), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2000));
    EXPECT_EQ(tail, std::vector<uint8_t>(bytes.begin() + 2000, bytes.end()));
    ExpectRaises(DBIERR_KR_SEGMENTDELETED, {}, [&] { Read(&t, a); });
    t.Commit();
}

TEST_F(CachedHeapTest, ReferencesToOtherBlocksAreRefused) {
    int64_t ref = 0;
    Committed([&](TkrBaseTransaction* t) { ref = Alloc(t, 100, 1); });
    ExpectRaises(DBIERR_KR_BADHEAPBLOCK, {}, [&] { Read(nullptr, krMakeHeapRef(Anchor(), 1)); });
    ExpectRaises(DBIERR_KR_BADBLOCKNR, {}, [&] { Read(nullptr, krMakeHeapRef(500, 1)); });
    ExpectRaises(DBIERR_KR_INVALIDSEGNR, {}, [&] { Read(nullptr, ref + 1); });
}

// Against a model read back entry by entry: every allocation goes to the recorded block with the most room
// (ties: the higher number) when that room suffices, else to a new block, through a long run of segments
// coming and going in many blocks; a heap that reads the committed chain afresh makes the same choice.
TEST_F(CachedHeapTest, AllocationsTakeTheBlockWithMostRoom) {
    std::set<TkrBlockNumber> seen;
    struct Choice {
        int32_t Room = -1;
        TkrBlockNumber Block = 0;
        std::set<TkrBlockNumber> Recorded;
    };
    auto best = [&](TkrBaseTransaction* aTrans) {
        Choice c;
        for (const TkrBlockNumber b : seen) {
            const int32_t room = Heap->RecordedFreeSpace(aTrans, b);
            if (room >= 0) c.Recorded.insert(b);
            if (room >= 0 && (room > c.Room || (room == c.Room && b > c.Block))) {
                c.Room = room;
                c.Block = b;
            }
        }
        return c;
    };
    auto allocChecked = [&](TkrBaseTransaction* aTrans, uint32_t aSize) {
        const Choice expected = best(aTrans);
        const int64_t ref = Alloc(aTrans, aSize, 5);
        EXPECT_NE(0, ref);
        const TkrBlockNumber got = krHeapRefBlock(ref);
        if (expected.Room >= static_cast<int32_t>(aSize))
            EXPECT_EQ(expected.Block, got) << "size " << aSize << ", room " << expected.Room;
        else
            EXPECT_EQ(0u, expected.Recorded.count(got)) << "size " << aSize << " wants a new block";
        seen.insert(got);
        return ref;
    };
    std::mt19937 rng(11);
    std::vector<int64_t> live;
    {
        TestTransaction t(Bm.get());
        for (int step = 0; step < 3000 && !HasFailure(); ++step) {
            if (!live.empty() && rng() % 5 < 2) {
                const size_t at = rng() % live.size();
                Free(&t, live[at]);
                live[at] = live.back();
                live.pop_back();
            } else {
                live.push_back(allocChecked(&t, 40 + rng() % 1800));
            }
        }
        t.Commit();
    }
    ASSERT_GT(seen.size(), 100u);
    TestTransaction t(Bm.get());
    const Choice before = best(&t);
    ASSERT_GE(before.Room, 40);
    Heap = std::make_unique<TkrCachedHeapEngine>(nullptr, Data, std::make_unique<TestHeaderHandler>(Section));
    EXPECT_EQ(before.Block, krHeapRefBlock(Alloc(&t, 40, 6)));
    t.Commit();
}

}  // namespace
}  // namespace kr::test
