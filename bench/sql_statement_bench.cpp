// The per-statement overhead of SQL through the statement object, against SQLite 3 in the same run:
//   1. 100,000 executions of one prepared "START TRANSACTION; ROLLBACK" (our statement object executes
//      the compiled block and writes the execute reply; SQLite steps and resets a prepared BEGIN and a
//      prepared ROLLBACK);
//   2. prepare, execute and free of 10,000 distinct texts "START TRANSACTION /* i */; ROLLBACK" (SQLite
//      prepares, steps and finalizes each statement of "BEGIN /* i */; ROLLBACK").
//   3. the texts of 2. again with the catalog of stored objects on (the SQL engine's DictionaryMode
//      persistent, as a server runs): each statement's database proxy opens the database's four catalog
//      tables; the difference to 2. is what that opening costs a statement.
// Prints executions per second of both and the ratios. The aim: per-execution overhead at most SQLite's.
//
// Like for like: both sides begin and end a transaction that touches nothing, on a database of their own
// (SQLite's in memory; ours an embedded engine on a fresh folder with the SQL engine attached, statement
// log off); our side also writes the reply stream a client would receive, which SQLite has no counterpart
// of.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_session.h"
#include "engine/sql/stmt/sql_engine.h"
#include "platform/text.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int kExecutions = 100000;
constexpr int kTexts = 10000;

struct OurSide : SqlEngineSide {
    // No catalog of stored objects is needed for transaction statements.
    explicit OurSide(TkrSqlPSMDictionaryMode aMode = dmDisabled)
        : SqlEngineSide("kr_sql_statement_bench", 0, false, aMode) {}

    void Execute(TkrAbstractStatement* aStatement) {
        reply.SetSize(0);
        TkrAbstractCursor* cursor = nullptr;
        OkOrAbort(aStatement->Exec(cursor, omReadOnly, &reply), "execute");
    }
};

struct CatalogSide : OurSide {
    CatalogSide() : OurSide(dmPersistant) {
        // The catalog tables are made by the first statement, outside the measured part.
        TkrAbstractStatement* first = Prepared(u"START TRANSACTION; ROLLBACK");
        first->Free();
    }
};

struct SqliteSide {
    sqlite3* db = nullptr;
    SqliteSide() { Check(sqlite3_open(":memory:", &db), db); }
    ~SqliteSide() { sqlite3_close(db); }
    static void Step(sqlite3_stmt* aStatement) {
        if (sqlite3_step(aStatement) != SQLITE_DONE) std::abort();
        sqlite3_reset(aStatement);
    }
    // Prepares, steps and finalizes every statement of aText.
    void RunText(const std::string& aText) {
        const char* rest = aText.c_str();
        while (rest != nullptr && *rest != '\0') {
            sqlite3_stmt* statement = nullptr;
            Check(sqlite3_prepare_v2(db, rest, -1, &statement, &rest), db);
            if (statement == nullptr) break;
            if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
            sqlite3_finalize(statement);
        }
    }
};

void BM_PreparedTransactionVersusSqlite(benchmark::State& state) {
    OurSide ours;
    SqliteSide theirs;
    TkrAbstractStatement* statement = ours.Prepared(u"START TRANSACTION; ROLLBACK");
    sqlite3_stmt* begin = Prepare(theirs.db, "BEGIN");
    sqlite3_stmt* rollback = Prepare(theirs.db, "ROLLBACK");
    double ourSeconds = 0;
    double theirSeconds = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        ourSeconds += Seconds([&] {
            for (int i = 0; i < kExecutions; ++i) ours.Execute(statement);
        });
        theirSeconds += Seconds([&] {
            for (int i = 0; i < kExecutions; ++i) {
                SqliteSide::Step(begin);
                SqliteSide::Step(rollback);
            }
        });
        ++rounds;
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(rollback);
    statement->Free();
    const double executions = static_cast<double>(rounds) * kExecutions;
    ReportRate(state, "korvid executions", executions, ourSeconds, "ours exec/s");
    ReportRate(state, "sqlite executions", executions, theirSeconds, "sqlite exec/s");
}

// aTheirs names SQLite's rate of this run, so that each ratio compares figures of one run.
template <class Ours>
void DistinctTexts(benchmark::State& state, const char* aOurs, const char* aOursLabel, const char* aTheirs) {
    Ours ours;
    SqliteSide theirs;
    std::vector<std::u16string> ourTexts;
    std::vector<std::string> theirTexts;
    for (int i = 0; i < kTexts; ++i) {
        const std::string tag = "/* " + std::to_string(i) + " */";
        const std::string text = "START TRANSACTION " + tag + "; ROLLBACK";
        ourTexts.emplace_back(text.begin(), text.end());
        theirTexts.push_back("BEGIN " + tag + "; ROLLBACK");
    }
    double ourSeconds = 0;
    double theirSeconds = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        ourSeconds += Seconds([&] {
            for (const std::u16string& text : ourTexts) {
                TkrAbstractStatement* statement = ours.Prepared(text);
                ours.Execute(statement);
                statement->Free();
            }
        });
        theirSeconds += Seconds([&] {
            for (const std::string& text : theirTexts) theirs.RunText(text);
        });
        ++rounds;
    }
    const double texts = static_cast<double>(rounds) * kTexts;
    ReportRate(state, aOurs, texts, ourSeconds, aOursLabel);
    ReportRate(state, aTheirs, texts, theirSeconds, "sqlite texts/s");
}

void BM_DistinctTextsVersusSqlite(benchmark::State& state) {
    DistinctTexts<OurSide>(state, "korvid texts", "ours texts/s", "sqlite texts");
}
void BM_DistinctTextsWithCatalogVersusSqlite(benchmark::State& state) {
    DistinctTexts<CatalogSide>(state, "korvid texts with catalog", "ours texts/s",
                               "sqlite texts beside the catalog");
}

BENCHMARK(BM_PreparedTransactionVersusSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DistinctTextsVersusSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DistinctTextsWithCatalogVersusSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void PrintSummary() {
    std::map<std::string, double>& rates = Rates();
    auto line = [&](const char* aWhat, const char* aOurs, const char* aTheirs) {
        if (rates.count(aOurs) == 0 || rates.count(aTheirs) == 0) return;
        std::printf(
            "%s: ours %.0f/s (%.2f us each), SQLite %.0f/s (%.2f us each), ratio %.2f of SQLite's rate\n",
            aWhat, rates[aOurs], 1e6 / rates[aOurs], rates[aTheirs], 1e6 / rates[aTheirs],
            rates[aOurs] / rates[aTheirs]);
    };
    line("prepared START TRANSACTION; ROLLBACK", "korvid executions", "sqlite executions");
    line("prepare, execute and free of distinct texts", "korvid texts", "sqlite texts");
    line("the same with the catalog of stored objects", "korvid texts with catalog",
         "sqlite texts beside the catalog");
    if (rates.count("korvid texts") != 0 && rates.count("korvid texts with catalog") != 0)
        std::printf("opening the catalog costs a statement %.2f us\n",
                    1e6 / rates["korvid texts with catalog"] - 1e6 / rates["korvid texts"]);
}

}  // namespace

int main(int argc, char** argv) { return RunBenchmarks(argc, argv, PrintSummary); }
