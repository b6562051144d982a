/*
 * Implements functions written in SQL: creating and storing them, and calling them for a value or
 * for a table in FROM. TkrSqlCREATEFUNC is both the CREATE statement, whose Execute checks the
 * body and writes it to the catalog, and the callable function. A call gets a context of its own:
 * BindArguments fills it, RunBody executes the block or query, and a RETURN inside a block arrives
 * in ReturnValue, which stores a value under a reserved name or hands out a cursor.
 * TkrSqlTableFunctionCall makes a table of that cursor. krRegisterStoredFunctionClasses installs
 * the RETURN handler, so it has to run before a block is called.
 */
#include "engine/sql/routines/stored_functions.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_set_operations.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/stmt/sql_update_delete.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_flow_statements.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krsqlPSM";
// The local that carries a block's result: PrepareLocals declares it, ReturnValue sets it and
// GetValue reads it, so the three must use the same name.
constexpr std::u16string_view kResultName = u"$$RESULT$$";

// Frees the cursor a body handed out.
struct TkrCursorHolder {
    // Null when the body gave no cursor or when the cursor has been passed on; whoever takes it
    // over must set this to null, or it is freed twice.
    TkrAbstractCursor* Cursor = nullptr;
    ~TkrCursorHolder() {
        if (Cursor != nullptr) Cursor->Free();
    }
};

void RaiseIfFailed(uint32_t aResult) {
    if (aResult != 0) throw EkrSqlDatabaseProxyException(aResult);
}

os::Variant ValueOf(TkrSqlNode& aExpression, TkrSqlContext* aContext) {
    // The class is checked before the static_cast, which would not notice a node of another kind.
    if (!aExpression.Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
    return static_cast<TkrSqlCondExp&>(aExpression).GetValue(aContext);
}

TkrSqlRootNode& AsStatement(TkrSqlNode& aNode) {
    if (!aNode.Is<TkrSqlRootNode>()) krAssertionFailure(kUnit, __LINE__);
    return static_cast<TkrSqlRootNode&>(aNode);
}

// The RETURN statements of a block (nested statement lists included, nested trees not).
std::vector<TkrSqlRETURN*> ReturnsOf(TkrSqlStatementBlock& aBlock) {
    std::vector<TkrSqlRETURN*> returns;
    aBlock.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlRETURN>()) returns.push_back(static_cast<TkrSqlRETURN*>(&aNode));
        },
        nullptr, false);
    return returns;
}

