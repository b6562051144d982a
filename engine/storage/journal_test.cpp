#include "engine/storage/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/table_file_test_support.h"
#include "platform/file.h"
#include "platform/power_loss.h"

namespace kr {
namespace {

using test::TestTransaction;
using Bytes = std::vector<uint8_t>;

Bytes FileBytes(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void PutFile(const std::filesystem::path& aPath, const Bytes& aBytes) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
}

// The contents of every file of a folder, by name.
std::map<std::string, Bytes> FolderBytes(const std::filesystem::path& aFolder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(aFolder))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = FileBytes(entry.path());
    return files;
}

// Block aNumber of a file of 4 KB blocks as stored.
Bytes StoredBlock(const std::filesystem::path& aPath, TkrBlockNumber aNumber) {
    const Bytes file = FileBytes(aPath);
    const size_t at = size_t{aNumber} * 4096;
    return at + 4096 <= file.size() ? Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                            file.begin() + static_cast<std::ptrdiff_t>(at + 4096))
                                    : Bytes();
}

std::vector<std::string> JournalsIn(const std::filesystem::path& aFolder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(aFolder))
        if (entry.path().extension() == ".n$2") names.push_back(entry.path().filename().string());
    return names;
}

// Fills the owner's part of a block (after the common block header) with a pattern of aSeed.
void Fill(void* aBlock, uint32_t aUsable, uint8_t aSeed) {
    auto* bytes = static_cast<uint8_t*>(aBlock);
    for (uint32_t i = 16; i < aUsable; ++i) bytes[i] = static_cast<uint8_t>(aSeed + i * 7);
}

// Hand-made journals for the recovery tests.
struct JournalRecord {
    uint32_t BlockNum;
    TkrBlockSize Size;
    uint8_t ImageKind;
    std::string Name;
    uint8_t Fill;
};

Bytes MakeJournal(uint32_t aComplete, int32_t aKind, const std::vector<JournalRecord>& aRecords) {
    Bytes bytes{'K', 'R', 'J', 'H'};
    bytes.resize(krJournalHeaderSize);
    krPutU32(bytes.data(), 4, aComplete);
    krPutI32(bytes.data(), 8, aKind);
    for (const JournalRecord& r : aRecords) {
        const size_t at = bytes.size();
        bytes.resize(at + krJournalRecordHeaderSize + krBlockBytes(r.Size), r.Fill);
        uint8_t* record = bytes.data() + at;
        std::memset(record, 0, krJournalRecordHeaderSize);
        std::memcpy(record, "KRJR", 4);
        krPutU32(record, 4, r.BlockNum);
        record[8] = static_cast<uint8_t>(r.Size);
        record[9] = r.ImageKind;
        record[12] = static_cast<uint8_t>(r.Name.size());
        std::memcpy(record + 13, r.Name.data(), r.Name.size());
    }
    return bytes;
}

// The journal callback of a test: every call is recorded; jsComplete is answered with the set answer.
struct CallbackLog {
    static inline std::vector<std::pair<TkrJournalState, std::u16string>> Calls;
    static inline bool Answer = true;
    static bool Callback(TkrJournalState aState, std::u16string_view, std::u16string_view,
                         std::u16string_view, std::u16string_view aErrorText) {
        Calls.emplace_back(aState, std::u16string(aErrorText));
        return Answer;
    }
};

class JournalTest : public test::TableFileFixture {
  protected:
    JournalTest() { CallbackLog::Calls.clear(); }
    ~JournalTest() override { krPlatformHooks().JournalDialog.store(nullptr); }

    void InstallCallback(bool aAnswer) {
        CallbackLog::Answer = aAnswer;
        krPlatformHooks().JournalDialog.store(&CallbackLog::Callback);
    }

    // A closed table file of aBlocks blocks after block 0, each filled with aSeed.
    void BuildTable(const char* aName, uint32_t aBlocks, uint8_t aSeed, TkrBlockSize aSize = krbs4k,
                    std::u16string_view aEngine = {}) {
        TkrBaseFile* file = CreateTable(aName, aSize, aEngine);
        TkrBlockAccess access(file, nullptr, u"T", 0);
        Committed([&](TkrBaseTransaction* t) {
            auto header = access.HeaderAccess(t, true);
            for (uint32_t i = 0; i < aBlocks; ++i) {
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(t, 1, block.ReleaseSlot());
                Fill(block.Get(), file->fiBlockSizeBytes, aSeed);
            }
        });
        CloseTable(file);
    }

    std::filesystem::path Journal(const char* aName = "7.n$2") const { return Folder / aName; }
};

// ---- crash recovery --------------------------------------------------------------------------------

// Kills the process at one point of the flush: 0 before the first table block is written, n before the
// n-th block, and past the last block after every file was flushed (before the journal is deleted).
class KillingLog : public TkrBaseReplicationLog {
  public:
    explicit KillingLog(int aKillAt) : fKillAt(aKillAt) {}
    void BeginTrans(TkrLSN) override { Step(); }
    void EndTrans() override { Step(); }
    void BeginFile(std::u16string_view, std::u16string_view, std::u16string_view, TkrBlockSize) override {}
    void EndFile() override {}
    void WriteBlock(TkrBlockNumber, TkrLSN, const void*) override { Step(); }

  private:
    void Step() {
        if (fStep++ == fKillAt) ::raise(SIGKILL);
    }
    int fKillAt;
    int fStep = 0;
};

struct CrashTable {
    const char* Name;
    TkrBlockSize Size;
    std::u16string_view Engine;
};
constexpr CrashTable kCrashTables[] = {
    {"alpha.kr", krbs4k, u""}, {"beta.kr", krbs8k, u""}, {"gamma.kr", krbs4k, u"kr1xDefault"}};

