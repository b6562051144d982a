/*
 * Runs sessions through tunnels laid over another transport. When sending, EstablishConnection
 * opens a tunnel on the wrapped transport, sends the user's login through it as message 0 and
 * returns a random handle. When listening, TkrSecuredCommandHandler checks the tunnel credentials
 * and has the transport create a proxy; the inner login then creates the real session. A proxy
 * therefore has both a handle and a session ID, and two maps, each with its own lock, find it by
 * one or the other depending on mode and direction. Replies find their proxy through a
 * thread-local pointer set while a message is processed.
 */
#include "engine/transport/secured_transport.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace kr {

namespace {

// Not owning. bstProcess holds a counted reference to the proxy for as long as this points at it.
// btInternalReply and btInternalGetSessionCallback read it to learn which tunnel the running
// message came through.
thread_local TkrBaseSecuredConnectionProxy* tCurrentSecuredProxy = nullptr;

// The thread's current proxy for the duration of one tunnel message.
struct CurrentProxyScope {
    TkrBaseSecuredConnectionProxy* Saved;
    // Only remembers the old value; bscpProcess sets the new one. Restoring the saved pointer
    // instead of null keeps an outer message's proxy current when a second message is processed
    // inside it on the same thread.
    explicit CurrentProxyScope() : Saved(tCurrentSecuredProxy) {}
    ~CurrentProxyScope() { tCurrentSecuredProxy = Saved; }
};

// Both ends must have at least this version before bscpExceptionMessageSupported is switched on.
constexpr int32_t kErrorTextVersion = 30000;
// Passed to the wrapped transport when a sending proxy closes its tunnel in Terminate.
constexpr uint32_t kTunnelCloseTimeout = 10000;

// The configuration has no secret of its own to seal these values with: the key is fixed, so sealing
// keeps tunnel credentials and keys out of plain sight (a search of the file, a backup) and no more; the
// file's own permissions protect it.
constexpr std::string_view kSealKey = "KorvidDB secured transport settings";

TkrByteSpan SealKey() {
    return TkrByteSpan(reinterpret_cast<const uint8_t*>(kSealKey.data()), kSealKey.size());
}

// Draws again on 0 and 0xFFFFFFFF, so neither is ever handed out; 0 already means "no session"
// throughout this code. The lock is needed because all threads share one generator. The result can
// repeat an earlier handle, which is why bstLink checks it against the map.
uint32_t NewHandle() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard guard(lock);
    uint32_t value = 0;
    while (value == 0 || value == 0xFFFFFFFF) value = generator();
    return value;
}

// Wipes the old text before the assignment can overwrite or reallocate the buffer. Because the
// wipe comes first, aValue must not be a view into aTarget.
void ReplaceSecret(std::u16string& aTarget, std::u16string_view aValue) {
    krSecureWipe(aTarget);
    aTarget.assign(aValue);
}

// The wait of a synchronous request for its reply.
struct LoginReply {
    bool Called = false;
    // Starts out as a failure, so a request that ends without its callback having run counts as a
    // lost connection and not as a login.
    uint32_t Error = DBIERR_SERVERCOMMLOST;
    int32_t ServerVersion = 0;
};
// Accepts a login reply only when it has no error code and exactly 4 bytes, the server version
// written by bscpLogin. The error is tested first because bscpLogin sends those 4 bytes with a
// failure too. Any other length is treated as a lost connection.
void CollectLogin(TkrMsgID, uint32_t aErrorCode, const void* aData, uint32_t aLength, void* aCookie) {
    auto& reply = *static_cast<LoginReply*>(aCookie);
    reply.Called = true;
    if (aErrorCode != 0) {
        reply.Error = aErrorCode;
    } else if (aLength == 4) {
        std::memcpy(&reply.ServerVersion, aData, 4);
        reply.Error = 0;
    } else {
        reply.Error = DBIERR_SERVERCOMMLOST;
    }
}

}  // namespace

// ---- Sealed settings ----

std::vector<uint8_t> krSealSecretSetting(std::u16string_view aValue) {
    // An empty value is stored as no bytes at all, without going through the cipher;
    // krOpenSecretSetting mirrors this by turning no bytes into an empty string.
    if (aValue.empty()) return {};
    return krCipherSealString(TkrBaseCipher::PreferredKeyWrapClass(), SealKey(), aValue, TkrSealOptions{1});
}

std::u16string krOpenSecretSetting(std::vector<uint8_t> aSealed) {
    if (aSealed.empty()) return {};
    return krCipherOpenString(SealKey(), os::Variant::FromBytes(std::move(aSealed)));
}

// Writes the stream even when there is nothing to seal, so saving an empty value replaces an
// earlier one with an empty stream.
void krSaveSealedSetting(TkrBaseComponentConfiguration& aConfig, std::u16string_view aName,
                         std::u16string_view aValue) {
    TkrMemoryStream stream;
    const std::vector<uint8_t> sealed = krSealSecretSetting(aValue);
    if (!sealed.empty()) stream.WriteBuffer(sealed.data(), static_cast<int64_t>(sealed.size()));
    aConfig.SetValueStream(aName, stream);
}

// An empty stream gives aDefault, so a value saved as empty reads back as whatever default the
// caller passes. The sealed bytes are copied out first, because the stream's own memory is wiped
// before the copy is opened.
std::u16string krLoadSealedSetting(TkrBaseComponentConfiguration& aConfig, std::u16string_view aName,
                                   std::u16string_view aDefault) {
    TkrMemoryStream stream;
    aConfig.GetValueStream(aName, stream);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    const auto size = static_cast<size_t>(stream.Size());
    if (size == 0) return std::u16string(aDefault);
    std::vector<uint8_t> copy(bytes, bytes + size);
    krSecureWipe(const_cast<void*>(stream.Memory()), size);
    return krOpenSecretSetting(std::move(copy));
}

