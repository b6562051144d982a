#pragma once
// The engine's symmetric ciphers: the abstract cipher contract, its class references, and the two
// process-wide registries of cipher classes (the alternative-mode cipher and the key wraps). New values
// are sealed with the key wrap of highest priority (AES256GCM, priority 2); a sealed value names its key
// wrap, so values made by an older one (BlowfishRC4, priority 1) still open.
//
// A cipher object is keyed when it is made. It enciphers or deciphers one message at a time, in place
// and block by block, after the message was started with an initialisation vector (IV), and it ends the
// message with a message authentication code (MAC) of one block. Three pairs of entry points bundle
// these steps: transport, storage and key.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/objects.h"

namespace kr {

class TkrBaseCipher;

// Classes registered by name and priority: names compare without regard to ASCII letter case, and under
// one name the class of highest priority answers. Adding the same priority twice under one name raises
// the string-list duplicates error. Not locked; its owner serialises changes.
template <class TClassRef, class TChar = char>
class TkrPriorityRegistry {
  public:
    using String = std::basic_string<TChar>;
    using StringView = std::basic_string_view<TChar>;

    void Add(StringView aName, uint32_t aPriority, TClassRef aClass);
    // Removes every entry of the class; names left without a class are dropped.
    void Remove(TClassRef aClass);
    // The class of highest priority under aName, or none.
    TClassRef Find(StringView aName) const {
        auto it = LowerBound(aName);
        return it != fNames.end() && CompareIC(it->Name, aName) == 0 ? it->Classes.back().second
                                                                     : TClassRef{};
    }
    bool Empty() const noexcept { return fNames.empty(); }
    // Calls aVisit(name, top class) for every name in ascending order.
    template <class TVisit>
    void ForEach(TVisit&& aVisit) const {
        for (const auto& entry : fNames) aVisit(StringView(entry.Name), entry.Classes.back().second);
    }
    // Three-way comparison folding only the ASCII letters.
    static int CompareIC(StringView a, StringView b) noexcept;

  private:
    struct Entry {
        String Name;
        std::vector<std::pair<uint32_t, TClassRef>> Classes;  // ascending priority
    };
    typename std::vector<Entry>::const_iterator LowerBound(StringView aName) const {
        return std::lower_bound(fNames.begin(), fNames.end(), aName,
                                [](const Entry& e, StringView n) { return CompareIC(e.Name, n) < 0; });
    }

    std::vector<Entry> fNames;  // ascending by name
};

// The string-list error for a second class of one priority under one name.
[[noreturn]] void krRaiseRegistryDuplicate();

// Raised by the cipher registries.
KR_DECLARE_EXCEPTION(EkrBaseCipherException, EkrBaseException);

// The class of a cipher: its class-level operations live here, one immutable instance per
// cipher class. `TkrBaseCipherClass` (a pointer to it) is the class reference the registries hold.
class TkrCipherClass {
  public:
    virtual ~TkrCipherClass() = default;

    virtual std::string_view ClassName() const = 0;
    // A new cipher object of this class keyed with `aKey` (a byte string).
    virtual std::unique_ptr<TkrBaseCipher> Create(std::string_view aKey) const = 0;

    // Transforms memory-held data in place without a caller-supplied key; only a cipher that offers an
    // alternative mode overrides these (the base raises an assertion failure).
    virtual void cbEncodeAlt(void* aData, uint32_t aLen) const;
    virtual void cbDecodeAlt(void* aData, uint32_t aLen) const;
    // Bytes per block; 0 in the base.
    virtual uint32_t BlockLength() const;
    // Bytes of the IV that starts a message (RandomIVBlock, ResetIVBlock); the block length in the base.
    virtual uint32_t IVLength() const;
    // Fills `aLength` bytes (a multiple of BlockLength) block by block with GetRandomBlock.
    virtual void GenerateRandom(void* aData, uint32_t aLength) const;
    virtual uint32_t AltPriority() const;
    // One block of random bytes (the base raises an assertion failure).
    virtual void GetRandomBlock(void* aData) const;
    virtual bool SelfTest() const;
    // Algorithm name under which the class wraps keys; empty names are never registered.
    virtual std::string_view KeyWrapName() const;
    virtual uint32_t KeyWrapPriority() const;
    // A new cipher keyed from a password, a salt and a label; none in the base. A salt item this class
    // cannot have made raises EkrBaseException 15498 ("Incompatible stream").
    virtual std::unique_ptr<TkrBaseCipher> DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt,
                                                     uint32_t aSaltLen, std::string_view aLabel) const;

    // The cost of a key wrap's key derivation. A class whose derivation has a work factor (an
    // iteration count) records it in the salt item of every value it seals, and DeriveKey spends
    // exactly the recorded cost, so that a value opens whatever the current default is; a class
    // without one answers 0 throughout.
    //
    // The salt item of a new sealed value made with the cost aCost: 16 bytes from GenerateRandom in
    // the base, which ignores the cost.
    virtual std::vector<uint8_t> NewKeyWrapSalt(uint32_t aCost) const;
    // The cost recorded in a salt item; 0 in the base. A malformed item raises 15498.
    virtual uint32_t KeyWrapCost(const void* aSalt, uint32_t aSaltLen) const;
    // The cost of a new value sealed under a key of aKeyLen bytes; aPassphrase when the key is the text
    // of a passphrase. 0 in the base.
    virtual uint32_t DefaultKeyWrapCost(uint32_t aKeyLen, bool aPassphrase) const;

