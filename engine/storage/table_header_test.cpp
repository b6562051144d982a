/*
 * Checks the table file header by comparing the bytes that land in block 0, map blocks, overflow
 * blocks and sub headers with offsets and numbers worked out by hand. Tests change a file through
 * a header access fetched for change inside a transaction, then look at the block images, often
 * after a reopen so that the values come from the disk. Allocation, freeing and section tests
 * depend on exact order, because the free cache is a stack and sections are placed one below the
 * other. Damage is made by patching the closed file or a copied block image, and the expected
 * result is a given error code, in places with its exact text. Version 1 is covered with a file
 * built by hand, since the engine opens that layout but refuses to create it.
 */
#include "engine/storage/table_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/table_file_test_support.h"

namespace kr::test {
namespace {

// The helpers each do their work in one committed transaction, so a following Header or BlockBytes
// call sees the finished state. Allocate and Free both default to owner 1; a test that allocates
// under another owner must pass the same one to Free.
class TableHeaderTest : public TableFileFixture {
  protected:
    // Allocates aCount blocks for owner aID in one committed transaction; their numbers.
    std::vector<TkrBlockNumber> Allocate(TkrBaseFile* aFile, uint32_t aCount, int32_t aID = 1) {
        std::vector<TkrBlockNumber> numbers;
        Committed([&](TkrBaseTransaction* t) {
            // No parent access and sub-engine ID 0: this access leads to block 0 itself, not to a
            // sub header.
            TkrBlockAccess access(aFile, nullptr, u"", 0);
            auto header = access.HeaderAccess(t, true);
            for (uint32_t i = 0; i < aCount; ++i) {
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(t, aID, block.ReleaseSlot());
                // GetNewBlock sets the block number and the owner ID and leaves the rest to the
                // caller, so the block gets a signature here. "TEST" belongs to none of the
                // header's own block kinds.
                krPutSignature(block.Get(), TkrBlockSignature{{'T', 'E', 'S', 'T'}});
                // The number is read from the block, not counted up, because a block taken from
                // the free cache can have any number.
                numbers.push_back(krBlockNumberOf(block.Get()));
            }
        });
        return numbers;
    }

    // Frees the blocks in the order given, which is also the order in which their numbers enter
    // the free cache. Tests that check cache positions rely on this.
    void Free(TkrBaseFile* aFile, const std::vector<TkrBlockNumber>& aNumbers, int32_t aID = 1) {
        Committed([&](TkrBaseTransaction* t) {
            TkrBlockAccess access(aFile, nullptr, u"", 0);
            auto header = access.HeaderAccess(t, true);
            for (TkrBlockNumber n : aNumbers) {
                TkrHeldBlock block;
                // The fetch checks the block's owner against aID, so a wrong owner raises 8962
                // before anything is freed. The block is fetched for change because freeing may
                // rewrite it, for example as a map block.
                block.PointerSlot() = access.GetBlock(t, n, aID, true, block.ReleaseSlot());
                header->DeleteBlock(t, block.Get());
            }
        });
    }

