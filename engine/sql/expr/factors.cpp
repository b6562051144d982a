#include "engine/sql/expr/factors.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/intervals.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlCondExp";
}

TkrSqlLiteral& TkrSqlFacLit::Child() const {
    if (FLiteral == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *FLiteral;
}

void TkrSqlFacLit::CheckIfStatic(TkrSqlContext*) {
    senHasStaticValue = FLiteral != nullptr && FLiteral->Is<TkrSqlIntervalLiteral>() ? hsvNo : hsvYes;
}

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
    os::Variant value;
    if (IsValueCached(aContext, value)) return value;
    value = ApplyUnaryMinus(Child().GetValue(aContext));
    SetCachedValue(aContext, value);
    return value;
}

bool TkrSqlFacLit::IsNullLiteral() const { return FLiteral != nullptr && FLiteral->Is<TkrSqlNullLiteral>(); }

void TkrSqlFacLit::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacLit>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacLit&>(aSource);
    Clear();
    AssignFactorBase(source);
    if (source.FLiteral != nullptr) {
        std::unique_ptr<TkrSqlNode> child = source.FLiteral->Clone(this);
        if (!child->Is<TkrSqlLiteral>()) krAssertionFailure(kUnit, __LINE__);
        FLiteral.reset(static_cast<TkrSqlLiteral*>(child.release()));
    }
}

bool TkrSqlFacLit::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacLit>()) return false;
    const auto& other = static_cast<const TkrSqlFacLit&>(aNode);
    return SameFactorBase(other) && NodesIdentical(FLiteral.get(), other.FLiteral.get());
}

void TkrSqlFacLit::LoadFromStream(TkrSqlPSMReader& aStream) {
    TkrSqlFac::LoadFromStream(aStream);
    FLiteral = aStream.ReadNodeAs<TkrSqlLiteral>(this);
}

void TkrSqlFacLit::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(Child());
}

std::u16string TkrSqlFacLit::ToString() const {
    return TkrSqlFac::ToString() + (FLiteral != nullptr ? FLiteral->ToString() : std::u16string());
}

void TkrSqlFacLit::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    Child().Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
