#pragma once
// For cipher tests: byte strings written as hexadecimal text, as test vectors and pinned values are.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kr::test_support {

// The bytes of lower- or upper-case hexadecimal text of even length.
inline std::vector<uint8_t> HexBytes(std::string_view aHex) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    std::vector<uint8_t> bytes(aHex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(nibble(aHex[2 * i]) << 4 | nibble(aHex[2 * i + 1]));
    return bytes;
}

}  // namespace kr::test_support
