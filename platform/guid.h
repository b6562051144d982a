#pragma once
// Globally unique identifiers (class ids, interface ids, server and user ids). The in-memory layout is
// the one every peer of this system uses: a 32-bit, two 16-bit numbers and eight bytes, 16 bytes in all.
// Serialised, the three numbers are little-endian and the eight bytes follow in order.
//
// Text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, upper-case hexadecimal digits; D1,
// D2 and D3 are written as numbers, D4 as its eight bytes in order.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kr::os {

struct Guid {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};

    static constexpr size_t kTextLength = 38;
    static constexpr size_t kByteSize = 16;

    // A new random identifier (version 4, RFC 4122 variant) from the kernel's cryptographic source.
    // Raises EOSError when the kernel refuses.
    static Guid Create();
    // The same without raising: false (and `out` unchanged) when no random bytes could be had.
    static bool TryCreate(Guid& out) noexcept;

    // Parses the text form; the hexadecimal digits may be in either case. Raises EConvertError
    // "'<text>' is not a valid GUID value" for anything else.
    static Guid Parse(std::u16string_view text);
    static bool TryParse(std::u16string_view text, Guid& out) noexcept;

    // The 16 bytes in serialised order (numbers little-endian); `bytes` holds kByteSize bytes.
    void ToBytes(uint8_t* bytes) const noexcept;
    static Guid FromBytes(const uint8_t* bytes) noexcept;

    std::u16string ToString() const;
    std::string ToAsciiString() const;

    constexpr bool IsNull() const noexcept { return *this == Guid{}; }

    // Identifiers order as their text forms do: by D1, D2, D3, then the bytes of D4.
    friend constexpr bool operator==(const Guid&, const Guid&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Guid&, const Guid&) noexcept = default;
};

static_assert(sizeof(Guid) == 16, "Guid must keep its 16-byte layout");
static_assert(offsetof(Guid, D2) == 4 && offsetof(Guid, D3) == 6 && offsetof(Guid, D4) == 8);

namespace detail {

constexpr int HexDigitValue(char32_t c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return -1;
}

// Reads `digits` hexadecimal digits at `text[pos]` into `value`; false on a non-digit.
template <class Char>
constexpr bool ReadHex(std::basic_string_view<Char> text, size_t pos, size_t digits,
                       uint32_t& value) noexcept {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = HexDigitValue(static_cast<char32_t>(text[pos + i]));
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

// The one parser of the text form, for UTF-16 text at run time and for literals at compile time.
template <class Char>
constexpr bool ParseGuid(std::basic_string_view<Char> text, Guid& out) noexcept {
    if (text.size() != Guid::kTextLength || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-') {
        return false;
    }
    Guid result;
    uint32_t value = 0;
    if (!ReadHex(text, 1, 8, value)) return false;
    result.D1 = value;
    if (!ReadHex(text, 10, 4, value)) return false;
    result.D2 = static_cast<uint16_t>(value);
    if (!ReadHex(text, 15, 4, value)) return false;
    result.D3 = static_cast<uint16_t>(value);
    // D4: two bytes before the last hyphen, six after it.
    constexpr size_t kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePositions[i], 2, value)) return false;
        result.D4[i] = static_cast<uint8_t>(value);
    }
    out = result;
    return true;
}

}  // namespace detail

// A GUID written in the source as its text form, checked when compiling:
//   constexpr Guid kSomeInterface = GuidLiteral("{46D1D328-F233-4A87-A3E1-A174196EB260}");
consteval Guid GuidLiteral(std::string_view text) {
    Guid result;
    if (!detail::ParseGuid(text, result)) throw "not a valid GUID literal";
    return result;
}

// The platform's classic free-function spellings.
inline std::u16string GUIDToString(const Guid& guid) { return guid.ToString(); }
inline Guid StringToGUID(std::u16string_view text) { return Guid::Parse(text); }
constexpr bool IsEqualGUID(const Guid& a, const Guid& b) noexcept { return a == b; }

// The all-zero identifier.
inline constexpr Guid GUID_NULL{};

struct GuidHash {
    size_t operator()(const Guid& guid) const noexcept;
};

}  // namespace kr::os

template <>
struct std::hash<kr::os::Guid> : kr::os::GuidHash {};
