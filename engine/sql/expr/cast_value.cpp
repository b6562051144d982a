/*
 * Turns one value into the type a CAST asks for, or raises an error. krCastValue answers NULL
 * first, then picks a converter by target type: ToInteger, ToFloatOrDecimal, ToTemporal or ToText,
 * with boolean, GUID and blob targets handled in place. The converters sort the value with
 * SourceOf and branch on that kind, not on the raw variant type. No state is kept between calls,
 * so a result depends on the arguments, except that a bare time cast to a timestamp takes today's
 * date and time texts use the default time separator.
 */
#include "engine/sql/expr/cast_value.h"

#include <cmath>
#include <string>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/date_time_literals.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/date_time.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// The kinds of value the converters tell apart. UInt64 stands apart from Integer because it can
// exceed an int64, and Single from Double because they are written with 7 and 15 significant
// digits.
enum class Source { Integer, UInt64, Single, Double, Currency, Date, Text, Boolean, Decimal, Other };

// Seven integer variant types fold into Integer and three string types into Text. The decimal test
// runs only for types not listed here, and whatever fails it is Other, which most converters
// refuse.
Source SourceOf(const os::Variant& aValue) noexcept {
    // A decimal is a kind of its own, none of the kinds below.
    switch (aValue.Type()) {
        case os::varSmallint:
        case os::varInteger:
        case os::varShortInt:
        case os::varByte:
        case os::varWord:
        case os::varLongWord:
        case os::varInt64:
            return Source::Integer;
        case os::varUInt64:
            return Source::UInt64;
        case os::varSingle:
            return Source::Single;
        case os::varDouble:
            return Source::Double;
        case os::varCurrency:
            return Source::Currency;
        case os::varDate:
            return Source::Date;
        case os::varUString:
        case os::varOleStr:
        case os::varString:
            return Source::Text;
        case os::varBoolean:
            return Source::Boolean;
        default:
            return krVarIsFmtBcd(aValue) ? Source::Decimal : Source::Other;
    }
}

// The text goes in as the argument of %s and not as the format itself, so a percent sign in a
// quoted user string is not taken for a placeholder.
[[noreturn]] void RaiseStatement(std::u16string_view aText) {
    throw EkrInternalSQLException(u"Error in statement: %s", {aText});
}

// The location brings its own leading space, so nothing is put between it and the words; an empty
// location leaves just "Invalid cast".
[[noreturn]] void RaiseInvalidCast(std::u16string_view aLocation) {
    RaiseStatement(u"Invalid cast" + std::u16string(aLocation));
}

// The result is never negative: -2.25 gives 0.25. ToTemporal relies on this to take the time of
// day from day numbers before day zero.
double Fraction(double aValue) { return std::fabs(aValue - std::trunc(aValue)); }

// First half of every integer cast: brings any source to an int64, dropping fractions. The
// narrower range of the target is checked afterwards by ToInteger, so errors raised here concern
// only the int64 range or the kind of source.
int64_t ToInt64(const os::Variant& aValue, std::u16string_view aLocation) {
    switch (SourceOf(aValue)) {
        case Source::Integer:
            return aValue.AsInt64();
        case Source::UInt64:
            if (aValue.AsUInt64() > static_cast<uint64_t>(INT64_MAX)) RaiseInvalidCast(aLocation);
            return static_cast<int64_t>(aValue.AsUInt64());
        case Source::Single:
        case Source::Double:
        case Source::Date: {
            const double d = std::trunc(aValue.AsDouble());
            // The test is written as a negated "in range" so that NaN, which fails both
            // comparisons, is refused too. The upper bound is exclusive because 2^63 is the first
            // double past the int64 range; converting it or anything larger would be undefined
            // behaviour.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) RaiseInvalidCast(aLocation);
            return static_cast<int64_t>(d);
        }
        case Source::Currency:
            // Integer division drops the four decimal places toward zero: -29999 (that is,
            // -2.9999) gives -2.
            return aValue.AsCurrency().Scaled / 10000;
        case Source::Text:
            // Text that does not convert fails inside the variant conversion, so its message is
            // not the "Invalid cast" of this code and carries no location.
            return os::Variant::FromString(aValue.AsString()).ChangeType(os::varInt64).AsInt64();
        case Source::Boolean:
            return aValue.AsBoolean() ? 1 : 0;
        case Source::Decimal:
            return krFmtBcdToInt64(VarToBcd(aValue), true);
        case Source::Other:
            break;
    }
    RaiseInvalidCast(aLocation);
}

