#include "engine/storage/temporary_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <tuple>
#include <vector>

#include "engine/foundation/error_code_test_support.h"
#include "engine/foundation/errors.h"
#include "platform/file.h"

namespace kr {
namespace {

constexpr int64_t kChunk = 4194304;

std::vector<uint8_t> Block(TkrBlockSizeAll aSize, uint8_t aFill) {
    return std::vector<uint8_t>(size_t{4096} << (aSize == krbs4M ? 10 : aSize), aFill);
}

class TemporaryStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fDir = std::filesystem::temp_directory_path() /
               ("kr_tempstore_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(fDir);
        fStorage = std::make_unique<TkrChunkedTempStorage>(fDir);
    }
    void TearDown() override {
        fStorage.reset();
        std::filesystem::remove_all(fDir);
    }
    TkrBlockTmpNum Write(TkrBlockSizeAll aSize, uint8_t aFill) {
        return fStorage->WriteBlock(Block(aSize, aFill).data(), aSize);
    }
    int64_t FileSize() const {
        return static_cast<int64_t>(std::filesystem::file_size(fStorage->FileName()));
    }
    uint32_t ErrorOf(const std::function<void()>& aCall) { return test_support::RaisedErrorCode(aCall); }

    std::filesystem::path fDir;
    std::unique_ptr<TkrChunkedTempStorage> fStorage;
};

TEST_F(TemporaryStorageTest, FileIsNamedInTheFolderAndGoesAwayWithTheStorage) {
    const auto name = fStorage->FileName();
    EXPECT_EQ(name.parent_path(), fDir);
    EXPECT_TRUE(std::regex_match(
        name.filename().string(),
        std::regex("KorvidDB_TemporaryStorage_" + std::to_string(getpid()) + "_[0-9]+\\.tmp")));
    EXPECT_TRUE(std::filesystem::exists(name));
    TkrChunkedTempStorage second(fDir);
    EXPECT_NE(second.FileName(), name);  // unique within the process
    fStorage.reset();
    EXPECT_FALSE(std::filesystem::exists(name));

    // Files a crashed process left behind go when the next storage is made in the folder; files of live
    // storages stay, and so do unlocked files of a live process (it may be between creating its file and
    // locking it).
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const auto stale = fDir / ("KorvidDB_TemporaryStorage_" + std::to_string(dead) + "_1.tmp");
    const auto creating = fDir / ("KorvidDB_TemporaryStorage_" + std::to_string(getpid()) + "_999.tmp");
    std::ofstream(stale) << "left over";
    std::ofstream(creating) << "being made";
    TkrChunkedTempStorage third(fDir);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(creating));
    EXPECT_TRUE(std::filesystem::exists(second.FileName()));
    EXPECT_TRUE(std::filesystem::exists(third.FileName()));
    // A folder that does not exist: the operating-system error with the storage's context.
    try {
        TkrChunkedTempStorage missing(fDir / "no" / "such");
        FAIL();
    } catch (const EkrChunkedTempStorageException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_OSUNKNOWN);
        EXPECT_NE(e.Message().find(u"Temporary Storage Manager"), std::u16string::npos);
    }
}

TEST_F(TemporaryStorageTest, NumbersFollowChunksAndPages) {
    EXPECT_EQ(Write(krbs4k, 1), 0u);
    EXPECT_EQ(Write(krbs4k, 2), 1u);
    EXPECT_EQ(Write(krbs8k, 3), 1024u);  // a new chunk, page 0
    EXPECT_EQ(Write(krbs8k, 4), 1026u);  // 8 KB blocks step two pages
    EXPECT_EQ(Write(krbs4k, 5), 2u);
    EXPECT_EQ(Write(krbs4M, 6), 2048u);  // a whole chunk
    EXPECT_EQ(Write(krbs64k, 7), 3072u);
    EXPECT_EQ(fStorage->Size(), 4 * kChunk);
    EXPECT_EQ(FileSize(), 4 * kChunk);
    EXPECT_EQ(fStorage->InUse(), 3 * 4096 + 2 * 8192 + kChunk + 65536);
    // In the file, a block lies at its number times 4096.
    std::ifstream raw(fStorage->FileName(), std::ios::binary);
    for (const auto& [number, size, fill] :
         {std::tuple{1u, krbs4k, 2}, std::tuple{1026u, krbs8k, 4}, std::tuple{3072u, krbs64k, 7}}) {
        std::vector<uint8_t> bytes(Block(size, 0).size());
        raw.seekg(std::streamoff{number} * 4096);
        raw.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(bytes, Block(size, static_cast<uint8_t>(fill))) << number;
    }

    // A released page is the next one handed out.
    fStorage->ReleaseBlock(1, krbs4k);
    EXPECT_EQ(Write(krbs4k, 8), 1u);
}

