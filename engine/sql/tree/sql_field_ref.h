#pragma once
// A name written in an expression: a column (optionally qualified by a table and a database), a function
// call with arguments, or a local variable. On its first type, size, decimals or value request (or when
// its statement binds) the reference finds out what the name means, in this order:
//   1. a function, asked of the function hub - only for a name without qualifier that was not written in
//      double quotes (a quoted "SUM" is never a function) and was not added by a * expansion;
//   2. a local variable of the context - only without qualifier;
//   3. a column, bound by climbing the tree (BindColumn): a column wins over a function found in 1 (a
//      built-in one) and over a local variable of the same name;
//   4. a column the context's external resolver supplies;
//   5. otherwise the function of 1, else the local of 2, else "Unable to resolve the identifier ...".
// The answer is kept (with type, size and decimals) until Unbind.
//
// Neighbour services the reference reads through small interfaces: the function hub (the resolvers of
// the routines subsystem), the field access (what a reference reads of a bound column, supplied by the
// table proxies) and the argument queries (what it asks of its argument expressions). Without a hub no name
// is a function; binding a column without field access is an internal assertion.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/proxy/variant_list.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlDatabaseProxy;
class TkrSqlFieldRef;
class TkrSqlParmDef;
class TkrSqlTableProxy;

enum TkrSqlFunctionType : uint8_t { krsft_Internal, krsft_NET, krsft_Stored, krsft_Script };
enum TkrSqlReturnTypeType : uint8_t {
    rttExplicit,
    rttAsArg1x,
    rttAsArg2x,
    rttPromotedInt,
    rttPromotedFloat,
    rttPromotedText,
    rttCursor
};

// The base of callable routines: stored, built-in, script, .NET and plug-in functions. A function is a
// statement node (it has a database proxy and the CREATE/ALTER flags of a statement) that, like the
// data-definition statements, binds nothing, refers to no table and simplifies nothing; it ends the chain
// of context parents. Call sites see it through the operations below.
class TkrSqlAbstractFunc : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlAbstractFunc, TkrSqlRootNode)

    explicit TkrSqlAbstractFunc(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}
    // The declared number of arguments.
    virtual int32_t ArgumentCount() const = 0;
    virtual TkrFieldType GetReturnType() const = 0;
    virtual int32_t GetReturnSize() const { return 0; }
    // Run by the call site before it reads GetReturnSize: a function whose result size depends on the
    // call's arguments works it out here, on the object of that call (nothing in the base).
    virtual void CalcReturnSize(TkrSqlFieldRef& /*aReference*/, TkrSqlContext* /*aContext*/) {}
    virtual const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext*) { return nullptr; }
    virtual bool IsDeterministic() const { return true; }
    // Whether a key on the first argument's column can serve the call (UPPER, LOWER: the column compared
    // without regard to case).
    virtual bool CanOptimizeOn() const { return false; }
    // The function's value for the reference's arguments. The base evaluates them into the reference's
    // typed argument list and asks GetValue; the built-in functions read them directly.
    virtual os::Variant Call(TkrSqlFieldRef& aReference, TkrSqlContext* aContext);
    // The function's value over argument values with their declared types, sizes and locales (the
    // evaluation that plug-in functions supply); aOwner is the calling node. The base raises "Method not
    // implemented:".
    virtual os::Variant GetValue(IkrTypedVariantList& aArgs, TkrSqlNode* aOwner, TkrSqlContext* aContext);
    // What call sites ask of stored functions (the others answer false and nullptr): a private copy read
    // from the catalog (its reference owns it and gives it the calling statement's database), whether it
    // modifies data or gives a table, and the definition of a formal parameter (its arguments' types are
    // checked against it).
    virtual bool IsStoredCopy() const { return false; }
    virtual bool ModifiesData() const { return false; }
    virtual bool IsTableFunctionResult() { return false; }
    virtual const TkrSqlParmDef* FormalParm(int32_t /*aIndex*/) const { return nullptr; }

    // The name: the name token's text without quotes when a token is set, else the stored text. Writing
    // a text other than the one read stores it and drops the token. The description follows the same
    // rule.
    std::u16string FuncNameStr() const;
    void SetFuncNameStr(std::u16string_view aName);
    void SetFuncName(const TTokenRecord* aToken) noexcept { FFuncName = aToken; }
    const TTokenRecord* FuncNameToken() const noexcept { return FFuncName; }
    std::u16string DescriptionStr() const;
    void SetDescriptionStr(std::u16string_view aDescription);
    void SetDescription(const TTokenRecord* aToken) noexcept { FDescription = aToken; }
    // Callers done with a function object they obtained call Release (nothing for nullptr), never delete:
    // shared functions (built-in, plug-in, script, .NET) ignore it, private copies free themselves.
    static void Release(TkrSqlAbstractFunc* aFunction);

    bool IsDDLStatement() const override { return true; }
    bool IsContextBoundary() const override { return true; }
    void Bind(bool, TkrSqlContext*) override {}
    // "Method not implemented:" unless the function is a statement of its own (CREATE FUNCTION).
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}

    TkrSqlReturnTypeType FReturnTypeType = rttExplicit;
    int32_t FReturnDecimals = 0;

  protected:
    // Frees the object (the base); shared functions override it to do nothing.
    virtual void InternalRelease();

  private:
    const TTokenRecord* FFuncName = nullptr;
    std::u16string FFuncNameStr;
    const TTokenRecord* FDescription = nullptr;
    std::u16string FDescriptionStr;
};

