#pragma once
// Stored procedures: CREATE [OR ALTER] PROCEDURE is at once the statement that stores a procedure in the
// catalog of its database ("$SQL$PROCEDURES", under the catalog lock from the existence checks to the end
// of the store) and the procedure itself. CALL loads a fresh, private copy from the catalog (see
// stored_routine_resolver.h) and runs its ExecuteBody.
//
// - The body is a statement block. It passes results back through OUT and INOUT parameters and through
//   the cursor its last query leaves.
// - A run has an execution context of its own whose variables are the parameters and the locals of the
//   block's DECLAREs (a DECLARE named like a parameter does not replace it), under a main-block scope.
//   OUT and INOUT values are copied back into the argument list when the block returns; when it raises,
//   nothing is copied back. The default database name of the procedure's proxy is restored either way.
// - The procedure runs with the default string-literal locale of the session that created it.
// - Procedure and function calls nest at most krMaxStoredFunctionDepth deep on one thread, together.
//
// Stored form (node version 2): int32 45015, int32 LCID of the default locale (0: none; absent in node
// version 1), the name (long string), the description (wide string), int32 parameter count and per
// parameter: name, int32 type, size, decimals, mode, character set, collation, int32 locale and code page;
// the block; the source (wide string); int32 null behaviour; int32 SQL access.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/routines/routine_model.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_columns.h"

namespace kr {

class IkrVariantList;

class TkrSqlCREATEPROC : public TkrSqlCREATE {
    KR_SQL_NODE_CLASS(TkrSqlCREATEPROC, TkrSqlCREATE)

    explicit TkrSqlCREATEPROC(TkrSqlNode* aParent);
    ~TkrSqlCREATEPROC() override;

    std::unique_ptr<TkrSqlStatementBlock> FBlock;
    TkrSqlName FDescription;
    TkrSqlName FProcName;
    TkrSqlName FDatabaseName;
    int32_t StreamVersion = 0;
    std::u16string FSource;  // the SQL text of the definition
    TkrSqlRoutineCharacteristics FCharacteristics = TkrSqlRoutineCharacteristics::Defaults();
    std::unique_ptr<TkrLocaleDescriptor> FDefaultStringLocale;

    std::u16string ProcNameStr() const { return FProcName.Get(); }
    void SetProcNameStr(std::u16string_view aValue) { FProcName.Set(aValue); }
    std::u16string DescriptionStr() const { return FDescription.Get(); }
    void SetDescriptionStr(std::u16string_view aValue) { FDescription.Set(aValue); }
    // The database named, else the default database of the node's proxy.
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }
    // " at line %d, pos %d" of the name token, empty without one.
    std::u16string ProcNameLoc() const { return FProcName.Location(); }

    // Appends a parameter; a name already in the list (without regard to case) raises "Duplicate name in
    // parameter list:"%s" %s" (the name and the location of the procedure name).
    void AddParam(std::u16string aName, TkrFieldType aDataType, int32_t aDecimals, int32_t aSize,
                  std::u16string aCharacterSet, int32_t aCodePage, std::u16string aCollationName,
                  int32_t aLocale, TkrSqlParmMode aMode);
    TkrSqlRoutineParmDef& GetParm(int32_t aIndex) const;
    int32_t ProcParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
    TkrSqlAccessIndicator SqlAccess() const noexcept { return FCharacteristics.SqlAccess; }
    // Frees the body, the parameters and the variables; characteristics all zero.
    void Clear();

    // CREATE PROCEDURE: checks the definition and stores it; 0.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    // Runs the procedure in a context of its own. aArgs holds one value per parameter (or is nullptr);
    // OUT and INOUT values are written back into it when the block returns. The cursor the block leaves
    // goes to aCursor. The block's result code.
    uint32_t ExecuteBody(TkrSqlContext* aContext, IkrVariantList* aArgs, bool aLiveResult,
                         TkrAbstractCursor*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected);

    void SetDatabase(TkrSqlDatabaseProxy* aDatabase) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    // Not supported: "Method not implemented:".
    void Assign(const TkrSqlNode& aSource) override;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
    bool Equals(const TkrSqlNode& aNode) const override;
    int32_t GetVersion() const override { return 2; }
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "CREATE PROCEDURE " name "(" parameter names joined by ", " ") AS " and the block's text.
    std::u16string ToString() const override;
    // The node, then the block.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // The parameters and the locals of the block's DECLAREs (built once).
    void PrepareLocals();

    std::vector<std::unique_ptr<TkrSqlRoutineParmDef>> FParmList;
    TkrSqlLocalList FLocals;
    bool FLocalsReady = false;
};

// Registers the storable node classes of procedures and CALL (once).
void krRegisterStoredProcedureClasses();

}  // namespace kr
