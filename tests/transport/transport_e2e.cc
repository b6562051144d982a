// End to end over TCP, the pipe stand-in and shared memory: a server in a child process (this program
// run with --serve), clients in this process and, for the killed client, in a second child (--client).
// Short heartbeat and watchdog intervals; every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/pooled_test_support.h"
#include "engine/transport/shared_memory_transport.h"
#include "engine/transport/tcp_transport.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"
#include "tests/child_process_test_support.h"
#include "tests/transport_kinds_test_support.h"

namespace kr {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLostConnectionTimeout = 600;
constexpr uint32_t kWatchdogInterval = 200;
constexpr uint32_t kMaxServerThreads = 12;

using test_child::Child;

using test_child::Kind;
using test_child::KindName;
using test_child::NewTransport;
using test_child::PipeRunFolder;

// ---- The server child ----

class ReportingHandler : public ScriptedHandler {
    KR_OS_CLASS(ReportingHandler, ScriptedHandler)
  public:
    using ScriptedHandler::ScriptedHandler;
    void bchSessionFailed(TkrBaseTransport* aTransport, TkrSessionID aSessionID) override {
        ScriptedHandler::bchSessionFailed(aTransport, aSessionID);
        std::printf("failed %u\n", aSessionID);
        std::fflush(stdout);
    }
};

// A shared-memory connection keeps its server thread while it lives: that server has one for each
// of the load test's clients.
uint32_t MaxServerThreads(Kind aKind) { return aKind == Kind::SharedMemory ? 96 : kMaxServerThreads; }

int Serve(uint16_t aPort, Kind aKind) {
    auto handler = krNewComponent<ReportingHandler>();
    auto server = NewTransport(aKind, aPort, krtmListen);
    handler->SetName(u"Handler");
    server->SetName(u"Server");
    server->SetCommandHandler(handler.get());
    server->SetLostConnectionTimeout(kLostConnectionTimeout);
    server->SetWatchdogInterval(kWatchdogInterval);
    server->SetMaxServerThreads(MaxServerThreads(aKind));
    return test_child::ServeUntilStdinCloses(*server);
}

// ---- Clients ----

// A client whose heartbeat stops for twice aHeartbeat is failed by the server's watchdog. The load test
// (64 clients, often in a sanitizer build beside other test programs) keeps the transport's default of
// 10 s, so that a client thread the machine does not schedule for 400 ms cannot fail it. (Heartbeats
// that wait in the server's queue behind other clients' requests are not silence: the pooled transport
// tests hold the watchdog to that.)
TkrComponentOwned<TkrBasePooledTransport> NewClient(Kind aKind, uint16_t aPort, uint8_t aCompressType = 0,
                                                    uint32_t aHeartbeat = 200) {
    auto client = NewTransport(aKind, aPort, krtmSend);
    client->SetTimeout(2000);
    client->SetHeartbeatInterval(aHeartbeat);
    client->SetCompressType(aCompressType);
    return client;
}

// The killed client: logs in, says its session, then waits in a slow request.
int RunClient(uint16_t aPort, Kind aKind) {
    auto client = NewClient(aKind, aPort);
    client->SetState(krsStarted);
    int32_t version = 0;
    TkrSessionID session = 0;
    if (client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session) != 0) return 1;
    std::printf("session %u\n", session);
    std::fflush(stdout);
    for (;;) {
        Reply reply;
        client->Request(0, session, 0, kSlow, 0, nullptr, 0, Collect, &reply);
    }
}