// RETURN in a function body: its value goes to "$$RESULT$$", its query runs with the call's cursor and
// counts. The RETURN of a procedure, a trigger or a text of statements gives no value: it only ends the
// body.
uint32_t ReturnValue(TkrSqlRETURN& aReturn, TkrSqlContext& aContext, bool aLiveResult,
                     TkrAbstractCursor*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected) {
    // Walks up the parents until the nearest routine decides what RETURN means. A RETURN with no
    // routine above it leaves the loop with inFunction false and gives no value.
    bool inFunction = false;
    for (TkrSqlNode* node = aReturn.Parent(); node != nullptr && !inFunction; node = node->Parent()) {
        // Tested at each level before the routine classes, so a TRY between the RETURN and its
        // routine is refused in procedures and triggers too. A TRY outside the function is not
        // reached, because the walk stops at the function.
        if (ClassChainHasName(&node->ClassType(), u"TkrSqlTRY"))
            throw EkrSqlPSMException(u"Calling RETURN from within a TRY..CATCH..END block is not supported");
        if (ClassChainHasName(&node->ClassType(), u"TkrSqlCREATEPROC") ||
            ClassChainHasName(&node->ClassType(), u"TkrSqlCREATETRIGGER"))
            return 0;
        inFunction = node->Is<TkrSqlCREATEFUNC>();
    }
    if (!inFunction) return 0;
    // Holds AllowNull on while the returned expression or query runs. The destructor turns it off
    // on each way out, exceptions included.
    struct TkrAllowNull {
        TkrSqlContext& Context;
        explicit TkrAllowNull(TkrSqlContext& aContext) : Context(aContext) { Context.AllowNull = true; }
        ~TkrAllowNull() { Context.AllowNull = false; }
    } allowNull(aContext);
    if (aReturn.FCondExp) {
        aContext.SetValue(kResultName, ValueOf(*aReturn.FCondExp, &aContext), nullptr);
        return 0;
    }
    // FSelect is used without a test: for a RETURN with neither value nor query, ReturnsTable
    // throws, and CheckBody calls it before a block is stored.
    return AsStatement(*aReturn.FSelect)
        .Execute(&aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

// A call's own context over aDatabase, with the caller's start time and string-literal locale.
TkrSqlContext CallContext(TkrSqlDatabaseProxy* aDatabase, TkrSqlContext* aCaller) {
    // A nested call passes the same start time further down, so the levels of one statement agree
    // on it; the clock is read just for a call without a caller.
    return TkrSqlContext(aDatabase, aCaller != nullptr ? aCaller->StartDateTime() : os::Now(),
                         aCaller != nullptr ? aCaller->DefaultStringLiteralLocale() : nullptr);
}

// "$$ENCAPSULATED$$CURSOR" and the cursor's identity in 16 upper-case hex digits.
std::u16string EncapsulatedCursorText(const TkrAbstractCursor* aCursor) {
    // Sixteen digits and the terminating zero. The padding keeps the text at a fixed 22 + 16 = 38
    // characters, the length kCursorTextLength reports: an identity of 1A2B is written
    // 0000000000001A2B.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016" PRIX64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(aCursor)));
    std::u16string text = u"$$ENCAPSULATED$$CURSOR";
    for (const char* c = digits; *c != 0; ++c) text.push_back(static_cast<char16_t>(*c));
    return text;
}

bool IsTableExpression(const TkrSqlNode& aNode) {
    // A SELECT with a target table puts its rows there instead of giving them out, so it does not
    // count as a table expression.
    if (aNode.Is<TkrSqlSELECT>()) return static_cast<const TkrSqlSELECT&>(aNode).FTargetTable.Get().empty();
    return aNode.Is<TkrSqlTableExp>();
}

}  // namespace

// --- Shared by the stored routines ------------------------------------------------------------------------

namespace {
// One count per thread, shared by the routine kinds that use TkrStoredCallDepth, so mixed
// recursion adds up to one limit.
thread_local int32_t tCallDepth = 0;
}  // namespace

TkrStoredCallDepth::TkrStoredCallDepth(std::u16string_view aKind, std::u16string_view aName) {
    // Checked before counting: when this throws, the destructor does not run, so the count must
    // not have been raised yet. Exactly krMaxStoredFunctionDepth calls can be open at once.
    if (tCallDepth >= krMaxStoredFunctionDepth)
        throw EkrSqlPSMException(u"Stored %s calls nested too deeply (more than %d levels): %s",
                                 {aKind, krMaxStoredFunctionDepth, aName});
    ++tCallDepth;
}

TkrStoredCallDepth::~TkrStoredCallDepth() { --tCallDepth; }

TkrDefaultDatabaseKeeper::TkrDefaultDatabaseKeeper(TkrSqlDatabaseProxy* aProxy) : fProxy(aProxy) {
    // A body may change the session's default database; the name saved here is put back when the
    // call ends, also by an exception. Without a proxy nothing is saved or restored.
    if (fProxy != nullptr) fName = fProxy->DefaultDatabaseStr();
}

TkrDefaultDatabaseKeeper::~TkrDefaultDatabaseKeeper() {
    if (fProxy != nullptr) fProxy->SetDefaultDatabaseStr(std::move(fName));
}

TkrScopePush::TkrScopePush(TkrSqlContext& aContext, TkrSqlExecScope& aScope) : fContext(aContext) {
    // The scope is held by reference, so it must outlive this object: declare it first, as RunBody
    // does, and it is popped before it is destroyed.
    fContext.PushExecScope(aScope);
}

TkrScopePush::~TkrScopePush() { fContext.PopExecScope(); }

TkrFieldType krStoredFieldType(int32_t aType) {
    // Stored integers are checked before the cast, so a damaged stream gives an error instead of a
    // type outside the enumeration. krtFmtBCD is the highest value accepted.
    if (aType < 0 || aType > krtFmtBCD)
        throw EkrInternalSQLException(u"Invalid field type in stored statement");
    return static_cast<TkrFieldType>(aType);
}

void krCheckRoutineDataAccess(TkrSqlNode& aRoutine, const TkrSqlRoutineCharacteristics& aCharacteristics) {
    if (aCharacteristics.SqlAccess == saNoSQL && !aCharacteristics.IsCLR)
        throw EkrInternalSQLException(u"Only CLR routines may specify NO SQL as SQL-data access indication");
    bool modifies = false;
    bool reads = false;
    // Nested trees are included, unlike in ReturnsOf: a DELETE or a subquery deep inside the body
    // counts as the routine's own data access.
    aRoutine.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlINSERT>() || aNode.Is<TkrSqlUPDATE>() || aNode.Is<TkrSqlDELETE>())
                modifies = true;
            if (aNode.Is<TkrSqlSELECT>()) {
                reads = true;
                // SELECT INTO both reads and writes, so it needs the stronger indicator.
                if (!static_cast<TkrSqlSELECT&>(aNode).FTargetTable.Get().empty()) modifies = true;
            }
        },
        nullptr, true);
    if (modifies && aCharacteristics.SqlAccess != saModifiesData)
        throw EkrInternalSQLException(
            u"Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, "
            u"UPDATE, "
            u"DELETE or SELECT INTO");
    // Relies on the order of the indicator values, with saReadsData below saModifiesData: a
    // routine that may modify data may also read it.
    if (reads && aCharacteristics.SqlAccess < saReadsData)
        throw EkrInternalSQLException(
            u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke "
            u"SELECT");
}

void krRegisterStoredFunctionClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlCREATEFUNC>();
        RegisterSqlNodeClass<TkrSqlTableFunctionCall>();
        // Lets the statement layer run a RETURN without knowing about stored functions; it calls
        // back into ReturnValue.
        krSetSqlReturnValueHandler(&ReturnValue);
    });
}

TkrSqlCREATEFUNC::TkrSqlCREATEFUNC(TkrSqlNode* aParent) : TkrSqlRoutineFunc(aParent) {}

TkrSqlCREATEFUNC::~TkrSqlCREATEFUNC() { Clear(); }

// Assign and LoadFromStream start from here, so a reused node keeps nothing of its former body.
// FLocals points at the parameter definitions and at FResultDef, so these go together; with
// FResultDef empty, the next call collects the locals anew.
void TkrSqlCREATEFUNC::Clear() {
    ClearParms();
    FLocals.clear();
    FResultDef.reset();
    FBlock.reset();
    FValueExp.reset();
    FSelect.reset();
    FSource.clear();
    FResultTable.reset();
    FIsTableFunction = false;
    FCharacteristics = {};
}

void TkrSqlCREATEFUNC::AddParam(std::u16string aName, TkrFieldType aDataType, int32_t aDecimals,
                                int32_t aSize, std::u16string aCharacterSet, int32_t aCodePage,
                                std::u16string aCollationName, int32_t aLocale) {
    // Names are compared without regard to ASCII case, so X and x clash. This also guards
    // parameters read back from the catalog, since LoadFromStream adds them here.
    for (int32_t i = 0; i < ParmCount(); ++i)
        if (SameTextAscii(GetParm(i).NameStr(), aName))
            throw EkrInternalSQLException(u"Duplicate name in parameter list:\"%s\" %s",
                                          {aName, FuncNameLoc()});
    AddParm(std::make_unique<TkrSqlRoutineParmDef>(
        std::move(aName), aDataType, aDecimals, aSize, std::move(aCharacterSet), aCodePage,
        std::move(aCollationName), aLocale, pmIn, dtNull, nullptr));
}

std::u16string TkrSqlCREATEFUNC::DatabaseNameStr() const {
    std::u16string name = FDatabaseName.Get();
    // Without an explicit database the current default counts, asked for each time, so the answer
    // can change with the session's default.
    if (name.empty() && Database() != nullptr) name = Database()->DefaultDatabaseStr();
    return name;
}

std::u16string TkrSqlCREATEFUNC::FuncNameLoc() const {
    return FuncNameToken() != nullptr ? TokenRecLocation(FuncNameToken()) : std::u16string();
}

TkrSqlNode* TkrSqlCREATEFUNC::Body() const noexcept {
    // The order decides when more than one part is set: the block wins, then the value expression,
    // then the query. Assign copies by the same order.
    if (FBlock) return FBlock.get();
    if (FValueExp) return FValueExp.get();
    return FSelect.get();
}

const TkrSqlParmDef* TkrSqlCREATEFUNC::FormalParm(int32_t aIndex) const { return &GetParm(aIndex); }

