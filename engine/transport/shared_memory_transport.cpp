/*
 * Carries client and server traffic between processes of one machine through pairs of
 * shared-memory channels, and lists running servers in a per-port dictionary. On the listening
 * side one thread takes reply-channel names from the listen channel, builds a server connection
 * for each accepted name and queues it; a server thread then stays in IoCompleted, reading and
 * dispatching frames. On the client side the connection's constructor does the whole handshake, so
 * a constructed connection is ready for frames. Both sides write through WriteFrameInto, and
 * disconnecting the channels is how a blocked read on either side is ended. Starting and stopping
 * follow a fixed order, because the listening thread uses the transport's listen channel until it
 * is joined.
 */
#include "engine/transport/shared_memory_transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "engine/foundation/errors.h"
#include "engine/foundation/settings.h"
#include "engine/transport/server_discovery.h"
#include "engine/transport/stream_connections.h"
#include "platform/exceptions.h"
#include "platform/local_socket.h"
#include "platform/string_list.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// The longest the listening thread waits for a client before it looks at the stop flag and the
// timeouts again, so an idle listener ends within about this time.
constexpr uint32_t kListenSliceMs = 250;
// Stored with the server's dictionary entry, from where a broadcast reply passes it on to the
// handler.
constexpr int32_t kEngineVersion = 45015;
// Start of the names a handshake accepts, and of the connection sections swept when a listener
// starts. It must match what krSharedMemoryGeneratedName produces, or each handshake is refused.
constexpr char kGeneratedPrefix[] = "TkrSharedMemoryServer_";
constexpr char kListenPrefix[] = "krSharedMemoryTransport_";

