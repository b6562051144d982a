/*
 * Seals byte runs under a key into self-describing values, and opens, inspects and renews them.
 * The sealing calls end in Seal, which frames the plaintext, derives a cipher from key and salt,
 * enciphers and writes five items. Reading runs the other way: ReadSealed splits and checks the
 * items, then OpenParts derives the cipher again and deciphers the body. The public functions
 * mostly convert keys, text and variants and put wipe guards on the copies they make. No state is
 * kept between calls, so a value has to carry everything but the key.
 */
#include "engine/foundation/cipher_helpers.h"

#include <cstring>

#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/typed_values.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

// A passphrase as key: its UTF-8 bytes, or one space when that is empty. The caller wipes it.
std::string PassphraseKey(std::u16string_view aPassphrase) {
    // Sealing, opening and the reseal functions all turn a passphrase into key bytes here. A
    // change in this conversion would leave values already sealed by passphrase unopenable.
    std::string key = os::Utf16ToUtf8(aPassphrase);
    if (key.empty()) key.push_back(' ');
    return key;
}

// The span only borrows the string's bytes, so the string must outlive it and stay unmodified
// meanwhile.
TkrByteSpan AsSpan(const std::string& aBytes) {
    return {reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size()};
}

std::vector<uint8_t> RandomBytes(TkrBaseCipherClass aClass, uint32_t aCount) {
    std::vector<uint8_t> bytes(aCount);
    aClass->GenerateRandom(bytes.data(), aCount);
    return bytes;
}

// Writes the length low byte first whatever the machine's byte order, as OpenParts reads it back:
// 300 becomes 2C 01 00 00.
void StoreLength(uint8_t* aAt, uint32_t aLength) {
    for (int i = 0; i < 4; ++i) aAt[i] = static_cast<uint8_t>(aLength >> (8 * i));
}

// A key for sealing: its bytes and whether they are the text of a passphrase, which decides the default
// derivation cost.
struct SealingKey {
    // Borrowed, not copied: the caller's key must stay alive, and its wipe guard unfired, until
    // sealing is done.
    const void* Data;
    uint32_t Length;
    bool Passphrase;
};

uint32_t CostFor(TkrBaseCipherClass aClass, const SealingKey& aKey, const TkrSealOptions& aOptions) {
    // Seal and NeedsReseal both take the cost from here, so a value just sealed is not found out
    // of date under the same key and options.
    return aOptions.Cost != 0 ? aOptions.Cost : aClass->DefaultKeyWrapCost(aKey.Length, aKey.Passphrase);
}

std::vector<uint8_t> Seal(TkrBaseCipherClass aClass, const SealingKey& aKey, const void* aData,
                          uint32_t aDataLen, const TkrSealOptions& aOptions) {
    const std::string_view name = aClass->KeyWrapName();
    const uint32_t block = aClass->BlockLength();
    // The body: the plaintext as one binary value (tag, length, bytes), zero-padded to whole blocks. It
    // is built in place, in one buffer that is wiped whatever happens, so no copy of the plaintext is
    // left behind.
    size_t bodyLength = 5 + size_t{aDataLen};
    // Rounds up to whole blocks: with 8-byte blocks, 3 data bytes make 5 + 3 = 8 and stay 8, while
    // 4 make 9 and become 16. A block length of 0 skips this, which also avoids dividing by zero.
    if (block > 0) bodyLength = (bodyLength + block - 1) / block * block;
    std::vector<uint8_t> body(bodyLength, 0);
    TkrWipeGuard bodyGuard(body);
    body[0] = vaBinary;
    StoreLength(body.data() + 1, aDataLen);
    // The test keeps memcpy from being given a null aData when there is no plaintext, which is
    // undefined even for a length of 0.
    if (aDataLen > 0) std::memcpy(body.data() + 5, aData, aDataLen);

    // The cost goes into the salt item, not into DeriveKey as an argument. Opening therefore
    // repeats the same derivation from the stored salt alone.
    const std::vector<uint8_t> salt = aClass->NewKeyWrapSalt(CostFor(aClass, aKey, aOptions));
    auto cipher =
        aClass->DeriveKey(aKey.Data, aKey.Length, salt.data(), static_cast<uint32_t>(salt.size()), name);
    std::vector<uint8_t> iv(aClass->IVLength()), mac(block);
    // Enciphers body in place and fills iv and mac. From here on body holds ciphertext, which is
    // why it can be written to the result below.
    cipher->EncodeKey(iv.data(), body.data(), static_cast<uint32_t>(body.size()), mac.data());
    cipher.reset();

    TkrBytesStream resultStream;
    TkrWriter result(resultStream);
    // The order of these five items is the stored format, and ReadSealed reads them in the same
    // order. The name comes first because it selects the class that interprets the rest.
    result.WriteAnsiString(name);
    result.WriteBytes(salt);
    result.WriteBytes(iv);
    result.WriteBytes(body);
    result.WriteBytes(mac);
    // Must come before Bytes() is taken, or data still held in the writer's buffer would be
    // missing from the result.
    result.FlushBuffer();
    return resultStream.Bytes();
}

