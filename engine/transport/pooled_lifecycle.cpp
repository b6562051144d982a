// The pooled transport's threads, supervision, settings, statistics, start and stop.
#include <algorithm>
#include <cstring>

#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/threads.h"
#include "engine/transport/pooled_transport.h"
#include "engine/transport/portal_guards.h"
#include "platform/format.h"
#include "platform/thread.h"

namespace kr {

// Finds a connection by its ID and holds it, or gives null. ServerThreadLoop pairs each non-null
// result with one Release(). The call stands outside that loop's try block, so it must not throw.
TkrBaseConnection* krHoldConnection(uint32_t aID) noexcept;

namespace {

// SaveConfig seals the connection key under these bytes and LoadConfig opens it with them.
// Changing the text makes keys already stored unreadable.
constexpr std::string_view kSettingsSealKey = "KorvidDB transport settings";
TkrByteSpan SettingsKey() {
    return TkrByteSpan(reinterpret_cast<const uint8_t*>(kSettingsSealKey.data()), kSettingsSealKey.size());
}

// The names under which settings streams keep thread priorities.
struct PriorityName {
    const char16_t* Name;
    int32_t Priority;
};
// The order matters: krPriorityToName keeps the last entry that fits, so the priorities must rise
// from top to bottom. The names are stored in settings streams, so renaming one makes older
// streams fail to load.
constexpr PriorityName kPriorityNames[] = {
    {u"tpIdle", os::kThreadPriorityIdle},
    {u"tpLowest", os::kThreadPriorityLowest},
    {u"tpLower", os::kThreadPriorityBelowNormal},
    {u"tpNormal", os::kThreadPriorityNormal},
    {u"tpHigher", os::kThreadPriorityAboveNormal},
    {u"tpHighest", os::kThreadPriorityHighest},
    {u"tpTimeCritical", os::kThreadPriorityTimeCritical},
};

}  // namespace

std::u16string krPriorityToName(int32_t aPriority) {
    // The nearest level at or below the priority.
    const PriorityName* best = &kPriorityNames[0];
    // There is no early exit; the last entry not above the priority wins. A priority below all of
    // them keeps the first entry, tpIdle.
    for (const PriorityName& p : kPriorityNames)
        if (p.Priority <= aPriority) best = &p;
    return best->Name;
}

// The match is exact, including case. On false, aPriority is left untouched.
bool krNameToPriority(std::u16string_view aName, int32_t& aPriority) {
    for (const PriorityName& p : kPriorityNames)
        if (aName == p.Name) {
            aPriority = p.Priority;
            return true;
        }
    return false;
}

namespace {

// Gives, for a transport named Main, "[Main: " then the class name, "] " and the kind of thread.
std::u16string ThreadName(TkrBasePooledTransport& aTransport, std::u16string_view aKind) {
    return u"[" + aTransport.Name() + u": " + std::u16string(aTransport.ClassType().Name()) + u"] " +
           std::u16string(aKind);
}

}  // namespace

// ---- Server threads ----

void TkrBasePooledTransport::btAddServerThread() {
    // The lock covers both the check against the limit and the count, so two threads asking at
    // once cannot both take the last free place. It also guards btServerThreads, which scStopping
    // counts and swaps out.
    std::lock_guard guard(btServerThreadsLock);
    // scStopping sets btStopping before it takes this lock to count the threads. A thread is
    // therefore either in the list by then or not started at all.
    if (btStopping.load() || static_cast<uint32_t>(btRunningServerThreads.load()) >= btMaxServerThreads)
        return;
    // Counted before the thread runs, so threads still starting up count toward
    // btMaxServerThreads.
    btRunningServerThreads.fetch_add(1);
    btWaitingThreads.fetch_add(1);  // a thread that is starting counts as waiting
    auto thread = std::make_unique<ServerThread>();
    // The list holds unique_ptrs, so when it grows the pointers move but the ServerThread objects
    // stay where they are and raw remains valid.
    ServerThread* raw = thread.get();
    btServerThreads.push_back(std::move(thread));
    raw->Thread.Start([this, raw] { ServerThreadLoop(raw); }, ThreadName(*this, u"TkrBaseServerThread"));
}

// Each server thread takes completions from btQueue until it meets krKeyExit. Besides the
// connections' completions the queue carries control packets for ending a thread, signalling an
// event and checking heartbeats.
void TkrBasePooledTransport::ServerThreadLoop(ServerThread* aThread) {
    (void)aThread;
    // Gives back the waiting count btAddServerThread took on this thread's behalf; from here the
    // thread counts itself around each Take.
    btWaitingThreads.fetch_sub(1);
    for (;;) {
        btWaitingThreads.fetch_add(1);
        const os::Completion packet = btQueue.Take();
        btWaitingThreads.fetch_sub(1);
        // A connection's completion is its client's sign of life from the moment it is taken; the
        // watchdog's breath counts it taken only once that is noted.
        TkrBaseConnection* connection = nullptr;
        TkrBaseServerConnection* server = nullptr;
        TkrTransportID attended = 0;
        // Keys up to krKeyWatchdog are control packets and those above are connection IDs, so an
        // ID must never fall into the low range.
        if (packet.Key > krKeyWatchdog) {
            // The connection may have gone since the packet was queued, in which case this gives
            // null and the packet is dropped. Otherwise the hold keeps it alive while its
            // completion is handled.
            connection = krHoldConnection(static_cast<uint32_t>(packet.Key));
            server = dynamic_cast<TkrBaseServerConnection*>(connection);
            if (server != nullptr) attended = server->BeginAttending();
        }
        btQueue.Taken();
        // If this was the last waiting thread, another is started before the work begins, so a
        // slow handler does not hold up the queue. With one thread taking a packet the waiting
        // count is 0 and a second starts; that one counts as waiting at once, so the next packet
        // does not start a third needlessly.
        if (btServerStarted.load() && btWaitingThreads.load() == 0) btAddServerThread();
        if (packet.Key == krKeyExit) break;
        try {
            if (packet.Key == krKeyBreath) {
                // Bytes carries the address of an event here, so whoever posts the packet must
                // keep that event alive until it is set.
                reinterpret_cast<os::Event*>(packet.Bytes)->Set();
            } else if (packet.Key == krKeyWatchdog) {
                btCheckHeartbeat();  // every packet queued before this one has been taken already
            } else if (connection != nullptr) {
                // Runs on every way out, including an exception from IoCompleted. Attending ends
                // while the connection is still held, and the hold is given up last.
                struct Release {
                    TkrBaseConnection* Connection;
                    TkrTransportID Attended;
                    ~Release() {
                        TkrBaseServerConnection::EndAttending(Attended);
                        Connection->Release();
                    }
                } release{connection, attended};
                // A held connection that is not a server connection has no completion to handle
                // and is just released.
                if (server != nullptr) server->IoCompleted(packet.Bytes, packet.Error);
            }
        } catch (...) {
            // A failed completion costs its connection, never the thread.
            const uint32_t code = ConvertCurrentException();
            lcLog(u"Server thread: a completion failed", code, lpError);
        }
    }
    btRunningServerThreads.fetch_sub(1);
}

// ---- Supervision ----

void TkrBasePooledTransport::btBreath() {
    // With no server thread nobody would take the packets, and the wait below would have nothing
    // to end it.
    if (btRunningServerThreads.load() == 0) return;
    // Everything posted so far must have been taken up before clients are judged.
    const uint64_t posted = btQueue.PostedCount();
    // The count was read once, so packets posted during the wait do not prolong it. Waiting in
    // steps of 100 lets a stop, or the end of the last server thread, be noticed.
    while (!btQueue.WaitTaken(posted, 100))
        if (btStopping.load() || btRunningServerThreads.load() == 0) return;
}

void TkrBasePooledTransport::btCheckHeartbeat() { btCheckHeartbeat(Now()); }

// Works in two passes. Under the read guard it locks and collects the records that have been
// silent too long; after the guard is released it fails them one by one. The lock of a failing
// record is kept from the first pass to the second.
void TkrBasePooledTransport::btCheckHeartbeat(uint64_t aNow) {
    std::vector<TkrBaseRemoteTransport*> failing;
    {
        TkrPortalReadGuard guard(btRemoteTransportsPortal);
        const uint64_t lostTimeout = LostConnectionTimeout();
        for (auto it = btRemoteTransports.rbegin(); it != btRemoteTransports.rend(); ++it) {
            TkrBaseRemoteTransport* record = *it;
            // A record that is closing or locked elsewhere is passed over without waiting; a later
            // check will look at it again.
            if (record->Closing() || !record->TryLock()) continue;
            const bool lost = record->IsLost();
            bool fails = false;
            // A client whose completion is being handled right now is not silent, however old its
            // last message is.
            if ((record->HeartbeatInterval() > 0 || lost) && !record->Attended()) {
                const uint64_t last = record->LastMessage();
                // A message may have arrived after aNow was read. The subtraction is unsigned, so
                // without this test such a client would seem silent for an enormous time and be
                // failed.
                if (last < aNow) {
                    // With a heartbeat interval of 10000, a silence of 20000 still passes and
                    // 20001 fails, so one missed heartbeat is forgiven. A lost client is measured
                    // against the lost-connection timeout instead.
                    fails = lost ? aNow - last > lostTimeout : aNow - last > 2 * record->HeartbeatInterval();
                }
            }
            if (fails)
                failing.push_back(record);
            else
                record->Unlock();
        }
    }
    for (TkrBaseRemoteTransport* record : failing) {
        record->brtHeartFailure();
        record->Unlock();
    }
}

void TkrBasePooledTransport::btWatchdogTick() {
    // Read before the wait in btBreath. A client heard from during that wait then has a last
    // message at or after this time and is not judged, so the wait itself cannot make anyone look
    // late.
    const uint64_t now = Now();
    btBreath();
    btCheckHeartbeat(now);
}

void TkrBasePooledTransport::WatchdogLoop() {
    // The shutdown event doubles as the timer: it ends the wait at once when set and otherwise
    // times out after one interval. The interval is read anew each round, and the minimum of 1
    // keeps a value of 0 from turning this into a busy loop.
    while (btWatchdogShutdown.WaitFor(std::max<uint32_t>(WatchdogInterval(), 1)) != os::wrSignaled) {
        try {
            btWatchdogTick();
        } catch (...) {
            const uint32_t code = ConvertCurrentException();
            lcLog(u"Watchdog: a supervision check failed", code, lpError);
        }
    }
}

void TkrBasePooledTransport::btSendHeartbeat() {
    if (Mode() == krtmListen) return;
    // A connection that fails to write is freed and another one is tried, so one broken connection
    // does not lose the heartbeat. An exception from btGetClientConnection is outside the try and
    // goes straight to the caller.
    while (!btFailed.load()) {
        TkrBaseClientConnection* connection = btGetClientConnection();
        try {
            Write(connection, btTransportID.load(), 0, 0, 0, krMsgHeartbeat, 0, 0, 0, nullptr, 0);
        } catch (...) {
            connection->Free();
            continue;
        }
        // Deactivate is for a connection that worked and can be used again; Free, above, is for
        // one that did not.
        connection->Deactivate();
        return;
    }
    krcError(DBIERR_SERVERCOMMLOST);
}

void TkrBasePooledTransport::HeartbeatLoop() {
    // The body runs before the first wait, so a heartbeat goes out as soon as the thread starts. A
    // failure is logged and tried again after the next interval.
    do {
        try {
            btSendHeartbeat();
        } catch (...) {
            const uint32_t code = ConvertCurrentException();
            lcLog(u"Heartbeat: a heartbeat could not be sent", code, lpWarn);
        }
    } while (btHeartbeatShutdown.WaitFor(std::max<uint32_t>(HeartbeatInterval(), 1)) != os::wrSignaled);
}

// ---- Callback threads ----

void TkrBasePooledTransport::btStartCallbackThreads() {
    // Each callback connection is agreed with the server on the calling thread before its own
    // thread starts, so there are never two readers on it.
    for (int i = 0; i < btCallbackThreadCount; ++i) {
        TkrBaseClientConnection* connection = btGetClientConnection();
        try {
            Write(connection, btTransportID.load(), 0, 0, 0, krMsgSetAsCallback, 0, 0, 0, nullptr, 0);
            TkrBaseHeader answer;
            connection->Read(answer, nullptr, 0);
            if (answer.bhMsgType != krMsgSetAsCallbackAnswer) krcError(DBIERR_SERVERCOMMLOST);
            if (answer.bhErrorCode != 0) krcError(answer.bhErrorCode);
        } catch (...) {
            // This connection is not in btCallbackThreads yet, so nobody else would free it. Those
            // added in earlier rounds are ended by btStopThreads when scStarting catches the
            // exception.
            connection->Free();
            throw;
        }
        std::lock_guard guard(btCallbackThreadsLock);
        // The pair is stored before its thread starts, so btStopThreads can find the connection.
        // The thread captures the connection and not the pair, which may move when the vector
        // grows.
        btCallbackThreads.emplace_back(os::Thread(), connection);
        btCallbackThreads.back().first.Start([this, connection] { CallbackLoop(connection); },
                                             ThreadName(*this, u"TkrBaseCallbackThread"));
    }
}

void TkrBasePooledTransport::CallbackLoop(TkrBaseClientConnection* aConnection) {
    // The flag is seen only between messages. A read that is blocking ends when btStopThreads
    // forces the connection down.
    while (!btStopping.load()) {
        try {
            aConnection->ReadMessage();
        } catch (...) {
            break;  // the connection is gone (or was forced down at stop)
        }
    }
}

// ---- Start and stop ----

std::vector<TkrBaseRemoteSession*> TkrBasePooledTransport::LockedSessions() {
    // Returns the sessions already locked, newest position first, and the caller must Unlock each
    // one. Sessions whose lock cannot be had at once are left out, so the result may be
    // incomplete.
    std::vector<TkrBaseRemoteSession*> sessions;
    TkrPortalReadGuard guard(btRemoteSessionsPortal);
    for (auto it = btRemoteSessions.rbegin(); it != btRemoteSessions.rend(); ++it)
        if (it->second->TryLock()) sessions.push_back(it->second);
    return sessions;
}

void TkrBasePooledTransport::scInitializing() {
    TkrBaseDirectTransport::scInitializing();
    std::lock_guard guard(btBlowFishPadlock);
    btBlowFish->SetKeys(btConnectionKey);
}

void TkrBasePooledTransport::scStarting() {
    // The flags and the queue may still hold the state of an earlier run: scStopping and
    // btStopThreads leave btStopping true, and threads started now would end at once.
    btFailed.store(false);
    btStopping.store(false);
    btQueue.Clear();
    if (Mode() == krtmListen) btReactor = std::make_unique<os::ReadinessReactor>(btQueue);
    TkrBaseDirectTransport::scStarting();
    if (Mode() == krtmListen) {
        // The event is still set from the last stop; without the reset WatchdogLoop would return
        // at its first wait.
        btWatchdogShutdown.Reset();
        if (WatchdogInterval() != 0)
            btWatchdogThread.Start([this] { WatchdogLoop(); }, ThreadName(*this, u"TkrWatchdogThread"));
        return;
    }
    try {
        // The first connection is made before any client thread exists, so a server that cannot be
        // reached fails the start here. It stays in use until the callback and heartbeat threads
        // have been started.
        TkrBaseClientConnection* connection = btGetClientConnection();
        try {
            btStartCallbackThreads();
            btHeartbeatShutdown.Reset();
            if (HeartbeatInterval() != 0)
                btHeartbeatThread.Start([this] { HeartbeatLoop(); },
                                        ThreadName(*this, u"TkrHeartbeatThread"));
        } catch (...) {
            connection->Free();
            throw;
        }
        connection->Deactivate();
    } catch (const os::EAbort&) {
    } catch (const EkrBaseException&) {
        // Callback threads may be running already, so they are ended and their connections freed
        // before the error is passed on.
        btStopThreads();
        throw;
    } catch (...) {
        btStopThreads();
        uint32_t code = ConvertCurrentException();
        // An exception with no code of its own becomes "server not found", because the failure
        // came while reaching the server. Codes that say more are kept.
        if (code == DBIERR_OSUNKNOWN || code == DBIERR_KR_UNKNOWNEXCP) code = DBIERR_SERVERNOTFOUND;
        krcError(code);
    }
}

void TkrBasePooledTransport::btWaitWhile(const std::function<bool()>& aCondition, uint32_t aMaxSteps) {
    // The condition is tested before each sleep, so nothing is waited for if it is already false.
    // 50 steps are about 5 seconds and 201 about 20. Running out of steps is not reported; the
    // caller simply goes on.
    for (uint32_t step = 0; step < aMaxSteps && aCondition(); ++step) os::Sleep(100);
}

// Used both by a start that failed and by scStopping, so it may run when there is little or
// nothing to stop: joins are made only for joinable threads, and the swap leaves the list empty
// for a second call.
void TkrBasePooledTransport::btStopThreads() {
    btStopping.store(true);
    btHeartbeatShutdown.Set();
    if (btHeartbeatThread.Joinable()) btHeartbeatThread.Join();
    std::vector<std::pair<os::Thread, TkrBaseClientConnection*>> callbacks;
    {
        std::lock_guard guard(btCallbackThreadsLock);
        callbacks.swap(btCallbackThreads);
    }
    // All connections are forced down before any thread is joined, because a callback thread
    // blocked in ReadMessage would otherwise never return. A connection is freed only after its
    // thread has been joined, since the thread uses it until then.
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) it->second->ForceDisconnect();
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
        it->first.Join();
        it->second->Free();
    }
}