TEST_F(TemporaryStorageTest, ReadReleasesPeekKeepsAndBadNumbersGive15496) {
    const auto a = Write(krbs16k, 0xA1), b = Write(krbs16k, 0xB2);
    std::vector<uint8_t> buffer(16384);
    fStorage->PeekBlock(b, krbs16k, buffer.data());
    fStorage->PeekBlock(b, krbs16k, buffer.data());
    EXPECT_EQ(buffer, Block(krbs16k, 0xB2));
    fStorage->ReadBlock(a, krbs16k, buffer.data());
    EXPECT_EQ(buffer, Block(krbs16k, 0xA1));
    EXPECT_EQ(fStorage->TotalRead(), 3 * 16384);
    EXPECT_EQ(fStorage->TotalWrite(), 2 * 16384);

    EXPECT_EQ(ErrorOf([&] { fStorage->ReadBlock(a, krbs16k, buffer.data()); }), DBIERR_KR_TS_INVALIDBLOCK);
    EXPECT_EQ(ErrorOf([&] { fStorage->ReadBlock(b, krbs8k, buffer.data()); }), DBIERR_KR_TS_INVALIDBLOCK);
    EXPECT_EQ(ErrorOf([&] { fStorage->PeekBlock(b + 1, krbs16k, buffer.data()); }),
              DBIERR_KR_TS_INVALIDBLOCK);
    EXPECT_EQ(ErrorOf([&] { fStorage->ReleaseBlock(5000, krbs16k); }), DBIERR_KR_TS_INVALIDBLOCK);
    EXPECT_EQ(ErrorOf([&] { fStorage->ReleaseBlock(0xFFFFFFFF, krbs16k); }), DBIERR_KR_TS_INVALIDBLOCK);
    fStorage->ReleaseBlock(b, krbs16k);
    EXPECT_EQ(fStorage->InUse(), 0);
}

// Small blocks on consecutive pages reach the file as one run: they read back from the run before it is
// written, a page released and taken again within the run reads its new bytes, and the run is in the file
// once a block that does not follow it comes.
TEST_F(TemporaryStorageTest, SmallBlocksGoToTheFileInRuns) {
    for (uint8_t i = 0; i < 16; ++i) ASSERT_EQ(Write(krbs4k, static_cast<uint8_t>(0x40 + i)), i);
    std::vector<uint8_t> buffer(4096);
    fStorage->PeekBlock(3, krbs4k, buffer.data());
    EXPECT_EQ(buffer, Block(krbs4k, 0x43));
    fStorage->ReleaseBlock(5, krbs4k);
    EXPECT_EQ(Write(krbs4k, 0x99), 5u);
    fStorage->ReadBlock(5, krbs4k, buffer.data());
    EXPECT_EQ(buffer, Block(krbs4k, 0x99));
    EXPECT_EQ(Write(krbs4k, 0x77), 5u);
    EXPECT_EQ(Write(krbs4k, 0x50), 16u);  // the run is full: it is written, a new one begins

    std::ifstream raw(fStorage->FileName(), std::ios::binary);
    std::vector<uint8_t> bytes(16 * 4096);
    raw.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (size_t page = 0; page < 16; ++page) {
        const uint8_t fill = page == 5 ? 0x77 : static_cast<uint8_t>(0x40 + page);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + page * 4096, bytes.begin() + (page + 1) * 4096),
                  Block(krbs4k, fill))
            << page;
    }
    // Blocks of a run and blocks read from the file alike.
    for (const auto& [number, fill] : {std::pair{16u, 0x50}, std::pair{15u, 0x4F}, std::pair{0u, 0x40}}) {
        fStorage->PeekBlock(number, krbs4k, buffer.data());
        EXPECT_EQ(buffer, Block(krbs4k, static_cast<uint8_t>(fill))) << number;
    }

    // A chunk emptied while its run waits: the run is dropped with it, the file cut to nothing.
    for (TkrBlockTmpNum n = 0; n <= 16; ++n) fStorage->ReleaseBlock(n, krbs4k);
    EXPECT_EQ(FileSize(), 0);
    EXPECT_EQ(Write(krbs16k, 0x61), 0u);  // the chunk serves 16 KB blocks now
    EXPECT_EQ(Write(krbs16k, 0x62), 4u);
    std::vector<uint8_t> big(16384);
    fStorage->PeekBlock(4, krbs16k, big.data());
    EXPECT_EQ(big, Block(krbs16k, 0x62));
}

