/*
 * Evaluates the SQL functions POSITION, SUBSTRING, OVERLAY, TRIM, CHAR_LENGTH and OCTET_LENGTH as
 * nodes of an expression tree. A shared base walks the child expressions for binding, comparison
 * and analysis, so the concrete nodes add type rules, evaluation, storage and their SQL text.
 * GetValue first has GetType run the type check once per binding, then evaluates the children,
 * gives null for a null among them and works on UTF-16 text. The substring node also keeps what it
 * learned about its pattern, span and source column between rows. That state depends on the
 * binding and must be dropped before the children change.
 */
#include "engine/sql/expr/string_function_nodes.h"

#include <limits>

#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/direct_column.h"
#include "engine/sql/expr/regular_expression.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"string_function_nodes";

// The text the string functions work on: a BLOB's bytes in the ANSI code page, else the string form.
std::u16string ValueText(const os::Variant& aValue) {
    return aValue.IsByteArray() ? VariantBlobToString(aValue) : aValue.AsString();
}
// The same, seen in the value itself when it holds a UTF-16 text, else made in aScratch.
std::u16string_view ValueText(const os::Variant& aValue, std::u16string& aScratch) {
    // The returned view points into aValue or into aScratch, so both must stay alive and unchanged
    // while it is used. Only the other value types pay for a conversion and a copy.
    if (aValue.Type() == os::varUString || aValue.Type() == os::varOleStr) return aValue.StringRef();
    aScratch = ValueText(aValue);
    return aScratch;
}

// Wide memo is not counted here; FromSpan tests for krtBlobWideMemo separately.
bool IsWideText(TkrFieldType aType) { return aType == krtWideChar || aType == krtWideString; }

std::unique_ptr<TkrSqlSimpleExpression> CloneArg(const std::unique_ptr<TkrSqlSimpleExpression>& aSource,
                                                 TkrSqlNode* aParent) {
    // An absent optional argument stays absent in the copy, so callers need no test of their own.
    return aSource ? CloneNodeAs(*aSource, aParent) : nullptr;
}

std::unique_ptr<TkrSqlSimpleExpression> ReadArgOpt(TkrSqlPSMReader& aStream, TkrSqlNode* aOwner) {
    std::unique_ptr<TkrSqlNode> node = aStream.ReadNodeOpt(aOwner);
    // The class is checked while the unique_ptr still owns the node, so a throw frees it. The same
    // check makes the static_cast after release() valid.
    if (node && !node->Is<TkrSqlSimpleExpression>()) throw EkrInternalSQLException(u"Invalid class typecast");
    return std::unique_ptr<TkrSqlSimpleExpression>(static_cast<TkrSqlSimpleExpression*>(node.release()));
}

// A stored enumeration value from 0 to aLast; another number is refused.
template <class Enum>
Enum ReadEnum(TkrSqlPSMReader& aStream, Enum aLast, std::u16string_view aFunction) {
    // The bounds hold only for enumerations that run from 0 to aLast without gaps. Code behind
    // this relies on the check: TRIM, for instance, uses its loaded option as an array index in
    // ToString.
    const int32_t value = aStream.ReadInt();
    if (value < 0 || value > static_cast<int32_t>(aLast))
        throw EkrInternalSQLException(u"A stored " + std::u16string(aFunction) + u" has an unknown option");
    return static_cast<Enum>(value);
}

// Makes an argument that the stream holds as optional a required one, so a damaged definition
// fails at load with a named function and not later in Need.
void RequireStored(const std::unique_ptr<TkrSqlSimpleExpression>& aArg, std::u16string_view aFunction) {
    if (!aArg)
        throw EkrInternalSQLException(u"A stored " + std::u16string(aFunction) + u" misses an argument");
}

std::u16string ArgText(const std::unique_ptr<TkrSqlSimpleExpression>& aArg) {
    // Unlike Need, this accepts a missing argument and prints nothing for it, so ToString also
    // works on a node that is only partly built.
    return aArg ? aArg->ToString() : std::u16string();
}

}  // namespace

// --- TkrSqlsfArgumentFunc -------------------------------------------------------------------------------

TkrSqlSimpleExpression& TkrSqlsfArgumentFunc::Need(const std::unique_ptr<TkrSqlSimpleExpression>& aArg) {
    // The dereference below counts on krAssertionFailure not returning. Use Need for arguments the
    // node cannot work without, and test the pointer itself for optional ones.
    if (!aArg) krAssertionFailure(kUnit, __LINE__);
    return *aArg;
}

// The type is kept until Unbind, Assign or LoadFromStream resets TypeKnown. The flag is set after
// CheckTypes, so a check that throws leaves it false and the next call checks again.
TkrFieldType TkrSqlsfArgumentFunc::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) {
        FType = CheckTypes(aContext);
        TypeKnown = true;
    }
    return FType;
}

