/*
 * Checks how key descriptors compute key lengths, follow changes to the table's fields and files,
 * and travel in streams between engine versions. The first two tests build a dictionary in memory
 * and read back lengths, numbers and refusals after each change. The streaming tests save an item
 * for a given peer version, in places patch the bytes, and load the result into a second
 * descriptor. Steps within a test build on one another, so moving one changes the numbers expected
 * after it.
 */
#include "engine/dictionary/key_descriptors.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"

namespace kr {
namespace {

using namespace testing;

// The cast is unchecked, so the index must have a composite key; the no-null key class is used
// through it as well.
TkrCompKeyDescriptor& CompKey(TkrIndexDescriptor& aIndex) {
    return static_cast<TkrCompKeyDescriptor&>(aIndex.KeyDescriptor());
}

TEST(KeyDescriptors, KeyLengths) {
    TkrDataDictionary d;
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    fields.AddField(u"Number", u"", krtInt32, 0, 0, true);
    fields.AddField(u"Short", u"", krtShortString, 20, 0, true);
    fields.AddField(u"Text", u"", krtNullString, 40, 0, false);
    fields.AddField(u"Wide", u"", krtWideString, 40, 0, false);
    fields.AddField(u"Bytes", u"", krtByteArray, 16, 0, false);
    TkrMainIndicesDescriptor& indices = *d.IndicesDescriptor();

    TkrCompKeyDescriptor& comp = CompKey(indices.AddIndex(u"Comp", 0, idNone, u""));
    comp.Add(u"Number");
    comp.Add(u"Short");
    // The same two fields take 25 bytes in the no-null key below, so the plain composite key
    // spends one byte more: 25 + 1 = 26.
    EXPECT_EQ(comp.KeyLen(), 26u);
    EXPECT_FALSE(comp.CanContainNulls());  // both fields are required
    TkrCompKeyDescriptor& noNull =
        CompKey(indices.AddIndex(u"NoNull", 0, idNone, u"", &TkrNoNullCompKeyDescriptor::ClassInfo));
    noNull.Add(0);
    noNull.Add(1);
    EXPECT_EQ(noNull.KeyLen(), 25u);

    TkrCompKeyDescriptor& texts = CompKey(indices.AddIndex(u"Texts", 0, idNone, u""));
    TkrKeyFieldDescriptor& text = texts.Add(u"Text", &TkrTextKeyFieldDescriptor::ClassInfo);
    // Ten characters of this text take 11 bytes, one beyond the characters, while a length
    // overridden in bytes is taken as it stands: 30 gives 30.
    text.SetOverrideLengthChars(10);
    EXPECT_EQ(text.KeyChars(), 10);
    EXPECT_EQ(text.KeyLength(), 11);
    text.SetOverrideLengthBytes(30);
    EXPECT_EQ(text.KeyLength(), 30);
    text.SetOverrideLengthChars(30);  // the value the other override holds still counts as a change
    EXPECT_EQ(text.OverrideLengthChars(), 30);
    EXPECT_EQ(text.KeyLength(), 31);
    TkrKeyFieldDescriptor& wide = texts.Add(u"Wide");
    // Wide characters take two bytes each, and so does the extra one: (10 + 1) * 2 = 22.
    wide.SetOverrideLengthChars(10);
    EXPECT_EQ(wide.KeyLength(), 22);
    TkrKeyFieldDescriptor& bytes = texts.Add(u"Bytes");
    bytes.SetOverrideLengthBytes(4);
    EXPECT_EQ(bytes.KeyLength(), 4);
    // The extra byte is there once for the whole key, not once per field: 31 + 22 + 4 + 1 = 58. A
    // length cached when the fields were added would miss the overrides.
    EXPECT_EQ(texts.KeyLen(), 31u + 22 + 4 + 1);  // the key length follows every change

    // Null placement: a key field that filters nulls out cannot contain any.
    EXPECT_TRUE(text.CanContainNulls());
    text.SetNullBehaviour(nbFilterNull);
    EXPECT_FALSE(text.CanContainNulls());

    // A no-null key needs required fields; an empty key is refused.
    noNull.Add(u"Text");
    // Add accepts the field; the missing required mark only comes out when CheckValid runs.
    EXPECT_TRUE(
        Contains(MessageOf([&] { noNull.CheckValid(false); }), u"Field \"Text\" is not marked as required"));
    noNull.Clear();
    EXPECT_TRUE(Contains(MessageOf([&] { noNull.CheckValid(false); }),
                         u"Composite key requires a minimum of one field"));
    // A key field naming no field of the table.
    comp.Add(9);
    // The table has five fields, 0 to 4, so 9 names none of them. Add takes the number and
    // CheckValid reports it.
    EXPECT_EQ(ErrorCodeOf([&] { comp.CheckValid(false); }), 9999u);
}

TEST(KeyDescriptors, KeyFieldsFollowTheFields) {
    TkrDataDictionary d;
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    for (const char16_t* name : {u"F0", u"F1", u"F2", u"F3", u"F4", u"F5"})
        fields.AddField(name, u"", krtInt32, 0, 0, false);
    TkrCompKeyDescriptor& key = CompKey(d.IndicesDescriptor()->AddIndex(u"Key", 0, idNone, u""));
    TkrKeyFieldDescriptor& a = key.Add(2);
    TkrKeyFieldDescriptor& b = key.Add(5);

    // One change to the field list and the numbers a and b must have after it. Change is a plain
    // function pointer, so the lambdas cannot capture and get the list as an argument.
    struct Step {
        const char* What;
        void (*Change)(TkrFieldsDescriptor&);
        int32_t A, B;
    };
    // The steps are cumulative. Inserting at 3 leaves F2 at 2 and pushes F5 from 5 to 6; moving 6
    // to 0 puts F5 first and F2 at 3; removing 1 takes out F0, so F2 falls to 2; moving 0 to 5
    // sends F5 behind F4 and F2 drops to 1. Appending shifts neither.
    const Step steps[] = {
        {"insert at 3",
         [](TkrFieldsDescriptor& f) { f.InsertFieldAt(3, u"New", u"", krtInt32, 0, 0, false); }, 2, 6},
        {"move 6 to 0", [](TkrFieldsDescriptor& f) { f.MoveField(6, 0); }, 3, 0},
        {"remove 1", [](TkrFieldsDescriptor& f) { f.RemoveField(1); }, 2, 0},
        {"move 0 to 5", [](TkrFieldsDescriptor& f) { f.MoveField(0, 5); }, 1, 5},
        {"insert at end", [](TkrFieldsDescriptor& f) { f.AddField(u"Last", u"", krtInt32, 0, 0, false); }, 1,
         5},
    };
    for (const Step& step : steps) {
        step.Change(fields);
        EXPECT_EQ(a.FieldNumber(), step.A) << step.What;
        EXPECT_EQ(b.FieldNumber(), step.B) << step.What;
    }
    EXPECT_EQ(b.Field()->Name(), u"F5");
    // The field a key uses cannot go; nothing changes.
    const int32_t count = fields.FieldCount();
    // After the steps the list is F1, F2, New, F3, F4, F5, Last, so number 5 is F5, which b uses.
    EXPECT_TRUE(Contains(MessageOf([&] { fields.RemoveField(5); }),
                         u"Cannot remove field F5 because it is still referenced by an index"));
    EXPECT_EQ(fields.FieldCount(), count);
    EXPECT_EQ(b.FieldNumber(), 5);

    // Nor the file an index lives in.
    d.FilesDescriptor().AddFile(u"IDX", krbs4k, u"");
    TkrIndexDescriptor& onFile = d.IndicesDescriptor()->AddIndex(u"OnFile", 1, idNone, u"");
    EXPECT_EQ(ErrorCodeOf([&] { d.FilesDescriptor().RemoveFile(1); }), 15502u);
    // Inserting in front of IDX pushes it from 1 to 2, and the index has to follow its file.
    d.FilesDescriptor().InsertFileAt(1, u"BLB", krbs4k, u"");
    EXPECT_EQ(onFile.FileNumber(), 2);
}

TEST(KeyDescriptors, IndexStreamForPeerVersions) {
    TkrDataDictionary d;
    d.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    TkrIndexDescriptor& index = d.IndicesDescriptor()->AddIndex(u"ByA", 0, idNull, u"");
    CompKey(index).Add(0);
    // The same index is refused for 20399 and written for 20400, which puts the boundary for
    // idNull between the two.
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(index, 20399); }), 12039u);
    const Bytes bytes = SaveItem(index, 20400);
    // The item header (ID and constraint name) is followed by version 2 and, after the engine and the
    // description, the ordinal of idNull.
    const Bytes idNullTail{0x02, 0x02, 0x06, 0x0B, 'k',  'r',  '1',  'x',  'D',  'e',  'f',
                           'a',  'u',  'l',  't',  0x12, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01};
    EXPECT_EQ(testing::FindBytes(bytes, idNullTail) < bytes.size(), true);

    // The copy starts with idNone and no key fields, so idNull and the one key field can only have
    // come from the stream.
    TkrIndexDescriptor& copy = d.IndicesDescriptor()->AddIndex(u"Copy", 0, idNone, u"");
    LoadItem(copy, bytes);
    EXPECT_EQ(copy.Dups(), idNull);
    EXPECT_EQ(CompKey(copy).KeyFieldCount(), 1);

    // A version nobody wrote.
    Bytes v3 = SaveItem(index, krEngineVersion);
    // Only the second byte of the pattern changes, from 2 to 3; the rest stays as saved, so the
    // refusal is due to the version.
    v3 = testing::ReplaceBytes(v3, {0x02, 0x02, 0x06, 0x0B}, {0x02, 0x03, 0x06, 0x0B});
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(copy, v3); }), 15498u);

    // An unregistered key-field class.
    Bytes unknown =
        testing::ReplaceBytes(SaveItem(index, krEngineVersion), testing::AsciiBytes("TkrKeyFieldDescriptor"),
                              testing::AsciiBytes("TkrKeyFieldDescriptoX"));
    // The altered name is as long as the real one, 21 characters, so lengths in the stream still
    // fit and the load gets as far as looking up the class.
    TkrIndexDescriptor& other = d.IndicesDescriptor()->AddIndex(u"Other", 0, idNone, u"");
    EXPECT_TRUE(Contains(MessageOf([&] { LoadItem(other, unknown); }),
                         u"KeyFieldDescriptor class is not supported: TkrKeyFieldDescriptoX"));
}

