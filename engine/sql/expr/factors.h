#pragma once
// Factor kinds over a child node. TkrSqlFacLit wraps a literal: it is static for the node's life (an
// interval literal excepted, whose amount may come from a parameter), counts as independent and
// deterministic, and passes type matching and date arithmetic to its literal.
//
// TkrSqlFacColumn wraps a name reference (TkrSqlFieldRef): a column, a local variable or a call of a
// named routine, resolved by the reference.
#include <memory>
#include <string>

#include "engine/sql/expr/literals.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

class TkrSqlFacLit : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacLit, TkrSqlFac)

    explicit TkrSqlFacLit(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacLit() override { Clear(); }

    TkrSqlLiteral* Literal() const noexcept { return FLiteral.get(); }
    // Takes over aLiteral (created under this factor).
    void SetLiteral(std::unique_ptr<TkrSqlLiteral> aLiteral) { FLiteral = std::move(aLiteral); }

    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FLiteral.reset(); }
    os::DateTime AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget) override;
    os::DateTime SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"LIT"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    bool IsAggregate(bool aStrict) const override { return !aStrict; }
    bool IsLiteral() const override { return true; }
    bool IsIndependent() const override { return true; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return true; }
    bool AllColumnReferencesQualified(std::u16string_view) const override { return true; }
    // Whether the literal is the NULL literal (nothing is evaluated).
    bool IsNull(TkrSqlContext*) override { return IsNullLiteral(); }
    bool IsNullLiteral() const override;
    bool RefersTo(std::u16string_view) const override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the literal as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlLiteral& Child() const;

    std::unique_ptr<TkrSqlLiteral> FLiteral;
};

class TkrSqlFacColumn : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacColumn, TkrSqlFac)

    explicit TkrSqlFacColumn(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacColumn() override { Clear(); }

    TkrSqlFieldRef* FieldRef() const noexcept { return FFieldRef.get(); }
    // Takes over aReference (created under this factor).
    void SetFieldRef(std::unique_ptr<TkrSqlFieldRef> aReference) { FFieldRef = std::move(aReference); }

    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FFieldRef.reset(); }
    // The reference's type rules (TkrSqlFieldRef::MatchType).
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    // UPPER(x) with one argument; aArgument is x.
    bool IsUpperExpr(TkrSqlSimpleExpression*& aArgument) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool aQualified) const override;
    // The reference's value (no value cache), negated with a unary minus.
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    bool IsNull(TkrSqlContext* aContext) override;
    bool HasFieldRef() const override { return FFieldRef != nullptr; }
    // The reference's answers (TkrSqlFieldRef::IsAggregate, IsColumnRef).
    bool IsAggregate(bool aStrict) const override {
        return FFieldRef != nullptr && FFieldRef->IsAggregate(aStrict);
    }
    bool IsColumnRefExpr() const override { return FFieldRef != nullptr && FFieldRef->IsColumnRef(); }
    // False for a routine call and under a unary minus.
    bool IsColumn(std::u16string_view& aTableName, std::u16string_view& aColumnName) const override;
    bool AlterTableRef(std::u16string_view aNewTableName, std::u16string_view aNewColumnName) override;
    // False for a routine call and under a unary minus.
    bool IsField(TkrSqlContext* aContext, TkrSqlFieldProxy*& aField) override;
    bool IsLocalVariable(TkrSqlContext* aContext, std::u16string& aName) override;
    bool ContainsOuterReference(TkrSqlContext* aContext) override;
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }
    bool IsIndependent() const override { return false; }
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool AllColumnReferencesQualified(std::u16string_view aAliasName) const override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the reference as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlFieldRef& Reference() const;

    std::unique_ptr<TkrSqlFieldRef> FFieldRef;
};

}  // namespace kr
