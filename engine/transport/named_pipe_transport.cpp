/*
 * Runs both ends of the local pipe transport. A listening start binds the pipe's socket, adds the
 * discovery listener if wanted and starts an accept thread, which checks each peer and hands it on
 * as a server connection. A client connection takes the server name apart, refuses other hosts and
 * connects to the path that PipePath also gives the server. One stop routine serves the normal
 * stop, a failed start and the destructor, so it has to cope with a half-started transport.
 */
#include "engine/transport/named_pipe_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/foundation/errors.h"
#include "engine/foundation/settings.h"
#include "engine/transport/stream_connections.h"
#include "platform/exceptions.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// The longest wait for a connection, in milliseconds, and so also the longest gap between two
// sweeps of unbound connections while the thread is idle.
constexpr int kSweepIntervalMs = 250;

// Strips spaces and tabs at both ends: " srv " has its first other character at 1 and its last at
// 3, which gives three characters. Blank text gives an empty string.
std::u16string Trimmed(std::u16string_view aText) {
    const size_t first = aText.find_first_not_of(u" \t");
    if (first == std::u16string_view::npos) return {};
    const size_t last = aText.find_last_not_of(u" \t");
    return std::u16string(aText.substr(first, last - first + 1));
}

}  // namespace

TkrNamedPipeTransport::TkrNamedPipeTransport(os::Component* aOwner) : TkrBasePooledTransport(aOwner) {
    SetPort(16000);
}

// Stops the thread here because it uses this object's members, and a base destructor can no longer
// reach this class's scStopping.
TkrNamedPipeTransport::~TkrNamedPipeTransport() { nptpStopListening(); }

void TkrNamedPipeTransport::SetRunFolder(const std::u16string& aValue) {
    // Comparing first lets an unchanged value through on an active transport, so loading an
    // identical configuration does not trip the inactive check.
    if (aValue == nptpRunFolder) return;
    scCheckInactive();
    nptpRunFolder = aValue;
}

void TkrNamedPipeTransport::SetAccessGroup(const std::u16string& aValue) {
    if (aValue == nptpAccessGroup) return;
    scCheckInactive();
    nptpAccessGroup = aValue;
}

os::LocalAccess TkrNamedPipeTransport::nptpAccess() const {
    os::LocalAccess access;
    if (nptpAccessGroup.empty()) return access;
    access.Group = os::GroupNamed(os::Utf16ToUtf8(nptpAccessGroup));
    // A group name that cannot be resolved is an error; it does not quietly fall back to
    // owner-only access.
    if (!access.Group) krcError(DBIERR_INVALIDPARAM, u"Unknown group \"" + nptpAccessGroup + u"\"");
    return access;
}

// The folder depends on the run folder and the port alone. The name "Server" only fills the last
// path element, which parent_path takes off again.
std::filesystem::path TkrNamedPipeTransport::PortFolder() const { return PipePath(u"Server").parent_path(); }

std::filesystem::path TkrNamedPipeTransport::PipePath(const std::u16string& aServerName) const {
    const std::filesystem::path folder = nptpRunFolder.empty()
                                             ? os::DefaultLocalRunFolder()
                                             : std::filesystem::path(os::Utf16ToUtf8(nptpRunFolder));
    try {
        return os::LocalPipePath(folder, Port(), aServerName.empty() ? ServerName() : aServerName);
    } catch (const os::EOSError& e) {
        krcError(DBIERR_INVALIDPARAM, e.Message());
    }
}

void TkrNamedPipeTransport::GetBoundAddresses(os::StringList& aList) {
    aList.Clear();
    aList.Add(os::ComputerName());
}

