// The embedded engine against SQLite 3 on the same work, in one process: a table of (Int32 key,
// ShortString(40) name, Float64 amount, 200-byte BLOB) with a primary index on the key and a secondary
// index on the amount.
//   insert   1,000,000 records (each with its BLOB) in one transaction, committed fail-safe (the summary
//            also gives the rate of the rows without the commit, and the commit's time);
//   read     1,000,000 point reads by primary key, in random order;
//   range    a read of 10 % of the records by a range of the secondary index, again and again for at
//            least a quarter of a second;
//   update   10,000 single-record update transactions, each committed fail-safe;
//   update8  the same number of update transactions from 8 sessions committing at once, each session
//            updating keys of its own.
// Our side runs through the public cursor operations of local engine sessions; SQLite through its C API
// with prepared statements, synchronous=FULL and journal_mode=WAL, a page cache as large as our cache
// budget; our fail-safe commits write a redo journal (the commit journal engine), so that both sides' commits
// are durable. Each side runs in a child process of its own, so that the peak resident memory printed for it
// is its own (also up to the end of the insert step, its transaction and commit). Settings:
//   KR_EMBEDDED_ROWS      another record count (the updates scale with it, at most 10,000);
//   KR_EMBEDDED_UPDATES   another number of update transactions;
//   KR_EMBEDDED_CACHE_MB  another cache budget of both sides in megabytes (512);
//   KR_EMBEDDED_SESSIONS  another number of sessions of the concurrent update step (8);
//   KR_EMBEDDED_AMOUNTS   "random" for amounts in random order of the key; by default the amount grows with
//                         the key, so that SQLite's rows (stored in key order) also lie in amount order;
//   KR_EMBEDDED_TURNS     N > 1 runs the two sides N times in alternating turns (ours, SQLite, ours, ...) and
//                         prints the median of each figure, and the median of the turns' own ratios, which
//                         a loaded machine moves less than the ratio of the medians.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_session.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace {

using namespace kr;
using namespace kr::bench;

// KR_EMBEDDED_CACHE_MB sets another cache budget (both sides), 512 MB by default.
const int64_t kCacheMB = [] {
    const char* text = std::getenv("KR_EMBEDDED_CACHE_MB");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? static_cast<int64_t>(value) : int64_t{512};
}();
constexpr uint32_t kBlobSize = 200;
constexpr const char16_t* kTable = u"Bench";

uint32_t Rows() {
    static const uint32_t rows = [] {
        const char* text = std::getenv("KR_EMBEDDED_ROWS");
        const long value = text != nullptr ? std::atol(text) : 0;
        return value > 0 ? static_cast<uint32_t>(value) : 1000000u;
    }();
    return rows;
}
// KR_EMBEDDED_UPDATES sets another number of update transactions (at most the record count).
uint32_t Updates() {
    const char* text = std::getenv("KR_EMBEDDED_UPDATES");
    const long value = text != nullptr ? std::atol(text) : -1;
    return std::min<uint32_t>(value >= 0 ? static_cast<uint32_t>(value) : 10000u, Rows());
}

