/*
 * Checks krCastValue target by target: NULL, integer ranges, decimals, dates and times, texts, and
 * the remaining types. The small helpers build source variants and run a cast with a fixed
 * location, so error messages can be compared in full. One test computes its expected values by a
 * second route, through formatted BCD, over a grid of precisions and scales.
 */
#include "engine/sql/expr/cast_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/dictionary/bcd.h"
#include "engine/sql/expr/expr_test_support.h"
#include "platform/date_time.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

// The operand type defaults to krtInt32 whatever the value is, which is harmless except for text
// and blob targets; tests of those pass it where it matters.
Variant Cast(const Variant& aValue, TkrFieldType aTarget, int32_t aSize = 0, int32_t aDecimals = 0,
             TkrFieldType aOperandType = krtInt32) {
    return krCastValue(aValue, aOperandType, TkrCastTarget{aTarget, aSize, aDecimals}, u" at line 1, pos 8");
}
// Returns the message of the error, or "(nothing raised)" when the cast succeeds, so an unexpected
// success shows up as a mismatch.
std::u16string CastError(const Variant& aValue, TkrFieldType aTarget, int32_t aSize = 0,
                         int32_t aDecimals = 0, TkrFieldType aOperandType = krtInt32) {
    return ErrorOf([&] { Cast(aValue, aTarget, aSize, aDecimals, aOperandType); });
}
Variant I(int64_t v) { return Variant::FromInt64(v); }
Variant D(double v) { return Variant::FromDouble(v); }
Variant S(const char16_t* v) { return Variant::FromString(v); }
// Goes through the formatted BCD so that the variant is seen as a decimal source and not as a
// text.
Variant Bcd(const char16_t* v) { return krFmtBcdToVariant(krStrToFmtBcd(v)); }

TEST(CastValue, NullGivesNullForEveryTarget) {
    // krtInterval is no supported target; it is listed to show that NULL is answered before the
    // target is looked at.
    for (TkrFieldType t : {krtInt32, krtByte, krtDate, krtNullString, krtBoolean, krtFmtBCD, krtInterval})
        EXPECT_TRUE(Cast(Variant::Null(), t, 10, 2).IsNull()) << static_cast<int>(t);
}

TEST(CastValue, IntegerTargetsCheckTheirRanges) {
    struct Case {
        TkrFieldType target;
        int64_t value;
        const char16_t* error;  // nullptr: accepted
    };
    // Values sit on a limit or one step beyond it, so an off-by-one in a range check fails here.
    // The message must show the original value, not a narrowed one.
    const Case cases[] = {
        {krtByte, 255, nullptr},
        {krtByte, 256, u"Range error while casting: byte value out of range:256"},
        {krtWord16, -1, u"Range error while casting: word value out of range:-1"},
        {krtWord16, 65535, nullptr},
        {krtInt8, -129, u"Range error while casting: shortint value out of range:-129"},
        {krtInt16, 32768, u"Range error while casting: smallint value out of range:32768"},
        {krtInt32, 2147483648LL, u"Range error while casting: integer value out of range:2147483648"},
        {krtInt32, -2147483648LL, nullptr},
        {krtWord32, 4294967296LL, u"Range error while casting: dword value out of range:4294967296"},
        {krtInt64, INT64_MIN, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.error == nullptr)
            EXPECT_EQ(Cast(I(c.value), c.target).AsInt64(), c.value);
        else
            EXPECT_EQ(CastError(I(c.value), c.target), c.error);
    }
    EXPECT_EQ(Cast(I(255), krtByte).Type(), os::varByte);
    // 4000000000 is above the int32 maximum but within the 32-bit unsigned range, so it must be
    // accepted and come back as a double.
    const Variant dword = Cast(I(4000000000LL), krtWord32);
    EXPECT_EQ(dword.Type(), os::varDouble);
    EXPECT_EQ(dword.AsDouble(), 4000000000.0);
    // Fractions are dropped toward zero on both sides: rounding would give 3 and -3, and flooring
    // would give -3 for the negative one.
    EXPECT_EQ(Cast(D(2.9), krtInt32).AsInt32(), 2);
    EXPECT_EQ(Cast(D(-2.9), krtInt32).AsInt32(), -2);
    EXPECT_EQ(Cast(Variant::FromCurrency(os::Currency::FromScaled(-29999)), krtInt32).AsInt32(), -2);
    EXPECT_EQ(Cast(Bcd(u"12.99"), krtInt16).AsInt32(), 12);
    EXPECT_EQ(Cast(S(u"42"), krtInt32).AsInt32(), 42);
    EXPECT_EQ(Cast(Variant::FromBoolean(true), krtInt32).AsInt32(), 1);
    // Only the fact of an error is checked, because the message comes from the variant conversion
    // and not from the cast.
    EXPECT_NE(CastError(S(u"4x"), krtInt32), u"(nothing raised)");
    // 1e30 is past 2^63, so it fails before any range check of the target and gives the cast
    // error, not a range error.
    EXPECT_EQ(CastError(D(1e30), krtInt64), u"Error in statement: Invalid cast at line 1, pos 8");
    // A byte array is none of the known kinds of source, so an integer target refuses it outright.
    EXPECT_EQ(CastError(Variant::FromBytes({1}), krtInt32),
              u"Error in statement: Invalid cast at line 1, pos 8");
}

