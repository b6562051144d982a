/*
 * Runs the non-fragmenting block heap engine over a plain byte buffer, without a file or cache,
 * and compares its answers with the block's raw words, with known fill bytes or with a model. Each
 * test formats a block through Make, allocates and fills segments with Alloc and checks them with
 * Holds, so a segment is known by number, size and one repeated byte. The engine reports changes
 * to the fixture's Log, and the bytes behind the usable size show whether a write left the block.
 * VerifyBlock checks the block's invariants after the larger rearrangements.
 */
#include "engine/storage/block_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/cache_test_support.h"
#include "engine/storage/table_header.h"

namespace kr {
namespace {

// Keeps the values of the last change event and the number of events. On has the signature of
// TkrBlockHeapChangedEvent and finds its log through aContext, so no global state is needed.
struct ChangeLog {
    int Calls = 0;
    uint16_t Count = 0, FreeSize = 0, Recoverable = 0;
    static void On(void* aContext, uint8_t*, uint16_t aCount, uint16_t aFree, uint16_t aRecoverable) {
        auto* log = static_cast<ChangeLog*>(aContext);
        ++log->Calls;
        log->Count = aCount;
        log->FreeSize = aFree;
        log->Recoverable = aRecoverable;
    }
};

// One block buffer (the usable size plus a tail that must never be touched) and an engine over it.
class BlockHeapTest : public ::testing::Test {
  protected:
    // Starts a test over with a new buffer and engine. Only the first aUsable bytes are zeroed:
    // the 16 bytes after them keep 0xEE for TailUntouched. Log is not reset, so its call count
    // runs on over several calls of Make.
    void Make(uint32_t aUsable, uint16_t aHeader) {
        Usable = aUsable;
        Buffer.assign(aUsable + 16, 0xEE);
        Engine = std::make_unique<TkrNonfragmentingBlockHeapEngine>(nullptr, aUsable, aHeader, 30000);
        // The event is set before InitBlock runs, so that an event fired by the formatting would
        // be counted.
        Engine->SetOnChanged(&ChangeLog::On, &Log);
        std::memset(Buffer.data(), 0, aUsable);
        krPutU32(Buffer.data(), 4, 77);
        Engine->InitBlock(Block());
    }
    uint8_t* Block() { return Buffer.data(); }
    // Segment numbers start at 1, which leaves 0 free to mean that the block had no room.
    uint32_t Alloc(uint16_t aSize, uint8_t aFill) {
        uint32_t segment = 0;
        uint8_t* data = Engine->AllocSegment(Block(), aSize, segment);
        if (data == nullptr) return 0;
        std::memset(data, aFill, aSize);
        return segment;
    }
    // GetSegment raises for a bad number or a deleted segment, so Holds returns false only for a
    // wrong size or wrong bytes. Tests that expect the error pass any size and fill.
    bool Holds(uint32_t aSegment, uint16_t aSize, uint8_t aFill) {
        uint16_t size = 0;
        const uint8_t* data = Engine->GetSegment(Block(), aSegment, size);
        if (size != aSize) return false;
        for (uint16_t i = 0; i < size; ++i)
            if (data[i] != aFill) return false;
        return true;
    }
    bool TailUntouched() const {
        for (uint32_t i = Usable; i < Buffer.size(); ++i)
            if (Buffer[i] != 0xEE) return false;
        return true;
    }
    uint32_t Usable = 0;
    std::vector<uint8_t> Buffer;
    std::unique_ptr<TkrNonfragmentingBlockHeapEngine> Engine;
    ChangeLog Log;
};

// The expected numbers follow from H = (h + 7) & ~3 and a largest segment of B - H - 12: a 17-byte
// header gives H = 24, and 8188 - 24 - 12 = 8152. The 12 bytes are the chunk's length word, one
// directory entry and the 8-byte trailer of a block without entries.
TEST_F(BlockHeapTest, GeometryAndEmptyBlockLayout) {
    struct Case {
        uint32_t Usable;
        uint16_t Header, ChunkStart, MaxSegment;
    };
    // The 16-bit arithmetic of the format: 65532 - 28 - 12 still fits; the 64 KB block (usable 65532).
    for (const Case& c : {Case{4092, 16, 20, 4060}, Case{4092, 24, 28, 4052}, Case{65532, 24, 28, 65492},
                          Case{8188, 17, 24, 8152}}) {
        Make(c.Usable, c.Header);
        EXPECT_EQ(c.ChunkStart, Engine->ChunkStart());
        EXPECT_EQ(c.MaxSegment, Engine->MaxSegmentSize());
        EXPECT_EQ(c.MaxSegment, krGetU16(Block(), c.ChunkStart));  // free chunk size word
        EXPECT_EQ(c.ChunkStart, krGetU16(Block(), c.Usable - 8));  // free chunk pointer
        for (uint32_t at : {c.Usable - 6, c.Usable - 4, c.Usable - 2, uint32_t(c.ChunkStart - 4)})
            EXPECT_EQ(0, krGetU16(Block(), at));
        EXPECT_EQ(c.MaxSegment, Engine->GetFreespace(Block()));
        EXPECT_EQ(0, Log.Calls);
    }
}

TEST_F(BlockHeapTest, FreshBlockHoldsExactlyOneMaximalSegment) {
    for (uint32_t usable : {4092u, 65532u}) {
        Make(usable, 24);
        const uint16_t max = Engine->MaxSegmentSize();
        // A start value other than 0 shows that the failed allocation sets the number to 0 itself.
        uint32_t segment = 9;
        EXPECT_EQ(nullptr, Engine->AllocSegment(Block(), max + 1, segment));
        EXPECT_EQ(0u, segment);
        EXPECT_EQ(1u, Alloc(max, 0x5A));
        EXPECT_TRUE(Holds(1, max, 0x5A));
        EXPECT_EQ(0, Engine->GetFreespace(Block()));
        EXPECT_EQ(0u, Alloc(1, 1));
        EXPECT_TRUE(TailUntouched());
        Engine->VerifyBlock(Block(), false);
    }
}

TEST_F(BlockHeapTest, AllocatesFillsAndReportsEveryChange) {
    Make(4092, 24);
    EXPECT_EQ(1u, Alloc(10, 1));
    EXPECT_EQ(1, Log.Count);
    EXPECT_EQ(1, Log.Calls);
    EXPECT_EQ(2u, Alloc(100, 2));
    // Chunks are placed on multiples of 4 from H: 28, then 28 + 12.
    EXPECT_EQ(28, krGetU16(Block(), 4092 - 8));
    EXPECT_EQ(40, krGetU16(Block(), 4092 - 10));
    EXPECT_EQ(2, krGetU16(Block(), 4092 - 2));
    EXPECT_EQ(2, krGetU16(Block(), 28 - 4));
    // Nothing has been freed, so the recoverable space is 0 and the free space is the size word of
    // the free chunk alone.
    EXPECT_EQ(Log.FreeSize, Engine->GetFreespace(Block()));
    EXPECT_TRUE(Holds(1, 10, 1));
    EXPECT_TRUE(Holds(2, 100, 2));
}

TEST_F(BlockHeapTest, FreeingCountsHolesAndCompactionKeepsNumbersAndData) {
    Make(4092, 24);
    std::vector<uint32_t> segs;
    uint32_t s;
    while ((s = Alloc(200, static_cast<uint8_t>(segs.size() + 1))) != 0) segs.push_back(s);
    // Each segment takes 2 + 200 bytes, rounded up to 204. After 19 of them the chunks end at 28 +
    // 19 * 204 = 3904 and the directory starts at 4046, which leaves 142 bytes: too few for a
    // twentieth, and later too few for the 152 bytes of a 150-byte segment.
    ASSERT_EQ(19u, segs.size());
    Engine->FreeSegment(Block(), segs[3]);
    EXPECT_EQ(204, krGetU16(Block(), 4092 - 6));
    // The block counts the whole 204-byte hole, but the event reports it less 8 bytes, as
    // GetFreespace does.
    EXPECT_EQ(204 - 8, Log.Recoverable);
    test::ExpectRaises(DBIERR_KR_SEGMENTDELETED, u"segment already deleted (4)",
                       [&] { Engine->FreeSegment(Block(), 4); });
    test::ExpectRaises(DBIERR_KR_SEGMENTDELETED, u"segment deleted (4)", [&] { Holds(4, 0, 0); });
    // The free chunk is too small: the block is compacted, which turns entry 4 into a free entry that
    // the allocation then takes.
    const uint32_t again = Alloc(150, 0xAB);
    EXPECT_EQ(4u, again);
    for (size_t i = 0; i < segs.size(); ++i)
        if (segs[i] != 4) {
            EXPECT_TRUE(Holds(segs[i], 200, static_cast<uint8_t>(i + 1))) << i;
        }
    EXPECT_TRUE(Holds(4, 150, 0xAB));
    Engine->VerifyBlock(Block(), false);
    EXPECT_TRUE(TailUntouched());
}

TEST_F(BlockHeapTest, FreedHighestNumbersShrinkTheDirectoryAndAreReissued) {
    Make(4092, 16);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(uint32_t(i), Alloc(50, uint8_t(i)));
    Engine->FreeSegment(Block(), 5);
    Engine->FreeSegment(Block(), 4);
    Engine->FreeSegment(Block(), 2);
    // Compaction drops the deleted entries 4 and 5 from the directory's end, while entry 2 lies
    // below the live entry 3 and can only go on the free list. Later allocations therefore take 2
    // first and then extend the directory with 4 and 5.
    ASSERT_TRUE(Engine->CompactBlock(Block(), 0, 0));
    EXPECT_EQ(3, krGetU16(Block(), 4092 - 2));
    EXPECT_EQ(2, krGetU16(Block(), 4092 - 4));  // entry 2 is the first free one
    EXPECT_EQ(2u, Alloc(7, 7));
    EXPECT_EQ(4u, Alloc(7, 8));
    EXPECT_EQ(5u, Alloc(7, 9));
    EXPECT_TRUE(Holds(1, 50, 1));
    EXPECT_TRUE(Holds(3, 50, 3));
}

TEST_F(BlockHeapTest, FreeingTheLastSegmentAndCompactingResetsTheBlock) {
    Make(4092, 24);
    std::vector<uint8_t> fresh(Buffer);
    Alloc(30, 1);
    Alloc(40, 2);
    Engine->FreeSegment(Block(), 1);
    Engine->FreeSegment(Block(), 2);
    EXPECT_EQ(0, Log.Count);
    ASSERT_TRUE(Engine->CompactBlock(Block(), 0, 0));
    // The offsets are the trailer words, the live count at H - 4 = 24 and the free chunk's size
    // word at H = 28. Chunk bytes behind them may keep old data and are not compared.
    for (uint32_t at : {4092u - 8, 4092u - 6, 4092u - 4, 4092u - 2, 24u, 28u})
        EXPECT_EQ(krGetU16(fresh.data(), at), krGetU16(Block(), at)) << at;
}

TEST_F(BlockHeapTest, GrowingInPlaceIntoTheFreeChunkOrByMoving) {
    Make(4092, 24);
    ASSERT_EQ(1u, Alloc(20, 1));
    uint16_t size = 0;
    uint8_t* before = Engine->GetSegment(Block(), 1, size);
    // Followed directly by the free chunk: grows where it is.
    uint8_t* grown = Engine->ReAllocSegment(Block(), 300, 1);
    EXPECT_EQ(before, grown);
    EXPECT_TRUE(std::all_of(grown, grown + 20, [](uint8_t b) { return b == 1; }));
    std::memset(grown, 1, 300);
    ASSERT_EQ(2u, Alloc(20, 2));
    // Not followed by the free chunk: moves, its old place becomes recoverable.
    uint8_t* moved = Engine->ReAllocSegment(Block(), 600, 1);
    EXPECT_NE(before, moved);
    // The 300-byte segment held a chunk of 302 bytes, rounded up to 304, and all of it becomes a
    // hole when the segment moves.
    EXPECT_EQ(304, krGetU16(Block(), 4092 - 6));
    EXPECT_TRUE(std::all_of(moved, moved + 300, [](uint8_t b) { return b == 1; }));
    EXPECT_TRUE(Holds(2, 20, 2));
    // Shrinking leaves the tail as a hole.
    Engine->ReAllocSegment(Block(), 100, 1);
    // Chunks of 604 and 104 bytes for 600 and 100 bytes of data leave a hole of 500.
    EXPECT_EQ(304 + 500, krGetU16(Block(), 4092 - 6));
    // Growing beyond the block fails and leaves the block usable.
    EXPECT_EQ(nullptr, Engine->ReAllocSegment(Block(), 4040, 1));
    ASSERT_NE(nullptr, Engine->ReAllocSegment(Block(), 4000, 1));
    EXPECT_TRUE(Holds(2, 20, 2));
    Engine->VerifyBlock(Block(), false);
}

TEST_F(BlockHeapTest, GrowingByCompaction) {
    Make(4092, 24);
    std::vector<uint32_t> segs;
    for (int i = 0; i < 10; ++i) segs.push_back(Alloc(380, uint8_t(i + 1)));
    for (int i : {1, 3, 5}) Engine->FreeSegment(Block(), segs[i]);
    // Ten chunks of 384 bytes leave 196 bytes free at the end, too few for the 1204 the grown
    // segment needs. Only together with the three holes (1152) and its own old chunk (384) is
    // there room, so the engine has to compact while it resizes.
    uint8_t* data = Engine->ReAllocSegment(Block(), 1200, segs[0]);
    ASSERT_NE(nullptr, data);
    EXPECT_TRUE(std::all_of(data, data + 380, [](uint8_t b) { return b == 1; }));
    for (int i : {2, 4, 6, 7, 8, 9}) EXPECT_TRUE(Holds(segs[i], 380, uint8_t(i + 1)));
    Engine->VerifyBlock(Block(), false);
}

TEST_F(BlockHeapTest, WalksLiveSegmentsBothWays) {
    Make(4092, 24);
    for (int i = 1; i <= 6; ++i) Alloc(8, uint8_t(i));
    Engine->FreeSegment(Block(), 2);
    Engine->FreeSegment(Block(), 5);
    std::vector<uint32_t> forward, backward;
    uint32_t s = 0;
    uint16_t size;
    while (Engine->GetNextSegment(Block(), s, size) != nullptr) forward.push_back(s);
    // Any number above the directory's count starts the backward walk after the last segment.
    s = 100;
    while (Engine->GetPrevSegment(Block(), s, size) != nullptr) backward.push_back(s);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 4, 6}), forward);
    EXPECT_EQ((std::vector<uint32_t>{6, 4, 3, 1}), backward);
    test::ExpectRaises(DBIERR_KR_INVALIDSEGNR, u"invalid segment number (0)", [&] { Holds(0, 0, 0); });
    test::ExpectRaises(DBIERR_KR_INVALIDSEGNR, u"invalid segment number (7)", [&] { Holds(7, 0, 0); });
}

