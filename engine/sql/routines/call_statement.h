#pragma once
// CALL [database .] name ( [argument {, argument}] ): runs a stored procedure of the database's catalog.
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
// Stored form (node version 1): the database name and the procedure name (long strings), int32 argument
// count, the argument expressions as nodes, one byte 0 (the function-call flag).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/routines/stored_procedures.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlSimpleExpression;

class TkrSqlExecStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlExecStatement, TkrSqlRootNode)

    explicit TkrSqlExecStatement(TkrSqlNode* aParent);
    ~TkrSqlExecStatement() override;

    TkrSqlName FProcName;
    TkrSqlName FDatabaseName;

    std::u16string ProcNameStr() const { return FProcName.Get(); }
    // The database named, else the default database of the node's proxy.
    std::u16string DatabaseNameStr() const;
    void AddParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp);
    TkrSqlSimpleExpression& GetParm(int32_t aIndex) const;
    int32_t ExecParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
    TkrSqlCREATEPROC* TargetProc() const noexcept { return FTargetProc.get(); }
    // Frees the arguments and the loaded procedure.
    void Clear();

    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void Bind(bool, TkrSqlContext*) override {}
    bool Simplify(TkrSqlContext*) override { return false; }
    // Unbinds the arguments and frees the loaded procedure.
    void Unbind() override;
    // An argument refers to the table, or the procedure has its name.
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    // Not supported: "Method not implemented:".
    void Assign(const TkrSqlNode& aSource) override;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "CALL " [database "."] name "(" arguments joined by ", " ")".
    std::u16string ToString() const override;
    // The node, then the arguments.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlCREATEPROC& FindProcedure();
    void CheckArgument(const TkrSqlParmDef& aFormal, TkrSqlSimpleExpression& aArgument,
                       const os::Variant& aValue, TkrSqlContext* aContext) const;
    void WriteBack(TkrSqlSimpleExpression& aArgument, const os::Variant& aValue, TkrSqlContext* aContext);

    std::vector<std::unique_ptr<TkrSqlSimpleExpression>> FParmList;
    std::unique_ptr<TkrSqlCREATEPROC> FTargetProc;
};

}  // namespace kr