TEST(CastValue, DecimalTargets) {
    // 1.23456 is first rounded to 12346 ten-thousandths and then cut to two places, leaving 12300;
    // the negative value is cut toward zero in the same way.
    const Variant c = Cast(D(1.23456), krtBCD, 10, 2);
    EXPECT_EQ(c.Type(), os::varCurrency);
    EXPECT_EQ(c.AsCurrency().Scaled, 12300);
    EXPECT_EQ(Cast(D(-1.23456), krtBCD, 10, 2).AsCurrency().Scaled, -12300);
    EXPECT_EQ(Cast(D(0.00016), krtCurrency, 10, 4).AsCurrency().Scaled, 2);  // rounded to four places
    EXPECT_EQ(Cast(D(-0.00016), krtCurrency, 10, 4).AsCurrency().Scaled, -2);
    EXPECT_EQ(CastError(I(5), krtBCD, 2, 2), u"DECIMAL precision must be greater than scale");
    // Precision 3 with scale 1 leaves two integer digits, and 123 needs three.
    EXPECT_EQ(CastError(D(123.4), krtBCD, 3, 1), u"BCD overflow");
    // Here the amount does not even fit an int64 of ten-thousandths, so the overflow comes from
    // the range test ahead of the digit count.
    EXPECT_EQ(CastError(D(1e300), krtBCD, 10, 2), u"BCD overflow");
    // The digits past the scale are dropped, not rounded, which would have given 123.46.
    const Variant f = Cast(Bcd(u"123.4567"), krtFmtBCD, 10, 2);
    ASSERT_TRUE(krVarIsFmtBcd(f));
    EXPECT_EQ(krFmtBcdToText(VarToBcd(f)), u"123.45");
    EXPECT_EQ(krFmtBcdToText(VarToBcd(Cast(D(0.1), krtFmtBCD, 10, 3))), u"0.1");
    // This integer is above 2^53, so the last digits survive only if the cast does not go through
    // a double.
    EXPECT_EQ(krFmtBcdToText(VarToBcd(Cast(I(123456789012345678LL), krtFmtBCD, 20, 0))),
              u"123456789012345678");
    EXPECT_EQ(Cast(Bcd(u"2.5"), krtDouble).AsDouble(), 2.5);
    EXPECT_EQ(Cast(S(u"2.5"), krtDouble).AsDouble(), 2.5);
    // The result is a double holding the nearest single to 0.1, which differs from the double 0.1.
    EXPECT_EQ(Cast(D(0.1), krtSingle).AsDouble(), static_cast<double>(0.1f));
}

