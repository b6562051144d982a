/*
 * Checks the notifications end to end: a Receiver binds a real datagram socket, NotifyEnvironment
 * points NOTIFY_SOCKET at it, and the test reads back what was sent. The receiver has to be bound
 * before anything is sent, since a datagram to an unbound address fails.
 */
#include "platform/daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_test_support.h"

namespace kr::os {
namespace {

// A datagram socket bound to aName (a leading "@": the abstract namespace).
class Receiver {
  public:
    explicit Receiver(const std::string& aName) {
        fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, aName.data(), aName.size());
        if (aName[0] == '@') address.sun_path[0] = '\0';
        // Counts the name without a terminator, matching the length the sender computes; for an
        // abstract name a different length would be a different address.
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + aName.size());
        EXPECT_EQ(::bind(fFd, reinterpret_cast<const sockaddr*>(&address), size), 0);
    }
    ~Receiver() { ::close(fFd); }
    std::string Next() {
        pollfd p{fFd, POLLIN, 0};
        // Waits at most two seconds, so a lost message shows up as an empty string and not as a
        // hanging test.
        if (::poll(&p, 1, 2000) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

  private:
    int fFd = -1;
};

// Sets NOTIFY_SOCKET for one test and restores the environment afterwards.
class NotifyEnvironment {
  public:
    explicit NotifyEnvironment(const std::string& aValue) { ::setenv("NOTIFY_SOCKET", aValue.c_str(), 1); }
    ~NotifyEnvironment() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(Daemon, NotificationsReachTheSocketTheServiceManagerNames) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(NotifyServiceManager("READY=1"));  // no service manager: nothing to tell

    test_support::TempFolder folder;
    const std::string path = (folder.Path() / "notify").string();
    Receiver byPath(path);
    {
        NotifyEnvironment environment(path);
        EXPECT_TRUE(NotifyServiceManager("READY=1"));
        EXPECT_EQ(byPath.Next(), "READY=1");
        EXPECT_TRUE(ExtendServiceTimeout(std::chrono::milliseconds(1500)));
        EXPECT_EQ(byPath.Next(), "EXTEND_TIMEOUT_USEC=1500000");
    }
    // The process id keeps test runs that overlap from binding the same abstract name.
    const std::string abstract = "@kr-daemon-test-" + std::to_string(::getpid());
    Receiver byName(abstract);
    {
        NotifyEnvironment environment(abstract);
        EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
        EXPECT_EQ(byName.Next(), "STOPPING=1");
    }
    // Names that are neither a path nor abstract, and sockets nobody listens on, are refused.
    for (const std::string& bad :
         {std::string("relative/notify"), (folder.Path() / "nobody").string(), "/" + std::string(200, 'x')}) {
        // The three names fail at different points: the relative one at the check of its first
        // character, "nobody" when sending, and the one of 201 characters because it does not fit
        // into sun_path.
        NotifyEnvironment environment(bad);
        EXPECT_FALSE(NotifyServiceManager("READY=1")) << bad;
    }
}

TEST(Daemon, TheServiceManagerIsKnownByTheInvocationItGives) {
    ::unsetenv("INVOCATION_ID");
    EXPECT_FALSE(StartedByServiceManager());
    ::setenv("INVOCATION_ID", "", 1);
    EXPECT_FALSE(StartedByServiceManager());
    ::setenv("INVOCATION_ID", "6c9f8d3e2a", 1);
    EXPECT_TRUE(StartedByServiceManager());
    ::unsetenv("INVOCATION_ID");
}

}  // namespace
}  // namespace kr::os
