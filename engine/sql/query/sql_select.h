#pragma once
// One SELECT block: a SELECT with its selection list, FROM items and WHERE condition, DISTINCT
// and TOP n [PERCENT] [, start], GROUP BY, HAVING and ORDER BY (sql_grouping.h, sql_order_by.h).
//
// Binding opens the FROM tables (read-only) and registers them in FROM order under their alias, else
// their name: two items with one alias fail with "Error in statement: Ambiguous table reference:<alias>
// <location>", two unaliased items of one table with "Ambiguous table reference: <name>". Then * and T.*
// become one column reference per field ("Unable to resolve table or alias T." when T names no item),
// and every selection defines its result column: the alias, else the expression's unqualified title; a
// name taken already gets "_2", "_3" ... Column references below the node resolve through BindColumn:
// qualified ones by alias, else by table name; unqualified ones in every table, where two candidates
// fail with "Ambiguous column reference:..."; what no table answers is asked of the enclosing query.
//
// Execution writes the rows of the FROM tables' join under WHERE (the row builder chooses the access
// path) into an unnamed temporary result table, removes duplicates for DISTINCT, keeps the TOP rows
// (TOP n, s keeps rows s .. s + n - 1; PERCENT keeps count * n / 100, truncated) and hands the result's
// cursor to the caller, which frees it. A WHERE that is constant and not true reads no row and answers
// an empty result of the same columns. A client that asks for a live result gets the table's own cursor
// where the query allows it (sql_live_results.h), else the copy.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/expr/value_rules.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlFieldDefList;
class TkrSqlGroupColumnList;
class TkrSqlOrderList;
class TkrSqlAggregate;
class TkrSqlKeptRowBuilder;
class TkrSqlRowBuilder;
class TkrSqlRowBuilderUse;
class TkrSqlSELECT;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

// Takes the rows of a query one by one instead of a result table (TkrSqlSELECT::BuildResultTable).
struct TkrSqlResultRowSink {
    std::function<void(TkrSqlTableProxy&)> Row;
    bool Used = false;
    // Set before the first row when the query reads a single table: per result column the field that a
    // plain column reference reads, else nullptr.
    std::vector<TkrSqlFieldProxy*> Sources;
    // Set by Row when it reads the columns from Sources itself: the rows after that are handed over
    // without the result's record being written.
    bool ReadsSources = false;
};

// Rows written into a result table from its record buffer, for a table that takes plain records
// (TkrServerTableCursor::stcTakesPlainRecords): they are stored a run at a time, each run in one change of
// the table's cursor, the first run also emptying a reused table (aEmptyFirst) in its change. Finish stores
// what is left (and empties the table when no row came); rows not finished are dropped.
class TkrSqlResultRowWriter {
  public:
    // Whether aTable takes its rows this way (its cursor is open and it is not in batch post mode).
    static bool Takes(TkrSqlTableProxy& aTable);
    TkrSqlResultRowWriter(TkrSqlTableProxy& aTable, bool aEmptyFirst);
    // The row in the table's record buffer.
    void Post();
    void Finish();

  private:
    void Store();

    TkrSqlTableProxy& rwTable;
    bool rwEmptyFirst;
    size_t rwLength;
    size_t rwPending = 0;
    std::vector<uint8_t> rwRows;
};

// One item of the selection list: an expression with an optional alias. A star item (* or T.*) is a
// column reference without field name (with T as its table name).
class TkrSqlSelection : public TkrSqlColumnDefiner {
    KR_SQL_NODE_CLASS(TkrSqlSelection, TkrSqlColumnDefiner)

    explicit TkrSqlSelection(TkrSqlNode* aParent);
    ~TkrSqlSelection() override;

    TkrSqlSimpleExpression* Expression() const noexcept { return FSimpleExpression.get(); }
    void SetExpression(std::unique_ptr<TkrSqlSimpleExpression> aExpression);
    const TTokenRecord* AliasToken() const noexcept { return FAlias.Token(); }
    void SetAlias(const TTokenRecord* aToken) noexcept { FAlias.SetToken(aToken); }
    std::u16string AliasStr() const { return FAlias.Get(); }
    // Whether the item is * or T.* (aTable receives T, empty for *).
    bool IsStar(std::u16string& aTable) const;
    // A new item under aParent: the column aField of aTable (its name as the qualifier; may be empty).
    static std::unique_ptr<TkrSqlSelection> MakeColumn(TkrSqlNode* aParent, std::u16string_view aTable,
                                                       std::u16string_view aField, bool aAddedByWildcard);

