/*
 * Implements what all transports share, and the command handlers and plug-ins behind them. An
 * incoming message goes through btProcess, which notes the transport for the current thread and
 * passes the message to the command handler; that one offers it to its started plug-ins until one
 * takes it. The static Reply then finds the way back through the thread's note, so an answer must
 * be given on the thread that processes the message. Traffic counters and throttling share one
 * lock, and the plug-in list has a portal of its own. Names, modes and links to other components
 * can be changed only while inactive.
 */
#include "engine/transport/transport_base.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/platform_hooks.h"
#include "engine/foundation/settings.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/portal_guards.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace kr {

// Both hooks belong to the whole process and start out null, which means not installed. Being
// atomic, they can be set while other threads process messages; callers load the pointer once and
// use that copy.
std::atomic<TkrChannelMessageHook> krChannelMessageHook{nullptr};
std::atomic<TkrPickServerHook> krPickServerHook{nullptr};

namespace {

// Set by btProcess and read by the static Reply and GetSessionCallback. It is not reset after a
// message, so it names the last transport that processed something on this thread.
thread_local TkrBaseTransport* tCurrentTransport = nullptr;

}  // namespace

// ---- Direct reply callback ----

void TransportRequestDirectCallback(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                    uint32_t aReplyDataLen, void* aReplyCookie) {
    // Copies a reply into the structure that the requester passed as its cookie, which therefore
    // has to live until this has run.
    auto& info = *static_cast<TkrDirectCallbackInfo*>(aReplyCookie);
    // An answer to a different message is reported as an error and leaves the requester's length
    // and data untouched.
    if (aMsgID != info.dciMsgID) {
        info.dciError = DBIERR_KR_UNKNOWNMSG;
        return;
    }
    info.dciError = aErrorCode;
    // Stored before the early return below, so an empty reply reports a length of 0 while the
    // reply target keeps its old content.
    if (info.dciReplyLen != nullptr) *info.dciReplyLen = aReplyDataLen;
    if (aReplyDataLen == 0 || aReplyData == nullptr || info.dciReply == nullptr) return;
    switch (info.dciReplyType) {
        case nmdByteArray: {
            // The block becomes the requester's property: its address is written through dciReply,
            // and whoever receives it has to release it with the matching heap function.
            void* block = krGetMem(aReplyDataLen);
            std::memcpy(block, aReplyData, aReplyDataLen);
            *static_cast<void**>(info.dciReply) = block;
            break;
        }
        case nmdStream:
        case nmdStreamLeavePosition: {
            auto& stream = *static_cast<os::Stream*>(info.dciReply);
            stream.WriteBuffer(aReplyData, aReplyDataLen);
            // The plain stream type is rewound so that it can be read at once; the other one keeps
            // its position behind the data just written.
            if (info.dciReplyType == nmdStream) stream.SetPosition(0);
            break;
        }
    }
}

// Works out how many milliseconds to wait after moving aBytes. Example with a limit of 1000 and no
// ping time: a counter of 900 plus 1500 bytes in the same second gives 2400, so q is 2, and at
// tick 5250 the delay is 250 + 1000 = 1250. The counter and tick are updated through the
// references, so callers must hold the lock that guards them.
uint32_t krThrottleDelay(uint32_t& aCounter, uint32_t& aLastTick, uint32_t aBytes, uint32_t aNow,
                         uint32_t aMaxBytesPerSecond, uint32_t aPingTime) noexcept {
    // A limit of 0 switches throttling off altogether: neither the ping delay nor the counters are
    // touched.
    if (aMaxBytesPerSecond == 0) return 0;
    uint32_t delay = 0;
    if (aLastTick / 1000 == aNow / 1000) {
        aCounter += aBytes;
        if (aCounter > aMaxBytesPerSecond) {
            delay = aNow % 1000;
            const uint32_t q = aCounter / aMaxBytesPerSecond;
            if (q > 1) delay += (q - 1) * 1000;
        }
    } else {
        aCounter = 0;
    }
    // The ping time sets a lower bound even while the limit is kept: a ping time of 100 gives a
    // wait of at least 50 ms.
    delay = std::max(delay, aPingTime / 2);
    aLastTick = aNow;
    return delay;
}

// ---- Transport ----

TkrBaseTransport::TkrBaseTransport(os::Component* aOwner) : TkrStateComponent(aOwner) {
    SetDisplayCategory(u"Transports");
}

