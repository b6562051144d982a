// The pooled transport: message paths, client operations, threads, settings, start and stop.
#include "engine/transport/pooled_transport.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/interlocked.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/threads.h"
#include "engine/transport/compressors.h"
#include "engine/transport/portal_guards.h"
#include "engine/transport/session_callbacks.h"
#include "engine/transport/wire_bytes.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/system_info.h"

namespace kr {

TkrBaseConnection* krHoldConnection(uint32_t aID) noexcept;

namespace {

// What the thread that processes a frame needs to answer it.
struct TkrReplyInfos {
    TkrBasePooledTransport* Transport = nullptr;
    // Not const: btInternalReply changes the message type in it to record that the request has
    // been answered.
    TkrBaseHeader* Header = nullptr;
    TkrBaseConnection* Connection = nullptr;
    // Null when a sending transport gets a frame with transport id 0, where the header names the
    // engine session directly.
    TkrBaseRemoteSession* Session = nullptr;
};
// Points to a record on the stack of btPayloadReceived while that thread processes a frame, and is
// null otherwise. This is how a reply finds its connection without the handler passing it along; a
// reply made from another thread finds nothing.
thread_local TkrReplyInfos* tReplyInfos = nullptr;

struct NetIdle {
    TkrNetIdleEvent Handler;
    uint32_t Interval = 0;
    uint32_t WakeMask = 0;
};
// One setting per thread, shared by all transports that the thread uses.
thread_local NetIdle tNetIdle;

template <class T>
void EraseOne(std::vector<T*>& aList, T* aItem) {
    // Removes the first match only and does nothing if the item is not in the list, so removing
    // twice is harmless.
    auto it = std::find(aList.begin(), aList.end(), aItem);
    if (it != aList.end()) aList.erase(it);
}

// Failed logins from one address: from the third on, logins wait 500 ms doubled per failure, at most 30 s.
constexpr uint32_t kFreeLoginFailures = 2;
constexpr uint64_t kLoginDelayBase = 500;
constexpr uint64_t kLoginDelayMax = 30000;
// Limits the memory that failed logins from many different addresses can take.
constexpr size_t kLoginFailuresKept = 4096;

}  // namespace

// ---- Construction ----

TkrBasePooledTransport::TkrBasePooledTransport(os::Component* aOwner)
    : TkrBaseDirectTransport(aOwner),
      btBlowFish(std::make_unique<TkrBlowFishRC4>(krDefaultConnectionKey())),
      btMaxServerThreads(std::max<uint32_t>(4 * os::NumberOfProcessors(), 4)),
      btConnectionKey(krDefaultConnectionKey()) {}

// Overwrites the key before its memory is released.
TkrBasePooledTransport::~TkrBasePooledTransport() { krSecureWipe(btConnectionKey); }

void TkrBasePooledTransport::BeforeDestruction() { TkrBaseDirectTransport::BeforeDestruction(); }

// In milliseconds, the unit of the login delays and of the ages that DisconnectUnbound compares.
uint64_t TkrBasePooledTransport::DefaultNow() { return os::TickCount64(); }

// ---- Properties ----

#define KR_GUARDED_SETTER(Name, Type, Field, Check)       \
    void TkrBasePooledTransport::Set##Name(Type aValue) { \
        if (aValue == Field) return;                      \
        Check();                                          \
        Field = aValue;                                   \
    }
// In each of these setters an unchanged value returns before the state check, so applying the same
// settings again to a running transport is accepted. A real change raises unless the transport is
// in the state named by the check. The atomic variants further down follow the same order, with
// fields that other threads can read without a lock.
KR_GUARDED_SETTER(Port, uint16_t, btPort, scCheckInactive)
KR_GUARDED_SETTER(ServerThreadPriority, int32_t, btServerThreadPriority, scCheckInactive)
KR_GUARDED_SETTER(ConcurrentIOCPThreads, uint8_t, btConcurrentIOCPThreads, scCheckInactiveOrStopped)
KR_GUARDED_SETTER(HeartbeatThreadPriority, int32_t, btHeartbeatThreadPriority, scCheckInactive)
KR_GUARDED_SETTER(WatchdogThreadPriority, int32_t, btWatchdogThreadPriority, scCheckInactive)
KR_GUARDED_SETTER(CallbackThreadPriority, int32_t, btCallbackThreadPriority, scCheckInactive)
KR_GUARDED_SETTER(CallbackThreadCount, uint8_t, btCallbackThreadCount, scCheckInactiveOrStopped)
KR_GUARDED_SETTER(MaxServerThreads, uint32_t, btMaxServerThreads, scCheckInactive)
#undef KR_GUARDED_SETTER

#define KR_GUARDED_ATOMIC_SETTER(Name, Type, Field)       \
    void TkrBasePooledTransport::Set##Name(Type aValue) { \
        if (aValue == Field.load()) return;               \
        scCheckInactive();                                \
        Field.store(aValue);                              \
    }
KR_GUARDED_ATOMIC_SETTER(HeartbeatInterval, uint32_t, btHeartbeatInterval)
KR_GUARDED_ATOMIC_SETTER(WatchdogInterval, uint32_t, btWatchdogInterval)
KR_GUARDED_ATOMIC_SETTER(LostConnectionTimeout, uint32_t, btLostConnectionTimeout)
KR_GUARDED_ATOMIC_SETTER(MaxMessageSize, uint64_t, btMaxMessageSize)
#undef KR_GUARDED_ATOMIC_SETTER

void TkrBasePooledTransport::SetConnectionKey(std::string_view aKey) {
    // The order matters: the state and length checks come before anything is touched, so a key of
    // 63 bytes raises and leaves the old key and cipher in use.
    if (aKey == btConnectionKey) return;
    scCheckInactive();
    if (aKey.size() != 64) krcError(DBIERR_INVALIDPARAM, u"The connection key must be 64 bytes long");
    krSecureWipe(btConnectionKey);
    btConnectionKey.assign(aKey);
    // Logins seal and open their records with the same cipher under this lock, so no record is
    // worked on with half-changed keys.
    std::lock_guard guard(btBlowFishPadlock);
    btBlowFish->SetKeys(btConnectionKey);
}

void TkrBasePooledTransport::SetNetIdle(TkrNetIdleEvent aHandler, uint32_t aInterval, uint32_t aWakeMask) {
    tNetIdle = NetIdle{std::move(aHandler), aInterval, aWakeMask};
}

bool TkrBasePooledTransport::GetNetIdle(TkrNetIdleEvent& aHandler, uint32_t& aInterval, uint32_t& aWakeMask) {
    // Without a handler on this thread the three output arguments keep their values, so the caller
    // must look at the result first.
    if (!tNetIdle.Handler) return false;
    aHandler = tNetIdle.Handler;
    aInterval = tNetIdle.Interval;
    aWakeMask = tNetIdle.WakeMask;
    return true;
}

