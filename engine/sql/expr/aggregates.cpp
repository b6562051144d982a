/*
 * Implements the aggregate node of an expression tree and the factor that lets an aggregate stand
 * inside a larger expression. CreateCounter binds the node to a source expression, UpdateFromValue
 * then feeds it one row at a time, GetAggregateValue reads the result and ResetCounters starts the
 * next group. Rows take a short path over the stored bytes of a column where possible and
 * otherwise go through a variant. The accumulator and the DISTINCT set are running state: copying,
 * comparing and streaming a node concern only its function, DISTINCT flag and argument.
 */
#include "engine/sql/expr/aggregates.h"

#include <typeinfo>
#include <utility>

#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/direct_column.h"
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
            // A type outside the valid range is refused too; CreateCounter then reports it with an
            // empty type name.
            return !krIsValidFieldType(aType);
    }
}

// Strips blanks only, not tabs or line breaks. A text of nothing but blanks becomes empty; the
// early return keeps npos out of the substr arithmetic.
std::u16string Trimmed(std::u16string aText) {
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return std::u16string();
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

}  // namespace

// --- TkrSqlAggregate ------------------------------------------------------------------------------------

TkrSqlAggregate::~TkrSqlAggregate() = default;

// An aggregate without an argument is titled with empty parentheses, COUNT(), whereas ToString
// writes COUNT(*).
std::u16string TkrSqlAggregate::GetTitle(bool aQualified) const {
    std::u16string title = krAggFunctionName(FAgFunction);
    title += u"(";
    if (FDistinct) title += u"DISTINCT ";
    if (FSimpleExpression) title += FSimpleExpression->GetTitle(aQualified);
    return title + u")";
}

TkrFieldType TkrSqlAggregate::GetType(TkrSqlContext* aContext) {
    // Without an argument krtDouble only fills the parameter; the flag passed below tells
    // krAggResultType that there is none.
    const TkrFieldType argType = FSimpleExpression ? FSimpleExpression->GetType(aContext) : krtDouble;
    return krAggResultType(FAgFunction, FSimpleExpression != nullptr, argType);
}

int32_t TkrSqlAggregate::GetSize(TkrSqlContext* aContext) {
    if (FAgFunction == agList) return 4096;
    if (!FSimpleExpression) return 0;
    // A BCD sum gets the digits that its decimals leave out of 20: with 4 decimals the size is 16.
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
    // Temporal types stand in for each other, so a date result passes where another temporal type
    // is expected. Other non-numeric types must match exactly.
    if (type != aKind && !(IsTemporalType(type) && IsTemporalType(aKind))) RaiseTypeMismatch(u"");
}

// Must run before rows are fed. The source expression is kept as a plain pointer, so it has to
// stay alive until DeleteCounter or the next CreateCounter.
void TkrSqlAggregate::CreateCounter(TkrSqlSimpleExpression* aSourceExpression, TkrSqlContext* aContext) {
    // Dropping the old state first means that an error raised below leaves no accumulator from an
    // earlier run.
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
    // The set compares under the source's locale. MIN and MAX need none, since repeats do not move
    // an extreme.
    if (FDistinct && aSourceExpression && FAgFunction != agMin && FAgFunction != agMax)
        ValueList = std::make_unique<TkrSqlUniqueVariantList>(aSourceExpression->GetLocaleDesc(aContext));
    // The comparison relies on the enum order: COUNT, MIN, MAX, SUM and AVG come up to agAvg,
    // while MED, STD and LIST take values only through Add. DISTINCT is excluded because its set
    // needs a variant.
    if (!FDistinct && aSourceExpression && FAgFunction <= agAvg) {
        FDirectField = krDirectSourceField(*aSourceExpression, aContext);
        if (FDirectField != nullptr) {
            FDirectType = FDirectField->GetType();
            FStoredAdd = FCounter->StoredAdder(FDirectType);
        }
    }
}

void TkrSqlAggregate::DeleteCounter() {
    // FDirectType keeps its old value, but UpdateFromValue gets to it only when FDirectField is
    // set.
    FCounter.reset();
    ValueList.reset();
    FSourceExpression = nullptr;
    FDirectField = nullptr;
    FStoredAdd = nullptr;
}

// Feeds a stored, non-NULL value without building a variant. False means nothing was counted, so
// the caller can still feed the same row through Add.
bool TkrSqlAggregate::UpdateDirect(const uint8_t* aData) {
    if (FAgFunction == agCount) {
        FCounter->Increment();
        return true;
    }
    int64_t integer = 0;
    // The flag keeps the kind the variant would have had: only an Int64 column counts as Int64, a
    // narrower one such as Int16 as Int32. An integer that is refused goes back to the caller and
    // is not tried as a double.
    if (krLoadDirectInteger(FDirectType, aData, integer))
        return FCounter->AddInteger(integer, FDirectType == krtInt64);
    double number = 0;
    return krLoadDirectFloat(FDirectType, aData, number) && FCounter->AddDouble(number);
}