TkrBaseTransport::~TkrBaseTransport() = default;

void TkrBaseTransport::BeforeDestruction() {
    TkrStateComponent::BeforeDestruction();
    // Clears this thread's note, so that a later Reply here finds null and does nothing instead of
    // calling a destroyed object.
    if (tCurrentTransport == this) tCurrentTransport = nullptr;
    SetCommandHandler(nullptr);
}

void TkrBaseTransport::btStoreSelfInThreadvar() noexcept { tCurrentTransport = this; }

TkrBaseTransport* TkrBaseTransport::CurrentTransport() noexcept { return tCurrentTransport; }

// The note for the thread comes first, because the handler may answer from within the call below
// and Reply would otherwise go to the wrong transport or to none.
void TkrBaseTransport::btProcess(const TkrDataMessage& aMessage) {
    btStoreSelfInThreadvar();
    btMsgCount.fetch_add(1);
    if (aMessage.dmMsg == krChannelMessageID) {
        // An installed hook takes channel messages over completely. Without one they go to the
        // command handler like all others.
        if (TkrChannelMessageHook hook = krChannelMessageHook.load()) {
            hook(aMessage);
            return;
        }
    }
    // With no handler attached, the message is counted and dropped without an answer.
    if (btCmdHandler != nullptr) btCmdHandler->bchProcess(aMessage);
}

void TkrBaseTransport::Reply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                             uint32_t aReplyDataLen) {
    // Does nothing on a thread that has not processed a message yet; the caller gets no sign that
    // the reply went nowhere.
    if (TkrBaseTransport* transport = tCurrentTransport)
        transport->btInternalReply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
}

Ref<IkrSessionCallback> TkrBaseTransport::GetSessionCallback() {
    TkrBaseTransport* transport = tCurrentTransport;
    return transport != nullptr ? transport->btInternalGetSessionCallback() : Ref<IkrSessionCallback>();
}

// The base version discards the reply. A transport that can answer has to supply its own.
void TkrBaseTransport::btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                       uint32_t aReplyDataLen) {
    (void)aMsgID, (void)aErrorCode, (void)aReplyData, (void)aReplyDataLen;
}

uint32_t TkrBaseTransport::btAddSession(const std::u16string& aUserName, const std::u16string& aPassword,
                                        const std::u16string& aRemoteAddress, int32_t aTimeOut,
                                        int32_t aClientVersion, TkrSessionID& aSessionID,
                                        int32_t& aServerVersion) {
    // The event takes precedence over the command handler, and exactly one of the two decides. The
    // event is not told the remote address, the handler is. With neither present the login raises
    // an error instead of returning a code.
    if (btOnAddSession)
        return btOnAddSession(*this, aUserName, aPassword, aTimeOut, aClientVersion, aSessionID,
                              aServerVersion);
    if (btCmdHandler != nullptr)
        return btCmdHandler->bchAddSession(this, aUserName, aPassword, aRemoteAddress, aTimeOut,
                                           aClientVersion, aSessionID, aServerVersion);
    krcError(DBIERR_NOTSUPPORTED,
             u"btAddSession requires an OnAddSession handler or an attached CommandHandler");
}

uint32_t TkrBaseTransport::btRemoveSession(TkrSessionID aSessionID) {
    // Same order as for adding, so a session is removed by the side that added it, as long as the
    // event and the handler stay the same.
    if (btOnRemoveSession) return btOnRemoveSession(*this, aSessionID);
    if (btCmdHandler != nullptr) return btCmdHandler->bchRemoveSession(this, aSessionID);
    krcError(DBIERR_NOTSUPPORTED,
             u"btRemoveSession requires an OnRemoveSession handler or an attached CommandHandler");
}

void TkrBaseTransport::btSessionFailed(TkrSessionID aSessionID) {
    // Unlike adding and removing, this is only a notice, so a missing handler is no error.
    if (btCmdHandler != nullptr) btCmdHandler->bchSessionFailed(this, aSessionID);
}

