#include "engine/foundation/home_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "engine/foundation/command_line.h"
#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/string_list.h"
#include "platform/system_info.h"

namespace kr {

namespace {

constexpr std::u16string_view kDefaultServiceName = u"RUVEVadoreV4";

std::filesystem::path WithTrailingSlash(std::filesystem::path aPath) {
    if (!aPath.empty() && !aPath.native().ends_with('/')) aPath += "/";
    return aPath;
}

std::filesystem::path FromEnvironment(const char* aName) {
    const char* value = std::getenv(aName);
    return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path HomeDirectory() { return FromEnvironment("HOME"); }

std::filesystem::path XdgFolder(const char* aVariable, const char* aBelowHome) {
    std::filesystem::path folder = FromEnvironment(aVariable);
    if (folder.empty() && !HomeDirectory().empty()) folder = HomeDirectory() / aBelowHome;
    return folder;
}

void CreateHomeFolder(const std::filesystem::path& aFolder) {
    std::error_code error;
    std::filesystem::create_directories(aFolder, error);
    if (error || !std::filesystem::is_directory(aFolder, error)) {
        throw os::Exception(u"Could not create App Home Directory: " + aFolder.u16string());
    }
}

}  // namespace

bool krIsValidFileName(std::u16string_view aName) {
    return !aName.empty() && aName.find_first_of(u"\"*./:<>?\\|") == std::u16string_view::npos;
}

std::filesystem::path krShellFolderPath(int32_t aFolderId) {
    std::filesystem::path folder;
    switch (aFolderId) {
        case CSIDL_PERSONAL:
            folder = HomeDirectory();
            break;
        case CSIDL_APPDATA:
            folder = XdgFolder("XDG_CONFIG_HOME", ".config");
            break;
        case CSIDL_LOCAL_APPDATA:
            folder = XdgFolder("XDG_DATA_HOME", ".local/share");
            break;
        case CSIDL_COMMON_APPDATA:
            folder = FromEnvironment("KORVID_DATA");
            if (folder.empty())
                folder = geteuid() == 0 ? "/var/lib" : XdgFolder("XDG_DATA_HOME", ".local/share");
            break;
        default:
            break;
    }
    if (folder.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) return {};
    return WithTrailingSlash(folder);
}

std::u16string krPathEncode(std::u16string_view aPath) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(aPath.size());
    for (char16_t c : aPath) {
        bool encode =
            c < 32 || c > 8363 || std::u16string_view(u" #%*+/:<>[\\]").find(c) != std::u16string_view::npos;
        if (!encode) {
            out.push_back(c);
            continue;
        }
        out.push_back(u'%');
        int digits = c > 0xFF ? 4 : 2;
        for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xF]);
    }
    return out;
}

bool krIsNT6OrLater() { return true; }

std::filesystem::path krResolveHomeFolderFrom(std::span<const std::u16string> aParams,
                                              const std::filesystem::path& aProgramFolder,
                                              const std::filesystem::path& aCommonAppData,
                                              std::u16string_view aSubFolder) {
    std::u16string value;
    std::filesystem::path folder;
    if (krFindCmdLineParam(aParams, u"CONFIG", krDefaultSwitchChars, true, value)) {
        std::filesystem::path config = os::PathFromText(value);
        folder = config.is_absolute() ? config : aProgramFolder / config;
    } else {
        if (aCommonAppData.empty()) {
            // No common data folder on this system: the program's folder, never a path relative to
            // whatever the working folder happens to be.
            folder = aProgramFolder;
        } else {
            std::u16string programFolder = WithTrailingSlash(aProgramFolder).u16string();
            folder =
                aCommonAppData / os::PathFromText(aSubFolder).relative_path() / krPathEncode(programFolder);
        }
        if (krFindCmdLineParam(aParams, u"SERVICENAME", krDefaultSwitchChars, true, value) &&
            !os::CaseFoldEquals(value, kDefaultServiceName)) {
            // The service name is one folder name: a separator or a "." / ".." name would leave the
            // program's own folder.
            if (value.empty() || value == u"." || value == u".." ||
                value.find_first_of(u"/\\") != std::u16string::npos)
                throw os::Exception(u"Invalid service name: " + value);
            folder /= os::PathFromText(value);
        }
    }
    folder = WithTrailingSlash(folder.lexically_normal());
    CreateHomeFolder(folder);
    return folder;
}

std::filesystem::path krResolveHomeFolder(std::u16string_view aSubFolder) {
    std::vector<std::u16string> params = krCommandLineParams();
    return krResolveHomeFolderFrom(params, os::ProgramFolder(), krShellFolderPath(CSIDL_COMMON_APPDATA),
                                   aSubFolder);
}

}  // namespace kr
