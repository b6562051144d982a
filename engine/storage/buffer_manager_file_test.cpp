#include "engine/storage/buffer_manager_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/table_file_test_support.h"
#include "platform/file.h"

namespace kr {
namespace {

using test::TableFileFixture;
using test::TestTransaction;

class BufferManagerFileTest : public TableFileFixture {
  protected:
    // The containers of a file's block table.
    static int ContainerCount(const TkrBaseFile& aFile) {
        int n = 0;
        for (const TkrBlockContainer* c = aFile.fiBlockContainerList; c != nullptr; c = c->bcNext) ++n;
        return n;
    }
    // A table whose header is stamped with aVersion; closed again.
    void CreateStamped(const char* aName, int32_t aVersion) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->fiKorvidVersion = aVersion;
        file->fiStreamEngineName = u"kr1xDefault";
        file->OpenFile(omReadWrite, smExclusive, false, true);
        TestTransaction t(Bm.get());
        ASSERT_EQ(0u, file->AddHeader(&t, {}, krSignatureKR2));
        t.Commit();
        Bm->RemoveFile(file.get());
        file->CloseFile();
    }
};

TEST_F(BufferManagerFileTest, FileOfANewerVersionIsRefused) {
    CreateStamped("newer.kr1", 45016);
    TkrBaseFile* file = nullptr;
    EXPECT_EQ(DBIERR_KR_TABLEVERSION, OpenTable("newer.kr1", file));
    EXPECT_EQ(nullptr, file->fiHeaderAccessFactory);
    EXPECT_EQ(nullptr, file->LookupBlock(0));
    EkrBaseException e(DBIERR_KR_TABLEVERSION);  // takes the text the refusal set for the thread
    EXPECT_EQ(
        u"Table \"" + file->FileName() +
            u"\" was created with version 4.5016 of KorvidDB, which is newer than this server's version "
            u"(4.5015).",
        e.GetErrorString());
    CreateStamped("current.kr1", 45015);
    EXPECT_EQ(0u, OpenTable("current.kr1", file));
}

TEST_F(BufferManagerFileTest, UnknownSignatureNamesTheFile) {
    {
        std::ofstream out(Folder / "alien.kr1", std::ios::binary);
        std::string block(4096, '\0');
        block.replace(0, 4, "ZZZZ");
        out << block;
    }
    TkrBaseFile* file = nullptr;
    test::ExpectRaises<EkrFileHeaderAccessException>(
        DBIERR_UNKNOWNFILE,
        u"\"" + os::PathToText(Folder / "alien.kr1") +
            u"\" is not a KorvidDB formatted file, or its file header is corrupt",
        [&] { OpenTable("alien.kr1", file); });
}

TEST_F(BufferManagerFileTest, FormatRegistryRefusesDuplicatesAndReportsMissingFormats) {
    // A second format for a signature taken.
    class SecondFormat : public TkrFileHeaderAccessFactoryClass {
      public:
        std::u16string_view ClassName() const override { return u"SecondFormat"; }
        std::unique_ptr<TkrBaseFileHeaderAccessFactory> Create(const TkrBlockSignature& aSignature,
                                                               void* aHeader,
                                                               TkrBaseFile* aFile) const override {
            return std::make_unique<Tkr2xFileHeaderAccessFactory>(aSignature, aHeader, aFile);
        }
    };
    const SecondFormat second;
    EXPECT_THROW(TkrBaseFileHeaderAccessFactory::Register(krSignatureKR2, &second), os::EStringListError);
    const TkrBlockSignature other{{'N', 'O', 'N', 'E'}};
    test::ExpectRaises<EkrFileHeaderAccessException>(DBIERR_KR_UNSUPHEADER, u"", [&] {
        TkrBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(other);
    });
    EXPECT_EQ(4, TkrBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(krSignatureKR2));
    krUnregisterTableHeaderFormats();
    test::ExpectRaises<EkrFileHeaderAccessException>(DBIERR_KR_REGISTERFHAF, u"", [&] {
        TkrBaseFileHeaderAccessFactory::CheckValid(krSignatureKR2, nullptr, true);
    });
    krRegisterTableHeaderFormats();
    EXPECT_NO_THROW(TkrBaseFileHeaderAccessFactory::CheckValid(krSignatureKR2, nullptr, true));
}

// The block table is a radix tree over the number's bytes; empty containers go level by level.
TEST_F(BufferManagerFileTest, BlockTableFreesEmptyContainers) {
    auto file = TkrBaseFile::Alloc(true, Folder / "table.kr1", Bm.get());
    auto count = [&] { return ContainerCount(*file); };
    TkrBufferManagerLock guard(*Bm);
    TkrReadOnlyBlock a(Bm.get(), file.get(), 65536, true);
    TkrReadOnlyBlock b(Bm.get(), file.get(), 256, true);
    file->EnterBlock(&a);
    file->EnterBlock(&b);
    EXPECT_EQ(5, count());  // one first-level, two second-level and two third-level containers
    // Every container's entries start on a cache line, so that the runs of two shards share none.
    const auto* first = file->fiBlocks[0].load();
    const auto* second = static_cast<const TkrBlockContainer*>(first->bcBlocks[1].load());
    const auto* third = static_cast<const TkrBlockContainer*>(second->bcBlocks[0].load());
    for (const TkrBlockContainer* container : {first, second, third})
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(container->bcBlocks) % 64);
    EXPECT_EQ(&a, file->LookupBlock(65536));
    EXPECT_EQ(&b, file->LookupBlock(256));
    EXPECT_EQ(nullptr, file->LookupBlock(257));
    file->RemoveBlockEntry(&b);
    EXPECT_EQ(3, count());
    EXPECT_EQ(nullptr, file->LookupBlock(256));
    file->RemoveBlockEntry(&a);
    EXPECT_EQ(0, count());
    EXPECT_EQ(nullptr, file->fiBlocks[0].load());
    EXPECT_EQ(0, file->CachedBlockCount());
}