// The callback hands out one argument per call and a null once they are used up. Absent arguments
// therefore have to be skipped, or they would look like the end: the list a, null, b is handed out
// as a, b, null. Both args and next are captured by reference and live on this frame during the
// walk.
void TkrSqlsfArgumentFunc::CheckIfStatic(TkrSqlContext* aContext) {
    const std::vector<TkrSqlSimpleExpression*> args = Arguments();
    size_t next = 0;
    senHasStaticValue = WeakestLevel(aContext, [&]() -> TkrSqlExprNode* {
        while (next < args.size() && args[next] == nullptr) ++next;
        return next < args.size() ? args[next++] : nullptr;
    });
}

// One argument that is not deterministic decides the result; a node without arguments counts as
// deterministic.
bool TkrSqlsfArgumentFunc::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr && !arg->IsDeterministic(aContext, aWithinRow)) return false;
    return true;
}

bool TkrSqlsfArgumentFunc::RefersTo(std::u16string_view aTableName) const {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr && arg->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlsfArgumentFunc::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr && arg->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

bool TkrSqlsfArgumentFunc::RefersToContextVars(TkrSqlContext* aContext) {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr && arg->RefersToContextVars(aContext)) return true;
    return false;
}

// Stops at the first argument that reports a simplification, so the arguments after it are not
// visited in that call.
bool TkrSqlsfArgumentFunc::Simplify(TkrSqlContext* aContext) {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr && arg->Simplify(aContext)) return true;
    return false;
}

// The kept type goes too, because the next binding may give the arguments other types.
void TkrSqlsfArgumentFunc::Unbind() {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr) arg->Unbind();
    TypeKnown = false;
}

// The node itself is reported before its arguments, and these follow in the order of Arguments().
void TkrSqlsfArgumentFunc::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr) arg->Traverse(aCallback, aUserData, aIncludeNested);
}

// The exact class is compared first. That makes the cast valid here and also in the Equals
// methods, which cast only after this returned true. The loop indexes both lists by the size of
// the first, so a class must return the same number of entries from each instance, with null for
// an absent argument.
bool TkrSqlsfArgumentFunc::SameArguments(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const std::vector<TkrSqlSimpleExpression*> mine = Arguments();
    const std::vector<TkrSqlSimpleExpression*> theirs =
        static_cast<const TkrSqlsfArgumentFunc&>(aNode).Arguments();
    for (size_t i = 0; i < mine.size(); ++i)
        if (!NodesIdentical(mine[i], theirs[i])) return false;
    return true;
}

bool TkrSqlsfArgumentFunc::AnyArgumentAggregate(bool aStrict) const {
    for (TkrSqlSimpleExpression* arg : Arguments())
        if (arg != nullptr && arg->IsAggregate(aStrict)) return true;
    return false;
}

// --- TkrSqlsfPosition -----------------------------------------------------------------------------------

void TkrSqlsfPosition::Clear() {
    FArg1.reset();
    FArg2.reset();
}

// Both operands must match as text, and the result is an integer whatever their types are.
TkrFieldType TkrSqlsfPosition::CheckTypes(TkrSqlContext* aContext) {
    Need(FArg1).MatchType(aContext, krtShortString);
    Need(FArg2).MatchType(aContext, krtShortString);
    return krtInt32;
}

// The first argument is the text looked for and the second the text searched. Both are evaluated
// before either is tested for null, and one null is enough to make the result null.
os::Variant TkrSqlsfPosition::GetValue(TkrSqlContext* aContext) {
    GetType(aContext);
    HasStaticValue(aContext);
    const os::Variant needle = Need(FArg1).GetValue(aContext);
    const os::Variant haystack = Need(FArg2).GetValue(aContext);
    if (needle.IsNull() || haystack.IsNull()) return os::Variant::Null();
    os::Variant value = krSqlPosition(os::Variant(ValueText(needle)), os::Variant(ValueText(haystack)));
    if (FResultUnit == clruBytes && FArg2->GetType(aContext) == krtWideString)
        value = os::Variant::FromInt32(value.AsInt32() * 2);
    return value;
}

void TkrSqlsfPosition::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    if (aExpectedType != krtInt32) RaiseTypeMismatch(u"");
}

// The clones get this node as their parent. The kept type is reset because it was derived from the
// arguments just replaced.
void TkrSqlsfPosition::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfPosition>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfPosition&>(aSource);
    FArg1 = CloneArg(source.FArg1, this);
    FArg2 = CloneArg(source.FArg2, this);
    FResultUnit = source.FResultUnit;
    TypeKnown = false;
}

bool TkrSqlsfPosition::Equals(const TkrSqlNode& aNode) const {
    return SameArguments(aNode) && FResultUnit == static_cast<const TkrSqlsfPosition&>(aNode).FResultUnit;
}

