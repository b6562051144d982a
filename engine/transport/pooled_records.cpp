// Connections, remote transports and remote sessions of the pooled transport: hold counts, handle
// registries and the failure cascade.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/interlocked.h"
#include "engine/transport/compressors.h"
#include "engine/transport/pooled_transport.h"
#include "engine/transport/portal_guards.h"
#include "engine/transport/session_callbacks.h"
#include "engine/transport/wire_bytes.h"
#include "platform/thread.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krptBasePooledTransport";
constexpr uint32_t kRemoteTransportMagic = 0xFF310DFF;
constexpr uint32_t kRemoteSessionMagic = 0xFF1242FF;

// A random 32-bit handle that is none of the reserved values and not in use.
template <class Map>
uint32_t NewHandle(const Map& aInUse, uint32_t aLowest) {
    for (;;) {
        uint32_t words[2];
        TkrBlowFishRC4::GetRandom64(words);
        const uint32_t id = words[0];
        if (id >= aLowest && id != 0xFFFFFFFFu && aInUse.find(id) == aInUse.end()) return id;
    }
}

template <class T>
struct Registry {
    TkrInternalReadWritePortal Portal;
    std::unordered_map<uint32_t, T*> Items;
};

Registry<TkrBaseRemoteTransport>& RemoteTransports() {
    static Registry<TkrBaseRemoteTransport> registry;
    return registry;
}
Registry<TkrBaseRemoteSession>& RemoteSessions() {
    static Registry<TkrBaseRemoteSession> registry;
    return registry;
}
struct ConnectionRegistry {
    TkrPadlock Lock{true};
    std::unordered_map<uint32_t, TkrBaseConnection*> Items;
};
ConnectionRegistry& Connections() {
    static ConnectionRegistry registry;
    return registry;
}

template <class T>
void EraseOne(std::vector<T*>& aList, T* aItem) {
    auto it = std::find(aList.begin(), aList.end(), aItem);
    if (it != aList.end()) aList.erase(it);
}

// One more reference unless the count already fell below 0 (the destruction has begun).
bool TryHold(std::atomic<int32_t>& aCount, const std::atomic<int32_t>& aFreeing) noexcept {
    int32_t count = aCount.load();
    do {
        if (count < 0 || aFreeing.load() != 0) return false;
    } while (!aCount.compare_exchange_weak(count, count + 1));
    return true;
}

// Gives a hold of a record back: true when it was the last and the caller destroys the record.
bool DropHold(std::atomic<int32_t>& aCount, std::atomic<int32_t>& aFreeing) noexcept {
    return aCount.fetch_sub(1) == 0 && aFreeing.exchange(1) == 0;
}

// Frees a record: under its registry's portal it is marked destroying (once; aOnce runs then) and the
// hold of its creation goes. True when that was the last hold and the caller destroys the record.
template <class Once>
bool DropCreationHold(TkrInternalReadWritePortal& aPortal, std::atomic<int32_t>& aCount,
                      std::atomic<int32_t>& aFreeing, std::atomic<int32_t>& aDestroying,
                      Once&& aOnce) noexcept {
    bool last = false;
    {
        TkrPortalWriteGuard guard(aPortal);
        if (aDestroying.exchange(1) == 0) {
            aOnce();
            last = aCount.fetch_sub(1) == 0;
        }
    }
    return last && aFreeing.exchange(1) == 0;
}

// Runs aStep, swallowing what it raises (one bad object must not stop a cascade).
template <class F>
void Quietly(F&& aStep) noexcept {
    try {
        aStep();
    } catch (...) {
    }
}

}  // namespace

// The held connection of a completion key, or nullptr when it has gone.
TkrBaseConnection* krHoldConnection(uint32_t aID) noexcept {
    ConnectionRegistry& registry = Connections();
    std::lock_guard guard(registry.Lock);
    auto it = registry.Items.find(aID);
    if (it == registry.Items.end() || !it->second->Hold()) return nullptr;
    return it->second;
}

