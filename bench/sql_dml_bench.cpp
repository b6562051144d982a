// INSERT, UPDATE and DELETE from SQL text against SQLite 3, in one run, on the table (a INT with an
// index, b VARCHAR(40), c FLOAT, d BIGINT):
//   insert  1,000,000 executions of one prepared INSERT with four parameters, in one transaction;
//   update  one UPDATE of 10 % of the rows, found through the index on a (a range of keys);
//   delete  one DELETE of another 10 %, found the same way;
//   single  10,000 executions of the prepared INSERT, each its own transaction committed fail-safe.
// Like for like: every commit of ours is fail-safe through the commit journal, SQLite runs with
// synchronous=FULL and journal_mode=WAL; both have page caches of the same size and prepared statements
// with bound parameters. Prints rows per second of both and ours/SQLite. KR_DML_ROWS and KR_DML_SINGLE
// set other row counts.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/sql_bench_support.h"
#include "engine/dictionary/data_layer_types.h"

namespace {

using namespace kr;
using namespace kr::bench;

uint32_t Rows() {
    static const uint32_t rows = SqlRows("KR_DML_ROWS");
    return rows;
}
uint32_t SingleRows() {
    static const uint32_t rows = [] {
        const char* text = std::getenv("KR_DML_SINGLE");
        const long value = text != nullptr ? std::atol(text) : 0;
        return value > 0 ? static_cast<uint32_t>(value) : 10000u;
    }();
    return rows;
}
// The key ranges of the UPDATE and the DELETE: 10 % of the rows each, apart from each other.
uint32_t UpdateFrom() { return Rows() / 10 * 4; }
uint32_t DeleteFrom() { return Rows() / 10; }
uint32_t Tenth() { return Rows() / 10; }

std::string UpdateText() {
    return "UPDATE t SET c = c + 1, d = d + 1 WHERE a >= " + std::to_string(UpdateFrom()) + " AND a < " +
           std::to_string(UpdateFrom() + Tenth());
}
std::string DeleteText() {
    return "DELETE FROM t WHERE a >= " + std::to_string(DeleteFrom()) + " AND a < " +
           std::to_string(DeleteFrom() + Tenth());
}

template <class T>
void SetParam(TkrSqlParamDesc& aParam, TkrFieldType aType, const T& aValue) {
    aParam.piParamType = krptInput;
    aParam.piDataType = aType;
    aParam.piData.resize(sizeof aValue);
    std::memcpy(aParam.piData.data(), &aValue, sizeof aValue);
}

struct OurSide : SqlEngineSide {
    TkrAbstractStatement* insert = nullptr;
    TkrSqlParamList params{4};

