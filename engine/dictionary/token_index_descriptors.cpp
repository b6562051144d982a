/*
 * Describes how the tokens of a fulltext index are stored: either in bit arrays reached through
 * token indices of the fulltext's own, or in one of the table's main indices. A hub holds the
 * token index descriptors by name and creates them, also when reading a stream. The token index is
 * the master of the settings; CheckValid copies them, with locale and flags, into the key
 * descriptors and adds missing storage, so it changes the dictionary and has to run after settings
 * change. In streams, each class level writes its parent's part first, then a version number and
 * its own fields, and loading follows the same order.
 */
#include "engine/dictionary/token_index_descriptors.h"

#include <algorithm>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"

namespace kr {

namespace {

// The ClassInfo objects below take the address of this function, not the list itself, so they can
// be set up without the list being at hand.
TkrDescriptorRegistry& KeyFamily() { return TkrBaseKeyDescriptor::ClassInfo.GetList(); }
TkrDescriptorRegistry& IndicesFamily() { return TkrBaseIndicesDescriptor::ClassInfo.GetList(); }

// Lists the concrete token index classes. The abstract base has no factory and is left out; a new
// concrete class needs its entry here.
TkrDescriptorRegistry& TokenIndexRegistry() {
    return krFamilyRegistry<TkrBaseTokenIndexDescriptor>({{&TkrTokenIndexHubDescriptor::ClassInfo},
                                                          {&TkrBitArrayTokenIndexDescriptor::ClassInfo},
                                                          {&TkrMainIndexTokenIndexDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& StorageHandlerRegistry() {
    return krFamilyRegistry<TkrBaseBitArrayStorageHandlerDescriptor>(
        {{&TkrSimpleBitArrayStorageHandlerDescriptor::ClassInfo}});
}

// A token size a key descriptor can hold.
bool IsKeyTokenSize(int32_t aValue) noexcept {
    return aValue >= krMinTokenSize && aValue <= krMaxTokenKeySize;
}

// For values set by a caller. ReadKeyTokenSize applies the same range to stored values, but
// reports a bad stream instead of an invalid descriptor.
void CheckKeyTokenSize(int32_t aValue) {
    if (!IsKeyTokenSize(aValue)) krRaiseDictionary<EkrTokenKeyDescriptorException>(DBIERR_INVALIDDESC);
}

int32_t ReadKeyTokenSize(TkrReader& aReader) {
    const int32_t value = aReader.ReadInteger();
    if (!IsKeyTokenSize(value)) krRaiseDictionary<EkrTokenKeyDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    return value;
}

// Locale ids and compare flags are unsigned 32-bit values stored as Integers.
void WriteUInt32(TkrWriter& aWriter, uint32_t aValue) { aWriter.WriteInteger(static_cast<int64_t>(aValue)); }

// Reads 64 bits because the upper half of the unsigned range does not fit a signed 32-bit integer:
// 0x80000000 is stored as 2147483648. Anything below 0 or above 0xFFFFFFFF is refused before the
// cast could cut it down.
uint32_t ReadUInt32(TkrReader& aReader) {
    const int64_t value = aReader.ReadInt64();
    if (value < 0 || value > 0xFFFFFFFFll)
        krRaiseDictionary<EkrTokenKeyDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    return static_cast<uint32_t>(value);
}

// Sets aSetter's value on a key descriptor only where it differs (a read-only key is left alone then).
template <class Key, class T>
void SetWhereDifferent(Key& aKey, T (Key::*aGetter)() const noexcept, void (Key::*aSetter)(T), T aValue) {
    // The setters call CheckReadOnly even for an unchanged value, so the comparison is what lets a
    // read-only dictionary with matching keys pass a check.
    if ((aKey.*aGetter)() != aValue) (aKey.*aSetter)(aValue);
}

}  // namespace

// --- Token indices --------------------------------------------------------------------------------------

const TkrBaseTokenIndexDescriptor::Class TkrBaseTokenIndexDescriptor::ClassInfo{
    {u"TkrBaseTokenIndexDescriptor", &TkrNumberedFulltextIndexDictionaryItem::ClassInfo, &TokenIndexRegistry},
    nullptr};

TkrBaseTokenIndexDescriptor::TkrBaseTokenIndexDescriptor(TkrDescriptorOwner* aParent)
    : TkrNumberedFulltextIndexDictionaryItem(aParent), TkrTokenFilterHubOwner(this) {}

// The hub is destroyed in the body, while this object and its base classes are still whole, rather
// than during their teardown.
TkrBaseTokenIndexDescriptor::~TkrBaseTokenIndexDescriptor() { DestroyTokenFilterHub(); }

// Without a locale descriptor in use, both results are 0, so callers need no null check of their
// own.
void TkrBaseTokenIndexDescriptor::UsedLocaleAndFlags(uint32_t& aLocale, uint32_t& aFlags) const {
    const TkrLocaleDescriptor* locale = UsedLocaleDescriptor();
    aLocale = locale != nullptr ? locale->Locale() : 0;
    aFlags = locale != nullptr ? locale->Flags() : 0;
}

void TkrBaseTokenIndexDescriptor::CheckValid(bool aForBuild) {
    TkrNumberedFulltextIndexDictionaryItem::CheckValid(aForBuild);
    TokenFilterHub().CheckValid(aForBuild);
}

// The cast in the second operand relies on the base comparison having accepted the item first;
// keep the order.
bool TkrBaseTokenIndexDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrNumberedFulltextIndexDictionaryItem::IsEqual(aItem) &&
           TokenFilterHub().IsEqual(static_cast<const TkrBaseTokenIndexDescriptor&>(aItem).TokenFilterHub());
}

void TkrBaseTokenIndexDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Version of this class level's part. LoadFromReader accepts exactly 1, so a change of layout
    // needs a new number here and a wider range there.
    aWriter.WriteInteger(1);
    TokenFilterHub().SaveToWriter(aWriter, aClientVersion);
}

void TkrBaseTokenIndexDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrTokenIndexDescriptorException>(aReader, 1, 1);
    TokenFilterHub().LoadFromReader(aReader);
}

const TkrBaseTokenIndexDescriptor::Class TkrTokenIndexHubDescriptor::ClassInfo{
    {u"TkrTokenIndexHubDescriptor", &TkrBaseTokenIndexDescriptor::ClassInfo, &TokenIndexRegistry},
    &Class::Make<TkrTokenIndexHubDescriptor>};

TkrTokenIndexHubDescriptor::TkrTokenIndexHubDescriptor(TkrDescriptorOwner* aParent)
    : TkrFulltextHub(aParent, true, true) {}

TkrTokenIndexHubDescriptor::~TkrTokenIndexHubDescriptor() = default;

// Called for a member whose name has been read already. The class is read from the stream next and
// must belong to the token index family; AddTokenIndex then creates an empty member, which is
// returned for its content to be loaded.
TkrDictionaryItem& TkrTokenIndexHubDescriptor::fhReadMember(TkrReader& aReader, const std::u16string& aName) {
    return AddTokenIndex(aName,
                         &krReadDescriptorClass<EkrTokenIndexDescriptorException>(
                             aReader, TkrBaseTokenIndexDescriptor::ClassInfo, u"TokenIndexDescriptor"));
}

TkrBaseTokenIndexDescriptor& TkrTokenIndexHubDescriptor::tihdGetTokenIndex(int32_t aIndex) const {
    return static_cast<TkrBaseTokenIndexDescriptor&>(fhMembers.At(aIndex));
}

// Settles class and name before anything is created, so a refused class or name leaves the hub
// unchanged. The bit-array class is the default. The new member gets this hub as its parent, and
// through it finds the fulltext index and the dictionary.
TkrBaseTokenIndexDescriptor& TkrTokenIndexHubDescriptor::AddTokenIndex(std::u16string_view aName,
                                                                       const Class* aClass) {
    CheckReadOnly();
    const Class& cls = krFulltextClassToCreate(aClass, TkrBitArrayTokenIndexDescriptor::ClassInfo,
                                               TkrBaseTokenIndexDescriptor::ClassInfo);
    std::u16string name = fhMembers.NewMemberName(aName);
    return static_cast<TkrBaseTokenIndexDescriptor&>(fhMembers.Append(std::move(name), cls.Create(this)));
}

void TkrTokenIndexHubDescriptor::RemoveTokenIndex(const TkrBaseTokenIndexDescriptor* aTokenIndex) {
    fhRemove(aTokenIndex);
}

void TkrTokenIndexHubDescriptor::RemoveTokenIndex(int32_t aIndex) { fhRemoveAt(aIndex); }

void TkrTokenIndexHubDescriptor::RemoveTokenIndex(std::u16string_view aName) { fhRemoveNamed(aName); }

void TkrTokenIndexHubDescriptor::Clear() { fhClear(); }

// --- Bit-array storage handlers -------------------------------------------------------------------------

const TkrBaseBitArrayStorageHandlerDescriptor::Class TkrBaseBitArrayStorageHandlerDescriptor::ClassInfo{
    {u"TkrBaseBitArrayStorageHandlerDescriptor", &TkrBaseFulltextIndexDictionaryItem::ClassInfo,
     &StorageHandlerRegistry},
    nullptr};

// The base class gets no parent; the owner is kept in bbashdOwner instead. Searches for a parent
// therefore have to start from that owner, as OwningFulltext does.
TkrBaseBitArrayStorageHandlerDescriptor::TkrBaseBitArrayStorageHandlerDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseFulltextIndexDictionaryItem(nullptr), bbashdOwner(aParent) {}

// Steps from the owner to its dictionary item and searches upwards from there. The result is null
// when there is no owner, the owner is no dictionary item, or no fulltext descriptor lies above
// it.
TkrFulltextDescriptor* TkrBaseBitArrayStorageHandlerDescriptor::OwningFulltext() const {
    TkrDictionaryItem* owner = bbashdOwner != nullptr ? bbashdOwner->AsDictionaryItem() : nullptr;
    return owner != nullptr ? owner->FindParent<TkrFulltextDescriptor>() : nullptr;
}

const TkrBaseBitArrayStorageHandlerDescriptor::Class TkrSimpleBitArrayStorageHandlerDescriptor::ClassInfo{
    {u"TkrSimpleBitArrayStorageHandlerDescriptor", &TkrBaseBitArrayStorageHandlerDescriptor::ClassInfo,
     &StorageHandlerRegistry},
    &Class::Make<TkrSimpleBitArrayStorageHandlerDescriptor>};

TkrSimpleBitArrayStorageHandlerDescriptor::TkrSimpleBitArrayStorageHandlerDescriptor(
    TkrDescriptorOwner* aParent)
    : TkrBaseBitArrayStorageHandlerDescriptor(aParent) {}

// Not a pure check: the bit arrays need BLOB storage, so a fulltext descriptor without a BLOB
// descriptor gets one here. An existing one is left as it is, and a handler outside a fulltext
// descriptor adds nothing.
void TkrSimpleBitArrayStorageHandlerDescriptor::CheckValid(bool aForBuild) {
    TkrBaseBitArrayStorageHandlerDescriptor::CheckValid(aForBuild);
    TkrFulltextDescriptor* fulltext = OwningFulltext();
    if (fulltext != nullptr && fulltext->BlobDescriptor() == nullptr) fulltext->AddBlobDescriptor();
}

// --- Bit-array token index ------------------------------------------------------------------------------

const TkrBaseTokenIndexDescriptor::Class TkrBitArrayTokenIndexDescriptor::ClassInfo{
    {u"TkrBitArrayTokenIndexDescriptor", &TkrBaseTokenIndexDescriptor::ClassInfo, &TokenIndexRegistry},
    &Class::Make<TkrBitArrayTokenIndexDescriptor>};

TkrBitArrayTokenIndexDescriptor::TkrBitArrayTokenIndexDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenIndexDescriptor(aParent) {}

// The indices belong to the fulltext's token indices, not to this object, so they have to be
// removed explicitly. This must happen while the name and the parents can still be reached,
// because the indices are found by a name built from them.
TkrBitArrayTokenIndexDescriptor::~TkrBitArrayTokenIndexDescriptor() {
    // A read-only dictionary changes no more: it is being destroyed as a whole, its indices with it.
    const IkrDictionaryRoot* root = DictionaryRoot();
    if (root == nullptr || !root->ddIsReadOnly()) {
        RemoveReverseIndex();
        RemoveIndex();
    }
    // The handler holds this object as its owner, so it goes while the owner still exists.
    batidBitArrayStorageHandler.reset();
}

// Values out of range are moved to the nearest limit, whereas the key descriptors raise. An
// existing index takes over the new size at the next CheckValid, not here.
void TkrBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t aValue) {
    CheckReadOnly();
    batidMaxTokenSize = std::clamp(aValue, krMinTokenSize, krMaxTokenSize);
}

// Like the token size, this reaches the key of an existing index at the next CheckValid.
void TkrBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool aValue) {
    CheckReadOnly();
    batidPerFieldIndex = aValue;
}

void TkrBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool aValue) {
    CheckReadOnly();
    batidPerLocationIndex = aValue;
}

void TkrBitArrayTokenIndexDescriptor::SetSegmentIndex(bool aValue) {
    CheckReadOnly();
    batidSegmentIndex = aValue;
}

// Joins the fulltext index name, this token index's name and the suffix with $. For an index FT
// and a token index Words the plain index is FT$Words, and a suffix R would give FT$Words$R. This
// name is the link to the index: no number or pointer is kept, and it is built anew for each
// lookup. Without a fulltext index above, it starts with $.
std::u16string TkrBitArrayTokenIndexDescriptor::batidBuildIndexName(std::u16string_view aSuffix) const {
    const TkrFulltextIndexDescriptor* index = FindParent<TkrFulltextIndexDescriptor>();
    std::u16string name = index != nullptr ? index->Name() : std::u16string();
    name.append(u"$").append(Name());
    if (!aSuffix.empty()) name.append(u"$").append(aSuffix);
    return name;
}

// Null both outside a fulltext descriptor and while the fulltext has no token indices yet;
// NamedIndex turns either case into "no such index".
TkrTokenIndicesDescriptor* TkrBitArrayTokenIndexDescriptor::TokenIndices() const {
    const TkrFulltextDescriptor* fulltext = FindParent<TkrFulltextDescriptor>();
    return fulltext != nullptr ? fulltext->IndicesDescriptor() : nullptr;
}

