#include "engine/client/remote_server_engine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "engine/client/remote_database.h"
#include "engine/client/remote_requests.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/identifiers.h"
#include "engine/server/name_rules.h"
#include "platform/text.h"

namespace kr {

// --- Engine ---

TkrRemoteServerEngine::TkrRemoteServerEngine(os::Component* aOwner) : TkrBaseServerEngine(aOwner) {}

TkrRemoteServerEngine::~TkrRemoteServerEngine() = default;

void TkrRemoteServerEngine::BeforeDestruction() {
    TkrBaseServerEngine::BeforeDestruction();
    if (rseTransport != nullptr) {
        krcRemoveDependingOn(rseTransport);
        std::lock_guard guard(rseTransportLock);
        rseTransport = nullptr;
    }
}

os::Guid TkrRemoteServerEngine::bseGetServerGuid() {
    std::lock_guard guard(rseTransportLock);
    return rseTransport == nullptr ? os::Guid{} : rseTransport->ServerGUID();
}

std::u16string TkrRemoteServerEngine::bseGetServerName() {
    std::lock_guard guard(rseTransportLock);
    return rseTransport == nullptr ? std::u16string() : rseTransport->ServerName();
}

void TkrRemoteServerEngine::rseSetTransport(TkrBaseTransport* aTransport) {
    if (aTransport == rseTransport) return;
    scCheckInactive();
    krcRemoveDependingOn(rseTransport);
    {
        std::lock_guard guard(rseTransportLock);
        rseTransport = aTransport;
    }
    krcAddDependingOn(aTransport);
}

void TkrRemoteServerEngine::scInitializing() {
    if (rseTransport == nullptr) krcError(u"Transport required");
    TkrBaseServerEngine::scInitializing();
}

bool TkrRemoteServerEngine::scIsStateParent(TkrComponent* aComponent) {
    return (aComponent != nullptr && aComponent == rseTransport) ||
           TkrBaseServerEngine::scIsStateParent(aComponent);
}

void TkrRemoteServerEngine::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBaseServerEngine::krcNotification(aSender, aOp, aParam);
    if (aSender == nullptr || aSender != rseTransport) return;
    if (aOp == krn_Destroy) {
        SetActive(false);
        krcRemoveDependingOn(rseTransport);
        std::lock_guard guard(rseTransportLock);
        rseTransport = nullptr;
    } else if (aOp == krn_ConnectionLost) {
        const auto id = static_cast<TkrSessionID>(reinterpret_cast<uintptr_t>(aParam));
        rseForEachSession([&](TkrRemoteSession* aSession) {
            if (id == 0 || aSession->SessionID() == id) aSession->SetConnectionLost();
        });
    }
}

template <class Body>
void TkrRemoteServerEngine::rseForEachSession(Body&& aBody) {
    std::lock_guard guard(rseSessionsLock);
    for (TkrRemoteSession* session : rseSessions) aBody(session);
}

void TkrRemoteServerEngine::rseAddSession(TkrRemoteSession* aSession) {
    std::lock_guard guard(rseSessionsLock);
    rseSessions.push_back(aSession);
}

void TkrRemoteServerEngine::rseRemoveSession(TkrRemoteSession* aSession) {
    std::lock_guard guard(rseSessionsLock);
    rseSessions.erase(std::remove(rseSessions.begin(), rseSessions.end(), aSession), rseSessions.end());
}

void TkrRemoteServerEngine::rseInvalidateAliasCache() {
    rseForEachSession([](TkrRemoteSession* aSession) { aSession->rsSetAliasCacheValid(false); });
}

void TkrRemoteServerEngine::rseSetCacheAliases(bool aValue) {
    if (aValue == rseCacheAliases.load()) return;
    if (rseCacheAliases.load()) rseInvalidateAliasCache();
    rseCacheAliases.store(aValue);
}

