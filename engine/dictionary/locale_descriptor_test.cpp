/*
 * Tests locale descriptors alone and then as part of a dictionary. The descriptor tests cover
 * flags, code pages, validation, equality and the recorded sorting version, partly by loading
 * hand-made byte records and partly by saving and reloading. The last test follows the used locale
 * through inheritance, caching, removal and the stream slot. The switch is shared by the whole
 * process, so tests that change or closely depend on it set it themselves.
 */
#include "engine/dictionary/locale_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"

namespace kr {
namespace {

using namespace testing;

// The item header of a record written for a current client by an item with ID 0 and no strings.
const std::vector<uint8_t> kHeader{0x02, 0x03, 0x01, 0x00, 0x02, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00};

// A locale body of version 2 for LCID 1033 with a build record of the given sorting version.
std::vector<uint8_t> LocaleBody(uint8_t aVersion, uint8_t aNlsVersion) {
    // aVersion is inserted unchecked, so LocaleBody(3, 1) yields a record that the loader has to
    // refuse.
    std::vector<uint8_t> bytes = kHeader;
    const std::vector<uint8_t> body{0x02, aVersion, 0x03, 0x09, 0x04, 0x08,        0x08, 0x08, 0x08,
                                    0x08, 0x02,     0x00, 0x09, 0x02, aNlsVersion, 0x02, 0x00, 0x03,
                                    0x09, 0x04,     0x0A, 0x10, 0x00, 0x00,        0x00};
    bytes.insert(bytes.end(), body.begin(), body.end());
    // Sixteen bytes are the length of the custom-version GUID, which the loader reads last.
    bytes.insert(bytes.end(), 16, 0);
    return bytes;
}

TEST(LocaleDescriptor, FlagsAndCodePages) {
    TkrLocaleDescriptor locale(nullptr);
    EXPECT_NE(locale.Locale(), 0u);  // the default locale, made specific
    EXPECT_NE(locale.Locale(), 0x0800u);
    // 0x40000000 belongs to no flag. It must vanish, so that Flags() gives back 0x10002 and not
    // the value passed in.
    locale.SetFlags(0x10002 | 0x40000000);
    EXPECT_TRUE(locale.IgnoreKanaType());
    EXPECT_TRUE(locale.IgnoreNonSpace());
    EXPECT_FALSE(locale.IgnoreSymbols());
    EXPECT_FALSE(locale.IgnoreWidth());
    EXPECT_FALSE(locale.UseStringSort());
    EXPECT_EQ(locale.Flags(), 0x10002u);

    locale.SetLocale(1049);
    EXPECT_EQ(locale.CompareCodepage(), 1251);
    EXPECT_EQ(locale.StorageCodepage(), 1251);
    locale.SetOverrideStorageCodepage(65001);
    EXPECT_EQ(locale.StorageCodepage(), 65001);
    // Removing the locale clears the compare code page but not the override, so storage stays at
    // 65001 until the override is set to 0 as well.
    locale.SetLocale(0);
    EXPECT_EQ(locale.CompareCodepage(), 0);
    EXPECT_EQ(locale.StorageCodepage(), 65001);
    locale.SetOverrideStorageCodepage(0);
    EXPECT_EQ(locale.StorageCodepage(), 0);
    // Even a check for a build records nothing when the locale is 0, and without a record the
    // version comparison answers true.
    locale.CheckValid(true);
    EXPECT_EQ(locale.BuildVersion(), nullptr);
    EXPECT_TRUE(locale.CurrentLocaleVersionEqualToBuildVersion());
}

TEST(LocaleDescriptor, CheckRefusesUnknownLocalesAndCodePages) {
    TkrLocaleDescriptor locale(nullptr);
    // 0x7777 is 30583 in decimal, the number expected in the message. The setter accepts it; only
    // CheckValid refuses it.
    locale.SetLocale(0x7777);
    EXPECT_EQ(ErrorCodeOf([&] { locale.CheckValid(false); }), 10043u);
    EXPECT_TRUE(
        Contains(MessageOf([&] { locale.CheckValid(false); }), u"Locale not supported/installed: 30583"));
    // The locale has to be valid first, because CheckValid tests it before the code page. Both
    // failures carry code 10043, so the message text is what tells them apart.
    locale.SetLocale(1033);
    locale.SetOverrideStorageCodepage(12345);
    EXPECT_EQ(ErrorCodeOf([&] { locale.CheckValid(false); }), 10043u);
    EXPECT_TRUE(Contains(MessageOf([&] { locale.CheckValid(false); }), u"Invalid codepage: 12345"));
}

TEST(LocaleDescriptor, EqualityAndComparability) {
    TkrLocaleDescriptor a(nullptr), b(nullptr);
    a.SetLocale(1031);
    b.SetLocale(1031);
    // 1252 is already the ANSI code page of locale 1031, so both descriptors store text alike.
    // IsEqual still sees a difference, because it compares the override itself (0 against 1252)
    // and not the resulting code page.
    b.SetOverrideStorageCodepage(1252);
    EXPECT_TRUE(a.IsCompareable(b));
    EXPECT_FALSE(a.IsEqual(b));
    b.SetOverrideStorageCodepage(0);
    EXPECT_TRUE(a.IsEqual(b));
    // A flag changes how text is ordered, so this time comparability is lost too.
    b.SetIgnoreSymbols(true);
    EXPECT_FALSE(a.IsCompareable(b));
}

TEST(LocaleDescriptor, BuildVersionIsRecordedAndCompared) {
    // With the switch on, CheckValid(true) would drop the record and the assertion on
    // BuildVersion() would fail.
    krSetDisable30900LocaleFixes(false);
    TkrLocaleDescriptor locale(nullptr);
    locale.SetLocale(1033);
    locale.CheckValid(true);
    ASSERT_NE(locale.BuildVersion(), nullptr);
    TNLSVersionInfoEx current;
    GetNLSVersionCompareString(1033, current);
    EXPECT_EQ(locale.BuildVersion()->dwNLSVersion, current.dwNLSVersion);
    EXPECT_EQ(locale.BuildVersion()->dwEffectiveId, 1033u);
    EXPECT_TRUE(locale.CurrentLocaleVersionEqualToBuildVersion());

    // A table whose keys were built under another collation version is recognised.
    TkrLocaleDescriptor old(nullptr);
    // The loaded record claims sorting version 1, while the comparison obtains the current version
    // for locale 1033. The two differ, hence the false result below.
    LoadItem(old, LocaleBody(2, 1));
    ASSERT_NE(old.BuildVersion(), nullptr);
    EXPECT_EQ(old.BuildVersion()->dwNLSVersion, 1u);
    EXPECT_EQ(old.Locale(), 1033u);
    EXPECT_FALSE(old.CurrentLocaleVersionEqualToBuildVersion());

    // Written and read back, the record survives.
    TkrLocaleDescriptor copy(nullptr);
    // The copy obtains the current version for itself, so a true answer shows that the fields of
    // the record came through the stream unchanged.
    LoadItem(copy, SaveItem(locale));
    ASSERT_NE(copy.BuildVersion(), nullptr);
    EXPECT_TRUE(copy.CurrentLocaleVersionEqualToBuildVersion());
    EXPECT_EQ(copy.Version(), 2);
}

TEST(LocaleDescriptor, SortingVersionTravelsAsIntegers) {
    // A collation version with its top bit set is written as the Integer of its 32-bit pattern (tag 04),
    // never in the 64-bit form, and read back unchanged.
    std::vector<uint8_t> bytes = kHeader;
    const std::vector<uint8_t> body{0x02, 0x02, 0x03, 0x09, 0x04, 0x08, 0x08, 0x08, 0x08, 0x08, 0x02,
                                    0x00, 0x09, 0x04, 0x00, 0x00, 0x78, 0x99, 0x04, 0x00, 0x00, 0x00,
                                    0x0F, 0x03, 0x09, 0x04, 0x0A, 0x10, 0x00, 0x00, 0x00};
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), 16, 0);
    TkrLocaleDescriptor locale(nullptr);
    LoadItem(locale, bytes);
    ASSERT_NE(locale.BuildVersion(), nullptr);
    // As a signed 32-bit Integer this value is negative, so the test fails if the loader does not
    // cut the number it reads back to 32 bits.
    EXPECT_EQ(locale.BuildVersion()->dwNLSVersion, 0x99780000u);
    EXPECT_EQ(locale.BuildVersion()->dwDefinedVersion, 0x0F000000u);
    EXPECT_EQ(locale.BuildVersion()->dwEffectiveId, 1033u);
    // Saving must give the same bytes back, which also shows that the value was not widened. This
    // holds only with the switch off; with it on, version 1 would be written without the record.
    EXPECT_EQ(SaveItem(locale), bytes);
}

