// Server discovery of the TCP/IPv4 transport: clients broadcast a request to Port, servers answer the
// requester at Port + 1 (twice) with their name, GUID and engine version.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/foundation/engine_version.h"
#include "engine/transport/tcp_transport.h"
#include "platform/sockets.h"

namespace kr {

namespace {

// How often a receiving thread looks whether it was shut down.
constexpr int kPollMs = 200;

// Folds only the letters a to z, so the result does not depend on the locale; any other byte has
// to match exactly. The length test comes first because the loop indexes both texts by the size of
// aLeft.
bool EqualsIgnoringCase(std::string_view aLeft, std::string_view aRight) {
    if (aLeft.size() != aRight.size()) return false;
    for (size_t i = 0; i < aLeft.size(); ++i) {
        char l = aLeft[i], r = aRight[i];
        if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 32);
        if (r >= 'a' && r <= 'z') r = static_cast<char>(r - 32);
        if (l != r) return false;
    }
    return true;
}

std::u16string ThreadName(TkrWinsockTransport& aTransport, std::u16string_view aKind,
                          const std::u16string& aAddress) {
    return u"[" + aTransport.Name() + u": " + std::u16string(aTransport.ClassType().Name()) + u"] " +
           std::u16string(aKind) + u" (" + aAddress + u")";
}

}  // namespace

// ---- Receiving threads ----

TkrWinsockBaseBroadcastThread::~TkrWinsockBaseBroadcastThread() {
    // Joins before closing, so Run is no longer polling the descriptor when its number becomes
    // free for reuse. If the bind raised, wsbbtHandle is still -1 and there is nothing to close.
    Shutdown();
    if (wsbbtHandle >= 0) ::close(wsbbtHandle);
}

void TkrWinsockBaseBroadcastThread::wsbbtStart(const std::u16string& aAddress, uint16_t aPort,
                                               std::u16string_view aClassName) {
    // The socket is bound before the thread starts, since Run uses wsbbtHandle from its first
    // pass; a port in use is thus reported to the constructor's caller instead of being lost in
    // the thread.
    wsbbtHandle = os::UdpBind(os::ParseIPv4(aAddress), aPort, false);
    wsbbtThread.Start([this] { Run(); }, ThreadName(*wsbbtTransport, aClassName, aAddress));
    wsbbtThread.SetPriority(wsbbtTransport->BroadcastThreadPriority());
}

void TkrWinsockBaseBroadcastThread::Shutdown() noexcept {
    // The flag does not wake a poll in progress, so the join can take up to one wait of kPollMs
    // plus the handling of a datagram already received. Calling this again is harmless: a joined
    // thread is no longer joinable.
    wsbbtTerminated.store(true);
    if (wsbbtThread.Joinable()) {
        try {
            wsbbtThread.Join();
        } catch (...) {
        }
    }
}

void TkrWinsockBaseBroadcastThread::Run() {
    char buffer[krDiscoveryDatagramMax + 2];
    while (!wsbbtTerminated.load()) {
        try {
            pollfd p{wsbbtHandle, POLLIN, 0};
            // A timeout (0) and an error (negative) both lead back to the test of wsbbtTerminated.
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            // Clears all 422 bytes for each datagram. At most 420 are then received, so at least
            // two zero bytes follow the data: the handlers can read it as a zero-terminated text,
            // and nothing of a longer earlier datagram shows behind a short one.
            std::memset(buffer, 0, sizeof buffer);
            sockaddr_in sender{};
            const long n = os::UdpReceive(wsbbtHandle, buffer, krDiscoveryDatagramMax, sender);
            if (n >= 0 && sender.sin_family == AF_INET) wsbbtMsgRecv(buffer, static_cast<size_t>(n), sender);
        } catch (...) {
            // One bad datagram does not end the discovery.
        }
    }
}