uint32_t Sessions() {
    const char* text = std::getenv("KR_EMBEDDED_SESSIONS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? static_cast<uint32_t>(value) : 8u;
}
uint32_t Turns() {
    const char* text = std::getenv("KR_EMBEDDED_TURNS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 1 ? static_cast<uint32_t>(value) : 1u;
}
bool RandomAmounts() {
    const char* text = std::getenv("KR_EMBEDDED_AMOUNTS");
    return text != nullptr && std::string(text) == "random";
}

// The same keys, names, amounts, BLOB bytes, read order and updates for both engines.
struct Workload {
    std::vector<int32_t> insertOrder;  // keys 0 .. rows-1 shuffled
    std::vector<int32_t> readOrder;
    std::vector<int32_t> updateKeys;
    std::vector<uint8_t> blob;
    std::vector<int32_t> amountRank;     // the rank of each key's amount; the key itself when correlated
    double rangeLow = 0, rangeHigh = 0;  // amounts of 10 % of the records
    uint32_t rangeCount = 0;

    Workload() {
        const uint32_t rows = Rows();
        std::mt19937 random(2026);
        insertOrder.resize(rows);
        std::iota(insertOrder.begin(), insertOrder.end(), 0);
        std::shuffle(insertOrder.begin(), insertOrder.end(), random);
        readOrder = insertOrder;
        std::shuffle(readOrder.begin(), readOrder.end(), random);
        updateKeys.assign(readOrder.begin(), readOrder.begin() + Updates());
        blob.resize(kBlobSize);
        for (uint32_t i = 0; i < kBlobSize; ++i) blob[i] = static_cast<uint8_t>(i * 7 + 3);
        amountRank.resize(rows);
        std::iota(amountRank.begin(), amountRank.end(), 0);
        if (RandomAmounts()) std::shuffle(amountRank.begin(), amountRank.end(), random);
        const int32_t first = static_cast<int32_t>(rows / 3);
        rangeCount = std::max<uint32_t>(1, rows / 10);
        rangeLow = AmountOfRank(first);
        rangeHigh = AmountOfRank(first + static_cast<int32_t>(rangeCount) - 1);
    }
    // Distinct, so that a range of amounts holds a known number of records.
    static double AmountOfRank(int32_t aRank) { return aRank * 1.25 + 0.5; }
    double Amount(int32_t aKey) const { return AmountOfRank(amountRank[static_cast<size_t>(aKey)]); }
    static std::string Name(int32_t aKey, int aVersion = 0) {
        char text[48];
        std::snprintf(text, sizeof text, "customer %09d rev %d", aKey, aVersion);
        return text;
    }
};

const Workload& Work() {
    static const Workload work;
    return work;
}

void Fail(const char* aStep, uint32_t aCode) {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    std::fprintf(stderr, "ours: %s failed with %u %s\n", aStep, aCode, os::Utf16ToUtf8(text).c_str());
    std::abort();
}
void Ok(uint32_t aCode, const char* aStep) {
    if (aCode != 0) Fail(aStep, aCode);
}

// --- Ours ---

struct OurSide {
    TempFolder folder{"kr_embedded_bench"};
    TkrComponentOwned<TkrServerEngine> engine;
    TkrAbstractSession* session = nullptr;
    TkrServerDatabase* database = nullptr;
    TkrAbstractCursor* cursor = nullptr;
    const TkrFieldsDescriptor* fields = nullptr;
    std::vector<uint8_t> record;
    std::vector<uint8_t> nameField;
    bool filledOnce = false;

    OurSide() {
        engine = krNewComponent<TkrServerEngine>();
        engine->SetMaxRAM(static_cast<int32_t>(kCacheMB));
        // Fail-safe commits write a redo journal first, as SQLite's WAL does.
        engine->SetJournalEngineClass(u"Tkr1xCommitJournalEngine");
        engine->SetActive(true);
        Ok(engine->SessionOpen(session, u"bench", u"", u"", 600000), "session");
        TkrAbstractDatabase* db = nullptr;
        Ok(session->DatabaseOpen(db, u"Path", os::Utf8ToUtf16(folder.Path().string()), nullptr, omReadWrite,
                                 smShared, 600000),
           "database");
        database = static_cast<TkrServerDatabase*>(db);
        TkrDataDictionary dictionary;
        TkrFieldsDescriptor& f = dictionary.FieldsDescriptor();
        f.AddField(u"Key", u"", krtInt32, 0, 0, true);
        f.AddField(u"Name", u"", krtShortString, 40, 0, false);
        f.AddField(u"Amount", u"", krtDouble, 0, 0, false);
        f.AddField(u"Data", u"", krtBlob, 0, 0, false);
        TkrMainIndicesDescriptor& indices = *dictionary.IndicesDescriptor();
        TkrIndexDescriptor& primary = indices.AddIndex(u"ByKey", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(primary.KeyDescriptor()).Add(u"Key");
        TkrIndexDescriptor& secondary = indices.AddIndex(u"ByAmount", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(secondary.KeyDescriptor()).Add(u"Amount");
        Ok(database->TableBuild(false, kTable, {}, &dictionary, tsPersistent, false), "build");
        Ok(database->CursorOpen(cursor, kTable, {}, omReadWrite, smShared, 600000, false), "open");
        fields = &cursor->acGetTableDescriptor()->FieldsDescriptor();
        record.resize(static_cast<size_t>(fields->RecordLength()) + 8);
    }
    ~OurSide() {
        if (cursor != nullptr) cursor->Free();
        if (session != nullptr) session->Free();
        engine->SetActive(false);
    }
    TkrBaseTransContext* Trans() const { return database->TransContext(); }

    // The record in the buffer's own form, as a client that holds native values writes it (SQLite binds
    // native values too): the integer and the float little-endian, the name as a length byte and its
    // ASCII characters. The first record is checked against the same record written through variants.
    void Fill(int32_t aKey, int aVersion) {
        const std::string name = Workload::Name(aKey, aVersion);
        const double amount = Work().Amount(aKey);
        nameField.assign(static_cast<size_t>(fields->FieldDescriptor(1).Length()), 0);
        nameField[0] = static_cast<uint8_t>(name.size());
        std::memcpy(nameField.data() + 1, name.data(), name.size());
        fields->InitRecord(record.data());
        fields->SetRecordField(0, record.data(), &aKey);
        fields->SetRecordField(1, record.data(), nameField.data());
        fields->SetRecordField(2, record.data(), &amount);
        if (!filledOnce) {
            filledOnce = true;
            std::vector<uint8_t> expected(record.size());
            fields->InitRecord(expected.data());
            fields->SetFieldByIndexAsVariant(expected.data(), 0, os::Variant(aKey));
            fields->SetFieldByIndexAsVariant(expected.data(), 1, os::Variant(os::Utf8ToUtf16(name)));
            fields->SetFieldByIndexAsVariant(expected.data(), 2, os::Variant(amount));
            if (expected != record) {
                std::fprintf(stderr, "ours: the native record differs from the variant one\n");
                std::abort();
            }
        }
    }
    void KeyRecord(int32_t aKey) {
        fields->InitRecord(record.data());
        fields->SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aKey));
    }

    // Answers the seconds of the commit.
    double Insert() {
        Ok(Trans()->TransactionStart(true, false), "start");
        for (int32_t key : Work().insertOrder) {
            Fill(key, 0);
            int64_t blobNr = 0;
            Ok(cursor->BlobCreateWithData(3, kBlobSize, Work().blob.data(), blobNr), "blob create");
            fields->SetRecordField(3, record.data(), &blobNr);
            Ok(cursor->RecordInsert(krltNoLock, record.data()), "insert");
        }
        return Seconds([&] { Ok(Trans()->TransactionCommit(), "commit"); });
    }
    uint64_t Read() {
        Ok(cursor->SwitchToIndex(u"ByKey", 0, false), "switch");
        std::vector<uint8_t> key(record.size());
        uint64_t sum = 0;
        for (int32_t k : Work().readOrder) {
            KeyRecord(k);
            std::memcpy(key.data(), record.data(), record.size());
            Ok(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), "read");
            sum += static_cast<uint64_t>(record[0]);
        }
        return sum;
    }
    uint32_t Range() {
        Ok(cursor->SwitchToIndex(u"ByAmount", 0, false), "switch");
        std::vector<uint8_t> low(record.size()), high(record.size());
        fields->InitRecord(low.data());
        fields->InitRecord(high.data());
        fields->SetFieldByIndexAsVariant(low.data(), 2, os::Variant(Work().rangeLow));
        fields->SetFieldByIndexAsVariant(high.data(), 2, os::Variant(Work().rangeHigh));
        Ok(cursor->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), "range");
        uint32_t count = 0;
        uint32_t code;
        while ((code = cursor->RecordGetNext(krltNoLock, record.data())) == 0) ++count;
        if (code != DBIERR_EOF) Fail("range read", code);
        Ok(cursor->RangeReset(), "range reset");
        return count;
    }
    void Update() {
        Ok(cursor->SwitchToIndex(u"ByKey", 0, false), "switch");
        std::vector<uint8_t> key(record.size());
        for (int32_t k : Work().updateKeys) {
            Ok(Trans()->TransactionStart(true, false), "start");
            KeyRecord(k);
            std::memcpy(key.data(), record.data(), record.size());
            Ok(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), "find");
            fields->SetFieldByIndexAsVariant(record.data(), 1,
                                             os::Variant(os::Utf8ToUtf16(Workload::Name(k, 1))));
            Ok(cursor->RecordModify(record.data(), true), "modify");
            Ok(Trans()->TransactionCommit(), "commit");
        }
    }

    // One more session on the same folder and table, for the concurrent updates.
    struct Session {
        TkrAbstractSession* session = nullptr;
        TkrServerDatabase* database = nullptr;
        TkrAbstractCursor* cursor = nullptr;
        ~Session() {
            if (cursor != nullptr) cursor->Free();
            if (session != nullptr) session->Free();
        }
    };
    // Prepares the sessions outside the timed part; aRun then times the updates.
    template <class Timer>
    void UpdateConcurrently(Timer&& aTime) {
        const uint32_t count = Sessions();
        std::vector<std::unique_ptr<Session>> sessions;
        for (uint32_t i = 0; i < count; ++i) {
            auto s = std::make_unique<Session>();
            Ok(engine->SessionOpen(s->session, u"bench" + os::Utf8ToUtf16(std::to_string(i)), u"", u"",
                                   600000),
               "session");
            TkrAbstractDatabase* db = nullptr;
            Ok(s->session->DatabaseOpen(db, u"Path", os::Utf8ToUtf16(folder.Path().string()), nullptr,
                                        omReadWrite, smShared, 600000),
               "database");
            s->database = static_cast<TkrServerDatabase*>(db);
            Ok(s->database->CursorOpen(s->cursor, kTable, {}, omReadWrite, smShared, 600000, false), "open");
            Ok(s->cursor->SwitchToIndex(u"ByKey", 0, false), "switch");
            sessions.push_back(std::move(s));
        }
        const std::vector<int32_t>& keys = Work().updateKeys;
        std::atomic<uint64_t> deadlocks{0};
        aTime([&] {
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < count; ++t)
                threads.emplace_back([&, t] {
                    krSetThreadDeadline(0, true);
                    Session& s = *sessions[t];
                    std::vector<uint8_t> row(record.size()), key(record.size());
                    TkrBaseTransContext* trans = s.database->TransContext();
                    TkrAbstractCursor* const tables[] = {s.cursor};
                    for (size_t i = t; i < keys.size();) {
                        const int32_t k = keys[i];
                        // The table is taken for writing at the start, as SQLite's BEGIN IMMEDIATE takes
                        // its write lock: no session meets an upgrade deadlock.
                        Ok(trans->TransactionStartWith(true, false, tables), "start");
                        fields->InitRecord(row.data());
                        fields->SetFieldByIndexAsVariant(row.data(), 0, os::Variant(k));
                        key = row;
                        Ok(s.cursor->RecordGetForKey(1, 0, false, key.data(), row.data(), true, true),
                           "find");
                        fields->SetFieldByIndexAsVariant(row.data(), 1,
                                                         os::Variant(os::Utf8ToUtf16(Workload::Name(k, 2))));
                        uint32_t code = s.cursor->RecordModify(row.data(), true);
                        if (code == 0) code = trans->TransactionCommit();
                        if (code == DBIERR_DEADLOCK) {
                            // Another session holds what this one needs: roll back and try again, as a
                            // client does.
                            Ok(trans->TransactionRollback(), "rollback");
                            deadlocks.fetch_add(1, std::memory_order_relaxed);
                            continue;
                        }
                        Ok(code, "modify");
                        i += count;
                    }
                });
            for (auto& thread : threads) thread.join();
        });
        if (deadlocks != 0)
            std::fprintf(stderr, "ours: %llu concurrent updates met a deadlock and were tried again\n",
                         static_cast<unsigned long long>(deadlocks.load()));
    }
};

