/*
 * Builds sample streams for three formats (typed values, exception data and data dictionaries)
 * with the engine's own writers and descriptors, and pairs them with code that consumes them.
 * Typed values pass from a writing callback through Written into a byte vector, and WithReader
 * turns such a vector back into a reader for another callback. Exception data and dictionaries are
 * judged by round trip: what was read is encoded, decoded and compared with itself. The writing
 * and reading routines for typed values share one fixed order, so a change to one needs the same
 * change in the other.
 */
#pragma once
// The valid inputs of the readers that the hostile-input tests and the fuzzer harness start from, the
// routines that read them back, and the checks of what a reader accepted.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dictionary/audit_descriptor.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/dictionary/fulltext_descriptors.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/base64.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exception_data_stream.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "platform/guid.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr::hostile {

using Bytes = std::vector<uint8_t>;

// The bytes aWrite writes with a typed-value writer.
template <class F>
Bytes Written(F&& aWrite) {
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        aWrite(writer);
        // The flush must come before the copy below, which sees only what has reached the stream.
        // The inner block also ends the writer while the stream it refers to is still alive.
        writer.FlushBuffer();
    }
    return Bytes(static_cast<const uint8_t*>(stream.Memory()),
                 static_cast<const uint8_t*>(stream.Memory()) + stream.Size32());
}

// A reader over exactly the input's bytes (no slack after them, so an over-read is seen).
template <class F>
void WithReader(const Bytes& aInput, F&& aRead) {
    Bytes copy(aInput);
    // An empty input is passed as a null pointer with size 0, since data() of an empty vector may
    // or may not be null. The stream works on the local copy's memory, so copy is declared first
    // and destroyed last. The size is narrowed to 32 bits signed, so inputs must stay below 2 GB.
    TkrStaticMemoryStream stream(copy.empty() ? nullptr : copy.data(), static_cast<int32_t>(copy.size()));
    TkrReader reader(stream);
    aRead(reader);
}

// ---- Typed values ----

inline const std::u16string kLongText(5000, u'x');

inline void WriteTypedValues(TkrWriter& aWriter) {
    // The four integers need 8, 16, 32 and 64 bits in turn: 5, -300, 100000 and 2 to the power of
    // 40.
    aWriter.WriteInteger(int32_t{5});
    aWriter.WriteInteger(int32_t{-300});
    aWriter.WriteInteger(int32_t{100000});
    aWriter.WriteInteger(int64_t{1} << 40);
    aWriter.WriteBoolean(true);
    aWriter.WriteString(u"ascii");
    aWriter.WriteString(u"\u00FCber \u00E4rger");
    // 300 characters are more than a one-byte length can count (255).
    aWriter.WriteString(std::u16string(300, u'a'));
    aWriter.WriteString(kLongText);
    aWriter.WriteWideString(u"wide \u4E2D");
    aWriter.WriteAnsiString("ansi");
    aWriter.WriteChar(u'Q');
    aWriter.WriteAnsiChar('z');
    aWriter.WriteFloat(3.5);
    aWriter.WriteSingle(1.25f);
    aWriter.WriteDouble(-2.5e100);
    aWriter.WriteCurrency(123456789);
    aWriter.WriteDate(45000.5);
    aWriter.WriteIdent(u"Name");
    // Written twice, here and inside the nested list. ReadTypedValues takes the first one into a
    // fixed array, so the 20 here and the array size there must stay equal.
    const Bytes binary(20, 0xAB);
    aWriter.WriteBytes(binary);
    const Bytes large(6000, 0x5A);
    aWriter.WriteBytes(large);
    aWriter.WriteGuid(os::GuidLiteral("{A62E7C83-AD20-4BF1-BB24-0E4B9ABF4105}"));
    os::StringList lines;
    lines.Add(u"one");
    lines.Add(u"two \u00E9");
    aWriter.WriteStrings(lines);
    // Three variants: Null, a default-constructed one and a string. The reader calls ReadVariant
    // once for each.
    aWriter.WriteVariant(os::Variant::Null());
    aWriter.WriteVariant(os::Variant());
    aWriter.WriteVariant(os::Variant(u"variant"));
    aWriter.WriteListBegin();
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteListBegin();
    aWriter.WriteString(u"nested");
    aWriter.WriteBytes(binary);
    aWriter.WriteListEnd();
    aWriter.WriteListEnd();
}

