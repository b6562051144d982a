/*
 * Pins down the edge cases of the shared routines with small fixed inputs: sign and NaN handling,
 * empty and negative lengths, and bits around a word border. The tests share no data, so each can
 * run alone.
 */
#include "engine/foundation/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kr {
namespace {

TEST(Utils, IntegerAndFloatComparisons) {
    // Taken as signed, 0xFFFFFFFF would be -1 and the result would flip.
    EXPECT_EQ(krCmpW32(0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(krCmpI32(-1, 1), -1);
    // A comparison by subtraction would overflow on this pair.
    EXPECT_EQ(krCmpI64(INT64_MIN, INT64_MAX), -1);
    EXPECT_EQ(krCmpB8(7, 7), 0);
    int64_t a = -5;
    int64_t b = 3;
    EXPECT_EQ(krCompareInt64AtPointers(&a, &b), -1);
    double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is neither below nor above 1.0, so both tests in krCompareValues fail and 0 is left.
    EXPECT_EQ(krCompareDoubles(nan, 1.0), 0);
    EXPECT_EQ(krCompareDoubles(2.0, 1.0), 1);
    EXPECT_EQ(krCompareSingles(1.0f, 2.0f), -1);
    EXPECT_EQ(krJoinHighLow32(1, 0xFFFFFFFFu), 0x1FFFFFFFFll);
    EXPECT_EQ(krJoinHighLow32(-1, 0), static_cast<int64_t>(0xFFFFFFFF00000000ull));
}

TEST(Utils, ByteComparisons) {
    std::vector<uint8_t> a{1, 2};
    std::vector<uint8_t> b{1, 2, 0};
    std::vector<uint8_t> empty;
    std::vector<uint8_t> high{0x80};
    std::vector<uint8_t> low{0x7F, 0x7F};
    EXPECT_EQ(krCompareByteArrays(a, b), -1);
    EXPECT_EQ(krCompareByteArrays(empty, a), -1);
    EXPECT_EQ(krCompareByteArrays(empty, empty), 0);
    EXPECT_EQ(krCompareByteArrays(high, low), 1);  // unsigned bytes decide before the lengths
    EXPECT_EQ(krCmpBytes(a.data(), b.data(), 0), 0);
    // The length is checked before it is cast to size_t, where -3 would become a huge count.
    EXPECT_EQ(krCmpBytes(high.data(), low.data(), -3), 0);
    EXPECT_TRUE(krSameDynBytes(empty, empty));
    EXPECT_FALSE(krSameDynBytes(a, b));
}

TEST(Utils, ShortStrings) {
    const uint8_t abc[] = {3, 'a', 'b', 'c'};
    const uint8_t abd[] = {3, 'a', 'b', 'd'};
    const uint8_t ab[] = {2, 'A', 'B'};
    // Cut to two characters, both strings are "ab".
    EXPECT_EQ(krCmpShStr(abc, abd, 2), 0);
    EXPECT_EQ(krCmpShStr(abc, abd, 3), -1);
    EXPECT_EQ(krCmpShStr(ab, abc, 255), -1);   // 'A' < 'a'
    EXPECT_EQ(krCmpShStrUC(abc, ab, 255), 1);  // equal prefix, then the longer one
    EXPECT_EQ(krCmpShStrUC(abc, ab, 2), 0);
}

TEST(Utils, BitSets) {
    uint32_t words[2] = {0xFFFFFFFFu, 0x00000001u};
    // Word 0 is full and word 1 has only bit 0 set, so the first clear bit is 32 + 1 = 33. With n
    // = 33 the same bit is out of range.
    EXPECT_EQ(krFindFirstZeroBit(words, 40), 33);
    EXPECT_EQ(krFindFirstZeroBit(words, 33), -1);
    EXPECT_EQ(krFindFirstZeroBit(words, 0), -1);

    // The third word is a guard that shows whether the fill runs too far.
    uint32_t set[3] = {0, 0, 0xDEADBEEF};
    krSetAllBits(set, 33);  // 5 bytes
    EXPECT_EQ(set[0], 0xFFFFFFFFu);
    // (33 + 7) >> 3 is 5, so one byte of word 1 is filled, the low one on a little-endian host.
    EXPECT_EQ(set[1], 0x000000FFu);
    EXPECT_EQ(set[2], 0xDEADBEEFu);
    krClearBit(set, 3);
    EXPECT_FALSE(krIsBitSet(set, 3));
    krSetBit(set, 3);
    EXPECT_TRUE(krIsBitSet(set, 3));
    krZeroBitSet(set, 64);
    EXPECT_EQ(set[0], 0u);
    EXPECT_EQ(set[1], 0u);

    uint32_t dest[2] = {0x1, 0x0};
    const uint32_t src[2] = {0x80000000u, 0xFFFFFFFFu};
    krOrBitSets(dest, src, 40);  // one word and one byte
    EXPECT_EQ(dest[0], 0x80000001u);
    // The other three bytes of the second source word must stay out.
    EXPECT_EQ(dest[1], 0x000000FFu);
}

TEST(Utils, ElfHash) {
    EXPECT_EQ(krCalcELFHash("", 0), 0u);
    EXPECT_EQ(krCalcStrELFHash(u""), 0u);
    // "A" as UTF-16LE is 41 00.
    const uint8_t bytes[] = {0x41, 0x00};
    EXPECT_EQ(krCalcStrELFHash(u"A"), krCalcELFHash(bytes, 2));
    // One byte is too short to reach the top four bits, so it comes out unchanged.
    EXPECT_EQ(krCalcELFHash("A", 1), 0x41u);
    // A long input exercises the high-nibble fold; known value of the System V hash.
    EXPECT_EQ(krCalcELFHash("printf", 6), 0x077905A6u);
}

TEST(Utils, StartsWith) {
    EXPECT_TRUE(krStartsWith(u"abc", u""));
    EXPECT_TRUE(krStartsWith(u"abc", u"ab"));
    EXPECT_FALSE(krStartsWith(u"abc", u"Ab"));
    EXPECT_FALSE(krStartsWith(u"ab", u"abc"));
}

}  // namespace
}  // namespace kr
