#include "engine/foundation/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/cipher_aes_gcm.h"
#include "engine/foundation/cipher_blowfish_rc4.h"

namespace kr {
namespace {

// A cipher class that exists only for the registries: a name and two priorities.
class FakeCipherClass : public TkrCipherClass {
  public:
    FakeCipherClass(std::string aName, uint32_t aKeyWrapPriority, uint32_t aAltPriority = 0)
        : fName(std::move(aName)), fKeyWrapPriority(aKeyWrapPriority), fAltPriority(aAltPriority) {}
    std::string_view ClassName() const override { return "FakeCipher"; }
    std::unique_ptr<TkrBaseCipher> Create(std::string_view) const override { return nullptr; }
    std::string_view KeyWrapName() const override { return fName; }
    uint32_t KeyWrapPriority() const override { return fKeyWrapPriority; }
    uint32_t AltPriority() const override { return fAltPriority; }
    uint32_t BlockLength() const override { return 4; }
    void GetRandomBlock(void* aData) const override { std::memcpy(aData, "RAND", 4); }
    void cbEncodeAlt(void* aData, uint32_t aLen) const override {
        for (uint32_t i = 0; i < aLen; ++i) static_cast<uint8_t*>(aData)[i] ^= 0x5A;
    }

  private:
    std::string fName;
    uint32_t fKeyWrapPriority;
    uint32_t fAltPriority;
};

// Starts every test from registries that hold only what the test registers, and puts the built-in
// cipher back afterwards.
class CipherRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        krRegisterBuiltInCiphers();
        TkrBlowFishRC4::ClassRef()->Unregister();
        TkrBlowFishRC4::ClassRef()->AltUnregister();
        TkrAesGcm256::ClassRef()->Unregister();
    }
    void TearDown() override {
        for (const auto& cls : fClasses) {
            cls.Unregister();
            try {
                cls.AltUnregister();
            } catch (const EkrBaseCipherException&) {
                // still locked after a failed expectation; the registration dies with the process
            }
        }
        TkrBlowFishRC4::ClassRef()->RegisterKeyWrap();
        TkrBlowFishRC4::ClassRef()->AltRegister();
        TkrAesGcm256::ClassRef()->RegisterKeyWrap();
    }
    // A fake class that lives until TearDown has unregistered it.
    const FakeCipherClass& Fake(std::string aName, uint32_t aKeyWrapPriority, uint32_t aAltPriority = 0) {
        return fClasses.emplace_back(std::move(aName), aKeyWrapPriority, aAltPriority);
    }
    std::deque<FakeCipherClass> fClasses;
};

TEST_F(CipherRegistryTest, KeyWrapLookupIgnoresCaseAndTakesTheHighestPriority) {
    EXPECT_TRUE(TkrBaseCipher::GetRegisteredKeyWrapClasses().empty());
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("Wrap"), nullptr);
    EXPECT_EQ(TkrBaseCipher::PreferredKeyWrapClass(), nullptr);

    const auto &low = Fake("Wrap", 2), &high = Fake("WRAP", 3), &other = Fake("Another", 3),
               &zero = Fake("Zero", 0), &unnamed = Fake("", 9);
    for (const auto* cls : {&low, &high, &other, &zero, &unnamed})
        cls->RegisterKeyWrap();  // "" registers nothing
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("wrap"), &high);
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("zero"), &zero);
    EXPECT_EQ(TkrBaseCipher::MustFindKeyWrapClass("another"), &other);

    const auto lines = TkrBaseCipher::GetRegisteredKeyWrapClasses();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].Name, "Another");
    EXPECT_EQ(lines[0].Priority, 3u);
    EXPECT_EQ(lines[1].Name, "Wrap");  // filed under the name first registered
    EXPECT_EQ(lines[1].Priority, 3u);
    EXPECT_EQ(lines[2].Name, "Zero");
    EXPECT_EQ(lines[2].Priority, 0u);

    // A tie keeps the class whose name sorts first.
    EXPECT_EQ(TkrBaseCipher::PreferredKeyWrapClass(), &other);

    // The same priority twice under one name is refused by the list.
    EXPECT_THROW(Fake("wRaP", 3).RegisterKeyWrap(), os::EStringListError);
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("Wrap"), &high);

    high.Unregister();
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("Wrap"), &low);
    low.Unregister();
    other.Unregister();
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("Wrap"), nullptr);
    EXPECT_EQ(TkrBaseCipher::PreferredKeyWrapClass(), nullptr);  // priority 0 is never preferred
    zero.Unregister();
    EXPECT_TRUE(TkrBaseCipher::GetRegisteredKeyWrapClasses().empty());
    try {
        TkrBaseCipher::MustFindKeyWrapClass("Gone");
        FAIL();
    } catch (const EkrBaseCipherException& e) {
        EXPECT_EQ(e.GetErrorCode(), 0u);
        EXPECT_NE(e.Message().find(u"Unable to find key wrap class with algorithm name \"Gone\""),
                  std::u16string::npos);
    }
}

