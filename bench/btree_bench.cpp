// The B*-tree index engine against SQLite 3 on the same work: 1,000,000 random unique 8-byte integer keys
// inserted in one transaction, 1,000,000 lookups of random present keys, a scan of all keys in order and
// the deletion of half of them. SQLite keeps the keys as the primary key of a WITHOUT ROWID table, with
// prepared statements, the same 4 KB page size, a page cache as large as our cache budget and
// synchronous=FULL. Prints operations per second of both and the ratio ours / SQLite for each step.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
#include "engine/storage/block_file.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/test_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_header.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr uint32_t kKeys = 1000000;
constexpr int64_t kCacheMB = 1024;

std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// The same shuffled keys, lookups and deletions for both engines.
struct Workload {
    std::vector<int64_t> keys;
    std::vector<int64_t> lookups;
    Workload() {
        std::mt19937_64 random(2024);
        keys.resize(kKeys);
        for (auto& key : keys) key = static_cast<int64_t>(random() >> 1);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        while (keys.size() < kKeys) keys.push_back(keys.back() + 1);
        std::shuffle(keys.begin(), keys.end(), random);
        lookups = keys;
        std::shuffle(lookups.begin(), lookups.end(), random);
    }
};

const Workload& Work() {
    static Workload work;
    return work;
}

void Report(benchmark::State& aState, const std::string& aKey, double aOperations, double aSeconds) {
    Rates()[aKey] = aOperations / aSeconds;
    aState.counters[aKey] = aOperations / aSeconds;
}

// ---- ours ----

struct OurTable {
    std::filesystem::path folder = NewFolder("kr_btree_bench");
    std::unique_ptr<TkrBufferManager> bm;
    std::unique_ptr<TkrBaseFile> file;
    std::unique_ptr<TkrBlockAccess> access;
    std::vector<TkrBlockAccess*> files;
    std::unique_ptr<TkrDataDictionary> dictionary;
    std::unique_ptr<TkrBaseIndicesEngine> indices;
    std::vector<uint8_t> record;

    OurTable() {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
        bm = std::make_unique<TkrBufferManager>(folder);
        bm->SetMaxRAM(kCacheMB);
        dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, true);
        // Only the key index: the RefNr index of a new dictionary is dropped.
        dictionary->IndicesDescriptor()->RemoveIndex(0);
        auto& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        file = TkrBaseFile::Alloc(true, folder / "bench.kr1", bm.get());
        file->fiKorvidVersion = krTableFormatVersion;
        file->fiStreamEngineName = u"kr1xDefault";
        file->OpenFile(omReadWrite, smExclusive, false, true);
        access = std::make_unique<TkrBlockAccess>(file.get(), nullptr, u"bench", 0);
        files = {access.get()};
        test::TestTransaction t(bm.get());
        if (file->AddHeader(&t, {}, krSignatureKR2) != 0) std::abort();
        indices = TkrBaseIndicesEngine::CreateEngine(*dictionary, files, nullptr, &t, false);
        t.Commit();
        record.resize(static_cast<size_t>(dictionary->FieldsDescriptor().RecordLength()));
        dictionary->FieldsDescriptor().InitRecord(record.data());
    }
    ~OurTable() {
        indices.reset();
        bm->RemoveFile(file.get());
        file->CloseFile();
        file.reset();
        bm.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    TkrBaseIndexEngine& Tree() { return indices->Indices(0); }
    // The key of a value, built by the key engine from a record as the table builds it.
    void Build(int64_t aValue, uint8_t* aKey) {
        dictionary->FieldsDescriptor().SetFieldByIndexAsVariant(record.data(), 0, os::Variant(static_cast<long long>(aValue)));
        if (Tree().KeyEngine().BuildKey(record.data(), aKey, 0, true) != 0) std::abort();
    }
};

