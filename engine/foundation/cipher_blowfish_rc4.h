#pragma once
// TkrBlowFishRC4: the engine's one cipher algorithm. A byte-order variant of Blowfish in cipher-block
// chaining, each ciphertext block whitened with an RC4 keystream that is re-mixed for every message from
// the IV, and a running XOR checksum of the plaintext that Final turns into an 8-byte MAC. It protects
// table blocks on disk, enciphered transport envelopes and sealed secrets, and registers itself as the
// key wrap "BlowfishRC4" (priority 1) and as an alternative-mode cipher (priority 0).
//
// A block is 8 bytes holding two little-endian 32-bit words, L then R.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/cipher.h"

namespace kr {

struct TkrBlowfishBlock {
    uint32_t Xl = 0;
    uint32_t Xr = 0;
};
using TkrBlowfishP = std::array<uint32_t, 18>;
using TkrBlowfishS = std::array<std::array<uint32_t, 256>, 4>;
using TkrRC4Key = std::array<uint8_t, 256>;
// 256 bytes seen as 32 blocks (the init code of a message and the unit of the alternative mode).
using TkrRC4KeyData = std::array<TkrBlowfishBlock, 32>;

// The RC4 generator with a saved keyed state: every Reset restarts from the keyed permutation and mixes
// in a 256-byte init code.
class TkrRC4 : public TkrObject {
  public:
    // Keyed with an empty key: the identity permutation.
    TkrRC4();
    explicit TkrRC4(std::string_view aKey);
    ~TkrRC4() override;

    void SetKeys(std::string_view aKey) { SetKeys(aKey.data(), static_cast<uint32_t>(aKey.size())); }
    // The published RC4 key schedule; a key of length 0 leaves the identity permutation. Only the first
    // 256 bytes of a longer key count.
    void SetKeys(const void* aKey, uint32_t aKeyLen);
    // Back to the keyed permutation, mixed with `aInitCode`; the indices restart at 0.
    void Reset(const TkrRC4Key& aInitCode);
    // The next four output bytes, the first one least significant.
    // The state is worked on in locals (a store into the byte array could otherwise alias the indices
    // and force a reload of each after every swap), the four steps written out.
    [[gnu::always_inline]] uint32_t KeyStream() {
        uint8_t* k = rcK.data();
        uint8_t i = rcI, j = rcJ;
        const uint32_t b0 = Step(k, i, j);
        const uint32_t b1 = Step(k, i, j);
        const uint32_t b2 = Step(k, i, j);
        const uint32_t b3 = Step(k, i, j);
        rcI = i;
        rcJ = j;
        return b0 | b1 << 8 | b2 << 16 | b3 << 24;
    }
    // One pass of the key schedule over `aKey` (128 or 256 bytes), starting from the current permutation.
    void rcProcessKey(const void* aKey, uint32_t aKeyLen);

  private:
    void rcInitialize();
    // One output byte of the generator over the permutation `k` with indices `i` and `j`.
    static uint8_t Step(uint8_t* k, uint8_t& i, uint8_t& j) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t ki = k[i];
        j = static_cast<uint8_t>(j + ki);
        const uint8_t kj = k[j];
        k[i] = kj;
        k[j] = ki;
        return k[static_cast<uint8_t>(ki + kj)];
    }

    TkrRC4Key rcK{};     // working permutation
    TkrRC4Key rcOrgK{};  // permutation saved after keying
    uint8_t rcI = 0;
    uint8_t rcJ = 0;
};

class TkrBlowFishRC4 : public TkrBaseCipher {
  public:
    explicit TkrBlowFishRC4(std::string_view aKey);
    ~TkrBlowFishRC4() override;

    // The class reference of TkrBlowFishRC4.
    static TkrBaseCipherClass ClassRef();
    TkrBaseCipherClass ClassType() const override { return ClassRef(); }

    void SetKeys(std::string_view aKey) override;
    void RandomIVBlock(void* aIV) override;
    void ResetIVBlock(const void* aIV) override;
    void Encode(void* aData, uint32_t aLen) override;
    void Decode(void* aData, uint32_t aLen) override;
    void Final(void* aMac) override;

    // Starts a message with the chaining value (IVl, IVr).
    void ResetIV(uint32_t IVl, uint32_t IVr);
    // Starts a message with a fresh random IV and hands it out.
    void RandomIV(uint32_t& IVl, uint32_t& IVr);

    // Eight bytes from the operating system's cryptographic random source.
    static void GetRandom64(void* aData);

    // One block through the Blowfish variant, in place.
    void bfEncipher(uint32_t& L, uint32_t& R) const;
    void bfDecipher(uint32_t& L, uint32_t& R) const;

    // The process-wide random-key instance (created once, then only read), which carries the
    // alternative-mode transform.
    static TkrBlowFishRC4& bfCreateRandom();
    // The alternative-mode transform of this object's key; `aLen` a multiple of 256. The transform can be
    // undone only with the same key, so through the class calls only within one process run.
    void bfEncodeAlt(void* aData, uint32_t aLen) const;
    void bfDecodeAlt(void* aData, uint32_t aLen) const;

  protected:
    // Keyed with `aKey`, or not at all when `aKeyed` is false (the derived class keys it itself).
    TkrBlowFishRC4(std::string_view aKey, bool aKeyed);

  private:
    void bfPrepare();
    void bfInitialize();
    void bfReset(uint32_t IVl, uint32_t IVr);
    // Encode and Decode take whole blocks of a started message (else an assertion failure).
    void CheckMessage(uint32_t aLen, int aLine) const;
    // Encode's and Decode's walk over the 8-byte blocks: aBlock(p, ivl, ivr, p0, p1) ciphers the block at
    // p in place, moves the chain (ivl, ivr) on and hands out the plaintext words for the checksum.
    template <class TBlock>
    void bfRun(void* aData, uint32_t aLen, int aLine, const TBlock& aBlock);
    void bfWrapEncode(TkrRC4KeyData& aData) const;
    void bfWrapDecode(TkrRC4KeyData& aData) const;
    uint32_t F(uint32_t x) const {
        return ((bfS[0][x & 0xFF] + bfS[1][(x >> 8) & 0xFF]) ^ bfS[2][(x >> 16) & 0xFF]) + bfS[3][x >> 24];
    }

    std::string bfKey;  // the Blowfish key; " " stands for an empty key
    TkrBlowfishP bfP{};
    TkrBlowfishS bfS{};
    TkrRC4 bfRC4;
    TkrBlowfishBlock bfChk;  // XOR of the plaintext blocks of the current message
    TkrBlowfishBlock bfKSF;  // two keystream words drawn when the message starts
    bool bfMustReset = false;
    uint32_t bfIVl = 0;  // chaining value
    uint32_t bfIVr = 0;
};

// The key-derivation hash: 16 bytes from any byte run (28-byte keys of fresh objects of `aClass`
// encipher a 16-byte state, the last key ending in 0x80).
std::array<uint8_t, 16> BlowFishHash(TkrBaseCipherClass aClass, const void* aData, uint32_t aLength);

}  // namespace kr
