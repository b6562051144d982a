/*
 * Converts TkrFmtBcd decimal records to and from text, doubles, 64-bit integers and currency
 * amounts held in ten-thousandths, and lets variants carry such records. Parsers gather one digit
 * per byte with a count, scale and sign, then pack them into a record. Comparison and the integer
 * and currency conversions read a record back as a canonical magnitude, so equal values in
 * different layouts behave alike, while doubles travel through text both ways. krNormalizeBcd
 * moves digits into another precision and scale and reports nonzero digits lost on either side,
 * which its callers accept or turn into an overflow. The variant handler builds on the same
 * functions and is registered at the first call of krFmtBcdVariantType.
 */
#include "engine/dictionary/bcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/foundation/errors.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

// The text form's own failure, kept apart from the engine's BCD exceptions.
class EBcdException : public kr::os::Exception {
  public:
    using kr::os::Exception::Exception;
    const char* ClassName() const noexcept override { return "EBcdException"; }
};
class EBcdOverflowException : public EBcdException {
  public:
    using EBcdException::EBcdException;
    const char* ClassName() const noexcept override { return "EBcdOverflowException"; }
};

constexpr char16_t kBcdOverflowText[] = u"BCD overflow";

// Scale is not checked against precision: a record of 2 digits with scale 4 is valid and stands
// for .00dd, so code reading digits has to cope with precision minus scale being negative.
bool ValidLayout(int aPrecision, int aScale) noexcept {
    return aPrecision >= 1 && aPrecision <= krFmtBcdMaxDigits && aScale >= 0 && aScale <= krFmtBcdMaxScale;
}

TkrFmtBcd ZeroBcd(int aPrecision, int aScale) noexcept {
    // Value initialisation clears every digit, and krNormalizeBcd and the currency conversion rely
    // on that: they write only the positions they have a digit for and leave the rest as zero
    // padding.
    TkrFmtBcd r{};
    r.Precision = static_cast<uint8_t>(aPrecision);
    r.SignSpecialPlaces = static_cast<uint8_t>(aScale);
    return r;
}

// Up to 64 decimal digits with the scale they carry: the working form of parsing and formatting.
struct DigitString {
    // Not initialised; only the first Count entries mean anything.
    uint8_t Digits[krFmtBcdMaxDigits + krFmtBcdMaxScale + 1];
    int Count = 0;
    int Scale = 0;
    bool Negative = false;
};

// Canonical magnitude of a record: integral digits without leading zeros, fraction digits without
// trailing zeros. A scale above the precision stands for leading fraction zeros.
struct Magnitude {
    uint8_t Digits[krFmtBcdMaxDigits + krFmtBcdMaxScale];
    int IntCount = 0;
    int FracCount = 0;
};

// Two records of equal value give the same digits and counts whatever their layout. Digits 0120
// with scale 2 give 1 and 2 with IntCount 1 and FracCount 1; digits 12 with precision 2 and scale
// 4 give 0012 with IntCount 0 and FracCount 4. The sign is left out, so callers read it from the
// record.
Magnitude MagnitudeOf(const TkrFmtBcd& a) noexcept {
    Magnitude m;
    // Caps the precision so that a record with a bad one cannot drive the loops past its digits or
    // past m.Digits.
    const int p = a.Precision > krFmtBcdMaxDigits ? krFmtBcdMaxDigits : a.Precision;
    const int s = krFmtBcdScale(a);
    const int intDigits = p - s;  // may be negative: leading fraction zeros
    int n = 0;
    bool started = false;
    for (int i = 0; i < intDigits; ++i) {
        const int d = krFmtBcdDigit(a, i);
        if (!started && d == 0) continue;
        started = true;
        m.Digits[n++] = static_cast<uint8_t>(d);
    }
    m.IntCount = n;
    for (int i = intDigits; i < 0; ++i) m.Digits[n++] = 0;
    for (int i = intDigits < 0 ? 0 : intDigits; i < p; ++i)
        m.Digits[n++] = static_cast<uint8_t>(krFmtBcdDigit(a, i));
    while (n > m.IntCount && m.Digits[n - 1] == 0) --n;
    m.FracCount = n - m.IntCount;
    return m;
}

bool IsZeroMagnitude(const Magnitude& m) noexcept { return m.IntCount == 0 && m.FracCount == 0; }

[[noreturn]] void RaiseInvalidBcdText(std::u16string_view aText) {
    std::u16string message;
    message.reserve(aText.size() + 24);
    message.append(aText).append(u" is not a valid BCD value");
    throw kr::os::EConvertError(std::move(message));
}

