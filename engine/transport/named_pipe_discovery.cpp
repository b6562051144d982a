// Server discovery of the named-pipe transport over local datagram sockets: a client sends the path of
// its reply socket to the port folder's "Server" socket; the listening server answers into that socket.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/transport/named_pipe_transport.h"
#include "platform/clock.h"
#include "platform/exceptions.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// The longest wait in poll, in milliseconds. Both loops look at their terminated flag between
// waits, so this also bounds how long an idle thread delays a stop.
constexpr int kPollMs = 200;

std::u16string ThreadName(TkrNamedPipeTransport& aTransport, std::u16string_view aKind) {
    return u"[" + aTransport.Name() + u": " + std::u16string(aTransport.ClassType().Name()) + u"] " +
           std::u16string(aKind);
}

// Reads one datagram of at most 420 bytes into a zero-filled buffer of 422: it always ends in zero.
long ReceiveDatagram(int aFd, char (&aBuffer)[krPipeDiscoveryDatagramMax + 2]) {
    std::memset(aBuffer, 0, sizeof aBuffer);
    // Reading at most 420 bytes leaves the last two of the buffer zero, so the text can be used as
    // a C string. MSG_DONTWAIT keeps the thread from hanging if nothing is there after all.
    return ::recv(aFd, aBuffer, krPipeDiscoveryDatagramMax, MSG_DONTWAIT);
}

// The reply socket a request names, when it lies in aClients and is a plain name there.
bool IsClientSocket(const std::filesystem::path& aClients, std::string_view aRequest) {
    // With aClients "/r/Client", the request "/r/Client/812_1" passes with the name "812_1".
    // "/r/Client/../Server" fails on the slash in the rest, and "/r/Client/" fails the size test
    // because no name is left.
    const std::string prefix = aClients.native() + "/";
    if (aRequest.size() <= prefix.size() || aRequest.substr(0, prefix.size()) != prefix) return false;
    const std::string_view name = aRequest.substr(prefix.size());
    return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// A client's broadcast: one thread sends the request every interval (unless suspended) and collects
// the answers arriving at its reply socket.
class TkrNamedPipeActiveBroadcast : public TkrInterfacedObject, public IkrActiveBroadcast {
  public:
    // Binds the reply socket before the thread starts, since the server answers to that path and
    // the request must not go out before it exists.
    TkrNamedPipeActiveBroadcast(TkrNamedPipeTransport* aTransport, Ref<IkrBroadcastReplyHandler> aHandler,
                                uint32_t aInterval)
        : npabHandler(std::move(aHandler)), npabInterval(aInterval) {
        static std::atomic<uint64_t> sNext{0};
        const std::filesystem::path folder = aTransport->PortFolder();
        npabServer = folder / "Server";
        // The process id keeps processes apart and the counter keeps broadcasts within one process
        // apart: the second one of process 812 is "812_2".
        npabReply = folder / "Client" / (std::to_string(::getpid()) + "_" + std::to_string(++sNext));
        npabHandle = os::LocalDatagramBind(npabReply, aTransport->Access());
        npabRequest = npabReply.native();
        // The listener reads the path up to the first zero byte, so the terminator is sent along
        // with it.
        npabRequest.push_back('\0');
        try {
            npabThread.Start([this] { Run(); },
                             ThreadName(*aTransport, u"TkrNamedPipeBroadcastListenThread"));
        } catch (...) {
            // The destructor does not run when a constructor throws, so the socket and its file
            // have to go here.
            Close();
            throw;
        }
    }

    // Both bases bring these three methods. Forwarding them to TkrInterfacedObject gives the
    // object one reference count, whichever interface pointer is used.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    // Calls are counted: after two Suspend calls, one Resume still leaves sending off. Only the
    // requests pause; Run goes on collecting answers.
    void Suspend() override {
        std::lock_guard guard(npabLock);
        ++npabSuspendCount;
    }
    void Resume() override {
        {
            std::lock_guard guard(npabLock);
            --npabSuspendCount;
        }
        npabChanged.notify_all();
    }
    // The thread is joined before Close, because Run uses npabHandle without the lock and must not
    // meet a closed or reused descriptor. A second call, such as the destructor's, finds nothing
    // to join and a negative handle.
    void Stop() override {
        {
            std::lock_guard guard(npabLock);
            npabTerminated = true;
        }
        npabChanged.notify_all();
        if (npabThread.Joinable()) {
            try {
                npabThread.Join();
            } catch (...) {
            }
        }
        Close();
    }

  protected:
    ~TkrNamedPipeActiveBroadcast() override { Stop(); }
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        // The cast picks the IkrActiveBroadcast part of the object, whose address can differ from
        // that of the object itself.
        if (aIID == IkrActiveBroadcast::IID) return static_cast<IkrActiveBroadcast*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

  private:
    // Closing a local socket leaves its file behind, so the path is removed as well. Setting the
    // handle to -1 makes further calls do nothing.
    void Close() noexcept {
        if (npabHandle < 0) return;
        ::close(npabHandle);
        npabHandle = -1;
        std::error_code ignored;
        std::filesystem::remove(npabReply, ignored);
    }

    // Holds npabLock only to look at the flag and the suspend count. It is released around
    // sending, polling and the handler call, so that Suspend, Resume and Stop need not wait for
    // these.
    void Run() {
        char buffer[krPipeDiscoveryDatagramMax + 2];
        uint64_t nextSend = 0;
        std::unique_lock lock(npabLock);
        while (!npabTerminated) {
            const uint64_t now = os::TickCount64();
            // With nextSend at 0 the first request goes out at once. While suspended nextSend
            // stays as it is, so an overdue request follows on the first pass after Resume.
            if (npabSuspendCount <= 0 && now >= nextSend) {
                lock.unlock();
                os::LocalDatagramSend(npabHandle, npabServer, npabRequest.data(), npabRequest.size());
                lock.lock();
                // Counted from the time taken before sending: an interval of 1000 at tick 5000
                // gives 6000. An interval of 0 counts as 1.
                nextSend = now + std::max<uint32_t>(npabInterval, 1);
            }
            lock.unlock();
            pollfd p{npabHandle, POLLIN, 0};
            // Waits for the shorter of 200 ms and the interval: 50 for an interval of 50, 200 for
            // one of 1000. One pass takes at most one answer, and others stay queued in the
            // socket.
            if (::poll(&p, 1, std::min<int>(kPollMs, static_cast<int>(std::max<uint32_t>(npabInterval, 1)))) >
                0) {
                try {
                    const long n = ReceiveDatagram(npabHandle, buffer);
                    if (n > 0)
                        if (Ref<IkrBroadcastReply> reply =
                                krParseDiscoveryAnswer(buffer, static_cast<size_t>(n), 0))
                            npabHandler->ReplyReceived(reply);
                } catch (...) {
                    // One bad answer does not end the discovery.
                }
            }
            lock.lock();
        }
    }

    Ref<IkrBroadcastReplyHandler> npabHandler;
    uint32_t npabInterval;
    std::filesystem::path npabServer;
    std::filesystem::path npabReply;
    std::string npabRequest;
    int npabHandle = -1;
    // Guards npabSuspendCount and npabTerminated. The other members are set before the thread
    // starts and change only after it is joined.
    std::mutex npabLock;
    std::condition_variable npabChanged;
    int32_t npabSuspendCount = 0;
    bool npabTerminated = false;
    os::Thread npabThread;
};

}  // namespace