    OurSide() : SqlEngineSide("kr_sql_dml_bench", kSqlCacheMB, true) {
        Run(u"CREATE TABLE t (a INT, b VARCHAR(40), c FLOAT, d BIGINT)");
        Run(u"CREATE INDEX t_a ON t (a)");
        insert = Prepared(u"INSERT INTO t VALUES (?, ?, ?, ?)");
    }
    ~OurSide() {
        if (insert != nullptr) insert->Free();
    }
    // Prepares, executes and frees aText; answers the rows it affected.
    int32_t Run(std::u16string_view aText) {
        TkrAbstractStatement* statement = Prepared(aText);
        const int32_t rows = Execute(statement);
        statement->Free();
        return rows;
    }
    int32_t Execute(TkrAbstractStatement* aStatement) {
        reply.SetSize(0);
        TkrAbstractCursor* cursor = nullptr;
        const uint32_t code = aStatement->Exec(cursor, omReadOnly, &reply);
        if (code != 0) {
            std::fprintf(stderr, "ours: execute failed with %u: %s\n", code, ErrorText().c_str());
            std::abort();
        }
        if (cursor != nullptr) cursor->Free();
        // The reply without a cursor: id 0, then the rows affected.
        int32_t rows = 0;
        reply.SetPosition(4);
        reply.ReadBuffer(&rows, 4);
        return rows;
    }
    void InsertRow(int32_t aKey) {
        SetParam(params[0], krtInt32, aKey);
        const std::string name = RowName(aKey);
        params[1].piParamType = krptInput;
        params[1].piDataType = krtNullString;
        params[1].piData.assign(name.begin(), name.end());
        params[1].piData.push_back(0);
        SetParam(params[2], krtDouble, RowAmount(aKey));
        SetParam(params[3], krtInt64, RowCount(aKey));
        OkOrAbort(insert->SetParams(params, nullptr), "parameters");
        if (Execute(insert) != 1) Fail("insert");
    }
    void Insert() {
        // The client's transaction on the database; each INSERT's own transaction nests inside it.
        OkOrAbort(database->TransactionStart(true, false), "start");
        for (uint32_t k = 0; k < Rows(); ++k) InsertRow(static_cast<int32_t>(k));
        OkOrAbort(database->TransactionCommit(), "commit");
    }
    int32_t Update() { return Run(os::Utf8ToUtf16(UpdateText())); }
    int32_t Delete() { return Run(os::Utf8ToUtf16(DeleteText())); }
    void Single() {
        for (uint32_t k = 0; k < SingleRows(); ++k) InsertRow(static_cast<int32_t>(Rows() + k));
    }
    // The failure text at the head of the reply (byte length, then 8-bit text).
    std::string ErrorText() {
        int32_t length = 0;
        reply.SetPosition(0);
        if (reply.Read(&length, 4) != 4 || length <= 0 || length > 4096) return {};
        std::string text(static_cast<size_t>(length), '\0');
        reply.Read(text.data(), length);
        return text;
    }
    [[noreturn]] static void Fail(const char* aStep) {
        std::fprintf(stderr, "ours: %s did not affect one row\n", aStep);
        std::abort();
    }
};

struct SqliteSide {
    TempFolder folder{"kr_sql_dml_bench_sqlite"};
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;

    SqliteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
        Exec(db, "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d INTEGER)");
        Exec(db, "CREATE INDEX t_a ON t(a)");
        insert = Prepare(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
    }
    ~SqliteSide() {
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    void InsertRow(int32_t aKey) {
        const std::string name = RowName(aKey);
        sqlite3_bind_int(insert, 1, aKey);
        sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, RowAmount(aKey));
        sqlite3_bind_int64(insert, 4, RowCount(aKey));
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    void Insert() {
        Exec(db, "BEGIN");
        for (uint32_t k = 0; k < Rows(); ++k) InsertRow(static_cast<int32_t>(k));
        Exec(db, "COMMIT");
    }
    int32_t Run(const std::string& aText) {
        sqlite3_stmt* statement = Prepare(db, aText.c_str());
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        sqlite3_finalize(statement);
        return sqlite3_changes(db);
    }
    int32_t Update() { return Run(UpdateText()); }
    int32_t Delete() { return Run(DeleteText()); }
    void Single() {
        for (uint32_t k = 0; k < SingleRows(); ++k) InsertRow(static_cast<int32_t>(Rows() + k));
    }
};

template <class Side>
void RunSide(benchmark::State& aState, const char* aSide) {
    const std::string side(aSide);
    for (auto _ : aState) {
        Side s;
        ReportRate(aState, "insert " + side, Rows(), Seconds([&] { s.Insert(); }), "insert");
        int32_t rows = 0;
        ReportRate(aState, "update " + side, Tenth(), Seconds([&] { rows = s.Update(); }), "update");
        if (rows != static_cast<int32_t>(Tenth())) {
            std::fprintf(stderr, "%s: the UPDATE changed %d rows\n", aSide, rows);
            std::abort();
        }
        ReportRate(aState, "delete " + side, Tenth(), Seconds([&] { rows = s.Delete(); }), "delete");
        if (rows != static_cast<int32_t>(Tenth())) {
            std::fprintf(stderr, "%s: the DELETE removed %d rows\n", aSide, rows);
            std::abort();
        }
        ReportRate(aState, "single " + side, SingleRows(), Seconds([&] { s.Single(); }), "single");
    }
}

void BM_Ours(benchmark::State& aState) { RunSide<OurSide>(aState, "ours"); }
void BM_SQLite(benchmark::State& aState) { RunSide<SqliteSide>(aState, "sqlite"); }

BENCHMARK(BM_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    return RunBenchmarks(argc, argv, [] {
        PrintOursToSQLite(Rates(), {"insert", "update", "delete", "single"}, "rows/s");
    });
}
