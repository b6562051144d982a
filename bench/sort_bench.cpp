// The merge sort engine against std::sort and SQLite 3 on the same work: 1,000,000 records of 100 bytes
// (Key Int32, Name ShortString(40), Note ShortString(40), Amount Float64) sorted by Key, then Name. Keys
// are drawn from 100,000 values so that the name decides often.
// - ours: every record put into the merge sort (1 MB in memory, runs spilled to a temporary storage file
//   and merged five at a time), then every record taken out in order;
// - std::sort: the same keys (Int32 and the name's bytes) sorted in memory, nothing spilled;
// - SQLite: the same rows in a table without an index, read back with SELECT ... ORDER BY Key, Name
//   through a prepared statement (every column read), once with a 1 MB page cache, as much memory as our
//   sort uses, and once with a 1 GB cache so that its sorter never spills.
// Prints records per second of each and the ratios of ours to the others.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/merge_sort.h"
#include "platform/variant.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kDistinctKeys = 100000;
constexpr size_t kNameChars = 40;

void Report(benchmark::State& aState, const std::string& aKey, double aSeconds) {
    ReportRate(aState, aKey, kRecords, aSeconds);
}

// One row: the values both engines store.
struct Row {
    int32_t Key;
    std::string Name;
    std::string Note;
    double Amount;
};

std::string RandomText(std::mt19937& aRandom, size_t aMin, size_t aMax) {
    std::string text(aMin + aRandom() % (aMax - aMin + 1), ' ');
    for (char& c : text) c = static_cast<char>('a' + aRandom() % 26);
    return text;
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::mt19937 random(2025);
        std::vector<Row> result(kRecords);
        for (Row& row : result) {
            row.Key = static_cast<int32_t>(random() % kDistinctKeys);
            row.Name = RandomText(random, 8, kNameChars);
            row.Note = RandomText(random, 20, kNameChars);
            row.Amount = static_cast<double>(random() % 1000000) / 100.0;
        }
        return result;
    }();
    return rows;
}

// ---- ours ----

struct OurSort {
    TkrDataDictionary dictionary;
    const TkrIndexDescriptor* index = nullptr;
    std::vector<uint8_t> records;  // all records, one after another
    uint32_t recLen = 0;

    OurSort() {
        krSetThreadDeadline(0, true);
        TkrFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        fields.AddField(u"Key", u"", krtInt32, 0, 0, true);
        fields.AddField(u"Name", u"", krtShortString, kNameChars, 0, false);
        fields.AddField(u"Note", u"", krtShortString, kNameChars, 0, false);
        fields.AddField(u"Amount", u"", krtDouble, 0, 0, false);
        auto& added = dictionary.IndicesDescriptor()->AddIndex(u"ByKeyName", 0, idAll, u"");
        auto& key = static_cast<TkrCompKeyDescriptor&>(added.KeyDescriptor());
        key.Add(u"Key");
        key.Add(u"Name");
        index = &added;
        recLen = static_cast<uint32_t>(fields.RecordLength());
        records.resize(static_cast<size_t>(recLen) * kRecords);
        for (uint32_t i = 0; i < kRecords; ++i) {
            const Row& row = Rows()[i];
            uint8_t* record = records.data() + static_cast<size_t>(i) * recLen;
            fields.InitRecord(record);
            fields.SetFieldByIndexAsVariant(record, 0, os::Variant(row.Key));
            fields.SetFieldByIndexAsVariant(record, 1,
                                            os::Variant(std::u16string(row.Name.begin(), row.Name.end())));
            fields.SetFieldByIndexAsVariant(record, 2,
                                            os::Variant(std::u16string(row.Note.begin(), row.Note.end())));
            fields.SetFieldByIndexAsVariant(record, 3, os::Variant::FromDouble(row.Amount));
        }
    }
};

