// The data-definition base: the ATOMIC-block check, the LIKE item, and the text, copy and stream forms
// of column definitions, constraints and index elements.
#include "engine/sql/ddl/ddl_nodes.h"

#include <gtest/gtest.h>

#include "engine/sql/ddl/ddl_elements.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using test::MessageOf;
using test::StreamedCopy;

// A DDL statement that does nothing but run the shared check.
class TkrTestDdl : public TkrSqlCREATE {
    KR_SQL_NODE_CLASS(TkrTestDdl, TkrSqlCREATE)
    using TkrSqlCREATE::TkrSqlCREATE;
    void Bind(bool, TkrSqlContext*) override {}
    // Returns 0 once the check passes; a refusal leaves as an exception and no code is returned.
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override {
        CheckDDLAllowed();
        return 0;
    }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}
    // Checks only the class, because the node has no state of its own to copy.
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrTestDdl>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"DDL"; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

class DdlNodesTest : public ::testing::Test {
  protected:
    // Runs once before the first test. A stream carries the class name of a node, so the classes
    // have to be registered before any test reads a node back.
    static void SetUpTestSuite() {
        krRegisterSqlExpressionNodeClasses();
        krRegisterSqlDdlNodeClasses();
    }
    // The statement that owns the elements of a test.
    test::TkrTestStatement Owner{nullptr};
};

TEST_F(DdlNodesTest, DdlIsRefusedBelowAnAtomicBlockAtAnyDepth) {
    // The same tree is built twice and only the outer block's flag differs. The statement sits two
    // levels down, below an inner block whose flag is never set, so the refusal can come only from
    // the walk reaching the outer block.
    for (bool atomicOuter : {false, true}) {
        TkrSqlBlock block(nullptr);
        block.SetAtomic(atomicOuter);
        auto* inner = static_cast<TkrSqlStatementBlock*>(
            block.AddStatement(std::make_unique<TkrSqlStatementBlock>(&block)));
        auto* ddl = static_cast<TkrTestDdl*>(inner->AddStatement(std::make_unique<TkrTestDdl>(inner)));
        EXPECT_TRUE(ddl->IsDDLStatement());
        EXPECT_TRUE(ddl->IsContextBoundary());
        // The statement has a parent, the inner block, but as a context boundary it answers no
        // context parent.
        EXPECT_EQ(ddl->ContextParent(), nullptr);
        const std::u16string message = MessageOf([&] { ddl->CheckDDLAllowed(); });
        EXPECT_EQ(message,
                  atomicOuter ? u"DDL statements not allowed in ATOMIC blocks" : u"(nothing raised)");
    }
}

TEST_F(DdlNodesTest, LikeItemTextCopyAndStream) {
    TkrSqlCloneName item(nullptr);
    item.SetTableNameStr(u"Orders");
    item.FIndex = 2;
    EXPECT_EQ(item.ToString(), u"LIKE Orders");
    item.SetSchemaNameStr(u"Sales");
    EXPECT_EQ(item.ToString(), u"LIKE Sales.Orders");

    // A clone goes through memory and the streamed copy through the writer and reader, so both
    // paths have to keep all three fields.
    auto copy = item.Clone(nullptr);
    EXPECT_TRUE(copy->Equals(item));
    auto streamed = StreamedCopy(item, nullptr);
    ASSERT_TRUE(streamed->Is<TkrSqlCloneName>());
    auto& back = static_cast<TkrSqlCloneName&>(*streamed);
    EXPECT_EQ(back.SchemaNameStr(), u"Sales");
    EXPECT_EQ(back.TableNameStr(), u"Orders");
    EXPECT_EQ(back.FIndex, 2);

    back.SetTableNameStr(u"ORDERS");  // names compare without regard to case
    EXPECT_TRUE(back.Equals(item));
    // The names still match at this point, so the position alone makes the two items differ.
    back.FIndex = 3;
    EXPECT_FALSE(back.Equals(item));
    // The class check throws before any field is written, so a wrong source leaves the item as it
    // was.
    EXPECT_EQ(MessageOf([&] { item.Assign(TkrSqlColumn(nullptr)); }),
              u"TkrSqlColumn not compatible with TkrSqlCloneName");
}