int ThreadCount(pid_t aPid) {
    std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// "<port>:<kind>", the argument of the children.
std::string ChildArgument(uint16_t aPort, Kind aKind) {
    return std::to_string(aPort) + ":" + std::to_string(static_cast<int>(aKind));
}

class TransportEndToEnd : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        // A pipe or shared-memory port is only part of a name: another test run on this machine may be
        // listening under the number the free TCP port gave, so a name in use is tried on another port.
        std::string line;
        for (int attempt = 0; attempt < 8; ++attempt) {
            Port = FreePort();
            bool madeFolder = false;
            if (GetParam() == Kind::Pipe) {
                madeFolder = std::filesystem::create_directory(PipeRunFolder(Port));
                std::filesystem::permissions(PipeRunFolder(Port), std::filesystem::perms::owner_all);
            }
            ServerStarted = std::filesystem::file_time_type::clock::now();
            Server = std::make_unique<Child>("--serve=" + ChildArgument(Port, GetParam()));
            line = Server->Line(10000);
            if (line == "ready" || GetParam() == Kind::Tcp ||
                (line.find("File exists") == std::string::npos && line.find("in use") == std::string::npos))
                break;
            Server.reset();
            std::error_code ignored;
            if (madeFolder) std::filesystem::remove_all(PipeRunFolder(Port), ignored);
            Port = 0;
        }
        ASSERT_EQ(line, "ready");
    }
    ~TransportEndToEnd() override {
        Server.reset();
        std::error_code ignored;
        if (Port != 0) std::filesystem::remove_all(PipeRunFolder(Port), ignored);
    }
    TkrComponentOwned<TkrBasePooledTransport> NewClient(uint8_t aCompressType = 0,
                                                        uint32_t aHeartbeat = 200) {
        return kr::NewClient(GetParam(), Port, aCompressType, aHeartbeat);
    }
    uint16_t Port = 0;
    std::unique_ptr<Child> Server;
    // When the server was started: an object in /dev/shm older than that is not the server's, even when it
    // carries the server's process number (another process had it before, and left the object behind).
    std::filesystem::file_time_type ServerStarted{};
};

TEST_P(TransportEndToEnd, TenThousandRequestsUpTo4MiBComeBackWhole) {
    auto client = NewClient(6);
    client->SetState(krsStarted);
    int32_t version = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
    std::mt19937 random(7);
    std::string data;
    for (int i = 0; i < 10000; ++i) {
        // Mostly small; every 500th of 1 to 4 MiB, and both ends of the range.
        size_t size = random() % 2048;
        if (i % 100 == 0) size = random() % (256 << 10);
        if (i % 500 == 0) size = (1 << 20) + random() % (3 << 20);
        if (i == 1) size = 0;
        if (i == 2) size = 4 << 20;
        data.resize(size);
        for (size_t k = 0; k < size; ++k)
            data[k] = static_cast<char>((k % 251) ^ (k / 4096) ^ (random() & 3));
        Reply reply;
        client->Request(0, session, 0, kEcho, 0, data.data(), static_cast<uint32_t>(size), Collect, &reply);
        ASSERT_EQ(reply.Calls.load(), 1) << i;
        ASSERT_EQ(reply.Error, 0u) << i;
        ASSERT_TRUE(reply.Data == data) << "request " << i << " of " << size << " bytes";
    }
    client->SetState(krsInactive);
}

TEST_P(TransportEndToEnd, WithTheServerDownStartFailsAndLaterCallsAreLost) {
    pid_t server = 0;
    {
        auto client = NewClient();
        client->SetState(krsStarted);
        int32_t version = 0;
        TkrSessionID session = 0;
        ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
        server = Server->Pid();
        Server->Kill();
        Reply reply;
        client->Request(0, session, 0, kEcho, 0, "x", 1, Collect, &reply);
        EXPECT_EQ(reply.Error, DBIERR_SERVERCOMMLOST);
        client->SetState(krsInactive);
        auto late = NewClient();
        try {
            late->SetState(krsStarted);
            ADD_FAILURE() << "started without a server";
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorCode(), DBIERR_SERVERNOTFOUND);
        }
    }
    if (GetParam() == Kind::SharedMemory) {
        // The killed server's listen and connection channels went with the clients that found it gone. A
        // channel it was still making when it was killed was never set up and has no peer: the next
        // server's start removes it, here the test.
        const std::string listen = "kr.g." + krSharedMemoryListenName(Port, u"E2E");
        const std::string channels = "kr.g.TkrSharedMemoryServer_" + std::to_string(server) + "_";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(name, listen) << "stayed behind";
            if (!name.starts_with(channels)) continue;
            // A second's margin: the file system stamps its times from a coarser clock.
            std::error_code ignored;
            if (std::filesystem::last_write_time(entry.path(), ignored) <
                ServerStarted - std::chrono::seconds(1))
                continue;
            uint32_t magic = 0;
            std::ifstream(entry.path(), std::ios::binary).read(reinterpret_cast<char*>(&magic), sizeof magic);
            EXPECT_NE(magic, os::kSharedControlMagic) << name << " stayed behind";
            ::shm_unlink(("/" + name).c_str());
        }
    }
}