    std::vector<uint8_t> Header(TkrBaseFile* aFile) { return BlockBytes(aFile, 0); }
};

TEST_F(TableHeaderTest, BlockZeroOfANew4KTable) {
    TkrBaseFile* file = CreateTable("new.kr");
    CloseTable(file);
    std::ifstream in(Folder / "new.kr", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(disk.size(), 4096u);
    // Starting from zeros makes the comparison cover every byte: whatever is not set below must be
    // 0 on disk, among it the block number at 4, the free count at 28 and the length byte at 258
    // that ends the empty section directory.
    std::vector<uint8_t> expected(4096, 0);
    std::memcpy(expected.data(), "KR!2", 4);
    // LSN of the creating transaction at 8: taken from the file itself.
    std::memcpy(expected.data() + 8, disk.data() + 8, 8);
    // The LSN was copied into the expected image, so the comparison below could not notice a
    // missing one; this checks that it was set.
    EXPECT_NE(0, krBlockLSN(disk.data()));
    krPutU32(expected.data(), 20, 4092);        // U = 4096 - 0 - 4
    krPutU32(expected.data(), 24, 0xFFFFFFFF);  // no map block
    krPutU32(expected.data(), 32, 1);           // used blocks
    krPutU32(expected.data(), 36, 30000);       // format version
    // Engine names are stored as a length byte followed by the characters: 11 at offset 72, then
    // the 11 characters of "kr1xDefault" from 73. The encryption engine name at 40 stays empty, a
    // length of 0.
    expected[72] = 11;
    std::memcpy(expected.data() + 73, "kr1xDefault", 11);
    krPutU16(expected.data(), 256, 4091);  // section top U - H - 1
    EXPECT_EQ(expected, std::vector<uint8_t>(disk.begin(), disk.begin() + 4096));

    file = nullptr;
    ASSERT_EQ(0u, OpenTable("new.kr", file));
    // These fields are filled from block 0 by the opening, so they show that the header is read
    // back as it was written.
    EXPECT_EQ(4092u, file->fiBlockSizeBytes);
    EXPECT_EQ(1u, file->fiUsedBlocks);
    EXPECT_EQ(30000, file->fiKorvidVersion);
    EXPECT_EQ(u"kr1xDefault", file->fiStreamEngineName);
}

// A header laid out again over a block 0 the cache holds (here with stray bytes in it) shows only what
// the layout writes, as a new file's does.
TEST_F(TableHeaderTest, HeaderLaidOutAgainOverAnUsedBlockZero) {
    TkrBaseFile* file = CreateTable("again.kr");
    std::vector<uint8_t> fresh = Header(file);
    Committed([&](TkrBaseTransaction* t) {
        TkrHeldBlock block;
        // Block 0 is taken straight from the buffer manager, so the stray bytes get into the
        // cached block without passing through the header's own methods.
        block.PointerSlot() = Bm->GetBlock(file, t, 0, true, block.ReleaseSlot());
        // Covers offsets 1024 to 3071, inside the free room between directory and section top. A
        // layout that wrote only its fields would leave these bytes behind.
        std::memset(block.Bytes() + 1024, 0xA5, 2048);
        krPutU32(block.Get(), 32, 77);
    });
    // Offset 2000 lies in the overwritten range. Without this check the test could pass although
    // the stray bytes never reached the cached block.
    ASSERT_EQ(0xA5, Header(file)[2000]);
    Committed([&](TkrBaseTransaction* t) { ASSERT_EQ(0u, file->AddHeader(t, {}, krSignatureKR2)); });
    std::vector<uint8_t> again = Header(file);
    // The LSNs differ: the transactions do.
    std::memset(fresh.data() + 8, 0, 8);
    // Bytes 8 to 15 hold the LSN and are blanked in both images, so all other bytes must agree.
    std::memset(again.data() + 8, 0, 8);
    EXPECT_EQ(fresh, again);
    // The count in the file object must go back to 1 as well, not take over the 77 put into the
    // block.
    EXPECT_EQ(1u, file->fiUsedBlocks);
}

TEST_F(TableHeaderTest, UsableSizeFollowsBlockSizeAndEncryption) {
    // Usable is B - E - 4 and Top is U - H - 1. For the encrypted 8 KB table E is 16 and H is 48:
    // U = 8192 - 16 - 4 = 8172 and the top is 8172 - 48 - 1 = 8123. With 64 KB blocks the top is
    // 65531, which still fits the 16-bit field.
    struct Case {
        TkrBlockSize Size;
        std::u16string_view Engine;
        uint32_t Usable;
        uint16_t Top;
    } const cases[] = {{krbs4k, u"", 4092, 4091},
                       {krbs64k, u"", 65532, 65531},
                       {krbs8k, u"kr1xDefault", 8192 - 16 - 4, 8192 - 16 - 4 - 48 - 1}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "size" + std::to_string(n++) + ".kr";
        TkrBaseFile* file = CreateTable(name.c_str(), c.Size, c.Engine);
        EXPECT_EQ(c.Usable, file->fiBlockSizeBytes);
        // Reopening runs the checks of the opening path over the fields just laid out, so a size
        // that creation writes and opening refuses would show here.
        file = Reopen(file, name.c_str());
        ASSERT_NE(nullptr, file);
        const auto h = Header(file);
        EXPECT_EQ(c.Usable, krGetU32(h.data(), krhdr::UsableSize));
        EXPECT_EQ(c.Top, krGetU16(h.data(), krhdr::SectionTop));
        // The field at 17 is not aligned; krGetU16 puts it together byte by byte. It is 0 without
        // an encryption engine, and then the top lies directly below U.
        EXPECT_EQ(c.Engine.empty() ? 0 : 48, krGetU16(h.data(), krhdr::EncryptionHeaderSize));
    }
}

TEST_F(TableHeaderTest, FreeBlockCacheSpillsIntoAMapBlockAndRefills) {
    TkrBaseFile* file = CreateTable("free.kr");
    // A new file has one used block, so these are blocks 1 to 30 in ascending order and the used
    // count becomes 31.
    const auto blocks = Allocate(file, 30);
    EXPECT_EQ(31u, krGetU32(Header(file).data(), krhdr::UsedBlocks));

    // 20 frees stay in the cache.
    Free(file, std::vector<TkrBlockNumber>(blocks.begin(), blocks.begin() + 20));
    // 20 is the cache's limit, so no map block is needed yet and the map head keeps its "none"
    // value 0xFFFFFFFF.
    auto h = Header(file);
    EXPECT_EQ(20u, krGetU32(h.data(), krhdr::FreeCount));
    EXPECT_EQ(0xFFFFFFFFu, krGetU32(h.data(), krhdr::FreeMapHead));
    // Freed numbers are added at the end, so the cache lists them in the order of freeing.
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(blocks[i], krGetU32(h.data(), krhdr::FreeCache + 4 * i));

    // The 21st becomes the first map block, holding 15 numbers; 5 stay in the cache.
    const TkrBlockNumber mapNumber = blocks[20];
    // The cache is full, so the freed block is turned into the map block and takes over the 15
    // numbers above the lowest 5. Its own number goes into the map head, not into the cache.
    Free(file, {mapNumber});
    file = Reopen(file, "free.kr");
    h = Header(file);
    EXPECT_EQ(5u, krGetU32(h.data(), krhdr::FreeCount));
    EXPECT_EQ(mapNumber, krGetU32(h.data(), krhdr::FreeMapHead));
    const auto map = BlockBytes(file, mapNumber);
    EXPECT_TRUE(krHasSignature(map.data(), krSignatureFBMH));
    EXPECT_EQ(0xFFFFFFFFu, krGetU32(map.data(), krhdr::MapNext));
    // (4092 - 28) / 4 = 1016 numbers fit between the map's fields and the owner ID at the usable
    // end.
    EXPECT_EQ((4092u - 28) / 4, krGetU32(map.data(), krhdr::MapCapacity));
    EXPECT_EQ(15u, krGetU32(map.data(), krhdr::MapCount));
    // The former owner 1 is replaced by the ID reserved for map blocks; with 4 KB blocks and no
    // encryption the owner ID lies at U = 4092.
    EXPECT_EQ(krOwnerFreeBlockMap, krGetI32(map.data(), 4092));
    // The cache kept blocks[0] to blocks[4], so the map begins with blocks[5] and ends with
    // blocks[19].
    for (uint32_t i = 0; i < 15; ++i)
        EXPECT_EQ(blocks[5 + i], krGetU32(map.data(), krhdr::MapEntries + 4 * i));

    // The cache empties first (last in, first out), then a refill takes 15 numbers from the map, which
    // empties it: the map block itself is handed out.
    const auto again = Allocate(file, 6, 7);
    EXPECT_EQ(std::vector<TkrBlockNumber>({blocks[4], blocks[3], blocks[2], blocks[1], blocks[0], mapNumber}),
              again);
    h = Header(file);
    // The refilled numbers are still unused: the sixth call was served by the map block and not by
    // one of the 15.
    EXPECT_EQ(15u, krGetU32(h.data(), krhdr::FreeCount));
    EXPECT_EQ(0xFFFFFFFFu, krGetU32(h.data(), krhdr::FreeMapHead));
    // The used count includes free blocks, so reusing them leaves it at 31.
    EXPECT_EQ(31u, krGetU32(h.data(), krhdr::UsedBlocks));
    // The new owner 7 must replace the map owner; a block that kept the map's ID without an "FBMH"
    // signature would fail validation.
    EXPECT_EQ(7, krGetI32(BlockBytes(file, mapNumber).data(), 4092));

    // Every block is handed out once before the file grows.
    const auto rest = Allocate(file, 16);
    std::set<TkrBlockNumber> distinct(rest.begin(), rest.end());
    EXPECT_EQ(16u, distinct.size());
    EXPECT_EQ(31u, *distinct.rbegin());
}

TEST_F(TableHeaderTest, RolledBackAllocationChangesNothing) {
    TkrBaseFile* file = CreateTable("rollback.kr");
    const auto before = Header(file);
    {
        // The inner scope ends the transaction before the state is checked. Block 1 is appended in
        // it, so there is a changed used count to take back.
        TestTransaction t(Bm.get());
        TkrBlockAccess access(file, nullptr, u"", 0);
        auto header = access.HeaderAccess(&t, true);
        TkrHeldBlock block;
        block.PointerSlot() = header->GetNewBlock(&t, 1, block.ReleaseSlot());
        // The new block and the header are let go before the rollback, so no pointer into a block
        // is held while its changes are undone.
        block.Reset();
        block.PointerSlot() = nullptr;
        header.reset();
        t.Rollback();
    }
    // The whole image is compared, LSN included, so a rollback must leave no trace in block 0.
    EXPECT_EQ(before, Header(file));
    // The file object keeps its own used-block count, which has to follow the rollback too. If it
    // stayed at 2, the next allocation could leave a gap.
    EXPECT_EQ(1u, file->fiUsedBlocks);
    EXPECT_EQ(std::vector<TkrBlockNumber>{1}, Allocate(file, 1));
}

TEST_F(TableHeaderTest, AllocationAtTheFilesEndIsRefused) {
    TkrBaseFile* file = CreateTable("full.kr");
    Allocate(file, 2);
    // Blocks 0, 1 and 2 exist, so a limit of 3 is reached exactly: the next append would need
    // block number 3.
    file->fiMaxBlocks = 3;
    TestTransaction t(Bm.get());
    TkrBlockAccess access(file, nullptr, u"", 0);
    auto header = access.HeaderAccess(&t, true);
    TkrReleaseMethod release;
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_TABLEFULL, {},
                                                 [&] { header->GetNewBlock(&t, 1, release); });
    // The refused append must not have raised the count, else the header would claim a block the
    // file cannot have.
    EXPECT_EQ(3u, header->UsedBlocks());
    header.reset();
    t.Rollback();
}

TEST_F(TableHeaderTest, ChangesNeedAHeaderHeldForChange) {
    TkrBaseFile* file = CreateTable("clean.kr");
    TestTransaction t(Bm.get());
    TkrBlockAccess access(file, nullptr, u"", 0);
    // Fetched for reading. Both changing calls below must raise 9218 before they touch block 0.
    auto header = access.HeaderAccess(&t, false);
    TkrReleaseMethod release;
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_WRITEERR, {},
                                                 [&] { header->GetNewBlock(&t, 1, release); });
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_WRITEERR, {},
                                                 [&] { header->RegisterHeaderSection("X", 4, true, false); });
    header.reset();
    t.Rollback();
}

