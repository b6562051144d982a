#pragma once
// Live results: a SELECT whose rows are plainly the rows of one base table hands the client a cursor on
// that table itself (opened for shared writing), through which the client may change what it reads.
//
// krTryLiveResult decides on a bound SELECT and, when it grants, answers a new proxy over a duplicate
// of the table's cursor (owned by the SELECT; see below for its index, range and mapping). Each
// refusal writes its reason to the normal plan log and answers nullptr; the caller then builds a copied
// result. A refusal is not an error; errors while the duplicate is made pass on unchanged.
//
// Refused, in this order: a sub-query in the selection (a scalar sub-query first in an item) or an IN
// sub-query in WHERE; an INTO target; a meta table; anything but exactly one table; a temporary or
// unnamed table; GROUP BY, HAVING or aggregates; TOP; DISTINCT; a table of another database proxy; a
// cursor wrapper; a result column that is not a simple expression, is a function call, a BLOB expression
// or holds a correlated sub-query; an ORDER BY that no index gives (each item naming the segment's field,
// in its direction, casing, locale and null behaviour; a computed column under a field's name never
// matches that field).
//
// The table's own columns under their own names, in the table's order (SELECT * among them), with no
// WHERE or one that is constant and true: the client reads the duplicate itself, on the ORDER BY's index
// or the first one. Otherwise the proxy is given a mapping cursor, which the client reads: plain columns
// by name, other columns computed from their expression's text, the active index's key fields hidden, and
// the WHERE condition's text as the filter of the table's cursor. A WHERE of one term narrows the
// duplicate to a key range (on the ORDER BY's index, else on the index giving the deepest range):
// equalities on the leading key fields, then a begins-with (a partial key field) or a bound on the next
// ascending one, closed by a factor with the mirrored operator. A range is only ever wider than the
// condition, which the filter still applies to every row: only fixed values that are key values of the
// field take part, texts only where the key compares as the condition does (a key that ignores case holds
// every case of an equal value but does not order by case; a case-sensitive key with a locale does not
// take part). A text that cannot stand alone (it names what only the statement knows, such as a local
// variable) refuses the request.
//
// The lines, as written: "Live result requested", "Query has sub query, live request cannot be
// satisfied", "Query has INTO clause, ...", "Request is for a system table, ...", "Request is for
// multi-table query, ...", "Outermost table is an intermediate result, ...", "Request is limited, ...",
// "Request is for distinct values, ...", "Table is not part of the current default database, ...",
// "Table is a cursor wrapper, ...", the column lines ("A Column requested (...) is not all simple
// source columns, ...", "Column expression \"...\" is a function expression, ..." and the BLOB and
// correlated forms), "Query is grouped, ...", "Query is ordered in a way that does not match an existing
// index, ...", "Found matching index:<name>", "Not able to build valid SQL filter, ..." when the mapping
// cursor cannot be set, and "Result is live" when granted; verbose lines name the indexes considered and
// the range found ("Found range. Depth:<n>") and how each factor was judged for it.
#include <memory>

namespace kr {

class TkrSqlContext;
class TkrSqlSELECT;
class TkrSqlTableProxy;

std::unique_ptr<TkrSqlTableProxy> krTryLiveResult(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);

}  // namespace kr