// --- SQLite ---

struct SQLiteSide {
    TempFolder folder{"kr_embedded_bench_sqlite"};
    sqlite3* db = nullptr;

    SQLiteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024)).c_str());
        Exec(db,
             "CREATE TABLE bench(key INTEGER PRIMARY KEY, name TEXT, amount REAL, data BLOB);"
             "CREATE INDEX by_amount ON bench(amount)");
    }
    ~SQLiteSide() { sqlite3_close(db); }

    // Answers the seconds of the commit.
    double Insert() {
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO bench VALUES(?1, ?2, ?3, ?4)");
        Exec(db, "BEGIN");
        for (int32_t key : Work().insertOrder) {
            const std::string name = Workload::Name(key);
            sqlite3_bind_int(insert, 1, key);
            sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, Work().Amount(key));
            sqlite3_bind_blob(insert, 4, Work().blob.data(), kBlobSize, SQLITE_STATIC);
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        const double commit = Seconds([&] { Exec(db, "COMMIT"); });
        sqlite3_finalize(insert);
        return commit;
    }
    uint64_t Read() {
        sqlite3_stmt* select = Prepare(db, "SELECT key, name, amount FROM bench WHERE key = ?1");
        uint64_t sum = 0;
        for (int32_t k : Work().readOrder) {
            sqlite3_bind_int(select, 1, k);
            if (sqlite3_step(select) != SQLITE_ROW) std::abort();
            sum += static_cast<uint64_t>(sqlite3_column_int(select, 0) & 0xFF);
            sqlite3_reset(select);
        }
        sqlite3_finalize(select);
        return sum;
    }
    uint32_t Range() {
        sqlite3_stmt* select =
            Prepare(db, "SELECT key, name, amount FROM bench WHERE amount BETWEEN ?1 AND ?2 ORDER BY amount");
        sqlite3_bind_double(select, 1, Work().rangeLow);
        sqlite3_bind_double(select, 2, Work().rangeHigh);
        uint32_t count = 0;
        while (sqlite3_step(select) == SQLITE_ROW) ++count;
        sqlite3_finalize(select);
        return count;
    }
    void Update() {
        sqlite3_stmt* update = Prepare(db, "UPDATE bench SET name = ?2 WHERE key = ?1");
        for (int32_t k : Work().updateKeys) {
            const std::string name = Workload::Name(k, 1);
            Exec(db, "BEGIN");
            sqlite3_bind_int(update, 1, k);
            sqlite3_bind_text(update, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            Check(sqlite3_step(update), db);
            if (sqlite3_changes(db) != 1) std::abort();
            sqlite3_reset(update);
            Exec(db, "COMMIT");
        }
        sqlite3_finalize(update);
    }
    // One connection per session, each updating keys of its own; a writer waits for the others.
    template <class Timer>
    void UpdateConcurrently(Timer&& aTime) {
        const uint32_t count = Sessions();
        std::vector<sqlite3*> connections(count);
        for (auto& connection : connections) {
            Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &connection), connection);
            sqlite3_busy_timeout(connection, 600000);
            Exec(connection, "PRAGMA synchronous=FULL");
            Exec(connection, ("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024 / count)).c_str());
        }
        const std::vector<int32_t>& keys = Work().updateKeys;
        aTime([&] {
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < count; ++t)
                threads.emplace_back([&, t] {
                    sqlite3* connection = connections[t];
                    sqlite3_stmt* update = Prepare(connection, "UPDATE bench SET name = ?2 WHERE key = ?1");
                    for (size_t i = t; i < keys.size(); i += count) {
                        const int32_t k = keys[i];
                        const std::string name = Workload::Name(k, 2);
                        Exec(connection, "BEGIN IMMEDIATE");
                        sqlite3_bind_int(update, 1, k);
                        sqlite3_bind_text(update, 2, name.c_str(), static_cast<int>(name.size()),
                                          SQLITE_TRANSIENT);
                        Check(sqlite3_step(update), connection);
                        if (sqlite3_changes(connection) != 1) std::abort();
                        sqlite3_reset(update);
                        Exec(connection, "COMMIT");
                    }
                    sqlite3_finalize(update);
                });
            for (auto& thread : threads) thread.join();
        });
        for (auto* connection : connections) sqlite3_close(connection);
    }
};

