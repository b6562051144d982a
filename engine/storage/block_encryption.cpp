/*
 * Implements the pluggable encryption engines that encipher table blocks. Engines are found by
 * name in two registries, one for user tables and one for server files. When an engine is built it
 * either creates a random data key and seals it in the file's header, or opens the sealed key with
 * one of the given passwords or the default key. After that the data key alone enciphers blocks,
 * so a password change rewrites the header and leaves the blocks untouched. Each block carries its
 * own IV or nonce and an authentication value in its tail, and decoding checks them. Registries
 * and default keys are process-wide and guarded by padlocks.
 */
#include "engine/storage/block_encryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/storage/storage_errors.h"
#include "engine/storage/table_header.h"
#include "platform/codepage.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// Header area offsets.
constexpr size_t kSaltOffset = 0;
// The fields lie back to back: salt in bytes 0-15, IV in 16-23, sealed data key in 24-39, and the
// MAC from byte 40 on. These offsets are the stored format, so moving one makes existing headers
// unreadable.
constexpr size_t kSaltSize = 16;
constexpr size_t kIVOffset = 16;
constexpr size_t kKeyOffset = 24;
constexpr size_t kKeySize = 16;
constexpr size_t kMacOffset = 40;
// Equals the gap between kIVOffset and kKeyOffset (24 - 16 = 8); in a block it is the distance
// from the IV to the MAC behind it.
constexpr size_t kBlockIVSize = 8;

// The built-in default keys: the values of the default-key settings unless the installation sets others.
// They can never change, or tables made without a password would no longer open.
constexpr uint8_t kBuiltInUserKey[64] = {
    0x0B, 0x6F, 0xF3, 0x78, 0xE4, 0xE2, 0x51, 0x3F, 0x81, 0xA0, 0x09, 0xED, 0xD8, 0x75, 0xD3, 0x1B,
    0x13, 0x7C, 0xE3, 0xBF, 0x2C, 0x59, 0x40, 0xEC, 0x42, 0x92, 0xC1, 0x9E, 0x55, 0x8F, 0x1C, 0xFB,
    0xDB, 0xDE, 0x78, 0x28, 0x20, 0xE0, 0x43, 0x9B, 0xE8, 0x28, 0x51, 0xFB, 0x5B, 0x84, 0x72, 0xFD,
    0x4C, 0x62, 0x8A, 0xA7, 0xEA, 0x6C, 0x29, 0xC8, 0x25, 0xAA, 0x2D, 0x56, 0x34, 0x6D, 0x41, 0x89};
constexpr uint8_t kBuiltInServerKey[64] = {
    0x96, 0xC4, 0xF9, 0xA4, 0x7B, 0xCF, 0xA1, 0x7B, 0xF6, 0x93, 0x52, 0x7F, 0xE2, 0x7A, 0x6B, 0x67,
    0xE9, 0xEE, 0x2B, 0x54, 0x4A, 0x50, 0x3E, 0x85, 0xBA, 0xB5, 0xCA, 0x18, 0x68, 0x95, 0xD3, 0x31,
    0x7D, 0xDB, 0xF2, 0x25, 0xCE, 0x20, 0xF5, 0x38, 0xB9, 0x27, 0x8D, 0xF7, 0x11, 0x8A, 0xE5, 0x08,
    0x5E, 0xF0, 0xAC, 0xC8, 0x43, 0x37, 0x92, 0x83, 0x71, 0xAB, 0xF2, 0xAB, 0x5B, 0x56, 0x5D, 0x77};

// The length is given explicitly because the arrays are raw bytes without a terminator; building
// the view from the pointer alone would read past the end or stop at a zero byte.
std::string_view BuiltInKey(bool aForServer) {
    const uint8_t* key = aForServer ? kBuiltInServerKey : kBuiltInUserKey;
    return {reinterpret_cast<const char*>(key), 64};
}

// Index 0 is the user key and index 1 the server key, the same order the engine registries use.
// The strings may be read or changed only while the padlock is held.
struct DefaultKeys {
    TkrPadlock padlock;
    std::string keys[2] = {std::string(BuiltInKey(false)), std::string(BuiltInKey(true))};
};

// A function-local static is built on first use, once even with several threads, so it is ready
// even when another static initialiser asks for it.
DefaultKeys& DefaultKeySettings() {
    static DefaultKeys settings;
    return settings;
}

// ---- registries ----

struct Registries {
    TkrPadlock padlock;
    TkrPriorityRegistry<TkrBaseEncryptionEngineClass, char16_t> lists[2];  // user tables, server files
};

Registries& EngineRegistries() {
    static Registries registries;
    return registries;
}

// Returns null for an unknown name; callers choose between an error code and an exception. The
// built-in engines are registered before the lock is taken, because Register locks the same
// padlock.
TkrBaseEncryptionEngineClass FindEngineClass(std::u16string_view aName, bool aForServer) {
    krRegisterBuiltInEncryptionEngines();
    Registries& r = EngineRegistries();
    std::lock_guard guard(r.padlock);
    return r.lists[aForServer ? 1 : 0].Find(aName);
}

std::u16string UnknownEngineText(std::u16string_view aName) {
    return u"Unknown encryption engine: \"" + std::u16string(aName) + u"\"";
}

// For callers that have no way to return a code: an unknown name becomes an exception here,
// whereas CreateEngine reports the same text through krSetMessage.
TkrBaseEncryptionEngineClass MustFindEngineClass(std::u16string_view aName, bool aForServer) {
    TkrBaseEncryptionEngineClass cls = FindEngineClass(aName, aForServer);
    if (cls == nullptr) throw EkrServerException(DBIERR_KR_UNSUPSUBENGINE, UnknownEngineText(aName));
    return cls;
}

