// ALTER TABLE from SQL text: columns added, changed, renamed, recast and dropped by restructuring,
// constraints added and dropped, descriptions and the table's rename, with the reference checks before
// a column or the table changes; and the text, copy and stream forms.
#include "engine/sql/ddl/ddl_alter_table.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_test_support.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using namespace kr::test_sql;
using Names = std::vector<std::u16string>;
using RowList = std::vector<std::string>;

// Runs ALTER TABLE statements from SQL text against a small table of two rows and compares what
// they leave behind. A statement that succeeds yields "(nothing raised)", a refused one its
// message; the helpers then open the table anew and read its rows or column names, so what is
// compared is what was stored. Catalog stands for the stored objects: a test fills its References
// to make a procedure or view refer to the table. Within a test the statements build on each
// other, so their order matters.
class AlterTableTest : public DdlFixture {
  protected:
    AlterTableTest() {
        // The proxy is handed the address of the fixture's own catalog, so a test that assigns
        // Catalog.References afterwards steers the reference checks of the statements that follow.
        Proxy->SetCatalogReferences(&Catalog);
        // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and
        // cannot be used in a constructor.
        EXPECT_EQ(Run(u"CREATE TABLE t (a INT, b VARCHAR(10))"), u"(nothing raised)");
        // The values are chosen for the tests below: '12' can become a number and 'x' cannot, and
        // neither column holds a duplicate, so unique keys can be added on both.
        Insert(*Open(u"t"), {os::Variant(1), os::Variant(u"12")});
        Insert(*Open(u"t"), {os::Variant(2), os::Variant(u"x")});
    }
    // Gives one string for each row with the values joined by commas, as "1,12", and a null as
    // "<null>". The table is closed again on return, so the next statement finds no cursor left
    // open by it.
    RowList TableRows(std::u16string_view aTable = u"t") {
        auto table = Open(aTable);
        return Rows(*table);
    }
    // The names come in column order, so a comparison with the result also fails when a
    // restructure moves a column.
    std::vector<std::u16string> FieldNames(std::u16string_view aTable = u"t") {
        auto table = Open(aTable);
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < table->FieldCount(); ++i) names.push_back(table->FieldC(i)->Name());
        return names;
    }
    TestCatalog Catalog;
};

TEST_F(AlterTableTest, ColumnsAddedChangedAndDroppedKeepTheRows) {
    EXPECT_EQ(Run(u"ALTER TABLE t ADD COLUMN c INT DEFAULT 5"), u"(nothing raised)");
    EXPECT_EQ(TableRows(), (RowList{"1,12,5", "2,x,5"}));  // the rows there take the default
    auto table = Open(u"t");
    // Only a is set in this row: b has no default and stays null, while c takes its 5.
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(3));
    // Post answers with a code, 0 for success, and does not raise; the refusal further down is
    // therefore tested as a nonzero result.
    EXPECT_EQ(table->Post(true), 0u);
    // Releases the cursor, so that none is open on the old structure when the next ALTER
    // restructures the table.
    table.reset();
    EXPECT_EQ(TableRows().back(), "3,<null>,5");  // the new column's default
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER c DROP DEFAULT"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER COLUMN a ADD CONSTRAINT NOT NULL"), u"(nothing raised)");
    table = Open(u"t");
    table->Insert();
    // The new row leaves a null, which the NOT NULL just added refuses. It is never stored, so the
    // final list has three rows and not four.
    EXPECT_NE(table->Post(true), 0u);
    table.reset();
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a DROP CONSTRAINT NOT NULL"), u"(nothing raised)");
    // RESTRICT lets the rename through because nothing refers to b yet.
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER b RENAME TO bb RESTRICT"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP c"), u"(nothing raised)");
    EXPECT_EQ(FieldNames(), (Names{u"a", u"bb"}));
    EXPECT_EQ(TableRows(), (RowList{"1,12", "2,x", "3,<null>"}));
    // c went three statements ago. IF EXISTS turns the missing column into a statement that does
    // nothing; without it the next one is refused.
    EXPECT_EQ(Run(u"ALTER TABLE t DROP COLUMN IF EXISTS c"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP c"), u"Column \"t\".\"c\" not found");
    // A missing table is reported with its place in the text: "ALTER " and "TABLE " take 12
    // characters, so the name starts at position 13.
    EXPECT_EQ(Run(u"ALTER TABLE nosuch DROP c"),
              u"Error in statement: Unable to open table: \"nosuch\"  at line 1, pos 13");
}