constexpr const char* kSteps[] = {"insert", "read", "range", "update", "update8"};
constexpr size_t kStepCount = std::size(kSteps);

// What a side's child process hands back: the rate of each step and its peak resident memory.
struct SideFigures {
    double rates[kStepCount] = {};
    double insertCommitSeconds = 0;  // of the insert step's time
    double insertRowsRate = 0;       // the insert step's rate without its commit
    long peakKB = 0;
    long insertPeakKB = 0;  // the peak up to the end of the insert step (its transaction and commit)
    uint32_t rangePasses = 0;
};

// The least time of the range step (see RunSteps).
constexpr double kRangeSeconds = 0.25;

long PeakKB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs the steps on a fresh Side in the same order for both sides, in the calling (child) process.
template <class Side>
SideFigures RunSteps(const char* aSide) {
    const Workload& work = Work();
    SideFigures figures;
    {
        Side side;
        const double rows = work.insertOrder.size();
        const double insertSeconds = Seconds([&] { figures.insertCommitSeconds = side.Insert(); });
        figures.rates[0] = rows / insertSeconds;
        if (insertSeconds > figures.insertCommitSeconds)
            figures.insertRowsRate = rows / (insertSeconds - figures.insertCommitSeconds);
        figures.insertPeakKB = PeakKB();
        uint64_t sum = 0;
        figures.rates[1] = rows / Seconds([&] { sum = side.Read(); });
        benchmark::DoNotOptimize(sum);
        // One pass over 10 % of 200,000 records takes a few milliseconds, within the noise of a loaded
        // machine: the same range is read again until the step has run for a quarter of a second.
        uint32_t passes = 0;
        double rangeSeconds = 0;
        do {
            uint32_t count = 0;
            rangeSeconds += Seconds([&] { count = side.Range(); });
            ++passes;
            if (count != work.rangeCount) {
                std::fprintf(stderr, "%s: range read %u records, expected %u\n", aSide, count,
                             work.rangeCount);
                std::abort();
            }
        } while (rangeSeconds < kRangeSeconds);
        figures.rates[2] = static_cast<double>(work.rangeCount) * passes / rangeSeconds;
        figures.rangePasses = passes;
        figures.rates[3] = work.updateKeys.size() / Seconds([&] { side.Update(); });
        side.UpdateConcurrently(
            [&](auto&& aWork) { figures.rates[4] = work.updateKeys.size() / Seconds(aWork); });
    }
    figures.peakKB = PeakKB();
    return figures;
}

