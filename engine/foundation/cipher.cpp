#include "engine/foundation/cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/foundation/assertions.h"
#include "engine/foundation/cipher_aes_gcm.h"
#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/padlock.h"
#include "platform/text.h"

namespace kr {

namespace {

// ---- alternative mode state, changed only under the unit padlock ----

struct AltState {
    TkrPadlock padlock;
    std::vector<TkrBaseCipherClass> classes;  // registered classes, ordered by address
    TkrBaseCipherClass current = nullptr;
    int32_t lockCount = 0;
};

AltState& Alt() {
    static AltState state;
    return state;
}

// Holds the padlock of one of the unit's registries for the life of the guard.
template <class TState, TState& (*State)()>
class RegistryGuard {
  public:
    RegistryGuard() : state_(State()) { state_.padlock.Lock(); }
    ~RegistryGuard() { state_.padlock.Unlock(); }
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;
    TState* operator->() const { return &state_; }
    TState& operator*() const { return state_; }

  private:
    TState& state_;
};

using AltGuard = RegistryGuard<AltState, Alt>;

// With no current class, the first listed class and then every later one of strictly higher priority.
void SelectAltClass(AltState& aState) {
    if (aState.current != nullptr) return;
    for (TkrBaseCipherClass cls : aState.classes) {
        if (aState.current == nullptr || cls->AltPriority() > aState.current->AltPriority())
            aState.current = cls;
    }
}

[[noreturn]] void RaiseNoAltClass() {
    throw EkrBaseCipherException(12289, u"No alternative mode cipher class registered");
}

// ---- key-wrap table ----

struct KeyWrapTable {
    TkrPadlock padlock;
    TkrPriorityRegistry<TkrBaseCipherClass> names;
};

KeyWrapTable& KeyWraps() {
    static KeyWrapTable table;
    return table;
}

using KeyWrapGuard = RegistryGuard<KeyWrapTable, KeyWraps>;

}  // namespace

// ---- TkrCipherClass ----

void TkrCipherClass::cbEncodeAlt(void*, uint32_t) const { krAssertionFailure(u"krllCipher", __LINE__); }

void TkrCipherClass::cbDecodeAlt(void*, uint32_t) const { krAssertionFailure(u"krllCipher", __LINE__); }

uint32_t TkrCipherClass::BlockLength() const { return 0; }

uint32_t TkrCipherClass::IVLength() const { return BlockLength(); }

void TkrCipherClass::GenerateRandom(void* aData, uint32_t aLength) const {
    const uint32_t block = BlockLength();
    if (block == 0 ? aLength != 0 : aLength % block != 0) krAssertionFailure(u"krllCipher", __LINE__);
    for (uint32_t offset = 0; offset < aLength; offset += block)
        GetRandomBlock(static_cast<uint8_t*>(aData) + offset);
}

uint32_t TkrCipherClass::AltPriority() const { return 0; }

void TkrCipherClass::GetRandomBlock(void*) const { krAssertionFailure(u"krllCipher", __LINE__); }

bool TkrCipherClass::SelfTest() const { return true; }

std::string_view TkrCipherClass::KeyWrapName() const { return {}; }

uint32_t TkrCipherClass::KeyWrapPriority() const { return 0; }

std::unique_ptr<TkrBaseCipher> TkrCipherClass::DeriveKey(const void*, uint32_t, const void*, uint32_t,
                                                         std::string_view) const {
    return nullptr;
}

std::vector<uint8_t> TkrCipherClass::NewKeyWrapSalt(uint32_t) const {
    std::vector<uint8_t> salt(16);
    GenerateRandom(salt.data(), 16);
    return salt;
}

uint32_t TkrCipherClass::KeyWrapCost(const void*, uint32_t) const { return 0; }

uint32_t TkrCipherClass::DefaultKeyWrapCost(uint32_t, bool) const { return 0; }

void TkrCipherClass::AltRegister() const {
    AltGuard state;
    auto& classes = state->classes;
    auto it = std::lower_bound(classes.begin(), classes.end(), this, std::less<TkrBaseCipherClass>());
    if (it == classes.end() || *it != this) classes.insert(it, this);
    if (state->current == nullptr) {
        state->current = this;
    } else if (state->current->AltPriority() < AltPriority() && state->lockCount <= 0) {
        state->current = this;
    }
}

void TkrCipherClass::AltUnregister() const {
    AltGuard state;
    if (state->current == this) {
        if (state->lockCount > 0) {
            throw EkrBaseCipherException(
                10241,
                u"The alternative mode cipher about to the unregistered is currently locked as begin in use");
        }
        state->current = nullptr;
    }
    std::erase(state->classes, this);
    SelectAltClass(*state);
}

void TkrCipherClass::RegisterKeyWrap() const {
    const std::string_view name = KeyWrapName();
    if (name.empty()) return;
    KeyWrapGuard table;
    table->names.Add(name, KeyWrapPriority(), this);
}

void TkrCipherClass::Unregister() const {
    KeyWrapGuard table;
    table->names.Remove(this);
}

// ---- TkrBaseCipher ----

TkrBaseCipher::~TkrBaseCipher() = default;

void TkrBaseCipher::EncodeStorage(void* aIV, uint32_t, std::vector<uint8_t>&, const void* aDataIn,
                                  void* aDataOut, uint32_t aLen, void* aMac) {
    if (aLen > 0 && aDataIn != aDataOut) std::memmove(aDataOut, aDataIn, aLen);
    EncodeTransport(aIV, aDataOut, aLen, aMac);
}

void TkrBaseCipher::EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac) {
    RandomIVBlock(aIV);
    Encode(aData, aLen);
    Final(aMac);
}

