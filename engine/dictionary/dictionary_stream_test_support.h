/*
 * Builds sample dictionaries, turns them into stream bytes and back, and edits those bytes, so
 * that a test can compare streams or hand an altered one to the reader. The search and splice
 * helpers work on plain byte vectors and know nothing of the stream's structure; the tagged text
 * builders make patterns for them. The threshold filter adds a filter whose stream body is a
 * single byte. Its two classes have to be in the filter registries before a stream that names them
 * is read, and the rich builder sees to that itself.
 */
#pragma once
// Helpers of the tests of whole dictionary streams and of the descriptors inside them, beside those of
// core_descriptor_test_support.h: dictionaries written to and read from bytes, byte patches of streams,
// and a small streamable filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/exceptions.h"
#include "platform/stream.h"

namespace kr::testing {

// The client version decides which layout the descriptors write. Field descriptors, for one, use
// their layout 1 below krClientVersion20000 and raise DBIERR_SERVERVERSION there when they carry a
// locale or validations.
inline Bytes DictionaryBytes(const TkrDataDictionary& aDictionary, int32_t aClientVersion) {
    os::BytesStream stream;
    aDictionary.WriteToStream(stream, aClientVersion);
    return stream.TakeBytes();
}

// Whatever the reader raises passes through to the caller, so a test can expect the exception for
// a patched stream.
inline void ReadDictionary(TkrDataDictionary& aDictionary, const Bytes& aBytes,
                           std::u16string_view aBaseName = u"T") {
    os::BytesStream stream(aBytes);
    aDictionary.ReadFromStream(stream, aBaseName);
}

// One byte per character, with neither length nor terminator, so the result matches only text that
// the stream holds in single bytes.
inline Bytes AsciiBytes(std::string_view aText) { return Bytes(aText.begin(), aText.end()); }

// Position of the first occurrence of aPattern in aBytes; fails the test when there is none.
inline size_t FindBytes(const Bytes& aBytes, const Bytes& aPattern, size_t aFrom = 0) {
    // aFrom must not exceed aBytes.size(), since the start iterator would otherwise lie past the
    // end.
    const auto at = std::search(aBytes.begin() + static_cast<std::ptrdiff_t>(aFrom), aBytes.end(),
                                aPattern.begin(), aPattern.end());
    // EXPECT_NE records the failure but does not leave the function, so a missing pattern still
    // returns aBytes.size(). Callers that use the position have to check for that value.
    EXPECT_NE(at, aBytes.end()) << "pattern not found";
    return static_cast<size_t>(at - aBytes.begin());
}

// Replaces the first occurrence of aFrom (which must exist) by aTo.
inline Bytes ReplaceBytes(Bytes aBytes, const Bytes& aFrom, const Bytes& aTo) {
    const size_t at = FindBytes(aBytes, aFrom);
    // FindBytes has already failed the test here; returning the bytes unchanged avoids erasing
    // beyond the end.
    if (at >= aBytes.size()) return aBytes;
    // Erasing and inserting lets the two patterns differ in length. Replacing 3 bytes at position
    // 10 by 5 moves the old byte 13 to 15. Lengths and counts stored elsewhere in the stream are
    // not adjusted.
    aBytes.erase(aBytes.begin() + static_cast<std::ptrdiff_t>(at),
                 aBytes.begin() + static_cast<std::ptrdiff_t>(at + aFrom.size()));
    aBytes.insert(aBytes.begin() + static_cast<std::ptrdiff_t>(at), aTo.begin(), aTo.end());
    return aBytes;
}

// A tag, a length byte and ASCII text.
inline Bytes TaggedText(uint8_t aTag, std::string_view aText) {
    Bytes bytes;
    bytes.reserve(2 + aText.size());
    bytes.push_back(aTag);
    // The cast keeps the low 8 bits, so aText may have at most 255 characters. ShortString("ID")
    // gives 06 02 49 44.
    bytes.push_back(static_cast<uint8_t>(aText.size()));
    for (const char c : aText) bytes.push_back(static_cast<uint8_t>(c));
    return bytes;
}
// The short string form (tag 06) and the identifier form (tag 07) of ASCII text.
inline Bytes ShortString(std::string_view aText) { return TaggedText(0x06, aText); }
// The same text differs from its short string form in the tag alone, so a search with the right
// form does not stop at the other one.
inline Bytes Ident(std::string_view aText) { return TaggedText(0x07, aText); }

// A filter that passes buffers whose first byte is at least its threshold. Its body is the threshold
// byte; a body of 0xFF raises 15498 while it is read.
class TkrTestThresholdFilterDescriptor : public TkrBaseFilterDescriptor {
  public:
    // Reads the body only. WriteToStream puts a class name frame in front of it, which must have
    // been consumed before this is called.
    static std::unique_ptr<TkrBaseFilterDescriptor> FromStream(os::Stream& aStream) {
        uint8_t threshold = 0;
        aStream.ReadBuffer(&threshold, 1);
        // The constructor does not make this check, so a descriptor with threshold 255 can be
        // built and written but not read back.
        if (threshold == 0xFF) throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
        return std::make_unique<TkrTestThresholdFilterDescriptor>(threshold);
    }
    // Taking GetList from the base puts the class in the same registry that RegisterTestFilter
    // fills.
    static inline const Class ClassInfo{
        {u"TkrTestThresholdFilterDescriptor", &TkrBaseFilterDescriptor::ClassInfo,
         TkrBaseFilterDescriptor::ClassInfo.GetList},
        &FromStream};
    const Class& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTestThresholdFilterDescriptor(uint8_t aThreshold) : Threshold(aThreshold) {}
    uint32_t WriteToStream(os::Stream& aStream, int32_t) const override {
        WriteClassNameFrame(aStream);
        aStream.WriteBuffer(&Threshold, 1);
        return 0;
    }
    uint8_t Threshold;
};

class TkrTestThresholdFilterEngine : public TkrBaseFilterEngine {
  public:
    static inline const Class ClassInfo{{u"TkrTestThresholdFilterEngine", &TkrBaseFilterEngine::ClassInfo,
                                         TkrBaseFilterEngine::ClassInfo.GetList},
                                        &Class::Make<TkrTestThresholdFilterEngine>};
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // The descriptor must be a non-null TkrTestThresholdFilterDescriptor, as the cast is
    // unchecked. The threshold is copied, and CreateDescriptor later builds an equal descriptor
    // from the copy.
    TkrTestThresholdFilterEngine(const TkrBaseFilterDescriptor* aDescriptor, IkrFieldsSource* aFieldsSource)
        : TkrBaseFilterEngine(aDescriptor, aFieldsSource),
          fThreshold(static_cast<const TkrTestThresholdFilterDescriptor*>(aDescriptor)->Threshold) {}
    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override {
        return std::make_unique<TkrTestThresholdFilterDescriptor>(fThreshold);
    }
    // An inactive filter passes everything without touching the buffer. An active one with
    // threshold 7 passes a first byte of 7 and rejects 6; the buffer must hold at least one byte.
    bool MatchesBuffer(const uint8_t* aBuffer) override { return !Active() || aBuffer[0] >= fThreshold; }