// A number cast to DECIMAL or currency is cut in integers; the result is the one its decimal form gives
// (rounded to four places, cut to the layout, then back to currency), overflow and all.
TEST(CastValue, DecimalCutMatchesTheDecimalForm) {
    // Signed zeros, amounts at or near a rounding tie, values just under a power of ten, and
    // amounts close to both ends of the currency range.
    const double values[] = {0.0,
                             -0.0,
                             0.00004,
                             -0.00005,
                             0.00015,
                             1.23456,
                             -1.23456,
                             9.99999,
                             -99.995,
                             12345678.9,
                             99999999.99,
                             -100000000.0,
                             922337203685477.0,
                             -922337203685477.5,
                             123456789012.3456,
                             4.5e14};
    for (const double d : values) {
        // Rounded exactly as the cast rounds, so that a difference below can come only from the
        // cut or the overflow test.
        const int64_t units = static_cast<int64_t>(std::nearbyint(d * 10000.0));
        // Precisions up to 20 fall on both sides of the 15 integer digits a currency can have, and
        // scales up to 6 go past its four places. Keeping the scale below the precision leaves the
        // precision error out of the grid.
        for (int precision = 1; precision <= 20; ++precision)
            for (int scale = 0; scale < precision && scale <= 6; ++scale) {
                SCOPED_TRACE(testing::Message() << d << " as " << precision << "," << scale);
                std::u16string expected;
                try {
                    // Precision 20 and scale 4 hold any currency amount whole, so the only cut is
                    // the one made by krNormalizeBcd.
                    const TkrFmtBcd bcd = krNormalizeBcd(krCurrencyToFmtBcd(units, 20, 4, krBcdTruncNone),
                                                         precision, scale, krBcdTruncTrailing);
                    // Kept as text so that an amount and an overflow message can be compared
                    // through one string.
                    expected = os::Variant::FromInt64(krFmtBcdToCurrency(bcd)).AsString();
                } catch (const EkrBcdOverflow&) {
                    expected = u"BCD overflow";
                }
                for (TkrFieldType target : {krtBCD, krtCurrency}) {
                    const std::u16string error = CastError(D(d), target, precision, scale);
                    EXPECT_EQ(
                        error == u"(nothing raised)"
                            ? os::Variant::FromInt64(Cast(D(d), target, precision, scale).AsCurrency().Scaled)
                                  .AsString()
                            : error,
                        expected);
                }
            }
    }
    // With 68 integer digits allowed the amount itself would fit, so this overflow comes from the
    // check of the layout.
    EXPECT_EQ(CastError(D(1.5), krtBCD, 70, 2), u"BCD overflow");
    EXPECT_EQ(Cast(I(-7), krtBCD, 5, 1).AsCurrency().Scaled, -70000);
}

TEST(CastValue, DateAndTimeTargets) {
    const double day = os::EncodeDate(2024, 2, 29);
    EXPECT_EQ(Cast(S(u"2024-02-29"), krtDate).AsDouble(), day);
    EXPECT_EQ(CastError(S(u"abc"), krtDate),
              u"Error in statement: Cast error: The string \"abc\" does not represent a valid SQL date");
    // The text has the right form but names no calendar day, so checking the pattern alone would
    // not be enough.
    EXPECT_NE(CastError(S(u"2024-02-30"), krtDate).find(u"does not represent a valid SQL date"),
              std::u16string::npos);
    EXPECT_NE(CastError(S(u"25:00:00"), krtTime).find(u"valid SQL time"), std::u16string::npos);
    // A date without a time is not taken as a timestamp at midnight.
    EXPECT_NE(CastError(S(u"2024-01-01"), krtDateTime).find(u"valid SQL timestamp"), std::u16string::npos);
    EXPECT_EQ(Cast(D(day + 0.25), krtDate).AsDouble(), day);
    EXPECT_DOUBLE_EQ(Cast(D(day + 0.25), krtTime).AsDouble(), 0.25);
    EXPECT_EQ(Cast(I(45000), krtDate).AsDouble(), 45000);
    // The integer that works as a day number above has no time of day to give.
    EXPECT_EQ(CastError(I(1), krtTime), u"Error in statement: Invalid cast at line 1, pos 8");
    // The scaled value 10000 is the amount 1, refused because of its currency type and not its
    // size.
    EXPECT_EQ(CastError(Variant::FromCurrency(os::Currency::FromScaled(10000)), krtDateTime),
              u"Error in statement: Invalid cast at line 1, pos 8");
    // A time of day becomes today at that time.
    const double before = os::Date();
    const double stamp = Cast(Variant::FromDate(10.0 / 24), krtDateTime).AsDouble();
    // Today is read before and after the cast, so the test still passes when midnight falls
    // between the two readings.
    EXPECT_TRUE(std::trunc(stamp) == before || std::trunc(stamp) == os::Date());
    // Adding a day number costs the fraction some low bits, hence a tolerance, which is less than
    // a millisecond.
    EXPECT_NEAR(stamp - std::trunc(stamp), 10.0 / 24, 1e-8);
}