TEST(LocaleDescriptor, StreamVersions) {
    krSetDisable30900LocaleFixes(false);
    TkrLocaleDescriptor locale(nullptr);
    locale.SetLocale(1033);
    locale.CheckValid(true);
    // For a client below 30900: version 1 without the sorting version.
    TkrLocaleDescriptor old(nullptr);
    // 30899 lies just below the limit for version 2, and 19999 below just under the lowest client
    // version accepted.
    LoadItem(old, SaveItem(locale, 30899));
    EXPECT_EQ(old.Version(), 1);
    EXPECT_EQ(old.BuildVersion(), nullptr);
    // The loaded descriptor has no sorting version and the source has one, yet they are equal,
    // because IsEqual leaves the record out.
    EXPECT_TRUE(old.IsEqual(locale));
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(locale, 19999); }), 12039u);
    // The loader accepts stream versions 1 and 2, so 3 is refused.
    EXPECT_EQ(ErrorCodeOf([] {
                  TkrLocaleDescriptor l(nullptr);
                  LoadItem(l, LocaleBody(3, 1));
              }),
              15498u);

    // With the switch, new tables record no sorting version and write version 1.
    krSetDisable30900LocaleFixes(true);
    // The record made by the earlier check is still there; it takes another check for a build, now
    // with the switch on, to remove it.
    locale.CheckValid(true);
    EXPECT_EQ(locale.BuildVersion(), nullptr);
    TkrLocaleDescriptor switched(nullptr);
    LoadItem(switched, SaveItem(locale));
    EXPECT_EQ(switched.Version(), 1);
    // Turns the switch off again, since its state outlives this test and would affect later ones
    // in the same process.
    krSetDisable30900LocaleFixes(false);
}

