#include "engine/storage/block_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/foundation/errors.h"
#include "engine/storage/table_file_test_support.h"
#include "platform/text.h"

namespace kr {
namespace {

using test::TableFileFixture;
using test::TestTransaction;

// Records the blocks a flush writes, in order.
class RecordingLog : public TkrBaseReplicationLog {
  public:
    void BeginTrans(TkrLSN) override {}
    void EndTrans() override {}
    void BeginFile(std::u16string_view, std::u16string_view, std::u16string_view, TkrBlockSize) override {}
    void EndFile() override {}
    void WriteBlock(TkrBlockNumber aBlockNum, TkrLSN, const void*) override { Written.push_back(aBlockNum); }
    std::vector<TkrBlockNumber> Written;
};

class BlockFileTest : public TableFileFixture {
  protected:
    RecordingLog* InstallLog(TkrBaseFile* aFile) {
        auto log = std::make_unique<RecordingLog>();
        RecordingLog* raw = log.get();
        Bm->bmReplicationLog = std::move(log);
        aFile->fiAttributes |= krFileAttr(krfaReplicationLog);
        return raw;
    }
};

TEST(BlockFileOrder, ClassesAndGrowth) {
    // Beyond the end first, then ordinary blocks, blocks 1 and 2, block 0 last.
    EXPECT_EQ(0, krFlushClassOf(12, 10));
    EXPECT_EQ(1, krFlushClassOf(7, 10));
    EXPECT_EQ(2, krFlushClassOf(2, 10));
    EXPECT_EQ(2, krFlushClassOf(1, 0));
    EXPECT_EQ(3, krFlushClassOf(0, 0));
    struct Case {
        uint32_t needed;
        TkrGrowSize initial, grow;
        uint64_t blocks;
    };
    // Huge files grow past 32 bits of arithmetic, never beyond the 2^32 blocks a block number reaches.
    for (const Case& c :
         {Case{3, 1, 1, 4}, Case{12, 1, 1, 13}, Case{100, 1, 1, 110}, Case{105, 1, 1, 110}, Case{5, 8, 16, 6},
          Case{40, 8, 16, 48}, Case{1000, 1, 1, 1100}, Case{500000000, 1, 1, 550000000},
          Case{4000000000u, 1, 1, 4294967296}, Case{0xFFFFFFFFu, 1, 1, 4294967296}}) {
        EXPECT_EQ(c.blocks, krGrownBlockCount(c.needed, c.initial, c.grow)) << c.needed;
    }
}

TEST(BlockFileLimits, FileSystemTable) {
    EXPECT_EQ(4294967294, krMaxFileSizeOfFileSystem("vfat"));
    EXPECT_EQ(0, krMaxFileSizeOfFileSystem(""));
    EXPECT_EQ(std::numeric_limits<off_t>::max(), krMaxFileSizeOfFileSystem("ext4"));
    // 4 KB blocks on FAT give 1048575 blocks.
    EXPECT_EQ(1048575, krMaxFileSizeOfFileSystem("vfat") / 4096);
}

// A 10-block file whose blocks 7, 2 and 12 change in one commit: the flush writes 12 (beyond the end),
// 7, 2 and block 0 last, and grows the file to 13 blocks first.
TEST_F(BlockFileTest, CommitWritesBeyondEndFirstThenAscendingAndHeaderLast) {
    TkrBaseFile* file = CreateTable("order.kr1");
    AppendBlocks(file, 9, 1);  // blocks 1 .. 9
    ASSERT_EQ(10u, file->fiUsedBlocks);
    ASSERT_EQ(10u, file->PhysicalBlockCount());
    RecordingLog* log = InstallLog(file);
    {
        TestTransaction t(Bm.get());
        for (TkrBlockNumber n : {7u, 2u}) {
            TkrHeldBlock b;
            b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
            test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, 2);
        }
        TkrHeldBlock b;
        b.PointerSlot() = Bm->AddBlock(file, &t, 12, b.ReleaseSlot());
        test::FormatBlock(b.Get(), 12, file->fiBlockSizeBytes, 2);
        b.Reset();
        t.Commit();
    }
    EXPECT_EQ((std::vector<TkrBlockNumber>{12, 7, 2, 0}), log->Written);
    EXPECT_EQ(13u, file->PhysicalBlockCount());
    EXPECT_EQ(13u * 4096, std::filesystem::file_size(Folder / "order.kr1"));
}

TEST_F(BlockFileTest, SameBlockQueuedTwiceIsWrittenOnce) {
    TkrBaseFile* file = CreateTable("twice.kr1");
    AppendBlocks(file, 4, 1);
    RecordingLog* log = InstallLog(file);
    ASSERT_TRUE(BlockHasPattern(file, 4, 1));
    TkrReadOnlyBlock* block = file->LookupBlock(4);
    ASSERT_NE(nullptr, block);
    auto* posix = static_cast<TkrBasePosixFile*>(file);
    posix->WriteBlock(block);
    posix->WriteBlock(block);
    posix->PrepareFlushFile();
    posix->FlushFile(false, log);
    EXPECT_EQ((std::vector<TkrBlockNumber>{4}), log->Written);
    EXPECT_FALSE(block->robUnwritten);
    EXPECT_TRUE(posix->WriteQueue().empty());
}

// Without encryption or log, blocks whose numbers follow each other go to the file in runs: every block
// lands at its place unchanged, once, across gaps, a run longer than one write and a block queued twice.
TEST_F(BlockFileTest, RunsOfBlocksReachTheFileUnchanged) {
    TkrBaseFile* file = CreateTable("runs.kr1");
    AppendBlocks(file, 200, 1);
    std::vector<TkrBlockNumber> changed;
    for (TkrBlockNumber n = 3; n <= 150; ++n) changed.push_back(n);  // more than one write's worth
    for (TkrBlockNumber n : {152u, 153u, 160u, 199u}) changed.push_back(n);
    const int64_t written = Bm->BlocksWritten();
    {
        TestTransaction t(Bm.get());
        for (TkrBlockNumber n : changed) {
            TkrHeldBlock b;
            b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
            test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, 9);
        }
        t.Commit();
    }
    // The header block goes along with the changed ones.
    EXPECT_EQ(written + static_cast<int64_t>(changed.size()) + 1, Bm->BlocksWritten());
    auto* posix = static_cast<TkrBasePosixFile*>(file);
    TkrReadOnlyBlock* block = file->LookupBlock(152);
    posix->WriteBlock(block);
    posix->WriteBlock(block);
    posix->PrepareFlushFile();
    posix->FlushFile(false, nullptr);
    EXPECT_EQ(written + static_cast<int64_t>(changed.size()) + 2, Bm->BlocksWritten());
    EXPECT_FALSE(block->robUnwritten);
    std::ifstream raw(Folder / "runs.kr1", std::ios::binary);
    std::vector<uint8_t> bytes(file->BlockBytes());
    for (TkrBlockNumber n = 1; n <= 200; ++n) {
        raw.seekg(static_cast<std::streamoff>(n) * file->BlockBytes());
        raw.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const bool isChanged = std::find(changed.begin(), changed.end(), n) != changed.end();
        ASSERT_TRUE(test::HasPattern(bytes.data(), n, file->fiBlockSizeBytes, isChanged ? 9 : 1)) << n;
    }
}