// An empty area is allowed and means the file has no place for a key. An area that is present but
// too short is a caller error, since the fixed offsets would reach beyond it.
void CheckHeaderArea(TkrEncryptionHeader aHeader) {
    if (!aHeader.empty() && aHeader.size() < TkrBlowfishRC4EncryptionEngine::kHeaderSpace)
        krAssertionFailure(u"krseEncryption", __LINE__);
}

}  // namespace

// ---- TkrEncryptionEngineClass ----

uint32_t TkrEncryptionEngineClass::BuildEngine(std::u16string_view aName, TkrPasswords aPasswords,
                                               TkrEncryptionHeader aHeader, bool aCreating, bool aForServer,
                                               std::unique_ptr<TkrBaseEncryptionEngine>& aEngine) const {
    // Cleared first so that after any failure the caller holds no engine, not the one from an
    // earlier call.
    aEngine.reset();
    try {
        aEngine = Create(aName, aPasswords, aHeader, aCreating, aForServer);
        // Zero means success, which is why an exception whose own code is 0 is reported below as
        // DBIERR_KR_UNKNOWN: passing the 0 on would look like success with a null engine.
        return 0;
    } catch (const EkrBaseException& e) {
        // The code goes back to the caller, its text waits for the caller's exception.
        return EkrBaseException::krSetMessage(e.GetErrorCode() != 0 ? e.GetErrorCode() : DBIERR_KR_UNKNOWN,
                                              e.GetErrorString());
    } catch (const os::Exception& e) {
        return EkrBaseException::krSetMessage(DBIERR_KR_UNKNOWNEXCP, e.Message());
    } catch (const std::bad_alloc&) {
        // Returned as a bare code, without building a message text, which could itself need
        // memory.
        return DBIERR_NOMEMORY;
    }
}

// By default an engine asks for no room in blocks or header and has no checksum; a class whose
// engine appends data must override these, or the callers will lay out files without space for it.
uint32_t TkrEncryptionEngineClass::beeReservedSpacePerBlock(uint32_t) const { return 0; }
uint32_t TkrEncryptionEngineClass::beeReservedHeaderSpace() const { return 0; }
uint32_t TkrEncryptionEngineClass::beeChecksumSize() const { return 0; }

void TkrEncryptionEngineClass::Register(std::u16string_view aName, bool aForServer,
                                        uint32_t aPriority) const {
    // Stores the address of this object, not a copy, so a class object must outlive its
    // registration; the built-in ones are namespace-scope constants. Built-in registration must
    // not be triggered from here, as it calls this method itself.
    Registries& r = EngineRegistries();
    std::lock_guard guard(r.padlock);
    r.lists[aForServer ? 1 : 0].Add(aName, aPriority, this);
}

// Takes the class out of both lists, whatever names it was registered under. Once the built-in
// registration has run it is not repeated, so a built-in class removed afterwards stays out until
// someone registers it again.
void TkrEncryptionEngineClass::Unregister() const {
    Registries& r = EngineRegistries();
    std::lock_guard guard(r.padlock);
    for (auto& list : r.lists) list.Remove(this);
}

// ---- TkrBaseEncryptionEngine ----

void TkrBaseEncryptionEngine::beeAddChecksumForBlock(const void*, uint32_t, uint64_t, std::vector<uint8_t>&) {
    // The checksum hooks have no default behaviour: reaching one means that an engine was asked
    // for a checksum it does not implement.
    krAssertionFailure(u"krseEncryption", __LINE__);
}

void TkrBaseEncryptionEngine::beeAddChecksumForCookie(const std::vector<uint8_t>&, uint64_t,
                                                      std::vector<uint8_t>&) {
    krAssertionFailure(u"krseEncryption", __LINE__);
}

void TkrBaseEncryptionEngine::CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                          uint32_t aRandomizer, std::vector<uint8_t>&,
                                          std::vector<uint8_t>&) {
    // The randomizer is a block number here and becomes a byte offset. The length is widened
    // first, because the product can exceed 32 bits: 4096 * 2,000,000 = 8,192,000,000.
    // DecodeBlockEx must compute the same value, since an engine may authenticate it with the
    // block.
    CodeBlock(aBlockIn, aBlockOut, aBlockLen, uint64_t{aBlockLen} * aRandomizer);
}

void TkrBaseEncryptionEngine::DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                            std::vector<uint8_t>& aCookie) {
    // This default stores no cookie, so the caller's vector is emptied and cannot carry over the
    // cookie of a previous block.
    aCookie.clear();
    DecodeBlock(aBlock, aBlockLen, uint64_t{aBlockLen} * aRandomizer);
}

void TkrBaseEncryptionEngine::UpdateHeaderChecksum(void*, uint32_t) {}
void TkrBaseEncryptionEngine::VerifyHeaderChecksum(void*, uint32_t) {}
uint32_t TkrBaseEncryptionEngine::AuthenticatePassword(TkrPasswords) { return 0; }
std::u16string TkrBaseEncryptionEngine::ExtractPassword() { return {}; }

// Always throws. The overrides below rely on this: they call it for a header they cannot reseal
// and have no return after the call.
void TkrBaseEncryptionEngine::ChangePassword(TkrEncryptionHeader, std::u16string_view) {
    throw EkrServerException(DBIERR_NOTSUPPORTED,
                             u"ChangePassword not supported by " + std::u16string(ClassType()->ClassName()));
}

