#pragma once
// Set operations: INTERSECT [ALL] between SELECT blocks, and UNION [ALL] and EXCEPT [ALL] between
// query terms.
//
// A query term is a first primary and any number of further primaries joined to it by INTERSECT, each
// with its ALL flag; a primary holds a SELECT, a parenthesised query term or a table function call
// (TABLE ( f ( arguments ) )). A term whose only primary is a SELECT is never built: the SELECT is its own
// statement; a term without INTERSECT operands is its first primary in every respect. The intersection reads
// every primary's result once and matches rows by a hash of their values (two NULLs at one position match;
// numbers match by value whatever their width): without ALL the distinct rows of the first result that the
// operand holds, with ALL each row of the first result as often as it pairs with a distinct equal row of the
// operand. The columns are the first primary's, their types combined with every operand's ("Union/except/
// intersect error: Types %s and %s are not compatible. Fields %s / %s"); operands of another column
// count fail with "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:"%s"".
//
// A query expression is a first operand (a SELECT, a query term, a parenthesised query expression) and
// any number of terms joined to it by UNION or EXCEPT, evaluated left to right into one temporary table
// whose columns are the first operand's. Rows are matched by value as in INTERSECT. UNION ALL appends
// the term's rows; UNION appends them and removes every duplicate accumulated so far (so "A UNION ALL B
// UNION C" has none while "A UNION B UNION ALL C" keeps C's rows as they come). EXCEPT keeps the
// distinct rows that the term lacks; EXCEPT ALL takes one equal row away for each row of the term.
// EXCEPT refuses large-object columns ("All columns participating in an EXCEPT statement must be
// sortable (<column>)"). The result is built in a transaction of its own unless the caller holds an
// explicit one; a failure aborts only the transaction the operation started, never the caller's.
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tree/sql_lock.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlSELECT;
class TkrSqlTableProxy;

enum TkrSqlSetOp : int32_t { soUnion, soExcept };

class TkrSqlNonJoinTableTerm;
class TkrSqlNonJoinTableExp;

// One operand of a query term: a SELECT, a parenthesised query term (TkrSqlNonJoinTableExp) or a table
// function call (TABLE ( name ( arguments ) ), an EXEC statement in its function form). Exactly one is set.
// Requests go to the operand held; questions only a SELECT answers give false (or nothing) for the
// others, and a filter over one of them is refused with "Only SELECT is allowed in SQL filter
// expressions".
class TkrSqlNonJoinTablePrimary : public TkrSqlLockNode {
    KR_SQL_NODE_CLASS(TkrSqlNonJoinTablePrimary, TkrSqlLockNode)

    explicit TkrSqlNonJoinTablePrimary(TkrSqlNode* aParent);
    ~TkrSqlNonJoinTablePrimary() override;

    TkrSqlSELECT* SelectSt() const noexcept { return FSelectSt.get(); }
    void SetSelectSt(std::unique_ptr<TkrSqlSELECT> aSelect);
    TkrSqlNonJoinTableExp* NonJoinTableExp() const noexcept { return FNonJoinTableExp.get(); }
    void SetNonJoinTableExp(std::unique_ptr<TkrSqlNonJoinTableExp> aExpression);
    // The EXEC statement (a TkrSqlExecStatement).
    TkrSqlRootNode* ExecStatement() const noexcept { return FExecStatement.get(); }
    void SetExecStatement(std::unique_ptr<TkrSqlRootNode> aStatement);
    bool FAll = false;  // ALL of the INTERSECT before this primary

    // The operand's rows as a cursor.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected);
    void Bind(bool aPrebinding, TkrSqlContext* aContext);
    bool RefersTo(std::u16string_view aTableName);
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName);
    bool RefersToContextVars(TkrSqlContext* aContext);
    // True for a table function call (its rows are a temporary table).
    bool RefersToTemp();
    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    // The SELECT has ORDER BY, or the nested term is ordered.
    bool IsOrdered() const;
    // The SELECT writes a table (INTO).
    bool IsSelectInto() const;
    bool WhereIsValidFilterStatement();
    void BindWhere(TkrSqlContext* aContext);
    TkrSqlTriStateBool EvaluateWhere(TkrSqlContext* aContext);
    os::Variant EvaluateFirst(TkrSqlContext* aContext);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The nested expression, the SELECT and the EXEC statement as optional nodes (exactly one present),
    // then ALL as a Boolean.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The EXEC statement's text in TABLE ( ), else the SELECT's, else " (" + the nested term's + ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // The SELECT, else the refusal of a filter.
    TkrSqlSELECT& FilterSelect() const;

    std::unique_ptr<TkrSqlRootNode> FExecStatement;
    std::unique_ptr<TkrSqlSELECT> FSelectSt;
    std::unique_ptr<TkrSqlNonJoinTableExp> FNonJoinTableExp;
};

