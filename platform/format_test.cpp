/*
 * Pins down the exact text that the formatting routines produce and the parsing routines accept,
 * mostly through tables of inputs and expected results walked by a loop. Non-fatal checks inside a
 * trace scope let a table run to its end and name the row that failed. A small custom variant
 * kind, served by one shared handler object, supplies the format tables with decimals that are
 * neither integers nor doubles. Rows without explicit settings depend on the defaults: a point for
 * decimals, a comma for thousands and ISO-like dates. Separate settings objects and the installed
 * locales then vary those choices, and one test feeds written dates and times back into the
 * parsers.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/exceptions.h"
#include "platform/locale_format.h"
#include "platform/locale_id.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr::os {
namespace {

// Both sides of a comparison go through this, so that gtest prints a mismatch as readable text
// instead of a list of UTF-16 code units.
std::string U8(std::u16string_view text) { return Utf16ToUtf8(text); }

// Runs `action` and expects an EConvertError with exactly `message`.
template <typename Action>
void ExpectConvertError(Action action, std::u16string_view message) {
    // Only EConvertError and types derived from it are caught. Another exception leaves the helper
    // and ends the calling test at that point, so its remaining cases do not run.
    try {
        action();
        // Reached only when the action returned normally. ADD_FAILURE neither throws nor returns
        // from the test, so the caller goes on with its next case.
        ADD_FAILURE() << "no error; expected: " << U8(message);
    } catch (const EConvertError& e) {
        EXPECT_EQ(U8(e.Message()), U8(message));
    }
}

// Swaps the roles of point and comma against the defaults, so code that ignores the settings it
// was given produces visibly different text. With the two currency codes set here, 3.5 is expected
// as "3,50 EUR" and -3.5 as "-3,50 EUR".
FormatSettings EuropeanSettings() {
    FormatSettings settings;
    settings.DecimalSeparator = u',';
    settings.ThousandSeparator = u'.';
    // A slash in a date pattern stands for this separator and is not copied as it is: "d/m/yy"
    // gives "5-3-24" under the default settings. The pattern and the separator therefore have to
    // be set together for texts such as "31/01/2024".
    settings.DateSeparator = u'/';
    settings.ShortDateFormat = u"dd/mm/yyyy";
    settings.CurrencyString = u"EUR";
    settings.CurrencyFormat = 3;
    settings.NegCurrFormat = 8;
    return settings;
}

// The arguments sit in a vector because rows differ in how many they pass, from none to six.
// ExpectFormats hands them on as a span.
struct FormatCase {
    const char16_t* format;
    std::vector<FormatArg> args;
    const char16_t* expected;
};

// A custom variant kind of the test's own: a decimal number held as thousandths, which compares exactly
// with integers and currency, as a decimal kind does.
class ThousandthsType final : public CustomVariantType {
  public:
    // Has to stay constexpr, since the constinit handler object below must be initialised at
    // compile time.
    constexpr ThousandthsType() noexcept : CustomVariantType(static_cast<TVarType>(varFirstCustom + 2)) {}

    // The single place that knows the payload's real type. Every payload has to point to an
    // int64_t, and null is not checked for. A stored 1005 means 1.005.
    static int64_t Of(const void* payload) { return *static_cast<const int64_t*>(payload); }

    std::u16string_view Name() const noexcept override { return u"Thousandths"; }
    // Makes a new allocation per copy, so that each payload can be destroyed independently of the
    // others.
    void* Copy(const void* payload) const override { return new int64_t(Of(payload)); }
    // The cast back to int64_t matters: the payload was made by new int64_t, and deleting through
    // a void pointer is undefined.
    void Destroy(void* payload) const noexcept override { delete static_cast<int64_t*>(payload); }
    std::u16string ToText(const void* payload, const FormatSettings& settings) const override {
        // Currency counts ten-thousandths, so one factor of ten converts the payload exactly: 1500
        // becomes 15000, which is written as "1.5". No double is involved.
        return CurrToStr(Currency{Of(payload) * 10}, settings);
    }
    // The cast comes before the division, otherwise the fraction would be cut off. Payloads beyond
    // 2^53 can lose their last digits here, which is why the exact conversions do not go through
    // this method.
    double ToDouble(const void* payload) const override { return static_cast<double>(Of(payload)) / 1000; }
    // Rounds and returns true for all payloads, fractions included. The refusal of "%d" for 1.5
    // that BadFormatsAndArgumentsRaise expects can therefore not come from this return value; it
    // has to be decided by whoever calls the handler.
    bool ToInteger(const void* payload, VarWholeNumber& value) const override {  // half to even, exactly
        const int64_t v = Of(payload);
        // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not
        // fit a signed 64-bit value.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        uint64_t whole = magnitude / 1000;
        const uint64_t rest = magnitude % 1000;
        // Worked on the magnitude, so both signs round alike: 1500 has whole 1 and rest 500, and
        // the odd 1 goes up to 2; 2500 stays at 2; 2501 goes up to 3.
        if (rest > 500 || (rest == 500 && whole % 2 == 1)) ++whole;
        // The sign travels beside the magnitude, so -5000 yields 5 with the negative flag set.
        value = {whole, v < 0};
        return true;
    }
    bool ToCurrency(const void* payload, Currency& value) const override {
        // The builtin returns true on overflow, hence the negation: false tells the caller that
        // the value is beyond the currency range. The wrapped product has been stored by then, so
        // the value may be used only after a true result.
        return !__builtin_mul_overflow(Of(payload), int64_t{10}, &value.Scaled);
    }
    // Tests the raw payload, not a rounded number, so even 0.001 counts as true.
    bool ToBoolean(const void* payload) const override { return Of(payload) != 0; }
    void* FromVariant(const Variant& source, const FormatSettings& settings) const override {
        // Goes through a double and rounds to the nearest thousandth, with halves away from zero:
        // 0.0625 becomes 62.5 and is stored as 63. The new payload belongs to the caller, as with
        // Copy.
        return new int64_t(std::llround(source.AsDouble(settings) * 1000));
    }
    int Compare(const void* payload, const Variant& other) const override {
        // Both sides are brought to ten-thousandths and compared as integers: a payload of 2000
        // becomes 20000 and equals the integer 2, which becomes 2 * 10000. The 128-bit type is
        // needed because neither factor could be applied to a full 64-bit value without overflow.
        const __int128 own = static_cast<__int128>(Of(payload)) * 10;  // in ten-thousandths
        __int128 theirs;
        // The unsigned 64-bit kind is tested ahead of the general ordinal branch because its upper
        // half does not fit the signed read used there. Kinds that match none of the three
        // branches are compared as doubles, which is no longer exact.
        if (other.Type() == varCurrency)
            theirs = other.AsCurrency().Scaled;
        else if (other.Type() == varUInt64)
            theirs = static_cast<__int128>(other.AsUInt64()) * 10000;
        else if (other.IsOrdinal())
            theirs = static_cast<__int128>(other.AsInt64()) * 10000;
        else
            return ToDouble(payload) < other.AsDouble() ? -1 : ToDouble(payload) > other.AsDouble() ? 1 : 0;
        return own < theirs ? -1 : own > theirs ? 1 : 0;
    }
    // The kind offers no operation on a single operand. Throwing makes an attempt visible instead
    // of leaving the operand silently unchanged.
    void UnaryOp(Variant&, TVarOp) const override { throw EVariantError(u"Invalid variant operation"); }
};

// One handler serves all values of the kind. It has static storage and is initialised at compile
// time, so it exists before any dynamic initialisation runs.
constinit const ThousandthsType kThousandths;

// Registers on each call, so that no test depends on another having run first. A single test calls
// this several times, so registering the same handler repeatedly has to be accepted.
Variant Thousandths(int64_t value) {
    RegisterCustomVariantType(kThousandths);
    // The payload must come from new int64_t, because Destroy deletes it as one.
    return Variant::FromCustom(kThousandths, new int64_t(value));
}

// Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The trace shows
// the format, but not the arguments, of the row that failed.
void ExpectFormats(const std::vector<FormatCase>& cases) {
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(U8(c.format));
        EXPECT_EQ(U8(Format(DefaultFormatSettings(), c.format, std::span<const FormatArg>(c.args))),
                  U8(c.expected));
    }
}

// Precision and width act in that order: "%6.3d" turns 5 into "005" and then pads to six places,
// and the sign does not count as a digit, so "%.4d" gives "-0042". An index moves the running
// argument number as well: "%2:s%s" takes argument 2 and continues with 3. For "%e" the precision
// counts all significant digits, so "%.3e" shows two after the point.
TEST(FormatTest, TableOfFormatsAndResults) {
    // Typed as 64 bits on purpose. The argument's own width decides how a negative number looks
    // unsigned: the int literal -1 gives eight F digits under "%x", this one gives sixteen.
    static const int64_t kMinusOne64 = -1;
    const std::u16string owned = u"owned text";
    const Variant variant_int(42);
    const Variant variant_double(1.5);
    const Variant variant_bool(true);
    const Variant variant_text(u"v");
    // The byte E9 is expected back as U+00E9, so its row covers the conversion from the
    // single-byte text as well as the variant kind.
    const Variant variant_ansi = Variant::FromAnsiString("caf\xE9");
    const Variant custom_whole = Thousandths(42000);
    // Means -5. Under "%x" it is expected as a 64-bit two's complement number, FFFFFFFFFFFFFFFB,
    // while "%.4d" keeps the sign and pads the digits to "-0005".
    const Variant custom_negative = Thousandths(-5000);
    // As currency this is 10050 ten-thousandths, a true tie at two decimals, and so "%.2f" gives
    // "1.01". The plain double row for the same decimal expects "1.00"; the pair shows whether the
    // exact path was taken.
    const Variant custom_tie = Thousandths(1005);  // 1.005 exactly, which no double holds
    const Variant custom_fraction = Thousandths(1500);
    const Variant custom_large = Thousandths(1234567500);
    // Ten times this payload overflows, so ToCurrency returns false.
    const Variant custom_huge = Thousandths(INT64_MAX);  // beyond currency: the double serves
    // Means 4 and serves as the '*' width, which shows that a custom whole number is accepted
    // there too: three blanks and then the 7.
    const Variant custom_width = Thousandths(4000);
    const std::vector<FormatCase> cases = {
        // integers
        {u"%d", {42}, u"42"},
        {u"%d", {-42}, u"-42"},
        {u"%D", {7}, u"7"},
        {u"%5d|", {42}, u"   42|"},
        {u"%-5d|", {42}, u"42   |"},
        {u"%.4d", {-42}, u"-0042"},
        {u"%6.3d", {5}, u"   005"},
        {u"%d", {int64_t{-9223372036854775807} - 1}, u"-9223372036854775808"},
        {u"%d", {uint64_t{18446744073709551615u}}, u"18446744073709551615"},
        {u"%u", {-1}, u"4294967295"},
        {u"%u", {kMinusOne64}, u"18446744073709551615"},
        {u"%x", {255}, u"FF"},
        {u"%x", {-1}, u"FFFFFFFF"},
        {u"%x", {kMinusOne64}, u"FFFFFFFFFFFFFFFF"},
        {u"%.8x", {0x407}, u"00000407"},
        {u"%8.8x", {0xABC}, u"00000ABC"},
        {u"%0:2.2d:%1:2.2d", {5, 7}, u"05:07"},
        {u"%0:2.2d:%1:2.2d", {-1, 30}, u"-01:30"},
        {u"_%0:2.2d%1:s", {12, u".log"}, u"_12.log"},
        {u"[$%5:x/%5:d]", {0, 0, 0, 0, 0, 15461}, u"[$3C65/15461]"},
        // index specifiers reset the running argument number
        {u"%1:s %s %0:s", {u"a", u"b", u"c"}, u"b c a"},
        {u"%2:s%s", {u"a", u"b", u"c", u"d"}, u"cd"},
        // '*' takes width, precision and index from the arguments
        {u"%*d", {5, 42}, u"   42"},
        {u"%-*d|", {4, 7}, u"7   |"},
        {u"%*d|", {-4, 7}, u"7   |"},
        {u"%.*f", {3, 3.14159}, u"3.142"},
        {u"%*.*f", {8, 2, 3.14159}, u"    3.14"},
        {u"%*:s", {1, u"x", u"y"}, u"x"},
        // texts
        {u"%s", {u"abc"}, u"abc"},
        {u"%5s|", {u"abc"}, u"  abc|"},
        {u"%-5s|", {u"abc"}, u"abc  |"},
        {u"%.2s", {u"abc"}, u"ab"},
        {u"%s", {owned}, u"owned text"},
        {u"%s%s", {u'x', std::u16string_view(u"yz")}, u"xyz"},
        {u"%.1s|", {u"\U0001F600x"}, u"|"},  // never half a surrogate pair
        {u"%s", {static_cast<const char16_t*>(nullptr)}, u""},
        {u"100%% %s", {u"done"}, u"100% done"},
        {u"no specifiers", {}, u"no specifiers"},
        // floating point
        {u"%5.4f", {4.5015}, u"4.5015"},
        {u"%5.4f", {3.0}, u"3.0000"},
        {u"%f", {1.0}, u"1.00"},
        {u"%.2f", {0.125}, u"0.13"},  // exact ties round away from zero
        {u"%.0f", {2.5}, u"3"},
        {u"%.0f", {-2.5}, u"-3"},
        {u"%.2f", {1.005}, u"1.00"},  // 1.005 is slightly below in binary
        {u"%.2f", {-0.001}, u"0.00"},
        {u"%.2f", {Currency{12355}}, u"1.24"},
        {u"%.1f", {7}, u"7.0"},
        {u"%f", {1e20}, u"1E20"},
        {u"%e", {1.0}, u"1.00000000000000E+000"},
        {u"%e", {-12345.678}, u"-1.23456780000000E+004"},
        {u"%.3e", {0.000123456}, u"1.23E-004"},
        {u"%e", {0.0}, u"0.00000000000000E+000"},
        {u"%g", {0.1}, u"0.1"},
        {u"%g", {100.0}, u"100"},
        {u"%g", {1e20}, u"1E20"},
        {u"%g", {1e-5}, u"1E-5"},
        {u"%g", {0.0001}, u"0.0001"},
        {u"%g", {123456789012345678.0}, u"1.23456789012346E17"},
        {u"%.3g", {3.14159}, u"3.14"},
        {u"%n", {1234567.891}, u"1,234,567.89"},
        {u"%.0n", {1234567.0}, u"1,234,567"},
        {u"%.0n", {int64_t{1234567}}, u"1,234,567"},
        {u"%.0n", {-1234}, u"-1,234"},
        {u"%.2n", {0.5}, u"0.50"},
        {u"%.0n", {123}, u"123"},
        {u"%m", {1234.5}, u"\u00A41,234.50"},
        {u"%m", {-1234.5}, u"(\u00A41,234.50)"},
        {u"%.1m", {Currency{12345}}, u"\u00A41.2"},
        {u"%10.1f|", {-2.25}, u"      -2.3|"},
        {u"%g", {std::numeric_limits<double>::quiet_NaN()}, u"NAN"},
        {u"%f", {-std::numeric_limits<double>::infinity()}, u"-INF"},
        // pointers
        {u"%p", {reinterpret_cast<const void*>(0x1234)}, u"0000000000001234"},
        {u"%p", {nullptr}, u"0000000000000000"},
        // variants act as their kind; any scalar variant is text for %s
        {u"%d", {variant_int}, u"42"},
        {u"%s", {variant_int}, u"42"},
        {u"%.1f", {variant_double}, u"1.5"},
        {u"%s", {variant_bool}, u"True"},
        {u"%s", {variant_text}, u"v"},
        {u"%s", {variant_ansi}, u"caf\u00E9"},
        // custom kinds are numbers through their handler: whole values for d, u and x, exact decimals
        // (currency) or doubles for the floating-point types
        {u"%d", {custom_whole}, u"42"},
        {u"%.4d", {custom_negative}, u"-0005"},
        {u"%u", {custom_whole}, u"42"},
        {u"%x", {custom_whole}, u"2A"},
        {u"%x", {custom_negative}, u"FFFFFFFFFFFFFFFB"},
        {u"%*d|", {custom_width, 7}, u"   7|"},
        {u"%.2f", {custom_tie}, u"1.01"},
        {u"%f", {custom_whole}, u"42.00"},
        {u"%e", {custom_fraction}, u"1.50000000000000E+000"},
        {u"%g", {custom_fraction}, u"1.5"},
        {u"%g", {custom_huge}, u"9.22337203685478E15"},
        {u"%n", {custom_large}, u"1,234,567.50"},
        {u"%m", {custom_negative}, u"(\u00A45.00)"},
        {u"%s", {custom_fraction}, u"1.5"},
    };
    ExpectFormats(cases);
}

// Only explicit indexes are used, so argument 2 can be passed and never printed, and argument 5
// can appear twice, as hexadecimal 3C65 and as decimal 15461. The nine digits of argument 3 get
// three blanks of padding from width 12, and the four digits of argument 4 get four from width 8.
TEST(FormatTest, DefaultLogLinePattern) {
    const std::u16string line = Format(u"%0:s%1:s %3:12d %4:8d [$%5:x/%5:d] %6:s %7:s %8:s",
                                       {u"2024-01-02 03:04:05.006", u"-01:00", u"unused", 123456789u, 1234u,
                                        15461, u"WARN ", u"default", u"x"});
    EXPECT_EQ(U8(line), "2024-01-02 03:04:05.006-01:00    123456789     1234 [$3C65/15461] WARN  default x");
}

// Separates two failures with different messages: an argument that does not exist, and a format
// that is malformed or does not fit its argument. A '*' consumes an argument itself, so "%*d" with
// an empty list is reported as missing. An integer is refused for "%s" here, although an integer
// held in a variant is accepted as text.
TEST(FormatTest, BadFormatsAndArgumentsRaise) {
    const Variant custom_fraction = Thousandths(1500);
    struct ErrorCase {
        const char16_t* format;
        std::vector<FormatArg> args;
        bool missing;  // "No argument" rather than "invalid"
    };
    const std::vector<ErrorCase> cases = {
        {u"%d", {u"abc"}, false},
        {u"%s", {42}, false},
        {u"%f", {u"x"}, false},
        {u"%d", {1.5}, false},
        {u"%d", {true}, false},
        {u"%s", {true}, false},
        {u"%x", {Currency{1}}, false},
        {u"%q", {1}, false},
        {u"abc%", {}, false},
        {u"%5", {1}, false},
        {u"%99999d", {1}, false},
        {u"%p", {1}, false},
        {u"%*d", {1.5, 2}, false},
        {u"%d %d", {1}, true},
        {u"%3:d", {1}, true},
        {u"%*d", {}, true},
        // a custom value with a fraction is no whole number
        {u"%d", {custom_fraction}, false},
        {u"%u", {custom_fraction}, false},
        {u"%x", {custom_fraction}, false},
        {u"%*d", {custom_fraction, 1}, false},
        {u"%p", {custom_fraction}, false},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(U8(c.format));
        // Both messages quote the complete format string, not just the specifier that failed.
        const std::u16string expected =
            c.missing ? u"No argument for format '" + std::u16string(c.format) + u"'"
                      : u"Format '" + std::u16string(c.format) + u"' invalid or incompatible with argument";
        ExpectConvertError(
            [&] { Format(DefaultFormatSettings(), c.format, std::span<const FormatArg>(c.args)); }, expected);
    }
}

// The settings passed in have to reach each kind of output: grouping, the decimal separator in
// fixed and general form, and the currency text with its placement. 2.25 is an exact tie in binary
// and therefore rounds to "2,3".
TEST(FormatTest, SettingsChangeSeparatorsAndCurrency) {
    const FormatSettings settings = EuropeanSettings();
    EXPECT_EQ(U8(Format(settings, u"%.2n|%.1f|%g", {1234.5, 2.25, 0.5})), "1.234,50|2,3|0,5");
    EXPECT_EQ(U8(Format(settings, u"%m", {-3.5})), "-3,50 EUR");
    EXPECT_EQ(U8(Format(settings, u"%m", {3.5})), "3,50 EUR");
}

// The target already holds text, which has to be kept in front of the new output.
TEST(FormatTest, FormatToAppends) {
    std::u16string out = u"> ";
    const FormatArg args[] = {7, u"x"};
    FormatTo(out, DefaultFormatSettings(), u"%d%s", args);
    EXPECT_EQ(U8(out), "> 7x");
}

// Fifteen significant digits hide binary noise, so 0.1 + 0.2 reads "0.3". The switch to an
// exponent is pinned from both sides: 999999999999999 has fifteen integer digits and stays plain
// while 1e15 needs sixteen, and 0.0001 stays plain while 1.5e-5 does not. Negative zero loses its
// sign.
TEST(FloatToStrTest, GeneralFormWithFifteenDigits) {
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {100.0, "100"},
        {12345678.9, "12345678.9"},
        {999999999999999.0, "999999999999999"},
        {123456789012345.6, "123456789012346"},
        {1e15, "1E15"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1.5e-5, "1.5E-5"},
        {1.23e100, "1.23E100"},
        {-1e-300, "-1E-300"},
        {5e-324, "4.94065645841247E-324"},
        {1.7976931348623157e308, "1.79769313486232E308"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    // U8 returns a std::string, so the comparison with the const char pointer is by content. The
    // streamed value identifies the row, as this loop has no trace.
    for (const auto& c : cases) EXPECT_EQ(U8(FloatToStr(c.value)), c.expected) << c.value;
    EXPECT_EQ(U8(FloatToStr(1.5, EuropeanSettings())), "1,5");
}

// The third argument counts significant digits, but the meaning of the fourth depends on the form.
// It is the number of decimals for fixed, number and currency, and the number of exponent digits
// for ffExponent and ffGeneral: with 4 and 2, 1234.5 becomes 1.2345 times 10^3, rounds to four
// digits and is written "1.235E+03".
TEST(FloatToStrTest, FloatFormats) {
    EXPECT_EQ(U8(FloatToStrF(1234.5678, ffFixed, 15, 2)), "1234.57");
    EXPECT_EQ(U8(FloatToStrF(1234.5678, ffNumber, 15, 2)), "1,234.57");
    EXPECT_EQ(U8(FloatToStrF(1234.5, ffExponent, 4, 2)), "1.235E+03");
    EXPECT_EQ(U8(FloatToStrF(0.0, ffExponent, 3, 0)), "0.00E+0");
    EXPECT_EQ(U8(FloatToStrF(123456.0, ffFixed, 3, 2)), "1.23E5");  // more integer digits than precision
    EXPECT_EQ(U8(FloatToStrF(-5.0, ffCurrency, 15, 2)), "(\u00A45.00)");
    EXPECT_EQ(U8(FloatToStrF(0.000012, ffGeneral, 15, 3)), "1.2E-005");
    EXPECT_EQ(U8(FloatToStrF(2.5, ffFixed, 15, 0)), "3");
}

// A Currency is a count of ten-thousandths, and trailing zeros are dropped: 125000 is "12.5". The
// two extreme values need nineteen correct digits, more than a double carries, so this text cannot
// be made by way of floating point.
TEST(FloatToStrTest, CurrencyText) {
    EXPECT_EQ(U8(CurrToStr(Currency{125000})), "12.5");
    EXPECT_EQ(U8(CurrToStr(Currency{-30000})), "-3");
    EXPECT_EQ(U8(CurrToStr(Currency{1})), "0.0001");
    EXPECT_EQ(U8(CurrToStr(Currency{INT64_MAX})), "922337203685477.5807");
    EXPECT_EQ(U8(CurrToStr(Currency{INT64_MIN})), "-922337203685477.5808");
    // 1234.5678 rounded to two decimals; the digits argument is the number of decimals.
    EXPECT_EQ(U8(CurrToStrF(Currency{12345678}, ffNumber, 2, DefaultFormatSettings())), "1,234.57");
    EXPECT_EQ(U8(CurrToStr(Currency{15000}, EuropeanSettings())), "1,5");
}

// In a pattern '0' forces a digit and '#' drops an unneeded one, so 0.5 gives ".5" under "#.##".
// Sections separated by ';' serve positive, negative and zero values, and the choice falls after
// rounding. A negative section of its own replaces the minus sign: -12.5 becomes "(12.50)". A ';'
// inside quotes does not split the pattern. "E+" writes the exponent's sign in both directions,
// "E-" only when it is negative.
TEST(FormatFloatTest, SectionPatterns) {
    const struct {
        const char16_t* pattern;
        double value;
        const char* expected;
    } cases[] = {
        {u"0.00", 1234.567, "1234.57"},
        {u"#,##0.00", 1234567.891, "1,234,567.89"},
        {u"#,##0.00", 0.5, "0.50"},
        {u"#,##0", -1234567, "-1,234,567"},
        {u"#.##", 0.5, ".5"},
        {u"0", 2.5, "3"},
        {u"0", -2.5, "-3"},
        {u"000", 7, "007"},
        {u"00.00", 1.5, "01.50"},
        {u"#", 0, ""},
        {u"0.##", 1, "1"},
        {u"0.0#", 1.25, "1.25"},
        {u"0.0#", 1.2, "1.2"},
        {u"0.00;(0.00)", -12.5, "(12.50)"},
        {u"0.00;(0.00);'zero'", 0, "zero"},
        {u"0.00;;'zero'", -0.001, "zero"},  // rounds to zero: the zero section
        {u"0.00", -0.001, "0.00"},
        {u"0.000E+00", 12345, "1.235E+04"},
        {u"0.00E-0", 0.000123, "1.23E-4"},
        {u"0.0E+0", 0, "0.0E+0"},
        {u"0.000E+00", 0.5, "5.000E-01"},
        {u"#.###E-0", 1234, "1.234E3"},
        {u"#.###E-0", 0.5, "5E-1"},
        {u"#.###E-0", 0, "0E0"},
        {u"#,##0.00;;Zero", 0, "Zero"},
        {u"#.##", 1234, "1234"},
        {u"0", 0.5, "1"},
        {u"\"$\"#,##0.00", 1234.5, "$1,234.50"},
        {u"0.00 'kg'", 3, "3.00 kg"},
        {u"'a;b' 0", 4, "a;b 4"},
        {u"", 1.5, "1.5"},
        {u"#,##0.00", 1e25, "1E25"},
        {u"0.00", std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.pattern));
        EXPECT_EQ(U8(FormatFloat(c.pattern, c.value)), c.expected);
    }
    // Comma and point in the pattern are fixed symbols for grouping and decimals; the settings
    // decide which characters are written in their place.
    EXPECT_EQ(U8(FormatFloat(u"#,##0.00", 1234.5, EuropeanSettings())), "1.234,50");
    EXPECT_EQ(U8(FormatCurr(u"0.00", Currency{-12345}, DefaultFormatSettings())), "-1.23");
}

// The letter m depends on its neighbours: after an hour it means minutes, alone it means the
// month. An am/pm marker later in the pattern already changes the hour before it to the 12-hour
// clock, so 14 prints as 2. The slashed markers follow the pattern's upper or lower case. Patterns
// "c" and the empty one give the short date with the long time.
TEST(FormatDateTimeTest, PatternLetters) {
    // Day, month, hour, minute and second all have different values, so a mix-up of two fields
    // shows in the result. The single-digit ones also tell "d" from "dd" and "z" from "zzz".
    const DateTime value = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 45);  // a Tuesday
    FormatSettings slashes;
    slashes.DateSeparator = u'/';
    const struct {
        const char16_t* pattern;
        const char* expected;
    } cases[] = {
        {u"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 14:07:09.045"},
        {u"d/m/yy", "5-3-24"},
        {u"dd mmm yyyy", "05 Mar 2024"},
        {u"dddd, mmmm d", "Tuesday, March 5"},
        {u"ddd", "Tue"},
        {u"h:mm am/pm", "2:07 pm"},
        {u"hh:nn AM/PM", "02:07 PM"},
        {u"h a/p", "2 p"},
        {u"h ampm", "2 PM"},
        {u"hh:mm", "14:07"},
        {u"mm", "03"},
        {u"'Date:' yyyy", "Date: 2024"},
        {u"\"at\" hh", "at 14"},
        {u"c", "2024-03-05 14:07:09"},
        {u"", "2024-03-05 14:07:09"},
        {u"ddddd", "2024-03-05"},
        {u"dddddd", "Tuesday, 5 March 2024"},
        {u"t", "14:07"},
        {u"tt", "14:07:09"},
        {u"z|zzz|yy|yyy", "45|045|24|2024"},
        {u"HH:NN:SS", "14:07:09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.pattern));
        EXPECT_EQ(U8(FormatDateTime(c.pattern, value)), c.expected);
    }
    EXPECT_EQ(U8(FormatDateTime(u"d/m/yy", value, slashes)), "5/3/24");
    EXPECT_EQ(U8(FormatDateTime(u"c", EncodeDate(2024, 3, 5))), "2024-03-05");  // midnight: no time
    // The hour 0 has to appear as 12 on a 12-hour clock.
    EXPECT_EQ(U8(FormatDateTime(u"h:nn am/pm", EncodeTime(0, 30, 0, 0))), "12:30 am");
    EXPECT_EQ(U8(DateTimeToStr(value, DefaultFormatSettings())), "2024-03-05 14:07:09");
    EXPECT_EQ(U8(DateToStr(value, DefaultFormatSettings())), "2024-03-05");
    EXPECT_EQ(U8(TimeToStr(value, DefaultFormatSettings())), "14:07:09");
}

// A DateTime counts days from 1899-12-30, and its fraction is the time of day regardless of sign.
// So -1.25 is the day before the base at 06:00, not 18:00 two days before it. Treating a negative
// value as a plain offset would shift the times of these older dates.
TEST(FormatDateTimeTest, LogFormatAndDaysBefore1899) {
    const char16_t* log_format = u"yyyy-mm-dd hh:nn:ss.zzz";
    EXPECT_EQ(U8(FormatDateTime(log_format, -36522.5)), "1800-01-01 12:00:00.000");
    EXPECT_EQ(U8(FormatDateTime(log_format, -1.25)), "1899-12-29 06:00:00.000");
    // The fraction is less than a ten-thousandth of a millisecond short of a full day. Rounding to
    // milliseconds therefore has to carry into the date and must not yield 24:00.
    EXPECT_EQ(U8(FormatDateTime(log_format, 0.999999999999)), "1899-12-31 00:00:00.000");  // rounds up a day
    EXPECT_EQ(U8(FormatDateTime(log_format, EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999))),
              "9999-12-31 23:59:59.999");
    // NaN has no date, and ten million days lies far past the year 9999; both have to raise an
    // error instead of producing some text.
    EXPECT_THROW(FormatDateTime(log_format, std::nan("")), EConvertError);
    EXPECT_THROW(FormatDateTime(log_format, 1e7), EConvertError);
}

// Here "c" expands to a short date format that is again "c", and "tt" to a long time format that
// is again "tt", so expansion needs a limit or it would recurse without end. Only the return is
// checked, not the text. The added half day matters, because "c" leaves out the time at midnight.
TEST(FormatDateTimeTest, SelfReferringSettingsFormatStops) {
    FormatSettings settings;
    settings.ShortDateFormat = u"c";
    settings.LongTimeFormat = u"tt";
    EXPECT_NO_THROW(FormatDateTime(u"c", EncodeDate(2024, 1, 1) + 0.5, settings));
}

// Hexadecimal text may use the full width as a bit pattern, so "$FFFFFFFF" is -1, while the
// decimal 2147483648 is out of range. A sign still applies to hexadecimal, as "-$10" shows.
// Leading blanks are accepted and trailing ones are refused.
TEST(ParseTest, Integers) {
    const struct {
        const char16_t* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {u"42", true, 42},
        {u"  42", true, 42},
        {u"-42", true, -42},
        {u"+7", true, 7},
        {u"$FF", true, 255},
        {u"0x10", true, 16},
        {u"x1f", true, 31},
        {u"$FFFFFFFF", true, -1},
        {u"-$10", true, -16},
        {u"2147483647", true, 2147483647},
        {u"-2147483648", true, INT32_MIN},
        {u"2147483648", false, 0},
        {u"$100000000", false, 0},
        {u"12 ", false, 0},
        {u"", false, 0},
        {u"-", false, 0},
        {u"abc", false, 0},
        {u"1.5", false, 0},
        {u"$", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.text));
        int32_t value = 0;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok);
        // The numbers in the refused rows are only fillers; what the output holds after a failure
        // is left open.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    int64_t big = 0;
    EXPECT_TRUE(TryStrToInt64(u"9223372036854775807", big));
    EXPECT_EQ(big, INT64_MAX);
    EXPECT_TRUE(TryStrToInt64(u"-9223372036854775808", big));
    EXPECT_EQ(big, INT64_MIN);
    EXPECT_TRUE(TryStrToInt64(u"$FFFFFFFFFFFFFFFF", big));
    EXPECT_EQ(big, -1);
    EXPECT_FALSE(TryStrToInt64(u"9223372036854775808", big));
    EXPECT_FALSE(TryStrToInt64(u"99999999999999999999", big));
    uint64_t unsigned_big = 0;
    EXPECT_TRUE(TryStrToUInt64(u"18446744073709551615", unsigned_big));
    EXPECT_EQ(unsigned_big, UINT64_MAX);
    EXPECT_FALSE(TryStrToUInt64(u"-1", unsigned_big));
    // The throwing form quotes the rejected text in its message, where the Try form only returns
    // false.
    ExpectConvertError([] { StrToInt(u"12a"); }, u"'12a' is not a valid integer value");
}

// Numbers allow blanks at both ends, unlike the integers above, but none between sign and digits.
// Too small a number is accepted as zero, while too large a one is refused.
TEST(ParseTest, FloatsCurrencyAndBooleans) {
    const FormatSettings& invariant = FormatSettings::Invariant();
    const struct {
        const char16_t* text;
        bool ok;
        double value;
    } cases[] = {
        {u"1.5", true, 1.5},
        {u" -2.25 ", true, -2.25},
        {u"1e3", true, 1000},
        {u"1.5E-3", true, 0.0015},
        {u".5", true, 0.5},
        {u"5.", true, 5},
        {u"0.1", true, 0.1},
        {u"1e-400", true, 0},
        {u"123456789012345678901234567890", true, 123456789012345678901234567890.0},
        {u"1,5", false, 0},
        {u"abc", false, 0},
        {u"", false, 0},
        {u"1e", false, 0},
        {u"1.2.3", false, 0},
        {u"1e400", false, 0},
        {u"- 1", false, 0},
        {u".", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.text));
        // Starts at a value that no row expects, so that the row expecting 0 cannot pass on an
        // output that was left untouched.
        double value = -1;
        EXPECT_EQ(TryStrToFloat(c.text, value, invariant), c.ok);
        if (c.ok) {
            // Exact equality is intended: the parser has to reach the same double as the compiler
            // does for the literal.
            EXPECT_EQ(value, c.value);
        }
    }
    double special = 0;
    EXPECT_TRUE(TryStrToFloat(u"-inf", special, invariant));
    EXPECT_EQ(special, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(TryStrToFloat(u"NAN", special, invariant));
    EXPECT_TRUE(std::isnan(special));
    EXPECT_EQ(StrToFloat(u"1,5", EuropeanSettings()), 1.5);
    ExpectConvertError([] { StrToFloat(u"x"); }, u"'x' is not a valid floating point value");

    // Rounding to ten-thousandths is decided on the decimal digits: 1.23455 is 12345.5 units and
    // goes to the even 12346, 1.23445 is 12344.5 and goes to 12344, and 1.234451 is just over the
    // half and goes up. Formatting rounds ties differently, away from zero.
    const struct {
        const char16_t* text;
        bool ok;
        int64_t scaled;
    } currencies[] = {
        {u"1.23455", true, 12346},  // ties to even
        {u"1.23445", true, 12344},
        {u"1.234451", true, 12345},
        {u"0.00005", true, 0},
        {u"1e2", true, 1000000},
        {u"-0.5", true, -5000},
        {u"922337203685477.5807", true, INT64_MAX},
        {u"-922337203685477.5808", true, INT64_MIN},
        {u"922337203685477.5808", false, 0},
        {u"1e30", false, 0},
        {u"x", false, 0},
    };
    for (const auto& c : currencies) {
        SCOPED_TRACE(U8(c.text));
        Currency value;
        EXPECT_EQ(TryStrToCurr(c.text, value, invariant), c.ok);
        if (c.ok) {
            EXPECT_EQ(value.Scaled, c.scaled);
        }
    }
    Currency currency;
    EXPECT_TRUE(TryFloatToCurr(2.5, currency));
    EXPECT_EQ(currency.Scaled, 25000);
    // Scaled by 10000 this would be 1e20, which is beyond a 64-bit integer.
    EXPECT_FALSE(TryFloatToCurr(1e16, currency));
    EXPECT_FALSE(TryFloatToCurr(std::nan(""), currency));

    // Words are matched without regard to case, and a number counts as true when it is not zero.
    // In each line the call runs before flag is read, as && evaluates from left to right.
    bool flag = false;
    EXPECT_TRUE(TryStrToBool(u"TRUE", flag) && flag);
    EXPECT_TRUE(TryStrToBool(u"false", flag) && !flag);
    EXPECT_TRUE(TryStrToBool(u"0", flag) && !flag);
    EXPECT_TRUE(TryStrToBool(u"-1.5", flag) && flag);
    ExpectConvertError([] { StrToBool(u"yes"); }, u"'yes' is not a valid boolean value");
    // Without the second argument the result is numeric text, -1 for true; with it, a word.
    EXPECT_EQ(U8(BoolToStr(true)), "-1");
    EXPECT_EQ(U8(BoolToStr(false, true)), "False");
    EXPECT_EQ(U8(IntToHex(0x1F, 4)), "001F");
    EXPECT_EQ(U8(IntToStr(INT64_MIN)), "-9223372036854775808");
}

TEST(ParseTest, DatesAndTimes) {
    const FormatSettings& iso = DefaultFormatSettings();
    DateTime value = 0;
    EXPECT_TRUE(TryStrToDateTime(u" 2024-01-31 10:00:00 ", value, iso));
    EXPECT_EQ(value, EncodeDate(2024, 1, 31) + EncodeTime(10, 0, 0, 0));
    EXPECT_TRUE(TryStrToDateTime(u"2024-01-31", value, iso));
    EXPECT_EQ(value, EncodeDate(2024, 1, 31));
    // A time alone is placed on day zero, so the result is just the fraction.
    EXPECT_TRUE(TryStrToDateTime(u"10:30", value, iso));
    EXPECT_EQ(value, EncodeTime(10, 30, 0, 0));
    EXPECT_TRUE(TryStrToDateTime(u"1800-01-01 12:00", value, iso));
    // The day is -36522 and the half day is subtracted from it. Adding it would give -36521.5,
    // which is noon on the following day.
    EXPECT_EQ(value, -36522.5);
    EXPECT_TRUE(TryStrToTime(u"1:30 PM", value, iso));
    EXPECT_EQ(value, EncodeTime(13, 30, 0, 0));
    EXPECT_TRUE(TryStrToTime(u"12:00 am", value, iso));
    EXPECT_EQ(value, 0);
    // The digits after the point are a fraction of a second, so ".5" is 500 milliseconds and not
    // 5.
    EXPECT_TRUE(TryStrToTime(u"12:15:30.5", value, iso));
    EXPECT_EQ(value, EncodeTime(12, 15, 30, 500));
    // Covers days and hours that do not exist, separators foreign to the settings, an empty text,
    // trailing characters, an hour of 13 with a PM marker, and texts that stop before a required
    // part.
    for (const char16_t* bad : {u"2024-02-30", u"2024-01-31 25:00", u"31.01.2024", u"", u"2024-01-31x",
                                u"13:00 PM", u"10:", u"2024-01"}) {
        SCOPED_TRACE(U8(bad));
        EXPECT_FALSE(TryStrToDateTime(bad, value, iso));
    }
    // The single-part readers do not accept the other part, although TryStrToDateTime takes either
    // one alone.
    EXPECT_FALSE(TryStrToDate(u"10:30", value, iso));
    EXPECT_FALSE(TryStrToTime(u"2024-01-31", value, iso));

    const FormatSettings european = EuropeanSettings();
    EXPECT_EQ(StrToDate(u"31/01/2024", european), EncodeDate(2024, 1, 31));
    EXPECT_EQ(StrToDate(u"31/01/24", european), EncodeDate(2024, 1, 31));    // within the century window
    EXPECT_EQ(StrToDate(u"2024-01-31", european), EncodeDate(2024, 1, 31));  // a leading year reads ISO
    // Differs from the European settings only in the order of day and month, so the next check
    // shows that the order is read from ShortDateFormat.
    FormatSettings american = european;
    american.ShortDateFormat = u"m/d/yyyy";
    EXPECT_EQ(StrToDate(u"1/31/2024", american), EncodeDate(2024, 1, 31));
    ExpectConvertError([&] { StrToDateTime(u"soon", iso); }, u"'soon' is not a valid date and time");
    ExpectConvertError([&] { StrToDate(u"x", iso); }, u"'x' is not a valid date");
    ExpectConvertError([&] { StrToTime(u"x", iso); }, u"'x' is not a valid time");
}

// Whatever DateTimeToStr, DateToStr and the short and long times write with a locale's settings reads
// back with the same settings, to the second (to the minute for the short time).
TEST(ParseTest, EveryLocaleReadsBackWhatItWrites) {
    // The 1850 entry lies before the base day, where the time has to be counted away from zero.
    // ComposeDateTime is used for that reason; a plain sum would denote a different moment.
    const DateTime values[] = {
        ComposeDateTime(EncodeDate(2031, 11, 28), EncodeTime(21, 45, 3, 0)),
        ComposeDateTime(EncodeDate(2009, 1, 5), EncodeTime(7, 8, 9, 0)),
        ComposeDateTime(EncodeDate(2024, 2, 29), EncodeTime(12, 30, 59, 0)),  // noon hour on a 12-hour clock
        ComposeDateTime(EncodeDate(1850, 6, 15), EncodeTime(0, 5, 1, 0)),     // midnight hour
        EncodeDate(1999, 12, 31),                                             // written without a time
    };
    // Rounding to whole seconds absorbs the small error that a fraction of a day carries, so equal
    // moments compare as equal integers.
    auto seconds = [](DateTime t) { return std::llround(t * 86400.0); };
    // An empty list would let the loop below pass without having checked anything.
    ASSERT_FALSE(InstalledLocales().empty());
    for (const LCID lcid : InstalledLocales()) {
        const FormatSettings s = FormatSettingsForLocale(lcid);
        for (const DateTime value : values) {
            // The trace labels the value in a fixed ISO form, independent of the locale under
            // test, so that a failure names both the locale and the moment.
            SCOPED_TRACE(LocaleNameFromLcid(lcid) + " " + U8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", value)));
            const std::u16string text = DateTimeToStr(value, s);
            DateTime back = -1;
            // ASSERT returns from the whole test, so the first text that cannot be read also ends
            // the check for the locales after it.
            ASSERT_TRUE(TryStrToDateTime(text, back, s)) << U8(text);
            EXPECT_EQ(seconds(back), seconds(value)) << U8(text);
            const std::u16string date = DateToStr(value, s);
            ASSERT_TRUE(TryStrToDate(date, back, s)) << U8(date);
            EXPECT_EQ(back, DateOf(value)) << U8(date);
            const std::u16string long_time = TimeToStr(value, s);
            ASSERT_TRUE(TryStrToTime(long_time, back, s)) << U8(long_time);
            EXPECT_EQ(seconds(back), seconds(TimeOf(value))) << U8(long_time);
            const std::u16string short_time = FormatDateTime(u"t", value, s);
            ASSERT_TRUE(TryStrToTime(short_time, back, s)) << U8(short_time);
            // Integer division drops the seconds that the short time does not write: 21:45:03 is
            // second 78303 and its text reads back as 78300, and both give minute 1305.
            EXPECT_EQ(seconds(back) / 60, seconds(TimeOf(value)) / 60) << U8(short_time);
        }
    }
}

// Settings whose date format starts with a quoted literal holding date letters, and a time with an
// "a/p" marker and quoted text.
FormatSettings QuotedSettings() {
    FormatSettings s;
    s.DateSeparator = u'/';
    s.ShortDateFormat = u"'year:' dd/mm/yyyy";
    s.ShortTimeFormat = u"h:nn a/p";
    // The apostrophe stands inside double quotes and is part of the text, not the start of another
    // literal.
    s.LongTimeFormat = u"h:nn:ss \"o'clock\" am/pm";
    return s;
}

// Holds the locale by its id, so the tables stay plain data and the settings are built only when
// the row runs.
struct ParseCase {
    LCID lcid;  // 0: QuotedSettings()
    const char16_t* text;
};

// Zero is a marker of this table and is not passed on to the locale lookup.
FormatSettings SettingsOf(LCID lcid) { return lcid == 0 ? QuotedSettings() : FormatSettingsForLocale(lcid); }

// Separators with blanks around them, trailing date separators and the formats' literal text.
TEST(ParseTest, LiteralTextAndBlanksOfTheFormatsAreRead) {
    // The rows relax the written form in several ways: blanks around separators, a trailing date
    // separator, and literal text that is present, left out or in another case. The Korean marker
    // before the hour and "PM" after it both turn 9:45:03 into 21:45:03.
    constexpr LCID kBulgarian = 1026, kHungarian = 1038, kKorean = 1042, kCroatian = 1050,
                   kFrenchCanada = 3084, kUpperSorbian = 1070, kGerman = 1031, kInvariant = LOCALE_INVARIANT;
    const DateTime date = EncodeDate(2031, 11, 28);
    const DateTime evening = EncodeTime(21, 45, 3, 0);
    // For texts that give no seconds, which then count as zero.
    const DateTime short_evening = EncodeTime(21, 45, 0, 0);
    const struct {
        ParseCase c;
        DateTime expected;
    } cases[] = {
        {{kHungarian, u"2031. 11. 28."}, date},
        {{kHungarian, u"2031.11.28"}, date},
        {{kHungarian, u" 2031 . 11 . 28 . 21:45:03"}, date + evening},
        {{kCroatian, u"28. 11. 2031. 21:45:03"}, date + evening},
        {{kGerman, u"28.11.2031. 21:45:03"}, date + evening},  // a trailing separator in any locale
        {{kGerman, u"28 . 11 . 2031"}, date},
        {{kBulgarian, u"28.11.2031 \u0433. 21:45:03 \u0447."}, date + evening},
        {{kBulgarian, u"28.11.2031 21:45"}, date + short_evening},  // the literals may be left out
        {{kKorean, u"2031. 11. 28. \uC624\uD6C4 9:45:03"}, date + evening},
        {{kKorean, u"2031. 11. 28. 9:45:03 PM"}, date + evening},
        {{kFrenchCanada, u"2031-11-28 21 h 45 min 03 s"}, date + evening},
        {{kFrenchCanada, u"2031-11-28 21 H 45"}, date + short_evening},
        {{kFrenchCanada, u"2031-11-28 21h45"}, date + short_evening},  // blanks of the format may be left out
        {{kFrenchCanada, u"2031-11-28 21:45:03"}, date + evening},
        {{kUpperSorbian, u"28.11.2031 21:45 hod\u017A."}, date + short_evening},
        {{kInvariant, u"2031 - 11 - 28 21 : 45 : 03"}, date + evening},
        {{0, u"year: 28/11/2031"}, date},  // the quoted "y" does not make the year come first
        {{0, u"28/11/2031 9:45 p"}, date + short_evening},
        {{0, u"28/11/2031 9:45:03 o'clock pm"}, date + evening},
    };
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(U8(c.text));
        // A failed parse should not look like a match, so the start value differs from all
        // expected results.
        DateTime value = -1;
        EXPECT_TRUE(TryStrToDateTime(c.text, value, SettingsOf(c.lcid)));
        // The dates here lie after the base day, so the plain sums in the table are the right
        // values, and the comparison is exact.
        EXPECT_EQ(value, expected);
    }
}

// Marks the limits of that tolerance: a separator may have blanks around it but may not be doubled
// or lead the text, a literal counts once and only in its own place, and an hour of 13 contradicts
// a 12-hour marker. Loosening the parser for one locale should leave all of these refused.
TEST(ParseTest, OtherTextIsRefused) {
    constexpr LCID kBulgarian = 1026, kHungarian = 1038, kKorean = 1042, kFrenchCanada = 3084, kGerman = 1031,
                   kInvariant = LOCALE_INVARIANT;
    const ParseCase cases[] = {
        {kInvariant, u"2031-11-28--"},
        {kInvariant, u"2031--11-28"},
        {kInvariant, u"-2031-11-28"},
        {kInvariant, u"2031-11-28 21:"},
        {kInvariant, u"2031-11-28 21::45"},
        {kInvariant, u"2031-11-28 21:45 x"},
        {kInvariant, u"2031/11/28"},
        {kHungarian, u"2031. 11. 28.."},
        {kHungarian, u"2031. 11. 28. ."},
        {kGerman, u"28.11.2031 Uhr"},
        {kBulgarian, u"28.11.2031 \u0433. \u0433."},
        {kBulgarian, u"28.11.2031 \u0447."},         // the time's literal after the date
        {kBulgarian, u"28.11.2031 21:45 \u0433."},   // the date's literal after the time
        {kFrenchCanada, u"2031-11-28 21 h 45 min"},  // the long format's text wants the seconds
        {kFrenchCanada, u"2031-11-28 21 h 45 s"},    // ... and its closing text follows them
        {kFrenchCanada, u"2031-11-28 21 h"},
        {kFrenchCanada, u"2031-11-28 21 hh 45"},
        {kKorean, u"2031. 11. 28. \uC624\uD6C4 9:45:03 \uC624\uC804"},  // two markers
        {kKorean, u"2031. 11. 28. \uC624\uD6C4 13:45:03"},
        {0, u"year 28/11/2031"},
        {0, u"28/11/2031 9:45:03 o'clock o'clock"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(U8(c.text));
        // Built once per row, so the Try form and the throwing form are judged on the same
        // settings and have to agree.
        const FormatSettings s = SettingsOf(c.lcid);
        DateTime value = 0;
        EXPECT_FALSE(TryStrToDateTime(c.text, value, s));
        EXPECT_THROW(StrToDateTime(c.text, s), EConvertError);
    }
}

}  // namespace
}  // namespace kr::os
