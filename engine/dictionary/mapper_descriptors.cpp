/*
 * Keeps, edits, streams and copies the descriptors that map one table layout to another. A table
 * mapper owns its child tables and at most one record mapper, which owns field mappers sorted by
 * target name. Saving writes a class identifier and then the values through a virtual
 * InternalSaveToWriter; loading reads the identifier, finds the class in the family registry,
 * creates the object and lets its virtual InternalLoadFromReader read the rest. Each save method
 * must therefore stay in step, value for value, with its load method. Duplicate runs the same pair
 * over a memory stream, so a value left out of the pair is also missing from copies.
 */
#include "engine/dictionary/mapper_descriptors.h"

#include <algorithm>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/typed_values.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace kr {

namespace {

constexpr std::u16string_view kClassNotSupported = u"%s class is not supported: %s";
constexpr std::u16string_view kDuplicatedTableName = u"Duplicated table name: %s";
// Indexed by the TkrDataLossAction value, so the order must follow the enum: dlaNull is 1 and
// kDataLossNames[1] is "dlaNull". These strings are the stream form, so changing one changes what
// can be read back.
constexpr std::u16string_view kDataLossNames[] = {u"dlaFail", u"dlaNull", u"dlaBestFit"};
// Nested table mappers deeper than this are refused when read (a client cannot exhaust the stack).
constexpr int kMaxTableMapperDepth = 64;
// Number of CreateFromReader calls for table mappers now active on this thread. Being per thread,
// loads running at the same time do not add to each other's depth.
thread_local int tTableMapperDepth = 0;

TkrDescriptorRegistry& FieldMapperDescriptorRegistry() {
    return krFamilyRegistry<TkrFieldMapperDescriptor>({{&TkrFieldMapperDescriptor::ClassInfo}});
}
// The base class is not listed because it has no Create function; only TkrRecordMapperDescriptor
// can be built from a stream here.
TkrDescriptorRegistry& RecordMapperDescriptorRegistry() {
    return krFamilyRegistry<TkrBaseRecordMapperDescriptor>({{&TkrRecordMapperDescriptor::ClassInfo}});
}
// Both classes are listed because the base table mapper is itself creatable and may appear in a
// stream.
TkrDescriptorRegistry& TableMapperDescriptorRegistry() {
    return krFamilyRegistry<TkrBaseTableMapperDescriptor>(
        {{&TkrBaseTableMapperDescriptor::ClassInfo}, {&TkrTableMapperDescriptor::ClassInfo}});
}

// The class of the identifier read, in the family of aBase; 15499 as E with aRoleWord when unknown.
template <class E, class ClassT>
const ClassT& ReadClass(TkrReader& aReader, const ClassT& aBase, std::u16string_view aRoleWord) {
    // The name comes from the stream, so three things are checked before the casts are valid and
    // Create can be called: the name is registered, the class belongs to the family of aBase, and
    // it has a Create function. The null test must stay first, since the other two use the
    // pointer.
    const std::u16string name = aReader.ReadIdent();
    const TkrDescriptorClass* found = aBase.GetList().Find(name);
    if (found == nullptr || !found->InheritsFrom(aBase) ||
        static_cast<const ClassT*>(found)->Create == nullptr)
        throw E(DBIERR_KR_UNSUPDICTDESCR, kClassNotSupported, {aRoleWord, std::u16string_view(name)});
    return static_cast<const ClassT&>(*found);
}

// Called before any other value of a form is read, so a different layout is refused instead of
// being misread. E lets each family raise its own exception type.
template <class E>
void ReadVersionOne(TkrReader& aReader) {
    if (aReader.ReadInteger() != 1) throw E(DBIERR_KR_INCOMPATSTREAM);
}

// Copies a descriptor of class T through its own values.
template <class T>
std::unique_ptr<T> DuplicateThroughStream(const T& aSource, void (T::*aSave)(TkrWriter&, int32_t) const,
                                          void (T::*aLoad)(TkrReader&)) {
    // The class identifier is not part of this stream; the copy's class comes from ClassType()
    // instead. A subclass must therefore override ClassType, or its copies would be of the parent
    // class. aSave and aLoad point to virtual methods, so calling through them still reaches the
    // override of the actual class.
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        (aSource.*aSave)(writer, 45015);
        // The buffered bytes must be in the stream before it is rewound and read, or the reader
        // would find it incomplete.
        writer.FlushBuffer();
    }
    stream.Seek(0, os::SeekOrigin::Beginning);
    std::unique_ptr<T> copy = aSource.ClassType().Create();
    TkrReader reader(stream);
    ((*copy).*aLoad)(reader);
    return copy;
}

}  // namespace