TkrIndexDescriptor* TkrBitArrayTokenIndexDescriptor::NamedIndex(std::u16string_view aSuffix) const {
    const TkrTokenIndicesDescriptor* indices = TokenIndices();
    return indices != nullptr ? indices->GetDescriptorFromName(batidBuildIndexName(aSuffix)) : nullptr;
}

void TkrBitArrayTokenIndexDescriptor::RemoveNamedIndex(std::u16string_view aSuffix) {
    // A found index proves that TokenIndices is not null. The number is taken at this moment
    // because removal works by position.
    if (TkrIndexDescriptor* index = NamedIndex(aSuffix)) TokenIndices()->RemoveIndex(index->Number());
}

TkrIndexDescriptor* TkrBitArrayTokenIndexDescriptor::IndexDescriptor() const { return NamedIndex({}); }

TkrIndexDescriptor* TkrBitArrayTokenIndexDescriptor::ReverseIndexDescriptor() const {
    return NamedIndex(krReverseIndexSuffix);
}

// Shared by the plain and the reverse index. It creates the index under its built name and copies
// the present settings into the key, so a new index matches before any CheckValid. Callers check
// for read-only and remove an index of the same name first. A parent of type TkrFulltextDescriptor
// is required; its token indices are created on demand.
TkrIndexDescriptor& TkrBitArrayTokenIndexDescriptor::batidAddIndex(
    std::u16string_view aSuffix, int32_t aFileNumber, const TkrBaseKeyDescriptor::Class* aKeyClass,
    const TkrIndexDescriptor::Class* aIndexClass) {
    uint32_t locale = 0, flags = 0;
    UsedLocaleAndFlags(locale, flags);
    // The bit-array key is both the default and the required base class, which the cast of the new
    // key below depends on.
    const TkrBaseKeyDescriptor::Class& keyClass = krFulltextClassToCreate(
        aKeyClass, TkrBitArrayTokenKeyDescriptor::ClassInfo, TkrBitArrayTokenKeyDescriptor::ClassInfo);
    auto& fulltext = static_cast<TkrFulltextDescriptor&>(GetParentOfType(TkrFulltextDescriptor::ClassInfo));
    TkrIndexDescriptor& index = fulltext.ftdForceIndicesDescriptor().AddIndex(
        batidBuildIndexName(aSuffix), aFileNumber, idNone, u"", &keyClass, aIndexClass);
    auto& key = static_cast<TkrBitArrayTokenKeyDescriptor&>(index.KeyDescriptor());
    key.SetPerFieldIndex(batidPerFieldIndex);
    key.SetMaxTokenSize(batidMaxTokenSize);
    key.SetLocale(locale);
    key.SetFlags(flags);
    return index;
}