// Reads back what WriteTypedValues wrote, each value with the operation made for it.
inline void ReadTypedValues(TkrReader& aReader) {
    aReader.ReadInteger();
    aReader.ReadInteger();
    aReader.ReadInteger();
    // The fourth integer does not fit in 32 bits, hence the 64-bit read.
    aReader.ReadInt64();
    aReader.ReadBoolean();
    aReader.ReadString();
    aReader.ReadString();
    // From here the string reads are not paired with the write of the same name: the 300 letters
    // come back through ReadAnsiString, kLongText through ReadWideString and the WriteWideString
    // text through ReadString.
    aReader.ReadAnsiString();
    aReader.ReadWideString();
    aReader.ReadString();
    aReader.ReadAnsiString();
    aReader.ReadChar();
    aReader.ReadAnsiChar();
    aReader.ReadFloat();
    aReader.ReadSingle();
    aReader.ReadFloat();
    aReader.ReadCurrency();
    aReader.ReadDate();
    aReader.ReadIdent();
    uint8_t binary[20];
    aReader.ReadBinary(binary, sizeof binary);
    aReader.ReadBytes();
    aReader.ReadGuid();
    os::StringList lines;
    aReader.ReadStrings(lines);
    aReader.ReadVariant();
    aReader.ReadVariant();
    aReader.ReadVariant();
    // The outer list is passed over by value instead of by type: the first SkipValue takes the
    // integer 1, the second the whole inner list, and then EndOfList stops the loop.
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) aReader.SkipValue();
    aReader.ReadListEnd();
}

// Reads any stream of values by their tags, as a peer's generic reader would.
inline void WalkTypedValues(TkrReader& aReader) {
    // The end is found by position, not by a closing tag, so input that stops with lists still
    // open simply ends the walk; depth is not checked afterwards.
    const int64_t size = aReader.Stream().Size();
    int depth = 0;
    int step = 0;
    while (aReader.Position() < size) {
        const TkrValueType tag = aReader.NextValue();
        switch (tag) {
            case vaList:
                // step counts list tags only. The first and second list are entered, the third is
                // skipped whole, and so on, so both ways of passing a list are exercised.
                if (++step % 3 == 0) {
                    aReader.SkipValue();
                } else {
                    aReader.ReadListBegin();
                    ++depth;
                }
                break;
            case vaNull:
                // The tag vaNull has two meanings here. With a list open it is taken as the end of
                // that list; at depth 0 it is read as a Null value. The depth count thus keeps
                // ReadListEnd from being called without a matching ReadListBegin.
                if (depth > 0) {
                    aReader.ReadListEnd();
                    --depth;
                } else {
                    aReader.ReadVariant();
                }
                break;
            case vaBinary:
                aReader.ReadBytes();
                break;
            case vaIdent:
                aReader.ReadIdent();
                break;
            default:
                // Every other tag, including values the enumeration does not know, is left to
                // ReadVariant to read or refuse.
                aReader.ReadVariant();
        }
    }
}

// ---- Exception data ----

