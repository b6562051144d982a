/*
 * Describes storage engines (streams, heaps, record compression, records, BLOBs, auto-increment)
 * as dictionary items that can be changed, checked, compared and streamed. TkrEngineDescriptor
 * gives them an engine name, and TkrFileEngineDescriptor adds a file number that follows changes
 * of the file list. Some descriptors own others in slots: a heap record or heap BLOB owns a heap,
 * which owns a block heap. Saving writes the base part first and then the part of the derived
 * class, with a version number for each; loading has to read in exactly that order. CheckValid
 * walks down the slots and fills required ones that are empty.
 */
#include "engine/dictionary/storage_engine_descriptors.h"

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/file_descriptor.h"

namespace kr {

namespace {

// The families' registries.
TkrDescriptorRegistry& StreamRegistry() {
    // The ClassInfo records below hold the address of this function, not a registry, so they can
    // be set up before the registry exists.
    return krFamilyRegistry<TkrBaseStreamDescriptor>({{&TkrBaseStreamDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& BlockHeapRegistry() {
    return krFamilyRegistry<TkrBaseBlockHeapDescriptor>({{&TkrBaseBlockHeapDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& HeapRegistry() {
    return krFamilyRegistry<TkrBaseHeapDescriptor>({{&TkrBaseHeapDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& RecordCompressionRegistry() {
    return krFamilyRegistry<TkrBaseRecordCompressionDescriptor>(
        {{&TkrBaseRecordCompressionDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& RecordRegistry() {
    // Both classes listed here name this same function in their ClassInfo, so the list and those
    // records have to agree.
    return krFamilyRegistry<TkrBaseRecordDescriptor>(
        {{&TkrBaseRecordDescriptor::ClassInfo}, {&TkrHeapRecordDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& BlobRegistry() {
    return krFamilyRegistry<TkrBaseBlobDescriptor>(
        {{&TkrBaseBlobDescriptor::ClassInfo}, {&TkrHeapBlobDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& AutoIncRegistry() {
    return krFamilyRegistry<TkrBaseAutoIncDescriptor>(
        {{&TkrBaseAutoIncDescriptor::ClassInfo}, {&TkrAdvAutoIncDescriptor::ClassInfo}});
}

// The version of the record, BLOB and heap bodies: 1 for peers below 20000.
int32_t BodyVersion(int32_t aClientVersion, int32_t aCurrent) noexcept {
    return aClientVersion < krClientVersion20000 ? 1 : aCurrent;
}

// Replaces aSlot by a new sub-descriptor of aClass (aDefault when none is given), owned by aOwner.
template <class T>
T& ReplaceSlot(TkrDictionaryItem& aOwner, std::unique_ptr<T>& aSlot, const typename T::Class* aClass) {
    // Comes first so that a read-only owner keeps the sub-descriptor it has.
    aOwner.CheckReadOnly();
    // Destroyed before the new one is made, so the two do not exist side by side under one owner.
    // References to the old one end here, and if Create throws, the slot stays empty.
    aSlot.reset();
    aSlot = (aClass != nullptr ? *aClass : T::ClassInfo).Create(&aOwner);
    return *aSlot;
}

// An already empty slot is accepted; the read-only check still applies to it.
template <class T>
void RemoveSlot(TkrDictionaryItem& aOwner, std::unique_ptr<T>& aSlot) {
    aOwner.CheckReadOnly();
    aSlot.reset();
}

// Reads an optional sub-descriptor slot: a class named in the family of T (unknown: 15499 as E with
// aRoleWord) is added and reads its body; an empty slot gets a default one when aDefaultWhenEmpty.
template <class E, class T>
void ReadSlot(TkrReader& aReader, TkrDictionaryItem& aOwner, std::unique_ptr<T>& aSlot,
              std::u16string_view aRoleWord, bool aDefaultWhenEmpty) {
    // Drops what the slot held before, so an object loaded a second time does not keep a
    // sub-descriptor that the stream lacks.
    aSlot.reset();
    // The helper works out the class and calls back to have the object made. Going through
    // ReplaceSlot gives it the right owner and the read-only check.
    const bool present = krReadOptionalDescriptor<E>(
        aReader, T::ClassInfo, aRoleWord,
        [&](const typename T::Class* aClass) -> T& { return ReplaceSlot(aOwner, aSlot, aClass); });
    // The heap, record and BLOB loaders ask for a default with version 1 bodies. With later
    // versions an empty slot stays empty until CheckValid fills it.
    if (!present && aDefaultWhenEmpty) ReplaceSlot<T>(aOwner, aSlot, nullptr);
}

// Checks a sub-descriptor that must exist, adding a default one first when there is none.
template <class T>
void CheckEnsured(TkrDictionaryItem& aOwner, std::unique_ptr<T>& aSlot, bool aForBuild) {
    // Checking can thus change the owner. The default is added through ReplaceSlot, so an owner
    // with an empty slot also goes through the read-only check.
    if (!aSlot) ReplaceSlot<T>(aOwner, aSlot, nullptr);
    aSlot->CheckValid(aForBuild);
}

}  // namespace

// --- Engine descriptors ---------------------------------------------------------------------------------

template <class E>
TkrEngineDescriptor<E>::TkrEngineDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection,
                                            std::u16string_view aEngineName)
    : TkrDictionaryItem(aParent), fEngineName(aEngineName), fHeaderSection(aHeaderSection) {}

template <class E>
void TkrEngineDescriptor<E>::SetEngineName(std::u16string_view aName) {
    // ReadEngine sets the name through this method too, so the check applies to loading as well.
    this->CheckReadOnly();
    fEngineName = aName;
}

template <class E>
bool TkrEngineDescriptor<E>::IsEqual(const TkrDictionaryItem& aItem) const {
    // The order matters: the cast takes aItem to be of this class and is reached only when the
    // base comparison has answered true.
    return TkrDictionaryItem::IsEqual(aItem) &&
           krSameAsciiNames(fEngineName, static_cast<const TkrEngineDescriptor&>(aItem).fEngineName);
}

// Version and name belong together, version first, because the reader needs the version to know
// which fields follow the name. The part of TkrDictionaryItem must have been written before.
template <class E>
void TkrEngineDescriptor<E>::WriteEngine(TkrWriter& aWriter, int32_t aVersion) const {
    aWriter.WriteInteger(aVersion);
    aWriter.WriteString(fEngineName);
}

// Counterpart of WriteEngine. The caller states the versions it can read and uses the returned one
// to decide which further fields are in the stream.
template <class E>
int32_t TkrEngineDescriptor<E>::ReadEngine(TkrReader& aReader, int32_t aLowest, int32_t aHighest) {
    const int32_t version = krReadVersion<E>(aReader, aLowest, aHighest);
    SetEngineName(aReader.ReadString());
    return version;
}

template <class E>
TkrFileEngineDescriptor<E>::TkrFileEngineDescriptor(TkrDescriptorOwner* aParent,
                                                    std::string_view aHeaderSection,
                                                    std::u16string_view aInUseMessage)
    : TkrEngineDescriptor<E>(aParent, aHeaderSection), fInUseMessage(aInUseMessage) {
    // From here until the destructor the object hears of changes in the file list, which keeps
    // fFileNumber in step with it.
    this->diAddToFileChangeNotifies();
}

template <class E>
TkrFileEngineDescriptor<E>::~TkrFileEngineDescriptor() {
    // Has to happen in this destructor: once it ends, the override of diFileChangeNotify and the
    // file number are gone.
    this->diRemoveFromFileChangeNotifies();
}

template <class E>
void TkrFileEngineDescriptor<E>::SetFileNumber(int32_t aValue) {
    this->CheckReadOnly();
    // Checked before the assignment, so a refused number leaves the old one in place.
    krCheckFileNumber<E>(*this, aValue);
    fFileNumber = aValue;
}

// Called once before and once after a change of the file list. Beforehand the descriptor can only
// object: with fFileNumber 2, a call with (true, 2, -1) raises because the file in use would go
// away, while (true, 2, 0) passes as a mere change of position.
template <class E>
void TkrFileEngineDescriptor<E>::diFileChangeNotify(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
    if (aBefore) {
        if (aOldFile == fFileNumber && aNewFile < 0)
            krRaiseDictionary<E>(DBIERR_KR_DICT_OBJINUSE, fInUseMessage, {aOldFile});
        // The number stays untouched in this phase, because the change has not happened yet and
        // may still be refused.
        return;
    }
    // Adjusts the member directly and not through SetFileNumber, so neither the read-only check
    // nor the range check of that setter takes part.
    krFollowListChange(fFileNumber, aOldFile, aNewFile);
}

template <class E>
void TkrFileEngineDescriptor<E>::CheckValid(bool aForBuild) {
    TkrEngineDescriptor<E>::CheckValid(aForBuild);
    // Checked again although SetFileNumber did so, since the number may also have been loaded from
    // a stream or the files may have changed since.
    krCheckFileNumber<E>(*this, fFileNumber);
}

template <class E>
bool TkrFileEngineDescriptor<E>::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrEngineDescriptor<E>::IsEqual(aItem) &&
           fFileNumber == static_cast<const TkrFileEngineDescriptor&>(aItem).fFileNumber;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A new family with its own exception class needs a line as well.
template class TkrEngineDescriptor<EkrBaseStreamDescriptorException>;
template class TkrEngineDescriptor<EkrBaseBlockHeapDescriptorException>;
template class TkrEngineDescriptor<EkrBaseHeapDescriptorException>;
template class TkrEngineDescriptor<EkrBaseRecordCompressionDescriptorException>;
template class TkrEngineDescriptor<EkrBaseRecordDescriptorException>;
template class TkrEngineDescriptor<EkrBaseBlobDescriptorException>;
template class TkrEngineDescriptor<EkrBaseAutoIncDescriptorException>;
// The families with a file number need this second instantiation besides the one of their base
// above.
template class TkrFileEngineDescriptor<EkrBaseRecordDescriptorException>;
template class TkrFileEngineDescriptor<EkrBaseBlobDescriptorException>;
template class TkrFileEngineDescriptor<EkrBaseAutoIncDescriptorException>;

// --- Stream ---------------------------------------------------------------------------------------------

const TkrBaseStreamDescriptor::Class TkrBaseStreamDescriptor::ClassInfo{
    {u"TkrBaseStreamDescriptor", &TkrDictionaryItem::ClassInfo, &StreamRegistry},
    &Class::Make<TkrBaseStreamDescriptor>};

TkrBaseStreamDescriptor::TkrBaseStreamDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection)
    : TkrEngineDescriptor(aParent, aHeaderSection) {}

void TkrBaseStreamDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // The client version reaches only the base part: this body has one version, which the loader
    // demands with the range 1 to 1.
    WriteEngine(aWriter, 1);
}

void TkrBaseStreamDescriptor::LoadFromReader(TkrReader& aReader) {
    // Reads in the order of SaveToWriter; taking the engine part first would read the base part's
    // data as a version.
    TkrDictionaryItem::LoadFromReader(aReader);
    ReadEngine(aReader, 1, 1);
}

// --- Heaps ----------------------------------------------------------------------------------------------

const TkrBaseBlockHeapDescriptor::Class TkrBaseBlockHeapDescriptor::ClassInfo{
    {u"TkrBaseBlockHeapDescriptor", &TkrDictionaryItem::ClassInfo, &BlockHeapRegistry},
    &Class::Make<TkrBaseBlockHeapDescriptor>};

TkrBaseBlockHeapDescriptor::TkrBaseBlockHeapDescriptor(TkrDescriptorOwner* aParent)
    : TkrEngineDescriptor(aParent, {}) {}

void TkrBaseBlockHeapDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    WriteEngine(aWriter, 1);
}

void TkrBaseBlockHeapDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    ReadEngine(aReader, 1, 1);
}

const TkrBaseHeapDescriptor::Class TkrBaseHeapDescriptor::ClassInfo{
    {u"TkrBaseHeapDescriptor", &TkrDictionaryItem::ClassInfo, &HeapRegistry},
    &Class::Make<TkrBaseHeapDescriptor>};

TkrBaseHeapDescriptor::TkrBaseHeapDescriptor(TkrDescriptorOwner* aParent)
    : TkrEngineDescriptor(aParent, {}) {}

// The block heap descriptor was created with this object as its parent, so it is released here,
// while the parent's bases are still intact.
TkrBaseHeapDescriptor::~TkrBaseHeapDescriptor() { bhdBlockHeapDescriptor.reset(); }

TkrBaseBlockHeapDescriptor& TkrBaseHeapDescriptor::AddBlockHeapDescriptor(
    const TkrBaseBlockHeapDescriptor::Class* aClass) {
    // The reference stays valid until the slot is replaced, removed or loaded again; the object
    // remains owned by this descriptor.
    return ReplaceSlot(*this, bhdBlockHeapDescriptor, aClass);
}

void TkrBaseHeapDescriptor::RemoveBlockHeapDescriptor() { RemoveSlot(*this, bhdBlockHeapDescriptor); }

// A heap without a block heap does not fail the check but gets a default one, which is then
// checked itself. Callers should expect the descriptor to change.
void TkrBaseHeapDescriptor::CheckValid(bool aForBuild) {
    TkrEngineDescriptor::CheckValid(aForBuild);
    CheckEnsured(*this, bhdBlockHeapDescriptor, aForBuild);
}

bool TkrBaseHeapDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    // Either slot may still be empty, because nothing fills it before CheckValid, so CheckEqual
    // can receive null pointers.
    return TkrEngineDescriptor::IsEqual(aItem) &&
           CheckEqual(bhdBlockHeapDescriptor.get(),
                      static_cast<const TkrBaseHeapDescriptor&>(aItem).bhdBlockHeapDescriptor.get());
}

void TkrBaseHeapDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // The layout is the same for versions 1 and 2. The number tells the reader what an empty slot
    // means: version 1 makes a default block heap of it, version 2 leaves it empty.
    WriteEngine(aWriter, BodyVersion(aClientVersion, 2));
    krWriteOptionalDescriptor(aWriter, bhdBlockHeapDescriptor.get(), aClientVersion);
}

void TkrBaseHeapDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    const int32_t version = ReadEngine(aReader, 1, 2);
    ReadSlot<EkrBaseHeapDescriptorException>(aReader, *this, bhdBlockHeapDescriptor, u"BlockHeapDescriptor",
                                             version == 1);
}

// --- Records --------------------------------------------------------------------------------------------

const TkrBaseRecordCompressionDescriptor::Class TkrBaseRecordCompressionDescriptor::ClassInfo{
    {u"TkrBaseRecordCompressionDescriptor", &TkrDictionaryItem::ClassInfo, &RecordCompressionRegistry},
    &Class::Make<TkrBaseRecordCompressionDescriptor>};

// Starts with a preset engine name, which loading replaces by the one in the stream.
TkrBaseRecordCompressionDescriptor::TkrBaseRecordCompressionDescriptor(TkrDescriptorOwner* aParent)
    : TkrEngineDescriptor(aParent, {}, u"Smart") {}

void TkrBaseRecordCompressionDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    WriteEngine(aWriter, 1);
}

void TkrBaseRecordCompressionDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    ReadEngine(aReader, 1, 1);
}

const TkrBaseRecordDescriptor::Class TkrBaseRecordDescriptor::ClassInfo{
    {u"TkrBaseRecordDescriptor", &TkrDictionaryItem::ClassInfo, &RecordRegistry},
    &Class::Make<TkrBaseRecordDescriptor>};

// The message given here is the one raised when the file this descriptor uses is about to be
// removed from the list.
TkrBaseRecordDescriptor::TkrBaseRecordDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection)
    : TkrFileEngineDescriptor(aParent, aHeaderSection, krsdFileUsedByRecordEngine) {}

void TkrBaseRecordDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    const int32_t version = BodyVersion(aClientVersion, 2);
    WriteEngine(aWriter, version);
    // Peers below 20000 get version 1 and therefore no file number. The condition must match the
    // one in LoadFromReader, or the fields after it would be read out of step.
    if (version >= 2) aWriter.WriteInteger(FileNumber());
}

void TkrBaseRecordDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    // A version 1 body holds no file number, so the descriptor keeps the one it had before
    // loading.
    if (ReadEngine(aReader, 1, 2) >= 2) LoadFileNumber(aReader.ReadInteger());
}

const TkrHeapRecordDescriptor::Class TkrHeapRecordDescriptor::ClassInfo{
    {u"TkrHeapRecordDescriptor", &TkrBaseRecordDescriptor::ClassInfo, &RecordRegistry},
    &Class::Make<TkrHeapRecordDescriptor>};

TkrHeapRecordDescriptor::TkrHeapRecordDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection)
    : TkrBaseRecordDescriptor(aParent, aHeaderSection) {}

// Both sub-descriptors have this object as parent, so they go before the base destructor takes it
// off the file change notifications.
TkrHeapRecordDescriptor::~TkrHeapRecordDescriptor() {
    hrdRecordCompressionDescriptor.reset();
    hrdHeapDescriptor.reset();
}

TkrBaseHeapDescriptor& TkrHeapRecordDescriptor::AddHeapDescriptor(
    const TkrBaseHeapDescriptor::Class* aClass) {
    return ReplaceSlot(*this, hrdHeapDescriptor, aClass);
}

void TkrHeapRecordDescriptor::RemoveHeapDescriptor() { RemoveSlot(*this, hrdHeapDescriptor); }

TkrBaseRecordCompressionDescriptor& TkrHeapRecordDescriptor::AddRecordCompressionDescriptor(
    const TkrBaseRecordCompressionDescriptor::Class* aClass) {
    return ReplaceSlot(*this, hrdRecordCompressionDescriptor, aClass);
}

// Unlike the heap, a removed compression descriptor is not put back by CheckValid, so this turns
// the slot off for good.
void TkrHeapRecordDescriptor::RemoveRecordCompressionDescriptor() {
    RemoveSlot(*this, hrdRecordCompressionDescriptor);
}

void TkrHeapRecordDescriptor::CheckValid(bool aForBuild) {
    TkrBaseRecordDescriptor::CheckValid(aForBuild);
    CheckEnsured(*this, hrdHeapDescriptor, aForBuild);
    // An empty slot is valid here and gets no default, in contrast to the heap above.
    if (hrdRecordCompressionDescriptor) hrdRecordCompressionDescriptor->CheckValid(aForBuild);
}

bool TkrHeapRecordDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    // The cast stands before the comparison, but other is not read until the base class has
    // answered true.
    const auto& other = static_cast<const TkrHeapRecordDescriptor&>(aItem);
    return TkrBaseRecordDescriptor::IsEqual(aItem) &&
           CheckEqual(hrdHeapDescriptor.get(), other.hrdHeapDescriptor.get()) &&
           CheckEqual(hrdRecordCompressionDescriptor.get(), other.hrdRecordCompressionDescriptor.get());
}

void TkrHeapRecordDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    // The base writes its own version number, so the stream carries two: 2 and then 3 for a
    // current peer, 1 and then 1 for one below 20000.
    TkrBaseRecordDescriptor::SaveToWriter(aWriter, aClientVersion);
    // A peer at 19999 gets 1 and one at 20000 gets 3. Version 2 is not written here, though the
    // loader still accepts it.
    const int32_t version = BodyVersion(aClientVersion, 3);
    aWriter.WriteInteger(version);
    krWriteOptionalDescriptor(aWriter, hrdHeapDescriptor.get(), aClientVersion);
    // Left out for older peers, whose version 1 body ends with the heap; the compression setting
    // does not reach them.
    if (version >= 3)
        krWriteOptionalDescriptor(aWriter, hrdRecordCompressionDescriptor.get(), aClientVersion);
}

void TkrHeapRecordDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseRecordDescriptor::LoadFromReader(aReader);
    // Belongs to the heap part alone and is independent of the version the base class has just
    // read.
    const int32_t version = krReadVersion<EkrBaseHeapDescriptorException>(aReader, 1, 3);
    ReadSlot<EkrHeapRecordDescriptorException>(aReader, *this, hrdHeapDescriptor, u"HeapDescriptor",
                                               version == 1);
    // Needed for versions 1 and 2, which skip the ReadSlot below: without it a compression
    // descriptor from before the load would survive.
    hrdRecordCompressionDescriptor.reset();
    if (version >= 3)
        ReadSlot<EkrBaseRecordCompressionDescriptorException>(aReader, *this, hrdRecordCompressionDescriptor,
                                                              u"RecordCompressionDescriptor", false);
}

// --- BLOBs ----------------------------------------------------------------------------------------------

const TkrBaseBlobDescriptor::Class TkrBaseBlobDescriptor::ClassInfo{
    {u"TkrBaseBlobDescriptor", &TkrDictionaryItem::ClassInfo, &BlobRegistry},
    &Class::Make<TkrBaseBlobDescriptor>};

TkrBaseBlobDescriptor::TkrBaseBlobDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection)
    : TkrFileEngineDescriptor(aParent, aHeaderSection, krsdFileUsedByBlobEngine) {}

void TkrBaseBlobDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    const int32_t version = BodyVersion(aClientVersion, 2);
    WriteEngine(aWriter, version);
    // The same rule as for records: the file number exists from version 2 on, and older peers do
    // not learn of it.
    if (version >= 2) aWriter.WriteInteger(FileNumber());
}

void TkrBaseBlobDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    // With version 1 nothing follows the engine name, and reading a number here would eat into the
    // heap part of the derived class.
    if (ReadEngine(aReader, 1, 2) >= 2) LoadFileNumber(aReader.ReadInteger());
}

const TkrHeapBlobDescriptor::Class TkrHeapBlobDescriptor::ClassInfo{
    {u"TkrHeapBlobDescriptor", &TkrBaseBlobDescriptor::ClassInfo, &BlobRegistry},
    &Class::Make<TkrHeapBlobDescriptor>};

TkrHeapBlobDescriptor::TkrHeapBlobDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection)
    : TkrBaseBlobDescriptor(aParent, aHeaderSection) {}

// Released before the base destructor runs, because the heap descriptor has this object as its
// parent.
TkrHeapBlobDescriptor::~TkrHeapBlobDescriptor() { hbdHeapDescriptor.reset(); }

TkrBaseHeapDescriptor& TkrHeapBlobDescriptor::AddHeapDescriptor(const TkrBaseHeapDescriptor::Class* aClass) {
    return ReplaceSlot(*this, hbdHeapDescriptor, aClass);
}

void TkrHeapBlobDescriptor::RemoveHeapDescriptor() { RemoveSlot(*this, hbdHeapDescriptor); }

// The engine name and file number are checked first by the base classes, then the heap, which in
// turn checks its block heap. A missing heap is added, not reported.
void TkrHeapBlobDescriptor::CheckValid(bool aForBuild) {
    TkrBaseBlobDescriptor::CheckValid(aForBuild);
    CheckEnsured(*this, hbdHeapDescriptor, aForBuild);
}

bool TkrHeapBlobDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseBlobDescriptor::IsEqual(aItem) &&
           CheckEqual(hbdHeapDescriptor.get(),
                      static_cast<const TkrHeapBlobDescriptor&>(aItem).hbdHeapDescriptor.get());
}

void TkrHeapBlobDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseBlobDescriptor::SaveToWriter(aWriter, aClientVersion);
    // As in the heap descriptor, both versions have one layout, and the number decides how an
    // empty slot is read back.
    aWriter.WriteInteger(BodyVersion(aClientVersion, 2));
    krWriteOptionalDescriptor(aWriter, hbdHeapDescriptor.get(), aClientVersion);
}

void TkrHeapBlobDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseBlobDescriptor::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrBaseHeapDescriptorException>(aReader, 1, 2);
    // The last argument is true for version 1 only: there an empty slot stands for a default heap,
    // while version 2 keeps it as empty.
    ReadSlot<EkrHeapBlobDescriptorException>(aReader, *this, hbdHeapDescriptor, u"HeapDescriptor",
                                             version == 1);
}

// --- Auto-increment -------------------------------------------------------------------------------------

const TkrBaseAutoIncDescriptor::Class TkrBaseAutoIncDescriptor::ClassInfo{
    {u"TkrBaseAutoIncDescriptor", &TkrDictionaryItem::ClassInfo, &AutoIncRegistry},
    &Class::Make<TkrBaseAutoIncDescriptor>};

TkrBaseAutoIncDescriptor::TkrBaseAutoIncDescriptor(TkrDescriptorOwner* aParent,
                                                   std::string_view aHeaderSection)
    : TkrFileEngineDescriptor(aParent, aHeaderSection, krsdFileUsedByAutoIncEngine) {}

void TkrBaseAutoIncDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    WriteEngine(aWriter, 1);
    // Unlike records and BLOBs, the file number is part of version 1 here and goes to peers of
    // every version, so BodyVersion is not used.
    aWriter.WriteInteger(FileNumber());
}

void TkrBaseAutoIncDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    ReadEngine(aReader, 1, 1);
    // Read without a condition, because the single accepted version contains it.
    LoadFileNumber(aReader.ReadInteger());
}

const TkrAdvAutoIncDescriptor::Class TkrAdvAutoIncDescriptor::ClassInfo{
    {u"TkrAdvAutoIncDescriptor", &TkrBaseAutoIncDescriptor::ClassInfo, &AutoIncRegistry},
    &Class::Make<TkrAdvAutoIncDescriptor>};

TkrAdvAutoIncDescriptor::TkrAdvAutoIncDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection)
    : TkrBaseAutoIncDescriptor(aParent, aHeaderSection) {}

// Accepts the whole range of uint32_t, 0 included; only the step has a forbidden value.
void TkrAdvAutoIncDescriptor::SetInitialValue(uint32_t aValue) {
    CheckReadOnly();
    aaidInitialValue = aValue;
}

void TkrAdvAutoIncDescriptor::SetStep(uint32_t aValue) {
    CheckReadOnly();
    // With a step of 0 the counter would not advance. The refusal comes before the assignment, so
    // the old step stays.
    if (aValue == 0) krRaiseDictionary<EkrAdvAutoIncDescriptorException>(DBIERR_INVALIDPARAM);
    aaidStep = aValue;
}

