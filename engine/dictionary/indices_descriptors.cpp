/*
 * Keeps the ordered list of a table's index descriptors and, for the main list, the number of the
 * default index. A change to the list checks the read-only state, alters the owning vector,
 * renumbers the entries and notifies listeners that store index positions. Removals and moves also
 * notify before the change, while a listener can still stop it by throwing. Each descriptor's
 * number must equal its place in the vector. Loading from a stream bypasses the name checks and
 * the notifications, so CheckValid is what tests a loaded list for duplicate names.
 */
#include "engine/dictionary/indices_descriptors.h"

#include <algorithm>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"

namespace kr {

namespace {

// The token index list is registered in this family too, so either class can be found here by a
// reader that knows only the base class. ClassInfo below stores the function itself, not its
// result.
TkrDescriptorRegistry& BaseIndicesRegistry() {
    return krFamilyRegistry<TkrBaseIndicesDescriptor>(
        {{&TkrBaseIndicesDescriptor::ClassInfo}, {&TkrTokenIndicesDescriptor::ClassInfo}});
}

TkrDescriptorRegistry& MainIndicesRegistry() {
    return krFamilyRegistry<TkrMainIndicesDescriptor>({{&TkrMainIndicesDescriptor::ClassInfo}});
}

}  // namespace

// --- TkrBaseIndicesDescriptor ---------------------------------------------------------------------------

const TkrBaseIndicesDescriptor::Class TkrBaseIndicesDescriptor::ClassInfo{
    {u"TkrBaseIndicesDescriptor", &TkrDictionaryItem::ClassInfo, &BaseIndicesRegistry},
    &Class::Make<TkrBaseIndicesDescriptor>};

TkrBaseIndicesDescriptor::TkrBaseIndicesDescriptor(TkrDescriptorOwner* aParent,
                                                   std::string_view aHeaderSection)
    : TkrDictionaryItem(aParent), bidHeaderSection(aHeaderSection), fIndicesEngine(krDefaultEngineName) {}

// Popping from the back destroys the descriptors in reverse order, one at a time, with the vector
// in a consistent state between steps. Listeners are not told.
TkrBaseIndicesDescriptor::~TkrBaseIndicesDescriptor() {
    while (!fIndices.empty()) fIndices.pop_back();
}

void TkrBaseIndicesDescriptor::SetIndicesEngine(std::u16string_view aValue) {
    CheckReadOnly();
    fIndicesEngine = aValue;
}

const TkrBaseKeyDescriptor::Class& TkrBaseIndicesDescriptor::bidDefaultKeyClass() const noexcept {
    return TkrCompKeyDescriptor::ClassInfo;
}

const TkrIndexDescriptor::Class& TkrBaseIndicesDescriptor::bidDefaultIndexClass() const noexcept {
    return TkrIndexDescriptor::ClassInfo;
}

// This looks at the form of the name only. Whether it is already taken is tested separately in
// AddIndex and CheckValid.
void TkrBaseIndicesDescriptor::CheckIndexName(std::u16string_view aName) const {
    krCheckIdentifier<EkrBaseIndicesDescriptorException>(aName, DBIERR_INVALIDINDEXNAME, false, true);
}

// Restores the rule that a descriptor's number equals its position, from aFrom to the end. A
// negative start is treated as 0, and a start at or past the end does nothing, as after removing
// the last index.
void TkrBaseIndicesDescriptor::Renumber(int32_t aFrom) noexcept {
    for (int32_t i = std::max(aFrom, 0); i < IndexCount(); ++i) fIndices[i]->idNumber = i;
}

// Creates a descriptor with the list's default classes wherever null is passed. The result is
// neither in the list nor numbered; the caller has to do both, as AddIndex and LoadFromReader do.
std::unique_ptr<TkrIndexDescriptor> TkrBaseIndicesDescriptor::NewIndex(
    std::u16string_view aName, int32_t aFileNumber, const TkrBaseKeyDescriptor::Class* aKeyClass,
    const TkrIndexDescriptor::Class* aIndexClass) {
    const TkrIndexDescriptor::Class& indexClass =
        aIndexClass != nullptr ? *aIndexClass : bidDefaultIndexClass();
    return indexClass.Create(this, aName, aFileNumber,
                             aKeyClass != nullptr ? aKeyClass : &bidDefaultKeyClass());
}

TkrIndexDescriptor& TkrBaseIndicesDescriptor::AddIndex(std::u16string_view aName, int32_t aFileNumber,
                                                       TkrIndexDups aDups, std::u16string_view aDesc,
                                                       const TkrBaseKeyDescriptor::Class* aKeyClass,
                                                       const TkrIndexDescriptor::Class* aIndexClass) {
    // The checks all run before anything is created, so a bad name, a duplicate or an unknown file
    // number leaves the list as it was.
    CheckReadOnly();
    CheckIndexName(aName);
    if (GetIndexFromName(aName) >= 0)
        krRaiseDictionary<EkrBaseIndicesDescriptorException>(DBIERR_INDEXEXISTS, krsdDuplicatedIndexName,
                                                             {aName});
    krCheckFileNumber<EkrBaseIndicesDescriptorException>(*this, aFileNumber);
    std::unique_ptr<TkrIndexDescriptor> index = NewIndex(aName, aFileNumber, aKeyClass, aIndexClass);
    // The new descriptor is still held by the local pointer here, so if a setter throws it is
    // destroyed and never appears in the list.
    index->SetDups(aDups);
    index->SetDesc(aDesc);
    // The count before the push is the position the index will get: with three entries the new one
    // becomes number 3.
    index->idNumber = IndexCount();
    fIndices.push_back(std::move(index));
    // An old position of -1 means an insertion. Just the notice after the change is sent from
    // here; InsertIndexAt sends the one before it itself.
    bidIndexChangeNotification(false, -1, IndexCount() - 1);
    return *fIndices.back();
}

TkrIndexDescriptor& TkrBaseIndicesDescriptor::AddIndex(std::u16string_view aName, int32_t aFileNumber,
                                                       bool aDups, std::u16string_view aDesc,
                                                       const TkrBaseKeyDescriptor::Class* aKeyClass,
                                                       const TkrIndexDescriptor::Class* aIndexClass) {
    return AddIndex(aName, aFileNumber, aDups ? idAll : idNone, aDesc, aKeyClass, aIndexClass);
}

// Copies an index from this or another list. The copy is created with the source's own key and
// index classes, so that Assign works on matching types. The name must still be free in this list.
TkrIndexDescriptor& TkrBaseIndicesDescriptor::AddIndex(const TkrIndexDescriptor& aSource) {
    CheckReadOnly();
    const auto& keyClass =
        static_cast<const TkrBaseKeyDescriptor::Class&>(aSource.KeyDescriptor().ClassType());
    const auto& indexClass = static_cast<const TkrIndexDescriptor::Class&>(aSource.ClassType());
    TkrIndexDescriptor& index = AddIndex(aSource.Name(), aSource.FileNumber(), aSource.Dups(), aSource.Desc(),
                                         &keyClass, &indexClass);
    try {
        index.Assign(aSource);  // everything streamed; the copy keeps its own ID
    } catch (...) {
        // A copy that was filled only partly must not stay. Removing it through RemoveIndex rather
        // than erasing it directly also tells the listeners, who have already heard of the
        // addition.
        RemoveIndex(index.Number());
        throw;
    }
    return index;
}

TkrIndexDescriptor& TkrBaseIndicesDescriptor::InsertIndexAt(int32_t aInx, std::u16string_view aName,
                                                            int32_t aFileNumber, TkrIndexDups aDups,
                                                            std::u16string_view aDesc,
                                                            const TkrBaseKeyDescriptor::Class* aKeyClass,
                                                            const TkrIndexDescriptor::Class* aIndexClass) {
    CheckReadOnly();
    CheckIndexName(aName);
    // A position equal to the count is allowed and means appending, which is why the test is > and
    // not >=.
    if (aInx < 0 || aInx > IndexCount())
        krRaiseDictionary<EkrBaseIndicesDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                             {aInx});
    bidIndexChangeNotification(true, -1, aInx);
    TkrIndexDescriptor& index = AddIndex(aName, aFileNumber, aDups, aDesc, aKeyClass, aIndexClass);
    // When appending, AddIndex has already put the index in place and reported the right position,
    // so a second notice would count it twice.
    if (index.idNumber == aInx) return index;
    // Turns the appended entry into an inserted one: with A, B, C and the new N, inserting at 1
    // changes A, B, C, N into A, N, B, C. Only the owning pointers move, so the reference in index
    // stays valid.
    std::rotate(fIndices.begin() + aInx, fIndices.end() - 1, fIndices.end());
    Renumber(aInx);
    // AddIndex reported an insertion at the end, which is behind the existing entries. This notice
    // gives the final place, so listeners can shift the positions from aInx upwards.
    bidIndexChangeNotification(false, -1, aInx);
    return index;
}

