/*
 * Runs the TCP transport from configuration to shutdown. In listen mode, scStarting turns the
 * configured addresses into listen threads and, if wanted, discovery threads; each listen thread
 * polls its socket, sweeps out unbound connections and passes accepted sockets to
 * wstNewConnection, which refuses them or makes them stream connections for the server threads. In
 * the other direction, btCreateClientConnection resolves the server name and connects. The threads
 * hold a plain pointer to the transport, so they are joined in wstStopListening before the pooled
 * base stops or the transport is destroyed.
 */
#include "engine/transport/tcp_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/settings.h"
#include "engine/transport/stream_connections.h"
#include "platform/exceptions.h"
#include "platform/sockets.h"

namespace kr {

namespace {

// Cuts every character up to U+0020 from both ends, control characters included; a blank text
// becomes empty.
std::u16string Trimmed(std::u16string_view aText) {
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ') ++first;
    while (last > first && aText[last - 1] <= u' ') --last;
    return std::u16string(aText.substr(first, last - first));
}

std::mutex gWinsockLock;
int32_t gWinsockUseCount = 0;

// How often a listen thread looks for connections that bound no client transport.
constexpr int kSweepIntervalMs = 250;

}  // namespace

void krWinsockStartup() {
    std::lock_guard guard(gWinsockLock);
    ++gWinsockUseCount;
}

void krWinsockCleanup() {
    std::lock_guard guard(gWinsockLock);
    // Stays at 0 when there are more clean-ups than start-ups.
    if (gWinsockUseCount > 0) --gWinsockUseCount;
}

int32_t krWinsockUseCount() {
    std::lock_guard guard(gWinsockLock);
    return gWinsockUseCount;
}

// ---- Listen thread ----

TkrWinsockServerListenThread::TkrWinsockServerListenThread(TkrWinsockTransport* aTransport,
                                                           const std::u16string& aAddress)
    : wssltTransport(aTransport), wssltHandle(os::TcpListen(os::ParseIPv4(aAddress), aTransport->Port())) {
    // The socket is already listening here, so the thread can poll it at once. If starting the
    // thread raises, the destructor will not run, and the socket is closed in the handler.
    try {
        wssltThread.Start([this] { Run(); }, u"[" + aTransport->Name() + u": " +
                                                 std::u16string(aTransport->ClassType().Name()) +
                                                 u"] TkrWinsockServerListenThread (" + aAddress + u")");
        wssltThread.SetPriority(aTransport->ListenThreadPriority());
    } catch (...) {
        ::close(wssltHandle);
        throw;
    }
}

TkrWinsockServerListenThread::~TkrWinsockServerListenThread() {
    // The thread is joined before the descriptor is closed, so Run cannot poll or accept on a
    // number the system has given to something else.
    Shutdown();
    ::close(wssltHandle);
}

void TkrWinsockServerListenThread::Shutdown() noexcept {
    // Shutting the socket down wakes a poll in progress, so the join need not wait out the 250 ms.
    // The exchange lets only the first call do this; wstStopListening calls Shutdown, and the
    // destructor calls it again.
    if (!wssltTerminated.exchange(true)) ::shutdown(wssltHandle, SHUT_RDWR);
    if (wssltThread.Joinable()) {
        try {
            wssltThread.Join();
        } catch (...) {
        }
    }
}

void TkrWinsockServerListenThread::Run() {
    while (!wssltTerminated.load()) {
        try {
            pollfd p{wssltHandle, POLLIN, 0};
            const int ready = ::poll(&p, 1, kSweepIntervalMs);
            if (wssltTerminated.load()) break;
            // Comes before the test of ready, so the sweep happens on quiet passes, about every
            // 250 ms, as well as on those that bring a connection.
            wssltTransport->wstCloseUnboundConnections();
            if (ready <= 0) continue;
            sockaddr_in remote{}, local{};
            const int fd = os::TcpAccept(wssltHandle, remote, local);
            if (fd < 0) {
                if (wssltTerminated.load()) break;
                // The connection that woke the poll can be gone by the time of the accept; that is
                // no shortage, so it goes back to polling without the pause. In the other cases
                // the waiting connection would keep the poll ready, and the loop would spin
                // without it.
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                // Out of descriptors or memory: a moment's pause, then on.
                os::Sleep(10);
                continue;
            }
            wssltTransport->wstNewConnection(fd, local, remote);
        } catch (...) {
            // One failed accept does not end the listening.
        }
    }
}

// ---- Transport ----

TkrWinsockTransport::TkrWinsockTransport(os::Component* aOwner)
    : TkrBasePooledTransport(aOwner),
      wstListenThreadPriority(os::kThreadPriorityNormal),
      wstBroadcastThreadPriority(os::kThreadPriorityNormal) {
    SetPort(16000);
}

// Covers a transport destroyed while its threads still run; after scStopping the lists are empty
// and this does nothing. It must happen here, while the members the threads use still exist.
TkrWinsockTransport::~TkrWinsockTransport() { wstStopListening(); }

void TkrWinsockTransport::SetListenAddressesText(std::u16string_view aText) {
    std::vector<std::u16string> list;
    size_t start = 0;
    for (;;) {
        const size_t comma = aText.find(u',', start);
        // Empty entries are kept: "a,,b" gives three, the middle one empty, and scStarting skips
        // it.
        list.push_back(
            Trimmed(aText.substr(start, comma == std::u16string_view::npos ? comma : comma - start)));
        if (comma == std::u16string_view::npos) break;
        start = comma + 1;
    }
    // An empty or blank text yields a single empty entry. It is stored as an empty list, which
    // scStarting treats like "*".
    if (list.size() == 1 && list[0].empty()) list.clear();
    wstListenAddresses = std::move(list);
}

std::u16string TkrWinsockTransport::ListenAddressesText() const {
    std::u16string text;
    for (const std::u16string& entry : wstListenAddresses) {
        if (!text.empty()) text += u',';
        text += entry;
    }
    return text;
}

void TkrWinsockTransport::SetConnectionFilter(TkrBaseConnectionFilter* aFilter) {
    // Assigning the same filter again is allowed even while active; only a real change requires
    // the inactive state, since the listen threads read the pointer without a lock.
    if (aFilter == wstConnectionFilter) return;
    scCheckInactive();
    wstConnectionFilter = aFilter;
}

bool TkrWinsockTransport::wstAcceptConnection(const sockaddr_in& aLocal, const sockaddr_in& aRemote) {
    return wstConnectionFilter == nullptr || !wstConnectionFilter->cfActive() ||
           wstConnectionFilter->cfAcceptConnection(*this, aLocal, aRemote);
}

void TkrWinsockTransport::wstNewConnection(int aFd, const sockaddr_in& aLocal, const sockaddr_in& aRemote) {
    // The filter is asked first, then the limit: with MaxConnections at 4096 and 4096 connections
    // open, the next socket is closed.
    if (!wstAcceptConnection(aLocal, aRemote) || ServerConnectionCount() >= MaxConnections()) {
        ::close(aFd);
        return;
    }
    // From here on the connection owns aFd, so it is not closed here.
    TkrStreamServerConnection::Accept(this, aFd, os::IPv4Text(aRemote, true));
    // Adds a server thread when none is waiting, so the new connection's requests do not depend on
    // a busy thread becoming free.
    if (WaitingThreads() <= 0) btAddServerThread();
}

void TkrWinsockTransport::wstCloseUnboundConnections() {
    const uint32_t timeout = Timeout();
    if (timeout != 0) DisconnectUnbound(timeout);
}

TkrBaseClientConnection* TkrWinsockTransport::btCreateClientConnection() {
    // Keeps what follows the first "@": "Sales@dbhost" connects to "dbhost", while a name without
    // "@" is used whole. Each UTF-16 unit outside ASCII becomes "?".
    std::u16string name = ServerName();
    const size_t at = name.find(u'@');
    if (at != std::u16string::npos) name.erase(0, at + 1);
    std::string host;
    for (char16_t c : name) host.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    const int fd = os::TcpConnect(os::ResolveIPv4(host), Port(), Timeout());
    // The descriptor belongs to the connection only once its constructor has succeeded; until then
    // it is closed here on failure.
    try {
        return new TkrStreamClientConnection(this, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void TkrWinsockTransport::scInitializing() {
    if (wstWinsockInitialized) krAssertionFailure(u"krtwWinsockTransport", __LINE__);
    krWinsockStartup();
    // Records that this transport holds one use of the socket layer. scDeactivating clears the
    // flag as it gives the use back, so repeated calls count down only once.
    wstWinsockInitialized = true;
    TkrBasePooledTransport::scInitializing();
    if (Mode() == krtmListen) btCheckServerName();
}

void TkrWinsockTransport::scDeactivating() {
    TkrBasePooledTransport::scDeactivating();
    if (std::exchange(wstWinsockInitialized, false)) krWinsockCleanup();
}

void TkrWinsockTransport::scStarting() {
    TkrBasePooledTransport::scStarting();
    // A transport that does not listen needs only the base's start, and a server already started
    // is left alone.
    if (Mode() != krtmListen || btIsServerStarted()) return;
    // Set before the threads are created, as they may accept connections before this method
    // returns.
    btSetServerStarted(true);
    try {
        // wstListenAddresses_ is the list in effect, rebuilt from the configured
        // wstListenAddresses at every start. A "*" anywhere replaces the whole list: "a, *, b"
        // listens on "*" alone, since separate sockets for a and b would compete for the same
        // port.
        wstListenAddresses_.clear();
        for (const std::u16string& raw : wstListenAddresses) {
            std::u16string entry = Trimmed(raw);
            if (entry == u"*") {
                wstListenAddresses_.clear();
                break;
            }
            if (!entry.empty()) wstListenAddresses_.push_back(std::move(entry));
        }
        if (wstListenAddresses_.empty()) wstListenAddresses_.push_back(u"*");
        for (const std::u16string& address : wstListenAddresses_)
            wstListenThreads.push_back(std::make_unique<TkrWinsockServerListenThread>(this, address));
        // Discovery is answered only after all listen sockets are set up, so a client that gets an
        // answer can connect.
        if (RespondToBroadcasts())
            for (const std::u16string& address : wstListenAddresses_)
                wstBroadcastThreads.push_back(
                    std::make_unique<TkrWinsockServerBroadcastThread>(this, address));
        btAddServerThread();
    } catch (const os::EOSError& e) {
        // Undoes a partial start: if the second address fails, the first one's thread is stopped
        // too, then the flag is cleared and the base stopped, in the same order as in scStopping.
        wstStopListening();
        btSetServerStarted(false);
        TkrBasePooledTransport::scStopping();
        // System errors, such as a port in use, reach the caller as an engine exception with the
        // system's message; other exceptions pass through unchanged below.
        throw EkrBaseException(DBIERR_OSUNKNOWN, e.Message());
    } catch (...) {
        wstStopListening();
        btSetServerStarted(false);
        TkrBasePooledTransport::scStopping();
        throw;
    }
}

void TkrWinsockTransport::wstStopListening() noexcept {
    // Works on empty lists too, so it may be called after a partial start, on a client or
    // repeatedly. Accepting ends before the discovery answers do.
    for (auto it = wstListenThreads.rbegin(); it != wstListenThreads.rend(); ++it) (*it)->Shutdown();
    wstListenThreads.clear();
    for (auto it = wstBroadcastThreads.rbegin(); it != wstBroadcastThreads.rend(); ++it) (*it)->Shutdown();
    wstBroadcastThreads.clear();
}

Ref<IkrActiveBroadcast> TkrWinsockTransport::BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                                            uint32_t aInterval) {
    Ref<TkrWinsockActiveBroadcast> broadcast =
        krMakeRef<TkrWinsockActiveBroadcast>(this, aHandler, aInterval);
    return Ref<IkrActiveBroadcast>(broadcast.get());
}

void TkrWinsockTransport::scStopping() {
    btSetServerStarted(false);
    // The listen threads must be joined before the base stops, or they could still hand it new
    // connections.
    wstStopListening();
    TkrBasePooledTransport::scStopping();
}

void TkrWinsockTransport::GetBoundAddresses(os::StringList& aList) {
    aList.Clear();
    // A running server with specific addresses reports exactly those. Otherwise the machine's
    // local addresses are the starting point, also for "*" and for clients.
    if (Mode() == krtmListen && btIsServerStarted() &&
        !(wstListenAddresses_.size() == 1 && wstListenAddresses_[0] == u"*")) {
        for (const std::u16string& address : wstListenAddresses_) aList.Add(address);
        return;
    }
    for (const std::u16string& address : os::LocalIPv4Addresses()) aList.Add(address);
    if (Mode() == krtmListen && !btIsServerStarted() && !wstListenAddresses.empty()) {
        bool any = false;
        for (const std::u16string& entry : wstListenAddresses) any = any || Trimmed(entry) == u"*";
        // A server not yet started reports only the local addresses it is configured for: with A
        // and B local and B and C configured, the result is B. Deleting from the end keeps the
        // indexes still to be visited valid.
        if (!any)
            for (int i = aList.Count() - 1; i >= 0; --i) {
                bool listed = false;
                for (const std::u16string& entry : wstListenAddresses)
                    listed = listed || Trimmed(entry) == aList[i];
                if (!listed) aList.Delete(i);
            }
    }
}

// ---- Settings ----

void TkrWinsockTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBasePooledTransport::GetConfigSettings(aSettings);
    aSettings.Add(u"ListenThreadPriority", os::Variant(int32_t{os::kThreadPriorityNormal}),
                  krstThreadPriority, u"ListenThreadPriority");
    aSettings.Add(u"BroadcastThreadPriority", os::Variant(int32_t{os::kThreadPriorityNormal}),
                  krstThreadPriority, u"BroadcastThreadPriority");
    aSettings.Add(u"ListenAddresses", os::Variant(std::u16string(u"*")), krstString, u"ListenAddresses");
    aSettings.Add(u"MaxConnections", os::Variant(int32_t{4096}), krstInteger, u"MaxConnections")
        .SetMin(os::Variant(int32_t{1}));
}

void TkrWinsockTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBasePooledTransport::LoadConfig(aConfig);
    SetBroadcastThreadPriority(
        aConfig.GetIdentInteger(u"BroadcastThreadPriority", krstThreadPriority, BroadcastThreadPriority()));
    SetListenThreadPriority(
        aConfig.GetIdentInteger(u"ListenThreadPriority", krstThreadPriority, ListenThreadPriority()));
    SetListenAddressesText(aConfig.GetString(u"ListenAddresses", u"*"));
    // The value is raised to at least 1 while still signed; cast first, a configured -5 would
    // become a limit of over four billion.
    SetMaxConnections(static_cast<uint32_t>(
        std::max<int32_t>(aConfig.GetInteger(u"MaxConnections", static_cast<int32_t>(MaxConnections())), 1)));
}

void TkrWinsockTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBasePooledTransport::SaveConfig(aConfig);
    aConfig.SetIdentInteger(u"ListenThreadPriority", krstThreadPriority, ListenThreadPriority());
    aConfig.SetIdentInteger(u"BroadcastThreadPriority", krstThreadPriority, BroadcastThreadPriority());
    const std::u16string text = ListenAddressesText();
    // An empty list is written as "*", which has the same effect at the next start.
    aConfig.SetValue(u"ListenAddresses", os::Variant(text.empty() ? std::u16string(u"*") : text));
    aConfig.SetValue(u"MaxConnections", os::Variant(static_cast<int32_t>(MaxConnections())));
}