uint32_t TkrRemoteServerEngine::SessionOpenEx(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                              std::u16string_view aPassword,
                                              std::u16string_view aConnectedFrom, uint32_t aTimeout,
                                              int32_t aClientVersion) {
    scCheckStarted();
    aSession = nullptr;
    int32_t serverVersion = 0;
    TkrSessionID sessionID = 0;
    const uint32_t result = rseTransport->EstablishConnection(
        rseTransportID, std::u16string(aUserName), std::u16string(aPassword), static_cast<int32_t>(aTimeout),
        aClientVersion, serverVersion, sessionID);
    if (result != 0) return result;
    try {
        auto* session = krNewServerObject<TkrRemoteSession>(this, aTimeout, aUserName, aPassword,
                                                            aConnectedFrom, serverVersion, sessionID);
        aSession = session;
        // The server learns which program this session serves; its answer does not matter.
        session->OptionSet(u"_CurrentClientInfo", krRemoteClientInfo());
        return 0;
    } catch (...) {
        // The server session stays without a client otherwise.
        try {
            rseTransport->TerminateConnection(rseTransportID, sessionID, aTimeout);
        } catch (...) {
        }
        return bseConvertException(std::current_exception(), nullptr);
    }
}

std::u16string krRemoteClientInfo() {
    std::u16string text;
    try {
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
        text = os::Utf8ToUtf16(program.string());
        struct stat info {};
        if (::stat(program.c_str(), &info) != 0) return text;
        text += u";Size:";
        text += os::Utf8ToUtf16(std::to_string(static_cast<uint32_t>(info.st_size)));
        std::tm local{};
        const time_t stamp = info.st_mtime;
        if (::localtime_r(&stamp, &local) == nullptr) return text;
        char date[64];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        text += u";Date:";
        text += os::Utf8ToUtf16(date);
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) {
            text += u";Computer:";
            text += os::Utf8ToUtf16(host);
        }
        passwd entry{};
        passwd* found = nullptr;
        char buffer[1024];
        if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
            text += u";User:";
            text += os::Utf8ToUtf16(found->pw_name);
        }
    } catch (...) {
    }
    return text;
}

// --- Session ---

TkrRemoteSession::TkrRemoteSession(TkrRemoteServerEngine* aEngine, uint32_t aTimeout,
                                   std::u16string_view aUserName, std::u16string_view aPassword,
                                   std::u16string_view aConnectedFrom, int32_t aServerVersion,
                                   TkrSessionID aSessionID)
    : TkrAbstractSession(aEngine, aTimeout, aUserName, aPassword, aConnectedFrom),
      rsEngine(aEngine),
      rsRemoteThreadPriority(aEngine->RemoteThreadPriority()),
      rsServerVersion(aServerVersion),
      rsSessionID(aSessionID) {
    rsEngine->rseAddSession(this);
}

TkrRemoteSession::~TkrRemoteSession() {
    rsEngine->rseRemoveSession(this);
    try {
        if (TkrBaseTransport* transport = rsEngine->Transport())
            transport->TerminateConnection(rsEngine->TransportID(), rsSessionID, Timeout());
    } catch (...) {
    }
}

os::HRESULT TkrRemoteSession::QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
    if (aIID == IkrSessionRequests::IID) {
        *aObj = static_cast<IkrSessionRequests*>(this);
        return os::S_OK;
    }
    return TkrAbstractSession::QueryInterface(aIID, aObj);
}

struct TkrRemoteSession::ReplyCookie {
    TkrRemoteSession* Session;
    const void* Source;
    TkrMsgID MsgID;
    TkrReplyBytes* Reply;
    bool Answered = false;
    uint32_t Error = DBIERR_NA;
};

void TkrRemoteSession::RequestCallback(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                       uint32_t aReplyDataLen, void* aReplyCookie) {
    auto* cookie = static_cast<ReplyCookie*>(aReplyCookie);
    if (aMsgID == cookie->MsgID) {
        // The answer to the request in hand goes straight to the caller.
        cookie->Answered = true;
        cookie->Error = aErrorCode;
        if (cookie->Reply != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(aReplyData);
            if (aReplyData != nullptr && aReplyDataLen > 0)
                cookie->Reply->assign(bytes, bytes + aReplyDataLen);
            else
                cookie->Reply->clear();
        }
        return;
    }
    cookie->Session->rsMsgQueue.Push(cookie->Source, aMsgID, cookie->Session->rsSessionID, 0, aErrorCode,
                                     aReplyData, aReplyData != nullptr ? aReplyDataLen : 0);
}