bool TkrSqlCREATEFUNC::ReturnsTable() const {
    // A body without a block returns a table exactly when it is a query. A block does so when it
    // has at least one RETURN and each of them gives a query; one value among them makes the
    // answer false.
    if (!FBlock) return FSelect != nullptr;
    const std::vector<TkrSqlRETURN*> returns = ReturnsOf(*FBlock);
    bool allQueries = true;
    for (TkrSqlRETURN* statement : returns) {
        if (!statement->FCondExp && !statement->FSelect)
            throw EkrSqlPSMException(u"Semantic error: Return of function \"%s\" must return a value",
                                     {FuncNameStr()});
        if (!statement->FSelect) allQueries = false;
    }
    return !returns.empty() && allQueries;
}

namespace {

constexpr int32_t kCursorTextLength = 38;  // "$$ENCAPSULATED$$CURSOR" and 16 digits

}  // namespace

// Only a table function leaves the result type unset (its first value, Boolean).
TkrFieldType TkrSqlCREATEFUNC::GetReturnType() const {
    // A function that really returns Boolean passes this test, because ReturnsTable is false for
    // it, and keeps its type. A table function used as a value reports the text that names its
    // cursor.
    if (FReturnType == krtBoolean && ReturnsTable()) return krtWideString;
    return TkrSqlRoutineFunc::GetReturnType();
}

int32_t TkrSqlCREATEFUNC::GetReturnSize() const {
    if (FReturnType == krtBoolean && ReturnsTable()) return kCursorTextLength;
    return TkrSqlRoutineFunc::GetReturnSize();
}

// --- CREATE FUNCTION ------------------------------------------------------------------------------------

void TkrSqlCREATEFUNC::CheckBody() {
    const std::u16string name = FuncNameStr();
    const auto mismatch = [&] {
        return EkrSqlPSMException(
            u"Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement",
            {name});
    };
    if (!FBlock) {
        // Both sides must agree: a table function needs a query as its body, any other function
        // must not have one.
        if (FIsTableFunction != (FSelect != nullptr)) throw mismatch();
        return;
    }
    const std::vector<TkrSqlRETURN*> returns = ReturnsOf(*FBlock);
    // Also rejects a RETURN without value or query, by throwing, so that error comes before the
    // ones below.
    const bool allQueries = ReturnsTable();
    bool standAlone = false;
    // Looks at the statements directly in the block: a query standing there would produce rows
    // that nobody receives.
    for (int32_t i = 0; i < FBlock->StatementCount(); ++i)
        if (IsTableExpression(*FBlock->Statement(i))) standAlone = true;
    if (returns.empty())
        throw EkrSqlPSMException(u"Semantic error: Function \"%s\" must return a value", {name});
    if (FIsTableFunction != allQueries) throw mismatch();
    if (standAlone)
        throw EkrSqlPSMException(
            u"Semantic error on function \"%s\" : Stand-alone table expressions cannot appear in functions",
            {name});
}

uint32_t TkrSqlCREATEFUNC::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    TkrSqlUseGuard use(*this);
    CheckNoProcessingMode(u"CREATE FUNCTION");
    // Done before the catalog is touched, so a body that does more than its indicator allows
    // changes nothing there.
    krCheckRoutineDataAccess(*this, FCharacteristics);
    if (Database() == nullptr) krAssertionFailure(kUnit, __LINE__);
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    TkrSqlPSMDictionary* catalog = database.PsmDictionary();
    if (catalog == nullptr)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
    // Taken before the name checks and held until the function is stored, so that what they found
    // still holds at that point.
    TkrPsmCatalogLock lock(*catalog);
    const std::u16string name = FuncNameStr();
    // ALTER is meant to replace an existing function, so it passes here. The procedure check below
    // applies to ALTER as well, because functions and procedures share one set of names.
    if (catalog->FunctionExists(name) && !IsAlter)
        throw EkrSqlPSMException(u"A function with the name %s already exists", {name});
    if (catalog->ProcedureExists(name))
        throw EkrSqlPSMException(u"A procedure with the name %s already exists", {name});
    CheckBody();
    krStoreStoredFunction(*catalog, name, DescriptionStr(), FSource, *this, IsAlter);
    return 0;
}

// --- Calls ------------------------------------------------------------------------------------------------