// A channel name as a client sends it: the generated form, letters, digits and '_' only.
bool WellFormedChannelName(std::string_view aName) {
    // sizeof counts the terminating zero, so it is 23 for the 22 characters of the prefix. A name
    // of 23 characters or fewer is refused, which means at least two characters must follow the
    // prefix; the comparison itself uses sizeof - 1 to leave the zero out.
    if (aName.size() <= sizeof kGeneratedPrefix ||
        aName.substr(0, sizeof kGeneratedPrefix - 1) != kGeneratedPrefix)
        return false;
    // The ranges are compared directly rather than with isalnum, so the result does not depend on
    // the locale. A slash or a dot is refused, which keeps a received name from turning into a
    // path.
    return std::all_of(aName.begin(), aName.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

// The text of a part up to its first zero byte.
std::string PartText(const uint8_t* aPart, uint32_t aLength) {
    // Without a zero byte the whole part is the text, so the search never runs past aLength. For
    // example, the five bytes 'a' 'b' 0 'c' 'd' give "ab", while 'a' 'b' alone give "ab" through
    // the length.
    const auto* end = static_cast<const uint8_t*>(std::memchr(aPart, 0, aLength));
    return std::string(reinterpret_cast<const char*>(aPart), end != nullptr ? end - aPart : aLength);
}

// Shared by both directions; only the channel and the header version differ. krOutgoingHeader
// fills text along with the header, so it has to run first, and text has to live until the frame
// is written.
void WriteFrameInto(TkrSharedMemoryChannel& aChannel, uint8_t aVersion, TkrTransportID aTransportID,
                    TkrSessionID aSessionID, int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                    uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                    const void* aBuffer, uint32_t aBufferSize) {
    std::vector<uint8_t> text;
    const TkrBaseHeader h = krOutgoingHeader(aVersion, aTransportID, aSessionID, aThreadPriority, aMsgID,
                                             aMsgType, aErrorCode, aCompressType, aUncompressedSize, text);
    krWriteSharedMemoryFrame(aChannel, h, text.data(), static_cast<uint32_t>(text.size()), aBuffer,
                             aBufferSize);
}

// The client's end of a connection. It owns both channels: the reply channel it created itself and
// the request channel the server created for it.
class TkrSharedMemoryClientConnection : public TkrBaseClientConnection {
  public:
    TkrSharedMemoryClientConnection(TkrSharedMemoryTransport* aTransport, TkrSharedMemoryChannel& aListen)
        : TkrBaseClientConnection(aTransport) {
        const std::string name = krSharedMemoryGeneratedName();
        // The reply channel has to exist before its name is sent, because the server opens it as
        // soon as it has read the name.
        smccReply = TkrSharedMemoryChannel::Create(aTransport->TransportScope(), name, false,
                                                   aTransport->AccessGroupID());
        std::vector<uint8_t> text(name.begin(), name.end());
        // The zero ends the name for PartText on the other side.
        text.push_back(0);
        // All clients of a server share the one listen channel, so the name is written under the
        // writer lock. The lock is released on the failing path too; otherwise the next client
        // would wait for a writer that has gone.
        aListen.LockWriters();
        try {
            aListen.WritePart(text.data(), static_cast<uint32_t>(text.size()));
        } catch (...) {
            aListen.UnlockWriters();
            throw;
        }
        aListen.UnlockWriters();
        // A transport timeout of 0 means "not set" here, not "do not wait": the general write
        // timeout takes its place.
        const uint32_t wait = aTransport->Timeout() != 0 ? aTransport->Timeout() : krSharedMemoryWriteTimeout;
        uint32_t length = 0;
        const uint8_t* part = smccReply->ReadPart(length, wait);
        // The name is copied out before Unlock, since afterwards the part's memory may be written
        // again.
        const std::string request = PartText(part, length);
        smccReply->Unlock();
        if (!WellFormedChannelName(request)) throw EkrBaseException(DBIERR_SERVERCOMMLOST);
        // The server sends this name only after creating the channel, so it can be opened at once.
        // If this or an earlier step throws, the destructor does not run, but the channels already
        // held by the members are released.
        smccRequest = TkrSharedMemoryChannel::Open(aTransport->TransportScope(), request);
    }
    ~TkrSharedMemoryClientConnection() override { ForceDisconnect(); }

    void DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID, int32_t aThreadPriority,
                 TkrMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
                 uint32_t aUncompressedSize, const void* aBuffer, uint32_t aBufferSize) override {
        // A failed write gives up the whole connection: both channels are disconnected before the
        // exception goes on, so no later frame follows one that may be incomplete.
        try {
            WriteFrameInto(*smccRequest, krClientHeaderVersion, aTransportID, aSessionID, aThreadPriority,
                           aMsgID, aMsgType, aErrorCode, aCompressType, aUncompressedSize, aBuffer,
                           aBufferSize);
        } catch (...) {
            ForceDisconnect();
            throw;
        }
    }
    uint32_t Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) override {
        ReadFrame(aHeader);
        // A payload larger than the buffer is cut: with 100 bytes received and room for 40, 40 are
        // copied and returned, and the next call reads a new frame rather than the other 60. The
        // test for zero keeps memcpy away from a null buffer when nothing is to be copied.
        const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(smccPayload.size(), aBufferSize));
        if (kept > 0) std::memcpy(aBuffer, smccPayload.data(), kept);
        return kept;
    }
    void Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) override {
        TkrBaseHeader h;
        ReadFrame(h);
        krHandReply(*Transport(), h, smccPayload, aReplyCallback, aReplyCookie);
    }
    void ReadMessage() override {
        TkrBaseHeader h;
        ReadFrame(h);
        Transport()->btMessageReceived(this, h, smccPayload.data(), smccPayload.size());
    }
    void ForceDisconnect() override {
        // Either channel may be absent, hence the tests. The objects themselves are kept, so a
        // thread still reading from one of them is woken and does not lose the memory under it.
        if (smccReply) smccReply->Disconnect();
        if (smccRequest) smccRequest->Disconnect();
    }

  private:
    void ReadFrame(TkrBaseHeader& aHeader) {
        // clear() would keep the capacity, so swapping with an empty vector is what gives the
        // memory of one unusually large frame back. This happens at the next read, when the
        // previous payload is no longer needed.
        if (smccPayload.capacity() > krPooledFrameSize) std::vector<uint8_t>().swap(smccPayload);
        krReadSharedMemoryFrame(*smccReply, Transport()->MaxMessageSize(), aHeader, smccPayload);
    }
    std::unique_ptr<TkrSharedMemoryChannel> smccReply;    // read by the client
    std::unique_ptr<TkrSharedMemoryChannel> smccRequest;  // written by the client
    std::vector<uint8_t> smccPayload;
};

