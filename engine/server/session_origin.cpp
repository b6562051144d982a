#include "engine/server/session_origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/server/engine_interface.h"
#include "platform/string_list.h"
#include "platform/system_info.h"

namespace kr {

namespace {

// The origin as plain ASCII; false for any other character (no address holds one).
bool AsAscii(std::u16string_view aText, std::string& aAscii) {
    aAscii.clear();
    for (char16_t c : aText) {
        if (c == 0 || c > 0x7E) return false;
        aAscii.push_back(static_cast<char>(c));
    }
    return true;
}

// A port after the address: 1 to 5 decimal digits, at most 65535.
bool IsPort(std::string_view aText) {
    if (aText.empty() || aText.size() > 5) return false;
    uint32_t value = 0;
    for (char c : aText) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= 65535;
}

bool IsLoopbackV4(const std::string& aAddress) {
    in_addr address{};
    if (inet_pton(AF_INET, aAddress.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool IsLoopbackV6(const std::string& aAddress) {
    in6_addr address{};
    if (inet_pton(AF_INET6, aAddress.c_str(), &address) != 1) return false;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMappedV4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address.s6_addr, kLoopback, 16) == 0) return true;
    return std::memcmp(address.s6_addr, kMappedV4, 12) == 0 && address.s6_addr[12] == 127;
}

}  // namespace

bool krIsLocalOrigin(std::u16string_view aConnectedFrom) {
    if (aConnectedFrom.empty() || aConnectedFrom == u"direct") return true;
    std::string text;
    if (!AsAscii(aConnectedFrom, text)) return false;
    // "[v6]" or "[v6]:port".
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        const std::string_view rest = std::string_view(text).substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return false;
        return IsLoopbackV6(text.substr(1, close - 1));
    }
    const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    if (colons > 1) return IsLoopbackV6(text);  // a bare IPv6 address
    if (colons == 1) {
        const size_t colon = text.find(':');
        if (!IsPort(std::string_view(text).substr(colon + 1))) return false;
        text.resize(colon);
    }
    if (IsLoopbackV4(text)) return true;
    // The local transports report this computer's name (a TCP peer is always an address).
    return colons == 0 && os::CaseFoldEquals(aConnectedFrom, os::ComputerName());
}

bool krIsLocalSession(const TkrAbstractSession* aSession) {
    return aSession == nullptr || krIsLocalOrigin(aSession->ConnectedFrom());
}

}  // namespace kr