// The items of a sealed value. Class is none when the name is unknown; the items after the name are then
// not read.
struct SealedParts {
    std::string Name;
    TkrBaseCipherClass Class = nullptr;
    // Copies of the items read, so OpenParts can decipher Body in place without touching the
    // caller's sealed bytes.
    std::vector<uint8_t> Salt, IV, Body, Mac;
};

SealedParts ReadSealed(const void* aData, int32_t aDataLen) {
    SealedParts parts;
    // The cast only satisfies the stream's parameter type; the data is read and not written.
    TkrStaticMemoryStream input(const_cast<void*>(aData), aDataLen);
    TkrReader reader(input);
    // The framing: anything malformed in it is an incompatible stream.
    try {
        parts.Name = reader.ReadAnsiString();
        parts.Class = TkrBaseCipher::FindKeyWrapClass(parts.Name);
        // Without a class the expected lengths are unknown, so an unregistered name returns here,
        // before the length checks below, and is not an error. Callers must test Class before
        // using it.
        if (parts.Class == nullptr) return parts;
        parts.Salt = reader.ReadBytes();
        parts.IV = reader.ReadBytes();
        parts.Body = reader.ReadBytes();
        parts.Mac = reader.ReadBytes();
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the data, so it is passed on unchanged. This
        // handler has to stand before the catch-all, which would otherwise report it as a
        // malformed stream.
        throw;
    } catch (...) {
        throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    }
    const size_t block = parts.Class->BlockLength();
    // DecodeKey receives the IV and MAC as bare pointers without lengths, so their sizes must be
    // verified before OpenParts runs. With 16-byte blocks, a 20-byte body is refused here.
    if (parts.IV.size() != parts.Class->IVLength() || parts.Mac.size() != block ||
        (block > 0 && parts.Body.size() % block != 0))
        throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    return parts;
}

// Deciphers the body of a value of a known key wrap with the key: true with the plaintext in aPlain,
// false for a wrong key or a damaged value. The deciphered body is wiped.
bool OpenParts(SealedParts& aParts, const void* aKey, uint32_t aKeyLen, std::vector<uint8_t>& aPlain) {
    // Emptied first, so that a false return never leaves an earlier plaintext in aPlain.
    aPlain.clear();
    auto cipher = aParts.Class->DeriveKey(aKey, aKeyLen, aParts.Salt.data(),
                                          static_cast<uint32_t>(aParts.Salt.size()), aParts.Name);
    std::vector<uint8_t>& body = aParts.Body;
    TkrWipeGuard bodyGuard(body);
    // Deciphers the body in place, and the guard wipes it on every way out. The same parts can
    // therefore be opened only once; another attempt needs a fresh ReadSealed.
    if (!cipher->DecodeKey(aParts.IV.data(), body.data(), static_cast<uint32_t>(body.size()),
                           aParts.Mac.data()))
        return false;
    // The plaintext as one binary value; padding after it is ignored.
    if (body.size() < 5 || body[0] != vaBinary) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    // Each byte is widened to unsigned before shifting, because a top byte of 0x80 or more shifted
    // by 24 would overflow a signed int. The bytes 03 00 00 00 give 3.
    const auto length = static_cast<int32_t>(uint32_t{body[1]} | uint32_t{body[2]} << 8 |
                                             uint32_t{body[3]} << 16 | uint32_t{body[4]} << 24);
    // A length of 0 leaves aPlain empty but still returns true. That is how Reseal tells an empty
    // plaintext from a wrong key.
    if (length > 0) {
        // The size check above guarantees at least 5 bytes, so the subtraction cannot wrap. An
        // 8-byte body admits lengths up to 3; a length of 4 raises.
        if (static_cast<size_t>(length) > body.size() - 5) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
        aPlain.assign(body.begin() + 5, body.begin() + 5 + length);
    }
    return true;
}

// The sealed bytes of a variant; empty for no data.
std::vector<uint8_t> SealedBytes(const os::Variant& aData) {
    return aData.IsEmptyOrNull() ? std::vector<uint8_t>() : aData.AsBytes();
}

