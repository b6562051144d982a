/*
 * Implements the CREATE PROCEDURE statement node and the running of the procedure it describes.
 * Execute checks the definition and stores it in the PSM catalog under a lock, while ExecuteBody
 * runs the statement block with the parameters as local variables. SaveToStream and LoadFromStream
 * are a matched pair that must agree field by field. The parameter list, the block and the cached
 * locals are shared by these paths, and the locals hold raw pointers into the parameter list, so
 * Clear drops them together.
 */
#include "engine/sql/routines/stored_procedures.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/variant_list.h"
#include "engine/sql/routines/call_statement.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"

namespace kr {

// May be called repeatedly and from several threads: call_once runs the registration one time, and
// a concurrent caller returns only after it has finished.
void krRegisterStoredProcedureClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlCREATEPROC>();
        RegisterSqlNodeClass<TkrSqlExecStatement>();
    });
}

TkrSqlCREATEPROC::TkrSqlCREATEPROC(TkrSqlNode* aParent) : TkrSqlCREATE(aParent) {}

TkrSqlCREATEPROC::~TkrSqlCREATEPROC() { Clear(); }

// The locals go first because their entries point at parameter objects owned by FParmList.
// Resetting FLocalsReady makes the next PrepareLocals rebuild the list. FDefaultStringLocale is
// not touched here; LoadFromStream resets it separately.
void TkrSqlCREATEPROC::Clear() {
    FLocals.clear();
    FLocalsReady = false;
    FParmList.clear();
    FBlock.reset();
    FSource.clear();
    FCharacteristics = {};
}

// Add all parameters before the first ExecuteBody: PrepareLocals builds the locals once and does
// not notice later additions. A duplicate name is refused because values are set and fetched by
// name in the context, where two equal names could not be told apart.
void TkrSqlCREATEPROC::AddParam(std::u16string aName, TkrFieldType aDataType, int32_t aDecimals,
                                int32_t aSize, std::u16string aCharacterSet, int32_t aCodePage,
                                std::u16string aCollationName, int32_t aLocale, TkrSqlParmMode aMode) {
    for (const auto& parm : FParmList)
        if (SameTextAscii(parm->NameStr(), aName))
            throw EkrInternalSQLException(u"Duplicate name in parameter list:\"%s\" %s",
                                          {aName, ProcNameLoc()});
    FParmList.push_back(std::make_unique<TkrSqlRoutineParmDef>(
        std::move(aName), aDataType, aDecimals, aSize, std::move(aCharacterSet), aCodePage,
        std::move(aCollationName), aLocale, aMode, dtNull, nullptr));
}

// Valid indexes run from 0 to ProcParmCount() - 1; anything else is treated as a programming
// error, not as a user error.
TkrSqlRoutineParmDef& TkrSqlCREATEPROC::GetParm(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= ProcParmCount()) krAssertionFailure(u"stored_procedures", __LINE__);
    return *FParmList[static_cast<size_t>(aIndex)];
}

// --- CREATE PROCEDURE -----------------------------------------------------------------------------------

uint32_t TkrSqlCREATEPROC::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    TkrSqlUseGuard use(*this);
    CheckNoProcessingMode(u"CREATE PROCEDURE");
    krCheckRoutineDataAccess(*this, FCharacteristics);
    if (FCharacteristics.NullBehavior != nbNone)
        throw EkrInternalSQLException(u"Procedures may not specify a Null-call clause");
    if (Database() == nullptr || !FBlock) krAssertionFailure(u"stored_procedures", __LINE__);
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    TkrSqlPSMDictionary* catalog = database.PsmDictionary();
    if (catalog == nullptr)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
    // Taken before the name checks and held until Execute returns or throws, so the checks and the
    // store happen under the same lock.
    TkrPsmCatalogLock lock(*catalog);
    const std::u16string name = ProcNameStr();
    // Applies to ALTER as well, so a procedure can never be stored under a name that a function
    // holds. Only the procedure check below is waived for ALTER, which expects to replace an
    // existing entry.
    if (catalog->FunctionExists(name))
        throw EkrSqlPSMException(u"A function with the name %s already exists", {name});
    if (!IsAlter && catalog->ProcedureExists(name))
        throw EkrSqlPSMException(u"A procedure with the name %s already exists", {name});
    // Captured before the store, since the store call receives this node and SaveToStream writes
    // the locale. The reset keeps a repeated Execute from retaining the locale of an earlier
    // context. Locale 0 counts as none, which matches the 0 written to the stream.
    FDefaultStringLocale.reset();
    if (aContext != nullptr && aContext->DefaultStringLiteralLocale() != nullptr &&
        aContext->DefaultStringLiteralLocale()->Locale() != 0) {
        FDefaultStringLocale = std::make_unique<TkrLocaleDescriptor>(nullptr);
        FDefaultStringLocale->SetLocale(aContext->DefaultStringLiteralLocale()->Locale());
    }
    krStoreStoredProcedure(*catalog, name, DescriptionStr(), FSource, *this, IsAlter);
    return 0;
}

