/*
 * Implements the expression nodes for CAST, COALESCE, NULLIF and EXTRACT, and the factor node that
 * places such a function inside a larger expression. The factor forwards typing, evaluation and
 * analysis to the function it owns and adds the unary minus to the value. Types are worked out on
 * first use and kept under TypeKnown, which Unbind, Assign and loading reset so that the next
 * request derives them again. Each node owns its operands, clones them in Assign, and must read
 * from a stream in exactly the order in which it writes.
 */
#include "engine/sql/expr/scalar_functions.h"

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/locales.h"
#include "engine/sql/expr/case_typing.h"
#include "engine/sql/expr/cast_value.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"scalar_functions";
// The first int32 of a CAST written with names, code page, locale and compare flags.
constexpr int32_t kVersionedCast = 0x7FFFFFFF;

// Copies an optional child: a null source gives null, otherwise the clone gets aParent as its
// parent. The Assign methods pass this, so that a copied child belongs to the new tree and not to
// the source's.
template <class Node>
std::unique_ptr<Node> CloneOpt(const std::unique_ptr<Node>& aSource, TkrSqlNode* aParent) {
    return aSource ? CloneNodeAs(*aSource, aParent) : nullptr;
}

bool SameName(std::u16string_view a, std::u16string_view b) { return SameTextAscii(a, b); }

// A stored field type; another number is refused.
TkrFieldType StoredFieldType(int32_t aValue) {
    if (!krIsValidFieldType(aValue))
        throw EkrInternalSQLException(u"A stored CAST has an unknown target type");
    return static_cast<TkrFieldType>(aValue);
}

}  // namespace

// --- TkrSqlFacFunc --------------------------------------------------------------------------------------

TkrSqlSimpleFunc& TkrSqlFacFunc::Func() const {
    // Forwarding methods go through here, so a factor without a function ends in an assertion
    // failure. Assign, Equals and Traverse look at the pointer itself and accept an empty factor.
    if (!FScalarFunc) krAssertionFailure(kUnit, __LINE__);
    return *FScalarFunc;
}

// The level starts at hsvNo and is replaced only by a higher one, so whatever the function
// answers, the factor never records a level below hsvNo.
void TkrSqlFacFunc::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = hsvNo;
    const TkrSqlHasStaticValue level = Func().HasStaticValue(aContext);
    if (level > hsvNo) senHasStaticValue = level;
}

void TkrSqlFacFunc::CheckType(TkrSqlContext* aContext) { SetCheckedType(Func().GetType(aContext)); }

void TkrSqlFacFunc::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    Func().MatchType(aContext, aExpectedType);
}

bool TkrSqlFacFunc::Simplify(TkrSqlContext* aContext) { return Func().Simplify(aContext); }

const TkrLocaleDescriptor* TkrSqlFacFunc::GetLocaleDesc(TkrSqlContext* aContext) {
    return Func().GetLocaleDesc(aContext);
}

int32_t TkrSqlFacFunc::GetSize(TkrSqlContext* aContext) { return Func().GetSize(aContext); }
int32_t TkrSqlFacFunc::GetDecimals(TkrSqlContext* aContext) { return Func().GetDecimals(aContext); }
std::u16string TkrSqlFacFunc::GetTitle(bool aQualified) const { return Func().GetTitle(aQualified); }

os::Variant TkrSqlFacFunc::GetValue(TkrSqlContext* aContext) {
    // The type is settled before the function is evaluated, since Unbind or a fresh load may have
    // left it open.
    if (!TypeKnown) GetType(aContext);
    if (!FUnaryMinus) return Func().GetValue(aContext);
    return ApplyUnaryMinus(Func().GetValue(aContext));
}

void TkrSqlFacFunc::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    if (!TypeKnown) GetType(aContext);
    Func().GetValueInto(aContext, aValue);
    ApplyUnaryMinusTo(aValue);
}

bool TkrSqlFacFunc::IsAggregate(bool aStrict) const { return Func().IsAggregate(aStrict); }

bool TkrSqlFacFunc::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    return Func().IsDeterministic(aContext, aWithinRow);
}

