#include "engine/sql/expr/aggregates.h"

#include <typeinfo>
#include <utility>

#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"aggregates";

// Types whose values a DISTINCT set cannot hold.
bool DistinctUnsupported(TkrFieldType aType) noexcept {
    switch (aType) {
        case krtInterval:
        case krtBlob:
        case krtBlobMemo:
        case krtBlobGraphic:
        case krtByteArray:
        case krtRecRev:
        case krtBlobWideMemo:
            return true;
        default:
            return !krIsValidFieldType(aType);
    }
}

std::u16string Trimmed(std::u16string aText) {
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return std::u16string();
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

// The stored length of the number types whose bytes an accumulator takes directly, 0 for the others. The
// variant a column of such a type gives is Int32 (up to 32-bit integers), Int64 or Double: Word32 and
// AutoInc, which give a Double above 2^31, are not among them.
int32_t DirectLength(TkrFieldType aType) noexcept {
    static constexpr std::pair<TkrFieldType, int32_t> kLengths[] = {
        {krtByte, 1},  {krtInt8, 1},   {krtWord16, 2}, {krtInt16, 2},
        {krtInt32, 4}, {krtSingle, 4}, {krtInt64, 8},  {krtDouble, 8}};
    for (const auto& [type, length] : kLengths)
        if (type == aType) return length;
    return 0;
}

}  // namespace

TkrSqlFieldProxy* krDirectSourceField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    TkrSqlFac* factor = aExpression.SingleFactor();
    TkrSqlFieldProxy* field = nullptr;
    if (factor == nullptr || factor->UnaryMinus() || !factor->IsField(aContext, field) || field == nullptr)
        return nullptr;
    if (aExpression.HasStaticValue(aContext) != hsvNo ||
        aExpression.Term(0)->HasStaticValue(aContext) != hsvNo)
        return nullptr;
    if (typeid(*field) != typeid(TkrSqlFieldProxy) || field->IsBlob()) return nullptr;
    const int32_t length = DirectLength(field->GetType());
    return length != 0 && length == field->FieldBufferLength() ? field : nullptr;
}

// --- TkrSqlAggregate ------------------------------------------------------------------------------------

TkrSqlAggregate::~TkrSqlAggregate() = default;

std::u16string TkrSqlAggregate::GetTitle(bool aQualified) const {
    std::u16string title = krAggFunctionName(FAgFunction);
    title += u"(";
    if (FDistinct) title += u"DISTINCT ";
    if (FSimpleExpression) title += FSimpleExpression->GetTitle(aQualified);
    return title + u")";
}

TkrFieldType TkrSqlAggregate::GetType(TkrSqlContext* aContext) {
    const TkrFieldType argType = FSimpleExpression ? FSimpleExpression->GetType(aContext) : krtDouble;
    return krAggResultType(FAgFunction, FSimpleExpression != nullptr, argType);
}

int32_t TkrSqlAggregate::GetSize(TkrSqlContext* aContext) {
    if (FAgFunction == agList) return 4096;
    if (!FSimpleExpression) return 0;
    if (FAgFunction == agSum && GetType(aContext) == krtBCD) return 20 - GetDecimals(aContext);
    return FSimpleExpression->GetSize(aContext);
}

int32_t TkrSqlAggregate::GetDecimals(TkrSqlContext* aContext) {
    if (FAgFunction == agCount) return 0;
    return FSimpleExpression ? FSimpleExpression->GetDecimals(aContext) : 2;
}

const TkrLocaleDescriptor* TkrSqlAggregate::GetLocaleDesc(TkrSqlContext* aContext) {
    return FSimpleExpression ? FSimpleExpression->GetLocaleDesc(aContext) : nullptr;
}

void TkrSqlAggregate::CheckExpectedType(TkrSqlContext* aContext, TkrFieldType aKind) {
    if (IsNumberType(aKind)) return;
    const TkrFieldType type = GetType(aContext);
    if (type != aKind && !(IsTemporalType(type) && IsTemporalType(aKind))) RaiseTypeMismatch(u"");
}

void TkrSqlAggregate::CreateCounter(TkrSqlSimpleExpression* aSourceExpression, TkrSqlContext* aContext) {
    DeleteCounter();
    const TkrFieldType type = aSourceExpression ? aSourceExpression->GetType(aContext) : krtInt64;
    if (FDistinct && aSourceExpression && DistinctUnsupported(type)) {
        const std::u16string_view name = krIsValidFieldType(type) ? krFieldTypeSqlNames[type].Primary : u"";
        RaiseStatementError(u"The expression \"" + Trimmed(aSourceExpression->ToString()) +
                            u"\" has a data type (" + std::u16string(name) +
                            u"), which is not supported in DISTINCT operations");
    }
    FCounter = krCreateAggCounter(FAgFunction, FDistinct, type == krtFmtBCD);
    FSourceExpression = aSourceExpression;
    if (FDistinct && aSourceExpression && FAgFunction != agMin && FAgFunction != agMax)
        ValueList = std::make_unique<TkrSqlUniqueVariantList>(aSourceExpression->GetLocaleDesc(aContext));
    if (!FDistinct && aSourceExpression && FAgFunction <= agAvg) {
        FDirectField = krDirectSourceField(*aSourceExpression, aContext);
        if (FDirectField != nullptr) FDirectType = FDirectField->GetType();
    }
}

void TkrSqlAggregate::DeleteCounter() {
    FCounter.reset();
    ValueList.reset();
    FSourceExpression = nullptr;
    FDirectField = nullptr;
}