void TkrBaseTransport::Write(TkrBaseConnection* aConnection, TkrTransportID aTransportID,
                             TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID,
                             uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                             uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) {
    (void)aConnection, (void)aTransportID, (void)aSessionID, (void)aThreadPriority, (void)aMsgID,
        (void)aMsgType, (void)aErrorCode, (void)aCompressType, (void)aBuffer;
    // The base part only does the bookkeeping: it counts one message and may then put the calling
    // thread to sleep. An uncompressed size of 0 means that the data was not compressed;
    // btIncStats then uses the actual size for both totals.
    btIncStats(1, aUncompressedSize, aBufferSize, 0, 0, 0, 0, 0);
    btDoWriteThrottle(aBufferSize);
}

void TkrBaseTransport::btDoCallBack(TkrReplyCallback aReplyCallback, TkrMsgID aMsgID, uint32_t aErrorCode,
                                    const void* aReplyData, uint32_t aReplyDataLen, void* aReplyCookie,
                                    int64_t aReplyCompressedSize) {
    // Failed replies are left out of the statistics, but they still reach the callback and the
    // throttle.
    if (aErrorCode == 0) {
        // A size of 0 or less means that the reply was not compressed. A reply of 1000 bytes that
        // travelled as 300 counts as 1000 uncompressed and 300 actual, each plus the header.
        if (aReplyCompressedSize <= 0)
            btIncStats(0, 0, 0, 1, 0, aReplyDataLen + krHeaderSize, 0, 0);
        else
            btIncStats(0, 0, 0, 1, aReplyDataLen + krHeaderSize,
                       static_cast<uint32_t>(aReplyCompressedSize) + krHeaderSize, 0, 0);
    }
    // The requester gets its data before the throttle may sleep, so the wait holds up this
    // thread's next step and not the handling of this reply.
    if (aReplyCallback != nullptr)
        aReplyCallback(aMsgID, aErrorCode, aReplyData, aReplyDataLen, aReplyCookie);
    btDoReadThrottle(aReplyDataLen);
}

void TkrBaseTransport::btIncStats(uint32_t aMessagesSent, uint32_t aUncompressedSent, uint32_t aActualSent,
                                  uint32_t aMessagesReceived, uint32_t aUncompressedReceived,
                                  uint32_t aActualReceived, uint32_t aCompressTime,
                                  uint32_t aUncompressTime) {
    if (!btKeepStats) return;
    std::lock_guard guard(btStatsPadLock);
    btMessagesSent += aMessagesSent;
    btActualBytesSent += aActualSent;
    // Callers pass 0 for the uncompressed size when nothing was compressed. With 0 and 500 both
    // totals grow by 500, so they stay comparable.
    btUncompressedBytesSent += aUncompressedSent == 0 && aActualSent != 0 ? aActualSent : aUncompressedSent;
    btMessagesReceived += aMessagesReceived;
    btActualBytesReceived += aActualReceived;
    btUncompressedBytesReceived +=
        aUncompressedReceived == 0 && aActualReceived != 0 ? aActualReceived : aUncompressedReceived;
    btCompressTime += aCompressTime;
    btUnCompressTime += aUncompressTime;
}

void TkrBaseTransport::btDoReadThrottle(uint32_t aBytes) {
    uint32_t delay = 0;
    {
        // The lock covers the calculation only. Sleeping while holding it would stall every thread
        // that counts traffic or reads a statistic.
        std::lock_guard guard(btStatsPadLock);
        delay = krThrottleDelay(btReceivedThisSecond, btLastReceived, aBytes, os::TickCount(),
                                btMaxBytesPerSecond, btPingTime);
    }
    if (delay > 0) os::Sleep(delay);
}

void TkrBaseTransport::btDoWriteThrottle(uint32_t aBytes) {
    uint32_t delay = 0;
    {
        // Sending has its own counter and tick, so each direction may use the full limit by
        // itself.
        std::lock_guard guard(btStatsPadLock);
        delay = krThrottleDelay(btSentThisSecond, btLastSent, aBytes, os::TickCount(), btMaxBytesPerSecond,
                                btPingTime);
    }
    if (delay > 0) os::Sleep(delay);
}

int32_t TkrBaseTransport::btLimitThreadPriority(int32_t aPriority) const noexcept {
    // Clamps to the transport's own range. With bounds of -1 and 1, a request for 5 becomes 1 and
    // one for -3 becomes -1.
    if (aPriority >= btThreadPriorityMax) return btThreadPriorityMax;
    if (aPriority <= btThreadPriorityMin) return btThreadPriorityMin;
    return aPriority;
}

