#pragma once
// CASE in its searched form (CASE WHEN condition THEN result ... ELSE result END) and its simple form
// (CASE operand WHEN value THEN result ... END). The simple form compares the operand with each WHEN
// value by SQL equality, so a NULL operand takes no WHEN clause. Results combine their types in the order
// written (krCaseResultType).
#include <memory>
#include <string>

#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/scalar_functions.h"

namespace kr {

// WHEN condition THEN result (the result absent for THEN NULL).
class TkrSqlWhenClause : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlWhenClause, TkrSqlExprNode)

    explicit TkrSqlWhenClause(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}

    std::unique_ptr<TkrSqlCondExp> FWhenExp;
    std::unique_ptr<TkrSqlSimpleExpression> FThenExp;

    void CheckIfStatic(TkrSqlContext* aContext) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The WHEN condition, then the optional result.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

// WHEN value THEN result, of the simple form.
class TkrSqlSimpleWhenClause : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlSimpleWhenClause, TkrSqlExprNode)

    explicit TkrSqlSimpleWhenClause(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}

    std::unique_ptr<TkrSqlSimpleExpression> FWhenExp;
    std::unique_ptr<TkrSqlSimpleExpression> FThenExp;

    void CheckIfStatic(TkrSqlContext* aContext) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

// The clause lists: their items are clauses of the list's kind, and their text joins them by blanks.
template <class Clause>
class TkrSqlClauseList : public TkrSqlExprNodeList {
  public:
    explicit TkrSqlClauseList(TkrSqlNode* aOwner) : TkrSqlExprNodeList(aOwner) {}
    Clause& Item(int32_t aIndex) const { return static_cast<Clause&>(*GetItem(aIndex)); }
    void CheckIfStatic(TkrSqlContext* aContext) override;
    std::u16string ToString() const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
};

class TkrSqlWhenClauseList : public TkrSqlClauseList<TkrSqlWhenClause> {
    KR_SQL_NODE_CLASS(TkrSqlWhenClauseList, TkrSqlExprNodeList)
    using TkrSqlClauseList::TkrSqlClauseList;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
};

class TkrSqlSimpleWhenClauseList : public TkrSqlClauseList<TkrSqlSimpleWhenClause> {
    KR_SQL_NODE_CLASS(TkrSqlSimpleWhenClauseList, TkrSqlExprNodeList)
    using TkrSqlClauseList::TkrSqlClauseList;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
};

class TkrSqlsfCase : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfCase, TkrSqlSimpleFunc)

    explicit TkrSqlsfCase(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}
    ~TkrSqlsfCase() override { Clear(); }

    // Exactly one of the lists is present: the simple one with an operand, the searched one without.
    std::unique_ptr<TkrSqlSimpleExpression> FCaseOperand;
    std::unique_ptr<TkrSqlSimpleWhenClauseList> FSimpleWhenClauseList;
    std::unique_ptr<TkrSqlWhenClauseList> FWhenClauseList;
    std::unique_ptr<TkrSqlSimpleExpression> FElseExp;  // absent for ELSE NULL and without ELSE

    void Clear() override;
    std::u16string GetTitle(bool) const override { return u"CASE"; }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    // The result taken read into aValue.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsAggregate(bool aStrict) const override;
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Optional operand, searched list, simple list and ELSE, each as an optional node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // The present THEN results in clause order, then ELSE.
    std::vector<TkrSqlSimpleExpression*> Results() const;
    // The results that give the type (a NULL literal takes its siblings' type).
    std::vector<TkrSqlSimpleExpression*> TypedResults() const;
    // The WHEN expressions (conditions or values) in clause order.
    std::vector<TkrSqlExprNode*> WhenParts() const;
    bool AnyFactor(const std::function<bool(TkrSqlFac&)>& aTest) const;

    TkrFieldType FType = krtBoolean;
    bool TypeKnown = false;
};

}  // namespace kr
