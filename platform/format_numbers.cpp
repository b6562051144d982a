// Numbers: the decimal digits of doubles, integers and currency amounts, FloatToStr and its kin, the
// currency layouts, number patterns (FormatFloat, FormatCurr) and integer text.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/format.h"
#include "platform/format_internal.h"

namespace kr::os {

using namespace format_detail;

namespace {

// Restores the rule of Digits that the last digit is not zero. Dropping zeros leaves the value
// alone, since the exponent counts from the front: "1200" and "12" with exponent 4 are both 1200.
// When nothing remains the exponent is reset too, so zero has one form.
void StripTrailingZeros(Digits& d) noexcept {
    while (d.count > 0 && d.digit[d.count - 1] == '0') --d.count;
    if (d.count == 0) d.exponent = 0;
}

// Keeps `keep` significant digits, rounding half away from zero.
void RoundToSignificant(Digits& d, int keep) noexcept {
    if (d.special != Digits::kFinite || d.count <= keep) return;
    // The value is below a tenth of the last kept place, so it vanishes: 0.004 has exponent -2,
    // and one decimal asks for -1 digits. A `keep` of 0 goes on, because the first digit can still
    // round up: 0.06 to one decimal becomes 0.1.
    if (keep < 0) {
        d.count = 0;
        d.exponent = 0;
        return;
    }
    const bool up = d.digit[keep] >= '5';
    d.count = keep;
    if (up) {
        // Carries through nines, which become zeros and are dropped at once: 1996 kept to three
        // digits turns into the single digit 2 with the exponent unchanged, that is 2000.
        int i = keep - 1;
        while (i >= 0 && d.digit[i] == '9') --i;
        // Every kept digit was a nine, or none was kept, so the carry makes a new leading digit:
        // 9.99 to two digits becomes "1" with the exponent raised from 1 to 2, that is 10.
        if (i < 0) {
            d.digit[0] = '1';
            d.count = 1;
            ++d.exponent;
            return;
        }
        ++d.digit[i];
        d.count = i + 1;
    }
    // Cutting can leave zeros at the end: 1203 kept to three digits is "120" and must become "12".
    StripTrailingZeros(d);
}

// The exponent is the number of digits before the point, so adding the decimals gives the
// significant digits to keep: 12.345 has exponent 2, and two decimals keep four digits.
void RoundToDecimals(Digits& d, int decimals) noexcept { RoundToSignificant(d, d.exponent + decimals); }

// Meant for digits that are already rounded: -0.004 at two decimals has become zero and shows as
// "0.00", without a sign.
bool ShowsMinus(const Digits& d) noexcept { return d.negative && !d.IsZero(); }

void AppendSpecial(std::u16string& out, const Digits& d) {
    out += d.special == Digits::kNaN ? u"NAN" : d.special == Digits::kPositiveInfinity ? u"INF" : u"-INF";
}

// A `thousands` of 0 turns grouping off. At() supplies zeros beyond the stored digits, so 1200,
// stored as "12" with exponent 4, comes out whole. A separator follows each digit that has a
// multiple of three digits after it: 1234567 is split after the 1 and the 4.
void AppendIntegerPart(std::u16string& out, const Digits& d, char16_t thousands) {
    if (d.exponent <= 0) {
        out += u'0';
        return;
    }
    for (int i = 0; i < d.exponent; ++i) {
        out += d.At(i);
        const int remaining = d.exponent - 1 - i;
        if (thousands != 0 && remaining > 0 && remaining % 3 == 0) out += thousands;
    }
}

void AppendFraction(std::u16string& out, const Digits& d, int decimals, char16_t separator) {
    if (decimals <= 0) return;
    out += separator;
    // For values below 0.1 the index starts negative, where At() gives '0': 0.05 has exponent -1,
    // so two decimals read At(-1) and At(0) and give "05".
    for (int i = 0; i < decimals; ++i) out += d.At(d.exponent + i);
}

void AppendExponent(std::u16string& out, int exponent, bool always_sign, int min_digits) {
    if (exponent < 0)
        out += u'-';
    else if (always_sign)
        out += u'+';
    AppendUnsigned(out, static_cast<uint64_t>(exponent < 0 ? -exponent : exponent), std::max(min_digits, 1));
}

void AppendGeneral(std::u16string& out, Digits d, int precision, int exponent_digits, char16_t separator) {
    // Rounding comes before the choice of notation because a carry can raise the exponent: sixteen
    // nines at precision 15 become 1E15. `d` is a copy, so the caller's digits stay as they were.
    RoundToSignificant(d, precision);
    if (d.IsZero()) {
        out += u'0';
        return;
    }
    if (d.negative) out += u'-';
    // The exponent here is one more than the one written after "E". With precision 15, 10^14
    // (exponent 15) stays plain and 10^15 is written "1E15"; 0.0001 (exponent -3) stays plain and
    // 0.00001 is written "1E-5".
    if (d.exponent > precision || d.exponent < -3) {
        out += d.At(0);
        if (d.count > 1) {
            out += separator;
            for (int i = 1; i < d.count; ++i) out += d.At(i);
        }
        out += u'E';
        AppendExponent(out, d.exponent - 1, false, exponent_digits);
    } else if (d.exponent <= 0) {
        out += u'0';
        out += separator;
        out.append(static_cast<size_t>(-d.exponent), u'0');
        for (int i = 0; i < d.count; ++i) out += d.At(i);
    } else {
        AppendIntegerPart(out, d, 0);
        if (d.count > d.exponent) {
            out += separator;
            for (int i = d.exponent; i < d.count; ++i) out += d.At(i);
        }
    }
}

// Unlike AppendGeneral it keeps trailing zeros and writes the plus sign of the exponent: 1200 at
// precision 4 gives "1.200E+3".
void AppendScientific(std::u16string& out, Digits d, int precision, int exponent_digits, char16_t separator) {
    RoundToSignificant(d, precision);
    if (ShowsMinus(d)) out += u'-';
    out += d.At(0);
    if (precision > 1) {
        out += separator;
        for (int i = 1; i < precision; ++i) out += d.At(i);
    }
    out += u'E';
    // Zero has exponent 0 in Digits, so without the special case it would be written with an
    // exponent of -1.
    AppendExponent(out, d.IsZero() ? 0 : d.exponent - 1, true, exponent_digits);
}

// The currency layouts: '$' stands for the currency string, '1' for the number.
constexpr const char* kPositiveCurrency[4] = {"$1", "1$", "$ 1", "1 $"};
// Indexed directly by NegCurrFormat, so the order of the entries is part of the meaning.
// Characters other than '$' and '1' are copied as they stand, which is where the minus sign or the
// parentheses come from.
constexpr const char* kNegativeCurrency[16] = {"($1)", "-$1",  "$-1",   "$1-",  "(1$)", "-1$",
                                               "1-$",  "1$-",  "-1 $",  "-$ 1", "1 $-", "$ 1-",
                                               "$ -1", "1- $", "($ 1)", "(1 $)"};

}  // namespace

namespace format_detail {

void AppendUnsigned(std::u16string& out, uint64_t value, int min_digits, int base) {
    // Large enough for the bases in use: a 64-bit value takes at most 20 decimal or 16 hex digits.
    // Base 2 could need 64 and would not fit.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    const int length = static_cast<int>(result.ptr - digits);
    if (min_digits > length) out.append(static_cast<size_t>(min_digits - length), u'0');
    char16_t wide[24];
    for (int k = 0; k < length; ++k)
        wide[k] = static_cast<char16_t>(digits[k] >= 'a' ? digits[k] - ('a' - 'A') : digits[k]);
    out.append(wide, static_cast<size_t>(length));
}

Digits DigitsOf(double value) {
    Digits d;
    if (std::isnan(value)) {
        d.special = Digits::kNaN;
        return d;
    }
    if (std::isinf(value)) {
        d.special = value < 0 ? Digits::kNegativeInfinity : Digits::kPositiveInfinity;
        return d;
    }
    d.negative = std::signbit(value);
    if (value == 0) return d;
    char buffer[64];  // d.ddd...de±xxx
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific, kMaxDigits - 1);
    const char* p = buffer;
    d.digit[d.count++] = *p++;
    if (*p == '.') ++p;
    while (*p != 'e') d.digit[d.count++] = *p++;
    ++p;
    // from_chars accepts a minus sign but not a plus sign, so the plus has to be skipped.
    if (*p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, result.ptr, exponent);
    // The scientific form has one digit before the point, Digits has none: 1.5e3 becomes "15" with
    // exponent 4.
    d.exponent = exponent + 1;
    StripTrailingZeros(d);
    return d;
}

Digits DigitsOfInteger(uint64_t magnitude, bool negative, int scale) {
    Digits d;
    d.negative = negative;
    const auto result = std::to_chars(d.digit, d.digit + kMaxDigits, magnitude);
    // to_chars writes "0" for zero, but Digits marks zero by a count of 0. For other values the
    // exponent must be taken before the zeros are stripped: 12500 at scale 4 has five digits and
    // exponent 1, that is 1.25.
    d.count = magnitude == 0 ? 0 : static_cast<int>(result.ptr - d.digit);
    d.exponent = d.count - scale;
    StripTrailingZeros(d);
    return d;
}

Digits DigitsOfSigned(int64_t value, int scale) {
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does
    // not fit in the signed type.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return DigitsOfInteger(magnitude, value < 0, scale);
}

void AppendFloat(std::u16string& out, const Digits& value, TFloatFormat format, int precision, int digits,
                 const FormatSettings& settings) {
    if (value.special != Digits::kFinite) {
        AppendSpecial(out, value);
        return;
    }
    // For the fixed, number and currency formats the precision only decides whether the number
    // falls back to general notation below; it does not limit the digits shown.
    precision = std::clamp(precision, 1, 18);
    switch (format) {
        case ffGeneral:
            AppendGeneral(out, value, precision, std::clamp(digits, 0, 4), settings.DecimalSeparator);
            return;
        case ffExponent:
            AppendScientific(out, value, precision, std::clamp(digits, 0, 4), settings.DecimalSeparator);
            return;
        case ffFixed:
        case ffNumber:
        case ffCurrency:
            break;
    }
    if (value.exponent > precision) {  // too many integer digits for fixed notation
        AppendGeneral(out, value, std::min(precision, 15), 0, settings.DecimalSeparator);
        return;
    }
    const int decimals = std::clamp(digits, 0, 18);
    Digits rounded = value;
    RoundToDecimals(rounded, decimals);
    const char16_t thousands = format == ffFixed ? 0 : settings.ThousandSeparator;
    if (format != ffCurrency) {
        if (ShowsMinus(rounded)) out += u'-';
        AppendIntegerPart(out, rounded, thousands);
        AppendFraction(out, rounded, decimals, settings.DecimalSeparator);
        return;
    }
    // The number is built without a sign, because the layout places both the number and the minus:
    // with "$", "," and "." in the settings, -1234.5 in layout 0 gives "($1,234.50)".
    std::u16string number;
    AppendIntegerPart(number, rounded, thousands);
    AppendFraction(number, rounded, decimals, settings.DecimalSeparator);
    const char* layout = ShowsMinus(rounded) ? kNegativeCurrency[settings.NegCurrFormat % 16]
                                             : kPositiveCurrency[settings.CurrencyFormat % 4];
    for (const char* p = layout; *p != 0; ++p) {
        if (*p == '$')
            out += settings.CurrencyString;
        else if (*p == '1')
            out += number;
        else
            out += static_cast<char16_t>(*p);
    }
}

}  // namespace format_detail