uint32_t TkrRemoteSession::rsRequest(const void* aSource, int32_t aPriority, TkrMsgID aMsgID,
                                     uint32_t aTimeout, const void* aData, uint32_t aDataLen,
                                     TkrReplyBytes* aReply) {
    if (aReply != nullptr) aReply->clear();
    // The queue refuses a multipart reply whose parts leave its bounds (and drops it): its code answers.
    try {
        return rsRequestQueued(aSource, aPriority, aMsgID, aTimeout, aData, aDataLen, aReply);
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
}

uint32_t TkrRemoteSession::rsRequestQueued(const void* aSource, int32_t aPriority, TkrMsgID aMsgID,
                                           uint32_t aTimeout, const void* aData, uint32_t aDataLen,
                                           TkrReplyBytes* aReply) {
    TkrQueuedMessagePtr message;
    // Queued parts of an earlier reply: the first of this id and source answers; the rest are dropped.
    while (!rsMsgQueue.Empty()) {
        TkrQueuedMessagePtr head = rsMsgQueue.Pop();
        if (head == nullptr) continue;
        if (head->Msg.dmMsg == aMsgID && head->Msg.dmSource == aSource) {
            message = std::move(head);
            break;
        }
    }
    if (message == nullptr) {
        TkrBaseTransport* transport = rsEngine->Transport();
        if (transport == nullptr) return DBIERR_NA;
        ReplyCookie cookie{this, aSource, aMsgID, aReply};
        transport->Request(rsEngine->TransportID(), rsSessionID, aPriority, aMsgID, aTimeout, aData, aDataLen,
                           &RequestCallback, &cookie);
        if (cookie.Answered) return cookie.Error;
        message = rsMsgQueue.Pop();
        if (message == nullptr) return DBIERR_NA;
        if (message->Msg.dmMsg != aMsgID) return DBIERR_KR_UNKNOWNMSG;
    }
    if (aReply != nullptr && message->Msg.dmData != nullptr && message->Msg.dmDataLen > 0) {
        const auto* bytes = static_cast<const uint8_t*>(message->Msg.dmData);
        aReply->assign(bytes, bytes + message->Msg.dmDataLen);
    }
    return message->Msg.dmErrorCode;
}

void TkrRemoteSession::rsDropQueued() {
    while (!rsMsgQueue.Empty()) {
        try {
            rsMsgQueue.Pop();
        } catch (const EkrBaseException&) {
            // A malformed multipart reply is dropped by the queue itself.
        }
    }
}

void TkrRemoteSession::DirectCallback(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                      uint32_t aReplyDataLen, void* aReplyCookie) {
    auto* cookie = static_cast<ReplyCookie*>(aReplyCookie);
    cookie->Answered = true;
    if (aMsgID != cookie->MsgID) {
        cookie->Error = DBIERR_KR_UNKNOWNMSG;
        return;
    }
    cookie->Error = aErrorCode;
    if (cookie->Reply != nullptr && aReplyData != nullptr && aReplyDataLen > 0) {
        const auto* bytes = static_cast<const uint8_t*>(aReplyData);
        cookie->Reply->assign(bytes, bytes + aReplyDataLen);
    }
}

uint32_t TkrRemoteSession::rsRequestDirect(int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout,
                                           const void* aData, uint32_t aDataLen, TkrReplyBytes* aReply) {
    if (aReply != nullptr) aReply->clear();
    TkrBaseTransport* transport = rsEngine->Transport();
    if (transport == nullptr) return DBIERR_NA;
    ReplyCookie cookie{this, this, aMsgID, aReply};
    transport->Request(rsEngine->TransportID(), rsSessionID, aPriority, aMsgID, aTimeout, aData, aDataLen,
                       &DirectCallback, &cookie);
    return cookie.Answered ? cookie.Error : DBIERR_NA;
}

void TkrRemoteSession::rsPost(int32_t aPriority, TkrMsgID aMsgID, uint32_t aTimeout, const void* aData,
                              uint32_t aDataLen) {
    if (TkrBaseTransport* transport = rsEngine->Transport())
        transport->Post(rsEngine->TransportID(), rsSessionID, aPriority, aMsgID, aData, aDataLen, aTimeout);
}

namespace {

// Hands a reply to a caller of the session-requests interface: into its stream (krrtStream), or as a
// block of the engine heap (krrtBuffer) that the caller frees.
void HandOverReply(const TkrReplyBytes& aReply, void* aTarget, int32_t* aReplyLen, TkrReplyType aReplyType) {
    if (aReplyLen != nullptr) *aReplyLen = static_cast<int32_t>(aReply.size());
    if (aTarget == nullptr) return;
    if (aReplyType == krrtStream) {
        auto* stream = static_cast<os::Stream*>(aTarget);
        stream->SetPosition(0);
        stream->SetSize(0);
        if (!aReply.empty()) stream->WriteBuffer(aReply.data(), static_cast<int64_t>(aReply.size()));
        stream->SetPosition(0);
    } else {
        void* block = nullptr;
        if (!aReply.empty()) {
            block = krGetMem(static_cast<std::ptrdiff_t>(aReply.size()));
            std::memcpy(block, aReply.data(), aReply.size());
        }
        *static_cast<void**>(aTarget) = block;
    }
}

}  // namespace

uint32_t TkrRemoteSession::ProcessRequest(const void* aSource, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                          uint32_t aTimeout, const void* aRequestData,
                                          int32_t aRequestDataLen, void* aReply, int32_t* aReplyLen,
                                          TkrReplyType aReplyType) {
    if (aReplyLen != nullptr) *aReplyLen = 0;
    if (aRequestDataLen < 0) return DBIERR_INVALIDPARAM;
    TkrReplyBytes reply;
    const uint32_t result =
        rsRequest(aSource, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData,
                  static_cast<uint32_t>(aRequestDataLen), aReply != nullptr ? &reply : nullptr);
    HandOverReply(reply, aReply, aReplyLen, aReplyType);
    return result;
}

uint32_t TkrRemoteSession::ProcessRequestDirect(int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                                uint32_t aTimeout, const void* aRequestData,
                                                int32_t aRequestDataLen, void* aReply, int32_t* aReplyLen,
                                                TkrReplyType aReplyType) {
    if (aReplyLen != nullptr) *aReplyLen = 0;
    if (aRequestDataLen < 0) return DBIERR_INVALIDPARAM;
    TkrReplyBytes reply;
    const uint32_t result =
        rsRequestDirect(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData,
                        static_cast<uint32_t>(aRequestDataLen), aReply != nullptr ? &reply : nullptr);
    HandOverReply(reply, aReply, aReplyLen, aReplyType);
    return result;
}

void TkrRemoteSession::ProcessPost(const void*, int32_t aRemoteThreadPriority, TkrMsgID aMsgID,
                                   uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen) {
    if (aRequestDataLen < 0) return;
    rsPost(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, static_cast<uint32_t>(aRequestDataLen));
}

void TkrRemoteSession::asFailed(bool aPermanent, bool aWait) {
    if (!Destroying()) {
        try {
            rsRequestDirect(rsRemoteThreadPriority, aPermanent ? 0x1F2 : 0x1F1, Timeout(), nullptr, 0,
                            nullptr);
        } catch (...) {
        }
    }
    TkrAbstractSession::asFailed(aPermanent, aWait);
}

void TkrRemoteSession::atoSetTimeout(uint32_t aValue) {
    if (aValue == Timeout()) return;
    TkrAbstractSession::atoSetTimeout(aValue);
    const TkrByteRecord request = TkrByteRecord().U32(aValue);
    rsRequest(this, rsRemoteThreadPriority, 0x1F0, aValue, request.Data(), request.Size(), nullptr);
}

os::HRESULT TkrRemoteSession::CreateInstanceFor(std::u16string_view, const os::Guid&, IInterface*,
                                                const os::Guid&, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    return os::E_NOTIMPL;
}

// --- Options ---

namespace {

// A typed request of the session (no object id first).
template <class Write, class Read>
uint32_t SessionTyped(TkrRemoteSession* aSession, TkrMsgID aMsgID, Write&& aWrite, Read&& aRead) {
    TkrRemoteLink link(aSession, aSession->SessionID());
    return link.Typed(aSession, aSession->Timeout(), aMsgID, aWrite, aRead, false);
}

}  // namespace

void krReadStringListReply(TkrReader& aReader, os::StringList& aList) {
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) aList.Add(aReader.ReadString());
    aReader.ReadListEnd();
}