void TkrWinsockTransport::LoadSettingsFromStream(TkrReader& aReader) {
    TkrBasePooledTransport::LoadSettingsFromStream(aReader);
    // The transport's own part follows the base's and begins with a layout version: 1 holds a
    // port, 2 the names of the listen and broadcast priorities, in that order. Any other number is
    // refused, as the length of what follows would be unknown.
    const int32_t version = aReader.ReadInteger();
    if (version == 1) {
        const int32_t port = aReader.ReadInteger();
        // Checked before the cast to 16 bits, which would turn 65536 into 0.
        if (port < 0 || port > 65535) krcError(DBIERR_KR_INCOMPATSTREAM);
        SetPort(static_cast<uint16_t>(port));
    } else if (version == 2) {
        int32_t priority = 0;
        if (!krNameToPriority(aReader.ReadString(), priority)) krcError(DBIERR_KR_INCOMPATSTREAM);
        SetListenThreadPriority(priority);
        if (!krNameToPriority(aReader.ReadString(), priority)) krcError(DBIERR_KR_INCOMPATSTREAM);
        SetBroadcastThreadPriority(priority);
    } else {
        krcError(DBIERR_KR_INCOMPATSTREAM);
    }
}

void TkrWinsockTransport::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrBasePooledTransport::SaveSettingsToStream(aWriter);
    // Must match the version 2 branch of LoadSettingsFromStream in order and types; a changed
    // layout needs a new number there as well. Port and listen addresses are not written here.
    aWriter.WriteInteger(int32_t{2});
    aWriter.WriteString(krPriorityToName(ListenThreadPriority()));
    aWriter.WriteString(krPriorityToName(BroadcastThreadPriority()));
}

// ---- Registration ----

namespace {

// The global object below registers both classes during static initialization and removes them at
// exit, the derived class before its base.
struct WinsockRegistration {
    WinsockRegistration() {
        TkrRegisterableComponent::rcRegister<TkrWinsockTransport>();
        TkrRegisterableComponent::rcRegister<TkrIPv4Transport>();
    }
    ~WinsockRegistration() {
        TkrRegisterableComponent::rcUnregister(TkrIPv4Transport::StaticClass());
        TkrRegisterableComponent::rcUnregister(TkrWinsockTransport::StaticClass());
    }
} gWinsockRegistration;

}  // namespace

}  // namespace kr
