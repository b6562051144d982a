#include "platform/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr::os {

namespace {

// Widths and precisions above this are taken for a broken format (they would ask for huge texts).
constexpr int kMaxFormatNumber = 0xFFFF;
// Most significant digits taken from a double; a double's exact value rarely needs more to decide a
// rounding, and digits beyond are shown as zeros.
constexpr int kMaxDigits = 40;

FormatSettings& DefaultStorage() {
    static FormatSettings settings;
    return settings;
}

char16_t ToUpperAscii(char16_t c) noexcept {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

bool IsBlank(char16_t c) noexcept { return c <= u' '; }

std::u16string_view TrimBlanks(std::u16string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// `text` starts with the ASCII `token`, ignoring case.
bool StartsWithNoCase(std::u16string_view text, std::string_view token) noexcept {
    if (text.size() < token.size()) return false;
    for (size_t i = 0; i < token.size(); ++i)
        if (ToUpperAscii(text[i]) != ToUpperAscii(static_cast<char16_t>(token[i]))) return false;
    return true;
}

bool EqualsNoCase(std::u16string_view text, std::string_view token) noexcept {
    return text.size() == token.size() && StartsWithNoCase(text, token);
}

void AppendUnsigned(std::u16string& out, uint64_t value, int min_digits = 1, int base = 10) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    const int length = static_cast<int>(result.ptr - digits);
    if (min_digits > length) out.append(static_cast<size_t>(min_digits - length), u'0');
    char16_t wide[24];
    for (int k = 0; k < length; ++k)
        wide[k] = static_cast<char16_t>(digits[k] >= 'a' ? digits[k] - ('a' - 'A') : digits[k]);
    out.append(wide, static_cast<size_t>(length));
}

// ---------------------------------------------------------------------------------------------------
// Decimal digits of a number: value = 0.d1 d2 ... dn × 10^exponent, with no leading or trailing zeros.

struct Digits {
    enum Special : uint8_t { kFinite, kNaN, kPositiveInfinity, kNegativeInfinity };

    char digit[kMaxDigits + 1];
    int count = 0;  // 0 means zero
    int exponent = 0;
    bool negative = false;
    Special special = kFinite;

    bool IsZero() const noexcept { return count == 0; }
    char16_t At(int index) const noexcept {
        return static_cast<char16_t>(index >= 0 && index < count ? digit[index] : '0');
    }
};

void StripTrailingZeros(Digits& d) noexcept {
    while (d.count > 0 && d.digit[d.count - 1] == '0') --d.count;
    if (d.count == 0) d.exponent = 0;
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
    if (*p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, result.ptr, exponent);
    d.exponent = exponent + 1;
    StripTrailingZeros(d);
    return d;
}

// magnitude × 10^-scale, exactly.
Digits DigitsOfInteger(uint64_t magnitude, bool negative, int scale) {
    Digits d;
    d.negative = negative;
    const auto result = std::to_chars(d.digit, d.digit + kMaxDigits, magnitude);
    d.count = magnitude == 0 ? 0 : static_cast<int>(result.ptr - d.digit);
    d.exponent = d.count - scale;
    StripTrailingZeros(d);
    return d;
}

Digits DigitsOfSigned(int64_t value, int scale) {
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return DigitsOfInteger(magnitude, value < 0, scale);
}

// Keeps `keep` significant digits, rounding half away from zero.
void RoundToSignificant(Digits& d, int keep) noexcept {
    if (d.special != Digits::kFinite || d.count <= keep) return;
    if (keep < 0) {
        d.count = 0;
        d.exponent = 0;
        return;
    }
    const bool up = d.digit[keep] >= '5';
    d.count = keep;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && d.digit[i] == '9') --i;
        if (i < 0) {
            d.digit[0] = '1';
            d.count = 1;
            ++d.exponent;
            return;
        }
        ++d.digit[i];
        d.count = i + 1;
    }
    StripTrailingZeros(d);
}

void RoundToDecimals(Digits& d, int decimals) noexcept { RoundToSignificant(d, d.exponent + decimals); }

bool ShowsMinus(const Digits& d) noexcept { return d.negative && !d.IsZero(); }

void AppendSpecial(std::u16string& out, const Digits& d) {
    out += d.special == Digits::kNaN ? u"NAN" : d.special == Digits::kPositiveInfinity ? u"INF" : u"-INF";
}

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
    RoundToSignificant(d, precision);
    if (d.IsZero()) {
        out += u'0';
        return;
    }
    if (d.negative) out += u'-';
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

void AppendScientific(std::u16string& out, Digits d, int precision, int exponent_digits, char16_t separator) {
    RoundToSignificant(d, precision);
    if (ShowsMinus(d)) out += u'-';
    out += d.At(0);
    if (precision > 1) {
        out += separator;
        for (int i = 1; i < precision; ++i) out += d.At(i);
    }
    out += u'E';
    AppendExponent(out, d.IsZero() ? 0 : d.exponent - 1, true, exponent_digits);
}

// The currency layouts: '$' stands for the currency string, '1' for the number.
constexpr const char* kPositiveCurrency[4] = {"$1", "1$", "$ 1", "1 $"};
constexpr const char* kNegativeCurrency[16] = {"($1)", "-$1",  "$-1",   "$1-",  "(1$)", "-1$",
                                               "1-$",  "1$-",  "-1 $",  "-$ 1", "1 $-", "$ 1-",
                                               "$ -1", "1- $", "($ 1)", "(1 $)"};

