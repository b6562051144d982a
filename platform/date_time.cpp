/*
 * Converts between DateTime values, calendar fields, millisecond counts and Unix time, and reads
 * the clock in UTC or local time. A DateTime is a double whose whole part counts days from
 * 1899-12-30 and whose fraction is the time of day. Split and Compose translate between that
 * double and a pair of whole days and milliseconds, and the calendar arithmetic works on the
 * integers. Invalid values raise EConvertError, except in the Try functions, which return false,
 * and in the noexcept helpers that only cut or join the two parts of the double.
 */
#include "platform/date_time.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace {

// Day offsets relative to 1899-12-30 of the first and last valid calendar day.
constexpr int64_t kFirstDay = -693'593;  // 0001-01-01
constexpr int64_t kLastDay = 2'958'465;  // 9999-12-31
// Days from 1970-01-01 back to 1899-12-30.
constexpr int64_t kUnixEpochDay = 25'569;
// Milliseconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochMSecs = (kUnixEpochDay - kFirstDay) * kMSecsPerDay;

// Built-in division rounds toward zero, which would put moments before an epoch into the wrong
// unit: -1500 / 1000 is -1 with a remainder, so this answers -2.
int64_t FloorDiv(int64_t a, int64_t b) noexcept {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. The year is shifted to start in March so that
// the leap day falls at the end, and counted in 400-year eras of 146097 days.
int64_t DaysFromCivil(int64_t year, int month, int day) noexcept {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t year_of_era = year - era * 400;                                               // 0..399
    // The term (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for
    // March, 31 for April, 61 for May.
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) noexcept {
    days += 719'468;
    const int64_t era = FloorDiv(days, 146'097);
    const int64_t day_of_era = days - era * 146'097;  // 0..146096
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: without it, day 146096 would give year 400, not 399.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
    day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

// Whole days since 1899-12-30 and milliseconds of the day of a value; false for NaN, infinities and
// values outside the calendar.
bool Split(DateTime value, int64_t& days, int64_t& msecs) noexcept {
    if (!std::isfinite(value)) return false;
    const double whole = std::trunc(value);
    // A coarse check that must precede the cast, because converting a double too large for int64_t
    // is undefined. The extra day on each side leaves room for the carry below; the exact check is
    // at the end.
    if (whole < static_cast<double>(kFirstDay) - 1 || whole > static_cast<double>(kLastDay) + 1) return false;
    days = static_cast<int64_t>(whole);
    // The fraction counts forward in the day even when the value is negative: -1.25 is day -1 at
    // 21,600,000 ms, or 1899-12-29 06:00.
    msecs =
        static_cast<int64_t>(std::nearbyint(std::fabs(value - whole) * static_cast<double>(kMSecsPerDay)));
    // Rounding can reach a full day: 0.9999999999 gives 86,400,000 ms and becomes day 1 at 0 ms.
    if (msecs >= kMSecsPerDay) {
        msecs -= kMSecsPerDay;
        ++days;
    }
    return days >= kFirstDay && days <= kLastDay;
}

// The inverse of Split: on negative days the time is subtracted, so day -1 with 21,600,000 ms
// becomes -1.25.
DateTime Compose(int64_t days, int64_t msecs) noexcept {
    const double time = static_cast<double>(msecs) / static_cast<double>(kMSecsPerDay);
    return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

[[noreturn]] void RaiseInvalidValue(DateTime value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    throw EConvertError(u"Invalid date and time value: " + AsciiToUtf16(text));
}

void SplitOrRaise(DateTime value, int64_t& days, int64_t& msecs) {
    if (!Split(value, days, msecs)) RaiseInvalidValue(value);
}

bool DayInRange(int64_t days) noexcept { return days >= kFirstDay && days <= kLastDay; }

DateTime UnixMsToLocal(int64_t unix_ms) {
    // Rounds down so that times before 1970 fall into the second that contains them: -1 ms belongs
    // to second -1.
    const time_t seconds = static_cast<time_t>(FloorDiv(unix_ms, 1000));
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) RaiseLastOSError(u"localtime_r");
    return UnixMsToDateTime(unix_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000);
}

int64_t CurrentUnixMs() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

bool IsLeapYear(int year) noexcept { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInAMonth(int year, int month) noexcept {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// On failure result is left untouched.
bool TryEncodeDate(int year, int month, int day, DateTime& result) noexcept {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
        return false;
    result = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDay);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, DateTime& result) noexcept {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        return false;
    result = Compose(0, ((hour * 60 + minute) * 60 + second) * int64_t{1000} + millisecond);
    return true;
}

DateTime EncodeDate(int year, int month, int day) {
    DateTime result;
    if (!TryEncodeDate(year, month, day, result)) throw EConvertError(u"Invalid argument to date encode");
    return result;
}

DateTime EncodeTime(int hour, int minute, int second, int millisecond) {
    DateTime result;
    if (!TryEncodeTime(hour, minute, second, millisecond, result))
        throw EConvertError(u"Invalid argument to time encode");
    return result;
}

// The time has to move away from zero, as in Compose: date -1 and time 0.25 give -1.25, not -0.75.
DateTime ComposeDateTime(DateTime date, DateTime time) noexcept {
    const double whole = std::trunc(date);
    const double fraction = std::fabs(time - std::trunc(time));
    return whole >= 0 ? whole + fraction : whole - fraction;
}

// The other decoding functions go through here, so they share its rounding to whole milliseconds
// and its range check. DayOfWeek runs from 1 for Sunday to 7 for Saturday.
DateTimeParts DecodeDateTime(DateTime value) {
    int64_t days, msecs;
    SplitOrRaise(value, days, msecs);
    int year, month, day;
    CivilFromDays(days - kUnixEpochDay, year, month, day);
    DateTimeParts parts;
    parts.Year = static_cast<uint16_t>(year);
    parts.Month = static_cast<uint16_t>(month);
    parts.Day = static_cast<uint16_t>(day);
    // For example, 45,296,789 ms splits into 12 hours, 34 minutes, 56 seconds and 789
    // milliseconds.
    parts.Hour = static_cast<uint16_t>(msecs / 3'600'000);
    parts.Minute = static_cast<uint16_t>(msecs / 60'000 % 60);
    parts.Second = static_cast<uint16_t>(msecs / 1000 % 60);
    parts.MilliSecond = static_cast<uint16_t>(msecs % 1000);
    // 1899-12-30 was a Saturday (7).
    parts.DayOfWeek = static_cast<uint16_t>((days % 7 + 7 + 6) % 7 + 1);
    return parts;
}

void DecodeDate(DateTime value, uint16_t& year, uint16_t& month, uint16_t& day) {
    const DateTimeParts parts = DecodeDateTime(value);
    year = parts.Year;
    month = parts.Month;
    day = parts.Day;
}

void DecodeTime(DateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& millisecond) {
    const DateTimeParts parts = DecodeDateTime(value);
    hour = parts.Hour;
    minute = parts.Minute;
    second = parts.Second;
    millisecond = parts.MilliSecond;
}

int DayOfWeek(DateTime value) { return DecodeDateTime(value).DayOfWeek; }

// Cuts without rounding or checking, so unlike DecodeDateTime it never carries into the next day.
DateTime DateOf(DateTime value) noexcept { return std::trunc(value); }

DateTime TimeOf(DateTime value) noexcept { return std::fabs(value - std::trunc(value)); }

DateTime ReplaceTime(DateTime value, DateTime new_time) noexcept { return ComposeDateTime(value, new_time); }

DateTime ReplaceDate(DateTime value, DateTime new_date) noexcept { return ComposeDateTime(new_date, value); }

DateTime IncMonth(DateTime value, int months) {
    int64_t days, msecs;
    SplitOrRaise(value, days, msecs);
    int year, month, day;
    CivilFromDays(days - kUnixEpochDay, year, month, day);
    // Counting months from year 0 makes steps across years plain arithmetic. One month after
    // 2024-01-31 is month 24289, which gives year 2024 and month 2, and the day is then cut from
    // 31 to 29.
    const int64_t month_count = int64_t{year} * 12 + (month - 1) + months;
    const int64_t new_year = FloorDiv(month_count, 12);
    const int new_month = static_cast<int>(month_count - new_year * 12) + 1;
    if (new_year < 1 || new_year > 9999) throw EConvertError(u"Invalid argument to date encode");
    const int new_day = std::min(day, DaysInAMonth(static_cast<int>(new_year), new_month));
    return Compose(DaysFromCivil(new_year, new_month, new_day) + kUnixEpochDay, msecs);
}

int64_t DateTimeToMSecs(DateTime value) {
    int64_t days, msecs;
    SplitOrRaise(value, days, msecs);
    return (days - kFirstDay) * kMSecsPerDay + msecs;
}

DateTime MSecsToDateTime(int64_t msecs) {
    // Rounding down keeps the rest between 0 and the last millisecond of a day, so a negative
    // input fails the range check.
    const int64_t days = FloorDiv(msecs, kMSecsPerDay);
    const int64_t day = days + kFirstDay;
    if (!DayInRange(day)) throw EConvertError(u"Invalid argument to date encode");
    return Compose(day, msecs - days * kMSecsPerDay);
}

TimeStamp DateTimeToTimeStamp(DateTime value) {
    int64_t days, msecs;
    SplitOrRaise(value, days, msecs);
    return TimeStamp{static_cast<int32_t>(msecs), static_cast<int32_t>(days + kDateDelta)};
}

DateTime TimeStampToDateTime(const TimeStamp& stamp) {
    const int64_t day = int64_t{stamp.Date} - kDateDelta;
    if (!DayInRange(day) || stamp.Time < 0 || stamp.Time >= kMSecsPerDay)
        throw EConvertError(u"Invalid argument to date encode");
    return Compose(day, stamp.Time);
}

SystemTime DateTimeToSystemTime(DateTime value) {
    const DateTimeParts parts = DecodeDateTime(value);
    SystemTime time;
    time.Year = parts.Year;
    time.Month = parts.Month;
    // SystemTime counts weekdays from 0 for Sunday.
    time.DayOfWeek = static_cast<uint16_t>(parts.DayOfWeek - 1);
    time.Day = parts.Day;
    time.Hour = parts.Hour;
    time.Minute = parts.Minute;
    time.Second = parts.Second;
    time.Milliseconds = parts.MilliSecond;
    return time;
}

// The DayOfWeek field is not read; the date alone decides.
DateTime SystemTimeToDateTime(const SystemTime& time) {
    const DateTime date = EncodeDate(time.Year, time.Month, time.Day);
    return ComposeDateTime(date, EncodeTime(time.Hour, time.Minute, time.Second, time.Milliseconds));
}

DateTime Now() { return UnixMsToLocal(CurrentUnixMs()); }

int64_t NowUnixMs() { return CurrentUnixMs(); }

DateTime UnixMsToLocalTime(int64_t milliseconds) { return UnixMsToLocal(milliseconds); }

DateTime NowUTC() { return UnixMsToDateTime(CurrentUnixMs()); }

// Date and Time each read the clock, so two calls around midnight can belong to different days.
// Split one Now() when both must match.
DateTime Date() { return DateOf(Now()); }

DateTime Time() { return TimeOf(Now()); }

SystemTime GetSystemTime() { return DateTimeToSystemTime(NowUTC()); }

SystemTime GetLocalTime() { return DateTimeToSystemTime(Now()); }

int32_t TimeZoneBiasAt(DateTime utc) {
    const time_t seconds = static_cast<time_t>(DateTimeToUnix(utc));
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) RaiseLastOSError(u"localtime_r");
    // The bias is UTC minus local time in minutes: an offset of 7200 seconds east gives -120.
    return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

int32_t TimeZoneBias() { return TimeZoneBiasAt(NowUTC()); }

DateTime UTCToLocalTime(DateTime utc) { return UnixMsToLocal(DateTimeToUnixMs(utc)); }

DateTime LocalTimeToUTC(DateTime local) {
    const DateTimeParts parts = DecodeDateTime(local);
    struct tm fields {};
    fields.tm_year = parts.Year - 1900;
    fields.tm_mon = parts.Month - 1;
    fields.tm_mday = parts.Day;
    fields.tm_hour = parts.Hour;
    fields.tm_min = parts.Minute;
    fields.tm_sec = parts.Second;
    fields.tm_isdst = -1;  // let the zone rules decide
    fields.tm_wday = -1;   // mktime fills it on success
    const time_t seconds = mktime(&fields);
    // The return value cannot signal failure, because -1 is also the valid time one second before
    // 1970. A successful mktime sets tm_wday to 0..6, so a value still negative means an error.
    if (fields.tm_wday < 0) RaiseLastOSError(u"mktime");
    return UnixMsToDateTime(static_cast<int64_t>(seconds) * 1000 + parts.MilliSecond);
}

int64_t DateTimeToUnixMs(DateTime value) { return DateTimeToMSecs(value) - kUnixEpochMSecs; }

DateTime UnixMsToDateTime(int64_t milliseconds) {
    // Only the upper end can overflow, since the constant added is positive; very negative values
    // are refused by MSecsToDateTime.
    if (milliseconds > INT64_MAX - kUnixEpochMSecs) throw EConvertError(u"Invalid argument to date encode");
    return MSecsToDateTime(milliseconds + kUnixEpochMSecs);
}

int64_t DateTimeToUnix(DateTime value) { return FloorDiv(DateTimeToUnixMs(value), 1000); }

DateTime UnixToDateTime(int64_t seconds) {
    // Checked before the multiplication, because signed overflow is undefined.
    if (seconds > INT64_MAX / 1000 || seconds < INT64_MIN / 1000)
        throw EConvertError(u"Invalid argument to date encode");
    return UnixMsToDateTime(seconds * 1000);
}

}  // namespace kr::os
