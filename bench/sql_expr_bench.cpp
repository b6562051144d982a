// Evaluating value expressions, against SQLite 3 computing the same expressions in the same run: five
// expressions (integer arithmetic, floating point, BCD, a date plus an interval, string concatenation)
// over 1,000,000 rows. Prints ns per row of both and the ratio.
//
// Our rows: a stored table of the server engine, read through a table proxy whose fields the column
// references are bound to (by the benchmark's statement node, as a FROM source binds them; SELECT does not
// run yet); the expressions are compiled from SQL text. SQLite reads the same rows from a table of a file
// database with the same cache size, with SELECT sum(...) or max(...), prepared once. Both tables are filled
// before the timed steps. SQLite has no decimal type: its BCD expression runs on REAL, and its date
// arithmetic on ISO text with date(d, '+1 month').
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sql_expr_bench_support.h"
#include "engine/dictionary/bcd.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "platform/date_time.h"

// Heap allocations of the process, counted so that the summary can show allocations per row. The
// replaced operator new takes its memory from malloc, so the replaced deletes hand it back with free
// (which the compiler cannot see across the replacement).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> gAllocations{0};
void* operator new(std::size_t aSize) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(aSize == 0 ? 1 : aSize)) return p;
    throw std::bad_alloc();
}
void operator delete(void* aPointer) noexcept { std::free(aPointer); }
void operator delete(void* aPointer, std::size_t) noexcept { std::free(aPointer); }

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int kRows = 1000000;

struct ExpressionCase {
    const char* Name;
    const char16_t* Ours;
    const char* Sqlite;
};
const ExpressionCase kCases[] = {
    {"integer", u"a * 3 + b / 7 - a", "SELECT sum(a * 3 + b / 7 - a) FROM t"},
    {"float", u"x * 1.5 + y / 3.25", "SELECT sum(x * 1.5 + y / 3.25) FROM t"},
    {"bcd", u"p + q * 2", "SELECT sum(p + q * 2) FROM t"},
    {"date+interval", u"d + INTERVAL '1' MONTH", "SELECT max(date(d, '+1 month')) FROM t"},
    {"concat", u"s || u", "SELECT max(s || u) FROM t"},
};

