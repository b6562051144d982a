/*
 * Checks the packed-decimal functions against literal expectations, from single records up to
 * variants that carry one. Most tests build a record with Bcd or by parsing text, run one
 * conversion and compare either the raw digits (Digits) or the decimal text (Text); the two differ
 * wherever a record holds padding zeros. Failures are checked through the error code 9985, the
 * message text or the exception type. FmtBcdVariant feeds the later variant tests, so those rest
 * on the parser and on krFmtBcdToVariant working. No state is shared between tests, and they can
 * run in any order.
 */
#include "engine/dictionary/bcd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "platform/format.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::ErrorCodeOf;

// A record of precision p and scale s from a digit string of p digits (sign in front when negative).
TkrFmtBcd Bcd(int aPrecision, int aScale, std::string_view aDigits) {
    // Starting from a zeroed record matters twice: krFmtBcdSetDigit rewrites one nibble and keeps
    // its neighbour, and digits past the precision must be zero. Precision and scale are stored
    // unchecked, which lets tests build records such as precision 0 or 70 that the functions have
    // to refuse.
    TkrFmtBcd r{};
    r.Precision = static_cast<uint8_t>(aPrecision);
    r.SignSpecialPlaces = static_cast<uint8_t>(aScale);
    if (!aDigits.empty() && aDigits[0] == '-') {
        // The sign is merged in after the scale was assigned; the other way round the assignment
        // would wipe it. Bcd(6, 2, "-001205") gives 0x82 here and the digit bytes 00 12 05, that
        // is -12.05.
        r.SignSpecialPlaces |= krFmtBcdSignBit;
        aDigits.remove_prefix(1);
    }
    // Digits go in from the most significant end, so a string shorter than the precision leaves
    // zeros at the tail. Fraction has room for 64 digits.
    for (size_t i = 0; i < aDigits.size(); ++i) krFmtBcdSetDigit(r, static_cast<int>(i), aDigits[i] - '0');
    return r;
}

// Shows the stored layout, leading and trailing zeros included, which the decimal text would hide.
// It reads exactly Precision digits, so a precision above 64 must not come in here.
std::string Digits(const TkrFmtBcd& a) {
    std::string s;
    for (int i = 0; i < a.Precision; ++i) s += static_cast<char>('0' + krFmtBcdDigit(a, i));
    return s;
}

std::u16string Text(const TkrFmtBcd& a) { return krFmtBcdToText(a); }

TEST(Bcd, NormalisationReportsLostDigits) {
    struct Case {
        int P, S;
        std::string Digits;
        TkrBcdTruncInfos Lost;
    };
    // Precision minus scale gives the integral places of a target. For (3, 1) that is two, so the
    // 1 of 123.45 falls off in front and the 5 behind; for (7, 3) it is four, so one zero is added
    // at each end.
    const TkrFmtBcd source = Bcd(5, 2, "12345");  // 123.45
    const Case cases[] = {
        {4, 1, "1234", krBcdTruncTrailing},                     // 123.4
        {3, 1, "234", krBcdTruncLeading | krBcdTruncTrailing},  // 23.4
        {7, 3, "0123450", krBcdTruncNone},                      // 123.450
        {5, 2, "12345", krBcdTruncNone},
        {3, 0, "123", krBcdTruncTrailing},
        {2, 0, "23", krBcdTruncLeading | krBcdTruncTrailing},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose of the check: every digit, the precision and the scale
        // compared below must have been written by the call itself.
        TkrFmtBcd target;
        EXPECT_EQ(krNormalizeBcd(source, target, c.P, c.S), c.Lost) << c.P << "," << c.S;
        EXPECT_EQ(Digits(target), c.Digits);
        EXPECT_EQ(target.Precision, c.P);
        EXPECT_EQ(krFmtBcdScale(target), c.S);
    }
    // Lost zeros are no loss; sign and special bit travel along.
    TkrFmtBcd negative = Bcd(6, 2, "-001200");
    // The value is -0012.00. Going to (2, 0) drops two digits on either side, but they are all
    // zeros, so the loss set has to stay empty.
    negative.SignSpecialPlaces |= krFmtBcdSpecialBit;
    TkrFmtBcd target;
    EXPECT_EQ(krNormalizeBcd(negative, target, 2, 0), krBcdTruncNone);
    EXPECT_EQ(Digits(target), "12");
    // 0xC0 picks the sign and special bits and leaves out the six scale bits, which change with
    // the target.
    EXPECT_EQ(target.SignSpecialPlaces & 0xC0, krFmtBcdSignBit | krFmtBcdSpecialBit);
    // The raising form allows what it is told to.
    EXPECT_EQ(Digits(krNormalizeBcd(source, 4, 1, krBcdTruncTrailing)), "1234");
    // The (3, 1) target loses digits at both ends, and allowing only the trailing loss is not
    // enough.
    EXPECT_EQ(ErrorCodeOf([&] { krNormalizeBcd(source, 3, 1, krBcdTruncTrailing); }), 9985u);
    // Layouts a record cannot hold are refused, not written past.
    EXPECT_EQ(ErrorCodeOf([&] { krNormalizeBcd(source, target, 65, 2); }), 9985u);
    // The scale has six bits, so 64 would spill into the special bit.
    EXPECT_EQ(ErrorCodeOf([&] { krNormalizeBcd(source, target, 10, 64); }), 9985u);
    // The source's own precision is checked as well, at both ends of 1..64.
    EXPECT_EQ(ErrorCodeOf([&] { krNormalizeBcd(Bcd(0, 0, ""), target, 10, 2); }), 9985u);
    EXPECT_EQ(ErrorCodeOf([&] { krNormalizeBcd(Bcd(70, 0, ""), target, 10, 2); }), 9985u);
}

