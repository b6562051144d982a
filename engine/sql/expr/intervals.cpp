/*
 * Turns the text of an SQL interval literal, or of the parameter standing in for it, into year,
 * month, day and time amounts and moves a date by them. AddIntervalTo and SubtractIntervalFrom
 * both run Prepare, which parses the text if needed, and then Apply, which reads the parsed
 * amounts. The start and end fields decide both how the text is split and how the amounts are
 * applied, so Apply relies on a Parse done under the same pair. Streaming, copying and comparing
 * work on the source text and the fields, not on the parsed amounts.
 */
#include "engine/sql/expr/intervals.h"

#include "engine/sql/expr/value_rules.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_columns.h"
#include "platform/date_time.h"

namespace kr {

namespace {
// Indexed by the TkrSqlIntervalDef value, so the order must follow the enum, from iUnspec to
// iSecond.
constexpr std::u16string_view kDefNames[] = {u"Unspec", u"YEAR",   u"MONTH", u"DAY",
                                             u"HOUR",   u"MINUTE", u"SECOND"};

// A first filter on characters, not on their places. A minus passes here as the year-month
// separator, but '-5' for a DAY interval still fails in number(), so a sign has to come from
// FNegated.
bool IsAllowedIntervalChar(char16_t c) noexcept {
    return (c >= u'0' && c <= u'9') || c == u' ' || c == u'-' || c == u'.' || c == u':';
}
}  // namespace

std::u16string_view IntervalDefName(TkrSqlIntervalDef aDef) noexcept {
    return aDef <= iSecond ? kDefNames[aDef] : kDefNames[0];
}

TkrSqlIntervalLiteral::TkrSqlIntervalLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}
TkrSqlIntervalLiteral::~TkrSqlIntervalLiteral() = default;

void TkrSqlIntervalLiteral::SetFactor(std::unique_ptr<TkrSqlFacParm> aFactor) {
    FFactor = std::move(aFactor);
    // The amounts parsed so far belong to the former source of the text.
    Converted = false;
}

void TkrSqlIntervalLiteral::RaiseSyntax(std::u16string_view aDetail) const {
    RaiseStatementError(u"Syntax error in interval literal" + std::u16string(aDetail));
}

// The result is either empty or quoted, which is the form Parse expects. A NULL or empty parameter
// value gives the empty text.
std::u16string TkrSqlIntervalLiteral::SourceText(TkrSqlContext* aContext) const {
    std::u16string text;
    if (FFactor != nullptr) {
        const os::Variant value = FFactor->GetValue(aContext);
        if (!value.IsEmptyOrNull()) text = value.AsString();
    } else {
        text = ValueStr();
    }
    if (!text.empty() && text[0] != u'\'') text = QuoteWideText(text);
    return text;
}

// A literal without a parameter is parsed once. With a parameter the value is read on each call,
// since it may differ between executions, but an unchanged text is not parsed again.
void TkrSqlIntervalLiteral::Prepare(TkrSqlContext* aContext) {
    if (Converted && FFactor == nullptr) return;
    std::u16string text = SourceText(aContext);
    if (Converted && text == FParsedText) return;
    // Cleared before Parse, which may raise halfway with some amounts already set; the next call
    // then parses again instead of using them.
    Converted = false;
    Parse(text);
    FParsedText = std::move(text);
    Converted = true;
}