bool TkrAdvAutoIncDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    const auto& other = static_cast<const TkrAdvAutoIncDescriptor&>(aItem);
    return TkrBaseAutoIncDescriptor::IsEqual(aItem) && aaidInitialValue == other.aaidInitialValue &&
           aaidStep == other.aaidStep;
}

void TkrAdvAutoIncDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseAutoIncDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Written as version 2 for older peers too; the client version affects only the base part.
    aWriter.WriteInteger(2);
    // The unsigned values travel as signed 32-bit integers: 4294967295 is written as -1, and the
    // cast in LoadFromReader turns it back into 4294967295.
    aWriter.WriteInteger(static_cast<int32_t>(aaidInitialValue));
    aWriter.WriteInteger(static_cast<int32_t>(aaidStep));
}

void TkrAdvAutoIncDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseAutoIncDescriptor::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrAdvAutoIncDescriptorException>(aReader, 1, 2);
    // Its meaning depends on the version: 0 with step 5 in a version 1 stream gives the initial
    // value 5, the same as 5 with step 5 in version 2.
    const auto first = static_cast<uint32_t>(aReader.ReadInteger());
    const auto step = static_cast<uint32_t>(aReader.ReadInteger());
    // Tested before SetStep would do it, so that a bad stream is reported as an incompatible
    // stream and not as an invalid parameter, and before the initial value has been changed.
    if (step == 0) krRaiseDictionary<EkrAdvAutoIncDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    // Version 1 stored the value before the first one handed out.
    SetInitialValue(version == 1 ? first + step : first);
    // Like the initial value, the step goes through its setter and so through the read-only check.
    SetStep(step);
}

}  // namespace kr