// Makes a column node with only its name set. The parent is passed for the tree link; the caller
// still has to hand the returned pointer to the element that owns it.
std::unique_ptr<TkrSqlColumn> Col(std::u16string_view aName, TkrSqlNode* aParent) {
    auto col = std::make_unique<TkrSqlColumn>(aParent);
    col->SetColumnNameStr(aName);
    return col;
}

TEST_F(DdlNodesTest, ColumnDefinitionTextCopyAndStream) {
    TkrSqlTableElement e(&Owner);
    e.FCol = Col(u"id", &e);
    e.FDataType = krtAutoInc;
    e.FIncStart = 100;
    e.FIncStep = 5;
    e.FPrimaryKey = true;
    e.FRequired = true;
    e.FDefaultType = dtDate;
    // Blanks count in this comparison, the leading one and the double one after NULL included. The
    // text reads DEFAULT NULL although the default type is dtDate, which is why the type is
    // compared on its own after streaming.
    EXPECT_EQ(e.ToString(), u" id AUTOINC(100, 5) DEFAULT NULL  NOT NULL PRIMARY KEY");

    auto streamed = StreamedCopy(e, &Owner);
    auto& back = static_cast<TkrSqlTableElement&>(*streamed);
    EXPECT_TRUE(back.Equals(e));
    EXPECT_EQ(back.FIncStart, 100);
    EXPECT_EQ(back.FIncStep, 5);
    EXPECT_EQ(back.FDefaultType, dtDate);

    // Neither a data type nor an action is set here, so the text further down shows what a new
    // element starts with: INT, and RESTRICT for both actions.
    TkrSqlTableElement ref(&Owner);
    ref.FCol = Col(u"parent", &ref);
    ref.FForeignKey = true;
    ref.FForeignKeyTable.Set(u"t");
    ref.FForeignConstraintName.Set(u"fk_parent");
    auto copy = ref.Clone(&Owner);
    auto& refCopy = static_cast<TkrSqlTableElement&>(*copy);
    EXPECT_EQ(refCopy.FUpdateAction, raRestrict);  // REFERENCES without ON clauses restricts
    EXPECT_EQ(refCopy.FDeleteAction, raRestrict);
    EXPECT_EQ(refCopy.FForeignConstraintName.Get(), u"fk_parent");
    // The constraint name does not appear in the text, so it is compared separately.
    EXPECT_EQ(refCopy.ToString(),
              u" parent INT DEFAULT NULL  FOREIGN KEY REFERENCES t ON UPDATE RESTRICT ON DELETE RESTRICT");
    // One changed action is enough to make two otherwise equal definitions differ.
    refCopy.FDeleteAction = raCascade;
    EXPECT_FALSE(refCopy.Equals(ref));
}

TEST_F(DdlNodesTest, UnknownCollationAndCharacterSetAreRefusedWhenFirstAsked) {
    TkrSqlTableElement e(&Owner);
    e.FCol = Col(u"name", &e);
    e.FDataType = krtNullString;
    e.FCollationName.Set(u"NoSuchCollation");
    // Setting an unknown name raises nothing; the lookup happens when the locale is asked for.
    EXPECT_EQ(MessageOf([&] { e.GetLocale(); }), u"Invalid collation name:NoSuchCollation");
    // Cleared so that the bad character set is the only wrong name left when the code page is
    // asked for.
    e.FCollationName.Set(u"");
    e.FCharacterSet.Set(u"NoSuchSet");
    EXPECT_EQ(MessageOf([&] { e.GetCodepage(); }), u"Invalid character set:NoSuchSet");

    TkrSqlIndexElement i(&Owner);
    i.FCol = Col(u"name", &i);
    i.FCollationName.Set(u"NoSuchCollation");
    // An index element words its refusal differently from a column definition, so the two messages
    // are not interchangeable.
    EXPECT_EQ(MessageOf([&] { i.GetLocale(); }), u"Unknown collation:NoSuchCollation");
}

