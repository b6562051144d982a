// Reading through a table proxy against SQLite 3, in one process, on the same table of (Int32 key,
// ShortString(40) name, Float64 amount, Int64 count) with an index on the amount:
//   scan   every row through the proxy, each field read into a variant (SQLite: stepping
//          "SELECT a, b, c, d FROM t" and reading each column);
//   range  10 % of the rows through SetRange on the amount index (SQLite: the same range through its index).
// Equal cache sizes; both tables are filled before the timed steps, whose passes alternate between the
// sides. Prints each side's best rate in rows per second, ours/SQLite, and the spread of the paired
// passes' ratios. KR_PROXY_ROWS sets another row count; KR_PROXY_STEP=scan or range runs that step alone
// (for a profile of one loop).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // Each field is read into the row's variant of that field, as the SQL engine's column reads do: a
    // text lands in the buffer the variant kept from the row before.
    uint64_t ReadRows() {
        uint64_t rows = 0;
        os::Variant values[4];
        table->Iterate(
            [&](void*) {
                for (int32_t i = 0; i < 4; ++i) {
                    table->FieldNC(i)->GetValueInto(values[i]);
                    benchmark::DoNotOptimize(values[i]);
                }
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

// Both sides read in turn, pass after pass, so that a neighbour's burst on the shared machine falls on
// both alike; each side counts its shortest pass (each checked to read aExpected rows), and the run also
// prints the median of the pairs' ratios. KR_PROXY_PASSES sets another number of passes (5).
int Passes() {
    static const int passes = [] {
        const char* text = std::getenv("KR_PROXY_PASSES");
        const long value = text != nullptr ? std::atol(text) : 0;
        return value > 0 ? static_cast<int>(value) : 5;
    }();
    return passes;
}

template <class F>
double TimedPass(const char* aSide, const char* aStep, uint64_t aExpected, F&& aRead) {
    uint64_t rows = 0;
    const double seconds = Seconds([&] { rows = aRead(); });
    if (rows != aExpected) {
        std::fprintf(stderr, "%s: %s read %llu rows, expected %llu\n", aSide, aStep,
                     static_cast<unsigned long long>(rows), static_cast<unsigned long long>(aExpected));
        std::abort();
    }
    return seconds;
}

// Whether the step aStep runs (KR_PROXY_STEP names one step, else all run).
bool StepWanted(const char* aStep) {
    const char* only = std::getenv("KR_PROXY_STEP");
    return only == nullptr || *only == '\0' || std::strcmp(only, aStep) == 0;
}

template <class Ours, class Theirs>
void RunStep(benchmark::State& aState, const char* aStep, uint64_t aRows, Ours&& aOurs, Theirs&& aTheirs) {
    if (!StepWanted(aStep)) return;
    double ourBest = 0, theirBest = 0;
    std::vector<double> ratios;
    for (int pass = 0; pass < Passes(); ++pass) {
        // The side that reads first changes each pass.
        double ours = 0, theirs = 0;
        if (pass % 2 == 0) {
            ours = TimedPass("ours", aStep, aRows, aOurs);
            theirs = TimedPass("sqlite", aStep, aRows, aTheirs);
        } else {
            theirs = TimedPass("sqlite", aStep, aRows, aTheirs);
            ours = TimedPass("ours", aStep, aRows, aOurs);
        }
        if (pass == 0 || ours < ourBest) ourBest = ours;
        if (pass == 0 || theirs < theirBest) theirBest = theirs;
        ratios.push_back(theirs / ours);
    }
    std::sort(ratios.begin(), ratios.end());
    ReportRate(aState, std::string(aStep) + " ours", static_cast<double>(aRows), ourBest, aStep);
    Rates()[std::string(aStep) + " sqlite"] = static_cast<double>(aRows) / theirBest;
    Rates()[std::string(aStep) + " pairs"] = ratios[ratios.size() / 2];
    Rates()[std::string(aStep) + " low"] = ratios.front();
    Rates()[std::string(aStep) + " high"] = ratios.back();
}

void BM_OursAndSQLite(benchmark::State& aState) {
    const Range range = TenPercent();
    for (auto _ : aState) {
        OurSide ours;
        SQLiteSide theirs;
        RunStep(
            aState, "scan", Rows(), [&] { return ours.Scan(); }, [&] { return theirs.Scan(); });
        RunStep(
            aState, "range", range.Count, [&] { return ours.RangeRead(range); },
            [&] { return theirs.RangeRead(range); });
    }
}

BENCHMARK(BM_OursAndSQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintSummary() {
    PrintOursToSQLite(Rates(), {"scan", "range"}, "rows/s");
    std::printf("\n%-14s %12s %12s %12s\n", "step", "pairs median", "lowest", "highest");
    for (const char* step : {"scan", "range"}) {
        if (!StepWanted(step)) continue;
        const std::string key(step);
        std::printf("%-14s %12.2f %12.2f %12.2f\n", step, Rates()[key + " pairs"], Rates()[key + " low"],
                    Rates()[key + " high"]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    return RunBenchmarks(argc, argv, PrintSummary);
}
