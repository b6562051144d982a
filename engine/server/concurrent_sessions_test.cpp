// Tests of sessions that work on one table at the same time: transactions with nested levels that read,
// change, commit and roll back while other sessions do the same or read in snapshots, and the retry of
// transactions that a deadlock refused. Under ThreadSanitizer these are the tests that show races
// between the sessions' locks; in a plain build they check what the sessions end up with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/server/bulk_test_support.h"
#include "engine/storage/table_lock_container.h"
#include "platform/file.h"

namespace kr {
namespace {

using namespace kr::test_bulk;

// One session working on its own thread: a database and a cursor on the table, both with a time limit,
// so that every lock wait ends.
struct Worker {
    TkrServerDatabase* Db = nullptr;
    TkrServerTableCursor* Cursor = nullptr;
    TkrAbstractTransContext* Context() const { return Db->TransContext(); }
};

class ConcurrentSessionsTest : public BulkFixture {
  protected:
    static constexpr uint32_t kTimeout = 5000;

    Worker NewWorker(uint32_t aTimeout = kTimeout) {
        Worker worker;
        worker.Db = OpenDatabase(NewSession());
        worker.Cursor = Open(u"T", worker.Db, omReadWrite, aTimeout);
        return worker;
    }
    // Reads the first record into aRecord (a shared link inside a transaction).
    static uint32_t ReadFirst(TkrServerTableCursor* aCursor, Bytes& aRecord) {
        aRecord.assign(static_cast<size_t>(aCursor->RecordLength()) + 8, 0);
        if (const uint32_t code = aCursor->SetToBegin()) return code;
        return aCursor->RecordGetNext(krltNoLock, aRecord.data());
    }
    // Restarts the engine with fail-safe commits through the folder's journal log, and builds table T.
    void UseCommitJournalLog() {
        Disconnect();
        Engine->SetActive(false);
        Engine->SetJournalEngineClass(u"Tkr1xCommitJournalEngine");
        Engine->SetActive(true);
        Connect();
        Build(u"T");
    }
    // Runs aBody on aCount threads at once and joins them.
    static void RunTogether(int aCount, const std::function<void(int)>& aBody) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < aCount; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < aCount) std::this_thread::yield();
                aBody(i);
            });
        for (std::thread& thread : threads) thread.join();
    }
};