// The buffer manager's count of block writes, taken at each write of the watched file before its bytes
// go out, and the blocks the file's earlier writes carried.
struct WriteCountWatch {
    static inline std::atomic<TkrBufferManager*> Bm{nullptr};
    static inline std::filesystem::path Path;
    static inline uint32_t BlockBytes = 0;
    static inline uint64_t BlocksBefore = 0;  // carried by the writes so far
    static inline std::vector<std::pair<int64_t, uint64_t>> Seen;

    static os::FileFault Hook(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                              size_t aCount) {
        TkrBufferManager* bm = Bm.load();
        if (aOperation == os::FileOperation::Write && bm != nullptr && aPath == Path) {
            Seen.emplace_back(bm->BlocksWritten(), BlocksBefore);
            BlocksBefore += aCount / BlockBytes;
        }
        return {};
    }
};

// A block write is counted only once its bytes are in the file, alone (encrypted or logged files) or in
// a run: a reader past the cache that took the count before its read then sees it move for any write
// that overlapped the read.
TEST_F(BlockFileTest, BlockWritesAreCountedAfterTheirBytesLand) {
    for (const bool logged : {true, false}) {
        SCOPED_TRACE(logged ? "one block a write" : "runs");
        const char* name = logged ? "counted-log.kr1" : "counted-runs.kr1";
        TkrBaseFile* file = CreateTable(name);
        AppendBlocks(file, 12, 1);
        if (logged) InstallLog(file);
        WriteCountWatch::Path = Folder / name;
        WriteCountWatch::BlockBytes = file->BlockBytes();
        WriteCountWatch::BlocksBefore = 0;
        WriteCountWatch::Seen.clear();
        const int64_t written = Bm->BlocksWritten();
        WriteCountWatch::Bm = Bm.get();
        const os::FileFaultHook previous = os::SetFileFaultHook(&WriteCountWatch::Hook);
        {
            TestTransaction t(Bm.get());
            for (TkrBlockNumber n = 2; n <= 9; ++n) {
                TkrHeldBlock b;
                b.PointerSlot() = Bm->GetBlock(file, &t, n, true, b.ReleaseSlot());
                test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, 5);
            }
            t.Commit();
        }
        os::SetFileFaultHook(previous);
        WriteCountWatch::Bm = nullptr;
        ASSERT_FALSE(WriteCountWatch::Seen.empty());
        for (const auto& [count, blocksBefore] : WriteCountWatch::Seen)
            EXPECT_LE(count - written, static_cast<int64_t>(blocksBefore));
        EXPECT_GE(Bm->BlocksWritten() - written, 8);
        Bm->bmReplicationLog.reset();
        CloseTable(file);
    }
}

