// Tests of nested transaction levels through the cursors of a local engine: what a rolled-back level
// changed is gone, also what levels inside it committed into it, and sessions that insert and delete in
// overlapping key ranges with levels committed and rolled back at random leave tables whose every index,
// record count and reopened files agree with the operations that were committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "engine/server/server_table_cursor.h"
#include "engine/storage/record_engine.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace kr::test_local;

// Fields: the key K, a value V that repeats, W derived from K: K modulo kDerived, and a BLOB. Indexes in
// this order: ByK unique, ByV with duplicates, ByW unique; keys from kDerived on share W with a smaller
// key, so such an insert is refused by the last index after the record and the other keys went in.
constexpr int32_t kK = 0, kV = 1, kW = 2, kB = 3;
constexpr int32_t kKeys = 160;
constexpr int32_t kDerived = 128;

int32_t Derived(int32_t aK) { return aK % kDerived; }

// A session of its own with a database and a cursor on the table.
struct Client {
    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Db = nullptr;
    TkrServerTableCursor* Cursor = nullptr;
    std::vector<uint8_t> Buffer;

    TkrBaseTransContext* Trans() const { return Db->TransContext(); }
    const TkrFieldsDescriptor& Fields() const { return *Cursor->Table()->FieldsDescriptor(); }
    uint8_t* Record(int32_t aK, int32_t aV) {
        const TkrFieldsDescriptor& fields = Fields();
        fields.InitRecord(Buffer.data());
        fields.SetFieldByIndexAsVariant(Buffer.data(), kK, os::Variant(aK));
        fields.SetFieldByIndexAsVariant(Buffer.data(), kV, os::Variant(aV));
        fields.SetFieldByIndexAsVariant(Buffer.data(), kW, os::Variant(Derived(aK)));
        return Buffer.data();
    }
    int32_t Field(int32_t aField) const {
        return Fields().GetFieldByIndexAsVariant(Buffer.data(), aField).AsInt32();
    }
    uint32_t Insert(int32_t aK, int32_t aV) { return Cursor->RecordInsert(krltNoLock, Record(aK, aV)); }
    // Inserts a record whose BLOB holds aText.
    uint32_t InsertWithBlob(int32_t aK, int32_t aV, const std::string& aText) {
        int64_t blobNr = 0;
        if (const uint32_t code = Cursor->BlobCreate(kB, blobNr)) return code;
        if (const uint32_t code =
                Cursor->BlobWrite(kB, blobNr, 0, static_cast<uint32_t>(aText.size()), aText.data()))
            return code;
        uint8_t* record = Record(aK, aV);
        Fields().SetRecordField(kB, record, &blobNr);
        return Cursor->RecordInsert(krltNoLock, record);
    }
    // The BLOB of the record with key aK.
    std::string Blob(int32_t aK) {
        EXPECT_EQ(Cursor->SwitchToIndex(u"ByK", 0, false), 0u);
        std::vector<uint8_t> key(Buffer.size());
        std::copy_n(Record(aK, 0), key.size(), key.begin());
        EXPECT_EQ(Cursor->RecordGetForKey(1, 0, false, key.data(), Buffer.data(), true, true), 0u);
        bool isNull = true;
        int64_t blobNr = 0;
        Fields().GetRecordField(kB, Buffer.data(), isNull, &blobNr);
        if (isNull) return {};
        TkrMemoryStream stream;
        EXPECT_EQ(Cursor->BlobRead(kB, blobNr, 0, 0xFFFFFFFFu, stream, false), 0u);
        return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    }
    uint32_t Delete(int32_t aK) {
        if (const uint32_t code = Cursor->SwitchToIndex(u"ByK", 0, false)) return code;
        std::vector<uint8_t> key(Buffer.size());
        std::copy_n(Record(aK, 0), key.size(), key.begin());
        if (const uint32_t code = Cursor->RecordGetForKey(1, 0, false, key.data(), Buffer.data(), true, true))
            return code;
        return Cursor->RecordDelete(Buffer.data());
    }
};

// A lock the engine refused (a deadlock among them): the transaction is given up, as a client would.
bool LockRefused(uint32_t aCode) {
    return ErrCat(static_cast<uint16_t>(aCode)) == ERRCAT_LOCKCONFLICT && aCode != DBIERR_NOACTIVETRAN;
}

// The committed state: K -> V.
using Model = std::map<int32_t, int32_t>;

class NestedLevelsTest : public EngineFixture {
  protected:
    NestedLevelsTest() { Start(); }
    ~NestedLevelsTest() override { CloseClients(); }

