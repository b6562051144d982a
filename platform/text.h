#pragma once
// UTF-8 / UTF-16 conversions used everywhere in the engine. Code-page conversions live in codepage.h.
#include <string>
#include <string_view>

namespace kr::os {

// Ill-formed input (lone surrogates, bad UTF-8 sequences) is replaced by U+FFFD. Text beyond 2^31 units
// raises EConvertError.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// The same into aOut, which holds at least 3 bytes a unit of utf16 (the most a unit takes): the number of
// bytes written.
size_t Utf16ToUtf8Into(std::u16string_view utf16, char* aOut);

// Widens 7-bit text (literals, numbers); bytes above 0x7F are taken as Latin-1.
std::u16string AsciiToUtf16(std::string_view ascii);
// Narrows text known to be ASCII; characters above 0x7F become '?'.
std::string Utf16ToAscii(std::u16string_view utf16);
// Equal when only the case of ASCII letters differs (names of servers and hosts).
bool SameTextIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace kr::os
