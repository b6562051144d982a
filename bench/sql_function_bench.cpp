// Built-in functions, CAST and aggregates over 1,000,000 values of a stored table, against SQLite 3
// computing the same functions over a table of the same values in the same run: ABS, UPPER, SUBSTRING,
// CAST to DECIMAL(10,2), and the aggregates SUM, AVG and COUNT(DISTINCT). Prints ns per value of both
// and the ratio.
//
// Ours: the expressions are compiled from SQL text (the built-in calls resolve through the process-wide
// function hub) and evaluated once per row of a table read through a table proxy; their column
// references are bound to the proxy's fields (by the benchmark's statement node, as a FROM source binds
// them), so that values are read from the proxy's record. The aggregates feed their accumulators row by
// row.
// SQLite: one prepared SELECT per case over a table in a database file (WAL, cache as large as ours).
// SQLite has no decimal type: its CAST case is round(x, 2) on REAL.
//
// Besides the mean of each side over its own run of passes, BM_Alternating/<case> runs the two sides'
// passes in turn (ours, SQLite, ours, ...) and keeps each side's fastest: on a shared machine a pass that
// another process slowed says little, and two sides measured in turn over the same seconds meet the same
// load, so the ratio of their fastest passes varies much less from run to run than the ratio of means.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "bench/sql_expr_bench_support.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/routines/standard_functions.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int kRows = 1000000;

struct FunctionCase {
    const char* Name;
    const char16_t* Ours;
    bool Aggregate;
    const char* Sqlite;
};
const FunctionCase kCases[] = {
    {"ABS", u"ABS(a)", false, "SELECT sum(abs(a)) FROM t"},
    {"UPPER", u"UPPER(s)", false, "SELECT max(upper(s)) FROM t"},
    {"SUBSTRING", u"SUBSTRING(s FROM 2 FOR 3)", false, "SELECT max(substr(s, 2, 3)) FROM t"},
    {"CAST DEC(10,2)", u"CAST(x AS DECIMAL(10, 2))", false, "SELECT sum(round(x, 2)) FROM t"},
    {"SUM", u"SUM(a)", true, "SELECT sum(a) FROM t"},
    {"AVG", u"AVG(a)", true, "SELECT avg(a) FROM t"},
    {"COUNT(DISTINCT)", u"COUNT(DISTINCT a)", true, "SELECT count(DISTINCT a) FROM t"},
};
constexpr int kCaseCount = static_cast<int>(std::size(kCases));

// The values of row k, alike on both sides.
int32_t RowA(int k) { return (k % 2 == 0 ? -1 : 1) * (k % 50000); }
double RowX(int k) { return k * 0.123456; }
std::string RowS(int k) { return "name" + std::string(1, static_cast<char>('a' + k % 26)) + "xyz"; }

// The stored table t(k key, a Int32, x Double, s ShortString(20)), its proxy and a context over its row.
struct OurSide : SqlSide {
    std::unique_ptr<TkrSqlTableProxy> table;
    TkrSqlContext context{nullptr, 0, nullptr};

    OurSide() {
        const auto defs = Defs(
            {{u"k", krtInt32, 0}, {u"a", krtInt32, 0}, {u"x", krtDouble, 0}, {u"s", krtShortString, 20}});
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"t", *defs, {0, 1, 0, 0, 0, -1}, options, {}, {}, {});
        auto writer = proxy->TableByName(nullptr, u"", u"t", u"", somWriteShared, true, u"");
        OkOrAbort(proxy->StartTransaction(false, false, false), "start");
        writer->BeginBatchPostMode();
        for (int k = 0; k < kRows; ++k) {
            writer->Insert();
            writer->FieldNC(0)->SetValue(os::Variant(k));
            writer->FieldNC(1)->SetValue(os::Variant(RowA(k)));
            writer->FieldNC(2)->SetValue(os::Variant(RowX(k)));
            writer->FieldNC(3)->SetValue(os::Variant(os::Utf8ToUtf16(RowS(k))));
            writer->Post();
        }
        writer->EndBatchPostMode(false);
        proxy->Commit();
        writer.reset();
        table = proxy->TableByName(nullptr, u"", u"t", u"", somReadOnly, true, u"");
    }
};

// The fastest pass of each side's case in BM_Alternating, in seconds, by "ours <case>" and "sqlite <case>".
std::map<std::string, double>& BestPasses() {
    static std::map<std::string, double> best;
    return best;
}

