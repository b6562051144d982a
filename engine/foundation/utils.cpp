/*
 * Orders values three ways, handles bit sets and hashes bytes. Most comparisons narrow down to a
 * small core: krCompareValues for numbers and addresses, krCmpBytes for raw memory. The functions
 * work only on their arguments, so they can be called in any order.
 */
#include "engine/foundation/utils.h"

#include <algorithm>
#include <cstring>

namespace kr {

TkrCompareResult krCompareInt64AtPointers(const void* a, const void* b) noexcept {
    int64_t x;
    int64_t y;
    // Copying the bytes works at any alignment, where dereferencing a cast pointer would not.
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return krCmpI64(x, y);
}

TkrCompareResult krCmpPtr(const void* a, const void* b) noexcept {
    // Compared as integers because the built-in < on unrelated pointers has an unspecified result.
    return krCompareValues(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

TkrCompareResult krCompareObjectRefs(const void* a, const void* b) noexcept { return krCmpPtr(a, b); }

TkrCompareResult krCompareSingles(float a, float b) noexcept { return krCompareValues(a, b); }

TkrCompareResult krCompareDoubles(double a, double b) noexcept { return krCompareValues(a, b); }

TkrCompareResult krCmpBytes(const void* a, const void* b, int32_t aLen) noexcept {
    if (aLen <= 0) return 0;
    int r = std::memcmp(a, b, static_cast<size_t>(aLen));
    // memcmp promises only the sign of its result. Narrowing it straight to int8_t could turn 256
    // into 0, so it is reduced first.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

TkrCompareResult krCompareByteArrays(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (!a.empty() && !b.empty()) {
        TkrCompareResult r =
            krCmpBytes(a.data(), b.data(), static_cast<int32_t>(std::min(a.size(), b.size())));
        if (r != 0) return r;
    }
    return krCmpI32(static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size()));
}

namespace {

inline uint8_t AsciiUpper(uint8_t c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}

template <bool kFoldCase>
TkrCompareResult CompareShortStrings(const uint8_t* a, const uint8_t* b, uint8_t aMaxLen) noexcept {
    uint8_t la = std::min(a[0], aMaxLen);
    uint8_t lb = std::min(b[0], aMaxLen);
    uint8_t common = std::min(la, lb);
    for (uint8_t i = 1; i <= common; ++i) {
        uint8_t x = kFoldCase ? AsciiUpper(a[i]) : a[i];
        uint8_t y = kFoldCase ? AsciiUpper(b[i]) : b[i];
        if (x != y) return x < y ? -1 : 1;
    }
    return krCmpB8(la, lb);
}

}  // namespace

TkrCompareResult krCmpShStr(const uint8_t* a, const uint8_t* b, uint8_t aMaxLen) noexcept {
    return CompareShortStrings<false>(a, b, aMaxLen);
}

TkrCompareResult krCmpShStrUC(const uint8_t* a, const uint8_t* b, uint8_t aMaxLen) noexcept {
    return CompareShortStrings<true>(a, b, aMaxLen);
}

bool krSameDynBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    // An empty span may have a null data(), which must not reach memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool krStartsWith(std::u16string_view aString, std::u16string_view aPrefix) noexcept {
    // substr stops at the end of the string, so a prefix longer than the string simply compares
    // unequal.
    return aString.substr(0, aPrefix.size()) == aPrefix;
}

void krZeroBitSet(uint32_t* aSet, int32_t n) noexcept {
    if (n > -7) std::memset(aSet, 0x00, static_cast<size_t>((n + 7) >> 3));
}

void krSetAllBits(uint32_t* aSet, int32_t n) noexcept {
    if (n > -7) std::memset(aSet, 0xFF, static_cast<size_t>((n + 7) >> 3));
}

int32_t krFindFirstZeroBit(const uint32_t* aSet, int32_t n) noexcept {
    if (n <= 0) return -1;
    // Widened to 64 bits so that n + 31 cannot overflow near INT32_MAX.
    int32_t words = static_cast<int32_t>((static_cast<int64_t>(n) + 31) >> 5);
    for (int32_t w = 0; w < words; ++w) {
        uint32_t inverted = ~aSet[w];
        if (inverted != 0) {
            int32_t bit = w * 32 + __builtin_ctz(inverted);
            // The last word can have clear bits at or past n, and those do not count.
            return bit < n ? bit : -1;
        }
    }
    return -1;
}

void krOrBitSets(uint32_t* aDest, const uint32_t* aSrc, int32_t n) noexcept {
    if (n <= -7) return;
    // For n = 33, 40 >> 5 gives one word and (40 >> 3) & 3 gives one byte. Whole bytes are merged,
    // so bits 33 to 39 are taken over too.
    int32_t words = (n + 7) >> 5;
    for (int32_t i = 0; i < words; ++i) aDest[i] |= aSrc[i];
    int32_t bytes = ((n + 7) >> 3) & 3;
    auto* dest = reinterpret_cast<uint8_t*>(aDest + words);
    const auto* src = reinterpret_cast<const uint8_t*>(aSrc + words);
    for (int32_t i = 0; i < bytes; ++i) dest[i] |= src[i];
}

namespace {

// The top four bits are XORed back in at bits 4 to 7 and then cleared. The result stays below
// 2^28, so the next shift by 4 loses nothing.
inline uint32_t ElfStep(uint32_t h, uint8_t byte) noexcept {
    h = (h << 4) + byte;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    return h & ~g;
}

}  // namespace

uint32_t krCalcELFHash(const void* aData, int32_t aLength) noexcept {
    const auto* p = static_cast<const uint8_t*>(aData);
    uint32_t h = 0;
    for (int32_t i = 0; i < aLength; ++i) h = ElfStep(h, p[i]);
    return h;
}

uint32_t krCalcStrELFHash(std::u16string_view aString) noexcept {
    uint32_t h = 0;
    for (char16_t unit : aString) {
        // The bytes are taken from the value, low one first, so the hash does not depend on the
        // byte order of the host.
        h = ElfStep(h, static_cast<uint8_t>(unit & 0xFF));
        h = ElfStep(h, static_cast<uint8_t>(unit >> 8));
    }
    return h;
}

}  // namespace kr
