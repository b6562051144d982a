#pragma once
// INSERT INTO [database .] table: one row of defaults (DEFAULT VALUES), the rows of a VALUES list, or the
// rows of a query, inserted into one table inside an implicit transaction of the statement's own (a
// nested level inside START TRANSACTION). The statement answers the number of rows inserted, or 0 when it
// failed: a refused post stops the statement with the engine's code and every row of it is rolled back.
//
// Target columns: the listed ones, else every field of the table in field order. VALUES rows: more values
// than target columns fail with code 9985 "Column number mismatch. Source has more columns than target
// (%d vs %d)"; without a column list another count fails with 9985 "Error in INSERT statement:Source table
// expression's column count does not match target table"; listed columns without a value keep their
// defaults, DEFAULT keeps the default, NULL stores NULL. A DOUBLE PRECISION value for a DECIMAL column is
// rounded to the column's scale in decimal arithmetic (half away from zero). A query source needs as many
// visible columns as there are target columns (the same 9985 text); its column types are checked from the
// query's result columns before a row is copied ("The type for source column %d (column name "%s") is
// incompatible with the type for  target column %d (column name "%s")").
//
// Type rules shared with UPDATE: a value must be assignment compatible with its column, else "Type
// mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not assignment
// compatible". Strictly, a type takes itself and the types of its family (numbers, text, binary); with the
// session option NONSTRICTASSIGNMENT "1" anything goes except binary values into non-text, non-binary
// columns and memo values into non-text columns. A parameter may also give a DATE, TIME or TIMESTAMP
// column a TIMESTAMP, a GUID column text, and any column NULL.
//
// Refusals: no-processing mode ("INSERT INTO not supported in no processing mode"), a table that cannot
// be opened ("Unable to open table: ..."), an unknown column ("Unknown column: ..."), a read-only table
// (result 10763, nothing done).
//
// Consecutive INSERT ... VALUES statements of one statement list on the same table of the same database,
// with equal column lists (or none), without parameters and with deterministic values, are compiled into
// one statement with all their rows.
//
// Text form: "INSERT INTO [db.]table" then " DEFAULT VALUES " or "(columns) " and the VALUES or query text.
// Node stream (version 2): database name, table name (long strings), DEFAULT VALUES flag; without it a
// flag and the column list when there is one, the query and the VALUES list as optional nodes. A version-1
// stream has no database name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/engine_cursor.h"
#include "engine/foundation/intrusive_ptr.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlFieldProxy;
class TkrSqlTableProxy;

// --- Rules shared by INSERT, UPDATE and DELETE ----------------------------------------------------------

// The SQL name of a type in messages: the varying name when aDecimals is 0.
std::u16string krSqlTypeName(TkrFieldType aType, int32_t aDecimals);
// The strict rule: the same type, or one of the same family.
bool krSqlStrictlyCompatible(TkrFieldType aSource, TkrFieldType aTarget) noexcept;
// The VALUES and UPDATE rule for aExpression into aTarget; raises the type-mismatch message.
void krSqlCheckAssignment(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext,
                          TkrSqlFieldProxy& aTarget, bool aNonStrict);
// The first step of a data statement: "<aStatement> not supported in no processing mode" while the
// thread runs a text in that mode, else a cursor passed in is freed (aCursor is nullptr after).
void krSqlBeginDataChange(std::u16string_view aStatement, TkrAbstractCursor*& aCursor);
// The implicit transaction of a data statement on aTable: 10763 for a read-only table, else the code of a
// start the engine refuses; otherwise aBody runs in a transaction level of its own, answering the rows it
// changed and setting aResult to the code of a refused row. A code or an exception rolls the level back
// (aRowsAffected 0, the exception passes on); else the level commits and aRowsAffected takes the rows.
uint32_t krSqlRunImplicitTransaction(TkrSqlTableProxy& aTable, int32_t& aRowsAffected,
                                     const std::function<int32_t(uint32_t& aResult)>& aBody);
// Clears a binding-in-progress flag when it goes.
struct TkrSqlBindingFlag {
    bool& Flag;
    explicit TkrSqlBindingFlag(bool& aFlag) noexcept : Flag(aFlag) { Flag = true; }
    ~TkrSqlBindingFlag() { Flag = false; }
};
// The handler a statement gives its target table, which calls it when the table must close (another
// statement needs it alone): under the statement's lock container the statement is unbound, which lets
// the table go, unless the statement is running. Disconnect (also at destruction) ends the calls and
// waits for one that is running.
class TkrSqlCloseRequests {
  public:
    explicit TkrSqlCloseRequests(TkrSqlRootNode& aStatement) noexcept : fStatement(aStatement) {}
    ~TkrSqlCloseRequests() { Disconnect(); }
    TkrSqlCloseRequests(const TkrSqlCloseRequests&) = delete;
    TkrSqlCloseRequests& operator=(const TkrSqlCloseRequests&) = delete;

