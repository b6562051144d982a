#pragma once
// Validation and repair of identifiers (table, field, index and object names).
//
// The identifier character set is exactly: space, ! # $ % & ( ) + - . [ ] ^ _ { } ~ @, the digits and
// the ASCII letters (81 characters, none above 126). Identifiers are at most 128 characters long.
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// A set of 8-bit characters; UTF-16 characters above 255 are never in it.
using TkrCharSet = std::bitset<256>;

inline constexpr size_t krMaxIdentLength = 128;

const TkrCharSet& krIdentCharSet();

// 0 when the identifier is valid, else aErrorCode with the reason stored for the next exception of that
// code on this thread (krSetMessage with the original-message marker and the reason). Checks in order:
// empty (" Empty string is not allowed." unless aEmptyAllowed, in which case the empty identifier is
// valid), a space first or last (" Leading/trailing spaces are not allowed."), more than 128 characters
// (" Maximum length of 128 characters has been exceeded."), a character outside the set
// (" \"<c>\" is not a valid character."), a first "$" unless aReservedAllowed
// (" Reserved Identifier not allowed."). Never raises.
uint32_t krCheckValidIdent(std::u16string_view aIdent, uint32_t aErrorCode, bool aEmptyAllowed,
                           bool aReservedAllowed);

// Cuts the text to 128 characters and turns each leading space, each character outside the set and each
// trailing space into "_": "  a*b " gives "__a_b_".
std::u16string krSanitizeIdentifier(std::u16string_view aIdent);
std::u16string krSanitizeIdentifier(std::u16string_view aIdent, const TkrCharSet& aAllowedSet);

}  // namespace kr
