/*
 * Decides what a name in an SQL expression stands for: a function call, a column, a column
 * supplied from outside the tree, or a local variable. ResolveReference makes that choice and
 * records it in FFunction, FField, FExternalIndex and FIsLocalVar; FTypeKnown marks it as made.
 * The type, size, locale and value getters resolve on first use and then answer from those fields,
 * until Unbind, Assign or LoadFromStream clears them. Function lookup, column access and questions
 * about argument expressions go through three process-wide pointers, which have to be installed
 * before the paths that need them run. A call evaluates its arguments into a typed list that the
 * reference keeps and refills for every call.
 */
#include "engine/sql/tree/sql_field_ref.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>

#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_field_proxy_read.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_locals.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

namespace {
// Unit name handed to krAssertionFailure together with the line number, so a failed assertion can
// be located.
constexpr std::u16string_view kUnit = u"krsqlBase";

// These three pointers are shared by all references and are not owned here. They are atomic
// because they may be replaced while other threads read them; readers load with acquire, so they
// see the object as it was when its pointer was stored.
std::atomic<IkrSqlFunctionHub*> gFunctionHub{nullptr};
std::atomic<const TkrSqlFieldAccess*> gFieldAccess{nullptr};
std::atomic<const TkrSqlArgumentQueries*> gArgumentQueries{nullptr};

// Strips everything up to and including U+0020 at both ends, so tabs and line ends go as well as
// blanks. The result is a view into the caller's text and must not outlive it.
std::u16string_view TrimBlanks(std::u16string_view aText) noexcept {
    while (!aText.empty() && aText.front() <= u' ') aText.remove_prefix(1);
    while (!aText.empty() && aText.back() <= u' ') aText.remove_suffix(1);
    return aText;
}

// Blanks before the quote do not matter; empty or blank text counts as unquoted.
bool StartsWithQuote(std::u16string_view aText) noexcept {
    aText = TrimBlanks(aText);
    return !aText.empty() && aText.front() == u'"';
}

// For paths that can't go on without column access: a missing table is an assertion failure, not a
// null for callers to test.
const TkrSqlFieldAccess& FieldAccess() {
    const TkrSqlFieldAccess* access = gFieldAccess.load(std::memory_order_acquire);
    if (access == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *access;
}

// Quotes are added only on request and only where the bare part would not read back as one
// identifier: with aQuoted set, a part with a blank in it or a reserved word comes back in double
// quotes, while an ordinary name is unchanged.
std::u16string QuotedIfNeeded(const std::u16string& aPart, bool aQuoted) {
    if (aQuoted && (HasInvalidIdentChars(aPart) || IsReservedWord(aPart))) return u"\"" + aPart + u"\"";
    return aPart;
}

// QuotedIfNeeded(aPart, true) appended to aText.
void AppendQuotedIfNeeded(std::u16string& aText, std::u16string_view aPart) {
    const bool quoted = HasInvalidIdentChars(aPart) || IsReservedWord(aPart);
    if (quoted) aText += u'"';
    aText += aPart;
    if (quoted) aText += u'"';
}

// Declared ahead because GetLocaleDesc calls it before its definition, and the definition calls
// GetLocaleDesc again for arguments that are references themselves.
const TkrLocaleDescriptor* ArgumentLocale(TkrSqlNode& aArgument, TkrSqlContext* aContext);
}  // namespace

// Returns the previous hub so that a caller can put it back. With null installed, step 1 of
// ResolveReference is skipped and no name resolves to a function.
IkrSqlFunctionHub* krSetSqlFunctionHub(IkrSqlFunctionHub* aHub) noexcept {
    return gFunctionHub.exchange(aHub);
}

// Returns the previous table. While null is installed, taking a column's type, value or locale
// through FieldAccess fails an assertion.
const TkrSqlFieldAccess* krSetSqlFieldAccess(const TkrSqlFieldAccess* aAccess) noexcept {
    return gFieldAccess.exchange(aAccess);
}

// Returns the previous table. Null is tolerated by the yes-or-no questions, which then answer
// false, but not by ArgumentQueries, which asserts.
const TkrSqlArgumentQueries* krSetSqlArgumentQueries(const TkrSqlArgumentQueries* aQueries) noexcept {
    return gArgumentQueries.exchange(aQueries);
}

TkrSqlFieldRef::~TkrSqlFieldRef() = default;

// --- Functions ----------------------------------------------------------------------------------------

std::u16string TkrSqlAbstractFunc::FuncNameStr() const {
    // The parser token wins over the string while it is set; the setter below relies on that
    // order.
    return FFuncName != nullptr ? std::u16string(TokenRecUnquoted(FFuncName)) : FFuncNameStr;
}

void TkrSqlAbstractFunc::SetFuncNameStr(std::u16string_view aName) {
    // An unchanged name keeps the token and with it the link to the source text. A changed name
    // has to drop the token, or FuncNameStr would go on returning the old name.
    if (aName == FuncNameStr()) return;
    FFuncNameStr = std::u16string(aName);
    FFuncName = nullptr;
}

std::u16string TkrSqlAbstractFunc::DescriptionStr() const {
    return FDescription != nullptr ? std::u16string(TokenRecUnquoted(FDescription)) : FDescriptionStr;
}

void TkrSqlAbstractFunc::SetDescriptionStr(std::u16string_view aDescription) {
    // Same rule as for the name: the token survives only when the text stays the same.
    if (aDescription == DescriptionStr()) return;
    FDescriptionStr = std::u16string(aDescription);
    FDescription = nullptr;
}

// Null is accepted. Otherwise the pointer must be treated as dead after the call, since
// InternalRelease deletes the object.
void TkrSqlAbstractFunc::Release(TkrSqlAbstractFunc* aFunction) {
    if (aFunction != nullptr) aFunction->InternalRelease();
}

void TkrSqlAbstractFunc::InternalRelease() { delete this; }

// Default way to run a call: all arguments are evaluated first, then handed to GetValue as one
// list. That list belongs to aReference and is overwritten by its next call, so GetValue must not
// keep it.
os::Variant TkrSqlAbstractFunc::Call(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) {
    return GetValue(aReference.FunctionArgs(aContext), &aReference, aContext);
}

// Reached when a function is evaluated through Call without supplying its own GetValue; it throws
// so that the gap shows up as an error and not as a NULL result.
os::Variant TkrSqlAbstractFunc::GetValue(IkrTypedVariantList&, TkrSqlNode*, TkrSqlContext*) {
    throw EkrInternalSQLException(u"Method not implemented:");
}

uint32_t TkrSqlAbstractFunc::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    throw EkrInternalSQLException(u"Method not implemented:");
}

// --- Names -----------------------------------------------------------------------------------------------

std::u16string TkrSqlFieldRef::FieldNameStr() const { return std::u16string(FieldNameView()); }

std::u16string TkrSqlFieldRef::TableNameStr() const { return std::u16string(TableNameView()); }

// The token, if there is one, takes precedence over the string. The view points into one of the
// two, so it is valid only until the name is set again or the token goes away.
std::u16string_view TkrSqlFieldRef::FieldNameView() const {
    return FFieldName != nullptr ? TokenRecUnquoted(FFieldName) : std::u16string_view(FFieldNameStr);
}

std::u16string_view TkrSqlFieldRef::TableNameView() const {
    return FTableName != nullptr ? TokenRecUnquoted(FTableName) : std::u16string_view(FTableNameStr);
}