// The flush takes the file's size from what the file object knows. Cut by the object, the file counts
// as short (a block past the cut goes first, as beyond the end); grown behind the object's back, the file
// is never cut back to a growth step counted from the old size.
TEST_F(BlockFileTest, FlushOrdersAndGrowsByTheFilesTrueSize) {
    struct Case {
        const char* name;
        bool cutByObject;
        uint32_t blocksAfter;  // the file's size in blocks before the commit
        std::vector<TkrBlockNumber> changed;
        std::vector<TkrBlockNumber> written;
    };
    const Case cases[] = {
        {"cut.kr1", true, 5, {4, 7}, {7, 4, 0}},
        {"grown.kr1", false, 40, {12, 15}, {12, 15, 0}},
        // Changed out of order within the classes: written by class, then by number.
        {"mixed.kr1", true, 5, {8, 3, 6, 4}, {6, 8, 3, 4, 0}},
        // In many runs (each block a run of its own): the same order.
        {"reversed.kr1", false, 10, {9, 8, 7, 6, 5, 4, 3, 2, 1}, {3, 4, 5, 6, 7, 8, 9, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TkrBaseFile* file = CreateTable(c.name);
        AppendBlocks(file, 9, 1);
        ASSERT_EQ(10u, file->PhysicalBlockCount());
        if (c.cutByObject)
            static_cast<TkrBasePosixFile*>(file)->SetFileSize(int64_t{c.blocksAfter} * 4096);
        else
            std::filesystem::resize_file(Folder / c.name, uint64_t{c.blocksAfter} * 4096);
        RecordingLog* log = InstallLog(file);
        {
            TestTransaction t(Bm.get());
            for (TkrBlockNumber n : c.changed) {
                TkrHeldBlock b;
                b.PointerSlot() = n < 10 ? Bm->GetBlock(file, &t, n, true, b.ReleaseSlot())
                                         : Bm->AddBlock(file, &t, n, b.ReleaseSlot());
                test::FormatBlock(b.Get(), n, file->fiBlockSizeBytes, 3);
            }
            t.Commit();
        }
        EXPECT_EQ(c.written, log->Written);
        const uint64_t size = std::filesystem::file_size(Folder / c.name);
        EXPECT_GE(size, uint64_t{c.changed.back() + 1} * 4096);
        if (!c.cutByObject) {
            EXPECT_EQ(uint64_t{c.blocksAfter} * 4096, size);
        }
    }
}

// A new file (nothing on disk) whose first commit holds block 3 is sized to 4 blocks before writing.
TEST_F(BlockFileTest, NewFileGrowsToHoldTheHighestBlock) {
    auto file = TkrBaseFile::Alloc(true, Folder / "grow.kr1", Bm.get());
    file->fiBlockSize = krbs4k;
    file->fiKorvidVersion = krTableFormatVersion;
    file->OpenFile(omReadWrite, smExclusive, false, true);
    ASSERT_EQ(0, file->FileSize());
    {
        TestTransaction t(Bm.get());
        ASSERT_EQ(0u, file->AddHeader(&t, {}, krSignatureKR2));
        TkrHeldBlock b;
        b.PointerSlot() = Bm->AddBlock(file.get(), &t, 3, b.ReleaseSlot());
        test::FormatBlock(b.Get(), 3, file->fiBlockSizeBytes, 5);
        b.Reset();
        t.Commit();
    }
    EXPECT_EQ(4 * 4096, file->FileSize());
    TkrBaseFile* raw = file.get();
    Files.push_back(std::move(file));
    // The block went to disk: read it past the cache.
    std::vector<uint8_t> buffer(4096);
    raw->ReadFileExactAt(3 * 4096, 4096, buffer.data());
    EXPECT_TRUE(test::HasPattern(buffer.data(), 3, raw->fiBlockSizeBytes, 5));
}

TEST_F(BlockFileTest, ReadOnlyFileOpensReadOnly) {
    TkrBaseFile* file = CreateTable("ro.kr1");
    CloseTable(file);
    ASSERT_EQ(0, ::chmod((Folder / "ro.kr1").c_str(), 0444));
    auto reopened = TkrBaseFile::Alloc(true, Folder / "ro.kr1", Bm.get());
    reopened->OpenFile(omReadWrite, smShared, false, false);
    EXPECT_EQ(omReadOnly, reopened->fiOpenMode);
    reopened->CloseFile();
}

TEST_F(BlockFileTest, MissingFileReportsOpenErrorUntilClosed) {
    auto file = TkrBaseFile::Alloc(true, Folder / "missing.kr1", Bm.get());
    test::ExpectRaises<EkrBaseFileException>(
        DBIERR_FILENOACCESS,
        u"INTERNAL: File could not be opened [" + file->FileName() + u", error 2, No such file or directory]",
        [&] { file->OpenFile(omReadWrite, smShared, false, false); });
    EXPECT_FALSE(file->FileIsOpen());
    // Later operations report the failed open; CloseFile only clears it.
    test::ExpectRaises<EkrBaseFileException>(DBIERR_FILENOACCESS, u"", [&] { file->FileSize(); });
    file->CloseFile();
    test::ExpectRaises<EkrBaseFileException>(DBIERR_KR_BADSTRUCT, u"", [&] { file->FileSize(); });
}

TEST_F(BlockFileTest, PositionalFileRefusesFilePositionOperations) {
    TkrBaseFile* file = CreateTable("pos.kr1");
    uint8_t byte = 0;
    struct Case {
        std::function<void()> call;
        uint32_t code;
    };
    for (const Case& c : {Case{[&] { file->PositionFileEOF(); }, DBIERR_WRITEERR},
                          Case{[&] { file->ReadFile(1, &byte); }, DBIERR_READERR},
                          Case{[&] { file->ReadFileExact(1, &byte); }, DBIERR_READERR},
                          Case{[&] { file->WriteFileExact(1, &byte); }, DBIERR_WRITEERR}}) {
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const EkrPositionalPosixFileException& e) {
            EXPECT_EQ(c.code, e.GetErrorCode());
            EXPECT_EQ(static_cast<uint32_t>(ENOTSUP), e.GetOSError());
        }
    }
    // Refusing an operation is no write failure: the engine goes on.
    EXPECT_FALSE(krFatalException.load());
}

TEST_F(BlockFileTest, PlainFileReadsAndWritesAtItsPosition) {
    auto file = TkrBaseFile::Alloc(false, Folder / "plain.dat", Bm.get());
    file->OpenFile(omReadWrite, smExclusive, false, true);
    const char text[] = "0123456789";
    file->WriteFileExact(10, text);
    EXPECT_EQ(10, file->PositionFileEOF());
    char back[8] = {};
    file->ReadFileExactAt(3, 3, back);  // positional: the file position stays at the end
    EXPECT_STREQ("345", back);
    EXPECT_EQ(0u, file->ReadFile(8, back));
    test::ExpectRaises<EkrBaseFileException>(
        DBIERR_READERR,
        u"INTERNAL: Could not read exact number of bytes from file [" + file->FileName() + u", 4 bytes]",
        [&] { file->ReadFileExactAt(8, 4, back); });
    file->CloseFile();
}

namespace {

int OpenDescriptors() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

std::atomic<int> failedReads{0};

}  // namespace

// Threads read a file through opens of their own: each sees what was written through the file, the fault
// hook sees every read, the file's share locks stay, and closing the file closes every open it made.
TEST_F(BlockFileTest, ReadsOfManyThreadsSeeOneFile) {
    constexpr int kThreads = 8;
    const int descriptorsBefore = OpenDescriptors();
    auto file = TkrBaseFile::Alloc(true, Folder / "reads.dat", Bm.get());
    file->OpenFile(omReadWrite, smExclusive, false, true);
    const std::filesystem::path name = Folder / "reads.dat";
    auto readAll = [&](char aExpected) {
        std::atomic<int> right{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                char byte = 0;
                try {
                    file->ReadFileExactAt(i, 1, &byte);
                    right += byte == aExpected ? 1 : 0;
                } catch (const EkrBaseFileException& e) {
                    refused += e.GetErrorCode() == DBIERR_READERR ? 1 : 0;
                }
            });
        for (std::thread& thread : threads) thread.join();
        return std::pair{right.load(), refused.load()};
    };
    file->WriteFileExactAt(0, kThreads, std::string(kThreads, 'a').data());
    EXPECT_EQ(std::pair(kThreads, 0), readAll('a'));
    EXPECT_GT(OpenDescriptors(), descriptorsBefore + 1);  // the file's own open and some for reading
    // Written through the file after the reads made their opens.
    file->WriteFileExactAt(0, kThreads, std::string(kThreads, 'b').data());
    EXPECT_EQ(std::pair(kThreads, 0), readAll('b'));
    const os::FileFaultHook previous =
        os::SetFileFaultHook([](os::FileOperation aOperation, const std::filesystem::path&, int64_t, size_t) {
            if (aOperation != os::FileOperation::Read) return os::FileFault{};
            ++failedReads;
            return os::FileFault{EIO};
        });
    failedReads = 0;
    EXPECT_EQ(std::pair(0, kThreads), readAll('b'));
    os::SetFileFaultHook(previous);
    EXPECT_EQ(kThreads, failedReads.load());
    EXPECT_THROW(os::File::Open(name, os::faRead, os::fcOpenExisting, os::fsDenyNone), os::ESharingViolation);
    file->CloseFile();
    EXPECT_EQ(descriptorsBefore, OpenDescriptors());
    EXPECT_NO_THROW(os::File::Open(name, os::faReadWrite, os::fcOpenExisting, os::fsExclusive));
}

