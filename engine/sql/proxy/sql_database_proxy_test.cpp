/*
 * Exercises a database proxy against a real engine database, checking both return codes and raised
 * exceptions. The fixtures supply an open database and session, and each test acquires proxies
 * over them, so what one proxy changes in transactions, tables or the stored catalog can be seen
 * through another proxy of the same database. Most tests follow one pattern: set up state, act
 * through the proxy, then look at the result through a second proxy, a cursor or the engine's
 * counters. Raw cursors and databases are freed by hand, after the proxies that use them are gone.
 */
#include "engine/sql/proxy/sql_database_proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/server/root_table.h"
#include "engine/server/security_test_support.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/ddl/ddl_create_table.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/proxy/sql_meta_table_names.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/sql_test_support.h"
#include "platform/text.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Acquire hands out a counted-style reference, so a temporary such as
// `Acquire()->DictionaryMode()` lets its proxy go at the end of the statement, while a named one
// keeps it for the rest of its scope.
class SqlDatabaseProxyTest : public SqlEngineFixture {
  protected:
    TkrSqlDatabaseProxyRef Acquire(TkrSqlPSMDictionaryMode aMode = dmPersistant) {
        return krAcquireDatabaseProxy(Db, Sql->LCID(), aMode);
    }
    // Builds a table with one int32 field K and no index. ASSERT_EQ returns from this helper
    // alone, so after a failed build the calling test still runs on and fails at its first use of
    // the table.
    void CreateTable(std::u16string_view aName) {
        TkrDataDictionary dictionary;
        dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
        dictionary.RemoveIndicesDescriptor();
        ASSERT_EQ(Db->TableBuild(false, aName, u"", &dictionary, tsPersistent, true), 0u)
            << os::Utf16ToUtf8(ThreadErrorText());
    }
};

TEST_F(SqlDatabaseProxyTest, CarriesItsDatabaseAndSettings) {
    auto proxy = Acquire();
    EXPECT_EQ(proxy->ServerDatabase(), Db);
    EXPECT_EQ(proxy->AliasName(), Db->sadGetAlias());
    // Acquire passes the fixture's own LCID through, and tests that call krAcquireDatabaseProxy
    // directly write the same 2048.
    EXPECT_EQ(proxy->LCID(), 2048);
    EXPECT_EQ(proxy->DictionaryMode(), dmPersistant);
    EXPECT_FALSE(proxy->ExplicitTransInProgress());
    // The release also clears the caller's reference, so the proxy can't be reached through it
    // afterwards.
    krReleaseDatabaseProxy(proxy);
    EXPECT_EQ(proxy, nullptr);
}

TEST_F(SqlDatabaseProxyTest, SnapshotTransactionDisablesTheCatalogOfANewProxy) {
    auto first = Acquire();
    // The transaction belongs to the database, not to this proxy: proxies acquired below see it
    // too. They ask for dmPersistant by default and still get dmDisabled until it ends.
    ASSERT_EQ(first->StartTransaction(true, false, false), 0u);
    EXPECT_TRUE(first->InSnapshotTransaction());
    EXPECT_EQ(Acquire()->DictionaryMode(), dmDisabled);
    EXPECT_EQ(Acquire()->PsmDictionary()->Mode(), dmDisabled) << "its catalog holds nothing";
    first->AbortTransaction();
    EXPECT_FALSE(first->InTransaction());
    // Aborting with no transaction open is a no-op, whereas Commit raises in the same state.
    EXPECT_NO_THROW(first->AbortTransaction()) << "nothing to abort";
    EXPECT_EQ(Acquire()->DictionaryMode(), dmPersistant);
}

TEST_F(SqlDatabaseProxyTest, CommitWithoutATransactionRaisesItsCode) {
    auto proxy = Acquire();
    try {
        proxy->Commit();
        // FAIL records the failure and returns from the test; the handler below sees just what
        // Commit raises.
        FAIL() << "committed nothing";
    } catch (const EkrSqlDatabaseProxyException& e) {
        EXPECT_NE(e.GetErrorCode(), 0u);
    }
    ASSERT_EQ(proxy->StartTransaction(false, false, false), 0u);
    EXPECT_FALSE(proxy->InSnapshotTransaction());
    EXPECT_NO_THROW(proxy->Commit());
    EXPECT_FALSE(proxy->InTransaction());
}

