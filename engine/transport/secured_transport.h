#pragma once
// The secured tunnel: sessions carried through one ordinary (wrapped) transport, every message sealed
// in an envelope that a concrete transport enciphers.
//
// Client: TkrBaseSecuredTransport in send mode opens one tunnel session on its wrapped transport with
// the tunnel login (TunnelUserName, TunnelPassword), then logs the real user in inside the first
// envelope. The wrapped transport carries only outer messages 0xFFFE (post) and 0xFFFF (request and its
// reply) whose payload is an envelope.
// Server: a plain listening transport has a TkrSecuredCommandHandler as its command handler; the handler
// checks the tunnel login and hands tunnel messages to its SecuredTransport (listen mode), whose own
// command handler is the real one.
//
// One TkrBaseSecuredConnectionProxy per tunnel holds the tunnel session and the real session. A proxy is
// named by a 32-bit handle that is looked up among the live proxies of its transport before use; a proxy
// in use is held, so freeing it while a message passes through it is safe.
//
// The tunnel credentials have no built-in value: the secured transport and the secured command handler
// refuse to start while one is empty; they are stored sealed in the configuration and never logged.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/transport/session_callbacks.h"
#include "engine/transport/transport_base.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSecuredTransportException, EkrTransportException);
KR_DECLARE_EXCEPTION(EkrSecuredCommandHandlerException, EkrCommandHandlerException);

class TkrBaseSecuredTransport;
class TkrSecuredConnectionCallback;

// Outer message ids on the wrapped transport.
inline constexpr TkrMsgID krSecuredPostMsgID = 0xFFFE;
inline constexpr TkrMsgID krSecuredRequestMsgID = 0xFFFF;
inline constexpr uint32_t krSecuredProxyMagic = 0xFF22F1FF;

// Transports that wrap another transport.
class TkrBaseTransportWrapper : public TkrBaseTransport {
    KR_OS_CLASS(TkrBaseTransportWrapper, TkrBaseTransport)
  public:
    using TkrBaseTransport::TkrBaseTransport;
};

class TkrBaseSecuredConnectionProxy : public std::enable_shared_from_this<TkrBaseSecuredConnectionProxy> {
  public:
    TkrBaseSecuredConnectionProxy() = default;
    TkrBaseSecuredConnectionProxy(const TkrBaseSecuredConnectionProxy&) = delete;
    TkrBaseSecuredConnectionProxy& operator=(const TkrBaseSecuredConnectionProxy&) = delete;
    virtual ~TkrBaseSecuredConnectionProxy();

    uint32_t Handle() const noexcept { return bscpHandle; }
    TkrTransportMode Mode() const noexcept { return bscpMode; }
    TkrSessionID SessionID() const noexcept { return bscpSessionID.load(); }
    int32_t ClientVersion() const noexcept { return bscpClientVersion; }
    int32_t ServerVersion() const noexcept { return bscpServerVersion; }
    bool ExceptionMessageSupported() const noexcept { return bscpExceptionMessageSupported; }
    bool Alive() const noexcept { return bscpMagicNumber.load() == krSecuredProxyMagic; }
    TkrBaseSecuredTransport& Transport() const noexcept { return *bscpTransport; }

