#pragma once
// The sub-query forms of expressions: the scalar sub-query factor, the ALL/ANY clause of a comparison,
// x [NOT] IN (query), EXISTS, UNIQUE and MATCH.
//
// Each form holds its query as a node and asks it only through the checks a query answers for the
// expressions around it (IkrSqlSubQueryChecks, implemented by the query nodes); a held node without
// them is an internal assertion. NULL is decided before the query is asked: a NULL left value makes a
// quantified comparison UNKNOWN and IN UNKNOWN without running the query, and MATCH TRUE. EXISTS, UNIQUE
// and MATCH answer TRUE or FALSE, never UNKNOWN.
//
// Errors: "Error in IN clause: Single-column query expected" (IN with a query of more or fewer than one
// column, also when a key relation is asked for); "Error in statement: Single-column sub-query
// expected" (MATCH); the query's own errors pass through unchanged.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/expr/predicates.h"

namespace kr {

enum TkrSqlMatchOption : uint8_t { moUnspec, moPartial, moFull };

// What a query answers for the sub-query forms.
class IkrSqlSubQueryChecks {
  public:
    virtual ~IkrSqlSubQueryChecks() = default;

    // The type of the first selected column.
    virtual TkrFieldType SubQueryType(TkrSqlContext* aContext) = 0;
    // The size, decimals and locale of the first selected column.
    virtual void SubQueryColumn(TkrSqlContext* aContext, int32_t& aSize, int32_t& aDecimals,
                                const TkrLocaleDescriptor*& aLocale) = 0;
    // The number of selected columns.
    virtual int32_t SubQueryColumnCount(TkrSqlContext* aContext) = 0;
    // Matches the selected column to aExpectedType (several columns refused unless aAllowMultiple).
    virtual void MatchSubQueryType(TkrSqlContext* aContext, TkrFieldType aExpectedType,
                                   bool aAllowMultiple) = 0;
    // The value of a scalar sub-query: NULL without a row; more rows or columns are the query's errors.
    virtual os::Variant ScalarValue(TkrSqlContext* aContext) = 0;
    // EXISTS: whether the result has a row.
    virtual bool CheckNonEmpty(TkrSqlContext* aContext) = 0;
    // IN: whether the single column holds aValue (not NULL), aPadSpace asking for trimmed comparison.
    virtual bool CheckForValue(TkrSqlContext* aContext, const os::Variant& aValue, bool aPadSpace) = 0;
    // aValue aOp ALL / ANY (the query), aValue not NULL.
    virtual TkrSqlTriStateBool CheckAllValues(TkrSqlContext* aContext, TkrSqlRelOp aOp,
                                              const os::Variant& aValue) = 0;
    virtual TkrSqlTriStateBool CheckAnyValue(TkrSqlContext* aContext, TkrSqlRelOp aOp,
                                             const os::Variant& aValue) = 0;
    // UNIQUE: whether no two result rows are equal.
    virtual bool CheckNoDups(TkrSqlContext* aContext) = 0;
    // MATCH over a value that is not NULL: whether the result holds it (with aUnique: exactly once).
    virtual bool MatchValue(TkrSqlContext* aContext, const os::Variant& aValue, bool aUnique,
                            TkrSqlMatchOption aOption) = 0;
    // Whether the query refers to rows of an outer query.
    virtual bool IsDependent() const = 0;
    virtual bool SubQueryRefersTo(std::u16string_view aTableName) const = 0;
    virtual bool SimplifySubQuery(TkrSqlContext* aContext) = 0;
    virtual void UnbindSubQuery() = 0;
};

// The checks of a held query node (an internal assertion when it has none).
IkrSqlSubQueryChecks& SubQueryChecks(TkrSqlNode* aQuery);

// A scalar sub-query as a factor of a value expression. Never static, so no value is kept for it.
class TkrSqlFacSub : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacSub, TkrSqlFac)

    explicit TkrSqlFacSub(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacSub() override { Clear(); }

    TkrSqlNode* SubQuery() const noexcept { return FSubQuery.get(); }
    void SetSubQuery(std::unique_ptr<TkrSqlNode> aQuery) { FSubQuery = std::move(aQuery); }

    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FSubQuery.reset(); }
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    bool Simplify(TkrSqlContext* aContext) override;
    // Those of the query's first selected column.
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"SUB"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool IsCorrelatedSubquery(TkrSqlContext* aContext) override;
    bool IsDeterministic(TkrSqlContext*, bool) override { return false; }
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view) const override {
        return RefersTo(aTableName);
    }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }
    bool AllColumnReferencesQualified(std::u16string_view) const override { return false; }
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the query as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlNode> FSubQuery;
};

