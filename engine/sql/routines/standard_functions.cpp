/*
 * Evaluates built-in SQL functions at their call sites and resolves function names to objects that
 * the caller owns. krInstallSqlFunctionHub registers one shared node per built-in definition and
 * then installs the hub, whose lookups give each caller a node of its own, so cached call state
 * isn't shared. A call works out its argument sources once for its reference and then takes one of
 * three routes: a stored number, a stored text, or general reading followed by krCallBuiltin. The
 * cached sources are raw pointers into the reference's arguments and hold only for that reference.
 */
#include "engine/sql/routines/standard_functions.h"

#include <mutex>
#include <span>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/direct_column.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/query/sql_select_rewrites.h"
#include "engine/sql/routines/function_resolvers.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/routines/stored_routine_resolver.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krSqlStandardFunctions";

// A node may be built without a definition, but whatever needs one comes through here. The
// dereference relies on krAssertionFailure not returning.
const TkrBuiltinFunctionDef& Checked(const TkrBuiltinFunctionDef* aDef) {
    if (aDef == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *aDef;
}

// Resolves the names of function calls through the process-wide hub.
class TkrSqlRoutineFunctionHub final : public IkrSqlFunctionHub {
  public:
    std::unique_ptr<TkrSqlAbstractFunc> LookupFunction(std::u16string_view aName, TkrSqlNode* aOwner,
                                                       TkrSqlFunctionType& aKind) override {
        // The object found stays alive and unchanged until it is copied.
        std::lock_guard objects(krSqlFunctionObjectLock());
        // Stays null when the function found belongs to no particular resolver; its kind is then
        // krsft_Internal.
        TkrBaseSqlFunctionResolver* storage = nullptr;
        TkrSqlAbstractFunc* shared = ServerFunctionHub().LookupFunction(aName, aOwner, storage);
        // aKind is left untouched when nothing is found, so callers may read it only after a
        // non-null result.
        if (shared == nullptr) return nullptr;
        aKind = storage != nullptr ? storage->FunctionType() : krsft_Internal;
        // A built-in is not cloned: a new node over the same definition is enough, and it starts
        // with no cached sources and no call size.
        if (shared->Is<TkrSqlBuiltinFunc>())
            return std::make_unique<TkrSqlBuiltinFunc>(aOwner,
                                                       static_cast<TkrSqlBuiltinFunc*>(shared)->Def());
        std::unique_ptr<TkrSqlNode> copy = shared->Clone(aOwner);
        // Checked while copy still owns the node. The release below is needed because a unique_ptr
        // can't be cast down to the derived class directly.
        if (!copy->Is<TkrSqlAbstractFunc>()) krAssertionFailure(kUnit, __LINE__);
        return std::unique_ptr<TkrSqlAbstractFunc>(static_cast<TkrSqlAbstractFunc*>(copy.release()));
    }
    // The process-wide functions first, then the stored functions of the database (read from its
    // catalog without the object lock: the copy is the caller's own).
    std::unique_ptr<TkrSqlAbstractFunc> LookupFunctionIn(TkrSqlDatabaseProxy* aDatabase,
                                                         std::u16string_view aName, TkrSqlNode* aOwner,
                                                         TkrSqlFunctionType& aKind) override {
        // The process-wide functions win, so a stored function with the same name as one of them
        // is not reached through here. The object lock is already released when this returns.
        std::unique_ptr<TkrSqlAbstractFunc> function = LookupFunction(aName, aOwner, aKind);
        if (function || aDatabase == nullptr) return function;
        function = krLoadStoredFunction(*aDatabase, aName, aOwner);
        if (function) aKind = krsft_Internal;
        return function;
    }
    // Without a database there is no catalog to ask, so the answer is false.
    bool IsStoredProcedureIn(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aName) override {
        return aDatabase != nullptr && krIsStoredProcedure(*aDatabase, aName);
    }
};

}  // namespace

// A null definition is accepted and leaves the inherited return rule and decimals as they are.
TkrSqlBuiltinFunc::TkrSqlBuiltinFunc(TkrSqlNode* aParent, const TkrBuiltinFunctionDef* aDef)
    : TkrSqlRoutineFunc(aParent), FDef(aDef) {
    if (aDef != nullptr) {
        FReturnTypeType = aDef->ReturnRule;
        FReturnDecimals = aDef->Decimals;
    }
}

