#include "engine/foundation/cipher_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/cipher_aes_gcm.h"
#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/cipher_test_support.h"
#include "engine/foundation/error_code_test_support.h"
#include "engine/foundation/errors.h"
#include "platform/variant.h"

namespace kr {
namespace {

using test_support::HexBytes;
using test_support::RaisedErrorCode;

const TkrBaseCipherClass kBlowFish = TkrBlowFishRC4::ClassRef();
const TkrBaseCipherClass kAes = TkrAesGcm256::ClassRef();

// Tests seal AES256GCM values with a low iteration count; it is recorded in the value and honoured.
const TkrSealOptions kQuick{1000};

std::vector<uint8_t> Bytes(std::string_view aText) { return {aText.begin(), aText.end()}; }

os::Variant Sealed(std::vector<uint8_t> aBytes) { return os::Variant(std::move(aBytes)); }

// Values sealed by BlowfishRC4 before AES256GCM existed, as they are stored in tables: they must keep
// opening, byte for byte.
const std::vector<uint8_t> kOldKey = Bytes("old key");
const char kOldBytes[] =  // "sealed long ago" under kOldKey
    "060b426c6f77666973685243340a100000002ddf5ad3926754036b9fed29c529fd690a080000007592bc4c0d7813cd0a1800"
    "0000f1e54988e2d9a4564a83af694e617f98af2294a9400a306f0a08000000ce6cb8ab29ca1ba6";
const char kOldByPassphrase[] =  // 64 bytes of 0x5A under the passphrase "Devuzuz"
    "060b426c6f77666973685243340a10000000eeb10e4b2850d652255fc36e46026f830a08000000c6b45d467190f52c0a4800"
    "0000377dd3e21242803fc19c83ca434850cea36438a68364de68df4ffe0d0c9354d557ce91f2a8e1d4fab54160ae60fee3bd"
    "e25249c1b1535bcde387c370faa39af68509a9568cd24e0c0a0800000011e948358c4afdd0";
const char kOldString[] =  // the text "Orders$pw" under kOldKey
    "060b426c6f77666973685243340a100000008705b9be8800d8bc25b8da4afe5656ea0a08000000303263fce58b67400a1800"
    "0000e2a289c39752ffac96f388e5ca0faf705bcdc086feb6058e0a08000000b65f1c4c9f29ba2b";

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
    EXPECT_EQ(RaisedErrorCode(
                  [&] { krCipherOpenString(key, Sealed(krCipherSealBytes(kBlowFish, key, Bytes("odd")))); }),
              DBIERR_KR_INCOMPATSTREAM);
}

TEST(CipherHelpersTest, ValuesSealedByBlowfishRC4StillOpen) {
    std::string name;
    EXPECT_EQ(krCipherOpenBytes(kOldKey, Sealed(HexBytes(kOldBytes)), &name), Bytes("sealed long ago"));
    EXPECT_EQ(name, "BlowfishRC4");
    EXPECT_EQ(krCipherOpenBytesByPassphrase(u"Devuzuz", Sealed(HexBytes(kOldByPassphrase))),
              std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(krCipherOpenString(kOldKey, Sealed(HexBytes(kOldString))), u"Orders$pw");
    EXPECT_TRUE(krCipherOpenBytes(Bytes("new key"), Sealed(HexBytes(kOldBytes))).empty());
    EXPECT_TRUE(krCipherOpenBytesByPassphrase(u"devuzuz", Sealed(HexBytes(kOldByPassphrase))).empty());

    const TkrSealedInfo info = krCipherSealedInfo(Sealed(HexBytes(kOldByPassphrase)));
    EXPECT_EQ(info.Name, "BlowfishRC4");
    EXPECT_EQ(info.Class, kBlowFish);
    EXPECT_EQ(info.Cost, 0u);
}

TEST(CipherHelpersTest, NewValuesAreSealedWithAes256Gcm) {
    ASSERT_EQ(TkrBaseCipher::PreferredKeyWrapClass(), kAes);
    const auto key = Bytes("key");
    const auto sealed = krCipherSealBytes(kAes, key, Bytes("abc"), kQuick);
    // name, a salt item of 21 bytes (derivation 1, count 1000, 16 random bytes), a 12-byte IV, the body of
    // one 16-byte block, a 16-byte tag
    ASSERT_EQ(sealed.size(), 96u);
    const std::vector<uint8_t> head = {0x06, 9,  'A', 'E', 'S', '2', '5',  '6',  'G', 'C', 'M',
                                       0x0A, 21, 0,   0,   0,   1,   0xE8, 0x03, 0,   0};
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 21), head);
    const std::vector<uint8_t> ivTag = {0x0A, 12, 0, 0, 0}, bodyTag = {0x0A, 16, 0, 0, 0},
                               macTag = {0x0A, 16, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 37, sealed.begin() + 42), ivTag);
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 54, sealed.begin() + 59), bodyTag);
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 75, sealed.begin() + 80), macTag);
    // Body length L = 16 × ceiling((5 + N) / 16); a value is 80 + L bytes.
    for (auto [n, body] : {std::pair{0u, 16u}, {11u, 16u}, {12u, 32u}, {64u, 80u}}) {
        EXPECT_EQ(krCipherSealBytes(kAes, key, std::vector<uint8_t>(n, 1), kQuick).size(), 80u + body) << n;
    }

    // It opens with the right key only, through every member of the family.
    std::string name;
    EXPECT_EQ(krCipherOpenBytes(key, Sealed(sealed), &name), Bytes("abc"));
    EXPECT_EQ(name, "AES256GCM");
    EXPECT_TRUE(krCipherOpenBytes(Bytes("kez"), Sealed(sealed), &name).empty());
    EXPECT_EQ(name, "AES256GCM");
    EXPECT_TRUE(krCipherOpenBytes({}, Sealed(sealed)).empty());
    EXPECT_EQ(krCipherOpenString(key, Sealed(krCipherSealString(kAes, key, u"Grüße", kQuick))), u"Grüße");
    const auto byPhrase = krCipherSealBytesByPassphrase(kAes, u"", Bytes("x"), kQuick);
    EXPECT_EQ(krCipherOpenBytes(Bytes(" "), Sealed(byPhrase)), Bytes("x"));
    const auto salted = krCipherSealSaltedByPassphrase(kAes, u"pw", 64, kQuick);
    EXPECT_EQ(krCipherOpenBytesByPassphrase(u"pw", Sealed(salted)).size(), 64u);
    EXPECT_TRUE(krCipherOpenBytesByPassphrase(u"pW", Sealed(salted)).empty());
    EXPECT_THROW(krCipherSealSalted(kAes, key, 8, kQuick), EAssertionFailed);
    // An empty plaintext opens to an empty array.
    EXPECT_TRUE(krCipherOpenBytes(key, Sealed(krCipherSealBytes(kAes, key, {}, kQuick))).empty());
}

