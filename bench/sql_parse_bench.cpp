// Scanning and recognizing SQL, against SQLite 3 preparing the same statements in the same run: a mix of
// 10,000 statements (queries with joins, sub-queries and CASE; INSERT with VALUES; CREATE TABLE), each
// scanned into a token list and recognized by a parser of its own, as a statement's prepare does; SQLite
// prepares and finalizes each on an in-memory database that holds the tables they name. Prints statements
// per second and MB of SQL text per second of both, and the ratio.
//
// Like for like as far as it goes: both take the statement text and end with a form the next step works
// from; SQLite's prepare also resolves names and generates its program, which our side does when queries
// compile. The second case measures the whole compile (scan, recognize, build the nodes, simplify them
// until nothing changes, as a preparation does before it binds to a database) of the statements of the
// mix that the builder takes, against SQLite preparing the same statements; binding to tables is not in
// it on our side.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int kStatements = 10000;
constexpr int kTables = 8;

// The statements of the mix, each in both dialects' common form.
class StatementMix {
  public:
    StatementMix() {
        std::mt19937 random(20241218);
        auto pick = [&](int aBound) { return static_cast<int>(random() % static_cast<unsigned>(aBound)); };
        auto table = [&] { return "t" + std::to_string(pick(kTables)); };
        auto column = [&] { return std::string(1, static_cast<char>('a' + pick(4))); };
        for (int i = 0; i < kStatements; ++i) {
            std::string sql;
            switch (i % 10) {
                case 0:
                case 1:
                case 2:
                case 3: {  // a query with a join, a sub-query and CASE
                    const std::string left = table(), right = table();
                    sql = "SELECT x." + column() + ", y." + column() + ", CASE WHEN x." + column() + " > " +
                          std::to_string(pick(1000)) + " THEN 'high' WHEN x." + column() +
                          " IS NULL THEN 'none' ELSE 'low' END AS band, x.c * 2 + y.d FROM " + left +
                          " x JOIN " + right + " y ON x.a = y.b LEFT OUTER JOIN " + table() +
                          " z ON z.a = x.a WHERE x." + column() + " IN (SELECT b FROM " + table() +
                          " WHERE c BETWEEN " + std::to_string(pick(100)) + " AND " +
                          std::to_string(100 + pick(100)) + ") AND y.d <> 'x''y' ORDER BY x.a DESC, 2";
                    break;
                }
                case 4:
                case 5:  // an aggregate query with grouping
                    sql = "SELECT a, COUNT(*), SUM(c), MAX(d) FROM " + table() +
                          " WHERE b LIKE 'ab%' OR (a = " + std::to_string(pick(50)) +
                          " AND NOT c < 0) GROUP BY a HAVING COUNT(*) > 1";
                    break;
                case 6:
                case 7:
                case 8: {  // INSERT with VALUES
                    sql = "INSERT INTO " + table() + " (a, b, c, d) VALUES ";
                    for (int row = 0; row < 3; ++row)
                        sql += std::string(row > 0 ? ", " : "") + "(" + std::to_string(pick(100000)) +
                               ", 'name " + std::to_string(pick(1000)) + "', " + std::to_string(pick(1000)) +
                               ".25, NULL)";
                    break;
                }
                default:  // CREATE TABLE
                    sql = "CREATE TABLE n" + std::to_string(i) +
                          " (a INTEGER NOT NULL, b VARCHAR(40), c DOUBLE PRECISION, d NUMERIC(10, 2) DEFAULT "
                          "0, "
                          "e DATE, f CHAR(8), PRIMARY KEY (a))";
                    break;
            }
            fUtf8.push_back(sql);
            fUtf16.emplace_back(sql.begin(), sql.end());
            fBytes += static_cast<double>(sql.size());
        }
    }
    const std::vector<std::string>& Utf8() const { return fUtf8; }
    const std::vector<std::u16string>& Utf16() const { return fUtf16; }
    double Megabytes() const { return fBytes / 1e6; }

  private:
    std::vector<std::string> fUtf8;
    std::vector<std::u16string> fUtf16;
    double fBytes = 0;
};

const StatementMix& Mix() {
    static const StatementMix mix;
    return mix;
}

// One statement as the prepare pipeline takes it: a scan into a token list, then a parser of its own.
bool ScanAndRecognize(const std::u16string& aText) {
    std::unique_ptr<TTokenList> tokens;
    TkrSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) return false;
    TkrSQLParser parser(tokens.get());
    return parser.Parse();
}

// The whole compile of one statement; false when the builder refuses it.
bool CompileAndSimplify(const std::u16string& aText) {
    try {
        std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(aText);
        TkrSqlContext context(nullptr, os::Now(), nullptr);
        while (compiled->Block().Simplify(&context)) {
        }
        return true;
    } catch (const os::Exception&) {
        return false;
    }
}