class TkrSqlNonJoinTableTerm : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlNonJoinTableTerm, TkrSqlRootNode)

    explicit TkrSqlNonJoinTableTerm(TkrSqlNode* aParent);
    ~TkrSqlNonJoinTableTerm() override;

    TkrSqlNonJoinTablePrimary* NonJoinTablePrimary() const noexcept { return FNonJoinTablePrimary.get(); }
    void SetNonJoinTablePrimary(std::unique_ptr<TkrSqlNonJoinTablePrimary> aPrimary);
    // Appends an INTERSECT operand with its ALL flag.
    void AddSetPrimary(std::unique_ptr<TkrSqlNonJoinTablePrimary> aPrimary, bool aAll);
    int32_t SetPrimariesCount() const noexcept { return static_cast<int32_t>(FSetPrimaries.size()); }
    TkrSqlNonJoinTablePrimary* SetPrimary(int32_t aIndex) const {
        return FSetPrimaries.at(size_t(aIndex)).get();
    }
    bool FAll = false;
    TkrSqlSetOp FSetOp = soUnion;

    // The intersection as a new temporary table owned by this node.
    std::unique_ptr<TkrSqlTableProxy> BuildIntersection(TkrSqlContext* aContext, int64_t& aRecordsRead);

    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The first primary as a node; ALL as a Boolean; the set operator as an int32; the number of
    // INTERSECT operands as an int32; each operand as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // Every primary: the first, then " INTERSECT" [" ALL"] and each operand.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // Without INTERSECT operands, the first primary's; with them false.
    bool IsOrdered() const;
    bool IsSelectInto() const;
    // The first primary's.
    bool WhereIsValidFilterStatement() override;
    void BindWhere(TkrSqlContext* aContext) override;
    TkrSqlTriStateBool EvaluateWhere(TkrSqlContext* aContext) override;
    os::Variant EvaluateFirst(TkrSqlContext* aContext) override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    // Some primary reads a temporary table.
    bool RefersToTemp();

  private:
    // Every primary in order, the first one first.
    std::vector<TkrSqlNonJoinTablePrimary*> Primaries() const;
    TkrSqlNonJoinTablePrimary& FirstPrimary() const;

    std::unique_ptr<TkrSqlNonJoinTablePrimary> FNonJoinTablePrimary;
    std::vector<std::unique_ptr<TkrSqlNonJoinTablePrimary>> FSetPrimaries;
};

// A parenthesised query term as the operand of a query term: ( term ). Every request goes to the term.
class TkrSqlNonJoinTableExp : public TkrSqlLockNode {
    KR_SQL_NODE_CLASS(TkrSqlNonJoinTableExp, TkrSqlLockNode)

    explicit TkrSqlNonJoinTableExp(TkrSqlNode* aParent);
    ~TkrSqlNonJoinTableExp() override;

    TkrSqlNonJoinTableTerm* NonJoinTableTerm() const noexcept { return FNonJoinTableTerm.get(); }
    void SetNonJoinTableTerm(std::unique_ptr<TkrSqlNonJoinTableTerm> aTerm);
    // The term (an internal assertion without one).
    TkrSqlNonJoinTableTerm& Term() const;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The term as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The term's text.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlNonJoinTableTerm> FNonJoinTableTerm;
};

class TkrSqlTableExp : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlTableExp, TkrSqlRootNode)

    explicit TkrSqlTableExp(TkrSqlNode* aParent);
    ~TkrSqlTableExp() override;

    // The first operand: a SELECT, a query term or a nested query expression.
    TkrSqlRootNode* FirstOperand() const noexcept { return FFirst.get(); }
    void SetFirstOperand(std::unique_ptr<TkrSqlRootNode> aOperand);
    // Appends a term with its operator and ALL flag.
    void AddSetTerm(std::unique_ptr<TkrSqlNonJoinTableTerm> aSetTerm, TkrSqlSetOp aSetOp, bool aAll);
    int32_t SetTermCount() const noexcept { return static_cast<int32_t>(FSetTerms.size()); }
    TkrSqlNonJoinTableTerm* SetTerm(int32_t aIndex) const { return FSetTerms.at(size_t(aIndex)).get(); }

    // The result of the whole expression as a new temporary table owned by this node.
    std::unique_ptr<TkrSqlTableProxy> BuildSetResult(TkrSqlContext* aContext, int64_t& aRecordsRead);

    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    // Always a result that is not live; the records read and rows affected are left as they are.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // A JOIN, a plain query and a nested expression as optional nodes (one of them present); the number
    // of set terms as an int32; each term as a node (it carries its operator and ALL flag).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The first operand's text, then per term " UNION " or " EXCEPT ", " ALL " when set, and its text.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlRootNode> FFirst;
    std::vector<std::unique_ptr<TkrSqlNonJoinTableTerm>> FSetTerms;
};

// The rows of a query node (a SELECT, a query term, a query expression or a joined table) as a new
// temporary table.
std::unique_ptr<TkrSqlTableProxy> krBuildQueryResult(TkrSqlRootNode& aQuery, TkrSqlContext* aContext,
                                                     int64_t& aRecordsRead);
// Whether a node is one of those query nodes.
bool krIsQueryNode(const TkrSqlNode& aNode);

// Enters the node classes of set operations in the node-class registry (once).
void krRegisterSqlSetOperationNodeClasses();

}  // namespace kr