namespace {

// Number patterns.

struct PatternLayout {
    // As an example, "#,##0.0#" has int_places 4, first_int_zero 3, frac_places 2 and
    // last_frac_zero 1.
    int int_places = 0;       // digit placeholders before the decimal point
    int first_int_zero = -1;  // index of the first "0" among them
    int frac_places = 0;
    int last_frac_zero = 0;  // fraction places up to and including the last "0"
    bool decimal = false;
    bool thousands = false;
    bool scientific = false;
};

// Number of characters of an exponent marker ("E+" and its zeros) at `i`, or 0.
size_t ExponentMarkerLength(std::u16string_view section, size_t i) noexcept {
    // An "E" with no sign after it is ordinary text. The zeros after the sign are optional: "E+00"
    // has length 4 and "E-" has length 2.
    if (ToUpperAscii(section[i]) != u'E' || i + 1 >= section.size() ||
        (section[i + 1] != u'+' && section[i + 1] != u'-'))
        return 0;
    size_t end = i + 2;
    while (end < section.size() && section[end] == u'0') ++end;
    return end - i;
}

PatternLayout AnalyzeSection(std::u16string_view section) {
    PatternLayout layout;
    for (size_t i = 0; i < section.size(); ++i) {
        const char16_t c = section[i];
        if (IsQuote(c)) {
            i = ClosingQuote(section, i);
        } else if (c == u'0' || c == u'#') {
            if (!layout.decimal) {
                if (c == u'0' && layout.first_int_zero < 0) layout.first_int_zero = layout.int_places;
                ++layout.int_places;
            } else {
                ++layout.frac_places;
                if (c == u'0') layout.last_frac_zero = layout.frac_places;
            }
        } else if (c == u'.') {
            layout.decimal = true;
        } else if (c == u',') {
            layout.thousands = true;
        } else if (const size_t marker = ExponentMarkerLength(section, i); marker > 0 && !layout.scientific) {
            layout.scientific = true;
            // Steps over the marker's own zeros, which would otherwise be counted as digit places.
            i += marker - 1;
        }
    }
    return layout;
}

// In scientific layouts every place is a significant digit: "0.00E+00" keeps three, so 12345
// becomes 123 and is later written "1.23E+04".
void RoundForLayout(Digits& d, const PatternLayout& layout) noexcept {
    if (layout.scientific)
        RoundToSignificant(d, std::clamp(layout.int_places + layout.frac_places, 1, 18));
    else
        RoundToDecimals(d, layout.frac_places);
}

void AppendSection(std::u16string& out, std::u16string_view section, const PatternLayout& layout,
                   const Digits& d, bool minus, const FormatSettings& settings) {
    // Integer digits to show (T of them, zero padded to the "0" places) and fraction digits.
    const int exponent10 = d.IsZero() ? 0 : d.exponent - layout.int_places;
    const int int_digits = layout.scientific ? layout.int_places : std::max(d.exponent, 0);
    // Every place from the first "0" up to the decimal point must show a digit: "#,##0" needs one
    // and "0000" needs four.
    const int min_digits = layout.first_int_zero >= 0 ? layout.int_places - layout.first_int_zero : 0;
    const int total = std::max(int_digits, min_digits);
    const int first_fraction = layout.scientific ? layout.int_places : d.exponent;
    auto int_digit = [&](int j) { return j < total - int_digits ? u'0' : d.At(j - (total - int_digits)); };
    int shown_fraction = layout.frac_places;
    // Drops zeros only from the "#" places after the last "0": 1.5 in "0.00#" gives "1.50".
    while (shown_fraction > layout.last_frac_zero && d.At(first_fraction + shown_fraction - 1) == u'0')
        --shown_fraction;
    const bool group = layout.thousands && !layout.scientific;
    auto emit_int = [&](int j) {
        out += int_digit(j);
        // Grouping counts the padding zeros too: 7 in "0,000" gives "0,007".
        const int remaining = total - 1 - j;
        if (group && remaining > 0 && remaining % 3 == 0) out += settings.ThousandSeparator;
    };

    if (minus) out += u'-';
    int place = 0;
    int fraction = 0;
    bool in_fraction = false;
    for (size_t i = 0; i < section.size(); ++i) {
        const char16_t c = section[i];
        if (IsQuote(c)) {
            const size_t close = ClosingQuote(section, i);
            out.append(section.substr(i + 1, close - i - 1));
            i = close;
        } else if ((c == u'0' || c == u'#') && !in_fraction) {
            // When the number has more digits than the section has places, the surplus comes out
            // at the first place and the rest follow one by one: 1234 in "0-00" gives "12-34".
            if (place == 0)
                for (int j = 0; j < total - layout.int_places; ++j) emit_int(j);
            // With fewer digits than places j starts negative and the leading places write
            // nothing: 7 in "#,##0" appears only at the last one.
            const int j = place - (layout.int_places - total);
            if (j >= 0) emit_int(j);
            ++place;
        } else if (c == u'0' || c == u'#') {
            if (fraction < shown_fraction) out += d.At(first_fraction + fraction);
            ++fraction;
        } else if (c == u'.' && !in_fraction) {
            in_fraction = true;
            // With no place before the point the integer digits would be lost, so they are written
            // here: 12.5 in ".00" gives "12.50", and 0.5 gives ".50".
            if (layout.int_places == 0)
                for (int j = 0; j < total; ++j) emit_int(j);
            // The separator goes when no fraction digit is left to show: 3 in "0.##" gives "3".
            if (shown_fraction > 0) out += settings.DecimalSeparator;
        } else if (c == u',') {
            // thousands flag only
        } else if (const size_t marker = ExponentMarkerLength(section, i); marker > 0 && layout.scientific) {
            out += c;
            // The sign in the pattern chooses the style: "E+" always writes a sign, "E-" only a
            // minus. The zeros after it, up to four, set the minimum number of digits.
            AppendExponent(out, exponent10, section[i + 1] == u'+',
                           static_cast<int>(std::min<size_t>(marker - 2, 4)));
            i += marker - 1;
        } else {
            out += c;
        }
    }
}

void AppendPattern(std::u16string& out, std::u16string_view pattern, const Digits& value,
                   const FormatSettings& settings) {
    if (value.special != Digits::kFinite) {
        AppendSpecial(out, value);
        return;
    }
    if (pattern.empty()) {
        AppendGeneral(out, value, 15, 0, settings.DecimalSeparator);
        return;
    }
    // Up to three sections; semicolons inside quotes do not count.
    std::u16string_view sections[3];
    int section_count = 0;
    size_t start = 0;
    for (size_t i = 0; i < pattern.size() && section_count < 2; ++i) {
        if (IsQuote(pattern[i])) {
            i = ClosingQuote(pattern, i);
        } else if (pattern[i] == u';') {
            sections[section_count++] = pattern.substr(start, i - start);
            start = i + 1;
        }
    }
    const std::u16string_view rest = pattern.substr(std::min(start, pattern.size()));
    sections[section_count] = section_count == 2 ? rest.substr(0, rest.find(u';')) : rest;
    ++section_count;
    // An empty section counts as absent, so the first section serves instead: with "0.00;;nil", -5
    // is written by the first one as "-5.00".
    auto usable = [&](int index) { return index < section_count && !sections[index].empty(); };

    int index = value.IsZero() ? (usable(2) ? 2 : 0) : value.negative ? (usable(1) ? 1 : 0) : 0;
    PatternLayout layout = AnalyzeSection(sections[index]);
    if (!layout.scientific && value.exponent > 18) {
        AppendGeneral(out, value, 15, 0, settings.DecimalSeparator);
        return;
    }
    Digits rounded = value;
    RoundForLayout(rounded, layout);
    // A small value can become zero only through the rounding of its own section, and then the
    // zero section takes over: 0.001 with "0.00;-0.00;nil" gives "nil". The layout must be read
    // again because it belongs to the new section.
    if (rounded.IsZero() && !value.IsZero() && usable(2)) {
        index = 2;
        layout = AnalyzeSection(sections[2]);
    }
    // A second section brings its own sign text, so a minus is added only for the first: -5 in
    // "0;(0)" gives "(5)".
    AppendSection(out, sections[index], layout, rounded, ShowsMinus(rounded) && index == 0, settings);
}

}  // namespace