// Reads in the order SaveToStream writes. The second argument is written with WriteNodeOpt, so it
// has to be read in the optional form and is then required separately.
void TkrSqlsfPosition::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FArg1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FArg2 = ReadArgOpt(aStream, this);
    RequireStored(FArg2, u"POSITION");
    FResultUnit = ReadEnum(aStream, clruBytes, u"POSITION");
    TypeKnown = false;
}

void TkrSqlsfPosition::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(Need(FArg1));
    aStream.WriteNodeOpt(FArg2.get());
    aStream.WriteInt(FResultUnit);
}

std::u16string TkrSqlsfPosition::ToString() const {
    return u" POSITION(" + ArgText(FArg1) + u" IN " + ArgText(FArg2) + u")";
}

// --- TkrSqlsfSubString ----------------------------------------------------------------------------------

TkrSqlsfSubString::TkrSqlsfSubString(TkrSqlNode* aParent) : TkrSqlsfArgumentFunc(aParent) {}
TkrSqlsfSubString::~TkrSqlsfSubString() { Clear(); }

// Forgets everything learned under the current binding, not just the pattern. FSourceColumn and
// FSourceField are plain pointers obtained through the first argument, so they must not outlive
// its binding. Resetting FSpanArgsKnown makes the next FromSpan call KnowSpanArgs, which in turn
// voids the kept span.
void TkrSqlsfSubString::DropKeptPattern() {
    RegEx.reset();
    CachedGroup = os::Variant();
    FSpanArgsKnown = FSourceKnown = false;
    FSourceColumn = nullptr;
    FSourceField = nullptr;
}

// The kept pointers go before the arguments they were found through. The options return to their
// defaults because LoadFromStream starts here and sets only those options that the stored version
// contains.
void TkrSqlsfSubString::Clear() {
    DropKeptPattern();
    FArg1.reset();
    FArg2.reset();
    FArg3.reset();
    FArgPlacing.reset();
    FPositionUnits = clruCharCount;
    FFromDirection = FArg3Direction = dirLeft;
    FArg2IsSimilar = FArg3IsTo = FSimilarIgnoreCase = false;
    FDateTimeComponent = iUnspec;
}

int32_t TkrSqlsfSubString::GetSize(TkrSqlContext* aContext) { return Need(FArg1).GetSize(aContext); }

const TkrLocaleDescriptor* TkrSqlsfSubString::GetLocaleDesc(TkrSqlContext* aContext) {
    return Need(FArg1).GetLocaleDesc(aContext);
}

// OVERLAY on a date or time part has its own rules and returns early, since that form has no start
// or length. The result has the type of the source in both forms.
TkrFieldType TkrSqlsfSubString::CheckTypes(TkrSqlContext* aContext) {
    TkrSqlSimpleExpression& source = Need(FArg1);
    if (IsOverlay() && FDateTimeComponent != iUnspec) {
        // Relies on the order of the interval values: those up to iDay belong to a date and the
        // later ones to a time. iUnspec has been ruled out by the condition above. Only seconds
        // take a fractional replacement; the other parts take an integer.
        source.MatchType(aContext, FDateTimeComponent <= iDay ? krtDate : krtTime);
        Need(FArgPlacing).MatchType(aContext, FDateTimeComponent == iSecond ? krtDouble : krtInt32);
        return source.GetType(aContext);
    }
    source.MatchType(aContext, krtShortString);
    // With SIMILAR the second argument is a pattern text, otherwise a start position.
    Need(FArg2).MatchType(aContext, FArg2IsSimilar ? krtShortString : krtInt32);
    // With SIMILAR the third argument names a group by text or by number, so its own type decides
    // which check applies. Without SIMILAR it is a length or an end position and must match an
    // integer.
    if (FArg3)
        FArg3->MatchType(aContext, FArg2IsSimilar && IsCharacterType(FArg3->GetType(aContext))
                                       ? krtShortString
                                       : krtInt32);
    if (IsOverlay()) Need(FArgPlacing).MatchType(aContext, krtShortString);
    return source.GetType(aContext);
}

void TkrSqlsfSubString::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    // Only OVERLAY can have a date or time part; for SUBSTRING the component is ignored and a
    // character or BLOB type is expected. A date part accepts a date or a timestamp, a time part a
    // time or a timestamp.
    const TkrSqlIntervalDef component = IsOverlay() ? FDateTimeComponent : iUnspec;
    bool accepted;
    if (component == iUnspec)
        accepted = IsCharacterOrBlobType(aExpectedType);
    else if (component <= iDay)
        accepted = aExpectedType == krtDate || aExpectedType == krtDateTime;
    else
        accepted = aExpectedType == krtTime || aExpectedType == krtDateTime;
    if (!accepted) RaiseTypeMismatch(u"");
}