// A block container stays while any run of it (the blocks one shard guards) has an entry, and goes with
// the last entry of the last run, in whatever order runs fill and empty; counts and lists see every entry.
TEST_F(BufferManagerFileTest, BlockContainerStaysUntilItsLastRunEmpties) {
    auto file = TkrBaseFile::Alloc(true, Folder / "table.kr1", Bm.get());
    auto containers = [&] { return ContainerCount(*file); };
    TkrBufferManagerLock guard(*Bm);
    // 256..258 share a run, 272 and 511 have runs of their own, all in the container of 256..511.
    std::map<TkrBlockNumber, std::unique_ptr<TkrReadOnlyBlock>> blocks;
    for (TkrBlockNumber n : {256u, 257u, 258u, 272u, 511u})
        blocks[n] = std::make_unique<TkrReadOnlyBlock>(Bm.get(), file.get(), n, true);
    struct Step {
        bool Enter;
        TkrBlockNumber Block;
        int Containers;  // after the step
    };
    const Step steps[] = {
        {true, 257, 3},  {true, 256, 3}, {true, 272, 3},  {false, 257, 3}, {false, 256, 3}, {true, 258, 3},
        {false, 272, 3}, {true, 511, 3}, {false, 258, 3}, {true, 256, 3},  {false, 511, 3}, {false, 256, 0},
        {true, 511, 3},  {true, 272, 3}, {false, 511, 3}, {false, 272, 0},
    };
    std::set<TkrBlockNumber> in;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << (step.Enter ? "enter " : "remove ") << step.Block);
        TkrReadOnlyBlock* block = blocks[step.Block].get();
        if (step.Enter) {
            file->EnterBlock(block);
            in.insert(step.Block);
        } else {
            file->RemoveBlockEntry(block);
            in.erase(step.Block);
        }
        EXPECT_EQ(step.Containers, containers());
        std::vector<TkrBlockNumber> listed;
        for (TkrReadOnlyBlock* cached : file->CachedBlocks()) listed.push_back(cached->robBlockNum);
        EXPECT_EQ(std::vector<TkrBlockNumber>(in.begin(), in.end()), listed);
        EXPECT_EQ(static_cast<int32_t>(in.size()), file->CachedBlockCount());
        for (const auto& [number, object] : blocks)
            EXPECT_EQ(in.count(number) != 0 ? object.get() : nullptr, file->LookupBlock(number)) << number;
    }
}

