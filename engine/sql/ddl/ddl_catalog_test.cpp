// The catalog of stored objects over a real database: its four tables created once and enciphered, the
// rows it stores and finds without regard to case, its refusals, the disabled mode, and re-keying.
#include "engine/sql/ddl/ddl_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_system_password.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/routines/function_resolvers.h"
#include "platform/file.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Fixture for tests over one real database. The catalog password is a process-wide setting, not
// part of a catalog object, so a test that changes it would affect the tests that run after it
// unless the fixture puts it back.
class CatalogTest : public ProxyFixture {
  protected:
    // The order matters: setting a password files the value it replaces among the earlier ones, so
    // the list is cleared second. The other way round, the password a test chose would stay known
    // to the next test.
    ~CatalogTest() override {
        krSetCatalogPassword(krDefaultCatalogPassword());
        krForgetEarlierCatalogPasswords();
    }

    // Builds a new catalog over the fixture's proxy at each call. Several may be alive at once
    // over the same database, which the tests use to watch one catalog find what another stored.
    std::unique_ptr<TkrSqlPSMDictionary> Catalog(TkrSqlPSMDictionaryMode aMode = dmPersistant) {
        return std::make_unique<TkrSqlPSMDictionary>(Proxy.get(), aMode);
    }
    static std::unique_ptr<TkrMemoryStream> Stream(const std::string& aBytes) {
        auto stream = std::make_unique<TkrMemoryStream>();
        stream->Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
        return stream;
    }
    // Writes one row through the full protocol: lock, take a stream from AddBegin, fill it, hand
    // it back to AddEnd, unlock. The unlock is a plain last statement, so when AddBegin or AddEnd
    // raises, the lock stays taken and the caller has to release it. The description is derived
    // from the name ("about V1" for V1), which lets a test tell which store wrote the row.
    static void Store(TkrSqlPSMDictionary& aCatalog, TkrSqlCatalogKind aKind, std::u16string_view aName,
                      const std::string& aBytes, bool aOverwrite = false, std::u16string_view aTarget = u"") {
        aCatalog.Lock();
        auto stream = aCatalog.AddBegin(aKind, aName, aOverwrite);
        stream->Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
        aCatalog.AddEnd(aKind, aName, aTarget, u"about " + std::u16string(aName), u"CREATE ...",
                        std::move(stream), aOverwrite);
        aCatalog.Unlock();
    }
    // Reads a row's code back; the tests call it with the catalog locked. The stream must arrive
    // at position 0, and its bytes are copied out before LoadEnd takes ownership of it. An empty
    // stream gives an empty string without touching its memory.
    static std::string Load(TkrSqlPSMDictionary& aCatalog, TkrSqlCatalogKind aKind,
                            std::u16string_view aName) {
        auto stream = aCatalog.LoadBegin(aKind, aName);
        EXPECT_EQ(stream->Position32(), 0);
        std::string bytes(static_cast<size_t>(stream->Size()), '\0');
        if (!bytes.empty()) std::memcpy(bytes.data(), stream->Memory(), bytes.size());
        aCatalog.LoadEnd(std::move(stream));
        return bytes;
    }
    // Tries a password on a table without changing anything, since the open is read-only. A
    // password that does not fit is expected to give nullptr, not an exception.
    bool OpensWith(std::u16string_view aTable, std::u16string_view aPassword) {
        return Proxy->TableByName(nullptr, u"", aTable, u"", somReadOnly, false, aPassword) != nullptr;
    }
};

// Indexed by TkrSqlCatalogKind as well as walked in loops, so the order of the names must follow
// the values of ckProcedure, ckFunction, ckTrigger and ckView.
const char16_t* const kTables[] = {u"$SQL$PROCEDURES", u"$SQL$FUNCTIONS", u"$SQL$TRIGGERS", u"$SQL$VIEWS"};

