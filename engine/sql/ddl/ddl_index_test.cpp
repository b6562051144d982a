// CREATE INDEX and DROP INDEX from SQL text: the keys they build, the indexes they refuse to add or drop,
// the default index, and their text, copy and stream forms.
#include "engine/sql/ddl/ddl_index.h"

#include <gtest/gtest.h>

#include "engine/sql/ddl/ddl_test_support.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using namespace kr::test_sql;
using Names = std::vector<std::u16string>;

class IndexStatementTest : public DdlFixture {
  protected:
    IndexStatementTest() { EXPECT_EQ(Run(u"CREATE TABLE t (a INT, b VARCHAR(10))"), u"(nothing raised)"); }
    void Row(const os::Variant& aA, const os::Variant& aB) {
        auto table = Open(u"t");
        Insert(*table, {aA, aB});
    }
};

TEST_F(IndexStatementTest, UniqueIndexAdmitsRepeatedNullKeysOnly) {
    Row(os::Variant::Null(), os::Variant(u"x"));
    Row(os::Variant::Null(), os::Variant(u"y"));
    Row(os::Variant(1), os::Variant(u"x"));
    EXPECT_EQ(Run(u"CREATE UNIQUE INDEX ua ON t (a)"), u"(nothing raised)");
    EXPECT_EQ(RunCode(u"CREATE UNIQUE INDEX ub ON t (b)"), 9729u);
    EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index", u"ua"}));
    // The unique index refuses a second 1, not another NULL.
    auto table = Open(u"t");
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(1));
    EXPECT_NE(table->Post(true), 0u);
    table->Insert();
    EXPECT_EQ(table->Post(true), 0u);
}

TEST_F(IndexStatementTest, ElementsAreReadIntoKeyFields) {
    Row(os::Variant(1), os::Variant(u"b"));
    Row(os::Variant(2), os::Variant(u"A"));
    Row(os::Variant::Null(), os::Variant(u"c"));
    EXPECT_EQ(Run(u"CREATE INDEX ib ON t (b IGNORE CASE DESC)"), u"(nothing raised)");
    EXPECT_EQ(Run(u"CREATE INDEX ia ON t (a DESC NULLS LAST, b)"), u"(nothing raised)");
    auto table = Open(u"t");
    table->SetIndex(u"ib");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"<null>,c", "1,b", "2,A"}));
    table->SetIndex(u"ia");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"2,A", "1,b", "<null>,c"}));
    table.reset();
    EXPECT_EQ(Run(u"CREATE INDEX i ON t (a COLLATE 'nosuch')"), u"Unknown collation:nosuch");

    auto& node = Compiled<TkrSqlCREATEINDEX>(
        u"CREATE INDEX i ON db.t (a COLLATE 'nosuch' IGNORE CASE ASC NO NULLS, b LOCALE 1031 IGNORE WIDTH "
        u"NULLS ONLY)");
    EXPECT_EQ(node.FDatabaseName.Get(), u"db");
    ASSERT_EQ(node.ElementCount(), 2);
    EXPECT_TRUE(node.GetElement(0)->FIgnoreCase);
    EXPECT_FALSE(node.GetElement(0)->FDescending);
    EXPECT_EQ(node.GetElement(0)->FNullBehaviour, nbFilterNull);
    EXPECT_EQ(node.GetElement(1)->FNullBehaviour, nbFilterNonNull);
    EXPECT_EQ(node.GetElement(1)->FLocaleInt, 1031);
    ASSERT_NE(node.GetElement(1)->FCompareFlags, nullptr);
    EXPECT_TRUE(node.GetElement(1)->FCompareFlags->FIgnoreWidth);
}

TEST_F(IndexStatementTest, PrimaryIndexBecomesTheDefaultAndMakesItsColumnsRequired) {
    Row(os::Variant::Null(), os::Variant(u"x"));
    EXPECT_NE(Run(u"CREATE PRIMARY INDEX pk ON t (a)"), u"(nothing raised)");  // a NULL key stays
    EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index"}));
    Open(u"t")->Empty();
    Row(os::Variant(1), os::Variant(u"x"));
    EXPECT_EQ(Run(u"CREATE PRIMARY INDEX pk ON t (a)"), u"(nothing raised)");
    EXPECT_EQ(Indexes(u"t"), (Names{u"Sequential Access Index", u"*pk"}));
    auto table = Open(u"t");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"1,x"}));
    table->Insert();
    table->FieldC(1)->SetValue(os::Variant(u"no key"));
    EXPECT_NE(table->Post(true), 0u);  // a is required now
}

TEST_F(IndexStatementTest, CreateIndexRefusals) {
    EXPECT_EQ(Run(u"CREATE INDEX i ON t (a, nosuch)"),
              u"Column nosuch referenced in CREATE INDEX not found in table t");
    EXPECT_EQ(Run(u"CREATE INDEX i ON nosuch (a)"), u"Error in statement: Unable to open table: \"nosuch\"");
    {
        auto shared = Open(u"t");  // another cursor keeps the exclusive open out
        EXPECT_EQ(Run(u"CREATE INDEX i ON t (a)"), u"Error in statement: Unable to open table: \"t\"");
    }
    EXPECT_EQ(Run(u"CREATE INDEX i ON t (a)"), u"(nothing raised)");
    EXPECT_NE(Run(u"CREATE INDEX i ON t (b)"), u"(nothing raised)");  // the engine's name clash
    EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index", u"i"}));
    EXPECT_EQ(Run(u"BEGIN ATOMIC CREATE INDEX j ON t (a); END"),
              u"DDL statements not allowed in ATOMIC blocks");
}