// Made on first use and freed at the end of main, while the engine's own statics still stand.
std::unique_ptr<OurSide> gOurs;
OurSide& Ours() {
    if (!gOurs) gOurs = std::make_unique<OurSide>();
    return *gOurs;
}

// The length of a text value, read in place (the checksum adds no copy of its own to our side).
size_t TextLength(const os::Variant& aValue) {
    return aValue.Type() == os::varUString || aValue.Type() == os::varOleStr ? aValue.StringRef().size()
                                                                             : aValue.AsString().size();
}

// A case of ours compiled over the table, and one pass of it over every row.
struct OursCase {
    CompiledExpression Compiled;
    TkrSqlAggregate* Aggregate = nullptr;
    double Checksum = 0;

    explicit OursCase(const FunctionCase& aCase) : Compiled(Compile(aCase.Ours, Ours().table.get())) {
        if (aCase.Aggregate)
            Aggregate = static_cast<TkrSqlFacAgg&>(*Compiled.Expr->SingleFactor()).Aggregate();
    }
    void Pass() {
        OurSide& side = Ours();
        TkrSqlSimpleExpression& expression = *Compiled.Expr;
        if (Aggregate != nullptr) Aggregate->CreateCounter(Aggregate->SimpleExpression(), &side.context);
        int64_t rows = 0;
        side.table->Iterate(
            [&](void*) {
                ++rows;
                if (Aggregate != nullptr) {
                    Aggregate->Update(&side.context);
                    return true;
                }
                const os::Variant value = expression.GetValue(&side.context);
                Checksum += value.IsString() ? static_cast<double>(TextLength(value)) : value.AsDouble();
                return true;
            },
            nullptr, false, false);
        if (Aggregate != nullptr) Checksum += expression.GetValue(&side.context).AsDouble();
        if (rows != kRows) {
            std::fprintf(stderr, "ours: read %lld rows\n", static_cast<long long>(rows));
            std::abort();
        }
    }
};

void BM_Ours(benchmark::State& state) {
    const FunctionCase& c = kCases[state.range(0)];
    OursCase ours(c);
    double seconds = 0;
    for (auto _ : state) seconds += Seconds([&] { ours.Pass(); });
    benchmark::DoNotOptimize(ours.Checksum);
    ReportRate(state, std::string("ours ") + c.Name,
               static_cast<double>(kRows) * static_cast<double>(state.iterations()), seconds, "values/s");
}

// The rows read with nothing computed: the floor under every case of ours.
void BM_OursScanOnly(benchmark::State& state) {
    OurSide& side = Ours();
    double seconds = 0;
    int64_t rows = 0;
    for (auto _ : state)
        seconds +=
            Seconds([&] { side.table->Iterate([&](void*) { return ++rows > 0; }, nullptr, false, false); });
    ReportRate(state, "ours scan only", static_cast<double>(rows), seconds, "values/s");
}

struct SqliteSide {
    TempFolder folder{"kr_function_bench_sqlite"};
    sqlite3* db = nullptr;

    SqliteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
        Exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, a INTEGER, x REAL, s TEXT)");
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES (?, ?, ?, ?)");
        for (int k = 0; k < kRows; ++k) {
            sqlite3_bind_int(insert, 1, k);
            sqlite3_bind_int(insert, 2, RowA(k));
            sqlite3_bind_double(insert, 3, RowX(k));
            const std::string s = RowS(k);
            sqlite3_bind_text(insert, 4, s.c_str(), -1, SQLITE_TRANSIENT);
            Check(sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
    }
    ~SqliteSide() { sqlite3_close(db); }
};

SqliteSide& Sqlite() {
    static SqliteSide side;
    return side;
}

// A case of SQLite's prepared, and one pass of it.
struct SqliteCase {
    sqlite3_stmt* Query;
    explicit SqliteCase(const FunctionCase& aCase) : Query(Prepare(Sqlite().db, aCase.Sqlite)) {}
    ~SqliteCase() { sqlite3_finalize(Query); }
    SqliteCase(const SqliteCase&) = delete;
    SqliteCase& operator=(const SqliteCase&) = delete;
    void Pass() {
        Check(sqlite3_step(Query) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR, Sqlite().db);
        benchmark::DoNotOptimize(sqlite3_column_type(Query, 0));
        sqlite3_reset(Query);
    }
};

