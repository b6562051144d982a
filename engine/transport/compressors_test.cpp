/*
 * Checks the compressor registry and both coders by calling the registered class tables directly,
 * with no frames or transport involved. Two helpers wrap the calls: one sizes the work block as a
 * real caller must and reports the coder's raw answer, the other expands into a buffer of the
 * announced size. The registry is process-wide state shared by the tests, so a test that changes
 * it has to put the standard entries back before it ends. The coder tests cover round trips, exact
 * coded bytes, data that does not shrink, and input that has to raise EzDecompressionError.
 */
#include "engine/transport/compressors.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;

// The block is cut to the answer only when the data shrank. Otherwise it keeps its full work size,
// because an answer such as 0xFFFFFFFF is a signal and not a length; callers look at aResult to
// tell the two apart.
Bytes Compressed(const TkrCompressorClass& aClass, const Bytes& aPlain, uint32_t& aResult) {
    Bytes target(krCompressBufferSize(aPlain.size()));
    aResult = aClass.Compress(aPlain.data(), target.data(), static_cast<uint32_t>(aPlain.size()));
    if (aResult < aPlain.size()) target.resize(aResult);
    return target;
}

Bytes Expanded(const TkrCompressorClass& aClass, const Bytes& aPacked, uint32_t aSize) {
    Bytes out(aSize);
    aClass.Uncompress(aPacked.data(), out.data(), static_cast<uint32_t>(aPacked.size()), aSize);
    return out;
}

TEST(Compressors, RegistryHoldsTheTenStandardTypes) {
    for (int type = 1; type <= 9; ++type)
        EXPECT_EQ(krGetCompressor(static_cast<uint8_t>(type)), &TkrZipCompressorLevels[type - 1]);
    EXPECT_EQ(krGetCompressor(10), &TkrRleCompressor);
    EXPECT_EQ(krGetCompressor(0), nullptr);
    EXPECT_EQ(krGetCompressor(11), nullptr);
    EXPECT_EQ(krGetCompressorDescription(1), u"zLib (1) Best speed");
    EXPECT_EQ(krGetCompressorDescription(9), u"zLib (9) Best Compression");
    EXPECT_EQ(krGetCompressorDescription(10), u"RLE");
}

TEST(Compressors, ATakenSlotIsRefusedAndUnregisterEmptiesOnlyItsClass) {
    EXPECT_THROW(krRegisterCompressor(&TkrRleCompressor, 3, u"again"), EkrCompressorException);
    EXPECT_EQ(krGetCompressor(3), &TkrZipCompressorLevels[2]);
    krRegisterCompressor(&TkrRleCompressor, 200, u"spare");
    // Removal goes by class, not by type, so this one call empties slot 200 and also the standard
    // slot 10.
    krUnregisterCompressor(&TkrRleCompressor);
    EXPECT_EQ(krGetCompressor(200), nullptr);
    EXPECT_EQ(krGetCompressor(10), nullptr);
    EXPECT_EQ(krGetCompressor(9), &TkrZipCompressorLevels[8]);
    // Puts the standard entry back; without it, a lookup of type 10 later in the same process
    // would find an empty slot.
    krRegisterCompressor(&TkrRleCompressor, 10, u"RLE");
}

TEST(Compressors, RunLengthCodesTheDocumentedExamples) {
    struct Case {
        Bytes Plain;
        Bytes Coded;
    };
    // Four equal bytes become escape 0x83, count 4, value. A lone 0x83 must itself be written as a
    // run of one, or the decoder would take it for an escape. Two equal bytes stay literal, since
    // a run costs three. The count is one byte, so 300 splits into 255 (0xFF) and 45 (0x2D).
    const Case cases[] = {
        {{0x41, 0x41, 0x41, 0x41, 0x42}, {0x83, 0x04, 0x41, 0x42}},
        {{0x83}, {0x83, 0x01, 0x83}},
        {{0x41, 0x41, 0x42}, {0x41, 0x41, 0x42}},
        {Bytes(300, 0x41), {0x83, 0xFF, 0x41, 0x83, 0x2D, 0x41}},
    };
    for (const Case& c : cases) {
        Bytes target(krCompressBufferSize(c.Plain.size()));
        const uint32_t n =
            TkrRleCompressor.Compress(c.Plain.data(), target.data(), static_cast<uint32_t>(c.Plain.size()));
        // Has to stop the test on failure, since begin() + n below would otherwise point past the
        // block.
        ASSERT_LE(n, target.size());
        EXPECT_EQ(Bytes(target.begin(), target.begin() + n), c.Coded);
        EXPECT_EQ(Expanded(TkrRleCompressor, c.Coded, static_cast<uint32_t>(c.Plain.size())), c.Plain);
    }
    // Scattered escape bytes grow: the result reaches the size and the data goes out plain.
    Bytes escapes(1000, 0x83);
    // Leaves 500 single 0x83 bytes between 0x41 bytes. At three coded bytes each they would need
    // 1500 bytes alone, more than the 1000 of the input.
    for (size_t i = 1; i < escapes.size(); i += 2) escapes[i] = 0x41;
    uint32_t result = 0;
    Compressed(TkrRleCompressor, escapes, result);
    EXPECT_GE(result, 1000u);
}

