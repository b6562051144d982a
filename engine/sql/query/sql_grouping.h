#pragma once
// Grouped and aggregated SELECTs: a query with GROUP BY, HAVING or an aggregate in its selection.
//
// With GROUP BY, every row that passes WHERE goes into an unindexed grouping table (the group columns,
// then the argument of every aggregate), written in batch post mode inside an implicit transaction.
// The table is sorted by the group columns under exactly the comparison that then decides where a
// group ends (the column's locale and compare flags, case-sensitive), so values equal under that
// comparison always form one group, NULLs included. Walking it once writes one result row per group
// that passes HAVING: aggregates answer from their accumulators, column references the group's values.
//
// Without GROUP BY the aggregates are fed row by row and one row results (unless HAVING is false):
// COUNT(*) over one table without WHERE and HAVING reads no record (the table's record count), and
// MIN or MAX of one column reads through an index on the column in the needed direction and stops at
// the first value that is not NULL. The rows are read in an implicit transaction unless they come in
// one pass over one table (ReadsInOnePass), whose lock then covers them.
//
// An aggregate written in a sub-query of the selection or HAVING whose argument names columns of this
// query only (SUM(t.b) in a sub-query over u) is this query's: it is fed with the rows (or the group) of
// this query and the sub-query reads its value. The average of no values is NULL, integers included.
//
// Errors: "Duplicate Group by item: <name>", "Grouping field \"%s\" references a table that is not valid
// in this context.", "Column references must either be in aggregate functions or grouped on: \"...\"",
// "The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
// "The %s aggregate function requires a numeric expression as its argument.", and "Not all columns
// specified in GROUP BY clause are sortable" (12289) for a grouping table that cannot be sorted.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kr {

namespace os {
class Variant;
}

class TkrIndexDescriptor;
class TkrSqlAggregate;
class TkrSqlContext;
class TkrSqlFieldDefList;
class TkrSqlFieldProxy;
class TkrSqlSELECT;
class TkrSqlTableProxy;

class TkrSqlSelectGrouping {
  public:
    // The query has GROUP BY, HAVING or an aggregate in its selection (nested queries not counted).
    static bool IsGrouped(TkrSqlSELECT& aSelect);
    // The result of a grouped or aggregated query, ORDER BY and TOP applied; the caller takes it.
    static std::unique_ptr<TkrSqlTableProxy> BuildGroupedResult(TkrSqlSELECT& aSelect,
                                                                TkrSqlContext* aContext,
                                                                int64_t& aRecordsRead);
    // The aggregates of the query: those of the selection and of HAVING, and those of queries nested in
    // them that aggregate over columns of this query only, in traversal order.
    static std::vector<TkrSqlAggregate*> CollectAggregates(TkrSqlSELECT& aSelect);
    // The query an aggregate belongs to: the one it is written in, unless its argument names columns of
    // one enclosing query only (whose tables are bound) and it stands in that query's selection or
    // HAVING: SUM(t.b) in (SELECT SUM(t.b) FROM u ...) of a query over t sums t.b over that query's rows.
    static TkrSqlSELECT* AggregateQuery(TkrSqlAggregate& aAggregate);
    // Every selection item is an aggregate expression, or a column of the GROUP BY list (whose fields
    // are aGrouped), or another expression whose column references of this query are grouped or stand
    // in aggregates (ABS(SUM(a)), COUNT(*) + b, a CASE over group columns).
    static void CheckGroupedSelection(TkrSqlSELECT& aSelect, TkrSqlContext* aContext,
                                      const std::vector<TkrSqlFieldProxy*>& aGrouped);
    // Without GROUP BY: no column reference of this query stands outside an aggregate in the selection.
    static void CheckAggregatedSelection(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);
    // A standalone index "singlecolumnindex" with one key field on the scope position 0 (the field's
    // name as "Name=<field>"), descending when asked, with a copy of the field's locale.
    static std::unique_ptr<TkrIndexDescriptor> MakeSingleColumnIndex(TkrSqlFieldProxy& aField,
                                                                     bool aDescending);

    // DISTINCT over plain columns of one table, or grouping whose aggregates are counts only (COUNT(*)
    // or COUNT of the first group column), without WHERE and HAVING: the result built by walking the
    // keys of an index on exactly those columns (no record is read; a run of equal keys is one row and
    // its length the count), ORDER BY and TOP applied; nullptr when no index serves. One ORDER BY item
    // on the first key column (not text) is met by the walk itself, backwards for the other direction,
    // when the NULLs then come where the item wants them. The temporary result of a derived table or a
    // join without such an index is given one ("tempdistinctindex"; not for text keys).
    static std::unique_ptr<TkrSqlTableProxy> BuildByIndexWalk(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);

    // The query is aggregated without GROUP BY, DISTINCT, ORDER BY and TOP and is not a COUNT(*) that
    // the record count answers: its one row (or none, when HAVING fails) can be had from
    // BuildAggregatedRow.
    static bool YieldsRowInRecordBuffer(TkrSqlSELECT& aSelect);
    // For such a query: feeds the aggregates as the query's execution does and puts its row's values
    // into aRow, one a result column, as a stored result's fields would give them. Values that Int64 and
    // Double columns take as they are go straight there; any other goes through the record buffer of
    // the table aTableFor answers for the result columns (asked for only then), without being stored
    // (the caller cancels the insert). False, aRow untouched, when HAVING fails. The rows are read
    // through index key ranges unless aUseIndex is false (a scan); aKeyed tells whether the row builder
    // read any through one. aOnePass is ReadsInOnePass(aSelect), which the caller may keep for the
    // binding.
    static bool BuildAggregatedRow(
        TkrSqlSELECT& aSelect, TkrSqlContext* aContext, int64_t& aRecordsRead,
        const std::function<TkrSqlTableProxy&(const TkrSqlFieldDefList&)>& aTableFor, bool aUseIndex,
        bool& aKeyed, bool aOnePass, std::vector<os::Variant>& aRow);
    // The aggregated query reads its rows in one pass over one table, with one OR term and no nested
    // query anywhere: the table's lock for the pass makes them consistent, and no transaction is needed
    // around them. Any other query reads them in an implicit transaction.
    static bool ReadsInOnePass(TkrSqlSELECT& aSelect);

  private:
    // The aggregated path: the row into the table aTableFor answers, stored when aPost; with aRow, its
    // values there instead (BuildAggregatedRow).
    static bool AggregateRows(TkrSqlSELECT& aSelect, TkrSqlContext* aContext, int64_t& aRecordsRead,
                              const std::function<TkrSqlTableProxy&(const TkrSqlFieldDefList&)>& aTableFor,
                              bool aPost, bool aUseIndex = true, bool* aKeyed = nullptr, int aOnePass = -1,
                              std::vector<os::Variant>* aRow = nullptr);
    static std::unique_ptr<TkrSqlTableProxy> ExecuteGrouped(TkrSqlSELECT& aSelect, TkrSqlContext* aContext,
                                                            int64_t& aRecordsRead);
    static std::unique_ptr<TkrSqlTableProxy> ExecuteAggregated(TkrSqlSELECT& aSelect, TkrSqlContext* aContext,
                                                               int64_t& aRecordsRead);
};

}  // namespace kr
