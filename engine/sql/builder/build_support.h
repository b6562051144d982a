#pragma once
// Helpers the builder rule files share: the refusal of a construct whose nodes are not built yet, and a
// value expression built as its node class.
#include <memory>
#include <string_view>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"

namespace kr {

// Raises "Construct not supported yet: <construct> at line %d, pos %d" (the location of aAt).
[[noreturn]] void krRefuseConstruct(std::u16string_view aConstruct, PTokenRecord aAt);

// ValueExpression under aParent (an internal assertion when the rule answers another node class).
std::unique_ptr<TkrSqlSimpleExpression> krBuildSimpleExpression(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

}  // namespace kr
