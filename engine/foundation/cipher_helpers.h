#pragma once
// Sealed values: a byte run sealed under a key into one self-describing byte array, and opened again
// with nothing but the key. A sealed value names the key-wrap algorithm that made it and carries a fresh
// random salt and IV, the enciphered body and the MAC, each as a typed value:
//   short string  the key-wrap name, e.g. "BlowfishRC4"
//   binary (16)   salt
//   binary (B)    IV (B = the cipher's block length)
//   binary (L)    body: binary(plaintext) padded with zero bytes to a multiple of B, enciphered
//   binary (B)    MAC
// For TkrBlowFishRC4 a sealed value is 65 + L bytes, L = 8 × ceiling((5 + N) / 8) for N plaintext bytes.
//
// Keys are byte arrays or text passphrases; a passphrase is used as its UTF-8 bytes, and an empty one as
// " ". Opening never raises for a wrong key, a damaged body or an unknown algorithm: the result is empty.
// Malformed framing (a truncated value, a length beyond the data, an IV, MAC or body of a length the
// algorithm does not use) raises EkrBaseException 15498 ("Incompatible stream").
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/cipher.h"

namespace kr::os {
class Variant;
}

namespace kr {

using TkrByteSpan = std::span<const uint8_t>;

// Seals `aDataLen` bytes under the key with the cipher class `aClass`.
std::vector<uint8_t> krCipherSeal(TkrBaseCipherClass aClass, const void* aKey, uint32_t aKeyLen,
                                  const void* aData, uint32_t aDataLen);
std::vector<uint8_t> krCipherSealBytes(TkrBaseCipherClass aClass, TkrByteSpan aKey, TkrByteSpan aData);
std::vector<uint8_t> krCipherSealBytesByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                                   TkrByteSpan aData);
// Seals the string's UTF-16 code units, two little-endian bytes each, without a terminator.
std::vector<uint8_t> krCipherSealString(TkrBaseCipherClass aClass, TkrByteSpan aKey,
                                        std::u16string_view aText);
// Seals `aCount` fresh random bytes (a multiple of the block length); they are not handed out otherwise.
std::vector<uint8_t> krCipherSealSalted(TkrBaseCipherClass aClass, TkrByteSpan aKey, uint32_t aCount);
std::vector<uint8_t> krCipherSealSaltedByPassphrase(TkrBaseCipherClass aClass,
                                                    std::u16string_view aPassphrase, uint32_t aCount);

// Opens a sealed value; `aName`, when given, receives the key-wrap name read (empty when nothing was
// read). A length of 0 or less gives an empty result.
std::vector<uint8_t> krCipherOpen(const void* aKey, uint32_t aKeyLen, const void* aData, int32_t aDataLen,
                                  std::string* aName = nullptr);
// The sealed bytes come from a variant: empty or null means no data; any other value is taken as a
// byte array. No data gives an empty result and an empty name.
std::vector<uint8_t> krCipherOpenBytes(TkrByteSpan aKey, const os::Variant& aData,
                                       std::string* aName = nullptr);
std::vector<uint8_t> krCipherOpenBytesByPassphrase(std::u16string_view aPassphrase, const os::Variant& aData,
                                                   std::string* aName = nullptr);
// Opens a value sealed by krCipherSealString; an odd byte count raises 15498.
std::u16string krCipherOpenString(TkrByteSpan aKey, const os::Variant& aData, std::string* aName = nullptr);

}  // namespace kr
