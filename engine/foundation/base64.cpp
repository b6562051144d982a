#include "engine/foundation/base64.h"

#include <array>
#include <cstdint>

#include "platform/exceptions.h"

namespace kr {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
// Value the padding character stands for inside a group; the padded bytes are dropped afterwards.
constexpr uint8_t kPaddingValue = 61;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

void EncodeGroup(uint32_t bits, char* out) {
    out[0] = kAlphabet[(bits >> 18) & 63];
    out[1] = kAlphabet[(bits >> 12) & 63];
    out[2] = kAlphabet[(bits >> 6) & 63];
    out[3] = kAlphabet[bits & 63];
}

}  // namespace

std::string StrTobase64(std::string_view aText) {
    if (aText.empty()) return "A===";
    std::string out(((aText.size() + 2) / 3) * 4, '=');
    const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
    size_t full = aText.size() / 3;
    char* o = out.data();
    for (size_t i = 0; i < full; ++i, p += 3, o += 4) EncodeGroup((p[0] << 16) | (p[1] << 8) | p[2], o);
    size_t rest = aText.size() % 3;
    if (rest != 0) {
        uint32_t bits = p[0] << 16;
        if (rest == 2) bits |= p[1] << 8;
        char group[4];
        EncodeGroup(bits, group);
        for (size_t i = 0; i <= rest; ++i) o[i] = group[i];
    }
    return out;
}

std::string Base64ToStr(std::string_view aText) {
    if (aText.size() < 4 || aText.size() % 4 != 0) throw os::Exception(u"Base64ToStr: illegal input length!");
    size_t padding = 0;
    while (padding < 3 && aText[aText.size() - 1 - padding] == '=') ++padding;
    size_t dataEnd = aText.size() - padding;
    std::string out(aText.size() / 4 * 3, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    for (size_t i = 0; i < aText.size(); i += 4, o += 3) {
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t v = kDecode[static_cast<uint8_t>(aText[i + k])];
            if (i + k >= dataEnd) {
                v = kPaddingValue;
            } else if (v == kInvalid) {
                throw os::Exception(u"Base64ToStr: illegal input character!");
            }
            bits = (bits << 6) | v;
        }
        o[0] = static_cast<uint8_t>(bits >> 16);
        o[1] = static_cast<uint8_t>(bits >> 8);
        o[2] = static_cast<uint8_t>(bits);
    }
    out.resize(out.size() - padding);
    return out;
}

}  // namespace kr
