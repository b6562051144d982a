/*
 * Drives the TCP transport, its UDP discovery and the socket calls beneath them over real loopback
 * sockets. The TcpTransport fixture prepares a listening server with a scripted command handler
 * but leaves starting it to each test, so settings can be changed first. Peers are either full
 * client transports or scripted clients that write frames by hand, which lets a test send what a
 * proper client would not. Timing tests measure with the steady clock and leave slack around the
 * configured timeouts. The discovery fixture starts its server in SetUp, because its tests need
 * nothing but a server that answers broadcasts.
 */
#include "engine/transport/tcp_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/transport/pooled_test_support.h"
#include "platform/sockets.h"
#include "platform/thread.h"

namespace kr {
namespace {

using namespace test_support;

// The descriptor belongs to the caller: tests that keep it raw close it themselves, while those
// that wrap it in a ScriptedClient leave it to that object.
int RawConnect(uint16_t aPort) {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    return os::TcpConnect(loopback, aPort, 2000);
}

// True when the server closed aFd within aMs (end of stream or reset).
bool ClosedWithin(int aFd, int aMs) {
    // poll reports an end of stream as readable, and errors and hang-ups even though they are not
    // asked for, so one wait covers both ways a connection can end. Running out of time counts as
    // still open.
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, aMs) <= 0) return false;
    char c;
    // recv gives 0 at the end of the stream and -1 after a reset. A byte of real data gives 1,
    // which means the connection is open; that byte is consumed.
    return ::recv(aFd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Narrows each UTF-16 unit to one char, so only ASCII survives unchanged. That is enough for
// failure messages.
std::string Text(const std::u16string& aText) { return std::string(aText.begin(), aText.end()); }

// Starts aComponent; answers the code of the failure (0: started).
uint32_t StartCode(TkrStateComponent& aComponent) {
    // Only engine exceptions become a code. Any other type passes through and fails the test that
    // called.
    try {
        aComponent.SetState(krsStarted);
        return 0;
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
}

// Owns one server and its handler per test and takes everything down in a fixed order. The server
// is configured in SetUp but not started, since several tests change its timeout, cap or addresses
// first or expect the start to fail.
class TcpTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        Port = FreePort();
        Handler->SetName(u"Handler");
        Server->SetName(u"Server");
        Server->SetMode(krtmListen);
        Server->SetServerName(u"Alpha");
        Server->SetPort(Port);
        Server->SetCommandHandler(Handler.get());
        Server->SetListenAddresses({u"127.0.0.1"});
    }
    // The ASSERT here ends only this helper, not the test that called it, so after a failed start
    // the test body still runs on and reports its own failures too.
    void Start() {
        EXPECT_EQ(StartCode(*Server), 0u);
        ASSERT_EQ(Server->State(), krsStarted) << Text(Server->LastStartError());
    }
    // Clients stop before the server, so they log off while it can still answer. The count of zero
    // then shows that stopping the server left no connection behind.
    void TearDown() override {
        for (auto& client : Clients) client->SetState(krsInactive);
        Server->SetState(krsInactive);
        EXPECT_EQ(Server->ServerConnectionCount(), 0u);
    }
    // Returns a configured but unstarted client that Clients keeps alive until the fixture goes.
    // Port 0 stands for the fixture's own port; another value lets a test aim at a port where
    // nobody listens.
    TkrWinsockTransport* NewClient(uint16_t aPort = 0) {
        Clients.push_back(krNewComponent<TkrIPv4Transport>());
        TkrWinsockTransport* client = Clients.back().get();
        client->SetServerName(u"Alpha@127.0.0.1");
        client->SetPort(aPort != 0 ? aPort : Port);
        client->SetTimeout(1000);
        client->SetHeartbeatInterval(0);
        return client;
    }

    uint16_t Port = 0;
    // Members are destroyed in reverse order: clients, then the server, then the handler. The
    // server was given a plain pointer to the handler, so the handler has to be declared before
    // it.
    TkrComponentOwned<ScriptedHandler> Handler = krNewComponent<ScriptedHandler>();
    TkrComponentOwned<TkrWinsockTransport> Server = krNewComponent<TkrWinsockTransport>();
    std::vector<TkrComponentOwned<TkrIPv4Transport>> Clients;
};

TEST_F(TcpTransport, ClientLogsInAndRequestsOverLoopback) {
    Start();
    TkrWinsockTransport* client = NewClient();
    // Compression is set before the start, so the payloads below also pass through the packing and
    // unpacking of both sides.
    client->SetCompressType(6);
    client->SetState(krsStarted);
    ASSERT_EQ(client->State(), krsStarted) << Text(client->LastStartError());
    int32_t version = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
    // The sizes run from an empty body over a single byte and exactly 64 KiB up to 4 MiB, so both
    // bodies that fit one read and bodies that need many are covered.
    for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{65536}, size_t{300000}, size_t{4} << 20}) {
        std::string data(size, '\0');
        // The shifted term keeps the bytes from repeating every 256 positions: i = 0 gives 0,
        // while i = 256 gives 2, where the product alone would give 0 again. A block that is lost
        // or put in the wrong place therefore shows up.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
        Reply reply;
        client->Request(0, session, 0, kEcho, 0, data.data(), static_cast<uint32_t>(data.size()), Collect,
                        &reply);
        // Read straight after Request returns, so the callback must have run by then, and exactly
        // once.
        ASSERT_EQ(reply.Calls.load(), 1) << size;
        EXPECT_EQ(reply.Error, 0u);
        // Compared as a plain truth value, so a mismatch prints the size and not megabytes of
        // payload.
        EXPECT_TRUE(reply.Data == data) << size;
    }
    // An error raised in the handler has to reach the client's callback as its code, with the
    // connection still usable after the large transfers.
    Reply raised;
    client->Request(0, session, 0, kRaise, 0, nullptr, 0, Collect, &raised);
    EXPECT_EQ(raised.Error, DBIERR_INVALIDPARAM);
    // The server saw the client's address without its port in the delay table, with it on the connection.
    EXPECT_EQ(Handler->Added.size(), 1u);
}

