// Evaluating predicates, against SQLite 3 filtering the same rows with the same predicates in the same
// run: LIKE with a leading, a trailing and a floating segment, IN with 100 values and BETWEEN, each over
// 1,000,000 rows. Prints ns per row of both and the ratio.
//
// Our rows: a stored table of the server engine, read through a table proxy whose fields the column
// references are bound to (by the benchmark's statement node, as a FROM source binds them; SELECT does not
// run yet); the conditions are compiled from SQL text and evaluated as a WHERE filter would (AsBoolean per
// row, rows counted). SQLite counts the rows of a table of a file database with the same cache size with
// SELECT count(*) ... WHERE <predicate>, prepared once; its LIKE is made case-sensitive to match ours. Both
// tables are filled before the timed steps.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sql_bench_support.h"
#include "bench/sql_expr_bench_support.h"
#include "engine/sql/expr/predicates.h"

namespace {

using namespace kr;
using namespace kr::bench;

// KR_PREDICATE_ROWS sets another row count (a smaller one serves instruction counts under callgrind).
const int kRows = static_cast<int>(SqlRows("KR_PREDICATE_ROWS"));

struct PredicateCase {
    const char* Name;
    std::u16string Ours;
    std::string Sqlite;
};

std::string InList() {
    std::string list;
    for (int i = 0; i < 100; ++i) list += (i > 0 ? ", " : "") + std::to_string(i * 97);
    return list;
}

const std::vector<PredicateCase>& Cases() {
    static const std::vector<PredicateCase> cases = [] {
        const std::string in = InList();
        const std::vector<std::pair<const char*, std::string>> predicates = {
            {"like leading", "s LIKE 'name1%'"},    {"like trailing", "s LIKE '%77'"},
            {"like floating", "s LIKE '%me%4%'"},   {"in 100", "n IN (" + in + ")"},
            {"between", "n BETWEEN 1000 AND 5000"},
        };
        std::vector<PredicateCase> all;
        for (const auto& [name, text] : predicates)
            all.push_back(
                {name, std::u16string(text.begin(), text.end()), "SELECT count(*) FROM t WHERE " + text});
        return all;
    }();
    return cases;
}

struct Rows {
    std::vector<std::u16string> S;
    std::vector<int32_t> N;
    Rows() {
        for (int i = 0; i < kRows; ++i) {
            const std::string s = "name" + std::to_string(i % 100000);
            S.emplace_back(s.begin(), s.end());
            N.push_back(static_cast<int32_t>((i * 7919LL) % 10007));
        }
    }
};
const Rows& TheRows() {
    static const Rows rows;
    return rows;
}

// The rows in a stored table of the server engine, read back through a table proxy.
// Freed before main returns: the engine's own statics must outlive it.
std::unique_ptr<StoredTable> gTable;
StoredTable& TheTable() {
    if (!gTable)
        gTable.reset(new StoredTable(
            {{u"s", krtWideString, 16}, {u"n", krtInt32}}, kRows, [](TkrSqlTableProxy& aTable, int aRow) {
                const Rows& rows = TheRows();
                aTable.FieldNC(0)->SetValue(os::Variant(rows.S[static_cast<size_t>(aRow)]));
                aTable.FieldNC(1)->SetValue(os::Variant(rows.N[static_cast<size_t>(aRow)]));
            }));
    return *gTable;
}

void BM_Ours(benchmark::State& state) {
    const PredicateCase& c = Cases()[static_cast<size_t>(state.range(0))];
    StoredTable& stored = TheTable();
    TkrSqlContext context(nullptr, 0, nullptr);
    CompiledExpression compiled = Compile(u"(" + c.Ours + u")", stored.table.get());
    TkrSqlCondExp& condition = *static_cast<TkrSqlFacCond*>(compiled.Expr->SingleFactor())->Condition();
    condition.GetType(&context);
    double seconds = 0;
    int64_t selected = 0;
    uint64_t rows = 0;
    for (auto _ : state) {
        seconds += Seconds(
            [&] { rows += stored.Scan([&] { selected += condition.AsBoolean(&context) == tsbTrue; }); });
    }
    if (rows != static_cast<uint64_t>(kRows) * state.iterations()) {
        std::fprintf(stderr, "ours: %llu rows read\n", static_cast<unsigned long long>(rows));
        std::abort();
    }
    Rates()[std::string("selected ") + c.Name] =
        static_cast<double>(selected) / static_cast<double>(state.iterations());
    ReportRate(state, std::string("ours ") + c.Name, static_cast<double>(rows), seconds, "rows/s");
}

// The rows read with no predicate: the floor under every case of ours (reading the row, not
// evaluating).
void BM_OursScanOnly(benchmark::State& state) {
    StoredTable& stored = TheTable();
    double seconds = 0;
    uint64_t rows = 0;
    for (auto _ : state) seconds += Seconds([&] { rows += stored.Scan([] {}); });
    ReportRate(state, "ours scan only", static_cast<double>(rows), seconds, "rows/s");
}

sqlite3* SqliteTable() {
    sqlite3* db = SqliteFileDatabase("kr_sql_predicate_bench_sqlite");
    Exec(db, "PRAGMA case_sensitive_like = ON");
    Exec(db, "CREATE TABLE t (s TEXT, n INTEGER)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES (?, ?)");
    const Rows& rows = TheRows();
    for (int i = 0; i < kRows; ++i) {
        const std::string s(rows.S[i].begin(), rows.S[i].end());
        sqlite3_bind_text(insert, 1, s.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, rows.N[i]);
        Check(sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    return db;
}

void BM_Sqlite(benchmark::State& state) {
    const PredicateCase& c = Cases()[static_cast<size_t>(state.range(0))];
    static sqlite3* db = SqliteTable();
    sqlite3_stmt* query = Prepare(db, c.Sqlite.c_str());
    double seconds = 0;
    int64_t selected = 0;
    for (auto _ : state) {
        seconds += Seconds([&] {
            Check(sqlite3_step(query) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR, db);
            selected += sqlite3_column_int64(query, 0);
            sqlite3_reset(query);
        });
    }
    sqlite3_finalize(query);
    Rates()[std::string("sqlite selected ") + c.Name] =
        static_cast<double>(selected) / static_cast<double>(state.iterations());
    ReportRate(state, std::string("sqlite ") + c.Name,
               static_cast<double>(kRows) * static_cast<double>(state.iterations()), seconds, "rows/s");
}

BENCHMARK(BM_Ours)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sqlite)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OursScanOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PrintSummary() {
    auto& rates = Rates();
    std::printf("%d rows per run; ns per row (ours, SQLite), ours / SQLite, rows selected (ours, SQLite):\n",
                kRows);
    for (const PredicateCase& c : Cases()) {
        const double ours = rates[std::string("ours ") + c.Name],
                     sqlite = rates[std::string("sqlite ") + c.Name];
        if (ours <= 0 || sqlite <= 0) continue;
        std::printf("  %-14s %8.1f %8.1f  %5.2f  %.0f %.0f\n", c.Name, 1e9 / ours, 1e9 / sqlite,
                    sqlite / ours, rates[std::string("selected ") + c.Name],
                    rates[std::string("sqlite selected ") + c.Name]);
    }
    if (rates["ours scan only"] > 0)
        std::printf("  ours reading the rows alone: %.1f ns per row\n", 1e9 / rates["ours scan only"]);
}

}  // namespace

int main(int argc, char** argv) {
    const int result = RunBenchmarks(argc, argv, PrintSummary);
    gTable.reset();
    return result;
}
