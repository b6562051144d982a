#include "engine/dictionary/field_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/default_descriptors.h"
#include "platform/format.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace testing;

// Replaces the first occurrence of an ASCII text in a stream (same length) and answers whether it did.
bool Patch(std::vector<uint8_t>& aBytes, std::string_view aFrom, std::string_view aTo) {
    auto at = std::search(aBytes.begin(), aBytes.end(), aFrom.begin(), aFrom.end());
    if (at == aBytes.end()) return false;
    std::copy(aTo.begin(), aTo.end(), at);
    return true;
}

struct LayoutCase {
    int32_t Version;
    std::vector<std::pair<TkrFieldType, int32_t>> Fields;
    std::vector<int32_t> Offsets;
    int32_t LogRecLen, Align, RecordLength;
};

TEST(RecordLayout, OffsetsAlignmentAndLength) {
    const std::vector<std::pair<TkrFieldType, int32_t>> mixed{
        {krtBoolean, 0}, {krtInt32, 0}, {krtShortString, 5}};
    std::vector<std::pair<TkrFieldType, int32_t>> bytes33(33, {krtByte, 0});
    std::vector<int32_t> offsets33(33);
    for (int i = 0; i < 33; ++i) offsets33[i] = i;
    const LayoutCase cases[] = {
        {4, mixed, {0, 1, 5}, 11, 12, 16},
        {1, mixed, {0, 1, 5}, 11, 11, 16},
        {4, {{krtInt64, 0}, {krtGuid, 0}}, {0, 8}, 24, 24, 28},
        {4, {{krtWideString, 3}, {krtFmtBCD, 10}, {krtExtended, 0}}, {0, 8, 15}, 25, 28, 32},
        {4, bytes33, offsets33, 33, 36, 44},
        {1, bytes33, offsets33, 33, 33, 44},
    };
    for (const LayoutCase& c : cases) {
        TestDictionary dictionary(c.Version);
        TkrFieldsDescriptor& fields = *dictionary.Fields;
        for (size_t i = 0; i < c.Fields.size(); ++i)
            fields.AddField(u"F" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'a' + i / 26), u"",
                            c.Fields[i].first, c.Fields[i].second, 0, false);
        SCOPED_TRACE(std::to_string(c.Fields.size()) + " fields, version " + std::to_string(c.Version));
        for (size_t i = 0; i < c.Offsets.size(); ++i)
            EXPECT_EQ(fields.FieldDescriptor(i).Offset(), c.Offsets[i]);
        EXPECT_EQ(fields.LogRecLen(), c.LogRecLen);
        EXPECT_EQ(fields.LogRecLenAlign(), c.Align);
        EXPECT_EQ(fields.LogicalRecordLength(), c.Align);
        EXPECT_EQ(fields.RecordLength(), c.RecordLength);
    }
}

TEST(RecordLayout, FreshRecordHasEveryFieldNull) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    for (int i = 0; i < 33; ++i) fields.AddField(u"F" + os::IntToStr(i), u"", krtByte, 0, 0, false);
    std::vector<uint8_t> record(fields.RecordLength(), 0xAA);
    fields.InitRecord(record.data());
    std::vector<uint8_t> expected(44, 0);
    std::fill(expected.begin() + 36, expected.begin() + 41, 0xFF);
    EXPECT_EQ(record, expected);
    for (int i = 0; i < 33; ++i) EXPECT_TRUE(fields.IsRecordFieldNull(i, record.data()));

    TestDictionary small;
    small.Fields->AddField(u"A", u"", krtInt32, 0, 0, false);
    small.Fields->AddField(u"B", u"", krtInt16, 0, 0, false);
    small.Fields->AddField(u"C", u"", krtBoolean, 0, 0, false);
    std::vector<uint8_t> three(small.Fields->RecordLength(), 0x55);
    small.Fields->InitRecord(three.data());
    EXPECT_EQ(three, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0}));

    // A version-1 dictionary: the bitmap starts right after the values, unaligned.
    TestDictionary v1(1);
    v1.Fields->AddField(u"A", u"", krtBoolean, 0, 0, false);
    v1.Fields->AddField(u"B", u"", krtInt32, 0, 0, false);
    v1.Fields->AddField(u"C", u"", krtShortString, 5, 0, false);
    std::vector<uint8_t> unaligned(v1.Fields->RecordLength(), 0x55);
    v1.Fields->InitRecord(unaligned.data());
    std::vector<uint8_t> expectedV1(16, 0);
    expectedV1[11] = 0xFF;
    EXPECT_EQ(unaligned, expectedV1);
    const int32_t value = 7;
    v1.Fields->SetRecordField(1, unaligned.data(), &value);
    EXPECT_EQ(unaligned[11], 0xFD);
}