std::u16string FloatToStr(double value) { return FloatToStr(value, DefaultFormatSettings()); }

std::u16string FloatToStr(double value, const FormatSettings& settings) {
    // Fifteen significant digits hide the noise of binary fractions: 0.1 + 0.2 gives "0.3".
    return FloatToStrF(value, ffGeneral, 15, 0, settings);
}

std::u16string FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
    return FloatToStrF(value, format, precision, digits, DefaultFormatSettings());
}

std::u16string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                           const FormatSettings& settings) {
    std::u16string out;
    AppendFloat(out, DigitsOf(value), format, precision, digits, settings);
    return out;
}

std::u16string CurrToStr(Currency value) { return CurrToStr(value, DefaultFormatSettings()); }

std::u16string CurrToStr(Currency value, const FormatSettings& settings) {
    std::u16string out;
    // Scaled counts ten-thousandths, so 12500 gives "1.25". An int64_t has at most 19 digits, so
    // precision 19 loses none, and no amount is large or small enough to reach the "E" notation.
    AppendGeneral(out, DigitsOfSigned(value.Scaled, 4), 19, 0, settings.DecimalSeparator);
    return out;
}

std::u16string CurrToStrF(Currency value, TFloatFormat format, int digits, const FormatSettings& settings) {
    std::u16string out;
    // General format bypasses AppendFloat, which would limit the precision to 18 and could round
    // the last digit of the largest amounts.
    if (format == ffGeneral)
        AppendGeneral(out, DigitsOfSigned(value.Scaled, 4), 19, 0, settings.DecimalSeparator);
    else
        AppendFloat(out, DigitsOfSigned(value.Scaled, 4), format, 18, digits, settings);
    return out;
}

