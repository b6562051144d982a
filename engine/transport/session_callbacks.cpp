#include "engine/transport/session_callbacks.h"

#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "engine/transport/pooled_transport.h"

namespace kr {

namespace {

// The client transport and session of a callback, both locked while the holder lives.
struct LockedSession {
    TkrBaseRemoteTransport* Transport = nullptr;
    TkrBaseRemoteSession* Session = nullptr;
    LockedSession(TkrTransportID aTransport, TkrSessionID aSession) {
        if (TkrBaseRemoteTransport::LookupByID(aTransport, Transport) != 0) return;
        if (TkrBaseRemoteSession::LookupByID(Transport, aSession, Session) != 0) {
            Transport->Unlock();
            Transport = nullptr;
        }
    }
    ~LockedSession() {
        if (Session != nullptr) Session->Unlock();
        if (Transport != nullptr) Transport->Unlock();
    }
    explicit operator bool() const noexcept { return Session != nullptr; }
};

}  // namespace

uint32_t krSessionDirectRequest(TkrMsgID aMsgID, void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType,
                                const std::function<void(TkrDirectCallbackInfo&)>& aSend) {
    TkrDirectCallbackInfo info;
    uint32_t length = 0;
    info.dciMsgID = aMsgID;
    info.dciReply = aReply;
    info.dciReplyLen = &length;
    info.dciReplyType = aReplyType == krrtStream ? nmdStream : nmdByteArray;
    if (aReplyType == krrtStream && aReply != nullptr) static_cast<os::Stream*>(aReply)->SetSize(0);
    aSend(info);
    if (aReplyLen != nullptr) *aReplyLen = static_cast<int32_t>(length);
    return info.dciError;
}

// ---- Remote session callback ----

Ref<IkrInternalSessionCallback> TkrRemoteSessionCallback::Create(TkrTransportID aTransport,
                                                                 TkrSessionID aSession) {
    Ref<TkrRemoteSessionCallback> callback = krMakeRef<TkrRemoteSessionCallback>(aTransport, aSession);
    return Ref<IkrInternalSessionCallback>(callback.get());
}

TkrRemoteSessionCallback::TkrRemoteSessionCallback(TkrTransportID aTransport, TkrSessionID aSession)
    : rscTransport(aTransport), rscSession(aSession) {}

TkrRemoteSessionCallback::~TkrRemoteSessionCallback() {
    rscData.clear();
    rscNotificationsHold = nullptr;
}

IInterface* TkrRemoteSessionCallback::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrSessionInfo::IID) return static_cast<IkrSessionInfo*>(this);
    if (aIID == IkrSessionRequests::IID) return static_cast<IkrSessionRequests*>(this);
    if (aIID == IkrSessionDataStore::IID) return static_cast<IkrSessionDataStore*>(this);
    if (aIID == IkrSessionCallback::IID) return static_cast<IkrSessionCallback*>(this);
    if (aIID == IkrInternalSessionCallback::IID) return static_cast<IkrInternalSessionCallback*>(this);
    if (aIID == IkrSessionNotifications::IID) return static_cast<IkrSessionNotifications*>(&Notifications());
    return TkrInterfacedObject::ioFindInterface(aIID);
}

TkrSessionNotifications& TkrRemoteSessionCallback::Notifications() {
    std::lock_guard guard(rscLock);
    if (rscNotifications == nullptr) {
        rscNotifications = krNew<TkrSessionNotifications>(static_cast<IkrSessionInfo*>(this));
        rscNotificationsHold = Ref<IInterface>(rscNotifications->Inner());
    }
    return *rscNotifications;
}

TkrSessionID TkrRemoteSessionCallback::GetSessionID() {
    LockedSession locked(rscTransport.load(), rscSession.load());
    return locked ? locked.Session->EngineSessionID() : 0;
}

void TkrRemoteSessionCallback::Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData,
                                    uint32_t aDataLen, uint32_t aTimeOut) {
    LockedSession locked(rscTransport.load(), rscSession.load());
    if (!locked) return;
    locked.Transport->Post(true, rscSession.load(), aThreadPriority, aMsgID, aData, aDataLen, aTimeOut);
}

void TkrRemoteSessionCallback::Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut,
                                       const void* aData, uint32_t aDataLen, TkrReplyCallback aReplyCallback,
                                       void* aReplyCookie) {
    LockedSession locked(rscTransport.load(), rscSession.load());
    if (!locked) {
        if (aReplyCallback != nullptr)
            aReplyCallback(aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie);
        return;
    }
    locked.Transport->Request(true, rscSession.load(), aThreadPriority, aMsgID, aTimeOut, aData, aDataLen,
                              aReplyCallback, aReplyCookie);
}

uint32_t TkrRemoteSessionCallback::ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority,
                                                  TkrMsgID aMsgID, uint32_t aTimeout,
                                                  const void* aRequestData, int32_t aRequestDataLen,
                                                  void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType) {
    (void)aSource;
    return ProcessRequestDirect(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                                aReply, aReplyLen, aReplyType);
}

