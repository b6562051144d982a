/*
 * Computes the values of the SQL text and date-time functions from variants, text views and
 * numbers. SUBSTRING and OVERLAY share one path: krSubstringSpan turns the clauses into a clamped
 * span, and krSpanText or krOverlaySpan then cuts or replaces it, relying on those bounds. Stored
 * column text takes another path: Bind fixes the column's layout and has to run before Read, which
 * widens short ASCII text directly and otherwise converts it from the code page. The date
 * functions split a value into calendar parts, and the ISO week fields derive from the Thursday of
 * the week. Between calls only the reader's members and the process-wide table of KeepsAscii keep
 * state.
 */
#include "engine/sql/expr/string_functions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dictionary/code_page_text.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/sql/expr/direct_column.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/codepage.h"
#include "platform/date_time.h"

namespace kr {

os::Variant krSqlPosition(const os::Variant& aNeedle, const os::Variant& aHaystack) {
    if (aNeedle.IsEmptyOrNull() || aHaystack.IsEmptyOrNull()) return os::Variant::Null();
    const std::u16string needle = aNeedle.AsString();
    if (needle.empty()) return os::Variant::FromInt32(1);
    const size_t at = aHaystack.AsString().find(needle);
    // The find offset is 0-based, so "b" in "abc" is found at 1 and answered as 2, which leaves 0
    // free to mean no match.
    return os::Variant::FromInt32(at == std::u16string::npos ? 0 : static_cast<int32_t>(at) + 1);
}

void krSubstringSpan(const TkrSubstringSpec& aSpec, int64_t aLength, int64_t aDefaultLength, int64_t& aFirst,
                     int64_t& aLast) {
    // Wide arithmetic: starts and lengths come from the statement and may be anywhere in 64 bits.
    using wide = __int128;
    wide start = aSpec.Start;
    // A start from the right becomes a position from the left: in "abcdef", RIGHT 2 gives 6 - 2 +
    // 1 = 5, the "e".
    if (aSpec.FromDirection == dirRight) start = aLength - start + 1;
    const wide third = aSpec.HasThird ? aSpec.Third : aDefaultLength;
    // Without FOR or TO the span runs in the FROM direction, so FROM RIGHT 2 in "abcdef" runs
    // leftwards from position 5 and selects "abcde".
    const TkrSqlDirection thirdDirection = aSpec.HasThird ? aSpec.ThirdDirection : aSpec.FromDirection;
    wide last;
    if (!aSpec.ThirdIsTo || !aSpec.HasThird) {
        if (thirdDirection == dirLeft) {
            last = start + third - 1;
        } else {
            // A length counted to the left makes the start the last character: FROM RIGHT 2 FOR
            // RIGHT 3 in "abcdef" has last = 5 and start = 5 - 3 + 1 = 3, which is "cde".
            last = start;
            start = start - third + 1;
        }
    } else {
        last = thirdDirection == dirLeft ? third : aLength - third + 1;
    }
    // Clamping waits until both ends are known, so positions before the text still use up the
    // length: FROM 0 FOR 2 gives last = 1 and selects one character, not two.
    if (start < 1) start = 1;
    if (last > aLength) last = aLength;
    // The start may stand one past the end. That keeps aFirst - 1 a valid substr offset and lets
    // OVERLAY append: FROM 9 in "abc" becomes 4.
    aFirst = static_cast<int64_t>(std::min<wide>(start, aLength + 1));
    aLast = static_cast<int64_t>(std::max<wide>(last, 0));
}

std::u16string krSpanText(std::u16string_view aText, int64_t aFirst, int64_t aLast) {
    if (aLast < aFirst) return {};
    return std::u16string(
        aText.substr(static_cast<size_t>(aFirst - 1), static_cast<size_t>(aLast - aFirst + 1)));
}

std::u16string krOverlaySpan(std::u16string_view aText, std::u16string_view aReplacement, int64_t aFirst,
                             int64_t aLast) {
    const size_t before = static_cast<size_t>(aFirst - 1);
    // An empty span can end well before its start: FROM 5 FOR -1 in "abcdef" gives 5 and 3.
    // Resuming at 3 would repeat the fourth character, so the tail starts no earlier than aFirst -
    // 1 and the replacement is purely inserted.
    const size_t after = static_cast<size_t>(std::max(aLast, aFirst - 1));
    std::u16string result(aText.substr(0, before));
    result += aReplacement;
    result += aText.substr(std::min(after, aText.size()));
    return result;
}

std::u16string krSubstring(std::u16string_view aText, const TkrSubstringSpec& aSpec) {
    int64_t first = 0, last = 0;
    krSubstringSpan(aSpec, static_cast<int64_t>(aText.size()), std::numeric_limits<int32_t>::max(), first,
                    last);
    return krSpanText(aText, first, last);
}

std::u16string krOverlay(std::u16string_view aText, std::u16string_view aReplacement,
                         const TkrSubstringSpec& aSpec) {
    int64_t first = 0, last = 0;
    // Without FOR or TO the replacement's own length is the span: "XY" FROM 3 over "abcdef"
    // replaces positions 3 to 4 and gives "abXYef". An explicit FOR 0 has HasThird set, so it does
    // not fall back to this default.
    krSubstringSpan(aSpec, static_cast<int64_t>(aText.size()), static_cast<int64_t>(aReplacement.size()),
                    first, last);
    return krOverlaySpan(aText, aReplacement, first, last);
}

namespace {

// The context of the record reader's conversion, so that a failure reads alike.
constexpr std::u16string_view kRecordTextContext = u"VariantFromNullStringPtr/MultiByteToWideChar/1";

// Whether the code page (designators resolved) turns every text of the ASCII bytes 0 to 127 into the same
// units: each byte alone and all of them in one run convert to themselves (a code page that shifts states
// or maps one of them elsewhere does not). Found once per code page for the process.
bool KeepsAscii(uint32_t aCodePage) {
    // Relaxed order is enough because a slot publishes nothing but its own value. Two threads may
    // probe the same code page at once; both store an answer found the same way.
    static std::array<std::atomic<uint8_t>, 65536> known{};  // 0 not asked yet, 1 kept, 2 not kept
    if (aCodePage >= known.size()) return false;
    std::atomic<uint8_t>& slot = known[aCodePage];
    const uint8_t answer = slot.load(std::memory_order_relaxed);
    if (answer != 0) return answer == 1;
    bool kept = true;
    try {
        char run[128];
        char16_t units[128];
        for (int byte = 0; byte < 128 && kept; ++byte) {
            run[byte] = static_cast<char>(byte);
            kept = krCodePageToWideInto({run + byte, 1}, aCodePage, units, 128, kRecordTextContext) == 1 &&
                   units[0] == static_cast<char16_t>(byte);
        }
        // Bytes that convert alone may still combine in a run, as UTF-7 does after a plus sign, so
        // the whole run is converted as well.
        kept = kept && krCodePageToWideInto({run, 128}, aCodePage, units, 128, kRecordTextContext) == 128;
        for (int byte = 0; byte < 128 && kept; ++byte) kept = units[byte] == static_cast<char16_t>(byte);
    } catch (...) {  // a code page that cannot be used: its texts fail on the reader's path
        kept = false;
    }
    slot.store(kept ? 1 : 2, std::memory_order_relaxed);
    return kept;
}

}  // namespace

bool TkrStoredTextReader::Bind(TkrFieldType aType, uint16_t aCodePage, int32_t aLength) noexcept {
    fType = aType;
    fCodePage = aCodePage == 0 ? os::CP_ACP : aCodePage;
    fLength = aLength > 0 ? static_cast<size_t>(aLength) : 0;
    // Read subtracts the length byte from fLength, which would wrap around at 0; refusing such a
    // column here prevents that.
    if (aType == krtShortString) return fLength >= 1;
    return aType == krtNullString || aType == krtWideString;
}

std::u16string_view TkrStoredTextReader::Read(const uint8_t* aData) {
    std::string_view bytes;
    switch (fType) {
        case krtWideString:
            return krWideTextOfRecord(aData, fLength, fScratch);
        case krtShortString:
            // The stored length byte is capped by the field: in a field of 10 bytes, a length byte
            // of 200 still reads only 9.
            bytes = {reinterpret_cast<const char*>(aData + 1), std::min<size_t>(aData[0], fLength - 1)};
            break;
        default: {
            // A text that fills its field has no terminating zero, so the search stops at fLength
            // and the whole field is then the text.
            const auto* end = static_cast<const uint8_t*>(std::memchr(aData, 0, fLength));
            bytes = {reinterpret_cast<const char*>(aData),
                     end != nullptr ? static_cast<size_t>(end - aData) : fLength};
        }
    }
    if (bytes.empty()) return {};
    if (bytes.size() <= kUnits) {
        // ASCII bytes of a code page that keeps them are their own units (widened while their high bits
        // are gathered, eight at a time; the conversion below writes the units again otherwise).
        const auto* from = reinterpret_cast<const uint8_t*>(bytes.data());
        char16_t* units = fUnits.data();
        const size_t count = bytes.size();
        uint64_t high = 0;
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            uint64_t word;
            // The copy reads eight bytes without requiring aData to be aligned. A text of 20 bytes
            // takes two such words and then four single bytes.
            std::memcpy(&word, from + i, sizeof word);
            high |= word;
#pragma GCC unroll 8
            for (size_t j = 0; j < 8; ++j) units[i + j] = from[i + j];
        }
        for (; i < count; ++i) {
            high |= from[i];
            units[i] = from[i];
        }
        // Testing the gathered bits once covers both loops, since the single bytes land in the
        // lowest byte of the mask. KeepsAscii is asked only for pure ASCII and expects a resolved
        // code page, hence the call around fCodePage.
        if ((high & 0x8080808080808080u) == 0 && KeepsAscii(os::ResolveCodePage(fCodePage)))
            return {units, count};
        const size_t needed =
            krCodePageToWideInto(bytes, fCodePage, fUnits.data(), kUnits, kRecordTextContext);
        // A larger count means that the units did not fit, and the text is converted again into
        // fScratch below.
        if (needed <= kUnits) return {fUnits.data(), needed};
    }
    fScratch = krCodePageToWide(bytes, fCodePage, kRecordTextContext);
    return fScratch;
}

