// Request and reply through the TCP/IPv4 transport against a bare length-prefixed blocking TCP
// ping-pong between the same two processes: the server is a child process (this program run with
// --serve=PORT) that answers both, an echo command handler behind the transport at PORT and the bare
// echo at PORT + 1. Prints the time per round trip of each, their ratio, and how 16 client threads
// scale against one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/tcp_transport.h"
#include "platform/sockets.h"

namespace kr {
namespace {

// The echo handler does not look at the message id; the client just has to send some id with its
// requests.
constexpr TkrMsgID kEcho = 0x100;

// Lives in the server process alone. It sends back the bytes it was given, so a round trip carries
// the payload once in each direction, as the bare echo does.
class EchoHandler : public TkrBaseCommandHandler {
    KR_OS_CLASS(EchoHandler, TkrBaseCommandHandler)
  public:
    using TkrBaseCommandHandler::TkrBaseCommandHandler;
    // The reply is sent from within the call, straight from the request's own bytes with error
    // code 0, so the handler itself adds no copy and no thread switch to the measured time.
    void bchProcess(const TkrDataMessage& aMessage) override {
        TkrBaseTransport::Reply(aMessage.dmMsg, 0, aMessage.dmData,
                                static_cast<uint32_t>(aMessage.dmDataLen));
    }
    // Accepts whatever user name and password arrive. Session ids count up from 1; the counter is
    // atomic because the benchmark's 16 client threads log in at about the same time.
    uint32_t bchAddSession(TkrBaseTransport*, const std::u16string&, const std::u16string&,
                           const std::u16string&, int32_t, int32_t, TkrSessionID& aSessionID,
                           int32_t& aServerVersion) override {
        aSessionID = fNext.fetch_add(1);
        aServerVersion = 45015;
        return 0;
    }
    uint32_t bchRemoveSession(TkrBaseTransport*, TkrSessionID) override { return 0; }

