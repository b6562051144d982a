#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/exceptions.h"

namespace kr::os {

namespace {

// Fills `buffer` from the kernel's cryptographic source; answers 0 or the errno value.
int FillRandom(uint8_t* buffer, size_t length) noexcept {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

Guid MakeVersion4(const uint8_t (&random)[Guid::kByteSize]) noexcept {
    Guid guid = Guid::FromBytes(random);
    guid.D3 = static_cast<uint16_t>((guid.D3 & 0x0FFF) | 0x4000);   // version 4: random
    guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return guid;
}

// Writes the text form into `out` (38 units of any character type).
template <class Char>
void FormatGuid(const Guid& guid, Char* out) noexcept {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto put_hex = [&out](uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
    };
    *out++ = '{';
    put_hex(guid.D1, 8);
    *out++ = '-';
    put_hex(guid.D2, 4);
    *out++ = '-';
    put_hex(guid.D3, 4);
    *out++ = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *out++ = '-';
        put_hex(guid.D4[i], 2);
    }
    *out = '}';
}

}  // namespace

Guid Guid::Create() {
    uint8_t random[kByteSize];
    if (const int error = FillRandom(random, sizeof random); error != 0) {
        RaiseOSError(error, u"Cannot create a GUID");
    }
    return MakeVersion4(random);
}

bool Guid::TryCreate(Guid& out) noexcept {
    uint8_t random[kByteSize];
    if (FillRandom(random, sizeof random) != 0) return false;
    out = MakeVersion4(random);
    return true;
}

Guid Guid::Parse(std::u16string_view text) {
    Guid guid;
    if (!detail::ParseGuid(text, guid)) {
        std::u16string message;
        message.reserve(text.size() + 32);
        message.append(u"'").append(text).append(u"' is not a valid GUID value");
        throw EConvertError(std::move(message));
    }
    return guid;
}

bool Guid::TryParse(std::u16string_view text, Guid& out) noexcept { return detail::ParseGuid(text, out); }

void Guid::ToBytes(uint8_t* bytes) const noexcept {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(D1 >> (8 * i));
    bytes[4] = static_cast<uint8_t>(D2);
    bytes[5] = static_cast<uint8_t>(D2 >> 8);
    bytes[6] = static_cast<uint8_t>(D3);
    bytes[7] = static_cast<uint8_t>(D3 >> 8);
    std::memcpy(bytes + 8, D4, sizeof D4);
}

Guid Guid::FromBytes(const uint8_t* bytes) noexcept {
    Guid guid;
    guid.D1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    guid.D2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    guid.D3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    std::memcpy(guid.D4, bytes + 8, sizeof guid.D4);
    return guid;
}

std::u16string Guid::ToString() const {
    std::u16string text(kTextLength, u'\0');
    FormatGuid(*this, text.data());
    return text;
}

std::string Guid::ToAsciiString() const {
    std::string text(kTextLength, '\0');
    FormatGuid(*this, text.data());
    return text;
}

size_t GuidHash::operator()(const Guid& guid) const noexcept {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, &guid, 8);
    std::memcpy(&high, reinterpret_cast<const uint8_t*>(&guid) + 8, 8);
    // Random identifiers are already well mixed; one multiply spreads the structured ones too.
    uint64_t hash = (low ^ (high * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(hash ^ (hash >> 29));
}

}  // namespace kr::os