TEST_P(TransportEndToEnd, SixtyFourClientsAreAllAnsweredWithinTheThreadCap) {
    constexpr int kClients = 64, kRequests = 1000;
    std::atomic<int> answered{0}, wrong{0};
    std::atomic<int> peakThreads{0};
    // The first failure of each client, so that a failed run says where its clients went wrong.
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<bool> noted(kClients, false);
    auto note = [&](int aClient, const char* aStage, uint32_t aCode) {
        std::lock_guard guard(failuresLock);
        if (noted[aClient]) return;
        noted[aClient] = true;
        failures.push_back("client " + std::to_string(aClient) + ": " + aStage + " " + std::to_string(aCode));
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            auto client = NewClient(0, 10000);
            try {
                client->SetState(krsStarted);
            } catch (const EkrBaseException& e) {
                note(c, "start", e.GetErrorCode());
                wrong.fetch_add(kRequests);
                return;
            }
            int32_t version = 0;
            TkrSessionID session = 0;
            if (const uint32_t code =
                    client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session);
                code != 0) {
                note(c, "login", code);
                wrong.fetch_add(kRequests);
                return;
            }
            const std::string data = "client " + std::to_string(c);
            for (int i = 0; i < kRequests; ++i) {
                Reply reply;
                client->Request(0, session, 0, kEcho, 0, data.data(), static_cast<uint32_t>(data.size()),
                                Collect, &reply);
                if (reply.Error == 0 && reply.Data == data) {
                    answered.fetch_add(1);
                } else {
                    note(c, reply.Error != 0 ? "request" : "reply data", reply.Error);
                    wrong.fetch_add(1);
                }
            }
            client->SetState(krsInactive);
        });
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            peakThreads.store(std::max(peakThreads.load(), ThreadCount(Server->Pid())));
            os::Sleep(20);
        }
    });
    for (auto& t : threads) t.join();
    done.store(true);
    watcher.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(wrong.load(), 0);
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    // Server threads, plus the main, listen, reactor and watchdog threads and a few of the runtime's.
    EXPECT_LE(peakThreads.load(), static_cast<int>(MaxServerThreads(GetParam())) + 8);
    std::printf("peak server threads: %d\n", peakThreads.load());
}

TEST_P(TransportEndToEnd, KilledClientHasItsSessionFailedOnce) {
    Child client("--client=" + ChildArgument(Port, GetParam()));
    const std::string line = client.Line(10000);
    ASSERT_EQ(line.rfind("session ", 0), 0u) << line;
    os::Sleep(100);  // inside its slow request
    client.Kill();
    const auto killed = Clock::now();
    // The server names the session by its own id.
    const std::string failed = Server->Line(5000);
    EXPECT_EQ(failed.rfind("failed ", 0), 0u) << failed;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    EXPECT_LE(took, kLostConnectionTimeout + kWatchdogInterval + 300);
    EXPECT_EQ(Server->Line(1500), "") << "told once";
}

INSTANTIATE_TEST_SUITE_P(EachTransport, TransportEndToEnd,
                         ::testing::Values(Kind::Tcp, Kind::Pipe, Kind::SharedMemory),
                         [](const ::testing::TestParamInfo<Kind>& aInfo) { return KindName(aInfo.param); });

// The port and kind of a child's "<port>:<kind>".
uint16_t ChildPort(const char* aArgument) { return static_cast<uint16_t>(std::atoi(aArgument)); }
Kind ChildKind(const char* aArgument) {
    const char* colon = std::strchr(aArgument, ':');
    return colon != nullptr ? static_cast<Kind>(std::atoi(colon + 1)) : Kind::Tcp;
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--serve=", 8) == 0)
        return kr::Serve(kr::ChildPort(argv[1] + 8), kr::ChildKind(argv[1] + 8));
    if (argc > 1 && std::strncmp(argv[1], "--client=", 9) == 0)
        return kr::RunClient(kr::ChildPort(argv[1] + 9), kr::ChildKind(argv[1] + 9));
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
