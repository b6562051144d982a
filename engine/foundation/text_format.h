#pragma once
// Number, date, time and identifier texts in the engine's forms, as UTF-16 and as 8-bit text in the
// ANSI code page. Also the system-default-locale string comparisons and the text of format arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/variant.h"

namespace kr {

std::string krIntToAnsiStr(int32_t aValue);
std::string krIntToAnsiStr(int64_t aValue);
std::u16string krFormatInt32Unicode(int32_t aValue);
std::u16string krFormatInt64Unicode(int64_t aValue);
// Decimal, or hexadecimal after "$"; aDefault for anything else (out of range included).
int32_t krAnsiToIntDefault(std::string_view aText, int32_t aDefault);

// The shortest general form of a double.
std::string krFormatFloatAnsi(double aValue, const os::FormatSettings& aSettings);
std::u16string krFormatFloatUnicode(double aValue, const os::FormatSettings& aSettings);
// The settings' long time format / short date format / short date and, when the time is not 0, the long
// time.
std::string krFormatTimeAnsi(os::DateTime aValue, const os::FormatSettings& aSettings);
std::u16string krFormatTimeUnicode(os::DateTime aValue, const os::FormatSettings& aSettings);
std::string krFormatDateAnsi(os::DateTime aValue, const os::FormatSettings& aSettings);
std::u16string krFormatDateUnicode(os::DateTime aValue, const os::FormatSettings& aSettings);
std::string krFormatDateTimeAnsi(os::DateTime aValue, const os::FormatSettings& aSettings);
std::u16string krFormatDateTimeUnicode(os::DateTime aValue, const os::FormatSettings& aSettings);
// 38 characters in braces, upper-case hexadecimal.
std::string krGUIDToAnsiString(const os::Guid& aValue);
std::u16string krFormatGuidUnicode(const os::Guid& aValue);

// Same 16 bytes.
inline bool krSameGuid(const os::Guid& a, const os::Guid& b) noexcept { return a == b; }

// The system default locale's comparison of two strings, case-sensitive / ignoring case: -1, 0 or 1.
int krCmpStr(std::u16string_view a, std::u16string_view b);
int krCmpStrUC(std::u16string_view a, std::u16string_view b);

// The text of a format argument that holds a character or a text; empty for any other kind.
std::u16string krConstArgToText(const os::FormatArg& aArg);
// High bound minus low bound plus 1 of a variant array (a byte array counts its bytes).
int32_t krVarArrayLength(const os::Variant& aValue);

}  // namespace kr
