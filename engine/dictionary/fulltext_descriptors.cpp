/*
 * Builds, checks, compares and streams the tree of descriptors that forms a table's full-text
 * definition. A TkrFulltextDescriptor holds full-text indices plus an optional BLOB descriptor and
 * an optional indices descriptor; a full-text index holds one hub each of token extractors, token
 * filters and token indices. A hub keeps its members in a TkrFulltextHubMembers list, where
 * position doubles as number. Saving writes a version integer at each class level, and loading
 * must consume the same values in the same order, recreating members through the public add
 * methods. Field and index notifications keep stored numbers pointing at the right entries.
 */
#include "engine/dictionary/fulltext_descriptors.h"

#include <algorithm>
#include <functional>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/foundation/text_utils.h"
#include "platform/exceptions.h"

namespace kr {

namespace {

constexpr std::u16string_view kHubUnit = u"krsdDataDictionaryFulltext";
// The category set keeps 7 bytes in the stream.
constexpr int32_t kCategoryBytes = 7;
// Bits 0 to 55 set, which is 0x00FFFFFFFFFFFFFF for 7 bytes. SetSeparatorCategories cuts its value
// to this mask, because a higher bit would have no byte in the stream and a filter would come back
// from a reload different from the one saved. The shift is by 56, so the category type must be
// wider than that.
constexpr TkrCharacterCategories kCategoryMask = (TkrCharacterCategories{1} << (8 * kCategoryBytes)) - 1;

// The full-text descriptor joins the existing family of custom descriptors instead of starting its
// own. The list is fetched when asked for, not while ClassInfo is being initialised, since the
// order of static initialisation between translation units is not fixed.
TkrDescriptorRegistry& CustomFamily() { return TkrBaseCustomDescriptor::ClassInfo.GetList(); }

// Each family passes the registry its built-in classes that have a creator; the base classes whose
// creator is null are left out. A new concrete class in this document needs an entry in the
// matching list here as well as its ClassInfo.
TkrDescriptorRegistry& FulltextIndexRegistry() {
    return krFamilyRegistry<TkrFulltextIndexDescriptor>({{&TkrFulltextIndexDescriptor::ClassInfo}});
}
// The hub is listed beside the field extractor because a hub is itself an extractor and can be a
// member of another hub.
TkrDescriptorRegistry& TokenExtractorRegistry() {
    return krFamilyRegistry<TkrBaseTokenExtractorDescriptor>(
        {{&TkrTokenExtractorHubDescriptor::ClassInfo}, {&TkrFieldTokenExtractorDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& TokenFilterRegistry() {
    return krFamilyRegistry<TkrBaseTokenFilterDescriptor>(
        {{&TkrTokenFilterHubDescriptor::ClassInfo},
         {&TkrWideCharSeparatorTokenFilterDescriptor::ClassInfo},
         {&TkrCategorySeparatorTokenFilterDescriptor::ClassInfo},
         {&TkrLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo},
         {&TkrUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo},
         {&TkrCustomLocaleMappingTokenFilterDescriptor::ClassInfo},
         {&TkrPreComposeFoldStringTokenFilterDescriptor::ClassInfo},
         {&TkrDecomposeFoldStringTokenFilterDescriptor::ClassInfo},
         {&TkrCustomFoldStringTokenFilterDescriptor::ClassInfo},
         {&TkrStringReplaceTokenFilterDescriptor::ClassInfo}});
}

// FindRelated is not const, so the cast lets const methods such as Field use it. The result may be
// null when no fields descriptor can be reached, and the callers test for that before they check a
// field number.
TkrFieldsDescriptor* RelatedFields(const TkrDictionaryItem& aItem) {
    return const_cast<TkrDictionaryItem&>(aItem).FindRelated<TkrFieldsDescriptor>();
}

// An index outside the list is ignored, not raised. RemoveFulltextIndex by name depends on this:
// an unknown name gives -1 from the search, and the removal then does nothing.
template <class List>
void RemoveListItemAt(List& aItems, int32_t aIndex) {
    if (aIndex >= 0 && aIndex < static_cast<int32_t>(aItems.size())) aItems.erase(aItems.begin() + aIndex);
}

}  // namespace

// Raised by LookupFulltextDescriptor both for a requested class outside the full-text family and
// for a stored descriptor of another class than the one asked for.
void krRaiseInvalidFulltextClass() { throw os::EConvertError(u"Invalid class typecast"); }

// Keeps a stored index number in step with the table's index list. It is called twice per change:
// with aBefore set it may refuse the change by raising, and afterwards it adjusts aNumber. A
// negative aNumber refers to no index and is left alone in both calls.
void krFulltextFollowIndexChange(const TkrDictionaryItem& aItem, int32_t& aNumber, bool aBefore, int32_t aOld,
                                 int32_t aNew) {
    if (aNumber < 0) return;
    if (!aBefore) return krFollowListChange(aNumber, aOld, aNew);
    // Only the removal of the very index in use is refused. With aNumber 2, old 2 and new -1 goes
    // on to raise, while old 2 and new 0 is a move and returns here, as does the removal of index
    // 1; both are followed in the later call.
    if (aOld != aNumber || aNew >= 0) return;
    const TkrMainIndicesDescriptor* indices =
        const_cast<TkrDictionaryItem&>(aItem).FindRelated<TkrMainIndicesDescriptor>();
    // The message names the index where possible. If the indices descriptor is out of reach or
    // aOld lies past its end, the number is printed in decimal instead, so building the message
    // cannot itself fail on a bad position.
    const std::u16string name = indices != nullptr && aOld < indices->IndexCount()
                                    ? indices->IndexDescriptor(aOld).Name()
                                    : os::Format(u"%d", {aOld});
    // The name is passed as a view into the local string, which stays alive until this call has
    // left by its exception.
    krRaiseDictionary<EkrBaseFulltextDictionaryItemException>(
        DBIERR_KR_DICT_OBJINUSE, krsdIndexUsedByFulltextIndex, {std::u16string_view(name)});
}

// --- Bases ----------------------------------------------------------------------------------------------

const TkrDescriptorClass TkrBaseFulltextDictionaryItem::ClassInfo{
    u"TkrBaseFulltextDictionaryItem", &TkrLocalizedDictionaryItem::ClassInfo, nullptr};

TkrBaseFulltextDictionaryItem::TkrBaseFulltextDictionaryItem(TkrDescriptorOwner* aParent)
    : TkrLocalizedDictionaryItem(aParent) {}

// The version is chosen by content: 1 means that nothing follows, 2 that the locale data follows.
// An item without a locale therefore writes no locale data at all.
void TkrBaseFulltextDictionaryItem::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Version 2 carries the item's own locale.
    if (LocaleDescriptor() == nullptr) {
        aWriter.WriteInteger(1);
        return;
    }
    aWriter.WriteInteger(2);
    ldiSaveToWriter(aWriter, aClientVersion);
}

// Accepts versions 1 and 2. An existing locale is dropped before the version is acted on, because
// a version 1 stream has no locale data and would otherwise leave the old locale on the reloaded
// item.
void TkrBaseFulltextDictionaryItem::LoadFromReader(TkrReader& aReader) {
    TkrLocalizedDictionaryItem::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrBaseFulltextDictionaryItemException>(aReader, 1, 2);
    if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
    if (version == 2) ldiLoadFromReader(aReader);
}

const TkrDescriptorClass TkrBaseFulltextIndexDictionaryItem::ClassInfo{
    u"TkrBaseFulltextIndexDictionaryItem", &TkrBaseFulltextDictionaryItem::ClassInfo, nullptr};

TkrBaseFulltextIndexDictionaryItem::TkrBaseFulltextIndexDictionaryItem(TkrDescriptorOwner* aParent)
    : TkrBaseFulltextDictionaryItem(aParent) {}

// This level has no data, yet its version integer is part of the stream layout. LoadFromReader
// consumes it, and leaving it out on either side would shift everything read after it by one
// value.
void TkrBaseFulltextIndexDictionaryItem::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrBaseFulltextIndexDictionaryItem::LoadFromReader(TkrReader& aReader) {
    TkrBaseFulltextDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrBaseFulltextDictionaryItemException>(aReader, 1, 1);
}

// --- Hub members ----------------------------------------------------------------------------------------

TkrNumberedFulltextIndexDictionaryItem& TkrFulltextHubMembers::At(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= Count())
        krRaiseDictionary<EkrBaseFulltextDictionaryItemException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                                  {aIndex});
    return *fMembers[aIndex].Item;
}

// At is called for its range check alone and its result is dropped; it raises for a bad index
// before the list is touched below.
const std::u16string& TkrFulltextHubMembers::NameAt(int32_t aIndex) const {
    At(aIndex);
    return fMembers[aIndex].Name;
}

// Looks a member's name up by the number stored in the member, not by searching. That works only
// while numbers match positions, which Append and RemoveAt keep up; the check below asserts it by
// comparing the item at that position with the caller.
const std::u16string& TkrFulltextHubMembers::NameOf(
    const TkrNumberedFulltextIndexDictionaryItem& aMember) const {
    const int32_t at = aMember.nfidiNumber;
    // An entry without an item is the member being freed (it may still ask for its name on its way).
    if (at < 0 || at >= Count() || (fMembers[at].Item && fMembers[at].Item.get() != &aMember))
        krDictionaryAssertionFailure(kHubUnit);
    return fMembers[at].Name;
}

// A linear search that returns the first match, or -1 for none. RemoveNamed hands this -1 straight
// to RemoveAt, which ignores it. The entry's item is not touched, so the search also works while a
// member is being freed.
int32_t TkrFulltextHubMembers::IndexOfName(std::u16string_view aName) const noexcept {
    for (int32_t i = 0; i < Count(); ++i)
        if (krSameAsciiNames(fMembers[i].Name, aName)) return i;
    return -1;
}

// Settles and checks a name before a member is created, so a bad or duplicate name leaves the list
// as it was. For a hub built with fEmptyIsDefault, an empty name becomes krFulltextDefaultName;
// adding two members with empty names to such a hub therefore raises DBIERR_NAMENOTUNIQUE on the
// second.
std::u16string TkrFulltextHubMembers::NewMemberName(std::u16string_view aName) const {
    std::u16string name(aName.empty() && fEmptyIsDefault ? krFulltextDefaultName : aName);
    krCheckIdentifier<EkrBaseFulltextDictionaryItemException>(name, DBIERR_INVALIDNAME, false, true);
    // Uniqueness uses the same comparison as lookup by name, so a name accepted here finds exactly
    // one member later.
    if (IndexOfName(name) >= 0)
        krRaiseDictionary<EkrBaseFulltextDictionaryItemException>(DBIERR_NAMENOTUNIQUE);
    return name;
}

// Takes ownership of a member that is already constructed and whose name came from NewMemberName;
// nothing is checked again here. The returned reference stays valid when the list grows, since the
// vector moves the owning pointers and not the objects.
TkrNumberedFulltextIndexDictionaryItem& TkrFulltextHubMembers::Append(
    std::u16string aName, std::unique_ptr<TkrNumberedFulltextIndexDictionaryItem> aMember) {
    TkrNumberedFulltextIndexDictionaryItem& member = *aMember;
    fMembers.push_back(Member{std::move(aName), std::move(aMember)});
    // Number and hub are set once the member is in the list. Its constructor has finished by then,
    // so a member's constructor must not depend on either of them.
    member.nfidiNumber = Count() - 1;
    member.nfidiHub = this;
    return member;
}

// Restores the rule that nfidiNumber equals the position, from aFrom to the end. It dereferences
// each item, so it must run after the emptied entry has been erased.
void TkrFulltextHubMembers::Renumber(int32_t aFrom) noexcept {
    for (int32_t i = std::max(aFrom, 0); i < Count(); ++i) fMembers[i].Item->nfidiNumber = i;
}

// An index out of range is ignored. After removing entry 1 of 4, the former entries 2 and 3 carry
// the numbers 1 and 2, while entry 0 is not touched.
void TkrFulltextHubMembers::RemoveAt(int32_t aIndex) {
    if (aIndex < 0 || aIndex >= Count()) return;
    // Freed while still listed, so that it can leave what it registered with; then the gap closes.
    fMembers[aIndex].Item.reset();
    fMembers.erase(fMembers.begin() + aIndex);
    Renumber(aIndex);
}

// Matches by address, so a pointer that belongs to another hub, or to nothing, leaves the list
// unchanged.
void TkrFulltextHubMembers::Remove(const TkrDictionaryItem* aMember) {
    for (int32_t i = 0; i < Count(); ++i)
        if (fMembers[i].Item.get() == aMember) return RemoveAt(i);
}

// In a hub without fRemoveEmptyName an empty name is a no-op; otherwise it is looked up like any
// other name. An unknown name is ignored in both cases.
void TkrFulltextHubMembers::RemoveNamed(std::u16string_view aName) {
    if (aName.empty() && !fRemoveEmptyName) return;
    RemoveAt(IndexOfName(aName));
}

// Frees members from last to first, and resets the item before popping the entry. While its
// destructor runs, a member still has its entry and can ask NameOf for its name; the remaining
// members keep their numbers, so no renumbering is needed.
void TkrFulltextHubMembers::Clear() noexcept {
    while (!fMembers.empty()) {
        fMembers.back().Item.reset();
        fMembers.pop_back();
    }
}

// Names are checked again although NewMemberName checked them on the way in. The first failure
// raises and ends the walk.
void TkrFulltextHubMembers::CheckValid(bool aForBuild) const {
    for (const Member& member : fMembers) {
        krCheckIdentifier<EkrBaseFulltextDictionaryItemException>(member.Name, DBIERR_INVALIDNAME, false,
                                                                  true);
        member.Item->CheckValid(aForBuild);
    }
}

// Members are paired by position, so the same members in another order compare as different. Lists
// of different length are unequal, as this form of std::equal takes both ends.
bool TkrFulltextHubMembers::IsEqual(const TkrFulltextHubMembers& aOther) const {
    return std::equal(fMembers.begin(), fMembers.end(), aOther.fMembers.begin(), aOther.fMembers.end(),
                      [](const Member& a, const Member& b) { return a.Item->IsEqual(*b.Item); });
}

// Each entry is name, class name, then the item's own data. The class name has to come before the
// data, because the reader must know which class to create before it can load anything into it.
void TkrFulltextHubMembers::Write(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteListBegin();
    for (const Member& member : fMembers) {
        aWriter.WriteString(member.Name);
        aWriter.WriteString(member.Item->ClassType().Name);
        member.Item->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
}

// Loops until the end-of-list mark, so no count is stored. Only the name is read here; aAdd reads
// the class name that follows and must return the newly added member, which then loads the rest of
// the entry. If anything raises, the members read so far stay in the hub.
void TkrFulltextHubMembers::Read(TkrReader& aReader,
                                 const std::function<TkrDictionaryItem&(const std::u16string&)>& aAdd) {
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
        const std::u16string name = aReader.ReadString();
        aAdd(name).LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
}

// --- Numbered items and token sources -------------------------------------------------------------------

const TkrDescriptorClass TkrNumberedFulltextIndexDictionaryItem::ClassInfo{
    u"TkrNumberedFulltextIndexDictionaryItem", &TkrBaseFulltextIndexDictionaryItem::ClassInfo, nullptr};

TkrNumberedFulltextIndexDictionaryItem::TkrNumberedFulltextIndexDictionaryItem(TkrDescriptorOwner* aParent)
    : TkrBaseFulltextIndexDictionaryItem(aParent) {}

// The name lives in the hub's entry and not in the item. An item without a hub, such as the
// top-level hub a full-text index owns, has an empty name.
std::u16string TkrNumberedFulltextIndexDictionaryItem::Name() const {
    return nfidiHub != nullptr ? nfidiHub->NameOf(*this) : std::u16string();
}

// The number is written although the reader can derive it from the position; LoadFromReader uses
// it as a consistency check.
void TkrNumberedFulltextIndexDictionaryItem::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(nfidiNumber);
}

void TkrNumberedFulltextIndexDictionaryItem::LoadFromReader(TkrReader& aReader) {
    using E = EkrBaseFulltextDictionaryItemException;
    TkrBaseFulltextIndexDictionaryItem::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    // The member already has its number from Append, since the hub was cleared and refilled in
    // stream order. The third entry must therefore carry 2; any other value means the stream does
    // not match the list being rebuilt.
    if (aReader.ReadInteger() != nfidiNumber) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
}

const TkrDescriptorClass TkrBaseTokenSourceDescriptor::ClassInfo{
    u"TkrBaseTokenSourceDescriptor", &TkrNumberedFulltextIndexDictionaryItem::ClassInfo, nullptr};

TkrBaseTokenSourceDescriptor::TkrBaseTokenSourceDescriptor(TkrDescriptorOwner* aParent)
    : TkrNumberedFulltextIndexDictionaryItem(aParent) {}

void TkrBaseTokenSourceDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrBaseTokenSourceDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrBaseFulltextDictionaryItemException>(aReader, 1, 1);
}

// --- Hubs -----------------------------------------------------------------------------------------------

template <class Base>
TkrFulltextHub<Base>::TkrFulltextHub(TkrDescriptorOwner* aParent, bool aEmptyIsDefault, bool aRemoveEmptyName)
    : Base(aParent), fhMembers(aEmptyIsDefault, aRemoveEmptyName) {}

// Members are created with this hub as their parent, so they are freed here, before the Base part
// of the hub is destroyed. The list is cleared directly and not through fhClear, whose read-only
// check must not be able to throw out of a destructor.
template <class Base>
TkrFulltextHub<Base>::~TkrFulltextHub() {
    fhMembers.Clear();
}

// The fh methods are the guarded way to remove members: they check for read-only before changing
// the list. TkrFulltextHubMembers itself has no such check, so code that goes to it directly has
// to make its own.
template <class Base>
void TkrFulltextHub<Base>::fhRemove(const TkrDictionaryItem* aMember) {
    this->CheckReadOnly();
    fhMembers.Remove(aMember);
}

template <class Base>
void TkrFulltextHub<Base>::fhRemoveAt(int32_t aIndex) {
    this->CheckReadOnly();
    fhMembers.RemoveAt(aIndex);
}

template <class Base>
void TkrFulltextHub<Base>::fhRemoveNamed(std::u16string_view aName) {
    this->CheckReadOnly();
    fhMembers.RemoveNamed(aName);
}

template <class Base>
void TkrFulltextHub<Base>::fhClear() {
    this->CheckReadOnly();
    fhMembers.Clear();
}

// Checks the hub as an item of its own family first, then its members. A member may itself be a
// hub, in which case the check goes on down the tree.
template <class Base>
void TkrFulltextHub<Base>::CheckValid(bool aForBuild) {
    Base::CheckValid(aForBuild);
    fhMembers.CheckValid(aForBuild);
}

// The cast needs aItem to be a hub of the same kind, so the Base comparison has to stay first: &&
// stops before the cast is used when it fails.
template <class Base>
bool TkrFulltextHub<Base>::IsEqual(const TkrDictionaryItem& aItem) const {
    return Base::IsEqual(aItem) && fhMembers.IsEqual(static_cast<const TkrFulltextHub&>(aItem).fhMembers);
}

// Base data goes out first. For an extractor hub this includes the filter hub that it has as an
// extractor, which therefore precedes the list of members.
template <class Base>
void TkrFulltextHub<Base>::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    Base::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    fhMembers.Write(aWriter, aClientVersion);
}

