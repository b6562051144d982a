#pragma once
// A joined table in FROM: a FROM item, [NATURAL] [INNER | LEFT | RIGHT | FULL [OUTER]] JOIN, a second
// FROM item and ON <condition> or USING (<columns>); or CROSS JOIN. Either item may itself be a join
// (joins nest to the left as they are written) or a derived table.
//
// The join is materialised: binding opens both items, fixes the join's output columns and, for NATURAL
// and USING, builds the equality of the common columns; building the result runs the row builder over
// the two items with the condition and the outer-join mode into an unnamed temporary table with one
// field per output column, which the enclosing query reads like a table. The FROM item keeps that table
// for the rest of the execution (a correlated sub-query over a join reads it for every outer row) and
// builds it again when a new execution starts; a source table that is asked to close makes the idle join
// unbind, and the next execution binds it again.
//
// Output columns: for ON and CROSS every left column, then every right column, a right name that is
// taken becoming "<right item>.<name>" (then "_2", "_3" ...); for USING the USING columns first, each
// the COALESCE of both sides, then the other left and right columns, a right name that is taken
// becoming "<name>_2" ...; for NATURAL the common columns first (the left side's for INNER and LEFT,
// the right side's for RIGHT, their COALESCE for FULL), then the others. The result table's field
// names are those names made valid and unique.
//
// Errors: "Error in statement: ON or USING clause expected" (neither given, not CROSS), "... ON clause
// on natural joins not allowed", "... USING clause on natural joins not allowed", "... Ambiguous table
// reference:<name><location>" (both items of one name), "An ON condition of a JOIN must be an
// expression of Boolean type: "<condition>"", "Ambiguous column reference: Field "<c>" - member of
// (...)" for an unqualified column of both items in ON, "Ambiguous column reference in selection list:
// ..." for one in the enclosing SELECT's selection list (ON and CROSS joins), and "Qualified selection
// reference of field used in using clause is not allowed (<t>.<c>)!" for t.c of a USING column.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlCloseRequests;
class TkrSqlCondExp;
class TkrSqlFieldProxy;
class TkrSqlSELECT;
class TkrSqlTableProxy;
class TkrSqlTableRef;

enum TkrSqlJoinType : int32_t { jtCross, jtInner, jtLeftOuter, jtRightOuter, jtFullOuter };