// ---- Tunnel credentials ----

TkrTunnelCredentials::~TkrTunnelCredentials() { krSecureWipe(tcPassword); }

std::u16string TkrTunnelCredentials::UserName() const {
    std::lock_guard guard(tcLock);
    return tcUserName;
}

void TkrTunnelCredentials::SetUserName(std::u16string_view aValue) {
    std::lock_guard guard(tcLock);
    ReplaceSecret(tcUserName, aValue);
}

void TkrTunnelCredentials::SetPassword(std::u16string_view aValue) {
    std::lock_guard guard(tcLock);
    ReplaceSecret(tcPassword, aValue);
}

// Raises the error through aOwner, so it is reported for the component being started, with aWhat
// as the subject of the message. One missing half is enough to fail. Both owners call this first
// in scInitializing.
void TkrTunnelCredentials::CheckComplete(const TkrComponent& aOwner, std::u16string_view aWhat) const {
    std::lock_guard guard(tcLock);
    if (tcUserName.empty() || tcPassword.empty())
        aOwner.krcError(
            DBIERR_NOTSUPPORTED,
            std::u16string(aWhat) + u" needs a TunnelUserName and a TunnelPassword before it can start");
}

// Compares both strings exactly, including case. The test for an empty stored name means that
// credentials which were never set match nothing, not even an empty name with an empty password.
bool TkrTunnelCredentials::Matches(const std::u16string& aUserName, const std::u16string& aPassword) const {
    std::lock_guard guard(tcLock);
    return !tcUserName.empty() && aUserName == tcUserName && aPassword == tcPassword;
}

// Copies both values under one lock, so a change made between two separate reads cannot pair an
// old name with a new password. The caller then owns a plain copy of the password and has to wipe
// it, as bstCreateSender does.
void TkrTunnelCredentials::Get(std::u16string& aUserName, std::u16string& aPassword) const {
    std::lock_guard guard(tcLock);
    aUserName = tcUserName;
    aPassword = tcPassword;
}

// Static because the transport and the command handler publish the same two settings. The name is
// registered as a password string as well, and neither value can be queried.
void TkrTunnelCredentials::AddSettings(TkrBaseSettings& aSettings) {
    for (const char16_t* name : {u"TunnelUserName", u"TunnelPassword"})
        aSettings.Add(name, os::Variant(u""), krstPasswordString, name).SetNotQueryable(true);
}

// The current values serve as defaults, so a setting with no stored bytes leaves the field as it
// was. krLoadSealedSetting returns a new string, which is what allows ReplaceSecret to wipe the
// field before assigning to it.
void TkrTunnelCredentials::Load(TkrBaseComponentConfiguration& aConfig) {
    std::lock_guard guard(tcLock);
    ReplaceSecret(tcUserName, krLoadSealedSetting(aConfig, u"TunnelUserName", tcUserName));
    std::u16string password = krLoadSealedSetting(aConfig, u"TunnelPassword", tcPassword);
    ReplaceSecret(tcPassword, password);
    // The field has its own copy by now; this clears the temporary one.
    krSecureWipe(password);
}

void TkrTunnelCredentials::Save(TkrBaseComponentConfiguration& aConfig) const {
    std::lock_guard guard(tcLock);
    krSaveSealedSetting(aConfig, u"TunnelUserName", tcUserName);
    krSaveSealedSetting(aConfig, u"TunnelPassword", tcPassword);
}

// ---- Connection proxy ----

TkrBaseSecuredConnectionProxy::~TkrBaseSecuredConnectionProxy() = default;

TkrBaseSecuredConnectionProxy* TkrBaseSecuredConnectionProxy::Current() noexcept {
    return tCurrentSecuredProxy;
}

// The transport that carries this proxy's tunnel: the one the tunnel came in on when listening,
// the wrapped one when sending. The second can be null if no transport is set.
TkrBaseTransport* TkrBaseSecuredConnectionProxy::bscpOutgoing() const noexcept {
    return bscpMode == krtmListen ? bscpSourceTransport : bscpTransport->WrappedTransport();
}

// The order of the fields is the wire format: bscpLogin reads name, password, timeout and client
// version in this same sequence, so both must change together.
void TkrBaseSecuredConnectionProxy::bscpWriteLogin(TkrWriter& aWriter, const std::u16string& aUserName,
                                                   const std::u16string& aPassword, int32_t aTimeOut,
                                                   int32_t aClientVersion) {
    aWriter.WriteWideString(aUserName);
    aWriter.WriteWideString(aPassword);
    aWriter.WriteInteger(aTimeOut);
    aWriter.WriteInteger(aClientVersion);
}

// Makes this proxy current for the thread and does nothing to put the old one back, so it must run
// inside a CurrentProxyScope, as it does in bstProcess.
void TkrBaseSecuredConnectionProxy::bscpProcess(const TkrDataMessage& aMessage) {
    (void)aMessage;
    tCurrentSecuredProxy = this;
}

// Hands the unwrapped message to the transport's normal processing. An answer given on this thread
// comes back through btInternalReply to the current proxy, which sends it into the tunnel.
void TkrBaseSecuredConnectionProxy::bscpDeliver(const TkrDataMessage& aInner) {
    bscpTransport->btProcess(aInner);
}

