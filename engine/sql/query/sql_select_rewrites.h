#pragma once
// A SELECT treated as a tree rather than as something to run: its one-step rewrite and the questions
// about which tables and columns it names.
//
// - krSimplifySelect makes at most one rewrite and answers whether it changed the tree (the caller
//   repeats it until nothing changes): a SELECT without FROM items reads the one-row table "#dummy";
//   else the first of the selection expressions, the derived tables of the FROM items and the WHERE
//   condition that simplifies something ends the step.
// - krSelectRefersTo: false when a FROM item carries the name as its alias (the name is local there);
//   else true when the INTO target, a FROM item's table (or its derived table), a selection or the WHERE
//   condition names it.
// - krSelectRefersTo2: true when a selection, the WHERE condition or a derived table reads that column
//   (a reference without qualifier counts for every table).
// - krSelectRefersToTemp: a FROM item reads a temporary table of the statement (a name beginning with
//   '#' that is no meta table) or its derived table does.
// - krSelectAllColumnReferencesQualified: every column reference of the selection and of WHERE names
//   its table; those qualified by aAliasName add their column to aQualRefList. False without selections.
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class TkrSqlContext;
class TkrSqlSELECT;

bool krSimplifySelect(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);
bool krSelectRefersTo(TkrSqlSELECT& aSelect, std::u16string_view aTableName);
bool krSelectRefersTo2(TkrSqlSELECT& aSelect, std::u16string_view aTableName,
                       std::u16string_view aColumnName);
bool krSelectRefersToTemp(const TkrSqlSELECT& aSelect);
bool krSelectAllColumnReferencesQualified(TkrSqlSELECT& aSelect, std::u16string_view aAliasName,
                                          std::vector<std::u16string>& aQualRefList);

}  // namespace kr
