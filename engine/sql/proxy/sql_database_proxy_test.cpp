#include "engine/sql/proxy/sql_database_proxy.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/sql/sql_test_support.h"
#include "platform/text.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class SqlDatabaseProxyTest : public SqlEngineFixture {
  protected:
    std::unique_ptr<TkrSqlDatabaseProxy> Acquire(TkrSqlPSMDictionaryMode aMode = dmPersistant) {
        return krAcquireDatabaseProxy(Db, Sql->LCID(), aMode);
    }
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
    EXPECT_EQ(proxy->LCID(), 2048);
    EXPECT_EQ(proxy->DictionaryMode(), dmPersistant);
    EXPECT_FALSE(proxy->ExplicitTransInProgress());
    krReleaseDatabaseProxy(proxy);
    EXPECT_EQ(proxy, nullptr);
}

TEST_F(SqlDatabaseProxyTest, SnapshotTransactionDisablesTheCatalogOfANewProxy) {
    auto first = Acquire();
    ASSERT_EQ(first->StartTransaction(true, false, false), 0u);
    EXPECT_TRUE(first->InSnapshotTransaction());
    EXPECT_EQ(Acquire()->DictionaryMode(), dmDisabled);
    first->AbortTransaction();
    EXPECT_FALSE(first->InTransaction());
    EXPECT_NO_THROW(first->AbortTransaction()) << "nothing to abort";
    EXPECT_EQ(Acquire()->DictionaryMode(), dmPersistant);
}

TEST_F(SqlDatabaseProxyTest, CommitWithoutATransactionRaisesItsCode) {
    auto proxy = Acquire();
    try {
        proxy->Commit();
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
    EXPECT_TRUE(proxy->TableExists(u"orders", u""));
    EXPECT_FALSE(proxy->TableExists(u"Missing", u""));
    EXPECT_FALSE(proxy->TableExists(u"#Orders", u"")) << "a statement temporary name is not a stored table";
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

TEST_F(SqlDatabaseProxyTest, CleanUpRollsBackTheExplicitTransaction) {
    CreateTable(u"T");
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"T", u"", omReadWrite, smShared, 0, false), 0u);
    auto* table = static_cast<TkrServerTableCursor*>(cursor);
    const TkrFieldsDescriptor& fields = *table->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
    fields.InitRecord(record.data());
    fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(int32_t{7}));
    const auto count = [&] {
        uint32_t n = 0;
        EXPECT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, n, false), 0u);
        return n;
    };

    auto proxy = Acquire();
    ASSERT_EQ(proxy->StartTransaction(false, false, false), 0u);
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
    proxy->AbortTransaction();
    cursor->Free();
}

TEST_F(SqlDatabaseProxyTest, OtherDatabasesShareTheTransactionContext) {
    auto proxy = Acquire();
    EXPECT_EQ(&proxy->GetDatabase(u""), proxy.get());
    EXPECT_EQ(&proxy->GetDatabase(Db->sadGetAlias()), proxy.get());

    const std::filesystem::path other = Dir.Path() / "other";
    std::filesystem::create_directories(other);
    const int32_t databases = Engine->DatabaseCount();
    TkrSqlDatabaseProxy& secondary = proxy->GetDatabase(Text(other));
    EXPECT_EQ(secondary.Primary(), proxy.get());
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
    proxy->CleanUp();
    EXPECT_EQ(Engine->DatabaseCount(), databases) << "the secondary database is closed";
}

}  // namespace
}  // namespace kr