// Listening side of message 0: creates the real session from the user's own name and password,
// which are separate from the tunnel credentials checked earlier. Failures are sent back as an
// error code and not thrown, and the proxy then stays without a session, so a further login can be
// tried on the same tunnel.
void TkrBaseSecuredConnectionProxy::bscpLogin(const TkrDataMessage& aInner) {
    // A repeated login, or one that arrives while another runs on this tunnel, gets no answer.
    if (bscpSessionID.load() != 0 || bscpLoggingIn.exchange(true)) return;
    // Clears the flag on every way out. It is created only after the exchange has succeeded, so a
    // refused second login cannot clear the flag of the one still running.
    struct Done {
        std::atomic<bool>& Flag;
        ~Done() { Flag.store(false); }
    } done{bscpLoggingIn};
    std::u16string userName, password;
    int32_t timeOut = 0;
    uint32_t error = 0;
    TkrSessionID session = 0;
    try {
        TkrDataMessageReader reader(aInner);
        userName = reader.ReadWideString();
        password = reader.ReadWideString();
        timeOut = reader.ReadInteger();
        bscpClientVersion = reader.ReadInteger();
        error = bscpTransport->btAddSession(userName, password, bscpConnectedFrom, timeOut, bscpClientVersion,
                                            session, bscpServerVersion);
    } catch (const std::exception&) {
        // If reading failed before the client version arrived, the conversion uses the value the
        // proxy held before.
        error = ConvertCurrentException(nullptr, nullptr, std::min(bscpClientVersion, krVersionNumber));
    }
    // Done before the reply and on both paths, success or failure.
    krSecureWipe(password);
    if (error == 0) {
        // Must precede the Reply below: Post and Request on the proxy refuse to send while the ID
        // is 0, and bstFindForSend finds a listening proxy only through the map. Otherwise traffic
        // to a client that already has its answer could be turned away.
        bscpSessionID.store(session);
        bscpTransport->bstAddIncoming(session, shared_from_this());
    }
    // The older end decides: 30000 with 30000 gives true, 30000 with 29999 gives false.
    // bstCreateSender applies the same test, so both ends agree.
    bscpExceptionMessageSupported =
        bscpServerVersion >= kErrorTextVersion && bscpClientVersion >= kErrorTextVersion;
    const int32_t version = bscpServerVersion;
    Reply(0, error, &version, 4);
}

// Without a session the callback is called at once, on the caller's thread, with
// DBIERR_SERVERCOMMLOST, so a caller waiting for an answer still gets one. The one exception is
// message 0 of a sending proxy, the login itself.
void TkrBaseSecuredConnectionProxy::Request(TkrMsgID aMsgID, int32_t aThreadPriority, uint32_t aTimeOut,
                                            const void* aData, uint32_t aLength,
                                            TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    const TkrSessionID session = bscpSessionID.load();
    if (session == 0 && !(bscpMode == krtmSend && aMsgID == 0)) {
        if (aReplyCallback != nullptr)
            aReplyCallback(aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie);
        return;
    }
    // A listening proxy names the tunnel by its handle, which bstAddSession gave out as the
    // tunnel's session ID. A sending proxy uses the ID the wrapped transport gave it, kept in
    // bscpSessionID. When listening, bscpSessionID is the inner session, which the source
    // transport does not know.
    bscpSendRequest(bscpOutgoing(), bscpMode == krtmListen ? bscpHandle : session, aThreadPriority, aMsgID,
                    aTimeOut, aData, aLength, aReplyCallback, aReplyCookie);
}

// A post has no reply to carry an error, so without a session it is dropped silently. The tunnel
// is addressed as in Request.
void TkrBaseSecuredConnectionProxy::Post(TkrMsgID aMsgID, int32_t aThreadPriority, const void* aData,
                                         uint32_t aLength, uint32_t aTimeOut) {
    const TkrSessionID session = bscpSessionID.load();
    if (session == 0) return;
    bscpSendPost(bscpOutgoing(), bscpMode == krtmListen ? bscpHandle : session, aThreadPriority, aMsgID,
                 aData, aLength, aTimeOut);
}

// Does not ask for a session, unlike Request and Post: bscpLogin has to report a failed login
// while the session ID is still 0.
void TkrBaseSecuredConnectionProxy::Reply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData,
                                          uint32_t aLength) {
    bscpSendReply(bscpOutgoing(), aMsgID, aErrorCode, aData, aLength);
}

// Ends the session behind this proxy and can be called repeatedly: the callback is moved out and
// the ID exchanged for 0, so later calls find nothing to do. The caller must hold its own
// reference, because bstRemoveIncoming may drop the last one kept by the maps.
void TkrBaseSecuredConnectionProxy::Terminate() {
    Ref<TkrSecuredConnectionCallback> callback;
    {
        std::lock_guard guard(bscpCallbackLock);
        // Taken out under the lock but disconnected after it is released, so that code reached
        // from Disconnect can take bscpCallbackLock again.
        callback = std::move(bscpSessionCallback);
    }
    if (callback) {
        try {
            callback->Disconnect();
        } catch (const std::exception&) {
        }
        callback = nullptr;
    }
    const TkrSessionID session = bscpSessionID.exchange(0);
    if (session == 0) return;
    try {
        // The two modes own different things: the listening side removes the inner session from
        // its own transport, the sending side closes the tunnel session on the wrapped one. An
        // exception is converted and goes no further, so the map entry is still removed below.
        if (bscpMode == krtmListen)
            bscpTransport->btRemoveSession(session);
        else if (TkrBaseTransport* wrapped = bscpTransport->WrappedTransport())
            wrapped->TerminateConnection(0, session, kTunnelCloseTimeout);
    } catch (const std::exception&) {
        ConvertCurrentException(nullptr, nullptr, std::min(bscpClientVersion, bscpServerVersion));
    }
    bscpTransport->bstRemoveIncoming(session, this);
}

