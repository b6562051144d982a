// The B*-tree index engine against SQLite 3 on the same work: 1,000,000 random unique 8-byte integer keys
// inserted in one transaction, 1,000,000 lookups of random present keys, a scan of all keys in order and
// the deletion of half of them. SQLite keeps the keys as the primary key of a WITHOUT ROWID table, with
// prepared statements, the same 4 KB page size, a page cache as large as our cache budget and
// synchronous=FULL. Prints operations per second of both and the ratio ours / SQLite for each step.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/storage/bstar_tree.h"

namespace {

using namespace kr;
using namespace kr::bench;

// Both functions size their steps by this count, and the deletion step takes kKeys / 2 = 500,000
// of them. References run from 1 to kKeys.
constexpr uint32_t kKeys = 1000000;
constexpr int64_t kCacheMB = 1024;

// The same shuffled keys, lookups and deletions for both engines.
struct Workload {
    std::vector<int64_t> keys;
    std::vector<int64_t> lookups;
    // The fixed seed repeats the generator's sequence on every run, so both engines and successive
    // runs get the same workload.
    Workload() {
        std::mt19937_64 random(2024);
        keys.resize(kKeys);
        // The shift clears the top bit, so the cast gives a value from 0 to 2^63 - 1 and never a
        // negative key.
        for (auto& key : keys) key = static_cast<int64_t>(random() >> 1);
        std::sort(keys.begin(), keys.end());
        // unique drops only adjacent duplicates, hence the sort before it. The refill then appends
        // values above the largest key, which keeps them distinct: 3, 3, 7 becomes 3, 7 and then
        // 3, 7, 8.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        while (keys.size() < kKeys) keys.push_back(keys.back() + 1);
        std::shuffle(keys.begin(), keys.end(), random);
        // A copy in a second random order: each key is looked up exactly once, must be found, and
        // does not follow the insertion order.
        lookups = keys;
        std::shuffle(lookups.begin(), lookups.end(), random);
    }
};

// Built on the first call. Both benchmarks call it before their first timed step, so generating
// and shuffling the keys is not measured.
const Workload& Work() {
    static Workload work;
    return work;
}

// ---- ours ----

struct OurTable {
    // Members are destroyed in reverse order, so the indices engine goes before the dictionary and
    // the file it was created with.
    TableFile file{"kr_btree_bench", kCacheMB};
    std::unique_ptr<TkrDataDictionary> dictionary = std::make_unique<TkrDataDictionary>();
    std::unique_ptr<TkrBaseIndicesEngine> indices;
    std::vector<uint8_t> record;

    OurTable() {
        dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, true);
        // Only the key index: the RefNr index of a new dictionary is dropped.
        dictionary->IndicesDescriptor()->RemoveIndex(0);
        // With index 0 removed, this one takes position 0, which Tree() asks for.
        auto& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        // The empty index is created and committed in its own transaction, apart from the one that
        // holds the measured steps.
        test::TestTransaction t(file.BufferManager());
        indices = TkrBaseIndicesEngine::CreateEngine(*dictionary, file.Files(), nullptr, &t, false);
        t.Commit();
        record.resize(static_cast<size_t>(dictionary->FieldsDescriptor().RecordLength()));
        dictionary->FieldsDescriptor().InitRecord(record.data());
    }
    TkrBaseIndexEngine& Tree() { return indices->Indices(0); }
    // The key of a value, built by the key engine from a record as the table builds it; the value goes into
    // the record as native bytes, as SQLite's is bound.
    void Build(int64_t aValue, uint8_t* aKey) {
        // Field 0 is K, the only field added. The one record buffer is reused for every key, so
        // each call overwrites the previous value.
        dictionary->FieldsDescriptor().SetRecordField(0, record.data(), &aValue);
        if (Tree().KeyEngine().BuildKey(record.data(), aKey, 0, true) != 0) std::abort();
    }
};