    // The alias, else the expression's unqualified title; "_2", "_3" ... when the name is taken.
    void AddColumnDef(TkrColumnList& aTargetColumns) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The expression as a node, then the alias as an optional TkrSqlColumn node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExpression;
    TkrSqlName FAlias;
};

// One FROM item: a table, [database .] table [[AS] alias], or a derived table, ( query ) [AS] alias,
// whose result is built when the query binds and again for every later execution.
class TkrSqlTableRef : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlTableRef, TkrSqlNode)

    explicit TkrSqlTableRef(TkrSqlNode* aParent);
    ~TkrSqlTableRef() override;

    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;
    TkrSqlName FAlias;
    std::u16string TableNameStr() const { return FTableName.Get(); }
    std::u16string AliasStr() const { return FAlias.Get(); }
    // The alias, else the table name.
    std::u16string Label() const;
    // Label without a copy, for comparisons; valid while this item's names stay unchanged.
    std::u16string_view LabelView() const noexcept {
        const std::u16string_view alias = FAlias.View();
        return alias.empty() ? FTableName.View() : alias;
    }
    // The open table (nullptr while unbound).
    TkrSqlTableProxy* Table() const noexcept { return FTableInternal.get(); }
    // The query of a derived table (a SELECT or a query term); nullptr for a named table.
    TkrSqlRootNode* TableExp() const noexcept { return FTableExp.get(); }
    void SetTableExp(std::unique_ptr<TkrSqlRootNode> aQuery) { FTableExp = std::move(aQuery); }
    // Opens the table read-only through aSelect's database ("Unable to open table" when it does not
    // exist), or builds the derived table's result.
    TkrSqlTableProxy& Open(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);
    // A derived table's rows are built again (the proxy stays the same object); nothing for a table.
    // Rows that are provably the same are kept instead: those of a query that reads no outer row, no
    // local variable and no nondeterministic function, in a statement that only reads, while the context
    // and its generation stay the ones they were built for (the outer rows of a correlated sub-query).
    void Refresh(TkrSqlContext* aContext);
    // How often a derived table's rows were built (binding a text before it runs builds the result
    // without rows, which does not count).
    int32_t DerivedBuilds() const noexcept { return FDerivedBuilds; }
    void Close() noexcept;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Short strings table name and database name; the table expression and the column list as optional
    // nodes (no column list is written); short strings alias and function name; int32 argument count
    // (0). A stored column list or table function is refused.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlTableProxy> BuildDerived(TkrSqlContext* aContext);
    // Notes the execution a derived SELECT's rows were built for, and whether they may be kept.
    void KeepDerived(TkrSqlContext* aContext);

    std::unique_ptr<TkrSqlRootNode> FTableExp;
    std::unique_ptr<TkrSqlTableProxy> FTableInternal;
    int32_t FDerivedBuilds = 0;
    bool FDerivedKeepable = false;
    bool FJoinResultEmpty = false;  // the join's result table was made while the text was only bound
    int32_t FKeptContextID = -1;
    int32_t FKeptGeneration = -1;
};

// A node list whose items are all of class T, iterated as T pointers. The items are created under the
// list's owner (read from a stream: under the list).
template <class T>
class TkrSqlItemList : public TkrSqlNodeList {
  public:
    explicit TkrSqlItemList(TkrSqlNode* aOwner) : TkrSqlNodeList(aOwner) {}
    class iterator {
      public:
        iterator(const TkrSqlItemList* aList, int32_t aIndex) : fList(aList), fIndex(aIndex) {}
        T* operator*() const { return (*fList)[static_cast<size_t>(fIndex)]; }
        iterator& operator++() {
            ++fIndex;
            return *this;
        }
        bool operator!=(const iterator& aOther) const { return fIndex != aOther.fIndex; }