// ---- Connection base ----

TkrBaseConnection::TkrBaseConnection(TkrBasePooledTransport* aTransport) : bcTransport(aTransport) {
    ConnectionRegistry& registry = Connections();
    std::lock_guard guard(registry.Lock);
    bcID = NewHandle(registry.Items, krKeyWatchdog + 1);
    registry.Items.emplace(bcID, this);
}

TkrBaseConnection::~TkrBaseConnection() {
    ConnectionRegistry& registry = Connections();
    std::lock_guard guard(registry.Lock);
    registry.Items.erase(bcID);
}

bool TkrBaseConnection::Hold() noexcept {
    int32_t count = bcActive.load();
    do {
        if (count < 0 || bcDestroying.load() != 0) return false;
    } while (!bcActive.compare_exchange_weak(count, count + 1));
    return true;
}

bool TkrBaseConnection::Release() noexcept {
    if (bcActive.fetch_sub(1) != 0) return false;
    Free();
    return true;
}

void TkrBaseConnection::Free() noexcept {
    if (bcActive.load() > 0) krAssertionFailure(kUnit, __LINE__);
    if (bcDestroying.exchange(1) != 0) return;
    {
        // Completions that look the connection up from now on find nothing.
        ConnectionRegistry& registry = Connections();
        std::lock_guard guard(registry.Lock);
        registry.Items.erase(bcID);
    }
    bcBeforeDestruction();
    delete this;
}

void TkrBaseConnection::Transact(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                 int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                                 uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                 const void* aBuffer, uint32_t aBufferSize, TkrReplyCallback aReplyCallback,
                                 void* aReplyCookie) {
    bcTransport->Write(this, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                       aCompressType, aUncompressedSize, aBuffer, aBufferSize);
    Read(aReplyCallback, aReplyCookie);
}

// ---- Server connection ----

TkrBaseServerConnection::TkrBaseServerConnection(TkrBasePooledTransport* aTransport)
    : TkrBaseConnection(aTransport), bscCreatedAt(aTransport->Now()) {
    aTransport->btAddServerConnection(this);
}

// Also when a derived constructor fails (a handshake that could not be made): the transport's list must
// not keep what is gone.
TkrBaseServerConnection::~TkrBaseServerConnection() { Transport()->btRemoveServerConnection(this); }

void TkrBaseServerConnection::bcBeforeDestruction() {
    Transport()->btRemoveServerConnection(this);
    if (TkrBaseRemoteTransport* record = bscRemoteTransport.exchange(nullptr)) {
        bscBoundID.store(0);
        record->brtRemoveConnection(this);
    }
}

void TkrBaseServerConnection::SetRemoteTransport(TkrBaseRemoteTransport* aRemoteTransport) {
    bscRemoteTransport.store(aRemoteTransport);
    bscMsgVersion = aRemoteTransport->RemoteMsgVersion();
    bscBoundID.store(aRemoteTransport->TransportID());
    aRemoteTransport->brtAddConnection(this);
}

void TkrBaseServerConnection::ConnectionLost() {
    if (TkrBaseRemoteTransport* record = bscRemoteTransport.exchange(nullptr)) {
        bscBoundID.store(0);
        record->brtRemoveConnection(this);
    }
}

void TkrBaseServerConnection::QueueIoCompleted(uintptr_t aBytes, uint32_t aError) {
    Transport()->CompletionQueue().Post(ConnectionID(), aBytes, aError);
}

void TkrBaseServerConnection::SetAsCallback() {
    bscIsCallback.store(true);
    Hold();
    Deactivate();
}

