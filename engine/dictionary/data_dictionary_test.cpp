/*
 * Pins the byte form of a dictionary in its current and legacy layouts, and checks that what is
 * written can be read back and that what is damaged is refused. Small helpers spell out values as
 * raw bytes, so the expected streams do not depend on the writer under test. The round-trip tests
 * write a source dictionary to bytes, read them into a second one and compare the two by IsEqual,
 * by the bytes of a second write, or by both. Failure tests alter or cut those bytes first, and
 * look at the error and at the state that is left. The remaining tests cover defaults, the
 * read-only state, equality and the copies that take only fields.
 */
#include "engine/dictionary/data_dictionary.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/dictionary/validation_descriptors.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace testing;

// Tells whether a dictionary looks newly made, which is what a failed read must leave behind. The
// null test on the indices comes before IndexCount because a dictionary may have no indices
// descriptor. The ID counter, the header signature and the byte-order flag are not looked at, so a
// true result says nothing about them.
bool IsFresh(const TkrDataDictionary& d) {
    return d.FieldsDescriptor().FieldCount() == 0 && d.IndicesDescriptor() != nullptr &&
           d.IndicesDescriptor()->IndexCount() == 1 && d.FilesDescriptor().FileCount() == 1 &&
           d.Version() == 3 && d.BaseName().empty() && d.TablesDescriptor().TableCount() == 0 &&
           d.EncryptionEngine().empty();
}

// The stream vocabulary, written out by hand: the Integer in its smallest form, ASCII text in the String
// form (the empty text as a wide string of length 0), Booleans and item headers.
Bytes Int(int32_t aValue) {
    // One signed byte is enough here: -1 becomes 02 FF and 127 becomes 02 7F, while 128 already
    // needs the next form.
    if (aValue >= -128 && aValue <= 127) return {0x02, static_cast<uint8_t>(aValue)};
    // Shifts work on the unsigned value, so a negative number gives its two's complement bytes,
    // lowest byte first. The casts to uint8_t keep the low eight bits of each shifted value.
    const auto u = static_cast<uint32_t>(aValue);
    // 200 is 0x00C8 and becomes 03 C8 00. The order of the tests matters, since a value that fits
    // one byte fits here as well and must have been taken before.
    if (aValue >= -32768 && aValue <= 32767)
        return {0x03, static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)};
    // 100000 is 0x000186A0 and becomes 04 A0 86 01 00.
    return {0x04, static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}
// The empty text needs its own branch because the writer gives it the wide form with a 32-bit
// length of 0, not a short string of length 0.
Bytes Str(std::string_view aText) {
    return aText.empty() ? Bytes{0x12, 0x00, 0x00, 0x00, 0x00} : ShortString(aText);
}
// A Boolean is a single byte that is kind and value at once. The same two bytes mark a descriptor
// slot as filled or empty in the expected streams below.
const Bytes kTrue{0x09}, kFalse{0x08};
// The item header for peers of 20000 and above (version 3, no custom strings, the ID, no constraint
// name), and for older peers (version 1, no custom strings).
Bytes Header(int32_t aID) {
    // Header(5) gives 02 03 01 00, then 02 05 for the ID, then 12 00 00 00 00 for the empty
    // constraint name. The ID goes through Int, so the header grows by a byte once an ID passes
    // 127.
    Bytes bytes{0x02, 0x03, 0x01, 0x00};
    for (const Bytes& part : {Int(aID), Str("")}) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}
