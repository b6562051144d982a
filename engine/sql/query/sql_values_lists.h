#pragma once
// Small lists the query nodes share: the column list of JOIN ... USING, the aggregate list of a SELECT
// and the argument holder of table functions, CALL and LOG. (The VALUES rows of INSERT stand with the
// INSERT statement.)
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class TkrSqlSimpleExpression;
class TkrSqlAggregate;
class TkrSqlSELECT;

// One column of JOIN ... USING: a column name (compared, stored and copied as TkrSqlColumn does) that
// prints as " " + the name.
class TkrSqlUsingItem : public TkrSqlColumn {
    KR_SQL_NODE_CLASS(TkrSqlUsingItem, TkrSqlColumn)

    explicit TkrSqlUsingItem(TkrSqlNode* aParent) : TkrSqlColumn(aParent) {}
    std::u16string ToString() const override { return u" " + ColumnNameStr(); }
};

class TkrSqlUsingList : public TkrSqlNodeList {
    KR_SQL_NODE_CLASS(TkrSqlUsingList, TkrSqlNodeList)

    explicit TkrSqlUsingList(TkrSqlNode* aOwner) : TkrSqlNodeList(aOwner) {}

    TkrSqlUsingItem* Item(int32_t aIndex) const { return static_cast<TkrSqlUsingItem*>(GetItem(aIndex)); }
    // Some item names aName (case-insensitive); the table name is not looked at.
    bool ReferencesFieldName(std::u16string_view aName) const;
    bool RefersTo(std::u16string_view, std::u16string_view aColumnName) const {
        return ReferencesFieldName(aColumnName);
    }
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
};

// The aggregates of a SELECT (not owned).
class TkrSqlAggregateList : public TkrSqlNodeList {
    KR_SQL_NODE_CLASS(TkrSqlAggregateList, TkrSqlNodeList)

    explicit TkrSqlAggregateList(TkrSqlNode* aOwner) : TkrSqlNodeList(aOwner) { SetOwnsItems(false); }

    TkrSqlAggregate* Item(int32_t aIndex) const;
    // False (the aggregates are answered without reading records) only when every aggregate is a COUNT
    // without DISTINCT of no argument, or of the first GROUP BY column of aSelect written with the same
    // letters; always true without GROUP BY.
    bool NeedToReadRecords(TkrSqlSELECT& aSelect) const;
};

// The argument of a table function, CALL or LOG: an expression it owns.
class TkrSqlExecParm {
  public:
    explicit TkrSqlExecParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp);
    ~TkrSqlExecParm();
    TkrSqlExecParm(const TkrSqlExecParm&) = delete;
    TkrSqlExecParm& operator=(const TkrSqlExecParm&) = delete;

    TkrSqlSimpleExpression* ValueExp() const noexcept { return FValueExp.get(); }
    bool RefersTo(std::u16string_view aTableName) const;
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    std::u16string ToString() const;
    void Unbind();

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FValueExp;
};

// Enters the storable list classes of this file in the node-class registry (once).
void krRegisterSqlValueListNodeClasses();

}  // namespace kr