TEST_F(CatalogTest, FirstOpenCreatesTheEncipheredTablesLaterOpensOnlyOpenThem) {
    {
        // The inner block destroys this catalog before the second one is made, so the later checks
        // read what is stored in the database and not the state of a living object.
        auto catalog = Catalog();
        struct Field {
            std::u16string Name;
            TkrFieldType Type;
            int32_t Size;
            bool Required;
        };
        // A Size of 0 means that the size is not compared, as for the blob fields. The order of
        // the entries counts, because fields are matched by position.
        const std::vector<Field> common{{u"Name", krtNullString, 128, true},
                                        {u"Description", krtWideString, 128, false},
                                        {u"Code", krtBlob, 0, false},
                                        {u"Source", krtBlobWideMemo, 0, false},
                                        {u"Filler", krtByteArray, 16, false}};
        const std::vector<Field> triggers{
            {u"Name", krtNullString, 128, true},         {u"Target", krtNullString, 128, true},
            {u"Description", krtWideString, 128, false}, {u"Code", krtBlob, 0, false},
            {u"Source", krtBlobWideMemo, 0, false},      {u"Order", krtWord32, 4, false},
            {u"Disabled", krtBoolean, 1, false},         {u"Filler", krtByteArray, 16, false}};
        for (TkrSqlCatalogKind kind : {ckProcedure, ckFunction, ckTrigger, ckView}) {
            SCOPED_TRACE(os::Utf16ToUtf8(kTables[kind]));
            TkrSqlTableProxy& table = *catalog->Table(kind);
            const std::vector<Field>& expected = kind == ckTrigger ? triggers : common;
            ASSERT_EQ(table.FieldCount(), static_cast<int32_t>(expected.size()));
            for (int32_t i = 0; i < table.FieldCount(); ++i) {
                const TkrSqlFieldProxy& field = *table.FieldC(i);
                EXPECT_EQ(field.Name(), expected[size_t(i)].Name);
                EXPECT_EQ(field.GetType(), expected[size_t(i)].Type) << i;
                // The sizes listed for Order and Disabled are left out of the comparison by their
                // types; for these two fields only name and type are tested.
                if (expected[size_t(i)].Size != 0 && field.GetType() != krtWord32 &&
                    field.GetType() != krtBoolean) {
                    EXPECT_EQ(field.GetSize(), expected[size_t(i)].Size) << i;
                }
            }
            EXPECT_EQ(table.CurrentIndexName(), u"ixName");
            // Only triggers have a target table, so only their table carries the second index.
            EXPECT_EQ(table.IndexExists(u"ixTarget"), kind == ckTrigger);
            // Both directions are needed: a table that opened without a password would also pass a
            // test that only tried the right one.
            EXPECT_FALSE(OpensWith(kTables[kind], u"")) << "enciphered with the catalog password";
            EXPECT_TRUE(OpensWith(kTables[kind], krDefaultCatalogPassword()));
        }
        EXPECT_EQ(catalog->Table(ckProcedure)->FieldByName(u"Name")->Description(),
                  u"The name of the stored procedure");
        Store(*catalog, ckProcedure, u"MyProc", "tree");
    }
    // Opened again, the tables and their rows are there.
    auto again = Catalog();
    again->Lock();
    EXPECT_TRUE(again->ProcedureExists(u"MYPROC"));
    // The lookup above ignores case, yet the list gives the name as it was stored: MyProc, not
    // MYPROC.
    EXPECT_EQ(again->List(ckProcedure), std::vector<std::u16string>{u"MyProc"});
    again->Unlock();
}

TEST_F(CatalogTest, ReadOnlyDatabaseWithoutTheTablesCannotOpenIt) {
    TkrAbstractDatabase* database = nullptr;
    // A second, read-only opening of the directory the fixture already has open for writing.
    ASSERT_EQ(Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadOnly, smShared, 5000),
              0u);
    auto readOnly = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmDisabled);
    EXPECT_EQ(RaisedCode([&] { TkrSqlPSMDictionary catalog(readOnly.get(), dmPersistant); }), 10503u);
    // Asked through the writable proxy, to show that the refused catalog left no table behind.
    EXPECT_FALSE(Proxy->TableExists(u"$SQL$PROCEDURES", u""));
}