void BM_Ours(benchmark::State& aState) {
    static OurSort data;
    for (auto _ : aState) {
        const TempFolder folder("kr_sort_bench");
        {
            TkrTempStorageSortRunSpace runs(folder.Path());
            TkrMergeSortEngine engine(runs, data.dictionary, *data.index);
            std::vector<uint8_t> out(data.recLen);
            uint64_t check = 0;
            const double seconds = Seconds([&] {
                for (uint32_t i = 0; i < kRecords; ++i)
                    if (engine.Put(data.records.data() + static_cast<size_t>(i) * data.recLen) != 0)
                        std::abort();
                uint32_t count = 0;
                while (engine.Get(out.data()) == 0) {
                    check += out[0];
                    ++count;
                }
                if (count != kRecords) std::abort();
            });
            benchmark::DoNotOptimize(check);
            Report(aState, "ours", seconds);
        }
    }
}

// ---- std::sort of the keys ----

void BM_StdSort(benchmark::State& aState) {
    struct Key {
        int32_t Value;
        std::array<char, kNameChars + 1> Name;  // length byte, then the characters
    };
    std::vector<Key> keys(kRecords);
    for (auto _ : aState) {
        for (uint32_t i = 0; i < kRecords; ++i) {
            const Row& row = Rows()[i];
            keys[i].Value = row.Key;
            keys[i].Name[0] = static_cast<char>(row.Name.size());
            std::memcpy(keys[i].Name.data() + 1, row.Name.data(), row.Name.size());
        }
        const double seconds = Seconds([&] {
            std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
                if (a.Value != b.Value) return a.Value < b.Value;
                const auto la = static_cast<unsigned char>(a.Name[0]),
                           lb = static_cast<unsigned char>(b.Name[0]);
                const int r = std::memcmp(a.Name.data() + 1, b.Name.data() + 1, std::min(la, lb));
                return r != 0 ? r < 0 : la < lb;
            });
        });
        benchmark::DoNotOptimize(keys.data());
        Report(aState, "std::sort", seconds);
    }
}

// ---- SQLite ----

void SQLiteSort(benchmark::State& aState, const char* aCacheSize, const std::string& aKey) {
    for (auto _ : aState) {
        const TempFolder folder("kr_sort_bench");
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA cache_size = -1048576");
        Exec(db, "PRAGMA temp_store = FILE");
        Exec(db, "CREATE TABLE t(k INTEGER, name TEXT, note TEXT, amount REAL)");
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?, ?, ?, ?)");
        for (const Row& row : Rows()) {
            sqlite3_bind_int(insert, 1, row.Key);
            sqlite3_bind_text(insert, 2, row.Name.data(), static_cast<int>(row.Name.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, row.Note.data(), static_cast<int>(row.Note.size()), SQLITE_STATIC);
            sqlite3_bind_double(insert, 4, row.Amount);
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
        // Warm the table into the cache, then give the sort its memory.
        Exec(db, "SELECT count(*), sum(length(note)) FROM t");
        Exec(db, (std::string("PRAGMA cache_size = ") + aCacheSize).c_str());
        sqlite3_stmt* select = Prepare(db, "SELECT k, name, note, amount FROM t ORDER BY k, name");
        uint64_t check = 0;
        const double seconds = Seconds([&] {
            uint32_t count = 0;
            while (sqlite3_step(select) == SQLITE_ROW) {
                check += static_cast<uint64_t>(sqlite3_column_int(select, 0));
                check +=
                    static_cast<uint64_t>(sqlite3_column_bytes(select, 1)) + sqlite3_column_bytes(select, 2);
                check += static_cast<uint64_t>(sqlite3_column_double(select, 3));
                ++count;
            }
            if (count != kRecords) std::abort();
        });
        benchmark::DoNotOptimize(check);
        sqlite3_finalize(select);
        sqlite3_close(db);
        Report(aState, aKey, seconds);
    }
}

void BM_SQLite1MB(benchmark::State& aState) { SQLiteSort(aState, "-1024", "sqlite 1 MB"); }
void BM_SQLite1GB(benchmark::State& aState) { SQLiteSort(aState, "-1048576", "sqlite 1 GB"); }

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSort)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite1GB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [] {
        const double ours = Rates()["ours"];
        std::printf("\n%-12s %16s %12s\n", "sort", "records/s", "ours/this");
        for (const char* peer : {"ours", "std::sort", "sqlite 1 MB", "sqlite 1 GB"}) {
            const double rate = Rates()[peer];
            std::printf("%-12s %16.0f %12.2f\n", peer, rate, rate > 0 ? ours / rate : 0.0);
        }
    });
}