TEST_F(SqlDatabaseProxyTest, StoredTablesExistAndAreDeleted) {
    CreateTable(u"Orders");
    auto proxy = Acquire();
    // The table was created as "Orders", so this also shows that names are matched without regard
    // to case.
    EXPECT_TRUE(proxy->TableExists(u"orders", u""));
    EXPECT_FALSE(proxy->TableExists(u"Missing", u""));
    EXPECT_FALSE(proxy->TableExists(u"#Orders", u"")) << "a statement temporary name is not a stored table";
    // The Ex form returns the error code; DeleteTable further down raises an exception that
    // carries the same 10024 for a missing table.
    EXPECT_EQ(proxy->DeleteTableEx(u"#Orders"), 10024u);
    EXPECT_EQ(proxy->DeleteTableEx(u"Orders"), 0u);
    EXPECT_FALSE(proxy->TableExists(u"Orders", u""));
    try {
        proxy->DeleteTable(u"Orders");
        FAIL() << "deleted a missing table";
    } catch (const EkrSqlDatabaseProxyException& e) {
        EXPECT_EQ(e.GetErrorCode(), 10024u);
    }
}

// CleanUp rolls back depending on the explicit-transaction flag, not merely on whether a
// transaction is open. Both cases are run: flag set, the inserted row vanishes; flag clear, the
// transaction survives.
TEST_F(SqlDatabaseProxyTest, CleanUpRollsBackTheExplicitTransaction) {
    CreateTable(u"T");
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"T", u"", omReadWrite, smShared, 0, false), 0u);
    auto* table = static_cast<TkrServerTableCursor*>(cursor);
    const TkrFieldsDescriptor& fields = *table->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
    // InitRecord prepares the buffer by the table's field layout before a field is set, and the
    // insert below takes this raw record.
    fields.InitRecord(record.data());
    fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(int32_t{7}));
    // Counts through the same cursor that inserts, so it sees the uncommitted row: 1 inside the
    // transaction, 0 once it is rolled back.
    const auto count = [&] {
        uint32_t n = 0;
        EXPECT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, n, false), 0u);
        return n;
    };

    auto proxy = Acquire();
    ASSERT_EQ(proxy->StartTransaction(false, false, false), 0u);
    // StartTransaction alone doesn't set this flag. Without this line CleanUp would leave the
    // transaction open and the count would stay at 1.
    proxy->SetExplicitTransInProgress(true);
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(count(), 1u);
    proxy->CleanUp();
    EXPECT_EQ(count(), 0u) << "the statement's work is undone";
    EXPECT_FALSE(proxy->ExplicitTransInProgress());
    EXPECT_FALSE(proxy->InTransaction()) << "the statement's transaction does not stay open";

    // Without an explicit transaction, a transaction of someone else is left alone.
    ASSERT_EQ(proxy->StartTransaction(false, false, false), 0u);
    proxy->CleanUp();
    EXPECT_TRUE(proxy->InTransaction());
    // CleanUp left this transaction open, so it has to be ended here before the cursor is freed.
    proxy->AbortTransaction();
    cursor->Free();
}

