/*
 * Checks the SQL engine component at two levels: settings on a bare component, and statements,
 * catalog and log on a running server engine. The settings tests send values through
 * configurations and streams into a second component, so that a value found there can only have
 * come from the stored form. The catalog password is process-wide state, so the fixtures that
 * change it restore the default in their destructors. The log tests execute statements with
 * nothing prepared, which fail with a known code, and then read the log table through the user's
 * database.
 */
#include "engine/sql/stmt/sql_engine.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/system_database.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/stmt/sql_statement.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// The component has loaded no configuration, which is why the script folder is empty here and not
// the default that LoadConfig supplies.
TEST(SqlEngineSettings, DefaultsAndOfferedSettings) {
    auto engine = krNewComponent<TkrSqlEngine>();
    EXPECT_EQ(engine->StmtLogTableName(), u"QueryLog");
    EXPECT_FALSE(engine->StmtLogging());
    EXPECT_EQ(engine->LCID(), 2048);
    EXPECT_EQ(engine->DictionaryMode(), dmPersistant);
    EXPECT_EQ(engine->SQLScriptFolder(), u"");
    EXPECT_EQ(engine->DisplayCategory(), u"SQL Engine");
    engine->SetUseFieldCache(true);
    EXPECT_FALSE(engine->UseFieldCache());

    TkrSettings base;
    // The qualified call bypasses the override and counts the base class's settings alone. The
    // seven expected ones are then looked up after that offset, so settings added to the base
    // class do not break the test.
    engine->TkrBaseSqlEngine::GetConfigSettings(base);
    TkrSettings settings;
    engine->GetConfigSettings(settings);
    ASSERT_EQ(settings.Count(), base.Count() + 7);
    const struct {
        const char16_t* Key;
        TkrSettingType Type;
        const char16_t* Label;
    } expected[] = {{u"StmtLogTableName", krstString, u"Statement Log Table Name"},
                    {u"StmtLogPathName", krstString, u"Statement Log Path Name"},
                    {u"StmtLogging", krstBoolean, u"Statement Logging"},
                    {u"UseFieldCache", krstBoolean, u""},
                    {u"SQLScriptFolder", krstString, u"SQL Script Folder"},
                    {u"CatalogPassword", krstPasswordString, u"Catalog Password"},
                    {u"ParamValuesInErrors", krstBoolean, u"Parameter Values in Error Reports"}};
    for (int i = 0; i < 7; ++i) {
        auto& setting = static_cast<TkrSetting&>(settings.Setting(base.Count() + i));
        EXPECT_EQ(setting.Name(), expected[i].Key);
        EXPECT_EQ(setting.PropertyName(), expected[i].Key);
        EXPECT_EQ(setting.SettingType(), expected[i].Type);
        EXPECT_EQ(setting.Label(), expected[i].Label);
        // The expected flag follows from the type: true for CatalogPassword, the one password
        // string in the table, and false for the other six.
        EXPECT_EQ(setting.NotQueryable(), expected[i].Type == krstPasswordString)
            << "a password is never shown";
    }
}