// ---- Lists ----

void TkrBasePooledTransport::btAddServerConnection(TkrBaseServerConnection* aConnection) {
    std::lock_guard guard(btServerConnectionsLock);
    btServerConnections.push_back(aConnection);
}
void TkrBasePooledTransport::btRemoveServerConnection(TkrBaseServerConnection* aConnection) {
    std::lock_guard guard(btServerConnectionsLock);
    EraseOne(btServerConnections, aConnection);
}
void TkrBasePooledTransport::btAddClientConnection(TkrBaseClientConnection* aConnection) {
    std::lock_guard guard(btClientConnectionsLock);
    btClientConnections.push_back(aConnection);
}
void TkrBasePooledTransport::btRemoveClientConnection(TkrBaseClientConnection* aConnection) {
    std::lock_guard guard(btClientConnectionsLock);
    EraseOne(btClientConnections, aConnection);
}
void TkrBasePooledTransport::btAddRemoteTransport(TkrBaseRemoteTransport* aRecord) {
    TkrPortalWriteGuard guard(btRemoteTransportsPortal);
    btRemoteTransports.push_back(aRecord);
}
void TkrBasePooledTransport::btRemoveRemoteTransport(TkrBaseRemoteTransport* aRecord) {
    TkrPortalWriteGuard guard(btRemoteTransportsPortal);
    EraseOne(btRemoteTransports, aRecord);
}
void TkrBasePooledTransport::btAddRemoteSession(TkrBaseRemoteSession* aSession) {
    TkrPortalWriteGuard guard(btRemoteSessionsPortal);
    // The container accepts several entries with the same engine session id, so adding a second
    // session object for one engine session does not replace the first.
    btRemoteSessions.emplace(aSession->EngineSessionID(), aSession);
}
void TkrBasePooledTransport::btRemoveRemoteSession(TkrBaseRemoteSession* aSession) {
    TkrPortalWriteGuard guard(btRemoteSessionsPortal);
    // Entries with the same engine id can belong to different session objects, so the pointer
    // decides which one goes. Erasing by key would drop the others as well.
    auto [from, to] = btRemoteSessions.equal_range(aSession->EngineSessionID());
    for (auto it = from; it != to; ++it)
        if (it->second == aSession) {
            btRemoteSessions.erase(it);
            // The erased iterator must not be advanced, and an object is looked for once, so the
            // loop ends here.
            break;
        }
}
void TkrBasePooledTransport::btPushIdleConnection(TkrBaseClientConnection* aConnection) {
    btAvailableConnections.Push(aConnection);
}

size_t TkrBasePooledTransport::ServerConnectionCount() const {
    std::lock_guard guard(btServerConnectionsLock);
    return btServerConnections.size();
}
size_t TkrBasePooledTransport::ClientConnectionCount() const {
    std::lock_guard guard(btClientConnectionsLock);
    return btClientConnections.size();
}
bool TkrBasePooledTransport::btForceDisconnectWhere(
    const std::function<bool(TkrBaseServerConnection&)>& aWhich) {
    std::vector<TkrBaseServerConnection*> held;
    size_t open = 0;
    {
        std::lock_guard guard(btServerConnectionsLock);
        // Taken before the filter: the result tells whether any connection was open at that
        // moment, not whether one matched.
        open = btServerConnections.size();
        // Held, so that none is freed while it is disconnected outside the lock.
        for (TkrBaseServerConnection* connection : btServerConnections)
            if (aWhich(*connection) && connection->Hold()) held.push_back(connection);
    }
    // Runs outside the lock, which btRemoveServerConnection needs to take a connection off the
    // list. The newest connection goes first.
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->ForceDisconnect();
    // Releases every hold taken above, and only now, after all disconnects are done. From here on
    // the pointers must not be used.
    for (TkrBaseServerConnection* connection : held) connection->Release();
    return open > 0;
}

void TkrBasePooledTransport::DisconnectUnbound(uint64_t aAge) {
    const uint64_t now = Now();
    btForceDisconnectWhere([&](TkrBaseServerConnection& aConnection) {
        // Spares connections that have connected or attached and those that serve as callbacks.
        // What remains are clients that opened a connection and sent no valid first frame for aAge
        // milliseconds.
        return aConnection.BoundTransportID() == 0 && !aConnection.IsCallback() &&
               now - aConnection.CreatedAt() >= aAge;
    });
}
size_t TkrBasePooledTransport::RemoteTransportCount() const {
    TkrPortalReadGuard guard(btRemoteTransportsPortal);
    return btRemoteTransports.size();
}
size_t TkrBasePooledTransport::RemoteSessionCount() const {
    TkrPortalReadGuard guard(btRemoteSessionsPortal);
    return btRemoteSessions.size();
}
size_t TkrBasePooledTransport::ServerThreadCount() const {
    std::lock_guard guard(btServerThreadsLock);
    return btServerThreads.size();
}

// ---- Writing and compression ----

void TkrBasePooledTransport::Write(TkrBaseConnection* aConnection, TkrTransportID aTransportID,
                                   TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID,
                                   uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                                   uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) {
    TkrBaseDirectTransport::Write(aConnection, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                                  aErrorCode, aCompressType, aUncompressedSize, aBuffer, aBufferSize);
    aConnection->DoWrite(aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                         aCompressType, aUncompressedSize, aBuffer, aBufferSize);
}

const void* TkrBasePooledTransport::btCompress(uint8_t aCompressType, const void* aData, uint32_t aLength,
                                               std::vector<uint8_t>& aWork, uint32_t& aSendLength,
                                               uint32_t& aUncompressedSize) {
    // Set up for the uncompressed case first, so each early return below is already complete. An
    // uncompressed size of 0 is what tells the receiver that the payload is plain, whatever
    // compress type the header carries.
    aSendLength = aLength;
    aUncompressedSize = 0;
    const TkrCompressorClass* compressor = krGetCompressor(aCompressType);
    // An unknown type, a payload no longer than the limit or a null pointer is sent as it is.
    if (compressor == nullptr || aLength <= CompressLimit() || aData == nullptr) return aData;
    // The result may point into this buffer, so the caller has to keep aWork alive and unchanged
    // until the frame is written.
    aWork.resize(static_cast<size_t>(krCompressBufferSize(aLength)));
    const uint64_t started = Now();
    const uint32_t packed = compressor->Compress(aData, aWork.data(), aLength);
    btIncStats(0, 0, 0, 0, 0, 0, static_cast<uint32_t>(Now() - started), 0);
    // Packing that gains nothing is thrown away. For a payload of 1000 bytes above the limit, a
    // packed size of 1000 sends the original, while 300 gives a send length of 300 and an
    // uncompressed size of 1000.
    if (packed >= aLength) return aData;
    aSendLength = packed;
    aUncompressedSize = aLength;
    return aWork.data();
}

