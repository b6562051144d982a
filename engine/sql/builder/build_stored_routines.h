#pragma once
// Builder rules of stored routine definitions, called by the CREATE rule.
#include <memory>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/routines/routine_model.h"

namespace kr {

class TkrSqlExecStatement;
class TkrSqlTableRef;

// RoutineCharacteristics of CREATE FUNCTION and CREATE PROCEDURE: each clause sets one member.
void krBuildRoutineCharacteristics(TkrSqlBuilder& aBuilder, TkrSqlRoutineCharacteristics& aCharacteristics);

// CreateProcedure, with PROCEDURE next: the CREATE PROCEDURE node (IsCreate set, IsAlter for OR ALTER).
std::unique_ptr<TkrSqlRootNode> krBuildCreateProcedure(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                       bool aAlter);

// CreateFunction, with FUNCTION next: the CREATE FUNCTION node (IsCreate set, IsAlter for OR ALTER).
std::unique_ptr<TkrSqlRootNode> krBuildCreateFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                      bool aAlter);

// The table function form of SimpleTableReference, with TABLE next: TABLE ( [database .] name ( [arguments] )
// ) [AS] alias into aItem, whose query becomes the call.
void krBuildTableFunctionReference(TkrSqlBuilder& aBuilder, TkrSqlTableRef& aItem);

// RoutineCall: [database .] name ( [arguments] ), a function call (the statement without CALL, and the
// call inside TABLE ( ) of a query).
std::unique_ptr<TkrSqlExecStatement> krBuildRoutineCall(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

}  // namespace kr