// What may be kept between rows depends on which arguments are static, so the kept state goes
// before those levels are worked out again.
void TkrSqlsfSubString::CheckIfStatic(TkrSqlContext* aContext) {
    DropKeptPattern();
    TkrSqlsfArgumentFunc::CheckIfStatic(aContext);
}

// Runs before the arguments are unbound, while the kept column and field pointers still refer to a
// live binding.
void TkrSqlsfSubString::Unbind() {
    DropKeptPattern();
    TkrSqlsfArgumentFunc::Unbind();
}

bool TkrSqlsfSubString::SimilarSpan(TkrSqlContext* aContext, std::u16string_view aText, int64_t& aFirst,
                                    int64_t& aLast, bool& aMatched) {
    // Returns false when the pattern or the group is null, which makes the whole result null. A
    // text that does not match returns true with aMatched false, so callers must test both. perRow
    // owns a pattern compiled for this call only and has to live until the search is done.
    std::unique_ptr<TkrSqlRegularExpression> perRow;
    TkrSqlRegularExpression* regex = RegEx.get();
    if (regex == nullptr) {
        const os::Variant pattern = Need(FArg2).GetValue(aContext);
        if (pattern.IsNull()) return false;
        perRow = std::make_unique<TkrSqlRegularExpression>(ValueText(pattern), FSimilarIgnoreCase);
        regex = perRow.get();
        // A static pattern is compiled once and then kept. Moving the unique_ptr hands over
        // ownership but leaves the object where it is, so the raw pointer in regex stays valid.
        if (FArg2->HasStaticValue(aContext) == hsvYes) RegEx = std::move(perRow);
    }
    // An empty variant means that no group has been kept yet, which differs from a null group. A
    // null returns before it could be kept and is therefore evaluated again for the next row.
    os::Variant group = CachedGroup;
    if (FArg3 && group.IsEmpty()) {
        const os::Variant value = FArg3->GetValue(aContext);
        if (value.IsNull()) return false;
        // Reduced to a text or a 32-bit integer, the two forms in which a group is looked up
        // below.
        group = value.IsString() ? os::Variant(value.AsString()) : os::Variant::FromInt32(value.AsInt32());
        if (FArg3->HasStaticValue(aContext) == hsvYes) CachedGroup = group;
    }
    TkrSqlRegularExpression::Span span;
    aMatched = regex->Search(aText, &span);
    // The group lookup replaces the span of the whole match with that of the group. A group that
    // is not found counts as no match, even though the pattern itself was found.
    if (aMatched && FArg3) {
        // A negative number is no group of any pattern.
        aMatched = group.IsString() ? regex->GroupSpan(group.AsString(), span)
                                    : regex->GroupSpan(static_cast<uint32_t>(group.AsInt32()), span);
    }
    // Turns a start counted from 0 and a length into first and last positions counted from 1, both
    // inclusive. Start 2 with length 3 gives 3 and 5; an empty match at 2 gives 3 and 2, so a last
    // below the first means an empty span. The values mean something only if aMatched is true.
    aFirst = static_cast<int64_t>(span.Start) + 1;
    aLast = static_cast<int64_t>(span.Start + span.Length);
    return true;
}

// Static nulls are remembered as flags, so FromSpan can answer null without evaluating the
// argument again. Arguments that are not static are left for FromSpan to read on each row.
void TkrSqlsfSubString::KnowSpanArgs(TkrSqlContext* aContext) {
    // A start and a length fixed for the node's life are read once per binding.
    FStartStatic = Need(FArg2).HasStaticValue(aContext) == hsvYes;
    FThirdStatic = FArg3 && FArg3->HasStaticValue(aContext) == hsvYes;
    if (FStartStatic) {
        const os::Variant start = FArg2->GetValue(aContext);
        FKeptStartNull = start.IsNull();
        if (!FKeptStartNull) FKeptStart = start.AsInt64();
    }
    if (FThirdStatic) {
        const os::Variant third = FArg3->GetValue(aContext);
        FKeptThirdNull = third.IsNull();
        if (!FKeptThirdNull) FKeptThird = third.AsInt64();
    }
    // No text has the length -1, so the first FromSpan after this has to work out its span.
    FSpanTextLength = -1;
    FSpanArgsKnown = true;
}