// In a child process: opens the tables of aFolder in a cache of its own and commits, fail-safe with a
// journal of aKind, a change to blocks 2 and 4 of every table; the replication log kills the process at
// step aKillAt (never when negative). With aSlot the journal is the folder's slot file, which a commit of
// blocks 1 to 4 of every table used first (a longer journal: the second is cut to its own records); with
// aFirstOnly only that first commit runs. Answers the child's exit status.
int CommitInChild(const std::filesystem::path& aFolder, int32_t aKind, int aKillAt, bool aSlot = false,
                  bool aFirstOnly = false) {
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 0;
        try {
            TkrBufferManager bm(aFolder);
            if (aKillAt >= 0 && !aSlot) bm.bmReplicationLog = std::make_unique<KillingLog>(aKillAt);
            std::vector<std::unique_ptr<TkrBaseFile>> files;
            for (const CrashTable& table : kCrashTables) {
                auto file = TkrBaseFile::Alloc(true, aFolder / table.Name, &bm);
                file->OpenFile(omReadWrite, smExclusive, false, false);
                file->fiAttributes |= krFileAttr(krfaReplicationLog);
                TkrHeldBlock header;
                bool readOnly = false;
                if (bm.AddFile(file.get(), nullptr, {}, false, header.ReleaseSlot(), header.PointerSlot(),
                               readOnly) != 0)
                    ::_exit(3);
                files.push_back(std::move(file));
            }
            auto slot = std::make_shared<TkrJournalFileSlot>(os::PathToText(aFolder / "krJournal.n$2"));
            auto commit = [&](std::initializer_list<TkrBlockNumber> aBlocks, uint8_t aSeed) {
                TestTransaction t(&bm);
                const std::u16string name = os::PathToText(krJournalFileName(aFolder, 7));
                auto journal = aKind == krJournalKindCommit
                                   ? std::unique_ptr<Tkr1xJournalEngine>(
                                         std::make_unique<Tkr1xCommitJournalEngine>(name))
                                   : std::make_unique<Tkr1xRollbackJournalEngine>(name);
                if (aSlot && !journal->UseFileSlot(slot)) ::_exit(4);
                t.SetJournal(std::move(journal));
                for (auto& file : files) {
                    for (TkrBlockNumber n : aBlocks) {
                        TkrHeldBlock block;
                        block.PointerSlot() = bm.GetBlock(file.get(), &t, n, true, block.ReleaseSlot());
                        Fill(block.Get(), file->fiBlockSizeBytes, static_cast<uint8_t>(aSeed + n));
                    }
                }
                t.Commit();
            };
            if (aSlot) {
                commit({1u, 2u, 3u, 4u}, 0x20);
                if (aKillAt >= 0) bm.bmReplicationLog = std::make_unique<KillingLog>(aKillAt);
            }
            if (!aFirstOnly) commit({2u, 4u}, 0x40);
            for (auto& file : files) {
                bm.RemoveFile(file.get());
                file->CloseFile();
            }
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

void CopyFolder(const std::filesystem::path& aFrom, const std::filesystem::path& aTo) {
    std::filesystem::remove_all(aTo);
    std::filesystem::copy(aFrom, aTo);
}

// What the tables of aFolder hold: the bytes of a plain table; for the enciphered one (whose blocks get
// a fresh IV at every write) the images of its used blocks as a cache reads them.
std::map<std::string, Bytes> TableStates(const std::filesystem::path& aFolder) {
    std::map<std::string, Bytes> states;
    TkrBufferManager bm(aFolder);
    for (const CrashTable& table : kCrashTables) {
        if (table.Engine.empty()) {
            states[table.Name] = FileBytes(aFolder / table.Name);
            continue;
        }
        auto file = TkrBaseFile::Alloc(true, aFolder / table.Name, &bm);
        file->OpenFile(omReadOnly, smExclusive, false, false);
        Bytes& state = states[table.Name];
        {
            TkrHeldBlock header;
            bool readOnly = false;
            EXPECT_EQ(0u, bm.AddFile(file.get(), nullptr, {}, false, header.ReleaseSlot(),
                                     header.PointerSlot(), readOnly));
            for (TkrBlockNumber n = 0; n < file->fiUsedBlocks; ++n) {
                TkrHeldBlock block;
                block.PointerSlot() = bm.GetBlock(file.get(), nullptr, n, false, block.ReleaseSlot());
                state.insert(state.end(), block.Bytes(), block.Bytes() + file->fiBlockSizeBytes);
            }
        }
        bm.RemoveFile(file.get());
        file->CloseFile();
    }
    return states;
}

// A child killed anywhere between the finalized journal and the deletion of the journal (or, for the
// folder's slot file, the reset of its flag) leaves table files that the check brings to the state before
// the commit or after it, the same for every file.
TEST_F(JournalTest, KilledCommitRecoversWholeBeforeOrAfterState) {
    for (const CrashTable& table : kCrashTables) BuildTable(table.Name, 5, 0x11, table.Size, table.Engine);
    const std::filesystem::path pristine = Folder / "pristine";
    const std::filesystem::path start = Folder / "start";
    const std::filesystem::path after = Folder / "after";
    const std::filesystem::path work = Folder / "work";
    std::filesystem::create_directory(pristine);
    for (const CrashTable& table : kCrashTables)
        std::filesystem::rename(Folder / table.Name, pristine / table.Name);

    for (const bool slot : {false, true}) {
        for (const int32_t kind : {krJournalKindRollback, krJournalKindCommit}) {
            SCOPED_TRACE(std::to_string(kind) + (slot ? " slot file" : " file of its own"));
            // The slot's first commit runs in every child before the one that is killed.
            CopyFolder(pristine, start);
            if (slot) {
                const int first = CommitInChild(start, kind, -1, true, true);
                ASSERT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << first;
                std::filesystem::remove(start / "krJournal.n$2");
            }
            const auto before = TableStates(start);
            CopyFolder(pristine, after);
            const int clean = CommitInChild(after, kind, -1, slot);
            ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0) << clean;
            EXPECT_TRUE(JournalsIn(after).empty());
            const auto committed = TableStates(after);
            for (const CrashTable& table : kCrashTables)
                ASSERT_NE(before.at(table.Name), committed.at(table.Name));

            // Steps: the start of the flush, nine block writes (three tables, two blocks and block 0 each),
            // the end of the flush.
            const std::string journalName = slot ? "krJournal.n$2" : "7.n$2";
            for (int killAt = 0; killAt <= 10; ++killAt) {
                SCOPED_TRACE(killAt);
                CopyFolder(pristine, work);
                const int status = CommitInChild(work, kind, killAt, slot);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                ASSERT_EQ(std::vector<std::string>{journalName}, JournalsIn(work));
                // The journal holds this commit's records only: two blocks and block 0 of each table.
                const Bytes journal = FileBytes(work / journalName);
                size_t records = 0;
                for (size_t at = krJournalHeaderSize; at + krJournalRecordHeaderSize <= journal.size() &&
                                                      std::memcmp(journal.data() + at, "KRJT", 4) != 0;
                     ++records)
                    at +=
                        krJournalRecordHeaderSize + krBlockBytes(static_cast<TkrBlockSize>(journal[at + 8]));
                EXPECT_EQ(9u, records);
                if (killAt == 0) {
                    // The journal is complete before a table file is touched.
                    ASSERT_GE(journal.size(), krJournalHeaderSize + krJournalRecordHeaderSize);
                    EXPECT_EQ(0, std::memcmp(journal.data(), "KRJH", 4));
                    EXPECT_EQ(krJournalCompleteChecked, krGetU32(journal.data(), 4));
                    EXPECT_EQ(kind, krGetI32(journal.data(), 8));
                    EXPECT_EQ(before, TableStates(work));
                }
                Tkr1xJournalEngine::Check(u"Crash", work);
                EXPECT_TRUE(JournalsIn(work).empty());
                EXPECT_EQ(kind == krJournalKindCommit ? committed : before, TableStates(work));
            }
        }
    }
}

// A checked journal (complete flag, records and trailer flushed at once) that a power cut left with the flag
// but not all of its records counts as incomplete: no table file is written and the journal goes. Whole,
// it replays. The cases stand for what the disk could keep of the unflushed writes.
TEST_F(JournalTest, CheckedJournalWithRecordsInPartIsIncomplete) {
    for (const CrashTable& table : kCrashTables) BuildTable(table.Name, 5, 0x11, table.Size, table.Engine);
    const std::filesystem::path pristine = Folder / "pristine";
    const std::filesystem::path work = Folder / "work";
    std::filesystem::create_directory(pristine);
    for (const CrashTable& table : kCrashTables)
        std::filesystem::rename(Folder / table.Name, pristine / table.Name);
    const auto before = TableStates(pristine);
    // Killed once the journal is complete, before any table file is written.
    const std::filesystem::path killed = Folder / "killed";
    CopyFolder(pristine, killed);
    ASSERT_EQ(SIGKILL, WTERMSIG(CommitInChild(killed, krJournalKindCommit, 0)));
    const Bytes whole = FileBytes(killed / "7.n$2");
    ASSERT_EQ(krJournalCompleteChecked, krGetU32(whole.data(), 4));
    const size_t trailer = whole.size() - krJournalRecordHeaderSize;
    ASSERT_EQ(0, std::memcmp(whole.data() + trailer, "KRJT", 4));
    struct Case {
        const char* Name;
        std::function<void(Bytes&)> Damage;
        bool Replayed;
    };
    const Case cases[] = {
        {"whole", [](Bytes&) {}, true},
        {"a sector of an image lost", [](Bytes& j) { std::fill_n(j.begin() + 2048, 512, uint8_t{0}); },
         false},
        {"one byte of a record header other", [&](Bytes& j) { j[krJournalHeaderSize + 20] ^= 1; }, false},
        {"no trailer", [&](Bytes& j) { j.resize(trailer); }, false},
        {"cut inside a record", [&](Bytes& j) { j.resize(trailer - 1000); }, false},
        {"the trailer's checksum other", [&](Bytes& j) { j[trailer + 16] ^= 0x80; }, false},
        {"a record more than the trailer counts", [&](Bytes& j) { krPutU32(j.data(), trailer + 4, 8); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CopyFolder(pristine, work);
        Bytes journal = whole;
        c.Damage(journal);
        PutFile(work / "7.n$2", journal);
        Tkr1xJournalEngine::Check(u"Crash", work);
        EXPECT_TRUE(JournalsIn(work).empty());
        if (c.Replayed)
            EXPECT_NE(before, TableStates(work));
        else
            EXPECT_EQ(before, TableStates(work));
    }
}

// Every record of a journal names the table file by its base name and carries the block as the file
// stores it: the bytes of a plain table, enciphered blocks of the enciphered one (block 0 in clear).
TEST_F(JournalTest, RecordsCarryTheStoredImages) {
    for (const CrashTable& table : kCrashTables) BuildTable(table.Name, 5, 0x11, table.Size, table.Engine);
    const auto before = FolderBytes(Folder.Path());
    const auto states = TableStates(Folder.Path());
    ASSERT_EQ(SIGKILL, WTERMSIG(CommitInChild(Folder.Path(), krJournalKindRollback, 0)));
    const Bytes journal = FileBytes(Journal());
    std::map<std::string, int> records;
    // The records up to the trailer, which ends the file.
    ASSERT_GE(journal.size(), krJournalHeaderSize + krJournalRecordHeaderSize);
    const size_t trailer = journal.size() - krJournalRecordHeaderSize;
    EXPECT_EQ(0, std::memcmp(journal.data() + trailer, "KRJT", 4));
    for (size_t at = krJournalHeaderSize; at < trailer;) {
        const uint8_t* record = journal.data() + at;
        ASSERT_EQ(0, std::memcmp(record, "KRJR", 4));
        EXPECT_EQ(krJournalBeforeImage, record[9]);
        EXPECT_EQ(0, record[10] | record[11]);
        const std::string name(reinterpret_cast<const char*>(record + 13), record[12]);
        const TkrBlockNumber number = krGetU32(record, 4);
        const uint32_t bytes = krBlockBytes(static_cast<TkrBlockSize>(record[8]));
        const uint8_t* image = record + krJournalRecordHeaderSize;
        const Bytes& file = before.at(name);
        EXPECT_EQ(file.size() % bytes, 0u);
        if (name != "gamma.kr" || number == 0) {
            EXPECT_EQ(0, std::memcmp(image, file.data() + size_t{number} * bytes, bytes))
                << name << " " << number;
        } else {
            const uint32_t usable = bytes - 20;
            const uint8_t* plain = states.at(name).data() + size_t{number} * usable;
            EXPECT_NE(0, std::memcmp(image, plain, 64)) << number;
        }
        ++records[name + ":" + std::to_string(number)];
        at += krJournalRecordHeaderSize + bytes;
    }
    // Blocks 2 and 4 and block 0 of every table, once each.
    EXPECT_EQ(9u, records.size());
    for (const auto& [key, count] : records) EXPECT_EQ(1, count) << key;
    Tkr1xJournalEngine::Check(u"Records", Folder.Path());
    EXPECT_EQ(states, TableStates(Folder.Path()));
}

// ---- the commit path -------------------------------------------------------------------------------

TEST_F(JournalTest, FailSafeCommitDeletesItsJournal) {
    BuildTable("t.kr", 3, 0x21);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    {
        TestTransaction t(Bm.get());
        t.SetJournal(std::make_unique<Tkr1xJournalEngine>(os::PathToText(Journal())));
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, &t, 2, true, block.ReleaseSlot());
        Fill(block.Get(), file->fiBlockSizeBytes, 0x77);
        block.Reset();
        t.Commit();
    }
    EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
    const Bytes stored = BlockBytes(file, 2);
    CloseTable(file);
    const Bytes disk = FileBytes(Folder / "t.kr");
    EXPECT_EQ(0, std::memcmp(stored.data(), disk.data() + 2 * 4096, 4096));
}

// A flush that fails after the journal was finalized suspends the engine and leaves the complete
// journal on disk, whether the journal has a file of its own or the folder's slot file (which is then
// retired); the check at the next open replays it.
TEST_F(JournalTest, FailedFlushLeavesTheJournalForTheNextOpen) {
    for (const bool useSlot : {false, true}) {
        SCOPED_TRACE(useSlot ? "slot file" : "file of its own");
        krFatalException.store(false);
        const char* name = useSlot ? "s.kr" : "t.kr";
        BuildTable(name, 3, 0x25);
        const Bytes before = FileBytes(Folder / name);
        TkrBaseFile* file = nullptr;
        ASSERT_EQ(0u, OpenTable(name, file, omReadOnly));  // every write to it fails
        auto slot = std::make_shared<TkrJournalFileSlot>(os::PathToText(Journal("krJournal.n$2")));
        Bytes committed;
        {
            TestTransaction t(Bm.get());
            auto journal = std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(Journal()));
            if (useSlot) {
                ASSERT_TRUE(journal->UseFileSlot(slot));
            }
            t.SetJournal(std::move(journal));
            {
                TkrHeldBlock block;
                block.PointerSlot() = Bm->GetBlock(file, &t, 2, true, block.ReleaseSlot());
                Fill(block.Get(), file->fiBlockSizeBytes, 0x66);
                committed.assign(block.Bytes(), block.Bytes() + 4096);
            }
            test::ExpectRaises(DBIERR_WRITEERR, {}, [&] { t.Commit(); });
            EXPECT_TRUE(krFatalException.load());
            t.Rollback();
        }
        CloseTable(file);
        EXPECT_EQ(useSlot, slot->Retired());
        EXPECT_EQ(!useSlot, Tkr1xJournalEngine(os::PathToText(Journal("9.n$2"))).UseFileSlot(slot));
        slot.reset();
        EXPECT_EQ(before, FileBytes(Folder / name));
        const Bytes journal = FileBytes(Journal(useSlot ? "krJournal.n$2" : "7.n$2"));
        ASSERT_GE(journal.size(), krJournalHeaderSize);
        EXPECT_EQ(krJournalCompleteChecked, krGetU32(journal.data(), 4));
        Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
        EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
        const Bytes block = StoredBlock(Folder / name, 2);
        ASSERT_EQ(4096u, block.size());
        EXPECT_EQ(0, std::memcmp(committed.data() + 16, block.data() + 16, 4096 - 16));
    }
}

// Commits one after another write their journals into the folder's slot file: it is never deleted in
// between, always holds an incomplete journal after a commit (recovery drops it and touches no table),
// and is cut to the records of the last commit, so that a shorter journal never carries records of a
// longer one before it. A second journal while the slot is lent writes a file of its own.
TEST_F(JournalTest, SlotFileIsReusedAndLeftIncompleteBetweenCommits) {
    BuildTable("t.kr", 3, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto slot = std::make_shared<TkrJournalFileSlot>(os::PathToText(Journal("krJournal.n$2")));
    auto commit = [&](std::vector<TkrBlockNumber> aBlocks, uint8_t aSeed) {
        TestTransaction t(Bm.get());
        auto journal = std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(Journal()));
        EXPECT_TRUE(journal->UseFileSlot(slot));
        // Lent: another journal keeps a file of its own.
        EXPECT_FALSE(Tkr1xJournalEngine(os::PathToText(Journal("8.n$2"))).UseFileSlot(slot));
        t.SetJournal(std::move(journal));
        for (TkrBlockNumber number : aBlocks) {
            TkrHeldBlock block;
            block.PointerSlot() = Bm->GetBlock(file, &t, number, true, block.ReleaseSlot());
            Fill(block.Get(), file->fiBlockSizeBytes, aSeed);
        }
        t.Commit();
    };
    const uint32_t record = krJournalRecordHeaderSize + 4096;
    // Blocks 1 and 2, then block 2 only; block 0 (the commit's LSN) joins each journal, the trailer ends it.
    commit({1, 2}, 0x51);
    EXPECT_EQ(std::vector<std::string>{"krJournal.n$2"}, JournalsIn(Folder.Path()));
    Bytes journal = FileBytes(Journal("krJournal.n$2"));
    ASSERT_EQ(krJournalHeaderSize + 3 * record + krJournalRecordHeaderSize, journal.size());
    EXPECT_EQ(0u, krGetU32(journal.data(), 4));
    commit({2}, 0x52);
    journal = FileBytes(Journal("krJournal.n$2"));
    ASSERT_EQ(krJournalHeaderSize + 2 * record + krJournalRecordHeaderSize, journal.size());
    EXPECT_EQ(0u, krGetU32(journal.data(), 4));
    EXPECT_EQ(0, std::memcmp(journal.data() + krJournalHeaderSize, "KRJR", 4));
    const Bytes stored = BlockBytes(file, 2);
    CloseTable(file);
    const Bytes table = FileBytes(Folder / "t.kr");
    EXPECT_EQ(0, std::memcmp(stored.data(), table.data() + 2 * 4096, 4096));

    // An idle slot deletes its file when it goes. Left by a crash between two commits, the file is
    // dropped by the check, which changes no table.
    PutFile(Journal("left.n$2"), journal);
    slot.reset();
    EXPECT_EQ(std::vector<std::string>{"left.n$2"}, JournalsIn(Folder.Path()));
    Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
    EXPECT_EQ(table, FileBytes(Folder / "t.kr"));
    EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
}

// A slot's file between two commits holds the last commit's records. A power cut in the next commit of the
// same length can keep its complete flag and lose its records and trailer: the check then finds the old
// records under the new flag and must not replay them (a rollback journal would undo the last commit).
TEST_F(JournalTest, SlotFileNeverReplaysTheRecordsOfTheCommitBefore) {
    BuildTable("t.kr", 3, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto slot = std::make_shared<TkrJournalFileSlot>(os::PathToText(Journal("krJournal.n$2")));
    for (const uint8_t seed : {0x61, 0x62}) {
        TestTransaction t(Bm.get());
        auto journal = std::make_unique<Tkr1xRollbackJournalEngine>(os::PathToText(Journal()));
        ASSERT_TRUE(journal->UseFileSlot(slot));
        t.SetJournal(std::move(journal));
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, &t, 2, true, block.ReleaseSlot());
        Fill(block.Get(), file->fiBlockSizeBytes, seed);
        t.Commit();
    }
    Bytes journal = FileBytes(Journal("krJournal.n$2"));
    CloseTable(file);
    slot.reset();
    const Bytes table = FileBytes(Folder / "t.kr");
    krPutU32(journal.data(), 4, krJournalCompleteChecked);  // the next commit's flag, nothing else of it
    PutFile(Journal("cut.n$2"), journal);
    Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
    EXPECT_EQ(table, FileBytes(Folder / "t.kr"));
    EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
}

// The records' checksum is CRC-32C whichever way it is computed: the check value of "123456789", and the
// processor's instruction (where used; long inputs in interleaved stripes) agreeing with the table over
// lengths around the stripes' sizes, at every alignment, and in pieces that leave every remainder.
TEST(JournalCrcTest, IsCrc32cByInstructionAndByTable) {
    const std::string check = "123456789";
    const auto* digits = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(0xE3069283u, krJournalCrc(0, digits, check.size()));
    EXPECT_EQ(0xE3069283u, krJournalCrcByTable(0, digits, check.size()));
    Bytes bytes(9000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 767, 768, 769, 1535, 1536, 1543, 4096, 4099, 8991}) {
        for (size_t align = 0; align < 8; ++align) {
            SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(align));
            const uint8_t* from = bytes.data() + align;
            const uint32_t whole = krJournalCrcByTable(0, from, length);
            EXPECT_EQ(whole, krJournalCrc(0, from, length));
            const size_t cut = length / 3;
            EXPECT_EQ(whole, krJournalCrc(krJournalCrc(0, from, cut), from + cut, length - cut));
            EXPECT_EQ(krJournalCrcByTable(whole, from, length), krJournalCrc(whole, from, length));
        }
    }
}

// ---- the folder's journal log ------------------------------------------------------------------------

// A transaction whose commit runs Hook between the cache's commit and the flush (its bookkeeping).
struct HookedTransaction : TestTransaction {
    using TestTransaction::TestTransaction;
    std::function<void()> Hook;
    void Commit() override { Finished = CommitInnermost(Hook); }
};

// A commit of aChange on a thread of its own that stands still between the cache's commit and its flush
// (its blocks queued, none of its files let go of by a log) until Go or the end of the object.
class StandingCommit {
  public:
    StandingCommit(TkrBufferManager* aCache, std::function<void(TkrBaseTransaction&)> aChange) {
        scThread = std::thread([this, aCache, change = std::move(aChange)] {
            HookedTransaction t(aCache);
            change(t);
            t.Hook = [this] {
                std::unique_lock guard(scLock);
                scStep = 1;
                scChanged.notify_all();
                scChanged.wait(guard, [&] { return scStep == 2; });
            };
            t.Commit();
        });
        std::unique_lock guard(scLock);
        scChanged.wait(guard, [&] { return scStep == 1; });
    }
    StandingCommit(const StandingCommit&) = delete;
    StandingCommit& operator=(const StandingCommit&) = delete;
    ~StandingCommit() {
        Go();
        scThread.join();
    }
    void Go() {
        std::lock_guard guard(scLock);
        scStep = 2;
        scChanged.notify_all();
    }

  private:
    std::mutex scLock;
    std::condition_variable scChanged;
    int scStep = 0;
    std::thread scThread;
};

