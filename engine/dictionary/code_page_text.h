#pragma once
// Conversions of 8-bit text in a code page to and from UTF-16 for the engines of this folder, with the
// failures the engine reports: a code page that cannot be used raises the engine's operating-system
// error (11047) carrying a context text that names the routine and the conversion step, for example
// "NullStringToBuffer/WideCharToMultiByte". Want of room is never an error here: the Into forms answer
// the size the whole conversion needs, so the caller decides what a text that does not fit means.
// Code page 0 is the process's ANSI code page; invalid bytes and characters that the code page lacks
// are replaced, never reported.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// Raises 11047 with aContext (the OS error EINVAL) unless aCodePage (0 and the other designators
// resolved) can be converted.
void krCheckCodePage(uint32_t aCodePage, std::u16string_view aContext);

// The most bytes one character takes in the code page (1 for single-byte code pages); 11047 with
// aContext for a code page that cannot be used.
uint32_t krCodePageMaxCharSize(uint32_t aCodePage, std::u16string_view aContext);

std::u16string krCodePageToWide(std::string_view aBytes, uint32_t aCodePage, std::u16string_view aContext);
std::string krWideToCodePage(std::u16string_view aText, uint32_t aCodePage, std::u16string_view aContext);

// Into a caller's buffer of aCapacity units / bytes: answers the size the whole text needs; when that is
// more than aCapacity the buffer holds an incomplete conversion.
size_t krCodePageToWideInto(std::string_view aBytes, uint32_t aCodePage, char16_t* aOut, size_t aCapacity,
                            std::u16string_view aContext);
size_t krWideToCodePageInto(std::u16string_view aText, uint32_t aCodePage, char* aOut, size_t aCapacity,
                            std::u16string_view aContext);

}  // namespace kr
