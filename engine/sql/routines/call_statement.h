#pragma once
// CALL [database .] name ( [argument {, argument}] ): runs a stored procedure of the database's catalog.
// The same node without CALL (a statement "name ( arguments )", or TABLE ( name ( arguments ) ) as an
// operand of a query) is a function call: it runs a stored function that returns a table, and its cursor is
// the statement's result.
//
// The first execution loads a private copy of the procedure (kept until Unbind or Clear, so that a
// procedure changed by CREATE OR ALTER is seen after the next binding). Each argument is checked against
// its parameter: the same type passes; an integer parameter of a different type takes a value within its
// range; the other types follow krStoredArgumentFits. A local variable passed for an OUT parameter reaches
// the procedure as NULL. When the body returns, each OUT and INOUT value is written back into the local
// variable given for it, or into the column it names. The cursor and the counts of the body are the
// statement's.
//
// Errors (EkrInternalSQLException): "A stored procedure with the name %s does not exist", "Only proper
// stored procedures (not functions) may be invoked using the CALL construct", "You only call procedures
// and functions with SQL Data access lower or equal to that of the calling scope", "Argument count
// mismatch between declaration (stored procedure: %d) and use (call statement:%d) %s", "Type mismatch
// between formal and actual argument%s (expression: "%s")". A body error passes unchanged, and nothing is
// written back.
//
// The function call looks the name up among the process-wide functions (built-in, script, plug-in) first,
// then the stored functions of the database's catalog: none gives "Unknown function:"%s""
// (EkrInternalSQLException); any function but a stored one that returns a table gives "Only functions
// returning cursors may be called this way" (EkrSqlPSMException). Its arguments are checked as a procedure's
// are. A stored function is a private copy, like the procedure; a built-in one is shared and never freed
// here. GetResultTable keeps the rows of one run as a table until ReleaseResultTable, Unbind or Clear.
//
// Stored form (node version 1): the database name and the routine name (long strings), int32 argument
// count, the argument expressions as nodes, one byte: 1 for a function call, else 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/proxy/variant_list.h"
#include "engine/sql/routines/stored_procedures.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlCREATEFUNC;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

class TkrSqlExecStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlExecStatement, TkrSqlRootNode)

    explicit TkrSqlExecStatement(TkrSqlNode* aParent);
    ~TkrSqlExecStatement() override;

    TkrSqlName FProcName;
    TkrSqlName FDatabaseName;
    bool FFunctionCall = false;  // a function call, not CALL of a procedure

    std::u16string ProcNameStr() const { return FProcName.Get(); }
    // The database named, else the default database of the node's proxy.
    std::u16string DatabaseNameStr() const;
    void AddParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp);
    TkrSqlSimpleExpression& GetParm(int32_t aIndex) const;
    int32_t ExecParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
    TkrSqlCREATEPROC* TargetProc() const noexcept { return FTargetProc.get(); }
    TkrSqlCREATEFUNC* TargetFunc() const noexcept { return FTargetFunc.get(); }
    // The stored function the call names, looked up on first use and kept; nullptr when the name is a
    // shared function (built-in, script or plug-in), which is never kept: it may be removed from its
    // resolver before the next run; nullptr too for a stored procedure of the name. "Unknown
    // function:"%s"" when nothing has the name.
    TkrSqlCREATEFUNC* GetTargetFunc(TkrSqlContext* aContext);
    // The rows of a run as a table this node keeps: made by the first call, the same table after that.
    TkrSqlTableProxy& GetResultTable(TkrSqlContext* aContext);
    // Whether the kept table holds the rows of a run.
    bool HaveData() const noexcept { return FResultTable != nullptr; }
    // Frees the kept table: the next GetResultTable runs the function again.
    void ReleaseResultTable() noexcept;
    // Frees the arguments, the loaded routine and the kept table.
    void Clear();

    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void Bind(bool, TkrSqlContext*) override {}
    bool Simplify(TkrSqlContext*) override { return false; }
    // Unbinds the arguments and drops the routine found (the next run looks it up again).
    void Unbind() override;
    // An argument refers to the table, or the procedure has its name.
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    // The names, the arguments and the form; the routine found and the kept table are not copied.
    void Assign(const TkrSqlNode& aSource) override;
    // Same form, names equal without regard to case and identical arguments.
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "CALL " [database "."] name "(" arguments joined by ", " ")".
    std::u16string ToString() const override;
    // [database .] name ( arguments ): the text after CALL, and the call of a TABLE ( ) operand.
    std::u16string CallText() const;
    // The node, then the arguments.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlCREATEPROC& FindProcedure();
    // The stored function that returns a table, else the refusal.
    TkrSqlCREATEFUNC& TableFunction(TkrSqlContext* aContext);
    // The argument values for aRoutine's parameters, each checked against its parameter (a local variable
    // for an OUT parameter as NULL), with the argument's type and size.
    Ref<IkrTypedVariantList> BuildArguments(const std::function<const TkrSqlParmDef&(int32_t)>& aFormal,
                                            int32_t aParmCount, TkrSqlContext* aContext);
    void CheckArgument(const TkrSqlParmDef& aFormal, TkrSqlSimpleExpression& aArgument,
                       const os::Variant& aValue, TkrSqlContext* aContext) const;
    void WriteBack(TkrSqlSimpleExpression& aArgument, const os::Variant& aValue, TkrSqlContext* aContext);
    // The function's rows as a table the caller owns.
    std::unique_ptr<TkrSqlTableProxy> RunTableFunction(TkrSqlContext* aContext);

    std::vector<std::unique_ptr<TkrSqlSimpleExpression>> FParmList;
    std::unique_ptr<TkrSqlCREATEPROC> FTargetProc;
    std::unique_ptr<TkrSqlCREATEFUNC> FTargetFunc;
    std::unique_ptr<TkrSqlTableProxy> FResultTable;
};

}  // namespace kr