TkrIndexDescriptor& TkrBaseIndicesDescriptor::InsertIndexAt(int32_t aInx, std::u16string_view aName,
                                                            int32_t aFileNumber, bool aDups,
                                                            std::u16string_view aDesc,
                                                            const TkrBaseKeyDescriptor::Class* aKeyClass,
                                                            const TkrIndexDescriptor::Class* aIndexClass) {
    return InsertIndexAt(aInx, aName, aFileNumber, aDups ? idAll : idNone, aDesc, aKeyClass, aIndexClass);
}

// Both positions must exist, and aTo is the place the index has afterwards: moving 0 to 2 in A, B,
// C gives B, C, A. Equal positions return early, without any notice.
void TkrBaseIndicesDescriptor::MoveIndex(int32_t aFrom, int32_t aTo) {
    CheckReadOnly();
    for (const int32_t position : {aFrom, aTo})
        if (position < 0 || position >= IndexCount())
            krRaiseDictionary<EkrBaseIndicesDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                                 {position});
    if (aFrom == aTo) return;
    bidIndexChangeNotification(true, aFrom, aTo);
    // Ownership is taken out first, so the erase below removes an empty pointer and not the
    // descriptor itself.
    std::unique_ptr<TkrIndexDescriptor> moving = std::move(fIndices[aFrom]);
    fIndices.erase(fIndices.begin() + aFrom);
    fIndices.insert(fIndices.begin() + aTo, std::move(moving));
    // Entries below the lower of the two positions have not moved, so numbering can start there.
    Renumber(std::min(aFrom, aTo));
    bidIndexChangeNotification(false, aFrom, aTo);
}

