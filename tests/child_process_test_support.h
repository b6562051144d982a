#pragma once
// A child process of the running test program (started again with one argument), its stdin and stdout
// piped to the test: it reads the child's lines with a bound on the wait, and ends the child by closing
// its stdin (a child still running after 10 s is killed) or at once with SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/transport/tcp_transport.h"
#include "platform/thread.h"

namespace kr::test_child {

using Clock = std::chrono::steady_clock;

class Child {
  public:
    explicit Child(const std::string& aArgument) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        fPid = ::fork();
        if (fPid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/proc/self/exe", "/proc/self/exe", aArgument.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        fIn = in[1];
        fOut = out[0];
    }
    ~Child() {
        ::close(fIn);
        if (fPid > 0) {
            // A server ends when its stdin closes; anything still running after 10 s is killed.
            for (int i = 0; i < 1000; ++i) {
                if (::waitpid(fPid, nullptr, WNOHANG) == fPid) {
                    fPid = 0;
                    break;
                }
                os::Sleep(10);
            }
            if (fPid > 0) {
                ::kill(fPid, SIGKILL);
                ::waitpid(fPid, nullptr, 0);
            }
        }
        ::close(fOut);
    }
    // The next line the child writes, or "" after aMs.
    std::string Line(int aMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(aMs);
        for (;;) {
            const size_t end = fBuffer.find('\n');
            if (end != std::string::npos) {
                std::string line = fBuffer.substr(0, end);
                fBuffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return {};
            pollfd p{fOut, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(fOut, chunk, sizeof chunk);
            if (n <= 0) return {};
            fBuffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Writes aText to the child's stdin (a line the child reads before it starts).
    bool Write(const std::string& aText) {
        return ::write(fIn, aText.data(), aText.size()) == static_cast<ssize_t>(aText.size());
    }
    void Kill() {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
        fPid = 0;
    }
    pid_t Pid() const { return fPid; }

  private:
    pid_t fPid = -1;
    int fIn = -1, fOut = -1;
    std::string fBuffer;
};

// A server child's transport: listening as "E2E" on 127.0.0.1:aPort for aHandler, with the given lost-
// connection time, watchdog interval and thread cap, messages up to 8 MiB.
inline void ListenOn(TkrIPv4Transport& aServer, uint16_t aPort, TkrBaseCommandHandler* aHandler,
                     uint32_t aLostConnectionTimeout, uint32_t aWatchdogInterval,
                     uint32_t aMaxServerThreads) {
    aServer.SetMode(krtmListen);
    aServer.SetServerName(u"E2E");
    aServer.SetPort(aPort);
    aServer.SetListenAddresses({u"127.0.0.1"});
    aServer.SetCommandHandler(aHandler);
    aServer.SetLostConnectionTimeout(aLostConnectionTimeout);
    aServer.SetWatchdogInterval(aWatchdogInterval);
    aServer.SetMaxServerThreads(aMaxServerThreads);
    aServer.SetMaxMessageSize(8u << 20);
}

// Starts aServer, says "ready" (or "error <text>" and answers 1), serves until the parent closes our
// stdin, then stops it.
inline int ServeUntilStdinCloses(TkrStateComponent& aServer) {
    try {
        aServer.SetState(krsStarted);
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    aServer.SetState(krsInactive);
    return 0;
}

}  // namespace kr::test_child
