#pragma once
// Value expressions: a TkrSqlSimpleExpression is a list of TkrSqlTerm joined by +, - or || (concatenation);
// a term is a list of factors joined by * or /. Types are checked once per binding (the first GetType)
// and fix the result type; evaluation goes left to right and a NULL operand ends it with NULL.
//
// - Two integers divide as integers truncating toward zero (7 / 2 is 3, -7 / 2 is -3); a divisor of 0
//   raises "Division by 0." + CR + "Operand source: <divisor text>".
// - A date, time or timestamp plus or minus an interval moves it by the interval; two of them subtracted
//   give their difference in days (typed Double); a date plus a number is a type mismatch.
// - || joins texts, or the bytes of BLOB values (a text side contributes its ANSI bytes).
// - Type errors: "Error in statement: Operator/operand mismatch <location> [<expression>]"; texts of
//   incompatible locales: "Incompatible locale information in concatenation", "Incompatible locales in
//   expression:%s".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/expr_node.h"
#include "engine/sql/expr/owned_children.h"

namespace kr {

class TkrSqlFieldRef;

enum TkrSqlAddOp : uint8_t { aoPlus, aoMinus, aoConcat };

class TkrSqlTerm : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlTerm, TkrSqlExprNode)

    explicit TkrSqlTerm(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}
    ~TkrSqlTerm() override;

    TkrSqlAddOp AddOp() const noexcept { return FAddOp; }
    void SetAddOp(TkrSqlAddOp aOp) noexcept { FAddOp = aOp; }
    const TTokenRecord* AddOpTok() const noexcept { return FAddOpTok; }
    void SetAddOpTok(const TTokenRecord* aToken) noexcept { FAddOpTok = aToken; }
    // Appends a factor (created under this term) and answers it.
    TkrSqlFac* AddFactor(std::unique_ptr<TkrSqlFac> aFactor);
    int32_t FactorCount() const noexcept { return static_cast<int32_t>(FactorList.size()); }
    TkrSqlFac* Factor(int32_t aIndex) const { return FactorList.at(static_cast<size_t>(aIndex)).get(); }

    // A lone factor answers itself, without a copy on the way.
    os::Variant GetValue(TkrSqlContext* aContext) {
        if (PassesFactorOn(aContext)) return FactorList[0]->GetValue(aContext);
        os::Variant value;
        CombineInto(aContext, value);
        return value;
    }
    // GetValue into aValue: a lone factor reads into it (a column reuses its text buffer), several
    // combine there.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
        if (PassesFactorOn(aContext))
            FactorList[0]->GetValueInto(aContext, aValue);
        else
            CombineInto(aContext, aValue);
    }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    // The single factor's; none with several factors.
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    std::u16string GetTitle(bool aQualified) const;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    // A single factor that is an aggregate.
    bool IsAggregate(bool aStrict) const override;
    // The single factor's CONTAINS predicate; one among several factors is the OR refusal.
    TkrSqlCPContains* GetContainsPrimary() override;
    void MatchFactorTypes(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    // Each factor's simplification in order until one changes something.
    bool SimplifyFactors(TkrSqlContext* aContext);
    void Unbind();

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 AddOp, int32 factor count, the factors as nodes.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // A single factor (its level worked out on the first evaluation, as every evaluation does).
    bool PassesFactorOn(TkrSqlContext* aContext) {
        if (FactorList.size() != 1) return false;
        HasStaticValue(aContext);
        return true;
    }
    // The factors' values combined into aValue (the first factor read there, the others one by one into
    // an operand of their own).
    void CombineInto(TkrSqlContext* aContext, os::Variant& aValue);
    void CheckFactorTypes(TkrSqlContext* aContext);

    bool TypeKnown = false;
    TkrFieldType FType = krtBoolean;
    TkrSqlAddOp FAddOp = aoPlus;
    const TTokenRecord* FAddOpTok = nullptr;
    TkrOwnedChildren<TkrSqlFac> FactorList;
};