TEST(RecordLayout, ListChangesKeepTheLayoutPacked) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    fields.AddField(u"A", u"", krtInt32, 0, 0, false);
    fields.AddField(u"B", u"", krtInt16, 0, 0, false);
    fields.InsertFieldAt(0, u"C", u"", krtDouble, 0, 0, false);
    EXPECT_EQ(fields.FieldDescriptor(0).Name(), u"C");
    EXPECT_EQ(fields.FieldDescriptor(1).Offset(), 8);
    EXPECT_EQ(fields.FieldDescriptor(2).Offset(), 12);
    EXPECT_EQ(fields.FieldDescriptor(2).Number(), 2);
    EXPECT_EQ(fields.LogRecLen(), 14);
    fields.MoveField(2, 0);
    EXPECT_EQ(fields.FieldDescriptor(0).Name(), u"B");
    EXPECT_EQ(fields.FieldDescriptor(1).Offset(), 2);
    EXPECT_EQ(fields.FieldDescriptor(2).Offset(), 10);
    fields.RemoveField(1);
    EXPECT_EQ(fields.FieldDescriptor(1).Name(), u"A");
    EXPECT_EQ(fields.FieldDescriptor(1).Offset(), 2);
    EXPECT_EQ(fields.LogRecLen(), 6);
    EXPECT_EQ(fields.LogRecLenAlign(), 8);
    fields.RemoveField(5);  // out of range: nothing
    EXPECT_EQ(ErrorCodeOf([&] { fields.InsertFieldAt(3, u"X", u"", krtInt16, 0, 0, false); }), 9999u);
    EXPECT_EQ(ErrorCodeOf([&] { fields.MoveField(0, 2); }), 9999u);
    EXPECT_EQ(ErrorCodeOf([&] { fields.AddField(u"a", u"", krtInt16, 0, 0, false); }), 10009u);
    EXPECT_TRUE(Contains(MessageOf([&] { fields.AddField(u"a", u"", krtInt16, 0, 0, false); }),
                         u"Duplicated field name: a"));
    EXPECT_EQ(ErrorCodeOf([&] { fields.AddField(u"bad;name", u"", krtInt16, 0, 0, false); }), 10038u);
    // The identifier check's explanation follows the code's own text.
    EXPECT_TRUE(Contains(MessageOf([&] { fields.AddField(u"bad;name", u"", krtInt16, 0, 0, false); }),
                         u"Invalid field name. \";\" is not a valid character."));
    EXPECT_TRUE(Contains(MessageOf([&] { fields.AddField(u" Lead", u"", krtInt16, 0, 0, false); }),
                         u"Invalid field name. Leading/trailing spaces are not allowed."));
    // A negative size would lay fields over each other.
    EXPECT_EQ(ErrorCodeOf([&] { fields.AddField(u"Bytes", u"", krtByteArray, -4, 0, false); }), 10001u);
    EXPECT_EQ(fields.FieldCount(), 2);
    fields.Clear(false);
    EXPECT_EQ(fields.FieldCount(), 0);
    EXPECT_EQ(fields.LogRecLen(), 0);
}

TEST(RecordLayout, FieldsNeedADictionaryAbove) {
    TkrFieldsDescriptor loose(nullptr);
    EXPECT_EQ(ErrorCodeOf([&] { loose.AddField(u"A", u"", krtInt32, 0, 0, false); }), 8712u);
    EXPECT_EQ(loose.FieldCount(), 0);
}

