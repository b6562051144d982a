#pragma once
// Built-in scalar functions. Each function is a node of its own class below TkrSqlSimpleFunc, held by a
// function factor (TkrSqlFacFunc) that forwards its type, size, decimals, title, value, static level,
// type matching and reference questions to it. A function owns its argument nodes, works out its result
// type once per binding and forgets it on Unbind.
//
// TkrSqlsfCast is CAST(operand AS type): the operand's value converted to the target type, size and
// decimals (krCastValue); a string result may carry its own character set, collation and compare flags.
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/string_functions.h"
#include "engine/sql/expr/value_rules.h"

namespace kr {

// Whether a type that a surrounding expression expects accepts a function's result type: character or
// BLOB with character or BLOB, date and time types with each other, with aNumbers integer and floating
// types (Single, Double, Extended, Currency) with each other; else only the same type.
bool krFunctionTypeAccepted(TkrFieldType aExpected, TkrFieldType aType, bool aNumbers) noexcept;

class TkrSqlSimpleFunc : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlSimpleFunc, TkrSqlExprNode)

    explicit TkrSqlSimpleFunc(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}

    // Frees the argument nodes.
    virtual void Clear() {}
    virtual std::u16string GetTitle(bool aQualified) const = 0;
    virtual bool RefersTo(std::u16string_view aTableName) const = 0;
    virtual bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const = 0;
    virtual bool RefersToContextVars(TkrSqlContext* aContext) = 0;
    virtual bool Simplify(TkrSqlContext* /*aContext*/) { return false; }
    virtual void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) = 0;
    virtual const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* /*aContext*/) { return nullptr; }
    virtual os::Variant GetValue(TkrSqlContext* aContext) = 0;
    // GetValue into aValue; the functions that answer one of their arguments read it there.
    virtual void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) { aValue = GetValue(aContext); }
    virtual bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) = 0;
    virtual void Unbind() {}

    int32_t GetDecimals(TkrSqlContext*) override { return 0; }
    int32_t GetSize(TkrSqlContext*) override { return 0; }
    void CheckIfStatic(TkrSqlContext*) override {}
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

// A function call used as a factor of a value expression.
class TkrSqlFacFunc : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacFunc, TkrSqlFac)

    explicit TkrSqlFacFunc(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacFunc() override { Clear(); }

    TkrSqlSimpleFunc* ScalarFunc() const noexcept { return FScalarFunc.get(); }
    // Takes over aFunc (created under this factor).
    void SetScalarFunc(std::unique_ptr<TkrSqlSimpleFunc> aFunc) { FScalarFunc = std::move(aFunc); }

    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FScalarFunc.reset(); }
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    bool Simplify(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool aQualified) const override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    bool IsAggregate(bool aStrict) const override;
    bool IsFunction(TkrSqlContext*, TkrSqlFac*& aFuncFac) override {
        aFuncFac = this;
        return true;
    }
    bool IsIndependent() const override { return true; }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool AllColumnReferencesQualified(std::u16string_view) const override { return false; }
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the function as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlSimpleFunc& Func() const;

    std::unique_ptr<TkrSqlSimpleFunc> FScalarFunc;
};