TEST_F(SqlDatabaseProxyTest, OtherDatabasesShareTheTransactionContext) {
    auto proxy = Acquire();
    // An empty name and the database's own alias both resolve to the proxy itself, so no second
    // database is opened for them.
    EXPECT_EQ(&proxy->GetDatabase(u""), proxy.get());
    EXPECT_EQ(&proxy->GetDatabase(Db->sadGetAlias()), proxy.get());

    const std::filesystem::path other = Dir.Path() / "other";
    std::filesystem::create_directories(other);
    // Taken before the secondary is opened, as the baseline for both later checks: one more while
    // it is open, the same number after CleanUp.
    const int32_t databases = Engine->DatabaseCount();
    TkrSqlDatabaseProxy& secondary = proxy->GetDatabase(Text(other));
    EXPECT_EQ(secondary.Primary(), proxy.get());
    // One shared context means a transaction started on the primary covers the secondary as well.
    EXPECT_EQ(secondary.ServerDatabase()->TransContext(), Db->TransContext());
    EXPECT_EQ(Engine->DatabaseCount(), databases + 1);
    EXPECT_EQ(&proxy->GetDatabase(Text(other)), &secondary) << "opened once";
    EXPECT_EQ(&secondary.GetDatabase(Text(other)), &secondary) << "a secondary asks its primary";

    try {
        proxy->GetDatabase(u"NoSuchAlias");
        FAIL() << "opened an unknown alias";
    } catch (const EkrSqlDatabaseProxyException& e) {
        EXPECT_NE(e.GetErrorCode(), 0u);
    }
    // CleanUp closes what GetDatabase opened, so `secondary` must not be used after this point.
    proxy->CleanUp();
    EXPECT_EQ(Engine->DatabaseCount(), databases) << "the secondary database is closed";
}

// Names of the tables a persistent catalog creates. The first one serves the tests as a probe for
// whether a catalog has been created on a database, and the security test also derives file names
// from the list.
const char16_t* const kCatalogTables[] = {u"$SQL$PROCEDURES", u"$SQL$VIEWS", u"$SQL$FUNCTIONS",
                                          u"$SQL$TRIGGERS"};

TEST_F(SqlDatabaseProxyTest, EveryProxyHasTheCatalogOfItsDatabase) {
    {
        auto disabled = Acquire(dmDisabled);
        // A disabled catalog is made at its first use: two threads asking at once get the same one.
        TkrSqlPSMDictionary* other = nullptr;
        // `other` is written on this thread and read by the test after join, which orders the two
        // accesses, so it needs no lock of its own.
        std::thread asking([&] { other = disabled->PsmDictionary(); });
        TkrSqlPSMDictionary* own = disabled->PsmDictionary();
        // The join has to come before the first ASSERT: a failing ASSERT returns, and destroying a
        // thread that is still joinable terminates the process.
        asking.join();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own, other);
        EXPECT_EQ(disabled->PsmDictionary(), own);
        EXPECT_EQ(disabled->PsmDictionary()->Mode(), dmDisabled);
        // Has to be checked before the persistent proxy is acquired below, since that one creates
        // the tables.
        EXPECT_FALSE(disabled->TableExists(kCatalogTables[0], u"")) << "a disabled catalog makes nothing";
    }
    auto proxy = Acquire();
    TkrSqlPSMDictionary* catalog = proxy->PsmDictionary();
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog->Database(), proxy.get());
    EXPECT_EQ(catalog->Mode(), dmPersistant);
    for (const char16_t* table : kCatalogTables)
        EXPECT_TRUE(proxy->TableExists(table, u"")) << os::Utf16ToUtf8(table);
    // What one proxy stores, the next proxy of the database finds.
    catalog->Lock();
    // AddBegin is evaluated as an argument, so it runs first and its result goes into AddEnd. The
    // pair stays within one Lock/Unlock, as in the other tests that store a view.
    catalog->AddEnd(ckView, u"V1", u"", u"", u"VIEW V1 AS ...", catalog->AddBegin(ckView, u"V1", false),
                    false);
    catalog->Unlock();
    EXPECT_TRUE(Acquire()->ViewExists(u"v1"));
    EXPECT_FALSE(proxy->ViewExists(u"V2"));
    // The view is stored by now, yet a disabled catalog doesn't report it, even under its exact
    // name.
    EXPECT_FALSE(Acquire(dmDisabled)->ViewExists(u"V1"));
}

