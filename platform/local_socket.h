#pragma once
// Local message sockets: what the named-pipe transport needs of pipes on one machine. A pipe is an
// AF_UNIX SOCK_SEQPACKET socket, which keeps message boundaries, at
// <run folder>/KorvidDB/1.0/<port>/<server name>; its folders are made owner-only (0700) and the socket
// 0600, or group-accessible (0750/0660) when a group is named. A server checks every peer's credentials
// against the same rule. A name that does not fit a socket address, or that is not a plain file name, is
// refused with a clear error.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kr::os {

// $XDG_RUNTIME_DIR when set; /run/korviddb for root; else a folder of the user's own in the temporary
// folder.
std::filesystem::path DefaultLocalRunFolder();

// Who may use a local socket: the owner, and the members of Group when one is given.
struct LocalAccess {
    std::optional<gid_t> Group;
};

// The id of the group called aName; nothing when there is none.
std::optional<gid_t> GroupNamed(const std::string& aName);

// The socket path of a pipe; raises EOSError (ENAMETOOLONG, EINVAL) for a name that cannot be one.
std::filesystem::path LocalPipePath(const std::filesystem::path& aRunFolder, uint16_t aPort,
                                    std::u16string_view aServerName);
// Makes aFolder and its missing parents below the run folder with the access mode of aAccess.
void MakeLocalFolders(const std::filesystem::path& aFolder, const LocalAccess& aAccess);

// A listening SOCK_SEQPACKET socket at aPath. A live listener there already raises EOSError
// (EADDRINUSE); a stale socket file left by a dead server is replaced.
int LocalSeqPacketListen(const std::filesystem::path& aPath, const LocalAccess& aAccess);
// A datagram socket bound at aPath (the same rules as a listener).
int LocalDatagramBind(const std::filesystem::path& aPath, const LocalAccess& aAccess);
// Sends one datagram to the socket at aTarget without waiting; false when it could not go.
bool LocalDatagramSend(int aFd, const std::filesystem::path& aTarget, const void* aData, size_t aLength);
// Connects to the listener at aPath within aTimeoutMs; raises EOSError.
int LocalSeqPacketConnect(const std::filesystem::path& aPath, uint32_t aTimeoutMs);
// True when the connected peer of aFd runs as this process's user, as root, or (with a group) in Group.
bool LocalPeerAllowed(int aFd, const LocalAccess& aAccess);
// The peer's process id, 0 when unknown.
pid_t LocalPeerProcess(int aFd);

// Sends the bytes of aParts as messages of at most aPartSize bytes each (the last holds the rest);
// false when the socket failed.
bool LocalSendParts(int aFd, const iovec* aParts, int aCount, uint32_t aPartSize);
// Receives one message of at most aSize bytes: its length, 0 when the peer closed, -1 on a failure or
// a message longer than aSize (cut), -2 when aWait is false and none is there.
int64_t LocalReceivePart(int aFd, void* aBuffer, size_t aSize, bool aWait);

}  // namespace kr::os
