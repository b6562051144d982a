/*
 * Queries about the running program's parameters are answered from one list shared by the whole
 * process. The list is filled from /proc on the first request, unless a caller has set it before.
 * Queries without a list argument copy it under the lock and search the copy unlocked, so a
 * concurrent replacement cannot disturb a search in progress.
 */
#include "engine/foundation/command_line.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

namespace {

std::mutex gParamsLock;
// Guarded by gParamsLock. No value means "not read yet", which differs from an empty list: a
// caller that sets zero parameters does not trigger a read of /proc.
std::optional<std::vector<std::u16string>> gParams;

// The process's own parameters from /proc/self/cmdline (NUL-separated UTF-8), without the program name.
std::vector<std::u16string> ReadProcessParams() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::u16string> params;
    size_t start = 0;
    bool first = true;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        // The last argument may lack its NUL and then runs to the end of the data. Two NULs in a
        // row give an empty parameter, which is kept.
        if (end == std::string::npos) end = raw.size();
        if (!first) params.push_back(os::Utf8ToUtf16(std::string_view(raw).substr(start, end - start)));
        first = false;
        start = end + 1;
    }
    return params;
}

bool SameText(std::u16string_view a, std::u16string_view b, bool aIgnoreCase) {
    return aIgnoreCase ? os::CaseFoldEquals(a, b) : a == b;
}

}  // namespace

void krSetCommandLineParams(std::vector<std::u16string> aParams) {
    std::lock_guard<std::mutex> guard(gParamsLock);
    gParams = std::move(aParams);
}

std::vector<std::u16string> krCommandLineParams() {
    std::lock_guard<std::mutex> guard(gParamsLock);
    if (!gParams) gParams = ReadProcessParams();
    return *gParams;
}

bool krFindCmdLineSwitch(std::span<const std::u16string> aParams, std::u16string_view aName) {
    for (const std::u16string& param : aParams) {
        // The length test must come first: it proves that param[0] exists and rules out longer
        // words. For SILENT, 7 characters are required, so "-SILENTX" with 8 fails.
        if (param.size() == aName.size() + 1 &&
            krDefaultSwitchChars.find(param[0]) != std::u16string_view::npos &&
            os::CaseFoldEquals(std::u16string_view(param).substr(1), aName)) {
            return true;
        }
    }
    return false;
}

bool krFindCmdLineSwitch(std::u16string_view aName) {
    // The named local owns the strings that the span refers to during the search.
    std::vector<std::u16string> params = krCommandLineParams();
    return krFindCmdLineSwitch(params, aName);
}

bool krFindCmdLineParam(std::span<const std::u16string> aParams, std::u16string_view aName,
                        std::u16string_view aSwitchChars, bool aIgnoreCase, std::u16string& aValue) {
    aValue.clear();
    for (const std::u16string& param : aParams) {
        // An empty parameter has no param[0], and substr(1) on it would throw std::out_of_range.
        if (param.empty()) continue;
        if (!aSwitchChars.empty() && aSwitchChars.find(param[0]) == std::u16string_view::npos) continue;
        std::u16string_view rest = std::u16string_view(param).substr(1);
        if (rest.size() < aName.size() || !SameText(rest.substr(0, aName.size()), aName, aIgnoreCase))
            continue;
        rest.remove_prefix(aName.size());
        if (rest.empty() || rest[0] != u':') return false;
        rest.remove_prefix(1);
        if (aIgnoreCase && rest.empty()) return false;
        aValue.assign(rest);
        return true;
    }
    return false;
}

bool krFindCmdLineParam(std::u16string_view aName, std::u16string_view aSwitchChars, bool aIgnoreCase,
                        std::u16string& aValue) {
    std::vector<std::u16string> params = krCommandLineParams();
    return krFindCmdLineParam(params, aName, aSwitchChars, aIgnoreCase, aValue);
}

bool krFindCmdLineParam(std::u16string_view aName, std::u16string& aValue) {
    return krFindCmdLineParam(aName, krDefaultSwitchChars, true, aValue);
}

}  // namespace kr