TkrIndexDescriptor& TkrBitArrayTokenIndexDescriptor::AddIndex(int32_t aFileNumber,
                                                              const TkrBaseKeyDescriptor::Class* aKeyClass,
                                                              const TkrIndexDescriptor::Class* aIndexClass) {
    CheckReadOnly();
    // The old index has the same built name, so it must go before the new one is added.
    RemoveIndex();
    return batidAddIndex({}, aFileNumber, aKeyClass, aIndexClass);
}

TkrIndexDescriptor& TkrBitArrayTokenIndexDescriptor::AddReverseIndex(
    int32_t aFileNumber, const TkrBaseKeyDescriptor::Class* aKeyClass,
    const TkrIndexDescriptor::Class* aIndexClass) {
    CheckReadOnly();
    RemoveReverseIndex();
    TkrIndexDescriptor& index = batidAddIndex(krReverseIndexSuffix, aFileNumber, aKeyClass, aIndexClass);
    // The direction is set after creation, since batidAddIndex serves both kinds. If setting it
    // fails, the new index is removed again, so that no forward index stays behind under the
    // reverse name. A reverse index that existed before the call is not restored.
    try {
        static_cast<TkrBitArrayTokenKeyDescriptor&>(index.KeyDescriptor()).SetReverse(true);
    } catch (...) {
        RemoveReverseIndex();
        throw;
    }
    return index;
}

