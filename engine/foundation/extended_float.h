#pragma once
// The 80-bit extended-precision float of the typed-value format and of stored keys: a 64-bit significand
// with an explicit integer bit, then the sign and a 15-bit exponent with bias 16383, little-endian (10
// bytes). The engine computes in double; these convert at the stream boundary, in portable code.
#include <array>
#include <cstdint>

namespace kr {

using TkrExtended80 = std::array<uint8_t, 10>;

// Exact: every double is representable in the 80-bit format (1.0 gives 00 00 00 00 00 00 00 80 FF 3F).
TkrExtended80 krDoubleToExtended(double aValue) noexcept;
// Rounds the significand to double precision; values beyond the double range become infinities or
// zeros of the same sign; NaNs stay NaNs.
double krExtendedToDouble(const TkrExtended80& aValue) noexcept;
double krExtendedToDouble(const uint8_t* aBytes) noexcept;

}  // namespace kr