    // Through the tunnel; with no session (before login or after Terminate) a request answers 11276 and
    // a post sends nothing.
    void Request(TkrMsgID aMsgID, int32_t aThreadPriority, uint32_t aTimeOut, const void* aData,
                 uint32_t aLength, TkrReplyCallback aReplyCallback, void* aReplyCookie);
    void Post(TkrMsgID aMsgID, int32_t aThreadPriority, const void* aData, uint32_t aLength,
              uint32_t aTimeOut);
    void Reply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData, uint32_t aLength);
    // Disconnects the session callback and closes the sessions (listen side: the real session; send
    // side: the tunnel session).
    void Terminate();
    Ref<IkrSessionCallback> GetSessionCallback();

    // The proxy whose message the calling thread handles, or nullptr.
    static TkrBaseSecuredConnectionProxy* Current() noexcept;

  protected:
    friend class TkrBaseSecuredTransport;

    virtual void bscpInitialize() {}
    virtual void bscpWriteLogin(TkrWriter& aWriter, const std::u16string& aUserName,
                                const std::u16string& aPassword, int32_t aTimeOut, int32_t aClientVersion);
    // Makes this proxy the thread's current one (for the rest of the message's handling).
    virtual void bscpProcess(const TkrDataMessage& aMessage);
    virtual void bscpSendReply(TkrBaseTransport* aTransport, TkrMsgID aMsgID, uint32_t aErrorCode,
                               const void* aData, uint32_t aLength) = 0;
    virtual void bscpSendRequest(TkrBaseTransport* aTransport, TkrSessionID aSessionID,
                                 int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut,
                                 const void* aData, uint32_t aLength, TkrReplyCallback aReplyCallback,
                                 void* aReplyCookie) = 0;
    virtual void bscpSendPost(TkrBaseTransport* aTransport, TkrSessionID aSessionID, int32_t aThreadPriority,
                              TkrMsgID aMsgID, const void* aData, uint32_t aLength, uint32_t aTimeOut) = 0;

    // The server's login step for an inner request 0 (only while no real session exists).
    void bscpLogin(const TkrDataMessage& aInner);
    // Hands an inner message to the secured transport's own message path.
    void bscpDeliver(const TkrDataMessage& aInner);
    // The transport replies and requests of this proxy go out on.
    TkrBaseTransport* bscpOutgoing() const noexcept;

    std::atomic<uint32_t> bscpMagicNumber{0};
    std::u16string bscpConnectedFrom;
    TkrTransportMode bscpMode = krtmSend;
    TkrBaseSecuredTransport* bscpTransport = nullptr;
    TkrBaseTransport* bscpSourceTransport = nullptr;
    std::atomic<TkrSessionID> bscpSessionID{0};
    int32_t bscpClientVersion = 0;
    int32_t bscpServerVersion = 0;
    bool bscpExceptionMessageSupported = false;
    uint32_t bscpHandle = 0;
    uint64_t bscpSequence = 0;
    std::atomic<bool> bscpLinked{false};
    std::atomic<bool> bscpLoggingIn{false};  // one login step at a time per tunnel
    std::mutex bscpCallbackLock;
    Ref<TkrSecuredConnectionCallback> bscpSessionCallback;
};

using TkrSecuredProxyHold = std::shared_ptr<TkrBaseSecuredConnectionProxy>;

// The session callback of a proxy: sends through the proxy until Disconnect (then a post is dropped and
// a request answers 11276); named items and session notifications as every remote session has them.
class TkrSecuredConnectionCallback : public TkrRemoteSessionCallback {
  public:
    explicit TkrSecuredConnectionCallback(const TkrSecuredProxyHold& aConnection);

    TkrSessionID GetSessionID() override;
    uint32_t ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                  const void* aRequestData, int32_t aRequestDataLen, void* aReply,
                                  int32_t* aReplyLen, TkrReplyType aReplyType) override;
    void Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut, const void* aData,
                 uint32_t aDataLen, TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData, uint32_t aDataLen,
              uint32_t aTimeOut) override;
    void Disconnect() override;
    uint64_t TickCount() const noexcept { return sccTickCount; }

  protected:
    ~TkrSecuredConnectionCallback() override = default;

  private:
    TkrSecuredProxyHold sccHold();

    std::mutex sccConnectionLock;
    std::weak_ptr<TkrBaseSecuredConnectionProxy> sccConnection;
    uint64_t sccTickCount;
};

