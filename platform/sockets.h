#pragma once
// IPv4 stream and datagram sockets for the network transports: listening and connecting TCP sockets
// (no delay on small frames, keep-alive probes on client sockets), UDP sockets for server discovery,
// address texts and the addresses of the local host. Failures raise EOSError with the system's text.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kr::os {

// Parses "*" (any address) or a dotted IPv4 address; raises EOSError (EINVAL) for anything else.
in_addr ParseIPv4(const std::u16string& aText);
// Dotted text of an address, with ":port" when aWithPort.
std::u16string IPv4Text(const sockaddr_in& aAddress, bool aWithPort);
// The address of a host: dotted text, or the first IPv4 address the name lookup gives; raises EOSError
// (EHOSTUNREACH) when there is none.
in_addr ResolveIPv4(const std::string& aHost);
// The IPv4 addresses of the local host's interfaces that are up, loopback last.
std::vector<std::u16string> LocalIPv4Addresses();

// A TCP socket bound to aAddress:aPort and listening with the system's largest backlog; TCP_NODELAY is
// set on it (accepted sockets get it too). A port in use raises EOSError with the system's text.
int TcpListen(const in_addr& aAddress, uint16_t aPort);
// Accepts one connection; -1 with errno set when the listening socket was shut down or failed.
int TcpAccept(int aListenFd, sockaddr_in& aRemote, sockaddr_in& aLocal);
// Connects to aAddress:aPort, waiting at most aTimeoutMs; a time-out raises EOSError (ETIMEDOUT). The
// socket answered is blocking, with TCP_NODELAY and keep-alive probes (idle 30 s, every 5 s, 4 probes).
int TcpConnect(const in_addr& aAddress, uint16_t aPort, uint32_t aTimeoutMs);

// A TCP port of the loopback address that nobody listens on at the moment (for tests and tools).
uint16_t FreeLoopbackPort();

// A UDP socket bound to aAddress:aPort with SO_REUSEADDR (and SO_BROADCAST when aBroadcast).
int UdpBind(const in_addr& aAddress, uint16_t aPort, bool aBroadcast);
// Receives one datagram of at most aSize bytes; -1 on failure or when the socket was shut down.
long UdpReceive(int aFd, void* aBuffer, size_t aSize, sockaddr_in& aSender);
// Sends one datagram; false on failure.
bool UdpSend(int aFd, const void* aData, size_t aSize, const sockaddr_in& aTarget) noexcept;

}  // namespace kr::os
