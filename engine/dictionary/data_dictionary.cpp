/*
 * Keeps the root of a table's dictionary: it owns the files list and the stream descriptor, hands
 * out descriptor IDs and moves the whole tree to and from a stream. Versions 3 and 4 are stored as
 * nested slots followed by the ID counter, while versions 1 and 2 use a flat legacy layout with
 * its own writer and readers. Reading clears the dictionary, loads it and validates it; a failure
 * leaves fresh default contents. Copying one dictionary to another goes through the same stream
 * code, so whatever the stream does not carry has to be handed over separately.
 */
#include "engine/dictionary/data_dictionary.h"

#include <algorithm>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/foundation/typed_values.h"
#include "platform/stream.h"

namespace kr {

namespace {

using E = EkrDataDictionaryException;

// Written at both ends of a dictionary; finding it again at the end shows that the reader consumed
// just what the writer produced.
constexpr std::u16string_view kStreamMarker = u"KorvidDB";
constexpr int32_t kLegacyFileKindBase = 0;
constexpr int32_t kLegacyFileKindOther = 1;
constexpr int32_t kLegacyFileKindBlob = 2;
// Field types that only the table-descriptor layout (version 3 and above) carries.
constexpr TkrFieldTypes kNewLayoutFieldTypes =
    krFieldTypeBit(krtGuid) | krFieldTypeBit(krtBCD) | krFieldTypeBit(krtFmtBCD);

[[noreturn]] void RaiseHigherVersionRequired() {
    krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM, krsdHigherDictionaryVersion);
}

// The legacy layout has a fixed place for each engine name and cannot say that a descriptor is
// absent, so the default name stands in. The answer is a reference to the caller's string or to
// the static one, never to a temporary.
const std::u16string& EngineNameOr(const std::u16string* aName) {
    static const std::u16string defaultName(krDefaultEngineName);
    return aName != nullptr ? *aName : defaultName;
}

// Walks the item and all its descendants: an item 3 with children 9 and 5 answers 9.
int32_t HighestID(const TkrDictionaryItem& aItem) noexcept {
    int32_t highest = aItem.ID();
    for (const TkrDictionaryItem* child : aItem.Children()) highest = std::max(highest, HighestID(*child));
    return highest;
}

}  // namespace

const TkrDescriptorClass TkrDataDictionary::ClassInfo{u"TkrDataDictionary",
                                                      &TkrBaseTableDescriptor::ClassInfo, nullptr};

// While the base constructor runs, a virtual call does not yet reach this class's ddNextID; that
// is why the base is told false and the holders are created in this body. The files list must
// exist before the fresh contents, which add the base file to it.
TkrDataDictionary::TkrDataDictionary() : TkrBaseTableDescriptor(nullptr, false) {
    // Created here, so that the holders already draw their IDs from this dictionary.
    CreateHolders();
    ddFilesDescriptor = std::make_unique<TkrFilesDescriptor>(this);
    AddFreshContents(true);
}

TkrDataDictionary::TkrDataDictionary(WithoutIndices) : TkrBaseTableDescriptor(nullptr, false) {
    CreateHolders();
    ddFilesDescriptor = std::make_unique<TkrFilesDescriptor>(this);
    AddFreshContents(false);
    // Every fresh dictionary numbers alike: the next ID is where the index would have left it.
    static const int32_t currentID = TkrDataDictionary().CurrentID();
    // The full dictionary that supplies the number is built once, on first use, through the
    // default constructor, so this constructor does not call itself. Later calls reuse the stored
    // number.
    fCurrentID = currentID;
}

TkrDataDictionary::~TkrDataDictionary() {
    // Lifted first, so that a read-only check cannot stop the teardown. ClearPrim(true) then
    // empties the dictionary without filling it again.
    fReadOnly = false;
    // Everything that follows the files list goes while the files are still there.
    ClearPrim(true);
    ddStreamDescriptor.reset();
    ddFilesDescriptor.reset();
}

