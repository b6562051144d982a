// SELECT through the statement object against SQLite 3, in one run, over 1,000,000 rows of
// t(a INT PRIMARY KEY, b VARCHAR(40), c FLOAT, e INT) with a secondary index on e (e = a % 100):
//   point  "SELECT b FROM t WHERE a = ?" prepared once and executed 100,000 times with keys spread over
//          the table (ours: parameters set, executed, the execute reply written and the result cursor
//          freed; SQLite: bind, step to the row, reset);
//   range  "SELECT a, b FROM t WHERE e < 10" (10 % of the rows through the index on e);
//   scan   "SELECT a, c FROM t WHERE c < 12500" (a full scan; with the shared row values it keeps 463,000
//          of 1,000,000 rows).
// Both sides read every result row (ours every record of the result cursor, in batches as a client reads it;
// KR_SELECT_READ=steps reads it record by record instead). Equal cache sizes; the tables are built before
// the timed part. Prints the time per query, rows per second and the ratios. KR_SELECT_ROWS sets another row
// count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/storage/table_header.h"

namespace {

using namespace kr;
using namespace kr::bench;

// KR_POINT_QUERIES sets another count (for profiling).
int PointQueries() {
    static const int queries = [] {
        const char* text = std::getenv("KR_POINT_QUERIES");
        const long value = text != nullptr ? std::atol(text) : 0;
        return value > 0 ? static_cast<int>(value) : 100000;
    }();
    return queries;
}

uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_SELECT_ROWS");
    return rows;
}

int32_t PointKey(int i) { return static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % Rows()); }

struct OurSide : SqlEngineSide {
    TkrSqlDatabaseProxyRef proxy;
    TkrMemoryStream batch;

    OurSide() : SqlEngineSide("kr_sql_select_bench", kSqlCacheMB) {
        TkrAbstractStatement* create =
            Prepared(u"CREATE TABLE t (a INT, b VARCHAR(40), c FLOAT, e INT, PRIMARY KEY (a))");
        Execute(create);
        create->Free();
        proxy = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmDisabled);
        std::unique_ptr<TkrSqlTableProxy> table =
            proxy->TableByName(nullptr, u"", u"t", u"", somWriteExclusive, true, u"");
        OkOrAbort(static_cast<TkrServerDatabase*>(database)->TransactionStart(true, false), "start");
        table->BeginBatchPostMode();
        for (uint32_t k = 0; k < Rows(); ++k) {
            const auto key = static_cast<int32_t>(k);
            table->Insert();
            table->FieldNC(0)->SetValue(os::Variant(key));
            table->FieldNC(1)->SetValue(os::Variant(os::Utf8ToUtf16(RowName(key))));
            table->FieldNC(2)->SetValue(os::Variant(RowAmount(key)));
            table->FieldNC(3)->SetValue(os::Variant(key % 100));
            table->Post();
        }
        table->EndBatchPostMode(false);
        OkOrAbort(static_cast<TkrServerDatabase*>(database)->TransactionCommit(), "commit");
        table->AddIndex(u"T_E", idAll, false, {TkrIndexFieldDef(3, false, false, 0, 0, nbTop)}, u"");
    }
    ~OurSide() { proxy.reset(); }

    uint32_t Execute(TkrAbstractStatement* aStatement) {
        static const bool steps = [] {
            const char* text = std::getenv("KR_SELECT_READ");
            return text != nullptr && std::strcmp(text, "steps") == 0;
        }();
        if (steps) return ExecuteReadingRows(aStatement);
        reply.SetSize(0);
        TkrAbstractCursor* cursor = nullptr;
        OkOrAbort(aStatement->Exec(cursor, omReadOnly, &reply), "execute");
        if (cursor == nullptr) return 0;
        const uint32_t rows =
            ReadInBatches(cursor, batch, [](const uint8_t* aRecord) { benchmark::DoNotOptimize(*aRecord); });
        cursor->Free();
        return rows;
    }
    void SetKey(TkrAbstractStatement* aStatement, int32_t aKey) {
        TkrSqlParamList params(1);
        params[0].piParamType = krptInput;
        params[0].piDataType = krtInt32;
        params[0].piData.resize(4);
        std::memcpy(params[0].piData.data(), &aKey, 4);
        OkOrAbort(aStatement->SetParams(params, nullptr), "parameters");
    }
};

struct SqliteSide {
    TempFolder folder{"kr_sql_select_bench_sqlite"};
    sqlite3* db = nullptr;

    SqliteSide() {
        db = OpenBenchSqlite(folder);
        Exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, e INTEGER)");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
        Exec(db, "BEGIN");
        for (uint32_t k = 0; k < Rows(); ++k) {
            const auto key = static_cast<int32_t>(k);
            const std::string name = RowName(key);
            sqlite3_bind_int(insert, 1, key);
            sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, RowAmount(key));
            sqlite3_bind_int(insert, 4, key % 100);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
        Exec(db, "CREATE INDEX t_e ON t(e)");
    }
    ~SqliteSide() { sqlite3_close(db); }
    static uint32_t CountRows(sqlite3_stmt* aStatement) { return SqliteRowCount(aStatement); }
};