TEST_F(TableHeaderTest, HeaderSections) {
    TkrBaseFile* file = CreateTable("sections.kr");
    uint16_t first = 0, second = 0;
    Committed([&](TkrBaseTransaction* t) {
        TkrBlockAccess access(file, nullptr, u"", 0);
        auto header = access.HeaderAccess(t, true);
        // Data grows down from the section top 4091: "Stream" gets 4091 - 8 = 4083 and "AutoInc",
        // placed below it, 4083 - 4 = 4079.
        first = header->RegisterHeaderSection("Stream", 8, true, false);
        second = header->RegisterHeaderSection("AutoInc", 4, true, false);
        EXPECT_EQ(4091 - 8, first);
        EXPECT_EQ(first - 4, second);
        // Section names are compared without regard to case, so "STREAM" counts as present and
        // raises 10009.
        ExpectRaises<Ekr2xFileHeaderAccessException>(
            DBIERR_NAMENOTUNIQUE, {}, [&] { header->RegisterHeaderSection("STREAM", 8, true, false); });
        // With aOverwrite a present name is looked up instead of refused: the offset is the same
        // and no second entry is made. The size must still match, as the call after this shows
        // with 9.
        EXPECT_EQ(first, header->RegisterHeaderSection("stream", 8, true, true));
        ExpectRaises<Ekr2xFileHeaderAccessException>(
            DBIERR_HEADERCORRUPT, {}, [&] { header->RegisterHeaderSection("Stream", 9, true, true); });
    });
    file = Reopen(file, "sections.kr");
    const auto h = Header(file);
    // An entry is a length byte, the name as first spelled and the offset, low byte first: 4083 is
    // stored as F3 0F. The size is not stored; it shows in the distance to the section above, as
    // in 4083 - 4079 = 4 for "AutoInc". A length byte of 0 ends the directory.
    const uint8_t directory[] = {6,
                                 'S',
                                 't',
                                 'r',
                                 'e',
                                 'a',
                                 'm',
                                 static_cast<uint8_t>(first),
                                 static_cast<uint8_t>(first >> 8),
                                 7,
                                 'A',
                                 'u',
                                 't',
                                 'o',
                                 'I',
                                 'n',
                                 'c',
                                 static_cast<uint8_t>(second),
                                 static_cast<uint8_t>(second >> 8),
                                 0};
    EXPECT_EQ(0, std::memcmp(h.data() + 258, directory, sizeof directory));
    TestTransaction t(Bm.get());
    TkrBlockAccess access(file, nullptr, u"", 0);
    // Lookups do not change the header, so one fetched for reading is enough from here on.
    auto header = access.HeaderAccess(&t, false);
    EXPECT_EQ(second, header->RegisterHeaderSection("autoinc", 4, false, false));
    ExpectRaises<Ekr2xFileHeaderAccessException>(
        DBIERR_OBJNOTFOUND, {}, [&] { header->RegisterHeaderSection("Blob", 4, false, false); });
    ExpectRaises<Ekr2xFileHeaderAccessException>(
        DBIERR_HEADERCORRUPT, {}, [&] { header->RegisterHeaderSection("AutoInc", 8, false, false); });
    // The lookup that does not create answers the same offsets, absence without raising, and refuses a
    // section of another size as the registration does.
    EXPECT_EQ(std::optional<uint16_t>(first), header->FindHeaderSection("STREAM", 8));
    EXPECT_EQ(std::optional<uint16_t>(second), header->FindHeaderSection("AutoInc", 4));
    EXPECT_EQ(std::nullopt, header->FindHeaderSection("Blob", 4));
    // The whole name must match: a present name that is a prefix of the one asked for does not
    // count.
    EXPECT_EQ(std::nullopt, header->FindHeaderSection("StreamX", 8));
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_HEADERCORRUPT, {},
                                                 [&] { header->FindHeaderSection("AutoInc", 8); });
    // An empty name is refused, not reported as absent. Its length byte would be 0, the mark that
    // ends the directory.
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_INVALIDPARAM, {},
                                                 [&] { header->FindHeaderSection("", 4); });
}

