/*
 * Checks the date and time conversions against fixed values, round trips and error cases. Most
 * results are decoded and printed through Fields, so a failure shows a readable moment instead of
 * a double. Exact equality is used where a conversion must give back the same value, and a
 * tolerance of five seconds where separate clock reads are compared. Tests that depend on local
 * time run in the LocalTimeTest fixture, which changes TZ for the whole process and puts it back
 * afterwards.
 */
#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {
namespace {

std::string Fields(const DateTimeParts& p) {
    // Seven uint16_t fields of up to five digits, six separators and the terminator take at most
    // 42 bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second, p.MilliSecond);
    return text;
}

std::string Fields(DateTime value) { return Fields(DecodeDateTime(value)); }

// Checks the type and the exact text of the error. ADD_FAILURE records a missing error without
// ending the test, so a loop over bad inputs still tries the rest.
template <typename Action>
void ExpectConvertError(Action action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const EConvertError& e) {
        EXPECT_EQ(Utf16ToUtf8(e.Message()), message);
    }
}

TEST(DateTimeTest, KnownDayNumbers) {
    const struct {
        int year, month, day;
        double value;
    } cases[] = {
        {1899, 12, 30, 0},       {1899, 12, 31, 1},    {1900, 1, 1, 2},        {1899, 12, 29, -1},
        {1970, 1, 1, 25569},     {2000, 1, 1, 36526},  {2024, 2, 29, 45351},   {1, 1, 1, -693593},
        {9999, 12, 31, 2958465}, {1800, 1, 1, -36522}, {1600, 2, 29, -109512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year);
        // Whole day numbers of this size are exact in a double, so no tolerance is needed.
        EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value);
        uint16_t y, m, d;
        DecodeDate(c.value, y, m, d);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(m, c.month);
        EXPECT_EQ(d, c.day);
    }
}