os::DateTime krOverlayDateTime(os::DateTime aValue, TkrSqlIntervalDef aComponent, double aNewValue) {
    uint16_t y, m, d, h, n, s, ms;
    os::DecodeDate(aValue, y, m, d);
    os::DecodeTime(aValue, h, n, s, ms);
    // The parts are widened to int so that a negative or too large new value reaches the encoders
    // as it is instead of wrapping in 16 bits.
    int year = y, month = m, day = d, hour = h, minute = n, second = s, milli = ms;
    // Values far outside any component are refused by the encoders below, not wrapped.
    const double clamped = std::isnan(aNewValue) ? -1.0 : std::clamp(aNewValue, -1e9, 1e9);
    // The cast drops the fraction towards zero. It needs the clamp before it, because converting a
    // NaN or a double beyond the int range is undefined.
    const int whole = static_cast<int>(clamped);
    switch (aComponent) {
        case iYear:
            year = whole;
            if (month == 2 && day == 29 && !os::IsLeapYear(year)) day = 28;
            break;
        case iMonth:
            month = whole;
            // 31 January with MONTH 4 becomes 30 April. The iDay case has no such adjustment and
            // hands its day to the encoder unchanged.
            day = std::min(day, os::DaysInAMonth(year, month));
            break;
        case iDay:
            day = whole;
            break;
        case iHour:
            hour = whole;
            break;
        case iMinute:
            minute = whole;
            break;
        case iSecond:
            second = whole;
            // The fraction replaces the old milliseconds: 30.5 sets second 30 and 500
            // milliseconds, and 30 sets them to 0. The other components keep them.
            milli = static_cast<int>((clamped - whole) * 1000);
            break;
        case iUnspec:
            throw EkrInternalSQLException(u"Invalid OVERLAY component");
    }
    return os::ComposeDateTime(os::EncodeDate(year, month, day), os::EncodeTime(hour, minute, second, milli));
}