void TkrBasePooledTransport::btExpand(const TkrBaseHeader& aHeader, const uint8_t* aData, uint64_t aLength,
                                      std::vector<uint8_t>& aExpanded) {
    const uint64_t started = Now();
    // The uncompressed size comes from the peer's header, so the maximum message size is passed
    // along as the bound for it.
    krExpandPayload(aHeader.bhCompressType, aData, aLength, aHeader.bhUncompressedSize, MaxMessageSize(),
                    aExpanded);
    // The time goes into the last statistics argument; btCompress reports its own in the one
    // before.
    btIncStats(0, 0, 0, 0, 0, 0, 0, static_cast<uint32_t>(Now() - started));
}

void TkrBasePooledTransport::btHandleCompressedReply(const TkrBaseHeader& aHeader, const uint8_t* aData,
                                                     uint64_t aLength, TkrReplyCallback aReplyCallback,
                                                     void* aReplyCookie) {
    // Both fields are needed, since a sender that gave up on compression leaves the type in place
    // and sets the size to 0.
    if (aHeader.bhUncompressedSize != 0 && aHeader.bhCompressType != 0) {
        std::vector<uint8_t> expanded;
        btExpand(aHeader, aData, aLength, expanded);
        // The expanded bytes live in a local buffer, so the callback has to copy what it wants to
        // keep. The last argument is the size on the wire; the plain path below passes 0 there.
        btDoCallBack(aReplyCallback, aHeader.bhMsgID, aHeader.bhErrorCode, expanded.data(),
                     aHeader.bhUncompressedSize, aReplyCookie, static_cast<int64_t>(aLength));
        return;
    }
    btDoCallBack(aReplyCallback, aHeader.bhMsgID, aHeader.bhErrorCode, aLength > 0 ? aData : nullptr,
                 static_cast<uint32_t>(aLength), aReplyCookie, 0);
}

// ---- Dispatch ----

void TkrBasePooledTransport::btAnswer(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader,
                                      uint8_t aType, uint32_t aError, TkrTransportID aTransportID,
                                      TkrSessionID aSessionID, const void* aData, uint32_t aLength) {
    // Answers repeat the message id and thread priority of the frame they answer and are sent
    // uncompressed. EstablishConnection relies on the id to recognise its login answer.
    Write(aConnection, aTransportID, aSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID, aType, aError, 0,
          0, aData, aLength);
}

void TkrBasePooledTransport::btMessageReceived(TkrBaseConnection* aConnection, TkrBaseHeader& aHeader,
                                               const uint8_t* aPayload, uint64_t aLength) {
    // Null for a client connection, which also receives frames when the server calls back. The
    // checks and message types that belong to the accepting side are skipped then.
    auto* server = dynamic_cast<TkrBaseServerConnection*>(aConnection);
    auto answerError = [&](uint32_t aError) {
        btAnswer(aConnection, aHeader, krMsgError, aError, aHeader.bhTransportID, aHeader.bhSessionID);
    };
    if (Mode() == krtmListen && !btServerStarted.load()) {
        answerError(DBIERR_SERVERCOMMLOST);
        return;
    }
    // Counts the frames in progress on this transport. The guard lowers the count on every way
    // out, including the exceptions raised below.
    btProcessing.fetch_add(1);
    struct Leave {
        std::atomic<int32_t>& Count;
        ~Leave() { Count.fetch_sub(1); }
    } leave{btProcessing};
    // Checked before the flags and payload are read, as their layout is known only for versions
    // below 3.
    if (aHeader.bhVersion >= 3) {
        answerError(DBIERR_SERVERVERSION);
        return;
    }
    // Before a connect or attach a connection takes nothing else.
    if (server != nullptr && server->BoundTransportID() == 0 && aHeader.bhMsgType != krMsgConnect &&
        aHeader.bhMsgType != krMsgAttach)
        throw EkrBaseException(DBIERR_SERVERCOMMLOST, u"Frame of type %d before connect or attach",
                               {static_cast<int32_t>(aHeader.bhMsgType)});
    if (aHeader.bhVersion >= 1 && (aHeader.bhFlags & mhfErrorMessage) != 0) {
        // The error text is read from the payload as received, before any expansion. A block whose
        // stated length does not fit the payload gets an answer and the frame goes no further.
        if (!krReadErrorTextBlock(aHeader.bhErrorCode, aPayload, aLength,
                                  (aHeader.bhFlags & mhfErrorMessageIsUnicode) != 0)) {
            answerError(DBIERR_SERVERCOMMLOST);
            return;
        }
    } else {
        // A frame without error text clears the last converted exception, so that text from an
        // earlier frame is not taken to belong to this one.
        EkrBaseException::SetLastConvertedException(0, {});
    }
    // Declared outside the condition because aPayload points into it until the message has been
    // handled.
    std::vector<uint8_t> expanded;
    if (aHeader.bhUncompressedSize != 0 && aHeader.bhCompressType != 0) {
        btExpand(aHeader, aPayload, aLength, expanded);
        aPayload = expanded.data();
        aLength = expanded.size();
    }
    // These types are understood on both sides, since a server may send requests and logins to its
    // client over a callback connection. Connect, attach and set-as-callback follow only for an
    // accepting connection.
    switch (aHeader.bhMsgType) {
        case krMsgRequest:
        case krMsgPost:
            btPayloadReceived(aConnection, aHeader, aPayload, aLength);
            return;
        case krMsgLogin:
            btEstablishConnection(aConnection, aHeader, aPayload, aLength);
            return;
        case krMsgCloseSession:
            btTerminateConnection(aConnection, aHeader);
            return;
        case krMsgHeartbeat:
            btHeartbeatReceived(aConnection, aHeader);
            return;
        default:
            break;
    }
    if (server != nullptr) {
        switch (aHeader.bhMsgType) {
            case krMsgConnect:
                btRequestTransport(server, aHeader, aPayload, aLength);
                return;
            case krMsgAttach:
                btAttachTransport(server, aHeader, aPayload, aLength);
                return;
            case krMsgSetAsCallback:
                btSetAsCallback(server, aHeader);
                return;
            default:
                break;
        }
    }
    answerError(DBIERR_NOTSUPPORTED);
}

