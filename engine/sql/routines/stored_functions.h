#pragma once
// Stored functions: CREATE [OR ALTER] FUNCTION is at once the statement that stores a function in the
// catalog of its database and the function itself. Executing the statement checks the definition and
// stores the node, serialised, as a row of "$SQL$FUNCTIONS" (under the catalog lock from the existence
// checks to the end of the store). A call by name loads a fresh, private copy from the catalog (see
// stored_routine_resolver.h), owned by the node that looked it up; that copy runs.
//
// - A function has one body: a statement block (BEGIN ... END, whose RETURN sets the result), a single
//   RETURN of an expression, or a single RETURN of a query (a table function).
// - Every call runs in an execution context of its own whose variables are the parameters, the locals
//   and "$$RESULT$$", under a main-block scope, so that RETURN ends only that call. The default database
//   name of the function's database proxy is saved before and restored after the call, also on failure.
// - With RETURNS NULL ON NULL INPUT a call with a NULL argument gives NULL without running the body.
// - A table function called as a scalar gives "$$ENCAPSULATED$$CURSOR" followed by 16 upper-case hex
//   digits that identify the result cursor.
// - Calls nest at most krMaxStoredFunctionDepth deep on one thread (a function calling itself included):
//   the next level is refused with EkrSqlPSMException "Stored function calls nested too deeply (more than
//   %d levels): %s" instead of running the thread out of stack.
// - A table call of a function whose block ends without a RETURN of a query raises "Semantic error:
//   Function "%s" must return a value" (there is no table to give).
//
// Stored form (inside the node frame, node version 1): int32 45015, the name as long string, the
// description as wide string, int32 parameter count and per parameter: name (long string), int32 type,
// size, decimals, character set and collation (long strings), int32 locale and code page; int32 result
// type, size and decimals; the block, the value expression and the query as optional nodes; the source as
// wide string; int32 null behaviour, int32 SQL access and one byte deterministic. The database name, the
// table flag, CLR, the result's character set, code page, collation and locale are not stored: a loaded
// function tells a table function by ReturnsTable.
//
// A copy belongs to the statement that loaded it and runs on that statement's thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/routines/routine_model.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_columns.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlContext;
class TkrSqlDatabaseProxy;
class TkrSqlTableProxy;
struct TkrSqlExecScope;

// The version every stored routine stream begins with.
inline constexpr int32_t krRoutineStreamVersion = 45015;
// The deepest nesting of stored function calls on one thread.
inline constexpr int32_t krMaxStoredFunctionDepth = 64;

class TkrSqlCREATEFUNC : public TkrSqlRoutineFunc {
    KR_SQL_NODE_CLASS(TkrSqlCREATEFUNC, TkrSqlRoutineFunc)

    explicit TkrSqlCREATEFUNC(TkrSqlNode* aParent);
    ~TkrSqlCREATEFUNC() override;

    std::unique_ptr<TkrSqlNode> FValueExp;         // RETURN expression
    std::unique_ptr<TkrSqlStatementBlock> FBlock;  // BEGIN ... END
    std::unique_ptr<TkrSqlNode> FSelect;           // RETURN query
    bool FIsTableFunction = false;                 // declared RETURNS TABLE
    std::u16string FSource;                        // the SQL text of the definition
    TkrSqlRoutineCharacteristics FCharacteristics = TkrSqlRoutineCharacteristics::Defaults();
    TkrSqlName FDatabaseName;  // the database written before the name
    int32_t StreamVersion = 0;
    // True for a node the parser built, false for a copy read from the catalog.
    bool FIntrinsic = true;

    // A parameter with mode pmIn and no default; a name already in the list (without regard to case)
    // raises "Duplicate name in parameter list:"%s" %s" (the name and the location of the function name).
    void AddParam(std::u16string aName, TkrFieldType aDataType, int32_t aDecimals, int32_t aSize,
                  std::u16string aCharacterSet, int32_t aCodePage, std::u16string aCollationName,
                  int32_t aLocale);
    // The database named, else the default database of the node's proxy (empty without a proxy).
    std::u16string DatabaseNameStr() const;
    // " at line %d, pos %d" of the name token, empty without one.
    std::u16string FuncNameLoc() const;
    // With a block: at least one RETURN and every RETURN returns a query (a RETURN without value raises
    // "Semantic error: Return of function "%s" must return a value"); without: whether the body is a query.
    bool ReturnsTable() const;
    // A table function evaluated as a value gives the text of its result cursor
    // ("$$ENCAPSULATED$$CURSOR" and 16 hexadecimal digits): its value is of a text type then.
    TkrFieldType GetReturnType() const override;
    int32_t GetReturnSize() const override;
    bool IsTableFunctionResult() override { return ReturnsTable(); }
    bool ModifiesData() const override { return FCharacteristics.SqlAccess == saModifiesData; }
    bool IsStoredCopy() const override { return !FIntrinsic; }
    const TkrSqlParmDef* FormalParm(int32_t aIndex) const override;
    // Frees the body, the parameters, the variables and the result table; characteristics all zero.
    void Clear();