bool TkrSqlFacFunc::RefersTo(std::u16string_view aTableName) const { return Func().RefersTo(aTableName); }

bool TkrSqlFacFunc::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return Func().RefersTo2(aTableName, aColumnName);
}

bool TkrSqlFacFunc::RefersToContextVars(TkrSqlContext* aContext) {
    return Func().RefersToContextVars(aContext);
}

void TkrSqlFacFunc::Unbind() {
    Func().Unbind();
    TkrSqlFac::Unbind();
}

void TkrSqlFacFunc::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacFunc>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacFunc&>(aSource);
    Clear();
    AssignFactorBase(source);
    FScalarFunc = CloneOpt(source.FScalarFunc, this);
}

bool TkrSqlFacFunc::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacFunc>()) return false;
    const auto& other = static_cast<const TkrSqlFacFunc&>(aNode);
    return SameFactorBase(other) && NodesIdentical(FScalarFunc.get(), other.FScalarFunc.get());
}

void TkrSqlFacFunc::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The base part comes first and the function node second, as SaveToStream writes them;
    // swapping the two would misread stored modules.
    TkrSqlFac::LoadFromStream(aStream);
    FScalarFunc = aStream.ReadNodeAs<TkrSqlSimpleFunc>(this);
}

void TkrSqlFacFunc::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(Func());
}

std::u16string TkrSqlFacFunc::ToString() const { return TkrSqlFac::ToString() + Func().ToString(); }

void TkrSqlFacFunc::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FScalarFunc) FScalarFunc->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlsfCast ---------------------------------------------------------------------------------------

std::u16string TkrSqlsfCast::CharacterSetStr() const {
    // A name can be held in two ways: as a token of the parsed statement or as plain text, as
    // after loading from a stream. The token wins while it is set, and the other methods ask here
    // instead of reading either field.
    return FCharacterSet ? std::u16string(TokenRecUnquoted(FCharacterSet)) : FCharacterSetStr;
}

std::u16string TkrSqlsfCast::CollationNameStr() const {
    return FCollationName ? std::u16string(TokenRecUnquoted(FCollationName)) : FCollationNameStr;
}

void TkrSqlsfCast::SetCharacterSetStr(std::u16string aName) {
    // Setting the name already in force keeps the token. For a different name the token must go,
    // because CharacterSetStr would otherwise go on answering with the token's text.
    if (aName == CharacterSetStr()) return;
    FCharacterSetStr = std::move(aName);
    FCharacterSet = nullptr;
}

void TkrSqlsfCast::SetCollationNameStr(std::u16string aName) {
    if (aName == CollationNameStr()) return;
    FCollationNameStr = std::move(aName);
    FCollationName = nullptr;
}

// Releases the children, the names and the cached descriptor. The target type, size, decimals,
// code page and locale keep their values, so Assign and LoadFromStream have to set each of them
// afterwards.
void TkrSqlsfCast::Clear() {
    FExp.reset();
    FCompareFlags.reset();
    FCharacterSet = FCollationName = nullptr;
    FCharacterSetStr.clear();
    FCollationNameStr.clear();
    FLocaleDesc.reset();
}

TkrFieldType TkrSqlsfCast::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) {
        // The operand is asked only so that it gets typed; its answer is not used, as the result
        // of a CAST is the declared target type.
        if (FExp) FExp->GetType(aContext);
        FType = FDataType;
        TypeKnown = true;
    }
    return FType;
}

TkrSqlsfCast::TkrSqlsfCast(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}
TkrSqlsfCast::~TkrSqlsfCast() { Clear(); }