// Once a catalog found its tables on the database, a new proxy leaves its catalog to the first use: no
// cursor is opened with the proxy, and the catalog made then (also for what data definition asks) finds
// what another proxy stored.
TEST_F(SqlDatabaseProxyTest, ALaterProxyMakesItsCatalogAtTheFirstUse) {
    // Counts the cursors open on the database, which shows whether acquiring a proxy opened
    // catalog tables, as that leaves no other trace here.
    auto cursors = [&] {
        int count = 0;
        Db->ForEachCursor([&](TkrAbstractCursor*) { ++count; });
        return count;
    };
    auto first = Acquire();
    TkrSqlPSMDictionary& stored = *first->PsmDictionary();
    stored.Lock();
    stored.AddEnd(ckView, u"V1", u"", u"", u"VIEW V1 AS ...", stored.AddBegin(ckView, u"V1", false), false);
    stored.Unlock();
    // Measured after the first proxy's catalog is in use, so the cursors that catalog holds are
    // already in the baseline.
    const int before = cursors();
    auto later = Acquire();
    EXPECT_EQ(cursors(), before) << "nothing opened with the proxy";
    // Called before PsmDictionary on purpose: this is the first use, so it is the call that
    // creates the catalog. Swapping the two would leave creation through CatalogReferences
    // untested.
    TkrSqlCatalogReferences* references = later->CatalogReferences();
    ASSERT_NE(references, nullptr);
    TkrSqlPSMDictionary* catalog = later->PsmDictionary();
    EXPECT_EQ(references, static_cast<TkrSqlCatalogReferences*>(catalog));
    EXPECT_EQ(catalog->Database(), later.get());
    EXPECT_EQ(catalog->Mode(), dmPersistant);
    EXPECT_EQ(later->PsmDictionary(), catalog) << "made once";
    EXPECT_TRUE(later->ViewExists(u"v1"));
    EXPECT_EQ(Acquire(dmDisabled)->CatalogReferences(), nullptr) << "a disabled catalog refers to nothing";
}

TEST_F(SqlDatabaseProxyTest, ADatabaseWithAMasterUsesTheMastersCatalog) {
    const std::filesystem::path folder = Dir.Path() / "detail";
    std::filesystem::create_directories(folder);
    TkrAbstractDatabase* opened = nullptr;
    ASSERT_EQ(Session->DatabaseOpen(opened, u"Path", Text(folder), nullptr, omReadWrite, smShared, 5000), 0u);
    auto* detail = static_cast<TkrServerDatabase*>(opened);
    // Set before the proxy is acquired, so that the proxy finds the master when it looks for its
    // catalog.
    detail->SetMasterDatabase(Db);
    {
        auto proxy = krAcquireDatabaseProxy(detail, 2048, dmPersistant);
        TkrSqlPSMDictionary* catalog = proxy->PsmDictionary();
        ASSERT_NE(catalog, nullptr);
        // The catalog belongs to a proxy of the master, not to `proxy`: its server database is Db
        // although the proxy was acquired for `detail`.
        EXPECT_EQ(catalog->Database()->ServerDatabase(), Db);
        EXPECT_FALSE(proxy->TableExists(kCatalogTables[0], u""))
            << "the detail database has no catalog tables";
        auto master = Acquire();
        EXPECT_TRUE(master->TableExists(kCatalogTables[0], u""));
        // The catalog stays valid while the proxy lives.
        master.reset();
        catalog->Lock();
        EXPECT_FALSE(catalog->ProcedureExists(u"P1"));
        catalog->Unlock();
    }
    // The block above ends first, so the proxy is released before its database is freed.
    opened->Free();
}

