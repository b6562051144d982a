#include "engine/storage/segmented_blob_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/blob_test_support.h"
#include "engine/storage/block_encryption.h"
#include "platform/text.h"

namespace kr::test {
namespace {

using Seg = TkrSegmentedBlobEngine;

class SegmentedBlobTest : public BlobFileFixture {
  protected:
    SegmentedBlobTest() { Open(); }
    Seg& Segmented() { return static_cast<Seg&>(*Engine); }
    std::vector<uint8_t> Root(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
        return Segmented().RootBytes(aTrans, aBlobNr);
    }
    int64_t NewBlob(TkrBaseTransaction* aTrans) {
        int64_t nr = 0;
        Engine->AddBlob(aTrans, nr);
        return nr;
    }
    void WriteFile(const char* aName, const std::string& aText) { std::ofstream(Folder / aName) << aText; }
    // Writes aValue into the BLOB in 64 KB pieces from aFrom on (its start unless given).
    void WriteInPieces(TkrBaseTransaction* aTrans, int64_t aBlobNr, const std::vector<uint8_t>& aValue,
                       uint32_t aFrom = 0) {
        const auto size = static_cast<uint32_t>(aValue.size());
        for (uint32_t at = 0; at < size; at += 65536)
            Engine->Write(aTrans, aBlobNr, aFrom + at, std::min<uint32_t>(65536, size - at),
                          aValue.data() + at);
    }
    // Bytes of aTrans's new blocks that lie at their places in the table file rather than in memory: its
    // copies in the file's in-place store and the whole blocks it made outside the cache.
    int64_t InPlaceBytes(const TkrBaseTransaction& aTrans) const {
        int64_t blocks = 0;
        for (const TkrBaseTransaction::TkrInPlaceRange& range : aTrans.btInPlaceBlocks) blocks += range.Count;
        return File->InPlaceStore()->InUse() + blocks * File->BlockBytes();
    }
    // A new BLOB holding aValue, committed; the table is opened again, so that none of it is in the cache.
    int64_t ColdBlob(const std::vector<uint8_t>& aValue) {
        int64_t nr = 0;
        Committed([&](TkrBaseTransaction* t) {
            nr = NewBlob(t);
            WriteInPieces(t, nr, aValue);
        });
        ReopenTable();
        return nr;
    }
};

TEST_F(SegmentedBlobTest, SmallValuesStayInTheRoot) {
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    EXPECT_EQ(std::vector<uint8_t>(13, 0), Root(&t, nr));
    EXPECT_EQ(0u, Length(&t, nr));
    Write(&t, nr, 0, {1, 2, 3, 4, 5});
    std::vector<uint8_t> root = Root(&t, nr);
    ASSERT_EQ(13u, root.size());
    EXPECT_EQ(Seg::krskInline, root[0]);
    EXPECT_EQ(5, root[12]);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), ReadAll(&t, nr));
    // Ten more at offset 5: 15 bytes, a data root of 16.
    Write(&t, nr, 5, BlobPattern(10));
    root = Root(&t, nr);
    ASSERT_EQ(16u, root.size());
    EXPECT_EQ(Seg::krskData, root[0]);
    EXPECT_EQ(15u, Length(&t, nr));
    // Reading from an offset takes at most what is left; from the end nothing.
    EXPECT_EQ(BlobPattern(10), ReadAll(&t, nr, 5));
    EXPECT_EQ(std::vector<uint8_t>({3, 4}), ReadAll(&t, nr, 2, 2));
    EXPECT_TRUE(ReadAll(&t, nr, 15).empty());
    // Writing at the length appends; one byte beyond raises 9998.
    Write(&t, nr, 15, {9});
    EXPECT_EQ(16u, Length(&t, nr));
    ExpectRaises(DBIERR_INVALIDBLOBOFFSET, u"", [&] { Write(&t, nr, 18, {1}); });
    try {
        Write(&t, nr, 17, {1});
        ADD_FAILURE();
    } catch (const EkrSegmentedBlobEngineException& e) {
        EXPECT_EQ(DBIERR_INVALIDBLOBOFFSET, e.GetErrorCode());
        EXPECT_NE(std::u16string::npos, e.GetProcessedErrorString().find(u"offset 17, length 16]"));
    }
    // Truncating past the length raises 10029; to 8 gives an inline root, to 0 an empty one.
    ExpectRaises(DBIERR_INVALIDBLOBLEN, u"", [&] { Engine->Truncate(&t, nr, 17); });
    Engine->Truncate(&t, nr, 8);
    root = Root(&t, nr);
    ASSERT_EQ(13u, root.size());
    EXPECT_EQ(Seg::krskInline, root[0]);
    EXPECT_EQ(8, root[12]);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 7, 14}), ReadAll(&t, nr));
    Engine->Truncate(&t, nr, 0);
    EXPECT_EQ(Seg::krskEmpty, Root(&t, nr)[0]);
    t.Commit();
}

// A BLOB created with its bytes holds them in its root up to the largest segment (a small one is the root
// that AddBlob and a Write of them give), in a tree beyond; it takes further writes and truncation like any
// other.
TEST_F(SegmentedBlobTest, ABlobCreatedWithItsBytesIsTheBlobAWriteGives) {
    const uint32_t max = Segmented().HeapEngine().BlockHeapEngine().MaxSegmentSize();
    struct Case {
        uint32_t Length;
        uint8_t Kind;
    };
    const Case cases[] = {{0, Seg::krskEmpty},   {1, Seg::krskInline},    {11, Seg::krskInline},
                          {12, Seg::krskData},   {200, Seg::krskData},    {max - 1, Seg::krskData},
                          {max, Seg::krskLinks}, {300000, Seg::krskLinks}};
    TestTransaction t(Bm.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        const std::vector<uint8_t> value = BlobPattern(c.Length, c.Length);
        int64_t nr = 0;
        Engine->AddBlobWithData(&t, c.Length, value.data(), nr);
        const std::vector<uint8_t> root = Root(&t, nr);
        EXPECT_EQ(c.Kind, root[0]);
        EXPECT_EQ(c.Length, Length(&t, nr));
        EXPECT_EQ(value, ReadAll(&t, nr));
        const int64_t written = NewBlob(&t);
        Write(&t, written, 0, value);
        if (c.Length <= 200) {
            EXPECT_EQ(Root(&t, written), root);
        }
        // It grows and shrinks as a written one does.
        Write(&t, nr, c.Length, BlobPattern(30, 5));
        std::vector<uint8_t> grown = value;
        const std::vector<uint8_t> tail = BlobPattern(30, 5);
        grown.insert(grown.end(), tail.begin(), tail.end());
        EXPECT_EQ(grown, ReadAll(&t, nr));
        Engine->Truncate(&t, nr, c.Length / 2);
        EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + c.Length / 2), ReadAll(&t, nr));
    }
    t.Commit();
}

TEST_F(SegmentedBlobTest, ANumberThatNamesNoBlockOfTheFileIsNoBlob) {
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    Write(&t, nr, 0, BlobPattern(100));
    // Numbers from a client: none of these is a BLOB of this file, and none means the file is damaged.
    // The last one names the block of a BLOB with a segment the block does not hold.
    const int64_t numbers[] = {0,
                               -1,
                               krMakeHeapRef(0, krHeapRefSegment(nr)),
                               krMakeHeapRef(100000, 0),
                               krMakeHeapRef(UINT32_MAX, 0),
                               krMakeHeapRef(krHeapRefBlock(nr), 60000)};
    for (const int64_t bad : numbers) {
        SCOPED_TRACE(bad);
        auto expect = [&](auto&& aCall) {
            try {
                aCall();
                ADD_FAILURE() << "no exception";
            } catch (const EkrBaseException& e) {
                EXPECT_EQ(DBIERR_INVALIDBLOBHANDLE, e.GetErrorCode());
                EXPECT_EQ(0u, e.GetErrorString().find(u"Number is not a valid KorvidDB BLOB number"));
            }
        };
        expect([&] { Length(&t, bad); });
        expect([&] { ReadAll(&t, bad); });
        expect([&] { Write(&t, bad, 0, {1}); });
        expect([&] { Engine->DeleteBlob(&t, bad); });
    }
    EXPECT_EQ(BlobPattern(100), ReadAll(&t, nr));
    t.Commit();
}

TEST_F(SegmentedBlobTest, FreeBlobFreesOnlyEmptyBlobs) {
    TestTransaction t(Bm.get());
    const int64_t empty = NewBlob(&t);
    const int64_t full = NewBlob(&t);
    Write(&t, full, 0, {1});
    EXPECT_FALSE(Engine->FreeBlob(nullptr, empty));
    EXPECT_FALSE(Engine->FreeBlob(&t, full));
    EXPECT_EQ(1u, Length(&t, full));
    EXPECT_TRUE(Engine->FreeBlob(&t, empty));
    ExpectRaises(DBIERR_KR_SEGMENTDELETED, u"", [&] { Length(&t, empty); });
    t.Commit();
}

TEST_F(SegmentedBlobTest, ALargeValueBecomesATreeUnderTheSameNumber) {
    const std::vector<uint8_t> value = BlobPattern(300000, 11);
    int64_t nr = 0;
    Committed([&](TkrBaseTransaction* t) {
        nr = NewBlob(t);
        Write(t, nr, 0, {1, 2, 3});
        Write(t, nr, 0, value);
        EXPECT_EQ(Seg::krskLinks, Root(t, nr)[0]);
        EXPECT_EQ(value, ReadAll(t, nr));
    });
    ReopenTable();
    TestTransaction t(Bm.get());
    EXPECT_EQ(value.size(), Length(&t, nr));
    EXPECT_EQ(value, ReadAll(&t, nr));
    // A piece across segment boundaries, and truncations back into the root.
    EXPECT_EQ(std::vector<uint8_t>(value.begin() + 4000, value.begin() + 13000), ReadAll(&t, nr, 4000, 9000));
    Engine->Truncate(&t, nr, 5000);
    EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + 5000), ReadAll(&t, nr));
    Engine->Truncate(&t, nr, 8);
    const std::vector<uint8_t> root = Root(&t, nr);
    ASSERT_EQ(13u, root.size());
    EXPECT_EQ(Seg::krskInline, root[0]);
    EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + 8), ReadAll(&t, nr));
    t.Commit();
}

// Random writes (inside, at the end, across the end) and truncations of several BLOBs against a model, in
// one transaction, then again after reopening; deleting them all gives every heap block back.
TEST_F(SegmentedBlobTest, RandomChangesMatchAModel) {
    std::mt19937 random(20240517);
    std::vector<std::vector<uint8_t>> models(4);
    std::vector<int64_t> numbers;
    Committed([&](TkrBaseTransaction* t) {
        for (size_t i = 0; i < models.size(); ++i) numbers.push_back(NewBlob(t));
        for (int step = 0; step < 400; ++step) {
            const size_t b = random() % models.size();
            std::vector<uint8_t>& model = models[b];
            if (random() % 15 == 0) {
                const auto len = static_cast<uint32_t>(model.empty() ? 0 : random() % (model.size() + 1));
                Engine->Truncate(t, numbers[b], len);
                model.resize(len);
            } else {
                const auto offset = static_cast<uint32_t>(random() % (model.size() + 1));
                const uint32_t length = random() % 3 == 0 ? random() % 20 : random() % 30000;
                const std::vector<uint8_t> bytes = BlobPattern(length, static_cast<uint32_t>(step) | 1);
                Write(t, numbers[b], offset, bytes);
                if (offset + bytes.size() > model.size()) model.resize(offset + bytes.size());
                std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
            }
            ASSERT_EQ(model.size(), Length(t, numbers[b])) << "step " << step;
            ASSERT_EQ(model, ReadAll(t, numbers[b])) << "step " << step;
        }
        size_t trees = 0;
        for (int64_t nr : numbers) trees += Root(t, nr)[0] == Seg::krskLinks ? 1 : 0;
        EXPECT_GT(trees, 0u);
    });
    ReopenTable();
    Committed([&](TkrBaseTransaction* t) {
        for (size_t b = 0; b < models.size(); ++b) {
            EXPECT_EQ(models[b], ReadAll(t, numbers[b]));
            Engine->DeleteBlob(t, numbers[b]);
        }
        std::unique_ptr<TkrBaseFileHeaderAccess> header = FileList[0]->HeaderAccess(t, false);
        EXPECT_EQ(0u, krGetU32(header->Header, Segmented().HeaderSection()));  // no management block left
    });
}