// Without a character set, collation, code page or locale of its own the result is its operand's text
// (none without operand). Otherwise the CAST's own descriptor: the named collation's locale, stored in the
// named character set's code page, with the compare flags written.
const TkrLocaleDescriptor* TkrSqlsfCast::GetLocaleDesc(TkrSqlContext* aContext) {
    // The descriptor is built once and stays owned by this node, so the returned pointer is good
    // only until Clear drops it.
    if (FLocaleDesc) return FLocaleDesc.get();
    const std::u16string characterSet = CharacterSetStr(), collation = CollationNameStr();
    if (FCodepage == 0 && FLocale == 0 && characterSet.empty() && collation.empty())
        return FExp ? FExp->GetLocaleDesc(aContext) : nullptr;
    // Explicit numbers take precedence: a name is looked up only while its number is still 0. The
    // number found is stored in the field, so a later SaveToStream writes it beside the name.
    if (FCodepage == 0 && !characterSet.empty())
        FCodepage = static_cast<int32_t>(krCharsetToCodePage(characterSet));
    if (FLocale == 0 && !collation.empty()) FLocale = static_cast<int32_t>(krCollationToLocaleId(collation));
    auto desc = std::make_unique<TkrLocaleDescriptor>(nullptr);
    if (FLocale > 0) desc->SetLocale(static_cast<uint32_t>(FLocale));
    if (FCodepage > 0) desc->SetOverrideStorageCodepage(static_cast<uint16_t>(FCodepage));
    // Compare flags matter only when there is a character set, collation, code page or locale as
    // well; flags alone leave through the early return above with the operand's descriptor.
    if (FCompareFlags) {
        desc->SetIgnoreKanaType(FCompareFlags->FIgnoreKanaType);
        desc->SetIgnoreNonSpace(FCompareFlags->FIgnoreNonSpace);
        desc->SetIgnoreSymbols(FCompareFlags->FIgnoreSymbols);
        desc->SetIgnoreWidth(FCompareFlags->FIgnoreWidth);
        desc->SetUseStringSort(FCompareFlags->FUseStringSort);
    }
    FLocaleDesc = std::move(desc);
    return FLocaleDesc.get();
}

os::Variant TkrSqlsfCast::GetValue(TkrSqlContext* aContext) {
    if (!FExp) return os::Variant::Null();
    const TkrFieldType operandType = FExp->GetType(aContext);
    GetType(aContext);
    const os::Variant value = FExp->GetValue(aContext);
    // NULL stays NULL for any target type, so no conversion is tried and none can fail.
    if (value.IsNull()) return value;
    // The location text is built once per token and not for each row. FLocationTextOf remembers
    // the token it was made from, so a new location, or none after loading, causes a rebuild at
    // the next evaluation.
    if (FLocationTextOf != FLocation) {
        FLocationText = FLocation ? TokenRecLocation(FLocation) : std::u16string();
        FLocationTextOf = FLocation;
    }
    return krCastValue(value, operandType, TkrCastTarget{FDataType, FSize, FDecimalPlaces}, FLocationText);
}

// Accepts a target of the same family as the expected type: text and blobs, dates and times, or
// numbers. A CAST to a number type therefore fits wherever another number type is expected, but
// not where a date is. The last test admits types outside the three families when they are
// identical. The operand plays no part.
void TkrSqlsfCast::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    const bool accepted = (IsCharacterOrBlobType(aExpectedType) && IsCharacterOrBlobType(FDataType)) ||
                          (IsTemporalType(aExpectedType) && IsTemporalType(FDataType)) ||
                          (IsNumberType(aExpectedType) && IsNumberType(FDataType)) ||
                          aExpectedType == FDataType;
    if (!accepted) RaiseTypeMismatch(u"");
}

void TkrSqlsfCast::CheckIfStatic(TkrSqlContext* aContext) {
    // Without an operand the value is the constant NULL, which is static.
    senHasStaticValue = FExp ? FExp->HasStaticValue(aContext) : hsvYes;
}

void TkrSqlsfCast::Unbind() {
    if (FExp) FExp->Unbind();
    TypeKnown = false;
}

void TkrSqlsfCast::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfCast>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfCast&>(aSource);
    Clear();
    FExp = CloneOpt(source.FExp, this);
    FCompareFlags = CloneOpt(source.FCompareFlags, this);
    FDataType = source.FDataType;
    FDecimalPlaces = source.FDecimalPlaces;
    FSize = source.FSize;
    // Tokens are copied as pointers: the clone refers to the same token as its source and does not
    // own it.
    FCharacterSet = source.FCharacterSet;
    FCharacterSetStr = source.FCharacterSetStr;
    FCodepage = source.FCodepage;
    FCollationName = source.FCollationName;
    FCollationNameStr = source.FCollationNameStr;
    FLocale = source.FLocale;
    SetLocation(source.FLocation);
    TypeKnown = false;
}