uint32_t TkrBaseEncryptionEngine::CreateEngine(std::u16string_view aName, TkrPasswords aPasswords,
                                               TkrEncryptionHeader aHeader, bool aCreating, bool aForServer,
                                               std::unique_ptr<TkrBaseEncryptionEngine>& aEngine) {
    // Unlike ReservedHeaderSpace this reports an unknown engine as a code. The reset comes before
    // the lookup so that this early return also leaves the caller without an engine.
    aEngine.reset();
    const TkrBaseEncryptionEngineClass cls = FindEngineClass(aName, aForServer);
    if (cls == nullptr)
        return EkrBaseException::krSetMessage(DBIERR_KR_UNSUPSUBENGINE, UnknownEngineText(aName));
    return cls->BuildEngine(aName, aPasswords, aHeader, aCreating, aForServer, aEngine);
}

bool TkrBaseEncryptionEngine::HasEngine(std::u16string_view aName, bool aForServer) {
    return FindEngineClass(aName, aForServer) != nullptr;
}

std::vector<std::u16string> TkrBaseEncryptionEngine::GetRegisteredEngines(bool aForServer) {
    krRegisterBuiltInEncryptionEngines();
    Registries& r = EngineRegistries();
    std::lock_guard guard(r.padlock);
    // The list starts with an empty name, the one ReservedHeaderSpace and ReservedSpacePerBlock
    // take as an unenciphered file. A caller that wants real engines must skip the first entry.
    std::vector<std::u16string> names{std::u16string()};
    // Names are copied into strings while the lock is held, so the result stays valid when a class
    // is unregistered later.
    r.lists[aForServer ? 1 : 0].ForEach(
        [&](std::u16string_view aName, TkrBaseEncryptionEngineClass) { names.emplace_back(aName); });
    return names;
}

// Gives the number of header bytes a file must set aside before the engine is created. An empty
// name yields 0, an unknown one throws.
uint32_t TkrBaseEncryptionEngine::ReservedHeaderSpace(std::u16string_view aEngine, bool aForServer) {
    if (aEngine.empty()) return 0;
    const TkrBaseEncryptionEngineClass cls = MustFindEngineClass(aEngine, aForServer);
    return cls->beeReservedHeaderSpace() + cls->beeChecksumSize();
}

uint32_t TkrBaseEncryptionEngine::ReservedSpacePerBlock(std::u16string_view aEngine, bool aForServer,
                                                        uint32_t aBlockSize) {
    if (aEngine.empty()) return 0;  // an unenciphered file reserves nothing, like its header
    return MustFindEngineClass(aEngine, aForServer)->beeReservedSpacePerBlock(aBlockSize);
}

// ---- the Blowfish/RC4 engine ----

TkrOwnedBlowFishRC4::TkrOwnedBlowFishRC4(const TkrBlowfishRC4EncryptionEngine& aOwner)
    : TkrBlowFishRC4(aOwner.beeBlowfishKey), fOwner(aOwner) {}

// One cipher for one block operation, taken from the engine's cache (or made) and given back after.
class TkrBlowfishRC4EncryptionEngine::CipherLease {
  public:
    // Pop returns null when no idle cipher is left, and a new one is then keyed from
    // beeBlowfishKey. Cached ciphers never go stale, because that key is set once in Initialize
    // and ChangePassword does not touch it.
    explicit CipherLease(TkrBlowfishRC4EncryptionEngine& aEngine)
        : fEngine(aEngine), fCipher(static_cast<TkrOwnedBlowFishRC4*>(aEngine.beeBlowfishCache.Pop())) {
        if (fCipher == nullptr) fCipher = std::make_unique<TkrOwnedBlowFishRC4>(aEngine);
    }
    ~CipherLease() {
        try {
            // Push comes before release on purpose: if Push throws, the unique_ptr still owns the
            // cipher and frees it. In the reverse order the cipher would leak. The exception must
            // not leave the destructor, which may be running during unwinding.
            fEngine.beeBlowfishCache.Push(fCipher.get());
            fCipher.release();
        } catch (...) {
            // No memory for the cache: the cipher is simply freed.
        }
    }
    // A copy would hand the same cipher back to the cache twice.
    CipherLease(const CipherLease&) = delete;
    CipherLease& operator=(const CipherLease&) = delete;
    TkrOwnedBlowFishRC4* operator->() const { return fCipher.get(); }

  private:
    TkrBlowfishRC4EncryptionEngine& fEngine;
    std::unique_ptr<TkrOwnedBlowFishRC4> fCipher;
};

namespace {

// The key of a header message: the 16 salt bytes followed by the password (ANSI) or the default key.
std::string KeyText(TkrEncryptionHeader aHeader, std::string_view aSecret) {
    // The salt is read from the header, so it must already be in place when sealing. With the
    // 64-byte built-in key the result is 16 + 64 = 80 bytes, with a three-letter single-byte
    // password 19.
    std::string key(reinterpret_cast<const char*>(aHeader.data() + kSaltOffset), kSaltSize);
    key += aSecret;
    return key;
}

// Deciphers a copy of the header's data key under aSecret; true, with the key, when the MAC matches.
bool OpenHeader(TkrEncryptionHeader aHeader, std::string_view aSecret, std::string& aDataKey) {
    // The key text is wiped as soon as the cipher has been set up from it, as it contains the
    // password in clear.
    std::string keyText = KeyText(aHeader, aSecret);
    TkrBlowFishRC4 cipher(keyText);
    krSecureWipe(keyText);
    // Works on a copy so that a wrong password leaves the header intact for the next attempt.
    std::string dataKey(reinterpret_cast<const char*>(aHeader.data() + kKeyOffset), kKeySize);
    const bool fits = cipher.DecodeTransport(aHeader.data() + kIVOffset, dataKey.data(), kKeySize,
                                             aHeader.data() + kMacOffset);
    // After the swap dataKey holds the caller's former value, without it the wrongly deciphered
    // bytes; the wipe below covers both cases. The caller's key changes only on success.
    if (fits) aDataKey.swap(dataKey);
    krSecureWipe(dataKey);
    return fits;
}

std::string Ansi(std::u16string_view aPassword) { return os::Utf16ToCodePage(aPassword, os::CP_ACP); }

// The ANSI key text of a new password; a character the code page cannot hold would become "?" and let
// any password of the same length open the table, so such a password is refused.
std::string NewAnsiPassword(std::u16string_view aPassword) {
    std::string ansi = Ansi(aPassword);
    // Converts back and compares, so any replacement is noticed, not just "?". The check applies
    // to new passwords; opening a table uses Ansi directly and lets the MAC decide.
    if (os::CodePageToUtf16(ansi, os::CP_ACP) != aPassword) {
        krSecureWipe(ansi);
        throw EkrServerException(
            DBIERR_INVALIDPARAM,
            u"The password contains characters that the encryption engine \"kr1xDefault\" cannot keep; build "
            u"the table with the encryption engine \"krsAesCcm256\" to use such a password");
    }
    return ansi;
}

}  // namespace