// A position outside the list is ignored without an error, but a read-only list fails even then. A
// successful call destroys the descriptor, so references to it end here.
void TkrBaseIndicesDescriptor::RemoveIndex(int32_t aInx) {
    CheckReadOnly();
    if (aInx < 0 || aInx >= IndexCount()) return;
    // The index is still in the list at this point, so a listener that depends on it can look at
    // it and throw, which leaves the list untouched. A full-text index protects its location index
    // this way.
    bidIndexChangeNotification(true, aInx, -1);
    fIndices.erase(fIndices.begin() + aInx);
    Renumber(aInx);
    bidIndexChangeNotification(false, aInx, -1);
}

void TkrBaseIndicesDescriptor::RemoveIndex(std::u16string_view aName) {
    CheckReadOnly();
    // An unknown name gives -1, which the overload above ignores.
    RemoveIndex(GetIndexFromName(aName));
}

void TkrBaseIndicesDescriptor::Clear(bool aNotify) {
    CheckReadOnly();
    const int32_t count = IndexCount();
    // The notices before the change are all sent before the first descriptor goes, so an objection
    // from any listener keeps the whole list. Counting down, with three entries 2, 1, 0, means no
    // reported removal shifts a position still to be reported.
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i) bidIndexChangeNotification(true, i, -1);
    while (!fIndices.empty()) fIndices.pop_back();
    fIndicesEngine = krDefaultEngineName;
    // The list is empty by now, so the loop has to use the count saved at the start.
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i) bidIndexChangeNotification(false, i, -1);
}