std::u16string TkrSqlFieldRef::DatabaseNameStr() const { return std::u16string(DatabaseNameView()); }

// Unlike the field and table views, this one falls back to the statement's default database when
// none was written. ToString and Equals therefore see a database even for a reference without one.
std::u16string_view TkrSqlFieldRef::DatabaseNameView() const {
    const std::u16string_view name =
        FDatabaseName != nullptr ? TokenRecUnquoted(FDatabaseName) : std::u16string_view(FDatabaseNameStr);
    if (!name.empty()) return name;
    // The default is known only through the root node of the statement; a reference outside a
    // statement just returns the empty name.
    TkrSqlNode* owner = Owner();
    if (owner == nullptr || !owner->Is<TkrSqlRootNode>()) return name;
    TkrSqlDatabaseProxy* proxy = static_cast<TkrSqlRootNode*>(owner)->Database();
    return proxy == nullptr ? name : std::u16string_view(proxy->DefaultDatabaseStr());
}

void TkrSqlFieldRef::SetFieldNameStr(std::u16string_view aName) {
    // The comparison must come before the string is overwritten, because without a token
    // FieldNameStr reads that same string. The token is kept only if its unquoted text equals the
    // new name.
    if (aName != FieldNameStr()) FFieldName = nullptr;
    FFieldNameStr = aName;
    // Counts only while there is no token; Quoted looks at the token's own text otherwise.
    fQuoted = StartsWithQuote(aName);
}

void TkrSqlFieldRef::SetTableNameStr(std::u16string_view aName) {
    if (aName != TableNameStr()) FTableName = nullptr;
    FTableNameStr = aName;
}

void TkrSqlFieldRef::SetDatabaseNameStr(std::u16string_view aName) {
    // Compares with the token itself and not with DatabaseNameStr, which could answer with the
    // default database and hide that nothing was written.
    if (FDatabaseName == nullptr || aName != TokenRecUnquoted(FDatabaseName)) FDatabaseName = nullptr;
    FDatabaseNameStr = aName;
}

// Asks the token's raw text, since TokenRecUnquoted has already dropped the quotes. The answer
// matters for meaning: a quoted name is not looked up as a function.
bool TkrSqlFieldRef::Quoted() const {
    return FFieldName != nullptr ? StartsWithQuote(TokenRecText(FFieldName)) : fQuoted;
}

std::u16string TkrSqlFieldRef::LocationStr() const { return LocationOf(FFieldName); }

// --- Arguments -------------------------------------------------------------------------------------------

void TkrSqlFieldRef::AddArg(std::unique_ptr<TkrSqlNode> aArg) {
    // The loops over FArgs dereference their elements without a test, so a null must not get in.
    if (!aArg) krAssertionFailure(kUnit, __LINE__);
    FArgs.push_back(std::move(aArg));
}

// The argument stays owned by this reference. An index outside 0 to ArgCount() - 1 fails an
// assertion, which also catches a function typed after an argument that the call does not have.
TkrSqlNode* TkrSqlFieldRef::GetArg(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= ArgCount()) krAssertionFailure(kUnit, __LINE__);
    return FArgs[static_cast<std::size_t>(aIndex)].get();
}

// --- Meaning ---------------------------------------------------------------------------------------------

void TkrSqlFieldRef::TakeFieldType(TkrSqlFieldProxy& aField) {
    // The three values are copied so that later getters need not ask the proxy again. The locale
    // is not copied; GetLocaleDesc asks for it when needed.
    const TkrSqlFieldAccess& access = FieldAccess();
    FType = access.Type(aField);
    FSize = access.Size(aField);
    FDecimals = access.Decimals(aField);
}

// Chooses the meaning and caches it together with type, size and decimals. With aRaiseErrors
// false, a failed column search or an unknown name just leaves FTypeKnown false, so a later
// question tries again. Errors found in the function step are raised either way, because that step
// runs before the try block.
void TkrSqlFieldRef::ResolveReference(TkrSqlContext* aContext, bool aRaiseErrors) {
    const std::u16string name = FieldNameStr();
    // Trimmed so that a qualifier made of blanks counts as none.
    const std::u16string qualifier(TrimBlanks(TableNameStr()));
    // The earlier meaning is cleared before anything is looked up, so that whichever step answers
    // does not leave traces of another one beside its own.
    FIsOuterReference = false;
    FExternalIndex = -1;
    FIsLocalVar = false;
    FField = nullptr;
    FFunction.reset();

    const auto argumentCountError = [&] {
        return EkrInternalSQLException(u"Incorrect number of arguments between declaration and use:%s%s",
                                       {name, LocationStr()});
    };
    // A bare name that is also a function taking arguments may still be a column or a local variable
    // (a column named "upper"): the wrong argument count is raised only when nothing else answers.
    bool bareNameOfFunction = false;

    // 1. A function: never for a quoted name, a qualified one or one a * expansion added.
    if (qualifier.empty() && !Quoted() && !AddedByWildcard) {
        // Without a hub the whole function step is skipped, and the name can still be a column or
        // a variable.
        if (IkrSqlFunctionHub* hub = gFunctionHub.load(std::memory_order_acquire)) {
            TkrSqlFunctionType kind = krsft_Internal;
            std::unique_ptr<TkrSqlAbstractFunc> function =
                hub->LookupFunctionIn(CallDatabase(), name, this, kind);
            // A call with arguments that names a stored procedure: procedures are run by CALL only.
            if (!function && ArgCount() > 0 && hub->IsStoredProcedureIn(CallDatabase(), name))
                throw EkrInternalSQLException(u"Stored procedures can not be called this way");
            // Runs before the arguments are checked: it rejects calls that are not allowed at this
            // place and gives the copy its database.
            if (function && function->IsStoredCopy()) CheckStoredCall(*function);
            if (function && function->ArgumentCount() != ArgCount()) {
                // A wrong count is final for a call written with arguments and for a function that
                // is not built in. Take a built-in with one parameter: used with two arguments it
                // throws here, but its bare name is only remembered, and the function is dropped
                // so that a column or variable can answer.
                if (ArgCount() != 0 || kind != krsft_Internal) throw argumentCountError();
                bareNameOfFunction = true;
                function.reset();
            }
            // Comes after the count test, so every argument index is also a valid parameter
            // position of the function.
            if (function && function->IsStoredCopy()) CheckStoredArguments(*function, aContext);
            if (function) {
                FLocaleDesc = function->GetLocaleDesc(aContext);
                switch (function->FReturnTypeType) {
                    case rttExplicit:
                        FType = function->GetReturnType();
                        // The size may depend on this particular call, so it is calculated for the
                        // reference before GetReturnSize is read.
                        function->CalcReturnSize(*this, aContext);
                        FSize = function->GetReturnSize();
                        FDecimals = function->FReturnDecimals;
                        break;
                    case rttAsArg1x:
                    case rttAsArg2x: {
                        // The result takes its type from the first or the second argument. Asking
                        // the argument resolves it in turn, so nested calls are typed from the
                        // inside out.
                        const int32_t index = function->FReturnTypeType == rttAsArg1x ? 0 : 1;
                        TkrSqlNode* argument = GetArg(index);
                        FType = argument->GetType(aContext);
                        FSize = argument->GetSize(aContext);
                        FDecimals = argument->GetDecimals(aContext);
                        break;
                    }
                    default:
                        throw EkrInternalSQLException(u"not impl");
                }
                // Stored only after the type has been worked out. If one of the steps above
                // throws, FFunction is still empty and the reference is not left half resolved.
                FFunction = std::move(function);
                fFunctionType = kind;
                FTypeKnown = true;
                // A function that is not built in ends the search here. A built-in without
                // arguments goes on, because a column of the same name takes precedence.
                if (kind != krsft_Internal) return;
            }
        }
    }

    // A call with arguments is the function's even where a column of that name is in scope: a column
    // takes no arguments.
    if (FFunction != nullptr && ArgCount() > 0) return;

    // 2. A local variable of the context.
    const TkrSqlParmDef* local = nullptr;
    // Kept apart from local, because a variable can be found while its definition pointer stays
    // null. In that case the type fields are not taken from it.
    bool localFound = false;
    if (aContext != nullptr && qualifier.empty() && aContext->LookUpLocal(name, &local) != nullptr) {
        localFound = true;
        // A function found above keeps its own type, since step 5 prefers it to the variable.
        if (local != nullptr && FFunction == nullptr) {
            FType = local->FDataType;
            FSize = local->FSize;
            FDecimals = local->FDecimals;
        }
    }
    // Set before the column search, so that a getter called on this reference while BindField runs
    // does not start resolving all over again. The failure paths below set it back to false.
    FTypeKnown = true;
    try {
        // 3. A column wins over a built-in function and a local variable of the same name.
        if (TkrSqlFieldProxy* field = BindField(aContext, true)) {
            // The built-in loses to the column, so it must go: the value and type paths test
            // FFunction before FField.
            FFunction.reset();
            TakeFieldType(*field);
            return;
        }
        // 4. A column supplied from outside the tree, unqualified or qualified with its own table.
        if (aContext != nullptr && aContext->ExternalColumnResolver() &&
            aContext->IsExternalColumnTable(qualifier)) {
            // The resolver receives the type, size, decimals and locale members themselves to fill
            // in. An answer of -1 means that it does not know the name, and the search goes on.
            const int32_t index =
                aContext->ExternalColumnResolver()(name, FType, FSize, FDecimals, FLocaleDesc);
            if (index != -1) {
                FFunction.reset();
                FExternalIndex = index;
                return;
            }
        }
        // 5. The function, else the local, else nothing.
        if (FFunction != nullptr) return;
        // The type was already taken from the definition in step 2, as no function stood in the
        // way.
        if (localFound) {
            FIsLocalVar = true;
            return;
        }
        // Thrown inside the try block on purpose of the rules there: with aRaiseErrors false the
        // catch swallows it and the name merely stays unresolved.
        if (bareNameOfFunction) throw argumentCountError();
        // The location is worked out only for the message (it walks the text up to the name).
        if (aRaiseErrors) RaiseUnresolvedIdentifier(qualifier, name, LocationStr());
        FTypeKnown = false;
    } catch (...) {
        // A variable still answers when the column search throws. Its type is taken again here
        // because step 2 leaves it out when a function was found, and that function is now
        // dropped.
        if (localFound) {
            FField = nullptr;
            FFunction.reset();
            FIsLocalVar = true;
            if (local != nullptr) {
                FType = local->FDataType;
                FSize = local->FSize;
                FDecimals = local->FDecimals;
            }
            return;
        }
        FTypeKnown = false;
        if (aRaiseErrors) throw;
    }
}

