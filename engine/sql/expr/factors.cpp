/*
 * Implements the two factor kinds that wrap a literal and a column reference. Each owns one child
 * and forwards types, sizes, locales and values to it, adding the factor's own unary minus on top.
 * Child and Reference assert that the child is there and serve the operations that cannot work
 * without it, while text, comparison and most of the yes/no questions accept an empty factor.
 * Assign clones the child under the new factor, and the stream methods put the base fields before
 * the child.
 */
#include "engine/sql/expr/factors.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/intervals.h"
#include "engine/sql/proxy/sql_field_proxy_read.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_columns.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlCondExp";
}

// For callers that need the literal. Those that accept an empty factor, such as ToString, Equals
// and IsNullLiteral, look at FLiteral themselves.
TkrSqlLiteral& TkrSqlFacLit::Child() const {
    if (FLiteral == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *FLiteral;
}

void TkrSqlFacLit::CheckIfStatic(TkrSqlContext*) {
    // An interval literal is the one literal rated hsvNo. WeakestLevel answers hsvNo as soon as it
    // meets such a part, so a node rated through it is not static either when it holds an
    // interval. A factor without a literal counts as hsvYes.
    senHasStaticValue = FLiteral != nullptr && FLiteral->Is<TkrSqlIntervalLiteral>() ? hsvNo : hsvYes;
}

// The child is asked before SetCheckedType runs, so if it raises, TypeKnown stays false and the
// next GetType asks again.
void TkrSqlFacLit::CheckType(TkrSqlContext* aContext) { SetCheckedType(Child().GetType(aContext)); }

os::DateTime TkrSqlFacLit::AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget) {
    return Child().AddIntervalTo(aContext, aTarget);
}

os::DateTime TkrSqlFacLit::SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget) {
    return Child().SubtractIntervalFrom(aContext, aTarget);
}

void TkrSqlFacLit::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    Child().MatchType(aContext, aExpectedType);
}

int32_t TkrSqlFacLit::GetDecimals(TkrSqlContext* aContext) { return Child().GetDecimals(aContext); }
int32_t TkrSqlFacLit::GetSize(TkrSqlContext* aContext) { return Child().GetSize(aContext); }

const TkrLocaleDescriptor* TkrSqlFacLit::GetLocaleDesc(TkrSqlContext* aContext) {
    return Child().GetLocaleDesc(aContext);
}

os::Variant TkrSqlFacLit::GetValue(TkrSqlContext* aContext) {
    // Called for its side effect: the first evaluation works out the static level. The answer is
    // not needed here.
    HasStaticValue(aContext);
    if (!FUnaryMinus) return Child().GetValue(aContext);
    return ApplyUnaryMinus(Child().GetValue(aContext));
}

void TkrSqlFacLit::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    HasStaticValue(aContext);
    // The literal writes into the caller's variant and the minus is then applied in place. A NULL
    // or empty value is left as it is.
    Child().GetValueInto(aContext, aValue);
    ApplyUnaryMinusTo(aValue);
}

// The unary minus is not looked at: a negated NULL is still NULL.
bool TkrSqlFacLit::IsNullLiteral() const { return FLiteral != nullptr && FLiteral->Is<TkrSqlNullLiteral>(); }

void TkrSqlFacLit::Assign(const TkrSqlNode& aSource) {
    // Checked before Clear, so a source of another class does not cost this factor its present
    // literal.
    if (!aSource.Is<TkrSqlFacLit>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacLit&>(aSource);
    Clear();
    AssignFactorBase(source);
    if (source.FLiteral != nullptr) {
        std::unique_ptr<TkrSqlNode> child = source.FLiteral->Clone(this);
        // Clone answers a plain node pointer. The class is checked while child still owns the
        // node, and only then does ownership pass to FLiteral through the cast.
        if (!child->Is<TkrSqlLiteral>()) krAssertionFailure(kUnit, __LINE__);
        FLiteral.reset(static_cast<TkrSqlLiteral*>(child.release()));
    }
}

bool TkrSqlFacLit::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacLit>()) return false;
    const auto& other = static_cast<const TkrSqlFacLit&>(aNode);
    // The joining operator and the minus count too, so the same literal after a multiplication and
    // after a division is not equal.
    return SameFactorBase(other) && NodesIdentical(FLiteral.get(), other.FLiteral.get());
}

