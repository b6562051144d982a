#include "engine/dictionary/default_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace testing;

const TkrDefaultValueDescriptorClass* const kAllClasses[] = {
    &TkrConstDefaultValueDescriptor::ClassInfo, &TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo,
    &TkrCurrentUserDefaultValueDescriptor::ClassInfo, &TkrAutoGuidDefaultValueDescriptor::ClassInfo,
    &TkrEmptyDefaultValueDescriptor::ClassInfo};

TEST(DefaultValues, WhichFieldTypesEachClassServes) {
    // The check refuses exactly the types of each class's mask.
    const TkrFieldTypes masks[] = {0x20380000, 0x7FFC7FFF, 0x7C7FFFFF, 0x77FFFFFF, 0x003F8000};
    for (size_t c = 0; c < 5; ++c) {
        for (int t = 0; t < krFieldTypeCount; ++t) {
            const auto type = static_cast<TkrFieldType>(t);
            TestDictionary dictionary;
            TkrFieldDescriptor& field = dictionary.Fields->AddField(u"F", u"", type, 10, 0, false);
            SCOPED_TRACE(std::string(krFieldTypeValueNames[t].begin(), krFieldTypeValueNames[t].end()));
            if (krIsBlobFieldType(type)) {
                // Creation refuses every BLOB field, naming class and type.
                EXPECT_EQ(ErrorCodeOf([&] { field.AddDefaultValue(kAllClasses[c]); }), 10001u);
                continue;
            }
            TkrBaseDefaultValueDescriptor& value = field.AddDefaultValue(kAllClasses[c]);
            EXPECT_EQ(value.GetInvalidFieldTypes(), masks[c]);
            EXPECT_EQ(ErrorCodeOf([&] { value.CheckValid(true); }),
                      krFieldTypeIn(type, masks[c]) ? 10001u : 0u);
        }
    }
    TestDictionary dictionary;
    TkrFieldDescriptor& memo = dictionary.Fields->AddField(u"Memo", u"", krtBlobWideMemo, 0, 0, false);
    EXPECT_TRUE(
        Contains(MessageOf([&] { memo.AddDefaultValue(&TkrEmptyDefaultValueDescriptor::ClassInfo); }),
                 u"\"TkrEmptyDefaultValueDescriptor\" is not supported for field type \"krtBlobWideMemo\""));
    EXPECT_EQ(memo.DefaultValue(), nullptr);
    TkrFieldDescriptor& id = dictionary.Fields->AddField(u"Id", u"", krtInt32, 0, 0, false);
    TkrBaseDefaultValueDescriptor& user =
        id.AddDefaultValue(&TkrCurrentUserDefaultValueDescriptor::ClassInfo);
    EXPECT_TRUE(
        Contains(MessageOf([&] { user.CheckValid(false); }),
                 u"\"TkrCurrentUserDefaultValueDescriptor\" is not supported for field type \"krtInt32\""));
}

TEST(DefaultValues, ConstantHoldsNativeBytes) {
    TestDictionary dictionary;
    TkrFieldDescriptor& field = dictionary.Fields->AddField(u"Count", u"", krtInt16, 0, 0, false);
    auto& constant = static_cast<TkrConstDefaultValueDescriptor&>(field.AddDefaultValue());
    EXPECT_EQ(constant.ValueBytes(), (std::vector<uint8_t>{0, 0}));
    constant.SetAsVariant(os::Variant(42));
    EXPECT_EQ(constant.ValueBytes(), (std::vector<uint8_t>{0x2A, 0x00}));
    EXPECT_EQ(constant.AsVariant().AsInt32(), 42);
    constant.SetAsVariant(os::Variant::Null());  // no null flag: the type's zero
    EXPECT_EQ(constant.ValueBytes(), (std::vector<uint8_t>{0, 0}));
    EXPECT_FALSE(constant.AsVariant().IsNull());
    EXPECT_EQ(constant.AsVariant().AsInt32(), 0);
    EXPECT_THROW(constant.SetAsVariant(os::Variant(70000)), os::Exception);

    TkrDictionaryItem* found = nullptr;
    ASSERT_TRUE(field.FindRelatedDescriptorOfType(TkrBaseDefaultValueDescriptor::ClassInfo, found));
    EXPECT_EQ(found, &constant);
    field.RemoveDefaultValue();
    ASSERT_TRUE(field.FindRelatedDescriptorOfType(TkrConstDefaultValueDescriptor::ClassInfo, found));
    EXPECT_EQ(found, nullptr);
}