TEST(KeyDescriptors, KeyRecordsForOldPeers) {
    testing::RegisterTestFilter();
    TkrDataDictionary d;
    d.FieldsDescriptor().AddField(u"A", u"", krtNullString, 10, 0, false);
    TkrRefKeyDescriptor ref(&d);
    // Below 20000: the item header and, for a reference key, its version.
    EXPECT_EQ(SaveItem(ref, 19999), (Bytes{0x02, 0x01, 0x01, 0x00, 0x02, 0x01}));
    ref.SetFilter(std::make_unique<testing::TkrTestThresholdFilterDescriptor>(3));
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(ref, 19999); }), 12039u);

    // The filter travels with the key and takes part in its equality.
    TkrRefKeyDescriptor copy(&d);
    LoadItem(copy, SaveItem(ref, krEngineVersion));
    ASSERT_NE(copy.Filter(), nullptr);
    EXPECT_TRUE(copy.IsEqual(ref));
    // The filter class is the same, but a threshold of 4 against 3 is enough to make the keys
    // differ.
    copy.SetFilter(std::make_unique<testing::TkrTestThresholdFilterDescriptor>(4));
    EXPECT_FALSE(copy.IsEqual(ref));
    copy.SetFilter(nullptr);
    EXPECT_FALSE(copy.IsEqual(ref));

    // Key fields: version 1 refuses what an old peer would order differently.
    TkrCompKeyDescriptor key(&d);
    TkrKeyFieldDescriptor& plain = key.Add(0);
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(key, 19999); }), 0u);
    plain.SetNullBehaviour(nbBottom);
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(key, 19999); }), 12039u);
    // Moves away from nbBottom, so that the next refusal can be laid to the locale descriptor
    // alone.
    plain.SetNullBehaviour(nbTop);
    plain.AddLocaleDescriptor();
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(key, 19999); }), 12039u);

    // The extended text key field carries its locale inline for them.
    TkrCompKeyDescriptor extKey(&d);
    auto& ext =
        static_cast<TkrExtTextKeyFieldDescriptor&>(extKey.Add(0, &TkrExtTextKeyFieldDescriptor::ClassInfo));
    TkrLocaleDescriptor& locale = ext.AddLocaleDescriptor();
    locale.SetLocale(1031);
    locale.SetIgnoreNonSpace(true);
    ext.SetIgnoreCase(true);
    // The inline form for 19999 and the current form must both give back the same settings.
    for (const int32_t version : {19999, krEngineVersion}) {
        TkrCompKeyDescriptor read(&d);
        LoadItem(read, SaveItem(extKey, version));
        const auto& readExt = static_cast<const TkrExtTextKeyFieldDescriptor&>(read.KeyFields(0));
        // ASSERT leaves the test on a null, before the lines below dereference the descriptor.
        ASSERT_NE(readExt.LocaleDescriptor(), nullptr) << version;
        EXPECT_EQ(readExt.LocaleDescriptor()->Locale(), 1031u);
        EXPECT_TRUE(readExt.LocaleDescriptor()->IgnoreNonSpace());
        EXPECT_TRUE(readExt.IgnoreCase());
    }
    locale.SetOverrideStorageCodepage(65001);
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(extKey, 19999); }), 12039u);
}

TEST(KeyDescriptors, StandaloneIndex) {
    std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(3, u"Loose", 1);
    index->SetDups(idAll);
    index->SetDesc(u"a loose index");
    // No table stands behind this index, so key field 7 is accepted as a bare number.
    CompKey(*index).Add(7, &TkrTextKeyFieldDescriptor::ClassInfo);
    EXPECT_EQ(index->IndexFile(), nullptr);
    const Bytes bytes =
        testing::WrittenBytes([&](TkrWriter& w) { index->SaveStandalone(w, krEngineVersion); });
    os::BytesStream stream(bytes);
    TkrReader reader(stream);
    // Nothing but the reader is passed in, so the number and the name checked below must come from
    // the stream.
    std::unique_ptr<TkrIndexDescriptor> read = TkrIndexDescriptor::CreateStandaloneFromReader(reader);
    EXPECT_EQ(read->Number(), 3);
    EXPECT_EQ(read->Name(), u"Loose");
    EXPECT_TRUE(read->IsEqual(*index));
    EXPECT_EQ(ErrorCodeOf([] { TkrIndexDescriptor::CreateStandalone(0, u"bad;name", 0); }), 10022u);
}

}  // namespace
}  // namespace kr