uint32_t TkrBaseTransport::MaxBytesPerSecond() const {
    // The throttles read this value under the same lock, so a change made while the transport runs
    // takes effect with the next block of data.
    std::lock_guard guard(btStatsPadLock);
    return btMaxBytesPerSecond;
}
void TkrBaseTransport::SetMaxBytesPerSecond(uint32_t aValue) {
    std::lock_guard guard(btStatsPadLock);
    btMaxBytesPerSecond = aValue;
}
uint32_t TkrBaseTransport::PingTime() const {
    std::lock_guard guard(btStatsPadLock);
    return btPingTime;
}
void TkrBaseTransport::SetPingTime(uint32_t aValue) {
    std::lock_guard guard(btStatsPadLock);
    btPingTime = aValue;
}

// Defines one getter per counter, each reading under the lock. Two getters called in a row can
// still see different moments, as traffic may be counted in between.
#define KR_STAT_READER(Name, Field)            \
    int64_t TkrBaseTransport::Name() const {   \
        std::lock_guard guard(btStatsPadLock); \
        return Field;                          \
    }
KR_STAT_READER(ActualBytesSent, btActualBytesSent)
KR_STAT_READER(ActualBytesReceived, btActualBytesReceived)
KR_STAT_READER(MessagesSent, btMessagesSent)
KR_STAT_READER(MessagesReceived, btMessagesReceived)
KR_STAT_READER(UncompressedBytesSent, btUncompressedBytesSent)
KR_STAT_READER(UncompressedBytesReceived, btUncompressedBytesReceived)
KR_STAT_READER(CompressTime, btCompressTime)
KR_STAT_READER(UncompressTime, btUnCompressTime)
#undef KR_STAT_READER

void TkrBaseTransport::ClearStats() {
    TkrStateComponent::ClearStats();
    // Resets the totals only. The per-second counters of the throttles stay, so clearing
    // statistics does not loosen the limit. The base class has finished before the lock is taken.
    std::lock_guard guard(btStatsPadLock);
    btActualBytesSent = btActualBytesReceived = btMessagesSent = btMessagesReceived = 0;
    btUncompressedBytesSent = btUncompressedBytesReceived = btCompressTime = btUnCompressTime = 0;
}

std::u16string TkrBaseTransport::ServerName() const {
    // A listening transport without a name of its own goes by its command handler's. The handler
    // is asked each time and the result is not stored, so a name set later on the transport wins.
    if (btServerNameRuntime.empty() && btMode == krtmListen && btCmdHandler != nullptr)
        return btCmdHandler->bchGetServerName();
    return btServerNameRuntime;
}

void TkrBaseTransport::SetServerName(const std::u16string& aName) {
    const std::u16string name = btCheckupServerName(aName);
    // Compares the checked form of the name, so setting the current name again is allowed even on
    // an active transport. A real change requires it to be inactive.
    if (name == btServerNameRuntime) return;
    scCheckInactive();
    btServerNameRuntime = name;
}

void TkrBaseTransport::btCheckServerName() {
    if (ServerName().empty()) krcError(u"A server name must be specified for the transport");
}

Ref<IkrActiveBroadcast> TkrBaseTransport::BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                                         uint32_t aInterval) {
    (void)aHandler, (void)aInterval;
    // A transport that cannot broadcast still hands out an object, so callers can suspend, resume
    // or stop it without testing for null.
    Ref<TkrNullActiveBroadcast> none = krMakeRef<TkrNullActiveBroadcast>();
    return Ref<IkrActiveBroadcast>(none.get());
}

void TkrBaseTransport::GetServerNames(os::StringList& aList, uint32_t aTimeout) {
    Ref<TkrGetServerNamesHandler> handler = krMakeRef<TkrGetServerNamesHandler>(this);
    handler->GetServerNames(aList, aTimeout);
}

// Leaves aName empty if no server answers. A single server is taken without asking; with several,
// the event decides or, if there is none, the hook.
void TkrBaseTransport::btChooseServer(std::u16string& aName) {
    aName.clear();
    os::StringList names(true);
    // The event is raised with true before the search and with false after it, so it brackets the
    // whole wait, which can last as long as the timeout.
    if (btOnFindServers) btOnFindServers(*this, true);
    GetServerNames(names, Timeout());
    if (btOnFindServers) btOnFindServers(*this, false);
    if (names.Count() == 0) return;
    if (names.Count() > 1) {
        bool chosen = false;
        if (btOnChooseServer) {
            // The hook gets its turn only if no event is set and this is the main thread. On other
            // threads the choice falls to the first name.
            btOnChooseServer(*this, names, aName, chosen);
        } else if (TkrPickServerHook hook = krPickServerHook.load(); hook != nullptr && krIsMainThread()) {
            chosen = hook(names, aName);
        }
        if (chosen) return;
    }
    // Also replaces anything a callback wrote into aName before it declined to choose.
    aName = names[0];
}