TEST(RecordAccess, NullBitsAndBytes) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    fields.AddField(u"Id", u"", krtInt32, 0, 0, true);
    fields.AddField(u"Name", u"", krtShortString, 10, 0, false);
    std::vector<uint8_t> record(fields.RecordLength());
    fields.InitRecord(record.data());

    const int32_t id = 0x01020304;
    fields.SetRecordField(0, record.data(), &id);
    EXPECT_FALSE(fields.IsRecordFieldNull(0, record.data()));
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    bool isNull = true;
    int32_t read = 0;
    fields.GetRecordField(0, record.data(), isNull, &read);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(read, id);
    fields.SetRecordField(0, record.data(), nullptr);
    EXPECT_TRUE(fields.IsRecordFieldNull(0, record.data()));
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    fields.SetRecordFieldNull(1, record.data(), false);
    EXPECT_FALSE(fields.IsRecordFieldNull(1, record.data()));
    EXPECT_TRUE(fields.IsRecordFieldNull(1, nullptr));
    EXPECT_EQ(ErrorCodeOf([&] { fields.IsRecordFieldNull(2, record.data()); }), 9999u);
    EXPECT_TRUE(Contains(MessageOf([&] { fields.SetRecordFieldNull(-1, record.data(), true); }),
                         u"Index out of bounds: -1"));

    // Filters see a short string's characters and its length byte, never more than the field holds.
    record[4] = 200;
    TkrFieldType type;
    int32_t size;
    bool null;
    const uint8_t* value;
    uint16_t codePage;
    ASSERT_TRUE(fields.GetFieldForFilter(1, u"", record.data(), type, size, null, value, codePage));
    EXPECT_EQ(type, krtShortString);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(value, record.data() + 5);
    EXPECT_FALSE(fields.GetFieldForFilter(2, u"", record.data(), type, size, null, value, codePage));
    ASSERT_TRUE(fields.GetFieldForFilter(0, u"", nullptr, type, size, null, value, codePage));
    EXPECT_TRUE(null);
    EXPECT_EQ(fields.GetRecordFieldForFilter(0, record.data()), nullptr);
}

TEST(RecordAccess, VariantsByIndexAndName) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    fields.AddField(u"Id", u"", krtInt32, 0, 0, true);
    fields.AddField(u"City", u"", krtNullString, 10, 0, false);
    fields.AddField(u"Amount", u"", krtCurrency, 10, 2, false);
    std::vector<uint8_t> record(fields.RecordLength());
    fields.InitRecord(record.data());

    EXPECT_TRUE(fields.GetFieldByIndexAsVariant(record.data(), 0).IsNull());
    fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(42));
    fields.SetFieldByNameAsVariant(record.data(), u"CITY", os::Variant(u"Lyon"));
    EXPECT_EQ(fields.GetFieldByIndexAsVariant(record.data(), 0).AsInt32(), 42);
    EXPECT_EQ(fields.GetFieldByNameAsVariant(record.data(), u"city").AsString(), u"Lyon");
    EXPECT_FALSE(fields.IsRecordFieldNull(1, record.data()));

    // A value that does not fit leaves the field as it was: null stays null, bytes zero.
    EXPECT_THROW(fields.SetFieldByIndexAsVariant(record.data(), 2, os::Variant(u"abc")), os::Exception);
    EXPECT_TRUE(fields.IsRecordFieldNull(2, record.data()));

    fields.SetFieldByNameAsVariant(record.data(), u"City", os::Variant::Null());
    EXPECT_TRUE(fields.IsRecordFieldNull(1, record.data()));
    EXPECT_EQ(record[4], 0);
    EXPECT_EQ(fields.RecordBufferToString(record.data()), u"Id: 42\r\nCity: <?>\r\nAmount: <?>\r\n");
    EXPECT_EQ(ErrorCodeOf([&] { fields.GetFieldByNameAsVariant(record.data(), u"Nope"); }), 9999u);
    EXPECT_TRUE(
        Contains(MessageOf([&] { fields.SetFieldByNameAsVariant(record.data(), u"Nope", os::Variant(1)); }),
                 u"Index out of bounds: -1"));
}