// The side a child process runs and the pipe it sends its figures on, as "ours 5" or "sqlite 5".
constexpr const char* kChildSetting = "KR_EMBEDDED_CHILD";

// The steps of one side in a child process of its own (nothing of the workload or the engines is made
// in the parent), so that the peak resident memory is that side's alone. The child runs this program
// afresh rather than going on from the fork: a forked copy of a process has none of its threads, so its
// heap would run without the cleanup rounds that every process of ours has.
template <class Side>
SideFigures RunInChild(const char* aSide) {
    int channel[2];
    if (::pipe(channel) != 0) std::abort();
    std::fflush(nullptr);
    // Set here, not in the child: between a fork and the exec only calls safe in a signal handler are.
    const std::string setting = std::string(aSide) + " " + std::to_string(channel[1]);
    ::setenv(kChildSetting, setting.c_str(), 1);
    char program[] = "embedded_bench";
    char* const arguments[] = {program, nullptr};
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        ::close(channel[0]);
        ::execv("/proc/self/exe", arguments);
        ::_exit(127);
    }
    ::unsetenv(kChildSetting);
    ::close(channel[1]);
    SideFigures figures;
    const bool received = ::read(channel[0], &figures, sizeof figures) == sizeof figures;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: the side's process failed\n", aSide);
        std::abort();
    }
    return figures;
}