  private:
    uint8_t fThreshold;
};

// Registers the test filter once.
inline void RegisterTestFilter() {
    // The initializer of a local static runs once, even when threads arrive together, so later
    // calls register nothing again.
    static const bool registered = [] {
        TkrBaseFilterDescriptor::ClassInfo.GetList().Register(TkrTestThresholdFilterDescriptor::ClassInfo);
        TkrBaseFilterEngine::ClassInfo.GetList().Register(TkrTestThresholdFilterEngine::ClassInfo);
        return true;
    }();
    (void)registered;
}

// A table with what the stream carries: fields with locales, defaults and validations, record-level
// validations, several files, a heap BLOB descriptor, an advanced auto-increment counter, indices with
// text key fields, a key filter and a constraint name, a custom descriptor and two levels of nested
// tables, and an encryption engine name.
inline void BuildRichDictionary(TkrDataDictionary& d) {
    RegisterTestFilter();
    d.SetEncryptionEngine(u"kr1xDefault");
    d.AddLocaleDescriptor().SetLocale(1031);
    d.FilesDescriptor().AddFile(u"BLB", krbs8k, u"BLOBs");
    d.FilesDescriptor().AddFile(u"IDX", krbs16k, u"Indices");
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    // The order of the AddField calls fixes the field numbers: ID is 0, Name 1, Amount 2 and so on
    // to Title, which is 6.
    fields.AddField(u"ID", u"Key", krtAutoInc, 0, 0, false);
    TkrFieldDescriptor& name = fields.AddField(u"Name", u"", krtNullString, 40, 0, true);
    // The cast holds because AddDefaultValue without a class builds a
    // TkrConstDefaultValueDescriptor.
    static_cast<TkrConstDefaultValueDescriptor&>(name.AddDefaultValue()).SetAsVariant(os::Variant(u"abc"));
    name.CustomStrings().push_back(u"caption=Name");
    TkrFieldDescriptor& amount = fields.AddField(u"Amount", u"", krtInt16, 0, 0, false);
    auto& constant = static_cast<TkrConstDefaultValueDescriptor&>(amount.AddDefaultValue());
    constant.SetAsVariant(os::Variant(42));
    constant.SetApplyOnModify(true);
    auto& validations = static_cast<TkrFieldValidationsDescriptor&>(amount.AddValidations());
    auto& range = static_cast<TkrMinMaxValidationDescriptor&>(
        validations.AddValidation(u"Range", &TkrMinMaxValidationDescriptor::ClassInfo));
    range.SetMinAsVariant(os::Variant(0));
    range.SetMaxAsVariant(os::Variant(1000));
    range.SetApplyAt(krApplyAtBoth);
    validations.AddValidation(u"Fixed", &TkrNoChangeValidationDescriptor::ClassInfo);
    fields.AddField(u"Memo", u"", krtBlobMemo, 0, 0, false);
    fields.AddField(u"Code", u"", krtGuid, 0, 0, false);
    fields.AddField(u"Price", u"", krtBCD, 12, 2, false);
    fields.AddField(u"Title", u"", krtWideString, 30, 0, false).AddLocaleDescriptor().SetLocale(1049);
    // Validations of the whole record hang on the fields descriptor, whose default container is
    // TkrFieldsValidationsDescriptor; a single field's default container, cast above, is
    // TkrFieldValidationsDescriptor.
    auto& check = static_cast<TkrSqlCheckValidationDescriptor&>(
        static_cast<TkrFieldsValidationsDescriptor&>(fields.AddValidations())
            .AddValidation(u"Positive", &TkrSqlCheckValidationDescriptor::ClassInfo));
    check.SetConstraint(u"Amount >= 0");
    check.SetErrorMessage(u"Amount must not be negative");

    auto& autoInc =
        static_cast<TkrAdvAutoIncDescriptor&>(d.AddAutoIncDescriptor(&TkrAdvAutoIncDescriptor::ClassInfo));
    autoInc.SetInitialValue(100);
    autoInc.SetStep(5);
    auto& blob = static_cast<TkrHeapBlobDescriptor&>(d.AddBlobDescriptor());
    blob.SetFileNumber(1);
    blob.AddHeapDescriptor().AddBlockHeapDescriptor();

    TkrMainIndicesDescriptor& indices = *d.IndicesDescriptor();
    TkrIndexDescriptor& byName = indices.AddIndex(u"ByName", 2, idAll, u"by name");
    auto& nameKey =
        static_cast<TkrTextKeyFieldDescriptor&>(static_cast<TkrCompKeyDescriptor&>(byName.KeyDescriptor())
                                                    .Add(u"Name", &TkrTextKeyFieldDescriptor::ClassInfo));
    nameKey.SetIgnoreCase(true);
    nameKey.SetOverrideLengthChars(10);
    nameKey.SetNullBehaviour(nbBottom);
    byName.SetConstraintName(u"IX_Name");
    TkrIndexDescriptor& strict =
        indices.AddIndex(u"ByNameStrict", 0, idNone, u"", &TkrNoNullCompKeyDescriptor::ClassInfo);
    static_cast<TkrCompKeyDescriptor&>(strict.KeyDescriptor()).Add(u"Name");
    // The threshold 7 is the one byte that follows the filter's class name frame in the stream.
    // Patched to FF, it makes FromStream raise.
    strict.KeyDescriptor().SetFilter(std::make_unique<TkrTestThresholdFilterDescriptor>(7));
    TkrIndexDescriptor& byTitle = indices.AddIndex(u"ByTitle", 2, idNull, u"");
    auto& titleKey = static_cast<TkrCompKeyDescriptor&>(byTitle.KeyDescriptor())
                         .Add(u"Title", &TkrExtTextKeyFieldDescriptor::ClassInfo);
    titleKey.AddLocaleDescriptor().SetLocale(1033);
    titleKey.SetAscend(false);
    indices.SetDefaultIndex(1);

    d.CustomDescsDescriptor().AddCustom(u"Notes");
    TkrNestedTableDescriptor& lines = d.TablesDescriptor().AddTable(u"Lines");
    lines.FieldsDescriptor().AddField(u"LineNo", u"", krtInt32, 0, 0, true);
    lines.AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo);
    // The indices descriptor is ensured first, because the next statement dereferences the pointer
    // that IndicesDescriptor() returns.
    lines.EnsureIndicesDescriptor().AddIndex(u"ByLine", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(lines.IndicesDescriptor()->IndexDescriptor(0).KeyDescriptor()).Add(0);
    TkrNestedTableDescriptor& details = lines.TablesDescriptor().AddTable(u"Details");
    details.FieldsDescriptor().AddField(u"Text", u"", krtShortString, 20, 0, false);
    details.AddRecordDescriptor();
}

// A dictionary that peers below 20000 can carry whole.
inline void BuildLegacyDictionary(TkrDataDictionary& d) {
    // Fields here have no locale and no validations, since the field descriptor's layout 1 has no
    // place for them and raises. A default value is possible, as layout 1 includes it.
    d.FilesDescriptor().AddFile(u"BLB", krbs4k, u"");
    d.FieldsDescriptor().AddField(u"ID", u"", krtAutoInc, 0, 0, false);
    d.FieldsDescriptor().AddField(u"Name", u"", krtShortString, 21, 0, false).AddDefaultValue();
    d.FieldsDescriptor().AddField(u"Memo", u"", krtBlob, 0, 0, false);
    d.AddAutoIncDescriptor();
    d.AddBlobDescriptor().SetFileNumber(1);
    TkrIndexDescriptor& index = d.IndicesDescriptor()->AddIndex(u"ByName", 0, idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(1, &TkrTextKeyFieldDescriptor::ClassInfo);
    d.CustomDescsDescriptor().AddCustom(u"Notes");
}

}  // namespace kr::testing
