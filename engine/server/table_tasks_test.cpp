// Tests of the rebuild-index, record-count and checksum tasks.
#include "engine/server/table_tasks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/server/bulk_test_support.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/storage/block_encryption.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/stream_owner_test_support.h"

namespace kr {
namespace {

using namespace kr::test_bulk;

class TableTasksTest : public BulkFixture {
  protected:
    // Records that bypass every index: straight into the record engine in a transaction of their own.
    static void AddUnindexed(TkrServerTableCursor* aCursor, std::initializer_list<int32_t> aKeys) {
        TkrServerTransContext* context = aCursor->TransContext();
        ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false), 0u);
        ASSERT_EQ(context->Transaction()->LockTable(aCursor->Root(), true), 0u);
        for (int32_t k : aKeys) {
            Bytes record = Record(aCursor, k, u"raw");
            int64_t refNr = 0;
            aCursor->Table()->RecordEngine()->AddRecord(context->Transaction(), refNr, record.data());
        }
        ASSERT_EQ(context->stcTransactionCommit(), 0u);
    }
    static int32_t IndexOf(TkrServerTableCursor* aCursor, std::u16string_view aName) {
        return aCursor->Table()->TableDescriptor()->GetIndexFromName(aName);
    }
    // The K values read through index ByK.
    static std::vector<int32_t> ByK(TkrServerTableCursor* aCursor) {
        EXPECT_EQ(aCursor->SwitchToIndex(u"ByK", 0, false), 0u);
        return Keys(aCursor);
    }
    static uint32_t KeyCount(TkrServerTableCursor* aCursor) {
        EXPECT_EQ(aCursor->SwitchToIndex(u"ByK", 0, false), 0u);
        uint32_t count = 0;
        EXPECT_EQ(aCursor->GetRecordCountEx(rcoTotalKeyCount, count, false), 0u);
        return count;
    }
    static std::vector<int32_t> Range(int32_t aFrom, int32_t aTo) {
        std::vector<int32_t> keys;
        for (int32_t k = aFrom; k < aTo; ++k) keys.push_back(k);
        return keys;
    }
};

TEST_F(TableTasksTest, TheTransactionShareIsAThirdOfTheCacheUpTo256MB) {
    EXPECT_EQ(krRebuildMaxTransSize(2048, 4096), 65536u);
    EXPECT_EQ(krRebuildMaxTransSize(90, 4096), 7680u);
    EXPECT_EQ(krRebuildMaxTransSize(3000, 65536), 4096u);
    EXPECT_EQ(krRebuildMaxTransSize(0, 4096), 0u);
}

TEST_F(TableTasksTest, RebuildTakesInRecordsTheIndexNeverHad) {
    TkrServerTableCursor* cursor = Filled(50);
    AddUnindexed(cursor, {100, 101, 102});
    EXPECT_EQ(ByK(cursor), Range(0, 50));

    auto* task = krNewServerObject<TkrBaseServerRebuildIndexTaskInfo>(cursor, IndexOf(cursor, u"ByK"));
    task->Execute();
    TkrTaskStatus status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsTotalRecs, 53u);
    EXPECT_EQ(status.tsRecsRead, 53u);
    EXPECT_EQ(status.tsRecsWritten, 53u);
    EXPECT_EQ(status.tsPercentDone, 100u);
    EXPECT_GT(task->MaxTransSize(), 0u);
    task->Free();
    std::vector<int32_t> expected = Range(0, 50);
    expected.insert(expected.end(), {100, 101, 102});
    EXPECT_EQ(ByK(cursor), expected);
    Restart();
    EXPECT_EQ(ByK(Open(u"T")), expected);
}

TEST_F(TableTasksTest, ADuplicateKeyLeavesTheOldIndexWhole) {
    TkrServerTableCursor* cursor = Filled(3000);
    AddUnindexed(cursor, {2999});

    auto* task = krNewServerObject<TkrBaseServerRebuildIndexTaskInfo>(cursor, IndexOf(cursor, u"ByK"));
    task->Execute();
    EXPECT_EQ(task->Error(), DBIERR_KEYVIOL);
    TkrTaskStatus status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, DBIERR_KEYVIOL);
    EXPECT_EQ(status.tsRecsWritten, 0u);
    task->Free();
    // Every key is still there, once, in order, and the index still answers searches.
    EXPECT_EQ(KeyCount(cursor), 3000u);
    EXPECT_EQ(ByK(cursor), Range(0, 3000));
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, Record(cursor, 1234).data(), record.data(), true, true),
              0u);
    // ... and keeps refusing duplicates.
    Bytes again = Record(cursor, 7, u"dup");
    EXPECT_EQ(cursor->RecordInsert(krltNoLock, again.data()), DBIERR_KEYVIOL);
}