// The file reads and writes of the temporary storage files, counted by a fault hook that fails nothing.
std::atomic<int> gTempReads{0}, gTempWrites{0};
os::FileFault CountTempTransfers(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                                 size_t) {
    if (aPath.filename().string().starts_with("KorvidDB_TemporaryStorage_")) {
        if (aOperation == os::FileOperation::Read) ++gTempReads;
        if (aOperation == os::FileOperation::Write) ++gTempWrites;
    }
    return {};
}

// Sixteen small blocks reach the file in one write and come back in one read when read in page order;
// a block written to the file after the read run was filled is read as written, not from the run.
TEST_F(TemporaryStorageTest, StreamsOfSmallBlocksTakeOneTransferPerRun) {
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTempTransfers);
    gTempReads = gTempWrites = 0;
    for (uint8_t i = 0; i <= 16; ++i) Write(krbs4k, static_cast<uint8_t>(0x10 + i));
    EXPECT_EQ(gTempWrites.load(), 1);
    std::vector<uint8_t> buffer(4096);
    for (TkrBlockTmpNum n = 0; n < 16; ++n) {
        fStorage->PeekBlock(n, krbs4k, buffer.data());
        EXPECT_EQ(buffer, Block(krbs4k, static_cast<uint8_t>(0x10 + n))) << n;
    }
    EXPECT_EQ(gTempReads.load(), 1);
    EXPECT_EQ(fStorage->TotalRead(), 16 * 4096);

    fStorage->ReleaseBlock(5, krbs4k);
    EXPECT_EQ(Write(krbs4k, 0xE5), 5u);   // the run of block 16 is written, a run of block 5 begins
    EXPECT_EQ(Write(krbs4k, 0xE6), 17u);  // and that one is written
    EXPECT_EQ(gTempWrites.load(), 3);
    fStorage->PeekBlock(5, krbs4k, buffer.data());
    EXPECT_EQ(buffer, Block(krbs4k, 0xE5));
    // Reads going back read just their block; one a few pages past the last read reads a run again (it
    // holds the next block read).
    gTempReads = 0;
    for (const TkrBlockTmpNum n : {3u, 1u, 9u, 12u}) {
        fStorage->ReadBlock(n, krbs4k, buffer.data());
        EXPECT_EQ(buffer, Block(krbs4k, static_cast<uint8_t>(0x10 + n))) << n;
    }
    EXPECT_EQ(gTempReads.load(), 3);
    os::SetFileFaultHook(previous);
}

// A run whose write fails stays: its blocks still read back, the block that needed the room is refused
// (its owner keeps it), and the next write that succeeds puts the run in the file.
os::FileFault FailTempWrites(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                             size_t) {
    const bool temp = aPath.filename().string().starts_with("KorvidDB_TemporaryStorage_");
    return temp && aOperation == os::FileOperation::Write ? os::FileFault{ENOSPC} : os::FileFault{};
}

