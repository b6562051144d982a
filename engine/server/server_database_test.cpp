// Tests of server databases, transaction contexts and transaction links through sessions of the local
// engine.
#include "engine/server/server_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/disconnect_hook.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/blob_link_handler.h"
#include "engine/server/database_cursor_source.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_session.h"
#include "engine/server/server_statement.h"
#include "engine/server/server_transaction.h"
#include "engine/server/transaction_manager.h"
#include "engine/storage/deadline.h"
#include "engine/storage/journal.h"
#include "engine/storage/lock_failure_reason.h"
#include "engine/storage/record_engine.h"

namespace kr {
namespace {

using namespace kr::test_local;

std::u16string LastMessage() {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    return text;
}

std::unique_ptr<TkrDataDictionary> SimpleDictionary() {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
    dictionary->FieldsDescriptor().AddField(u"N", u"", krtAutoInc, 0, 0, false);
    return dictionary;
}

uint32_t Count(TkrServerRootTable* aTable, TkrBaseTransaction* aTransaction) {
    uint32_t count = 0;
    aTable->RecordEngine()->GetRecordCount(aTransaction, count);
    return count;
}

// One empty record written in aTransaction.
void AddRecord(TkrServerRootTable* aTable, TkrBaseTransaction* aTransaction) {
    int64_t refNr = 0;
    std::vector<uint8_t> record(static_cast<size_t>(aTable->FieldsDescriptor()->RecordLength()), 0);
    aTable->FieldsDescriptor()->InitRecord(record.data());
    aTable->RecordEngine()->AddRecord(aTransaction, refNr, record.data());
}

class DatabaseFixture : public EngineFixture {
  protected:
    DatabaseFixture() { Start(); }
    ~DatabaseFixture() override { FreeSessions(); }
    void FreeSessions() {
        for (TkrAbstractSession* session : Sessions) session->Free();
        Sessions.clear();
    }
    // The sessions end first (stopping the engine would free them).
    void Stop() {
        FreeSessions();
        Engine->SetActive(false);
    }
    // A session of this process, or of the client address aFrom.
    TkrServerSession* NewSession(std::u16string_view aFrom = {}) {
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Engine->SessionOpen(session, u"u", u"", aFrom, 5000), 0u);
        Sessions.push_back(session);
        return static_cast<TkrServerSession*>(session);
    }
    TkrServerDatabase* Open(TkrServerSession* aSession, TkrShareMode aShare = smShared,
                            uint32_t* aCode = nullptr, std::u16string_view aPath = {}) {
        TkrAbstractDatabase* database = nullptr;
        const uint32_t code = aSession->DatabaseOpen(
            database, u"Path", aPath.empty() ? Text(Dir.Path()) : aPath, nullptr, omReadWrite, aShare, 5000);
        if (aCode != nullptr)
            *aCode = code;
        else
            EXPECT_EQ(code, 0u) << os::Utf16ToUtf8(LastMessage());
        return static_cast<TkrServerDatabase*>(database);
    }
    uint32_t Build(TkrServerDatabase* aDatabase, std::u16string_view aName,
                   std::u16string_view aPassword = {}) {
        auto dictionary = SimpleDictionary();
        return aDatabase->TableBuild(false, aName, aPassword, dictionary.get(), tsPersistent, false);
    }
    // The root table of aName as the database finds it for its cursors.
    static TkrServerRootTable* Root(TkrServerDatabase* aDatabase, std::u16string_view aName) {
        TkrServerBaseTable* table = nullptr;
        bool readOnly = false;
        return aDatabase->sdGetTable(table, aName, {}, false, readOnly, false) == 0 ? table->Root() : nullptr;
    }
    static TkrServerTransContext* Context(TkrServerDatabase* aDatabase) {
        return static_cast<TkrServerTransContext*>(aDatabase->TransContext());
    }

    std::vector<TkrAbstractSession*> Sessions;
};

TEST_F(DatabaseFixture, TablesAreBuiltListedRenamedAndDeletedThroughADatabase) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(Build(db, u"Orders"), 0u);
    EXPECT_EQ(Build(db, u"Orders"), DBIERR_TABLEEXISTS);
    bool exists = false;
    EXPECT_EQ(db->TableExists(u"orders", {}, exists, false), 0u);
    EXPECT_TRUE(exists);
    EXPECT_EQ(db->TableExists(u"Missing", {}, exists, false), 0u);
    EXPECT_FALSE(exists);
    const int32_t generation = db->StructureGeneration();
    ASSERT_EQ(db->TableRename(u"Orders", u"Sales", {}), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(db->StructureGeneration(), generation + 1);
    os::StringList list;
    ASSERT_EQ(db->TableGetList(list), 0u);
    EXPECT_EQ(list.Text(), u"Sales\r\n");
    uint32_t value = 99;
    EXPECT_EQ(db->TableAutoIncGet(u"Sales", {}, value), 0u);
    EXPECT_EQ(value, 0u);
    std::u16string path;
    EXPECT_EQ(db->GetPath(path), 0u);
    int64_t free = 0;
    EXPECT_EQ(db->GetFreespace(free), 0u);
    EXPECT_GT(free, 0);
    EXPECT_EQ(db->TableDelete(u"Sales", {}), 0u);
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "Sales.kr1"));
}