// --- Field mapper descriptor ----------------------------------------------------------------------------

const TkrFieldMapperDescriptor::Class TkrFieldMapperDescriptor::ClassInfo{
    {u"TkrFieldMapperDescriptor", nullptr, &FieldMapperDescriptorRegistry},
    &TkrFieldMapperDescriptor::Class::Make<TkrFieldMapperDescriptor>};

TkrDescriptorRegistry& TkrFieldMapperDescriptor::GetList() { return FieldMapperDescriptorRegistry(); }

TkrFieldMapperDescriptor::TkrFieldMapperDescriptor(std::u16string_view aSourceName,
                                                   std::u16string_view aTargetName,
                                                   TkrDataLossAction aDataLossAction)
    : bfcdSourceName(aSourceName), bfcdTargetName(aTargetName), bfcdDataLossAction(aDataLossAction) {}

// The names come before the versioned values because CreateFromReader needs them as arguments to
// create the object. None of the save methods here varies its output with aClientVersion; they
// pass it on or ignore it.
void TkrFieldMapperDescriptor::WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteIdent(ClassType().Name);
    aWriter.WriteString(bfcdSourceName);
    aWriter.WriteString(bfcdTargetName);
    // The range check keeps krDataLossActionUnknown (3) from indexing past the three names. Such a
    // value is written as "dlaFail", so after a save and a load it has become a plain dlaFail.
    aWriter.WriteString(bfcdDataLossAction <= dlaBestFit ? kDataLossNames[bfcdDataLossAction]
                                                         : kDataLossNames[0]);
    InternalSaveToWriter(aWriter, aClientVersion);
}

void TkrFieldMapperDescriptor::InternalSaveToWriter(TkrWriter& aWriter, int32_t) const {
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(bfcdApplyDefault);
}

void TkrFieldMapperDescriptor::InternalLoadFromReader(TkrReader& aReader) {
    ReadVersionOne<EkrFieldMapperDescriptorException>(aReader);
    bfcdApplyDefault = aReader.ReadBoolean();
}

std::unique_ptr<TkrFieldMapperDescriptor> TkrFieldMapperDescriptor::CreateFromReader(TkrReader& aReader) {
    const Class& descriptorClass =
        ReadClass<EkrFieldMapperDescriptorException>(aReader, ClassInfo, u"FieldMapperDescriptor");
    std::u16string source = aReader.ReadString();
    std::u16string target = aReader.ReadString();
    const std::u16string action = aReader.ReadString();
    // Stays at this value when no name matches, so an unknown name raises nothing here. The
    // comparison is exact, including case: "dlaNull" matches at i = 1 and gives dlaNull, while
    // "DLANULL" stays unknown.
    TkrDataLossAction dataLoss = krDataLossActionUnknown;
    for (uint8_t i = 0; i < 3; ++i)
        if (action == kDataLossNames[i]) dataLoss = static_cast<TkrDataLossAction>(i);
    std::unique_ptr<TkrFieldMapperDescriptor> descriptor = descriptorClass.Create(source, target, dataLoss);
    descriptor->InternalLoadFromReader(aReader);
    return descriptor;
}

// --- Record mapper descriptors --------------------------------------------------------------------------

const TkrBaseRecordMapperDescriptor::Class TkrBaseRecordMapperDescriptor::ClassInfo{
    {u"TkrBaseRecordMapperDescriptor", nullptr, &RecordMapperDescriptorRegistry}, nullptr};
// The link to the base ClassInfo places this class in the family that ReadClass accepts for record
// mappers. Unlike the base, it supplies a Create function.
const TkrBaseRecordMapperDescriptor::Class TkrRecordMapperDescriptor::ClassInfo{
    {u"TkrRecordMapperDescriptor", &TkrBaseRecordMapperDescriptor::ClassInfo,
     &RecordMapperDescriptorRegistry},
    &TkrBaseRecordMapperDescriptor::Class::Make<TkrRecordMapperDescriptor>};