// Returns false if the start or the third argument is null; aFirst and aLast are then not set.
bool TkrSqlsfSubString::FromSpan(TkrSqlContext* aContext, std::u16string_view aText, int64_t aDefaultLength,
                                 int64_t& aFirst, int64_t& aLast) {
    if (!FSpanArgsKnown) KnowSpanArgs(aContext);
    // Fixed arguments select the same span of every text of the same length.
    const bool fixed = FStartStatic && (!FArg3 || FThirdStatic);
    const int64_t length = static_cast<int64_t>(aText.size());
    // The default length is part of the key because OVERLAY passes the length of its replacement,
    // which can change from row to row. With fixed arguments 2 and 3, a second text of 10
    // characters reuses the span of the first, while one of 4 characters has it worked out anew.
    // Null arguments never get as far as storing a span, so a hit is a real one.
    if (fixed && length == FSpanTextLength && aDefaultLength == FSpanDefault) {
        aFirst = FSpanFirst;
        aLast = FSpanLast;
        return true;
    }
    TkrSubstringSpec spec;
    if (FStartStatic) {
        if (FKeptStartNull) return false;
        spec.Start = FKeptStart;
    } else {
        const os::Variant start = Need(FArg2).GetValue(aContext);
        if (start.IsNull()) return false;
        spec.Start = start.AsInt64();
    }
    spec.FromDirection = FFromDirection;
    // HasThird separates a missing third argument from a given one; only when it is missing should
    // aDefaultLength matter.
    if (FArg3) {
        if (FThirdStatic) {
            if (FKeptThirdNull) return false;
            spec.Third = FKeptThird;
        } else {
            const os::Variant third = FArg3->GetValue(aContext);
            if (third.IsNull()) return false;
            spec.Third = third.AsInt64();
        }
        spec.HasThird = true;
        spec.ThirdIsTo = FArg3IsTo;
        spec.ThirdDirection = FArg3Direction;
    }
    const TkrFieldType sourceType = FPositionUnits == clruBytes ? FArg1->GetType(aContext) : krtNullString;
    if (FPositionUnits == clruBytes && (IsWideText(sourceType) || sourceType == krtBlobWideMemo)) {
        spec.Start /= 2;
        spec.Third /= 2;
    }
    krSubstringSpan(spec, length, aDefaultLength, aFirst, aLast);
    // A span that depends on a row's values is not stored, since the text length alone would not
    // identify it.
    if (fixed) {
        FSpanTextLength = length;
        FSpanDefault = aDefaultLength;
        FSpanFirst = aFirst;
        FSpanLast = aLast;
    }
    return true;
}

// Takes one of three paths: a plain span straight from a column's stored bytes, a plain span of
// the evaluated source, or the general path for OVERLAY and SIMILAR. GetType comes first so that
// the argument types have been checked before anything is read.
os::Variant TkrSqlsfSubString::GetValue(TkrSqlContext* aContext) {
    GetType(aContext);
    // The choice of path is made once and holds until DropKeptPattern resets FSourceKnown.
    if (!FSourceKnown) {
        // A source that is one bound column is read through its reference, past the expression's layers.
        FSourceColumn = Need(FArg1).PlainReference();
        // A reference without a field in this context cannot be read directly, so the source is
        // then evaluated as an ordinary expression.
        if (FSourceColumn != nullptr && FSourceColumn->GetField(aContext, false) == nullptr)
            FSourceColumn = nullptr;
        FOverlay = IsOverlay();
        // A plain span of a text column never padded reads the column's stored text.
        FSourceField = FSourceColumn != nullptr && !FOverlay && !FArg2IsSimilar
                           ? krDirectTextField(Need(FArg1), aContext)
                           : nullptr;
        // The reader has to accept the column's type, code page and buffer length. If it refuses,
        // the field is given up and the evaluated source is used.
        if (FSourceField != nullptr && !FSourceText.Bind(FSourceField->GetType(), FSourceField->GetCodepage(),
                                                         FSourceField->FieldBufferLength()))
            FSourceField = nullptr;
        FSourceKnown = true;
    }
    if (FSourceField != nullptr) {
        // A null pointer stands for a null column value here, so it must be tested before the text
        // is read.
        const uint8_t* data = FSourceField->StoredBytes();
        if (data == nullptr) return os::Variant::Null();
        const std::u16string_view text = FSourceText.Read(data);
        int64_t first = 0, last = 0;
        // The largest 32-bit integer is the default length for a SUBSTRING without a third
        // argument.
        if (!FromSpan(aContext, text, std::numeric_limits<int32_t>::max(), first, last))
            return os::Variant::Null();
        return os::Variant(krSpanText(text, first, last));
    }
    // FSource and FTextScratch are members reused from row to row. The text views below may point
    // into either of them, so neither may be refilled before the result has been built.
    const os::Variant& source = FSource;
    if (FSourceColumn != nullptr)
        FSourceColumn->GetValueInto(aContext, FSource);
    else
        Need(FArg1).GetValueInto(aContext, FSource);
    // A null source ends the evaluation here, before the pattern, position or replacement is
    // looked at.
    if (source.IsNull()) return os::Variant::Null();
    const bool overlay = FOverlay;
    if (!overlay && !FArg2IsSimilar) {
        // The plain span of the source's text.
        const std::u16string_view text = ValueText(source, FTextScratch);
        int64_t first = 0, last = 0;
        if (!FromSpan(aContext, text, std::numeric_limits<int32_t>::max(), first, last))
            return os::Variant::Null();
        return os::Variant(krSpanText(text, first, last));
    }
    os::Variant placing;
    // The date and time form returns inside this block. It must not reach the code below, which
    // needs the second argument that this form does not have.
    if (overlay) {
        placing = FArgPlacing ? FArgPlacing->GetValue(aContext) : os::Variant::Null();
        if (placing.IsNull()) return os::Variant::Null();
        if (FDateTimeComponent != iUnspec)
            return os::Variant::FromDate(
                krOverlayDateTime(source.AsDouble(), FDateTimeComponent, placing.AsDouble()));
    }
    const std::u16string_view text = ValueText(source, FTextScratch);
    const std::u16string replacement = overlay ? ValueText(placing) : std::u16string();
    int64_t first = 0, last = 0;
    // If the pattern or its group is not found, the source text comes back whole, for SUBSTRING as
    // well as for OVERLAY.
    if (FArg2IsSimilar) {
        bool matched = false;
        if (!SimilarSpan(aContext, text, first, last, matched)) return os::Variant::Null();
        if (!matched) return os::Variant(std::u16string(text));
    } else {
        // An OVERLAY without a length covers as many characters as the replacement has: placing XY
        // from position 3 gives a default length of 2.
        const int64_t defaultLength =
            overlay ? static_cast<int64_t>(replacement.size()) : std::numeric_limits<int32_t>::max();
        if (!FromSpan(aContext, text, defaultLength, first, last)) return os::Variant::Null();
    }
    // Both functions share the same span; OVERLAY puts the replacement in its place and SUBSTRING
    // cuts it out.
    return os::Variant(overlay ? krOverlaySpan(text, replacement, first, last)
                               : krSpanText(text, first, last));
}