TEST(Bcd, OverflowCarriesCodeAndText) {
    try {
        krRaiseBcdOverflow();
        // Reached only if the call returns; an exception of another type would pass the handler
        // below and fail the test too.
        FAIL();
    } catch (const EkrBcdOverflow& e) {
        EXPECT_EQ(e.GetErrorCode(), 9985u);
        EXPECT_NE(e.Message().find(u"BCD overflow"), std::u16string::npos);
        EXPECT_STREQ(e.ClassName(), "EkrBcdOverflow");
    }
}

TEST(Bcd, TextForm) {
    EXPECT_EQ(Text(Bcd(5, 2, "00150")), u"1.5");
    // With the scale equal to the precision the trailing zeros stay, unlike 001.50 above, which
    // becomes 1.5. Later expectations such as 0.10 and 0.1250 depend on this.
    EXPECT_EQ(Text(Bcd(3, 3, "500")), u"0.500");
    EXPECT_EQ(Text(Bcd(4, 2, "0000")), u"0");
    // A sign on a zero value is not printed.
    EXPECT_EQ(Text(Bcd(4, 2, "-0000")), u"0");
    EXPECT_EQ(Text(Bcd(4, 0, "-0042")), u"-42");
    EXPECT_EQ(Text(Bcd(6, 2, "-001205")), u"-12.05");
    EXPECT_EQ(Text(Bcd(4, 2, "1200")), u"12");
    EXPECT_EQ(Text(Bcd(1, 3, "5")), u"0.005");  // a scale beyond the precision means leading zeros
    EXPECT_EQ(krFmtBcdToText(Bcd(5, 2, "12345"), u','), u"123,45");
    EXPECT_THROW(Text(Bcd(0, 0, "")), kr::os::Exception);
    EXPECT_DOUBLE_EQ(krFmtBcdToDouble(Bcd(6, 2, "-001205")), -12.05);
}