// Uses only the database name that was actually written, not the default that DatabaseNameView
// would add. Without one the statement's own database serves; without a root node the result is
// null.
TkrSqlDatabaseProxy* TkrSqlFieldRef::CallDatabase() const {
    TkrSqlNode* owner = Owner();
    if (owner == nullptr || !owner->Is<TkrSqlRootNode>()) return nullptr;
    TkrSqlDatabaseProxy* proxy = static_cast<TkrSqlRootNode*>(owner)->Database();
    const std::u16string named =
        FDatabaseName != nullptr ? std::u16string(TokenRecUnquoted(FDatabaseName)) : FDatabaseNameStr;
    if (proxy == nullptr || named.empty()) return proxy;
    return &proxy->GetDatabase(named);
}

void TkrSqlFieldRef::CheckStoredCall(TkrSqlAbstractFunc& aFunction) {
    // Only a scalar that changes nothing may be computed per row of a result.
    bool inSelectionList = false;
    // The walk ends at the nearest root node, so a call in the WHERE clause of a subquery is not
    // judged by the selection list of the query around it.
    for (const TkrSqlNode* node = Parent(); node != nullptr && !node->Is<TkrSqlRootNode>();
         node = node->Parent())
        if (ClassChainHasName(&node->ClassType(), u"TkrSqlSelectionList") ||
            ClassChainHasName(&node->ClassType(), u"TkrSqlSelection"))
            inSelectionList = true;
    // In SELECT f(x) FROM t the function would run once per row, hence the two tests. The same
    // call outside a selection list skips them.
    if (inSelectionList) {
        const std::u16string name = FieldNameStr();
        if (aFunction.ModifiesData())
            throw EkrInternalSQLException(
                u"Functions that modify data may not be called in this context:%s%s", {name, LocationStr()});
        if (aFunction.IsTableFunctionResult())
            throw EkrInternalSQLException(
                u"Functions that return a table as result may not be called in this context:%s%s",
                {name, LocationStr()});
    }
    // The copy runs on the calling statement's database.
    if (TkrSqlNode* owner = Owner(); owner != nullptr && owner->Is<TkrSqlRootNode>())
        aFunction.SetDatabase(static_cast<TkrSqlRootNode*>(owner)->Database());
}

void TkrSqlFieldRef::CheckStoredArguments(TkrSqlAbstractFunc& aFunction, TkrSqlContext* aContext) {
    // A NULL argument is typed as a call's arguments are.
    struct TkrAllowNull {
        // Restores AllowNull in its destructor, because GetType on an argument may throw and the
        // context is used again afterwards. A null context is allowed and simply has nothing to
        // set.
        TkrSqlContext* Context;
        bool Was;
        explicit TkrAllowNull(TkrSqlContext* aContext)
            : Context(aContext), Was(aContext != nullptr && aContext->AllowNull) {
            if (Context != nullptr) Context->AllowNull = true;
        }
        ~TkrAllowNull() {
            if (Context != nullptr) Context->AllowNull = Was;
        }
    } allowNull(aContext);
    for (int32_t i = 0; i < ArgCount(); ++i) {
        // A position for which the function gives no definition is not checked.
        const TkrSqlParmDef* formal = aFunction.FormalParm(i);
        if (formal == nullptr) continue;
        TkrSqlNode* argument = GetArg(i);
        if (!krStoredArgumentFits(formal->FDataType, argument->GetType(aContext)))
            throw EkrInternalSQLException(
                u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
                {LocationStr(), TrimBlanks(argument->ToString())});
    }
}