inline Ref<IkrExceptionDataContainer> SampleExceptionData() {
    Ref<IkrExceptionDataContainer> root = krCreateExceptionDataContainer(u"ExceptionData", nullptr, {});
    root->AddStringValue(u"Text", u"a text \u00E9\u4E2D");
    root->AddIntegerValue(u"Big", int64_t{1} << 50);
    root->AddIntegerValue(u"Small", -3);
    root->AddBooleanValue(u"Flag", true);
    root->AddFloatValue(u"Ratio", 0.125);
    root->AddVariantValue(u"Null", os::Variant::Null());
    root->AddVariantValue(u"Date", os::Variant::FromDate(45000.25));
    root->AddVariantValue(u"Word", os::Variant(u"word"));
    os::StringList lines;
    lines.Add(u"Key=Value");
    lines.Add(u"Other=Thing");
    root->AddStringListValue(u"Lines", lines);
    // Each pass writes Depth into the current container and then descends. Level1 gets Depth 2 and
    // the child Level2, Level2 gets 3, Level3 gets 4, and Leaf ends up in Level4. The root is
    // returned, not level, which has moved to the innermost container.
    Ref<IkrExceptionDataContainer> level = root->AddContainer(u"Level1");
    for (int i = 2; i <= 4; ++i) {
        level->AddIntegerValue(u"Depth", i);
        level = level->AddContainer(u"Level" + os::IntToStr(i));
    }
    level->AddStringValue(u"Leaf", std::u16string(400, u'L'));
    return root;
}

// The transport form before Base64: identifier "EDV", version and the binary tree.
inline Bytes ExceptionDataBinary(const IkrExceptionDataValue& aValue) {
    return Written([&](TkrWriter& aWriter) {
        aWriter.WriteIdent(u"EDV");
        // The same 1 is passed to krSaveExceptionDataValue below and to Encode in
        // ExceptionDataRoundTrips; keep them in step.
        aWriter.WriteInteger(int32_t{1});
        krSaveExceptionDataValue(aValue, aWriter, 1);
    });
}

// Base64 output is pure ASCII, so widening it to UTF-16 loses nothing.
inline std::u16string Base64Text(const Bytes& aBytes) {
    return os::AsciiToUtf16(
        StrTobase64(std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size())));
}

// A decoded tree must be usable: shown, encoded again and decoded to the same text.
inline bool ExceptionDataRoundTrips(IkrExceptionDataValue& aValue) {
    // Only the shown texts are compared, so a difference that ToString does not show goes
    // unnoticed.
    const std::u16string shown = aValue.ToString();
    return krDecodeExceptionDataText(aValue.Encode(1))->ToString() == shown;
}

// ---- The data dictionary ----

// The dictionary tests' rich table, plus fields whose defaults are computed (current date-time, new
// GUID) and a few more field types.
inline void BuildDictionary(TkrDataDictionary& d) {
    testing::BuildRichDictionary(d);
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    fields.AddField(u"Created", u"", krtDateTime, 0, 0, false)
        .AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
    fields.AddField(u"Key", u"", krtGuid, 0, 0, false)
        .AddDefaultValue(&TkrAutoGuidDefaultValueDescriptor::ClassInfo);
    fields.AddField(u"Active", u"", krtBoolean, 0, 0, false);
    fields.AddField(u"Note", u"", krtBlobWideMemo, 0, 0, false);
    TkrRefIntegrityDescriptor& ri = EnsureRefIntegrityDescriptor(d);
    TkrReferenceDescriptor& master = ri.AddReference();
    // The unchecked casts here and on the sources rely on the classes AddReference and AddSource
    // choose when none is named. If those defaults change, the casts must change too.
    static_cast<TkrTableTargetCursorDescriptor&>(master.TargetCursor()).SetTableName(u"Master");
    master.SetTargetIndex(u"ByKey");
    static_cast<TkrFieldSourceDescriptor&>(master.AddSource()).SetFieldNumber(0);
    master.AddAction(&TkrTargetRequiredActionDescriptor::ClassInfo).SetSkipOnNull(true);
    TkrReferenceDescriptor& self = ri.AddReference(nullptr, &TkrCloneTargetCursorDescriptor::ClassInfo);
    self.SetTargetIndex(u"ByParent");
    static_cast<TkrFieldSourceDescriptor&>(self.AddSource()).SetFieldNumber(1);
    // SkipOnNull is set on the source here but on the action in the master reference, so the
    // dictionary holds both forms.
    self.Sources(0).SetSkipOnNull(true);
    self.AddAction(&TkrCascadeDeleteActionDescriptor::ClassInfo);
    self.AddAction(&TkrClearModifyActionDescriptor::ClassInfo);
    static_cast<TkrAuditDescriptor&>(
        d.CustomDescsDescriptor().AddCustom(u"Audit", &TkrAuditDescriptor::ClassInfo))
        .SetIncludeBlobFields(true);
}