// Random allocations, growths, shrinks and frees against a model: contents and numbers survive every
// compaction, the block never writes past its usable size and its invariants hold throughout.
TEST_F(BlockHeapTest, RandomWorkloadAgainstModel) {
    for (uint32_t usable : {4092u, 65532u}) {
        Make(usable, 24);
        // The seed is the block size, so a failing step comes back on the next run.
        std::mt19937 rng(usable);
        std::map<uint32_t, std::pair<uint16_t, uint8_t>> model;
        for (int step = 0; step < 4000; ++step) {
            const int op = static_cast<int>(rng() % 4);
            const uint16_t size = static_cast<uint16_t>(1 + rng() % (usable / 16));
            const uint8_t fill = static_cast<uint8_t>(rng());
            if (op < 2 || model.empty()) {
                // A failed allocation is a valid outcome in a full block and leaves the model as
                // it was. A number handed out must not be one that is still live.
                if (const uint32_t s = Alloc(size, fill); s != 0) {
                    ASSERT_EQ(0u, model.count(s));
                    model[s] = {size, fill};
                }
            } else {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                if (op == 2) {
                    Engine->FreeSegment(Block(), it->first);
                    model.erase(it);
                } else if (uint8_t* data = Engine->ReAllocSegment(Block(), size, it->first);
                           data != nullptr) {
                    std::memset(data, fill, size);
                    it->second = {size, fill};
                }
            }
            ASSERT_TRUE(TailUntouched());
            if (step % 97 == 0) {
                Engine->VerifyBlock(Block(), false);
                for (auto& [s, v] : model) ASSERT_TRUE(Holds(s, v.first, v.second)) << step;
            }
        }
    }
}