TEST(Bcd, TextParsing) {
    struct Case {
        std::u16string Text;
        int P, S;
        std::string Digits;
    };
    // Leading integral zeros go, the exponent moves the decimal point, and an odd digit count gets
    // one more zero and one more scale place. So 25e-3 is 0.025, first the digits 025 at scale 3,
    // then 0250 at scale 4. Empty text and 0 both give a zero of the fixed shape (10, 2).
    const Case cases[] = {
        {u"1.5", 2, 1, "15"},
        {u"123.45", 6, 3, "123450"},  // odd digit count made even by a trailing
                                      // zero
        {u"  -7 ", 2, 1, "-70"},
        {u"0.05", 2, 2, "05"},
        {u"000123", 4, 1, "1230"},
        {u"1.5E3", 4, 0, "1500"},
        {u"25e-3", 4, 4, "0250"},
        {u"", 10, 2, ""},
        {u"0", 10, 2, ""},
    };
    for (const Case& c : cases) {
        TkrFmtBcd r;
        ASSERT_TRUE(krTryStrToFmtBcd(c.Text, r)) << std::string(c.Text.begin(), c.Text.end());
        EXPECT_EQ(r.Precision, c.P);
        EXPECT_EQ(krFmtBcdScale(r), c.S);
        const bool negative = !c.Digits.empty() && c.Digits[0] == '-';
        EXPECT_EQ(krFmtBcdIsNegative(r), negative);
        // An empty expected string stands for a zero record; there only precision, scale and sign
        // are compared.
        if (!c.Digits.empty()) {
            EXPECT_EQ(Digits(r), negative ? c.Digits.substr(1) : c.Digits);
        }
    }
    TkrFmtBcd r;
    // Covers a second separator, letters, an exponent without digits, trailing garbage, an
    // exponent without a mantissa and a doubled sign.
    for (std::u16string_view bad : {u"1.2.3", u"abc", u"1e", u"12x", u"E5", u"--1"})
        EXPECT_FALSE(krTryStrToFmtBcd(bad, r)) << std::string(bad.begin(), bad.end());
    // Integral digits cannot be cut without changing the magnitude, so one too many makes the text
    // invalid, whereas surplus fraction digits are dropped in the next case.
    EXPECT_FALSE(krTryStrToFmtBcd(std::u16string(65, u'9'), r));         // 65 integral digits
    ASSERT_TRUE(krTryStrToFmtBcd(u"0." + std::u16string(70, u'1'), r));  // fraction digits beyond a record go
    EXPECT_LE(r.Precision, 64);
    EXPECT_LE(krFmtBcdScale(r), 63);
    // The separator matters for parsing only: the record does not keep it, and Text prints with
    // the default point.
    ASSERT_TRUE(krTryStrToFmtBcdDS(u"12,5", u',', r));
    EXPECT_EQ(Text(r), u"12.5");
    EXPECT_EQ(testing::MessageOf([] { krStrToFmtBcd(u"x1"); }), u"x1 is not a valid BCD value");
}

TEST(Bcd, CurrencyAndIntegers) {
    TkrFmtBcd r;
    EXPECT_EQ(krCurrencyToFmtBcd(123450, r, 5, 2), krBcdTruncTrailing);  // 12.345 -> 12.34 loses the 5
    EXPECT_EQ(Text(r), u"12.34");
    EXPECT_EQ(krCurrencyToFmtBcd(123400, r, 5, 2), krBcdTruncNone);
    // (3, 1) leaves two integral places, so the leading 1 and the final 5 are both lost while the
    // sign stays.
    EXPECT_EQ(krCurrencyToFmtBcd(-1234500, r, 3, 1), krBcdTruncLeading | krBcdTruncTrailing);  // -123.45
    EXPECT_EQ(Text(r), u"-23.4");
    // INT64_MIN has no positive counterpart in int64, so a conversion that simply negates the
    // value would break here. Its 19 digits fit (32, 4) without loss, and the way back must hit
    // the same limit exactly.
    EXPECT_EQ(krCurrencyToFmtBcd(INT64_MIN, r, 32, 4), krBcdTruncNone);
    EXPECT_EQ(krFmtBcdToCurrency(r), INT64_MIN);
    // Scaled by 10000 the value is -12345.6; rounding would have given -12346.
    EXPECT_EQ(krFmtBcdToCurrency(Bcd(6, 5, "-123456")), -12345);  // -1.23456 cut to -1.2345
    EXPECT_EQ(ErrorCodeOf([] { krFmtBcdToCurrency(Bcd(20, 0, "99999999999999999999")); }), 9985u);

    EXPECT_EQ(krFmtBcdToInt64(Bcd(3, 1, "-127"), true), -12);
    // 12.00 has a fraction part of zeros only, so it converts even without truncation, while 12.7
    // below is refused.
    EXPECT_EQ(krFmtBcdToInt64(Bcd(4, 2, "1200"), false), 12);
    EXPECT_EQ(testing::MessageOf([] { krFmtBcdToInt64(Bcd(3, 1, "127"), false); }),
              u"'12.7' is not a valid integer value");
    // Truncation removes the fraction only; a value out of range still fails, here with the
    // conversion error and not with BCD overflow.
    EXPECT_THROW(krFmtBcdToInt64(Bcd(20, 0, "99999999999999999999"), true), kr::os::EConvertError);
    EXPECT_EQ(krFmtBcdToInt64(krInt64ToFmtBcd(INT64_MIN), false), INT64_MIN);
    EXPECT_EQ(Text(krInt64ToFmtBcd(-405)), u"-405");
}