void TkrSqlIntervalLiteral::Parse(const std::u16string& aQuoted) {
    std::u16string_view inner;
    // Drops the quotes. An empty source text leaves inner empty.
    if (aQuoted.size() >= 2) inner = std::u16string_view(aQuoted).substr(1, aQuoted.size() - 2);
    for (char16_t c : inner)
        if (!IsAllowedIntervalChar(c))
            throw EkrInternalSQLException(u"Invalid character in interval literal%s:%s",
                                          {LocationStr(), std::u16string(1, c)});
    while (!inner.empty() && inner.front() == u' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == u' ') inner.remove_suffix(1);

    auto number = [&](std::u16string_view aPart) -> int32_t {
        int64_t value = 0;
        // Ten digits at most keep the sum far inside int64_t, so the INT32_MAX test below sees the
        // true value: 2147483647 passes, 2147483648 raises.
        bool valid = !aPart.empty() && aPart.size() <= 10;
        for (char16_t c : aPart) {
            if (c < u'0' || c > u'9') {
                valid = false;
                break;
            }
            value = value * 10 + (c - u'0');
        }
        if (!valid || value > INT32_MAX) RaiseSyntax(u": invalid number \"" + std::u16string(aPart) + u"\".");
        return static_cast<int32_t>(value);
    };
    // Splits at the first aSeparator; a missing one raises aMissing.
    auto split = [&](std::u16string_view aText, char16_t aSeparator, std::u16string_view aMissing,
                     std::u16string_view& aRest) {
        // Further separators stay in aRest and are left to the next step. In '2  03:30' the second
        // blank ends up in the hour part, where number() rejects it.
        const size_t at = aText.find(aSeparator);
        if (at == std::u16string_view::npos) RaiseSyntax(aMissing);
        aRest = aText.substr(at + 1);
        return aText.substr(0, at);
    };
    // S[.F]: seconds and the decimal fraction as milliseconds.
    auto seconds = [&](std::u16string_view aText) {
        const size_t dot = aText.find(u'.');
        if (dot == std::u16string_view::npos) {
            S1 = number(aText);
            MS1 = 0;
            return;
        }
        S1 = number(aText.substr(0, dot));
        const std::u16string_view fraction = aText.substr(dot + 1);
        number(fraction);  // digits only
        int32_t ms = 0;
        // Pads to three digits and cuts off the rest: .5 gives 500, .045 gives 45 and .1239 gives
        // 123.
        for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - u'0' : 0);
        MS1 = ms;
    };
    constexpr std::u16string_view kColon = u": \":\" expected.";
    auto minuteToSecond = [&](std::u16string_view aText) {
        std::u16string_view rest;
        M1 = number(split(aText, u':', kColon, rest));
        seconds(rest);
    };
    auto hourPart = [&](std::u16string_view aText, TkrSqlIntervalDef aEnd) {
        std::u16string_view rest;
        switch (aEnd) {
            case iHour:
                H1 = number(aText);
                break;
            case iMinute:
                H1 = number(split(aText, u':', kColon, rest));
                M1 = number(rest);
                break;
            // An end field of SECOND: '03:30:15.5' gives H1 = 3, M1 = 30, S1 = 15 and MS1 = 500.
            default:
                H1 = number(split(aText, u':', kColon, rest));
                minuteToSecond(rest);
                break;
        }
    };
    // A single field from an empty text (a NULL parameter) counts nothing.
    auto single = [&](std::u16string_view aText) { return aText.empty() ? 0 : number(aText); };

    // Amounts that the chosen fields don't mention must be zero, because Apply adds day and time
    // amounts together. M1 holds months when the interval starts at YEAR or MONTH, and minutes
    // otherwise.
    Y1 = M1 = D1 = H1 = S1 = MS1 = 0;
    std::u16string_view rest;
    switch (FStartDef) {
        case iYear:
            if (FEndDef == iUnspec) {
                Y1 = single(inner);
            } else if (FEndDef == iMonth) {
                Y1 = number(split(inner, u'-', u": \"-\" expected", rest));
                M1 = number(rest);
            } else {
                RaiseSyntax(u"");
            }
            break;
        case iMonth:
            if (FEndDef != iUnspec) RaiseSyntax(u"");
            M1 = single(inner);
            break;
        case iDay:
            if (FEndDef == iUnspec) {
                // Fields are compared by enum order below: an end field must be finer than the
                // start, so DAY TO MONTH raises.
                D1 = single(inner);
            } else if (FEndDef >= iHour) {
                D1 = number(split(inner, u' ', u": \" \" expected.", rest));
                hourPart(rest, FEndDef);
            } else {
                RaiseSyntax(u"");
            }
            break;
        case iHour:
            if (FEndDef == iUnspec)
                H1 = single(inner);
            else if (FEndDef >= iMinute)
                hourPart(inner, FEndDef);
            else
                RaiseSyntax(u"");
            break;
        case iMinute:
            if (FEndDef == iUnspec)
                M1 = single(inner);
            else if (FEndDef == iSecond)
                minuteToSecond(inner);
            else
                RaiseSyntax(u"");
            break;
        case iSecond:
            if (FEndDef != iUnspec) RaiseSyntax(u"");
            if (inner.find(u':') != std::u16string_view::npos)
                RaiseSyntax(u"Use \".\" to specify milliseconds.");
            // An empty text keeps the zeros set above, as single() does for the other fields.
            if (!inner.empty()) seconds(inner);
            break;
        default:
            RaiseSyntax(u"");
    }
}