int32_t TkrBaseIndicesDescriptor::GetIndexFromName(std::u16string_view aIndexName) const noexcept {
    for (int32_t i = 0; i < IndexCount(); ++i)
        if (krSameAsciiNames(fIndices[i]->idName, aIndexName)) return i;
    return -1;
}

// The list keeps ownership of the result, and the pointer is valid until that index is removed. An
// unknown name gives null.
TkrIndexDescriptor* TkrBaseIndicesDescriptor::GetDescriptorFromName(
    std::u16string_view aIndexName) const noexcept {
    const int32_t at = GetIndexFromName(aIndexName);
    return at >= 0 ? fIndices[at].get() : nullptr;
}

// The pair of positions tells listeners what happened: aOld of -1 is an insertion, aNew of -1 a
// removal, and two real positions a move.
void TkrBaseIndicesDescriptor::bidIndexChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) {
    bidIndexChangeNotifies.Notify(
        [&](TkrDictionaryItem* item) { item->diIndexChangeNotify(aBefore, aOld, aNew); });
}

void TkrBaseIndicesDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    if (IndexCount() <= 0)
        krRaiseDictionary<EkrBaseIndicesDescriptorException>(DBIERR_INVALIDINDEXSTRUCT,
                                                             krsdIndicesRequireOneIndex);
    if (IndexCount() > krMaxIndexCount)
        krRaiseDictionary<EkrBaseIndicesDescriptorException>(DBIERR_INDEXLIMIT);
    for (int32_t i = 0; i < IndexCount(); ++i) {
        TkrIndexDescriptor& index = *fIndices[i];
        // Each name is compared with the ones before it, which covers every pair once. AddIndex
        // already prevents duplicates, but a list read from a stream has not passed through it.
        for (int32_t j = 0; j < i; ++j)
            if (krSameAsciiNames(fIndices[j]->idName, index.idName))
                krRaiseDictionary<EkrBaseIndicesDescriptorException>(
                    DBIERR_NAMENOTUNIQUE, krsdDuplicatedIndexName, {std::u16string_view(index.idName)});
        // The number is set again before the index checks itself, so that check can rely on it.
        index.idNumber = i;
        index.CheckValid(aForBuild);
    }
}

bool TkrBaseIndicesDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrBaseIndicesDescriptor&>(aItem);
    // The engine name and the indices must match, the latter pair by pair in the same order.
    // Passing both end iterators makes lists of different length unequal instead of reading past
    // the shorter one.
    return krSameAsciiNames(fIndicesEngine, other.fIndicesEngine) &&
           std::equal(fIndices.begin(), fIndices.end(), other.fIndices.begin(), other.fIndices.end(),
                      [](const auto& a, const auto& b) { return a->IsEqual(*b); });
}

void TkrBaseIndicesDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrBaseIndicesDescriptorException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(1);
    aWriter.WriteString(fIndicesEngine);
    aWriter.WriteInteger(IndexCount());
    for (const auto& index : fIndices) {
        // The entry comes before the index's own data because the reader needs the name, file
        // number and classes from it to create the descriptor that then loads the rest.
        krWriteIndexEntry(aWriter, *index);
        index->SaveToWriter(aWriter, aClientVersion);
    }
}

void TkrBaseIndicesDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrBaseIndicesDescriptorException>(aReader, 1, 1);
    while (!fIndices.empty()) fIndices.pop_back();
    SetIndicesEngine(aReader.ReadString());
    const int32_t count = aReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        const TkrIndexEntry entry = krReadIndexEntry<EkrBaseIndicesDescriptorException>(aReader);
        // NewIndex is used instead of AddIndex, so names are not checked and no notices go out
        // while the list is being filled. A count of zero or less leaves the list empty, which
        // CheckValid rejects later.
        fIndices.push_back(NewIndex(entry.Name, entry.FileNumber, entry.KeyClass, entry.IndexClass));
        // The position is assigned before the descriptor loads its data, so it knows its place in
        // the list while reading.
        fIndices.back()->idNumber = i;
        fIndices.back()->LoadFromReader(aReader);
    }
}

