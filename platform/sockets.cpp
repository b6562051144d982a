/*
 * Wraps the system's IPv4 socket calls for TCP and UDP and converts between addresses and their
 * text. Functions that open a socket return a plain descriptor which the caller must close; if a
 * step fails on the way, they close it themselves and raise. Accepting, receiving and sending
 * report failure through their return value instead, so that a service loop can end without an
 * exception.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exceptions.h"

namespace kr::os {

namespace {

std::u16string Widen(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// Keeps errno before closing, because close may overwrite the error that is to be reported.
[[noreturn]] void RaiseAndClose(int aFd, const std::u16string& aContext) {
    const int error = errno;
    if (aFd >= 0) ::close(aFd);
    RaiseOSError(error, aContext);
}

// The result is ignored: a socket whose option cannot be set is still used.
void SetOption(int aFd, int aLevel, int aName, int aValue) {
    ::setsockopt(aFd, aLevel, aName, &aValue, sizeof aValue);
}

}  // namespace

in_addr ParseIPv4(const std::u16string& aText) {
    in_addr address{};
    if (aText == u"*") {
        address.s_addr = htonl(INADDR_ANY);
        return address;
    }
    std::string narrow;
    // Characters beyond ASCII become '?', which inet_pton refuses. Plain narrowing could turn them
    // into digits: U+0131 cut to eight bits is 0x31, the character '1'.
    for (char16_t c : aText) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (::inet_pton(AF_INET, narrow.c_str(), &address) != 1)
        RaiseOSError(EINVAL, u"Address \"" + aText + u"\"");
    return address;
}

std::u16string IPv4Text(const sockaddr_in& aAddress, bool aWithPort) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &aAddress.sin_addr, text, sizeof text) == nullptr) return {};
    std::u16string result = Widen(text);
    if (aWithPort) result += u":" + Widen(std::to_string(ntohs(aAddress.sin_port)));
    return result;
}

in_addr ResolveIPv4(const std::string& aHost) {
    in_addr address{};
    // Dotted text is answered here without a name lookup.
    if (::inet_pton(AF_INET, aHost.c_str(), &address) == 1) return address;
    addrinfo hints{};
    // Restricting the family to IPv4 is what allows the cast to sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(aHost.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        RaiseOSError(EHOSTUNREACH, u"Host \"" + Widen(aHost) + u"\"");
    // Copied out before freeaddrinfo releases the list it lies in.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

std::vector<std::u16string> LocalIPv4Addresses() {
    // Loopback addresses are gathered apart and appended at the end, whatever order the system
    // lists the interfaces in.
    std::vector<std::u16string> result, loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) RaiseLastOSError(u"getifaddrs");
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0)
            continue;
        std::u16string text = IPv4Text(*reinterpret_cast<const sockaddr_in*>(a->ifa_addr), false);
        ((a->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : result).push_back(std::move(text));
    }
    ::freeifaddrs(list);
    result.insert(result.end(), loopback.begin(), loopback.end());
    return result;
}

int TcpListen(const in_addr& aAddress, uint16_t aPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseLastOSError(u"socket");
    // A restarted server binds its port again at once although old connections linger in TIME_WAIT;
    // a port that another socket listens on still fails.
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = aAddress;
    local.sin_port = htons(aPort);
    const std::u16string where = IPv4Text(local, true);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        RaiseAndClose(fd, u"bind " + where);
    if (::listen(fd, SOMAXCONN) != 0) RaiseAndClose(fd, u"listen " + where);
    return fd;
}

int TcpAccept(int aListenFd, sockaddr_in& aRemote, sockaddr_in& aLocal) {
    // An interrupted call, or a client that gave up before being accepted, says nothing about the
    // listening socket, so accepting goes on.
    for (;;) {
        // The length is both input and output of the call, so it is set anew for each attempt.
        socklen_t length = sizeof aRemote;
        const int fd = ::accept4(aListenFd, reinterpret_cast<sockaddr*>(&aRemote), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
        length = sizeof aLocal;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&aLocal), &length);
        SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        return fd;
    }
}

// The socket starts non-blocking so that poll can limit the wait for the connection, and it is
// switched back to blocking once connected.
int TcpConnect(const in_addr& aAddress, uint16_t aPort, uint32_t aTimeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) RaiseLastOSError(u"socket");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = aAddress;
    target.sin_port = htons(aPort);
    const std::u16string where = u"connect " + IPv4Text(target, true);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // EINPROGRESS means that the attempt is under way; other errors are final.
        if (errno != EINPROGRESS) RaiseAndClose(fd, where);
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            // poll takes a signed int, in which a larger value would turn negative and mean no
            // limit. 0xFFFFFFFF is thus cut to 0x7FFFFFFF ms, about 24 days.
            ready = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(aTimeoutMs, 0x7FFFFFFF)));
        } while (ready < 0 && errno == EINTR);
        // poll does not set errno when the time runs out, so the error to raise is supplied here.
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) RaiseAndClose(fd, where);
        // The socket also becomes ready when the attempt has failed, for example when it was
        // refused. SO_ERROR tells the two cases apart.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            RaiseAndClose(fd, where);
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // A silent peer on an idle connection is given up after about 30 + 4 * 5 = 50 seconds.
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 4);
    return fd;
}

// Binds to port 0, left by the zeroed address, so the system picks a free port, which getsockname
// then reads. The socket is closed again, so the port is not reserved for the caller.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseLastOSError(u"socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        RaiseAndClose(fd, u"bind");
    ::close(fd);
    return ntohs(address.sin_port);
}

int UdpBind(const in_addr& aAddress, uint16_t aPort, bool aBroadcast) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseLastOSError(u"socket");
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // Without this option the system refuses to send to a broadcast address.
    if (aBroadcast) SetOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = aAddress;
    local.sin_port = htons(aPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        RaiseAndClose(fd, u"bind " + IPv4Text(local, true));
    return fd;
}

// A datagram longer than aSize is cut and its rest is lost. A result of 0 is an empty datagram,
// not the end of a connection.
long UdpReceive(int aFd, void* aBuffer, size_t aSize, sockaddr_in& aSender) {
    for (;;) {
        socklen_t length = sizeof aSender;
        const ssize_t n = ::recvfrom(aFd, aBuffer, aSize, 0, reinterpret_cast<sockaddr*>(&aSender), &length);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool UdpSend(int aFd, const void* aData, size_t aSize, const sockaddr_in& aTarget) noexcept {
    // A datagram goes out whole or not at all, so success means that the full size was accepted,
    // not that it arrived.
    return ::sendto(aFd, aData, aSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&aTarget),
                    sizeof aTarget) == static_cast<ssize_t>(aSize);
}

}  // namespace kr::os
