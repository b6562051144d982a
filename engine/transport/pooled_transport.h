#pragma once
// The pooled transport: the common core of the stream transports (one class for both ends).
//
// Listen mode (server): every connected client process is a remote transport record, each of its
// sessions a remote session record, both named on the wire by random 32-bit handles that are only ever
// looked up in registries of live records. Connections are bound to their client by a connect (10) or
// attach (12); a connection takes nothing else before that, and every later frame must carry the handle
// its connection is bound to. Received frames are dispatched by type; requests and posts go to the
// command handler on the thread that completed their read. Server threads take completion packets from
// the transport's completion queue (keys: 1 exit, 2 breath, 3 supervision, otherwise a connection id);
// the pool grows by one whenever a thread takes a packet and leaves none waiting, up to MaxServerThreads.
// A watchdog thread fails clients that stayed silent for more than twice their announced heartbeat
// interval, or had no connection for longer than LostConnectionTimeout; failing a client fails and then
// frees its sessions (the command handler is told of both). Silence is judged at the moment a tick
// begins, once every completion queued before it has been taken; a completion is its client's sign of
// life from the moment a server thread takes it, and a client is not judged while a thread works on
// one of its connections (what it sends meanwhile waits unread).
//
// Send mode (client): a pool of connections to one server; the first makes the connect exchange, the
// later ones attach; requests borrow an idle connection; heartbeat and callback threads run while the
// transport is started.
//
// Object lifetimes: connections and records carry hold counts that start at 0 (the owner's implicit
// hold); the release that takes a count to -1 destroys the object, exactly once. A completion names its
// connection by id; an id whose connection has gone finds nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/portal.h"
#include "engine/foundation/thread_safe_stack.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/transport_base.h"
#include "platform/completion_queue.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kr {

class TkrBasePooledTransport;
class TkrBaseRemoteTransport;
class TkrBaseRemoteSession;
class TkrRemoteSessionCallback;

KR_DECLARE_EXCEPTION(EkrPooledTransportException, EkrTransportException);

// Completion keys; any other key is a connection id.
inline constexpr uintptr_t krKeyExit = 1;
inline constexpr uintptr_t krKeyBreath = 2;
inline constexpr uintptr_t krKeyWatchdog = 3;

// The enumeration names of thread priorities in settings streams ("tpIdle" .. "tpTimeCritical").
std::u16string krPriorityToName(int32_t aPriority);
bool krNameToPriority(std::u16string_view aName, int32_t& aPriority);

// ---- Connections ----

class TkrBaseConnection {
  public:
    explicit TkrBaseConnection(TkrBasePooledTransport* aTransport);
    virtual ~TkrBaseConnection();
    TkrBaseConnection(const TkrBaseConnection&) = delete;
    TkrBaseConnection& operator=(const TkrBaseConnection&) = delete;

    TkrBasePooledTransport* Transport() const noexcept { return bcTransport; }
    // The id completions name the connection by (never 0 to 3).
    uint32_t ConnectionID() const noexcept { return bcID; }
    std::u16string RemoteAddress() const { return bcGetRemoteAddress(); }

    // One more hold; false when the connection is already going.
    bool Hold() noexcept;
    // Gives a hold back; the release that takes the count to -1 destroys the connection (answers true
    // then).
    bool Release() noexcept;
    // Destroys the connection once; the caller must hold no hold of its own.
    void Free() noexcept;
    bool Destroying() const noexcept { return bcDestroying.load() != 0; }
    int32_t HoldCount() const noexcept { return bcActive.load(); }

    virtual void bcMessageReceived() {}
    virtual std::u16string bcGetRemoteAddress() const { return {}; }
    // A user gives the connection back.
    virtual void Deactivate() = 0;
    // Writes one frame (Part of the frame rules: error-text block, header version of this end).
    virtual void DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                         TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                         uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) = 0;
    // Reads one whole frame: the header, and at most aBufferSize payload bytes into aBuffer (the rest of
    // the payload is read and dropped); answers the payload bytes stored. A lost connection raises 11276.
    virtual uint32_t Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) = 0;
    // Reads the answer to a request and hands it to the callback (11276 for anything but a reply).
    virtual void Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) = 0;
    // Writes, then reads the answer into the callback.
    void Transact(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                  TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                  uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize,
                  TkrReplyCallback aReplyCallback, void* aReplyCookie);
    virtual void ForceDisconnect() = 0;

  protected:
    // Runs once, before the destructor, while the whole object exists.
    virtual void bcBeforeDestruction() {}

  private:
    TkrBasePooledTransport* bcTransport;
    uint32_t bcID = 0;
    std::atomic<int32_t> bcDestroying{0};
    std::atomic<int32_t> bcActive{0};
};