void AppendFloat(std::u16string& out, const Digits& value, TFloatFormat format, int precision, int digits,
                 const FormatSettings& settings) {
    if (value.special != Digits::kFinite) {
        AppendSpecial(out, value);
        return;
    }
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

// ---------------------------------------------------------------------------------------------------
// Number patterns.

struct PatternLayout {
    int int_places = 0;       // digit placeholders before the decimal point
    int first_int_zero = -1;  // index of the first "0" among them
    int frac_places = 0;
    int last_frac_zero = 0;  // fraction places up to and including the last "0"
    bool decimal = false;
    bool thousands = false;
    bool scientific = false;
};

bool IsQuote(char16_t c) noexcept { return c == u'\'' || c == u'"'; }

// Index of the closing quote of the quote at `open`, or the end of the text.
size_t ClosingQuote(std::u16string_view text, size_t open) noexcept {
    const size_t close = text.find(text[open], open + 1);
    return close == std::u16string_view::npos ? text.size() : close;
}

// Number of characters of an exponent marker ("E+" and its zeros) at `i`, or 0.
size_t ExponentMarkerLength(std::u16string_view section, size_t i) noexcept {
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
            i += marker - 1;
        }
    }
    return layout;
}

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
    const int min_digits = layout.first_int_zero >= 0 ? layout.int_places - layout.first_int_zero : 0;
    const int total = std::max(int_digits, min_digits);
    const int first_fraction = layout.scientific ? layout.int_places : d.exponent;
    auto int_digit = [&](int j) { return j < total - int_digits ? u'0' : d.At(j - (total - int_digits)); };
    int shown_fraction = layout.frac_places;
    while (shown_fraction > layout.last_frac_zero && d.At(first_fraction + shown_fraction - 1) == u'0')
        --shown_fraction;
    const bool group = layout.thousands && !layout.scientific;
    auto emit_int = [&](int j) {
        out += int_digit(j);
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
            if (place == 0)
                for (int j = 0; j < total - layout.int_places; ++j) emit_int(j);
            const int j = place - (layout.int_places - total);
            if (j >= 0) emit_int(j);
            ++place;
        } else if (c == u'0' || c == u'#') {
            if (fraction < shown_fraction) out += d.At(first_fraction + fraction);
            ++fraction;
        } else if (c == u'.' && !in_fraction) {
            in_fraction = true;
            if (layout.int_places == 0)
                for (int j = 0; j < total; ++j) emit_int(j);
            if (shown_fraction > 0) out += settings.DecimalSeparator;
        } else if (c == u',') {
            // thousands flag only
        } else if (const size_t marker = ExponentMarkerLength(section, i); marker > 0 && layout.scientific) {
            out += c;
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
    auto usable = [&](int index) { return index < section_count && !sections[index].empty(); };

    int index = value.IsZero() ? (usable(2) ? 2 : 0) : value.negative ? (usable(1) ? 1 : 0) : 0;
    PatternLayout layout = AnalyzeSection(sections[index]);
    if (!layout.scientific && value.exponent > 18) {
        AppendGeneral(out, value, 15, 0, settings.DecimalSeparator);
        return;
    }
    Digits rounded = value;
    RoundForLayout(rounded, layout);
    if (rounded.IsZero() && !value.IsZero() && usable(2)) {
        index = 2;
        layout = AnalyzeSection(sections[2]);
    }
    AppendSection(out, sections[index], layout, rounded, ShowsMinus(rounded) && index == 0, settings);
}

// ---------------------------------------------------------------------------------------------------
// Format.

[[noreturn]] void RaiseFormatError(std::u16string_view format) {
    std::u16string text = u"Format '";
    text += format;
    text += u"' invalid or incompatible with argument";
    throw EConvertError(std::move(text));
}

[[noreturn]] void RaiseArgumentMissing(std::u16string_view format) {
    std::u16string text = u"No argument for format '";
    text += format;
    text += u"'";
    throw EConvertError(std::move(text));
}

using Kind = FormatArg::Kind;

bool IsInteger(Kind kind) noexcept {
    return kind == Kind::Int32 || kind == Kind::UInt32 || kind == Kind::Int64 || kind == Kind::UInt64;
}

bool IsUnsigned(Kind kind) noexcept { return kind == Kind::UInt32 || kind == Kind::UInt64; }

// The argument a value of a custom kind stands for under the specifier `type`, through its handler's
// conversions: for d, u and x its whole number when it has no fraction; for the floating-point types
// its currency amount when that is exact (so that decimal digits round as written), else its double.
// A value that has no such form gives a Boolean, which no specifier takes.
FormatArg ArgOfCustom(const Variant& v, char16_t type) {
    const CustomVariantType& handler = *v.CustomType();
    const void* payload = v.CustomRef(handler);
    if (type == u'D' || type == u'U' || type == u'X') {
        VarWholeNumber whole;
        if (!handler.ToInteger(payload, whole) || (whole.Negative && whole.Magnitude > uint64_t{1} << 63))
            return FormatArg(false);
        const int64_t negative = static_cast<int64_t>(0 - whole.Magnitude);
        const Variant number = whole.Negative ? Variant(negative) : Variant(whole.Magnitude);
        if (Variant::Compare(v, number) != 0) return FormatArg(false);  // a fraction was rounded away
        return whole.Negative ? FormatArg(negative) : FormatArg(whole.Magnitude);
    }
    Currency amount;
    if (handler.ToCurrency(payload, amount) && Variant::Compare(v, Variant(amount)) == 0)
        return FormatArg(amount);
    return FormatArg(handler.ToDouble(payload));
}

// The argument a scalar variant stands for under the specifier `type`; other kinds give a Boolean,
// which no specifier takes.
FormatArg ArgOfVariant(const Variant& v, char16_t type) {
    if (v.IsCustom()) return ArgOfCustom(v, type);
    switch (v.Type()) {
        case varShortInt:
        case varSmallint:
        case varInteger:
            return FormatArg(static_cast<int>(v.AsInt64()));
        case varByte:
        case varWord:
        case varLongWord:
            return FormatArg(static_cast<unsigned>(v.AsUInt64()));
        case varInt64:
            return FormatArg(v.AsInt64());
        case varUInt64:
            return FormatArg(v.AsUInt64());
        case varSingle:
        case varDouble:
        case varDate:
            return FormatArg(v.AsDouble());
        case varCurrency:
            return FormatArg(v.AsCurrency());
        case varUString:
        case varOleStr:
            return FormatArg(std::u16string_view(v.StringRef()));
        default:
            return FormatArg(false);
    }
}

// The argument with a variant replaced by what it stands for under the specifier `type` (upper case);
// "S" takes any scalar variant as its text, converted into `scratch`.
FormatArg Resolve(const FormatArg& arg, char16_t type, std::u16string& scratch,
                  const FormatSettings& settings) {
    if (arg.kind() != Kind::Variant) return arg;
    const Variant& v = arg.AsVariant();
    if (type == u'S' && !v.IsArray() && v.Type() != varUString && v.Type() != varOleStr) {
        scratch = v.AsString(settings);
        return FormatArg(std::u16string_view(scratch));
    }
    return ArgOfVariant(v, type);
}

