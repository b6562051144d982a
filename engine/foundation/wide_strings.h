#pragma once
// Conversions between the engine's text forms: UTF-16 strings (std::u16string, which also serves as the
// engine wide string TkrWideString and as the COM wide string of interop) and 8-bit text in a code page
// (8-bit strings and byte arrays). Also a quoting routine and the locale mapping that the locale
// transformer of the wide string lists uses.
//
// Code-page arguments: 0 means krDefaultUserCodePage (the thread's ANSI code page). Empty input gives
// empty output. Characters a code page cannot hold become its default character; bytes that are not
// valid in it become U+FFFD; neither is an error. An unsupported code page raises EkrBaseException 11047
// (operating-system error) with the routine's context text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale_id.h"

namespace kr {

// A growable array of UTF-16 units without terminator; the empty array is the empty text.
using TkrWideString = std::u16string;

TkrWideString krStringToWideString(std::string_view aText, uint16_t aCodePage = 0);
std::u16string krStringToBstr(std::string_view aText, uint16_t aCodePage = 0);
TkrWideString krBytesToWideString(const void* aBytes, int32_t aCount, uint16_t aCodePage = 0);
std::string krWideStringToString(std::u16string_view aText, uint16_t aCodePage = 0);
std::string krBstrToString(std::u16string_view aText, uint16_t aCodePage = 0);
std::vector<uint8_t> krBstrToBytes(std::u16string_view aText, uint16_t aCodePage = 0);
std::vector<uint8_t> krWideToCodePageBytes(std::u16string_view aText, uint16_t aCodePage = 0);
std::vector<uint8_t> krWideStringBufferToBytes(const char16_t* aBuffer, int32_t aCount,
                                               uint16_t aCodePage = 0);
std::string krWideStringBufferToString(const char16_t* aBuffer, int32_t aCount, uint16_t aCodePage = 0);

// Unit-for-unit copies between the UTF-16 forms.
inline TkrWideString krUnicodeStringToWideString(std::u16string_view aText) { return TkrWideString(aText); }
inline TkrWideString krWideFromUnicodeString(std::u16string_view aText) { return TkrWideString(aText); }
inline std::u16string krWideToUnicodeString(std::u16string_view aText) { return std::u16string(aText); }
inline TkrWideString krBstrToWide(std::u16string_view aText) { return TkrWideString(aText); }
inline std::u16string krWideToBstr(std::u16string_view aText) { return std::u16string(aText); }

TkrWideString krWideConcat(std::u16string_view a, std::u16string_view b);
TkrWideString krWideConcat(std::u16string_view a, char16_t aUnit);

// The locale's default ANSI code page, or krDefaultUserCodePage when the locale is unknown.
uint32_t krCodePageFromLocale(os::LCID aLCID);

// Address of the first occurrence of the unit in a 0-terminated text (scanning for 0 finds the
// terminator), or nullptr. krWideStrEnd: the address of the terminator.
const char16_t* krWideStrScan(const char16_t* aText, char16_t aUnit);
const char16_t* krWideStrEnd(const char16_t* aText);

// The text in the quote unit, each quote unit inside doubled: 'O''Neil'.
std::u16string krQuoteWide(std::u16string_view aText, char16_t aQuote);

// The locale mapping of a text under the flags (case, kana, width; sort keys are not a text mapping and
// raise). Failures raise EkrBaseException 11047 with the context "krBstrLCMapStringW".
std::u16string krBstrLCMapStringW(std::u16string_view aText, os::LCID aLCID, uint32_t aFlags);
// The same through the locale's ANSI code page (context "krBstrLCMapStringA").
std::u16string krBstrLCMapStringA(std::u16string_view aText, os::LCID aLCID, uint32_t aFlags);
// The mapping routine of this platform (the UTF-16 one).
inline std::u16string krBstrLCMapString(std::u16string_view aText, os::LCID aLCID, uint32_t aFlags) {
    return krBstrLCMapStringW(aText, aLCID, aFlags);
}

}  // namespace kr
