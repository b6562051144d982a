#include "engine/foundation/cipher_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/error_code_test_support.h"
#include "engine/foundation/errors.h"
#include "platform/variant.h"

namespace kr {
namespace {

using test_support::RaisedErrorCode;

const TkrBaseCipherClass kBlowFish = TkrBlowFishRC4::ClassRef();

std::vector<uint8_t> Bytes(std::string_view aText) { return {aText.begin(), aText.end()}; }

os::Variant Sealed(std::vector<uint8_t> aBytes) { return os::Variant(std::move(aBytes)); }

TEST(CipherHelpersTest, SealedLayoutIsByteExact) {
    const auto key = Bytes("key");
    const auto sealed = krCipherSealBytes(kBlowFish, key, {});
    ASSERT_EQ(sealed.size(), 73u);  // 65 + a body of 8 bytes
    const std::vector<uint8_t> head = {0x06, 11,  'B', 'l', 'o',  'w', 'f', 'i', 's',
                                       'h',  'R', 'C', '4', 0x0A, 16,  0,   0,   0};
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 18), head);
    const std::vector<uint8_t> ivTag = {0x0A, 8, 0, 0, 0}, bodyTag = {0x0A, 8, 0, 0, 0},
                               macTag = {0x0A, 8, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 34, sealed.begin() + 39), ivTag);
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 47, sealed.begin() + 52), bodyTag);
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 60, sealed.begin() + 65), macTag);

    // Body length L = 8 × ceiling((5 + N) / 8).
    for (auto [n, body] : {std::pair{3u, 8u}, {4u, 16u}, {11u, 16u}, {12u, 24u}, {100u, 112u}}) {
        const std::vector<uint8_t> plain(n, 0x42);
        EXPECT_EQ(krCipherSealBytes(kBlowFish, key, plain).size(), 65u + body) << n;
    }

    // The body deciphers to a binary value of the plaintext followed by zero padding.
    const auto plain = Bytes("abc");
    const auto value = krCipherSealBytes(kBlowFish, key, plain);
    auto cipher = kBlowFish->DeriveKey(key.data(), 3, value.data() + 18, 16, "BlowfishRC4");
    std::vector<uint8_t> body(value.begin() + 52, value.begin() + 60);
    ASSERT_TRUE(cipher->DecodeKey(value.data() + 39, body.data(), 8, value.data() + 65));
    EXPECT_EQ(body, (std::vector<uint8_t>{0x0A, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(CipherHelpersTest, SealAndOpenRoundTrips) {
    const auto key = Bytes("s3cret");
    const auto plain = Bytes("the user's secret");
    const auto a = krCipherSealBytes(kBlowFish, key, plain);
    const auto b = krCipherSealBytes(kBlowFish, key, plain);
    EXPECT_NE(a, b);  // fresh salt and IV
    std::string name = "stale";
    EXPECT_EQ(krCipherOpenBytes(key, Sealed(a), &name), plain);
    EXPECT_EQ(name, "BlowfishRC4");
    EXPECT_EQ(krCipherOpenBytes(key, Sealed(b)), plain);
    EXPECT_TRUE(krCipherOpenBytes(key, Sealed(krCipherSealBytes(kBlowFish, key, {}))).empty());

    // Text and passphrases; an empty passphrase is the one-space passphrase.
    const std::u16string text = u"Grüße \u20AC";
    EXPECT_EQ(krCipherOpenString(key, Sealed(krCipherSealString(kBlowFish, key, text))), text);
    const auto byPhrase = krCipherSealBytesByPassphrase(kBlowFish, u"pässword", plain);
    EXPECT_EQ(krCipherOpenBytesByPassphrase(u"pässword", Sealed(byPhrase)), plain);
    EXPECT_EQ(krCipherOpenBytes(Bytes("p\xC3\xA4ssword"), Sealed(byPhrase)), plain);  // its UTF-8 bytes
    const auto empty = krCipherSealBytesByPassphrase(kBlowFish, u"", plain);
    EXPECT_EQ(krCipherOpenBytes(Bytes(" "), Sealed(empty)), plain);

    // Salted values seal fresh random bytes of the size asked.
    const auto salted = krCipherSealSaltedByPassphrase(kBlowFish, u"pw", 32);
    EXPECT_EQ(salted.size(), 65u + 40u);
    EXPECT_EQ(krCipherOpenBytesByPassphrase(u"pw", Sealed(salted)).size(), 32u);
    EXPECT_THROW(krCipherSealSalted(kBlowFish, key, 12), EAssertionFailed);
}

TEST(CipherHelpersTest, WrongKeyDamageAndUnknownAlgorithmGiveAnEmptyResult) {
    const auto key = Bytes("right");
    const auto plain = Bytes("payload");
    auto sealed = krCipherSealBytes(kBlowFish, key, plain);
    std::string name;
    EXPECT_TRUE(krCipherOpenBytes(Bytes("wrong"), Sealed(sealed), &name).empty());
    EXPECT_EQ(name, "BlowfishRC4");
    for (size_t at : {size_t{20}, size_t{40}, size_t{55}, sealed.size() - 1}) {  // salt, IV, body, MAC
        auto damaged = sealed;
        damaged[at] ^= 0x01;
        EXPECT_TRUE(krCipherOpenBytes(key, Sealed(damaged)).empty()) << at;
    }
    auto unknown = sealed;
    unknown[2] = 'X';
    EXPECT_TRUE(krCipherOpenBytes(key, Sealed(unknown), &name).empty());
    EXPECT_EQ(name, "XlowfishRC4");

    // No data: null, empty, an empty array.
    name = "stale";
    EXPECT_TRUE(krCipherOpenBytes(key, os::Variant::Null(), &name).empty());
    EXPECT_EQ(name, "");
    EXPECT_TRUE(krCipherOpenBytes(key, os::Variant(), &name).empty());
    EXPECT_TRUE(krCipherOpenBytes(key, Sealed({})).empty());
    EXPECT_TRUE(krCipherOpen(key.data(), 5, sealed.data(), -1).empty());
}

TEST(CipherHelpersTest, MalformedFramingIsAnIncompatibleStream) {
    const auto key = Bytes("k");
    const auto sealed = krCipherSealBytes(kBlowFish, key, Bytes("data"));
    // Truncated anywhere: never a read past the end.
    for (size_t keep : {size_t{1}, size_t{10}, size_t{30}, sealed.size() - 1}) {
        std::vector<uint8_t> cut(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(RaisedErrorCode([&] { krCipherOpenBytes(key, Sealed(cut)); }), DBIERR_KR_INCOMPATSTREAM)
            << keep;
    }
    // A length field far beyond the data.
    auto huge = sealed;
    huge[48] = 0xFF;
    huge[49] = 0xFF;
    huge[50] = 0xFF;
    EXPECT_EQ(RaisedErrorCode([&] { krCipherOpenBytes(key, Sealed(huge)); }), DBIERR_KR_INCOMPATSTREAM);
    // An IV of the wrong length: re-frame with a 4-byte IV.
    std::vector<uint8_t> shortIv(sealed.begin(), sealed.begin() + 34);
    for (uint8_t b : {0x0A, 4, 0, 0, 0, 1, 2, 3, 4}) shortIv.push_back(b);
    shortIv.insert(shortIv.end(), sealed.begin() + 47, sealed.end());
    EXPECT_EQ(RaisedErrorCode([&] { krCipherOpenBytes(key, Sealed(shortIv)); }), DBIERR_KR_INCOMPATSTREAM);
    // An odd byte count cannot be a string.
    EXPECT_EQ(RaisedErrorCode([&] {
                  krCipherOpenString(key, Sealed(krCipherSealBytes(kBlowFish, key, Bytes("odd"))));
              }),
              DBIERR_KR_INCOMPATSTREAM);
}

}  // namespace
}  // namespace kr