bool TkrSqlsfCast::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlsfCast>()) return false;
    const auto& other = static_cast<const TkrSqlsfCast&>(aNode);
    // Names are compared through the accessors, so one held as a token equals the same name held
    // as text. The location is left out: the same CAST at two places in a statement is equal.
    return NodesIdentical(FExp.get(), other.FExp.get()) && FDataType == other.FDataType &&
           FDecimalPlaces == other.FDecimalPlaces && FSize == other.FSize &&
           SameName(CharacterSetStr(), other.CharacterSetStr()) &&
           SameName(CollationNameStr(), other.CollationNameStr()) && FCodepage == other.FCodepage &&
           FLocale == other.FLocale && NodesIdentical(FCompareFlags.get(), other.FCompareFlags.get());
}

void TkrSqlsfCast::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    const int32_t first = aStream.ReadInt();
    int32_t version = 0;
    // Two layouts are read. The versioned one starts with the marker, a version number and then
    // the type; in the other the first number is the type itself, and version stays 0, so the
    // fields after the size are not expected.
    if (first == kVersionedCast) {
        version = aStream.ReadInt();
        FDataType = StoredFieldType(aStream.ReadInt());
    } else {
        FDataType = StoredFieldType(first);
    }
    FDecimalPlaces = aStream.ReadInt();
    // The operand is kept as a general node until its class has been checked; if the check throws,
    // this pointer still owns it and frees it.
    std::unique_ptr<TkrSqlNode> operand = aStream.ReadNodeOpt(this);
    if (operand && !operand->Is<TkrSqlSimpleExpression>())
        throw EkrInternalSQLException(u"Invalid class typecast");
    FExp.reset(static_cast<TkrSqlSimpleExpression*>(operand.release()));
    FSize = aStream.ReadInt();
    // Clear leaves these two alone and the layout without a version does not carry them, so values
    // from earlier use must be reset here.
    FCodepage = 0;
    FLocale = 0;
    if (version > 0) {
        FCharacterSetStr = aStream.ReadWString();
        FCodepage = aStream.ReadInt();
        FCollationNameStr = aStream.ReadWString();
        FLocale = aStream.ReadInt();
        if (aStream.ReadBool()) {
            FCompareFlags = std::make_unique<TkrSqlCompareFlags>(this);
            FCompareFlags->LoadFromStream(aStream);
        }
    }
    // A loaded node has no statement tokens behind it, so its location is empty.
    SetLocation(nullptr);
    TypeKnown = false;
}

void TkrSqlsfCast::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // Saving always uses the versioned layout, so a CAST loaded from the other one changes layout
    // when it is stored again. A new field needs a higher version here and a matching test in
    // LoadFromStream, or modules already stored would be read past their end.
    aStream.WriteInt(kVersionedCast);
    aStream.WriteInt(1);
    aStream.WriteInt(FDataType);
    aStream.WriteInt(FDecimalPlaces);
    aStream.WriteNodeOpt(FExp.get());
    aStream.WriteInt(FSize);
    aStream.WriteWString(CharacterSetStr());
    aStream.WriteInt(FCodepage);
    aStream.WriteWString(CollationNameStr());
    aStream.WriteInt(FLocale);
    aStream.WriteBool(FCompareFlags != nullptr);
    if (FCompareFlags) FCompareFlags->SaveToStream(aStream);
}

std::u16string TkrSqlsfCast::ToString() const {
    return u" CAST(" + (FExp ? FExp->ToString() : std::u16string(u"NULL")) + u" AS " +
           FieldTypeToSqlText(FDataType, FDecimalPlaces, FSize) + u" )";
}

void TkrSqlsfCast::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FExp) FExp->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr

namespace kr {

namespace {

// The value of an argument that must be present.
TkrSqlSimpleExpression& Present(const std::unique_ptr<TkrSqlSimpleExpression>& aArg) {
    // A missing operand is an error in building the tree and not an SQL NULL, so it is an
    // assertion failure.
    if (!aArg) krAssertionFailure(kUnit, __LINE__);
    return *aArg;
}

}  // namespace

// Text and blobs fit each other, and so do temporal types. Numbers mix only with aNumbers, and
// only integers and the four types named below: krtCurrency where krtDouble is expected passes
// with aNumbers and is refused without it. Any other number type must be identical to the expected
// one.
bool krFunctionTypeAccepted(TkrFieldType aExpected, TkrFieldType aType, bool aNumbers) noexcept {
    constexpr auto integerOrFloat = [](TkrFieldType t) {
        return IsIntegerType(t) || t == krtSingle || t == krtDouble || t == krtExtended || t == krtCurrency;
    };
    return (IsCharacterOrBlobType(aExpected) && IsCharacterOrBlobType(aType)) ||
           (IsTemporalType(aExpected) && IsTemporalType(aType)) ||
           (aNumbers && integerOrFloat(aExpected) && integerOrFloat(aType)) || aExpected == aType;
}

// --- TkrSqlsfCoalesce -----------------------------------------------------------------------------------

TkrSqlSimpleExpression* TkrSqlsfCoalesce::AddArg(std::unique_ptr<TkrSqlSimpleExpression> aArg) {
    // The list owns the argument and the caller gets a plain pointer to it. A further argument can
    // change the common type, so the type is worked out again.
    ArgList.push_back(std::move(aArg));
    TypeKnown = false;
    return ArgList.back().get();
}

// Type, size and decimals are derived together from the operands krTypedOperands picks, and set
// under one flag. GetType, GetSize and GetDecimals may thus be called in any order, and the first
// of them does the work.
void TkrSqlsfCoalesce::CheckType(TkrSqlContext* aContext) {
    std::vector<TkrSqlSimpleExpression*> args;
    for (const auto& arg : ArgList) args.push_back(arg.get());
    std::vector<TkrSqlTypeShape> shapes;
    for (TkrSqlSimpleExpression* arg : krTypedOperands(std::move(args)))
        shapes.push_back({arg->GetType(aContext), arg->GetSize(aContext), arg->GetDecimals(aContext)});
    const TkrSqlTypeShape shape = krCoalesceShape(shapes, fStrictTypes);
    FType = shape.Type;
    FSize = shape.Size;
    FDecimals = shape.Decimals;
    TypeKnown = true;
}

TkrFieldType TkrSqlsfCoalesce::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) CheckType(aContext);
    return FType;
}

int32_t TkrSqlsfCoalesce::GetSize(TkrSqlContext* aContext) {
    if (!TypeKnown) CheckType(aContext);
    return FSize;
}

int32_t TkrSqlsfCoalesce::GetDecimals(TkrSqlContext* aContext) {
    if (!TypeKnown) CheckType(aContext);
    return FDecimals;
}

const TkrLocaleDescriptor* TkrSqlsfCoalesce::GetLocaleDesc(TkrSqlContext* aContext) {
    const TkrLocaleDescriptor* result = nullptr;
    for (const auto& arg : ArgList) {
        // A literal NULL has no text to compare, so its locale must not cause a conflict.
        if (arg->IsNullLiteral()) continue;
        const TkrLocaleDescriptor* desc = arg->GetLocaleDesc(aContext);
        if (!CanCompareLocaleDescs(result, desc))
            throw EkrInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
        // The first descriptor found is kept and the later ones are checked against it. With
        // arguments giving none, A and B, the result becomes A at the second argument, B is
        // compared with A, and A is returned.
        if (result == nullptr) result = desc;
    }
    return result;
}

os::Variant TkrSqlsfCoalesce::GetValue(TkrSqlContext* aContext) {
    os::Variant value;
    GetValueInto(aContext, value);
    return value;
}

