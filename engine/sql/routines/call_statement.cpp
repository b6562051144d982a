/*
 * Runs a CALL statement against a stored procedure, or against a stored function that returns a
 * table. The target is resolved by name on first use and kept on the node, the actual arguments
 * become a typed list, the body runs, and a procedure's parameters that are not IN are then copied
 * back into the caller's variables or columns. GetResultTable offers the same call as a readable
 * table and keeps it, so repeated requests do not run the routine again. Clear and Unbind drop the
 * kept target and table, after which the next use resolves the name anew. The remaining methods
 * copy, compare, store and print the node.
 */
#include "engine/sql/routines/call_statement.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/routines/function_resolvers.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"

namespace kr {

namespace {

// The range an integer parameter takes from an argument of another type; false for the other types.
bool IntegerRange(TkrFieldType aType, int64_t& aLow, int64_t& aHigh) {
    // The bounds are 64-bit so that the unsigned 32-bit maximum 4294967295 fits beside the
    // negative minimums.
    switch (aType) {
        case krtByte:
            aLow = 0, aHigh = 255;
            return true;
        case krtWord16:
            aLow = 0, aHigh = 65535;
            return true;
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
            aLow = 0, aHigh = 4294967295LL;
            return true;
        case krtInt8:
            aLow = -128, aHigh = 127;
            return true;
        case krtInt16:
            aLow = -32768, aHigh = 32767;
            return true;
        case krtInt32:
            aLow = INT32_MIN, aHigh = INT32_MAX;
            return true;
        // The bounds stay unset here, so a caller may read them only after a true result.
        default:
            return false;
    }
}

// The SQL data access of the routine whose body holds aNode; a top-level statement may do anything.
TkrSqlAccessIndicator CallingScopeAccess(const TkrSqlNode& aNode) {
    // The search starts at the parent and the nearest enclosing procedure or function decides,
    // whatever lies further out.
    for (TkrSqlNode* node = aNode.Parent(); node != nullptr; node = node->Parent()) {
        if (node->Is<TkrSqlCREATEPROC>()) return static_cast<TkrSqlCREATEPROC*>(node)->SqlAccess();
        if (node->Is<TkrSqlCREATEFUNC>())
            return static_cast<TkrSqlCREATEFUNC*>(node)->FCharacteristics.SqlAccess;
    }
    return saModifiesData;
}

}  // namespace

TkrSqlExecStatement::TkrSqlExecStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlExecStatement::~TkrSqlExecStatement() { Clear(); }

// Gives the database written in the statement, or the default database when none was written.
// Without a proxy the result may be empty.
std::u16string TkrSqlExecStatement::DatabaseNameStr() const {
    std::u16string name = FDatabaseName.Get();
    if (name.empty() && Database() != nullptr) name = Database()->DefaultDatabaseStr();
    return name;
}

// Takes ownership. Arguments match the formal parameters by position, so the order of the calls
// matters.
void TkrSqlExecStatement::AddParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp) {
    FParmList.push_back(std::move(aValueExp));
}

TkrSqlSimpleExpression& TkrSqlExecStatement::GetParm(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= ExecParmCount()) krAssertionFailure(u"call_statement", __LINE__);
    return *FParmList[static_cast<size_t>(aIndex)];
}

// The result table goes before the targets that produced it, as it does in Unbind. The names and
// the call form stay.
void TkrSqlExecStatement::Clear() {
    FResultTable.reset();
    FParmList.clear();
    FTargetProc.reset();
    FTargetFunc.reset();
}

// The resolved target stays, so the next GetResultTable runs the routine again without loading it.
void TkrSqlExecStatement::ReleaseResultTable() noexcept { FResultTable.reset(); }

TkrSqlCREATEPROC& TkrSqlExecStatement::FindProcedure() {
    // The access check below is made once per resolved target; a kept procedure is returned
    // without it.
    if (FTargetProc) return *FTargetProc;
    if (Database() == nullptr) krAssertionFailure(u"call_statement", __LINE__);
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    TkrStoredProcsResolver resolver(&database);
    std::unique_ptr<TkrSqlRootNode> node = resolver.LoadProcedure(&database, ProcNameStr(), this, false);
    // The loader answers with a general root node, so the class must be checked before the cast
    // below.
    if (!node->Is<TkrSqlCREATEPROC>())
        throw EkrInternalSQLException(
            u"Only proper stored procedures (not functions) may be invoked using the CALL construct");
    std::unique_ptr<TkrSqlCREATEPROC> procedure(static_cast<TkrSqlCREATEPROC*>(node.release()));
    // The access levels are compared by their enumeration order: a caller may not reach a routine
    // with a higher level than its own. A CALL outside a routine counts as saModifiesData.
    if (CallingScopeAccess(*this) < procedure->SqlAccess())
        throw EkrInternalSQLException(
            u"You only call procedures and functions with SQL Data access lower or equal to that of the "
            u"calling scope");
    procedure->SetDatabase(&database);
    // Kept only after the checks have passed, so a refused procedure is loaded and checked again
    // at the next attempt.
    FTargetProc = std::move(procedure);
    return *FTargetProc;
}