TEST(FieldDescriptors, NamesTextAndLookups) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    fields.AddField(u"Id", u"", krtAutoInc, 0, 0, true);
    fields.AddField(u"Price", u"", krtFmtBCD, 10, 2, false);
    fields.AddField(u"Data", u"", krtBlob, 0, 0, false);
    TkrFieldDescriptor& city = fields.AddField(u"City", u"", krtNullString, 40, 0, false);
    EXPECT_EQ(city.ToString(), u"[3] City - NullString(40)");
    EXPECT_EQ(fields.FieldDescriptor(1).ToString(), u"[1] Price - FmtBCD(10,2)");
    EXPECT_EQ(fields.FieldDescriptor(0).ToString(), u"[0] Id - AutoInc");
    EXPECT_FALSE(fields.FieldDescriptor(0).Required());  // AutoInc is never required
    EXPECT_EQ(fields.GetFieldFromName(u"CITY"), 3);
    EXPECT_EQ(fields.GetFieldFromName(u"Cit"), -1);
    EXPECT_EQ(ErrorCodeOf([&] { city.ChangeName(u"CITY"); }), 10009u);
    city.ChangeName(u"Town");
    EXPECT_EQ(fields.GetFieldFromName(u"town"), 3);

    // Read-only: lookups go through the name buckets.
    dictionary.MakeReadOnly();
    for (int32_t i = 0; i < fields.FieldCount(); ++i)
        EXPECT_EQ(fields.GetFieldFromName(fields.FieldDescriptor(i).Name()), i);
    EXPECT_EQ(fields.GetFieldFromName(u"City"), -1);
    EXPECT_EQ(fields.RecordLength(), 64);
    dictionary.MakeWritable();

    int32_t found = -1;
    EXPECT_TRUE(fields.HasAutoIncField(found));
    EXPECT_EQ(found, 0);
    EXPECT_FALSE(fields.HasRecRevField(found));
    EXPECT_EQ(found, 4);
    std::vector<int32_t> blobs{99};
    EXPECT_TRUE(fields.HasBlobFields(&blobs));
    EXPECT_EQ(blobs, std::vector<int32_t>{2});
    EXPECT_TRUE(fields.HasBlobFields(nullptr));
}

TEST(FieldDescriptors, SameFields) {
    TestDictionary a, b;
    a.Fields->AddField(u"Id", u"", krtWord32, 0, 0, false);
    a.Fields->AddField(u"Memo", u"", krtBlobMemo, 0, 0, false);
    b.Fields->AddField(u"Key", u"", krtAutoInc, 0, 0, false);
    b.Fields->AddField(u"Pic", u"", krtBlobGraphic, 0, 0, false);
    std::vector<int32_t> blobs;
    EXPECT_TRUE(a.Fields->HasSameFields(*b.Fields, &blobs));
    EXPECT_EQ(blobs, std::vector<int32_t>{1});
    b.Fields->AddField(u"More", u"", krtInt32, 0, 0, false);
    blobs = {7};
    EXPECT_FALSE(a.Fields->HasSameFields(*b.Fields, &blobs));
    EXPECT_EQ(blobs, std::vector<int32_t>{7});  // untouched when the counts differ
    a.Fields->AddField(u"More", u"", krtWord32, 0, 0, false);
    EXPECT_FALSE(a.Fields->HasSameFields(*b.Fields, &blobs));
}

TEST(FieldDescriptors, CheckValid) {
    {
        TestDictionary dictionary;
        EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->CheckValid(true); }), 10003u);
    }
    {
        TestDictionary dictionary;
        dictionary.Fields->AddField(u"A", u"", krtAutoInc, 0, 0, false);
        dictionary.Fields->AddField(u"B", u"", krtBlobMemo, 0, 0, false);
        dictionary.Fields->CheckValid(true);
        EXPECT_EQ(dictionary.StorageRequests, (std::vector<TkrFieldType>{krtAutoInc, krtBlobMemo}));
        dictionary.Fields->AddField(u"C", u"", krtAutoInc, 0, 0, false);
        EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->CheckValid(true); }), 15501u);
    }
    const struct {
        TkrFieldType Type;
        int32_t Units;
        uint32_t Code;
        std::u16string_view Text;
    } refused[] = {
        {krtInterval, 0, 10001, u"Interval is not supported as a field type"},
        {krtNullString, 0, 10001, u"Units must be > 0"},
        {krtByteArray, 0, 10001, u"Units must be > 0"},
    };
    for (const auto& c : refused) {
        TestDictionary dictionary;
        dictionary.Fields->AddField(u"A", u"", c.Type, c.Units, 0, false);
        EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->CheckValid(true); }), c.Code);
        EXPECT_TRUE(Contains(MessageOf([&] { dictionary.Fields->CheckValid(true); }), c.Text));
    }
    TestDictionary twoRevs;
    twoRevs.Fields->AddField(u"A", u"", krtRecRev, 0, 0, false);
    twoRevs.Fields->AddField(u"B", u"", krtRecRev, 0, 0, false);
    EXPECT_EQ(ErrorCodeOf([&] { twoRevs.Fields->CheckValid(true); }), 15506u);
}