// Gives the lowest stored version that can hold the options in use. A plain FROM 2 FOR 3 is
// version 1, a RIGHT direction or a TO needs 2, and SIMILAR needs 3. An option added to the stored
// form needs a step here and in both stream methods.
int32_t TkrSqlsfSubString::GetVersion() const {
    if (FArg2IsSimilar) return 3;
    return FFromDirection != dirLeft || FArg3IsTo || FArg3Direction != dirLeft ? 2 : 1;
}

// The classes must be exactly the same, not merely related. aSource must be another node, because
// Clear drops this node's arguments before the copies are made. The kept pattern and span are not
// copied; the new arguments produce their own.
void TkrSqlsfSubString::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfSubString&>(aSource);
    Clear();
    FArg1 = CloneArg(source.FArg1, this);
    FArg2 = CloneArg(source.FArg2, this);
    FArg3 = CloneArg(source.FArg3, this);
    FArgPlacing = CloneArg(source.FArgPlacing, this);
    FPositionUnits = source.FPositionUnits;
    FFromDirection = source.FFromDirection;
    FArg2IsSimilar = source.FArg2IsSimilar;
    FArg3IsTo = source.FArg3IsTo;
    FArg3Direction = source.FArg3Direction;
    FSimilarIgnoreCase = source.FSimilarIgnoreCase;
    FDateTimeComponent = source.FDateTimeComponent;
    TypeKnown = false;
}

// Compares the arguments and options only. The state kept between rows has no part in whether two
// nodes mean the same.
bool TkrSqlsfSubString::Equals(const TkrSqlNode& aNode) const {
    if (!SameArguments(aNode)) return false;
    const auto& other = static_cast<const TkrSqlsfSubString&>(aNode);
    return FPositionUnits == other.FPositionUnits && FFromDirection == other.FFromDirection &&
           FArg2IsSimilar == other.FArg2IsSimilar && FArg3IsTo == other.FArg3IsTo &&
           FArg3Direction == other.FArg3Direction && FSimilarIgnoreCase == other.FSimilarIgnoreCase &&
           FDateTimeComponent == other.FDateTimeComponent;
}

void TkrSqlsfSubString::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    TypeKnown = false;
    const std::u16string_view title = IsOverlay() ? u"OVERLAY" : u"SUBSTRING";
    FArg1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    if (IsOverlay()) {
        FArgPlacing = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
        FDateTimeComponent = ReadEnum(aStream, iSecond, title);
        // The date and time form is stored without the fields that follow. The second and third
        // arguments stay null, as Clear left them.
        if (FDateTimeComponent != iUnspec) return;
    }
    FArg2 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FArg3 = ReadArgOpt(aStream, this);
    FPositionUnits = ReadEnum(aStream, clruBytes, title);
    // An older stored version lacks these fields and keeps the defaults from Clear: both
    // directions from the left, FOR and no SIMILAR.
    if (aStream.Version() >= 2) {
        FFromDirection = ReadEnum(aStream, dirRight, title);
        FArg3IsTo = aStream.ReadBool();
        FArg3Direction = ReadEnum(aStream, dirRight, title);
    }
    if (aStream.Version() >= 3) {
        FArg2IsSimilar = aStream.ReadBool();
        FSimilarIgnoreCase = aStream.ReadBool();
    }
}