TkrDescriptorRegistry& TkrBaseRecordMapperDescriptor::GetList() { return RecordMapperDescriptorRegistry(); }

void TkrBaseRecordMapperDescriptor::WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteIdent(ClassType().Name);
    InternalSaveToWriter(aWriter, aClientVersion);
}

// The base has no values beyond its version. TkrRecordMapperDescriptor replaces this method
// without calling it and writes its own version, so only one version integer appears in a record
// mapper's form.
void TkrBaseRecordMapperDescriptor::InternalSaveToWriter(TkrWriter& aWriter, int32_t) const {
    aWriter.WriteInteger(1);
}

void TkrBaseRecordMapperDescriptor::InternalLoadFromReader(TkrReader& aReader) {
    ReadVersionOne<EkrBaseRecordMapperDescriptorException>(aReader);
}

std::unique_ptr<TkrBaseRecordMapperDescriptor> TkrBaseRecordMapperDescriptor::CreateFromReader(
    TkrReader& aReader) {
    const Class& descriptorClass =
        ReadClass<EkrBaseRecordMapperDescriptorException>(aReader, ClassInfo, u"RecordMapperDescriptor");
    std::unique_ptr<TkrBaseRecordMapperDescriptor> descriptor = descriptorClass.Create();
    descriptor->InternalLoadFromReader(aReader);
    return descriptor;
}

std::unique_ptr<TkrBaseRecordMapperDescriptor> TkrBaseRecordMapperDescriptor::Duplicate() const {
    return DuplicateThroughStream<TkrBaseRecordMapperDescriptor>(
        *this, &TkrBaseRecordMapperDescriptor::InternalSaveToWriter,
        &TkrBaseRecordMapperDescriptor::InternalLoadFromReader);
}

TkrRecordMapperDescriptor::~TkrRecordMapperDescriptor() = default;

// Binary search, valid only while the vector is sorted by krCompareAsciiNames on the target name.
// With targets City and Name, looking for Id passes City, stops at Name and returns 1 with aFound
// false, which is where Id would be inserted. A name after all others returns the size, so the end
// test must precede the dereference.
size_t TkrRecordMapperDescriptor::Locate(std::u16string_view aTargetName, bool& aFound) const noexcept {
    const auto it = std::lower_bound(rmdFieldMapperDescriptors.begin(), rmdFieldMapperDescriptors.end(),
                                     aTargetName, [](const auto& d, std::u16string_view name) {
                                         return krCompareAsciiNames(d->TargetName(), name) < 0;
                                     });
    aFound = it != rmdFieldMapperDescriptors.end() && krSameAsciiNames((*it)->TargetName(), aTargetName);
    return static_cast<size_t>(it - rmdFieldMapperDescriptors.begin());
}

// The one place where mappings enter the vector, which keeps it sorted and free of duplicate
// targets. The returned reference is to the heap object, so it survives later insertions and lasts
// until that mapping is deleted or the list is cleared or reloaded.
TkrFieldMapperDescriptor& TkrRecordMapperDescriptor::Insert(
    std::unique_ptr<TkrFieldMapperDescriptor> aDescriptor) {
    bool found = false;
    const size_t at = Locate(aDescriptor->TargetName(), found);
    if (found) throw os::EStringListError(u"String list does not allow duplicates");
    return **rmdFieldMapperDescriptors.insert(rmdFieldMapperDescriptors.begin() + static_cast<ptrdiff_t>(at),
                                              std::move(aDescriptor));
}

size_t TkrRecordMapperDescriptor::IndexOrRaise(std::u16string_view aTargetName) const {
    bool found = false;
    const size_t at = Locate(aTargetName, found);
    if (!found) throw os::EStringListError(u"List index out of bounds (-1)");
    return at;
}

TkrFieldMapperDescriptor& TkrRecordMapperDescriptor::AddMapping(
    std::u16string_view aSourceName, std::u16string_view aTargetName, TkrDataLossAction aDataLossAction,
    const TkrFieldMapperDescriptor::Class* aClass) {
    const TkrFieldMapperDescriptor::Class& descriptorClass =
        aClass != nullptr ? *aClass : TkrFieldMapperDescriptor::ClassInfo;
    return Insert(descriptorClass.Create(aSourceName, aTargetName, aDataLossAction));
}