// Whether the bytes hold the text in UTF-16 or in UTF-8.
bool Holds(const std::vector<uint8_t>& aBytes, std::u16string_view aText) {
    const std::string utf8 = os::Utf16ToUtf8(aText);
    const std::string wide(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
    const std::string all(aBytes.begin(), aBytes.end());
    return all.find(utf8) != std::string::npos || all.find(wide) != std::string::npos;
}

class SqlEngineCatalogPassword : public ::testing::Test {
  protected:
    // Runs even when an assertion ended the test early. The order matters: setting a password
    // keeps the one before it, so the earlier ones are forgotten last; the other way round, the
    // test's own password would remain among them.
    ~SqlEngineCatalogPassword() override {
        krSetCatalogPassword(krDefaultCatalogPassword());
        krForgetEarlierCatalogPasswords();
    }
};

TEST_F(SqlEngineCatalogPassword, SealedInTheConfigurationAndNowhereElse) {
    auto engine = krNewComponent<TkrSqlEngine>();
    engine->SetName(u"SQL");
    EXPECT_EQ(engine->CatalogPassword(), u"{7E2A9F41-B3C8-4D6E-A51F-9C0B8E2D7F36}");
    StreamConfig defaults;
    engine->SaveConfig(defaults);
    // Indexing the map adds an empty entry when there is none, so this holds both for a stream
    // written empty and for one not written at all.
    EXPECT_TRUE(defaults.Streams[u"CatalogPassword"].empty()) << "the default is not stored";
    {
        // The switch is turned off again on the first component before a second one loads, so the
        // true seen there must come from the configuration.
        engine->SetParamValuesInErrors(true);
        StreamConfig asked;
        engine->SaveConfig(asked);
        engine->SetParamValuesInErrors(false);
        auto other = krNewComponent<TkrSqlEngine>();
        other->LoadConfig(asked);
        EXPECT_TRUE(other->ParamValuesInErrors());
    }

    EXPECT_THROW(engine->SetCatalogPassword(u""), EkrBaseException);
    EXPECT_EQ(engine->CatalogPassword(), krDefaultCatalogPassword()) << "a refused value changes nothing";

    const std::u16string chosen = u"{5D4C3B2A-1908-4F6E-8D7C-6B5A49382716}";
    // Set through the component but checked through the catalog's own function, which proves that
    // the setting reaches the catalog.
    engine->SetCatalogPassword(chosen);
    EXPECT_EQ(krCatalogPassword(), chosen) << "the catalog uses the setting";
    StreamConfig saved;
    engine->SaveConfig(saved);
    const std::vector<uint8_t>& sealed = saved.Streams[u"CatalogPassword"];
    ASSERT_FALSE(sealed.empty());
    // Looks for the password in the sealed bytes; the next check makes sure it was not also saved
    // as an ordinary value beside them.
    EXPECT_FALSE(Holds(sealed, chosen)) << "stored sealed";
    EXPECT_EQ(saved.Values.count(u"CatalogPassword"), 0u) << "never stored as text";
    TkrMemoryStream settingsStream;
    {
        // The scope destroys the writer before the stream's bytes are examined.
        TkrWriter writer(settingsStream);
        engine->SaveSettingsToStream(writer);
    }
    const auto* streamed = static_cast<const uint8_t*>(settingsStream.Memory());
    EXPECT_FALSE(Holds(std::vector<uint8_t>(streamed, streamed + settingsStream.Size()), chosen))
        << "not in the settings stream";

    // Loaded back into a process whose password is the default again.
    krSetCatalogPassword(krDefaultCatalogPassword());
    auto loaded = krNewComponent<TkrSqlEngine>();
    loaded->LoadConfig(saved);
    EXPECT_EQ(loaded->CatalogPassword(), chosen);
    EXPECT_FALSE(loaded->ParamValuesInErrors()) << "parameter values stay out of error reports by default";
    // A value that does not open (damaged) leaves the password alone.
    StreamConfig damaged;
    damaged.Streams = saved.Streams;
    // Flips every bit of the last byte, for example 0x3C to 0xC3, so the stored value is certain
    // to differ from the original while its length stays the same.
    damaged.Streams[u"CatalogPassword"].back() ^= 0xFF;
    loaded->LoadConfig(damaged);
    EXPECT_EQ(loaded->CatalogPassword(), chosen);
}

class SqlEngineCatalogRekey : public SqlEngineFixture {
  protected:
    // Runs before the base fixture is torn down, so the default password is back before the
    // engine's own shutdown. As in the other fixture, the earlier passwords are forgotten last.
    ~SqlEngineCatalogRekey() override {
        krSetCatalogPassword(krDefaultCatalogPassword());
        krForgetEarlierCatalogPasswords();
    }
    // Tries one catalog table, read-only, with exactly the given password; a null result means
    // that the password did not open it.
    bool OpensWith(TkrSqlDatabaseProxy& aProxy, std::u16string_view aTable, std::u16string_view aPassword) {
        return aProxy.TableByName(nullptr, u"", aTable, u"", somReadOnly, false, aPassword) != nullptr;
    }
};

TEST_F(SqlEngineCatalogRekey, AChangedPasswordRekeysACatalogWhenItOpens) {
    // The returned proxy is not kept. The call matters for its effect: it leaves a catalog on disk
    // under the default password, which gives the second call something to re-key.
    krAcquireDatabaseProxy(Db, 2048, dmPersistant);  // the catalog, written with the default
    const std::u16string chosen = u"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";
    Sql->SetCatalogPassword(chosen);
    auto proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
    // Both directions are needed: opening with the new password shows that the table was re-keyed,
    // and failing with the old one shows that the password is checked at all.
    for (const char16_t* table : {u"$SQL$PROCEDURES", u"$SQL$VIEWS", u"$SQL$FUNCTIONS", u"$SQL$TRIGGERS"}) {
        EXPECT_TRUE(OpensWith(*proxy, table, chosen)) << os::Utf16ToUtf8(table);
        EXPECT_FALSE(OpensWith(*proxy, table, krDefaultCatalogPassword())) << os::Utf16ToUtf8(table);
    }
}

TEST(SqlEngineSettings, StreamRoundTripsAndRefusesAnotherVersion) {
    auto engine = krNewComponent<TkrSqlEngine>();
    engine->SetName(u"SQL");
    // The accented letter would be damaged if the name passed through a narrow encoding on its
    // way.
    engine->SetStmtLogTableName(u"Log\u00e9");
    engine->SetStmtLogPathName(u"/var/log/kr");
    engine->SetStmtLogging(true);
    engine->SetSQLScriptFolder(u"scripts");
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        engine->SaveSettingsToStream(writer);
    }
    auto other = krNewComponent<TkrSqlEngine>();
    other->SetName(u"SQL");
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        other->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(other->StmtLogTableName(), u"Log\u00e9");
    EXPECT_EQ(other->StmtLogPathName(), u"/var/log/kr");
    EXPECT_TRUE(other->StmtLogging());
    EXPECT_FALSE(other->UseFieldCache());
    EXPECT_EQ(other->SQLScriptFolder(), u"scripts");
    // Reading must end exactly at the last byte; a skipped or extra field would show here even if
    // the values above happened to match.
    EXPECT_EQ(stream.Position(), stream.Size());

    // The same block with version 2.
    TkrMemoryStream bad;
    {
        TkrWriter writer(bad);
        // The qualified call writes a valid base class part, so the reader gets as far as this
        // class's version number and fails there, not earlier.
        engine->TkrBaseSqlEngine::SaveSettingsToStream(writer);
        writer.WriteInteger(int32_t{2});
        writer.WriteWideString(u"Other");
    }
    bad.SetPosition(0);
    TkrReader reader(bad);
    try {
        other->LoadSettingsFromStream(reader);
        // FAIL only records the failure and returns, so a missing exception cannot be mistaken for
        // the expected one.
        FAIL() << "version 2 was read";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
        // Pins the number as well as the name, because callers outside the program may see the
        // number.
        EXPECT_EQ(e.GetErrorCode(), 15498u);
    }
    // Reading stops at the version, so the name u"Other" behind it never reaches the component.
    EXPECT_EQ(other->StmtLogTableName(), u"Log\u00e9") << "a refused stream changes nothing";
}