TEST_F(SegmentedBlobTest, RollbackLeavesTheValueAndTheHeapAsTheyWere) {
    int64_t nr = 0;
    const std::vector<uint8_t> value = BlobPattern(20000);
    Committed([&](TkrBaseTransaction* t) {
        nr = NewBlob(t);
        Write(t, nr, 0, value);
    });
    {
        TestTransaction t(Bm.get());
        Write(&t, nr, 20000, BlobPattern(50000, 3));
        Engine->Truncate(&t, nr, 10);
        t.Rollback();
        Engine->Rollback(&t);
    }
    Committed([&](TkrBaseTransaction* t) {
        EXPECT_EQ(value, ReadAll(t, nr));
        const int64_t other = NewBlob(t);
        Write(t, other, 0, BlobPattern(9000));
        EXPECT_EQ(BlobPattern(9000), ReadAll(t, other));
        EXPECT_EQ(value, ReadAll(t, nr));
    });
}

// BLOBs created and written in nested levels into heap blocks that an enclosing level changed already:
// roots placed in a block's free chunk, values kept inline, written over in place, grown in place, into
// the free chunk after them, moved to the free chunk, by compacting the block, and into trees; heap blocks
// that fill up and leave the management block, and new ones that join it. After a level that is rolled
// back every block is byte for byte as it was (also for a level nested in one that changed the blocks too),
// and the values of committed levels stay.
TEST_F(SegmentedBlobTest, RolledBackLevelsLeaveEveryBlockAsItWas) {
    TestTransaction t(Bm.get());
    const auto blocks = [&] { return VisibleBlockBytes(File, FileList[0], &t); };
    std::mt19937 random(48);
    std::map<int64_t, std::vector<uint8_t>> values;
    const auto change = [&](std::map<int64_t, std::vector<uint8_t>>& aValues) {
        const uint32_t what = random() % 8;
        if (what < 2 || aValues.empty()) {
            // Empty, or created with its bytes in one step.
            static constexpr uint32_t kCreated[] = {0, 7, 200, 2000};
            const std::vector<uint8_t> bytes = BlobPattern(what == 1 ? kCreated[random() % 4] : 0, what + 3);
            int64_t nr = 0;
            Engine->AddBlobWithData(&t, static_cast<uint32_t>(bytes.size()), bytes.data(), nr);
            aValues[nr] = bytes;
            return;
        }
        auto it = aValues.begin();
        std::advance(it, random() % aValues.size());
        std::vector<uint8_t>& value = it->second;
        if (what == 2 && !value.empty()) {
            // Written over in place.
            const std::vector<uint8_t> bytes = BlobPattern(std::min<uint32_t>(value.size(), 40), what + 11);
            Write(&t, it->first, 0, bytes);
            std::copy(bytes.begin(), bytes.end(), value.begin());
            return;
        }
        static constexpr uint32_t kSizes[] = {3, 9, 60, 200, 200, 700, 1500, 5000};
        const std::vector<uint8_t> bytes = BlobPattern(kSizes[random() % std::size(kSizes)], what);
        Write(&t, it->first, static_cast<uint32_t>(value.size()), bytes);
        value.insert(value.end(), bytes.begin(), bytes.end());
    };
    const auto check = [&](const std::map<int64_t, std::vector<uint8_t>>& aValues) {
        for (const auto& [nr, value] : aValues) ASSERT_EQ(value, ReadAll(&t, nr)) << nr;
    };
    for (int i = 0; i < 80; ++i) change(values);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const auto before = blocks();
        std::map<int64_t, std::vector<uint8_t>> changed = values;
        t.StartNested(false);
        for (int k = 0; k < 1 + round % 5; ++k) change(changed);
        if (round % 3 == 2) {
            // A level inside one that changed the blocks too.
            const auto middle = blocks();
            std::map<int64_t, std::vector<uint8_t>> inner = changed;
            t.StartNested(false);
            for (int k = 0; k < 4; ++k) change(inner);
            t.RollbackInnermost();
            Engine->Rollback(&t);
            ASSERT_EQ(middle, blocks());
            check(changed);
        }
        if (round % 2 == 0) {
            t.RollbackInnermost();
            Engine->Rollback(&t);
            ASSERT_EQ(before, blocks());
        } else {
            t.CommitInnermost();
            values = std::move(changed);
        }
        check(values);
    }
    t.Commit();
    Committed([&](TkrBaseTransaction* aTrans) {
        for (const auto& [nr, value] : values) EXPECT_EQ(value, ReadAll(aTrans, nr));
    });
}

TEST_F(SegmentedBlobTest, FileBlobsReadTheirFileAndRefuseChanges) {
    WriteFile("notes.txt", "hello file blob");
    int64_t nr = 0;
    int64_t missing = 0;
    Committed([&](TkrBaseTransaction* t) {
        Engine->AddFileBlob(t, u"notes.txt", nr);
        Engine->AddFileBlob(t, u"later.txt", missing);
    });
    TestTransaction t(Bm.get());
    std::vector<uint8_t> root = Root(&t, nr);
    EXPECT_EQ(Seg::krskFile, root[0]);
    std::u16string name;
    EXPECT_TRUE(Engine->IsFileBlob(&t, nr, name));
    EXPECT_EQ(u"notes.txt", name);
    EXPECT_EQ(15u, Length(&t, nr));
    const std::string text = "file blob";
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), ReadAll(&t, nr, 6));
    // A file that is not there answers 15440.
    uint32_t length = 0;
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, Engine->GetBlobLength(&t, missing, {}, length));
    os::BytesStream stream;
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, Engine->Read(&t, missing, 0, 10, {}, stream));
    // Writing or truncating to a length raises 10502; truncating to 0 makes it an empty BLOB.
    ExpectRaises(DBIERR_READONLYFLD, u"", [&] { Write(&t, nr, 0, {1}); });
    ExpectRaises(DBIERR_READONLYFLD, u"", [&] { Engine->Truncate(&t, nr, 3); });
    Engine->Truncate(&t, nr, 0);
    EXPECT_FALSE(Engine->IsFileBlob(&t, nr, name));
    EXPECT_EQ(0u, Length(&t, nr));
    t.Commit();
}

TEST_F(SegmentedBlobTest, FileBlobNamesOutsideTheFolderAreRefused) {
    std::filesystem::create_directory(Folder / "sub");
    WriteFile("sub/inner.txt", "x");
    const TempFolder outside;
    std::ofstream(outside / "secret.txt") << "secret";
    ASSERT_EQ(0, ::symlink((outside / "secret.txt").c_str(), (Folder / "escape.txt").c_str()));
    ASSERT_EQ(0, ::symlink(outside.Path().c_str(), (Folder / "away").c_str()));
    TestTransaction t(Bm.get());
    const std::u16string refused[] = {
        u"../secret.txt",  u"sub/../../secret.txt", u"/etc/passwd",     u"\\etc\\passwd",
        u"C:\\secret.txt", u"escape.txt",           u"away/secret.txt", u"",
        u"sub/.."};
    for (const std::u16string& name : refused) {
        int64_t nr = 1;
        ExpectRaises(DBIERR_KR_FILEBLOBOPEN, u"", [&] { Engine->AddFileBlob(&t, name, nr); });
        EXPECT_EQ(0, nr);
    }
    int64_t nr = 0;
    Engine->AddFileBlob(&t, u"sub\\inner.txt", nr);
    EXPECT_EQ(1u, Length(&t, nr));
    // Sessions of other hosts only with the setting.
    ExpectRaises(DBIERR_NOTSUFFTABLERIGHTS, u"",
                 [&] { Engine->AddFileBlob(&t, u"sub/inner.txt", nr, true); });
    Engine->SetAllowRemoteFileBlobs(true);
    Engine->AddFileBlob(&t, u"sub/inner.txt", nr, true);
    // A stored name that points outside (a link put there after the BLOB was made) is not followed.
    std::filesystem::remove(Folder / "sub/inner.txt");
    ASSERT_EQ(0, ::symlink((outside / "secret.txt").c_str(), (Folder / "sub/inner.txt").c_str()));
    uint32_t length = 0;
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, Engine->GetBlobLength(&t, nr, {}, length));
    os::BytesStream stream;
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, Engine->Read(&t, nr, 0, 10, {}, stream));
    EXPECT_EQ(0, stream.Size());
    t.Commit();
}

// The engine's own files in the table's folder are no file BLOBs: the table's files (by extension, in any
// case), journals, and whatever starts like a table file or a journal (another table's file of another
// extension), also when a stored name's file turns into one later.
TEST_F(SegmentedBlobTest, FileBlobNamesOfTheEnginesOwnFilesAreRefused) {
    WriteFile("other.dat", "KR!2 another table's file");
    WriteFile("older.idx", "KR!1 an older table's file");
    WriteFile("commit.jnl", "KRJH a journal");
    WriteFile("notes.txt", "KR notes");
    WriteFile("later.txt", "plain");
    TestTransaction t(Bm.get());
    for (std::u16string_view name :
         {u"b.kr1", u"B.KR1", u"other.kr1", u"x.n$2", u"X.N$2", u"other.dat", u"older.idx", u"commit.jnl"}) {
        int64_t nr = 1;
        ExpectRaises(DBIERR_KR_FILEBLOBOPEN, u"", [&] { Engine->AddFileBlob(&t, name, nr); });
        EXPECT_EQ(0, nr) << name.size();
    }
    int64_t notes = 0, later = 0;
    Engine->AddFileBlob(&t, u"notes.txt", notes);
    EXPECT_EQ(8u, Length(&t, notes));
    Engine->AddFileBlob(&t, u"later.txt", later);
    WriteFile("later.txt", "KR!2 now a table's file");
    uint32_t length = 0;
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, Engine->GetBlobLength(&t, later, {}, length));
    os::BytesStream stream;
    EXPECT_EQ(DBIERR_KR_FILEBLOBOPEN, Engine->Read(&t, later, 0, 10, {}, stream));
    EXPECT_EQ(0, stream.Size());
    t.Commit();
}

TEST_F(SegmentedBlobTest, BlobLinksGoThroughTheCallbacks) {
    TestTransaction t(Bm.get());
    int64_t nr = 0;
    Engine->AddBlobLink(&t, u"T", 0x123456789A, nr);
    std::u16string table;
    int64_t source = 0;
    EXPECT_TRUE(Engine->IsBlobLink(&t, nr, table, source));
    EXPECT_EQ(u"T", table);
    EXPECT_EQ(0x123456789A, source);
    uint32_t length = 0;
    EXPECT_EQ(7u, Engine->GetBlobLength(
                      &t, nr,
                      [&](std::u16string_view aTable, int64_t aNr, uint32_t& aLength) {
                          EXPECT_EQ(u"T", aTable);
                          EXPECT_EQ(0x123456789A, aNr);
                          aLength = 42;
                          return 7u;
                      },
                      length));
    EXPECT_EQ(42u, length);
    os::BytesStream stream;
    EXPECT_EQ(0u, Engine->Read(
                      &t, nr, 3, 2,
                      [](std::u16string_view, int64_t, uint32_t aOffset, uint32_t aLen, os::Stream& aStream) {
                          const uint8_t bytes[] = {static_cast<uint8_t>(aOffset), static_cast<uint8_t>(aLen)};
                          aStream.WriteBuffer(bytes, 2);
                          return 0u;
                      },
                      stream));
    EXPECT_EQ(std::vector<uint8_t>({3, 2}), stream.Bytes());
    ExpectRaises(DBIERR_READONLYFLD, u"", [&] { Write(&t, nr, 0, {1}); });
    Engine->DeleteBlob(&t, nr);
    t.Commit();
}

// Older tables keep names in the ANSI code page: a 3-character file name is padded to 12 bytes.
TEST_F(SegmentedBlobTest, OlderTablesGetAnsiKinds) {
    Engine->bseTableVersion = 20000;
    TestTransaction t(Bm.get());
    int64_t nr = 0;
    Engine->AddFileBlob(&t, u"a.b", nr);
    const std::vector<uint8_t> root = Root(&t, nr);
    ASSERT_EQ(13u, root.size());
    EXPECT_EQ(Seg::krskAnsiFile, root[0]);
    EXPECT_EQ(std::vector<uint8_t>({'a', '.', 'b', 0}),
              std::vector<uint8_t>(root.begin() + 1, root.begin() + 5));
    std::u16string name;
    EXPECT_TRUE(Engine->IsFileBlob(&t, nr, name));
    EXPECT_EQ(u"a.b", name);
    Engine->AddBlobLink(&t, u"Orders", 5, nr);
    EXPECT_EQ(Seg::krskAnsiLink, Root(&t, nr)[0]);
    int64_t source = 0;
    EXPECT_TRUE(Engine->IsBlobLink(&t, nr, name, source));
    EXPECT_EQ(u"Orders", name);
    EXPECT_EQ(5, source);
    t.Commit();
}

