/*
 * Converts text between UTF-16 and 8-bit code pages, with small helpers for joining, scanning,
 * quoting and locale mapping. The conversion routines are thin: each picks a context text and
 * hands its input to ToWide, ToBytes or ToByteArray, which return early on empty input and
 * otherwise call the platform through Converting. Converting turns a platform EConvertError into
 * the engine's operating-system error with that context text. The code keeps no state of its own
 * between calls, though a refused conversion leaves errno set.
 */
#include "engine/foundation/wide_strings.h"

#include <cerrno>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/locales.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// The context texts are visible to callers: the tests read two of them back as the "Action" value
// of the raised error. Changing the spelling changes behaviour.
constexpr std::u16string_view kToWide = u"krStringToWideString/MultiByteToWideChar/1";
constexpr std::u16string_view kBytesToWide = u"krBytesToWideString/MultiByteToWideChar/1";
constexpr std::u16string_view kToString = u"krWideStringToString/WideCharToMultiByte/1";
constexpr std::u16string_view kBufferToBytes = u"krWideStringBufferToBytes/WideCharToMultiByte/1";
constexpr std::u16string_view kBufferToString = u"krWideStringBufferToString/WideCharToMultiByte/1";

uint32_t Resolve(uint32_t aCodePage) { return aCodePage == 0 ? krDefaultUserCodePage : aCodePage; }

// Runs a conversion; a refusal of the platform becomes the engine's operating-system error.
template <typename F>
auto Converting(std::u16string_view aContext, F&& aConvert) {
    try {
        return aConvert();
    } catch (const os::EConvertError&) {
        // Set before the error is built, since the code handed to krCreateOSError is 0 rather than
        // a specific number.
        errno = EINVAL;
        throw krCreateOSError(0, aContext);
    }
}

std::u16string ToWide(std::string_view aBytes, uint32_t aCodePage, std::u16string_view aContext) {
    // Returning before the code page is looked at means that an empty text with an unsupported
    // page, such as 4242, gives an empty result and no error.
    if (aBytes.empty()) return {};
    return Converting(aContext, [&] { return os::CodePageToUtf16(aBytes, Resolve(aCodePage)); });
}

std::string ToBytes(std::u16string_view aText, uint32_t aCodePage, std::u16string_view aContext) {
    if (aText.empty()) return {};
    return Converting(aContext, [&] { return os::Utf16ToCodePage(aText, Resolve(aCodePage)); });
}

std::vector<uint8_t> ToByteArray(std::u16string_view aText, uint32_t aCodePage,
                                 std::u16string_view aContext) {
    if (aText.empty()) return {};
    return Converting(aContext, [&] {
        uint32_t codePage = Resolve(aCodePage);
        // Two passes: with a null buffer the call returns the number of bytes needed, and the
        // second call fills a vector of that size. Both must use the same text and code page, or
        // the size would not fit. For a, U+00E9 in page 65001 the count is 3.
        std::vector<uint8_t> bytes(os::Utf16ToCodePage(aText, codePage, nullptr, 0));
        os::Utf16ToCodePage(aText, codePage, reinterpret_cast<char*>(bytes.data()), bytes.size());
        return bytes;
    });
}

std::u16string_view BufferView(const char16_t* aBuffer, int32_t aCount) {
    // A count of zero or less gives an empty view, so a negative count is never turned into a huge
    // size.
    return aBuffer == nullptr || aCount <= 0 ? std::u16string_view() : std::u16string_view(aBuffer, aCount);
}

}  // namespace

TkrWideString krStringToWideString(std::string_view aText, uint16_t aCodePage) {
    return ToWide(aText, aCodePage, kToWide);
}

std::u16string krStringToBstr(std::string_view aText, uint16_t aCodePage) {
    return ToWide(aText, aCodePage, kToWide);
}

TkrWideString krBytesToWideString(const void* aBytes, int32_t aCount, uint16_t aCodePage) {
    // Tested before the cast below, where a count of -1 would become the largest size_t.
    if (aBytes == nullptr || aCount <= 0) return {};
    return ToWide(std::string_view(static_cast<const char*>(aBytes), static_cast<size_t>(aCount)), aCodePage,
                  kBytesToWide);
}