void TkrBitArrayTokenIndexDescriptor::RemoveIndex() { RemoveNamedIndex({}); }

void TkrBitArrayTokenIndexDescriptor::RemoveReverseIndex() { RemoveNamedIndex(krReverseIndexSuffix); }

// Replaces a present handler; the returned reference lasts until the next add or remove. The
// simple handler is the default class.
TkrBaseBitArrayStorageHandlerDescriptor& TkrBitArrayTokenIndexDescriptor::AddBitArrayStorageHandler(
    const TkrBaseBitArrayStorageHandlerDescriptor::Class* aClass) {
    CheckReadOnly();
    const TkrBaseBitArrayStorageHandlerDescriptor::Class& cls =
        krFulltextClassToCreate(aClass, TkrSimpleBitArrayStorageHandlerDescriptor::ClassInfo,
                                TkrBaseBitArrayStorageHandlerDescriptor::ClassInfo);
    // The old handler is destroyed first, so two handlers never share this owner; if creation then
    // fails, there is none.
    batidBitArrayStorageHandler.reset();
    batidBitArrayStorageHandler = cls.Create(this);
    return *batidBitArrayStorageHandler;
}

void TkrBitArrayTokenIndexDescriptor::RemoveBitArrayStorageHandler() {
    CheckReadOnly();
    batidBitArrayStorageHandler.reset();
}

// Brings an existing key in line with this descriptor, which is the master: differences are
// overwritten, not reported. What does raise is a key of another class, because it cannot hold
// these settings, and a needed change in a read-only dictionary.
void TkrBitArrayTokenIndexDescriptor::AlignKey(TkrIndexDescriptor& aIndex, bool aReverse, uint32_t aLocale,
                                               uint32_t aFlags) {
    // Must come before the cast, which does no check of its own.
    if (!aIndex.KeyDescriptor().IsOfClass(TkrBitArrayTokenKeyDescriptor::ClassInfo))
        krRaiseDictionary<EkrTokenIndexDescriptorException>(DBIERR_INVALIDDESC);
    using K = TkrBitArrayTokenKeyDescriptor;
    auto& key = static_cast<K&>(aIndex.KeyDescriptor());
    SetWhereDifferent(key, &K::PerFieldIndex, &K::SetPerFieldIndex, batidPerFieldIndex);
    SetWhereDifferent(key, &K::MaxTokenSize, &K::SetMaxTokenSize, batidMaxTokenSize);
    SetWhereDifferent(key, &K::Reverse, &K::SetReverse, aReverse);
    SetWhereDifferent(key, &K::Locale, &K::SetLocale, aLocale);
    SetWhereDifferent(key, &K::Flags, &K::SetFlags, aFlags);
}

// Runs from the settings down to the storage: the filters are checked, then the keys aligned, then
// the handler added and checked. For example, with an index but no handler, a simple handler is
// created, and its own check in turn adds the fulltext's BLOB descriptor. Without any index and
// handler, nothing is added.
void TkrBitArrayTokenIndexDescriptor::CheckValid(bool aForBuild) {
    TkrBaseTokenIndexDescriptor::CheckValid(aForBuild);
    uint32_t locale = 0, flags = 0;
    UsedLocaleAndFlags(locale, flags);
    TkrIndexDescriptor* index = IndexDescriptor();
    TkrIndexDescriptor* reverse = ReverseIndexDescriptor();
    if (index != nullptr) AlignKey(*index, false, locale, flags);
    if (reverse != nullptr) AlignKey(*reverse, true, locale, flags);
    // AddBitArrayStorageHandler checks for read-only, so a read-only dictionary passes here only
    // if the handler exists already or no index needs one.
    if ((index != nullptr || reverse != nullptr) && !batidBitArrayStorageHandler) AddBitArrayStorageHandler();
    if (batidBitArrayStorageHandler) batidBitArrayStorageHandler->CheckValid(aForBuild);
}

// The settings and the handler are compared, where either handler may be null. The indices found
// by name are not part of this comparison.
bool TkrBitArrayTokenIndexDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseTokenIndexDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrBitArrayTokenIndexDescriptor&>(aItem);
    return batidMaxTokenSize == other.batidMaxTokenSize && batidPerFieldIndex == other.batidPerFieldIndex &&
           batidPerLocationIndex == other.batidPerLocationIndex &&
           batidSegmentIndex == other.batidSegmentIndex &&
           CheckEqual(batidBitArrayStorageHandler.get(), other.batidBitArrayStorageHandler.get());
}

void TkrBitArrayTokenIndexDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // The order of these fields is the stream format; LoadFromReader has to read them in the same
    // sequence.
    aWriter.WriteInteger(batidMaxTokenSize);
    aWriter.WriteBoolean(batidPerFieldIndex);
    aWriter.WriteBoolean(batidPerLocationIndex);
    aWriter.WriteBoolean(batidSegmentIndex);
}

void TkrBitArrayTokenIndexDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenIndexDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenIndexDescriptorException>(aReader, 1, 1);
    batidMaxTokenSize = aReader.ReadInteger();
    batidPerFieldIndex = aReader.ReadBoolean();
    batidPerLocationIndex = aReader.ReadBoolean();
    batidSegmentIndex = aReader.ReadBoolean();
}

// --- Main-index token index -----------------------------------------------------------------------------

const TkrBaseTokenIndexDescriptor::Class TkrMainIndexTokenIndexDescriptor::ClassInfo{
    {u"TkrMainIndexTokenIndexDescriptor", &TkrBaseTokenIndexDescriptor::ClassInfo, &TokenIndexRegistry},
    &Class::Make<TkrMainIndexTokenIndexDescriptor>};

// The main index is remembered by its position, so this object registers to hear of changes to the
// index order. The destructor has to undo this, or notifications would reach a destroyed object.
TkrMainIndexTokenIndexDescriptor::TkrMainIndexTokenIndexDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTokenIndexDescriptor(aParent) {
    diAddToIndexChangeNotifies();
}

TkrMainIndexTokenIndexDescriptor::~TkrMainIndexTokenIndexDescriptor() { diRemoveFromIndexChangeNotifies(); }

TkrMainIndicesDescriptor* TkrMainIndexTokenIndexDescriptor::MainIndices() const {
    return const_cast<TkrMainIndexTokenIndexDescriptor*>(this)->FindRelated<TkrMainIndicesDescriptor>();
}

// Checks that aIndex names a main index with a main-index token key. With no main indices within
// reach, it returns without an error, so a descriptor can be set up on its own first; callers that
// need the index must handle that case themselves.
void TkrMainIndexTokenIndexDescriptor::mitidCheckValidMainIndex(int32_t aIndex) const {
    const TkrMainIndicesDescriptor* indices = MainIndices();
    if (indices == nullptr) return;
    // The range comes first because the class check below fetches the index. With two indices, 0
    // and 1 pass, while -1 and 2 raise.
    if (aIndex < 0 || aIndex >= indices->IndexCount())
        krRaiseDictionary<EkrTokenIndexDescriptorException>(DBIERR_NOSUCHINDEX);
    if (!indices->IndexDescriptor(aIndex).KeyDescriptor().IsOfClass(
            TkrMainIndexTokenKeyDescriptor::ClassInfo))
        krRaiseDictionary<EkrTokenIndexDescriptorException>(DBIERR_INVALIDDESC,
                                                            krsdIndexMustUseMainIndexTokenKey);
}

// A negative number is stored unchecked and stands for no index chosen. CheckValid and MainIndex
// refuse it once main indices are present.
void TkrMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t aValue) {
    CheckReadOnly();
    if (aValue >= 0) mitidCheckValidMainIndex(aValue);
    mitidMainIndexNumber = aValue;
}

void TkrMainIndexTokenIndexDescriptor::SetIgnoreCase(bool aValue) {
    CheckReadOnly();
    mitidIgnoreCase = aValue;
}

TkrIndexDescriptor& TkrMainIndexTokenIndexDescriptor::MainIndex() const {
    mitidCheckValidMainIndex(mitidMainIndexNumber);
    const TkrMainIndicesDescriptor* indices = MainIndices();
    // The check above lets missing main indices pass, so they have to be caught here before the
    // dereference.
    if (indices == nullptr) krRaiseDictionary<EkrTokenIndexDescriptorException>(DBIERR_NOSUCHINDEX);
    return indices->IndexDescriptor(mitidMainIndexNumber);
}

// Passes the stored position on to the shared helper, so that it can follow its index when main
// indices are moved or removed.
void TkrMainIndexTokenIndexDescriptor::diIndexChangeNotify(bool aBefore, int32_t aOldIndex,
                                                           int32_t aNewIndex) {
    krFulltextFollowIndexChange(*this, mitidMainIndexNumber, aBefore, aOldIndex, aNewIndex);
}