sqlite3* SqliteWithTables() {
    sqlite3* db = nullptr;
    Check(sqlite3_open(":memory:", &db), db);
    for (int i = 0; i < kTables; ++i)
        Exec(db, ("CREATE TABLE t" + std::to_string(i) +
                  " (a INTEGER, b VARCHAR(40), c DOUBLE PRECISION, d NUMERIC(10, 2))")
                     .c_str());
    return db;
}

// Both sides in alternation, round by round, so that the load of a shared machine weighs on both alike.
void BM_ScanAndRecognizeVersusSqlitePrepare(benchmark::State& state) {
    const StatementMix& mix = Mix();
    for (const std::u16string& text : mix.Utf16())
        if (!ScanAndRecognize(text)) {
            std::fprintf(stderr, "not recognized: %s\n", std::string(text.begin(), text.end()).c_str());
            std::abort();
        }
    sqlite3* db = SqliteWithTables();
    for (const std::string& sql : mix.Utf8()) sqlite3_finalize(Prepare(db, sql.c_str()));
    double ours = 0;
    double theirs = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        ours += Seconds([&] {
            for (const std::u16string& text : mix.Utf16()) benchmark::DoNotOptimize(ScanAndRecognize(text));
        });
        theirs += Seconds([&] {
            for (const std::string& sql : mix.Utf8()) {
                sqlite3_stmt* statement = nullptr;
                sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
                sqlite3_finalize(statement);
            }
        });
        ++rounds;
    }
    sqlite3_close(db);
    const double statements = static_cast<double>(rounds) * kStatements;
    ReportRate(state, "korvid statements", statements, ours, "ours stmt/s");
    ReportRate(state, "sqlite statements", statements, theirs, "sqlite stmt/s");
    Rates()["korvid MB"] = static_cast<double>(rounds) * mix.Megabytes() / ours;
    Rates()["sqlite MB"] = static_cast<double>(rounds) * mix.Megabytes() / theirs;
}

BENCHMARK(BM_ScanAndRecognizeVersusSqlitePrepare)->Unit(benchmark::kMillisecond)->MinTime(4.0);

// The statements of the mix that the builder compiles, in both forms.
struct Compilable {
    std::vector<std::u16string> Utf16;
    std::vector<std::string> Utf8;
};

const Compilable& CompilableMix() {
    static const Compilable subset = [] {
        Compilable c;
        const StatementMix& mix = Mix();
        for (size_t i = 0; i < mix.Utf16().size(); ++i)
            if (CompileAndSimplify(mix.Utf16()[i])) {
                c.Utf16.push_back(mix.Utf16()[i]);
                c.Utf8.push_back(mix.Utf8()[i]);
            }
        return c;
    }();
    return subset;
}

void BM_CompileVersusSqlitePrepare(benchmark::State& state) {
    const Compilable& subset = CompilableMix();
    if (subset.Utf16.empty()) {
        state.SkipWithError("no statement of the mix compiles");
        return;
    }
    sqlite3* db = SqliteWithTables();
    double ours = 0;
    double theirs = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        ours += Seconds([&] {
            for (const std::u16string& text : subset.Utf16)
                benchmark::DoNotOptimize(CompileAndSimplify(text));
        });
        theirs += Seconds([&] {
            for (const std::string& sql : subset.Utf8) {
                sqlite3_stmt* statement = nullptr;
                sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
                sqlite3_finalize(statement);
            }
        });
        ++rounds;
    }
    sqlite3_close(db);
    const double statements = static_cast<double>(rounds) * static_cast<double>(subset.Utf16.size());
    ReportRate(state, "korvid compiles", statements, ours, "ours stmt/s");
    ReportRate(state, "sqlite compiles", statements, theirs, "sqlite stmt/s");
}

BENCHMARK(BM_CompileVersusSqlitePrepare)->Unit(benchmark::kMillisecond)->MinTime(4.0);

void PrintSummary() {
    std::map<std::string, double>& rates = Rates();
    if (rates.count("korvid statements") == 0 || rates.count("sqlite statements") == 0) return;
    std::printf("%d statements, %.2f MB of SQL text\n", kStatements, Mix().Megabytes());
    std::printf("scan and recognize: %.0f statements/s, %.1f MB/s\n", rates["korvid statements"],
                rates["korvid MB"]);
    std::printf("SQLite prepare:     %.0f statements/s, %.1f MB/s\n", rates["sqlite statements"],
                rates["sqlite MB"]);
    std::printf("ratio: %.2f times SQLite's prepare rate\n",
                rates["korvid statements"] / rates["sqlite statements"]);
    if (rates.count("korvid compiles") != 0 && rates.count("sqlite compiles") != 0) {
        std::printf(
            "whole compile of the %zu statements the builder takes: %.0f statements/s; SQLite prepare: "
            "%.0f statements/s; ratio %.2f\n",
            CompilableMix().Utf16.size(), rates["korvid compiles"], rates["sqlite compiles"],
            rates["korvid compiles"] / rates["sqlite compiles"]);
    }
}

}  // namespace

int main(int argc, char** argv) { return RunBenchmarks(argc, argv, PrintSummary); }
