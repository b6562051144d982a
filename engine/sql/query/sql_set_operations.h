#pragma once
// Set operations: INTERSECT [ALL] between SELECT blocks, and UNION [ALL] and EXCEPT [ALL] between
// query terms.
//
// A query term is a first primary and any number of further primaries joined to it by INTERSECT, each
// with its ALL flag; a primary holds one SELECT. The term is the statement only when it has INTERSECT
// operands: a single SELECT is its own statement. The intersection reads every primary's result once and
// matches rows by a hash of their values (two NULLs at one position match; numbers match by value
// whatever their width): without ALL the distinct rows of the first result that the operand holds,
// with ALL each row of the first result as often as it pairs with a distinct equal row of the operand.
// The columns are the first primary's, their types combined with every operand's ("Union/except/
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

class TkrSqlNonJoinTablePrimary : public TkrSqlLockNode {
    KR_SQL_NODE_CLASS(TkrSqlNonJoinTablePrimary, TkrSqlLockNode)

    explicit TkrSqlNonJoinTablePrimary(TkrSqlNode* aParent);
    ~TkrSqlNonJoinTablePrimary() override;

    TkrSqlSELECT* SelectSt() const noexcept { return FSelectSt.get(); }
    void SetSelectSt(std::unique_ptr<TkrSqlSELECT> aSelect);
    bool FAll = false;  // ALL of the INTERSECT before this primary

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The nested expression, the SELECT and the EXEC statement as optional nodes (only the SELECT is
    // ever present), then ALL as a Boolean.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSELECT> FSelectSt;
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

  private:
    // Every primary in order, the first one first.
    std::vector<TkrSqlNonJoinTablePrimary*> Primaries() const;

    std::unique_ptr<TkrSqlNonJoinTablePrimary> FNonJoinTablePrimary;
    std::vector<std::unique_ptr<TkrSqlNonJoinTablePrimary>> FSetPrimaries;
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