    // CREATE FUNCTION: checks the definition and stores it; 0.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    // The scalar call.
    os::Variant GetValue(IkrTypedVariantList& aArgs, TkrSqlNode* aOwner, TkrSqlContext* aContext) override;
    // The table call: the rows of the query the body returns, as a read-only table this node keeps until
    // the next table call (or until it is cleared). aArgs holds one value per parameter.
    TkrSqlTableProxy* GetResultTable(TkrSqlContext* aContext, IkrTypedVariantList* aArgs);
    TkrSqlTableProxy* ResultTable() const noexcept { return FResultTable.get(); }
    // Hands the result table of the last table call to the caller.
    std::unique_ptr<TkrSqlTableProxy> TakeResultTable() noexcept;

    int32_t ArgumentCount() const override { return ParmCount(); }
    bool IsDeterministic() const override { return FCharacteristics.IsDeterministic; }
    void Bind(bool, TkrSqlContext*) override {}
    void Unbind() override;
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) override;
    void SetDatabase(TkrSqlDatabaseProxy* aDatabase) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The fixed text "TkrSqlCREATEFUNC.ToString - not impl".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlNode* Body() const noexcept;
    // The parameters, the locals of the block and "$$RESULT$$" (built once).
    void PrepareLocals();
    // Defines the variables in aContext and stores the arguments under the parameters' names; answers
    // whether an argument is NULL. With aLocales each value keeps its locale, and one without takes a new
    // descriptor of its parameter's locale, kept in aLocales; without, values are stored without locale.
    bool BindArguments(TkrSqlContext& aContext, IkrTypedVariantList* aArgs,
                       std::vector<std::unique_ptr<TkrLocaleDescriptor>>* aLocales = nullptr);
    // Runs the block under a main-block scope, else the query ("Invalid function call" for an expression);
    // the cursor it hands out goes to aCursor.
    void RunBody(TkrSqlContext& aContext, TkrAbstractCursor*& aCursor);
    // The body checks of CREATE FUNCTION.
    void CheckBody();

    TkrSqlLocalList FLocals;
    std::unique_ptr<TkrSqlRoutineParmDef> FResultDef;
    std::unique_ptr<TkrSqlTableProxy> FResultTable;
};

// A table function called in FROM: TABLE([database .] name(arguments)) alias. The call is a column
// reference holding the name and the arguments; the function it finds must be a stored function that
// returns a table, else "Only functions that return a table may be called in FROM:%s". Its rows are built
// anew for each execution, as a derived table's are.
class TkrSqlTableFunctionCall : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlTableFunctionCall, TkrSqlRootNode)

    explicit TkrSqlTableFunctionCall(TkrSqlNode* aParent);
    ~TkrSqlTableFunctionCall() override;

    // The call (made on the first use).
    TkrSqlFieldRef& Call();
    // The function's result table, which the caller owns.
    std::unique_ptr<TkrSqlTableProxy> BuildResultTable(TkrSqlContext* aContext, int64_t& aRecordsRead);

    // The rows as a cursor the caller owns.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    // Nothing inside binds columns of the query around it.
    bool IsContextBoundary() const override { return true; }
    void Bind(bool, TkrSqlContext*) override {}
    void Unbind() override;
    bool Simplify(TkrSqlContext*) override { return false; }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The call as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "TABLE(" name "(" arguments "))".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlFieldRef> FCall;
};

// --- Shared by the stored routines ---

// One level of stored routine calls on this thread (functions and procedures count together), refused
// past krMaxStoredFunctionDepth with "Stored %s calls nested too deeply (more than %d levels): %s" (aKind,
// the limit, aName).
class TkrStoredCallDepth {
  public:
    TkrStoredCallDepth(std::u16string_view aKind, std::u16string_view aName);
    ~TkrStoredCallDepth();
    TkrStoredCallDepth(const TkrStoredCallDepth&) = delete;
    TkrStoredCallDepth& operator=(const TkrStoredCallDepth&) = delete;
};

// Restores the default database name of a proxy when a call ends.
class TkrDefaultDatabaseKeeper {
  public:
    explicit TkrDefaultDatabaseKeeper(TkrSqlDatabaseProxy* aProxy);
    ~TkrDefaultDatabaseKeeper();
    TkrDefaultDatabaseKeeper(const TkrDefaultDatabaseKeeper&) = delete;
    TkrDefaultDatabaseKeeper& operator=(const TkrDefaultDatabaseKeeper&) = delete;

  private:
    TkrSqlDatabaseProxy* fProxy;
    std::u16string fName;
};

// Pushes a scope for a call's body and pops it however the body ends.
class TkrScopePush {
  public:
    TkrScopePush(TkrSqlContext& aContext, TkrSqlExecScope& aScope);
    ~TkrScopePush();
    TkrScopePush(const TkrScopePush&) = delete;
    TkrScopePush& operator=(const TkrScopePush&) = delete;

  private:
    TkrSqlContext& fContext;
};

// A field type read from a stream, refused when it names no type.
TkrFieldType krStoredFieldType(int32_t aType);

// The data-access checks of CREATE FUNCTION and CREATE PROCEDURE over the whole tree of aRoutine (nested
// trees included): NO SQL only with CLR, writes only with MODIFIES SQL DATA, queries only with READS or
// MODIFIES SQL DATA.
void krCheckRoutineDataAccess(TkrSqlNode& aRoutine, const TkrSqlRoutineCharacteristics& aCharacteristics);

// Registers the storable node classes and the RETURN statement's value handler (once).
void krRegisterStoredFunctionClasses();

}  // namespace kr