int32_t TkrDataDictionary::ddNextID() {
    // Tested before the increment, because signed overflow is undefined. INT32_MAX itself can
    // still be handed out as the last ID.
    if (fCurrentID == INT32_MAX) krRaiseDictionary<E>(DBIERR_INVALIDDESC, u"No descriptor ID is left");
    return ++fCurrentID;
}

void TkrDataDictionary::SetBaseName(std::u16string_view aValue) {
    CheckReadOnly();
    fBaseName = aValue;
}

void TkrDataDictionary::SetUseByteOrderForWideString(bool aValue) {
    CheckReadOnly();
    fUseByteOrderForWideString = aValue;
}

void TkrDataDictionary::SetHeaderSignature(const TkrHeaderSignature& aValue) {
    CheckReadOnly();
    fHeaderSignature = aValue;
}

void TkrDataDictionary::SetEncryptionEngine(std::u16string_view aValue) {
    CheckReadOnly();
    fEncryptionEngine = aValue;
}

TkrBaseStreamDescriptor& TkrDataDictionary::AddStreamDescriptor(
    const TkrBaseStreamDescriptor::Class* aClass) {
    CheckReadOnly();
    // The old descriptor goes before the new one is created, so the slot stays empty if Create
    // raises. References from an earlier call end here.
    ddStreamDescriptor.reset();
    ddStreamDescriptor =
        (aClass != nullptr ? *aClass : TkrBaseStreamDescriptor::ClassInfo).Create(this, "Stream");
    return *ddStreamDescriptor;
}

void TkrDataDictionary::RemoveStreamDescriptor() {
    CheckReadOnly();
    ddStreamDescriptor.reset();
}

// Caching is switched on together with the read-only state and off again in ForceOffReadOnly and
// ClearAll, so code that makes the dictionary writable has to go through one of these rather than
// change the flag alone.
void TkrDataDictionary::MakeReadOnly() {
    fReadOnly = true;
    diActivateCaching();
}

void TkrDataDictionary::ForceOffReadOnly() {
    fReadOnly = false;
    diDeactivateCaching();
}

// The virtual form: when it refills the dictionary, the sequential access index is included.
void TkrDataDictionary::ClearPrim(bool aForReading) { ClearAll(aForReading, true); }

// With aForReading the tree stays bare for a reader to fill; otherwise the default contents are
// added. The ID counter is not set back here, so descriptors added afterwards continue the
// numbering.
void TkrDataDictionary::ClearAll(bool aForReading, bool aWithIndex) {
    fUseByteOrderForWideString = !krDisable30900LocaleFixes();
    // Comes before the parts are cleared, so a read-only dictionary can be cleared too and is
    // writable afterwards.
    fReadOnly = false;
    fBaseName.clear();
    // The table parts go before the files list is emptied, since they can refer to its files by
    // number.
    TkrBaseTableDescriptor::ClearPrim(aForReading);
    diDeactivateCaching();
    ddFilesDescriptor->Clear(false);
    ddFilesDescriptor->ClearHeaderSettings();
    // A cleared dictionary starts at 3; CheckValid(true) raises it to 4 unless the locale fixes
    // are disabled.
    fVersion = 3;
    ddStreamDescriptor.reset();
    fHeaderSignature = krHeaderSignatureCurrent;
    fEncryptionEngine.clear();
    if (!aForReading) AddFreshContents(aWithIndex);
}

// Expects an empty files list: the file added here must become number 0, the base file, which has
// no extension and which the index below is placed in.
void TkrDataDictionary::AddFreshContents(bool aWithIndex) {
    fUseByteOrderForWideString = !krDisable30900LocaleFixes();
    AddStreamDescriptor();
    AddRecordDescriptor();
    ddFilesDescriptor->AddFile(u"", krbs4k, krsdBaseFileDescription);
    if (!aWithIndex) return;
    AddIndicesDescriptor().AddIndex(krSequentialAccessIndexName, 0, idNone, krSequentialAccessIndexName,
                                    &TkrRefKeyDescriptor::ClassInfo);
}