TEST(CipherHelpersTest, AValuePinnedFromThisFormatOpens) {
    // The text "table password" sealed once under the key "pinned" with 1000 iterations, and checked
    // against an independent PBKDF2-HMAC-SHA256 and AES-256-GCM; a change of the format or the derivation
    // would strand every stored value.
    const char pinned[] =
        "060941455332353647434d0a1500000001e803000085a975df0aaec298ba6a3ee27b0d910e0a0c00000058707e92de58baf6"
        "a89b6ce90a300000004a4046d3b247cdc64d6b33a25281dbb7ff5755855485e7302ebc9f77325c5db1d6d7af6aa4bb41b906"
        "f5ae2f2e4265a20a100000003831c74257ede3e57c15460820c0b7ae";
    EXPECT_EQ(krCipherOpenString(Bytes("pinned"), Sealed(HexBytes(pinned))), u"table password");
}

TEST(CipherHelpersTest, TamperingWithAnAesValueIsDetected) {
    const auto key = Bytes("key");
    const auto sealed = krCipherSealBytes(kAes, key, Bytes("the administrator key"), kQuick);
    ASSERT_EQ(krCipherOpenBytes(key, Sealed(sealed)), Bytes("the administrator key"));
    // salt bytes, the count (a different derivation), IV, body, tag: the key or the tag no longer match.
    for (size_t at : {size_t{17}, size_t{30}, size_t{45}, size_t{60}, sealed.size() - 1}) {
        auto damaged = sealed;
        damaged[at] ^= 0x01;
        EXPECT_TRUE(krCipherOpenBytes(key, Sealed(damaged)).empty()) << at;
    }
    // Another key wrap's name: opened as that key wrap, which cannot read the salt item.
    std::vector<uint8_t> renamed = {0x06, 11, 'B', 'l', 'o', 'w', 'f', 'i', 's', 'h', 'R', 'C', '4'};
    renamed.insert(renamed.end(), sealed.begin() + 11, sealed.end());
    EXPECT_EQ(RaisedErrorCode([&] { krCipherOpenBytes(key, Sealed(renamed)); }), DBIERR_KR_INCOMPATSTREAM);
    // A count of 0 or beyond the limit is refused before any derivation is attempted.
    for (uint8_t high : {uint8_t{0}, uint8_t{0xFF}}) {
        auto count = sealed;
        count[17] = count[18] = count[19] = 0;
        count[20] = high;
        EXPECT_EQ(RaisedErrorCode([&] { krCipherOpenBytes(key, Sealed(count)); }), DBIERR_KR_INCOMPATSTREAM);
        EXPECT_EQ(RaisedErrorCode([&] { krCipherSealedInfo(Sealed(count)); }), DBIERR_KR_INCOMPATSTREAM);
    }
}