uint32_t TkrRemoteLink::OptionClear(const void* aSource, uint32_t aTimeout, TkrMsgID aHigh,
                                    std::u16string_view aName) const {
    return Typed(
        aSource, aTimeout, aHigh | 0xF3, [&](TkrWriter& w) { w.WriteString(aName); }, nullptr);
}

uint32_t TkrRemoteLink::OptionSet(const void* aSource, uint32_t aTimeout, TkrMsgID aHigh,
                                  std::u16string_view aName, std::u16string_view aValue) const {
    return Typed(
        aSource, aTimeout, aHigh | 0xF4,
        [&](TkrWriter& w) {
            w.WriteString(aName);
            w.WriteString(aValue);
        },
        nullptr);
}

uint32_t TkrRemoteLink::OptionGet(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID,
                                  std::u16string_view aName, std::u16string& aValue) const {
    aValue.clear();
    std::u16string value;
    const uint32_t result = Typed(
        aSource, aTimeout, aMsgID, [&](TkrWriter& w) { w.WriteString(aName); },
        [&](TkrReader& r) { value = r.ReadString(); });
    if (result == 0) aValue = std::move(value);
    return result;
}

uint32_t TkrRemoteLink::OptionList(const void* aSource, uint32_t aTimeout, TkrMsgID aMsgID,
                                   os::StringList& aList) const {
    aList.Clear();
    os::StringList list;
    const uint32_t result = Typed(
        aSource, aTimeout, aMsgID, [](TkrWriter&) {}, [&](TkrReader& r) { krReadStringListReply(r, list); });
    if (result == 0)
        for (int i = 0; i < list.Count(); ++i) aList.Add(list[i]);
    return result;
}