TEST(Bcd, FloatDigitsAndDoubles) {
    // The record means 0.123 x 10^-2. Two zeros after the point plus three digits give precision 5
    // and scale 5.
    TkrFloatDigits d{-2, false, "123"};
    TkrFmtBcd r = krFloatDigitsToFmtBcd(d);
    EXPECT_EQ(r.Precision, 5);
    EXPECT_EQ(krFmtBcdScale(r), 5);
    EXPECT_EQ(Text(r), u"0.00123");
    // 0.123 x 10^5 needs two zeros appended to reach the units place, hence five digits and scale
    // 0.
    d = {5, true, "123"};
    r = krFloatDigitsToFmtBcd(d);
    EXPECT_EQ(r.Precision, 5);
    EXPECT_EQ(krFmtBcdScale(r), 0);
    EXPECT_EQ(Text(r), u"-12300");
    d = {2, false, "125"};
    EXPECT_EQ(Text(krFloatDigitsToFmtBcd(d)), u"12.5");
    // No digits means zero: the record gets the fixed shape (8, 2), and the negative flag is
    // dropped.
    d = {0, true, ""};
    r = krFloatDigitsToFmtBcd(d);
    EXPECT_EQ(r.Precision, 8);
    EXPECT_EQ(krFmtBcdScale(r), 2);
    EXPECT_FALSE(krFmtBcdIsNegative(r));
    // 0.1 x 10^-70 has its only digit at the 71st decimal place.
    d = {-70, false, "1"};  // needs more positions than a record has
    EXPECT_EQ(ErrorCodeOf([&] { krFloatDigitsToFmtBcd(d); }), 9985u);

    EXPECT_EQ(Text(krDoubleToFmtBcd(0.1)), u"0.10");  // two digits: the odd count is padded
    EXPECT_EQ(Text(krDoubleToFmtBcd(-2.5e20)), u"-250000000000000000000");
    // Infinity has no decimal digits, so it is a conversion error instead of an overflow.
    EXPECT_THROW(krDoubleToFmtBcd(std::numeric_limits<double>::infinity()), kr::os::EConvertError);
}

TEST(Bcd, Compare) {
    // Records are compared by value across different layouts, so the decimal points have to be
    // lined up first; comparing digit strings would put 9999 (99.99) above 100 in the last case.
    EXPECT_EQ(krFmtBcdCompare(Bcd(5, 2, "12345"), Bcd(7, 3, "0123450")), 0);
    EXPECT_EQ(krFmtBcdCompare(Bcd(2, 0, "-00"), Bcd(4, 2, "0000")), 0);
    EXPECT_EQ(krFmtBcdCompare(Bcd(3, 1, "-015"), Bcd(2, 0, "01")), -1);
    // For two negative values the larger magnitude is the smaller number.
    EXPECT_EQ(krFmtBcdCompare(Bcd(3, 1, "-015"), Bcd(3, 1, "-014")), -1);
    EXPECT_EQ(krFmtBcdCompare(Bcd(3, 2, "100"), Bcd(4, 3, "1001")), -1);
    EXPECT_EQ(krFmtBcdCompare(Bcd(3, 0, "100"), Bcd(4, 2, "9999")), 1);
}