std::string krWideStringToString(std::u16string_view aText, uint16_t aCodePage) {
    return ToBytes(aText, aCodePage, kToString);
}

std::string krBstrToString(std::u16string_view aText, uint16_t aCodePage) {
    return ToBytes(aText, aCodePage, kToString);
}

std::vector<uint8_t> krBstrToBytes(std::u16string_view aText, uint16_t aCodePage) {
    return ToByteArray(aText, aCodePage, kToString);
}

std::vector<uint8_t> krWideToCodePageBytes(std::u16string_view aText, uint16_t aCodePage) {
    return ToByteArray(aText, aCodePage, kToString);
}

std::vector<uint8_t> krWideStringBufferToBytes(const char16_t* aBuffer, int32_t aCount, uint16_t aCodePage) {
    return ToByteArray(BufferView(aBuffer, aCount), aCodePage, kBufferToBytes);
}

std::string krWideStringBufferToString(const char16_t* aBuffer, int32_t aCount, uint16_t aCodePage) {
    return ToBytes(BufferView(aBuffer, aCount), aCodePage, kBufferToString);
}

TkrWideString krWideConcat(std::u16string_view a, std::u16string_view b) {
    TkrWideString result;
    result.reserve(a.size() + b.size());
    result.append(a).append(b);
    return result;
}

TkrWideString krWideConcat(std::u16string_view a, char16_t aUnit) {
    // The view points at the parameter itself, which outlives the inner call, and that call copies
    // the unit into its result.
    return krWideConcat(a, std::u16string_view(&aUnit, 1));
}

uint32_t krCodePageFromLocale(os::LCID aLCID) {
    try {
        // A refusal is answered with the default page instead of an exception. krBstrLCMapStringA
        // relies on this, as it calls here outside Converting.
        return os::LocaleAnsiCodePage(aLCID);
    } catch (const os::EConvertError&) {
        return krDefaultUserCodePage;
    }
}

const char16_t* krWideStrScan(const char16_t* aText, char16_t aUnit) {
    if (aText == nullptr) return nullptr;
    for (;; ++aText) {
        // The match is tested before the terminator, so that a scan for 0 returns the terminator
        // and not nullptr. krWideStrEnd depends on this order.
        if (*aText == aUnit) return aText;
        if (*aText == 0) return nullptr;
    }
}

const char16_t* krWideStrEnd(const char16_t* aText) { return krWideStrScan(aText, 0); }

std::u16string krQuoteWide(std::u16string_view aText, char16_t aQuote) {
    std::u16string result;
    // Enough for a text without inner quote units; each doubled one can make the string grow
    // further.
    result.reserve(aText.size() + 2);
    result.push_back(aQuote);
    for (char16_t c : aText) {
        result.push_back(c);
        if (c == aQuote) result.push_back(aQuote);
    }
    result.push_back(aQuote);
    return result;
}

std::u16string krBstrLCMapStringW(std::u16string_view aText, os::LCID aLCID, uint32_t aFlags) {
    if (aText.empty()) return {};
    return Converting(u"krBstrLCMapStringW", [&] { return os::MapString(aLCID, aFlags, aText); });
}

std::u16string krBstrLCMapStringA(std::u16string_view aText, os::LCID aLCID, uint32_t aFlags) {
    if (aText.empty()) return {};
    uint32_t codePage = krCodePageFromLocale(aLCID);
    // Narrowing, widening and mapping run in one Converting call, so a refusal in whichever step
    // carries the same context.
    return Converting(u"krBstrLCMapStringA", [&] {
        // The text goes through the locale's 8-bit code page on its way, as the 8-bit routine sees it.
        std::u16string narrowed =
            os::CodePageToUtf16(os::Utf16ToCodePage(aText, Resolve(codePage)), Resolve(codePage));
        return os::MapString(aLCID, aFlags, narrowed);
    });
}

}  // namespace kr