TkrSealedInfo InfoOf(const std::vector<uint8_t>& aSealed) {
    TkrSealedInfo info;
    if (aSealed.empty()) return info;
    const SealedParts parts = ReadSealed(aSealed.data(), static_cast<int32_t>(aSealed.size()));
    info.Name = parts.Name;
    info.Class = parts.Class;
    if (parts.Class != nullptr)
        info.Cost = parts.Class->KeyWrapCost(parts.Salt.data(), static_cast<uint32_t>(parts.Salt.size()));
    return info;
}

bool NeedsReseal(TkrBaseCipherClass aClass, const SealingKey& aKey, const std::vector<uint8_t>& aSealed,
                 const TkrSealOptions& aOptions) {
    if (aSealed.empty()) return false;
    const TkrSealedInfo info = InfoOf(aSealed);
    // An unregistered name has a null Class and so counts as differing from aClass. For the same
    // class only a lower cost matters: a value recorded at 1000 needs resealing when 2000 is
    // asked, but not when 999 is.
    return info.Class != aClass || info.Cost < CostFor(aClass, aKey, aOptions);
}

bool Reseal(TkrBaseCipherClass aClass, const SealingKey& aKey, const os::Variant& aSealed,
            std::vector<uint8_t>& aResealed, const TkrSealOptions& aOptions) {
    // Cleared before anything can return or raise, so a caller never mistakes an old value for a
    // new one.
    aResealed.clear();
    const std::vector<uint8_t> sealed = SealedBytes(aSealed);
    if (!NeedsReseal(aClass, aKey, sealed, aOptions)) return false;
    SealedParts parts = ReadSealed(sealed.data(), static_cast<int32_t>(sealed.size()));
    // NeedsReseal answers true for an unregistered key wrap, yet nothing can open such a value.
    // OpenParts would dereference the null class, so the value is left alone here.
    if (parts.Class == nullptr) return false;
    std::vector<uint8_t> plain;
    TkrWipeGuard plainGuard(plain);
    // The returned flag decides, not whether plain is empty, so a value holding an empty plaintext
    // is resealed too.
    if (!OpenParts(parts, aKey.Data, aKey.Length, plain)) return false;
    aResealed = Seal(aClass, aKey, plain.data(), static_cast<uint32_t>(plain.size()), aOptions);
    return true;
}

}  // namespace

std::vector<uint8_t> krCipherSeal(TkrBaseCipherClass aClass, const void* aKey, uint32_t aKeyLen,
                                  const void* aData, uint32_t aDataLen, const TkrSealOptions& aOptions) {
    // The false marks the key as raw bytes, not passphrase text, which matters when aOptions
    // leaves the cost to the class's default.
    return Seal(aClass, {aKey, aKeyLen, false}, aData, aDataLen, aOptions);
}

std::vector<uint8_t> krCipherSealBytes(TkrBaseCipherClass aClass, TkrByteSpan aKey, TkrByteSpan aData,
                                       const TkrSealOptions& aOptions) {
    return krCipherSeal(aClass, aKey.data(), static_cast<uint32_t>(aKey.size()), aData.data(),
                        static_cast<uint32_t>(aData.size()), aOptions);
}

std::vector<uint8_t> krCipherSealBytesByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                                   TkrByteSpan aData, const TkrSealOptions& aOptions) {
    std::string key = PassphraseKey(aPassphrase);
    // Declared after key and so destroyed before it: the wipe happens while the string still
    // exists, also when Seal raises.
    TkrWipeGuard keyGuard(key);
    // Calls Seal directly, since going through krCipherSealBytes would mark the key as raw bytes
    // and could choose a different default cost.
    return Seal(aClass, {key.data(), static_cast<uint32_t>(key.size()), true}, aData.data(),
                static_cast<uint32_t>(aData.size()), aOptions);
}

