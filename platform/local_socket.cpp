/*
 * Builds the paths of AF_UNIX sockets, binds and connects them, and moves whole messages through
 * them. A path from LocalPipePath goes to LocalSeqPacketListen on the server side and to
 * LocalSeqPacketConnect on the client side; listeners and datagram sockets share BindLocal, which
 * makes the folders, claims the path and sets its rights. No state is kept between calls: the
 * descriptors are plain ints that the caller must close. Failures while setting up a socket raise,
 * whereas sending, receiving and the peer checks report through their return value.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace {

// With a group, its members may enter and list the folders but not write in them, so they cannot
// replace a socket. To connect they need write permission on the socket file itself, hence 0660
// below.
mode_t FolderMode(const LocalAccess& aAccess) { return aAccess.Group ? 0750 : 0700; }
mode_t SocketMode(const LocalAccess& aAccess) { return aAccess.Group ? 0660 : 0600; }

// sun_path must end in a zero byte, so the text may fill at most one byte less than the array: 107
// of 108 on Linux. The copy writes no terminator; the zero-initialised struct supplies it.
sockaddr_un Address(const std::filesystem::path& aPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = aPath.native();
    if (text.size() >= sizeof address.sun_path)
        throw EOSError(ENAMETOOLONG, u"The pipe name is too long for a local socket address (" +
                                         std::u16string(text.begin(), text.end()) + u")");
    std::copy(text.begin(), text.end(), address.sun_path);
    return address;
}

[[noreturn]] void RaiseClosing(int aFd, const std::u16string& aContext) {
    // close may overwrite errno, and the error to report is the one that led here, so it is kept
    // across the close.
    const int error = errno;
    ::close(aFd);
    errno = error;
    RaiseLastOSError(aContext);
}

}  // namespace

std::filesystem::path DefaultLocalRunFolder() {
    // An empty or relative value is passed over, since it would make the socket path depend on the
    // working directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return runtime;
    if (::geteuid() == 0) return "/run/korviddb";
    // The user id in the name keeps apart users who share one temporary folder.
    return std::filesystem::temp_directory_path() / ("korviddb-" + std::to_string(::geteuid()));
}

std::filesystem::path LocalPipePath(const std::filesystem::path& aRunFolder, uint16_t aPort,
                                    std::u16string_view aServerName) {
    // The name must stay a single path component: a slash would add folders, ".." would climb out
    // of the port's folder, and a zero character would cut the path short once it is used as a C
    // string.
    if (aServerName.empty() || aServerName == u"." || aServerName == u".." ||
        aServerName.find_first_of(u"/\\") != std::u16string_view::npos ||
        aServerName.find(u'\0') != std::u16string_view::npos)
        throw EOSError(EINVAL,
                       u"The server name \"" + std::u16string(aServerName) + u"\" cannot name a local pipe");
    std::filesystem::path path =
        aRunFolder / "KorvidDB" / "1.0" / std::to_string(aPort) / Utf16ToUtf8(aServerName);
    Address(path);  // refuses a name that does not fit
    return path;
}

// Walks the path from its root one prefix at a time: /run/x gives /, /run and /run/x. Folders that
// exist are checked but keep their mode and group; those made here get the rights of aAccess.
void MakeLocalFolders(const std::filesystem::path& aFolder, const LocalAccess& aAccess) {
    std::filesystem::path at;
    for (const auto& part : aFolder) {
        at /= part;
        if (::mkdir(at.c_str(), FolderMode(aAccess)) == 0) {
            // A uid of -1 leaves the owner as it is. The chmod that follows is needed because the
            // umask takes bits away from the mode given to mkdir.
            if (aAccess.Group && ::chown(at.c_str(), static_cast<uid_t>(-1), *aAccess.Group) != 0)
                RaiseLastOSError(u"chown " + std::u16string(at.native().begin(), at.native().end()));
            ::chmod(at.c_str(), FolderMode(aAccess));
        } else if (errno != EEXIST) {
            RaiseLastOSError(u"mkdir " + std::u16string(at.native().begin(), at.native().end()));
        } else {
            // A folder that was there already must be ours or the system's: another user's folder (one
            // planted in /tmp before us, say) would let that user replace our sockets.
            struct stat info {};
            // lstat describes a link itself, not its target, so the owner tested below is the
            // owner of the link.
            if (::lstat(at.c_str(), &info) != 0)
                RaiseLastOSError(u"lstat " + std::u16string(at.native().begin(), at.native().end()));
            const bool ours = info.st_uid == ::geteuid();
            // An entry of root passes when it is a link, when it has the sticky bit as /tmp (1777)
            // has, or when neither group nor others may write in it, as with 0755. A root-owned
            // 0777 folder without the sticky bit is refused.
            const bool systems =
                info.st_uid == 0 && (S_ISLNK(info.st_mode) || (info.st_mode & S_ISVTX) != 0 ||
                                     (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
            if (!ours && !systems)
                throw EOSError(EPERM, u"The folder " +
                                          std::u16string(at.native().begin(), at.native().end()) +
                                          u" belongs to another user");
        }
    }
}

namespace {

// A socket of aType bound at aPath with the mode of aAccess. A live socket there raises EADDRINUSE; a
// stale file left by a dead owner is replaced.
int BindLocal(int aType, const std::filesystem::path& aPath, const LocalAccess& aAccess) {
    // Comes first so that a path too long raises before any folder or socket is made.
    const sockaddr_un address = Address(aPath);
    MakeLocalFolders(aPath.parent_path(), aAccess);
    const std::u16string where = u"bind " + std::u16string(aPath.native().begin(), aPath.native().end());
    const int fd = ::socket(AF_UNIX, aType | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseLastOSError(u"socket");
    // The socket is made with the final mode at once: nobody else can connect before the chmod.
    const mode_t saved = ::umask(0777 & ~SocketMode(aAccess));
    // For mode 0600 the umask is now 0177, so bind creates the file with 0777 & ~0177 = 0600.
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (bound != 0 && errno == EADDRINUSE) {
        // A socket file is there: a live owner answers a connect, a dead one's file is replaced.
        const int probe = ::socket(AF_UNIX, aType | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            ::umask(saved);
            errno = EADDRINUSE;
            RaiseClosing(fd, where + u": another server has this port and name");
        }
        ::unlink(aPath.c_str());
        // The failed bind left fd without an address, so the same socket can try again now that
        // the name is free.
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ::umask(saved);
    if (bound != 0) RaiseClosing(fd, where);
    if (aAccess.Group && ::chown(aPath.c_str(), static_cast<uid_t>(-1), *aAccess.Group) != 0)
        RaiseClosing(fd, where);
    if (::chmod(aPath.c_str(), SocketMode(aAccess)) != 0) RaiseClosing(fd, where);
    return fd;
}

}  // namespace

int LocalSeqPacketListen(const std::filesystem::path& aPath, const LocalAccess& aAccess) {
    const int fd = BindLocal(SOCK_SEQPACKET, aPath, aAccess);
    if (::listen(fd, SOMAXCONN) != 0) RaiseClosing(fd, u"listen");
    return fd;
}

int LocalDatagramBind(const std::filesystem::path& aPath, const LocalAccess& aAccess) {
    return BindLocal(SOCK_DGRAM, aPath, aAccess);
}

bool LocalDatagramSend(int aFd, const std::filesystem::path& aTarget, const void* aData, size_t aLength) {
    sockaddr_un address{};
    try {
        address = Address(aTarget);
    } catch (const EOSError&) {
        // A target too long for an address counts as one that cannot be reached, so the caller has
        // one kind of failure to handle.
        return false;
    }
    return ::sendto(aFd, aData, aLength, MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(aLength);
}

int LocalSeqPacketConnect(const std::filesystem::path& aPath, uint32_t aTimeoutMs) {
    const sockaddr_un address = Address(aPath);
    const std::u16string where = u"connect " + std::u16string(aPath.native().begin(), aPath.native().end());
    // Non-blocking only while connecting, so that poll can bound the wait. The flag is cleared
    // before the return because LocalSendParts and a waiting LocalReceivePart count on a blocking
    // socket.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) RaiseLastOSError(u"socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) RaiseClosing(fd, where);
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            // poll takes a signed int and waits without limit on a negative one: 0xFFFFFFFF would
            // arrive as -1, so it is cut to 0x7FFFFFFF.
            ready = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(aTimeoutMs, 0x7FFFFFFF)));
        } while (ready < 0 && errno == EINTR);
        // poll sets no errno when time runs out, and RaiseClosing reports from errno.
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) RaiseClosing(fd, where);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            RaiseClosing(fd, where);
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool LocalPeerAllowed(int aFd, const LocalAccess& aAccess) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // These credentials come from the kernel, not from anything the peer sends. When they cannot
    // be read the peer is refused.
    if (::getsockopt(aFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    if (peer.uid == ::geteuid() || peer.uid == 0) return true;
    return aAccess.Group && peer.gid == *aAccess.Group;
}

pid_t LocalPeerProcess(int aFd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(aFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

// index and offset mark the first byte not yet sent. Pieces of 10 and 7 bytes with aPartSize 8 go
// out as 8 bytes of the first, then 2 of the first with 6 of the second, then the last 1.
// aPartSize must be at least 1, or the position would never move.
bool LocalSendParts(int aFd, const iovec* aParts, int aCount, uint32_t aPartSize) {
    int index = 0;
    size_t offset = 0;  // within aParts[index]
    iovec slice[8];
    for (;;) {
        while (index < aCount && offset == aParts[index].iov_len) ++index, offset = 0;
        if (index >= aCount) return true;
        // One message: the next aPartSize bytes, from as many pieces as they span.
        int used = 0;
        size_t room = aPartSize;
        int i = index;
        size_t at = offset;
        // A message also ends once all eight slices are filled, even with room left; the next one
        // goes on from there. Empty pieces take up no slice.
        while (room > 0 && i < aCount && used < 8) {
            const size_t take = std::min(room, aParts[i].iov_len - at);
            if (take > 0) slice[used++] = {static_cast<uint8_t*>(aParts[i].iov_base) + at, take};
            room -= take;
            at += take;
            if (at == aParts[i].iov_len) ++i, at = 0;
        }
        msghdr message{};
        message.msg_iov = slice;
        message.msg_iovlen = static_cast<size_t>(used);
        ssize_t n;
        do {
            n = ::sendmsg(aFd, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // aPartSize - room is the number of bytes gathered. The position moves on only after all
        // of them went out as one message.
        if (n < 0 || static_cast<size_t>(n) != aPartSize - room) return false;
        index = i;
        offset = at;
    }
}

int64_t LocalReceivePart(int aFd, void* aBuffer, size_t aSize, bool aWait) {
    for (;;) {
        iovec part{aBuffer, aSize};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(aFd, &message, aWait ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !aWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
        // The kernel drops the rest of a cut message, so it cannot be fetched by a second call.
        // recvmsg is used because its msg_flags tell of the cut.
        if (n < 0 || (message.msg_flags & MSG_TRUNC) != 0) return -1;
        return n;
    }
}

std::optional<gid_t> GroupNamed(const std::string& aName) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    int error = 0;
    // The group's strings are stored in the buffer, and the size they need is not known
    // beforehand: ERANGE doubles it from 4096 bytes up to 1 MiB. An unknown name is no error here
    // but leaves found null.
    while ((error = ::getgrnam_r(aName.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
}

}  // namespace kr::os