uint32_t TkrBasePooledTransport::btBoundRecord(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader,
                                               TkrBaseRemoteTransport*& aRecord) {
    aRecord = nullptr;
    auto* server = dynamic_cast<TkrBaseServerConnection*>(aConnection);
    // Knowing another client's transport id is not enough: the id in the frame must be the one
    // this connection was bound to by connect or attach. On success the record comes back locked,
    // and the caller must unlock it.
    if (server == nullptr || aHeader.bhTransportID != server->BoundTransportID()) return DBIERR_INVALIDHNDL;
    return TkrBaseRemoteTransport::LookupByID(aHeader.bhTransportID, aRecord);
}

void TkrBasePooledTransport::btPayloadReceived(TkrBaseConnection* aConnection, TkrBaseHeader& aHeader,
                                               const uint8_t* aPayload, uint64_t aLength) {
    TkrBaseRemoteTransport* record = nullptr;
    TkrBaseRemoteSession* session = nullptr;
    TkrSessionID engineSession = 0;
    uint32_t error = 0;
    // Finds the session in one of three ways. A listening transport looks it up under the
    // connection's remote transport. A sending one looks up a callback session when the frame
    // bears the callback transport id, and takes the session id as the engine's own when the
    // transport id is 0.
    if (Mode() == krtmListen) {
        error = btBoundRecord(aConnection, aHeader, record);
        if (error == 0) {
            error = TkrBaseRemoteSession::LookupByID(record, aHeader.bhSessionID, session);
            if (error != 0) {
                // The guard that unlocks the record is created further down, so this early failure
                // has to give it back here.
                record->Unlock();
                record = nullptr;
            }
        }
    } else if (aHeader.bhTransportID == krCallbackTransportID) {
        error = TkrBaseRemoteSession::LookupByID(nullptr, aHeader.bhSessionID, session);
    } else if (aHeader.bhTransportID == 0) {
        engineSession = aHeader.bhSessionID;
    } else {
        error = DBIERR_INVALIDHNDL;
    }
    if (error != 0) {
        // Posts are answered as well when their session is unknown, although a post that was
        // delivered gets no reply.
        btAnswer(aConnection, aHeader, krMsgReply, error, aHeader.bhTransportID, aHeader.bhSessionID);
        return;
    }
    // The handler works with engine session ids; the handle in the header has a meaning only
    // between the two transports.
    if (session != nullptr) engineSession = session->EngineSessionID();
    const int32_t savedVersion = krGetCurrentThreadKrVersion();
    if (session != nullptr) krSetCurrentThreadKrVersion(session->MinVersion());
    TkrReplyInfos infos{this, &aHeader, aConnection, session};
    // The old pointer is saved rather than assumed null, because a handler can wait for an answer
    // and process another frame on the same thread in the meantime. Its own reply must still find
    // the outer frame afterwards.
    TkrReplyInfos* const savedInfos = std::exchange(tReplyInfos, &infos);
    struct Restore {
        TkrReplyInfos* Infos;
        int32_t Version;
        TkrBaseRemoteSession* Session;
        TkrBaseRemoteTransport* Record;
        ~Restore() {
            // Runs on every exit. The thread must not keep a pointer to infos, which lies on this
            // stack, and the session is unlocked before the record it belongs to.
            tReplyInfos = Infos;
            krSetCurrentThreadKrVersion(Version);
            if (Session != nullptr) Session->Unlock();
            if (Record != nullptr) Record->Unlock();
        }
    } restore{savedInfos, savedVersion, session, record};

    TkrDataMessage message;
    message.dmMsg = aHeader.bhMsgID;
    message.dmSessionID = engineSession;
    message.dmErrorCode = aHeader.bhErrorCode;
    // An empty payload is passed as a null pointer with length 0. The cast is there because the
    // message field is not const.
    message.dmData = aLength > 0 ? const_cast<uint8_t*>(aPayload) : nullptr;
    message.dmDataLen = static_cast<std::ptrdiff_t>(aLength);
    btIncStats(0, 0, 0, 1, aHeader.bhUncompressedSize, aHeader.bhLength, 0, 0);
    aConnection->bcMessageReceived();
    // The header's thread priority is limited and kept with the request; it is not applied here.
    try {
        btProcess(message);
    } catch (const std::exception&) {
        // The type is still krMsgRequest only if no reply has been sent. An exception raised after
        // the reply therefore sends nothing more, and one raised by a post is dropped, as nobody
        // waits for it.
        if (aHeader.bhMsgType == krMsgRequest) {
            const uint32_t code =
                ConvertCurrentException(nullptr, nullptr, session != nullptr ? session->MinVersion() : 0);
            btInternalReply(aHeader.bhMsgID, code, nullptr, 0);
        }
    }
    // Catches requests that the handler returned from without replying, so that the sender does
    // not wait in vain. If the handler or the catch block has replied, the type is krMsgReply by
    // now and this is skipped.
    if (aHeader.bhMsgType == krMsgRequest) btInternalReply(aHeader.bhMsgID, DBIERR_KR_UNKNOWNMSG, nullptr, 0);
}

void TkrBasePooledTransport::btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                             uint32_t aReplyDataLen) {
    TkrReplyInfos* infos = tReplyInfos;
    // A reply made outside the processing of a frame, or for another transport, has no one to go
    // to and is ignored.
    if (infos == nullptr || infos->Transport != this) return;
    TkrBaseHeader& header = *infos->Header;
    // Lets a handler reply without asking whether the message came as a request or a post.
    if (header.bhMsgType == krMsgPost) return;
    // The first reply changed the type, so a second one for the same request ends here with an
    // error.
    if (header.bhMsgType != krMsgRequest) krcError(DBIERR_INVALIDHNDL);
    // Marked before compressing and writing: if the write raises, btPayloadReceived sees the
    // request as answered and does not try to send an error over the same connection.
    header.bhMsgType = krMsgReply;
    std::vector<uint8_t> work;
    uint32_t sendLength = 0;
    uint32_t uncompressed = 0;
    const void* bytes =
        btCompress(header.bhCompressType, aReplyData, aReplyDataLen, work, sendLength, uncompressed);
    Write(infos->Connection, header.bhTransportID, header.bhSessionID, header.bhThreadPriority, aMsgID,
          krMsgReply, aErrorCode, header.bhCompressType, uncompressed, bytes, sendLength);
}

Ref<IkrSessionCallback> TkrBasePooledTransport::btInternalGetSessionCallback() {
    TkrReplyInfos* infos = tReplyInfos;
    if (infos == nullptr || infos->Transport != this) return {};
    if (infos->Session != nullptr) return infos->Session->GetSessionCallback();
    // A direct request on a sending transport has no remote session, so a callback object is made
    // from the transport and the session id. Session id 0 gives none.
    if (Mode() == krtmSend && infos->Header->bhSessionID != 0) {
        Ref<TkrLocalSessionCallback> local =
            krMakeRef<TkrLocalSessionCallback>(this, infos->Header->bhSessionID);
        // The new reference is taken while local still holds the object, so it is not freed in
        // between.
        return Ref<IkrSessionCallback>(local.get());
    }
    return {};
}

