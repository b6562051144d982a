// CREATE TABLE through the database proxy: the refusals found before anything is built, keys and required
// columns, and a foreign key onto the new table itself added once the table exists.
#include "engine/sql/ddl/ddl_create_table.h"

#include <gtest/gtest.h>

#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class CreateTableTest : public ProxyFixture {
  protected:
    // The tests build the statement tree by hand and don't parse SQL, so the fixture supplies the
    // two things each run starts from: the proxy's database and the table name T.
    CreateTableTest() {
        krRegisterSqlExpressionNodeClasses();
        krRegisterSqlDdlNodeClasses();
        Statement.SetDatabase(Proxy.get());
        Statement.FTableName.Set(u"T");
    }
    // The statement takes ownership of the element. The raw pointer handed back is for setting
    // further properties before Run, such as a size or a key flag.
    TkrSqlTableElement* Column(std::u16string_view aName, TkrFieldType aType = krtInt32) {
        auto element = std::make_unique<TkrSqlTableElement>(&Statement);
        element->FCol = std::make_unique<TkrSqlColumn>(element.get());
        element->FCol->SetColumnNameStr(aName);
        element->FDataType = aType;
        return Statement.AddElement(std::move(element));
    }
    // One of the two flags is set, so Kind() answers primary key or unique and not foreign key. An
    // empty list gives a key without columns, which KeyRefusals fills afterwards.
    TkrSqlTableConstraint* Key(bool aPrimary, std::initializer_list<std::u16string_view> aColumns) {
        auto constraint = std::make_unique<TkrSqlTableConstraint>(&Statement);
        constraint->FPrimaryKey = aPrimary;
        constraint->FUnique = !aPrimary;
        for (auto name : aColumns) {
            auto col = std::make_unique<TkrSqlColumn>(constraint.get());
            col->SetColumnNameStr(name);
            constraint->AddColumn(std::move(col));
        }
        return Statement.AddConstraint(std::move(constraint));
    }
    // Executes without a context and gives back the text of the exception raised, or "(nothing
    // raised)". The cursor and both counts are dropped, because the tests look at the table
    // itself.
    std::u16string Run() {
        return RaisedMessage([&] {
            TkrAbstractCursor* cursor = nullptr;
            int32_t read = 0, affected = 0;
            Statement.Execute(nullptr, false, cursor, read, affected);
        });
    }
    TkrSqlCREATETABLE Statement{nullptr};
};

TEST_F(CreateTableTest, DefinitionsRefusedBeforeAnythingIsBuilt) {
    Column(u"a")->FPrimaryKey = true;
    Statement.FBlockSize = 12;
    EXPECT_EQ(Run(), u"Invalid block size specified for CREATE TABLE");
    // With a valid block size the second run gets as far as the key check, where the PRIMARY KEY
    // of column a collides with the table-level one.
    Statement.FBlockSize = 8;
    Key(true, {u"a"});
    EXPECT_EQ(Run(), u"Only one primary key definition may exist per table");
    EXPECT_FALSE(Proxy->TableExists(u"T", u""));
}

TEST_F(CreateTableTest, KeyRefusals) {
    // The bool of a pair chooses primary (true) or unique (false); these cases all use unique
    // keys. The second case writes the same column as "a" and " A ", so names must be matched
    // without regard to case or surrounding blanks.
    struct Case {
        std::vector<std::pair<bool, std::vector<std::u16string_view>>> Keys;
        std::u16string Message;
    } cases[] = {
        {{{false, {u"a", u"b"}}, {false, {u"a", u"b"}}},
         u"Multiple unique constraints defined for columns a, b"},
        {{{false, {u"a", u" A "}}}, u"Compound constraints may refer to the same column only once"},
        {{{false, {u"c"}}}, u"Unknown constraint column:\"c\""},
    };
    for (const Case& c : cases) {
        // Columns and keys of the case before must go, or their duplicates would raise a different
        // message.
        Statement.Clear();
        Column(u"a");
        Column(u"b");
        for (const auto& [primary, columns] : c.Keys) {
            // Key takes an initializer list, which can't be made from a vector at run time. The
            // key is therefore added empty and gets its columns one by one.
            auto* key = Key(primary, {});
            for (auto name : columns) {
                auto col = std::make_unique<TkrSqlColumn>(key);
                col->SetColumnNameStr(name);
                key->AddColumn(std::move(col));
            }
        }
        EXPECT_EQ(Run(), c.Message);
        EXPECT_FALSE(Proxy->TableExists(u"T", u""));
    }
    // A column-level UNIQUE and a table-level UNIQUE over the same column are one key twice.
    Statement.Clear();
    Column(u"a")->FUniqueKey = true;
    // The capital letter makes this match depend on comparing column names without case, while the
    // message shows the name as "a".
    Key(false, {u"A"});
    EXPECT_EQ(Run(), u"Multiple unique constraints defined for columns a");
}