uint32_t TkrRemoteSession::OptionClear(std::u16string_view aName) {
    return SessionTyped(
        this, 0x1F3, [&](TkrWriter& w) { w.WriteString(aName); }, nullptr);
}

uint32_t TkrRemoteSession::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
    return SessionTyped(
        this, 0x1F4,
        [&](TkrWriter& w) {
            w.WriteString(aName);
            w.WriteString(aValue);
        },
        nullptr);
}

uint32_t TkrRemoteSession::rsOptionGet(TkrMsgID aMsgID, std::u16string_view aName, std::u16string& aValue) {
    aValue.clear();
    std::u16string value;
    const uint32_t result = SessionTyped(
        this, aMsgID, [&](TkrWriter& w) { w.WriteString(aName); },
        [&](TkrReader& r) { value = r.ReadString(); });
    if (result == 0) aValue = std::move(value);
    return result;
}

uint32_t TkrRemoteSession::OptionGet(std::u16string_view aName, std::u16string& aValue) {
    return rsOptionGet(0x1F5, aName, aValue);
}

uint32_t TkrRemoteSession::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    return rsOptionGet(0x1F6, aName, aValue);
}

uint32_t TkrRemoteSession::rsOptionList(TkrMsgID aMsgID, os::StringList& aList) {
    aList.Clear();
    os::StringList list;
    const uint32_t result = SessionTyped(
        this, aMsgID, [](TkrWriter&) {}, [&](TkrReader& r) { krReadStringListReply(r, list); });
    if (result == 0)
        for (int i = 0; i < list.Count(); ++i) aList.Add(list[i]);
    return result;
}

uint32_t TkrRemoteSession::OptionList(os::StringList& aList) { return rsOptionList(0x1F7, aList); }

uint32_t TkrRemoteSession::OptionListEffective(os::StringList& aList) { return rsOptionList(0x1F8, aList); }

// --- Aliases and passwords ---

void TkrRemoteSession::rsInvalidateAliasCache() {
    rsAliasCacheValid.store(false);
    if (rsEngine->CacheAliases()) rsEngine->rseInvalidateAliasCache();
}

uint32_t TkrRemoteSession::AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) {
    if (const uint32_t check = krCheckValidAliasName(aAlias, false)) return check;
    const TkrNotifyArg args[] = {aAlias, aPath, aEnforce};
    if (const uint32_t veto = NotifyExtenders(eaAliasAdd, true, args)) return veto;
    const uint32_t result = SessionTyped(
        this, 0x106,
        [&](TkrWriter& w) {
            w.WriteString(aAlias);
            w.WriteString(aPath);
            w.WriteBoolean(aEnforce);
        },
        nullptr);
    rsInvalidateAliasCache();
    if (result == 0) NotifyExtenders(eaAliasAdd, false, args);
    return result;
}

uint32_t TkrRemoteSession::AliasDelete(std::u16string_view aAlias) {
    if (const uint32_t check = krCheckValidAliasName(aAlias, true)) return check;
    const TkrNotifyArg args[] = {aAlias};
    if (const uint32_t veto = NotifyExtenders(eaAliasDelete, true, args)) return veto;
    const uint32_t result = SessionTyped(
        this, 0x107, [&](TkrWriter& w) { w.WriteString(aAlias); }, nullptr);
    rsInvalidateAliasCache();
    if (result == 0) NotifyExtenders(eaAliasDelete, false, args);
    return result;
}