// The columns of every row, as the getter hands them out.
struct Rows {
    std::vector<int32_t> A, B;
    std::vector<double> X, Y, D;
    std::vector<os::Variant> P, Q;
    std::vector<std::u16string> S, U;
    Rows() {
        for (int i = 0; i < kRows; ++i) {
            A.push_back(i % 100000);
            B.push_back(i % 977 + 1);
            X.push_back(i * 0.25);
            Y.push_back((i % 1000) * 1.5);
            P.push_back(
                krFmtBcdToVariant(krStrToFmtBcd(std::u16string(u"12.") + char16_t(u'0' + i % 10) + u"5")));
            Q.push_back(krFmtBcdToVariant(krStrToFmtBcd(u"0.125")));
            D.push_back(os::EncodeDate(2000 + i % 20, 1 + i % 12, 1 + i % 28));
            S.emplace_back(u"name").push_back(char16_t(u'a' + i % 26));
            U.emplace_back(u"-").push_back(char16_t(u'A' + i % 26));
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
        gTable.reset(new StoredTable({{u"a", krtInt32},
                                      {u"b", krtInt32},
                                      {u"x", krtDouble},
                                      {u"y", krtDouble},
                                      {u"p", krtFmtBCD, 10, 3},
                                      {u"q", krtFmtBCD, 10, 3},
                                      {u"d", krtDate},
                                      {u"s", krtWideString, 16},
                                      {u"u", krtWideString, 16}},
                                     kRows, [](TkrSqlTableProxy& aTable, int aRow) {
                                         const Rows& rows = TheRows();
                                         aTable.FieldNC(0)->SetValue(os::Variant(rows.A[aRow]));
                                         aTable.FieldNC(1)->SetValue(os::Variant(rows.B[aRow]));
                                         aTable.FieldNC(2)->SetValue(os::Variant(rows.X[aRow]));
                                         aTable.FieldNC(3)->SetValue(os::Variant(rows.Y[aRow]));
                                         aTable.FieldNC(4)->SetValue(rows.P[aRow]);
                                         aTable.FieldNC(5)->SetValue(rows.Q[aRow]);
                                         aTable.FieldNC(6)->SetValue(os::Variant::FromDate(rows.D[aRow]));
                                         aTable.FieldNC(7)->SetValue(os::Variant(rows.S[aRow]));
                                         aTable.FieldNC(8)->SetValue(os::Variant(rows.U[aRow]));
                                     }));
    return *gTable;
}

void BM_Ours(benchmark::State& state) {
    const ExpressionCase& c = kCases[state.range(0)];
    StoredTable& stored = TheTable();
    TkrSqlContext context(nullptr, 0, nullptr);
    CompiledExpression compiled = Compile(c.Ours, stored.table.get());
    compiled.Expr->GetType(&context);
    double seconds = 0;
    double checksum = 0;
    uint64_t rows = 0;
    const uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        seconds += Seconds([&] {
            rows += stored.Scan([&] {
                const os::Variant v = compiled.Expr->GetValue(&context);
                if (v.IsNumeric() || v.Type() == os::varDate)
                    checksum += v.AsDouble();
                else
                    checksum += static_cast<double>(v.AsString().size());
            });
        });
    }
    if (rows != static_cast<uint64_t>(kRows) * state.iterations()) {
        std::fprintf(stderr, "ours: %llu rows read\n", static_cast<unsigned long long>(rows));
        std::abort();
    }
    benchmark::DoNotOptimize(checksum);
    Rates()[std::string("allocations ") + c.Name] =
        static_cast<double>(gAllocations.load() - allocationsBefore) / static_cast<double>(rows);
    ReportRate(state, std::string("ours ") + c.Name, static_cast<double>(rows), seconds, "rows/s");
}

sqlite3* SqliteTable() {
    sqlite3* db = SqliteFileDatabase("kr_sql_expr_bench_sqlite");
    Exec(db, "CREATE TABLE t (a INTEGER, b INTEGER, x REAL, y REAL, p REAL, q REAL, d TEXT, s TEXT, u TEXT)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const Rows& rows = TheRows();
    for (int i = 0; i < kRows; ++i) {
        sqlite3_bind_int(insert, 1, rows.A[i]);
        sqlite3_bind_int(insert, 2, rows.B[i]);
        sqlite3_bind_double(insert, 3, rows.X[i]);
        sqlite3_bind_double(insert, 4, rows.Y[i]);
        sqlite3_bind_double(insert, 5, rows.P[i].AsDouble());
        sqlite3_bind_double(insert, 6, rows.Q[i].AsDouble());
        uint16_t y, m, d;
        os::DecodeDate(rows.D[i], y, m, d);
        char date[32];
        std::snprintf(date, sizeof date, "%04u-%02u-%02u", y, m, d);
        sqlite3_bind_text(insert, 7, date, -1, SQLITE_TRANSIENT);
        const std::string s(rows.S[i].begin(), rows.S[i].end()), u(rows.U[i].begin(), rows.U[i].end());
        sqlite3_bind_text(insert, 8, s.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 9, u.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    return db;
}

void BM_Sqlite(benchmark::State& state) {
    const ExpressionCase& c = kCases[state.range(0)];
    static sqlite3* db = SqliteTable();
    sqlite3_stmt* query = Prepare(db, c.Sqlite);
    double seconds = 0;
    for (auto _ : state) {
        seconds += Seconds([&] {
            Check(sqlite3_step(query) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR, db);
            benchmark::DoNotOptimize(sqlite3_column_type(query, 0));
            sqlite3_reset(query);
        });
    }
    sqlite3_finalize(query);
    ReportRate(state, std::string("sqlite ") + c.Name,
               static_cast<double>(kRows) * static_cast<double>(state.iterations()), seconds, "rows/s");
}

BENCHMARK(BM_Ours)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sqlite)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PrintSummary() {
    auto& rates = Rates();
    std::printf("%d rows per run; ns per row (ours, SQLite), ours / SQLite, our heap allocations per row:\n",
                kRows);
    for (const ExpressionCase& c : kCases) {
        const double ours = rates[std::string("ours ") + c.Name],
                     sqlite = rates[std::string("sqlite ") + c.Name];
        if (ours <= 0 || sqlite <= 0) continue;
        std::printf("  %-14s %8.1f %8.1f  %5.2f  %.2f\n", c.Name, 1e9 / ours, 1e9 / sqlite, sqlite / ours,
                    rates[std::string("allocations ") + c.Name]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int result = RunBenchmarks(argc, argv, PrintSummary);
    gTable.reset();
    return result;
}