TEST_F(CreateTableTest, KeysAndRequiredColumns) {
    Column(u"id");
    Column(u"code", krtNullString)->FSize = 10;
    // Blanks and capitals in a key column's name still lead to the column id.
    Key(true, {u" ID "});
    Key(false, {u"code", u"id"});
    ASSERT_EQ(Run(), u"(nothing raised)");
    auto table = Open(u"T");
    // Primary and unique indexes are numbered separately, each from 0.
    EXPECT_TRUE(table->IndexExists(u"$SQL$PRIMARYKEY$INDEX#0"));
    EXPECT_TRUE(table->IndexExists(u"$SQL$UNIQUE$INDEX#0"));
    EXPECT_EQ(table->FieldC(1)->GetSize(), 10);
    // The primary-key column became required; the other stays optional.
    table->Insert();
    table->FieldC(1)->SetValue(os::Variant(u"x"));
    // Field 0 (id) was left null, so the post is refused with a nonzero code.
    EXPECT_NE(table->Post(true), 0u);
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(1));
    // Here code is null, and the unique key over code and id accepts that.
    EXPECT_EQ(table->Post(true), 0u);
}

TEST_F(CreateTableTest, ForeignKeyOntoTheNewTableIsAddedOnceItExists) {
    Column(u"id")->FPrimaryKey = true;
    TkrSqlTableElement* parent = Column(u"parent");
    parent->FForeignKey = true;
    // The lower-case "t" has to be recognised as the table T that this same statement creates.
    parent->FForeignKeyTable.Set(u"t");
    parent->FForeignKeyColumn = std::make_unique<TkrSqlColumn>(parent);
    parent->FForeignKeyColumn->SetColumnNameStr(u"id");
    ASSERT_EQ(Run(), u"(nothing raised)");
    auto table = Open(u"T");
    // A null parent refers to nothing, so the first row can be stored while the table is still
    // empty.
    Insert(*table, {os::Variant(1), os::Variant::Null()});
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(2));
    table->FieldC(1)->SetValue(os::Variant(1));
    // Parent 1 was stored just before, so the key is satisfied from within the same table.
    EXPECT_EQ(table->Post(true), 0u);
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(3));
    table->FieldC(1)->SetValue(os::Variant(99));  // no such parent
    EXPECT_NE(table->Post(true), 0u);
    // Without ON clauses the key restricts: a parent with children stays.
    ASSERT_TRUE(table->First());
    EXPECT_NE(table->Delete(), 0u);
}

TEST_F(CreateTableTest, SingleHashTablesAreNotDataDefinition) {
    EXPECT_TRUE(Statement.IsDDLStatement());
    // One leading "#" turns the answer to false and two turn it back to true, so looking at the
    // first character alone wouldn't be enough.
    Statement.FTableName.Set(u"#t");
    EXPECT_FALSE(Statement.IsDDLStatement());
    Statement.FTableName.Set(u"##t");
    EXPECT_TRUE(Statement.IsDDLStatement());
}

TEST_F(CreateTableTest, TextAndStreamForms) {
    Column(u"id")->FPrimaryKey = true;
    Column(u"name", krtNullString)->FSize = 20;
    Key(false, {u"name"});
    Statement.FBlockSize = 16;
    Statement.FTableDescription.Set(u"people");
    // Columns without a default print as DEFAULT NULL, and the column size follows the type in
    // brackets.
    EXPECT_EQ(Statement.ToString(),
              u"CREATE TABLE T BLOCKSIZE: 16 K ( id INT DEFAULT NULL  PRIMARY KEY,  name NULLSTRING(20) "
              u"DEFAULT NULL ) "
              u"UNIQUE ( name) ");
    auto streamed = test::StreamedCopy(Statement, nullptr);
    EXPECT_TRUE(streamed->Equals(Statement));
    auto copy = Statement.Clone(nullptr);
    EXPECT_TRUE(copy->Equals(Statement));
    // Changing 20 to 21 in the copy must make the two differ. That shows both that the clone has
    // elements of its own and that Equals goes down into them.
    static_cast<TkrSqlCREATETABLE&>(*copy).GetElement(1)->FSize = 21;
    EXPECT_FALSE(copy->Equals(Statement));
}

}  // namespace
}  // namespace kr
