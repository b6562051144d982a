#pragma once
// TkrAesGcm256: AES-256 in Galois/counter mode (OpenSSL), the key wrap of new sealed values. It
// registers itself as the key wrap "AES256GCM" with priority 2, above BlowfishRC4, so that
// PreferredKeyWrapClass answers it; it offers no alternative mode.
//
// A message is a 12-byte IV, the data enciphered in place (any length; the sealing helpers hand whole
// 16-byte blocks) and the 16-byte authentication tag as its MAC. DecodeTransport (and with it DecodeKey
// and DecodeStorage) checks the tag as part of deciphering, in constant time, and wipes the data when
// it does not match. Final hands out the tag of an enciphered message only: the tag of a deciphered
// one is checked, never computed for a caller, so Final after Decode is an assertion failure.
//
// Key derivation (DeriveKey) is PBKDF2-HMAC-SHA256 over the password. Its iteration count is the
// key-wrap cost and is recorded in the salt item of every sealed value, 21 bytes:
//   1 byte    derivation: 1 (PBKDF2-HMAC-SHA256)
//   4 bytes   iteration count, little-endian, 1 to kMaxIterations
//   16 bytes  random salt
// The PBKDF2 salt is the key-wrap label, one zero byte and the whole 21-byte item; its 32-byte output is
// the AES key, used for that one value only. Any other salt item is an incompatible stream (15498).
//
// Default cost: a passphrase, or a key shorter than 32 bytes, takes kPassphraseIterations; a key of 32
// bytes or more is full-strength random key material (user keys and the administrator key are 64
// random bytes) that no amount of iterations makes harder to guess, and takes 1 iteration, so that
// values sealed under such keys (table passwords) open quickly.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/foundation/cipher.h"

struct evp_cipher_ctx_st;

namespace kr {

class TkrAesGcm256 : public TkrBaseCipher {
  public:
    static constexpr uint32_t kKeyLength = 32;
    static constexpr uint32_t kBlockLength = 16;
    static constexpr uint32_t kIVLength = 12;
    static constexpr uint32_t kTagLength = 16;
    // Iterations for a passphrase (the current recommendation for PBKDF2-HMAC-SHA256), and the most a
    // sealed value may ask for, which bounds the time one open can take.
    static constexpr uint32_t kPassphraseIterations = 600000;
    static constexpr uint32_t kMaxIterations = 4 * kPassphraseIterations;

    // Keyed with exactly kKeyLength bytes; any other length is an assertion failure.
    explicit TkrAesGcm256(std::string_view aKey);
    ~TkrAesGcm256() override;

    // The class reference of TkrAesGcm256.
    static TkrBaseCipherClass ClassRef();
    TkrBaseCipherClass ClassType() const override { return ClassRef(); }

    void SetKeys(std::string_view aKey) override;
    void RandomIVBlock(void* aIV) override;
    void ResetIVBlock(const void* aIV) override;
    void Encode(void* aData, uint32_t aLen) override;
    void Decode(void* aData, uint32_t aLen) override;
    void Final(void* aMac) override;
    bool DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac) override;

  private:
    enum class Direction : uint8_t { None, Encode, Decode };
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* aContext) const noexcept;
    };

    // Sets the direction of the started message on its first use; the other direction, or a message
    // not started, is an assertion failure.
    void Begin(Direction aDirection, int aLine);
    void Update(void* aData, uint32_t aLen);

    std::array<uint8_t, kKeyLength> fKey{};
    std::array<uint8_t, kIVLength> fIV{};
    bool fStarted = false;
    Direction fDirection = Direction::None;
    std::unique_ptr<evp_cipher_ctx_st, ContextFree> fContext;
};

}  // namespace kr