// Creates the callback on first use and returns the same one afterwards, until Terminate takes it
// away. A proxy that is no longer alive gets no new callback, so the result can be null.
Ref<IkrSessionCallback> TkrBaseSecuredConnectionProxy::GetSessionCallback() {
    std::lock_guard guard(bscpCallbackLock);
    if (!bscpSessionCallback && Alive())
        bscpSessionCallback = krMakeRef<TkrSecuredConnectionCallback>(shared_from_this());
    return Ref<IkrSessionCallback>(static_cast<IkrInternalSessionCallback*>(bscpSessionCallback.get()));
}

// ---- Session callback ----

TkrSecuredConnectionCallback::TkrSecuredConnectionCallback(const TkrSecuredProxyHold& aConnection)
    : TkrRemoteSessionCallback(0, 0), sccConnection(aConnection), sccTickCount(os::TickCount64()) {}

// Gives a strong reference that keeps the proxy alive for the call in hand, or null once it is
// gone or Disconnect has run. Callers must test it each time.
TkrSecuredProxyHold TkrSecuredConnectionCallback::sccHold() {
    std::lock_guard guard(sccConnectionLock);
    return sccConnection.lock();
}

TkrSessionID TkrSecuredConnectionCallback::GetSessionID() {
    TkrSecuredProxyHold proxy = sccHold();
    return proxy ? proxy->SessionID() : 0;
}

void TkrSecuredConnectionCallback::Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData,
                                        uint32_t aDataLen, uint32_t aTimeOut) {
    if (TkrSecuredProxyHold proxy = sccHold())
        proxy->Post(aMsgID, aThreadPriority, aData, aDataLen, aTimeOut);
}

// Once the proxy is gone the callback still gets an answer, DBIERR_SERVERCOMMLOST, just as from a
// proxy without a session.
void TkrSecuredConnectionCallback::Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut,
                                           const void* aData, uint32_t aDataLen,
                                           TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    TkrSecuredProxyHold proxy = sccHold();
    if (!proxy) {
        if (aReplyCallback != nullptr)
            aReplyCallback(aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie);
        return;
    }
    proxy->Request(aMsgID, aThreadPriority, aTimeOut, aData, aDataLen, aReplyCallback, aReplyCookie);
}

uint32_t TkrSecuredConnectionCallback::ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                                            uint32_t aTimeout, const void* aRequestData,
                                                            int32_t aRequestDataLen, void* aReply,
                                                            int32_t* aReplyLen, TkrReplyType aReplyType) {
    // Turns the callback style into a direct call: the helper supplies the info block, and
    // TransportRequestDirectCallback receives it as the reply cookie. A negative length is raised
    // to 0 before the cast, as -1 would otherwise become 4294967295.
    return krSessionDirectRequest(aMsgID, aReply, aReplyLen, aReplyType, [&](TkrDirectCallbackInfo& aInfo) {
        Request(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData,
                static_cast<uint32_t>(std::max(aRequestDataLen, 0)), TransportRequestDirectCallback, &aInfo);
    });
}

// Cuts the link to the proxy before the base class disconnects, so from then on GetSessionID gives
// 0, Post does nothing and Request reports a lost connection.
void TkrSecuredConnectionCallback::Disconnect() {
    {
        std::lock_guard guard(sccConnectionLock);
        sccConnection.reset();
    }
    TkrRemoteSessionCallback::Disconnect();
}

// ---- Secured transport ----

TkrBaseSecuredTransport::TkrBaseSecuredTransport(os::Component* aOwner) : TkrBaseTransportWrapper(aOwner) {}

void TkrBaseSecuredTransport::BeforeDestruction() {
    TkrBaseTransportWrapper::BeforeDestruction();
    SetTransport(nullptr);
}

void TkrBaseSecuredTransport::SetTunnelUserName(std::u16string_view aValue) {
    scCheckInactive();
    bstTunnel.SetUserName(aValue);
}

void TkrBaseSecuredTransport::SetTunnelPassword(std::u16string_view aValue) {
    scCheckInactive();
    bstTunnel.SetPassword(aValue);
}

// Setting the same transport again is accepted even while active; a real change requires the
// component to be inactive. The dependency links move with the pointer, since they bring the
// destroy notification handled in krcNotification.
void TkrBaseSecuredTransport::SetTransport(TkrBaseTransport* aTransport) {
    if (aTransport == bstTransport) return;
    scCheckInactive();
    krcRemoveDependingOn(bstTransport);
    bstTransport = aTransport;
    krcAddDependingOn(aTransport);
}

void TkrBaseSecuredTransport::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBaseTransportWrapper::krcNotification(aSender, aOp, aParam);
    if (aOp == krn_Destroy && aSender != nullptr && aSender == bstTransport) {
        // Stops while the pointer is still set, because stopping frees the proxies and a sending
        // proxy closes its tunnel through the wrapped transport. Only then are the link and the
        // pointer dropped.
        SetActive(false);
        krcRemoveDependingOn(bstTransport);
        bstTransport = nullptr;
    }
}

bool TkrBaseSecuredTransport::scIsStateParent(TkrComponent* aComponent) {
    // The null test matters when no transport is set: a null argument would otherwise equal the
    // null pointer and count as a parent.
    return (aComponent != nullptr && aComponent == bstTransport) ||
           TkrBaseTransportWrapper::scIsStateParent(aComponent);
}

// Every name that is not empty becomes "Tunnel", the same name GetServerNames and BeginBroadcast
// report; an empty one stays empty.
std::u16string TkrBaseSecuredTransport::btCheckupServerName(const std::u16string& aName) {
    return aName.empty() ? aName : std::u16string(u"Tunnel");
}