// Each wrong password comes over a connection of its own, so a delay kept per connection would
// never build up. Only one kept per host can refuse the fourth login.
TEST_F(TcpTransport, FailedLoginsDelayTheHostOnEveryConnection) {
    Start();
    for (int i = 0; i < 3; ++i) {
        ScriptedClient client(RawConnect(Port));
        ASSERT_NE(client.Connect(), 0u);
        auto answer = client.Login(u"admin", u"wrong");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Header.bhErrorCode, DBIERR_INVALIDUSRPASS);
    }
    // A new connection (another port of the same host) with the right password waits its turn.
    ScriptedClient next(RawConnect(Port));
    ASSERT_NE(next.Connect(), 0u);
    auto refused = next.Login(u"admin", u"pw");
    ASSERT_TRUE(refused);
    // The right password gets the same code as a wrong one during the delay, so the client cannot
    // tell the two cases apart.
    EXPECT_EQ(refused->Header.bhErrorCode, DBIERR_INVALIDUSRPASS);
    // No session was added, which shows that the refused login never got as far as the handler's
    // list.
    EXPECT_TRUE(Handler->Added.empty());
}

TEST_F(TcpTransport, HostileFramesOverRealSockets) {
    Start();
    // Another client is answered while the hostile ones come and go.
    ScriptedClient watcher(RawConnect(Port));
    ASSERT_NE(watcher.Connect(), 0u);
    ASSERT_EQ(watcher.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
    // The helper receives a callable instead of a descriptor, because a connection that the server
    // has dropped cannot carry the next frame; each call opens a fresh one.
    ReplayHostileFrames([this] { return RawConnect(Port); });
    EXPECT_EQ(watcher.Request(kEcho, "still here")->Text(), "still here");
    // Exactly 64 KiB passes before a login; one byte more drops the connection.
    for (uint32_t total : {65536u, 65537u}) {
        ScriptedClient client(RawConnect(Port));
        ASSERT_NE(client.Connect(), 0u);
        // The limit applies to the whole frame, so the header is taken off the payload: header and
        // payload together make 65536 or 65537 bytes.
        const std::vector<uint8_t> payload(total - krHeaderSize, 7);
        client.Send(krMsgRequest, client.Transport, 1, kEcho, payload.data(),
                    static_cast<uint32_t>(payload.size()));
        auto answer = client.Receive();
        if (total == 65536u) {
            ASSERT_TRUE(answer);
            // An invalid handle error proves that the frame was read to its end and looked at:
            // session 1 was never opened on this connection. A dropped frame would have brought no
            // answer at all.
            EXPECT_EQ(answer->Header.bhErrorCode, DBIERR_INVALIDHNDL) << "read whole and answered";
        } else {
            EXPECT_FALSE(answer);
        }
    }
    // A peer that closes while its request is served.
    {
        ScriptedClient gone(RawConnect(Port));
        ASSERT_NE(gone.Connect(), 0u);
        ASSERT_EQ(gone.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
        // Sent without waiting for the answer. The pause gives the server time to begin the slow
        // request, and the end of the scope then closes the socket, so the answer finds no peer.
        gone.Send(krMsgRequest, gone.Transport, gone.Session, kSlow);
        os::Sleep(50);
    }
    // The watcher's session must have survived all of this, the vanished peer included.
    EXPECT_EQ(watcher.Request(kEcho, "after")->Text(), "after");
}

// Resident memory of the process in bytes.
int64_t ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

TEST_F(TcpTransport, IdleConnectionsCostAtMost64KiBEach) {
    Start();
    constexpr int kConnections = 500;
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    clients.reserve(kConnections);
    // A few first, so that threads and pools that every server sets up once are counted out.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<ScriptedClient>(RawConnect(Port)));
        ASSERT_NE(clients.back()->Connect(), 0u);
    }
    // Taken after the warm-up connections, so the difference holds only what further connections
    // add. Client and server share this process, so the scripted clients' own memory is part of
    // the figure, while socket buffers inside the kernel are not.
    const int64_t before = ResidentBytes();
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<ScriptedClient>(RawConnect(Port)));
        // Each connection is bound but never logs in or sends a request, which is what idle means
        // here.
        ASSERT_NE(clients.back()->Connect(), 0u);
    }
    // The allowance for 500 connections is 500 * 65536 = 32768000 bytes in total; averaging evens
    // out single allocations and page rounding.
    const int64_t perConnection = (ResidentBytes() - before) / kConnections;
    EXPECT_LE(perConnection, 64 * 1024);
    RecordProperty("ResidentBytesPerIdleConnection", std::to_string(perConnection));
    clients.clear();
}