// IndexOrRaise throws before erase is reached, so an unknown name leaves the list unchanged.
// Removing an element cannot disturb the order of the others.
void TkrRecordMapperDescriptor::DeleteMapping(std::u16string_view aTargetName) {
    rmdFieldMapperDescriptors.erase(rmdFieldMapperDescriptors.begin() +
                                    static_cast<ptrdiff_t>(IndexOrRaise(aTargetName)));
}

// The index is a position in target-name order, so adding, deleting or renaming a mapping can
// shift it. Returns -1 when the target has no mapping.
int32_t TkrRecordMapperDescriptor::FieldMapperIndexOf(std::u16string_view aTargetName) const noexcept {
    bool found = false;
    const size_t at = Locate(aTargetName, found);
    return found ? static_cast<int32_t>(at) : -1;
}

// Hands out a mutable descriptor, yet the sort order stays protected: a field mapper has no public
// setter for its target name, and only this class, as its friend, changes it.
TkrFieldMapperDescriptor& TkrRecordMapperDescriptor::FieldMapper(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= FieldMapperCount())
        throw os::EStringListError(u"List index out of bounds (" + krFormatText(u"%d", {aIndex}) + u")");
    return *rmdFieldMapperDescriptors[static_cast<size_t>(aIndex)];
}

TkrFieldMapperDescriptor& TkrRecordMapperDescriptor::UpdateSourceName(std::u16string_view aTargetName,
                                                                      std::u16string_view aNewSourceName) {
    // The source name is not the sort key, so it can change in place. Several targets may share
    // one source.
    TkrFieldMapperDescriptor& descriptor = *rmdFieldMapperDescriptors[IndexOrRaise(aTargetName)];
    descriptor.bfcdSourceName = aNewSourceName;
    return descriptor;
}

TkrFieldMapperDescriptor& TkrRecordMapperDescriptor::UpdateTargetName(std::u16string_view aOldTargetName,
                                                                      std::u16string_view aNewTargetName) {
    const size_t at = IndexOrRaise(aOldTargetName);
    // The target name is the sort key. A change of case only, such as "name" to "NAME", keeps the
    // position and is written in place below; any other change has to move the entry.
    if (!krSameAsciiNames(aOldTargetName, aNewTargetName)) {
        bool taken = false;
        // Checked before anything is moved, so a name already in use leaves the list as it was.
        Locate(aNewTargetName, taken);
        if (taken) throw os::EStringListError(u"String list does not allow duplicates");
        std::unique_ptr<TkrFieldMapperDescriptor> moving = std::move(rmdFieldMapperDescriptors[at]);
        // The slot is empty after the move and must go before Insert searches, because Locate
        // dereferences the entries it visits. Renaming City to Phone in City, Id, Name leaves Id,
        // Name; Insert then finds position 2 and the list becomes Id, Name, Phone. The object
        // itself is kept, so references to it stay valid.
        rmdFieldMapperDescriptors.erase(rmdFieldMapperDescriptors.begin() + static_cast<ptrdiff_t>(at));
        moving->bfcdTargetName = aNewTargetName;
        return Insert(std::move(moving));
    }
    TkrFieldMapperDescriptor& descriptor = *rmdFieldMapperDescriptors[at];
    descriptor.bfcdTargetName = aNewTargetName;
    return descriptor;
}

void TkrRecordMapperDescriptor::MapAllFieldsByName(const TkrFieldsDescriptor& aOldFields,
                                                   const TkrFieldsDescriptor& aNewFields,
                                                   TkrDataLossAction aDataLossAction) {
    // The merge below needs both lists in the same order that it compares with, so each is sorted
    // by krCompareAsciiNames whatever the field order in the layout.
    auto sortedNames = [](const TkrFieldsDescriptor& aFields) {
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < aFields.FieldCount(); ++i) names.push_back(aFields.FieldDescriptor(i).Name());
        std::sort(names.begin(), names.end(),
                  [](const auto& a, const auto& b) { return krCompareAsciiNames(a, b) < 0; });
        return names;
    };
    const std::vector<std::u16string> oldNames = sortedNames(aOldFields), newNames = sortedNames(aNewFields);
    size_t i = 0, j = 0;
    // Advances the side with the smaller name and maps when both are equal. Old Id, Name, Zip
    // against new City, Id, Name skips City, maps Id and Name, and ends when the new names run
    // out, leaving Zip unused. Existing mappings are not cleared, so a target that already has one
    // raises the duplicate error.
    while (i < oldNames.size() && j < newNames.size()) {
        const int c = krCompareAsciiNames(oldNames[i], newNames[j]);
        if (c < 0) {
            ++i;
        } else if (c > 0) {
            ++j;
        } else {
            AddMapping(oldNames[i++], newNames[j++], aDataLossAction);
        }
    }
}