// The range is checked on the int64 before it is narrowed; the other way round, 256 would wrap to
// byte 0 and pass.
os::Variant ToInteger(const os::Variant& aValue, TkrFieldType aTarget, std::u16string_view aLocation) {
    const int64_t v = ToInt64(aValue, aLocation);
    auto check = [v](int64_t aLow, int64_t aHigh, const char16_t* aName) {
        if (v < aLow || v > aHigh)
            throw EkrInternalSQLException(u"Range error while casting: %s value out of range:%d", {aName, v});
    };
    switch (aTarget) {
        case krtByte:
            check(0, 255, u"byte");
            return os::Variant::FromUInt8(static_cast<uint8_t>(v));
        case krtWord16:
            check(0, 65535, u"word");
            return os::Variant::FromUInt16(static_cast<uint16_t>(v));
        case krtInt8:
            check(-128, 127, u"shortint");
            return os::Variant::FromInt8(static_cast<int8_t>(v));
        case krtInt16:
            check(-32768, 32767, u"smallint");
            return os::Variant::FromInt16(static_cast<int16_t>(v));
        case krtInt32:
            check(INT32_MIN, INT32_MAX, u"integer");
            return os::Variant::FromInt32(static_cast<int32_t>(v));
        case krtInt64:
            // No check is needed, since ToInt64 has already refused whatever does not fit.
            return os::Variant::FromInt64(v);
        default:  // Word32, AutoInc, RecRev
            check(0, 4294967295LL, u"dword");
            // Every value up to 4294967295 is exact in a double, so carrying the result this way
            // loses nothing.
            return os::Variant::FromDouble(static_cast<double>(v));
    }
}

// Gives the floating form of any source that has one. Text is read with invariant settings, so
// "2.5" means the same whatever the user's locale.
double ToDouble(const os::Variant& aValue, std::u16string_view aLocation) {
    switch (SourceOf(aValue)) {
        case Source::Text:
            return aValue.AsDouble(os::FormatSettings::Invariant());
        case Source::Boolean:
            return aValue.AsBoolean() ? 1 : 0;
        case Source::Decimal:
            return krFmtBcdToDouble(VarToBcd(aValue));
        case Source::Other:
            // Kinds not known here still get a chance to convert themselves. A failure is replaced
            // by the cast error, so that the message carries the location of the CAST.
            try {
                return aValue.AsDouble();
            } catch (const os::Exception&) {
                RaiseInvalidCast(aLocation);
            }
        default:
            return aValue.AsDouble();
    }
}

// Applies to the currency and BCD targets only; the formatted BCD branches of ToFloatOrDecimal do
// not call it. Equal values fail as well, so at least one integer digit is left.
void CheckPrecision(const TkrCastTarget& aTarget) {
    if (aTarget.Size <= aTarget.DecimalPlaces)
        throw EkrInternalSQLException(u"DECIMAL precision must be greater than scale");
}

// A decimal cut to the target's precision and scale as a currency value.
os::Variant DecimalAsCurrency(const TkrFmtBcd& aBcd, const TkrCastTarget& aTarget) {
    CheckPrecision(aTarget);
    const TkrFmtBcd cut = krNormalizeBcd(aBcd, aTarget.Size, aTarget.DecimalPlaces, krBcdTruncTrailing);
    return os::Variant::FromCurrency(os::Currency::FromScaled(krFmtBcdToCurrency(cut)));
}