TEST_F(TableHeaderTest, AFullHeaderRefusesTheSectionThatLeavesNoRoomForTheDirectoryEnd) {
    TkrBaseFile* file = CreateTable("fullheader.kr");
    TestTransaction t(Bm.get());
    TkrBlockAccess access(file, nullptr, u"", 0);
    auto header = access.HeaderAccess(&t, true);
    // Fill the area from 258 to the top 4091 with 255-byte sections named "Snn" (3 + 3 + 255 bytes each).
    uint32_t at = 258, top = 4091;
    int n = 0;
    // The room starts at 4091 - 258 = 3833 bytes and each pass uses 261. After 14 passes 179 bytes
    // are left, less than the 265 asked for here, with at = 342 and top = 521.
    while (top - at >= 3 + 255 + 4 + 3) {
        const std::string name = "S" + std::to_string(10 + n++);
        header->RegisterHeaderSection(name, 255, true, false);
        at += 6;
        top -= 255;
    }
    // Exactly room for an entry, its data and the terminating zero, then one byte short.
    const uint32_t left = top - at;
    // The size computed below is left - 8; with fewer than 8 bytes left the unsigned subtraction
    // would wrap.
    ASSERT_GE(left, 8u);
    const std::string name = "Last";
    // The section that is one byte too large is tried first: 172 bytes with 179 left. Its refusal
    // must leave the directory unchanged, or the exact fit after it would fail.
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_NOMEMORY, u"File header is full", [&] {
        header->RegisterHeaderSection(name, static_cast<uint8_t>(left - name.size() - 4 + 1), true, false);
    });
    // "Last" needs 7 bytes for its entry and 1 for the closing zero, so 179 - 8 = 171 bytes of
    // data fit. The zero lands at 342 + 7 = 349 and the data starts right behind it at 521 - 171 =
    // 350.
    EXPECT_EQ(top - (left - name.size() - 4),
              header->RegisterHeaderSection(name, static_cast<uint8_t>(left - name.size() - 4), true, false));
    header.reset();
    t.Rollback();
}

