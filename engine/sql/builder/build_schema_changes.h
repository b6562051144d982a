#pragma once
// The builder rules of the statements that change an existing schema: CREATE INDEX (reached from the
// CREATE rule of build_data_definitions.cpp), DROP INDEX and DROP TABLE (the DROP rule) and ALTER TABLE
// (the ALTER rule). The other DROP and ALTER statements are refused as not supported yet.
#include <memory>

namespace kr {

class TkrSqlBuilder;
class TkrSqlNode;
class TkrSqlRootNode;

// CreateIndex, with [UNIQUE | PRIMARY] next.
std::unique_ptr<TkrSqlRootNode> krBuildCreateIndex(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

}  // namespace kr