// In a child started by RunInChild: runs its side's steps and sends the figures. False in the parent.
bool RunAsChild() {
    const char* setting = std::getenv(kChildSetting);
    if (setting == nullptr) return false;
    char side[16] = {};
    int channel = -1;
    if (std::sscanf(setting, "%15s %d", side, &channel) != 2 || channel < 0) {
        std::fprintf(stderr, "%s: malformed setting \"%s\"\n", kChildSetting, setting);
        ::_exit(2);
    }
    // The exec of /proc/self/exe names the process "exe": it takes the program's name back, for ps and top.
    ::prctl(PR_SET_NAME, "embedded_bench");
    const std::string name = side;
    SideFigures figures;
    if (name == "ours")
        figures = RunSteps<OurSide>("ours");
    else if (name == "sqlite")
        figures = RunSteps<SQLiteSide>("sqlite");
    else
        ::_exit(2);
    const bool sent = ::write(channel, &figures, sizeof figures) == sizeof figures;
    std::fflush(nullptr);
    ::_exit(sent ? 0 : 1);
}

void KeepFigures(benchmark::State& aState, const char* aSide, const SideFigures& aFigures) {
    for (size_t i = 0; i < kStepCount; ++i)
        ReportRate(aState, std::string(kSteps[i]) + " " + aSide, aFigures.rates[i], 1.0, kSteps[i]);
    Rates()[std::string("peak MB ") + aSide] = aFigures.peakKB / 1024.0;
    Rates()[std::string("insert peak MB ") + aSide] = aFigures.insertPeakKB / 1024.0;
    Rates()[std::string("insert rows ") + aSide] = aFigures.insertRowsRate;
    Rates()[std::string("insert commit ms ") + aSide] = aFigures.insertCommitSeconds * 1000;
    Rates()[std::string("range passes ") + aSide] = aFigures.rangePasses;
    aState.counters["peak MB"] = aFigures.peakKB / 1024.0;
}