void TkrBlowfishRC4EncryptionEngine::SealHeader(TkrEncryptionHeader aHeader, const std::string* aPassword) {
    // The salt must be drawn first, since KeyText reads it from the header. Every sealing takes a
    // new one, so the header key differs even when the password stays the same.
    os::RandomBytes(aHeader.data() + kSaltOffset, kSaltSize);
    // The data key is put into the header in clear and enciphered there by EncodeTransport below;
    // the header must not be written to the file between these two steps.
    std::memcpy(aHeader.data() + kKeyOffset, beeDerivedKey.data(), kKeySize);
    // A copy is taken so that the wipe two lines on does not erase the caller's beeUsedKey. A null
    // pointer selects the default key.
    std::string secret = aPassword != nullptr ? *aPassword : DefaultKey();
    std::string keyText = KeyText(aHeader, secret);
    krSecureWipe(secret);
    TkrBlowFishRC4 cipher(keyText);
    krSecureWipe(keyText);
    cipher.EncodeTransport(aHeader.data() + kIVOffset, aHeader.data() + kKeyOffset, kKeySize,
                           aHeader.data() + kMacOffset);
}

// Leaves beeBlowfishKey ready for block work or throws. beeUsedKey stays empty whenever the
// default key was used, which AuthenticatePassword, ExtractPassword and ChangePassword depend on.
void TkrBlowfishRC4EncryptionEngine::Initialize(TkrPasswords aPasswords, TkrEncryptionHeader aHeader,
                                                bool aCreating) {
    CheckHeaderArea(aHeader);
    if (aHeader.empty()) {
        // Files whose header has no encryption area are enciphered with the default key itself.
        beeBlowfishKey = DefaultKey();
        return;
    }
    // An empty password is no password: such a table opens with the default key.
    std::vector<std::u16string_view> passwords;
    for (const std::u16string& password : aPasswords) {
        if (!password.empty()) passwords.push_back(password);
    }
    if (aCreating) {
        // Counted as given: an empty entry still makes a second key.
        if (aPasswords.size() > 1) {
            throw EkrServerException(DBIERR_INVALIDPARAM,
                                     u"More than one key specified when creating new table");
        }
        // The conversion can refuse the password, so it comes before SealHeader and a refused
        // password leaves the header unwritten.
        if (!passwords.empty()) beeUsedKey = NewAnsiPassword(passwords.front());
        beeDerivedKey.resize(kKeySize);
        // The data key is random and independent of the password, which is what later allows a
        // password change without enciphering the blocks again.
        os::RandomBytes(beeDerivedKey.data(), kKeySize);
        SealHeader(aHeader, passwords.empty() ? nullptr : &beeUsedKey);
    } else {
        bool opened = false;
        // Passwords are tried in the order given and the first whose MAC matches wins. For {"a",
        // "b"} on a table sealed with "b", the first attempt fails, the second fills
        // beeDerivedKey, and beeUsedKey becomes "b".
        for (std::u16string_view password : passwords) {
            std::string ansi = Ansi(password);
            if (OpenHeader(aHeader, ansi, beeDerivedKey)) {
                beeUsedKey.swap(ansi);
                opened = true;
                break;
            }
            krSecureWipe(ansi);
        }
        // The default key is tried last, so a table made without a password opens even if the
        // caller supplied passwords that do not fit it.
        if (!opened) {
            std::string secret = DefaultKey();
            opened = OpenHeader(aHeader, secret, beeDerivedKey);
            krSecureWipe(secret);
        }
        if (!opened) throw EkrServerException(DBIERR_INVALIDPASSWORD);
    }
    beeBlowfishKey = beeDerivedKey;
}

TkrBlowfishRC4EncryptionEngine::~TkrBlowfishRC4EncryptionEngine() {
    // The cache holds plain pointers and does not know their type, so its ciphers are freed here
    // one by one. They refer back to this engine and must be gone before it is.
    while (void* cipher = beeBlowfishCache.Pop()) {
        const std::unique_ptr<TkrOwnedBlowFishRC4> owned(static_cast<TkrOwnedBlowFishRC4*>(cipher));
    }
    krSecureWipe(beeDerivedKey);
    krSecureWipe(beeUsedKey);
    krSecureWipe(beeBlowfishKey);
}