// Once a catalog found its tables on a database, the next ones open theirs only when an operation needs
// them, and see then what was stored meanwhile; also when that use comes inside a snapshot transaction.
// A change of the password setting makes the next catalog open (and re-key) at once.
TEST_F(CatalogTest, LaterCatalogsOpenTheirTablesWhenFirstNeeded) {
    // Counts the cursors open on a database object. The test uses the number to see when a catalog
    // opens its tables: a catalog with its tables open adds four, one that still waits adds none.
    auto cursors = [](TkrAbstractDatabase* aDatabase) {
        int count = 0;
        aDatabase->ForEachCursor([&](TkrAbstractCursor*) { ++count; });
        return count;
    };
    auto first = Catalog();
    const int withOne = cursors(Db);
    auto later = Catalog();
    EXPECT_EQ(cursors(Db), withOne) << "no cursor opened before the catalog is used";
    Store(*first, ckView, u"V1", "v");
    later->Lock();
    EXPECT_TRUE(later->ViewExists(u"v1")) << "the row the other catalog stored";
    // Only a view was asked for, but the first use opens the four tables together.
    EXPECT_EQ(cursors(Db), withOne + 4);
    later->Unlock();
    later.reset();

    auto inSnapshot = Catalog();
    // Started after the catalog was made and before its first use, so that its tables are opened
    // inside the snapshot.
    ASSERT_EQ(Proxy->StartTransaction(true, false, false), 0u);
    ASSERT_TRUE(Proxy->InSnapshotTransaction());
    inSnapshot->Lock();
    EXPECT_EQ(inSnapshot->List(ckView), std::vector<std::u16string>{u"V1"});
    inSnapshot->Unlock();
    Proxy->AbortTransaction();
    // The same catalog must still be able to write once the snapshot is gone, with the tables it
    // opened during it.
    Store(*inSnapshot, ckView, u"V2", "v");
    inSnapshot.reset();

    // A read-only database: its first catalog opens the tables, the next one waits for a use.
    TkrAbstractDatabase* database = nullptr;
    ASSERT_EQ(Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadOnly, smShared, 5000),
              0u);
    {
        auto readOnly = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmDisabled);
        TkrSqlPSMDictionary found(readOnly.get(), dmPersistant);
        // This database object has its own cursors, so the count starts from zero and not from the
        // fixture's number.
        EXPECT_EQ(cursors(database), 4);
    }
    {
        // A new proxy over the same database object. That the tables were found is therefore
        // remembered beyond the life of the first proxy and its catalog, and the count of 0 below
        // also shows that their cursors were closed.
        auto readOnly = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmDisabled);
        TkrSqlPSMDictionary lazy(readOnly.get(), dmPersistant);
        EXPECT_EQ(cursors(database), 0);
        lazy.Lock();
        EXPECT_EQ(Load(lazy, ckView, u"v2"), "v");
        lazy.Unlock();
    }
    database->Free();

    // Another session's store and drop are what this database's next catalogs find at their first use.
    TkrAbstractSession* other = nullptr;
    ASSERT_EQ(Engine->SessionOpen(other, u"u", u"", u"", 5000), 0u);
    TkrAbstractDatabase* otherDb = nullptr;
    ASSERT_EQ(other->DatabaseOpen(otherDb, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
              0u);
    {
        // The inner block ends the catalogs and this proxy before the session they work through is
        // freed.
        auto otherProxy = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(otherDb), 2048, dmDisabled);
        TkrSqlPSMDictionary theirs(otherProxy.get(), dmPersistant);
        Store(theirs, ckProcedure, u"P1", "p");
        auto mine = Catalog();
        mine->Lock();
        EXPECT_TRUE(mine->ProcedureExists(u"p1"));
        mine->Unlock();
        theirs.Lock();
        theirs.Drop(ckProcedure, u"P1");
        theirs.Unlock();
        // A new catalog is made after the drop, so that its first use has to see the row gone and
        // not a state kept from when P1 existed.
        auto next = Catalog();
        next->Lock();
        EXPECT_FALSE(next->ProcedureExists(u"p1"));
        EXPECT_EQ(next->List(ckView), (std::vector<std::u16string>{u"V1", u"V2"}));
        next->Unlock();
    }
    other->Free();

    const std::u16string chosen = u"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";
    krSetCatalogPassword(chosen);
    // Taken anew because first and inSnapshot have come and gone or opened tables since withOne
    // was measured; only the difference of four matters.
    const int before = cursors(Db);
    auto rekeyed = Catalog();
    EXPECT_EQ(cursors(Db), before + 4);
    first.reset();
    for (const char16_t* table : kTables) EXPECT_TRUE(OpensWith(table, chosen)) << os::Utf16ToUtf8(table);
}

