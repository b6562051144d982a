// End to end over TCP: a server in a child process (this program run with --serve), clients in this
// process and, for the killed client, in a second child (--client). Short heartbeat and watchdog
// intervals; every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/transport/pooled_test_support.h"
#include "engine/transport/tcp_transport.h"
#include "platform/thread.h"
#include "tests/child_process_test_support.h"

namespace kr {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLostConnectionTimeout = 600;
constexpr uint32_t kWatchdogInterval = 200;
constexpr uint32_t kMaxServerThreads = 12;

using test_child::Child;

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

int Serve(uint16_t aPort) {
    auto handler = krNewComponent<ReportingHandler>();
    auto server = krNewComponent<TkrIPv4Transport>();
    handler->SetName(u"Handler");
    server->SetName(u"Server");
    test_child::ListenOn(*server, aPort, handler.get(), kLostConnectionTimeout, kWatchdogInterval,
                         kMaxServerThreads);
    return test_child::ServeUntilStdinCloses(*server);
}

// ---- Clients ----

// A client whose heartbeat stops for twice aHeartbeat is failed by the server's watchdog. The load test
// (64 clients, often in a sanitizer build beside other test programs) keeps the transport's default of
// 10 s, so that a client thread the machine does not schedule for 400 ms cannot fail it. (Heartbeats
// that wait in the server's queue behind other clients' requests are not silence: the pooled transport
// tests hold the watchdog to that.)
TkrComponentOwned<TkrIPv4Transport> NewClient(uint16_t aPort, uint8_t aCompressType = 0,
                                              uint32_t aHeartbeat = 200) {
    auto client = krNewComponent<TkrIPv4Transport>();
    client->SetServerName(u"E2E@127.0.0.1");
    client->SetPort(aPort);
    client->SetTimeout(2000);
    client->SetHeartbeatInterval(aHeartbeat);
    client->SetCompressType(aCompressType);
    client->SetMaxMessageSize(8u << 20);
    return client;
}

// The killed client: logs in, says its session, then waits in a slow request.
int RunClient(uint16_t aPort) {
    auto client = NewClient(aPort);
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

class TransportEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        Port = FreePort();
        Server = std::make_unique<Child>("--serve=" + std::to_string(Port));
        ASSERT_EQ(Server->Line(10000), "ready");
    }
    uint16_t Port = 0;
    std::unique_ptr<Child> Server;
};

TEST_F(TransportEndToEnd, TenThousandRequestsUpTo4MiBComeBackWhole) {
    auto client = NewClient(Port, 6);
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

TEST_F(TransportEndToEnd, WithTheServerDownStartFailsAndLaterCallsAreLost) {
    auto client = NewClient(Port);
    client->SetState(krsStarted);
    int32_t version = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
    Server->Kill();
    Reply reply;
    client->Request(0, session, 0, kEcho, 0, "x", 1, Collect, &reply);
    EXPECT_EQ(reply.Error, DBIERR_SERVERCOMMLOST);
    client->SetState(krsInactive);
    auto late = NewClient(Port);
    try {
        late->SetState(krsStarted);
        ADD_FAILURE() << "started without a server";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_SERVERNOTFOUND);
    }
}

TEST_F(TransportEndToEnd, SixtyFourClientsAreAllAnsweredWithinTheThreadCap) {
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
            auto client = NewClient(Port, 0, 10000);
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
    EXPECT_LE(peakThreads.load(), static_cast<int>(kMaxServerThreads) + 8);
    std::printf("peak server threads: %d\n", peakThreads.load());
}

TEST_F(TransportEndToEnd, KilledClientHasItsSessionFailedOnce) {
    Child client("--client=" + std::to_string(Port));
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

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--serve=", 8) == 0)
        return kr::Serve(static_cast<uint16_t>(std::atoi(argv[1] + 8)));
    if (argc > 1 && std::strncmp(argv[1], "--client=", 9) == 0)
        return kr::RunClient(static_cast<uint16_t>(std::atoi(argv[1] + 9)));
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