// A currency amount (ten-thousandths) cut to the target's precision and scale in integers, as
// DecimalAsCurrency cuts its decimal form: digits below the scale dropped toward zero, an integer part
// of more digits than the precision leaves is BCD overflow, as is a layout no decimal can have.
os::Variant CurrencyAsDecimal(int64_t aUnits, const TkrCastTarget& aTarget) {
    CheckPrecision(aTarget);
    const int precision = aTarget.Size, scale = aTarget.DecimalPlaces;
    // Guards the arithmetic below: a negative scale would index past the end of kPowers, and a
    // layout beyond the decimal limits has to fail here because the digit test further down would
    // let it through.
    if (precision < 1 || precision > krFmtBcdMaxDigits || scale < 0 || scale > krFmtBcdMaxScale)
        krRaiseBcdOverflow();
    static constexpr uint64_t kPowers[] = {1, 10, 100, 1000, 10000};
    // Negating in unsigned arithmetic keeps the lowest int64 defined, as its magnitude does not
    // fit a signed int64.
    uint64_t magnitude = aUnits < 0 ? 0 - static_cast<uint64_t>(aUnits) : static_cast<uint64_t>(aUnits);
    // With scale 2 the divisor is 100, so 12346 (1.2346) loses 46 and becomes 12300. From scale 4
    // upward there is nothing to cut, as currency holds four places.
    if (scale < 4) magnitude -= magnitude % kPowers[4 - scale];
    // An int64 amount has at most 15 integer digits: more digits always fit.
    const int integerDigits = precision - scale;
    // Skipping the larger counts also keeps the limit from overflowing, since an integer part may
    // be allowed far more digits than a uint64 can hold.
    if (integerDigits < 15) {
        uint64_t limit = 1;
        for (int i = 0; i < integerDigits; ++i) limit *= 10;
        // For 123.4 as precision 3, scale 1, the magnitude is 1234000 and two integer digits are
        // left, so 123 is compared with 100 and overflows.
        if (magnitude / 10000 >= limit) krRaiseBcdOverflow();
    }
    const int64_t cut = aUnits < 0 ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return os::Variant::FromCurrency(os::Currency::FromScaled(cut));
}

os::Variant ToFloatOrDecimal(const os::Variant& aValue, const TkrCastTarget& aTarget,
                             std::u16string_view aLocation) {
    const TkrFieldType target = aTarget.DataType;
    const Source source = SourceOf(aValue);
    if (source == Source::Decimal) {
        const TkrFmtBcd bcd = VarToBcd(aValue);
        switch (target) {
            case krtSingle:
                // Narrowing to float and widening again rounds the value to single precision,
                // while the variant itself still holds a double. ToText therefore looks at the
                // declared operand type to recognise such a value.
                return os::Variant::FromDouble(static_cast<float>(krFmtBcdToDouble(bcd)));
            case krtDouble:
            case krtExtended:
                return os::Variant::FromDouble(krFmtBcdToDouble(bcd));
            case krtCurrency:
            case krtBCD:
                return DecimalAsCurrency(bcd, aTarget);
            case krtFmtBCD:
                return krFmtBcdToVariant(
                    krNormalizeBcd(bcd, aTarget.Size, aTarget.DecimalPlaces, krBcdTruncTrailing));
            default:
                RaiseInvalidCast(aLocation);
        }
    }
    const double d = ToDouble(aValue, aLocation);
    switch (target) {
        case krtSingle:
            return os::Variant::FromDouble(static_cast<float>(d));
        case krtCurrency:
        case krtBCD: {
            // Checked ahead of the range test below, so a bad layout is reported as such even when
            // the amount would overflow too.
            CheckPrecision(aTarget);
            // Rounding to ten-thousandths comes before the cut to the scale: 1.23456 becomes 12346
            // units, and scale 2 then leaves 12300. Ties go to even under the default rounding
            // mode.
            const double units = std::nearbyint(d * 10000.0);
            // Also refuses infinities and NaN, which must not reach the conversion to int64.
            if (!(units > -9223372036854775808.0 && units < 9223372036854775808.0)) krRaiseBcdOverflow();
            return CurrencyAsDecimal(static_cast<int64_t>(units), aTarget);
        }
        case krtFmtBCD: {
            TkrFmtBcd bcd;
            // An int64 is converted digit for digit; above 2^53 the double in d may no longer hold
            // its last digits.
            if (source == Source::Integer)
                bcd = krInt64ToFmtBcd(aValue.AsInt64());
            else if (source == Source::Currency)
                bcd = krStrToFmtBcd(os::CurrToStr(aValue.AsCurrency(), os::FormatSettings::Invariant()));
            else {
                // Writing only the digits the type can vouch for keeps binary noise out of the
                // decimal: a Double 0.1 becomes 0.1, and not the longer expansion of its stored
                // bits.
                const int digits = source == Source::Single ? 7 : source == Source::Double ? 15 : 18;
                bcd = krStrToFmtBcd(
                    os::FloatToStrF(d, os::ffGeneral, digits, 0, os::FormatSettings::Invariant()));
            }
            return krFmtBcdToVariant(
                krNormalizeBcd(bcd, aTarget.Size, aTarget.DecimalPlaces, krBcdTruncTrailing));
        }
        default:
            return os::Variant::FromDouble(d);  // Double, Extended
    }
}