// The older header ends after the custom strings: a legacy stream carries neither descriptor IDs
// nor constraint names.
const Bytes kOldHeader{0x02, 0x01, 0x01, 0x00};
// Joins the parts in the order given. The expected streams are built with it as a flat list that
// can be read side by side with the layout.
Bytes Cat(std::initializer_list<Bytes> aParts) {
    Bytes bytes;
    for (const Bytes& part : aParts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

TEST(DataDictionary, ValueKindsOfTheStream) {
    const std::pair<std::function<void(TkrWriter&)>, Bytes> cases[] = {
        {[](TkrWriter& w) { w.WriteString(u""); }, {0x12, 0x00, 0x00, 0x00, 0x00}},
        {[](TkrWriter& w) { w.WriteString(u"ABC"); }, {0x06, 0x03, 0x41, 0x42, 0x43}},
        {[](TkrWriter& w) { w.WriteInteger(200); }, {0x03, 0xC8, 0x00}},
        {[](TkrWriter& w) { w.WriteInteger(100000); }, {0x04, 0xA0, 0x86, 0x01, 0x00}},
        {[](TkrWriter& w) { w.WriteInteger(-1); }, {0x02, 0xFF}},
        // UTF-8 only where it is shorter than twice the code units.
        {[](TkrWriter& w) { w.WriteString(u"a\u00E9"); }, {0x14, 0x03, 0x00, 0x00, 0x00, 0x61, 0xC3, 0xA9}},
        {[](TkrWriter& w) { w.WriteString(u"\u00E9"); }, {0x12, 0x01, 0x00, 0x00, 0x00, 0xE9, 0x00}},
        {[](TkrWriter& w) { w.WriteWideString(u"A"); }, {0x12, 0x01, 0x00, 0x00, 0x00, 0x41, 0x00}},
        {[](TkrWriter& w) { w.WriteIdent(u"BKD"); }, {0x07, 0x03, 'B', 'K', 'D'}},
        {[](TkrWriter& w) { w.WriteGuid(os::Guid{}); }, Cat({{0x0A, 0x10, 0x00, 0x00, 0x00}, Bytes(16, 0)})},
    };
    // The index is printed with a failure because the write calls have no name to show.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(WrittenBytes(cases[i].first), cases[i].second) << i;
}

// Pins what the constructor sets up. Streams and ID numbers in the later tests rest on these
// defaults, so a change here shifts the expected bytes there too.
TEST(DataDictionary, FreshDictionaryDefaults) {
    TkrDataDictionary d;
    EXPECT_EQ(d.Version(), 3);
    EXPECT_TRUE(d.UseByteOrderForWideString());
    EXPECT_FALSE(d.ReadOnly());
    EXPECT_EQ(d.HeaderSignature(), krHeaderSignatureCurrent);
    EXPECT_TRUE(d.EncryptionEngine().empty());
    ASSERT_NE(d.StreamDescriptor(), nullptr);
    EXPECT_EQ(d.StreamDescriptor()->StreamEngine(), u"kr1xDefault");
    EXPECT_EQ(d.StreamDescriptor()->HeaderSection(), "Stream");
    ASSERT_NE(d.RecordDescriptor(), nullptr);
    // ClassInfo is one static object per class, so equal addresses mean exactly this class and not
    // one derived from it.
    EXPECT_EQ(&d.RecordDescriptor()->ClassType(), &TkrBaseRecordDescriptor::ClassInfo);
    EXPECT_EQ(d.RecordDescriptor()->RecordEngine(), u"kr1xDefault");
    EXPECT_EQ(d.RecordDescriptor()->FileNumber(), 0);
    ASSERT_EQ(d.FilesDescriptor().FileCount(), 1);
    EXPECT_EQ(d.FilesDescriptor().FileDescriptor(0).Desc(), u"Data/DataDict File");
    EXPECT_EQ(d.FilesDescriptor().FileDescriptor(0).BlockSizeBytes(), 4096);
    const TkrMainIndicesDescriptor* indices = d.IndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(indices->IndicesEngine(), u"kr1xDefault");
    ASSERT_EQ(indices->IndexCount(), 1);
    EXPECT_EQ(indices->DefaultIndex(), 0);
    const TkrIndexDescriptor& sequential = indices->IndexDescriptor(0);
    EXPECT_EQ(sequential.Name(), u"Sequential Access Index");
    EXPECT_EQ(sequential.Desc(), u"Sequential Access Index");
    EXPECT_EQ(sequential.Dups(), idNone);
    EXPECT_EQ(sequential.FileNumber(), 0);
    EXPECT_EQ(&sequential.KeyDescriptor().ClassType(), &TkrRefKeyDescriptor::ClassInfo);
    EXPECT_EQ(sequential.KeyDescriptor().KeyLen(), 8u);
    EXPECT_EQ(d.BlobDescriptor(), nullptr);
    EXPECT_EQ(d.AutoIncDescriptor(), nullptr);
    EXPECT_EQ(d.LocaleDescriptor(), nullptr);
    EXPECT_EQ(d.FieldsDescriptor().FieldCount(), 0);
    // Holders, files, stream, record, file 0, indices, index and key drew IDs 1 .. 10 in that order.
    EXPECT_EQ(d.CurrentID(), 10);
    // The key is made last and so holds the highest ID, equal to the counter. The next descriptor
    // added to such a dictionary draws 11.
    EXPECT_EQ(sequential.KeyDescriptor().ID(), 10);
    EXPECT_EQ(d.UsableBlockSize(krbs64k), 65536);
    // A table needs a field.
    EXPECT_EQ(ErrorCodeOf([&] { d.CheckValid(false); }), 10003u);
}

// Shows that only the check for a build changes the dictionary, and that a read-only one refuses
// that change as it refuses any edit tried here.
TEST(DataDictionary, CheckForBuildRaisesTheVersionAndReadOnlyStopsChanges) {
    TkrDataDictionary d;
    // Without a field the check would stop with 10003 before anything about versions could be
    // seen.
    d.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    // The old signature is set so that its rise to the current one can be observed; a new
    // dictionary already has the current one.
    d.SetHeaderSignature(krHeaderSignatureOld);
    d.CheckValid(false);
    EXPECT_EQ(d.Version(), 3);
    d.CheckValid(true);
    EXPECT_EQ(d.Version(), 4);
    EXPECT_EQ(d.HeaderSignature(), krHeaderSignatureCurrent);

    d.MakeReadOnly();
    // The edits that follow go through different parts of the tree, namely fields, indices,
    // record, nested tables and the root itself. All of them must reach the one read-only flag
    // that the root holds.
    EXPECT_EQ(ErrorCodeOf([&] { d.FieldsDescriptor().AddField(u"B", u"", krtInt32, 0, 0, false); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { d.IndicesDescriptor()->AddIndex(u"X", 0, idNone, u""); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { d.RecordDescriptor()->SetRecordEngine(u"Static"); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { d.TablesDescriptor().AddTable(u"N"); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { d.SetEncryptionEngine(u"x"); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { d.Clear(); }), 15500u);
    EXPECT_TRUE(Contains(MessageOf([&] { d.FieldsDescriptor().FieldDescriptor(0).SetDesc(u"x"); }),
                         u"The data dictionary is read only"));
    d.CheckValid(true);  // version 4 and "KR!2": nothing to change at the root
    // The caches answer while read-only.
    EXPECT_EQ(d.FieldsDescriptor().RecordLength(), 8);

    TkrDataDictionary old;
    old.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    old.MakeReadOnly();
    // This dictionary is still at version 3, so the check for a build would have to raise it to 4.
    // The read-only state refuses that, and the version must be left as it was.
    EXPECT_EQ(ErrorCodeOf([&] { old.CheckValid(true); }), 15500u);
    EXPECT_EQ(old.Version(), 3);
}

// The switch is a setting outside the dictionary objects, so the test has to put it back to false
// before it ends or later tests would run under it.
TEST(DataDictionary, SwitchKeepsVersionThree) {
    // Set before the dictionary is made, because the constructor already looks at it: the new
    // dictionary starts without the byte-order flag, which otherwise starts as true.
    krSetDisable30900LocaleFixes(true);
    TkrDataDictionary d;
    d.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    EXPECT_FALSE(d.UseByteOrderForWideString());
    d.AddLocaleDescriptor().SetLocale(1031);
    d.CheckValid(true);
    EXPECT_EQ(d.Version(), 3);
    // No sorting version is recorded, and the locale goes out in its version 1 even to current peers.
    EXPECT_EQ(d.LocaleDescriptor()->BuildVersion(), nullptr);
    const Bytes bytes = DictionaryBytes(d, krEngineVersion);
    // The identifier takes 10 bytes, a kind, a length and 8 letters. Byte 10 is the kind of the
    // version Integer, so its value is at 11.
    EXPECT_EQ(bytes[Ident("KorvidDB").size() + 1], 3);
    // The version Integer directly follows the item header, so a match proves that the locale was
    // written in version 1. FindBytes must give a position below the size, which means that the
    // sequence is there.
    const Bytes localeBody = Cat({Str("TkrLocaleDescriptor"), Header(d.LocaleDescriptor()->ID()), Int(1)});
    EXPECT_LT(FindBytes(bytes, localeBody), bytes.size());

    // A dictionary already at version 4 goes back to 3, and its wide keys to the locale-0 compare.
    krSetDisable30900LocaleFixes(false);
    // Made while the switch is off, so it takes the byte-order flag and the check raises it to 4.
    // Turning the switch on afterwards must undo both.
    TkrDataDictionary current;
    current.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    current.CheckValid(true);
    // The two assertions stand while the switch is off. A return from the test at this point
    // leaves no changed setting behind.
    ASSERT_EQ(current.Version(), 4);
    ASSERT_TRUE(current.UseByteOrderForWideString());
    krSetDisable30900LocaleFixes(true);
    current.CheckValid(true);
    EXPECT_EQ(current.Version(), 3);
    EXPECT_FALSE(current.UseByteOrderForWideString());
    krSetDisable30900LocaleFixes(false);
}

// Checks only the two ends of the stream, so a fault in the opening or the closing marker shows up
// here without the noise of a whole-stream comparison.
TEST(DataDictionary, StreamStartsAsSpecified) {
    TkrDataDictionary d;
    d.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    d.CheckValid(true);
    const Bytes bytes = DictionaryBytes(d, krEngineVersion);
    Bytes expected = Ident("KorvidDB");
    // In order: 02 04 is version 4, then the four signature letters without kind or length, then
    // the empty encryption engine in wide form, and 09 for the byte-order flag, which is on.
    expected.insert(expected.end(), {0x02, 0x04, 'K', 'R', '!', '2', 0x12, 0x00, 0x00, 0x00, 0x00, 0x09});
    const Bytes slot = Ident("StreamDescriptor");
    expected.insert(expected.end(), slot.begin(), slot.end());
    expected.push_back(0x09);
    const Bytes name = ShortString("TkrBaseStreamDescriptor");
    expected.insert(expected.end(), name.begin(), name.end());
    // The slice below would run past the end of a shorter stream, so the size is asserted first
    // and ends the test if it fails.
    ASSERT_GE(bytes.size(), expected.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    const Bytes closing = Ident("KorvidDB");
    EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(closing.size()), bytes.end()), closing);
}

// The opening of every stream up to the encryption engine: marker, version, "KR!2", no engine.
Bytes Opening(int32_t aVersion) {
    // The signature goes in as bare letters, since it is stored without a kind byte. With an empty
    // engine the opening is 10 + 2 + 4 + 5 = 21 bytes long, and in version 4 the byte-order flag
    // comes right after it.
    return Cat({Ident("KorvidDB"), Int(aVersion), AsciiBytes("KR!2"), Str("")});
}
const Bytes kKr1x = Str("kr1xDefault"), kSequential = Str("Sequential Access Index");

TEST(DataDictionary, CurrentStreamByteForByte) {
    // A fresh dictionary with one field, checked for a build. IDs: the holders of fields, custom
    // descriptors and nested tables 1 .. 3, the files 4, stream 5, record 6, file 0 7, indices 8, the
    // sequential index 9 and its key 10, the field 11; the root itself has none.
    TkrDataDictionary d;
    // The field is added after the constructor has drawn IDs 1 to 10, so it gets 11. That is also
    // the counter expected near the end of the stream.
    d.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    d.CheckValid(true);
    // clang-format off
    const Bytes expected = Cat({
        Opening(4), kTrue,
        Ident("StreamDescriptor"), kTrue, Str("TkrBaseStreamDescriptor"), Header(5), Int(1), kKr1x,
        Ident("FilesDescriptor"), kTrue, Str("TkrFilesDescriptor"), Header(4), Int(1), Int(1),
            Str("TkrFileDescriptor"), Str(""), Header(7), Int(1), Str("Data/DataDict File"), Int(4096),
            Int(4), Int(1),
        // The root table's body.
        Header(0), Int(1),
        Ident("LocaleDescriptor"), Int(1), kFalse,
        Ident("RecordDescriptor"), kTrue, Str("TkrBaseRecordDescriptor"), Header(6), Int(2), kKr1x, Int(0),
        Ident("BlobDescriptor"), kFalse,
        Ident("FieldsDescriptor"), kTrue, Str("TkrFieldsDescriptor"), Header(1), Int(2), Int(1),
            Str("TkrFieldDescriptor"), Str("A"), Str(""), Str("krtInt32"), Int(10), Int(0), kFalse,
            Header(11), Int(3), Int(0), Int(4), kFalse, kFalse, Int(1), kFalse, kFalse,
            Int(4), Int(4), kFalse,
        Ident("IndicesDescriptor"), kTrue, Str("TkrMainIndicesDescriptor"), Header(8), Int(1), kKr1x, Int(1),
            Str("TkrIndexDescriptor"), Str("TkrRefKeyDescriptor"), kSequential, Int(0),
            Header(9), Int(1), kKr1x, kSequential, kFalse,
            Header(10), Ident("BKD"), Int(1), kFalse, Int(1),
            Int(1), Int(0),
        Ident("AutoIncDescriptor"), kFalse,
        Ident("CustomDescsDescriptor"), kTrue, Str("TkrCustomDescsDescriptor"), Header(2), Int(1), Int(0),
        Ident("TablesDescriptor"), kTrue, Str("TkrTablesDescriptor"), Header(3), Int(1), Int(0),
        Ident("CurrentID"), Int(11),
        Ident("KorvidDB"),
    });
    // clang-format on
    EXPECT_EQ(DictionaryBytes(d, krEngineVersion), expected);
    // The copy reads the bytes written out by hand rather than those of the writer. A mistake made
    // alike in writer and reader would therefore still be noticed.
    TkrDataDictionary copy;
    ReadDictionary(copy, expected);
    EXPECT_EQ(DictionaryBytes(copy, krEngineVersion), expected);

    // Peers below 30900 get version 3, the same stream without the byte-order flag.
    Bytes version3 = expected;
    const size_t versionAt = Ident("KorvidDB").size() + 1;
    // Versions 3 and 4 both use the one-byte Integer form, so changing the value in place leaves
    // the rest of the stream where it was.
    version3[versionAt] = 3;
    const size_t flagAt = Opening(4).size();
    // Makes sure that the byte about to be erased is the flag. If the opening changed its length,
    // the erase would silently remove something else.
    ASSERT_EQ(version3[flagAt], 0x09);
    version3.erase(version3.begin() + static_cast<std::ptrdiff_t>(flagAt));
    EXPECT_EQ(DictionaryBytes(d, 30899), version3);
}

// Pins the layout for peers below 20000, where record and BLOB descriptors come before the files,
// fields and indices, and two record lengths follow the indices.
TEST(DataDictionary, LegacyStreamByteForByte) {
    TkrDataDictionary d;
    // The base file is 0, so this one becomes file 1 and the next one file 2. The index added
    // below uses file 2.
    d.FilesDescriptor().AddFile(u"BLB", krbs8k, u"");
    d.FilesDescriptor().AddFile(u"IDX", krbs4k, u"");
    d.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    d.FieldsDescriptor().AddField(u"M", u"", krtBlob, 0, 0, false);
    // The legacy BLOB descriptor has no room for a file number. File 1 goes out with kind 2
    // instead, and the reader finds the number again from that.
    d.AddBlobDescriptor(&TkrBaseBlobDescriptor::ClassInfo).SetFileNumber(1);
    auto& key = static_cast<TkrCompKeyDescriptor&>(
        d.IndicesDescriptor()->AddIndex(u"ByA", 2, idAll, u"").KeyDescriptor());
    // The key consists of field 0 alone, written as one key field descriptor with field number 0.
    key.Add(0);
    d.CustomDescsDescriptor().AddCustom(u"Notes");
    // The check raises the dictionary to version 4, yet the peer decides what is written, so the
    // stream says 2. The record holds 4 bytes for A and 8 for M, which makes 12. That is already
    // aligned, so the plain and the aligned length are the same.
    d.CheckValid(true);
    // clang-format off
    const Bytes expected = Cat({
        Opening(2), kKr1x, kKr1x, kKr1x,
        Ident("RecordDescriptor"), kTrue, Str("TkrBaseRecordDescriptor"), kOldHeader, Int(1), kKr1x,
        Ident("BlobDescriptor"), kTrue, Str("TkrBaseBlobDescriptor"), kOldHeader, Int(1), kKr1x,
        // Files with their kinds: 0 the base file, 2 the BLOB file, 1 any other.
        Ident("FileDescriptor"), Int(3),
            Str("TkrFileDescriptor"), Str(""), Int(0), kOldHeader, Int(1), Str("Data/DataDict File"),
            Int(4096), Int(4), Int(1),
            Str("TkrFileDescriptor"), Str("BLB"), Int(2), kOldHeader, Int(1), Str(""), Int(8192), Int(4),
            Int(1),
            Str("TkrFileDescriptor"), Str("IDX"), Int(1), kOldHeader, Int(1), Str(""), Int(4096), Int(4),
            Int(1),
        Ident("FieldDescriptor"), Int(2),
            Str("TkrFieldDescriptor"), Str("A"), Str(""), Str("krtInt32"), Int(10), Int(0), kFalse,
            kOldHeader, Int(1), Int(0), Int(4), kFalse, kFalse,
            Str("TkrFieldDescriptor"), Str("M"), Str(""), Str("krtBlob"), Int(0), Int(0), kFalse,
            kOldHeader, Int(1), Int(4), Int(8), kFalse, kFalse,
        Ident("IndexDescriptor"), Int(2),
            Str("TkrIndexDescriptor"), Str("TkrRefKeyDescriptor"), kSequential, Int(0),
            kOldHeader, Int(1), kKr1x, kSequential, kFalse, kOldHeader, Int(1),
            Str("TkrIndexDescriptor"), Str("TkrCompKeyDescriptor"), Str("ByA"), Int(2),
            kOldHeader, Int(1), kKr1x, Str(""), kTrue, kOldHeader, Int(1), Int(1),
            Str("TkrKeyFieldDescriptor"), Int(0), kOldHeader, Int(1), Str(""), Str(""), kTrue,
            Int(0),
        Int(12), Int(12),
        Ident("CustomDescriptor"), Int(1), Str("TkrBaseCustomDescriptor"), Str("Notes"), kOldHeader,
        Ident("KorvidDB"),
    });
    // clang-format on
    EXPECT_EQ(DictionaryBytes(d, 19999), expected);
    // Read back and written again, the legacy stream is the same.
    TkrDataDictionary copy;
    ReadDictionary(copy, expected);
    EXPECT_EQ(copy.Version(), 2);
    EXPECT_EQ(copy.BlobDescriptor()->FileNumber(), 1);
    // The legacy index stores duplicates as a Boolean, and true must come back as idAll.
    EXPECT_EQ(copy.IndicesDescriptor()->IndexDescriptor(1).Dups(), idAll);
    EXPECT_EQ(DictionaryBytes(copy, 19999), expected);
}

TEST(DataDictionary, UnknownClassNamesAreNamedWithTheirRole) {
    TkrDataDictionary source;
    BuildRichDictionary(source);
    // Added so that the compression descriptor's class name occurs in the stream; the last entry
    // of the table below looks for it.
    static_cast<TkrHeapRecordDescriptor*>(source.GetChild(u"Lines").RecordDescriptor())
        ->AddRecordCompressionDescriptor();
    source.CheckValid(true);
    const Bytes bytes = DictionaryBytes(source, krEngineVersion);
    // Each class name in turn (its first place in the stream) replaced by one no family knows.
    const std::pair<std::string_view, std::u16string_view> roles[] = {
        {"TkrBaseStreamDescriptor", u"StreamDescriptor"},
        {"TkrFilesDescriptor", u"FilesDescriptor"},
        {"TkrFileDescriptor", u"FileDescriptor"},
        {"TkrLocaleDescriptor", u"LocaleDescriptor"},
        {"TkrBaseRecordDescriptor", u"RecordDescriptor"},
        {"TkrHeapBlobDescriptor", u"BlobDescriptor"},
        {"TkrBaseHeapDescriptor", u"HeapDescriptor"},
        {"TkrBaseBlockHeapDescriptor", u"BlockHeapDescriptor"},
        {"TkrFieldsDescriptor", u"FieldsDescriptor"},
        {"TkrFieldDescriptor", u"FieldDescriptor"},
        {"TkrConstDefaultValueDescriptor", u"DefaultValueDescriptor"},
        {"TkrFieldValidationsDescriptor", u"ValidationsDescriptor"},
        {"TkrMinMaxValidationDescriptor", u"ValidationDescriptor"},
        {"TkrKeyFieldDescriptor", u"KeyFieldDescriptor"},
        {"TkrFieldsValidationsDescriptor", u"ValidationsDescriptor"},
        {"TkrMainIndicesDescriptor", u"IndicesDescriptor"},
        {"TkrIndexDescriptor", u"IndexDescriptor"},
        {"TkrRefKeyDescriptor", u"KeyDescriptor"},
        {"TkrAdvAutoIncDescriptor", u"AutoIncDescriptor"},
        {"TkrCustomDescsDescriptor", u"CustomDescsDescriptor"},
        {"TkrBaseCustomDescriptor", u"CustomDescriptor"},
        {"TkrTablesDescriptor", u"TablesDescriptor"},
        {"TkrNestedTableDescriptor", u"TableDescriptor"},
        {"TkrHeapRecordDescriptor", u"RecordDescriptor"},
        {"TkrBaseRecordCompressionDescriptor", u"RecordCompressionDescriptor"},
    };
    for (const auto& [className, role] : roles) {
        SCOPED_TRACE(std::string(className));
        TkrDataDictionary d;
        try {
            // The name is replaced together with its length byte. The new name has 15 letters, so
            // with the old length the reader would take too many or too few characters and fail
            // for another reason than the unknown class.
            ReadDictionary(d, ReplaceBytes(bytes, ShortString(className), ShortString("TkrUnknownThing")));
            ADD_FAILURE() << "read";
        } catch (const EkrBaseException& e) {
            // An unknown class has its own code, apart from 15498 for a malformed stream, and the
            // message must give both the role and the name that was not found.
            EXPECT_EQ(e.GetErrorCode(), 15499u);
            EXPECT_TRUE(
                Contains(e.Message(), std::u16string(role) + u" class is not supported: TkrUnknownThing"))
                << std::string(e.Message().begin(), e.Message().end());
        }
        EXPECT_TRUE(IsFresh(d));
    }
}

TEST(DataDictionary, CurrentRoundTripKeepsEverything) {
    TkrDataDictionary source;
    BuildRichDictionary(source);
    source.CheckValid(true);
    const Bytes bytes = DictionaryBytes(source, krEngineVersion);

    TkrDataDictionary copy;
    // The base name is passed in because the stream does not carry it. Full names of nested tables
    // start with it, as in Orders:Lines:Details.
    ReadDictionary(copy, bytes, u"Orders");
    EXPECT_TRUE(copy.IsEqual(source));
    EXPECT_TRUE(source.IsEqual(copy));
    EXPECT_EQ(copy.Version(), 4);
    EXPECT_EQ(copy.BaseName(), u"Orders");
    EXPECT_EQ(copy.CurrentID(), source.CurrentID());
    EXPECT_EQ(copy.FieldsDescriptor().FieldDescriptor(2).ID(),
              source.FieldsDescriptor().FieldDescriptor(2).ID());
    EXPECT_EQ(copy.GetChild(u"Lines:Details").btdFullName(), u"Orders:Lines:Details");
    // Compares addresses: the name must lead to the index inside the copy itself, so the lookup
    // has to be built up again while reading.
    EXPECT_EQ(copy.GetConstraintByName(u"ix_name"), &copy.IndicesDescriptor()->IndexDescriptor(1));
    EXPECT_EQ(copy.IndicesDescriptor()->IndexDescriptor(2).KeyDescriptor().Filter()->ClassType().Name,
              u"TkrTestThresholdFilterDescriptor");
    // Written again, the copy gives the same bytes.
    EXPECT_EQ(DictionaryBytes(copy, krEngineVersion), bytes);

    // A descriptor added after reading draws an ID above every stored one.
    const int32_t counter = copy.CurrentID();
    // The counter is taken before this call because AddCustom raises it. An ID at or below a
    // stored one would give two descriptors the same number.
    EXPECT_EQ(copy.CustomDescsDescriptor().AddCustom(u"More").ID(), counter + 1);

    // Assign copies through the stream, IDs and counter included.
    TkrDataDictionary assigned;
    assigned.Assign(source);
    EXPECT_TRUE(assigned.IsEqual(source));
    EXPECT_EQ(assigned.CurrentID(), source.CurrentID());
    EXPECT_EQ(assigned.IndicesDescriptor()->IndexDescriptor(3).ID(),
              source.IndicesDescriptor()->IndexDescriptor(3).ID());
}

TEST(DataDictionary, ReadingAgainStartsOver) {
    // The settings of the item headers of the root and of the holders it keeps in place are not added to
    // those of what was read before.
    TkrDataDictionary source;
    BuildRichDictionary(source);
    // Marks the root and the holders that stay in place when a dictionary is read again. Strings
    // appended to these by a second read would appear twice.
    source.CustomStrings().push_back(u"root");
    source.SetConstraintName(u"PK_Orders");
    source.FieldsDescriptor().CustomStrings().push_back(u"fields");
    source.FilesDescriptor().CustomStrings().push_back(u"files");
    source.TablesDescriptor().CustomStrings().push_back(u"tables");
    source.CheckValid(true);
    const Bytes bytes = DictionaryBytes(source, krEngineVersion);
    TkrDataDictionary copy;
    ReadDictionary(copy, bytes);
    // The second read goes into the same object on purpose; the first has already filled the
    // headers that must now be replaced.
    ReadDictionary(copy, bytes);
    EXPECT_TRUE(copy.IsEqual(source));
    EXPECT_EQ(copy.CustomStrings(), std::vector<std::u16string>{u"root"});
    EXPECT_EQ(copy.FilesDescriptor().CustomStrings(), std::vector<std::u16string>{u"files"});
    EXPECT_EQ(DictionaryBytes(copy, krEngineVersion), bytes);
    // Cleared, it is a fresh dictionary again, without them.
    copy.Clear();
    EXPECT_TRUE(IsFresh(copy));
    EXPECT_FALSE(copy.HasCustomStrings() || copy.FieldsDescriptor().HasCustomStrings() ||
                 copy.FilesDescriptor().HasCustomStrings() || copy.TablesDescriptor().HasCustomStrings());
    EXPECT_TRUE(copy.ConstraintName().empty());
    // The lookup by constraint name must forget the root's name too, not only the text that the
    // root returns.
    EXPECT_EQ(copy.GetConstraintByName(u"PK_Orders"), nullptr);
}

TEST(DataDictionary, PeersBelow30900GetVersionThree) {
    TkrDataDictionary source;
    BuildRichDictionary(source);
    source.CheckValid(true);
    // 30899 is the highest peer version that still gets version 3.
    const Bytes bytes = DictionaryBytes(source, 30899);
    EXPECT_EQ(bytes[10], 0x02);
    EXPECT_EQ(bytes[11], 0x03);
    // "kr1xDefault" takes bytes 16 .. 28; the "StreamDescriptor" slot follows: no byte-order flag.
    EXPECT_EQ(bytes[29], 0x07);

    TkrDataDictionary copy;
    ReadDictionary(copy, bytes);
    EXPECT_EQ(copy.Version(), 3);
    // A version 3 stream has no such flag, so the reader must turn it off, although a new
    // dictionary starts with it on.
    EXPECT_FALSE(copy.UseByteOrderForWideString());
    // The parts are compared one by one, since the dictionaries as a whole differ in the
    // byte-order flag.
    EXPECT_TRUE(copy.FieldsDescriptor().IsEqual(source.FieldsDescriptor()));
    EXPECT_TRUE(copy.IndicesDescriptor()->IsEqual(*source.IndicesDescriptor()));
    EXPECT_TRUE(copy.TablesDescriptor().IsEqual(source.TablesDescriptor()));
    EXPECT_EQ(copy.CurrentID(), source.CurrentID());
    // The byte-order flag orders wide keys: dropping it is a change of the table.
    EXPECT_FALSE(copy.IsEqual(source));
}

TEST(DataDictionary, PeersBelow20000GetTheLegacyLayout) {
    TkrDataDictionary source;
    BuildLegacyDictionary(source);
    source.CheckValid(true);
    // Without this the comparison below would fail for the flag alone, because a legacy read
    // leaves it off.
    source.SetUseByteOrderForWideString(false);  // old peers know no such flag
    const Bytes bytes = DictionaryBytes(source, 19999);
    EXPECT_EQ(bytes[11], 0x02);
    const Bytes current = AsciiBytes("CurrentID");
    // The counter's identifier must not occur at all, since the legacy layout knows no IDs.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), current.begin(), current.end()), bytes.end());

    TkrDataDictionary copy;
    ReadDictionary(copy, bytes);
    EXPECT_EQ(copy.Version(), 2);
    EXPECT_TRUE(copy.IsEqual(source));
    EXPECT_EQ(copy.BlobDescriptor()->FileNumber(), 1);
    EXPECT_FALSE(copy.RequiresPack());

    // What the legacy layout cannot carry is refused, not dropped.
    const std::vector<std::function<void(TkrDataDictionary&)>> refused = {
        [](TkrDataDictionary& d) { d.AddLocaleDescriptor(); },
        [](TkrDataDictionary& d) { d.TablesDescriptor().AddTable(u"Lines"); },
        [](TkrDataDictionary& d) { d.FieldsDescriptor().AddField(u"G", u"", krtGuid, 0, 0, false); },
        [](TkrDataDictionary& d) { d.FieldsDescriptor().AddField(u"B", u"", krtFmtBCD, 10, 2, false); },
        [](TkrDataDictionary& d) { d.AddAutoIncDescriptor(&TkrAdvAutoIncDescriptor::ClassInfo); },
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        TkrDataDictionary d;
        BuildLegacyDictionary(d);
        // Each change is made to a newly built dictionary that could otherwise be written for the
        // old peer, so the refusal can only come from this one change.
        refused[i](d);
        EXPECT_TRUE(
            Contains(MessageOf([&] { DictionaryBytes(d, 19999); }), u"Higher dictionary version required"))
            << i;
    }
    // Descriptors of the table-descriptor layout refuse old peers.
    TkrDataDictionary withValidation;
    BuildLegacyDictionary(withValidation);
    withValidation.FieldsDescriptor().FieldDescriptor(1).AddValidations();
    // This refusal has a code of its own, 12039, and is raised for the validations, not for the
    // dictionary version.
    EXPECT_EQ(ErrorCodeOf([&] { DictionaryBytes(withValidation, 19999); }), 12039u);
}

// The legacy stream of BuildLegacyDictionary with its version set to 1 (no aligned length stored).
Bytes VersionOneStream() {
    TkrDataDictionary source;
    BuildLegacyDictionary(source);
    source.FieldsDescriptor().RemoveField(2);  // 4 + 22 bytes: 26 unaligned, 28 aligned
    Bytes bytes = DictionaryBytes(source, 19999);
    // Only the version value is changed here; the layout still has to follow, which the erase at
    // the end does.
    bytes[11] = 0x01;
    // The two record lengths stand right before this identifier. Both are below 128 and take two
    // bytes each, so the last four bytes are 02 1A 02 1C.
    const size_t custom = FindBytes(bytes, Ident("CustomDescriptor"));
    // ... 02 1A 02 1C then the identifier: drop the aligned length.
    EXPECT_EQ(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(custom) - 4,
                    bytes.begin() + static_cast<std::ptrdiff_t>(custom)),
              (Bytes{0x02, 26, 0x02, 28}));
    // Removes the second length, 28. Version 1 stores only the plain 26, and a reader of that
    // version would otherwise take the leftover length for the start of the next part.
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(custom) - 2,
                bytes.begin() + static_cast<std::ptrdiff_t>(custom));
    return bytes;
}

// A copy for a sort keeps the source's record layout and byte-order flag and drops its indexes, whether
// the fields alone give that layout (a current dictionary) or not (version 1 keeps the null bitmap right
// after the values).
TEST(DataDictionary, AssignFieldsForRecordsKeepsTheLayout) {
    TkrDataDictionary rich;
    BuildRichDictionary(rich);
    // Turned off because a new copy starts with the flag on. Only a copy that really takes the
    // flag over can then agree with the source.
    rich.SetUseByteOrderForWideString(false);
    TkrDataDictionary v1;
    ReadDictionary(v1, VersionOneStream());
    // Guards the purpose of the second source: were its length already 28, both sources would be
    // laid out alike and the harder case would go untested.
    ASSERT_EQ(v1.FieldsDescriptor().LogRecLenAlign(), 26);
    for (const TkrDataDictionary* source : {&rich, &v1}) {
        const TkrFieldsDescriptor& from = source->FieldsDescriptor();
        TkrDataDictionary copy;
        copy.AssignFieldsForRecords(*source);
        const TkrFieldsDescriptor& to = copy.FieldsDescriptor();
        EXPECT_EQ(copy.IndicesDescriptor(), nullptr) << source->Version();
        EXPECT_EQ(copy.UseByteOrderForWideString(), source->UseByteOrderForWideString()) << source->Version();
        EXPECT_EQ(to.LogRecLenAlign(), from.LogRecLenAlign()) << source->Version();
        EXPECT_EQ(to.RecordLength(), from.RecordLength()) << source->Version();
        ASSERT_EQ(to.FieldCount(), from.FieldCount()) << source->Version();
        for (int32_t i = 0; i < to.FieldCount(); ++i) {
            EXPECT_EQ(to.FieldDescriptor(i).Type(), from.FieldDescriptor(i).Type()) << i;
            // Equal offsets matter as much as equal lengths, since a key engine or a sort reads
            // the source's records through the copy.
            EXPECT_EQ(to.FieldDescriptor(i).Offset(), from.FieldDescriptor(i).Offset()) << i;
        }
    }
    TkrDataDictionary copy;
    copy.AssignFieldsForRecords(rich);
    // Field 6 has a locale of its own. It must come along, or text would be compared by other
    // rules than in the source.
    EXPECT_EQ(copy.FieldsDescriptor().FieldDescriptor(6).LocaleDescriptor()->Locale(), 1049u);
}

TEST(DataDictionary, LegacyReads) {
    // Version 1: the null bitmap directly after the values; a pack is needed until the check for a build.
    TkrDataDictionary v1;
    ReadDictionary(v1, VersionOneStream());
    EXPECT_EQ(v1.Version(), 1);
    EXPECT_EQ(v1.FieldsDescriptor().LogRecLenAlign(), 26);
    EXPECT_EQ(v1.FieldsDescriptor().RecordLength(), 32);
    EXPECT_TRUE(v1.RequiresPack());
    // The check for a build raises version 1 to 4 and aligns the values, from 26 to 28 bytes. The
    // layout is then the current one, which is why no pack is asked for any more.
    v1.CheckValid(true);
    EXPECT_EQ(v1.Version(), 4);
    EXPECT_EQ(v1.FieldsDescriptor().LogRecLenAlign(), 28);
    EXPECT_FALSE(v1.RequiresPack());

    // Without a BLOB descriptor the reader still makes a heap BLOB descriptor.
    TkrDataDictionary noBlob;
    noBlob.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false);
    TkrDataDictionary read;
    // The legacy stream is written from a dictionary with an empty BLOB slot, so the descriptor
    // found afterwards can only come from the reader.
    ReadDictionary(read, DictionaryBytes(noBlob, 19999));
    ASSERT_NE(read.BlobDescriptor(), nullptr);
    EXPECT_EQ(&read.BlobDescriptor()->ClassType(), &TkrHeapBlobDescriptor::ClassInfo);

    // Files of kind 2 name the BLOB file; a second one is refused.
    TkrDataDictionary twoFiles;
    BuildLegacyDictionary(twoFiles);
    twoFiles.FilesDescriptor().AddFile(u"BL2", krbs4k, u"");
    const Bytes good = DictionaryBytes(twoFiles, 19999);
    // A file's kind directly follows its extension, so the extension with the bytes 02 01 finds
    // the kind of BL2. The replacements keep the length and turn kind 1, any other file, into kind
    // 2 or 0.
    Bytes kinds = ShortString("BL2");
    kinds.insert(kinds.end(), {0x02, 0x01});
    Bytes blobKind = ShortString("BL2");
    blobKind.insert(blobKind.end(), {0x02, 0x02});
    TkrDataDictionary refused;
    EXPECT_TRUE(Contains(MessageOf([&] { ReadDictionary(refused, ReplaceBytes(good, kinds, blobKind)); }),
                         u"A BLOB file has already been defined"));
    EXPECT_TRUE(IsFresh(refused));
    Bytes baseKind = ShortString("BL2");
    baseKind.insert(baseKind.end(), {0x02, 0x00});
    // Kind 0 belongs to the base file, which the stream already has as its first file. A second
    // one is refused as a malformed stream.
    EXPECT_EQ(ErrorCodeOf([&] { ReadDictionary(refused, ReplaceBytes(good, kinds, baseKind)); }), 15498u);
}

TEST(DataDictionary, MalformedStreamsAreRefusedAndLeaveAFreshDictionary) {
    TkrDataDictionary source;
    BuildRichDictionary(source);
    source.CheckValid(true);
    const Bytes bytes = DictionaryBytes(source, krEngineVersion);

    // Cut short anywhere.
    for (size_t length = 0; length < bytes.size(); ++length) {
        TkrDataDictionary d;
        // The old name gives the failed read something to clear. IsFresh asks for an empty base
        // name, so a read that failed without clearing would show.
        d.SetBaseName(u"Old");
        const uint32_t code =
            ErrorCodeOf([&] { ReadDictionary(d, Bytes(bytes.begin(), bytes.begin() + length)); });
        // An assertion, so the first bad length ends the test instead of filling the report with a
        // failure for each longer cut. The whole stream is not among the lengths tried.
        ASSERT_NE(code, 0u) << length;
        ASSERT_TRUE(IsFresh(d)) << length;
    }

    TkrDataDictionary d;
    // A version beyond 4, a wrong marker.
    Bytes version = bytes;
    // Byte 11 is the value of the version, and 5 is the first one beyond the highest known.
    version[11] = 5;
    EXPECT_EQ(ErrorCodeOf([&] { ReadDictionary(d, version); }), 15498u);
    EXPECT_TRUE(Contains(MessageOf([&] { ReadDictionary(d, version); }), u"Incompatible stream"));
    EXPECT_EQ(ErrorCodeOf([&] {
                  ReadDictionary(d, ReplaceBytes(bytes, AsciiBytes("KorvidDB"), AsciiBytes("KorvidDX")));
              }),
              15498u);
    // A class nobody registered.
    EXPECT_TRUE(Contains(MessageOf([&] {
                             // Both names have 23 letters. Only the letters are replaced, so the
                             // length byte in front remains right and the reader gets as far as
                             // looking up the class.
                             ReadDictionary(d, ReplaceBytes(bytes, AsciiBytes("TkrBaseStreamDescriptor"),
                                                            AsciiBytes("TkrBogusStreamDescriptr")));
                         }),
                         u"StreamDescriptor class is not supported: TkrBogusStreamDescriptr"));
    // A length beyond the end of the stream: the encryption engine's text, and the key filter's size.
    Bytes engine = ShortString("kr1xDefault");
    EXPECT_EQ(ErrorCodeOf([&] {
                  // The four bytes after the kind are a length of 2147483647, lowest byte first,
                  // far more than the stream holds.
                  ReadDictionary(d, ReplaceBytes(bytes, engine, Bytes{0x0C, 0xFF, 0xFF, 0xFF, 0x7F}));
              }),
              15498u);
    const Bytes filterName = AsciiBytes("TkrTestThresholdFilterDescriptor");
    Bytes huge = bytes;
    // The length byte sits just before the name, and the size before it takes two bytes, a kind
    // and a value. The kind is therefore at frame - 2.
    const size_t frame = FindBytes(huge, filterName) - 1;  // the frame's length byte
    ASSERT_EQ(huge[frame - 2], 0x02);                      // the size before it, as a small integer
    // The two-byte Integer is taken out and a five-byte one with the value 2147483647 put in its
    // place. The filter's size then reaches beyond the end of the stream while the bytes around it
    // are unchanged.
    huge.erase(huge.begin() + static_cast<std::ptrdiff_t>(frame - 2),
               huge.begin() + static_cast<std::ptrdiff_t>(frame));
    huge.insert(huge.begin() + static_cast<std::ptrdiff_t>(frame - 2), {0x04, 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(ErrorCodeOf([&] { ReadDictionary(d, huge); }), 15498u);
    EXPECT_TRUE(IsFresh(d));

    // A table-descriptor stream without a stream descriptor is read, but fails the check.
    Bytes noStream = bytes;
    // The slot's content lies between its own identifier and the next one. Both positions are
    // found before anything is erased, so they fit the same bytes.
    const size_t slot = FindBytes(noStream, Ident("StreamDescriptor")) + Ident("StreamDescriptor").size();
    const size_t files = FindBytes(noStream, Ident("FilesDescriptor"));
    noStream.erase(noStream.begin() + static_cast<std::ptrdiff_t>(slot),
                   noStream.begin() + static_cast<std::ptrdiff_t>(files));
    // A single false byte marks the slot as empty. The stream is well formed again, so the failure
    // comes from the check after reading and not from the reader, and even then the dictionary
    // must be fresh.
    noStream.insert(noStream.begin() + static_cast<std::ptrdiff_t>(slot), 0x08);
    EXPECT_TRUE(
        Contains(MessageOf([&] { ReadDictionary(d, noStream); }), u"A stream descriptor is required"));
    EXPECT_TRUE(IsFresh(d));
}

// Splits the settings into those that make two dictionaries different and labels that do not. A
// new setting that alters what is stored or how keys are ordered belongs in the first list.
TEST(DataDictionary, EqualityTakesEverySettingIntoAccount) {
    using Change = std::function<void(TkrDataDictionary&)>;
    auto index = [](TkrDataDictionary& d, int32_t i) -> TkrIndexDescriptor& {
        return d.IndicesDescriptor()->IndexDescriptor(i);
    };
    // The cast is right only for an index with a composite key, so it must not be used with index
    // 0, whose key is on the record reference number.
    auto keyField = [&](TkrDataDictionary& d, int32_t i) -> TkrKeyFieldDescriptor& {
        return static_cast<TkrCompKeyDescriptor&>(index(d, i).KeyDescriptor()).KeyFields(0);
    };
    auto validation = [](TkrDataDictionary& d) -> TkrBaseFieldValidationDescriptor& {
        return static_cast<TkrFieldValidationsDescriptor*>(d.FieldsDescriptor().Validations())
            ->ValidationDescriptor(0);
    };
    const std::vector<std::pair<const char*, Change>> changes = {
        {"ignore case",
         [&](TkrDataDictionary& d) {
             static_cast<TkrTextKeyFieldDescriptor&>(keyField(d, 1)).SetIgnoreCase(false);
         }},
        {"null behaviour", [&](TkrDataDictionary& d) { keyField(d, 1).SetNullBehaviour(nbTop); }},
        {"key locale",
         [&](TkrDataDictionary& d) { keyField(d, 3).LocaleDescriptor()->SetIgnoreWidth(true); }},
        {"key filter",
         [&](TkrDataDictionary& d) {
             // A whole new filter is set in place of the old one, so equality has to look into the
             // filter's own setting and not just at its class.
             index(d, 2).KeyDescriptor().SetFilter(
                 std::make_unique<testing::TkrTestThresholdFilterDescriptor>(8));
         }},
        {"dups", [&](TkrDataDictionary& d) { index(d, 1).SetDups(idNone); }},
        {"default index", [](TkrDataDictionary& d) { d.IndicesDescriptor()->SetDefaultIndex(0); }},
        {"check apply", [&](TkrDataDictionary& d) { validation(d).SetApplyAt(0); }},
        {"step",
         [](TkrDataDictionary& d) {
             static_cast<TkrAdvAutoIncDescriptor*>(d.AutoIncDescriptor())->SetStep(6);
         }},
        {"heap engine",
         [](TkrDataDictionary& d) {
             static_cast<TkrHeapBlobDescriptor*>(d.BlobDescriptor())
                 ->HeapDescriptor()
                 ->SetHeapEngine(u"Other");
         }},
        {"block size",
         [](TkrDataDictionary& d) { d.FilesDescriptor().FileDescriptor(1).SetBlockSizeBytes(4096); }},
        {"encryption", [](TkrDataDictionary& d) { d.SetEncryptionEngine(u""); }},
        {"byte order", [](TkrDataDictionary& d) { d.SetUseByteOrderForWideString(false); }},
        {"nested name", [](TkrDataDictionary& d) { d.TablesDescriptor().RenameTable(u"Lines", u"Items"); }},
        {"nested record",
         [](TkrDataDictionary& d) {
             static_cast<TkrHeapRecordDescriptor*>(d.GetChild(u"Lines").RecordDescriptor())
                 ->AddRecordCompressionDescriptor();
         }},
        {"custom", [](TkrDataDictionary& d) { d.CustomDescsDescriptor().RemoveCustom(u"Notes"); }},
    };
    // Labels that change nothing the table stores or how its indices order.
    const std::vector<std::pair<const char*, Change>> labels = {
        {"check message",
         [&](TkrDataDictionary& d) {
             static_cast<TkrSqlCheckValidationDescriptor&>(validation(d)).SetErrorMessage(u"other");
         }},
        {"custom strings",
         [](TkrDataDictionary& d) {
             d.FieldsDescriptor().FieldDescriptor(1).CustomStrings().push_back(u"w=9");
         }},
        {"constraint name", [&](TkrDataDictionary& d) { index(d, 1).SetConstraintName(u"IX_Other"); }},
        {"no constraint name", [&](TkrDataDictionary& d) { index(d, 1).SetConstraintName(u""); }},
    };
    TkrDataDictionary source;
    BuildRichDictionary(source);
    source.CheckValid(true);
    for (const auto& [name, change] : changes) {
        TkrDataDictionary copy;
        copy.Assign(source);
        // Shows that the copy was equal before the change. Each change gets its own copy, so the
        // difference found afterwards is due to this change and not to an earlier one.
        ASSERT_TRUE(copy.IsEqual(source)) << name;
        change(copy);
        EXPECT_FALSE(copy.IsEqual(source)) << name;
    }
    for (const auto& [name, change] : labels) {
        TkrDataDictionary copy;
        copy.Assign(source);
        change(copy);
        EXPECT_TRUE(copy.IsEqual(source)) << name;
    }
    // Engine names compare without regard to case.
    TkrDataDictionary copy;
    copy.Assign(source);
    // Differs from the source's engine name in letter case only.
    copy.SetEncryptionEngine(u"KR1XDEFAULT");
    EXPECT_TRUE(copy.IsEqual(source));
}

// A result table takes the fields, locales, record settings and nested tables of its source, but
// not the rules for entering data.
TEST(DataDictionary, AssignOnlyFieldsGivesAResultTable) {
    TkrDataDictionary source;
    BuildRichDictionary(source);
    TkrDataDictionary result;
    result.AssignOnlyFields(source);
    EXPECT_EQ(result.IndicesDescriptor(), nullptr);
    EXPECT_EQ(result.FieldsDescriptor().FieldCount(), source.FieldsDescriptor().FieldCount());
    // Required and the default value apply when records are entered, so the copied field has
    // neither, although its type and locale stay.
    EXPECT_FALSE(result.FieldsDescriptor().FieldDescriptor(1).Required());
    EXPECT_EQ(result.FieldsDescriptor().FieldDescriptor(1).DefaultValue(), nullptr);
    EXPECT_EQ(result.FieldsDescriptor().FieldDescriptor(6).LocaleDescriptor()->Locale(), 1049u);
    EXPECT_EQ(result.LocaleDescriptor()->Locale(), 1031u);
    // The cast gives null for another class. The assertion after it keeps a wrong record
    // descriptor from being used through a null pointer.
    auto* record = dynamic_cast<TkrHeapRecordDescriptor*>(result.RecordDescriptor());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RecordEngine(), u"Variable");
    EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
    EXPECT_EQ(result.GetChild(u"Lines:Details").FieldsDescriptor().FieldCount(), 1);
    EXPECT_EQ(result.AutoIncDescriptor(), nullptr);
    EXPECT_EQ(result.CustomDescsDescriptor().CustomCount(), 0);
}

}  // namespace
}  // namespace kr