TEST_F(DatabaseFixture, ATableFileRenamedOutsideTheEngineIsRefusedWhenNamesAreVerified) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(Build(db, u"Orders"), 0u);
    Stop();
    Engine->SetOptions(Engine->Options() | (1u << seoVerifyTableNames));
    Start();
    std::filesystem::rename(Dir.Path() / "Orders.kr1", Dir.Path() / "Other.kr1");
    db = Open(NewSession());
    uint32_t value = 0;
    EXPECT_EQ(db->TableAutoIncGet(u"Other", {}, value), DBIERR_INVALIDTABLENAME);
    EXPECT_NE(LastMessage().find(u"does not match actual table name (\"Orders\")"), std::u16string::npos);
    // Renamed through the engine, the stored name follows.
    std::filesystem::rename(Dir.Path() / "Other.kr1", Dir.Path() / "Orders.kr1");
    ASSERT_EQ(db->TableRename(u"Orders", u"Other", {}), 0u);
    EXPECT_EQ(db->TableAutoIncGet(u"Other", {}, value), 0u);
}

// A build's one look at the folder must still see every table of the name: one another session built,
// one a file of any case stands for (as another process leaves it), and one built at the same moment.
TEST_F(DatabaseFixture, ABuildIsRefusedForANameThatAnySessionOrFileAlreadyHolds) {
    TkrServerDatabase* first = Open(NewSession());
    TkrServerDatabase* second = Open(NewSession());
    ASSERT_EQ(Build(first, u"Orders"), 0u);
    EXPECT_EQ(Build(second, u"ORDERS"), DBIERR_TABLEEXISTS);
    {
        std::ofstream outside(Dir.Path() / "stock.KR1", std::ios::binary);
        outside << "not ours";
    }
    EXPECT_EQ(Build(second, u"Stock"), DBIERR_TABLEEXISTS);
    EXPECT_EQ(std::filesystem::file_size(Dir.Path() / "stock.KR1"), 8u) << "the file is left as it was";
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "Stock.kr1"));
    for (int round = 0; round < 20; ++round) {
        const std::u16string name = u"Race" + os::IntToStr(round);
        std::atomic<int> go{0};
        uint32_t codes[2] = {1, 1};
        TkrServerDatabase* databases[2] = {first, second};
        std::vector<std::thread> builders;
        for (int i = 0; i < 2; ++i)
            builders.emplace_back([&, i] {
                go.fetch_add(1);
                while (go.load() < 2) std::this_thread::yield();
                codes[i] = Build(databases[i], i == 0 ? name : u"RACE" + os::IntToStr(round));
            });
        for (std::thread& builder : builders) builder.join();
        EXPECT_EQ(std::count(std::begin(codes), std::end(codes), 0u), 1) << round;
        EXPECT_EQ(std::count(std::begin(codes), std::end(codes), DBIERR_TABLEEXISTS), 1) << round;
    }
    os::StringList list;
    ASSERT_EQ(first->TableGetList(list), 0u);
    EXPECT_EQ(list.Count(), 22);
}

TEST_F(DatabaseFixture, DatabaseTemporaryTablesAreInvisibleToOtherDatabasesAndNeverTouchTheDisk) {
    TkrServerSession* session = NewSession();
    TkrServerDatabase* first = Open(session);
    TkrServerDatabase* second = Open(session);
    ASSERT_EQ(Build(first, u"##t"), 0u);
    bool exists = false;
    EXPECT_EQ(first->TableExists(u"##t", {}, exists, false), 0u);
    EXPECT_TRUE(exists);
    EXPECT_EQ(second->TableExists(u"##t", {}, exists, false), 0u);
    EXPECT_FALSE(exists);
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "##t.kr1"));
    os::StringList list;
    ASSERT_EQ(first->TableGetList(list), 0u);
    EXPECT_EQ(list.Text(), u"##t\r\n");
    ASSERT_EQ(second->TableGetList(list), 0u);
    EXPECT_EQ(list.Count(), 0);
    // The other database may build its own table of that name.
    EXPECT_EQ(Build(second, u"##t"), 0u);
    EXPECT_EQ(first->TableEmpty(u"##t", {}), 0u);
    EXPECT_EQ(first->TableRename(u"##t", u"##u", {}), 0u);
    EXPECT_EQ(first->TableDelete(u"##u", {}), 0u);
    EXPECT_EQ(first->TableExists(u"##u", {}, exists, false), 0u);
    EXPECT_FALSE(exists);
}

TEST_F(DatabaseFixture, ShareModesOfDatabasesOnOneFolder) {
    TkrServerSession* session = NewSession();
    uint32_t code = 0;
    struct Case {
        TkrShareMode first, second;
        uint32_t expected;
    };
    for (const Case c : {Case{smShared, smShared, 0}, Case{smShared, smExclusive, DBIERR_NEEDEXCLACCESS},
                         Case{smExclusive, smShared, DBIERR_NEEDEXCLACCESS},
                         Case{smShareRead, smShared, DBIERR_NEEDEXCLACCESS}}) {
        TkrServerDatabase* a = Open(session, c.first);
        TkrServerDatabase* b = Open(session, c.second, &code);
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(b != nullptr, c.expected == 0);
        if (b != nullptr) b->Free();
        a->Free();
    }
}