class TkrSqlSimpleExpression : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlSimpleExpression, TkrSqlExprNode)

    explicit TkrSqlSimpleExpression(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}
    ~TkrSqlSimpleExpression() override;

    // Appends a term (created under this expression) and answers it.
    TkrSqlTerm* AddTerm(std::unique_ptr<TkrSqlTerm> aTerm);
    int32_t TermCount() const noexcept { return static_cast<int32_t>(TermList.size()); }
    TkrSqlTerm* Term(int32_t aIndex) const { return TermList.at(static_cast<size_t>(aIndex)).get(); }
    void SetLocation(const TTokenRecord* aToken) noexcept { FLocation = aToken; }

    // A lone term answers itself, without a copy on the way.
    os::Variant GetValue(TkrSqlContext* aContext) {
        if (PassesTermOn(aContext)) return TermList[0]->GetValue(aContext);
        os::Variant value;
        CombineInto(aContext, value);
        return value;
    }
    // GetValue into aValue: a lone term reads into it (a column reuses its text buffer), several
    // combine there.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
        if (PassesTermOn(aContext))
            TermList[0]->GetValueInto(aContext, aValue);
        else
            CombineInto(aContext, aValue);
    }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    // The single factor's title, else "EXPR".
    std::u16string GetTitle(bool aQualified) const;
    bool IsBoolean(TkrSqlContext* aContext);
    bool IsBLOBExpression(TkrSqlContext* aContext);
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    // Runs the type check.
    void Validate(TkrSqlContext* aContext) { GetType(aContext); }
    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsAggregate(bool aStrict) const override;
    bool IsPureAggregateExpression() const { return IsAggregate(true); }
    // The single term's CONTAINS predicate; one among several terms is the OR refusal.
    TkrSqlCPContains* GetContainsPrimary() override;

    // The single factor of the single term, nullptr otherwise.
    TkrSqlFac* SingleFactor() const;
    bool IsLiteral() const;
    bool IsNullLiteral() const;
    bool IsParameter() const;
    // The names are read in place (TkrSqlFac::IsColumn).
    bool IsColumn(std::u16string_view& aTableName, std::u16string_view& aColumnName) const;
    bool IsField(TkrSqlContext* aContext, TkrSqlFieldProxy*& aField) const;
    bool IsFunction(TkrSqlContext* aContext, TkrSqlFac*& aFuncFac) const;
    bool IsLocalVariable(TkrSqlContext* aContext, std::u16string& aName) const;
    bool AlterTableRef(std::u16string_view aNewTableName, std::u16string_view aNewColumnName) const;
    // Any factor of any term.
    bool HasFieldRef() const;
    bool RefersTo(std::u16string_view aTableName) const;
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    bool RefersToContextVars(TkrSqlContext* aContext) const;
    // Whether a column of the expression reads the current row of aTable (krNodeDependsOn).
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
        return krNodeDependsOn(*this, aContext, aTable);
    }
    // The column reference the expression consists of (one term of one column factor, no unary minus),
    // nullptr otherwise.
    TkrSqlFieldRef* PlainReference() const;
    bool IsCorrelatedSubquery(TkrSqlContext* aContext) const;
    bool ContainsOuterReference(TkrSqlContext* aContext) const;
    bool IsColumnRefExpr() const;
    // Every factor of every term.
    bool IsIndependent() const;
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) const;
    bool AllColumnReferencesQualified(std::u16string_view aAliasName) const;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 term count, the terms as nodes.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // A single term (its level worked out on the first evaluation, as every evaluation does).
    bool PassesTermOn(TkrSqlContext* aContext) {
        if (TermList.size() != 1) return false;
        HasStaticValue(aContext);
        return true;
    }
    // The terms' values combined into aValue, as the factors of a term are.
    void CombineInto(TkrSqlContext* aContext, os::Variant& aValue);
    void CheckOperandTypes(TkrSqlContext* aContext);
    template <class Pred>
    bool AnyFactor(Pred aPred) const;

    bool TypeKnown = false;
    TkrFieldType FType = krtBoolean;
    const TTokenRecord* FLocation = nullptr;
    TkrOwnedChildren<TkrSqlTerm> TermList;
};

// An ordered list of value expressions (IN lists, row values).
class TkrSqlSimpleExpressionList : public TkrSqlExprNodeList {
    KR_SQL_NODE_CLASS(TkrSqlSimpleExpressionList, TkrSqlExprNodeList)

    explicit TkrSqlSimpleExpressionList(TkrSqlNode* aOwner) : TkrSqlExprNodeList(aOwner) {}

    TkrSqlSimpleExpression* GetExpression(int32_t aIndex) const;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    // Every item is static for the node's life or a parameter.
    bool HasJustStaticsAndParms(TkrSqlContext* aContext);
    // Whether a non-NULL item equals aValue (items trimmed of characters up to blank at both ends when
    // aTrim).
    bool HoldsValue(TkrSqlContext* aContext, const os::Variant& aValue, bool aTrim);
    void MatchItemTypes(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    bool SimplifyItems(TkrSqlContext* aContext);
    // Any item.
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
        return krNodeDependsOn(*this, aContext, aTable);
    }
    void Unbind();
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
};

}  // namespace kr
