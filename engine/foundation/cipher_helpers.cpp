#include "engine/foundation/cipher_helpers.h"

#include <cstring>

#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

constexpr uint32_t kSaltLength = 16;

// A passphrase as key: its UTF-8 bytes, or one space when that is empty.
std::string PassphraseKey(std::u16string_view aPassphrase) {
    std::string key = os::Utf16ToUtf8(aPassphrase);
    if (key.empty()) key.push_back(' ');
    return key;
}

TkrByteSpan AsSpan(const std::string& aBytes) {
    return {reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size()};
}

std::vector<uint8_t> RandomBytes(TkrBaseCipherClass aClass, uint32_t aCount) {
    std::vector<uint8_t> bytes(aCount);
    aClass->GenerateRandom(bytes.data(), aCount);
    return bytes;
}

}  // namespace

std::vector<uint8_t> krCipherSeal(TkrBaseCipherClass aClass, const void* aKey, uint32_t aKeyLen,
                                  const void* aData, uint32_t aDataLen) {
    // The body: the plaintext as one binary value.
    TkrBytesStream bodyStream;
    {
        TkrWriter body(bodyStream);
        body.WriteBinary(aData, static_cast<int32_t>(aDataLen));
        body.FlushBuffer();
    }
    const std::string_view name = aClass->KeyWrapName();
    const uint32_t block = aClass->BlockLength();
    TkrBytesStream resultStream;
    TkrWriter result(resultStream);
    result.WriteAnsiString(name);
    uint8_t salt[kSaltLength];
    aClass->GenerateRandom(salt, kSaltLength);
    result.WriteBinary(salt, kSaltLength);

    auto cipher = aClass->DeriveKey(aKey, aKeyLen, salt, kSaltLength, name);
    std::vector<uint8_t> iv(block), mac(block);
    std::vector<uint8_t> body = bodyStream.Bytes();
    if (block > 0) body.resize((body.size() + block - 1) / block * block, 0);
    cipher->EncodeKey(iv.data(), body.data(), static_cast<uint32_t>(body.size()), mac.data());
    cipher.reset();
    result.WriteBytes(iv);
    result.WriteBytes(body);
    result.WriteBytes(mac);
    result.FlushBuffer();
    return resultStream.Bytes();
}

std::vector<uint8_t> krCipherSealBytes(TkrBaseCipherClass aClass, TkrByteSpan aKey, TkrByteSpan aData) {
    return krCipherSeal(aClass, aKey.data(), static_cast<uint32_t>(aKey.size()), aData.data(),
                        static_cast<uint32_t>(aData.size()));
}

std::vector<uint8_t> krCipherSealBytesByPassphrase(TkrBaseCipherClass aClass, std::u16string_view aPassphrase,
                                                   TkrByteSpan aData) {
    return krCipherSealBytes(aClass, AsSpan(PassphraseKey(aPassphrase)), aData);
}

std::vector<uint8_t> krCipherSealString(TkrBaseCipherClass aClass, TkrByteSpan aKey,
                                        std::u16string_view aText) {
    std::vector<uint8_t> bytes(aText.size() * 2);
    for (size_t i = 0; i < aText.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(aText[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(aText[i] >> 8);
    }
    return krCipherSealBytes(aClass, aKey, bytes);
}

std::vector<uint8_t> krCipherSealSalted(TkrBaseCipherClass aClass, TkrByteSpan aKey, uint32_t aCount) {
    return krCipherSealBytes(aClass, aKey, RandomBytes(aClass, aCount));
}

std::vector<uint8_t> krCipherSealSaltedByPassphrase(TkrBaseCipherClass aClass,
                                                    std::u16string_view aPassphrase, uint32_t aCount) {
    return krCipherSealSalted(aClass, AsSpan(PassphraseKey(aPassphrase)), aCount);
}

std::vector<uint8_t> krCipherOpen(const void* aKey, uint32_t aKeyLen, const void* aData, int32_t aDataLen,
                                  std::string* aName) {
    if (aName != nullptr) aName->clear();
    if (aDataLen <= 0) return {};
    TkrStaticMemoryStream input(const_cast<void*>(aData), aDataLen);
    TkrReader reader(input);
    std::string name;
    std::vector<uint8_t> salt, iv, body, mac;
    TkrBaseCipherClass cls = nullptr;
    // The framing: anything malformed in it is an incompatible stream.
    try {
        name = reader.ReadAnsiString();
        if (aName != nullptr) *aName = name;
        cls = TkrBaseCipher::FindKeyWrapClass(name);
        if (cls == nullptr) return {};
        salt = reader.ReadBytes();
        iv = reader.ReadBytes();
        body = reader.ReadBytes();
        mac = reader.ReadBytes();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    }
    const size_t block = cls->BlockLength();
    if (iv.size() != block || mac.size() != block || (block > 0 && body.size() % block != 0))
        throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    auto cipher = cls->DeriveKey(aKey, aKeyLen, salt.data(), static_cast<uint32_t>(salt.size()), name);
    if (!cipher->DecodeKey(iv.data(), body.data(), static_cast<uint32_t>(body.size()), mac.data())) return {};
    TkrStaticMemoryStream plain(body.data(), static_cast<int32_t>(body.size()));
    TkrReader plainReader(plain);
    return plainReader.ReadBytes();
}

std::vector<uint8_t> krCipherOpenBytes(TkrByteSpan aKey, const os::Variant& aData, std::string* aName) {
    if (aName != nullptr) aName->clear();
    if (aData.IsEmptyOrNull()) return {};
    const std::vector<uint8_t> sealed = aData.AsBytes();
    if (sealed.empty()) return {};
    return krCipherOpen(aKey.data(), static_cast<uint32_t>(aKey.size()), sealed.data(),
                        static_cast<int32_t>(sealed.size()), aName);
}

std::vector<uint8_t> krCipherOpenBytesByPassphrase(std::u16string_view aPassphrase, const os::Variant& aData,
                                                   std::string* aName) {
    return krCipherOpenBytes(AsSpan(PassphraseKey(aPassphrase)), aData, aName);
}

std::u16string krCipherOpenString(TkrByteSpan aKey, const os::Variant& aData, std::string* aName) {
    const std::vector<uint8_t> bytes = krCipherOpenBytes(aKey, aData, aName);
    if (bytes.size() % 2 != 0) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return text;
}

}  // namespace kr