[[noreturn]] void RaiseInvalidInteger(std::u16string_view aText) {
    std::u16string message;
    message.reserve(aText.size() + 30);
    message.append(u"'").append(aText).append(u"' is not a valid integer value");
    throw kr::os::EConvertError(std::move(message));
}

bool IsBcdBlank(char16_t c) noexcept { return c == u' ' || c == u'\n' || c == u'\r' || c == 6 || c == 14; }

// Fills aBcd from a digit string; the caller has made Count <= 64 and Scale <= min(Count, 63).
void StoreDigits(const DigitString& aDigits, TkrFmtBcd& aBcd) noexcept {
    aBcd = ZeroBcd(aDigits.Count, aDigits.Scale);
    bool nonZero = false;
    for (int i = 0; i < aDigits.Count; ++i) {
        krFmtBcdSetDigit(aBcd, i, aDigits.Digits[i]);
        nonZero = nonZero || aDigits.Digits[i] != 0;
    }
    // The sign is kept only with a nonzero digit, so parsing "-0.00" stores a plain zero.
    if (aDigits.Negative && nonZero) aBcd.SignSpecialPlaces |= krFmtBcdSignBit;
}

// Magnitude of a record scaled to ten-thousandths, cut toward zero. False when it exceeds aLimit.
bool ScaledMagnitude(const TkrFmtBcd& aBcd, int aTargetScale, unsigned __int128 aLimit,
                     unsigned __int128& aValue) {
    const Magnitude m = MagnitudeOf(aBcd);
    unsigned __int128 v = 0;
    // Fraction digits beyond the target scale are dropped here without rounding. With target scale
    // 4, 12.3456789 keeps six digits and yields 123456; 12.5 keeps three and the second loop
    // appends three zeros for 125000.
    const int keep = m.IntCount + (m.FracCount < aTargetScale ? m.FracCount : aTargetScale);
    for (int i = 0; i < keep; ++i) {
        v = v * 10 + m.Digits[i];
        // Testing after each step keeps v at or below the limit before the next multiplication by
        // ten, so the 128-bit value cannot wrap however many digits the record has.
        if (v > aLimit) return false;
    }
    for (int i = keep - m.IntCount; i < aTargetScale; ++i) {
        v *= 10;
        if (v > aLimit) return false;
    }
    aValue = v;
    return true;
}

}  // namespace

void krRaiseBcdOverflow() { throw EkrBcdOverflow(DBIERR_OUTOFRANGE, std::u16string(kBcdOverflowText)); }

// Digits are cut, never rounded, and the result tells which side lost nonzero digits; lost zeros
// do not count. An invalid layout on either side raises before aTarget is written.
TkrBcdTruncInfos krNormalizeBcd(const TkrFmtBcd& aSource, TkrFmtBcd& aTarget, int aPrecision, int aScale) {
    const int p = aSource.Precision;
    const int s = krFmtBcdScale(aSource);
    if (!ValidLayout(p, s) || !ValidLayout(aPrecision, aScale)) krRaiseBcdOverflow();
    TkrFmtBcd t = ZeroBcd(aPrecision, aScale);
    // Sign and special bit are copied as they are, so a negative value cut down to zero keeps its
    // sign bit.
    t.SignSpecialPlaces |= aSource.SignSpecialPlaces & (krFmtBcdSignBit | krFmtBcdSpecialBit);
    TkrBcdTruncInfos lost = krBcdTruncNone;
    // Lines up the decimal points. For 1234.56 (precision 6, scale 2) into precision 5, scale 1,
    // the shift is 5 + 2 - 1 - 6 = 0, so the 6 falls off the right end and 1234.5 remains. Into
    // precision 5, scale 2, the shift is -1 and the leading 1 is lost.
    const int shift = aPrecision + s - aScale - p;  // target position of source digit 0
    for (int j = 0; j < p; ++j) {
        const int d = krFmtBcdDigit(aSource, j);
        const int i = shift + j;
        if (i >= 0 && i < aPrecision)
            krFmtBcdSetDigit(t, i, d);
        else if (d != 0)
            lost |= i < 0 ? krBcdTruncLeading : krBcdTruncTrailing;
    }
    // The result is built in a separate record and assigned last, so aSource and aTarget may be
    // the same object.
    aTarget = t;
    return lost;
}