void TkrBasePooledTransport::btRequestTransport(TkrBaseServerConnection* aConnection,
                                                const TkrBaseHeader& aHeader, const uint8_t* aPayload,
                                                uint64_t aLength) {
    btIncStats(0, 0, 0, 1, static_cast<uint32_t>(aLength), aHeader.bhLength, 0, 0);
    if (const TkrTransportID bound = aConnection->BoundTransportID(); bound != 0) {
        // A connection stays with its first transport. The answer to a second connect carries the
        // id it already has, along with the error.
        btAnswer(aConnection, aHeader, krMsgConnectAnswer, DBIERR_INVALIDHNDL, bound, aHeader.bhSessionID);
        return;
    }
    // A payload that is not exactly four bytes gives a heartbeat of 0 instead of a refusal.
    const uint64_t heartbeat = aLength == 4 ? krGetLE32(aPayload) : 0;
    auto* record =
        new TkrBaseRemoteTransport(this, aConnection->RemoteAddress(), aHeader.bhVersion, heartbeat);
    // Bound before the answer is sent, because the client may send its login the moment it has the
    // answer, and btBoundRecord would refuse it on an unbound connection.
    aConnection->SetRemoteTransport(record);
    uint8_t marker[4];
    // The client needs the marker to add further connections to this transport; btAttachTransport
    // compares it.
    krPutLE32(marker, record->Marker());
    btAnswer(aConnection, aHeader, krMsgConnectAnswer, 0, record->TransportID(), aHeader.bhSessionID, marker,
             4);
}

void TkrBasePooledTransport::btAttachTransport(TkrBaseServerConnection* aConnection,
                                               const TkrBaseHeader& aHeader, const uint8_t* aPayload,
                                               uint64_t aLength) {
    if (const TkrTransportID bound = aConnection->BoundTransportID(); bound != 0) {
        btAnswer(aConnection, aHeader, krMsgConnectAnswer, DBIERR_INVALIDHNDL, bound, aHeader.bhSessionID);
        return;
    }
    TkrBaseRemoteTransport* record = nullptr;
    // The only place where a frame may name a transport that its connection is not yet bound to,
    // which is why the marker is asked for as well.
    uint32_t error = TkrBaseRemoteTransport::LookupByID(aHeader.bhTransportID, record);
    if (error == 0) {
        // The length is tested first, so a short or empty payload is not read. A wrong marker gets
        // the same error code as any other invalid handle.
        if (aLength != 4 || krGetLE32(aPayload) != record->Marker())
            error = DBIERR_INVALIDHNDL;
        else
            aConnection->SetRemoteTransport(record);
    }
    btAnswer(aConnection, aHeader, krMsgConnectAnswer, error, aHeader.bhTransportID, aHeader.bhSessionID);
    // Unlocked only after the answer, and also when the marker did not match, since the lookup had
    // already locked the record.
    if (record != nullptr) record->Unlock();
}

bool TkrBasePooledTransport::btLoginDelayed(const std::u16string& aAddress) {
    std::lock_guard guard(btLoginFailuresLock);
    auto it = btLoginFailures.find(aAddress);
    // The wait is over as soon as the clock reaches NotBefore. An address without an entry is let
    // through.
    return it != btLoginFailures.end() && Now() < it->second.NotBefore;
}

void TkrBasePooledTransport::btLoginFailed(const std::u16string& aAddress, bool aFailed) {
    std::lock_guard guard(btLoginFailuresLock);
    if (!aFailed) {
        // One good login clears the address completely, so the next wrong password counts as the
        // first again.
        btLoginFailures.erase(aAddress);
        return;
    }
    const uint64_t now = Now();
    if (btLoginFailures.size() >= kLoginFailuresKept) {
        // Forget the addresses whose wait is long over.
        std::erase_if(btLoginFailures,
                      [&](const auto& aEntry) { return aEntry.second.NotBefore + kLoginDelayMax < now; });
        // If no entry was old enough, one makes way regardless, and the map stays within its 4096
        // entries when the new address is added.
        if (btLoginFailures.size() >= kLoginFailuresKept) btLoginFailures.erase(btLoginFailures.begin());
    }
    LoginFailures& entry = btLoginFailures[aAddress];
    ++entry.Count;
    entry.Last = now;
    if (entry.Count > kFreeLoginFailures) {
        // The third failure gives 0 doublings and a wait of 500 ms, the fourth 1000, the eighth
        // 16000; the ninth would give 32000 and is held at 30000. Limiting the doublings to 16
        // keeps the shift in range however high the count climbs.
        const uint32_t doublings = std::min<uint32_t>(entry.Count - kFreeLoginFailures - 1, 16);
        entry.NotBefore = now + std::min<uint64_t>(kLoginDelayBase << doublings, kLoginDelayMax);
    }
}