// With aForBuild the dictionary is first brought up to the current format, then checked, so the
// checks see the upgraded values. The steps follow one another in a single call: version 1 becomes
// 2, then 3, then 4, or stops at 3 when the locale fixes are disabled. CheckReadOnly stands inside
// each step, so a read-only dictionary that is already current passes through unchanged.
void TkrDataDictionary::CheckValid(bool aForBuild) {
    if (aForBuild) {
        if (fVersion == 1) {
            CheckReadOnly();
            fVersion = 2;
            // Brings the aligned record length into line with the version; streams of version 1 do
            // not store it apart from the plain length.
            FieldsDescriptor().UpdateLogRecLenAlign();
        }
        if (fVersion == 2) {
            CheckReadOnly();
            fVersion = 3;
        }
        // With the fixes disabled, a version 4 dictionary goes back to 3 and loses its byte-order
        // flag, which the version 3 layout has no place for.
        if (krDisable30900LocaleFixes()) {
            if (fVersion == 4) {
                CheckReadOnly();
                fVersion = 3;
                fUseByteOrderForWideString = false;
            }
        } else if (fVersion == 3) {
            // Raising the version also turns the byte-order flag on. IsEqual compares that flag,
            // so the upgraded dictionary differs from one where it is still off.
            CheckReadOnly();
            fVersion = 4;
            fUseByteOrderForWideString = true;
        }
        if (fHeaderSignature == krHeaderSignatureOld) {
            CheckReadOnly();
            fHeaderSignature = krHeaderSignatureCurrent;
        }
    }
    if (!ddStreamDescriptor) krRaiseDictionary<E>(DBIERR_INVALIDDESC, krsdStreamDescriptorRequired);
    ddStreamDescriptor->CheckValid(aForBuild);
    ddFilesDescriptor->CheckValid(aForBuild);
    TkrBaseTableDescriptor::CheckValid(aForBuild);
}

bool TkrDataDictionary::diRequiresPack() const {
    // Version 1 alone adds a reason here. CheckValid(true) raises the version, so this reason is
    // gone once it has run.
    return TkrBaseTableDescriptor::diRequiresPack() || fVersion < 2;
}

bool TkrDataDictionary::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                    TkrDictionaryItem*& aDescriptor,
                                                    TkrDictionaryItem* aFrom) {
    // Its own two slots are searched first, and the table descriptor is asked only when neither
    // answers.
    return krFindRelatedSlot(aClass,
                             {{&TkrFilesDescriptor::ClassInfo, ddFilesDescriptor.get()},
                              {&TkrBaseStreamDescriptor::ClassInfo, ddStreamDescriptor.get()}},
                             aDescriptor) ||
           TkrBaseTableDescriptor::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
}

int32_t TkrDataDictionary::GetFileFromExt(std::u16string_view aFileExt) const noexcept {
    // The files list is missing while the base class and the holders are being constructed, and no
    // file is found then.
    return ddFilesDescriptor ? ddFilesDescriptor->GetFileFromExt(aFileExt) : -1;
}

int32_t TkrDataDictionary::UsableBlockSize(TkrBlockSize aBlockSize) const {
    // A value beyond the shift table stands for 4 << 20, that is 4194304 bytes; the others are
    // powers of two, for example 1 << 12 = 4096.
    return aBlockSize < krBlockSizeCount ? 1 << krBlockSizeShift[aBlockSize] : 4 << 20;
}

// Maps a size in bytes back to its table entry, so that UsableBlockSize decides in one place. A
// size that matches no entry comes back unchanged.
int32_t TkrDataDictionary::ddUsableBlockSize(int32_t aBlockSizeBytes) const {
    for (int i = 0; i < krBlockSizeCount; ++i)
        if (aBlockSizeBytes == 1 << krBlockSizeShift[i]) return UsableBlockSize(static_cast<TkrBlockSize>(i));
    return aBlockSizeBytes;
}