TEST_F(AlterTableTest, RecastConvertsWithBestFitOrLeavesTheTableAsItWas) {
    // One value that does not convert refuses the whole recast, although '12' in the other row
    // would have converted.
    EXPECT_NE(Run(u"ALTER TABLE t ALTER b CAST INTEGER RESTRICT"), u"(nothing raised)");  // 'x' is no number
    EXPECT_EQ(TableRows(), (RowList{"1,12", "2,x"}));
    // The same recast passes with WITH BESTFIT, which accepts that a value cannot be converted
    // exactly.
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER b CAST INTEGER RESTRICT WITH BESTFIT"), u"(nothing raised)");
    auto table = Open(u"t");
    EXPECT_EQ(table->FieldC(1)->GetRealType(), krtInt32);
    ASSERT_TRUE(table->First());
    // The first row now holds the number 12, no longer the text '12'.
    EXPECT_EQ(table->FieldC(1)->GetValue(), os::Variant(12));
    table.reset();
    // IGNORE lifts the reference checks only; an unknown character set is refused all the same.
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER b CAST VARCHAR(5) CHARACTER SET 'nosuch' IGNORE"),
              u"Invalid character set:nosuch");
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER b CAST VARCHAR(5) COLLATE 'nosuch' IGNORE"),
              u"Invalid collation name:nosuch");
}

TEST_F(AlterTableTest, RenameAndRecastAskWhatRefersToTheColumnUnlessIgnored) {
    // An index alone is enough to hold the column, with no stored object referring to it. Its
    // message names the column as "b", whereas those for references from the catalog say "t.b".
    EXPECT_EQ(Run(u"CREATE INDEX ib ON t (b)"), u"(nothing raised)");
    const std::u16string byIndex =
        u"The column \"b\" cannot be renamed. It is referred to from the index \"Index: ib - Constraint: \"";
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER b RENAME TO c RESTRICT"), byIndex);
    // A node without a qualifier checks as RESTRICT does.
    auto& node = Compiled<TkrSqlALTERTABLE>(u"ALTER TABLE t ALTER b RENAME TO c RESTRICT");
    // The qualifier is cleared by hand on the compiled node, and the node is then executed
    // directly.
    node.AccessQualifier = aqNopref;
    EXPECT_EQ(RaisedMessage([&] { ExecuteNode(node); }), byIndex);
    EXPECT_EQ(FieldNames(), (Names{u"a", u"b"}));
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER b RENAME TO c IGNORE"), u"(nothing raised)");
    EXPECT_EQ(FieldNames(), (Names{u"a", u"c"}));

    // The entry gives the kind and name of the referring object, then the table and column it
    // refers to. It serves the rename, the recast and the drop below, whose messages differ only
    // in the verb.
    Catalog.References = {{TkrSqlStoredObjectKind::Procedure, u"p", u"t", u"a"}};
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a RENAME TO aa RESTRICT"),
              u"The column \"t.a\" cannot be renamed. It is referred to from the stored procedure \"p\"");
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a CAST BIGINT RESTRICT"),
              u"The column \"t.a\" cannot be recast. It is referred to from the stored procedure \"p\"");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP a"),
              u"The column \"t.a\" cannot be dropped. It is referred to from the stored procedure \"p\"");
    // Three refused statements must leave no lock on the catalog behind.
    EXPECT_EQ(Catalog.Locked, 0);
    // The procedure still refers to t.a here; only the qualifier differs from the refused recast
    // above.
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a CAST BIGINT IGNORE"), u"(nothing raised)");
    // TO may be left out of a rename.
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a RENAME aa IGNORE"), u"(nothing raised)");
    EXPECT_EQ(FieldNames(), (Names{u"aa", u"c"}));
}