TEST_F(IndexStatementTest, NonEmptyStatementTemporaryTableTakesNoIndex) {
    TkrSqlTableCreateOptions options;
    Proxy->CreateTable(nullptr, u"#t", *Defs({{u"a", krtInt32}}), {}, options, {}, {}, {});
    Insert(*Open(u"#t"), {os::Variant(1)});
    EXPECT_EQ(Run(u"CREATE INDEX i ON \"#t\" (a)"),
              u"You cannot add an index to a non-empty # table. Use a ## or ### table instead");
}

TEST_F(IndexStatementTest, DropIndex) {
    EXPECT_EQ(Run(u"CREATE INDEX i ON t (a)"), u"(nothing raised)");
    EXPECT_TRUE(RaisedMessage([] { krCompileSql(u"DROP INDEX i"); }).starts_with(u"Syntax error at line 1"));
    EXPECT_EQ(Run(u"DROP INDEX IF EXISTS t.nosuch"), u"(nothing raised)");
    EXPECT_EQ(Run(u"DROP INDEX IF EXISTS nosuch.i"), u"Error in statement: Unable to open table: \"nosuch\"");
    EXPECT_EQ(Run(u"DROP INDEX t.i"), u"(nothing raised)");
    EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index"}));
    EXPECT_NE(Run(u"DROP INDEX t.i"), u"(nothing raised)");
}

TEST_F(IndexStatementTest, DroppedDefaultIndexLeavesTheSequentialIndexTheDefault) {
    EXPECT_EQ(Run(u"CREATE PRIMARY INDEX pk ON t (a)"), u"(nothing raised)");
    EXPECT_EQ(Run(u"CREATE INDEX ib ON t (b)"), u"(nothing raised)");
    EXPECT_EQ(Run(u"DROP INDEX t.PK"), u"(nothing raised)");
    EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index", u"ib"}));
}

TEST_F(IndexStatementTest, ForeignKeyIndexesAreOutOfReach) {
    EXPECT_EQ(Run(u"CREATE TABLE m (id INT PRIMARY KEY)"), u"(nothing raised)");
    EXPECT_EQ(Run(u"CREATE TABLE d (m INT REFERENCES m (id))"), u"(nothing raised)");
    const std::u16string implicitRefusal =
        u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT "
        u"instead";
    EXPECT_EQ(Run(u"DROP INDEX d.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m\""), implicitRefusal);
    EXPECT_EQ(Run(u"DROP INDEX IF EXISTS nosuch.\"$SQL$FOREIGNKEY$DETAIL$INDEX#7$x\""), implicitRefusal);
    EXPECT_EQ(Run(u"DROP INDEX m.\"$SQL$PRIMARYKEY$INDEX#0\""),
              u"Index \"m\".\"$SQL$PRIMARYKEY$INDEX#0\" cannot be dropped. It is being referenced from table "
              u"\"d\"");
    EXPECT_EQ(Indexes(u"m"), (Names{u"Sequential Access Index", u"*$SQL$PRIMARYKEY$INDEX#0"}));
}

TEST_F(IndexStatementTest, TextCopyAndStreamForms) {
    auto& create = Compiled<TkrSqlCREATEINDEX>(u"CREATE UNIQUE INDEX i ON db.t (a DESC, b NULLS LAST)");
    EXPECT_EQ(create.ToString(), u"CREATE UNIQUE INDEX i ON t ( a DESC NULLS AT TOP,  b NULLS AT BOTTOM)");
    auto streamed = test::StreamedCopy(create, nullptr);
    EXPECT_TRUE(streamed->Equals(create));
    EXPECT_EQ(static_cast<TkrSqlCREATEINDEX&>(*streamed).FDatabaseName.Get(), u"db");
    auto copy = create.Clone(nullptr);
    EXPECT_TRUE(copy->Equals(create));
    static_cast<TkrSqlCREATEINDEX&>(*copy).GetElement(1)->FDescending = true;
    EXPECT_FALSE(copy->Equals(create));
    auto& primary = Compiled<TkrSqlCREATEINDEX>(u"CREATE PRIMARY INDEX i ON t (a)");
    EXPECT_EQ(primary.ToString(), u"CREATE INDEX i ON t ( a NULLS AT TOP)");
    EXPECT_FALSE(primary.Equals(create));

    auto& drop = Compiled<TkrSqlDROPINDEX>(u"DROP INDEX IF EXISTS db.t.i");
    EXPECT_EQ(drop.ToString(), u"DROP INDEX IF EXISTS db.t.i");
    EXPECT_EQ(Compiled<TkrSqlDROPINDEX>(u"DROP INDEX T.I").ToString(), u"DROP INDEX T.I");
    EXPECT_FALSE(drop.Equals(Compiled<TkrSqlDROPINDEX>(u"DROP INDEX db.t.i")));
    EXPECT_TRUE(drop.Equals(Compiled<TkrSqlDROPINDEX>(u"DROP INDEX IF EXISTS DB.T.I")));
    auto droppedCopy = test::StreamedCopy(drop, nullptr);
    EXPECT_TRUE(droppedCopy->Equals(drop));
    EXPECT_TRUE(drop.Clone(nullptr)->Equals(drop));
}

}  // namespace
}  // namespace kr
