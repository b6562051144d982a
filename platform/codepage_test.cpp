/*
 * Exercises the code-page conversions through their public functions: round trips over whole code
 * pages, known mappings, replacement of what cannot be converted, buffer limits, designators and
 * concurrent use. The ANSI and OEM settings are shared by the whole process, so the fixture puts
 * the defaults back after each test. Many checks compare one conversion path with another instead
 * of with fixed text, and the broad loops also count what they covered.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/exceptions.h"

namespace kr::os {
namespace {

// The code pages the engine, its tools and its importers name.
const uint32_t kNamedCodePages[] = {437,   720,   737,   775,   850,   852,   855,   857,     858,    860,
                                    861,   862,   863,   864,   865,   866,   869,   874,     932,    936,
                                    949,   950,   1250,  1251,  1252,  1253,  1254,  1255,    1256,   1257,
                                    1258,  10000, 20127, 20866, 21866, 28591, 28592, 28593,   28594,  28595,
                                    28596, 28597, 28598, 28599, 28603, 28605, 54936, CP_UTF7, CP_UTF8};

// Restores the process code pages a test changes.
class CodePageTest : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, so a test that stops halfway does not pass its settings
    // on. The numbers match the initial values in codepage.cpp.
    void TearDown() override {
        SetAnsiCodePage(1252);
        SetOemCodePage(437);
    }
};

// Spells bytes as integers, because a hex escape in a literal would also take in any hex digits
// that follow it.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

TEST_F(CodePageTest, EveryNamedCodePageIsSupported) {
    for (uint32_t code_page : kNamedCodePages) {
        CodePageInfo info;
        // Stops the test on failure, since the checks below would otherwise read an unfilled
        // `info`.
        ASSERT_TRUE(GetCodePageInfo(code_page, info)) << code_page;
        EXPECT_EQ(info.code_page, code_page);
        EXPECT_TRUE(IsValidCodePage(code_page)) << code_page;
        EXPECT_FALSE(info.name.empty());
        EXPECT_EQ(info.default_char, '?');
    }
    const std::vector<CodePageInfo> all = SupportedCodePages();
    // The table may hold more than the list above; 50220, for one, is supported but not listed.
    EXPECT_GE(all.size(), std::size(kNamedCodePages));
    // The strict comparison rules out duplicates as well as a wrong order.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].code_page, all[i].code_page);
}

// Every byte from 0x20 to 0xFF that a single-byte code page maps comes back as the same byte, one at a
// time and all together.
TEST_F(CodePageTest, SingleByteCodePagesRoundTripEveryMappedByte) {
    for (uint32_t code_page : kNamedCodePages) {
        CodePageInfo info;
        ASSERT_TRUE(GetCodePageInfo(code_page, info));
        // Multi-byte code pages are left to the tests further down.
        if (info.max_char_size != 1) continue;
        std::string mapped;
        for (int byte = 0x20; byte <= 0xFF; ++byte) {
            const std::string one(1, static_cast<char>(byte));
            const std::u16string text = CodePageToUtf16(one, code_page);
            ASSERT_EQ(text.size(), 1u) << code_page << " byte " << byte;
            if (text[0] == 0xFFFD) continue;
            // Starts as true, so the check below passes only if the call really clears it.
            bool used_default = true;
            EXPECT_EQ(Utf16ToCodePage(text, code_page, &used_default), one) << code_page << " byte " << byte;
            EXPECT_FALSE(used_default);
            mapped += one;
        }
        // Without a floor, a code page that mapped nothing would pass. US-ASCII has a lower one
        // because only the 96 bytes from 0x20 to 0x7F can map there.
        EXPECT_GE(mapped.size(), code_page == 20127 ? 95u : 120u) << code_page;
        // The joined text is long enough for the path that widens sixteen bytes at a time, which
        // the one-byte texts above never reach.
        EXPECT_EQ(Utf16ToCodePage(CodePageToUtf16(mapped, code_page), code_page), mapped) << code_page;
    }
}

// A text decodes as its bytes do one at a time, whatever the mix of bytes below and above 0x80 and
// wherever the first byte above falls (runs of plain bytes may take another path), also into a buffer
// shorter than the text.
TEST_F(CodePageTest, SingleByteTextsDecodeAsTheirBytesOneByOne) {
    for (uint32_t code_page : kNamedCodePages) {
        CodePageInfo info;
        ASSERT_TRUE(GetCodePageInfo(code_page, info));
        if (info.max_char_size != 1) continue;
        // The lengths lie on and around multiples of 16, the block size of the fast path, where a
        // wrong limit would show.
        for (size_t length : {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 70u}) {
            // Moves the one high byte through the text, in steps of 1 for short texts and 7 for
            // long ones. Of the lengths above 20 only 70 is a multiple of 7, so it alone also runs
            // without a high byte.
            for (size_t high = 0; high <= length; high += length > 20 ? 7 : 1) {  // high == length: none
                std::string bytes;
                // Stays within 0x21 to 0x7E and does not repeat within 70 bytes, so a unit written
                // to the wrong place is noticed.
                for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(0x21 + (i * 5) % 0x5E));
                if (high < length) bytes[high] = static_cast<char>(0xC1);
                std::u16string expected;
                // A one-byte text is shorter than a block and is decoded by the table alone, which
                // makes it a fair reference for the fast path.
                for (char byte : bytes) expected += CodePageToUtf16(std::string(1, byte), code_page);
                ASSERT_EQ(expected.size(), length);
                EXPECT_EQ(CodePageToUtf16(bytes, code_page), expected)
                    << code_page << " " << length << " " << high;
                // Holds one unit more than the capacity passed on; that last '#' must survive. For
                // length 1 the capacity is 0 and only the guard is there.
                std::vector<char16_t> shorter(length / 2 + 1, u'#');
                EXPECT_EQ(CodePageToUtf16(bytes, code_page, shorter.data(), length / 2), length);
                EXPECT_EQ(std::u16string(shorter.begin(), shorter.end() - 1), expected.substr(0, length / 2))
                    << code_page << " " << length << " " << high;
                EXPECT_EQ(shorter.back(), u'#') << "written past the capacity: " << code_page;
                // The decoder looked up once gives the same units.
                const SingleByteTables* decoder = FindSingleByteDecoder(code_page);
                ASSERT_NE(decoder, nullptr) << code_page;
                std::u16string decoded(length, u'#');
                DecodeSingleByte(*decoder, bytes, decoded.data());
                EXPECT_EQ(decoded, expected) << code_page << " " << length << " " << high;
            }
        }
    }
}

// Only single-byte code pages have a decoder; a designator answers the decoder of the code page it
// stands for at the call.
TEST_F(CodePageTest, SingleByteDecodersAreFoundForSingleByteCodePagesOnly) {
    // One UTF-8, one double-byte and one unknown number: each answers null instead of raising.
    for (uint32_t code_page : {CP_UTF8, 932u, 99999u}) EXPECT_EQ(FindSingleByteDecoder(code_page), nullptr);
    const uint32_t ansi = AnsiCodePage();
    SetAnsiCodePage(1251);
    // Comparing pointers works because a code page is loaded once and has a single set of tables.
    EXPECT_EQ(FindSingleByteDecoder(CP_ACP), FindSingleByteDecoder(1251));
    EXPECT_NE(FindSingleByteDecoder(CP_ACP), FindSingleByteDecoder(1252));
    SetAnsiCodePage(ansi);
}

// Every two-byte sequence a double-byte code page decodes to one character encodes back to bytes that
// decode to the same character (several sequences may share a character).
TEST_F(CodePageTest, DoubleByteCodePagesRoundTripEveryMappedCharacter) {
    for (uint32_t code_page : {932u, 936u, 949u, 950u}) {
        // Plain characters have to survive as single bytes before the pairs are tried.
        for (int byte = 0x20; byte < 0x7F; ++byte) {
            const std::string one(1, static_cast<char>(byte));
            EXPECT_EQ(Utf16ToCodePage(CodePageToUtf16(one, code_page), code_page), one) << code_page;
        }
        size_t characters = 0;
        // The ranges are wide enough for all four code pages. Pairs that are invalid in one of
        // them give U+FFFD or more than one unit and are skipped.
        for (int lead = 0x81; lead <= 0xFE; ++lead) {
            for (int trail = 0x40; trail <= 0xFE; ++trail) {
                const std::string pair = Bytes({lead, trail});
                const std::u16string text = CodePageToUtf16(pair, code_page);
                if (text.size() != 1 || text[0] == 0xFFFD) continue;
                bool used_default = true;
                const std::string back = Utf16ToCodePage(text, code_page, &used_default);
                ASSERT_FALSE(used_default) << code_page << " " << lead << "," << trail;
                ASSERT_EQ(CodePageToUtf16(back, code_page), text) << code_page << " " << lead << "," << trail;
                ++characters;
            }
        }
        // Shows that the loop really compared characters and did not skip nearly everything.
        EXPECT_GT(characters, 7000u) << code_page;
    }
}

TEST_F(CodePageTest, KnownMappings) {
    struct Case {
        uint32_t code_page;
        std::string bytes;
        std::u16string text;
    };
    // Each row must hold in both directions, so none involves a replacement. 850 and 858 appear
    // with the same byte 0xD5, which is a dotless i in one and the euro sign in the other, so
    // mixing them up would show.
    const Case cases[] = {
        {1252, Bytes({0x80, 0x81, 0xE9}), u"\u20AC\u0081\u00E9"},
        {437, Bytes({0x1A, 0x1C, 0x7F, 0x80, 0xE1}), u"\u001A\u001C\u007F\u00C7\u00DF"},
        {850, Bytes({0xD5}), u"\u0131"},
        {858, Bytes({0xD5}), u"\u20AC"},
        {866, Bytes({0x80, 0xE0}), u"\u0410\u0440"},
        {1251, Bytes({0xC0, 0xFF}), u"\u0410\u044F"},
        {1253, Bytes({0xC1}), u"\u0391"},
        {874, Bytes({0xA1}), u"\u0E01"},
        {28605, Bytes({0xA4}), u"\u20AC"},
        {932, Bytes({0x82, 0xA0, 0x41, 0xB1}), u"\u3042A\uFF71"},
        {936, Bytes({0xC4, 0xE3}), u"\u4F60"},
        {949, Bytes({0xB0, 0xA1}), u"\uAC00"},
        {950, Bytes({0xA4, 0xA4}), u"\u4E2D"},
        {54936, Bytes({0x81, 0x30, 0x81, 0x30}), u"\u0080"},
        {CP_UTF8, Bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), u"\u20AC\U0001F600"},
        {CP_UTF7, "Hi +AKM-", u"Hi \u00A3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodePageToUtf16(c.bytes, c.code_page), c.text) << c.code_page;
        EXPECT_EQ(Utf16ToCodePage(c.text, c.code_page), c.bytes) << c.code_page;
    }
}

TEST_F(CodePageTest, UnmappableCharactersBecomeTheDefaultChar) {
    struct Case {
        uint32_t code_page;
        std::u16string text;
        std::string bytes;
    };
    // Each text holds something its code page lacks. The last row is a lone surrogate, which
    // becomes U+FFFD, in UTF-8 the bytes EF BF BD, and not '?'.
    const Case cases[] = {
        {1252, u"a\u4E2Db", "a?b"},  {1252, u"\U0001F600", "?"},  // one character, one default char
        {437, u"\u20AC", "?"},       {20127, u"\u00E9", "?"},
        {1251, u"\u0100", "?"},  // no best-fit guess ("A")
        {932, u"\U0001F600x", "?x"}, {CP_UTF8, std::u16string(1, char16_t{0xD800}), "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        bool used_default = false;
        EXPECT_EQ(Utf16ToCodePage(c.text, c.code_page, &used_default), c.bytes) << c.code_page;
        EXPECT_TRUE(used_default) << c.code_page;
    }
    // Set the wrong way round on purpose: a text that needs no replacement must clear the flag.
    bool used_default = true;
    EXPECT_EQ(Utf16ToCodePage(u"plain", 1252, &used_default), "plain");
    EXPECT_FALSE(used_default);
}

TEST_F(CodePageTest, InvalidBytesBecomeReplacementCharacters) {
    // The byte 0xFF never occurs in valid UTF-8, and the letters on either side of it must be
    // kept.
    EXPECT_EQ(CodePageToUtf16(Bytes({'a', 0xFF, 'b'}), CP_UTF8), u"a\uFFFDb");
    EXPECT_EQ(CodePageToUtf16(Bytes({'a', 0x82}), 932), u"a\uFFFD");  // a lead byte cut off
    EXPECT_EQ(CodePageToUtf16(Bytes({0xD2}), 1253), u"\uFFFD");       // not assigned in Greek
    EXPECT_EQ(CodePageToUtf16(Bytes({0x80}), 20127), u"\uFFFD");
}

TEST_F(CodePageTest, DesignatorsFollowTheProcessSettings) {
    EXPECT_EQ(AnsiCodePage(), 1252u);
    EXPECT_EQ(OemCodePage(), 437u);
    EXPECT_EQ(CodePageToUtf16(Bytes({0xE9}), CP_ACP), u"\u00E9");
    // The same letter as above comes from another byte, since 437 places it at 0x82 and 1252 at
    // 0xE9.
    EXPECT_EQ(CodePageToUtf16(Bytes({0x82}), CP_OEMCP), u"\u00E9");
    EXPECT_EQ(ResolveCodePage(CP_MACCP), 10000u);

    SetAnsiCodePage(1251);
    SetOemCodePage(866);
    // Byte 0xE9 was a Latin letter under 1252 a moment ago, so the designator is resolved anew at
    // each call.
    EXPECT_EQ(CodePageToUtf16(Bytes({0xE9}), CP_ACP), u"\u0439");
    EXPECT_EQ(CodePageToUtf16(Bytes({0xE9}), CP_THREAD_ACP), u"\u0439");
    // In 1251 this letter would be 0xE9; the byte 0xA9 shows that the OEM setting was used.
    EXPECT_EQ(Utf16ToCodePage(u"\u0439", CP_OEMCP), Bytes({0xA9}));

    EXPECT_THROW(SetAnsiCodePage(12345), EConvertError);
    // A designator is refused as a setting, because CP_ACP would then stand for itself.
    EXPECT_THROW(SetAnsiCodePage(CP_ACP), EConvertError);
    // Both refused calls must leave the earlier 1251 in place.
    EXPECT_EQ(AnsiCodePage(), 1251u);
}

TEST_F(CodePageTest, UnsupportedCodePages) {
    EXPECT_FALSE(IsValidCodePage(CP_ACP));
    EXPECT_FALSE(IsValidCodePage(12345));
    CodePageInfo info;
    EXPECT_FALSE(GetCodePageInfo(12345, info));
    // Unlike IsValidCodePage, this call resolves a designator first, and `info` then names the
    // real code page.
    EXPECT_TRUE(GetCodePageInfo(CP_ACP, info));
    EXPECT_EQ(info.code_page, 1252u);
    EXPECT_THROW(CodePageToUtf16("x", 12345), EConvertError);
    EXPECT_THROW(Utf16ToCodePage(u"x", 12345), EConvertError);
    // Empty text converts to empty text without looking at the code page.
    EXPECT_EQ(CodePageToUtf16("", 12345), u"");
    EXPECT_EQ(Utf16ToCodePage(u"", 12345), "");
}

TEST_F(CodePageTest, MaxCharSizes) {
    CodePageInfo info;
    // The sizes are also what the string form of Utf16ToCodePage uses for its first buffer.
    for (auto [code_page, size] : {std::pair{1252u, 1u}, {437u, 1u}, {932u, 2u}, {950u, 2u}, {CP_UTF8, 4u}}) {
        ASSERT_TRUE(GetCodePageInfo(code_page, info));
        EXPECT_EQ(info.max_char_size, size) << code_page;
    }
    ASSERT_TRUE(GetCodePageInfo(54936, info));
    EXPECT_EQ(info.max_char_size, 4u);
}

TEST_F(CodePageTest, BufferFormsMeasureWhenTooSmall) {
    // These three code pages take the three conversion paths: tables, a general converter and
    // ICU's UTF-8 functions.
    for (uint32_t code_page : {1252u, 932u, CP_UTF8}) {
        // 1252 has no kana, so it gets a text of its own.
        const std::u16string text = code_page == 1252 ? u"abc\u00E9" : u"ab\u3042\u3044";
        const std::string bytes = Utf16ToCodePage(text, code_page);
        char narrow[2];
        // Every encoded text is longer than two bytes, so the answer must be the full length
        // although the buffer is too small.
        EXPECT_EQ(Utf16ToCodePage(text, code_page, narrow, sizeof narrow), bytes.size()) << code_page;
        char16_t wide[2];
        EXPECT_EQ(CodePageToUtf16(bytes, code_page, wide, 2), text.size()) << code_page;
        std::vector<char16_t> exact(text.size());
        // A buffer of exactly the needed size leaves no room for a terminating zero, and the
        // conversion must still count as complete.
        ASSERT_EQ(CodePageToUtf16(bytes, code_page, exact.data(), exact.size()), text.size());
        EXPECT_EQ(std::u16string(exact.begin(), exact.end()), text);
    }
}

// Short texts take another path than long ones, and the code page last used is remembered: texts of
// lengths around that limit, in code pages taken in turn, come back whole.
TEST_F(CodePageTest, TextsOfEveryLengthConvertInAnyOrderOfCodePages) {
    // Pattern k uses only characters that code page k can hold, so every text can come back whole.
    const std::u16string pattern[] = {u"abc\u00E9xyz", u"a\u3042\u3044b", u"\u00E9\u3042z"};
    const uint32_t code_pages[] = {1252, 932, CP_UTF8};
    // The limit between the two paths is 256 bytes, not units: 128 units of the third pattern are
    // 42 * 6 + 5 = 257 bytes in UTF-8 and already take the long path.
    for (size_t units : {1u, 100u, 128u, 255u, 256u, 257u, 300u, 513u, 2000u}) {
        for (size_t k = 0; k < 3; ++k) {
            std::u16string text;
            while (text.size() < units) text += pattern[k];
            // The patterns contain no surrogate pairs, so a cut at any unit leaves valid text.
            text.resize(units);
            const std::string bytes = Utf16ToCodePage(text, code_pages[k]);
            EXPECT_EQ(CodePageToUtf16(bytes, code_pages[k]), text) << code_pages[k] << " " << units;
        }
    }
}

TEST_F(CodePageTest, StatefulEncodingStartsFreshEachTime) {
    const std::u16string text = u"\u65E5\u672C\u8A9Eabc";
    const std::string first = Utf16ToCodePage(text, 50220);
    // The second call reuses this thread's converter; shift state left over from the first would
    // change the escape sequences.
    EXPECT_EQ(Utf16ToCodePage(text, 50220), first);
    EXPECT_EQ(first.substr(0, 3), "\x1B$B");  // shifts into JIS X 0208
    EXPECT_EQ(CodePageToUtf16(first, 50220), text);
    // Decoding is repeated for the same reason.
    EXPECT_EQ(CodePageToUtf16(first, 50220), text);
}

TEST_F(CodePageTest, ThreadsConvertConcurrently) {
    const std::u16string text = u"\u3042\u3044\u3046 \u4E2D\u6587 \uFF71 cafe";
    // Converted before the threads start, so each of them compares with a result made without
    // competition.
    const std::string sjis = Utf16ToCodePage(text, 932);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the counts are read after the
    // join.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (Utf16ToCodePage(text, 932) != sjis || CodePageToUtf16(sjis, 932) != text) ++failures[t];
                // Switching between 932 and 1252 in every round also exercises the code page each
                // thread remembers.
                if (CodePageToUtf16("caf\xE9", 1252) != u"caf\u00E9") ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int failed : failures) EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kr::os