TEST(SqlEngineSettings, ConfigurationLoadAndSave) {
    TempFolder dir;
    auto engine = krNewComponent<TkrSqlEngine>();
    // With no keys at all the two fallbacks differ: the script folder takes the default, while the
    // table name keeps what the component already had.
    MapConfiguration empty;
    engine->LoadConfig(empty);
    EXPECT_EQ(engine->SQLScriptFolder(), u"SQLScripts") << "without the key";
    EXPECT_EQ(engine->StmtLogTableName(), u"QueryLog") << "keeps the current value";

    MapConfiguration config;
    // Neither level exists yet, so loading has to create the parent as well as the folder itself.
    const std::filesystem::path logFolder = dir.Path() / "a" / "b";
    config.Values = {{u"StmtLogTableName", u"Q2"},
                     {u"StmtLogPathName", Text(logFolder)},
                     {u"StmtLogging", u"1"},
                     {u"UseFieldCache", u"1"},
                     {u"SQLScriptFolder", u""}};
    engine->LoadConfig(config);
    EXPECT_EQ(engine->StmtLogTableName(), u"Q2");
    EXPECT_TRUE(engine->StmtLogging());
    // A key that is present but empty counts as a choice, so the default folder does not replace
    // it.
    EXPECT_EQ(engine->SQLScriptFolder(), u"");
    EXPECT_TRUE(std::filesystem::is_directory(logFolder)) << "the log folder is made with its parents";

    MapConfiguration saved;
    engine->SaveConfig(saved);
    EXPECT_EQ(saved.Values[u"StmtLogTableName"], u"Q2");
    EXPECT_EQ(saved.Values[u"StmtLogPathName"], Text(logFolder));
    EXPECT_EQ(saved.Values[u"StmtLogging"], u"1");
    // The configuration asked for 1; the value is dropped at load, and 0 is written whatever was
    // read.
    EXPECT_EQ(saved.Values[u"UseFieldCache"], u"0");
    EXPECT_EQ(saved.Values[u"SQLScriptFolder"], u"");

    // A log folder that cannot be made is no error at load.
    const std::filesystem::path file = dir.Path() / "file";
    WriteTableFile(file, 1);
    MapConfiguration blocked;
    blocked.Values = {{u"StmtLogPathName", Text(file / "sub")}};
    EXPECT_NO_THROW(engine->LoadConfig(blocked));
}