// The base comparison goes first, as the cast below relies on it having accepted the item. The
// version, the header signature and the base name are not compared here, so two dictionaries that
// differ just in these can count as equal.
bool TkrDataDictionary::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseTableDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrDataDictionary&>(aItem);
    // The byte-order flag decides the order of wide-text keys: a change of it is a change of the table.
    return krSameAsciiNames(fEncryptionEngine, other.fEncryptionEngine) &&
           fUseByteOrderForWideString == other.fUseByteOrderForWideString &&
           CheckEqual(ddStreamDescriptor.get(), other.ddStreamDescriptor.get()) &&
           CheckEqual(ddFilesDescriptor.get(), other.ddFilesDescriptor.get());
}

// Copies through a memory stream, so the descriptors are rebuilt as this dictionary's own and keep
// the IDs the stream carries. The source is written out completely before anything here is
// cleared: if writing raises, the target is untouched, and a dictionary can be assigned to itself.
// A source below version 3 passes through the legacy layout with its limits.
void TkrDataDictionary::Assign(const TkrDictionaryItem& aSource) {
    if (!aSource.IsOfClass(ClassInfo)) {
        TkrBaseTableDescriptor::Assign(aSource);
        return;
    }
    CheckReadOnly();
    const auto& source = static_cast<const TkrDataDictionary&>(aSource);
    os::BytesStream stream;
    source.WriteToStream(stream, krEngineVersion);
    // The base name is not part of the stream. It is copied because reading clears fBaseName,
    // which is the same string when source and target are one.
    const std::u16string baseName = source.fBaseName;
    stream.SetPosition(0);
    ReadFromStream(stream, baseName);
}

void TkrDataDictionary::AssignOnlyFields(const TkrBaseTableDescriptor& aSource) {
    TkrBaseTableDescriptor::AssignOnlyFields(aSource);
    // Removed after the field list has been replaced, so the result never has indices, whatever
    // either side had before.
    RemoveIndicesDescriptor();
}

namespace {

// Whether two field lists lay a record out alike: the same fields of the same types and sizes at the same
// places, the null bitmap at the same place, in records of the same length.
bool SameLayout(const TkrFieldsDescriptor& aOne, const TkrFieldsDescriptor& aOther) {
    // Equal field counts are established first, so the loop can use one index for both lists.
    // Fields are matched by place and names are not compared: two lists with the same types and
    // sizes under other names are alike.
    if (aOne.FieldCount() != aOther.FieldCount() || aOne.RecordLength() != aOther.RecordLength() ||
        aOne.LogRecLenAlign() != aOther.LogRecLenAlign())
        return false;
    for (int32_t i = 0; i < aOne.FieldCount(); ++i) {
        const TkrFieldDescriptor& one = aOne.FieldDescriptor(i);
        const TkrFieldDescriptor& other = aOther.FieldDescriptor(i);
        if (one.Type() != other.Type() || one.Units() != other.Units() || one.DecPl() != other.DecPl() ||
            one.Offset() != other.Offset() || one.Length() != other.Length())
            return false;
    }
    return true;
}

}  // namespace

// Makes this dictionary describe records laid out as those of the source. The first attempt takes
// over the fields and the byte-order flag only and leaves the other settings alone.
void TkrDataDictionary::AssignFieldsForRecords(const TkrDataDictionary& aSource) {
    AssignOnlyFields(aSource);
    SetUseByteOrderForWideString(aSource.UseByteOrderForWideString());
    if (SameLayout(FieldsDescriptor(), aSource.FieldsDescriptor())) return;
    // Copying the fields did not reproduce the layout, so the whole dictionary is copied, which
    // replaces the other settings as well. Assign brings the source's indices along; they are
    // removed so that both ways end without any.
    Assign(aSource);
    RemoveIndicesDescriptor();
}