// Shared by the three temporal targets; the kind passed in ends the message, as in "does not
// represent a valid SQL date".
[[noreturn]] void RaiseBadText(const char16_t* aKind, std::u16string_view aText) {
    RaiseStatement(u"Cast error: The string \"" + std::u16string(aText) +
                   u"\" does not represent a valid SQL " + aKind);
}

// The result is a day number in a date variant: whole days before the point, time of day after it.
// Sources that break out of the switch end in the cast error at the bottom.
os::Variant ToTemporal(const os::Variant& aValue, TkrFieldType aTarget, std::u16string_view aLocation) {
    const Source source = SourceOf(aValue);
    auto date = [](double d) { return os::Variant::FromDate(d); };
    switch (source) {
        case Source::Integer:
        case Source::UInt64:
            // A whole number has no fraction to serve as a time of day, so krtTime is refused. A
            // timestamp accepts signed integers as midnight of that day, but not a UInt64.
            if (aTarget == krtTime || (aTarget == krtDateTime && source == Source::UInt64)) break;
            return date(static_cast<double>(aValue.AsInt64()));
        case Source::Single:
        case Source::Double:
        case Source::Decimal: {
            const double d = ToDouble(aValue, aLocation);
            if (aTarget == krtDate) return date(std::trunc(d));
            if (aTarget == krtTime) return date(Fraction(d));
            return date(d);
        }
        case Source::Currency: {
            const double d = static_cast<double>(aValue.AsCurrency().Scaled) / 10000.0;
            if (aTarget == krtDate) return date(std::trunc(d));
            if (aTarget == krtTime) return date(Fraction(d));
            // Currency can become a date or a time, but a timestamp from it is refused.
            break;
        }
        case Source::Date: {
            const double d = aValue.AsDouble();
            if (aTarget == krtDate) return date(std::trunc(d));
            if (aTarget == krtTime) return date(Fraction(d));
            // A value without a day part is a bare time, and a timestamp needs a day, so today is
            // added: 0.5 becomes noon of the current date.
            if (std::trunc(d) == 0) return date(os::Date() + d);
            return date(d);
        }
        case Source::Text: {
            const std::u16string text = aValue.AsString();
            if (aTarget == krtDate) {
                // The text is tested before it is parsed, so a bad literal is reported with its
                // own words and the parser sees only accepted texts.
                if (!IsValidDate(text)) RaiseBadText(u"date", text);
                return date(ParseDate(text));
            }
            if (aTarget == krtTime) {
                if (!IsValidTime(text)) RaiseBadText(u"time", text);
                return date(ParseTime(text));
            }
            if (!IsValidTimestamp(text)) RaiseBadText(u"timestamp", text);
            return date(ParseTimestamp(text));
        }
        default:
            break;
    }
    RaiseInvalidCast(aLocation);
}

