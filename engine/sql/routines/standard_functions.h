#pragma once
// The built-in functions as function objects of the process-wide hub, and the hub as the resolver of
// the names that column references call.
//
// - RegisterStandardFunctions enters one shared object per built-in name in the internal resolver
//   (enabled); a name already registered keeps its first function.
// - krInstallSqlFunctionHub registers them once (std::call_once) and installs the process-wide hub as
//   the resolver of function calls: a reference that calls a built-in gets a call object of its own
//   over the shared, stateless function; any other registered function object is cloned for it.
#include <memory>
#include <span>
#include <vector>

#include "engine/sql/expr/string_functions.h"
#include "engine/sql/routines/builtin_functions.h"
#include "engine/sql/routines/routine_model.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

class TkrSqlDatabaseProxy;
class TkrSqlFieldProxy;
class TkrSqlSimpleExpression;

// A built-in function: its description and its evaluation over the reference's argument values. Built-in
// function objects are shared: Release leaves them alone.
class TkrSqlBuiltinFunc : public TkrSqlRoutineFunc {
    KR_SQL_NODE_CLASS(TkrSqlBuiltinFunc, TkrSqlRoutineFunc)

    TkrSqlBuiltinFunc(TkrSqlNode* aParent) : TkrSqlBuiltinFunc(aParent, nullptr) {}
    TkrSqlBuiltinFunc(TkrSqlNode* aParent, const TkrBuiltinFunctionDef* aDef);

    const TkrBuiltinFunctionDef* Def() const noexcept { return FDef; }
    int32_t ArgumentCount() const override;
    TkrFieldType GetReturnType() const override;
    // The size CalcReturnSize found for this call, else the function's fixed size.
    int32_t GetReturnSize() const override;
    // TOSTRING and TOSTRINGLEN: the size of this call's result (krBuiltinReturnSize) from its arguments'
    // types and sizes and the values of the constant ones; a length that is not constant leaves
    // TOSTRINGLEN at its fixed size.
    void CalcReturnSize(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) override;
    bool IsDeterministic() const override;
    // UPPER and LOWER: the call is its argument's column in another case, so a key that compares that
    // column without regard to case can serve it. OPTION answers false: its value is the value of the
    // session option its argument names, never its argument in another case.
    bool CanOptimizeOn() const override;
    // Evaluates the reference's arguments and computes the function. What the call site asks of each
    // argument is worked out on its first call (the call object is made anew when its reference binds
    // again): a plain column is read through its reference (a number column as its stored number,
    // krDirectSourceField) and its locale, fixed while the column is bound, is taken once; other
    // arguments are asked for their locale on every call. Argument sizes are not asked: no evaluation
    // reads them.
    os::Variant Call(TkrSqlFieldRef& aReference, TkrSqlContext* aContext) override;
    // The function over argument values given with their types, sizes and locales.
    os::Variant GetValue(IkrTypedVariantList& aArgs, TkrSqlNode* aOwner, TkrSqlContext* aContext) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Built-in functions are found again by name when a stored tree is bound; nothing is stored.
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  protected:
    void InternalRelease() override {}

  private:
    // Call past its first case (a call site worked out, over one number column read as it is stored).
    os::Variant CallOf(TkrSqlFieldRef& aReference, TkrSqlContext* aContext);
    // How one argument of this call site is read.
    struct TkrArgumentSource {
        TkrSqlNode* Node = nullptr;                    // the argument, asked for its type
        TkrSqlSimpleExpression* Expression = nullptr;  // an expression argument ...
        TkrSqlFieldRef* Reference = nullptr;           // ... or the column reference read in its place
        TkrSqlFieldProxy* Direct = nullptr;            // a number column read as its stored number
        TkrSqlFieldProxy* DirectText = nullptr;        // a text column read as its stored text
        TkrFieldType Type = krtInt32;                  // with FixedLocale
        const TkrLocaleDescriptor* Locale = nullptr;   // with FixedLocale
        bool FixedLocale = false;                      // a bound column: type and locale kept
    };
    void ResolveArguments(TkrSqlFieldRef& aReference, TkrSqlContext* aContext);
    // Each argument's type, value and locale into aArgs (one per argument).
    void ReadArguments(TkrSqlContext* aContext, std::span<TkrBuiltinArg> aArgs);

    const TkrBuiltinFunctionDef* FDef;
    int32_t fCallSize = -1;  // of this call object; -1 until CalcReturnSize
    // Of this call object alone (never copied): the reference they were worked out for and its arguments.
    const TkrSqlFieldRef* fSourcesOf = nullptr;
    std::vector<TkrArgumentSource> fSources;
    // The one argument is a number column read as its stored number, and the function tells its value
    // for such a column (TkrBuiltinFunctionDef::OfStoredNumber): the reader of the column's stored type.
    TkrOfStoredNumber fOfStoredNumber = nullptr;
    // With fOfStoredNumber: the column and the reference the reader serves (nullptr otherwise), so that
    // a row's call asks one pointer before it reads.
    const TkrSqlFieldProxy* fStoredNumberField = nullptr;
    const TkrSqlFieldRef* fStoredNumberOf = nullptr;
    // The one argument is a text column read from its stored text, and the function tells its value for a
    // text (TkrBuiltinFunctionDef::OfText).
    bool fDirectText = false;
    TkrStoredTextReader fTextReader;
    // The argument values of the call running on this call site (kept between calls) and whether one runs.
    std::vector<TkrBuiltinArg> fArgs;
    bool fInCall = false;
};

void RegisterStandardFunctions(TkrSqlDatabaseProxy* aDatabase);
// Registers the built-in functions once and makes the process-wide hub resolve function calls.
void krInstallSqlFunctionHub();

}  // namespace kr