void TkrSqlCREATEFUNC::PrepareLocals() {
    // Done once per function object; FResultDef marks it as done until Clear resets it.
    if (FResultDef) return;
    // The parameters first, so that a DECLAREd local of the same name does not replace one.
    TkrSqlLocalList parameters;
    for (int32_t i = 0; i < ParmCount(); ++i) parameters.emplace_back(GetParm(i).NameStr(), &GetParm(i));
    FLocals = krCollectSqlLocals(*this, std::move(parameters));
    FResultDef =
        std::make_unique<TkrSqlRoutineParmDef>(std::u16string(kResultName), FReturnType, FReturnDecimals,
                                               GetReturnSize(), u"", 0, u"", 0, pmOut, dtNull, nullptr);
    // FLocals keeps a plain pointer to the definition, which stays valid because FResultDef and
    // FLocals are emptied together.
    FLocals.emplace_back(FResultDef->NameStr(), FResultDef.get());
}

bool TkrSqlCREATEFUNC::BindArguments(TkrSqlContext& aContext, IkrTypedVariantList* aArgs,
                                     std::vector<std::unique_ptr<TkrLocaleDescriptor>>* aLocales) {
    PrepareLocals();
    // The locals have to be defined before SetValue below can give the parameters their values.
    aContext.DefineLocals(FLocals);
    bool anyNull = false;
    // Without an argument list the parameters stay as DefineLocals left them, and no argument
    // counts as null.
    if (aArgs == nullptr) return false;
    for (int32_t i = 0; i < ParmCount(); ++i) {
        const TVariantListEntry* entry = aArgs->GetValuePtr(i);
        if (entry == nullptr) krAssertionFailure(kUnit, __LINE__);
        const TkrSqlRoutineParmDef& parm = GetParm(i);
        // An unset value counts as NULL here. The loop goes on after the first one, since the body
        // may still run and needs the remaining parameters.
        anyNull = anyNull || entry->V.IsEmptyOrNull();
        // A caller that passes no aLocales, as GetResultTable does, gets its values set without a
        // locale.
        const TkrLocaleDescriptor* locale = aLocales != nullptr ? entry->LocaleDesc : nullptr;
        // An argument without a locale takes the one its parameter declares (the call owns it).
        if (aLocales != nullptr && locale == nullptr && parm.FLocale != 0) {
            auto declared = std::make_unique<TkrLocaleDescriptor>(nullptr);
            declared->SetLocale(static_cast<uint32_t>(parm.FLocale));
            locale = aLocales->emplace_back(std::move(declared)).get();
        }
        aContext.SetValue(parm.NameStr(), entry->V, locale);
    }
    return anyNull;
}

void TkrSqlCREATEFUNC::RunBody(TkrSqlContext& aContext, TkrAbstractCursor*& aCursor) {
    int32_t read = 0;
    int32_t affected = 0;
    if (FBlock) {
        // Declared before the push, so it is destroyed after the pop.
        TkrSqlExecScope scope(estMainBlock);
        TkrScopePush push(aContext, scope);
        // The block may still be bound to an earlier call; unbinding makes its names resolve
        // against this call's context.
        FBlock->Unbind();
        RaiseIfFailed(FBlock->Execute(&aContext, false, aCursor, read, affected));
    } else if (FSelect) {
        RaiseIfFailed(AsStatement(*FSelect).Execute(&aContext, false, aCursor, read, affected));
    } else {
        // Reached by a function whose body is a single value, when it is called for a table, or by
        // one without a body. GetValue answers the single value before it gets here.
        throw EkrInternalSQLException(u"Invalid function call");
    }
}

os::Variant TkrSqlCREATEFUNC::GetValue(IkrTypedVariantList& aArgs, TkrSqlNode*, TkrSqlContext* aContext) {
    // Comes first, so runaway recursion ends in an error before more contexts and locals are built
    // up.
    TkrStoredCallDepth depth(u"function", FuncNameStr());
    std::vector<std::unique_ptr<TkrLocaleDescriptor>> locales;  // outlive the context that reads them
    // The body runs over the caller's database when there is a caller, else over the one this
    // function belongs to.
    TkrSqlContext context =
        CallContext(aContext != nullptr ? aContext->DatabaseProxy() : Database(), aContext);
    TkrDefaultDatabaseKeeper keeper(Database());
    const bool anyNull = BindArguments(context, &aArgs, &locales);
    // The body is skipped altogether, along with whatever it would have changed: with this
    // behaviour f(1, NULL) gives NULL at once.
    if (anyNull && FCharacteristics.NullBehavior == nbNullOnNull) return os::Variant::Null();
    // A single expression needs neither an execution scope nor a cursor.
    if (FValueExp && !FBlock) return ValueOf(*FValueExp, &context);
    TkrCursorHolder cursor;
    RunBody(context, cursor.Cursor);
    if (FBlock) return context.GetValue(kResultName);
    return os::Variant(EncapsulatedCursorText(cursor.Cursor));
}

