#pragma once
// The service front end of the data server, as a systemd daemon. One call decides from the command line
// whether this run manages the service (/INSTALL writes a unit, /UNINSTALL, /START and /STOP drive
// systemctl), is the service itself (started by systemd), or is a desktop run (/INTERACTIVE, or started
// by a user without a service switch). The account switches of the original platform are refused, and no
// password is taken from the command line.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kr {

// True while the process runs as the service (set by CheckService before the service runs).
bool krServiceMode() noexcept;

class TkrServiceApp {
  public:
    struct Outcome {
        bool Handled = false;  // the program's work is done; end with ExitCode
        int ExitCode = 0;
    };
    using RunService = std::function<int()>;

    // The help text of the switches, one switch a line with its explanation indented below; CR LF ends
    // every line.
    static std::u16string KnownParams();

    // aName / aTitle: the default service name and display name; aRunService runs the server in service
    // mode until it is asked to stop and answers the exit code.
    static Outcome CheckService(std::span<const std::u16string> aParams, std::u16string_view aName,
                                std::u16string_view aTitle, const RunService& aRunService);

    // The service's unit name: the service name with every character other than an ASCII letter or
    // digit replaced by "_", cut to 128 characters, followed by ".service".
    static std::string UnitName(std::u16string_view aServiceName);
    // The unit text /INSTALL writes: ExecStart runs aProgram with /ServiceName:<name>, always
    // "/CONFIG:<aHome>", and /ALLOWSYSTEM with /ALLOWSYSTEM or /LOCALSYSTEMACCOUNT; User is /USERNAME,
    // or root with /LOCALSYSTEMACCOUNT. Raises EkrBaseException for a missing or unusable account.
    static std::string UnitText(std::span<const std::u16string> aParams, std::u16string_view aName,
                                std::u16string_view aTitle, const std::filesystem::path& aProgram,
                                const std::filesystem::path& aHome);
    // Where /INSTALL puts units: $KORVID_UNIT_DIR, else /etc/systemd/system.
    static std::filesystem::path UnitFolder();
};

}  // namespace kr