// --- TkrMainIndicesDescriptor ---------------------------------------------------------------------------

const TkrMainIndicesDescriptor::Class TkrMainIndicesDescriptor::ClassInfo{
    {u"TkrMainIndicesDescriptor", &TkrBaseIndicesDescriptor::ClassInfo, &MainIndicesRegistry},
    &Class::Make<TkrMainIndicesDescriptor>};

TkrMainIndicesDescriptor::TkrMainIndicesDescriptor(TkrDescriptorOwner* aParent,
                                                   std::string_view aHeaderSection)
    : TkrBaseIndicesDescriptor(aParent, aHeaderSection) {}

// A negative value asks for the standard choice, the first index. For an empty list any value,
// even 5, gives -1 without an error. With three indices 0 to 2 are accepted and 3 throws.
void TkrMainIndicesDescriptor::SetDefaultIndex(int32_t aValue) {
    CheckReadOnly();
    if (IndexCount() == 0 || aValue < 0) {
        midDefaultIndex = IndexCount() > 0 ? 0 : -1;
        return;
    }
    if (aValue > IndexCount() - 1)
        krRaiseDictionary<EkrMainIndicesDescriptorException>(DBIERR_INVALIDDESCNUM,
                                                             krsdInvalidDefaultIndexNumber, {aValue});
    midDefaultIndex = aValue;
}

void TkrMainIndicesDescriptor::Clear(bool aNotify) {
    TkrBaseIndicesDescriptor::Clear(aNotify);
    // This must come after the base call: once the list is empty, -1 stays -1, while on a filled
    // list it would select index 0.
    SetDefaultIndex(-1);
}

void TkrMainIndicesDescriptor::bidIndexChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) {
    TkrBaseIndicesDescriptor::bidIndexChangeNotification(aBefore, aOld, aNew);
    // The default moves only once the list has changed; following the earlier notice as well would
    // shift it twice for one change.
    if (aBefore) return;
    krFollowListChange(midDefaultIndex, aOld, aNew);
    // A filled list does not stay without a default: if following the change leaves a negative
    // number, the first index takes over.
    if (IndexCount() > 0 && midDefaultIndex < 0) midDefaultIndex = 0;
}

void TkrMainIndicesDescriptor::CheckValid(bool aForBuild) {
    TkrBaseIndicesDescriptor::CheckValid(aForBuild);
    // The base check has already ensured at least one index, so 0 exists here and a missing
    // default can be filled in instead of being reported.
    if (midDefaultIndex < 0) SetDefaultIndex(0);
    if (midDefaultIndex > IndexCount() - 1)
        krRaiseDictionary<EkrBaseIndicesDescriptorException>(
            DBIERR_INVALIDDESCNUM, krsdInvalidDefaultIndexNumber, {midDefaultIndex});
}

bool TkrMainIndicesDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseIndicesDescriptor::IsEqual(aItem) &&
           midDefaultIndex == static_cast<const TkrMainIndicesDescriptor&>(aItem).midDefaultIndex;
}

void TkrMainIndicesDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    // Tested before the base class writes, so a peer that is too old gets the error while nothing
    // of this list is in the stream yet.
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrMainIndicesDescriptorException>(DBIERR_SERVERVERSION);
    TkrBaseIndicesDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(midDefaultIndex);
}

void TkrMainIndicesDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseIndicesDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrMainIndicesDescriptorException>(aReader, 1, 1);
    // The default is read after the indices because SetDefaultIndex compares it with their count.
    // A stored number past the last loaded index therefore fails during loading.
    SetDefaultIndex(aReader.ReadInteger());
}

}  // namespace kr