// Mirrors SaveToWriter. The old members are removed only after the Base part and the version were
// read, so a stream refused at that point still leaves the old list in place.
template <class Base>
void TkrFulltextHub<Base>::LoadFromReader(TkrReader& aReader) {
    Base::LoadFromReader(aReader);
    krReadVersion<EkrBaseFulltextDictionaryItemException>(aReader, 1, 1);
    fhClear();
    // The virtual fhReadMember knows the family: it reads the class name and adds the member
    // through the derived hub's own add method, so names from a stream pass the same checks as
    // names from a caller.
    fhMembers.Read(aReader, [&](const std::u16string& aName) -> TkrDictionaryItem& {
        return fhReadMember(aReader, aName);
    });
}

// The method bodies of the template are in this source file, so other translation units can link
// only against the instantiations named here. A hub over a further base class needs its own line.
template class TkrFulltextHub<TkrBaseTokenFilterDescriptor>;
template class TkrFulltextHub<TkrBaseTokenExtractorDescriptor>;
template class TkrFulltextHub<TkrBaseTokenIndexDescriptor>;

// --- Filters --------------------------------------------------------------------------------------------

const TkrBaseTokenFilterDescriptor::Class TkrBaseTokenFilterDescriptor::ClassInfo{
    {u"TkrBaseTokenFilterDescriptor", &TkrBaseTokenSourceDescriptor::ClassInfo, &TokenFilterRegistry},
    nullptr};

