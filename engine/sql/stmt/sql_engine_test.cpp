#include "engine/sql/stmt/sql_engine.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/stmt/sql_statement.h"

namespace kr {
namespace {

using namespace kr::test_sql;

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
    engine->TkrBaseSqlEngine::GetConfigSettings(base);
    TkrSettings settings;
    engine->GetConfigSettings(settings);
    ASSERT_EQ(settings.Count(), base.Count() + 5);
    const struct {
        const char16_t* Key;
        TkrSettingType Type;
        const char16_t* Label;
    } expected[] = {{u"StmtLogTableName", krstString, u"Statement Log Table Name"},
                    {u"StmtLogPathName", krstString, u"Statement Log Path Name"},
                    {u"StmtLogging", krstBoolean, u"Statement Logging"},
                    {u"UseFieldCache", krstBoolean, u""},
                    {u"SQLScriptFolder", krstString, u"SQL Script Folder"}};
    for (int i = 0; i < 5; ++i) {
        auto& setting = static_cast<TkrSetting&>(settings.Setting(base.Count() + i));
        EXPECT_EQ(setting.Name(), expected[i].Key);
        EXPECT_EQ(setting.PropertyName(), expected[i].Key);
        EXPECT_EQ(setting.SettingType(), expected[i].Type);
        EXPECT_EQ(setting.Label(), expected[i].Label);
    }
}

TEST(SqlEngineSettings, StreamRoundTripsAndRefusesAnotherVersion) {
    auto engine = krNewComponent<TkrSqlEngine>();
    engine->SetName(u"SQL");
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
    EXPECT_EQ(stream.Position(), stream.Size());

    // The same block with version 2.
    TkrMemoryStream bad;
    {
        TkrWriter writer(bad);
        engine->TkrBaseSqlEngine::SaveSettingsToStream(writer);
        writer.WriteInteger(int32_t{2});
        writer.WriteWideString(u"Other");
    }
    bad.SetPosition(0);
    TkrReader reader(bad);
    try {
        other->LoadSettingsFromStream(reader);
        FAIL() << "version 2 was read";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
        EXPECT_EQ(e.GetErrorCode(), 15498u);
    }
    EXPECT_EQ(other->StmtLogTableName(), u"Log\u00e9") << "a refused stream changes nothing";
}

TEST(SqlEngineSettings, ConfigurationLoadAndSave) {
    TempFolder dir;
    auto engine = krNewComponent<TkrSqlEngine>();
    MapConfiguration empty;
    engine->LoadConfig(empty);
    EXPECT_EQ(engine->SQLScriptFolder(), u"SQLScripts") << "without the key";
    EXPECT_EQ(engine->StmtLogTableName(), u"QueryLog") << "keeps the current value";

    MapConfiguration config;
    const std::filesystem::path logFolder = dir.Path() / "a" / "b";
    config.Values = {{u"StmtLogTableName", u"Q2"},
                     {u"StmtLogPathName", Text(logFolder)},
                     {u"StmtLogging", u"1"},
                     {u"UseFieldCache", u"1"},
                     {u"SQLScriptFolder", u""}};
    engine->LoadConfig(config);
    EXPECT_EQ(engine->StmtLogTableName(), u"Q2");
    EXPECT_TRUE(engine->StmtLogging());
    EXPECT_EQ(engine->SQLScriptFolder(), u"");
    EXPECT_TRUE(std::filesystem::is_directory(logFolder)) << "the log folder is made with its parents";

    MapConfiguration saved;
    engine->SaveConfig(saved);
    EXPECT_EQ(saved.Values[u"StmtLogTableName"], u"Q2");
    EXPECT_EQ(saved.Values[u"StmtLogPathName"], Text(logFolder));
    EXPECT_EQ(saved.Values[u"StmtLogging"], u"1");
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

TEST_F(SqlEngineTest, DictionaryModeChangesOnlyWhileInactive) {
    EXPECT_EQ(Sql->DictionaryMode(), dmDisabled);
    EXPECT_NE(Sql->State(), krsInactive) << "the server engine started it";
    EXPECT_THROW(Sql->SetDictionaryMode(dmPersistant), EkrBaseException);
    EXPECT_EQ(Sql->DictionaryMode(), dmDisabled);
}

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

TEST_F(SqlEngineTest, ExecutingWithNothingPreparedLeavesTheReplyEmpty) {
    TkrAbstractStatement* statement = NewStatement();
    TkrMemoryStream reply;
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 10756u);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(reply.Size(), 0);
    statement->Free();
}

TEST_F(SqlEngineTest, AStatementFreedInsideItsExplicitTransactionLeavesTheDatabaseUnchanged) {
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    dictionary.RemoveIndicesDescriptor();
    ASSERT_EQ(Db->TableBuild(false, u"T", u"", &dictionary, tsPersistent, false), 0u);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"T", u"", omReadWrite, smShared, 0, false), 0u);
    const TkrFieldsDescriptor& fields =
        *static_cast<TkrServerTableCursor*>(cursor)->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
    fields.InitRecord(record.data());
    const auto count = [&] {
        uint32_t n = 0;
        EXPECT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, n, false), 0u);
        return n;
    };

    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    EXPECT_EQ(statement->DatabaseProxy(), nullptr);
    TkrMemoryStream reply;
    EXPECT_EQ(statement->Prepare(stQuery, u"START TRANSACTION", &reply), 10756u);
    TkrSqlDatabaseProxy* proxy = statement->DatabaseProxy();
    ASSERT_NE(proxy, nullptr) << "preparing acquires the proxy";
    EXPECT_EQ(proxy->LCID(), Sql->LCID());
    EXPECT_EQ(proxy->DictionaryMode(), dmDisabled);

    // What START TRANSACTION leaves behind, then a change inside it.
    ASSERT_EQ(proxy->StartTransaction(false, false, false), 0u);
    proxy->SetExplicitTransInProgress(true);
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(count(), 1u);
    statement->Free();
    EXPECT_EQ(count(), 0u);
    cursor->Free();
}

}  // namespace
}  // namespace kr