TEST_F(TemporaryStorageTest, AFailedRunWriteLosesNoBlock) {
    for (uint8_t i = 0; i < 16; ++i) ASSERT_EQ(Write(krbs4k, static_cast<uint8_t>(0x20 + i)), i);
    const os::FileFaultHook previous = os::SetFileFaultHook(&FailTempWrites);
    EXPECT_EQ(ErrorOf([&] { Write(krbs4k, 0x30); }), DBIERR_OSUNKNOWN);
    os::SetFileFaultHook(previous);
    EXPECT_EQ(fStorage->InUse(), 16 * 4096);
    std::vector<uint8_t> buffer(4096);
    for (TkrBlockTmpNum n = 0; n < 16; ++n) {
        fStorage->PeekBlock(n, krbs4k, buffer.data());
        EXPECT_EQ(buffer, Block(krbs4k, static_cast<uint8_t>(0x20 + n))) << n;
    }
    EXPECT_EQ(Write(krbs4k, 0x30), 16u);
    std::ifstream raw(fStorage->FileName(), std::ios::binary);
    raw.seekg(15 * 4096);
    raw.read(reinterpret_cast<char*>(buffer.data()), 4096);
    EXPECT_EQ(buffer, Block(krbs4k, 0x2F));
}

TEST_F(TemporaryStorageTest, EmptyChunksShrinkTheFileOrAreReused) {
    const auto small = Write(krbs4k, 1);   // chunk 0
    const auto middle = Write(krbs8k, 2);  // chunk 1
    const auto last = Write(krbs32k, 3);   // chunk 2
    EXPECT_EQ(FileSize(), 3 * kChunk);

    // The last chunk emptied: the file loses 4 MB.
    fStorage->ReleaseBlock(last, krbs32k);
    EXPECT_EQ(FileSize(), 2 * kChunk);
    EXPECT_EQ(fStorage->Size(), 2 * kChunk);

    // An inner chunk emptied keeps the file and serves the next block of any size.
    fStorage->ReleaseBlock(small, krbs4k);
    EXPECT_EQ(FileSize(), 2 * kChunk);
    EXPECT_EQ(Write(krbs64k, 4), 0u);
    EXPECT_EQ(FileSize(), 2 * kChunk);

    // Releasing everything cuts the trailing empty chunks away, the reused one included.
    fStorage->ReleaseBlock(0, krbs64k);
    fStorage->ReleaseBlock(middle, krbs8k);
    EXPECT_EQ(FileSize(), 0);
    EXPECT_EQ(fStorage->ChunkCount(), 0);
    EXPECT_EQ(Write(krbs4M, 5), 0u);
    fStorage->ReleaseBlock(0, krbs4M);
    EXPECT_EQ(FileSize(), 0);
}

TEST_F(TemporaryStorageTest, FullChunksLeaveAndRejoinTheirList) {
    std::vector<uint8_t> block(4096, 7);
    for (TkrBlockTmpNum i = 0; i < 1024; ++i) ASSERT_EQ(fStorage->WriteBlock(block.data(), krbs4k), i);
    EXPECT_EQ(fStorage->WriteBlock(block.data(), krbs4k), 1024u);  // chunk 0 is full
    fStorage->ReleaseBlock(500, krbs4k);
    EXPECT_EQ(fStorage->WriteBlock(block.data(), krbs4k), 500u);  // back on the list, at its head
    EXPECT_EQ(fStorage->WriteBlock(block.data(), krbs4k), 1025u);
}

TEST_F(TemporaryStorageTest, ManyChunksSpanInformationBlocks) {
    // 31 chunks of 64 KB blocks need two information blocks; emptying the tail frees the second.
    std::vector<TkrBlockTmpNum> numbers;
    std::vector<uint8_t> block(4194304, 9);
    for (int i = 0; i < 31; ++i) numbers.push_back(fStorage->WriteBlock(block.data(), krbs4M));
    EXPECT_EQ(fStorage->ChunkCount(), 31);
    EXPECT_EQ(numbers.back(), 30u * 1024);
    for (int i = 30; i >= 5; --i) fStorage->ReleaseBlock(numbers[static_cast<size_t>(i)], krbs4M);
    EXPECT_EQ(fStorage->ChunkCount(), 5);
    EXPECT_EQ(FileSize(), 5 * kChunk);
    std::vector<uint8_t> back(4194304);
    fStorage->ReadBlock(numbers[4], krbs4M, back.data());
    EXPECT_EQ(back, block);
}