void TkrSqlFacLit::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Must read in the order SaveToStream writes: operator and minus from the base, then the
    // literal, which gets this factor as its parent.
    TkrSqlFac::LoadFromStream(aStream);
    FLiteral = aStream.ReadNodeAs<TkrSqlLiteral>(this);
}

void TkrSqlFacLit::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    // Writing goes through Child, so a factor without a literal cannot be stored, although
    // ToString still gives a text for it.
    aStream.WriteNode(Child());
}

std::u16string TkrSqlFacLit::ToString() const {
    // A literal with the text 5 under a unary minus gives " - 5". The operator that joins the
    // factor to the previous one is not part of the text.
    return TkrSqlFac::ToString() + (FLiteral != nullptr ? FLiteral->ToString() : std::u16string());
}

void TkrSqlFacLit::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The factor is reported before its child, so a callback sees parents first.
    aCallback(*this, aUserData);
    Child().Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlFacColumn ------------------------------------------------------------------------------------

TkrSqlFieldRef& TkrSqlFacColumn::Reference() const {
    if (FFieldRef == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *FFieldRef;
}

void TkrSqlFacColumn::CheckType(TkrSqlContext* aContext) { SetCheckedType(Reference().GetType(aContext)); }

const TkrLocaleDescriptor* TkrSqlFacColumn::GetLocaleDesc(TkrSqlContext* aContext) {
    return Reference().GetLocaleDesc(aContext);
}

void TkrSqlFacColumn::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    Reference().MatchType(aContext, aExpectedType);
}

bool TkrSqlFacColumn::IsUpperExpr(TkrSqlSimpleExpression*& aArgument) {
    // Cleared first, so the caller finds nullptr whenever the answer is false. A factor with a
    // unary minus is refused because its value is no longer just the function's result. The order
    // of the tests below matters: argument is looked at only after the reference has answered true
    // and supplied it.
    aArgument = nullptr;
    TkrSqlNode* argument = nullptr;
    if (FUnaryMinus || !Reference().IsUpperExpr(argument) || !argument->Is<TkrSqlSimpleExpression>())
        return false;
    aArgument = static_cast<TkrSqlSimpleExpression*>(argument);
    return true;
}

int32_t TkrSqlFacColumn::GetSize(TkrSqlContext* aContext) { return Reference().GetSize(aContext); }
int32_t TkrSqlFacColumn::GetDecimals(TkrSqlContext* aContext) { return Reference().GetDecimals(aContext); }

std::u16string TkrSqlFacColumn::GetTitle(bool aQualified) const {
    return Reference().GetTitle(aQualified, false);
}

// Through the read into a value, which takes a bound column's number in place.
os::Variant TkrSqlFacColumn::GetValue(TkrSqlContext* aContext) {
    os::Variant value;
    GetValueInto(aContext, value);
    return value;
}

void TkrSqlFacColumn::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    // A bound column is read here, without the reference's call.
    if (TkrSqlFieldProxy* field = FFieldRef != nullptr ? FFieldRef->DirectField() : nullptr)
        field->ReadInto(aValue, aContext);
    else
        Reference().GetValueInto(aContext, aValue);
    // Both ways of reading meet here, so the minus is applied exactly once, whichever was taken.
    ApplyUnaryMinusTo(aValue);
}

// The minus can be ignored, since negation leaves a NULL value as it is.
bool TkrSqlFacColumn::IsNull(TkrSqlContext* aContext) { return Reference().IsNull(aContext); }

bool TkrSqlFacColumn::IsColumn(std::u16string_view& aTableName, std::u16string_view& aColumnName) const {
    // A function reference or a negated column is not a plain column. The two views are then left
    // untouched, so the caller must not read them after false.
    if (FFieldRef == nullptr || FFieldRef->FunctionRef() != nullptr || FUnaryMinus) return false;
    aTableName = FFieldRef->TableNameView();
    aColumnName = FFieldRef->FieldNameView();
    return true;
}

// Replaces both the qualifier and the name without comparing the old ones; choosing which factors
// to change is up to the caller. Unlike in IsColumn, a unary minus does not matter, because the
// column under it is renamed just the same.
bool TkrSqlFacColumn::AlterTableRef(std::u16string_view aNewTableName, std::u16string_view aNewColumnName) {
    if (FFieldRef == nullptr || FFieldRef->FunctionRef() != nullptr) return false;
    FFieldRef->SetTableNameStr(aNewTableName);
    FFieldRef->SetFieldNameStr(aNewColumnName);
    return true;
}

