#pragma once
// The bases of expression nodes.
//
// - TkrSqlExprNode: every scalar or conditional expression node. It knows its static level (how long its
//   value stays the same: never, per row, per generation or context of the execution, or for the node's
//   life), worked out once on the first HasStaticValue. Nodes keep no value from one evaluation to the
//   next: every evaluation computes its value, and the first one works out the node's level.
// - TkrSqlExprNodeList: the base of lists of expression nodes, with a static level of its own.
// - TkrSqlFac: one operand of a multiplicative term. It carries the operator that joins it to the
//   previous factor, an optional unary minus applied to its own value, and its result type once known.
//   Each factor class wraps one kind of operand (a literal, a parameter, a column, ...).
//
// Errors: a unary minus over a non-numeric operand raises "Error in statement: Operator/operand mismatch
// [location] [<factor text>]" when the type is first asked.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlCPContains;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

enum TkrSqlHasStaticValue : uint8_t { hsvUnchecked, hsvNo, hsvRow, hsvGen, hsvContext, hsvYes };
enum TkrSqlMulOp : uint8_t { moMul, moDiv };

// The text in single quotes, every single quote inside doubled.
std::u16string QuoteWideText(std::u16string_view aText);
// The text in upper case under the descriptor's locale (the system default without one).
std::u16string LocaleUpperCase(std::u16string_view aText, const TkrLocaleDescriptor* aDesc);
// Whether a column reference below aNode reads the current row of aTable. A reference inside a query
// nested below aNode counts once it is resolved (an outer reference of a correlated sub-query); the
// nested query's own references are not resolved for the question.
bool krNodeDependsOn(TkrSqlNode& aNode, TkrSqlContext* aContext, const TkrSqlTableProxy& aTable);

class TkrSqlExprNode : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlExprNode, TkrSqlNode)

    explicit TkrSqlExprNode(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    // Works out senHasStaticValue.
    virtual void CheckIfStatic(TkrSqlContext* aContext) = 0;
    virtual bool IsAggregate(bool /*aStrict*/) const { return false; }
    // The CONTAINS predicate inside the expression, nullptr when none.
    virtual TkrSqlCPContains* GetContainsPrimary() { return nullptr; }

    // The level, worked out first when unchecked.
    TkrSqlHasStaticValue HasStaticValue(TkrSqlContext* aContext) {
        if (senHasStaticValue == hsvUnchecked) CheckIfStatic(aContext);
        return senHasStaticValue;
    }
    void ForceCheckIfStatic(TkrSqlContext* aContext) { CheckIfStatic(aContext); }
    // "Operator/operand mismatch " + the token's location + " [" + aText + "]" as a statement error.
    [[noreturn]] void RaiseOperandMismatch(const TTokenRecord* aOperatorToken,
                                           std::u16string_view aText) const;

  protected:
    // The level of a node made of parts: the weakest level of the parts, hsvNo as soon as one is below
    // hsvRow. aNext answers the parts in order and nullptr after the last.
    template <class NextPart>
    static TkrSqlHasStaticValue WeakestLevel(TkrSqlContext* aContext, NextPart aNext) {
        TkrSqlHasStaticValue level = hsvYes;
        while (TkrSqlExprNode* part = aNext()) {
            const TkrSqlHasStaticValue partLevel = part->HasStaticValue(aContext);
            if (partLevel < hsvRow) return hsvNo;
            if (partLevel < level) level = partLevel;
        }
        return level;
    }
    // The same over the parts listed; a missing part (nullptr) ends the list.
    static TkrSqlHasStaticValue WeakestLevelOf(TkrSqlContext* aContext,
                                               std::initializer_list<TkrSqlExprNode*> aParts) {
        auto part = aParts.begin();
        return WeakestLevel(aContext,
                            [&]() -> TkrSqlExprNode* { return part != aParts.end() ? *part++ : nullptr; });
    }

    TkrSqlHasStaticValue senHasStaticValue = hsvUnchecked;
};

class TkrSqlExprNodeList : public TkrSqlNodeList {
    KR_SQL_NODE_CLASS(TkrSqlExprNodeList, TkrSqlNodeList)

    explicit TkrSqlExprNodeList(TkrSqlNode* aOwner) : TkrSqlNodeList(aOwner) {}

    virtual void CheckIfStatic(TkrSqlContext* aContext) = 0;
    TkrSqlHasStaticValue HasStaticValue(TkrSqlContext* aContext);

  protected:
    TkrSqlHasStaticValue senlHasStaticValue = hsvUnchecked;
};

