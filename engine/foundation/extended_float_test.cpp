/*
 * Checks the conversion between double and the 80-bit format in both directions, first against
 * bytes written out by hand, then by round trips, then with values a double cannot hold. The
 * hand-written bytes matter because a round trip alone would also pass if both directions shared
 * the same mistake.
 */
#include "engine/foundation/extended_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kr {
namespace {

TEST(ExtendedFloat, KnownEncodings) {
    struct Case {
        double value;
        TkrExtended80 bytes;
    };
    // Bytes 0 to 7 hold the significand, lowest byte first, and bytes 8 and 9 the exponent with
    // the sign on top. For 3.0 = 1.5 * 2^1 the significand starts with 0xC0 and the exponent is
    // 16383 + 1 = 0x4000; for -2.0 the sign bit turns 0x4000 into 0xC000.
    const Case cases[] = {
        {1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {-2.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
        {0.5, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x3F}},
        {3.0, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x40}},
        {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
        // Smallest subnormal double, 2^-1074: integer bit set, exponent 16383 - 1074 = 15309 (0x3BCD).
        {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(krDoubleToExtended(c.value), c.bytes) << c.value;
        double back = krExtendedToDouble(c.bytes);
        EXPECT_EQ(back, c.value);
        // -0.0 == 0.0 holds, so the comparison above would not notice a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    }
}

TEST(ExtendedFloat, RoundTripsDoublesExactly) {
    // -1e-308 and 4.94e-320 are subnormal doubles and take the shifting branch; min() is the
    // smallest normal one and does not.
    const double values[] = {0.1,
                             -123456.789,
                             1e308,
                             -1e-308,
                             4.9406564584124654e-320,
                             3.141592653589793,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min()};
    for (double v : values) EXPECT_EQ(krExtendedToDouble(krDoubleToExtended(v)), v) << v;
    // A NaN is unequal to itself, so it cannot go through the loop above.
    EXPECT_TRUE(std::isnan(krExtendedToDouble(krDoubleToExtended(std::numeric_limits<double>::quiet_NaN()))));
}

TEST(ExtendedFloat, OutOfDoubleRangeAndExtraPrecision) {
    // 2^16000 overflows a double; 2^-16000 underflows to zero.
    TkrExtended80 huge{0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0x80,
                       static_cast<uint8_t>((16383 + 16000) & 0xFF),
                       static_cast<uint8_t>((16383 + 16000) >> 8)};
    // The exponent 32383 is below 0x7FFF, so the infinity comes from the scaling overflowing and
    // not from the branch for stored infinities.
    EXPECT_EQ(krExtendedToDouble(huge), std::numeric_limits<double>::infinity());
    TkrExtended80 tiny{0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0x80,
                       static_cast<uint8_t>((16383 - 16000) & 0xFF),
                       static_cast<uint8_t>((16383 - 16000) >> 8)};
    EXPECT_EQ(krExtendedToDouble(tiny), 0.0);
    // 1 + 2^-63 (all 64 significand bits used) rounds to 1.0; 1 + 2^-52 stays exact.
    TkrExtended80 oneAndTiny{1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
    // The significand 2^63 + 1 rounds to 2^63 when it becomes a double.
    EXPECT_EQ(krExtendedToDouble(oneAndTiny), 1.0);
    TkrExtended80 oneAndEpsilon{0, 0x08, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
    EXPECT_EQ(krExtendedToDouble(oneAndEpsilon), 1.0 + std::numeric_limits<double>::epsilon());
}

}  // namespace
}  // namespace kr