TEST(LocalizedItems, UsedLocaleIsInherited) {
    TestDictionary dictionary;
    // Only the dictionary gets a locale at first. Both fields have none, so they must find 1031 by
    // searching upwards.
    dictionary.AddLocaleDescriptor().SetLocale(1031);
    TkrFieldDescriptor& name = dictionary.Fields->AddField(u"Name", u"", krtNullString, 20, 0, false);
    TkrFieldDescriptor& city = dictionary.Fields->AddField(u"City", u"", krtNullString, 20, 0, false);
    ASSERT_NE(name.UsedLocaleDescriptor(), nullptr);
    EXPECT_EQ(name.UsedLocaleDescriptor()->Locale(), 1031u);
    EXPECT_EQ(name.UsedStorageCodePage(), 1252);

    // An own locale takes precedence for this field alone; its sibling goes on using the
    // dictionary's 1031.
    city.AddLocaleDescriptor().SetLocale(1049);
    EXPECT_EQ(city.UsedLocaleDescriptor()->Locale(), 1049u);
    EXPECT_EQ(city.UsedStorageCodePage(), 1251);
    EXPECT_EQ(name.UsedLocaleDescriptor()->Locale(), 1031u);
    TkrDictionaryItem* found = nullptr;
    // The general search must agree with UsedLocaleDescriptor and stop at the field's own locale
    // instead of the dictionary's.
    ASSERT_TRUE(city.FindRelatedDescriptorOfType(TkrLocaleDescriptor::ClassInfo, found));
    EXPECT_EQ(found, city.LocaleDescriptor());

    // While caching is active the answers are kept.
    dictionary.MakeReadOnly();
    EXPECT_EQ(name.UsedStorageCodePage(), 1252);
    EXPECT_EQ(city.UsedLocaleDescriptor(), city.LocaleDescriptor());
    // Needed before the removal, which calls CheckReadOnly. With the cache no longer in use, the
    // lookup searches again and finds the dictionary's 1031.
    dictionary.MakeWritable();
    city.RemoveLocaleDescriptor();
    EXPECT_EQ(city.UsedLocaleDescriptor()->Locale(), 1031u);

    // The locale slot: only an own locale is written.
    TestDictionary other;
    TkrFieldDescriptor& copy = other.Fields->AddField(u"City", u"", krtNullString, 20, 0, false);
    // Until now this field only inherited 1031. It needs a locale of its own for the slot to carry
    // one, and 1036 cannot be mistaken for an inherited value.
    name.AddLocaleDescriptor().SetLocale(1036);
    LoadItem(copy, SaveItem(name));
    ASSERT_NE(copy.LocaleDescriptor(), nullptr);
    EXPECT_EQ(copy.LocaleDescriptor()->Locale(), 1036u);
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(name, 19999); }), 12039u);
}

}  // namespace
}  // namespace kr
