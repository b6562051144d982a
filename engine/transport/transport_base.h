#pragma once
// The transport base and its link to the command handler.
//
// A transport moves engine messages between a client and a server process. In listen mode (server) it
// hands every received message, as a TkrDataMessage, to its command handler on the thread that received
// it; the handler answers with the class operation Reply, which reaches the transport serving the
// calling thread. In send mode (client) it offers Request (the reply callback is called exactly once),
// Post, EstablishConnection (log a session in) and TerminateConnection (close it).
//
// The command handler offers every message id it does not know to its started plug-in command handlers
// in the order they joined; the first that handles it answers. A request nobody answers is answered
// 15522 by the transport.
//
// Statistics and the byte-rate throttle are guarded by one padlock; the throttle sleeps after leaving it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/plugin_base.h"
#include "engine/foundation/portal.h"
#include "engine/foundation/state_component.h"
#include "engine/foundation/typed_values.h"
#include "engine/transport/server_discovery.h"
#include "engine/transport/session_interfaces.h"
#include "engine/transport/transport_types.h"
#include "platform/guid.h"

namespace kr {

class TkrBaseCommandHandler;
class TkrBasePluginCommandHandler;
class TkrBaseConnection;

KR_DECLARE_EXCEPTION(EkrTransportException, EkrStateComponentException);
KR_DECLARE_EXCEPTION(EkrCommandHandlerException, EkrStateComponentException);
KR_DECLARE_EXCEPTION(EkrPluginCommandHandlerException, EkrPluginException);

enum TkrTransportMode : uint8_t { krtmSend = 0, krtmListen = 1 };
enum TkrTransportLogOption : uint8_t { krtpLogErrors = 1, krtpLogRequests = 2, krtpLogReplies = 4 };

// How a direct reply is delivered.
enum TkrNetMsgDataType : uint8_t { nmdByteArray = 0, nmdStream = 1, nmdStreamLeavePosition = 2 };

// The cookie of TransportRequestDirectCallback.
struct TkrDirectCallbackInfo {
    TkrMsgID dciMsgID = 0;
    uint32_t dciError = 10756;  // "Operation not applicable." until a reply arrives
    void* dciReply =
        nullptr;  // void** for nmdByteArray (krGetMem block, freed by the caller), else os::Stream*
    uint32_t* dciReplyLen = nullptr;
    TkrNetMsgDataType dciReplyType = nmdByteArray;
};
// Receives a reply into the caller's variables: a foreign message id gives 15522 and touches nothing.
void TransportRequestDirectCallback(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                    uint32_t aReplyDataLen, void* aReplyCookie);

// The receiver of message 0x1201 (remote interface calls) when set.
using TkrChannelMessageHook = void (*)(const TkrDataMessage& aMessage);
extern std::atomic<TkrChannelMessageHook> krChannelMessageHook;
inline constexpr TkrMsgID krChannelMessageID = 0x1201;

// Set by the server-selection dialog: shows the names found and answers true with the chosen one.
using TkrPickServerHook = bool (*)(const os::StringList& aServerNames, std::u16string& aServerName);
extern std::atomic<TkrPickServerHook> krPickServerHook;

// The delay the throttle imposes for aBytes more bytes at aNow (ms ticks): counts within the current
// second, a new second starts from 0; at least half the ping time. Updates the counter and stamp.
uint32_t krThrottleDelay(uint32_t& aCounter, uint32_t& aLastTick, uint32_t aBytes, uint32_t aNow,
                         uint32_t aMaxBytesPerSecond, uint32_t aPingTime) noexcept;

class TkrBaseTransport : public TkrStateComponent {
    KR_OS_CLASS(TkrBaseTransport, TkrStateComponent)
    // The secured tunnel answers and serves on the transport it wraps.
    friend class TkrBaseSecuredTransport;