TEST_F(TcpTransport, ClientStartFailsWhenNoServerListens) {
    TkrWinsockTransport* client = NewClient(FreePort());
    // The client already has a server name, so this code comes from failing to reach the server
    // and not from a search for a name.
    EXPECT_EQ(StartCode(*client), DBIERR_SERVERNOTFOUND) << Text(client->LastStartError());
    EXPECT_NE(client->State(), krsStarted);
}

TEST_F(TcpTransport, PortInUseFailsTheStartWithTheSystemTextAndLeavesItRestartable) {
    // Occupies the server's address and port before it starts, so that its own bind must fail.
    const int blocker = os::TcpListen(os::ParseIPv4(u"127.0.0.1"), Port);
    EXPECT_NE(StartCode(*Server), 0u);
    EXPECT_NE(Server->State(), krsStarted);
    EXPECT_NE(Server->LastStartError().find(u"in use"), std::u16string::npos)
        << Text(Server->LastStartError());
    // A start that fails halfway must also end the threads it had begun.
    EXPECT_EQ(Server->ServerThreadCount(), 0u);
    ::close(blocker);
    // The same server object is started again once the port is free. This works only if the failed
    // attempt left it in a state from which it can start.
    Start();
    TkrWinsockTransport* client = NewClient();
    client->SetState(krsStarted);
    EXPECT_EQ(client->State(), krsStarted) << Text(client->LastStartError());
}

TEST_F(TcpTransport, SocketLayerUseIsCountedFromInitialisingToDeactivating) {
    // The counter is shared by the whole process, so the test compares with its value at entry and
    // not with zero.
    const int32_t before = krWinsockUseCount();
    Start();
    EXPECT_EQ(krWinsockUseCount(), before + 1);
    Server->SetState(krsInactive);
    EXPECT_EQ(krWinsockUseCount(), before);
    // It has neither a name nor a handler or engine to take one from, so the start fails while
    // initialising. Whatever that start had counted must be taken back.
    auto nameless = krNewComponent<TkrWinsockTransport>();
    nameless->SetMode(krtmListen);
    EXPECT_NE(StartCode(*nameless), 0u) << "a listening transport needs a server name";
    EXPECT_EQ(krWinsockUseCount(), before);
}