class TkrBaseServerConnection : public TkrBaseConnection {
  public:
    explicit TkrBaseServerConnection(TkrBasePooledTransport* aTransport);
    ~TkrBaseServerConnection() override;

    // The handle of the client transport the connection is bound to (0: unbound).
    TkrTransportID BoundTransportID() const noexcept { return bscBoundID.load(); }
    uint8_t BoundMsgVersion() const noexcept { return bscMsgVersion; }
    bool IsCallback() const noexcept { return bscIsCallback.load(); }
    // The transport's clock when the connection was made.
    uint64_t CreatedAt() const noexcept { return bscCreatedAt; }
    void SetRemoteTransport(TkrBaseRemoteTransport* aRemoteTransport);
    // Unbinds (the client transport counts one connection less).
    virtual void ConnectionLost();
    // The connection becomes an idle callback connection of its client.
    virtual void SetAsCallback();
    // Posts a completion for the connection to its transport's queue (handled like completed I/O).
    void QueueIoCompleted(uintptr_t aBytes, uint32_t aError);
    // A completion of the connection's I/O, on a server thread under a hold.
    virtual void IoCompleted(uintptr_t aBytes, uint32_t aError) = 0;
    // Frames above 64 KiB are taken once a session was logged in on the connection.
    virtual void SetLoggedIn() {}
    // A callback connection became idle: from now on its peer's going is noticed.
    virtual void bscWatchIdle() {}
    void Deactivate() override;
    void bcMessageReceived() override;
    // A server thread took a completion of the connection: a sign of life of its client, which is not
    // judged silent while the thread works on the connection (what the client sends meanwhile waits in
    // the connection). Answers the client's handle for EndAttending (0: none).
    TkrTransportID BeginAttending();
    static void EndAttending(TkrTransportID aAttended);

  protected:
    void bcBeforeDestruction() override;
    std::atomic<int32_t> bscClosing{0};

  private:
    // Set when the connection binds; cleared by whichever of the loss or the destruction comes first.
    std::atomic<TkrBaseRemoteTransport*> bscRemoteTransport{nullptr};
    std::atomic<TkrTransportID> bscBoundID{0};
    uint8_t bscMsgVersion = 0;
    std::atomic<bool> bscIsCallback{false};
    uint64_t bscCreatedAt = 0;
};

class TkrBaseClientConnection : public TkrBaseConnection {
  public:
    explicit TkrBaseClientConnection(TkrBasePooledTransport* aTransport);
    ~TkrBaseClientConnection() override;
    // Back to the transport's idle connections.
    void Deactivate() override;
    // Reads one frame and hands it to the transport's dispatch (callback threads).
    virtual void ReadMessage() = 0;

  protected:
    void bcBeforeDestruction() override;
};

// ---- Records of the server ----

class TkrBaseRemoteTransport {
  public:
    TkrBaseRemoteTransport(TkrBasePooledTransport* aTransport, std::u16string aRemoteAddress,
                           uint8_t aRemoteMsgVersion, uint64_t aHeartbeatInterval);
    virtual ~TkrBaseRemoteTransport();

    TkrTransportID TransportID() const noexcept { return brtID; }
    uint32_t Marker() const noexcept { return brtMarker; }
    const std::u16string& RemoteAddress() const noexcept { return brtRemoteAddress; }
    uint8_t RemoteMsgVersion() const noexcept { return brtRemoteMsgVersion; }
    uint64_t HeartbeatInterval() const noexcept { return brtHeartbeatInterval; }
    uint64_t LastMessage() const noexcept { return brtLastMessage.load(); }
    bool IsLost() const noexcept { return brtIsLost.load(); }
    // A server thread is working on a connection of the client.
    bool Attended() const noexcept { return brtAttended.load() > 0; }
    bool Failed() const noexcept { return brtFailed.load() != 0; }
    bool Closing() const noexcept {
        return brtDestroying.load() != 0 || brtFailed.load() != 0 || brtFreeing.load() != 0;
    }
    size_t SessionCount() const;
    size_t ConnectionCount() const;
    size_t IdleCallbackCount() const;