      private:
        const TkrSqlItemList* fList;
        int32_t fIndex;
    };
    T* operator[](size_t aIndex) const { return static_cast<T*>(GetItem(static_cast<int32_t>(aIndex))); }
    size_t size() const noexcept { return static_cast<size_t>(Count()); }
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, Count()); }
    // The node list's Add stays visible beside the typed one (node streams add what they read).
    using TkrSqlNodeList::Add;
    T* Add(std::unique_ptr<T> aItem) { return static_cast<T*>(TkrSqlNodeList::Add(std::move(aItem))); }
    // Items of another class refuse to load.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    // A list of this class (the node base's Clone).
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override {
        return TkrSqlNode::Clone(aParent);
    }
};

template <class T>
void TkrSqlItemList<T>::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t count = aStream.ReadCount(6);
    for (int32_t i = 0; i < count; ++i) Add(aStream.ReadNodeAs<T>(this));
}

// The selection list; its text is the items' texts separated by ",".
class TkrSqlSelectionList : public TkrSqlItemList<TkrSqlSelection> {
    KR_SQL_NODE_CLASS(TkrSqlSelectionList, TkrSqlItemList<TkrSqlSelection>)

    explicit TkrSqlSelectionList(TkrSqlNode* aOwner) : TkrSqlItemList(aOwner) {}
    std::u16string ToString() const override;
};

// The FROM list; its text is the items' texts separated by ",".
class TkrSqlTableRefList : public TkrSqlItemList<TkrSqlTableRef> {
    KR_SQL_NODE_CLASS(TkrSqlTableRefList, TkrSqlItemList<TkrSqlTableRef>)

    explicit TkrSqlTableRefList(TkrSqlNode* aOwner) : TkrSqlItemList(aOwner) {}
    std::u16string ToString() const override;
};

// Enters the node classes of queries in the node-class registry (once).
void krRegisterSqlSelectNodeClasses();