TkrSqlTableProxy* TkrSqlCREATEFUNC::GetResultTable(TkrSqlContext* aContext, IkrTypedVariantList* aArgs) {
    TkrStoredCallDepth depth(u"function", FuncNameStr());
    // The result of an earlier call is dropped first, so a caller that wants to keep its table
    // must have taken it by now.
    FResultTable.reset();
    TkrSqlContext context = CallContext(Database(), aContext);
    TkrDefaultDatabaseKeeper keeper(Database());
    // The answer about null arguments is not used: a table function runs its body with them in any
    // case.
    BindArguments(context, aArgs);
    TkrCursorHolder cursor;
    RunBody(context, cursor.Cursor);
    // A block that ended without a RETURN of a query leaves no table to give.
    if (cursor.Cursor == nullptr)
        throw EkrSqlPSMException(u"Semantic error: Function \"%s\" must return a value", {FuncNameStr()});
    FResultTable = std::make_unique<TkrSqlTableProxy>(
        this, Database(), static_cast<TkrSqlAbstractCursor*>(cursor.Cursor), u"", u"", somReadOnly, false);
    cursor.Cursor = nullptr;  // the table owns it now
    return FResultTable.get();
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlCREATEFUNC::TakeResultTable() noexcept {
    // Leaves FResultTable empty, so a second call without a new GetResultTable gives null.
    return std::move(FResultTable);
}

// --- Node operations -----------------------------------------------------------------------------------

void TkrSqlCREATEFUNC::Unbind() {
    // A body that is not a TkrSqlRootNode, such as a value expression, has nothing to unbind; for
    // the same reason Simplify and RefersTo answer false for it.
    if (TkrSqlNode* body = Body(); body != nullptr && body->Is<TkrSqlRootNode>())
        static_cast<TkrSqlRootNode*>(body)->Unbind();
}

bool TkrSqlCREATEFUNC::Simplify(TkrSqlContext* aContext) {
    TkrSqlNode* body = Body();
    return body != nullptr && body->Is<TkrSqlRootNode>() &&
           static_cast<TkrSqlRootNode*>(body)->Simplify(aContext);
}

bool TkrSqlCREATEFUNC::RefersTo(std::u16string_view aTableName) {
    TkrSqlNode* body = Body();
    return body != nullptr && body->Is<TkrSqlRootNode>() &&
           static_cast<TkrSqlRootNode*>(body)->RefersTo(aTableName);
}

void TkrSqlCREATEFUNC::SetDatabase(TkrSqlDatabaseProxy* aDatabase) {
    TkrSqlRoutineFunc::SetDatabase(aDatabase);
    if (FBlock) FBlock->SetDatabase(aDatabase);
}

void TkrSqlCREATEFUNC::Assign(const TkrSqlNode& aSource) {
    // Clear runs before the class check, so a refused source leaves this node empty, and a node
    // must not be assigned to itself.
    Clear();
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCREATEFUNC&>(aSource);
    AssignRoutine(source);
    FDatabaseName.Set(source.FDatabaseName.Get());
    FIsTableFunction = source.FIsTableFunction;
    // The clones get this node as parent, which ReturnValue needs to find the function. Locals and
    // result definition are not copied: they point into the source's parameters, and PrepareLocals
    // builds new ones.
    if (source.FBlock)
        FBlock.reset(static_cast<TkrSqlStatementBlock*>(source.FBlock->Clone(this).release()));
    else if (source.FValueExp)
        FValueExp = source.FValueExp->Clone(this);
    else if (source.FSelect)
        FSelect = source.FSelect->Clone(this);
    FSource = source.FSource;
    FCharacteristics = source.FCharacteristics;
}

bool TkrSqlCREATEFUNC::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCREATEFUNC>()) return false;
    const auto& other = static_cast<const TkrSqlCREATEFUNC&>(aNode);
    // Names ignore ASCII case, and an omitted database equals the default one written out.
    // Description, source text and characteristics are not compared.
    if (!SameTextAscii(FuncNameStr(), other.FuncNameStr()) ||
        !SameTextAscii(DatabaseNameStr(), other.DatabaseNameStr()) ||
        FIsTableFunction != other.FIsTableFunction)
        return false;
    if (!NodesIdentical(FValueExp.get(), other.FValueExp.get()) ||
        !NodesIdentical(FSelect.get(), other.FSelect.get()) ||
        !NodesIdentical(FBlock.get(), other.FBlock.get()) || ParmCount() != other.ParmCount())
        return false;
    for (int32_t i = 0; i < ParmCount(); ++i)
        if (!GetParm(i).Equals(other.GetParm(i))) return false;
    return true;
}