class JournalLogTest : public JournalTest {
  protected:
    std::filesystem::path LogName() const { return Journal("krJournalLog.n$2"); }
    std::shared_ptr<TkrJournalLog> NewLog(int32_t aKind = krJournalKindBoth) {
        return std::make_shared<TkrJournalLog>(os::PathToText(LogName()), aKind);
    }
    // The table file of aFile as its commits wrote it: block 0, whose write the log leaves to its
    // checkpoint or the file's release, is written first.
    Bytes WrittenBytes(TkrBaseFile* aFile) {
        aFile->WriteDeferredHeader();
        return FileBytes(Folder.Path() / aFile->fiName.filename());
    }
    // Changes aBlocks of aFile in aTransaction by aChange (given each block's bytes), to be committed
    // through aLog.
    template <class Change>
    void ChangeBlocksThrough(TkrBaseTransaction& aTransaction, const std::shared_ptr<TkrJournalLog>& aLog,
                             TkrBaseFile* aFile, const std::vector<TkrBlockNumber>& aBlocks,
                             Change&& aChange) {
        auto journal = aLog->Kind() == krJournalKindCommit
                           ? std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(Journal()))
                           : std::make_unique<Tkr1xJournalEngine>(os::PathToText(Journal()));
        ASSERT_TRUE(journal->UseLog(aLog));
        aTransaction.SetJournal(std::move(journal));
        for (TkrBlockNumber number : aBlocks) {
            TkrHeldBlock block;
            block.PointerSlot() = Bm->GetBlock(aFile, &aTransaction, number, true, block.ReleaseSlot());
            aChange(static_cast<uint8_t*>(block.Get()));
        }
    }
    // Changes aBlocks of aFile in aTransaction, each filled with aSeed, to be committed through aLog.
    void ChangeThrough(TkrBaseTransaction& aTransaction, const std::shared_ptr<TkrJournalLog>& aLog,
                       TkrBaseFile* aFile, const std::vector<TkrBlockNumber>& aBlocks, uint8_t aSeed) {
        ChangeBlocksThrough(aTransaction, aLog, aFile, aBlocks,
                            [&](uint8_t* aBytes) { Fill(aBytes, aFile->fiBlockSizeBytes, aSeed); });
    }
    // Sets the bytes at aOffsets of block aBlock of aFile to aValue in aTransaction, to be committed
    // through aLog.
    void SetBytesThrough(TkrBaseTransaction& aTransaction, const std::shared_ptr<TkrJournalLog>& aLog,
                         TkrBaseFile* aFile, TkrBlockNumber aBlock, std::initializer_list<uint32_t> aOffsets,
                         uint8_t aValue) {
        ChangeBlocksThrough(aTransaction, aLog, aFile, {aBlock}, [&](uint8_t* aBytes) {
            for (const uint32_t at : aOffsets) aBytes[at] = aValue;
        });
    }
    // Commits aBlocks of aFile, each filled with aSeed, through aLog.
    void CommitThrough(const std::shared_ptr<TkrJournalLog>& aLog, TkrBaseFile* aFile,
                       const std::vector<TkrBlockNumber>& aBlocks, uint8_t aSeed) {
        TestTransaction t(Bm.get());
        ChangeThrough(t, aLog, aFile, aBlocks, aSeed);
        t.Commit();
    }
    // A commit of aChange (given the transaction) whose write to the log fails: it raises the write error
    // and is rolled back; the suspension the failure set is lifted for what the test does next.
    template <class Change>
    void CommitFailingInTheLog(Change&& aChange) {
        const os::FileFaultHook before = os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
                if (aOperation == os::FileOperation::Write && aPath.filename() == "krJournalLog.n$2")
                    return os::FileFault{EIO};
                return os::FileFault{};
            });
        {
            TestTransaction t(Bm.get());
            aChange(t);
            test::ExpectRaises(DBIERR_WRITEERR, {}, [&] { t.Commit(); });
            t.Rollback();
        }
        os::SetFileFaultHook(before);
        krFatalException.store(false);
    }
    // Changes block aBlock of aFile in aTransaction, filled with aSeed.
    void FillBlock(TkrBaseTransaction& aTransaction, TkrBaseFile* aFile, TkrBlockNumber aBlock,
                   uint8_t aSeed) {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(aFile, &aTransaction, aBlock, true, block.ReleaseSlot());
        Fill(block.Get(), aFile->fiBlockSizeBytes, aSeed);
    }
    // Tables t.kr and u.kr of four blocks opened into aFirst and aSecond, and a new log that holds u.kr
    // after a commit of its block 1.
    std::shared_ptr<TkrJournalLog> OpenTwoTablesTheSecondHeld(TkrBaseFile*& aFirst, TkrBaseFile*& aSecond) {
        BuildTable("t.kr", 4, 0x31);
        BuildTable("u.kr", 4, 0x41);
        EXPECT_EQ(0u, OpenTable("t.kr", aFirst));
        EXPECT_EQ(0u, OpenTable("u.kr", aSecond));
        auto log = NewLog();
        CommitThrough(log, aSecond, {1}, 0x51);
        return log;
    }
    // A durable commit without the log whose block of u.kr another commit takes and fails with (below).
    void ExpectTheFailureOfACommitThatTookTheBlocksReported(bool aThroughTheLog);
    // CommitThrough that answers whether the commit stood; a refused one is rolled back.
    bool TryCommitThrough(const std::shared_ptr<TkrJournalLog>& aLog, TkrBaseFile* aFile,
                          std::initializer_list<TkrBlockNumber> aBlocks, uint8_t aSeed) {
        TestTransaction t(Bm.get());
        ChangeThrough(t, aLog, aFile, aBlocks, aSeed);
        try {
            t.Commit();
            return true;
        } catch (const std::exception&) {
            t.Rollback();
            return false;
        }
    }
    // Runs aBody in a child process, which a watchdog ends (the test fails with aHang) unless it has ended
    // within ten seconds; aBody answers 0 when all went well (2 when it raised).
    void RunInChildWithWatchdog(const char* aHang, const std::function<int()>& aBody) {
        const pid_t child = ::fork();
        if (child == 0) {
            int code = 0;
            try {
                code = aBody();
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << aHang;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // Tables s0.kr ... of four blocks, one a session, opened; aPristine receives their first bytes.
    std::vector<TkrBaseFile*> OpenSessionTables(int aSessions, std::vector<Bytes>& aPristine) {
        std::vector<TkrBaseFile*> files(static_cast<size_t>(aSessions));
        aPristine.assign(files.size(), Bytes{});
        for (size_t s = 0; s < files.size(); ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "s%zu.kr", s);
            BuildTable(name, 4, static_cast<uint8_t>(s));
            aPristine[s] = FileBytes(Folder.Path() / name);
            EXPECT_EQ(0u, OpenTable(name, files[s]));
        }
        return files;
    }
    // Each session commits aCommits changes of its own table through aLog, all sessions at once.
    void CommitFromSessions(const std::shared_ptr<TkrJournalLog>& aLog,
                            const std::vector<TkrBaseFile*>& aFiles, int aCommits, int aSeedStep) {
        std::vector<std::thread> sessions;
        for (size_t s = 0; s < aFiles.size(); ++s)
            sessions.emplace_back([&, s] {
                for (int c = 0; c < aCommits; ++c) {
                    const auto block = static_cast<TkrBlockNumber>(1 + c % 4);
                    CommitThrough(aLog, aFiles[s], {block}, static_cast<uint8_t>(s * aSeedStep + c));
                }
            });
        for (std::thread& session : sessions) session.join();
    }
    // Tables aFirst and aSecond of four blocks, built and opened into aFiles, and a new log made in aLog
    // by a first commit of aFirst's; answers the tables' first bytes.
    std::vector<Bytes> OpenTwoTables(const std::string& aFirst, const std::string& aSecond,
                                     TkrBaseFile* (&aFiles)[2], std::shared_ptr<TkrJournalLog>& aLog) {
        krFatalException.store(false);
        BuildTable(aFirst.c_str(), 4, 0x10);
        BuildTable(aSecond.c_str(), 4, 0x20);
        std::vector<Bytes> pristine{FileBytes(Folder.Path() / aFirst), FileBytes(Folder.Path() / aSecond)};
        EXPECT_EQ(0u, OpenTable(aFirst.c_str(), aFiles[0]));
        EXPECT_EQ(0u, OpenTable(aSecond.c_str(), aFiles[1]));
        aLog = NewLog();
        if (aFiles[0] != nullptr) CommitThrough(aLog, aFiles[0], {3}, 0x30);
        return pristine;
    }
    // Closes the tables of OpenTwoTables: while aLog stands both replay from it onto the tables as they were
    // before (aPristine); a retired log holds them until the process ends, so they go without it.
    void CloseTwoTables(TkrJournalLog& aLog, TkrBaseFile* (&aFiles)[2], const std::vector<Bytes>& aPristine,
                        bool aRetired) {
        std::vector<TkrBaseFile*> held(std::begin(aFiles), std::end(aFiles));
        if (!aRetired) ExpectRecoveredAsWritten(held, aPristine);
        for (TkrBaseFile* file : held) {
            if (aRetired) {
                aLog.ForgetFile(file);
                std::lock_guard guard(krFileJournalLogLock());
                file->SetJournalLog(nullptr);
            }
            CloseTable(file);
        }
    }
    // A folder as a crash left it, with the log as it is and each table of aFiles as aTables has it: after
    // the check each table is as written.
    void ExpectRecoveredAsWritten(const std::vector<TkrBaseFile*>& aFiles,
                                  const std::vector<Bytes>& aTables) {
        const std::filesystem::path crash = Folder / "crash";
        std::filesystem::create_directory(crash);
        PutFile(crash / LogName().filename(), FileBytes(LogName()));
        for (size_t s = 0; s < aFiles.size(); ++s) PutFile(crash / aFiles[s]->fiName.filename(), aTables[s]);
        Tkr1xJournalEngine::Check(u"Alias", crash);
        for (TkrBaseFile* file : aFiles) {
            SCOPED_TRACE(file->fiName.string());
            EXPECT_EQ(WrittenBytes(file), FileBytes(crash / file->fiName.filename()));
        }
    }
    // A folder as a crash left it: aLog's bytes (cut to aSize) and aTable as t.kr; answers t.kr after the
    // check.
    Bytes Recover(const Bytes& aLog, size_t aSize, const Bytes& aTable) {
        const std::filesystem::path crash = Folder / "crash";
        std::filesystem::remove_all(crash);
        std::filesystem::create_directory(crash);
        PutFile(crash / LogName().filename(),
                Bytes(aLog.begin(), aLog.begin() + static_cast<std::ptrdiff_t>(aSize)));
        PutFile(crash / "t.kr", aTable);
        Tkr1xJournalEngine::Check(u"Alias", crash);
        EXPECT_TRUE(JournalsIn(crash).empty());
        return FileBytes(crash / "t.kr");
    }
    // aSessions commit aCommits changes each through a log that a few commits fill; answers the generations
    // the log wrote (its creation's included) and the commits appended while a table file was flushed. A
    // crash recovers from the files as their last flush left them and the log as it ends: every commit is
    // there.
    std::pair<int, int> CommitWhileCheckpointing(int aSessions, int aCommits) {
        std::vector<Bytes> pristine;
        const std::vector<TkrBaseFile*> files = OpenSessionTables(aSessions, pristine);
        auto log = NewLog();
        // A few commits fill the log (a commit appends two images of 4 KB).
        TkrJournalLog::SetCheckpointBytes(48 << 10);
        // What each table file held when it was last flushed, and the log's appends during such a flush.
        struct Watch {
            std::mutex Lock;
            std::map<std::string, Bytes> Flushed;
            std::atomic<int> TableFlushes{0};
            std::atomic<int> Generations{0};
            std::atomic<int> AppendsMeanwhile{0};
        };
        static Watch* watch;
        Watch watching;
        watch = &watching;
        const os::FileFaultHook before = os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t aOffset, size_t) {
                const std::string name = aPath.filename().string();
                const bool isLog = name == "krJournalLog.n$2";
                if (aOperation == os::FileOperation::Flush && !isLog) {
                    {
                        std::lock_guard guard(watch->Lock);
                        watch->Flushed[name] = FileBytes(aPath);
                    }
                    watch->TableFlushes.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(15));
                    watch->TableFlushes.fetch_sub(1);
                } else if (aOperation == os::FileOperation::Write && isLog) {
                    if (aOffset == krJournalHeaderSize) watch->Generations.fetch_add(1);
                    if (aOffset >= krJournalLogStart && watch->TableFlushes.load() > 0)
                        watch->AppendsMeanwhile.fetch_add(1);
                } else if (aOperation == os::FileOperation::Flush) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return os::FileFault{};
            });
        CommitFromSessions(log, files, aCommits, 41);
        // The log's thread may still be flushing the tables through the hook, which reads this frame.
        log->WaitForTableFlushes();
        os::SetFileFaultHook(before);
        TkrJournalLog::SetCheckpointBytes(int64_t{32} << 20);
        std::vector<Bytes> flushed(files.size());
        for (size_t s = 0; s < files.size(); ++s)
            flushed[s] = watching.Flushed[files[s]->fiName.filename().string()];
        ExpectRecoveredAsWritten(files, flushed);
        std::printf("%d generations, %d log writes during table flushes\n", watching.Generations.load(),
                    watching.AppendsMeanwhile.load());
        for (TkrBaseFile* file : files) CloseTable(file);
        return {watching.Generations.load(), watching.AppendsMeanwhile.load()};
    }
};