    // Registration of this class in the process-wide registries.
    void AltRegister() const;
    void AltUnregister() const;
    void RegisterKeyWrap() const;
    // Removes every key-wrap entry of this class.
    void Unregister() const;
};
using TkrBaseCipherClass = const TkrCipherClass*;

// One line of GetRegisteredKeyWrapClasses: a registered name and the priority of its top class.
struct TkrKeyWrapInfo {
    std::string Name;
    uint32_t Priority = 0;
};

class TkrBaseCipher : public TkrObject {
  public:
    ~TkrBaseCipher() override;

    // The class reference of this object.
    virtual TkrBaseCipherClass ClassType() const = 0;

    // Keys the cipher. Every concrete class keys itself from its constructor.
    virtual void SetKeys(std::string_view aKey) = 0;
    // Chooses a fresh random IV, writes it to `aIV` (IVLength bytes) and starts a message with it.
    virtual void RandomIVBlock(void* aIV) = 0;
    // Starts a message with the IV at `aIV` (IVLength bytes).
    virtual void ResetIVBlock(const void* aIV) = 0;
    // Enciphers or deciphers `aLen` bytes (whole blocks) in place, continuing the current message.
    virtual void Encode(void* aData, uint32_t aLen) = 0;
    virtual void Decode(void* aData, uint32_t aLen) = 0;
    // Writes the MAC of the message (one block) and ends the message.
    virtual void Final(void* aMac) = 0;

    // Storage: copies `aDataIn` to `aDataOut` and enciphers the copy as EncodeTransport does. The
    // randomizer and cookie serve ciphers that need per-block context; the base does not use them.
    virtual void EncodeStorage(void* aIV, uint32_t aRandomizer, std::vector<uint8_t>& aCookie,
                               const void* aDataIn, void* aDataOut, uint32_t aLen, void* aMac);
    // Transport: a fresh random IV into `aIV`, `aData` enciphered in place, the MAC into `aMac`.
    virtual void EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac);
    // Empties the cookie and answers DecodeTransport.
    virtual bool DecodeStorage(const void* aIV, uint32_t aRandomizer, std::vector<uint8_t>& aCookie,
                               void* aData, uint32_t aLen, const void* aMac);
    // Deciphers `aData` in place under `aIV` and answers whether the MAC matches `aMac`. On a mismatch the
    // data is deciphered all the same and must be discarded; nothing is raised.
    virtual bool DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac);
    // Key wrapping; the base wraps as transport does.
    virtual void EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac);
    virtual bool DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac);

    TkrBaseCipher& TheCipher() { return *this; }
    uint32_t BlockLength() const { return ClassType()->BlockLength(); }

    // Alternative mode (process-wide).
    static void AltLock();
    static void AltUnLock();
    static void EncodeAlt(void* aData, uint32_t aLen);
    static void DecodeAlt(void* aData, uint32_t aLen);
    // The current alternative-mode class, or none.
    static TkrBaseCipherClass AltCurrentClass();

    // Key wraps (process-wide).
    static TkrBaseCipherClass FindKeyWrapClass(std::string_view aName);
    static TkrBaseCipherClass MustFindKeyWrapClass(std::string_view aName);
    static TkrBaseCipherClass PreferredKeyWrapClass();
    static std::vector<TkrKeyWrapInfo> GetRegisteredKeyWrapClasses();

  protected:
    TkrBaseCipher() = default;
};

template <class TClassRef, class TChar>
int TkrPriorityRegistry<TClassRef, TChar>::CompareIC(StringView a, StringView b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<uint32_t>(a[i]), cb = static_cast<uint32_t>(b[i]);
        if (ca >= 'a' && ca <= 'z') ca -= 32;
        if (cb >= 'a' && cb <= 'z') cb -= 32;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class TClassRef, class TChar>
void TkrPriorityRegistry<TClassRef, TChar>::Add(StringView aName, uint32_t aPriority, TClassRef aClass) {
    auto it = fNames.begin() + (LowerBound(aName) - fNames.cbegin());
    if (it == fNames.end() || CompareIC(it->Name, aName) != 0)
        it = fNames.insert(it, Entry{String(aName), {}});
    auto& classes = it->Classes;
    auto at = std::lower_bound(classes.begin(), classes.end(), aPriority,
                               [](const auto& e, uint32_t p) { return e.first < p; });
    if (at != classes.end() && at->first == aPriority) krRaiseRegistryDuplicate();
    classes.insert(at, {aPriority, aClass});
}

template <class TClassRef, class TChar>
void TkrPriorityRegistry<TClassRef, TChar>::Remove(TClassRef aClass) {
    for (size_t i = fNames.size(); i-- > 0;) {
        auto& classes = fNames[i].Classes;
        for (size_t j = classes.size(); j-- > 0;) {
            if (classes[j].second == aClass) classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(j));
        }
        if (classes.empty()) fNames.erase(fNames.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Registers the ciphers built into the foundation (TkrBlowFishRC4, TkrAesGcm256) once per process; the
// registries call it before their first use, so that a program never sees them empty by accident of
// linking.
void krRegisterBuiltInCiphers();

}  // namespace kr