class TkrSqlsfCast : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfCast, TkrSqlSimpleFunc)

    explicit TkrSqlsfCast(TkrSqlNode* aParent);
    ~TkrSqlsfCast() override;

    TkrSqlSimpleExpression* Exp() const noexcept { return FExp.get(); }
    // The operand (created under this node); none for CAST(NULL AS ...).
    void SetExp(std::unique_ptr<TkrSqlSimpleExpression> aExp) { FExp = std::move(aExp); }
    TkrFieldType DataType() const noexcept { return FDataType; }
    int32_t Size() const noexcept { return FSize; }
    int32_t DecimalPlaces() const noexcept { return FDecimalPlaces; }
    void SetTarget(TkrFieldType aType, int32_t aSize, int32_t aDecimals) noexcept {
        FDataType = aType;
        FSize = aSize;
        FDecimalPlaces = aDecimals;
    }
    // The names as written (a string token, read without its quotes) or as set.
    std::u16string CharacterSetStr() const;
    std::u16string CollationNameStr() const;
    void SetCharacterSet(const TTokenRecord* aToken) noexcept { FCharacterSet = aToken; }
    void SetCollationName(const TTokenRecord* aToken) noexcept { FCollationName = aToken; }
    void SetCharacterSetStr(std::u16string aName);
    void SetCollationNameStr(std::u16string aName);
    int32_t CodePage() const noexcept { return FCodepage; }
    void SetCodePage(int32_t aCodePage) noexcept { FCodepage = aCodePage; }
    int32_t Locale() const noexcept { return FLocale; }
    void SetLocale(int32_t aLocale) noexcept { FLocale = aLocale; }
    TkrSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
    void SetCompareFlags(std::unique_ptr<TkrSqlCompareFlags> aFlags) { FCompareFlags = std::move(aFlags); }
    void SetLocation(const TTokenRecord* aToken) noexcept {
        FLocation = aToken;
        FLocationTextOf = nullptr;
        FLocationText.clear();
    }

    void Clear() override;
    std::u16string GetTitle(bool) const override { return u"CAST"; }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext*) override { return FSize; }
    int32_t GetDecimals(TkrSqlContext*) override { return FDecimalPlaces; }
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsAggregate(bool aStrict) const override { return FExp && FExp->IsAggregate(aStrict); }
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override {
        return FExp && FExp->IsDeterministic(aContext, aWithinRow);
    }
    bool RefersTo(std::u16string_view aTableName) const override {
        return FExp && FExp->RefersTo(aTableName);
    }
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override {
        return FExp && FExp->RefersTo(aTableName, aColumnName);
    }
    bool RefersToContextVars(TkrSqlContext* aContext) override {
        return FExp && FExp->RefersToContextVars(aContext);
    }
    bool Simplify(TkrSqlContext* aContext) override { return FExp && FExp->Simplify(aContext); }
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // 0x7FFFFFFF, layout version 1, target type, decimals, optional operand, size, character-set name,
    // code page, collation name, locale, then whether compare flags follow and their fields.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " CAST(" operand-or-NULL " AS " type " )".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    int32_t FCodepage = 0;
    const TTokenRecord* FCollationName = nullptr;
    std::u16string FCollationNameStr;
    const TTokenRecord* FCharacterSet = nullptr;
    std::u16string FCharacterSetStr;
    int32_t FLocale = 0;
    TkrFieldType FType = krtInt32;
    TkrFieldType FDataType = krtInt32;
    int32_t FDecimalPlaces = 0;
    std::unique_ptr<TkrSqlSimpleExpression> FExp;
    int32_t FSize = 0;
    bool TypeKnown = false;
    std::unique_ptr<TkrSqlCompareFlags> FCompareFlags;
    const TTokenRecord* FLocation = nullptr;
    // FLocation's text for the errors, made once for the token it was made of.
    const TTokenRecord* FLocationTextOf = nullptr;
    std::u16string FLocationText;
    // The descriptor of a CAST that names its character set, collation, code page or locale: built on
    // first use and kept for the node's life.
    std::unique_ptr<TkrLocaleDescriptor> FLocaleDesc;
};

}  // namespace kr

namespace kr {

// COALESCE(a, b, ...): the first argument that is not NULL (the later ones are not evaluated); never
// cached. The type promotes the arguments' types in order (krCoalesceShape).
class TkrSqlsfCoalesce : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfCoalesce, TkrSqlSimpleFunc)

    explicit TkrSqlsfCoalesce(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}
    ~TkrSqlsfCoalesce() override { Clear(); }

    // Appends an argument (created under this node) and answers it.
    TkrSqlSimpleExpression* AddArg(std::unique_ptr<TkrSqlSimpleExpression> aArg);
    TkrSqlSimpleExpression* GetArg(int32_t aIndex) const {
        return ArgList.at(static_cast<size_t>(aIndex)).get();
    }
    int32_t ArgCount() const noexcept { return static_cast<int32_t>(ArgList.size()); }
    bool StrictTypes() const noexcept { return fStrictTypes; }
    void SetStrictTypes(bool aStrict) noexcept { fStrictTypes = aStrict; }

    void Clear() override { ArgList.clear(); }
    std::u16string GetTitle(bool) const override { return u"COALESCE"; }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void CheckIfStatic(TkrSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsAggregate(bool aStrict) const override;
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 argument count, then each argument as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " COALESCE(" arguments joined by ", " ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    void CheckType(TkrSqlContext* aContext);

    std::vector<std::unique_ptr<TkrSqlSimpleExpression>> ArgList;
    TkrFieldType FType = krtBoolean;
    int32_t FDecimals = 0;
    int32_t FSize = 0;
    bool TypeKnown = false;
    bool fStrictTypes = false;
};