// Reports the servers of the dictionary to a handler until stopped; Suspend and Resume nest.
class TkrSharedMemoryActiveBroadcast : public TkrInterfacedObject, public IkrActiveBroadcast {
  public:
    TkrSharedMemoryActiveBroadcast(TkrSharedMemoryTransport* aTransport,
                                   Ref<IkrBroadcastReplyHandler> aHandler, uint32_t aInterval)
        : smabHandler(std::move(aHandler)),
          smabInterval(aInterval),
          smabDictionary(aTransport->TransportScope(), aTransport->Port(), aTransport->AccessGroupID()) {
        // The thread starts in the constructor's body, after the members it uses have been set up.
        // It holds only a plain pointer to this object, which is why the destructor has to stop
        // and join it.
        smabThread.Start([this] { Run(); },
                         u"[" + aTransport->Name() + u"] TkrSharedMemoryBroadcastListenThread");
    }

    // These three forward to TkrInterfacedObject, so calls through IkrActiveBroadcast act on the
    // same reference count as calls through the object.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    void Suspend() override {
        std::lock_guard guard(smabLock);
        // Two Suspends need two Resumes: the count goes to 2, then 1, then 0, where reporting goes
        // on. A round already under way is not cut short, because the count is looked at only
        // between rounds.
        ++smabSuspendCount;
    }
    void Resume() override {
        {
            std::lock_guard guard(smabLock);
            --smabSuspendCount;
        }
        // Wakes a thread that waits for the count to drop. One that is still in its interval
        // sleeps on, since that wait ends early only for Stop.
        smabChanged.notify_all();
    }
    void Stop() override {
        {
            std::lock_guard guard(smabLock);
            smabTerminated = true;
        }
        smabChanged.notify_all();
        // Joined without smabLock held, because Run needs the lock to see the flag and leave. A
        // second call finds nothing to join, so an explicit Stop followed by the destructor's is
        // fine.
        if (smabThread.Joinable()) {
            try {
                smabThread.Join();
            } catch (...) {
            }
        }
    }

  protected:
    ~TkrSharedMemoryActiveBroadcast() override { Stop(); }
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IkrActiveBroadcast::IID) return static_cast<IkrActiveBroadcast*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

  private:
    void Run() {
        std::unique_lock lock(smabLock);
        while (!smabTerminated) {
            // The first round starts at once, with the interval waited after each round.
            // Termination is part of the condition so that a suspended broadcast can still be
            // stopped.
            smabChanged.wait(lock, [this] { return smabTerminated || smabSuspendCount <= 0; });
            if (smabTerminated) break;
            // The dictionary and the handler are used without the lock; a handler that calls
            // Suspend or Resume would otherwise block on the mutex its own thread holds.
            lock.unlock();
            try {
                for (const auto& server : smabDictionary.Servers()) {
                    Ref<TkrBroadcastReply> reply =
                        krMakeRef<TkrBroadcastReply>(server.Name, server.ID, server.Version);
                    smabHandler->ReplyReceived(Ref<IkrBroadcastReply>(reply.get()));
                }
            } catch (...) {
                // A failed round is tried again after the interval.
            }
            // Reached with the lock released whether the round succeeded or threw, so it is taken
            // exactly once. An exception skips the remaining servers of that round only.
            lock.lock();
            smabChanged.wait_for(lock, std::chrono::milliseconds(smabInterval),
                                 [this] { return smabTerminated; });
        }
    }

    Ref<IkrBroadcastReplyHandler> smabHandler;
    uint32_t smabInterval;
    TkrSharedMemoryDictionary smabDictionary;
    std::mutex smabLock;
    std::condition_variable smabChanged;
    int32_t smabSuspendCount = 0;
    bool smabTerminated = false;
    os::Thread smabThread;
};

}  // namespace