void TkrBaseServerConnection::Deactivate() {
    // The connection goes back to the pool (or is disconnected) while this call still holds it: once the
    // hold is given back, a loss on an I/O thread may free it at any moment. The client record is looked
    // up and locked, not taken from the connection: a loss or a client failure on another thread may free
    // the record the connection pointed to at any moment (the caller need not hold it).
    TkrBaseRemoteTransport* record = nullptr;
    if (TkrBaseRemoteTransport::LookupByID(BoundTransportID(), record) != 0 || record->Closing() ||
        bscRemoteTransport.load() != record) {
        if (record != nullptr) record->Unlock();
        ForceDisconnect();
    } else {
        record->brtAddCallback(this);
        // Lost while it went back: the loss took it out of the record's lists before it was added.
        if (bscRemoteTransport.load() == nullptr) record->brtForgetCallback(this);
        record->Unlock();
    }
    Release();
}

TkrTransportID TkrBaseServerConnection::BeginAttending() {
    TkrBaseRemoteTransport* record = nullptr;
    if (TkrBaseRemoteTransport::LookupByID(BoundTransportID(), record) != 0) return 0;
    record->brtMessageReceived();
    record->brtAttended.fetch_add(1);
    const TkrTransportID id = record->TransportID();
    record->Unlock();
    return id;
}

void TkrBaseServerConnection::EndAttending(TkrTransportID aAttended) {
    TkrBaseRemoteTransport* record = nullptr;
    if (aAttended == 0 || TkrBaseRemoteTransport::LookupByID(aAttended, record) != 0) return;
    // Silence counts from the moment the client can be heard on the connection again.
    record->brtMessageReceived();
    record->brtAttended.fetch_sub(1);
    record->Unlock();
}

void TkrBaseServerConnection::bcMessageReceived() {
    TkrBaseRemoteTransport* record = nullptr;
    if (TkrBaseRemoteTransport::LookupByID(BoundTransportID(), record) == 0) {
        record->brtMessageReceived();
        record->Unlock();
    }
}

// ---- Client connection ----

TkrBaseClientConnection::TkrBaseClientConnection(TkrBasePooledTransport* aTransport)
    : TkrBaseConnection(aTransport) {
    aTransport->btAddClientConnection(this);
}

// Also when a derived constructor fails (a handshake that could not be made): the transport's list must
// not keep what is gone.
TkrBaseClientConnection::~TkrBaseClientConnection() { Transport()->btRemoveClientConnection(this); }

void TkrBaseClientConnection::bcBeforeDestruction() { Transport()->btRemoveClientConnection(this); }

void TkrBaseClientConnection::Deactivate() { Transport()->btPushIdleConnection(this); }

// ---- Remote transport ----

TkrBaseRemoteTransport::TkrBaseRemoteTransport(TkrBasePooledTransport* aTransport,
                                               std::u16string aRemoteAddress, uint8_t aRemoteMsgVersion,
                                               uint64_t aHeartbeatInterval)
    : brtRemoteAddress(std::move(aRemoteAddress)),
      brtRemoteMsgVersion(aRemoteMsgVersion),
      brtTransport(aTransport),
      brtHeartbeatInterval(aHeartbeatInterval) {
    uint32_t words[2] = {0, 0};
    while (words[0] == 0) TkrBlowFishRC4::GetRandom64(words);
    brtMarker = words[0];
    brtLastMessage.store(aTransport->Now());
    {
        auto& registry = RemoteTransports();
        TkrPortalWriteGuard guard(registry.Portal);
        brtID = NewHandle(registry.Items, 1);
        registry.Items.emplace(brtID, this);
    }
    aTransport->btAddRemoteTransport(this);
    brtMagicNumber = kRemoteTransportMagic;
}

TkrBaseRemoteTransport::~TkrBaseRemoteTransport() = default;

size_t TkrBaseRemoteTransport::SessionCount() const {
    std::lock_guard guard(brtListLock);
    return brtSessions.size();
}
size_t TkrBaseRemoteTransport::ConnectionCount() const {
    std::lock_guard guard(brtListLock);
    return brtConnections.size();
}
size_t TkrBaseRemoteTransport::IdleCallbackCount() const {
    std::lock_guard guard(brtListLock);
    return brtCallbacks.size();
}