TEST_F(SqlDatabaseProxyTest, AReadOnlyDatabaseNeedsItsCatalogTables) {
    // Opens the folder of Db a second time, read-only. It uses EXPECT_EQ because ASSERT_EQ needs a
    // function returning void, and this lambda returns the database.
    auto openReadOnly = [&] {
        TkrAbstractDatabase* opened = nullptr;
        EXPECT_EQ(
            Session->DatabaseOpen(opened, u"Path", Text(Dir.Path()), nullptr, omReadOnly, smShared, 5000),
            0u);
        return static_cast<TkrServerDatabase*>(opened);
    };
    // No persistent proxy has been acquired yet in this test, so the catalog tables don't exist,
    // and a read-only database can't create them.
    TkrServerDatabase* readOnly = openReadOnly();
    try {
        krAcquireDatabaseProxy(readOnly, 2048, dmPersistant);
        // ADD_FAILURE, unlike FAIL, doesn't return, so the test still reaches the call that frees
        // the database.
        ADD_FAILURE() << "a read-only database without catalog tables gave a proxy";
    } catch (const EkrSqlPSMException& e) {
        EXPECT_EQ(e.GetErrorCode(), 10503u);
        EXPECT_EQ(
            e.GetProcessedErrorString(),
            u"One or more system tables can not be opened. Encrypted but no or wrong password, or check "
            u"that file access is not read only?");
    }
    EXPECT_NO_THROW(krAcquireDatabaseProxy(readOnly, 2048, dmDisabled)) << "no catalog asked for";
    EXPECT_FALSE(Acquire(dmDisabled)->TableExists(kCatalogTables[0], u"")) << "nothing was created";
    readOnly->Free();
    // Once a writable use made the tables, the read-only database opens them.
    Acquire();
    readOnly = openReadOnly();
    auto proxy = krAcquireDatabaseProxy(readOnly, 2048, dmPersistant);
    ASSERT_NE(proxy->PsmDictionary()->Table(ckView), nullptr);
    // The proxy must go before the database it was acquired for is freed.
    proxy.reset();
    readOnly->Free();
}

// A view and a table share one set of names, compared without case: the view "Shown" blocks the
// table "SHOWN". The refused statement must also create nothing and leave the catalog unlocked.
TEST_F(SqlDatabaseProxyTest, CreateTableRefusesTheNameOfAView) {
    krRegisterSqlExpressionNodeClasses();
    krRegisterSqlDdlNodeClasses();
    auto proxy = Acquire();
    TkrSqlPSMDictionary& catalog = *proxy->PsmDictionary();
    catalog.Lock();
    catalog.AddEnd(ckView, u"Shown", u"", u"", u"VIEW Shown AS ...",
                   catalog.AddBegin(ckView, u"Shown", false), false);
    catalog.Unlock();
    TkrSqlCREATETABLE statement(nullptr);
    statement.SetDatabase(proxy.get());
    statement.FTableName.Set(u"SHOWN");
    // The statement is assembled by hand instead of parsed. Each node gets its parent in the
    // constructor, column under element and element under statement, and AddElement then takes
    // ownership of the element.
    auto element = std::make_unique<TkrSqlTableElement>(&statement);
    element->FCol = std::make_unique<TkrSqlColumn>(element.get());
    element->FCol->SetColumnNameStr(u"a");
    element->FDataType = krtInt32;
    statement.AddElement(std::move(element));
    auto run = [&] {
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        statement.Execute(nullptr, false, cursor, read, affected);
    };
    EXPECT_EQ(RaisedMessage(run),
              u"Error : A table (view) named \"SHOWN\" already exists in the target database");
    EXPECT_FALSE(proxy->TableExists(u"SHOWN", u""));
    // The refusal leaves Execute by an exception, so a count of 0 shows that the lock is given
    // back on that path too.
    EXPECT_EQ(catalog.LockCount(), 0) << "the catalog lock is released";
    // The same statement runs again with just the name changed, which ties the refusal to the name
    // and not to the rest of the definition.
    statement.FTableName.Set(u"Other");
    EXPECT_EQ(RaisedMessage(run), u"(nothing raised)");
    EXPECT_TRUE(proxy->TableExists(u"Other", u""));
}

class SqlDatabaseProxySecurityTest : public security_test::SecureEngineFixture {};