// NULLIF(a, b): NULL when a equals b by SQL equality, else a. Typed and sized as a (as b when a is the
// NULL literal).
class TkrSqlsfNullIf : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfNullIf, TkrSqlSimpleFunc)

    explicit TkrSqlsfNullIf(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}
    ~TkrSqlsfNullIf() override { Clear(); }

    TkrSqlSimpleExpression* Arg1() const noexcept { return FArg1.get(); }
    TkrSqlSimpleExpression* Arg2() const noexcept { return FArg2.get(); }
    // Both arguments, created under this node.
    void SetArgs(std::unique_ptr<TkrSqlSimpleExpression> aArg1,
                 std::unique_ptr<TkrSqlSimpleExpression> aArg2);

    void Clear() override;
    std::u16string GetTitle(bool) const override { return u"NULLIF"; }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override { return Typed().GetSize(aContext); }
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override {
        return Typed().GetLocaleDesc(aContext);
    }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The first argument, then the second, as nodes.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " NULLIF(" first " , " second ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlSimpleExpression& First() const;
    TkrSqlSimpleExpression& Second() const;
    // The argument that gives the type: the first, or the second when the first is the NULL literal.
    TkrSqlSimpleExpression& Typed() const;

    std::unique_ptr<TkrSqlSimpleExpression> FArg1;
    std::unique_ptr<TkrSqlSimpleExpression> FArg2;
    TkrFieldType FType = krtBoolean;
    bool TypeKnown = false;
};

}  // namespace kr

namespace kr {

// SYSTEM_ROW#: NULL while expressions are evaluated (a SELECT fills its result column with row numbers).
class TkrSqlsfSystemRow : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfSystemRow, TkrSqlSimpleFunc)

    explicit TkrSqlsfSystemRow(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}

    std::u16string GetTitle(bool) const override { return u"SYSTEM_ROW#"; }
    TkrFieldType GetType(TkrSqlContext*) override { return krtWord32; }
    os::Variant GetValue(TkrSqlContext*) override { return os::Variant::Null(); }
    void MatchType(TkrSqlContext*, TkrFieldType aExpectedType) override {
        if (aExpectedType != krtWord32) RaiseTypeMismatch(u"");
    }
    void CheckIfStatic(TkrSqlContext*) override { senHasStaticValue = hsvYes; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return false; }
    bool RefersTo(std::u16string_view) const override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }

    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrSqlsfSystemRow>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u" SYSTEM_ROW#"; }
};

}  // namespace kr

namespace kr {

// EXTRACT(field FROM value): a part of a date-time value (krSqlExtract); Double for SECOND, else Int32.
class TkrSqlsfExtract : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfExtract, TkrSqlSimpleFunc)

    explicit TkrSqlsfExtract(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}
    ~TkrSqlsfExtract() override { Clear(); }

    std::unique_ptr<TkrSqlSimpleExpression> FArg1;
    TkrSqlExtractDef FXDef = edUnspec;

    void Clear() override { FArg1.reset(); }
    std::u16string GetTitle(bool) const override { return u"EXTRACT"; }
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext*, TkrFieldType aExpectedType) override {
        if (!IsNumberType(aExpectedType)) RaiseTypeMismatch(u"");
    }
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override {
        return Arg().IsDeterministic(aContext, aWithinRow);
    }
    bool RefersTo(std::u16string_view aTableName) const override { return Arg().RefersTo(aTableName); }
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override {
        return Arg().RefersTo(aTableName, aColumnName);
    }
    bool RefersToContextVars(TkrSqlContext* aContext) override { return Arg().RefersToContextVars(aContext); }
    bool Simplify(TkrSqlContext* aContext) override { return Arg().Simplify(aContext); }
    void Unbind() override {
        Arg().Unbind();
        TypeKnown = false;
    }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The argument as a node, then int32 field.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " EXTRACT(" field " FROM " argument ")".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlSimpleExpression& Arg() const;

    TkrFieldType FType = krtInt32;
    bool TypeKnown = false;
};

}  // namespace kr
