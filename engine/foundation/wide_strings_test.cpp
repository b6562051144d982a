/*
 * Checks the wide string routines through their public functions: conversions in several code
 * pages, empty and null input, the error raised for an unsupported page, and the joining,
 * scanning, quoting and locale helpers. The tests share no state and can run in any order. Those
 * that pass no code page expect the thread's ANSI code page to be 1252.
 */
#include "engine/foundation/wide_strings.h"

#include <gtest/gtest.h>

#include "engine/foundation/exceptions.h"
#include "platform/unicode.h"

namespace kr {
namespace {

TEST(WideStrings, CodePageConversions) {
    EXPECT_EQ(krStringToWideString("\xE9"), u"\u00E9");  // code page 0: the ANSI code page (1252)
    EXPECT_EQ(krStringToWideString("\xE9", 1251), u"\u0439");
    // The byte 0x80 maps to a unit far from its own value, so copying bytes straight to units
    // would fail here.
    EXPECT_EQ(krStringToBstr("\x80", 1252), u"\u20AC");
    EXPECT_EQ(krBytesToWideString("\xC3\xA9", 2, 65001), u"\u00E9");
    EXPECT_EQ(krWideStringToString(u"\u00E9\u20AC"), "\xE9\x80");
    EXPECT_EQ(krBstrToString(u"\u4E2D", 1252), "?");  // not representable: the default character
    // Two units become three bytes, so the array must be sized from the converted length and not
    // from the text.
    EXPECT_EQ(krBstrToBytes(u"a\u00E9", 65001), (std::vector<uint8_t>{'a', 0xC3, 0xA9}));
    EXPECT_EQ(krWideToCodePageBytes(u"\u0439", 1251), (std::vector<uint8_t>{0xE9}));
    const char16_t buffer[] = u"xyz";
    // The count ends the text, not the terminator: the third unit is left out.
    EXPECT_EQ(krWideStringBufferToString(buffer, 2, 1252), "xy");
    EXPECT_EQ(krWideStringBufferToBytes(buffer, 3, 1252), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST(WideStrings, EmptyInputAndBadCodePages) {
    EXPECT_TRUE(krStringToWideString("", 4242).empty());  // no conversion is attempted
    EXPECT_TRUE(krWideStringToString(u"", 4242).empty());
    EXPECT_TRUE(krBytesToWideString(nullptr, 5).empty());
    EXPECT_TRUE(krWideStringBufferToBytes(nullptr, 3).empty());
    try {
        krStringToWideString("a", 4242);
        // Reached only when the call above did not throw.
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), 11047u);
        EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"krStringToWideString/MultiByteToWideChar/1");
    }
    // The buffer routine must report its own context, although it shares its conversion with
    // krBstrToBytes.
    try {
        krWideStringBufferToBytes(u"a", 1, 4242);
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"krWideStringBufferToBytes/WideCharToMultiByte/1");
    }
}

TEST(WideStrings, ConcatScanQuote) {
    EXPECT_EQ(krWideConcat(u"", u'x').size(), 1u);
    EXPECT_EQ(krWideConcat(u"ab", u"cd"), u"abcd");
    const char16_t text[] = u"hello";
    EXPECT_EQ(krWideStrScan(text, u'l'), text + 2);
    EXPECT_EQ(krWideStrScan(text, u'q'), nullptr);
    EXPECT_EQ(krWideStrScan(text, 0), text + 5);
    EXPECT_EQ(krWideStrEnd(text), text + 5);
    EXPECT_EQ(krQuoteWide(u"O'Neil", u'\''), u"'O''Neil'");
    EXPECT_EQ(krQuoteWide(u"", u'"'), u"\"\"");
    EXPECT_EQ(krQuoteWide(u"plain", u'"'), u"\"plain\"");
}

TEST(WideStrings, LocaleMapping) {
    EXPECT_EQ(krBstrLCMapStringW(u"Istanbul", 1055, os::LCMAP_UPPERCASE), u"ISTANBUL");
    EXPECT_EQ(krBstrLCMapStringW(u"i", 1055, os::LCMAP_UPPERCASE), u"\u0130");  // Turkish dotted capital I
    EXPECT_EQ(krBstrLCMapString(u"ABC", 1033, os::LCMAP_LOWERCASE), u"abc");
    // Empty text returns before the mapping, so even the flag that raises on the next line is
    // accepted.
    EXPECT_EQ(krBstrLCMapStringW(u"", 1033, os::LCMAP_SORTKEY), u"");
    EXPECT_THROW(krBstrLCMapStringW(u"a", 1033, os::LCMAP_SORTKEY), EkrBaseException);
    // Through the locale's 8-bit code page, characters it cannot hold are lost.
    EXPECT_EQ(krBstrLCMapStringA(u"abc\u4E2D", 1033, os::LCMAP_UPPERCASE), u"ABC?");
    EXPECT_EQ(krCodePageFromLocale(1049), 1251u);
    // The locale is unknown, so the 3 is krDefaultUserCodePage itself and not a page looked up for
    // a locale.
    EXPECT_EQ(krCodePageFromLocale(0x7FFF), 3u);
}

}  // namespace
}  // namespace kr