// Creating the catalog tables is allowed even for a user who may not build tables. The test shows
// both sides: the catalog files appear on disk, then the same user's own TableBuild is refused.
TEST_F(SqlDatabaseProxySecurityTest, AUserWithoutRightsToBuildTablesGetsTheCatalog) {
    Start();
    Admin->AddUser(u"Reader", u"r", false, true, false);
    auto* reader = static_cast<TkrServerDatabase*>(Database(u"Reader", u"r"));
    ASSERT_NE(reader, nullptr);
    {
        auto proxy = krAcquireDatabaseProxy(reader, 2048, dmPersistant);
        TkrSqlPSMDictionary& catalog = *proxy->PsmDictionary();
        for (const char16_t* table : kCatalogTables) {
            // A table is stored as its name plus ".kr1" in the data folder, so the file check
            // doesn't depend on the reader's rights.
            EXPECT_TRUE(std::filesystem::exists(Data.Path() / (os::Utf16ToUtf8(table) + ".kr1")))
                << os::Utf16ToUtf8(table);
            EXPECT_NE(catalog.Table(ckProcedure), nullptr);
        }
        catalog.Lock();
        EXPECT_FALSE(catalog.ProcedureExists(u"P1"));
        catalog.Unlock();
    }
    // The exemption was the catalog's only.
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    EXPECT_EQ(reader->TableBuild(false, u"Mine", {}, &dictionary, tsPersistent, false),
              DBIERR_NOTSUFFTABLERIGHTS);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_sql;

// The lookup gives the position in the name list, 0 to 26 for its 27 entries, or -1. Case is
// ignored, but the rest must match in full: a prefix ("#T"), a longer name ("#TABLES2"), a missing
// "#" or an extra one all give -1.
TEST(SqlMetaTableNames, OneNameInAnyCaseAndNothingElse) {
    EXPECT_EQ(krMetaTableNames.size(), 27u);
    const struct {
        const char16_t* Name;
        int Index;
    } cases[] = {{u"#META", 0},     {u"#tables", 1},    {u"#Tables", 1},
                 {u"#TABLES", 1},   {u"#indexes", 4},   {u"#CURRENT_SESSION_STATS", 26},
                 {u"##TABLES", -1}, {u"###TABLES", -1}, {u"#", -1},
                 {u"TABLES", -1},   {u"#TABLES2", -1},  {u"#T", -1},
                 {u"<#TABLES>", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name));
        EXPECT_EQ(MetaTableIndex(c.Name), c.Index);
    }
}

class SqlDatabaseProxyTablesTest : public SqlEngineFixture {
  protected:
    // Like CreateTable in the first fixture, but the caller picks the scope, so the same one-field
    // table can be stored or temporary.
    void Build(std::u16string_view aName, TkrTableScope aScope) {
        TkrDataDictionary dictionary;
        dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
        dictionary.RemoveIndicesDescriptor();
        ASSERT_EQ(Db->TableBuild(false, aName, u"", &dictionary, aScope, true), 0u);
    }
};

TEST_F(SqlDatabaseProxyTablesTest, MetaNamesAreReservedAndDatabaseTemporaryNamesGoToTheServer) {
    auto proxy = krAcquireDatabaseProxy(Db, Sql->LCID(), dmDisabled);
    // A meta name counts as existing even when the table can't be opened, as the 10756 below
    // shows; "#mine", with the same prefix, doesn't.
    EXPECT_TRUE(proxy->TableExists(u"#tables", u""));
    EXPECT_FALSE(proxy->TableExists(u"#mine", u""));
    try {
        proxy->OpenMetaTable(u"#TABLES");
        FAIL() << "opened";
    } catch (const EkrSqlProxyException& e) {
        EXPECT_EQ(e.GetErrorCode(), 10756u);
        // Searches for the sentence instead of comparing the whole message, so text around it
        // doesn't matter.
        EXPECT_NE(e.Message().find(u"The meta table \"#TABLES\" is not available"), std::u16string::npos);
    }

    // "##TABLES" is no meta table: the database's own temporary table of that name.
    EXPECT_FALSE(proxy->TableExists(u"##TABLES", u""));
    Build(u"##TABLES", tsTempDatabase);
    EXPECT_TRUE(proxy->TableExists(u"##tables", u""));
    EXPECT_EQ(proxy->DeleteTableEx(u"##TABLES"), 0u);
    EXPECT_FALSE(proxy->TableExists(u"##TABLES", u""));
    EXPECT_EQ(proxy->DeleteTableEx(u"#TABLES"), 10024u) << "a meta table is never deleted";
}