TkrWinsockServerBroadcastThread::TkrWinsockServerBroadcastThread(TkrWinsockTransport* aTransport,
                                                                 const std::u16string& aAddress)
    : TkrWinsockBaseBroadcastThread(aTransport) {
    TkrBaseCommandHandler* handler = aTransport->CommandHandler();
    const os::Guid id = handler != nullptr ? handler->bchGetServerGuid() : os::Guid{};
    // The answer is built once, before the thread starts, and is only read afterwards, so it needs
    // no lock. Its layout is prefix and server name, GUID, version number, each closed by a zero
    // byte; without a command handler the GUID is the default one. A server name changed later
    // does not show until the thread is created anew.
    wssbtAnswer = std::string(krDiscoveryAnswerPrefix) + krDiscoveryNarrow(aTransport->ServerName());
    wssbtAnswer.push_back('\0');
    wssbtAnswer += krDiscoveryNarrow(id.ToString());
    wssbtAnswer.push_back('\0');
    wssbtAnswer += std::to_string(krVersionNumber);
    wssbtAnswer.push_back('\0');
    wsbbtStart(aAddress, aTransport->Port(), u"TkrWinsockServerBroadcastThread");
}

// Shutdown has to run here and not only in the base destructor: Run calls the virtual
// wsbbtMsgRecv, which uses wssbtAnswer, and both are gone once this part of the object is
// destroyed.
TkrWinsockServerBroadcastThread::~TkrWinsockServerBroadcastThread() { Shutdown(); }

void TkrWinsockServerBroadcastThread::wsbbtMsgRecv(const char* aData, size_t, const sockaddr_in& aSender) {
    // Compares up to the first zero byte, so the zero that the sender appends to its request does
    // not count.
    if (!EqualsIgnoringCase(std::string_view(aData), krDiscoveryRequest)) return;
    sockaddr_in target = aSender;
    // The answer goes to the requester's address but not to the port it sent from: with Port
    // 16000, the listen thread of the client waits at 16001.
    target.sin_port = htons(static_cast<uint16_t>(wsbbtTransport->Port() + 1));
    for (int i = 0; i < 2; ++i) os::UdpSend(wsbbtHandle, wssbtAnswer.data(), wssbtAnswer.size(), target);
}

TkrWinsockBroadcastListenThread::TkrWinsockBroadcastListenThread(TkrWinsockTransport* aTransport,
                                                                 Ref<IkrBroadcastReplyHandler> aHandler)
    : TkrWinsockBaseBroadcastThread(aTransport), wsbltHandler(std::move(aHandler)) {
    wsbbtStart(u"*", static_cast<uint16_t>(aTransport->Port() + 1), u"TkrWinsockBroadcastListenThread");
}

// Joins while wsbltHandler still exists, because a datagram being handled may be about to call it.
TkrWinsockBroadcastListenThread::~TkrWinsockBroadcastListenThread() { Shutdown(); }

Ref<IkrBroadcastReply> TkrWinsockBroadcastListenThread::ParseAnswer(const char* aData, size_t aLength,
                                                                    const sockaddr_in& aSender) {
    // This view ends at the first zero byte and serves the prefix test only. The parser gets
    // aLength as well, since the GUID and the version lie behind zero bytes.
    const std::string_view text(aData);
    if (text.size() < krDiscoveryAnswerPrefix.size() ||
        !EqualsIgnoringCase(text.substr(0, krDiscoveryAnswerPrefix.size()), krDiscoveryAnswerPrefix))
        return {};
    return krParseDiscoveryAnswer(aData, aLength, krDiscoveryAnswerPrefix.size(),
                                  u"@" + os::IPv4Text(aSender, false));
}

void TkrWinsockBroadcastListenThread::wsbbtMsgRecv(const char* aData, size_t aLength,
                                                   const sockaddr_in& aSender) {
    Ref<IkrBroadcastReply> reply = ParseAnswer(aData, aLength, aSender);
    if (reply) wsbltHandler->ReplyReceived(reply);
}

// ---- Sender ----

TkrWinsockBroadcastSenderThread::TkrWinsockBroadcastSenderThread(TkrWinsockTransport* aTransport,
                                                                 const std::u16string& aAddress,
                                                                 uint32_t aInterval)
    : wsbstTransport(aTransport), wsbstInterval(aInterval) {
    // Sends from the server port itself, whereas the answers arrive at the separate socket of the
    // listen thread.
    wsbstHandle = os::UdpBind(os::ParseIPv4(aAddress), aTransport->Port(), true);
    try {
        wsbstThread.Start([this] { Run(); },
                          ThreadName(*aTransport, u"TkrWinsockBroadcastSenderThread", aAddress));
        wsbstThread.SetPriority(aTransport->BroadcastThreadPriority());
    } catch (...) {
        ::close(wsbstHandle);
        // The destructor does not run for a constructor that raises, so the socket is closed here
        // before the error goes on.
        throw;
    }
}

