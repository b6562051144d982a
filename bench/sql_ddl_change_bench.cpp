// Changes of a stored table, against SQLite 3 in the same run, on a table of (Int32 a,
// NullString(40) b) with 1,000,000 rows (KR_DDL_ROWS sets another count):
//   create index  "CREATE INDEX ib ON t (b)" compiled from SQL text and run (the bulk index build);
//                 SQLite: "CREATE INDEX ib ON t(b)";
//   drop column   "ALTER TABLE t DROP COLUMN a", which restructures the table; SQLite: "ALTER TABLE t DROP
//                 COLUMN a", which rewrites the table too.
// Equal cache sizes, fail-safe commits on both sides (our commit journal, SQLite's WAL with
// synchronous=FULL); the tables are filled before the timed steps. Prints the seconds of each step and
// ours/SQLite (time). The aim: CREATE INDEX in at most half SQLite's time.
#include <cstdio>
#include <string>

#include "bench/sql_bench_support.h"
#include "engine/sql/builder/sql_builder.h"

namespace {

using namespace kr;
using namespace kr::bench;

uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_DDL_ROWS");
    return rows;
}

std::map<std::string, double>& Times() {
    static std::map<std::string, double> times;
    return times;
}

struct OurSide : SqlSide {
    OurSide() {
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"t", *Defs({{u"a", krtInt32, 0}, {u"b", krtNullString, 40}}), {},
                           options, {}, {}, {});
        auto writer = proxy->TableByName(nullptr, u"", u"t", u"", somWriteShared, true, u"");
        OkOrAbort(proxy->StartTransaction(false, false, false), "start");
        writer->BeginBatchPostMode();
        for (uint32_t k = 0; k < Rows(); ++k) {
            writer->Insert();
            writer->FieldNC(0)->SetValue(os::Variant(static_cast<int32_t>(k)));
            writer->FieldNC(1)->SetValue(os::Variant(os::Utf8ToUtf16(RowName(static_cast<int32_t>(k)))));
            writer->Post();
        }
        writer->EndBatchPostMode(false);
        proxy->Commit();
    }
    void Run(std::u16string_view aText) {
        auto compiled = krCompileSql(aText);
        TkrSqlRootNode& statement = *compiled->Block().Statement(0);
        statement.SetDatabase(proxy.get());
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        try {
            OkOrAbort(statement.Execute(nullptr, false, cursor, read, affected), "statement");
        } catch (const EkrBaseException& e) {
            std::fprintf(stderr, "ours: %s\n", os::Utf16ToUtf8(e.GetProcessedErrorString()).c_str());
            std::abort();
        }
    }
    void CreateIndex() { Run(u"CREATE INDEX ib ON t (b)"); }
    void DropColumn() { Run(u"ALTER TABLE t DROP COLUMN a"); }
    uint32_t Count() {
        return proxy->TableByName(nullptr, u"", u"t", u"", somReadOnly, true, u"")->GetRecordCount();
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
        Exec(db, "CREATE TABLE t(a INTEGER, b TEXT)");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO t VALUES(?1, ?2)");
        Exec(db, "BEGIN");
        for (uint32_t k = 0; k < Rows(); ++k) {
            const std::string name = RowName(static_cast<int32_t>(k));
            sqlite3_bind_int(insert, 1, static_cast<int32_t>(k));
            sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        Exec(db, "COMMIT");
        sqlite3_finalize(insert);
    }
    ~SQLiteSide() { sqlite3_close(db); }
    void CreateIndex() { Exec(db, "CREATE INDEX ib ON t(b)"); }
    void DropColumn() { Exec(db, "ALTER TABLE t DROP COLUMN a"); }
    uint32_t Count() {
        sqlite3_stmt* count = Prepare(db, "SELECT count(*) FROM t");
        Check(sqlite3_step(count), db);
        const auto rows = static_cast<uint32_t>(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
        return rows;
    }
};

template <class Side>
void RunSide(benchmark::State& aState, const std::string& aSide) {
    for (auto _ : aState) {
        Side side;
        const double index = Seconds([&] { side.CreateIndex(); });
        const double drop = Seconds([&] { side.DropColumn(); });
        if (side.Count() != Rows()) {
            std::fprintf(stderr, "%s: the table lost rows\n", aSide.c_str());
            std::abort();
        }
        Times()["create index " + aSide] = index;
        Times()["drop column " + aSide] = drop;
        aState.counters["create index s"] = index;
        aState.counters["drop column s"] = drop;
    }
}

void BM_Ours(benchmark::State& aState) { RunSide<OurSide>(aState, "ours"); }
void BM_SQLite(benchmark::State& aState) { RunSide<SQLiteSide>(aState, "sqlite"); }

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    return RunBenchmarks(argc, argv, [] {
        PrintOursToSQLite(Times(), {"create index", "drop column"}, "s");
    });
}