// The function resolvers of the process.
class IkrSqlFunctionHub {
  public:
    virtual ~IkrSqlFunctionHub() = default;
    // A new function node for aName under aOwner, nullptr when no resolver knows it; aKind receives the
    // kind of the resolver that answered.
    virtual std::unique_ptr<TkrSqlAbstractFunc> LookupFunction(std::u16string_view aName, TkrSqlNode* aOwner,
                                                               TkrSqlFunctionType& aKind) = 0;
    // The same for a call made in aDatabase (nullptr: none), whose stored functions are found too.
    virtual std::unique_ptr<TkrSqlAbstractFunc> LookupFunctionIn(TkrSqlDatabaseProxy* /*aDatabase*/,
                                                                 std::u16string_view aName,
                                                                 TkrSqlNode* aOwner,
                                                                 TkrSqlFunctionType& aKind) {
        return LookupFunction(aName, aOwner, aKind);
    }
    // Whether aName is a stored procedure of aDatabase (which a function call may not name).
    virtual bool IsStoredProcedureIn(TkrSqlDatabaseProxy* /*aDatabase*/, std::u16string_view /*aName*/) {
        return false;
    }
};
// Installs the hub (nullptr: none); answers the previous one.
IkrSqlFunctionHub* krSetSqlFunctionHub(IkrSqlFunctionHub* aHub) noexcept;

// What a column reference reads of its bound column.
struct TkrSqlFieldAccess {
    TkrFieldType (*Type)(TkrSqlFieldProxy& aField);
    int32_t (*Size)(TkrSqlFieldProxy& aField);
    int32_t (*Decimals)(TkrSqlFieldProxy& aField);
    os::Variant (*Value)(TkrSqlFieldProxy& aField, TkrSqlContext* aContext);
    const TkrLocaleDescriptor* (*Locale)(TkrSqlFieldProxy& aField);
};
// Installs the field access (nullptr: none); answers the previous one.
const TkrSqlFieldAccess* krSetSqlFieldAccess(const TkrSqlFieldAccess* aAccess) noexcept;

// What a reference asks of its argument expressions; the expression nodes install it.
struct TkrSqlArgumentQueries {
    // The column reference the expression consists of (nothing but the column), nullptr otherwise.
    TkrSqlFieldRef* (*PlainReferenceOf)(TkrSqlNode& aExpression);
    bool (*IsAggregate)(const TkrSqlNode& aExpression, bool aStrict);
    // The expression holds a column reference.
    bool (*IsColumnExpression)(const TkrSqlNode& aExpression);
    bool (*RefersToContextVars)(TkrSqlNode& aExpression, TkrSqlContext* aContext);
    os::Variant (*Value)(TkrSqlNode& aExpression, TkrSqlContext* aContext);
    const TkrLocaleDescriptor* (*Locale)(TkrSqlNode& aExpression, TkrSqlContext* aContext);
};
// Installs the queries (nullptr: none; every answer is then false); answers the previous ones.
const TkrSqlArgumentQueries* krSetSqlArgumentQueries(const TkrSqlArgumentQueries* aQueries) noexcept;

// Whether an argument of type aActual may be passed to a stored function's parameter of type aFormal:
// the integer types up to 32 bits take anything, a 64-bit integer any integer, the other number types
// the numbers but the unsigned ones, BLOBs BLOBs, texts texts; Boolean, date and time types, intervals
// and GUIDs only their own type.
bool krStoredArgumentFits(TkrFieldType aFormal, TkrFieldType aActual) noexcept;