TEST(Bcd, VariantToBcdFieldRoundsHalfToEven) {
    struct Case {
        double Value;
        int P, S;
        // The marker cannot clash with a real result, since no row expects the currency value
        // -0.0001.
        int64_t Expected;  // -1: overflow
    };
    // Ties go to the even digit: 12.345 becomes 12.34 and 12.355 becomes 12.36. The range is
    // checked after rounding: 99.995 turns into 100.00, which needs three integral places where
    // (4, 2) has two. In (2, 2) no integral place is left, and even 0.5 is expected to overflow.
    const Case cases[] = {
        {12.345, 4, 2, 123400}, {12.355, 4, 2, 123600},  {99.994, 4, 2, 999900},   {99.995, 4, 2, -1},
        {100, 4, 2, -1},        {0.5, 2, 2, -1},         {-12.345, 4, 2, -123400}, {2.5, 1, 0, 20000},
        {3.5, 1, 0, 40000},     {1.23456, 20, 4, 12346},
    };
    for (const Case& c : cases) {
        const os::Variant value(c.Value);
        if (c.Expected == -1) {
            EXPECT_EQ(ErrorCodeOf([&] { krVariantToBcd(value, c.P, c.S); }), 9985u) << c.Value;
        } else {
            EXPECT_EQ(krVariantToBcd(value, c.P, c.S), c.Expected) << c.Value;
        }
    }
    // Rounding at the top of the range does not overflow silently.
    const os::Variant huge(os::Currency{INT64_MAX});
    // The value is 922337203685477.5807, whose 15 integral digits fit the 16 places of (19, 3).
    // Rounding to .581 would give 9223372036854775810 in ten-thousandths, three above the int64
    // limit, so the failure comes from the rounding step alone.
    EXPECT_EQ(ErrorCodeOf([&] { krVariantToBcd(huge, 19, 3); }), 9985u);
}

TEST(Bcd, VariantToFmtBcdField) {
    // 34 bytes hold the widest field: krFmtBcdFieldLength(64) is 34.
    uint8_t buffer[34];
    krVariantToFmtBcd(os::Variant(99.999), 4, 2, krFmtBcdFieldLength(4), buffer);
    // Only the field's bytes are copied back, 4 for precision 4, so the rest of the record has to
    // be zero beforehand.
    TkrFmtBcd stored{};
    std::memcpy(&stored, buffer, krFmtBcdFieldLength(4));
    // The third decimal is cut here; the currency form tested above would round 99.999 up and
    // overflow.
    EXPECT_EQ(Text(stored), u"99.99");
    EXPECT_EQ(ErrorCodeOf([&] { krVariantToFmtBcd(os::Variant(100), 4, 2, 4, buffer); }), 9985u);
    EXPECT_EQ(ErrorCodeOf([&] { krVariantToFmtBcd(os::Variant(1), 4, 2, 3, buffer); }), 9985u);  // too small
    krVariantToFmtBcd(os::Variant(u"-0.125"), 5, 3, krFmtBcdFieldLength(5), buffer);
    std::memcpy(&stored, buffer, krFmtBcdFieldLength(5));
    EXPECT_EQ(Text(stored), u"-0.125");
}

