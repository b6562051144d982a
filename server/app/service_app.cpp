/*
 * Turns the command line into one of three outcomes: a systemd action carried out here, the
 * service run through the caller's function, or an unhandled result that lets the caller go on as
 * a desktop run. CheckService makes that choice; for /INSTALL it has UnitText build the unit,
 * writes it to the path made by UnitFolder and UnitName, and drives systemctl. Errors raised while
 * building the unit come back as exit code 1 instead of leaving CheckService. The help table is
 * separate from the parsing, so a new switch needs a change in both places.
 */
#include "server/app/service_app.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "engine/foundation/command_line.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/home_folder.h"
#include "platform/daemon.h"
#include "platform/file.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// Set once, just before the service function is called, and not set back here. It is atomic
// because krServiceMode may be asked from any thread.
std::atomic<bool> gServiceMode{false};

constexpr std::u16string_view kNotSupported = u"not supported on this platform";

struct HelpLine {
    const char16_t* Switch;
    const char16_t* Text;
};

// Text only: KnownParams prints the entries in this order, and nothing here makes a switch work.
// The explanations carry no line breaks, because KnownParams adds them.
constexpr HelpLine kHelp[] = {
    {u"/HELP, /?", u"shows parameter help"},
    {u"/INTERACTIVE", u"start the server in interactive mode. Highly discouraged and deprecated"},
    {u"/INSTALL", u"installs the service"},
    {u"/LOCALSYSTEMACCOUNT",
     u"When used in combination with /INSTALL then the server will be installed as LOCAL SYSTEM account. "
     u"Please be aware of the security/access implications of running a server with scripting capabilities "
     u"as SYSTEM user."},
    {u"/UNINSTALL", u"uninstalls the service"},
    {u"/START", u"start service"},
    {u"/STOP",
     u"If not used with /INTERACTIVE, stops the krserver service. If used with /INTERACTIVE, the krServer "
     u"instance shuts itself down, eg after /RESET or /WRITECONFIG."},
    {u"/NOSTART", u"do not ask for starting service"},
    {u"/SILENT", u"no dialogs"},
    {u"/SERVICENAME:name", u"name of the service"},
    {u"/DISPLAYNAME:name", u"display name of the service"},
    {u"/DESCRIPTION:description", u"description of the service"},
    {u"/USERNAME:domain\\user",
     u"user account in domain\\username form for the service. If domain is not specified a '.' for local "
     u"machine is assumed."},
    {u"/PASSWORD:pwd", u"password for the service account"},
    {u"/LOGFILE:filename", u"name of an optional logfile"},
    {u"/DEBUG", u"goes into a 15 second waiting loop for a debugger to attach to service"},
    {u"/ALLOWSYSTEM",
     u"allow the service to run as system account. Needs to be specified on installation of the service."},
    {u"/ADDUSER", u"adds a new windows user. Not supported on this platform."},
    {u"/REMOVEUSER", u"removes windows user. Not supported on this platform."},
    {u"/ADDGROUP:group", u"adds a windows user to a windows user group. Not supported on this platform."},
    {u"/REMOVEGROUP:group",
     u"removes a windows user from a windows user group. Not supported on this platform."},
    {u"/SETPRIVILEGES:privileges", u"sets privileges for a windows user. Not supported on this platform."},
    {u"/REMOVEPRIVILEGES", u"Removes privileges for a windows user. Not supported on this platform."},
    {u"/SETFULLACCESS:paths",
     u"Adds full access rights for a number of files/folders for a windows user. Not supported on this "
     u"platform."},
    {u"/RESET",
     u"Forces the server to reset it's configuration from the krserver.init file located in the same folder "
     u"as the krserver.exe executable. The krserver.init file is the same format as the normal "
     u"krdbworksettings file and is also loaded when no work settings file is found (for example on first "
     u"start). If no krserver.init file is available, /RESET activates all modules of the server and sets "
     u"its "
     u"settings to the default values. Note: only works in /INTERACTIVE mode. In this mode, /STOP can be "
     u"used "
     u"to shut server down after initialization (eg, to initialize settings before starting as a service). "
     u"Note: \"krServer\" is a placeholder for the actual name of the executable."},
    {u"/WRITECONFIG:pathandfilename",
     u"Instructs the server to write it's configuration to the named file. The format is the same as the "
     u"krdbworksettings file. Note: only works in /INTERACTIVE mode. In this mode, /STOP can be used to shut "
     u"server down after writing the file to disk."},
};

