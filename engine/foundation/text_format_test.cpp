#include "engine/foundation/text_format.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace kr {
namespace {

TEST(TextFormat, Integers) {
    EXPECT_EQ(krIntToAnsiStr(-42), "-42");
    EXPECT_EQ(krIntToAnsiStr(int64_t{1} << 40), "1099511627776");
    EXPECT_EQ(krFormatInt32Unicode(7), u"7");
    EXPECT_EQ(krFormatInt64Unicode(-9), u"-9");
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {{"12", 12}, {"-5", -5}, {"$FF", 255}, {"$FFFFFFFF", -1},  {"", 99},
                          {"$", 99},  {"1x", 99}, {"x", 99},    {"99999999999", 99}};
    for (const Case& c : cases) EXPECT_EQ(krAnsiToIntDefault(c.text, 99), c.value) << c.text;
}

TEST(TextFormat, FloatsDatesAndGuids) {
    const os::FormatSettings& invariant = os::FormatSettings::Invariant();
    EXPECT_EQ(krFormatFloatUnicode(1.5, invariant), u"1.5");
    EXPECT_EQ(krFormatFloatAnsi(-0.25, invariant), "-0.25");
    os::DateTime noon = 45000.5;
    EXPECT_EQ(krFormatDateUnicode(noon, invariant), u"2023-03-15");
    EXPECT_EQ(krFormatTimeAnsi(noon, invariant), "12:00:00");
    EXPECT_EQ(krFormatDateTimeUnicode(noon, invariant), u"2023-03-15 12:00:00");
    EXPECT_EQ(krFormatDateTimeAnsi(45000.0, invariant), "2023-03-15");  // no time part
    os::Guid guid = os::GuidLiteral("{46D1D328-F233-4A87-A3E1-A174196EB260}");
    EXPECT_EQ(krGUIDToAnsiString(guid), "{46D1D328-F233-4A87-A3E1-A174196EB260}");
    EXPECT_EQ(krFormatGuidUnicode(guid).size(), 38u);
    EXPECT_TRUE(krSameGuid(guid, guid));
    EXPECT_FALSE(krSameGuid(guid, os::GUID_NULL));
}

TEST(TextFormat, ComparisonsAndArguments) {
    EXPECT_LT(krCmpStr(u"a", u"B"), 0);
    EXPECT_NE(krCmpStr(u"abc", u"ABC"), 0);
    EXPECT_EQ(krCmpStrUC(u"abc", u"ABC"), 0);
    EXPECT_EQ(krConstArgToText(os::FormatArg(u"text")), u"text");
    EXPECT_EQ(krConstArgToText(os::FormatArg(u'c')), u"c");
    EXPECT_EQ(krConstArgToText(os::FormatArg(5)), u"");
    EXPECT_EQ(krVarArrayLength(os::Variant::ArrayOf({1, 2, 3}, 5)), 3);
    EXPECT_EQ(krVarArrayLength(os::Variant(std::vector<uint8_t>{1, 2})), 2);
    EXPECT_THROW(krVarArrayLength(os::Variant(1)), os::EVariantError);
}

}  // namespace
}  // namespace kr
