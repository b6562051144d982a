// The data-definition base: the ATOMIC-block check, the LIKE item, the column type table with its range
// check, and the text, copy and stream forms of column definitions, constraints and index elements.
#include <gtest/gtest.h>

#include "engine/sql/ddl/ddl_column_types.h"
#include "engine/sql/ddl/ddl_elements.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/parser/token_list.h"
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
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override {
        CheckDDLAllowed();
        return 0;
    }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrTestDdl>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"DDL"; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

class DdlNodesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        krRegisterSqlExpressionNodeClasses();
        krRegisterSqlDdlNodeClasses();
    }
    // The statement that owns the elements of a test.
    test::TkrTestStatement Owner{nullptr};
};

TEST_F(DdlNodesTest, DdlIsRefusedBelowAnAtomicBlockAtAnyDepth) {
    for (bool atomicOuter : {false, true}) {
        TkrSqlBlock block(nullptr);
        block.SetAtomic(atomicOuter);
        auto* inner = static_cast<TkrSqlStatementBlock*>(
            block.AddStatement(std::make_unique<TkrSqlStatementBlock>(&block)));
        auto* ddl = static_cast<TkrTestDdl*>(inner->AddStatement(std::make_unique<TkrTestDdl>(inner)));
        EXPECT_TRUE(ddl->IsDDLStatement());
        EXPECT_TRUE(ddl->IsContextBoundary());
        EXPECT_EQ(ddl->ContextParent(), nullptr);
        const std::u16string message = MessageOf([&] { ddl->CheckDDLAllowed(); });
        EXPECT_EQ(message, atomicOuter ? u"DDL statements not allowed in ATOMIC blocks" : u"(nothing raised)");
    }
}

TEST_F(DdlNodesTest, LikeItemTextCopyAndStream) {
    TkrSqlCloneName item(nullptr);
    item.SetTableNameStr(u"Orders");
    item.FIndex = 2;
    EXPECT_EQ(item.ToString(), u"LIKE Orders");
    item.SetSchemaNameStr(u"Sales");
    EXPECT_EQ(item.ToString(), u"LIKE Sales.Orders");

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
    back.FIndex = 3;
    EXPECT_FALSE(back.Equals(item));
    EXPECT_EQ(MessageOf([&] { item.Assign(TkrSqlColumn(nullptr)); }),
              u"TkrSqlColumn not compatible with TkrSqlCloneName");
}

// Tokens over a text, one per blank-separated word, on line 1 from position 1.
class Tokens {
  public:
    explicit Tokens(std::u16string aText) : fText(std::move(aText)) {
        size_t start = 0;
        while (start < fText.size()) {
            size_t end = fText.find(u' ', start);
            if (end == std::u16string::npos) end = fText.size();
            fList.AddToken(fText.data() + start, fText.data() + end, 1, 1, int32_t(start) + 1,
                           int32_t(end) + 1, 0);
            start = end + 1;
        }
    }
    PTokenRecord operator[](int32_t aIndex) const { return fList.TokenPtr(aIndex); }

  private:
    std::u16string fText;
    TTokenList fList;
};

TEST_F(DdlNodesTest, TypeTable) {
    Tokens t(u"10 2 20 17 0 16 4 5 100");
    struct Case {
        TkrSqlTypeWord Word;
        PTokenRecord First, Second;
        TkrFieldType Type;
        int32_t Size, Decimals;
    } cases[] = {
        {twNumeric, nullptr, nullptr, krtBCD, 16, 0},
        {twNumeric, t[2], t[1], krtFmtBCD, 20, 2},
        {twNumeric, t[3], t[4], krtFmtBCD, 17, 0},
        {twNumeric, t[5], t[6], krtBCD, 16, 4},
        {twNumeric, t[0], t[7], krtFmtBCD, 10, 5},
        {twBCD, t[2], nullptr, krtBCD, 20, 0},
        {twFmtBCD, nullptr, nullptr, krtFmtBCD, 16, 0},
        {twMoney, nullptr, nullptr, krtCurrency, 16, 4},
        {twChar, t[0], nullptr, krtNullString, 10, 1},
        {twVarChar, t[0], nullptr, krtNullString, 10, 0},
        {twVarChar, nullptr, nullptr, krtNullString, 1, 0},
        {twNChar, nullptr, nullptr, krtWideString, 1, 1},
        {twNVarChar, t[0], nullptr, krtWideString, 10, 0},
        {twShortString, t[0], nullptr, krtShortString, 10, 0},
        {twSingleChar, nullptr, nullptr, krtChar, 1, 1},
        {twNSingleChar, nullptr, nullptr, krtWideChar, 1, 1},
        {twBlob, t[8], nullptr, krtBlob, 0, 0},
        {twByteArray, t[0], nullptr, krtByteArray, 10, 0},
        {twFloat, t[1], nullptr, krtSingle, 0, 2},
        {twText, nullptr, nullptr, krtBlobMemo, 0, 0},
        {twNText, nullptr, nullptr, krtBlobWideMemo, 0, 0},
        {twInt, nullptr, nullptr, krtInt32, 0, 0},
        {twLargeInt, nullptr, nullptr, krtInt64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.Word));
        const TkrSqlColumnType type = krSqlColumnType(c.Word, c.First, c.Second);
        EXPECT_EQ(type.DataType, c.Type);
        EXPECT_EQ(type.Size, c.Size);
        EXPECT_EQ(type.Decimals, c.Decimals);
    }
    const TkrSqlColumnType autoInc = krSqlColumnType(twAutoInc, t[8], t[7]);
    EXPECT_EQ(autoInc.DataType, krtAutoInc);
    EXPECT_EQ(autoInc.IncStart, 100);
    EXPECT_EQ(autoInc.IncStep, 5);
    const TkrSqlColumnType plain = krSqlColumnType(twAutoInc, nullptr, nullptr);
    EXPECT_EQ(plain.IncStart, 1);
    EXPECT_EQ(plain.IncStep, 1);
}