TkrBaseTokenFilterDescriptor::TkrBaseTokenFilterDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenSourceDescriptor(aParent) {}

void TkrBaseTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrBaseTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenSourceDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenFilterDescriptorException>(aReader, 1, 1);
}

const TkrBaseTokenFilterDescriptor::Class TkrTokenFilterHubDescriptor::ClassInfo{
    {u"TkrTokenFilterHubDescriptor", &TkrBaseTokenFilterDescriptor::ClassInfo, &TokenFilterRegistry},
    &Class::Make<TkrTokenFilterHubDescriptor>};

// The flags say that an empty name on adding is replaced by the default name, and that removing by
// an empty name does nothing. The extractor hub is built with the opposite pair.
TkrTokenFilterHubDescriptor::TkrTokenFilterHubDescriptor(TkrDescriptorOwner* aParent)
    : TkrFulltextHub(aParent, true, false) {}

TkrTokenFilterHubDescriptor::~TkrTokenFilterHubDescriptor() = default;

// Called with the stream just behind the member's name, so the class name is the next value. An
// empty name read from the stream would become the default name in AddTokenFilter.
TkrDictionaryItem& TkrTokenFilterHubDescriptor::fhReadMember(TkrReader& aReader,
                                                             const std::u16string& aName) {
    return AddTokenFilter(aName,
                          &krReadDescriptorClass<EkrTokenFilterDescriptorException>(
                              aReader, TkrBaseTokenFilterDescriptor::ClassInfo, u"TokenFilterDescriptor"));
}

// The cast holds because AddTokenFilter is the way members get into this hub, and it creates
// classes of the filter family. A bad index raises inside At.
TkrBaseTokenFilterDescriptor& TkrTokenFilterHubDescriptor::TokenFilter(int32_t aIndex) const {
    return static_cast<TkrBaseTokenFilterDescriptor&>(fhMembers.At(aIndex));
}

// Without a class, a wide character separator filter is created. Class and name are both settled
// before Create runs, so a refusal of either leaves the hub unchanged.
TkrBaseTokenFilterDescriptor& TkrTokenFilterHubDescriptor::AddTokenFilter(std::u16string_view aName,
                                                                          const Class* aClass) {
    CheckReadOnly();
    const Class& cls = krFulltextClassToCreate(aClass, TkrWideCharSeparatorTokenFilterDescriptor::ClassInfo,
                                               TkrBaseTokenFilterDescriptor::ClassInfo);
    std::u16string name = fhMembers.NewMemberName(aName);
    // The new filter gets this hub as its parent, while its position and name are kept by the
    // list.
    return static_cast<TkrBaseTokenFilterDescriptor&>(fhMembers.Append(std::move(name), cls.Create(this)));
}

void TkrTokenFilterHubDescriptor::RemoveTokenFilter(const TkrBaseTokenFilterDescriptor* aFilter) {
    fhRemove(aFilter);
}

void TkrTokenFilterHubDescriptor::RemoveTokenFilter(int32_t aIndex) { fhRemoveAt(aIndex); }

void TkrTokenFilterHubDescriptor::RemoveTokenFilter(std::u16string_view aName) { fhRemoveNamed(aName); }

void TkrTokenFilterHubDescriptor::Clear() { fhClear(); }

// The hub is created together with its owner and handed the owner as parent, so TokenFilterHub is
// usable from the moment construction ends.
TkrTokenFilterHubOwner::TkrTokenFilterHubOwner(TkrDictionaryItem* aOwner)
    : fTokenFilterHub(std::make_unique<TkrTokenFilterHubDescriptor>(aOwner)) {}

TkrTokenFilterHubOwner::~TkrTokenFilterHubOwner() = default;

// Here -1 stands for the hub itself, and 0 and up for its members. Anything below -1 reaches the
// member lookup and raises there.
TkrBaseTokenFilterDescriptor& TkrTokenFilterHubOwner::TokenFilter(int32_t aIndex) const {
    return aIndex == -1 ? *fTokenFilterHub : fTokenFilterHub->TokenFilter(aIndex);
}

// Follows the same convention as TokenFilter. The owned hub is not a member of another hub's list,
// so its own name is empty.
std::u16string TkrTokenFilterHubOwner::TokenFilterName(int32_t aIndex) const {
    return aIndex == -1 ? fTokenFilterHub->Name() : fTokenFilterHub->TokenFilterName(aIndex);
}

// Separators.

const TkrBaseTokenFilterDescriptor::Class TkrBaseSeparatorTokenFilterDescriptor::ClassInfo{
    {u"TkrBaseSeparatorTokenFilterDescriptor", &TkrBaseTokenFilterDescriptor::ClassInfo,
     &TokenFilterRegistry},
    nullptr};

TkrBaseSeparatorTokenFilterDescriptor::TkrBaseSeparatorTokenFilterDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenFilterDescriptor(aParent) {}

// Stores the distance as given, negative values included; there is no range check here or in
// LoadFromReader.
void TkrBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t aValue) {
    CheckReadOnly();
    bstfsSeparatorDistance = aValue;
}

bool TkrBaseSeparatorTokenFilterDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTokenFilterDescriptor::IsEqual(aItem) &&
           bstfsSeparatorDistance ==
               static_cast<const TkrBaseSeparatorTokenFilterDescriptor&>(aItem).bstfsSeparatorDistance;
}

// Separator filters stack three versions: the filter level, this level with the distance, and then
// the concrete class with its character or categories. Loading has to follow the same nesting.
void TkrBaseSeparatorTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(bstfsSeparatorDistance);
}

void TkrBaseSeparatorTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenFilterDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenFilterDescriptorException>(aReader, 1, 1);
    bstfsSeparatorDistance = aReader.ReadInteger();
}

const TkrBaseTokenFilterDescriptor::Class TkrWideCharSeparatorTokenFilterDescriptor::ClassInfo{
    {u"TkrWideCharSeparatorTokenFilterDescriptor", &TkrBaseSeparatorTokenFilterDescriptor::ClassInfo,
     &TokenFilterRegistry},
    &Class::Make<TkrWideCharSeparatorTokenFilterDescriptor>};

TkrWideCharSeparatorTokenFilterDescriptor::TkrWideCharSeparatorTokenFilterDescriptor(
    TkrDescriptorOwner* aParent)
    : TkrBaseSeparatorTokenFilterDescriptor(aParent) {}

void TkrWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t aValue) {
    CheckReadOnly();
    wcstfsSeparatorChar = aValue;
}

bool TkrWideCharSeparatorTokenFilterDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseSeparatorTokenFilterDescriptor::IsEqual(aItem) &&
           wcstfsSeparatorChar ==
               static_cast<const TkrWideCharSeparatorTokenFilterDescriptor&>(aItem).wcstfsSeparatorChar;
}

// The character is widened to an integer for the stream, so it arrives as a value from 0 to 65535
// and not as text.
void TkrWideCharSeparatorTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter,
                                                             int32_t aClientVersion) const {
    TkrBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(static_cast<int32_t>(wcstfsSeparatorChar));
}

void TkrWideCharSeparatorTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    using E = EkrTokenFilterDescriptorException;
    TkrBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    const int32_t value = aReader.ReadInteger();
    // The range is tested before the narrowing cast. Without it 65536 would silently turn into
    // character 0 and 65601 into 65.
    if (value < 0 || value > 0xFFFF) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    wcstfsSeparatorChar = static_cast<char16_t>(value);
}

const TkrBaseTokenFilterDescriptor::Class TkrCategorySeparatorTokenFilterDescriptor::ClassInfo{
    {u"TkrCategorySeparatorTokenFilterDescriptor", &TkrBaseSeparatorTokenFilterDescriptor::ClassInfo,
     &TokenFilterRegistry},
    &Class::Make<TkrCategorySeparatorTokenFilterDescriptor>};

TkrCategorySeparatorTokenFilterDescriptor::TkrCategorySeparatorTokenFilterDescriptor(
    TkrDescriptorOwner* aParent)
    : TkrBaseSeparatorTokenFilterDescriptor(aParent) {}

// Bits above the 56 that the stream can hold are dropped silently, so the getter can return less
// than was passed in.
void TkrCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(TkrCharacterCategories aValue) {
    CheckReadOnly();
    cstfsSeparatorCategories = aValue & kCategoryMask;
}

bool TkrCategorySeparatorTokenFilterDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseSeparatorTokenFilterDescriptor::IsEqual(aItem) &&
           cstfsSeparatorCategories ==
               static_cast<const TkrCategorySeparatorTokenFilterDescriptor&>(aItem).cstfsSeparatorCategories;
}

// The set is written as raw bytes, lowest first, whatever the byte order of the machine. The value
// 0x0102 becomes 02 01 followed by five zero bytes.
void TkrCategorySeparatorTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter,
                                                             int32_t aClientVersion) const {
    TkrBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    uint8_t bytes[kCategoryBytes];
    for (int32_t i = 0; i < kCategoryBytes; ++i)
        bytes[i] = static_cast<uint8_t>(cstfsSeparatorCategories >> (8 * i));
    aWriter.Write(bytes, kCategoryBytes);
}

void TkrCategorySeparatorTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    using E = EkrTokenFilterDescriptorException;
    TkrBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    // Cleared first, because the loop below only adds bits; without this the old categories would
    // be merged with those read.
    cstfsSeparatorCategories = 0;
    const std::vector<uint8_t> bytes = krReadRawBytes<E>(aReader, kCategoryBytes);
    // Byte i returns to bits 8*i and up, so 02 01 00 00 00 00 00 gives 0x0102. The byte is widened
    // to the category type before the shift, as a plain int is commonly too narrow for a shift by
    // 48.
    for (int32_t i = 0; i < kCategoryBytes; ++i)
        cstfsSeparatorCategories |= TkrCharacterCategories{bytes[i]} << (8 * i);
}

// Locale mapping and fold filters.

const TkrBaseTokenFilterDescriptor::Class TkrBaseLocaleMappingTokenFilterDescriptor::ClassInfo{
    {u"TkrBaseLocaleMappingTokenFilterDescriptor", &TkrBaseTokenFilterDescriptor::ClassInfo,
     &TokenFilterRegistry},
    nullptr};

TkrBaseLocaleMappingTokenFilterDescriptor::TkrBaseLocaleMappingTokenFilterDescriptor(
    TkrDescriptorOwner* aParent)
    : TkrBaseTokenFilterDescriptor(aParent) {}

// Flags are compared through the Flags method, so one comparison here serves the derived mapping
// filters, whether they return fixed flags or a stored value.
bool TkrBaseLocaleMappingTokenFilterDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTokenFilterDescriptor::IsEqual(aItem) &&
           Flags() == static_cast<const TkrBaseLocaleMappingTokenFilterDescriptor&>(aItem).Flags();
}

void TkrBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter,
                                                             int32_t aClientVersion) const {
    TkrBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenFilterDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenFilterDescriptorException>(aReader, 1, 1);
}

// The prefix is pasted on in a separate macro so that #Name has already become a string literal
// when u is joined to it.
#define KR_WIDE_TEXT(aText) u##aText
// Writes out the ClassInfo and the constructor of a filter class whose code differs only in its
// name and base. The class name in the stream is made from the C++ identifier, so renaming such a
// class also changes what SaveToWriter emits for it and what a reader must recognise.
#define KR_FIXED_FLAGS_FILTER(Name, Base)                                                   \
    const TkrBaseTokenFilterDescriptor::Class Name::ClassInfo{                              \
        {KR_WIDE_TEXT(#Name), &Base::ClassInfo, &TokenFilterRegistry}, &Class::Make<Name>}; \
    Name::Name(TkrDescriptorOwner* aParent) : Base(aParent) {}

// The fold string base has its ClassInfo defined further down. That is fine here, because only its
// address is taken and no member of it is read during initialisation.
KR_FIXED_FLAGS_FILTER(TkrLowercaseLocaleMappingTokenFilterDescriptor,
                      TkrBaseLocaleMappingTokenFilterDescriptor)
KR_FIXED_FLAGS_FILTER(TkrUppercaseLocaleMappingTokenFilterDescriptor,
                      TkrBaseLocaleMappingTokenFilterDescriptor)
KR_FIXED_FLAGS_FILTER(TkrCustomLocaleMappingTokenFilterDescriptor, TkrBaseLocaleMappingTokenFilterDescriptor)
KR_FIXED_FLAGS_FILTER(TkrPreComposeFoldStringTokenFilterDescriptor, TkrBaseFoldStringTokenFilterDescriptor)
KR_FIXED_FLAGS_FILTER(TkrDecomposeFoldStringTokenFilterDescriptor, TkrBaseFoldStringTokenFilterDescriptor)
KR_FIXED_FLAGS_FILTER(TkrCustomFoldStringTokenFilterDescriptor, TkrBaseFoldStringTokenFilterDescriptor)

#undef KR_FIXED_FLAGS_FILTER
#undef KR_WIDE_TEXT

// The flags part of the custom mapping and fold filters: Integer 1; Integer flags.
namespace {

// Widened to 64 bits so that the flags go out as a non-negative number. With the top bit set,
// 0x80000000 is written as 2147483648, which does not fit a signed 32-bit integer.
void WriteFlags(TkrWriter& aWriter, uint32_t aFlags) {
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(static_cast<int64_t>(aFlags));
}

// Counterpart of WriteFlags. The value is read as 64 bits for the same reason, and the cast keeps
// its low 32 bits.
uint32_t ReadFlags(TkrReader& aReader) {
    krReadVersion<EkrTokenFilterDescriptorException>(aReader, 1, 1);
    return static_cast<uint32_t>(aReader.ReadInt64());
}

}  // namespace

void TkrCustomLocaleMappingTokenFilterDescriptor::SetFlags(uint32_t aValue) {
    CheckReadOnly();
    clmtfdFlags = aValue;
}

void TkrCustomLocaleMappingTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter,
                                                               int32_t aClientVersion) const {
    TkrBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    WriteFlags(aWriter, clmtfdFlags);
}

// The base part, with its own version, comes first; the flags part then has a second version read
// by ReadFlags. The filters with fixed flags have no such part, so their stream ends with the base
// level.
void TkrCustomLocaleMappingTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(aReader);
    clmtfdFlags = ReadFlags(aReader);
}

const TkrBaseTokenFilterDescriptor::Class TkrBaseFoldStringTokenFilterDescriptor::ClassInfo{
    {u"TkrBaseFoldStringTokenFilterDescriptor", &TkrBaseTokenFilterDescriptor::ClassInfo,
     &TokenFilterRegistry},
    nullptr};

TkrBaseFoldStringTokenFilterDescriptor::TkrBaseFoldStringTokenFilterDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenFilterDescriptor(aParent) {}

// Works like the comparison in the locale mapping base: the Flags method stands in for whatever
// the derived class uses, and the base comparison must succeed before the cast counts.
bool TkrBaseFoldStringTokenFilterDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTokenFilterDescriptor::IsEqual(aItem) &&
           Flags() == static_cast<const TkrBaseFoldStringTokenFilterDescriptor&>(aItem).Flags();
}

void TkrBaseFoldStringTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrBaseFoldStringTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenFilterDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenFilterDescriptorException>(aReader, 1, 1);
}

void TkrCustomFoldStringTokenFilterDescriptor::SetFlags(uint32_t aValue) {
    CheckReadOnly();
    cfstfdFlags = aValue;
}

void TkrCustomFoldStringTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter,
                                                            int32_t aClientVersion) const {
    TkrBaseFoldStringTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    WriteFlags(aWriter, cfstfdFlags);
}

void TkrCustomFoldStringTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseFoldStringTokenFilterDescriptor::LoadFromReader(aReader);
    cfstfdFlags = ReadFlags(aReader);
}

// String replace.

const TkrBaseTokenFilterDescriptor::Class TkrStringReplaceTokenFilterDescriptor::ClassInfo{
    {u"TkrStringReplaceTokenFilterDescriptor", &TkrBaseTokenFilterDescriptor::ClassInfo,
     &TokenFilterRegistry},
    &Class::Make<TkrStringReplaceTokenFilterDescriptor>};

TkrStringReplaceTokenFilterDescriptor::TkrStringReplaceTokenFilterDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenFilterDescriptor(aParent) {}

// Raises with a message only, built directly, and not through krRaiseDictionary with an error code
// as the hubs do.
void TkrStringReplaceTokenFilterDescriptor::srtfdValidateIndex(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= ItemCount())
        throw EkrTokenFilterDescriptorException(os::Format(krsdIndexOutOfBounds, {aIndex}));
}

const TkrStringReplaceTokenFilterItem& TkrStringReplaceTokenFilterDescriptor::Item(int32_t aIndex) const {
    srtfdValidateIndex(aIndex);
    return srtfdItems[aIndex];
}

// The single gate for changing an existing entry: the setters, RemoveItem and MoveItem go through
// it. The index is tested first, so a bad index on a read-only filter is reported as a bad index.
// The reference is good only until entries are added or removed.
TkrStringReplaceTokenFilterItem& TkrStringReplaceTokenFilterDescriptor::ItemForChange(int32_t aIndex) {
    srtfdValidateIndex(aIndex);
    CheckReadOnly();
    return srtfdItems[aIndex];
}

// Appends without looking for an equal pattern, so duplicates are kept, and returns the position
// of the new entry.
int32_t TkrStringReplaceTokenFilterDescriptor::AddItem(std::u16string_view aOldPattern,
                                                       std::u16string_view aNewPattern,
                                                       TkrStringReplaceKind aReplaceKind, bool aIgnoreCase) {
    CheckReadOnly();
    srtfdItems.push_back(
        {std::u16string(aOldPattern), std::u16string(aNewPattern), aReplaceKind, aIgnoreCase});
    return ItemCount() - 1;
}

