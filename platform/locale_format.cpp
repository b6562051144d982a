/*
 * Turns ICU's locale data into the FormatSettings of a Windows locale id. FormatSettingsForLocale
 * resolves the id to an ICU locale, starts from the invariant settings and lets SetNumberSettings
 * and SetDateSettings overwrite what the locale supplies. Date and time patterns pass through
 * WalkIcuPattern, which splits them into fields and literals, and PatternWriter, which writes them
 * in the formatter's notation. Currency patterns are reduced to a shape and looked up in numbered
 * tables. Data that ICU cannot supply at all raises EConvertError, while a single unusable symbol
 * or list of names leaves the invariant value.
 */
#include "platform/locale_format.h"

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace {

// These characters steer text direction and print nothing. Patterns of right-to-left locales can
// hold them, and they must not be taken for a separator.
bool IsDirectionMark(char16_t c) noexcept {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Plain, no-break, narrow no-break, thin and figure blanks.
bool IsBlankLike(char16_t c) noexcept {
    return c == u' ' || c == 0x00A0 || c == 0x202F || c == 0x2009 || c == 0x2007;
}

bool IsAsciiLetter(char16_t c) noexcept { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

char16_t ToLowerAscii(char16_t c) noexcept { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// Borrows the string's buffer, so the view is valid only while text lives and stays unchanged.
std::u16string_view View(const icu::UnicodeString& text) noexcept {
    return {text.getBuffer(), static_cast<size_t>(text.length())};
}

// Walks an ICU date pattern: `field(letter, count)` for each run of one pattern letter, `literal(c)`
// for each literal character (quotes resolved: 'text' is text, '' an apostrophe). An unclosed quote
// runs to the end.
template <typename Field, typename Literal>
void WalkIcuPattern(std::u16string_view pattern, Field&& field, Literal&& literal) {
    size_t i = 0;
    while (i < pattern.size()) {
        const char16_t c = pattern[i];
        if (c == u'\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == u'\'') {
                literal(u'\'');
                i += 2;
                continue;
            }
            // Inside quotes every character is a literal, letters included, and a doubled
            // apostrophe stands for one without closing the quote: 'o''clock' gives the literals
            // of o'clock.
            for (++i; i < pattern.size(); ++i) {
                if (pattern[i] != u'\'') {
                    literal(pattern[i]);
                } else if (i + 1 < pattern.size() && pattern[i + 1] == u'\'') {
                    literal(u'\'');
                    ++i;
                } else {
                    break;
                }
            }
            ++i;
        } else if (IsAsciiLetter(c)) {
            // The length of a run selects the form of the field, so dMMM arrives as d with count 1
            // and M with count 3.
            size_t count = 1;
            while (i + count < pattern.size() && pattern[i + count] == c) ++count;
            field(c, count);
            i += count;
        } else {
            literal(c);
            ++i;
        }
    }
}

// The formatter's field for an ICU field; empty for fields it cannot write.
std::u16string_view FieldFromIcu(char16_t letter, size_t count) noexcept {
    // The two notations use the same letters differently: month is M in ICU and m here, minute is
    // m in ICU and n here. HH:mm therefore becomes hh:nn.
    switch (letter) {
        case u'y':
        case u'Y':
        case u'u':
        case u'r':
            // The count is ignored, so a short date with a two-digit year, M/d/yy, comes out as
            // m/d/yyyy.
            return u"yyyy";
        case u'M':
        case u'L':
            if (count == 1) return u"m";
            if (count == 2) return u"mm";
            // Three letters and the narrow form of five both give the abbreviated name.
            return count == 4 ? u"mmmm" : u"mmm";
        case u'd':
            return count == 1 ? u"d" : u"dd";
        case u'e':
        case u'c':
            if (count <= 2) return {};  // the weekday as a number
            [[fallthrough]];
        case u'E':
            return count == 4 ? u"dddd" : u"ddd";
        case u'a':
        case u'b':
        case u'B':
            return u"ampm";
        case u'h':
        case u'H':
        case u'k':
        case u'K':
            // ICU's four hour letters count 0-23, 1-12, 0-11 and 1-24; that difference is not
            // carried over, only whether the hour has one digit or two.
            return count == 1 ? u"h" : u"hh";
        case u'm':
            return count == 1 ? u"n" : u"nn";
        case u's':
            return count == 1 ? u"s" : u"ss";
        case u'S':
            return u"zzz";
        default:
            return {};  // eras, time zones, quarters, weeks, day of year ...
    }
}

// Builds a formatter pattern: fields as they are, literals quoted where the formatter would read them.
class PatternWriter {
  public:
    PatternWriter(char16_t date_separator, char16_t time_separator)
        : date_separator_(date_separator), time_separator_(time_separator) {}

    void Field(std::u16string_view field) {
        if (field.empty()) {
            // Nothing is written for such a field, but the flag lets Literal drop the second of
            // the two blanks that stood around it.
            dropped_ = true;
            return;
        }
        FlushQuoted();
        // Two fields of one letter side by side would read as one longer field: keep them apart.
        if (!out_.empty() && ToLowerAscii(out_.back()) == field.front()) out_ += u"\"\"";
        out_ += field;
        dropped_ = false;
    }

    // Letters that are literal text are held back in quoted_ until something else comes, so that a
    // word like 'de' is written as one "de" and not letter by letter.
    void Literal(char16_t c) {
        if (IsDirectionMark(c)) return;
        if (IsBlankLike(c)) {
            // Pending text has to be written first, or the test for an empty out_ would miss a
            // word that opens the pattern and swallow the blank after it.
            FlushQuoted();
            // One blank stands next to a field left out; none at the start.
            if (out_.empty() || (dropped_ && out_.back() == u' ')) return;
            out_ += u' ';
            return;
        }
        dropped_ = false;
        if (c == u'\'' || c == u'"') {
            FlushQuoted();
            // Either quote mark is written inside a pair of the other kind, since alone it would
            // open a quoted text.
            out_ += c == u'\'' ? u"\"'\"" : u"'\"'";
        } else if (IsAsciiLetter(c) || (c == u'/' && date_separator_ != u'/') ||
                   (c == u':' && time_separator_ != u':')) {
            // A slash or colon lands here when the locale separates with another character:
            // unquoted it would stand for that separator instead of for itself.
            quoted_ += c;
        } else {
            FlushQuoted();
            out_ += c;
        }
    }

    // Blanks at the end remain when the last field was left out: HH:mm:ss z gives hh:nn:ss. The
    // text is moved out, so a writer serves for one pattern.
    std::u16string Finish() {
        FlushQuoted();
        while (!out_.empty() && out_.back() == u' ') out_.pop_back();
        return std::move(out_);
    }

  private:
    void FlushQuoted() {
        if (quoted_.empty()) return;
        out_ += u'"';
        out_ += quoted_;
        out_ += u'"';
        quoted_.clear();
    }

    char16_t date_separator_;
    char16_t time_separator_;
    std::u16string out_;
    std::u16string quoted_;
    // Set by a field left out and cleared by the next field written or the next literal that is
    // neither a blank nor a direction mark.
    bool dropped_ = false;
};

// The first separator character that follows a field of one of `letters` in an ICU pattern (blanks,
// direction marks and letters are not separators); 0 when there is none.
char16_t SeparatorAfter(std::u16string_view pattern, std::u16string_view letters) {
    // Once result is set both callbacks do nothing more, so the first separator wins: dd.MM.y
    // gives the full stop, M/d/yy the slash.
    char16_t result = 0;
    bool after_field = false;
    WalkIcuPattern(
        pattern,
        [&](char16_t letter, size_t) {
            if (result == 0) after_field = letters.find(letter) != std::u16string_view::npos;
        },
        [&](char16_t c) {
            // u_isalpha also rules out letters beyond ASCII, such as the ideographs for year and
            // month that follow the numbers in East Asian patterns.
            if (result == 0 && after_field && !IsBlankLike(c) && !IsDirectionMark(c) && !u_isalpha(c) &&
                c != u'\'' && c != u'"')
                result = c;
        });
    return result;
}

// Currency placement. A currency pattern is reduced to a shape: "$" the symbol, "N" the number, " " a
// blank, and the signs "-", "(", ")"; the shapes below are the numbered forms of FormatSettings.
constexpr std::u16string_view kPositiveShapes[] = {u"$N", u"N$", u"$ N", u"N $"};
// The position in each table is the number stored in the settings, so the order must not change:
// ($N) is 0, -$N is 1 and -N $ is 8.
constexpr std::u16string_view kNegativeShapes[] = {u"($N)", u"-$N",  u"$-N",   u"$N-",  u"(N$)", u"-N$",
                                                   u"N-$",  u"N$-",  u"-N $",  u"-$ N", u"N $-", u"$ N-",
                                                   u"$ -N", u"N- $", u"($ N)", u"(N $)"};

// Quoted text and characters with no part in the placement are left out. A pattern of #,##0.00, a
// no-break blank and the currency sign becomes "N $".
std::u16string CurrencyShape(std::u16string_view subpattern) {
    std::u16string shape;
    const auto add = [&shape](char16_t c) {
        // Repeats next to each other collapse, so the eight characters of #,##0.00 make one N and
        // a doubled currency sign one $.
        if (shape.empty() || shape.back() != c) shape += c;
    };
    bool quoted = false;
    for (const char16_t c : subpattern) {
        if (c == u'\'') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == u'\u00A4') {
            add(u'$');
        } else if (c == u'#' || c == u',' || c == u'.' || c == u'@' || (c >= u'0' && c <= u'9')) {
            add(u'N');
        } else if (c == u'-' || c == u'(' || c == u')') {
            shape += c;
        } else if (IsBlankLike(c)) {
            add(u' ');
        }
    }
    while (!shape.empty() && shape.back() == u' ') shape.pop_back();
    while (!shape.empty() && shape.front() == u' ') shape.erase(0, 1);
    return shape;
}

std::u16string WithoutBlanks(std::u16string_view shape) {
    std::u16string result;
    for (const char16_t c : shape)
        if (c != u' ') result += c;
    return result;
}

// The number of `shape` in `shapes`: the same shape, else the same ignoring blanks; -1 when none.
template <size_t N>
int ShapeNumber(std::u16string_view shape, const std::u16string_view (&shapes)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (shapes[i] == shape) return static_cast<int>(i);
    // The second pass accepts a shape whose blanks match no form exactly: "- $N" is not in the
    // table, but without blanks it equals "-$N", number 1. The lowest such number is taken.
    const std::u16string bare = WithoutBlanks(shape);
    for (size_t i = 0; i < N; ++i)
        if (WithoutBlanks(shapes[i]) == bare) return static_cast<int>(i);
    return -1;
}

void SetCurrencyFormats(std::u16string_view pattern, FormatSettings& settings) {
    const size_t semicolon = pattern.find(u';');
    // Without a semicolon find returns npos, and substr then takes the whole pattern as the
    // positive form.
    const std::u16string positive = CurrencyShape(pattern.substr(0, semicolon));
    // Without a negative sub-pattern a minus sign goes before the positive form.
    const std::u16string negative = semicolon == std::u16string_view::npos
                                        ? u"-" + positive
                                        : CurrencyShape(pattern.substr(semicolon + 1));
    // A missing sign gives npos, the largest value, so a pattern without a currency symbol counts
    // as number first.
    const bool symbol_first = positive.find(u'$') < positive.find(u'N');
    const int positive_number = ShapeNumber(positive, kPositiveShapes);
    const int negative_number = ShapeNumber(negative, kNegativeShapes);
    // A shape found in no table keeps at least the side of the symbol: $N (0) or N$ (1) here, and
    // -$N (1) or -N$ (5) for negative amounts below.
    settings.CurrencyFormat = static_cast<uint8_t>(positive_number >= 0 ? positive_number
                                                   : symbol_first       ? 0
                                                                        : 1);
    settings.NegCurrFormat = static_cast<uint8_t>(negative_number >= 0 ? negative_number
                                                  : symbol_first       ? 1
                                                                       : 5);
}

[[noreturn]] void RaiseLocaleDataError(LCID lcid, const char* what, UErrorCode status) {
    throw EConvertError(u"No " + AsciiToUtf16(what) + u" for locale " + AsciiToUtf16(std::to_string(lcid)) +
                        u": " + AsciiToUtf16(u_errorName(status)));
}

std::u16string IcuPattern(icu::DateFormat* format, LCID lcid) {
    // Takes over the format object at once, so it is freed on the raising path too. A null pointer
    // fails the cast and raises like a format without a pattern.
    const std::unique_ptr<icu::DateFormat> owner(format);
    const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(format);
    if (simple == nullptr) RaiseLocaleDataError(lcid, "date and time patterns", U_MISSING_RESOURCE_ERROR);
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    return std::u16string(View(pattern));
}

// A separator setting holds a single UTF-16 unit, so an empty or longer symbol cannot be stored
// and the fallback is kept.
char16_t SingleUnit(const icu::UnicodeString& text, char16_t fallback) noexcept {
    return text.length() == 1 ? text.charAt(0) : fallback;
}

template <size_t N>
void CopyNames(const icu::UnicodeString* names, int32_t count, int32_t first,
               std::array<std::u16string, N>& to) {
    // The list is taken only if it can fill the whole array. With first 1 and seven names to fill,
    // ICU must supply at least eight entries. A single empty name leaves the old one in place.
    if (names == nullptr || count < first + static_cast<int32_t>(N)) return;
    for (size_t i = 0; i < N; ++i) {
        const icu::UnicodeString& name = names[first + static_cast<int32_t>(i)];
        if (!name.isEmpty()) to[i].assign(View(name));
    }
}

void SetNumberSettings(const icu::Locale& locale, LCID lcid, FormatSettings& settings) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::DecimalFormatSymbols symbols(locale, status);
    if (U_FAILURE(status)) RaiseLocaleDataError(lcid, "number symbols", status);
    settings.DecimalSeparator = SingleUnit(
        symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol), settings.DecimalSeparator);
    settings.ThousandSeparator = SingleUnit(
        symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol), settings.ThousandSeparator);
    // The list separator is derived, not read from ICU: with a decimal comma, a comma between
    // items would make 1,5 ambiguous, so a semicolon is used.
    settings.ListSeparator = settings.DecimalSeparator == u',' ? u';' : u',';
    const icu::UnicodeString currency = symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol);
    if (!currency.isEmpty()) settings.CurrencyString.assign(View(currency));

    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createCurrencyInstance(locale, status));
    const auto* decimal = dynamic_cast<const icu::DecimalFormat*>(format.get());
    if (U_FAILURE(status) || decimal == nullptr) RaiseLocaleDataError(lcid, "currency format", status);
    icu::UnicodeString pattern;
    decimal->toPattern(pattern);
    SetCurrencyFormats(View(pattern), settings);
    // The clamp keeps the count within 0 to 18 before it is narrowed to a byte.
    settings.CurrencyDecimals = static_cast<uint8_t>(std::clamp(decimal->getMaximumFractionDigits(), 0, 18));
}

