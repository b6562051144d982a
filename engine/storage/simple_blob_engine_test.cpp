#include "engine/storage/simple_blob_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/blob_test_support.h"

namespace kr::test {
namespace {

using Simple = TkrSimpleBlobEngine;

class SimpleBlobTest : public BlobFileFixture {
  protected:
    SimpleBlobTest() { Open(u"kr1xSimple"); }
    uint32_t Capacity() { return static_cast<Simple&>(*Engine).BlockCapacity(); }
    int64_t NewBlob(TkrBaseTransaction* aTrans) {
        int64_t nr = 0;
        Engine->AddBlob(aTrans, nr);
        return nr;
    }
    std::vector<uint8_t> Block(TkrBaseTransaction* aTrans, TkrBlockNumber aBlock) {
        TkrHeldBlock held;
        held.PointerSlot() = FileList[0]->GetBlock(aTrans, aBlock, 0, false, held.ReleaseSlot());
        return std::vector<uint8_t>(held.Bytes(), held.Bytes() + 40);
    }
};

TEST_F(SimpleBlobTest, ChainsFillBlockByBlock) {
    EXPECT_EQ(4092u - 27u, Capacity());
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    std::vector<uint8_t> first = Block(&t, static_cast<TkrBlockNumber>(nr));
    EXPECT_EQ(std::vector<uint8_t>({'K', 'R', 'B', 'H'}),
              std::vector<uint8_t>(first.begin(), first.begin() + 4));
    EXPECT_EQ(Simple::krsbData, first[16]);
    EXPECT_EQ(Simple::krNoBlock, krGetU32(first.data(), 17));
    EXPECT_EQ(0u, krGetU32(first.data(), 21));
    // Exactly one block's worth fills the first block; the next byte takes a second one.
    const std::vector<uint8_t> full = BlobPattern(Capacity());
    Write(&t, nr, 0, full);
    first = Block(&t, static_cast<TkrBlockNumber>(nr));
    EXPECT_EQ(Simple::krNoBlock, krGetU32(first.data(), 17));
    EXPECT_EQ(Capacity(), krGetU16(first.data(), 25));
    Write(&t, nr, Capacity(), {42});
    first = Block(&t, static_cast<TkrBlockNumber>(nr));
    const TkrBlockNumber second = krGetU32(first.data(), 17);
    ASSERT_NE(Simple::krNoBlock, second);
    EXPECT_EQ(1u, krGetU16(Block(&t, second).data(), 25));
    EXPECT_EQ(Capacity() + 1, Length(&t, nr));
    // Overwriting across the block boundary keeps the used counts and the length.
    Write(&t, nr, Capacity() - 2, {7, 8, 9});
    std::vector<uint8_t> expected = full;
    expected.push_back(42);
    std::copy_n(std::vector<uint8_t>{7, 8, 9}.begin(), 3, expected.end() - 3);
    EXPECT_EQ(expected, ReadAll(&t, nr));
    EXPECT_TRUE(ReadAll(&t, nr, Capacity() + 1).empty());
    ExpectRaises(DBIERR_INVALIDBLOBOFFSET, u"", [&] { Write(&t, nr, Capacity() + 2, {1}); });
    t.Commit();
}

TEST_F(SimpleBlobTest, RandomChangesMatchAModel) {
    std::mt19937 random(77);
    std::vector<uint8_t> model;
    int64_t nr = 0;
    Committed([&](TkrBaseTransaction* t) {
        nr = NewBlob(t);
        for (int step = 0; step < 300; ++step) {
            if (random() % 8 == 0) {
                const auto len = static_cast<uint32_t>(random() % (model.size() + 1));
                Engine->Truncate(t, nr, len);
                model.resize(len);
            } else {
                const auto offset = static_cast<uint32_t>(random() % (model.size() + 1));
                const std::vector<uint8_t> bytes =
                    BlobPattern(random() % 10000, static_cast<uint32_t>(step) | 1);
                Write(t, nr, offset, bytes);
                if (offset + bytes.size() > model.size()) model.resize(offset + bytes.size());
                std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
            }
            ASSERT_EQ(model.size(), Length(t, nr));
            ASSERT_EQ(model, ReadAll(t, nr)) << "step " << step;
        }
    });
    ReopenTable();
    TestTransaction t(Bm.get());
    EXPECT_EQ(model, ReadAll(&t, nr));
    EXPECT_FALSE(Engine->FreeBlob(&t, nr));
    Engine->Truncate(&t, nr, 0);
    EXPECT_TRUE(Engine->FreeBlob(&t, nr));
    t.Commit();
}

TEST_F(SimpleBlobTest, DeletedAndForeignBlocksAreNoBlobs) {
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    Write(&t, nr, 0, BlobPattern(10000));
    Engine->DeleteBlob(&t, nr);
    ExpectRaises(DBIERR_BLOBERR, u"", [&] { Length(&t, nr); });
    ExpectRaises(DBIERR_INVALIDBLOBHANDLE, u"", [&] { Length(&t, 0); });
    // A number beyond the file is no BLOB either (not a damaged file).
    ExpectRaises(DBIERR_INVALIDBLOBHANDLE, u"", [&] { Length(&t, 100000); });
    t.Commit();
}

TEST_F(SimpleBlobTest, FileBlobsAndLinks) {
    std::ofstream(Folder / "data.bin") << "0123456789";
    TestTransaction t(Bm.get());
    int64_t file = 0;
    Engine->AddFileBlob(&t, u"data.bin", file);
    int64_t refused = 0;
    ExpectRaises(DBIERR_KR_FILEBLOBOPEN, u"", [&] { Engine->AddFileBlob(&t, u"../data.bin", refused); });
    std::u16string name;
    EXPECT_TRUE(Engine->IsFileBlob(&t, file, name));
    EXPECT_EQ(u"data.bin", name);
    EXPECT_EQ(10u, Length(&t, file));
    EXPECT_EQ(std::vector<uint8_t>({'4', '5'}), ReadAll(&t, file, 4, 2));
    ExpectRaises(DBIERR_READONLYFLD, u"", [&] { Write(&t, file, 0, {1}); });
    ExpectRaises(DBIERR_READONLYFLD, u"", [&] { Engine->Truncate(&t, file, 0); });
    int64_t link = 0;
    Engine->AddBlobLink(&t, u"Source", -5, link);
    int64_t source = 0;
    EXPECT_TRUE(Engine->IsBlobLink(&t, link, name, source));
    EXPECT_EQ(u"Source", name);
    EXPECT_EQ(-5, source);
    EXPECT_FALSE(Engine->IsFileBlob(&t, link, name));
    ExpectRaises(DBIERR_READONLYFLD, u"", [&] { Write(&t, link, 0, {1}); });
    t.Commit();
}

}  // namespace
}  // namespace kr::test
