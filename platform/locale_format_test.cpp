/*
 * Pins down the settings that FormatSettingsForLocale builds from ICU data and the pattern
 * translation done by DateTimePatternFromIcu. Tables of expected values cover the raw settings.
 * Further tests push numbers, money and dates through the formatter and parse them back, so a
 * setting that looks plausible but does not work in use also fails. The default locale is shared
 * by the whole process, so tests that reach it run in a fixture that puts it back afterwards. The
 * pattern tests need no such state and stand apart from the fixture.
 */
#include "platform/locale_format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/date_time.h"
#include "platform/text.h"

namespace kr::os {
namespace {

// Comparing in UTF-8 gives readable failure messages. It also compares contents: the expected
// values are char16_t pointers, and EXPECT_EQ on two pointers would compare addresses.
std::string U8(std::u16string_view text) { return Utf16ToUtf8(text); }

class LocaleFormatTest : public ::testing::Test {
  protected:
    // 1033 is the value the process starts with. Without this reset, a test that changes the
    // default would alter what designators and unknown LCIDs give in later tests.
    void TearDown() override { SetDefaultLocale(1033); }
};

// Rows are filled by position, so a field added or moved here must be added or moved in each row
// of the table as well.
struct LocaleCase {
    LCID lcid;
    char16_t decimal;
    char16_t thousand;
    char16_t date_separator;
    char16_t time_separator;
    char16_t list_separator;
    const char16_t* short_date;
    const char16_t* long_date;
    const char16_t* short_time;
    const char16_t* long_time;
    const char16_t* currency;
    // Numbered placement of the symbol: 0 writes "$1", 3 writes "1 €" with a blank between.
    uint8_t currency_format;
    // Numbered form for negative amounts: 1 writes "-$1", 8 writes "-1 €".
    uint8_t neg_curr_format;
    uint8_t currency_decimals;
    const char16_t* am;
    const char16_t* january;
    const char16_t* short_january;
    const char16_t* sunday;
    const char16_t* short_sunday;
};

// The time marker is expected even for locales whose patterns use the 24-hour clock and never
// print it. In the Japanese row the ideographs stand unquoted in the long date, because the
// formatter has no field letters among them, and the yen has no decimals.
const LocaleCase kLocales[] = {
    {1033, u'.', u',', u'/', u':', u',', u"m/d/yyyy", u"dddd, mmmm d, yyyy", u"h:nn ampm", u"h:nn:ss ampm",
     u"$", 0, 1, 2, u"AM", u"January", u"Jan", u"Sunday", u"Sun"},
    {1031, u',', u'.', u'.', u':', u';', u"dd.mm.yyyy", u"dddd, d. mmmm yyyy", u"hh:nn", u"hh:nn:ss",
     u"\u20AC", 3, 8, 2, u"AM", u"Januar", u"Jan", u"Sonntag", u"So"},
    {1036, u',', u'\u202F', u'/', u':', u';', u"dd/mm/yyyy", u"dddd d mmmm yyyy", u"hh:nn", u"hh:nn:ss",
     u"\u20AC", 3, 8, 2, u"AM", u"janvier", u"janv.", u"dimanche", u"dim."},
    {1041, u'.', u',', u'/', u':', u',', u"yyyy/mm/dd", u"yyyy\u5E74m\u6708d\u65E5dddd", u"h:nn", u"h:nn:ss",
     u"\uFFE5", 0, 1, 0, u"\u5348\u524D", u"1\u6708", u"1\u6708", u"\u65E5\u66DC\u65E5", u"\u65E5"},
};

TEST_F(LocaleFormatTest, LocaleTablesCarryTheLocalesConventions) {
    for (const LocaleCase& c : kLocales) {
        SCOPED_TRACE(c.lcid);
        const FormatSettings s = FormatSettingsForLocale(c.lcid);
        EXPECT_EQ(s.DecimalSeparator, c.decimal);
        EXPECT_EQ(s.ThousandSeparator, c.thousand);
        EXPECT_EQ(s.DateSeparator, c.date_separator);
        EXPECT_EQ(s.TimeSeparator, c.time_separator);
        EXPECT_EQ(s.ListSeparator, c.list_separator);
        EXPECT_EQ(U8(s.ShortDateFormat), U8(c.short_date));
        EXPECT_EQ(U8(s.LongDateFormat), U8(c.long_date));
        EXPECT_EQ(U8(s.ShortTimeFormat), U8(c.short_time));
        EXPECT_EQ(U8(s.LongTimeFormat), U8(c.long_time));
        EXPECT_EQ(U8(s.CurrencyString), U8(c.currency));
        EXPECT_EQ(s.CurrencyFormat, c.currency_format);
        EXPECT_EQ(s.NegCurrFormat, c.neg_curr_format);
        EXPECT_EQ(s.CurrencyDecimals, c.currency_decimals);
        EXPECT_EQ(U8(s.TimeAMString), U8(c.am));
        EXPECT_EQ(U8(s.LongMonthNames[0]), U8(c.january));
        EXPECT_EQ(U8(s.ShortMonthNames[0]), U8(c.short_january));
        EXPECT_EQ(U8(s.LongDayNames[0]), U8(c.sunday));
        EXPECT_EQ(U8(s.ShortDayNames[0]), U8(c.short_sunday));
        // The same for each row: the window is not taken from the locale.
        EXPECT_EQ(s.TwoDigitYearCenturyWindow, 50);
    }
}

// Month arrays start at January and day arrays at Sunday, so index 1 is Monday and 6 is Saturday.
// An array filled from Monday would be off by one here.
TEST_F(LocaleFormatTest, NamesFollowTheCalendarOrder) {
    const FormatSettings s = FormatSettingsForLocale(1031);
    EXPECT_EQ(U8(s.LongMonthNames[11]), "Dezember");
    EXPECT_EQ(U8(s.ShortMonthNames[2]), U8(u"M\u00E4r"));
    EXPECT_EQ(U8(s.LongDayNames[1]), "Montag");
    EXPECT_EQ(U8(s.LongDayNames[6]), "Samstag");
    EXPECT_EQ(U8(FormatSettingsForLocale(1033).TimePMString), "PM");
}

TEST_F(LocaleFormatTest, InvariantLocaleGivesTheInvariantTable) {
    const FormatSettings s = FormatSettingsForLocale(LOCALE_INVARIANT);
    const FormatSettings& invariant = FormatSettings::Invariant();
    EXPECT_EQ(s.DecimalSeparator, invariant.DecimalSeparator);
    EXPECT_EQ(s.ThousandSeparator, invariant.ThousandSeparator);
    EXPECT_EQ(U8(s.ShortDateFormat), U8(invariant.ShortDateFormat));
    EXPECT_EQ(U8(s.LongTimeFormat), U8(invariant.LongTimeFormat));
    EXPECT_EQ(U8(s.LongMonthNames[0]), "January");
}

TEST_F(LocaleFormatTest, DesignatorsNeutralAndUnknownLcidsResolve) {
    // German differs from the initial 1033 in both settings checked below, so a designator that
    // ignored the current default would show up.
    SetDefaultLocale(1031);
    // The first three are designators. 0x0007 is neutral German: sub-language 0 becomes 1, giving
    // 0x0407, which is 1031. 0x7C7C splits into primary language 0x7C and sub-language 31, which
    // is no locale, so it falls back to the default.
    for (const LCID lcid :
         {LOCALE_NEUTRAL, LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LCID{0x0007}, LCID{0x7C7C}}) {
        SCOPED_TRACE(lcid);
        const FormatSettings s = FormatSettingsForLocale(lcid);
        EXPECT_EQ(s.DecimalSeparator, u',');
        EXPECT_EQ(U8(s.ShortDateFormat), "dd.mm.yyyy");
    }
    // A sort variant has the formats of its language.
    EXPECT_EQ(U8(FormatSettingsForLocale(0x10407).LongMonthNames[0]), "Januar");
}

TEST_F(LocaleFormatTest, FormattingWithLocaleSettings) {
    // One-digit day, month, minute and second show which fields are padded, and hour 13 tells the
    // 12-hour from the 24-hour clock.
    const DateTime when = ComposeDateTime(EncodeDate(2024, 1, 5), EncodeTime(13, 7, 9, 0));
    struct Case {
        LCID lcid;
        const char16_t* number;
        const char16_t* date_time;
        const char16_t* long_date;
        const char16_t* money;
        const char16_t* negative_money;
    };
    // The Spanish row covers literal words inside a long date: "de" must come out as text,
    // although d is a field letter.
    const Case cases[] = {
        {1033, u"1,234,567.89", u"1/5/2024 1:07:09 PM", u"Friday, January 5, 2024", u"$1,234.50",
         u"-$1,234.50"},
        {1031, u"1.234.567,89", u"05.01.2024 13:07:09", u"Freitag, 5. Januar 2024", u"1.234,50 \u20AC",
         u"-1.234,50 \u20AC"},
        {1036, u"1\u202F234\u202F567,89", u"05/01/2024 13:07:09", u"vendredi 5 janvier 2024",
         u"1\u202F234,50 \u20AC", u"-1\u202F234,50 \u20AC"},
        {1041, u"1,234,567.89", u"2024/01/05 13:07:09", u"2024\u5E741\u67085\u65E5\u91D1\u66DC\u65E5",
         u"\uFFE51,235", u"-\uFFE51,235"},
        {3082, u"1.234.567,89", u"5/1/2024 13:07:09", u"viernes, 5 de enero de 2024", u"1.234,50 \u20AC",
         u"-1.234,50 \u20AC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcid);
        const FormatSettings s = FormatSettingsForLocale(c.lcid);
        EXPECT_EQ(U8(FormatFloat(u"#,##0.00", 1234567.891, s)), U8(c.number));
        EXPECT_EQ(U8(FormatDateTime(u"c", when, s)), U8(c.date_time));
        EXPECT_EQ(U8(FormatDateTime(u"dddddd", when, s)), U8(c.long_date));
        // The scaled value carries four implied decimals, so 12345000 is 1234.50. With no decimals
        // for the yen, the half rounds up to 1,235.
        EXPECT_EQ(U8(Format(s, u"%m", {Currency::FromScaled(12345000)})), U8(c.money));
        EXPECT_EQ(U8(Format(s, u"%m", {Currency::FromScaled(-12345000)})), U8(c.negative_money));
    }
}

// What one locale writes it reads back: dates in its order with its separators and day-half markers,
// numbers with its decimal separator.
TEST_F(LocaleFormatTest, LocaleTextReadsBack) {
    // Day 28 cannot be read as a month, so a swapped order fails instead of giving another date.
    // Hour 21 comes back only if the PM marker is understood where the locale writes one.
    const DateTime when = ComposeDateTime(EncodeDate(2031, 11, 28), EncodeTime(21, 45, 3, 0));
    for (const LCID lcid : {1033u, 1031u, 1036u, 1041u, 2057u, 1049u, 1025u, 1054u, 1043u}) {
        SCOPED_TRACE(lcid);
        const FormatSettings s = FormatSettingsForLocale(lcid);
        const std::u16string text = DateTimeToStr(when, s);
        DateTime back = 0;
        ASSERT_TRUE(TryStrToDateTime(text, back, s)) << U8(text);
        // A day counts as 1, so the tolerance is under a millisecond, while a lost second (about
        // 1.2e-5) still fails.
        EXPECT_NEAR(back, when, 1e-8) << U8(text);
        double number = 0;
        ASSERT_TRUE(TryStrToFloat(FloatToStr(-1234.5625, s), number, s));
        // Exact comparison is right here: .5625 is 9/16, which a double holds without rounding.
        EXPECT_EQ(number, -1234.5625);
    }
}

TEST_F(LocaleFormatTest, LocalCalendarsAndDigitsAreNotUsed) {
    // In the Thai Buddhist calendar this year is 2567 and in the Islamic one 1445, so a local
    // calendar would be plain to see.
    const DateTime when = EncodeDate(2024, 3, 9);
    // Arabic (Saudi Arabia) and Thai default to other calendars and, for Arabic, other digits.
    EXPECT_EQ(U8(FormatDateTime(u"yyyy", when, FormatSettingsForLocale(1025))), "2024");
    EXPECT_EQ(U8(FormatDateTime(u"ddddd", when, FormatSettingsForLocale(1054))), "9/3/2024");
    const FormatSettings arabic = FormatSettingsForLocale(1025);
    EXPECT_EQ(arabic.DecimalSeparator, u'.');
    // Direction marks are invisible, so they are looked for by code: left-to-right, right-to-left
    // and Arabic letter mark.
    for (const std::u16string* pattern :
         {&arabic.ShortDateFormat, &arabic.LongDateFormat, &arabic.LongTimeFormat})
        for (const char16_t c : *pattern)
            EXPECT_FALSE(c == 0x200E || c == 0x200F || c == 0x061C) << U8(*pattern);
}

TEST(DateTimePatternFromIcu, ConvertsFieldsAndQuotesLiterals) {
    struct Case {
        const char16_t* icu;
        char16_t date_separator;
        char16_t time_separator;
        const char16_t* expected;
    };
    // Minutes turn from m into n, since m means month in the target. A ":" that is not the given
    // separator is quoted, or it would print as that separator. In "dEEEE" an empty pair of quotes
    // keeps d and dddd apart, because ddddd is the short date. A double quote is wrapped in single
    // quotes, and an unclosed literal runs to the end of the pattern.
    const Case cases[] = {
        {u"M/d/yy", u'/', u':', u"m/d/yyyy"},
        {u"dd/MM/y", u'.', u':', u"dd\"/\"mm\"/\"yyyy"},  // "/" would read as the other separator
        {u"h:mm:ss\u202Fa zzzz", u'/', u':', u"h:nn:ss ampm"},
        {u"HH:mm", u'/', u'.', u"hh\":\"nn"},
        {u"H.mm", u'/', u'.', u"h.nn"},
        {u"d MMMM G y", u'/', u':', u"d mmmm yyyy"},
        {u"G y MMM", u'/', u':', u"yyyy mmm"},
        {u"EEEE, d 'de' MMMM 'de' y", u'/', u':', u"dddd, d \"de\" mmmm \"de\" yyyy"},
        {u"h 'o''clock' a", u'/', u':', u"h \"o\"\"'\"\"clock\" ampm"},
        {u"d MMM y\u202F'\u0433'.", u'/', u':', u"d mmm yyyy \u0433."},
        {u"d\u200F/M\u200F/y", u'/', u':', u"d/m/yyyy"},
        {u"dEEEE", u'/', u':', u"d\"\"dddd"},
        {u"y\u5E74M\u6708d\u65E5EEEE", u'/', u':', u"yyyy\u5E74m\u6708d\u65E5dddd"},
        {u"ah:mm", u'/', u':', u"ampmh:nn"},
        {u"QQQ w 'week' \"x\"", u'/', u':', u"\"week\" '\"''\"'"},  // x: a time zone
        {u"mm:ss.SSS", u'/', u':', u"nn:ss.zzz"},
        {u"d 'unclosed", u'/', u':', u"d \"unclosed\""},
        {u"", u'/', u':', u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U8(DateTimePatternFromIcu(c.icu, c.date_separator, c.time_separator)), U8(c.expected))
            << U8(c.icu);
    }
}

TEST(DateTimePatternFromIcu, ConvertedPatternsFormatTheirLiterals) {
    FormatSettings s;
    // Differs from the "/" in the pattern on purpose: left unquoted, the slash would print as "."
    // and give 05.01.2024.
    s.DateSeparator = u'.';
    const DateTime when = ComposeDateTime(EncodeDate(2024, 1, 5), EncodeTime(14, 3, 0, 0));
    EXPECT_EQ(
        U8(FormatDateTime(DateTimePatternFromIcu(u"dd/MM/y", s.DateSeparator, s.TimeSeparator), when, s)),
        "05/01/2024");
    EXPECT_EQ(U8(FormatDateTime(DateTimePatternFromIcu(u"h 'o''clock' a", u'/', u':'), when, s)),
              "2 o'clock PM");
    // Without the empty quotes between the fields this would print the whole short date instead of
    // the day number and name.
    EXPECT_EQ(U8(FormatDateTime(DateTimePatternFromIcu(u"dEEEE", u'/', u':'), when, s)), "5Friday");
}

}  // namespace
}  // namespace kr::os