// Exchanges the two entries and leaves those between them where they are: with a, b, c, moving 0
// to 2 gives c, b, a and not b, c, a. Both positions are checked before anything changes; the
// read-only check comes with the one for aTo.
void TkrStringReplaceTokenFilterDescriptor::MoveItem(int32_t aFrom, int32_t aTo) {
    srtfdValidateIndex(aFrom);
    std::swap(ItemForChange(aTo), srtfdItems[aFrom]);
}

void TkrStringReplaceTokenFilterDescriptor::RemoveItem(int32_t aIndex) {
    // Called for its checks on index and read-only state; the returned reference is not needed.
    ItemForChange(aIndex);
    srtfdItems.erase(srtfdItems.begin() + aIndex);
}

void TkrStringReplaceTokenFilterDescriptor::SetOldPattern(int32_t aIndex, std::u16string_view aValue) {
    ItemForChange(aIndex).srtfiOldPattern = aValue;
}

void TkrStringReplaceTokenFilterDescriptor::SetNewPattern(int32_t aIndex, std::u16string_view aValue) {
    ItemForChange(aIndex).srtfiNewPattern = aValue;
}

void TkrStringReplaceTokenFilterDescriptor::SetReplaceKind(int32_t aIndex, TkrStringReplaceKind aValue) {
    ItemForChange(aIndex).srtfiReplaceKind = aValue;
}

void TkrStringReplaceTokenFilterDescriptor::SetIgnoreCase(int32_t aIndex, bool aValue) {
    ItemForChange(aIndex).srtfiIgnoreCase = aValue;
}

// Entries are compared in order, so the same replacements in another sequence make the filters
// unequal.
bool TkrStringReplaceTokenFilterDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTokenFilterDescriptor::IsEqual(aItem) &&
           srtfdItems == static_cast<const TkrStringReplaceTokenFilterDescriptor&>(aItem).srtfdItems;
}

// The count is stored in front of the list as well as the list marks, and the loader is driven by
// the count. Per entry the order is old pattern, new pattern, kind, ignore-case.
void TkrStringReplaceTokenFilterDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(ItemCount());
    aWriter.WriteListBegin();
    for (const TkrStringReplaceTokenFilterItem& item : srtfdItems) {
        aWriter.WriteString(item.srtfiOldPattern);
        aWriter.WriteString(item.srtfiNewPattern);
        aWriter.WriteInteger(static_cast<int32_t>(item.srtfiReplaceKind));
        aWriter.WriteBoolean(item.srtfiIgnoreCase);
    }
    aWriter.WriteListEnd();
}

// Replaces the current entries. They are cleared before the count is read, so a stream that fails
// later leaves the filter with the entries read up to that point and not with its former ones.
void TkrStringReplaceTokenFilterDescriptor::LoadFromReader(TkrReader& aReader) {
    using E = EkrTokenFilterDescriptorException;
    TkrBaseTokenFilterDescriptor::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    srtfdItems.clear();
    const int32_t count = aReader.ReadInteger();
    // A count of 0 is valid and yields an empty filter; a negative one would otherwise pass as 0,
    // since the loop would not run.
    if (count < 0) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    aReader.ReadListBegin();
    // The count comes from the stream: items are appended as they are read, never reserved up front.
    for (int32_t i = 0; i < count; ++i) {
        TkrStringReplaceTokenFilterItem item;
        item.srtfiOldPattern = aReader.ReadString();
        item.srtfiNewPattern = aReader.ReadString();
        const int32_t kind = aReader.ReadInteger();
        // The kind is tested as an integer before the cast, so srtfiReplaceKind cannot receive a
        // value outside srkWhole to srkAll. The entry is appended only after all four of its
        // values were read.
        if (kind < srkWhole || kind > srkAll) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
        item.srtfiReplaceKind = static_cast<TkrStringReplaceKind>(kind);
        item.srtfiIgnoreCase = aReader.ReadBoolean();
        srtfdItems.push_back(std::move(item));
    }
    aReader.ReadListEnd();
}

// --- Extractors -----------------------------------------------------------------------------------------

const TkrBaseTokenExtractorDescriptor::Class TkrBaseTokenExtractorDescriptor::ClassInfo{
    {u"TkrBaseTokenExtractorDescriptor", &TkrBaseTokenSourceDescriptor::ClassInfo, &TokenExtractorRegistry},
    nullptr};

// Every extractor has a filter hub of its own, with the extractor as parent. This includes
// extractor hubs, as they derive from this class too.
TkrBaseTokenExtractorDescriptor::TkrBaseTokenExtractorDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenSourceDescriptor(aParent), TkrTokenFilterHubOwner(this) {}

// The filter hub has this extractor as its parent, so it is dropped in the destructor body, while
// the extractor is still intact, and not during the teardown of the base classes.
TkrBaseTokenExtractorDescriptor::~TkrBaseTokenExtractorDescriptor() { DestroyTokenFilterHub(); }

// The extractor's filters are checked as part of the extractor, so checking an extractor hub
// reaches the filters of its members too.
void TkrBaseTokenExtractorDescriptor::CheckValid(bool aForBuild) {
    TkrBaseTokenSourceDescriptor::CheckValid(aForBuild);
    TokenFilterHub().CheckValid(aForBuild);
}

bool TkrBaseTokenExtractorDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTokenSourceDescriptor::IsEqual(aItem) &&
           TokenFilterHub().IsEqual(
               static_cast<const TkrBaseTokenExtractorDescriptor&>(aItem).TokenFilterHub());
}

void TkrBaseTokenExtractorDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    TokenFilterHub().SaveToWriter(aWriter, aClientVersion);
}

// The filter hub object is kept and refilled, not replaced; its own LoadFromReader clears the old
// filters.
void TkrBaseTokenExtractorDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenSourceDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenExtractorDescriptorException>(aReader, 1, 1);
    TokenFilterHub().LoadFromReader(aReader);
}

const TkrBaseTokenExtractorDescriptor::Class TkrTokenExtractorHubDescriptor::ClassInfo{
    {u"TkrTokenExtractorHubDescriptor", &TkrBaseTokenExtractorDescriptor::ClassInfo, &TokenExtractorRegistry},
    &Class::Make<TkrTokenExtractorHubDescriptor>};

// An empty name is not replaced by a default here, and removing by an empty name looks for a
// member whose name is empty. The filter hub uses the opposite pair.
TkrTokenExtractorHubDescriptor::TkrTokenExtractorHubDescriptor(TkrDescriptorOwner* aParent)
    : TkrFulltextHub(aParent, false, true) {}

TkrTokenExtractorHubDescriptor::~TkrTokenExtractorHubDescriptor() = default;

// The class name follows the member's name in the stream. A class read here may be the hub class,
// so loading can recurse into nested hubs.
TkrDictionaryItem& TkrTokenExtractorHubDescriptor::fhReadMember(TkrReader& aReader,
                                                                const std::u16string& aName) {
    return AddTokenExtractor(
        aName, &krReadDescriptorClass<EkrTokenExtractorDescriptorException>(
                   aReader, TkrBaseTokenExtractorDescriptor::ClassInfo, u"TokenExtractorDescriptor"));
}

TkrBaseTokenExtractorDescriptor& TkrTokenExtractorHubDescriptor::TokenExtractor(int32_t aIndex) const {
    return static_cast<TkrBaseTokenExtractorDescriptor&>(fhMembers.At(aIndex));
}

// Creates a field extractor when no class is given. The class and the name are settled before the
// object is created, as in AddTokenFilter.
TkrBaseTokenExtractorDescriptor& TkrTokenExtractorHubDescriptor::AddTokenExtractor(std::u16string_view aName,
                                                                                   const Class* aClass) {
    CheckReadOnly();
    const Class& cls = krFulltextClassToCreate(aClass, TkrFieldTokenExtractorDescriptor::ClassInfo,
                                               TkrBaseTokenExtractorDescriptor::ClassInfo);
    std::u16string name = fhMembers.NewMemberName(aName);
    return static_cast<TkrBaseTokenExtractorDescriptor&>(fhMembers.Append(std::move(name), cls.Create(this)));
}

// Adds an extractor already bound to a field, or adds nothing. With an empty name and a fields
// descriptor in reach, the field's own name is used; adding field 2 without a name in a table
// whose third field is called Title gives an extractor called Title.
TkrFieldTokenExtractorDescriptor& TkrTokenExtractorHubDescriptor::AddFieldTokenExtractor(
    int32_t aFieldNumber, std::u16string_view aName, const Class* aClass) {
    CheckReadOnly();
    const Class& cls = krFulltextClassToCreate(aClass, TkrFieldTokenExtractorDescriptor::ClassInfo,
                                               TkrFieldTokenExtractorDescriptor::ClassInfo);
    // Trimming makes a name of blanks count as empty, so it too falls back to the field name.
    std::u16string name(krTrim(aName));
    if (name.empty()) {
        if (const TkrFieldsDescriptor* fields = RelatedFields(*this)) {
            // The number must be a real position here, because it is used to fetch the name. So -1
            // is refused in this branch, while with an explicit name SetFieldNumber below accepts
            // it as unset.
            if (aFieldNumber < 0 || aFieldNumber >= fields->FieldCount())
                krRaiseDictionary<EkrTokenExtractorDescriptorException>(
                    DBIERR_INVALIDDESCNUM, krsdInvalidFieldNumber, {aFieldNumber});
            name = fields->FieldDescriptor(aFieldNumber).Name();
        }
    }
    // The field name goes through the usual uniqueness check, so a second unnamed extractor for
    // the same field is refused; it needs an explicit name.
    auto& extractor = static_cast<TkrFieldTokenExtractorDescriptor&>(AddTokenExtractor(name, &cls));
    try {
        extractor.SetFieldNumber(aFieldNumber);
    } catch (...) {
        // SetFieldNumber can refuse the number after the extractor was added. Removing it again
        // keeps an extractor without its field from staying in the hub; the exception then goes on
        // to the caller.
        RemoveTokenExtractor(&extractor);
        throw;
    }
    return extractor;
}