// Says whether an actual argument type may be passed to a formal parameter type. The relation is
// not symmetric: a krtInt32 formal accepts a krtDouble actual, while a krtInt64 formal refuses
// one.
bool krStoredArgumentFits(TkrFieldType aFormal, TkrFieldType aActual) noexcept {
    if (aFormal == aActual) return true;
    const auto among = [](TkrFieldType aType, std::initializer_list<TkrFieldType> aSet) {
        return std::find(aSet.begin(), aSet.end(), aType) != aSet.end();
    };
    // These formals accept any actual type, text and dates included; whatever conversion is needed
    // is not decided here.
    if (among(aFormal, {krtByte, krtWord16, krtWord32, krtInt8, krtInt16, krtInt32, krtAutoInc, krtRecRev}))
        return true;
    // Narrower than the smaller integers above: whole-number types only.
    if (aFormal == krtInt64)
        return among(aActual, {krtByte, krtWord16, krtWord32, krtInt8, krtInt16, krtInt32, krtInt64});
    // The actual types accepted by the floating and decimal formals. krtByte, krtWord16 and
    // krtWord32 are not in it, so a krtDouble formal takes krtInt16 but not krtWord16.
    static constexpr std::initializer_list<TkrFieldType> kNumbers = {
        krtInt8,   krtInt16,    krtInt32,    krtInt64, krtSingle,
        krtDouble, krtExtended, krtCurrency, krtBCD,   krtFmtBCD};
    if (among(aFormal, {krtSingle, krtDouble, krtExtended, krtCurrency, krtBCD, krtFmtBCD}))
        return among(aActual, kNumbers);
    // Within this group, and within the text group below, any type fits any other; nothing crosses
    // between the two groups.
    static constexpr std::initializer_list<TkrFieldType> kBlobs = {krtBlob, krtBlobGraphic, krtByteArray};
    if (among(aFormal, kBlobs)) return among(aActual, kBlobs);
    static constexpr std::initializer_list<TkrFieldType> kTexts = {
        krtChar, krtWideChar, krtBlobMemo, krtShortString, krtNullString, krtWideString, krtBlobWideMemo};
    if (among(aFormal, kTexts)) return among(aActual, kTexts);
    return false;  // Boolean, date, time, timestamp, interval and GUID take only their own type
}

void TkrSqlFieldRef::EnsureResolved(TkrSqlContext* aContext) {
    if (!FTypeKnown) ResolveReference(aContext, true);
}

// Looks the column up through the enclosing node and caches it in FField, so the search is done
// once until Unbind. Returns null when there is no context parent or no such column.
TkrSqlFieldProxy* TkrSqlFieldRef::BindField(TkrSqlContext* aContext, bool aRaiseExceptions) {
    if (FField == nullptr) {
        if (TkrSqlNode* up = ContextParent()) {
            const std::u16string name = FieldNameStr();
            FField = up->BindColumn(aContext, DatabaseNameStr(), TableNameStr(), RemoveEnclosingQuotes(name),
                                    FFieldName, this, bsNormal, FIsOuterReference, false);
        }
    }
    // A column takes no arguments, so a match for something like price(3) is dropped again.
    // Clearing FField also keeps the row paths from picking it up later.
    if (FField != nullptr && ArgCount() > 0) {
        FField = nullptr;
        if (aRaiseExceptions)
            throw EkrSqlException(u"Arguments not allowed for field reference: %s", {TrimBlanks(ToString())});
    }
    return FField;
}

// Gives a proxy only for a reference that really is a column. Variables, calls and external
// columns yield null, as does a name left unresolved.
TkrSqlFieldProxy* TkrSqlFieldRef::GetField(TkrSqlContext* aContext, bool aRaiseExceptions) {
    if (!FTypeKnown) ResolveReference(aContext, aRaiseExceptions);
    if (!FTypeKnown || FIsLocalVar || FFunction != nullptr || FExternalIndex >= 0) return nullptr;
    return BindField(aContext, aRaiseExceptions);
}

TkrFieldType TkrSqlFieldRef::GetType(TkrSqlContext* aContext) {
    EnsureResolved(aContext);
    return FType;
}

int32_t TkrSqlFieldRef::GetSize(TkrSqlContext* aContext) {
    EnsureResolved(aContext);
    return FSize;
}

int32_t TkrSqlFieldRef::GetDecimals(TkrSqlContext* aContext) {
    EnsureResolved(aContext);
    return FDecimals;
}

// Evaluates the reference for the current row. The tests on the cached fields come first so that a
// resolved call or column avoids the general path.
os::Variant TkrSqlFieldRef::GetValue(TkrSqlContext* aContext) {
    // The paths of every row, with nothing left to resolve or bind: a resolved call, and a bound column
    // (the last cases of ValueOfMeaning).
    if (FTypeKnown && !FIsLocalVar && FExternalIndex < 0) {
        if (FFunction != nullptr) return FFunction->Call(*this, aContext);
        // A column binding counts only without arguments, the same rule that BindField enforces.
        if (FField != nullptr && FArgs.empty()) return FieldAccess().Value(*FField, aContext);
    }
    return ValueOfMeaning(aContext);
}

os::Variant TkrSqlFieldRef::ValueOfMeaning(TkrSqlContext* aContext) {
    EnsureResolved(aContext);
    if (FIsLocalVar) {
        const TkrSqlParmDef* local = nullptr;
        // The value is looked up by name each time and not cached, so an assignment to the
        // variable between two evaluations is seen.
        const os::Variant* value =
            aContext == nullptr ? nullptr : aContext->LookUpLocal(FieldNameStr(), &local);
        // FIsLocalVar says the name was found once; evaluating with no context, or with one that
        // lacks the variable, ends in this assertion.
        if (value == nullptr) krAssertionFailure(kUnit, __LINE__);
        // A krtNullString variable whose definition has FDecimals above 0 is padded with blanks to
        // its declared size: with FSize 5, "ab" becomes "ab" and three blanks. Longer text is not
        // cut, and NULL passes through unchanged.
        if (local != nullptr && local->FDataType == krtNullString && local->FDecimals > 0 &&
            !value->IsNull()) {
            std::u16string text = value->AsString();
            if (static_cast<int32_t>(text.size()) < local->FSize)
                text.resize(static_cast<std::size_t>(local->FSize), u' ');
            return os::Variant(std::move(text));
        }
        return *value;
    }
    if (FExternalIndex >= 0) {
        // The index came from the resolver of a context, so the context used for evaluation must
        // supply the matching getter.
        if (aContext == nullptr || !aContext->ExternalColumnGetter()) krAssertionFailure(kUnit, __LINE__);
        return aContext->ExternalColumnGetter()(FExternalIndex);
    }
    if (FFunction != nullptr) return FFunction->Call(*this, aContext);
    TkrSqlFieldProxy* field = BindField(aContext, true);
    if (field == nullptr) throw os::Exception(u"Invalid field");
    return FieldAccess().Value(*field, aContext);
}

void TkrSqlFieldRef::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    // A bound column (GetValue's last case, with nothing left to resolve or bind): the path of every row.
    // The field proxy reads a NULL or a stored number in place, with no hop through the field access.
    if (TkrSqlFieldProxy* field = DirectField()) {
        field->ReadInto(aValue, aContext);
        return;
    }
    aValue = GetValue(aContext);
}

