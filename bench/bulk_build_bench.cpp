// Building a unique index over 1,000,000 records with random 8-byte integer keys, three ways in one run:
// our bulk builder (sorted key containers merged into a tree written bottom-up), our indices engine
// inserting the keys one by one, and SQLite 3's CREATE UNIQUE INDEX over a table holding the same rows.
// Each build ends with its commit, durable on both sides: ours fail-safe (a redo journal, the table file
// flushed), SQLite's with synchronous=FULL; SQLite runs with 4 KB pages and a page cache as large as our
// cache budget, and its table is filled (untimed) before the index is created, so that its rows
// are in its cache as ours are in memory. The bulk builds run again over the records in key order (ours
// skips the sort of containers whose keys arrive in order). Prints keys per second of each and the ratios.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/journal.h"
#include "platform/text.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr uint32_t kRows = 1000000;
constexpr int64_t kCacheMB = 1024;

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

// The same keys ascending.
const std::vector<int64_t>& SortedKeys() {
    static const std::vector<int64_t> keys = [] {
        std::vector<int64_t> values = Keys();
        std::sort(values.begin(), values.end());
        return values;
    }();
    return keys;
}

const std::vector<int64_t>& KeysOf(bool aInOrder) { return aInOrder ? SortedKeys() : Keys(); }

void Record(benchmark::State& aState, const std::string& aName, double aSeconds) {
    ReportRate(aState, aName, kRows, aSeconds);
}

// A table file with one unique index on K and the records of every key, made in memory.
class IndexedTable {
  public:
    explicit IndexedTable(bool aInOrder = false) {
        TkrFieldsDescriptor& fields = tDictionary.FieldsDescriptor();
        fields.AddField(u"K", u"", krtInt64, 0, 0, true);
        tDictionary.IndicesDescriptor()->RemoveIndex(0);  // no RefNr index: the key index alone
        auto& index = tDictionary.IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        test::TestTransaction t(tFile.BufferManager());
        tIndices = TkrBaseIndicesEngine::CreateEngine(tDictionary, tFile.Files(), nullptr, &t, false);
        t.Commit();
        tRecordLength = static_cast<size_t>(fields.RecordLength());
        tRecords.resize(tRecordLength * kRows);
        for (uint32_t i = 0; i < kRows; ++i) {
            uint8_t* record = &tRecords[i * tRecordLength];
            fields.InitRecord(record);
            fields.SetFieldByIndexAsVariant(record, 0,
                                            os::Variant(static_cast<long long>(KeysOf(aInOrder)[i])));
        }
    }
    const uint8_t* Row(uint32_t aIndex) const { return &tRecords[aIndex * tRecordLength]; }
    TkrBufferManager* BufferManager() const { return tFile.BufferManager(); }
    TkrBaseIndicesEngine& Indices() const { return *tIndices; }
    // Makes aTransaction's commit fail-safe: a redo journal first, the table file flushed after.
    void MakeDurable(test::TestTransaction& aTransaction) const {
        aTransaction.SetJournal(
            std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(tFile.Folder() / "1.n$2")));
    }
    uint32_t KeyCount() const {
        uint32_t count = 0;
        tIndices->Indices(0).GetKeyCount(nullptr, count);
        return count;
    }

  private:
    TableFile tFile{"kr_bulk_build", kCacheMB};
    TkrDataDictionary tDictionary;
    std::unique_ptr<TkrBaseIndicesEngine> tIndices;
    size_t tRecordLength = 0;
    std::vector<uint8_t> tRecords;
};

void OursBulk(benchmark::State& aState, bool aInOrder) {
    for (auto _ : aState) {
        IndexedTable table(aInOrder);
        Record(aState, aInOrder ? "bulk ours in order" : "bulk ours", Seconds([&] {
                   test::TestTransaction t(table.BufferManager());
                   table.MakeDurable(t);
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

void BM_OursBulk(benchmark::State& aState) { OursBulk(aState, false); }
void BM_OursBulkInOrder(benchmark::State& aState) { OursBulk(aState, true); }

void BM_OursOneByOne(benchmark::State& aState) {
    for (auto _ : aState) {
        IndexedTable table;
        Record(aState, "single ours", Seconds([&] {
                   test::TestTransaction t(table.BufferManager());
                   table.MakeDurable(t);
                   for (uint32_t i = 0; i < kRows; ++i)
                       if (table.Indices().InsertKeys(&t, i + 1, table.Row(i), nullptr) != 0) std::abort();
                   t.Commit();
               }));
        if (table.KeyCount() != kRows) std::abort();
    }
}

void SQLiteCreateIndex(benchmark::State& aState, bool aInOrder) {
    for (auto _ : aState) {
        const TempFolder folder("kr_bulk_build");
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder.Path() / "bulk.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024)).c_str());
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, "CREATE TABLE t(k INTEGER NOT NULL, r INTEGER NOT NULL)");
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t(k, r) VALUES(?, ?)");
        for (uint32_t i = 0; i < kRows; ++i) {
            sqlite3_bind_int64(insert, 1, KeysOf(aInOrder)[i]);
            sqlite3_bind_int64(insert, 2, i + 1);
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
        Record(aState, aInOrder ? "create index sqlite in order" : "create index sqlite",
               Seconds([&] { Exec(db, "CREATE UNIQUE INDEX tk ON t(k)"); }));
        sqlite3_close(db);
    }
}

void BM_SQLiteCreateIndex(benchmark::State& aState) { SQLiteCreateIndex(aState, false); }
void BM_SQLiteCreateIndexInOrder(benchmark::State& aState) { SQLiteCreateIndex(aState, true); }

BENCHMARK(BM_OursBulk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCreateIndex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursBulkInOrder)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCreateIndexInOrder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [] {
        const double bulk = Rates()["bulk ours"];
        const double single = Rates()["single ours"];
        const double sqlite = Rates()["create index sqlite"];
        std::printf("\n%-28s %14s\n", "index build (1,000,000 keys)", "keys/s");
        std::printf("%-28s %14.0f\n", "ours, bulk builder", bulk);
        std::printf("%-28s %14.0f\n", "ours, one by one", single);
        std::printf("%-28s %14.0f\n", "sqlite, CREATE INDEX", sqlite);
        const double bulkInOrder = Rates()["bulk ours in order"];
        const double sqliteInOrder = Rates()["create index sqlite in order"];
        std::printf("%-28s %14.0f\n", "ours, bulk, keys in order", bulkInOrder);
        std::printf("%-28s %14.0f\n", "sqlite, keys in order", sqliteInOrder);
        std::printf("\nbulk / one by one: %.2f\nbulk / sqlite:      %.2f\n", single > 0 ? bulk / single : 0.0,
                    sqlite > 0 ? bulk / sqlite : 0.0);
        std::printf("in order, bulk / sqlite: %.2f\n", sqliteInOrder > 0 ? bulkInOrder / sqliteInOrder : 0.0);
    });
}
