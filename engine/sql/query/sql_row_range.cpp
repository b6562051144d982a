/*
 * Turns query conditions into index ranges and runs nested-loop joins over them. Join gives the
 * condition's factors their levels and JoinLevel starts at the last range of the list. ApplyRange
 * positions that range's table by a key relation or by its global filters, or scans it without a
 * range, and hands the rows to IterateRow, which goes one level down until level 0 tests the whole
 * condition and creates the result. Shared state is Level, WroteRow and fActiveFilters in the
 * list, flags in the context and known values in the factors. Level, fActiveFilters and the marks
 * on factors are restored or cleared when a step ends, also by an exception.
 */
#include "engine/sql/query/sql_row_range.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "engine/foundation/assertions.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/expr/aggregate_counters.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/storage/deadline.h"
#include "platform/format.h"

namespace kr {

// An alias hides the table's own name: a table T with alias A is looked up in conditions as A. The
// range search and the level assignment both take their names from here, so they agree on what a
// condition may call the table.
std::u16string krTableNameOf(const TkrSqlTableProxy& aTable) {
    return aTable.Alias().empty() ? aTable.Name() : aTable.Alias();
}

namespace {

// Being noreturn, it lets functions such as SimpleArgument and krComputeRangeBounds go on after
// the test as if the condition held, with no return value for the failing path.
[[noreturn]] void Fail(int aLine) { krAssertionFailure(u"krsqlRowRange", aLine); }

bool IsTextKeyType(TkrFieldType aType) {
    return aType == krtChar || aType == krtWideChar || aType == krtShortString || aType == krtNullString ||
           aType == krtWideString;
}

// An 8-bit text key orders the bytes of its code page, where a comparison orders UTF-16 units: a bound
// beyond ASCII ('\u00ff' against the euro sign) may sit elsewhere in the key's order than among the values
// it admits.
bool OrdersOtherwiseInKey(TkrFieldType aType, const os::Variant& aValue) {
    // Wide text keys are exempt, as are values that are not strings. What remains is the 8-bit key
    // types, for which one character above 0x7F anywhere in the text is enough to distrust the
    // key's order.
    if (!IsTextKeyType(aType) || aType == krtWideChar || aType == krtWideString || !aValue.IsString())
        return false;
    const std::u16string text = aValue.AsString();
    return std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0x7F; });
}

// The range of a small integer type; false for every other type.
bool IntegerTypeRange(TkrFieldType aType, int64_t& aLow, int64_t& aHigh) {
    switch (aType) {
        case krtByte:
            aLow = 0;
            aHigh = 255;
            return true;
        case krtWord16:
            aLow = 0;
            aHigh = 65535;
            return true;
        case krtWord32:
            aLow = 0;
            aHigh = 4294967295LL;
            return true;
        case krtInt8:
            aLow = -128;
            aHigh = 127;
            return true;
        case krtInt16:
            aLow = -32768;
            aHigh = 32767;
            return true;
        case krtInt32:
            aLow = std::numeric_limits<int32_t>::min();
            aHigh = std::numeric_limits<int32_t>::max();
            return true;
        default:
            return false;
    }
}

// Adds the two integer types that IntegerTypeRange does not list. For krtInt64 and krtAutoInc a
// fraction is therefore still refused by krValueFitsKeyField, but no range test is made.
bool IsIntegerKeyType(TkrFieldType aType) {
    int64_t low = 0, high = 0;
    return IntegerTypeRange(aType, low, high) || aType == krtInt64 || aType == krtAutoInc;
}