// ---- Server connection ----

TkrSharedMemoryServerConnection::TkrSharedMemoryServerConnection(TkrSharedMemoryTransport* aTransport,
                                                                 const std::string& aReplyName)
    : TkrBaseServerConnection(aTransport) {
    // Opening the client's channel comes first: if the client has already gone, this throws before
    // a request channel is created.
    smscReply = TkrSharedMemoryChannel::Open(aTransport->TransportScope(), aReplyName);
    const std::string name = krSharedMemoryGeneratedName();
    smscRequest = TkrSharedMemoryChannel::Create(aTransport->TransportScope(), name, false,
                                                 aTransport->AccessGroupID());
    std::vector<uint8_t> text(name.begin(), name.end());
    text.push_back(0);
    // The name is sent last, because the client opens the request channel as soon as it reads it.
    // From here on the client's constructor can finish.
    smscReply->WritePart(text.data(), static_cast<uint32_t>(text.size()));
}

TkrSharedMemoryServerConnection::~TkrSharedMemoryServerConnection() {
    if (smscReply) smscReply->Disconnect();
    if (smscRequest) smscRequest->Disconnect();
}

// Queues a completion without an error, which leads a server thread into the reading loop of
// IoCompleted; the listening thread itself does not read frames.
void TkrSharedMemoryServerConnection::Start() { QueueIoCompleted(0, 0); }

// Both ends are on the same machine, so the peer's address is this computer's own name.
std::u16string TkrSharedMemoryServerConnection::bcGetRemoteAddress() const { return os::ComputerName(); }

// The largest frame accepted at this moment. Until SetLoggedIn is called it is the pooled frame
// size, so a client that has not logged in cannot make the server hold a large message. It is
// asked anew for each frame, so a login counts from the next read.
uint64_t TkrSharedMemoryServerConnection::smscLimit() const {
    return smscLoggedIn.load() ? Transport()->MaxMessageSize() : krPooledFrameSize;
}

void TkrSharedMemoryServerConnection::DoWrite(TkrTransportID aTransportID, TkrSessionID aSessionID,
                                              int32_t aThreadPriority, TkrMsgID aMsgID, uint8_t aMsgType,
                                              uint32_t aErrorCode, uint8_t aCompressType,
                                              uint32_t aUncompressedSize, const void* aBuffer,
                                              uint32_t aBufferSize) {
    // Held for the whole frame: two threads writing to the same client would otherwise mix the
    // parts of their frames in the reply channel.
    std::lock_guard guard(smscWriteLock);
    WriteFrameInto(*smscReply, BoundMsgVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType,
                   aErrorCode, aCompressType, aUncompressedSize, aBuffer, aBufferSize);
}

uint32_t TkrSharedMemoryServerConnection::Read(TkrBaseHeader& aHeader, void* aBuffer, uint32_t aBufferSize) {
    // A local buffer rather than smscPayload, whose memory IoCompleted may have handed to a
    // message handler that is still running.
    std::vector<uint8_t> payload;
    krReadSharedMemoryFrame(*smscRequest, smscLimit(), aHeader, payload);
    const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(payload.size(), aBufferSize));
    if (kept > 0) std::memcpy(aBuffer, payload.data(), kept);
    return kept;
}

void TkrSharedMemoryServerConnection::Read(TkrReplyCallback aReplyCallback, void* aReplyCookie) {
    TkrBaseHeader h;
    std::vector<uint8_t> payload;
    krReadSharedMemoryFrame(*smscRequest, smscLimit(), h, payload);
    krHandReply(*Transport(), h, payload, aReplyCallback, aReplyCookie);
}

