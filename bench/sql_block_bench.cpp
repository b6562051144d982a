// The compiled block's own cost per execution: a block of one statement that does nothing, executed
// 1,000,000 times (use lock, switches, DDL and no-processing checks, the deadline check before the
// statement, the counters), against SQLite 3 stepping and resetting a prepared SELECT 1 as often in the
// same run. Prints ns per run of both and the ratio.
//
// Like for like as far as it goes: each side runs an already compiled statement that produces nothing of
// note; SQLite's step runs its program's few instructions and hands back one row, ours runs the block
// around a statement whose Execute only returns.
#include <cstdio>
#include <map>
#include <string>

#include "bench/bench_support.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_flow_statements.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int64_t kRuns = 1000000;

// A statement whose execution does nothing.
class TkrNoOpStatement : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrNoOpStatement, TkrSqlSimpleStatement)

    explicit TkrNoOpStatement(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    std::u16string ToString() const override { return u"NOOP"; }
};

void BM_SqlBlock(benchmark::State& state) {
    krSetThreadDeadline(60000, true);
    TkrSqlBlock block;
    block.AddStatement(std::make_unique<TkrNoOpStatement>(&block));
    TkrSqlContext context(nullptr, os::Now(), nullptr);
    TkrAbstractCursor* cursor = nullptr;
    int32_t affected = 0;
    int32_t read = 0;
    for (auto _ : state) {
        if (block.Execute(&context, false, cursor, affected, read) != 0) state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(affected);
    state.SetItemsProcessed(state.iterations());
    krSetThreadDeadline(0, true);
}

void BM_SqliteSelect1(benchmark::State& state) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(":memory:", &db), db);
    sqlite3_stmt* statement = Prepare(db, "SELECT 1");
    int64_t sum = 0;
    for (auto _ : state) {
        if (sqlite3_step(statement) != SQLITE_ROW) state.SkipWithError("no row");
        sum += sqlite3_column_int(statement, 0);
        sqlite3_reset(statement);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SqlBlock)->Iterations(kRuns)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_SqliteSelect1)->Iterations(kRuns)->Repetitions(3)->ReportAggregatesOnly(false);

// Keeps the fastest repetition of each side.
class RatioReporter : public KeepingReporter {
  public:
    void PrintRatios() const {
        const auto block = best.find("BM_SqlBlock");
        const auto sqlite = best.find("BM_SqliteSelect1");
        if (block == best.end() || sqlite == best.end() || sqlite->second <= 0) return;
        std::printf(
            "compiled block with a statement that does nothing: %.1f ns per run; SQLite step and reset of a "
            "prepared SELECT 1: %.1f ns per run; the block takes %.2f times SQLite's time\n",
            block->second, sqlite->second, block->second / sqlite->second);
    }

  protected:
    void Keep(const Run& aRun) override {
        const std::string name = aRun.run_name.function_name;
        const double nsPerRun = aRun.GetAdjustedRealTime();
        auto [it, added] = best.emplace(name, nsPerRun);
        if (!added && nsPerRun < it->second) it->second = nsPerRun;
    }

  private:
    std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return RunBenchmarks(
        argc, argv, [&] { reporter.PrintRatios(); }, &reporter);
}