// Digits of a numeric argument, or false when it is not numeric.
bool NumericDigits(const FormatArg& a, Digits& digits) {
    switch (a.kind()) {
        case Kind::Int32:
        case Kind::Int64:
            digits = DigitsOfSigned(a.AsSigned(), 0);
            return true;
        case Kind::UInt32:
        case Kind::UInt64:
            digits = DigitsOfInteger(a.AsUnsigned(), false, 0);
            return true;
        case Kind::Double:
            digits = DigitsOf(a.AsDouble());
            return true;
        case Kind::Currency:
            digits = DigitsOfSigned(a.AsSigned(), 4);
            return true;
        default:
            return false;
    }
}

struct Spec {
    bool left = false;
    int width = -1;
    int precision = -1;
    char16_t type = 0;
};

class Formatter {
  public:
    Formatter(std::u16string& out, const FormatSettings& settings, std::u16string_view format,
              std::span<const FormatArg> args)
        : out_(out), settings_(settings), format_(format), args_(args) {}

    void Run() {
        out_.reserve(out_.size() + format_.size() + 8 * args_.size());
        size_t i = 0;
        while (i < format_.size()) {
            const size_t percent = format_.find(u'%', i);
            if (percent == std::u16string_view::npos) {
                out_.append(format_.substr(i));
                return;
            }
            out_.append(format_.substr(i, percent - i));
            i = percent + 1;
            if (i < format_.size() && format_[i] == u'%') {
                out_ += u'%';
                ++i;
                continue;
            }
            i = ParseAndAppend(i);
        }
    }

  private:
    const FormatArg& NextArg() {
        if (next_ >= args_.size()) RaiseArgumentMissing(format_);
        return args_[next_++];
    }

    int NextIntArg() {
        const FormatArg a = Resolve(NextArg(), u'D', scratch_, settings_);
        if (!IsInteger(a.kind())) RaiseFormatError(format_);
        const bool fits = IsUnsigned(a.kind())
                              ? a.AsUnsigned() <= kMaxFormatNumber
                              : a.AsSigned() >= -kMaxFormatNumber && a.AsSigned() <= kMaxFormatNumber;
        if (!fits) RaiseFormatError(format_);
        return static_cast<int>(a.AsSigned());
    }

    // A number or "*" at `i`; false when there is neither.
    bool ReadNumber(size_t& i, int& value) {
        if (i < format_.size() && format_[i] == u'*') {
            ++i;
            value = NextIntArg();
            return true;
        }
        if (i >= format_.size() || !IsDigit(format_[i])) return false;
        value = 0;
        while (i < format_.size() && IsDigit(format_[i])) {
            value = value * 10 + (format_[i++] - u'0');
            if (value > kMaxFormatNumber) RaiseFormatError(format_);
        }
        return true;
    }

    size_t ParseAndAppend(size_t i) {
        Spec spec;
        int number = 0;
        bool have = ReadNumber(i, number);
        if (have && i < format_.size() && format_[i] == u':') {
            if (number < 0) RaiseFormatError(format_);
            next_ = static_cast<size_t>(number);
            ++i;
            have = false;
        }
        if (!have) {
            if (i < format_.size() && format_[i] == u'-') {
                spec.left = true;
                ++i;
            }
            have = ReadNumber(i, number);
        }
        if (have) {
            if (number < 0) spec.left = true;
            spec.width = number < 0 ? -number : number;
        }
        if (i < format_.size() && format_[i] == u'.') {
            ++i;
            int precision = 0;
            ReadNumber(i, precision);
            spec.precision = precision < 0 ? -1 : precision;
        }
        if (i >= format_.size()) RaiseFormatError(format_);
        spec.type = ToUpperAscii(format_[i++]);
        const size_t start = out_.size();
        AppendValue(spec, Resolve(NextArg(), spec.type, scratch_, settings_));
        const size_t length = out_.size() - start;
        if (spec.width > 0 && static_cast<size_t>(spec.width) > length) {
            const size_t pad = static_cast<size_t>(spec.width) - length;
            if (spec.left)
                out_.append(pad, u' ');
            else
                out_.insert(start, pad, u' ');
        }
        return i;
    }

    void AppendValue(const Spec& spec, const FormatArg& a) {
        Digits digits;
        switch (spec.type) {
            case u'D':
            case u'U':
            case u'X':
                AppendInteger(spec, a);
                return;
            case u'S':
                AppendText(spec, a);
                return;
            case u'P':
                if (a.kind() != Kind::Pointer) RaiseFormatError(format_);
                AppendUnsigned(out_, reinterpret_cast<uintptr_t>(a.AsPointer()), 16, 16);
                return;
            case u'E':
            case u'F':
            case u'G':
            case u'N':
            case u'M':
                if (!NumericDigits(a, digits)) RaiseFormatError(format_);
                AppendFloatSpec(spec, digits);
                return;
            default:
                RaiseFormatError(format_);
        }
    }

    void AppendInteger(const Spec& spec, const FormatArg& a) {
        const Kind kind = a.kind();
        if (!IsInteger(kind)) RaiseFormatError(format_);
        uint64_t bits = a.AsUnsigned();
        if (kind == Kind::Int32 || kind == Kind::UInt32) bits &= 0xFFFFFFFFu;
        const int min_digits = std::max(spec.precision, 1);
        if (spec.type == u'X') {
            AppendUnsigned(out_, bits, min_digits, 16);
        } else if (spec.type == u'U' || IsUnsigned(kind) || a.AsSigned() >= 0) {
            AppendUnsigned(out_, bits, min_digits);
        } else {
            out_ += u'-';
            AppendUnsigned(out_, 0 - static_cast<uint64_t>(a.AsSigned()), min_digits);
        }
    }