// --- Running ----------------------------------------------------------------------------------------------

void TkrSqlCREATEPROC::PrepareLocals() {
    // The list is built once and reused by later runs until Clear resets the flag.
    if (FLocalsReady) return;
    TkrSqlLocalList parameters;
    for (const auto& parm : FParmList) parameters.emplace_back(parm->NameStr(), parm.get());
    // The parameters come first, so a DECLARE named like one does not replace it.
    FLocals = FBlock ? krCollectSqlLocals(*FBlock, std::move(parameters)) : std::move(parameters);
    FLocalsReady = true;
}

// Arguments are positional: value i in aArgs belongs to parameter i. A null aArgs skips both the
// copy in and the copy back, leaving the parameters as DefineLocals set them up.
uint32_t TkrSqlCREATEPROC::ExecuteBody(TkrSqlContext* aContext, IkrVariantList* aArgs, bool aLiveResult,
                                       TkrAbstractCursor*& aCursor, int32_t& aRecordsRead,
                                       int32_t& aRowsAffected) {
    aRecordsRead = 0;
    aRowsAffected = 0;
    if (!FBlock) throw EkrInternalSQLException(u"Invalid procedure call");
    TkrStoredCallDepth depth(u"procedure", ProcNameStr());
    // Each call gets its own context, so local values are not shared between calls. A nested call
    // takes over the caller's database and start time, while the default string locale is the one
    // kept with this procedure. Without a caller, the node's own database and the current time are
    // used.
    TkrSqlContext context(aContext != nullptr ? aContext->DatabaseProxy() : Database(),
                          aContext != nullptr ? aContext->StartDateTime() : os::Now(),
                          FDefaultStringLocale.get());
    TkrDefaultDatabaseKeeper keeper(Database());
    PrepareLocals();
    // Locals must be defined before the loop below assigns argument values to them by name.
    context.DefineLocals(FLocals);
    if (aArgs != nullptr)
        for (int32_t i = 0; i < ProcParmCount(); ++i)
            context.SetValue(GetParm(i).NameStr(), aArgs->GetValue(i), nullptr);
    uint32_t result = 0;
    {
        // The inner braces end the main block scope before the output values are read from the
        // context.
        TkrSqlExecScope scope(estMainBlock);
        TkrScopePush push(context, scope);
        // The context is local to this call, so bindings left in the shared block by an earlier
        // run are dropped before executing.
        FBlock->Unbind();
        result = FBlock->Execute(&context, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    }
    // Reached only if the block did not throw, so a failed run copies nothing back. With three
    // parameters of which only the first is pmIn, values 1 and 2 are written and value 0 stays as
    // passed.
    if (aArgs != nullptr)
        for (int32_t i = 0; i < ProcParmCount(); ++i)
            if (GetParm(i).FMode != pmIn) aArgs->SetValue(i, context.GetValue(GetParm(i).NameStr()), nullptr);
    return result;
}

// --- Node operations -----------------------------------------------------------------------------------

void TkrSqlCREATEPROC::SetDatabase(TkrSqlDatabaseProxy* aDatabase) {
    TkrSqlCREATE::SetDatabase(aDatabase);
    if (FBlock) FBlock->SetDatabase(aDatabase);
}

// Stops at the first part that reports true, so parameters are reached only in a call where the
// block reports false.
bool TkrSqlCREATEPROC::Simplify(TkrSqlContext* aContext) {
    if (FBlock && FBlock->Simplify(aContext)) return true;
    for (const auto& parm : FParmList)
        if (parm->Simplify(aContext)) return true;
    return false;
}

void TkrSqlCREATEPROC::Unbind() {
    if (FBlock) FBlock->Unbind();
}

bool TkrSqlCREATEPROC::RefersTo(std::u16string_view aTableName) {
    return FBlock && FBlock->RefersTo(aTableName);
}

bool TkrSqlCREATEPROC::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return FBlock && FBlock->RefersTo2(aTableName, aColumnName);
}

// Assigning, cloning and comparing are not supported for this node; all three raise.
void TkrSqlCREATEPROC::Assign(const TkrSqlNode&) { RaiseNotImplemented(u""); }

std::unique_ptr<TkrSqlNode> TkrSqlCREATEPROC::Clone(TkrSqlNode*) const { RaiseNotImplemented(u""); }

