/*
 * Connects a daemon to systemd: it reads the variables systemd sets, sends state messages as
 * single datagrams, waits for stop signals and runs systemctl. BlockStopSignals and
 * WaitForStopSignal share one signal set, and blocking has to come first, because sigwait needs
 * its signals blocked.
 */
#include "platform/daemon.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kr::os {

bool StartedByServiceManager() {
    const char* id = std::getenv("INVOCATION_ID");
    return id != nullptr && *id != '\0';
}

bool NotifyServiceManager(std::string_view aState) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == '\0') return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(socketName);
    // One byte of sun_path stays free, so a path remains zero-terminated in the zeroed structure.
    if (length >= sizeof(address.sun_path) || (socketName[0] != '/' && socketName[0] != '@')) return false;
    std::memcpy(address.sun_path, socketName, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The exact length matters for abstract names, where trailing zero bytes would count as part
    // of the name.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, aState.data(), aState.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
    return sent == static_cast<ssize_t>(aState.size());
}

bool ExtendServiceTimeout(std::chrono::milliseconds aExtra) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(aExtra).count();
    return NotifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(usec));
}

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
    const sigset_t set = StopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) return signal;
    }
}

int RunSystemctl(const std::vector<std::string>& aArguments) {
    std::vector<char*> argv;
    std::string program = "systemctl";
    argv.push_back(program.data());
    // argv needs writable strings, so the arguments are copied; the copies must live until the
    // spawn call returns.
    std::vector<std::string> copies(aArguments);
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal has no exit code and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kr::os
