#pragma once
// What the SQL proxy benchmarks share: a local engine with a database on a fresh folder and a database
// proxy on it, and the table of (Int32 key, ShortString(40) name, Float64 amount, Int64 count) they use
// on both sides, with the same rows for ours and SQLite.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_session.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_creation.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/storage/table_header.h"
#include "platform/text.h"

namespace kr::bench {

constexpr int64_t kSqlCacheMB = 512;

inline uint32_t SqlRows(const char* aVariable) {
    const char* text = std::getenv(aVariable);
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? static_cast<uint32_t>(value) : 1000000u;
}

// The values of row aKey, alike on both sides.
inline std::string RowName(int32_t aKey) {
    char text[48];
    std::snprintf(text, sizeof text, "customer %09d", (aKey * 7919) % 1000003);
    return text;
}
inline double RowAmount(int32_t aKey) { return ((aKey * 7919) % 1000003) * 1.25 + 0.5; }
inline int64_t RowCount(int32_t aKey) { return static_cast<int64_t>(aKey % 97); }

inline void OkOrAbort(uint32_t aCode, const char* aStep) {
    if (aCode == 0) return;
    std::fprintf(stderr, "ours: %s failed with %u\n", aStep, aCode);
    std::abort();
}

// A local engine (fail-safe commits through the commit journal, as SQLite's WAL) and a database proxy.
struct SqlSide {
    TempFolder folder{"kr_sql_bench"};
    TkrComponentOwned<TkrServerEngine> engine;
    TkrAbstractSession* session = nullptr;
    TkrServerDatabase* database = nullptr;
    TkrSqlDatabaseProxyRef proxy;

    SqlSide() {
        engine = krNewComponent<TkrServerEngine>();
        engine->SetMaxRAM(static_cast<int32_t>(kSqlCacheMB));
        engine->SetJournalEngineClass(u"Tkr1xCommitJournalEngine");
        engine->SetActive(true);
        OkOrAbort(engine->SessionOpen(session, u"bench", u"", u"", 600000), "session");
        TkrAbstractDatabase* db = nullptr;
        OkOrAbort(session->DatabaseOpen(db, u"Path", os::Utf8ToUtf16(folder.Path().string()), nullptr,
                                        omReadWrite, smShared, 600000),
                  "database");
        database = static_cast<TkrServerDatabase*>(db);
        proxy = krAcquireDatabaseProxy(database, 2048, dmDisabled);
    }
    ~SqlSide() {
        proxy.reset();
        if (session != nullptr) session->Free();
        engine->SetActive(false);
    }

    struct ColumnDef {
        const char16_t* Name;
        TkrFieldType Type;
        int32_t Units;
    };
    static std::unique_ptr<TkrSqlFieldDefList> Defs(std::initializer_list<ColumnDef> aColumns) {
        auto defs = std::make_unique<TkrSqlFieldDefList>();
        for (const ColumnDef& column : aColumns) {
            TkrSqlFieldDefArgs args;
            args.aName = column.Name;
            args.aType = column.Type;
            args.aUnit = column.Units;
            defs->AddField(args);
        }
        return defs;
    }
    static std::unique_ptr<TkrSqlFieldDefList> Columns() {
        return Defs(
            {{u"a", krtInt32, 0}, {u"b", krtShortString, 40}, {u"c", krtDouble, 0}, {u"d", krtInt64, 0}});
    }
    // Writes row aKey into the proxy's record buffer through its field proxies.
    static void FillRow(TkrSqlTableProxy& aTable, int32_t aKey) {
        aTable.Insert();
        aTable.FieldNC(0)->SetValue(os::Variant(aKey));
        aTable.FieldNC(1)->SetValue(os::Variant(os::Utf8ToUtf16(RowName(aKey))));
        aTable.FieldNC(2)->SetValue(os::Variant(RowAmount(aKey)));
        aTable.FieldNC(3)->SetValue(os::Variant(static_cast<long long>(RowCount(aKey))));
    }
    // Rows 0 .. aRows - 1 into the table of Columns() aName, in one transaction of batch posts.
    void FillTable(std::u16string_view aName, uint32_t aRows) {
        auto writer = proxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u"");
        OkOrAbort(proxy->StartTransaction(false, false, false), "start");
        writer->BeginBatchPostMode();
        for (uint32_t k = 0; k < aRows; ++k) {
            FillRow(*writer, static_cast<int32_t>(k));
            writer->Post();
        }
        writer->EndBatchPostMode(false);
        proxy->Commit();
    }
};

// Rows 0 .. aRows - 1 into SQLite's table aName(a, b, c, d), in one transaction.
inline void FillSqliteTable(sqlite3* aDb, const std::string& aName, uint32_t aRows) {
    sqlite3_stmt* insert = Prepare(aDb, ("INSERT INTO " + aName + " VALUES(?1, ?2, ?3, ?4)").c_str());
    Exec(aDb, "BEGIN");
    for (uint32_t k = 0; k < aRows; ++k) {
        const auto key = static_cast<int32_t>(k);
        const std::string name = RowName(key);
        sqlite3_bind_int(insert, 1, key);
        sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, RowAmount(key));
        sqlite3_bind_int64(insert, 4, RowCount(key));
        Check(sqlite3_step(insert), aDb);
        sqlite3_reset(insert);
    }
    Exec(aDb, "COMMIT");
    sqlite3_finalize(insert);
}