bool TkrSqlFacColumn::IsField(TkrSqlContext* aContext, TkrSqlFieldProxy*& aField) {
    aField = nullptr;
    if (FFieldRef == nullptr || FUnaryMinus) return false;
    FFieldRef->GetType(aContext);  // resolves what the name means
    // Asked only after GetType has resolved the name, so that it sees what the name turned out to
    // mean.
    if (FFieldRef->FunctionRef() != nullptr) return false;
    aField = FFieldRef->GetField(aContext, true);
    return aField != nullptr;
}

bool TkrSqlFacColumn::IsLocalVariable(TkrSqlContext* aContext, std::u16string& aName) {
    return FFieldRef != nullptr && FFieldRef->IsLocalVariable(aContext, aName);
}

bool TkrSqlFacColumn::ContainsOuterReference(TkrSqlContext* aContext) {
    return FFieldRef != nullptr && FFieldRef->IsOuterReference(aContext);
}

bool TkrSqlFacColumn::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    // With no reference there is nothing that could vary.
    if (FFieldRef == nullptr) return true;
    if (!FFieldRef->IsDeterministic(aContext, aWithinRow)) return false;
    // The reference's own answer is not enough: a deterministic function over a varying argument
    // still varies. Each argument that is a simple expression is asked with the same aWithinRow,
    // and the first one that is not deterministic decides. Arguments of other classes are passed
    // over.
    for (int32_t i = 0; i < FFieldRef->ArgCount(); ++i) {
        TkrSqlNode* argument = FFieldRef->GetArg(i);
        if (argument->Is<TkrSqlSimpleExpression>() &&
            !static_cast<TkrSqlSimpleExpression*>(argument)->IsDeterministic(aContext, aWithinRow))
            return false;
    }
    return true;
}

bool TkrSqlFacColumn::RefersTo(std::u16string_view aTableName) const {
    return FFieldRef != nullptr && FFieldRef->RefersTo(aTableName);
}

bool TkrSqlFacColumn::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return FFieldRef != nullptr && FFieldRef->RefersTo2(aTableName, aColumnName);
}

bool TkrSqlFacColumn::RefersToContextVars(TkrSqlContext* aContext) {
    return FFieldRef != nullptr && FFieldRef->RefersToContextVar(aContext);
}

bool TkrSqlFacColumn::AllColumnReferencesQualified(std::u16string_view aAliasName) const {
    // Only passed along because the reference's call takes such a list; its content is dropped. An
    // empty factor answers true, as it has no unqualified reference, whereas RefersTo answers
    // false for it.
    std::vector<std::u16string> qualified;
    return FFieldRef == nullptr || FFieldRef->AllColumnReferencesQualified(aAliasName, qualified);
}

// Both levels have to forget. The base clears TypeKnown so that CheckType runs again, and the
// reference drops its own binding so that the rerun does not get the old answer from it.
void TkrSqlFacColumn::Unbind() {
    TkrSqlFac::Unbind();
    if (FFieldRef != nullptr) FFieldRef->Unbind();
}

void TkrSqlFacColumn::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacColumn>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacColumn&>(aSource);
    Clear();
    AssignFactorBase(source);
    if (source.FFieldRef != nullptr) {
        std::unique_ptr<TkrSqlNode> child = source.FFieldRef->Clone(this);
        if (!child->Is<TkrSqlFieldRef>()) krAssertionFailure(kUnit, __LINE__);
        FFieldRef.reset(static_cast<TkrSqlFieldRef*>(child.release()));
    }
    // A type worked out for the earlier reference says nothing about the cloned one, so the next
    // GetType works it out afresh.
    TypeKnown = false;
}

bool TkrSqlFacColumn::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacColumn>()) return false;
    const auto& other = static_cast<const TkrSqlFacColumn&>(aNode);
    return SameFactorBase(other) && NodesIdentical(FFieldRef.get(), other.FFieldRef.get());
}

void TkrSqlFacColumn::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Same order as in SaveToStream: operator and minus first, then the reference with this factor
    // as its parent.
    TkrSqlFac::LoadFromStream(aStream);
    FFieldRef = aStream.ReadNodeAs<TkrSqlFieldRef>(this);
}

void TkrSqlFacColumn::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(Reference());
}

std::u16string TkrSqlFacColumn::ToString() const {
    return TkrSqlFac::ToString() + (FFieldRef != nullptr ? FFieldRef->ToString() : std::u16string());
}

void TkrSqlFacColumn::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    // Whether nested parts are visited is left to the reference, which gets aIncludeNested
    // unchanged.
    Reference().Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