// Another table's CHECK whose sub-query reads a column keeps that column from going or being renamed, and
// the table from being dropped; a CHECK on a column of the same name of its own table does not count.
TEST_F(AlterTableTest, ColumnsAnotherTablesCheckReadsStay) {
    EXPECT_EQ(Run(u"CREATE TABLE own (a INT CHECK (a > 0), b INT CHECK (b > 0))"), u"(nothing raised)");
    // The sub-query reads the column as q.a, so the check has to resolve the alias q to t before
    // it can find the reference.
    EXPECT_EQ(Run(u"CREATE TABLE d (x INT, CONSTRAINT chk CHECK (x IN (SELECT q.a FROM t AS q)))"),
              u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP a"),
              u"The column \"t.a\" cannot be dropped. It is referred to from the table \"d\"");
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a RENAME TO aa RESTRICT"),
              u"The column \"t.a\" cannot be renamed. It is referred to from the table \"d\"");
    EXPECT_EQ(Run(u"DROP TABLE t"),
              u"The table \"t\" cannot be dropped. It is referred to from the table \"d\"");
    // This passes although the table own has a CHECK that reads a column named b: that b is its
    // own. The CHECK of d reads only a.
    EXPECT_EQ(Run(u"ALTER TABLE t DROP b"), u"(nothing raised)");
    // With d gone nothing refers to t.a any more, so the refusal that follows has another cause.
    EXPECT_EQ(Run(u"DROP TABLE d"), u"(nothing raised)");
    // b was dropped above, so a is the last column, and a table cannot be left without one.
    EXPECT_EQ(Run(u"ALTER TABLE t DROP a"),
              u"The table descriptor requires a minimum of one column definition");
    EXPECT_EQ(FieldNames(), (std::vector<std::u16string>{u"a"}));
}

// ALTER SYSTEMPASSWORD is refused in no-processing mode before anything else, and needs a catalog.
TEST_F(AlterTableTest, SystemPasswordRefusals) {
    // The option is set in the text itself and so applies to this statement; without it the next
    // one gets as far as the dictionary mode.
    EXPECT_EQ(Run(u"#OPT ::statement::NO_PROCESSING = '1' ALTER SYSTEMPASSWORD TO 'x'"),
              u"ALTER SYSTEMPASSWORD not supported in no processing mode");
    EXPECT_EQ(Run(u"ALTER SYSTEMPASSWORD TO 'x'"), u"PSM Dictionary mode has been set to dmDisabled");
}