class SqlEngineTest : public SqlEngineFixture {};

// The fixture's server engine has already started the component, so the setter must raise and the
// mode must stay as it was.
TEST_F(SqlEngineTest, DictionaryModeChangesOnlyWhileInactive) {
    EXPECT_EQ(Sql->DictionaryMode(), dmPersistant);
    EXPECT_NE(Sql->State(), krsInactive) << "the server engine started it";
    EXPECT_THROW(Sql->SetDictionaryMode(dmDisabled), EkrBaseException);
    EXPECT_EQ(Sql->DictionaryMode(), dmPersistant);
}

// Removes from the middle and then from the head, so the list goes from a, b, c to a, c and then
// to c alone. The last one is left for the stop and is not touched afterwards, because the stop
// frees it.
TEST_F(SqlEngineTest, StatementsLiveInTheListUntilFreedOrStopped) {
    TkrAbstractStatement* a = NewStatement();
    TkrAbstractStatement* b = NewStatement();
    TkrAbstractStatement* c = NewStatement();
    ASSERT_NE(dynamic_cast<TkrSqlStatement*>(a), nullptr);
    EXPECT_EQ(static_cast<TkrSqlStatement*>(a)->SqlEngine(), Sql.get());
    EXPECT_EQ(Sql->StatementCount(), 3);
    b->Free();  // from the middle
    EXPECT_EQ(Sql->StatementCount(), 2);
    a->Free();
    EXPECT_EQ(Sql->StatementCount(), 1);
    (void)c;
    // Stopping frees the rest (the database loses them too).
    Stop();
    EXPECT_EQ(Sql->StatementCount(), 0);
    EXPECT_EQ(Engine->StatementCount(), 0);
}

// The call must fail with its code and still leave both outputs alone: no cursor, and not one byte
// in the reply.
TEST_F(SqlEngineTest, ExecutingWithNothingPreparedLeavesTheReplyEmpty) {
    TkrAbstractStatement* statement = NewStatement();
    TkrMemoryStream reply;
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 10756u);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(reply.Size(), 0);
    statement->Free();
}