TEST_F(SegmentedBlobTest, ADescriptorWithoutHeapIsRefused) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    auto& blob = static_cast<TkrHeapBlobDescriptor&>(dictionary->AddBlobDescriptor());
    ExpectRaises(DBIERR_INVALIDDESC, u"A HeapDescriptor is required",
                 [&] { TkrSegmentedBlobEngine::CheckValidDescriptor(blob); });
    blob.SetBlobEngine(u"NoSuchEngine");
    ExpectRaises(DBIERR_KR_UNSUPSUBENGINE, u"", [&] { TkrBaseBlobEngine::CheckValidFromDescriptor(&blob); });
    auto& plain = dictionary->AddBlobDescriptor(&TkrBaseBlobDescriptor::ClassInfo);
    ExpectRaises(DBIERR_INVALIDDESC, u"TkrHeapBlobDescriptor is required",
                 [&] { TkrSegmentedBlobEngine(&plain, FileList, nullptr); });
}

// A 50 MB BLOB written in 64 KB pieces reads back byte for byte under the same number after reopening.
// The cache keeps its default budget: the transaction's copies, five times the budget, cannot leave it,
// and the eviction passes at every block fetch must not walk them all again each time.
TEST_F(SegmentedBlobTest, FiftyMegabytesInPieces) {
    constexpr uint32_t kPiece = 65536;
    constexpr uint32_t kPieces = 800;
    ASSERT_EQ(10, Bm->MaxRAM());
    int64_t nr = 0;
    Committed([&](TkrBaseTransaction* t) {
        nr = NewBlob(t);
        for (uint32_t i = 0; i < kPieces; ++i)
            Write(t, nr, i * kPiece, BlobPattern(kPiece, 13, uint64_t{i} * kPiece));
    });
    ReopenTable();
    TestTransaction t(Bm.get());
    EXPECT_EQ(kPiece * kPieces, Length(&t, nr));
    os::BytesStream stream;
    ASSERT_EQ(0u, Engine->Read(&t, nr, 0, kPiece * kPieces, {}, stream));
    ASSERT_EQ(size_t{kPiece} * kPieces, stream.Bytes().size());
    EXPECT_TRUE(stream.Bytes() == BlobPattern(kPiece * kPieces, 13));
    // Cutting the deep tree back: first to a smaller tree, then into a data root.
    Engine->Truncate(&t, nr, 1000001);
    EXPECT_EQ(1000001u, Length(&t, nr));
    EXPECT_EQ(BlobPattern(1001, 13, 999000), ReadAll(&t, nr, 999000));
    Engine->Truncate(&t, nr, 3000);
    EXPECT_EQ(Seg::krskData, Root(&t, nr)[0]);
    EXPECT_EQ(BlobPattern(3000, 13), ReadAll(&t, nr));
    Engine->DeleteBlob(&t, nr);
    t.Commit();
}

// A stream of reads has the cache read the blocks ahead: reading on from where the last read ended
// brings in the blocks of the next megabyte at once, and the stream finds its blocks in the cache from
// then on; a read elsewhere brings in only what it needs. The bytes are the same either way.
TEST_F(SegmentedBlobTest, SequentialReadsReadAhead) {
    constexpr uint32_t kSize = 4 * 1048576;
    constexpr uint32_t kPiece = 16384;
    const std::vector<uint8_t> value = BlobPattern(kSize, 11);
    int64_t nr = 0;
    Committed([&](TkrBaseTransaction* t) {
        nr = NewBlob(t);
        for (uint32_t at = 0; at < kSize; at += 65536) Engine->Write(t, nr, at, 65536, value.data() + at);
    });
    ReopenTable();
    // A snapshot reads through the cache (a plain reader of a BLOB this large reads past it: below).
    TestTransaction snapshot(Bm.get(), true);
    auto readPiece = [&](uint32_t aOffset) {
        ASSERT_EQ(std::vector<uint8_t>(value.begin() + aOffset, value.begin() + aOffset + kPiece),
                  ReadAll(&snapshot, nr, aOffset, kPiece));
    };
    // A read in the middle: its own blocks and the path to them, nothing more.
    int64_t before = Bm->BlocksRead();
    readPiece(kSize / 2);
    EXPECT_LE(Bm->BlocksRead() - before, 16);
    // A stream from the start: the second read goes on where the first ended and reads ahead.
    readPiece(0);
    before = Bm->BlocksRead();
    readPiece(kPiece);
    EXPECT_GE(Bm->BlocksRead() - before, 1048576 / 4096);
    // The rest of the stream misses the cache only for the few link segments, never for its data.
    const int64_t misses = Bm->HitCount(cbsStored);
    for (uint32_t at = 2 * kPiece; at < kSize; at += kPiece) readPiece(at);
    EXPECT_LE(Bm->HitCount(cbsStored) - misses, 8);
    EXPECT_EQ(value, ReadAll(&snapshot, nr));
    snapshot.Rollback();
}

// A reader that sees the committed state (no transaction, or one that changed nothing in the file) reads
// the data blocks of a large BLOB (for the cache budget) that are not in the cache straight from the file:
// every piece reads back as written, wherever it starts and ends, and the cache takes in only the few link
// segments. Blocks the cache holds are read from there, in the same read as the others.
TEST_F(SegmentedBlobTest, LargeBlobsAreReadPastTheCache) {
    constexpr uint32_t kSize = 3 * 1048576 + 777;
    const std::vector<uint8_t> value = BlobPattern(kSize, 17);
    const int64_t nr = ColdBlob(value);
    const auto expected = [&](uint32_t aOffset, uint32_t aLen) {
        const uint32_t end = aOffset + std::min(aLen, kSize - aOffset);
        return std::vector<uint8_t>(value.begin() + aOffset, value.begin() + end);
    };
    struct Case {
        uint32_t Offset, Len;
    };
    const Case cases[] = {{0, kSize},    {0, 1},       {1, 4095},          {4000, 200},
                          {4090, 70000}, {1048575, 2}, {2000000, 1048576}, {kSize - 10, 100},
                          {kSize - 1, 1}};
    const int64_t before = Bm->BlocksRead();
    for (const Case& c : cases) {
        EXPECT_EQ(expected(c.Offset, c.Len), ReadAll(nullptr, nr, c.Offset, c.Len)) << c.Offset;
        TestTransaction reader(Bm.get());
        EXPECT_EQ(expected(c.Offset, c.Len), ReadAll(&reader, nr, c.Offset, c.Len)) << c.Offset;
        reader.Commit();
    }
    EXPECT_LE(Bm->BlocksRead() - before, 16);
    // A stretch in the middle comes into the cache through a snapshot; reads across it take it from there.
    TestTransaction snapshot(Bm.get(), true);
    EXPECT_EQ(expected(1500000, 300000), ReadAll(&snapshot, nr, 1500000, 300000));
    snapshot.Rollback();
    EXPECT_GE(Bm->BlocksRead() - before, 70);
    EXPECT_EQ(value, ReadAll(nullptr, nr));
    EXPECT_EQ(expected(1400000, 500000), ReadAll(nullptr, nr, 1400000, 500000));

    // A BLOB below an eighth of the budget (10 MB) comes into the cache for the next reader.
    const std::vector<uint8_t> small = BlobPattern(1048576, 5);
    const int64_t smallNr = ColdBlob(small);
    int64_t loaded = Bm->BlocksRead();
    EXPECT_EQ(small, ReadAll(nullptr, smallNr));
    EXPECT_GE(Bm->BlocksRead() - loaded, 256);
    loaded = Bm->BlocksRead();
    EXPECT_EQ(small, ReadAll(nullptr, smallNr));
    EXPECT_EQ(Bm->BlocksRead() - loaded, 0);
}

// Large requests past the cache go straight into a byte stream: after what the stream held, where its
// position is at the end, over it where the position is inside, from any offset in a segment.
TEST_F(SegmentedBlobTest, LargeReadsPastTheCacheLandWhereTheStreamStands) {
    constexpr uint32_t kSize = 3 * 1048576 + 777;
    const std::vector<uint8_t> value = BlobPattern(kSize, 29);
    const int64_t nr = ColdBlob(value);
    const std::vector<uint8_t> held = BlobPattern(5000, 31);
    struct Case {
        uint32_t Offset, Len;
        int64_t Position;  // of the stream holding `held` before the read
    };
    for (const Case c : {Case{0, 300000, 5000}, Case{4090, 70000, 5000}, Case{1000001, 1048576, 5000},
                         Case{kSize - 70000, 100000, 5000}, Case{12345, 200000, 17}, Case{8000, 65536, 0}}) {
        SCOPED_TRACE(testing::Message() << c.Offset << " " << c.Len << " " << c.Position);
        os::BytesStream stream(held);
        stream.SetPosition(c.Position);
        ASSERT_EQ(0u, Engine->Read(nullptr, nr, c.Offset, c.Len, {}, stream));
        std::vector<uint8_t> expected(held.begin(), held.begin() + c.Position);
        const uint32_t end = c.Offset + std::min(c.Len, kSize - c.Offset);
        expected.insert(expected.end(), value.begin() + c.Offset, value.begin() + end);
        if (expected.size() < held.size())
            expected.insert(expected.end(), held.begin() + expected.size(), held.end());
        EXPECT_EQ(stream.Bytes(), expected);
        EXPECT_EQ(stream.Position(), c.Position + (end - c.Offset));
    }
}

// A stream's requests that its stretch serves land where each target stands too: after what a byte stream
// held, over it, and through the stream's own writes for a stream of another kind.
TEST_F(SegmentedBlobTest, RequestsFromAStretchLandWhereTheStreamStands) {
    constexpr uint32_t kSize = 2 * 1048576 + 333;
    constexpr uint32_t kPiece = 65536;
    const std::vector<uint8_t> value = BlobPattern(kSize, 37);
    const int64_t nr = ColdBlob(value);
    const std::vector<uint8_t> held = BlobPattern(5000, 41);
    // A stream of no byte buffer: it keeps what it is given, write by write.
    struct Recording final : os::Stream {
        std::vector<uint8_t> Bytes;
        int64_t Read(void*, int64_t) override { return 0; }
        int64_t Write(const void* aBuffer, int64_t aCount) override {
            const auto* bytes = static_cast<const uint8_t*>(aBuffer);
            Bytes.insert(Bytes.end(), bytes, bytes + aCount);
            return aCount;
        }
        int64_t Seek(int64_t, os::SeekOrigin) override { return static_cast<int64_t>(Bytes.size()); }
    };
    for (const int64_t position : {int64_t{5000}, int64_t{1234}, int64_t{0}, int64_t{-1}}) {
        SCOPED_TRACE(position);
        Recording recording;
        for (uint32_t at = 0; at < kSize; at += kPiece) {
            const uint32_t end = std::min(at + kPiece, kSize);
            if (position < 0) {
                ASSERT_EQ(0u, Engine->Read(nullptr, nr, at, kPiece, {}, recording));
                continue;
            }
            os::BytesStream stream(held);
            stream.SetPosition(position);
            ASSERT_EQ(0u, Engine->Read(nullptr, nr, at, kPiece, {}, stream));
            std::vector<uint8_t> expected(held.begin(), held.begin() + position);
            expected.insert(expected.end(), value.begin() + at, value.begin() + end);
            if (expected.size() < held.size())
                expected.insert(expected.end(), held.begin() + expected.size(), held.end());
            ASSERT_TRUE(stream.Bytes() == expected) << at;
            ASSERT_EQ(stream.Position(), position + (end - at)) << at;
        }
        if (position < 0) {
            EXPECT_TRUE(recording.Bytes == value);
        }
    }
}