void TkrBasePooledTransport::btEstablishConnection(TkrBaseConnection* aConnection,
                                                   const TkrBaseHeader& aHeader, const uint8_t* aPayload,
                                                   uint64_t aLength) {
    auto answer = [&](uint32_t aError, TkrSessionID aSession, const void* aData, uint32_t aDataLength) {
        btAnswer(aConnection, aHeader, krMsgLoginAnswer, aError, aHeader.bhTransportID, aSession, aData,
                 aDataLength);
    };
    TkrBaseRemoteTransport* record = nullptr;
    if (Mode() == krtmListen) {
        // Unlike a request, a login on the wrong transport is answered with DBIERR_INVALIDPARAM,
        // in a login answer, so the waiting client can tell what it belongs to.
        if (btBoundRecord(aConnection, aHeader, record) != 0) {
            answer(DBIERR_INVALIDPARAM, aHeader.bhSessionID, nullptr, 0);
            return;
        }
    } else if (aHeader.bhTransportID != krCallbackTransportID) {
        answer(DBIERR_INVALIDPARAM, aHeader.bhSessionID, nullptr, 0);
        return;
    }
    struct Unlock {
        TkrBaseRemoteTransport* Record;
        ~Unlock() {
            // Gives the record back on each of the returns below. It is null on a sending
            // transport, where the server logs in over a callback connection.
            if (Record != nullptr) Record->Unlock();
        }
    } unlock{record};
    // Failed logins count per host: a client that reconnects comes from another port.
    std::u16string address = aConnection->RemoteAddress();
    if (const size_t colon = address.rfind(u':'); colon != std::u16string::npos) address.resize(colon);
    if (btLoginDelayed(address)) {
        // Gives the same code as a wrong password and does not open the record. The attempt is not
        // counted either, so trying during the wait does not make it longer.
        answer(DBIERR_INVALIDUSRPASS, aHeader.bhSessionID, nullptr, 0);
        return;
    }
    TkrLoginData login;
    uint32_t error = 0;
    {
        // The cipher object is shared by all logins of the transport. The lock covers just the
        // opening of the record, so a slow btAddSession does not hold up the others.
        std::lock_guard guard(btBlowFishPadlock);
        error = krOpenLoginRecord(*btBlowFish, aPayload, aLength, aHeader.bhMsgID, login);
    }
    if (error != 0) {
        // Only a wrong user or password counts towards the delay; a record that is malformed is
        // refused without being counted.
        if (error == DBIERR_INVALIDUSRPASS) btLoginFailed(address, true);
        answer(error, aHeader.bhSessionID, nullptr, 0);
        return;
    }
    uint8_t reply[8] = {};
    TkrSessionID engineSession = 0;
    int32_t serverVersion = 0;
    const int32_t savedVersion = krGetCurrentThreadKrVersion();
    // The handler runs with the version the client stated, and the thread's own version is put
    // back below on both the normal and the failing path, since the thread goes on to serve other
    // clients.
    krSetCurrentThreadKrVersion(login.ClientVersion);
    try {
        error = btAddSession(login.UserName, login.Password, address, login.TimeOut, login.ClientVersion,
                             engineSession, serverVersion);
    } catch (...) {
        // An exception from the handler becomes an error code here, so the client gets a login
        // answer instead of losing the connection.
        error = ConvertCurrentException(nullptr, nullptr, login.ClientVersion);
    }
    krSetCurrentThreadKrVersion(savedVersion);
    if (error != 0) {
        if (error == DBIERR_INVALIDUSRPASS) btLoginFailed(address, true);
        answer(error, aHeader.bhSessionID, nullptr, 0);
        return;
    }
    btLoginFailed(address, false);
    auto* session =
        new TkrBaseRemoteSession(this, record, engineSession, static_cast<uint32_t>(login.ClientVersion),
                                 static_cast<uint32_t>(serverVersion));
    if (record != nullptr) {
        // Marked before the answer goes out, so that the client's next frame already finds the
        // login in effect.
        record->brtSetLoggedIn();
    } else if (auto* server = dynamic_cast<TkrBaseServerConnection*>(aConnection)) {
        server->SetLoggedIn();
    }
    // The client gets the session handle, not the engine's id, then the server version: bytes 0 to
    // 3 and 4 to 7. EstablishConnection accepts a successful answer only with all eight bytes.
    krPutLE32(reply, session->SessionHandle());
    krPutLE32(reply + 4, static_cast<uint32_t>(serverVersion));
    answer(0, session->SessionHandle(), reply, 8);
}

void TkrBasePooledTransport::btTerminateConnection(TkrBaseConnection* aConnection,
                                                   const TkrBaseHeader& aHeader) {
    TkrBaseRemoteTransport* record = nullptr;
    if (Mode() == krtmListen || aHeader.bhTransportID != krCallbackTransportID) {
        // A close for a transport this connection is not bound to is dropped without an answer; no
        // branch of this method sends one, as the client does not wait for it.
        if (btBoundRecord(aConnection, aHeader, record) != 0) return;
    }
    TkrBaseRemoteSession* session = nullptr;
    if (TkrBaseRemoteSession::LookupByID(record, aHeader.bhSessionID, session) == 0) {
        // The lock from the lookup keeps the session object valid through Free, so it is given
        // back afterwards.
        session->Free();
        session->Unlock();
    }
    if (record != nullptr) record->Unlock();
}

void TkrBasePooledTransport::btHeartbeatReceived(TkrBaseConnection* aConnection,
                                                 const TkrBaseHeader& aHeader) {
    TkrBaseRemoteTransport* record = nullptr;
    // A heartbeat with a foreign or unknown transport id is ignored, so one client cannot keep
    // another's transport alive.
    if (btBoundRecord(aConnection, aHeader, record) != 0) return;
    record->brtMessageReceived();
    record->Unlock();
}

void TkrBasePooledTransport::btSetAsCallback(TkrBaseServerConnection* aConnection,
                                             const TkrBaseHeader& aHeader) {
    TkrBaseRemoteTransport* record = nullptr;
    uint32_t error = TkrBaseRemoteTransport::LookupByID(aHeader.bhTransportID, record);
    // The id exists but belongs to a different connection's transport, which is told apart from an
    // unknown id by its error code.
    if (error == 0 && record->TransportID() != aConnection->BoundTransportID()) error = DBIERR_INVALIDPARAM;
    // The record was needed only for the check. From here on the code uses the header and the
    // connection.
    if (record != nullptr) record->Unlock();
    if (error != 0) {
        btAnswer(aConnection, aHeader, krMsgSetAsCallbackAnswer, error, aHeader.bhTransportID,
                 aHeader.bhSessionID);
        return;
    }
    // Answered before the connection joins the pool, so that nothing the server sends overtakes it.
    btAnswer(aConnection, aHeader, krMsgSetAsCallbackAnswer, 0, aHeader.bhTransportID, 0);
    // From now on the server may use this connection for its own requests to the client.
    aConnection->SetAsCallback();
}

// ---- Client operations ----

void TkrBasePooledTransport::btClientFailed() noexcept {
    // The exchange lets just one thread through, so the connection-lost handler runs once even if
    // several requests fail together. The flag also makes the client operations below refuse or
    // skip their work.
    if (btFailed.exchange(true)) return;
    try {
        btConnectionLost(0);
    } catch (...) {
        const uint32_t code = ConvertCurrentException();
        // The method is noexcept and is called from catch blocks, so an exception from the handler
        // is logged here and goes no further.
        lcLog(u"A connection-lost handler failed", code, lpError);
    }
}