TEST_F(BlockHeapTest, DamagedTrailerGivesAnEngineError) {
    Make(4092, 24);
    Alloc(20, 1);
    struct Damage {
        uint32_t Offset;
        uint16_t Value;
    };
    // With one segment, B - 8 holds its entry and B - 10 the free chunk pointer. The value 4090
    // has the low bits of a free entry, 4 points before the first chunk at 28, and a directory of
    // 2100 entries would need 4200 bytes, more than the block has.
    for (const Damage& d :
         {Damage{4092 - 2, 0xFFFF}, Damage{4092 - 2, 2100}, Damage{4092 - 8, 4090}, Damage{4092 - 8, 4},
          Damage{28, 0xFFF0}, Damage{4092 - 10, 3}, Damage{4092 - 6, 4000}}) {
        std::vector<uint8_t> saved(Buffer);
        krPutU16(Block(), d.Offset, d.Value);
        // Not every reader looks at every word, so the lookup, the walk, an allocation and
        // VerifyBlock run in turn, and the first one to meet the damage must raise.
        try {
            uint16_t size;
            uint32_t s = 0;
            Engine->GetSegment(Block(), 1, size);
            while (Engine->GetNextSegment(Block(), s, size) != nullptr) {
            }
            Alloc(100, 3);
            Engine->VerifyBlock(Block(), false);
            ADD_FAILURE() << "damage at " << d.Offset << " passed";
        } catch (const EkrBaseException& e) {
            EXPECT_TRUE(e.GetErrorCode() == DBIERR_FILECORRUPT || e.GetErrorCode() == DBIERR_KR_INVALIDSEGNR)
                << d.Offset << " " << e.GetErrorCode();
        }
        EXPECT_TRUE(TailUntouched());
        Buffer = saved;
    }
}

}  // namespace
}  // namespace kr
