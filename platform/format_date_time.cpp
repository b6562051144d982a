// Date and time patterns: FormatDateTime and the texts of dates and times in the settings' formats.
#include "platform/format.h"
#include "platform/format_internal.h"

namespace kr::os {

using namespace format_detail;

namespace {

// The pattern holds a 12-hour marker outside quotes.
bool HasAmPm(std::u16string_view pattern) noexcept {
    for (size_t i = 0; i < pattern.size(); ++i) {
        // ClosingQuote answers the pattern's size when the quote is never closed, so the rest then
        // counts as quoted text and the loop ends.
        if (IsQuote(pattern[i]))
            i = ClosingQuote(pattern, i);
        else if (AmPmMarkerLength(pattern.substr(i)) > 0)
            return true;
    }
    return false;
}

// Walks the pattern one token at a time, a token being a run of one letter in either case. "c",
// "t" and five or more "d" stand for whole formats of the settings and are written by a nested
// call with depth + 1. All levels share the parts already decoded in `t`.
void AppendDateTimePattern(std::u16string& out, std::u16string_view pattern, const DateTimeParts& t,
                           const FormatSettings& settings, int depth) {
    if (depth > 2) return;  // a settings format that names itself
    if (pattern.empty()) pattern = u"c";
    // Looked up per pattern, so a nested format decides for itself: an "ampm" inside
    // LongTimeFormat does not turn an "h" of the outer pattern into a 12-hour one.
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
                // Without a closing quote `close` is the pattern's size: everything left is copied
                // and `i` ends past the end, which stops the loop. The `continue` leaves
                // after_hour alone, so in "h'h 'm" the "m" still means minutes.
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
                // "m" is ambiguous: right after an hour it means minutes, elsewhere the month.
                // "h:mm" at 9:05 gives "9:05", while "d/mm" writes the month. Three or more
                // letters name the month even after an hour.
                if (after_hour && count <= 2)
                    AppendUnsigned(out, t.Minute, static_cast<int>(count));
                else if (count <= 2)
                    AppendUnsigned(out, t.Month, static_cast<int>(count));
                else
                    out += (count == 3 ? settings.ShortMonthNames : settings.LongMonthNames)[t.Month - 1];
                break;
            // One or two letters write the number, three or four a day name, five the short date
            // format, more the long one. DayOfWeek counts from 1 and the name tables from 0, hence
            // the - 1.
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
                // On the 12-hour clock hours 0 and 12 both show as 12, and 13 shows as 1.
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
                // Only "zzz" and longer pad: 7 milliseconds give "7" for "z" and "zz", but "007"
                // for "zzz".
                AppendUnsigned(out, t.MilliSecond, count >= 3 ? 3 : 1);
                break;
            case u'C':
                AppendDateTimePattern(out, settings.ShortDateFormat, t, settings, depth + 1);
                // A value at exactly midnight shows its date alone; a single millisecond is enough
                // to bring the time back.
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
                // The run length counted above does not fit here: "am/pm" starts with a run of one
                // "a" but takes five characters. `count` must become the marker's length so that
                // the step below skips all of it.
                count = AmPmMarkerLength(rest);
                if (count == 5) {  // am/pm
                    // The text comes from the pattern itself, which keeps its case: "AM/PM" gives
                    // "PM" and "am/pm" gives "pm".
                    out.append(rest.substr(pm ? 3 : 0, 2));
                } else if (count == 3) {  // a/p
                    out += rest[pm ? 2 : 0];
                } else if (count == 4) {  // ampm
                    out += pm ? settings.TimePMString : settings.TimeAMString;
                } else {
                    // Only one character is consumed, because the next "a" of the run may itself
                    // start a marker.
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
        // Any other field ends the hour's hold: in "h:n m" the "n" clears it, so the "m" is the
        // month.
        after_hour = hour_token;
        i += count;
    }
}

}  // namespace

std::u16string FormatDateTime(std::u16string_view pattern, DateTime value) {
    return FormatDateTime(pattern, value, DefaultFormatSettings());
}

std::u16string FormatDateTime(std::u16string_view pattern, DateTime value, const FormatSettings& settings) {
    std::u16string out;
    FormatDateTimeTo(out, pattern, value, settings);
    return out;
}

// Appends to `out` without clearing it. The value is decoded once here, and nested formats reuse
// the same parts.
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

}  // namespace kr::os