bool TkrBaseCipher::DecodeStorage(const void* aIV, uint32_t, std::vector<uint8_t>& aCookie, void* aData,
                                  uint32_t aLen, const void* aMac) {
    aCookie.clear();
    return DecodeTransport(aIV, aData, aLen, aMac);
}

bool TkrBaseCipher::DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
    ResetIVBlock(aIV);
    Decode(aData, aLen);
    const uint32_t block = BlockLength();
    uint8_t small[16];
    std::vector<uint8_t> large;
    uint8_t* scratch = small;
    if (block > sizeof(small)) {
        large.resize(block);
        scratch = large.data();
    }
    Final(scratch);
    return CRYPTO_memcmp(scratch, aMac, block) == 0;
}

void TkrBaseCipher::EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac) {
    EncodeTransport(aIV, aData, aLen, aMac);
}

bool TkrBaseCipher::DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
    return DecodeTransport(aIV, aData, aLen, aMac);
}

void TkrBaseCipher::AltLock() {
    krRegisterBuiltInCiphers();
    AltGuard state;
    if (state->current == nullptr) RaiseNoAltClass();
    ++state->lockCount;
}

void TkrBaseCipher::AltUnLock() {
    AltGuard state;
    if (state->lockCount <= 0) krAssertionFailure(u"krllCipher", __LINE__);
    --state->lockCount;
    SelectAltClass(*state);
}

TkrBaseCipherClass TkrBaseCipher::AltCurrentClass() {
    krRegisterBuiltInCiphers();
    AltGuard state;
    return state->current;
}

void TkrBaseCipher::EncodeAlt(void* aData, uint32_t aLen) {
    const TkrBaseCipherClass current = AltCurrentClass();
    if (current == nullptr) RaiseNoAltClass();
    current->cbEncodeAlt(aData, aLen);
}

void TkrBaseCipher::DecodeAlt(void* aData, uint32_t aLen) {
    const TkrBaseCipherClass current = AltCurrentClass();
    if (current == nullptr) RaiseNoAltClass();
    current->cbDecodeAlt(aData, aLen);
}

TkrBaseCipherClass TkrBaseCipher::FindKeyWrapClass(std::string_view aName) {
    krRegisterBuiltInCiphers();
    KeyWrapGuard table;
    return table->names.Find(aName);
}

TkrBaseCipherClass TkrBaseCipher::MustFindKeyWrapClass(std::string_view aName) {
    TkrBaseCipherClass result = FindKeyWrapClass(aName);
    if (result == nullptr) {
        throw EkrBaseCipherException(u"Unable to find key wrap class with algorithm name \"" +
                                     os::AsciiToUtf16(aName) + u"\"");
    }
    return result;
}

TkrBaseCipherClass TkrBaseCipher::PreferredKeyWrapClass() {
    krRegisterBuiltInCiphers();
    KeyWrapGuard table;
    TkrBaseCipherClass best = nullptr;
    uint32_t bestPriority = 0;
    table->names.ForEach([&](std::string_view, TkrBaseCipherClass aTop) {
        if (aTop->KeyWrapPriority() > bestPriority) {
            best = aTop;
            bestPriority = aTop->KeyWrapPriority();
        }
    });
    return best;
}

std::vector<TkrKeyWrapInfo> TkrBaseCipher::GetRegisteredKeyWrapClasses() {
    krRegisterBuiltInCiphers();
    KeyWrapGuard table;
    std::vector<TkrKeyWrapInfo> result;
    table->names.ForEach([&](std::string_view aName, TkrBaseCipherClass aTop) {
        result.push_back({std::string(aName), aTop->KeyWrapPriority()});
    });
    return result;
}

void krRegisterBuiltInCiphers() {
    static const bool registered = [] {
        TkrBlowFishRC4::ClassRef()->AltRegister();
        TkrBlowFishRC4::ClassRef()->RegisterKeyWrap();
        TkrAesGcm256::ClassRef()->RegisterKeyWrap();
        return true;
    }();
    (void)registered;
}

void krRaiseRegistryDuplicate() { throw os::EStringListError(u"String list does not allow duplicates"); }

}  // namespace kr