// The right side of x <op> ALL | ANY | SOME (query).
class TkrSqlAllOrAnyClause : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlAllOrAnyClause, TkrSqlNode)

    explicit TkrSqlAllOrAnyClause(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    bool FAll = false;
    TkrSqlNode* SubQuery() const noexcept { return FSubQuery.get(); }
    void SetSubQuery(std::unique_ptr<TkrSqlNode> aQuery) { FSubQuery = std::move(aQuery); }

    // The query checked against the left operand's type (several columns allowed at this point).
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    // aValue (not NULL) aOp ALL or ANY of the query's values.
    TkrSqlTriStateBool Compare(TkrSqlContext* aContext, TkrSqlRelOp aOp, const os::Variant& aValue);
    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    bool RefersTo(std::u16string_view aTableName) const;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean all, then the query as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " ALL (" or " ANY (", the query's text, ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlNode> FSubQuery;
};

// The query of x [NOT] IN (query).
class TkrSqlInSub : public TkrSqlIn {
    KR_SQL_NODE_CLASS(TkrSqlInSub, TkrSqlIn)

    explicit TkrSqlInSub(TkrSqlNode* aParent) : TkrSqlIn(aParent) {}

    // While set (by a row range that reads rows through the query's values) every test is TRUE.
    bool FAlwaysTrue = false;
    TkrSqlNode* SubQuery() const noexcept { return FSubQuery.get(); }
    void SetSubQuery(std::unique_ptr<TkrSqlNode> aQuery) { FSubQuery = std::move(aQuery); }

    void CheckIfStatic(TkrSqlContext*) override { senHasStaticValue = hsvNo; }
    TkrFieldType GetElementType(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    // The query's membership test, NOT applied; never UNKNOWN.
    TkrSqlTriStateBool AsBoolean(TkrSqlContext* aContext, const os::Variant& aTestValue,
                                 const TkrLocaleDescriptor* aLocale, bool aPadSpace) override;
    // The query itself, when it is not negated and refers to no outer rows.
    TkrSqlNode* RelationArgument(TkrSqlContext* aContext) override;
    bool SimplifyClause(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean negated, then the query as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    void CheckSingleColumn(TkrSqlContext* aContext);

    std::unique_ptr<TkrSqlNode> FSubQuery;
};

// EXISTS (query) and UNIQUE (query): the one query of the predicate.
class TkrSqlCPSubQuery : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPSubQuery, TkrSqlCP)

    explicit TkrSqlCPSubQuery(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}

    TkrSqlNode* SubQuery() const noexcept { return FSubQuery.get(); }
    void SetSubQuery(std::unique_ptr<TkrSqlNode> aQuery) { FSubQuery = std::move(aQuery); }

    bool RequiresTableScan(TkrSqlContext*) override { return SubQueryChecks(FSubQuery.get()).IsDependent(); }
    bool Simplify(TkrSqlContext* aContext) override {
        return SubQueryChecks(FSubQuery.get()).SimplifySubQuery(aContext);
    }
    void Unbind() override { SubQueryChecks(FSubQuery.get()).UnbindSubQuery(); }
    bool RefersTo(std::u16string_view aTableName) const override {
        return SubQueryChecks(FSubQuery.get()).SubQueryRefersTo(aTableName);
    }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The query as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // aKeyword, " (", the query's text, ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  protected:
    virtual std::u16string_view Keyword() const = 0;

    std::unique_ptr<TkrSqlNode> FSubQuery;
};

class TkrSqlCPExists : public TkrSqlCPSubQuery {
    KR_SQL_NODE_CLASS(TkrSqlCPExists, TkrSqlCPSubQuery)

    explicit TkrSqlCPExists(TkrSqlNode* aParent) : TkrSqlCPSubQuery(aParent) {}

    std::u16string GetTitle(bool) const override { return u"EXISTS"; }
    // TRUE or FALSE, never UNKNOWN.
    os::Variant GetValue(TkrSqlContext* aContext) override;

  protected:
    std::u16string_view Keyword() const override { return u" EXISTS"; }
};

class TkrSqlCPUnique : public TkrSqlCPSubQuery {
    KR_SQL_NODE_CLASS(TkrSqlCPUnique, TkrSqlCPSubQuery)

    explicit TkrSqlCPUnique(TkrSqlNode* aParent) : TkrSqlCPSubQuery(aParent) {}

    std::u16string GetTitle(bool) const override { return u"UNIQUE"; }
    bool RequiresTableScan(TkrSqlContext*) override { return true; }
    // TRUE when no two result rows are equal, else FALSE.
    os::Variant GetValue(TkrSqlContext* aContext) override;

  protected:
    std::u16string_view Keyword() const override { return u" UNIQUE"; }
};

// x MATCH [UNIQUE] [PARTIAL | FULL] (query).
class TkrSqlCPMatch : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPMatch, TkrSqlCP)

    explicit TkrSqlCPMatch(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}

    TkrSqlMatchOption FOption = moUnspec;
    bool FUnique = false;
    TkrSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp.get(); }
    TkrSqlNode* SubQuery() const noexcept { return FSubQuery.get(); }
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue, std::unique_ptr<TkrSqlNode> aQuery);

    // The query matched to the value's type, one column only.
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"MATCH"; }
    // TRUE for a NULL value; else whether the query holds it (with UNIQUE: exactly once).
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 option, Boolean unique, optional node value, optional node query.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlNode> FSubQuery;
};

}  // namespace kr
