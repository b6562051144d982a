// Joins and index ranges through the row builder against SQLite 3, in one process, equal cache sizes:
//   join   big (1,000,000 rows of id, k, v) joined to small (100,000 rows of k, w, unique index on k) on
//          small.k = big.k, each joined row's v and w read (SQLite: SELECT big.v, small.w FROM big JOIN
//          small ON small.k = big.k, stepped through);
//   range  1 % of big through its index on id (id >= 500000 AND id < 510000), 100 times, v read
//          (SQLite: the same WHERE with an index on id).
// Prints rows per second and ours/SQLite. KR_JOIN_ROWS sets another row count for big (small holds a
// tenth of it).
#include <cstdio>

#include "bench/sql_bench_support.h"
#include "engine/sql/query/query_condition_probe.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/tree/sql_context.h"

namespace {

using namespace kr;
using namespace kr::bench;

uint32_t BigRows() {
    static const uint32_t rows = SqlRows("KR_JOIN_ROWS");
    return rows;
}
uint32_t SmallRows() { return BigRows() / 10 > 0 ? BigRows() / 10 : 1; }
int32_t RangeLow() { return static_cast<int32_t>(BigRows() / 2); }
int32_t RangeHigh() { return RangeLow() + static_cast<int32_t>(BigRows() / 100); }
constexpr int kRangeRuns = 100;

struct OurSide : SqlSide {
    std::unique_ptr<TkrSqlTableProxy> big, small;
    std::vector<TkrSqlTableProxy*> tables;
    TkrSqlContext context{proxy.get(), 0, nullptr};

    static std::unique_ptr<TkrSqlFieldDefList> IntColumns(std::initializer_list<const char16_t*> aNames) {
        auto defs = std::make_unique<TkrSqlFieldDefList>();
        for (const char16_t* name : aNames) {
            TkrSqlFieldDefArgs args;
            args.aName = name;
            args.aType = krtInt32;
            defs->AddField(args);
        }
        return defs;
    }
    void Load(TkrSqlTableProxy& aTable, uint32_t aRows, const std::function<void(int32_t)>& aFill) {
        OkOrAbort(database->TransactionStart(true, false), "start");
        aTable.BeginBatchPostMode();
        for (uint32_t i = 0; i < aRows; ++i) {
            aTable.Insert();
            aFill(static_cast<int32_t>(i));
            aTable.Post();
        }
        aTable.EndBatchPostMode(false);
        OkOrAbort(database->TransactionCommit(), "commit");
    }
    OurSide() {
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"big", *IntColumns({u"id", u"k", u"v"}), {}, options, {}, {}, {});
        proxy->CreateTable(nullptr, u"small", *IntColumns({u"k", u"w"}), {}, options, {}, {}, {});
        big = proxy->TableByName(nullptr, u"", u"big", u"", somWriteExclusive, true, u"");
        small = proxy->TableByName(nullptr, u"", u"small", u"", somWriteExclusive, true, u"");
        Load(*big, BigRows(), [&](int32_t i) {
            big->FieldNC(0)->SetValue(os::Variant(i));
            big->FieldNC(1)->SetValue(os::Variant(static_cast<int32_t>((i * 7919u) % SmallRows())));
            big->FieldNC(2)->SetValue(os::Variant(i % 1000));
        });
        Load(*small, SmallRows(), [&](int32_t i) {
            small->FieldNC(0)->SetValue(os::Variant(i));
            small->FieldNC(1)->SetValue(os::Variant(i * 2));
        });
        big->AddIndex(u"BIG_ID", idNone, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
        small->AddIndex(u"SMALL_K", idNone, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
        tables = {big.get(), small.get()};
    }
    // Runs the builder over the condition and the sources; the rows it produced.
    uint64_t Run(std::u16string_view aCondition, const std::vector<TkrSqlTableProxy*>& aSources,
                 const std::vector<TkrSqlFieldProxy*>& aRead) {
        test_query::CompiledCondition condition;
        test_query::krCompileCondition(condition, aCondition, &tables);
        TkrSqlRowBuilder builder(&context, proxy.get(), nullptr, &condition.Cond());
        for (TkrSqlTableProxy* source : aSources) builder.Sources().Add(source);
        uint64_t rows = 0, sum = 0;
        int32_t read = 0;
        builder.Execute(
            true,
            [&](void*) {
                for (TkrSqlFieldProxy* field : aRead)
                    sum += static_cast<uint64_t>(field->GetValue().AsInt64());
                ++rows;
                return true;
            },
            jmNone, nullptr, read);
        if (sum == 0 && rows > 1) std::abort();  // the values were read
        return rows;
    }
    uint64_t Join() {
        return Run(u"small.k = big.k", {big.get(), small.get()}, {big->FieldNC(2), small->FieldNC(1)});
    }
    uint64_t Range() {
        const std::u16string condition =
            u"big.id >= " + os::IntToStr(RangeLow()) + u" AND big.id < " + os::IntToStr(RangeHigh());
        uint64_t rows = 0;
        for (int run = 0; run < kRangeRuns; ++run) rows += Run(condition, {big.get()}, {big->FieldNC(2)});
        return rows;
    }
};

struct SQLiteSide {
    TempFolder folder{"kr_sql_join_bench_sqlite"};
    sqlite3* db = nullptr;