TEST(Bcd, VariantForms) {
    const TkrFmtBcd value = Bcd(5, 2, "-00150");
    const os::Variant v = krFmtBcdToVariant(value);
    EXPECT_EQ(v.Type(), os::varFMTBcd);
    EXPECT_TRUE(krVarIsFmtBcd(v));
    EXPECT_FALSE(krVarIsFmtBcd(os::Variant(u"-1.5")));
    const TkrFmtBcd back = VarToBcd(v);
    // A byte comparison works because the record consists of uint8_t members only and has no
    // padding. It also catches a record rebuilt from its text, which would lose the leading zeros
    // of 001.50.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << "the record itself, not a re-parsed one";
    EXPECT_EQ(os::VarTypeAsText(os::varFMTBcd), u"FMTBcdVariantType");

    EXPECT_EQ(Text(VarToBcd(os::Variant(42))), u"42");
    EXPECT_EQ(Text(VarToBcd(os::Variant(true))), u"-1");
    EXPECT_EQ(Text(VarToBcd(os::Variant(os::Currency{-15000}))), u"-1.5");
    EXPECT_EQ(Text(VarToBcd(os::Variant(0.25))), u"0.25");
    // The largest unsigned value lies above the int64 range, so a detour through a signed integer
    // would show.
    EXPECT_EQ(Text(VarToBcd(os::Variant::FromUInt64(18446744073709551615ull))), u"18446744073709551615");
    EXPECT_EQ(Text(VarToBcd(os::Variant())), u"0");
    EXPECT_EQ(Text(VarToBcd(os::Variant(u" -12.5 "))), u"-12.5");
    EXPECT_THROW(VarToBcd(os::Variant::Null()), os::EVariantTypeCastError);
    EXPECT_THROW(VarToBcd(os::Variant(std::vector<uint8_t>{1})), os::EVariantTypeCastError);
    EXPECT_EQ(testing::MessageOf([] { VarToBcd(os::Variant(u"twelve")); }),
              u"twelve is not a valid BCD value");

    // The variant's own conversion into the kind is the same one.
    const os::Variant changed = os::Variant(u"0.125").ChangeType(os::varFMTBcd);
    EXPECT_EQ(changed.Type(), os::varFMTBcd);
    // Three digits are padded to 1250 at scale 4, and since scale equals precision the text keeps
    // the zero.
    EXPECT_EQ(Text(VarToBcd(changed)), u"0.1250");
    EXPECT_EQ(testing::MessageOf([] { os::Variant::Null().ChangeType(os::varFMTBcd); }),
              u"Could not convert variant of type (Null) into type (FMTBcdVariantType)");

    // Records the kind cannot hold.
    EXPECT_EQ(ErrorCodeOf([] { krFmtBcdToVariant(Bcd(0, 0, "")); }), 9985u);
    EXPECT_EQ(ErrorCodeOf([] { krFmtBcdToVariant(Bcd(65, 0, "")); }), 9985u);
    TkrFmtBcd badDigit = Bcd(2, 0, "12");
    // The low nibble is 12, not a decimal digit, although precision and scale are fine.
    badDigit.Fraction[0] = 0x1C;
    EXPECT_EQ(ErrorCodeOf([&] { krFmtBcdToVariant(badDigit); }), 9985u);
}

// The record takes the shape the parser gives it, padding included; invalid text raises before any
// variant exists.
os::Variant FmtBcdVariant(std::u16string_view aText) { return krFmtBcdToVariant(krStrToFmtBcd(aText)); }