template <class Side>
void RunSide(benchmark::State& aState, const char* aSide) {
    for (auto _ : aState) KeepFigures(aState, aSide, RunInChild<Side>(aSide));
}

// KR_EMBEDDED_TURNS: both sides in alternating turns; each figure is the median of its turns.
void BM_Turns(benchmark::State& aState) {
    for (auto _ : aState) {
        std::vector<SideFigures> ours, sqlite;
        for (uint32_t turn = 0; turn < Turns(); ++turn) {
            ours.push_back(RunInChild<OurSide>("ours"));
            sqlite.push_back(RunInChild<SQLiteSide>("sqlite"));
        }
        const auto median = [](const std::vector<SideFigures>& aTurns, auto aField) {
            std::vector<double> values;
            for (const SideFigures& figures : aTurns) values.push_back(static_cast<double>(aField(figures)));
            return Median(std::move(values));
        };
        for (auto* side : {&ours, &sqlite}) {
            SideFigures m;
            for (size_t i = 0; i < kStepCount; ++i)
                m.rates[i] = median(*side, [i](const SideFigures& f) { return f.rates[i]; });
            m.insertCommitSeconds = median(*side, [](const SideFigures& f) { return f.insertCommitSeconds; });
            m.insertRowsRate = median(*side, [](const SideFigures& f) { return f.insertRowsRate; });
            m.rangePasses =
                static_cast<uint32_t>(median(*side, [](const SideFigures& f) { return f.rangePasses; }));
            m.peakKB = static_cast<long>(median(*side, [](const SideFigures& f) { return f.peakKB; }));
            m.insertPeakKB =
                static_cast<long>(median(*side, [](const SideFigures& f) { return f.insertPeakKB; }));
            KeepFigures(aState, side == &ours ? "ours" : "sqlite", m);
        }
        for (size_t i = 0; i < kStepCount; ++i) {
            std::vector<double> ratios;
            for (size_t t = 0; t < ours.size(); ++t)
                ratios.push_back(sqlite[t].rates[i] > 0 ? ours[t].rates[i] / sqlite[t].rates[i] : 0.0);
            Rates()[std::string("turn ratio ") + kSteps[i]] = Median(std::move(ratios));
        }
    }
}

