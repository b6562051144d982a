// Built-in functions, CAST and aggregates over 1,000,000 values, against SQLite 3 computing the same
// functions over a table of the same values in the same run: ABS, UPPER, SUBSTRING, CAST to
// DECIMAL(10,2), and the aggregates SUM, AVG and COUNT(DISTINCT). Prints ns per value of both and the
// ratio.
//
// Our values: the table proxies and the builder rules of these nodes are not there yet, so every value
// is read from memory through the execution context's external column getter (the route per-record
// filters take) and handed to the function's value rule, the accumulator and its DISTINCT value set.
// SQLite reads the same values from a table of an in-memory database (cache as large as the data) with
// one prepared SELECT per case. SQLite has no decimal type: its CAST case is round(x, 2) on REAL.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/sql/expr/aggregate_counters.h"
#include "engine/sql/expr/cast_value.h"
#include "engine/sql/expr/string_functions.h"
#include "engine/sql/routines/builtin_functions.h"
#include "engine/sql/tree/sql_context.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int kRows = 1000000;

enum CaseId { cAbs, cUpper, cSubstring, cCast, cSum, cAvg, cCountDistinct, cCount };
struct FunctionCase {
    const char* Name;
    int Column;  // 0: a (integer), 1: x (double), 2: s (text)
    const char* Sqlite;
};
const FunctionCase kCases[cCount] = {
    {"ABS", 0, "SELECT sum(abs(a)) FROM t"},
    {"UPPER", 2, "SELECT max(upper(s)) FROM t"},
    {"SUBSTRING", 2, "SELECT max(substr(s, 2, 3)) FROM t"},
    {"CAST DEC(10,2)", 1, "SELECT sum(round(x, 2)) FROM t"},
    {"SUM", 0, "SELECT sum(a) FROM t"},
    {"AVG", 0, "SELECT avg(a) FROM t"},
    {"COUNT(DISTINCT)", 0, "SELECT count(DISTINCT a) FROM t"},
};

struct Rows {
    std::vector<int32_t> A;
    std::vector<double> X;
    std::vector<std::u16string> S;
    Rows() {
        for (int i = 0; i < kRows; ++i) {
            A.push_back((i % 2 == 0 ? -1 : 1) * (i % 50000));
            X.push_back(i * 0.123456);
            S.push_back(u"name" + std::u16string(1, char16_t(u'a' + i % 26)) + u"xyz");
        }
    }
};
const Rows& TheRows() {
    static const Rows rows;
    return rows;
}

void BM_Ours(benchmark::State& state) {
    const CaseId id = static_cast<CaseId>(state.range(0));
    const FunctionCase& c = kCases[id];
    const Rows& rows = TheRows();
    int row = 0;
    TkrSqlContext context(nullptr, 0, nullptr);
    context.SetExternalColumnGetter([&](int32_t aIndex) -> os::Variant {
        switch (aIndex) {
            case 0:
                return os::Variant(rows.A[row]);
            case 1:
                return os::Variant(rows.X[row]);
            default:
                return os::Variant(rows.S[row]);
        }
    });
    const TkrBuiltinFunctionDef* abs = krFindBuiltinFunction(u"ABS");
    const TkrBuiltinFunctionDef* upper = krFindBuiltinFunction(u"UPPER");
    const TkrSubstringSpec substring{2, dirLeft, true, 3, false, dirLeft};
    const TkrCastTarget decimal{krtBCD, 10, 2};
    const TkrSQLAggFunction function = id == cSum ? agSum : id == cAvg ? agAvg : agCount;
    double seconds = 0, checksum = 0;
    for (auto _ : state) {
        auto counter = krCreateAggCounter(function, false, false);
        TkrSqlUniqueVariantList seen(nullptr);
        seconds += Seconds([&] {
            TkrBuiltinArg arg[1];
            arg[0].Type = c.Column == 2 ? krtNullString : krtInt32;
            for (row = 0; row < kRows; ++row) {
                os::Variant v = context.ExternalColumnGetter()(c.Column);
                switch (id) {
                    case cAbs:
                        arg[0].Value = std::move(v);
                        checksum += static_cast<double>(krCallBuiltin(*abs, arg).AsInt64());
                        break;
                    case cUpper:
                        arg[0].Value = std::move(v);
                        checksum += static_cast<double>(krCallBuiltin(*upper, arg).AsString().size());
                        break;
                    case cSubstring:
                        checksum += static_cast<double>(krSubstring(v.StringRef(), substring).size());
                        break;
                    case cCast:
                        checksum +=
                            static_cast<double>(krCastValue(v, krtDouble, decimal, u"").AsCurrency().Scaled);
                        break;
                    case cCountDistinct:
                        if (seen.AddValue(v)) counter->Increment();
                        break;
                    default:
                        counter->Add(v);
                        break;
                }
            }
            if (id >= cSum) checksum += krAggregateValue(function, *counter, krtInt64).AsDouble();
        });
    }
    benchmark::DoNotOptimize(checksum);
    ReportRate(state, std::string("ours ") + c.Name,
               static_cast<double>(kRows) * static_cast<double>(state.iterations()), seconds, "values/s");
}

sqlite3* SqliteTable() {
    sqlite3* db = nullptr;
    Check(sqlite3_open(":memory:", &db), db);
    Exec(db, "PRAGMA cache_size = -262144");
    Exec(db, "CREATE TABLE t (a INTEGER, x REAL, s TEXT)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES (?, ?, ?)");
    const Rows& rows = TheRows();
    for (int i = 0; i < kRows; ++i) {
        sqlite3_bind_int(insert, 1, rows.A[i]);
        sqlite3_bind_double(insert, 2, rows.X[i]);
        const std::string s(rows.S[i].begin(), rows.S[i].end());
        sqlite3_bind_text(insert, 3, s.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    return db;
}

void BM_Sqlite(benchmark::State& state) {
    const FunctionCase& c = kCases[state.range(0)];
    static sqlite3* db = SqliteTable();
    RunSqliteScan(state, db, c.Sqlite, std::string("sqlite ") + c.Name, kRows, "values/s");
}

BENCHMARK(BM_Ours)->DenseRange(0, cCount - 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sqlite)->DenseRange(0, cCount - 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PrintSummary() {
    auto& rates = Rates();
    std::printf("%d values per run; ns per value (ours, SQLite), our time / SQLite's time:\n", kRows);
    for (const FunctionCase& c : kCases) {
        const double ours = rates[std::string("ours ") + c.Name],
                     sqlite = rates[std::string("sqlite ") + c.Name];
        if (ours <= 0 || sqlite <= 0) continue;
        std::printf("  %-16s %8.1f %8.1f  %5.2f\n", c.Name, 1e9 / ours, 1e9 / sqlite, sqlite / ours);
    }
}

}  // namespace

int main(int argc, char** argv) { return RunBenchmarks(argc, argv, PrintSummary); }
