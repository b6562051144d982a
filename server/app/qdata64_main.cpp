// qdata64: the data server program. It decides from its command line (and from how it was started)
// whether it manages its service, runs as the service (started by systemd), prints the switch help, or
// runs the server in the foreground (/INTERACTIVE) until SIGTERM or SIGINT; started by a user without a
// switch it says how to start the server.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "engine/foundation/command_line.h"
#include "engine/foundation/component.h"
#include "engine/foundation/crash_report.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/heap_standard.h"
#include "engine/foundation/system_event_log.h"
#include "engine/foundation/system_hooks.h"
#include "engine/server/system_database.h"
#include "platform/daemon.h"
#include "platform/exceptions.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "server/app/server_host.h"
#include "server/app/server_manager.h"
#include "server/app/service_app.h"
#include "server/app/startup.h"

namespace {

using namespace kr;

std::string ErrorText(std::exception_ptr aError) { return os::Utf16ToUtf8(krExceptionText(aError)); }

// A start-up failure: the system log (source "System") and stderr.
int StartupFailure(const std::string& aText) {
    os::SystemLog().Write("System", os::kSyslogError, aText);
    std::fprintf(stderr, "qdata64: %s\n", aText.c_str());
    return 1;
}

// Runs the server until a stop signal (or at once with /INTERACTIVE /STOP); the exit code.
int RunServer(bool aServiceMode) {
    if (aServiceMode) {
        // A long start or stop asks the service manager for more time, at most every 2 seconds (state
        // changes report from any thread).
        static std::atomic<int64_t> lastReport{0};
        krSetServiceStillBusy([] {
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            int64_t last = lastReport.load();
            if (now - last < 2000 || !lastReport.compare_exchange_strong(last, now)) return;
            os::ExtendServiceTimeout(std::chrono::seconds(30));
        });
    }
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<TkruiServerForm> form;
    try {
        form = std::make_unique<TkruiServerForm>(aServiceMode);
    } catch (...) {
        const int code = StartupFailure(ErrorText(std::current_exception()));
        krFinalizeSystemStorage();
        return code;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("%s\n", os::Utf16ToUtf8(form->Caption()).c_str());
    std::printf("Home folder: %s\n", krServerHomeFolder().c_str());
    const auto lines = form->ListenLines();
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    if (lines.empty()) std::printf("No transport is active: clients cannot connect.\n");
    std::printf("Started in %lld ms. Stop with Ctrl+C or SIGTERM.\n", static_cast<long long>(ms));
    std::fflush(stdout);
    if (aServiceMode) os::NotifyServiceManager("READY=1");

    const bool stopAtOnce = !aServiceMode && krFindCmdLineSwitch(u"STOP");
    if (!stopAtOnce) os::WaitForStopSignal();
    if (aServiceMode) os::NotifyServiceManager("STOPPING=1");
    std::printf("Stopping: saving the settings and deactivating the modules.\n");
    std::fflush(stdout);
    bool saved = true;
    try {
        saved = form->SavedCleanly();
        form.reset();
        krFinalizeSystemStorage();
    } catch (...) {
        return StartupFailure(ErrorText(std::current_exception()));
    }
    std::printf("Stopped.\n");
    std::fflush(stdout);
    return saved ? 0 : 1;
}

}  // namespace

int main() {
    // Threads started from here on leave the stop signals to WaitForStopSignal.
    os::BlockStopSignals();
    try {
        krLoadHeapExtensionFromSetting();
        // Fatal signals and the failures the engine's boundaries convert are reported from here on.
        TkrExceptionHook hook;
        const std::vector<std::u16string> params = krCommandLineParams();
        const bool interactive = krFindCmdLineSwitch(u"INTERACTIVE");
        const bool service = os::StartedByServiceManager();

        if (service || interactive) {
            try {
                AcquireServerInstanceMutex();
            } catch (...) {
                return StartupFailure(ErrorText(std::current_exception()));
            }
        }
        const TkrServiceApp::Outcome outcome = TkrServiceApp::CheckService(
            params, krDataServiceName, krDataServiceTitle, [] { return RunServer(true); });
        if (outcome.Handled) return outcome.ExitCode;
        if (ShowSwitchHelp()) return 0;
        if (!interactive) {
            std::printf(
                "qdata64: the tray controller is not available on this platform.\n"
                "Run the server in the foreground with /INTERACTIVE, or install it as a service with "
                "/INSTALL; /HELP lists the switches.\n");
            return 2;
        }
        try {
            AcquireTrayInstanceMutex();
        } catch (...) {
            std::fprintf(stderr, "qdata64: %s\n", ErrorText(std::current_exception()).c_str());
            return 1;
        }
        return RunServer(false);
    } catch (...) {
        std::fprintf(stderr, "qdata64: %s\n", ErrorText(std::current_exception()).c_str());
        return 1;
    }
}
