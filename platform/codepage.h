#pragma once
// 8-bit text in Windows code pages, addressed by code-page number, and the process's "ANSI" and OEM code
// pages. Conversions follow the platform's multi-byte rules: bytes that are not valid in the code page
// become U+FFFD; characters the code page cannot hold become its default character '?' (no best-fit
// guesses), and the caller may ask whether that happened. UTF-8 (65001) and UTF-7 (65000) are code pages
// like the others.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::os {

// Designators that stand for another code page (see ResolveCodePage).
inline constexpr uint32_t CP_ACP = 0;         // the process's ANSI code page
inline constexpr uint32_t CP_OEMCP = 1;       // the process's OEM code page
inline constexpr uint32_t CP_MACCP = 2;       // Macintosh Roman, 10000
inline constexpr uint32_t CP_THREAD_ACP = 3;  // the calling thread's ANSI code page: the process's one here
inline constexpr uint32_t CP_UTF7 = 65000;
inline constexpr uint32_t CP_UTF8 = 65001;

// The process's ANSI code page (default 1252) and OEM code page (default 437). Setting a code page that
// is not supported, or a designator, raises EConvertError and keeps the old value.
uint32_t AnsiCodePage() noexcept;
void SetAnsiCodePage(uint32_t code_page);
uint32_t OemCodePage() noexcept;
void SetOemCodePage(uint32_t code_page);

// The code page a designator (0 to 3) stands for; any other number is returned unchanged.
uint32_t ResolveCodePage(uint32_t code_page) noexcept;

// True when conversions to and from `code_page` are available. Designators are not code pages of their
// own and answer false; resolve them first where they are meant.
bool IsValidCodePage(uint32_t code_page) noexcept;

struct CodePageInfo {
    uint32_t code_page = 0;
    uint32_t max_char_size = 0;      // the most bytes one character takes (1: a single-byte code page)
    char default_char = '?';         // written for characters the code page cannot represent
    const char* icu_name = nullptr;  // the converter that implements it
    std::u16string_view name;        // short description, e.g. u"ANSI - Western European"
};

// Facts about a supported code page (a designator is resolved first); false when it is not supported.
bool GetCodePageInfo(uint32_t code_page, CodePageInfo& info);
// Every supported code page, in ascending order of number.
std::vector<CodePageInfo> SupportedCodePages();

// 8-bit text to UTF-16. A designator is resolved first; an unsupported code page raises EConvertError.
std::u16string CodePageToUtf16(std::string_view bytes, uint32_t code_page);
// The same into `out`, reusing its storage.
void CodePageToUtf16(std::string_view bytes, uint32_t code_page, std::u16string& out);
// The same into a caller's buffer: answers the number of UTF-16 units the whole text needs. When that is
// more than `capacity`, the buffer holds an incomplete conversion.
size_t CodePageToUtf16(std::string_view bytes, uint32_t code_page, char16_t* out, size_t capacity);

// The decoding table of a single-byte code page, for a caller that decodes many texts of one code page
// (a column's text, row after row) and looks the code page up once. A decoder lives as long as the
// process.
struct SingleByteTables;
// The decoder of `code_page` (a designator is resolved at this call, so a later SetAnsiCodePage does not
// reach it), or nullptr when the code page is not a supported single-byte one.
const SingleByteTables* FindSingleByteDecoder(uint32_t code_page) noexcept;
// Decodes `bytes` into bytes.size() units at `out`: the units CodePageToUtf16 gives for that code page.
void DecodeSingleByte(const SingleByteTables& decoder, std::string_view bytes, char16_t* out) noexcept;

// UTF-16 to 8-bit text. `used_default_char`, when given, is set to whether any character had to be
// replaced by the default character (or, for UTF-8 and UTF-7, a lone surrogate by U+FFFD).
std::string Utf16ToCodePage(std::u16string_view text, uint32_t code_page, bool* used_default_char = nullptr);
void Utf16ToCodePage(std::u16string_view text, uint32_t code_page, std::string& out,
                     bool* used_default_char = nullptr);
// Into a caller's buffer: answers the number of bytes the whole text needs (see CodePageToUtf16).
size_t Utf16ToCodePage(std::u16string_view text, uint32_t code_page, char* out, size_t capacity,
                       bool* used_default_char = nullptr);

}  // namespace kr::os
