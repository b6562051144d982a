#pragma once
// The client side of the engine interface. TkrRemoteServerEngine stands where a local engine would: every
// session, database, cursor, statement and task call of its objects becomes one request message that the
// engine's transport carries to a data server's command handler, whose reply carries the call's result
// code and, for most calls, a reply body.
//
// TkrRemoteSession pairs replies with requests through its received-message queue: a reply with the
// request's message id answers it; a multipart reply is split by the queue, its first part answers the
// request and the later parts stay queued, tagged with the requesting object, until that object asks for
// their message id (answered without a round trip) or another request of the session drops them. A
// session and its objects are used by one thread at a time; the transport calls each reply back before
// its Request returns.
//
// Replies are outside input: every fixed reply length, every count and every nested stream is checked,
// and a reply that does not have the form its request expects answers 15498 "Incompatible stream".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/session_requests.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_interface.h"
#include "engine/transport/data_message_queue.h"
#include "engine/transport/transport_base.h"

namespace kr {

class TkrRemoteSession;

KR_DECLARE_EXCEPTION(EkrRemoteServerEngineException, EkrBaseServerEngineException);

class TkrRemoteServerEngine : public TkrBaseServerEngine {
    KR_OS_CLASS(TkrRemoteServerEngine, TkrBaseServerEngine)

  public:
    explicit TkrRemoteServerEngine(os::Component* aOwner);
    ~TkrRemoteServerEngine() override;
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrRemoteServerEngineException>();
    }
    const TkrComponentExceptionClass& bseGetExceptionClass() override {
        return krComponentExceptionClassOf<EkrRemoteServerEngineException>();
    }
    // The null GUID / an empty name without a transport, else the transport's (read under the engine's
    // transport lock, so that a transport being replaced is not used).
    os::Guid bseGetServerGuid() override;
    std::u16string bseGetServerName() override;
    // Logs in through the transport (EstablishConnection); its non-zero result is answered unchanged.
    // The new session sets its "_CurrentClientInfo" option on the server.
    uint32_t SessionOpenEx(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                           std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                           uint32_t aTimeout, int32_t aClientVersion) override;

    // The transport that carries every message; changing it needs the engine inactive.
    TkrBaseTransport* Transport() const noexcept { return rseTransport; }
    void SetTransport(TkrBaseTransport* aTransport) { rseSetTransport(aTransport); }
    TkrTransportID TransportID() const noexcept { return rseTransportID; }
    void SetTransportID(TkrTransportID aValue) noexcept { rseTransportID = aValue; }
    int8_t RemoteThreadPriority() const noexcept { return rseRemoteThreadPriority; }
    void SetRemoteThreadPriority(int8_t aValue) noexcept { rseRemoteThreadPriority = aValue; }
    uint32_t TimeOut() const noexcept { return rseTimeout; }
    void SetTimeOut(uint32_t aValue) noexcept { rseTimeout = aValue; }
    // Each session keeps its own alias cache while this is on; a change invalidates every cache.
    bool CacheAliases() const noexcept { return rseCacheAliases.load(); }
    void SetCacheAliases(bool aValue) { rseSetCacheAliases(aValue); }

    // Every session's alias cache becomes invalid.
    void rseInvalidateAliasCache();
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;

  protected:
    // "Transport required" without a transport.
    void scInitializing() override;

  private:
    friend class TkrRemoteSession;
    void rseSetTransport(TkrBaseTransport* aTransport);
    void rseSetCacheAliases(bool aValue);
    // The engine's own list of its remote sessions (for the connection-lost mark and the alias caches).
    void rseAddSession(TkrRemoteSession* aSession);
    void rseRemoveSession(TkrRemoteSession* aSession);
    template <class Body>
    void rseForEachSession(Body&& aBody);

    int8_t rseRemoteThreadPriority = 0;
    uint32_t rseTimeout = 0;
    TkrTransportID rseTransportID = 0;
    TkrBaseTransport* rseTransport = nullptr;
    std::atomic<bool> rseCacheAliases{false};
    std::mutex rseTransportLock;
    std::mutex rseSessionsLock;
    std::vector<TkrRemoteSession*> rseSessions;
};

// The reply of a request as the remote objects read it.
using TkrReplyBytes = std::vector<uint8_t>;

class TkrRemoteSession : public TkrAbstractSession, public IkrSessionRequests {
    KR_OS_CLASS(TkrRemoteSession, TkrAbstractSession)

  public:
    TkrRemoteSession(TkrRemoteServerEngine* aEngine, uint32_t aTimeout, std::u16string_view aUserName,
                     std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                     int32_t aServerVersion, TkrSessionID aSessionID);

    TkrRemoteServerEngine* RemoteEngine() const noexcept { return rsEngine; }
    TkrSessionID SessionID() const noexcept { return rsSessionID; }
    bool ConnectionLost() const noexcept { return rsConnectionLost.load(); }
    void SetConnectionLost() noexcept { rsConnectionLost.store(true); }