class TkrSqlJoinTableExp : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlJoinTableExp, TkrSqlRootNode)

    explicit TkrSqlJoinTableExp(TkrSqlNode* aParent);
    ~TkrSqlJoinTableExp() override;

    TkrSqlJoinType FJoinType = jtInner;
    bool FNatural = false;
    TkrSqlTableRef* TableRef1() const noexcept { return FTableRef1.get(); }
    TkrSqlTableRef* TableRef2() const noexcept { return FTableRef2.get(); }
    void SetTableRef1(std::unique_ptr<TkrSqlTableRef> aItem);
    void SetTableRef2(std::unique_ptr<TkrSqlTableRef> aItem);
    TkrSqlCondExp* CondExp() const noexcept { return FCondExp.get(); }
    void SetCondExp(std::unique_ptr<TkrSqlCondExp> aCondition);
    // The USING columns (none without USING).
    std::vector<TkrSqlName> FUsingList;

    // The rows of the join as a new temporary table owned by this node (built again on every call).
    std::unique_ptr<TkrSqlTableProxy> BuildResultTable(TkrSqlContext* aContext, int64_t& aRecordsRead);
    // The rows of the join written into aResult: the result, still empty, that BuildResultTable made
    // while the text was only bound (the first execution fills it instead of making another table).
    // False, nothing done, when the join is not bound or aContext only binds.
    bool FillBoundResult(TkrSqlContext* aContext, int64_t& aRecordsRead, TkrSqlTableProxy& aResult);
    // The result that the FROM item holding the join keeps: current while aContext is the execution it
    // was built for (the same ContextID and Generation; for a join that depends on an enclosing row, such
    // as one with a correlated sub-query, also the same RecordsRead), so that the item builds it again
    // only when the execution has moved on. A new execution always builds it again: the tables may have
    // changed since. KeepResult stamps the result just built; unbinding forgets it.
    bool KeptResultIsCurrent(const TkrSqlContext* aContext);
    void KeepResult(const TkrSqlContext* aContext);
    bool IsBound() const noexcept { return Bound; }
    // How often the join's rows were built (for tests and logs).
    int32_t ResultBuilds() const noexcept { return FResultBuilds; }
    // The field of aResult (a result this join built) that shows aTableName.aColumnName of an item
    // inside the join; nullptr when the join has no such column. aNamed, when given, is set to
    // HasItemNamed(aTableName).
    TkrSqlFieldProxy* FindQualifiedColumn(std::u16string_view aTableName, std::u16string_view aColumnName,
                                          TkrSqlTableProxy& aResult, bool* aNamed = nullptr);
    // The positions of the output columns that show fields of the table named aTableName inside the
    // join, in output order; false when no item of the join bears that name.
    bool ColumnsOfTable(std::u16string_view aTableName, std::vector<int32_t>& aPositions);
    // Some item of the join, nested ones too, bears the name aTableName (ColumnsOfTable's answer
    // without collecting the columns).
    bool HasItemNamed(std::u16string_view aTableName);

    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    // Resolves the columns of the ON condition (and of the equality NATURAL and USING build).
    TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                 std::u16string_view aTableName, std::u16string_view aColumnName,
                                 const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                 TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                 bool aMustSucceed) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The join type as an int32; NATURAL as a Boolean; both items as nodes; a Boolean and the ON
    // condition when there is one; the number of USING columns as an int32 and each name as a string.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " " + left item, [" NATURAL"] " INNER" | " LEFT OUTER" | " RIGHT OUTER" | " FULL OUTER", " JOIN"
    // (" CROSS JOIN " for CROSS), the right item, " ON" + condition, " USING (" + columns + ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    struct JoinColumn {
        std::u16string Name;
        TkrSqlFieldProxy* Field;  // a column of one item
        TkrSqlFieldProxy* Left;   // with Right: the COALESCE of both
        TkrSqlFieldProxy* Right;
    };
    void BindJoin(TkrSqlContext* aContext);
    // Reads the rows of the join into aResult, a table of the join's columns.
    void WriteRows(TkrSqlContext* aContext, int64_t& aRecordsRead, TkrSqlTableProxy& aResult);
    void BuildJoinColumns(TkrSqlContext* aContext);
    // The equality of the columns of both items that the pairs name.
    void BuildUsingCondition(TkrSqlContext* aContext,
                             const std::vector<std::pair<TkrSqlFieldProxy*, TkrSqlFieldProxy*>>& aPairs);
    // An unqualified column of aSelect's selection list that both items have is ambiguous (ON and CROSS);
    // a USING column qualified with an item's name is refused (USING).
    void CheckSelectionReferences(TkrSqlSELECT& aSelect);
    bool IsUsingColumn(std::u16string_view aName) const;
    TkrSqlSELECT* OwnerSelectNode();
    TkrSqlFieldProxy* FieldOfItem(TkrSqlTableRef& aItem, TkrSqlTableProxy& aTable,
                                  std::u16string_view aTableName, std::u16string_view aColumnName,
                                  bool& aNamed);

    // Some sub-query below the join reads a row outside it.
    bool DependsOnOuterRow();

    std::unique_ptr<TkrSqlTableRef> FTableRef1;
    std::unique_ptr<TkrSqlTableRef> FTableRef2;
    std::unique_ptr<TkrSqlCondExp> FCondExp;
    std::unique_ptr<TkrSqlCondExp> UsingCondExp;
    std::vector<JoinColumn> Columns;
    TkrSqlTableProxy* TL2 = nullptr;
    TkrSqlTableProxy* TR2 = nullptr;
    bool Bound = false;
    bool Binding = false;
    // The stamp of the kept result.
    bool HaveData = false;
    bool FIsDependent = false;
    int32_t FLastContextID = -1;
    int32_t FLastGeneration = -1;
    int64_t FLastRecordsRead = -1;
    int32_t FResultBuilds = 0;
    // Unbinds the idle join when a source's table is asked to close (someone needs it alone); declared
    // last, so that it is disconnected first.
    std::unique_ptr<TkrSqlCloseRequests> sjteRequestClose;
};

// Whether a FROM item is a joined table.
bool krIsJoinedTable(const TkrSqlTableRef& aItem);
// The field that shows aTableName.aColumnName of a table inside the joined FROM item aItem (open);
// nullptr when aItem is no join or knows no such column.
TkrSqlFieldProxy* krJoinedColumn(TkrSqlTableRef& aItem, std::u16string_view aTableName,
                                 std::u16string_view aColumnName);
// The result field names of the joined FROM item aItem (open) that show the table aTableName inside
// it (for aTableName.*); false when aItem is no join or holds no table of that name.
bool krJoinedColumnsOf(TkrSqlTableRef& aItem, std::u16string_view aTableName,
                       std::vector<std::u16string>& aNames);
// LEFT and RIGHT joins among aSelect's FROM items whose NULL-supplied side a factor of every OR term
// of WHERE requires to be not NULL (a comparison with a column of that side) become inner joins; true
// when one did.
bool krOuterJoinsToInner(TkrSqlSELECT& aSelect);
// Inner joins written with ON (and CROSS joins) among aSelect's FROM items, each over stored tables or
// views, become FROM items of aSelect themselves, their ON conditions AND-ed in front of WHERE: the rows
// are the same, and the row builder reads every table in one nest instead of a temporary result per
// join. Only done before binding, when every column reference of the query (nested queries included) is
// qualified and no selection is a star (both would see the join's own columns), every ON condition and
// WHERE are one AND-term of predicates, and the items' names are distinct. True when it rewrote.
bool krInnerJoinsToItems(TkrSqlSELECT& aSelect);

void krRegisterSqlJoinNodeClasses();

}  // namespace kr
