/*
 * Converts numbers, dates, times and GUIDs to text, reads integers back, and compares strings. For
 * floating-point values, times and dates, the narrow variants convert the result of their UTF-16
 * counterparts, so both follow the same format settings. Most of the work is delegated to the
 * platform layer.
 */
#include "engine/foundation/text_format.h"

#include <charconv>

#include "platform/codepage.h"
#include "platform/collation.h"
#include "platform/text.h"

namespace kr {

namespace {

// Converts to the system's ANSI code page, so the bytes of characters beyond ASCII depend on that
// code page.
std::string ToAnsi(std::u16string_view aText) { return os::Utf16ToCodePage(aText, os::CP_ACP); }

}  // namespace

std::string krIntToAnsiStr(int32_t aValue) { return std::to_string(aValue); }
std::string krIntToAnsiStr(int64_t aValue) { return std::to_string(aValue); }
std::u16string krFormatInt32Unicode(int32_t aValue) { return os::IntToStr(aValue); }
std::u16string krFormatInt64Unicode(int64_t aValue) { return os::IntToStr(aValue); }

// The whole text must be a number: "12x", " 12", "+12" and a lone "$" all give the default, as
// does 2147483648, which does not fit. A minus sign is accepted only in decimal text.
int32_t krAnsiToIntDefault(std::string_view aText, int32_t aDefault) {
    bool hex = aText.starts_with('$');
    if (hex) aText.remove_prefix(1);
    if (aText.empty()) return aDefault;
    int32_t value = 0;
    std::from_chars_result result;
    if (hex) {
        // Parsing as unsigned lets "$FFFFFFFF" through, and the cast then turns it into -1. A
        // ninth significant digit, as in "$100000000", overflows and gives the default.
        uint32_t bits = 0;  // hexadecimal spans the whole 32 bits
        result = std::from_chars(aText.data(), aText.data() + aText.size(), bits, 16);
        value = static_cast<int32_t>(bits);
    } else {
        result = std::from_chars(aText.data(), aText.data() + aText.size(), value, 10);
    }
    // Checking the end pointer matters because from_chars reports success for "12x" after reading
    // just the 12.
    return result.ec == std::errc() && result.ptr == aText.data() + aText.size() ? value : aDefault;
}

std::u16string krFormatFloatUnicode(double aValue, const os::FormatSettings& aSettings) {
    return os::FloatToStr(aValue, aSettings);
}
std::string krFormatFloatAnsi(double aValue, const os::FormatSettings& aSettings) {
    return ToAnsi(krFormatFloatUnicode(aValue, aSettings));
}

std::u16string krFormatTimeUnicode(os::DateTime aValue, const os::FormatSettings& aSettings) {
    return os::TimeToStr(aValue, aSettings);
}
std::string krFormatTimeAnsi(os::DateTime aValue, const os::FormatSettings& aSettings) {
    return ToAnsi(krFormatTimeUnicode(aValue, aSettings));
}

std::u16string krFormatDateUnicode(os::DateTime aValue, const os::FormatSettings& aSettings) {
    return os::DateToStr(aValue, aSettings);
}
std::string krFormatDateAnsi(os::DateTime aValue, const os::FormatSettings& aSettings) {
    return ToAnsi(krFormatDateUnicode(aValue, aSettings));
}

std::u16string krFormatDateTimeUnicode(os::DateTime aValue, const os::FormatSettings& aSettings) {
    return os::DateTimeToStr(aValue, aSettings);
}
std::string krFormatDateTimeAnsi(os::DateTime aValue, const os::FormatSettings& aSettings) {
    return ToAnsi(krFormatDateTimeUnicode(aValue, aSettings));
}

std::string krGUIDToAnsiString(const os::Guid& aValue) { return aValue.ToAsciiString(); }
std::u16string krFormatGuidUnicode(const os::Guid& aValue) { return aValue.ToString(); }

int krCmpStr(std::u16string_view a, std::u16string_view b) {
    return os::CompareString(os::LOCALE_SYSTEM_DEFAULT, 0, a, b);
}

// Differs from krCmpStr only in the ignore-case flag; both use the system default locale, so the
// order does not follow a user's own settings.
int krCmpStrUC(std::u16string_view a, std::u16string_view b) {
    return os::CompareString(os::LOCALE_SYSTEM_DEFAULT, os::NORM_IGNORECASE, a, b);
}

// Arguments of other kinds, numbers for example, give an empty string, which a caller cannot tell
// from an empty text argument.
std::u16string krConstArgToText(const os::FormatArg& aArg) {
    if (aArg.kind() == os::FormatArg::Kind::Text || aArg.kind() == os::FormatArg::Kind::Char) {
        return std::u16string(aArg.AsText());
    }
    return {};
}

// Both bounds are inclusive, hence the added 1: bounds 0 and 4 give 5, and an empty array with
// bounds 0 and -1 gives 0. The value must hold an array, since no check is made here.
int32_t krVarArrayLength(const os::Variant& aValue) {
    return aValue.ArrayHighBound() - aValue.ArrayLowBound() + 1;
}

}  // namespace kr
