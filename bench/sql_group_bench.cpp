// Ordering, grouping and DISTINCT through the statement object against SQLite 3, in one run, over
// 1,000,000 rows of t(a INT PRIMARY KEY, c FLOAT, g INT, x INT, e INT) with g = a % 1000, x = a % 5000,
// e = a % 100 and a secondary index on e:
//   order     "SELECT a, c FROM t ORDER BY c" (no index on c: the result is sorted);
//   group     "SELECT g, SUM(c), AVG(c), COUNT(*) FROM t GROUP BY g" (1,000 groups);
//   countd    "SELECT COUNT(DISTINCT x) FROM t";
//   distinct  "SELECT DISTINCT g FROM t" (no index on g);
//   distix    "SELECT DISTINCT e FROM t" (the index on e);
//   distdesc  "SELECT DISTINCT e FROM t ORDER BY e DESC" (the index on e walked backwards; NULLS LAST
//             in the dialect, which puts NULLs first otherwise: e holds none);
//   insub     "SELECT COUNT(*) FROM t WHERE x IN (SELECT a FROM t WHERE a < 10000)" (a sub-query that
//             every row shares, 10,000 values).
// Both sides read every result row. Equal cache sizes; the tables are built before the timed part.
// Prints rows of t per second for each query and the ratios. KR_GROUP_ROWS sets another row count.
#include <cstdio>
#include <string>

#include "bench/sql_bench_support.h"

namespace {

using namespace kr;
using namespace kr::bench;

uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_GROUP_ROWS");
    return rows;
}

struct OurSide : SqlEngineSide {
    OurSide() : SqlEngineSide("kr_sql_group_bench", kSqlCacheMB) {
        TkrAbstractStatement* create =
            Prepared(u"CREATE TABLE t (a INT, c FLOAT, g INT, x INT, e INT, PRIMARY KEY (a))");
        ExecuteReadingRows(create);
        create->Free();
        TkrSqlDatabaseProxyRef proxy =
            krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmDisabled);
        std::unique_ptr<TkrSqlTableProxy> table =
            proxy->TableByName(nullptr, u"", u"t", u"", somWriteExclusive, true, u"");
        OkOrAbort(static_cast<TkrServerDatabase*>(database)->TransactionStart(true, false), "start");
        table->BeginBatchPostMode();
        for (uint32_t k = 0; k < Rows(); ++k) {
            const auto key = static_cast<int32_t>(k);
            table->Insert();
            table->FieldNC(0)->SetValue(os::Variant(key));
            table->FieldNC(1)->SetValue(os::Variant(RowAmount(key)));
            table->FieldNC(2)->SetValue(os::Variant(key % 1000));
            table->FieldNC(3)->SetValue(os::Variant(key % 5000));
            table->FieldNC(4)->SetValue(os::Variant(key % 100));
            table->Post();
        }
        table->EndBatchPostMode(false);
        OkOrAbort(static_cast<TkrServerDatabase*>(database)->TransactionCommit(), "commit");
        table->AddIndex(u"T_E", idAll, false, {TkrIndexFieldDef(4, false, false, 0, 0, nbTop)}, u"");
    }
};

struct SqliteSide {
    TempFolder folder{"kr_sql_group_bench_sqlite"};
    sqlite3* db = nullptr;

    SqliteSide() {
        db = OpenBenchSqlite(folder);
        Exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, c REAL, g INTEGER, x INTEGER, e INTEGER)");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5)");
        Exec(db, "BEGIN");
        for (uint32_t k = 0; k < Rows(); ++k) {
            const auto key = static_cast<int32_t>(k);
            sqlite3_bind_int(insert, 1, key);
            sqlite3_bind_double(insert, 2, RowAmount(key));
            sqlite3_bind_int(insert, 3, key % 1000);
            sqlite3_bind_int(insert, 4, key % 5000);
            sqlite3_bind_int(insert, 5, key % 100);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
        Exec(db, "CREATE INDEX t_e ON t(e)");
    }
    ~SqliteSide() { sqlite3_close(db); }
};