// The cached blocks come in block-number order, whatever order the containers were made in, and a
// container's entries are all found also when some before them were removed.
TEST_F(BufferManagerFileTest, CachedBlocksListsEveryEntryInOrder) {
    auto file = TkrBaseFile::Alloc(true, Folder / "table.kr1", Bm.get());
    TkrBufferManagerLock guard(*Bm);
    EXPECT_TRUE(file->CachedBlocks().empty());
    const TkrBlockNumber numbers[] = {0x01000005, 300, 0, 7, 0x00010000, 255, 3, 0x01000004, 511};
    std::vector<std::unique_ptr<TkrReadOnlyBlock>> blocks;
    for (TkrBlockNumber number : numbers) {
        blocks.push_back(std::make_unique<TkrReadOnlyBlock>(Bm.get(), file.get(), number, true));
        file->EnterBlock(blocks.back().get());
    }
    // 3 leaves the first slots of its container empty before 7 and 255.
    file->RemoveBlockEntry(blocks[6].get());
    std::vector<TkrBlockNumber> found;
    for (TkrReadOnlyBlock* block : file->CachedBlocks()) found.push_back(block->robBlockNum);
    EXPECT_EQ((std::vector<TkrBlockNumber>{0, 7, 255, 300, 511, 0x00010000, 0x01000004, 0x01000005}), found);
    for (auto& block : blocks) file->RemoveBlockEntry(block.get());
    EXPECT_TRUE(file->CachedBlocks().empty());
}