// Keeps the accumulator and its binding to the source, so the next group needs no CreateCounter.
// The set must be emptied along with it, or values seen in the previous group would be missing
// from the new one.
void TkrSqlAggregate::ResetCounters() {
    if (FCounter) FCounter->Reset();
    if (ValueList) ValueList->Clear();
}

void TkrSqlAggregate::UpdateFromValue(TkrSqlContext* aContext) {
    // A direct column (there is an accumulator and a source then): a NULL adds nothing.
    if (FDirectField != nullptr) {
        const uint8_t* data = FDirectField->StoredBytes();
        // Falls through when the accumulator refuses the direct form, for instance once a sum is
        // decimal; the row is then read again as a variant.
        if (data == nullptr || UpdateDirect(data)) return;
    }
    if (!FCounter) krAssertionFailure(kUnit, __LINE__);
    // COUNT(*) has no source and counts each row, NULLs included.
    if (!FSourceExpression) {
        if (FAgFunction == agCount) FCounter->Increment();
        return;
    }
    // A reference to the member that the next line fills, so the checks below see the current
    // row's value.
    const os::Variant& value = FSourceValue;
    FSourceExpression->GetValueInto(aContext, FSourceValue);
    // Tested before the set, so a NULL is neither remembered as a DISTINCT value nor counted.
    if (value.IsNull()) return;
    if (ValueList && !ValueList->AddValue(value)) return;
    if (FAgFunction == agCount)
        FCounter->Increment();
    else
        FCounter->Add(value);
}

os::Variant TkrSqlAggregate::GetAggregateValue(TkrSqlContext* aContext) {
    // Without an accumulator the answer is an Int32 zero. An accumulator that was fed nothing is a
    // different case and answers NULL for SUM or AVG.
    if (!FCounter) return os::Variant(int32_t{0});
    const TkrFieldType type = GetType(aContext);
    // The average of no values is unknown, whatever the type: NULL, never 0.
    return krAggregateValue(FAgFunction, *FCounter, type);
}

// Copies the definition and not the progress: the copy needs its own CreateCounter before it can
// be fed. The argument is cloned with this node as its parent.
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
    // Checked before the cast because the enum is one byte wide: a stored 256 would otherwise turn
    // into 0 and pass as COUNT.
    if (function < agCount || function > agList)
        throw EkrInternalSQLException(u"A stored aggregate has an unknown function");
    FAgFunction = static_cast<TkrSQLAggFunction>(function);
    FDistinct = aStream.ReadBool();
    FSimpleExpression.reset();
    if (aStream.ReadBool()) FSimpleExpression = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    // Only COUNT can do without an argument, as in COUNT(*).
    if (!FSimpleExpression && FAgFunction != agCount)
        throw EkrInternalSQLException(u"A stored aggregate has no argument");
}

// LoadFromStream reads in this same order. The flag ahead of the node tells it whether an argument
// follows.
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
    // ALL is written out even though it is the default. No blank is added after the keyword, so
    // the argument's own text has to begin with one, as the text built here does.
    if (FSimpleExpression)
        text += (FDistinct ? u" DISTINCT" : u" ALL") + FSimpleExpression->ToString();
    else
        text += u"*";
    return text + u")";
}

void TkrSqlAggregate::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The node is reported before its argument, so a callback meets the aggregate first and then
    // what lies inside it.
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
    HasStaticValue(aContext);
    // The minus applies to the finished result, not to the values fed: over 1 and 2, -SUM gives
    // -3.
    return ApplyUnaryMinus(Agg().GetAggregateValue(aContext));
}

void TkrSqlFacAgg::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacAgg>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacAgg&>(aSource);
    // The old content goes first, then the factor's common part and a clone of the aggregate are
    // taken over.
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
    // No flag precedes the aggregate, unlike the argument of TkrSqlAggregate: SaveToStream writes
    // it through Agg, which asserts that there is one.
    FAggregate = aStream.ReadNodeAs<TkrSqlAggregate>(this);
}

void TkrSqlFacAgg::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(Agg());
}

void TkrSqlFacAgg::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    // Tests the pointer itself and does not call Agg, so a factor that has no aggregate yet can
    // still be walked.
    if (FAggregate) FAggregate->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