TEST_F(CipherRegistryTest, AlternativeModeFollowsPriorityAndLocks) {
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), nullptr);
    uint8_t data[4] = {1, 2, 3, 4};
    try {
        TkrBaseCipher::EncodeAlt(data, 4);
        FAIL();
    } catch (const EkrBaseCipherException& e) {
        EXPECT_EQ(e.GetErrorCode(), 12289u);
    }
    EXPECT_THROW(TkrBaseCipher::AltLock(), EkrBaseCipherException);

    const auto &first = Fake("", 0, 1), &higher = Fake("", 0, 5), &locked = Fake("", 0, 9);
    first.AltRegister();
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), &first);
    higher.AltRegister();
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), &higher);
    TkrBaseCipher::EncodeAlt(data, 4);
    EXPECT_EQ(data[0], 1 ^ 0x5A);

    // While locked, a registration of higher priority does not take over and the current class cannot
    // be unregistered.
    TkrBaseCipher::AltLock();
    locked.AltRegister();
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), &higher);
    try {
        higher.AltUnregister();
        FAIL();
    } catch (const EkrBaseCipherException& e) {
        EXPECT_EQ(e.GetErrorCode(), 10241u);
    }
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), &higher);
    TkrBaseCipher::AltUnLock();
    EXPECT_THROW(TkrBaseCipher::AltUnLock(), EAssertionFailed);  // below zero

    // Unregistering the current class selects the best of the rest.
    higher.AltUnregister();
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), &locked);
    locked.AltUnregister();
    first.AltUnregister();
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), nullptr);
}

TEST_F(CipherRegistryTest, GenerateRandomFillsWholeBlocksOnly) {
    const auto& cls = Fake("", 0);
    uint8_t buffer[9] = {};
    cls.GenerateRandom(buffer, 0);
    EXPECT_EQ(buffer[0], 0);
    cls.GenerateRandom(buffer, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "RANDRAND");
    EXPECT_EQ(buffer[8], 0);
    EXPECT_THROW(cls.GenerateRandom(buffer, 6), EAssertionFailed);
    // The base class has no random source, no alternative mode and no key derivation.
    struct BareClass : TkrCipherClass {
        std::string_view ClassName() const override { return "Bare"; }
        std::unique_ptr<TkrBaseCipher> Create(std::string_view) const override { return nullptr; }
        uint32_t BlockLength() const override { return 8; }
    } bare;
    EXPECT_THROW(bare.GenerateRandom(buffer, 8), EAssertionFailed);
    EXPECT_THROW(bare.cbEncodeAlt(buffer, 8), EAssertionFailed);
    EXPECT_EQ(bare.DeriveKey("k", 1, "s", 1, "l"), nullptr);
    EXPECT_EQ(bare.KeyWrapName(), "");
    // Without a tunable key derivation: an IV of one block and no cost anywhere.
    EXPECT_EQ(bare.IVLength(), 8u);
    EXPECT_EQ(bare.KeyWrapCost("s", 1), 0u);
    EXPECT_EQ(bare.DefaultKeyWrapCost(3, true), 0u);
    const auto salt = cls.NewKeyWrapSalt(1000000);  // 16 random bytes whatever the cost
    EXPECT_EQ(std::string(salt.begin(), salt.end()), "RANDRANDRANDRAND");
}

TEST(CipherBuiltInTest, BuiltInCiphersAreRegisteredOnFirstUse) {
    // New values are sealed with AES-256-GCM; BlowfishRC4 stays for the values it sealed.
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("blowfishrc4"), TkrBlowFishRC4::ClassRef());
    EXPECT_EQ(TkrBaseCipher::FindKeyWrapClass("aes256gcm"), TkrAesGcm256::ClassRef());
    EXPECT_EQ(TkrBaseCipher::PreferredKeyWrapClass(), TkrAesGcm256::ClassRef());
    const auto lines = TkrBaseCipher::GetRegisteredKeyWrapClasses();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Name, "AES256GCM");
    EXPECT_EQ(lines[0].Priority, 2u);
    EXPECT_EQ(lines[1].Name, "BlowfishRC4");
    EXPECT_EQ(lines[1].Priority, 1u);
    // Only BlowfishRC4 offers the alternative mode.
    EXPECT_EQ(TkrBaseCipher::AltCurrentClass(), TkrBlowFishRC4::ClassRef());

    // The class-level alternative mode undoes itself within the process, also under a lock.
    std::vector<uint8_t> data(768), plain;
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    plain = data;
    TkrBaseCipher::AltLock();
    TkrBaseCipher::EncodeAlt(data.data(), 768);
    EXPECT_NE(data, plain);
    TkrBaseCipher::DecodeAlt(data.data(), 768);
    TkrBaseCipher::AltUnLock();
    EXPECT_EQ(data, plain);
}

TEST(CipherEntryPointsTest, StorageTransportAndKeyPairsAgree) {
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TkrBlowFishRC4 cipher("entry");
    uint8_t iv[8], mac[8];
    std::vector<uint8_t> out(16), cookie = {7};
    cipher.EncodeStorage(iv, 3, cookie, plain.data(), out.data(), 16, mac);
    EXPECT_NE(out, plain);
    auto transport = out;
    EXPECT_TRUE(cipher.DecodeStorage(iv, 3, cookie, out.data(), 16, mac));
    EXPECT_TRUE(cookie.empty());
    EXPECT_EQ(out, plain);
    EXPECT_TRUE(cipher.DecodeKey(iv, transport.data(), 16, mac));
    EXPECT_EQ(transport, plain);
    mac[3] ^= 0x80;
    EXPECT_FALSE(cipher.DecodeTransport(iv, out.data(), 16, mac));
    EXPECT_EQ(cipher.ClassType()->SelfTest(), true);
    EXPECT_EQ(&cipher.TheCipher(), &cipher);
}

}  // namespace
}  // namespace kr
