/*
 * Runs the local socket functions against real sockets and folders under /tmp, with server and
 * client in one process. Each test that needs files makes its own Folder, which deletes them at
 * the end. The tests cover path checks, taking over a stale socket, folder ownership and message
 * boundaries; the ownership test can run to its end only as root.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/exceptions.h"

namespace kr::os {
namespace {

struct Folder {
    Folder() {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/kr-local-XXXXXX";
        Path = ::mkdtemp(pattern);
    }
    ~Folder() {
        // With an error_code remove_all reports a failed removal there instead of throwing out of
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    std::filesystem::path Path;
};

TEST(LocalSocket, PipePathsAreFileNamesThatFitASocketAddress) {
    EXPECT_EQ(LocalPipePath("/run/x", 16000, u"Main"),
              std::filesystem::path("/run/x/KorvidDB/1.0/16000/Main"));
    // The last name is too long rather than malformed: the 26 characters before it and its own 150
    // make 176, more than a socket address holds.
    for (const std::u16string& bad :
         {std::u16string(), std::u16string(u"."), std::u16string(u".."), std::u16string(u"a/b"),
          std::u16string(u"a\\b"), std::u16string(150, u'n')}) {
        EXPECT_THROW(LocalPipePath("/run/x", 16000, bad), EOSError);
    }
}

TEST(LocalSocket, AStaleSocketIsReplacedAndALiveOneRefused) {
    Folder folder;
    const std::filesystem::path path = LocalPipePath(folder.Path, 1, u"S");
    const int first = LocalSeqPacketListen(path, {});
    try {
        LocalSeqPacketListen(path, {});
        ADD_FAILURE() << "a second listener";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), EADDRINUSE);
    }
    ::close(first);  // the file stays, as after a crash
    ASSERT_TRUE(std::filesystem::exists(path));
    // The bind finds the file left behind, the probing connect gets no answer because its owner is
    // closed, and the file is replaced.
    const int second = LocalSeqPacketListen(path, {});
    // The connection completes from the listen queue, so one thread can connect first and accept
    // afterwards.
    const int client = LocalSeqPacketConnect(path, 1000);
    const int served = ::accept(second, nullptr, nullptr);
    EXPECT_TRUE(LocalPeerAllowed(served, {}));
    ::close(served);
    EXPECT_EQ(LocalPeerProcess(client), ::getpid());
    ::close(client);
    ::close(second);
}

// A folder on the way that another user made first is refused; our own and the system's are taken.
TEST(LocalSocket, FoldersOfAnotherUserAreRefused) {
    Folder folder;
    const std::filesystem::path planted = folder.Path / "planted";
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    ::chmod(planted.c_str(), 0777);
    // The folder is open to everybody, yet it is taken because this process owns it.
    EXPECT_NO_THROW(MakeLocalFolders(planted / "KorvidDB", {}));
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    // Must go before the second attempt, or the last check could not show that nothing was made
    // inside the refused folder.
    std::filesystem::remove(planted / "KorvidDB");
    // Any id other than root's and our own would do: the folder is then neither ours nor the
    // system's.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    try {
        MakeLocalFolders(planted / "KorvidDB", {});
        ADD_FAILURE() << "another user's folder was taken";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), EPERM);
    }
    EXPECT_FALSE(std::filesystem::exists(planted / "KorvidDB"));
}

TEST(LocalSocket, PartsKeepTheirBoundariesAndLongOnesAreRefused) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    std::string a(10, 'a'), b(7, 'b');
    iovec pieces[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    ASSERT_TRUE(LocalSendParts(fds[0], pieces, 2, 8));  // 17 bytes: 8, 8, 1
    char buffer[8];
    std::string got;
    for (int64_t expected : {8, 8, 1}) {
        const int64_t n = LocalReceivePart(fds[1], buffer, sizeof buffer, false);
        ASSERT_EQ(n, expected);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, a + b);
    // An open connection with nothing queued gives -2, distinct from the 0 of a closed one at the
    // end.
    EXPECT_EQ(LocalReceivePart(fds[1], buffer, sizeof buffer, false), -2);
    ASSERT_TRUE(LocalSendParts(fds[0], pieces, 1, 10));
    EXPECT_EQ(LocalReceivePart(fds[1], buffer, sizeof buffer, false), -1) << "longer than the reader allows";
    ::close(fds[0]);
    // This read waits and still gets 0, which also shows that the two bytes cut from the 10-byte
    // message are gone.
    EXPECT_EQ(LocalReceivePart(fds[1], buffer, sizeof buffer, true), 0);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kr::os