void TkrSharedMemoryServerConnection::ForceDisconnect() {
    // A callback connection has no serving loop that could notice the disconnect and clean up, so
    // the loss is handled here directly.
    if (IsCallback()) {
        ConnectionLost();
        return;
    }
    // The serving read wakes and loses the connection.
    smscRequest->Disconnect();
    smscReply->Disconnect();
}

void TkrSharedMemoryServerConnection::ConnectionLost() {
    // The exchange lets exactly one caller through, whichever thread notices the loss first. The
    // hold is therefore released once, however many paths lead here.
    if (bscClosing.exchange(1) != 0) return;
    smscRequest->Disconnect();
    smscReply->Disconnect();
    TkrBaseServerConnection::ConnectionLost();
    // This may destroy the object, so it stays the last statement and callers must not touch
    // members after ConnectionLost returns.
    Release();  // the hold of the connection's serving
}

void TkrSharedMemoryServerConnection::IoCompleted(uintptr_t aBytes, uint32_t aError) {
    (void)aBytes;
    if (aError != 0 || bscClosing.load() != 0) {
        ConnectionLost();
        return;
    }
    try {
        // After a set-as-callback the server reads this connection only for the answers to its own
        // requests.
        while (!IsCallback() && bscClosing.load() == 0) {
            // One call serves the connection for its whole life and keeps its server thread busy
            // meanwhile. A disconnected channel makes the read throw, which ends the loop through
            // the handler below.
            TkrBaseHeader header;
            if (smscPayload.capacity() > krPooledFrameSize) std::vector<uint8_t>().swap(smscPayload);
            krReadSharedMemoryFrame(*smscRequest, smscLimit(), header, smscPayload);
            Transport()->btMessageReceived(this, header, smscPayload.data(), smscPayload.size());
        }
        // When the loop ended because the connection became a callback, it stays open and keeps
        // its hold; a later ConnectionLost releases it. Otherwise it was closing and is lost now.
        if (!IsCallback()) ConnectionLost();
        return;
    } catch (...) {
        // A broken channel, a dead peer or a frame the connection must not take: the connection goes.
    }
    ConnectionLost();
}

// ---- Transport ----

TkrSharedMemoryTransport::TkrSharedMemoryTransport(os::Component* aOwner) : TkrBasePooledTransport(aOwner) {
    // The default port. It is part of the listen channel's name and of the dictionary's, so client
    // and server must use the same one to meet.
    SetPort(16000);
}

// The listening thread uses this object, so it must have ended before the members go.
TkrSharedMemoryTransport::~TkrSharedMemoryTransport() { smtpStopListening(); }

void TkrSharedMemoryTransport::SetTransportScope(os::SharedScope aValue) {
    // Setting the current value again is accepted even while the transport is active; only a real
    // change needs it inactive.
    if (aValue == smtpScope) return;
    scCheckInactive();
    smtpScope = aValue;
}

TkrBaseClientConnection* TkrSharedMemoryTransport::btCreateClientConnection() {
    std::unique_ptr<TkrSharedMemoryChannel> listen;
    const std::string listenName = krSharedMemoryListenName(Port(), ServerName());
    try {
        // Failing to open the listen channel is reported as "server not found", whereas an
        // operating system error during the handshake further down counts as a lost connection.
        listen = TkrSharedMemoryChannel::Open(smtpScope, listenName, true);
    } catch (const os::EOSError& e) {
        krcError(DBIERR_SERVERNOTFOUND, e.Message());
    }
    if (listen->Disconnected()) {
        // The name of a listener that was killed goes with the first client to find it gone.
        listen.reset();
        os::RemoveSectionOfGoneCreator(os::SharedObjectName(smtpScope, listenName));
        krcError(DBIERR_SERVERNOTFOUND, u"No server listens on this port and name");
    }
    try {
        // The listen channel is needed only while the constructor runs, and is closed when this
        // method returns.
        return new TkrSharedMemoryClientConnection(this, *listen);
    } catch (const os::EOSError& e) {
        krcError(DBIERR_SERVERCOMMLOST, e.Message());
    }
}

