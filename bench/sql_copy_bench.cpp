// Writing and copying through table proxies against SQLite 3, in one process, on the table of (Int32 key,
// ShortString(40) name, Float64 amount, Int64 count):
//   insert    1,000,000 rows through batch posting in one transaction committed fail-safe (SQLite: a
//             prepared INSERT in one transaction, synchronous=FULL, WAL);
//   sorted    a copy ordered on all fields into a temporary table (SQLite: INSERT INTO a temporary table
//             SELECT ... ORDER BY all columns);
//   distinct  a copy without repeated rows of that sorted copy (SQLite: INSERT INTO a temporary table
//             SELECT DISTINCT ... ORDER BY all columns).
// Equal cache sizes. Prints rows per second and ours/SQLite. KR_COPY_ROWS sets another row count.
#include <cstdio>

#include "bench/sql_bench_support.h"

namespace {

using namespace kr;
using namespace kr::bench;

// Read once: the loops ask for it at every row.
uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_COPY_ROWS");
    return rows;
}

struct OurSide : SqlSide {
    std::unique_ptr<TkrSqlTableProxy> table, sorted;

    OurSide() {
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"t", *Columns(), {}, options, {}, {}, {});
        table = proxy->TableByName(nullptr, u"", u"t", u"", somWriteShared, true, u"");
    }
    void Insert() {
        OkOrAbort(database->TransactionStart(true, false), "start");
        table->BeginBatchPostMode();
        for (uint32_t k = 0; k < Rows(); ++k) {
            FillRow(*table, static_cast<int32_t>(k % (Rows() / 2 + 1)));  // every row twice, about
            table->Post();
        }
        table->EndBatchPostMode(false);
        OkOrAbort(database->TransactionCommit(), "commit");
    }
    uint32_t Sorted() {
        sorted = table->CopySortedOnAllFields(nullptr);
        return sorted->GetRecordCount();
    }
    uint32_t Distinct() {
        return sorted->CopyUnique(nullptr, true, false, false, false, true)->GetRecordCount();
    }
};

struct SQLiteSide {
    TempFolder folder{"kr_sql_copy_bench_sqlite"};
    sqlite3* db = nullptr;

    SQLiteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
        Exec(db, "PRAGMA temp_store=MEMORY");
        Exec(db, "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d INTEGER)");
        Exec(db, "CREATE TEMP TABLE s(a INTEGER, b TEXT, c REAL, d INTEGER)");
        Exec(db, "CREATE TEMP TABLE u(a INTEGER, b TEXT, c REAL, d INTEGER)");
    }
    ~SQLiteSide() { sqlite3_close(db); }

    void Insert() {
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
        Exec(db, "BEGIN");
        for (uint32_t k = 0; k < Rows(); ++k) {
            const auto key = static_cast<int32_t>(k % (Rows() / 2 + 1));
            const std::string name = RowName(key);
            sqlite3_bind_int(insert, 1, key);
            sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, RowAmount(key));
            sqlite3_bind_int64(insert, 4, RowCount(key));
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        Exec(db, "COMMIT");
        sqlite3_finalize(insert);
    }
    uint32_t Count(const char* aTable) {
        sqlite3_stmt* count = Prepare(db, (std::string("SELECT count(*) FROM ") + aTable).c_str());
        Check(sqlite3_step(count), db);
        const auto rows = static_cast<uint32_t>(sqlite3_column_int(count, 0));
        sqlite3_finalize(count);
        return rows;
    }
    uint32_t Sorted() {
        Exec(db, "INSERT INTO s SELECT a, b, c, d FROM t ORDER BY a, b, c, d");
        return Count("s");
    }
    uint32_t Distinct() {
        // From the sorted copy, as our side does.
        Exec(db, "INSERT INTO u SELECT DISTINCT a, b, c, d FROM s ORDER BY a, b, c, d");
        return Count("u");
    }
};

template <class Side>
void RunSide(benchmark::State& aState, const char* aSide) {
    const uint32_t distinct = Rows() / 2 + 1 < Rows() ? Rows() / 2 + 1 : Rows();
    for (auto _ : aState) {
        Side side;
        ReportRate(aState, std::string("insert ") + aSide, Rows(), Seconds([&] { side.Insert(); }), "insert");
        uint32_t rows = 0;
        ReportRate(aState, std::string("sorted ") + aSide, Rows(), Seconds([&] { rows = side.Sorted(); }),
                   "sorted");
        if (rows != Rows()) {
            std::fprintf(stderr, "%s: sorted copy holds %u rows\n", aSide, rows);
            std::abort();
        }
        ReportRate(aState, std::string("distinct ") + aSide, Rows(), Seconds([&] { rows = side.Distinct(); }),
                   "distinct");
        if (rows != distinct) {
            std::fprintf(stderr, "%s: distinct copy holds %u rows, expected %u\n", aSide, rows, distinct);
            std::abort();
        }
    }
}

void BM_Ours(benchmark::State& aState) { RunSide<OurSide>(aState, "ours"); }
void BM_SQLite(benchmark::State& aState) { RunSide<SQLiteSide>(aState, "sqlite"); }

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    return RunBenchmarks(argc, argv, [] {
        PrintOursToSQLite(Rates(), {"insert", "sorted", "distinct"}, "rows/s");
    });
}
