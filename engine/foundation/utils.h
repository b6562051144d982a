#pragma once
// Small shared routines of the engine: three-way comparisons, minimum and maximum, bit sets over 32-bit
// words and the ELF hash. Every routine here is reentrant and keeps no state.
#include <cstdint>
#include <span>
#include <string_view>

namespace kr {

// Result of a three-way comparison: -1 (less), 0 (equal) or 1 (greater).
using TkrCompareResult = int8_t;

template <typename T>
constexpr TkrCompareResult krCompareValues(T a, T b) noexcept {
    return a < b ? -1 : (b < a ? 1 : 0);
}

constexpr TkrCompareResult krCmpB8(uint8_t a, uint8_t b) noexcept { return krCompareValues(a, b); }
constexpr TkrCompareResult krCmpW16(uint16_t a, uint16_t b) noexcept { return krCompareValues(a, b); }
constexpr TkrCompareResult krCmpW32(uint32_t a, uint32_t b) noexcept { return krCompareValues(a, b); }
constexpr TkrCompareResult krCmpI8(int8_t a, int8_t b) noexcept { return krCompareValues(a, b); }
constexpr TkrCompareResult krCmpI16(int16_t a, int16_t b) noexcept { return krCompareValues(a, b); }
constexpr TkrCompareResult krCmpI32(int32_t a, int32_t b) noexcept { return krCompareValues(a, b); }
constexpr TkrCompareResult krCmpI64(int64_t a, int64_t b) noexcept { return krCompareValues(a, b); }
// Two signed 64-bit integers given by address (which need not be aligned).
TkrCompareResult krCompareInt64AtPointers(const void* a, const void* b) noexcept;
// Two addresses compared as unsigned numbers.
TkrCompareResult krCmpPtr(const void* a, const void* b) noexcept;
TkrCompareResult krCompareObjectRefs(const void* a, const void* b) noexcept;
// 0 when neither is greater nor less (a NaN on either side included).
TkrCompareResult krCompareSingles(float a, float b) noexcept;
TkrCompareResult krCompareDoubles(double a, double b) noexcept;
// `aLen` bytes as unsigned bytes; the first difference decides; `aLen` of 0 or less gives 0.
TkrCompareResult krCmpBytes(const void* a, const void* b, int32_t aLen) noexcept;
// Both non-empty: the common prefix as krCmpBytes; when that is equal or either is empty, the lengths.
TkrCompareResult krCompareByteArrays(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
// Short strings: a length byte followed by up to 255 8-bit characters. Each is cut to `aMaxLen`
// characters; bytes compare unsigned until a difference, then the cut lengths decide.
TkrCompareResult krCmpShStr(const uint8_t* a, const uint8_t* b, uint8_t aMaxLen) noexcept;
// As krCmpShStr with the ASCII letters a to z folded to upper case.
TkrCompareResult krCmpShStrUC(const uint8_t* a, const uint8_t* b, uint8_t aMaxLen) noexcept;

// Same length and same bytes; two empty arrays are equal.
bool krSameDynBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
// Character-exact prefix test; an empty prefix is a prefix of every string.
bool krStartsWith(std::u16string_view aString, std::u16string_view aPrefix) noexcept;

constexpr uint32_t krMinW32(uint32_t a, uint32_t b) noexcept { return a < b ? a : b; }
constexpr uint32_t krLargerCardinal(uint32_t a, uint32_t b) noexcept { return a > b ? a : b; }
constexpr uint16_t krLargerWord(uint16_t a, uint16_t b) noexcept { return a > b ? a : b; }
constexpr int32_t krMinI32(int32_t a, int32_t b) noexcept { return a < b ? a : b; }
constexpr int32_t krMaxI32(int32_t a, int32_t b) noexcept { return a > b ? a : b; }
constexpr int64_t krMinI64(int64_t a, int64_t b) noexcept { return a < b ? a : b; }
constexpr int64_t krLargerInt64(int64_t a, int64_t b) noexcept { return a > b ? a : b; }

// (aHigh shl 32) or aLow, with `aLow` taken unsigned.
constexpr int64_t krJoinHighLow32(int32_t aHigh, uint32_t aLow) noexcept {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(aHigh)) << 32) | aLow);
}

// Bit sets: arrays of 32-bit words; bit i lives in word i / 32 at bit position i % 32.
inline void krSetBit(uint32_t* aSet, uint32_t i) noexcept { aSet[i >> 5] |= 1u << (i & 31); }
inline void krClearBit(uint32_t* aSet, uint32_t i) noexcept { aSet[i >> 5] &= ~(1u << (i & 31)); }
inline bool krIsBitSet(const uint32_t* aSet, uint32_t i) noexcept { return (aSet[i >> 5] >> (i & 31)) & 1u; }
// Fill (n + 7) / 8 bytes with 0x00 / 0xFF.
void krZeroBitSet(uint32_t* aSet, int32_t n) noexcept;
void krSetAllBits(uint32_t* aSet, int32_t n) noexcept;
// Index of the lowest clear bit, scanning whole words from word 0; -1 when the first clear bit is at
// or beyond `n`.
int32_t krFindFirstZeroBit(const uint32_t* aSet, int32_t n) noexcept;
// ORs the first (n + 7) / 32 whole words, then the ((n + 7) / 8) % 4 following bytes.
void krOrBitSets(uint32_t* aDest, const uint32_t* aSrc, int32_t n) noexcept;

// The ELF hash (System V ABI) of a byte block, and of a string's UTF-16LE bytes (two per unit).
uint32_t krCalcELFHash(const void* aData, int32_t aLength) noexcept;
uint32_t krCalcStrELFHash(std::u16string_view aString) noexcept;

}  // namespace kr