os::DateTime TkrSqlIntervalLiteral::Apply(os::DateTime aTarget, bool aSubtract) const {
    // Subtracting a negated interval adds it: the sign is negative when exactly one of the two
    // flags is set.
    const int64_t sign = aSubtract != FNegated ? -1 : 1;
    switch (FStartDef) {
        case iYear:
        case iMonth: {
            // '2-6' YEAR TO MONTH gives 12 * 2 + 6 = 30 months. The 64-bit product can't overflow,
            // and the limit of 120000 months (10000 years) makes the cast to int below lossless.
            const int64_t months = sign * (12 * static_cast<int64_t>(Y1) + M1);
            if (months > 120000 || months < -120000)
                RaiseSyntax(u": invalid number \"" + FParsedText + u"\".");
            return os::IncMonth(aTarget, static_cast<int>(months));
        }
        default:
            if (FStartDef == iDay && FEndDef == iUnspec) return aTarget + static_cast<double>(sign * D1);
            // '2 03:30' DAY TO MINUTE adds 3 hours and 30 minutes, then 2 whole days. The amounts
            // lie between 0 and INT32_MAX, so their negatives fit int32_t too.
            return AddTimeOffset(aTarget, static_cast<int32_t>(sign * H1), static_cast<int32_t>(sign * M1),
                                 static_cast<int32_t>(sign * S1), static_cast<int32_t>(sign * MS1)) +
                   static_cast<double>(sign * D1);
    }
}

void TkrSqlIntervalLiteral::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (aExpectedType != krtDate && aExpectedType != krtDateTime) RaiseTypeMismatch(u"");
    // Reports a malformed literal during type matching. A parameter's text is left until the
    // interval is applied.
    if (FFactor == nullptr) Prepare(aContext);
}

os::DateTime TkrSqlIntervalLiteral::AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget) {
    Prepare(aContext);
    return Apply(aTarget, false);
}

os::DateTime TkrSqlIntervalLiteral::SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget) {
    Prepare(aContext);
    return Apply(aTarget, true);
}

void TkrSqlIntervalLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlIntervalLiteral>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlIntervalLiteral&>(aSource);
    SetValueStr(source.ValueStr());
    FStartDef = source.FStartDef;
    FEndDef = source.FEndDef;
    FNegated = source.FNegated;
    FFactor.reset();
    if (source.FFactor != nullptr) {
        // The copy gets a parameter factor of its own, with this node as its parent.
        std::unique_ptr<TkrSqlNode> factor = source.FFactor->Clone(this);
        FFactor.reset(static_cast<TkrSqlFacParm*>(factor.release()));
    }
    // The amounts are not copied; the next Prepare parses them from the copied source.
    Converted = false;
}

// Compares the source as written, so neither side has to be parsed, and '1' and '01' count as
// different.
bool TkrSqlIntervalLiteral::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlIntervalLiteral>()) return false;
    const auto& other = static_cast<const TkrSqlIntervalLiteral&>(aNode);
    return krSameTextAscii(other.ValueStr(), ValueStr()) && other.FStartDef == FStartDef &&
           other.FEndDef == FEndDef && other.FNegated == FNegated &&
           NodesIdentical(other.FFactor.get(), FFactor.get());
}

void TkrSqlIntervalLiteral::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The end field comes before the start field, as SaveToStream writes them. Both are checked as
    // plain integers before the casts, since Parse and Apply branch on them.
    const int32_t endDef = aStream.ReadInt();
    const int32_t startDef = aStream.ReadInt();
    if (endDef < iUnspec || endDef > iSecond || startDef < iUnspec || startDef > iSecond)
        throw EkrInternalSQLException(u"Invalid field in a stored interval literal");
    FEndDef = static_cast<TkrSqlIntervalDef>(endDef);
    FStartDef = static_cast<TkrSqlIntervalDef>(startDef);
    SetValueStr(aStream.ReadLString());
    FNegated = aStream.ReadBool();
    FFactor.reset();
}

void TkrSqlIntervalLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // Raised before the first write, so a refused literal leaves nothing of its own in the stream.
    if (FFactor != nullptr) throw EkrInternalSQLException(u":-style parameter references cannot be streamed");
    aStream.WriteInt(FEndDef);
    aStream.WriteInt(FStartDef);
    aStream.WriteLString(ValueStr());
    aStream.WriteBool(FNegated);
}

std::u16string TkrSqlIntervalLiteral::ToString() const {
    std::u16string text = u" INTERVAL ";
    if (FNegated) text += u"- ";
    text += ValueStr();
    text += u" ";
    text += IntervalDefName(FStartDef);
    if (FEndDef != iUnspec) {
        text += u" TO ";
        text += IntervalDefName(FEndDef);
    }
    return text;
}

}  // namespace kr