// Finds a switch in its bare form, such as /INSTALL. A switch with a value, such as
// /SERVICENAME:x, is read through Param.
bool Switch(std::span<const std::u16string> aParams, std::u16string_view aName) {
    return krFindCmdLineSwitch(aParams, aName);
}

// A switch's value; aValue keeps what it held when the switch is not given.
bool Param(std::span<const std::u16string> aParams, std::u16string_view aName, std::u16string& aValue) {
    std::u16string value;
    if (!krFindCmdLineParam(aParams, aName, krDefaultSwitchChars, true, value)) return false;
    aValue = std::move(value);
    return true;
}

// A switch given with or without a value.
bool Given(std::span<const std::u16string> aParams, std::u16string_view aName) {
    // Both forms have to be looked for, so that /ADDGROUP and /ADDGROUP:staff are recognised
    // alike.
    std::u16string value;
    return Switch(aParams, aName) || Param(aParams, aName, value);
}

std::string Utf8(std::u16string_view aText) { return os::Utf16ToUtf8(aText); }

// One argument of ExecStart in double quotes: "\" and the quote escaped, "%" and "$" doubled (the
// unit's specifier and variable characters).
std::string UnitArgument(std::string_view aText) {
    std::string quoted = "\"";
    for (char c : aText) {
        // The cast matters: where char is signed, the bytes of a UTF-8 character beyond ASCII are
        // negative and would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20)
            throw EkrBaseException(u"A control character cannot stand in the service's command line");
        // Each test puts one character in front and the character itself follows, so a%b$c"d
        // becomes a%%b$$c\"d between the outer quotes.
        if (c == '\\' || c == '"') quoted += '\\';
        if (c == '%') quoted += '%';
        if (c == '$') quoted += '$';
        quoted += c;
    }
    return quoted + "\"";
}

// Accepts 1 to 32 characters: letters, digits, "_", "-" and ".", with no "-" at the start, where a
// name could be read as an option. Spaces, line breaks and "=" are refused, which matters because
// the name goes into the User line unquoted.
bool ValidAccount(std::string_view aName) {
    if (aName.empty() || aName.size() > 32 || aName[0] == '-') return false;
    for (char c : aName)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

void Say(const std::string& aText) {
    std::printf("%s\n", aText.c_str());
    std::fflush(stdout);
}

// Answers 1 so that a caller can print the message and build its outcome in one expression, as in
// {true, Fail(...)}.
int Fail(const std::string& aText) {
    std::fprintf(stderr, "%s\n", aText.c_str());
    return 1;
}

}  // namespace

bool krServiceMode() noexcept { return gServiceMode.load(); }

std::u16string TkrServiceApp::KnownParams() {
    std::u16string text;
    for (const HelpLine& line : kHelp) {
        text += line.Switch;
        text += u"\r\n    ";
        text += line.Text;
        text += u"\r\n";
    }
    return text;
}

std::string TkrServiceApp::UnitName(std::u16string_view aServiceName) {
    std::string name;
    // substr clamps, so a shorter name is taken whole. The range test comes before isalnum, which
    // is defined only for unsigned char values and EOF. Dots and slashes become "_" too, so the
    // result can't lead out of the unit folder: "../x y" gives "___x_y.service".
    for (char16_t c : aServiceName.substr(0, 128))
        name += (c < 0x80 && std::isalnum(static_cast<int>(c))) ? static_cast<char>(c) : '_';
    return name + ".service";
}

std::filesystem::path TkrServiceApp::UnitFolder() {
    // A variable that is set but empty counts as not set; otherwise the unit would land in the
    // current folder.
    const char* folder = std::getenv("KORVID_UNIT_DIR");
    return folder != nullptr && *folder != '\0' ? std::filesystem::path(folder)
                                                : std::filesystem::path("/etc/systemd/system");
}