// Names are not compared, only positions: with 3 old and 5 new fields, new fields 0 to 2 get a
// mapping and the last two stay unmapped. As with mapping by name, existing mappings remain and a
// repeated target raises.
void TkrRecordMapperDescriptor::MapAllFieldsByPosition(const TkrFieldsDescriptor& aOldFields,
                                                       const TkrFieldsDescriptor& aNewFields,
                                                       TkrDataLossAction aDataLossAction) {
    for (int32_t i = 0; i < aOldFields.FieldCount() && i < aNewFields.FieldCount(); ++i)
        AddMapping(aOldFields.FieldDescriptor(i).Name(), aNewFields.FieldDescriptor(i).Name(),
                   aDataLossAction);
}

void TkrRecordMapperDescriptor::InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteInteger(1);
    // The field mappers are delimited by list markers and not preceded by a count, so the loading
    // loop runs until EndOfList.
    aWriter.WriteListBegin();
    for (const auto& descriptor : rmdFieldMapperDescriptors)
        descriptor->WriteToWriter(aWriter, aClientVersion);
    aWriter.WriteListEnd();
    aWriter.WriteBoolean(rmdApplyDefaultForUnmapped);
}

void TkrRecordMapperDescriptor::InternalLoadFromReader(TkrReader& aReader) {
    ReadVersionOne<EkrRecordMapperDescriptorException>(aReader);
    // Cleared only after the version is accepted, so a wrong version leaves the current mappings
    // in place. Each mapping read then goes through Insert, so the stream need not be sorted, and
    // two mappings for the same target raise the duplicate error.
    rmdFieldMapperDescriptors.clear();
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) Insert(TkrFieldMapperDescriptor::CreateFromReader(aReader));
    aReader.ReadListEnd();
    rmdApplyDefaultForUnmapped = aReader.ReadBoolean();
}

// --- Table mapper descriptors ---------------------------------------------------------------------------

const TkrBaseTableMapperDescriptor::Class TkrBaseTableMapperDescriptor::ClassInfo{
    {u"TkrBaseTableMapperDescriptor", nullptr, &TableMapperDescriptorRegistry},
    &TkrBaseTableMapperDescriptor::Class::Make<TkrBaseTableMapperDescriptor>};
const TkrBaseTableMapperDescriptor::Class TkrTableMapperDescriptor::ClassInfo{
    {u"TkrTableMapperDescriptor", &TkrBaseTableMapperDescriptor::ClassInfo, &TableMapperDescriptorRegistry},
    &TkrBaseTableMapperDescriptor::Class::Make<TkrTableMapperDescriptor>};

TkrDescriptorRegistry& TkrBaseTableMapperDescriptor::GetList() { return TableMapperDescriptorRegistry(); }

TkrBaseTableMapperDescriptor::~TkrBaseTableMapperDescriptor() { Clear(); }

// The name is checked before the child is created, so a duplicate changes nothing. Without aClass
// the child is a plain TkrBaseTableMapperDescriptor, even when the parent is a
// TkrTableMapperDescriptor. Children keep the order in which they were added, which is also their
// stream order.
TkrBaseTableMapperDescriptor& TkrBaseTableMapperDescriptor::AddTable(std::u16string_view aName,
                                                                     const Class* aClass) {
    if (GetTableIndexFromName(aName) >= 0)
        throw EkrBaseTableMapperDescriptorException(DBIERR_NAMENOTUNIQUE, kDuplicatedTableName, {aName});
    std::unique_ptr<TkrBaseTableMapperDescriptor> child = (aClass != nullptr ? *aClass : ClassInfo).Create();
    child->btmdParent = this;
    child->btmdName = aName;
    btmdTables.push_back(std::move(child));
    return *btmdTables.back();
}