// Each argument in turn is read into aValue until one is not NULL.
void TkrSqlsfCoalesce::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    // Evaluation stops at the first value that is not NULL: in COALESCE(NULL, 5, x) the value is 5
    // and x is never read, so an error that x would raise does not occur.
    for (const auto& arg : ArgList) {
        arg->GetValueInto(aContext, aValue);
        if (!aValue.IsNull()) return;
    }
    // Needed for an empty list, where the loop has written nothing and aValue would still hold
    // what the caller left in it.
    aValue.SetNull();
}

namespace {

// COALESCE and NULLIF answer one of their arguments: a number meets any number the expression around
// expects (an Int32 NULLIF beside an Int64 product), other types as the CASE rule says.
bool ArgumentFunctionTypeAccepted(TkrFieldType aExpected, TkrFieldType aType) noexcept {
    return IsNumberType(aType) ? IsNumberType(aExpected) : krFunctionTypeAccepted(aExpected, aType, true);
}

}  // namespace

void TkrSqlsfCoalesce::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (!ArgumentFunctionTypeAccepted(aExpectedType, GetType(aContext))) RaiseTypeMismatch(u"");
}

// Counts as an aggregate only if every argument does. An empty list would pass the loop, so it is
// ruled out at the end.
bool TkrSqlsfCoalesce::IsAggregate(bool aStrict) const {
    for (const auto& arg : ArgList)
        if (!arg->IsAggregate(aStrict)) return false;
    return !ArgList.empty();
}

bool TkrSqlsfCoalesce::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    for (const auto& arg : ArgList)
        if (!arg->IsDeterministic(aContext, aWithinRow)) return false;
    return true;
}

bool TkrSqlsfCoalesce::RefersTo(std::u16string_view aTableName) const {
    for (const auto& arg : ArgList)
        if (arg->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlsfCoalesce::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    for (const auto& arg : ArgList)
        if (arg->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

bool TkrSqlsfCoalesce::RefersToContextVars(TkrSqlContext* aContext) {
    for (const auto& arg : ArgList)
        if (arg->RefersToContextVars(aContext)) return true;
    return false;
}

// Stops at the first argument that reports a change; the arguments after it are not visited in
// this call.
bool TkrSqlsfCoalesce::Simplify(TkrSqlContext* aContext) {
    for (const auto& arg : ArgList)
        if (arg->Simplify(aContext)) return true;
    return false;
}

void TkrSqlsfCoalesce::Unbind() {
    for (const auto& arg : ArgList) arg->Unbind();
    // The arguments' types may differ after the next binding, so the common type must not outlive
    // this one.
    TypeKnown = false;
}

void TkrSqlsfCoalesce::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfCoalesce>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfCoalesce&>(aSource);
    Clear();
    for (const auto& arg : source.ArgList) ArgList.push_back(CloneNodeAs(*arg, this));
    fStrictTypes = source.fStrictTypes;
    TypeKnown = false;
}

bool TkrSqlsfCoalesce::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlsfCoalesce>()) return false;
    const auto& other = static_cast<const TkrSqlsfCoalesce&>(aNode);
    if (ArgList.size() != other.ArgList.size()) return false;
    // Order counts: COALESCE(a, b) and COALESCE(b, a) give different values when both are set, so
    // arguments are compared by position.
    for (size_t i = 0; i < ArgList.size(); ++i)
        if (!ArgList[i]->Equals(*other.ArgList[i])) return false;
    return true;
}

void TkrSqlsfCoalesce::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    const int32_t count = aStream.ReadCount();
    for (int32_t i = 0; i < count; ++i) ArgList.push_back(aStream.ReadNodeAs<TkrSqlSimpleExpression>(this));
    // An empty list has no type to derive, so it is refused at loading and not at the first use.
    if (ArgList.empty()) throw EkrInternalSQLException(u"A stored COALESCE has no arguments");
    TypeKnown = false;
}

void TkrSqlsfCoalesce::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(ArgCount());
    for (const auto& arg : ArgList) aStream.WriteNode(*arg);
}

std::u16string TkrSqlsfCoalesce::ToString() const {
    std::u16string text = u" COALESCE(";
    for (size_t i = 0; i < ArgList.size(); ++i) {
        if (i > 0) text += u", ";
        text += ArgList[i]->ToString();
    }
    return text + u")";
}