TEST_F(TableTasksTest, ACancelledRebuildOnItsThreadLeavesTheOldIndexWhole) {
    TkrServerTableCursor* cursor = Filled(200);
    // The task's own database and cursor, freed with the task's work.
    TkrServerDatabase* taskDb = OpenDatabase(Session);
    TkrServerTableCursor* taskCursor = Open(u"T", taskDb);
    auto* task = krNewServerObject<TkrServerRebuildIndexTaskInfo>(taskCursor, IndexOf(taskCursor, u"ByK"));
    ASSERT_EQ(task->Cancel(), 0u);
    task->StartThread();
    TkrTaskStatus status = WaitForTask(task);
    EXPECT_TRUE(status.tsFinished);
    EXPECT_EQ(status.tsErrorCode, DBIERR_UPDATEABORT);
    EXPECT_EQ(task->Error(), DBIERR_UPDATEABORT);
    EXPECT_EQ(task->Close(), 0u);
    EXPECT_EQ(ByK(cursor), Range(0, 200));

    // Run to its end, the task frees what it owns.
    taskDb = OpenDatabase(Session);
    task = krNewServerObject<TkrServerRebuildIndexTaskInfo>(Open(u"T", taskDb), IndexOf(cursor, u"ByK"));
    const TkrBaseID dbID = taskDb->RemoteID();
    task->StartThread();
    status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsRecsRead, 200u);
    TkrServerDatabase* found = nullptr;
    EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session->RemoteID(), dbID, found), DBIERR_INVALIDHNDL);
    EXPECT_EQ(task->Close(), 0u);
    EXPECT_EQ(ByK(cursor), Range(0, 200));
}

TEST_F(TableTasksTest, RebuildOfAnEmptyTableCommitsNothing) {
    Build(u"T");
    TkrServerTableCursor* cursor = Open(u"T");
    auto* task = krNewServerObject<TkrBaseServerRebuildIndexTaskInfo>(cursor, IndexOf(cursor, u"ByK"));
    task->Execute();
    const TkrTaskStatus status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsRecsRead, 0u);
    EXPECT_EQ(status.tsPercentDone, 0u);
    task->Free();
    auto* unknown = krNewServerObject<TkrBaseServerRebuildIndexTaskInfo>(cursor, 42);
    unknown->Execute();
    EXPECT_EQ(unknown->Error(), DBIERR_NOSUCHINDEX);
    unknown->Free();
}

TEST_F(TableTasksTest, CountTasksCountWithOrWithoutTheFiltersAsAsked) {
    TkrServerTableCursor* cursor = Filled(1000);
    AddParityFilter(cursor, false);
    ASSERT_EQ(NextK(cursor), 1);

    struct Case {
        TkrRecordCountOption Option;
        uint32_t Expected;
    } const cases[] = {
        {rcoTotalRecordCount, 1000}, {rcoRangedKeyCount, 1000}, {rcoServerFilteredKeyCount, 500}};
    for (const Case& c : cases) {
        auto* task = krNewServerObject<TkrServerGetRecCountTaskInfo>(c.Option, 1000, cursor);
        task->StartThread();
        const TkrTaskStatus status = WaitForTask(task);
        EXPECT_EQ(status.tsErrorCode, 0u) << c.Option;
        EXPECT_EQ(status.tsRecsRead, c.Expected) << c.Option;
        EXPECT_EQ(task->Close(), 0u);
    }
    // The cursor kept its place and its filter.
    EXPECT_EQ(NextK(cursor), 3);
}