// An index out of range is ignored. The overload by name relies on this: an unknown name gives -1
// and nothing is removed.
void TkrBaseTableMapperDescriptor::RemoveTable(int32_t aIndex) {
    if (aIndex >= 0 && aIndex < TableCount()) btmdTables.erase(btmdTables.begin() + aIndex);
}

void TkrBaseTableMapperDescriptor::RemoveTable(std::u16string_view aName) {
    RemoveTable(GetTableIndexFromName(aName));
}

int32_t TkrBaseTableMapperDescriptor::GetTableIndexFromName(std::u16string_view aName) const noexcept {
    for (size_t i = 0; i < btmdTables.size(); ++i)
        if (krSameAsciiNames(btmdTables[i]->btmdName, aName)) return static_cast<int32_t>(i);
    return -1;
}

TkrBaseTableMapperDescriptor& TkrBaseTableMapperDescriptor::GetTableDescriptorFromName(
    std::u16string_view aName) const {
    const int32_t at = GetTableIndexFromName(aName);
    if (at < 0) throw EkrBaseTableMapperDescriptorException(DBIERR_NOSUCHTABLE);
    return *btmdTables[static_cast<size_t>(at)];
}

TkrBaseRecordMapperDescriptor& TkrBaseTableMapperDescriptor::AddRecordMapper(
    const TkrBaseRecordMapperDescriptor::Class* aClass) {
    // Any earlier record mapper is destroyed here, so references to it end with this call. The
    // default class is TkrRecordMapperDescriptor because the base record mapper has no Create
    // function.
    btmdRecordMapper.reset();
    btmdRecordMapper = (aClass != nullptr ? *aClass : TkrRecordMapperDescriptor::ClassInfo).Create();
    return *btmdRecordMapper;
}

// Frees the record mapper, then the children from last to first, each child clearing its own
// subtree in its destructor. Name, MapTo and the parent link are kept.
void TkrBaseTableMapperDescriptor::Clear() {
    btmdRecordMapper.reset();
    while (!btmdTables.empty()) btmdTables.pop_back();
}

void TkrBaseTableMapperDescriptor::WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteIdent(ClassType().Name);
    InternalSaveToWriter(aWriter, aClientVersion);
}

void TkrBaseTableMapperDescriptor::InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteInteger(1);
    aWriter.WriteString(btmdName);
    aWriter.WriteString(btmdMapTo);
    // The flag tells the reader whether a record mapper form follows; without it the next value
    // would be ambiguous.
    aWriter.WriteBoolean(btmdRecordMapper != nullptr);
    if (btmdRecordMapper) btmdRecordMapper->WriteToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(TableCount());
    for (const auto& child : btmdTables) child->WriteToWriter(aWriter, aClientVersion);
}

void TkrBaseTableMapperDescriptor::InternalLoadFromReader(TkrReader& aReader) {
    ReadVersionOne<EkrBaseTableMapperDescriptorException>(aReader);
    Clear();
    btmdName = aReader.ReadString();
    btmdMapTo = aReader.ReadString();
    if (aReader.ReadBoolean()) btmdRecordMapper = TkrBaseRecordMapperDescriptor::CreateFromReader(aReader);
    const int32_t count = aReader.ReadInteger();
    // A negative count would skip the loop and pass as a table without children, so it is refused
    // as a bad stream.
    if (count < 0) throw EkrBaseTableMapperDescriptorException(DBIERR_KR_INCOMPATSTREAM);
    for (int32_t i = 0; i < count; ++i) {
        // CreateFromReader loads the child with its whole subtree, so its name is known only
        // afterwards and the duplicate check has to follow. If that check throws, the child is
        // freed on the way out.
        std::unique_ptr<TkrBaseTableMapperDescriptor> child = CreateFromReader(aReader);
        if (GetTableIndexFromName(child->btmdName) >= 0)
            throw EkrBaseTableMapperDescriptorException(DBIERR_NAMENOTUNIQUE, kDuplicatedTableName,
                                                        {std::u16string_view(child->btmdName)});
        // The stream does not hold parent links, so each is set again here as the child joins its
        // parent.
        child->btmdParent = this;
        btmdTables.push_back(std::move(child));
    }
}

