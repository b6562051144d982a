#include "engine/sql/expr/string_functions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/value_conversion.h"
#include "platform/codepage.h"
#include "platform/date_time.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::Variant;

// A text column's stored bytes read by the stored-text reader answer the text the record reader gives
// (or fail alike), in code pages that keep ASCII and in those that shift states or map it elsewhere.
TEST(StringFunctions, StoredTextReaderReadsAsTheRecordReader) {
    struct Case {
        uint16_t CodePage;
        std::string Bytes;
    };
    const Case cases[] = {
        {0, "nameaxyz"},
        {1252, "caf\xE9 au lait"},
        {1252, "abcdefg\xE9 and"},      // a high byte at the end of a run of eight
        {1252, "abcdefgh\xE9"},         // and past the runs
        {1252, std::string(256, 'q')},  // as long as the short buffer
        {1254, "\xFD\xFEik iz"},
        {932, "C:\\dir\\\x82\xA0"},              // the backslash byte and a double-byte character
        {65000, "a+AGE-b"},                      // UTF-7: shifted base64
        {65000, "1+2=3"},                        // UTF-7: a plus that only looks like ASCII
        {50220, "\x1B$B$\"\x1B(B ok"},           // ISO-2022-JP: escapes into and out of JIS X 0208
        {65001, "gr\xC3\xBC\xC3\x9F"},           // UTF-8
        {65001, "bad \xC3"},                     // UTF-8 cut short
        {1252, std::string(300, 'a') + "\xE9"},  // past the reader's short buffer
        {1252, ""},
        {12345, "unknown code page"},
    };
    for (const Case& c : cases) {
        for (const TkrFieldType type : {krtShortString, krtNullString}) {
            SCOPED_TRACE(std::to_string(c.CodePage) + " " + c.Bytes +
                         (type == krtShortString ? " short" : ""));
            if (type == krtShortString && c.Bytes.size() > 255) continue;
            // The stored field: a length byte first for a ShortString, a zero after the text for a
            // NullString.
            std::vector<uint8_t> field(c.Bytes.size() + 2, 0);
            const size_t at = type == krtShortString ? 1 : 0;
            if (type == krtShortString) field[0] = static_cast<uint8_t>(c.Bytes.size());
            std::memcpy(field.data() + at, c.Bytes.data(), c.Bytes.size());
            const auto length = static_cast<int32_t>(field.size());
            std::string expected, answered;
            try {
                os::Variant value;
                VariantFromNativeInto(value, type, c.CodePage, 0, 0, field.data(), length);
                expected = os::Utf16ToUtf8(value.StringRef());
            } catch (const os::Exception& e) {
                expected = "error " + os::Utf16ToUtf8(e.Message());
            }
            TkrStoredTextReader reader;
            ASSERT_TRUE(reader.Bind(type, c.CodePage, length));
            try {
                answered = os::Utf16ToUtf8(reader.Read(field.data()));
            } catch (const os::Exception& e) {
                answered = "error " + os::Utf16ToUtf8(e.Message());
            }
            EXPECT_EQ(answered, expected);
        }
    }
    TkrStoredTextReader reader;
    EXPECT_FALSE(reader.Bind(krtInt32, 0, 4));
    EXPECT_FALSE(reader.Bind(krtShortString, 0, 0));
}

TEST(StringFunctions, Position) {
    auto pos = [](const Variant& a, const Variant& b) { return krSqlPosition(a, b); };
    EXPECT_EQ(pos(Variant::FromString(u""), Variant::FromString(u"abc")).AsInt32(), 1);
    EXPECT_EQ(pos(Variant::FromString(u"x"), Variant::FromString(u"abc")).AsInt32(), 0);
    EXPECT_EQ(pos(Variant::FromString(u"b"), Variant::FromString(u"abc")).AsInt32(), 2);
    EXPECT_EQ(pos(Variant::FromString(u"B"), Variant::FromString(u"abc")).AsInt32(), 0);
    EXPECT_TRUE(pos(Variant::Null(), Variant::FromString(u"abc")).IsNull());
    EXPECT_TRUE(pos(Variant::FromString(u"a"), Variant::Null()).IsNull());
}