// --- Writing --------------------------------------------------------------------------------------------

void TkrDataDictionary::WriteToStream(os::Stream& aStream, int32_t aClientVersion) const {
    TkrWriter writer(aStream);
    WriteToWriter(writer, aClientVersion);
    // The writer buffers; without the flush the end of the dictionary might not reach the stream.
    writer.FlushBuffer();
}

void TkrDataDictionary::WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteIdent(kStreamMarker);
    // Lowered in a local copy for older clients, while the dictionary keeps its own version. A
    // version 4 dictionary becomes 2 for a client below krClientVersion20000 and 3 for one from
    // there up to, but not including, krClientVersion30900; version 1 stays 1. The version alone
    // selects the layout below.
    int32_t version = fVersion;
    if (aClientVersion < krClientVersion20000 && version >= 2) version = 2;
    if (aClientVersion < krClientVersion30900 && version >= 3) version = 3;
    aWriter.WriteInteger(version);
    // Raw bytes without a length in front: the reader takes as many as its own array holds, so the
    // size of the signature is part of the format.
    aWriter.Write(fHeaderSignature.data(), static_cast<int32_t>(fHeaderSignature.size()));
    aWriter.WriteString(fEncryptionEngine);
    if (version >= 3) {
        if (version >= 4) aWriter.WriteBoolean(fUseByteOrderForWideString);
        krWriteSlot(aWriter, u"StreamDescriptor", ddStreamDescriptor.get(), aClientVersion);
        krWriteSlot(aWriter, u"FilesDescriptor", ddFilesDescriptor.get(), aClientVersion);
        TkrBaseTableDescriptor::SaveToWriter(aWriter, aClientVersion);
        // The counter is stored besides the items because the highest ID may belong to a
        // descriptor that has since been removed.
        aWriter.WriteIdent(u"CurrentID");
        aWriter.WriteInteger(fCurrentID);
    } else {
        WriteLegacy(aWriter, version, aClientVersion);
    }
    aWriter.WriteIdent(kStreamMarker);
}

