/*
 * Checks the date and time literal functions from the bottom up: digit extraction, then the three
 * validity checks over one table of texts, then parsed values with their encode errors, and last
 * the conversions from variants. The tests share no state. Expected results are written as day
 * numbers, so a shifted base day or a wrong sign before it shows at once.
 */
#include "engine/dictionary/date_time_literals.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "platform/variant.h"

namespace kr {
namespace {

// Cuts each UTF-16 unit down to one char, which keeps the text only while it is ASCII, as the
// table rows below are.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

TEST(DateTimeLiterals, ExtractIntSkipsNonDigits) {
    EXPECT_EQ(ExtractInt(u"1a2b3", 1, 5), 123);
    EXPECT_EQ(ExtractInt(u"2024-02-29", 6, 2), 2);
    EXPECT_EQ(ExtractInt(u"abc", 1, 3), 0);
    EXPECT_EQ(ExtractInt(u"12", 2, 10), 2);  // positions past the end are ignored
    EXPECT_EQ(ExtractInt(u"12", -3, 2), 0);
}

TEST(DateTimeLiterals, AcceptedAndRefused) {
    // Each row goes through all three checks, so a text accepted as one kind is also shown to be
    // refused as the others. With its apostrophes '2024-02-29' is 12 characters long, the length
    // of a time with milliseconds, and still must not pass as a time.
    struct Case {
        std::u16string Text;
        bool Date, Time, Timestamp;
    };
    const Case cases[] = {
        {u"2024-02-29", true, false, false},
        {u"'2024-02-29'", true, false, false},
        {u"0001-01-01", true, false, false},
        {u"9999-12-31", true, false, false},
        {u"2023-02-29", false, false, false},
        {u"2024-13-01", false, false, false},
        {u"2024-2-29", false, false, false},
        {u" 2024-02-29", false, false, false},
        {u"0000-01-01", false, false, false},
        {u"1900-02-29", false, false, false},
        {u"2000-02-29", true, false, false},
        {u"2O24-01-01", false, false, false},  // a letter in a digit field
        {u"2024/01/01", false, false, false},
        {u"'", false, false, false},
        {u"", false, false, false},
        {u"23:59:59", false, true, false},
        {u"23:59:59.999", false, true, false},
        {u"'00:00:00'", false, true, false},
        {u"24:00:00", false, false, false},
        {u"10:60:00", false, false, false},
        {u"10:00:60", false, false, false},
        {u"10:00:00x123", false, true, false},  // no "." at 9: milliseconds 0
        {u"10:00:00.12a", false, false, false},
        {u"1:00:00", false, false, false},
        {u"2024-01-31 10:00:00", false, false, true},
        {u"2024-01-31 10:00:00.250", false, false, true},
        {u"2024-01-31T10:00:00", false, false, false},
        {u"2024-01-31 10:00:00.2", false, false, false},
        {u"2024-02-30 10:00:00", false, false, false},
        {u"2024-01-31 25:00:00", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Text));
        EXPECT_EQ(IsValidDate(c.Text), c.Date);
        EXPECT_EQ(IsValidTime(c.Text), c.Time);
        EXPECT_EQ(IsValidTimestamp(c.Text), c.Timestamp);
    }
}

TEST(DateTimeLiterals, ParsedValues) {
    EXPECT_DOUBLE_EQ(ParseDate(u"1899-12-30"), 0.0);
    EXPECT_DOUBLE_EQ(ParseDate(u"'2000-01-01'"), 36526.0);
    EXPECT_DOUBLE_EQ(ParseDate(u"0001-01-01"), -693593.0);
    EXPECT_DOUBLE_EQ(ParseTime(u"06:00:00"), 0.25);
    EXPECT_DOUBLE_EQ(ParseTime(u"12:00:00.500"), (43200000.0 + 500.0) / 86400000.0);
    // The day is -36522 and noon moves it away from zero, -36522 - 0.5; plain addition would give
    // -36521.5.
    EXPECT_DOUBLE_EQ(ParseTimestamp(u"1800-01-01 12:00:00"), -36522.5);
    EXPECT_DOUBLE_EQ(ParseTimestamp(u"1899-12-30 06:00:00"), 0.25);
    EXPECT_DOUBLE_EQ(ParseTimestamp(u"2000-01-01 18:00:00.000"), 36526.75);
    // Parsing does not check the format first, so month 13 reaches the encoder and the message is
    // the encoder's own.
    EXPECT_EQ(testing::MessageOf([] { ParseDate(u"2024-13-01"); }), u"Invalid argument to date encode");
    EXPECT_EQ(testing::MessageOf([] { ParseTime(u"25:00:00"); }), u"Invalid argument to time encode");
}

TEST(DateTimeLiterals, ConvertChecksFirst) {
    EXPECT_DOUBLE_EQ(ConvertDate(os::Variant(u"2000-01-01")), 36526.0);
    EXPECT_DOUBLE_EQ(ConvertTime(os::Variant(u"18:00:00")), 0.75);
    EXPECT_DOUBLE_EQ(ConvertTimestamp(os::Variant(u"1899-12-30 06:00:00")), 0.25);
    // This text has the right ten characters, but the first four, 31.0, are not all digits.
    EXPECT_EQ(testing::MessageOf([] { ConvertDate(os::Variant(u"31.01.2024")); }),
              u"Invalid date format 31.01.2024");
    EXPECT_EQ(testing::MessageOf([] { ConvertTime(os::Variant(u"7 pm")); }), u"Invalid time format 7 pm");
    EXPECT_EQ(testing::MessageOf([] { ConvertTimestamp(os::Variant(u"2024-01-31")); }),
              u"Invalid date/time format 2024-01-31");
}

}  // namespace
}  // namespace kr