void TkrBasePooledTransport::scStopping() {
    // Keeps ServerThreadLoop from adding threads during the stop. Those already running go on, as
    // the disconnects below still need them.
    btServerStarted.store(false);
    btWatchdogShutdown.Set();
    // Joined before any client is failed, so no supervision check runs alongside the teardown.
    if (btWatchdogThread.Joinable()) btWatchdogThread.Join();
    btHeartbeatShutdown.Set();
    if (btHeartbeatThread.Joinable()) btHeartbeatThread.Join();
    TkrBaseDirectTransport::scStopping();

    // Every client transport and session fails first, so that the command handler hears of each.
    for (;;) {
        // One record is taken per round: locked under the guard, failed after the guard is gone.
        // The list may change in between, so each round searches from the start, and the loop ends
        // when every record has failed or is locked elsewhere.
        TkrBaseRemoteTransport* record = nullptr;
        {
            TkrPortalReadGuard guard(btRemoteTransportsPortal);
            for (auto it = btRemoteTransports.rbegin(); it != btRemoteTransports.rend(); ++it)
                if (!(*it)->Failed() && (*it)->TryLock()) {
                    record = *it;
                    break;
                }
        }
        if (record == nullptr) break;
        record->brtHeartFailure();
        record->Unlock();
    }
    btWaitWhile([this] { return RemoteTransportCount() > 0; }, 50);
    {
        // An exception from one session is swallowed so that the rest are still failed and each
        // lock taken by LockedSessions is given back.
        for (TkrBaseRemoteSession* session : LockedSessions()) {
            try {
                session->brsHeartFailure();
            } catch (...) {
            }
            session->Unlock();
        }
    }
    btWaitWhile([this] { return btProcessing.load() > 0; }, 50);

    // Close the server connections; their last completions go through the server threads.
    btWaitWhile([this] { return btForceDisconnectWhere([](TkrBaseServerConnection&) { return true; }); },
                201);

    // End and join the server threads.
    btStopping.store(true);
    size_t threads = 0;
    {
        std::lock_guard guard(btServerThreadsLock);
        threads = btServerThreads.size();
    }
    // Every thread leaves after one exit packet, so two for each is more than enough; 4 threads
    // get 8 packets. The surplus is thrown away by the Clear below.
    for (size_t i = 0; i < 2 * threads; ++i) btQueue.Post(krKeyExit, 0, 0);
    std::vector<std::unique_ptr<ServerThread>> ended;
    {
        // The list is swapped out so that the joins happen without the lock, which a thread inside
        // btAddServerThread may still need before it can end.
        std::lock_guard guard(btServerThreadsLock);
        ended.swap(btServerThreads);
    }
    for (auto& thread : ended) thread->Thread.Join();
    // Goes only after the joins, when no server thread can be handling a completion any more.
    btReactor.reset();
    btQueue.Clear();

    // What is left goes now.
    {
        std::vector<TkrBaseRemoteTransport*> records;
        {
            TkrPortalReadGuard guard(btRemoteTransportsPortal);
            // Locks are taken under the guard and the records freed after it. Unlock is the last
            // use of each record.
            for (auto it = btRemoteTransports.rbegin(); it != btRemoteTransports.rend(); ++it)
                if ((*it)->TryLock()) records.push_back(*it);
        }
        for (TkrBaseRemoteTransport* record : records) {
            record->Free();
            record->Unlock();
        }
    }
    {
        for (TkrBaseRemoteSession* session : LockedSessions()) {
            session->Free();
            session->Unlock();
        }
    }
    btStopThreads();
    {
        std::vector<TkrBaseClientConnection*> connections;
        {
            std::lock_guard guard(btClientConnectionsLock);
            // Works on a copy, so the list can change while the connections are freed.
            connections = btClientConnections;
        }
        // The pool of available connections is emptied first, so that it does not keep pointers to
        // connections about to be freed.
        while (btAvailableConnections.Pop() != nullptr) {
        }
        for (auto it = connections.rbegin(); it != connections.rend(); ++it) (*it)->Free();
    }
    // Forgets the old transport ID, so the next start begins without one.
    btTransportID.store(0);
    btFailed.store(false);
}