// The tunnel login of a secured transport (sent) or of a secured command handler (expected): no built-in
// value, both parts needed to start, stored sealed.
class TkrTunnelCredentials {
  public:
    ~TkrTunnelCredentials();
    std::u16string UserName() const;
    void SetUserName(std::u16string_view aValue);
    void SetPassword(std::u16string_view aValue);
    // Raises, naming aWhat, unless both parts are set.
    void CheckComplete(const TkrComponent& aOwner, std::u16string_view aWhat) const;
    // True for exactly these credentials (never for empty ones).
    bool Matches(const std::u16string& aUserName, const std::u16string& aPassword) const;
    // Copies for a login; the caller wipes the password.
    void Get(std::u16string& aUserName, std::u16string& aPassword) const;
    static void AddSettings(TkrBaseSettings& aSettings);
    void Load(TkrBaseComponentConfiguration& aConfig);
    void Save(TkrBaseComponentConfiguration& aConfig) const;

  private:
    mutable std::mutex tcLock;
    std::u16string tcUserName;
    std::u16string tcPassword;
};

class TkrBaseSecuredTransport : public TkrBaseTransportWrapper {
    KR_OS_CLASS(TkrBaseSecuredTransport, TkrBaseTransportWrapper)
  public:
    explicit TkrBaseSecuredTransport(os::Component* aOwner);
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrSecuredTransportException>();
    }
    static uint16_t DefaultTransportPort() { return 17000; }

    uint32_t EstablishConnection(TkrTransportID aTransportID, const std::u16string& aUserName,
                                 const std::u16string& aPassword, int32_t aTimeOut, int32_t aClientVersion,
                                 int32_t& aServerVersion, TkrSessionID& aSessionID) override;
    void Request(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                 TkrMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, uint32_t aRequestDataLen,
                 TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void Post(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID,
              const void* aRequestData, uint32_t aRequestDataLen, uint32_t aTimeOut) override;
    // Raises 12289: a tunnel has no broadcast.
    void Broadcast(TkrMsgID aMsgID, int32_t aThreadPriority, const void* aRequestData,
                   uint32_t aRequestDataLen, uint32_t aTimeOut) override;
    void TerminateConnection(TkrTransportID aTransportID, TkrSessionID aSessionID,
                             uint32_t aTimeOut) override;
    bool IsConnected() override { return ConnectionCount() > 0; }
    int32_t ConnectionCount() override;
    std::u16string GetName() override { return u"Base Secured Transport"; }
    // "Tunnel" when a wrapped transport is set.
    void GetServerNames(os::StringList& aList, uint32_t aTimeout) override;
    Ref<IkrActiveBroadcast> BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                           uint32_t aInterval) override;
    void GetStatsCaptions(os::StringList& aList) override;
    void GetStatsValues(os::StringList& aList) override;
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;

    TkrBaseTransport* WrappedTransport() const noexcept { return bstTransport; }
    void SetTransport(TkrBaseTransport* aTransport);
    std::u16string TunnelUserName() const { return bstTunnel.UserName(); }
    // Only while inactive. The password is never read back except by the tunnel login.
    void SetTunnelUserName(std::u16string_view aValue);
    void SetTunnelPassword(std::u16string_view aValue);

    // --- Steps of the secured command handler ---
    uint32_t bstAddSession(TkrBaseTransport* aSourceTransport, int32_t aTimeOut, int32_t aClientVersion,
                           const std::u16string& aConnectedFrom, TkrSessionID& aSessionID,
                           int32_t& aServerVersion);
    void bstProcess(const TkrDataMessage& aMessage);
    uint32_t bstRemoveSession(TkrBaseTransport* aSourceTransport, TkrSessionID aSessionID);

    // The live proxy named by aHandle: 0 and the proxy, or 11276 and none.
    uint32_t LookupByID(uint32_t aHandle, TkrSecuredProxyHold& aProxy);
    // The number of proxies known by their session (logged in).
    int32_t IncomingCount();
    // Answers the request aTransport serves on this thread (the envelope of a reply).
    static void bstReplyOn(TkrBaseTransport* aTransport, TkrMsgID aMsgID, uint32_t aErrorCode,
                           const void* aData, uint32_t aLength) {
        aTransport->btInternalReply(aMsgID, aErrorCode, aData, aLength);
    }

  protected:
    friend class TkrBaseSecuredConnectionProxy;

    // A new proxy of the concrete class.
    virtual TkrSecuredProxyHold bstCreateProxy() = 0;
    std::u16string btCheckupServerName(const std::u16string& aName) override;
    void btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                         uint32_t aReplyDataLen) override;
    Ref<IkrSessionCallback> btInternalGetSessionCallback() override;
    void scInitializing() override;
    void scStopping() override;

    // Links a proxy under a fresh handle; unlinks and frees it.
    void bstLink(const TkrSecuredProxyHold& aProxy);
    void bstFree(const TkrSecuredProxyHold& aProxy);
    void bstAddIncoming(TkrSessionID aSessionID, const TkrSecuredProxyHold& aProxy);
    void bstRemoveIncoming(TkrSessionID aSessionID, const TkrBaseSecuredConnectionProxy* aProxy);
    // The proxy for a request or post of the secured transport itself (see Request).
    uint32_t bstFindForSend(TkrTransportID aTransportID, TkrSessionID aSessionID,
                            TkrSecuredProxyHold& aProxy);

  private:
    TkrSecuredProxyHold bstCreateSender(const std::u16string& aUserName, const std::u16string& aPassword,
                                        int32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion);

    TkrBaseTransport* bstTransport = nullptr;
    mutable std::shared_mutex bstConnectionProxiesPortal;
    std::unordered_map<uint32_t, TkrSecuredProxyHold> bstConnectionProxies;
    uint64_t bstNextSequence = 0;
    mutable std::shared_mutex bstIncomingPortal;
    std::map<TkrSessionID, TkrSecuredProxyHold> bstIncomingConnectionsByID;
    TkrTunnelCredentials bstTunnel;
};