// Answers null for everything that is not one of the text types listed, krtChar and krtWideChar
// included. For the rest, the source of the locale follows the meaning of the reference.
const TkrLocaleDescriptor* TkrSqlFieldRef::GetLocaleDesc(TkrSqlContext* aContext) {
    EnsureResolved(aContext);
    switch (FType) {
        case krtBlobMemo:
        case krtShortString:
        case krtNullString:
        case krtWideString:
        case krtBlobWideMemo:
            break;
        default:
            return nullptr;
    }
    if (FIsLocalVar) return aContext == nullptr ? nullptr : aContext->LookUpLocalLocaleDesc(FieldNameStr());
    if (FFunction != nullptr && FLocaleDesc == nullptr) {
        // A text typed after its argument is in the argument's code page and locale unless the function
        // names its own: UPPER of a Turkish column stays Turkish. Asked each time, as a column's is.
        const TkrSqlReturnTypeType rule = FFunction->FReturnTypeType;
        // The index holds because ResolveReference has already fetched the same argument for the
        // type. For rttAsArg2x that is the second argument, at index 1.
        if (rule == rttAsArg1x || rule == rttAsArg2x)
            return ArgumentLocale(*GetArg(rule == rttAsArg1x ? 0 : 1), aContext);
    }
    // For a call this is the locale the function named, possibly null; for an external column it
    // is the one the resolver filled in.
    if (FFunction != nullptr || FExternalIndex >= 0) return FLocaleDesc;
    TkrSqlFieldProxy* field = BindField(aContext, true);
    return field == nullptr ? nullptr : FieldAccess().Locale(*field);
}

namespace {

// Needed once an argument is something other than a plain reference, such as a sum or a constant.
const TkrSqlArgumentQueries& ArgumentQueries() {
    const TkrSqlArgumentQueries* queries = gArgumentQueries.load(std::memory_order_acquire);
    if (queries == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *queries;
}

// A reference is asked directly, so a call like UPPER(name) works without the queries table; other
// expressions go through it.
os::Variant ArgumentValue(TkrSqlNode& aArgument, TkrSqlContext* aContext) {
    if (aArgument.Is<TkrSqlFieldRef>()) return static_cast<TkrSqlFieldRef&>(aArgument).GetValue(aContext);
    return ArgumentQueries().Value(aArgument, aContext);
}

const TkrLocaleDescriptor* ArgumentLocale(TkrSqlNode& aArgument, TkrSqlContext* aContext) {
    if (aArgument.Is<TkrSqlFieldRef>())
        return static_cast<TkrSqlFieldRef&>(aArgument).GetLocaleDesc(aContext);
    return ArgumentQueries().Locale(aArgument, aContext);
}

}  // namespace

// Builds the typed list on the first call and afterwards replaces just the values, since types and
// locales do not change from row to row. The result belongs to this reference and is valid until
// the next call or Unbind.
IkrTypedVariantList& TkrSqlFieldRef::FunctionArgs(TkrSqlContext* aContext) {
    if (!fFuncArgs) {
        Ref<IkrTypedVariantList> args = MakeTypedVariantList(ArgCount());
        // The context's flag is saved here and put back on both the normal and the throwing path;
        // otherwise NULL would stay allowed in the rest of the statement.
        const bool allowNull = aContext != nullptr && aContext->AllowNull;
        if (aContext != nullptr) aContext->AllowNull = true;
        try {
            for (int32_t i = 0; i < ArgCount(); ++i) {
                TkrSqlNode& argument = *FArgs[static_cast<std::size_t>(i)];
                // Only type, size and locale matter here, so NULL serves as the value until the
                // loop below fills in the real ones.
                args->SetValue(i, os::Variant::Null(), ArgumentLocale(argument, aContext),
                               argument.GetType(aContext), argument.GetSize(aContext));
            }
        } catch (...) {
            if (aContext != nullptr) aContext->AllowNull = allowNull;
            throw;
        }
        if (aContext != nullptr) aContext->AllowNull = allowNull;
        // Stored after the list is complete. If typing an argument throws, fFuncArgs stays empty
        // and the next call builds the list afresh.
        fFuncArgs = std::move(args);
    }
    // Runs for every call, from left to right. An argument that is itself a call refills its own
    // list, so the lists do not disturb each other.
    for (int32_t i = 0; i < ArgCount(); ++i)
        fFuncArgs->SetValueOnly(i, ArgumentValue(*FArgs[static_cast<std::size_t>(i)], aContext));
    return *fFuncArgs;
}

// An unknown name is no error here, just a false result, and aLocalName is then left untouched.
bool TkrSqlFieldRef::IsLocalVariable(TkrSqlContext* aContext, std::u16string& aLocalName) {
    if (!FTypeKnown) ResolveReference(aContext, false);
    if (FTypeKnown && FIsLocalVar) aLocalName = FieldNameStr();
    return FTypeKnown && FIsLocalVar;
}

bool TkrSqlFieldRef::IsOuterReference(TkrSqlContext* aContext) {
    // Called for its effect, not its result: FIsOuterReference has a meaning only after the name
    // has been resolved.
    GetType(aContext);
    return FIsOuterReference;
}

// Forgets the meaning but keeps the names and arguments, so the next question resolves again,
// possibly in another context.
void TkrSqlFieldRef::Unbind() {
    for (auto& argument : FArgs)
        if (argument->Is<TkrSqlFieldRef>()) static_cast<TkrSqlFieldRef&>(*argument).Unbind();
    FField = nullptr;
    FFunction.reset();
    // The list carries types and locales worked out under the old meaning, so it has to be rebuilt
    // as well.
    fFuncArgs = nullptr;
    FExternalIndex = -1;
    FIsLocalVar = false;
    FTypeKnown = false;
}

namespace {

// The type sets of MatchType, as masks over the type ordinals.
constexpr uint32_t TypeBit(TkrFieldType aType) noexcept { return 1u << static_cast<unsigned>(aType); }
// Each set is one 32-bit mask, so a membership test is a single AND. This holds as long as every
// type ordinal used is below 32.
constexpr uint32_t kNumericTypes =
    TypeBit(krtByte) | TypeBit(krtWord16) | TypeBit(krtWord32) | TypeBit(krtInt8) | TypeBit(krtInt16) |
    TypeBit(krtInt32) | TypeBit(krtInt64) | TypeBit(krtAutoInc) | TypeBit(krtSingle) | TypeBit(krtDouble) |
    TypeBit(krtExtended) | TypeBit(krtCurrency) | TypeBit(krtBCD) | TypeBit(krtFmtBCD);
constexpr uint32_t kTemporalTypes = TypeBit(krtDate) | TypeBit(krtTime) | TypeBit(krtDateTime);
constexpr uint32_t kTextTypes = TypeBit(krtChar) | TypeBit(krtWideChar) | TypeBit(krtBlobMemo) |
                                TypeBit(krtShortString) | TypeBit(krtNullString) | TypeBit(krtWideString) |
                                TypeBit(krtBlobWideMemo);
// What a krtBlob or krtBlobGraphic reference may be used as. The memo types are left out, so a
// krtBlob fits krtNullString but not krtBlobMemo.
constexpr uint32_t kBlobTargets = TypeBit(krtChar) | TypeBit(krtWideChar) | TypeBit(krtBlob) |
                                  TypeBit(krtBlobGraphic) | TypeBit(krtShortString) | TypeBit(krtNullString) |
                                  TypeBit(krtWideString);

// The types a reference of aType fits besides its own (a Boolean's depends on a session option).
uint32_t FittingTypes(TkrFieldType aType) noexcept {
    // The relation has a direction: a blob fits krtNullString, but a krtNullString does not fit
    // krtBlob, as the text set holds no plain blob type.
    const uint32_t bit = TypeBit(aType);
    if (bit & kNumericTypes) return kNumericTypes;
    if (bit & kTemporalTypes) return kTemporalTypes;
    if (bit & (TypeBit(krtBlob) | TypeBit(krtBlobGraphic))) return kBlobTargets;
    if (bit & kTextTypes) return kTextTypes;
    // An empty set means that only the type itself will do, which MatchType has tested before it
    // asks.
    return 0;
}

// The effective session option NONSTRICTASSIGNMENT of the statement's database is "1".
bool NonStrictAssignment(const TkrSqlNode& aReference) {
    TkrSqlNode* owner = aReference.Owner();
    // With no statement, database or session to ask, the strict rule applies.
    if (owner == nullptr || !owner->Is<TkrSqlRootNode>()) return false;
    TkrSqlDatabaseProxy* proxy = static_cast<TkrSqlRootNode*>(owner)->Database();
    if (proxy == nullptr || proxy->ServerDatabase() == nullptr) return false;
    TkrAbstractSession* session = proxy->ServerDatabase()->Session();
    std::u16string value;
    return session != nullptr && session->esoOptionGetEffective(u"NONSTRICTASSIGNMENT", value) == 0 &&
           value == u"1";
}

}  // namespace

// Raises a type mismatch unless the reference can stand where aExpectedType is wanted. A krtInt16
// column passes for krtDouble because both are numeric; a krtDate column does not pass for
// krtInt32.
void TkrSqlFieldRef::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    const TkrFieldType type = GetType(aContext);
    if (type == aExpectedType) return;
    // A Boolean has no set of its own: with the option on it fits any expected type, and with it
    // off just krtBoolean.
    const bool fits =
        type == krtBoolean ? NonStrictAssignment(*this) : (FittingTypes(type) & TypeBit(aExpectedType)) != 0;
    if (!fits) RaiseTypeMismatch(LocationStr());
}