TEST(DefaultValues, ConstantFollowsTheFieldLayout) {
    TestDictionary dictionary;
    TkrFieldDescriptor& field = dictionary.Fields->AddField(u"Name", u"", krtNullString, 10, 0, false);
    auto& constant = static_cast<TkrConstDefaultValueDescriptor&>(field.AddDefaultValue());
    constant.SetAsVariant(os::Variant(u"abc"));
    // The field's text is stored in another code page from now on: the value is converted on reading.
    field.AddLocaleDescriptor().SetLocale(1049);
    EXPECT_EQ(constant.AsVariant().AsString(), u"abc");
    EXPECT_EQ(constant.ValueBytes(), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0}));

    // A stored value that the new layout cannot hold fails the conversion with 10002.
    TestDictionary other;
    TkrFieldDescriptor& accents = other.Fields->AddField(u"Name", u"", krtNullString, 10, 0, false);
    auto& text = static_cast<TkrConstDefaultValueDescriptor&>(accents.AddDefaultValue());
    text.SetAsVariant(os::Variant(u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));  // six bytes in code page 1252
    TkrLocaleDescriptor& utf8 = accents.AddLocaleDescriptor();
    utf8.SetLocale(1033);
    utf8.SetOverrideStorageCodepage(65001);  // twelve bytes in UTF-8, two more than the field holds
    EXPECT_EQ(ErrorCodeOf([&] { text.AsVariant(); }), 10002u);
    EXPECT_EQ(ErrorCodeOf([&] { text.IsEqual(text); }), 10002u);
}

TEST(DefaultValues, SettingsAndStream) {
    TestDictionary dictionary;
    TkrFieldDescriptor& field = dictionary.Fields->AddField(u"Stamp", u"", krtDateTime, 0, 0, false);
    TkrBaseDefaultValueDescriptor& value =
        field.AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
    EXPECT_TRUE(value.ApplyOnInsert());
    EXPECT_FALSE(value.ApplyOnModify());
    EXPECT_FALSE(value.OverwriteNonNull());
    EXPECT_EQ(value.ApplyAt(), krApplyAtBoth);
    EXPECT_TRUE(value.HasDefaultSettings());

    // With the defaults, an old client gets the item header alone.
    EXPECT_EQ(SaveItem(value, 19999), (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x00}));
    value.SetApplyOnModify(true);
    value.SetApplyAt(krApplyAtBit(aaServer));
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(value, 19999); }), 12039u);

    const std::vector<uint8_t> bytes = SaveItem(value);
    const std::vector<uint8_t> tail{0x07, 0x04, 'B', 'D', 'V', 'D', 0x02, 0x01, 0x09, 0x09, 0x08, 0x09, 0x08};
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - tail.size(), bytes.end()), tail);

    // (the new default replaces the one written above)
    TkrBaseDefaultValueDescriptor& copy =
        field.AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
    LoadItem(copy, bytes);
    EXPECT_TRUE(copy.ApplyOnModify());
    EXPECT_EQ(copy.ApplyAt(), krApplyAtBit(aaServer));

    // A record written for an old client reads back with the defaults.
    LoadItem(copy, {0x02, 0x01, 0x01, 0x00, 0x08});  // the field's next value follows
    EXPECT_TRUE(copy.HasDefaultSettings());
    std::vector<uint8_t> badMarker = bytes;
    const auto marker = std::search(badMarker.begin(), badMarker.end(), tail.begin(), tail.begin() + 3);
    ASSERT_NE(marker, badMarker.end());
    marker[2] = 'X';
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(copy, badMarker); }), 15498u);

    dictionary.MakeReadOnly();
    EXPECT_EQ(ErrorCodeOf([&] { copy.SetOverwriteNonNull(true); }), 15500u);
}

