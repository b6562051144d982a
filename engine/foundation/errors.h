#pragma once
// The engine's error codes. Every engine operation reports failure as one code of this table; 0 means
// success. A code holds its category in bits 8 to 15 and its number within the category in bits 0 to 7.
#include <cstdint>
#include <string_view>

namespace kr {

constexpr uint8_t ERRCAT_NONE = 0x00;
constexpr uint8_t ERRCAT_SYSTEM = 0x21;
constexpr uint8_t ERRCAT_NOTFOUND = 0x22;
constexpr uint8_t ERRCAT_DATACORRUPT = 0x23;
constexpr uint8_t ERRCAT_IO = 0x24;
constexpr uint8_t ERRCAT_LIMIT = 0x25;
constexpr uint8_t ERRCAT_INTEGRITY = 0x26;
constexpr uint8_t ERRCAT_INVALIDREQ = 0x27;
constexpr uint8_t ERRCAT_LOCKCONFLICT = 0x28;
constexpr uint8_t ERRCAT_SECURITY = 0x29;
constexpr uint8_t ERRCAT_INVALIDCONTEXT = 0x2A;
constexpr uint8_t ERRCAT_OS = 0x2B;
constexpr uint8_t ERRCAT_NETWORK = 0x2C;
constexpr uint8_t ERRCAT_OPTPARAM = 0x2D;
constexpr uint8_t ERRCAT_QUERY = 0x2E;
constexpr uint8_t ERRCAT_VERSION = 0x2F;
constexpr uint8_t ERRCAT_CAPABILITY = 0x30;
constexpr uint8_t ERRCAT_CONFIG = 0x31;
constexpr uint8_t ERRCAT_WARNING = 0x32;
constexpr uint8_t ERRCAT_OTHER = 0x33;
constexpr uint8_t ERRCAT_COMPATIBILITY = 0x34;
constexpr uint8_t ERRCAT_REPOSITORY = 0x35;
constexpr uint8_t ERRCAT_KORVID = 0x3C;
constexpr uint8_t ERRCAT_DRIVER = 0x3E;
constexpr uint8_t ERRCAT_RC = 0x3F;

constexpr uint32_t ERRBASE_NONE = ERRCAT_NONE << 8;
constexpr uint32_t ERRBASE_SYSTEM = ERRCAT_SYSTEM << 8;
constexpr uint32_t ERRBASE_NOTFOUND = ERRCAT_NOTFOUND << 8;
constexpr uint32_t ERRBASE_DATACORRUPT = ERRCAT_DATACORRUPT << 8;
constexpr uint32_t ERRBASE_IO = ERRCAT_IO << 8;
constexpr uint32_t ERRBASE_LIMIT = ERRCAT_LIMIT << 8;
constexpr uint32_t ERRBASE_INTEGRITY = ERRCAT_INTEGRITY << 8;
constexpr uint32_t ERRBASE_INVALIDREQ = ERRCAT_INVALIDREQ << 8;
constexpr uint32_t ERRBASE_LOCKCONFLICT = ERRCAT_LOCKCONFLICT << 8;
constexpr uint32_t ERRBASE_SEC = ERRCAT_SECURITY << 8;
constexpr uint32_t ERRBASE_IC = ERRCAT_INVALIDCONTEXT << 8;
constexpr uint32_t ERRBASE_OS = ERRCAT_OS << 8;
constexpr uint32_t ERRBASE_NETWORK = ERRCAT_NETWORK << 8;
constexpr uint32_t ERRBASE_OPTPARAM = ERRCAT_OPTPARAM << 8;
constexpr uint32_t ERRBASE_QUERY = ERRCAT_QUERY << 8;
constexpr uint32_t ERRBASE_VERSION = ERRCAT_VERSION << 8;
constexpr uint32_t ERRBASE_CAPABILITY = ERRCAT_CAPABILITY << 8;
constexpr uint32_t ERRBASE_CONFIG = ERRCAT_CONFIG << 8;
constexpr uint32_t ERRBASE_WARNING = ERRCAT_WARNING << 8;
constexpr uint32_t ERRBASE_OTHER = ERRCAT_OTHER << 8;
constexpr uint32_t ERRBASE_COMPATIBILITY = ERRCAT_COMPATIBILITY << 8;
constexpr uint32_t ERRBASE_REPOSITORY = ERRCAT_REPOSITORY << 8;
constexpr uint32_t ERRBASE_KORVID = ERRCAT_KORVID << 8;
constexpr uint32_t ERRBASE_DRIVER = ERRCAT_DRIVER << 8;
constexpr uint32_t ERRBASE_RC = ERRCAT_RC << 8;

// ERRCODE_<name> (number within the category) and DBIERR_<name> (the code) for every row of the table.
// Names are only ever pasted (never expanded), so a name such as EOF is safe from macros of that name.
#define KR_ERROR(name, category, number, text)  \
    constexpr uint32_t ERRCODE_##name = number; \
    constexpr uint32_t DBIERR_##name = ERRBASE_##category + number;
#include "engine/foundation/error_codes.inc"
#undef KR_ERROR

// Codes without a message of their own (the lookup gives them the unknown-code text), and aliases.
constexpr uint32_t DBIERR_NONE = 0;
constexpr uint32_t DBIERR_KR_KEYFILTERED = 1;
constexpr uint32_t ERRCODE_KR_UNKNOWN = 0xA0;
constexpr uint32_t DBIERR_KR_UNKNOWN = ERRBASE_KORVID + ERRCODE_KR_UNKNOWN;
constexpr uint32_t ERRCODE_KEYORRECDELETED = ERRCODE_RECDELETED;
constexpr uint32_t DBIERR_KEYORRECDELETED = DBIERR_RECDELETED;
constexpr uint32_t ERRCODE_GROUPLOCKCONFLICT = ERRCODE_RECGROUPCONFLICT;
constexpr uint32_t DBIERR_GROUPLOCKCONFLICT = DBIERR_RECGROUPCONFLICT;

// The category of a code: bits 8 to 15.
constexpr uint8_t ErrCat(uint16_t aCode) { return static_cast<uint8_t>((aCode >> 8) & 0xFF); }

// The text given to every value that has no entry in the table (0 included).
inline constexpr std::u16string_view krUnknownErrorText =
    u"Unknown (server exception object has unknown error code)";

// The message of exactly that code (the whole 32-bit value is compared), or krUnknownErrorText.
// Answers static text; may be called from any thread.
std::u16string_view krGetErrorString(uint32_t aErrorCode) noexcept;

}  // namespace kr