    void AppendText(const Spec& spec, const FormatArg& a) {
        if (a.kind() != Kind::Text && a.kind() != Kind::Char) RaiseFormatError(format_);
        std::u16string_view text = a.AsText();
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < text.size()) {
            size_t keep = static_cast<size_t>(spec.precision);
            if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;  // whole pairs only
            text = text.substr(0, keep);
        }
        out_.append(text);
    }

    void AppendFloatSpec(const Spec& spec, const Digits& digits) {
        switch (spec.type) {
            case u'E':
                AppendFloat(out_, digits, ffExponent, spec.precision < 0 ? 15 : spec.precision, 3, settings_);
                break;
            case u'F':
                AppendFloat(out_, digits, ffFixed, 18, spec.precision < 0 ? 2 : spec.precision, settings_);
                break;
            case u'G':
                AppendFloat(out_, digits, ffGeneral, spec.precision < 0 ? 15 : spec.precision, 0, settings_);
                break;
            case u'N':
                AppendFloat(out_, digits, ffNumber, 18, spec.precision < 0 ? 2 : spec.precision, settings_);
                break;
            default:
                AppendFloat(out_, digits, ffCurrency, 18,
                            spec.precision < 0 ? settings_.CurrencyDecimals : spec.precision, settings_);
                break;
        }
    }

    std::u16string& out_;
    const FormatSettings& settings_;
    std::u16string_view format_;
    std::span<const FormatArg> args_;
    size_t next_ = 0;
    std::u16string scratch_;  // text of a converted Variant argument
};

// ---------------------------------------------------------------------------------------------------
// Date and time patterns.

// Length of the 12-hour marker ("am/pm", "a/p" or "ampm") that `rest` of a pattern starts with, or 0.
size_t AmPmMarkerLength(std::u16string_view rest) noexcept {
    if (rest.empty() || ToUpperAscii(rest[0]) != u'A') return 0;
    if (StartsWithNoCase(rest, "am/pm")) return 5;
    if (StartsWithNoCase(rest, "a/p")) return 3;
    return StartsWithNoCase(rest, "ampm") ? 4 : 0;
}

// The pattern holds a 12-hour marker outside quotes.
bool HasAmPm(std::u16string_view pattern) noexcept {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (IsQuote(pattern[i]))
            i = ClosingQuote(pattern, i);
        else if (AmPmMarkerLength(pattern.substr(i)) > 0)
            return true;
    }
    return false;
}