// Adds a hub as a member, which is how extractors are nested. Both class arguments are this hub's
// ClassInfo, so the class defaults to it and has to belong to it, which the cast relies on.
TkrTokenExtractorHubDescriptor& TkrTokenExtractorHubDescriptor::AddTokenExtractorHub(
    std::u16string_view aName, const Class* aClass) {
    const Class& cls = krFulltextClassToCreate(aClass, ClassInfo, ClassInfo);
    return static_cast<TkrTokenExtractorHubDescriptor&>(AddTokenExtractor(aName, &cls));
}

void TkrTokenExtractorHubDescriptor::RemoveTokenExtractor(const TkrBaseTokenExtractorDescriptor* aExtractor) {
    fhRemove(aExtractor);
}

void TkrTokenExtractorHubDescriptor::RemoveTokenExtractor(int32_t aIndex) { fhRemoveAt(aIndex); }

void TkrTokenExtractorHubDescriptor::RemoveTokenExtractor(std::u16string_view aName) { fhRemoveNamed(aName); }

void TkrTokenExtractorHubDescriptor::Clear() { fhClear(); }

const TkrBaseTokenExtractorDescriptor::Class TkrFieldTokenExtractorDescriptor::ClassInfo{
    {u"TkrFieldTokenExtractorDescriptor", &TkrBaseTokenExtractorDescriptor::ClassInfo,
     &TokenExtractorRegistry},
    &Class::Make<TkrFieldTokenExtractorDescriptor>};

// Registers for field changes so that diFieldChangeNotify can keep the stored number right. The
// destructor takes it off the list again, since a notification sent to a freed extractor would use
// dead memory.
TkrFieldTokenExtractorDescriptor::TkrFieldTokenExtractorDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenExtractorDescriptor(aParent) {
    diAddToFieldChangeNotifies();
}

TkrFieldTokenExtractorDescriptor::~TkrFieldTokenExtractorDescriptor() { diRemoveFromFieldChangeNotifies(); }

// Accepts -1 as unset, or a position in the fields descriptor. If no fields descriptor can be
// reached, the number is stored unchecked and CheckValid tests it once one is there.
void TkrFieldTokenExtractorDescriptor::SetFieldNumber(int32_t aValue) {
    CheckReadOnly();
    // Setting the current number again succeeds without a range check, even if that number is no
    // longer valid.
    if (aValue == ftedFieldNumber) return;
    const TkrFieldsDescriptor* fields = RelatedFields(*this);
    if (aValue != -1 && fields != nullptr && (aValue < 0 || aValue >= fields->FieldCount()))
        krRaiseDictionary<EkrTokenExtractorDescriptorException>(DBIERR_INVALIDDESCNUM, krsdInvalidFieldNumber,
                                                                {aValue});
    ftedFieldNumber = aValue;
}

// Returns null and does not raise when the number is unset, out of range or without a fields
// descriptor, so callers have to test the result.
TkrFieldDescriptor* TkrFieldTokenExtractorDescriptor::Field() const {
    const TkrFieldsDescriptor* fields = RelatedFields(*this);
    if (fields == nullptr || ftedFieldNumber < 0 || ftedFieldNumber >= fields->FieldCount()) return nullptr;
    return &fields->FieldDescriptor(ftedFieldNumber);
}

// Comes in two phases, as for indices: before the change the removal of the field in use can be
// refused, after it the number follows the field to its new position. An extractor with no field
// set ignores both.
void TkrFieldTokenExtractorDescriptor::diFieldChangeNotify(bool aBefore, int32_t aOldField,
                                                           int32_t aNewField) {
    if (ftedFieldNumber < 0) return;
    if (aBefore) {
        krRefuseFieldRemoval<EkrTokenExtractorDescriptorException>(*this, ftedFieldNumber, aOldField,
                                                                   aNewField);
        return;
    }
    krFollowListChange(ftedFieldNumber, aOldField, aNewField);
}

// Stricter than SetFieldNumber: where a fields descriptor exists, -1 is an error too. An extractor
// may thus be left without a field while the definition is being built, but not when it is
// checked.
void TkrFieldTokenExtractorDescriptor::CheckValid(bool aForBuild) {
    TkrBaseTokenExtractorDescriptor::CheckValid(aForBuild);
    const TkrFieldsDescriptor* fields = RelatedFields(*this);
    if (fields != nullptr && (ftedFieldNumber < 0 || ftedFieldNumber >= fields->FieldCount()))
        krRaiseDictionary<EkrTokenExtractorDescriptorException>(DBIERR_INVALIDDESCNUM, krsdInvalidFieldNumber,
                                                                {ftedFieldNumber});
}

bool TkrFieldTokenExtractorDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTokenExtractorDescriptor::IsEqual(aItem) &&
           ftedFieldNumber == static_cast<const TkrFieldTokenExtractorDescriptor&>(aItem).ftedFieldNumber;
}

void TkrFieldTokenExtractorDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(ftedFieldNumber);
}

void TkrFieldTokenExtractorDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenExtractorDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenExtractorDescriptorException>(aReader, 1, 1);
    // Taken as read, without a range check or the read-only check of SetFieldNumber; a number that
    // fits no field shows up in CheckValid, or as null from Field.
    ftedFieldNumber = aReader.ReadInteger();
}

// --- Full-text indices ----------------------------------------------------------------------------------

const TkrFulltextIndexDescriptor::Class TkrFulltextIndexDescriptor::ClassInfo{
    {u"TkrFulltextIndexDescriptor", &TkrBaseFulltextDictionaryItem::ClassInfo, &FulltextIndexRegistry},
    &Class::Make<TkrFulltextIndexDescriptor>};

// Needs a usable location index from the start: a negative number asks for one to be picked, and
// if none fits, -1 reaches the check and raises. A full-text index can thus not be created on a
// table without a suitable index.
TkrFulltextIndexDescriptor::TkrFulltextIndexDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName,
                                                       int32_t aLocationIndexNumber)
    : TkrBaseFulltextDictionaryItem(aParent), TkrTokenFilterHubOwner(this), fidName(aName) {
    krCheckIdentifier<EkrFulltextIndexDescriptorException>(aName, DBIERR_INVALIDNAME, false, true);
    if (aLocationIndexNumber < 0) aLocationIndexNumber = fidFindValidLocationIndex();
    fidCheckValidLocationIndex(aLocationIndexNumber);
    fidLocationIndexNumber = aLocationIndexNumber;
    fidTokenExtractorHub = std::make_unique<TkrTokenExtractorHubDescriptor>(this);
    fidTokenIndexHub = std::make_unique<TkrTokenIndexHubDescriptor>(this);
    // Registration comes last. If an earlier step throws, the destructor does not run, and an
    // index registered before that point would stay on the notification list after its memory was
    // gone.
    diAddToIndexChangeNotifies();
}

// Leaves the notification list before anything is taken apart, so no index change can reach a
// half-destroyed object. The hubs are then dropped in an explicit order; left to the language, the
// filter hub would go last, because it sits in a base class and members are destroyed before
// bases.
TkrFulltextIndexDescriptor::~TkrFulltextIndexDescriptor() {
    diRemoveFromIndexChangeNotifies();
    fidTokenExtractorHub.reset();
    DestroyTokenFilterHub();
    fidTokenIndexHub.reset();
}

TkrMainIndicesDescriptor* TkrFulltextIndexDescriptor::MainIndices() const {
    return const_cast<TkrFulltextIndexDescriptor*>(this)->FindRelated<TkrMainIndicesDescriptor>();
}

// Tells whether a table index can serve as location index: it must not be of the idAll duplicates
// kind, and its key must be a composite key of exactly one field, of type krtWord32 or krtAutoInc.
// An index on two fields fails, as does one on a single string field. Positions out of range give
// false, so -1 can be passed.
bool TkrFulltextIndexDescriptor::fidIsValidLocationIndex(int32_t aIndex) const {
    const TkrMainIndicesDescriptor* indices = MainIndices();
    if (indices == nullptr || aIndex < 0 || aIndex >= indices->IndexCount()) return false;
    const TkrIndexDescriptor& index = indices->IndexDescriptor(aIndex);
    // The class test has to pass before the cast below, which treats the key as a composite key.
    if (index.Dups() == idAll || !index.KeyDescriptor().IsOfClass(TkrCompKeyDescriptor::ClassInfo))
        return false;
    const auto& key = static_cast<const TkrCompKeyDescriptor&>(index.KeyDescriptor());
    if (key.KeyFieldCount() != 1) return false;
    const TkrFieldDescriptor* field = key.KeyFields(0).Field();
    return field != nullptr && (field->Type() == krtWord32 || field->Type() == krtAutoInc);
}

// Prefers the table's default index and otherwise takes the first one that qualifies, so with a
// valid default of 3 the result is 3 even if index 1 would do. Returns -1 if there is no candidate
// or no indices descriptor.
int32_t TkrFulltextIndexDescriptor::fidFindValidLocationIndex() const {
    const TkrMainIndicesDescriptor* indices = MainIndices();
    if (indices == nullptr) return -1;
    if (fidIsValidLocationIndex(indices->DefaultIndex())) return indices->DefaultIndex();
    for (int32_t i = 0; i < indices->IndexCount(); ++i)
        if (fidIsValidLocationIndex(i)) return i;
    return -1;
}

void TkrFulltextIndexDescriptor::fidCheckValidLocationIndex(int32_t aIndex) const {
    if (!fidIsValidLocationIndex(aIndex))
        krRaiseDictionary<EkrFulltextIndexDescriptorException>(DBIERR_INVALIDDESC, krsdInvalidLocationIndex,
                                                               {aIndex});
}