void TkrBaseTransport::btFindServerName() {
    // A name that is already known is never replaced by a search. If the search finds nothing, the
    // name stays empty and scInitializing raises the error.
    if (!ServerName().empty()) return;
    std::u16string name;
    btChooseServer(name);
    if (!name.empty()) SetServerName(name);
}

os::Guid TkrBaseTransport::ServerGUID() {
    return btCmdHandler != nullptr ? btCmdHandler->bchGetServerGuid() : os::Guid{};
}

void TkrBaseTransport::btSetMode(TkrTransportMode aMode) {
    // Setting the same value again returns before the check, so it is harmless on an active
    // transport; the setters below follow the same pattern.
    if (aMode == btMode) return;
    scCheckInactive();
    btMode = aMode;
}

void TkrBaseTransport::btSetRespondToBroadcasts(bool aValue) {
    if (aValue == btRespondToBroadcasts) return;
    scCheckInactive();
    btRespondToBroadcasts = aValue;
}

void TkrBaseTransport::btSetCmdHandler(TkrBaseCommandHandler* aHandler) {
    if (aHandler == btCmdHandler) return;
    scCheckInactive();
    // The old link has to go while btCmdHandler still points to the old handler; after the
    // assignment there would be nothing left to unlink it by.
    krcRemoveDependingOn(btCmdHandler);
    btCmdHandler = aHandler;
    krcAddDependingOn(aHandler);
}

void TkrBaseTransport::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrStateComponent::krcNotification(aSender, aOp, aParam);
    // The handler is going away. The transport stops first, while the pointer is still valid,
    // because stopping may still need the handler; only then are the link and the pointer cleared.
    // The test for null keeps an empty sender from matching an empty handler.
    if (aOp == krn_Destroy && aSender != nullptr && aSender == btCmdHandler) {
        SetActive(false);
        krcRemoveDependingOn(btCmdHandler);
        btCmdHandler = nullptr;
    }
}

bool TkrBaseTransport::scIsStateParent(TkrComponent* aComponent) {
    // Makes the command handler a parent whose state changes this transport can follow. Without
    // the null test, a null component would count as a parent whenever no handler is set.
    return (aComponent != nullptr && aComponent == btCmdHandler) ||
           TkrStateComponent::scIsStateParent(aComponent);
}

namespace {

// Keeps the one value a component saves under "ServerName".
class ServerNameCapture : public TkrBaseComponentConfiguration {
  public:
    ServerNameCapture() : TkrBaseComponentConfiguration(nullptr) {}
    std::optional<std::u16string> Name;
    void SetValue(std::u16string_view aName, const os::Variant& aValue) override {
        // The first value wins: once a name is held, later ones under the same key are ignored, as
        // are all other keys.
        if (aName == u"ServerName" && !Name) Name = os::VarToStr(aValue);
    }
    os::Variant GetValue(std::u16string_view aName, const os::Variant& aDefault) override {
        (void)aName;
        // Nothing can be read back from this object; a component that asks while saving gets its
        // own default.
        return aDefault;
    }
};

}  // namespace

// Takes the name from a server engine that depends on this transport. The engine is asked to save
// its configuration into a capture object, so its name is found without knowing its type.
void TkrBaseTransport::btDetectServer() {
    std::unique_ptr<TkrIterationList> dependents = IterateDependents();
    for (int32_t i = 0; i < dependents->Count(); ++i) {
        TkrComponent* component = dependents->Component(i);
        // The match is by exact class name, so an engine derived under another name is not found.
        // The search ends at the first match, even if that one saved no name.
        if (component->ClassName() != u"TkrServerEngine") continue;
        ServerNameCapture capture;
        component->SaveConfig(capture);
        if (capture.Name) SetServerName(*capture.Name);
        return;
    }
}