class TkrSqlSELECT : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlSELECT, TkrSqlRootNode)

    explicit TkrSqlSELECT(TkrSqlNode* aParent);
    ~TkrSqlSELECT() override;

    // --- Clauses (filled by the builder) ---------------------------------------------------------------
    bool FDistinct = false;
    bool FLimitPercent = false;
    // Set while the builder builds the WHERE condition: an aggregate of this query is refused there.
    bool FInWhere = false;
    // SELECT ... INTO [database .] table: executed as a statement, the result also fills a new table of
    // that name (a table that exists is refused and left as it is); a sub-query with INTO is refused.
    TkrSqlName FTargetTable;
    TkrSqlName FTargetDatabase;
    int32_t FFixedLimitInt = -1;
    int32_t FFixedLimitStart = -1;
    std::unique_ptr<TkrSqlSimpleExpression> fLimitIntExp;
    std::unique_ptr<TkrSqlSimpleExpression> fLimitStartExp;
    TkrSqlSelection* AddSelection(std::unique_ptr<TkrSqlSelection> aSelection);
    TkrSqlTableRef* AddTableRef(std::unique_ptr<TkrSqlTableRef> aTableRef);
    // Frees every FROM item (a rewrite that builds the list anew; never while bound).
    void ClearTableRefs() noexcept;
    void SetWhere(std::unique_ptr<TkrSqlCondExp> aWhere);
    TkrSqlCondExp* CondExpWhere() const noexcept { return FCondExpWhere.get(); }
    int32_t SelectionCount() const noexcept { return fOrigSelectionList->Count(); }
    TkrSqlSelection* Selection(int32_t aIndex) const { return (*fOrigSelectionList)[size_t(aIndex)]; }
    int32_t TableRefCount() const noexcept { return FTableRefList->Count(); }
    TkrSqlTableRef* TableRef(int32_t aIndex) const { return (*FTableRefList)[size_t(aIndex)]; }
    // GROUP BY, HAVING and ORDER BY (sql_grouping.cpp, sql_order_by.cpp); each may be absent.
    std::unique_ptr<TkrSqlGroupColumnList> FGroupColumnList;
    std::unique_ptr<TkrSqlCondExp> FCondExpHaving;
    std::unique_ptr<TkrSqlOrderList> FOrderList;

    // --- After Bind -------------------------------------------------------------------------------------
    const TkrColumnList& ColumnList() const noexcept { return FColumnList; }
    int32_t LimitInt() const noexcept { return FLimitInt; }
    int32_t LimitStart() const noexcept { return FLimitStart; }
    bool IsDependent() const noexcept { return FIsDependent; }
    // The query reads a value of the row around it that no enclosing query binds (a column a filter or
    // CHECK supplies): its result is made anew for each row.
    void MarkDependent() noexcept { FIsDependent = true; }
    bool IsBound() const noexcept { return Bound > 0; }

    // Builds the result table: the caller takes it (its owner is this node). aMaxRows (-1: all) stops the
    // building early where DISTINCT and PERCENT do not need every row.
    // aRowSink, when given, takes the rows of a plain query (no grouping, DISTINCT, ORDER BY, TOP or
    // large-object column) in place of the table: each row is handed to it in the table's record buffer,
    // as it would have been stored, and the table stays empty. The sink's Used tells which way it went.
    std::unique_ptr<TkrSqlTableProxy> BuildResultTable(TkrSqlContext* aContext, int64_t& aRecordsRead,
                                                       int64_t aMaxRows = -1,
                                                       TkrSqlResultRowSink* aRowSink = nullptr);
    // An empty table for a result of this query with the columns aDefs. A sub-query evaluated again (a
    // correlated one, for the next outer row) gets the table of its last result back, emptied, when that
    // was made by this call for the same binding and the same columns; otherwise a new temporary table.
    // With aEmptyPending given, a reused table that takes plain records is not emptied: *aEmptyPending is
    // set, and the caller's TkrSqlResultRowWriter empties it with its first rows.
    std::unique_ptr<TkrSqlTableProxy> NewResultTable(const TkrSqlFieldDefList& aDefs,
                                                     bool* aEmptyPending = nullptr);
    // Gives a builder over this query's FROM items the full-text search of the WHERE condition, if it
    // holds one; a search over more than one source, or over a joined table, is refused with "CONTAINS
    // search on multi-table queries is not currently supported".
    void HandOverContainsSearch(TkrSqlRowBuilder& aBuilder);
    // Whether WHERE reads nothing that changes while the binding stays (no column, parameter, full-text
    // search or function), worked out once per binding; false without WHERE.
    bool WhereIsConstant(const TkrSqlContext* aContext);

    // --- As a sub-query -----------------------------------------------------------------------------------
    // The result for the current evaluation, kept by the node: built on first use and again for another
    // execution (context or generation) and, when the query is correlated, whenever the context's
    // records-read count moved (a new row of the outer query). Building it leaves that count as it was.
    TkrSqlTableProxy& SubqueryResult(TkrSqlContext* aContext, int64_t aMaxRows);
    // Binds the sub-queries of the selection list and WHERE (their own sub-queries with them).
    void BindNestedQueries(TkrSqlContext* aContext);
    // The scalar value: NULL without a row; a second row fails with "Scalar sub-query expected:..." and
    // more than one column with "Single-value query expected:...".
    os::Variant GetScalarValue(TkrSqlContext* aContext);
    // EXISTS.
    bool CheckNonEmpty(TkrSqlContext* aContext);
    // aValue IN (query): TRUE on an equal row; else UNKNOWN when aValue or a row is NULL (an empty result
    // is FALSE even for NULL); else FALSE. One column only ("Error in IN clause: Single-column query
    // expected").
    TkrSqlTriStateBool CheckForValue(TkrSqlContext* aContext, const os::Variant& aValue);
    // How many non-NULL values of aField in the result aResult (the query's own, from SubqueryResult)
    // equal aValue (not NULL) under the field's locale, counting up to aLimit (-1: all). A result that
    // every outer row shares is looked up in its values, put in order once; a correlated one is scanned.
    // aHasNull tells whether the result holds a NULL.
    int64_t CountEqualValues(TkrSqlTableProxy& aResult, TkrSqlFieldProxy& aField, const os::Variant& aValue,
                             int64_t aLimit, bool& aHasNull);
    // aValue aOp ALL (query) and aValue aOp ANY (query) by Kleene's rules whatever the row order: for ALL
    // a failing row gives FALSE, else a NULL row UNKNOWN, else TRUE (also over no rows); for ANY a
    // matching row gives TRUE, else a NULL row UNKNOWN, else FALSE (also over no rows). A NULL aValue is
    // UNKNOWN.
    TkrSqlTriStateBool CheckAllValues(TkrSqlContext* aContext, TkrSqlRelOp aOp, const os::Variant& aValue);
    TkrSqlTriStateBool CheckAnyValue(TkrSqlContext* aContext, TkrSqlRelOp aOp, const os::Variant& aValue);
    // The type, size and decimals of the first result column.
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    // Whether a column reference below the node reads a table of that name (its alias, else its name) of
    // an enclosing query.
    bool RefersToOuterTable(std::u16string_view aTableName);
    // The result's column definitions ("$SQL$RESULTSET_ALWAYS_WIDE" widens the text types).
    std::unique_ptr<TkrSqlFieldDefList> BuildResultFieldDefs(TkrSqlContext* aContext);

    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                 std::u16string_view aTableName, std::u16string_view aColumnName,
                                 const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                 TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                 bool aMustSucceed) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    // SELECT ... INTO makes the table it names.
    bool ChangesSchema() const override { return !FTargetTable.Get().empty(); }
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    // Tree questions (sql_select_rewrites.h).
    bool RefersToTemp() const;
    bool AllColumnReferencesQualified(std::u16string_view aAliasName,
                                      std::vector<std::u16string>& aQualRefList);

    // TOP, PERCENT and the start value are not compared.
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    int32_t GetVersion() const override { return 2; }
    // Boolean DISTINCT; int32 TOP marker (-102); int32 start value; Boolean PERCENT; the selection list
    // as an optional node; INTO table and database as long strings; the FROM list as a node; WHERE,
    // GROUP BY, HAVING and ORDER BY as optional nodes; the TOP parameter as an optional node (never
    // present: parameters are not streamed); int32 TOP count; the TOP expression as an optional node. A
    // marker above -101 is the TOP count itself and the stream ends after ORDER BY; one above -102 has no
    // TOP expression.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    friend class TkrSqlSelectGrouping;
    friend class TkrSqlSelectOrdering;
    void ClearClauses() noexcept;
    void ReleaseTableReferences() noexcept;
    // Lets go what was kept for the tree's shape under the binding: the row builders, the constant-WHERE
    // answer and the aggregates (the tree changed, or the binding ends).
    void ForgetShape() noexcept;
    void EvaluateTop(TkrSqlContext* aContext);
    void ExpandWildcards();
    // Gives every unqualified column reference of WHERE (nested queries aside) that names a column of
    // exactly one FROM table that table's name, so that the row builder evaluates each condition at the
    // loop level of the tables it reads.
    void QualifyWhereColumns();
    TkrSqlTriStateBool CheckQuantified(TkrSqlContext* aContext, TkrSqlRelOp aOp, const os::Variant& aValue,
                                       bool aAll);
    // A live result for the client (sql_live_results.h): true when aCursor is the table's own.
    bool HandOutLiveResult(TkrSqlContext* aContext, TkrAbstractCursor*& aCursor);
    // The kept result table as the spare for NewResultTable, emptied, when nothing but its writing cursor
    // is on it any more; otherwise it is let go.
    void TakeBackKeptResult();
    // Lets the spare table go, with the count kept for it.
    void DropSpareResult();
    // Hands aResult to the client through a cursor of its own and keeps it for the next execution, when it
    // is the plain table NewResultTable made and holds few rows; false leaves aResult to the caller.
    bool KeepResult(std::unique_ptr<TkrSqlTableProxy>& aResult, TkrAbstractCursor*& aCursor);
    // The TOP rows of a result built without its limit.
    std::unique_ptr<TkrSqlTableProxy> ApplyTopLimit(std::unique_ptr<TkrSqlTableProxy> aResult);
    // What a sub-query is asked without a result table being written: the scalar value (Value; Row false
    // when there is no row) of an aggregated query that yields its row in a record buffer
    // (TkrSqlSelectGrouping::YieldsRowInRecordBuffer); whether a plain query (no grouping, DISTINCT,
    // ORDER BY or TOP) has a row (Row); and for a correlated plain query of one column, the truth of
    // *aTested IN (query) (Truth). Nullptr, nothing done, for any other query. The answer is kept as
    // SubqueryResult keeps a result (for IN, while the tested value stays the same).
    enum TkrSqlAnswerKind { akNone, akScalar, akExists, akIn };
    struct TKeptAnswer {
        TkrSqlAnswerKind Kind = akNone;
        int32_t ContextID = -1;
        int32_t Generation = -1;
        int64_t RecordsRead = -1;
        bool Row = false;
        int32_t Columns = 0;  // the aggregated row's
        os::Variant Value;
        os::Variant Tested;
        TkrSqlTriStateBool Truth = tsbUnknown;
    };
    const TKeptAnswer* AnswerWithoutResult(TkrSqlContext* aContext, TkrSqlAnswerKind aKind,
                                           const os::Variant* aTested);
    // FRowTable for the result columns aDefs, made again only for another binding or other columns.
    TkrSqlTableProxy& RowTable(const TkrSqlFieldDefList& aDefs);
    // The aggregated row's values in FAggregatedRow, through FRowTable's record buffer (never stored)
    // where a value needs its field's conversion; false when HAVING fails.
    bool AggregatedRowInBuffer(TkrSqlContext* aContext);
    // The rows of a plain query, each handed to aRow (false from it stops), as the result is built.
    void ForEachPlainRow(TkrSqlContext* aContext, const std::function<bool()>& aRow);
    // The result columns' value expressions (krRowValueExpression), worked out once for a binding.
    const std::vector<TkrSqlSimpleExpression*>& RowValueExpressions(TkrSqlContext* aContext);
    // Whether the query has a row: the rows are read up to the first, whose values are worked out.
    bool FirstRowExists(TkrSqlContext* aContext);
    // Whether the row builder of an answer without a result table looks for index key ranges: not once
    // a run of this execution and binding over one named table found none (NoteKeyed), as the key
    // relations depend on the text and the table's indexes only; the rows are then read by a scan
    // without the relation analysis. Not while the plan is logged, whose lines would change.
    bool UseIndexForAnswer(const TkrSqlContext* aContext) const;
    void NoteKeyed(const TkrSqlContext* aContext, bool aKeyed);
    // aValue IN (query) over every row, each value set into FRowTable's record buffer to be compared as
    // a stored one.
    TkrSqlTriStateBool RowsHoldValue(TkrSqlContext* aContext, const os::Variant& aValue);
    // The row builder over the FROM items for one way of reading the rows, kept with its plan for the
    // next run while the binding stays (sql_row_builder.h); not kept over a derived or joined item, whose
    // rows are built again, nor while the text is only bound. The grouping's builders do not mark joined
    // items as such.
    enum TkrSqlRowBuilderPurpose { rbResult, rbPlainRows, rbAggregate, rbGrouped, rbPurposes };
    TkrSqlRowBuilderUse RowBuilder(TkrSqlContext* aContext, TkrSqlRowBuilderPurpose aPurpose);

    std::unique_ptr<TkrSqlSelectionList> fOrigSelectionList;
    // The selections after the wildcard expansion (the written ones that are no star, and the expanded
    // columns); rebuilt by every Bind.
    std::vector<std::unique_ptr<TkrSqlSelection>> fExpanded;
    std::vector<TkrSqlSelection*> FSelectionList;
    std::unique_ptr<TkrSqlTableRefList> FTableRefList;
    std::unique_ptr<TkrSqlCondExp> FCondExpWhere;
    TkrColumnList FColumnList;
    int32_t FLimitInt = -1;
    int32_t FLimitStart = -1;
    bool FIsDependent = false;
    bool Binding = false;
    std::unique_ptr<TkrSqlTableProxy> FResultTable;
    // The values of FResultTable in order, for IN to look up, made on its first IN check of a result
    // that outer rows share (emptied with the result); whether it holds a NULL.
    std::vector<os::Variant> FInValues;
    bool FInValuesMade = false;
    bool FInValuesNull = false;
    // When every value of FInValues is of an integer kind: the same values as numbers, in the same order,
    // for an integer tested value to be looked up without comparing variants.
    std::vector<int64_t> FInIntegers;
    bool FInValuesIntegers = false;
    // The last result table NewResultTable made, the binding and columns it was made for, and, while a
    // sub-query result is rebuilt, that table to be emptied and used again.
    const TkrSqlTableProxy* FMadeResult = nullptr;
    int32_t FMadeBound = -1;
    int32_t FMadeBoundGen = -1;
    std::u16string FMadeLayout;
    std::unique_ptr<TkrSqlTableProxy> FSpareResult;
    // The spare's record count when TakeBackKeptResult read it, else -1.
    int64_t FSpareRecordCount = -1;
    // A layout being compared with FMadeLayout or FRowTableLayout; its memory is used again.
    std::u16string FLayoutScratch;
    // The small result table of the last execution as a statement, kept with the cursor that wrote it while
    // the client reads it through a cursor of its own. The next execution empties and writes it again when
    // the client's cursor is gone by then, and otherwise lets it go (it lives on with the client's cursor).
    std::unique_ptr<TkrSqlTableProxy> FKeptResult;
    int32_t FLastContextID = -1;
    int32_t FLastGeneration = -1;
    int64_t FLastRecordsRead = -1;
    int64_t FLastMaxRows = -1;
    // AnswerWithoutResult: the table of the result columns whose record buffer takes an aggregated row
    // (made once per binding and columns), and the answer kept for the evaluation it was made for.
    std::unique_ptr<TkrSqlTableProxy> FRowTable;
    int32_t FRowTableBound = -1;
    int32_t FRowTableBoundGen = -1;
    std::u16string FRowTableLayout;
    // The execution and binding for which IN checked FRowTable against the result columns.
    struct TRowTableUse {
        int32_t ContextID = -1;
        int32_t Generation = -1;
        int32_t Bound = -1;
        int32_t BoundGen = -1;
    } FRowTableUse;
    std::vector<os::Variant> FAggregatedRow;
    TKeptAnswer FKeptAnswer;
    // The execution and binding whose answers read by a scan (UseIndexForAnswer).
    struct TScanRuns {
        int32_t ContextID = -1;
        int32_t Bound = -1;
        int32_t BoundGen = -1;
    } FScanRuns;
    // Whether the question of that kind can be answered so, for the binding Bound, BoundGen, and what
    // the answer's row loop needs to know of the binding.
    struct TAnswerPath {
        TkrSqlAnswerKind Kind = akNone;
        int32_t Bound = -1;
        int32_t BoundGen = -1;
        bool Possible = false;
        // WHERE reads nothing that changes while the binding stays (its truth is asked each time).
        bool ConstantWhere = false;
        // An aggregated query reads its rows in one pass (TkrSqlSelectGrouping::ReadsInOnePass).
        bool OnePass = false;
    } FAnswerPath;
    // RowValueExpressions for the binding Bound, BoundGen (-1: worked out while only bound, not kept).
    struct TRowValues {
        int32_t Bound = -1;
        int32_t BoundGen = -1;
        std::vector<TkrSqlSimpleExpression*> List;
    } FRowValues;
    // The answers of a correlated query for one execution of the statement around it, by the values of
    // the enclosing queries' columns it reads (and the value IN tests): kept only when nothing else can
    // change an answer in that time (AnswerMemoKey).
    struct TAnswerMemo {
        static constexpr size_t kMaxAnswers = 4096;
        TkrSqlAnswerKind Kind = akNone;  // the execution and question the answers belong to
        int32_t ContextID = -1;
        int32_t Generation = -1;
        bool Usable = false;
        std::vector<TkrSqlFieldProxy*> Outer;
        std::unordered_map<std::u16string, TKeptAnswer> Answers;
        std::u16string Key;  // the key last looked up, whose memory the next one takes
    } FAnswerMemo;
    // Puts into aKey the key of the answer for the current values of the outer columns in FAnswerMemo
    // (whose answers of another execution or question are dropped first); false, aKey empty, when the
    // answer is not kept so.
    bool AnswerMemoKey(TkrSqlContext* aContext, TkrSqlAnswerKind aKind, const os::Variant* aTested,
                       std::u16string& aKey);
    // Works out FAnswerMemo's Usable and Outer for the execution, with no answers yet.
    void CheckAnswerMemo(TkrSqlContext* aContext);
    int32_t Bound = -1;
    int32_t BoundGen = -1;
    std::unique_ptr<TkrSqlKeptRowBuilder[]> FKeptBuilders;
    // The aggregates of this query (TkrSqlSelectGrouping::CollectAggregates) for the binding Bound,
    // BoundGen.
    struct TAggregates {
        int32_t Bound = -1;
        int32_t BoundGen = -1;
        std::vector<TkrSqlAggregate*> List;
    } FAggregates;
    struct TConstantWhere {
        int32_t Bound = -1;
        int32_t BoundGen = -1;
        const TkrSqlCondExp* Where = nullptr;
        bool Constant = false;
    } FConstantWhere;
};

}  // namespace kr
