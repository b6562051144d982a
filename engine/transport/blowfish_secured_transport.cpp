/*
 * Wraps each post, request and reply of the secured tunnel in its own enciphered envelope and
 * opens those that arrive. Outgoing calls reach the proxy's send methods, which have the
 * transport's Seal build the envelope and pass it to the wrapped transport under one of two outer
 * message ids. Incoming requests and posts are opened in bscpProcess, and replies in OpenReply,
 * which restores the error text before it calls the caller's callback. Seal and Open may run on
 * several threads at once: they share the key and a cache of idle ciphers, each behind its own
 * lock. The key has to be set before the start, since the ciphers are built from it.
 */
#include "engine/transport/blowfish_secured_transport.h"

#include <cstring>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "engine/transport/wire_bytes.h"

namespace kr {

namespace {

// Two 8-byte blocks (initialisation vector and authentication code) and three 4-byte fields; the
// data begins at this offset.
constexpr uint32_t kFieldsSize = 28;

// Adds in 64 bits so that the + 7 cannot wrap: 29 becomes 36 / 8 * 8 = 32, and 32 stays 32. The
// caller keeps aSize low enough for the result to fit 32 bits.
uint32_t RoundUp8(uint64_t aSize) { return static_cast<uint32_t>((aSize + 7) / 8 * 8); }

// The key is 8-bit text; the sealed configuration value holds it one byte per character.
std::u16string WidenKey(std::string_view aKey) { return std::u16string(aKey.begin(), aKey.end()); }
// Keeps the low 8 bits of each character. This undoes WidenKey for every byte value, even where
// char is signed and 0xE9 widens to 0xFFE9.
std::string NarrowKey(std::u16string_view aKey) {
    std::string key;
    key.reserve(aKey.size());
    for (char16_t c : aKey) key.push_back(static_cast<char>(static_cast<uint8_t>(c)));
    return key;
}

class TkrBlowfishRC4SecuredConnectionProxy;

// What the opening callback of a request needs.
struct TkrSecuredRequestRecord {
    TkrBlowfishRC4SecuredTransport* Transport;
    // Fixed when the request is sent; tells OpenReply whether to expect a text count behind the
    // reply's data.
    bool ErrorTexts;
    TkrReplyCallback Callback;
    void* Cookie;
};

// Runs as the reply callback of the wrapped transport. The caller's callback, if there is one, is
// called once on each path, and the data it gets points into a local buffer, so it is valid only
// during that call.
void OpenReply(TkrMsgID, uint32_t aErrorCode, const void* aData, uint32_t aLength, void* aCookie) {
    auto& record = *static_cast<TkrSecuredRequestRecord*>(aCookie);
    if (record.Callback == nullptr) return;
    // An error of the wrapped transport itself comes without an envelope, so it is passed on as it
    // is. Errors of the inner call arrive with outer code 0 and their own code in seField.
    if (aErrorCode != 0) {
        record.Callback(0, aErrorCode, nullptr, 0, record.Cookie);
        return;
    }
    // Open deciphers in place and aData is const, so the work is done on a copy.
    std::vector<uint8_t> envelope(static_cast<const uint8_t*>(aData),
                                  static_cast<const uint8_t*>(aData) + aLength);
    TkrSecuredEnvelope inner;
    bool good = false;
    try {
        good = record.Transport->Open(envelope.data(), aLength, inner);
    } catch (const std::exception&) {
        good = false;
    }
    if (good && record.ErrorTexts) {
        // Seal writes the 4-byte count even for an empty text, so fewer than 4 bytes here mean
        // that the two sides disagree about error texts.
        if (inner.seRestLength < 4) {
            good = false;
        } else {
            const uint32_t count = krGetLE32(inner.seRest);
            // The product is taken in 64 bits: a count of 0x80000000 would wrap to 0 in 32 bits
            // and pass the test. What lies behind the text is padding, so a longer rest is
            // accepted.
            if (uint64_t{count} * 2 > inner.seRestLength - 4) {
                good = false;
            } else if (count == 0) {
                EkrBaseException::SetLastConvertedException(0, u"");
            } else {
                std::u16string text(count, u'\0');
                // Copied bytewise because the text starts at an odd address whenever the data
                // length is odd.
                std::memcpy(text.data(), inner.seRest + 4, size_t{count} * 2);
                EkrBaseException::SetLastConvertedException(inner.seField, text);
            }
        }
    }
    if (!good) {
        record.Callback(0, DBIERR_SERVERCOMMLOST, nullptr, 0, record.Cookie);
        return;
    }
    record.Callback(inner.seMsgID, inner.seField, inner.seLength > 0 ? inner.seData : nullptr, inner.seLength,
                    record.Cookie);
}

class TkrBlowfishRC4SecuredConnectionProxy : public TkrBaseSecuredConnectionProxy {
  protected:
    // The cast holds because these proxies are made by bstCreateProxy of that same class.
    TkrBlowfishRC4SecuredTransport& Owner() const {
        return static_cast<TkrBlowfishRC4SecuredTransport&>(Transport());
    }