class TkrSecuredCommandHandler : public TkrBaseCommandHandler {
    KR_OS_CLASS(TkrSecuredCommandHandler, TkrBaseCommandHandler)
  public:
    explicit TkrSecuredCommandHandler(os::Component* aOwner);

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrSecuredCommandHandlerException>();
    }

    void bchProcess(const TkrDataMessage& aMessage) override;
    // The tunnel login: 10036 for other credentials, 11114 without an active secured transport.
    uint32_t bchAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                           const std::u16string& aPassword, const std::u16string& aRemoteAddress,
                           int32_t aTimeOut, int32_t aClientVersion, TkrSessionID& aSessionID,
                           int32_t& aServerVersion) override;
    uint32_t bchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID) override;
    os::Guid bchGetServerGuid() override;

    TkrBaseSecuredTransport* SecuredTransport() const noexcept { return schSecuredTransport; }
    void SetSecuredTransport(TkrBaseSecuredTransport* aTransport);
    void SetTunnelUserName(std::u16string_view aValue);
    void SetTunnelPassword(std::u16string_view aValue);

    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;

  protected:
    void scInitializing() override;

  private:
    TkrBaseSecuredTransport* schSecuredTransport = nullptr;
    TkrTunnelCredentials schTunnel;
};

// Tunnel credentials and keys in the configuration and settings streams: sealed, never plain text. An
// empty value seals to no bytes.
std::vector<uint8_t> krSealSecretSetting(std::u16string_view aValue);
std::u16string krOpenSecretSetting(std::vector<uint8_t> aSealed);
void krSaveSealedSetting(TkrBaseComponentConfiguration& aConfig, std::u16string_view aName,
                         std::u16string_view aValue);
std::u16string krLoadSealedSetting(TkrBaseComponentConfiguration& aConfig, std::u16string_view aName,
                                   std::u16string_view aDefault);

}  // namespace kr
