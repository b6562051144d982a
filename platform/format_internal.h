#pragma once
// What the parts of format.h share among themselves: character tests, quoted text and 12-hour markers
// of patterns, and the decimal digits of a number with the routines that write them. Private to
// format.cpp, format_numbers.cpp, format_date_time.cpp and format_parsing.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/format.h"

namespace kr::os::format_detail {

// Most significant digits taken from a double; a double's exact value rarely needs more to decide a
// rounding, and digits beyond are shown as zeros.
inline constexpr int kMaxDigits = 40;

inline char16_t ToUpperAscii(char16_t c) noexcept {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

inline bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

inline bool IsBlank(char16_t c) noexcept { return c <= u' '; }

inline std::u16string_view TrimBlanks(std::u16string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// `text` starts with the ASCII `token`, ignoring case.
inline bool StartsWithNoCase(std::u16string_view text, std::string_view token) noexcept {
    if (text.size() < token.size()) return false;
    for (size_t i = 0; i < token.size(); ++i)
        if (ToUpperAscii(text[i]) != ToUpperAscii(static_cast<char16_t>(token[i]))) return false;
    return true;
}

inline bool EqualsNoCase(std::u16string_view text, std::string_view token) noexcept {
    return text.size() == token.size() && StartsWithNoCase(text, token);
}

inline bool IsQuote(char16_t c) noexcept { return c == u'\'' || c == u'"'; }

// Index of the closing quote of the quote at `open`, or the end of the text.
inline size_t ClosingQuote(std::u16string_view text, size_t open) noexcept {
    const size_t close = text.find(text[open], open + 1);
    return close == std::u16string_view::npos ? text.size() : close;
}

// Length of the 12-hour marker ("am/pm", "a/p" or "ampm") that `rest` of a pattern starts with, or 0.
inline size_t AmPmMarkerLength(std::u16string_view rest) noexcept {
    if (rest.empty() || ToUpperAscii(rest[0]) != u'A') return 0;
    if (StartsWithNoCase(rest, "am/pm")) return 5;
    if (StartsWithNoCase(rest, "a/p")) return 3;
    return StartsWithNoCase(rest, "ampm") ? 4 : 0;
}

// Appends `value` in `base` (upper-case hex digits), zero padded to `min_digits`.
void AppendUnsigned(std::u16string& out, uint64_t value, int min_digits = 1, int base = 10);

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

Digits DigitsOf(double value);
// magnitude × 10^-scale, exactly.
Digits DigitsOfInteger(uint64_t magnitude, bool negative, int scale);
Digits DigitsOfSigned(int64_t value, int scale);

// Writes a number as FloatToStrF does (the currency layouts of the settings for ffCurrency).
void AppendFloat(std::u16string& out, const Digits& value, TFloatFormat format, int precision, int digits,
                 const FormatSettings& settings);

}  // namespace kr::os::format_detail