// Composes the answer once, so it keeps the names and GUID of this moment. A server "srv" on
// "HOST" gives "srv@HOST", the GUID text and the version number, each with a zero byte behind it.
TkrNamedPipeBroadcastListener::TkrNamedPipeBroadcastListener(TkrNamedPipeTransport* aTransport)
    : npblTransport(aTransport) {
    const std::u16string computer = os::ComputerName();
    TkrBaseCommandHandler* handler = aTransport->CommandHandler();
    // Without a command handler a default GUID is sent, so the answer keeps its three parts.
    const os::Guid id = handler != nullptr ? handler->bchGetServerGuid() : os::Guid{};
    npblAnswer = krDiscoveryNarrow(aTransport->ServerName());
    if (!computer.empty()) npblAnswer += "@" + krDiscoveryNarrow(computer);
    npblAnswer.push_back('\0');
    npblAnswer += krDiscoveryNarrow(id.ToString());
    npblAnswer.push_back('\0');
    npblAnswer += std::to_string(krVersionNumber);
    npblAnswer.push_back('\0');
    npblPath = aTransport->PortFolder() / "Server";
    npblHandle = os::LocalDatagramBind(npblPath, aTransport->Access());
    try {
        npblThread.Start([this] { Run(); }, ThreadName(*aTransport, u"TkrNamedPipeBroadcastListener"));
    } catch (...) {
        ::close(npblHandle);
        throw;
    }
}

// Flag, join, close, in this order, because Run polls the descriptor until it sees the flag. This
// can take one poll interval.
TkrNamedPipeBroadcastListener::~TkrNamedPipeBroadcastListener() {
    npblTerminated.store(true);
    if (npblThread.Joinable()) {
        try {
            npblThread.Join();
        } catch (...) {
        }
    }
    ::close(npblHandle);
    std::error_code ignored;
    std::filesystem::remove(npblPath, ignored);
}

void TkrNamedPipeBroadcastListener::Run() {
    char buffer[krPipeDiscoveryDatagramMax + 2];
    const std::filesystem::path clients = npblPath.parent_path() / "Client";
    while (!npblTerminated.load()) {
        try {
            pollfd p{npblHandle, POLLIN, 0};
            // A timeout and a poll error both go back to the loop condition, where the flag is
            // checked.
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            const long n = ReceiveDatagram(npblHandle, buffer);
            if (n <= 0) continue;
            // Ends at the first zero byte, which the zero-filled buffer provides even if the
            // sender left it out.
            const std::string_view request(buffer);
            // The path comes from the sender, so an answer goes only to a name directly inside the
            // Client folder.
            if (!IsClientSocket(clients, request)) continue;
            os::LocalDatagramSend(npblHandle, std::filesystem::path(std::string(request)), npblAnswer.data(),
                                  npblAnswer.size());
        } catch (...) {
            // One bad request does not end the listening.
        }
    }
}

Ref<IkrActiveBroadcast> TkrNamedPipeTransport::BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                                              uint32_t aInterval) {
    try {
        Ref<TkrNamedPipeActiveBroadcast> broadcast =
            krMakeRef<TkrNamedPipeActiveBroadcast>(this, aHandler, aInterval);
        // The returned reference holds the object after the local one is gone; the last release
        // stops the thread through the destructor.
        return Ref<IkrActiveBroadcast>(broadcast.get());
    } catch (const os::EOSError& e) {
        krcError(DBIERR_OSUNKNOWN, e.Message());
    }
}

}  // namespace kr