    SQLiteSide() {
        Check(sqlite3_open((folder.Path() / "bench.db").c_str(), &db), db);
        Exec(db, "PRAGMA page_size=4096");
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
        Exec(db, "CREATE TABLE big(id INTEGER, k INTEGER, v INTEGER)");
        Exec(db, "CREATE TABLE small(k INTEGER, w INTEGER)");
        Exec(db, "BEGIN");
        sqlite3_stmt* insert = Prepare(db, "INSERT INTO big VALUES(?1, ?2, ?3)");
        for (uint32_t i = 0; i < BigRows(); ++i) {
            sqlite3_bind_int(insert, 1, static_cast<int>(i));
            sqlite3_bind_int(insert, 2, static_cast<int>((i * 7919u) % SmallRows()));
            sqlite3_bind_int(insert, 3, static_cast<int>(i % 1000));
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        insert = Prepare(db, "INSERT INTO small VALUES(?1, ?2)");
        for (uint32_t i = 0; i < SmallRows(); ++i) {
            sqlite3_bind_int(insert, 1, static_cast<int>(i));
            sqlite3_bind_int(insert, 2, static_cast<int>(i * 2));
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(db, "COMMIT");
        Exec(db, "CREATE UNIQUE INDEX big_id ON big(id)");
        Exec(db, "CREATE UNIQUE INDEX small_k ON small(k)");
        Exec(db, "ANALYZE");
    }
    ~SQLiteSide() { sqlite3_close(db); }

    uint64_t Rows(const std::string& aQuery, int aColumns) {
        sqlite3_stmt* query = Prepare(db, aQuery.c_str());
        uint64_t rows = 0, sum = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            for (int c = 0; c < aColumns; ++c) sum += static_cast<uint64_t>(sqlite3_column_int(query, c));
            ++rows;
        }
        sqlite3_finalize(query);
        if (sum == 0 && rows > 1) std::abort();
        return rows;
    }
    uint64_t Join() { return Rows("SELECT big.v, small.w FROM big JOIN small ON small.k = big.k", 2); }
    uint64_t Range() {
        const std::string query = "SELECT v FROM big WHERE id >= " + std::to_string(RangeLow()) +
                                  " AND id < " + std::to_string(RangeHigh());
        uint64_t rows = 0;
        for (int run = 0; run < kRangeRuns; ++run) rows += Rows(query, 1);
        return rows;
    }
};

template <class Side>
void RunSide(benchmark::State& aState, const char* aSide) {
    for (auto _ : aState) {
        Side side;
        uint64_t rows = 0;
        ReportRate(aState, std::string("join ") + aSide, BigRows(), Seconds([&] { rows = side.Join(); }),
                   "join");
        if (rows != BigRows()) {
            std::fprintf(stderr, "%s: the join gave %llu rows\n", aSide,
                         static_cast<unsigned long long>(rows));
            std::abort();
        }
        const uint64_t expected = static_cast<uint64_t>(RangeHigh() - RangeLow()) * kRangeRuns;
        ReportRate(aState, std::string("range ") + aSide, static_cast<double>(expected),
                   Seconds([&] { rows = side.Range(); }), "range");
        if (rows != expected) {
            std::fprintf(stderr, "%s: the range gave %llu rows\n", aSide,
                         static_cast<unsigned long long>(rows));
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
    return RunBenchmarks(argc, argv, [] { PrintOursToSQLite(Rates(), {"join", "range"}, "rows/s"); });
}
