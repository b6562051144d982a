#pragma once
// TkrBlowfishRC4SecuredTransport: the secured tunnel with every message in a Blowfish/RC4 envelope keyed
// by the transport's Key.
//
// Envelope (integers unsigned 32-bit little-endian), the outer payload on the wrapped transport:
//   0  8  initialisation vector (left, right), random per envelope
//   8  8  message authentication code of what follows
//  16  4  inner message id
//  20  4  request and post: time-out in ms; reply: error code
//  24  4  inner data length n
//  28  n  inner data
//  then, in a reply whose proxy carries error texts: a count m of UTF-16 characters and the text;
//  filled up to a multiple of 8 bytes (at least 32). Bytes 16 to the end are enciphered.
// An envelope that is too short, not a multiple of 8 bytes, fails its code or announces more than it
// holds is dropped; a waiting caller then gets 11276.
//
// Ciphers are never shared: each sealing or opening takes an idle one from the cache (or makes one) and
// returns it; only the initialisation vector changes between envelopes. The Key, like the tunnel
// credentials, has no default, must be set before the transport starts, and is stored sealed.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/transport/secured_transport.h"

namespace kr {

class TkrBlowFishRC4;

// An opened envelope: the inner fields and where the data lies in the envelope.
struct TkrSecuredEnvelope {
    TkrMsgID seMsgID = 0;
    uint32_t seField = 0;  // time-out or error code
    const uint8_t* seData = nullptr;
    uint32_t seLength = 0;
    const uint8_t* seRest = nullptr;  // the bytes behind the data
    uint32_t seRestLength = 0;
};

class TkrBlowfishRC4SecuredTransport : public TkrBaseSecuredTransport {
    KR_OS_CLASS(TkrBlowfishRC4SecuredTransport, TkrBaseSecuredTransport)
  public:
    explicit TkrBlowfishRC4SecuredTransport(os::Component* aOwner);
    ~TkrBlowfishRC4SecuredTransport() override;

    // Requires the transport to be inactive; the same value does nothing.
    void AssignKey(std::string_view aKey);
    void SetKey(std::string_view aKey) { AssignKey(aKey); }

    // An envelope of the inner fields (and, when aText is given, the error text behind the data).
    std::vector<uint8_t> Seal(TkrMsgID aMsgID, uint32_t aField, const void* aData, uint32_t aLength,
                              const std::u16string* aText);
    // Deciphers aEnvelope in place: false when it must be dropped.
    bool Open(uint8_t* aEnvelope, uint32_t aLength, TkrSecuredEnvelope& aInner);

    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;

  protected:
    TkrSecuredProxyHold bstCreateProxy() override;
    void scInitializing() override;
    void scDeactivating() override;

  private:
    std::unique_ptr<TkrBlowFishRC4> bfstTake();
    void bfstRecycle(std::unique_ptr<TkrBlowFishRC4> aCipher) noexcept;

    mutable std::mutex bfstKeyLock;
    std::string bfstKey;
    std::mutex bfstCacheLock;
    std::vector<std::unique_ptr<TkrBlowFishRC4>> bfstBlowfishCache;
};

}  // namespace kr