void TkrBaseRemoteTransport::Lock() noexcept { brtLock.fetch_add(1); }

bool TkrBaseRemoteTransport::TryLock() noexcept { return TryHold(brtLock, brtFreeing); }

void TkrBaseRemoteTransport::Unlock() noexcept {
    if (DropHold(brtLock, brtFreeing)) Destroy();
}

void TkrBaseRemoteTransport::Free() noexcept {
    if (DropCreationHold(RemoteTransports().Portal, brtLock, brtFreeing, brtDestroying, [] {})) Destroy();
}

uint32_t TkrBaseRemoteTransport::LookupByID(TkrTransportID aID, TkrBaseRemoteTransport*& aRecord) {
    aRecord = nullptr;
    if (aID == 0 || aID == 0xFFFFFFFFu) return DBIERR_INVALIDHNDL;
    auto& registry = RemoteTransports();
    TkrPortalReadGuard guard(registry.Portal);
    auto it = registry.Items.find(aID);
    if (it == registry.Items.end()) return DBIERR_INVALIDHNDL;
    TkrBaseRemoteTransport* record = it->second;
    if (record->brtDestroying.load() != 0 || record->brtFailed.load() != 0) return DBIERR_INVALIDHNDL;
    record->Lock();
    aRecord = record;
    return 0;
}

void TkrBaseRemoteTransport::Destroy() noexcept {
    if (brtMagicNumber != kRemoteTransportMagic || brtDestroying.load() != 1 || brtMarker == 0)
        krAssertionFailure(kUnit, __LINE__);
    brtHeartFailure();
    brtMarker = 0;
    brtTransport->btRemoveRemoteTransport(this);
    {
        auto& registry = RemoteTransports();
        TkrPortalWriteGuard guard(registry.Portal);
        registry.Items.erase(brtID);
    }
    brtMagicNumber = 0;
    delete this;
}

void TkrBaseRemoteTransport::brtMessageReceived() {
    if (brtHeartbeatInterval > 0) brtLastMessage.store(brtTransport->Now());
}

void TkrBaseRemoteTransport::brtAddConnection(TkrBaseServerConnection* aConnection) {
    brtMessageReceived();
    std::lock_guard guard(brtListLock);
    brtConnections.push_back(aConnection);
    brtIsLost.store(false);
    if (brtLoggedIn.load()) aConnection->SetLoggedIn();
}

void TkrBaseRemoteTransport::brtSetLoggedIn() {
    std::lock_guard guard(brtListLock);
    brtLoggedIn.store(true);
    for (TkrBaseServerConnection* connection : brtConnections) connection->SetLoggedIn();
}

void TkrBaseRemoteTransport::brtAddSession(TkrBaseRemoteSession* aSession) {
    brtMessageReceived();
    std::lock_guard guard(brtListLock);
    brtSessions.push_back(aSession);
}

void TkrBaseRemoteTransport::brtAddCallback(TkrBaseServerConnection* aConnection) {
    brtSupportsCallbacks.store(true);
    {
        std::lock_guard guard(brtListLock);
        brtCallbacks.push_back(aConnection);
    }
    aConnection->bscWatchIdle();
    brtCallbackEvent.Set();
}

void TkrBaseRemoteTransport::brtForgetCallback(TkrBaseServerConnection* aConnection) {
    std::lock_guard guard(brtListLock);
    EraseOne(brtCallbacks, aConnection);
}

