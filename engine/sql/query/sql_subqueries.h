#pragma once
// The forms through which an expression or a condition asks a sub-query (a TkrSqlSELECT it owns):
//
// - TkrSqlFacSub: ( SELECT ... ) as a value, the query's scalar value (NULL without a row).
// - TkrSqlCPExists: EXISTS ( SELECT ... ).
// - TkrSqlCPInSub: x [NOT] IN ( SELECT ... ), under the rules of IN lists: TRUE on an equal row, else
//   UNKNOWN when x or a row is NULL, else FALSE; over no rows FALSE.
// - TkrSqlCPQuantified: x op ALL | ANY | SOME ( SELECT ... ), by Kleene's rules whatever the row order.
// - TkrSqlCPUnique: UNIQUE ( query ), the query a SELECT or one with INTERSECT, UNION or EXCEPT: TRUE
//   when no two rows of the result are equal (values compared exactly, texts case-sensitively); a row
//   with a NULL equals no other row. Never UNKNOWN. A set query's result is built for every evaluation.
// - TkrSqlCPMatch: x MATCH [UNIQUE] [SIMPLE | PARTIAL | FULL] ( SELECT ... ) over a one-column query
//   ("Error in statement: Single-column sub-query expected"): TRUE for a NULL x, else whether a row equals
//   x (with UNIQUE: exactly one row). The option does not change the answer over one column. Never
//   UNKNOWN.
//
// A sub-query binds with the query that holds it; a column it does not find in its own FROM items is a
// column of the enclosing query (a correlated sub-query), which the predicate reports through RefersTo so
// that the row builder evaluates it once that table is positioned. The sub-query's result is kept and
// rebuilt only when it may have changed (TkrSqlSELECT::SubqueryResult).
#include <memory>
#include <string>

#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/expr_node.h"

namespace kr {

class TkrSqlSELECT;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

class TkrSqlFacSub : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacSub, TkrSqlFac)

    explicit TkrSqlFacSub(TkrSqlNode* aParent);
    ~TkrSqlFacSub() override;

    TkrSqlSELECT* Select() const noexcept { return FSelect.get(); }
    void SetSelect(std::unique_ptr<TkrSqlSELECT> aSelect);

    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext*) override { return nullptr; }
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool aQualified) const override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool IsCorrelatedSubquery(TkrSqlContext* aContext) override;
    bool IsDeterministic(TkrSqlContext*, bool) override { return false; }
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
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
    std::unique_ptr<TkrSqlSELECT> FSelect;
};

// What the three sub-query predicates share: the query, and an optional tested expression.
class TkrSqlCPSubquery : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPSubquery, TkrSqlCP)

    explicit TkrSqlCPSubquery(TkrSqlNode* aParent);
    ~TkrSqlCPSubquery() override;

    TkrSqlSELECT* Select() const noexcept { return FSelect.get(); }
    TkrSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp.get(); }
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue, std::unique_ptr<TkrSqlSELECT> aSelect);

    // The tested expression's tables, and the tables of enclosing queries the sub-query reads.
    bool RefersTo(std::u16string_view aTableName) const override;
    // The tested expression reads aTable, or the sub-query refers to it (a correlated sub-query).
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    void Unbind() override;

  protected:
    void AssignOperands(const TkrSqlCPSubquery& aSource);
    bool OperandsEqual(const TkrSqlCPSubquery& aOther) const;
    void TraverseOperands(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested);
    // The query's text in parentheses.
    std::u16string QueryText() const;

    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlSELECT> FSelect;
};

class TkrSqlCPExists : public TkrSqlCPSubquery {
    KR_SQL_NODE_CLASS(TkrSqlCPExists, TkrSqlCPSubquery)

    explicit TkrSqlCPExists(TkrSqlNode* aParent) : TkrSqlCPSubquery(aParent) {}

    std::u16string GetTitle(bool) const override { return u"EXISTS"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The query as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlCPInSub : public TkrSqlCPSubquery {
    KR_SQL_NODE_CLASS(TkrSqlCPInSub, TkrSqlCPSubquery)

    explicit TkrSqlCPInSub(TkrSqlNode* aParent) : TkrSqlCPSubquery(aParent) {}

    bool FNegated = false;

    std::u16string GetTitle(bool) const override { return u"COND"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean negated, node value, node query.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlCPQuantified : public TkrSqlCPSubquery {
    KR_SQL_NODE_CLASS(TkrSqlCPQuantified, TkrSqlCPSubquery)

    explicit TkrSqlCPQuantified(TkrSqlNode* aParent) : TkrSqlCPSubquery(aParent) {}

    TkrSqlRelOp FRelOp = roEQ;
    bool FAll = false;  // ALL, else ANY (SOME)

    std::u16string GetTitle(bool) const override { return u"COND"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Int32 operator, Boolean ALL, node value, node query.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlCPUnique : public TkrSqlCPSubquery {
    KR_SQL_NODE_CLASS(TkrSqlCPUnique, TkrSqlCPSubquery)

    explicit TkrSqlCPUnique(TkrSqlNode* aParent);
    ~TkrSqlCPUnique() override;

    // The query: a SELECT, or a query with INTERSECT, UNION or EXCEPT (created under this node).
    void SetQuery(std::unique_ptr<TkrSqlRootNode> aQuery);
    TkrSqlRootNode* Query() const noexcept;

    std::u16string GetTitle(bool) const override { return u"UNIQUE"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    // The whole result is read for every evaluation.
    bool RequiresTableScan(TkrSqlContext*) override { return true; }
    bool RefersTo(std::u16string_view aTableName) const override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The query as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // Whether a SELECT of the set query reads a table of that name of an enclosing query.
    bool SetQueryRefersToOuterTable(std::u16string_view aTableName) const;

    std::unique_ptr<TkrSqlRootNode> FSetQuery;  // a query with set operations; FSelect otherwise
};

enum TkrSqlMatchOption : uint8_t { moUnspec, moPartial, moFull };

class TkrSqlCPMatch : public TkrSqlCPSubquery {
    KR_SQL_NODE_CLASS(TkrSqlCPMatch, TkrSqlCPSubquery)

    explicit TkrSqlCPMatch(TkrSqlNode* aParent) : TkrSqlCPSubquery(aParent) {}

    TkrSqlMatchOption FOption = moUnspec;
    bool FUnique = false;

    // The query selects one column whose type compares with the value's ("Type mismatch (%s <> %s) when
    // comparing %s").
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"MATCH"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool RequiresTableScan(TkrSqlContext*) override { return true; }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Int32 option, Boolean UNIQUE, the value and the query as optional nodes (both must be present).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

// Enters the sub-query predicates that streams may hold in the node-class registry (once).
void krRegisterSqlSubqueryNodeClasses();

}  // namespace kr