TEST_F(DdlNodesTest, NumbersBeyondThirtyOneBitsAreRefusedWithTheirPosition) {
    Tokens t(u"CHAR ( 4294967297 ) 2147483647 2147483648");
    EXPECT_EQ(MessageOf([&] { krSqlColumnType(twChar, t[2], nullptr); }), u"Value out of range at line 1, pos 8");
    EXPECT_EQ(krSqlCheckedInt(t[4]), 2147483647);
    EXPECT_EQ(MessageOf([&] { krSqlColumnType(twNumeric, t[4], t[5]); }),
              u"Value out of range at line 1, pos 32");
}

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
    EXPECT_EQ(e.ToString(), u" id AUTOINC(100, 5) DEFAULT NULL  NOT NULL PRIMARY KEY");

    auto streamed = StreamedCopy(e, &Owner);
    auto& back = static_cast<TkrSqlTableElement&>(*streamed);
    EXPECT_TRUE(back.Equals(e));
    EXPECT_EQ(back.FIncStart, 100);
    EXPECT_EQ(back.FIncStep, 5);
    EXPECT_EQ(back.FDefaultType, dtDate);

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
    EXPECT_EQ(refCopy.ToString(), u" parent INT DEFAULT NULL  FOREIGN KEY REFERENCES t ON UPDATE RESTRICT ON DELETE RESTRICT");
    refCopy.FDeleteAction = raCascade;
    EXPECT_FALSE(refCopy.Equals(ref));
}

TEST_F(DdlNodesTest, UnknownCollationAndCharacterSetAreRefusedWhenFirstAsked) {
    TkrSqlTableElement e(&Owner);
    e.FCol = Col(u"name", &e);
    e.FDataType = krtNullString;
    e.FCollationName.Set(u"NoSuchCollation");
    EXPECT_EQ(MessageOf([&] { e.GetLocale(); }), u"Invalid collation name:NoSuchCollation");
    e.FCollationName.Set(u"");
    e.FCharacterSet.Set(u"NoSuchSet");
    EXPECT_EQ(MessageOf([&] { e.GetCodepage(); }), u"Invalid character set:NoSuchSet");

    TkrSqlIndexElement i(&Owner);
    i.FCol = Col(u"name", &i);
    i.FCollationName.Set(u"NoSuchCollation");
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
    EXPECT_EQ(fk.ToString(), u"FOREIGN KEY ( a,  b)  REFERENCES other");

    auto streamed = StreamedCopy(fk, &Owner);
    auto& back = static_cast<TkrSqlTableConstraint&>(*streamed);
    EXPECT_TRUE(back.Equals(fk));
    EXPECT_EQ(back.FName.Get(), u"fk_a");
    EXPECT_EQ(back.FDeleteAction, raSetNull);
    EXPECT_EQ(back.FUpdateAction, raRestrict);

    // A version-1 stream ends after the referenced table: no referenced columns, and the key restricts.
    os::BytesStream v1;
    TkrSqlPSMWriter writer(v1);
    writer.WriteByte(krNodeFrameMarker);
    writer.WriteInt(1);
    writer.WritePString(u"TkrSqlTableConstraint");
    writer.WriteNodeOpt(nullptr);
    writer.WriteLString(u"fk_old");
    writer.WriteInt(1);
    writer.WriteNode(*Col(u"a", &Owner));
    writer.WriteBool(false);
    writer.WriteBool(false);
    writer.WriteLString(u"other");
    v1.SetPosition(0);
    TkrSqlPSMReader reader(v1);
    auto old = reader.ReadNodeAs<TkrSqlTableConstraint>(&Owner);
    EXPECT_EQ(old->Kind(), ckForeignKey);
    EXPECT_EQ(old->ColumnCount(), 1);
    EXPECT_EQ(old->ForeignColumnCount(), 0);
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
    EXPECT_EQ(e.ToString(), u" name DESC NULLS ONLY");
    auto streamed = StreamedCopy(e, &Owner);
    auto& back = static_cast<TkrSqlIndexElement&>(*streamed);
    EXPECT_TRUE(back.Equals(e));
    EXPECT_EQ(back.FNullBehaviour, nbFilterNonNull);
    back.FNullBehaviour = nbTop;
    EXPECT_EQ(back.ToString(), u" name DESC NULLS AT TOP");
}

}  // namespace
}  // namespace kr
