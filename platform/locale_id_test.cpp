/*
 * Checks the lookups between Windows locale ids, locale names, English names and code pages
 * against fixed expected values. An id that is not known gets one of two answers: the name lookups
 * return an empty string, while the code page lookups and SetDefaultLocale throw EConvertError.
 * The default locale is state that outlives a single test, so the fixture sets it back to 1033,
 * the value the other tests expect behind the default designators.
 */
#include "platform/locale_id.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/codepage.h"
#include "platform/exceptions.h"

namespace kr::os {
namespace {

class LocaleIdTest : public ::testing::Test {
  protected:
    // Runs after a failed test too, so a changed default does not reach the next test.
    void TearDown() override { SetDefaultLocale(1033); }
};

TEST_F(LocaleIdTest, LcidAndLocaleNameMapBothWays) {
    struct Case {
        LCID lcid;
        const char* name;
    };
    const Case cases[] = {
        {1033, "en_US"},
        {1031, "de_DE"},
        {1053, "sv_SE"},
        {2057, "en_GB"},
        {1049, "ru_RU"},
        {1041, "ja_JP"},
        {3082, "es_ES"},
        {1034, "es_ES@collation=traditional"},
        {0x10407, "de_DE@collation=phonebook"},
        {0x30404, "zh_Hant_TW@collation=zhuyin"},
        {LOCALE_INVARIANT, "root"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocaleNameFromLcid(c.lcid), c.name) << c.lcid;
        EXPECT_EQ(LcidFromLocaleName(c.name), c.lcid) << c.name;
    }
    EXPECT_EQ(LcidFromLocaleName("en-US"), 1033u);
    // The collation keyword of a language tag ends up in the sort id: 0x10407 is German (0x0407)
    // with sort id 1.
    EXPECT_EQ(LcidFromLocaleName("de-DE-u-co-phonebk"), 0x10407u);
    EXPECT_EQ(LcidFromLocaleName("sv"), 0x1Du);  // the neutral Swedish id
    // An unknown name gives 0 and does not throw.
    EXPECT_EQ(LcidFromLocaleName("xx_YY"), 0u);
    EXPECT_EQ(LocaleNameFromLcid(0x50409), "");  // a sort id English does not have
    EXPECT_EQ(LocaleNameFromLcid(0x3FF), "");
}

TEST_F(LocaleIdTest, DesignatorsStandForTheConfigurableDefault) {
    for (LCID designator : {LOCALE_NEUTRAL, LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT}) {
        EXPECT_EQ(ConvertDefaultLocale(designator), 1033u);
        EXPECT_EQ(LocaleNameFromLcid(designator), "en_US");
    }
    SetDefaultLocale(1031);
    EXPECT_EQ(DefaultLocale(), 1031u);
    EXPECT_EQ(ConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT), 1031u);
    EXPECT_EQ(LocaleNameFromLcid(LOCALE_USER_DEFAULT), "de_DE");
    // 1252 is also the ANSI page of 1033, so this line alone would not show that the default
    // changed; the OEM page does, being 850 here and 437 for 1033.
    EXPECT_EQ(LocaleAnsiCodePage(LOCALE_SYSTEM_DEFAULT), 1252u);
    EXPECT_EQ(LocaleOemCodePage(LOCALE_SYSTEM_DEFAULT), 850u);

