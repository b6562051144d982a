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

// --- TkrSqlFacColumn ------------------------------------------------------------------------------------

void TkrSqlFacColumn::Resolve(TkrSqlContext* aContext) {
    if (fIndex >= 0) return;
    const std::u16string name = FieldNameStr();
    if (aContext != nullptr && aContext->ExternalColumnResolver()) {
        fIndex = aContext->ExternalColumnResolver()(name, fType, fSize, fDecimals, fLocale);
        if (fIndex >= 0 && !aContext->ExternalColumnGetter()) fIndex = -1;
    }
    if (fIndex >= 0) return;
    if (!TableNameStr().empty()) RaiseUnknownQualifiedColumn(TableNameStr(), name);
    RaiseUnknownColumn(name);
}

void TkrSqlFacColumn::CheckType(TkrSqlContext* aContext) {
    Resolve(aContext);
    SetCheckedType(fType);
}

const TkrLocaleDescriptor* TkrSqlFacColumn::GetLocaleDesc(TkrSqlContext* aContext) {
    Resolve(aContext);
    return fLocale;
}

int32_t TkrSqlFacColumn::GetSize(TkrSqlContext* aContext) {
    Resolve(aContext);
    return fSize;
}

int32_t TkrSqlFacColumn::GetDecimals(TkrSqlContext* aContext) {
    Resolve(aContext);
    return fDecimals;
}

std::u16string TkrSqlFacColumn::GetTitle(bool aQualified) const {
    return aQualified && !TableNameStr().empty() ? TableNameStr() + u"." + FieldNameStr() : FieldNameStr();
}

os::Variant TkrSqlFacColumn::GetValue(TkrSqlContext* aContext) {
    Resolve(aContext);
    return ApplyUnaryMinus(aContext->ExternalColumnGetter()(fIndex));
}

bool TkrSqlFacColumn::IsColumn(std::u16string& aTableName, std::u16string& aColumnName) const {
    aTableName = TableNameStr();
    aColumnName = FieldNameStr();
    return true;
}

bool TkrSqlFacColumn::AlterTableRef(std::u16string_view aNewTableName, std::u16string_view aNewColumnName) {
    FTableName.Set(aNewTableName);
    FFieldName.Set(aNewColumnName);
    Unbind();
    return true;
}

bool TkrSqlFacColumn::RefersTo(std::u16string_view aTableName) const {
    return krSameTextAscii(TableNameStr(), aTableName);
}

bool TkrSqlFacColumn::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return krSameTextAscii(TableNameStr(), aTableName) && krSameTextAscii(FieldNameStr(), aColumnName);
}

void TkrSqlFacColumn::Unbind() {
    TkrSqlFac::Unbind();
    fIndex = -1;
}

void TkrSqlFacColumn::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacColumn>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacColumn&>(aSource);
    AssignFactorBase(source);
    FDatabaseName = source.FDatabaseName;
    FTableName = source.FTableName;
    FFieldName = source.FFieldName;
    Unbind();
}

bool TkrSqlFacColumn::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacColumn>()) return false;
    const auto& other = static_cast<const TkrSqlFacColumn&>(aNode);
    return SameFactorBase(other) && krSameTextAscii(other.DatabaseNameStr(), DatabaseNameStr()) &&
           krSameTextAscii(other.TableNameStr(), TableNameStr()) && krSameTextAscii(other.FieldNameStr(), FieldNameStr());
}

void TkrSqlFacColumn::LoadFromStream(TkrSqlPSMReader&) {
    throw EkrInternalSQLException(u"Column references cannot be stored");
}

void TkrSqlFacColumn::SaveToStream(TkrSqlPSMWriter&) const {
    throw EkrInternalSQLException(u"Column references cannot be stored");
}

std::u16string TkrSqlFacColumn::ToString() const {
    std::u16string text = TkrSqlFac::ToString();
    if (!DatabaseNameStr().empty()) text += DatabaseNameStr() + u".";
    if (!TableNameStr().empty()) text += TableNameStr() + u".";
    return text + FieldNameStr();
}

void TkrSqlFacColumn::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

}  // namespace kr