TEST_F(TcpTransport, BadListenAddressFailsTheStart) {
    // The good address comes first, so its listener may already exist when the second one fails.
    // The order matters for the check at the end.
    Server->SetListenAddresses({u"127.0.0.1", u"no.such.address"});
    EXPECT_NE(StartCode(*Server), 0u);
    EXPECT_NE(Server->State(), krsStarted);
    // The first address's listener went with the failed start: the port is free again.
    const int fd = os::TcpListen(os::ParseIPv4(u"127.0.0.1"), Port);
    ::close(fd);
}

TEST_F(TcpTransport, SocketsSendSmallFramesAtOnceAndProbeIdlePeers) {
    // Uses the socket layer directly; the fixture's server is never started and only lends its
    // port.
    const int listener = os::TcpListen(os::ParseIPv4(u"127.0.0.1"), Port);
    const int client = RawConnect(Port);
    sockaddr_in remote{}, local{};
    const int accepted = os::TcpAccept(listener, remote, local);
    ASSERT_GE(accepted, 0);
    auto option = [](int aFd, int aLevel, int aName) {
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(aFd, aLevel, aName, &value, &length);
        return value;
    };
    EXPECT_NE(option(client, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(accepted, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(client, SOL_SOCKET, SO_KEEPALIVE), 0);
    // The three timings work only with keep-alive switched on. Together they find a dead peer
    // after about 30 + 4 * 5 = 50 seconds: 30 idle, then four unanswered probes 5 seconds apart.
    EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPCNT), 4);
    // With false the port is left out of the text, which gives the form that identifies a host and
    // not one of its connections.
    EXPECT_EQ(os::IPv4Text(remote, false), u"127.0.0.1");
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

TEST_F(TcpTransport, BurstOfConnectsIsAcceptedWithinTimeout) {
    Start();
    std::vector<int> fds;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) fds.push_back(RawConnect(Port));
    // When the accept queue is full, Linux drops the connection request and the client repeats it
    // only after about a second. A single overflow among the 300 connects therefore breaks this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    for (int fd : fds) ::close(fd);
}

TEST_F(TcpTransport, ConnectionThatBindsNothingIsClosedAfterTimeout) {
    Server->SetTimeout(300);
    Start();
    ScriptedClient bound(RawConnect(Port));
    ASSERT_NE(bound.Connect(), 0u);
    const int idle = RawConnect(Port);
    // The clock starts after the connect, when the server's own timer may already be running. That
    // is why the lower bound below is 250 ms and not the full 300.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedWithin(idle, 3000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    ::close(idle);
    // 600 ms is twice the server's timeout, so a timer that wrongly kept running for a bound
    // connection would have fired by now.
    EXPECT_FALSE(ClosedWithin(bound.Fd(), 600)) << "a bound connection stays";
}

TEST_F(TcpTransport, ConnectionsAboveTheCapAreClosedAtOnce) {
    Server->SetMaxConnections(2);
    Start();
    // Both must be bound and stay open to the end of the test, since they are what fills the cap
    // of two.
    ScriptedClient first(RawConnect(Port)), second(RawConnect(Port));
    ASSERT_NE(first.Connect(), 0u);
    ASSERT_NE(second.Connect(), 0u);
    const int third = RawConnect(Port);
    EXPECT_TRUE(ClosedWithin(third, 2000));
    ::close(third);
    ScriptedClient again(RawConnect(Port));
    // Closing the refused third connection must not free a slot it never held, otherwise this
    // connect would get in.
    EXPECT_EQ(again.Connect(), 0u) << "still at the cap";
}