// Reads past the cache see only committed bytes: a change stays invisible to other readers until its
// commit and is gone after a rollback, its own transaction reads it at once, and a snapshot keeps the old
// value after the commit. The BLOB is larger than the cache budget, so that committed blocks leave the
// cache and are read from the file again.
TEST_F(SegmentedBlobTest, ReadsPastTheCacheSeeOnlyCommittedBytes) {
    constexpr uint32_t kSize = 16 * 1048576;
    constexpr uint32_t kAt = 5 * 1048576 + 123;
    constexpr uint32_t kLen = 3 * 1048576;
    const std::vector<uint8_t> value = BlobPattern(kSize, 19);
    const std::vector<uint8_t> change = BlobPattern(kLen, 23);
    std::vector<uint8_t> changed = value;
    std::copy(change.begin(), change.end(), changed.begin() + kAt);
    const int64_t nr = ColdBlob(value);
    ASSERT_EQ(value, ReadAll(nullptr, nr));
    {
        TestTransaction undone(Bm.get());
        Write(&undone, nr, kAt, change);
        EXPECT_EQ(changed, ReadAll(&undone, nr));
        undone.Rollback();
    }
    EXPECT_EQ(value, ReadAll(nullptr, nr));
    TestTransaction snapshot(Bm.get(), true);
    EXPECT_EQ(value, ReadAll(&snapshot, nr));
    TestTransaction writer(Bm.get());
    Write(&writer, nr, kAt, change);
    EXPECT_EQ(changed, ReadAll(&writer, nr));
    EXPECT_EQ(value, ReadAll(nullptr, nr));
    TestTransaction other(Bm.get());
    EXPECT_EQ(value, ReadAll(&other, nr));
    other.Commit();
    writer.Commit();
    EXPECT_EQ(changed, ReadAll(nullptr, nr));
    EXPECT_EQ(value, ReadAll(&snapshot, nr));
    snapshot.Rollback();
    ReopenTable();
    EXPECT_EQ(changed, ReadAll(nullptr, nr));
}

// Requests of a stream find the link segments they went through before: a change of those segments by a
// transaction (appending and truncating rewrite the last ones) is seen by that transaction at once, and by
// the others only once it commits, even when the requests of both alternate on one thread.
TEST_F(SegmentedBlobTest, ReadsFollowChangesOfTheLinkSegmentsTheyWentThrough) {
    constexpr uint32_t kSize = 3 * 1048576;
    constexpr uint32_t kTail = 5000;
    const std::vector<uint8_t> value = BlobPattern(kSize, 19);
    const int64_t nr = ColdBlob(value);
    std::vector<uint8_t> changed = value;
    const auto tail = [](const std::vector<uint8_t>& aBytes, uint32_t aLen) {
        return std::vector<uint8_t>(aBytes.end() - aLen, aBytes.end());
    };
    // A reader through the cache (a snapshot) and one past it (no transaction) take the same segments.
    TestTransaction snapshot(Bm.get(), true);
    for (TkrBaseTransaction* reader : std::initializer_list<TkrBaseTransaction*>{&snapshot, nullptr})
        ASSERT_EQ(tail(value, kTail), ReadAll(reader, nr, kSize - kTail, kTail));
    TestTransaction writer(Bm.get());
    struct Change {
        bool Append;
        uint32_t Length;
    };
    for (const Change change : {Change{true, 70000}, Change{false, kSize - 1048576 - 17}, Change{true, 9},
                                Change{false, kSize / 2 + 4096}}) {
        if (change.Append) {
            const std::vector<uint8_t> more = BlobPattern(change.Length, change.Length | 1);
            Write(&writer, nr, static_cast<uint32_t>(changed.size()), more);
            changed.insert(changed.end(), more.begin(), more.end());
        } else {
            Engine->Truncate(&writer, nr, change.Length);
            changed.resize(change.Length);
        }
        const auto end = static_cast<uint32_t>(changed.size());
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(tail(changed, kTail), ReadAll(&writer, nr, end - kTail, kTail)) << change.Length;
            ASSERT_EQ(tail(value, kTail), ReadAll(nullptr, nr, kSize - kTail, kTail)) << change.Length;
            ASSERT_EQ(tail(value, kTail), ReadAll(&snapshot, nr, kSize - kTail, kTail)) << change.Length;
        }
    }
    writer.Commit();
    EXPECT_EQ(changed, ReadAll(nullptr, nr));
    EXPECT_EQ(value, ReadAll(&snapshot, nr));
    snapshot.Rollback();
}

// A stream reads on past its request and takes its next requests from the blocks it read, as long as
// they hold their committed image: a change committed between two requests is read by the next one, and
// one rolled back is never seen.
std::atomic<int> gTableReads{0};
os::FileFault CountTableReads(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                              size_t) {
    if (aOperation == os::FileOperation::Read && aPath.filename() == "b.kr1") ++gTableReads;
    return {};
}

TEST_F(SegmentedBlobTest, AStreamPastTheCacheReadsAheadAndSeesCommitsBetweenItsRequests) {
    constexpr uint32_t kSize = 4 * 1048576;
    constexpr uint32_t kPiece = 16384;
    const std::vector<uint8_t> value = BlobPattern(kSize, 37);
    const std::vector<uint8_t> change = BlobPattern(3000, 41);
    const int64_t nr = ColdBlob(value);
    std::vector<uint8_t> expected = value;
    std::vector<uint8_t> streamed;
    const auto readPiece = [&](uint32_t aAt) {
        const std::vector<uint8_t> bytes = ReadAll(nullptr, nr, aAt, kPiece);
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    };
    gTableReads = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTableReads);
    for (uint32_t at = 0; at < 32 * kPiece; at += kPiece) readPiece(at);
    const int reads = gTableReads;
    os::SetFileFaultHook(previous);
    // 32 requests of 4 blocks each: the stream reads a stretch of up to 64 blocks at once (and the cache
    // loads the root and the link segments), not one stretch or two for every request.
    EXPECT_LE(reads, 12);
    // Changes ahead of the stream, inside what it read last: one that other readers do not see until it
    // is rolled back, and one committed.
    {
        TestTransaction undone(Bm.get());
        Write(&undone, nr, 33 * kPiece + 5000, std::vector<uint8_t>(3000, 0));
        readPiece(32 * kPiece);
        readPiece(33 * kPiece);
        undone.Rollback();
    }
    const uint32_t at = 35 * kPiece + 5000;
    Committed([&](TkrBaseTransaction* t) { Write(t, nr, at, change); });
    std::copy(change.begin(), change.end(), expected.begin() + at);
    for (uint32_t next = 34 * kPiece; next < kSize; next += kPiece) readPiece(next);
    EXPECT_TRUE(streamed == expected);
    EXPECT_EQ(expected, ReadAll(nullptr, nr));
}

// A change under way in a block of the stretch a stream read last brings that block into the cache and
// leaves the others to the stream: its next requests take that block's committed bytes from the cache (not
// the change) and the blocks before and after it from the stretch, without reading the file again (the
// stretch's blocks are checked as they are taken, not all at once).
TEST_F(SegmentedBlobTest, AChangeInAStretchLeavesItsOtherBlocksToTheStream) {
    constexpr uint32_t kSize = 4 * 1048576;
    constexpr uint32_t kPiece = 16384;
    const std::vector<uint8_t> value = BlobPattern(kSize, 43);
    const int64_t nr = ColdBlob(value);
    std::vector<uint8_t> streamed;
    const auto readPiece = [&](uint32_t aAt) {
        const std::vector<uint8_t> bytes = ReadAll(nullptr, nr, aAt, kPiece);
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    };
    // The second request is the stream's first: it reads a stretch for the next ones too.
    readPiece(0);
    readPiece(kPiece);
    TestTransaction change(Bm.get());
    Write(&change, nr, 3 * kPiece + 5000, std::vector<uint8_t>(2000, 0));
    gTableReads = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTableReads);
    for (uint32_t next = 2 * kPiece; next < 6 * kPiece; next += kPiece) readPiece(next);
    const int reads = gTableReads;
    os::SetFileFaultHook(previous);
    EXPECT_EQ(0, reads);
    change.Rollback();
    for (uint32_t next = 6 * kPiece; next < kSize; next += kPiece) readPiece(next);
    EXPECT_TRUE(streamed == value);
}

// A large BLOB written in pieces takes no room in gaps that older blocks have (here left by small BLOBs
// deleted): its data lies in block order, and a stream reads it in a few long stretches. Small BLOBs still
// fill the gaps.
TEST_F(SegmentedBlobTest, ALargeBlobKeepsItsDataInBlockOrder) {
    std::vector<int64_t> small;
    Committed([&](TkrBaseTransaction* t) {
        for (int i = 0; i < 40; ++i) {
            small.push_back(NewBlob(t));
            Write(t, small.back(), 0, BlobPattern(2500, i));
        }
    });
    Committed([&](TkrBaseTransaction* t) {
        for (size_t i = 0; i < small.size(); i += 2) Engine->DeleteBlob(t, small[i]);
    });
    const uint32_t blocksBefore = FileList[0]->baFile->fiUsedBlocks;
    constexpr uint32_t kSize = 2 * 1048576 + 1000;
    const std::vector<uint8_t> value = BlobPattern(kSize, 43);
    const int64_t nr = ColdBlob(value);
    gTableReads = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTableReads);
    std::vector<uint8_t> streamed;
    for (uint32_t at = 0; at < kSize; at += 65536) {
        const std::vector<uint8_t> bytes = ReadAll(nullptr, nr, at, 65536);
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    }
    const int reads = gTableReads;
    os::SetFileFaultHook(previous);
    EXPECT_TRUE(streamed == value);
    // 2 MB in stretches of up to 256 KB (a block of link segments between ends one), the root and the link
    // segments (the first pieces, while the BLOB is small, may still fill gaps); data in the gaps would cost
    // three times as many.
    EXPECT_LE(reads, 24);
    // The BLOB took hardly more blocks than its bytes fill; a small one goes into a gap.
    const uint32_t grown = FileList[0]->baFile->fiUsedBlocks - blocksBefore;
    EXPECT_LE(grown, kSize / 4000 + 4);
    Committed([&](TkrBaseTransaction* t) { Write(t, NewBlob(t), 0, BlobPattern(2000, 3)); });
    EXPECT_EQ(grown, FileList[0]->baFile->fiUsedBlocks - blocksBefore);
}

// A stream of large requests past the cache reads on in long stretches, also after a request read alone
// went straight into the byte stream: one file read serves many requests, not one read each.
TEST_F(SegmentedBlobTest, AStreamOfLargeRequestsReadsInLongStretches) {
    constexpr uint32_t kSize = 8 * 1048576;
    constexpr uint32_t kPiece = 65536;
    const std::vector<uint8_t> value = BlobPattern(kSize, 47);
    const int64_t nr = ColdBlob(value);
    EXPECT_EQ(std::vector<uint8_t>(value.end() - kPiece, value.end()), ReadAll(nullptr, nr, kSize - kPiece));
    gTableReads = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTableReads);
    std::vector<uint8_t> streamed;
    for (uint32_t at = 0; at < kSize; at += kPiece) {
        const std::vector<uint8_t> bytes = ReadAll(nullptr, nr, at, kPiece);
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    }
    const int reads = gTableReads;
    os::SetFileFaultHook(previous);
    EXPECT_TRUE(streamed == value);
    // 128 requests: stretches of up to 256 KB (a block of link segments between ends one), the root and
    // the link segments, about 52 reads; a read for every request would take 128 or more.
    EXPECT_LE(reads, 60);
}

// The largest read of the table file, for the test below.
std::atomic<size_t> gLargestTableRead{0};
os::FileFault NoteLargestTableRead(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                                   size_t aCount) {
    if (aOperation == os::FileOperation::Read && aPath.filename() == "b.kr1")
        gLargestTableRead = std::max(gLargestTableRead.load(), aCount);
    return {};
}