std::unique_ptr<OurSide> gOurs;
std::unique_ptr<SqliteSide> gTheirs;
OurSide& Ours() {
    if (!gOurs) gOurs = std::make_unique<OurSide>();
    return *gOurs;
}
SqliteSide& Theirs() {
    if (!gTheirs) gTheirs = std::make_unique<SqliteSide>();
    return *gTheirs;
}

// One query per round on both sides; the rate counts the rows of t the query goes over.
void RunQuery(benchmark::State& state, const char16_t* aOurs, const char* aTheirs, const std::string& aKey) {
    OurSide& ours = Ours();
    SqliteSide& theirs = Theirs();
    TkrAbstractStatement* statement = ours.Prepared(aOurs);
    sqlite3_stmt* query = Prepare(theirs.db, aTheirs);
    double ourSeconds = 0, theirSeconds = 0;
    for (auto _ : state) {
        uint32_t ourRows = 0, theirRows = 0;
        ourSeconds += Seconds([&] { ourRows = ours.ExecuteReadingRows(statement); });
        theirSeconds += Seconds([&] { theirRows = SqliteRowCount(query); });
        if (ourRows != theirRows) {
            std::fprintf(stderr, "%s: ours %u rows, SQLite %u\n", aKey.c_str(), ourRows, theirRows);
            std::abort();
        }
    }
    sqlite3_finalize(query);
    statement->Free();
    const double rows = static_cast<double>(state.iterations()) * Rows();
    ReportRate(state, "korvid " + aKey, rows, ourSeconds, "ours rows/s");
    ReportRate(state, "sqlite " + aKey, rows, theirSeconds, "sqlite rows/s");
}

void BM_OrderByWithoutIndex(benchmark::State& state) {
    RunQuery(state, u"SELECT a, c FROM t ORDER BY c", "SELECT a, c FROM t ORDER BY c", "order");
}
void BM_GroupByThousandGroups(benchmark::State& state) {
    RunQuery(state, u"SELECT g, SUM(c), AVG(c), COUNT(*) FROM t GROUP BY g",
             "SELECT g, SUM(c), AVG(c), COUNT(*) FROM t GROUP BY g", "group");
}
void BM_CountDistinct(benchmark::State& state) {
    RunQuery(state, u"SELECT COUNT(DISTINCT x) FROM t", "SELECT COUNT(DISTINCT x) FROM t", "countd");
}
void BM_DistinctWithoutIndex(benchmark::State& state) {
    RunQuery(state, u"SELECT DISTINCT g FROM t", "SELECT DISTINCT g FROM t", "distinct");
}
void BM_DistinctWithIndex(benchmark::State& state) {
    RunQuery(state, u"SELECT DISTINCT e FROM t", "SELECT DISTINCT e FROM t", "distix");
}

void BM_DistinctDescendingWithIndex(benchmark::State& state) {
    RunQuery(state, u"SELECT DISTINCT e FROM t ORDER BY e DESC NULLS LAST",
             "SELECT DISTINCT e FROM t ORDER BY e DESC", "distdesc");
}
void BM_InSharedSubquery(benchmark::State& state) {
    RunQuery(state, u"SELECT COUNT(*) FROM t WHERE x IN (SELECT a FROM t WHERE a < 10000)",
             "SELECT COUNT(*) FROM t WHERE x IN (SELECT a FROM t WHERE a < 10000)", "insub");
}

BENCHMARK(BM_OrderByWithoutIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GroupByThousandGroups)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountDistinct)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DistinctWithoutIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DistinctWithIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DistinctDescendingWithIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InSharedSubquery)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void PrintSummary() {
    std::map<std::string, double>& rates = Rates();
    for (const char* key : {"order", "group", "countd", "distinct", "distix", "distdesc", "insub"}) {
        const std::string ours = std::string("korvid ") + key, theirs = std::string("sqlite ") + key;
        if (rates.count(ours) == 0 || rates.count(theirs) == 0) continue;
        std::printf("%s: ours %.0f rows/s, SQLite %.0f rows/s, ratio %.2f of SQLite's rate\n", key,
                    rates[ours], rates[theirs], rates[ours] / rates[theirs]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int result = RunBenchmarks(argc, argv, PrintSummary);
    gOurs.reset();
    gTheirs.reset();
    return result;
}