// Gives nullptr when the name belongs to a process-wide function or a stored procedure, and throws
// when it is unknown. TableFunction turns the nullptr into its own message.
TkrSqlCREATEFUNC* TkrSqlExecStatement::GetTargetFunc(TkrSqlContext* aContext) {
    if (FTargetFunc) return FTargetFunc.get();
    if (Database() == nullptr) krAssertionFailure(u"call_statement", __LINE__);
    // The process-wide functions come first; their objects are only looked at under the object lock.
    bool shared = false;
    {
        // Only a yes or no leaves this block; the pointer that was found is not used after the
        // lock is released.
        std::lock_guard objects(krSqlFunctionObjectLock());
        TkrBaseSqlFunctionResolver* storage = nullptr;
        shared = ServerFunctionHub().LookupFunction(ProcNameStr(), this, storage) != nullptr;
    }
    if (shared) return nullptr;
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    std::unique_ptr<TkrSqlCREATEFUNC> function = krLoadStoredFunction(database, ProcNameStr(), this);
    // A stored procedure of the name is found, and refused as no function.
    if (!function && krIsStoredProcedure(database, ProcNameStr())) return nullptr;
    if (!function) throw EkrInternalSQLException(u"Unknown function:\"%s\"", {ProcNameStr()});
    if (CallingScopeAccess(*this) < function->FCharacteristics.SqlAccess)
        throw EkrInternalSQLException(
            u"You only call procedures and functions with SQL Data access lower or equal to that of the "
            u"calling scope");
    function->SetDatabase(Database());
    // One simplification can make another possible, so passes repeat until one reports no change.
    // This is done before the function is kept, hence once per resolved function.
    while (function->Simplify(aContext)) {
    }
    FTargetFunc = std::move(function);
    return FTargetFunc.get();
}

// Covers both refusals with one message: a name that is not a stored function, and a stored
// function that does not return a table.
TkrSqlCREATEFUNC& TkrSqlExecStatement::TableFunction(TkrSqlContext* aContext) {
    TkrSqlCREATEFUNC* function = GetTargetFunc(aContext);
    if (function == nullptr || !function->ReturnsTable())
        throw EkrSqlPSMException(u"Only functions returning cursors may be called this way");
    return *function;
}

// The formal parameters come through a callback, so procedures and functions share this code. The
// result is a null reference when there are no parameters.
Ref<IkrTypedVariantList> TkrSqlExecStatement::BuildArguments(
    const std::function<const TkrSqlParmDef&(int32_t)>& aFormal, int32_t aParmCount,
    TkrSqlContext* aContext) {
    // The counts must be equal; no defaults are filled in for missing arguments.
    if (aParmCount != ExecParmCount())
        throw EkrInternalSQLException(
            u"Argument count mismatch between declaration (stored procedure: %d) and use (call "
            u"statement:%d) %s",
            {aParmCount, ExecParmCount(), FProcName.Location()});
    Ref<IkrTypedVariantList> args;
    if (aParmCount > 0) args = MakeTypedVariantList(aParmCount);
    for (int32_t i = 0; i < aParmCount; ++i) {
        TkrSqlSimpleExpression& argument = GetParm(i);
        const TkrSqlParmDef& formal = aFormal(i);
        const TkrFieldType type = argument.GetType(aContext);
        const int32_t size = argument.GetSize(aContext);
        std::u16string local;
        if (argument.IsLocalVariable(aContext, local)) {
            // An OUT variable's current value is neither read nor checked. The slot starts as NULL
            // but carries the variable's type and size. An OUT argument that is no variable takes
            // the other branch and is evaluated and checked.
            if (formal.FMode == pmOut) {
                args->SetValue(i, os::Variant::Null(), nullptr, type, size);
                continue;
            }
            const os::Variant value = aContext->GetValue(local);
            CheckArgument(formal, argument, value, aContext);
            // The locale is looked up for the variable by name, where other expressions answer for
            // themselves.
            args->SetValue(i, value, aContext->LookUpLocalLocaleDesc(local), type, size);
        } else {
            const os::Variant value = argument.GetValue(aContext);
            CheckArgument(formal, argument, value, aContext);
            args->SetValue(i, value, argument.GetLocaleDesc(aContext), type, size);
        }
    }
    return args;
}

