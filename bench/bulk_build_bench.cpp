// Building a unique index over 1,000,000 records with random 8-byte integer keys, three ways in one run:
// our bulk builder (sorted key containers merged into a tree written bottom-up), our indices engine
// inserting the keys one by one, and SQLite 3's CREATE UNIQUE INDEX over a table holding the same rows.
// Each build ends with its commit; SQLite runs with synchronous=FULL, 4 KB pages and a page cache as large
// as our cache budget, and its table is filled (untimed) before the index is created, so that its rows
// are in its cache as ours are in memory. Prints keys per second of each and the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/storage/block_file.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/test_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_header.h"

namespace {

using namespace kr;

constexpr uint32_t kRows = 1000000;
constexpr int64_t kCacheMB = 1024;

std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// Distinct random keys in random order.
const std::vector<int64_t>& Keys() {
    static const std::vector<int64_t> keys = [] {
        std::mt19937_64 random(1871);
        std::vector<int64_t> values(kRows);
        for (auto& value : values) value = static_cast<int64_t>(random() >> 2);
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        while (values.size() < kRows) values.push_back(values.back() + 1);
        std::shuffle(values.begin(), values.end(), random);
        return values;
    }();
    return keys;
}

std::filesystem::path MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kr_bulk_build_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void Record(benchmark::State& aState, const std::string& aName, double aSeconds) {
    Rates()[aName] = kRows / aSeconds;
    aState.counters[aName] = kRows / aSeconds;
}

template <class F>
double Timed(F&& aWork) {
    const auto start = std::chrono::steady_clock::now();
    aWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A table file with one unique index on K and the records of every key, made in memory.
class IndexedTable {
  public:
    IndexedTable() {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
        tBm = std::make_unique<TkrBufferManager>(tFolder);
        tBm->SetMaxRAM(kCacheMB);
        TkrFieldsDescriptor& fields = tDictionary.FieldsDescriptor();
        fields.AddField(u"K", u"", krtInt64, 0, 0, true);
        tDictionary.IndicesDescriptor()->RemoveIndex(0);  // no RefNr index: the key index alone
        auto& index = tDictionary.IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        tFile = TkrBaseFile::Alloc(true, tFolder / "bulk.kr1", tBm.get());
        tFile->fiKorvidVersion = krTableFormatVersion;
        tFile->fiStreamEngineName = u"kr1xDefault";
        tFile->OpenFile(omReadWrite, smExclusive, false, true);
        tAccess = std::make_unique<TkrBlockAccess>(tFile.get(), nullptr, u"bench", 0);
        tFiles = {tAccess.get()};
        test::TestTransaction t(tBm.get());
        if (tFile->AddHeader(&t, {}, krSignatureKR2) != 0) std::abort();
        tIndices = TkrBaseIndicesEngine::CreateEngine(tDictionary, tFiles, nullptr, &t, false);
        t.Commit();
        tRecordLength = static_cast<size_t>(fields.RecordLength());
        tRecords.resize(tRecordLength * kRows);
        for (uint32_t i = 0; i < kRows; ++i) {
            uint8_t* record = &tRecords[i * tRecordLength];
            fields.InitRecord(record);
            fields.SetFieldByIndexAsVariant(record, 0, os::Variant(static_cast<long long>(Keys()[i])));
        }
    }
    ~IndexedTable() {
        tIndices.reset();
        tAccess.reset();
        tBm->RemoveFile(tFile.get());
        tFile->CloseFile();
        tFile.reset();
        tBm.reset();
        std::error_code ec;
        std::filesystem::remove_all(tFolder, ec);
    }
    const uint8_t* Row(uint32_t aIndex) const { return &tRecords[aIndex * tRecordLength]; }
    TkrBufferManager* BufferManager() const { return tBm.get(); }
    TkrBaseIndicesEngine& Indices() const { return *tIndices; }
    uint32_t KeyCount() const {
        uint32_t count = 0;
        tIndices->Indices(0).GetKeyCount(nullptr, count);
        return count;
    }

  private:
    std::filesystem::path tFolder = MakeFolder();
    std::unique_ptr<TkrBufferManager> tBm;
    TkrDataDictionary tDictionary;
    std::unique_ptr<TkrBaseFile> tFile;
    std::unique_ptr<TkrBlockAccess> tAccess;
    std::vector<TkrBlockAccess*> tFiles;
    std::unique_ptr<TkrBaseIndicesEngine> tIndices;
    size_t tRecordLength = 0;
    std::vector<uint8_t> tRecords;
};

void BM_OursBulk(benchmark::State& aState) {
    for (auto _ : aState) {
        IndexedTable table;
        Record(aState, "bulk ours", Timed([&] {
                   test::TestTransaction t(table.BufferManager());
                   auto builder = table.Indices().CreateBulkBuilder(&t);
                   for (uint32_t i = 0; i < kRows; ++i) {
                       const int64_t ref = i + 1;
                       if (builder->InsertKey(&ref, table.Row(i), &t) != 0) std::abort();
                   }
                   if (builder->Finalize(&t) != 0) std::abort();
                   builder.reset();
                   t.Commit();
               }));
        if (table.KeyCount() != kRows) std::abort();
    }
}

void BM_OursOneByOne(benchmark::State& aState) {
    for (auto _ : aState) {
        IndexedTable table;
        Record(aState, "single ours", Timed([&] {
                   test::TestTransaction t(table.BufferManager());
                   for (uint32_t i = 0; i < kRows; ++i)
                       if (table.Indices().InsertKeys(&t, i + 1, table.Row(i), nullptr) != 0) std::abort();
                   t.Commit();
               }));
        if (table.KeyCount() != kRows) std::abort();
    }
}

void Check(int aResult, sqlite3* aDb) {
    if (aResult != SQLITE_OK && aResult != SQLITE_DONE && aResult != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(aDb));
        std::abort();
    }
}

void Run(sqlite3* aDb, const char* aSql) { Check(sqlite3_exec(aDb, aSql, nullptr, nullptr, nullptr), aDb); }

void BM_SQLiteCreateIndex(benchmark::State& aState) {
    for (auto _ : aState) {
        const std::filesystem::path folder = MakeFolder();
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder / "bulk.db").c_str(), &db), db);
        Run(db, "PRAGMA page_size=4096");
        Run(db, ("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024)).c_str());
        Run(db, "PRAGMA synchronous=FULL");
        Run(db, "CREATE TABLE t(k INTEGER NOT NULL, r INTEGER NOT NULL)");
        Run(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        Check(sqlite3_prepare_v2(db, "INSERT INTO t(k, r) VALUES(?, ?)", -1, &insert, nullptr), db);
        for (uint32_t i = 0; i < kRows; ++i) {
            sqlite3_bind_int64(insert, 1, Keys()[i]);
            sqlite3_bind_int64(insert, 2, i + 1);
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Run(db, "COMMIT");
        Record(aState, "create index sqlite", Timed([&] { Run(db, "CREATE UNIQUE INDEX tk ON t(k)"); }));
        sqlite3_close(db);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

BENCHMARK(BM_OursBulk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCreateIndex)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double bulk = Rates()["bulk ours"];
    const double single = Rates()["single ours"];
    const double sqlite = Rates()["create index sqlite"];
    std::printf("\n%-28s %14s\n", "index build (1,000,000 keys)", "keys/s");
    std::printf("%-28s %14.0f\n", "ours, bulk builder", bulk);
    std::printf("%-28s %14.0f\n", "ours, one by one", single);
    std::printf("%-28s %14.0f\n", "sqlite, CREATE INDEX", sqlite);
    std::printf("\nbulk / one by one: %.2f\nbulk / sqlite:      %.2f\n", single > 0 ? bulk / single : 0.0,
                sqlite > 0 ? bulk / sqlite : 0.0);
    return 0;
}