// The value as a 64-bit integer without raising; false when it has none.
bool ReadInt64(const os::Variant& aValue, int64_t& aResult) {
    try {
        if (aValue.IsFloat()) {
            const double d = aValue.AsDouble();
            // Written as a negated range test so that NaN, which fails both comparisons, lands
            // here too. Converting a double outside the 64-bit range is undefined in C++, so the
            // value saturates: 1e30 becomes the largest int64_t and is then found above the range
            // of a small integer type instead of raising. NaN is not below zero and takes the
            // maximum as well.
            if (!(d >= -9.2e18 && d <= 9.2e18)) {
                aResult = d < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
                return true;
            }
            // Truncation goes toward zero: 255.7 reads as 255 and -0.5 as 0. Callers that care
            // about the fraction ask IsNonIntegral separately.
            aResult = static_cast<int64_t>(std::trunc(d));
            return true;
        }
        aResult = aValue.AsInt64();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A floating value with a fractional part (or not finite).
bool IsNonIntegral(const os::Variant& aValue) {
    if (!aValue.IsFloat()) return false;
    const double d = aValue.AsDouble();
    // The finite test comes first because an infinity equals its own truncation and would
    // otherwise pass for an integer.
    return !std::isfinite(d) || d != std::trunc(d);
}

// Constant means a static value or a lone parameter, whose value is fixed for the run though not
// known as static. A list is constant when its items are, so an empty list counts as constant; a
// missing argument does not.
bool IsConstantArgument(TkrSqlContext* aContext, TkrSqlNode* aNode) {
    if (aNode == nullptr) return false;
    if (aNode->Is<TkrSqlSimpleExpression>()) {
        auto& expr = static_cast<TkrSqlSimpleExpression&>(*aNode);
        if (expr.HasStaticValue(aContext) == hsvYes) return true;
        TkrSqlFac* factor = expr.SingleFactor();
        return factor != nullptr && factor->Is<TkrSqlFacParm>();
    }
    if (aNode->Is<TkrSqlSimpleExpressionList>()) {
        auto& list = static_cast<TkrSqlSimpleExpressionList&>(*aNode);
        for (int32_t i = 0; i < list.Count(); ++i)
            if (!IsConstantArgument(aContext, list.GetItem(i))) return false;
        return true;
    }
    return false;
}

// aLine is the caller's line, so the assertion reports the place that expected a simple expression
// rather than this helper.
TkrSqlSimpleExpression& SimpleArgument(TkrSqlNode* aNode, int aLine) {
    if (aNode == nullptr || !aNode->Is<TkrSqlSimpleExpression>()) Fail(aLine);
    return static_cast<TkrSqlSimpleExpression&>(*aNode);
}

// The name a condition uses for the table: its alias, else its name.
struct Relation {
    // RelationOf fills these fields through references. The loops below declare a fresh Relation
    // per filter, so nothing left by a filter that did not match can leak into the test of the
    // next one. Arg is a borrowed pointer into the condition's tree.
    std::u16string Field;
    TkrSqlRelOp Op = roNone;
    TkrSqlNode* Arg = nullptr;
    bool SameCase = false;
    bool IsNullTest = false;
};

// A text key that ignores case orders 'B' after 'a': it bounds no range of a comparison that keeps case.
bool OrdersAsCompared(const TkrSqlIndexSegmentInfo& aSegment, const Relation& aRelation) {
    // Three things must meet to refuse the segment: a text key, one that ignores case, and a
    // comparison that keeps case. With a key ordered a, B, c, the range below 'B' would include
    // 'a', although 'a' comes after 'B' when case counts.
    return !(aSegment.IsTextKey && aSegment.IgnoreCase && aRelation.SameCase);
}

bool RelationOf(TkrSqlContext* aContext, TkrSqlCondFactor& aFactor, std::u16string_view aTableName,
                Relation& aRelation) {
    return aFactor.IsRelationTo(aContext, aTableName, aRelation.Field, aRelation.Op, aRelation.Arg,
                                aRelation.SameCase, aRelation.IsNullTest);
}

// Field names match without regard to ASCII case; other letters must be identical.
bool SameName(std::u16string_view a, std::u16string_view b) { return SameTextAscii(a, b); }

}  // namespace

// --- TkrSqlKeyRelation ----------------------------------------------------------------------------------

PkrSqlKeyRelationSegmentData TkrSqlKeyRelation::AddSegment() {
    // BottomSegment follows each append made here, so code building a relation can go on filling
    // the newest segment through it.
    BottomSegment = &SegmentData.emplace_back();
    return BottomSegment;
}

PkrSqlKeyRelationSegmentData TkrSqlKeyRelation::Segment(int32_t aIndex) {
    // A bad index raises instead of returning nullptr, so callers may use the result without a
    // test.
    if (aIndex < 0 || aIndex >= RelationFieldCount()) throw EkrInternalSQLException(u"Index out of range");
    return &SegmentData[static_cast<size_t>(aIndex)];
}

// Counts the leading segments that pin their field by = or IN and stops at the first that does
// not. For a = 1, b = 2, c > 3 the depth is 2; for a > 1, b = 2 it is 0, since b is ordered only
// within one value of a.
int32_t TkrSqlKeyRelation::EqualKeyDepth() const noexcept {
    int32_t depth = 0;
    for (const auto& segment : SegmentData) {
        if (segment.RelationOperator != roEQ && segment.RelationOperator != roInList) break;
        ++depth;
    }
    return depth;
}

// Tells whether the last segment is bounded on both sides: by equality, by IN, or by a second
// operator. With a > 3 it is open, with a > 3 AND a < 9 closed. A relation without segments is not
// closed.
bool TkrSqlKeyRelation::ClosedSegment() const noexcept {
    if (SegmentData.empty()) return false;
    const auto& last = SegmentData.back();
    return last.RelationOperator == roEQ || last.RelationOperator == roInList ||
           last.RelationOperatorB != roNone;
}

// Looks at the last segment alone. The segments before it are not tested here; EqualKeyDepth is
// the method that walks them.
bool TkrSqlKeyRelation::UniqueValue() const noexcept {
    return !SegmentData.empty() &&
           (SegmentData.back().RelationOperator == roEQ || SegmentData.back().RelationOperator == roInList);
}

bool TkrSqlKeyRelation::StartsWithLiterals(TkrSqlContext* aContext) const {
    // Parameters count as literals here, through IsConstantArgument. Just the first bound of the
    // first segment is examined.
    return !SegmentData.empty() && IsConstantArgument(aContext, SegmentData.front().ArgExpression);
}

namespace {

// The column an argument is (a simple expression of one column factor, its text that factor's), with the
// text the factor puts before the column's; nullptr for any other argument.
const TkrSqlFieldRef* ColumnOfArgument(const TkrSqlNode* aArg, std::u16string_view& aPrefix) {
    // aArg must not be null; IsEqual has dealt with null arguments before it calls this. aPrefix
    // is written only when a column is returned, so it may be read only then.
    if (!aArg->Is<TkrSqlSimpleExpression>()) return nullptr;
    const TkrSqlFac* factor = static_cast<const TkrSqlSimpleExpression&>(*aArg).SingleFactor();
    if (factor == nullptr || !factor->Is<TkrSqlFacColumn>()) return nullptr;
    // The sign is part of the compared text: without the prefix, x and -x would come out as the
    // same argument.
    aPrefix = factor->UnaryMinus() ? u" - " : u"";
    return static_cast<const TkrSqlFacColumn&>(*factor).FieldRef();
}

}  // namespace

// Two segments are equal when their flags, operators, field names and first arguments agree.
// aTextOf is optional: when given, it supplies an argument's text in place of ToString, which
// builds the text anew for each call.
bool TkrSqlKeyRelation::IsEqual(const TkrSqlKeyRelationSegmentData& a, const TkrSqlKeyRelationSegmentData& b,
                                const std::function<std::u16string_view(const TkrSqlNode*)>& aTextOf) {
    const auto fieldName = [](const TkrSqlFieldProxy* f) {
        return f != nullptr ? f->Name() : std::u16string();
    };
    const auto sameText = [&](const TkrSqlNode* n1, const TkrSqlNode* n2) {
        if (n1 == n2) return true;
        if (n1 == nullptr || n2 == nullptr) {
            const TkrSqlNode* given = n1 != nullptr ? n1 : n2;
            // A missing argument equals one that is present but has an empty text, in either
            // order.
            return aTextOf ? aTextOf(given).empty() : given->ToString().empty();
        }
        // Two columns (the common argument of a join) compare by their names, their texts not built.
        std::u16string_view prefix1, prefix2;
        const TkrSqlFieldRef* column1 = ColumnOfArgument(n1, prefix1);
        // The second argument is examined only after the first proved to be a column, so mixed
        // pairs go straight to the comparison of texts.
        const TkrSqlFieldRef* column2 = column1 != nullptr ? ColumnOfArgument(n2, prefix2) : nullptr;
        if (column2 != nullptr)
            if (const std::optional<bool> same = krSameReferenceText(prefix1, *column1, prefix2, *column2))
                return *same;
        if (aTextOf) return aTextOf(n1) == aTextOf(n2);
        return n1->ToString() == n2->ToString();
    };
    // The flags first; names and texts only when they are not the same objects.
    return a.RelationOperator == b.RelationOperator &&
           a.RelationKeyIsCaseInsensitive == b.RelationKeyIsCaseInsensitive &&
           a.RelationKeyFieldIsAlpha == b.RelationKeyFieldIsAlpha &&
           a.RelationKeyIndexAsc == b.RelationKeyIndexAsc && a.SameCase == b.SameCase &&
           a.IsNullTest == b.IsNullTest && a.RelationOperatorB == b.RelationOperatorB &&
           a.SameCaseB == b.SameCaseB &&
           (a.RelationField == b.RelationField || fieldName(a.RelationField) == fieldName(b.RelationField)) &&
           sameText(a.ArgExpression, b.ArgExpression);
}

// --- Value tests ------------------------------------------------------------------------------------------

bool krIsBelowFieldTypeRange(TkrFieldType aType, const os::Variant& aValue) {
    // NULL, a type outside IntegerTypeRange and a value that cannot be read as an integer all
    // answer false, so krComputeRangeBounds keeps such a bound and leaves it to
    // krValueFitsKeyField. The test sees the truncated value: -0.5 on a krtByte key reads as 0 and
    // is not below the range.
    int64_t low = 0, high = 0, value = 0;
    if (aValue.IsEmptyOrNull() || !IntegerTypeRange(aType, low, high) || !ReadInt64(aValue, value))
        return false;
    return value < low;
}

bool krIsAboveFieldTypeRange(TkrFieldType aType, const os::Variant& aValue) {
    // The mirror of krIsBelowFieldTypeRange. For krtByte, 256 is above the range, while 255 and
    // 255.5, which truncates to 255, are not.
    int64_t low = 0, high = 0, value = 0;
    if (aValue.IsEmptyOrNull() || !IntegerTypeRange(aType, low, high) || !ReadInt64(aValue, value))
        return false;
    return value > high;
}

// Tells whether a key of this type can hold the value exactly. NULL fits. Text fits by its length
// in UTF-16 units against aSize, an integer key refuses fractions, and the small integer types
// check their limits: krtByte takes 255 but neither 256 nor 5.5. An unreadable value does not fit
// a small integer type. Other types accept what they are given.
bool krValueFitsKeyField(TkrFieldType aType, int32_t aSize, const os::Variant& aValue) {
    if (aValue.IsEmptyOrNull()) return true;
    // A text key measures the value's string form, whatever the value's own type is.
    if (IsTextKeyType(aType)) return static_cast<int64_t>(aValue.AsString().size()) <= aSize;
    if (IsIntegerKeyType(aType) && IsNonIntegral(aValue)) return false;
    int64_t low = 0, high = 0, value = 0;
    if (!IntegerTypeRange(aType, low, high)) return true;
    return ReadInt64(aValue, value) && value >= low && value <= high;
}

TkrSqlRangeBounds krComputeRangeBounds(const TkrSqlKeyRelation& aRelation, const TkrSqlVariantArray& aPrimary,
                                       const TkrSqlVariantArray& aSecondary, TkrFieldType aKeyType) {
    TkrSqlRangeBounds b;
    krComputeRangeBounds(aRelation, aPrimary, aSecondary, aKeyType, b);
    return b;
}

// Translates the last segment's operator into what SetRange needs. The counts say how many leading
// values limit each side, and dropping a bound means lowering its count to n - 1, so the fields
// before it still limit that side. Both arrays must hold at least n values, one per segment, as
// EvaluateSegmentValues leaves them. aBounds is overwritten completely.
void krComputeRangeBounds(const TkrSqlKeyRelation& aRelation, const TkrSqlVariantArray& aPrimary,
                          const TkrSqlVariantArray& aSecondary, TkrFieldType aKeyType,
                          TkrSqlRangeBounds& aBounds) {
    TkrSqlRangeBounds& b = aBounds;
    const int32_t n = aRelation.RelationFieldCount();
    b.StartValues = aPrimary;
    b.EndValues = aPrimary;
    // The starting point is a range limited by n values at both ends and inclusive. The cases
    // below take away from it, so a side they leave alone stays inclusive.
    b.LowCount = b.HighCount = n;
    b.IncludeLowLimit = b.IncludeHighLimit = true;
    b.PartialLength = 0;
    if (n == 0) Fail(__LINE__);
    const TkrSqlKeyRelationSegmentData& last = aRelation.SegmentData.back();
    const os::Variant& v = aPrimary[static_cast<size_t>(n - 1)];
    const os::Variant& w = aSecondary[static_cast<size_t>(n - 1)];
    const TkrSqlRelOp op = last.RelationOperator;
    switch (op) {
        case roEQ:
            // Without a second operator the secondary array repeats the primary one, which makes
            // start and end the same key.
            b.EndValues = aSecondary;
            return;
        case roBeginsWith:
            // The prefix field is left out of the counts and limited by its length instead. On a
            // one-field key, a prefix 'ab' gives counts of 0 and a PartialLength of 2; a NULL or
            // empty prefix gives 0.
            b.LowCount = b.HighCount = n - 1;
            b.PartialLength = v.IsEmptyOrNull() ? 0 : static_cast<int32_t>(v.AsString().size());
            return;
        case roL:
        case roLE:
        case roG:
        case roGE:
            break;
        default:
            Fail(__LINE__);
    }
    // The lower and upper bound as (present, value, inclusive, from the second bound).
    struct Bound {
        bool Present = false;
        bool Inclusive = true;
        bool Secondary = false;
    } lower, upper;
    // The first operator decides which side the primary value bounds; the second operator counts
    // only when it points the other way. For x > 3 AND x <= 9, lower is the primary value,
    // exclusive, and upper the secondary one, inclusive.
    const bool mainIsUpper = op == roL || op == roLE;
    (mainIsUpper ? upper : lower) = Bound{true, op == roLE || op == roGE, false};
    const TkrSqlRelOp opB = last.RelationOperatorB;
    if (mainIsUpper && (opB == roG || opB == roGE)) lower = Bound{true, opB == roGE, true};
    if (!mainIsUpper && (opB == roL || opB == roLE)) upper = Bound{true, opB == roLE, true};
    // An ascending segment starts at the lower bound; a descending one at the upper bound.
    const bool asc = last.RelationKeyIndexAsc;
    // Writes one logical bound to one physical side. For a = 1 AND b < 5 on an ascending key of
    // (a, b), n is 2: no lower bound gives LowCount 1, so the range starts at the first row with a
    // = 1, and the upper bound keeps HighCount 2 with IncludeHighLimit false. On a descending b
    // the same bound lands on the start side.
    const auto apply = [&](const Bound& aBound, bool aIsLower, bool aStartSide) {
        int32_t& count = aStartSide ? b.LowCount : b.HighCount;
        bool& include = aStartSide ? b.IncludeLowLimit : b.IncludeHighLimit;
        TkrSqlVariantArray& values = aStartSide ? b.StartValues : b.EndValues;
        if (!aBound.Present) {
            count = n - 1;
            return;
        }
        // Taking the whole array is right for the leading fields too: EvaluateSegmentValues copies
        // the primary values into the secondary array, and a segment without a second operator
        // keeps the copy.
        if (aBound.Secondary) values = aSecondary;
        const os::Variant& value = aBound.Secondary ? w : v;
        // A lower bound below the type's range, or an upper bound above it, excludes no key value
        // and is dropped: x > -5 on a krtByte key reads from the start. The opposite case, x < -5,
        // is kept here; ApplyKeyRange then finds that it does not fit and reads nothing.
        if (aIsLower ? krIsBelowFieldTypeRange(aKeyType, value) : krIsAboveFieldTypeRange(aKeyType, value)) {
            count = n - 1;
            return;
        }
        if (!aBound.Inclusive) include = false;
    };
    // The two calls go to opposite sides whichever way the segment is ordered, so neither can
    // overwrite what the other wrote.
    apply(lower, true, asc);
    apply(upper, false, !asc);
}

TkrSqlIndexProperties krReadIndexProperties(TkrSqlTableProxy& aTable, std::u16string_view aIndexName) {
    TkrSqlIndexProperties props;
    aTable.GetIndexProperties(aIndexName, props.Dups, props.Filtered, props.KeyFieldCount, props.Segments,
                              props.ConstraintName);
    return props;
}

// --- TkrSqlRowRange ---------------------------------------------------------------------------------------

TkrSqlRowRange::TkrSqlRowRange(TkrSqlTableProxy* aTable) : FTable(aTable) {
    // The table is borrowed, not owned, and must outlive the range. Iterate and ApplyRange use it
    // without testing again.
    if (aTable == nullptr) Fail(__LINE__);
}

TkrSqlRowRange::~TkrSqlRowRange() = default;

void TkrSqlRowRange::SetGlobalFilters(std::vector<std::unique_ptr<TkrSqlCondFactor>> aFilters) {
    // The range takes ownership of the filters and whatever list it held before is destroyed.
    // ApplyRange hands out a pointer to this list during a scan, so it must not be replaced while
    // rows are being read.
    fGlobalList = std::move(aFilters);
}

// Copies the table and the join settings. A source that already has a key relation is refused, and
// the global filters stay with the source, which owns them.
void TkrSqlRowRange::Assign(const TkrSqlRowRange& aSource) {
    if (aSource.FKeyRelation != nullptr) Fail(__LINE__);
    FTable = aSource.FTable;
    FOuter = aSource.FOuter;
    FOpposite = aSource.FOpposite;
    FJoinResult = aSource.FJoinResult;
}

void TkrSqlRowRange::Iterate(const TkrSqlTableIterator& aIterator, void* aCookie, bool aReadReversed) {
    // Counts scans started, not rows: an IN list adds one for each value looked up. The count goes
    // up even when the scan then raises.
    ++FIterateCalled;
    FTable->Iterate(aIterator, aCookie, aReadReversed, false);
}

// Fills PrimaryValues and SecondaryValues, which must already have one slot per segment. Returns
// false when a bound is NULL outside a null test: a comparison with NULL admits no row, so the
// caller can skip the scan. Evaluation goes on after such a NULL, so both arrays are filled either
// way.
bool TkrSqlRowRange::EvaluateSegmentValues(TkrSqlContext* aContext) {
    const int32_t n = FKeyRelation->RelationFieldCount();
    const bool padValues = aContext->PadValues;
    // Switched off for the evaluation and put back on both ways out, so the caller's setting
    // survives an argument that raises.
    aContext->PadValues = false;
    bool ok = true;
    try {
        const auto evaluate = [&](TkrSqlNode* aArg) {
            TkrSqlSimpleExpression& expr = SimpleArgument(aArg, __LINE__);
            // Allowed for the type resolution alone. The flag is set to false afterwards, also on
            // an exception, rather than returned to an earlier value, and it is off again when
            // GetValue runs.
            aContext->AllowNull = true;
            try {
                expr.GetType(aContext);
            } catch (...) {
                aContext->AllowNull = false;
                throw;
            }
            aContext->AllowNull = false;
            return expr.GetValue(aContext);
        };
        for (int32_t i = 0; i < n; ++i) {
            const auto& segment = FKeyRelation->SegmentData[static_cast<size_t>(i)];
            PrimaryValues[static_cast<size_t>(i)] = evaluate(segment.ArgExpression);
            // The copy gives a segment without a second bound the same value on both sides, which
            // krComputeRangeBounds relies on for equality and for the leading fields. The second
            // loop replaces it where RelationOperatorB is set.
            SecondaryValues[static_cast<size_t>(i)] = PrimaryValues[static_cast<size_t>(i)];
            if (PrimaryValues[static_cast<size_t>(i)].IsNull() && !segment.IsNullTest) ok = false;
        }
        for (int32_t i = 0; i < n; ++i) {
            const auto& segment = FKeyRelation->SegmentData[static_cast<size_t>(i)];
            if (segment.RelationOperatorB == roNone) continue;
            SecondaryValues[static_cast<size_t>(i)] = evaluate(segment.ArgExpressionB);
            if (SecondaryValues[static_cast<size_t>(i)].IsNull() && !segment.IsNullTest) ok = false;
        }
    } catch (...) {
        aContext->PadValues = padValues;
        throw;
    }
    aContext->PadValues = padValues;
    return ok;
}

// Chooses how the table is read. A key relation with a condition factor and an existing index goes
// to the key lookups; otherwise the global filters are tried as an index range, and if they give
// none they are evaluated row by row. During a join this runs again for each row of the level
// above.
void TkrSqlRowRange::ApplyRange(TkrSqlContext* aContext, TkrSqlRowRangeList& aOwner, bool aReadReversed,
                                bool /*aTryGlobal*/) {
    const auto step = [&aOwner](void* aCookie) { return aOwner.IterateRow(aCookie); };
    if (FKeyRelation != nullptr && FKeyRelation->FCondF != nullptr &&
        FTable->IndexExists(FKeyRelation->FIndexName)) {
        // The slots are set up anew for each lookup, because the evaluation writes by index and
        // does not resize.
        const size_t n = static_cast<size_t>(FKeyRelation->RelationFieldCount());
        PrimaryValues.assign(n, os::Variant());
        SecondaryValues.assign(n, os::Variant());
        FTable->SetIndex(FKeyRelation->FIndexName);
        // Only the first segment is asked: ApplyInListRange insists on a relation of exactly one
        // segment.
        if (FKeyRelation->SegmentData.front().RelationOperator == roInList)
            ApplyInListRange(aContext, aOwner, aReadReversed);
        else
            ApplyKeyRange(aContext, aOwner, aReadReversed);
        return;
    }
    fEvalGlobalFilter = true;
    // True means no range is in place and the rows must be tested one by one; false means
    // ApplyFilterRange has set a range, which must be cleared below on both ways out.
    if (!fGlobalList.empty()) fEvalGlobalFilter = !ApplyFilterRange(aContext, *FTable, fGlobalList);
    if (fEvalGlobalFilter) {
        FTable->SetIndex(u"");
        // IterateRow tests these filters before it counts a row or goes down a level. The pointer
        // is borrowed and is reset as soon as the scan ends, so it does not act on another table's
        // rows.
        if (!fGlobalList.empty()) aOwner.fActiveFilters = &fGlobalList;
    }
    try {
        Iterate(step, aContext, aReadReversed);
    } catch (...) {
        aOwner.fActiveFilters = nullptr;
        if (!fEvalGlobalFilter) FTable->ClearRange();
        throw;
    }
    aOwner.fActiveFilters = nullptr;
    if (!fEvalGlobalFilter) FTable->ClearRange();
}

// Looks up one key range with the arguments' current values. While the scan runs, factors that the
// range already decides are marked as known so that IterateRow does not evaluate them per row. The
// marks hold for these values alone and must be undone before returning, since the next lookup may
// use other values.
void TkrSqlRowRange::ApplyKeyRange(TkrSqlContext* aContext, TkrSqlRowRangeList& aOwner, bool aReadReversed) {
    TkrSqlCondFactor* factor = FKeyRelation->FCondF;
    TkrSqlCondFactor* closed = nullptr;  // the second bound's factor, marked with the first
    const int32_t n = FKeyRelation->RelationFieldCount();
    try {
        if (EvaluateSegmentValues(aContext)) {
            // Equality throughout on keys that are not text makes the lookup itself the proof of
            // the condition. A text key can match under looser rules, for instance without case,
            // and an IS test is also left to the evaluation per row.
            bool exact = factor->CondPrimary() == nullptr || !factor->CondPrimary()->Is<TkrSqlCPIs>();
            for (const auto& segment : FKeyRelation->SegmentData)
                if (segment.RelationOperator != roEQ || segment.RelationKeyFieldIsAlpha) exact = false;
            if (exact) {
                // NULL gets this far only through a null test, as EvaluateSegmentValues has
                // answered false for the others.
                if (PrimaryValues[0].IsNull() || SecondaryValues[0].IsNull())
                    factor->SetAlwaysFalse();
                else
                    factor->SetAlwaysTrue();
            }
            const TkrSqlKeyRelationSegmentData& last = FKeyRelation->SegmentData.back();
            const TkrFieldType keyType = last.RelationField->GetType();
            // The range's own bounds, whose values keep their memory from one lookup to the next.
            TkrSqlRangeBounds& b = FBounds;
            krComputeRangeBounds(*FKeyRelation, PrimaryValues, SecondaryValues, keyType, b);
            // Equality segments must hold key values; a bound of the last segment that cannot be one is
            // widened so that the range still holds every row the condition admits (the condition itself
            // is evaluated per record).
            const bool equality = last.RelationOperator == roEQ;
            bool fits = true;
            // Makes the values of one side storable in the key, or clears fits, in which case no
            // row is read. Only a range bound in the last segment can be adjusted; an equality
            // value or a prefix that does not fit matches no key, as with x = 300 on a krtByte
            // key. A dropped bound lies beyond aCount and is not looked at.
            const auto check = [&](TkrSqlVariantArray& aValues, int32_t aCount, bool& aInclude, bool aStart) {
                for (int32_t i = 0; i < aCount && fits; ++i) {
                    const auto& segment = FKeyRelation->SegmentData[static_cast<size_t>(i)];
                    os::Variant& value = aValues[static_cast<size_t>(i)];
                    const TkrFieldType type = segment.RelationField->GetType();
                    if (krValueFitsKeyField(type, segment.RelationField->GetSize(), value)) continue;
                    if (equality || i < n - 1 || b.PartialLength > 0) {
                        fits = false;
                        return;
                    }
                    if (IsTextKeyType(type)) {
                        // A longer text bound cut to the key's size, the cut value itself admitted.
                        value = os::Variant(value.AsString().substr(
                            0, static_cast<size_t>(segment.RelationField->GetSize())));
                    } else if (IsNonIntegral(value)) {
                        // The nearest integer on the admitting side of the bound.
                        const bool lowerBound = aStart == segment.RelationKeyIndexAsc;
                        const double d = value.AsDouble();
                        value =
                            os::Variant(static_cast<long long>(lowerBound ? std::ceil(d) : std::floor(d)));
                    }
                    // What is left out of the type's range is a lower bound above it or an upper bound
                    // below it (the other bounds were dropped): no key value lies inside.
                    if (!krValueFitsKeyField(type, segment.RelationField->GetSize(), value)) {
                        fits = false;
                        return;
                    }
                    // Reached only for a bound that was adjusted; one that fits as it stands
                    // continues the loop earlier and keeps its exclusiveness.
                    aInclude = true;
                }
            };
            // A closed interval of integers on a one-field key holds exactly the rows its two factors
            // admit (no NULL key lies inside, no bound was widened or dropped): the factors are not
            // evaluated again per record.
            TkrSqlCondFactor* second = last.RelationB;
            const auto integral = [&](const os::Variant& aValue) {
                return aValue.IsOrdinal() &&
                       krValueFitsKeyField(keyType, last.RelationField->GetSize(), aValue);
            };
            const auto simple = [](TkrSqlCondFactor* aFactor) {
                return aFactor != nullptr && aFactor->CondPrimary() != nullptr &&
                       aFactor->CondPrimary()->Is<TkrSqlCPSimple>();
            };
            if (n == 1 && last.RelationOperator != roEQ && last.RelationOperator != roBeginsWith &&
                last.RelationOperatorB != roNone && simple(factor) && simple(second) && second != factor &&
                IsIntegerKeyType(keyType) && integral(PrimaryValues[0]) && integral(SecondaryValues[0]) &&
                b.LowCount == 1 && b.HighCount == 1 && b.PartialLength == 0) {
                // For x >= 3 AND x < 10 on an integer key the range from 3 to just before 10
                // already says everything, so both factors answer true during the scan. Values
                // that pass this test fit the key, so the checks below leave them unchanged. The
                // second factor is remembered in closed so that its mark can be undone.
                closed = second;
                factor->SetAlwaysTrue();
                closed->SetAlwaysTrue();
            }
            // Both calls share fits: once the start side fails, the loop for the end side does not
            // run.
            check(b.StartValues, b.LowCount, b.IncludeLowLimit, true);
            check(b.EndValues, b.HighCount, b.IncludeHighLimit, false);
            // A bound the key orders otherwise than the comparison leaves its side of the range open.
            if (!equality && b.PartialLength == 0) {
                const auto open = [&](TkrSqlVariantArray& aValues, int32_t& aCount, bool& aInclude) {
                    // Applies just to a side still limited by its last value. Lowering the count
                    // to n - 1 keeps the leading equality fields, and the reopened side becomes
                    // inclusive so that no row under that shorter prefix is lost. The factors stay
                    // in force here, since marking both of them requires an integer key.
                    if (aCount == n && OrdersOtherwiseInKey(keyType, aValues[static_cast<size_t>(n - 1)])) {
                        aCount = n - 1;
                        aInclude = true;
                    }
                };
                open(b.StartValues, b.LowCount, b.IncludeLowLimit);
                open(b.EndValues, b.HighCount, b.IncludeHighLimit);
            }
            if (fits) {
                FTable->SetRange(b.StartValues, b.EndValues, b.LowCount, b.HighCount, b.IncludeLowLimit,
                                 b.IncludeHighLimit, b.PartialLength);
                Iterate([&aOwner](void* aCookie) { return aOwner.IterateRow(aCookie); }, aContext,
                        aReadReversed);
            }
        }
    } catch (...) {
        // Cleaning up may itself raise after a failed scan. Its own try block keeps that from
        // replacing the first exception, which the throw below passes on.
        try {
            FTable->ClearRange();
            FTable->SetIndex(u"");
        } catch (...) {
            // The iteration's error is the one to report.
        }
        // The marks go on both ways out. A factor left as always true would admit rows of the next
        // lookup without being tested.
        factor->SetUnknown();
        if (closed != nullptr) closed->SetUnknown();
        throw;
    }
    FTable->ClearRange();
    factor->SetUnknown();
    if (closed != nullptr) closed->SetUnknown();
}

// Reads one key range per distinct value of the list, in the order of the list rather than of the
// key. The condition factor is not marked as known, so IterateRow still evaluates it for the rows
// found.
void TkrSqlRowRange::ApplyInListRange(TkrSqlContext* aContext, TkrSqlRowRangeList& aOwner,
                                      bool aReadReversed) {
    if (FKeyRelation->RelationFieldCount() != 1) Fail(__LINE__);
    const TkrSqlKeyRelationSegmentData& segment = FKeyRelation->SegmentData.front();
    TkrSqlNode* arg = segment.ArgExpression;
    if (arg == nullptr || !arg->Is<TkrSqlSimpleExpressionList>())
        throw EkrInternalSQLException(u"IN sub-query key ranges are not supported yet");
    auto& list = static_cast<TkrSqlSimpleExpressionList&>(*arg);
    // The first item's locale decides which texts count as the same value. An empty list has no
    // item to ask, and the loop below then reads nothing.
    const TkrLocaleDescriptor* locale =
        list.Count() > 0 ? list.GetExpression(0)->GetLocaleDesc(aContext) : nullptr;
    TkrSqlUniqueVariantList seen(locale);
    const TkrFieldType type = segment.RelationField->GetType();
    const int32_t size = segment.RelationField->GetSize();
    try {
        for (int32_t i = 0; i < list.Count(); ++i) {
            os::Variant value = list.GetExpression(i)->GetValue(aContext);
            if (value.IsString() && !value.IsEmptyOrNull()) {
                const std::u16string text = value.AsString();
                // Trailing blanks go before the duplicate test, so 'ab' and 'ab  ' make a single
                // lookup.
                if (!text.empty() && text.back() == u' ') value = os::Variant(TrimTrailingBlanks(text));
            }
            // A repeated value must be skipped, not merely for speed: x IN (1, 1) would otherwise
            // deliver the matching rows twice.
            if (!seen.AddValue(value)) continue;
            PrimaryValues[0] = value;
            SecondaryValues[0] = value;
            // A NULL or a value the key cannot hold equals no key, so it is passed over and the
            // remaining values are still looked up.
            if (value.IsNull() || !krValueFitsKeyField(type, size, value)) continue;
            FTable->SetRange(PrimaryValues, SecondaryValues, 1, 1, true, true, 0);
            Iterate([&aOwner](void* aCookie) { return aOwner.IterateRow(aCookie); }, aContext, aReadReversed);
        }
    } catch (...) {
        try {
            FTable->ClearRange();
        } catch (...) {
        }
        throw;
    }
    FTable->ClearRange();
}

std::u16string_view krNullBehaviourText(TkrNullBehaviour aBehaviour) noexcept {
    switch (aBehaviour) {
        case nbTop:
            return u"nulls at top";
        case nbBottom:
            return u"nulls at bottom";
        case nbAsAscend:
            return u"nulls as ascend";
        case nbFilterNull:
            return u"no nulls";
        case nbFilterNonNull:
            return u"nulls only";
    }
    // Reached for a value outside the enumerators, since the switch has no default.
    return u"";
}

std::u16string_view krIndexDupsText(TkrIndexDups aDups) noexcept {
    // Any setting other than idNone and idNull reads as allowing duplicates.
    return aDups == idNone ? u"Unique" : aDups == idNull ? u"Unique (ignore nulls)" : u"Allow Dups";
}

// Works in two passes: the first picks the index whose leading fields the filters cover deepest,
// the second evaluates the arguments into range bounds. On true the index and range are set on
// aSource and the caller must clear the range after reading. On false no range is set and the
// filters have to be tested per row. aLog is optional and receives the reasoning as text.
bool TkrSqlRowRange::ApplyFilterRange(TkrSqlContext* aContext, TkrSqlTableProxy& aSource,
                                      std::vector<std::unique_ptr<TkrSqlCondFactor>>& aJoinFilters,
                                      const std::function<void(std::u16string_view)>& aLog) {
    const std::u16string tableName = krTableNameOf(aSource);
    const auto log = [&](const std::u16string& aText) {
        if (aLog) aLog(aText);
    };
    const auto argText = [](const TkrSqlNode* aArg) {
        return aArg != nullptr ? aArg->ToString() : std::u16string();
    };
    // A relation on field aField with one of the operators, without raising.
    const auto quietRelation = [&](TkrSqlCondFactor& aFactor, Relation& aRel) {
        try {
            // A filter that raises here counts as no relation, so one that cannot be analysed does
            // not stop the search for an index.
            return RelationOf(aContext, aFactor, tableName, aRel);
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto fieldName = [&](int32_t aFieldNo) { return aSource.FieldC(aFieldNo)->Name(); };
    int32_t bestDepth = 0;
    std::u16string bestIndex;
    const int32_t indexCount = aSource.IndexCount();
    for (int32_t ix = 0; ix < indexCount; ++ix) {
        const std::u16string name = aSource.IndexName(ix);
        const TkrSqlIndexProperties props = krReadIndexProperties(aSource, name);
        const bool filtered = props.Filtered;
        const int32_t keyFields = props.KeyFieldCount;
        const TkrSqlIndexSegmentInfoArray& info = props.Segments;
        // Indexes flagged as filtered and those without key fields are not candidates.
        if (filtered || keyFields <= 0) continue;
        if (aLog) {
            std::u16string segments;
            for (const TkrSqlIndexSegmentInfo& segment : info)
                segments += fieldName(segment.FieldNo) + u" [" +
                            std::u16string(krNullBehaviourText(segment.NullBehaviour)) + u"]";
            log(u"  possible candidate key:" + name);
            log(u" ( " + segments + u")");
        }
        // Depth is the number of leading key fields the filters pin by equality, plus one if the
        // next field has a range condition. With a = 1 AND b = 2 AND c > 3, an index on (a, b)
        // reaches 2 and an ascending one on (a, b, c) reaches 3.
        int32_t depth = 0;
        for (; depth < keyFields; ++depth) {
            const std::u16string field = fieldName(info[static_cast<size_t>(depth)].FieldNo);
            bool found = false;
            // Walking from the back keeps the positions still to visit valid when an entry is
            // erased at f.
            for (int32_t f = static_cast<int32_t>(aJoinFilters.size()) - 1; f >= 0 && !found; --f) {
                Relation rel;
                try {
                    found = RelationOf(aContext, *aJoinFilters[static_cast<size_t>(f)], tableName, rel) &&
                            rel.Op == roEQ && SameName(rel.Field, field);
                } catch (const std::exception&) {
                    aJoinFilters.erase(aJoinFilters.begin() + f);
                }
                if (found) log(u"  Found equal expression for field " + field + u" : " + argText(rel.Arg));
            }
            if (!found) break;
        }
        // Only an ascending field may add the range step, because the second pass puts lower
        // bounds at the start and upper bounds at the end of the range.
        if (depth < keyFields && info[static_cast<size_t>(depth)].Ascending) {
            const std::u16string field = fieldName(info[static_cast<size_t>(depth)].FieldNo);
            for (auto& filter : aJoinFilters) {
                Relation rel;
                if (quietRelation(*filter, rel) && SameName(rel.Field, field) &&
                    OrdersAsCompared(info[static_cast<size_t>(depth)], rel) &&
                    (rel.Op == roLE || rel.Op == roL || rel.Op == roG || rel.Op == roGE)) {
                    log(u"  Found non-equal expression for field " + field + u" : " + argText(rel.Arg));
                    ++depth;
                    break;
                }
            }
        }
        // Strictly greater, so among indexes of equal depth the first one listed wins.
        if (depth > bestDepth) {
            bestDepth = depth;
            bestIndex = name;
        }
    }
    if (bestDepth == 0) {
        log(u"No suitable index found");
        return false;
    }
    log(u"Best key:" + bestIndex);
    log(u" depth:" + os::IntToStr(bestDepth));
    const int32_t size = bestDepth;
    TkrSqlVariantArray start(static_cast<size_t>(size)), end(static_cast<size_t>(size));
    aSource.SetIndex(bestIndex);
    const TkrSqlIndexProperties props = krReadIndexProperties(aSource, bestIndex);
    const int32_t keyFields = props.KeyFieldCount;
    const TkrSqlIndexSegmentInfoArray& info = props.Segments;
    // The range holds every row the filters admit only when each bound is a key value exactly: an
    // integer for an integer key, a text of the key's size compared case for case for a text key
    // (x < 5.5 would end at 5 exclusive, a cut text would end before its longer matches, and other key
    // types compare within a tolerance). Otherwise the filters are evaluated per record instead.
    bool exact = true;
    // Evaluates nothing itself: it judges a value already read for key position aPos and can only
    // turn exact from true to false. NULL, a fraction on an integer key, an overlong text and key
    // types that are neither integer nor text all clear it. Equality tolerates a text beyond
    // ASCII, since the key's order does not matter for a single value.
    const auto takeBound = [&](int32_t aPos, const Relation& aRel, const os::Variant& aValue) {
        const TkrSqlFieldProxy& key = *aSource.FieldC(info[static_cast<size_t>(aPos)].FieldNo);
        const TkrFieldType type = key.GetType();
        const bool integer = IsIntegerKeyType(type) && aValue.IsNumeric();
        const bool text = IsTextKeyType(type) && aValue.IsString() && aRel.SameCase &&
                          !info[static_cast<size_t>(aPos)].IgnoreCase &&
                          (aRel.Op == roEQ || !OrdersOtherwiseInKey(type, aValue));
        if (aValue.IsEmptyOrNull() || !(integer || text) || !krValueFitsKeyField(type, key.GetSize(), aValue))
            exact = false;
        return aValue;
    };
    for (int32_t pos = 0; pos < keyFields && pos < size; ++pos) {
        const std::u16string field = fieldName(info[static_cast<size_t>(pos)].FieldNo);
        for (auto& filter : aJoinFilters) {
            Relation rel;
            if (RelationOf(aContext, *filter, tableName, rel) && rel.Op == roEQ &&
                SameName(rel.Field, field)) {
                const os::Variant value =
                    takeBound(pos, rel, SimpleArgument(rel.Arg, __LINE__).GetValue(aContext));
                // An equality limits both sides with the same value; the first matching filter is
                // taken.
                start[static_cast<size_t>(pos)] = end[static_cast<size_t>(pos)] = value;
                break;
            }
        }
    }
    // Both sides start with the full depth, and a side without a bound on the last field gives
    // that field up. For a = 1 AND b < 5 on (a, b), size is 2, end is (1, 5) exclusive with
    // highCount 2, and lowCount falls to 1, so reading starts at the first row with a = 1.
    int32_t lowCount = size, highCount = size;
    bool includeLow = true, includeHigh = true;
    if (size <= keyFields) {
        const std::u16string field = fieldName(info[static_cast<size_t>(size - 1)].FieldNo);
        const size_t last = static_cast<size_t>(size - 1);
        // The first relation on the field with one of the operators, its value and operator.
        const auto firstBound = [&](bool aUpper, os::Variant& aValue, TkrSqlRelOp& aOp) {
            for (auto& filter : aJoinFilters) {
                Relation rel;
                if (!RelationOf(aContext, *filter, tableName, rel) || !SameName(rel.Field, field)) continue;
                if (rel.Arg == nullptr || !rel.Arg->Is<TkrSqlSimpleExpression>()) continue;
                if (!OrdersAsCompared(info[last], rel)) continue;
                if (aUpper ? (rel.Op == roLE || rel.Op == roL) : (rel.Op == roG || rel.Op == roGE)) {
                    aValue = takeBound(size - 1, rel,
                                       static_cast<TkrSqlSimpleExpression&>(*rel.Arg).GetValue(aContext));
                    aOp = rel.Op;
                    return true;
                }
            }
            return false;
        };
        for (auto& filter : aJoinFilters) {
            Relation rel;
            if (!RelationOf(aContext, *filter, tableName, rel) || !SameName(rel.Field, field)) continue;
            if (rel.Arg == nullptr || !rel.Arg->Is<TkrSqlSimpleExpression>()) continue;
            if (!OrdersAsCompared(info[last], rel)) continue;
            if (rel.Op != roLE && rel.Op != roL && rel.Op != roG && rel.Op != roGE) continue;
            const os::Variant value =
                takeBound(size - 1, rel, static_cast<TkrSqlSimpleExpression&>(*rel.Arg).GetValue(aContext));
            os::Variant other;
            TkrSqlRelOp otherOp = roNone;
            if (rel.Op == roLE || rel.Op == roL) {
                end[last] = value;
                includeHigh = rel.Op == roLE;
                --lowCount;
                if (firstBound(false, other, otherOp)) {
                    start[last] = other;
                    includeLow = otherOp == roGE;
                    ++lowCount;
                }
            } else if (rel.Op == roG || rel.Op == roGE) {
                start[last] = value;
                includeLow = rel.Op == roGE;
                --highCount;
                if (firstBound(true, other, otherOp)) {
                    end[last] = other;
                    includeHigh = otherOp == roLE;
                    ++highCount;
                }
            }
        }
    }
    // Bounds that are not exact could leave out rows the filters admit, so no range is set. The
    // index chosen above has to be given up as well, because ApplyRange goes on to scan with the
    // filters evaluated per row.
    if (!exact) {
        aSource.SetIndex(u"");
        return false;
    }
    log(u"Applying filter index range using index" + bestIndex);
    log(u" range - low depth:" + os::IntToStr(lowCount) + u" high depth:" + os::IntToStr(highCount) +
        u" ilo:" + (includeLow ? u"Yes" : u"No") + u" ihi:" + (includeHigh ? u"Yes" : u"No"));
    // The partial length is 0: prefix conditions take no part in the choice of this range.
    aSource.SetRange(start, end, lowCount, highCount, includeLow, includeHigh, 0);
    log(u"");
    return true;
}

// --- TkrSqlRowRangeList -----------------------------------------------------------------------------------

TkrSqlRowRangeList::~TkrSqlRowRangeList() = default;

TkrSqlRowRange* TkrSqlRowRangeList::Add(TkrSqlTableProxy* aTable) {
    // Appending makes the new range the outermost one, since Join starts at the end of the list.
    // The returned pointer stays valid while the list grows, because the list stores owning
    // pointers and the range itself does not move.
    return FList.emplace_back(std::make_unique<TkrSqlRowRange>(aTable)).get();
}

TkrSqlRowRange* TkrSqlRowRangeList::Insert(TkrSqlTableProxy* aTable) {
    // A range put in front becomes level 0, the innermost, and moves the level of the others up by
    // one. Levels given to the factors before that no longer match; Join assigns them afresh.
    return FList.insert(FList.begin(), std::make_unique<TkrSqlRowRange>(aTable))->get();
}

TkrSqlRowRange* TkrSqlRowRangeList::AddRange(std::unique_ptr<TkrSqlRowRange> aRange) {
    return FList.emplace_back(std::move(aRange)).get();
}

TkrSqlRowRange* TkrSqlRowRangeList::InsertRange(std::unique_ptr<TkrSqlRowRange> aRange) {
    return FList.insert(FList.begin(), std::move(aRange))->get();
}

std::unique_ptr<TkrSqlRowRange> TkrSqlRowRangeList::Delete(int32_t aIndex) {
    // aIndex must name an existing range. Ownership passes to the caller, and the ranges behind it
    // move down one level.
    auto it = FList.begin() + aIndex;
    std::unique_ptr<TkrSqlRowRange> range = std::move(*it);
    FList.erase(it);
    return range;
}

// Builds new ranges over the same tables. aSource must be a different list, as FList is emptied
// before the copy, and its ranges must not carry key relations yet, since the ranges' own Assign
// refuses those.
void TkrSqlRowRangeList::Assign(const TkrSqlRowRangeList& aSource) {
    FList.clear();
    for (const auto& range : aSource.FList) Add(range->Table())->Assign(*range);
    FOuterJoin = aSource.FOuterJoin;
}

// Compares by identity: two factors with the same text are still different conditions.
bool TkrSqlRowRangeList::RelationUsed(const TkrSqlCondFactor* aRelation) const {
    for (const auto& range : FList)
        if (range->KeyRelation() != nullptr && range->KeyRelation()->FCondF == aRelation) return true;
    return false;
}

// A list refers to the table as soon as one of its items does. A null argument refers to nothing,
// which lets callers pass an absent second bound without a test.
bool krArgumentRefersTo(const TkrSqlNode* aArg, std::u16string_view aTableName) {
    if (aArg == nullptr) return false;
    if (aArg->Is<TkrSqlSimpleExpression>())
        return static_cast<const TkrSqlSimpleExpression&>(*aArg).RefersTo(aTableName);
    if (aArg->Is<TkrSqlSimpleExpressionList>()) {
        const auto& list = static_cast<const TkrSqlSimpleExpressionList&>(*aArg);
        for (int32_t i = 0; i < list.Count(); ++i)
            if (list.GetExpression(i)->RefersTo(aTableName)) return true;
    }
    return false;
}

// A parameter does not count here, unlike in IsConstantArgument, and neither does an expression of
// more than one factor.
bool krIsLoneLiteral(const TkrSqlNode* aArg) {
    const TkrSqlFac* factor = aArg != nullptr && aArg->Is<TkrSqlSimpleExpression>()
                                  ? static_cast<const TkrSqlSimpleExpression&>(*aArg).SingleFactor()
                                  : nullptr;
    return factor != nullptr && factor->Is<TkrSqlFacLit>();
}

// Returns the position of the first range whose key lookup needs a value from the named table,
// through either bound of a segment, or -1 if none does. Such a lookup can run only once that
// table has a current row.
int32_t TkrSqlRowRangeList::DependencyExists(std::u16string_view aTableName) const {
    for (int32_t i = 0; i < Count(); ++i) {
        const TkrSqlKeyRelation* relation = Item(i)->KeyRelation();
        if (relation == nullptr) continue;
        for (const auto& segment : relation->SegmentData)
            if (krArgumentRefersTo(segment.ArgExpression, aTableName) ||
                krArgumentRefersTo(segment.ArgExpressionB, aTableName))
                return i;
    }
    return -1;
}

namespace {

// A comparison of two plain column references (no arguments): the references, else nullptr for both.
// DependsOn of a plain column for one table after another: a bound column's table is asked once, on
// the first question (a function call still asks its arguments for each table).
class ColumnOwner {
  public:
    ColumnOwner(TkrSqlContext* aContext, TkrSqlFieldRef* aColumn) : FContext(aContext), FColumn(aColumn) {}
    bool DependsOn(const TkrSqlTableProxy& aTable) {
        // A null column belongs to no table. krSetLevelDep passes one for a side that takes no
        // part in the comparison and relies on this answer.
        if (FColumn == nullptr) return false;
        Resolve();
        if (!FBound) return FColumn->DependsOn(FContext, aTable);
        // The null test keeps a bound column without an owner from matching.
        return FOwner != nullptr && FOwner == &aTable;
    }
    // Whether the column is bound (no function): DependsOn is then whether the table is Owner.
    bool Bound() {
        // Needs a column, unlike DependsOn: Resolve uses the pointer without a test, so the caller
        // must know that there is one.
        Resolve();
        return FBound;
    }
    // Meaningful only after Bound or DependsOn has run; before that, and for a function, it is
    // nullptr.
    const TkrSqlTableProxy* Owner() const noexcept { return FOwner; }

  private:
    void Resolve() {
        if (FResolved) return;
        FResolved = true;
        TkrSqlFieldProxy* field = FColumn->GetField(FContext, false);
        // FBound stays false for a function, and DependsOn then asks the reference for each table.
        if (FColumn->FunctionRef() != nullptr) return;
        FBound = true;
        FOwner = field != nullptr ? field->OwnerTable() : nullptr;
    }

    TkrSqlContext* FContext;
    TkrSqlFieldRef* FColumn;
    bool FResolved = false;
    bool FBound = false;
    const TkrSqlTableProxy* FOwner = nullptr;
};

// Gives both references or neither, so a caller may test the left one alone. References with
// arguments are refused, as an argument could belong to a different table than the reference
// itself.
std::pair<TkrSqlFieldRef*, TkrSqlFieldRef*> ComparedColumns(TkrSqlCP& aPrimary) {
    if (!aPrimary.Is<TkrSqlCPSimple>()) return {};
    const auto& cmp = static_cast<const TkrSqlCPSimple&>(aPrimary);
    if (cmp.SimpleExp1() == nullptr || cmp.SimpleExp2() == nullptr) return {};
    TkrSqlFieldRef* left = cmp.SimpleExp1()->PlainReference();
    TkrSqlFieldRef* right = cmp.SimpleExp2()->PlainReference();
    if (left == nullptr || right == nullptr || left->ArgCount() != 0 || right->ArgCount() != 0) return {};
    return {left, right};
}

// A comparison of a plain column (no arguments) with a literal, either way round: the column, else
// nullptr. The literal names no table and reads no row: the comparison refers to and depends on
// exactly what the column does.
TkrSqlFieldRef* ColumnAgainstLiteral(TkrSqlCP& aPrimary) {
    if (!aPrimary.Is<TkrSqlCPSimple>()) return nullptr;
    const auto& cmp = static_cast<const TkrSqlCPSimple&>(aPrimary);
    if (cmp.SimpleExp1() == nullptr || cmp.SimpleExp2() == nullptr || cmp.RelOp() == roNone) return nullptr;
    // The right side is tried as the literal first. For two literals, such as 1 = 1, the side
    // taken as the column has to yield a plain reference as well, and without one the result is
    // nullptr.
    TkrSqlFieldRef* column = krIsLoneLiteral(cmp.SimpleExp2())   ? cmp.SimpleExp1()->PlainReference()
                             : krIsLoneLiteral(cmp.SimpleExp1()) ? cmp.SimpleExp2()->PlainReference()
                                                                 : nullptr;
    return column != nullptr && column->ArgCount() == 0 ? column : nullptr;
}

}  // namespace

// Gives each factor the lowest source index it refers to or depends on. Joins run from the last
// source down to 0, so that is the first moment when the tables it needs all have a current row.
// With sources 0 = C, 1 = B, 2 = A, a factor on A and B gets level 1 and can drop a row of B
// before C is read.
void krSetLevelDep(TkrSqlContext* aContext, TkrSqlCondTerm& aTerm, const TkrSqlRowRangeList& aSources) {
    std::vector<std::u16string> names;
    for (int32_t r = 0; r < aSources.Count(); ++r) names.push_back(krTableNameOf(*aSources.Item(r)->Table()));
    // Over many sources, the innermost source of each name (a to z folded, as SameTextAscii compares)
    // and of each table, made when a factor of two plain columns first asks.
    constexpr int32_t kWalkedSources = 8;
    std::unordered_map<std::u16string, int32_t> firstNamed;
    std::unordered_map<const TkrSqlTableProxy*, int32_t> firstOfTable;
    const auto firstSources = [&] {
        // The table map doubles as the flag that both maps are made; they are filled once and
        // serve the remaining factors.
        if (!firstOfTable.empty()) return;
        for (int32_t r = 0; r < aSources.Count(); ++r) {
            // emplace leaves an existing entry alone, so when a name or table occurs twice the
            // lower index, the innermost source, is kept.
            firstNamed.emplace(UpperAscii(names[static_cast<size_t>(r)]), r);
            firstOfTable.emplace(aSources.Item(r)->Table(), r);
        }
    };
    const auto lowest = [](int32_t& aLevel, const auto& aMap, const auto& aKey) {
        const auto found = aMap.find(aKey);
        if (found != aMap.end()) aLevel = std::min(aLevel, found->second);
    };
    for (int32_t i = 0; i < aTerm.CondFactorCount(); ++i) {
        TkrSqlCondFactor* factor = aTerm.CondFactor(i);
        // A factor that touches no source keeps the outermost level, where it is tested as early
        // as possible.
        int32_t level = aSources.Count() - 1;
        TkrSqlCP* primary = factor->CondPrimary();
        // Two plain columns (most factors of a join): the innermost source that either column names or
        // belongs to, the tests below on the references themselves without walking the comparison's
        // tree for every source; over many sources the names and tables are looked up.
        // A plain column compared with a literal is the same with the column alone (no right side).
        auto [left, right] =
            primary != nullptr ? ComparedColumns(*primary) : std::pair<TkrSqlFieldRef*, TkrSqlFieldRef*>{};
        if (left == nullptr && primary != nullptr) left = ColumnAgainstLiteral(*primary);
        if (left != nullptr) {
            // A comparison node without an operator has no effective right side: its owner is then
            // not asked, although its name still takes part below.
            const bool compared =
                right != nullptr && static_cast<const TkrSqlCPSimple&>(*primary).RelOp() != roNone;
            const std::u16string leftName = left->TableNameStr();
            const std::u16string rightName = right != nullptr ? right->TableNameStr() : std::u16string();
            ColumnOwner leftOwner(aContext, left);
            ColumnOwner rightOwner(aContext, compared ? right : nullptr);
            // Count() stands for not found. It is one past the last valid level, so the minimum
            // taken in lowest replaces it with a real hit.
            int32_t found = aSources.Count();
            if (aSources.Count() > kWalkedSources) {
                firstSources();
                lowest(found, firstNamed, UpperAscii(leftName));
                if (right != nullptr) lowest(found, firstNamed, UpperAscii(rightName));
            }
            if (found == 0) {
                // No source lies further in than 0, so the owners need not be resolved.
                level = 0;
            } else if (found < aSources.Count() && leftOwner.Bound() && (!compared || rightOwner.Bound())) {
                // A name match may not be the innermost dependency: with 12 sources, a column
                // named for source 7 but owned by the table of source 3 gets level 3. The owner
                // lookup replaces the walk only when the columns are bound, since a function may
                // depend on several tables.
                lowest(found, firstOfTable, leftOwner.Owner());
                if (compared) lowest(found, firstOfTable, rightOwner.Owner());
                level = found;
            } else {
                // Starts at the innermost source and stops at the first hit, which gives the same
                // minimum as the maps. It serves short lists, names found in no source and
                // functions.
                for (int32_t r = 0; r < aSources.Count(); ++r) {
                    const TkrSqlTableProxy& table = *aSources.Item(r)->Table();
                    const std::u16string& name = names[static_cast<size_t>(r)];
                    if (SameTextAscii(leftName, name) ||
                        (right != nullptr && SameTextAscii(rightName, name)) || leftOwner.DependsOn(table) ||
                        rightOwner.DependsOn(table)) {
                        level = r;
                        break;
                    }
                }
            }
        } else if (primary != nullptr)
            for (int32_t r = 0; r < aSources.Count(); ++r) {
                const TkrSqlTableProxy& table = *aSources.Item(r)->Table();
                // Other comparisons are searched through their tree for each source, by name first
                // and then by dependency.
                if (primary->RefersTo(names[static_cast<size_t>(r)]) || primary->DependsOn(aContext, table)) {
                    level = r;
                    break;
                }
            }
        factor->EvalLevel = level;
    }
}

// Tests just the factors assigned to aLevel, whose tables have rows by now. One false answer
// settles it at once; an unknown one is remembered, as a later factor may still be false. A level
// without factors answers true.
TkrSqlTriStateBool krFactorsOfLevel(TkrSqlCondTerm& aTerm, int32_t aLevel, TkrSqlContext* aContext) {
    if (aTerm.ctKnownValue == kvTrue) return tsbTrue;
    if (aTerm.ctKnownValue == kvFalse) return tsbFalse;
    bool unknown = false;
    for (int32_t i = 0; i < aTerm.CondFactorCount(); ++i) {
        TkrSqlCondFactor& factor = *aTerm.CondFactor(i);
        if (factor.EvalLevel != aLevel) continue;
        const TkrSqlTriStateBool answer = factor.AsBoolean(aContext);
        if (answer == tsbFalse) return tsbFalse;
        unknown = unknown || answer == tsbUnknown;
    }
    return unknown ? tsbUnknown : tsbTrue;
}

void TkrSqlRowRangeList::SetLevelDep(TkrSqlContext* aContext) { krSetLevelDep(aContext, *FCondTerm, *this); }

void TkrSqlRowRangeList::Join(TkrSqlContext* aContext, TkrSqlCondTerm* aCondTerm,
                              TkrSqlRowBuilderCallback aCreateResultRecord, void* aUserData,
                              bool aReadReversed) {
    if (aContext == nullptr || aCondTerm == nullptr || FList.empty()) Fail(__LINE__);
    for (auto& range : FList) range->ResetIterateCalled();
    FReadReversed = aReadReversed;
    // Must be set before SetLevelDep, which reads the term through FCondTerm.
    FCondTerm = aCondTerm;
    SetLevelDep(aContext);
    FCreateResultRecord = std::move(aCreateResultRecord);
    FUserData = aUserData;
    // The last range is the outermost loop. IterateRow lowers Level by one per nesting and ends at
    // 0.
    Level = Count() - 1;
    JoinLevel(aContext);
}

// Runs one complete scan of the range at the current level. For levels below the outermost, that
// is one scan per accepted row of the level above.
void TkrSqlRowRangeList::JoinLevel(TkrSqlContext* aContext) {
    TkrSqlRowRange* range = Item(Level);
    WroteRow = false;
    range->ApplyRange(aContext, *this, FReadReversed, Level != 1);
    // WroteRow was cleared before this scan, so it tells whether the current outer row found a
    // partner. If not, an outer join still delivers the row once, with the inner table set to its
    // null record. The row stamp is renewed first, as for a row that was read.
    if (FOuterJoin && Level == 0 && !WroteRow) {
        aContext->StampNewRow();
        range->Table()->NullRecord();
        FCreateResultRecord(FUserData);
    }
}

// Called for each row of the scan at Level. A rejected row returns true; at level 0 an accepted
// row returns the answer of the result callback.
bool TkrSqlRowRangeList::IterateRow(void* aCookie) {
    if (aCookie == nullptr) Fail(__LINE__);
    auto* context = static_cast<TkrSqlContext*>(aCookie);
    if (fActiveFilters != nullptr)
        for (auto& filter : *fActiveFilters)
            if (filter->AsBoolean(context) != tsbTrue) return true;
    // Counted after the active filters, so rows they reject are not included.
    ++FRecordsRead;
    context->StampNewRow();
    // Looks at the deadline once in 1024 counted rows, at 1024, 2048 and so on, which keeps the
    // check cheap in tight loops.
    if ((static_cast<uint32_t>(FRecordsRead) & 1023u) == 0) krCheckThreadDeadline();
    if (Level == 0) {
        // The whole term is tested here, factors of outer levels included. This is where the marks
        // set by ApplyKeyRange save work. Unknown rejects the row just as false does.
        if (FCondTerm->AsBoolean(context) != tsbTrue) return true;
        WroteRow = true;
        return FCreateResultRecord(FUserData);
    }
    // An inner join drops the row now if a factor of this level fails. An outer join must go on
    // regardless: dropping the row here would also lose the null-extended result that JoinLevel
    // creates for it.
    if (FOuterJoin || krFactorsOfLevel(*FCondTerm, Level, context) == tsbTrue) {
        // These filters belong to this level's table. They are set aside before going down, since
        // the inner scan tests whatever fActiveFilters holds and clears it at its end, and put
        // back for the next row here.
        std::vector<std::unique_ptr<TkrSqlCondFactor>>* filters = fActiveFilters;
        fActiveFilters = nullptr;
        --Level;
        try {
            JoinLevel(context);
        } catch (...) {
            // The level is restored on an exception as well, so the handlers of the outer scans
            // unwind with a consistent Level.
            ++Level;
            fActiveFilters = filters;
            throw;
        }
        ++Level;
        fActiveFilters = filters;
    }
    return true;
}

}  // namespace kr