void BM_Sqlite(benchmark::State& state) {
    const FunctionCase& c = kCases[state.range(0)];
    SqliteCase sqlite(c);
    double seconds = 0;
    for (auto _ : state) seconds += Seconds([&] { sqlite.Pass(); });
    ReportRate(state, std::string("sqlite ") + c.Name,
               static_cast<double>(kRows) * static_cast<double>(state.iterations()), seconds, "values/s");
}

// A pass of ours and a pass of SQLite's in turn, each side's fastest kept (an iteration is one of each).
void BM_Alternating(benchmark::State& state) {
    const FunctionCase& c = kCases[state.range(0)];
    OursCase ours(c);
    SqliteCase sqlite(c);
    double oursBest = 0, sqliteBest = 0;
    const auto keep = [](double& aBest, double aSeconds) {
        if (aBest == 0 || aSeconds < aBest) aBest = aSeconds;
    };
    for (auto _ : state) {
        keep(oursBest, Seconds([&] { ours.Pass(); }));
        keep(sqliteBest, Seconds([&] { sqlite.Pass(); }));
    }
    benchmark::DoNotOptimize(ours.Checksum);
    BestPasses()[std::string("ours ") + c.Name] = oursBest;
    BestPasses()[std::string("sqlite ") + c.Name] = sqliteBest;
}

// Each case runs for a second; KR_FUNCTION_BENCH_RUNS=n runs it exactly n times instead, so that counters
// of two runs (perf stat) differ by n passes over the rows.
void Runs(benchmark::internal::Benchmark* aBenchmark) {
    const char* runs = std::getenv("KR_FUNCTION_BENCH_RUNS");
    if (runs != nullptr && std::atoi(runs) > 0)
        aBenchmark->Iterations(std::atoi(runs));
    else
        aBenchmark->MinTime(1.0);
}

// Each case runs ours and then SQLite's, one right after the other, so that the two sides of a ratio meet
// the same load of a shared machine (the names stay BM_Ours/<case> and BM_Sqlite/<case>).
const bool kRegistered = [] {
    for (int c = 0; c < kCaseCount; ++c) {
        benchmark::RegisterBenchmark("BM_Ours", BM_Ours)->Arg(c)->Unit(benchmark::kMillisecond)->Apply(Runs);
        benchmark::RegisterBenchmark("BM_Sqlite", BM_Sqlite)
            ->Arg(c)
            ->Unit(benchmark::kMillisecond)
            ->Apply(Runs);
    }
    for (int c = 0; c < kCaseCount; ++c)
        benchmark::RegisterBenchmark("BM_Alternating", BM_Alternating)
            ->Arg(c)
            ->Unit(benchmark::kMillisecond)
            ->Apply(Runs);
    benchmark::RegisterBenchmark("BM_OursScanOnly", BM_OursScanOnly)
        ->Unit(benchmark::kMillisecond)
        ->Apply(Runs);
    return true;
}();

void PrintSummary() {
    auto& rates = Rates();
    auto& best = BestPasses();
    std::printf(
        "%d values per run; ns per value (ours, SQLite), our time / SQLite's time, over all passes"
        " (mean) and of each side's fastest pass, the two sides in turn:\n",
        kRows);
    for (const FunctionCase& c : kCases) {
        const std::string oursKey = std::string("ours ") + c.Name,
                          sqliteKey = std::string("sqlite ") + c.Name;
        const double ours = rates[oursKey], sqlite = rates[sqliteKey];
        const double oursBest = best[oursKey] * 1e9 / kRows, sqliteBest = best[sqliteKey] * 1e9 / kRows;
        if ((ours <= 0 || sqlite <= 0) && (oursBest <= 0 || sqliteBest <= 0)) continue;
        std::printf("  %-16s", c.Name);
        if (ours > 0 && sqlite > 0)
            std::printf(" mean %8.1f %8.1f  %5.2f", 1e9 / ours, 1e9 / sqlite, sqlite / ours);
        if (oursBest > 0 && sqliteBest > 0)
            std::printf("   fastest %8.1f %8.1f  %5.2f", oursBest, sqliteBest, oursBest / sqliteBest);
        std::printf("\n");
    }
    if (rates["ours scan only"] > 0)
        std::printf("  ours reading the rows alone: %.1f ns per row\n", 1e9 / rates["ours scan only"]);
}

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    krInstallSqlFunctionHub();
    krInstallSqlFieldAccess();
    const int result = RunBenchmarks(argc, argv, PrintSummary);
    gOurs.reset();
    return result;
}