    void BuildTable() {
        TkrDataDictionary dictionary;
        TkrFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        fields.AddField(u"K", u"", krtInt32, 0, 0, true);
        fields.AddField(u"V", u"", krtInt32, 0, 0, false);
        fields.AddField(u"W", u"", krtInt32, 0, 0, false);
        fields.AddField(u"B", u"", krtBlob, 0, 0, false);
        auto addIndex = [&](std::u16string_view aName, std::u16string_view aField, TkrIndexDups aDups) {
            TkrIndexDescriptor& index = dictionary.IndicesDescriptor()->AddIndex(aName, 0, aDups, u"");
            static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(aField);
        };
        addIndex(u"ByK", u"K", idNone);
        addIndex(u"ByV", u"V", idAll);
        addIndex(u"ByW", u"W", idNone);
        Client& client = NewClient();
        ASSERT_EQ(client.Db->TableBuild(false, u"T", {}, &dictionary, tsPersistent, false), 0u);
        OpenCursor(client);
    }
    // aTimeout (ms) bounds the client's waits for locks.
    Client& NewClient(uint32_t aTimeout = 5000) {
        Clients.emplace_back(std::make_unique<Client>());
        Client& client = *Clients.back();
        EXPECT_EQ(Engine->SessionOpen(client.Session, u"u", u"", u"", aTimeout), 0u);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(client.Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite,
                                               smShared, aTimeout),
                  0u);
        client.Db = static_cast<TkrServerDatabase*>(database);
        return client;
    }
    void OpenCursor(Client& aClient, uint32_t aTimeout = 5000) {
        TkrAbstractCursor* cursor = nullptr;
        ASSERT_EQ(aClient.Db->CursorOpen(cursor, u"T", {}, omReadWrite, smShared, aTimeout, false), 0u);
        aClient.Cursor = dynamic_cast<TkrServerTableCursor*>(cursor);
        ASSERT_NE(aClient.Cursor, nullptr);
        aClient.Buffer.assign(static_cast<size_t>(aClient.Fields().RecordLength()) + 8, 0);
    }
    Client& NewClientOnTable(uint32_t aTimeout = 5000) {
        Client& client = NewClient(aTimeout);
        OpenCursor(client, aTimeout);
        return client;
    }
    void CloseClients() {
        for (auto& client : Clients) client->Session->Free();
        Clients.clear();
    }
    // The engine stops and a new one reads the table from its files.
    void Reopen() {
        CloseClients();
        Engine.reset();
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetMaxRAM(64);
        Start();
    }

    // Walks every index of the table from its first key and checks what it reads against aModel: the same
    // records, in the index's order, each index holding every record once; the record count is the number
    // of records read.
    void ExpectTableHolds(const Model& aModel) {
        Client& client = NewClientOnTable();
        std::vector<std::pair<int32_t, int32_t>> expected(aModel.begin(), aModel.end());
        for (const char16_t* index : {u"ByK", u"ByV", u"ByW"}) {
            SCOPED_TRACE(std::string(index, index + 3).c_str());
            ASSERT_EQ(client.Cursor->SwitchToIndex(index, 0, false), 0u);
            ASSERT_EQ(client.Cursor->SetToBegin(), 0u);
            std::vector<std::pair<int32_t, int32_t>> read;
            int32_t previous = -1;
            uint32_t code = 0;
            while ((code = client.Cursor->RecordGetNext(krltNoLock, client.Buffer.data())) == 0) {
                const int32_t k = client.Field(kK), v = client.Field(kV), w = client.Field(kW);
                EXPECT_EQ(w, Derived(k)) << "K " << k;
                const int32_t order = index[2] == u'K' ? k : index[2] == u'V' ? v : w;
                EXPECT_LE(previous, order) << "K " << k;
                if (index[2] == u'W') {
                    EXPECT_NE(previous, order) << "W twice: K " << k;
                }
                previous = order;
                read.emplace_back(k, v);
                ASSERT_LE(read.size(), aModel.size() + 16) << "a walk that does not end";
            }
            EXPECT_EQ(code, DBIERR_EOF);
            std::sort(read.begin(), read.end());
            EXPECT_EQ(read, expected);
        }
        uint32_t count = 0;
        client.Cursor->Table()->RecordEngine()->GetRecordCount(nullptr, count);
        EXPECT_EQ(count, aModel.size());
    }

    std::vector<std::unique_ptr<Client>> Clients;
};