// A negative value means picking an index by the same search as in the constructor, so -1 is not
// stored as a number. If the search finds nothing, its -1 goes on to the check and raises.
void TkrFulltextIndexDescriptor::SetLocationIndexNumber(int32_t aValue) {
    CheckReadOnly();
    if (aValue < 0) aValue = fidFindValidLocationIndex();
    // An unchanged number returns before the validity check, so a number that has become invalid
    // is not reported here but in CheckValid or LocationIndex.
    if (aValue == fidLocationIndexNumber) return;
    fidCheckValidLocationIndex(aValue);
    fidLocationIndexNumber = aValue;
}

// Checks again on each call, since the table's indices may have changed after the number was set.
// The check also proves that MainIndices is not null, which the line after it relies on.
TkrIndexDescriptor& TkrFulltextIndexDescriptor::LocationIndex() const {
    fidCheckValidLocationIndex(fidLocationIndexNumber);
    return MainIndices()->IndexDescriptor(fidLocationIndexNumber);
}

int32_t TkrFulltextIndexDescriptor::TokenExtractorCount() const noexcept {
    return fidTokenExtractorHub->TokenExtractorCount();
}

int32_t TkrFulltextIndexDescriptor::TokenIndexCount() const noexcept {
    return fidTokenIndexHub->TokenIndexCount();
}

// As with token filters, -1 selects the top-level hub itself and 0 and up its members.
TkrBaseTokenExtractorDescriptor& TkrFulltextIndexDescriptor::fidGetTokenExtractor(int32_t aIndex) const {
    return aIndex == -1 ? *fidTokenExtractorHub : fidTokenExtractorHub->TokenExtractor(aIndex);
}

std::u16string TkrFulltextIndexDescriptor::fidGetTokenExtractorName(int32_t aIndex) const {
    return aIndex == -1 ? fidTokenExtractorHub->Name() : fidTokenExtractorHub->TokenExtractorName(aIndex);
}

TkrBaseTokenIndexDescriptor& TkrFulltextIndexDescriptor::fidGetTokenIndex(int32_t aIndex) const {
    return aIndex == -1 ? *fidTokenIndexHub : fidTokenIndexHub->tihdGetTokenIndex(aIndex);
}

std::u16string TkrFulltextIndexDescriptor::fidGetTokenIndexName(int32_t aIndex) const {
    return aIndex == -1 ? fidTokenIndexHub->Name() : fidTokenIndexHub->tihdGetTokenIndexName(aIndex);
}

// The read-only state is checked on this index and then again by the hub. The removal methods
// leave the check to the hub alone.
TkrBaseTokenExtractorDescriptor& TkrFulltextIndexDescriptor::AddTokenExtractor(
    std::u16string_view aName, const TkrBaseTokenExtractorDescriptor::Class* aClass) {
    CheckReadOnly();
    return fidTokenExtractorHub->AddTokenExtractor(aName, aClass);
}

TkrFieldTokenExtractorDescriptor& TkrFulltextIndexDescriptor::AddFieldTokenExtractor(
    int32_t aFieldNumber, std::u16string_view aName, const TkrBaseTokenExtractorDescriptor::Class* aClass) {
    CheckReadOnly();
    return fidTokenExtractorHub->AddFieldTokenExtractor(aFieldNumber, aName, aClass);
}

TkrTokenExtractorHubDescriptor& TkrFulltextIndexDescriptor::AddTokenExtractorHub(
    std::u16string_view aName, const TkrBaseTokenExtractorDescriptor::Class* aClass) {
    CheckReadOnly();
    return fidTokenExtractorHub->AddTokenExtractorHub(aName, aClass);
}

void TkrFulltextIndexDescriptor::RemoveTokenExtractor(const TkrBaseTokenExtractorDescriptor* aExtractor) {
    fidTokenExtractorHub->RemoveTokenExtractor(aExtractor);
}

void TkrFulltextIndexDescriptor::RemoveTokenExtractor(int32_t aIndex) {
    fidTokenExtractorHub->RemoveTokenExtractor(aIndex);
}

void TkrFulltextIndexDescriptor::RemoveTokenExtractor(std::u16string_view aName) {
    fidTokenExtractorHub->RemoveTokenExtractor(aName);
}

void TkrFulltextIndexDescriptor::ClearTokenExtractor() { fidTokenExtractorHub->Clear(); }

TkrBaseTokenIndexDescriptor& TkrFulltextIndexDescriptor::AddTokenIndex(
    std::u16string_view aName,
    const TkrDescriptorClassOf<TkrBaseTokenIndexDescriptor, TkrDescriptorOwner*>* aClass) {
    return fidTokenIndexHub->AddTokenIndex(aName, aClass);
}

void TkrFulltextIndexDescriptor::RemoveTokenIndex(const TkrBaseTokenIndexDescriptor* aTokenIndex) {
    fidTokenIndexHub->RemoveTokenIndex(aTokenIndex);
}

void TkrFulltextIndexDescriptor::RemoveTokenIndex(int32_t aIndex) {
    fidTokenIndexHub->RemoveTokenIndex(aIndex);
}

void TkrFulltextIndexDescriptor::RemoveTokenIndex(std::u16string_view aName) {
    fidTokenIndexHub->RemoveTokenIndex(aName);
}

void TkrFulltextIndexDescriptor::ClearTokenIndex() { fidTokenIndexHub->Clear(); }

// After a change the helper writes the new position straight into fidLocationIndexNumber,
// bypassing SetLocationIndexNumber; the number still means the same index, so no new check is
// made.
void TkrFulltextIndexDescriptor::diIndexChangeNotify(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
    krFulltextFollowIndexChange(*this, fidLocationIndexNumber, aBefore, aOldIndex, aNewIndex);
}

// Looks the location index up again, because the indices or fields it depends on may have changed
// since it was set. Extractors and filters are checked before the token indices.
void TkrFulltextIndexDescriptor::CheckValid(bool aForBuild) {
    TkrBaseFulltextDictionaryItem::CheckValid(aForBuild);
    krCheckIdentifier<EkrFulltextIndexDescriptorException>(fidName, DBIERR_INVALIDNAME, false, true);
    fidCheckValidLocationIndex(fidLocationIndexNumber);
    fidTokenExtractorHub->CheckValid(aForBuild);
    TokenFilterHub().CheckValid(aForBuild);
    fidTokenIndexHub->CheckValid(aForBuild);
}

// The name is not compared in this method. The cheap number comparison comes before the three hub
// comparisons, which walk whole subtrees.
bool TkrFulltextIndexDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseFulltextDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrFulltextIndexDescriptor&>(aItem);
    return fidLocationIndexNumber == other.fidLocationIndexNumber &&
           fidTokenExtractorHub->IsEqual(*other.fidTokenExtractorHub) &&
           TokenFilterHub().IsEqual(other.TokenFilterHub()) &&
           fidTokenIndexHub->IsEqual(*other.fidTokenIndexHub);
}

// Name and location index number are missing here on purpose: TkrFulltextDescriptor::SaveToWriter
// writes them in front of this data, because the reader needs them for the constructor.
void TkrFulltextIndexDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    fidTokenExtractorHub->SaveToWriter(aWriter, aClientVersion);
    TokenFilterHub().SaveToWriter(aWriter, aClientVersion);
    fidTokenIndexHub->SaveToWriter(aWriter, aClientVersion);
}

// The three hubs exist since construction and are refilled in place, in the order in which they
// were saved.
void TkrFulltextIndexDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseFulltextDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrFulltextIndexDescriptorException>(aReader, 1, 1);
    fidTokenExtractorHub->LoadFromReader(aReader);
    TokenFilterHub().LoadFromReader(aReader);
    fidTokenIndexHub->LoadFromReader(aReader);
}

// --- The custom descriptor ------------------------------------------------------------------------------

const TkrBaseCustomDescriptor::Class TkrFulltextDescriptor::ClassInfo{
    {u"TkrFulltextDescriptor", &TkrBaseCustomDescriptor::ClassInfo, &CustomFamily},
    &Class::Make<TkrFulltextDescriptor>};

TkrFulltextDescriptor::TkrFulltextDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName)
    : TkrBaseCustomDescriptor(aParent, aName) {}

TkrFulltextDescriptor::~TkrFulltextDescriptor() {
    // The token indices take their index descriptors out of the token indices descriptor as they go.
    ClearFulltextIndices();
    ftdIndicesDescriptor.reset();
    ftdBlobDescriptor.reset();
}

// Does no read-only check, as the destructor uses it as well; LoadFromReader makes the check
// itself before calling.
void TkrFulltextDescriptor::ClearFulltextIndices() noexcept {
    while (!ftdFulltextIndices.empty()) ftdFulltextIndices.pop_back();
}

TkrFulltextIndexDescriptor& TkrFulltextDescriptor::FulltextIndex(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= FulltextIndexCount())
        krRaiseDictionary<EkrFulltextDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                          {aIndex});
    return *ftdFulltextIndices[aIndex];
}

// Names are not held in this list but asked from each index. Returns -1 when nothing matches,
// which the removal by name then ignores.
int32_t TkrFulltextDescriptor::IndexOfFulltextIndex(std::u16string_view aName) const noexcept {
    for (int32_t i = 0; i < FulltextIndexCount(); ++i)
        if (krSameAsciiNames(ftdFulltextIndices[i]->Name(), aName)) return i;
    return -1;
}