// Streams of requests of a megabyte and more past the cache go straight into the byte stream in reads of a
// megabyte: each request is checked, from several starts, with sizes around the threshold, also with a
// stretch of blocks in the cache, a committed change whose blocks the cache holds (taken from there), and
// blocks changed by a transaction (its own reads see the change, the others the committed bytes).
TEST_F(SegmentedBlobTest, StreamsOfLargeRequestsGoStraightIntoTheStream) {
    constexpr uint32_t kSize = 9 * 1048576 + 777;
    const std::vector<uint8_t> value = BlobPattern(kSize, 67);
    const int64_t nr = ColdBlob(value);
    const auto expected = [&](const std::vector<uint8_t>& aValue, uint32_t aAt, uint32_t aLen) {
        const uint32_t end = aAt + std::min(aLen, kSize - aAt);
        return std::vector<uint8_t>(aValue.begin() + aAt, aValue.begin() + end);
    };
    struct Case {
        uint32_t Piece, Start;
    };
    const Case cases[] = {{4194304, 0},   {1048576, 0},    {1048575, 4093}, {1048577, 12345},
                          {3000000, 777}, {4194304, 4059}, {65536, 1000},   {1048576, kSize - 1048000}};
    gLargestTableRead = 0;
    os::FileFaultHook previous = os::SetFileFaultHook(&NoteLargestTableRead);
    for (const Case& c : cases) {
        for (uint32_t at = c.Start; at < kSize; at += c.Piece)
            ASSERT_TRUE(ReadAll(nullptr, nr, at, c.Piece) == expected(value, at, c.Piece))
                << c.Piece << " at " << at;
    }
    os::SetFileFaultHook(previous);
    EXPECT_GE(gLargestTableRead.load(), size_t{1048576});
    // A stretch in the middle comes into the cache through a snapshot; a transaction changes bytes on both
    // sides of it.
    TestTransaction snapshot(Bm.get(), true);
    EXPECT_EQ(expected(value, 3000000, 300000), ReadAll(&snapshot, nr, 3000000, 300000));
    snapshot.Rollback();
    // A committed change, whose blocks the cache holds changed: the file's older bytes must not be taken.
    std::vector<uint8_t> committed = value;
    const std::vector<uint8_t> change = BlobPattern(9000, 71);
    std::copy(change.begin(), change.end(), committed.begin() + 6000000);
    Committed([&](TkrBaseTransaction* t) { Write(t, nr, 6000000, change); });
    std::vector<uint8_t> changed = committed;
    TestTransaction writer(Bm.get());
    for (const uint32_t changeAt : {2000000u, 4500000u}) {
        std::copy(change.begin(), change.end(), changed.begin() + changeAt);
        Write(&writer, nr, changeAt, change);
    }
    for (const Case& c : cases) {
        for (uint32_t at = c.Start; at < kSize; at += c.Piece) {
            ASSERT_TRUE(ReadAll(nullptr, nr, at, c.Piece) == expected(committed, at, c.Piece))
                << c.Piece << " at " << at;
            ASSERT_TRUE(ReadAll(&writer, nr, at, c.Piece) == expected(changed, at, c.Piece))
                << c.Piece << " at " << at;
        }
    }
    writer.Rollback();
    EXPECT_EQ(committed, ReadAll(nullptr, nr));
}

// Streams of requests of several sizes from an odd start past the cache, each request checked: requests
// that end inside a block, span a stretch's end or the block of link segments between two link segments'
// data. A transaction changes the bytes around the first link segments' boundary and is not committed:
// the stream outside it reads the committed bytes, the transaction its own, also after it read and other
// streams went on; rolled back, nothing of it is seen.
TEST_F(SegmentedBlobTest, StreamsOfEverySizeAcrossStretchesAndLinkSegments) {
    constexpr uint32_t kSize = 5 * 1048576 + 777;
    const std::vector<uint8_t> value = BlobPattern(kSize, 59);
    const int64_t nr = ColdBlob(value);
    // Down the first items to the first link segment over data segments: its range ends between its data
    // and the next one's. The table is opened again, so that the blocks looked at are not in the cache.
    const auto firstRef = [](const uint8_t* aLinks) {
        return static_cast<int64_t>(krGetU32(aLinks, 1)) | static_cast<int64_t>(krGetU32(aLinks, 5)) << 32;
    };
    std::vector<uint8_t> segment = Root(nullptr, nr);
    uint32_t boundary = 0;
    for (int depth = 0; depth < 4 && boundary == 0; ++depth) {
        ASSERT_EQ(Seg::krskLinks, segment[0]);
        TkrHeldBlock held;
        uint16_t size = 0;
        const int64_t ref = firstRef(segment.data());
        const uint32_t end = krGetU32(segment.data(), 1 + 8);
        const uint8_t* child = Segmented().HeapEngine().GetSegment(nullptr, ref, false, size, held);
        const uint8_t* grandChild = nullptr;
        if (child[0] == Seg::krskLinks) {
            TkrHeldBlock heldGrandChild;
            uint16_t grandSize = 0;
            grandChild = Segmented().HeapEngine().GetSegment(nullptr, firstRef(child), false, grandSize,
                                                             heldGrandChild);
            if (grandChild[0] == Seg::krskData) boundary = end;
        }
        segment.assign(child, child + size);
    }
    ReopenTable();
    ASSERT_GT(boundary, 65536u);
    ASSERT_LT(boundary, kSize - 300000);
    const std::vector<uint8_t> change = BlobPattern(9000, 61);
    const uint32_t changeAt = boundary - 4500;
    std::vector<uint8_t> changed = value;
    std::copy(change.begin(), change.end(), changed.begin() + changeAt);
    TestTransaction writer(Bm.get());
    Write(&writer, nr, changeAt, change);
    struct Case {
        uint32_t Piece;
        uint32_t Start;
    };
    const Case cases[] = {{65536, 0},
                          {65536, 1000},
                          {100000, 4093},
                          {300000, 12345},
                          {4000, boundary - 50000},
                          {65536, boundary - 30000}};
    for (const Case& c : cases) {
        for (uint32_t at = c.Start; at < kSize; at += c.Piece) {
            const uint32_t n = std::min(c.Piece, kSize - at);
            const std::vector<uint8_t> expected(value.begin() + at, value.begin() + at + n);
            ASSERT_TRUE(ReadAll(nullptr, nr, at, c.Piece) == expected) << c.Piece << " at " << at;
            if (at + n > changeAt && at < changeAt + change.size()) {
                const std::vector<uint8_t> own(changed.begin() + at, changed.begin() + at + n);
                ASSERT_TRUE(ReadAll(&writer, nr, at, c.Piece) == own) << c.Piece << " at " << at;
            }
        }
    }
    writer.Rollback();
    for (uint32_t at = boundary - 30000; at < boundary + 200000; at += 65536)
        ASSERT_TRUE(ReadAll(nullptr, nr, at, 65536) ==
                    std::vector<uint8_t>(value.begin() + at, value.begin() + at + 65536))
            << at;
    EXPECT_EQ(value, ReadAll(nullptr, nr));
}

// The blocks of the table file that reads asked for, each time one was asked for.
std::mutex gReadBlocksLock;
std::map<int64_t, int> gReadBlocks;
int64_t gReadBlockBytes = 4096;
os::FileFault CountReadBlocks(os::FileOperation aOperation, const std::filesystem::path& aPath,
                              int64_t aOffset, size_t aCount) {
    if (aOperation == os::FileOperation::Read && aPath.filename() == "b.kr1") {
        const std::lock_guard guard(gReadBlocksLock);
        for (int64_t at = aOffset; at < aOffset + static_cast<int64_t>(aCount); at += gReadBlockBytes)
            ++gReadBlocks[at / gReadBlockBytes];
    }
    return {};
}

// A cold stream past the cache reads every block of the file it needs once: the link segments come into
// the cache with one read each (the read past the cache leaves them alone), the data from the stretches.
TEST_F(SegmentedBlobTest, AColdStreamReadsEveryBlockOnce) {
    constexpr uint32_t kSize = 6 * 1048576;
    constexpr uint32_t kPiece = 65536;
    const std::vector<uint8_t> value = BlobPattern(kSize, 53);
    const int64_t nr = ColdBlob(value);
    gReadBlockBytes = FileList[0]->baFile->BlockBytes();
    gReadBlocks.clear();
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountReadBlocks);
    std::vector<uint8_t> streamed;
    for (uint32_t at = 0; at < kSize; at += kPiece) {
        const std::vector<uint8_t> bytes = ReadAll(nullptr, nr, at, kPiece);
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    }
    os::SetFileFaultHook(previous);
    EXPECT_TRUE(streamed == value);
    EXPECT_GE(gReadBlocks.size(), kSize / gReadBlockBytes);
    for (const auto& [block, reads] : gReadBlocks) EXPECT_EQ(1, reads) << "block " << block;
}