TEST(DateTimeTest, EncodeRejectsInvalidParts) {
    // 1900 is divisible by 100 but not by 400, so it has no 29 February; the other rows step just
    // outside a year, month or day limit.
    const int bad_dates[][3] = {{2023, 2, 29}, {1900, 2, 29}, {0, 1, 1},     {10000, 1, 1},
                                {2024, 13, 1}, {2024, 0, 1},  {2024, 4, 31}, {2024, 1, 0}};
    for (const auto& d : bad_dates) {
        DateTime ignored;
        EXPECT_FALSE(TryEncodeDate(d[0], d[1], d[2], ignored)) << d[0] << "-" << d[1] << "-" << d[2];
        ExpectConvertError([&] { EncodeDate(d[0], d[1], d[2]); }, "Invalid argument to date encode");
    }
    const int bad_times[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
    for (const auto& t : bad_times)
        ExpectConvertError([&] { EncodeTime(t[0], t[1], t[2], t[3]); }, "Invalid argument to time encode");
    EXPECT_EQ(EncodeTime(23, 59, 59, 999), (86'400'000.0 - 1) / 86'400'000.0);
}

TEST(DateTimeTest, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_EQ(DaysInAMonth(2024, 2), 29);
    EXPECT_EQ(DaysInAMonth(2023, 2), 28);
    EXPECT_EQ(DaysInAMonth(2023, 12), 31);
    EXPECT_EQ(DaysInAMonth(2023, 13), 0);
}

TEST(DateTimeTest, RoundTripsAcrossTheWholeCalendar) {
    // Every 997th day from 0001-01-01 to 9999-12-31, each with a different time of day.
    int64_t msecs = 0;
    for (int64_t day = -693'593; day <= 2'958'465; day += 997) {
        // Steps the time of day by 7,777,777 ms, wrapping at midnight; the first day gets
        // 02:09:37.777.
        msecs = (msecs + 7'777'777) % kMSecsPerDay;
        const double time = static_cast<double>(msecs) / kMSecsPerDay;
        // Before day 0 the time is subtracted, since it counts forward from midnight there too:
        // day -2 at 06:00 is -2.25, not -1.75.
        const DateTime value = day >= 0 ? day + time : day - time;
        const DateTimeParts p = DecodeDateTime(value);
        DateTime date, clock;
        // ASSERT ends the test at the first bad day; EXPECT could report thousands of them.
        ASSERT_TRUE(TryEncodeDate(p.Year, p.Month, p.Day, date)) << day;
        ASSERT_TRUE(TryEncodeTime(p.Hour, p.Minute, p.Second, p.MilliSecond, clock));
        ASSERT_EQ(date, static_cast<double>(day));
        // Exact equality is possible because doubles near 2.9 million are 2^-31 day apart, about
        // 0.04 ms, so rounding to milliseconds recovers the time that was put in.
        ASSERT_EQ(ComposeDateTime(date, clock), value) << day;
        ASSERT_EQ(DateTimeToMSecs(value), (day + 693'593) * kMSecsPerDay + msecs);
        ASSERT_EQ(MSecsToDateTime(DateTimeToMSecs(value)), value);
    }
}

TEST(DateTimeTest, NegativeValuesCountTheTimeForward) {
    EXPECT_EQ(ComposeDateTime(EncodeDate(1800, 1, 1), EncodeTime(12, 0, 0, 0)), -36522.5);
    EXPECT_EQ(Fields(-36522.5), "1800-01-01 12:00:00.000");
    EXPECT_EQ(Fields(-1.25), "1899-12-29 06:00:00.000");
    EXPECT_EQ(Fields(-0.25), "1899-12-30 06:00:00.000");  // (-1, 0) names 1899-12-30
    EXPECT_EQ(DateOf(-1.25), -1);
    EXPECT_EQ(TimeOf(-1.25), 0.25);
    // The day stays -1 and the new time is subtracted from it: -1 - 0.5.
    EXPECT_EQ(ReplaceTime(-1.75, 0.5), -1.5);
    // The time 0.25 was added to day 2 but has to be subtracted from day -3; plain addition would
    // give -2.75.
    EXPECT_EQ(ReplaceDate(2.25, -3), -3.25);
}

TEST(DateTimeTest, MillisecondsRoundToNearest) {
    EXPECT_EQ(Fields(EncodeTime(0, 0, 0, 1)), "1899-12-30 00:00:00.001");
    EXPECT_EQ(Fields(0.5 + 0.4 / kMSecsPerDay), "1899-12-30 12:00:00.000");
    EXPECT_EQ(Fields(0.5 + 0.6 / kMSecsPerDay), "1899-12-30 12:00:00.001");
    EXPECT_EQ(Fields(0.9999999999), "1899-12-31 00:00:00.000");   // up to the next day
    // Day -1 with a time just short of midnight rounds up to day 0, although the double itself
    // lies next to -2.
    EXPECT_EQ(Fields(-1.9999999999), "1899-12-30 00:00:00.000");  // the next day of 1899-12-29
    // The fraction ends 0.864 ms before midnight, at 86,399,999.136 ms, and so rounds down to .999
    // instead of leaving the calendar.
    EXPECT_EQ(Fields(kMaxDateTime), "9999-12-31 23:59:59.999");
    EXPECT_THROW(DecodeDateTime(2'958'465.9999999999), EConvertError);  // rounds past 9999-12-31
}

TEST(DateTimeTest, InvalidValuesRaiseOnDecode) {
    // 1e300 and the infinities fit no integer type, so the range check has to come before any
    // conversion to one. The two .5 values are noon on the days just outside the calendar.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 2'958'466.5, -693'594.5, 1e300})
        EXPECT_THROW(DecodeDateTime(bad), EConvertError) << bad;
    EXPECT_THROW(IncMonth(EncodeDate(9999, 12, 1), 1), EConvertError);
    // Time comes first in TimeStamp, so this is -1 ms on day 5.
    EXPECT_THROW(TimeStampToDateTime(TimeStamp{-1, 5}), EConvertError);
    EXPECT_THROW(MSecsToDateTime(-1), EConvertError);
}

TEST(DateTimeTest, DayOfWeekAndSystemTime) {
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 3)), 1);  // Sunday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 5)), 3);  // Tuesday
    EXPECT_EQ(DayOfWeek(0), 7);                       // 1899-12-30, a Saturday
    EXPECT_EQ(DayOfWeek(-1), 6);
    EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);  // a Monday, proleptic Gregorian

    // Plain addition is enough for days from 1899-12-30 on; earlier ones need ComposeDateTime.
    const DateTime value = EncodeDate(2024, 3, 3) + EncodeTime(1, 2, 3, 4);
    const SystemTime st = DateTimeToSystemTime(value);
    EXPECT_EQ(st.Year, 2024);
    EXPECT_EQ(st.Month, 3);
    EXPECT_EQ(st.Day, 3);
    // SystemTime counts Sunday as 0, DayOfWeek() as 1.
    EXPECT_EQ(st.DayOfWeek, 0);
    EXPECT_EQ(st.Milliseconds, 4);
    EXPECT_EQ(SystemTimeToDateTime(st), value);
    SystemTime bad = st;
    bad.Month = 2;
    bad.Day = 30;
    EXPECT_THROW(SystemTimeToDateTime(bad), EConvertError);
}