// Threads that each fill and empty runs of their own in one container, under their blocks' shards alone,
// make the container's last run empty and its first fill again at once, over and over: an entry is always
// found while it stands (none goes into a container on its way out), and the table ends without containers.
TEST_F(BufferManagerFileTest, RunsOfOneContainerFillAndEmptyAtOnce) {
    auto file = TkrBaseFile::Alloc(true, Folder / "table.kr1", Bm.get());
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::atomic<int> lost{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Runs 2t and 2t + 1 of the container of 256..511, a block of each in turn.
            std::vector<std::unique_ptr<TkrReadOnlyBlock>> blocks;
            for (TkrBlockNumber k : {0u, 16u, 5u, 27u})
                blocks.push_back(std::make_unique<TkrReadOnlyBlock>(
                    Bm.get(), file.get(), 256 + 32 * static_cast<TkrBlockNumber>(t) + k, true));
            for (int round = 0; round < kRounds; ++round) {
                TkrReadOnlyBlock* block = blocks[static_cast<size_t>(round) % blocks.size()].get();
                TkrCacheShardLock guard(*Bm, *block->boShard);
                file->EnterBlock(block);
                if (file->LookupBlock(block->robBlockNum) != block) lost.fetch_add(1);
                file->RemoveBlockEntry(block);
                if (file->LookupBlock(block->robBlockNum) != nullptr) stale.fetch_add(1);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, lost.load());
    EXPECT_EQ(0, stale.load());
    TkrBufferManagerLock guard(*Bm);
    EXPECT_EQ(0, ContainerCount(*file));
    EXPECT_EQ(0, file->CachedBlockCount());
}

// A file's folder is the expansion of the folder part of its name, with a trailing separator, for names
// already in that form and for any other.
TEST_F(BufferManagerFileTest, FileFolderIsTheExpandedFolderOfItsName) {
    const std::string base = os::ExpandFileName(Folder.Path()).native();
    const std::string cases[] = {base + "/t.kr1",      base + "/sub/t.kr1", "/t.kr1",         "t.kr1",
                                 "sub/t.kr1",          base + "/./t.kr1",   base + "//t.kr1", "../t.kr1",
                                 base + "/a/../t.kr1", "sub\\t.kr1",        base + "/t.kr1/", "./t.kr1"};
    for (const std::string& name : cases) {
        std::filesystem::path folder = std::filesystem::path(name).parent_path();
        if (folder.empty()) folder = ".";
        auto file = TkrBaseFile::Alloc(true, name, Bm.get());
        EXPECT_EQ((os::ExpandFileName(folder) / "").native(), file->fiPath.native()) << name;
        EXPECT_EQ(name, file->fiName.native());
    }
}

TEST_F(BufferManagerFileTest, RelativeNamesGoUnderTheFilesFolder) {
    auto file = TkrBaseFile::Alloc(true, Folder / "name.kr1", Bm.get());
    EXPECT_EQ(os::ExpandFileName(Folder.Path()) / "", file->fiPath);
    EXPECT_EQ(std::filesystem::path("/abs/x.kr1"), file->ExpandRelativeFileName("/abs/x.kr1"));
    EXPECT_EQ(file->fiPath / "sub/x.kr1", file->ExpandRelativeFileName("  sub\\x.kr1 "));
    EXPECT_EQ(os::PathToText(file->fiPath / "name.kr1"), file->FileName());
}

TEST_F(BufferManagerFileTest, IteratorsReadPastTheCache) {
    auto empty = TkrBaseFile::Alloc(true, Folder / "empty.kr1", Bm.get());
    empty->OpenFile(omReadWrite, smExclusive, false, true);
    int visited = 0;
    auto counter = [](void* aCookie, TkrBlockNumber, const void*) {
        ++*static_cast<int*>(aCookie);
        return birContinue;
    };
    EXPECT_EQ(birContinue, empty->IterateBlocks(&visited, counter));
    EXPECT_EQ(0, visited);
    empty->CloseFile();

    TkrBaseFile* file = CreateTable("iter.kr1");
    AppendBlocks(file, 5, 3);
    std::vector<TkrBlockNumber> numbers;
    auto collect = [](void* aCookie, TkrBlockNumber aNumber, const void* aBlock) {
        if (aBlock != nullptr)
            static_cast<std::vector<TkrBlockNumber>*>(aCookie)->push_back(krBlockNumberOf(aBlock));
        return aNumber == 3 ? birStop : birContinue;
    };
    EXPECT_EQ(birStop, file->IterateBlocksRaw(&numbers, collect));
    EXPECT_EQ((std::vector<TkrBlockNumber>{0, 1, 2, 3}), numbers);
}

TEST_F(BufferManagerFileTest, BlockAccessChecksBlockNumbers) {
    TkrBaseFile* file = CreateTable("verify.kr1");
    const auto numbers = AppendBlocks(file, 3, 1);
    TkrBlockAccess access(file, nullptr, u"base", 0);
    EXPECT_FALSE(access.ValidBlock(0, static_cast<TkrBaseTransaction*>(nullptr)));
    EXPECT_TRUE(access.ValidBlock(3, static_cast<TkrBaseTransaction*>(nullptr)));
    EXPECT_FALSE(access.ValidBlock(4, static_cast<TkrBaseTransaction*>(nullptr)));
    {
        // Block 2 claims to be block 9.
        TestTransaction t(Bm.get());
        TkrHeldBlock b;
        b.PointerSlot() = Bm->GetBlock(file, &t, numbers[1], true, b.ReleaseSlot());
        krPutU32(b.Get(), krBlockHeaderNumberOffset, 9);
        b.Reset();
        // Committing an image that names another block is refused.
        EXPECT_THROW(t.Commit(), EkrFileHeaderAccessException);
        t.Rollback();
    }
    TestTransaction t(Bm.get());
    {
        TkrHeldBlock b;
        b.PointerSlot() = Bm->GetBlock(file, &t, numbers[1], true, b.ReleaseSlot());
        krPutU32(b.Get(), krBlockHeaderNumberOffset, 9);
    }
    TkrReleaseMethod release;
    test::ExpectRaises<EkrFileHeaderAccessException>(
        DBIERR_FILECORRUPT,
        u"Block 2 is identified as block 9 in the block header in file \"" + file->FileName() + u"\"",
        [&] { access.GetBlock(&t, numbers[1], 1, false, release); });
    EXPECT_FALSE(release);
    EXPECT_FALSE(file->LookupBlock(numbers[1])->HasReferences());
    t.Rollback();
}

TEST_F(BufferManagerFileTest, EncryptedTableRoundTrips) {
    TkrBaseFile* file = CreateTable("secret.kr1", krbs8k, u"kr1xDefault", u"pass");
    EXPECT_EQ(8192u - 16 - 4, file->fiBlockSizeBytes);  // the cipher's trailer and the owner ID
    const auto numbers = AppendBlocks(file, 4, 8);
    CloseTable(file);
    {
        // On disk the blocks are enciphered.
        TkrPositionalPosixFile raw;
        raw.fiName = Folder / "secret.kr1";
        raw.fiPath = Folder.Path() / "";
        raw.OpenFile(omReadOnly, smShared, false, false);
        std::vector<uint8_t> block(8192);
        raw.ReadFileExactAt(8192, 8192, block.data());
        EXPECT_FALSE(test::HasPattern(block.data(), 1, 8192 - 16 - 4, 8));
        raw.CloseFile();
    }
    EXPECT_NE(0u, OpenTable("secret.kr1", file, omReadWrite, u"wrong"));
    CloseTable(file);
    ASSERT_EQ(0u, OpenTable("secret.kr1", file, omReadWrite, u"pass"));
    ASSERT_NE(nullptr, file->fiEncryptionEngine);
    for (TkrBlockNumber n : numbers) EXPECT_TRUE(BlockHasPattern(file, n, 8)) << n;
}

TEST_F(BufferManagerFileTest, PasswordChangeNeedsRootTableAndEngine) {
    TkrBaseFile* file = CreateTable("pw.kr1");
    TestTransaction t(Bm.get());
    TkrBlockAccess child(file, nullptr, u"", 7);
    test::ExpectRaises<EkrBaseException>(DBIERR_NOTSUPPORTED,
                                         u"ChangePassword is only allowed for the root table",
                                         [&] { child.ChangePassword(&t, u"x"); });
    TkrBlockAccess root(file, nullptr, u"", 0);
    test::ExpectRaises(DBIERR_NOTSUPPORTED,
                       u"ChangePassword is only supported for tables with an encryption engine",
                       [&] { root.ChangePassword(&t, u"x"); });
    t.Rollback();
}

// A temporary file lives in the cache alone: nothing is opened or written.
TEST_F(BufferManagerFileTest, TemporaryFileStaysInTheCache) {
    auto file = TkrBaseFile::Alloc(true, Folder / "temp.kr1", Bm.get());
    file->fiAttributes = krFileAttr(krfaTemporary);
    file->fiBlockSizeBytes = 4096;
    file->OpenFile(omReadWrite, smExclusive, false, true);
    EXPECT_EQ(u"(memory)", file->FileName());
    {
        TkrHeldBlock header;
        bool readOnly = false;
        ASSERT_EQ(0u, Bm->AddFile(file.get(), nullptr, {}, false, header.ReleaseSlot(), header.PointerSlot(),
                                  readOnly));
    }
    {
        TestTransaction t(Bm.get());
        for (TkrBlockNumber n = 1; n <= 3; ++n) {
            TkrHeldBlock b;
            b.PointerSlot() = Bm->AddBlock(file.get(), &t, n, b.ReleaseSlot());
            test::FormatBlock(b.Get(), n, 4096, 6);
        }
        t.Commit();
    }
    EXPECT_FALSE(std::filesystem::exists(Folder / "temp.kr1"));
    EXPECT_EQ(3 * 4096, file->FileSize());
    for (TkrBlockNumber n = 1; n <= 3; ++n) EXPECT_TRUE(BlockHasPattern(file.get(), n, 6)) << n;
    Files.push_back(std::move(file));
}

}  // namespace
}  // namespace kr