    void Lock() noexcept;
    // Locks the record unless its destruction has begun (for records found in a list, not a registry).
    bool TryLock() noexcept;
    void Unlock() noexcept;
    // Drops the owner's reference once (under the registry's write lock).
    void Free() noexcept;
    // The live record of aID, locked; 9990 for 0, 0xFFFFFFFF, unknown, failed or closing records.
    static uint32_t LookupByID(TkrTransportID aID, TkrBaseRemoteTransport*& aRecord);

    virtual void brtMessageReceived();
    virtual void brtHeartFailure();

    uint32_t EstablishConnection(const std::u16string& aUserName, const std::u16string& aPassword,
                                 int32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                 TkrSessionID& aSessionID);
    void TerminateConnection(TkrSessionID aSessionID, uint32_t aTimeOut);
    void Post(bool aCallback, TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID,
              const void* aData, uint32_t aLength, uint32_t aTimeOut);
    void Request(bool aCallback, TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID,
                 uint32_t aTimeOut, const void* aData, uint32_t aLength, TkrReplyCallback aReplyCallback,
                 void* aReplyCookie);

    void brtAddConnection(TkrBaseServerConnection* aConnection);
    // A session logged in: every connection of the client, now and later, takes frames above 64 KiB.
    void brtSetLoggedIn();
    void brtAddSession(TkrBaseRemoteSession* aSession);
    void brtAddCallback(TkrBaseServerConnection* aConnection);
    void brtRemoveConnection(TkrBaseServerConnection* aConnection);
    // Takes a callback connection out of the idle pool only (it was lost while it went back).
    void brtForgetCallback(TkrBaseServerConnection* aConnection);
    void brtRemoveSession(TkrBaseRemoteSession* aSession);

  private:
    friend class TkrBasePooledTransport;
    friend class TkrBaseServerConnection;
    // A held idle callback connection; waits up to the transport's Timeout in all.
    TkrBaseServerConnection* brtGetCallbackConnection(uint32_t aTimeOut);
    void brtLoseCallback(TkrBaseServerConnection* aConnection) noexcept;
    // The client's sessions, last first, each locked (the caller unlocks them).
    std::vector<TkrBaseRemoteSession*> brtLockedSessions();
    void brtInformSessionOfHeartFailure();
    void brtTerminateCallbacks();
    void brtTerminateConnections();
    void brtFreeSessions();
    void Destroy() noexcept;

    uint32_t brtMagicNumber = 0;
    TkrTransportID brtID = 0;
    uint32_t brtMarker = 0;
    std::u16string brtRemoteAddress;
    uint8_t brtRemoteMsgVersion;
    TkrBasePooledTransport* brtTransport;
    std::atomic<uint64_t> brtLastMessage{0};
    uint64_t brtHeartbeatInterval;
    std::atomic<bool> brtIsLost{false};
    std::atomic<int32_t> brtAttended{0};
    mutable TkrPadlock brtListLock;
    std::vector<TkrBaseServerConnection*> brtConnections;
    std::atomic<bool> brtLoggedIn{false};
    std::vector<TkrBaseRemoteSession*> brtSessions;
    std::vector<TkrBaseServerConnection*> brtCallbacks;
    os::Event brtCallbackEvent{false, false};
    std::atomic<int32_t> brtWaitingForCallbacks{0};
    std::atomic<bool> brtSupportsCallbacks{false};
    std::atomic<int32_t> brtDestroying{0};
    std::atomic<int32_t> brtFailed{0};
    std::atomic<int32_t> brtFreeing{0};
    std::atomic<int32_t> brtLock{0};
};

class TkrBaseRemoteSession {
  public:
    TkrBaseRemoteSession(TkrBasePooledTransport* aTransport, TkrBaseRemoteTransport* aRemoteTransport,
                         TkrSessionID aEngineSessionID, uint32_t aClientVersion, uint32_t aServerVersion);
    virtual ~TkrBaseRemoteSession();

