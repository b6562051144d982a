#pragma once
// The builder rules of the statements that change an existing schema: CREATE INDEX (reached from the
// CREATE rule of build_data_definitions.cpp), DROP INDEX and DROP TABLE (the DROP rule) and ALTER TABLE
// (the ALTER rule). The other DROP and ALTER statements are refused as not supported yet.
#include <cstdint>
#include <memory>

namespace kr {

class TkrSqlBuilder;
class TkrSqlLiteral;
class TkrSqlNode;
class TkrSqlRootNode;
class TkrSqlTableConstraint;
class TkrSqlTableElement;
enum TkrSqlDefaultType : int32_t;

// CreateIndex, with [UNIQUE | PRIMARY] next.
std::unique_ptr<TkrSqlRootNode> krBuildCreateIndex(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

// CreateTrigger, with TRIGGER next (build_triggers.cpp).
std::unique_ptr<TkrSqlRootNode> krBuildCreateTrigger(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                     bool aIsAlter);

// Defined in build_data_definitions.cpp, shared with CREATE TABLE: ColumnDefinition, TableConstraint, and
// DefaultValue (after DEFAULT; a literal default is created under aParent).
std::unique_ptr<TkrSqlTableElement> krBuildColumnDefinition(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);
std::unique_ptr<TkrSqlTableConstraint> krBuildTableConstraint(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);
TkrSqlDefaultType krBuildDefaultValue(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                      std::unique_ptr<TkrSqlLiteral>& aLiteral);

}  // namespace kr