TEST(Bcd, VariantConversionsOfTheKind) {
    const std::u16string max64 = std::u16string(64, u'9');
    // Each row gives one value and what it becomes in every target kind. 2.5 goes to 2 but 2.50001
    // to 3, because only an exact half goes to the even side. -0.00005 is 0 both as integer and as
    // currency yet true as Boolean, so truth must be read from the record and not from a converted
    // number. INT64_MIN fits an integer but not a currency, which needs it times 10000.
    const struct {
        std::u16string Value;
        std::u16string Text;
        double Double;
        std::optional<int64_t> Int64;   // rounded half to even; none: overflow
        std::optional<int64_t> Scaled;  // currency, cut below 1/10000; none: overflow
        bool Boolean;
    } cases[] = {
        {u"1.5", u"1.5", 1.5, 2, 15000, true},
        {u"2.5", u"2.5", 2.5, 2, 25000, true},
        {u"-2.5", u"-2.5", -2.5, -2, -25000, true},
        {u"2.50001", u"2.50001", 2.50001, 3, 25000, true},
        {u"-0.00005", u"-0.000050", -0.00005, 0, 0, true},  // scale = precision: no zeros trimmed
        {u"0", u"0", 0, 0, 0, false},
        {u"-9223372036854775808", u"-9223372036854775808", -9223372036854775808.0, INT64_MIN, {}, true},
        {u"9223372036854775808", u"9223372036854775808", 9223372036854775808.0, {}, {}, true},
        {u"922337203685477.5807", u"922337203685477.5807", 922337203685477.5807, 922337203685478, INT64_MAX,
         true},
        {u"-922337203685477.5808", u"-922337203685477.5808", -922337203685477.5808, -922337203685478,
         INT64_MIN, true},
        {max64, max64, 1e64, {}, {}, true},
    };
    const std::u16string int64Overflow =
        u"Overflow while converting variant of type (FMTBcdVariantType) into type (Int64)";
    const std::u16string currencyOverflow =
        u"Overflow while converting variant of type (FMTBcdVariantType) into type (Currency)";
    for (const auto& c : cases) {
        // Names the row in failure output, as the checks below do not print it.
        SCOPED_TRACE(std::string(c.Value.begin(), c.Value.end()));
        const os::Variant v = FmtBcdVariant(c.Value);
        EXPECT_EQ(v.AsString(), c.Text);
        EXPECT_DOUBLE_EQ(v.AsDouble(), c.Double);
        EXPECT_EQ(v.AsBoolean(), c.Boolean);
        if (c.Int64)
            EXPECT_EQ(v.AsInt64(), *c.Int64);
        else
            EXPECT_EQ(testing::MessageOf([&] { v.AsInt64(); }), int64Overflow);
        if (c.Scaled)
            EXPECT_EQ(v.AsCurrency().Scaled, *c.Scaled);
        else
            EXPECT_EQ(testing::MessageOf([&] { v.AsCurrency(); }), currencyOverflow);
    }
    const os::Variant half = FmtBcdVariant(u"-1.5");
    EXPECT_EQ(half.AsInt32(), -2);
    EXPECT_THROW(FmtBcdVariant(u"-1").AsUInt32(), os::EVariantOverflowError);
    EXPECT_EQ(FmtBcdVariant(u"18446744073709551615").AsUInt64(), UINT64_MAX);
    EXPECT_THROW(FmtBcdVariant(u"300").AsUInt8(), os::EVariantOverflowError);
    EXPECT_EQ(half.AsDate(), -1.5);
    EXPECT_EQ(half.ChangeType(os::varSingle).AsSingle(), -1.5f);
    EXPECT_THROW(half.AsBytes(), os::EVariantTypeCastError);
    os::FormatSettings comma;
    comma.DecimalSeparator = u',';
    EXPECT_EQ(half.AsString(comma), u"-1,5");
    EXPECT_EQ(os::VarToStr(half), u"-1.5");
    // The given settings must reach the parser too, not only the text output.
    EXPECT_EQ(Text(VarToBcd(os::Variant(u"-1,25").ChangeType(os::varFMTBcd, comma))), u"-1.25");
}

TEST(Bcd, VariantComparesWithNumericKinds) {
    const os::Variant oneAndHalf = FmtBcdVariant(u"1.5");
    EXPECT_EQ(os::Variant::Compare(oneAndHalf, os::Variant(1.5)), 0);
    EXPECT_EQ(os::Variant::Compare(oneAndHalf, FmtBcdVariant(u"1.50000")), 0);
    EXPECT_EQ(os::Variant::Compare(oneAndHalf, os::Variant(os::Currency{15001})), -1);
    EXPECT_EQ(os::Variant::Compare(os::Variant(2), oneAndHalf), 1);
    EXPECT_EQ(os::Variant::Compare(FmtBcdVariant(u"1"), os::Variant(true)), 0);  // Booleans order as 0 and 1
    EXPECT_EQ(os::Variant::Compare(FmtBcdVariant(u"-0"), os::Variant(0)), 0);
    // Integers compare exactly, where doubles could not tell the values apart.
    EXPECT_EQ(
        os::Variant::Compare(FmtBcdVariant(u"9007199254740993"), os::Variant(int64_t{9007199254740992})), 1);
    EXPECT_EQ(os::Variant::Compare(FmtBcdVariant(u"18446744073709551616"), os::Variant(UINT64_MAX)), 1);
    EXPECT_EQ(os::Variant::Compare(FmtBcdVariant(u"-1e30"), os::Variant(INT64_MIN)), -1);
    // NaN sorts above any decimal value here, as infinity does, so Compare still gives a definite
    // order.
    EXPECT_EQ(os::Variant::Compare(oneAndHalf, os::Variant(std::numeric_limits<double>::quiet_NaN())), -1);
    EXPECT_EQ(os::Variant::Compare(oneAndHalf, os::Variant(std::numeric_limits<double>::infinity())), -1);
    EXPECT_EQ(os::Variant::Compare(oneAndHalf, os::Variant(u"1.5")), -1);  // numbers before texts
    EXPECT_EQ(os::Variant::Compare(os::Variant::Null(), oneAndHalf), -1);

    std::vector<os::Variant> values = {os::Variant(2), FmtBcdVariant(u"-3"), os::Variant(1.25),
                                       FmtBcdVariant(u"1.3"), os::Variant(os::Currency{-20000})};
    // std::sort needs a consistent ordering across mixed kinds, so this exercises integer, double,
    // currency and decimal against each other.
    std::sort(values.begin(), values.end(),
              [](const os::Variant& a, const os::Variant& b) { return os::Variant::Compare(a, b) < 0; });
    std::vector<std::u16string> order;
    for (const os::Variant& v : values) order.push_back(os::VarToStr(v));
    EXPECT_EQ(order, (std::vector<std::u16string>{u"-3", u"-2", u"1.25", u"1.3", u"2"}));
}