// Splits "srv @ HOST" into "srv" and "HOST". No host, "." and this computer's name in any ASCII
// case mean the local machine; any other host is refused before a connection is tried.
TkrBaseClientConnection* TkrNamedPipeTransport::btCreateClientConnection() {
    std::u16string name = Trimmed(ServerName());
    const size_t at = name.find(u'@');
    if (at != std::u16string::npos) {
        const std::u16string host = Trimmed(std::u16string_view(name).substr(at + 1));
        name = Trimmed(std::u16string_view(name).substr(0, at));
        if (!host.empty() && host != u"." && !os::SameTextIgnoringAsciiCase(host, os::ComputerName()))
            krcError(DBIERR_SERVERNOTFOUND,
                     u"A pipe server on another machine (" + host + u") cannot be reached");
    }
    int fd = -1;
    try {
        fd = os::LocalSeqPacketConnect(PipePath(name), Timeout());
    } catch (const os::EOSError& e) {
        krcError(DBIERR_SERVERNOTFOUND, e.Message());
    }
    // If the constructor throws, there is no connection object to close the descriptor, so it is
    // closed here.
    try {
        return new TkrStreamClientConnection(this, fd, krPipePartSize);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void TkrNamedPipeTransport::scInitializing() {
    TkrBasePooledTransport::scInitializing();
    if (Mode() == krtmListen) btCheckServerName();
}

void TkrNamedPipeTransport::scStarting() {
    TkrBasePooledTransport::scStarting();
    // Only the first start of a listening transport goes on; in other modes, or when the server is
    // already started, the base class start is all that happens.
    if (Mode() != krtmListen || btIsServerStarted()) return;
    btSetServerStarted(true);
    try {
        nptpListenPath = PipePath();
        try {
            nptpListenHandle = os::LocalSeqPacketListen(nptpListenPath, nptpAccess());
        } catch (const os::EOSError& e) {
            nptpListenPath.clear();
            // Turns the platform error into an engine exception; the outer handler then undoes the
            // start and passes it on.
            throw EkrBaseException(DBIERR_OSUNKNOWN, e.Message());
        }
        if (RespondToBroadcasts()) {
            try {
                nptpBroadcastListener = std::make_unique<TkrNamedPipeBroadcastListener>(this);
            } catch (const os::EOSError& e) {
                // Another server of this port (by another name) answers this machine's requests already;
                // any other failure stops the start.
                if (e.ErrorCode() != EADDRINUSE) throw EkrBaseException(DBIERR_OSUNKNOWN, e.Message());
            }
        }
        // An earlier stop leaves this flag set. It must be cleared before the thread starts, or
        // the new thread would leave its loop at once.
        nptpTerminated.store(false);
        nptpListenThread.Start(
            [this] { nptpListen(); },
            u"[" + Name() + u": " + std::u16string(ClassType().Name()) + u"] TkrNamedPipeListenThread");
        btAddServerThread();
    } catch (...) {
        // Works from any point of the start: a missing discovery listener, a thread that never ran
        // and a handle of -1 are each passed over. The base class, started first, is stopped last.
        nptpStopListening();
        btSetServerStarted(false);
        TkrBasePooledTransport::scStopping();
        throw;
    }
}

void TkrNamedPipeTransport::nptpListen() {
    // Resolved once for the life of the thread, which spares a group lookup per connection.
    // AccessGroup cannot change while the transport is active.
    const os::LocalAccess access = nptpAccess();
    const std::u16string host = os::ComputerName();
    while (!nptpTerminated.load()) {
        try {
            pollfd p{nptpListenHandle, POLLIN, 0};
            const int ready = ::poll(&p, 1, kSweepIntervalMs);
            if (nptpTerminated.load()) break;
            // Stands before the test of ready so that idle connections are swept even when no
            // client calls. A Timeout of 0 turns the sweep off.
            if (Timeout() != 0) DisconnectUnbound(Timeout());
            if (ready <= 0) continue;
            // SOCK_CLOEXEC keeps programs started by this process from inheriting the connection.
            const int fd = ::accept4(nptpListenHandle, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // These three errors pass by themselves and are retried at once. With others, such
                // as running out of descriptors, the connection can stay pending and poll returns
                // immediately, so the pause keeps the loop from spinning.
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) os::Sleep(10);
                continue;
            }
            // Checks the peer's credentials before a connection object exists, so a refused peer
            // never gets to send a frame.
            if (!os::LocalPeerAllowed(fd, access)) {
                ::close(fd);
                continue;
            }
            TkrStreamServerConnection::Accept(this, fd, host, krPipePartSize);
            // Adds a worker when none is idle, so that the new connection need not wait for a busy
            // one.
            if (WaitingThreads() <= 0) btAddServerThread();
        } catch (...) {
            // One failed accept does not end the listening.
        }
    }
}

// Discovery ends first, so that no client is still told of a server that is going away. The flag
// is set before shutdown wakes the poll, so the thread sees it on waking, and the handle is closed
// only after the join because the thread uses it. A repeated call finds nothing left to do.
void TkrNamedPipeTransport::nptpStopListening() noexcept {
    nptpBroadcastListener.reset();
    nptpTerminated.store(true);
    if (nptpListenHandle >= 0) ::shutdown(nptpListenHandle, SHUT_RDWR);
    if (nptpListenThread.Joinable()) {
        try {
            nptpListenThread.Join();
        } catch (...) {
        }
    }
    if (nptpListenHandle >= 0) {
        ::close(nptpListenHandle);
        nptpListenHandle = -1;
        std::error_code ignored;
        // Uses the path stored at the start rather than asking PipePath again, so it removes the
        // file that was actually bound.
        std::filesystem::remove(nptpListenPath, ignored);
    }
    nptpListenPath.clear();
}

void TkrNamedPipeTransport::scStopping() {
    // Clearing the flag and ending the accept thread come before the base class stops, so no new
    // connection arrives while it shuts down.
    btSetServerStarted(false);
    nptpStopListening();
    TkrBasePooledTransport::scStopping();
}

void TkrNamedPipeTransport::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBasePooledTransport::GetConfigSettings(aSettings);
    aSettings.Add(u"RunFolder", os::Variant(u""), krstString, u"RunFolder");
    aSettings.Add(u"AccessGroup", os::Variant(u""), krstString, u"AccessGroup");
}

void TkrNamedPipeTransport::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBasePooledTransport::LoadConfig(aConfig);
    // The current value serves as the default, so a configuration without this entry changes
    // nothing. A different value goes through the setter and its inactive check.
    SetRunFolder(aConfig.GetString(u"RunFolder", nptpRunFolder));
    SetAccessGroup(aConfig.GetString(u"AccessGroup", nptpAccessGroup));
}

void TkrNamedPipeTransport::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBasePooledTransport::SaveConfig(aConfig);
    aConfig.SetValue(u"RunFolder", os::Variant(nptpRunFolder));
    aConfig.SetValue(u"AccessGroup", os::Variant(nptpAccessGroup));
}

namespace {

// The static object below registers the transport class while the program loads and removes it
// again when static objects are destroyed.
struct NamedPipeRegistration {
    NamedPipeRegistration() { TkrRegisterableComponent::rcRegister<TkrNamedPipeTransport>(); }
    ~NamedPipeRegistration() { TkrRegisterableComponent::rcUnregister(TkrNamedPipeTransport::StaticClass()); }
} gNamedPipeRegistration;

}  // namespace

}  // namespace kr