void BM_Ours(benchmark::State& aState) { RunSide<OurSide>(aState, "ours"); }
void BM_SQLite(benchmark::State& aState) { RunSide<SQLiteSide>(aState, "sqlite"); }

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    if (RunAsChild()) return 0;
    if (Turns() > 1) {
        benchmark::RegisterBenchmark("BM_Turns", BM_Turns)->Iterations(1)->Unit(benchmark::kMillisecond);
    } else {
        benchmark::RegisterBenchmark("BM_Ours", BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_SQLite", BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    return RunBenchmarks(argc, argv, [] {
        std::printf("\n%u rows, amounts %s, %u sessions in update8\n", Rows(),
                    RandomAmounts() ? "random" : "correlated with the key", Sessions());
        std::printf("%-8s %16s %16s %10s\n", "step", "ours ops/s", "sqlite ops/s", "ours/sqlite");
        for (const char* step : kSteps) {
            const double ours = Rates()[std::string(step) + " ours"];
            const double sqlite = Rates()[std::string(step) + " sqlite"];
            std::printf("%-8s %16.0f %16.0f %10.2f\n", step, ours, sqlite, sqlite > 0 ? ours / sqlite : 0.0);
        }
        std::printf("%-8s %16.0f %16.0f   (peak resident MB of each side's process)\n", "memory",
                    Rates()["peak MB ours"], Rates()["peak MB sqlite"]);
        std::printf("%-8s %16.0f %16.0f   (the same up to the end of the insert step)\n", "memory",
                    Rates()["insert peak MB ours"], Rates()["insert peak MB sqlite"]);
        const double oursRows = Rates()["insert rows ours"];
        const double sqliteRows = Rates()["insert rows sqlite"];
        std::printf("%-8s %16.0f %16.0f %10.2f (the insert step without its commit)\n", "rows", oursRows,
                    sqliteRows, sqliteRows > 0 ? oursRows / sqliteRows : 0.0);
        std::printf("%-8s %16.0f %16.0f   (ms of the insert step's durable commit)\n", "commit",
                    Rates()["insert commit ms ours"], Rates()["insert commit ms sqlite"]);
        std::printf("%-8s %16.0f %16.0f   (passes of the range step)\n", "passes",
                    Rates()["range passes ours"], Rates()["range passes sqlite"]);
        if (Turns() > 1) {
            std::printf("medians of %u alternating turns; the median of the turns' own ratios:\n", Turns());
            for (const char* step : kSteps)
                std::printf("%-8s %44.2f\n", step, Rates()[std::string("turn ratio ") + step]);
        }
    });
}