void SetDateSettings(const icu::Locale& locale, LCID lcid, FormatSettings& settings) {
    const std::u16string short_date =
        IcuPattern(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale), lcid);
    const std::u16string long_date =
        IcuPattern(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, locale), lcid);
    const std::u16string short_time =
        IcuPattern(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale), lcid);
    const std::u16string long_time =
        IcuPattern(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale), lcid);
    // The separators must be settled before the patterns are converted, because PatternWriter
    // quotes slashes and colons according to them. When a pattern shows none, the value already in
    // settings stays.
    if (const char16_t separator = SeparatorAfter(short_date, u"yMLd")) settings.DateSeparator = separator;
    if (const char16_t separator = SeparatorAfter(short_time, u"hHkK")) settings.TimeSeparator = separator;
    // Captures settings by reference, so each conversion sees the separators found just above.
    const auto convert = [&settings](std::u16string_view pattern) {
        return DateTimePatternFromIcu(pattern, settings.DateSeparator, settings.TimeSeparator);
    };
    settings.ShortDateFormat = convert(short_date);
    settings.LongDateFormat = convert(long_date);
    settings.ShortTimeFormat = convert(short_time);
    settings.LongTimeFormat = convert(long_time);

    UErrorCode status = U_ZERO_ERROR;
    const icu::DateFormatSymbols symbols(locale, status);
    if (U_FAILURE(status)) RaiseLocaleDataError(lcid, "date names", status);
    // Without data of its own the locale would get the root names ("M01"): the English ones serve better.
    if (status == U_USING_DEFAULT_WARNING) return;
    int32_t count = 0;
    const icu::UnicodeString* names = symbols.getAmPmStrings(count);
    // Both strings are needed as a pair; with fewer, the earlier ones stay. Each getter call below
    // overwrites count with the length of its own list.
    if (count >= 2) {
        settings.TimeAMString.assign(View(names[0]));
        settings.TimePMString.assign(View(names[1]));
    }
    using Symbols = icu::DateFormatSymbols;
    names = symbols.getMonths(count, Symbols::STANDALONE, Symbols::WIDE);
    CopyNames(names, count, 0, settings.LongMonthNames);
    names = symbols.getMonths(count, Symbols::STANDALONE, Symbols::ABBREVIATED);
    CopyNames(names, count, 0, settings.ShortMonthNames);
    // Weekday arrays start at index 1 (Sunday).
    names = symbols.getWeekdays(count, Symbols::STANDALONE, Symbols::WIDE);
    // Starting at 1 skips the unused entry 0, so Sunday lands in the first element.
    CopyNames(names, count, 1, settings.LongDayNames);
    names = symbols.getWeekdays(count, Symbols::STANDALONE, Symbols::ABBREVIATED);
    CopyNames(names, count, 1, settings.ShortDayNames);
}

}  // namespace