TEST_F(DatabaseFixture, StatementsNeedAnSqlEngineAndPathsStayInsideTheDataRoots) {
    TkrServerDatabase* db = Open(NewSession());
    TkrAbstractStatement* statement = nullptr;
    EXPECT_EQ(db->StatementAlloc(statement, 1000), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(LastMessage(), u"An SQL Engine is required");
    EXPECT_EQ(statement, nullptr);
    TkrAbstractCursor* cursor = nullptr;
    TkrStatementExecDirectPhase phase = sedFree;
    os::BytesStream exec;
    EXPECT_EQ(db->StatementExecDirect(1000, stQuery, u"select 1", nullptr, {}, nullptr, cursor, omReadOnly,
                                      &exec, nullptr, phase),
              DBIERR_NOTSUPPORTED);
    EXPECT_EQ(phase, sedAlloc);

    Stop();
    std::filesystem::create_directories(Dir.Path() / "data");
    std::filesystem::create_directories(Dir.Path() / "elsewhere");
    Engine->SetDataRoots(Text(Dir.Path() / "data"));
    Start();
    TkrServerSession* session = NewSession(u"10.0.0.7");
    uint32_t code = 0;
    EXPECT_EQ(Open(session, smShared, &code, Text(Dir.Path() / "elsewhere")), nullptr);
    EXPECT_EQ(code, DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_NE(Open(session, smShared, &code, Text(Dir.Path() / "data")), nullptr);
    // The program embedding the engine names any folder.
    EXPECT_NE(Open(NewSession(), smShared, &code, Text(Dir.Path() / "elsewhere")), nullptr);
}

TEST_F(DatabaseFixture, APasswordChangeTakesEffectAndTheOldPasswordNoLongerOpens) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(Build(db, u"Secret", u"old"), 0u);
    TkrDataDictionary dictionary;
    EXPECT_NE(db->TableGetDictionary(u"Secret", {}, &dictionary), 0u);
    ASSERT_EQ(db->TableChangePassword(u"Secret", u"old", u"new"), 0u) << os::Utf16ToUtf8(LastMessage());
    db->Free();
    // Reopened from the files.
    EXPECT_EQ(Engine->seCloseInactiveTables(), 0u);
    db = Open(static_cast<TkrServerSession*>(Sessions.front()));
    EXPECT_NE(db->TableGetDictionary(u"Secret", u"old", &dictionary), 0u);
    EXPECT_EQ(db->TableGetDictionary(u"Secret", u"new", &dictionary), 0u);
}

TEST_F(DatabaseFixture, TheCleanupTickClosesTablesIdleForMoreThanTwentyHours) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(Build(db, u"Old"), 0u);
    ASSERT_EQ(Build(db, u"New"), 0u);
    uint32_t value = 0;
    ASSERT_EQ(db->TableAutoIncGet(u"Old", {}, value), 0u);
    ASSERT_EQ(db->TableAutoIncGet(u"New", {}, value), 0u);
    TkrServerFolder* folder = db->Folder();
    ASSERT_NE(folder->sfFindTable(u"Old"), nullptr);
    EXPECT_EQ(Engine->InactiveTableCount(), 2);
    folder->sfFindTable(u"New")->srtInactiveSince = os::Now() + 1;
    // While the folder's table padlock is busy the tick leaves everything alone.
    std::atomic<int> step{0};
    std::thread holder([&] {
        std::lock_guard guard(folder->TablesPadlock());
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    Engine->seCleanupTick(os::Now() + 21.0 / 24);
    EXPECT_EQ(Engine->InactiveTableCount(), 2);
    step = 2;
    holder.join();
    Engine->seCleanupTick(os::Now() + 21.0 / 24);
    EXPECT_EQ(folder->sfFindTable(u"Old"), nullptr);
    EXPECT_NE(folder->sfFindTable(u"New"), nullptr);
    EXPECT_EQ(Engine->InactiveTableCount(), 1);
    // Closed tables open again on demand.
    EXPECT_EQ(db->TableAutoIncGet(u"Old", {}, value), 0u);
}

TEST_F(DatabaseFixture, SessionsListTheRegisteredClasses) {
    TkrServerSession* session = NewSession();
    os::StringList list;
    for (TkrClassListType type : {setAutoIncEngines, setRecordDescriptors, setEncryptionEngines}) {
        ASSERT_EQ(session->GetRegisteredClassList(type, list), 0u) << int{type};
        EXPECT_GT(list.Count(), 0) << int{type};
    }
    ASSERT_EQ(session->GetRegisteredClassList(setAutoIncEngines, list), 0u);
    EXPECT_GE(list.IndexOf(u"kr1xDefault"), 0);
    EXPECT_EQ(session->GetRegisteredClassList(setIndicesEngines, list), DBIERR_OBJNOTFOUND);
}

TEST_F(DatabaseFixture, ALinkToAMissingTableAnswersNotFoundAndIsTriedAgain) {
    TkrServerDatabase* db = Open(NewSession());
    TkrBlobLinkHandler* links = db->BlobLinkHandler();
    ASSERT_NE(links, nullptr);
    uint32_t length = 7;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(links->BlobLinkGetLength(u"Gone", 1, length), DBIERR_NOSUCHTABLE);
        EXPECT_EQ(length, 0u);
        os::BytesStream stream;
        EXPECT_EQ(links->BlobLinkRead(u"Gone", 1, 0, 10, stream), DBIERR_NOSUCHTABLE);
        EXPECT_EQ(links->CachedCursorCount(), 0);
    }
}

// ---- journals ----

// A journal that the recovery check would replay: one whose complete flag is set. Between commits the
// folder keeps its journal file open with the flag 0.
bool AnyCompleteJournal(const std::filesystem::path& aFolder) {
    for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
        if (entry.path().extension() != ".n$2") continue;
        uint8_t header[12] = {};
        std::ifstream(entry.path(), std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
        if (header[4] != 0 || header[5] != 0 || header[6] != 0 || header[7] != 0) return true;
    }
    return false;
}

TEST_F(DatabaseFixture, TheFirstDatabaseOfAFolderRunsTheJournalCheckAndFailSafeCommitsUseJournals) {
    Stop();
    Engine->SetJournalEngineClass(u"Tkr1xRollbackJournalEngine");
    Engine->SetOptions(Engine->Options() | (1u << seoForceFailSafe));
    Start();
    // A journal whose commit never completed: the check drops it.
    {
        const uint8_t header[12] = {'K', 'R', 'J', 'H', 0, 0, 0, 0, 2, 0, 0, 0};
        std::ofstream(Dir.Path() / "5.n$2", std::ios::binary)
            .write(reinterpret_cast<const char*>(header), 12);
    }
    TkrServerDatabase* db = Open(NewSession());
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "5.n$2"));
    EXPECT_NE(db->Folder()->TransManager()->stmCreateJournalEngine(3), nullptr);

    ASSERT_EQ(Build(db, u"Orders"), 0u);
    TkrServerRootTable* root = Root(db, u"Orders");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(db->TransactionStart(true, false), 0u);
    TkrServerTransaction* t = Context(db)->Transaction();
    ASSERT_EQ(t->LockTable(root, true), 0u);
    AddRecord(root, t);
    ASSERT_EQ(db->TransactionCommit(), 0u);
    EXPECT_EQ(Count(root, nullptr), 1u);
    EXPECT_FALSE(AnyCompleteJournal(Dir.Path()));

    // In-memory folders keep no journals.
    TkrServerDatabase* memory = Open(NewSession(), smShared, nullptr, u"#mem");
    EXPECT_EQ(memory->Folder()->TransManager()->stmCreateJournalEngine(3), nullptr);
    // The folder's journal file goes with the folder.
    Stop();
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
        EXPECT_NE(".n$2", entry.path().extension().string()) << entry.path();
}