int32_t TkrSqlBuiltinFunc::ArgumentCount() const { return Checked(FDef).ArgumentCount; }
TkrFieldType TkrSqlBuiltinFunc::GetReturnType() const { return Checked(FDef).ReturnType; }
// A negative fCallSize means that no size was worked out for this call, so the definition's fixed
// size applies. Zero counts as a worked-out size.
int32_t TkrSqlBuiltinFunc::GetReturnSize() const { return fCallSize >= 0 ? fCallSize : Checked(FDef).Size; }

// Works out a size for this call for the two functions named below; for the others the
// definition's size stands. Types and sizes are collected for every argument, but values only for
// literals, because other values aren't known before the call runs.
void TkrSqlBuiltinFunc::CalcReturnSize(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) {
    const TkrBuiltinFunctionDef& def = Checked(FDef);
    const std::u16string_view name = def.Name;
    if (name != u"TOSTRING" && name != u"TOSTRINGLEN") return;
    std::vector<TkrBuiltinArg> args(static_cast<size_t>(aReference.ArgCount()));
    std::vector<bool> constant(args.size(), false);
    for (size_t i = 0; i < args.size(); ++i) {
        TkrSqlNode* node = aReference.GetArg(static_cast<int32_t>(i));
        args[i].Type = node->GetType(aContext);
        args[i].Size = node->GetSize(aContext);
        TkrSqlSimpleExpression* value = node->Is<TkrSqlSimpleExpression>()
                                            ? krValueExpression(static_cast<TkrSqlSimpleExpression*>(node))
                                            : nullptr;
        if (value != nullptr && value->IsLiteral()) {
            args[i].Value = value->GetValue(aContext);
            constant[i] = true;
        }
    }
    // The size of TOSTRINGLEN depends on its second argument. With a literal 5 there it can be
    // computed now; with a column there this returns early and fCallSize stays as it was.
    if (name == u"TOSTRINGLEN" && (args.size() < 2 || !constant[1])) return;
    // The last argument says whether the first value is known in advance. The test for empty
    // protects constant[0] when the call has no arguments.
    fCallSize = krBuiltinReturnSize(def, args, !constant.empty() && constant[0]);
}

// Everything not listed counts as deterministic, so a new function whose result can change between
// calls with equal arguments has to be added here.
bool TkrSqlBuiltinFunc::IsDeterministic() const {
    const std::u16string_view name = Checked(FDef).Name;
    return name != u"RAND" && name != u"NEWGUID" && name != u"ROWSAFFECTED" && name != u"ROWSREAD";
}

// The comparison is exact, so it depends on definitions spelling their names in capitals.
bool TkrSqlBuiltinFunc::CanOptimizeOn() const {
    const std::u16string_view name = Checked(FDef).Name;
    return name == u"UPPER" || name == u"LOWER";
}