using testing::BuildLegacyDictionary;

// A table with a full-text index: extractors, filters of several kinds, a bit-array token index with
// both its indices and a main-index token index.
inline void BuildFulltextDictionary(TkrDataDictionary& d) {
    // Field numbers count from 0 in the order added: ID is 0, the key of ByID, and Body is 1, the
    // field of the token extractor. The dictionary passed in must be fresh for these numbers to
    // hold.
    d.FieldsDescriptor().AddField(u"ID", u"", krtAutoInc, 0, 0, false);
    d.FieldsDescriptor().AddField(u"Body", u"", krtWideString, 50, 0, false);
    d.AddAutoIncDescriptor();
    TkrMainIndicesDescriptor& indices = *d.IndicesDescriptor();
    static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(u"ByID", 0, idNone, u"").KeyDescriptor()).Add(0);
    indices.AddIndex(u"ByToken", 0, idAll, u"", &TkrMainIndexTokenKeyDescriptor::ClassInfo);
    auto& fulltext = static_cast<TkrFulltextDescriptor&>(
        d.CustomDescsDescriptor().AddCustom(krFulltextDescriptorName, &TkrFulltextDescriptor::ClassInfo));
    TkrFulltextIndexDescriptor& index = fulltext.AddFulltextIndex(u"Body");
    // Lower is attached to the extractor for Body, while Words and Replace are attached to the
    // full-text index itself.
    index.AddFieldTokenExtractor(1).AddTokenFilter(
        u"Lower", &TkrLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
    index.AddTokenFilter(u"Words", &TkrCategorySeparatorTokenFilterDescriptor::ClassInfo);
    static_cast<TkrStringReplaceTokenFilterDescriptor&>(
        index.AddTokenFilter(u"Replace", &TkrStringReplaceTokenFilterDescriptor::ClassInfo))
        .AddItem(u"ae", u"a", srkAll, true);
    auto& words = static_cast<TkrBitArrayTokenIndexDescriptor&>(index.AddTokenIndex(u"Words"));
    words.AddIndex(0);
    words.AddReverseIndex(0);
    // Main index 2 is ByToken: a fresh dictionary already has one index (see IsFresh), number 0,
    // so ByID becomes 1 and ByToken 2. Adding an index before ByToken shifts this number.
    static_cast<TkrMainIndexTokenIndexDescriptor&>(
        index.AddTokenIndex(u"Search", &TkrMainIndexTokenIndexDescriptor::ClassInfo))
        .SetMainIndexNumber(2);
}

// A fresh dictionary is not empty: it has one index, one file, version 3 and a stream descriptor.
// The null test on the indices must precede the IndexCount call. A change to the constructor's
// defaults has to be repeated here.
inline bool IsFresh(const TkrDataDictionary& d) {
    return d.FieldsDescriptor().FieldCount() == 0 && d.IndicesDescriptor() != nullptr &&
           d.IndicesDescriptor()->IndexCount() == 1 && d.FilesDescriptor().FileCount() == 1 &&
           d.Version() == 3 && d.BaseName().empty() && d.TablesDescriptor().TableCount() == 0 &&
           d.EncryptionEngine().empty() && d.StreamDescriptor() != nullptr;
}

// What a reader accepted is a dictionary like any other: it writes, and reads back to the same bytes.
inline bool DictionaryRoundTrips(const TkrDataDictionary& aDictionary) {
    // Two encodings are compared, both for krEngineVersion; the bytes the dictionary was first
    // read from play no part, so input in another accepted layout can pass as well.
    const Bytes again = testing::DictionaryBytes(aDictionary, krEngineVersion);
    TkrDataDictionary copy;
    testing::ReadDictionary(copy, again, u"Copy");
    return testing::DictionaryBytes(copy, krEngineVersion) == again;
}

}  // namespace kr::hostile