void TkrBaseRemoteTransport::brtRemoveConnection(TkrBaseServerConnection* aConnection) {
    // Held for the call: once the connection is out of the lists, a stop or a client failure on another
    // thread may free the record, and the last hold given back destroys it.
    Lock();
    bool freeNow = false;
    {
        std::lock_guard guard(brtListLock);
        EraseOne(brtCallbacks, aConnection);
        EraseOne(brtConnections, aConnection);
        int64_t left = static_cast<int64_t>(brtConnections.size());
        if (brtSupportsCallbacks.load()) left -= static_cast<int64_t>(brtCallbacks.size());
        if (brtDestroying.load() == 0 && left <= 0) {
            brtLastMessage.store(brtTransport->Now());
            brtIsLost.store(true);
            freeNow = brtSessions.empty();
        }
        // A failed client goes with its last connection (its sessions went with the failure).
        if (brtFailed.load() != 0 && brtConnections.empty() && brtSessions.empty()) freeNow = true;
    }
    if (freeNow) Free();
    Unlock();
}

void TkrBaseRemoteTransport::brtRemoveSession(TkrBaseRemoteSession* aSession) {
    std::lock_guard guard(brtListLock);
    EraseOne(brtSessions, aSession);
}

TkrBaseServerConnection* TkrBaseRemoteTransport::brtGetCallbackConnection(uint32_t aTimeOut) {
    brtWaitingForCallbacks.fetch_add(1);
    struct Leave {
        std::atomic<int32_t>& Count;
        ~Leave() { Count.fetch_sub(1); }
    } leave{brtWaitingForCallbacks};
    // However often the client is slow to give a connection back, the wait ends after Timeout.
    const uint64_t deadline = brtTransport->Now() + std::max<uint32_t>(brtTransport->Timeout(), 1);
    const uint32_t slice = aTimeOut > 0 ? aTimeOut : 1000;
    for (;;) {
        if (Closing()) brtTransport->krcError(u"RemoteTransport is closing");
        {
            std::lock_guard guard(brtListLock);
            while (!brtCallbacks.empty()) {
                TkrBaseServerConnection* connection = brtCallbacks.back();
                brtCallbacks.pop_back();
                if (connection->Hold()) return connection;
            }
        }
        const uint64_t now = brtTransport->Now();
        if (now >= deadline) brtTransport->krcError(DBIERR_SERVERCOMMLOST);
        uint32_t wait = brtIsLost.load() ? 1 : slice;
        wait = static_cast<uint32_t>(std::min<uint64_t>(wait, deadline - now));
        brtCallbackEvent.WaitFor(wait);
    }
}

void TkrBaseRemoteTransport::brtLoseCallback(TkrBaseServerConnection* aConnection) noexcept {
    Quietly([&] { aConnection->ConnectionLost(); });
    aConnection->Release();
}

uint32_t TkrBaseRemoteTransport::EstablishConnection(const std::u16string& aUserName,
                                                     const std::u16string& aPassword, int32_t aTimeOut,
                                                     int32_t aClientVersion, int32_t& aServerVersion,
                                                     TkrSessionID& aSessionID) {
    if (!brtSupportsCallbacks.load())
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                              u"Callbacks are not supported by this connection");
    TkrBaseServerConnection* connection =
        brtGetCallbackConnection(static_cast<uint32_t>(std::max(aTimeOut, 0)));
    uint32_t result = DBIERR_SERVERCOMMLOST;
    try {
        uint8_t record[krLoginRecordSize];
        {
            std::lock_guard guard(brtTransport->ConnectionCipherLock());
            krBuildLoginRecord(brtTransport->ConnectionCipher(), aUserName, aPassword, aTimeOut,
                               aClientVersion, record);
        }
        brtTransport->Write(connection, krCallbackTransportID, 0, 0, 1, krMsgLogin, 0, 0, 0, record,
                            krLoginRecordSize);
        TkrBaseHeader answer;
        uint8_t reply[8] = {};
        const uint32_t got = connection->Read(answer, reply, sizeof reply);
        if (answer.bhMsgType == krMsgLoginAnswer && answer.bhMsgID == 1) {
            result = answer.bhErrorCode;
            if (result == 0) {
                if (got < 8) result = DBIERR_SERVERCOMMLOST;
                aSessionID = krGetLE32(reply);
                aServerVersion = static_cast<int32_t>(krGetLE32(reply + 4));
            }
        }
    } catch (...) {
        brtLoseCallback(connection);
        return DBIERR_SERVERCOMMLOST;
    }
    connection->Deactivate();
    return result;
}

