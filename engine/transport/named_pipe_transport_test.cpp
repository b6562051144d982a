/*
 * Exercises TkrNamedPipeTransport over real Unix-domain sockets, with a listening and a client
 * transport that meet in a temporary folder. The PipePair fixture has the server running before a
 * test body starts and leaves the client configured but not started. Some tests go beneath the
 * client: they send hand-built headers and parts through raw sockets and watch whether the server
 * hangs up. Others fork a child to be the peer that dies or runs as another user; where the child
 * is to be killed, the parent first waits for a byte on a pipe, so that it acts only once the
 * child is ready.
 */
#include "engine/transport/named_pipe_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/foundation/errors.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/pooled_test_support.h"
#include "engine/transport/stream_connections.h"
#include "platform/local_socket.h"
#include "platform/system_info.h"

namespace kr {
namespace {

using namespace test_support;

// Each char becomes one UTF-16 unit without decoding, so only ASCII text comes through intact. The
// /tmp paths and names used here are ASCII.
std::u16string Wide(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// A run folder of the test's own.
struct RunFolder {
    RunFolder() {
        char pattern[] = "/tmp/kr-pipe-XXXXXX";
        // mkdtemp fills in the six X's in place and returns the same array, so Path takes its copy
        // before pattern goes out of scope. The folder itself is made with mode 0700.
        Path = ::mkdtemp(pattern);
    }
    ~RunFolder() {
        // The error_code overload reports a folder that cannot be removed through its argument
        // instead of throwing, which a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    std::string Path;
};

// Both ends are given the same run folder and the same server name; together these lead the client
// to the server's socket.
class PipePair : public TransportPair<TkrNamedPipeTransport> {
  protected:
    void SetUp() override {
        Server->SetName(u"Server");
        Server->SetMode(krtmListen);
        Server->SetRunFolder(Wide(Folder.Path));
        Server->SetServerName(u"Main");
        Server->SetCommandHandler(Handler.get());
        // With an interval of 0 the start launches no watchdog thread, so no supervision pass can
        // drop a connection while a test is looking at it.
        Server->SetWatchdogInterval(0);
        Server->SetState(krsStarted);
        ASSERT_EQ(Server->State(), krsStarted);
        Client->SetRunFolder(Wide(Folder.Path));
        Client->SetServerName(u"Main");
        // Likewise no heartbeat thread runs, so the traffic on the pipe is what the test itself
        // causes.
        Client->SetHeartbeatInterval(0);
    }

    RunFolder Folder;
};

TEST_F(PipePair, SessionsLogInAndFramesOfEverySizeGoBothWays) {
    const TkrSessionID session = LogIn();
    ASSERT_NE(session, 0u);
    EXPECT_EQ(Handler->Added.size(), 1u);
    // The sizes sit on the part boundary. The header counts toward the frame, so a payload of
    // krPipePartSize - krHeaderSize fills one part exactly and one byte more needs a second. Size
    // 0 is a frame that is all header.
    for (size_t size : {size_t{0}, size_t{1}, size_t{krPipePartSize - krHeaderSize},
                        size_t{krPipePartSize - krHeaderSize + 1}, size_t{3 * krPipePartSize + 7}}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
        EXPECT_EQ(Echo(session, data), data) << size << " bytes";
    }
    os::StringList addresses;
    Server->GetBoundAddresses(addresses);
    EXPECT_EQ(addresses.Count(), 1);
    // The session is ended explicitly, with up to 3000 given for it, so the test leaves no login
    // behind.
    Client->TerminateConnection(0, session, 3000);
}

// Frames of 65,504 bytes are one part, of 65,505 two; bhParts says how many.
TEST(PipeParts, FramesAreCutIntoPartsOfAtMost65504Bytes) {
    struct Case {
        uint32_t FrameSize;
        uint32_t Parts;
    };
    // 65504 is the exact fit and 65505 the first overflow. 2 * 65504 + 1 = 131009 bytes make two
    // full parts and a third that holds a single byte.
    for (const Case& c :
         {Case{32, 1}, Case{65504, 1}, Case{65505, 2}, Case{2 * 65504, 2}, Case{2 * 65504 + 1, 3}}) {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so one receive returns one part and the parts
        // can be counted.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        // The same thread writes the whole frame before it reads anything. The buffers are asked
        // to be large enough for the biggest case, 131009 bytes, since a write that had to wait
        // for a reader would never return.
        int size = 1 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const std::string payload(c.FrameSize - krHeaderSize, 'p');
        krWriteFrame(fds[0], krClientHeaderVersion, 1, 2, 0, kEcho, krMsgRequest, 0, 0, 0, payload.data(),
                     static_cast<uint32_t>(payload.size()), krPipePartSize);
        // One byte more than the largest part: an oversized part then shows as n > krPipePartSize
        // instead of being cut to a size that passes.
        std::vector<uint8_t> part(krPipePartSize + 1);
        uint32_t parts = 0;
        uint64_t bytes = 0;
        TkrBaseHeader header;
        for (;;) {
            const int64_t n = os::LocalReceivePart(fds[1], part.data(), part.size(), false);
            // The frame was written completely before the first receive, so -2 is taken as the end
            // of the parts and not as a pause between them.
            if (n == -2) break;
            ASSERT_GT(n, 0);
            // Only the first part begins with a header; later parts are bare continuation bytes
            // and must not be decoded.
            if (parts == 0) header = krDecodeHeader(part.data());
            ++parts;
            bytes += static_cast<uint64_t>(n);
            EXPECT_LE(n, int64_t{krPipePartSize});
        }
        EXPECT_EQ(parts, c.Parts) << c.FrameSize;
        EXPECT_EQ(header.bhParts, c.Parts);
        EXPECT_EQ(header.bhLength, c.FrameSize);
        // The parts add up to exactly the frame size, header included, so cutting a frame adds no
        // bytes of its own.
        EXPECT_EQ(bytes, c.FrameSize);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// Encodes the length and part count as given, without checking that they agree, which lets a test
// announce a frame that cannot be. Fields not set here keep the defaults of TkrBaseHeader.
std::vector<uint8_t> HeaderBytes(uint32_t aLength, uint32_t aParts) {
    TkrBaseHeader h;
    h.bhMsgID = kEcho;
    h.bhMsgType = krMsgRequest;
    h.bhVersion = krClientHeaderVersion;
    h.bhLength = aLength;
    h.bhParts = aParts;
    std::vector<uint8_t> bytes(krHeaderSize);
    krEncodeHeader(h, bytes.data());
    return bytes;
}

// Reads and discards whatever the server still sends until the connection ends. The limit of five
// seconds applies to each recv, not to the whole call.
bool ClosedByServer(int aFd) {
    timeval limit{5, 0};
    ::setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t buffer[krPipePartSize];
    for (;;) {
        const ssize_t n = ::recv(aFd, buffer, sizeof buffer, 0);
        // An orderly close reads as 0. A Unix socket whose peer closed with data still unread
        // reports ECONNRESET instead, and both count as the server hanging up.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;  // timed out
    }
}

TEST_F(PipePair, HostilePartCountsAndLongPartsDropTheConnectionAndOthersAreServed) {
    const TkrSessionID session = LogIn();
    struct Case {
        const char* Name;
        std::vector<std::vector<uint8_t>> Parts;
    };
    // The header announces a frame of 40 bytes in one part, but the part carries 48.
    std::vector<uint8_t> longFirst = HeaderBytes(40, 1);
    longFirst.resize(48, 'x');  // more than announced
    // The frame is 65514 bytes: a full part of 65504, then 10. The first part is valid here, so it
    // is the second one, with 30 bytes, that must be refused.
    std::vector<uint8_t> full = HeaderBytes(65504 + 10, 2);
    full.resize(65504, 'x');
    const std::vector<uint8_t> longSecond(30, 'y');  // the frame needs 10 more bytes
    std::vector<uint8_t> shortFirst = HeaderBytes(65504 + 10, 2);
    shortFirst.resize(1000, 'x');  // a first part must be full when more follow
    const std::vector<Case> cases = {
        {"parts not matching the length", {HeaderBytes(32, 2)}},
        {"zero parts", {HeaderBytes(32, 0)}},
        {"a first part longer than announced", {longFirst}},
        {"a later part longer than the rest", {full, longSecond}},
        {"a short first part", {shortFirst}},
        {"a part beyond the largest", {std::vector<uint8_t>(70000, 'z')}},
        {"a header cut short", {std::vector<uint8_t>(10, 0)}},
    };
    for (const Case& c : cases) {
        // Each case gets a raw connection of its own, beside the logged-in client, so a dropped
        // connection cannot affect the next case.
        const int fd = os::LocalSeqPacketConnect(Server->PipePath(), 1000);
        // The results of send are ignored because the server may hang up before the last part is
        // out. MSG_NOSIGNAL turns that into an error return where SIGPIPE would end the test
        // program.
        for (const auto& part : c.Parts) ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(ClosedByServer(fd)) << c.Name;
        ::close(fd);
    }
    // This session was opened before the bad frames, so an answer shows that only the offending
    // connections were dropped.
    EXPECT_EQ(Echo(session, "still served"), "still served");
}

TEST_F(PipePair, PipesAreOwnerOnlyAndOneListenerPerPortAndName) {
    const std::filesystem::path path = Server->PipePath();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Climbs from the socket's folder up to, but not including, the run folder, so the folders
    // checked are those the transport made beneath it.
    for (std::filesystem::path folder = path.parent_path(); folder != std::filesystem::path(Folder.Path);
         folder = folder.parent_path()) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(path.parent_path().filename(), "16000");
    EXPECT_EQ(path.filename(), "Main");

    // Same run folder, port and name as the running server, hence the same socket path.
    auto second = krNewComponent<TkrNamedPipeTransport>();
    second->SetMode(krtmListen);
    second->SetRunFolder(Wide(Folder.Path));
    second->SetServerName(u"Main");
    second->SetCommandHandler(Handler.get());
    EXPECT_THROW(second->SetState(krsStarted), EkrBaseException);
    EXPECT_NE(second->State(), krsStarted);
    EXPECT_EQ(LogIn() != 0, true) << "the first listener still serves";

    // Stopping the first listener must remove the socket file, otherwise the path would stay
    // occupied and the second start below could not bind it.
    Client->SetState(krsInactive);
    Server->SetState(krsInactive);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with its listener";
    second->SetState(krsStarted);
    EXPECT_EQ(second->State(), krsStarted) << "a name freed can be taken";
    second->SetState(krsInactive);
}

TEST_F(PipePair, ANamedGroupMayUseThePipesAndAnUnknownOneFailsTheStart) {
    const std::u16string group = OwnGroupName();
    ASSERT_FALSE(group.empty());
    // A fresh run folder, because SetUp's start already made the folders under Folder with
    // owner-only modes.
    RunFolder shared;
    // The fixture's server is already running, so it is stopped, given its new folder and group,
    // and started again to bind under them.
    Server->SetState(krsInactive);
    Server->SetRunFolder(Wide(shared.Path));
    Server->SetAccessGroup(group);
    Server->SetState(krsStarted);
    ASSERT_EQ(Server->State(), krsStarted);
    const std::filesystem::path path = Server->PipePath();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Compared with the owner-only case, the group gains read and write on the socket (0600
    // becomes 0660) and read and search on the folders (0700 becomes 0750). Other users still get
    // nothing.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, ::getegid());
    for (std::filesystem::path folder = path.parent_path(); folder != std::filesystem::path(shared.Path);
         folder = folder.parent_path()) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0750u) << folder;
    }
    Client->SetRunFolder(Wide(shared.Path));
    Client->SetAccessGroup(group);
    EXPECT_EQ(Echo(LogIn(), "group"), "group");

    ExpectAnUnknownGroupToFailTheStart();
}

TEST_F(PipePair, NamesThatCannotBePipesAndOtherHostsAreRefused) {
    struct Case {
        std::u16string Name;
        uint32_t Code;
    };
    // A Unix socket address has room for only about a hundred bytes of path (108 on Linux), so 200
    // letters cannot fit whatever the folder. "a/b" and ".." would lead to a path outside the
    // port's folder.
    for (const Case& c : {Case{std::u16string(200, u'n'), DBIERR_INVALIDPARAM},
                          Case{u"a/b", DBIERR_INVALIDPARAM}, Case{u"..", DBIERR_INVALIDPARAM}}) {
        auto server = krNewComponent<TkrNamedPipeTransport>();
        server->SetMode(krtmListen);
        server->SetRunFolder(Wide(Folder.Path));
        server->SetServerName(c.Name);
        server->SetCommandHandler(Handler.get());
        try {
            server->SetState(krsStarted);
            ADD_FAILURE() << "started with a bad name";
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorCode(), c.Code);
        }
    }
    // Asking for the path is enough to be refused; this transport is never started.
    auto server = krNewComponent<TkrNamedPipeTransport>();
    server->SetRunFolder(Wide(Folder.Path));
    server->SetServerName(std::u16string(200, u'n'));
    try {
        (void)server->PipePath();
        ADD_FAILURE();
    } catch (const EkrBaseException& e) {
        EXPECT_NE(e.Message().find(u"too long"), std::u16string::npos);
    }

    // The part after "@" names a host. A local pipe cannot reach another machine, so starting the
    // client must fail.
    Client->SetServerName(u"Main@some-other-host");
    try {
        Client->SetState(krsStarted);
        ADD_FAILURE() << "reached another host";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_SERVERNOTFOUND);
        // Pins the number as well as the constant, so a renumbered error code is noticed.
        EXPECT_EQ(e.GetErrorCode(), 11278u);
    }
    Client->SetServerName(u"Main@.");
    EXPECT_NE(LogIn(), 0u) << "this machine by its short name";
}

// A peer of another user is refused: by the modes, and by the credential check when the modes are
// opened by hand.
TEST_F(PipePair, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Taken before the fork, so the child needs nothing from the transport but this path.
    const std::filesystem::path path = Server->PipePath();
    // Returns the child's exit code: 0 the server kept the connection, 1 connecting failed, 2 the
    // server hung up, 3 the user could not be changed. -1 means the child did not exit normally.
    auto runAsNobody = [&]() -> int {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: after setuid the process is no longer root and could not
            // change its group.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
            int fd = -1;
            try {
                fd = os::LocalSeqPacketConnect(path, 1000);
            } catch (...) {
                ::_exit(1);  // refused at the door
            }
            // A well-formed header for a frame with no payload, so a hang-up is due to who the
            // peer is and not to what it sent.
            std::vector<uint8_t> header = HeaderBytes(32, 1);
            ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
            ::_exit(ClosedByServer(fd) ? 2 : 0);  // 2: the server hung up
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(runAsNobody(), 1) << "the owner-only modes keep another user out";
    // Ends at the parent of the run folder, so the run folder, which mkdtemp made with 0700, is
    // opened too. Without that the other user still could not reach the socket.
    for (std::filesystem::path p = path; p != std::filesystem::path(Folder.Path).parent_path();
         p = p.parent_path())
        ::chmod(p.c_str(), 0777);
    EXPECT_EQ(runAsNobody(), 2) << "the credential check refuses the peer";
}

TEST_F(PipePair, AClientKilledMidConnectionEndsTheServersRead) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // Only the forking thread exists in the child, so its copy of Server has no threads behind
        // it and serves just to give the path.
        const int fd = os::LocalSeqPacketConnect(Server->PipePath(), 1000);
        // Hold the connection until killed.
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
        for (;;) ::pause();
        (void)fd;
    }
    ::close(ready[1]);
    char one = 0;
    // The byte arrives only after the child's connect has returned; a child that failed closes the
    // pipe, and read then gives 0.
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    // Connecting can return before the server has registered the connection, so the count is
    // polled for about a second.
    for (int i = 0; i < 200 && Server->ServerConnectionCount() < 1; ++i) os::Sleep(5);
    EXPECT_EQ(Server->ServerConnectionCount(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL lets the child clean up nothing; the kernel closes its socket, and that must end the
    // server's read. The poll allows about two seconds.
    for (int i = 0; i < 400 && Server->ServerConnectionCount() > 0; ++i) os::Sleep(5);
    EXPECT_EQ(Server->ServerConnectionCount(), 0u) << "the server's read ended with the client";
}

// The server runs in a child that is killed: the client's next request answers 11276 within Timeout.
TEST(PipeServerKilled, TheClientsNextCallAnswersCommunicationLost) {
    RunFolder folder;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The server is created after the fork, so its threads belong to the child and die with it.
    if (child == 0) {
        ::close(ready[0]);
        auto handler = krNewComponent<ScriptedHandler>();
        auto server = krNewComponent<TkrNamedPipeTransport>();
        server->SetMode(krtmListen);
        server->SetRunFolder(Wide(folder.Path));
        server->SetServerName(u"Main");
        server->SetCommandHandler(handler.get());
        server->SetState(krsStarted);
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    auto client = krNewComponent<TkrNamedPipeTransport>();
    client->SetRunFolder(Wide(folder.Path));
    client->SetServerName(u"Main");
    // No heartbeat thread, so the request after the kill is the first traffic to meet the dead
    // server.
    client->SetHeartbeatInterval(0);
    client->SetTimeout(2000);
    client->SetState(krsStarted);
    int32_t version = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
    Reply before;
    // A request that succeeds first ties the later failure to the kill and not to a connection
    // that never worked.
    client->Request(0, session, 0, kEcho, 2000, "x", 1, Collect, &before);
    EXPECT_EQ(before.Error, 0u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto started = std::chrono::steady_clock::now();
    Reply after;
    client->Request(0, session, 0, kEcho, 2000, "x", 1, Collect, &after);
    // The callback must run exactly once: neither left waiting nor called again after a retry.
    EXPECT_EQ(after.Calls.load(), 1);
    EXPECT_EQ(after.Error, DBIERR_SERVERCOMMLOST);
    // The request's timeout of 2000 ms, with 500 ms of slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000 + 500));
    client->SetState(krsInactive);
}

TEST_F(PipePair, DiscoveryFindsTheServersOfThePortOnThisMachine) {
    // SetUp started the server without answering discovery, so it is restarted with that turned
    // on.
    Server->SetState(krsInactive);
    Server->SetRespondToBroadcasts(true);
    Server->SetState(krsStarted);
    os::StringList names;
    Client->GetServerNames(names, 1000);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], u"Main@" + os::ComputerName());
    struct stat info {};
    ASSERT_EQ(::stat((Server->PortFolder() / "Server").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A server socket that answers with a GUID that is no GUID, then well: the bad answer is dropped and the
// client goes on listening.
TEST_F(PipePair, ABadDiscoveryAnswerIsDroppedAndTheRestIsHeard) {
    const std::filesystem::path folder = Client->PortFolder();
    // The test binds the datagram socket at the place where a server answering discovery would
    // have its own.
    const int fake = os::LocalDatagramBind(folder / "Server", {});
    std::thread answerer([&] {
        pollfd p{fake, POLLIN, 0};
        // The wait is bounded, so the join below returns even if no request ever comes.
        if (::poll(&p, 1, 3000) <= 0) return;
        // The buffer is zeroed and at most 420 of its 430 bytes are filled, so the text in it ends
        // in a NUL whatever was received.
        char request[430] = {};
        if (::recv(fake, request, 420, 0) <= 0) return;
        // The request begins with the path of the client's reply socket; building the path stops
        // at the first NUL.
        const std::filesystem::path reply(request);
        // An answer is three fields, each ended by a NUL. The NULs are appended as single
        // characters because a literal containing them would be cut at the first one.
        const std::string bad = std::string("Bad@host") + '\0' + "{not-a-guid}" + '\0' + "45015" + '\0';
        const std::string good = std::string("Good@host") + '\0' + "{00000000-0000-0000-0000-000000000000}" +
                                 '\0' + "45015" + '\0';
        os::LocalDatagramSend(fake, reply, bad.data(), bad.size());
        os::LocalDatagramSend(fake, reply, good.data(), good.size());
    });
    os::StringList names;
    Client->GetServerNames(names, 800);
    // Joined before the descriptor is closed, since the thread still polls and sends on it.
    answerer.join();
    ::close(fake);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], u"Good@host");
}

}  // namespace
}  // namespace kr
