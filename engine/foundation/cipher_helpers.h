#pragma once
// Sealed values: a byte run sealed under a key into one self-describing byte array, and opened again
// with nothing but the key. A sealed value names the key-wrap algorithm that made it and carries a fresh
// salt item and IV, the enciphered body and the MAC, each as a typed value:
//   short string  the key-wrap name, e.g. "AES256GCM" or "BlowfishRC4"
//   binary (S)    salt item: 16 random bytes; for a key wrap with a tunable key derivation also the
//                 cost it was made with (AES256GCM: 21 bytes, see cipher_aes_gcm.h)
//   binary (V)    IV (V = the cipher's IV length)
//   binary (L)    body: binary(plaintext) padded with zero bytes to a multiple of B, enciphered
//   binary (B)    MAC (B = the cipher's block length)
// For TkrBlowFishRC4 (S = 16, V = B = 8) a sealed value is 65 + L bytes, L = 8 × ceiling((5 + N) / 8) for
// N plaintext bytes; for TkrAesGcm256 (S = 21, V = 12, B = 16) it is 80 + L, L = 16 × ceiling((5 + N) / 16).
//
// New values are sealed with the class the caller gives, normally TkrBaseCipher::PreferredKeyWrapClass;
// values sealed by an older key wrap keep opening, and the reseal functions bring them up to date when
// their owner writes them next. The derivation cost of a new value is the class's default for the key
// (high for passphrases) unless TkrSealOptions asks for another; the cost is recorded in the value and
// opening spends exactly that, so a value opens whatever the current default is.
//
// Keys are byte arrays or text passphrases; a passphrase is used as its UTF-8 bytes, and an empty one as
// " ". Opening never raises for a wrong key, a damaged body or an unknown algorithm: the result is empty.
// Malformed framing (a truncated value, a length beyond the data, an IV, MAC or body of a length the
// algorithm does not use, a salt item its key wrap cannot have written) raises EkrBaseException 15498
// ("Incompatible stream").
//
// Secrets: the copies these functions make of keys, passphrases and plaintexts are wiped before they
// return. The plaintext they hand out belongs to the caller, who wipes it (krSecureWipe) once done.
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

// How a new value is sealed.
struct TkrSealOptions {
    // The key derivation's cost for a key wrap that has one (AES256GCM: PBKDF2 iterations, 1 to
    // TkrAesGcm256::kMaxIterations); 0 takes the class's default for the key, which is the strong one.
    // A lower cost serves tests only; it is recorded in the value and honoured when the value is opened.
    uint32_t Cost = 0;
};

// What the framing of a sealed value tells without a key.
struct TkrSealedInfo {
    std::string Name;                    // the key-wrap name read; empty when there is no data
    TkrBaseCipherClass Class = nullptr;  // the key wrap registered under that name, or none
    uint32_t Cost = 0;                   // the derivation cost recorded; 0 when the class has none
};

// Seals `aDataLen` bytes under the key with the cipher class `aClass`.
std::vector<uint8_t> krCipherSeal(TkrBaseCipherClass aClass, const void* aKey, uint32_t aKeyLen,
                                  const void* aData, uint32_t aDataLen, const TkrSealOptions& aOptions = {});
std::vector<uint8_t> krCipherSealBytes(TkrBaseCipherClass aClass, TkrByteSpan aKey, TkrByteSpan aData,
                                       const TkrSealOptions& aOptions = {});
std::vector<uint8_t> krCipherSealBytesByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                                   TkrByteSpan aData, const TkrSealOptions& aOptions = {});
// Seals the string's UTF-16 code units, two little-endian bytes each, without a terminator.
std::vector<uint8_t> krCipherSealString(TkrBaseCipherClass aClass, TkrByteSpan aKey,
                                        std::u16string_view aText, const TkrSealOptions& aOptions = {});
// Seals `aCount` fresh random bytes (a multiple of the block length); they are not handed out otherwise.
std::vector<uint8_t> krCipherSealSalted(TkrBaseCipherClass aClass, TkrByteSpan aKey, uint32_t aCount,
                                        const TkrSealOptions& aOptions = {});
std::vector<uint8_t> krCipherSealSaltedByPassphrase(TkrBaseCipherClass aClass,
                                                    std::u16string_view aPassphrase, uint32_t aCount,
                                                    const TkrSealOptions& aOptions = {});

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

// Reads the framing of a sealed value without opening it: the key wrap that made it (so a caller learns
// it without a key and without paying for a key derivation) and the cost recorded. No data (empty,
// null, no bytes) gives an empty name; malformed framing raises 15498.
TkrSealedInfo krCipherSealedInfo(const os::Variant& aSealed);

// Resealing. An owner of sealed values (the users table) seals every value it writes with the preferred
// key wrap and the same options, and brings the other sealed values of the record it writes up to date:
// either with krCipherReseal, which opens and seals, or, when it has just opened the value and holds its
// plaintext (a login opening the user key with the password), by asking krCipherNeedsReseal and sealing
// that plaintext itself, which saves a key derivation. Pass the same options to both, or values sealed
// with a lower test cost are taken as out of date.

// Whether a sealed value differs from what sealing its plaintext anew under this key would make: it was
// sealed by another key wrap than aClass (an older one, or one not registered), or by aClass with a lower
// cost than aOptions asks (its Cost, else the class's default for this key). Reads the framing only
// (malformed framing raises 15498). No data: false.
bool krCipherNeedsReseal(TkrBaseCipherClass aClass, TkrByteSpan aKey, const os::Variant& aSealed,
                         const TkrSealOptions& aOptions = {});
bool krCipherNeedsResealByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                     const os::Variant& aSealed, const TkrSealOptions& aOptions = {});
// Brings a sealed value up to date for its next write: when krCipherNeedsReseal says so, opens it with
// the key and seals its plaintext with aClass into aResealed. Answers whether aResealed holds a new
// value; false also when the key does not open the value, which then stays as it is (aResealed is
// emptied in every false case). The plaintext is wiped.
bool krCipherReseal(TkrBaseCipherClass aClass, TkrByteSpan aKey, const os::Variant& aSealed,
                    std::vector<uint8_t>& aResealed, const TkrSealOptions& aOptions = {});
bool krCipherResealByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                const os::Variant& aSealed, std::vector<uint8_t>& aResealed,
                                const TkrSealOptions& aOptions = {});

}  // namespace kr