// Size is the length announced to the decoder. The first case asks for five bytes in a target of
// four, the last yields two of three: stopping short is refused just like running over.
TEST(Compressors, RunLengthInputThatLeavesItsBuffersIsRefused) {
    const struct {
        Bytes Coded;
        uint32_t Size;
    } bad[] = {
        {{0x83, 0x05, 0x41}, 4},  // run passes the target
        {{0x41, 0x42, 0x43}, 2},  // literals pass the target
        {{0x41, 0x83, 0x02}, 3},  // escape in the last two bytes
        {{0x83}, 1},              // escape as the last byte
        {{0x83, 0x02, 0x41}, 3},  // shorter than announced
    };
    for (const auto& b : bad) {
        Bytes out(b.Size);
        EXPECT_THROW(TkrRleCompressor.Uncompress(b.Coded.data(), out.data(),
                                                 static_cast<uint32_t>(b.Coded.size()), b.Size),
                     EzDecompressionError);
    }
}

TEST(Compressors, ZlibRoundTripsEveryLevelAndRefusesRandomData) {
    Bytes text;
    // The literal has 24 characters, so the index i % 24 stays clear of its terminating zero.
    for (int i = 0; i < 2000; ++i) text.push_back(static_cast<uint8_t>("select * from customers "[i % 24]));
    for (const TkrCompressorClass& zip : TkrZipCompressorLevels) {
        uint32_t n = 0;
        const Bytes packed = Compressed(zip, text, n);
        ASSERT_LT(n, text.size()) << zip.ClassName;
        // In the zlib format the low four bits of the first byte give the method, and 8 is
        // deflate. This tells a zlib stream from a raw deflate one.
        EXPECT_EQ(packed[0] & 0x0F, 8) << "zlib format";
        EXPECT_EQ(Expanded(zip, packed, static_cast<uint32_t>(text.size())), text);
    }
    // The fixed seed gives the same noise on each run, so the outcome does not vary.
    std::mt19937 random(7);
    Bytes noise(600);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    uint32_t n = 0;
    Compressed(TkrZipCompressorLevels[8], noise, n);
    EXPECT_EQ(n, 0xFFFFFFFFu);
}

TEST(Compressors, ZlibExpansionToAnotherLengthFails) {
    const Bytes text(1000, 'a');
    uint32_t n = 0;
    Bytes packed = Compressed(TkrZipCompressorLevels[5], text, n);
    Bytes small(999);
    EXPECT_THROW(TkrZipCompressorLevels[5].Uncompress(packed.data(), small.data(), n, 999),
                 EzDecompressionError);
    Bytes large(1001);
    EXPECT_THROW(TkrZipCompressorLevels[5].Uncompress(packed.data(), large.data(), n, 1001),
                 EzDecompressionError);
    packed[n / 2] ^= 0x55;
    Bytes exact(1000);
    EXPECT_THROW(TkrZipCompressorLevels[5].Uncompress(packed.data(), exact.data(), n, 1000),
                 EzDecompressionError);
    // The altered byte sits at index n / 2, just behind the part passed here, so this input is
    // intact but cut short and tests truncation alone.
    EXPECT_THROW(TkrZipCompressorLevels[5].Uncompress(packed.data(), exact.data(), n / 2, 1000),
                 EzDecompressionError);
}

}  // namespace
}  // namespace kr
