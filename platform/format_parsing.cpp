// Parsing: integers, floating-point and currency texts, Booleans, and dates and times as FormatDateTime
// writes them with the settings' formats.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/format_internal.h"

namespace kr::os {

using namespace format_detail;

namespace {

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