std::unique_ptr<TkrBaseTableMapperDescriptor> TkrBaseTableMapperDescriptor::CreateFromReader(
    TkrReader& aReader) {
    // Children are read through this same method, so the counter follows the nesting: 64 nested
    // calls take it from 0 to 64, and the 65th is refused. The test precedes the increment, so a
    // refused call has nothing to undo.
    if (tTableMapperDepth >= kMaxTableMapperDepth)
        throw EkrBaseTableMapperDescriptorException(DBIERR_KR_INCOMPATSTREAM);
    ++tTableMapperDepth;
    // Lowers the counter on return and also when reading throws; otherwise a failed load would
    // leave less depth for later loads on this thread.
    struct Leave {
        ~Leave() { --tTableMapperDepth; }
    } leave;
    const Class& descriptorClass =
        ReadClass<EkrBaseTableMapperDescriptorException>(aReader, ClassInfo, u"TableMapperDescriptor");
    std::unique_ptr<TkrBaseTableMapperDescriptor> descriptor = descriptorClass.Create();
    descriptor->InternalLoadFromReader(aReader);
    return descriptor;
}

// The copy has no parent, whatever the source had, because loading sets parent links only on
// children. It is a separate tree that the caller owns.
std::unique_ptr<TkrBaseTableMapperDescriptor> TkrBaseTableMapperDescriptor::Duplicate() const {
    return DuplicateThroughStream<TkrBaseTableMapperDescriptor>(
        *this, &TkrBaseTableMapperDescriptor::InternalSaveToWriter,
        &TkrBaseTableMapperDescriptor::InternalLoadFromReader);
}

// Unlike the record mapper, this extends the base form: the base values come first, children
// included, and a second version integer for this class follows. InternalLoadFromReader must call
// the base in the same order.
void TkrTableMapperDescriptor::InternalSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTableMapperDescriptor::InternalSaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrTableMapperDescriptor::InternalLoadFromReader(TkrReader& aReader) {
    TkrBaseTableMapperDescriptor::InternalLoadFromReader(aReader);
    ReadVersionOne<EkrTableMapperDescriptorException>(aReader);
}

void TkrTableMapperDescriptor::MapAllTablesAndFieldsByName(const TkrBaseTableDescriptor& aOldTable,
                                                           const TkrBaseTableDescriptor& aNewTable,
                                                           TkrDataLossAction aDataLossAction) {
    // Replaces any record mapper already present, so field mapping starts from an empty list. The
    // cast holds because the class is named explicitly.
    static_cast<TkrRecordMapperDescriptor&>(AddRecordMapper(&TkrRecordMapperDescriptor::ClassInfo))
        .MapAllFieldsByName(aOldTable.FieldsDescriptor(), aNewTable.FieldsDescriptor(), aDataLossAction);
    // Sorts the local list of name and table pairs by name for the merge below; each pair keeps
    // its name and table together.
    auto sorted = [](const TkrBaseTableDescriptor& aTable) {
        auto tables = aTable.TablesDescriptor().GetTables();
        std::sort(tables.begin(), tables.end(),
                  [](const auto& a, const auto& b) { return krCompareAsciiNames(a.first, b.first) < 0; });
        return tables;
    };
    const auto oldTables = sorted(aOldTable), newTables = sorted(aNewTable);
    size_t i = 0, j = 0;
    while (i < oldTables.size() && j < newTables.size()) {
        const int c = krCompareAsciiNames(oldTables[i].first, newTables[j].first);
        if (c < 0) {
            ++i;
        } else if (c > 0) {
            ++j;
        } else {
            // The child is filed under the old table's name and handled by the same method, so
            // recursion ends where two tables share no nested table. Old Lines, Notes and new
            // Lines, Tax give one child, Lines. Existing children are not cleared first, so a name
            // already present raises the duplicate error from AddTable.
            static_cast<TkrTableMapperDescriptor&>(
                AddTable(oldTables[i].first, &TkrTableMapperDescriptor::ClassInfo))
                .MapAllTablesAndFieldsByName(*oldTables[i].second, *newTables[j].second, aDataLossAction);
            ++i;
            ++j;
        }
    }
}

}  // namespace kr