TEST(StringFunctions, SubstringForms) {
    struct Case {
        TkrSubstringSpec spec;
        const char16_t* result;
    };
    const Case cases[] = {
        {{2, dirLeft, true, 3, false, dirLeft}, u"bcd"},  // FROM 2 FOR 3
        {{0, dirLeft, true, 2, false, dirLeft}, u"a"},    // FROM 0 FOR 2
        {{-1, dirLeft, false, 0, false, dirLeft}, u"abcdef"},
        {{5, dirLeft, true, -1, false, dirLeft}, u""},         // FROM 5 FOR -1
        {{10, dirLeft, false, 0, false, dirLeft}, u""},        // FROM 10
        {{2, dirRight, false, 0, false, dirRight}, u"abcde"},  // FROM RIGHT 2
        {{2, dirRight, true, 3, false, dirRight}, u"cde"},     // FROM RIGHT 2 FOR 3
        {{2, dirRight, true, 3, false, dirLeft}, u"ef"},       // FROM RIGHT 2 FOR LEFT 3
        {{2, dirLeft, true, 4, true, dirLeft}, u"bcd"},        // FROM 2 TO 4
        {{5, dirLeft, true, 2, false, dirRight}, u"de"},       // FROM 5 FOR RIGHT 2
        {{1, dirLeft, true, 2, true, dirRight}, u"abcde"},     // FROM 1 TO RIGHT 2
        {{INT64_MAX, dirLeft, true, INT64_MAX, false, dirLeft}, u""},
        {{INT64_MIN, dirRight, true, INT64_MAX, false, dirRight}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.Start);
        EXPECT_EQ(krSubstring(u"abcdef", c.spec), c.result);
    }
}

TEST(StringFunctions, OverlayAndTrim) {
    EXPECT_EQ(krOverlay(u"abcdef", u"XY", {3, dirLeft, false, 0, false, dirLeft}), u"abXYef");
    EXPECT_EQ(krOverlay(u"abcdef", u"XY", {3, dirLeft, true, 0, false, dirLeft}), u"abXYcdef");
    EXPECT_EQ(krOverlay(u"abc", u"XY", {9, dirLeft, false, 0, false, dirLeft}), u"abcXY");
    EXPECT_EQ(krTrim(u"  a  ", u' ', ltbBoth), u"a");
    EXPECT_EQ(krTrim(u"xxaxx", u'x', ltbLeading), u"axx");
    EXPECT_EQ(krTrim(u"xxaxx", u'x', ltbTrailing), u"xxa");
    EXPECT_EQ(krTrim(u"xxxx", u'x', ltbBoth), u"");
}

TEST(StringFunctions, Extract) {
    const Variant jan1 = Variant::FromDate(os::EncodeDate(2021, 1, 1));
    EXPECT_EQ(krSqlExtract(edISOWeek, jan1).AsInt32(), 53);
    EXPECT_EQ(krSqlExtract(edISOYear, jan1).AsInt32(), 2020);
    EXPECT_EQ(krSqlExtract(edISODOW, jan1).AsInt32(), 5);  // a Friday
    EXPECT_EQ(krSqlExtract(edDOY, Variant::FromDate(os::EncodeDate(2024, 12, 31))).AsInt32(), 366);
    for (int month = 1; month <= 12; ++month)
        EXPECT_EQ(krSqlExtract(edQuarter, Variant::FromDate(os::EncodeDate(2024, month, 15))).AsInt32(),
                  (month - 1) / 3 + 1);
    EXPECT_DOUBLE_EQ(krSqlExtract(edSecond, Variant::FromDate(os::EncodeTime(10, 20, 30, 500))).AsDouble(),
                     30.5);
    // 2024-09-30 is a Monday whose Thursday is 3 October: the first week of October.
    const Variant sep30 = Variant::FromDate(os::EncodeDate(2024, 9, 30));
    EXPECT_EQ(krSqlExtract(edISOMonth, sep30).AsInt32(), 10);
    EXPECT_EQ(krSqlExtract(edISOWOM, sep30).AsInt32(), 1);
    EXPECT_EQ(krSqlExtract(edISODOM, sep30).AsInt32(), 1);
    EXPECT_TRUE(krSqlExtract(edYear, Variant::Null()).IsNull());
    EXPECT_EQ(krSqlExtract(edYear, jan1).Type(), os::varWord);
}

}  // namespace
}  // namespace kr
