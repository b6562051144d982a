#pragma once
// Builder rules of stored routine definitions, called by the CREATE rule.
#include <memory>

#include "engine/sql/builder/sql_builder.h"

namespace kr {

class TkrSqlTableRef;

// CreateFunction, with FUNCTION next: the CREATE FUNCTION node (IsCreate set, IsAlter for OR ALTER).
std::unique_ptr<TkrSqlRootNode> krBuildCreateFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                      bool aAlter);

// The table function form of SimpleTableReference, with TABLE next: TABLE ( [database .] name ( [arguments] )
// ) [AS] alias into aItem, whose query becomes the call.
void krBuildTableFunctionReference(TkrSqlBuilder& aBuilder, TkrSqlTableRef& aItem);

}  // namespace kr