TEST(FieldDescriptors, EqualityTellsTypesOfOneStorageApart) {
    // A BLOB and a memo are stored alike, as are a Word32 and an AutoInc: still another definition.
    const std::pair<TkrFieldType, TkrFieldType> pairs[] = {{krtBlob, krtBlobMemo}, {krtWord32, krtAutoInc}};
    for (const auto& [first, second] : pairs) {
        TestDictionary a, b;
        a.Fields->AddField(u"F", u"", first, 0, 0, false);
        b.Fields->AddField(u"F", u"", second, 0, 0, false);
        ASSERT_TRUE(krFieldTypesSameStorage(first, second));
        EXPECT_FALSE(a.Fields->IsEqual(*b.Fields)) << static_cast<int>(second);
        TestDictionary c;
        c.Fields->AddField(u"F", u"", first, 0, 0, false);
        EXPECT_TRUE(a.Fields->IsEqual(*c.Fields));
    }
}

TEST(FieldDescriptors, StreamRoundTrip) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    fields.AddField(u"Id", u"Key", krtInt32, 0, 0, true);
    TkrFieldDescriptor& name = fields.AddField(u"Name", u"", krtWideString, 12, 0, false);
    name.AddLocaleDescriptor().SetLocale(1031);
    name.SetNoClientAccess(true);
    fields.AddField(u"Amount", u"", krtBCD, 12, 2, false);
    static_cast<TkrConstDefaultValueDescriptor&>(fields.FieldDescriptor(2).AddDefaultValue())
        .SetAsVariant(os::Variant(1.5));
    const std::vector<uint8_t> bytes = SaveItem(fields);

    TestDictionary other;
    LoadItem(*other.Fields, bytes);
    EXPECT_TRUE(other.Fields->IsEqual(fields));
    EXPECT_EQ(other.Fields->RecordLength(), fields.RecordLength());
    EXPECT_EQ(other.Fields->FieldDescriptor(1).UsedLocaleDescriptor()->Locale(), 1031u);
    EXPECT_TRUE(other.Fields->FieldDescriptor(1).NoClientAccess());
    auto* copied =
        dynamic_cast<TkrConstDefaultValueDescriptor*>(other.Fields->FieldDescriptor(2).DefaultValue());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->AsVariant().AsCurrency().Scaled, 15000);
    other.Fields->FieldDescriptor(1).SetNoClientAccess(false);
    EXPECT_FALSE(other.Fields->IsEqual(fields));

    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(fields, 19999); }), 12039u);
}

TEST(FieldDescriptors, MalformedStreamsAreRefused) {
    TestDictionary dictionary;
    dictionary.Fields->AddField(u"Id", u"", krtInt32, 0, 0, true);
    dictionary.Fields->AddField(u"Name", u"", krtNullString, 9, 0, false);
    const std::vector<uint8_t> good = SaveItem(*dictionary.Fields);

    const auto loadError = [](const std::vector<uint8_t>& aBytes) {
        return ErrorCodeOf([&] {
            TestDictionary t;
            LoadItem(*t.Fields, aBytes);
        });
    };
    std::vector<uint8_t> unknownType = good;
    ASSERT_TRUE(Patch(unknownType, "krtInt32", "krtInt99"));
    EXPECT_EQ(loadError(unknownType), 15498u);

    std::vector<uint8_t> unknownClass = good;
    ASSERT_TRUE(Patch(unknownClass, "TkrFieldDescriptor", "TkrFieldDescriptoX"));
    EXPECT_EQ(loadError(unknownClass), 15499u);

    // A stored length that is not the type's would let a write run past the field: refused.
    TestDictionary small;
    small.Fields->AddField(u"Id", u"", krtInt32, 0, 0, true);
    std::vector<uint8_t> wrongLength = SaveItem(*small.Fields);
    // The field record ends with: version 3, offset 0, length 4, ... ; find "02 03 02 00 02 04".
    const std::vector<uint8_t> lengthAt{0x02, 0x03, 0x02, 0x00, 0x02, 0x04};
    auto at = std::search(wrongLength.begin(), wrongLength.end(), lengthAt.begin(), lengthAt.end());
    ASSERT_NE(at, wrongLength.end());
    at[5] = 0x40;
    EXPECT_EQ(loadError(wrongLength), 15498u);
    at[5] = 0x04;
    at[3] = 0x10;  // offset 16 in a 4-byte logical record
    EXPECT_EQ(loadError(wrongLength), 15498u);

    // A truncated stream raises the reader's error and leaves no half-built fields behind.
    std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
    TestDictionary t;
    EXPECT_THROW(LoadItem(*t.Fields, cut), os::EReadError);
}

}  // namespace
}  // namespace kr