std::u16string FormatFloat(std::u16string_view pattern, double value) {
    return FormatFloat(pattern, value, DefaultFormatSettings());
}

std::u16string FormatFloat(std::u16string_view pattern, double value, const FormatSettings& settings) {
    std::u16string out;
    AppendPattern(out, pattern, DigitsOf(value), settings);
    return out;
}

std::u16string FormatCurr(std::u16string_view pattern, Currency value, const FormatSettings& settings) {
    std::u16string out;
    // The digits come from the scaled integer and not through a double, so the pattern rounds the
    // exact amount.
    AppendPattern(out, pattern, DigitsOfSigned(value.Scaled, 4), settings);
    return out;
}

std::u16string IntToStr(int64_t value) {
    std::u16string out;
    if (value < 0) out += u'-';
    AppendUnsigned(out, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    return out;
}

std::u16string UIntToStr(uint64_t value) {
    std::u16string out;
    AppendUnsigned(out, value);
    return out;
}

std::u16string IntToHex(uint64_t value, int digits) {
    std::u16string out;
    // `digits` is only a minimum, held between 1 and 16: 0x1234 with 2 digits still gives "1234".
    AppendUnsigned(out, value, std::clamp(digits, 1, 16), 16);
    return out;
}

std::u16string BoolToStr(bool value, bool use_bool_strs) {
    if (use_bool_strs) return value ? u"True" : u"False";
    return value ? u"-1" : u"0";
}

}  // namespace kr::os