// ---- Settings ----

void TkrBasePooledTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBaseDirectTransport::GetConfigSettings(aSettings);
    aSettings.Add(u"CompressLimit", os::Variant(int32_t{512}), krstInteger, u"CompressLimit")
        .SetMin(os::Variant(int32_t{1}));
    aSettings.Add(u"WatchDogInterval", os::Variant(int32_t{10000}), krstInteger, u"WatchDogInterval")
        .SetMin(os::Variant(int32_t{1}));
    TkrSetting& port = aSettings.Add(u"Port", os::Variant(int32_t{16000}), krstInteger, u"Port");
    port.SetMin(os::Variant(int32_t{1}));
    port.SetMax(os::Variant(int32_t{65535}));
    TkrSetting& iocp = aSettings.Add(u"ConcurrentIOCPThreads", os::Variant(int32_t{0}), krstInteger,
                                     u"ConcurrentIOCPThreads");
    iocp.SetMin(os::Variant(int32_t{1}));
    iocp.SetMax(os::Variant(int32_t{1024}));
    aSettings.Add(u"ServerThreadPriority", os::Variant(int32_t{os::kThreadPriorityNormal}),
                  krstThreadPriority, u"ServerThreadPriority");
}

void TkrBasePooledTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    // Each value below is read with the current one as its fallback, so an entry missing from the
    // configuration leaves the property as it is.
    TkrBaseDirectTransport::LoadConfig(aConfig);
    SetCompressLimit(
        static_cast<uint32_t>(aConfig.GetInteger(u"CompressLimit", static_cast<int32_t>(CompressLimit()))));
    SetPort(static_cast<uint16_t>(aConfig.GetInteger(u"Port", Port())));
    // The property holds 0 to 255; a larger configured value is held at 255.
    SetConcurrentIOCPThreads(static_cast<uint8_t>(
        std::clamp(aConfig.GetInteger(u"ConcurrentIOCPThreads", ConcurrentIOCPThreads()), 0, 255)));
    SetServerThreadPriority(
        aConfig.GetIdentInteger(u"ServerThreadPriority", krstThreadPriority, ServerThreadPriority()));
    SetWatchdogInterval(static_cast<uint32_t>(
        aConfig.GetInteger(u"WatchdogInterval", static_cast<int32_t>(WatchdogInterval()))));
    // A limit below krPooledFrameSize, negative ones included, is raised to it.
    SetMaxMessageSize(static_cast<uint64_t>(std::max<int64_t>(
        aConfig.GetInt64(u"MaxMessageSize", static_cast<int64_t>(MaxMessageSize())), krPooledFrameSize)));
    // At least 1: with 0, btAddServerThread would refuse every thread and no completion would be
    // taken.
    SetMaxServerThreads(static_cast<uint32_t>(std::max<int32_t>(
        aConfig.GetInteger(u"MaxServerThreads", static_cast<int32_t>(MaxServerThreads())), 1)));
    TkrMemoryStream stream;
    aConfig.GetValueStream(u"ConnectionKey", stream);
    // An empty stream means no key of its own was saved, and the current key stays in force.
    if (stream.Size() > 0) {
        const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
        std::u16string key = krCipherOpenString(
            SettingsKey(), os::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + stream.Size())));
        // Reverses the widening in SaveConfig. Narrowing keeps the low eight bits of each unit, so
        // a key byte above 127 also comes back unchanged.
        std::string ansi(key.begin(), key.end());
        // The opened key is wiped as soon as the narrow copy exists, and that copy once the
        // transport has taken it.
        krSecureWipe(key);
        SetConnectionKey(ansi);
        krSecureWipe(ansi);
        krSecureWipe(const_cast<void*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    }
}

void TkrBasePooledTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseDirectTransport::SaveConfig(aConfig);
    aConfig.SetValue(u"CompressLimit", os::Variant(static_cast<int32_t>(CompressLimit())));
    aConfig.SetValue(u"Port", os::Variant(static_cast<int32_t>(Port())));
    aConfig.SetValue(u"ConcurrentIOCPThreads", os::Variant(static_cast<int32_t>(ConcurrentIOCPThreads())));
    aConfig.SetIdentInteger(u"ServerThreadPriority", krstThreadPriority, ServerThreadPriority());
    aConfig.SetValue(u"WatchdogInterval", os::Variant(static_cast<int32_t>(WatchdogInterval())));
    aConfig.SetValue(u"MaxMessageSize", os::Variant(static_cast<int64_t>(MaxMessageSize())));
    aConfig.SetValue(u"MaxServerThreads", os::Variant(static_cast<int32_t>(MaxServerThreads())));
    TkrMemoryStream stream;
    // Only a key that differs from the default is sealed and written.
    if (btConnectionKey != krDefaultConnectionKey()) {
        std::u16string key(btConnectionKey.begin(), btConnectionKey.end());
        std::vector<uint8_t> sealed =
            krCipherSealString(TkrBaseCipher::PreferredKeyWrapClass(), SettingsKey(), key, TkrSealOptions{1});
        krSecureWipe(key);
        stream.WriteBuffer(sealed.data(), static_cast<int64_t>(sealed.size()));
    }
    // Written even when empty, so going back to the default key replaces a sealed key stored
    // earlier.
    aConfig.SetValueStream(u"ConnectionKey", stream);
}