TEST(Bcd, VariantNegation) {
    os::Variant v = FmtBcdVariant(u"1.5");
    // Taken before the negation, which works in place: if the two variants shared one record, this
    // one would change as well.
    const os::Variant original = v;
    v.UnaryOp(os::opNegate);
    EXPECT_EQ(v.Type(), os::varFMTBcd);
    EXPECT_EQ(v.AsString(), u"-1.5");
    EXPECT_EQ(original.AsString(), u"1.5") << "a copy keeps its own record";
    v.UnaryOp(os::opNegate);
    EXPECT_EQ(v.AsString(), u"1.5");
    // Negating zero must not show: neither a minus sign in the text nor a true Boolean.
    os::Variant zero = FmtBcdVariant(u"0");
    zero.UnaryOp(os::opNegate);
    EXPECT_EQ(zero.AsString(), u"0");
    EXPECT_FALSE(zero.AsBoolean());
    EXPECT_EQ(testing::MessageOf([&] { v.UnaryOp(os::opNot); }), u"Invalid variant operation");
    // The refused operator must leave the value as it was.
    EXPECT_EQ(v.AsString(), u"1.5");
}

TEST(Bcd, VariantCopiesMovesAndFrees) {
    // Run under the address sanitizer, this shows each record freed once and none leaked.
    os::Variant a = FmtBcdVariant(u"123.45");
    os::Variant b = a;
    os::Variant c = std::move(a);
    // A moved-from variant is Empty and no longer refers to the record that c now owns.
    EXPECT_TRUE(a.IsEmpty());
    b = c;
    c = FmtBcdVariant(u"-7");
    b = std::move(c);
    EXPECT_EQ(b.AsString(), u"-7");
    const os::Variant& alias = b;
    // Self-assignment: freeing the old record before copying would destroy the source.
    b = alias;
    EXPECT_EQ(b.AsString(), u"-7");
    // Storing a plain integer over a decimal has to release the record held so far.
    b = os::Variant(1);
    os::Variant array = os::Variant::ArrayOf({FmtBcdVariant(u"1"), FmtBcdVariant(u"2")});
    os::Variant arrayCopy = array;
    // The array copy must have its own elements, so replacing one here may not reach arrayCopy.
    array.SetArrayElement(1, FmtBcdVariant(u"3"));
    EXPECT_EQ(arrayCopy.ArrayElement(1).AsString(), u"2");
    EXPECT_EQ(array.ArrayElement(1).AsString(), u"3");
    std::vector<os::Variant> many(50, FmtBcdVariant(u"12.5"));
    // Growing to 500 normally reallocates, which relocates the 50 records; the added elements are
    // Empty.
    many.resize(500);
    EXPECT_EQ(many[49].AsString(), u"12.5");
}

}  // namespace
}  // namespace kr