    TkrSessionID SessionHandle() const noexcept { return brsID; }
    TkrSessionID EngineSessionID() const noexcept { return brsSessionID; }
    TkrBaseRemoteTransport* RemoteTransport() const noexcept { return brsRemoteTransport; }
    int32_t MinVersion() const noexcept {
        return static_cast<int32_t>(std::min(brsClientVersion, brsServerVersion));
    }
    bool Failed() const noexcept { return brsFailed.load() != 0; }

    void Lock() noexcept;
    bool TryLock() noexcept;
    void Unlock() noexcept;
    void Free() noexcept;
    // The live session aID of aRemoteTransport (nullptr: a session without client transport), locked.
    static uint32_t LookupByID(TkrBaseRemoteTransport* aRemoteTransport, TkrSessionID aID,
                               TkrBaseRemoteSession*& aSession);

    virtual void brsHeartFailure();
    Ref<IkrSessionCallback> GetSessionCallback();

  private:
    void brsRemoveFromTransports() noexcept;
    void Destroy() noexcept;

    uint32_t brsMagicNumber = 0;
    TkrSessionID brsID = 0;
    uint32_t brsClientVersion;
    uint32_t brsServerVersion;
    TkrBasePooledTransport* brsTransport;
    TkrBaseRemoteTransport* brsRemoteTransport;
    bool brsAddedToTransport = false;
    bool brsAddedToRemoteTransport = false;
    TkrSessionID brsSessionID;
    std::atomic<int32_t> brsLock{0};
    std::atomic<int32_t> brsFailed{0};
    std::atomic<int32_t> brsDestroying{0};
    std::atomic<int32_t> brsFreeing{0};
    TkrPadlock brsCallbackLock;
    Ref<IkrInternalSessionCallback> brsCallback;
};

// ---- The transport ----

// What a thread does while a client connection waits for its peer: called every aInterval ms with the
// event the connection waits on (the wake mask of the original platform is kept, not used).
using TkrNetIdleEvent = std::function<void(void* aSender, os::Event* aWaitEvent)>;

class TkrBasePooledTransport : public TkrBaseDirectTransport {
    KR_OS_CLASS(TkrBasePooledTransport, TkrBaseDirectTransport)

  public:
    using TkrClock = std::function<uint64_t()>;