bool TkrSqlFieldRef::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    if (!FTypeKnown) ResolveReference(aContext, false);
    if (!FTypeKnown) return false;
    // A call depends on the table if some column inside its arguments does.
    if (FFunction != nullptr) {
        bool depends = false;
        for (auto& argument : FArgs)
            argument->Traverse(
                [&](TkrSqlNode& aNode, void*) {
                    // Nested calls are skipped because Traverse walks into their arguments anyway:
                    // for UPPER(LOWER(name)) it reaches name by itself. The walk can't be stopped
                    // early, so depends guards against overwriting a true result.
                    if (!depends && aNode.Is<TkrSqlFieldRef>() &&
                        static_cast<TkrSqlFieldRef&>(aNode).FFunction == nullptr)
                        depends = static_cast<TkrSqlFieldRef&>(aNode).DependsOn(aContext, aTable);
                },
                nullptr, true);
        return depends;
    }
    TkrSqlFieldProxy* field = GetField(aContext, false);
    // Tables are compared by the address of their proxy, not by name.
    return field != nullptr && field->OwnerTable() == &aTable;
}

// Tells whether the reference is a column of aTable, directly or, if aUpperLowerAccepted, inside
// one function call. Go by the return value: when it is false, aField may still point to a column
// of another table, and aSameCase may not have been set.
bool TkrSqlFieldRef::IsFieldFrom(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                                 TkrSqlFieldProxy*& aField, bool& aSameCase, bool aUpperLowerAccepted,
                                 bool aRaiseExceptions) {
    aField = nullptr;
    if (!FTypeKnown) ResolveReference(aContext, aRaiseExceptions);
    if (!FTypeKnown) return false;
    if (FFunction == nullptr) {
        aField = GetField(aContext, aRaiseExceptions);
        if (aField == nullptr || aField->OwnerTable() != &aTable) return false;
        aSameCase = true;
        return true;
    }
    aSameCase = false;
    // The function itself must agree through CanOptimizeOn before its argument is considered.
    if (!aUpperLowerAccepted || !FFunction->CanOptimizeOn() || FArgs.empty()) return false;
    const TkrSqlArgumentQueries* queries = gArgumentQueries.load(std::memory_order_acquire);
    TkrSqlFieldRef* column = queries != nullptr ? queries->PlainReferenceOf(*FArgs.front()) : nullptr;
    bool columnSameCase = false;
    // The inner call passes false for aUpperLowerAccepted, so just one level is looked through:
    // UPPER(name) can succeed, UPPER(LOWER(name)) can't. aSameCase stays false to tell the caller
    // that the case was changed.
    return column != nullptr &&
           column->IsFieldFrom(aContext, aTable, aField, columnSameCase, false, aRaiseExceptions);
}

// A column is fixed only while one row is being looked at, so its answer is aWithinRow. For a call
// the function's own word is passed on, and an unresolved name counts as not deterministic.
bool TkrSqlFieldRef::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    if (!FTypeKnown) ResolveReference(aContext, false);
    if (!FTypeKnown) return false;
    if (FIsLocalVar) return true;
    if (FExternalIndex >= 0) return false;
    if (FFunction != nullptr) return FFunction->IsDeterministic();
    return aWithinRow;
}

template <class Test>
bool TkrSqlFieldRef::AnyArgument(Test aTest) const {
    const TkrSqlArgumentQueries* queries = gArgumentQueries.load(std::memory_order_acquire);
    // No table means no question can be asked, and the answer is false. A caller that negates the
    // result has to test for the table itself.
    if (queries == nullptr) return false;
    for (const auto& argument : FArgs)
        if (aTest(*queries, *argument)) return true;
    return false;
}

bool TkrSqlFieldRef::IsAggregate(bool aStrict) const {
    if (!FTypeKnown || FFunction == nullptr || FArgs.empty()) return false;
    // True when every argument is aggregate, written as "no argument that is not". The explicit
    // test for the table is needed because AnyArgument returns false without one, and the negation
    // would turn that into true.
    return gArgumentQueries.load(std::memory_order_acquire) != nullptr &&
           !AnyArgument([&](const TkrSqlArgumentQueries& aQueries, const TkrSqlNode& aArgument) {
               return !aQueries.IsAggregate(aArgument, aStrict);
           });
}

// Does not resolve the name, being const, so the answer is false until something else has done so.
// A call counts as soon as one argument is a column expression.
bool TkrSqlFieldRef::IsColumnRef() const {
    if (!FTypeKnown || FIsLocalVar || FExternalIndex >= 0) return false;
    if (FFunction == nullptr) return true;
    return AnyArgument([](const TkrSqlArgumentQueries& aQueries, const TkrSqlNode& aArgument) {
        return aQueries.IsColumnExpression(aArgument);
    });
}

bool TkrSqlFieldRef::RefersToContextVar(TkrSqlContext* aContext) {
    if (!FTypeKnown) ResolveReference(aContext, false);
    if (!FTypeKnown) return false;
    if (FIsLocalVar || FExternalIndex >= 0) return true;
    return FFunction != nullptr &&
           AnyArgument([&](const TkrSqlArgumentQueries& aQueries, const TkrSqlNode& aArgument) {
               // AnyArgument hands out its arguments as const, while this question takes a node it
               // may change, since it can lead to resolving.
               return aQueries.RefersToContextVars(const_cast<TkrSqlNode&>(aArgument), aContext);
           });
}

// Recognises the call by its name and form alone. aArgument remains owned by this reference and is
// null whenever the result is false.
bool TkrSqlFieldRef::IsUpperExpr(TkrSqlNode*& aArgument) const {
    aArgument = nullptr;
    if (Quoted() || !TableNameStr().empty() || !SameTextAscii(FieldNameStr(), u"UPPER")) return false;
    if (FArgs.empty()) {
        // A column or local of that name is no call.
        if (FFunction == nullptr) return false;
        throw EkrInternalSQLException(u"UPPER expression is empty: %s", {LocationStr()});
    }
    // Two or more arguments are not an error here, just not an UPPER expression.
    if (FArgs.size() != 1) return false;
    aArgument = FArgs.front().get();
    return true;
}