// A transaction that read a table (shared link), changed a record inside a nested level (its upgrade,
// and the record lock released in the transaction make it the content owner of the table), rolled that
// level back and committed: the transaction is gone, and nothing of it may stay in the table's locks.
// Another session's change then goes through at once instead of waiting for an owner that no longer
// exists.
TEST_F(ConcurrentSessionsTest, AnEndedTransactionNoLongerOwnsTheTableContent) {
    Build(u"T");
    Insert(Open(u"T"), 1, 3);
    Worker first = NewWorker();
    Worker second = NewWorker();
    Bytes record;
    ASSERT_EQ(first.Context()->TransactionStart(false, false), 0u);
    ASSERT_EQ(ReadFirst(first.Cursor, record), 0u);
    ASSERT_EQ(first.Context()->TransactionStart(false, false), 0u);
    first.Cursor->Table()->FieldsDescriptor()->SetFieldByIndexAsVariant(record.data(), kFieldName,
                                                                        os::Variant(std::u16string(u"x")));
    ASSERT_EQ(first.Cursor->RecordModify(record.data(), true), 0u);
    ASSERT_EQ(first.Context()->TransactionRollback(), 0u);
    ASSERT_EQ(first.Context()->TransactionCommit(), 0u);
    EXPECT_EQ(first.Cursor->Table()->Locks().ContentOwner(), nullptr);

    ASSERT_EQ(ReadFirst(second.Cursor, record), 0u);
    second.Cursor->Table()->FieldsDescriptor()->SetFieldByIndexAsVariant(record.data(), kFieldName,
                                                                         os::Variant(std::u16string(u"y")));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second.Cursor->RecordModify(record.data(), true), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A cursor whose change upgrades its transaction's shared link on a nested level belongs to the link in
// force only, and no link the transaction keeps names it once it is closed.
TEST_F(ConcurrentSessionsTest, AClosedCursorLeavesEveryLinkOfItsTransaction) {
    Build(u"T");
    Insert(Open(u"T"), 1, 3);
    Worker first = NewWorker();
    TkrServerTableCursor* other = Open(u"T", first.Db, omReadWrite, kTimeout);
    Bytes record;
    ASSERT_EQ(first.Context()->TransactionStart(false, false), 0u);
    ASSERT_EQ(ReadFirst(first.Cursor, record), 0u);
    ASSERT_EQ(ReadFirst(other, record), 0u);
    TkrServerTransactionLevelTableLink* shared = first.Cursor->TransLink();
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(first.Context()->TransactionStart(false, false), 0u);
    first.Cursor->Table()->FieldsDescriptor()->SetFieldByIndexAsVariant(record.data(), kFieldName,
                                                                        os::Variant(std::u16string(u"x")));
    ASSERT_EQ(first.Cursor->RecordModify(record.data(), true), 0u) << os::Utf16ToUtf8(LastMessage());
    TkrServerTransactionLevelTableLink* upgraded = first.Cursor->TransLink();
    ASSERT_NE(upgraded, shared);
    ASSERT_EQ(upgraded->ttlConvertFrom, shared);
    auto holds = [](TkrServerTransactionLevelTableLink* aLink, const TkrSqlAbstractCursor* aCursor) {
        return std::find(aLink->Cursors().begin(), aLink->Cursors().end(), aCursor) != aLink->Cursors().end();
    };
    EXPECT_TRUE(holds(upgraded, first.Cursor));
    EXPECT_FALSE(holds(shared, first.Cursor));
    EXPECT_TRUE(holds(shared, other));  // the shared link keeps its other cursors for a rollback

    const TkrSqlAbstractCursor* closed = first.Cursor;
    first.Cursor->Free();
    EXPECT_FALSE(holds(upgraded, closed));
    EXPECT_FALSE(holds(shared, closed));
    ASSERT_EQ(first.Context()->TransactionRollback(), 0u);
    EXPECT_EQ(other->TransLink(), shared);
    EXPECT_FALSE(holds(shared, closed));
    ASSERT_EQ(first.Context()->TransactionCommit(), 0u);
}

// Ends every level of the worker's transaction.
void RollbackAll(const Worker& aWorker) {
    for (int i = 0; i < 10 && aWorker.Context()->TransactionRollback() == 0; ++i) {
    }
}

// Two sessions insert rows with BLOBs into one table at once, each row's BLOB made just before the row in
// the row's transaction; every few transactions one is rolled back instead. Each committed row is there
// once with its own BLOB, and nothing of a rolled-back transaction is.
TEST_F(ConcurrentSessionsTest, SessionsInsertingRowsWithBlobsKeepEveryCommittedRowAndItsBlob) {
    Build(u"T");
    constexpr int kSessions = 2, kRounds = 40, kRows = 5;
    auto blobOf = [](int32_t aKey) {
        Bytes bytes(static_cast<size_t>(50 + aKey % 300));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(aKey * 31 + i);
        return bytes;
    };
    std::vector<Worker> workers;
    for (int i = 0; i < kSessions; ++i) workers.push_back(NewWorker());
    std::mutex committedLock;
    std::set<int32_t> committed;
    RunTogether(kSessions, [&](int aWorker) {
        const Worker& w = workers[static_cast<size_t>(aWorker)];
        TkrAbstractTransContext* context = w.Context();
        const TkrFieldsDescriptor& fields = *w.Cursor->Table()->FieldsDescriptor();
        for (int round = 0; round < kRounds; ++round) {
            const bool rollback = round % 4 == 3;
            std::vector<int32_t> keys;
            bool ok = context->TransactionStart(false, false) == 0;
            for (int row = 0; ok && row < kRows; ++row) {
                const int32_t key = aWorker * 100000 + round * kRows + row;
                const Bytes blob = blobOf(key);
                int64_t blobNr = 0;
                Bytes record = Record(w.Cursor, key, u"b");
                ok = w.Cursor->BlobCreateWithData(kFieldB, static_cast<uint32_t>(blob.size()), blob.data(),
                                                  blobNr) == 0;
                if (!ok) break;
                fields.SetRecordField(kFieldB, record.data(), &blobNr);
                ok = w.Cursor->RecordInsert(krltNoLock, record.data()) == 0;
                keys.push_back(key);
            }
            if (ok && rollback) {
                EXPECT_EQ(context->TransactionRollback(), 0u);
                continue;
            }
            if (ok && context->TransactionCommit() == 0) {
                std::lock_guard guard(committedLock);
                committed.insert(keys.begin(), keys.end());
            } else {
                RollbackAll(w);
            }
        }
    });
    // The sessions wait for each other's transactions well within their time limit: every one commits.
    EXPECT_EQ(committed.size(), size_t{kSessions * (kRounds - kRounds / 4) * kRows});
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    const std::vector<int32_t> keys = Keys(cursor);
    EXPECT_EQ(std::vector<int32_t>(committed.begin(), committed.end()), keys);
    EXPECT_EQ(RecordCount(cursor), committed.size());
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    while (cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
        int64_t blobNr = 0;
        bool isNull = true;
        cursor->Table()->FieldsDescriptor()->GetRecordField(kFieldB, record.data(), isNull, &blobNr);
        ASSERT_FALSE(isNull);
        EXPECT_EQ(ReadBlob(cursor, blobNr), blobOf(KOf(record.data()))) << KOf(record.data());
    }
}

// Point reads one after another keep the index's header block between them: the root they search from
// follows the splits of another session's committed inserts, the reader's own inserts in its transaction
// and their rollback.
TEST_F(ConcurrentSessionsTest, PointReadsSearchFromTheRootInForceForTheReader) {
    Build(u"T");
    Insert(Open(u"T"), 0, 1);  // the root is the only leaf
    Worker writer = NewWorker();
    Worker reader = NewWorker();
    ASSERT_EQ(reader.Cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    const auto find = [&](int32_t aK) -> int32_t {
        Bytes key = Record(reader.Cursor, aK);
        Bytes record(key.size());
        const uint32_t code =
            reader.Cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true);
        return code == 0 ? KOf(record.data()) : -static_cast<int32_t>(code);
    };
    const int32_t notFound = -static_cast<int32_t>(DBIERR_RECNOTFOUND);
    ASSERT_EQ(find(0), 0);
    ASSERT_EQ(writer.Context()->TransactionStart(false, false), 0u);
    Insert(writer.Cursor, 1, 3000);
    ASSERT_EQ(writer.Context()->TransactionCommit(), 0u);
    for (const int32_t k : {2999, 1500, 0}) EXPECT_EQ(find(k), k);

    ASSERT_EQ(reader.Context()->TransactionStart(false, false), 0u);
    EXPECT_EQ(find(2999), 2999);
    Insert(reader.Cursor, 3000, 6000);
    for (const int32_t k : {5999, 4500, 2999}) EXPECT_EQ(find(k), k);
    ASSERT_EQ(reader.Context()->TransactionRollback(), 0u);
    EXPECT_EQ(find(5999), notFound);
    EXPECT_EQ(find(4500), notFound);
    EXPECT_EQ(find(2999), 2999);
}

// Four sessions change the table inside nested levels, which they commit (their links move to the outer
// level while other sessions test them) or roll back (after a change, so that the table's content owner
// must be given up), mostly after reading it at their outer level, while two sessions walk the index in
// snapshots.
// Refusals (deadlocks, time-outs) are part of the churn: the transaction is rolled back and the next one
// starts. Every committed insert is there at the end, and nothing else.
TEST_F(ConcurrentSessionsTest, NestedLevelsOfManySessionsKeepTheirLocksApart) {
    Build(u"T");
    // Enough records for an index of several leaves: a snapshot's walk steps from leaf to leaf.
    constexpr int32_t kRecords = 2000;
    Insert(Open(u"T"), 0, kRecords);
    constexpr int kWriters = 4, kReaders = 2, kRounds = 60;
    std::vector<Worker> workers;
    for (int i = 0; i < kWriters + kReaders; ++i) {
        // Two sessions that change the same record can wait for each other across the two kinds of
        // lock (one the record, the other the table): a short time limit ends such waits soon.
        workers.push_back(NewWorker(250));
        ASSERT_EQ(workers.back().Cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    }
    std::mutex committedLock;
    std::set<int32_t> committed;
    std::atomic<int> commits{0}, snapshots{0};
    std::atomic<bool> writing{true};
    std::atomic<int> writersLeft{kWriters};

    auto write = [&](int aWorker) {
        const Worker& w = workers[static_cast<size_t>(aWorker)];
        TkrAbstractTransContext* context = w.Context();
        std::mt19937 random(static_cast<uint32_t>(aWorker) + 1);
        Bytes record;
        for (int round = 0; round < kRounds; ++round) {
            const int32_t key = kRecords + aWorker * 1000 + round;
            // Inserts that read first upgrade their shared link; the others ask for the table exclusively
            // at once and so test every link the table has granted.
            const unsigned kind = random() % 3;
            const bool keepInsert = kind != 0;
            bool ok = context->TransactionStart(false, false) == 0 &&
                      (kind == 2 || ReadFirst(w.Cursor, record) == 0) &&
                      context->TransactionStart(false, false) == 0;
            if (ok) {
                if (keepInsert) {
                    Bytes fresh = Record(w.Cursor, key, u"w");
                    ok = w.Cursor->RecordInsert(krltNoLock, fresh.data()) == 0 &&
                         context->TransactionCommit() == 0;
                } else {
                    // A change the level takes back: the transaction owned the content meanwhile.
                    w.Cursor->Table()->FieldsDescriptor()->SetFieldByIndexAsVariant(
                        record.data(), kFieldName, os::Variant(std::u16string(u"m")));
                    ok = w.Cursor->RecordModify(record.data(), true) == 0 &&
                         context->TransactionRollback() == 0;
                }
            }
            if (ok && context->TransactionCommit() == 0) {
                commits.fetch_add(1);
                if (keepInsert) {
                    std::lock_guard guard(committedLock);
                    committed.insert(key);
                }
            } else {
                RollbackAll(w);
            }
        }
        if (writersLeft.fetch_sub(1) == 1) writing.store(false);
    };
    auto read = [&](int aWorker) {
        const Worker& w = workers[static_cast<size_t>(aWorker)];
        // The walk meets the writers' commits: on a loaded machine a wait can pass the short time limit,
        // a refusal like the writers' own. A walk that reaches the end has seen every record; a reader
        // whose walks were all refused while the writers ran walks again once they are done.
        for (int after = 0; writing.load() || (snapshots.load() == 0 && after < 100); ++after) {
            if (w.Context()->TransactionStart(false, true) != 0) continue;
            std::vector<int32_t> keys;
            Bytes row(static_cast<size_t>(w.Cursor->RecordLength()) + 8);
            uint32_t end = w.Cursor->SetToBegin();
            while (end == 0 && (end = w.Cursor->RecordGetNext(krltNoLock, row.data())) == 0)
                keys.push_back(Field(w.Cursor, row, kFieldK).AsInt32());
            if (end == DBIERR_KR_GENERALTIMEOUT) {
                RollbackAll(w);
                continue;
            }
            EXPECT_EQ(end, DBIERR_EOF);
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
            EXPECT_GE(keys.size(), static_cast<size_t>(kRecords));
            EXPECT_EQ(w.Context()->TransactionCommit(), 0u);
            snapshots.fetch_add(1);
        }
    };
    RunTogether(kWriters + kReaders,
                [&](int aWorker) { aWorker < kWriters ? write(aWorker) : read(aWorker); });

    EXPECT_GT(commits.load(), 0);
    EXPECT_GT(snapshots.load(), 0);
    std::vector<int32_t> expected;
    for (int32_t k = 0; k < kRecords; ++k) expected.push_back(k);
    expected.insert(expected.end(), committed.begin(), committed.end());
    TkrServerTableCursor* check = Open(u"T");
    ASSERT_EQ(check->SwitchToIndex(u"ByK", 0, false), 0u);
    EXPECT_EQ(Keys(check), expected);
    EXPECT_EQ(check->Table()->Locks().ContentOwner(), nullptr);
}

// Eight sessions each read the table and then insert into it, in one transaction, four times, and start
// again at once when the transaction is refused (for at most four seconds). The sessions start with
// TransactionStartWith naming the table when aNameTable. Answers the commits and the refusals.
struct WriterRun {
    int Commits = 0;
    int Refusals = 0;
};

class RetryingWritersTest : public ConcurrentSessionsTest {
  protected:
    static constexpr int kSessions = 8, kCommitsEach = 4, kRecords = 100;

    WriterRun Run(bool aNameTable) {
        Build(u"T");
        Insert(Open(u"T"), 0, kRecords);
        std::vector<Worker> workers;
        for (int i = 0; i < kSessions; ++i) workers.push_back(NewWorker());
        std::atomic<int> commits{0}, refusals{0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        RunTogether(kSessions, [&](int aWorker) {
            const Worker& w = workers[static_cast<size_t>(aWorker)];
            TkrAbstractTransContext* context = w.Context();
            TkrAbstractCursor* const tables[] = {w.Cursor};
            int done = 0;
            while (done < kCommitsEach && std::chrono::steady_clock::now() < deadline) {
                Bytes fresh = Record(w.Cursor, 1000 + aWorker * 100 + done, u"r");
                const uint32_t started = aNameTable ? context->TransactionStartWith(false, false, tables)
                                                    : context->TransactionStart(false, false);
                if (started == 0 && Keys(w.Cursor).size() >= static_cast<size_t>(kRecords) &&
                    w.Cursor->RecordInsert(krltNoLock, fresh.data()) == 0 &&
                    context->TransactionCommit() == 0) {
                    ++done;
                    commits.fetch_add(1);
                } else {
                    refusals.fetch_add(1);
                    RollbackAll(w);
                }
            }
        });
        EXPECT_EQ(RecordCount(Open(u"T")), static_cast<uint32_t>(kRecords + commits.load()));
        return WriterRun{commits.load(), refusals.load()};
    }
};

// Every round, one upgrade waits for the other readers to leave and the others are deadlock victims
// (10255) that come straight back: new readers must queue behind the waiting upgrade instead of passing
// it, or the upgrade waits until its deadline while the victims spin. With the waiting upgrade served,
// the sessions commit one after another.
TEST_F(RetryingWritersTest, RetriedTransactionsMakeProgress) {
    EXPECT_EQ(Run(false).Commits, kSessions * kCommitsEach);
}

// Naming the table at the start takes it exclusively at once, so no transaction holds a shared link
// that another's upgrade would wait for, and none is refused.
TEST_F(RetryingWritersTest, WritersThatNameTheirTablesAreNeverRefused) {
    const WriterRun run = Run(true);
    EXPECT_EQ(run.Commits, kSessions * kCommitsEach);
    EXPECT_EQ(run.Refusals, 0);
}

// One session grows the table with committed batches while another walks its records and reads a named
// stream of it: the walks bound their steps by the file's block counts, which each commit changes.
TEST_F(ConcurrentSessionsTest, ReadersWalkTheTableWhileCommitsGrowIt) {
    Build(u"T");
    Worker writer = NewWorker();
    Worker reader = NewWorker();
    const std::vector<uint8_t> notes(3 * 4096, 'n');
    {
        os::BytesStream content(notes.data(), notes.size());
        ASSERT_EQ(writer.Cursor->TableStreamWrite(u"Notes", content), 0u) << os::Utf16ToUtf8(LastMessage());
    }
    constexpr int kBatches = 30;
    constexpr int kBatchSize = 40;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    RunTogether(2, [&](int aIndex) {
        if (aIndex == 0) {
            for (int b = 0; b < kBatches; ++b) {
                BatchWriter batch = Writer(writer.Cursor);
                for (int k = b * kBatchSize; k < (b + 1) * kBatchSize; ++k)
                    batch.Add(Record(writer.Cursor, k, u"grow"), {});
                auto stream = batch.Stream();
                if (writer.Cursor->RecordInsertBatch(*stream) != 0) failures.fetch_add(1);
            }
            done = true;
            return;
        }
        // Snapshots, which wait for no writer.
        size_t lastCount = 0;
        while (!done.load()) {
            if (reader.Context()->TransactionStart(false, true) != 0) {
                failures.fetch_add(1);
                break;
            }
            const size_t count = Keys(reader.Cursor).size();
            if (count < lastCount || count % kBatchSize != 0) failures.fetch_add(1);
            lastCount = count;
            os::BytesStream read;
            if (reader.Cursor->TableStreamRead(u"Notes", read) != 0 ||
                read.Size() != static_cast<int64_t>(notes.size()))
                failures.fetch_add(1);
            if (reader.Context()->TransactionCommit() != 0) failures.fetch_add(1);
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Keys(reader.Cursor).size(), static_cast<size_t>(kBatches * kBatchSize));
}

// One session commits a new generation into every record, and a new record, transaction after
// transaction, while another reads the table in read runs outside a transaction, in the table's order and
// along an index (a run keeps the index leaf it stands in, and the block of the record read last, from one
// step to the next while they are the images a fetch would hand out). No record the reader reads is older
// than a commit that it knew had ended before the read, and a run along the index meets each key once, in
// order.
TEST_F(ConcurrentSessionsTest, AReadRunNeverReadsPastACommitItKnowsOf) {
    Build(u"T");
    constexpr int32_t kRecords = 300;
    constexpr int kGenerations = 60;
    Insert(Open(u"T"), 0, kRecords);
    Worker writer = NewWorker();
    Worker reader = NewWorker();
    const TkrFieldsDescriptor& fields = *writer.Cursor->Table()->FieldsDescriptor();
    const auto generation = [&](const Bytes& aRecord) {
        // The records start as "r": generation 0.
        const std::string name =
            os::Utf16ToUtf8(fields.GetFieldByIndexAsVariant(aRecord.data(), kFieldName).AsString());
        return name == "r" ? 0 : std::stoi(name);
    };
    int last = 0;
    for (const bool byIndex : {false, true}) {
        SCOPED_TRACE(byIndex ? "along ByK" : "in the table's order");
        if (byIndex) {
            ASSERT_EQ(reader.Cursor->SwitchToIndex(u"ByK", 0, false), 0u);
        }
        const int first = last + 1;
        last += kGenerations;
        std::atomic<int> committed{first - 1};
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::atomic<uint64_t> reads{0};
        RunTogether(2, [&](int aIndex) {
            if (aIndex == 0) {
                Bytes record(static_cast<size_t>(writer.Cursor->RecordLength()) + 8);
                for (int g = first; g <= last; ++g) {
                    bool ok = writer.Context()->TransactionStart(false, false) == 0 &&
                              writer.Cursor->SetToBegin() == 0;
                    const os::Variant name(os::AsciiToUtf16(std::to_string(g)));
                    while (ok && writer.Cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
                        fields.SetFieldByIndexAsVariant(record.data(), kFieldName, name);
                        ok = writer.Cursor->RecordModify(record.data(), true) == 0;
                    }
                    Bytes fresh = Record(writer.Cursor, kRecords + g, name.AsString());
                    ok = ok && writer.Cursor->RecordInsert(krltNoLock, fresh.data()) == 0;
                    if (!ok || writer.Context()->TransactionCommit() != 0) {
                        failures.fetch_add(1);
                        RollbackAll(writer);
                        break;
                    }
                    committed.store(g, std::memory_order_release);
                }
                done.store(true);
                return;
            }
            Bytes record(static_cast<size_t>(reader.Cursor->RecordLength()) + 8);
            while (!done.load() && failures.load() == 0) {
                reader.Cursor->sbcBeginReadRun();
                if (reader.Cursor->SetToBegin() != 0) failures.fetch_add(1);
                int32_t before = -1;
                for (;;) {
                    const int known = committed.load(std::memory_order_acquire);
                    if (reader.Cursor->RecordGetNext(krltNoLock, record.data()) != 0) break;
                    reads.fetch_add(1, std::memory_order_relaxed);
                    if (byIndex && KOf(record.data()) <= before) {
                        ADD_FAILURE() << "key " << KOf(record.data()) << " after " << before;
                        failures.fetch_add(1);
                        break;
                    }
                    before = KOf(record.data());
                    if (generation(record) < known) {
                        ADD_FAILURE() << "generation " << generation(record) << " read after " << known
                                      << " was committed";
                        failures.fetch_add(1);
                        break;
                    }
                }
                reader.Cursor->sbcEndReadRun();
            }
        });
        EXPECT_EQ(failures.load(), 0);
        EXPECT_GT(reads.load(), static_cast<uint64_t>(kRecords));
    }
    Bytes record(static_cast<size_t>(reader.Cursor->RecordLength()) + 8);
    ASSERT_EQ(reader.Cursor->SetToBegin(), 0u);
    uint32_t count = 0;
    for (; reader.Cursor->RecordGetNext(krltNoLock, record.data()) == 0; ++count)
        ASSERT_EQ(generation(record), last);
    EXPECT_EQ(count, static_cast<uint32_t>(kRecords + last));
}

// Fail-safe commits of one table from several sessions at once, through the folder's journal log: a
// commit leaves the table's commit bracket before the log's flush, so the next commits of the table
// append their records meanwhile and share the flush (far fewer flushes than commits); every committed
// record is in the table, also after the engine was stopped and started again.
TEST_F(ConcurrentSessionsTest, FailSafeCommitsOfOneTableShareTheLogFlush) {
    UseCommitJournalLog();
    constexpr int kSessions = 6;
    constexpr int kCommits = 20;
    std::vector<Worker> workers;
    for (int i = 0; i < kSessions; ++i) workers.push_back(NewWorker());
    static std::atomic<int> logFlushes;
    logFlushes = 0;
    const os::FileFaultHook previous = os::SetFileFaultHook(
        [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
            // A flush as slow as a disk's, so that the other sessions commit meanwhile.
            if (aOperation == os::FileOperation::Flush && aPath.extension() == ".n$2") {
                ++logFlushes;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return os::FileFault{};
        });
    std::atomic<int> failures{0};
    RunTogether(kSessions, [&](int aIndex) {
        Worker& w = workers[static_cast<size_t>(aIndex)];
        for (int c = 0; c < kCommits; ++c) {
            Bytes record = Record(w.Cursor, aIndex * 1000 + c, u"c");
            const bool ok = w.Context()->TransactionStart(true, false) == 0 &&
                            w.Cursor->RecordInsert(krltNoLock, record.data()) == 0 &&
                            w.Context()->TransactionCommit() == 0;
            if (!ok) failures.fetch_add(1);
        }
    });
    os::SetFileFaultHook(previous);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(logFlushes.load(), kSessions * kCommits / 2);
    std::vector<int32_t> expected;
    for (int i = 0; i < kSessions; ++i)
        for (int c = 0; c < kCommits; ++c) expected.push_back(i * 1000 + c);
    auto sortedKeys = [](TkrServerTableCursor* aCursor) {
        std::vector<int32_t> keys = Keys(aCursor);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    EXPECT_EQ(sortedKeys(workers.front().Cursor), expected);
    Restart();
    EXPECT_EQ(sortedKeys(Open(u"T", Db, omReadWrite, kTimeout)), expected);
    std::printf("%d commits, %d flushes of the log\n", kSessions * kCommits, logFlushes.load());
}

// A commit hands its table on before it writes its last records to the log, so the next commit of the
// table may build on it and append behind it. When those records then fail to be written, the later
// commit is not reported either (the log retires and the engine is suspended), and after a restart the
// table holds neither change.
TEST_F(ConcurrentSessionsTest, AFailedLogWriteFailsTheCommitThatFollowedOnTheTable) {
    UseCommitJournalLog();
    Worker first = NewWorker();
    Worker second = NewWorker();
    auto insert = [](Worker& aWorker, int32_t aKey) {
        Bytes record = Record(aWorker.Cursor, aKey, u"c");
        uint32_t code = aWorker.Context()->TransactionStart(true, false);
        if (code == 0) code = aWorker.Cursor->RecordInsert(krltNoLock, record.data());
        // A failed commit leaves the suspended engine to the restart, which ends the transaction.
        if (code == 0) code = aWorker.Context()->TransactionCommit();
        return code;
    };
    // The log exists (and is grown ahead) before the fault is armed: the next write is a commit's records.
    ASSERT_EQ(insert(first, 1), 0u);
    static std::thread::id firstThread;
    static std::atomic<bool> armed, firstWriting, overtaken;
    armed = firstWriting = overtaken = false;
    const os::FileFaultHook previous = os::SetFileFaultHook(
        [](os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t, size_t) {
            if (aOperation != os::FileOperation::Write || aPath.extension() != ".n$2") return os::FileFault{};
            if (std::this_thread::get_id() != firstThread) {
                if (firstWriting.load()) overtaken = true;
                return os::FileFault{};
            }
            if (!armed.exchange(false)) return os::FileFault{};
            // The first commit's records wait until the other session has written its own behind them.
            firstWriting = true;
            for (int i = 0; i < 2000 && !overtaken.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Time for the other commit to try a flush.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return os::FileFault{EIO};
        });
    uint32_t secondCode = 0;
    std::thread other([&] {
        while (!firstWriting.load()) std::this_thread::yield();
        secondCode = insert(second, 3);
    });
    firstThread = std::this_thread::get_id();
    armed = true;
    const uint32_t firstCode = insert(first, 2);
    other.join();
    os::SetFileFaultHook(previous);
    EXPECT_TRUE(overtaken.load());
    EXPECT_NE(firstCode, 0u);
    EXPECT_NE(secondCode, 0u);
    EXPECT_TRUE(krFatalException.load());
    // The suspended engine stops (its sessions end without writing anything) and starts again, and the
    // recovery check replays the log.
    Disconnect();
    Engine->SetActive(false);
    krFatalException.store(false);
    Engine->SetActive(true);
    Connect();
    EXPECT_EQ(Keys(Open(u"T", Db, omReadWrite, kTimeout)), std::vector<int32_t>{1});
}

}  // namespace
}  // namespace kr