    // The base class sees every message first; only the two envelope ids go further. An envelope
    // that fails a check is dropped without a reply from here.
    void bscpProcess(const TkrDataMessage& aMessage) override {
        TkrBaseSecuredConnectionProxy::bscpProcess(aMessage);
        if (aMessage.dmMsg != krSecuredPostMsgID && aMessage.dmMsg != krSecuredRequestMsgID) return;
        // The smallest length that passes is 32, the first multiple of 8 not below 28. The upper
        // bound is the largest multiple of 8 that fits 32 bits, so the later cast loses nothing.
        if (aMessage.dmDataLen < static_cast<std::ptrdiff_t>(kFieldsSize) || aMessage.dmDataLen % 8 != 0 ||
            aMessage.dmDataLen > std::ptrdiff_t{0xFFFFFFF8})
            return;
        auto* bytes = static_cast<uint8_t*>(aMessage.dmData);
        TkrSecuredEnvelope inner;
        if (!Owner().Open(bytes, static_cast<uint32_t>(aMessage.dmDataLen), inner)) return;
        TkrDataMessage message;
        message.dmMsg = inner.seMsgID;
        // The envelope carries no session, so the inner message takes the one of this proxy.
        message.dmSessionID = SessionID();
        message.dmData = inner.seLength > 0 ? const_cast<uint8_t*>(inner.seData) : nullptr;
        message.dmDataLen = static_cast<std::ptrdiff_t>(inner.seLength);
        // Inner id 0 marks a login, which is accepted only inside a request; a post with inner id
        // 0 is ignored.
        if (inner.seMsgID != 0)
            bscpDeliver(message);
        else if (aMessage.dmMsg == krSecuredRequestMsgID)
            bscpLogin(message);
    }

    void bscpSendReply(TkrBaseTransport* aTransport, TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData,
                       uint32_t aLength) override {
        std::u16string text;
        const bool texts = ExceptionMessageSupported();
        if (texts) {
            uint32_t code = 0;
            std::u16string last;
            EkrBaseException::GetLastConvertedException(code, last);
            // The stored text belongs to this reply only if its code is the one being returned;
            // otherwise an empty text goes out. The store is then cleared so that the text cannot
            // be attached to a later reply.
            if (code == aErrorCode) text = std::move(last);
            EkrBaseException::SetLastConvertedException(0, u"");
        }
        std::vector<uint8_t> envelope =
            Owner().Seal(aMsgID, aErrorCode, aData, aLength, texts ? &text : nullptr);
        // The outer error code stays 0 even for a failed call. With any other value OpenReply
        // would take the envelope for a transport error and never open it.
        Owner().bstReplyOn(aTransport, krSecuredRequestMsgID, 0, envelope.data(),
                           static_cast<uint32_t>(envelope.size()));
    }

