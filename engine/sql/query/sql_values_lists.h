#pragma once
// Small lists the query and data-manipulation nodes share: the VALUES rows of INSERT (a list of rows,
// each a list of items: an expression, NULL or DEFAULT), the column list of JOIN ... USING, the
// aggregate list of a SELECT and the argument holder of table functions, CALL and LOG.
//
// A VALUES row or list is deterministic while every item is: an item with a function whose value may
// change from call to call makes its row and the whole list non-deterministic, so that the statement
// builder does not fold such an INSERT into its neighbour.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class TkrSqlSimpleExpression;
class TkrSqlAggregate;
class TkrSqlSELECT;

class TkrSqlValueItem : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlValueItem, TkrSqlNode)

    explicit TkrSqlValueItem(TkrSqlNode* aParent);
    ~TkrSqlValueItem() override;

    // The keyword DEFAULT.
    bool Default() const noexcept { return FDefault; }
    void SetDefault(bool aDefault) noexcept { FDefault = aDefault; }
    // The value; nullptr for NULL and for DEFAULT.
    TkrSqlSimpleExpression* Simplex() const noexcept { return FSimplex.get(); }
    void SetSimplex(std::unique_ptr<TkrSqlSimpleExpression> aExpression);
    // No expression: NULL, or DEFAULT (which users test first).
    bool IsNull() const noexcept { return FSimplex == nullptr; }
    bool IsDeterministic(bool aWithinRow) const;
    bool RefersTo(std::u16string_view aTableName) const;
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    void Unbind();

    // The expression's; NULL and DEFAULT have no type ("undefined"), size 1 and no decimals.
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean DEFAULT, then the expression as an optional node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "DEFAULT ", the expression's text, or "NULL ".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    bool FDefault = false;
    std::unique_ptr<TkrSqlSimpleExpression> FSimplex;
};

// One VALUES row.
class TkrSqlValueList : public TkrSqlNodeList {
    KR_SQL_NODE_CLASS(TkrSqlValueList, TkrSqlNodeList)

    explicit TkrSqlValueList(TkrSqlNode* aOwner) : TkrSqlNodeList(aOwner) {}

    // Only value items ("Assertion failure" otherwise).
    TkrSqlNode* Add(std::unique_ptr<TkrSqlNode> aItem) override;
    TkrSqlValueItem* Item(int32_t aIndex) const { return static_cast<TkrSqlValueItem*>(GetItem(aIndex)); }
    bool IsDeterministic() const noexcept { return FIsDeterministic; }
    bool RefersTo(std::u16string_view aTableName) const;
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    void Unbind();

    // Only from another row: the items are cloned.
    void Assign(const TkrSqlNode& aSource) override;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
    // "(" + the items' texts joined by ", " + ")".
    std::u16string ToString() const override;

  private:
    bool FIsDeterministic = true;
};

// The rows of VALUES.
class TkrSqlValueListList : public TkrSqlNodeList {
    KR_SQL_NODE_CLASS(TkrSqlValueListList, TkrSqlNodeList)

    explicit TkrSqlValueListList(TkrSqlNode* aOwner) : TkrSqlNodeList(aOwner) {}

    // Only rows ("Assertion failure" otherwise).
    TkrSqlNode* Add(std::unique_ptr<TkrSqlNode> aItem) override;
    TkrSqlValueList* Row(int32_t aIndex) const { return static_cast<TkrSqlValueList*>(GetItem(aIndex)); }
    bool IsDeterministic() const noexcept { return FIsDeterministic; }
    // Moves every row of aList, in order, to the end of this list; aList is left empty.
    void Merge(TkrSqlValueListList& aList);
    bool RefersTo(std::u16string_view aTableName) const;
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    void Unbind();

    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
    // "VALUES " and the rows, each but the last followed by "," and a line break.
    std::u16string ToString() const override;

  private:
    bool FIsDeterministic = true;
};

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