TEST(DateTimeTest, TimeStampsAndMonths) {
    EXPECT_EQ(DateTimeToTimeStamp(0).Date, kDateDelta);
    EXPECT_EQ(DateTimeToTimeStamp(EncodeDate(1, 1, 1)).Date, 1);
    const TimeStamp noon = DateTimeToTimeStamp(EncodeDate(2000, 1, 1) + 0.5);
    // 693,594 for 1899-12-30 plus 36,526 days.
    EXPECT_EQ(noon.Date, 730120);
    EXPECT_EQ(noon.Time, 43'200'000);
    EXPECT_EQ(TimeStampToDateTime(noon), EncodeDate(2000, 1, 1) + 0.5);

    const DateTime jan31 = EncodeDate(2024, 1, 31) + EncodeTime(8, 0, 0, 0);
    EXPECT_EQ(Fields(IncMonth(jan31, 1)), "2024-02-29 08:00:00.000");
    EXPECT_EQ(Fields(IncMonth(jan31, -1)), "2023-12-31 08:00:00.000");
    // Thirteen months cross into 2025, where February ends on the 28th.
    EXPECT_EQ(Fields(IncMonth(jan31, 13)), "2025-02-28 08:00:00.000");
    EXPECT_EQ(Fields(IncMonth(ComposeDateTime(EncodeDate(1800, 3, 31), 0.25), -1)),
              "1800-02-28 06:00:00.000");
}

