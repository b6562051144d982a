#pragma once
// Date and time values of the class library.
//
// A `DateTime` is a double counting days since 1899-12-30; its fraction is the time of day. Before that
// day the fraction still counts forward in time from midnight of the day named by the integral part, so
// -1.25 is 1899-12-29 06:00 and -36522.5 is 1800-01-01 12:00. Values in (-1, 0) name 1899-12-30 like
// their absolute value. Every conversion here rounds to whole milliseconds (ties to even); a time that
// rounds up to midnight moves to the next day.
//
// Valid calendar dates run from 0001-01-01 to 9999-12-31 in the proleptic Gregorian calendar.
#include <cstdint>

namespace kr::os {

using DateTime = double;

inline constexpr int64_t kHoursPerDay = 24;
inline constexpr int64_t kMSecsPerDay = 86'400'000;
inline constexpr int64_t kSecsPerDay = 86'400;
// Days from 0001-01-01 to 1899-12-30, plus one: the day number of 1899-12-30 in a `TimeStamp`.
inline constexpr int32_t kDateDelta = 693'594;
// 1970-01-01 as a DateTime.
inline constexpr DateTime kUnixDateDelta = 25'569.0;
// 0001-01-01 and 9999-12-31 23:59:59.999 as DateTime values.
inline constexpr DateTime kMinDateTime = -693'593.0;
inline constexpr DateTime kMaxDateTime = 2'958'465.99999999;

// The calendar and clock fields of a DateTime. `DayOfWeek` is 1 for Sunday to 7 for Saturday.
struct DateTimeParts {
    uint16_t Year = 0, Month = 0, Day = 0;
    uint16_t Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
    uint16_t DayOfWeek = 0;
};

// The operating system's broken-down time (Windows layout and meaning): `DayOfWeek` 0 is Sunday.
struct SystemTime {
    uint16_t Year = 0, Month = 0, DayOfWeek = 0, Day = 0;
    uint16_t Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
};

// Day number (0001-01-01 is day 1) and milliseconds since midnight.
struct TimeStamp {
    int32_t Time = 0;
    int32_t Date = 0;
};

bool IsLeapYear(int year) noexcept;
// Days in a month of a year; 0 for a month outside 1..12.
int DaysInAMonth(int year, int month) noexcept;

// Encoding from fields. The Try forms answer false for fields out of range; the others raise
// EConvertError "Invalid argument to date encode" / "Invalid argument to time encode".
bool TryEncodeDate(int year, int month, int day, DateTime& result) noexcept;
bool TryEncodeTime(int hour, int minute, int second, int millisecond, DateTime& result) noexcept;
DateTime EncodeDate(int year, int month, int day);
DateTime EncodeTime(int hour, int minute, int second, int millisecond);
// Date plus time of day under the rule for days before 1899-12-30 (the time counts forward).
DateTime ComposeDateTime(DateTime date, DateTime time) noexcept;

// Decoding. Raise EConvertError for NaN, infinities and values outside 0001-01-01 .. 9999-12-31.
DateTimeParts DecodeDateTime(DateTime value);
void DecodeDate(DateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(DateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& millisecond);
int DayOfWeek(DateTime value);  // 1 = Sunday .. 7 = Saturday

// The date part (midnight) and the time part (always >= 0) of a value.
DateTime DateOf(DateTime value) noexcept;
DateTime TimeOf(DateTime value) noexcept;
// `value` with its time of day, or its date, replaced.
DateTime ReplaceTime(DateTime value, DateTime new_time) noexcept;
DateTime ReplaceDate(DateTime value, DateTime new_date) noexcept;
// Adds months, keeping the time; a day past the end of the target month becomes its last day.
DateTime IncMonth(DateTime value, int months);

// Whole milliseconds since 0001-01-01 00:00 and back; the exact integer form of a DateTime.
int64_t DateTimeToMSecs(DateTime value);
DateTime MSecsToDateTime(int64_t msecs);
TimeStamp DateTimeToTimeStamp(DateTime value);
DateTime TimeStampToDateTime(const TimeStamp& stamp);

// System time is taken as it stands (UTC or local, as the caller means it). Invalid fields raise
// EConvertError; DateTimeToSystemTime fills the day of week.
SystemTime DateTimeToSystemTime(DateTime value);
DateTime SystemTimeToDateTime(const SystemTime& time);

// Clocks. Now, Date and Time are local time; NowUTC is UTC. Millisecond resolution.
DateTime Now();
DateTime NowUTC();
DateTime Date();
DateTime Time();
SystemTime GetSystemTime();  // UTC
SystemTime GetLocalTime();
// The clock Now and NowUTC read, as Unix milliseconds, and such an instant in local time: Now() is
// UnixMsToLocalTime(NowUnixMs()). A caller that may never show the time keeps the instant and converts
// it when it does (the time-zone conversion is most of what Now costs).
int64_t NowUnixMs();
DateTime UnixMsToLocalTime(int64_t milliseconds);

// A moment kept as an instant (NowUnixMs) whose local time is worked out at the first read, or kept as a
// local time as it stands, or taken from the clock at the first read (SetNowAtFirstRead: "now" costs a
// clock read only where somebody asks, and every read after the first answers the same). Not for
// concurrent use.
class LazyLocalTime {
  public:
    explicit LazyLocalTime(DateTime local = 0) noexcept : local_(local) {}
    void SetInstant(int64_t unix_ms) noexcept {
        unix_ms_ = unix_ms;
        known_ = false;
        pending_ = false;
    }
    void SetLocal(DateTime local) noexcept {
        local_ = local;
        known_ = true;
        pending_ = false;
    }
    void SetNowAtFirstRead() noexcept {
        known_ = false;
        pending_ = true;
    }
    // True while the clock is still to be read.
    bool Pending() const noexcept { return pending_; }
    DateTime Local() const {
        if (!known_) {
            if (pending_) {
                unix_ms_ = NowUnixMs();
                pending_ = false;
            }
            local_ = UnixMsToLocalTime(unix_ms_);
            known_ = true;
        }
        return local_;
    }

  private:
    mutable int64_t unix_ms_ = 0;
    mutable DateTime local_;
    mutable bool known_ = true;
    mutable bool pending_ = false;
};

// Time-zone bias in minutes, with the platform's sign: UTC = local time + bias (60 for UTC-1, -60 for
// UTC+1). The first form is for the present moment, the second for a moment given in UTC.
int32_t TimeZoneBias();
int32_t TimeZoneBiasAt(DateTime utc);
DateTime UTCToLocalTime(DateTime utc);
DateTime LocalTimeToUTC(DateTime local);

// Unix time (seconds or milliseconds since 1970-01-01 00:00 UTC). A DateTime between two whole seconds
// gives the earlier second. (A system_clock time point converts through its milliseconds since the epoch.)
int64_t DateTimeToUnix(DateTime value);
DateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnixMs(DateTime value);
DateTime UnixMsToDateTime(int64_t milliseconds);

}  // namespace kr::os