void TkrBaseSecuredTransport::scInitializing() {
    bstTunnel.CheckComplete(*this, u"The secured transport");
    if (Mode() == krtmListen) {
        if (ServerName().empty()) SetServerName(u"Tunnel");
    } else if (bstTransport == nullptr) {
        SetServerName(u"");
    }
    TkrBaseTransportWrapper::scInitializing();
}

// Works on a copy of the list, since bstFree takes the same lock exclusively and erases from the
// map, which would break both the lock and the loop. The copies also keep each proxy alive until
// it has been terminated.
void TkrBaseSecuredTransport::scStopping() {
    std::vector<TkrSecuredProxyHold> proxies;
    {
        std::lock_guard guard(bstConnectionProxiesPortal);
        for (auto& [handle, proxy] : bstConnectionProxies) proxies.push_back(proxy);
    }
    // Newest first: with sequences 1, 2 and 3 the proxies are freed as 3, 2, 1.
    std::sort(proxies.begin(), proxies.end(),
              [](const auto& a, const auto& b) { return a->bscpSequence > b->bscpSequence; });
    for (const TkrSecuredProxyHold& proxy : proxies) bstFree(proxy);
    {
        std::lock_guard guard(bstIncomingPortal);
        bstIncomingConnectionsByID.clear();
    }
    TkrBaseTransportWrapper::scStopping();
}

// Chooses the handle and inserts the proxy under one exclusive lock, so two threads cannot settle
// on the same free handle. All fields are set before the proxy can be found. Both modes end their
// setup here.
void TkrBaseSecuredTransport::bstLink(const TkrSecuredProxyHold& aProxy) {
    std::lock_guard guard(bstConnectionProxiesPortal);
    uint32_t handle = NewHandle();
    while (bstConnectionProxies.count(handle) != 0) handle = NewHandle();
    aProxy->bscpHandle = handle;
    aProxy->bscpSequence = ++bstNextSequence;
    aProxy->bscpMagicNumber.store(krSecuredProxyMagic);
    aProxy->bscpLinked.store(true);
    bstConnectionProxies.emplace(handle, aProxy);
}

// Ends a linked proxy. The exchange lets just one of several callers erase the entry, and the lock
// is released before Terminate, which calls into other transports and takes the lock of the other
// map.
void TkrBaseSecuredTransport::bstFree(const TkrSecuredProxyHold& aProxy) {
    aProxy->bscpMagicNumber.store(0);
    if (aProxy->bscpLinked.exchange(false)) {
        std::lock_guard guard(bstConnectionProxiesPortal);
        bstConnectionProxies.erase(aProxy->bscpHandle);
    }
    aProxy->Terminate();
}

// Keyed by bscpSessionID, not by handle: the tunnel's ID when sending, the inner session when
// listening. An entry already stored under the same ID is replaced.
void TkrBaseSecuredTransport::bstAddIncoming(TkrSessionID aSessionID, const TkrSecuredProxyHold& aProxy) {
    std::lock_guard guard(bstIncomingPortal);
    bstIncomingConnectionsByID[aSessionID] = aProxy;
}

void TkrBaseSecuredTransport::bstRemoveIncoming(TkrSessionID aSessionID,
                                                const TkrBaseSecuredConnectionProxy* aProxy) {
    std::lock_guard guard(bstIncomingPortal);
    auto it = bstIncomingConnectionsByID.find(aSessionID);
    // Removes the entry only if it still belongs to this proxy. If session 7 has since been
    // registered for a newer proxy, the late cleanup of the old one leaves the new entry alone.
    if (it != bstIncomingConnectionsByID.end() && it->second.get() == aProxy)
        bstIncomingConnectionsByID.erase(it);
}

// Searches by handle. aProxy is cleared first, so it is null whenever an error is returned, and a
// proxy still in the map but no longer alive counts as missing.
uint32_t TkrBaseSecuredTransport::LookupByID(uint32_t aHandle, TkrSecuredProxyHold& aProxy) {
    aProxy.reset();
    std::shared_lock guard(bstConnectionProxiesPortal);
    auto it = bstConnectionProxies.find(aHandle);
    if (it == bstConnectionProxies.end() || !it->second->Alive()) return DBIERR_SERVERCOMMLOST;
    aProxy = it->second;
    return 0;
}

int32_t TkrBaseSecuredTransport::ConnectionCount() {
    std::shared_lock guard(bstConnectionProxiesPortal);
    return static_cast<int32_t>(bstConnectionProxies.size());
}

// Counts proxies that have a session ID registered. A tunnel accepted by a listening transport
// appears here only after its inner login has succeeded, while ConnectionCount includes it from
// the start.
int32_t TkrBaseSecuredTransport::IncomingCount() {
    std::shared_lock guard(bstIncomingPortal);
    return static_cast<int32_t>(bstIncomingConnectionsByID.size());
}