std::u16string krTrim(std::u16string_view aText, char16_t aTrimChar, TkrSqlLTB aLTB) {
    size_t b = 0, e = aText.size();
    if (aLTB != ltbTrailing)
        while (b < e && aText[b] == aTrimChar) ++b;
    // This loop stops at b, so a text made up entirely of the trim character, such as "xxxx", ends
    // with b = e = 4 and gives an empty text.
    if (aLTB != ltbLeading)
        while (e > b && aText[e - 1] == aTrimChar) --e;
    return std::u16string(aText.substr(b, e - b));
}

namespace {

// ISO 8601: the Monday-to-Sunday day of week (1-7).
int IsoDayOfWeek(os::DateTime aDay) { return (os::DayOfWeek(aDay) + 5) % 7 + 1; }

// The ISO week and week-numbering year of a day: the week belongs to the year of its Thursday.
void IsoWeek(os::DateTime aDay, int& aWeek, int& aYear) {
    // Friday 1 January 2021 has ISO day 5, so its Thursday is 31 December 2020. That day is 365
    // days after 1 January 2020, and 365 / 7 + 1 gives week 53 of 2020.
    const double thursday = std::floor(aDay) - IsoDayOfWeek(aDay) + 4;
    uint16_t y, m, d;
    os::DecodeDate(thursday, y, m, d);
    aYear = y;
    aWeek = static_cast<int>((thursday - os::EncodeDate(y, 1, 1)) / 7) + 1;
}

// The month that holds the Thursday of the day's week, and the week's number within that month.
void IsoWeekOfMonth(os::DateTime aDay, int& aMonth, int& aWeek) {
    const double thursday = std::floor(aDay) - IsoDayOfWeek(aDay) + 4;
    uint16_t y, m, d;
    os::DecodeDate(thursday, y, m, d);
    aMonth = m;
    // Thursdays on days 1 to 7 give week 1, and those on days 8 to 14 give week 2.
    aWeek = (d - 1) / 7 + 1;
}

}  // namespace

