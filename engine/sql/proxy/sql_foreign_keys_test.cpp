#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/proxy/sql_table_proxy.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class SqlForeignKeysTest : public ProxyFixture {
  protected:
    SqlForeignKeysTest() {
        // M(id INT primary key, code INT) holding 1 and 2.
        Create(u"M", {{u"id", krtInt32}, {u"code", krtInt32}}, {2, 1, 0, 0, 0, -1});
        auto master = Open(u"M");
        Insert(*master, {os::Variant(1), os::Variant(10)});
        Insert(*master, {os::Variant(2), os::Variant(20)});
    }
    static TkrSqlForeignKeyConstraint To(int32_t aColumn, TkrSqlReferenceAction aDelete = raRestrict) {
        TkrSqlForeignKeyConstraint fk;
        fk.FTableName = u"M";
        fk.FIndexName = u"$SQL$PRIMARYKEY$INDEX#0";
        fk.AddColumn(aColumn, krtInt32);
        fk.FDeleteAction = aDelete;
        return fk;
    }
    int32_t MasterReferences() {
        auto master = Open(u"M");
        const TkrRefIntegrityDescriptor* integrity =
            LookupRefIntegrityDescriptor(*master->Cursor()->ac_GetDictionary());
        return integrity != nullptr ? integrity->ReferenceCount() : 0;
    }
};

TEST_F(SqlForeignKeysTest, ANewForeignKeyObjectRestricts) {
    TkrSqlForeignKeyConstraint fk;
    EXPECT_EQ(fk.FUpdateAction, raRestrict);
    EXPECT_EQ(fk.FDeleteAction, raRestrict);
    EXPECT_EQ(fk.ColumnCount(), 0);
    fk.AddColumn(3, krtInt32);
    fk.AddColumn(0, krtNullString);
    EXPECT_EQ(fk.GetColumn(1), 0);
    EXPECT_EQ(fk.GetColumnType(1), krtNullString);
}

TEST_F(SqlForeignKeysTest, AnyTableRefersToNamesTheFirstReferringTable) {
    std::u16string referring = u"(none)";
    EXPECT_FALSE(Proxy->AnyTableRefersTo(u"M", referring));
    EXPECT_EQ(referring, u"(none)");
    Create(u"Other", {{u"a", krtInt32}});
    const TkrSqlForeignKeyConstraint fk = To(0);
    Create(u"D", {{u"x", krtInt32}}, {}, {}, {&fk});
    EXPECT_TRUE(Proxy->AnyTableRefersTo(u"m", referring));
    EXPECT_EQ(referring, u"D");
    EXPECT_FALSE(Proxy->AnyTableRefersTo(u"D", referring)) << "the master does not refer to its detail";
    EXPECT_FALSE(Proxy->AnyTableRefersTo(u"Other", referring));
}