// Unlike the bit-array class, this one owns no index: it changes the key of a main index the table
// already has. Locale and flags are aligned, while the key's token size stays as set there.
// Without main indices the check ends after the base part.
void TkrMainIndexTokenIndexDescriptor::CheckValid(bool aForBuild) {
    TkrBaseTokenIndexDescriptor::CheckValid(aForBuild);
    if (MainIndices() == nullptr) return;
    mitidCheckValidMainIndex(mitidMainIndexNumber);
    uint32_t locale = 0, flags = 0;
    UsedLocaleAndFlags(locale, flags);
    // The flag is only ever added. With mitidIgnoreCase off, an ignore-case bit that comes from
    // the locale descriptor stays in force.
    if (mitidIgnoreCase) flags |= krTokenFlagIgnoreCase;
    using K = TkrMainIndexTokenKeyDescriptor;
    auto& key = static_cast<K&>(MainIndex().KeyDescriptor());
    SetWhereDifferent(key, &K::Locale, &K::SetLocale, locale);
    SetWhereDifferent(key, &K::Flags, &K::SetFlags, flags);
}

bool TkrMainIndexTokenIndexDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseTokenIndexDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrMainIndexTokenIndexDescriptor&>(aItem);
    return mitidMainIndexNumber == other.mitidMainIndexNumber && mitidIgnoreCase == other.mitidIgnoreCase;
}

void TkrMainIndexTokenIndexDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(mitidMainIndexNumber);
    aWriter.WriteBoolean(mitidIgnoreCase);
}

// Stores the number without looking it up, unlike SetMainIndexNumber; whether it names a fitting
// index is left to CheckValid.
void TkrMainIndexTokenIndexDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTokenIndexDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenIndexDescriptorException>(aReader, 1, 1);
    mitidMainIndexNumber = aReader.ReadInteger();
    mitidIgnoreCase = aReader.ReadBoolean();
}

// --- Token key descriptors ------------------------------------------------------------------------------

const TkrBaseKeyDescriptor::Class TkrBitArrayTokenKeyDescriptor::ClassInfo{
    {u"TkrBitArrayTokenKeyDescriptor", &TkrBaseKeyDescriptor::ClassInfo, &KeyFamily},
    &Class::Make<TkrBitArrayTokenKeyDescriptor>};

TkrBitArrayTokenKeyDescriptor::TkrBitArrayTokenKeyDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseKeyDescriptor(aParent) {}

// Raises for a size out of range rather than adjusting it, and keeps the old value then.
void TkrBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue) {
    CheckReadOnly();
    CheckKeyTokenSize(aValue);
    batkdMaxTokenSize = aValue;
}

void TkrBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool aValue) {
    CheckReadOnly();
    batkdPerFieldIndex = aValue;
}

void TkrBitArrayTokenKeyDescriptor::SetReverse(bool aValue) {
    CheckReadOnly();
    batkdReverse = aValue;
}

void TkrBitArrayTokenKeyDescriptor::SetLocale(uint32_t aValue) {
    CheckReadOnly();
    batkdLocale = aValue;
}

void TkrBitArrayTokenKeyDescriptor::SetFlags(uint32_t aValue) {
    CheckReadOnly();
    batkdFlags = aValue;
}

// The token takes twice its maximum size, plus 4 bytes, or 6 with a per-field index. A size of 20
// gives 44 or 46. Changing the size or the per-field setting thus changes the length of the keys.
uint32_t TkrBitArrayTokenKeyDescriptor::bkdGetKeyLen() const {
    return static_cast<uint32_t>(2 * batkdMaxTokenSize + (batkdPerFieldIndex ? 6 : 4));
}

bool TkrBitArrayTokenKeyDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseKeyDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrBitArrayTokenKeyDescriptor&>(aItem);
    return batkdMaxTokenSize == other.batkdMaxTokenSize && batkdPerFieldIndex == other.batkdPerFieldIndex &&
           batkdReverse == other.batkdReverse && batkdLocale == other.batkdLocale &&
           batkdFlags == other.batkdFlags;
}

void TkrBitArrayTokenKeyDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(batkdMaxTokenSize);
    aWriter.WriteBoolean(batkdPerFieldIndex);
    aWriter.WriteBoolean(batkdReverse);
    WriteUInt32(aWriter, batkdLocale);
    WriteUInt32(aWriter, batkdFlags);
}

// Assigns the fields directly, without the setters and their read-only check. Token size, locale
// and flags are checked for range as they are read, and an error leaves the fields read so far
// already changed.
void TkrBitArrayTokenKeyDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseKeyDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTokenKeyDescriptorException>(aReader, 1, 1);
    batkdMaxTokenSize = ReadKeyTokenSize(aReader);
    batkdPerFieldIndex = aReader.ReadBoolean();
    batkdReverse = aReader.ReadBoolean();
    batkdLocale = ReadUInt32(aReader);
    batkdFlags = ReadUInt32(aReader);
}

