/*
 * Enciphers and deciphers messages with AES-256-GCM through OpenSSL, and derives keys from
 * passwords with PBKDF2. The class object builds ciphers, either from 32 key bytes or by way of a
 * salt item that fixes the iteration count. A cipher keeps a copy of its key; ResetIVBlock or
 * RandomIVBlock starts a message, and the first Encode, Decode or Final loads key and IV into the
 * OpenSSL context. Begin holds a message to one direction and Update works in place. Final and
 * DecodeTransport end the message, so the next one needs an IV set again.
 */
#include "engine/foundation/cipher_aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/secure_wipe.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krllCipherAesGcm";

// The salt item of a sealed value.
constexpr uint8_t kDerivationPbkdf2Sha256 = 1;
constexpr uint32_t kRandomSaltLength = 16;
constexpr uint32_t kSaltItemLength = 1 + 4 + kRandomSaltLength;

[[noreturn]] void RaiseOpenSSL(std::string_view aCall) {
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, reason, sizeof reason);
    // Remaining queue entries are dropped too, so that the next failure does not report a reason
    // left over from this one.
    ERR_clear_error();
    throw EkrBaseCipherException(u"AES-256-GCM: " + os::AsciiToUtf16(aCall) + u" failed (" +
                                 os::AsciiToUtf16(reason) + u")");
}

void Check(int aResult, std::string_view aCall) {
    if (aResult <= 0) RaiseOpenSSL(aCall);
}

// The iteration count of a salt item; anything this class does not write is an incompatible stream.
uint32_t ReadIterations(const void* aSalt, uint32_t aSaltLen) {
    const auto* item = static_cast<const uint8_t*>(aSalt);
    // The length is tested first, so item[0] is not read from an empty item.
    if (aSaltLen != kSaltItemLength || item[0] != kDerivationPbkdf2Sha256)
        throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    // The casts to uint32_t come before the shifts, since a promoted byte shifted by 24 could
    // overflow int. Bytes E8 03 00 00 give 0xE8 + 0x03 * 256 = 1000.
    const uint32_t count =
        uint32_t{item[1]} | uint32_t{item[2]} << 8 | uint32_t{item[3]} << 16 | uint32_t{item[4]} << 24;
    if (count == 0 || count > TkrAesGcm256::kMaxIterations) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    return count;
}

class TkrAesGcm256Class final : public TkrCipherClass {
  public:
    std::string_view ClassName() const override { return "TkrAesGcm256"; }
    std::unique_ptr<TkrBaseCipher> Create(std::string_view aKey) const override {
        return std::make_unique<TkrAesGcm256>(aKey);
    }
    uint32_t BlockLength() const override { return TkrAesGcm256::kBlockLength; }
    uint32_t IVLength() const override { return TkrAesGcm256::kIVLength; }
    void GenerateRandom(void* aData, uint32_t aLength) const override {
        if (aLength % TkrAesGcm256::kBlockLength != 0) krAssertionFailure(kUnit, __LINE__);
        os::RandomBytes(aData, aLength);
    }
    void GetRandomBlock(void* aData) const override { os::RandomBytes(aData, TkrAesGcm256::kBlockLength); }
    bool SelfTest() const override;
    std::string_view KeyWrapName() const override { return "AES256GCM"; }
    uint32_t KeyWrapPriority() const override { return 2; }