// Writes the flat layout in the order in which ReadLegacy consumes it, so the two must change
// together. What the layout cannot hold raises, and by then part of the dictionary has gone to the
// writer; a caller must discard that output.
void TkrDataDictionary::WriteLegacy(TkrWriter& aWriter, int32_t aVersion, int32_t aClientVersion) const {
    const TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    aWriter.WriteString(EngineNameOr(ddStreamDescriptor ? &ddStreamDescriptor->StreamEngine() : nullptr));
    aWriter.WriteString(EngineNameOr(AutoIncDescriptor() ? &AutoIncDescriptor()->AutoIncEngine() : nullptr));
    aWriter.WriteString(EngineNameOr(indices ? &indices->IndicesEngine() : nullptr));
    // The legacy layout has one table without locales and only an auto-increment engine name; nested
    // tables, record-level validations and the settings of another auto-increment class would be lost
    // without a word.
    const TkrBaseAutoIncDescriptor* autoInc = AutoIncDescriptor();
    if (LocaleDescriptor() != nullptr || TablesDescriptor().TableCount() > 0 ||
        FieldsDescriptor().Validations() ||
        (autoInc != nullptr &&
         (&autoInc->ClassType() != &TkrBaseAutoIncDescriptor::ClassInfo || autoInc->FileNumber() != 0)))
        RaiseHigherVersionRequired();
    krWriteSlot(aWriter, u"RecordDescriptor", RecordDescriptor(), aClientVersion);
    krWriteSlot(aWriter, u"BlobDescriptor", BlobDescriptor(), aClientVersion);

    aWriter.WriteIdent(u"FileDescriptor");
    aWriter.WriteInteger(ddFilesDescriptor->FileCount());
    for (int32_t i = 0; i < ddFilesDescriptor->FileCount(); ++i) {
        const TkrFileDescriptor& file = ddFilesDescriptor->FileDescriptor(i);
        aWriter.WriteString(file.ClassType().Name);
        aWriter.WriteString(file.Extension());
        // File 0 is written as the base file even when it also holds the blobs; the blob slot
        // above carries its file number. With three files and blobs in file 2 the kinds are 0, 1
        // and 2.
        aWriter.WriteInteger(i == 0 ? kLegacyFileKindBase
                             : BlobDescriptor() && BlobDescriptor()->FileNumber() == i
                                 ? kLegacyFileKindBlob
                                 : kLegacyFileKindOther);
        file.SaveToWriter(aWriter, aClientVersion);
    }

    const TkrFieldsDescriptor& fields = FieldsDescriptor();
    aWriter.WriteIdent(u"FieldDescriptor");
    aWriter.WriteInteger(fields.FieldCount());
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        const TkrFieldDescriptor& field = fields.FieldDescriptor(i);
        // These types exist only from version 3 on, so the dictionary is refused rather than
        // written with a field an older reader does not know.
        if (krFieldTypeIn(field.Type(), kNewLayoutFieldTypes)) RaiseHigherVersionRequired();
        krWriteFieldEntry(aWriter, field);
        field.SaveToWriter(aWriter, aClientVersion);
    }

    aWriter.WriteIdent(u"IndexDescriptor");
    if (indices != nullptr) {
        aWriter.WriteInteger(indices->IndexCount());
        for (int32_t i = 0; i < indices->IndexCount(); ++i) {
            const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
            krWriteIndexEntry(aWriter, index);
            index.SaveToWriter(aWriter, aClientVersion);
        }
        // Follows the entries, so that the reader has all the indices when it sets the default.
        aWriter.WriteInteger(indices->DefaultIndex());
    } else {
        // A missing list is written as an empty one with default -1. ReadLegacyIndices removes a
        // list without entries, so an empty list also comes back as none.
        aWriter.WriteInteger(0);
        aWriter.WriteInteger(-1);
    }

    // The reader compares these lengths with those it computes from the fields. Version 1 has a
    // place for the first one only.
    aWriter.WriteInteger(fields.LogRecLen());
    if (aVersion >= 2) aWriter.WriteInteger(fields.LogRecLenAlign());

    aWriter.WriteIdent(u"CustomDescriptor");
    CustomDescsDescriptor().WriteItems(aWriter, aClientVersion);
}

// --- Reading --------------------------------------------------------------------------------------------

void TkrDataDictionary::ReadFromStream(os::Stream& aStream, std::u16string_view aBaseName) {
    // Clears before the base name is taken over, because clearing empties fBaseName; aBaseName
    // must therefore not be a view of this dictionary's own name.
    ClearPrim(true);
    try {
        fBaseName = aBaseName;
        TkrReader reader(aStream);
        ReadFromReader(reader);
        // Validated without aForBuild, so the dictionary keeps the version it was stored with.
        CheckValid(false);
    } catch (const EkrBaseException&) {
        // Whatever was read so far is dropped for the default contents, so a caller that catches
        // the error holds a usable dictionary, though with an empty base name.
        ClearPrim(false);
        throw;
    } catch (const os::Exception& e) {
        // A stream that ends early or holds a value of another kind than its place needs.
        ClearPrim(false);
        // Platform exceptions become the engine's own error, with the original message kept behind
        // the marker. This handler follows the one for engine exceptions, which pass on with their
        // own code.
        throw E(DBIERR_KR_INCOMPATSTREAM, std::u16string(krcOrgMessageMarker()) + u" " + e.Message());
    } catch (...) {
        ClearPrim(false);
        throw;
    }
}

void TkrDataDictionary::SetCurrentIDAfterReading(int32_t aStoredCounter) {
    // The next ID must lie above every ID in the tree, whatever the stream claims: a stored
    // counter of 7 with a highest ID of 12 gives 12, and the next descriptor gets 13.
    const int32_t counter = std::max(aStoredCounter, HighestID(*this));
    // Checked before the counter is taken over, so fCurrentID never receives a value beyond the
    // limit from a stream.
    if (counter > krMaxStoredDescriptorID) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    fCurrentID = counter;
}