void TkrSqlBuiltinFunc::ResolveArguments(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) {
    // Cleared first and set again as the last step. If an argument raises in between, the sources
    // belong to no reference and the next call resolves them afresh instead of reading a
    // half-filled list.
    fSourcesOf = nullptr;
    fOfStoredNumber = nullptr;
    fStoredNumberField = nullptr;
    fStoredNumberOf = nullptr;
    fDirectText = false;
    fSources.assign(static_cast<size_t>(aReference.ArgCount()), {});
    fArgs.assign(fSources.size(), {});
    for (int32_t i = 0; i < aReference.ArgCount(); ++i) {
        TkrArgumentSource& source = fSources[static_cast<size_t>(i)];
        source.Node = aReference.GetArg(i);
        TkrSqlFieldRef* column = nullptr;
        // An argument is either an expression, which may be nothing more than a column, or a bare
        // column reference. Any other node is an internal error.
        if (source.Node->Is<TkrSqlSimpleExpression>()) {
            source.Expression = static_cast<TkrSqlSimpleExpression*>(source.Node);
            column = source.Expression->PlainReference();
        } else if (source.Node->Is<TkrSqlFieldRef>()) {
            column = static_cast<TkrSqlFieldRef*>(source.Node);
        } else {
            krAssertionFailure(kUnit, __LINE__);
        }
        // A bound column keeps its type, size and locale until the reference binds again.
        if (column != nullptr && column->GetField(aContext, false) != nullptr) {
            source.Reference = column;
            source.Type = source.Node->GetType(aContext);
            source.Locale = column->GetLocaleDesc(aContext);
            source.FixedLocale = true;
            // A number column is read as its stored number, a text column never padded as its stored text.
            if (source.Expression != nullptr) {
                // The number route is tried first and the text route only if it gives nothing, so
                // a source never has both Direct and DirectText.
                source.Direct = krDirectSourceField(*source.Expression, aContext);
                if (source.Direct == nullptr)
                    source.DirectText = krDirectTextField(*source.Expression, aContext);
            }
        } else if (source.Expression == nullptr) {
            // A bare reference not bound to a field is still read through Reference, but its type
            // and locale are asked for on every call. An unbound expression leaves Reference null
            // and is read through Expression.
            source.Reference = static_cast<TkrSqlFieldRef*>(source.Node);
        }
    }
    // One number column read as its stored number into a function that says what it gives for one.
    const TkrBuiltinFunctionDef& def = Checked(FDef);
    // OfStoredNumber picks a function for the column's stored type and may return null, in which
    // case the general route remains.
    if (fSources.size() == 1 && fSources[0].Direct != nullptr && def.OfStoredNumber != nullptr &&
        IsNumberType(fSources[0].Type))
        fOfStoredNumber = def.OfStoredNumber(fSources[0].Direct->GetType());
    if (fOfStoredNumber != nullptr) {
        fStoredNumberField = fSources[0].Direct;
        // Set only together with a usable function and field, so a match on this pointer is all
        // that Call needs before using both.
        fStoredNumberOf = &aReference;
    }
    // One text column read as its stored text into a function that says what it gives for a text.
    if (fSources.size() == 1 && fSources[0].DirectText != nullptr && def.OfText != nullptr) {
        const TkrSqlFieldProxy& field = *fSources[0].DirectText;
        // Bind takes type, code page and length once, ahead of the rows. If it returns false, the
        // text goes through the general route.
        fDirectText = fTextReader.Bind(field.GetType(), field.GetCodepage(), field.FieldBufferLength());
    }
    fSourcesOf = &aReference;
}

// aArgs must have as many entries as fSources, since both are walked with one index. CallOf
// ensures this by comparing the argument count before it reads.
void TkrSqlBuiltinFunc::ReadArguments(TkrSqlContext* aContext, std::span<TkrBuiltinArg> aArgs) {
    for (size_t i = 0; i < aArgs.size(); ++i) {
        const TkrArgumentSource& source = fSources[i];
        TkrBuiltinArg& arg = aArgs[i];
        if (source.FixedLocale) {
            // A bound column: its type and locale stay while it is bound.
            arg.Type = source.Type;
            arg.Locale = source.Locale;
            if (source.Direct != nullptr)
                krLoadDirectValue(source.Direct->GetType(), source.Direct->StoredBytes(), arg.Value);
            else
                source.Reference->GetValueInto(aContext, arg.Value);
            continue;
        }
        // Nothing is fixed for an unbound source, so its type is asked for again at each call.
        arg.Type = source.Node->GetType(aContext);
        if (source.Reference != nullptr) {
            source.Reference->GetValueInto(aContext, arg.Value);
            arg.Locale = source.Reference->GetLocaleDesc(aContext);
        } else {
            source.Expression->GetValueInto(aContext, arg.Value);
            arg.Locale = source.Expression->GetLocaleDesc(aContext);
        }
    }
}

os::Variant TkrSqlBuiltinFunc::Call(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) {
    // The call site as worked out for its reference, over one number column read as it is stored: the
    // path of every row of such a call.
    if (fStoredNumberOf == &aReference && aReference.ArgCount() == 1) [[likely]] {
        const uint8_t* data = fStoredNumberField->StoredBytes();
        // No stored bytes means that the column is NULL in this row; the result is then NULL and
        // the function isn't run.
        return data != nullptr ? fOfStoredNumber(data) : os::Variant::Null();
    }
    return CallOf(aReference, aContext);
}