  public:
    using TkrAddSessionEvent = std::function<uint32_t(
        TkrBaseTransport& aSender, const std::u16string& aUserName, const std::u16string& aPassword,
        int32_t aTimeOut, int32_t aClientVersion, TkrSessionID& aSessionID, int32_t& aServerVersion)>;
    using TkrRemoveSessionEvent = std::function<uint32_t(TkrBaseTransport& aSender, TkrSessionID aSessionID)>;
    // The connection to the server was lost: for one session, or for every session (0).
    using TkrConnectionLostEvent = std::function<void(TkrBaseTransport& aSender, TkrSessionID aSessionID)>;
    using TkrChooseServerEvent =
        std::function<void(TkrBaseTransport& aSender, const os::StringList& aServerNames,
                           std::u16string& aServerName, bool& aResult)>;
    using TkrFindServersEvent = std::function<void(TkrBaseTransport& aSender, bool aStarting)>;

    explicit TkrBaseTransport(os::Component* aOwner);
    ~TkrBaseTransport() override;
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrTransportException>();
    }

    // --- Server side ---
    // Entry of every received message, on the thread that received it.
    virtual void btProcess(const TkrDataMessage& aMessage);
    // Answers the request being processed on this thread through the thread's current transport.
    static void Reply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, uint32_t aReplyDataLen);
    static TkrBaseTransport* CurrentTransport() noexcept;
    // The session callback of the session served on this thread, or nullptr.
    static Ref<IkrSessionCallback> GetSessionCallback();
    virtual uint32_t btAddSession(const std::u16string& aUserName, const std::u16string& aPassword,
                                  const std::u16string& aRemoteAddress, int32_t aTimeOut,
                                  int32_t aClientVersion, TkrSessionID& aSessionID, int32_t& aServerVersion);
    virtual uint32_t btRemoveSession(TkrSessionID aSessionID);
    virtual void btSessionFailed(TkrSessionID aSessionID);

    // --- Client side ---
    virtual uint32_t EstablishConnection(TkrTransportID aTransportID, const std::u16string& aUserName,
                                         const std::u16string& aPassword, int32_t aTimeOut,
                                         int32_t aClientVersion, int32_t& aServerVersion,
                                         TkrSessionID& aSessionID) = 0;
    virtual void Request(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                         TkrMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                         uint32_t aRequestDataLen, TkrReplyCallback aReplyCallback, void* aReplyCookie) = 0;
    virtual void Post(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                      TkrMsgID aMsgID, const void* aRequestData, uint32_t aRequestDataLen,
                      uint32_t aTimeOut) = 0;
    virtual void Broadcast(TkrMsgID aMsgID, int32_t aThreadPriority, const void* aRequestData,
                           uint32_t aRequestDataLen, uint32_t aTimeOut) = 0;
    virtual void TerminateConnection(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                     uint32_t aTimeOut) = 0;
    virtual bool IsConnected() = 0;
    virtual int32_t ConnectionCount() = 0;
    virtual std::u16string GetName() = 0;
    // Counts one message written (the base writes nothing).
    virtual void Write(TkrBaseConnection* aConnection, TkrTransportID aTransportID, TkrSessionID aSessionID,
                       int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode,
                       uint8_t aCompressType, uint32_t aUncompressedSize, const void* aBuffer,
                       uint32_t aBufferSize);
    // Starts broadcasting for servers every aInterval ms; answers reach aHandler until Stop. The base
    // transport has no discovery: its broadcast finds nothing.
    virtual Ref<IkrActiveBroadcast> BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                                   uint32_t aInterval);
    // The names of the servers that answered within aTimeout ms, sorted, each once.
    virtual void GetServerNames(os::StringList& aList, uint32_t aTimeout);
    // Waits for aTimeout ms where a transport can; false in the base (every transport returns at once).
    virtual bool Sleep(uint32_t aTimeout) {
        (void)aTimeout;
        return false;
    }
    // The addresses the transport listens on (none in the base).
    virtual void GetBoundAddresses(os::StringList& aList) { (void)aList; }
    // The protocol's short name ("ipv4", "np", ...); empty in the base.
    static std::u16string ProtocolName() { return {}; }
    void ResetMsgCount() noexcept { btMsgCount.store(0); }
    int32_t MsgCount() const noexcept { return btMsgCount.load(); }

    // --- Properties ---
    TkrTransportMode Mode() const noexcept { return btMode; }
    void SetMode(TkrTransportMode aMode) { btSetMode(aMode); }
    uint32_t Timeout() const noexcept { return btTimeout.load(); }
    void SetTimeout(uint32_t aValue) noexcept { btTimeout.store(aValue); }
    bool RespondToBroadcasts() const noexcept { return btRespondToBroadcasts; }
    void SetRespondToBroadcasts(bool aValue) { btSetRespondToBroadcasts(aValue); }
    TkrBaseCommandHandler* CommandHandler() const noexcept { return btCmdHandler; }
    void SetCommandHandler(TkrBaseCommandHandler* aHandler) { btSetCmdHandler(aHandler); }
    // The runtime server name; an empty name of a listening transport falls back to the command handler's.
    std::u16string ServerName() const;
    void SetServerName(const std::u16string& aName);
    uint8_t EventLogOptions() const noexcept { return btLogOptions; }
    void SetEventLogOptions(uint8_t aValue) noexcept { btLogOptions = aValue; }
    uint32_t MaxBytesPerSecond() const;
    void SetMaxBytesPerSecond(uint32_t aValue);
    uint32_t PingTime() const;
    void SetPingTime(uint32_t aValue);
    int32_t ThreadPriorityMin() const noexcept { return btThreadPriorityMin; }
    void SetThreadPriorityMin(int32_t aValue) noexcept { btThreadPriorityMin = aValue; }
    int32_t ThreadPriorityMax() const noexcept { return btThreadPriorityMax; }
    void SetThreadPriorityMax(int32_t aValue) noexcept { btThreadPriorityMax = aValue; }
    bool KeepStats() const noexcept { return btKeepStats; }
    void SetKeepStats(bool aValue) noexcept { btKeepStats = aValue; }
    void SetOnAddSession(TkrAddSessionEvent aEvent) { btOnAddSession = std::move(aEvent); }
    void SetOnRemoveSession(TkrRemoveSessionEvent aEvent) { btOnRemoveSession = std::move(aEvent); }
    void SetOnConnectionLost(TkrConnectionLostEvent aEvent) { btOnConnectionLost = std::move(aEvent); }
    void SetOnChooseServer(TkrChooseServerEvent aEvent) { btOnChooseServer = std::move(aEvent); }
    void SetOnFindServers(TkrFindServersEvent aEvent) { btOnFindServers = std::move(aEvent); }
    os::Guid ServerGUID();

    // Statistics, each read under the statistics padlock.
    int64_t ActualBytesSent() const;
    int64_t ActualBytesReceived() const;
    int64_t MessagesSent() const;
    int64_t MessagesReceived() const;
    int64_t UncompressedBytesSent() const;
    int64_t UncompressedBytesReceived() const;
    // Milliseconds spent compressing what was sent and expanding what was received.
    int64_t CompressTime() const;
    int64_t UncompressTime() const;

    // p limited to ThreadPriorityMin .. ThreadPriorityMax.
    int32_t btLimitThreadPriority(int32_t aPriority) const noexcept;

    // --- Component operations ---
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;
    void ClearStats() override;

  protected:
    virtual void btSetMode(TkrTransportMode aMode);
    virtual void btSetRespondToBroadcasts(bool aValue);
    virtual void btSetCmdHandler(TkrBaseCommandHandler* aHandler);
    virtual std::u16string btCheckupServerName(const std::u16string& aName) { return aName; }
    // Answers the request this thread processes (pooled transports); the base sends nothing.
    virtual void btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                 uint32_t aReplyDataLen);
    virtual Ref<IkrSessionCallback> btInternalGetSessionCallback() { return {}; }
    void btStoreSelfInThreadvar() noexcept;
    // Counts a received reply and calls the callback; the one place that calls reply callbacks.
    void btDoCallBack(TkrReplyCallback aReplyCallback, TkrMsgID aMsgID, uint32_t aErrorCode,
                      const void* aReplyData, uint32_t aReplyDataLen, void* aReplyCookie,
                      int64_t aReplyCompressedSize);
    void btIncStats(uint32_t aMessagesSent, uint32_t aUncompressedSent, uint32_t aActualSent,
                    uint32_t aMessagesReceived, uint32_t aUncompressedReceived, uint32_t aActualReceived,
                    uint32_t aCompressTime, uint32_t aUncompressTime);
    void btDoReadThrottle(uint32_t aBytes);
    void btDoWriteThrottle(uint32_t aBytes);
    // Raises "A server name must be specified for the transport" for an empty name.
    void btCheckServerName();
    // Looks for servers and chooses one: the only one, else the OnChooseServer event's or (on the main
    // thread) the selection dialog's choice, else the first name; empty when none answered.
    void btChooseServer(std::u16string& aName);
    // An empty ServerName becomes the chosen server.
    void btFindServerName();
    // Listen mode: takes the server name of the first server engine among the dependents (its
    // "ServerName" setting).
    void btDetectServer();
    // Tells the OnConnectionLost event and the dependents (krn_ConnectionLost, the session id as
    // parameter) that the connection of aSessionID, or of every session (0), was lost.
    void btConnectionLost(TkrSessionID aSessionID);
    void scInitializing() override;
    bool scShowUpTime() override { return true; }
    bool scShowLastStartErrorInStats() override { return true; }

  private:
    mutable TkrPadlock btStatsPadLock{true};
    uint32_t btSentThisSecond = 0;
    uint32_t btLastSent = 0;
    uint32_t btPingTime = 0;
    uint32_t btReceivedThisSecond = 0;
    uint32_t btLastReceived = 0;
    uint32_t btMaxBytesPerSecond = 0;
    std::u16string btServerNameRuntime;
    TkrTransportMode btMode = krtmSend;
    bool btRespondToBroadcasts = false;
    std::atomic<uint32_t> btTimeout{3000};
    TkrAddSessionEvent btOnAddSession;
    TkrRemoveSessionEvent btOnRemoveSession;
    TkrConnectionLostEvent btOnConnectionLost;
    TkrChooseServerEvent btOnChooseServer;
    TkrFindServersEvent btOnFindServers;
    TkrBaseCommandHandler* btCmdHandler = nullptr;
    uint8_t btLogOptions = 0;
    std::atomic<int32_t> btMsgCount{0};
    int64_t btActualBytesSent = 0, btActualBytesReceived = 0, btMessagesSent = 0, btMessagesReceived = 0,
            btUncompressedBytesSent = 0, btUncompressedBytesReceived = 0, btCompressTime = 0,
            btUnCompressTime = 0;
    int32_t btThreadPriorityMax = 15;
    int32_t btThreadPriorityMin = -15;
    bool btKeepStats = true;
};