class TkrSqlFieldRef : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlFieldRef, TkrSqlNode)

    explicit TkrSqlFieldRef(TkrSqlNode* aOwner) : TkrSqlNode(aOwner) {}
    ~TkrSqlFieldRef() override;

    // --- Names: a token as written, or a string once set or read from a stream ------------------------
    std::u16string FieldNameStr() const;
    std::u16string TableNameStr() const;
    // The same two names read where they are, without a copy: valid while the reference and the tokens
    // of its statement live and the name is not set again.
    std::u16string_view FieldNameView() const;
    std::u16string_view TableNameView() const;
    // Empty: the default database of the owner statement's database proxy.
    std::u16string DatabaseNameStr() const;
    // The same, read where it is: valid while the reference, its tokens and the proxy live and the
    // name is not set again.
    std::u16string_view DatabaseNameView() const;
    void SetFieldName(const TTokenRecord* aToken) noexcept { FFieldName = aToken; }
    void SetTableName(const TTokenRecord* aToken) noexcept { FTableName = aToken; }
    void SetDatabaseName(const TTokenRecord* aToken) noexcept { FDatabaseName = aToken; }
    void SetFieldNameStr(std::u16string_view aName);
    void SetTableNameStr(std::u16string_view aName);
    void SetDatabaseNameStr(std::u16string_view aName);
    const TTokenRecord* FieldNameToken() const noexcept { return FFieldName; }
    // Written in double quotes (a name read from a stream is not).
    bool Quoted() const;
    // " at line %d, pos %d" of the name token, empty without one.
    std::u16string LocationStr() const;

    bool WasWildcard = false;      // stands for T.*
    bool AddedByWildcard = false;  // generated when a * was expanded

    // --- Arguments ----------------------------------------------------------------------------------
    void AddArg(std::unique_ptr<TkrSqlNode> aArg);
    TkrSqlNode* GetArg(int32_t aIndex) const;
    int32_t ArgCount() const noexcept { return static_cast<int32_t>(FArgs.size()); }

    // --- Meaning ------------------------------------------------------------------------------------
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext* aContext);
    // GetValue read into aValue: a bound column's text lands in aValue's buffer when it holds text
    // already (the other meanings assign their value). The per-row read: a bound column is read by its
    // field proxy directly (a NULL or a stored number in place), not through the field access.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue);
    // The bound column GetValueInto reads directly, nullptr while the reference means anything else or
    // is not resolved and bound yet.
    TkrSqlFieldProxy* DirectField() const noexcept {
        return FTypeKnown && !FIsLocalVar && FExternalIndex < 0 && FFunction == nullptr && FArgs.empty()
                   ? FField
                   : nullptr;
    }
    bool IsNull(TkrSqlContext* aContext) { return GetValue(aContext).IsNull(); }
    // The bound column, nullptr for a local, function or external column (see the .cpp).
    TkrSqlFieldProxy* GetField(TkrSqlContext* aContext, bool aRaiseExceptions);
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    TkrSqlAbstractFunc* FunctionRef() const noexcept { return FFunction.get(); }
    // The function's argument values of this call site: made on the first call with one entry per
    // argument, typed with the argument's type (asked while the context allows NULL), size and locale;
    // each call evaluates every argument into it. Released by Unbind.
    IkrTypedVariantList& FunctionArgs(TkrSqlContext* aContext);
    bool TypeKnown() const noexcept { return FTypeKnown; }
    bool IsLocalVar() const noexcept { return FIsLocalVar; }
    int32_t ExternalIndex() const noexcept { return FExternalIndex; }
    bool IsLocalVariable(TkrSqlContext* aContext, std::u16string& aLocalName);
    bool IsOuterReference(TkrSqlContext* aContext);
    // Drops every binding and the function; the reference resolves again on the next request.
    void Unbind();
    // Nothing when the reference's type is aExpectedType or fits it (numbers fit numbers, dates, times
    // and timestamps each other, texts texts, BLOB and graphic BLOB texts and BLOBs, a Boolean anything
    // only under the session option NONSTRICTASSIGNMENT = "1"); else the node base's type mismatch
    // with the reference's location.
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    // A column: whether its field belongs to aTable; a function: whether any argument's column does.
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable);
    // Whether the reference reads a field of aTable (aField receives the bound field, aSameCase true).
    // With aUpperLowerAccepted a call of a function that CanOptimizeOn over a plain column of aTable
    // counts too, aSameCase false. Resolution errors propagate only with aRaiseExceptions.
    bool IsFieldFrom(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable, TkrSqlFieldProxy*& aField,
                     bool& aSameCase, bool aUpperLowerAccepted, bool aRaiseExceptions);
    // Resolved without raising: a local is deterministic, an external column is not, a function as it
    // says (its arguments are the caller's to ask), a column only within a row (aWithinRow); an
    // unresolved name is not.
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow);
    // A resolved function with arguments that are all aggregates (with aStrict, literals are not).
    bool IsAggregate(bool aStrict) const;
    // A resolved column; a resolved function when an argument holds a column. False while unresolved
    // and for a local or an external column.
    bool IsColumnRef() const;
    // Resolved without raising: a local variable or an external column, or a function whose argument
    // refers to one (a filter that holds it cannot be evaluated away from the statement's context).
    bool RefersToContextVar(TkrSqlContext* aContext);
    // UPPER(x): true with exactly one argument, handed out; the function resolved without arguments
    // "UPPER expression is empty: %s" (the location); false for every other name (and for a quoted or
    // qualified name, or a column or local named UPPER).
    bool IsUpperExpr(TkrSqlNode*& aArgument) const;
    // aValue's text followed by blanks up to aLen characters (a longer text is kept whole; NULL has no
    // text and is refused with the conversion error).
    static std::u16string GetValueAsLenString(const os::Variant& aValue, int32_t aLen);

    // --- Text and queries ---------------------------------------------------------------------------
    // Qualifier "." name (or qualifier ".*" without name) when aQualified and qualified, else the name;
    // with aQuoted a part that needs it is in double quotes.
    std::u16string GetTitle(bool aQualified, bool aQuoted) const;
    bool RefersTo(std::u16string_view aTableName) const;
    // The qualifier and the name are aTableName and aColumnName; or an argument refers to that column;
    // or the unqualified name is aColumnName in a SELECT whose FROM list reads aTableName.
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    // A name a function could have (not quoted, not added by a * expansion, no qualifier) that the function
    // hub knows as a function; the node looked up for the question is dropped again.
    bool IsUnqualifiedFunction();
    // The qualifier is aTableName, or the reference calls an unqualified function of that name.
    bool NameRefersTo(std::u16string_view aTableName) const;
    bool AllColumnReferencesQualified(std::u16string_view aAliasName,
                                      std::vector<std::u16string>& aQualRefList) const;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Name and qualifier as long strings, int32 argument count, each argument as a node frame.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // GetValue past its first case (a resolved call).
    os::Variant ValueOfMeaning(TkrSqlContext* aContext);
    void ResolveReference(TkrSqlContext* aContext, bool aRaiseErrors);
    // The database a function call is made in: the one named before the name, else the owner
    // statement's (nullptr without a proxy).
    TkrSqlDatabaseProxy* CallDatabase() const;
    // A stored function in a selection list must neither modify data nor give a table; the copy gets the
    // owner statement's database.
    void CheckStoredCall(TkrSqlAbstractFunc& aFunction);
    // Each argument's type must fit its formal parameter's (krStoredArgumentFits), else "Type mismatch
    // between formal and actual argument%s (expression: "%s")".
    void CheckStoredArguments(TkrSqlAbstractFunc& aFunction, TkrSqlContext* aContext);
    void EnsureResolved(TkrSqlContext* aContext);
    // Binds the column through the tree (a field with arguments is refused).
    TkrSqlFieldProxy* BindField(TkrSqlContext* aContext, bool aRaiseExceptions);
    void TakeFieldType(TkrSqlFieldProxy& aField);
    // RefersTo2 of this reference alone, its arguments not asked.
    bool NameRefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    // Whether aTest holds for any argument (nothing without installed queries).
    template <class Test>
    bool AnyArgument(Test aTest) const;

    const TTokenRecord* FFieldName = nullptr;
    std::u16string FFieldNameStr;
    const TTokenRecord* FTableName = nullptr;
    std::u16string FTableNameStr;
    const TTokenRecord* FDatabaseName = nullptr;
    std::u16string FDatabaseNameStr;
    bool fQuoted = false;
    std::vector<std::unique_ptr<TkrSqlNode>> FArgs;
    bool FTypeKnown = false;
    TkrFieldType FType{};
    int32_t FSize = 0;
    int32_t FDecimals = 0;
    TkrSqlFieldProxy* FField = nullptr;
    std::unique_ptr<TkrSqlAbstractFunc> FFunction;
    Ref<IkrTypedVariantList> fFuncArgs;
    TkrSqlFunctionType fFunctionType = krsft_Internal;
    int32_t FExternalIndex = -1;
    const TkrLocaleDescriptor* FLocaleDesc = nullptr;
    bool FIsLocalVar = false;
    bool FIsOuterReference = false;
};

// Whether aPrefix1 followed by the text of aRef1 (ToString) is aPrefix2 followed by the text of aRef2,
// answered without building the texts; nullopt when either is no plain reference (a function, arguments,
// a wildcard, no name), whose text is not made of its names alone.
std::optional<bool> krSameReferenceText(std::u16string_view aPrefix1, const TkrSqlFieldRef& aRef1,
                                        std::u16string_view aPrefix2, const TkrSqlFieldRef& aRef2);

}  // namespace kr