std::vector<uint8_t> krCipherSealString(TkrBaseCipherClass aClass, TkrByteSpan aKey,
                                        std::u16string_view aText, const TkrSealOptions& aOptions) {
    std::vector<uint8_t> bytes(aText.size() * 2);
    TkrWipeGuard bytesGuard(bytes);
    for (size_t i = 0; i < aText.size(); ++i) {
        // Splitting each unit by hand fixes the low byte first on every machine: U+20AC is stored
        // as AC 20.
        bytes[2 * i] = static_cast<uint8_t>(aText[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(aText[i] >> 8);
    }
    return krCipherSealBytes(aClass, aKey, bytes, aOptions);
}

std::vector<uint8_t> krCipherSealSalted(TkrBaseCipherClass aClass, TkrByteSpan aKey, uint32_t aCount,
                                        const TkrSealOptions& aOptions) {
    std::vector<uint8_t> bytes = RandomBytes(aClass, aCount);
    // Once this copy is wiped, the random bytes exist only inside the sealed value and are
    // obtained by opening it.
    TkrWipeGuard bytesGuard(bytes);
    return krCipherSealBytes(aClass, aKey, bytes, aOptions);
}

std::vector<uint8_t> krCipherSealSaltedByPassphrase(TkrBaseCipherClass aClass,
                                                    std::u16string_view aPassphrase, uint32_t aCount,
                                                    const TkrSealOptions& aOptions) {
    std::vector<uint8_t> bytes = RandomBytes(aClass, aCount);
    TkrWipeGuard bytesGuard(bytes);
    return krCipherSealBytesByPassphrase(aClass, aPassphrase, bytes, aOptions);
}

std::vector<uint8_t> krCipherOpen(const void* aKey, uint32_t aKeyLen, const void* aData, int32_t aDataLen,
                                  std::string* aName) {
    if (aName != nullptr) aName->clear();
    if (aDataLen <= 0) return {};
    SealedParts parts = ReadSealed(aData, aDataLen);
    // Set before the class test, so a caller given an empty result can still see which
    // unregistered algorithm the value names.
    if (aName != nullptr) *aName = parts.Name;
    if (parts.Class == nullptr) return {};
    std::vector<uint8_t> plain;
    // The flag is dropped on purpose of the contract: a wrong key, a damaged body and an empty
    // plaintext all give the caller an empty result.
    OpenParts(parts, aKey, aKeyLen, plain);
    return plain;
}

std::vector<uint8_t> krCipherOpenBytes(TkrByteSpan aKey, const os::Variant& aData, std::string* aName) {
    // Cleared here as well, because the return for no data below comes before krCipherOpen could
    // do it.
    if (aName != nullptr) aName->clear();
    const std::vector<uint8_t> sealed = SealedBytes(aData);
    if (sealed.empty()) return {};
    return krCipherOpen(aKey.data(), static_cast<uint32_t>(aKey.size()), sealed.data(),
                        static_cast<int32_t>(sealed.size()), aName);
}

std::vector<uint8_t> krCipherOpenBytesByPassphrase(std::u16string_view aPassphrase, const os::Variant& aData,
                                                   std::string* aName) {
    std::string key = PassphraseKey(aPassphrase);
    TkrWipeGuard keyGuard(key);
    return krCipherOpenBytes(AsSpan(key), aData, aName);
}

std::u16string krCipherOpenString(TkrByteSpan aKey, const os::Variant& aData, std::string* aName) {
    std::vector<uint8_t> bytes = krCipherOpenBytes(aKey, aData, aName);
    TkrWipeGuard bytesGuard(bytes);
    // Also raised after a successful opening, when the plaintext was not sealed as text. The guard
    // above wipes the bytes in that case too.
    if (bytes.size() % 2 != 0) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return text;
}

TkrSealedInfo krCipherSealedInfo(const os::Variant& aSealed) { return InfoOf(SealedBytes(aSealed)); }

bool krCipherNeedsReseal(TkrBaseCipherClass aClass, TkrByteSpan aKey, const os::Variant& aSealed,
                         const TkrSealOptions& aOptions) {
    // The key kind must match the one used for sealing. The default cost depends on it, so the
    // same bytes given as a passphrase could be judged differently.
    return NeedsReseal(aClass, {aKey.data(), static_cast<uint32_t>(aKey.size()), false}, SealedBytes(aSealed),
                       aOptions);
}

bool krCipherNeedsResealByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                     const os::Variant& aSealed, const TkrSealOptions& aOptions) {
    std::string key = PassphraseKey(aPassphrase);
    TkrWipeGuard keyGuard(key);
    return NeedsReseal(aClass, {key.data(), static_cast<uint32_t>(key.size()), true}, SealedBytes(aSealed),
                       aOptions);
}

bool krCipherReseal(TkrBaseCipherClass aClass, TkrByteSpan aKey, const os::Variant& aSealed,
                    std::vector<uint8_t>& aResealed, const TkrSealOptions& aOptions) {
    return Reseal(aClass, {aKey.data(), static_cast<uint32_t>(aKey.size()), false}, aSealed, aResealed,
                  aOptions);
}

bool krCipherResealByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                const os::Variant& aSealed, std::vector<uint8_t>& aResealed,
                                const TkrSealOptions& aOptions) {
    std::string key = PassphraseKey(aPassphrase);
    TkrWipeGuard keyGuard(key);
    // The true flag reaches both the check and the new sealing, so the renewed value gets the
    // passphrase default unless aOptions sets a cost.
    return Reseal(aClass, {key.data(), static_cast<uint32_t>(key.size()), true}, aSealed, aResealed,
                  aOptions);
}

}  // namespace kr