TkrFmtBcd krNormalizeBcd(const TkrFmtBcd& aSource, int aPrecision, int aScale, TkrBcdTruncInfos aAllowed) {
    TkrFmtBcd result;
    // Loss of a kind named in aAllowed passes silently; any other loss raises the overflow.
    if (krNormalizeBcd(aSource, result, aPrecision, aScale) & ~aAllowed) krRaiseBcdOverflow();
    return result;
}

TkrBcdTruncInfos krCurrencyToFmtBcd(int64_t aValue, TkrFmtBcd& aBcd, int aPrecision, int aScale) {
    // An int64 has at most 19 digits, so 32 positions hold every amount exactly and only the
    // normalisation that follows can lose digits. The value 12345 becomes 1.2345 here.
    TkrFmtBcd wide = ZeroBcd(32, 4);
    // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude 2^63
    // does not fit a signed value.
    uint64_t magnitude = aValue < 0 ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
    for (int i = 31; magnitude != 0; --i, magnitude /= 10)
        krFmtBcdSetDigit(wide, i, static_cast<int>(magnitude % 10));
    if (aValue < 0) wide.SignSpecialPlaces |= krFmtBcdSignBit;
    return krNormalizeBcd(wide, aBcd, aPrecision, aScale);
}

TkrFmtBcd krCurrencyToFmtBcd(int64_t aValue, int aPrecision, int aScale, TkrBcdTruncInfos aAllowed) {
    TkrFmtBcd result;
    if (krCurrencyToFmtBcd(aValue, result, aPrecision, aScale) & ~aAllowed) krRaiseBcdOverflow();
    return result;
}

namespace {

// A record scaled to ten-thousandths and cut toward zero; false beyond the int64 range.
bool TryFmtBcdToCurrency(const TkrFmtBcd& aBcd, int64_t& aValue) noexcept {
    const bool negative = krFmtBcdIsNegative(aBcd);
    // The negative side reaches one further than the positive: 2^63 is accepted with a minus sign
    // and refused without one.
    const unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
    unsigned __int128 v;
    if (!ScaledMagnitude(aBcd, 4, limit, v)) return false;
    aValue = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
    return true;
}

}  // namespace

int64_t krFmtBcdToCurrency(const TkrFmtBcd& aBcd) {
    int64_t value;
    // The layout is checked first because TryFmtBcdToCurrency does not check it. Digits past the
    // fourth decimal place are cut and do not count as overflow.
    if (!ValidLayout(aBcd.Precision, krFmtBcdScale(aBcd)) || !TryFmtBcdToCurrency(aBcd, value))
        krRaiseBcdOverflow();
    return value;
}

int64_t krFmtBcdToInt64(const TkrFmtBcd& aBcd, bool aTruncate) {
    TkrFmtBcd value = aBcd;
    // Keeping the precision and setting the scale to 0 shifts the digits right by the old scale,
    // so the fraction drops off and no integral digit is lost. The reported loss is ignored
    // because truncation was asked for.
    if (aTruncate && krFmtBcdScale(value) != 0) krNormalizeBcd(aBcd, value, aBcd.Precision, 0);
    const Magnitude m = MagnitudeOf(value);
    const bool negative = krFmtBcdIsNegative(value);
    const unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
    unsigned __int128 v;
    // Without aTruncate a nonzero fraction is an error: 12.00 converts to 12, since its trailing
    // zeros are not counted, but 12.50 raises EConvertError.
    if (m.FracCount != 0 || !ScaledMagnitude(value, 0, limit, v)) RaiseInvalidInteger(krFmtBcdToText(value));
    return negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
}