    explicit TkrBasePooledTransport(os::Component* aOwner);
    ~TkrBasePooledTransport() override;
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrPooledTransportException>();
    }

    // --- Properties (guarded ones raise outside the states that allow a change) ---
    uint16_t Port() const noexcept { return btPort; }
    void SetPort(uint16_t aValue);
    uint8_t CompressType() const noexcept { return btCompressType.load(); }
    void SetCompressType(uint8_t aValue) noexcept { btCompressType.store(aValue); }
    uint32_t CompressLimit() const noexcept { return btCompressLimit.load(); }
    void SetCompressLimit(uint32_t aValue) noexcept { btCompressLimit.store(aValue); }
    int32_t ServerThreadPriority() const noexcept { return btServerThreadPriority; }
    void SetServerThreadPriority(int32_t aValue);
    uint8_t ConcurrentIOCPThreads() const noexcept { return btConcurrentIOCPThreads; }
    void SetConcurrentIOCPThreads(uint8_t aValue);
    int32_t HeartbeatThreadPriority() const noexcept { return btHeartbeatThreadPriority; }
    void SetHeartbeatThreadPriority(int32_t aValue);
    uint32_t HeartbeatInterval() const noexcept { return btHeartbeatInterval.load(); }
    void SetHeartbeatInterval(uint32_t aValue);
    int32_t WatchdogThreadPriority() const noexcept { return btWatchdogThreadPriority; }
    void SetWatchdogThreadPriority(int32_t aValue);
    uint32_t WatchdogInterval() const noexcept { return btWatchdogInterval.load(); }
    void SetWatchdogInterval(uint32_t aValue);
    uint32_t LostConnectionTimeout() const noexcept { return btLostConnectionTimeout.load(); }
    void SetLostConnectionTimeout(uint32_t aValue);
    int32_t CallbackThreadPriority() const noexcept { return btCallbackThreadPriority; }
    void SetCallbackThreadPriority(int32_t aValue);
    uint8_t CallbackThreadCount() const noexcept { return btCallbackThreadCount; }
    void SetCallbackThreadCount(uint8_t aValue);
    // Largest frame and largest expanded payload (default 256 MiB); only while Inactive.
    uint64_t MaxMessageSize() const noexcept { return btMaxMessageSize.load(); }
    void SetMaxMessageSize(uint64_t aValue);
    // Upper limit of server threads (default 4 per processor); only while Inactive.
    uint32_t MaxServerThreads() const noexcept { return btMaxServerThreads; }
    void SetMaxServerThreads(uint32_t aValue);
    // The 64-byte connection key of login records; only while Inactive. Never logged.
    void SetConnectionKey(std::string_view aKey);

    // --- The transport's operations ---
    uint32_t EstablishConnection(TkrTransportID aTransportID, const std::u16string& aUserName,
                                 const std::u16string& aPassword, int32_t aTimeOut, int32_t aClientVersion,
                                 int32_t& aServerVersion, TkrSessionID& aSessionID) override;
    void Request(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                 TkrMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, uint32_t aRequestDataLen,
                 TkrReplyCallback aReplyCallback, void* aReplyCookie) override;
    void Post(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID,
              const void* aRequestData, uint32_t aRequestDataLen, uint32_t aTimeOut) override;
    void Broadcast(TkrMsgID aMsgID, int32_t aThreadPriority, const void* aRequestData,
                   uint32_t aRequestDataLen, uint32_t aTimeOut) override;
    void TerminateConnection(TkrTransportID aTransportID, TkrSessionID aSessionID,
                             uint32_t aTimeOut) override;
    bool IsConnected() override;
    int32_t ConnectionCount() override;
    void Write(TkrBaseConnection* aConnection, TkrTransportID aTransportID, TkrSessionID aSessionID,
               int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
               uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
               uint32_t aBufferSize) override;

    // Every complete frame a connection read (server connections and client callback connections).
    void btMessageReceived(TkrBaseConnection* aConnection, TkrBaseHeader& aHeader, const uint8_t* aPayload,
                           uint64_t aLength);
    // Expands a compressed payload (counting the time it took); raises for a payload that does not fit.
    void btExpand(const TkrBaseHeader& aHeader, const uint8_t* aData, uint64_t aLength,
                  std::vector<uint8_t>& aExpanded);
    // Expands a reply when compressed and hands it to the callback.
    void btHandleCompressedReply(const TkrBaseHeader& aHeader, const uint8_t* aData, uint64_t aLength,
                                 TkrReplyCallback aReplyCallback, void* aReplyCookie);

    // --- Supervision ---
    // Fails the client transports that stayed silent or lost too long (at the transport's clock, or
    // at aNow).
    void btCheckHeartbeat();
    void btCheckHeartbeat(uint64_t aNow);
    // One tick of the watchdog: the clients are judged at the moment the tick began, once everything
    // that arrived before it has been taken, so that messages still queued behind others count.
    void btWatchdogTick();
    // Returns once every completion posted before the call has been taken by a server thread (or the
    // transport stops).
    void btBreath();
    // Sends one heartbeat (send mode); raises when none could be sent.
    void btSendHeartbeat();
    // Milliseconds of a monotonic clock; replaceable for tests.
    uint64_t Now() const { return btClock ? btClock() : DefaultNow(); }
    void SetClock(TkrClock aClock) { btClock = std::move(aClock); }

    // --- What connections and records use ---
    os::CompletionQueue& CompletionQueue() noexcept { return btQueue; }
    os::ReadinessReactor* Reactor() noexcept { return btReactor.get(); }
    void btAddServerConnection(TkrBaseServerConnection* aConnection);
    void btRemoveServerConnection(TkrBaseServerConnection* aConnection);
    void btAddClientConnection(TkrBaseClientConnection* aConnection);
    void btRemoveClientConnection(TkrBaseClientConnection* aConnection);
    void btAddRemoteTransport(TkrBaseRemoteTransport* aRecord);
    void btRemoveRemoteTransport(TkrBaseRemoteTransport* aRecord);
    void btAddRemoteSession(TkrBaseRemoteSession* aSession);
    void btRemoveRemoteSession(TkrBaseRemoteSession* aSession);
    void btPushIdleConnection(TkrBaseClientConnection* aConnection);
    TkrBlowFishRC4& ConnectionCipher() noexcept { return *btBlowFish; }
    TkrPadlock& ConnectionCipherLock() noexcept { return btBlowFishPadlock; }
    using TkrBaseTransport::btDoCallBack;
    using TkrBaseTransport::btRemoveSession;
    using TkrBaseTransport::btSessionFailed;
    // Compresses aData into aWork when the rules say so; answers the bytes to send and sets the
    // uncompressed size (0: plain).
    const void* btCompress(uint8_t aCompressType, const void* aData, uint32_t aLength,
                           std::vector<uint8_t>& aWork, uint32_t& aSendLength, uint32_t& aUncompressedSize);
    // A client connection, connected and attached, owned by the caller until Deactivate or Free.
    TkrBaseClientConnection* btGetClientConnection();
    TkrTransportID ClientTransportID() const noexcept { return btTransportID.load(); }
    bool ClientFailed() const noexcept { return btFailed.load(); }

    // The calling thread's net-idle handler.
    static void SetNetIdle(TkrNetIdleEvent aHandler, uint32_t aInterval, uint32_t aWakeMask);
    // True when the thread has a handler (interval and mask are set only then).
    static bool GetNetIdle(TkrNetIdleEvent& aHandler, uint32_t& aInterval, uint32_t& aWakeMask);

    // Counts for tests and statistics.
    size_t ServerConnectionCount() const;
    size_t ClientConnectionCount() const;
    // Disconnects the server connections that have bound no client transport for aAge ms or longer.
    void DisconnectUnbound(uint64_t aAge);
    size_t RemoteTransportCount() const;
    size_t RemoteSessionCount() const;
    size_t ServerThreadCount() const;
    int32_t WaitingThreads() const noexcept { return btWaitingThreads.load(); }

    // --- Component operations ---
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;
    void GetStatsCaptions(os::StringList& aList) override;
    void GetStatsValues(os::StringList& aList) override;

  protected:
    // The subclass's client connection (its constructor connects); raises when none can be made.
    virtual TkrBaseClientConnection* btCreateClientConnection() = 0;
    virtual std::u16string btGetConnectionsName() { return u"Connections"; }
    // Listen mode: the subclass serves once it calls this (its listeners run).
    void btSetServerStarted(bool aValue) noexcept { btServerStarted.store(aValue); }
    bool btIsServerStarted() const noexcept { return btServerStarted.load(); }
    // Starts one more server thread unless the cap is reached.
    void btAddServerThread();
    // Forces the server connections that aWhich picks to disconnect; answers whether any were open.
    bool btForceDisconnectWhere(const std::function<bool(TkrBaseServerConnection&)>& aWhich);

    void btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                         uint32_t aReplyDataLen) override;
    Ref<IkrSessionCallback> btInternalGetSessionCallback() override;
    void scInitializing() override;
    void scStarting() override;
    void scStopping() override;

  private:
    struct ServerThread {
        os::Thread Thread;
    };
    struct LoginFailures {
        uint32_t Count = 0;
        uint64_t NotBefore = 0;
        uint64_t Last = 0;
    };

    static uint64_t DefaultNow();
    void btAnswer(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader, uint8_t aType,
                  uint32_t aError, TkrTransportID aTransportID, TkrSessionID aSessionID,
                  const void* aData = nullptr, uint32_t aLength = 0);
    void btPayloadReceived(TkrBaseConnection* aConnection, TkrBaseHeader& aHeader, const uint8_t* aPayload,
                           uint64_t aLength);
    void btRequestTransport(TkrBaseServerConnection* aConnection, const TkrBaseHeader& aHeader,
                            const uint8_t* aPayload, uint64_t aLength);
    void btAttachTransport(TkrBaseServerConnection* aConnection, const TkrBaseHeader& aHeader,
                           const uint8_t* aPayload, uint64_t aLength);
    void btEstablishConnection(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader,
                               const uint8_t* aPayload, uint64_t aLength);
    void btTerminateConnection(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader);
    void btHeartbeatReceived(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader);
    void btSetAsCallback(TkrBaseServerConnection* aConnection, const TkrBaseHeader& aHeader);
    // The record the frame names, when it is the one the connection is bound to (locked), or 9990.
    uint32_t btBoundRecord(TkrBaseConnection* aConnection, const TkrBaseHeader& aHeader,
                           TkrBaseRemoteTransport*& aRecord);
    // Listen mode: the locked record of the client a request or post goes to (transport id 0 names an
    // engine session: its client, with the session's handle and the callback flag); nullptr when none.
    TkrBaseRemoteTransport* btFindClient(TkrTransportID aTransportID, TkrSessionID& aSessionID,
                                         bool& aCallback);
    // Send mode: the client lost its server; the first call tells the connection-lost event.
    void btClientFailed() noexcept;
    bool btLoginDelayed(const std::u16string& aAddress);
    void btLoginFailed(const std::u16string& aAddress, bool aFailed);
    void ServerThreadLoop(ServerThread* aThread);
    void WatchdogLoop();
    void HeartbeatLoop();
    void CallbackLoop(TkrBaseClientConnection* aConnection);
    // The session records, last first, each locked (the caller unlocks them).
    std::vector<TkrBaseRemoteSession*> LockedSessions();
    void btStartCallbackThreads();
    void btStopThreads();
    void btWaitWhile(const std::function<bool()>& aCondition, uint32_t aMaxSteps);

    TkrClock btClock;
    std::atomic<int32_t> btProcessing{0};
    std::atomic<bool> btFailed{false};
    os::CompletionQueue btQueue;
    std::unique_ptr<os::ReadinessReactor> btReactor;
    std::unique_ptr<TkrBlowFishRC4> btBlowFish;
    TkrPadlock btBlowFishPadlock;
    mutable TkrPadlock btServerConnectionsLock;
    std::vector<TkrBaseServerConnection*> btServerConnections;
    mutable TkrInternalReadWritePortal btRemoteTransportsPortal;
    std::vector<TkrBaseRemoteTransport*> btRemoteTransports;
    mutable TkrInternalReadWritePortal btRemoteSessionsPortal;
    std::multimap<TkrSessionID, TkrBaseRemoteSession*> btRemoteSessions;  // by engine session id
    std::atomic<bool> btServerStarted{false};
    int32_t btServerThreadPriority = 0;
    mutable TkrPadlock btServerThreadsLock;
    std::vector<std::unique_ptr<ServerThread>> btServerThreads;
    std::atomic<int32_t> btRunningServerThreads{0};
    std::atomic<int32_t> btWaitingThreads{0};
    int32_t btCallbackThreadPriority = 0;
    TkrPadlock btCallbackThreadsLock;
    std::vector<std::pair<os::Thread, TkrBaseClientConnection*>> btCallbackThreads;
    std::atomic<bool> btStopping{false};
    os::Thread btHeartbeatThread;
    os::Event btHeartbeatShutdown{true, false};
    int32_t btHeartbeatThreadPriority = 15;
    std::atomic<uint32_t> btHeartbeatInterval{10000};
    os::Thread btWatchdogThread;
    os::Event btWatchdogShutdown{true, false};
    int32_t btWatchdogThreadPriority = 2;
    std::atomic<uint32_t> btWatchdogInterval{10000};
    std::atomic<uint32_t> btLostConnectionTimeout{10000};
    std::atomic<uint32_t> btCompressLimit{512};
    std::atomic<uint8_t> btCompressType{0};
    mutable TkrPadlock btClientConnectionsLock;
    std::vector<TkrBaseClientConnection*> btClientConnections;
    TkrPadlock btConnectLock;
    TkrThreadSafeStack btAvailableConnections;
    uint8_t btCallbackThreadCount = 0;
    uint8_t btConcurrentIOCPThreads = 0;
    uint16_t btPort = 16000;
    std::atomic<TkrTransportID> btTransportID{0};
    std::atomic<uint32_t> btTransportMarker{0};
    std::atomic<uint64_t> btMaxMessageSize{krDefaultMaxMessageSize};
    uint32_t btMaxServerThreads;
    std::string btConnectionKey;
    TkrPadlock btLoginFailuresLock;
    std::unordered_map<std::u16string, LoginFailures> btLoginFailures;
};

}  // namespace kr