TEST_F(TableTasksTest, ChecksumOfFilesWithoutChecksumsCountsTheirBlocks) {
    TkrServerTableCursor* cursor = Filled(100);
    uint32_t used = 0;
    for (const auto& file : cursor->Root()->Files()) used += file->fiUsedBlocks;
    auto* task = krNewServerObject<TkrServerVerifyChecksumTaskInfo>(Open(u"T"), true, true);
    task->StartThread();
    const TkrTaskStatus status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsTotalRecs, used);
    EXPECT_EQ(status.tsRecsRead, used);
    EXPECT_EQ(status.tsPercentDone, 100u);
    EXPECT_EQ(task->Close(), 0u);

    // A task given the private database its cursor runs on frees that database with itself.
    TkrServerDatabase* own = OpenDatabase(Session);
    TkrAbstractCursor* ownCursor = nullptr;
    ASSERT_EQ(own->CursorOpen(ownCursor, u"T", {}, omReadOnly, smShared, 5000, false), 0u);
    const int32_t databases = Session->DatabaseCount();
    auto* owning = krNewServerObject<TkrServerVerifyChecksumTaskInfo>(
        static_cast<TkrServerTableCursor*>(ownCursor), true, true, true);
    owning->StartThread();
    EXPECT_EQ(WaitForTask(owning).tsErrorCode, 0u);
    EXPECT_EQ(owning->Close(), 0u);
    EXPECT_EQ(Session->DatabaseCount(), databases - 1);
}

// A block engine that keeps a table checksum: the sum of the bytes of the blocks, in 4 bytes.
class SummingEngine final : public TkrBaseEncryptionEngine {
  public:
    TkrBaseEncryptionEngineClass ClassType() const override { return nullptr; }
    void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint64_t) override {
        std::memmove(aBlockOut, aBlockIn, aBlockLen);
    }
    void DecodeBlock(void*, uint32_t, uint64_t) override {}
    void beeAddChecksumForBlock(const void* aBlock, uint32_t aBlockLen, uint64_t,
                                std::vector<uint8_t>& aChecksum) override {
        uint32_t sum = 0;
        std::memcpy(&sum, aChecksum.data(), 4);
        sum += Sum(aBlock, aBlockLen);
        std::memcpy(aChecksum.data(), &sum, 4);
    }
    static uint32_t Sum(const void* aBlock, uint32_t aLength) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < aLength; ++i) sum += static_cast<const uint8_t*>(aBlock)[i];
        return sum;
    }
};

TEST_F(TableTasksTest, ChecksumOfAFileThatKeepsOneFindsAMismatch) {
    TkrServerTableCursor* cursor = Filled(2000);
    TkrBaseFile& file = *cursor->Root()->MainFile();
    const uint32_t used = file.fiUsedBlocks;
    ASSERT_GT(used, 3u);
    // The checksum over every used block but the header, as the file holds them.
    uint32_t sum = 0;
    std::vector<uint8_t> block(file.BlockBytes());
    for (uint32_t n = 1; n < used; ++n) {
        file.ReadFileExactAt(file.BlockOffset(n), file.BlockBytes(), block.data());
        sum += SummingEngine::Sum(block.data(), file.BlockBytes());
    }
    std::unique_ptr<TkrBaseEncryptionEngine> plain = std::move(file.fiEncryptionEngine);
    file.fiEncryptionEngine = std::make_unique<SummingEngine>();
    file.fiCheckSumSize = 4;
    file.fiChecksum.assign(4, 0);
    std::memcpy(file.fiChecksum.data(), &sum, 4);
    file.fiCheckSumVerified = false;
    auto verify = [&](bool aForce) {
        auto* task = krNewServerObject<TkrServerVerifyChecksumTaskInfo>(Open(u"T"), true, aForce);
        task->StartThread();
        const TkrTaskStatus status = WaitForTask(task);
        EXPECT_EQ(task->Close(), 0u);
        return status;
    };
    TkrTaskStatus status = verify(true);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_TRUE(file.fiCheckSumVerified);
    // Verified once, a file is not read again unless asked.
    file.fiChecksum[0] ^= 1;
    EXPECT_EQ(verify(false).tsErrorCode, 0u);
    status = verify(true);
    EXPECT_EQ(status.tsErrorCode, DBIERR_HEADERCORRUPT);
    EXPECT_FALSE(file.fiCheckSumVerified);
    EXPECT_GE(status.tsRecsRead, used);

    file.fiEncryptionEngine = std::move(plain);
    file.fiCheckSumSize = 0;
    file.fiChecksum.clear();
}