// Transports that carry sessions themselves.
class TkrBaseDirectTransport : public TkrBaseTransport {
    KR_OS_CLASS(TkrBaseDirectTransport, TkrBaseTransport)
  public:
    using TkrBaseTransport::TkrBaseTransport;
};

class TkrBaseCommandHandler : public TkrStateComponent {
    KR_OS_CLASS(TkrBaseCommandHandler, TkrStateComponent)

  public:
    explicit TkrBaseCommandHandler(os::Component* aOwner);
    ~TkrBaseCommandHandler() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrCommandHandlerException>();
    }

    // Offers the message to the started plug-in handlers in the order they joined; answers nothing
    // itself when none handles it.
    virtual void bchProcess(const TkrDataMessage& aMessage);
    virtual uint32_t bchAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                                   const std::u16string& aPassword, const std::u16string& aRemoteAddress,
                                   int32_t aTimeOut, int32_t aClientVersion, TkrSessionID& aSessionID,
                                   int32_t& aServerVersion);
    virtual uint32_t bchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID);
    virtual void bchSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID);
    virtual void bchNotifyPluginsAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                                            TkrSessionID aSessionID, int32_t aVersion);
    virtual void bchNotifyPluginsRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID,
                                               int32_t aVersion);
    virtual void bchNotifyPluginsSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID,
                                               int32_t aVersion);
    virtual os::Guid bchGetServerGuid() { return os::Guid{}; }
    virtual std::u16string bchGetServerName() { return {}; }

    // The plug-in handlers in the order they joined.
    std::vector<TkrBasePluginCommandHandler*> Plugins() const;

  protected:
    void krcAddDependent(TkrComponent* aComponent) override;
    void krcRemoveDependent(TkrComponent* aComponent) override;

  private:
    template <class Step>
    void NotifyPlugins(const char16_t* aWhat, int32_t aVersion, Step&& aStep);

    mutable TkrInternalReadWritePortal bchPluginsPortal;
    std::vector<TkrBasePluginCommandHandler*> bchPlugins;
};