// Writes the two lowest decimal digits, so 7 gives "07". It is meant for values from 0 to 99;
// higher digits would be dropped.
std::u16string Pad2(int aValue) {
    return std::u16string(1, static_cast<char16_t>(u'0' + aValue / 10 % 10)) +
           static_cast<char16_t>(u'0' + aValue % 10);
}

// Writes a day number as the SQL literal that suits its parts. Milliseconds are decoded but not
// written, though they still count as a time when the literal's kind is chosen.
std::u16string DateTimeText(double aValue) {
    const os::FormatSettings& fs = os::DefaultFormatSettings();
    uint16_t y, m, d, h, n, s, ms;
    os::DecodeDate(aValue, y, m, d);
    os::DecodeTime(aValue, h, n, s, ms);
    std::u16string year = os::Format(u"%.4d", {static_cast<int32_t>(y)});
    const std::u16string datePart = year + u'-' + Pad2(m) + u'-' + Pad2(d);
    const std::u16string timePart = Pad2(h) + fs.TimeSeparator + Pad2(n) + fs.TimeSeparator + Pad2(s);
    const bool hasDay = std::trunc(aValue) != 0;
    const bool hasTime = Fraction(aValue) != 0;
    if (hasDay && !hasTime) return u"DATE'" + datePart + u"'";
    // Zero has neither day nor time and lands here as midnight, a TIME literal; 0.5 gives
    // TIME'12:00:00'.
    if (!hasDay) return u"TIME'" + timePart + u"'";
    return u"TIMESTAMP'" + datePart + u' ' + timePart + u"'";
}

// Builds the text by source, then applies the length rules at the end. The declared operand type
// is asked first, since a BCD operand can arrive as a decimal, a currency or another kind of
// value.
os::Variant ToText(const os::Variant& aValue, TkrFieldType aOperandType, const TkrCastTarget& aTarget,
                   std::u16string_view aLocation) {
    const Source source = SourceOf(aValue);
    const os::FormatSettings& inv = os::FormatSettings::Invariant();
    std::u16string text;
    if (aOperandType == krtBCD || aOperandType == krtFmtBCD) {
        if (source == Source::Decimal)
            text = krFmtBcdToText(VarToBcd(aValue));
        else if (source == Source::Currency)
            text = os::CurrToStr(aValue.AsCurrency(), inv);
        else
            text = os::FloatToStr(ToDouble(aValue, aLocation), inv);
    } else if (source == Source::Text) {
        text = aValue.AsString();
        // A size of 0 means no limit for a text source, whereas for the other sources the check
        // below lets only an empty text through.
        if (aTarget.Size > 0 && text.size() > static_cast<size_t>(aTarget.Size)) text.resize(aTarget.Size);
    } else {
        switch (source) {
            case Source::Integer:
                text = os::Variant::FromInt64(aValue.AsInt64()).AsString();
                break;
            case Source::UInt64:
                text = aValue.AsString();
                break;
            case Source::Single:
            case Source::Double: {
                // A Single may be carried in a Double variant, and only the declared type shows
                // it. With 15 digits a Single 0.1 would come out as 0.100000001490116.
                const bool single = source == Source::Single || aOperandType == krtSingle;
                text = os::FloatToStrF(aValue.AsDouble(), os::ffGeneral, single ? 7 : 15, 0, inv);
                break;
            }
            case Source::Currency:
                text = os::CurrToStr(aValue.AsCurrency(), inv);
                break;
            case Source::Boolean:
                text = aValue.AsBoolean() ? u"TRUE" : u"FALSE";
                break;
            case Source::Date:
                text = DateTimeText(aValue.AsDouble());
                break;
            case Source::Decimal:
                text = krFmtBcdToText(VarToBcd(aValue));
                break;
            default:
                RaiseInvalidCast(aLocation);
        }
    }
    if (source != Source::Text && text.size() > static_cast<size_t>(std::max(aTarget.Size, 0)))
        RaiseStatement(u"Invalid cast" + std::u16string(aLocation) + u" string data truncation");
    // For this target, decimal places above 0 mark a fixed-length text, which is filled with
    // blanks: "ab" at size 5 becomes "ab" and three blanks.
    if (aTarget.DataType == krtNullString && aTarget.DecimalPlaces > 0 &&
        text.size() < static_cast<size_t>(aTarget.Size))
        text.resize(aTarget.Size, u' ');
    return os::Variant::FromString(std::move(text));
}

}  // namespace