    // A designator stands for the default, so it cannot be the default itself.
    EXPECT_THROW(SetDefaultLocale(LOCALE_SYSTEM_DEFAULT), EConvertError);
    EXPECT_THROW(SetDefaultLocale(0x50409), EConvertError);
    // A refused call leaves the earlier default in place.
    EXPECT_EQ(DefaultLocale(), 1031u);
}

TEST_F(LocaleIdTest, ConvertDefaultLocaleMakesNeutralIdsSpecific) {
    // A neutral id has sublanguage 0; the specific one here has sublanguage 1, and (1 << 10) |
    // 0x07 = 0x407.
    EXPECT_EQ(ConvertDefaultLocale(0x07), 0x407u);
    EXPECT_EQ(ConvertDefaultLocale(0x09), 0x409u);
    EXPECT_EQ(ConvertDefaultLocale(LOCALE_INVARIANT), LOCALE_INVARIANT);
    // An id that is already specific comes back unchanged: 0xC0A is not folded into 0x40A, and the
    // next check shows that a sort id is kept.
    EXPECT_EQ(ConvertDefaultLocale(0xC0A), 0xC0Au);
    EXPECT_EQ(ConvertDefaultLocale(0x10407), 0x10407u);
}

TEST_F(LocaleIdTest, LanguageAndSortIdParts) {
    // Checked at compile time, so these helpers must stay constexpr. The low 10 bits are the
    // primary language and the next 6 the sublanguage: 0x0C0A = 3 * 0x400 + 0x0A.
    static_assert(PrimaryLangId(LangIdFromLcid(0x0C0A)) == 0x0A);
    static_assert(SubLangId(LangIdFromLcid(0x0C0A)) == 3);
    static_assert(SortIdFromLcid(0x10407) == 1);
    static_assert(MakeLcid(MakeLangId(0x07, 1), 1) == 0x10407);
    static_assert(LangIdFromLcid(0x10407) == 0x0407);
}

// Every locale the engine's collation names refer to must be known.
TEST_F(LocaleIdTest, EveryLocaleOfTheCollationNamesIsValid) {
    // Decimal ids, some with a sort id above the low 16 bits: 66567 = 65536 + 1031, which is
    // 0x10407.
    const LCID named[] = {
        1078,  1052,   5121,  15361,  3073,  2049,   11265,  13313, 12289, 4097,  6145,  8193,  16385,
        1025,  10241,  7169,  14337,  9217,  1067,   2092,   1068,  1069,  1059,  1026,  1027,  3076,
        5124,  136196, 2052,  133124, 4100,  135172, 197636, 1028,  1050,  1029,  1030,  1125,  2067,
        1043,  3081,   10249, 4105,   9225,  6153,   8201,   5129,  13321, 7177,  11273, 2057,  1033,
        12297, 1061,   1080,  1065,   1035,  2060,   3084,   1036,  5132,  6156,  4108,  1071,  1110,
        66615, 1079,   3079,  1031,   66567, 5127,   4103,   2055,  1032,  1095,  1037,  1081,  1038,
        66574, 1039,   1057,  1040,   2064,  1041,   1099,   1087,  1111,  1042,  1088,  1062,  1063,
        2110,  1086,   1102,  1104,   1044,  2068,   1045,   1046,  2070,  1094,  1048,  1049,  1103,
        3098,  2074,   1051,  1060,   11274, 16394,  13322,  9226,  5130,  7178,  12298, 17418, 4106,
        18442, 3082,   2058,  19466,  6154,  15370,  10250,  20490, 1034,  14346, 8202,  1089,  1053,
        2077,  1114,   1097,  1092,   1098,  1054,   1055,   1058,  1056,  2115,  1091,  1066,
    };
    // Guards the table against an entry lost or added by accident; it must change along with the
    // table.
    EXPECT_EQ(std::size(named), 142u);
    for (LCID lcid : named) {
        EXPECT_TRUE(IsValidLocale(lcid)) << lcid;
        EXPECT_FALSE(LocaleNameFromLcid(lcid).empty()) << lcid;
    }
}

TEST_F(LocaleIdTest, InstalledLocalesAreSpecificAndSorted) {
    const std::vector<LCID>& locales = InstalledLocales();
    ASSERT_GT(locales.size(), 142u);
    EXPECT_TRUE(std::is_sorted(locales.begin(), locales.end()));
    // Equal ids are neighbours in a sorted list, so this finds every duplicate, but only because
    // the order was checked first.
    EXPECT_EQ(std::adjacent_find(locales.begin(), locales.end()), locales.end());
    for (LCID lcid : locales) {
        // Sublanguage 0 marks a neutral id, which does not belong in this list.
        EXPECT_NE(SubLangId(LangIdFromLcid(lcid)), 0) << lcid;
        EXPECT_FALSE(LocaleNameFromLcid(lcid).empty()) << lcid;
        // Every code page a locale names is one the conversions support.
        const uint32_t ansi = LocaleAnsiCodePage(lcid);
        const uint32_t oem = LocaleOemCodePage(lcid);
        // CP_ACP is accepted as it stands because some locales report it in place of a page of
        // their own, as 1081 does in the code page table below; the same goes for CP_OEMCP.
        EXPECT_TRUE(ansi == CP_ACP || IsValidCodePage(ansi)) << lcid << " " << ansi;
        EXPECT_TRUE(oem == CP_OEMCP || IsValidCodePage(oem)) << lcid << " " << oem;
    }
    EXPECT_TRUE(IsValidLocale(LOCALE_INVARIANT));
    // Validity is stricter than conversion: 0x09 is refused here although ConvertDefaultLocale
    // turns it into 0x409.
    for (LCID invalid :
         {LOCALE_NEUTRAL, LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LCID{0x09}, LCID{0x50409}}) {
        EXPECT_FALSE(IsValidLocale(invalid)) << invalid;
    }
}

TEST_F(LocaleIdTest, EnglishNames) {
    EXPECT_EQ(LocaleEnglishLanguageName(1033), u"English");
    EXPECT_EQ(LocaleEnglishDisplayName(1033), u"English (United States)");
    EXPECT_EQ(LocaleSortName(1033), u"Default");
    EXPECT_EQ(LocaleEnglishLanguageName(0x10407), u"German");
    EXPECT_EQ(LocaleEnglishDisplayName(0x10407), u"German (Germany)");
    EXPECT_EQ(LocaleSortName(0x10407), u"Phone Book");
    // 1034 is 0x40A, with sort id 0 just like 1033, yet its sort is not called Default. The sort
    // name therefore depends on the whole id and not on the sort id alone.
    EXPECT_EQ(LocaleSortName(1034), u"Traditional");
    EXPECT_EQ(LocaleEnglishDisplayName(1053), u"Swedish (Sweden)");
    EXPECT_EQ(LocaleEnglishLanguageName(LOCALE_INVARIANT), u"Invariant Language");
    EXPECT_EQ(LocaleEnglishLanguageName(LOCALE_SYSTEM_DEFAULT), u"English");
    EXPECT_EQ(LocaleEnglishLanguageName(0x50409), u"");
    EXPECT_EQ(LocaleSortName(0x50409), u"");
}

TEST_F(LocaleIdTest, DefaultCodePagesOfLocales) {
    struct Case {
        LCID lcid;
        uint32_t ansi;
        uint32_t oem;
    };
    const Case cases[] = {
        {1033, 1252, 437},
        {2057, 1252, 850},
        {1031, 1252, 850},
        {0x10407, 1252, 850},
        {1049, 1251, 866},
        {1041, 932, 932},
        {1032, 1253, 737},
        {1055, 1254, 857},
        {1037, 1255, 862},
        {1025, 1256, 720},
        {1061, 1257, 775},
        {1066, 1258, 1258},
        {1054, 874, 874},
        {2052, 936, 936},
        {1028, 950, 950},
        {3076, 950, 950},
        {1042, 949, 949},
        {1045, 1250, 852},
        {3084, 1252, 863},
        {2070, 1252, 860},
        {1039, 1252, 861},
        {3098, 1251, 855},
        {2074, 1250, 852},
        {1068, 1254, 857},
        {2092, 1251, 866},
        {1081, CP_ACP, CP_OEMCP},
        {LOCALE_INVARIANT, 1252, 437},
        {LOCALE_SYSTEM_DEFAULT, 1252, 437},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocaleAnsiCodePage(c.lcid), c.ansi) << c.lcid;
        EXPECT_EQ(LocaleOemCodePage(c.lcid), c.oem) << c.lcid;
    }
    // An exception is needed because 0 could not signal an error: it is the value of CP_ACP, a
    // legitimate answer.
    EXPECT_THROW(LocaleAnsiCodePage(0x50409), EConvertError);
    EXPECT_THROW(LocaleOemCodePage(0x3FF), EConvertError);
}

}  // namespace
}  // namespace kr::os