  private:
    std::atomic<uint32_t> fNext{1};
};

// A TCP read may return less than was asked for, so this loops until aLength bytes are in. An
// orderly close by the peer (0) counts as failure just like an error; a length of 0 succeeds
// without touching the socket.
bool ReadAll(int aFd, void* aData, size_t aLength) {
    auto* p = static_cast<uint8_t*>(aData);
    while (aLength > 0) {
        const ssize_t n = ::recv(aFd, p, aLength, 0);
        if (n <= 0) return false;
        p += n;
        aLength -= static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE.
bool WriteAll(int aFd, const void* aData, size_t aLength) {
    auto* p = static_cast<const uint8_t*>(aData);
    while (aLength > 0) {
        const ssize_t n = ::send(aFd, p, aLength, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        aLength -= static_cast<size_t>(n);
    }
    return true;
}

// The bare echo: a 4-byte length, then the bytes; answered the same way.
void BareEcho(int aFd) {
    // Kept across messages: resize to a size already reached allocates nothing, so the loop does
    // not pay for memory on each echo.
    std::vector<uint8_t> buffer;
    for (;;) {
        // The length travels in host byte order, which is enough because both ends run on the same
        // machine.
        uint32_t length = 0;
        if (!ReadAll(aFd, &length, 4)) break;
        buffer.resize(length);
        if (!ReadAll(aFd, buffer.data(), length)) break;
        // One write of length and bytes, as the transport writes one frame.
        iovec parts[2] = {{&length, 4}, {buffer.data(), length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        size_t total = 4 + length, sent = 0;
        // sendmsg may take part of the frame. With length 64 (total 68) and 2 bytes sent, the last
        // 2 bytes of the prefix go first and then all 64 of the payload; with 10 sent, the payload
        // continues at offset 6 with 58 bytes.
        const ssize_t n = ::sendmsg(aFd, &message, MSG_NOSIGNAL);
        if (n < 0) break;
        sent = static_cast<size_t>(n);
        if (sent < total) {
            if (sent < 4) {
                if (!WriteAll(aFd, reinterpret_cast<uint8_t*>(&length) + sent, 4 - sent)) break;
                sent = 4;
            }
            if (!WriteAll(aFd, buffer.data() + (sent - 4), total - sent)) break;
        }
    }
    ::close(aFd);
}

// Runs in the child process. The transport is started and the bare listener opened before "ready"
// is printed, because the parent connects to both as soon as it has read that word.
int Serve(uint16_t aPort) {
    auto handler = krNewComponent<EchoHandler>();
    auto server = krNewComponent<TkrIPv4Transport>();
    server->SetName(u"BenchServer");
    server->SetMode(krtmListen);
    server->SetServerName(u"Bench");
    server->SetPort(aPort);
    server->SetListenAddresses({u"127.0.0.1"});
    server->SetCommandHandler(handler.get());
    server->SetState(krsStarted);
    const int bare = os::TcpListen(os::ParseIPv4(u"127.0.0.1"), static_cast<uint16_t>(aPort + 1));
    std::thread([bare] {
        for (;;) {
            sockaddr_in remote{}, local{};
            const int fd = os::TcpAccept(bare, remote, local);
            if (fd < 0) return;
            std::thread(BareEcho, fd).detach();
        }
    }).detach();
    // The flush is needed: stdout is a pipe here and therefore buffered, and the parent would wait
    // for the word.
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    // Blocks until standard input ends, which also happens when the parent dies. _exit then leaves
    // without running destructors under the detached threads.
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
}

using Clock = std::chrono::steady_clock;

// Microseconds per round trip over aThreads threads, each running aRounds round trips of aRound.
template <class Setup>
double Measure(int aThreads, int aRounds, Setup&& aSetup) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> seconds(static_cast<size_t>(aThreads));
    for (int t = 0; t < aThreads; ++t)
        threads.emplace_back([&, t] {
            // Called on the measuring thread, so threads share no connection; setup and the warm
            // round trip are over before the thread reports ready.
            auto round = aSetup();
            round();  // warm
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const auto start = Clock::now();
            for (int i = 0; i < aRounds; ++i) round();
            seconds[static_cast<size_t>(t)] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    while (ready.load() < aThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before the threads are released, so no round trip can start ahead of the clock.
    const auto start = Clock::now();
    go.store(true);
    for (auto& t : threads) t.join();
    // For example, 16 threads with 4000 rounds each in 1.6 s give 1.6e6 / 64000 = 25 us, although
    // a single thread waits about 400 us for its own reply.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Time per round trip of the whole: wall time over all round trips (16 threads: 1 / rate).
    return wall * 1e6 / (static_cast<double>(aThreads) * aRounds);
}

// Partly compressible data, the same in every run: of each 64 bytes, 48 are letters cycling
// through 'a' to 'm' and 16 are pseudo-random. Byte 50 is random; byte 64 is 'a' + 12, an 'm'.
std::string Payload(size_t aSize) {
    std::string data(aSize, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < aSize; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>((i % 64 < 48) ? 'a' + (i % 13) : (x >> 24));
    }
    return data;
}

struct TransportClient {
    TkrComponentOwned<TkrIPv4Transport> Transport;
    TkrSessionID Session = 0;
};

// aCookie points to a local variable of the round trip, so the reply must be delivered before
// Request returns. Error and length are checked, not the content; aborting keeps a failed request
// from counting as a fast one.
void Collect(TkrMsgID, uint32_t aError, const void*, uint32_t aLength, void* aCookie) {
    if (aError != 0 || aLength != *static_cast<uint32_t*>(aCookie)) {
        std::fprintf(stderr, "bad reply: error %u, %u bytes\n", aError, aLength);
        std::abort();
    }
}

// aOnlySize: run only that payload size (0: all).
int Run(size_t aOnlySize) {
    const uint16_t port = os::FreeLoopbackPort();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
    const pid_t child = ::fork();
    // The child must close its copy of in[1], or its read of standard input would never see the
    // end.
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        const std::string argument = "--serve=" + std::to_string(port);
        ::execl("/proc/self/exe", "transport_bench", argument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Zeroed and read one byte short, so the text stays terminated. If the child exits early, read
    // returns 0, since the parent has closed its own write end.
    char line[16] = {};
    if (::read(out[0], line, sizeof line - 1) <= 0 || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }

    std::printf("%-9s %-8s %-7s %12s %12s %7s\n", "payload", "compress", "threads", "ours us/rt",
                "bare us/rt", "ratio");
    double one[3][2] = {}, sixteen[3][2] = {};
    const size_t sizes[] = {64, 4096, 256 * 1024};
    for (int s = 0; s < 3; ++s)
        for (int c = 0; c < 2; ++c)
            for (int threads : {1, 16}) {
                const size_t size = sizes[s];
                if (aOnlySize != 0 && size != aOnlySize) continue;
                const uint8_t compress = c == 0 ? 0 : 6;
                // Large payloads get few rounds to bound the run time; small ones make 20000 trips
                // on one thread, or 16 * 4000 = 64000 in total.
                const int rounds = size >= 256 * 1024 ? 300 : (threads == 1 ? 20000 : 4000);
                const std::string data = Payload(size);
                auto ours = Measure(threads, rounds, [&] {
                    auto client = std::make_shared<TransportClient>();
                    client->Transport = krNewComponent<TkrIPv4Transport>();
                    client->Transport->SetServerName(u"Bench@127.0.0.1");
                    client->Transport->SetPort(port);
                    client->Transport->SetCompressType(compress);
                    client->Transport->SetState(krsStarted);
                    int32_t version = 0;
                    client->Transport->EstablishConnection(0, u"bench", u"bench", 3000, 45015, version,
                                                           client->Session);
                    return [client, &data] {
                        uint32_t expected = static_cast<uint32_t>(data.size());
                        client->Transport->Request(0, client->Session, 0, kEcho, 0, data.data(), expected,
                                                   Collect, &expected);
                    };
                });
                // Measured again beside each compression setting, which it does not use, so that a
                // ratio compares neighbouring measurements.
                auto bare = Measure(threads, rounds, [&] {
                    in_addr loopback{};
                    loopback.s_addr = htonl(INADDR_LOOPBACK);
                    auto fd = std::make_shared<int>(
                        os::TcpConnect(loopback, static_cast<uint16_t>(port + 1), 2000));
                    auto buffer = std::make_shared<std::vector<uint8_t>>(size);
                    return [fd, buffer, &data] {
                        uint32_t length = static_cast<uint32_t>(data.size());
                        iovec parts[2] = {{&length, 4}, {const_cast<char*>(data.data()), length}};
                        msghdr message{};
                        message.msg_iov = parts;
                        message.msg_iovlen = 2;
                        const ssize_t n = ::sendmsg(*fd, &message, MSG_NOSIGNAL);
                        if (n >= 0 && static_cast<size_t>(n) < 4 + length) {
                            // After a partial send of 20 of 68 bytes, 16 payload bytes are gone
                            // and the remaining 48 follow.
                            if (n < 4) std::abort();
                            WriteAll(*fd, data.data() + (n - 4), 4 + length - static_cast<size_t>(n));
                        }
                        uint32_t back = 0;
                        // The order matters: the announced length is compared before the payload
                        // is read, so the read cannot run past the buffer.
                        if (!ReadAll(*fd, &back, 4) || back != length || !ReadAll(*fd, buffer->data(), back))
                            std::abort();
                    };
                });
                (threads == 1 ? one : sixteen)[s][c] = ours;
                std::printf("%-9zu %-8d %-7d %12.2f %12.2f %7.2f\n", size, compress, threads, ours, bare,
                            ours / bare);
                std::fflush(stdout);
            }
    // Time of one thread over time of 16 equals the ratio of rates: 40 us against 10 us prints
    // 4.00.
    std::printf("\n16 threads against 1 (rate ratio, ours):\n");
    for (int s = 0; s < 3; ++s)
        for (int c = 0; c < 2; ++c)
            std::printf("  %zu B, compress %d: %.2f\n", sizes[s], c == 0 ? 0 : 6, one[s][c] / sixteen[s][c]);
    ::close(in[1]);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return 0;
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strncmp(argv[1], "--serve=", 8) == 0)
        return kr::Serve(static_cast<uint16_t>(std::atoi(argv[1] + 8)));
    // An optional argument: the one payload size to run (for profiling).
    return kr::Run(argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 0);
}