// Mirrors WriteToWriter step by step. It does not clear the whole dictionary or recover from
// errors itself; ReadFromStream does both around it.
void TkrDataDictionary::ReadFromReader(TkrReader& aReader) {
    CheckReadOnly();
    krReadExpectedIdent<E>(aReader, kStreamMarker);
    fVersion = krReadVersion<E>(aReader, 1, 4);
    aReader.Read(fHeaderSignature.data(), static_cast<int32_t>(fHeaderSignature.size()));
    fEncryptionEngine = aReader.ReadString();
    ddStreamDescriptor.reset();
    // Streams below version 4 do not carry the flag and must read as false, while clearing may
    // have set it to true.
    fUseByteOrderForWideString = false;
    if (fVersion >= 3) {
        if (fVersion >= 4) fUseByteOrderForWideString = aReader.ReadBoolean();
        krReadSlot<E>(aReader, u"StreamDescriptor", TkrBaseStreamDescriptor::ClassInfo,
                      [this](const TkrBaseStreamDescriptor::Class* aClass) -> TkrBaseStreamDescriptor& {
                          return AddStreamDescriptor(aClass);
                      });
        // The files list is loaded into the existing object, and ahead of the table parts that
        // refer to files by number.
        krReadFixedSlot<E>(aReader, u"FilesDescriptor", *ddFilesDescriptor);
        TkrBaseTableDescriptor::LoadFromReader(aReader);
        krReadExpectedIdent<E>(aReader, u"CurrentID");
        SetCurrentIDAfterReading(aReader.ReadInteger());
    } else {
        ReadLegacy(aReader);
    }
    krReadExpectedIdent<E>(aReader, kStreamMarker);
}

void TkrDataDictionary::ReadLegacy(TkrReader& aReader) {
    // The qualified call clears the table parts only. This class's own ClearPrim would also reset
    // the version and the signature that were read just before.
    TkrBaseTableDescriptor::ClearPrim(true);
    // The three engine names stand in a fixed order without identifiers. The descriptors are
    // created even for default names, and ReadLegacyIndices relies on the indices list being
    // there.
    AddStreamDescriptor().SetStreamEngine(aReader.ReadString());
    AddAutoIncDescriptor().SetAutoIncEngine(aReader.ReadString());
    AddIndicesDescriptor().SetIndicesEngine(aReader.ReadString());
    if (!krReadSlot<E>(aReader, u"RecordDescriptor", TkrBaseRecordDescriptor::ClassInfo,
                       [this](const TkrBaseRecordDescriptor::Class* aClass) -> TkrBaseRecordDescriptor& {
                           return AddRecordDescriptor(aClass);
                       }))
        AddRecordDescriptor();
    // An empty slot still gets a blob descriptor, because ReadLegacyFiles uses it without asking
    // whether it exists.
    if (!krReadSlot<E>(aReader, u"BlobDescriptor", TkrBaseBlobDescriptor::ClassInfo,
                       [this](const TkrBaseBlobDescriptor::Class* aClass) -> TkrBaseBlobDescriptor& {
                           return AddBlobDescriptor(aClass);
                       }))
        AddBlobDescriptor();
    ReadLegacyFiles(aReader);
    ReadLegacyFields(aReader);
    ReadLegacyIndices(aReader);

    // The lengths the stream stores must be those of its fields: the record layout rests on them.
    const TkrFieldsDescriptor& fields = FieldsDescriptor();
    const int32_t logRecLen = aReader.ReadInteger();
    // Version 1 stores one length, which then has to match the aligned length of the fields as
    // well.
    const int32_t logRecLenAlign = fVersion >= 2 ? aReader.ReadInteger() : logRecLen;
    if (logRecLen != fields.LogRecLen() || logRecLenAlign != fields.LogRecLenAlign())
        krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);

    krReadExpectedIdent<E>(aReader, u"CustomDescriptor");
    CustomDescsDescriptor().ReadItems(aReader);
    // Item headers written for peers of 20000 and above carry IDs, the legacy layout no counter.
    SetCurrentIDAfterReading(fCurrentID);
}

