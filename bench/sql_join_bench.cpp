// Joins and index ranges through the row builder against SQLite 3, in one process, equal cache sizes:
//   join   big (1,000,000 rows of id, k, v) joined to small (100,000 rows of k, w, unique index on k) on
//          small.k = big.k, each joined row's v and w read (SQLite: SELECT big.v, small.w FROM big JOIN
//          small ON small.k = big.k, stepped through);
//   range  1 % of big through its index on id (id >= 500000 AND id < 510000), 100 times, v read
//          (SQLite: the same WHERE with an index on id).
//   equi   e1 and e2 (100,000 rows of id, k, v each, no index) joined on e1.k = e2.k, one partner per
//          row, as a hash join and as a merge join ("$SQL$NO_HASH_JOIN" set); and n1 and n2, the same for
//          a hundredth of the rows, as nested loops (both switches set) (SQLite: SELECT e1.v, e2.v FROM e1
//          JOIN e2 ON e2.k = e1.k, and the same over n1 and n2); rows per second are result rows;
//   union, except, intersect
//          SQL text over s1 (ids 0 .. 999,999) and s2 (ids 500,000 .. 1,499,999), one column each, the
//          result cursor read through in batches, as a client reads it (KR_SET_READ=steps: record by record
//          through a table proxy) (SQLite: the same texts).
//   chain64
//          SQL text joining 64 tables of 4 rows (c1 .. c64, k and w) in a chain of equalities c1.k = c2.k
//          AND ... AND c63.k = c64.k, compiled, simplified, planned and read through 5 times; rows per
//          second are result rows (SQLite: the same text).
// Prints rows per second and ours/SQLite. KR_JOIN_ROWS sets another row count for big (small holds a
// tenth of it), KR_EQUI_ROWS for e1 and e2, KR_SET_ROWS for s1 and s2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "bench/sql_bench_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/query/query_condition_probe.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/tree/sql_block.h"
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
uint32_t EquiRows() {
    static const uint32_t rows = std::getenv("KR_EQUI_ROWS") != nullptr ? SqlRows("KR_EQUI_ROWS") : 100000;
    return rows;
}
uint32_t SetRows() {
    static const uint32_t rows = std::getenv("KR_SET_ROWS") != nullptr ? SqlRows("KR_SET_ROWS") : 1000000;
    return rows;
}
constexpr int kChainTables = 64;
constexpr int kChainRows = 4;
constexpr int kChainRuns = 5;
std::string ChainTable(int aTable) { return "c" + std::to_string(aTable + 1); }
// The row r of a chain table: k = r, w = r * 10 + the table's number.
std::string ChainQuery() {
    std::string from, where;
    for (int t = 0; t < kChainTables; ++t) {
        from += (t == 0 ? "" : ", ") + ChainTable(t);
        if (t > 0) where += (t == 1 ? "" : " AND ") + ChainTable(t - 1) + ".k = " + ChainTable(t) + ".k";
    }
    return "SELECT c1.k, " + ChainTable(kChainTables - 1) + ".w FROM " + from + " WHERE " + where;
}
enum EquiMethod { kHash, kMerge, kNested };
// The nested loops read all of the inner table for each outer row: they join tables of a hundredth.
uint32_t EquiNestedRows() { return EquiRows() / 100 > 0 ? EquiRows() / 100 : 1; }
// The key of row i of e1 (n1): a permutation of 0 .. aRows - 1, so that each row has one partner in e2
// (n2), whose key is its row number.
int32_t EquiKey(uint32_t aRow, uint32_t aRows) {
    return static_cast<int32_t>((uint64_t(aRow) * 7919u) % aRows);
}
struct SetQuery {
    const char* Step;
    const char* Text;
    uint64_t Rows;
};
std::vector<SetQuery> SetQueries() {
    const uint64_t n = SetRows(), half = n / 2;
    return {{"union", "SELECT id FROM s1 UNION SELECT id FROM s2", n + half},
            {"except", "SELECT id FROM s1 EXCEPT SELECT id FROM s2", half},
            {"intersect", "SELECT id FROM s1 INTERSECT SELECT id FROM s2", n - half}};
}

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
        for (const char16_t* name : {u"e1", u"e2", u"n1", u"n2"})
            proxy->CreateTable(nullptr, name, *IntColumns({u"id", u"k", u"v"}), {}, options, {}, {}, {});
        const auto loadPair = [&](std::unique_ptr<TkrSqlTableProxy>& aFirst,
                                  std::unique_ptr<TkrSqlTableProxy>& aSecond, const char16_t* aFirstName,
                                  const char16_t* aSecondName, uint32_t aRows) {
            aFirst = proxy->TableByName(nullptr, u"", aFirstName, u"", somWriteExclusive, true, u"");
            aSecond = proxy->TableByName(nullptr, u"", aSecondName, u"", somWriteExclusive, true, u"");
            Load(*aFirst, aRows, [&](int32_t i) {
                aFirst->FieldNC(0)->SetValue(os::Variant(i));
                aFirst->FieldNC(1)->SetValue(os::Variant(EquiKey(uint32_t(i), aRows)));
                aFirst->FieldNC(2)->SetValue(os::Variant(i % 1000));
            });
            Load(*aSecond, aRows, [&](int32_t i) {
                for (int32_t f = 0; f < 2; ++f) aSecond->FieldNC(f)->SetValue(os::Variant(i));
                aSecond->FieldNC(2)->SetValue(os::Variant(i % 997 + 1));
            });
        };
        loadPair(e1, e2, u"e1", u"e2", EquiRows());
        loadPair(n1, n2, u"n1", u"n2", EquiNestedRows());
        for (const char16_t* name : {u"s1", u"s2"})
            proxy->CreateTable(nullptr, name, *IntColumns({u"id"}), {}, options, {}, {}, {});
        for (int32_t t = 0; t < 2; ++t) {
            auto table =
                proxy->TableByName(nullptr, u"", t == 0 ? u"s1" : u"s2", u"", somWriteExclusive, true, u"");
            const int32_t offset = t == 0 ? 0 : static_cast<int32_t>(SetRows() / 2);
            Load(*table, SetRows(), [&](int32_t i) { table->FieldNC(0)->SetValue(os::Variant(i + offset)); });
        }
        for (int t = 0; t < kChainTables; ++t) {
            const std::u16string name = os::Utf8ToUtf16(ChainTable(t));
            proxy->CreateTable(nullptr, name, *IntColumns({u"k", u"w"}), {}, options, {}, {}, {});
            auto table = proxy->TableByName(nullptr, u"", name, u"", somWriteExclusive, true, u"");
            Load(*table, kChainRows, [&](int32_t i) {
                table->FieldNC(0)->SetValue(os::Variant(i));
                table->FieldNC(1)->SetValue(os::Variant(i * 10 + t + 1));
            });
        }
        tables = {big.get(), small.get(), e1.get(), e2.get(), n1.get(), n2.get()};
        context.DefineLocals({});
    }
    std::unique_ptr<TkrSqlTableProxy> e1, e2, n1, n2;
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
    uint64_t Equi(EquiMethod aMethod) {
        context.SetValue(u"$SQL$NO_HASH_JOIN", os::Variant(aMethod == kHash ? 0 : 1), nullptr);
        context.SetValue(u"$SQL$NO_MERGE_JOIN", os::Variant(aMethod == kMerge ? 0 : 1), nullptr);
        if (aMethod == kNested)
            return Run(u"n1.k = n2.k", {n1.get(), n2.get()}, {n1->FieldNC(2), n2->FieldNC(2)});
        return Run(u"e1.k = e2.k", {e1.get(), e2.get()}, {e1->FieldNC(2), e2->FieldNC(2)});
    }
    // The rows of the text's result cursor, read in batches as a client reads it (KR_SET_READ=steps: record
    // by record through a table proxy), its first column read.
    uint64_t Query(const char* aText) {
        auto compiled = krCompileSql(os::Utf8ToUtf16(aText));
        TkrSqlBlock& block = compiled->Block();
        block.SetDatabase(proxy.get());
        {
            // Simplified as a statement's text is when it is prepared (the implied comparisons of a
            // chain of equalities are derived there).
            TkrSqlContext context(proxy.get(), os::Now(), nullptr);
            while (block.Simplify(&context)) {
            }
        }
        TkrSqlContext textContext(proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        OkOrAbort(block.Execute(&textContext, false, cursor, read, affected), "query");
        if (cursor == nullptr) std::abort();
        static const bool steps = [] {
            const char* text = std::getenv("KR_SET_READ");
            return text != nullptr && std::strcmp(text, "steps") == 0;
        }();
        uint64_t rows = 0, sum = 0;
        if (steps) {
            TkrSqlTableProxy result(nullptr, proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"",
                                    u"", somReadOnly, false);
            for (bool more = result.First(); more; more = result.Next()) {
                sum += static_cast<uint64_t>(result.FieldNC(0)->GetValue().AsInt64());
                ++rows;
            }
        } else {
            const TkrFieldsDescriptor& fields = cursor->acGetTableDescriptor()->FieldsDescriptor();
            rows = ReadInBatches(cursor, batch, [&](const uint8_t* aRecord) {
                sum += static_cast<uint64_t>(fields.GetFieldByIndexAsVariant(aRecord, 0).AsInt64());
            });
            cursor->Free();
        }
        if (sum == 0 && rows > 1) std::abort();
        return rows;
    }
    TkrMemoryStream batch;
    uint64_t Range() {
        const std::u16string condition =
            u"big.id >= " + os::IntToStr(RangeLow()) + u" AND big.id < " + os::IntToStr(RangeHigh());
        uint64_t rows = 0;
        for (int run = 0; run < kRangeRuns; ++run) rows += Run(condition, {big.get()}, {big->FieldNC(2)});
        // Every row of the range, each run.
        if (rows != uint64_t(kRangeRuns) * uint64_t(RangeHigh() - RangeLow())) std::abort();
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
        for (const auto& [first, second, rows] :
             {std::tuple{"e1", "e2", EquiRows()}, {"n1", "n2", EquiNestedRows()}}) {
            Exec(db, ("CREATE TABLE " + std::string(first) + "(id INTEGER, k INTEGER, v INTEGER)").c_str());
            Exec(db, ("CREATE TABLE " + std::string(second) + "(id INTEGER, k INTEGER, v INTEGER)").c_str());
            insert = Prepare(db, ("INSERT INTO " + std::string(first) + " VALUES(?1, ?2, ?3)").c_str());
            for (uint32_t i = 0; i < rows; ++i) {
                sqlite3_bind_int(insert, 1, static_cast<int>(i));
                sqlite3_bind_int(insert, 2, EquiKey(i, rows));
                sqlite3_bind_int(insert, 3, static_cast<int>(i % 1000));
                Check(sqlite3_step(insert), db);
                sqlite3_reset(insert);
            }
            sqlite3_finalize(insert);
            insert = Prepare(db, ("INSERT INTO " + std::string(second) + " VALUES(?1, ?1, ?2)").c_str());
            for (uint32_t i = 0; i < rows; ++i) {
                sqlite3_bind_int(insert, 1, static_cast<int>(i));
                sqlite3_bind_int(insert, 2, static_cast<int>(i % 997 + 1));
                Check(sqlite3_step(insert), db);
                sqlite3_reset(insert);
            }
            sqlite3_finalize(insert);
        }
        Exec(db, "CREATE TABLE s1(id INTEGER)");
        Exec(db, "CREATE TABLE s2(id INTEGER)");
        for (int t = 0; t < 2; ++t) {
            insert = Prepare(db, t == 0 ? "INSERT INTO s1 VALUES(?1)" : "INSERT INTO s2 VALUES(?1)");
            const uint32_t offset = t == 0 ? 0 : SetRows() / 2;
            for (uint32_t i = 0; i < SetRows(); ++i) {
                sqlite3_bind_int(insert, 1, static_cast<int>(i + offset));
                Check(sqlite3_step(insert), db);
                sqlite3_reset(insert);
            }
            sqlite3_finalize(insert);
        }
        for (int t = 0; t < kChainTables; ++t) {
            Exec(db, ("CREATE TABLE " + ChainTable(t) + "(k INTEGER, w INTEGER)").c_str());
            for (int r = 0; r < kChainRows; ++r)
                Exec(db, ("INSERT INTO " + ChainTable(t) + " VALUES(" + std::to_string(r) + ", " +
                          std::to_string(r * 10 + t + 1) + ")")
                             .c_str());
        }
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
    uint64_t Equi(EquiMethod aMethod) {
        return Rows(aMethod != kNested ? "SELECT e1.v, e2.v FROM e1 JOIN e2 ON e2.k = e1.k"
                                       : "SELECT n1.v, n2.v FROM n1 JOIN n2 ON n2.k = n1.k",
                    2);
    }
    uint64_t Query(const char* aText) { return Rows(aText, 1); }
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
        const auto check = [&](const char* aStep, uint64_t aExpected) {
            if (rows == aExpected) return;
            std::fprintf(stderr, "%s: %s gave %llu rows\n", aSide, aStep,
                         static_cast<unsigned long long>(rows));
            std::abort();
        };
        for (EquiMethod method : {kHash, kMerge, kNested}) {
            const std::string step = method == kHash    ? "equi-hash"
                                     : method == kMerge ? "equi-merge"
                                                        : "equi-nested";
            const uint32_t expected = method != kNested ? EquiRows() : EquiNestedRows();
            ReportRate(aState, step + " " + aSide, expected, Seconds([&] { rows = side.Equi(method); }),
                       step.c_str());
            check(step.c_str(), expected);
        }
        for (const SetQuery& query : SetQueries()) {
            ReportRate(aState, std::string(query.Step) + " " + aSide, static_cast<double>(2 * SetRows()),
                       Seconds([&] { rows = side.Query(query.Text); }), query.Step);
            check(query.Step, query.Rows);
        }
        const std::string chain = ChainQuery();
        ReportRate(aState, std::string("chain64 ") + aSide, static_cast<double>(kChainRows * kChainRuns),
                   Seconds([&] {
                       rows = 0;
                       for (int run = 0; run < kChainRuns; ++run) rows += side.Query(chain.c_str());
                   }),
                   "chain64");
        check("chain64", static_cast<uint64_t>(kChainRows * kChainRuns));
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
        PrintOursToSQLite(Rates(),
                          {"join", "range", "equi-hash", "equi-merge", "equi-nested", "union", "except",
                           "intersect", "chain64"},
                          "rows/s");
    });
}