class TkrBasePluginCommandHandler : public TkrBasePlugin {
    KR_OS_CLASS(TkrBasePluginCommandHandler, TkrBasePlugin)

  public:
    using TkrBasePlugin::TkrBasePlugin;
    ~TkrBasePluginCommandHandler() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrPluginCommandHandlerException>();
    }

    TkrBaseCommandHandler* CommandHandler() const noexcept { return bpchCmdHandler; }
    void SetCommandHandler(TkrBaseCommandHandler* aHandler) { bpchSetCmdHandler(aHandler); }
    TkrBasePluginEngine* PluginEngine() const noexcept { return bpchPluginEngine; }
    void SetPluginEngine(TkrBasePluginEngine* aEngine) { bpchSetPluginEngine(aEngine); }

    // Handles a message id the command handler does not know: answers through TkrBaseTransport::Reply
    // and sets aHandled.
    virtual void bpchProcess(const TkrDataMessage& aMessage, bool& aHandled) = 0;
    virtual void bpchAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                                TkrSessionID aSessionID) {
        (void)aTransport, (void)aUserName, (void)aSessionID;
    }
    virtual void bpchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
        (void)aTransport, (void)aSessionID;
    }
    virtual void bpchSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
        (void)aTransport, (void)aSessionID;
    }

    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;
    bool scShouldFollowTransition(TkrStateComponent* aSender, bool aBefore, TkrStateTransition aTransition,
                                  TkrState aNewState) override;

  protected:
    virtual void bpchSetCmdHandler(TkrBaseCommandHandler* aHandler);
    virtual void bpchSetPluginEngine(TkrBasePluginEngine* aEngine);

  private:
    TkrBaseCommandHandler* bpchCmdHandler = nullptr;
    TkrBasePluginEngine* bpchPluginEngine = nullptr;
};