// Opens a tunnel and logs the user in through it. The wrapped transport sees only the tunnel
// credentials; the user's own travel in the payload of message 0. Returns a linked proxy or
// throws, and in a failure after the tunnel was opened Terminate closes it again.
TkrSecuredProxyHold TkrBaseSecuredTransport::bstCreateSender(const std::u16string& aUserName,
                                                             const std::u16string& aPassword,
                                                             int32_t aTimeOut, int32_t aClientVersion,
                                                             int32_t& aServerVersion) {
    TkrSecuredProxyHold proxy = bstCreateProxy();
    proxy->bscpMode = krtmSend;
    proxy->bscpTransport = this;
    proxy->bscpClientVersion = aClientVersion;
    if (bstTransport == nullptr) krcError(DBIERR_SERVERCOMMLOST);
    std::u16string tunnelUser, tunnelPassword;
    bstTunnel.Get(tunnelUser, tunnelPassword);
    int32_t tunnelVersion = 0;
    TkrSessionID tunnel = 0;
    const uint32_t opened = bstTransport->EstablishConnection(0, tunnelUser, tunnelPassword, aTimeOut,
                                                              aClientVersion, tunnelVersion, tunnel);
    krSecureWipe(tunnelPassword);
    // No session ID is stored yet, so there is nothing to terminate and this can throw from
    // outside the try block.
    if (opened != 0) krcError(opened);
    proxy->bscpSessionID.store(tunnel);
    try {
        proxy->bscpInitialize();
        TkrMemoryStream payload;
        {
            TkrWriter writer(payload);
            proxy->bscpWriteLogin(writer, aUserName, aPassword, aTimeOut, aClientVersion);
        }
        LoginReply reply;
        // The tunnel session carries the login envelope before the proxy is known by it.
        bstAddIncoming(tunnel, proxy);
        // CollectLogin fills in reply, which lives on this stack frame. A negative timeout is sent
        // as 0, since the parameter is unsigned.
        proxy->bscpSendRequest(bstTransport, tunnel, 0, 0, static_cast<uint32_t>(std::max(aTimeOut, 0)),
                               payload.Memory(), static_cast<uint32_t>(payload.Size32()), CollectLogin,
                               &reply);
        // The payload contains the user's password in plain form.
        krSecureWipe(const_cast<void*>(payload.Memory()), static_cast<size_t>(payload.Size()));
        if (reply.Error != 0) krcError(reply.Error);
        proxy->bscpServerVersion = reply.ServerVersion;
        aServerVersion = reply.ServerVersion;
        proxy->bscpExceptionMessageSupported =
            reply.ServerVersion >= kErrorTextVersion && aClientVersion >= kErrorTextVersion;
        // Last, so the proxy gets a handle, and can be found by it, only after the login was
        // accepted.
        bstLink(proxy);
    } catch (...) {
        proxy->Terminate();
        throw;
    }
    return proxy;
}

// The caller receives the proxy's handle, not the tunnel's ID, and must use it in Request, Post
// and TerminateConnection. Only sending mode with transport ID 0 is served. A component that is
// not started fails in scCheckStarted, outside the try block; later exceptions become an error
// code.
uint32_t TkrBaseSecuredTransport::EstablishConnection(TkrTransportID aTransportID,
                                                      const std::u16string& aUserName,
                                                      const std::u16string& aPassword, int32_t aTimeOut,
                                                      int32_t aClientVersion, int32_t& aServerVersion,
                                                      TkrSessionID& aSessionID) {
    scCheckStarted();
    if (aTransportID != 0 || Mode() != krtmSend) return DBIERR_SERVERCOMMLOST;
    try {
        TkrSecuredProxyHold proxy =
            bstCreateSender(aUserName, aPassword, aTimeOut, aClientVersion, aServerVersion);
        aSessionID = proxy->bscpHandle;
        return 0;
    } catch (const std::exception&) {
        return ConvertCurrentException(nullptr, nullptr, std::min(aClientVersion, krVersionNumber));
    }
}

// Callers know a sending proxy by its handle and a listening one by its inner session, so the mode
// selects the map. Any transport ID other than 0 ends in an error with aProxy empty, even if the
// handle exists.
uint32_t TkrBaseSecuredTransport::bstFindForSend(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                                 TkrSecuredProxyHold& aProxy) {
    if (Mode() == krtmSend || aTransportID != 0) {
        const uint32_t error = LookupByID(aSessionID, aProxy);
        if (error != 0) return error;
        if (aTransportID != 0) {
            aProxy.reset();
            return DBIERR_SERVERCOMMLOST;
        }
        return 0;
    }
    std::shared_lock guard(bstIncomingPortal);
    auto it = bstIncomingConnectionsByID.find(aSessionID);
    if (it == bstIncomingConnectionsByID.end()) return DBIERR_SERVERCOMMLOST;
    aProxy = it->second;
    return 0;
}

void TkrBaseSecuredTransport::Request(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                      int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut,
                                      const void* aRequestData, uint32_t aRequestDataLen,
                                      TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    TkrSecuredProxyHold proxy;
    uint32_t error = 0;
    try {
        error = bstFindForSend(aTransportID, aSessionID, proxy);
        if (error == 0) {
            proxy->Request(aMsgID, aThreadPriority, aTimeOut, aRequestData, aRequestDataLen, aReplyCallback,
                           aReplyCookie);
            return;
        }
    } catch (const std::exception&) {
        // Converts for the older of the two ends if the proxy was found, otherwise for this
        // program's own version.
        error = ConvertCurrentException(
            nullptr, nullptr,
            proxy ? std::min(proxy->ClientVersion(), proxy->ServerVersion()) : krVersionNumber);
    }
    // Placed after the try block, so an exception from the callback here is not caught and
    // answered a second time.
    if (aReplyCallback != nullptr) aReplyCallback(aMsgID, error, nullptr, 0, aReplyCookie);
}

// An unknown session is passed over silently, as a post has nobody waiting for a result.
// Exceptions are converted with this component as context and do not reach the caller.
void TkrBaseSecuredTransport::Post(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                   int32_t aThreadPriority, TkrMsgID aMsgID, const void* aRequestData,
                                   uint32_t aRequestDataLen, uint32_t aTimeOut) {
    try {
        TkrSecuredProxyHold proxy;
        if (bstFindForSend(aTransportID, aSessionID, proxy) == 0)
            proxy->Post(aMsgID, aThreadPriority, aRequestData, aRequestDataLen, aTimeOut);
    } catch (const std::exception&) {
        ConvertCurrentException(nullptr, this);
    }
}