void BM_Ours(benchmark::State& aState) {
    for (auto _ : aState) {
        OurTable table;
        const Workload& work = Work();
        TkrBaseIndexEngine& tree = table.Tree();
        // One key buffer serves all the steps. It comes from this tree's key engine and goes back
        // to it before the table is destroyed.
        uint8_t* key = tree.KeyEngine().AllocKey();
        auto path = tree.CreateIndexPath();
        test::TestTransaction t(table.file.BufferManager());
        // Building the key lies inside the timed lambda, so its cost counts in the insert, lookup
        // and delete rates.
        ReportRate(aState, "insert ours", kKeys, Seconds([&] {
                       for (uint32_t i = 0; i < kKeys; ++i) {
                           table.Build(work.keys[i], key);
                           // The reference is the key's position plus one, so keys[0] gets 1. The
                           // deletion has to pass the same pair.
                           if (!tree.InsertKey(&t, key, i + 1, nullptr)) std::abort();
                       }
                   }));
        ReportRate(aState, "lookup ours", kKeys, Seconds([&] {
                       for (uint32_t i = 0; i < kKeys; ++i) {
                           table.Build(work.lookups[i], key);
                           if (!tree.FindKey(&t, key, 0, 0, 0, *path, skaEqualFirst, nullptr)) std::abort();
                       }
                   }));
        uint32_t seen = 0;
        // The lookups used this path too; it is cleared so that the scan starts before the first
        // key and not at the last one found.
        path->Clear();
        ReportRate(aState, "scan ours", kKeys, Seconds([&] {
                       while (tree.NextKey(&t, *path, nullptr)) ++seen;
                   }));
        if (seen != kKeys) std::abort();
        // Walks keys and not lookups, because only there does i + 1 give the reference stored with
        // the key. The order is still random.
        ReportRate(aState, "delete ours", kKeys / 2, Seconds([&] {
                       for (uint32_t i = 0; i < kKeys / 2; ++i) {
                           table.Build(work.keys[i], key);
                           if (!tree.DeleteKey(&t, key, i + 1, nullptr)) std::abort();
                       }
                   }));
        // The commit is outside every timed step, as it is on the SQLite side.
        t.Commit();
        tree.KeyEngine().FreeKey(key);
    }
}

// ---- SQLite ----

void BM_SQLite(benchmark::State& aState) {
    for (auto _ : aState) {
        const TempFolder folder("kr_btree_bench");
        const Workload& work = Work();
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        // The page size has to be set before the first table is created, since it no longer
        // changes directly once the database has content.
        Exec(db, "PRAGMA page_size=4096");
        // A negative cache_size counts KiB instead of pages: 1024 * 1024 gives -1048576, which is
        // 1 GiB.
        const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024);
        Exec(db, cache.c_str());
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, r INTEGER) WITHOUT ROWID");
        // Without an explicit transaction each insert would commit, and sync, on its own.
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t(k, r) VALUES(?, ?)");
        ReportRate(aState, "insert sqlite", kKeys, Seconds([&] {
                       for (uint32_t i = 0; i < kKeys; ++i) {
                           sqlite3_bind_int64(insert, 1, work.keys[i]);
                           sqlite3_bind_int64(insert, 2, i + 1);
                           Check(sqlite3_step(insert), db);
                           // A stepped statement must be reset before new values can be bound to
                           // it.
                           sqlite3_reset(insert);
                       }
                   }));
        sqlite3_stmt* lookup = Prepare(db, "SELECT r FROM t WHERE k = ?");
        ReportRate(aState, "lookup sqlite", kKeys, Seconds([&] {
                       for (uint32_t i = 0; i < kKeys; ++i) {
                           sqlite3_bind_int64(lookup, 1, work.lookups[i]);
                           if (sqlite3_step(lookup) != SQLITE_ROW) std::abort();
                           sqlite3_reset(lookup);
                       }
                   }));
        sqlite3_stmt* scan = Prepare(db, "SELECT k FROM t ORDER BY k");
        uint32_t seen = 0;
        ReportRate(aState, "scan sqlite", kKeys, Seconds([&] {
                       while (sqlite3_step(scan) == SQLITE_ROW) ++seen;
                   }));
        // The loop ends on any result other than a row, an error included, so the count is what
        // proves the scan complete.
        if (seen != kKeys) std::abort();
        sqlite3_stmt* remove = Prepare(db, "DELETE FROM t WHERE k = ?");
        ReportRate(aState, "delete sqlite", kKeys / 2, Seconds([&] {
                       for (uint32_t i = 0; i < kKeys / 2; ++i) {
                           sqlite3_bind_int64(remove, 1, work.keys[i]);
                           Check(sqlite3_step(remove), db);
                           sqlite3_reset(remove);
                       }
                   }));
        // sqlite3_close refuses to close a connection that still has unfinalized statements.
        for (sqlite3_stmt* s : {insert, lookup, scan, remove}) sqlite3_finalize(s);
        Exec(db, "COMMIT");
        sqlite3_close(db);
    }
}

// A fixed single iteration keeps the library from repeating the million-key run to reach its
// minimum time.
BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [] {
        std::printf("\n%-8s %16s %16s %10s\n", "step", "ours ops/s", "sqlite ops/s", "ours/sqlite");
        for (const char* step : {"insert", "lookup", "scan", "delete"}) {
            // The joined name must match the one given to ReportRate, such as "insert ours"; a
            // step renamed in one place only would lose its figure here.
            const double ours = Rates()[std::string(step) + " ours"];
            const double sqlite = Rates()[std::string(step) + " sqlite"];
            std::printf("%-8s %16.0f %16.0f %10.2f\n", step, ours, sqlite, sqlite > 0 ? ours / sqlite : 0.0);
        }
    });
}