void TkrBaseTransport::btConnectionLost(TkrSessionID aSessionID) {
    if (btOnConnectionLost) btOnConnectionLost(*this, aSessionID);
    // The session number itself travels in the pointer argument. Receivers have to cast it back to
    // a number and must not dereference it.
    krcNotifyDependents(krn_ConnectionLost, reinterpret_cast<void*>(static_cast<uintptr_t>(aSessionID)),
                        nullptr);
}

void TkrBaseTransport::scInitializing() {
    TkrStateComponent::scInitializing();
    // The base class comes first, then the name is settled: a listener looks for an engine that
    // depends on it, a sender searches the network. ServerName already covers the command
    // handler's name, so that is not searched for separately.
    if (ServerName().empty() && btMode == krtmListen) btDetectServer();
    if (ServerName().empty() && btMode == krtmSend) btFindServerName();
    // Raising here ends the start before the transport comes up. The code tells a listener without
    // a name from a sender that found no server.
    if (ServerName().empty())
        krcError(btMode == krtmListen ? DBIERR_KR_SERVERNAMENOTSET : DBIERR_SERVERNOTFOUND);
}

void TkrBaseTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrStateComponent::GetConfigSettings(aSettings);
    aSettings.Add(u"RespondToBroadCasts", os::Variant(u"false"), krstBoolean, u"RespondToBroadCasts");
}

void TkrBaseTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrStateComponent::LoadConfig(aConfig);
    // The current value serves as the default, so a missing entry changes nothing. A different
    // value requires an inactive transport, as in the setter.
    btSetRespondToBroadcasts(aConfig.GetBoolean(u"RespondToBroadcasts", btRespondToBroadcasts));
}

void TkrBaseTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrStateComponent::SaveConfig(aConfig);
    aConfig.SetValue(u"RespondToBroadcasts", os::Variant(btRespondToBroadcasts));
}

void TkrBaseTransport::LoadSettingsFromStream(TkrReader& aReader) {
    TkrStateComponent::LoadSettingsFromStream(aReader);
    // The base class part has already been read and applied when an unknown version is refused.
    // The version belongs to this class's part alone; derived classes write their own after it.
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    btSetRespondToBroadcasts(aReader.ReadBoolean());
}

void TkrBaseTransport::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrStateComponent::SaveSettingsToStream(aWriter);
    // Must match the order in LoadSettingsFromStream: base part, version, flag. A change to the
    // format needs a new version number, since the loader accepts only 1.
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteBoolean(btRespondToBroadcasts);
}

// ---- Command handler ----

TkrBaseCommandHandler::TkrBaseCommandHandler(os::Component* aOwner) : TkrStateComponent(aOwner) {}

TkrBaseCommandHandler::~TkrBaseCommandHandler() = default;

std::vector<TkrBasePluginCommandHandler*> TkrBaseCommandHandler::Plugins() const {
    // Returns a copy made under the read guard, so the caller can walk it without holding the
    // portal. The pointers are not owned by the caller.
    TkrPortalReadGuard guard(bchPluginsPortal);
    return bchPlugins;
}

void TkrBaseCommandHandler::krcAddDependent(TkrComponent* aComponent) {
    TkrStateComponent::krcAddDependent(aComponent);
    // Other dependents, such as transports, do not end up in this list. The search for an existing
    // entry matters, as a plug-in listed twice would be offered each message twice.
    if (auto* plugin = dynamic_cast<TkrBasePluginCommandHandler*>(aComponent)) {
        TkrPortalWriteGuard guard(bchPluginsPortal);
        if (std::find(bchPlugins.begin(), bchPlugins.end(), plugin) == bchPlugins.end())
            bchPlugins.push_back(plugin);
    }
}

void TkrBaseCommandHandler::krcRemoveDependent(TkrComponent* aComponent) {
    // The plug-in leaves the list before the base class drops the link, so no message is sent to
    // it once it is no longer a dependent. Removing one that is not listed changes nothing.
    if (auto* plugin = dynamic_cast<TkrBasePluginCommandHandler*>(aComponent)) {
        TkrPortalWriteGuard guard(bchPluginsPortal);
        bchPlugins.erase(std::remove(bchPlugins.begin(), bchPlugins.end(), plugin), bchPlugins.end());
    }
    TkrStateComponent::krcRemoveDependent(aComponent);
}