// The location is used for error messages alone. The operand type matters only to text and blob
// targets; the others go by the value itself.
os::Variant krCastValue(const os::Variant& aValue, TkrFieldType aOperandType, const TkrCastTarget& aTarget,
                        std::u16string_view aLocation) {
    // Comes before the target is looked at, so NULL passes even for a target that refuses every
    // other value.
    if (aValue.IsEmptyOrNull()) return os::Variant::Null();
    const Source source = SourceOf(aValue);
    switch (aTarget.DataType) {
        case krtByte:
        case krtWord16:
        case krtWord32:
        case krtInt8:
        case krtInt16:
        case krtInt32:
        case krtInt64:
        case krtAutoInc:
        case krtRecRev:
            return ToInteger(aValue, aTarget.DataType, aLocation);
        case krtSingle:
        case krtDouble:
        case krtExtended:
        case krtCurrency:
        case krtBCD:
        case krtFmtBCD:
            return ToFloatOrDecimal(aValue, aTarget, aLocation);
        case krtDate:
        case krtTime:
        case krtDateTime:
            return ToTemporal(aValue, aTarget.DataType, aLocation);
        case krtChar:
        case krtWideChar:
        case krtBlobMemo:
        case krtShortString:
        case krtNullString:
        case krtWideString:
        case krtBlobWideMemo:
            return ToText(aValue, aOperandType, aTarget, aLocation);
        case krtBoolean:
            switch (source) {
                case Source::Integer:
                case Source::UInt64:
                case Source::Single:
                case Source::Double:
                case Source::Currency:
                case Source::Decimal:
                    // Any number other than zero is true, 0.5 included, as nothing is rounded to
                    // an integer first.
                    return os::Variant::FromBoolean(ToDouble(aValue, aLocation) != 0);
                case Source::Boolean:
                    return os::Variant::FromBoolean(aValue.AsBoolean());
                case Source::Text: {
                    // Upper-casing makes the words match in any letter case. Other texts, such as
                    // "yes" or "1", are refused and not read as numbers.
                    const std::u16string u = os::ToUpper(aValue.AsString());
                    if (u == u"TRUE") return os::Variant::FromBoolean(true);
                    if (u == u"FALSE") return os::Variant::FromBoolean(false);
                    break;
                }
                default:
                    break;
            }
            break;
        case krtGuid:
            // The text is passed on as it is; its form as a GUID is not examined.
            if (source == Source::Text) return os::Variant::FromString(aValue.AsString());
            break;
        case krtBlob:
        case krtBlobGraphic:
            // Decided by the declared operand type, because the value alone does not tell that it
            // came from a blob. The value is returned unconverted.
            if (aOperandType == krtBlob || aOperandType == krtBlobGraphic) return aValue;
            break;
        default:
            break;
    }
    RaiseInvalidCast(aLocation);
}

}  // namespace kr