TEST(DateTimeTest, UnixTime) {
    EXPECT_EQ(UnixToDateTime(0), kUnixDateDelta);
    // 36,526 - 25,569 = 10,957 days of 86,400 seconds.
    EXPECT_EQ(DateTimeToUnix(EncodeDate(2000, 1, 1)), 946'684'800);
    EXPECT_EQ(Fields(UnixToDateTime(-1)), "1969-12-31 23:59:59.000");
    // -1 ms is 23:59:59.999 on 1969-12-31; dividing by 1000 with truncation toward zero would give
    // 0.
    EXPECT_EQ(DateTimeToUnix(UnixMsToDateTime(-1)), -1);  // the earlier whole second
    EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(1'700'000'000'123)), 1'700'000'000'123);
    EXPECT_EQ(Fields(UnixToDateTime(-2'208'988'800)), "1900-01-01 00:00:00.000");
    // Rounding down gives 57,871 days before 1970 and 54,400 seconds forward from that midnight,
    // which is 15:06:40.
    EXPECT_EQ(Fields(UnixToDateTime(-5'000'000'000)), "1811-07-23 15:06:40.000");
    // This many seconds cannot be expressed as milliseconds in 64 bits, so the range must be
    // checked before multiplying.
    EXPECT_THROW(UnixToDateTime(INT64_MAX), EConvertError);
}

// Runs with the time zone of central Europe (UTC+1, UTC+2 in summer) and restores the old one.
class LocalTimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer from getenv. had_tz_ keeps an
        // unset variable apart from an empty one.
        if (had_tz_) old_tz_ = old;
        // POSIX offsets are positive west of Greenwich, so CET-1 is one hour ahead of UTC. Summer
        // time runs from the last Sunday of March to the last Sunday of October.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(LocalTimeTest, BiasAndConversions) {
    EXPECT_EQ(TimeZoneBiasAt(EncodeDate(2024, 1, 15)), -60);
    EXPECT_EQ(TimeZoneBiasAt(EncodeDate(2024, 7, 15)), -120);
    const DateTime summer_utc = EncodeDate(2024, 7, 1) + EncodeTime(10, 0, 0, 250);
    EXPECT_EQ(Fields(UTCToLocalTime(summer_utc)), "2024-07-01 12:00:00.250");
    EXPECT_EQ(LocalTimeToUTC(UTCToLocalTime(summer_utc)), summer_utc);
    const DateTime winter_local = EncodeDate(1950, 1, 1) + EncodeTime(0, 30, 0, 0);
    EXPECT_EQ(Fields(LocalTimeToUTC(winter_local)), "1949-12-31 23:30:00.000");
    const DateTime before_1899 = -36522.5;  // 1800-01-01 12:00
    // The added hour moves the double away from zero, from -36522.5 to about -36522.5417.
    EXPECT_EQ(Fields(UTCToLocalTime(before_1899)), "1800-01-01 13:00:00.000");
}

TEST_F(LocalTimeTest, ClocksAgreeWithTheBias) {
    const DateTime utc = NowUTC();
    const DateTime local = Now();
    const double bias_days = TimeZoneBias() / 1440.0;
    EXPECT_NEAR(local + bias_days, utc, 5.0 / kSecsPerDay);
    EXPECT_NEAR(UTCToLocalTime(utc), local, 5.0 / kSecsPerDay);
    EXPECT_NEAR(static_cast<double>(DateTimeToUnix(utc)), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(Date(), std::trunc(Now()));
    const SystemTime st = GetSystemTime();
    EXPECT_NEAR(SystemTimeToDateTime(st), utc, 5.0 / kSecsPerDay);
    EXPECT_NEAR(SystemTimeToDateTime(GetLocalTime()), local, 5.0 / kSecsPerDay);
}

// An instant kept as Unix milliseconds shows as the local time Now would have given at it, on either side
// of both changes of the summer time (2024-03-31 01:00 UTC, 2024-10-27 01:00 UTC).
TEST_F(LocalTimeTest, InstantsConvertToLocalTimeAsNowDoes) {
    struct Case {
        DateTime utc;
        const char* local;
    };
    // Cases start from UTC because local times from 02:00 to 03:00 occur twice on 2024-10-27 and
    // would not name one instant.
    const Case cases[] = {
        {EncodeDate(2024, 3, 31) + EncodeTime(0, 59, 59, 999), "2024-03-31 01:59:59.999"},
        {EncodeDate(2024, 3, 31) + EncodeTime(1, 0, 0, 0), "2024-03-31 03:00:00.000"},
        {EncodeDate(2024, 10, 27) + EncodeTime(0, 59, 59, 999), "2024-10-27 02:59:59.999"},
        {EncodeDate(2024, 10, 27) + EncodeTime(1, 0, 0, 0), "2024-10-27 02:00:00.000"},
        {-36522.5, "1800-01-01 13:00:00.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(Fields(UnixMsToLocalTime(DateTimeToUnixMs(c.utc))), c.local);
    // Now is read between two instants, so its result must lie between their local times.
    const int64_t before = NowUnixMs();
    const DateTime local = Now();
    const int64_t after = NowUnixMs();
    EXPECT_LE(UnixMsToLocalTime(before), local);
    EXPECT_GE(UnixMsToLocalTime(after), local);
    EXPECT_NEAR(static_cast<double>(before), static_cast<double>(DateTimeToUnixMs(NowUTC())), 5000);
}

}  // namespace
}  // namespace kr::os