    std::unique_ptr<TkrBaseCipher> DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt,
                                             uint32_t aSaltLen, std::string_view aLabel) const override {
        const uint32_t iterations = ReadIterations(aSalt, aSaltLen);
        // For the label "AES256GCM" this is 9 + 1 + 21 = 31 bytes. The whole item goes in, so the
        // derivation byte and the count also influence the key.
        std::vector<uint8_t> salt(aLabel.size() + 1 + aSaltLen);
        std::memcpy(salt.data(), aLabel.data(), aLabel.size());
        salt[aLabel.size()] = 0;
        std::memcpy(salt.data() + aLabel.size() + 1, aSalt, aSaltLen);
        std::array<uint8_t, TkrAesGcm256::kKeyLength> key;
        TkrWipeGuard keyGuard(key);
        static const char kNoPassword = 0;  // OpenSSL wants a pointer even for an empty password
        Check(PKCS5_PBKDF2_HMAC(aPwdLen > 0 ? static_cast<const char*>(aPwd) : &kNoPassword,
                                static_cast<int>(aPwdLen), salt.data(), static_cast<int>(salt.size()),
                                static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()),
                                key.data()),
              "PKCS5_PBKDF2_HMAC");
        return Create(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }

    std::vector<uint8_t> NewKeyWrapSalt(uint32_t aCost) const override {
        // Applies the same range as ReadIterations, so no item is written that could not be read
        // back.
        if (aCost == 0 || aCost > TkrAesGcm256::kMaxIterations) {
            throw EkrBaseCipherException(
                DBIERR_OUTOFRANGE, u"Key derivation cost " + os::AsciiToUtf16(std::to_string(aCost)) +
                                       u" is out of range (1 to " +
                                       os::AsciiToUtf16(std::to_string(TkrAesGcm256::kMaxIterations)) + u")");
        }
        std::vector<uint8_t> item(kSaltItemLength);
        item[0] = kDerivationPbkdf2Sha256;
        for (int i = 0; i < 4; ++i) item[1 + i] = static_cast<uint8_t>(aCost >> (8 * i));
        os::RandomBytes(item.data() + 5, kRandomSaltLength);
        return item;
    }
    uint32_t KeyWrapCost(const void* aSalt, uint32_t aSaltLen) const override {
        return ReadIterations(aSalt, aSaltLen);
    }
    uint32_t DefaultKeyWrapCost(uint32_t aKeyLen, bool aPassphrase) const override {
        // The conditional binds last: a passphrase or a short key selects 600000. A 64-byte
        // passphrase therefore costs 600000, a 64-byte random key 1.
        return aPassphrase || aKeyLen < TkrAesGcm256::kKeyLength ? TkrAesGcm256::kPassphraseIterations : 1;
    }
};

const TkrAesGcm256Class kAesGcm256Class;

// Turns pairs of hex digits into bytes: "9f" gives 9 << 4 | 15 = 159. Letters must be lower case,
// and an odd last digit is ignored.
std::vector<uint8_t> Hex(std::string_view aHex) {
    std::vector<uint8_t> bytes(aHex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        bytes[i] = static_cast<uint8_t>(nibble(aHex[2 * i]) << 4 | nibble(aHex[2 * i + 1]));
    }
    return bytes;
}

// A known answer of the published GCM test vectors (AES-256, 96-bit IV, 64 bytes, no additional data):
// enciphering gives the ciphertext and tag, deciphering gives the plaintext back, and one flipped bit
// of the tag is refused.
bool TkrAesGcm256Class::SelfTest() const {
    const auto key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto iv = Hex("cafebabefacedbaddecaf888");
    const auto plain =
        Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const auto cipherText =
        Hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
    const auto tag = Hex("b094dac5d93471bdec1a502270e3cc6c");
    auto cipher = Create(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    std::vector<uint8_t> data = plain, mac(TkrAesGcm256::kTagLength);
    cipher->ResetIVBlock(iv.data());
    cipher->Encode(data.data(), static_cast<uint32_t>(data.size()));
    cipher->Final(mac.data());
    if (data != cipherText || mac != tag) return false;
    if (!cipher->DecodeTransport(iv.data(), data.data(), static_cast<uint32_t>(data.size()), mac.data()) ||
        data != plain)
        return false;
    // The successful pass left plaintext in data, so the ciphertext is put back; the flipped tag
    // bit is then the only reason for a refusal.
    data = cipherText;
    mac[0] ^= 1;
    return !cipher->DecodeTransport(iv.data(), data.data(), static_cast<uint32_t>(data.size()), mac.data());
}

}  // namespace

void TkrAesGcm256::ContextFree::operator()(evp_cipher_ctx_st* aContext) const noexcept {
    EVP_CIPHER_CTX_free(aContext);
}

TkrAesGcm256::TkrAesGcm256(std::string_view aKey) : fContext(EVP_CIPHER_CTX_new()) {
    if (!fContext) RaiseOpenSSL("EVP_CIPHER_CTX_new");
    SetKeys(aKey);
}

TkrAesGcm256::~TkrAesGcm256() {
    krSecureWipe(fKey);
    krSecureWipe(fIV);
}

TkrBaseCipherClass TkrAesGcm256::ClassRef() { return &kAesGcm256Class; }

// Only stores the key; Begin hands it to OpenSSL. A message in progress is abandoned, so an IV
// must be set before the cipher is used again.
void TkrAesGcm256::SetKeys(std::string_view aKey) {
    if (aKey.size() != kKeyLength) krAssertionFailure(kUnit, __LINE__);
    std::memcpy(fKey.data(), aKey.data(), kKeyLength);
    fStarted = false;
}

void TkrAesGcm256::RandomIVBlock(void* aIV) {
    os::RandomBytes(aIV, kIVLength);
    ResetIVBlock(aIV);
}