// The cache lives by a reference count. Here it goes 0 (reading raises), 2 (T is read once and
// kept), 1 (the same pointer is still returned), 0 (reading raises again), and one more release
// raises as well.
TEST_F(SqlDatabaseProxyTablesTest, DictionaryCacheReadsEachTableOnceWhileReferenced) {
    Build(u"T", tsPersistent);
    auto proxy = krAcquireDatabaseProxy(Db, Sql->LCID(), dmDisabled);
    EXPECT_ANY_THROW(proxy->GetDictionary(u"T")) << "no reference held";
    proxy->AddRefDictCache();
    proxy->AddRefDictCache();
    TkrDataDictionary* first = proxy->GetDictionary(u"T");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FieldsDescriptor().FieldCount(), 1);
    EXPECT_EQ(proxy->GetDictionary(u"t"), first) << "cached, names without case";
    EXPECT_EQ(proxy->GetDictionary(u"Missing"), nullptr);
    // Builds the table after the lookup returned null; if the miss had been remembered, the next
    // call would still give null.
    Build(u"Missing", tsPersistent);
    EXPECT_NE(proxy->GetDictionary(u"Missing"), nullptr) << "a failed read is not cached";
    proxy->ReleaseDictCache();
    EXPECT_EQ(proxy->GetDictionary(u"T"), first) << "still referenced";
    proxy->ReleaseDictCache();
    EXPECT_ANY_THROW(proxy->GetDictionary(u"T"));
    EXPECT_ANY_THROW(proxy->ReleaseDictCache());
}

using SqlDataStatementTransactionTest = ProxyFixture;

// Follows one rule through StartTransaction's table list: with no tables it starts a snapshot
// unless the last argument forces writing, and with a stored table it starts a normal one. Inside
// a snapshot, stored tables are refused and temporary ones pass.
TEST_F(SqlDataStatementTransactionTest, SnapshotTransactionsRefuseStoredTablesOnly) {
    Create(u"T", {{u"a", krtInt32}});
    auto stored = Open(u"T");
    auto temp = Proxy->CreateTemporaryTableWithoutIndex(nullptr, *Defs({{u"a", krtInt32}}));
    auto* context = static_cast<TkrServerTransContext*>(Db->TransContext());

    // Without tables the transaction is a snapshot unless writing is forced.
    ASSERT_EQ(Proxy->StartTransaction({}, false, true, false, false), 0u);
    EXPECT_TRUE(Proxy->InSnapshotTransaction());
    // With the second argument true the refusal comes back as a return value; with false, as in
    // the next check, the same 10763 is raised.
    EXPECT_EQ(Proxy->StartTransaction({stored.get()}, true, true, false, false), 10763u)
        << "a stored table inside a snapshot transaction";
    EXPECT_EQ(RaisedCode([&] { Proxy->StartTransaction({stored.get()}, false, true, false, false); }), 10763u)
        << "unchecked, the code is raised";
    ASSERT_EQ(Proxy->StartTransaction({temp.get()}, true, true, false, false), 0u)
        << "temporary tables proceed";
    // Two aborts for two successful starts: the one for the temporary table nested inside the
    // snapshot. The refused calls added no level, so the context has no transaction left
    // afterwards.
    Proxy->AbortTransaction();
    Proxy->AbortTransaction();
    EXPECT_EQ(context->Transaction(), nullptr);

    ASSERT_EQ(Proxy->StartTransaction({}, false, true, false, true), 0u);
    EXPECT_FALSE(Proxy->InSnapshotTransaction()) << "forced writing";
    Proxy->AbortTransaction();
    ASSERT_EQ(Proxy->StartTransaction({stored.get(), temp.get()}, true, true, false, false), 0u);
    EXPECT_FALSE(Proxy->InSnapshotTransaction());
    Proxy->Commit();

    EXPECT_TRUE(Proxy->LastAutoincValue().IsNull()) << "no AutoInc value assigned yet";
    // Set on the database directly, with no insert, to show that the proxy reads the value from
    // there: null before, 5 after.
    Db->SetLastAutoInc(5);
    EXPECT_EQ(Proxy->LastAutoincValue().AsInt64(), 5);
    EXPECT_EQ(Proxy->User(), u"u");
}