// An added CHECK compiles against the table's columns (with the column added along with it), with the SQL
// engine's own statement class, also on a table without rows to judge it by; a refused one leaves the
// table as it was.
TEST_F(AlterTableTest, AddedChecksMustCompileAgainstTheTable) {
    // A named local, so that it lasts to the end of the test; a temporary would be gone at the
    // semicolon.
    const EngineCheckStatements checks;
    ASSERT_EQ(Run(u"CREATE TABLE e (a INT, b INT)"), u"(nothing raised)");
    // The unknown column is read plainly, behind the table's right name, and in the CHECK of a
    // column being added, first on the empty e and then on t, which has rows.
    for (const char16_t* text : {u"ALTER TABLE e ADD CONSTRAINT c1 CHECK (nosuch > 0)",
                                 u"ALTER TABLE e ADD CONSTRAINT c1 CHECK (a > 0 AND e.nosuch < 1)",
                                 u"ALTER TABLE e ADD c INT CONSTRAINT c1 CHECK (c > nosuch)",
                                 u"ALTER TABLE t ADD c INT CONSTRAINT c1 CHECK (c > nosuch)"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        const std::u16string message = Run(text);
        // Only the two ends of the message are compared; the text of the condition stands between
        // them.
        EXPECT_TRUE(message.starts_with(u"The check condition \"") && message.ends_with(u"\" is invalid"))
            << os::Utf16ToUtf8(message);
    }
    EXPECT_EQ(FieldNames(u"e"), (Names{u"a", u"b"}));
    EXPECT_EQ(FieldNames(), (Names{u"a", u"b"}));
    // e never had a CHECK, so its dictionary has no validations descriptor at all.
    EXPECT_EQ(Open(u"e")->Cursor()->ac_GetDictionary()->FieldsDescriptor().Validations(), nullptr);
    EXPECT_EQ(Run(u"ALTER TABLE t ADD CONSTRAINT c2 CHECK (b IS NOT NULL)"), u"(nothing raised)");
    // c is null in both rows, so c > a is unknown, and a CHECK refuses only what is false.
    EXPECT_EQ(Run(u"ALTER TABLE t ADD c INT CONSTRAINT c3 CHECK (c > a)"), u"(nothing raised)");
    auto table = Open(u"t");
    const auto* validations = static_cast<const TkrFieldsValidationsDescriptor*>(
        table->Cursor()->ac_GetDictionary()->FieldsDescriptor().Validations());
    ASSERT_NE(validations, nullptr);
    ASSERT_EQ(validations->ValidationCount(), 2);
    EXPECT_EQ(validations->ValidationDescriptor(0).Name(), u"c2");
    EXPECT_EQ(validations->ValidationDescriptor(1).Name(), u"c3");
    EXPECT_EQ(TableRows().size(), 2u);
}

// An added CHECK may qualify the table's columns with its name and no other.
TEST_F(AlterTableTest, AddedCheckQualifiedWithAnotherNameIsRefused) {
    const EngineCheckStatements checks;
    // b does exist, so the qualifier zz is the only reason for the refusal. T.b below passes
    // because names are compared without regard to case.
    const std::u16string message = Run(u"ALTER TABLE t ADD CONSTRAINT c1 CHECK (zz.b IS NOT NULL)");
    EXPECT_TRUE(message.starts_with(u"The check condition \"") && message.ends_with(u"\" is invalid"))
        << os::Utf16ToUtf8(message);
    EXPECT_EQ(Run(u"ALTER TABLE t ADD CONSTRAINT c2 CHECK (T.b IS NOT NULL)"), u"(nothing raised)");
}

TEST_F(AlterTableTest, AddedColumnGetsItsCheckAndKeepsItsConstraintNames) {
    // Rows already there would get null in the new id, which a primary key does not accept, so the
    // table is emptied first.
    Open(u"t")->Empty();
    EXPECT_EQ(Run(u"ALTER TABLE t ADD id INT CONSTRAINT pk PRIMARY KEY CONSTRAINT positive CHECK (id > 0)"),
              u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t ADD code INT CONSTRAINT uc UNIQUE"), u"(nothing raised)");
    auto table = Open(u"t");
    // The name written in the statement is kept as a property of the index, while the index itself
    // carries a generated name; dropping by constraint name relies on this link.
    EXPECT_EQ(table->IndexNameByProperty(u"pk", true), u"$SQL$PRIMARYKEY$INDEX#");
    EXPECT_EQ(table->IndexNameByProperty(u"uc", true), u"$SQL$UNIQUE$INDEX#0");
    EXPECT_EQ(table->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#");
    // The CHECK is the table's under its name.
    const auto* validations = static_cast<const TkrFieldsValidationsDescriptor*>(
        table->Cursor()->ac_GetDictionary()->FieldsDescriptor().Validations());
    ASSERT_NE(validations, nullptr);
    // The keys are indexes and do not count as validations; only the CHECK does.
    ASSERT_EQ(validations->ValidationCount(), 1);
    EXPECT_EQ(validations->ValidationDescriptor(0).Name(), u"positive");
    table.reset();
    // DROP CONSTRAINT finds a CHECK and a unique key alike by the name written for them.
    EXPECT_EQ(Run(u"ALTER TABLE t DROP CONSTRAINT positive"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP CONSTRAINT uc"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP CONSTRAINT IF EXISTS uc"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t DROP CONSTRAINT uc"), u"No such constraint found:\"uc\"");
    // The star marks the default index, which moved from the sequential one to the primary key.
    EXPECT_EQ(Indexes(u"t"), (Names{u"Sequential Access Index", u"*$SQL$PRIMARYKEY$INDEX#"}));
    EXPECT_EQ(Run(u"ALTER TABLE t ADD x VARCHAR(5) COLLATE 'nosuch'"), u"Invalid collation name:nosuch");
    // The four are a, b, id and code: the refused x was not added.
    EXPECT_EQ(FieldNames().size(), 4u);
}

// An added column whose key, CHECK or foreign key is refused leaves the table as it was: no column, no
// index and no CHECK stay behind, and the rows keep their shape.
TEST_F(AlterTableTest, AFailedAddColumnTakesBackWhatItMade) {
    // The master for the last refused statement and for the one that succeeds: k has a key that a
    // foreign key can refer to.
    EXPECT_EQ(Run(u"CREATE TABLE m (k INT PRIMARY KEY)"), u"(nothing raised)");
    // The column fails at its key, at its CHECK, or at its foreign key, the last for want of a
    // table and then of a column. In the latter two the other parts are acceptable by themselves,
    // so they would show if they stayed behind.
    const std::vector<std::u16string> refused = {
        u"ALTER TABLE t ADD c INT DEFAULT 7 UNIQUE",          // the two rows share the default
        u"ALTER TABLE t ADD c INT DEFAULT -1 CHECK (c > 0)",  // the rows fail the CHECK
        u"ALTER TABLE t ADD c INT UNIQUE CHECK (c > 0) REFERENCES nosuch (q)",
        u"ALTER TABLE t ADD c INT CONSTRAINT ck CHECK (c > 0) REFERENCES m (nosuch)",
    };
    for (const std::u16string& text : refused) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        EXPECT_NE(Run(text), u"(nothing raised)");
        EXPECT_EQ(FieldNames(), (Names{u"a", u"b"}));
        EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index"}));
        auto table = Open(u"t");
        const auto* checks = static_cast<const TkrFieldsValidationsDescriptor*>(
            table->Cursor()->ac_GetDictionary()->FieldsDescriptor().Validations());
        // A missing descriptor and an empty one both mean that no CHECK is left.
        EXPECT_TRUE(checks == nullptr || checks->ValidationCount() == 0);
        table.reset();
        EXPECT_EQ(TableRows(), (RowList{"1,12", "2,x"}));
    }
    // The same column made afterwards takes its parts as a first attempt would.
    EXPECT_EQ(Run(u"ALTER TABLE t ADD c INT UNIQUE CHECK (c > 0) REFERENCES m (k)"), u"(nothing raised)");
    // Both rows hold null in c, which the unique key, the CHECK and the foreign key let through.
    EXPECT_EQ(FieldNames(), (Names{u"a", u"b", u"c"}));
}

TEST_F(AlterTableTest, ConstraintsAddedAndDroppedOnBothSidesOfAForeignKey) {
    EXPECT_EQ(Run(u"ALTER TABLE t ADD CONSTRAINT ua UNIQUE (a)"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t ADD UNIQUE (b)"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t ADD UNIQUE (b, a)"), u"(nothing raised)");
    // Generated names count up from 0 in the order the keys were added, whether a name was written
    // or not, so ua is #0. Without a primary key the sequential index stays the default.
    EXPECT_EQ(Indexes(u"t"), (Names{u"*Sequential Access Index", u"$SQL$UNIQUE$INDEX#0",
                                    u"$SQL$UNIQUE$INDEX#1", u"$SQL$UNIQUE$INDEX#2"}));
    EXPECT_EQ(Run(u"ALTER TABLE t ADD UNIQUE (nosuch)"),
              u"Column nosuch referenced in table constraint not found in table t");
    EXPECT_EQ(Run(u"CREATE TABLE d (x INT)"), u"(nothing raised)");
    // The foreign key rests on the unique index of ua, which is why ua cannot be dropped while fk
    // exists.
    EXPECT_EQ(Run(u"ALTER TABLE d ADD CONSTRAINT fk FOREIGN KEY (x) REFERENCES t (a)"), u"(nothing raised)");
    Insert(*Open(u"d"), {os::Variant(1)});
    EXPECT_EQ(
        Run(u"ALTER TABLE t DROP CONSTRAINT ua"),
        u"Index \"t\".\"$SQL$UNIQUE$INDEX#0\" cannot be dropped. It is being referenced from table \"d\"");
    {
        auto master = Open(u"t");
        ASSERT_TRUE(master->First());
        EXPECT_NE(master->Delete(), 0u);  // d refers to a = 1
    }
    EXPECT_EQ(Run(u"ALTER TABLE d DROP CONSTRAINT fk"), u"(nothing raised)");
    EXPECT_EQ(Indexes(u"d"), (Names{u"*Sequential Access Index"}));
    auto master = Open(u"t");
    ASSERT_TRUE(master->First());
    // The same delete now passes, so dropping fk on d has also released t, the side referred to.
    EXPECT_EQ(master->Delete(), 0u);
    master.reset();
    EXPECT_EQ(Run(u"ALTER TABLE t DROP CONSTRAINT ua"), u"(nothing raised)");
}

TEST_F(AlterTableTest, DescriptionsAndTableRename) {
    EXPECT_EQ(Run(u"ALTER TABLE t SET DESCRIPTION 'people'"), u"(nothing raised)");
    EXPECT_EQ(Run(u"ALTER TABLE t ALTER a SET DESCRIPTION 'the key'"), u"(nothing raised)");
    EXPECT_EQ(Open(u"t")->FieldC(0)->Descriptor()->Desc(), u"the key");
    // The column is left empty because the view refers to the table as a whole.
    Catalog.References = {{TkrSqlStoredObjectKind::View, u"v", u"t", u""}};
    EXPECT_EQ(Run(u"ALTER TABLE t RENAME TO s RESTRICT"),
              u"The table \"t\" cannot be renamed. It is referred to from the view \"v\"");
    EXPECT_EQ(Run(u"ALTER TABLE t RENAME TO s IGNORE"), u"(nothing raised)");
    EXPECT_FALSE(Proxy->TableExists(u"t", u""));
    EXPECT_EQ(TableRows(u"s"), (RowList{"1,12", "2,x"}));
    // A new t takes the freed name, so that renaming s back to it must collide.
    EXPECT_EQ(Run(u"CREATE TABLE t (z INT)"), u"(nothing raised)");
    // The engine's refusal is the statement's result, not raised.
    EXPECT_NE(ExecuteNode(Compiled<TkrSqlALTERTABLE>(u"ALTER TABLE s RENAME TO t IGNORE")), 0u);
    EXPECT_EQ(TableRows(u"s"), (RowList{"1,12", "2,x"}));
}

TEST_F(AlterTableTest, TextCopyAndStreamForms) {
    struct Case {
        const char16_t* Text;
        const char16_t* Printed;
    } cases[] = {
        {u"ALTER TABLE db1.T DROP c", u"ALTER TABLE db1.T DROP  c"},
        {u"ALTER TABLE T ADD c INT NOT NULL", u"ALTER TABLE T ADD c INT DEFAULT NULL  NOT NULL"},
        {u"ALTER TABLE T ALTER c SET DEFAULT 7", u"ALTER TABLE T ALTER  c SET DEFAULT  7"},
        {u"ALTER TABLE T ALTER c CAST VARCHAR(5) LOCALE 1031 IGNORE WIDTH RESTRICT WITH BESTFIT",
         u"ALTER TABLE T ALTER  c SET DEFAULT NULL"},
        {u"ALTER TABLE T ALTER c RENAME TO d IGNORE", u"ALTER TABLE T ALTER  c SET DEFAULT NULL"},
        {u"ALTER TABLE T ADD CONSTRAINT u UNIQUE (a)", u"ALTER TABLE T ADD CONSTRAINT"},
        {u"ALTER TABLE T DROP CONSTRAINT IF EXISTS u", u"ALTER TABLE T DROP CONSTRAINT"},
        {u"ALTER TABLE T RENAME s RESTRICT", u"ALTER TABLE T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        auto& node = Compiled<TkrSqlALTERTABLE>(c.Text);
        EXPECT_EQ(node.ToString(), c.Printed);
        auto copy = node.Clone(nullptr);
        EXPECT_TRUE(copy->Equals(node));
        auto streamed = test::StreamedCopy(node, nullptr);
        // ASSERT, because the lines below read the copy's fields and would mean little after a
        // failed comparison.
        ASSERT_TRUE(streamed->Equals(node));
        auto& back = static_cast<TkrSqlALTERTABLE&>(*streamed);
        // These fields are compared one by one because Equals passes over the recast fields, so a
        // type lost in the stream would go unnoticed by it.
        EXPECT_EQ(back.AccessQualifier, node.AccessQualifier);
        EXPECT_EQ(back.NewNameStr(), node.NewNameStr());
        EXPECT_EQ(back.FChangeType, node.FChangeType);
        EXPECT_EQ(back.FDataType, node.FDataType);
        // The recast written WITH BESTFIT sets the flag on its node, yet the copy read back has
        // the default false.
        EXPECT_EQ(back.BestFit, false);  // not stored
    }
    auto& recast = Compiled<TkrSqlALTERTABLE>(u"ALTER TABLE T ALTER c CAST SMALLINT RESTRICT");
    auto& other = Compiled<TkrSqlALTERTABLE>(u"ALTER TABLE T ALTER c CAST BIGINT IGNORE");
    EXPECT_TRUE(recast.Equals(other));  // the recast fields are not compared
    // The column is compared: c against d makes the nodes differ, though type and qualifier are
    // the same.
    EXPECT_FALSE(recast.Equals(Compiled<TkrSqlALTERTABLE>(u"ALTER TABLE T ALTER d CAST SMALLINT RESTRICT")));
}

}  // namespace
}  // namespace kr