// Both sides once per process (building a million rows per benchmark would dwarf the runs), ended by
// main before the process's own teardown.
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

void Expect(uint32_t aOurs, uint32_t aTheirs, const char* aWhat) {
    if (aOurs == aTheirs) return;
    std::fprintf(stderr, "%s: ours %u rows, SQLite %u\n", aWhat, aOurs, aTheirs);
    std::abort();
}

void BM_PointQueryByKey(benchmark::State& state) {
    OurSide& ours = Ours();
    SqliteSide& theirs = Theirs();
    TkrAbstractStatement* statement = ours.Prepared(u"SELECT b FROM t WHERE a = ?");
    sqlite3_stmt* point = Prepare(theirs.db, "SELECT b FROM t WHERE a = ?1");
    double ourSeconds = 0, theirSeconds = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        uint32_t ourRows = 0, theirRows = 0;
        ourSeconds += Seconds([&] {
            for (int i = 0; i < PointQueries(); ++i) {
                ours.SetKey(statement, PointKey(i));
                ourRows += ours.Execute(statement);
            }
        });
        theirSeconds += Seconds([&] {
            for (int i = 0; i < PointQueries(); ++i) {
                sqlite3_bind_int(point, 1, PointKey(i));
                theirRows += SqliteSide::CountRows(point);
            }
        });
        Expect(ourRows, theirRows, "point");
        ++rounds;
    }
    sqlite3_finalize(point);
    statement->Free();
    const double queries = static_cast<double>(rounds) * PointQueries();
    ReportRate(state, "korvid point", queries, ourSeconds, "ours queries/s");
    ReportRate(state, "sqlite point", queries, theirSeconds, "sqlite queries/s");
}

// One query executed per round on both sides; rows per second.
void RunQuery(benchmark::State& state, const char16_t* aOurs, const char* aTheirs, const std::string& aKey) {
    OurSide& ours = Ours();
    SqliteSide& theirs = Theirs();
    TkrAbstractStatement* statement = ours.Prepared(aOurs);
    sqlite3_stmt* query = Prepare(theirs.db, aTheirs);
    double ourSeconds = 0, theirSeconds = 0, rows = 0;
    for (auto _ : state) {
        uint32_t ourRows = 0, theirRows = 0;
        ourSeconds += Seconds([&] { ourRows = ours.Execute(statement); });
        theirSeconds += Seconds([&] { theirRows = SqliteSide::CountRows(query); });
        Expect(ourRows, theirRows, aKey.c_str());
        rows += ourRows;
    }
    sqlite3_finalize(query);
    statement->Free();
    ReportRate(state, "korvid " + aKey, rows, ourSeconds, "ours rows/s");
    ReportRate(state, "sqlite " + aKey, rows, theirSeconds, "sqlite rows/s");
    const double queries = static_cast<double>(state.iterations());
    Rates()["ms korvid " + aKey] = 1e3 * ourSeconds / queries;
    Rates()["ms sqlite " + aKey] = 1e3 * theirSeconds / queries;
}

void BM_RangeBySecondaryIndex(benchmark::State& state) {
    RunQuery(state, u"SELECT a, b FROM t WHERE e < 10", "SELECT a, b FROM t WHERE e < 10", "range");
}

void BM_FullScanWithFilter(benchmark::State& state) {
    RunQuery(state, u"SELECT a, c FROM t WHERE c < 12500", "SELECT a, c FROM t WHERE c < 12500", "scan");
}

BENCHMARK(BM_PointQueryByKey)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RangeBySecondaryIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FullScanWithFilter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void PrintSummary() {
    std::map<std::string, double>& rates = Rates();
    if (rates.count("korvid point") != 0 && rates.count("sqlite point") != 0)
        std::printf(
            "point query by key: ours %.2f us each (%.0f/s), SQLite %.2f us each (%.0f/s), ratio %.2f of "
            "SQLite's rate\n",
            1e6 / rates["korvid point"], rates["korvid point"], 1e6 / rates["sqlite point"],
            rates["sqlite point"], rates["korvid point"] / rates["sqlite point"]);
    for (const char* key : {"range", "scan"}) {
        const std::string ours = std::string("korvid ") + key, theirs = std::string("sqlite ") + key;
        if (rates.count(ours) == 0 || rates.count(theirs) == 0) continue;
        std::printf(
            "%s: ours %.1f ms per query (%.0f rows/s), SQLite %.1f ms (%.0f rows/s), ratio %.2f of "
            "SQLite's rate\n",
            key, rates["ms " + ours], rates[ours], rates["ms " + theirs], rates[theirs],
            rates[ours] / rates[theirs]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int result = RunBenchmarks(argc, argv, PrintSummary);
    gOurs.reset();
    gTheirs.reset();
    return result;
}