// The stream blocks of a table carry the stream engine's ID as their owner, also when they were written
// after the table was opened again (not only when it was built).
TEST_F(TableTasksTest, StreamBlocksWrittenAfterAReopenCarryTheirOwner) {
    Build(u"T");
    Restart();
    TkrServerTableCursor* cursor = Open(u"T");
    const std::vector<uint8_t> bytes(20000, 'n');
    os::BytesStream content(bytes.data(), bytes.size());
    ASSERT_EQ(cursor->TableStreamWrite(u"Notes", content), 0u) << os::Utf16ToUtf8(LastMessage());
    TkrBaseStreamEngine* streams = cursor->Root()->StreamEngine();
    const int32_t owner = cursor->Root()->Dictionary().StreamDescriptor()->ID();
    ASSERT_NE(owner, 0);
    const std::vector<int32_t> owners = test::StreamBlockOwners(streams->bseDataFile->_File());
    EXPECT_EQ(owners, std::vector<int32_t>(owners.size(), owner));
    // "Notes" takes several blocks; the name stream, the map and the dictionary one or more each.
    EXPECT_GT(owners.size(), 4u);
    os::BytesStream read;
    ASSERT_EQ(cursor->TableStreamRead(u"Notes", read), 0u);
    EXPECT_EQ(read.Size(), static_cast<int64_t>(bytes.size()));
}