// An enciphered table's BLOB larger than the cache budget (on disk its bytes are enciphered) is read past
// the cache, its blocks deciphered, and reads back as written, with either cipher: whole, in a
// transaction, and as a stream of requests while a change under way in another transaction holds one of
// its blocks in the cache; the changing transaction reads its own bytes. A BLOB the budget holds comes
// into the cache, deciphered once for the next readers. A byte changed on disk fails its block's check,
// and the read reports the damage.
TEST_F(SegmentedBlobTest, AnEncipheredTablesLargeBlobReadsBack) {
    Bm->SetMaxRAM(2);
    ASSERT_EQ(2, Bm->MaxRAM());
    const uint32_t iterations = TkrAesGcmEncryptionEngine::PasswordIterations();
    TkrAesGcmEncryptionEngine::SetPasswordIterations(1000);  // keying stays quick
    constexpr uint32_t kSize = 3 * 1048576 + 777;
    constexpr uint32_t kPiece = 65536;
    const std::vector<uint8_t> value = BlobPattern(kSize, 61);
    for (const char* cipher : {"kr1xDefault", "krsAesCcm256"}) {
        SCOPED_TRACE(cipher);
        const std::string name = std::string(cipher) + ".kr1";
        Engine.reset();
        CloseTable(File);
        File = CreateTable(name.c_str(), krbs4k, os::Utf8ToUtf16(cipher), u"pass");
        Construct(true);
        const std::vector<uint8_t> small = BlobPattern(1048576, 5);
        int64_t nr = 0;
        int64_t smallNr = 0;
        Committed([&](TkrBaseTransaction* t) {
            nr = NewBlob(t);
            WriteInPieces(t, nr, value);
            smallNr = NewBlob(t);
            WriteInPieces(t, smallNr, small);
        });
        Engine.reset();
        CloseTable(File);
        ASSERT_EQ(0u, OpenTable(name.c_str(), File, omReadWrite, u"pass"));
        Construct(false);
        {
            std::ifstream raw(Folder.Path() / name, std::ios::binary);
            const std::vector<uint8_t> disk{std::istreambuf_iterator<char>(raw), {}};
            const auto run = value.begin() + 1000000;
            EXPECT_EQ(disk.end(), std::search(disk.begin(), disk.end(), run, run + 64));
        }
        const int64_t before = Bm->BlocksRead();
        EXPECT_TRUE(ReadAll(nullptr, nr) == value);
        // The root and the link segments come into the cache; the data blocks do not.
        EXPECT_LE(Bm->BlocksRead() - before, 16);
        TestTransaction change(Bm.get());
        const std::vector<uint8_t> zeros(3000, 0);
        Write(&change, nr, 1000000, zeros);
        std::vector<uint8_t> streamed;
        for (uint32_t at = 0; at < kSize; at += kPiece) {
            const std::vector<uint8_t> bytes = ReadAll(nullptr, nr, at, kPiece);
            streamed.insert(streamed.end(), bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(streamed == value);
        std::vector<uint8_t> changed(value.begin() + 999000, value.begin() + 1005000);
        std::fill_n(changed.begin() + 1000, zeros.size(), 0);
        EXPECT_EQ(changed, ReadAll(&change, nr, 999000, 6000));
        change.Rollback();
        TestTransaction reader(Bm.get());
        EXPECT_TRUE(ReadAll(&reader, nr) == value);
        reader.Commit();
        int64_t loaded = Bm->BlocksRead();
        EXPECT_TRUE(ReadAll(nullptr, smallNr) == small);
        EXPECT_GE(Bm->BlocksRead() - loaded, 256);
        loaded = Bm->BlocksRead();
        EXPECT_TRUE(ReadAll(nullptr, smallNr) == small);
        EXPECT_EQ(Bm->BlocksRead() - loaded, 0);

        Engine.reset();
        CloseTable(File);
        {
            const auto size = static_cast<std::streamoff>(std::filesystem::file_size(Folder.Path() / name));
            std::fstream disk(Folder.Path() / name, std::ios::in | std::ios::out | std::ios::binary);
            const std::streamoff at = size / 2 / 4096 * 4096 + 1000;
            disk.seekg(at);
            const int byte = disk.get();
            disk.seekp(at);
            disk.put(static_cast<char>(byte ^ 0xFF));
        }
        ASSERT_EQ(0u, OpenTable(name.c_str(), File, omReadWrite, u"pass"));
        Construct(false);
        os::BytesStream stream;
        try {
            Engine->Read(nullptr, nr, 0, kSize, {}, stream);
            ADD_FAILURE() << "the damaged block was read";
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(DBIERR_FILECORRUPT, e.GetErrorCode());
        }
    }
    TkrAesGcmEncryptionEngine::SetPasswordIterations(iterations);
}

// A large BLOB grown past the cache budget (the transaction's blocks go to the temporary storage) in
// nested levels: a level rolled back takes away just its part and gives its blocks back (the next level's
// write of the same size takes them again, the file does not grow), readers outside see the committed
// value all the while, and the value after the commit and reopening is what the kept levels wrote.
TEST_F(SegmentedBlobTest, ALargeWritePastTheBudgetRolledBackAtANestedLevel) {
    Bm->SetTempStoreSize(1024);
    constexpr uint32_t kPart = 12 * 1048576;
    const std::vector<uint8_t> committed = BlobPattern(300000, 5);
    const int64_t nr = ColdBlob(committed);
    const auto size = static_cast<uint32_t>(committed.size());
    std::vector<uint8_t> kept = committed;
    const std::vector<uint8_t> outer = BlobPattern(kPart, 29, size);
    kept.insert(kept.end(), outer.begin(), outer.end());
    TestTransaction t(Bm.get());
    const auto writeInner = [&](uint32_t aSeed) {
        for (uint32_t at = 0; at < kPart; at += 65536)
            Write(&t, nr, size + kPart + at, BlobPattern(65536, aSeed, at));
    };
    Write(&t, nr, size, outer);
    t.StartNested(false);
    const uint32_t blocksBefore = File->fiTransUsedBlocks;
    writeInner(31);
    const uint32_t blocksWritten = File->fiTransUsedBlocks;
    ASSERT_GT(blocksWritten - blocksBefore, kPart / 4096);
    EXPECT_EQ(committed, ReadAll(nullptr, nr));
    t.RollbackInnermost();
    Engine->Rollback(&t);
    EXPECT_EQ(size + kPart, Length(&t, nr));
    EXPECT_TRUE(kept == ReadAll(&t, nr));
    EXPECT_EQ(blocksBefore, File->fiTransUsedBlocks);
    // The same size again, other bytes, kept this time.
    t.StartNested(false);
    writeInner(37);
    EXPECT_EQ(blocksWritten, File->fiTransUsedBlocks);
    t.CommitInnermost();
    const std::vector<uint8_t> inner = BlobPattern(kPart, 37);
    kept.insert(kept.end(), inner.begin(), inner.end());
    EXPECT_EQ(committed, ReadAll(nullptr, nr));
    t.Commit();
    EXPECT_TRUE(kept == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(kept == ReadAll(nullptr, nr));
}

// A large write past the cache budget touches the file header and the heap management for each new block:
// those stay in memory while the new blocks, used once, go to the temporary storage, which therefore reads
// (almost) nothing back before the commit; the cache keeps within its budget all along.
TEST_F(SegmentedBlobTest, ALargeWritePastTheBudgetKeepsTheBlocksInUseInMemory) {
    Bm->SetTempStoreSize(1024);
    const int32_t budgetPages = Bm->MaxRAM() * 256;
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    const long long readBefore = test::TempStoreReadKB(*Bm);
    constexpr uint32_t kSize = 24 * 1048576;
    const std::vector<uint8_t> value = BlobPattern(kSize, 47);
    gTableReads = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTableReads);
    for (uint32_t at = 0; at < kSize; at += 65536) {
        Engine->Write(&t, nr, at, 65536, value.data() + at);
        ASSERT_LE(Bm->ResidentPages(cbsMapped), budgetPages * 21 / 20) << at;
    }
    os::SetFileFaultHook(previous);
    // The new blocks went out of memory: to the temporary storage or to their places in the table file.
    ASSERT_GT(Bm->TempStore()->InUse() + InPlaceBytes(t), 12 * 1048576);
    // Without the blocks in use kept, about one in eight new blocks brought them back (2 MB here).
    EXPECT_LE(test::TempStoreReadKB(*Bm) - readBefore, 256);
    EXPECT_LE(gTableReads, 64);
    t.Commit();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// A crash before the commit of a large write past the cache budget leaves the committed state: the table
// file as it is on disk while the transaction runs, opened as it is, has the blocks it had, the old BLOB
// reads as committed (without the bytes appended to it), and the new BLOB's number names no BLOB.
TEST_F(SegmentedBlobTest, ACrashBeforeTheCommitOfALargeWriteLeavesTheCommittedState) {
    Bm->SetTempStoreSize(1024);
    const std::vector<uint8_t> committed = BlobPattern(300000, 5);
    const int64_t old = ColdBlob(committed);
    const uint32_t blocks = File->fiUsedBlocks;
    int64_t fresh = 0;
    {
        TestTransaction t(Bm.get());
        fresh = NewBlob(&t);
        WriteInPieces(&t, fresh, BlobPattern(12 * 1048576, 41));
        Write(&t, old, static_cast<uint32_t>(committed.size()), BlobPattern(3 * 1048576, 43));
        ASSERT_GT(File->fiTransUsedBlocks, blocks + 12 * 1048576 / 4096);
        // Most new blocks lie at their places in the file already, past the committed ones.
        ASSERT_GT(InPlaceBytes(t), 4 * 1048576);
        std::filesystem::copy_file(Folder / "b.kr1", Folder / "crashed.kr1");
        t.Rollback();
        Engine->Rollback(&t);
    }
    Engine.reset();
    File = Reopen(File, "crashed.kr1");
    Construct(false);
    EXPECT_EQ(blocks, File->fiUsedBlocks);
    EXPECT_EQ(committed, ReadAll(nullptr, old));
    try {
        Length(nullptr, fresh);
        ADD_FAILURE() << "no exception";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(DBIERR_INVALIDBLOBHANDLE, e.GetErrorCode());
    }
}

// Within the budget too, a large write's new blocks leave memory for their places in the file once
// filled (write-behind), the last block of each piece too once the next piece fills it: the transaction
// reads its bytes back whole, a nested level's rollback leaves the outer level's bytes, readers outside see
// the committed value, and the commit keeps the whole value.
TEST_F(SegmentedBlobTest, ALargeWriteWithinTheBudgetWritesItsFilledBlocksBehind) {
    constexpr uint32_t kPart = 4 * 1048576;
    const std::vector<uint8_t> committed = BlobPattern(300000, 7);
    const int64_t nr = ColdBlob(committed);
    const auto size = static_cast<uint32_t>(committed.size());
    std::vector<uint8_t> kept = committed;
    const std::vector<uint8_t> outer = BlobPattern(kPart, 59, size);
    kept.insert(kept.end(), outer.begin(), outer.end());
    TestTransaction t(Bm.get());
    const int32_t mappedBefore = Bm->ResidentPages(cbsMapped);
    WriteInPieces(&t, nr, outer, size);
    EXPECT_GT(InPlaceBytes(t), kPart / 2);
    // What stays in memory does not grow with the 64 pieces: the tree's segments and the last block.
    EXPECT_LT(Bm->ResidentPages(cbsMapped) - mappedBefore, 32);
    EXPECT_TRUE(kept == ReadAll(&t, nr));
    t.StartNested(false);
    const uint32_t blocksBefore = File->fiTransUsedBlocks;
    // (Reading the bytes back brought the outer level's blocks into memory again.)
    WriteInPieces(&t, nr, BlobPattern(kPart, 61), size + kPart);
    EXPECT_GT(InPlaceBytes(t), kPart / 2);
    EXPECT_EQ(committed, ReadAll(nullptr, nr));
    t.RollbackInnermost();
    Engine->Rollback(&t);
    EXPECT_TRUE(kept == ReadAll(&t, nr));
    EXPECT_EQ(blocksBefore, File->fiTransUsedBlocks);
    t.Commit();
    EXPECT_EQ(0, File->InPlaceStore()->InUse());
    EXPECT_TRUE(kept == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(kept == ReadAll(nullptr, nr));
}

// The blocks a large write leaves behind reach the file in writes that each lie within one 64 KB piece of
// it, whole pieces once the run got to a piece's start: the system's file cache then keeps each piece in
// one piece of memory, which a stream's read copies for much less than its pages one by one.
std::mutex gWritesLock;
std::vector<std::pair<int64_t, size_t>> gTableWrites;
os::FileFault RecordTableWrites(os::FileOperation aOperation, const std::filesystem::path& aPath,
                                int64_t aOffset, size_t aSize) {
    if (aOperation == os::FileOperation::Write && aPath.filename() == "b.kr1") {
        const std::lock_guard guard(gWritesLock);
        gTableWrites.emplace_back(aOffset, aSize);
    }
    return {};
}

TEST_F(SegmentedBlobTest, ALargeWritesBlocksLeaveInWholePiecesOfTheFile) {
    constexpr uint32_t kSize = 4 * 1048576;
    constexpr int64_t kPieceBytes = 65536;
    // A committed BLOB first, so that the new blocks do not start at a piece's start.
    const int64_t old = ColdBlob(BlobPattern(5 * 4096 + 100, 3));
    gTableWrites.clear();
    const os::FileFaultHook previous = os::SetFileFaultHook(&RecordTableWrites);
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    WriteInPieces(&t, nr, BlobPattern(kSize, 63));
    os::SetFileFaultHook(previous);
    ASSERT_GT(InPlaceBytes(t), kSize / 2);
    size_t whole = 0;
    for (const auto& [offset, size] : gTableWrites) {
        EXPECT_EQ(offset / kPieceBytes, (offset + static_cast<int64_t>(size) - 1) / kPieceBytes)
            << offset << " " << size;
        whole += offset % kPieceBytes == 0 && size == kPieceBytes;
    }
    EXPECT_GE(whole, kSize / kPieceBytes / 2);
    t.Commit();
    EXPECT_TRUE(BlobPattern(kSize, 63) == ReadAll(nullptr, nr));
    EXPECT_EQ(BlobPattern(5 * 4096 + 100, 3), ReadAll(nullptr, old));
}

// The new blocks of a large write that leave memory before the commit go to their places in the table
// file, not to the temporary storage, and the commit does not write them again: the table file takes the
// value's bytes about once. A rollback leaves the committed state; the next large write takes the same
// block numbers again, over what the rolled-back one left there, and reads back whole, also reopened.
std::atomic<int64_t> gTableBytesWritten{0};
os::FileFault CountTableWrites(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                               size_t aSize) {
    if (aOperation == os::FileOperation::Write && aPath.filename() == "b.kr1") gTableBytesWritten += aSize;
    return {};
}

TEST_F(SegmentedBlobTest, ALargeWriteLeavesItsNewBlocksInPlaceAndTheCommitWritesThemOnce) {
    Bm->SetTempStoreSize(1024);
    constexpr uint32_t kSize = 16 * 1048576;
    const std::vector<uint8_t> committed = BlobPattern(300000, 3);
    const int64_t old = ColdBlob(committed);
    const uint32_t blocks = File->fiUsedBlocks;
    {
        TestTransaction t(Bm.get());
        const int64_t lost = NewBlob(&t);
        WriteInPieces(&t, lost, BlobPattern(kSize, 51));
        Write(&t, old, static_cast<uint32_t>(committed.size()), BlobPattern(1048576, 53));
        ASSERT_GT(InPlaceBytes(t), kSize / 2);
        EXPECT_EQ(committed, ReadAll(nullptr, old));
        t.Rollback();
        Engine->Rollback(&t);
    }
    EXPECT_EQ(0, File->InPlaceStore()->InUse());
    EXPECT_EQ(blocks, File->fiUsedBlocks);
    EXPECT_EQ(committed, ReadAll(nullptr, old));
    const long long readBefore = test::TempStoreReadKB(*Bm);
    const int64_t storedBefore = Bm->TempStore()->InUse();
    gTableBytesWritten = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(&CountTableWrites);
    const std::vector<uint8_t> value = BlobPattern(kSize, 57);
    int64_t nr = 0;
    {
        TestTransaction t(Bm.get());
        nr = NewBlob(&t);
        WriteInPieces(&t, nr, value);
        EXPECT_GT(InPlaceBytes(t), kSize / 2);
        EXPECT_LE(Bm->TempStore()->InUse() - storedBefore, 1048576);
        EXPECT_EQ(committed, ReadAll(nullptr, old));
        t.Commit();
    }
    os::SetFileFaultHook(previous);
    EXPECT_EQ(0, File->InPlaceStore()->InUse());
    EXPECT_LE(gTableBytesWritten.load(), int64_t{kSize} * 11 / 10);
    EXPECT_LE(test::TempStoreReadKB(*Bm) - readBefore, 1024);
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    EXPECT_EQ(committed, ReadAll(nullptr, old));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    EXPECT_EQ(committed, ReadAll(nullptr, old));
}

// The whole blocks of a large write skip the cache: the transaction lists them, the cache makes no object
// or memory for them (memory does not grow with them, nothing of them is stored), and the transaction reads
// them back whole, after which they are ordinary copies of it; the commit keeps the value, also reopened.
TEST_F(SegmentedBlobTest, ALargeWritesWholeBlocksSkipTheCacheAndReadBack) {
    constexpr uint32_t kSize = 8 * 1048576;
    const std::vector<uint8_t> value = BlobPattern(kSize, 67);
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    const int32_t mappedBefore = Bm->ResidentPages(cbsMapped);
    const int64_t storedBefore = Bm->TempStore()->InUse() + File->InPlaceStore()->InUse();
    WriteInPieces(&t, nr, value);
    EXPECT_GT(InPlaceBytes(t) - File->InPlaceStore()->InUse(), int64_t{kSize} * 9 / 10);
    EXPECT_LT(Bm->ResidentPages(cbsMapped) - mappedBefore, 128);
    // Only copies of the value's first blocks, made through the cache, may leave memory.
    EXPECT_LE(Bm->TempStore()->InUse() + File->InPlaceStore()->InUse() - storedBefore, kSize / 12);
    EXPECT_TRUE(value == ReadAll(&t, nr));
    EXPECT_TRUE(t.btInPlaceBlocks.empty());
    EXPECT_TRUE(value == ReadAll(&t, nr));
    t.Commit();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// The last, partly filled block of each 64 KB piece is made outside the cache too, and the next piece
// fills it up where it lies: past the value's first 256 KB (which take the cache), every block is listed
// and no copy leaves memory but the one the first listed block follows; the room of the last one is
// recorded in the heap, and the value reads back, committed and reopened.
TEST_F(SegmentedBlobTest, EachPiecesLastBlockIsFilledUpWhereItLies) {
    constexpr uint32_t kSize = 4 * 1048576 + 1000;
    constexpr uint32_t kThroughTheCache = 262144;
    const std::vector<uint8_t> value = BlobPattern(kSize, 103);
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    const int64_t storedBefore = Bm->TempStore()->InUse() + File->InPlaceStore()->InUse();
    WriteInPieces(&t, nr, value);
    EXPECT_LE(Bm->TempStore()->InUse() + File->InPlaceStore()->InUse() - storedBefore, File->BlockBytes());
    ASSERT_FALSE(t.btInPlaceBlocks.empty());
    uint32_t listed = 0;
    for (const TkrBaseTransaction::TkrInPlaceRange& range : t.btInPlaceBlocks) listed += range.Count;
    EXPECT_GE(listed, (kSize - kThroughTheCache) / File->BlockBytes());
    const TkrBlockNumber last = t.btInPlaceBlocks.back().First + t.btInPlaceBlocks.back().Count - 1;
    auto& heap = static_cast<TkrCachedHeapEngine&>(Segmented().HeapEngine());
    EXPECT_GT(heap.RecordedFreeSpace(&t, last), 1000);
    EXPECT_TRUE(value == ReadAll(&t, nr));
    EXPECT_TRUE(t.btInPlaceBlocks.empty());
    t.Commit();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// A piece's last block made outside the cache is filled up where it lies only by the level that made it:
// a nested level that appends and rolls back leaves the outer level's value and heap (the block is the
// outer level's copy once the nested level fetches it); one that commits hands its last block on, and the
// outer level appends to it. Another BLOB's allocation may take room in such a block meanwhile.
TEST_F(SegmentedBlobTest, APiecesLastBlockOutsideTheCacheKeepsItsLevel) {
    std::vector<uint8_t> value = BlobPattern(1048576 + 1000, 107);
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    WriteInPieces(&t, nr, value);
    const auto append = [&](uint32_t aLen, uint32_t aSeed, bool aKeep) {
        const std::vector<uint8_t> bytes = BlobPattern(aLen, aSeed);
        Write(&t, nr, static_cast<uint32_t>(value.size()), bytes);
        if (aKeep) value.insert(value.end(), bytes.begin(), bytes.end());
    };
    ASSERT_FALSE(t.btInPlaceBlocks.empty());
    t.StartNested(false);
    append(65536, 109, false);
    t.RollbackInnermost();
    Engine->Rollback(&t);
    EXPECT_EQ(value.size(), Length(&t, nr));
    EXPECT_TRUE(value == ReadAll(&t, nr));
    append(70000, 113, true);
    const int64_t small = NewBlob(&t);
    const std::vector<uint8_t> smallValue = BlobPattern(1500, 127);
    Write(&t, small, 0, smallValue);
    append(2000, 131, true);
    t.StartNested(false);
    append(65536 + 500, 137, true);
    t.CommitInnermost();
    append(3000, 139, true);
    append(65536, 149, true);
    EXPECT_TRUE(value == ReadAll(&t, nr));
    EXPECT_TRUE(smallValue == ReadAll(&t, small));
    t.Commit();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    EXPECT_TRUE(smallValue == ReadAll(nullptr, small));
    // The heap's records of the blocks hold: a later transaction appends, cuts back and deletes.
    Committed([&](TkrBaseTransaction* aTrans) {
        const std::vector<uint8_t> more = BlobPattern(200000, 151);
        Write(aTrans, nr, static_cast<uint32_t>(value.size()), more);
        value.insert(value.end(), more.begin(), more.end());
        Engine->DeleteBlob(aTrans, small);
        Engine->Truncate(aTrans, nr, 600000);
        value.resize(600000);
    });
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// A write of the table file that fails while a large append builds its blocks outside the cache (the
// partly filled last blocks of its pieces among them) suspends the engine, as every failed write does; the
// transaction's rollback leaves the committed value and the file's used blocks, nothing of the append is
// written later, and once the engine goes on an append commits whole.
std::atomic<int> gTableWritesToFail{0};
os::FileFault FailATableWrite(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                              size_t) {
    if (aOperation == os::FileOperation::Write && aPath.filename() == "b.kr1" && gTableWritesToFail-- == 1)
        return {EIO};
    return {};
}

TEST_F(SegmentedBlobTest, AFailedWriteOfALargeAppendLeavesTheCommittedValue) {
    std::vector<uint8_t> value = BlobPattern(1048576 + 3000, 157);
    const int64_t nr = ColdBlob(value);
    const uint32_t blocks = File->fiUsedBlocks;
    {
        TestTransaction t(Bm.get());
        WriteInPieces(&t, nr, BlobPattern(3 * 65536 + 500, 159), static_cast<uint32_t>(value.size()));
        t.StartNested(false);
        gTableWritesToFail = 3;
        const os::FileFaultHook previous = os::SetFileFaultHook(&FailATableWrite);
        const std::vector<uint8_t> lost = BlobPattern(8 * 65536 + 700, 163);
        EXPECT_ANY_THROW(WriteInPieces(&t, nr, lost, static_cast<uint32_t>(value.size() + 3 * 65536 + 500)));
        os::SetFileFaultHook(previous);
        EXPECT_LE(gTableWritesToFail.load(), 0);
        EXPECT_TRUE(krFatalException.load());
        t.Rollback();
        Engine->Rollback(&t);
    }
    krFatalException.store(false);
    EXPECT_EQ(0, File->InPlaceStore()->InUse());
    EXPECT_EQ(blocks, File->fiUsedBlocks);
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    const std::vector<uint8_t> more = BlobPattern(3 * 65536 + 100, 167);
    Committed([&](TkrBaseTransaction* aTrans) {
        WriteInPieces(aTrans, nr, more, static_cast<uint32_t>(value.size()));
    });
    value.insert(value.end(), more.begin(), more.end());
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// After such a failed write the transaction may go on in every way but a written commit: a commit (of
// level 0, or of a nested level and then level 0) raises the engine's suspension, a rollback or an
// abandoned transaction goes back, closing the table forgets its blocks, and the engine closes while it is
// suspended; the committed value stays, in the cache and in the file.
TEST_F(SegmentedBlobTest, TheTransactionOfAFailedLargeWriteEndsWithoutLosingTheCommittedValue) {
    enum class End { Commit, NestedCommit, Rollback, Abandon, CloseTable, CloseEngine };
    for (const End end :
         {End::Commit, End::NestedCommit, End::Rollback, End::Abandon, End::CloseTable, End::CloseEngine}) {
        SCOPED_TRACE(static_cast<int>(end));
        const std::vector<uint8_t> value = BlobPattern(200000, 171);
        const int64_t nr = ColdBlob(value);
        const uint32_t blocks = File->fiUsedBlocks;
        {
            TestTransaction t(Bm.get());
            if (end == End::NestedCommit) t.StartNested(false);
            gTableWritesToFail = 2;
            const os::FileFaultHook previous = os::SetFileFaultHook(&FailATableWrite);
            EXPECT_ANY_THROW(WriteInPieces(&t, nr, BlobPattern(6 * 65536 + 700, 173),
                                           static_cast<uint32_t>(value.size())));
            os::SetFileFaultHook(previous);
            ASSERT_TRUE(krFatalException.load());
            switch (end) {
                case End::Commit:
                    ExpectRaises(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText, [&] { t.Commit(); });
                    break;
                case End::NestedCommit:
                    t.Commit();
                    ExpectRaises(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText, [&] { t.Commit(); });
                    break;
                case End::Rollback:
                case End::CloseEngine:
                    t.Rollback();
                    EXPECT_TRUE(t.Finished);
                    break;
                case End::Abandon:
                    break;
                case End::CloseTable:
                    Engine.reset();
                    CloseTable(File);
                    File = nullptr;
                    break;
            }
            if (end != End::CloseTable) {
                EXPECT_TRUE(value == ReadAll(nullptr, nr));
            }
        }
        if (end == End::CloseEngine) {
            // Closed while suspended, and started again.
            Engine.reset();
            CloseTable(File);
            Bm.reset();
            Bm = std::make_unique<TkrBufferManager>(Folder.Path());
        }
        krFatalException.store(false);
        if (end == End::CloseTable || end == End::CloseEngine) {
            ASSERT_EQ(0u, OpenTable("b.kr1", File));
            Construct(false);
        } else {
            EXPECT_EQ(blocks, File->fiUsedBlocks);
            EXPECT_TRUE(value == ReadAll(nullptr, nr));
            ReopenTable();
        }
        EXPECT_EQ(blocks, File->fiUsedBlocks);
        EXPECT_TRUE(value == ReadAll(nullptr, nr));
    }
}

// Later writes into blocks that a large write made outside the cache: at the same level they change the
// written bytes; a nested level that changes one and rolls back leaves the outer level's bytes (the block
// is the outer level's once it is fetched), and one that commits keeps its change.
TEST_F(SegmentedBlobTest, LaterWritesIntoBlocksOfALargeWriteKeepTheirLevels) {
    constexpr uint32_t kSize = 2 * 1048576;
    std::vector<uint8_t> value = BlobPattern(kSize, 71);
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    WriteInPieces(&t, nr, value);
    const auto overwrite = [&](uint32_t aAt, uint32_t aLen, uint32_t aSeed, bool aKeep) {
        const std::vector<uint8_t> bytes = BlobPattern(aLen, aSeed);
        Write(&t, nr, aAt, bytes);
        std::vector<uint8_t> expected = value;
        std::copy(bytes.begin(), bytes.end(), expected.begin() + aAt);
        const std::vector<uint8_t> around(expected.begin() + aAt - 5000,
                                          expected.begin() + aAt + aLen + 5000);
        EXPECT_TRUE(around == ReadAll(&t, nr, aAt - 5000, aLen + 10000)) << aAt;
        if (aKeep) value = std::move(expected);
    };
    ASSERT_FALSE(t.btInPlaceBlocks.empty());
    overwrite(500000, 1000, 73, true);
    t.StartNested(false);
    // Across two blocks near the end, whose bytes the store's write run still holds.
    overwrite(kSize - 20000, 5000, 79, false);
    t.RollbackInnermost();
    Engine->Rollback(&t);
    t.StartNested(false);
    overwrite(1500000, 3000, 83, true);
    t.CommitInnermost();
    ASSERT_FALSE(t.btInPlaceBlocks.empty());  // the blocks not read yet
    EXPECT_TRUE(value == ReadAll(&t, nr));
    t.Commit();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// The cache may hold objects for numbers past the used blocks, made by a reader that followed a reference
// there (here into bytes the file holds past its used blocks). A large write that appends those numbers
// makes those blocks through the cache, as any new block; objects that readers make for its blocks outside
// the cache before they are written are taken into the commit. The committed value reads back whole.
TEST_F(SegmentedBlobTest, ReadersPastTheEndLeaveALargeWriteWhole) {
    constexpr uint32_t kSize = 1048576;
    const std::vector<uint8_t> value = BlobPattern(kSize, 103);
    const TkrBlockNumber end = File->fiUsedBlocks;
    std::filesystem::resize_file(Folder / "b.kr1", File->BlockOffset(end + 512));
    const auto readPastEnd = [&](std::vector<TkrHeldBlock>& aHeld, TkrBlockNumber aFirst, uint32_t aCount) {
        for (uint32_t i = 0; i < aCount; ++i) {
            aHeld.emplace_back();
            aHeld.back().PointerSlot() =
                Bm->GetBlock(File, nullptr, aFirst + i, false, aHeld.back().ReleaseSlot());
        }
    };
    std::vector<TkrHeldBlock> strays;
    strays.reserve(1024);
    readPastEnd(strays, end, 96);
    int64_t nr = 0;
    {
        TestTransaction t(Bm.get());
        nr = NewBlob(&t);
        WriteInPieces(&t, nr, value);
        ASSERT_FALSE(t.btInPlaceBlocks.empty());  // the numbers past the strays skip the cache
        for (TkrBlockNumber n = end; n < end + 96; ++n) EXPECT_FALSE(t.HoldsInPlaceBlock(File, n)) << n;
        const std::vector<TkrBaseTransaction::TkrInPlaceRange> listed = t.btInPlaceBlocks;
        for (const TkrBaseTransaction::TkrInPlaceRange& range : listed)
            readPastEnd(strays, range.First, range.Count);
        t.Commit();
    }
    strays.clear();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// A block that a large write made outside the cache, fetched while the cache gets no memory for its copy:
// the fetch raises out of memory, nothing of the block is left in the cache, and the next fetches read its
// bytes whole.
std::atomic<bool> gNoMappingBlocks{false};
TkrMapableBlockHandle (*gMappingBlockAllocate)(int, bool) = nullptr;
TkrMapableBlockHandle RefusedMappingBlock(int aSizeIndex, bool aLow) {
    return gNoMappingBlocks ? nullptr : gMappingBlockAllocate(aSizeIndex, aLow);
}

TEST_F(SegmentedBlobTest, AFetchOfABlockMadeOutsideTheCacheThatGetsNoMemoryLeavesItWhole) {
    constexpr uint32_t kSize = 1048576;
    const std::vector<uint8_t> value = BlobPattern(kSize, 107);
    TkrMemoryManagerTable table(krHeapTable());
    gMappingBlockAllocate = table.MappingBlockAllocate;
    table.MappingBlockAllocate = &RefusedMappingBlock;
    const TkrMemoryManagerTable* old = krInstallHeapTable(&table);
    struct Restore {
        const TkrMemoryManagerTable* Old;
        ~Restore() {
            gNoMappingBlocks = false;
            krInstallHeapTable(Old);
        }
    } restore{old};
    TestTransaction t(Bm.get());
    const int64_t nr = NewBlob(&t);
    WriteInPieces(&t, nr, value);
    ASSERT_FALSE(t.btInPlaceBlocks.empty());
    const TkrBlockNumber listed = t.btInPlaceBlocks.front().First;
    // No spare memory of the shards either: each new copy needs a mapping block.
    for (int i = 0; i < krCacheShardCount; ++i) {
        TkrCacheShardLock lock(*Bm, Bm->Shard(i));
        Bm->ReleaseSpares(Bm->Shard(i));
    }
    gNoMappingBlocks = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        TkrHeldBlock held;
        EXPECT_THROW(held.PointerSlot() = Bm->GetBlock(File, &t, listed, false, held.ReleaseSlot()),
                     os::EOutOfMemory);
        EXPECT_TRUE(t.HoldsInPlaceBlock(File, listed));
        EXPECT_EQ(nullptr, File->LookupBlock(listed));
    }
    gNoMappingBlocks = false;
    EXPECT_TRUE(value == ReadAll(&t, nr));
    EXPECT_FALSE(t.HoldsInPlaceBlock(File, listed));
    t.Commit();
    ReopenTable();
    EXPECT_TRUE(value == ReadAll(nullptr, nr));
}

// A rolled-back large write leaves nothing of its blocks to be written later: the blocks that the next
// transaction commits at the same numbers stay as it wrote them when another large write follows.
TEST_F(SegmentedBlobTest, ARolledBackLargeWriteLeavesNothingToWriteOverLaterBlocks) {
    {
        TestTransaction t(Bm.get());
        WriteInPieces(&t, NewBlob(&t), BlobPattern(1048576 + 5 * 4000, 89));
        ASSERT_FALSE(t.btInPlaceBlocks.empty());
        t.Rollback();
        Engine->Rollback(&t);
    }
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> medium;
    Committed([&](TkrBaseTransaction* t) {
        for (uint32_t i = 0; i < 6; ++i) {
            medium.emplace_back(NewBlob(t), BlobPattern(200000, 97 + i));
            WriteInPieces(t, medium.back().first, medium.back().second);
        }
    });
    const std::vector<uint8_t> large = BlobPattern(1048576, 101);
    int64_t nr = 0;
    Committed([&](TkrBaseTransaction* t) {
        nr = NewBlob(t);
        WriteInPieces(t, nr, large);
    });
    ReopenTable();
    for (const auto& [blob, bytes] : medium) EXPECT_TRUE(bytes == ReadAll(nullptr, blob)) << blob;
    EXPECT_TRUE(large == ReadAll(nullptr, nr));
}

// While a commit writes its blocks to the file, the cache holds their committed images and the file
// still the old ones: a read then (here from inside the commit's first write) gets the committed bytes.
std::function<void()> gInCommitWrite;
os::FileFault ReadInCommitWrite(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                                size_t) {
    if (aOperation == os::FileOperation::Write && aPath.filename() == "b.kr1" && gInCommitWrite) {
        const std::function<void()> read = std::move(gInCommitWrite);
        gInCommitWrite = nullptr;
        read();
    }
    return {};
}

TEST_F(SegmentedBlobTest, AReadDuringTheCommitsWritesGetsTheCommittedBytes) {
    constexpr uint32_t kSize = 2 * 1048576;
    const std::vector<uint8_t> value = BlobPattern(kSize, 29);
    const std::vector<uint8_t> change = BlobPattern(kSize, 31);
    const int64_t nr = ColdBlob(value);
    ASSERT_EQ(value, ReadAll(nullptr, nr));
    std::vector<uint8_t> during;
    gInCommitWrite = [&] { during = ReadAll(nullptr, nr); };
    const os::FileFaultHook previous = os::SetFileFaultHook(&ReadInCommitWrite);
    Committed([&](TkrBaseTransaction* t) { WriteInPieces(t, nr, change); });
    os::SetFileFaultHook(previous);
    EXPECT_FALSE(gInCommitWrite);
    EXPECT_TRUE(during == change);
    ReopenTable();
    EXPECT_EQ(change, ReadAll(nullptr, nr));
}

// A reader without a transaction reads a BLOB while another thread commits one whole new value after
// the other (each byte of value v is v). The committed state only moves forward, and the reader reads
// from front to back, so the bytes it gets never go down: a block read from the file while the cache
// held a newer committed image, or a block read while it was being written, would show as a fall.
// The writer either writes over the value's bytes (the tree stays) or replaces the value (a truncation to
// nothing and a new tree in the same transaction): a request that took a link segment before a commit and
// its data segments after it reads again from the root (the new value's segments do not fit the old link
// segment's ranges, and its blocks may be ones the old value freed, with other segments: no damage).
TEST_F(SegmentedBlobTest, ReadsPastTheCacheKeepUpWithCommits) {
    constexpr uint32_t kSize = 12 * 1048576;
    constexpr uint32_t kPiece = 65536;
    constexpr uint8_t kValues = 6;
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "written over");
        const int64_t nr = ColdBlob(std::vector<uint8_t>(kSize, 0));
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (uint8_t v = 1; v <= kValues; ++v) {
                const std::vector<uint8_t> value(kSize, v);
                Committed([&](TkrBaseTransaction* t) {
                    if (replace) Engine->Truncate(t, nr, 0);
                    WriteInPieces(t, nr, value);
                });
            }
            done = true;
        });
        int passes = 0;
        bool ordered = true;
        std::string error;
        while (ordered && (!done || passes == 0)) {
            uint8_t least = 0;
            for (uint32_t at = 0; at < kSize && ordered; at += kPiece) {
                std::vector<uint8_t> bytes;
                try {
                    bytes = ReadAll(nullptr, nr, at, kPiece);
                } catch (const std::exception& e) {
                    error = e.what();  // the writer is joined below
                }
                ordered = bytes.size() == kPiece;
                for (size_t i = 0; i < bytes.size() && ordered; ++i) {
                    ordered = bytes[i] >= least && bytes[i] <= kValues;
                    least = bytes[i];
                }
            }
            ++passes;
        }
        writer.join();
        EXPECT_TRUE(ordered) << "pass " << passes << " " << error;
        EXPECT_EQ(std::vector<uint8_t>(kSize, kValues), ReadAll(nullptr, nr));
    }
}

// A stream's requests take the root and the link segment it stands in from what its last request made of
// them while their blocks' images stand. A change of those segments between two requests (a truncation
// and an append rewrite the link segment's items from the stream's place on; a new value brings a new
// root and new link segments) is read by the next request of the transaction that made it at once, and
// by the other readers (none, or a transaction that changed nothing) once it is committed; a change
// rolled back is never read.
TEST_F(SegmentedBlobTest, AStreamFollowsChangesOfTheSegmentsItStandsIn) {
    constexpr uint32_t kSize = 6 * 1048576;
    constexpr uint32_t kPiece = 65536;
    constexpr uint32_t kAt = 40 * kPiece;  // where the stream stands when the change comes
    constexpr uint32_t kCut = kAt + 5000;
    const std::vector<uint8_t> value = BlobPattern(kSize, 43);
    enum class By { Nobody, Transaction, Writer };
    struct Case {
        const char* Name;
        bool NewValue;
        By Reader;
        bool Commit;
    };
    for (const Case c : {Case{"tail rewritten, committed", false, By::Nobody, true},
                         Case{"new value, committed", true, By::Nobody, true},
                         Case{"new value, committed, read in a transaction", true, By::Transaction, true},
                         Case{"tail rewritten, rolled back", false, By::Transaction, false},
                         Case{"tail rewritten, read by its writer, committed", false, By::Writer, true},
                         Case{"new value, read by its writer, rolled back", true, By::Writer, false}}) {
        SCOPED_TRACE(c.Name);
        const int64_t nr = ColdBlob(value);
        std::vector<uint8_t> changed = value;
        const std::vector<uint8_t> fresh =
            BlobPattern(c.NewValue ? kSize - 3 * kPiece + 777 : kSize - kCut, 47);
        if (c.NewValue)
            changed = fresh;
        else
            std::copy(fresh.begin(), fresh.end(), changed.begin() + kCut);
        auto writer = std::make_unique<TestTransaction>(Bm.get());
        std::unique_ptr<TestTransaction> plain;
        TkrBaseTransaction* reader = nullptr;
        if (c.Reader == By::Transaction) reader = (plain = std::make_unique<TestTransaction>(Bm.get())).get();
        if (c.Reader == By::Writer) reader = writer.get();
        std::vector<uint8_t> streamed;
        std::vector<uint8_t> expected;
        // Requests up to aEnd, which should read what aSeen holds there.
        const auto stream = [&](uint32_t aEnd, const std::vector<uint8_t>& aSeen) {
            while (streamed.size() < aEnd) {
                const std::vector<uint8_t> bytes =
                    ReadAll(reader, nr, static_cast<uint32_t>(streamed.size()), kPiece);
                if (bytes.empty()) break;
                streamed.insert(streamed.end(), bytes.begin(), bytes.end());
            }
            const size_t end = std::min<size_t>(aEnd, aSeen.size());
            if (expected.size() < end)
                expected.insert(expected.end(), aSeen.begin() + expected.size(), aSeen.begin() + end);
        };
        stream(kAt, value);
        if (c.NewValue) {
            Engine->Truncate(writer.get(), nr, 0);
            WriteInPieces(writer.get(), nr, fresh);
        } else {
            Engine->Truncate(writer.get(), nr, kCut);
            Write(writer.get(), nr, kCut, fresh);
        }
        stream(kAt + 8 * kPiece, c.Reader == By::Writer ? changed : value);
        if (c.Commit) {
            writer->Commit();
        } else {
            writer->Rollback();
            Engine->Rollback(writer.get());
        }
        if (c.Reader == By::Writer) reader = nullptr;
        stream(kSize, c.Commit ? changed : value);
        EXPECT_EQ(streamed.size(), expected.size());
        EXPECT_TRUE(streamed == expected);
        EXPECT_TRUE(ReadAll(nullptr, nr) == (c.Commit ? changed : value));
        if (plain) plain->Commit();
    }
}

}  // namespace
}  // namespace kr::test
