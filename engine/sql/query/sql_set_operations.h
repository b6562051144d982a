#pragma once
// INTERSECT [ALL] between SELECT blocks.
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

// Enters the node classes of set operations in the node-class registry (once).
void krRegisterSqlSetOperationNodeClasses();

}  // namespace kr