// The precision is exactly the number of digits, with scale 0: -120 gives precision 3. Unlike the
// text parser, this does not pad an odd count to an even one.
TkrFmtBcd krInt64ToFmtBcd(int64_t aValue) {
    DigitString d;
    uint64_t magnitude = aValue < 0 ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
    uint8_t reversed[20];
    int n = 0;
    // Runs at least once so that 0 yields one digit; a count of zero would give a record with
    // precision 0, which krFmtBcdToText refuses.
    do {
        reversed[n++] = static_cast<uint8_t>(magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    for (int i = 0; i < n; ++i) d.Digits[i] = reversed[n - 1 - i];
    d.Count = n;
    d.Negative = aValue < 0;
    TkrFmtBcd r;
    StoreDigits(d, r);
    return r;
}

std::u16string krFmtBcdToText(const TkrFmtBcd& aBcd, char16_t aDecimalSeparator) {
    const int p = aBcd.Precision;
    if (p == 0 || p > krFmtBcdMaxDigits) throw EBcdOverflowException(std::u16string(kBcdOverflowText));
    const int s = krFmtBcdScale(aBcd);
    // A scale above the precision stands for leading fraction zeros: digit positions start below 0.
    const int first = s > p ? p - s : 0;
    // With scale 0 this equals p, which the loop never reaches, so whole numbers get no separator.
    const int pointAt = s == 0 ? p : p - s;
    std::u16string text;
    text.reserve(p - first + 3);
    for (int i = first; i < p; ++i) {
        if (i == pointAt && s != 0) {
            if (text.empty()) text.push_back(u'0');
            text.push_back(aDecimalSeparator);
        }
        const int d = i < 0 ? 0 : krFmtBcdDigit(aBcd, i);
        // Skips leading zeros only while nothing has been written. Once the separator is in the
        // text, zeros such as those in 0.05 are kept.
        if (text.empty() && d == 0) continue;
        text.push_back(static_cast<char16_t>(u'0' + d));
    }
    // With 0 < s < p the text always holds a separator, so trimming stops there and cannot eat
    // integral zeros: 100.00 becomes 100. with the zeros gone, then 100. A scale equal to or above
    // the precision is not trimmed, so digits 50 at precision 2 and scale 2 read 0.50.
    if (s > 0 && s < p) {
        while (text.size() > 1 && text.back() == u'0') text.pop_back();
        if (!text.empty() && text.back() == aDecimalSeparator) text.pop_back();
    }
    if (text.empty()) return u"0";
    if (krFmtBcdIsNegative(aBcd)) text.insert(text.begin(), u'-');
    const char16_t zeroPointZero[] = {u'0', aDecimalSeparator, u'0'};
    const char16_t minusZeroPointZero[] = {u'-', u'0', aDecimalSeparator, u'0'};
    if (text == u"-0" || text == std::u16string_view(zeroPointZero, 3) ||
        text == std::u16string_view(minusZeroPointZero, 4))
        return u"0";
    return text;
}

double krFmtBcdToDouble(const TkrFmtBcd& aBcd) {
    // A point is passed whatever the user's separator is, because std::from_chars expects one and
    // ignores the locale.
    const std::string text = kr::os::Utf16ToAscii(krFmtBcdToText(aBcd, u'.'));
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

TkrFmtBcd krDoubleToFmtBcd(double aValue) {
    char buffer[32];
    // Fifteen significant digits hide binary noise, so 0.1 gives 0.1 and not its long binary
    // expansion. General format may write an exponent, as in 1e+20, which the parser accepts;
    // infinity and NaN come out as words, so the parse fails and EConvertError is raised.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, aValue, std::chars_format::general, 15);
    return krStrToFmtBcd(kr::os::AsciiToUtf16(std::string_view(buffer, r.ptr - buffer)));
}

int krFmtBcdCompare(const TkrFmtBcd& a, const TkrFmtBcd& b) noexcept {
    const Magnitude ma = MagnitudeOf(a);
    const Magnitude mb = MagnitudeOf(b);
    // A zero has sign 0 whatever its sign bit says, so a negative zero equals a positive one.
    const int signA = IsZeroMagnitude(ma) ? 0 : (krFmtBcdIsNegative(a) ? -1 : 1);
    const int signB = IsZeroMagnitude(mb) ? 0 : (krFmtBcdIsNegative(b) ? -1 : 1);
    if (signA != signB) return signA < signB ? -1 : 1;
    if (signA == 0) return 0;
    int magnitudeOrder = 0;
    // Integral digits carry no leading zeros, so the longer integral part is the larger number.
    if (ma.IntCount != mb.IntCount) {
        magnitudeOrder = ma.IntCount < mb.IntCount ? -1 : 1;
    } else {
        const int na = ma.IntCount + ma.FracCount;
        const int nb = mb.IntCount + mb.FracCount;
        const int n = na < nb ? na : nb;
        for (int i = 0; i < n && magnitudeOrder == 0; ++i)
            if (ma.Digits[i] != mb.Digits[i]) magnitudeOrder = ma.Digits[i] < mb.Digits[i] ? -1 : 1;
        // One magnitude is a prefix of the other, and the longer one ends in a nonzero fraction
        // digit, so it is larger: 1.52 against 1.5. This depends on MagnitudeOf removing trailing
        // zeros.
        if (magnitudeOrder == 0 && na != nb) magnitudeOrder = na < nb ? -1 : 1;
    }
    return signA < 0 ? -magnitudeOrder : magnitudeOrder;
}

// Accepts blanks around an optional sign, digits with at most one separator, and an optional
// exponent. Every failure returns before aBcd is written, so the caller's record is then
// unchanged. There is no support for thousands separators.
bool krTryStrToFmtBcdDS(std::u16string_view aText, char16_t aDecimalSeparator, TkrFmtBcd& aBcd) noexcept {
    size_t pos = 0, end = aText.size();
    while (pos < end && IsBcdBlank(aText[pos])) ++pos;
    while (end > pos && IsBcdBlank(aText[end - 1])) --end;
    DigitString d;
    if (pos < end && (aText[pos] == u'+' || aText[pos] == u'-')) d.Negative = aText[pos++] == u'-';
    bool anyDigit = false, afterSeparator = false;
    int fraction = 0;
    for (; pos < end; ++pos) {
        const char16_t c = aText[pos];
        if (c >= u'0' && c <= u'9') {
            anyDigit = true;
            if (!afterSeparator) {
                if (d.Count == 0 && c == u'0') continue;  // leading zero
                if (d.Count == krFmtBcdMaxDigits) return false;
            } else if (d.Count == krFmtBcdMaxDigits || fraction == krFmtBcdMaxScale) {
                continue;  // fraction digits beyond what a record holds are ignored
            } else {
                ++fraction;
            }
            d.Digits[d.Count++] = static_cast<uint8_t>(c - u'0');
        } else if (c == aDecimalSeparator && !afterSeparator) {
            afterSeparator = true;
        } else {
            break;
        }
    }
    int exponent = 0;
    if (pos < end) {
        // The exponent letter is the only thing that may follow the number, and it needs a digit
        // before it: "E5" and "12x" fail.
        if ((aText[pos] != u'E' && aText[pos] != u'e') || !anyDigit) return false;
        ++pos;
        bool negativeExponent = false;
        if (pos < end && (aText[pos] == u'+' || aText[pos] == u'-')) negativeExponent = aText[pos++] == u'-';
        if (pos == end) return false;
        for (; pos < end; ++pos) {
            if (aText[pos] < u'0' || aText[pos] > u'9') return false;
            exponent = exponent * 10 + (aText[pos] - u'0');
            // Stops long before the int could overflow, and no exponent that large could matter
            // except on zero digits.
            if (exponent > 1000) return false;
        }
        if (negativeExponent) exponent = -exponent;
    }
    // Empty text, a lone sign and a lone separator also end up here and succeed as zero, so
    // callers that must refuse blank input have to test for it themselves.
    if (d.Count == 0) {
        // No significant digit: zero (a text of zeros, or no digits at all).
        aBcd = anyDigit && fraction > 0 ? ZeroBcd(fraction + (fraction & 1), fraction + (fraction & 1))
                                        : ZeroBcd(10, 2);
        if (fraction == krFmtBcdMaxScale) aBcd = ZeroBcd(10, 2);
        return true;
    }
    // Applies the exponent by moving the decimal point: "1.5e3" has scale 1 - 3 = -2 and becomes
    // 1500 with scale 0, while "12e-3" has scale 3, gets one leading zero and reads .012.
    int scale = fraction - exponent;
    if (scale < 0) {
        // Whole-number exponent: append zeros.
        if (d.Count - scale > krFmtBcdMaxDigits) return false;
        for (; scale < 0; ++scale) d.Digits[d.Count++] = 0;
    }
    while (scale > krFmtBcdMaxScale && d.Count > 0) --d.Count, --scale;  // digits below the last place go
    // Reached when every digit lay below the last place, as in "1e-70"; the padding below then
    // makes a plain zero with the largest scale.
    if (scale > krFmtBcdMaxScale) scale = krFmtBcdMaxScale;
    if (scale > d.Count) {
        // Leading fraction zeros become digits, so that the precision covers the scale.
        const int pad = scale - d.Count;
        std::memmove(d.Digits + pad, d.Digits, d.Count);
        std::memset(d.Digits, 0, pad);
        d.Count += pad;
    }
    d.Scale = scale;
    if (d.Count & 1) {
        // An odd digit count becomes even: a trailing zero where the scale allows it, else a leading one.
        if (d.Count < krFmtBcdMaxDigits && d.Scale < krFmtBcdMaxScale) {
            d.Digits[d.Count++] = 0;
            ++d.Scale;
        } else {
            std::memmove(d.Digits + 1, d.Digits, d.Count);
            d.Digits[0] = 0;
            ++d.Count;
        }
    }
    StoreDigits(d, aBcd);
    return true;
}

bool krTryStrToFmtBcd(std::u16string_view aText, TkrFmtBcd& aBcd) noexcept {
    return krTryStrToFmtBcdDS(aText, u'.', aBcd);
}

TkrFmtBcd krStrToFmtBcdDS(std::u16string_view aText, char16_t aDecimalSeparator) {
    TkrFmtBcd result;
    if (!krTryStrToFmtBcdDS(aText, aDecimalSeparator, result)) RaiseInvalidBcdText(aText);
    return result;
}

TkrFmtBcd krStrToFmtBcd(std::u16string_view aText) { return krStrToFmtBcdDS(aText, u'.'); }

// Reads the digits as 0.d1d2... times ten to the exponent. Digits 125 give 0.00125 for exponent
// -2, 1.25 for exponent 1 and 12500 for exponent 5. An odd digit count is kept, unlike in text
// parsing.
TkrFmtBcd krFloatDigitsToFmtBcd(const TkrFloatDigits& aDigits) {
    // The length is bounded by the array, so a completely filled one needs no terminating zero.
    const int n = static_cast<int>(strnlen(aDigits.Digits, sizeof aDigits.Digits));
    if (n == 0) return ZeroBcd(8, 2);
    const int e = aDigits.Exponent;
    DigitString d;
    int first = 0;  // position of d1
    if (e < 0) {
        if (n - e > krFmtBcdMaxScale) krRaiseBcdOverflow();
        first = -e;
        d.Count = d.Scale = n - e;
    } else if (e <= n) {
        d.Count = n;
        d.Scale = n - e;
    } else {
        if (e > krFmtBcdMaxDigits) krRaiseBcdOverflow();
        d.Count = e;
    }
    // Supplies the zeros in front of the digits for a negative exponent and behind them for one
    // larger than n.
    std::memset(d.Digits, 0, d.Count);
    for (int i = 0; i < n; ++i) {
        const char c = aDigits.Digits[i];
        if (c < '0' || c > '9') krRaiseBcdOverflow();
        d.Digits[first + i] = static_cast<uint8_t>(c - '0');
    }
    TkrFmtBcd r = ZeroBcd(d.Count, d.Scale);
    for (int i = 0; i < d.Count; ++i) krFmtBcdSetDigit(r, i, d.Digits[i]);
    if (aDigits.Negative) r.SignSpecialPlaces |= krFmtBcdSignBit;
    return r;
}

// --- Variants ---------------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseInvalidVariantOp() { throw os::EVariantError(u"Invalid variant operation"); }

const TkrFmtBcd& PayloadBcd(const void* aPayload) noexcept {
    return *static_cast<const TkrFmtBcd*>(aPayload);
}

// The formatted BCD of a value of another kind: the conversion into the kind.
TkrFmtBcd BcdOfOtherKind(const os::Variant& aValue, const os::FormatSettings& aSettings) {
    switch (aValue.Type()) {
        case os::varEmpty:
            return krInt64ToFmtBcd(0);
        case os::varSingle:
        case os::varDouble:
        case os::varDate:
            return krDoubleToFmtBcd(aValue.AsDouble());
        case os::varCurrency:
            // Precision 32 and scale 4 hold every currency value exactly, so the demand for no
            // loss is always met.
            return krCurrencyToFmtBcd(aValue.AsCurrency().Scaled, 32, 4, krBcdTruncNone);
        case os::varUInt64:
            // Goes through text because values above the int64 maximum would turn negative in
            // krInt64ToFmtBcd.
            return krStrToFmtBcd(os::UIntToStr(aValue.AsUInt64()));
        default:
            break;
    }
    if (aValue.IsOrdinal()) return krInt64ToFmtBcd(aValue.AsInt64());
    if (aValue.IsString()) {
        const std::u16string text = aValue.AsString(aSettings);
        TkrFmtBcd result;
        // The separator from the settings is tried first and a point second. With a comma set,
        // both "1,5" and "1.5" are read as one and a half.
        if (krTryStrToFmtBcdDS(text, aSettings.DecimalSeparator, result) || krTryStrToFmtBcd(text, result))
            return result;
        RaiseInvalidBcdText(text);
    }
    throw os::EVariantTypeCastError(os::Format(u"Could not convert variant of type (%s) into type (%s)",
                                               {os::VarTypeAsText(aValue.Type()), u"FMTBcdVariantType"}));
}

// The magnitude rounded half to even to a whole number; false beyond 64 bits.
bool RoundedWholeMagnitude(const TkrFmtBcd& aBcd, uint64_t& aValue) noexcept {
    const Magnitude m = MagnitudeOf(aBcd);
    unsigned __int128 v = 0;
    for (int i = 0; i < m.IntCount; ++i) {
        v = v * 10 + m.Digits[i];
        if (v > std::numeric_limits<uint64_t>::max()) return false;
    }
    if (m.FracCount > 0) {
        // Trailing fraction zeros are gone: a second fraction digit means more than the first.
        const int first = m.Digits[m.IntCount];
        // Above half rounds up, and an exact half goes to the even neighbour: 2.5 gives 2, 3.5
        // gives 4 and 2.51 gives 3.
        if (first > 5 || (first == 5 && (m.FracCount > 1 || (v & 1) != 0))) ++v;
    }
    // Checked again because rounding up can carry the largest 64-bit value to 2^64.
    if (v > std::numeric_limits<uint64_t>::max()) return false;
    aValue = static_cast<uint64_t>(v);
    return true;
}

// The handler of formatted-BCD variants: the payload is a TkrFmtBcd of its own.
class TkrFmtBcdVariantType final : public os::CustomVariantType {
  public:
    constexpr TkrFmtBcdVariantType() noexcept : CustomVariantType(os::varFMTBcd) {}

    std::u16string_view Name() const noexcept override { return u"FMTBcdVariantType"; }

    // Each payload is a separate heap record made with new here or in FromVariant, and Destroy
    // must release it with the matching delete.
    void* Copy(const void* aPayload) const override { return new TkrFmtBcd(PayloadBcd(aPayload)); }
    void Destroy(void* aPayload) const noexcept override { delete static_cast<TkrFmtBcd*>(aPayload); }

    std::u16string ToText(const void* aPayload, const os::FormatSettings& aSettings) const override {
        return krFmtBcdToText(PayloadBcd(aPayload), aSettings.DecimalSeparator);
    }
    double ToDouble(const void* aPayload) const override { return krFmtBcdToDouble(PayloadBcd(aPayload)); }
    bool ToInteger(const void* aPayload, os::VarWholeNumber& aValue) const override {
        aValue.Negative = krFmtBcdIsNegative(PayloadBcd(aPayload));
        // Rounds half to even, whereas krFmtBcdToInt64 cuts or refuses a fraction. A small
        // negative such as -0.4 reports Negative with a magnitude of 0.
        return RoundedWholeMagnitude(PayloadBcd(aPayload), aValue.Magnitude);
    }
    bool ToCurrency(const void* aPayload, os::Currency& aValue) const override {
        // Out of range is reported as false, not as the exception krFmtBcdToCurrency raises.
        return TryFmtBcdToCurrency(PayloadBcd(aPayload), aValue.Scaled);
    }
    bool ToBoolean(const void* aPayload) const override {
        return !IsZeroMagnitude(MagnitudeOf(PayloadBcd(aPayload)));
    }
    void* FromVariant(const os::Variant& aSource, const os::FormatSettings& aSettings) const override {
        return new TkrFmtBcd(BcdOfOtherKind(aSource, aSettings));
    }
    int Compare(const void* aPayload, const os::Variant& aOther) const override {
        const TkrFmtBcd& bcd = PayloadBcd(aPayload);
        switch (aOther.Type()) {
            case os::varFMTBcd:
                return krFmtBcdCompare(bcd, PayloadBcd(aOther.CustomRef(*this)));
            case os::varSingle:
            case os::varDouble:
            case os::varDate: {
                const double other = aOther.AsDouble();
                if (std::isnan(other)) return -1;  // NaN orders after every number
                const double value = krFmtBcdToDouble(bcd);
                // Floats are compared as doubles, so a record of 0.1 equals the double 0.1
                // although that double is not exactly one tenth.
                return value < other ? -1 : value > other ? 1 : 0;
            }
            default:
                // Other kinds are converted to a record and compared digit by digit; a string that
                // is not a number raises EConvertError from the comparison.
                return krFmtBcdCompare(bcd, BcdOfOtherKind(aOther, os::DefaultFormatSettings()));
        }
    }
    // Negation flips the sign of the operand's own record; there is no other unary operator.
    void UnaryOp(os::Variant& aOperand, os::TVarOp aOp) const override {
        if (aOp != os::opNegate) RaiseInvalidVariantOp();
        // Negating zero sets its sign bit, which comparison and the boolean conversion ignore.
        static_cast<TkrFmtBcd*>(aOperand.CustomRef(*this))->SignSpecialPlaces ^= krFmtBcdSignBit;
    }
};

// Constant-initialised and trivially destroyed: no start-up code, and values that outlive the static
// objects at exit still find their handler.
constinit const TkrFmtBcdVariantType kFmtBcdVariantType;

}  // namespace

const os::CustomVariantType& krFmtBcdVariantType() {
    // The static local makes registration happen once, on first use, even with several threads
    // calling. Code here obtains the handler through this function so that it is registered before
    // it is used.
    static const bool registered = (os::RegisterCustomVariantType(kFmtBcdVariantType), true);
    (void)registered;
    return kFmtBcdVariantType;
}

bool krVarIsFmtBcd(const os::Variant& aValue) noexcept { return aValue.Type() == os::varFMTBcd; }

os::Variant krFmtBcdToVariant(const TkrFmtBcd& aBcd) {
    if (!ValidLayout(aBcd.Precision, krFmtBcdScale(aBcd))) krRaiseBcdOverflow();
    // Rejects digits above 9, since the conversions and comparison take every stored digit to be
    // decimal.
    for (int i = 0; i < aBcd.Precision; ++i)
        if (krFmtBcdDigit(aBcd, i) > 9) krRaiseBcdOverflow();
    const os::CustomVariantType& type = krFmtBcdVariantType();
    return os::Variant::FromCustom(type, type.Copy(&aBcd));
}

TkrFmtBcd VarToBcd(const os::Variant& aValue) {
    // A variant already holding a record returns a copy of it with precision and scale unchanged;
    // other kinds get the layout their conversion chooses.
    if (krVarIsFmtBcd(aValue)) return PayloadBcd(aValue.CustomRef(krFmtBcdVariantType()));
    return BcdOfOtherKind(aValue, os::DefaultFormatSettings());
}

// Returns the amount in ten-thousandths, rounded to aScale and checked against aPrecision. A scale
// of 4 or more needs no rounding, as currency has four places.
int64_t krVariantToBcd(const os::Variant& aValue, int aPrecision, int aScale) {
    // 128 bits leave room for rounding up near the int64 limit; the range is tested after that.
    __int128 c = aValue.AsCurrency().Scaled;
    if (aScale >= 0 && aScale < 4) {
        // Round to the scale, ties to even, in exact integers.
        const int64_t unit = aScale == 0 ? 10000 : aScale == 1 ? 1000 : aScale == 2 ? 100 : 10;
        __int128 q = c / unit;
        const __int128 r = c % unit;
        const __int128 twice = (r < 0 ? -r : r) * 2;
        // At scale 2, 1.2350 is 12350 with q 123 and r 50, an exact half on an odd q, so it
        // becomes 12400; 1.2250 has the even q 122 and stays 12200. Negative amounts step away
        // from zero in the same way.
        if (twice > unit || (twice == unit && (q & 1) != 0)) q += c < 0 ? -1 : 1;
        c = q * unit;
        if (c > std::numeric_limits<int64_t>::max() || c < std::numeric_limits<int64_t>::min())
            krRaiseBcdOverflow();
    }
    const int integralDigits = aPrecision - aScale;
    if (integralDigits <= 0) krRaiseBcdOverflow();
    // The integral part of an int64 currency has at most 15 digits, so only up to 14 can a power
    // of ten be the limit. The test follows the rounding: 99.996 at precision 4, scale 2 rounds to
    // 100.00 and overflows.
    if (integralDigits <= 14) {
        __int128 limit = 1;
        for (int i = 0; i < integralDigits; ++i) limit *= 10;
        const __int128 integral = c / 10000;
        if ((integral < 0 ? -integral : integral) >= limit) krRaiseBcdOverflow();
    } else if (std::fabs(aValue.AsDouble()) * 10000.0 > 9223372036854775807.0) {
        krRaiseBcdOverflow();
    }
    return static_cast<int64_t>(c);
}

void krVariantToFmtBcd(const os::Variant& aValue, int aPrecision, int aScale, int aSize, void* aBuffer) {
    if (aSize < krFmtBcdFieldLength(aPrecision)) krRaiseBcdOverflow();
    // Excess fraction digits are cut, not rounded as in krVariantToBcd, while integral digits that
    // do not fit raise the overflow.
    const TkrFmtBcd bcd = krNormalizeBcd(VarToBcd(aValue), aPrecision, aScale, krBcdTruncTrailing);
    const size_t copied = std::min<size_t>(static_cast<size_t>(aSize), sizeof bcd);
    std::memcpy(aBuffer, &bcd, copied);
    // The field may be larger than a record; clearing the rest leaves no stale bytes in the
    // buffer.
    std::memset(static_cast<uint8_t*>(aBuffer) + copied, 0, static_cast<size_t>(aSize) - copied);
}

}  // namespace kr