void TkrBlowfishRC4EncryptionEngine::CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                               uint64_t) {
    // What remains after the reserved tail must be a positive multiple of 8, the block size of
    // Blowfish. The same condition guards DecodeBlock.
    if (aBlockLen <= kReservedPerBlock || (aBlockLen - kReservedPerBlock) % 8 != 0)
        krAssertionFailure(u"krseEncryption", __LINE__);
    const uint32_t body = aBlockLen - kReservedPerBlock;
    auto* out = static_cast<uint8_t*>(aBlockOut);
    // Copies the body alone; the tail of the input is ignored because IV and MAC are written
    // there. Input and output must be the same buffer or not overlap at all, as memcpy requires.
    if (aBlockIn != aBlockOut) std::memcpy(out, aBlockIn, body);
    CipherLease cipher(*this);
    // The order is fixed: the IV goes directly behind the body before enciphering starts, and the
    // MAC can be finished only after the whole body has passed through Encode. The result is body,
    // 8 bytes of IV, MAC.
    cipher->RandomIVBlock(out + body);
    cipher->Encode(out, body);
    cipher->Final(out + body + kBlockIVSize);
}

void TkrBlowfishRC4EncryptionEngine::DecodeBlock(void* aBlock, uint32_t aBlockLen, uint64_t) {
    if (aBlockLen <= kReservedPerBlock || (aBlockLen - kReservedPerBlock) % 8 != 0)
        krAssertionFailure(u"krseEncryption", __LINE__);
    const uint32_t body = aBlockLen - kReservedPerBlock;
    auto* block = static_cast<uint8_t*>(aBlock);
    bool fits;
    {
        // The inner scope gives the cipher back to the cache before the result is examined.
        CipherLease cipher(*this);
        fits = cipher->DecodeTransport(block + body, block, body, block + body + kBlockIVSize);
    }
    // A MAC mismatch is reported as a damaged file, not as a wrong password, because the password
    // was already proven when the header was opened. The caller must not use the block's contents.
    if (!fits) throw EkrServerException(DBIERR_FILECORRUPT);
}

uint32_t TkrBlowfishRC4EncryptionEngine::AuthenticatePassword(TkrPasswords aPasswords) {
    // A table opened with the default key has no password to check, so whatever the caller offers
    // is accepted, even an empty list.
    if (beeUsedKey.empty()) return 0;
    // Compares as UTF-16, the form callers use. NewAnsiPassword accepted the password only if this
    // conversion restores it exactly, so the creator's own spelling matches.
    const std::u16string used = os::CodePageToUtf16(beeUsedKey, os::CP_ACP);
    for (const std::u16string& password : aPasswords) {
        if (password == used) return 0;
    }
    return DBIERR_INVALIDPASSWORD;
}

std::u16string TkrBlowfishRC4EncryptionEngine::ExtractPassword() {
    return os::CodePageToUtf16(beeUsedKey, os::CP_ACP);
}

void TkrBlowfishRC4EncryptionEngine::ChangePassword(TkrEncryptionHeader aHeader,
                                                    std::u16string_view aNewPassword) {
    CheckHeaderArea(aHeader);
    if (aHeader.empty() || beeDerivedKey.empty())
        TkrBaseEncryptionEngine::ChangePassword(aHeader, aNewPassword);
    // Converted before anything is changed: if the new password is refused, the engine and the
    // header keep the old one.
    std::string ansi = NewAnsiPassword(aNewPassword);
    krSecureWipe(beeUsedKey);
    beeUsedKey.swap(ansi);
    // An empty new password removes protection by password and seals the same data key under the
    // default key. Only the caller's header memory is updated; storing it in the file is left to
    // the caller.
    SealHeader(aHeader, beeUsedKey.empty() ? nullptr : &beeUsedKey);
}

// Returns a copy made under the lock, so callers can use and wipe it without affecting the
// setting.
std::string TkrBlowfishRC4EncryptionEngine::DefaultKeySetting(bool aForServer) {
    DefaultKeys& settings = DefaultKeySettings();
    std::lock_guard guard(settings.padlock);
    return settings.keys[aForServer ? 1 : 0];
}

void TkrBlowfishRC4EncryptionEngine::SetDefaultKeySetting(bool aForServer, std::string_view aKey) {
    DefaultKeys& settings = DefaultKeySettings();
    std::lock_guard guard(settings.padlock);
    std::string& key = settings.keys[aForServer ? 1 : 0];
    // The old key is wiped before assign, which may free or only partly overwrite its buffer. An
    // empty aKey restores the built-in key. Headers sealed under the previous default key do not
    // open with the new one until it is set back.
    krSecureWipe(key);
    key.assign(aKey.empty() ? BuiltInKey(aForServer) : aKey);
}

// ---- the two variants and their classes ----

namespace {

// Pairs one engine variant with its registry side. The variant is fixed by the template arguments,
// so Create ignores the name and the server flag it receives.
template <class TEngine, bool ForServer>
class BlowfishEngineClass final : public TkrEncryptionEngineClass {
  public:
    std::u16string_view ClassName() const override {
        return ForServer ? u"TkrServerBlowfishRC4EncryptionEngine" : u"TkrUserBlowfishRC4EncryptionEngine";
    }
    std::unique_ptr<TkrBaseEncryptionEngine> Create(std::u16string_view, TkrPasswords aPasswords,
                                                    TkrEncryptionHeader aHeader, bool aCreating,
                                                    bool) const override {
        return std::make_unique<TEngine>(aPasswords, aHeader, aCreating);
    }
    uint32_t beeReservedSpacePerBlock(uint32_t) const override {
        return TkrBlowfishRC4EncryptionEngine::kReservedPerBlock;
    }
    uint32_t beeReservedHeaderSpace() const override { return TkrBlowfishRC4EncryptionEngine::kHeaderSpace; }
};

// One object per variant: the registry and ClassRef hand out the same address, so classes can be
// compared by pointer.
const BlowfishEngineClass<TkrUserBlowfishRC4EncryptionEngine, false> kUserEngineClass;
const BlowfishEngineClass<TkrServerBlowfishRC4EncryptionEngine, true> kServerEngineClass;

}  // namespace

