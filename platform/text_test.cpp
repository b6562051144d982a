/*
 * Pins down the text conversions by their results: UTF-8 and UTF-16 must turn into each other
 * exactly, ill-formed input must yield U+FFFD instead of an exception, and ASCII narrowing must
 * mark what it loses. The last test checks the exception types that platform code raises,
 * including the UTF-8 text given by what().
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/exceptions.h"

namespace kr::os {

TEST(TextTest, Utf8RoundTripsIncludingSurrogatePairs) {
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
    const std::u16string utf16 = Utf8ToUtf16(utf8);
    EXPECT_EQ(utf16, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
}

TEST(TextTest, IllFormedInputIsReplacedNotThrown) {
    // The literal is in two pieces because a hex escape takes in every hex digit after it: written
    // together, the b would join the FF.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              (std::u16string{u'a', 0xFFFD, u'b'}));
    // A high surrogate at the end has no partner; EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD800}), "x\xEF\xBF\xBD");
}

TEST(TextTest, AsciiAndMixedTextConvertAlike) {
    // ASCII up to the last unit, a non-ASCII one first or last, and a control character.
    const std::pair<std::string, std::u16string> cases[] = {
        {"DICT", u"DICT"},         {std::string("a\0b\x7F", 4), std::u16string(u"a\0b\x7F", 4)},
        {"\xC3\xA9x", u"\u00e9x"}, {"x\xC3\xA9", u"x\u00e9"},
        {"\xC2\x80", u"\u0080"},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
        EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
    }
}

TEST(TextTest, AsciiWidenAndNarrow) {
    EXPECT_EQ(AsciiToUtf16("Ab1"), u"Ab1");
    EXPECT_EQ(Utf16ToAscii(u"A\u00e9"), "A?");
}

TEST(ExceptionsTest, OsErrorCarriesCodeContextAndClassName) {
    try {
        // Code 2 is ENOENT, whose system text follows the context after a colon.
        RaiseOSError(2, u"open x");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "EOSError");
        EXPECT_EQ(dynamic_cast<const EOSError&>(e).ErrorCode(), 2);
        EXPECT_EQ(e.Message(), u"open x: No such file or directory");
        EXPECT_STREQ(e.what(), "open x: No such file or directory");
    }
    EConvertError convert(u"bad");
    EXPECT_STREQ(convert.ClassName(), "EConvertError");
}

}  // namespace kr::os
