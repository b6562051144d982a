#pragma once
// What the SQL proxy benchmarks share: a local engine with a database on a fresh folder and a database
// proxy on it, and the table of (Int32 key, ShortString(40) name, Float64 amount, Int64 count) they use
// on both sides, with the same rows for ours and SQLite.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

#include "bench/bench_support.h"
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
};

// A local engine with the SQL engine attached (no catalog of stored objects) and a database on a fresh
// folder, on which statements are prepared and executed as a client's are. aCacheMB 0 keeps the engine's
// default cache. aFailSafe makes every commit fail-safe, through the commit journal (as SQLite's WAL).
struct SqlEngineSide {
    TempFolder folder;
    TkrComponentOwned<TkrServerEngine> engine;
    TkrComponentOwned<TkrSqlEngine> sql;
    TkrAbstractSession* session = nullptr;
    TkrAbstractDatabase* database = nullptr;
    TkrMemoryStream reply;

    explicit SqlEngineSide(const char* aFolderPrefix, int64_t aCacheMB = 0, bool aFailSafe = false)
        : folder(aFolderPrefix) {
        krRegisterTableHeaderFormats();
        engine = krNewComponent<TkrServerEngine>();
        if (aCacheMB > 0) engine->SetMaxRAM(static_cast<int32_t>(aCacheMB));
        if (aFailSafe) {
            engine->SetJournalEngineClass(u"Tkr1xCommitJournalEngine");
            engine->SetOptions(engine->Options() | (1u << seoForceFailSafe));
        }
        sql = krNewComponent<TkrSqlEngine>();
        sql->SetDictionaryMode(dmDisabled);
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
};

}  // namespace kr::bench
