#pragma once
// Builder of the built-in scalar functions (CASE, CAST, COALESCE, NULLIF, the string functions, EXTRACT
// and SYSTEM_ROW#): each becomes a function factor holding the function's node. A TRIM with neither a
// trim character nor a source is refused with "TRIM expects a value to trim at line %d, pos %d".
#include <memory>

#include "engine/sql/expr/expr_node.h"

namespace kr {

class TkrSqlBuilder;

// ScalarFunction: the function factor, created under aParent.
std::unique_ptr<TkrSqlFac> krBuildScalarFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

// AggregateFunction: an aggregate factor. MIN, MAX, SUM, AVG, MED, STD and LIST over an expression that
// contains an aggregate are refused with "Aggregate functions may not be nested"; an aggregate in the WHERE
// condition of its own query, or in the WHERE of UPDATE or DELETE, with "Aggregate functions are not allowed
// in a WHERE clause"; in a JOIN's ON with "... in an ON clause", in UPDATE's SET with "... in a SET clause"
// and in INSERT's VALUES with "... in a VALUES list"; one with no query to belong to (RETURN, a CHECK
// constraint) with "Aggregate functions are not allowed outside a query".
std::unique_ptr<TkrSqlFac> krBuildAggregateFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

}  // namespace kr