// An empty name becomes krFulltextDefaultName before the uniqueness test, so at most one index can
// be added without a name. A negative location number is passed on and lets the new index pick one
// itself.
TkrFulltextIndexDescriptor& TkrFulltextDescriptor::AddFulltextIndex(
    std::u16string_view aName, const TkrFulltextIndexDescriptor::Class* aClass,
    int32_t aLocationIndexNumber) {
    CheckReadOnly();
    const std::u16string_view name = aName.empty() ? krFulltextDefaultName : aName;
    if (IndexOfFulltextIndex(name) >= 0)
        krRaiseDictionary<EkrFulltextDescriptorException>(DBIERR_NAMENOTUNIQUE);
    const TkrFulltextIndexDescriptor::Class& cls = krFulltextClassToCreate(
        aClass, TkrFulltextIndexDescriptor::ClassInfo, TkrFulltextIndexDescriptor::ClassInfo);
    // The index is constructed before the list grows, so if its constructor refuses the name or
    // the location index, the list stays as it was.
    ftdFulltextIndices.push_back(cls.Create(this, name, aLocationIndexNumber));
    return *ftdFulltextIndices.back();
}

// Searches by address and returns right after the removal, so the loop does not go on over the
// shortened list. An unknown pointer changes nothing.
void TkrFulltextDescriptor::RemoveFulltextIndex(const TkrFulltextIndexDescriptor* aIndex) {
    CheckReadOnly();
    for (int32_t i = 0; i < FulltextIndexCount(); ++i)
        if (ftdFulltextIndices[i].get() == aIndex) return RemoveListItemAt(ftdFulltextIndices, i);
}

void TkrFulltextDescriptor::RemoveFulltextIndex(int32_t aIndex) {
    CheckReadOnly();
    RemoveListItemAt(ftdFulltextIndices, aIndex);
}

void TkrFulltextDescriptor::RemoveFulltextIndex(std::u16string_view aName) {
    CheckReadOnly();
    RemoveListItemAt(ftdFulltextIndices, IndexOfFulltextIndex(aName));
}

// Replaces an existing BLOB descriptor, so references to the old one are dead afterwards. Without
// a class a heap BLOB descriptor is created.
TkrBaseBlobDescriptor& TkrFulltextDescriptor::AddBlobDescriptor(const TkrBaseBlobDescriptor::Class* aClass) {
    CheckReadOnly();
    const TkrBaseBlobDescriptor::Class& cls =
        krFulltextClassToCreate(aClass, TkrHeapBlobDescriptor::ClassInfo, TkrBaseBlobDescriptor::ClassInfo);
    // The class has been accepted by now, so a wrong class does not cost the old descriptor. If
    // Create throws, however, the slot stays empty.
    ftdBlobDescriptor.reset();
    ftdBlobDescriptor = cls.Create(this, krFulltextBlobHeaderSection);
    return *ftdBlobDescriptor;
}

// Replaces the indices descriptor in the same way as AddBlobDescriptor does its own. The default
// class is also the required base class.
TkrTokenIndicesDescriptor& TkrFulltextDescriptor::AddIndicesDescriptor(
    const TkrBaseIndicesDescriptor::Class* aClass) {
    CheckReadOnly();
    const TkrBaseIndicesDescriptor::Class& cls = krFulltextClassToCreate(
        aClass, TkrTokenIndicesDescriptor::ClassInfo, TkrTokenIndicesDescriptor::ClassInfo);
    ftdIndicesDescriptor.reset();
    // Create returns the general indices type, while the slot holds token indices. Ownership is
    // released and taken up again under the derived type; the cast is valid because the class was
    // held to TkrTokenIndicesDescriptor above.
    ftdIndicesDescriptor.reset(
        static_cast<TkrTokenIndicesDescriptor*>(cls.Create(this, krFulltextIndicesHeaderSection).release()));
    return *ftdIndicesDescriptor;
}

void TkrFulltextDescriptor::RemoveBlobDescriptor() {
    CheckReadOnly();
    ftdBlobDescriptor.reset();
}

void TkrFulltextDescriptor::RemoveIndicesDescriptor() {
    CheckReadOnly();
    ftdIndicesDescriptor.reset();
}

// Returns the existing descriptor or creates a default one. The read-only check is made only in
// the second case, inside AddIndicesDescriptor.
TkrTokenIndicesDescriptor& TkrFulltextDescriptor::ftdForceIndicesDescriptor() {
    return ftdIndicesDescriptor ? *ftdIndicesDescriptor : AddIndicesDescriptor();
}

// Lets items below this descriptor find the token indices and BLOB descriptors through
// FindRelated. The two own slots are tried first, and the base class is asked only if they do not
// answer, so the descriptors kept here take precedence over those further up.
bool TkrFulltextDescriptor::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                        TkrDictionaryItem*& aDescriptor,
                                                        TkrDictionaryItem* aFrom) {
    return krFindRelatedSlot(aClass,
                             {{&TkrTokenIndicesDescriptor::ClassInfo, ftdIndicesDescriptor.get()},
                              {&TkrBaseBlobDescriptor::ClassInfo, ftdBlobDescriptor.get()}},
                             aDescriptor) ||
           TkrBaseCustomDescriptor::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
}

void TkrFulltextDescriptor::CheckValid(bool aForBuild) {
    TkrBaseCustomDescriptor::CheckValid(aForBuild);
    // By position: checking a token index may add the BLOB descriptor, never an index.
    for (int32_t i = 0; i < FulltextIndexCount(); ++i) ftdFulltextIndices[i]->CheckValid(aForBuild);
    // Comes after the loop on purpose: a BLOB descriptor that was added while the token indices
    // were checked is then checked as well.
    if (ftdBlobDescriptor) ftdBlobDescriptor->CheckValid(aForBuild);
    if (ftdIndicesDescriptor) ftdIndicesDescriptor->CheckValid(aForBuild);
}

// Full-text indices are compared pairwise by position, so their order counts. The two optional
// descriptors are passed as pointers that may be null.
bool TkrFulltextDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseCustomDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrFulltextDescriptor&>(aItem);
    return std::equal(ftdFulltextIndices.begin(), ftdFulltextIndices.end(), other.ftdFulltextIndices.begin(),
                      other.ftdFulltextIndices.end(),
                      [](const auto& a, const auto& b) { return a->IsEqual(*b); }) &&
           CheckEqual(ftdBlobDescriptor.get(), other.ftdBlobDescriptor.get()) &&
           CheckEqual(ftdIndicesDescriptor.get(), other.ftdIndicesDescriptor.get());
}

// For each index the class name, name and location number precede the index's own data, since the
// reader must have all three before it can construct the index. Here the class name comes first,
// unlike in the hubs, where the name does.
void TkrFulltextDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteListBegin();
    for (const auto& index : ftdFulltextIndices) {
        aWriter.WriteString(index->ClassType().Name);
        aWriter.WriteString(index->Name());
        aWriter.WriteInteger(index->LocationIndexNumber());
        index->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
    // BLOB and indices descriptors are optional and follow the list in this fixed order, which
    // LoadFromReader repeats.
    krWriteOptionalDescriptor(aWriter, ftdBlobDescriptor.get(), aClientVersion);
    krWriteOptionalDescriptor(aWriter, ftdIndicesDescriptor.get(), aClientVersion);
}

// Rebuilds the whole definition in place. The indices are recreated through AddFulltextIndex, so
// names from the stream must be unique, and the location index must already exist in the table's
// indices when this runs.
void TkrFulltextDescriptor::LoadFromReader(TkrReader& aReader) {
    using E = EkrFulltextDescriptorException;
    TkrBaseCustomDescriptor::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    // Has to come before ClearFulltextIndices, which would empty a read-only descriptor without
    // asking.
    CheckReadOnly();
    ClearFulltextIndices();
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
        const auto& cls = krReadDescriptorClass<E>(aReader, TkrFulltextIndexDescriptor::ClassInfo,
                                                   u"FulltextIndexDescriptor");
        const std::u16string name = aReader.ReadString();
        const int32_t location = aReader.ReadInteger();
        AddFulltextIndex(name, &cls, location).LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
    // The old descriptor is dropped even if the stream holds none; otherwise it would survive the
    // load, as AddBlobDescriptor is then not called.
    RemoveBlobDescriptor();
    krReadOptionalDescriptor<E>(aReader, TkrBaseBlobDescriptor::ClassInfo, u"BlobDescriptor",
                                [this](const TkrBaseBlobDescriptor::Class* aClass) -> TkrDictionaryItem& {
                                    return AddBlobDescriptor(aClass);
                                });
    RemoveIndicesDescriptor();
    krReadOptionalDescriptor<E>(aReader, TkrTokenIndicesDescriptor::ClassInfo, u"IndicesDescriptor",
                                [this](const TkrBaseIndicesDescriptor::Class* aClass) -> TkrDictionaryItem& {
                                    return AddIndicesDescriptor(aClass);
                                });
}

// Finds the full-text descriptor among a table's custom descriptors by its reserved name. Returns
// null if the table has none, but raises if aClass is not a full-text class or if the descriptor
// found is not of the class asked for. A null aClass accepts any TkrFulltextDescriptor.
TkrFulltextDescriptor* LookupFulltextDescriptor(const TkrBaseTableDescriptor& aTable,
                                                const TkrDescriptorClass* aClass) {
    const TkrDescriptorClass& cls = aClass != nullptr ? *aClass : TkrFulltextDescriptor::ClassInfo;
    // Tested before the lookup, so a wrong class is reported even for a table without a full-text
    // descriptor.
    if (!cls.InheritsFrom(TkrFulltextDescriptor::ClassInfo)) krRaiseInvalidFulltextClass();
    const TkrCustomDescsDescriptor& customs = aTable.CustomDescsDescriptor();
    const int32_t index = customs.GetCustomDescriptorFromName(krFulltextDescriptorName);
    if (index < 0) return nullptr;
    TkrBaseCustomDescriptor& custom = customs.CustomDescriptor(index);
    // The entry was found by name alone, and a custom descriptor of another class could bear that
    // name; the cast below needs this test.
    if (!custom.IsOfClass(cls)) krRaiseInvalidFulltextClass();
    return static_cast<TkrFulltextDescriptor*>(&custom);
}

}  // namespace kr