TkrWinsockBroadcastSenderThread::~TkrWinsockBroadcastSenderThread() {
    {
        // Set under the lock so that the change cannot fall between the sender's test of the flag
        // and its going to sleep, where the notification would be missed.
        std::lock_guard guard(wsbstLock);
        wsbstTerminated = true;
    }
    wsbstChanged.notify_all();
    if (wsbstThread.Joinable()) {
        try {
            wsbstThread.Join();
        } catch (...) {
        }
    }
    ::close(wsbstHandle);
}

void TkrWinsockBroadcastSenderThread::SuspendSending() {
    std::lock_guard guard(wsbstLock);
    // Suspensions are counted: after two calls of SuspendSending, it takes two of ResumeSending to
    // bring the count back to 0.
    ++wsbstSuspendCount;
}

void TkrWinsockBroadcastSenderThread::ResumeSending() {
    {
        std::lock_guard guard(wsbstLock);
        --wsbstSuspendCount;
    }
    wsbstChanged.notify_all();
}

void TkrWinsockBroadcastSenderThread::Run() {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    target.sin_port = htons(wsbstTransport->Port());
    std::string request(krDiscoveryRequest);
    request.push_back('\0');
    std::unique_lock lock(wsbstLock);
    while (!wsbstTerminated) {
        // The lock is released while sending, so SuspendSending, ResumeSending and the destructor
        // do not have to wait for the socket call.
        lock.unlock();
        os::UdpSend(wsbstHandle, request.data(), request.size(), target);
        lock.lock();
        // Waits without a time limit while suspended; termination ends this wait too, otherwise
        // the destructor's join would hang on a suspended sender.
        wsbstChanged.wait(lock, [this] { return wsbstTerminated || wsbstSuspendCount <= 0; });
        // The full interval passes after a resume as well, before the next request. Only
        // termination cuts it short; other notifications go back to waiting.
        wsbstChanged.wait_for(lock, std::chrono::milliseconds(wsbstInterval),
                              [this] { return wsbstTerminated; });
    }
}

// ---- Active broadcast ----

TkrWinsockActiveBroadcast::TkrWinsockActiveBroadcast(TkrWinsockTransport* aTransport,
                                                     const Ref<IkrBroadcastReplyHandler>& aHandler,
                                                     uint32_t aInterval) {
    os::StringList addresses;
    aTransport->GetBoundAddresses(addresses);
    // The listener is bound before the first sender starts, because a sender broadcasts at once
    // and an early answer would otherwise find no socket at Port + 1.
    wsabBroadcastListenThread = std::make_unique<TkrWinsockBroadcastListenThread>(aTransport, aHandler);
    for (int i = 0; i < addresses.Count(); ++i)
        wsabBroadcastSenderThreads.push_back(
            std::make_unique<TkrWinsockBroadcastSenderThread>(aTransport, addresses[i], aInterval));
}

TkrWinsockActiveBroadcast::~TkrWinsockActiveBroadcast() { Stop(); }

IInterface* TkrWinsockActiveBroadcast::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrActiveBroadcast::IID) return static_cast<IkrActiveBroadcast*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

void TkrWinsockActiveBroadcast::Suspend() {
    std::lock_guard guard(wsabLock);
    for (auto& sender : wsabBroadcastSenderThreads) sender->SuspendSending();
}

void TkrWinsockActiveBroadcast::Resume() {
    std::lock_guard guard(wsabLock);
    for (auto& sender : wsabBroadcastSenderThreads) sender->ResumeSending();
}

void TkrWinsockActiveBroadcast::Stop() {
    // The threads are moved out under the lock but joined after it is released, so Suspend and
    // Resume are not held up by the joins. A second Stop, such as the destructor's, finds both
    // members empty and does nothing.
    std::unique_ptr<TkrWinsockBroadcastListenThread> listener;
    std::vector<std::unique_ptr<TkrWinsockBroadcastSenderThread>> senders;
    {
        std::lock_guard guard(wsabLock);
        listener = std::move(wsabBroadcastListenThread);
        senders.swap(wsabBroadcastSenderThreads);
    }
    // Once the listener is gone, no further reply reaches the handler, even though the senders may
    // still be broadcasting.
    listener.reset();
    senders.clear();
}

}  // namespace kr