TEST_F(TemporaryStorageTest, EmptiedInnerChunksGiveTheirDiskSpaceBack) {
    std::vector<uint8_t> block(65536, 0x5C);
    std::vector<TkrBlockTmpNum> inner;
    for (int i = 0; i < 64; ++i) inner.push_back(fStorage->WriteBlock(block.data(), krbs64k));
    Write(krbs4k, 1);  // keeps the file from shrinking
    struct stat before {};
    ASSERT_EQ(stat(fStorage->FileName().c_str(), &before), 0);
    for (auto n : inner) fStorage->ReleaseBlock(n, krbs64k);
    struct stat after {};
    ASSERT_EQ(stat(fStorage->FileName().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    if (!fStorage->Sparse()) GTEST_SKIP() << "the file system cannot punch holes";
    EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 - kChunk + 65536);
}

TEST_F(TemporaryStorageTest, StatisticsCaptionsAndValues) {
    std::vector<std::u16string> captions, values, statics;
    TkrChunkedTempStorage::GetStatsCaptions(captions);
    EXPECT_EQ(captions, (std::vector<std::u16string>{
                            u"Temporary Storage Total Size", u"Temporary Storage Used Size",
                            u"Temporary Storage Total Written", u"Temporary Storage Total Read"}));
    TkrChunkedTempStorage::GetStatsValuesStatic(statics);
    EXPECT_EQ(statics, std::vector<std::u16string>(4, u"0 kbyte"));
    const auto n = Write(krbs8k, 1);
    std::vector<uint8_t> buffer(8192);
    fStorage->PeekBlock(n, krbs8k, buffer.data());
    fStorage->GetStatsValues(values);
    EXPECT_EQ(values, (std::vector<std::u16string>{u"4096 kbyte", u"8 kbyte", u"8 kbyte", u"8 kbyte"}));

    captions.clear();
    TkrNullTempStorage::ClassRef()->GetStatsCaptions(captions);
    EXPECT_EQ(captions.size(), 2u);
}

TEST(NullTempStorageTest, HoldsNothing) {
    TkrNullTempStorage storage;
    EXPECT_FALSE(storage.HasSpaceFor(krbs4k));
    EXPECT_EQ(storage.Size(), 0);
    uint8_t block[4096] = {};
    try {
        storage.WriteBlock(block, krbs4k);
        FAIL();
    } catch (const EkrBaseTempStorageException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_NOTSUPPORTED);
        EXPECT_NE(e.Message().find(u"WriteBlock is not supported by TkrNullTempStorage"),
                  std::u16string::npos);
    }
    EXPECT_THROW(storage.ReadBlock(0, krbs4k, block), EkrBaseTempStorageException);
    EXPECT_THROW(storage.PeekBlock(0, krbs4k, block), EkrBaseTempStorageException);
    EXPECT_THROW(storage.ReleaseBlock(0, krbs4k), EkrBaseTempStorageException);
}

TEST(DefaultTempStorageClassTest, ChunkedUnlessAnotherIsSet) {
    EXPECT_EQ(krDefaultTempStorageClass(), TkrChunkedTempStorage::ClassRef());
    krSetDefaultTempStorageClass(TkrNullTempStorage::ClassRef());
    auto storage = krDefaultTempStorageClass()->Create(std::filesystem::temp_directory_path());
    EXPECT_EQ(storage->ClassType(), TkrNullTempStorage::ClassRef());
    krSetDefaultTempStorageClass(nullptr);
    EXPECT_EQ(krDefaultTempStorageClass(), TkrChunkedTempStorage::ClassRef());
}

}  // namespace
}  // namespace kr