// Commits through the log write the table files without flushing them and flush the log once each; after
// a crash the check replays every whole commit in order onto the table as the disk kept it, and stops at
// the first commit that a power cut left torn, cut short or damaged (never acknowledged, so its table
// writes never happened).
TEST_F(JournalLogTest, ReplayStopsAtTheFirstTornCommit) {
    BuildTable("t.kr", 3, 0x31);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog();
    static int flushes[2];  // of the log, of the table
    flushes[0] = flushes[1] = 0;
    const os::FileFaultHook before = os::SetFileFaultHook(
        [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
            if (aOperation != os::FileOperation::Flush) return os::FileFault{};
            if (aPath.filename() == "t.kr") ++flushes[1];
            if (aPath.filename() == "krJournalLog.n$2") ++flushes[0];
            return os::FileFault{};
        });
    std::vector<Bytes> states{pristine};
    std::vector<int64_t> ends;
    const std::initializer_list<TkrBlockNumber> changes[] = {{1, 2}, {2}, {1, 3}};
    for (size_t i = 0; i < std::size(changes); ++i) {
        CommitThrough(log, file, changes[i], static_cast<uint8_t>(0x60 + i));
        states.push_back(WrittenBytes(file));
        ends.push_back(log->End());
    }
    os::SetFileFaultHook(before);
    // The log's creation flushes once; then one flush a commit, none of the table.
    EXPECT_EQ(1 + 3, flushes[0]);
    EXPECT_EQ(0, flushes[1]);
    EXPECT_EQ(1u, log->FilesHeld());
    // The file is grown with zeros ahead of the commits.
    const Bytes bytes = FileBytes(LogName());
    const auto end = static_cast<size_t>(ends.back());
    ASSERT_LT(end, bytes.size());
    EXPECT_EQ(krJournalCompleteLogChanges, krGetU32(bytes.data(), 4));
    // A crash: the process goes without closing anything.
    Bytes damaged = bytes;
    damaged[static_cast<size_t>(ends[1]) + 300] ^= 0x01;  // a byte of the third commit's first image
    Bytes earlierForm = bytes;  // the flag of a log without change records, as earlier versions write it
    krPutU32(earlierForm.data(), 4, krJournalCompleteLog);
    struct Case {
        const char* What;
        Bytes Log;
        size_t Size;
        const Bytes& Table;
        const Bytes& Expected;
    };
    const Case cases[] = {
        {"whole log, table untouched", bytes, bytes.size(), pristine, states[3]},
        {"whole log of the earlier form", earlierForm, earlierForm.size(), pristine, states[3]},
        {"whole log, table with every write", bytes, bytes.size(), states[3], states[3]},
        {"log cut after the third commit", bytes, end, pristine, states[3]},
        {"third commit's trailer cut short", bytes, end - 1, pristine, states[2]},
        {"third commit's trailer missing", bytes, end - krJournalRecordHeaderSize, pristine, states[2]},
        {"third commit's image damaged", damaged, damaged.size(), pristine, states[2]},
        {"second commit cut in its image", bytes, static_cast<size_t>(ends[0]) + 1000, pristine, states[1]},
        {"only the generation", bytes, static_cast<size_t>(krJournalLogStart), states[2], states[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(c.Expected, Recover(c.Log, c.Size, c.Table));
    }
    CloseTable(file);
}

// A block that commits change again and again is logged whole once, then as the bytes each commit
// changed; the replay rebuilds every commit's image from them, in order, up to the first torn commit.
TEST_F(JournalLogTest, RepeatedChangesAreLoggedAsChangedBytes) {
    BuildTable("t.kr", 4, 0x31);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog(krJournalKindCommit);
    std::vector<Bytes> states{pristine};
    std::vector<int64_t> ends{krJournalLogStart};
    const auto record = [&] {
        states.push_back(WrittenBytes(file));
        ends.push_back(log->End());
    };
    // Sets the bytes at aOffsets of aBlock to aValue in one commit.
    const auto change = [&](TkrBlockNumber aBlock, std::initializer_list<uint32_t> aOffsets, uint8_t aValue) {
        TestTransaction t(Bm.get());
        SetBytesThrough(t, log, file, aBlock, aOffsets, aValue);
        t.Commit();
        record();
    };
    CommitThrough(log, file, {1, 2}, 0x60);  // whole images: the bases
    record();
    change(1, {100, 101, 3000}, 0xA1);
    change(2, {4000}, 0xA2);
    change(1, {100, 20, 2000}, 0xA3);
    CommitThrough(log, file, {1}, 0x70);  // most of the block: whole again
    record();
    change(1, {50}, 0xA4);
    const std::set<size_t> small = {2, 3, 4, 6};
    for (size_t k = 1; k < ends.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(small.count(k) != 0, ends[k] - ends[k - 1] < 4096);
    }
    const Bytes bytes = FileBytes(LogName());
    for (size_t k = 1; k < ends.size(); ++k) {
        SCOPED_TRACE(k);
        const auto end = static_cast<size_t>(ends[k]);
        EXPECT_EQ(states[k], Recover(bytes, end, pristine));
        EXPECT_EQ(states[k - 1], Recover(bytes, end - 1, pristine));
    }
    EXPECT_EQ(states.back(), Recover(bytes, bytes.size(), states[3]));

    // A change record whose base lost its mark (the commit's checksum made to fit again) is damage: the
    // check refuses the log and writes nothing.
    Bytes unmarked = bytes;
    ASSERT_EQ(krJournalImageIsBase, unmarked[krJournalLogStart + 10]);
    unmarked[krJournalLogStart + 10] = 0;
    const auto trailer = static_cast<size_t>(ends[1]) - krJournalRecordHeaderSize;
    krPutU32(unmarked.data(), static_cast<uint32_t>(trailer + 16),
             krJournalCrc(0, unmarked.data() + krJournalLogStart, trailer - krJournalLogStart));
    const std::filesystem::path crash = Folder / "crash";
    std::filesystem::remove_all(crash);
    std::filesystem::create_directory(crash);
    PutFile(crash / LogName().filename(), unmarked);
    PutFile(crash / "t.kr", pristine);
    test::ExpectRaises<Ekr1xJournalEngineException>(DBIERR_FILECORRUPT, {},
                                                    [&] { Tkr1xJournalEngine::Check(u"Alias", crash); });
    EXPECT_EQ(pristine, FileBytes(crash / "t.kr"));
    CloseTable(file);
}

// A commit whose records were never finished (its write to the log failed) leaves no base behind: its
// records are written over, so the next change of the block (here the same change tried again, which
// a change record against the failed image would leave out) is logged whole again.
TEST_F(JournalLogTest, AFailedAppendLeavesNoBase) {
    BuildTable("t.kr", 3, 0x31);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog(krJournalKindCommit);
    CommitThrough(log, file, {1}, 0x60);
    CommitFailingInTheLog([&](TkrBaseTransaction& t) { SetBytesThrough(t, log, file, 1, {100}, 0xEE); });
    {
        TestTransaction t(Bm.get());
        SetBytesThrough(t, log, file, 1, {100}, 0xEE);
        t.Commit();
    }
    const Bytes bytes = FileBytes(LogName());
    EXPECT_EQ(WrittenBytes(file), Recover(bytes, bytes.size(), pristine));
    CloseTable(file);
}

// A commit counts as entering the log from WaitForRoom on, outside the buffer manager's lock, until it
// begins to append under that lock, where it must not wait for a checkpoint: the checkpoint, which needs
// the lock for the deferred header, waits for it instead of beginning (the two waited for each other).
TEST_F(JournalLogTest, CheckpointWaitsForACommitThatEnteredTheLog) {
    BuildTable("t.kr", 3, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog(krJournalKindCommit);
    CommitThrough(log, file, {1}, 0x60);  // block 0 now waits for the checkpoint
    ASSERT_TRUE(file->fiHeaderWriteDeferred.load());
    log->WaitForRoom();
    std::atomic<bool> checkpointed{false};
    std::thread checkpoint;
    {
        TkrBufferManagerLock guard(*Bm);
        checkpoint = std::thread([&] {
            log->Checkpoint();
            checkpointed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(checkpointed.load());
        int64_t at = 0;
        uint64_t generation = 0;
        TkrJournalBytes buffer;
        log->BeginAppend(at, generation, buffer, true);
        log->AbandonAppend(buffer);
    }
    checkpoint.join();
    EXPECT_TRUE(checkpointed.load());
    EXPECT_FALSE(file->fiHeaderWriteDeferred.load());
    EXPECT_EQ(0u, log->FilesHeld());
    CloseTable(file);
}

// A commit that failed after WaitForRoom but before its journal was prepared (its transaction may stay open
// for long) gives back what WaitForRoom holds for it: a checkpoint then begins at once.
TEST_F(JournalLogTest, ACommitThatFailedBeforeItsJournalLetsTheCheckpointBegin) {
    BuildTable("t.kr", 3, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog(krJournalKindCommit);
    CommitThrough(log, file, {1}, 0x60);
    auto journal = std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(Journal()));
    ASSERT_TRUE(journal->UseLog(log));
    journal->WaitForRoom();
    journal->LeaveRoom();
    std::atomic<bool> checkpointed{false};
    std::thread checkpoint([&] {
        log->Checkpoint();
        checkpointed = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!checkpointed.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool beganAtOnce = checkpointed.load();
    journal.reset();  // lets a checkpoint that waited for the journal go on, so that the test ends
    checkpoint.join();
    EXPECT_TRUE(beganAtOnce);
    EXPECT_FALSE(file->fiHeaderWriteDeferred.load());
    CloseTable(file);
}

// Block 0, which every commit changes (its LSN), reaches the table file only when the log's checkpoint
// flushes the file or the file is released: meanwhile the cache keeps the newest header, the file an older
// one, and a crash replays it from the log. A commit that fails goes back to the newest committed header,
// not to the one in the file, whose write is still to come.
TEST_F(JournalLogTest, HeaderWriteWaitsForTheCheckpointOrTheRelease) {
    BuildTable("t.kr", 3, 0x31);
    const Bytes pristine = StoredBlock(Folder / "t.kr", 0);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog();
    auto cached = [&] {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(file, nullptr, 0, false, block.ReleaseSlot());
        const auto* bytes = static_cast<const uint8_t*>(block.Get());
        return Bytes(bytes, bytes + 4096);
    };
    auto headerWritesDue = [&] {
        TkrBufferManagerLock guard(*Bm);
        return file->LookupBlock(0)->robUnwritten;
    };
    CommitThrough(log, file, {1}, 0x61);
    CommitThrough(log, file, {2}, 0x62);
    const Bytes newest = cached();
    EXPECT_NE(pristine, newest);
    EXPECT_EQ(pristine, StoredBlock(Folder / "t.kr", 0));
    EXPECT_EQ(static_cast<uint8_t>(0x62 + 100 * 7), StoredBlock(Folder / "t.kr", 2)[100]);
    EXPECT_EQ(1, headerWritesDue());
    const Bytes crashed = FileBytes(Folder / "t.kr");
    const Bytes bytes = FileBytes(LogName());
    const Bytes recovered = Recover(bytes, bytes.size(), crashed);
    EXPECT_EQ(newest, Bytes(recovered.begin(), recovered.begin() + 4096));

    CommitFailingInTheLog([&](TkrBaseTransaction& t) { ChangeThrough(t, log, file, {3}, 0x63); });
    EXPECT_EQ(newest, cached());
    EXPECT_EQ(1, headerWritesDue());

    log->Checkpoint();
    EXPECT_EQ(newest, StoredBlock(Folder / "t.kr", 0));
    EXPECT_EQ(0, headerWritesDue());
    CommitThrough(log, file, {3}, 0x64);
    const Bytes later = cached();
    EXPECT_NE(later, StoredBlock(Folder / "t.kr", 0));
    CloseTable(file);
    EXPECT_EQ(later, StoredBlock(Folder / "t.kr", 0));
}

// A table file grows ahead of its commits' blocks, and the growth becomes durable only with the file's own
// flush, not with the log's: a power cut may leave the file shorter than blocks a durable commit wrote.
// The replay puts them back at their places; the blocks between stay zero, as the growth made them.
TEST_F(JournalLogTest, ReplayWritesBlocksBeyondATableFileCutShortByTheCut) {
    BuildTable("t.kr", 12, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    const size_t bytes = krBlockBytes(krbs4k);  // a block's place in the file
    auto log = NewLog();
    CommitThrough(log, file, {12}, 0x77);
    const Bytes committed = WrittenBytes(file);
    ASSERT_EQ(13 * bytes, committed.size());
    const Bytes logBytes = FileBytes(LogName());
    // Only block 0 reached the disk: one record of the commit, twelve blocks past the file's end.
    const Bytes shortTable(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(bytes));
    const Bytes recovered = Recover(logBytes, logBytes.size(), shortTable);
    ASSERT_EQ(committed.size(), recovered.size());
    EXPECT_TRUE(std::equal(recovered.begin(), recovered.begin() + static_cast<std::ptrdiff_t>(bytes),
                           committed.begin()));
    EXPECT_TRUE(std::all_of(recovered.begin() + static_cast<std::ptrdiff_t>(bytes),
                            recovered.begin() + static_cast<std::ptrdiff_t>(12 * bytes),
                            [](uint8_t aByte) { return aByte == 0; }));
    EXPECT_TRUE(std::equal(recovered.begin() + static_cast<std::ptrdiff_t>(12 * bytes), recovered.end(),
                           committed.begin() + static_cast<std::ptrdiff_t>(12 * bytes)));
    CloseTable(file);
}

// A closed table file is flushed and released: its earlier records are not replayed (its file may be
// gone or rewritten by then); a checkpoint flushes every held file and starts a new generation, whose
// first commit ends the old records; a voided commit (its flush never ran) is skipped.
TEST_F(JournalLogTest, ReleasesCheckpointsAndVoidsEndWhatIsReplayed) {
    BuildTable("t.kr", 3, 0x31);
    BuildTable("u.kr", 2, 0x41);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    TkrBaseFile* t = nullptr;
    TkrBaseFile* u = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", t));
    ASSERT_EQ(0u, OpenTable("u.kr", u));
    auto log = NewLog(krJournalKindCommit);
    CommitThrough(log, t, {1}, 0x71);
    CommitThrough(log, u, {1}, 0x72);
    EXPECT_EQ(2u, log->FilesHeld());
    CloseTable(u);  // released
    EXPECT_EQ(1u, log->FilesHeld());
    {
        // A commit whose flush never ran, voided.
        int64_t at = 0;
        uint64_t generation = 0;
        TkrJournalBytes buffer;
        TkrBasePosixFile* target = log->BeginAppend(at, generation, buffer);
        const Bytes bogus = MakeJournal(0, 0, {{2, krbs4k, krJournalAfterImage, "t.kr", 0xEE}});
        Bytes group(bogus.begin() + krJournalHeaderSize, bogus.end());
        const size_t trailer = group.size();
        group.resize(trailer + krJournalRecordHeaderSize, 0);
        uint8_t* end = group.data() + trailer;
        std::memcpy(end, "KRJC", 4);
        krPutU32(end, 4, 1);
        krPutU32(end, 8, static_cast<uint32_t>(trailer));
        krPutU32(end, 16, krJournalCrc(0, group.data(), trailer));
        krPutU32(end, 20, static_cast<uint32_t>(generation));
        krPutU32(end, 24, static_cast<uint32_t>(generation >> 32));
        target->WriteFileExactAt(at, static_cast<uint32_t>(group.size()), group.data());
        log->EndAppend(at + static_cast<int64_t>(group.size()), {}, buffer);
        log->VoidCommit(at);
    }
    const Bytes tState = WrittenBytes(t);
    const Bytes before = FileBytes(LogName());
    const auto beforeEnd = static_cast<size_t>(log->End());

    // Without u.kr (gone after its release) and with t.kr as first built: t.kr's commit is replayed, the
    // voided one is not.
    EXPECT_EQ(tState, Recover(before, before.size(), pristine));
    // With the voided commit whole but no void after it, its image would be written.
    Bytes unvoided = Recover(before, beforeEnd - 2 * krJournalRecordHeaderSize, pristine);
    EXPECT_NE(tState, unvoided);
    EXPECT_EQ(0xEE, unvoided[2 * 4096 + 100]);

    // After the checkpoint nothing of the old generation is replayed, a new commit is.
    log->Checkpoint();
    EXPECT_EQ(0u, log->FilesHeld());
    EXPECT_EQ(krJournalLogStart, log->End());
    const Bytes afterCheckpoint = FileBytes(LogName());
    EXPECT_EQ(pristine, Recover(afterCheckpoint, afterCheckpoint.size(), pristine));
    CommitThrough(log, t, {3}, 0x73);
    const Bytes latest = WrittenBytes(t);
    const Bytes next = FileBytes(LogName());
    // The new commit is replayed, then the old records of the earlier generation end the log.
    Bytes expected = tState;
    std::copy(latest.begin() + 3 * 4096, latest.begin() + 4 * 4096, expected.begin() + 3 * 4096);
    std::copy(latest.begin(), latest.begin() + 4096, expected.begin());
    EXPECT_EQ(expected, Recover(next, next.size(), tState));
    EXPECT_EQ(latest, Recover(next, next.size(), latest));
    CloseTable(t);
    // Every file released: the log goes with its last holder.
    log.reset();
    EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
}

// Sessions committing at once share the log's flushes (group commit), and the log replays every commit of
// every session: the tables replayed from their first state are the tables as written.
TEST_F(JournalLogTest, SessionsCommittingAtOnceShareFlushes) {
    constexpr int kSessions = 8;
    constexpr int kCommits = 25;
    std::vector<Bytes> pristine;
    const std::vector<TkrBaseFile*> files = OpenSessionTables(kSessions, pristine);
    auto log = NewLog();
    static std::atomic<int> logFlushes;
    logFlushes = 0;
    const os::FileFaultHook before = os::SetFileFaultHook(
        [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
            // A flush as slow as a disk's, so that the others commit meanwhile however fast this one is.
            if (aOperation == os::FileOperation::Flush && aPath.filename() == "krJournalLog.n$2") {
                ++logFlushes;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return os::FileFault{};
        });
    CommitFromSessions(log, files, kCommits, 31);
    os::SetFileFaultHook(before);
    EXPECT_LT(logFlushes.load(), kSessions * kCommits / 2);
    ExpectRecoveredAsWritten(files, pristine);
    std::printf("%d commits, %d flushes of the log\n", kSessions * kCommits, logFlushes.load());
    for (TkrBaseFile* file : files) CloseTable(file);
}

// A commit that finishes its records while another's flush runs is made durable by the next flush, which
// the waiting commit runs itself: the commit whose flush ended has returned before it, rather than flushing
// a second time for the commits behind it. The first commit stands even when the second flush fails; the
// commit that waited for it is refused and the log retired.
TEST_F(JournalLogTest, CommitReturnsAtItsFlushsEndAndAWaiterRunsTheNext) {
    for (const bool secondFails : {false, true}) {
        SCOPED_TRACE(secondFails ? "second flush fails" : "second flush succeeds");
        TkrBaseFile* files[2] = {};
        static std::shared_ptr<TkrJournalLog> log;
        const std::vector<Bytes> pristine =
            OpenTwoTables(secondFails ? "f0.kr" : "s0.kr", secondFails ? "f1.kr" : "s1.kr", files, log);
        ASSERT_NE(nullptr, files[1]);
        static std::atomic<int> flushes;
        static std::thread::id flushers[3];
        static bool failSecond;
        static std::atomic<bool> firstReturned, returnedBeforeSecond;
        flushes = 0;
        failSecond = secondFails;
        firstReturned = returnedBeforeSecond = false;
        const os::FileFaultHook before = os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
                if (aOperation != os::FileOperation::Flush || aPath.filename() != "krJournalLog.n$2")
                    return os::FileFault{};
                const int n = flushes++;
                if (n < 3) flushers[n] = std::this_thread::get_id();
                if (n == 0) {
                    // The first flush lasts until the other commit has appended its records.
                    const int64_t end = log->End();
                    for (int i = 0; i < 2000 && log->End() == end; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else if (n == 1) {
                    // The second flush lasts until the first commit has returned (a committer that ran it
                    // itself would wait here for the whole bound).
                    for (int i = 0; i < 2000 && !firstReturned.load(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    returnedBeforeSecond = firstReturned.load();
                }
                return os::FileFault{n == 1 && failSecond ? EIO : 0};
            });
        bool secondCommitted = false;
        std::thread other([&] {
            while (flushes.load() == 0) std::this_thread::yield();
            secondCommitted = TryCommitThrough(log, files[1], {2}, 0x42);
        });
        std::thread::id otherId;
        EXPECT_NO_THROW(CommitThrough(log, files[0], {1}, 0x41));
        firstReturned = true;
        otherId = other.get_id();
        other.join();
        os::SetFileFaultHook(before);
        EXPECT_EQ(2, flushes.load());
        EXPECT_EQ(std::this_thread::get_id(), flushers[0]);
        EXPECT_EQ(otherId, flushers[1]);
        EXPECT_TRUE(returnedBeforeSecond.load());
        EXPECT_EQ(!secondFails, secondCommitted);
        EXPECT_EQ(secondFails, krFatalException.load());
        CloseTwoTables(*log, files, pristine, secondFails);
        log.reset();
    }
    krFatalException.store(false);
}

// A commit writes its last records to the log after the buffer manager's lock is let go: another session
// appends its own meanwhile, but no flush makes that one durable before the first commit's records are
// written. When the first write fails with a commit behind it, the log retires and neither commit stands.
TEST_F(JournalLogTest, RecordsWrittenAfterTheLockKeepTheCommitsBehindThemWaiting) {
    for (const bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails ? "first write fails" : "first write succeeds");
        TkrBaseFile* files[2] = {};
        static std::shared_ptr<TkrJournalLog> log;
        const std::vector<Bytes> pristine =
            OpenTwoTables(firstFails ? "wf0.kr" : "ws0.kr", firstFails ? "wf1.kr" : "ws1.kr", files, log);
        ASSERT_NE(nullptr, files[1]);
        static std::thread::id firstThread;
        static std::atomic<bool> armed, firstWriting, overtaken, flushedPastTheWrite;
        static bool failFirst;
        firstThread = std::this_thread::get_id();
        armed = true;
        firstWriting = overtaken = flushedPastTheWrite = false;
        failFirst = firstFails;
        const os::FileFaultHook before = os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
                if (aPath.filename() != "krJournalLog.n$2") return os::FileFault{};
                if (aOperation == os::FileOperation::Flush && firstWriting.load()) flushedPastTheWrite = true;
                if (aOperation != os::FileOperation::Write || std::this_thread::get_id() != firstThread ||
                    !armed.exchange(false))
                    return os::FileFault{};
                // The first commit's records wait until the other session has appended behind them.
                firstWriting = true;
                const int64_t end = log->End();
                for (int i = 0; i < 2000 && log->End() == end; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                overtaken = log->End() != end;
                // Time for the other commit to try a flush.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                firstWriting = false;
                return os::FileFault{failFirst ? EIO : 0};
            });
        bool secondCommitted = false;
        std::thread other([&] {
            while (!firstWriting.load()) std::this_thread::yield();
            secondCommitted = TryCommitThrough(log, files[1], {2}, 0x42);
        });
        const bool firstCommitted = TryCommitThrough(log, files[0], {1}, 0x41);
        other.join();
        os::SetFileFaultHook(before);
        EXPECT_TRUE(overtaken.load());
        EXPECT_FALSE(flushedPastTheWrite.load());
        EXPECT_EQ(!firstFails, firstCommitted);
        EXPECT_EQ(!firstFails, secondCommitted);
        EXPECT_EQ(firstFails, krFatalException.load());
        CloseTwoTables(*log, files, pristine, firstFails);
        log.reset();
    }
    krFatalException.store(false);
}

// A checkpoint flushes the table files while the sessions go on appending their commits, a session that
// commits alone included (the log's thread flushes them); only its last short part holds the log.
TEST_F(JournalLogTest, CommitsGoOnWhileACheckpointFlushesTheTables) {
    struct Case {
        int Sessions, Commits, MinGenerations;
    };
    // The log's creation writes the first generation; checkpoints wrote more.
    for (const Case& c : {Case{4, 40, 3}, Case{1, 80, 2}}) {
        SCOPED_TRACE(c.Sessions);
        const auto [generations, appendsMeanwhile] = CommitWhileCheckpointing(c.Sessions, c.Commits);
        EXPECT_GE(generations, c.MinGenerations);
        EXPECT_GT(appendsMeanwhile, 0);
    }
}

// A log that a large commit grew goes back to its usual size, but not in the checkpoint that finds it grown:
// the cut frees every block beyond (as long as many flushes), so the log's thread makes it once no commit
// has come for a second. The cut leaves the generation's commits whole: a crash after it recovers each one.
TEST_F(JournalLogTest, AGrownLogIsCutBackByItsThreadOnceIdle) {
    constexpr uint32_t kLargeBlocks = 1100;  // a commit of more than 4 MB
    constexpr int64_t kCheckpoint = 48 << 10;
    constexpr int64_t kGrowBytes = int64_t{4} << 20;
    BuildTable("t.kr", kLargeBlocks, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog();
    TkrJournalLog::SetCheckpointBytes(kCheckpoint);
    // The cuts of the log's file, and whether one came on a thread other than the test's.
    static std::atomic<int> cuts;
    static std::atomic<bool> cutElsewhere;
    static std::thread::id testThread;
    cuts = 0;
    cutElsewhere = false;
    testThread = std::this_thread::get_id();
    const os::FileFaultHook before = os::SetFileFaultHook(
        [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
            if (aOperation == os::FileOperation::Resize && aPath.filename() == "krJournalLog.n$2") {
                cuts.fetch_add(1);
                if (std::this_thread::get_id() != testThread) cutElsewhere = true;
            }
            return os::FileFault{};
        });
    std::vector<TkrBlockNumber> all(kLargeBlocks);
    for (uint32_t i = 0; i < kLargeBlocks; ++i) all[i] = i + 1;
    CommitThrough(log, file, all, 0x41);
    CommitThrough(log, file, {1}, 0x42);  // grows the file with zeros beyond the large commit
    const auto logSize = [&] { return static_cast<int64_t>(std::filesystem::file_size(LogName())); };
    const int64_t grown = logSize();
    ASSERT_GT(grown, krJournalLogStart + 4 * kCheckpoint + kGrowBytes);
    const int creation = cuts.load();  // the file's creation sets its size
    log->Checkpoint();
    EXPECT_EQ(creation, cuts.load());
    const Bytes checkpointed = FileBytes(Folder / "t.kr");
    // Commits keep the log busy (fewer than a checkpoint's worth): the file keeps its size.
    for (TkrBlockNumber block = 2; block < 6; ++block) {
        CommitThrough(log, file, {block}, static_cast<uint8_t>(0x50 + block));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(grown, logSize());
    // Idle, the log is cut back by its thread.
    const int64_t usual = krJournalLogStart + kCheckpoint + kGrowBytes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logSize() != usual && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(usual, logSize());
    EXPECT_GT(cuts.load(), creation);
    EXPECT_TRUE(cutElsewhere.load());
    os::SetFileFaultHook(before);
    TkrJournalLog::SetCheckpointBytes(int64_t{32} << 20);
    // The table as the checkpoint left it: the replay writes the commits after it.
    ExpectRecoveredAsWritten({file}, {checkpointed});
    // The next commit appends after them, in the file as cut.
    CommitThrough(log, file, {6}, 0x60);
    ExpectRecoveredAsWritten({file}, {checkpointed});
    CloseTable(file);
}

// A table file that the log lets go of (its close, or a write that is not the log's) while another session
// commits through the log on it. The release stands still at a flush while the other commit runs: at its
// flush of the table file, before its record, the commit runs whole and is made durable with the file
// before the log stops replaying it; at the log's flush of its record, the commit appends behind the record
// and the log keeps the file for it, until its next checkpoint. Either way a power cut after the release
// (and a checkpoint) keeps that acknowledged commit whole, its header included.
TEST_F(JournalLogTest, CommitDuringTheReleaseOfItsFileSurvivesAPowerCut) {
    struct Case {
        const char* PausedFlush;  // the file whose first flush the release stands still at
        size_t FilesHeld;         // after the release
    };
    // Holds the first flush of the file named until the test lets it go.
    struct Pause {
        std::mutex Lock;
        std::condition_variable Changed;
        const char* Name = nullptr;
        bool Paused = false;
        bool Go = false;
    };
    static Pause* pause;
    for (const Case& c : {Case{"t.kr", 0}, Case{"krJournalLog.n$2", 1}}) {
        SCOPED_TRACE(c.PausedFlush);
        std::filesystem::remove(Folder / "t.kr");
        BuildTable("t.kr", 3, 0x31);
        TkrBaseFile* file = nullptr;
        ASSERT_EQ(0u, OpenTable("t.kr", file));
        auto log = NewLog();
        CommitThrough(log, file, {1}, 0x61);
        Pause pausing;
        pausing.Name = c.PausedFlush;
        pause = &pausing;
        std::optional<os::PowerLossSimulator> power(std::in_place, Folder.Path());
        const os::FileFaultHook before = os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
                if (aOperation != os::FileOperation::Flush) return os::FileFault{};
                std::unique_lock lock(pause->Lock);
                if (pause->Paused || aPath.filename() != pause->Name) return os::FileFault{};
                pause->Paused = true;
                pause->Changed.notify_all();
                pause->Changed.wait(lock, [] { return pause->Go; });
                return os::FileFault{};
            });
        std::thread release([&] { file->ReleaseJournalLog(); });
        bool paused = false;
        {
            std::unique_lock lock(pausing.Lock);
            paused = pausing.Changed.wait_for(lock, std::chrono::seconds(10), [&] { return pausing.Paused; });
        }
        // Acknowledged while the release stands still; behind the release's record it waits for the log's
        // flush that the release holds, and the test goes on once it has appended.
        const int64_t endAtPause = log->End();
        std::atomic<bool> committed{false};
        std::thread commit([&] {
            if (paused) CommitThrough(log, file, {2}, 0x62);
            committed = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!committed.load() && !(c.FilesHeld != 0 && log->End() > endAtPause) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard guard(pausing.Lock);
            pausing.Go = true;
        }
        pausing.Changed.notify_all();
        release.join();
        commit.join();
        os::SetFileFaultHook(before);
        ASSERT_TRUE(paused);
        EXPECT_EQ(c.FilesHeld, log->FilesHeld());
        // A checkpoint ends the replay of what the log holds: a file it no longer held would lose there
        // the header (and the blocks) that only the log had made durable.
        log->Checkpoint();
        const std::filesystem::path crash = Folder / "crash";
        std::filesystem::remove_all(crash);
        std::filesystem::create_directory(crash);
        power->CutInto(1, crash);
        power.reset();
        Tkr1xJournalEngine::Check(u"Alias", crash);
        const Bytes written = WrittenBytes(file);
        EXPECT_EQ(static_cast<uint8_t>(0x62 + 100 * 7), StoredBlock(crash / "t.kr", 2)[100]);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 4096), StoredBlock(crash / "t.kr", 0));
        EXPECT_EQ(written, FileBytes(crash / "t.kr"));
        CloseTable(file);
        EXPECT_EQ(0u, log->FilesHeld());
    }
}

// A release under the whole buffer-manager lock (a write-through commit's flush lets go of the file) meets
// a checkpoint that is to write the same file's deferred header, which needs block 0's shard: the
// checkpoint takes the cache's lock before it holds the log, so that the release never waits for a
// checkpoint that waits for the release. Run in a child process, which a watchdog ends if it hangs.
TEST_F(JournalLogTest, ReleaseUnderTheCacheLockAndACheckpointDoNotWaitForEachOther) {
    BuildTable("t.kr", 3, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog();
    CommitThrough(log, file, {1}, 0x61);
    ASSERT_TRUE(file->fiHeaderWriteDeferred.load());
    RunInChildWithWatchdog("the release and the checkpoint waited for each other", [&] {
        std::atomic<bool> held{false};
        std::thread release([&] {
            TkrBufferManagerLock guard(*Bm);
            held = true;
            // Lets the checkpoint get as far as it can: up to the header write (counted as a write of
            // the file) when it holds the log first.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (!file->WriteQueuesPending() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            file->ReleaseJournalLog();
        });
        while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread checkpoint([&] { log->Checkpoint(); });
        release.join();
        checkpoint.join();
        return file->fiHeaderWriteDeferred.load() || log->FilesHeld() != 0 ? 3 : 0;
    });
    CloseTable(file);
}

// A write pass of a table file that is not the log's (a commit without the log writes the file after it let
// the log go of it) holds the file's pass and wants block 0's shard after each write; meanwhile a commit
// through the log held the file again and is done, and another commit without the log has queued its
// blocks for that pass and not yet let go of the file. A checkpoint then holds the whole lock of the cache
// to write the file's deferred header: it gives way to the pass instead of waiting for it, which waits for
// the checkpoint's lock. Run in a child process, which a watchdog ends if it hangs.
TEST_F(JournalLogTest, CheckpointGivesWayToAWritePassThatWantsItsCachesLock) {
    TkrBaseFile* first = nullptr;
    TkrBaseFile* second = nullptr;
    auto log = OpenTwoTablesTheSecondHeld(first, second);
    ASSERT_EQ(1u, log->FilesHeld());
    RunInChildWithWatchdog("the checkpoint and the write pass waited for each other", [&] {
        // The writes of one thread stand still, one at a time: at its first write of t.kr, then at its next
        // write of u.kr, each until the test lets it go.
        struct Gate {
            std::mutex Lock;
            std::condition_variable Changed;
            std::thread::id Writer;
            int Reached = 0;
            int Passed = 0;
        };
        static Gate* gate;
        Gate gating;
        gate = &gating;
        const auto waitFor = [&](int aReached) {
            std::unique_lock lock(gating.Lock);
            return gating.Changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return gating.Reached >= aReached; });
        };
        const auto pass = [&](int aPassed) {
            std::lock_guard lock(gating.Lock);
            gating.Passed = aPassed;
            gating.Changed.notify_all();
        };
        os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
                if (aOperation != os::FileOperation::Write) return os::FileFault{};
                std::unique_lock lock(gate->Lock);
                if (std::this_thread::get_id() != gate->Writer) return os::FileFault{};
                const char* const stop = gate->Reached == 0 ? "t.kr" : gate->Reached == 1 ? "u.kr" : nullptr;
                if (stop == nullptr || aPath.filename() != stop) return os::FileFault{};
                const int reached = ++gate->Reached;
                gate->Changed.notify_all();
                gate->Changed.wait(lock, [&] { return gate->Passed >= reached; });
                return os::FileFault{};
            });
        int code = 0;
        {
            // Lets the log go of u.kr, then writes t.kr and u.kr, standing still at each.
            std::thread writer([&] {
                {
                    std::lock_guard lock(gating.Lock);
                    gating.Writer = std::this_thread::get_id();
                }
                TestTransaction t(Bm.get());
                FillBlock(t, first, 1, 0x61);
                FillBlock(t, second, 2, 0x52);
                t.Commit();
            });
            std::optional<StandingCommit> queued;
            std::optional<std::thread> checkpoint;
            if (!waitFor(1)) {
                code = 4;
            } else {
                // Holds u.kr again, its header deferred, and is done.
                CommitThrough(log, second, {3}, 0x53);
                // Queues its blocks of u.kr and stands still before it lets the log go of the file.
                queued.emplace(Bm.get(), [&](TkrBaseTransaction& t) { FillBlock(t, second, 1, 0x54); });
                pass(1);
                if (!waitFor(2)) {
                    code = 5;
                } else {
                    checkpoint.emplace([&] { log->Checkpoint(); });
                    // The checkpoint gets as far as it can while the pass holds u.kr.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            pass(2);
            writer.join();
            if (checkpoint) checkpoint->join();
            queued.reset();
            if (code == 0 && (second->fiHeaderWriteDeferred.load() || log->FilesHeld() != 0)) code = 3;
        }
        return code;
    });
    CloseTable(first);
    CloseTable(second);
}

// Block aNumber (of 4 KB) of a file's bytes.
Bytes BlockOf(const Bytes& aFile, size_t aNumber) {
    return Bytes(aFile.begin() + static_cast<std::ptrdiff_t>(aNumber * 4096),
                 aFile.begin() + static_cast<std::ptrdiff_t>((aNumber + 1) * 4096));
}

// The steps of a test's threads: one reaches a step, another waits until it is reached.
struct Steps {
    std::mutex Lock;
    std::condition_variable Changed;
    int Step = 0;
    void Reach(int aStep) {
        std::lock_guard guard(Lock);
        Step = aStep;
        Changed.notify_all();
    }
    void WaitFor(int aStep) {
        std::unique_lock guard(Lock);
        Changed.wait(guard, [&] { return Step >= aStep; });
    }
};

// The writes of one thread stand still at its first write of a file named, each until the test lets it
// go: the replay of a write pass that stands between its write and the shard it then wants.
struct WriteGate {
    std::mutex Lock;
    std::condition_variable Changed;
    std::thread::id Writer;
    const char* Name = nullptr;
    int Reached = 0;
    int Passed = 0;
    static inline WriteGate* Current = nullptr;
    explicit WriteGate(const char* aName) : Name(aName) {
        Current = this;
        os::SetFileFaultHook(&Hook);
    }
    // The gate's file hook, for a test's own hook to call.
    static os::FileFault Hook(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                              size_t) {
        WriteGate* gate = Current;
        if (aOperation != os::FileOperation::Write) return os::FileFault{};
        std::unique_lock lock(gate->Lock);
        if (std::this_thread::get_id() != gate->Writer || gate->Reached != 0 ||
            aPath.filename() != gate->Name)
            return os::FileFault{};
        gate->Reached = 1;
        gate->Changed.notify_all();
        gate->Changed.wait(lock, [&] { return gate->Passed != 0; });
        return os::FileFault{};
    }
    ~WriteGate() {
        Pass();
        os::SetFileFaultHook(nullptr);
    }
    void BecomeWriter() {
        std::lock_guard lock(Lock);
        Writer = std::this_thread::get_id();
    }
    bool WaitReached() {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(10), [&] { return Reached != 0; });
    }
    void Pass() {
        std::lock_guard lock(Lock);
        Passed = 1;
        Changed.notify_all();
    }
};

// A write-through commit (which an eviction pass makes, or the transaction's own thread once it is back at
// level 0) flushes its files under the cache's whole lock. A write pass of one of them under way - a log
// commit's batch, or the pass of a commit without the log - wants a shard of that cache after its write: the
// write-through commit waits neither for the batch (in the file's release by the log) nor for the pass (for
// the file's write lock), but gives way and comes again. Run in a child process, which a watchdog ends if it
// hangs.
TEST_F(JournalLogTest, WriteThroughCommitGivesWayToAWritePassOfItsFile) {
    for (const bool throughLog : {true, false}) {
        SCOPED_TRACE(throughLog ? "a log commit's batch" : "the pass of a commit without the log");
        std::filesystem::remove(Folder / "t.kr");
        BuildTable("t.kr", 4, 0x31);
        TkrBaseFile* file = nullptr;
        ASSERT_EQ(0u, OpenTable("t.kr", file));
        auto log = NewLog();
        RunInChildWithWatchdog("the write-through commit and the write pass waited for each other", [&] {
            WriteGate gate("t.kr");
            std::thread writer([&] {
                gate.BecomeWriter();
                if (throughLog) {
                    CommitThrough(log, file, {2}, 0x62);
                } else {
                    TestTransaction t(Bm.get());
                    FillBlock(t, file, 2, 0x62);
                    t.Commit();
                }
            });
            if (!gate.WaitReached()) {
                gate.Pass();
                writer.join();
                return 4;
            }
            std::thread writeThrough([&] {
                TestTransaction t(Bm.get());
                t.StartNested(false);
                FillBlock(t, file, 3, 0x63);
                // What an eviction pass sets when a nested level's copies of a write-through file outgrow
                // memory: the commit runs as soon as the transaction is back at level 0.
                t.btWriteThroughCommit = true;
                t.Commit();
                t.Commit();
            });
            // The write-through commit gets as far as it can while the pass stands still.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.Pass();
            writer.join();
            writeThrough.join();
            const Bytes written = WrittenBytes(file);
            const auto at = [&](TkrBlockNumber aBlock) { return written.at(size_t{aBlock} * 4096 + 100); };
            const bool both =
                at(2) == static_cast<uint8_t>(0x62 + 700) && at(3) == static_cast<uint8_t>(0x63 + 700);
            return both ? 0 : 3;
        });
        CloseTable(file);
    }
}

// A release under the whole lock of one cache ends in a checkpoint (the log is due for one) that wants the
// whole lock of another cache of the same log; meanwhile a checkpoint of another thread holds that lock and
// waits for the first cache's, in the order of every checkpoint. The checkpoint under the cache's lock takes
// the other only when it is free at once, and otherwise leaves the checkpoint to the other thread. Run in a
// child process, which a watchdog ends if it hangs.
TEST_F(JournalLogTest, CheckpointUnderOneCachesLockTakesNoOtherCacheOutOfOrder) {
    BuildTable("a.kr", 3, 0x31);
    BuildTable("b.kr", 3, 0x41);
    TkrBaseFile* first = nullptr;
    ASSERT_EQ(0u, OpenTable("a.kr", first));
    TkrBufferManager otherCache(Folder.Path());
    auto second = TkrBaseFile::Alloc(true, Folder / "b.kr", &otherCache);
    second->OpenFile(omReadWrite, smExclusive, false, false);
    {
        TkrHeldBlock header;
        bool readOnly = false;
        ASSERT_EQ(0u, otherCache.AddFile(second.get(), nullptr, {}, false, header.ReleaseSlot(),
                                         header.PointerSlot(), readOnly));
    }
    auto log = NewLog();
    // The cache a checkpoint takes last, and its file.
    const bool otherLast = &otherCache > Bm.get();
    TkrBufferManager& last = otherLast ? otherCache : *Bm;
    TkrBaseFile* const lastFile = otherLast ? second.get() : first;
    RunInChildWithWatchdog("the checkpoints under the two caches' locks waited for each other", [&] {
        // Each commit makes the log due for a checkpoint; the log's thread (started in the child, which
        // has none other) then flushes the held files, after which a checkpoint may end the next release.
        TkrJournalLog::SetCheckpointBytes(16 << 10);
        const auto commit = [&](TkrBufferManager& aCache, TkrBaseFile* aFile, uint8_t aSeed) {
            TestTransaction t(&aCache);
            auto journal = std::make_unique<Tkr1xJournalEngine>(os::PathToText(Journal()));
            journal->UseLog(log);
            t.SetJournal(std::move(journal));
            {
                TkrHeldBlock block;
                block.PointerSlot() = aCache.GetBlock(aFile, &t, 1, true, block.ReleaseSlot());
                Fill(block.Get(), aFile->fiBlockSizeBytes, aSeed);
            }
            t.Commit();
            log->WaitForTableFlushes();
        };
        commit(*Bm, first, 0x61);
        commit(otherCache, second.get(), 0x62);
        if (log->FilesHeld() != 2) return 4;
        std::atomic<bool> held{false};
        std::atomic<bool> go{false};
        std::thread release([&] {
            TkrBufferManagerLock guard(last);
            held = true;
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lastFile->ReleaseJournalLog();
        });
        while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread checkpoint([&] { log->Checkpoint(); });
        // The checkpoint holds the first cache's lock by now and waits for the other's.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        go = true;
        release.join();
        checkpoint.join();
        return log->FilesHeld() == 0 && log->End() == krJournalLogStart ? 0 : 3;
    });
    otherCache.RemoveFile(second.get());
    second->CloseFile();
    second.reset();
    CloseTable(first);
}

// A commit through the log of a file whose writes a replication log receives writes its blocks through the
// file's own queue, once the log is durable. A release of the file by the log that runs meanwhile waits for
// that write before it makes the file durable: else the record that ends the file's replay stands after the
// commit's records while its blocks are not durable, and a power cut loses an acknowledged commit.
TEST_F(JournalLogTest, CommitWithAReplicationLogDuringTheReleaseOfItsFileSurvivesAPowerCut) {
    BuildTable("t.kr", 3, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    file->fiAttributes |= krFileAttr(krfaReplicationLog);
    Bm->bmReplicationLog = std::make_unique<KillingLog>(-1);
    auto log = NewLog();
    CommitThrough(log, file, {1}, 0x61);
    // What a power cut keeps of t.kr: its bytes at its last flush.
    static Bytes* durable;
    Bytes durableBytes = FileBytes(Folder / "t.kr");
    durable = &durableBytes;
    const os::FileFaultHook before = os::SetFileFaultHook(
        [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
            if (aOperation == os::FileOperation::Flush && aPath.filename() == "t.kr")
                *durable = FileBytes(aPath);
            return os::FileFault{};
        });
    std::optional<std::thread> release;
    std::atomic<bool> released{false};
    {
        HookedTransaction t(Bm.get());
        ChangeThrough(t, log, file, {2}, 0x62);
        // The commit is in the log and its blocks are still to be written: the release starts, and gets as
        // far as it can.
        t.Hook = [&] {
            release.emplace([&] {
                file->ReleaseJournalLog();
                released = true;
            });
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (!released.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        t.Commit();
    }
    release->join();
    os::SetFileFaultHook(before);
    EXPECT_EQ(0u, log->FilesHeld());
    const std::filesystem::path crash = Folder / "crash";
    std::filesystem::create_directory(crash);
    PutFile(crash / LogName().filename(), FileBytes(LogName()));
    PutFile(crash / "t.kr", durableBytes);
    Tkr1xJournalEngine::Check(u"Alias", crash);
    EXPECT_EQ(static_cast<uint8_t>(0x62 + 100 * 7), StoredBlock(crash / "t.kr", 2)[100]);
    EXPECT_EQ(WrittenBytes(file), FileBytes(crash / "t.kr"));
    CloseTable(file);
}

// A commit without the log lets the log go of its files, then writes them one after another. Before it
// writes the second, a commit through the log holds that file again, and another commit without the log
// queues its blocks of it (block 0 among them) and has not let the log go of the file yet. The first
// commit's write of the file writes those blocks: with the log still holding the file, a crash would replay
// the log's older block 0 under them. The write lets the log go of the file first, so that a crash after it
// leaves the file as written.
TEST_F(JournalLogTest, WriteWithoutTheLogLetsGoOfAFileTheLogHeldAgain) {
    TkrBaseFile* first = nullptr;
    TkrBaseFile* second = nullptr;
    auto log = OpenTwoTablesTheSecondHeld(first, second);
    TkrBlockAccess access(second, nullptr, u"T", 0);
    const auto addBlock = [&](TkrBaseTransaction& aTransaction, uint8_t aSeed) {
        auto header = access.HeaderAccess(&aTransaction, true);
        TkrHeldBlock block;
        block.PointerSlot() = header->GetNewBlock(&aTransaction, 1, block.ReleaseSlot());
        Fill(block.Get(), second->fiBlockSizeBytes, aSeed);
    };
    Bytes written;
    Bytes logged;
    {
        WriteGate gate("t.kr");
        // Lets the log go of u.kr, then writes t.kr (standing still there) and u.kr.
        std::thread writer([&] {
            gate.BecomeWriter();
            TestTransaction t(Bm.get());
            FillBlock(t, first, 1, 0x61);
            FillBlock(t, second, 2, 0x52);
            t.Commit();
        });
        const bool reached = gate.WaitReached();
        std::optional<StandingCommit> queued;
        if (reached) {
            {
                // Adds a block to u.kr: block 0 (which counts the blocks) is among its records.
                TestTransaction t(Bm.get());
                ChangeThrough(t, log, second, {3}, 0x53);
                addBlock(t, 0x55);
                t.Commit();
            }
            // Queues its blocks of u.kr (a block added, block 0 counting it) and stands still before it lets
            // the log go of the file.
            queued.emplace(Bm.get(), [&](TkrBaseTransaction& t) {
                FillBlock(t, second, 1, 0x54);
                addBlock(t, 0x56);
            });
        }
        gate.Pass();
        writer.join();
        written = FileBytes(Folder / "u.kr");
        logged = FileBytes(LogName());
        queued.reset();
        ASSERT_TRUE(reached);
    }
    EXPECT_EQ(static_cast<uint8_t>(0x54 + 100 * 7), written.at(4096 + 100));
    // A crash right after the write: the log as it is, u.kr as written.
    const std::filesystem::path crash = Folder / "crash";
    std::filesystem::create_directory(crash);
    PutFile(crash / LogName().filename(), logged);
    PutFile(crash / "u.kr", written);
    Tkr1xJournalEngine::Check(u"Alias", crash);
    EXPECT_EQ(written, FileBytes(crash / "u.kr"));
    CloseTable(first);
    CloseTable(second);
}

// A write pass takes the file's queue when it begins: a commit that queues its blocks of the file while the
// pass runs keeps them for its own pass, which writes them.
TEST_F(JournalLogTest, WritePassLeavesTheBlocksQueuedAfterItsStart) {
    BuildTable("t.kr", 4, 0x31);
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    {
        WriteGate gate("t.kr");
        // Stands still in its pass, at its first write of t.kr.
        std::thread writer([&] {
            gate.BecomeWriter();
            TestTransaction t(Bm.get());
            FillBlock(t, file, 1, 0x61);
            t.Commit();
        });
        const bool reached = gate.WaitReached();
        // Queues its blocks of t.kr meanwhile, and flushes once the pass has ended.
        std::optional<StandingCommit> queued;
        if (reached) queued.emplace(Bm.get(), [&](TkrBaseTransaction& t) { FillBlock(t, file, 2, 0x62); });
        gate.Pass();
        writer.join();
        queued.reset();
        ASSERT_TRUE(reached);
    }
    const Bytes written = FileBytes(Folder / "t.kr");
    for (const auto& [block, seed] : {std::pair{1, 0x61}, {2, 0x62}})
        EXPECT_EQ(static_cast<uint8_t>(seed + 100 * 7), written.at(size_t(block) * 4096 + 100)) << block;
    CloseTable(file);
}

// A commit through the log that commits in the cache while a write pass without the log of its file runs
// would hand that pass its images, block 0 among them, before its records are durable: a power cut then
// keeps them in the file, and the replay, which never reaches the torn commit, leaves them there. The commit
// gives way until the pass has ended, so that a power cut before its log's flush leaves the file as the
// commit without the log wrote it.
TEST_F(JournalLogTest, CommitThroughTheLogGivesWayToAWritePassWithoutTheLog) {
    TkrBaseFile* first = nullptr;
    TkrBaseFile* second = nullptr;
    auto log = OpenTwoTablesTheSecondHeld(first, second);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    // What a power cut keeps of t.kr and the log (their bytes at their last flush), and the log's first flush
    // after the test arms it, which stands still until the test lets it go.
    struct Durable {
        std::mutex Lock;
        std::condition_variable Changed;
        std::map<std::string, Bytes> Files;
        bool Armed = false;
        bool Paused = false;
        bool Go = false;
    };
    static Durable* durable;
    Durable keeping;
    keeping.Files["t.kr"] = pristine;
    keeping.Files["u.kr"] = FileBytes(Folder / "u.kr");
    keeping.Files[LogName().filename().string()] = FileBytes(LogName());
    durable = &keeping;
    TkrLSN firstLSN = 0;
    {
        WriteGate gate("t.kr");
        os::SetFileFaultHook([](os::FileOperation aOperation, const std::filesystem::path& aPath,
                                int64_t aOffset, size_t aCount) {
            if (aOperation == os::FileOperation::Flush) {
                const std::string name = aPath.filename().string();
                std::unique_lock lock(durable->Lock);
                if (name == "krJournalLog.n$2" && durable->Armed && !durable->Paused) {
                    durable->Paused = true;
                    durable->Changed.notify_all();
                    durable->Changed.wait(lock, [] { return durable->Go; });
                    return os::FileFault{};
                }
                if (durable->Files.count(name) != 0) durable->Files[name] = FileBytes(aPath);
                return os::FileFault{};
            }
            return WriteGate::Hook(aOperation, aPath, aOffset, aCount);
        });
        // A durable commit without the log: stands still in its pass, at its first write of t.kr.
        std::thread writer([&] {
            gate.BecomeWriter();
            TestTransaction t(Bm.get());
            t.SetDurableCommit(true);
            FillBlock(t, first, 1, 0x61);
            firstLSN = t.LSN();
            t.Commit();
        });
        const bool reached = gate.WaitReached();
        {
            std::lock_guard lock(keeping.Lock);
            keeping.Armed = true;
        }
        std::atomic<bool> inCache{false};
        std::optional<std::thread> logged;
        if (reached)
            logged.emplace([&] {
                HookedTransaction t(Bm.get());
                ChangeThrough(t, log, first, {2}, 0x62);
                t.Hook = [&] { inCache = true; };
                t.Commit();
            });
        // The commit through the log gets as far as it can while the pass stands still.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!inCache.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gate.Pass();
        writer.join();
        bool paused = false;
        {
            std::unique_lock lock(keeping.Lock);
            paused = keeping.Changed.wait_for(lock, std::chrono::seconds(10), [&] { return keeping.Paused; });
        }
        // A power cut while the log's flush of the commit stands still.
        const std::filesystem::path crash = Folder / "crash";
        std::filesystem::create_directory(crash);
        {
            std::lock_guard lock(keeping.Lock);
            for (const auto& [name, bytes] : keeping.Files) PutFile(crash / name, bytes);
            keeping.Go = true;
        }
        keeping.Changed.notify_all();
        if (logged) logged->join();
        ASSERT_TRUE(reached);
        ASSERT_TRUE(paused);
    }
    Tkr1xJournalEngine::Check(u"Alias", Folder / "crash");
    const Bytes recovered = FileBytes(Folder / "crash" / "t.kr");
    EXPECT_EQ(static_cast<uint8_t>(0x61 + 100 * 7), recovered.at(4096 + 100));
    EXPECT_EQ(BlockOf(pristine, 2), BlockOf(recovered, 2));
    EXPECT_EQ(firstLSN, krBlockLSN(recovered.data()));
    CloseTable(first);
    CloseTable(second);
}

// A commit through the log of a file whose writes a replication log receives writes its blocks once the log
// is durable. A later commit of the file through the log has queued its own blocks meanwhile, and its
// records are not in the log yet: the first commit writes only the blocks it queued, so that a power cut
// before the later commit's records are durable leaves nothing of it in the file that the replay, which
// stops before it, would not undo.
TEST_F(JournalLogTest, CommitWithAReplicationLogWritesNoBlockOfALaterCommitNotDurableYet) {
    BuildTable("t.kr", 4, 0x31);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    file->fiAttributes |= krFileAttr(krfaReplicationLog);
    Bm->bmReplicationLog = std::make_unique<KillingLog>(-1);
    auto log = NewLog();
    Steps steps;
    TkrLSN firstLSN = 0;
    Bytes logged;   // the log as its flush of the first commit left it
    Bytes written;  // t.kr once the first commit has written it
    bool reached = false;
    {
        WriteGate gate("krJournalLog.n$2");
        // Stands still after its commit in the cache (its records written to the log, not yet flushed).
        std::thread first([&] {
            HookedTransaction t(Bm.get());
            ChangeThrough(t, log, file, {1}, 0x61);
            firstLSN = t.LSN();
            t.Hook = [&] {
                steps.Reach(1);
                steps.WaitFor(2);
            };
            t.Commit();
        });
        steps.WaitFor(1);
        // Queues its blocks (block 2 and block 0) and stands still at its write to the log.
        std::thread second([&] {
            gate.BecomeWriter();
            TestTransaction t(Bm.get());
            ChangeThrough(t, log, file, {2}, 0x62);
            t.Commit();
        });
        reached = gate.WaitReached();
        // The first commit flushes the log (its own records alone) and writes its blocks.
        steps.Reach(2);
        first.join();
        logged = FileBytes(LogName());
        written = FileBytes(Folder / "t.kr");
        gate.Pass();
        second.join();
    }
    ASSERT_TRUE(reached);
    EXPECT_EQ(static_cast<uint8_t>(0x61 + 100 * 7), written.at(4096 + 100));
    const Bytes recovered = Recover(logged, logged.size(), written);
    EXPECT_EQ(static_cast<uint8_t>(0x61 + 100 * 7), recovered.at(4096 + 100));
    EXPECT_EQ(BlockOf(pristine, 2), BlockOf(recovered, 2));
    EXPECT_EQ(firstLSN, krBlockLSN(recovered.data()));
    // Both commits once the log holds them.
    const Bytes all = WrittenBytes(file);
    EXPECT_EQ(static_cast<uint8_t>(0x62 + 100 * 7), all.at(2 * 4096 + 100));
    EXPECT_EQ(all, Recover(FileBytes(LogName()), FileBytes(LogName()).size(), written));
    CloseTable(file);
}

// A durable commit without the log queues its blocks of u.kr and lets the log go of the file; before its
// pass reaches u.kr, a commit through the log holds the file again and takes those blocks into its batch,
// which writes them once the log is durable. The pass finds the file held and lets the log go of it again,
// which waits for that batch and makes the file durable: the commit returns with its blocks durable.
TEST_F(JournalLogTest, BlocksThatALogBatchTookFromACommitWithoutTheLogAreDurableWhenItReturns) {
    TkrBaseFile* first = nullptr;
    TkrBaseFile* second = nullptr;
    auto log = OpenTwoTablesTheSecondHeld(first, second);
    std::optional<os::PowerLossSimulator> power(std::in_place, Folder.Path());
    Bytes beforeThePass;
    {
        WriteGate gate("t.kr");
        // Lets the log go of u.kr, then writes t.kr (standing still there) and u.kr.
        std::thread writer([&] {
            gate.BecomeWriter();
            TestTransaction t(Bm.get());
            t.SetDurableCommit(true);
            FillBlock(t, first, 1, 0x61);
            FillBlock(t, second, 2, 0x52);
            t.Commit();
        });
        const bool reached = gate.WaitReached();
        if (reached) {
            CommitThrough(log, second, {3}, 0x53);
            beforeThePass = FileBytes(Folder / "u.kr");
        }
        gate.Pass();
        writer.join();
        ASSERT_TRUE(reached);
    }
    // The log's batch wrote the blocks of the commit without the log.
    EXPECT_EQ(static_cast<uint8_t>(0x52 + 100 * 7), beforeThePass.at(2 * 4096 + 100));
    const std::filesystem::path crash = Folder / "crash";
    std::filesystem::create_directory(crash);
    power->CutInto(1, crash);
    power.reset();
    Tkr1xJournalEngine::Check(u"Alias", crash);
    const Bytes recovered = FileBytes(crash / "u.kr");
    for (const auto& [block, seed] : {std::pair{2, 0x52}, {3, 0x53}})
        EXPECT_EQ(static_cast<uint8_t>(seed + 100 * 7), recovered.at(size_t(block) * 4096 + 100)) << block;
    EXPECT_EQ(WrittenBytes(second), recovered);
    EXPECT_EQ(static_cast<uint8_t>(0x61 + 100 * 7), FileBytes(crash / "t.kr").at(4096 + 100));
    CloseTable(first);
    CloseTable(second);
}

// A durable commit without the log stands at its first write, of t.kr, with its block of u.kr queued. Another
// commit of u.kr takes that block and fails: a commit through the log in its write to the log (its batch
// goes back to what the file holds, the first commit's image with it), or a commit without the log in its
// pass (which never wrote the block). Either failure suspends the engine, and the first commit, whose
// block never reached u.kr, must not report success.
void JournalLogTest::ExpectTheFailureOfACommitThatTookTheBlocksReported(bool aThroughTheLog) {
    static std::atomic<const char*> failing{nullptr};
    TkrBaseFile* first = nullptr;
    TkrBaseFile* second = nullptr;
    auto log = OpenTwoTablesTheSecondHeld(first, second);
    uint32_t writerCode = 0;
    {
        WriteGate gate("t.kr");
        os::SetFileFaultHook(
            [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t aAt, size_t aSize) {
                const char* name = failing.load();
                if (name != nullptr && aOperation == os::FileOperation::Write && aPath.filename() == name)
                    return os::FileFault{EIO};
                return WriteGate::Hook(aOperation, aPath, aAt, aSize);
            });
        std::thread writer([&] {
            gate.BecomeWriter();
            TestTransaction t(Bm.get());
            t.SetDurableCommit(true);
            FillBlock(t, first, 1, 0x61);
            FillBlock(t, second, 2, 0x52);
            try {
                t.Commit();
            } catch (const EkrBaseException& e) {
                writerCode = e.GetErrorCode();
                t.Rollback();
            }
        });
        const bool reached = gate.WaitReached();
        if (reached) {
            failing.store(aThroughTheLog ? "krJournalLog.n$2" : "u.kr");
            if (aThroughTheLog) {
                EXPECT_FALSE(TryCommitThrough(log, second, {3}, 0x53));
            } else {
                TestTransaction t(Bm.get());
                t.SetDurableCommit(true);
                FillBlock(t, second, 3, 0x53);
                test::ExpectRaises(DBIERR_WRITEERR, {}, [&] { t.Commit(); });
                t.Rollback();
            }
            failing.store(nullptr);
        }
        gate.Pass();
        writer.join();
        ASSERT_TRUE(reached);
    }
    EXPECT_EQ(DBIERR_KR_CORRUPTTRANS, writerCode);
    krFatalException.store(false);
    CloseTable(first);
    CloseTable(second);
}

TEST_F(JournalLogTest, ACommitWhoseBlocksAFailedLogCommitTookReportsTheFailure) {
    ExpectTheFailureOfACommitThatTookTheBlocksReported(true);
}

TEST_F(JournalLogTest, ACommitWhoseBlocksAFailedPassWithoutTheLogTookReportsTheFailure) {
    ExpectTheFailureOfACommitThatTookTheBlocksReported(false);
}

// A commit of a file whose writes wait for the log may be overtaken: the next commit of the file commits
// the same block in the cache before the first has written it. The first then writes the newer image, one
// whose records are not durable yet; a crash then replays the first commit over it, and the state is the
// first commit's. Both commits' writes are accounted, so the block may leave the cache afterwards.
TEST_F(JournalLogTest, OvertakenCommitWritesTheNewerImageWhichTheReplayUndoes) {
    BuildTable("t.kr", 3, 0x31);
    const Bytes pristine = FileBytes(Folder / "t.kr");
    TkrBaseFile* file = nullptr;
    ASSERT_EQ(0u, OpenTable("t.kr", file));
    auto log = NewLog(krJournalKindCommit);
    Steps steps;
    int64_t firstEnd = 0;
    Bytes overtaken;  // the table after the first commit's writes, before the second's
    bool batched = false;
    std::thread first([&] {
        HookedTransaction t(Bm.get());
        ChangeThrough(t, log, file, {1}, 0x61);
        t.Hook = [&] {
            batched = t.btWritesWait;
            firstEnd = log->End();
            steps.Reach(1);
            steps.WaitFor(2);  // the second commit is in the cache
        };
        t.Commit();
        steps.Reach(3);
    });
    std::thread second([&] {
        steps.WaitFor(1);
        HookedTransaction t(Bm.get());
        ChangeThrough(t, log, file, {1, 2}, 0x62);
        t.Hook = [&] {
            steps.Reach(2);
            steps.WaitFor(3);  // the first commit has written its blocks
            overtaken = FileBytes(Folder / "t.kr");
        };
        t.Commit();
    });
    first.join();
    second.join();
    EXPECT_TRUE(batched);
    const Bytes written = WrittenBytes(file);
    // The first commit wrote the second's image of block 1, and nothing of block 2, which only the second
    // changed: no image reaches the file before its records are durable.
    EXPECT_EQ(BlockOf(written, 1), BlockOf(overtaken, 1));
    EXPECT_EQ(BlockOf(pristine, 2), BlockOf(overtaken, 2));
    EXPECT_NE(BlockOf(pristine, 2), BlockOf(written, 2));
    const Bytes bytes = FileBytes(LogName());
    const Bytes firstState = Recover(bytes, static_cast<size_t>(firstEnd), pristine);
    EXPECT_NE(firstState, written);
    EXPECT_EQ(static_cast<uint8_t>(0x61 + 100 * 7), firstState[4096 + 100]);
    // A crash after the first commit's records were durable and the second's not.
    EXPECT_EQ(firstState, Recover(bytes, static_cast<size_t>(firstEnd), overtaken));
    EXPECT_EQ(written, Recover(bytes, bytes.size(), pristine));
    {
        TkrBufferManagerLock guard(*Bm);
        for (TkrBlockNumber number : {0u, 1u}) {
            const TkrReadOnlyBlock* block = file->LookupBlock(number);
            ASSERT_NE(nullptr, block);
            EXPECT_EQ(0, block->robUnwritten) << number;
        }
    }
    CloseTable(file);
}

// A table file whose name the ANSI code page cannot hold, or that lies in another folder, is refused
// before anything is written, by a journal of its own file as by one that goes to the folder's log; the
// transaction rolls back and leaves no journal.
TEST_F(JournalTest, TableThatCannotBeJournaledIsRefused) {
    std::filesystem::create_directory(Folder / "other");
    BuildTable("\xe8\xa1\xa8.kr", 3, 0x31);  // a CJK character
    BuildTable("other/elsewhere.kr", 3, 0x32);
    const auto before = FolderBytes(Folder.Path());
    const struct {
        const char* Table;
        uint32_t Code;
    } cases[] = {{"\xe8\xa1\xa8.kr", DBIERR_INVALIDTABLENAME}, {"other/elsewhere.kr", DBIERR_NOTSUPPORTED}};
    for (const bool throughLog : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Table) + (throughLog ? " through the log" : ""));
            TkrBaseFile* file = nullptr;
            ASSERT_EQ(0u, OpenTable(c.Table, file));
            TestTransaction t(Bm.get());
            std::shared_ptr<TkrJournalLog> log;
            if (throughLog) {
                log = std::make_shared<TkrJournalLog>(os::PathToText(Journal("krJournalLog.n$2")),
                                                      krJournalKindCommit);
                auto journal = std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(Journal()));
                ASSERT_TRUE(journal->UseLog(log));
                t.SetJournal(std::move(journal));
            } else {
                t.SetJournal(std::make_unique<Tkr1xRollbackJournalEngine>(os::PathToText(Journal())));
            }
            {
                TkrHeldBlock block;
                block.PointerSlot() = Bm->GetBlock(file, &t, 1, true, block.ReleaseSlot());
                Fill(block.Get(), file->fiBlockSizeBytes, 0x99);
            }
            test::ExpectRaises<Ekr1xJournalEngineException>(c.Code, {}, [&] { t.Commit(); });
            EXPECT_FALSE(krFatalException.load());
            t.Rollback();
            log.reset();
            EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
            CloseTable(file);
        }
    }
    EXPECT_EQ(before, FolderBytes(Folder.Path()));
}

// ---- recovery checks ------------------------------------------------------------------------------

// An incomplete journal (the commit stopped while writing it) is deleted without touching the tables,
// whatever its records hold.
TEST_F(JournalTest, IncompleteJournalIsDroppedWithoutTouchingTables) {
    BuildTable("t.kr", 3, 0x41);
    InstallCallback(true);
    PutFile(Journal(), MakeJournal(0, krJournalKindCommit, {{1, krbs4k, krJournalAfterImage, "t.kr", 0xEE}}));
    PutFile(Journal("8.n$2"), {});  // created, header never written
    const Bytes table = FileBytes(Folder / "t.kr");
    Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
    EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
    EXPECT_EQ(table, FileBytes(Folder / "t.kr"));
    ASSERT_EQ(2u, CallbackLog::Calls.size());
    EXPECT_EQ(jsIncomplete, CallbackLog::Calls[0].first);
    EXPECT_EQ(jsIncomplete, CallbackLog::Calls[1].first);
}

// Which images a complete journal writes: its kind, and for a journal with both images the class's kind
// or the callback's answer (no callback: roll forward).
TEST_F(JournalTest, CompleteJournalKindDecidesTheImages) {
    const struct {
        int32_t JournalKind;
        int32_t ClassKind;
        int Callback;  // -1 none, else the answer
        bool Applies;
    } cases[] = {
        {krJournalKindCommit, krJournalKindRollback, -1, true},
        {krJournalKindRollback, krJournalKindCommit, -1, false},
        {krJournalKindBoth, krJournalKindCommit, -1, true},
        {krJournalKindBoth, krJournalKindRollback, -1, false},
        {krJournalKindBoth, krJournalKindBoth, -1, true},
        {krJournalKindBoth, krJournalKindBoth, 1, true},
        {krJournalKindBoth, krJournalKindBoth, 0, false},
    };
    BuildTable("t.kr", 3, 0x51);
    const Bytes table = FileBytes(Folder / "t.kr");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.JournalKind << " " << c.ClassKind << " " << c.Callback);
        PutFile(Folder / "t.kr", table);
        CallbackLog::Calls.clear();
        krPlatformHooks().JournalDialog.store(nullptr);
        if (c.Callback >= 0) InstallCallback(c.Callback == 1);
        PutFile(Journal(), MakeJournal(krJournalComplete, c.JournalKind,
                                       {{2, krbs4k, krJournalBeforeImage, "T.KR", 0xB0},
                                        {2, krbs4k, krJournalAfterImage, "C:\\data\\t.kr", 0xA0}}));
        Tkr1xJournalEngine::Check(u"Alias", Folder.Path(), c.ClassKind);
        EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
        const Bytes now = FileBytes(Folder / "t.kr");
        ASSERT_EQ(table.size(), now.size());
        EXPECT_EQ(Bytes(4096, c.Applies ? 0xA0 : 0xB0), StoredBlock(Folder / "t.kr", 2));
        EXPECT_EQ(0, std::memcmp(table.data(), now.data(), 8192));
        EXPECT_EQ(c.Callback >= 0 ? 1u : 0u, CallbackLog::Calls.size());
    }
}

// A planted journal that names files outside the folder writes nothing outside it: a name is matched
// by its base name inside the folder only, a missing file or a link is refused, nothing is created.
TEST_F(JournalTest, PlantedJournalNeverWritesOutsideTheFolder) {
    std::filesystem::create_directory(Folder / "db");
    BuildTable("db/inside.kr", 3, 0x61);
    BuildTable("outside.kr", 3, 0x62);
    std::filesystem::create_symlink(Folder / "outside.kr", Folder / "db" / "link.kr");
    const std::filesystem::path db = Folder / "db";
    const Bytes outside = FileBytes(Folder / "outside.kr");
    const Bytes inside = FileBytes(db / "inside.kr");
    const std::string outsideName = (Folder / "outside.kr").string();
    for (const std::string& name : {std::string("../outside.kr"), outsideName, std::string("link.kr"),
                                    std::string(".."), std::string("missing.kr")}) {
        SCOPED_TRACE(name);
        PutFile(db / "7.n$2", MakeJournal(krJournalComplete, krJournalKindCommit,
                                          {{1, krbs4k, krJournalAfterImage, "inside.kr", 0xC1},
                                           {1, krbs4k, krJournalAfterImage, name, 0xC2}}));
        EXPECT_THROW(Tkr1xJournalEngine::Check(u"Planted", db), Ekr1xJournalEngineException);
        EXPECT_EQ(outside, FileBytes(Folder / "outside.kr"));
        EXPECT_EQ(inside, FileBytes(db / "inside.kr"));  // the check of the whole journal comes first
        EXPECT_FALSE(std::filesystem::exists(db / "missing.kr"));
        EXPECT_EQ(std::vector<std::string>{"7.n$2"}, JournalsIn(db));  // kept for the administrator
    }
    // A name with a folder in it reaches the file of that base name in the folder being checked.
    PutFile(db / "7.n$2", MakeJournal(krJournalComplete, krJournalKindCommit,
                                      {{1, krbs4k, krJournalAfterImage, "/elsewhere/INSIDE.kr", 0xC3}}));
    Tkr1xJournalEngine::Check(u"Planted", db);
    EXPECT_EQ(outside, FileBytes(Folder / "outside.kr"));
    EXPECT_EQ(Bytes(4096, 0xC3), StoredBlock(db / "inside.kr", 1));
}

// Damaged journals: a replay that fails changes no table file, keeps the journal and is passed on (the
// callback is told jsTrash); a file that is no journal is skipped and kept (jsSkipping) and the check
// goes on.
TEST_F(JournalTest, DamagedJournalsChangeNothing) {
    BuildTable("t.kr", 3, 0x71);
    BuildTable("w.kr", 2, 0x72, krbs8k);
    PutFile(Folder / "notes.txt", Bytes(8192, 'n'));
    const Bytes table = FileBytes(Folder / "t.kr");
    const Bytes good =
        MakeJournal(krJournalComplete, krJournalKindCommit, {{1, krbs4k, krJournalAfterImage, "t.kr", 0xD1}});
    Bytes truncated = good;
    truncated.resize(krJournalHeaderSize + krJournalRecordHeaderSize + 100);
    Bytes shortHeader = good;
    shortHeader.resize(krJournalHeaderSize + 200);
    const struct {
        const char* What;
        Bytes Journal;
        uint32_t Code;
    } cases[] = {
        {"truncated image", truncated, DBIERR_READERR},
        {"short record header", shortHeader, DBIERR_READERR},
        {"block size of another table",
         MakeJournal(krJournalComplete, krJournalKindCommit,
                     {{1, krbs4k, krJournalAfterImage, "t.kr", 0xD1},
                      {1, krbs4k, krJournalAfterImage, "w.kr", 0xD2}}),
         DBIERR_FILECORRUPT},
        {"block far beyond the file",
         MakeJournal(krJournalComplete, krJournalKindCommit,
                     {{1, krbs4k, krJournalAfterImage, "t.kr", 0xD1},
                      {4000000000u, krbs4k, krJournalAfterImage, "t.kr", 0xD2}}),
         DBIERR_FILECORRUPT},
        {"not a table file",
         MakeJournal(krJournalComplete, krJournalKindCommit,
                     {{1, krbs4k, krJournalAfterImage, "t.kr", 0xD1},
                      {0, krbs4k, krJournalAfterImage, "notes.txt", 0xD2}}),
         DBIERR_UNKNOWNFILE},
    };
    InstallCallback(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        CallbackLog::Calls.clear();
        PutFile(Journal(), c.Journal);
        test::ExpectRaises<Ekr1xJournalEngineException>(
            c.Code, {}, [&] { Tkr1xJournalEngine::Check(u"Alias", Folder.Path()); });
        EXPECT_EQ(table, FileBytes(Folder / "t.kr"));
        EXPECT_EQ(std::vector<std::string>{"7.n$2"}, JournalsIn(Folder.Path()));
        ASSERT_EQ(1u, CallbackLog::Calls.size());
        EXPECT_EQ(jsTrash, CallbackLog::Calls[0].first);
        EXPECT_FALSE(CallbackLog::Calls[0].second.empty());
    }
    std::filesystem::remove(Journal());

    // Not journals: skipped and kept; the journal after them is still replayed.
    CallbackLog::Calls.clear();
    PutFile(Journal("1.n$2"), {'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes odd = good;
    krPutU32(odd.data(), 4, 1);  // neither incomplete nor complete
    PutFile(Journal("2.N$2"), odd);
    PutFile(Journal("3.n$2"), good);
    Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
    EXPECT_TRUE(std::filesystem::exists(Journal("1.n$2")));
    EXPECT_TRUE(std::filesystem::exists(Journal("2.N$2")));
    EXPECT_FALSE(std::filesystem::exists(Journal("3.n$2")));
    ASSERT_EQ(2u, CallbackLog::Calls.size());
    EXPECT_EQ(jsSkipping, CallbackLog::Calls[0].first);
    EXPECT_EQ(jsSkipping, CallbackLog::Calls[1].first);
    EXPECT_EQ(Bytes(4096, 0xD1), StoredBlock(Folder / "t.kr", 1));

    test::ExpectRaises<Ekr1xJournalEngineException>(
        DBIERR_INVALIDDIR, {}, [&] { Tkr1xJournalEngine::Check(u"Alias", Folder / "none"); });
}

// A complete flag cut short while it was set or cleared (a short write, then a failing device) leaves
// bytes of 0 and 255 mixed: the table files hold no write the journal could repair (they are untouched
// before the set flag is durable, and durable before it is cleared), so the journal is deleted as an
// incomplete one, never kept beside newer commits or replayed over them.
TEST_F(JournalTest, FlagCutShortCountsAsIncomplete) {
    BuildTable("t.kr", 3, 0x71);
    const Bytes table = FileBytes(Folder / "t.kr");
    for (const uint32_t flag : {0x0000FFFFu, 0xFFFF0000u, 0x00FFFF00u, 0xFF000000u}) {
        SCOPED_TRACE(flag);
        Bytes journal = MakeJournal(krJournalComplete, krJournalKindRollback,
                                    {{1, krbs4k, krJournalBeforeImage, "t.kr", 0xD1}});
        krPutU32(journal.data(), 4, flag);
        PutFile(Journal(), journal);
        Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
        EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
        EXPECT_EQ(table, FileBytes(Folder / "t.kr"));
    }
}

// A power cut before a new journal's first flush may keep its records and lose its header, which was
// written first: zeros where the header belongs read as an incomplete journal, deleted without touching
// a table file (read as no journal it would stay in the folder for good).
TEST_F(JournalTest, HeaderThatNeverArrivedCountsAsIncomplete) {
    BuildTable("t.kr", 3, 0x71);
    const Bytes table = FileBytes(Folder / "t.kr");
    Bytes journal = MakeJournal(
        krJournalComplete, krJournalKindBoth,
        {{1, krbs4k, krJournalBeforeImage, "t.kr", 0xD1}, {1, krbs4k, krJournalAfterImage, "t.kr", 0xD2}});
    std::fill(journal.begin(), journal.begin() + krJournalHeaderSize, 0);
    for (const size_t size : {journal.size(), size_t{5}}) {
        SCOPED_TRACE(size);
        PutFile(Journal(), Bytes(journal.begin(), journal.begin() + static_cast<long>(size)));
        Tkr1xJournalEngine::Check(u"Alias", Folder.Path());
        EXPECT_TRUE(JournalsIn(Folder.Path()).empty());
        EXPECT_EQ(table, FileBytes(Folder / "t.kr"));
    }
}

TEST(JournalClassesTest, RegistryConfiguresTheRollbackJournal) {
    krUnregisterJournalClasses();
    EXPECT_EQ(nullptr, krFindJournalClass(u"Tkr1xCommitJournalEngine"));
    krRegisterJournalClasses();
    ASSERT_NE(nullptr, krConfiguredJournalClass());
    EXPECT_EQ(u"Tkr1xRollbackJournalEngine", krConfiguredJournalClass()->ClassName);
    const TkrJournalEngineClass* commit = krFindJournalClass(u"tkr1xcommitjournalengine");
    ASSERT_NE(nullptr, commit);
    EXPECT_EQ(krJournalKindCommit, commit->Kind);
    auto journal = commit->Create(u"/tmp/1.n$2");
    EXPECT_EQ(krJournalKindCommit, static_cast<Tkr1xJournalEngine*>(journal.get())->JournalKind());
    krSetConfiguredJournalClass(commit);
    krRegisterJournalClasses();  // a configured class stays
    EXPECT_EQ(commit, krConfiguredJournalClass());
    krUnregisterJournalClasses();
    EXPECT_EQ(nullptr, krConfiguredJournalClass());
    EXPECT_EQ(u"/tmp/12.n$2", os::PathToText(krJournalFileName("/tmp", 12)));
}

}  // namespace
}  // namespace kr