void TkrSqlCREATEFUNC::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The order of the writes is the storage format: LoadFromStream reads the same fields in the
    // same order, so both must change together.
    aStream.WriteInt(krRoutineStreamVersion);
    aStream.WriteLString(FuncNameStr());
    aStream.WriteWString(DescriptionStr());
    aStream.WriteInt(ParmCount());
    for (int32_t i = 0; i < ParmCount(); ++i) {
        const TkrSqlRoutineParmDef& parm = GetParm(i);
        aStream.WriteLString(parm.NameStr());
        aStream.WriteInt(parm.FDataType);
        aStream.WriteInt(parm.FSize);
        aStream.WriteInt(parm.FDecimals);
        aStream.WriteLString(parm.FCharacterSet);
        aStream.WriteLString(parm.FCollationName);
        aStream.WriteInt(parm.FLocale);
        aStream.WriteInt(parm.FCodePage);
    }
    aStream.WriteInt(FReturnType);
    // The plain field, not GetReturnSize, which would store the length of the cursor text for a
    // table function.
    aStream.WriteInt(FReturnSize);
    aStream.WriteInt(FReturnDecimals);
    aStream.WriteNodeOpt(FBlock.get());
    aStream.WriteNodeOpt(FValueExp.get());
    aStream.WriteNodeOpt(FSelect.get());
    aStream.WriteWString(FSource);
    aStream.WriteInt(FCharacteristics.NullBehavior);
    aStream.WriteInt(FCharacteristics.SqlAccess);
    aStream.WriteByte(FCharacteristics.IsDeterministic ? 1 : 0);
}

void TkrSqlCREATEFUNC::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    StreamVersion = aStream.ReadInt();
    SetFuncNameStr(aStream.ReadLString());
    SetDescriptionStr(aStream.ReadWString());
    // A parameter takes at least its four length fields and six integers.
    const int32_t count = aStream.ReadCount(40);
    for (int32_t i = 0; i < count; ++i) {
        // Each field is read into a variable of its own because C++ leaves the order of evaluating
        // call arguments open; reads placed inside the AddParam call could take the fields in the
        // wrong order.
        std::u16string name = aStream.ReadLString();
        const int32_t type = aStream.ReadInt();
        const int32_t size = aStream.ReadInt();
        const int32_t decimals = aStream.ReadInt();
        std::u16string characterSet = aStream.ReadLString();
        std::u16string collation = aStream.ReadLString();
        const int32_t locale = aStream.ReadInt();
        const int32_t codePage = aStream.ReadInt();
        // The code page goes before the collation and locale here, although the stream holds it
        // last.
        AddParam(std::move(name), krStoredFieldType(type), decimals, size, std::move(characterSet), codePage,
                 std::move(collation), locale);
    }
    const int32_t returnType = aStream.ReadInt();
    const int32_t returnSize = aStream.ReadInt();
    const int32_t returnDecimals = aStream.ReadInt();
    SetReturnType(krStoredFieldType(returnType), returnDecimals, returnSize, u"", 0, u"", 0);
    FReturnTypeType = rttExplicit;
    std::unique_ptr<TkrSqlNode> block = aStream.ReadNodeOpt(this);
    // Checked while the unique_ptr still owns the node, so it is freed when this throws.
    if (block && !block->Is<TkrSqlStatementBlock>())
        throw EkrInternalSQLException(u"Invalid function body in stored statement");
    FBlock.reset(static_cast<TkrSqlStatementBlock*>(block.release()));
    FValueExp = aStream.ReadNodeOpt(this);
    FSelect = aStream.ReadNodeOpt(this);
    FSource = aStream.ReadWString();
    const int32_t nullBehavior = aStream.ReadInt();
    const int32_t sqlAccess = aStream.ReadInt();
    // Both values are range-checked before they are cast, as a stored integer may be anything.
    if (nullBehavior < nbNone || nullBehavior > nbCalledWithNulls || sqlAccess < saNoSQL ||
        sqlAccess > saModifiesData)
        throw EkrInternalSQLException(u"Invalid routine characteristics in stored statement");
    FCharacteristics.NullBehavior = static_cast<TkrSqlNullBehavior>(nullBehavior);
    FCharacteristics.SqlAccess = static_cast<TkrSqlAccessIndicator>(sqlAccess);
    FCharacteristics.IsDeterministic = aStream.ReadByte() != 0;
    FCharacteristics.IsCLR = false;
    // The flag is not stored; for a loaded function ReturnsTable tells from the body whether it
    // gives a table.
    FIsTableFunction = false;
    FIntrinsic = false;
}