void TkrBaseRemoteTransport::TerminateConnection(TkrSessionID aSessionID, uint32_t aTimeOut) {
    TkrBaseServerConnection* connection = nullptr;
    try {
        connection = brtGetCallbackConnection(aTimeOut);
    } catch (...) {
        return;
    }
    try {
        brtTransport->Write(connection, krCallbackTransportID, aSessionID, 0, 0, krMsgCloseSession, 0, 0, 0,
                            nullptr, 0);
    } catch (...) {
        brtLoseCallback(connection);
        return;
    }
    connection->Deactivate();
}

void TkrBaseRemoteTransport::Post(bool aCallback, TkrSessionID aSessionID, int32_t aThreadPriority,
                                  TkrMsgID aMsgID, const void* aData, uint32_t aLength, uint32_t aTimeOut) {
    if (!brtSupportsCallbacks.load()) return;
    TkrBaseServerConnection* connection = brtGetCallbackConnection(aTimeOut);
    try {
        std::vector<uint8_t> work;
        uint32_t sendLength = 0;
        uint32_t uncompressed = 0;
        const uint8_t type = brtTransport->CompressType();
        const void* bytes = brtTransport->btCompress(type, aData, aLength, work, sendLength, uncompressed);
        brtTransport->Write(connection, aCallback ? 0 : krCallbackTransportID, aSessionID, aThreadPriority,
                            aMsgID, krMsgPost, 0, type, uncompressed, bytes, sendLength);
    } catch (...) {
        brtLoseCallback(connection);
        return;
    }
    connection->Deactivate();
}

void TkrBaseRemoteTransport::Request(bool aCallback, TkrSessionID aSessionID, int32_t aThreadPriority,
                                     TkrMsgID aMsgID, uint32_t aTimeOut, const void* aData, uint32_t aLength,
                                     TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    if (!brtSupportsCallbacks.load()) {
        brtTransport->btDoCallBack(aReplyCallback, aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie,
                                   0);
        return;
    }
    TkrBaseServerConnection* connection = brtGetCallbackConnection(aTimeOut);
    try {
        std::vector<uint8_t> work;
        uint32_t sendLength = 0;
        uint32_t uncompressed = 0;
        const uint8_t type = brtTransport->CompressType();
        const void* bytes = brtTransport->btCompress(type, aData, aLength, work, sendLength, uncompressed);
        connection->Transact(aCallback ? 0 : krCallbackTransportID, aSessionID, aThreadPriority, aMsgID,
                             krMsgRequest, 0, type, uncompressed, bytes, sendLength, aReplyCallback,
                             aReplyCookie);
    } catch (...) {
        brtLoseCallback(connection);
        brtTransport->btDoCallBack(aReplyCallback, aMsgID, DBIERR_SERVERCOMMLOST, nullptr, 0, aReplyCookie,
                                   0);
        return;
    }
    connection->Deactivate();
}

std::vector<TkrBaseRemoteSession*> TkrBaseRemoteTransport::brtLockedSessions() {
    std::vector<TkrBaseRemoteSession*> sessions;
    std::lock_guard guard(brtListLock);
    for (auto it = brtSessions.rbegin(); it != brtSessions.rend(); ++it)
        if ((*it)->TryLock()) sessions.push_back(*it);
    return sessions;
}

void TkrBaseRemoteTransport::brtInformSessionOfHeartFailure() {
    for (TkrBaseRemoteSession* session : brtLockedSessions()) {
        Quietly([&] { session->brsHeartFailure(); });
        session->Unlock();
    }
}