TEST_F(SqlDataStatementTransactionTest, RebuildIndexOfStoredAndTemporaryTables) {
    const std::u16string key = u"$SQL$PRIMARYKEY$INDEX#0";
    for (const std::u16string name : {u"T", u"#t"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(name));
        Create(name, {{u"a", krtInt32}}, {2, 1, 0, 0, 0, -1});
        {
            // The scope closes the cursor before RebuildIndex runs on the table.
            auto table = Open(name);
            // Inserted as 2, then 1, so the expected "1", "2" can come from the index order and
            // not from the order of insertion.
            Insert(*table, {os::Variant(2)});
            Insert(*table, {os::Variant(1)});
        }
        Proxy->RebuildIndex(name, key);
        auto table = Open(name);
        table->SetIndex(key);
        EXPECT_EQ(Rows(*table), (std::vector<std::string>{"1", "2"}));
        table.reset();
        // An unknown index name raises 9997 for both kinds of table, after the rebuild of the real
        // index has succeeded.
        EXPECT_EQ(RaisedCode([&] { Proxy->RebuildIndex(name, u"NoSuchIndex"); }), 9997u);
    }
    EXPECT_EQ(RaisedMessage([&] { Proxy->RebuildIndex(u"#missing", u"x"); }),
              u"Can't open temporary table \"#missing\"");
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_sql;

class SqlDatabaseProxyPasswordsTest : public ProxyFixture {};

// The password list of the session opens password-protected tables; adding one the session holds and
// removing one it does not are the state asked for, not refusals.
TEST_F(SqlDatabaseProxyPasswordsTest, PasswordListsOpenProtectedTablesInTheSession) {
    TkrSqlTableCreateOptions options;
    options.aEncryptionEngine = u"kr1xdefault";
    // The key given here is the password the session must hold; the test adds and removes this
    // same text below.
    options.aTableKey = u"table secret";
    Proxy->CreateTable(nullptr, u"locked", *Defs({{u"a", krtInt32}}), {}, options, {}, {}, {});
    // Makes a fresh attempt on each call and drops the table at once, so a table opened earlier
    // can't hide a removed password. A refused open shows up as null, not as an exception.
    const auto opens = [&] {
        return Proxy->TableByName(nullptr, u"", u"locked", u"", somReadOnly, false, u"") != nullptr;
    };
    EXPECT_FALSE(opens());
    // The wrong password is listed first, which shows that the whole list is tried and not just
    // its first entry.
    EXPECT_EQ(Proxy->AddPasswords({u"other", u"table secret"}), 0u);
    EXPECT_TRUE(opens());
    EXPECT_EQ(Proxy->AddPasswords({u"table secret"}), 0u) << "held already";
    // The unknown entry comes first and must not stop the removal of the one after it, which the
    // failed open below confirms.
    EXPECT_EQ(Proxy->RemovePasswords({u"never added", u"table secret"}), 0u);
    EXPECT_FALSE(opens());
    // Added back so that RemoveAllPasswords has something to remove; otherwise the last check
    // would pass without it.
    EXPECT_EQ(Proxy->AddPasswords({u"table secret"}), 0u);
    EXPECT_EQ(Proxy->RemoveAllPasswords(), 0u);
    EXPECT_FALSE(opens());
}

}  // namespace
}  // namespace kr