void TkrSqlsfCoalesce::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (const auto& arg : ArgList) arg->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlsfNullIf -------------------------------------------------------------------------------------

TkrSqlSimpleExpression& TkrSqlsfNullIf::First() const { return Present(FArg1); }
TkrSqlSimpleExpression& TkrSqlsfNullIf::Second() const { return Present(FArg2); }

void TkrSqlsfNullIf::SetArgs(std::unique_ptr<TkrSqlSimpleExpression> aArg1,
                             std::unique_ptr<TkrSqlSimpleExpression> aArg2) {
    FArg1 = std::move(aArg1);
    FArg2 = std::move(aArg2);
    TypeKnown = false;
}

TkrSqlSimpleExpression& TkrSqlsfNullIf::Typed() const {
    return *krTypedOperands({&First(), &Second()}).front();
}

void TkrSqlsfNullIf::Clear() {
    FArg1.reset();
    FArg2.reset();
}

TkrFieldType TkrSqlsfNullIf::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) {
        // The result takes its type from the first operand krTypedOperands returns. If there is a
        // second, it is typed too, although its type is not used here, so that both are ready for
        // evaluation.
        const std::vector<TkrSqlSimpleExpression*> typed = krTypedOperands({&First(), &Second()});
        FType = typed.front()->GetType(aContext);
        if (typed.size() > 1) typed.back()->GetType(aContext);
        TypeKnown = true;
    }
    return FType;
}

os::Variant TkrSqlsfNullIf::GetValue(TkrSqlContext* aContext) {
    os::Variant value;
    GetValueInto(aContext, value);
    return value;
}

void TkrSqlsfNullIf::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    HasStaticValue(aContext);
    // Both operands are evaluated, even when the first is NULL. The first value goes straight into
    // aValue and is cleared if the two are equal: NULLIF(5, 5) gives NULL and NULLIF(5, 7) leaves
    // 5.
    First().GetValueInto(aContext, aValue);
    if (krSqlValuesEqual(aValue, Second().GetValue(aContext))) aValue.SetNull();
}

void TkrSqlsfNullIf::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (!ArgumentFunctionTypeAccepted(aExpectedType, GetType(aContext))) RaiseTypeMismatch(u"");
}

void TkrSqlsfNullIf::CheckIfStatic(TkrSqlContext* aContext) {
    TkrSqlExprNode* parts[] = {&Second(), &First()};
    // The lambda hands out the second operand, then the first, then null to end the sequence. It
    // captures next and parts by reference, so it must not be kept beyond this call.
    size_t next = 0;
    senHasStaticValue =
        WeakestLevel(aContext, [&]() -> TkrSqlExprNode* { return next < 2 ? parts[next++] : nullptr; });
}

bool TkrSqlsfNullIf::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    return First().IsDeterministic(aContext, aWithinRow) && Second().IsDeterministic(aContext, aWithinRow);
}

bool TkrSqlsfNullIf::RefersTo(std::u16string_view aTableName) const {
    return First().RefersTo(aTableName) || Second().RefersTo(aTableName);
}

bool TkrSqlsfNullIf::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return First().RefersTo(aTableName, aColumnName) || Second().RefersTo(aTableName, aColumnName);
}

bool TkrSqlsfNullIf::RefersToContextVars(TkrSqlContext* aContext) {
    return First().RefersToContextVars(aContext) || Second().RefersToContextVars(aContext);
}

bool TkrSqlsfNullIf::Simplify(TkrSqlContext* aContext) {
    return First().Simplify(aContext) || Second().Simplify(aContext);
}

void TkrSqlsfNullIf::Unbind() {
    First().Unbind();
    Second().Unbind();
    TypeKnown = false;
}

void TkrSqlsfNullIf::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfNullIf>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfNullIf&>(aSource);
    Clear();
    SetArgs(CloneOpt(source.FArg1, this), CloneOpt(source.FArg2, this));
}

bool TkrSqlsfNullIf::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlsfNullIf>()) return false;
    const auto& other = static_cast<const TkrSqlsfNullIf&>(aNode);
    return NodesIdentical(FArg1.get(), other.FArg1.get()) && NodesIdentical(FArg2.get(), other.FArg2.get());
}