namespace {

// The connections of aList, each held so that none is freed while it is disconnected outside the lock;
// connections already on their way out are left to finish.
std::vector<TkrBaseServerConnection*> HeldConnections(TkrPadlock& aLock,
                                                      const std::vector<TkrBaseServerConnection*>& aList) {
    std::vector<TkrBaseServerConnection*> held;
    std::lock_guard guard(aLock);
    held.reserve(aList.size());
    for (TkrBaseServerConnection* connection : aList)
        if (connection->Hold()) held.push_back(connection);
    return held;
}

// Disconnects held connections, newest first, and lets them go.
void ForceDisconnectHeld(const std::vector<TkrBaseServerConnection*>& aHeld) {
    for (auto it = aHeld.rbegin(); it != aHeld.rend(); ++it) Quietly([&] { (*it)->ForceDisconnect(); });
    for (TkrBaseServerConnection* connection : aHeld) connection->Release();
}

// Waits in 10 ms steps while aPending answers true, at most about aLimitMs.
template <class F>
void WaitSteps(F&& aPending, uint32_t aLimitMs) {
    for (uint32_t waited = 0; aPending() && waited < aLimitMs; waited += 10) os::Sleep(10);
}

}  // namespace

void TkrBaseRemoteTransport::brtTerminateCallbacks() {
    const uint32_t limit = std::max<uint32_t>(brtTransport->Timeout(), 1000);
    WaitSteps(
        [&] {
            const int32_t waiting = brtWaitingForCallbacks.load();
            for (int32_t i = 0; i <= waiting; ++i) brtCallbackEvent.Set();
            return waiting > 0;
        },
        limit);
    WaitSteps(
        [&] {
            ForceDisconnectHeld(HeldConnections(brtListLock, brtCallbacks));
            std::lock_guard guard(brtListLock);
            return !brtCallbacks.empty();
        },
        limit);
}

void TkrBaseRemoteTransport::brtTerminateConnections() {
    const uint32_t limit = std::max<uint32_t>(brtTransport->Timeout(), 1000);
    bool forced = false;
    WaitSteps(
        [&] {
            if (!forced) {
                ForceDisconnectHeld(HeldConnections(brtListLock, brtConnections));
                forced = true;
            }
            std::lock_guard guard(brtListLock);
            return !brtConnections.empty();
        },
        limit);
}

void TkrBaseRemoteTransport::brtFreeSessions() {
    for (TkrBaseRemoteSession* session : brtLockedSessions()) {
        session->Free();
        session->Unlock();
    }
}

void TkrBaseRemoteTransport::brtHeartFailure() {
    Lock();
    if (brtFailed.exchange(1) == 0) {
        const size_t connections = ConnectionCount();
        bool raised = false;
        try {
            brtInformSessionOfHeartFailure();
            brtTerminateCallbacks();
            brtTerminateConnections();
        } catch (...) {
            raised = true;
        }
        Quietly([&] { brtFreeSessions(); });
        // Connections that went while the sessions were still there could not free the record.
        if (!raised && (connections == 0 || ConnectionCount() == 0)) Free();
    }
    Unlock();
}

// ---- Remote session ----

TkrBaseRemoteSession::TkrBaseRemoteSession(TkrBasePooledTransport* aTransport,
                                           TkrBaseRemoteTransport* aRemoteTransport,
                                           TkrSessionID aEngineSessionID, uint32_t aClientVersion,
                                           uint32_t aServerVersion)
    : brsClientVersion(aClientVersion),
      brsServerVersion(aServerVersion),
      brsTransport(aTransport),
      brsRemoteTransport(aRemoteTransport),
      brsSessionID(aEngineSessionID) {
    if (aRemoteTransport != nullptr) {
        aRemoteTransport->Lock();
        aRemoteTransport->brtAddSession(this);
        brsAddedToRemoteTransport = true;
    }
    aTransport->btAddRemoteSession(this);
    brsAddedToTransport = true;
    {
        auto& registry = RemoteSessions();
        TkrPortalWriteGuard guard(registry.Portal);
        brsID = NewHandle(registry.Items, 1);
        registry.Items.emplace(brsID, this);
    }
    brsMagicNumber = kRemoteSessionMagic;
}

