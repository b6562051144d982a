#pragma once
// Little-endian fixed-width fields at byte offsets of a block buffer. Every stored block format is read
// and written through these, never through the compiler's struct layout.
#include <cstdint>
#include <cstring>

namespace kr {

inline uint16_t krGetU16(const void* aBuffer, uint32_t aOffset) noexcept {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBuffer) + aOffset, sizeof v);
    return v;
}
inline uint32_t krGetU32(const void* aBuffer, uint32_t aOffset) noexcept {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBuffer) + aOffset, sizeof v);
    return v;
}
inline uint64_t krGetU64(const void* aBuffer, uint32_t aOffset) noexcept {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBuffer) + aOffset, sizeof v);
    return v;
}
inline void krPutU16(void* aBuffer, uint32_t aOffset, uint16_t aValue) noexcept {
    std::memcpy(static_cast<uint8_t*>(aBuffer) + aOffset, &aValue, sizeof aValue);
}
inline void krPutU32(void* aBuffer, uint32_t aOffset, uint32_t aValue) noexcept {
    std::memcpy(static_cast<uint8_t*>(aBuffer) + aOffset, &aValue, sizeof aValue);
}
inline void krPutU64(void* aBuffer, uint32_t aOffset, uint64_t aValue) noexcept {
    std::memcpy(static_cast<uint8_t*>(aBuffer) + aOffset, &aValue, sizeof aValue);
}
// Whether the four bytes at offset 0 are the signature aSignature ("KRDH", ...).
inline bool krHasSignature(const void* aBlock, const char (&aSignature)[5]) noexcept {
    return std::memcmp(aBlock, aSignature, 4) == 0;
}

}  // namespace kr