uint32_t TkrRemoteSession::AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                                       std::u16string_view aNewPath, bool aEnforce) {
    if (const uint32_t check = krCheckValidAliasName(aAlias, true)) return check;
    const TkrNotifyArg args[] = {aAlias, aNewName, aNewPath, aEnforce};
    if (const uint32_t veto = NotifyExtenders(eaAliasModify, true, args)) return veto;
    const uint32_t result = SessionTyped(
        this, 0x108,
        [&](TkrWriter& w) {
            w.WriteString(aAlias);
            w.WriteString(aNewName);
            w.WriteString(aNewPath);
            w.WriteBoolean(aEnforce);
        },
        nullptr);
    rsInvalidateAliasCache();
    if (result == 0) NotifyExtenders(eaAliasModify, false, args);
    return result;
}

uint32_t TkrRemoteSession::AliasGetList(TkrList& aList) {
    const TkrNotifyArg args[] = {static_cast<void*>(&aList)};
    if (const uint32_t veto = NotifyExtenders(eaAliasGetList, true, args)) return veto;
    const bool caching = rsEngine->CacheAliases();
    auto add = [&](const std::u16string& aName, const std::u16string& aPath) {
        auto descriptor = std::make_unique<TkrAliasDescriptor>();
        descriptor->adAlias = aName;
        descriptor->adPath = aPath;
        aList.Add(descriptor.release());
    };
    if (caching && rsAliasCacheValid.load()) {
        for (const auto& [name, path] : rsAliasCache) add(name, path);
        NotifyExtenders(eaAliasGetList, false, args);
        return 0;
    }
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    const uint32_t result = SessionTyped(
        this, 0x104, [](TkrWriter&) {},
        [&](TkrReader& r) {
            r.ReadListBegin();
            while (!r.EndOfList()) {
                std::u16string name = r.ReadString();
                std::u16string path = r.ReadString();
                pairs.emplace_back(std::move(name), std::move(path));
            }
            r.ReadListEnd();
        });
    if (caching) rsAliasCache.clear();
    if (result != 0) return result;
    for (const auto& [name, path] : pairs) {
        if (krCheckValidIdent(name, DBIERR_INVALIDALIASNAME, false, false) != 0) continue;
        add(name, path);
        if (caching) rsAliasCache.emplace_back(name, path);
    }
    if (caching) rsAliasCacheValid.store(true);
    NotifyExtenders(eaAliasGetList, false, args);
    return 0;
}

uint32_t TkrRemoteSession::AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) {
    aPath.clear();
    if (const uint32_t check = krCheckValidAliasName(aAlias, true)) return check;
    const TkrNotifyArg args[] = {aAlias, static_cast<void*>(&aPath)};
    if (const uint32_t veto = NotifyExtenders(eaAliasGetPath, true, args)) return veto;
    if (rsEngine->CacheAliases() && rsAliasCacheValid.load()) {
        for (const auto& [name, path] : rsAliasCache)
            if (os::CaseFoldEquals(name, aAlias)) {
                aPath = path;
                NotifyExtenders(eaAliasGetPath, false, args);
                return 0;
            }
        return DBIERR_UNKNOWNDB;
    }
    std::u16string path;
    const uint32_t result = SessionTyped(
        this, 0x109, [&](TkrWriter& w) { w.WriteString(aAlias); },
        [&](TkrReader& r) { path = r.ReadString(); });
    if (result != 0) return result;
    aPath = std::move(path);
    NotifyExtenders(eaAliasGetPath, false, args);
    return 0;
}

uint32_t TkrRemoteSession::PasswordAdd(std::u16string_view aPassword) {
    return SessionTyped(
        this, 0x141, [&](TkrWriter& w) { w.WriteWideString(aPassword); }, nullptr);
}

uint32_t TkrRemoteSession::PasswordRemove(std::u16string_view aPassword) {
    return SessionTyped(
        this, 0x142, [&](TkrWriter& w) { w.WriteWideString(aPassword); }, nullptr);
}

uint32_t TkrRemoteSession::PasswordRemoveAll() {
    return rsRequest(this, rsRemoteThreadPriority, 0x143, Timeout(), nullptr, 0, nullptr);
}

uint32_t TkrRemoteSession::CloseInactiveFolders() {
    return rsRequest(this, rsRemoteThreadPriority, 0x111, Timeout(), nullptr, 0, nullptr);
}