void TkrSqlsfNullIf::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    // The first operand is read in a statement of its own because C++ does not fix the order in
    // which function arguments are evaluated. With both reads inside the SetArgs call the operands
    // could come back swapped.
    auto first = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    SetArgs(std::move(first), aStream.ReadNodeAs<TkrSqlSimpleExpression>(this));
}

void TkrSqlsfNullIf::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(First());
    aStream.WriteNode(Second());
}

std::u16string TkrSqlsfNullIf::ToString() const {
    return u" NULLIF(" + First().ToString() + u" , " + Second().ToString() + u")";
}

// The node is reported before its operands, the first before the second. Both must be present,
// whereas a CAST or EXTRACT without operand can be traversed.
void TkrSqlsfNullIf::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    First().Traverse(aCallback, aUserData, aIncludeNested);
    Second().Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr

namespace kr {

// --- TkrSqlsfExtract ------------------------------------------------------------------------------------

TkrSqlSimpleExpression& TkrSqlsfExtract::Arg() const {
    if (!FArg1) krAssertionFailure(kUnit, __LINE__);
    return *FArg1;
}

TkrFieldType TkrSqlsfExtract::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) {
        // The operand is checked against a date and time here, as part of typing, so the check
        // runs once per binding and not per row. TypeKnown is set only afterwards: if the check
        // throws, the next call repeats it.
        Arg().MatchType(aContext, krtDateTime);
        FType = FXDef == edSecond ? krtDouble : krtInt32;
        TypeKnown = true;
    }
    return FType;
}

os::Variant TkrSqlsfExtract::GetValue(TkrSqlContext* aContext) {
    // Called for its check of the operand, which must come before the value is taken apart.
    GetType(aContext);
    return krSqlExtract(FXDef, Arg().GetValue(aContext));
}

void TkrSqlsfExtract::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = Arg().HasStaticValue(aContext);
}

void TkrSqlsfExtract::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfExtract>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfExtract&>(aSource);
    FArg1 = CloneOpt(source.FArg1, this);
    FXDef = source.FXDef;
    TypeKnown = false;
}

bool TkrSqlsfExtract::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlsfExtract>()) return false;
    const auto& other = static_cast<const TkrSqlsfExtract&>(aNode);
    return FXDef == other.FXDef && NodesIdentical(FArg1.get(), other.FArg1.get());
}

void TkrSqlsfExtract::LoadFromStream(TkrSqlPSMReader& aStream) {
    FArg1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    const int32_t field = aStream.ReadInt();
    // The number comes from storage and later indexes kFields in ToString, so it is checked before
    // it becomes an enum value. The limits must follow the enum if fields are added at its end.
    if (field < edUnspec || field > edISODOY)
        throw EkrInternalSQLException(u"A stored EXTRACT has an unknown field");
    FXDef = static_cast<TkrSqlExtractDef>(field);
    TypeKnown = false;
}

void TkrSqlsfExtract::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(Arg());
    // The field is stored as its enum number, so renumbering TkrSqlExtractDef would change the
    // meaning of stored expressions.
    aStream.WriteInt(FXDef);
}

std::u16string TkrSqlsfExtract::ToString() const {
    // Indexed by the field's enum value, so the names must stand in the order of TkrSqlExtractDef,
    // and a new field needs its name here.
    static constexpr std::u16string_view kFields[] = {
        u"Unspec",  u"YEAR",           u"QUARTER",       u"MONTH",        u"DAY",     u"HOUR",
        u"MINUTE",  u"SECOND",         u"DAYOFYEAR",     u"ISODAYOFWEEK", u"ISOWEEK", u"ISOMONTH",
        u"ISOYEAR", u"ISOWEEKOFMONTH", u"ISODAYOFMONTH", u"ISODAYOFYEAR"};
    return u" EXTRACT(" + std::u16string(kFields[FXDef]) + u" FROM " + Arg().ToString() + u")";
}

void TkrSqlsfExtract::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FArg1) FArg1->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