    // One request, one reply. The queue is drained first: parts of another message id or source are
    // dropped, a part with this id and source is the reply (nothing is sent). Otherwise the request goes
    // out; a reply with another id than the request's answers 15522, no reply at all 10756. aReply
    // (nullptr: not wanted) receives the reply body.
    uint32_t rsRequest(const void* aSource, int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                       const void* aData, uint32_t aDataLen, TkrReplyBytes* aReply);
    // Drops every queued reply part (a request that must reach the server).
    void rsDropQueued();
    // Bypasses the queue: the reply goes straight to the caller.
    uint32_t rsRequestDirect(int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout, const void* aData,
                             uint32_t aDataLen, TkrReplyBytes* aReply);
    // Sends without awaiting a reply.
    void rsPost(int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout, const void* aData, uint32_t aDataLen);

    // IkrSessionRequests (for engines that ride on the session): krrtBuffer hands an engine-heap block.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override;
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }
    uint32_t ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                            uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen,
                            void* aReply, int32_t* aReplyLen, TkrReplyType aReplyType) override;
    uint32_t ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                  const void* aRequestData, int32_t aRequestDataLen, void* aReply,
                                  int32_t* aReplyLen, TkrReplyType aReplyType) override;
    void ProcessPost(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                     const void* aRequestData, int32_t aRequestDataLen) override;

    TkrBaseID asoGetRemoteID() override { return rsSessionID; }
    TkrServerThreadPriority asoGetRemoteThreadPriority() override { return rsRemoteThreadPriority; }
    void asoSetRemoteThreadPriority(TkrServerThreadPriority aValue) override {
        rsRemoteThreadPriority = static_cast<int8_t>(aValue);
    }
    int32_t asGetServerVersion() override { return rsServerVersion; }
    // Sends 0x1F1 (0x1F2 when permanent) past the queue unless the session is ending (its end closes the
    // server session anyway), then the inherited step.
    void asFailed(bool aPermanent, bool aWait) override;
    // Sends 0x1F0 for a changed value.
    void atoSetTimeout(uint32_t aValue) override;
    // Instances of server-side classes need the remoting layer's class proxies: not available here.
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;

    uint32_t OptionClear(std::u16string_view aName) override;
    uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    uint32_t OptionGet(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionGetEffective(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionList(os::StringList& aList) override;
    uint32_t OptionListEffective(os::StringList& aList) override;

    uint32_t AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) override;
    uint32_t AliasDelete(std::u16string_view aAlias) override;
    uint32_t AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                         std::u16string_view aNewPath, bool aEnforce) override;
    uint32_t AliasGetList(TkrList& aList) override;
    uint32_t AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) override;
    uint32_t PasswordAdd(std::u16string_view aPassword) override;
    uint32_t PasswordRemove(std::u16string_view aPassword) override;
    uint32_t PasswordRemoveAll() override;
    uint32_t CloseInactiveFolders() override;
    uint32_t CloseInactiveTables() override;
    uint32_t DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                          std::u16string_view aAlias, TkrAbstractTransContext* aTransContext,
                          TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout) override;
    uint32_t TransContextCreate(TkrAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
    uint32_t GetRegisteredClassList(TkrClassListType aClassListType, os::StringList& aList) override;

    // The alias cache of this session becomes invalid, and with caching on every session's.
    void rsInvalidateAliasCache();
    bool AliasCacheValid() const noexcept { return rsAliasCacheValid.load(); }
    void rsSetAliasCacheValid(bool aValue) noexcept { rsAliasCacheValid.store(aValue); }

  protected:
    ~TkrRemoteSession() override;

  private:
    struct ReplyCookie;
    static void RequestCallback(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                uint32_t aReplyDataLen, void* aReplyCookie);
    static void DirectCallback(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                               uint32_t aReplyDataLen, void* aReplyCookie);
    uint32_t rsRequestQueued(const void* aSource, int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                             const void* aData, uint32_t aDataLen, TkrReplyBytes* aReply);
    uint32_t rsOptionGet(TkrMsgID aMsgID, std::u16string_view aName, std::u16string& aValue);
    uint32_t rsOptionList(TkrMsgID aMsgID, os::StringList& aList);

    TkrRemoteServerEngine* rsEngine;
    int8_t rsRemoteThreadPriority = 0;
    int32_t rsServerVersion;
    std::atomic<bool> rsConnectionLost{false};
    TkrSessionID rsSessionID;
    TkrDataMessageQueue rsMsgQueue;
    std::atomic<bool> rsAliasCacheValid{false};
    std::vector<std::pair<std::u16string, std::u16string>> rsAliasCache;
    // A transaction context the server made for a database being opened: handed to the database's
    // construction, which asks the session for its context.
    TkrAbstractTransContext* rsPendingTransContext = nullptr;
};

// "<program path>;Size:<bytes>;Date:<yyyy-mm-dd hh:nn:ss>[;Computer:<host>][;User:<account>]": the text
// a session gives the server as its "_CurrentClientInfo" option. A step that fails ends the text there,
// except that the computer and user parts are each left out alone.
std::u16string krRemoteClientInfo();

}  // namespace kr
