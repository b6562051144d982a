#pragma once
// Base64 over 8-bit strings (standard alphabet, "=" padding), as exception data and settings carry it.
#include <string>
#include <string_view>

namespace kr {

// Standard encoding, except that an empty input is padded to three zero bytes and gives "A===".
std::string StrTobase64(std::string_view aText);

// Decodes groups of four characters into three bytes and drops one byte for each trailing "=" (at most
// three, so "A===" gives the empty string back). A length that is not a positive multiple of 4 raises
// kr::os::Exception "Base64ToStr: illegal input length!"; a character outside the alphabet, or a "="
// that is not part of the trailing padding, raises "Base64ToStr: illegal input character!".
std::string Base64ToStr(std::string_view aText);

}  // namespace kr