// One session: start; insert 10; start; insert 20; start; insert 30; commit the inner level; roll back the
// middle one; insert 40; commit. The middle level's rollback takes back 20 and the 30 committed into it.
// The same with a BLOB in every record: the BLOBs of the rolled-back levels go, the others read as written.
TEST_F(NestedLevelsTest, ARolledBackLevelTakesTheCommittedInnerLevelWithIt) {
    BuildTable();
    Client& c = *Clients.front();
    for (const bool blobs : {false, true}) {
        SCOPED_TRACE(blobs ? "with BLOBs" : "without BLOBs");
        const int32_t base = blobs ? 100 : 0;
        auto insert = [&](int32_t aK) {
            return blobs ? c.InsertWithBlob(base + aK, aK / 10, "blob " + std::to_string(aK))
                         : c.Insert(base + aK, aK / 10);
        };
        ASSERT_EQ(c.Trans()->TransactionStart(false, false), 0u);
        ASSERT_EQ(insert(10), 0u);
        ASSERT_EQ(c.Trans()->TransactionStart(false, false), 0u);
        ASSERT_EQ(insert(20), 0u);
        ASSERT_EQ(c.Trans()->TransactionStart(false, false), 0u);
        ASSERT_EQ(insert(30), 0u);
        ASSERT_EQ(c.Trans()->TransactionCommit(), 0u);
        ASSERT_EQ(c.Trans()->TransactionRollback(), 0u);
        EXPECT_EQ(c.Delete(base + 20), DBIERR_RECNOTFOUND);
        EXPECT_EQ(c.Delete(base + 30), DBIERR_RECNOTFOUND);
        ASSERT_EQ(insert(40), 0u);
        ASSERT_EQ(c.Trans()->TransactionCommit(), 0u);
        int32_t level = 0;
        EXPECT_EQ(c.Trans()->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
    }

    const Model committed{{10, 1}, {40, 4}, {110, 1}, {140, 4}};
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "reopened" : "before the reopen");
        if (reopened) Reopen();
        ExpectTableHolds(committed);
        Client& reader = NewClientOnTable();
        EXPECT_EQ(reader.Blob(110), "blob 10");
        EXPECT_EQ(reader.Blob(140), "blob 40");
    }
}

// Levels deeper than a transaction keeps rooms for (each insert opens one more of its own inside): twelve
// client levels, each inserting one key, end innermost first, levels 12 and 10 by their rollback (which
// takes level 11, committed into 10, with it), the others by their commit. Twice in one transaction, the
// second time with BLOBs: the rooms of the first round serve the second.
TEST_F(NestedLevelsTest, LevelsDeeperThanTheReusedRoomsEndExactly) {
    BuildTable();
    Client& c = *Clients.front();
    constexpr int32_t kDepth = 12;
    Model committed;
    ASSERT_EQ(c.Trans()->TransactionStart(false, false), 0u);
    for (const bool blobs : {false, true}) {
        SCOPED_TRACE(blobs ? "with BLOBs" : "without BLOBs");
        const int32_t base = blobs ? 50 : 10;
        for (int32_t depth = 1; depth <= kDepth; ++depth) {
            ASSERT_EQ(c.Trans()->TransactionStart(false, false), 0u);
            const int32_t k = base + depth;
            ASSERT_EQ(
                blobs ? c.InsertWithBlob(k, depth % 7, "blob " + std::to_string(k)) : c.Insert(k, depth % 7),
                0u);
            if (depth < 10) committed[k] = depth % 7;
        }
        for (int32_t depth = kDepth; depth >= 1; --depth) {
            int32_t level = 0;
            ASSERT_EQ(c.Trans()->TransactionGetLevel(level), 0u);
            ASSERT_EQ(level, depth);
            ASSERT_EQ(depth == 12 || depth == 10 ? c.Trans()->TransactionRollback()
                                                 : c.Trans()->TransactionCommit(),
                      0u);
        }
        EXPECT_EQ(c.Delete(base + 10), DBIERR_RECNOTFOUND);
        EXPECT_EQ(c.Delete(base + 11), DBIERR_RECNOTFOUND);
    }
    ASSERT_EQ(c.Trans()->TransactionCommit(), 0u);
    ExpectTableHolds(committed);
    Client& reader = NewClientOnTable();
    EXPECT_EQ(reader.Blob(59), "blob 59");
}

// What one session did in the levels of its running transaction, for the model: the operations that
// succeeded, per open level.
struct Levels {
    struct Op {
        bool Insert;
        int32_t K, V;
    };
    std::vector<std::vector<Op>> Open;
    void Start() { Open.emplace_back(); }
    void Commit() {
        std::vector<Op> inner = std::move(Open.back());
        Open.pop_back();
        Open.back().insert(Open.back().end(), inner.begin(), inner.end());
    }
    void Rollback() { Open.pop_back(); }
};