void TkrBaseSecuredTransport::Broadcast(TkrMsgID, int32_t, const void*, uint32_t, uint32_t) {
    krcError(DBIERR_NOTSUPPORTED, u"%s is not supported by %s",
             {os::FormatArg(u"Broadcast"), os::FormatArg(ClassName())});
}

void TkrBaseSecuredTransport::TerminateConnection(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                                  uint32_t aTimeOut) {
    (void)aTimeOut;
    scCheckStarted();
    if (aTransportID != 0) return;
    TkrSecuredProxyHold proxy;
    // A handle that is unknown or already freed is ignored, so closing twice does no harm.
    if (LookupByID(aSessionID, proxy) == 0) bstFree(proxy);
}

// Creates the listening end of a tunnel after bchAddSession has accepted the credentials. The
// handle returned becomes the tunnel's session ID, and the proxy has no inner session until
// bscpLogin succeeds. bscpInitialize runs before bstLink, so a proxy whose setup failed never
// enters the map.
uint32_t TkrBaseSecuredTransport::bstAddSession(TkrBaseTransport* aSourceTransport, int32_t aTimeOut,
                                                int32_t aClientVersion, const std::u16string& aConnectedFrom,
                                                TkrSessionID& aSessionID, int32_t& aServerVersion) {
    (void)aTimeOut;
    // Set before anything can fail, because the catch block below uses it as well.
    aServerVersion = krVersionNumber;
    if (Mode() != krtmListen) return DBIERR_NOTSUPPORTED;
    try {
        TkrSecuredProxyHold proxy = bstCreateProxy();
        proxy->bscpMode = krtmListen;
        proxy->bscpConnectedFrom = aConnectedFrom;
        proxy->bscpTransport = this;
        proxy->bscpSourceTransport = aSourceTransport;
        proxy->bscpInitialize();
        bstLink(proxy);
        aSessionID = proxy->bscpHandle;
        return 0;
    } catch (const std::exception&) {
        return ConvertCurrentException(nullptr, nullptr, std::min(aClientVersion, aServerVersion));
    }
}

// The reverse of bstFindForSend: messages from a tunnel carry the tunnel's ID, which is the handle
// when listening and bscpSessionID when sending.
void TkrBaseSecuredTransport::bstProcess(const TkrDataMessage& aMessage) {
    TkrSecuredProxyHold proxy;
    if (Mode() == krtmListen) {
        LookupByID(aMessage.dmSessionID, proxy);
    } else {
        // Held only for the search. Processing may change this same map, for instance when a login
        // or a termination runs.
        std::shared_lock guard(bstIncomingPortal);
        auto it = bstIncomingConnectionsByID.find(aMessage.dmSessionID);
        if (it != bstIncomingConnectionsByID.end()) proxy = it->second;
    }
    if (!proxy) {
        TkrBaseTransport::Reply(aMessage.dmMsg, DBIERR_SERVERCOMMLOST, nullptr, 0);
        return;
    }
    // Declared after proxy and so destroyed before it: the thread's pointer is restored while the
    // proxy is still held, even if another thread has freed it meanwhile.
    CurrentProxyScope scope;
    proxy->bscpProcess(aMessage);
}

uint32_t TkrBaseSecuredTransport::bstRemoveSession(TkrBaseTransport* aSourceTransport,
                                                   TkrSessionID aSessionID) {
    TkrSecuredProxyHold proxy;
    const uint32_t error = LookupByID(aSessionID, proxy);
    if (error != 0) return error;
    // A tunnel can be removed only through the transport it came in on; a valid handle presented
    // by a different one gets DBIERR_INVALIDHNDL and the tunnel stays open.
    if (proxy->bscpSourceTransport != aSourceTransport) return DBIERR_INVALIDHNDL;
    try {
        bstFree(proxy);
        return 0;
    } catch (const std::exception&) {
        return ConvertCurrentException(nullptr, this);
    }
}

// Sends the answer into the tunnel whose message this thread is processing. On a thread with no
// current proxy there is nowhere to send it, and it is dropped.
void TkrBaseSecuredTransport::btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                              uint32_t aReplyDataLen) {
    if (TkrBaseSecuredConnectionProxy* proxy = tCurrentSecuredProxy)
        proxy->Reply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
}

Ref<IkrSessionCallback> TkrBaseSecuredTransport::btInternalGetSessionCallback() {
    TkrBaseSecuredConnectionProxy* proxy = tCurrentSecuredProxy;
    return proxy != nullptr ? proxy->GetSessionCallback() : Ref<IkrSessionCallback>();
}

void TkrBaseSecuredTransport::GetServerNames(os::StringList& aList, uint32_t aTimeout) {
    (void)aTimeout;
    aList.Clear();
    if (bstTransport != nullptr) aList.Add(u"Tunnel");
}

// Nothing is actually broadcast. The handler gets its single reply, "Tunnel", before this returns,
// and only if a transport is set; the object returned is a placeholder with no search behind it.
Ref<IkrActiveBroadcast> TkrBaseSecuredTransport::BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                                                uint32_t aInterval) {
    (void)aInterval;
    if (bstTransport != nullptr && aHandler) {
        Ref<TkrBroadcastReply> reply = krMakeRef<TkrBroadcastReply>(u"Tunnel", os::Guid{}, 0);
        aHandler->ReplyReceived(Ref<IkrBroadcastReply>(reply.get()));
    }
    Ref<TkrNullActiveBroadcast> none = krMakeRef<TkrNullActiveBroadcast>();
    return Ref<IkrActiveBroadcast>(none.get());
}

