#include "engine/foundation/extended_float.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kr {

namespace {

constexpr int kDoubleBias = 1023;
constexpr int kExtendedBias = 16383;
constexpr uint64_t kIntegerBit = 1ull << 63;

TkrExtended80 Pack(bool aNegative, uint16_t aExponent, uint64_t aSignificand) noexcept {
    TkrExtended80 out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(aSignificand >> (8 * i));
    uint16_t top = static_cast<uint16_t>((aNegative ? 0x8000 : 0) | (aExponent & 0x7FFF));
    out[8] = static_cast<uint8_t>(top);
    out[9] = static_cast<uint8_t>(top >> 8);
    return out;
}

}  // namespace

TkrExtended80 krDoubleToExtended(double aValue) noexcept {
    uint64_t bits = std::bit_cast<uint64_t>(aValue);
    bool negative = (bits >> 63) != 0;
    int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t fraction = bits & ((1ull << 52) - 1);
    if (exponent == 0x7FF) {  // infinity or NaN: the integer bit is set, the fraction kept
        return Pack(negative, 0x7FFF, kIntegerBit | (fraction << 11));
    }
    if (exponent == 0) {
        if (fraction == 0) return Pack(negative, 0, 0);
        // A subnormal double is a normal extended value: shift the fraction up to the integer bit.
        int shift = std::countl_zero(fraction);
        // value = fraction * 2^-1074 = (fraction << shift) * 2^(e - bias - 63)
        return Pack(negative, static_cast<uint16_t>(kExtendedBias + 63 - 1074 - shift), fraction << shift);
    }
    return Pack(negative, static_cast<uint16_t>(exponent - kDoubleBias + kExtendedBias),
                kIntegerBit | (fraction << 11));
}

double krExtendedToDouble(const uint8_t* aBytes) noexcept {
    uint64_t significand = 0;
    for (int i = 7; i >= 0; --i) significand = (significand << 8) | aBytes[i];
    uint16_t top = static_cast<uint16_t>(aBytes[8] | (aBytes[9] << 8));
    bool negative = (top & 0x8000) != 0;
    int exponent = top & 0x7FFF;
    double magnitude;
    if (exponent == 0x7FFF) {
        magnitude = (significand << 1) == 0 ? std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::quiet_NaN();
    } else if (significand == 0) {
        magnitude = 0.0;
    } else {
        // value = significand * 2^(e - bias - 63); the stored exponent 0 acts as 1 (denormals).
        int e = (exponent == 0 ? 1 : exponent) - kExtendedBias - 63;
        // The significand rounds to 53 bits, then scaling is exact within the normal double range.
        magnitude = std::ldexp(static_cast<double>(significand), e);
    }
    return negative ? -magnitude : magnitude;
}

double krExtendedToDouble(const TkrExtended80& aValue) noexcept { return krExtendedToDouble(aValue.data()); }

}  // namespace kr