TkrBaseClientConnection* TkrBasePooledTransport::btGetClientConnection() {
    // An idle connection has been through connect or attach already and can be used at once. It is
    // handed out even before the failed flag is looked at.
    if (void* idle = btAvailableConnections.Pop()) return static_cast<TkrBaseClientConnection*>(idle);
    if (btFailed.load()) krcError(DBIERR_SERVERCOMMLOST);
    const uint64_t deadline = Now() + Timeout();
    TkrBaseClientConnection* connection = nullptr;
    for (int attempt = 0; connection == nullptr; ++attempt) {
        try {
            connection = btCreateClientConnection();
        } catch (...) {
            // Allows a single retry, and only while the timeout has not passed: attempt 0 may be
            // repeated, and attempt 1 gives up whatever the time.
            if (attempt == 0 && Now() < deadline) continue;
            btClientFailed();
            // A transport that already has an id did reach its server once, so the connection
            // counts as lost; otherwise the server was not found.
            krcError(btTransportID.load() != 0 ? DBIERR_SERVERCOMMLOST : DBIERR_SERVERNOTFOUND);
        }
    }
    try {
        if (const TkrTransportID id = btTransportID.load(); id != 0) {
            uint8_t marker[4];
            krPutLE32(marker, btTransportMarker.load());
            // Further connections join the transport that the first one set up, by its id and
            // marker, so the server sees one client and finds the same sessions on each of them.
            Write(connection, id, 0, 0, 0, krMsgAttach, 0, 0, 0, marker, 4);
            TkrBaseHeader answer;
            uint8_t ignored[4];
            connection->Read(answer, ignored, sizeof ignored);
            if (answer.bhMsgType != krMsgConnectAnswer || answer.bhErrorCode != 0)
                krcError(DBIERR_SERVERCOMMLOST);
            if (answer.bhTransportID != id) krAssertionFailure(u"krptBasePooledTransport", __LINE__);
        } else {
            std::lock_guard guard(btConnectLock);
            if (btTransportID.load() == 0) {
                uint8_t interval[4];
                krPutLE32(interval, HeartbeatInterval());
                Write(connection, 0, 0, 0, 0, krMsgConnect, 0, 0, 0, interval, 4);
                TkrBaseHeader answer;
                uint8_t marker[4] = {};
                const uint32_t got = connection->Read(answer, marker, sizeof marker);
                // Without the four bytes of the marker no later connection could attach, so a
                // shorter answer counts as a failed connect.
                if (answer.bhMsgType != krMsgConnectAnswer || answer.bhErrorCode != 0 || got != 4)
                    krcError(DBIERR_SERVERNOTFOUND);
                // Stored before the id. Other threads test the id first and then load the marker,
                // so an id that is not zero must mean that the marker is there.
                btTransportMarker.store(krGetLE32(marker));
                btTransportID.store(answer.bhTransportID);
            }
        }
    } catch (...) {
        // A failed handshake marks the whole transport as failed, not only this connection. The
        // connection is freed here, as the caller gets no pointer to free.
        btClientFailed();
        connection->Free();
        throw;
    }
    return connection;
}

uint32_t TkrBasePooledTransport::EstablishConnection(TkrTransportID aTransportID,
                                                     const std::u16string& aUserName,
                                                     const std::u16string& aPassword, int32_t aTimeOut,
                                                     int32_t aClientVersion, int32_t& aServerVersion,
                                                     TkrSessionID& aSessionID) {
    scCheckStarted();
    if (btFailed.load()) return DBIERR_SERVERCOMMLOST;
    // Gives the lower-version choice in the last catch block a sensible value when the login fails
    // before the server has named its version.
    aServerVersion = aClientVersion;
    aSessionID = 0;
    try {
        if (Mode() == krtmListen) {
            TkrBaseRemoteTransport* record = nullptr;
            if (const uint32_t error = TkrBaseRemoteTransport::LookupByID(aTransportID, record); error != 0)
                return error;
            struct Unlock {
                TkrBaseRemoteTransport* Record;
                ~Unlock() { Record->Unlock(); }
            } unlock{record};
            // In listen mode the login goes the other way, from the server to the client that the
            // transport id names.
            return record->EstablishConnection(aUserName, aPassword, aTimeOut, aClientVersion, aServerVersion,
                                               aSessionID);
        }
        TkrBaseClientConnection* connection = btGetClientConnection();
        // Stays in force when the answer has another type or message id, so an unexpected frame is
        // not taken for a successful login.
        uint32_t result = DBIERR_SERVERCOMMLOST;
        try {
            uint8_t record[krLoginRecordSize];
            {
                std::lock_guard guard(btBlowFishPadlock);
                krBuildLoginRecord(*btBlowFish, aUserName, aPassword, aTimeOut, aClientVersion, record);
            }
            Write(connection, btTransportID.load(), 0, 0, 1, krMsgLogin, 0, 0, 0, record, krLoginRecordSize);
            TkrBaseHeader answer;
            uint8_t reply[8] = {};
            const uint32_t got = connection->Read(answer, reply, sizeof reply);
            if (answer.bhMsgType == krMsgLoginAnswer && answer.bhMsgID == 1) {
                result = answer.bhErrorCode;
                if (result == 0 && got == 8) {
                    aSessionID = krGetLE32(reply);
                    aServerVersion = static_cast<int32_t>(krGetLE32(reply + 4));
                } else if (result == 0) {
                    // The server reported success but the eight bytes are not complete, so there
                    // is no session handle to return.
                    result = DBIERR_SERVERCOMMLOST;
                }
            }
        } catch (const EkrBaseException& e) {
            // The exchange broke off in the middle and a late answer could still arrive on this
            // connection, so it is freed and not used again.
            connection->Free();
            return e.GetErrorCode() == DBIERR_INVALIDPARAM ? DBIERR_INVALIDPARAM : DBIERR_SERVERCOMMLOST;
        } catch (...) {
            connection->Free();
            return DBIERR_SERVERCOMMLOST;
        }
        // A refused login deactivates the connection too: question and answer were both complete,
        // so it remains usable.
        connection->Deactivate();
        return result;
    } catch (...) {
        return ConvertCurrentException(nullptr, nullptr, std::min(aClientVersion, aServerVersion));
    }
}

void TkrBasePooledTransport::Request(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                     int32_t aThreadPriority, TkrMsgID aMsgID, uint32_t aTimeOut,
                                     const void* aRequestData, uint32_t aRequestDataLen,
                                     TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    if (btFailed.load()) {
        // Failures are reported through the callback and not raised, because the caller waits for
        // its reply there.
        btDoCallBack(aReplyCallback, aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie, 0);
        return;
    }
    const int32_t priority = btLimitThreadPriority(aThreadPriority);
    if (Mode() == krtmListen) {
        bool callback = false;
        TkrBaseRemoteTransport* record = btFindClient(aTransportID, aSessionID, callback);
        if (record == nullptr) return;
        struct Unlock {
            TkrBaseRemoteTransport* Record;
            ~Unlock() { Record->Unlock(); }
        } unlock{record};
        // When the message was addressed by engine session id, btFindClient has replaced
        // aSessionID with the handle that the client knows and has set the callback flag.
        record->Request(callback, aSessionID, priority, aMsgID, aTimeOut, aRequestData, aRequestDataLen,
                        aReplyCallback, aReplyCookie);
        return;
    }
    if (aTransportID != 0) {
        // A sending transport has just its one server, which is addressed as 0; the real transport
        // id is filled in below.
        btDoCallBack(aReplyCallback, aMsgID, DBIERR_INVALIDHNDL, nullptr, 0, aReplyCookie, 0);
        return;
    }
    // Declared outside the try block so that the catch can free it. It is still null if getting a
    // connection failed, and in that case btGetClientConnection has cleaned up after itself.
    TkrBaseClientConnection* connection = nullptr;
    try {
        connection = btGetClientConnection();
        // Has to outlive Transact, since the compressed request may lie in this buffer.
        std::vector<uint8_t> work;
        uint32_t sendLength = 0;
        uint32_t uncompressed = 0;
        const uint8_t type = CompressType();
        const void* bytes = btCompress(type, aRequestData, aRequestDataLen, work, sendLength, uncompressed);
        connection->Transact(btTransportID.load(), aSessionID, priority, aMsgID, krMsgRequest, 0, type,
                             uncompressed, bytes, sendLength, aReplyCallback, aReplyCookie);
    } catch (...) {
        // Where the exchange stopped is not known, so the connection is freed instead of going
        // back for the next request.
        if (connection != nullptr) connection->Free();
        btDoCallBack(aReplyCallback, aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie, 0);
        return;
    }
    connection->Deactivate();
}