void TkrRemoteSessionCallback::ProcessPost(const void* aSource, int32_t aRemoteThreadPriority,
                                           TkrMsgID aMsgID, uint32_t aTimeout, const void* aRequestData,
                                           int32_t aRequestDataLen) {
    (void)aSource;
    Post(aRemoteThreadPriority, aMsgID, aRequestData, static_cast<uint32_t>(std::max(aRequestDataLen, 0)),
         aTimeout);
}

uint32_t TkrRemoteSessionCallback::ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                                        uint32_t aTimeout, const void* aRequestData,
                                                        int32_t aRequestDataLen, void* aReply,
                                                        int32_t* aReplyLen, TkrReplyType aReplyType) {
    LockedSession locked(rscTransport.load(), rscSession.load());
    if (!locked) return DBIERR_SERVERCOMMLOST;
    return krSessionDirectRequest(aMsgID, aReply, aReplyLen, aReplyType, [&](TkrDirectCallbackInfo& aInfo) {
        locked.Transport->Request(true, rscSession.load(), aRemoteThreadPriority, aMsgID, aTimeout,
                                  aRequestData, static_cast<uint32_t>(std::max(aRequestDataLen, 0)),
                                  TransportRequestDirectCallback, &aInfo);
    });
}

Ref<IInterface> TkrRemoteSessionCallback::AddData(const std::u16string& aName, const Ref<IInterface>& aData) {
    std::lock_guard guard(rscLock);
    auto [it, added] = rscData.try_emplace(aName, aData);
    return added ? Ref<IInterface>() : it->second;
}

Ref<IInterface> TkrRemoteSessionCallback::RemoveData(const std::u16string& aName) {
    std::lock_guard guard(rscLock);
    auto it = rscData.find(aName);
    if (it == rscData.end()) return {};
    Ref<IInterface> data = std::move(it->second);
    rscData.erase(it);
    return data;
}

Ref<IInterface> TkrRemoteSessionCallback::GetData(const std::u16string& aName) {
    std::lock_guard guard(rscLock);
    auto it = rscData.find(aName);
    return it == rscData.end() ? Ref<IInterface>() : it->second;
}

void TkrRemoteSessionCallback::Disconnect() {
    rscTransport.store(0);
    rscSession.store(0);
    TkrSessionNotifications* notifications = nullptr;
    {
        std::lock_guard guard(rscLock);
        notifications = rscNotifications;
    }
    if (notifications != nullptr) notifications->Disconnected();
}

// ---- Local session callback ----

IInterface* TkrLocalSessionCallback::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrSessionInfo::IID) return static_cast<IkrSessionInfo*>(this);
    if (aIID == IkrSessionRequests::IID) return static_cast<IkrSessionRequests*>(this);
    if (aIID == IkrSessionCallback::IID) return static_cast<IkrSessionCallback*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

void TkrLocalSessionCallback::Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData,
                                   uint32_t aDataLen, uint32_t aTimeOut) {
    lscTransport->Post(0, lscSession, aThreadPriority, aMsgID, aData, aDataLen, aTimeOut);
}

void TkrLocalSessionCallback::Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut,
                                      const void* aData, uint32_t aDataLen, TkrReplyCallback aReplyCallback,
                                      void* aReplyCookie) {
    lscTransport->Request(0, lscSession, aThreadPriority, aMsgID, aTimeOut, aData, aDataLen, aReplyCallback,
                          aReplyCookie);
}

uint32_t TkrLocalSessionCallback::ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority,
                                                 TkrMsgID aMsgID, uint32_t aTimeout, const void* aRequestData,
                                                 int32_t aRequestDataLen, void* aReply, int32_t* aReplyLen,
                                                 TkrReplyType aReplyType) {
    (void)aSource;
    return ProcessRequestDirect(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                                aReply, aReplyLen, aReplyType);
}

void TkrLocalSessionCallback::ProcessPost(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                          uint32_t aTimeout, const void* aRequestData,
                                          int32_t aRequestDataLen) {
    (void)aSource;
    Post(aRemoteThreadPriority, aMsgID, aRequestData, static_cast<uint32_t>(std::max(aRequestDataLen, 0)),
         aTimeout);
}

uint32_t TkrLocalSessionCallback::ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                                       uint32_t aTimeout, const void* aRequestData,
                                                       int32_t aRequestDataLen, void* aReply,
                                                       int32_t* aReplyLen, TkrReplyType aReplyType) {
    return krSessionDirectRequest(aMsgID, aReply, aReplyLen, aReplyType, [&](TkrDirectCallbackInfo& aInfo) {
        lscTransport->Request(0, lscSession, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData,
                              static_cast<uint32_t>(std::max(aRequestDataLen, 0)),
                              TransportRequestDirectCallback, &aInfo);
    });
}

}  // namespace kr