os::Variant TkrSqlBuiltinFunc::CallOf(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) {
    // Over one text column read as it is stored. (The text reader is set for one argument alone.)
    if (fDirectText && fSourcesOf == &aReference && aReference.ArgCount() == 1) {
        const uint8_t* data = fSources[0].DirectText->StoredBytes();
        if (data == nullptr) return os::Variant::Null();
        return FDef->OfText(fTextReader.Read(data), fSources[0].Locale);
    }
    const TkrBuiltinFunctionDef& def = Checked(FDef);
    const size_t count = static_cast<size_t>(aReference.ArgCount());
    // Resolved again when the node serves another reference or the number of arguments has
    // changed; otherwise the earlier result is reused for each row.
    if (fSourcesOf != &aReference || fSources.size() != count) {
        // Going back through Call can't loop: the sources now belong to this reference and there
        // is exactly one argument, so either the number route in Call or the text route above
        // answers.
        ResolveArguments(aReference, aContext);
        // A column read as it is stored: Call answers it now.
        if (fOfStoredNumber != nullptr || fDirectText) return Call(aReference, aContext);
    }
    // A call reached again while its arguments are evaluated (a routine that calls itself) reads them
    // into values of its own; otherwise the call site's values serve again, a text reusing its buffer.
    if (fInCall) {
        std::vector<TkrBuiltinArg> args(count);
        ReadArguments(aContext, args);
        return krCallBuiltin(def, args, aContext);
    }
    // The destructor clears the flag even when an argument or the function raises. Otherwise every
    // later call would be taken for a nested one and allocate its own values.
    struct TkrCallScope {
        bool& InCall;
        explicit TkrCallScope(bool& aInCall) : InCall(aInCall) { InCall = true; }
        ~TkrCallScope() { InCall = false; }
    } scope(fInCall);
    ReadArguments(aContext, fArgs);
    return krCallBuiltin(def, fArgs, aContext);
}

// Evaluates over values already at hand, so it uses neither the cached sources nor the in-call
// flag.
os::Variant TkrSqlBuiltinFunc::GetValue(IkrTypedVariantList& aArgs, TkrSqlNode*, TkrSqlContext* aContext) {
    std::vector<TkrBuiltinArg> args(static_cast<size_t>(aArgs.GetCount()));
    for (int32_t i = 0; i < aArgs.GetCount(); ++i) {
        const TVariantListEntry* entry = aArgs.GetValuePtr(i);
        if (entry == nullptr) krAssertionFailure(kUnit, __LINE__);
        // The braces fill TkrBuiltinArg by position: value, type, locale, size. Reordering its
        // members would mix these up.
        args[static_cast<size_t>(i)] = {entry->V, entry->ValueType, entry->LocaleDesc, entry->ValueSize};
    }
    return krCallBuiltin(Checked(FDef), args, aContext);
}

// Copies what describes the function and its result. The argument sources and the text reader are
// not copied, as they belong to the source's own call site.
void TkrSqlBuiltinFunc::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlBuiltinFunc&>(aSource);
    FDef = source.FDef;
    fCallSize = source.fCallSize;
    FReturnTypeType = source.FReturnTypeType;
    FReturnDecimals = source.FReturnDecimals;
}

// Two nodes are equal when they share one definition object. A size worked out for a particular
// call doesn't count.
bool TkrSqlBuiltinFunc::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlBuiltinFunc>() && static_cast<const TkrSqlBuiltinFunc&>(aNode).FDef == FDef;
}

// Works without a definition too, giving an empty name where most other methods would fail the
// assertion.
std::u16string TkrSqlBuiltinFunc::ToString() const { return FDef != nullptr ? FDef->Name : u""; }

// Visits this node alone: the arguments hang under the field reference, not under the function.
void TkrSqlBuiltinFunc::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

// Each node keeps the address of its definition, so the table from krBuiltinFunctionDefs must
// outlive the registered nodes. The loop binds by reference for the same reason; a copy would
// leave dangling pointers.
void RegisterStandardFunctions(TkrSqlDatabaseProxy* aDatabase) {
    TkrInternalSqlFunctionAdder add = ServerFunctionHub().InternalFunctions().GetInternalFunctionAdder();
    for (const TkrBuiltinFunctionDef& def : krBuiltinFunctionDefs())
        add(aDatabase, def.Name, std::make_unique<TkrSqlBuiltinFunc>(nullptr, &def));
}

// May be called repeatedly and from several threads: one call does the work while the others wait
// for it. If registration raises, the flag stays unset and the next call tries again.
void krInstallSqlFunctionHub() {
    static std::once_flag once;
    static TkrSqlRoutineFunctionHub hub;
    std::call_once(once, [] {
        // Registration comes before the hub is installed, so a lookup through this hub can't meet
        // a half-filled table.
        RegisterStandardFunctions(nullptr);
        krSetSqlFunctionHub(&hub);
    });
}

}  // namespace kr