TkrUserBlowfishRC4EncryptionEngine::TkrUserBlowfishRC4EncryptionEngine(TkrPasswords aPasswords,
                                                                       TkrEncryptionHeader aHeader,
                                                                       bool aCreating) {
    // A key that cannot be opened surfaces as an exception from the constructor, so no engine
    // exists without a key; BuildEngine turns the exception into a code.
    Initialize(aPasswords, aHeader, aCreating);
}

TkrBaseEncryptionEngineClass TkrUserBlowfishRC4EncryptionEngine::ClassRef() { return &kUserEngineClass; }

TkrServerBlowfishRC4EncryptionEngine::TkrServerBlowfishRC4EncryptionEngine(TkrPasswords aPasswords,
                                                                           TkrEncryptionHeader aHeader,
                                                                           bool aCreating) {
    Initialize(aPasswords, aHeader, aCreating);
}

TkrBaseEncryptionEngineClass TkrServerBlowfishRC4EncryptionEngine::ClassRef() { return &kServerEngineClass; }

// ---- the AES-256-GCM engine ----

namespace {

constexpr size_t kGcmNonce = 12;
constexpr size_t kGcmTag = 16;
constexpr size_t kGcmKey = 32;
// Header area offsets.
constexpr size_t kAesFormat = 0;
// The header area runs format 0-3, iterations 4-7, salt 8-23, nonce 24-35, sealed key 36-67, tag
// 68-83. The first 8 bytes are also the authenticated data of the sealed key, with kAesSalt
// serving as their length.
constexpr size_t kAesIterations = 4;
constexpr size_t kAesSalt = 8;
constexpr size_t kAesSaltSize = 16;
constexpr size_t kAesNonce = 24;
constexpr size_t kAesKey = 36;
constexpr size_t kAesTag = 68;
constexpr uint32_t kAesHeaderFormat = 1;
// Refuses iteration counts that would make opening a damaged header take forever.
constexpr uint32_t kAesMaxIterations = 10'000'000;

// Applies to headers sealed from now on. Opening reads the count stored in the header, so changing
// this value does not lock out existing tables. It is atomic because engines on other threads may
// read it while it is set.
std::atomic<uint32_t> gAesPasswordIterations{200'000};

// Owns the OpenSSL context, so it is freed on every way out, including the exceptions thrown by
// RaiseCipherFailure.
struct CipherContext {
    CipherContext() : ctx(EVP_CIPHER_CTX_new()) {
        if (ctx == nullptr) throw std::bad_alloc();
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* ctx;
};

[[noreturn]] void RaiseCipherFailure() {
    throw EkrServerException(DBIERR_KR_UNKNOWN, u"The AES-GCM cipher failed");
}

// Enciphers aLen bytes in place and writes the tag; aAad (8 bytes) is authenticated with them.
void GcmSeal(const std::string& aKey, const uint8_t* aNonce, uint8_t* aData, size_t aLen, const uint8_t* aAad,
             size_t aAadLen, uint8_t* aTag) {
    CipherContext c;
    int len = 0;
    // The first call picks the cipher without key or nonce, so that the nonce length can be set
    // before the nonce is handed over in the second. Additional data goes in with a null output
    // pointer and before the payload. The tag can be fetched only after Final. The condition stops
    // at the first step that fails.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const uint8_t*>(aKey.data()), aNonce) !=
            1 ||
        (aAadLen > 0 && EVP_EncryptUpdate(c.ctx, nullptr, &len, aAad, static_cast<int>(aAadLen)) != 1) ||
        EVP_EncryptUpdate(c.ctx, aData, &len, aData, static_cast<int>(aLen)) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, aData + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kGcmTag, aTag) != 1)
        RaiseCipherFailure();
}

// Deciphers in place; false when the tag does not match (the data is then garbage).
bool GcmOpen(const std::string& aKey, const uint8_t* aNonce, uint8_t* aData, size_t aLen, const uint8_t* aAad,
             size_t aAadLen, const uint8_t* aTag) {
    CipherContext c;
    int len = 0;
    uint8_t tag[kGcmTag];
    // The control call takes a non-const pointer, hence the local copy of the tag.
    std::memcpy(tag, aTag, kGcmTag);
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const uint8_t*>(aKey.data()), aNonce) !=
            1 ||
        (aAadLen > 0 && EVP_DecryptUpdate(c.ctx, nullptr, &len, aAad, static_cast<int>(aAadLen)) != 1) ||
        EVP_DecryptUpdate(c.ctx, aData, &len, aData, static_cast<int>(aLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) != 1)
        RaiseCipherFailure();
    // Final is where GCM compares the tag, so its failure means wrong key, nonce, additional data
    // or contents and is returned as false. Failures in the steps above are errors of the library
    // and throw instead.
    return EVP_DecryptFinal_ex(c.ctx, aData + len, &len) == 1;
}

// The key-encryption key of the header: PBKDF2-HMAC-SHA256 over the secret and the header's salt.
std::string DeriveHeaderKey(std::string_view aSecret, const uint8_t* aSalt, uint32_t aIterations) {
    // Returns a key the caller has to wipe. The cast of the iteration count to int below is in
    // range because stored counts are limited to kAesMaxIterations and the setting is clamped to
    // it.
    std::string key(kGcmKey, '\0');
    if (PKCS5_PBKDF2_HMAC(aSecret.data(), static_cast<int>(aSecret.size()), aSalt, kAesSaltSize,
                          static_cast<int>(aIterations), EVP_sha256(), kGcmKey,
                          reinterpret_cast<uint8_t*>(key.data())) != 1)
        RaiseCipherFailure();
    return key;
}

