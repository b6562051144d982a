/*
 * Packs and unpacks 32-bit numbers by shifts, so neither host byte order nor buffer alignment
 * matters.
 */
#pragma once
// Little-endian 32-bit numbers inside wire buffers.
#include <cstdint>

namespace kr {

// 0x01020304 is stored as 04 03 02 01; aOut needs four bytes.
inline void krPutLE32(uint8_t* aOut, uint32_t aValue) noexcept {
    aOut[0] = static_cast<uint8_t>(aValue);
    aOut[1] = static_cast<uint8_t>(aValue >> 8);
    aOut[2] = static_cast<uint8_t>(aValue >> 16);
    aOut[3] = static_cast<uint8_t>(aValue >> 24);
}

inline uint32_t krGetLE32(const uint8_t* aIn) noexcept {
    return uint32_t{aIn[0]} | uint32_t{aIn[1]} << 8 | uint32_t{aIn[2]} << 16 | uint32_t{aIn[3]} << 24;
}

}  // namespace kr