const TkrBaseKeyDescriptor::Class TkrMainIndexTokenKeyDescriptor::ClassInfo{
    {u"TkrMainIndexTokenKeyDescriptor", &TkrBaseKeyDescriptor::ClassInfo, &KeyFamily},
    &Class::Make<TkrMainIndexTokenKeyDescriptor>};

TkrMainIndexTokenKeyDescriptor::TkrMainIndexTokenKeyDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseKeyDescriptor(aParent) {}

void TkrMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue) {
    CheckReadOnly();
    CheckKeyTokenSize(aValue);
    mitkdMaxTokenSize = aValue;
}

void TkrMainIndexTokenKeyDescriptor::SetIncludeLocation(bool aValue) {
    CheckReadOnly();
    mitkdIncludeLocation = aValue;
}

void TkrMainIndexTokenKeyDescriptor::SetLocale(uint32_t aValue) {
    CheckReadOnly();
    mitkdLocale = aValue;
}

void TkrMainIndexTokenKeyDescriptor::SetFlags(uint32_t aValue) {
    CheckReadOnly();
    mitkdFlags = aValue;
}

// Twice the token size plus 2 bytes, or 6 with the location included: a size of 20 gives 42 or 46.
uint32_t TkrMainIndexTokenKeyDescriptor::bkdGetKeyLen() const {
    return static_cast<uint32_t>(2 * mitkdMaxTokenSize + (mitkdIncludeLocation ? 6 : 2));
}

bool TkrMainIndexTokenKeyDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseKeyDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrMainIndexTokenKeyDescriptor&>(aItem);
    return mitkdMaxTokenSize == other.mitkdMaxTokenSize &&
           mitkdIncludeLocation == other.mitkdIncludeLocation && mitkdLocale == other.mitkdLocale &&
           mitkdFlags == other.mitkdFlags;
}

void TkrMainIndexTokenKeyDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    // Clients before this version cannot be given a key with a location. The check comes before
    // the first write, so a refusal leaves nothing half written.
    if (mitkdIncludeLocation && aClientVersion < krClientVersion20700)
        krRaiseDictionary<EkrTokenKeyDescriptorException>(DBIERR_SERVERVERSION);
    TkrBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Version 2 is used just for keys with a location. Keys without one are still written as
    // version 1, in the layout that has no location field.
    aWriter.WriteInteger(mitkdIncludeLocation ? 2 : 1);
    aWriter.WriteInteger(mitkdMaxTokenSize);
    WriteUInt32(aWriter, mitkdLocale);
    WriteUInt32(aWriter, mitkdFlags);
    // Version 2 implies the setting, so the value written is true; the reader still takes it from
    // the stream.
    if (mitkdIncludeLocation) aWriter.WriteBoolean(true);
}

void TkrMainIndexTokenKeyDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseKeyDescriptor::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrTokenKeyDescriptorException>(aReader, 1, 2);
    mitkdMaxTokenSize = ReadKeyTokenSize(aReader);
    mitkdLocale = ReadUInt32(aReader);
    mitkdFlags = ReadUInt32(aReader);
    // A version 1 stream has no such field, and reading one would consume bytes of what follows.
    // The setting is reset to false, so a reused object keeps no old value.
    mitkdIncludeLocation = version == 2 ? aReader.ReadBoolean() : false;
}

// --- The token indices descriptor -----------------------------------------------------------------------

const TkrBaseIndicesDescriptor::Class TkrTokenIndicesDescriptor::ClassInfo{
    {u"TkrTokenIndicesDescriptor", &TkrBaseIndicesDescriptor::ClassInfo, &IndicesFamily},
    &Class::Make<TkrTokenIndicesDescriptor>};

TkrTokenIndicesDescriptor::TkrTokenIndicesDescriptor(TkrDescriptorOwner* aParent,
                                                     std::string_view aHeaderSection)
    : TkrBaseIndicesDescriptor(aParent, aHeaderSection) {}

// Indices added here without a key class of their own get the bit-array token key, matching what
// batidAddIndex uses by default.
const TkrBaseKeyDescriptor::Class& TkrTokenIndicesDescriptor::bidDefaultKeyClass() const noexcept {
    return TkrBitArrayTokenKeyDescriptor::ClassInfo;
}

// With no index, the check of TkrBaseIndicesDescriptor is skipped by naming the TkrDictionaryItem
// version directly; the general item check still runs.
void TkrTokenIndicesDescriptor::CheckValid(bool aForBuild) {
    // No index is a valid state: the token indices that had them were removed.
    if (IndexCount() == 0) return TkrDictionaryItem::CheckValid(aForBuild);
    TkrBaseIndicesDescriptor::CheckValid(aForBuild);
}

}  // namespace kr