// The secret of a header: the password's UTF-8 bytes, or the default key for a table without one.
std::string HeaderSecret(std::u16string_view aPassword, bool aForServer) {
    return aPassword.empty() ? TkrBlowfishRC4EncryptionEngine::DefaultKeySetting(aForServer)
                             : os::Utf16ToUtf8(aPassword);
}

// Tries to open the header's data key with aPassword; true (with the key) when the tag matches.
bool OpenAesHeader(TkrEncryptionHeader aHeader, std::u16string_view aPassword, bool aForServer,
                   std::string& aDataKey) {
    // Without a password the count is 1, matching what SealHeader writes for that case. This also
    // keeps the final default-key attempt cheap on a table whose header asks for 200,000 rounds.
    const uint32_t iterations = aPassword.empty() ? 1 : krGetU32(aHeader.data(), kAesIterations);
    std::string secret = HeaderSecret(aPassword, aForServer);
    std::string kek = DeriveHeaderKey(secret, aHeader.data() + kAesSalt, iterations);
    krSecureWipe(secret);
    std::string key(reinterpret_cast<const char*>(aHeader.data() + kAesKey), kGcmKey);
    // Passing the first 8 header bytes as additional data ties the format and iteration fields to
    // the key: if either has changed, the tag no longer matches. The key is opened in a copy, so
    // the header survives a failed attempt.
    const bool fits = GcmOpen(kek, aHeader.data() + kAesNonce, reinterpret_cast<uint8_t*>(key.data()),
                              kGcmKey, aHeader.data(), kAesSalt, aHeader.data() + kAesTag);
    krSecureWipe(kek);
    if (fits) aDataKey.swap(key);
    krSecureWipe(key);
    return fits;
}

}  // namespace

uint32_t TkrAesGcmEncryptionEngine::PasswordIterations() { return gAesPasswordIterations.load(); }

void TkrAesGcmEncryptionEngine::SetPasswordIterations(uint32_t aValue) {
    // Keeps the value in the range the constructor accepts when opening: 0 becomes 1 and
    // 20,000,000 becomes 10,000,000. A count outside it would produce tables that cannot be
    // reopened.
    gAesPasswordIterations.store(std::clamp<uint32_t>(aValue, 1, kAesMaxIterations));
}

TkrAesGcmEncryptionEngine::TkrAesGcmEncryptionEngine(TkrPasswords aPasswords, TkrEncryptionHeader aHeader,
                                                     bool aCreating, bool aForServer)
    : beeForServer(aForServer) {
    // Unlike the Blowfish engine, which falls back to the default key for an empty area, this one
    // needs a header in both modes.
    if (aHeader.size() < kHeaderSpace) {
        // A file without the engine's header area cannot hold its key.
        throw EkrServerException(DBIERR_FILECORRUPT, u"The encryption header of the table is missing");
    }
    if (aCreating) {
        if (aPasswords.size() > 1)
            throw EkrServerException(DBIERR_INVALIDPARAM,
                                     u"More than one key specified when creating new table");
        // An empty password is stored as such and makes SealHeader use the default key.
        if (!aPasswords.empty()) beeUsedPassword = aPasswords.front();
        beeDataKey.resize(kGcmKey);
        os::RandomBytes(beeDataKey.data(), kGcmKey);
        SealHeader(aHeader);
        return;
    }
    // Format and iteration count are checked before any key derivation, because the count
    // determines how long each attempt takes.
    if (krGetU32(aHeader.data(), kAesFormat) != kAesHeaderFormat)
        throw EkrServerException(DBIERR_FILECORRUPT, u"Unknown format of the table's encryption header");
    const uint32_t iterations = krGetU32(aHeader.data(), kAesIterations);
    if (iterations == 0 || iterations > kAesMaxIterations)
        throw EkrServerException(DBIERR_FILECORRUPT,
                                 u"Invalid key derivation in the table's encryption header");
    for (const std::u16string& password : aPasswords) {
        // Empty entries are skipped, since the attempt after the loop covers them once.
        // beeUsedPassword is set only for the password that opened the header and stays empty when
        // the default key did.
        if (!password.empty() && OpenAesHeader(aHeader, password, aForServer, beeDataKey)) {
            beeUsedPassword = password;
            return;
        }
    }
    if (OpenAesHeader(aHeader, {}, aForServer, beeDataKey)) return;
    throw EkrServerException(DBIERR_INVALIDPASSWORD);
}

TkrAesGcmEncryptionEngine::~TkrAesGcmEncryptionEngine() {
    krSecureWipe(beeDataKey);
    // The volatile pointer keeps the compiler from dropping these stores as writes to memory that
    // is about to be freed.
    volatile char16_t* p = beeUsedPassword.data();
    for (size_t i = 0; i < beeUsedPassword.size(); ++i) p[i] = 0;
}

void TkrAesGcmEncryptionEngine::SealHeader(TkrEncryptionHeader aHeader) {
    // Clears the whole area first, so nothing of a previously sealed key remains and bytes beyond
    // the fields have a defined value.
    std::memset(aHeader.data(), 0, kHeaderSpace);
    const uint32_t iterations = beeUsedPassword.empty() ? 1 : PasswordIterations();
    // Format and iterations must be written before GcmSeal, which authenticates them, and the salt
    // before DeriveHeaderKey, which reads it from the header.
    krPutU32(aHeader.data(), kAesFormat, kAesHeaderFormat);
    krPutU32(aHeader.data(), kAesIterations, iterations);
    os::RandomBytes(aHeader.data() + kAesSalt, kAesSaltSize);
    // Salt and nonce are drawn again for each sealing, so a header key and nonce are not reused
    // when the password changes.
    os::RandomBytes(aHeader.data() + kAesNonce, kGcmNonce);
    std::string secret = HeaderSecret(beeUsedPassword, beeForServer);
    std::string kek = DeriveHeaderKey(secret, aHeader.data() + kAesSalt, iterations);
    krSecureWipe(secret);
    std::memcpy(aHeader.data() + kAesKey, beeDataKey.data(), kGcmKey);
    GcmSeal(kek, aHeader.data() + kAesNonce, aHeader.data() + kAesKey, kGcmKey, aHeader.data(), kAesSalt,
            aHeader.data() + kAesTag);
    krSecureWipe(kek);
}