TEST_F(SqlForeignKeysTest, CreateTableBuildsBothSidesOfEachKey) {
    const TkrSqlForeignKeyConstraint first = To(0), second = To(1);
    Create(u"D", {{u"x", krtInt32}, {u"y", krtInt32}}, {}, {}, {&first, &second});
    auto detail = Open(u"D");
    EXPECT_TRUE(detail->IndexExists(u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$M"));
    EXPECT_TRUE(detail->IndexExists(u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$M"));
    EXPECT_TRUE(detail->RefersTo(u"m"));
    EXPECT_FALSE(detail->RefersTo(u"D"));
    EXPECT_EQ(MasterReferences(), 2);
    // The detail row needs its master row; the master row that is referred to stays.
    detail->Insert();
    detail->FieldC(0)->SetValue(os::Variant(1));
    detail->FieldC(1)->SetValue(os::Variant(2));
    EXPECT_EQ(detail->Post(true), 0u);
    detail->FieldC(0)->SetValue(os::Variant(3));
    EXPECT_NE(detail->Post(true), 0u);
    auto master = Open(u"M");
    std::u16string referring;
    EXPECT_TRUE(master->IndexHasReferences(u"$SQL$PRIMARYKEY$INDEX#0", referring));
    EXPECT_EQ(referring, u"D");
    ASSERT_TRUE(master->First());
    EXPECT_NE(master->Delete(), 0u);
}

TEST_F(SqlForeignKeysTest, AForeignKeyAddedLaterGetsTheNextDetailIndex) {
    const TkrSqlForeignKeyConstraint first = To(0);
    Create(u"D", {{u"x", krtInt32}, {u"y", krtInt32}}, {}, {}, {&first});
    Open(u"D", somWriteExclusive)->AddForeignKeyConstraint(To(1), u"M");
    EXPECT_TRUE(Open(u"D")->IndexExists(u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$M"));
    EXPECT_EQ(MasterReferences(), 2);
    Open(u"M", somWriteExclusive)->RemoveConstraint(u"D", u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$M", u"");
    EXPECT_EQ(MasterReferences(), 1);
}

TEST_F(SqlForeignKeysTest, AFailureLeavesBothTablesAsTheyWere) {
    const TkrSqlForeignKeyConstraint first = To(0);
    {
        // The master is held by another reader, so its side cannot be added after the new table was
        // built: the new table goes again.
        auto reader = Open(u"M", somReadOnly);
        EXPECT_EQ(RaisedMessage([&] {
                      Create(u"D", {{u"x", krtInt32}}, {}, {}, {&first});
                  }),
                  u"Table \"M\" could not be opened");
    }
    EXPECT_FALSE(Proxy->TableExists(u"D", u""));
    EXPECT_EQ(MasterReferences(), 0);
    EXPECT_EQ(Rows(*Open(u"M")).size(), 2u);
    // A key added to an existing table whose restructure fails takes the master's side back.
    Create(u"D2", {{u"x", krtInt32}});
    {
        // Another reader holds the detail table, so its restructure is refused after the master's side was
        // added.
        auto detail = Open(u"D2");
        auto reader = Open(u"D2", somReadOnly);
        EXPECT_NE(RaisedCode([&] { detail->AddForeignKeyConstraint(To(0), u"M"); }), 0u);
    }
    EXPECT_EQ(MasterReferences(), 0);
    EXPECT_FALSE(Open(u"D2")->RefersTo(u"M"));
    // Without the failure both sides are built.
    Create(u"D", {{u"x", krtInt32}}, {}, {}, {&first});
    EXPECT_EQ(MasterReferences(), 1);
}

TEST_F(SqlForeignKeysTest, TheReferencedIndexIsFoundByColumnsOrPrimaryKey) {
    TkrSqlForeignKeyConstraint fk = To(0);
    fk.FName = u"FK1";
    std::vector<std::u16string> columns;
    EXPECT_EQ(Proxy->IndexNameFromColumnList(u"M", u"D", columns, 1, nullptr, fk, {u"x"}, u""),
              u"$SQL$PRIMARYKEY$INDEX#0");
    EXPECT_EQ(columns, (std::vector<std::u16string>{u"id"}));
    columns = {u"ID"};
    EXPECT_EQ(Proxy->IndexNameFromColumnList(u"M", u"D", columns, 1, nullptr, fk, {u"x"}, u""),
              u"$SQL$PRIMARYKEY$INDEX#0");
    columns = {u"code"};
    EXPECT_EQ(RaisedMessage([&] {
                  Proxy->IndexNameFromColumnList(u"M", u"D", columns, 1, nullptr, fk, {u"x", u"y"}, u"");
              }),
              u"Table \"M\" does not have a unique key, which matches the constraint column list. Referring "
              u"table:D. "
              u"Column(s):x, y. Constraint name:FK1");
    columns = {u"nosuch"};
    EXPECT_EQ(RaisedMessage(
                  [&] { Proxy->IndexNameFromColumnList(u"M", u"D", columns, 1, nullptr, fk, {u"x"}, u""); }),
              u"Error: Table \"M\" does not contain a column named \"nosuch\"");
    Create(u"N", {{u"a", krtInt32}}, {1, 0, 0, 0, 0, -1});
    columns.clear();
    EXPECT_EQ(RaisedMessage(
                  [&] { Proxy->IndexNameFromColumnList(u"N", u"D", columns, 1, nullptr, fk, {u"x"}, u""); }),
              u"Error: Table N does not have a primary key, which matches the requested implicit foreign key "
              u"reference. Referring table:D. Constraint name:FK1");
    EXPECT_EQ(RaisedMessage([&] {
                  Proxy->IndexNameFromColumnList(u"Q", u"D", columns, 1, nullptr, fk, {u"x"}, u" at line 1");
              }),
              u"Table \"Q\" could not be opened at line 1");
}

}  // namespace
}  // namespace kr