// The order of the fields must match LoadFromStream.
void TkrSqlsfSubString::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(Need(FArg1));
    if (IsOverlay()) {
        aStream.WriteNode(Need(FArgPlacing));
        aStream.WriteInt(FDateTimeComponent);
        if (FDateTimeComponent != iUnspec) return;
    }
    aStream.WriteNode(Need(FArg2));
    aStream.WriteNodeOpt(FArg3.get());
    aStream.WriteInt(FPositionUnits);
    // Writing follows GetVersion while reading follows the version of the stream, so the two have
    // to agree or the reader would take later data for these options.
    const int32_t version = GetVersion();
    if (version >= 2) {
        aStream.WriteInt(FFromDirection);
        aStream.WriteBool(FArg3IsTo);
        aStream.WriteInt(FArg3Direction);
    }
    if (version >= 3) {
        aStream.WriteBool(FArg2IsSimilar);
        aStream.WriteBool(FSimilarIgnoreCase);
    }
}

std::u16string TkrSqlsfSubString::ToString() const {
    std::u16string text = IsOverlay() ? u" OVERLAY(" + ArgText(FArg1) + u" PLACING " + ArgText(FArgPlacing)
                                      : u" SUBSTRING(" + ArgText(FArg1);
    if (IsOverlay() && FDateTimeComponent != iUnspec) {
        text += u" IN " + std::u16string(IntervalDefName(FDateTimeComponent));
    } else if (FArg2IsSimilar) {
        text += u" SIMILAR TO " + ArgText(FArg2);
        if (FSimilarIgnoreCase) text += u" IGNORE CASE ";
        if (FArg3) text += u" GROUP " + FArg3->ToString();
    } else {
        text += u" FROM ";
        if (FFromDirection == dirRight) text += u"RIGHT ";
        text += ArgText(FArg2);
        if (FArg3) {
            text += FArg3IsTo ? u" TO " : u" FOR ";
            // The direction of the third argument is spelled out only where it differs from that
            // of the start. With both from the right, RIGHT appears once, after FROM.
            if (FArg3Direction != FFromDirection) text += FArg3Direction == dirRight ? u"RIGHT " : u"LEFT ";
            text += FArg3->ToString();
        }
    }
    return text + u")";
}

// --- TkrSqlsfTrim ---------------------------------------------------------------------------------------

void TkrSqlsfTrim::Clear() {
    FArg1.reset();
    FArg2.reset();
}

// The roles of the arguments depend on their number. With two, the first is the trim character and
// the second the source; with one, the first is the source and blanks are trimmed.
TkrFieldType TkrSqlsfTrim::CheckTypes(TkrSqlContext* aContext) {
    Need(FArg1).MatchType(aContext, krtShortString);
    if (FArg2) {
        FArg2->MatchType(aContext, krtShortString);
        const TkrFieldType type = FArg1->GetType(aContext);
        bool single = type == krtChar || type == krtWideChar;
        // A string type does not tell its length, so the value itself is evaluated during the type
        // check. A null or a text such as xy is refused, while a single character passes.
        if (!single && (type == krtNullString || type == krtWideString)) {
            const os::Variant value = FArg1->GetValue(aContext);
            single = !value.IsNull() && ValueText(value).size() == 1;
        }
        if (!single)
            RaiseTypeMismatch(
                u" in Trim. First parameter character must be of type CHAR or a string of length 1!");
    }
    return Source().GetType(aContext);
}

// The trim character is tested for null before the source is evaluated, and either null makes the
// result null.
os::Variant TkrSqlsfTrim::GetValue(TkrSqlContext* aContext) {
    GetType(aContext);
    char16_t trimChar = u' ';
    if (FArg2) {
        const os::Variant character = Need(FArg1).GetValue(aContext);
        if (character.IsNull()) return os::Variant::Null();
        const std::u16string characterText = ValueText(character);
        const os::Variant source = FArg2->GetValue(aContext);
        if (source.IsNull()) return os::Variant::Null();
        // A trim character that evaluates to an empty text removes nothing.
        if (characterText.empty()) return os::Variant(ValueText(source));
        // The length was checked only once, when the type was determined. If a later row yields a
        // longer text, just its first character is trimmed.
        trimChar = characterText.front();
        return os::Variant(krTrim(ValueText(source), trimChar, FLTB));
    }
    const os::Variant source = Need(FArg1).GetValue(aContext);
    if (source.IsNull()) return os::Variant::Null();
    return os::Variant(krTrim(ValueText(source), trimChar, FLTB));
}