void TkrSharedMemoryTransport::GetServerNames(os::StringList& aList, uint32_t aTimeout) {
    (void)aTimeout;
    // Cleared before the dictionary is opened, so a failure does not leave names from an earlier
    // call. The timeout has no use here because the dictionary is read directly, without waiting
    // for servers to answer.
    aList.Clear();
    try {
        TkrSharedMemoryDictionary dictionary(smtpScope, Port(), smtpGroup);
        for (const auto& server : dictionary.Servers()) aList.Add(server.Name);
    } catch (const os::EOSError& e) {
        krcError(DBIERR_OSUNKNOWN, e.Message());
    }
}

Ref<IkrActiveBroadcast> TkrSharedMemoryTransport::BeginBroadcast(
    const Ref<IkrBroadcastReplyHandler>& aHandler, uint32_t aInterval) {
    // Without a handler there is nobody to report to, so the base class decides what happens.
    if (!aHandler) return TkrBasePooledTransport::BeginBroadcast(aHandler, aInterval);
    try {
        Ref<TkrSharedMemoryActiveBroadcast> broadcast =
            krMakeRef<TkrSharedMemoryActiveBroadcast>(this, aHandler, aInterval);
        return Ref<IkrActiveBroadcast>(broadcast.get());
    } catch (const os::EOSError& e) {
        krcError(DBIERR_OSUNKNOWN, e.Message());
    }
}

void TkrSharedMemoryTransport::SetAccessGroup(const std::u16string& aValue) {
    if (aValue == smtpAccessGroup) return;
    scCheckInactive();
    smtpAccessGroup = aValue;
}

void TkrSharedMemoryTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBasePooledTransport::GetConfigSettings(aSettings);
    aSettings.Add(u"AccessGroup", os::Variant(u""), krstString, u"AccessGroup");
}

void TkrSharedMemoryTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBasePooledTransport::LoadConfig(aConfig);
    // Goes through the setter, so a different group is refused while the transport is active. If
    // the configuration has no such value, the current one stays.
    SetAccessGroup(aConfig.GetString(u"AccessGroup", smtpAccessGroup));
}

void TkrSharedMemoryTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBasePooledTransport::SaveConfig(aConfig);
    aConfig.SetValue(u"AccessGroup", os::Variant(smtpAccessGroup));
}

void TkrSharedMemoryTransport::scInitializing() {
    TkrBasePooledTransport::scInitializing();
    if (Mode() == krtmListen) btCheckServerName();
    // The old id is dropped first, so a restart after the group name was emptied does not go on
    // with the previous group. Clients resolve the group as well, because they create their reply
    // channel with it.
    smtpGroup.reset();
    if (!smtpAccessGroup.empty()) {
        smtpGroup = os::GroupNamed(os::Utf16ToUtf8(smtpAccessGroup));
        if (!smtpGroup) krcError(DBIERR_INVALIDPARAM, u"Unknown group \"" + smtpAccessGroup + u"\"");
    }
}