// Pads with blanks up to aLen: "abc" with 5 gains two. Longer text is returned whole, and an aLen
// of 0 or less asks for no padding.
std::u16string TkrSqlFieldRef::GetValueAsLenString(const os::Variant& aValue, int32_t aLen) {
    std::u16string text = aValue.AsString();
    if (aLen > 0 && text.size() < static_cast<std::size_t>(aLen))
        text.resize(static_cast<std::size_t>(aLen), u' ');
    return text;
}

// --- Text and queries ------------------------------------------------------------------------------------

std::u16string TkrSqlFieldRef::GetTitle(bool aQualified, bool aQuoted) const {
    const std::u16string name = FieldNameStr();
    const std::u16string qualifier = TableNameStr();
    if (aQualified && !qualifier.empty()) {
        // An empty name with a qualifier stands for all columns of that table, giving t.* for the
        // qualifier t.
        if (name.empty()) return QuotedIfNeeded(qualifier, aQuoted) + u".*";
        return QuotedIfNeeded(qualifier, aQuoted) + u"." + QuotedIfNeeded(name, aQuoted);
    }
    return QuotedIfNeeded(name, aQuoted);
}

// Applies the same conditions as step 1 of ResolveReference but records nothing: the function
// looked up is discarded at once, and the number of arguments is not compared.
bool TkrSqlFieldRef::IsUnqualifiedFunction() {
    if (Quoted() || AddedByWildcard || !TrimBlanks(TableNameStr()).empty()) return false;
    IkrSqlFunctionHub* hub = gFunctionHub.load(std::memory_order_acquire);
    if (hub == nullptr) return false;
    TkrSqlFunctionType kind = krsft_Internal;
    return hub->LookupFunctionIn(CallDatabase(), FieldNameStr(), this, kind) != nullptr;
}

bool TkrSqlFieldRef::NameRefersTo(std::u16string_view aTableName) const {
    if (SameTextAscii(TableNameStr(), aTableName)) return true;
    // A call without a qualifier is compared by its own name, so t(1) refers to t, whereas a plain
    // column named t does not.
    return TableNameStr().empty() && ArgCount() > 0 && SameTextAscii(FieldNameStr(), aTableName);
}

bool TkrSqlFieldRef::RefersTo(std::u16string_view aTableName) const {
    if (NameRefersTo(aTableName)) return true;
    // Arguments are expressions: every name reference anywhere inside them counts (Traverse only reads).
    bool found = false;
    // The walk always runs to its end, so found is tested first to keep a later name from undoing
    // a match.
    for (const auto& argument : FArgs)
        argument->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (!found && aNode.Is<TkrSqlFieldRef>())
                    found = static_cast<const TkrSqlFieldRef&>(aNode).NameRefersTo(aTableName);
            },
            nullptr, true);
    return found;
}

bool TkrSqlFieldRef::NameRefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    if (!SameTextAscii(FieldNameStr(), aColumnName)) return false;
    const std::u16string qualifier = TableNameStr();
    if (!qualifier.empty()) return SameTextAscii(qualifier, aTableName);
    // An unqualified column of a query reading the table.
    TkrSqlNode* owner = Owner();
    // Works by name without binding the column: it counts for every table for which the SELECT's
    // own RefersTo answers true. In other kinds of statement an unqualified name is not attributed
    // to the table.
    return owner != nullptr && owner->Is<TkrSqlRootNode>() &&
           ClassChainHasName(&owner->ClassType(), u"TkrSqlSELECT") &&
           static_cast<TkrSqlRootNode*>(owner)->RefersTo(aTableName);
}

bool TkrSqlFieldRef::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    if (NameRefersTo2(aTableName, aColumnName)) return true;
    bool found = false;
    for (const auto& argument : FArgs)
        argument->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (!found && aNode.Is<TkrSqlFieldRef>())
                    found = static_cast<const TkrSqlFieldRef&>(aNode).NameRefersTo2(aTableName, aColumnName);
            },
            nullptr, true);
    return found;
}

// Returns false as soon as the reference lacks a qualifier. Names qualified with aAliasName are
// appended to the list, repeats included; any other qualifier gives true and adds nothing.
bool TkrSqlFieldRef::AllColumnReferencesQualified(std::u16string_view aAliasName,
                                                  std::vector<std::u16string>& aQualRefList) const {
    const std::u16string qualifier = TableNameStr();
    if (qualifier.empty()) return false;
    if (SameTextAscii(qualifier, aAliasName)) aQualRefList.push_back(FieldNameStr());
    return true;
}

void TkrSqlFieldRef::Assign(const TkrSqlNode& aSource) {
    // Must come first, because the cast below relies on the source being of this class.
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlFieldRef&>(aSource);
    // The old arguments go before Unbind, which would otherwise walk through them for nothing. The
    // source's meaning is not copied, so the target resolves in its own place.
    FArgs.clear();
    Unbind();
    // Tokens are shared with the source, not duplicated, so both references depend on the same
    // token list staying alive.
    FDatabaseName = source.FDatabaseName;
    FDatabaseNameStr = source.FDatabaseNameStr;
    FTableName = source.FTableName;
    FTableNameStr = source.FTableNameStr;
    FFieldName = source.FFieldName;
    FFieldNameStr = source.FFieldNameStr;
    // Taken through Quoted, as the source may know it from its token while its own flag was never
    // set.
    fQuoted = source.Quoted();
    WasWildcard = source.WasWildcard;
    AddedByWildcard = source.AddedByWildcard;
    // Arguments are deep copies that get this node as their parent.
    for (const auto& argument : source.FArgs) FArgs.push_back(argument->Clone(this));
}