void AppendDateTimePattern(std::u16string& out, std::u16string_view pattern, const DateTimeParts& t,
                           const FormatSettings& settings, int depth) {
    if (depth > 2) return;  // a settings format that names itself
    if (pattern.empty()) pattern = u"c";
    const bool twelve_hour = HasAmPm(pattern);
    const bool midnight = t.Hour == 0 && t.Minute == 0 && t.Second == 0 && t.MilliSecond == 0;
    bool after_hour = false;
    size_t i = 0;
    while (i < pattern.size()) {
        const char16_t c = pattern[i];
        const char16_t upper = ToUpperAscii(c);
        size_t count = 1;
        if (upper >= u'A' && upper <= u'Z')
            while (i + count < pattern.size() && ToUpperAscii(pattern[i + count]) == upper) ++count;
        const std::u16string_view rest = pattern.substr(i);
        bool hour_token = false;
        switch (upper) {
            case u'\'':
            case u'"': {
                const size_t close = ClosingQuote(pattern, i);
                out.append(pattern.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            case u'Y':
                if (count <= 2)
                    AppendUnsigned(out, t.Year % 100, 2);
                else
                    AppendUnsigned(out, t.Year, 4);
                break;
            case u'M':
                if (after_hour && count <= 2)
                    AppendUnsigned(out, t.Minute, static_cast<int>(count));
                else if (count <= 2)
                    AppendUnsigned(out, t.Month, static_cast<int>(count));
                else
                    out += (count == 3 ? settings.ShortMonthNames : settings.LongMonthNames)[t.Month - 1];
                break;
            case u'D':
                if (count <= 2)
                    AppendUnsigned(out, t.Day, static_cast<int>(count));
                else if (count == 3)
                    out += settings.ShortDayNames[t.DayOfWeek - 1];
                else if (count == 4)
                    out += settings.LongDayNames[t.DayOfWeek - 1];
                else
                    AppendDateTimePattern(out,
                                          count == 5 ? settings.ShortDateFormat : settings.LongDateFormat, t,
                                          settings, depth + 1);
                break;
            case u'H': {
                int hour = t.Hour;
                if (twelve_hour) hour = hour % 12 == 0 ? 12 : hour % 12;
                AppendUnsigned(out, static_cast<uint64_t>(hour), count >= 2 ? 2 : 1);
                hour_token = true;
                break;
            }
            case u'N':
                AppendUnsigned(out, t.Minute, count >= 2 ? 2 : 1);
                break;
            case u'S':
                AppendUnsigned(out, t.Second, count >= 2 ? 2 : 1);
                break;
            case u'Z':
                AppendUnsigned(out, t.MilliSecond, count >= 3 ? 3 : 1);
                break;
            case u'C':
                AppendDateTimePattern(out, settings.ShortDateFormat, t, settings, depth + 1);
                if (!midnight) {
                    out += u' ';
                    AppendDateTimePattern(out, settings.LongTimeFormat, t, settings, depth + 1);
                }
                break;
            case u'T':
                AppendDateTimePattern(out, count == 1 ? settings.ShortTimeFormat : settings.LongTimeFormat, t,
                                      settings, depth + 1);
                break;
            case u'A': {
                const bool pm = t.Hour >= 12;
                count = AmPmMarkerLength(rest);
                if (count == 5) {  // am/pm
                    out.append(rest.substr(pm ? 3 : 0, 2));
                } else if (count == 3) {  // a/p
                    out += rest[pm ? 2 : 0];
                } else if (count == 4) {  // ampm
                    out += pm ? settings.TimePMString : settings.TimeAMString;
                } else {
                    out += c;
                    count = 1;
                }
                break;
            }
            case u'/':
            case u':':
                out += upper == u'/' ? settings.DateSeparator : settings.TimeSeparator;
                ++i;
                continue;  // separators keep an hour's hold on a following "m" too
            default:
                out.append(rest.substr(0, count));
                i += count;
                continue;  // literals keep an hour's hold on a following "m"
        }
        after_hour = hour_token;
        i += count;
    }
}

// ---------------------------------------------------------------------------------------------------
// Parsing.

[[noreturn]] void RaiseConvertError(std::u16string_view text, std::u16string_view what) {
    std::u16string message = u"'";
    message += text;
    message += u"' is not a valid ";
    message += what;
    throw EConvertError(std::move(message));
}

// Parses an integer into the raw two's-complement bits of a `bits`-wide value.
bool ParseInteger(std::u16string_view text, int bits, bool is_signed, uint64_t& result) noexcept {
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    bool hex = false;
    if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    const uint64_t base = hex ? 16 : 10;
    uint64_t magnitude = 0;
    const size_t first = i;
    for (; i < text.size(); ++i) {
        const char16_t c = ToUpperAscii(text[i]);
        uint64_t digit;
        if (IsDigit(c))
            digit = c - u'0';
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        if (magnitude > (~uint64_t{0} - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    if (i == first) return false;
    if (hex) {
        if (magnitude > mask) return false;
    } else if (is_signed) {
        const uint64_t limit = (mask >> 1) + (negative ? 1 : 0);
        if (magnitude > limit) return false;
    } else if (magnitude > mask || (negative && magnitude != 0)) {
        return false;
    }
    result = (negative ? 0 - magnitude : magnitude) & mask;
    return true;
}

// The plain decimal form of a number: sign, digits, decimal separator, exponent; no blanks inside.
struct DecimalText {
    bool negative = false;
    char digits[kMaxDigits];  // significant digits, leading zeros skipped
    int count = 0;
    bool sticky = false;   // non-zero digits beyond `digits`
    int64_t exponent = 0;  // value = 0.digits × 10^exponent
};

bool ParseDecimal(std::u16string_view text, char16_t separator, DecimalText& d) noexcept {
    size_t i = 0;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) d.negative = text[i++] == u'-';
    bool any_digit = false;
    bool after_point = false;
    int64_t point_shift = 0;  // digits before the point among the kept ones, relative
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsDigit(c)) {
            any_digit = true;
            if (c == u'0' && d.count == 0) {
                if (after_point) --point_shift;
                continue;
            }
            if (d.count < kMaxDigits)
                d.digits[d.count++] = static_cast<char>(c);
            else if (c != u'0')
                d.sticky = true;
            if (!after_point) ++point_shift;
        } else if (c == separator && !after_point) {
            after_point = true;
        } else {
            break;
        }
    }
    if (!any_digit) return false;
    int64_t exponent = 0;
    if (i < text.size() && ToUpperAscii(text[i]) == u'E') {
        ++i;
        bool negative_exponent = false;
        if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative_exponent = text[i++] == u'-';
        const size_t first = i;
        for (; i < text.size() && IsDigit(text[i]); ++i)
            if (exponent < 100'000) exponent = exponent * 10 + (text[i] - u'0');
        if (i == first) return false;
        if (negative_exponent) exponent = -exponent;
    }
    if (i != text.size()) return false;
    d.exponent = d.count == 0 ? 0 : point_shift + exponent;
    return true;
}

bool ParseSpecialFloat(std::u16string_view text, double& value) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        text.remove_prefix(1);
    }
    if (EqualsNoCase(text, "INF")) {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (EqualsNoCase(text, "NAN")) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// Date and time scanning.

// A date or time pattern split at its numeric fields: gaps[0] is the text before the first field,
// gaps[k] the text after field k, gaps[fields] the text that ends the pattern. Gaps are views of the
// pattern, quotes included; fields beyond the fourth stay in the last gap as text.
struct PatternGaps {
    static constexpr int kMaxFields = 4;
    std::u16string_view gaps[kMaxFields + 1];
    char16_t letters[kMaxFields] = {};  // upper-case letter of each field
    int fields = 0;
    bool letter_marker = false;  // an "a/p" marker, written as a single letter

    // The text between field k (from 1) and the next one; empty when field k ends the pattern.
    std::u16string_view Between(int k) const noexcept { return k < fields ? gaps[k] : std::u16string_view(); }
    // The text that ends the pattern, when the pattern has `count` fields; else empty.
    std::u16string_view TrailingAfter(int count) const noexcept {
        return count == fields ? gaps[fields] : std::u16string_view();
    }
};

// `letters` names the fields in upper case ("DMY" for dates, "HNMSZ" for times); 12-hour markers and
// quoted text belong to the gaps.
PatternGaps SplitPattern(std::u16string_view pattern, std::string_view letters) noexcept {
    PatternGaps result;
    size_t gap_start = 0;
    size_t i = 0;
    while (i < pattern.size() && result.fields < PatternGaps::kMaxFields) {
        const char16_t upper = ToUpperAscii(pattern[i]);
        if (IsQuote(pattern[i])) {
            i = ClosingQuote(pattern, i) + 1;
        } else if (const size_t marker = AmPmMarkerLength(pattern.substr(i)); marker > 0) {
            result.letter_marker = result.letter_marker || marker == 3;
            i += marker;
        } else if (upper < 0x80 && letters.find(static_cast<char>(upper)) != std::string_view::npos) {
            result.gaps[result.fields] = pattern.substr(gap_start, i - gap_start);
            result.letters[result.fields++] = upper;
            while (i < pattern.size() && ToUpperAscii(pattern[i]) == upper) ++i;
            gap_start = i;
        } else {
            ++i;
        }
    }
    result.gaps[result.fields] = pattern.substr(std::min(gap_start, pattern.size()));
    return result;
}

enum class GapUnit : uint8_t { kChar, kBlank, kMarker };

// Walks the literal text of a gap as FormatDateTime writes it: quoted text as it stands, "/" and ":" as
// the settings' separators, other characters as they are, and 12-hour markers (`marker_length` > 0).
// `visit(unit, c, marker_length)` answers false to stop the walk, which then answers false.
template <typename Visit>
bool WalkGap(std::u16string_view gap, const FormatSettings& settings, Visit&& visit) {
    auto unit_of = [](char16_t c) { return IsBlank(c) ? GapUnit::kBlank : GapUnit::kChar; };
    for (size_t i = 0; i < gap.size(); ++i) {
        const char16_t c = gap[i];
        if (IsQuote(c)) {
            const size_t close = ClosingQuote(gap, i);
            for (size_t j = i + 1; j < close; ++j)
                if (!visit(unit_of(gap[j]), gap[j], size_t{0})) return false;
            i = close;
        } else if (const size_t marker = AmPmMarkerLength(gap.substr(i)); marker > 0) {
            if (!visit(GapUnit::kMarker, c, marker)) return false;
            i += marker - 1;
        } else {
            const char16_t unit = c == u'/' ? settings.DateSeparator : c == u':' ? settings.TimeSeparator : c;
            if (!visit(unit_of(unit), unit, size_t{0})) return false;
        }
    }
    return true;
}

// The gap holds text to match: something besides blanks and 12-hour markers.
bool HasText(std::u16string_view gap, const FormatSettings& settings) {
    return !WalkGap(gap, settings, [](GapUnit unit, char16_t, size_t) { return unit != GapUnit::kChar; });
}

// Reads dates and times as FormatDateTime writes them with the settings' formats, and the plain forms
// of the header's parsers. Blanks around separators are skipped; the literal text of the formats
// (quoted or not) may stand where the formats put it; a date may end with a date separator.
class DateScanner {
  public:
    DateScanner(std::u16string_view text, const FormatSettings& settings)
        : text_(text), settings_(settings) {}

    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }
    bool AtEnd() const { return pos_ >= text_.size(); }
    size_t Position() const { return pos_; }
    void Reset(size_t pos) { pos_ = pos; }

    bool Char(char16_t c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Up to nine digits; `length` receives their number.
    bool Number(int& value, int& length) {
        value = 0;
        length = 0;
        while (pos_ < text_.size() && IsDigit(text_[pos_]) && length < 9) {
            value = value * 10 + (text_[pos_++] - u'0');
            ++length;
        }
        return length > 0;
    }

    bool Date(DateTime& result) {
        const PatternGaps format = SplitPattern(settings_.ShortDateFormat, "DMY");
        AnyLiteral({format.gaps[0]});  // the format's leading text, when the text has it
        int n1, n2, n3 = 0, l1, l2, l3 = 0;
        if (!Number(n1, l1)) return false;
        const bool iso = !Separator(settings_.DateSeparator, {format.Between(1)});
        if (iso && (l1 < 3 || !Separator(u'-', {}))) return false;  // a leading year also takes ISO dashes
        if (!Number(n2, l2)) return false;
        const size_t after_second = pos_;
        bool three = iso ? Separator(u'-', {}) : Separator(settings_.DateSeparator, {format.Between(2)});
        if (three && !Number(n3, l3)) {  // the separator ends a date of two fields
            three = false;
            pos_ = after_second;
        }
        // A date separator, or the format's closing text after all of its fields, may end the date.
        const size_t end = pos_;
        SkipBlanks();
        if (!Char(settings_.DateSeparator) && !AnyLiteral({format.TrailingAfter(three ? 3 : 2)})) pos_ = end;

        int year, month, day;
        const char16_t order = format.fields > 0 ? format.letters[0] : u'Y';
        if (!three) {
            year = CurrentYear();
            month = order == u'D' ? n2 : n1;
            day = order == u'D' ? n1 : n2;
            return TryEncodeDate(year, month, day, result);
        }
        int year_length;
        if (l1 >= 3 || order == u'Y') {
            year = n1, year_length = l1, month = n2, day = n3;
        } else if (order == u'D') {
            day = n1, month = n2, year = n3, year_length = l3;
        } else {
            month = n1, day = n2, year = n3, year_length = l3;
        }
        if (year_length <= 2) year = ExpandYear(year);
        return TryEncodeDate(year, month, day, result);
    }

    // A time in the fields and literal text of the long or the short time format.
    bool Time(DateTime& result) {
        const PatternGaps long_format = SplitPattern(settings_.LongTimeFormat, "HNMSZ");
        const PatternGaps short_format = SplitPattern(settings_.ShortTimeFormat, "HNMSZ");
        const bool letter_marker = long_format.letter_marker || short_format.letter_marker;
        marker_ = 0;
        Marker(letter_marker);
        AnyLiteral({long_format.gaps[0], short_format.gaps[0]});
        SkipBlanks();
        int hour, minute = 0, second = 0, millisecond = 0, length;
        int fields = 1;
        if (!Number(hour, length)) return false;
        if (Separator(settings_.TimeSeparator, {long_format.Between(1), short_format.Between(1)})) {
            if (!Number(minute, length)) return false;
            ++fields;
            if (Separator(settings_.TimeSeparator, {long_format.Between(2), short_format.Between(2)})) {
                if (!Number(second, length)) return false;
                ++fields;
                if (Char(u'.') || Char(settings_.DecimalSeparator)) {
                    int fraction;
                    if (!Number(fraction, length)) return false;
                    ++fields;
                    for (; length > 3; --length) fraction /= 10;
                    for (; length < 3; ++length) fraction *= 10;
                    millisecond = fraction;
                }
            }
        }
        // The closing text of a format whose fields were all read, and a marker, in either order.
        Marker(letter_marker);
        AnyLiteral({long_format.TrailingAfter(fields), short_format.TrailingAfter(fields)});
        Marker(letter_marker);
        if (marker_ != 0) {
            if (hour > 12 || hour < 0) return false;
            hour = marker_ == 2 ? hour % 12 + 12 : hour % 12;
        }
        return TryEncodeTime(hour, minute, second, millisecond, result);
    }

  private:
    // A separator between two fields, blanks around it skipped: `standard`, or the text of one of the
    // `gaps`; blanks alone serve where the standard separator or a gap is blank.
    bool Separator(char16_t standard, std::initializer_list<std::u16string_view> gaps) {
        const size_t start = pos_;
        SkipBlanks();
        bool found = Char(standard) || AnyLiteral(gaps);
        if (!found && pos_ > start) {
            found = IsBlank(standard);
            for (const std::u16string_view gap : gaps)
                found = found || (!gap.empty() && !HasText(gap, settings_));
        }
        if (!found) {
            pos_ = start;
            return false;
        }
        SkipBlanks();
        return true;
    }

    // Matches the first of `gaps` that has text of its own and stands here (blanks before it skipped).
    bool AnyLiteral(std::initializer_list<std::u16string_view> gaps) {
        for (const std::u16string_view gap : gaps)
            if (HasText(gap, settings_) && Literal(gap)) return true;
        return false;
    }

    // The literal text of a gap: blanks in the gap match any blanks (or none), other characters match
    // in any ASCII case, a 12-hour marker matches one when the text has it. On a mismatch the scanner
    // stays where it was.
    bool Literal(std::u16string_view gap) {
        const size_t start = pos_;
        const int marker = marker_;
        SkipBlanks();
        const bool matched = WalkGap(gap, settings_, [this](GapUnit unit, char16_t c, size_t marker_length) {
            if (unit == GapUnit::kBlank) {
                SkipBlanks();
            } else if (unit == GapUnit::kMarker) {
                Marker(marker_length == 3);
            } else {
                if (pos_ >= text_.size() || ToUpperAscii(text_[pos_]) != ToUpperAscii(c)) return false;
                ++pos_;
            }
            return true;
        });
        if (!matched) {
            pos_ = start;
            marker_ = marker;
        }
        return matched;
    }

    // Reads a 12-hour marker after blanks when none was read yet: the settings' strings or "AM"/"PM",
    // and with `letters` the "a"/"p" of an "a/p" marker.
    void Marker(bool letters) {
        if (marker_ != 0) return;
        const size_t start = pos_;
        SkipBlanks();
        marker_ = AmPm();
        if (marker_ == 0 && letters && pos_ < text_.size()) {
            const char16_t c = ToUpperAscii(text_[pos_]);
            if (c == u'A' || c == u'P') {
                marker_ = c == u'A' ? 1 : 2;
                ++pos_;
            }
        }
        if (marker_ == 0) pos_ = start;
    }

    // 1 for an AM marker, 2 for PM, 0 for none (consumed when found).
    int AmPm() {
        const std::u16string_view rest = text_.substr(pos_);
        const std::u16string_view markers[4] = {settings_.TimeAMString, settings_.TimePMString, u"AM", u"PM"};
        for (int k = 0; k < 4; ++k) {
            const std::u16string_view m = markers[k];
            if (m.empty() || rest.size() < m.size()) continue;
            bool same = true;
            for (size_t j = 0; j < m.size() && same; ++j) same = ToUpperAscii(rest[j]) == ToUpperAscii(m[j]);
            if (same) {
                pos_ += m.size();
                return k % 2 + 1;
            }
        }
        return 0;
    }

    static int CurrentYear() { return DecodeDateTime(Now()).Year; }

    int ExpandYear(int year) const {
        const int current = CurrentYear();
        if (settings_.TwoDigitYearCenturyWindow == 0) return current / 100 * 100 + year;
        const int pivot = current - settings_.TwoDigitYearCenturyWindow;
        int result = pivot / 100 * 100 + year;
        if (result < pivot) result += 100;
        return result;
    }

    std::u16string_view text_;
    const FormatSettings& settings_;
    size_t pos_ = 0;
    int marker_ = 0;  // 12-hour marker of the time being read: 0 none, 1 AM, 2 PM
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

const FormatSettings& FormatSettings::Invariant() {
    static const FormatSettings invariant;
    return invariant;
}

const FormatSettings& DefaultFormatSettings() { return DefaultStorage(); }

void SetDefaultFormatSettings(const FormatSettings& settings) { DefaultStorage() = settings; }

std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args) {
    return Format(DefaultFormatSettings(), format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::u16string Format(const FormatSettings& settings, std::u16string_view format,
                      std::initializer_list<FormatArg> args) {
    return Format(settings, format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::u16string Format(const FormatSettings& settings, std::u16string_view format,
                      std::span<const FormatArg> args) {
    std::u16string out;
    FormatTo(out, settings, format, args);
    return out;
}

void FormatTo(std::u16string& out, const FormatSettings& settings, std::u16string_view format,
              std::span<const FormatArg> args) {
    Formatter(out, settings, format, args).Run();
}

std::u16string FloatToStr(double value) { return FloatToStr(value, DefaultFormatSettings()); }

std::u16string FloatToStr(double value, const FormatSettings& settings) {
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
    AppendGeneral(out, DigitsOfSigned(value.Scaled, 4), 19, 0, settings.DecimalSeparator);
    return out;
}

std::u16string CurrToStrF(Currency value, TFloatFormat format, int digits, const FormatSettings& settings) {
    std::u16string out;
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
    AppendPattern(out, pattern, DigitsOfSigned(value.Scaled, 4), settings);
    return out;
}

std::u16string FormatDateTime(std::u16string_view pattern, DateTime value) {
    return FormatDateTime(pattern, value, DefaultFormatSettings());
}

std::u16string FormatDateTime(std::u16string_view pattern, DateTime value, const FormatSettings& settings) {
    std::u16string out;
    FormatDateTimeTo(out, pattern, value, settings);
    return out;
}

void FormatDateTimeTo(std::u16string& out, std::u16string_view pattern, DateTime value,
                      const FormatSettings& settings) {
    AppendDateTimePattern(out, pattern, DecodeDateTime(value), settings, 0);
}

std::u16string DateTimeToStr(DateTime value, const FormatSettings& settings) {
    return FormatDateTime(u"c", value, settings);
}

std::u16string DateToStr(DateTime value, const FormatSettings& settings) {
    return FormatDateTime(u"ddddd", value, settings);
}

std::u16string TimeToStr(DateTime value, const FormatSettings& settings) {
    return FormatDateTime(u"tt", value, settings);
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
    AppendUnsigned(out, value, std::clamp(digits, 1, 16), 16);
    return out;
}

std::u16string BoolToStr(bool value, bool use_bool_strs) {
    if (use_bool_strs) return value ? u"True" : u"False";
    return value ? u"-1" : u"0";
}

bool TryStrToInt(std::u16string_view text, int32_t& value) noexcept {
    uint64_t bits;
    if (!ParseInteger(text, 32, true, bits)) return false;
    value = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return true;
}

bool TryStrToInt64(std::u16string_view text, int64_t& value) noexcept {
    uint64_t bits;
    if (!ParseInteger(text, 64, true, bits)) return false;
    value = static_cast<int64_t>(bits);
    return true;
}

bool TryStrToUInt64(std::u16string_view text, uint64_t& value) noexcept {
    return ParseInteger(text, 64, false, value);
}

int32_t StrToInt(std::u16string_view text) {
    int32_t value;
    if (!TryStrToInt(text, value)) RaiseConvertError(text, u"integer value");
    return value;
}

int64_t StrToInt64(std::u16string_view text) {
    int64_t value;
    if (!TryStrToInt64(text, value)) RaiseConvertError(text, u"integer value");
    return value;
}

bool TryStrToFloat(std::u16string_view text, double& value, const FormatSettings& settings) noexcept {
    text = TrimBlanks(text);
    if (ParseSpecialFloat(text, value)) return true;
    DecimalText d;
    if (!ParseDecimal(text, settings.DecimalSeparator, d)) return false;
    if (d.count == 0) {
        value = d.negative ? -0.0 : 0.0;
        return true;
    }
    if (d.exponent > 400) return false;  // beyond the double range
    if (d.exponent < -400) {
        value = d.negative ? -0.0 : 0.0;
        return true;
    }
    // Rebuild as ASCII "0.<digits>e<exponent>" for the correctly rounded library conversion.
    char buffer[kMaxDigits + 16];
    char* p = buffer;
    *p++ = '0';
    *p++ = '.';
    for (int k = 0; k < d.count; ++k) *p++ = d.digits[k];
    if (d.sticky) *p++ = '1';  // digits beyond only break ties
    *p++ = 'e';
    p = std::to_chars(p, buffer + sizeof buffer, d.exponent).ptr;
    double magnitude = 0;
    const auto result = std::from_chars(buffer, p, magnitude);
    if (result.ec == std::errc::result_out_of_range) {
        if (d.exponent > 0) return false;
        magnitude = 0;
    } else if (result.ec != std::errc()) {
        return false;
    }
    value = d.negative ? -magnitude : magnitude;
    return true;
}

double StrToFloat(std::u16string_view text) { return StrToFloat(text, DefaultFormatSettings()); }

double StrToFloat(std::u16string_view text, const FormatSettings& settings) {
    double value;
    if (!TryStrToFloat(text, value, settings)) RaiseConvertError(text, u"floating point value");
    return value;
}

bool TryStrToCurr(std::u16string_view text, Currency& value, const FormatSettings& settings) noexcept {
    DecimalText d;
    if (!ParseDecimal(TrimBlanks(text), settings.DecimalSeparator, d)) return false;
    // Ten-thousandths: the digits up to position exponent + 4, then half-to-even on the rest.
    const int64_t keep = d.exponent + 4;
    if (keep > 19) return false;
    unsigned __int128 scaled = 0;
    for (int64_t k = 0; k < keep; ++k) scaled = scaled * 10 + (k < d.count ? d.digits[k] - '0' : 0);
    if (keep >= 0 && keep < d.count) {
        const int first_dropped = d.digits[keep] - '0';
        bool beyond = d.sticky;
        for (int64_t k = keep + 1; k < d.count && !beyond; ++k) beyond = d.digits[k] != '0';
        if (first_dropped > 5 || (first_dropped == 5 && (beyond || scaled % 2 == 1))) ++scaled;
    } else if (keep < 0) {
        scaled = 0;  // below half a ten-thousandth
    }
    const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (d.negative ? 1 : 0);
    if (scaled > limit) return false;
    const uint64_t bits = static_cast<uint64_t>(scaled);
    value.Scaled = static_cast<int64_t>(d.negative ? 0 - bits : bits);
    return true;
}

Currency StrToCurr(std::u16string_view text, const FormatSettings& settings) {
    Currency value;
    if (!TryStrToCurr(text, value, settings)) RaiseConvertError(text, u"floating point value");
    return value;
}

bool TryStrToBool(std::u16string_view text, bool& value) noexcept {
    const std::u16string_view trimmed = TrimBlanks(text);
    if (EqualsNoCase(trimmed, "true")) {
        value = true;
        return true;
    }
    if (EqualsNoCase(trimmed, "false")) {
        value = false;
        return true;
    }
    double number;
    if (!TryStrToFloat(trimmed, number, DefaultFormatSettings())) return false;
    value = number != 0;
    return true;
}

bool StrToBool(std::u16string_view text) {
    bool value;
    if (!TryStrToBool(text, value)) RaiseConvertError(text, u"boolean value");
    return value;
}

bool TryFloatToCurr(double value, Currency& result) noexcept {
    if (!std::isfinite(value)) return false;
    const double scaled = std::nearbyint(value * 10000.0);
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) return false;
    result.Scaled = static_cast<int64_t>(scaled);
    return true;
}

Currency FloatToCurr(double value) {
    Currency result;
    if (!TryFloatToCurr(value, result)) RaiseConvertError(FloatToStr(value), u"currency value");
    return result;
}

bool TryStrToDate(std::u16string_view text, DateTime& value, const FormatSettings& settings) noexcept {
    try {
        DateScanner scanner(text, settings);
        scanner.SkipBlanks();
        if (!scanner.Date(value)) return false;
        scanner.SkipBlanks();
        return scanner.AtEnd();
    } catch (...) {  // the clock could not be read for a year-less date
        return false;
    }
}

bool TryStrToTime(std::u16string_view text, DateTime& value, const FormatSettings& settings) noexcept {
    DateScanner scanner(text, settings);
    scanner.SkipBlanks();
    if (!scanner.Time(value)) return false;
    scanner.SkipBlanks();
    return scanner.AtEnd();
}

bool TryStrToDateTime(std::u16string_view text, DateTime& value, const FormatSettings& settings) noexcept {
    try {
        DateScanner scanner(text, settings);
        scanner.SkipBlanks();
        const size_t start = scanner.Position();
        DateTime date;
        if (scanner.Date(date)) {
            scanner.SkipBlanks();
            if (scanner.AtEnd()) {
                value = date;
                return true;
            }
            DateTime time;
            if (!scanner.Time(time)) return false;
            scanner.SkipBlanks();
            if (!scanner.AtEnd()) return false;
            value = ComposeDateTime(date, time);
            return true;
        }
        scanner.Reset(start);
        DateTime time;
        if (!scanner.Time(time)) return false;
        scanner.SkipBlanks();
        if (!scanner.AtEnd()) return false;
        value = time;
        return true;
    } catch (...) {
        return false;
    }
}

DateTime StrToDate(std::u16string_view text, const FormatSettings& settings) {
    DateTime value;
    if (!TryStrToDate(text, value, settings)) RaiseConvertError(text, u"date");
    return value;
}

DateTime StrToTime(std::u16string_view text, const FormatSettings& settings) {
    DateTime value;
    if (!TryStrToTime(text, value, settings)) RaiseConvertError(text, u"time");
    return value;
}

DateTime StrToDateTime(std::u16string_view text, const FormatSettings& settings) {
    DateTime value;
    if (!TryStrToDateTime(text, value, settings)) RaiseConvertError(text, u"date and time");
    return value;
}

}  // namespace kr::os