void TkrSharedMemoryTransport::scStarting() {
    TkrBasePooledTransport::scStarting();
    if (Mode() != krtmListen || btIsServerStarted()) return;
    // Set before anything is created; the handler below takes it back, along with whatever part of
    // the start was done.
    btSetServerStarted(true);
    try {
        try {
            // Connection channels whose both ends were killed (a server that crashed with its clients)
            // have no peer left to remove their names, nor has a killed listener that no client and no
            // listener of its own name met.
            os::RemoveSectionsOfGoneCreators(smtpScope, kGeneratedPrefix, true);
            os::RemoveSectionsOfGoneCreators(smtpScope, kListenPrefix, false);
            // Created after the sweep, so a section left by a killed listener does not block the
            // name. The dictionary entry follows only once this channel exists, so a server is not
            // listed before clients can reach it.
            smtpListenChannel = TkrSharedMemoryChannel::Create(
                smtpScope, krSharedMemoryListenName(Port(), ServerName()), true, smtpGroup);
            if (RespondToBroadcasts()) {
                smtpDictionary = std::make_unique<TkrSharedMemoryDictionary>(smtpScope, Port(), smtpGroup);
                smtpDictionary->Add(ServerName(), ServerGUID(), kEngineVersion);
            }
        } catch (const os::EOSError& e) {
            throw EkrBaseException(DBIERR_OSUNKNOWN, e.Message());
        }
        // Must come before the thread starts: after an earlier stop the flag is still true, and
        // smtpListen would return at once.
        smtpTerminated.store(false);
        smtpListenThread.Start([this] { smtpListen(); }, u"[" + Name() + u": " +
                                                             std::u16string(ClassType().Name()) +
                                                             u"] TkrSharedMemoryServerListenThread");
        // The first server thread, ready to take the connections the listening thread queues.
        btAddServerThread();
    } catch (...) {
        // Copes with a start that failed at any step, since it skips the thread, dictionary and
        // channel that do not exist yet.
        smtpStopListening();
        btSetServerStarted(false);
        TkrBasePooledTransport::scStopping();
        throw;
    }
}

void TkrSharedMemoryTransport::smtpListen() {
    while (!smtpTerminated.load()) {
        try {
            uint32_t length = 0;
            const uint8_t* part = smtpListenChannel->ReadPart(length, kListenSliceMs);
            if (smtpTerminated.load()) break;
            // Checked on each pass, also when no client came, so connections without a session are
            // timed out on an idle server too.
            if (Timeout() != 0) DisconnectUnbound(Timeout());
            // A null part means the slice passed without a client.
            if (part == nullptr) continue;
            const std::string name = PartText(part, length);
            // Released as soon as the name is copied, so the next client can write its own while
            // this connection is being built.
            smtpListenChannel->Unlock();
            // A malformed name is dropped without an answer, and listening goes on.
            if (!WellFormedChannelName(name)) continue;
            // No pointer is kept here: the connection lives by its serving hold, which its
            // ConnectionLost releases. If the constructor throws, for instance because the client
            // has gone, the language frees the memory.
            auto* connection = new TkrSharedMemoryServerConnection(this, name);
            connection->Start();
            // A served connection occupies its thread until it ends or becomes a callback, so
            // another thread is added when none is left waiting for the next client.
            if (WaitingThreads() <= 0) btAddServerThread();
        } catch (...) {
            // A client that went before its connection was made does not end the listening.
        }
    }
}

void TkrSharedMemoryTransport::smtpStopListening() noexcept {
    // The order matters: the flag ends the loop, the join makes sure nobody uses the listen
    // channel any more, the server leaves the dictionary, and only then is the channel closed. A
    // repeated call does no harm, which the destructor relies on after a normal stop.
    smtpTerminated.store(true);
    if (smtpListenThread.Joinable()) {
        try {
            smtpListenThread.Join();
        } catch (...) {
        }
    }
    if (smtpDictionary) {
        try {
            smtpDictionary->Remove(ServerName(), ServerGUID());
        } catch (...) {
        }
        smtpDictionary.reset();
    }
    smtpListenChannel.reset();
}

void TkrSharedMemoryTransport::scStopping() {
    btSetServerStarted(false);
    // Listening ends before the base class stops, so no new connection arrives while it shuts
    // down.
    smtpStopListening();
    TkrBasePooledTransport::scStopping();
}

namespace {

// A static object ties the registration to the program's lifetime: the transport class is
// registered during static initialization and unregistered at exit.
struct SharedMemoryRegistration {
    SharedMemoryRegistration() { TkrRegisterableComponent::rcRegister<TkrSharedMemoryTransport>(); }
    ~SharedMemoryRegistration() {
        TkrRegisterableComponent::rcUnregister(TkrSharedMemoryTransport::StaticClass());
    }
} gSharedMemoryRegistration;

}  // namespace

}  // namespace kr
