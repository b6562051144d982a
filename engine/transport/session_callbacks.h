#pragma once
// Session callbacks: how engine code that serves a session reaches the client that owns it.
//
// TkrRemoteSessionCallback (server) belongs to a remote session and sends over the client's callback
// connections; every send looks the client transport and the session up by their handles and keeps
// both locked for its duration, so a callback whose client has gone (or that was disconnected) sends
// nothing: posts vanish, requests answer 11276. It also keeps named interfaces for the session's life
// and the notifiers told of its disconnection.
//
// TkrLocalSessionCallback (client) sends back to the server through the client's transport while a
// callback thread handles a message the server sent for one of the client's sessions.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/transport/session_interfaces.h"

namespace kr {

class TkrBaseTransport;
struct TkrDirectCallbackInfo;

// A session request whose reply goes into a krGetMem block or into a stream: aSend sends the request with
// TransportRequestDirectCallback and the cookie it is given. Answers the reply's error code.
uint32_t krSessionDirectRequest(TkrMsgID aMsgID, void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType,
                                const std::function<void(TkrDirectCallbackInfo&)>& aSend);

class TkrRemoteSessionCallback : public TkrInterfacedObject,
                                 public IkrSessionInfo,
                                 public IkrSessionRequests,
                                 public IkrSessionDataStore,
                                 public IkrInternalSessionCallback {
  public:
    static Ref<IkrInternalSessionCallback> Create(TkrTransportID aTransport, TkrSessionID aSession);
    TkrRemoteSessionCallback(TkrTransportID aTransport, TkrSessionID aSession);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    TkrSessionID GetSessionID() override;
    uint32_t ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                            uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen,
                            void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType) override;
    uint32_t ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                  const void* aRequestData, int32_t aRequestDataLen, void* aReply,
                                  int32_t* aReplyLen, TkrReplyType aReplyType) override;
    void ProcessPost(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                     const void* aRequestData, int32_t aRequestDataLen) override;
    Ref<IInterface> AddData(const std::u16string& aName, const Ref<IInterface>& aData) override;
    Ref<IInterface> RemoveData(const std::u16string& aName) override;
    Ref<IInterface> GetData(const std::u16string& aName) override;
    void Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut, const void* aData,
                 uint32_t aDataLen, TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData, uint32_t aDataLen,
              uint32_t aTimeOut) override;
    void Disconnect() override;
    // The notifications object (made on first demand; it answers for the callback).
    TkrSessionNotifications& Notifications();

  protected:
    ~TkrRemoteSessionCallback() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    TkrPadlock rscLock{true};
    std::atomic<TkrTransportID> rscTransport;
    std::atomic<TkrSessionID> rscSession;
    std::map<std::u16string, Ref<IInterface>> rscData;
    TkrSessionNotifications* rscNotifications = nullptr;
    Ref<IInterface> rscNotificationsHold;
};

class TkrLocalSessionCallback : public TkrInterfacedObject,
                                public IkrSessionInfo,
                                public IkrSessionRequests,
                                public IkrSessionCallback {
  public:
    TkrLocalSessionCallback(TkrBaseTransport* aTransport, TkrSessionID aSession)
        : lscTransport(aTransport), lscSession(aSession) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    TkrSessionID GetSessionID() override { return lscSession; }
    uint32_t ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                            uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen,
                            void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType) override;
    uint32_t ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                  const void* aRequestData, int32_t aRequestDataLen, void* aReply,
                                  int32_t* aReplyLen, TkrReplyType aReplyType) override;
    void ProcessPost(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                     const void* aRequestData, int32_t aRequestDataLen) override;
    void Request(int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut, const void* aData,
                 uint32_t aDataLen, TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void Post(int32_t aThreadPriority, TkrMsgID aMsgID, const void* aData, uint32_t aDataLen,
              uint32_t aTimeOut) override;

  protected:
    ~TkrLocalSessionCallback() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    TkrBaseTransport* lscTransport;
    TkrSessionID lscSession;
};

}  // namespace kr