TEST_F(DdlNodesTest, TableConstraintKindsTextAndStreamVersions) {
    TkrSqlTableConstraint fk(&Owner);
    fk.FName.Set(u"fk_a");
    fk.AddColumn(Col(u"a", &fk));
    fk.AddColumn(Col(u"b", &fk));
    fk.FForeignKeyTable.Set(u"other");
    fk.AddForeignColumn(Col(u"x", &fk));
    fk.FDeleteAction = raSetNull;
    EXPECT_EQ(fk.Kind(), ckForeignKey);
    // The text leaves out the constraint name, the referenced column x and the SET NULL action.
    // Two different keys can therefore print alike, and the checks below rely on Equals and the
    // fields.
    EXPECT_EQ(fk.ToString(), u"FOREIGN KEY ( a,  b)  REFERENCES other");

    auto streamed = StreamedCopy(fk, &Owner);
    auto& back = static_cast<TkrSqlTableConstraint&>(*streamed);
    EXPECT_TRUE(back.Equals(fk));
    EXPECT_EQ(back.FName.Get(), u"fk_a");
    EXPECT_EQ(back.FDeleteAction, raSetNull);
    EXPECT_EQ(back.FUpdateAction, raRestrict);

    // A version-1 stream ends after the referenced table: no referenced columns, and the key restricts.
    os::BytesStream v1;
    // The old form is written by hand because the current writer would add the later fields.
    // Marker, version and class name come first, then the body in the order the reader expects.
    TkrSqlPSMWriter writer(v1);
    writer.WriteByte(krNodeFrameMarker);
    writer.WriteInt(1);
    writer.WritePString(u"TkrSqlTableConstraint");
    writer.WriteNodeOpt(nullptr);
    writer.WriteLString(u"fk_old");
    // The column count, which must match the number of column nodes that follow.
    writer.WriteInt(1);
    writer.WriteNode(*Col(u"a", &Owner));
    // With both flags false and a referenced table named, the constraint reads back as a foreign
    // key.
    writer.WriteBool(false);
    writer.WriteBool(false);
    writer.WriteLString(u"other");
    // Writing left the position at the end; the reader has to start at the marker.
    v1.SetPosition(0);
    TkrSqlPSMReader reader(v1);
    auto old = reader.ReadNodeAs<TkrSqlTableConstraint>(&Owner);
    EXPECT_EQ(old->Kind(), ckForeignKey);
    EXPECT_EQ(old->ColumnCount(), 1);
    EXPECT_EQ(old->ForeignColumnCount(), 0);
    // The stream holds no actions, so these values come from the node and not from the data.
    EXPECT_EQ(old->FUpdateAction, raRestrict);
    EXPECT_EQ(old->FDeleteAction, raRestrict);

    TkrSqlTableConstraint pk(&Owner);
    pk.FPrimaryKey = true;
    pk.AddColumn(Col(u"id", &pk));
    EXPECT_EQ(pk.Kind(), ckPrimaryKey);
    EXPECT_EQ(pk.ToString(), u"PRIMARY KEY ( id) ");
    EXPECT_FALSE(pk.Equals(fk));
}

TEST_F(DdlNodesTest, IndexElementTextCopyAndStream) {
    TkrSqlIndexElement e(&Owner);
    e.FCol = Col(u"name", &e);
    e.FDescending = true;
    e.FIgnoreCase = true;
    e.FNullBehaviour = nbFilterNonNull;
    // Ignoring case leaves no trace in the text, so only the comparison of the streamed copy could
    // show its loss.
    EXPECT_EQ(e.ToString(), u" name DESC NULLS ONLY");
    auto streamed = StreamedCopy(e, &Owner);
    auto& back = static_cast<TkrSqlIndexElement&>(*streamed);
    EXPECT_TRUE(back.Equals(e));
    EXPECT_EQ(back.FNullBehaviour, nbFilterNonNull);
    // Set on the copy after the equality check, which would fail otherwise.
    back.FNullBehaviour = nbTop;
    EXPECT_EQ(back.ToString(), u" name DESC NULLS AT TOP");
}

}  // namespace
}  // namespace kr
