/*
 * Exercises the table proxy's ALTER helpers on small tables and checks what a change keeps: the
 * rows, the table's key, the column settings and the proxy itself. A restructure closes the proxy
 * it was called on, so results are read back through a newly opened one. Requests that are
 * refused, or that find nothing to do, end before that point, and several tests check that the
 * cursor is still there afterwards. The later tests also cover the queries that look for
 * references to a column in CHECK conditions and keys.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/proxy/sql_table_proxy.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class SqlTableProxyAlterTest : public ProxyFixture {
  protected:
    // t(a INT, b VARCHAR(10)) with three rows.
    void Filled() {
        // The NULL in the third row is what makes a later NOT NULL on b fail; a has a value in
        // every row, so the same change to a succeeds.
        Create(u"t", {{u"a", krtInt32}, {u"b", krtNullString, 10}});
        auto table = Open(u"t");
        Insert(*table, {os::Variant(1), os::Variant(u"one")});
        Insert(*table, {os::Variant(2), os::Variant(u"two")});
        Insert(*table, {os::Variant(3), os::Variant::Null()});
    }
    std::vector<std::string> RowsOf(std::u16string_view aName) { return Rows(*Open(aName)); }
    // A change closes its proxy, so the next one needs a new proxy from here. Used as a temporary,
    // it is gone at the end of the statement and does not stand in the way of the next open.
    std::unique_ptr<TkrSqlTableProxy> Exclusive() { return Open(u"t", somWriteExclusive); }
};

TEST_F(SqlTableProxyAlterTest, ColumnChangesKeepEveryRow) {
    Filled();
    TkrSqlFieldDefProxyRec added;
    added.fdName = u"c";
    added.fdType = krtInt64;
    EXPECT_EQ(Exclusive()->AddField(added, 0, 0, 0), 0u);
    EXPECT_EQ(RowsOf(u"t"), (std::vector<std::string>{"1,one,<null>", "2,two,<null>", "3,<null>,<null>"}));

    EXPECT_EQ(Exclusive()->RenameField(u"B", u"name"), 0u);
    EXPECT_EQ(Open(u"t")->FieldC(1)->Name(), u"name");
    EXPECT_EQ(RowsOf(u"t"), (std::vector<std::string>{"1,one,<null>", "2,two,<null>", "3,<null>,<null>"}));

    // The number 1 prints alike as INT and as string, so the rows cannot show the cast; the type
    // check below does.
    EXPECT_EQ(Exclusive()->CastField(u"a", krtNullString, 0, 5, nullptr, false), 0u);
    EXPECT_EQ(Open(u"t")->FieldC(0)->GetRealType(), krtNullString);
    EXPECT_EQ(RowsOf(u"t"), (std::vector<std::string>{"1,one,<null>", "2,two,<null>", "3,<null>,<null>"}));

    EXPECT_EQ(Exclusive()->DeleteField(u"C"), 0u);
    EXPECT_EQ(RowsOf(u"t"), (std::vector<std::string>{"1,one", "2,two", "3,<null>"}));
    EXPECT_EQ(RaisedMessage([&] { Exclusive()->DeleteField(u"nosuch"); }),
              u"Column nosuch not found in table");
}

TEST_F(SqlTableProxyAlterTest, ATableBuiltWithAPasswordKeepsItThroughAChange) {
    TkrSqlTableCreateOptions options;
    options.aEncryptionEngine = u"kr1xdefault";
    options.aTableKey = u"table secret";
    Proxy->CreateTable(nullptr, u"locked", *Defs({{u"a", krtInt32}}), {}, options, {}, {}, {});
    auto open = [&](std::u16string_view aKey, TkrSqlOpenmode aMode = somReadOnly) {
        return Proxy->TableByName(nullptr, u"", u"locked", u"", aMode, false, aKey);
    };
    Insert(*open(u"table secret", somWriteShared), {os::Variant(7)});
    TkrSqlFieldDefProxyRec added;
    added.fdName = u"b";
    added.fdType = krtInt32;
    EXPECT_EQ(open(u"table secret", somWriteExclusive)->AddField(added, 0, 0, 0), 0u)
        << os::Utf16ToUtf8(ThreadErrorText());
    // A second change in a row shows that the first one left the table under its key, because this
    // proxy has to open with that key again.
    EXPECT_EQ(open(u"table secret", somWriteExclusive)->RenameField(u"b", u"c"), 0u);
    auto changed = open(u"table secret");
    ASSERT_NE(changed, nullptr) << "the key stays the table's";
    EXPECT_EQ(Rows(*changed), std::vector<std::string>{"7,<null>"});
    EXPECT_EQ(open(u""), nullptr) << "still enciphered";
}

TEST_F(SqlTableProxyAlterTest, TheLastColumnCannotGo) {
    Create(u"one", {{u"a", krtInt32}});
    // One proxy serves both calls: the refusal comes before Close, so the second call, made for
    // the code, still finds a cursor.
    auto table = Open(u"one", somWriteExclusive);
    EXPECT_EQ(RaisedMessage([&] { table->DeleteField(u"a"); }),
              u"The table descriptor requires a minimum of one column definition");
    EXPECT_EQ(RaisedCode([&] { table->DeleteField(u"a"); }), 10003u);
    EXPECT_NE(table->Cursor(), nullptr);
}

TEST_F(SqlTableProxyAlterTest, ChangesThatFindNothingToDoLeaveTheProxyOpen) {
    Filled();
    auto table = Exclusive();
    // Column a is neither required nor has a default, and the table has no check or column called
    // nosuch, so these four calls return before Restructure.
    EXPECT_EQ(table->AlterRequiredConstraint(u"a", false), 0u);
    EXPECT_EQ(table->ClearDefaultValue(u"a"), 0u);
    EXPECT_FALSE(table->DropCheckConstraintByName(u"nosuch"));
    table->EnsureRequired({u"nosuch"});
    EXPECT_NE(table->Cursor(), nullptr);
    EXPECT_EQ(table->AlterRequiredConstraint(u"a", true), 0u);
    EXPECT_EQ(table->Cursor(), nullptr) << "a restructure closes the proxy";
    EXPECT_TRUE(Open(u"t")->FieldC(0)->Descriptor()->Required());
    // NULL in a column made NOT NULL fails the restructure and leaves the table as it was.
    EXPECT_NE(Exclusive()->AlterRequiredConstraint(u"b", true), 0u);
    EXPECT_FALSE(Open(u"t")->FieldC(1)->Descriptor()->Required());
    EXPECT_EQ(RowsOf(u"t").size(), 3u);
}

// A proxy whose restructure failed (NULL in a column made NOT NULL) has no cursor any more: calls that
// need one raise a clear error, and field proxies a caller still holds read the former row, not freed memory.
TEST_F(SqlTableProxyAlterTest, AProxyClosedByAFailedRestructureRaisesOnUse) {
    Filled();
    auto table = Exclusive();
    // Puts the cursor on the row with a = 1, the value the field proxy must still give after the
    // cursor is gone.
    ASSERT_TRUE(table->First());
    TkrSqlFieldProxy* a = table->FieldC(0);
    EXPECT_NE(table->AlterRequiredConstraint(u"b", true), 0u);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"First", [&] { table->First(); }},
        {"Next", [&] { table->Next(); }},
        {"GetRecordCount", [&] { table->GetRecordCount(); }},
        {"IndexCount", [&] { table->IndexCount(); }},
        {"SetIndex", [&] { table->SetIndex(u"x"); }},
        {"Post", [&] { table->Post(); }},
        {"DeleteField", [&] { table->DeleteField(u"a"); }},
        {"FieldsDescriptor", [&] { table->FieldsDescriptor(); }},
        {"SetDefault of a field", [&] { a->SetDefault(); }},
    };
    for (const auto& [name, call] : calls) {
        // Each call runs twice, once for the message and once for the code, which works because a
        // refused call changes nothing.
        EXPECT_EQ(RaisedMessage(call), u"Table \"t\" is no longer open") << name;
        EXPECT_EQ(RaisedCode(call), 10756u) << name;
    }
    EXPECT_EQ(a->Name(), u"a");
    EXPECT_EQ(a->GetValue().AsInt32(), 1);
    // Read through a new proxy: the failed restructure has kept all three rows.
    EXPECT_EQ(RowsOf(u"t").size(), 3u);
}

TEST_F(SqlTableProxyAlterTest, DefaultsDescriptionsAndChecks) {
    Filled();
    EXPECT_EQ(Exclusive()->SetDefaultValue(u"a", os::Variant(7)), 0u);
    auto* constant =
        dynamic_cast<TkrConstDefaultValueDescriptor*>(Open(u"t")->FieldC(0)->Descriptor()->DefaultValue());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->AsVariant().AsInt32(), 7);
    // Empty and NewGuid are both set; Empty is tested first, so the empty default wins.
    EXPECT_EQ(Exclusive()->SetDefaultSpecial(u"b", true, false, false, false, true, false), 0u);
    EXPECT_EQ(Open(u"t")->FieldC(1)->Descriptor()->DefaultValue()->ClassType().Name,
              u"TkrEmptyDefaultValueDescriptor");
    EXPECT_EQ(Exclusive()->ClearDefaultValue(u"a"), 0u);
    EXPECT_EQ(Open(u"t")->FieldC(0)->Descriptor()->DefaultValue(), nullptr);
    EXPECT_EQ(Exclusive()->SetColumnDescription(u"a", u"the key"), 0u);
    EXPECT_EQ(Open(u"t")->FieldC(0)->Description(), u"the key");

    // Rows are checked against a CHECK once conditions compile: the table is emptied first.
    Exclusive()->Empty();
    // No name is given, so the check gets the default one asserted below, and the later drop finds
    // it although it is written in lower case.
    Exclusive()->AddCheckConstraint(u"", u"a > 0");
    auto* validations =
        static_cast<TkrFieldsValidationsDescriptor*>(Open(u"t")->FieldsDescriptor().Validations());
    ASSERT_NE(validations, nullptr);
    ASSERT_EQ(validations->ValidationCount(), 1);
    auto& check = static_cast<TkrSqlCheckValidationDescriptor&>(validations->ValidationDescriptor(0));
    EXPECT_EQ(check.Name(), u"$SQL$DEFAULTCHECK");
    EXPECT_EQ(check.ErrorMessage(), u"CHECK CONSTRAINT \"a > 0\" failed");
    EXPECT_TRUE(Exclusive()->DropCheckConstraintByName(u"$sql$defaultcheck"));
    EXPECT_EQ(static_cast<TkrFieldsValidationsDescriptor*>(Open(u"t")->FieldsDescriptor().Validations())
                  ->ValidationCount(),
              0);
}

// CHECK conditions are compiled as stand-alone conditions and asked whether they refer to a column of
// another table, which is what dropping or recasting that column checks first.
TEST_F(SqlTableProxyAlterTest, CheckConditionsThatReferToAColumnOfAnotherTable) {
    Create(u"m", {{u"k", krtInt32}});
    Create(u"d", {{u"a", krtInt32}});
    // The check belongs to d and names m.k inside a subquery, so the reference runs from d to m:
    // asking d about m.k gives true, asking m about d.a gives false.
    Open(u"d", somWriteExclusive)->AddCheckConstraint(u"InM", u"a IN (SELECT k FROM m)");
    auto detail = Open(u"d");
    EXPECT_TRUE(detail->RefersTo(u"m", u"k"));
    EXPECT_TRUE(detail->RefersTo(u"M", u"K")) << "names without regard to case";
    EXPECT_FALSE(detail->RefersTo(u"m", u"z"));
    EXPECT_FALSE(Open(u"m")->RefersTo(u"d", u"a")) << "a table without CHECK conditions";
    std::u16string referring;
    EXPECT_TRUE(Proxy->AnyTableRefersTo(u"m", u"k", referring));
    EXPECT_EQ(referring, u"d");
    // Emptied so that the next search can show that finding nothing leaves the name untouched.
    referring.clear();
    EXPECT_FALSE(Proxy->AnyTableRefersTo(u"m", u"z", referring));
    EXPECT_EQ(referring, u"");

    // ParseCheckCondition writes the whole SELECT it builds back into its argument, and error
    // positions count in that text. In the broken case 22 characters come before the condition, "a
    // >" takes 23 to 25, and the error is reported at 26, the closing semicolon.
    std::u16string text = u"a > 0";
    EXPECT_NE(ParseCheckCondition(text), nullptr);
    EXPECT_EQ(text, u"SELECT * FROM x WHERE a > 0;");
    std::u16string broken = u"a >";
    EXPECT_EQ(RaisedMessage([&] { ParseCheckCondition(broken); }).substr(0, 30),
              u"Syntax error at line 1 pos 26:");
}

TEST_F(SqlTableProxyAlterTest, AutoIncColumnsAreChecked) {
    Filled();
    TkrSqlFieldDefProxyRec added;
    added.fdName = u"n";
    added.fdType = krtAutoInc;
    // The refused value: the start must be larger than 0, and the error comes while only the
    // dictionary copy has been edited.
    added.fdIncStart = 0;
    added.fdIncStep = 5;
    auto table = Exclusive();
    EXPECT_EQ(RaisedMessage([&] { table->AddField(added, 0, 0, 0); }),
              u"AutoInc start needs to be larger than 0");
    EXPECT_NE(table->Cursor(), nullptr) << "refused before anything was touched";
}

TEST_F(SqlTableProxyAlterTest, DefaultIndexAndKeyQueries) {
    Create(u"k", {{u"a", krtInt32}, {u"b", krtInt32}}, {2, 0, 0, 0, 0, 1, 0, -1});
    auto table = Open(u"k", somWriteExclusive);
    std::u16string refKey;
    // "A" finds column a without regard to case, and refKey receives the names of the index and
    // the constraint that use it.
    EXPECT_TRUE(table->AnyKeyRefersTo(u"A", refKey));
    EXPECT_EQ(refKey, u"Index: $SQL$UNIQUE$INDEX#0 - Constraint: $SQL$UNIQUE$INDEX#0");
    EXPECT_FALSE(table->AnyKeyRefersTo(u"b", refKey));
    EXPECT_EQ(RaisedMessage([&] { table->AnyKeyRefersTo(u"x", refKey); }), u"Unknown column:x");
    // The clash is judged by the whole set of columns: fields 0 and 1 together match the existing
    // constraint, field 0 alone does not.
    EXPECT_EQ(RaisedMessage([&] {
                  table->CheckThatUniqueKeyDoesNotExist({TkrIndexFieldDef(0, false, false, 0, 0, nbTop),
                                                         TkrIndexFieldDef(1, false, false, 0, 0, nbTop)});
              }),
              u"Table k already has a unique constraint with this set of columns");
    EXPECT_NO_THROW(table->CheckThatUniqueKeyDoesNotExist({TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}));
    EXPECT_FALSE(table->HasDefaultIndex());
    // A unique constraint alone does not give the table a default index; it has to be set. The
    // call closes this proxy, so the result is read through a new one.
    table->SetDefaultIndex(u"$SQL$UNIQUE$INDEX#0");
    EXPECT_EQ(Open(u"k")->DefaultIndex(), u"$SQL$UNIQUE$INDEX#0");
}

}  // namespace
}  // namespace kr