class TkrSqlFac : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlFac, TkrSqlExprNode)

    explicit TkrSqlFac(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}

    TkrSqlMulOp MulOp() const noexcept { return FMulOp; }
    void SetMulOp(TkrSqlMulOp aOp) noexcept { FMulOp = aOp; }
    bool UnaryMinus() const noexcept { return FUnaryMinus; }
    void SetUnaryMinus(bool aValue) noexcept { FUnaryMinus = aValue; }
    const TTokenRecord* MulOpTok() const noexcept { return FMulOpTok; }
    void SetMulOpTok(const TTokenRecord* aToken) noexcept { FMulOpTok = aToken; }

    // --- Operations of the factor kinds -------------------------------------------------------------
    // Date arithmetic of interval literals; other factors are an internal assertion.
    virtual os::DateTime AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget);
    virtual os::DateTime SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget);
    // Works out FType and sets TypeKnown.
    virtual void CheckType(TkrSqlContext* aContext) = 0;
    // Frees the child.
    virtual void Clear() = 0;
    virtual bool IsColumnRefExpr() const { return false; }
    virtual void MatchType(TkrSqlContext* /*aContext*/, TkrFieldType /*aExpectedType*/) {}
    virtual bool Simplify(TkrSqlContext* /*aContext*/) { return false; }
    virtual bool AlterTableRef(std::u16string_view /*aNewTableName*/,
                               std::u16string_view /*aNewColumnName*/) {
        return false;
    }
    virtual bool ContainsOuterReference(TkrSqlContext* /*aContext*/) { return false; }
    virtual const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) = 0;
    virtual std::u16string GetTitle(bool aQualified) const = 0;
    virtual os::Variant GetValue(TkrSqlContext* aContext) = 0;
    // GetValue into aValue; a factor that reads a column reuses aValue's text buffer.
    virtual void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) { aValue = GetValue(aContext); }
    virtual bool HasFieldRef() const { return false; }
    // A plain column: its qualifier and name read in place, valid while the factor lives and is not
    // renamed (AlterTableRef).
    virtual bool IsColumn(std::u16string_view& /*aTableName*/, std::u16string_view& /*aColumnName*/) const {
        return false;
    }
    virtual bool IsCorrelatedSubquery(TkrSqlContext* aContext) = 0;
    virtual bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) = 0;
    virtual bool IsField(TkrSqlContext* /*aContext*/, TkrSqlFieldProxy*& /*aField*/) { return false; }
    virtual bool IsFunction(TkrSqlContext* /*aContext*/, TkrSqlFac*& aFuncFac) {
        aFuncFac = nullptr;
        return false;
    }
    virtual bool IsIndependent() const { return false; }
    virtual bool IsLocalVariable(TkrSqlContext* /*aContext*/, std::u16string& /*aName*/) { return false; }
    virtual bool IsLiteral() const { return false; }
    // Evaluates the factor and answers whether its value is NULL.
    virtual bool IsNull(TkrSqlContext* aContext);
    virtual bool IsNullLiteral() const { return false; }
    virtual bool IsUpperExpr(TkrSqlSimpleExpression*& /*aArgument*/) { return false; }
    virtual bool RefersTo(std::u16string_view aTableName) const = 0;
    virtual bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const = 0;
    virtual bool RefersToContextVars(TkrSqlContext* aContext) = 0;
    virtual bool AllColumnReferencesQualified(std::u16string_view aAliasName) const = 0;
    // Forgets the type worked out for the last binding.
    virtual void Unbind() { TypeKnown = false; }

    // --- Node operations ------------------------------------------------------------------------------
    // Runs CheckType while the type is unknown.
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    void CheckIfStatic(TkrSqlContext*) override { senHasStaticValue = hsvNo; }
    // int32 MulOp, Boolean UnaryMinus (the factor kinds append their child).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " - " with a unary minus, else empty (the factor kinds append their child's text).
    std::u16string ToString() const override;

  protected:
    // Copies MulOp and UnaryMinus (the first step of the kinds' Assign after Clear).
    void AssignFactorBase(const TkrSqlFac& aSource);
    bool SameFactorBase(const TkrSqlFac& aOther) const noexcept {
        return FMulOp == aOther.FMulOp && FUnaryMinus == aOther.FUnaryMinus;
    }
    // The value negated (variant negation) when UnaryMinus is set and it is not NULL or empty.
    os::Variant ApplyUnaryMinus(os::Variant aValue) const;
    // The same in place.
    void ApplyUnaryMinusTo(os::Variant& aValue) const {
        if (FUnaryMinus && !aValue.IsEmptyOrNull()) aValue.UnaryOp(os::opNegate);
    }
    // FType := aType; a unary minus over a non-numeric type is the operand mismatch; TypeKnown := true.
    void SetCheckedType(TkrFieldType aType);

    TkrSqlMulOp FMulOp = moMul;
    bool FUnaryMinus = false;
    bool TypeKnown = false;
    TkrFieldType FType = krtBoolean;
    const TTokenRecord* FMulOpTok = nullptr;
};

}  // namespace kr