TEST_F(TcpTransport, LastAnswerArrivesBeforeTheServerDropsTheConnection) {
    Start();
    // A connect whose answer the server writes, followed at once by a broken header that makes it drop
    // the connection: the answer must not be lost to a reset.
    for (int round = 0; round < 20; ++round) {
        const int fd = RawConnect(Port);
        std::vector<uint8_t> bytes;
        TkrBaseHeader h;
        h.bhVersion = krClientHeaderVersion;
        h.bhMsgType = krMsgConnect;
        // The length counts the header as well as the four payload bytes.
        h.bhLength = krHeaderSize + 4;
        uint8_t header[krHeaderSize];
        krEncodeHeader(h, header);
        bytes.insert(bytes.end(), header, header + krHeaderSize);
        uint8_t interval[4];
        // Stored with the low byte first: 10000 is 0x2710 and becomes 10 27 00 00.
        krPutLE32(interval, 10000);
        bytes.insert(bytes.end(), interval, interval + 4);
        TkrBaseHeader broken;
        broken.bhLength = 8;
        // The header buffer can be used again because insert has already copied the first header
        // into bytes.
        krEncodeHeader(broken, header);
        bytes.insert(bytes.end(), header, header + krHeaderSize);
        // Closing a TCP socket that still holds unread input sends a reset, and a reset can make
        // the peer lose data it has not read yet. These bytes bring about exactly that situation.
        bytes.resize(bytes.size() + 100000, 0x55);  // unread bytes behind the broken header
        ScriptedClient client(fd);
        client.SendRaw(bytes);
        auto answer = client.Receive();
        ASSERT_TRUE(answer) << round;
        EXPECT_EQ(answer->Header.bhMsgType, krMsgConnectAnswer);
    }
}

TEST_F(TcpTransport, ListenAddressesAndBoundAddresses) {
    struct Case {
        std::vector<std::u16string> Configured;
        std::vector<std::u16string> Effective;
    };
    // An empty list, or a star anywhere in it, means all addresses, written here as an empty
    // Effective list. Blanks around an address are trimmed and empty entries are skipped.
    const Case cases[] = {
        {{}, {}},
        {{u"127.0.0.1", u"*"}, {}},
        {{u" 127.0.0.1 ", u"", u"127.0.0.2"}, {u"127.0.0.1", u"127.0.0.2"}},
    };
    for (const Case& c : cases) {
        Server->SetListenAddresses(c.Configured);
        Start();
        os::StringList bound;
        Server->GetBoundAddresses(bound);
        if (c.Effective.empty()) {
            EXPECT_NE(bound.IndexOf(u"127.0.0.1"), -1) << "the wildcard reports the host's addresses";
            // Reachable on another local address than loopback's first one.
            ScriptedClient other(os::TcpConnect(os::ParseIPv4(u"127.0.0.3"), Port, 1000));
            EXPECT_NE(other.Connect(), 0u);
        } else {
            ASSERT_EQ(bound.Count(), static_cast<int>(c.Effective.size()));
            for (size_t i = 0; i < c.Effective.size(); ++i)
                EXPECT_EQ(bound[static_cast<int>(i)], c.Effective[i]);
            EXPECT_THROW(os::TcpConnect(os::ParseIPv4(u"127.0.0.3"), Port, 1000), os::EOSError);
        }
        // Without stopping here, the next round's Start would meet a running server and never bind
        // the new addresses.
        Server->SetState(krsInactive);
    }
}

