#include "engine/foundation/locales.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/codepage.h"
#include "platform/collation.h"

namespace kr {
namespace {

TEST(Locales, CollationNamesAndLcids) {
    EXPECT_EQ(krCollationToLocaleId(u"english (united states)"), 1033);
    EXPECT_EQ(krCollationToLocaleId(u"German (Germany) Phone Book (DIN)"), 66567);
    EXPECT_EQ(krCollationToLocaleId(u"Klingon"), -1);
    EXPECT_EQ(krLocaleIdToCollation(1031), u"German (Germany) Dictionary");
    EXPECT_EQ(krLocaleIdToCollation(0x7FFF), u"<Unknown>");
    EXPECT_TRUE(krIsValidLocale(1033));
    EXPECT_FALSE(krIsValidLocale(2048));
    EXPECT_FALSE(krIsValidLocale(0x7FFF));
}

TEST(Locales, CollationListIsSortedAndCarriesNumbers) {
    const os::StringList& list = krCollationList();
    ASSERT_GT(list.Count(), 100);
    for (int i = 1; i < list.Count(); ++i) EXPECT_LT(os::CaseFoldCompare(list[i - 1], list[i]), 0) << i;
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_EQ(krCollationToLocaleId(list[i]), krListEntryNumber(list, i));
    int named = 0;
    for (const TkrCollationName& entry : krBuiltInCollationNames()) {
        if (krIsValidLocale(entry.lcid)) {
            EXPECT_EQ(krLocaleIdToCollation(entry.lcid), entry.name);
            ++named;
        }
    }
    EXPECT_GT(named, 100);
}

TEST(Locales, LocalesBeyondTheTableUseTheirSystemNames) {
    for (os::LCID lcid : os::InstalledLocales()) {
        bool builtIn = false;
        for (const TkrCollationName& entry : krBuiltInCollationNames()) builtIn |= entry.lcid == lcid;
        if (builtIn) continue;
        std::u16string name = krLocaleIdToCollation(lcid);
        if (name == u"<Unknown>") {
            // Its name was taken by an earlier entry: equal names are listed once.
            EXPECT_NE(krCollationToLocaleId(os::LocaleEnglishDisplayName(lcid)), -1) << lcid;
            continue;
        }
        EXPECT_TRUE(name.starts_with(os::LocaleEnglishDisplayName(lcid))) << lcid;
        if (os::LocaleSortName(lcid) != u"Default") {
            EXPECT_TRUE(name.ends_with(os::LocaleSortName(lcid))) << lcid;
        }
    }
}

TEST(Locales, CodePages) {
    EXPECT_TRUE(krIsValidCodepage(1252));
    EXPECT_TRUE(krIsValidCodepage(65001));
    EXPECT_FALSE(krIsValidCodepage(12345));
    std::u16string name = krCodePageToCharset(1252);
    ASSERT_NE(name, u"<Unknown>");
    EXPECT_EQ(krCharsetToCodePage(name), 1252);
    EXPECT_EQ(krCodePageToCharset(12345), u"<Unknown>");
    EXPECT_EQ(krCharsetToCodePage(u"no such charset"), -1);
    EXPECT_GT(krCodePageList().Count(), 10);
}

TEST(Locales, FormatSettingsAreCachedPerLocale) {
    const os::FormatSettings& first = krFormatSettingFromLocaleID(1031);
    EXPECT_EQ(&krFormatSettingFromLocaleID(1031), &first);
    EXPECT_NE(&krFormatSettingFromLocaleID(1033), &first);
}

TEST(Locales, ThreadCodePageFollowsTheLocale) {
    os::LCID saved = os::DefaultLocale();
    EXPECT_EQ(krGetThreadCodePage(), os::LocaleAnsiCodePage(saved));
    os::SetDefaultLocale(1049);  // Russian
    EXPECT_EQ(krGetThreadCodePage(), 1251u);
    uint32_t other = 0;
    std::thread([&] { other = krGetThreadCodePage(); }).join();
    EXPECT_EQ(other, 1251u);
    os::SetDefaultLocale(saved);
    EXPECT_EQ(krGetThreadCodePage(), os::LocaleAnsiCodePage(saved));
}

TEST(Locales, SortingVersion) {
    TNLSVersionInfoEx info;
    GetNLSVersionCompareString(1033, info);
    EXPECT_EQ(info.dwNLSVersionInfoSize, 32u);
    EXPECT_EQ(info.dwEffectiveId, 1033u);
    EXPECT_EQ(info.dwNLSVersion, os::CollationVersion(1033));
    EXPECT_NE(info.dwNLSVersion, 0u);

    GetNLSVersionCompareString(0x7FFF, info);
    EXPECT_EQ(info.dwEffectiveId, 0u);
    EXPECT_EQ(info.dwNLSVersion, 0u);
    EXPECT_EQ(info.dwNLSVersionInfoSize, 0u);
}

}  // namespace
}  // namespace kr
