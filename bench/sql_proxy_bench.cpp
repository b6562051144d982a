// Reading through a table proxy against SQLite 3, in one process, on the same table of (Int32 key,
// ShortString(40) name, Float64 amount, Int64 count) with an index on the amount:
//   scan   every row through the proxy, each field read as a variant (SQLite: stepping
//          "SELECT a, b, c, d FROM t" and reading each column);
//   range  10 % of the rows through SetRange on the amount index (SQLite: the same range through its index).
// Equal cache sizes; the tables are filled before the timed steps, and each step counts its best of three
// passes. Prints rows per second and ours/SQLite.
// KR_PROXY_ROWS sets another row count.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/sql_bench_support.h"

namespace {

using namespace kr;
using namespace kr::bench;

// Read once: the loops ask for it at every row.
uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_PROXY_ROWS");
    return rows;
}

// The amounts of 10 % of the rows, from the sorted amounts.
struct Range {
    double Low, High;
    uint32_t Count;
};
Range TenPercent() {
    std::vector<double> amounts(Rows());
    for (uint32_t k = 0; k < Rows(); ++k) amounts[k] = RowAmount(static_cast<int32_t>(k));
    std::sort(amounts.begin(), amounts.end());
    const uint32_t count = std::max<uint32_t>(1, Rows() / 10);
    const uint32_t first = Rows() / 3;
    return {amounts[first], amounts[first + count - 1], count};
}

struct OurSide : SqlSide {
    std::unique_ptr<TkrSqlTableProxy> table;

    OurSide() {
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"t", *Columns(), {0, 1, 0, 0, 0, -1, 1, 0, 0, 2, 0, -1}, options, {}, {},
                           {});
        FillTable(u"t", Rows());
        table = proxy->TableByName(nullptr, u"", u"t", u"", somReadOnly, true, u"");
    }
    uint64_t ReadRows() {
        uint64_t rows = 0;
        table->Iterate(
            [&](void*) {
                for (int32_t i = 0; i < 4; ++i) benchmark::DoNotOptimize(table->FieldNC(i)->GetValue());
                ++rows;
                return true;
            },
            nullptr, false, false);
        return rows;
    }
    uint64_t Scan() {
        table->SetIndex(u"$SQL$PRIMARYKEY$INDEX#0");
        return ReadRows();
    }
    uint64_t RangeRead(const Range& aRange) {
        table->SetIndex(u"$SQL$INDEX#0");
        table->SetRange({os::Variant(aRange.Low)}, {os::Variant(aRange.High)}, 1, 1, true, true, 0);
        const uint64_t rows = ReadRows();
        table->ClearRange();
        return rows;
    }
};

struct SQLiteSide {
    TempFolder folder{"kr_sql_bench_sqlite"};
    sqlite3* db = nullptr;

    SQLiteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
        Exec(db,
             "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d INTEGER); CREATE INDEX t_c ON t(c)");
        FillSqliteTable(db, "t", Rows());
    }
    ~SQLiteSide() { sqlite3_close(db); }

    uint64_t Step(sqlite3_stmt* aStatement) {
        uint64_t rows = 0;
        while (sqlite3_step(aStatement) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(aStatement, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(aStatement, 1));
            benchmark::DoNotOptimize(sqlite3_column_double(aStatement, 2));
            benchmark::DoNotOptimize(sqlite3_column_int64(aStatement, 3));
            ++rows;
        }
        sqlite3_finalize(aStatement);
        return rows;
    }
    uint64_t Scan() { return Step(Prepare(db, "SELECT a, b, c, d FROM t")); }
    uint64_t RangeRead(const Range& aRange) {
        sqlite3_stmt* select = Prepare(db, "SELECT a, b, c, d FROM t WHERE c BETWEEN ?1 AND ?2 ORDER BY c");
        sqlite3_bind_double(select, 1, aRange.Low);
        sqlite3_bind_double(select, 2, aRange.High);
        return Step(select);
    }
};

// The shortest of three passes of aRead, each checked to read aExpected rows: the machine is shared, and
// one pass of a scan is short enough for a neighbour's burst to halve its rate.
template <class F>
double BestSeconds(const char* aSide, const char* aStep, uint64_t aExpected, F&& aRead) {
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        uint64_t rows = 0;
        const double seconds = Seconds([&] { rows = aRead(); });
        if (rows != aExpected) {
            std::fprintf(stderr, "%s: %s read %llu rows, expected %llu\n", aSide, aStep,
                         static_cast<unsigned long long>(rows), static_cast<unsigned long long>(aExpected));
            std::abort();
        }
        if (pass == 0 || seconds < best) best = seconds;
    }
    return best;
}

template <class Side>
void RunSide(benchmark::State& aState, const char* aSide) {
    const Range range = TenPercent();
    for (auto _ : aState) {
        Side side;
        ReportRate(aState, std::string("scan ") + aSide, Rows(),
                   BestSeconds(aSide, "scan", Rows(), [&] { return side.Scan(); }), "scan");
        ReportRate(aState, std::string("range ") + aSide, range.Count,
                   BestSeconds(aSide, "range", range.Count, [&] { return side.RangeRead(range); }), "range");
    }
}

void BM_Ours(benchmark::State& aState) { RunSide<OurSide>(aState, "ours"); }
void BM_SQLite(benchmark::State& aState) { RunSide<SQLiteSide>(aState, "sqlite"); }

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    return RunBenchmarks(argc, argv, [] { PrintOursToSQLite(Rates(), {"scan", "range"}, "rows/s"); });
}