void BM_Ours(benchmark::State& aState) {
    for (auto _ : aState) {
        OurTable table;
        const Workload& work = Work();
        TkrBaseIndexEngine& tree = table.Tree();
        uint8_t* key = tree.KeyEngine().AllocKey();
        auto path = tree.CreateIndexPath();
        test::TestTransaction t(table.bm.get());
        Report(aState, "insert ours", kKeys, Seconds([&] {
                   for (uint32_t i = 0; i < kKeys; ++i) {
                       table.Build(work.keys[i], key);
                       if (!tree.InsertKey(&t, key, i + 1, nullptr)) std::abort();
                   }
               }));
        Report(aState, "lookup ours", kKeys, Seconds([&] {
                   for (uint32_t i = 0; i < kKeys; ++i) {
                       table.Build(work.lookups[i], key);
                       if (!tree.FindKey(&t, key, 0, 0, 0, *path, skaEqualFirst, nullptr)) std::abort();
                   }
               }));
        uint32_t seen = 0;
        path->Clear();
        Report(aState, "scan ours", kKeys, Seconds([&] {
                   while (tree.NextKey(&t, *path, nullptr)) ++seen;
               }));
        if (seen != kKeys) std::abort();
        Report(aState, "delete ours", kKeys / 2, Seconds([&] {
                   for (uint32_t i = 0; i < kKeys / 2; ++i) {
                       table.Build(work.keys[i], key);
                       if (!tree.DeleteKey(&t, key, i + 1, nullptr)) std::abort();
                   }
               }));
        t.Commit();
        tree.KeyEngine().FreeKey(key);
    }
}

// ---- SQLite ----

void BM_SQLite(benchmark::State& aState) {
    for (auto _ : aState) {
        const std::filesystem::path folder = NewFolder("kr_btree_bench");
        const Workload& work = Work();
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024);
        Exec(db, cache.c_str());
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, r INTEGER) WITHOUT ROWID");
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t(k, r) VALUES(?, ?)");
        Report(aState, "insert sqlite", kKeys, Seconds([&] {
                   for (uint32_t i = 0; i < kKeys; ++i) {
                       sqlite3_bind_int64(insert, 1, work.keys[i]);
                       sqlite3_bind_int64(insert, 2, i + 1);
                       Check(sqlite3_step(insert), db);
                       sqlite3_reset(insert);
                   }
               }));
        sqlite3_stmt* lookup = Prepare(db, "SELECT r FROM t WHERE k = ?");
        Report(aState, "lookup sqlite", kKeys, Seconds([&] {
                   for (uint32_t i = 0; i < kKeys; ++i) {
                       sqlite3_bind_int64(lookup, 1, work.lookups[i]);
                       if (sqlite3_step(lookup) != SQLITE_ROW) std::abort();
                       sqlite3_reset(lookup);
                   }
               }));
        sqlite3_stmt* scan = Prepare(db, "SELECT k FROM t ORDER BY k");
        uint32_t seen = 0;
        Report(aState, "scan sqlite", kKeys, Seconds([&] {
                   while (sqlite3_step(scan) == SQLITE_ROW) ++seen;
               }));
        if (seen != kKeys) std::abort();
        sqlite3_stmt* remove = Prepare(db, "DELETE FROM t WHERE k = ?");
        Report(aState, "delete sqlite", kKeys / 2, Seconds([&] {
                   for (uint32_t i = 0; i < kKeys / 2; ++i) {
                       sqlite3_bind_int64(remove, 1, work.keys[i]);
                       Check(sqlite3_step(remove), db);
                       sqlite3_reset(remove);
                   }
               }));
        for (sqlite3_stmt* s : {insert, lookup, scan, remove}) sqlite3_finalize(s);
        Exec(db, "COMMIT");
        sqlite3_close(db);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-8s %16s %16s %10s\n", "step", "ours ops/s", "sqlite ops/s", "ours/sqlite");
    for (const char* step : {"insert", "lookup", "scan", "delete"}) {
        const double ours = Rates()[std::string(step) + " ours"];
        const double sqlite = Rates()[std::string(step) + " sqlite"];
        std::printf("%-8s %16.0f %16.0f %10.2f\n", step, ours, sqlite, sqlite > 0 ? ours / sqlite : 0.0);
    }
    return 0;
}