TEST_F(TableHeaderTest, SubHeadersSpillIntoOverflowBlocks) {
    TkrBaseFile* file = CreateTable("sub.kr");
    // IDs inserted out of order; 40 sub headers need the section (31) and one overflow block.
    std::vector<int32_t> ids;
    // 17 and 40 have no common factor, so the products run through all remainders once: the IDs
    // are 2 to 41 without a duplicate, in the order 2, 19, 36, 13 and so on. This makes insertions
    // land in the middle of the sorted list.
    for (int32_t i = 0; i < 40; ++i) ids.push_back(((i * 17) % 40) + 2);
    std::vector<TkrBlockNumber> numbers;
    Committed([&](TkrBaseTransaction* t) {
        TkrBlockAccess access(file, nullptr, u"", 0);
        auto header = access.HeaderAccess(t, true);
        // GetHeaderBlockForID exists in the version 2 access alone. The cast holds because
        // CreateTable makes "KR!2" files.
        auto* v2 = static_cast<Tkr2xFileHeaderAccess*>(header.get());
        for (int32_t id : ids) numbers.push_back(v2->GetHeaderBlockForID(t, id));
        // Asked again only after all insertions, so each ID must still lead to its block after its
        // pair was moved along the list. A second call must find the sub header, not create
        // another.
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(numbers[i], v2->GetHeaderBlockForID(t, ids[i]));
    });
    file = Reopen(file, "sub.kr");
    TestTransaction t(Bm.get());
    TkrBlockAccess access(file, nullptr, u"", 0);
    auto header = access.HeaderAccess(&t, false);
    auto* v2 = static_cast<Tkr2xFileHeaderAccess*>(header.get());
    for (size_t i = 0; i < ids.size(); ++i) {
        // With no transaction a missing ID cannot be created, so this is a pure lookup from the
        // reopened file.
        EXPECT_EQ(numbers[i], v2->GetHeaderBlockForID(nullptr, ids[i]));
        const auto sub = BlockBytes(file, numbers[i]);
        // A sub header is laid out like block 0, signature included, and has its own section top.
        // What tells it apart is the owner ID, which is its sub-engine's ID.
        EXPECT_TRUE(krHasSignature(sub.data(), krSignatureKR2));
        EXPECT_EQ(ids[i], krGetI32(sub.data(), 4092));
        EXPECT_EQ(4091, krGetU16(sub.data(), krhdr::SectionTop));
    }
    // The 253 bytes are 31 pairs of 8 bytes (248), the number of the first overflow block at 248
    // and the one-byte pair count at 252.
    const uint16_t section = header->RegisterHeaderSection(krSubHeadersSection, 253, false, false);
    const auto h = Header(file);
    EXPECT_EQ(31, h[section + krhdr::SubHeaderCount]);
    const TkrBlockNumber overflow = krGetU32(h.data(), section + krhdr::SubHeaderFirstOverflow);
    const auto chof = BlockBytes(file, overflow);
    EXPECT_TRUE(krHasSignature(chof.data(), krSignatureCHOF));
    // 40 sub headers less the 31 pairs in the section leave 9 here, far below the capacity of
    // (4092 - 24) / 8 = 508.
    EXPECT_EQ(9, krGetU16(chof.data(), krhdr::OverflowCount));
    EXPECT_EQ((4092 - 24) / 8, krGetU16(chof.data(), krhdr::OverflowCapacity));
    EXPECT_EQ(krOwnerChildHeaderOverflow, krGetI32(chof.data(), 4092));
    // The list is one sorted sequence: the section holds 2 .. 32, the overflow block 33 .. 41.
    for (uint32_t i = 0; i < 31; ++i)
        EXPECT_EQ(static_cast<int32_t>(i + 2), krGetI32(h.data(), section + 8 * i));
    // The pairs follow the overflow block's fields at offset 24, each with the ID first and the
    // block number four bytes later.
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(static_cast<int32_t>(i + 33), krGetI32(chof.data(), 24 + 8 * i));
    // ID 1000 was never registered, and without a transaction the absence is reported as 8961.
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_HEADERCORRUPT, {},
                                                 [&] { v2->GetHeaderBlockForID(nullptr, 1000); });
}

TEST_F(TableHeaderTest, ASubEngineReachesItsOwnSubHeader) {
    TkrBaseFile* file = CreateTable("child.kr");
    TkrBlockAccess root(file, nullptr, u"", 0);
    // Its parent is root and its ID is 5, so this access leads to a sub header. None exists yet;
    // the first fetch for change creates it as block 1.
    TkrBlockAccess child(file, &root, u"child", 5);
    uint16_t offset = 0;
    Committed([&](TkrBaseTransaction* t) {
        auto header = child.HeaderAccess(t, true);
        offset = header->RegisterHeaderSection("Record", 20, true, false);
        // The offset counts from the sub header's own top. The "SubHeaders" section in block 0
        // takes no room away here.
        EXPECT_EQ(4091 - 20, offset);
        TkrHeldBlock block;
        // The sub header's access passes this on to the main header, as the free cache and the
        // used count live in block 0.
        block.PointerSlot() = header->GetNewBlock(t, 5, block.ReleaseSlot());
        EXPECT_EQ(2u, krBlockNumberOf(block.Get()));  // the sub header is block 1
    });
    // The block access remembers the number it found, so later fetches need no search through
    // block 0.
    EXPECT_EQ(1u, child.HeaderBlock());
    file = Reopen(file, "child.kr");
    // New block accesses are made because the old ones refer to the file from before the reopen.
    TkrBlockAccess root2(file, nullptr, u"", 0);
    TkrBlockAccess child2(file, &root2, u"child", 5);
    auto header = child2.HeaderAccess(nullptr, false);
    EXPECT_EQ(offset, header->RegisterHeaderSection("Record", 20, false, false));
    // Block 0, the sub header and the one allocated block. The count comes from block 0 although a
    // sub header is asked.
    EXPECT_EQ(3u, header->UsedBlocks());
}