TkrBaseRemoteSession::~TkrBaseRemoteSession() = default;

void TkrBaseRemoteSession::Lock() noexcept { brsLock.fetch_add(1); }

bool TkrBaseRemoteSession::TryLock() noexcept { return TryHold(brsLock, brsFreeing); }

void TkrBaseRemoteSession::Unlock() noexcept {
    if (DropHold(brsLock, brsFreeing)) Destroy();
}

void TkrBaseRemoteSession::Free() noexcept {
    if (DropCreationHold(RemoteSessions().Portal, brsLock, brsFreeing, brsDestroying,
                         [this] { brsRemoveFromTransports(); }))
        Destroy();
}

void TkrBaseRemoteSession::brsRemoveFromTransports() noexcept {
    if (std::exchange(brsAddedToTransport, false)) brsTransport->btRemoveRemoteSession(this);
    if (std::exchange(brsAddedToRemoteTransport, false)) brsRemoteTransport->brtRemoveSession(this);
}

uint32_t TkrBaseRemoteSession::LookupByID(TkrBaseRemoteTransport* aRemoteTransport, TkrSessionID aID,
                                          TkrBaseRemoteSession*& aSession) {
    aSession = nullptr;
    if (aID == 0 || aID == 0xFFFFFFFFu) return DBIERR_INVALIDHNDL;
    auto& registry = RemoteSessions();
    TkrPortalReadGuard guard(registry.Portal);
    auto it = registry.Items.find(aID);
    if (it == registry.Items.end()) return DBIERR_INVALIDHNDL;
    TkrBaseRemoteSession* session = it->second;
    if (session->brsDestroying.load() != 0 || session->brsFailed.load() != 0 ||
        session->brsRemoteTransport != aRemoteTransport)
        return DBIERR_INVALIDHNDL;
    session->Lock();
    aSession = session;
    return 0;
}

void TkrBaseRemoteSession::Destroy() noexcept {
    if (brsMagicNumber != kRemoteSessionMagic || brsDestroying.load() != 1)
        krAssertionFailure(kUnit, __LINE__);
    Ref<IkrInternalSessionCallback> callback;
    {
        std::lock_guard guard(brsCallbackLock);
        callback = std::move(brsCallback);
    }
    if (callback) Quietly([&] { callback->Disconnect(); });
    callback = nullptr;
    Quietly([&] { brsTransport->btRemoveSession(brsSessionID); });
    {
        auto& registry = RemoteSessions();
        TkrPortalWriteGuard guard(registry.Portal);
        registry.Items.erase(brsID);
    }
    if (brsRemoteTransport != nullptr) brsRemoteTransport->Unlock();
    brsMagicNumber = 0;
    delete this;
}

void TkrBaseRemoteSession::brsHeartFailure() {
    Ref<IkrInternalSessionCallback> callback;
    {
        std::lock_guard guard(brsCallbackLock);
        callback = std::move(brsCallback);
    }
    if (callback) callback->Disconnect();
    if (brsFailed.exchange(1) == 0) brsTransport->btSessionFailed(brsSessionID);
}

Ref<IkrSessionCallback> TkrBaseRemoteSession::GetSessionCallback() {
    std::lock_guard guard(brsCallbackLock);
    if (!brsCallback && brsDestroying.load() == 0 && brsFailed.load() == 0 && brsRemoteTransport != nullptr)
        brsCallback = TkrRemoteSessionCallback::Create(brsRemoteTransport->TransportID(), brsID);
    return Ref<IkrSessionCallback>(brsCallback.get());
}

}  // namespace kr