// A table whose stream blocks carry owner 0 and whose header lacks "StreamOwners", as earlier versions
// left a table after writing its streams once it was opened again, opens and reads as before; its next
// stream write gives every live stream block its owner. From then on a stream block without owner is
// damage, answered with the engine's error.
TEST_F(TableTasksTest, AnOlderTableWithoutStreamOwnersOpensReadsAndIsMendedByItsNextStreamWrite) {
    Build(u"T");
    const std::vector<uint8_t> bytes(20000, 'n');
    auto write = [](TkrServerTableCursor* aCursor, std::u16string_view aName,
                    const std::vector<uint8_t>& aBytes) {
        os::BytesStream content(aBytes.data(), aBytes.size());
        return aCursor->TableStreamWrite(aName, content);
    };
    auto read = [](TkrServerTableCursor* aCursor, std::u16string_view aName, std::vector<uint8_t>& aBytes) {
        os::BytesStream content;
        const uint32_t result = aCursor->TableStreamRead(aName, content);
        aBytes = content.TakeBytes();
        return result;
    };
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(write(cursor, u"Notes", bytes), 0u) << os::Utf16ToUtf8(LastMessage());
    auto file = [&] { return cursor->Root()->StreamEngine()->bseDataFile->_File(); };
    EXPECT_TRUE(test::HasStreamOwnersSection(file()));
    test::SetStreamBlockOwners(file()->fiBufMgr, file(), 0, 0, true);
    Restart();

    cursor = Open(u"T");
    const int32_t owner = cursor->Root()->Dictionary().StreamDescriptor()->ID();
    ASSERT_NE(owner, 0);
    const std::vector<int32_t> before = test::StreamBlockOwners(file());
    EXPECT_EQ(before, std::vector<int32_t>(before.size(), 0));
    EXPECT_FALSE(test::HasStreamOwnersSection(file()));
    std::vector<uint8_t> got;
    ASSERT_EQ(read(cursor, u"Notes", got), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(got, bytes);
    ASSERT_EQ(write(cursor, u"Other", {1, 2, 3}), 0u) << os::Utf16ToUtf8(LastMessage());
    const std::vector<int32_t> after = test::StreamBlockOwners(file());
    EXPECT_EQ(after, std::vector<int32_t>(after.size(), owner));
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(test::HasStreamOwnersSection(file()));
    ASSERT_EQ(read(cursor, u"Notes", got), 0u);
    EXPECT_EQ(got, bytes);

    // The last block of "Notes" loses its owner.
    TkrBlockNumber last = 0;
    {
        TkrBlockAccess access(file(), nullptr, u"T", 0);
        for (TkrBlockNumber n = 1; n < file()->fiUsedBlocks; ++n) {
            TkrHeldBlock block;
            block.PointerSlot() = access.GetBlock(nullptr, n, 0, false, block.ReleaseSlot());
            if (krHasSignature(block.Get(), krSignatureKRSH) &&
                krGetU32(block.Get(), 16) == krNoBlockNumber &&
                krGetU32(block.Get(), 20) == krGetU32(krStreamSignatureUSER.Chars, 0) &&
                krGetU32(block.Get(), 28) != n)
                last = n;
        }
    }
    ASSERT_NE(last, 0u);
    test::SetStreamBlockOwners(file()->fiBufMgr, file(), last, 0, false);
    EXPECT_EQ(read(cursor, u"Notes", got), DBIERR_FILECORRUPT);
    EXPECT_NE(os::Utf16ToUtf8(LastMessage()).find("but found 0"), std::string::npos)
        << os::Utf16ToUtf8(LastMessage());
}

// A count task holds its session's lock on its own thread; the session fails for good meanwhile. The
// session's cleanup, which frees the task, falls to the task's thread when it lets the lock go.
class SessionFailsUnderACountTask : public TableTasksTest {
  public:
    void TestBody() override {}

    void Run() {
        TkrServerTableCursor* cursor = Filled(200);
        struct Gate {
            std::atomic<bool> Inside{false};
            IkrSimpleLock* Lock = nullptr;
        } gate;
        gate.Lock = cursor->SessionLock();
        // The first record holds the count (and so the session lock) until the session is dead.
        constexpr auto kHold = [](void* aCookie, const uint8_t*) {
            auto& g = *static_cast<Gate*>(aCookie);
            if (!g.Inside.exchange(true))
                for (int i = 0; i < 1000 && !g.Lock->IsFailedPermanent(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return true;
        };
        TkrFilterID filterID = 0;
        ASSERT_EQ(cursor->FilterAddCallback(&gate, +kHold, filterID), 0u);
        ASSERT_EQ(cursor->FilterActivate(filterID), 0u);
        auto* task = krNewServerObject<TkrServerGetRecCountTaskInfo>(rcoServerFilteredKeyCount, 200, cursor);
        task->StartThread();
        for (int i = 0; i < 1000 && !gate.Inside.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(gate.Inside.load());

        const Ref<TkrSimpleLock> lock(static_cast<TkrSimpleLock*>(gate.Lock));
        Session->Failed(true);
        // The cleanup ran to its end (task, cursor and database freed) once the count had stopped.
        EXPECT_TRUE(lock->WaitForCleanup(10000));
        EXPECT_EQ(Session->DatabaseCount(), 0);
        EXPECT_EQ(lock->LockingThread(), 0);
    }
};

// Runs the scenario in a child process first, so that a thread waiting for itself fails the test by a
// time limit instead of hanging it; then here, so that the sanitizers' leak check at the end of the
// process sees what it left behind. ThreadSanitizer refuses threads in the child of a process that had
// threads of its own at the fork: there the scenario runs here only.
TEST(ServerTaskThreads, ASessionFailingUnderItsCountTaskIsCleanedUpOnceTheCountStopped) {
#if !defined(__SANITIZE_THREAD__)
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            SessionFailsUnderACountTask scenario;
            scenario.Run();
        }
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the session's end did not come within 30 s";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
#endif
    SessionFailsUnderACountTask scenario;
    scenario.Run();
}

// A thread that stays in its work until let go.
class HeldThread : public TkrInitThread {
  public:
    explicit HeldThread(os::Event& aGo) : hGo(aGo) {}
    ~HeldThread() override {
        if (krtRunning()) TkrInitThread::krtStop();
    }

  protected:
    void InnerExecute() override { hGo.WaitFor(os::INFINITE); }

  private:
    os::Event& hGo;
};

// Released task threads belong to the engine of their task: one engine's stop does not wait for a thread
// another engine's task left running.
TEST(ServerTaskThreads, AnEnginesStopJoinsOnlyTheThreadsItsOwnTasksReleased) {
    TkrServerEngine::SetMachineFacts(&test_local::SmallMachine);
    {
        os::Event go(true, false);
        auto first = krNewComponent<TkrServerEngine>();
        auto second = krNewComponent<TkrServerEngine>();
        for (auto* engine : {first.get(), second.get()}) {
            engine->SetMaxRAM(64);
            engine->SetActive(true);
        }
        first->bseReleasedTaskThreads().Add(krNewThread<HeldThread>(go));
        auto stop = std::async(std::launch::async, [&] { second->SetActive(false); });
        const bool stopped = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        go.Set();
        stop.wait();
        EXPECT_TRUE(stopped) << "the second engine's stop waited for the first engine's thread";
        first->SetActive(false);
        EXPECT_EQ(first->bseReleasedTaskThreads().Count(), 0u);
    }
    TkrServerEngine::SetMachineFacts(nullptr);
}

}  // namespace
}  // namespace kr