void TkrBaseSecuredTransport::GetStatsCaptions(os::StringList& aList) {
    TkrBaseTransportWrapper::GetStatsCaptions(aList);
    aList.Add(u"Total Connections");
}

// Captions and values are matched by position, so this entry must stay in the same place as its
// caption in GetStatsCaptions.
void TkrBaseSecuredTransport::GetStatsValues(os::StringList& aList) {
    TkrBaseTransportWrapper::GetStatsValues(aList);
    aList.Add(os::IntToStr(static_cast<int64_t>(IncomingCount())));
}

void TkrBaseSecuredTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBaseTransportWrapper::GetConfigSettings(aSettings);
    TkrTunnelCredentials::AddSettings(aSettings);
}

void TkrBaseSecuredTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseTransportWrapper::LoadConfig(aConfig);
    bstTunnel.Load(aConfig);
}

void TkrBaseSecuredTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseTransportWrapper::SaveConfig(aConfig);
    bstTunnel.Save(aConfig);
}

// ---- Secured command handler ----

TkrSecuredCommandHandler::TkrSecuredCommandHandler(os::Component* aOwner) : TkrBaseCommandHandler(aOwner) {}

// Follows the same rules as SetTransport: a change needs an inactive handler, and the dependency
// links move with the pointer.
void TkrSecuredCommandHandler::SetSecuredTransport(TkrBaseSecuredTransport* aTransport) {
    if (aTransport == schSecuredTransport) return;
    scCheckInactive();
    krcRemoveDependingOn(schSecuredTransport);
    schSecuredTransport = aTransport;
    krcAddDependingOn(aTransport);
}

void TkrSecuredCommandHandler::SetTunnelUserName(std::u16string_view aValue) {
    scCheckInactive();
    schTunnel.SetUserName(aValue);
}

void TkrSecuredCommandHandler::SetTunnelPassword(std::u16string_view aValue) {
    scCheckInactive();
    schTunnel.SetPassword(aValue);
}

void TkrSecuredCommandHandler::scInitializing() {
    schTunnel.CheckComplete(*this, u"The secured command handler");
    TkrBaseCommandHandler::scInitializing();
}

void TkrSecuredCommandHandler::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBaseCommandHandler::krcNotification(aSender, aOp, aParam);
    if (aOp == krn_Destroy && aSender != nullptr && aSender == schSecuredTransport) {
        // Deactivated while the pointer is still valid, since bchProcess and bchRemoveSession
        // reach the transport through it; cleared afterwards.
        SetActive(false);
        krcRemoveDependingOn(schSecuredTransport);
        schSecuredTransport = nullptr;
    }
}

bool TkrSecuredCommandHandler::scIsStateParent(TkrComponent* aComponent) {
    return (aComponent != nullptr && aComponent == schSecuredTransport) ||
           TkrBaseCommandHandler::scIsStateParent(aComponent);
}

// Passes tunnel messages on to the secured transport, which finds the proxy by session ID. With no
// transport set the message is dropped without a reply.
void TkrSecuredCommandHandler::bchProcess(const TkrDataMessage& aMessage) {
    if (TkrBaseSecuredTransport* transport = schSecuredTransport) transport->bstProcess(aMessage);
}

// First of two logins: the name and password here belong to the tunnel, and the user's own arrive
// later inside it. Credentials are checked before the transport's state, so a wrong password gives
// DBIERR_INVALIDUSRPASS even when no transport is set or active. On success aSessionID is the new
// proxy's handle.
uint32_t TkrSecuredCommandHandler::bchAddSession(TkrBaseTransport* aTransport,
                                                 const std::u16string& aUserName,
                                                 const std::u16string& aPassword,
                                                 const std::u16string& aRemoteAddress, int32_t aTimeOut,
                                                 int32_t aClientVersion, TkrSessionID& aSessionID,
                                                 int32_t& aServerVersion) {
    if (!schTunnel.Matches(aUserName, aPassword)) return DBIERR_INVALIDUSRPASS;
    TkrBaseSecuredTransport* transport = schSecuredTransport;
    if (transport == nullptr || !transport->Active()) return DBIERR_NOSERVERSW;
    return transport->bstAddSession(aTransport, aTimeOut, aClientVersion, aRemoteAddress, aSessionID,
                                    aServerVersion);
}

uint32_t TkrSecuredCommandHandler::bchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
    TkrBaseSecuredTransport* transport = schSecuredTransport;
    if (transport == nullptr) return DBIERR_NOSERVERSW;
    return transport->bstRemoveSession(aTransport, aSessionID);
}

// Reports the secured transport's identity as its own, or a default Guid when none is set.
os::Guid TkrSecuredCommandHandler::bchGetServerGuid() {
    TkrBaseSecuredTransport* transport = schSecuredTransport;
    return transport != nullptr ? transport->ServerGUID() : os::Guid{};
}

void TkrSecuredCommandHandler::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBaseCommandHandler::GetConfigSettings(aSettings);
    TkrTunnelCredentials::AddSettings(aSettings);
}

// Loads into schTunnel, a set of credentials separate from the secured transport's bstTunnel;
// bchAddSession compares callers against this one.
void TkrSecuredCommandHandler::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseCommandHandler::LoadConfig(aConfig);
    schTunnel.Load(aConfig);
}

void TkrSecuredCommandHandler::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseCommandHandler::SaveConfig(aConfig);
    schTunnel.Save(aConfig);
}

}  // namespace kr