void TkrBasePooledTransport::LoadSettingsFromStream(TkrReader& aReader) {
    TkrBaseDirectTransport::LoadSettingsFromStream(aReader);
    // The version follows the base class's own data. Version 1 has only the compress limit, 2 adds
    // port, thread count and priority, and 3 adds the watchdog interval. Fields carry no names, so
    // the reads must keep the order in which SaveSettingsToStream writes.
    const int32_t version = aReader.ReadInteger();
    if (version < 1 || version > 3) krcError(DBIERR_KR_INCOMPATSTREAM);
    SetCompressLimit(static_cast<uint32_t>(aReader.ReadInteger()));
    if (version >= 2) {
        const int32_t port = aReader.ReadInteger();
        // Checked before the cast to 16 bits, which would turn 65537 into port 1.
        if (port < 0 || port > 65535) krcError(DBIERR_KR_INCOMPATSTREAM);
        btPort = static_cast<uint16_t>(port);
        SetConcurrentIOCPThreads(static_cast<uint8_t>(std::clamp(aReader.ReadInteger(), 0, 255)));
        int32_t priority = 0;
        if (!krNameToPriority(aReader.ReadString(), priority)) krcError(DBIERR_KR_INCOMPATSTREAM);
        SetServerThreadPriority(priority);
    }
    // With an older stream the interval keeps the value it had.
    if (version == 3) SetWatchdogInterval(static_cast<uint32_t>(aReader.ReadInteger()));
}