// The header access of one operation made in the scope's own room behaves as the format's heap-made one:
// a sub engine's access reaches block 0 through the main header it makes, and ending the scope lets go of
// both blocks. An access whose fetch fails is taken down again at once, with the main header it made.
TEST_F(TableHeaderTest, AScopedHeaderAccessWorksAsTheFormatsOwnAndLetsGoOfItsBlocks) {
    TkrBaseFile* file = CreateTable("scoped.kr");
    TkrBlockAccess root(file, nullptr, u"", 0);
    TkrBlockAccess child(file, &root, u"child", 5);
    uint16_t offset = 0;
    Committed([&](TkrBaseTransaction* t) {
        // The scope lies inside the committed work, so both header blocks are let go before the
        // transaction commits.
        TkrFileHeaderScope header(child, t, true);
        offset = header->RegisterHeaderSection("Record", 20, true, false);
        TkrHeldBlock block;
        block.PointerSlot() = header->GetNewBlock(t, 5, block.ReleaseSlot());
        EXPECT_EQ(2u, krBlockNumberOf(block.Get()));
    });
    EXPECT_FALSE(file->LookupBlock(0)->HasReferences());
    EXPECT_FALSE(file->LookupBlock(1)->HasReferences());
    file = Reopen(file, "scoped.kr");
    TkrBlockAccess root2(file, nullptr, u"", 0);
    TkrBlockAccess child2(file, &root2, u"child", 5);
    {
        TkrFileHeaderScope header(child2, nullptr, false);
        EXPECT_EQ(offset, header->RegisterHeaderSection("Record", 20, false, false));
        // The count is kept in block 0, so by this call at the latest the main header holds that
        // block, which the next check relies on.
        EXPECT_EQ(3u, header->UsedBlocks());
        EXPECT_TRUE(file->LookupBlock(0)->HasReferences());
    }
    EXPECT_FALSE(file->LookupBlock(0)->HasReferences());
    EXPECT_FALSE(file->LookupBlock(1)->HasReferences());
    // No sub header of engine 7: looked up without a transaction, it raises while the main header holds
    // block 0.
    TkrBlockAccess missing(file, &root2, u"missing", 7);
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_HEADERCORRUPT, {},
                                                 [&] { TkrFileHeaderScope header(missing, nullptr, false); });
    // The failed construction must also have let go of block 0; a reference left behind would
    // stay, since no scope object exists to end.
    EXPECT_FALSE(file->LookupBlock(0)->HasReferences());
}

// A sub header access reads block 0 only when an operation needs the main header: that main header is
// then made in the sub header's transaction and mode.
TEST_F(TableHeaderTest, ASubHeaderReachesBlockZeroInItsOwnTransactionAndMode) {
    TkrBaseFile* file = CreateTable("lazy.kr");
    TkrBlockAccess root(file, nullptr, u"", 0);
    TkrBlockAccess child(file, &root, u"child", 5);
    Committed([&](TkrBaseTransaction* t) {
        // Creates the sub header as block 1 and commits it, and child remembers its number. The
        // later fetches therefore need no lookup through block 0.
        child.HeaderAccess(t, true)->RegisterHeaderSection("R", 8, true, false);
    });
    const auto before = Header(file);
    {
        TestTransaction t(Bm.get());
        auto header = child.HeaderAccess(&t, true);
        TkrHeldBlock block;
        block.PointerSlot() = header->GetNewBlock(&t, 5, block.ReleaseSlot());
        EXPECT_EQ(2u, krBlockNumberOf(block.Get()));
        // Two blocks were committed and one is appended in this transaction, so the uncommitted
        // count is 3.
        EXPECT_EQ(3u, header->UsedBlocks());
        block.Reset();
        block.PointerSlot() = nullptr;
        header.reset();
        t.Rollback();
    }
    // Block 0 goes back with the sub header's transaction, which shows that the main header made
    // its change in that same transaction.
    EXPECT_EQ(before, Header(file));
    EXPECT_EQ(2u, file->fiUsedBlocks);
    TestTransaction t(Bm.get());
    auto reader = child.HeaderAccess(&t, false);
    EXPECT_EQ(2u, reader->UsedBlocks());
    TkrReleaseMethod release;
    // The reader was fetched without change, so the main header made for it is not held for change
    // either and refuses the allocation with 9218.
    ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_WRITEERR, {},
                                                 [&] { reader->GetNewBlock(&t, 5, release); });
    reader.reset();
    t.Rollback();
}
TEST_F(TableHeaderTest, BlocksAreCheckedOnReadAndWrite) {
    TkrBaseFile* file = CreateTable("checks.kr");
    const auto blocks = Allocate(file, 1, 3);
    TkrBlockAccess access(file, nullptr, u"", 0);
    {
        TkrHeldBlock block;
        // Block 1 was allocated for owner 3 and is asked for as owner 4. The message must name
        // both owners, the file and the block.
        ExpectRaises<Ekr2xFileHeaderAccessException>(
            DBIERR_FILECORRUPT,
            u"Expected BlockOwnerID 4 but found 3 in file \"" + file->FileName() + u"\" for block 1", [&] {
                block.PointerSlot() = access.GetBlock(nullptr, blocks[0], 4, false, block.ReleaseSlot());
            });
    }
    file->fiMaxID = 100;  // the dictionary's highest ID
    // The two reserved owners demand their own signature, "FBMH" for a map block and "CHOF" for an
    // overflow block. A negative owner is refused. Sub-engine owners pass up to fiMaxID, so 100 is
    // accepted and 101 is not.
    struct Case {
        int32_t Owner;
        const char* Signature;
        bool Refused;
    } const cases[] = {{krOwnerFreeBlockMap, "TEST", true},
                       {krOwnerFreeBlockMap, "FBMH", false},
                       {krOwnerChildHeaderOverflow, "KRSH", true},
                       {-1, "TEST", true},
                       {100, "TEST", false},
                       {101, "TEST", true}};
    // Every block goes through the format's check on its way to the disk.
    std::vector<uint8_t> image = BlockBytes(file, blocks[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Owner);
        // Only the copy in memory is changed. Its block number stays 1, so the number check passes
        // and the owner rules decide the outcome.
        std::memcpy(image.data(), c.Signature, 4);
        krPutI32(image.data(), 4092, c.Owner);
        auto validate = [&] { file->fiHeaderAccessFactory->ValidateBlock(image.data(), blocks[0]); };
        if (c.Refused)
            ExpectRaises<Ekr2xFileHeaderAccessException>(DBIERR_FILECORRUPT, {}, validate);
        else
            validate();
    }
    // A block that claims to be another one, and a header without its signature.
    ExpectRaises(DBIERR_FILECORRUPT, {},
                 [&] { file->fiHeaderAccessFactory->ValidateBlock(image.data(), 9); });
    std::vector<uint8_t> zero = BlockBytes(file, 0);
    // Turns "KR!2" into "KX!2" while the block number stays 0, so the signature check is what
    // fails.
    zero[1] = 'X';
    ExpectRaises(DBIERR_FILECORRUPT, u"Block 0 has not the correct signature",
                 [&] { file->fiHeaderAccessFactory->ValidateBlock(zero.data(), 0); });
}