void TkrDataDictionary::ReadLegacyFiles(TkrReader& aReader) {
    // Rebuilds the files list in stream order, since a file's number is its place in the list. The
    // kind of a file also tells the blob descriptor where its data lies.
    krReadExpectedIdent<E>(aReader, u"FileDescriptor");
    ddFilesDescriptor->Clear(false);
    ddFilesDescriptor->ClearHeaderSettings();
    TkrBaseBlobDescriptor& blob = *BlobDescriptor();
    const int32_t count = aReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        const auto& fileClass =
            krReadDescriptorClass<E>(aReader, TkrFileDescriptor::ClassInfo, u"FileDescriptor");
        std::u16string extension = aReader.ReadString();
        // Only the low byte counts: 0x102 reads as 2.
        const int32_t kind = aReader.ReadInteger() & 0xFF;
        // The base file is allowed at place 0 only, and an extension stored with it is ignored.
        if (kind == kLegacyFileKindBase) {
            if (i != 0) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
            extension.clear();
        } else if (kind == kLegacyFileKindBlob && blob.FileNumber() != 0 && blob.FileNumber() != i) {
            // File number 0 in the blob descriptor counts as not yet assigned. Any other number
            // must agree with this place: if the slot said 2, a blob file at place 1 is refused,
            // and so is a second blob file after a first one beyond place 0.
            krRaiseDictionary<E>(DBIERR_INVALIDDESC, krsdBlobFileAlreadyDefined);
        }
        ddFilesDescriptor->AddFile(extension, krbs4k, u"", &fileClass).LoadFromReader(aReader);
        // Set after the file has been added, so the number refers to an existing file.
        if (kind == kLegacyFileKindBlob) blob.SetFileNumber(i);
    }
}

void TkrDataDictionary::ReadLegacyFields(TkrReader& aReader) {
    krReadExpectedIdent<E>(aReader, u"FieldDescriptor");
    TkrFieldsDescriptor& fields = FieldsDescriptor();
    const int32_t count = aReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        const TkrFieldEntry entry = krReadFieldEntry<E>(aReader);
        TkrFieldDescriptor& field = fields.AddField(entry.Name, entry.Desc, entry.Type, entry.Units,
                                                    entry.DecPl, entry.Required, entry.Class);
        // The values AddField computed are kept before the stream's own are loaded over them. An
        // Int32 field, for example, takes 4 bytes, so a stored length of 8 is refused.
        const int32_t offset = field.Offset(), length = field.Length();
        field.LoadFromReader(aReader);
        // Values lie packed in field order, each as long as its type gives.
        if (field.Offset() != offset || field.Length() != length)
            krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    }
}

void TkrDataDictionary::ReadLegacyIndices(TkrReader& aReader) {
    krReadExpectedIdent<E>(aReader, u"IndexDescriptor");
    TkrMainIndicesDescriptor& indices = *IndicesDescriptor();
    const int32_t count = aReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        const TkrIndexEntry entry = krReadIndexEntry<E>(aReader);
        // The entry supplies what is needed to create the index with its classes; LoadFromReader
        // then reads the rest from the same position in the stream.
        indices.AddIndex(entry.Name, entry.FileNumber, idNone, u"", entry.KeyClass, entry.IndexClass)
            .LoadFromReader(aReader);
    }
    indices.SetDefaultIndex(aReader.ReadInteger());
    // Comes after the default index has been read, so the stream stands at the record lengths
    // whether or not there were any indices.
    if (indices.IndexCount() < 1) RemoveIndicesDescriptor();
}

}  // namespace kr