bool TkrSqlFieldRef::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFieldRef>()) return false;
    const auto& other = static_cast<const TkrSqlFieldRef&>(aNode);
    // DatabaseNameStr includes the default, so a reference that spells out the default database
    // equals one that leaves it out.
    if (!SameTextAscii(TableNameStr(), other.TableNameStr()) ||
        !SameTextAscii(DatabaseNameStr(), other.DatabaseNameStr()))
        return false;
    const std::u16string name = FieldNameStr();
    const std::u16string otherName = other.FieldNameStr();
    // A reference marked WasWildcard also matches one whose name is empty, which is the other form
    // a * can take.
    const bool sameName = SameTextAscii(name, otherName) || (WasWildcard && otherName.empty()) ||
                          (other.WasWildcard && name.empty());
    if (!sameName || ArgCount() != other.ArgCount()) return false;
    for (int32_t i = 0; i < ArgCount(); ++i)
        if (!FArgs[static_cast<std::size_t>(i)]->Equals(*other.FArgs[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

void TkrSqlFieldRef::LoadFromStream(TkrSqlPSMReader& aStream) {
    FArgs.clear();
    Unbind();
    // Tokens take precedence over the strings, so leaving them set would hide the names read
    // below.
    FFieldName = nullptr;
    FTableName = nullptr;
    FFieldNameStr = aStream.ReadLString();
    // SaveToStream writes the name without quotes and no flag beside it, so a loaded name counts
    // as unquoted.
    fQuoted = false;
    FTableNameStr = aStream.ReadLString();
    // An argument frame takes at least its marker, version and class-name length.
    const int32_t count = aStream.ReadCount(6);
    for (int32_t i = 0; i < count; ++i) FArgs.push_back(aStream.ReadNode(this));
}

// The order is field name, table name, argument count, arguments, and LoadFromStream reads exactly
// that. A change on one side needs the same change on the other.
void TkrSqlFieldRef::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(FieldNameStr());
    aStream.WriteLString(TableNameStr());
    aStream.WriteInt(ArgCount());
    for (const auto& argument : FArgs) aStream.WriteNode(*argument);
}

std::u16string TkrSqlFieldRef::ToString() const {
    // Calls are written with a leading blank and no qualifier, for example " UPPER(a, b)". The
    // leading blank is common to all texts made here.
    if (FFunction != nullptr || ArgCount() > 0) {
        std::u16string text = u" " + FieldNameStr();
        if (ArgCount() == 0) return text;
        text += u"(";
        for (int32_t i = 0; i < ArgCount(); ++i) {
            if (i > 0) text += u", ";
            // Trimmed because the text of a reference starts with a blank, which would otherwise
            // double the one after the comma.
            text += TrimBlanks(FArgs[static_cast<std::size_t>(i)]->ToString());
        }
        return text + u")";
    }
    // The qualified, quoted title (GetTitle(true, true)) appended in place: the names are read where they
    // are, not copied.
    std::u16string text = u" ";
    // With the statement's default filled in, column c of table t in database d gives " d.t.c"
    // even where just t.c was written.
    const std::u16string database = DatabaseNameStr();
    if (!database.empty()) {
        text += database;
        text += u'.';
    }
    const std::u16string_view qualifier = TableNameView();
    // For an expanded wildcard the column name is ignored, and the qualifier is written without
    // quotes.
    if (WasWildcard) {
        text += qualifier;
        text += u".*";
        return text;
    }
    const std::u16string_view name = FieldNameView();
    if (!qualifier.empty()) {
        AppendQuotedIfNeeded(text, qualifier);
        if (name.empty()) {
            text += u".*";
            return text;
        }
        text += u'.';
    }
    AppendQuotedIfNeeded(text, name);
    return text;
}

void TkrSqlFieldRef::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The node itself comes before its arguments, so callbacks see an outer call before what is
    // inside it.
    aCallback(*this, aUserData);
    for (auto& argument : FArgs) argument->Traverse(aCallback, aUserData, aIncludeNested);
}

namespace {

// The texts a plain reference's ToString joins, in order (those of the database view aDatabase).
struct TextPieces {
    // Views only, so the names must outlive this object. PlainTextPieces fills at most 11 slots:
    // prefix, blank, database, dot, three for the table, dot, three for the name. Add does not
    // check the bound, so a further piece means a new count.
    std::array<std::u16string_view, 12> Pieces;
    size_t Count = 0;
    void Add(std::u16string_view aPiece) {
        if (!aPiece.empty()) Pieces[Count++] = aPiece;
    }
    void AddQuotedIfNeeded(std::u16string_view aPart) {
        // Has to decide exactly as AppendQuotedIfNeeded does, or the comparison would differ from
        // comparing the ToString results.
        const bool quoted = HasInvalidIdentChars(aPart) || IsReservedWord(aPart);
        if (quoted) Add(u"\"");
        Add(aPart);
        if (quoted) Add(u"\"");
    }
};

// Whether the reference is plain: its text is made of its names alone.
bool IsPlainReference(const TkrSqlFieldRef& aRef) {
    // Calls, wildcards and empty names take other branches of ToString, which the pieces do not
    // reproduce.
    return aRef.FunctionRef() == nullptr && aRef.ArgCount() == 0 && !aRef.WasWildcard &&
           !aRef.FieldNameView().empty();
}

// The pieces of aPrefix followed by the text of a plain reference, whose database is aDatabase.
TextPieces PlainTextPieces(std::u16string_view aPrefix, const TkrSqlFieldRef& aRef,
                           std::u16string_view aDatabase) {
    // Follows the order in which ToString appends its parts; the two must be changed together.
    TextPieces pieces;
    pieces.Add(aPrefix);
    pieces.Add(u" ");
    if (!aDatabase.empty()) {
        pieces.Add(aDatabase);
        pieces.Add(u".");
    }
    if (const std::u16string_view qualifier = aRef.TableNameView(); !qualifier.empty()) {
        pieces.AddQuotedIfNeeded(qualifier);
        pieces.Add(u".");
    }
    pieces.AddQuotedIfNeeded(aRef.FieldNameView());
    return pieces;
}

// Whether the two joined sequences of pieces are the same text.
bool SameJoinedText(const TextPieces& aA, const TextPieces& aB) {
    // Compares without building either string. "ab" + "c" against "a" + "bc" is matched as "a",
    // then "b", then "c", with each side moving to its next piece when the current one is used up.
    size_t pieceA = 0, pieceB = 0, atA = 0, atB = 0;
    for (;;) {
        // Equal only if both sides run out together; otherwise one text is merely the beginning of
        // the other.
        if (pieceA == aA.Count || pieceB == aB.Count) return pieceA == aA.Count && pieceB == aB.Count;
        const std::u16string_view a = aA.Pieces[pieceA].substr(atA);
        const std::u16string_view b = aB.Pieces[pieceB].substr(atB);
        const size_t common = std::min(a.size(), b.size());
        if (a.compare(0, common, b, 0, common) != 0) return false;
        atA += common;
        atB += common;
        // At least one side finishes its piece in every round, because common is the shorter
        // remainder, and so the loop comes to an end.
        if (atA == aA.Pieces[pieceA].size()) ++pieceA, atA = 0;
        if (atB == aB.Pieces[pieceB].size()) ++pieceB, atB = 0;
    }
}

}  // namespace

// Tells whether prefix plus ToString gives the same text for both references, without allocating
// strings. An empty result means it can't be told this way, and the caller has to compare the full
// texts.
std::optional<bool> krSameReferenceText(std::u16string_view aPrefix1, const TkrSqlFieldRef& aRef1,
                                        std::u16string_view aPrefix2, const TkrSqlFieldRef& aRef2) {
    if (!IsPlainReference(aRef1) || !IsPlainReference(aRef2)) return std::nullopt;
    const std::u16string_view database1 = aRef1.DatabaseNameView();
    const std::u16string_view database2 = aRef2.DatabaseNameView();
    const std::u16string_view table1 = aRef1.TableNameView(), table2 = aRef2.TableNameView();
    const std::u16string_view name1 = aRef1.FieldNameView(), name2 = aRef2.FieldNameView();
    // A name is written as it is or in double quotes. Names without quotes or dots, after the same
    // prefix and database, give the same text exactly when they are the same: a name ends where a quote
    // or a dot follows, which no other name holds, and a qualifier brings a dot that a lone name lacks.
    const auto noMarks = [](std::u16string_view aName) { return aName.find_first_of(u"\".") == aName.npos; };
    if (aPrefix1 == aPrefix2 && database1 == database2 && noMarks(table1) && noMarks(table2) &&
        noMarks(name1) && noMarks(name2))
        return table1 == table2 && name1 == name2;
    // Here the parts may be split differently and still join to the same text: database d with
    // name c and table d with name c both read " d.c" if no quotes are needed. So the whole text
    // is compared, not part by part.
    return SameJoinedText(PlainTextPieces(aPrefix1, aRef1, database1),
                          PlainTextPieces(aPrefix2, aRef2, database2));
}

}  // namespace kr