bool TkrSqlCREATEPROC::Equals(const TkrSqlNode&) const { RaiseNotImplemented(u""); }

// The order of writes is the storage format. Any change here needs the same change in
// LoadFromStream, with a version check there so that stored procedures stay readable.
void TkrSqlCREATEPROC::SaveToStream(TkrSqlPSMWriter& aStream) const {
    if (!FBlock) krAssertionFailure(u"stored_procedures", __LINE__);
    aStream.WriteInt(krRoutineStreamVersion);
    aStream.WriteInt(FDefaultStringLocale ? static_cast<int32_t>(FDefaultStringLocale->Locale()) : 0);
    aStream.WriteLString(ProcNameStr());
    aStream.WriteWString(DescriptionStr());
    aStream.WriteInt(ProcParmCount());
    for (const auto& parm : FParmList) {
        aStream.WriteLString(parm->NameStr());
        aStream.WriteInt(parm->FDataType);
        aStream.WriteInt(parm->FSize);
        aStream.WriteInt(parm->FDecimals);
        aStream.WriteInt(parm->FMode);
        aStream.WriteLString(parm->FCharacterSet);
        aStream.WriteLString(parm->FCollationName);
        aStream.WriteInt(parm->FLocale);
        aStream.WriteInt(parm->FCodePage);
    }
    aStream.WriteNode(*FBlock);
    aStream.WriteWString(FSource);
    aStream.WriteInt(FCharacteristics.NullBehavior);
    aStream.WriteInt(FCharacteristics.SqlAccess);
}

void TkrSqlCREATEPROC::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    StreamVersion = aStream.ReadInt();
    FDefaultStringLocale.reset();
    // Version 1 streams have no locale field; reading one there would shift every later field.
    if (aStream.Version() > 1) {
        if (const int32_t locale = aStream.ReadInt(); locale != 0) {
            FDefaultStringLocale = std::make_unique<TkrLocaleDescriptor>(nullptr);
            FDefaultStringLocale->SetLocale(static_cast<uint32_t>(locale));
        }
    }
    SetProcNameStr(aStream.ReadLString());
    SetDescriptionStr(aStream.ReadWString());
    // A parameter takes at least its three length fields and six integers.
    const int32_t count = aStream.ReadCount(36);
    for (int32_t i = 0; i < count; ++i) {
        std::u16string name = aStream.ReadLString();
        const int32_t type = aStream.ReadInt();
        const int32_t size = aStream.ReadInt();
        const int32_t decimals = aStream.ReadInt();
        const int32_t mode = aStream.ReadInt();
        std::u16string characterSet = aStream.ReadLString();
        std::u16string collation = aStream.ReadLString();
        const int32_t locale = aStream.ReadInt();
        const int32_t codePage = aStream.ReadInt();
        // Checked while still an integer, so only a value within the enum's range is cast below.
        if (mode < pmIn || mode > pmInOut)
            throw EkrInternalSQLException(u"Invalid parameter mode in stored statement");
        // AddParam takes decimals before size, the reverse of the stream order. Going through it
        // also applies the duplicate name check to loaded data.
        AddParam(std::move(name), krStoredFieldType(type), decimals, size, std::move(characterSet), codePage,
                 std::move(collation), locale, static_cast<TkrSqlParmMode>(mode));
    }
    FBlock = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
    FSource = aStream.ReadWString();
    const int32_t nullBehavior = aStream.ReadInt();
    const int32_t sqlAccess = aStream.ReadInt();
    // The range tests rely on the enumerator order, so a new value outside these bounds would be
    // rejected until they are adjusted.
    if (nullBehavior < nbNone || nullBehavior > nbCalledWithNulls || sqlAccess < saNoSQL ||
        sqlAccess > saModifiesData)
        throw EkrInternalSQLException(u"Invalid routine characteristics in stored statement");
    FCharacteristics.NullBehavior = static_cast<TkrSqlNullBehavior>(nullBehavior);
    FCharacteristics.SqlAccess = static_cast<TkrSqlAccessIndicator>(sqlAccess);
}

// Gives a short form with parameter names only, such as "CREATE PROCEDURE p(a, b) AS " followed by
// the block; types and modes are left out, so it does not replace FSource.
std::u16string TkrSqlCREATEPROC::ToString() const {
    std::u16string text = u"CREATE PROCEDURE " + ProcNameStr() + u"(";
    for (int32_t i = 0; i < ProcParmCount(); ++i) text += (i > 0 ? u", " : u"") + GetParm(i).NameStr();
    text += u") AS ";
    if (FBlock) text += FBlock->ToString();
    return text;
}

// Visits this node before its block; the parameters are not passed to the callback.
void TkrSqlCREATEPROC::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FBlock) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