TEST_F(TcpTransport, SettingsStreamVersions) {
    // Version 2 round trip.
    Server->SetListenThreadPriority(os::kThreadPriorityHighest);
    Server->SetBroadcastThreadPriority(os::kThreadPriorityLowest);
    TkrMemoryStream stream;
    {
        // The writer buffers, so its scope has to end before the stream is read. The stream must
        // also be rewound, as writing leaves the position at the end.
        TkrWriter writer(stream);
        Server->SaveSettingsToStream(writer);
    }
    auto other = krNewComponent<TkrWinsockTransport>();
    other->SetName(u"Server");
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        other->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(other->ListenThreadPriority(), os::kThreadPriorityHighest);
    EXPECT_EQ(other->BroadcastThreadPriority(), os::kThreadPriorityLowest);
    // Version 1 carries the port; version 3 is unknown.
    for (int32_t version : {1, 3}) {
        TkrMemoryStream older;
        {
            TkrWriter writer(older);
            // The qualified call skips the override and writes only the base class part. The
            // version and the port are then added by hand, in the order in which the loader reads
            // them.
            Server->TkrBasePooledTransport::SaveSettingsToStream(writer);
            writer.WriteInteger(version);
            writer.WriteInteger(int32_t{17123});
        }
        older.SetPosition(0);
        TkrReader reader(older);
        if (version == 1) {
            other->LoadSettingsFromStream(reader);
            EXPECT_EQ(other->Port(), 17123);
        } else {
            try {
                other->LoadSettingsFromStream(reader);
                // Reached only if the unknown version was accepted without an exception.
                ADD_FAILURE();
            } catch (const EkrBaseException& e) {
                EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
            }
        }
    }
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace test_support;

// Address and port go into the structure in network byte order, hence the two conversions.
sockaddr_in Loopback(uint16_t aPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(aPort);
    return a;
}

TEST(TcpDiscovery, AnswerDatagramsMakeRepliesOrAreDropped) {
    using namespace std::string_literals;
    const std::string guid = "{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A11}";
    struct Case {
        const char* What;
        std::string Datagram;
        const char16_t* Name;  // null: dropped
        int32_t Version;
    };
    // The s suffix keeps the zero bytes inside the strings. The literals are split before the
    // digits because an octal escape takes up to three of them: "\045015" would start with \045, a
    // percent sign, instead of a zero byte and 45015.
    const Case cases[] = {
        {"whole",
         "Korvid/krWinsock/Server:Alpha\0"s + guid +
             "\0"
             "45015\0"s,
         u"Alpha@127.0.0.1", 45015},
        {"prefix in another case",
         "KORVID/KRWINSOCK/SERVER:Alpha\0"s + guid +
             "\0"
             "7\0"s,
         u"Alpha@127.0.0.1", 7},
        {"no version", "Korvid/krWinsock/Server:Alpha\0"s + guid + "\0"s, u"Alpha@127.0.0.1", 0},
        {"version no number", "Korvid/krWinsock/Server:Alpha\0"s + guid + "\0v1\0"s, u"Alpha@127.0.0.1", 0},
        {"empty name",
         "Korvid/krWinsock/Server:\0"s + guid +
             "\0"
             "1\0"s,
         nullptr, 0},
        {"no terminator behind the name", "Korvid/krWinsock/Server:Alpha", nullptr, 0},
        {"malformed GUID",
         "Korvid/krWinsock/Server:Alpha\0{nope}\0"
         "1\0"s,
         nullptr, 0},
        {"other prefix",
         "Korvid/krWinsock/Serve:Alpha\0"s + guid +
             "\0"
             "1\0"s,
         nullptr, 0},
        {"a request", "Korvid/krWinsock/Client\0"s, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The buffer is larger than the datagram and filled with zeros, so the parser learns where
        // the data ends from the size it is given. The copy is also writable, unlike the table
        // entry.
        std::vector<char> buffer(krDiscoveryDatagramMax + 2, 0);
        std::memcpy(buffer.data(), c.Datagram.data(), c.Datagram.size());
        Ref<IkrBroadcastReply> reply =
            TkrWinsockBroadcastListenThread::ParseAnswer(buffer.data(), c.Datagram.size(), Loopback(16001));
        if (c.Name == nullptr) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply);
        // The part after the @ comes from the sender's address, not from the datagram, and the
        // sender's port 16001 does not appear in it.
        EXPECT_EQ(reply->GetServerName(), c.Name);
        EXPECT_EQ(reply->GetServerVersion(), c.Version);
        EXPECT_EQ(reply->GetServerID(), os::Guid::Parse(u"{6D0B2B0E-3B71-4C8A-9E44-5C7D2B8E1A11}"));
    }
}

// Starts a server that answers broadcasts before each test. That switch has to be set before the
// start, since an active transport refuses the change.
class TcpDiscoveryServer : public ::testing::Test {
  protected:
    void SetUp() override {
        Port = FreePort();
        Server->SetName(u"Server");
        Server->SetMode(krtmListen);
        Server->SetServerName(u"Alpha");
        Server->SetPort(Port);
        Server->SetCommandHandler(Handler.get());
        Server->SetRespondToBroadcasts(true);
        Server->SetState(krsStarted);
    }
    void TearDown() override { Server->SetState(krsInactive); }
    uint16_t Port = 0;
    TkrComponentOwned<ScriptedHandler> Handler = krNewComponent<ScriptedHandler>();
    TkrComponentOwned<TkrWinsockTransport> Server = krNewComponent<TkrWinsockTransport>();
};

TEST_F(TcpDiscoveryServer, RequestsAreAnsweredTwiceAndOthersIgnored) {
    const int fd = os::UdpBind(os::ParseIPv4(u"127.0.0.1"), static_cast<uint16_t>(Port + 1), false);
    // Sends one request and counts the matching answers until nothing has arrived for 300 ms.
    // Waiting for silence, not for a fixed number, lets the test notice an answer too many as well
    // as one too few.
    auto answers = [&](const std::string& aRequest) {
        os::UdpSend(fd, aRequest.data(), aRequest.size(), Loopback(Port));
        int count = 0;
        char buffer[512];
        sockaddr_in sender{};
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 300) <= 0) return count;
            const long n = os::UdpReceive(fd, buffer, sizeof buffer, sender);
            // 29 is the length of the text compared: 24 characters up to the colon and 5 for
            // Alpha.
            if (n > 0 && std::string_view(buffer, 29) == "Korvid/krWinsock/Server:Alpha") ++count;
        }
    };
    using namespace std::string_literals;
    EXPECT_EQ(answers("Korvid/krWinsock/Client\0"s), 2);
    EXPECT_EQ(answers("korvid/KRWINSOCK/client\0"s), 2);
    // One character more or one less must be ignored: the request has to match as a whole, apart
    // from its case.
    EXPECT_EQ(answers("Korvid/krWinsock/ClientX\0"s), 0);
    EXPECT_EQ(answers("Korvid/krWinsock/Clien\0"s), 0);
    EXPECT_EQ(answers(std::string(600, 'K')), 0);
    // Repeating the valid request shows that the 600-byte datagram before it did not stop the
    // listening thread.
    EXPECT_EQ(answers("Korvid/krWinsock/Client\0"s), 2) << "discovery goes on";
    ::close(fd);
}