void TkrBasePooledTransport::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrBaseDirectTransport::SaveSettingsToStream(aWriter);
    // The format version. A new field needs a higher number here and a matching branch and upper
    // limit in LoadSettingsFromStream.
    aWriter.WriteInteger(int32_t{3});
    aWriter.WriteInteger(static_cast<int32_t>(CompressLimit()));
    aWriter.WriteInteger(static_cast<int32_t>(Port()));
    aWriter.WriteInteger(static_cast<int32_t>(ConcurrentIOCPThreads()));
    // Stored by name, so a priority between two levels is read back as the lower one.
    aWriter.WriteString(krPriorityToName(ServerThreadPriority()));
    aWriter.WriteInteger(static_cast<int32_t>(WatchdogInterval()));
}

// ---- Statistics ----

void TkrBasePooledTransport::GetStatsCaptions(os::StringList& aList) {
    TkrBaseDirectTransport::GetStatsCaptions(aList);
    // Captions and values are matched by position: the twelve here must keep the order in which
    // GetStatsValues adds its twelve.
    for (const std::u16string& caption :
         {std::u16string(u"Local Address"), u"Total " + btGetConnectionsName(),
          std::u16string(u"Connected Transports"), std::u16string(u"Open Sessions"),
          std::u16string(u"Messages sent"), std::u16string(u"Actual bytes sent"),
          std::u16string(u"Uncompressed bytes sent"), std::u16string(u"Ratio sent"),
          std::u16string(u"Messages received"), std::u16string(u"Actual bytes received"),
          std::u16string(u"Uncompressed bytes received"), std::u16string(u"Ratio received")})
        aList.Add(caption);
}