void TkrAesGcmEncryptionEngine::CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                          uint64_t aRandomizer) {
    // Only room for at least one body byte is needed; GCM works on any length, so there is no
    // multiple-of-8 rule as in the Blowfish engine.
    if (aBlockLen <= kReservedPerBlock) krAssertionFailure(u"krseEncryption", __LINE__);
    const uint32_t body = aBlockLen - kReservedPerBlock;
    auto* out = static_cast<uint8_t*>(aBlockOut);
    if (aBlockIn != aBlockOut) std::memcpy(out, aBlockIn, body);
    uint8_t aad[8];
    // The 64-bit offset is stored low word first: 0x123456000 gives 0x23456000 and then 1. Being
    // authenticated with the block, it makes a block fail to open at any other offset. DecodeBlock
    // must build the same 8 bytes.
    krPutU32(aad, 0, static_cast<uint32_t>(aRandomizer));
    krPutU32(aad, 4, static_cast<uint32_t>(aRandomizer >> 32));
    // GCM must not see the same nonce twice under one key, so every write of a block draws a new
    // one. It is stored behind the body, followed by the 16-byte tag.
    os::RandomBytes(out + body, kGcmNonce);
    GcmSeal(beeDataKey, out + body, out, body, aad, sizeof aad, out + body + kGcmNonce);
}

void TkrAesGcmEncryptionEngine::DecodeBlock(void* aBlock, uint32_t aBlockLen, uint64_t aRandomizer) {
    if (aBlockLen <= kReservedPerBlock) krAssertionFailure(u"krseEncryption", __LINE__);
    const uint32_t body = aBlockLen - kReservedPerBlock;
    auto* block = static_cast<uint8_t*>(aBlock);
    uint8_t aad[8];
    krPutU32(aad, 0, static_cast<uint32_t>(aRandomizer));
    krPutU32(aad, 4, static_cast<uint32_t>(aRandomizer >> 32));
    // The block is deciphered in place, so after this exception the buffer holds neither the
    // stored bytes nor usable data and has to be read again.
    if (!GcmOpen(beeDataKey, block + body, block, body, aad, sizeof aad, block + body + kGcmNonce))
        throw EkrServerException(DBIERR_FILECORRUPT);
}

uint32_t TkrAesGcmEncryptionEngine::AuthenticatePassword(TkrPasswords aPasswords) {
    // An empty password means the default key opened the table; there is nothing to compare, and
    // any list is accepted.
    if (beeUsedPassword.empty()) return 0;
    for (const std::u16string& password : aPasswords) {
        if (password == beeUsedPassword) return 0;
    }
    return DBIERR_INVALIDPASSWORD;
}

std::u16string TkrAesGcmEncryptionEngine::ExtractPassword() { return beeUsedPassword; }

void TkrAesGcmEncryptionEngine::ChangePassword(TkrEncryptionHeader aHeader,
                                               std::u16string_view aNewPassword) {
    // The base method throws, so the lines below run only with a complete header and a data key.
    if (aHeader.size() < kHeaderSpace || beeDataKey.empty())
        TkrBaseEncryptionEngine::ChangePassword(aHeader, aNewPassword);
    // Set before SealHeader, which takes the secret from this member. The data key stays the same,
    // so blocks already written remain readable.
    beeUsedPassword = aNewPassword;
    SealHeader(aHeader);
}

namespace {

// Serves both registries with a single class; the server flag is passed on to the engine, where it
// decides which default key is used.
class AesGcmEngineClass final : public TkrEncryptionEngineClass {
  public:
    std::u16string_view ClassName() const override { return u"TkrAesGcmEncryptionEngine"; }
    std::unique_ptr<TkrBaseEncryptionEngine> Create(std::u16string_view, TkrPasswords aPasswords,
                                                    TkrEncryptionHeader aHeader, bool aCreating,
                                                    bool aForServer) const override {
        return std::make_unique<TkrAesGcmEncryptionEngine>(aPasswords, aHeader, aCreating, aForServer);
    }
    uint32_t beeReservedSpacePerBlock(uint32_t) const override {
        return TkrAesGcmEncryptionEngine::kReservedPerBlock;
    }
    uint32_t beeReservedHeaderSpace() const override { return TkrAesGcmEncryptionEngine::kHeaderSpace; }
};

const AesGcmEngineClass kAesGcmEngineClass;

}  // namespace

TkrBaseEncryptionEngineClass TkrAesGcmEncryptionEngine::ClassRef() { return &kAesGcmEngineClass; }

void krRegisterBuiltInEncryptionEngines() {
    // Initialising a static local runs the lambda once, and other threads arriving meanwhile wait
    // until it is done. If it throws, the next call tries again. Lookups call this first, so no
    // start-up code has to register the engines.
    static const bool registered = [] {
        // Each name is registered once per side, and the same name may lead to different classes:
        // kr1xDefault gives the user variant in one list and the server variant in the other.
        kUserEngineClass.Register(u"kr1xDefault", false, 0);
        kServerEngineClass.Register(u"kr1xDefault", true, 0);
        kAesGcmEngineClass.Register(u"krsAesCcm256", false, 0);
        kAesGcmEngineClass.Register(u"krsAesCcm256", true, 0);
        return true;
    }();
    (void)registered;
}

}  // namespace kr