std::u16string DateTimePatternFromIcu(std::u16string_view icu_pattern, char16_t date_separator,
                                      char16_t time_separator) {
    // With / and : as separators, "EEEE, MMMM d, y" becomes "dddd, mmmm d, yyyy" and "h:mm a"
    // becomes "h:nn ampm".
    PatternWriter writer(date_separator, time_separator);
    WalkIcuPattern(
        icu_pattern, [&writer](char16_t letter, size_t count) { writer.Field(FieldFromIcu(letter, count)); },
        [&writer](char16_t c) { writer.Literal(c); });
    return writer.Finish();
}

FormatSettings FormatSettingsForLocale(LCID lcid) {
    LCID resolved = ConvertDefaultLocale(lcid);
    // The invariant locale is answered without asking ICU.
    if (resolved == LOCALE_INVARIANT) return FormatSettings::Invariant();
    std::string name = LocaleNameFromLcid(resolved);
    // An id without a locale name falls back to the default locale. resolved changes with it, so
    // that an error names the locale really used.
    if (name.empty()) {
        resolved = DefaultLocale();
        name = LocaleNameFromLcid(resolved);
    }
    icu::Locale locale(name.c_str());
    // The formatter writes Gregorian dates with ASCII digits: read the patterns and symbols for those.
    UErrorCode status = U_ZERO_ERROR;
    // Must be set before any pattern or symbol is read: a Thai locale could otherwise bring
    // patterns of the Buddhist calendar, and an Arabic one the symbols of its own digits.
    locale.setKeywordValue("calendar", "gregorian", status);
    locale.setKeywordValue("numbers", "latn", status);
    if (U_FAILURE(status) || locale.isBogus()) RaiseLocaleDataError(resolved, "locale data", status);

    // The helpers skip whatever the locale does not supply in usable form, so every setting needs
    // a valid value beforehand.
    FormatSettings settings = FormatSettings::Invariant();
    SetNumberSettings(locale, resolved, settings);
    SetDateSettings(locale, resolved, settings);
    return settings;
}

}  // namespace kr::os