namespace {

std::u16string Ratio(int64_t aUncompressed, int64_t aActual) {
    // Counts below 2 are taken as 1, which rules out a division by zero. With nothing transferred
    // the ratio is 1; 3000 bytes sent as 1000 give 3.
    const double top = aUncompressed < 2 ? 1.0 : static_cast<double>(aUncompressed);
    const double bottom = aActual < 2 ? 1.0 : static_cast<double>(aActual);
    return os::Format(u"%.2n", {os::FormatArg(top / bottom)});
}

}  // namespace

void TkrBasePooledTransport::GetStatsValues(os::StringList& aList) {
    TkrBaseDirectTransport::GetStatsValues(aList);
    os::StringList addresses;
    GetBoundAddresses(addresses);
    std::u16string joined;
    // With no address bound the text stays empty, but it is still added so that the later values
    // keep their places.
    for (int i = 0; i < addresses.Count(); ++i) joined += (i > 0 ? u", " : u"") + addresses[i];
    aList.Add(joined);
    aList.Add(os::IntToStr(static_cast<int64_t>(ServerConnectionCount())));
    aList.Add(os::IntToStr(static_cast<int64_t>(RemoteTransportCount())));
    aList.Add(os::IntToStr(static_cast<int64_t>(RemoteSessionCount())));
    aList.Add(os::IntToStr(MessagesSent()));
    aList.Add(os::IntToStr(ActualBytesSent()));
    aList.Add(os::IntToStr(UncompressedBytesSent()));
    aList.Add(Ratio(UncompressedBytesSent(), ActualBytesSent()));
    aList.Add(os::IntToStr(MessagesReceived()));
    aList.Add(os::IntToStr(ActualBytesReceived()));
    aList.Add(os::IntToStr(UncompressedBytesReceived()));
    aList.Add(Ratio(UncompressedBytesReceived(), ActualBytesReceived()));
}

}  // namespace kr