TEST_F(SqlEngineTest, PreparingAcquiresTheProxyWithTheEngineSettings) {
    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    EXPECT_EQ(statement->DatabaseProxy(), nullptr);
    TkrMemoryStream reply;
    // The statement names no table, so the catalog found below was made by acquiring the proxy and
    // not by the SQL itself.
    EXPECT_EQ(statement->Prepare(stQuery, u"START TRANSACTION", &reply), 0u);
    TkrSqlDatabaseProxy* proxy = statement->DatabaseProxy();
    ASSERT_NE(proxy, nullptr) << "preparing acquires the proxy";
    EXPECT_EQ(proxy->LCID(), Sql->LCID());
    EXPECT_EQ(proxy->DictionaryMode(), dmPersistant);
    EXPECT_TRUE(proxy->TableExists(u"$SQL$PROCEDURES", u"")) << "the first SQL use made the catalog";
    statement->Free();
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_sql;

// Switches the log on after the base fixture has started the engine. The log path is the folder
// the user's database works in, which lets LogRows read the table through Db while the log's own
// session writes it.
class SqlStatementLogTest : public SqlEngineFixture {
  protected:
    SqlStatementLogTest() {
        Sql->SetStmtLogging(true);
        Sql->SetStmtLogPathName(Text(Dir.Path()));
    }

    // Every row of the log table: the values of each field by name.
    std::vector<std::vector<os::Variant>> LogRows() {
        std::vector<std::vector<os::Variant>> rows;
        TkrAbstractCursor* cursor = nullptr;
        // Opened shared because the log keeps its own cursor on the table between executions.
        // EXPECT is used since ASSERT cannot return from a function with a result; on failure the
        // empty list makes the caller's row count fail.
        EXPECT_EQ(Db->CursorOpen(cursor, u"QueryLog", u"", omReadOnly, smShared, 0, true), 0u);
        if (cursor == nullptr) return rows;
        TkrsdCursorWrapper table(cursor, u"QueryLog", true);
        while (!table.Eof()) {
            std::vector<os::Variant> row;
            for (int32_t i = 0; i < table.FieldCount(); ++i) row.push_back(table.GetFieldByIndex(i));
            rows.push_back(std::move(row));
            table.Next();
        }
        return rows;
    }
};

TEST_F(SqlStatementLogTest, FirstExecutionCreatesTheTableAndEveryExecutionLeavesAFinishedRow) {
    // Starts as true, so the false expected below can only have been set by the call.
    bool exists = true;
    ASSERT_EQ(Db->TableExists(u"QueryLog", u"", exists, true), 0u);
    EXPECT_FALSE(exists);
    TkrAbstractStatement* statement = NewStatement();
    TkrAbstractCursor* cursor = nullptr;
    TkrMemoryStream reply;
    // A failed execution is logged like any other, so the error code is enough to exercise the log
    // without preparing SQL.
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 10756u);

    TkrDataDictionary dictionary;
    ASSERT_EQ(Db->TableGetDictionary(u"QueryLog", u"", &dictionary), 0u);
    const struct {
        const char16_t* Name;
        TkrFieldType Type;
        int32_t Units;
        bool Required;
    } fields[] = {{u"LogID", krtAutoInc, 10, false},  // an AutoInc field is never required
                  {u"Finished", krtBoolean, 0, true},       {u"StartTime", krtDateTime, 0, true},
                  {u"EndTime", krtDateTime, 0, false},      {u"AliasName", krtWideString, 100, true},
                  {u"UserName", krtWideString, 100, false}, {u"Timeout", krtWord32, 10, false},
                  {u"ErrorCode", krtInt32, 0, false},       {u"ErrorString", krtBlobMemo, 0, false},
                  {u"Query", krtBlobMemo, 0, false}};
    const TkrFieldsDescriptor& descriptor = dictionary.FieldsDescriptor();
    ASSERT_EQ(descriptor.FieldCount(), 10);
    for (int32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const TkrFieldDescriptor& field = descriptor.FieldDescriptor(i);
        EXPECT_EQ(field.Name(), fields[i].Name);
        EXPECT_EQ(field.Type(), fields[i].Type);
        EXPECT_EQ(field.Required(), fields[i].Required);
        EXPECT_EQ(field.Desc(), u"");
        // The units are compared for the wide strings only; the 10 listed for LogID and Timeout is
        // not checked.
        if (fields[i].Type == krtWideString) {
            EXPECT_EQ(field.Units(), fields[i].Units);
        }
    }

    EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 10756u);
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 2u) << "later executions append";
    // The row indexes are the field numbers of the log table: 1 is Finished, 2 and 3 are the two
    // times, 7 is the error code.
    for (const auto& row : rows) {
        EXPECT_TRUE(row[1].AsBoolean());
        EXPECT_FALSE(row[2].IsNull());
        EXPECT_FALSE(row[3].IsNull()) << "EndTime";
        // Equality is allowed because both times may fall on the same clock tick.
        EXPECT_GE(row[3].AsDouble(), row[2].AsDouble());
        EXPECT_EQ(row[4].AsString(), Db->Alias());
        EXPECT_EQ(row[5].AsString(), u"u");
        EXPECT_EQ(row[6].AsInt64(), 0) << "an untimed statement";
        EXPECT_EQ(row[7].AsInt64(), 10756);
    }
    EXPECT_NE(rows[0][0].AsInt64(), rows[1][0].AsInt64());
    statement->Free();
}

// Three users, u, v and w, log one execution each. The first handover ends only the user's
// session, and the second stops the whole server engine.
TEST_F(SqlStatementLogTest, TheLogSurvivesTheSessionThatFirstLoggedAndTheEngineStop) {
    TkrAbstractStatement* statement = NewStatement();
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, nullptr), 10756u);
    statement->Free();
    // The user's session goes; the log's own session stays and keeps writing for others.
    Session->Free();
    Session = nullptr;
    ASSERT_EQ(Engine->SessionOpen(Session, u"v", u"", u"", 5000), 0u);
    TkrAbstractDatabase* database = nullptr;
    ASSERT_EQ(
        Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000), 0u);
    Db = static_cast<TkrServerDatabase*>(database);
    statement = NewStatement();
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, nullptr), 10756u);
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 2u);
    // The row is written through the log's own session, yet it names the user of the session that
    // ran the statement.
    EXPECT_EQ(rows[1][5].AsString(), u"v");
    statement->Free();
    // The server engine's stop frees every session, the log's too; the SQL engine forgets it and opens
    // a new one after the restart.
    Stop();
    Start();
    ASSERT_EQ(Engine->SessionOpen(Session, u"w", u"", u"", 5000), 0u);
    ASSERT_EQ(
        Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000), 0u);
    Db = static_cast<TkrServerDatabase*>(database);
    statement = NewStatement();
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, nullptr), 10756u);
    // Three rows and not one: after the restart the log finds the existing table and appends to it
    // instead of building a new one.
    EXPECT_EQ(LogRows().size(), 3u);
    statement->Free();
}

}  // namespace
}  // namespace kr