// Four sessions insert and delete keys of one range, in transactions whose nested levels commit or roll
// back at random; inserts also fail on the last index. The committed transactions, applied in commit order,
// make the model; the table must agree with it in every index and its count, before and after a reopen,
// and no operation may answer anything but success, a refused key, a missing record or a lock refusal.
// KR_NESTED_CHURN_SECONDS runs it longer (default 2 seconds).
TEST_F(NestedLevelsTest, SessionsChurningInNestedLevelsLeaveWhatTheyCommitted) {
    BuildTable();
    const char* text = std::getenv("KR_NESTED_CHURN_SECONDS");
    const double seconds = text != nullptr && std::atof(text) > 0 ? std::atof(text) : 2.0;
    constexpr int kSessions = 4;
    std::vector<Client*> clients;
    for (int i = 0; i < kSessions; ++i) clients.push_back(&NewClientOnTable(500));

    Model model;
    std::mutex commitOrder;  // held around each outermost commit, so that the model follows the commit order
    int commits = 0;
    std::atomic<int> nestedRollbacks{0};
    std::vector<std::string> faults;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

    auto run = [&](int aSession) {
        Client& c = *clients[static_cast<size_t>(aSession)];
        std::mt19937 random(static_cast<uint32_t>(1000 + aSession));
        auto fault = [&](const char* aStep, uint32_t aCode) {
            std::lock_guard guard(commitOrder);
            faults.push_back(std::string(aStep) + " answered " + std::to_string(aCode));
        };
        // Every level still open goes; the operations with them.
        auto abandon = [&](Levels& aLevels) {
            for (int i = 0; i < 16 && c.Trans()->TransactionRollback() == 0; ++i) {
            }
            aLevels.Open.clear();
        };
        while (std::chrono::steady_clock::now() < end) {
            Levels levels;
            if (const uint32_t code = c.Trans()->TransactionStart(false, false)) {
                if (!LockRefused(code)) fault("start", code);
                continue;
            }
            levels.Start();
            bool failed = false;
            const int steps = 4 + static_cast<int>(random() % 12);
            for (int step = 0; step < steps && !failed; ++step) {
                const uint32_t choice = random() % 10;
                const size_t depth = levels.Open.size();
                uint32_t code = 0;
                if (choice < 4) {
                    const int32_t k = static_cast<int32_t>(random() % kKeys);
                    const int32_t v = static_cast<int32_t>(random() % 7);
                    code = c.Insert(k, v);
                    if (code == 0) levels.Open.back().push_back({true, k, v});
                    if (code == DBIERR_KEYVIOL) code = 0;
                } else if (choice < 6) {
                    const int32_t k = static_cast<int32_t>(random() % kKeys);
                    code = c.Delete(k);
                    if (code == 0) levels.Open.back().push_back({false, k, 0});
                    if (code == DBIERR_RECNOTFOUND) code = 0;
                } else if (choice < 8 && depth < 4) {
                    code = c.Trans()->TransactionStart(false, false);
                    if (code == 0) levels.Start();
                } else if (depth > 1) {
                    if (random() % 2 == 0) {
                        code = c.Trans()->TransactionCommit();
                        if (code == 0) levels.Commit();
                    } else {
                        code = c.Trans()->TransactionRollback();
                        if (code == 0) {
                            levels.Rollback();
                            ++nestedRollbacks;
                        }
                    }
                }
                if (code != 0) {
                    if (!LockRefused(code)) fault("a change", code);
                    failed = true;
                }
            }
            // The levels still open end at random, the outermost mostly by its commit.
            while (!failed && levels.Open.size() > 1) {
                uint32_t code = 0;
                if (random() % 2 == 0) {
                    code = c.Trans()->TransactionCommit();
                    if (code == 0) levels.Commit();
                } else {
                    code = c.Trans()->TransactionRollback();
                    if (code == 0) levels.Rollback();
                }
                if (code != 0) {
                    fault("ending a level", code);
                    failed = true;
                }
            }
            if (failed || random() % 8 == 0) {
                abandon(levels);
                continue;
            }
            std::lock_guard guard(commitOrder);
            if (const uint32_t code = c.Trans()->TransactionCommit()) {
                faults.push_back("commit answered " + std::to_string(code));
                continue;
            }
            ++commits;
            for (const Levels::Op& op : levels.Open.front()) {
                if (op.Insert) {
                    if (!model.emplace(op.K, op.V).second)
                        faults.push_back("key " + std::to_string(op.K) + " inserted twice");
                    for (const auto& [k, v] : model)
                        if (k != op.K && Derived(k) == Derived(op.K))
                            faults.push_back("W of key " + std::to_string(op.K) + " taken twice");
                } else if (model.erase(op.K) == 0) {
                    faults.push_back("key " + std::to_string(op.K) + " deleted but not there");
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();

    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_GT(commits, 10);
    EXPECT_GT(nestedRollbacks, 10);
    ExpectTableHolds(model);
    Reopen();
    ExpectTableHolds(model);
}

}  // namespace
}  // namespace kr