void TkrSqlsfTrim::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    if (!IsCharacterOrBlobType(aExpectedType)) RaiseTypeMismatch(u"");
}

void TkrSqlsfTrim::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfTrim>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfTrim&>(aSource);
    FArg1 = CloneArg(source.FArg1, this);
    FArg2 = CloneArg(source.FArg2, this);
    FLTB = source.FLTB;
    TypeKnown = false;
}

bool TkrSqlsfTrim::Equals(const TkrSqlNode& aNode) const {
    return SameArguments(aNode) && FLTB == static_cast<const TkrSqlsfTrim&>(aNode).FLTB;
}

// Clear leaves FLTB alone, which is harmless here because the stored option is always read.
void TkrSqlsfTrim::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FArg1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FArg2 = ReadArgOpt(aStream, this);
    FLTB = ReadEnum(aStream, ltbTrailing, u"TRIM");
    TypeKnown = false;
}

void TkrSqlsfTrim::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(Need(FArg1));
    aStream.WriteNodeOpt(FArg2.get());
    aStream.WriteInt(FLTB);
}

std::u16string TkrSqlsfTrim::ToString() const {
    // The names must stand in the order of the enumeration, as FLTB is used as the index. ReadEnum
    // limits a loaded value to ltbTrailing, which keeps it inside the array.
    static constexpr std::u16string_view kLTB[] = {u"BOTH", u"LEADING", u"TRAILING"};
    std::u16string text = u" TRIM(" + std::u16string(kLTB[FLTB]) + u" " + ArgText(FArg1);
    if (FArg2) text += u" FROM " + FArg2->ToString();
    return text + u")";
}

// --- TkrSqlsfCharLen and TkrSqlsfOctetLen -----------------------------------------------------------------

TkrFieldType TkrSqlsfCharLen::CheckTypes(TkrSqlContext* aContext) {
    Need(FArg1).MatchType(aContext, krtShortString);
    return krtInt32;
}

os::Variant TkrSqlsfCharLen::GetValue(TkrSqlContext* aContext) {
    GetType(aContext);
    const os::Variant value = Need(FArg1).GetValue(aContext);
    if (value.IsNull()) return os::Variant::Null();
    // A byte array is counted in bytes whichever unit is set, and without converting it to text
    // first.
    if (value.IsByteArray()) return os::Variant::FromInt32(static_cast<int32_t>(value.BytesRef().size()));
    int64_t count = static_cast<int64_t>(ValueText(value).size());
    // The text is held as UTF-16 here whatever the column stores, so the argument's declared type
    // decides whether a character counts as two octets. For abc that gives 6 with a wide type and
    // 3 with a narrow one.
    if (CountsOctets() && IsWideText(FArg1->GetType(aContext))) count *= 2;
    return os::Variant::FromInt32(static_cast<int32_t>(count));
}

void TkrSqlsfCharLen::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    if (aExpectedType != krtInt32) RaiseTypeMismatch(u"");
}

// The exact class is required, so a node that counts characters cannot be filled from one of a
// different class that shares this code.
void TkrSqlsfCharLen::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfCharLen&>(aSource);
    FArg1 = CloneArg(source.FArg1, this);
    FResultUnit = source.FResultUnit;
    TypeKnown = false;
}

bool TkrSqlsfCharLen::Equals(const TkrSqlNode& aNode) const {
    return SameArguments(aNode) && FResultUnit == static_cast<const TkrSqlsfCharLen&>(aNode).FResultUnit;
}

void TkrSqlsfCharLen::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FArg1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FResultUnit = ReadEnum(aStream, clruBytes, u"CHAR_LENGTH");
    TypeKnown = false;
}

void TkrSqlsfCharLen::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(Need(FArg1));
    aStream.WriteInt(FResultUnit);
}

std::u16string TkrSqlsfCharLen::ToString() const {
    return u" CHAR_LENGTH(" + ArgText(FArg1) + (FResultUnit == clruBytes ? u" USING OCTETS " : u"") + u")";
}

// Only the argument is stored, with no result unit as in CHAR_LENGTH. Reading a unit here would
// consume data that belongs to whatever follows.
void TkrSqlsfOctetLen::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FArg1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    TypeKnown = false;
}

void TkrSqlsfOctetLen::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteNode(Need(FArg1)); }

std::u16string TkrSqlsfOctetLen::ToString() const { return u" OCTET_LENGTH(" + ArgText(FArg1) + u")"; }

}  // namespace kr