    void bscpSendRequest(TkrBaseTransport* aTransport, TkrSessionID aSessionID, int32_t aThreadPriority,
                         TkrMsgID aMsgID, uint32_t aTimeOut, const void* aData, uint32_t aLength,
                         TkrReplyCallback aReplyCallback, void* aReplyCookie) override {
        std::vector<uint8_t> envelope = Owner().Seal(aMsgID, aTimeOut, aData, aLength, nullptr);
        // The record lives in this stack frame, so the code relies on Request having called
        // OpenReply before it returns.
        TkrSecuredRequestRecord record{&Owner(), ExceptionMessageSupported(), aReplyCallback, aReplyCookie};
        aTransport->Request(0, aSessionID, aThreadPriority, krSecuredRequestMsgID, aTimeOut, envelope.data(),
                            static_cast<uint32_t>(envelope.size()), OpenReply, &record);
    }

    void bscpSendPost(TkrBaseTransport* aTransport, TkrSessionID aSessionID, int32_t aThreadPriority,
                      TkrMsgID aMsgID, const void* aData, uint32_t aLength, uint32_t aTimeOut) override {
        std::vector<uint8_t> envelope = Owner().Seal(aMsgID, aTimeOut, aData, aLength, nullptr);
        aTransport->Post(0, aSessionID, aThreadPriority, krSecuredPostMsgID, envelope.data(),
                         static_cast<uint32_t>(envelope.size()), aTimeOut);
    }
};

}  // namespace

TkrBlowfishRC4SecuredTransport::TkrBlowfishRC4SecuredTransport(os::Component* aOwner)
    : TkrBaseSecuredTransport(aOwner) {}

TkrBlowfishRC4SecuredTransport::~TkrBlowfishRC4SecuredTransport() { krSecureWipe(bfstKey); }

TkrSecuredProxyHold TkrBlowfishRC4SecuredTransport::bstCreateProxy() {
    return std::make_shared<TkrBlowfishRC4SecuredConnectionProxy>();
}

void TkrBlowfishRC4SecuredTransport::AssignKey(std::string_view aKey) {
    std::lock_guard guard(bfstKeyLock);
    // The same key is accepted even while the transport is active, which lets LoadConfig run again
    // without a change.
    if (aKey == bfstKey) return;
    scCheckInactive();
    // Wiped before the assignment, because a shorter key would leave old bytes behind and a longer
    // one could move to new memory and release the old block unwiped.
    krSecureWipe(bfstKey);
    bfstKey.assign(aKey);
}

void TkrBlowfishRC4SecuredTransport::scInitializing() {
    {
        // The lock covers only the test and is released before the base class starts: the mutex is
        // not recursive, so a call of AssignKey from there would deadlock.
        std::lock_guard guard(bfstKeyLock);
        if (bfstKey.empty())
            krcError(DBIERR_NOTSUPPORTED, u"The secured transport needs a Key before it can start");
    }
    TkrBaseSecuredTransport::scInitializing();
}

void TkrBlowfishRC4SecuredTransport::scDeactivating() {
    TkrBaseSecuredTransport::scDeactivating();
    std::lock_guard guard(bfstCacheLock);
    // The idle ciphers carry the key they were built with. Dropping them here makes the next start
    // build new ones from the key set by then.
    bfstBlowfishCache.clear();
}

// The two locks are taken one after the other, never nested. The cache has no upper limit; it
// grows with the number of envelopes handled at the same time.
std::unique_ptr<TkrBlowFishRC4> TkrBlowfishRC4SecuredTransport::bfstTake() {
    scCheckStarted();
    {
        std::lock_guard guard(bfstCacheLock);
        if (!bfstBlowfishCache.empty()) {
            std::unique_ptr<TkrBlowFishRC4> cipher = std::move(bfstBlowfishCache.back());
            bfstBlowfishCache.pop_back();
            return cipher;
        }
    }
    std::lock_guard guard(bfstKeyLock);
    return std::make_unique<TkrBlowFishRC4>(bfstKey);
}

// Called from destructors, also while an exception unwinds, so nothing may escape. A cipher that
// cannot be stored costs only the making of a new one.
void TkrBlowfishRC4SecuredTransport::bfstRecycle(std::unique_ptr<TkrBlowFishRC4> aCipher) noexcept {
    try {
        std::lock_guard guard(bfstCacheLock);
        bfstBlowfishCache.push_back(std::move(aCipher));
    } catch (...) {
        // the cipher goes with the handle
    }
}

// With 10 bytes of data and a text of 3 characters the size is 28 + 10 + 4 + 6 = 48: the count
// stands at 38, the text at 42, and no padding is needed. Encode then covers the 32 bytes from 16
// on.
std::vector<uint8_t> TkrBlowfishRC4SecuredTransport::Seal(TkrMsgID aMsgID, uint32_t aField, const void* aData,
                                                          uint32_t aLength, const std::u16string* aText) {
    uint64_t size = uint64_t{kFieldsSize} + aLength;
    if (aText != nullptr) size += 4 + aText->size() * 2;
    // The limit is itself a multiple of 8, so rounding up cannot leave the 32-bit range.
    if (size > 0xFFFFFFF0u) krcError(DBIERR_INVALIDPARAM);
    std::vector<uint8_t> envelope(RoundUp8(size), 0);
    uint8_t* out = envelope.data();
    std::unique_ptr<TkrBlowFishRC4> cipher = bfstTake();
    // Returns the cipher on every way out, including an exception. It is declared after the cipher
    // it refers to and is therefore destroyed first.
    struct Recycle {
        TkrBlowfishRC4SecuredTransport* Owner;
        std::unique_ptr<TkrBlowFishRC4>& Cipher;
        ~Recycle() { Owner->bfstRecycle(std::move(Cipher)); }
    } recycle{this, cipher};
    uint32_t left = 0, right = 0;
    cipher->RandomIV(left, right);
    krPutLE32(out, left);
    krPutLE32(out + 4, right);
    krPutLE32(out + 16, aMsgID);
    krPutLE32(out + 20, aField);
    krPutLE32(out + 24, aLength);
    // aData may be null when the length is 0, and memcpy must not get a null pointer.
    if (aLength > 0) std::memcpy(out + kFieldsSize, aData, aLength);
    if (aText != nullptr) {
        krPutLE32(out + kFieldsSize + aLength, static_cast<uint32_t>(aText->size()));
        if (!aText->empty()) std::memcpy(out + kFieldsSize + aLength + 4, aText->data(), aText->size() * 2);
    }
    // The fields must all be in place by now, as they are enciphered where they stand. The vector
    // stays plain because Open needs it first, and Final comes last because the code depends on
    // what Encode has processed.
    cipher->Encode(out + 16, static_cast<uint32_t>(envelope.size() - 16));
    cipher->Final(out + 8);
    return envelope;
}

// On false aInner is untouched, but the envelope may already be overwritten, so it cannot be
// opened a second time. On true the pointers in aInner refer to the envelope and live no longer
// than it.
bool TkrBlowfishRC4SecuredTransport::Open(uint8_t* aEnvelope, uint32_t aLength, TkrSecuredEnvelope& aInner) {
    if (aLength < kFieldsSize || aLength % 8 != 0) return false;
    std::unique_ptr<TkrBlowFishRC4> cipher = bfstTake();
    uint8_t mac[8];
    {
        struct Recycle {
            TkrBlowfishRC4SecuredTransport* Owner;
            std::unique_ptr<TkrBlowFishRC4>& Cipher;
            ~Recycle() { Owner->bfstRecycle(std::move(Cipher)); }
        } recycle{this, cipher};
        cipher->ResetIV(krGetLE32(aEnvelope), krGetLE32(aEnvelope + 4));
        cipher->Decode(aEnvelope + 16, aLength - 16);
        cipher->Final(mac);
    }
    // No field is read before the code matches; until then the deciphered bytes mean nothing.
    if (std::memcmp(mac, aEnvelope + 8, 8) != 0) return false;
    const uint32_t length = krGetLE32(aEnvelope + 24);
    // Compared by subtraction, since adding 28 to a huge length could wrap. An envelope of 40
    // bytes holds at most 12 bytes of data; with 5, the rest is 7 bytes from offset 33.
    if (length > aLength - kFieldsSize) return false;
    aInner.seMsgID = krGetLE32(aEnvelope + 16);
    aInner.seField = krGetLE32(aEnvelope + 20);
    aInner.seData = aEnvelope + kFieldsSize;
    aInner.seLength = length;
    aInner.seRest = aEnvelope + kFieldsSize + length;
    aInner.seRestLength = aLength - kFieldsSize - length;
    return true;
}

void TkrBlowfishRC4SecuredTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBaseSecuredTransport::GetConfigSettings(aSettings);
    aSettings.Add(u"Key", os::Variant(u""), krstString, u"Key").SetNotQueryable(true);
}