    // Makes the handler on first use and hands it to aTable.
    void Register(TkrSqlTableProxy& aTable);
    void Disconnect() noexcept;

  private:
    void RequestClose() noexcept;
    TkrSqlRootNode& fStatement;
    Ref<TkrRequestCloseHandlerEvent> fHandler;
};

// A DOUBLE PRECISION value rounded to aScale decimals, half away from zero, as a decimal value.
os::Variant krSqlRoundToDecimal(double aValue, int32_t aScale);

// --- VALUES ---------------------------------------------------------------------------------------------

// One value of a VALUES row: DEFAULT, NULL (neither has an expression) or an expression.
class TkrSqlValueItem : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlValueItem, TkrSqlNode)

    explicit TkrSqlValueItem(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
    ~TkrSqlValueItem() override;

    bool FDefault = false;
    TkrSqlSimpleExpression* Simplex() const noexcept { return FSimplex.get(); }
    void SetSimplex(std::unique_ptr<TkrSqlSimpleExpression> aExpression) {
        FSimplex = std::move(aExpression);
    }
    bool IsNull() const noexcept { return !FSimplex; }
    bool IsDeterministic(bool aWithinRow) const;
    bool HasParameter() const;

    // The expression's; "undefined" (type), 1 and 0 without one.
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // DEFAULT as a Boolean, then the expression as an optional node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "DEFAULT ", the expression's text, or "NULL ".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimplex;
};

// One row: "(" items ")".
class TkrSqlValueList : public TkrSqlItemList<TkrSqlValueItem> {
    KR_SQL_NODE_CLASS(TkrSqlValueList, TkrSqlItemList<TkrSqlValueItem>)

    explicit TkrSqlValueList(TkrSqlNode* aOwner) : TkrSqlItemList(aOwner) {}
    bool IsDeterministic() const;
    std::u16string ToString() const override;
};

// All rows: "VALUES " and the rows separated by "," and a line break.
class TkrSqlValueListList : public TkrSqlItemList<TkrSqlValueList> {
    KR_SQL_NODE_CLASS(TkrSqlValueListList, TkrSqlItemList<TkrSqlValueList>)

    explicit TkrSqlValueListList(TkrSqlNode* aOwner) : TkrSqlItemList(aOwner) {}
    bool IsDeterministic() const;
    bool HasParameter() const;
    // Appends copies of aList's rows (made under this list's owner).
    void Merge(const TkrSqlValueListList& aList);
    std::u16string ToString() const override;
};

// --- INSERT ---------------------------------------------------------------------------------------------

class TkrSqlINSERT : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlINSERT, TkrSqlRootNode)

    explicit TkrSqlINSERT(TkrSqlNode* aParent);
    ~TkrSqlINSERT() override;

    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;
    bool FDefaultValues = false;
    // The qualifier, else the proxy's default database name.
    std::u16string DatabaseNameStr() const;
    std::u16string TableNameStr() const { return FTableName.Get(); }
    // The explicit column list (nullptr when none).
    TkrSqlNodeList* InsertColumnList() const noexcept { return FInsertColumnList.get(); }
    void AddInsertColumn(const TTokenRecord* aColumn);
    TkrSqlRootNode* TableExp() const noexcept { return FTableExp.get(); }
    void SetTableExp(std::unique_ptr<TkrSqlRootNode> aQuery) { FTableExp = std::move(aQuery); }
    TkrSqlValueListList* ValueListList() const noexcept { return FValueListList.get(); }
    void SetValueListList(std::unique_ptr<TkrSqlValueListList> aRows) { FValueListList = std::move(aRows); }
    // Whether aLater's rows can join this statement's (see the top of this file).
    bool CanTakeRowsOf(const TkrSqlINSERT& aLater) const;

    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void Unbind() override;
    bool Simplify(TkrSqlContext* aContext) override;
    // The target table, or a VALUES row referring to it; the query is not looked at.
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;

    int32_t GetVersion() const override { return 2; }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    int32_t InsertDefaults(uint32_t& aResult);
    int32_t InsertValues(TkrSqlContext* aContext, uint32_t& aResult);
    int32_t InsertQueryRows(TkrSqlContext* aContext, int32_t& aRecordsRead, uint32_t& aResult);

    std::unique_ptr<TkrSqlNodeList> FInsertColumnList;
    std::unique_ptr<TkrSqlRootNode> FTableExp;
    std::unique_ptr<TkrSqlValueListList> FValueListList;
    TkrSqlCloseRequests siRequestClose{*this};
    std::unique_ptr<TkrSqlTableProxy> FT;
    std::vector<TkrSqlFieldProxy*> fTargets;  // the target column of each value position
    bool Bound = false;
    bool Binding = false;
};

// Enters the node classes of INSERT, UPDATE and DELETE in the node-class registry (once).
void krRegisterDataChangeStatements();

}  // namespace kr