// A reader over a data message's payload.
// The stream of a data message reader: a base of its own, made before the reader and ended after it, so
// that the reader's destructor may still move the stream back.
struct TkrDataMessageStream {
    TkrStaticMemoryStream dmrStream;
    explicit TkrDataMessageStream(const TkrDataMessage& aMessage);
};

class TkrDataMessageReader : private TkrDataMessageStream, public TkrReader {
  public:
    explicit TkrDataMessageReader(const TkrDataMessage& aMessage);
    ~TkrDataMessageReader() override;
};

// A reader over a request's payload with the writer of its reply (Reply), made by CreateWriter.
class TkrRequestReader : public TkrDataMessageReader {
  public:
    explicit TkrRequestReader(const TkrDataMessage& aMessage);
    ~TkrRequestReader() override;
    class TkrReplyWriter& Reply() {
        return *rrWriter;
    }

  protected:
    virtual std::unique_ptr<TkrReplyWriter> CreateWriter(const TkrDataMessage& aMessage);

  private:
    std::unique_ptr<TkrReplyWriter> rrWriter;
};

// Builds a reply; Send answers the request of the calling thread with it.
class TkrReplyWriter : public TkrWriter {
  public:
    explicit TkrReplyWriter(TkrMsgID aMsgID);
    ~TkrReplyWriter() override;
    uint32_t Error = 0;
    void Send();

  private:
    TkrMsgID rwMsgID;
    TkrMemoryStream rwStream;
};

}  // namespace kr