// ---- transactions ----

TEST_F(DatabaseFixture, TransactionLevelsNestCommitAndRollBack) {
    TkrServerDatabase* db = Open(NewSession());
    int32_t level = -1;
    EXPECT_EQ(db->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
    EXPECT_EQ(db->TransactionCommit(), DBIERR_NOACTIVETRAN);
    EXPECT_EQ(db->TransactionRollback(), DBIERR_NOACTIVETRAN);
    EXPECT_EQ(db->TransactionCorrupted(), DBIERR_NOACTIVETRAN);
    ASSERT_EQ(db->TransactionStart(false, false), 0u);
    EXPECT_EQ(db->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    ASSERT_EQ(db->TransactionStart(false, false), 0u);
    EXPECT_EQ(db->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(db->TransactionCommit(), 0u);
    EXPECT_EQ(db->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(db->TransactionCommit(), 0u);
    EXPECT_EQ(db->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);

    // A counted nesting of a no-more-nested level cannot be rolled back alone: its level is corrupted.
    TkrServerTransContext* context = Context(db);
    ASSERT_EQ(context->stcTransactionStart(false, false, false, true, false), 0u);
    ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false), 0u);
    EXPECT_EQ(db->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(db->TransactionRollback(), 0u);
    EXPECT_EQ(db->TransactionCommit(), DBIERR_KR_CORRUPTTRANS);
    EXPECT_EQ(db->TransactionRollback(), 0u);
    EXPECT_EQ(db->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
}

TEST_F(DatabaseFixture, TableLinksGrantQueueAndReleaseAcrossSessions) {
    TkrServerDatabase* a = Open(NewSession());
    TkrServerDatabase* b = Open(NewSession());
    ASSERT_EQ(Build(a, u"Orders"), 0u);
    TkrServerRootTable* root = Root(a, u"Orders");
    ASSERT_NE(root, nullptr);

    ASSERT_EQ(a->TransactionStart(false, false), 0u);
    ASSERT_EQ(b->TransactionStart(false, false), 0u);
    TkrServerTransaction* ta = Context(a)->Transaction();
    TkrServerTransaction* tb = Context(b)->Transaction();
    // Shared locks go together; an upgrade waits for the other reader.
    EXPECT_EQ(ta->LockTable(root, false), 0u);
    EXPECT_EQ(tb->LockTable(root, false), 0u);
    krSetThreadDeadline(50, true);
    TkrLockFailureReason reason;
    EXPECT_EQ(ta->LockTable(root, true, &reason), DBIERR_LOCKTIMEOUT);
    EXPECT_NE(reason.Text().find(
                  u"could not be granted due to a conflicting shared transaction lock."
                  u"<[--!LockError.Type=transaction!--]><[--!LockError.RequestExclusive=1!--]>"
                  u"<[--!LockError.ConflictExclusive=0!--]><[--!LockError.ConflictMultiple=0!--]>\r\n"
                  u"\r\nThe conflict occurred with the following session:"),
              std::u16string::npos)
        << os::Utf16ToUtf8(reason.Text());
    EXPECT_EQ(reason.Text().find(u" LockError."), std::u16string::npos);
    EXPECT_FALSE(reason.SameSession);
    krSetThreadDeadline(0, true);
    // The failed upgrade left the shared lock in place.
    ASSERT_NE(ta->FindLink(root), nullptr);
    EXPECT_FALSE(ta->FindLink(root)->ttlExclusive);

    // B upgrades in another thread and waits until A's transaction ends.
    uint32_t upgraded = 1;
    std::thread waiter([&] {
        krSetThreadDeadline(5000, true);
        upgraded = tb->LockTable(root, true);
        krSetThreadDeadline(0, true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a->TransactionCommit(), 0u);
    waiter.join();
    EXPECT_EQ(upgraded, 0u);
    EXPECT_TRUE(tb->FindLink(root)->ttlExclusive);

    // A change made under the exclusive link is written by the outermost commit.
    AddRecord(root, tb);
    ASSERT_EQ(b->TransactionStart(false, false), 0u);
    ASSERT_EQ(b->TransactionCommit(), 0u);  // the inner level's link moves out
    EXPECT_NE(tb->FindLink(root), nullptr);
    ASSERT_EQ(b->TransactionCommit(), 0u);
    EXPECT_FALSE(root->srtHasLinks());
    EXPECT_EQ(Count(root, nullptr), 1u);
}

TEST_F(DatabaseFixture, ARolledBackTransactionLeavesTheTableAsItWas) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(Build(db, u"Orders"), 0u);
    TkrServerRootTable* root = Root(db, u"Orders");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(db->TransactionStart(false, false), 0u);
    TkrServerTransaction* t = Context(db)->Transaction();
    ASSERT_EQ(t->LockTable(root, true), 0u);
    AddRecord(root, t);
    EXPECT_EQ(Count(root, t), 1u);
    EXPECT_EQ(db->TransactionRollback(), 0u);
    EXPECT_FALSE(root->srtHasLinks());
    EXPECT_EQ(Count(root, nullptr), 0u);
}

// A table written since the last call is listed once, however many cursors it has; the next call,
// with nothing written meanwhile, lists nothing.
TEST_F(DatabaseFixture, ChangedTablesListsTablesWrittenSinceTheLastCheck) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(Build(db, u"Orders"), 0u);
    ASSERT_EQ(Build(db, u"Items"), 0u);
    TkrAbstractCursor* cursors[3] = {};
    ASSERT_EQ(db->CursorOpen(cursors[0], u"Orders", {}, omReadWrite, smShared, 5000, false), 0u);
    ASSERT_EQ(db->CursorOpen(cursors[1], u"Orders", {}, omReadWrite, smShared, 5000, false), 0u);
    ASSERT_EQ(db->CursorOpen(cursors[2], u"Items", {}, omReadWrite, smShared, 5000, false), 0u);
    os::StringList tables;
    ASSERT_EQ(db->GetChangedTables(tables), 0u);
    tables.Clear();
    ASSERT_EQ(db->GetChangedTables(tables), 0u);
    EXPECT_EQ(tables.Count(), 0);

    TkrServerRootTable* root = Root(db, u"Orders");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(db->TransactionStart(false, false), 0u);
    ASSERT_EQ(Context(db)->Transaction()->LockTable(root, true), 0u);
    AddRecord(root, Context(db)->Transaction());
    ASSERT_EQ(db->TransactionCommit(), 0u);
    ASSERT_EQ(db->GetChangedTables(tables), 0u);
    EXPECT_EQ(tables.Text(), u"Orders\r\n");
    tables.Clear();
    ASSERT_EQ(db->GetChangedTables(tables), 0u);
    EXPECT_EQ(tables.Count(), 0);
    for (TkrAbstractCursor* cursor : cursors) cursor->Free();
}

// A statement whose execution answers a code, raises, or looks at the engine's counters while it runs.
class ProbeStatement final : public TkrServerStatement {
  public:
    ProbeStatement(TkrSqlAbstractDatabase* aDatabase, TkrServerEngine* aEngine)
        : TkrServerStatement(aDatabase, 1000), fEngine(aEngine) {}
    uint32_t ssPrepare(TkrStatementType, std::u16string_view, os::Stream*) override { return 0; }
    uint32_t ssExec(TkrAbstractCursor*&, TkrOpenMode, os::Stream*) override {
        ExecutingSeen = fEngine->ExecutingStatements();
        if (Raise) throw EkrBaseException(DBIERR_INVALIDPARAM);
        return Answer;
    }
    uint32_t ssSetParams(const TkrSqlParamList&, os::Stream*) override { return 0; }
    uint32_t ssGetParams(TkrSqlParamList&, os::Stream*) override { return 0; }
    uint32_t Answer = 0;
    bool Raise = false;
    int32_t ExecutingSeen = -1;

  private:
    TkrServerEngine* fEngine;
};

// Executing counts while the statement runs; executed counts every normal return, an error code
// included, and not a raised exception, which leaves the executing counter as it was.
TEST_F(DatabaseFixture, StatementExecutionsAreCountedByTheEngine) {
    TkrServerDatabase* db = Open(NewSession());
    auto* statement = krNewServerObject<ProbeStatement>(db, static_cast<TkrServerEngine*>(Engine.get()));
    auto* engine = static_cast<TkrServerEngine*>(Engine.get());
    const int32_t executed = engine->ExecutedStatements();
    TkrAbstractCursor* cursor = nullptr;
    struct Case {
        uint32_t Answer;
        bool Raise;
        int32_t ExecutedAfter;  // relative to the start
    } const cases[] = {{0, false, 1}, {DBIERR_NOTSUPPORTED, false, 2}, {0, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Answer << (c.Raise ? " raised" : ""));
        statement->Answer = c.Answer;
        statement->Raise = c.Raise;
        statement->ExecutingSeen = -1;
        if (c.Raise)
            EXPECT_THROW(statement->Exec(cursor, omReadOnly, nullptr), EkrBaseException);
        else
            EXPECT_EQ(c.Answer, statement->Exec(cursor, omReadOnly, nullptr));
        EXPECT_EQ(1, statement->ExecutingSeen);
        EXPECT_EQ(0, engine->ExecutingStatements());
        EXPECT_EQ(executed + c.ExecutedAfter, engine->ExecutedStatements());
    }
    statement->Free();
}

// The counts keep the executions of a session that has gone; a reset counts executions again from zero,
// those of sessions alive and gone alike.
TEST_F(DatabaseFixture, StatementCountsKeepTheSessionsGoneAndStartAgainAtAReset) {
    auto* engine = static_cast<TkrServerEngine*>(Engine.get());
    const auto run = [&](TkrServerSession* aSession, int aTimes) {
        auto* statement = krNewServerObject<ProbeStatement>(Open(aSession), engine);
        TkrAbstractCursor* cursor = nullptr;
        for (int i = 0; i < aTimes; ++i) EXPECT_EQ(0u, statement->Exec(cursor, omReadOnly, nullptr));
        statement->Free();
    };
    const auto end = [&](TkrServerSession* aSession) {
        Sessions.erase(std::find(Sessions.begin(), Sessions.end(), aSession));
        aSession->Free();
    };
    const int32_t executed = engine->ExecutedStatements();
    TkrServerSession* kept = NewSession();
    TkrServerSession* gone = NewSession();
    run(kept, 2);
    run(gone, 3);
    EXPECT_EQ(executed + 5, engine->ExecutedStatements());
    end(gone);
    EXPECT_EQ(executed + 5, engine->ExecutedStatements());
    engine->ResetExecutedStatements();
    EXPECT_EQ(0, engine->ExecutedStatements());
    TkrServerSession* later = NewSession();
    run(later, 1);
    run(kept, 1);
    end(later);
    EXPECT_EQ(2, engine->ExecutedStatements());
    EXPECT_EQ(0, engine->ExecutingStatements());
}

// Preparing and exchanging parameters count nothing, neither in the engine nor in the session's statistics;
// an execution counts in both and clears the direct-execution mark.
TEST_F(DatabaseFixture, OnlyAnExecutionIsCountedAndItEndsADirectExecution) {
    auto* engine = static_cast<TkrServerEngine*>(Engine.get());
    Engine->SetActive(false);
    engine->SetOptions(engine->Options() | (1u << seoKeepSessionStats));
    Start();
    TkrServerDatabase* db = Open(NewSession());
    TkrSessionStats* stats = TkrSessionStats::Head();
    ASSERT_NE(stats, nullptr);
    auto* statement = krNewServerObject<ProbeStatement>(db, engine);
    const int32_t executed = engine->ExecutedStatements();
    TkrSqlParamList params;
    EXPECT_EQ(0u, statement->Prepare(stQuery, u"SELECT 1", nullptr));
    EXPECT_EQ(0u, statement->SetParams(params, nullptr));
    EXPECT_EQ(0u, statement->GetParams(params, nullptr));
    EXPECT_EQ(executed, engine->ExecutedStatements());
    EXPECT_EQ(0, engine->ExecutingStatements());
    EXPECT_EQ(0, stats->Update()[sscStatements]);

    statement->SetExecDirect(true);
    EXPECT_EQ(0u, statement->Prepare(stQuery, u"SELECT 1", nullptr));
    EXPECT_TRUE(statement->ExecDirect());
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(0u, statement->Exec(cursor, omReadOnly, nullptr));
    EXPECT_FALSE(statement->ExecDirect());
    EXPECT_EQ(executed + 1, engine->ExecutedStatements());
    EXPECT_EQ(1, stats->Update()[sscStatements]);
    statement->Free();
}

// A statement whose execution waits until every one of a group of executions is running.
class GatheringStatement final : public TkrServerStatement {
  public:
    GatheringStatement(TkrSqlAbstractDatabase* aDatabase, TkrServerEngine* aEngine, std::atomic<int>& aInside,
                       int aGroup)
        : TkrServerStatement(aDatabase, 10000), fEngine(aEngine), fInside(aInside), fGroup(aGroup) {}
    uint32_t ssPrepare(TkrStatementType, std::u16string_view, os::Stream*) override { return 0; }
    uint32_t ssExec(TkrAbstractCursor*&, TkrOpenMode, os::Stream*) override {
        fInside.fetch_add(1);
        for (int i = 0; i < 1000 && fInside.load() < fGroup; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ExecutingSeen = fEngine->ExecutingStatements();
        // Nobody leaves before everybody looked.
        fInside.fetch_add(1);
        for (int i = 0; i < 1000 && fInside.load() < 2 * fGroup; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    uint32_t ssSetParams(const TkrSqlParamList&, os::Stream*) override { return 0; }
    uint32_t ssGetParams(TkrSqlParamList&, os::Stream*) override { return 0; }
    int32_t ExecutingSeen = -1;

  private:
    TkrServerEngine* fEngine;
    std::atomic<int>& fInside;
    int fGroup;
};

// Executions of two sessions run at once and both count as executing meanwhile.
TEST_F(DatabaseFixture, ExecutionsOfTwoSessionsCountAsExecutingTogether) {
    auto* engine = static_cast<TkrServerEngine*>(Engine.get());
    const int32_t executed = engine->ExecutedStatements();
    std::atomic<int> inside{0};
    GatheringStatement* statements[2];
    for (auto*& statement : statements)
        statement = krNewServerObject<GatheringStatement>(Open(NewSession()), engine, inside, 2);
    std::vector<std::thread> threads;
    uint32_t results[2] = {1, 1};
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            TkrAbstractCursor* cursor = nullptr;
            results[i] = statements[i]->Exec(cursor, omReadOnly, nullptr);
        });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0u, results[i]);
        EXPECT_EQ(2, statements[i]->ExecutingSeen);
        statements[i]->Free();
    }
    EXPECT_EQ(0, engine->ExecutingStatements());
    EXPECT_EQ(executed + 2, engine->ExecutedStatements());
}

// Answers no cursor and counts the calls.
class CountingCursorSource final : public TkrInterfacedObject, public IkrDatabaseCursorSource {
  public:
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    uint32_t CursorOpen(TkrAbstractDatabase*, TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                        std::u16string_view, TkrOpenMode, TkrShareMode, uint32_t) override {
        aCursor = nullptr;
        Names.emplace_back(aTableName);
        return DBIERR_NOSUCHTABLE;
    }
    std::vector<std::u16string> Names;
};

std::atomic<int> gDisconnected{0};
os::HRESULT CountDisconnect(IInterface* aObject) {
    if (aObject != nullptr) gDisconnected.fetch_add(1);
    return os::S_OK;
}

TEST_F(DatabaseFixture, ADatabaseTakesOptionsFromItsFolderAndRoutesRequestsToIt) {
    TkrServerDatabase* db = Open(NewSession());
    ASSERT_EQ(db->Folder()->OptionSet(u"FolderOnly", u"f"), 0u);
    ASSERT_EQ(db->Folder()->OptionSet(u"Both", u"folder"), 0u);
    ASSERT_EQ(db->OptionSet(u"Both", u"database"), 0u);
    std::u16string value;
    EXPECT_EQ(db->OptionGetEffective(u"FolderOnly", value), 0u);
    EXPECT_EQ(value, u"f");
    EXPECT_EQ(db->OptionGetEffective(u"Both", value), 0u);
    EXPECT_EQ(value, u"database");
    EXPECT_EQ(db->OptionGetEffective(u"Nowhere", value), DBIERR_OBJNOTFOUND);
    os::StringList list;
    ASSERT_EQ(db->OptionListEffective(list), 0u);
    EXPECT_EQ(list.Values(u"FolderOnly"), u"f");
    EXPECT_EQ(list.Values(u"Both"), u"database");

    Ref<IInterface> found;
    ASSERT_EQ(db->CreateInstanceFor(u"<Folder>", CLSID_krAbstractServerObject, nullptr,
                                    IkrAbstractServerObject41100::IID, found),
              os::S_OK);
    Ref<IInterface> folderSelf;
    ASSERT_EQ(db->Folder()->CreateInstanceFor(u"<Self>", CLSID_krAbstractServerObject, nullptr,
                                              IkrAbstractServerObject41100::IID, folderSelf),
              os::S_OK);
    EXPECT_EQ(found.get(), folderSelf.get());
    Ref<IInterface> self;
    EXPECT_EQ(db->CreateInstanceFor(u"<self>", TkrServerDatabase::ClassID, nullptr,
                                    IkrAbstractServerObject41100::IID, self),
              os::S_OK);
    EXPECT_NE(self.get(), nullptr);
    EXPECT_NE(self.get(), folderSelf.get());
    EXPECT_EQ(db->CreateInstanceFor(u"<Folder>", TkrServerDatabase::ClassID, nullptr,
                                    IkrAbstractServerObject41100::IID, self),
              os::E_NOINTERFACE);
    EXPECT_EQ(self.get(), nullptr);

    auto dump = krCreateExceptionDataContainer(u"ExceptionData", db, {});
    db->GetExceptionData(*dump, false);
    const std::u16string text = dump->ToString();
    for (const char16_t* expected :
         {u"Alias: ", u"OpenMode: omReadWrite", u"ShareMode: smShared", u"Folder:"})
        EXPECT_NE(text.find(expected), std::u16string::npos) << os::Utf16ToUtf8(expected) << "\n"
                                                             << os::Utf16ToUtf8(text);

    // The folder counts its databases: one, then several (each listed in the verbose form).
    auto folderDump = [&] {
        auto container = krCreateExceptionDataContainer(u"ExceptionData", db->Folder(), {});
        db->Folder()->GetExceptionData(*container, true);
        return container->ToString();
    };
    EXPECT_NE(folderDump().find(u"OpenDatabases: One"), std::u16string::npos);
    TkrServerDatabase* second = Open(NewSession());
    ASSERT_EQ(second->Folder(), db->Folder());
    const std::u16string several = folderDump();
    EXPECT_NE(several.find(u"OpenDatabases: Multiple"), std::u16string::npos) << os::Utf16ToUtf8(several);
    EXPECT_NE(several.find(u"[1]:"), std::u16string::npos) << os::Utf16ToUtf8(several);
}

// A database remembers the values it read; each change anywhere in its chain must show at the next read,
// also with more names read than it keeps and with a name asked in other letter cases.
TEST_F(DatabaseFixture, ADatabaseSeesEachOptionChangeOfItsChainAtTheNextRead) {
    TkrServerSession* session = NewSession();
    TkrServerDatabase* db = Open(session);
    TkrExtendableServerObject* folder = db->Folder();
    struct Step {
        TkrExtendableServerObject* object;
        const char16_t* value;     // nullptr: clear
        const char16_t* expected;  // nullptr: not found
    };
    const Step steps[] = {
        {session, u"session", u"session"}, {folder, u"folder", u"folder"}, {db, u"own", u"own"},
        {folder, nullptr, u"own"},         {db, nullptr, u"session"},      {session, u"again", u"again"},
        {session, nullptr, nullptr},
    };
    auto expectMode = [&](const char16_t* aExpected, int aStep) {
        for (const char16_t* name : {u"Mode", u"MODE"}) {
            std::u16string value;
            const uint32_t code = db->OptionGetEffective(name, value);
            if (aExpected == nullptr) {
                EXPECT_EQ(code, DBIERR_OBJNOTFOUND) << "step " << aStep;
            } else {
                EXPECT_EQ(code, 0u) << "step " << aStep;
                EXPECT_EQ(value, aExpected) << "step " << aStep;
            }
        }
    };
    expectMode(nullptr, -1);
    for (int i = 0; i < static_cast<int>(std::size(steps)); ++i) {
        const Step& step = steps[i];
        if (step.value != nullptr)
            ASSERT_EQ(step.object->esoOptionSet(u"Mode", step.value), 0u);
        else
            ASSERT_EQ(step.object->esoOptionClear(u"Mode"), 0u);
        expectMode(step.expected, i);
        // Twelve other names push the first ones out of what the database keeps.
        for (int n = 0; n < 12; ++n) {
            const std::u16string name = u"Other" + std::u16string(1, static_cast<char16_t>(u'a' + n));
            std::u16string value;
            EXPECT_EQ(db->OptionGetEffective(name, value), DBIERR_OBJNOTFOUND);
        }
        expectMode(step.expected, i);
    }
}

// Readers of one database on several threads share what it remembers: none sees a value that was never
// set, and once the writer stops every reader sees its last value.
TEST_F(DatabaseFixture, OptionReadsOfOneDatabaseOnSeveralThreadsSeeOnlySetValues) {
    TkrServerSession* session = NewSession();
    TkrServerDatabase* db = Open(session);
    ASSERT_EQ(session->esoOptionSet(u"Mode", u"inherited"), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    auto read = [&] {
        std::u16string value;
        return db->esoOptionGetEffective(u"Mode", value) == 0 ? value : u"?";
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::u16string value = read();
                if (value != u"own" && value != u"inherited") wrong.fetch_add(1);
            }
        });
    for (int round = 0; round < 2000; ++round) {
        ASSERT_EQ(db->esoOptionSet(u"Mode", u"own"), 0u);
        ASSERT_EQ(db->esoOptionClear(u"Mode"), 0u);
    }
    ASSERT_EQ(db->esoOptionSet(u"Mode", u"own"), 0u);
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(read(), u"own");
    ASSERT_EQ(db->esoOptionClear(u"Mode"), 0u);
    EXPECT_EQ(read(), u"inherited");
}

TEST_F(DatabaseFixture, CursorSourcesAreAskedForUnknownTablesUntilTheyUnregister) {
    TkrServerDatabase* db = Open(NewSession());
    auto first = krMakeRef<CountingCursorSource>();
    auto second = krMakeRef<CountingCursorSource>();
    Ref<IInterface> firstControl, secondControl;
    ASSERT_EQ(db->RegisterCursorSource(first.get(), firstControl), 0u);
    ASSERT_EQ(db->RegisterCursorSource(second.get(), secondControl), 0u);
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->CursorOpen(cursor, u"Elsewhere", {}, omReadOnly, smShared, 5000, false),
              DBIERR_NOSUCHTABLE);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(first->Names, std::vector<std::u16string>{u"Elsewhere"});
    EXPECT_EQ(second->Names, std::vector<std::u16string>{u"Elsewhere"});

    IInterface* raw = nullptr;
    ASSERT_EQ(firstControl->QueryInterface(IkrDatabaseCursorSourceControl::IID, &raw), os::S_OK);
    Ref<IInterface> held = Ref<IInterface>::Adopt(raw);
    auto* control = static_cast<IkrDatabaseCursorSourceControl*>(raw);
    control->Unregister();
    control->Unregister();  // twice is harmless
    EXPECT_EQ(db->CursorOpen(cursor, u"Again", {}, omReadOnly, smShared, 5000, false), DBIERR_NOSUCHTABLE);
    EXPECT_EQ(first->Names.size(), 1u);
    EXPECT_EQ(second->Names.size(), 2u);
    // A control that outlives its database does nothing.
    FreeSessions();
    secondControl = nullptr;
    EXPECT_EQ(second->Names.size(), 2u);
}

TEST_F(DatabaseFixture, AClosingDatabaseIsHandedToTheDisconnectHook) {
    TkrServerDatabase* db = Open(NewSession());
    EXPECT_EQ(krDisconnectObject(nullptr), os::E_NOTIMPL);
    krSetDisconnectObjectHook(&CountDisconnect);
    gDisconnected = 0;
    EXPECT_EQ(db->Close(), 0u);
    krSetDisconnectObjectHook(nullptr);
    EXPECT_EQ(gDisconnected.load(), 1);
}

}  // namespace
}  // namespace kr