TEST(DefaultValues, ConstantStreamAndEquality) {
    TestDictionary dictionary;
    TkrFieldDescriptor& field = dictionary.Fields->AddField(u"Count", u"", krtInt16, 0, 0, false);
    auto& constant = static_cast<TkrConstDefaultValueDescriptor&>(field.AddDefaultValue());
    constant.SetAsVariant(os::Variant(42));
    const std::vector<uint8_t> bytes = SaveItem(constant);
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()),
              (std::vector<uint8_t>{0x02, 0x01, 0x2A, 0x00}));

    TestDictionary other;
    TkrFieldDescriptor& target = other.Fields->AddField(u"Count", u"", krtInt16, 0, 0, false);
    auto& copy = static_cast<TkrConstDefaultValueDescriptor&>(target.AddDefaultValue());
    EXPECT_FALSE(copy.IsEqual(constant));
    LoadItem(copy, bytes);
    EXPECT_TRUE(copy.IsEqual(constant));
    EXPECT_EQ(copy.AsVariant().AsInt32(), 42);
    // A value cut short is a stream that cannot hold the field's value.
    std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 1);
    EXPECT_THROW(LoadItem(copy, truncated), EkrConstDefaultValueDescriptorException);
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(copy, truncated); }), 15498u);
}

TEST(DefaultValues, ConstantOfAHugeFieldFromAShortStream) {
    // A field of ten characters with a constant default, written; then the stream claims two thousand
    // million characters (units and stored length): the default would be that long, but only a few
    // bytes follow.
    TestDictionary dictionary;
    TkrFieldDescriptor& field = dictionary.Fields->AddField(u"Text", u"", krtNullString, 10, 0, false);
    static_cast<TkrConstDefaultValueDescriptor&>(field.AddDefaultValue()).SetAsVariant(os::Variant(u"abc"));
    Bytes bytes = SaveItem(*dictionary.Fields);
    // ... "krtNullString", units 10, decimals 0 ...; then in the field's record: version 3, offset 0,
    // length 11.
    Bytes typeAndUnits = testing::ShortString("krtNullString");
    typeAndUnits.insert(typeAndUnits.end(), {0x02, 10, 0x02, 0x00});
    Bytes hugeUnits = testing::ShortString("krtNullString");
    hugeUnits.insert(hugeUnits.end(), {0x04, 0x00, 0x94, 0x35, 0x77, 0x02, 0x00});  // 2000000000
    bytes = testing::ReplaceBytes(bytes, typeAndUnits, hugeUnits);
    bytes = testing::ReplaceBytes(bytes, {0x02, 0x03, 0x02, 0x00, 0x02, 11},
                                  {0x02, 0x03, 0x02, 0x00, 0x04, 0x01, 0x94, 0x35, 0x77});  // 2000000001

    TestDictionary other;
    EXPECT_THROW(LoadItem(*other.Fields, bytes), EkrConstDefaultValueDescriptorException);
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(*other.Fields, bytes); }), 15498u);

    // Made through the interface, such a default holds nothing until a value is set, and reads as the
    // field's empty value.
    TkrFieldDescriptor& huge = other.Fields->AddField(u"Huge", u"", krtNullString, 2000000000, 0, false);
    auto& constant = static_cast<TkrConstDefaultValueDescriptor&>(huge.AddDefaultValue());
    EXPECT_EQ(huge.Length(), 2000000001);
    EXPECT_TRUE(constant.HasDefaultSettings());
}

}  // namespace
}  // namespace kr
