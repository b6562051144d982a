#pragma once
// Helpers the builder rule files share: the refusal of a construct whose nodes are not built yet, and a
// value expression built as its node class.
#include <memory>
#include <string_view>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"

namespace kr {

class TkrSqlSELECT;

// Raises "Construct not supported yet: <construct> at line %d, pos %d" (the location of aAt).
[[noreturn]] void krRefuseConstruct(std::u16string_view aConstruct, PTokenRecord aAt);

// ValueExpression under aParent (an internal assertion when the rule answers another node class).
std::unique_ptr<TkrSqlSimpleExpression> krBuildSimpleExpression(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);
// SearchCondition under aParent (the same assertion).
std::unique_ptr<TkrSqlCondExp> krBuildSearchCondition(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

// --- Sub-queries (build_queries.cpp) ---------------------------------------------------------------------
// SelectBlock: a SELECT under aParent.
std::unique_ptr<TkrSqlSELECT> krBuildSelectBlock(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);
// ExistsPredicate: EXISTS ( SelectBlock ).
std::unique_ptr<TkrSqlCP> krBuildExistsPredicate(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);
// The rest of aValue [NOT] IN ( SelectBlock ) after "IN (" and the choice of the sub-query.
std::unique_ptr<TkrSqlCP> krBuildInSubquery(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                            std::unique_ptr<TkrSqlSimpleExpression> aValue, bool aNegated);
// QuantifiedSubquery after aValue and the operator: ALL | ANY | SOME ( SelectBlock ).
std::unique_ptr<TkrSqlCP> krBuildQuantifiedComparison(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                      std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                                      TkrSqlRelOp aOp);
// A scalar sub-query factor: the SelectBlock after "(" and the choice of the sub-query (the caller
// consumes the ")").
std::unique_ptr<TkrSqlFac> krBuildScalarSubquery(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

}  // namespace kr