TEST_F(TableHeaderTest, FormatVersionsAndSignaturesOnOpen) {
    TkrBaseFile* file = CreateTable("version.kr");
    CloseTable(file);
    // Writes into the closed file, past all checks of the engine, to set up what the next opening
    // finds.
    auto patch = [&](uint32_t aOffset, const void* aBytes, size_t aCount) {
        // Input and output mode together open the existing file without emptying it; output mode
        // alone would truncate it.
        std::fstream f(Folder / "version.kr", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(aOffset);
        f.write(static_cast<const char*>(aBytes), static_cast<std::streamsize>(aCount));
    };
    uint8_t version[4];
    // The version is stored times 10000: 45016 is shown as 4.5016, one step above the server's
    // 4.5015.
    krPutU32(version, 0, 45016);
    patch(36, version, 4);
    // A version that is too new comes back as an error code, and its text is then fetched from the
    // last converted exception.
    EXPECT_EQ(DBIERR_KR_TABLEVERSION, OpenTable("version.kr", file));
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(
        u"Table \"" + file->FileName() +
            u"\" was created with version 4.5016 of KorvidDB, which is newer than this server's version "
            u"(4.5015).",
        text);
    // The file object is closed after the refused opening too, before the file on disk is patched
    // again.
    CloseTable(file);
    // The server's own version is the highest one accepted, so the limit is inclusive.
    krPutU32(version, 0, 45015);
    patch(36, version, 4);
    ASSERT_EQ(0u, OpenTable("version.kr", file));
    CloseTable(file);
    patch(0, "XX!2", 4);
    // An unknown signature selects no layout, so the general header exception is expected here and
    // not one of a layout's own.
    ExpectRaises<EkrFileHeaderAccessException>(DBIERR_UNKNOWNFILE, {},
                                               [&] { OpenTable("version.kr", file); });
}

// Damaged fields of block 0 end in 8961 when the file is opened or the field is used.
TEST_F(TableHeaderTest, DamagedHeaderFieldsAreRefused) {
    // Each value breaks one rule: a usable size of 4096 leaves no room for the owner ID, a used
    // count of 0 omits block 0, 21 exceeds the 20 cache places, a name length of 200 exceeds 31,
    // entry 0 names block 0, and map head 70 lies beyond the file's 4 blocks. OnOpen tells whether
    // opening finds the damage or the first allocation that uses the field.
    struct Case {
        const char* What;
        uint32_t Offset;
        uint32_t Value;
        int Width;
        bool OnOpen;
    } const cases[] = {{"usable size", 20, 4096, 4, true},       {"used blocks", 32, 0, 4, true},
                       {"free count", 28, 21, 4, true},          {"section top", 256, 4000, 2, true},
                       {"encryption header", 17, 4000, 2, true}, {"engine name", 40, 200, 1, true},
                       {"free cache entry", 104, 0, 4, false},   {"map head", 24, 70, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TkrBaseFile* file = CreateTable("damaged.kr");
        Allocate(file, 3);
        // Leaves one number in the cache, so the entry at offset 104 is in use and the damaged
        // entry will be read by the next allocation.
        Free(file, {2});
        CloseTable(file);
        {
            std::fstream f(Folder / "damaged.kr", std::ios::binary | std::ios::in | std::ios::out);
            uint8_t bytes[4];
            krPutU32(bytes, 0, c.Value);
            f.seekp(c.Offset);
            // Writes the low Width bytes alone. This works because the value is little-endian: 200
            // with width 1 is the single byte C8 at offset 40.
            f.write(reinterpret_cast<const char*>(bytes), c.Width);
            if (std::string_view(c.What) == "map head") {  // a chain to follow with an empty cache
                // Clears the free count at 28. Otherwise the cached block 2 would be handed out
                // and the damaged map head would not be read.
                krPutU32(bytes, 0, 0);
                f.seekp(28);
                f.write(reinterpret_cast<const char*>(bytes), 4);
            }
        }
        if (c.OnOpen) {
            ExpectRaises(DBIERR_HEADERCORRUPT, {}, [&] { OpenTable("damaged.kr", file); });
        } else {
            ASSERT_EQ(0u, OpenTable("damaged.kr", file));
            TestTransaction t(Bm.get());
            {
                // The inner scope lets go of the header before the rollback.
                TkrBlockAccess access(file, nullptr, u"", 0);
                auto header = access.HeaderAccess(&t, true);
                TkrReleaseMethod release;
                ExpectRaises(DBIERR_HEADERCORRUPT, {}, [&] { header->GetNewBlock(&t, 1, release); });
            }
            t.Rollback();
        }
        CloseTable(file);
        // Every case creates the file anew under the same name, so it is removed at the end of
        // each pass.
        std::filesystem::remove(Folder / "damaged.kr");
    }
}

TEST_F(TableHeaderTest, Version1FilesOpenButAreNeverCreated) {
    // A version 1 header as older servers wrote it: 4 KB blocks, three blocks, block 2 freed.
    std::vector<uint8_t> bytes(3 * 4096, 0);
    std::memcpy(bytes.data(), "KR!1", 4);
    // The usable size is the full block here: version 1 has no owner ID at the end of its blocks.
    krPutU32(bytes.data(), 20, 4096);
    // The head of the freed chain is block 2, the count at 28 is one and the used count at 32
    // includes the freed block.
    krPutU32(bytes.data(), 24, 2);
    krPutU32(bytes.data(), 28, 1);
    krPutU32(bytes.data(), 32, 3);
    krPutU32(bytes.data(), 36, 20000);
    bytes[72] = 11;
    std::memcpy(bytes.data() + 73, "kr1xDefault", 11);
    std::memcpy(bytes.data() + 4096, "KRSH", 4);
    // Each block carries its own number at offset 4; block 0 has its 0 already from the zeroed
    // buffer.
    krPutU32(bytes.data(), 4096 + 4, 1);
    std::memcpy(bytes.data() + 8192, "DEAD", 4);
    krPutU32(bytes.data(), 8192 + 4, 2);
    // The next freed block, at offset 16: 0 stands for none, where version 2 marks a missing map
    // block with 0xFFFFFFFF.
    krPutU32(bytes.data(), 8192 + 16, 0);
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before it is opened.
    std::ofstream(Folder / "old.kr", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("old.kr", file));
    EXPECT_EQ(4096u, file->fiBlockSizeBytes);
    Committed([&](TkrBaseTransaction* t) {
        TkrBlockAccess access(file, nullptr, u"", 0);
        auto header = access.HeaderAccess(t, true);
        // Version 1 has no directory: the offset 1024 is fixed for "Record", and the name is
        // matched without regard to case.
        EXPECT_EQ(1024, header->RegisterHeaderSection("RECORD", 20, false, false));
        EXPECT_EQ(std::optional<uint16_t>(1024), header->FindHeaderSection("record", 20));
        EXPECT_EQ(std::nullopt, header->FindHeaderSection("StreamOwners", 0));
        ExpectRaises<Ekr1xFileHeaderAccessException>(
            DBIERR_NOTSUPPORTED, u"Custom HeaderSections are not supported in a v1 header",
            [&] { header->RegisterHeaderSection("Other", 4, true, false); });
        // The version 1 access does not override ChangePassword, so the base class answers with
        // its own exception type and the name of the actual class in the text.
        ExpectRaises<EkrFileHeaderAccessException>(DBIERR_NOTSUPPORTED,
                                                   u"ChangePassword not supported by Tkr1xFileHeaderAccess",
                                                   [&] { header->ChangePassword(u"x"); });
        TkrHeldBlock reused, appended;
        // The first call takes block 2 off the freed chain and empties it; the second has to
        // append and gets block 3, raising the used count from 3 to 4.
        reused.PointerSlot() = header->GetNewBlock(t, 1, reused.ReleaseSlot());
        appended.PointerSlot() = header->GetNewBlock(t, 1, appended.ReleaseSlot());
        EXPECT_EQ(2u, krBlockNumberOf(reused.Get()));
        EXPECT_EQ(3u, krBlockNumberOf(appended.Get()));
        EXPECT_EQ(0u, header->AvailableBlocks());
        header->DeleteBlock(t, appended.Get());
        EXPECT_EQ(1u, header->AvailableBlocks());
        // Freeing rewrites the block itself, since in version 1 the freed blocks form the list.
        EXPECT_TRUE(krHasSignature(appended.Get(), krSignatureDEAD));
    });
    const auto h = Header(file);
    // The block freed last is the head of the chain. The used count stays at 4, because freeing a
    // block does not shrink the file.
    EXPECT_EQ(3u, krGetU32(h.data(), 24));
    EXPECT_EQ(4u, krGetU32(h.data(), 32));

    // The file is set up by hand so that AddHeader can be called with the version 1 signature,
    // which must raise 12289.
    auto created = TkrBaseFile::Alloc(true, Folder / "new1.kr", Bm.get());
    created->fiKorvidVersion = krTableFormatVersion;
    created->OpenFile(omReadWrite, smExclusive, false, true);
    TestTransaction t(Bm.get());
    ExpectRaises<Ekr1xFileHeaderAccessException>(DBIERR_NOTSUPPORTED,
                                                 u"Can't create new files with v1 header",
                                                 [&] { created->AddHeader(&t, {}, krSignatureKR1); });
    t.Rollback();
    // The buffer manager gives up the file before it is closed.
    Bm->RemoveFile(created.get());
    created->CloseFile();
}

}  // namespace
}  // namespace kr::test