// Equal types pass at once. An integer parameter is then judged by the value, and any other type
// by the pair of types alone.
void TkrSqlExecStatement::CheckArgument(const TkrSqlParmDef& aFormal, TkrSqlSimpleExpression& aArgument,
                                        const os::Variant& aValue, TkrSqlContext* aContext) const {
    const TkrFieldType actual = aArgument.GetType(aContext);
    bool fits = aFormal.FDataType == actual;
    int64_t low = 0, high = 0;
    if (fits) {
    } else if (IntegerRange(aFormal.FDataType, low, high)) {
        // NULL passes; a number passes when it is a whole number in range.
        if (aValue.IsEmptyOrNull()) {
            fits = true;
        } else if (aValue.IsNumeric()) {
            // For a krtByte parameter 7.0 passes, 300 is above 255, and 2.5 differs from its whole
            // number. The ranges end far below 2^53, so the comparison as double is exact. A text
            // value does not reach this test and is refused even if it spells a number.
            const int64_t whole = aValue.AsInt64();
            fits = whole >= low && whole <= high && static_cast<double>(whole) == aValue.AsDouble();
        }
    } else {
        fits = krStoredArgumentFits(aFormal.FDataType, actual);
    }
    if (!fits)
        throw EkrInternalSQLException(
            u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
            {FProcName.Location(), krTrimBlanks(aArgument.ToString())});
}

// Stores one output value in the caller's scope: a local variable is set directly, anything else
// is treated as a column name.
void TkrSqlExecStatement::WriteBack(TkrSqlSimpleExpression& aArgument, const os::Variant& aValue,
                                    TkrSqlContext* aContext) {
    std::u16string local;
    if (aArgument.IsLocalVariable(aContext, local)) {
        aContext->SetValue(local, aValue, nullptr);
        return;
    }
    const std::u16string text = krTrimBlanks(aArgument.ToString());
    // The text is split at the first dot: T.A gives table T and column A, while a bare A leaves
    // the table empty.
    const size_t dot = text.find(u'.');
    const std::u16string table = dot == std::u16string::npos ? std::u16string() : text.substr(0, dot);
    const std::u16string column = dot == std::u16string::npos ? text : text.substr(dot + 1);
    bool outer = false;
    // The parent node resolves the column, since the statement around the call knows the tables in
    // scope. Without a parent the call ends in the error below.
    TkrSqlFieldProxy* field = Parent() == nullptr
                                  ? nullptr
                                  : Parent()->BindColumn(aContext, u"", table, column, FProcName.Token(),
                                                         this, bsNormal, outer, true);
    if (field == nullptr)
        throw EkrInternalSQLException(u"No node could resolve the column name %s %s",
                                      {text, FProcName.Location()});
    field->SetValue(aValue);
}