os::Variant krSqlExtract(TkrSqlExtractDef aField, const os::Variant& aValue) {
    if (aValue.IsEmptyOrNull()) return os::Variant::Null();
    const os::DateTime value = aValue.AsDouble();
    uint16_t y, m, d, h, n, s, ms;
    os::DecodeDate(value, y, m, d);
    os::DecodeTime(value, h, n, s, ms);
    auto word = [](int aValue) { return os::Variant::FromUInt16(static_cast<uint16_t>(aValue)); };
    int week = 0, year = 0, month = 0;
    switch (aField) {
        case edYear:
            return word(y);
        case edQuarter:
            return word((m - 1) / 3 + 1);
        case edMonth:
            return word(m);
        case edDay:
            return word(d);
        case edHour:
            return word(h);
        case edMinute:
            return word(n);
        case edSecond:
            return os::Variant::FromDouble(s + ms / 1000.0);
        case edDOY:
            // The floor removes the time of day before the subtraction, and 1 January counts as
            // day 1: 31 December 2024 gives 365 + 1 = 366.
            return word(static_cast<int>(std::floor(value) - os::EncodeDate(y, 1, 1)) + 1);
        case edISODOW:
            return word(IsoDayOfWeek(value));
        case edISOWeek:
            IsoWeek(value, week, year);
            return word(week);
        case edISOYear:
            IsoWeek(value, week, year);
            return word(year);
        case edISOMonth:
            IsoWeekOfMonth(value, month, week);
            return word(month);
        case edISOWOM:
            IsoWeekOfMonth(value, month, week);
            return word(week);
        case edISODOM:
            IsoWeekOfMonth(value, month, week);
            // Days count from the Monday of the month's first ISO week, not from the first of the
            // month: Tuesday 8 October 2024 lies in week 2 and gives 2 + 7 = 9.
            return os::Variant::FromInt32(IsoDayOfWeek(value) + 7 * (week - 1));
        case edISODOY:
            IsoWeek(value, week, year);
            // The count belongs to the year that edISOYear reports: 1 January 2021 gives 5 + 7 *
            // 52 = 369, within 2020.
            return os::Variant::FromInt32(IsoDayOfWeek(value) + 7 * (week - 1));
        case edUnspec:
            break;
    }
    throw EkrInternalSQLException(u"Invalid EXTRACT field");
}

}  // namespace kr