// A local engine with the SQL engine attached (no catalog of stored objects unless aMode asks for it) and
// a database on a fresh folder, on which statements are prepared and executed as a client's are. aCacheMB
// 0 keeps the engine's default cache. aFailSafe makes every commit fail-safe, through the commit journal
// (as SQLite's WAL).
struct SqlEngineSide {
    TempFolder folder;
    TkrComponentOwned<TkrServerEngine> engine;
    TkrComponentOwned<TkrSqlEngine> sql;
    TkrAbstractSession* session = nullptr;
    TkrAbstractDatabase* database = nullptr;
    TkrMemoryStream reply;

    explicit SqlEngineSide(const char* aFolderPrefix, int64_t aCacheMB = 0, bool aFailSafe = false,
                           TkrSqlPSMDictionaryMode aMode = dmDisabled)
        : folder(aFolderPrefix) {
        krRegisterTableHeaderFormats();
        engine = krNewComponent<TkrServerEngine>();
        if (aCacheMB > 0) engine->SetMaxRAM(static_cast<int32_t>(aCacheMB));
        if (aFailSafe) {
            engine->SetJournalEngineClass(u"Tkr1xCommitJournalEngine");
            engine->SetOptions(engine->Options() | (1u << seoForceFailSafe));
        }
        sql = krNewComponent<TkrSqlEngine>();
        sql->SetDictionaryMode(aMode);
        engine->SetSqlEngine(sql.get());
        engine->SetActive(true);
        OkOrAbort(engine->SessionOpen(session, u"bench", u"", u"", 600000), "session");
        OkOrAbort(session->DatabaseOpen(database, u"Path", os::Utf8ToUtf16(folder.Path().string()), nullptr,
                                        omReadWrite, smShared, 600000),
                  "database");
    }
    ~SqlEngineSide() {
        if (session != nullptr) session->Free();
        engine->SetActive(false);
        engine->SetSqlEngine(nullptr);
    }

    TkrAbstractStatement* Prepared(std::u16string_view aText) {
        TkrAbstractStatement* statement = nullptr;
        OkOrAbort(database->StatementAlloc(statement, 0), "allocate");
        reply.SetSize(0);
        OkOrAbort(statement->Prepare(stQuery, aText, &reply), "prepare");
        return statement;
    }

    // Executes and reads every record of the result cursor, as a client's batches would; answers the row
    // count.
    uint32_t ExecuteReadingRows(TkrAbstractStatement* aStatement) {
        reply.SetSize(0);
        TkrAbstractCursor* cursor = nullptr;
        OkOrAbort(aStatement->Exec(cursor, omReadOnly, &reply), "execute");
        if (cursor == nullptr) return 0;
        record.resize(static_cast<size_t>(cursor->acGetTableDescriptor()->FieldsDescriptor().RecordLength()) +
                      8);
        uint32_t rows = 0;
        OkOrAbort(cursor->SetToBegin(), "begin");
        while (cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
            benchmark::DoNotOptimize(record.data());
            ++rows;
        }
        cursor->Free();
        return rows;
    }
    std::vector<uint8_t> record;
};

// Reads every record of aCursor from its beginning in batches into aBatch, as a client reads a result cursor
// (RecordGetBatch at a cut-off of 128 KB, no BLOBs or bookmarks); hands each record image to aRecord and
// answers the record count.
template <class F>
uint32_t ReadInBatches(TkrAbstractCursor* aCursor, TkrMemoryStream& aBatch, F&& aRecord) {
    TkrMemoryStream& batch = aBatch;
    uint32_t rows = 0;
    OkOrAbort(aCursor->SetToBegin(), "begin");
    for (uint32_t status = 0; status == 0;) {
        OkOrAbort(aCursor->RecordGetBatch(131072, 0, batch, 0, true), "batch");
        const auto* bytes = static_cast<const uint8_t*>(batch.Memory());
        uint32_t count = 0;
        std::memcpy(&status, bytes, 4);
        std::memcpy(&count, bytes + 4, 4);
        if (status != 0 && status != DBIERR_EOF) OkOrAbort(status, "batch status");
        size_t at = 8;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t length = 0;
            std::memcpy(&length, bytes + at, 4);
            aRecord(bytes + at + 4);
            at += 4 + length;
        }
        rows += count;
    }
    return rows;
}

// A SQLite database file "bench.db" in aFolder as the SQL benchmarks compare with: WAL journaling, full
// syncs and the same cache size as ours.
inline sqlite3* OpenBenchSqlite(const TempFolder& aFolder) {
    sqlite3* db = nullptr;
    Check(sqlite3_open((aFolder.Path() / "bench.db").c_str(), &db), db);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
    return db;
}

// Steps a SQLite statement through its rows and resets it; answers the row count.
inline uint32_t SqliteRowCount(sqlite3_stmt* aStatement) {
    uint32_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(aStatement, 0));
        ++rows;
    }
    sqlite3_reset(aStatement);
    return rows;
}

}  // namespace kr::bench