std::u16string TkrSqlCREATEFUNC::ToString() const { return u"TkrSqlCREATEFUNC.ToString - not impl"; }

void TkrSqlCREATEFUNC::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // Visits the function and then its body, not its parameters. PrepareLocals and
    // krCheckRoutineDataAccess walk the function, and this is how they reach the statements.
    aCallback(*this, aUserData);
    if (TkrSqlNode* body = Body()) body->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TABLE(f(...)) in FROM ----------------------------------------------------------------------------

TkrSqlTableFunctionCall::TkrSqlTableFunctionCall(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlTableFunctionCall::~TkrSqlTableFunctionCall() = default;

TkrSqlFieldRef& TkrSqlTableFunctionCall::Call() {
    if (!FCall) FCall = std::make_unique<TkrSqlFieldRef>(this);
    return *FCall;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlTableFunctionCall::BuildResultTable(TkrSqlContext* aContext,
                                                                            int64_t&) {
    TkrSqlFieldRef& call = Call();
    // Asked for its effect: it binds the call to its function, and until then FunctionRef has
    // nothing to give.
    call.GetType(aContext);
    TkrSqlAbstractFunc* function = call.FunctionRef();
    // The order matters: the name may be unresolved or belong to a built-in, so null and class are
    // ruled out before the cast.
    if (function == nullptr || !function->Is<TkrSqlCREATEFUNC>() ||
        !static_cast<TkrSqlCREATEFUNC*>(function)->ReturnsTable())
        throw EkrInternalSQLException(u"Only functions that return a table may be called in FROM:%s%s",
                                      {call.FieldNameStr(), call.LocationStr()});
    auto& stored = static_cast<TkrSqlCREATEFUNC&>(*function);
    // The arguments are evaluated in the caller's context, while the body runs in its own. The
    // table is then taken out of the function, so the next call of the same function does not
    // destroy it.
    stored.GetResultTable(aContext, &call.FunctionArgs(aContext));
    return stored.TakeResultTable();
}

uint32_t TkrSqlTableFunctionCall::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*& aCursor,
                                          int32_t&, int32_t&) {
    int64_t read = 0;
    std::unique_ptr<TkrSqlTableProxy> table = BuildResultTable(aContext, read);
    // The table object is destroyed when this method returns; the flag keeps its cursor open, and
    // the cursor passes to the caller.
    table->SetLeaveCursorOpen(true);
    aCursor = table->Cursor();
    return 0;
}

void TkrSqlTableFunctionCall::Unbind() {
    if (FCall) FCall->Unbind();
}

void TkrSqlTableFunctionCall::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlTableFunctionCall&>(aSource);
    // Dropped first, so that Call makes a fresh reference with this node as parent; a source
    // without a call leaves this node without one.
    FCall.reset();
    if (source.FCall) Call().Assign(*source.FCall);
}

bool TkrSqlTableFunctionCall::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlTableFunctionCall>() &&
           NodesIdentical(FCall.get(), static_cast<const TkrSqlTableFunctionCall&>(aNode).FCall.get());
}

void TkrSqlTableFunctionCall::LoadFromStream(TkrSqlPSMReader& aStream) {
    FCall = aStream.ReadNodeAs<TkrSqlFieldRef>(this);
}

void TkrSqlTableFunctionCall::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The stream has no mark for a missing call, so a node that never got one cannot be stored.
    if (!FCall) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FCall);
}

std::u16string TkrSqlTableFunctionCall::ToString() const {
    // Leading blanks of the call's text are removed, so " f(1)" becomes "TABLE(f(1))".
    std::u16string call = FCall ? FCall->ToString() : std::u16string();
    while (!call.empty() && call.front() == u' ') call.erase(0, 1);
    return u"TABLE(" + call + u")";
}

void TkrSqlTableFunctionCall::Traverse(const TkrSqlCallback& aCallback, void* aUserData,
                                       bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCall) FCall->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