TEST_F(TcpDiscoveryServer, GetServerNamesListsTheServerOnceOverLoopback) {
    auto client = krNewComponent<TkrIPv4Transport>();
    client->SetPort(Port);
    os::StringList names;
    client->GetServerNames(names, 800);
    int found = 0;
    // Other servers in reach may answer too, so only this one's name is counted. It answers each
    // request twice, yet it may be listed only once.
    for (int i = 0; i < names.Count(); ++i) found += names[i] == u"Alpha@127.0.0.1" ? 1 : 0;
    EXPECT_EQ(found, 1) << names.Count() << " names";
}

TEST_F(TcpDiscoveryServer, SuspendedBroadcastSendsNothingUntilResumedAsOftenAsSuspended) {
    // The counter is atomic because replies can arrive on another thread while the test reads it.
    struct Counter : ReplyHandlerBase {
        void ReplyReceived(const Ref<IkrBroadcastReply>&) override { Replies.fetch_add(1); }
        std::atomic<int> Replies{0};
    };
    Ref<Counter> counter = krMakeRef<Counter>();
    auto client = krNewComponent<TkrIPv4Transport>();
    client->SetPort(Port);
    Ref<IkrActiveBroadcast> broadcast = client->BeginBroadcast(
        Ref<IkrBroadcastReplyHandler>(static_cast<IkrBroadcastReplyHandler*>(counter.get())), 100);
    os::Sleep(300);
    EXPECT_GT(counter->Replies.load(), 0);
    broadcast->Suspend();
    broadcast->Suspend();
    // Answers already on their way when Suspend was called get time to arrive, so that they are
    // part of the quiet count.
    os::Sleep(150);
    const int quiet = counter->Replies.load();
    broadcast->Resume();
    os::Sleep(300);
    // One Resume against two Suspends must change nothing, even after three intervals of 100 ms.
    EXPECT_EQ(counter->Replies.load(), quiet) << "still suspended once";
    broadcast->Resume();
    os::Sleep(300);
    EXPECT_GT(counter->Replies.load(), quiet);
    broadcast->Stop();
}

}  // namespace
}  // namespace kr