bool TkrSqlAggregate::UpdateDirect() {
    if (FDirectField->IsNull()) return true;
    if (FAgFunction == agCount) {
        FCounter->Increment();
        return true;
    }
    const uint8_t* data = FDirectField->GetFieldBuffer();
    switch (FDirectType) {
        case krtByte:
            return FCounter->AddInteger(data[0], false);
        case krtInt8:
            return FCounter->AddInteger(static_cast<int8_t>(data[0]), false);
        case krtWord16:
            return FCounter->AddInteger(krLoadLE<uint16_t>(data), false);
        case krtInt16:
            return FCounter->AddInteger(krLoadLE<int16_t>(data), false);
        case krtInt32:
            return FCounter->AddInteger(krLoadLE<int32_t>(data), false);
        case krtInt64:
            return FCounter->AddInteger(krLoadLE<int64_t>(data), true);
        case krtSingle:
            return FCounter->AddDouble(krLoadLE<float>(data));
        case krtDouble:
            return FCounter->AddDouble(krLoadLE<double>(data));
        default:
            return false;
    }
}

void TkrSqlAggregate::ResetCounters() {
    if (FCounter) FCounter->Reset();
    if (ValueList) ValueList->Clear();
}

void TkrSqlAggregate::Update(TkrSqlContext* aContext) {
    if (!FCounter) krAssertionFailure(kUnit, __LINE__);
    if (!FSourceExpression) {
        if (FAgFunction == agCount) FCounter->Increment();
        return;
    }
    if (FDirectField != nullptr && UpdateDirect()) return;
    const os::Variant value = FSourceExpression->GetValue(aContext);
    if (value.IsNull()) return;
    if (ValueList && !ValueList->AddValue(value)) return;
    if (FAgFunction == agCount)
        FCounter->Increment();
    else
        FCounter->Add(value);
}

os::Variant TkrSqlAggregate::GetAggregateValue(TkrSqlContext* aContext) {
    if (!FCounter) return os::Variant(int32_t{0});
    const TkrFieldType type = GetType(aContext);
    // The average of no values is unknown, whatever the type: NULL, never 0.
    return krAggregateValue(FAgFunction, *FCounter, type);
}

void TkrSqlAggregate::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlAggregate>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlAggregate&>(aSource);
    DeleteCounter();
    FAgFunction = source.FAgFunction;
    FDistinct = source.FDistinct;
    FSimpleExpression = source.FSimpleExpression ? CloneNodeAs(*source.FSimpleExpression, this) : nullptr;
}

bool TkrSqlAggregate::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlAggregate>()) return false;
    const auto& other = static_cast<const TkrSqlAggregate&>(aNode);
    return FAgFunction == other.FAgFunction && FDistinct == other.FDistinct &&
           NodesIdentical(FSimpleExpression.get(), other.FSimpleExpression.get());
}

void TkrSqlAggregate::LoadFromStream(TkrSqlPSMReader& aStream) {
    DeleteCounter();
    const int32_t function = aStream.ReadInt();
    if (function < agCount || function > agList)
        throw EkrInternalSQLException(u"A stored aggregate has an unknown function");
    FAgFunction = static_cast<TkrSQLAggFunction>(function);
    FDistinct = aStream.ReadBool();
    FSimpleExpression.reset();
    if (aStream.ReadBool()) FSimpleExpression = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    if (!FSimpleExpression && FAgFunction != agCount)
        throw EkrInternalSQLException(u"A stored aggregate has no argument");
}

void TkrSqlAggregate::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FAgFunction);
    aStream.WriteBool(FDistinct);
    aStream.WriteBool(FSimpleExpression != nullptr);
    if (FSimpleExpression) aStream.WriteNode(*FSimpleExpression);
}

std::u16string TkrSqlAggregate::ToString() const {
    std::u16string text = u" ";
    text += krAggFunctionName(FAgFunction);
    text += u"(";
    if (FSimpleExpression)
        text += (FDistinct ? u" DISTINCT" : u" ALL") + FSimpleExpression->ToString();
    else
        text += u"*";
    return text + u")";
}

void TkrSqlAggregate::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimpleExpression) FSimpleExpression->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlFacAgg ---------------------------------------------------------------------------------------

TkrSqlAggregate& TkrSqlFacAgg::Agg() const {
    if (!FAggregate) krAssertionFailure(kUnit, __LINE__);
    return *FAggregate;
}

void TkrSqlFacAgg::CheckType(TkrSqlContext* aContext) { SetCheckedType(Agg().GetType(aContext)); }

os::Variant TkrSqlFacAgg::GetValue(TkrSqlContext* aContext) {
    os::Variant value;
    if (IsValueCached(aContext, value)) return value;
    value = ApplyUnaryMinus(Agg().GetAggregateValue(aContext));
    SetCachedValue(aContext, value);
    return value;
}

void TkrSqlFacAgg::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacAgg>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacAgg&>(aSource);
    Clear();
    AssignFactorBase(source);
    FAggregate = source.FAggregate ? CloneNodeAs(*source.FAggregate, this) : nullptr;
}

bool TkrSqlFacAgg::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacAgg>()) return false;
    const auto& other = static_cast<const TkrSqlFacAgg&>(aNode);
    return SameFactorBase(other) && NodesIdentical(FAggregate.get(), other.FAggregate.get());
}

void TkrSqlFacAgg::LoadFromStream(TkrSqlPSMReader& aStream) {
    TkrSqlFac::LoadFromStream(aStream);
    FAggregate = aStream.ReadNodeAs<TkrSqlAggregate>(this);
}

void TkrSqlFacAgg::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(Agg());
}

void TkrSqlFacAgg::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FAggregate) FAggregate->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
