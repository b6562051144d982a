// CREATE TABLE against SQLite 3, in one process, equal cache sizes, every table committed durably (fail-safe
// commits through the commit journal; SQLite: autocommit, synchronous=FULL, WAL):
//   create  1,000 tables of 5 columns with a primary key, each its own CREATE TABLE statement compiled
//           from SQL text and run (SQLite: the same text through sqlite3_exec);
//   copy    "CREATE TABLE c AS (SELECT a, b, c, d FROM s) WITH DATA" over a table s of (Int32, String(40),
//           Double, Int64) with 1,000,000 rows, filled before the timed step (SQLite: "CREATE TABLE c AS
//           SELECT a, b, c, d FROM s").
// Prints tables and rows per second and ours/SQLite. KR_DDL_TABLES and KR_DDL_ROWS set other counts. The
// aim of the copy: SQLite's speed or better.
#include <cstdio>

#include "bench/sql_bench_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"

namespace {

using namespace kr;
using namespace kr::bench;

uint32_t Tables() {
    static const uint32_t tables = [] {
        const char* text = std::getenv("KR_DDL_TABLES");
        const long value = text != nullptr ? std::atol(text) : 0;
        return value > 0 ? static_cast<uint32_t>(value) : 1000u;
    }();
    return tables;
}

uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_DDL_ROWS");
    return rows;
}

std::string CreateText(uint32_t aTable) {
    return "CREATE TABLE t" + std::to_string(aTable) +
           " (id INTEGER PRIMARY KEY, name VARCHAR(40), amount DOUBLE PRECISION, created TIMESTAMP, "
           "flag BOOLEAN)";
}

struct OurSide : SqlSide {
    void Create() {
        for (uint32_t t = 0; t < Tables(); ++t) {
            const std::string text = CreateText(t);
            Run(std::u16string(text.begin(), text.end()));
        }
    }
    uint32_t Count() {
        uint32_t tables = 0;
        for (uint32_t t = 0; t < Tables(); ++t)
            tables += proxy->TableExists(u"t" + os::IntToStr(t), u"") ? 1 : 0;
        return tables;
    }
    void FillSource() {
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"s", *Columns(), {}, options, {}, {}, {});
        FillTable(u"s", Rows());
    }
    void Copy() { Run(u"CREATE TABLE c AS (SELECT a, b, c, d FROM s) WITH DATA"); }
    uint32_t Copied() {
        return proxy->TableByName(nullptr, u"", u"c", u"", somReadOnly, true, u"")->GetRecordCount();
    }

  private:
    void Run(std::u16string_view aText) {
        auto compiled = krCompileSql(aText);
        TkrSqlBlock& block = compiled->Block();
        block.SetDatabase(proxy.get());
        TkrSqlContext context(proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        try {
            OkOrAbort(block.Execute(&context, false, cursor, read, affected), "statement");
        } catch (const EkrBaseException& e) {
            std::fprintf(stderr, "ours: %s\n", os::Utf16ToUtf8(e.GetProcessedErrorString()).c_str());
            std::abort();
        }
    }
};

struct SQLiteSide {
    TempFolder folder{"kr_sql_ddl_bench_sqlite"};
    sqlite3* db = nullptr;

    SQLiteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
    }
    ~SQLiteSide() { sqlite3_close(db); }

    void Create() {
        for (uint32_t t = 0; t < Tables(); ++t) Exec(db, CreateText(t).c_str());
    }
    void FillSource() {
        Exec(db, "CREATE TABLE s(a INTEGER, b TEXT, c REAL, d INTEGER)");
        FillSqliteTable(db, "s", Rows());
    }
    void Copy() { Exec(db, "CREATE TABLE c AS SELECT a, b, c, d FROM s"); }
    uint32_t Copied() {
        sqlite3_stmt* count = Prepare(db, "SELECT count(*) FROM c");
        Check(sqlite3_step(count), db);
        const auto rows = static_cast<uint32_t>(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
        return rows;
    }
    uint32_t Count() {
        sqlite3_stmt* count = Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
        Check(sqlite3_step(count), db);
        const auto tables = static_cast<uint32_t>(sqlite3_column_int(count, 0));
        sqlite3_finalize(count);
        return tables;
    }
};

template <class Side>
void RunSide(benchmark::State& aState, const char* aSide) {
    for (auto _ : aState) {
        Side side;
        ReportRate(aState, std::string("create ") + aSide, Tables(), Seconds([&] { side.Create(); }),
                   "create");
        if (side.Count() != Tables()) {
            std::fprintf(stderr, "%s: %u tables of %u\n", aSide, side.Count(), Tables());
            std::abort();
        }
        side.FillSource();
        ReportRate(aState, std::string("copy ") + aSide, Rows(), Seconds([&] { side.Copy(); }), "copy");
        if (side.Copied() != Rows()) {
            std::fprintf(stderr, "%s: %u rows copied of %u\n", aSide, side.Copied(), Rows());
            std::abort();
        }
    }
}

void BM_Ours(benchmark::State& aState) { RunSide<OurSide>(aState, "ours"); }
void BM_SQLite(benchmark::State& aState) { RunSide<SQLiteSide>(aState, "sqlite"); }

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    krInstallSqlFieldAccess();  // the SQL engine component does it in a server
    return RunBenchmarks(argc, argv, [] {
        PrintOursToSQLite(Rates(), {"create"}, "tables/s");
        PrintOursToSQLite(Rates(), {"copy"}, "rows/s");
    });
}