void TkrBaseCommandHandler::bchProcess(const TkrDataMessage& aMessage) {
    // The read guard is held over the whole loop, plug-in calls included, so no plug-in can be
    // taken off the list while it is working on a message.
    TkrPortalReadGuard guard(bchPluginsPortal);
    for (TkrBasePluginCommandHandler* plugin : bchPlugins) {
        if (plugin->State() != krsStarted) continue;
        bool handled = false;
        plugin->bpchProcess(aMessage, handled);
        // Plug-ins are asked in the order in which they were added, and the first to set handled
        // ends the search. If none does, the message ends here without a reply.
        if (handled) return;
    }
}

uint32_t TkrBaseCommandHandler::bchAddSession(TkrBaseTransport* aTransport, const std::u16string& aUserName,
                                              const std::u16string& aPassword,
                                              const std::u16string& aRemoteAddress, int32_t aTimeOut,
                                              int32_t aClientVersion, TkrSessionID& aSessionID,
                                              int32_t& aServerVersion) {
    (void)aTransport, (void)aUserName, (void)aPassword, (void)aRemoteAddress, (void)aTimeOut,
        (void)aClientVersion, (void)aSessionID, (void)aServerVersion;
    // The base handler keeps no sessions, so a login through it raises an error; a derived handler
    // has to supply this.
    krcError(DBIERR_NOTSUPPORTED, u"bchAddSession not supported by TkrBaseCommandHandler");
}

uint32_t TkrBaseCommandHandler::bchRemoveSession(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
    (void)aTransport, (void)aSessionID;
    return 0;
}

void TkrBaseCommandHandler::bchSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID) {
    // No client version is passed in for a failed session, so the engine's own version is used to
    // convert errors.
    bchNotifyPluginsSessionFailed(aTransport, aSessionID, krVersionNumber);
}

// Runs aStep on each started plug-in and keeps one plug-in's failure from reaching the others or
// the caller, unlike bchProcess, which lets exceptions through. The definition is visible in this
// file only, so its callers have to be here too.
template <class Step>
void TkrBaseCommandHandler::NotifyPlugins(const char16_t* aWhat, int32_t aVersion, Step&& aStep) {
    TkrPortalReadGuard guard(bchPluginsPortal);
    for (TkrBasePluginCommandHandler* plugin : bchPlugins) {
        if (plugin->State() != krsStarted) continue;
        try {
            aStep(*plugin);
        } catch (...) {
            std::u16string className;
            std::u16string message;
            // Both conversions look at the exception being handled, so they have to run inside the
            // catch block. The failure is logged under the plug-in that caused it, and the loop
            // goes on.
            krExceptionClassAndMessage(std::current_exception(), className, message);
            const uint32_t code = ConvertCurrentException(nullptr, nullptr, aVersion);
            plugin->lcLog(
                u"Exception while sending %s notifications to plugins: %s: %s",
                {os::FormatArg(std::u16string_view(aWhat)), os::FormatArg(className), os::FormatArg(message)},
                code, lpError);
        }
    }
}

void TkrBaseCommandHandler::bchNotifyPluginsAddSession(TkrBaseTransport* aTransport,
                                                       const std::u16string& aUserName,
                                                       TkrSessionID aSessionID, int32_t aVersion) {
    // The step captures by reference, which is fine because NotifyPlugins has run it for all
    // plug-ins before it returns.
    NotifyPlugins(u"AddSession", aVersion, [&](TkrBasePluginCommandHandler& p) {
        p.bpchAddSession(aTransport, aUserName, aSessionID);
    });
}

void TkrBaseCommandHandler::bchNotifyPluginsRemoveSession(TkrBaseTransport* aTransport,
                                                          TkrSessionID aSessionID, int32_t aVersion) {
    NotifyPlugins(u"RemoveSession", aVersion,
                  [&](TkrBasePluginCommandHandler& p) { p.bpchRemoveSession(aTransport, aSessionID); });
}

void TkrBaseCommandHandler::bchNotifyPluginsSessionFailed(TkrBaseTransport* aTransport,
                                                          TkrSessionID aSessionID, int32_t aVersion) {
    NotifyPlugins(u"SessionFailed", aVersion,
                  [&](TkrBasePluginCommandHandler& p) { p.bpchSessionFailed(aTransport, aSessionID); });
}

// ---- Plug-in command handler ----

TkrBasePluginCommandHandler::~TkrBasePluginCommandHandler() = default;

