#pragma once
// Searched UPDATE and DELETE on one table. Both run in two passes inside an implicit transaction of their
// own (a nested level inside START TRANSACTION): first the row builder finds every row of the table that
// satisfies WHERE and the statement collects the record ids; then each collected row is read again with
// a write lock and changed or deleted. A row deleted by another session between the passes is skipped
// and not counted (8708). Any other failure of a row stops the statement with its code, rolls every row
// back and reports 0 rows; an exception (a cancel or time-out of the statement among them) does the same
// and passes on. The thread's deadline is checked every 100 deleted rows and every 128 updated rows.
//
// UPDATE computes the new values of all SET items on the row as it was read before it assigns any of
// them, so SET a = b, b = a swaps. SET c = NULL stores NULL, SET c = DEFAULT the column's default. Values
// follow the type rules of INSERT (sql_insert.h).
//
// Columns of WHERE and of SET expressions name fields of the target table (unqualified, or qualified by
// the table's name or correlation name); anything else is asked of the enclosing statement, and without
// one fails with "Unknown column: ...".
//
// Refusals: no-processing mode ("UPDATE not supported in no processing mode", "DELETE FROM not supported
// in no processing mode"), a table that cannot be opened ("Unable to open table: ..."), an unknown SET
// column ("Unknown column: ..."), a read-only table (result 10763).
//
// Text forms: "DELETE FROM <table> " [" WHERE " condition]; "UPDATE <table> SET <items>" [" WHERE "
// condition], an item "column = " and "DEFAULT ", the expression or "NULL ". Node streams: the table
// reference, (UPDATE) the SET list, the WHERE condition as an optional node; an item: column name,
// DEFAULT flag, the expression as an optional node.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlFieldProxy;
class TkrSqlTableProxy;

// One SET item: column = value.
class TkrSqlUpdateItem : public TkrSqlColumnDefiner {
    KR_SQL_NODE_CLASS(TkrSqlUpdateItem, TkrSqlColumnDefiner)

    explicit TkrSqlUpdateItem(TkrSqlNode* aParent) : TkrSqlColumnDefiner(aParent) {}
    ~TkrSqlUpdateItem() override;

    TkrSqlName FColumnName;
    bool FDefault = false;
    TkrSqlSimpleExpression* Simplex() const noexcept { return FSimplex.get(); }
    void SetSimplex(std::unique_ptr<TkrSqlSimpleExpression> aExpression) {
        FSimplex = std::move(aExpression);
    }
    std::u16string ColumnNameStr() const { return FColumnName.Get(); }

    TkrSqlFieldProxy* F = nullptr;  // the target field, set by binding
    os::Variant FNewValue;

    // FNewValue := NULL, the column's default (DEFAULT) or the expression's value.
    void CalcNewValue(TkrSqlContext* aContext);
    void AssignNewValue();
    void CheckTypes(TkrSqlContext* aContext, bool aNonStrict);

    // The item's column, by token when it has one, with the item as its info.
    void AddColumnDef(TkrColumnList& aTargetColumns) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimplex;
};

class TkrSqlUpdateList : public TkrSqlItemList<TkrSqlUpdateItem> {
    KR_SQL_NODE_CLASS(TkrSqlUpdateList, TkrSqlItemList<TkrSqlUpdateItem>)

    explicit TkrSqlUpdateList(TkrSqlNode* aOwner) : TkrSqlItemList(aOwner) {}
};

// What UPDATE and DELETE share: the target table reference, WHERE, the two passes.
class TkrSqlSearchedChange : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlSearchedChange, TkrSqlRootNode)

    explicit TkrSqlSearchedChange(TkrSqlNode* aParent);
    ~TkrSqlSearchedChange() override;

    TkrSqlTableRef* TableRef() const noexcept { return FTableRef.get(); }
    void SetTableRef(std::unique_ptr<TkrSqlTableRef> aTableRef) { FTableRef = std::move(aTableRef); }
    TkrSqlCondExp* CondExpWhere() const noexcept { return FCondExpWhere.get(); }
    void SetWhere(std::unique_ptr<TkrSqlCondExp> aWhere) { FCondExpWhere = std::move(aWhere); }

    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                 std::u16string_view aTableName, std::u16string_view aColumnName,
                                 const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                 TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                 bool aMustSucceed) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;

  protected:
    // The statement's name in the no-processing refusal.
    virtual std::u16string_view StatementName() const = 0;
    // Binding of the statement's own parts, after the table is open.
    virtual void BindChange(TkrSqlContext*) {}
    // Before the first row: type checks.
    virtual void PrepareChange(TkrSqlContext*) {}
    // The change of the current row of FT: the engine's code.
    virtual uint32_t ChangeRow(TkrSqlContext* aContext) = 0;
    // The deadline is checked once every so many rows.
    virtual int32_t DeadlineInterval() const = 0;
    // " WHERE " and the condition's text; empty without a condition.
    std::u16string WhereText() const;

    TkrSqlCloseRequests sdRequestClose{*this};
    std::unique_ptr<TkrSqlTableRef> FTableRef;
    std::unique_ptr<TkrSqlCondExp> FCondExpWhere;
    std::unique_ptr<TkrSqlTableProxy> FT;
    bool Bound = false;
    bool Binding = false;
};

class TkrSqlDELETE : public TkrSqlSearchedChange {
    KR_SQL_NODE_CLASS(TkrSqlDELETE, TkrSqlSearchedChange)

    explicit TkrSqlDELETE(TkrSqlNode* aParent) : TkrSqlSearchedChange(aParent) {}

    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  protected:
    std::u16string_view StatementName() const override { return u"DELETE FROM"; }
    uint32_t ChangeRow(TkrSqlContext* aContext) override;
    int32_t DeadlineInterval() const override { return 100; }
};

class TkrSqlUPDATE : public TkrSqlSearchedChange {
    KR_SQL_NODE_CLASS(TkrSqlUPDATE, TkrSqlSearchedChange)

    explicit TkrSqlUPDATE(TkrSqlNode* aParent);
    ~TkrSqlUPDATE() override;

    TkrSqlUpdateList& UpdateList() const noexcept { return *FUpdateList; }

    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  protected:
    std::u16string_view StatementName() const override { return u"UPDATE"; }
    void BindChange(TkrSqlContext* aContext) override;
    void PrepareChange(TkrSqlContext* aContext) override;
    uint32_t ChangeRow(TkrSqlContext* aContext) override;
    int32_t DeadlineInterval() const override { return 128; }

  private:
    std::unique_ptr<TkrSqlUpdateList> FUpdateList;
    TkrColumnList FColumnList;
};

}  // namespace kr