TEST(CipherHelpersTest, TheDerivationCostIsStoredAndHonoured) {
    const auto key = Bytes("key");
    for (uint32_t cost : {1u, 1000u, 54321u}) {
        const auto sealed = krCipherSealBytes(kAes, key, Bytes("v"), TkrSealOptions{cost});
        EXPECT_EQ(krCipherSealedInfo(Sealed(sealed)).Cost, cost);
        EXPECT_EQ(krCipherOpenBytes(key, Sealed(sealed)), Bytes("v")) << cost;
    }
    EXPECT_EQ(RaisedErrorCode([&] {
                  krCipherSealBytes(kAes, key, {}, TkrSealOptions{TkrAesGcm256::kMaxIterations + 1});
              }),
              DBIERR_OUTOFRANGE);

    // Without options: the slow count for passphrases and short keys, a single round for full-strength
    // keys. (The slow seal and open take a noticeable fraction of a second each, as they must.)
    const auto byPhrase = krCipherSealBytesByPassphrase(kAes, u"Devuzuz", Bytes("user key"));
    EXPECT_EQ(krCipherSealedInfo(Sealed(byPhrase)).Cost, TkrAesGcm256::kPassphraseIterations);
    EXPECT_EQ(krCipherOpenBytesByPassphrase(u"Devuzuz", Sealed(byPhrase)), Bytes("user key"));
    const std::vector<uint8_t> userKey(64, 0x11);
    const auto byKey = krCipherSealString(kAes, userKey, u"table password");
    EXPECT_EQ(krCipherSealedInfo(Sealed(byKey)).Cost, 1u);
    EXPECT_EQ(krCipherOpenString(userKey, Sealed(byKey)), u"table password");
    // The BlowfishRC4 layout does not change with options.
    EXPECT_EQ(krCipherSealBytes(kBlowFish, key, {}, TkrSealOptions{5}).size(), 73u);

    // No data, or a name no key wrap is registered under.
    EXPECT_EQ(krCipherSealedInfo(os::Variant::Null()).Name, "");
    auto unknown = krCipherSealBytes(kBlowFish, key, {});
    unknown[2] = 'X';
    const TkrSealedInfo info = krCipherSealedInfo(Sealed(unknown));
    EXPECT_EQ(info.Name, "XlowfishRC4");
    EXPECT_EQ(info.Class, nullptr);
}

TEST(CipherHelpersTest, OldValuesAreResealedTheNewWay) {
    std::vector<uint8_t> resealed = {1};
    // A BlowfishRC4 value under a passphrase: the wrong passphrase leaves it alone.
    const os::Variant old = Sealed(HexBytes(kOldByPassphrase));
    EXPECT_TRUE(krCipherNeedsResealByPassphrase(kAes, u"Devuzuz", old, kQuick));
    EXPECT_FALSE(krCipherResealByPassphrase(kAes, u"wrong", old, resealed, kQuick));
    EXPECT_TRUE(resealed.empty());
    ASSERT_TRUE(krCipherResealByPassphrase(kAes, u"Devuzuz", old, resealed, kQuick));
    const TkrSealedInfo info = krCipherSealedInfo(Sealed(resealed));
    EXPECT_EQ(info.Class, kAes);
    EXPECT_EQ(info.Cost, 1000u);
    EXPECT_EQ(krCipherOpenBytesByPassphrase(u"Devuzuz", Sealed(resealed)), std::vector<uint8_t>(64, 0x5A));
    EXPECT_FALSE(krCipherNeedsResealByPassphrase(kAes, u"Devuzuz", Sealed(resealed), kQuick));
    const auto current = resealed;
    EXPECT_FALSE(krCipherResealByPassphrase(kAes, u"Devuzuz", Sealed(current), resealed, kQuick));

    // A cost below what is asked now is brought up; a higher one is kept.
    EXPECT_TRUE(krCipherNeedsResealByPassphrase(kAes, u"Devuzuz", Sealed(current), TkrSealOptions{2000}));
    EXPECT_FALSE(krCipherNeedsResealByPassphrase(kAes, u"Devuzuz", Sealed(current), TkrSealOptions{999}));

    // Byte keys, an empty plaintext (which opens to nothing, like a wrong key, yet is resealed), and a
    // full-strength key whose default cost is one round.
    const std::vector<uint8_t> adminKey(64, 0x22);
    const auto emptyOld = krCipherSealBytes(kBlowFish, adminKey, {});
    ASSERT_TRUE(krCipherReseal(kAes, adminKey, Sealed(emptyOld), resealed));
    EXPECT_EQ(krCipherSealedInfo(Sealed(resealed)).Cost, 1u);
    EXPECT_TRUE(krCipherOpenBytes(adminKey, Sealed(resealed)).empty());
    EXPECT_FALSE(krCipherNeedsReseal(kAes, adminKey, Sealed(resealed)));
    EXPECT_TRUE(krCipherNeedsReseal(kAes, adminKey, Sealed(HexBytes(kOldBytes))));
    EXPECT_FALSE(krCipherReseal(kAes, adminKey, Sealed(HexBytes(kOldBytes)), resealed));  // not its key

    // Nothing stored: nothing to do.
    EXPECT_FALSE(krCipherNeedsReseal(kAes, adminKey, os::Variant::Null()));
    EXPECT_FALSE(krCipherReseal(kAes, adminKey, os::Variant(), resealed));
}

}  // namespace
}  // namespace kr
