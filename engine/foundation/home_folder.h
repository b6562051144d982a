#pragma once
// File names, special folders and the program's home folder.
//
// Paths are Linux paths: a path is absolute when it starts with "/", and "\" in input (settings,
// command-line values, sub-folder arguments) is read as a separator. Folder results end with "/".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kr {

// Special folders, by the identifiers the engine names them with.
inline constexpr int32_t CSIDL_PERSONAL = 0x0005;       // the user's documents: $HOME
inline constexpr int32_t CSIDL_APPDATA = 0x001A;        // $XDG_CONFIG_HOME or ~/.config
inline constexpr int32_t CSIDL_LOCAL_APPDATA = 0x001C;  // $XDG_DATA_HOME or ~/.local/share
inline constexpr int32_t CSIDL_COMMON_APPDATA =
    0x0023;  // $KORVID_DATA, else /var/lib (root) or the local one

// False for an empty name and for a name containing one of " * . / : < > ? \ | (so a name with an
// extension is refused).
bool krIsValidFileName(std::u16string_view aName);

// The special folder's path with a trailing "/", created when missing; empty when there is none or it
// cannot be created.
std::filesystem::path krShellFolderPath(int32_t aFolderId);

// Each character is kept, except that one below U+0020 or above U+20AB, or one of space # % * + / : < >
// [ \ ], becomes "%" followed by its code in upper-case hexadecimal with at least two digits; the
// result is one folder name ("/opt/kr/" gives "%2Fopt%2Fkr%2F").
std::u16string krPathEncode(std::u16string_view aPath);

// Always true: the engine runs on a current system (the special-folder branch of the home folder).
bool krIsNT6OrLater();

// The program's home folder (see krResolveHomeFolderFrom); every folder named is created when missing,
// and a failure raises kr::os::Exception "Could not create App Home Directory: <path>".
std::filesystem::path krResolveHomeFolder(std::u16string_view aSubFolder);

// The rules of krResolveHomeFolder over given inputs:
// 1. A CONFIG parameter: its value without trailing separators, taken relative to the program's folder
//    unless absolute. That folder is the result.
// 2. Otherwise the common application-data folder, then `aSubFolder`, then krPathEncode of the program's
//    folder; or, when there is no common application-data folder (`aCommonAppData` empty), the
//    program's folder. Plus, when a SERVICENAME parameter differs (ignoring case) from "RUVEVadoreV4", a
//    further sub-folder of that name. A service name that is empty, "." or "..", or holds a separator
//    ("/" or "\"), raises kr::os::Exception "Invalid service name: <name>" (it would leave the folder).
std::filesystem::path krResolveHomeFolderFrom(std::span<const std::u16string> aParams,
                                              const std::filesystem::path& aProgramFolder,
                                              const std::filesystem::path& aCommonAppData,
                                              std::u16string_view aSubFolder);

}  // namespace kr
