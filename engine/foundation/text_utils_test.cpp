#include "engine/foundation/text_utils.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/string_list.h"

namespace kr {
namespace {

TEST(TextUtils, MultiLineAdjustment) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    const Case cases[] = {
        {u"", u""},
        {u"one line  \t", u"one line"},
        {u"a\r\nb", u"a\r\nb\r\n\r\n"},
        {u"a\nb\rc", u"a\r\nb\r\nc\r\n\r\n"},
        {u"a\r\n  \r\n\t\r\n", u"a"},
        {u"\r\n\r\n", u""},
        {u"  lead\nsecond  ", u"  lead\r\nsecond  \r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(krAddLineBreakForMultiLine(c.in), c.out);
}

TEST(TextUtils, BoundedComparisons) {
    EXPECT_EQ(krStrLICompW(u"ABC", u"abc", 10), 0);
    EXPECT_NE(krStrLICompW(u"\u00C4", u"\u00E4", 10), 0);  // only ASCII letters fold
    EXPECT_EQ(krStrLCompW(u"abX", u"abY", 2), 0);
    EXPECT_LT(krStrLCompW(u"abX", u"abY", 3), 0);
    EXPECT_GT(krStrLCompW(u"ab", u"a", 5), 0);
    EXPECT_EQ(krStrLCompW(u"a\0x", u"a\0y", 5), 0);  // stops after the terminator
}

TEST(TextUtils, SearchCopySplit) {
    const char16_t text[] = u"hello world";
    EXPECT_EQ(WideStrPos(text, u"world"), text + 6);
    EXPECT_EQ(WideStrPos(text, u""), nullptr);
    EXPECT_EQ(WideStrPos(u"", u"x"), nullptr);
    EXPECT_EQ(krWideStrPos(text, u"lo w"), 0);
    EXPECT_EQ(krWideStrPos(text, u"xyz"), -1);

    char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
    krCopyStringToWideBuffer(u"abcdef", buffer, 3);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    krCopyStringToWideBuffer(u"x", buffer, 3);
    EXPECT_EQ(std::u16string(buffer), u"x");

    std::u16string left, right;
    krStrSplit(u"name=value=x", "=:", left, right);
    EXPECT_EQ(left, u"name");
    EXPECT_EQ(right, u"value=x");
    krStrSplit(u"a\u013Db", "=", left, right);  // U+013D has low byte 0x3D ('=') but is above 255
    EXPECT_EQ(left, u"a\u013Db");
    EXPECT_EQ(right, u"");
}

TEST(TextUtils, LowerSwapWiden) {
    char16_t text[] = u"AbC\u00C4\u0130";
    krWideStrLower(text);
    EXPECT_EQ(text[0], u'a');
    EXPECT_EQ(text[2], u'c');
    EXPECT_EQ(text[3], u'\u00E4');
    EXPECT_EQ(std::u16string(text).size(), 5u);  // unit for unit

    char16_t units[] = {0x0102, 0xFF00};
    krSwapWordBytes(units, 2);
    EXPECT_EQ(units[0], 0x0201);
    EXPECT_EQ(units[1], 0x00FF);

    const uint8_t bytes[] = {0x41, 0xE9};
    char16_t wide[2];
    krWidenBytes(bytes, wide, 2);
    EXPECT_EQ(wide[1], 0x00E9);
}

TEST(TextUtils, StringArraysAndPrefixes) {
    EXPECT_TRUE(krStringArrayOf(u"").empty());
    TkrStringArray a = krStringArrayOf(u"x");
    krAppendToStringArray(a, u"y");
    krAppendToStringArray(a, u"z");
    EXPECT_EQ(krExtractFromStringArray(a, 1), u"y");
    EXPECT_EQ(a, (TkrStringArray{u"x", u"z"}));
    EXPECT_THROW(krExtractFromStringArray(a, 2), os::EListError);
    EXPECT_THROW(krExtractFromStringArray(a, -1), os::EListError);
    EXPECT_TRUE(krStringsToArray(nullptr).empty());
    os::StringList list;
    int changes = 0;
    list.SetOnChange([&](os::StringList&) { ++changes; });
    list.Add(u"stale");
    krStringArrayToList(a, list);
    EXPECT_EQ(changes, 2);  // one notification for the whole replacement
    EXPECT_EQ(krStringsToArray(&list), a);
    EXPECT_TRUE(krHasSqlSystemPrefix(u"$SQL$PROCEDURES"));
    EXPECT_FALSE(krHasSqlSystemPrefix(u"$sql$PROCEDURES"));
}

}  // namespace
}  // namespace kr
