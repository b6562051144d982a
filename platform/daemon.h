#pragma once
// The service-manager side of a daemon, the stand-in for a service control manager: systemd starts the
// program, hears that it is ready (or still starting, or stopping) through $NOTIFY_SOCKET, and asks it to
// stop with SIGTERM. Without $NOTIFY_SOCKET the notifications do nothing.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kr::os {

// True when the process was started by the service manager (systemd sets INVOCATION_ID).
bool StartedByServiceManager();
// Sends one notification ("READY=1", "STOPPING=1", "EXTEND_TIMEOUT_USEC=...", "STATUS=...") to the
// socket $NOTIFY_SOCKET names (a path, or "@" for the abstract namespace). False when there is none or
// it cannot be reached.
bool NotifyServiceManager(std::string_view aState);
// Asks for aExtra more time for the start or stop in progress.
bool ExtendServiceTimeout(std::chrono::milliseconds aExtra);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that threads started afterwards inherit the
// mask and the signals wait for WaitForStopSignal. Call it before any thread is started.
void BlockStopSignals();
// Waits until one of those signals arrives; answers its number.
int WaitForStopSignal();

// Runs "systemctl" with the arguments and waits; the exit code, or -1 when it could not be started.
int RunSystemctl(const std::vector<std::string>& aArguments);

}  // namespace kr::os
