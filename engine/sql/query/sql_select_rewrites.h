#pragma once
// A SELECT treated as a tree rather than as something to run: its one-step rewrite and the questions
// about which tables and columns it names.
//
// - krSimplifySelect makes at most one rewrite and answers whether it changed the tree (the caller
//   repeats it until nothing changes): a SELECT without FROM items reads the one-row table "#dummy";
//   else the first of the selection expressions, the derived tables of the FROM items and the WHERE
//   condition that simplifies something ends the step; else an EXISTS is turned into an IN, else an IN
//   sub-query into a join.
// - The EXISTS rewrite: in a SELECT over one FROM item M whose WHERE is one AND-term, EXISTS (SELECT ...
//   FROM T WHERE T.c = M.m) (no NOT, T a table of the statement's database, no TOP) becomes
//   M.m IN (SELECT DISTINCT c FROM T): the same rows, the sub-query no longer correlated.
// - The IN rewrite: a SELECT over one FROM item with alias A, whose every selection begins with "A."
//   and whose WHERE is one AND-term holding A.m IN (SELECT c FROM T2) or A.m IN (SELECT c FROM T2 WHERE
//   A.m = T2.c) (no NOT, the sub-query over one stored table, without TOP, selecting the column c
//   itself), gets a second FROM item flattened_in_table_1, (SELECT DISTINCT c FROM T2), and the IN
//   factor becomes flattened_in_table_1.c = A.m. The rows are the same; the sub-query is read once
//   instead of once per row.
// - krSelectRefersTo: false when a FROM item carries the name as its alias (the name is local there);
//   else true when the INTO target, a FROM item's table (or its derived table), a selection or the WHERE
//   condition names it.
// - krSelectRefersTo2: true when a selection, the WHERE condition or a derived table reads that column
//   (a reference without qualifier counts for every table).
// - krSelectRefersToTemp: a FROM item reads a temporary table of the statement (a name beginning with
//   '#' that is no meta table) or its derived table does.
// - krSelectAllColumnReferencesQualified: every column reference of the selection and of WHERE names
//   its table; those qualified by aAliasName add their column to aQualRefList. False without selections.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class TkrSqlContext;
class TkrSqlFieldRef;
class TkrSqlNode;
class TkrSqlSELECT;
class TkrSqlSimpleExpression;

bool krSimplifySelect(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);
// The value a selection expression stands for: the builder writes an item as a condition holding one
// bare expression, which is looked through here (nullptr stays nullptr).
// A parenthesised expression under a unary minus is a value of its own and is not looked through.
TkrSqlSimpleExpression* krValueExpression(TkrSqlSimpleExpression* aExpression);
// The column an expression reads as it stands (no unary minus, no arithmetic), nullptr otherwise.
TkrSqlFieldRef* krPlainColumnOf(TkrSqlSimpleExpression* aExpression);
// A new expression under aParent that reads the column aField (of aTable when given).
std::unique_ptr<TkrSqlSimpleExpression> krColumnExpression(TkrSqlNode* aParent, std::u16string_view aTable,
                                                           std::u16string_view aField,
                                                           bool aAddedByWildcard = false);
bool krSelectRefersTo(TkrSqlSELECT& aSelect, std::u16string_view aTableName);
bool krSelectRefersTo2(TkrSqlSELECT& aSelect, std::u16string_view aTableName,
                       std::u16string_view aColumnName);
bool krSelectRefersToTemp(const TkrSqlSELECT& aSelect);
bool krSelectAllColumnReferencesQualified(TkrSqlSELECT& aSelect, std::u16string_view aAliasName,
                                          std::vector<std::u16string>& aQualRefList);

}  // namespace kr