// Two processes: while one has a table file open for writing, the other cannot open it for writing, and
// can once it is closed.
TEST_F(BlockFileTest, SecondProcessCannotOpenTableForWriting) {
    TkrBaseFile* file = CreateTable("shared.kr1");
    const std::filesystem::path name = Folder / "shared.kr1";
    auto tryOpenInChild = [&name]() {
        const pid_t child = ::fork();
        if (child == 0) {
            int code = 1;
            try {
                TkrPositionalPosixFile other;
                other.fiName = name;
                other.fiPath = name.parent_path() / "";
                other.OpenFile(omReadWrite, smShared, false, false);
                other.CloseFile();
                code = 0;
            } catch (const EkrBaseException& e) {
                code = e.GetErrorCode() == DBIERR_FILENOACCESS ? 3 : 4;
            } catch (...) {
                code = 5;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(3, tryOpenInChild());
    CloseTable(file);
    EXPECT_EQ(0, tryOpenInChild());
}

// A file that counts the flushes of its folder.
class FolderCountingFile : public TkrPositionalPosixFile {
  public:
    void FlushFolder() override {
        ++FolderFlushes;
        TkrPositionalPosixFile::FlushFolder();
    }
    int FolderFlushes = 0;
};

// A new file's name is made durable with its first durable flush, once; a file that existed before and
// flushes that are not durable leave the folder alone.
TEST_F(BlockFileTest, FirstDurableFlushOfANewFileFlushesItsFolder) {
    auto open = [&](bool aCreate) {
        auto file = std::make_unique<FolderCountingFile>();
        file->fiName = Folder / "durable.kr1";
        file->fiPath = Folder.Path() / "";
        file->fiBufMgr = Bm.get();
        file->OpenFile(omReadWrite, smExclusive, false, aCreate);
        return file;
    };
    auto created = open(true);
    created->FlushFile(false, nullptr);
    EXPECT_EQ(0, created->FolderFlushes);
    created->FlushFile(true, nullptr);
    EXPECT_EQ(1, created->FolderFlushes);
    created->FlushFile(true, nullptr);
    EXPECT_EQ(1, created->FolderFlushes);
    created->CloseFile();
    auto existing = open(false);
    existing->FlushFile(true, nullptr);
    EXPECT_EQ(0, existing->FolderFlushes);
    existing->CloseFile();
    EXPECT_NO_THROW(krFlushFolder(Folder.Path()));
    test::ExpectRaises<EkrBasePosixFileException>(DBIERR_WRITEERR, u"",
                                                  [&] { krFlushFolder(Folder / "missing"); });
}

// The writes and flushes of the files of one folder, in order: 'W' a write (its first block's number
// beside it), 'D' a write that the descriptor made durable, 'F' a flush.
struct RecordedChange {
    char Kind;
    int64_t Block;
    bool operator==(const RecordedChange&) const = default;
};
std::mutex gChangesLock;
std::filesystem::path gChangesFolder;
std::vector<RecordedChange> gChanges;

void RecordChange(const os::FileChangeEvent& aEvent) {
    std::lock_guard guard(gChangesLock);
    if (aEvent.path.parent_path() != gChangesFolder) return;
    if (aEvent.change == os::FileChange::Write)
        gChanges.push_back({aEvent.durable ? 'D' : 'W', aEvent.offset / 4096});
    else if (aEvent.change == os::FileChange::Flush)
        gChanges.push_back({'F', -1});
}

std::vector<RecordedChange> TakeChanges() {
    std::lock_guard guard(gChangesLock);
    return std::exchange(gChanges, {});
}

// A write-through file made by this open keeps the durability of its writes with fewer flushes: its first
// commit writes every block before the header, flushes them once, then writes and flushes the header (no
// header on disk refers to a block before that); each later write is flushed before the next, as a
// write-through descriptor would make it. The blocks read back whole after a reopen, plain or encrypted.
TEST_F(BlockFileTest, NewWriteThroughFileFlushesItsBlocksOnceBeforeItsHeader) {
    for (const std::u16string_view engine : {u"", u"kr1xDefault"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(engine));
        const std::string name = "through" + std::to_string(engine.size()) + ".kr1";
        auto owned = TkrBaseFile::Alloc(true, Folder / name.c_str(), Bm.get());
        TkrBaseFile* file = owned.get();
        Files.push_back(std::move(owned));
        file->fiBlockSize = krbs4k;
        file->fiKorvidVersion = krTableFormatVersion;
        file->fiEncryptionEngineName = engine;
        file->fiStreamEngineName = u"kr1xDefault";
        {
            std::lock_guard guard(gChangesLock);
            gChangesFolder = Folder.Path();
            gChanges.clear();
        }
        const os::FileChangeObserver before = os::SetFileChangeObserver(&RecordChange);
        file->OpenFile(omReadWrite, smExclusive, true, true);
        Committed([&](TkrBaseTransaction* t) {
            ASSERT_EQ(0u, file->AddHeader(t, {}, krSignatureKR2));
            TkrBlockAccess access(file, nullptr, u"", 0);
            auto header = access.HeaderAccess(t, true);
            for (int i = 0; i < 3; ++i) {
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(t, test::kDataOwner, block.ReleaseSlot());
                test::FormatBlock(block.Get(), krBlockNumberOf(block.Get()), file->fiBlockSizeBytes, 4);
            }
        });
        const std::vector<RecordedChange> first = TakeChanges();
        ASSERT_GE(first.size(), 4u);
        EXPECT_EQ((RecordedChange{'F', -1}), first[first.size() - 3]);
        EXPECT_EQ((RecordedChange{'W', 0}), first[first.size() - 2]);
        EXPECT_EQ((RecordedChange{'F', -1}), first.back());
        for (size_t i = 0; i + 3 < first.size(); ++i) {
            EXPECT_EQ('W', first[i].Kind) << i;
            EXPECT_NE(0, first[i].Block) << i;
        }
        AppendBlocks(file, 2, 5);
        const std::vector<RecordedChange> later = TakeChanges();
        os::SetFileChangeObserver(before);
        int64_t lastWritten = -1;
        for (size_t i = 0; i < later.size(); ++i) {
            if (later[i].Kind == 'F') continue;
            EXPECT_EQ('W', later[i].Kind) << i;
            ASSERT_LT(i + 1, later.size());
            EXPECT_EQ('F', later[i + 1].Kind) << i;
            lastWritten = later[i].Block;
        }
        EXPECT_EQ(0, lastWritten);
        TkrBaseFile* reopened = Reopen(file, name.c_str());
        ASSERT_NE(nullptr, reopened);
        for (TkrBlockNumber n = 1; n <= 3; ++n) EXPECT_TRUE(BlockHasPattern(reopened, n, 4)) << n;
        for (TkrBlockNumber n = 4; n <= 5; ++n) EXPECT_TRUE(BlockHasPattern(reopened, n, 5)) << n;
    }
}

// A failed write of a table file suspends the engine: a later commit of changed blocks of another file fails
// with the suspension, and the cache goes back to what the file holds (the committed pattern, read again
// after the restart).
TEST_F(BlockFileTest, WriteFailureSuspendsFurtherCommits) {
    TkrBaseFile* file = CreateTable("fail.kr1");
    AppendBlocks(file, 2, 1);
    CloseTable(file);
    TkrBaseFile* sound = CreateTable("sound.kr1");
    AppendBlocks(sound, 2, 3);
    TkrBaseFile* readOnly = nullptr;
    ASSERT_EQ(0u, OpenTable("fail.kr1", readOnly, omReadOnly));
    {
        TestTransaction t(Bm.get());
        TkrHeldBlock b;
        b.PointerSlot() = Bm->GetBlock(readOnly, &t, 1, true, b.ReleaseSlot());
        test::FormatBlock(b.Get(), 1, readOnly->fiBlockSizeBytes, 9);
        b.Reset();
        test::ExpectRaises<EkrBaseFileException>(DBIERR_WRITEERR, u"", [&] { t.Commit(); });
        EXPECT_TRUE(krFatalException.load());
        // Nothing more is written until a restart.
        TkrFlushList list;
        test::ExpectRaises<EkrServerException>(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText,
                                               [&] { list.Flush(false); });
        t.Rollback();
    }
    const uint32_t used = sound->fiUsedBlocks;
    {
        // A block changed and two new ones, as inserts of records make them.
        TestTransaction t(Bm.get());
        TkrHeldBlock b;
        b.PointerSlot() = Bm->GetBlock(sound, &t, 1, true, b.ReleaseSlot());
        test::FormatBlock(b.Get(), 1, sound->fiBlockSizeBytes, 11);
        b.Reset();
        TkrBlockAccess access(sound, nullptr, u"", 0);
        {
            auto header = access.HeaderAccess(&t, true);
            for (int i = 0; i < 2; ++i) {
                b.PointerSlot() = header->GetNewBlock(&t, test::kDataOwner, b.ReleaseSlot());
                test::FormatBlock(b.Get(), krBlockNumberOf(b.Get()), sound->fiBlockSizeBytes, 11);
                b.Reset();
            }
        }
        test::ExpectRaises<EkrServerException>(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText,
                                               [&] { t.Commit(); });
        for (TkrBlockNumber n = 1; n <= 2; ++n) EXPECT_TRUE(BlockHasPattern(sound, n, 3)) << n;
        t.Rollback();
        EXPECT_TRUE(t.Finished);
    }
    krFatalException.store(false);
    EXPECT_EQ(used, sound->fiUsedBlocks);
    sound = Reopen(sound, "sound.kr1");
    EXPECT_EQ(used, sound->fiUsedBlocks);
    for (TkrBlockNumber n = 1; n <= 2; ++n) EXPECT_TRUE(BlockHasPattern(sound, n, 3)) << n;
}

}  // namespace
}  // namespace kr