void TkrBasePooledTransport::Post(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                  int32_t aThreadPriority, TkrMsgID aMsgID, const void* aRequestData,
                                  uint32_t aRequestDataLen, uint32_t aTimeOut) {
    scCheckStarted();
    // A post has no callback, so on a failed transport it is dropped silently, while a transport
    // that was not started raises just above.
    if (btFailed.load()) return;
    const int32_t priority = btLimitThreadPriority(aThreadPriority);
    if (Mode() == krtmListen) {
        bool callback = false;
        TkrBaseRemoteTransport* record = btFindClient(aTransportID, aSessionID, callback);
        if (record == nullptr) return;
        struct Unlock {
            TkrBaseRemoteTransport* Record;
            ~Unlock() { Record->Unlock(); }
        } unlock{record};
        record->Post(callback, aSessionID, priority, aMsgID, aRequestData, aRequestDataLen, aTimeOut);
        return;
    }
    if (aTransportID != 0) krcError(DBIERR_INVALIDHNDL);
    // Stands before the try block: failing to get a connection raises to the caller, whereas a
    // failed write below only frees the connection and returns.
    TkrBaseClientConnection* connection = btGetClientConnection();
    try {
        std::vector<uint8_t> work;
        uint32_t sendLength = 0;
        uint32_t uncompressed = 0;
        const uint8_t type = CompressType();
        const void* bytes = btCompress(type, aRequestData, aRequestDataLen, work, sendLength, uncompressed);
        // Nothing is read back, so a return without an exception means that the frame was written,
        // not that the handler has seen it.
        Write(connection, btTransportID.load(), aSessionID, priority, aMsgID, krMsgPost, 0, type,
              uncompressed, bytes, sendLength);
    } catch (...) {
        connection->Free();
        return;
    }
    connection->Deactivate();
}

void TkrBasePooledTransport::TerminateConnection(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                                 uint32_t aTimeOut) {
    // Closing a session is done as far as possible. Errors are swallowed throughout this method,
    // so it can be called while things are being taken down.
    if (btFailed.load()) return;
    try {
        if (Mode() == krtmListen) {
            TkrBaseRemoteTransport* record = nullptr;
            if (TkrBaseRemoteTransport::LookupByID(aTransportID, record) != 0) return;
            record->TerminateConnection(aSessionID, aTimeOut);
            record->Unlock();
            return;
        }
        // Without this test, closing a session could open a new connection merely to send the
        // close.
        if (!IsConnected()) return;
        TkrBaseClientConnection* connection = btGetClientConnection();
        try {
            Write(connection, btTransportID.load(), aSessionID, 0, 0, krMsgCloseSession, 0, 0, 0, nullptr, 0);
        } catch (...) {
            connection->Free();
            return;
        }
        connection->Deactivate();
    } catch (...) {
    }
}

void TkrBasePooledTransport::Broadcast(TkrMsgID aMsgID, int32_t aThreadPriority, const void* aRequestData,
                                       uint32_t aRequestDataLen, uint32_t aTimeOut) {
    if (btFailed.load()) return;
    std::vector<TkrSessionID> sessions;
    {
        // Only the ids are copied under the guard. Each Post enters the same portal again in
        // btFindClient and then may block on a slow client, so the guard has to be gone by then.
        TkrPortalReadGuard guard(btRemoteSessionsPortal);
        for (const auto& entry : btRemoteSessions) sessions.push_back(entry.first);
    }
    const int32_t priority = btLimitThreadPriority(aThreadPriority);
    for (TkrSessionID session : sessions) {
        try {
            // Transport id 0 says that the session is an engine id, and btFindClient turns it into
            // the client's transport and handle. An exception from one client is swallowed so that
            // the others still get the message.
            Post(0, session, priority, aMsgID, aRequestData, aRequestDataLen, aTimeOut);
        } catch (...) {
        }
    }
}

TkrBaseRemoteTransport* TkrBasePooledTransport::btFindClient(TkrTransportID aTransportID,
                                                             TkrSessionID& aSessionID, bool& aCallback) {
    aCallback = false;
    if (aTransportID == 0) {
        // An engine session id: the message goes to its client's session, marked as a callback.
        TkrPortalReadGuard guard(btRemoteSessionsPortal);
        // For engine session 100, both arguments are rewritten: the transport id becomes that of
        // the client and the session id its handle. With a transport id other than 0 they are used
        // as given.
        auto it = btRemoteSessions.find(aSessionID);
        // A session without a remote transport has no client to send to, so the ids stay as they
        // were.
        if (it != btRemoteSessions.end() && it->second->RemoteTransport() != nullptr) {
            aTransportID = it->second->RemoteTransport()->TransportID();
            aSessionID = it->second->SessionHandle();
            aCallback = true;
        }
    }
    TkrBaseRemoteTransport* record = nullptr;
    // The result code is not needed, as the record stays null when the id is unknown. A record
    // that is returned is locked, and the caller has to unlock it.
    TkrBaseRemoteTransport::LookupByID(aTransportID, record);
    return record;
}

bool TkrBasePooledTransport::IsConnected() {
    if (btFailed.load()) return false;
    if (Mode() == krtmListen) return RemoteTransportCount() > 0;
    std::lock_guard guard(btClientConnectionsLock);
    return !btClientConnections.empty();
}

int32_t TkrBasePooledTransport::ConnectionCount() {
    if (Mode() == krtmListen) return static_cast<int32_t>(RemoteTransportCount());
    std::lock_guard guard(btClientConnectionsLock);
    // All connections of a sending transport share one transport id at the server, so together
    // they count as one, however many are open.
    return btClientConnections.empty() ? 0 : 1;
}

}  // namespace kr