void TkrBlowfishRC4SecuredTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseSecuredTransport::LoadConfig(aConfig);
    std::string current;
    {
        // Copied under the lock, which must be free again when AssignKey takes it below.
        std::lock_guard guard(bfstKeyLock);
        current = bfstKey;
    }
    std::u16string key = krLoadSealedSetting(aConfig, u"Key", WidenKey(current));
    AssignKey(NarrowKey(key));
    krSecureWipe(key);
    krSecureWipe(current);
}

void TkrBlowfishRC4SecuredTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseSecuredTransport::SaveConfig(aConfig);
    std::lock_guard guard(bfstKeyLock);
    std::u16string key = WidenKey(bfstKey);
    krSaveSealedSetting(aConfig, u"Key", key);
    krSecureWipe(key);
}

// The stream holds version 1 and the key sealed (as the configuration does).
void TkrBlowfishRC4SecuredTransport::LoadSettingsFromStream(TkrReader& aReader) {
    // The reads follow the order in which SaveSettingsToStream writes: base settings, version,
    // sealed key.
    TkrBaseSecuredTransport::LoadSettingsFromStream(aReader);
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    const std::string sealed = aReader.ReadAnsiString();
    std::u16string opened = krOpenSecretSetting(std::vector<uint8_t>(sealed.begin(), sealed.end()));
    std::string key = NarrowKey(opened);
    krSecureWipe(opened);
    AssignKey(key);
    krSecureWipe(key);
}

void TkrBlowfishRC4SecuredTransport::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrBaseSecuredTransport::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{1});
    // Declared outside the block so that the stream is written after the key lock is released.
    std::string sealed;
    {
        std::lock_guard guard(bfstKeyLock);
        std::u16string key = WidenKey(bfstKey);
        const std::vector<uint8_t> bytes = krSealSecretSetting(key);
        krSecureWipe(key);
        sealed.assign(bytes.begin(), bytes.end());
    }
    aWriter.WriteAnsiString(sealed);
}

namespace {

// Registers both classes when the program's static objects are built and removes them in reverse
// order at the end.
struct SecuredRegistration {
    SecuredRegistration() {
        TkrRegisterableComponent::rcRegister<TkrSecuredCommandHandler>();
        TkrRegisterableComponent::rcRegister<TkrBlowfishRC4SecuredTransport>();
    }
    ~SecuredRegistration() {
        TkrRegisterableComponent::rcUnregister(TkrBlowfishRC4SecuredTransport::StaticClass());
        TkrRegisterableComponent::rcUnregister(TkrSecuredCommandHandler::StaticClass());
    }
} gSecuredRegistration;

}  // namespace

}  // namespace kr