// Builds the text without touching the disk, so every refusal happens before anything is
// installed. The account is settled first, then the description, then the command line, and the
// first problem found raises the exception.
std::string TkrServiceApp::UnitText(std::span<const std::u16string> aParams, std::u16string_view aName,
                                    std::u16string_view aTitle, const std::filesystem::path& aProgram,
                                    const std::filesystem::path& aHome) {
    // The arguments serve as defaults: Param overwrites them only when the switch is given.
    std::u16string serviceName(aName), displayName(aTitle), description, account;
    Param(aParams, u"SERVICENAME", serviceName);
    Param(aParams, u"DISPLAYNAME", displayName);
    // /LOCALSYSTEMACCOUNT implies /ALLOWSYSTEM and takes precedence over /USERNAME, which is then
    // not even read.
    const bool localSystem = Switch(aParams, u"LOCALSYSTEMACCOUNT");
    const bool allowSystem = Switch(aParams, u"ALLOWSYSTEM") || localSystem;
    std::string user;
    if (localSystem) {
        user = "root";
    } else {
        if (!Param(aParams, u"USERNAME", account))
            throw EkrBaseException(
                u"The service needs an account: give /USERNAME:<account> or /LOCALSYSTEMACCOUNT");
        user = Utf8(account);
        // "domain\user": only the local machine (".") is known here.
        if (const size_t slash = user.find('\\'); slash != std::string::npos) {
            // For ".\korvid" the part before the backslash is "." and "korvid" remains;
            // "DOMAIN\someone" is refused. A name without a backslash is taken as it stands.
            if (user.substr(0, slash) != ".")
                throw EkrBaseException(u"Only local accounts can run the service: " + account);
            user = user.substr(slash + 1);
        }
        // Checked after the prefix is gone, since a backslash would fail the test. The message
        // shows the account as it was typed.
        if (!ValidAccount(user)) throw EkrBaseException(u"Not an account name: " + account);
        // Also catches ".\root", because the comparison uses the stripped name.
        if (user == "root" && !allowSystem)
            throw EkrBaseException(u"Running the service as root needs /ALLOWSYSTEM or /LOCALSYSTEMACCOUNT");
    }
    std::string text = "[Unit]\n";
    // The description falls back to the display name, which in turn falls back to aTitle.
    const std::u16string shown = Param(aParams, u"DESCRIPTION", description) ? description : displayName;
    // A line break here would end the Description line and let the rest be read as further unit
    // settings.
    for (char16_t c : shown)
        if (c < 0x20)
            throw EkrBaseException(u"A control character cannot stand in the service's description");
    text += "Description=" + Utf8(shown) + "\n";
    // With Type=notify systemd counts the service as started only once it reports readiness, and
    // NotifyAccess=main accepts that report from the main process alone. A program that doesn't
    // report within TimeoutStartSec, 30 seconds, is treated as failed.
    text += "After=network.target\n\n[Service]\nType=notify\nNotifyAccess=main\n";
    // Each argument is quoted as a whole, so a home folder such as "/var/lib/kr home" stays one
    // argument. The switch names stand inside the quotes together with their values.
    text += "ExecStart=" + UnitArgument(aProgram.string()) + " " +
            UnitArgument("/ServiceName:" + Utf8(serviceName)) + " " +
            UnitArgument("/CONFIG:" + aHome.string());
    if (allowSystem) text += " /ALLOWSYSTEM";
    text += "\nUser=" + user + "\n";
    // Restart=no leaves a service that has ended stopped until someone starts it. WantedBy takes
    // effect only when the unit is enabled; the install below reloads and may start it, but
    // doesn't enable it.
    text += "TimeoutStartSec=30\nTimeoutStopSec=60\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

// The order of the tests is the rule for combined switches: /INTERACTIVE beats everything, refused
// switches come next, then /INSTALL, /UNINSTALL, /STOP and /START. Only the first action found is
// carried out, except that /INSTALL also looks at /START.
TkrServiceApp::Outcome TkrServiceApp::CheckService(std::span<const std::u16string> aParams,
                                                   std::u16string_view aName, std::u16string_view aTitle,
                                                   const RunService& aRunService) {
    // Tested first so that /STOP next to it is left to the desktop run and doesn't stop the
    // installed service.
    if (Switch(aParams, u"INTERACTIVE")) return {};
    std::u16string serviceName(aName);
    Param(aParams, u"SERVICENAME", serviceName);
    const bool silent = Switch(aParams, u"SILENT");
    for (std::u16string_view accountSwitch :
         {u"ADDUSER", u"REMOVEUSER", u"ADDGROUP", u"REMOVEGROUP", u"SETPRIVILEGES", u"REMOVEPRIVILEGES",
          u"SETFULLACCESS", u"RUNAS"}) {
        // Refused before any action, so /INSTALL together with one of these writes no unit. The
        // message appears even with /SILENT.
        if (Given(aParams, accountSwitch))
            return {true, Fail("/" + Utf8(accountSwitch) + ": " + Utf8(kNotSupported))};
    }
    if (Given(aParams, u"PASSWORD"))
        return {true, Fail("Passwords are not taken from the command line: the service runs as its account "
                           "without one")};
    const bool install = Switch(aParams, u"INSTALL"), uninstall = Switch(aParams, u"UNINSTALL");
    const bool start = Switch(aParams, u"START"), stop = Switch(aParams, u"STOP");
    if (!install && !uninstall && !start && !stop) {
        // Without an action switch, what started the process decides: a user's start goes on as a
        // desktop run, a start by the service manager runs the service.
        if (!os::StartedByServiceManager()) return {};
        // Has to be set before the call, so that code running inside the service already sees
        // krServiceMode() as true.
        gServiceMode = true;
        return {true, aRunService()};
    }
    // Derived from /SERVICENAME each time, so a service installed under its own name has to be
    // given the same /SERVICENAME to be stopped, started or uninstalled.
    const std::string unit = UnitName(serviceName);
    const std::filesystem::path unitFile = UnitFolder() / unit;
    try {
        if (install) {
            // Resolved now and written into the unit as /CONFIG, so the service uses the folder
            // chosen at install time and doesn't work it out again under its own account.
            const std::filesystem::path home = krResolveHomeFolderFrom(
                aParams, os::ProgramFolder(), krShellFolderPath(CSIDL_COMMON_APPDATA), u"KorvidDB4/krServer");
            // Built before the file is opened: opening truncates it, so a refused account would
            // otherwise empty a unit that is already there.
            const std::string text = UnitText(aParams, serviceName, aTitle, os::ProgramPath(), home);
            std::ofstream out(unitFile, std::ios::trunc);
            out << text;
            // Closing flushes the buffer, so a failure that shows up only then, such as a full
            // disk, is still seen by the test below.
            out.close();
            if (!out)
                return {true, Fail("Service \"" + Utf8(serviceName) + "\" failed to install with error: \"" +
                                   "cannot write " + unitFile.string() + "\"")};
            // systemd works from its loaded copy of the units; without the reload the start below
            // could miss the new text.
            os::RunSystemctl({"daemon-reload"});
            if (!silent) Say("Service installed successfully");
            // /NOSTART wins over /START. When the service isn't started, the user is told how to
            // do it, unless /SILENT is given.
            if (start && !Switch(aParams, u"NOSTART")) {
                if (os::RunSystemctl({"start", unit}) != 0)
                    return {true, Fail("Error running service: systemctl start " + unit)};
            } else if (!silent) {
                Say("Start it with: systemctl start " + unit);
            }
            return {true, 0};
        }
        if (uninstall) {
            // Stopped while systemd still has the unit file. The result is not looked at, so a
            // service that isn't running doesn't block the uninstall.
            os::RunSystemctl({"stop", unit});
            std::error_code error;
            // remove answers false without an error when the file doesn't exist, which is why the
            // message has two forms: the system's error text, or "no unit" with the path.
            if (!std::filesystem::remove(unitFile, error) || error)
                return {true,
                        Fail("Service \"" + Utf8(serviceName) + "\" failed to uninstall with error: \"" +
                             (error ? error.message() : std::string("no unit ") + unitFile.string()) + "\"")};
            os::RunSystemctl({"daemon-reload"});
            if (!silent) Say("Service uninstalled successfully");
            return {true, 0};
        }
        if (stop) {
            if (os::RunSystemctl({"stop", unit}) != 0)
                return {true, silent ? 1 : Fail("systemctl stop " + unit + " failed")};
            if (!silent) Say("The service has been stopped.");
            return {true, 0};
        }
        // Only /START is left at this point. "cat" fails for a unit systemd doesn't know, which
        // tells a missing service from one that fails to start.
        if (os::RunSystemctl({"cat", unit}) != 0) return {true, Fail("The service doesn't exist.")};
        if (os::RunSystemctl({"start", unit}) != 0)
            return {true, silent ? 1 : Fail("systemctl start " + unit + " failed")};
        if (!silent) Say("The service has been started.");
        return {true, 0};
    } catch (const EkrBaseException& e) {
        // Reached for instance when /INSTALL names no usable account. /SILENT drops the text, but
        // the exit code stays 1 so that scripts can still tell.
        return {true, silent ? 1 : Fail(Utf8(e.GetErrorString()))};
    }
}

}  // namespace kr