uint32_t TkrRemoteSession::CloseInactiveTables() {
    return rsRequest(this, rsRemoteThreadPriority, 0x112, Timeout(), nullptr, 0, nullptr);
}

uint32_t TkrRemoteSession::GetRegisteredClassList(TkrClassListType aClassListType, os::StringList& aList) {
    aList.Clear();
    const TkrByteRecord request = TkrByteRecord().U8(static_cast<uint8_t>(aClassListType));
    TkrReplyBytes reply;
    uint32_t result =
        rsRequest(this, rsRemoteThreadPriority, 0x131, Timeout(), request.Data(), request.Size(), &reply);
    if (result != 0) return result;
    os::StringList list;
    result = krReadTypedReply(reply, [&](TkrReader& r) { krReadStringListReply(r, list); });
    if (result == 0)
        for (int i = 0; i < list.Count(); ++i) aList.Add(list[i]);
    return result;
}

// --- Databases and transaction contexts ---

uint32_t TkrRemoteSession::DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                        std::u16string_view aAlias, TkrAbstractTransContext* aTransContext,
                                        TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout) {
    aDatabase = nullptr;
    if (aAliasType == u"Name")
        if (const uint32_t check = krCheckValidAliasName(aAlias, true)) return check;
    uint32_t contextID = 0;
    if (aTransContext != nullptr) {
        auto* remote = dynamic_cast<TkrRemoteTransContext*>(aTransContext);
        if (remote == nullptr || remote->Session() != this) return DBIERR_NOTSAMESESSION;
        contextID = remote->RemoteID();
    }
    bool own = false;
    uint32_t ownID = 0, databaseID = 0;
    const uint32_t result = SessionTyped(
        this, 0x122,
        [&](TkrWriter& w) {
            w.WriteString(aAliasType);
            w.WriteString(aAlias);
            w.WriteInteger(static_cast<int32_t>(contextID));
            w.WriteInteger(static_cast<int32_t>(aOpenMode));
            w.WriteInteger(static_cast<int32_t>(aShareMode));
            w.WriteInteger(static_cast<int32_t>(aTimeout));
        },
        [&](TkrReader& r) {
            own = r.ReadBoolean();
            if (own) ownID = static_cast<uint32_t>(r.ReadInteger());
            databaseID = static_cast<uint32_t>(r.ReadInteger());
        });
    if (result != 0) return result;
    if (own != (aTransContext == nullptr)) {
        // The server's context must be the database's own exactly when the caller gave none: the
        // database it opened is closed again rather than used over the wrong context.
        TkrRemoteLink(this, databaseID).Close(this, Timeout(), 0x2FF);
        return DBIERR_KR_INCOMPATSTREAM;
    }
    try {
        if (own) {
            // The database's construction asks the session for its own context: it receives this one,
            // which it frees with itself (without a Close of its own: the server's ends with the database).
            rsPendingTransContext = krNewServerObject<TkrRemoteTransContext>(this, aTimeout, ownID, false);
        }
        aDatabase = krNewServerObject<TkrRemoteDatabase>(this, aTransContext, aTimeout, databaseID);
    } catch (...) {
        if (rsPendingTransContext != nullptr) rsPendingTransContext->Free();
        rsPendingTransContext = nullptr;
        TkrRemoteLink(this, databaseID).Close(this, Timeout(), 0x2FF);
        return asoConvertException(std::current_exception());
    }
    rsPendingTransContext = nullptr;
    return 0;
}

uint32_t TkrRemoteSession::TransContextCreate(TkrAbstractTransContext*& aTransContext, uint32_t aTimeout) {
    if (rsPendingTransContext != nullptr) {
        aTransContext = rsPendingTransContext;
        rsPendingTransContext = nullptr;
        return 0;
    }
    aTransContext = nullptr;
    uint32_t id = 0;
    const uint32_t result =
        TkrRemoteLink(this, rsSessionID).ExactU32(this, Timeout(), 0x151, TkrByteRecord().U32(aTimeout), id);
    if (result != 0) return result;
    try {
        aTransContext = krNewServerObject<TkrRemoteTransContext>(this, aTimeout, id, true);
    } catch (...) {
        TkrRemoteLink(this, id).Close(this, Timeout(), 0x9FF);
        return asoConvertException(std::current_exception());
    }
    return 0;
}

}  // namespace kr
