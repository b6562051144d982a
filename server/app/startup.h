#pragma once
// Start-up support of the data server: the server's home folder, the single-instance locks (one server,
// one tray controller per configuration folder; lock files in the home folder), the switch help, and
// the fixed names of the program.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/lock_file.h"

namespace kr {

inline constexpr std::u16string_view krDataServiceName = u"Quorrel_Data_service";
inline constexpr std::u16string_view krDataServiceTitle = u"Quorrel Systems KR SQL Server 64bit V4";
inline constexpr std::u16string_view krDataServerAppTitle = u"Quorrel Systems' Korvid SQL Server";

// The server's home folder (the /CONFIG folder, else the common application-data folder for
// "KorvidDB4/krServer" and the program's folder), created when missing.
std::filesystem::path krServerHomeFolder();
// The home folder with every ":", "\" and "/" replaced by "_".
std::u16string InstanceMutexName();

// Takes the server lock of this configuration folder for the life of the process. Raises
// kr::os::EOSError "Another instance of KorvidDB Server is already running" when another process holds
// it, "Could not create server mutex, error code: <n>" when it cannot be had.
void AcquireServerInstanceMutex();
// The same for the tray controller: "The tray icon for this instance is already active." and "Could not
// create tray icon mutex, error code: <n>".
void AcquireTrayInstanceMutex();
// Gives the locks back (tests; a process holds them until it ends).
void ReleaseInstanceMutexes();

// The switch help: the service front end's switches, then "/NOICON".
std::u16string SwitchHelpText();
// With /HELP or /?: prints the help to stdout and answers true.
bool ShowSwitchHelp();

}  // namespace kr