TEST(CastValue, TextTargets) {
    // A number cut short would be a different number, so it is refused, while the text of the same
    // digits below is simply cut to "123".
    EXPECT_EQ(CastError(I(12345), krtNullString, 3),
              u"Error in statement: Invalid cast at line 1, pos 8 string data truncation");
    EXPECT_EQ(Cast(S(u"12345"), krtNullString, 3).AsString(), u"123");
    // The 1 passed as decimal places asks for a fixed length, hence the three blanks.
    EXPECT_EQ(Cast(S(u"ab"), krtNullString, 5, 1).AsString(), u"ab   ");
    const Variant jan2 = Variant::FromDate(os::EncodeDate(2024, 1, 2));
    EXPECT_EQ(Cast(jan2, krtWideString, 30).AsString(), u"DATE'2024-01-02'");
    // The whole literal counts, prefix and quotes included: 16 characters against a size of 10.
    EXPECT_EQ(CastError(jan2, krtWideString, 10),
              u"Error in statement: Invalid cast at line 1, pos 8 string data truncation");
    EXPECT_EQ(Cast(Variant::FromDate(0.5), krtWideString, 30).AsString(), u"TIME'12:00:00'");
    EXPECT_EQ(Cast(Variant::FromDate(os::EncodeDate(2024, 1, 2) + 0.5), krtWideString, 40).AsString(),
              u"TIMESTAMP'2024-01-02 12:00:00'");
    EXPECT_EQ(Cast(Variant::FromBoolean(false), krtChar, 10).AsString(), u"FALSE");
    EXPECT_EQ(Cast(D(1.5), krtChar, 10).AsString(), u"1.5");
    // The single is written with 7 digits; 15 would show the difference between 0.1f and 0.1.
    EXPECT_EQ(Cast(Variant::FromSingle(0.1f), krtChar, 20).AsString(), u"0.1");
    // With the operand declared as krtFmtBCD this takes the branch for decimal operands, and the
    // trailing zero is not kept.
    EXPECT_EQ(Cast(Bcd(u"12.50"), krtChar, 20, 0, krtFmtBCD).AsString(), u"12.5");
    // Size 0 leaves no room for the text of a number, whereas the empty text below passes.
    EXPECT_EQ(CastError(I(1), krtChar, 0),
              u"Error in statement: Invalid cast at line 1, pos 8 string data truncation");
    EXPECT_EQ(Cast(S(u""), krtChar, 0).AsString(), u"");
}

TEST(CastValue, OtherTargets) {
    EXPECT_TRUE(Cast(S(u"true"), krtBoolean).AsBoolean());
    EXPECT_FALSE(Cast(S(u"False"), krtBoolean).AsBoolean());
    EXPECT_EQ(CastError(S(u"yes"), krtBoolean), u"Error in statement: Invalid cast at line 1, pos 8");
    EXPECT_TRUE(Cast(D(0.5), krtBoolean).AsBoolean());
    EXPECT_FALSE(Cast(I(0), krtBoolean).AsBoolean());
    // Shows that the text is handed on without a look at its form.
    EXPECT_EQ(Cast(S(u"{not checked}"), krtGuid).AsString(), u"{not checked}");
    EXPECT_EQ(CastError(I(1), krtGuid), u"Error in statement: Invalid cast at line 1, pos 8");
    // The cast is allowed because the operand is declared as a blob type; the two blob types
    // convert into each other with the bytes unchanged.
    EXPECT_EQ(Cast(Variant::FromBytes({1, 2}), krtBlob, 0, 0, krtBlobGraphic).AsBytes().size(), 2u);
    EXPECT_EQ(CastError(S(u"x"), krtBlob, 0, 0, krtNullString),
              u"Error in statement: Invalid cast at line 1, pos 8");
    // The same target accepted NULL in the first test; any other value reaches the final cast
    // error.
    EXPECT_EQ(CastError(I(1), krtInterval), u"Error in statement: Invalid cast at line 1, pos 8");
    EXPECT_EQ(CastError(I(1), krtByteArray), u"Error in statement: Invalid cast at line 1, pos 8");
}

}  // namespace
}  // namespace kr