uint32_t TkrSqlExecStatement::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                                      int32_t& aRecordsRead, int32_t& aRowsAffected) {
    TkrSqlUseGuard use(*this);
    if (FFunctionCall) {
        std::unique_ptr<TkrSqlTableProxy> table = RunTableFunction(aContext);
        // The caller's earlier cursor is freed only after the function has run, so it survives
        // when the function throws.
        if (aCursor != nullptr) aCursor->Free();
        // The table proxy is destroyed at the end of this block. Without this setting the cursor
        // handed to the caller would not be left open.
        table->SetLeaveCursorOpen(true);
        aCursor = table->Cursor();
        return 0;
    }
    TkrSqlCREATEPROC& procedure = FindProcedure();
    const int32_t count = procedure.ProcParmCount();
    // The same list carries values in and out: the body gets it, and the loop below reads the
    // results from it.
    Ref<IkrTypedVariantList> args = BuildArguments(
        [&procedure](int32_t aIndex) -> const TkrSqlParmDef& { return procedure.GetParm(aIndex); }, count,
        aContext);
    const uint32_t result =
        procedure.ExecuteBody(aContext, args.get(), aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    // Reached only when the body did not throw, whatever result code it gave. With no parameters
    // the list is null, and the loop does not touch it.
    for (int32_t i = 0; i < count; ++i)
        if (procedure.GetParm(i).FMode != pmIn) WriteBack(GetParm(i), args->GetValue(i), aContext);
    return result;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlExecStatement::RunTableFunction(TkrSqlContext* aContext) {
    TkrSqlUseGuard use(*this);
    TkrSqlCREATEFUNC& function = TableFunction(aContext);
    Ref<IkrTypedVariantList> args = BuildArguments(
        [&function](int32_t aIndex) -> const TkrSqlParmDef& { return function.GetParm(aIndex); },
        function.ParmCount(), aContext);
    function.GetResultTable(aContext, args.get());
    // Ownership moves out of the function node, which stays on this statement for further calls
    // while the table belongs to the caller.
    std::unique_ptr<TkrSqlTableProxy> table = function.TakeResultTable();
    if (!table) krAssertionFailure(u"call_statement", __LINE__);
    return table;
}

TkrSqlTableProxy& TkrSqlExecStatement::GetResultTable(TkrSqlContext* aContext) {
    TkrSqlUseGuard use(*this);
    // A kept table is returned as it is. For a function call RunTableFunction supplies the table,
    // so the branch below serves procedures.
    if (!FResultTable) FResultTable = FFunctionCall ? RunTableFunction(aContext) : nullptr;
    if (!FResultTable) {
        // A procedure's result cursor as a table of this node.
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        // This is a full execution, so output parameters are written back here too; the two row
        // counts are dropped.
        Execute(aContext, false, cursor, read, affected);
        if (cursor == nullptr)
            throw EkrInternalSQLException(u"The procedure %s returned no result set", {ProcNameStr()});
        FResultTable = std::make_unique<TkrSqlTableProxy>(
            this, Database(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"", somReadOnly, false);
    }
    return *FResultTable;
}

// Unlike Clear this keeps the arguments, so the statement can be run again and will resolve its
// target afresh.
void TkrSqlExecStatement::Unbind() {
    for (const auto& argument : FParmList) argument->Unbind();
    FResultTable.reset();
    FTargetProc.reset();
    FTargetFunc.reset();
}

bool TkrSqlExecStatement::RefersTo(std::u16string_view aTableName) {
    for (const auto& argument : FParmList)
        if (argument->RefersTo(aTableName)) return true;
    // The routine's own name counts as a reference too, without regard to ASCII case and without
    // its database.
    return SameTextAscii(ProcNameStr(), aTableName);
}

// Only the arguments are asked here; the routine's name plays no part in a column reference.
bool TkrSqlExecStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    for (const auto& argument : FParmList)
        if (argument->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

void TkrSqlExecStatement::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlExecStatement&>(aSource);
    Clear();
    FProcName = source.FProcName;
    FDatabaseName = source.FDatabaseName;
    FFunctionCall = source.FFunctionCall;
    // Each argument is cloned with this node as its parent. The resolved target and the result
    // table are not taken over, so the copy resolves its own.
    for (const auto& argument : source.FParmList)
        AddParm(std::unique_ptr<TkrSqlSimpleExpression>(
            static_cast<TkrSqlSimpleExpression*>(argument->Clone(this).release())));
}

// The database is compared as written, so P() and D.P() differ even when D is the default. The
// equal counts tested first keep the index valid for both nodes.
bool TkrSqlExecStatement::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlExecStatement>()) return false;
    const auto& other = static_cast<const TkrSqlExecStatement&>(aNode);
    if (FFunctionCall != other.FFunctionCall || !SameTextAscii(ProcNameStr(), other.ProcNameStr()) ||
        !SameTextAscii(FDatabaseName.Get(), other.FDatabaseName.Get()) ||
        ExecParmCount() != other.ExecParmCount())
        return false;
    for (int32_t i = 0; i < ExecParmCount(); ++i)
        if (!GetParm(i).Equals(other.GetParm(i))) return false;
    return true;
}

// Stores the resolved database name, so a statement saved without one is bound to the default of
// that moment. LoadFromStream must read the fields in this same order.
void TkrSqlExecStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(DatabaseNameStr());
    aStream.WriteLString(ProcNameStr());
    aStream.WriteInt(ExecParmCount());
    for (const auto& argument : FParmList) aStream.WriteNode(*argument);
    aStream.WriteByte(FFunctionCall ? 1 : 0);
}

void TkrSqlExecStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FDatabaseName.Set(aStream.ReadLString());
    FProcName.Set(aStream.ReadLString());
    const int32_t count = aStream.ReadCount(4);
    for (int32_t i = 0; i < count; ++i) AddParm(aStream.ReadNodeAs<TkrSqlSimpleExpression>(this));
    const uint8_t form = aStream.ReadByte();
    // The form byte may be 0 for a procedure or 1 for a function; anything else means the stored
    // data is not a valid statement.
    if (form > 1) throw EkrInternalSQLException(u"Invalid CALL statement in stored statement");
    FFunctionCall = form == 1;
}

std::u16string TkrSqlExecStatement::ToString() const { return u"CALL " + CallText(); }

// Uses the database only if it was written, for example D.P(1, X), or P() with neither database
// nor arguments.
std::u16string TkrSqlExecStatement::CallText() const {
    std::u16string text;
    if (const std::u16string database = FDatabaseName.Get(); !database.empty()) text += database + u".";
    text += ProcNameStr() + u"(";
    for (int32_t i = 0; i < ExecParmCount(); ++i)
        text += (i > 0 ? u", " : u"") + krTrimBlanks(GetParm(i).ToString());
    return text + u")";
}

// The node itself comes first and then its arguments in order. The body of the resolved routine is
// not visited.
void TkrSqlExecStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (const auto& argument : FParmList) argument->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