TEST_F(CatalogTest, StoresFindsAndDropsWithoutRegardToCase) {
    auto catalog = Catalog();
    // Locks nest: this one is held throughout, while each Store takes and releases its own inside
    // it.
    catalog->Lock();
    // The length is given because the bytes hold a NUL. Without the 7 the string would end after
    // two bytes, and the test would not show that binary code survives the round trip.
    Store(*catalog, ckProcedure, u"MyProc", std::string("\xFF\x01\x00tree", 7));
    EXPECT_TRUE(catalog->ProcedureExists(u"MYPROC"));
    EXPECT_FALSE(catalog->FunctionExists(u"MyProc"));
    EXPECT_EQ(Load(*catalog, ckProcedure, u"myproc"), std::string("\xFF\x01\x00tree", 7));
    EXPECT_EQ(RaisedMessage([&] { catalog->AddBegin(ckProcedure, u"myproc", false); }),
              u"Error in ProcedureAddBegin: Procedure already exists: myproc");
    // Overwriting replaces the row in place.
    Store(*catalog, ckProcedure, u"MYPROC", "other", true);
    // Still one row, now spelled as in the overwriting store: the name is rewritten along with the
    // code.
    EXPECT_EQ(catalog->List(ckProcedure), std::vector<std::u16string>{u"MYPROC"});
    EXPECT_EQ(Load(*catalog, ckProcedure, u"MyProc"), "other");
    std::u16string target, description, source;
    ASSERT_TRUE(catalog->QueryInfo(ckProcedure, u"myproc", target, description, source));
    EXPECT_EQ(description, u"about MYPROC");
    EXPECT_EQ(source, u"CREATE ...");

    // Each action is run on its own and the full message is compared. The blank name is refused
    // even though overwriting is allowed.
    struct Refusal {
        std::function<void()> Action;
        std::u16string Message;
    } refusals[] = {
        {[&] { catalog->AddBegin(ckFunction, u"", true); }, u"Function name cannot be blank"},
        {[&] { catalog->Drop(ckFunction, u"F9"); }, u"Procedure F9 was not found"},
        {[&] { catalog->Drop(ckTrigger, u"T9"); }, u"Trigger T9 was not found"},
        {[&] { catalog->LoadBegin(ckView, u"V9"); }, u"Error loading view V9"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(RaisedMessage(r.Action), r.Message);

    // A view never overwrites; a trigger keeps its table.
    Store(*catalog, ckView, u"V1", "v");
    EXPECT_EQ(RaisedMessage([&] { catalog->AddBegin(ckView, u"v1", true); }),
              u"Error in ViewAddBegin: View already exists: v1");
    Store(*catalog, ckTrigger, u"T1", "t", false, u"Orders");
    Store(*catalog, ckTrigger, u"T0", "t", false, u"Orders");
    // AddBegin is not given the target, so the refusal comes from AddEnd, after Store has taken
    // its lock. That lock is released by the second Unlock at the end of the test.
    EXPECT_EQ(RaisedMessage([&] { Store(*catalog, ckTrigger, u"T1", "t3", true, u"Items"); }),
              u"Can't change target table of existing trigger T1 from Orders to Items");
    // ORDERS and Orders are the same target, so this overwrite is accepted.
    Store(*catalog, ckTrigger, u"T1", "t2", true, u"ORDERS");
    // A table's triggers in the order they were stored (the order they fire).
    EXPECT_EQ(catalog->TriggerListByTarget(u"orders"), (std::vector<std::u16string>{u"T1", u"T0"}));
    EXPECT_TRUE(catalog->TriggerListByTarget(u"Items").empty());
    // Listing by target must leave the table on ixName, the index that is current after opening.
    EXPECT_EQ(catalog->Table(ckTrigger)->CurrentIndexName(), u"ixName");

    catalog->Drop(ckProcedure, u"myPROC");
    EXPECT_FALSE(catalog->ProcedureExists(u"MyProc"));
    catalog->Unlock();
    catalog->Unlock();  // the refused store left its lock taken
}

// Built-in functions do not depend on the catalog's tables, so a disabled catalog resolves them
// too. An unknown name gives nullptr and raises nothing.
TEST_F(CatalogTest, FunctionResolverFindsTheProcessWideFunctionsInEveryMode) {
    for (TkrSqlPSMDictionaryMode mode : {dmPersistant, dmDisabled}) {
        auto catalog = Catalog(mode);
        EXPECT_EQ(catalog->FunctionResolver().Database(), Proxy.get());
        TkrBaseSqlFunctionResolver* storage = nullptr;
        EXPECT_NE(catalog->FunctionResolver().LookupFunction(u"upper", nullptr, storage), nullptr) << mode;
        EXPECT_EQ(catalog->FunctionResolver().LookupFunction(u"nosuchfunction", nullptr, storage), nullptr);
    }
}

// Questions get an empty answer, while storing and loading raise 12289. A caller can thus ask a
// disabled catalog whether something exists without handling an error.
TEST_F(CatalogTest, DisabledCatalogHoldsNothingAndRefusesToStore) {
    auto catalog = Catalog(dmDisabled);
    catalog->Lock();
    EXPECT_FALSE(catalog->FunctionExists(u"F1"));
    EXPECT_TRUE(catalog->List(ckFunction).empty());
    EXPECT_TRUE(catalog->TriggerListByTarget(u"Orders").empty());
    for (TkrSqlCatalogKind kind : {ckProcedure, ckFunction, ckTrigger, ckView})
        EXPECT_EQ(RaisedCode([&] { catalog->AddBegin(kind, u"X", false); }), 12289u);
    EXPECT_EQ(RaisedCode([&] { catalog->LoadBegin(ckProcedure, u"X"); }), 12289u);
    catalog->Unlock();
    EXPECT_FALSE(Proxy->TableExists(u"$SQL$PROCEDURES", u""));
}

TEST_F(CatalogTest, CatalogOfAnEarlierPasswordOpensAndIsRekeyed) {
    // The temporary lives only for this statement: making it creates the tables, and they are
    // closed again before the password changes.
    Catalog();  // written with the built-in password
    const std::u16string chosen = u"{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";
    krSetCatalogPassword(chosen);
    EXPECT_EQ(krCatalogPassword(), chosen);
    auto catalog = Catalog();
    for (const char16_t* table : kTables) {
        EXPECT_TRUE(OpensWith(table, chosen)) << os::Utf16ToUtf8(table);
        // Opening with the new password is not enough; the built-in one must have stopped working,
        // which shows that the tables were re-keyed and not merely opened with an earlier value.
        EXPECT_FALSE(OpensWith(table, krDefaultCatalogPassword())) << os::Utf16ToUtf8(table);
    }
}

// A catalog not opened while the setting changed twice still opens with the first value; the earlier
// values travel with the setting's record (the configuration), so that a restart knows them too.
TEST_F(CatalogTest, CatalogOfAnyEarlierPasswordOpensAfterSeveralChangesAndRestarts) {
    Catalog();  // written with the built-in password
    const std::u16string first = u"first", second = u"second", third = u"third";
    krSetCatalogPassword(first);
    Catalog();  // re-keyed to the first
    krSetCatalogPassword(second);
    // No catalog is made between these two changes, so the tables are still keyed with "first"
    // while the setting is already "third". "second" was never used on a table.
    krSetCatalogPassword(third);
    const std::u16string record = krCatalogPasswordRecord();
    // The record holds the current value and then the earlier ones, newest first, separated by NUL
    // characters.
    EXPECT_EQ(record, third + u'\0' + second + u'\0' + first + u'\0' + krDefaultCatalogPassword());
    // A restart: the process knows only the default until the record is loaded.
    krSetCatalogPassword(krDefaultCatalogPassword());
    krForgetEarlierCatalogPasswords();
    // With the default in force and nothing earlier to remember, there is nothing to record.
    EXPECT_EQ(krCatalogPasswordRecord(), u"");
    krLoadCatalogPasswordRecord(record);
    EXPECT_EQ(krCatalogPassword(), third);
    auto catalog = Catalog();
    for (const char16_t* table : kTables) {
        EXPECT_TRUE(OpensWith(table, third)) << os::Utf16ToUtf8(table);
        EXPECT_FALSE(OpensWith(table, first)) << os::Utf16ToUtf8(table);
    }
    // A record of the configuration before the earlier values were kept: one value.
    krForgetEarlierCatalogPasswords();
    krLoadCatalogPasswordRecord(u"fourth");
    EXPECT_EQ(krCatalogPassword(), u"fourth");
    // "third" is listed although the list was just cleared: loading "fourth" replaced it, and a
    // replaced value becomes an earlier one. The default is known as well, without being in the
    // record.
    EXPECT_EQ(krEarlierCatalogPasswords(), (std::vector<std::u16string>{third, krDefaultCatalogPassword()}));
    // NUL separates the values in the record, so a password holding one would be read back as two.
    // The explicit length keeps the NUL inside the test string.
    EXPECT_EQ(RaisedMessage([] { krSetCatalogPassword(std::u16string(u"a\0b", 3)); }),
              u"The catalog password cannot hold a NUL character");
}

TEST_F(CatalogTest, ChangeSystemPasswordRekeysEveryTable) {
    auto catalog = Catalog();
    // The first argument names the encryption engine, as in the ALTER SYSTEMPASSWORD test; other
    // calls here leave it empty. A return of 0 means success.
    ASSERT_EQ(catalog->ChangeSystemPassword(u"kr1xdefault", u"second"), 0u);
    for (const char16_t* table : kTables) {
        EXPECT_TRUE(OpensWith(table, u"second")) << os::Utf16ToUtf8(table);
        EXPECT_FALSE(OpensWith(table, krDefaultCatalogPassword())) << os::Utf16ToUtf8(table);
    }
    // The catalog goes on with its tables, and a catalog opened later finds them with the new password.
    Store(*catalog, ckFunction, u"F1", "f");
    EXPECT_EQ(krCatalogPassword(), u"second");
    auto later = Catalog();
    later->Lock();
    EXPECT_TRUE(later->FunctionExists(u"f1"));
    later->Unlock();
    EXPECT_EQ(RaisedMessage([&] { catalog->ChangeSystemPassword(u"", u""); }),
              u"The catalog password cannot be empty");
    // A disabled catalog has no tables to re-key and raises the error instead of returning its
    // code.
    EXPECT_EQ(RaisedCode([&] { Catalog(dmDisabled)->ChangeSystemPassword(u"", u"x"); }), 12289u);
}

// The first write of the triggers table's files fails once armed.
std::atomic<bool> gFailTriggerWrite{false};
// Fault hook for the file layer: an error number makes the operation fail, an empty result lets it
// go on.
os::FileFault FailTriggerTableWrite(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                                    size_t) {
    // The exchange stands last, so only a write to the triggers table's files uses up the armed
    // flag. It also clears the flag, so one write fails and the following ones succeed.
    if (aOperation == os::FileOperation::Write && aPath.filename().string().starts_with("$SQL$TRIGGERS") &&
        gFailTriggerWrite.exchange(false))
        return {EIO};
    return {};
}

// A re-key that fails on the third table leaves the setting as it was; the tables re-keyed before it
// are put back, and where that cannot be done (the failed write suspended the engine) the new password
// is still known, so that the next catalog opens every table and re-keys it to the setting.
TEST_F(CatalogTest, ChangeSystemPasswordThatFailsLeavesEveryTableOpenable) {
    auto catalog = Catalog();
    // A row stored beforehand, to show at the end that the contents survive the failed re-key and
    // the one that repairs it.
    Store(*catalog, ckProcedure, u"P1", "p");
    uint32_t code = 0;
    {
        // The member's initializer installs the hook and keeps the previous one. The destructor
        // puts that back however the block is left, so that the hook does not reach into other
        // tests.
        struct HookGuard {
            os::FileFaultHook Previous = os::SetFileFaultHook(&FailTriggerTableWrite);
            ~HookGuard() {
                gFailTriggerWrite = false;
                os::SetFileFaultHook(Previous);
            }
        } guard;
        // Armed only now, so that the writes that created the tables and stored P1 are not hit.
        gFailTriggerWrite = true;
        code = catalog->ChangeSystemPassword(u"", u"failed one");
    }
    // The failure comes back as a code, with no exception to catch.
    EXPECT_NE(code, 0u);
    EXPECT_EQ(krCatalogPassword(), krDefaultCatalogPassword());
    krFatalException.store(false);  // the restart a suspended engine needs
    // The old catalog is closed first, so that the next one opens the tables as it would after a
    // restart.
    catalog.reset();
    auto later = Catalog();
    for (const char16_t* table : kTables) {
        EXPECT_TRUE(OpensWith(table, krDefaultCatalogPassword())) << os::Utf16ToUtf8(table);
        EXPECT_FALSE(OpensWith(table, u"failed one")) << os::Utf16ToUtf8(table);
    }
    later->Lock();
    EXPECT_TRUE(later->ProcedureExists(u"p1"));
    later->Unlock();
}

// ALTER SYSTEMPASSWORD re-keys the catalog of the statement's database; its copies carry no password.
TEST_F(CatalogTest, AlterSystemPasswordRekeysTheCatalogOfTheDatabase) {
    // The statement finds the catalog through the database proxy it is given, so this proxy is
    // acquired with a persistent catalog, unlike the disabled ones above.
    auto proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
    auto compiled = krCompileSql(u"ALTER SYSTEMPASSWORD TO 'it''s new' ENCRYPTION ENGINE 'kr1xdefault'");
    auto& statement = static_cast<TkrSqlAlterSystemPassword&>(*compiled->Block().Statement(0));
    ASSERT_TRUE(statement.Is<TkrSqlAlterSystemPassword>());
    // The statement's text comes out empty, so the password cannot be read from it.
    EXPECT_EQ(statement.ToString(), u"");
    EXPECT_EQ(statement.FEncryptionEngine.Get(), u"kr1xdefault");
    auto copy = statement.Clone(nullptr);
    EXPECT_FALSE(copy->Equals(statement));
    TkrAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    static_cast<TkrSqlRootNode&>(*copy).SetDatabase(proxy.get());
    // The copy runs without an error and changes nothing, which the setting checked next confirms.
    EXPECT_EQ(static_cast<TkrSqlRootNode&>(*copy).Execute(nullptr, false, cursor, read, affected), 0u);
    EXPECT_EQ(krCatalogPassword(), krDefaultCatalogPassword()) << "a copy has no password";
    statement.SetDatabase(proxy.get());
    ASSERT_EQ(statement.Execute(nullptr, false, cursor, read, affected), 0u);
    const std::u16string password = u"it''s new";  // the literal without its quotes
    EXPECT_EQ(krCatalogPassword(), password);
    for (const char16_t* table : kTables) {
        EXPECT_TRUE(OpensWith(table, password)) << os::Utf16ToUtf8(table);
        EXPECT_FALSE(OpensWith(table, krDefaultCatalogPassword())) << os::Utf16ToUtf8(table);
    }
}

}  // namespace
}  // namespace kr