void TkrBasePluginCommandHandler::bpchSetCmdHandler(TkrBaseCommandHandler* aHandler) {
    // As in the transport's setter, the old link is dropped while the pointer still leads to the
    // old handler, and a change requires the plug-in to be inactive.
    if (aHandler == bpchCmdHandler) return;
    scCheckInactive();
    krcRemoveDependingOn(bpchCmdHandler);
    bpchCmdHandler = aHandler;
    krcAddDependingOn(aHandler);
}

void TkrBasePluginCommandHandler::bpchSetPluginEngine(TkrBasePluginEngine* aEngine) {
    if (aEngine == bpchPluginEngine) return;
    scCheckInactive();
    krcRemoveDependingOn(bpchPluginEngine);
    bpchPluginEngine = aEngine;
    krcAddDependingOn(aEngine);
}

void TkrBasePluginCommandHandler::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBasePlugin::krcNotification(aSender, aOp, aParam);
    // Without the null test, an empty sender would match whichever of the two pointers is not set.
    if (aOp != krn_Destroy || aSender == nullptr) return;
    if (aSender == bpchCmdHandler) {
        krcRemoveDependingOn(bpchCmdHandler);
        bpchCmdHandler = nullptr;
    } else if (aSender == bpchPluginEngine) {
        // Losing the engine stops the plug-in, since the engine is its state parent. Losing the
        // command handler above only cuts the link and leaves the state as it is.
        SetActive(false);
        krcRemoveDependingOn(bpchPluginEngine);
        bpchPluginEngine = nullptr;
    }
}

bool TkrBasePluginCommandHandler::scIsStateParent(TkrComponent* aComponent) {
    return (aComponent != nullptr && aComponent == bpchPluginEngine) ||
           TkrBasePlugin::scIsStateParent(aComponent);
}

bool TkrBasePluginCommandHandler::scShouldFollowTransition(TkrStateComponent* aSender, bool aBefore,
                                                           TkrStateTransition aTransition,
                                                           TkrState aNewState) {
    // Adds one case to the base class's rule: before the sender moves up, a plug-in that lags
    // behind goes up too. An inactive plug-in follows towards started; one that has no upward step
    // left towards aNewState does not. Downward moves and the call after a transition are left to
    // the base class.
    if (TkrBasePlugin::scShouldFollowTransition(aSender, aBefore, aTransition, aNewState)) return true;
    if (!aBefore || !krIsUpwardTransition(aTransition)) return false;
    const TkrState next = krNextStateStep(State(), aNewState);
    return next != State() && krIsUpwardTransition(krStateTransitionOf(State(), next));
}

// ---- Readers and writers ----

TkrDataMessageStream::TkrDataMessageStream(const TkrDataMessage& aMessage)
    : dmrStream(aMessage.dmData, static_cast<int32_t>(aMessage.dmDataLen)) {}

TkrDataMessageReader::TkrDataMessageReader(const TkrDataMessage& aMessage)
    : TkrDataMessageStream(aMessage), TkrReader(dmrStream) {}

TkrDataMessageReader::~TkrDataMessageReader() = default;

TkrRequestReader::TkrRequestReader(const TkrDataMessage& aMessage) : TkrDataMessageReader(aMessage) {
    // The writer is created together with the reader and carries the same message number, so a
    // request always has its matching answer at hand.
    rrWriter = CreateWriter(aMessage);
}

TkrRequestReader::~TkrRequestReader() { rrWriter.reset(); }

std::unique_ptr<TkrReplyWriter> TkrRequestReader::CreateWriter(const TkrDataMessage& aMessage) {
    return std::make_unique<TkrReplyWriter>(aMessage.dmMsg);
}

TkrReplyWriter::TkrReplyWriter(TkrMsgID aMsgID) : TkrWriter(rwStream), rwMsgID(aMsgID) {}

TkrReplyWriter::~TkrReplyWriter() = default;

void TkrReplyWriter::Send() {
    // The writer buffers, so without this flush the last values written would be missing from the
    // stream's memory below. Reply looks up the transport of the current thread, so Send has to be
    // called on the thread that received the request.
    FlushBuffer();
    TkrBaseTransport::Reply(rwMsgID, Error, rwStream.Memory(), static_cast<uint32_t>(rwStream.Size32()));
}

}  // namespace kr