void TkrAesGcm256::ResetIVBlock(const void* aIV) {
    std::memcpy(fIV.data(), aIV, kIVLength);
    fStarted = true;
    // None makes Begin set the context up anew even when the last message went the same way;
    // otherwise the old keystream and tag state would go on.
    fDirection = Direction::None;
}

void TkrAesGcm256::Begin(Direction aDirection, int aLine) {
    if (!fStarted) krAssertionFailure(kUnit, aLine);
    // Further pieces of the same message go on with the running context; setting it up again would
    // restart the counter and lose the tag so far.
    if (fDirection == aDirection) return;
    if (fDirection != Direction::None) krAssertionFailure(kUnit, aLine);
    // The context is set up once the direction is known: a message may be started for either.
    const int encrypt = aDirection == Direction::Encode ? 1 : 0;
    // The cipher is chosen without key or IV, because the IV length can be set only on a context
    // that has a cipher, and must be fixed before the IV is read.
    Check(EVP_CipherInit_ex(fContext.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt),
          "EVP_CipherInit_ex");
    Check(EVP_CIPHER_CTX_ctrl(fContext.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIVLength), nullptr),
          "EVP_CTRL_GCM_SET_IVLEN");
    Check(EVP_CipherInit_ex(fContext.get(), nullptr, nullptr, fKey.data(), fIV.data(), encrypt),
          "EVP_CipherInit_ex");
    fDirection = aDirection;
}

void TkrAesGcm256::Update(void* aData, uint32_t aLen) {
    auto* data = static_cast<uint8_t*>(aData);
    constexpr uint32_t kChunk = 1u << 30;  // OpenSSL counts in int
    // The largest aLen, 4294967295, takes three chunks of 1073741824 and one of 1073741823; length
    // 0 makes no OpenSSL call.
    while (aLen > 0) {
        const int n = static_cast<int>(std::min(aLen, kChunk));
        int written = 0;
        // Input and output are the same buffer. GCM yields as many bytes as it takes, even for a
        // partial block, so any other count is a failure.
        Check(EVP_CipherUpdate(fContext.get(), data, &written, data, n), "EVP_CipherUpdate");
        if (written != n) RaiseOpenSSL("EVP_CipherUpdate");
        data += n;
        aLen -= static_cast<uint32_t>(n);
    }
}

void TkrAesGcm256::Encode(void* aData, uint32_t aLen) {
    Begin(Direction::Encode, __LINE__);
    Update(aData, aLen);
}

void TkrAesGcm256::Decode(void* aData, uint32_t aLen) {
    Begin(Direction::Decode, __LINE__);
    Update(aData, aLen);
}

void TkrAesGcm256::Final(void* aMac) {
    if (fDirection == Direction::Decode) krAssertionFailure(kUnit, __LINE__);
    Begin(Direction::Encode, __LINE__);  // an empty message has a tag too
    // GCM holds back no data, so nothing is written to rest; the call completes the tag, which can
    // be fetched only afterwards.
    uint8_t rest[kBlockLength];
    int written = 0;
    Check(EVP_EncryptFinal_ex(fContext.get(), rest, &written), "EVP_EncryptFinal_ex");
    Check(EVP_CIPHER_CTX_ctrl(fContext.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), aMac),
          "EVP_CTRL_GCM_GET_TAG");
    // fDirection keeps its value, but Begin tests fStarted first, so more data or a second Final
    // is an assertion failure.
    fStarted = false;
}

bool TkrAesGcm256::DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
    ResetIVBlock(aIV);
    Begin(Direction::Decode, __LINE__);
    Update(aData, aLen);
    // OpenSSL's control call takes a pointer to non-const, hence the copy of the caller's tag. The
    // expected tag must be set before the final call, which compares it.
    uint8_t tag[kTagLength];
    std::memcpy(tag, aMac, kTagLength);
    Check(EVP_CIPHER_CTX_ctrl(fContext.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag),
          "EVP_CTRL_GCM_SET_TAG");
    uint8_t rest[kBlockLength];
    int written = 0;
    // A mismatch is an ordinary answer here, so the result bypasses Check, and the error queue is
    // emptied to keep it out of a later RaiseOpenSSL message.
    const bool authentic = EVP_DecryptFinal_ex(fContext.get(), rest, &written) > 0;
    ERR_clear_error();
    fStarted = false;
    if (!authentic) krSecureWipe(aData, aLen);  // never hand out the plaintext of a forged message
    return authentic;
}

}  // namespace kr
