/*
 * Tests AES-256-GCM, alone and as a key wrap: known answers, refusal of damaged messages, misuse
 * of the call order, the salt item and key derivation. Class-level operations go through the class
 * reference kAes, message steps through cipher objects made in the tests. SaltItem builds items by
 * hand, so that the tests can also present ones that NewKeyWrapSalt would not write. Failures are
 * seen as assertion exceptions, as a false answer or as error codes caught by RaisedErrorCode.
 */
#include "engine/foundation/cipher_aes_gcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/cipher_test_support.h"
#include "engine/foundation/error_code_test_support.h"
#include "engine/foundation/errors.h"

namespace kr {
namespace {

using test_support::HexBytes;
using test_support::RaisedErrorCode;

const TkrBaseCipherClass kAes = TkrAesGcm256::ClassRef();

// Views the bytes without copying them, so the vector must outlive the use of the view. A
// temporary lasts until the end of the full expression, which is enough for a constructor that
// copies the key.
std::string_view Key(const std::vector<uint8_t>& aBytes) {
    return {reinterpret_cast<const char*>(aBytes.data()), aBytes.size()};
}

// A salt item as the class writes it: derivation 1, the count, 16 salt bytes.
std::vector<uint8_t> SaltItem(uint32_t aCount, uint8_t aDerivation = 1, size_t aSaltBytes = 16) {
    std::vector<uint8_t> item = {aDerivation, static_cast<uint8_t>(aCount), static_cast<uint8_t>(aCount >> 8),
                                 static_cast<uint8_t>(aCount >> 16), static_cast<uint8_t>(aCount >> 24)};
    // The first five bytes stay and the rest is filled with 0x33, so equal arguments give equal
    // items. A salt of 15 bytes makes 20 in all, 17 makes 22, both off the required 21.
    item.resize(5 + aSaltBytes, 0x33);
    return item;
}

// The published GCM vectors for AES-256 with a 96-bit IV and no additional data.
struct KnownAnswer {
    const char* Key;
    const char* IV;
    const char* Plain;
    const char* Cipher;
    const char* Tag;
};
const KnownAnswer kKnownAnswers[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf"
     "5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm256Test, MatchesThePublishedVectorsInOneCallOrSeveral) {
    EXPECT_TRUE(kAes->SelfTest());
    for (const auto& v : kKnownAnswers) {
        const auto key = HexBytes(v.Key), iv = HexBytes(v.IV), plain = HexBytes(v.Plain),
                   expected = HexBytes(v.Cipher);
        TkrAesGcm256 cipher(Key(key));
        // Split 7 ends inside a block, so the second call must go on in mid-keystream; split 0
        // makes the first call empty. One cipher serves all splits, which also shows that
        // ResetIVBlock starts afresh.
        for (uint32_t split : {0u, 7u, 16u}) {
            if (split > plain.size()) continue;
            auto data = plain;
            std::vector<uint8_t> tag(16);
            cipher.ResetIVBlock(iv.data());
            cipher.Encode(data.data(), split);
            cipher.Encode(data.data() + split, static_cast<uint32_t>(data.size() - split));
            cipher.Final(tag.data());
            EXPECT_EQ(data, expected) << v.Tag << " split " << split;
            EXPECT_EQ(tag, HexBytes(v.Tag)) << split;
            EXPECT_TRUE(cipher.DecodeTransport(iv.data(), data.data(), static_cast<uint32_t>(data.size()),
                                               tag.data()));
            EXPECT_EQ(data, plain);
        }
    }
}

TEST(AesGcm256Test, ForgedMessagesAreRefusedAndWiped) {
    // 40 bytes are two whole blocks and a half one, so an incomplete last block is covered too.
    const std::vector<uint8_t> key(32, 0x4B), plain(40, 0x61);
    TkrAesGcm256 cipher(Key(key));
    std::vector<uint8_t> iv(12), tag(16), data = plain;
    cipher.EncodeKey(iv.data(), data.data(), 40, tag.data());
    // The same plaintext again: a fresh random IV, so other bytes.
    std::vector<uint8_t> iv2(12), tag2(16), data2 = plain;
    cipher.EncodeKey(iv2.data(), data2.data(), 40, tag2.data());
    EXPECT_NE(iv, iv2);
    EXPECT_NE(data, data2);
    const auto sealed = data;

    struct Damage {
        const char* Where;
        size_t Offset;
    };
    // Offsets run through body, tag and IV as if joined: 0 to 39 is the body, 40 to 55 the tag, 56
    // to 67 the IV. So 40 flips a bit of mac[0] and 56 one of vector[0].
    for (auto [where, at] :
         {Damage{"body", 0}, Damage{"body end", 39}, Damage{"tag", 40}, Damage{"iv", 56}}) {
        // Fresh copies for each case, since DecodeKey changes the body and the damage must stay in
        // one place.
        std::vector<uint8_t> body = sealed, mac = tag, vector = iv;
        uint8_t* target = at < 40 ? &body[at] : at < 56 ? &mac[at - 40] : &vector[at - 56];
        *target ^= 0x01;
        EXPECT_FALSE(cipher.DecodeKey(vector.data(), body.data(), 40, mac.data())) << where;
        EXPECT_EQ(body, std::vector<uint8_t>(40, 0)) << where;  // nothing of the forged plaintext is left
    }
    TkrAesGcm256 otherKey(Key(std::vector<uint8_t>(32, 0x4C)));
    auto body = sealed;
    EXPECT_FALSE(otherKey.DecodeKey(iv.data(), body.data(), 40, tag.data()));
    // The refused attempt wiped body, so the sealed bytes are copied again. The right key then
    // opens them, which shows that the refusals came from the damage or the wrong key.
    body = sealed;
    EXPECT_TRUE(cipher.DecodeKey(iv.data(), body.data(), 40, tag.data()));
    EXPECT_EQ(body, plain);
}

TEST(AesGcm256Test, MisuseIsAnAssertionFailure) {
    const std::vector<uint8_t> key(32, 1);
    uint8_t block[16] = {}, iv[12] = {}, tag[16];
    EXPECT_THROW(TkrAesGcm256(Key(std::vector<uint8_t>(31, 1))), EAssertionFailed);
    EXPECT_THROW(kAes->Create(std::string_view("short")), EAssertionFailed);
    TkrAesGcm256 cipher(Key(key));
    EXPECT_THROW(cipher.Encode(block, 16), EAssertionFailed);  // no message started
    // ResetIVBlock starts a message without a direction; the Decode call fixes it, which is what
    // makes the next two calls fail.
    cipher.ResetIVBlock(iv);
    cipher.Decode(block, 16);
    EXPECT_THROW(cipher.Encode(block, 16), EAssertionFailed);  // one direction per message
    EXPECT_THROW(cipher.Final(tag), EAssertionFailed);         // a deciphered message's tag is checked only
    // A new IV starts another message on the same object: the failed calls above have not made the
    // cipher unusable.
    cipher.RandomIVBlock(iv);
    cipher.Encode(block, 16);
    cipher.Final(tag);
    EXPECT_THROW(cipher.Encode(block, 16), EAssertionFailed);  // Final ended the message
    EXPECT_THROW(kAes->GenerateRandom(block, 12), EAssertionFailed);
}

TEST(AesGcm256Test, ClassFactsAndDefaultCosts) {
    EXPECT_EQ(kAes->KeyWrapName(), "AES256GCM");
    EXPECT_EQ(kAes->KeyWrapPriority(), 2u);
    EXPECT_EQ(kAes->AltPriority(), 0u);
    EXPECT_EQ(kAes->BlockLength(), 16u);
    EXPECT_EQ(kAes->IVLength(), 12u);
    uint8_t random[32] = {}, again[32] = {};
    kAes->GenerateRandom(random, 32);
    kAes->GenerateRandom(again, 32);
    EXPECT_NE(std::vector<uint8_t>(random, random + 32), std::vector<uint8_t>(again, again + 32));

    // A passphrase or a short key takes the slow count; 32 random bytes or more need no stretching.
    struct Case {
        uint32_t KeyLen;
        bool Passphrase;
        uint32_t Cost;
    };
    // 31 and 32 lie on either side of the key-length limit. Case {64, true} shows that the
    // passphrase flag outweighs the length.
    for (auto c : {Case{1, true, 600000}, Case{64, true, 600000}, Case{0, false, 600000},
                   Case{31, false, 600000}, Case{32, false, 1}, Case{64, false, 1}}) {
        EXPECT_EQ(kAes->DefaultKeyWrapCost(c.KeyLen, c.Passphrase), c.Cost) << c.KeyLen << c.Passphrase;
    }
}

TEST(AesGcm256Test, TheSaltItemCarriesTheIterationCount) {
    const auto item = kAes->NewKeyWrapSalt(1000);
    ASSERT_EQ(item.size(), 21u);
    // 1000 is 0x03E8, stored low byte first after the derivation byte 1.
    EXPECT_EQ(std::vector<uint8_t>(item.begin(), item.begin() + 5),
              (std::vector<uint8_t>{1, 0xE8, 0x03, 0, 0}));
    const auto another = kAes->NewKeyWrapSalt(1000);
    EXPECT_NE(std::vector<uint8_t>(item.begin() + 5, item.end()),
              std::vector<uint8_t>(another.begin() + 5, another.end()));  // fresh random salt
    EXPECT_EQ(kAes->KeyWrapCost(item.data(), 21), 1000u);
    EXPECT_EQ(kAes->KeyWrapCost(SaltItem(TkrAesGcm256::kMaxIterations).data(), 21),
              TkrAesGcm256::kMaxIterations);

    // A cost out of range is refused when sealing ...
    for (uint32_t cost : {0u, TkrAesGcm256::kMaxIterations + 1}) {
        EXPECT_EQ(RaisedErrorCode([&] { kAes->NewKeyWrapSalt(cost); }), DBIERR_OUTOFRANGE) << cost;
    }
    // ... and any item the class cannot have written is an incompatible stream, before any work is done.
    for (const auto& bad : {SaltItem(0), SaltItem(TkrAesGcm256::kMaxIterations + 1), SaltItem(0xFFFFFFFF),
                            SaltItem(1000, 2), SaltItem(1000, 1, 15), SaltItem(1000, 1, 17)}) {
        // Each item breaks one rule: count 0, 2400001 or 4294967295, derivation 2, or a length of
        // 20 or 22. DeriveKey refuses them because it reads the count before it calls PBKDF2.
        const auto size = static_cast<uint32_t>(bad.size());
        EXPECT_EQ(RaisedErrorCode([&] { kAes->KeyWrapCost(bad.data(), size); }), DBIERR_KR_INCOMPATSTREAM);
        EXPECT_EQ(RaisedErrorCode([&] { kAes->DeriveKey("pw", 2, bad.data(), size, "AES256GCM"); }),
                  DBIERR_KR_INCOMPATSTREAM);
    }
}

TEST(AesGcm256Test, DerivationDependsOnPasswordCountSaltAndLabel) {
    // Enciphers one fixed block under a fixed IV with the derived key.
    auto derived = [](std::string_view aPwd, const std::vector<uint8_t>& aSalt, std::string_view aLabel) {
        auto cipher = kAes->DeriveKey(aPwd.data(), static_cast<uint32_t>(aPwd.size()), aSalt.data(),
                                      static_cast<uint32_t>(aSalt.size()), aLabel);
        std::vector<uint8_t> block(16, 0), iv(12, 0), tag(16);
        cipher->ResetIVBlock(iv.data());
        cipher->Encode(block.data(), 16);
        cipher->Final(tag.data());
        // Plaintext and IV are the same each time, so the returned bytes change only with the
        // derived key.
        return block;
    };
    const auto salt = SaltItem(1000);
    const auto base = derived("pw", salt, "AES256GCM");
    EXPECT_EQ(derived("pw", salt, "AES256GCM"), base);
    EXPECT_NE(derived("pX", salt, "AES256GCM"), base);
    // The count works twice: as the number of iterations and as part of the PBKDF2 salt, which
    // holds the whole item.
    EXPECT_NE(derived("pw", SaltItem(1001), "AES256GCM"), base);
    auto otherSalt = salt;
    // Index 20 is the last of the 21 bytes, so only the random part of the item changes.
    otherSalt[20] ^= 1;
    EXPECT_NE(derived("pw", otherSalt, "AES256GCM"), base);
    EXPECT_NE(derived("pw", salt, "Other"), base);
    EXPECT_NE(derived("", salt, "AES256GCM"), base);  // an empty password derives a key as well
}

}  // namespace
}  // namespace kr
