#pragma once
// SQL date, time and timestamp literals in the dialect's one fixed form, independent of any locale:
//   date       YYYY-MM-DD                      (10 characters)
//   time       HH:MM:SS or HH:MM:SS.mmm         (8 or 12)
//   timestamp  YYYY-MM-DD HH:MM:SS[.mmm]        (19 or 23)
// A text between apostrophes is read without them. Results are date-time values: days since
// 1899-12-30, the fraction being the time of day (before that day the fraction counts backwards, so
// 1800-01-01 12:00 is -36522.5).
#include <cstdint>
#include <string_view>

namespace kr::os {
class Variant;
}

namespace kr {

// The number formed by the decimal digits among aCount characters of aText from position aStart
// (1-based); other characters are skipped; no digits give 0. Positions outside the text are ignored.
int32_t ExtractInt(std::u16string_view aText, int32_t aStart, int32_t aCount) noexcept;

// Whether the text is a literal of that kind with every field in range. Every field position must hold
// ASCII digits (a year written "2O24" is refused). Never raises.
bool IsValidDate(std::u16string_view aText) noexcept;
bool IsValidTime(std::u16string_view aText) noexcept;
bool IsValidTimestamp(std::u16string_view aText) noexcept;

// Convert without checking the fixed characters (callers check first). Fields out of range raise the
// platform's "Invalid argument to date encode" / "Invalid argument to time encode".
double ParseDate(std::u16string_view aText);
double ParseTime(std::u16string_view aText);
double ParseTimestamp(std::u16string_view aText);

// The value's text, checked and parsed; a text that is not a valid literal raises "Invalid date format
// %s", "Invalid time format %s" or "Invalid date/time format %s".
double ConvertDate(const kr::os::Variant& aValue);
double ConvertTime(const kr::os::Variant& aValue);
double ConvertTimestamp(const kr::os::Variant& aValue);

}  // namespace kr
